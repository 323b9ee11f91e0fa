'use strict';
// Calls issued together travel together: the store's reads and writes go
// to the engine in group calls, each caller still settled with its own
// result or error, on both engines.
const test = require('node:test');
const assert = require('node:assert/strict');

// The store layer takes the native functions from lib/native; this file
// counts the calls it makes, before anything else loads the layer.
const nativePath = require.resolve('../../lib/native');
const addon = require(nativePath);
const sent = { reads: [], writes: [], singles: 0 };
const counting = Object.create(null);
for (const name of Object.getOwnPropertyNames(addon)) counting[name] = addon[name];
counting.snapshotReadGroup = (db, requests) => {
  sent.reads.push(requests.length);
  return addon.snapshotReadGroup(db, requests);
};
counting.atomicWriteGroup = (db, requests) => {
  sent.writes.push(requests.length);
  return addon.atomicWriteGroup(db, requests);
};
counting.snapshotRead = (...args) => {
  sent.singles++;
  return addon.snapshotRead(...args);
};
require.cache[nativePath].exports = counting;

const { engineTest } = require('./engines');
const wire = require('../../lib/wire');
const { openStore, U64 } = require('../../lib');
const { MAX_GROUP } = require('../../lib/call_group');

function storeOn(t, engine) {
  const store = openStore(engine.path(t));
  t.after(() => store.close());
  return store;
}

function resetCounts() {
  sent.reads.length = 0;
  sent.writes.length = 0;
  sent.singles = 0;
}

const outcome = (p) => p.then((value) => ({ value }), (err) => ({ error: { code: err.code, message: err.message } }));

engineTest('calls issued together each settle with their own result or error', async (t, engine) => {
  const store = storeOn(t, engine);
  const { version: aVersion } = await store.put(['a'], 1);
  await store.put(['b'], new U64(5n));
  resetCounts();

  const calls = {
    get: store.get(['a']),
    missing: store.get(['nothing']),
    many: store.getMany([['b'], ['nothing'], ['a']]),
    tooMany: store.getMany(Array.from({ length: 11 }, (_, i) => ['k', i])),
    put: store.put(['p'], 'x'),
    staleCheck: store.write().expect(['a'], null).put(['a'], 2).commit(),
    sumOnText: store.write().add(['a'], new U64(1n)).commit(),
    goodCheck: store.write().expect(['a'], aVersion).add(['b'], new U64(2n)).commit(),
    remove: store.remove(['p2']),
  };
  const names = Object.keys(calls);
  const settled = await Promise.all(names.map((name) => outcome(calls[name])));
  const got = Object.fromEntries(names.map((name, i) => [name, settled[i]]));

  assert.equal(got.get.value.value, 1);
  assert.equal(got.missing.value, null);
  // The read and the write adding to ['b'] were in flight together: the
  // read may see the value before or after it, never anything else.
  const [b, none, a] = got.many.value.map((e) => e && e.value);
  assert.ok([5n, 7n].includes(b.value), `['b'] read as ${b.value}`);
  assert.deepEqual([none, a], [null, 1]);
  assert.equal(got.tooMany.error.code, 'TooManyReadRanges');
  assert.match(got.put.value.version, /^[0-9a-f]{20}$/);
  assert.deepEqual(got.staleCheck.value, { ok: false });
  assert.equal(got.sumOnText.error.code, 'GenericFailure');
  assert.match(got.sumOnText.error.message, /U64/);
  assert.equal(got.goodCheck.value.ok, true);
  assert.match(got.remove.value.version, /^[0-9a-f]{20}$/);
  // The refused writes left nothing; the others are all there.
  assert.equal((await store.get(['a'])).value, 1);
  assert.deepEqual((await store.get(['b'])).value, new U64(7n));
  // The first read and the first write went at once; the two reads and
  // four writes behind them in one group call each.
  assert.deepEqual(sent.reads, [2]);
  assert.deepEqual(sent.writes, [4]);
});

engineTest('a request of a group fails alone, with the error the single call gives it', async (t, engine) => {
  const db = engine.open(t);
  await addon.atomicWrite(db, wire.encodeSet(Buffer.from('k'), 1, Buffer.from('v'), wire.ValueEncoding.Bytes), false);
  const good = wire.encodeRead([{ start: Buffer.from('a'), end: Buffer.from('z'), limit: 5 }]);
  const requests = [
    good,
    Buffer.from([0x0a, 0x05]),  // truncated
    wire.encodeRead(Array.from({ length: 11 }, () => ({ start: Buffer.from('a'), end: Buffer.from('b'), limit: 1 }))),
    wire.encodeRead([{ start: Buffer.from('b'), end: Buffer.from('a'), limit: 1 }]),
    good,
  ];
  const alone = [];
  for (const r of requests) alone.push(await outcome(addon.snapshotRead(db, r, false)));
  const [bytes, errors] = await addon.snapshotReadGroup(db, requests);
  let off = 0;
  for (let i = 0; i < requests.length; i++) {
    const len = bytes.readUInt32LE(off);
    off += 4;
    if (alone[i].error) {
      assert.equal(len, 0xffffffff, `request ${i}`);
      assert.deepEqual({ code: errors[i].code, message: errors[i].message }, alone[i].error, `request ${i}`);
    } else {
      assert.deepEqual(bytes.subarray(off, off + len), alone[i].value, `request ${i}`);
      off += len;
    }
  }
  assert.equal(off, bytes.length);
  assert.ok(alone[0].value && alone[1].error && alone[2].error, 'both kinds occur');
});

engineTest('a read issued after a write resolved sees it, in every group', async (t, engine) => {
  const store = storeOn(t, engine);
  resetCounts();
  await Promise.all(Array.from({ length: 32 }, async (_, lane) => {
    for (let i = 0; i < 15; i++) {
      await store.put(['lane', lane], i);
      assert.equal((await store.get(['lane', lane])).value, i, `lane ${lane}, step ${i}`);
    }
  }));
  assert.ok(sent.reads.some((n) => n > 1) && sent.writes.some((n) => n > 1), 'calls were grouped');
});

engineTest('groups beyond the engine\'s limits are split, every call answered', async (t, engine) => {
  const store = storeOn(t, engine);
  const keys = Array.from({ length: 10 }, (_, i) => ['k', i]);
  resetCounts();
  // 150 writes and 150 reads of ten keys each (1,500 ranges): more than one
  // group call carries and far more than one transaction holds.
  const puts = await Promise.all(Array.from({ length: 150 }, (_, i) => store.put(['k', i % 10], i)));
  assert.equal(new Set(puts.map((p) => p.version)).size, 150);
  const reads = await Promise.all(Array.from({ length: 150 }, () => store.getMany(keys)));
  for (const entries of reads) assert.deepEqual(entries.map((e) => e.value), [140, 141, 142, 143, 144, 145, 146, 147, 148, 149]);
  assert.ok(sent.writes.length >= 3 && sent.reads.length >= 3, `${sent.writes} / ${sent.reads}`);
  assert.ok(Math.max(...sent.writes, ...sent.reads) <= MAX_GROUP);
});

test('a lone call is sent on its own, at once; calls pending at close end as Closed', async () => {
  const store = openStore(':memory:');
  await store.put(['x'], 1);
  resetCounts();
  for (let i = 0; i < 5; i++) assert.equal((await store.get(['x'])).value, 1);
  assert.equal(sent.singles, 5);
  assert.deepEqual(sent.reads, []);

  // A window nobody joined by its first hop is closed: a call a few hops
  // later is not held back for company either.
  resetCounts();
  const first = store.get(['x']);
  await null;
  await null;
  const later = store.get(['x']);
  assert.equal(sent.singles, 2);
  assert.deepEqual((await Promise.all([first, later])).map((e) => e.value), [1, 1]);

  // The first of each kind is sent at once (and may still be answered);
  // those gathered behind them were not sent yet when the store closed.
  const sentAtOnce = [store.get(['x']), store.put(['y'], 2)].map((p) => p.catch((err) => err.code));
  const gathered = [store.get(['x']), store.put(['y'], 3), store.getMany([['x']])];
  store.close();
  await Promise.all(gathered.map((p) => assert.rejects(p, { code: 'Closed' })));
  for (const outcome of await Promise.all(sentAtOnce)) assert.ok(outcome === 'Closed' || typeof outcome === 'object');
});
