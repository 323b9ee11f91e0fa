'use strict';
// The Keyv store beyond what the shared suite reaches: expiry seen by the
// store's own reads before the engine removes the entry, clear confined to
// its namespace and prefix, deletes and reads of more keys than one
// request holds, and who closes the database.
const test = require('node:test');
const assert = require('node:assert/strict');
const { openStore, StoreError } = require('../../lib');
const { KvstoreKeyv } = require('../../lib/keyv');

function shared(t) {
  const db = openStore(':memory:');
  t.after(() => db.close());
  return db;
}

test('an expired entry is gone for every read at once', async (t) => {
  const store = new KvstoreKeyv(shared(t));
  await store.set('short', 'a', 60_000);
  await store.set('long', 'b', 600_000);
  await store.set('forever', 'c');
  assert.equal(await store.has('short'), true);
  // A minute later by the clock the store reads; the engine, on the real
  // clock, has not removed anything.
  const now = Date.now();
  t.mock.method(Date, 'now', () => now + 61_000);
  assert.equal(await store.get('short'), undefined);
  assert.equal(await store.has('short'), false);
  assert.deepEqual(await store.getMany(['short', 'long', 'forever']), [undefined, 'b', 'c']);
  assert.deepEqual(await store.hasMany(['short', 'long']), [false, true]);
  const listed = [];
  for await (const entry of store.iterator()) listed.push(entry);
  assert.deepEqual(listed, [['forever', 'c'], ['long', 'b']]);
  assert.equal(await store.delete('short'), false, 'an expired entry was not live');
});

test('clear empties its namespace only', async (t) => {
  const db = shared(t);
  const a = new KvstoreKeyv(db);
  a.namespace = 'a';
  const b = new KvstoreKeyv(db);
  b.namespace = 'b';
  const none = new KvstoreKeyv(db);
  const other = new KvstoreKeyv(db, { prefix: 'other' });
  other.namespace = 'a';
  for (const s of [a, b, none, other]) await s.set('k', s.namespace ?? 'none');
  // More entries than one write deletes.
  await Promise.all(Array.from({ length: 1200 }, (_, i) => a.set(`many${i}`, i)));
  await db.put(['keyv', 'a'], 'shorter key than any entry');
  await a.clear();
  assert.deepEqual(await a.getMany(['k', 'many0', 'many1199']), [undefined, undefined, undefined]);
  assert.deepEqual([await b.get('k'), await none.get('k'), await other.get('k')], ['b', 'none', 'a']);
  assert.equal((await db.get(['keyv', 'a'])).value, 'shorter key than any entry');
});

test('deleteMany over several requests answers for all of them', async (t) => {
  const store = new KvstoreKeyv(shared(t));
  const keys = Array.from({ length: 25 }, (_, i) => `k${i}`);
  await store.set('k24', 'last');
  assert.equal(await store.deleteMany(keys.slice(0, 24)), false);
  assert.equal(await store.deleteMany(keys), true);
  for (let i = 0; i < 25; i += 2) await store.set(keys[i], i);
  assert.deepEqual(await store.getMany(keys), keys.map((_, i) => (i % 2 === 0 ? i : undefined)));
  assert.equal(await store.deleteMany(keys), true);
  assert.deepEqual(await store.hasMany(keys), keys.map(() => false));
});

test('disconnect closes a database the store opened, not a shared one', async (t) => {
  const db = shared(t);
  await new KvstoreKeyv(db).disconnect();
  assert.equal(db.closed, false);
  const own = new KvstoreKeyv(':memory:');
  await own.set('k', 1);
  await own.disconnect();
  await assert.rejects(own.get('k'), (err) => err instanceof StoreError && err.code === 'Closed');
  assert.throws(() => new KvstoreKeyv(42), TypeError);
});

test("a value over the engine's limit: Keyv's error event names the limit and the size", async (t) => {
  const { default: Keyv } = await import('keyv');
  const keyv = new Keyv({ store: new KvstoreKeyv(shared(t)) });
  const errors = [];
  keyv.on('error', (err) => errors.push(err));
  assert.equal(await keyv.set('big', 'x'.repeat(70000)), false);
  assert.equal(errors.length, 1);
  assert.ok(errors[0] instanceof StoreError);
  assert.equal(errors[0].code, 'ValueTooLong');
  assert.match(errors[0].message, /^value of 7\d{4} bytes exceeds the limit of 65536$/);
  assert.equal(await keyv.get('big'), undefined);
});
