'use strict';
// snapshotRead and atomicWrite end to end: requests encoded by protobufjs,
// results decoded by it, values made by Node's own v8.serialize.
const test = require('node:test');
const assert = require('node:assert/strict');
const v8 = require('node:v8');
const h = require('./helpers');
const { engineTest } = require('./engines');
const { kv, b, MutationType: M, ValueEncoding: VE } = h;

const u64 = (n) => { const x = Buffer.alloc(8); x.writeBigUInt64LE(BigInt(n)); return x; };
const all = (limit = 100, reverse = false) => ({ start: Buffer.alloc(0), end: Buffer.from([0xff]), limit, reverse });

engineTest('empty request and empty ranges give the exact result bytes', async (t, engine) => {
  const db = engine.open(t);
  const empty = await kv.snapshotRead(db, Buffer.alloc(0), false);
  assert.deepEqual([...empty], [0x20, 0x01, 0x40, 0x01]);
  const oneEmptyRange = await kv.snapshotRead(db, h.readRequest([all()]), false);
  assert.deepEqual([...oneEmptyRange], [0x0a, 0x00, 0x20, 0x01, 0x40, 0x01]);
});

engineTest('set, read back with encodings and the commit versionstamp; ranges forward, backward, limited', async (t, engine) => {
  const db = engine.open(t);
  const w = await h.write(db, {
    mutations: [
      { key: b('a'), mutationType: M.MSet, value: { data: b('raw'), encoding: VE.VeBytes } },
      { key: b('a\0'), mutationType: M.MSet, value: { data: v8.serialize({ x: 1 }), encoding: VE.VeV8 } },
      { key: b('b'), mutationType: M.MSet, value: { data: u64(7), encoding: VE.VeLe64 } },
    ],
  });
  assert.equal(w.status, 'AwSuccess');
  assert.equal(w.versionstamp.length, 10);
  const out = await h.read(db, [
    { start: b('a'), end: b('b'), limit: 10 },
    { start: b('a'), end: b('c'), limit: 1, reverse: true },
    all(2),
    { start: b('b'), end: b('a'), limit: 5 },
  ]);
  assert.equal(out.status, 'SrSuccess');
  assert.equal(out.readIsStronglyConsistent, true);
  assert.equal(out.readDisabled, false);
  const keys = out.ranges.map((r) => r.values.map((e) => e.key.toString('hex')));
  assert.deepEqual(keys, [['61', '6100'], ['62'], ['61', '6100'], []]);
  const [a, a0] = out.ranges[0].values;
  assert.deepEqual([a.encoding, a.value.toString()], ['VeBytes', 'raw']);
  assert.deepEqual(v8.deserialize(a0.value), { x: 1 });
  assert.equal(a0.encoding, 'VeV8');
  assert.deepEqual([out.ranges[1].values[0].encoding, out.ranges[1].values[0].value], ['VeLe64', u64(7)]);
  for (const e of out.ranges[2].values) assert.deepEqual(e.versionstamp, w.versionstamp);
});

engineTest('large values in several ranges give the bytes an independent encoder gives for them', async (t, engine) => {
  const db = engine.open(t);
  const big = (n, fill) => Buffer.alloc(n, fill);
  const stored = [
    ['k0', big(65536, 1), VE.VeBytes],
    ['k1', v8.serialize(big(65000, 2)), VE.VeV8],
    ['k2', u64(2n ** 64n - 1n), VE.VeLe64],
    ['k3', big(65536, 3), VE.VeBytes],
    ['k4', Buffer.alloc(0), VE.VeBytes],
  ];
  const w = await h.write(db, {
    mutations: stored.map(([k, data, encoding]) => ({ key: b(k), mutationType: M.MSet, value: { data, encoding } })),
  });
  const entry = (i) => ({ key: b(stored[i][0]), value: stored[i][1], encoding: stored[i][2], versionstamp: w.versionstamp });
  const ranges = [
    [{ start: b('k1'), end: b('k4'), limit: 1, reverse: true }, [3]],
    [{ start: b('x'), end: b('y'), limit: 5 }, []],
    [{ start: b('k'), end: b('l'), limit: 100 }, [0, 1, 2, 3, 4]],
    [{ start: b('k0'), end: b('k3'), limit: 2 }, [0, 1]],
  ];
  const got = await kv.snapshotRead(db, h.readRequest(ranges.map(([r]) => r)), false);
  const want = h.encode('SnapshotReadOutput', {
    ranges: ranges.map(([, ids]) => ({ values: ids.map(entry) })),
    readIsStronglyConsistent: true,
    status: 1,
  });
  assert.ok(got.equals(want), 'the result bytes differ from the independent encoding');
});

engineTest('checks guard a write; a failed check resolves with AwCheckFailure and changes nothing', async (t, engine) => {
  const db = engine.open(t);
  const first = await h.write(db, { checks: [{ key: b('k') }], mutations: [h.setBytes('k', 'v1')] });
  assert.equal(first.status, 'AwSuccess');
  const failed = await kv.atomicWrite(db, h.writeRequest({ checks: [{ key: b('k') }], mutations: [h.setBytes('k', 'v2')] }), false);
  assert.deepEqual([...failed], [0x08, 0x02]);
  const second = await h.write(db, {
    checks: [{ key: b('k'), versionstamp: first.versionstamp }],
    mutations: [h.setBytes('k', 'v3')],
  });
  assert.equal(second.status, 'AwSuccess');
  assert.ok(Buffer.compare(second.versionstamp, first.versionstamp) > 0);
  const [entry] = (await h.read(db, [all()])).ranges[0].values;
  assert.equal(entry.value.toString(), 'v3');
});

engineTest('delete, sum, min, max and versionstamped keys', async (t, engine) => {
  const db = engine.open(t);
  const max = (2n ** 64n) - 1n;
  await h.write(db, {
    mutations: [
      { key: b('n'), mutationType: M.MSet, value: { data: u64(max), encoding: VE.VeLe64 } },
      { key: b('lo'), mutationType: M.MSet, value: { data: u64(10), encoding: VE.VeLe64 } },
      { key: b('hi'), mutationType: M.MSet, value: { data: u64(10), encoding: VE.VeLe64 } },
      { key: b('f'), mutationType: M.MSet, value: { data: v8.serialize(1.5), encoding: VE.VeV8 } },
      h.setBytes('gone', 'x'),
    ],
  });
  const w = await h.write(db, {
    mutations: [
      { key: b('n'), mutationType: M.MSum, value: { data: u64(1), encoding: VE.VeLe64 } },
      { key: b('lo'), mutationType: M.MMin, value: { data: u64(3), encoding: VE.VeLe64 } },
      { key: b('hi'), mutationType: M.MMax, value: { data: u64(30), encoding: VE.VeLe64 } },
      { key: b('f'), mutationType: M.MSum, value: { data: v8.serialize(2), encoding: VE.VeV8 } },
      { key: b('big'), mutationType: M.MSum, value: { data: v8.serialize(-5n), encoding: VE.VeV8 } },
      { key: b('gone'), mutationType: M.MDelete },
      { key: b('vs'), mutationType: M.MSetSuffixVersionstampedKey, value: { data: b('x'), encoding: VE.VeBytes } },
    ],
  });
  const entries = Object.fromEntries((await h.read(db, [all()])).ranges[0].values.map((e) => [e.key.toString('latin1'), e]));
  assert.deepEqual(entries.n.value, u64(0));
  assert.deepEqual(entries.lo.value, u64(3));
  assert.deepEqual(entries.hi.value, u64(30));
  assert.equal(v8.deserialize(entries.f.value), 3.5);
  assert.equal(v8.deserialize(entries.big.value), -5n);
  assert.equal(entries.gone, undefined);
  const suffixed = 'vs\x02' + w.versionstamp.toString('hex') + '\x00';
  assert.ok(entries[suffixed], `expected key ${JSON.stringify(suffixed)}`);
  assert.ok(w.versionstamp.toString('hex').endsWith('0000'));
});

engineTest('storage errors reject with their text', async (t, engine) => {
  const db = engine.open(t);
  await assert.rejects(
    kv.atomicWrite(db, h.writeRequest({ mutations: [{ key: b('m'), mutationType: M.MMin, value: { data: v8.serialize(1), encoding: VE.VeV8 } }] }), false),
    { code: 'GenericFailure', message: "Failed to perform 'min' mutation on a non-U64 operand" },
  );
  await h.write(db, { mutations: [{ key: b('s'), mutationType: M.MSet, value: { data: v8.serialize('str'), encoding: VE.VeV8 } }] });
  await assert.rejects(
    kv.atomicWrite(db, h.writeRequest({ mutations: [{ key: b('s'), mutationType: M.MSum, value: { data: v8.serialize(1), encoding: VE.VeV8 } }] }), false),
    { message: 'unsupported value type' },
  );
});

engineTest('a read-only database reads but refuses writes', async (t, engine) => {
  const file = engine.path(t);
  const rw = kv.open(file, undefined, false);
  await h.write(rw, { mutations: [h.setBytes('k', 'v')] });
  kv.close(rw, false);
  const ro = kv.open(engine.readOnly(file), undefined, false);
  t.after(() => kv.close(ro, false));
  assert.equal((await h.read(ro, [all()])).ranges[0].values[0].value.toString(), 'v');
  await assert.rejects(kv.atomicWrite(ro, h.writeRequest({ mutations: [h.setBytes('k', 'w')] }), false), {
    code: 'GenericFailure',
    message: 'Can not write to a read-only database.',
  });
});

engineTest('the data path logs the decoded request and the result', (t, engine) => {
  const r = h.runChild(`
    (async () => {
      const db = kv.open(${JSON.stringify(engine.path(t))}, undefined, false);
      await kv.atomicWrite(db, h.writeRequest({ mutations: [h.setBytes('k', 'v')] }), true);
      await kv.snapshotRead(db, h.readRequest([{ start: h.b('k'), end: h.b('l'), limit: 1 }]), true);
      kv.close(db, false);
    })();
  `);
  assert.equal(r.status, 0, r.stderr);
  const starts = r.stdout.split('\n').filter((l) => l.startsWith('[napi]'));
  assert.deepEqual(starts, [
    '[napi] atomic_write: db_id=0 atomic_write_pb=AtomicWrite {',
    '[napi] atomic_write: db_id=0 output_pb=AtomicWriteOutput {',
    '[napi] snapshot_read: db_id=0 snapshot_read_pb=SnapshotRead {',
    '[napi] snapshot_read: output_pb=SnapshotReadOutput {',
  ]);
  assert.match(r.stdout, /atomic_write: db_id=0 atomic_write_pb=AtomicWrite \{/);
  assert.match(r.stdout, /output_pb=AtomicWriteOutput \{[\s\S]*AwSuccess/);
  assert.match(r.stdout, /snapshot_read: output_pb=SnapshotReadOutput \{[\s\S]*SrSuccess/);
});
