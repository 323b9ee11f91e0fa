'use strict';
// The hand-written request encoder and result decoder, checked against
// protobufjs on the schema in proto/kv.proto.
const test = require('node:test');
const assert = require('node:assert/strict');
const h = require('./helpers');
const wire = require('../../lib/wire');

const b = (...bytes) => Buffer.from(bytes);
const big = Buffer.alloc(300, 7); // lengths of two-byte varints

test('requests decode under protobufjs to what was encoded', () => {
  const read = [
    { start: b(1), end: b(2), limit: 1 },
    { start: big, end: Buffer.alloc(0), limit: 1000, reverse: true },
  ];
  assert.deepEqual(h.decode('SnapshotRead', wire.encodeRead(read)), {
    ranges: read.map((r) => ({ ...r, reverse: !!r.reverse })),
  });
  for (const key of [b(5, 0, 6), big]) {
    const src = Buffer.concat([key, b(1, 2, 3)]); // only the first key.length bytes are the key
    assert.deepEqual(wire.encodePointRead(src, key.length), wire.encodeRead([{ start: key, end: Buffer.concat([key, b(0)]), limit: 1 }]));
  }

  const deadline = 1_700_000_000_123;
  const write = {
    checks: [{ key: b(1), versionstamp: null }, { key: big, versionstamp: Buffer.alloc(10, 9) }],
    mutations: [
      { key: b(2), mutationType: 1, value: { data: big, encoding: 3 }, expireAtMs: deadline },
      { key: b(3), mutationType: 2 },
      { key: b(4), mutationType: 3, value: { data: b(0xff, 0x0f, 0x49, 2), encoding: 1 }, sumMin: b(1), sumMax: b(2), sumClamp: true },
      { key: b(5), mutationType: 9, value: { data: Buffer.alloc(8), encoding: 2 } },
    ],
    enqueues: [
      { payload: b(), deadlineMs: 0 },
      { payload: big, deadlineMs: deadline, keysIfUndelivered: [b(6), big], backoffSchedule: [0, 127, 128, 3600000] },
    ],
  };
  const none = Buffer.alloc(0);
  assert.deepEqual(h.decode('AtomicWrite', wire.encodeAtomicWrite(write)), {
    checks: write.checks.map((c) => ({ key: c.key, versionstamp: c.versionstamp || none })),
    mutations: [
      { key: b(2), mutationType: 'MSet', value: { data: big, encoding: 'VeBytes' }, expireAtMs: String(deadline), sumMin: none, sumMax: none, sumClamp: false },
      { key: b(3), mutationType: 'MDelete', value: null, expireAtMs: '0', sumMin: none, sumMax: none, sumClamp: false },
      { key: b(4), mutationType: 'MSum', value: { data: b(0xff, 0x0f, 0x49, 2), encoding: 'VeV8' }, expireAtMs: '0', sumMin: b(1), sumMax: b(2), sumClamp: true },
      { key: b(5), mutationType: 'MSetSuffixVersionstampedKey', value: { data: Buffer.alloc(8), encoding: 'VeLe64' }, expireAtMs: '0', sumMin: none, sumMax: none, sumClamp: false },
    ],
    enqueues: [
      { payload: none, deadlineMs: '0', keysIfUndelivered: [], backoffSchedule: [] },
      { payload: big, deadlineMs: String(deadline), keysIfUndelivered: [b(6), big], backoffSchedule: [0, 127, 128, 3600000] },
    ],
  });
  for (const [key, expireAtMs] of [[b(7, 0, 8), 0], [big, deadline]]) {
    assert.deepEqual(wire.encodeSet(Buffer.concat([key, b(9)]), key.length, big, 3, expireAtMs),
      wire.encodeAtomicWrite({ mutations: [{ key, mutationType: 1, value: { data: big, encoding: 3 }, expireAtMs }] }));
  }
  assert.deepEqual(h.decode('Watch', wire.encodeWatch([b(1), big, b()])), { keys: [{ key: b(1) }, { key: big }, { key: b() }] });
});

test('results encoded by protobufjs decode to their fields', () => {
  const entry = (key, value, encoding, vs) => ({ key, value, encoding, versionstamp: Buffer.alloc(10, vs) });
  const read = h.encode('SnapshotReadOutput', {
    ranges: [{ values: [entry(b(1), big, 3, 1), entry(big, b(), 1, 2)] }, { values: [] }],
    readDisabled: false,
    readIsStronglyConsistent: true,
    status: 1,
  });
  const raw = (e) => ({ key: e.key, value: e.value, encoding: e.encoding, versionstamp: e.versionstamp });
  assert.deepEqual(wire.decodeRead(read).map((r) => r.map(raw)), [[entry(b(1), big, 3, 1), entry(big, b(), 1, 2)], []]);

  assert.deepEqual(wire.decodeAtomicWrite(h.encode('AtomicWriteOutput', { status: 1, versionstamp: Buffer.alloc(10, 3), failedChecks: [1, 2] })),
    { status: 1, versionstamp: Buffer.alloc(10, 3) });
  assert.deepEqual(wire.decodeAtomicWrite(h.encode('AtomicWriteOutput', { status: 2 })), { status: 2, versionstamp: null });

  const watch = h.encode('WatchOutput', { status: 1, keys: [{ changed: true, entry: entry(b(9), b(8), 2, 4) }, { changed: true }] });
  assert.deepEqual(wire.decodeWatch(watch).map((e) => e && raw(e)), [entry(b(9), b(8), 2, 4), null]);
});

test('a truncated result is refused, not misread', () => {
  const read = h.encode('SnapshotReadOutput', { ranges: [{ values: [{ key: b(1), value: b(2), encoding: 3, versionstamp: Buffer.alloc(10) }] }] });
  for (let cut = 1; cut < read.length; cut++) {
    assert.throws(() => wire.decodeRead(read.subarray(0, cut)), { code: 'GenericFailure' }, `cut at ${cut}`);
  }
});
