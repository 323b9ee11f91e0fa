'use strict';
// The module loaded only by worker threads, never by the main thread, with
// workers terminated while their databases commit: the library must stay
// loaded, so that databases outlive the worker that opened them, their ids
// stay valid in every later worker, and closing them frees their threads
// and descriptors.
const test = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');
const { spawnSync } = require('node:child_process');
const h = require('./helpers');

const ROUNDS = Number(process.env.KV_WORKER_ROUNDS || 300);

test('workers terminated mid-commit, main thread without the module: no crash, ids closable later, threads and descriptors back to baseline', (t) => {
  const file = path.join(h.tmpDir(t), 'workers.db');
  const requests = {
    writes: Array.from({ length: 15 }, (_, i) => h.writeRequest({ mutations: [h.setBytes('k' + i, 'v')] }).toString('hex')),
    read: h.readRequest([{ start: Buffer.alloc(0), end: Buffer.from([0xff]), limit: 20 }]).toString('hex'),
    tick: h.writeRequest({ mutations: [h.setBytes('tick', 'v')] }).toString('hex'),
  };
  const source = `
    const { Worker } = require('node:worker_threads');
    const { descriptors, settledThreads } = require(${JSON.stringify(require.resolve('./threads'))});
    // Requests are encoded here, so the workers need only the module.
    const req = ${JSON.stringify(requests)};
    const body = \`
      const { parentPort, workerData } = require('node:worker_threads');
      const kv = require(\${JSON.stringify(${JSON.stringify(path.join(h.root, 'lib', 'index.js'))})});
      const bytes = (hex) => Buffer.from(hex, 'hex');
      if (workerData.closeAll) {
        // Ids are process-wide and handed out in order: an id opened now
        // is one past every id handed out before it.
        const next = kv.open(':memory:', undefined, false);
        for (let id = 0; id <= next; id++) kv.close(id, false);
        parentPort.postMessage(next);
      } else {
        const { writes, read, tick } = workerData.req;
        const file = kv.open(workerData.file, undefined, false);
        const mem = kv.open(':memory:', undefined, false);
        parentPort.postMessage('opened');
        writes.forEach((w, i) => {
          kv.atomicWrite(file, bytes(w), false);
          kv.atomicWrite(mem, bytes(w), false);
          kv.snapshotRead(file, bytes(read), false);
          kv.dequeueNextMessage(i % 2 ? file : mem, false);
        });
        parentPort.postMessage('started');
        // Keep committing until terminated.
        setInterval(() => kv.atomicWrite(file, bytes(tick), false), 0);
      }
    \`;
    // Runs one worker; 'stopAt' is the message after which it is
    // terminated ('online': possibly while it loads the module).
    function round(workerData, stopAt) {
      return new Promise((resolve, reject) => {
        const w = new Worker(body, { eval: true, workerData });
        let opened = false;
        w.on('error', reject);
        w.on('exit', () => resolve(opened));
        if (stopAt === 'online') w.once('online', () => w.terminate());
        w.on('message', (m) => {
          if (m === 'opened') opened = true;
          if (m === stopAt) w.terminate();
        });
      });
    }
    function closeAll() {
      return new Promise((resolve, reject) => {
        const w = new Worker(body, { eval: true, workerData: { closeAll: true } });
        w.once('message', resolve);
        w.once('error', reject);
      });
    }
    (async () => {
      // Warm up: the runtime starts some of its threads lazily.
      await round({ file: ${JSON.stringify(file)}, req }, 'started');
      await closeAll();
      const threads0 = await settledThreads();
      const fds0 = descriptors();
      const stops = ['online', 'opened', 'started'];
      let opened = 0;
      const closers = [];
      for (let r = 0; r < ${ROUNDS}; r++) {
        if (await round({ file: ${JSON.stringify(file)}, req }, stops[r % 3])) opened++;
        if (r % 100 === 99) closers.push(await closeAll());
      }
      closers.push(await closeAll());
      const threads1 = await settledThreads(threads0);
      const fds1 = descriptors();
      console.log(JSON.stringify({ threads0, threads1, fds0, fds1, opened, closers }));
    })();
  `;
  const r = spawnSync(process.execPath, ['-e', source], { encoding: 'utf8', timeout: 180000 });
  assert.equal(r.signal, null, r.stderr);
  assert.equal(r.status, 0, r.stderr);
  const out = JSON.parse(r.stdout);
  t.diagnostic(JSON.stringify(out));
  assert.ok(out.opened >= ROUNDS / 2, `workers that opened their databases: ${out.opened}`);
  // The id counter is never reset: each closer sees every id before it,
  // two per worker that opened (plus the warm-up's and the closers' own).
  for (let i = 1; i < out.closers.length; i++) assert.ok(out.closers[i] > out.closers[i - 1], JSON.stringify(out.closers));
  assert.ok(out.closers.at(-1) >= 2 * out.opened, JSON.stringify(out));
  assert.ok(out.threads1 <= out.threads0, `threads back to baseline: ${out.threads1} > ${out.threads0}`);
  assert.equal(out.fds1, out.fds0, 'file descriptors back to baseline');
});

// A worker blocked for good holds a watch's report and a queue message
// that reached the module but never reached its JavaScript: once it is
// terminated, nobody can receive them. They must go with it, not stay in
// the process-wide registries: the watch id is gone, and so is the message
// id (the message itself comes back to the queue when its lease lapses).
test('a report or message whose worker ended before receiving it is released with the worker', async (t) => {
  const { Worker } = require('node:worker_threads');
  const db = h.kv.open(':memory:', undefined, false);
  t.after(() => h.kv.close(db, false));
  const worker = new Worker(`
    const { parentPort, workerData: { helpers, db } } = require('node:worker_threads');
    const h = require(helpers);
    (async () => {
      h.kv.dequeueNextMessage(db, false);                    // waits: the queue is empty
      const watch = await h.kv.startWatch(db, h.encode('Watch', { keys: [{ key: h.b('w') }] }), false);
      await h.kv.dequeueNextWatchMessage(db, watch, false);  // the first report: every key at the start
      h.kv.dequeueNextWatchMessage(db, watch, false);        // waits for a change to 'w'
      parentPort.postMessage(watch);
      Atomics.wait(new Int32Array(new SharedArrayBuffer(4)), 0, 0);
    })();
  `, { eval: true, workerData: { helpers: require.resolve('./helpers'), db } });
  const watch = await new Promise((resolve, reject) => worker.once('message', resolve).once('error', reject));
  // The change reports to the blocked worker's poll and the message goes to
  // its dequeue; the read after them is served after the stream's own read
  // (one worker serves a memory database).
  await h.write(db, { mutations: [h.setBytes('w', 'changed')],
                      enqueues: [{ payload: h.b('first'), deadlineMs: Date.now() }] });
  await h.read(db, [h.exact('w')]);
  await worker.terminate();

  await h.write(db, { enqueues: [{ payload: h.b('second'), deadlineMs: Date.now() }] });
  const mine = await h.kv.dequeueNextMessage(db, false);
  assert.equal(mine.bytes.toString(), 'second', 'the worker had received the first message');
  for (let id = 0; id < mine.messageId; id++) {
    await assert.rejects(h.kv.finishMessage(db, id, true, false), /message not found/, `message id ${id}`);
  }
  await h.kv.finishMessage(db, mine.messageId, true, false);
  const poll = h.kv.dequeueNextWatchMessage(db, watch, false);
  h.kv.close(db, false);  // ends the stream, were it still registered
  await assert.rejects(poll, /watch not found/);
});
