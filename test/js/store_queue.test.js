'use strict';
// Queue consumers: delivery, retries into fallback keys, concurrency,
// stopping with handlers running, and closing.
const test = require('node:test');
const assert = require('node:assert/strict');
const h = require('./helpers');
const { engineTest } = require('./engines');
const { openStore } = require('../../lib');

function memory(t) {
  const store = openStore(':memory:');
  t.after(() => store.close());
  return store;
}

// A promise with its resolve function.
function gate() {
  let open;
  const p = new Promise((resolve) => { open = resolve; });
  return Object.assign(p, { open });
}

async function until(what, check) {
  const deadline = Date.now() + 30_000;
  while (!(await check())) {
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 10));
  }
}

test('a failing handler is retried along the delays, then the message lands under its fallback keys', async (t) => {
  const store = memory(t);
  const calls = [];
  const consumer = store.consume(async (message) => {
    calls.push(message);
    if (message.poison) throw new Error('cannot handle');
  });
  await store.send({ poison: true, n: 1 }, { retryDelays: [5, 5], fallbackKeys: [['dead', 1], ['dead', 2]] });
  await store.send({ n: 2 }, { delay: 20 });
  await until('the fallback keys', async () => (await store.get(['dead', 2])) !== null);
  assert.deepEqual((await store.get(['dead', 1])).value, { poison: true, n: 1 });
  await until('the second message', () => calls.some((m) => m.n === 2));
  assert.equal(calls.filter((m) => m.poison).length, 3);
  await consumer.stop();
  await consumer.done;
});

test('no more handlers run at once than the concurrency', async (t) => {
  const store = memory(t);
  let running = 0;
  let most = 0;
  const handled = [];
  const release = gate();
  const consumer = store.consume(async (n) => {
    running++;
    most = Math.max(most, running);
    await release;
    running--;
    handled.push(n);
  }, { concurrency: 3 });
  for (let i = 0; i < 7; i++) await store.send(i);
  await until('three handlers', () => running === 3);
  release.open();
  await until('all messages', () => handled.length === 7);
  assert.equal(most, 3);
  assert.deepEqual([...handled].sort(), [0, 1, 2, 3, 4, 5, 6]);
  await consumer.stop();
  assert.throws(() => store.consume(() => {}, { concurrency: 0 }), { code: 'InvalidArgument' });
  assert.throws(() => store.consume('handler'), { code: 'InvalidArgument' });
});

test('stop waits for the running handler, finishes its message and takes no new ones', async (t) => {
  const store = memory(t);
  const release = gate();
  const started = gate();
  const seen = [];
  const first = store.consume(async (m) => {
    seen.push(['first', m]);
    started.open();
    await release;
  });
  // Would come back at once if it were finished as a failure.
  await store.send('held', { retryDelays: [0] });
  await started;
  let stopped = false;
  const stopping = first.stop().then(() => { stopped = true; });
  await new Promise((r) => setImmediate(r));
  await store.send('after');
  await new Promise((r) => setTimeout(r, 20));
  assert.equal(stopped, false);
  release.open();
  await stopping;
  await first.done;
  const second = store.consume(async (m) => { seen.push(['second', m]); });
  await until('the message sent after stop', () => seen.length === 2);
  await store.send('last');
  await until('the last message', () => seen.length === 3);
  assert.deepEqual(seen, [['first', 'held'], ['second', 'after'], ['second', 'last']]);
  await second.stop();
});

test('closing the store ends its consumers, watches and the process', () => {
  const r = h.runChild(`
    const { openStore } = require(${JSON.stringify(require.resolve('../../lib'))});
    (async () => {
      const store = openStore(':memory:');
      let release;
      const running = new Promise((started) => {
        store.consume(() => { started(); return new Promise((r) => { release = r; }); }, { concurrency: 2 });
      });
      const idle = store.consume(() => {});
      await store.send('job');
      await running;
      const watch = store.watch([['w']]);
      await watch.next();
      const pending = watch.next();
      store.close();
      await idle.done;
      console.log('watch', JSON.stringify(await pending), JSON.stringify(await watch.next()));
      release();
      console.log('closed');
    })();
  `, { timeout: 60000 });
  assert.equal(r.signal, null, 'the process hung');
  assert.equal(r.status, 0, r.stderr);
  assert.equal(r.stdout, 'watch {"done":true} {"done":true}\nclosed\n');
});

engineTest('a running consumer keeps the process alive, and once stopped, without close, lets it end', async (t, engine) => {
  // The timer is unreferenced: it fires only while the consumer keeps the
  // process alive. Each stopped consumer leaves a dequeue waiting in the
  // engine (the idle one, and the second slot of the other).
  const r = h.runChild(`
    const { openStore } = require(${JSON.stringify(require.resolve('../../lib'))});
    (async () => {
      const store = openStore(${JSON.stringify(engine.path(t))});
      await store.consume(() => {}).stop();
      let handled;
      const one = new Promise((resolve) => { handled = resolve; });
      const c = store.consume((m) => { console.log('handled ' + m); handled(); }, { concurrency: 2 });
      setTimeout(() => store.send('late'), 300).unref();
      await one;
      await c.stop();
      console.log('stopped');
    })();
  `, { timeout: 30000 });
  assert.equal(r.signal, null, 'the process did not end');
  assert.equal(r.status, 0, r.stderr);
  assert.equal(r.stdout, 'handled late\nstopped\n');
});
