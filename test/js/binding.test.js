'use strict';
// The module boundary: exports, argument conversion, error objects, the
// failure order of the data path, and diagnostic lines.
const test = require('node:test');
const assert = require('node:assert/strict');
const h = require('./helpers');
const { kv, b } = h;

const validRead = h.readRequest([{ start: b('a'), end: b('b'), limit: 1 }]);
const validWrite = h.writeRequest({ mutations: [h.setBytes('k', 'v')] });
const validWatch = h.encode('Watch', { keys: [{ key: b('k') }] });
const UNKNOWN_DB = 4000000000;

test('exports the nine functions in order', () => {
  const native = require(h.addonPath);
  assert.deepEqual(Object.keys(native), [
    'open', 'close', 'snapshotRead', 'atomicWrite', 'dequeueNextMessage', 'finishMessage',
    'startWatch', 'dequeueNextWatchMessage', 'endWatch',
  ]);
});

test('wrong argument types throw synchronously with the Node-API status as code', () => {
  const cases = [
    ['open', [1, undefined, false], 'StringExpected', /1/],
    ['open', [{ a: 1 }, undefined, false], 'StringExpected', /\{"a":1\}/],
    ['open', [true, undefined, false], 'StringExpected', /true/],
    ['open', [function named() {}, undefined, false], 'StringExpected', /named/],
    ['open', [undefined, undefined, false], 'StringExpected', /undefined/],
    ['open', [':memory:', 'yes', false], 'BooleanExpected', /boolean/],
    ['open', [':memory:', undefined], 'BooleanExpected', /boolean/],
    ['close', [0], 'BooleanExpected', /boolean/],
    ['close', ['0', false], 'NumberExpected', /string.*unsigned 32-bit/],
    ['snapshotRead', ['x', 'y', 'z'], 'NumberExpected', /string/],
    ['snapshotRead', [0, {}, false], 'InvalidArg', /^Failed to get Buffer pointer and length$/],
    ['snapshotRead', [0, 'bytes', false], 'InvalidArg', /^Failed to create reference from Buffer$/],
    ['snapshotRead', [0, validRead], 'BooleanExpected', /boolean/],
    ['atomicWrite', [0, [], false], 'InvalidArg', /^Failed to get Buffer pointer and length$/],
    ['atomicWrite', [0n, validWrite, false], 'NumberExpected', /bigint/],
    ['dequeueNextMessage', [0], 'BooleanExpected', /boolean/],
    ['dequeueNextMessage', [0, false, 'no'], 'BooleanExpected', /boolean/],
    ['finishMessage', [0, 0, 'yes', false], 'BooleanExpected', /boolean/],
    ['finishMessage', [0, null, true, false], 'NumberExpected', /null/],
    ['startWatch', [0, 5, false], 'InvalidArg', /^Failed to create reference from Buffer$/],
    ['dequeueNextWatchMessage', [0, 'w', false], 'NumberExpected', /string/],
    ['endWatch', [0, 0], 'BooleanExpected', /boolean/],
  ];
  for (const [fn, args, code, message] of cases) {
    let result;
    assert.throws(
      () => { result = kv[fn](...args); },
      (err) => err instanceof Error && err.code === code && message.test(err.message),
      `${fn}(${args.map(String).join(', ')})`,
    );
    assert.equal(result, undefined, `${fn} returned a value instead of throwing`);
  }
});

test('every data-path call with an unknown database and a valid request rejects with "db not found"', async () => {
  const calls = [
    () => kv.snapshotRead(UNKNOWN_DB, validRead, false),
    () => kv.atomicWrite(UNKNOWN_DB, validWrite, false),
    () => kv.dequeueNextMessage(UNKNOWN_DB, false),
    () => kv.startWatch(UNKNOWN_DB, validWatch, false),
  ];
  for (const call of calls) {
    await assert.rejects(call(), (err) => err.message === 'db not found' && err.code === 'GenericFailure');
  }
  await assert.rejects(kv.finishMessage(UNKNOWN_DB, 123, true, false), { message: 'message not found', code: 'GenericFailure' });
  await assert.rejects(kv.dequeueNextWatchMessage(UNKNOWN_DB, 123, false), { message: 'watch not found' });
  assert.equal(kv.endWatch(UNKNOWN_DB, 123, false), undefined);
  assert.equal(kv.close(UNKNOWN_DB, false), undefined);
});

test('the internal stats function checks its arguments as the nine do', async () => {
  const native = require(h.addonPath);
  assert.throws(() => native.stats('0', false), { code: 'NumberExpected' });
  assert.throws(() => native.stats(0), { code: 'BooleanExpected' });
  await assert.rejects(native.stats(UNKNOWN_DB, false), { message: 'db not found', code: 'GenericFailure' });
  const db = kv.open(':memory:', undefined, false);
  assert.equal((await native.stats(db, false)).entries, 0);
  kv.close(db, false);
  await assert.rejects(native.stats(db, false), { message: 'db not found' });
});

test('a broken request rejects with the decode error before the database is looked up', async () => {
  // ranges[0].limit sent length-delimited.
  const badRead = Buffer.from([0x0a, 0x02, 0x1a, 0x00]);
  await assert.rejects(kv.snapshotRead(UNKNOWN_DB, badRead, false), {
    code: 'GenericFailure',
    message: 'failed to decode Protobuf message: ReadRange.limit: SnapshotRead.ranges: invalid wire type: LengthDelimited (expected Varint)',
  });
  await assert.rejects(kv.atomicWrite(UNKNOWN_DB, Buffer.from([0x12, 0x05, 0x0a]), false), {
    message: /^failed to decode Protobuf message: AtomicWrite\.mutations: /,
  });
  await assert.rejects(kv.startWatch(UNKNOWN_DB, Buffer.from([0x0a]), false), {
    message: /^failed to decode Protobuf message: /,
  });
});

test('a request over a limit rejects with the limit name before the database is looked up', async () => {
  const range = { start: b('a'), end: b('b'), limit: 1 };
  const cases = [
    [kv.snapshotRead, h.readRequest(Array(11).fill(range)), 'TooManyReadRanges'],
    [kv.snapshotRead, h.readRequest([{ ...range, limit: 0 }]), 'InvalidReadRangeLimit'],
    [kv.snapshotRead, h.readRequest([{ ...range, limit: 1001 }]), 'ReadRangeTooLarge'],
    [kv.atomicWrite, h.writeRequest({ checks: Array(11).fill({ key: b('k') }) }), 'TooManyChecks'],
    [kv.atomicWrite, h.writeRequest({ mutations: [{ key: b('k'), mutationType: 1 }] }), 'InvalidMutationKind'],
    [kv.atomicWrite, h.writeRequest({ mutations: [{ ...h.setBytes('k', 'v'), expireAtMs: -2 }] }), 'InvalidMutationExpireAt'],
    [kv.atomicWrite, h.writeRequest({ mutations: [{ key: Buffer.alloc(2049), mutationType: 2 }] }), 'KeyTooLong'],
  ];
  for (const [fn, request, name] of cases) {
    await assert.rejects(fn(UNKNOWN_DB, request, false), { message: name, code: 'GenericFailure' });
  }
});

test('nothing is written to standard output when the logging flag is false', () => {
  const r = h.runChild(`
    (async () => {
      const db = kv.open(':memory:', undefined, false);
      const w = h.writeRequest({ mutations: [h.setBytes('k', 'v')] });
      await kv.atomicWrite(db, w, false);
      await kv.snapshotRead(db, h.readRequest([{ start: h.b('a'), end: h.b('z'), limit: 5 }]), false);
      await kv.snapshotRead(db, Buffer.from([0xff]), false).catch(() => {});
      await kv.startWatch(99999, Buffer.alloc(0), false).catch(() => {});
      await kv.dequeueNextMessage(99999, false).catch(() => {});
      await kv.finishMessage(db, 1, true, false).catch(() => {});
      await kv.dequeueNextWatchMessage(db, 1, false).catch(() => {});
      kv.endWatch(db, 1, false);
      kv.close(db, false);
    })();
  `);
  assert.equal(r.status, 0, r.stderr);
  assert.equal(r.stdout, '');
});

test('ids use the Node-API unsigned 32-bit conversion; diagnostic lines are exact', () => {
  const r = h.runChild(`
    (async () => {
      kv.close(-1, true);
      kv.close(2.9, true);
      kv.close(NaN, true);
      await kv.finishMessage(7, 8, false, true).catch(() => {});
      await kv.dequeueNextMessage(42, true).catch(() => {});
      await kv.dequeueNextWatchMessage(3, 4, true).catch(() => {});
      kv.endWatch(5, 6, true);
    })();
  `);
  assert.equal(r.status, 0, r.stderr);
  assert.equal(r.stdout, [
    '[napi] close: db_id=4294967295',
    '[napi] close: db_id=2',
    '[napi] close: db_id=0',
    '[napi] finish_message db_id=7 message_id=8 success=false',
    '[napi] dequeue_next_message: db_id=42',
    '[napi] dequeue_next_watch_message: db_id=3 watch_id=4',
    '[napi] end_watch: db_id=5 watch_id=6',
    '',
  ].join('\n'));
});

test('a refused request still writes its request line, but no output line', () => {
  const r = h.runChild(`
    (async () => {
      const req = h.readRequest(Array(11).fill({ start: h.b('a'), end: h.b('b'), limit: 1 }));
      await kv.snapshotRead(77, req, true).catch((e) => console.error(e.message));
    })();
  `);
  assert.equal(r.status, 0, r.stderr);
  assert.match(r.stdout, /^\[napi\] snapshot_read: db_id=77 snapshot_read_pb=SnapshotRead \{/);
  assert.doesNotMatch(r.stdout, /output_pb/);
  assert.equal(r.stderr.trim(), 'TooManyReadRanges');
});
