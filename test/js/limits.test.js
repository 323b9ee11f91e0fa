'use strict';
// The largest request of each kind the engines accept: reads of 10 ranges
// and 1000 entries, writes of 10 checks and 1000 mutations and enqueues
// (atomic: all under one versionstamp, or nothing), a watch of many keys,
// and queue hand-outs and finishes of many messages at once. The etcd
// cluster keeps etcd's default limits (128 operations per transaction).
const test = require('node:test');
const assert = require('node:assert/strict');
const h = require('./helpers');
const { engineTest } = require('./engines');
const { kv, b, exact } = h;

const key = (i) => `k${String(i).padStart(4, '0')}`;
const readAll = async (db, n) => (await h.read(db, [{ start: b('k'), end: b('l'), limit: n }])).ranges[0].values;

engineTest('a write of 1000 mutations commits under one versionstamp, with expiries and with enqueues beside them', async (t, engine) => {
  const db = engine.open(t);
  const later = Date.now() + 3600_000;
  const cases = [
    { name: '1000 sets with expiry', mutations: 1000, enqueues: 0, expire: true },
    { name: '998 sets and 2 enqueues', mutations: 998, enqueues: 2, expire: false },
  ];
  for (const c of cases) {
    const mutations = Array.from({ length: c.mutations }, (_, i) => ({
      ...h.setBytes(key(i), `${c.name}:${i}`), ...(c.expire ? { expireAtMs: later } : {}),
    }));
    const enqueues = Array.from({ length: c.enqueues }, (_, i) => ({ payload: b(`m${i}`), deadlineMs: Date.now() }));
    const out = await h.write(db, { mutations, enqueues });
    assert.equal(out.status, 'AwSuccess', c.name);
    const values = await readAll(db, c.mutations);
    assert.equal(values.length, c.mutations, c.name);
    for (const [i, v] of values.entries()) {
      assert.equal(v.value.toString(), `${c.name}:${i}`);
      assert.deepEqual(Buffer.from(v.versionstamp), Buffer.from(out.versionstamp), `${c.name}: one versionstamp`);
    }
  }
  const got = [await kv.dequeueNextMessage(db, false), await kv.dequeueNextMessage(db, false)];
  assert.deepEqual(got.map((m) => m.bytes.toString()).sort(), ['m0', 'm1']);
});

engineTest('a write of 10 checks and 1000 mutations whose last check fails leaves nothing', async (t, engine) => {
  const db = engine.open(t);
  const base = await h.write(db, { mutations: Array.from({ length: 10 }, (_, i) => h.setBytes(`c${i}`, 'x')) });
  const checks = Array.from({ length: 10 }, (_, i) => ({ key: b(`c${i}`), versionstamp: base.versionstamp }));
  const mutations = Array.from({ length: 1000 }, (_, i) => h.setBytes(key(i), 'v'));
  await h.write(db, { mutations: [h.setBytes('c9', 'moved')] });
  const refused = await h.write(db, { checks, mutations });
  assert.equal(refused.status, 'AwCheckFailure');
  assert.equal((await readAll(db, 1000)).length, 0);
  checks[9].versionstamp = (await h.read(db, [exact('c9')])).ranges[0].values[0].versionstamp;
  assert.equal((await h.write(db, { checks, mutations })).status, 'AwSuccess');
  assert.equal((await readAll(db, 1000)).length, 1000);
});

engineTest('a read of 10 ranges takes 1000 entries at one versionstamp', async (t, engine) => {
  const db = engine.open(t);
  await h.write(db, { mutations: Array.from({ length: 1000 }, (_, i) => h.setBytes(key(i), 'v')) });
  const ranges = Array.from({ length: 10 }, (_, r) => ({ start: b(key(r * 100)), end: b(key(r * 100 + 100)), limit: 100 }));
  const out = await h.read(db, ranges);
  assert.deepEqual(out.ranges.map((r) => r.values.length), Array(10).fill(100));
  assert.equal(out.ranges[9].values[99].key.toString(), key(999));
});

engineTest('a watch of 1000 keys reports all of them, and a change of one', async (t, engine) => {
  const db = engine.open(t);
  const N = 1000;
  await h.write(db, { mutations: Array.from({ length: N }, (_, i) => h.setBytes(key(i), 'a')) });
  const id = await kv.startWatch(db, h.encode('Watch', { keys: Array.from({ length: N }, (_, i) => ({ key: b(key(i)) })) }), false);
  const report = async () => h.decode('WatchOutput', await kv.dequeueNextWatchMessage(0, id, false)).keys
    .map((k) => k.entry.value.toString());
  assert.deepEqual(await report(), Array(N).fill('a'));
  await h.write(db, { mutations: [h.setBytes(key(N - 1), 'b')] });
  const after = await report();
  assert.equal(after[N - 1], 'b');
  assert.equal(after.filter((v) => v === 'a').length, N - 1);
  assert.equal(kv.endWatch(db, id, false), undefined);
});

engineTest('100 waiting consumers (as many as may run) take 100 messages of one write, and their finishes commit together', async (t, engine) => {
  const db = engine.open(t);
  const N = 100;
  const take = () => Promise.all(Array.from({ length: N / 2 }, () => kv.dequeueNextMessage(db, false)));
  const first = Promise.all([take(), take()]).then((halves) => halves.flat());
  await h.write(db, { enqueues: Array.from({ length: N }, (_, i) => ({ payload: b(`m${i}`), deadlineMs: 0 })) });
  const got = await first;
  assert.equal(new Set(got.map((m) => m.bytes.toString())).size, N);
  // Half succeed; the failed half comes back after its first delay, and nothing else does.
  await Promise.all(got.map((m, i) => kv.finishMessage(db, m.messageId, i % 2 === 0, false)));
  const again = await take();
  assert.deepEqual(again.map((m) => m.bytes.toString()).sort(), got.filter((_, i) => i % 2 === 1).map((m) => m.bytes.toString()).sort());
  await Promise.all(again.map((m) => kv.finishMessage(db, m.messageId, true, false)));
});
