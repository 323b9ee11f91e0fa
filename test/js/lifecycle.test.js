'use strict';
// Lifecycle hazards, each in a child process whose exit status is checked:
// close with calls in flight, worker threads sharing the module, a worker
// terminated mid-call, two processes writing one file.
const test = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');
const h = require('./helpers');
const { kv } = h;

test('every in-flight call settles when its database closes; threads and descriptors return to baseline', () => {
  const r = h.runChild(`
    const { descriptors, settledThreads } = require(${JSON.stringify(require.resolve('./threads'))});
    const all = h.readRequest([{ start: Buffer.alloc(0), end: Buffer.from([0xff]), limit: 10 }]);
    const bad = Buffer.from([0x0a, 0x02, 0x1a, 0x00]);
    let rng = 12345;
    const random = (n) => { rng = (rng * 1103515245 + 12345) % 2147483648; return rng % n; };
    (async () => {
      // Warm up (the task pool starts its threads on first use of the module).
      kv.close(kv.open(':memory:', undefined, false), false);
      const threads0 = await settledThreads();
      const fds0 = descriptors();
      const outcomes = {};
      const note = (k) => { outcomes[k] = (outcomes[k] || 0) + 1; };
      for (let cycle = 0; cycle < 1000; cycle++) {
        const db = kv.open(':memory:', undefined, false);
        const closeAt = random(100);
        const calls = [];
        for (let i = 0; i < 100; i++) {
          if (i === closeAt) kv.close(db, false);
          switch (i % 5) {
            case 0: calls.push(kv.snapshotRead(db, all, false)); break;
            case 1: calls.push(kv.atomicWrite(db, h.writeRequest({ mutations: [h.setBytes('k' + i, 'v')] }), false)); break;
            case 2: calls.push(kv.dequeueNextMessage(db, false)); break;
            case 3: calls.push(kv.snapshotRead(db, bad, false)); break;
            case 4: calls.push(kv.startWatch(db, Buffer.alloc(0), false)); break;
          }
        }
        if (closeAt >= 100) kv.close(db, false);
        let timer;
        const settled = await Promise.race([
          Promise.allSettled(calls),
          new Promise((resolve) => { timer = setTimeout(() => resolve(null), 10000); }),
        ]);
        clearTimeout(timer);
        if (!settled) { console.error('unsettled promises in cycle', cycle); process.exit(2); }
        for (const s of settled) note(s.status === 'fulfilled' ? (s.value === undefined ? 'undefined' : 'value') : s.reason.message.split(':')[0]);
      }
      // A database thread that outlived its close would stay; the
      // runtime's own come and go.
      const threads1 = await settledThreads(threads0);
      const fds1 = descriptors();
      console.log(JSON.stringify({ threads0, threads1, fds0, fds1, outcomes }));
    })();
  `, { timeout: 240000 });
  assert.equal(r.status, 0, r.stderr);
  const { threads0, threads1, fds0, fds1, outcomes } = JSON.parse(r.stdout);
  assert.ok(threads1 <= threads0, `threads back to baseline: ${threads1} > ${threads0}`);
  assert.equal(fds1, fds0, 'file descriptors back to baseline');
  for (const kind of Object.keys(outcomes)) {
    assert.ok(['value', 'undefined', 'db not found', 'Database is closed.', 'failed to decode Protobuf message']
      .includes(kind), `unexpected outcome ${kind}`);
  }
  assert.ok(outcomes['Database is closed.'] > 0 && outcomes['db not found'] > 0 && outcomes.value > 0,
    JSON.stringify(outcomes));
});

test('an idle file database holds no thread of its own and one connection; reads behind writes get a reader, given back when idle', (t) => {
  const dir = h.tmpDir(t);
  const r = h.runChild(`
    const fs = require('node:fs');
    const path = require('node:path');
    const { threads, descriptors, settledThreads } = require(${JSON.stringify(require.resolve('./threads'))});
    const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
    const dir = ${JSON.stringify(dir)};
    const N = 20;
    (async () => {
      kv.close(kv.open(':memory:', undefined, false), false);
      const threads0 = await settledThreads();
      const fds0 = descriptors();
      const dbs = [];
      for (let i = 0; i < N; i++) {
        const db = kv.open(path.join(dir, 'db' + i + '.sqlite'), undefined, false);
        await h.write(db, { mutations: [h.setBytes('k', 'v')] });
        dbs.push(db);
      }
      const threadsOpen = await settledThreads();
      const fdsOpen = descriptors();
      // Reads sent behind a burst of writes get a reader (a connection of
      // its own: the file and its write-ahead log opened again), which goes
      // once idle. (SQLite keeps a closed connection's file descriptor
      // while other connections of the process hold locks on the file, for
      // the next connection to take: a reader gone can leave one behind.)
      const readers = () => Math.floor((descriptors() - fdsOpen) / 2);

      const readersSeen = [];
      // (A burst's writes may all be committed before its reads are sent,
      // as fast as the primary commits them: bursts are repeated until one
      // of them leaves reads waiting behind writes.)
      for (let round = 0; round < 2; round++) {
        let seen = 0;
        for (let attempt = 0; attempt < 20 && seen === 0; attempt++) {
          const writes = [];
          for (let i = 0; i < 500; i++) writes.push(h.write(dbs[0], { mutations: [h.setBytes('k', 'w' + i)] }));
          const reads = [];
          for (let i = 0; i < 20; i++) reads.push(h.read(dbs[0], [h.exact('k')]));
          await Promise.all(reads);
          seen = readers();
          await Promise.all(writes);
        }
        readersSeen.push(seen);
        await sleep(1500);  // idle long enough for the reader to go
        readersSeen.push(readers());
      }
      // One database closed while others have calls in flight.
      const calls = [];
      for (let d = 1; d < 10; d++) {
        for (let i = 0; i < 50; i++) {
          calls.push(h.write(dbs[d], { mutations: [h.setBytes('k', 'c' + i)] }).then(() => d));
          calls.push(h.read(dbs[d], [h.exact('k')]).then(() => d));
        }
      }
      kv.close(dbs[1], false);
      const settled = await Promise.allSettled(calls);
      const othersFailed = settled.filter((s, i) => s.status === 'rejected' && Math.floor(i / 100) !== 0).length;
      const closedOutcomes = [...new Set(settled.slice(0, 100).map((s) => s.status === 'fulfilled' ? 'ok' : s.reason.message))];
      for (const db of dbs) if (db !== dbs[1]) kv.close(db, false);
      const threads1 = await settledThreads(threads0);
      const fds1 = descriptors();
      console.log(JSON.stringify({ threads0, threadsOpen, fds0, fdsOpen, readersSeen, othersFailed, closedOutcomes, threads1, fds1, N }));
    })();
  `, { timeout: 60000 });
  assert.equal(r.status, 0, r.stderr);
  const o = JSON.parse(r.stdout);
  // The databases' workers share the pool's threads (not counted here):
  // opening databases needs no thread of their own.
  assert.ok(o.threadsOpen - o.threads0 <= 1, `threads for ${o.N} idle databases: ${o.threadsOpen - o.threads0}`);
  assert.ok(o.fdsOpen - o.fds0 <= 3 * o.N, `descriptors for ${o.N} idle databases: ${o.fdsOpen - o.fds0}`);
  // A reader while reads wait behind writes, none once idle; twice.
  assert.deepEqual(o.readersSeen, [1, 0, 1, 0]);
  assert.equal(o.othersFailed, 0, 'calls of the databases left open all succeed');
  for (const outcome of o.closedOutcomes) {
    assert.ok(['ok', 'Database is closed.', 'db not found'].includes(outcome), `closed database's call: ${outcome}`);
  }
  assert.ok(o.threads1 <= o.threads0, `threads back to baseline: ${o.threads1} > ${o.threads0}`);
  assert.equal(o.fds1, o.fds0, 'descriptors back to baseline');
});

test('worker threads share one set of registries and ids', () => {
  const r = h.runChild(`
    const { Worker } = require('node:worker_threads');
    const db = kv.open(':memory:', undefined, false);
    const source = \`
      const { parentPort, workerData } = require('node:worker_threads');
      const h = require(\${JSON.stringify(require.resolve('./helpers', { paths: [${JSON.stringify(__dirname)}] }))});
      (async () => {
        await h.write(workerData.db, { mutations: [h.setBytes('from-' + workerData.name, 'x')] });
        const own = h.kv.open(':memory:', undefined, false);
        await h.write(own, { mutations: [h.setBytes('own', workerData.name)] });
        parentPort.postMessage(own);
      })();
    \`;
    const run = (name) => new Promise((resolve, reject) => {
      const w = new Worker(source, { eval: true, workerData: { db, name } });
      w.once('message', resolve);
      w.once('error', reject);
    });
    (async () => {
      const [a, b] = await Promise.all([run('a'), run('b')]);
      const keys = (await h.read(db, [{ start: Buffer.alloc(0), end: Buffer.from([0xff]), limit: 10 }]))
        .ranges[0].values.map((e) => e.key.toString());
      const owns = [];
      for (const id of [a, b]) owns.push((await h.read(id, [{ start: h.b('own'), end: h.b('own\\0'), limit: 1 }])).ranges[0].values[0].value.toString());
      console.log(JSON.stringify({ keys, owns: owns.sort(), ids: [db, a, b].sort() }));
    })();
  `);
  assert.equal(r.status, 0, r.stderr);
  const out = JSON.parse(r.stdout);
  assert.deepEqual(out.keys, ['from-a', 'from-b']);
  assert.deepEqual(out.owns, ['a', 'b']);
  assert.deepEqual(out.ids, [0, 1, 2]);
});

for (const mainLoadsModule of [true, false]) {
  test(`a worker terminated with calls in flight does not crash the process (module ${mainLoadsModule ? 'also' : 'only'} in workers)`, () => {
    const r = h.runChild(`
      const { Worker } = require('node:worker_threads');
      ${mainLoadsModule ? 'const db = kv.open(":memory:", undefined, false);' : ''}
      const source = \`
        const { parentPort } = require('node:worker_threads');
        const h = require(\${JSON.stringify(require.resolve('./helpers', { paths: [${JSON.stringify(__dirname)}] }))});
        const db = h.kv.open(':memory:', undefined, false);
        const all = h.readRequest([{ start: Buffer.alloc(0), end: Buffer.from([0xff]), limit: 100 }]);
        for (let i = 0; i < 500; i++) {
          h.kv.atomicWrite(db, h.writeRequest({ mutations: [h.setBytes('k' + i, 'v')] }), false);
          h.kv.snapshotRead(db, all, false);
          h.kv.dequeueNextMessage(db, false);
        }
        parentPort.postMessage('busy');
        setInterval(() => h.kv.snapshotRead(db, all, false), 0);
      \`;
      (async () => {
        for (let round = 0; round < 20; round++) {
          const w = new Worker(source, { eval: true });
          await new Promise((resolve) => w.once('message', resolve));
          await w.terminate();
        }
        ${mainLoadsModule ? 'await h.read(db, [{ start: h.b("a"), end: h.b("b"), limit: 1 }]);' : ''}
        console.log('done');
      })();
    `, { timeout: 120000 });
    assert.equal(r.signal, null, r.stderr);
    assert.equal(r.status, 0, r.stderr);
    assert.equal(r.stdout.trim(), 'done');
  });
}

test('two processes writing one file: every acknowledged write is there afterwards', (t) => {
  const file = path.join(h.tmpDir(t), 'shared.db');
  kv.close(kv.open(file, undefined, false), false); // create and migrate once
  const startAt = Date.now() + 700; // both writers start together
  const writer = (name) => `
    (async () => {
      const db = kv.open(${JSON.stringify(file)}, undefined, false);
      while (Date.now() < ${startAt});
      const acked = [];
      let busy = 0;
      const failures = {};
      const tasks = [];
      for (let i = 0; i < 1500; i++) {
        const key = '${name}-' + i;
        const checks = i % 2 ? [{ key: h.b(key) }] : [];
        tasks.push(kv.atomicWrite(db, h.writeRequest({ checks, mutations: [h.setBytes(key, String(i))] }), false)
          .then(() => acked.push(key), (e) => {
            const text = e.message.split('\\n')[0];
            failures[text] = (failures[text] || 0) + 1;
            if (/locked|busy/i.test(e.message)) busy++;
          }));
      }
      await Promise.all(tasks);
      kv.close(db, false);
      console.log(JSON.stringify({ acked, busy, failures }));
    })();
  `;
  const { spawn } = require('node:child_process');
  const launch = (name) => new Promise((resolve) => {
    const prelude = `const h = require(${JSON.stringify(path.join(__dirname, 'helpers.js'))}); const kv = h.kv;\n`;
    const child = spawn(process.execPath, ['-e', prelude + writer(name)], { env: process.env });
    let out = '';
    let err = '';
    child.stdout.on('data', (d) => { out += d; });
    child.stderr.on('data', (d) => { err += d; });
    child.on('close', (status) => resolve({ status, out, err }));
  });
  return Promise.all([launch('p'), launch('q')]).then(async (results) => {
    const acked = [];
    let busy = 0;
    for (const r of results) {
      assert.equal(r.status, 0, r.err);
      const o = JSON.parse(r.out);
      acked.push(...o.acked);
      busy += o.busy;
      if (Object.keys(o.failures).length) t.diagnostic(`failures: ${JSON.stringify(o.failures)}`);
    }
    t.diagnostic(`acknowledged ${acked.length} of 3000 writes; ${busy} failed with a busy error`);
    assert.equal(busy, 0, 'a write whose checks hold is never refused because the other process was writing');
    const db = kv.open(file, undefined, false);
    try {
      const present = new Set();
      for (const prefix of ['p-', 'q-']) {
        let start = h.b(prefix);
        for (;;) {
          const out = await h.read(db, [{ start, end: h.b(prefix + '\xff'), limit: 1000 }]);
          for (const e of out.ranges[0].values) present.add(e.key.toString());
          const vals = out.ranges[0].values;
          if (vals.length < 1000) break;
          start = Buffer.concat([vals[vals.length - 1].key, Buffer.from([0])]);
        }
      }
      for (const key of acked) assert.ok(present.has(key), `acknowledged write ${key} is missing`);
      assert.equal(present.size, acked.length, 'only acknowledged writes are stored');
    } finally {
      kv.close(db, false);
    }
  });
});

test('process exit with calls in flight and databases open does not crash', (t) => {
  const file = path.join(h.tmpDir(t), 'exit.db');
  // A waiting dequeue keeps the process alive, like any pending I/O, so the
  // natural end comes without one.
  for (const [exit, dequeue] of [['process.exit(0)', true], ['setTimeout(() => process.exit(0), 1)', true],
    ['/* natural end, once every call has settled */', false]]) {
    const r = h.runChild(`
      const db = kv.open(${JSON.stringify(file)}, undefined, false);
      const mem = kv.open(':memory:', undefined, false);
      for (let i = 0; i < 300; i++) {
        kv.atomicWrite(db, h.writeRequest({ mutations: [h.setBytes('k' + i, 'v')] }), false);
        kv.snapshotRead(mem, h.readRequest([{ start: h.b('a'), end: h.b('z'), limit: 10 }]), false);
      }
      ${dequeue ? 'kv.dequeueNextMessage(mem, false);' : ''}
      ${exit};
    `, { timeout: 30000 });
    assert.equal(r.signal, null, `${exit}: ${r.stderr}`);
    assert.equal(r.status, 0, `${exit}: ${r.stderr}`);
  }
});
