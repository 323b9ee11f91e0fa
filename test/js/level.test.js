'use strict';
// The abstract-level database beyond what the shared suite reaches: pages
// of iterators and clears over more than one read, byte order, range
// bounds longer than any stored key, reads of more keys than one read
// holds, the engine's write limits, and close with writes in flight.
const test = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');
const h = require('./helpers');
const { KvstoreLevel } = require('../../lib/level');

async function memoryDb(t, options) {
  const db = new KvstoreLevel(':memory:', options);
  await db.open();
  t.after(() => db.close());
  return db;
}

const key = (i) => `k${String(i).padStart(5, '0')}`;

// 2500 entries: more than two full pages of 1000.
async function filled(t) {
  const db = await memoryDb(t);
  for (let from = 0; from < 2500; from += 500) {
    await db.batch(Array.from({ length: 500 }, (_, j) => ({ type: 'put', key: key(from + j), value: `v${from + j}` })));
  }
  return db;
}

const keys = (from, to, step = 1) => {
  const out = [];
  for (let i = from; step > 0 ? i < to : i > to; i += step) out.push(key(i));
  return out;
};

test('iterators page through ranges larger than one read, both ways', async (t) => {
  const db = await filled(t);
  const cases = [
    [{}, keys(0, 2500)],
    [{ reverse: true }, keys(2499, -1, -1)],
    [{ gt: key(10), lte: key(2200) }, keys(11, 2201)],
    [{ gte: key(10), lt: key(2200), reverse: true }, keys(2199, 9, -1)],
    [{ limit: 1500 }, keys(0, 1500)],
    [{ limit: 1200, reverse: true, lt: key(2400) }, keys(2399, 1199, -1)],
  ];
  for (const [options, expected] of cases) {
    assert.deepEqual(await db.keys(options).all(), expected, JSON.stringify(options));
    const seen = [];
    for await (const [k, v] of db.iterator(options)) {
      assert.equal(v, `v${Number(k.slice(1))}`);
      seen.push(k);
    }
    assert.deepEqual(seen, expected, `for await ${JSON.stringify(options)}`);
  }
  const it = db.keys({ reverse: true });
  assert.deepEqual(await it.nextv(3), keys(2499, 2496, -1));
  it.seek(key(1001));
  // One call reads at most one page.
  assert.deepEqual(await it.nextv(1200), keys(1001, 1, -1));
  assert.deepEqual(await it.nextv(10), keys(1, -1, -1));
  assert.deepEqual(await it.nextv(10), []);
  await it.close();
});

test('large values are read in several smaller pages', async (t) => {
  const db = await memoryDb(t, { valueEncoding: 'buffer' });
  const value = (i) => Buffer.alloc(60 * 1024, i);
  for (let i = 0; i < 40; i++) await db.put(key(i), value(i));
  const all = await db.iterator().all();
  assert.deepEqual(all.map(([k]) => k), keys(0, 40));
  for (const [i, [, v]] of all.entries()) assert.ok(v.equals(value(i)));
});

test('keys sort bytewise, 0x00 and 0xff bytes included', async (t) => {
  const db = await memoryDb(t, { keyEncoding: 'buffer' });
  const stored = ['', '00', '0000', '01', '7f', '80', 'ff', 'ff00', 'ffff'].map((x) => Buffer.from(x, 'hex'));
  await db.batch(stored.slice(1).reverse().map((k) => ({ type: 'put', key: k, value: 'x' })));
  const got = (await db.keys().all()).map((k) => k.toString('hex'));
  assert.deepEqual(got, ['00', '0000', '01', '7f', '80', 'ff', 'ff00', 'ffff']);
  assert.deepEqual((await db.keys({ gt: Buffer.from('ff', 'hex') }).all()).map((k) => k.toString('hex')), ['ff00', 'ffff']);
});

test('range bounds longer than any stored key select the keys they should', async (t) => {
  const db = await memoryDb(t);
  const longest = 'm'.repeat(2048);
  await db.batch(['l', 'm', longest, 'n'].map((k) => ({ type: 'put', key: k, value: 'x' })));
  const short = (ks) => ks.map((k) => (k.length > 3 ? `m*${k.length}` : k));
  const cases = [
    [{ gt: longest }, ['n']],
    [{ gte: longest }, [`m*2048`, 'n']],
    [{ gt: 'm'.repeat(3000) }, ['n']],
    [{ gte: 'm'.repeat(3000) }, ['n']],
    [{ lt: 'm'.repeat(3000) }, ['l', 'm', 'm*2048']],
    [{ lte: 'm'.repeat(3000) }, ['l', 'm', 'm*2048']],
    [{ lte: longest }, ['l', 'm', 'm*2048']],
    [{ lt: longest }, ['l', 'm']],
  ];
  for (const [options, expected] of cases) {
    const name = Object.entries(options).map(([k, v]) => `${k} ${v.length}`).join();
    assert.deepEqual(short(await db.keys(options).all()), expected, name);
  }
});

test('getMany and hasMany of more keys than one read holds keep their order', async (t) => {
  const db = await memoryDb(t);
  await db.batch(keys(0, 30, 2).map((k) => ({ type: 'put', key: k, value: k })));
  const asked = [...keys(0, 25), 'x'.repeat(3000)];
  const expected = asked.map((k, i) => (i % 2 === 0 && i < 25 ? k : undefined));
  assert.deepEqual(await db.getMany(asked), expected);
  assert.deepEqual(await db.hasMany(asked), expected.map((v) => v !== undefined));
  assert.equal(await db.get('x'.repeat(3000)), undefined);
});

test('clear removes ranges larger than one read, with limit and reverse', async (t) => {
  const db = await filled(t);
  await db.clear({ gte: key(100), lt: key(2300), limit: 1500, reverse: true });
  assert.deepEqual(await db.keys().all(), [...keys(0, 800), ...keys(2300, 2500)]);
  await db.clear({ gt: key(50) });
  assert.deepEqual(await db.keys().all(), keys(0, 51));
  await db.clear();
  assert.deepEqual(await db.keys().all(), []);
});

test('clear deletes long keys in writes within the size limit', async (t) => {
  const db = await memoryDb(t);
  const long = (i) => `${key(i)}${'x'.repeat(2000)}`;
  for (let from = 0; from < 1000; from += 300) {
    await db.batch(keys(from, Math.min(from + 300, 1000)).map((_, j) => ({ type: 'put', key: long(from + j), value: '' })));
  }
  await db.clear();
  assert.deepEqual(await db.keys().all(), []);
});

test('writes beyond the engine limits are refused whole', async (t) => {
  const db = await memoryDb(t);
  const puts = (n, size) => Array.from({ length: n }, (_, i) => ({ type: 'put', key: key(i), value: 'v'.repeat(size) }));
  const cases = [
    ['too many operations', () => db.batch(puts(1001, 1)), 'LEVEL_BATCH_TOO_LARGE'],
    ['too many bytes', () => db.batch(puts(20, 60 * 1024)), 'LEVEL_BATCH_TOO_LARGE'],
    ['a chained batch of too many operations', () => {
      const batch = db.batch();
      for (const op of puts(1001, 1)) batch.put(op.key, op.value);
      return batch.write();
    }, 'LEVEL_BATCH_TOO_LARGE'],
    ['a value over 64 KiB', () => db.put('a', 'v'.repeat(64 * 1024 + 1)), 'LEVEL_INVALID_VALUE'],
    ['a key over 2048 bytes', () => db.put('k'.repeat(2049), 'v'), 'LEVEL_INVALID_KEY'],
    ['a long key in a batch', () => db.batch([...puts(3, 1), { type: 'del', key: 'k'.repeat(2049) }]), 'LEVEL_INVALID_KEY'],
  ];
  for (const [name, run, code] of cases) {
    await assert.rejects(run(), (err) => err.code === code, name);
    assert.deepEqual(await db.keys().all(), [], `${name}: nothing written`);
  }
  await db.batch(puts(1000, 1));
  assert.equal((await db.keys().all()).length, 1000);
});

test('close waits for the writes in flight, and a file keeps them', async (t) => {
  const file = path.join(h.tmpDir(t), 'level.db');
  const db = new KvstoreLevel(file, { valueEncoding: 'json' });
  await db.open();
  const writes = Array.from({ length: 50 }, (_, i) => db.put(key(i), { i }));
  await db.close();
  await Promise.all(writes);
  assert.equal(db.supports.permanence, true);
  await db.open({ createIfMissing: false });
  assert.deepEqual(await db.values().all(), Array.from({ length: 50 }, (_, i) => ({ i })));
  await db.close();
  // The same file as an SQLite URI; a missing one is refused.
  const uri = new KvstoreLevel(`file:${encodeURI(file)}?mode=ro`);
  await uri.open({ createIfMissing: false });
  assert.equal((await uri.keys().all()).length, 50);
  await uri.close();
  const missing = new KvstoreLevel(`file:${encodeURI(file)}.missing`);
  await assert.rejects(missing.open({ createIfMissing: false }), (err) => /does not exist/.test(err.cause.message));
  const memory = new KvstoreLevel(':memory:');
  assert.equal(memory.supports.permanence, false);
  assert.equal(memory.supports.createIfMissing, false);
  await memory.close();
});

test('both adapters load through their own entry points, from CommonJS and ESM', async () => {
  const { KvstoreKeyv } = require('../../lib/keyv');
  assert.equal(require('kvstore-native/level').KvstoreLevel, KvstoreLevel);
  assert.equal(require('kvstore-native/keyv').KvstoreKeyv, KvstoreKeyv);
  assert.equal((await import('kvstore-native/level')).KvstoreLevel, KvstoreLevel);
  assert.equal((await import('kvstore-native/keyv')).KvstoreKeyv, KvstoreKeyv);
});
