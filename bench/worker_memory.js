'use strict';
// Memory across worker lifecycles, the main thread never loading the module.
// Each worker loads the module, opens a file and an in-memory database,
// starts about 50 calls (writes, reads, a dequeue and a watch left pending)
// and then ends one of four ways: terminated, process.exit, an uncaught
// throw, or closing its databases itself. Every 50 workers another worker
// closes the ids left open. Prints RSS (MB over the baseline taken after a
// warm-up) at each checkpoint as one JSON line.
//
//   node --expose-gc bench/worker_memory.js [--workers=600] [--checkpoints=100,300,600]
//        [--warmup=50] [--no-module]
//
// --no-module runs the same workers without the module (they allocate the
// same request buffers and end the same ways), to show what the runtime and
// the allocator keep by themselves.
const path = require('node:path');
const fs = require('node:fs');
const os = require('node:os');
const { Worker } = require('node:worker_threads');
const protobuf = require('protobufjs');

const arg = (name, fallback) => {
  const a = process.argv.find((s) => s.startsWith(`--${name}=`));
  return a ? a.slice(name.length + 3) : fallback;
};
const WORKERS = Number(arg('workers', 600));
const CHECKPOINTS = arg('checkpoints', '100,300,600').split(',').map(Number);
const WARMUP = Number(arg('warmup', 50));
const NO_MODULE = process.argv.includes('--no-module');

const root = path.resolve(__dirname, '..');
const schema = protobuf.loadSync(path.join(root, 'proto', 'kv.proto'));
const enc = (name, o) => {
  const T = schema.lookupType(`kvwire.${name}`);
  return Buffer.from(T.encode(T.fromObject(o)).finish()).toString('hex');
};
const req = {
  writes: Array.from({ length: 15 }, (_, i) => enc('AtomicWrite', {
    mutations: [{ key: Buffer.from('k' + i), mutationType: 1, value: { data: Buffer.alloc(100, i), encoding: 3 } }],
    enqueues: i === 0 ? [{ payload: Buffer.from('m'), deadlineMs: Date.now() + 3600e3 }] : [],
  })),
  read: enc('SnapshotRead', { ranges: [{ start: Buffer.alloc(0), end: Buffer.from([0xff]), limit: 20 }] }),
  watch: enc('Watch', { keys: [{ key: Buffer.from('k0') }, { key: Buffer.from('w') }] }),
};

const body = `
  const { parentPort, workerData } = require('node:worker_threads');
  const bytes = (hex) => Buffer.from(hex, 'hex');
  const { req, end, noModule, closeAll } = workerData;
  if (noModule) {
    const held = [];
    for (let i = 0; i < 50; i++) held.push(bytes(req.writes[i % 15]), new Promise(() => {}));
    parentPort.postMessage('started');
    if (end === 'exit') process.exit(0);
    if (end === 'throw') throw new Error('worker ends by throwing');
    if (end === 'close') parentPort.close();
  } else {
    const kv = require(${JSON.stringify(path.join(root, 'lib', 'index.js'))});
    if (workerData.loadOnly) {
      // Ends here.
    } else if (closeAll) {
      // Ids are handed out in order: one opened now is past every id before it.
      const next = kv.open(':memory:', undefined, false);
      for (let id = 0; id <= next; id++) kv.close(id, false);
      parentPort.postMessage('closed');
    } else {
      const file = kv.open(workerData.file, undefined, false);
      const mem = kv.open(':memory:', undefined, false);
      const calls = [];
      for (const db of [file, mem]) {
        req.writes.forEach((w) => calls.push(kv.atomicWrite(db, bytes(w), false)));
        for (let i = 0; i < 8; i++) calls.push(kv.snapshotRead(db, bytes(req.read), false));
      }
      calls.push(kv.dequeueNextMessage(mem, false));
      const watched = kv.startWatch(file, bytes(req.watch), false).then((w) => {
        calls.push(kv.dequeueNextWatchMessage(file, w, false).then(() => kv.dequeueNextWatchMessage(file, w, false)));
      });
      calls.forEach((p) => p.catch(() => {}));
      watched.then(() => {
        parentPort.postMessage('started');
        if (end === 'exit') process.exit(0);
        if (end === 'throw') throw new Error('worker ends by throwing');
        if (end === 'close') { kv.close(file, false); kv.close(mem, false); parentPort.close(); }
      });
    }
  }
`;

const ENDS = ['terminate', 'exit', 'throw', 'close'];
function run(workerData) {
  return new Promise((resolve) => {
    const w = new Worker(body, { eval: true, workerData: { req, noModule: NO_MODULE, ...workerData } });
    w.on('error', () => {});
    w.on('exit', resolve);
    w.on('message', (m) => {
      if (m === 'started' && workerData.end === 'terminate') w.terminate();
      if (m === 'closed') w.terminate();
    });
  });
}

// RSS with no database left open, once the last worker's teardown is
// over: the ids left open are closed first, then a worker that only loads
// the module comes and goes (the module returns freed memory to the system
// when the last environment that loaded it ends, and the environment
// before it ended before its own teardown was complete).
async function settle() {
  if (!NO_MODULE) {
    await run({ closeAll: true });
    await run({ loadOnly: true });
  }
  for (let i = 0; i < 3; i++) {
    await new Promise((r) => setTimeout(r, 200));
    if (global.gc) global.gc();
  }
  return process.memoryUsage().rss / 1048576;
}

(async () => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'kv-worker-memory-'));
  const file = path.join(dir, 'w.db');
  let done = 0;
  const cycle = async () => {
    await run({ file, end: ENDS[done % ENDS.length] });
    done++;
    if (done % 50 === 0 && !NO_MODULE) await run({ closeAll: true });
  };
  // Warm-up: the runtime starts some of its threads and caches lazily.
  for (let i = 0; i < WARMUP; i++) await cycle();
  done = 0;
  const base = await settle();
  const out = { noModule: NO_MODULE, baseMB: +base.toFixed(1) };
  for (const at of CHECKPOINTS.filter((n) => n <= WORKERS)) {
    while (done < at) await cycle();
    out[`after${at}`] = +((await settle()) - base).toFixed(1);
  }
  fs.rmSync(dir, { recursive: true, force: true });
  console.log(JSON.stringify(out));
})();
