'use strict';
// Watches: the current entries at once, again after each change, ended
// by break (in the engine too) and by closing the store.
const test = require('node:test');
const assert = require('node:assert/strict');
const h = require('./helpers');
const { openStore } = require('../../lib');

test('a watch reports the current entries, then each change, one slot per key', async (t) => {
  const store = openStore(':memory:');
  t.after(() => store.close());
  await store.put(['a'], 1);
  const watch = store.watch([['a'], ['b'], ['a']]);
  assert.equal(watch[Symbol.asyncIterator](), watch);
  const values = async () => {
    const { value, done } = await watch.next();
    assert.equal(done, false);
    return value.map((e) => e && [e.key, e.value]);
  };
  assert.deepEqual(await values(), [[['a'], 1], null, [['a'], 1]]);
  const next = values();
  await store.put(['b'], 2);
  assert.deepEqual(await next, [[['a'], 1], [['b'], 2], [['a'], 1]]);
  await store.put(['other'], 0); // not watched: no report for it
  await store.remove(['a']);
  assert.deepEqual(await values(), [null, [['b'], 2], null]);
  const waiting = watch.next(); // no change comes: return() settles it
  assert.deepEqual(await watch.return(), { done: true, value: undefined });
  assert.deepEqual(await waiting, { done: true, value: undefined });
  assert.deepEqual(await watch.next(), { done: true, value: undefined });
  assert.throws(() => store.watch([]), { code: 'InvalidArgument' });
  assert.throws(() => store.watch([['ok'], 'bad']), { code: 'InvalidKey' });
});

test('break ends the watch in the engine', () => {
  const r = h.runChild(`
    const { openStore } = require(${JSON.stringify(require.resolve('../../lib'))});
    (async () => {
      const store = openStore(':memory:', { log: true });
      let reports = 0;
      for await (const slots of store.watch([['k']])) {
        if (++reports === 2) break;
        await store.put(['k'], reports);
      }
      console.log('after break');
      await store.put(['k'], 'later');
      store.close();
    })();
  `);
  assert.equal(r.status, 0, r.stderr);
  const lines = r.stdout.split('\n');
  const mark = lines.indexOf('after break');
  assert.ok(lines.slice(0, mark).some((l) => l.startsWith('[napi] end_watch:')), r.stdout);
  assert.ok(!lines.slice(mark).some((l) => l.startsWith('[napi] dequeue_next_watch_message')), r.stdout);
});
