'use strict';
// The store: opening and closing, reads, values, write batches and their
// errors, on real databases.
const test = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');
const v8 = require('node:v8');
const { inspect } = require('node:util');
const h = require('./helpers');
const { openStore, Store, StoreError, U64 } = require('../../lib');

function memory(t) {
  const store = openStore(':memory:');
  t.after(() => store.close());
  return store;
}

test('values come back in their own form', async (t) => {
  const store = memory(t);
  const values = [
    new Uint8Array([0, 1, 2]), Buffer.from('raw'), new U64(0n), new U64(2n ** 64n - 1n),
    { nested: [1, 'two', 3n], at: new Date(0) }, 'text', -0, null, undefined, new Map([[1, 2]]),
  ];
  for (const [i, value] of values.entries()) await store.put(['v', i], value);
  const entries = await store.getMany(values.map((_, i) => ['v', i]));
  for (const [i, value] of values.entries()) {
    const got = entries[i].value;
    if (value instanceof Uint8Array) {
      assert.equal(Object.getPrototypeOf(got), Uint8Array.prototype);
      assert.deepEqual([...got], [...value]);
    } else {
      assert.deepEqual(got, value);
    }
  }
  await assert.rejects(store.put(['f'], () => 1), { code: 'InvalidValue' });
  await assert.rejects(store.send(Symbol('s')), { code: 'InvalidValue' });
});

test('U64 holds a bigint in [0, 2^64) and is immutable', () => {
  assert.equal(new U64(5n).value, 5n);
  assert.equal(new U64(7).value, 7n);
  assert.throws(() => new U64(-1n), RangeError);
  assert.throws(() => new U64(2n ** 64n), RangeError);
  assert.throws(() => new U64(1.5), TypeError);
  const u = new U64(1n);
  assert.throws(() => { 'use strict'; u.value = 2n; }, TypeError);
});

test('get, getMany and versions', async (t) => {
  const store = memory(t);
  assert.equal(await store.get(['missing']), null);
  const { version } = await store.put(['a'], 'x');
  assert.match(version, /^[0-9a-f]{20}$/);
  const e = await store.get(['a']);
  assert.deepEqual(e, { key: ['a'], keyBytes: new Uint8Array([0x02, 0x61, 0x00]), value: 'x', version });
  const later = await store.put(['b'], 'y');
  assert.ok(later.version > version);
  const many = await store.getMany([['b'], ['nothing'], ['a'], ['a']]);
  assert.deepEqual(many.map((x) => x && x.value), ['y', null, 'x', 'x']);
  assert.deepEqual(await store.getMany([]), []);
  await assert.rejects(store.getMany(Array.from({ length: 11 }, (_, i) => [i])), { code: 'TooManyReadRanges' });
  const removed = await store.remove(['a']);
  assert.ok(removed.version > later.version);
  assert.equal(await store.get(['a']), null);
});

test('a key written through the raw functions reads with an empty key', async (t) => {
  const file = path.join(h.tmpDir(t), 'raw.db');
  const db = h.kv.open(file, undefined, false);
  await h.write(db, { mutations: [h.setBytes('not a tuple', 'v'), { ...h.setBytes('', 'w'), key: Buffer.from('\x02\xc3\x28\x00', 'latin1') }] });
  h.kv.close(db, false);
  const store = openStore(file);
  t.after(() => store.close());
  await store.put([1n], 'tuple');
  const all = [];
  for await (const e of store.scan({ prefix: [] })) all.push([e.key, Buffer.from(e.keyBytes).toString('latin1')]);
  assert.deepEqual(all, [[[], '\x02\xc3\x28\x00'], [[1n], '\x15\x01'], [[], 'not a tuple']]);
});

test('a batch commits only while its expectations hold', async (t) => {
  const store = memory(t);
  const first = await store.write().expect(['acct'], null).put(['acct'], 10).send('opened').commit();
  assert.equal(first.ok, true);
  assert.deepEqual(await store.write().expect(['acct'], null).put(['acct'], 0).commit(), { ok: false });
  const stale = await store.write().expect(['acct'], '00000000000000000001').put(['acct'], 0).commit();
  assert.deepEqual(stale, { ok: false });
  const second = await store.write().expect(['acct'], first.version).put(['acct'], 20).remove(['other']).commit();
  assert.equal(second.ok, true);
  const e = await store.get(['acct']);
  assert.deepEqual([e.value, e.version], [20, second.version]);

  const spent = store.write();
  await spent.commit();
  assert.throws(() => spent.put(['x'], 1), { code: 'InvalidState' });
  await assert.rejects(spent.commit(), { code: 'InvalidState' });
  assert.throws(() => store.write().expect(['x'], 'not-a-version'), { code: 'InvalidArgument' });
  assert.throws(() => store.write().expect(['x']), { code: 'InvalidArgument' });
});

test('counters: U64 wraps, numbers and bigints keep to their bounds, min and max', async (t) => {
  const store = memory(t);
  const value = async (key) => (await store.get(key)).value;
  await store.write().add(['u'], new U64(2n ** 64n - 1n)).add(['u'], new U64(2n)).commit();
  assert.deepEqual(await value(['u']), new U64(1n));
  await store.write().min(['m'], new U64(5n)).min(['m'], new U64(3n)).max(['M'], new U64(3n)).max(['M'], new U64(9n)).commit();
  assert.deepEqual([await value(['m']), await value(['M'])], [new U64(3n), new U64(9n)]);

  await store.write().add(['n'], 1.5).add(['n'], 2).commit();
  assert.equal(await value(['n']), 3.5);
  await store.write().add(['n'], 100, { max: 10, clamp: true }).commit();
  assert.equal(await value(['n']), 10);
  await store.write().add(['b'], 5n).add(['b'], -10n, { min: 0n, clamp: true }).commit();
  assert.equal(await value(['b']), 0n);

  const err = await store.write().add(['n'], 1, { max: 10 }).commit().catch((e) => e);
  assert.ok(err instanceof StoreError);
  assert.equal(err.code, 'GenericFailure');
  assert.equal(err.message, 'The result of a Sum operation would exceed its range limit');
  assert.ok(err.cause instanceof Error && !(err.cause instanceof StoreError));
  assert.equal(err.cause.message, err.message);
  assert.equal(await value(['n']), 10);

  for (const [amount, options] of [[new U64(1n), { max: 2 }], [1, { max: 2n }], [1n, { min: 1 }], ['1', undefined], [NaN, undefined]]) {
    assert.throws(() => store.write().add(['n'], amount, options), { code: 'InvalidArgument' });
  }
  assert.throws(() => store.write().min(['m'], 1n), { code: 'InvalidArgument' });
});

test('putUnderVersion stores under the prefix and the commit version', async (t) => {
  const store = memory(t);
  const { version } = await store.write().putUnderVersion(['log'], 'first').commit();
  const { version: v2 } = await store.write().putUnderVersion(['log'], 'second').commit();
  const entries = [];
  for await (const e of store.scan({ prefix: ['log'] })) entries.push([e.key, e.value, e.version]);
  assert.deepEqual(entries, [[['log', version], 'first', version], [['log', v2], 'second', v2]]);
  // Fits 2048 bytes, but not with the version.
  assert.throws(() => store.write().putUnderVersion(['p', 'x'.repeat(2030)], 1),
                { code: 'KeyTooLong', message: 'prefix of 2035 bytes exceeds the limit of 2026' });
});

test('expireIn removes the key after its time', async (t) => {
  const store = memory(t);
  await store.put(['short'], 1, { expireIn: 1 });
  await store.put(['long'], 1, { expireIn: 3_600_000 });
  const deadline = Date.now() + 30_000;
  while ((await store.get(['short'])) !== null) {
    assert.ok(Date.now() < deadline, 'expired key still there after 30 s');
    await new Promise((r) => setTimeout(r, 50));
  }
  assert.notEqual(await store.get(['long']), null);
  await assert.rejects(store.put(['x'], 1, { expireIn: -1 }), { code: 'InvalidArgument' });
});

test('engine errors keep their code and message; bad arguments are refused first', async (t) => {
  const store = memory(t);
  await store.put(['k'], 'text');
  const err = await store.write().min(['k'], new U64(1n)).commit().catch((e) => e);
  assert.deepEqual([err.name, err.code, err.message, err.cause.code],
                   ['StoreError', 'GenericFailure', "Failed to perform 'min' mutation on a non-U64 value in the database", 'GenericFailure']);
  const cannotOpen = (() => { try { openStore('/nonexistent-dir/x.db'); } catch (e) { return e; } })();
  assert.deepEqual([cannotOpen.name, cannotOpen.code, cannotOpen.cause.code], ['StoreError', 'GenericFailure', 'GenericFailure']);
  assert.match(cannotOpen.message, /^unable to open database file/);
  assert.throws(() => openStore(42), { code: 'InvalidArgument' });
  assert.throws(() => openStore(':memory:', { log: 'yes' }), { code: 'InvalidArgument' });
  assert.throws(() => store.scan({ prefix: ['a'] }, { pageSize: 0 }), { code: 'InvalidArgument' });
  assert.throws(() => store.scan({ prefix: ['a'] }, { pageSize: 1001 }), { code: 'InvalidArgument' });
  assert.throws(() => store.scan({ start: ['a'] }), { code: 'InvalidArgument' });
  assert.throws(() => store.scan({ prefix: ['a'], start: ['b'] }), { code: 'InvalidArgument' });
  await assert.rejects(store.send(1, { retryDelays: [-1] }), { code: 'InvalidArgument' });
  await assert.rejects(store.send(1, { fallbackKeys: ['x'] }), { code: 'InvalidKey' });
});

test('a request over a limit is refused before it is sent, with the limit\'s name, the size and the limit', async (t) => {
  const store = memory(t);
  const big = 'x'.repeat(70000);
  const puts = (n, value = 1) => { const b = store.write(); for (let i = 0; i < n; i++) b.put([i], value); return b; };
  const expects = (n) => { const b = store.write(); for (let i = 0; i < n; i++) b.expect([i], null); return b.put(['k'], 1); };
  const refused = [
    [() => store.put(['k'], new Uint8Array(65537)), 'ValueTooLong', 'value of 65537 bytes exceeds the limit of 65536'],
    [() => store.write().put(['k'], big).commit(), 'ValueTooLong', `value of ${v8.serialize(big).length} bytes exceeds the limit of 65536`],
    [() => store.send(big), 'ValueTooLong', `message of ${v8.serialize(big).length} bytes exceeds the limit of 65536`],
    [() => store.put(['x'.repeat(3000)], 1), 'KeyTooLong', 'key of 3002 bytes exceeds the limit of 2048'],
    [() => store.get(['k', new Uint8Array(2100).fill(0)]), 'KeyTooLong', 'key of 4205 bytes exceeds the limit of 2048'],
    [() => store.getMany(Array.from({ length: 11 }, (_, i) => [i])), 'TooManyReadRanges', 'getMany of 11 keys exceeds the limit of 10'],
    [() => puts(1001).commit(), 'TooManyMutations', 'a write of 1001 mutations and messages exceeds the limit of 1000'],
    [() => puts(1000).send(1).commit(), 'TooManyMutations', 'a write of 1001 mutations and messages exceeds the limit of 1000'],
    [() => expects(11).commit(), 'TooManyChecks', 'a write of 11 checks exceeds the limit of 10'],
    [() => puts(13, new Uint8Array(64000)).commit(), 'AtomicWriteTooLarge', 'a write of 832117 bytes exceeds the limit of 819200'],
    [() => store.send(1, { fallbackKeys: Array.from({ length: 11 }, (_, i) => [i]) }), 'TooManyQueueUndeliveredKeys', 'fallbackKeys of 11 keys exceeds the limit of 10'],
    [() => store.send(1, { retryDelays: Array(11).fill(1) }), 'TooManyQueueBackoffIntervals', 'retryDelays of 11 delays exceeds the limit of 10'],
    [() => store.send(1, { retryDelays: [1, 3600001] }), 'QueueBackoffIntervalTooLarge', 'retryDelays[1] of 3600001 ms exceeds the limit of 3600000'],
  ];
  for (const [call, code, message] of refused) {
    const err = await (async () => call())().then(() => assert.fail(`accepted: ${message}`), (e) => e);
    assert.deepEqual([err.name, err.code, err.message, err.cause], ['StoreError', code, message, undefined]);
  }
  for await (const e of store.scan({ prefix: [] })) assert.fail(`a refused write stored ${inspect(e.key)}`);
  // At each limit the engine accepts what the layer lets through.
  await store.put(['x'.repeat(2046)], new Uint8Array(65536));
  assert.equal((await puts(12, new Uint8Array(64000)).commit()).ok, true);
  assert.equal((await puts(999).send(1).commit()).ok, true);
  assert.equal((await expects(10).commit()).ok, false); // keys 0..9 exist now
  assert.equal((await store.getMany(Array.from({ length: 10 }, (_, i) => [i]))).length, 10);
  await store.send(1, { fallbackKeys: Array.from({ length: 10 }, (_, i) => [i]), retryDelays: Array(10).fill(3600000) });
});

test('a read-only open refuses writes with the engine error', async (t) => {
  const file = path.join(h.tmpDir(t), 'ro.db');
  openStore(file).close();
  const store = openStore(`file:${file}?mode=ro`);
  t.after(() => store.close());
  await assert.rejects(store.put(['k'], 1), { code: 'GenericFailure', message: 'Can not write to a read-only database.' });
  assert.equal(await store.get(['k']), null);
});

test('after close every call fails with Closed, and close is idempotent', async () => {
  const store = new Store(':memory:');
  await store.put(['k'], 1);
  const batch = store.write().put(['k'], 2);
  const inFlight = store.get(['k']);
  store.close();
  store.close();
  assert.equal(store.closed, true);
  const r = await inFlight.then((e) => e && e.value, (e) => e.code);
  assert.ok(r === 1 || r === 'Closed', String(r));
  for (const call of [() => store.get(['k']), () => store.getMany([['k']]), () => store.put(['k'], 1), () => store.remove(['k']),
    () => store.send(1), () => batch.commit()]) {
    await assert.rejects(call(), { name: 'StoreError', code: 'Closed' });
  }
  for (const call of [() => store.write(), () => store.scan({ prefix: [] }), () => store.watch([['k']]), () => store.consume(() => {}), () => batch.put(['k'], 1)]) {
    assert.throws(call, { code: 'Closed' });
  }
});

test('the ESM entry exports what the CommonJS entry does', async () => {
  const esm = await import('kvstore-native');
  const cjs = require('kvstore-native');
  for (const name of ['open', 'close', 'snapshotRead', 'atomicWrite', 'dequeueNextMessage', 'finishMessage', 'startWatch',
    'dequeueNextWatchMessage', 'endWatch', 'openStore', 'Store', 'StoreError', 'U64']) {
    assert.equal(typeof esm[name], 'function', name);
    assert.equal(esm[name], cjs[name], name);
  }
});
