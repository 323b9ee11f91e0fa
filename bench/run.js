#!/usr/bin/env node
'use strict';
// `npm run bench`: this addon against better-sqlite3 (the anchor) doing the
// same transactions on the same schema, in alternating rounds (A B A B ...)
// of one run, so that only the ratios between the two count.
//
// Both use WAL with synchronous = FULL (one flush per commit). The anchor
// is called the way its users call it: synchronously, in a plain loop. Each
// of our operations encodes its request with protobufjs, calls, awaits and
// decodes the result, all inside the timed operation, with the given
// number in flight. For both sides the run reports operations per second,
// CPU time per operation (all threads of the process), and for one in
// flight the latency p50/p99; for ours also the event-loop delay p99 above
// that of an idle loop measured in the same run.
//
// Then the six standard cloud-serving workloads (bench/ycsb.js) against
// better-sqlite3 and lmdb; their table and chart are written to
// bench/results/ (ycsb.md, ycsb.svg).
//
// Environment: BENCH_ROUNDS (default 3), BENCH_ROUND_MS (default 1500),
// BENCH_ONLY (a substring of the workload names; "ycsb" or "ycsb A" for the
// standard workloads; `etcd` runs bench/etcd.js and `many` bench/many.js,
// which a run without BENCH_ONLY runs last), BENCH_INFLIGHT (only this
// number in flight, e.g. 1), BENCH_RSS_OPS (default
// 1000000; 0 skips the memory check), BENCH_BASELINE (another checkout,
// built, whose store layer the standard workloads also run, in the same
// rounds). Then bench/layer.js: the JavaScript layer
// against the raw functions (BENCH_ONLY=layer runs it alone).
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { monitorEventLoopDelay } = require('node:perf_hooks');
const protobuf = require('protobufjs');
const kv = require('..');
const { runYcsb, writeResults, WORKLOADS } = require('./ycsb');
const { ycsbChart } = require('./svg_chart');
const { runLanes } = require('./lanes');

// The engines compared against are the benchmark's own dependencies
// (bench/package.json), installed on the first run: better-sqlite3 compiles
// SQLite from source, which every `npm ci` of the project would otherwise pay.
function benchDependency(name) {
  try {
    return require(name);
  } catch (err) {
    if (err.code !== 'MODULE_NOT_FOUND') throw err;
  }
  console.error(`bench: installing the engines compared against into bench/node_modules (${name} is missing)`);
  const r = require('node:child_process').spawnSync('npm', ['ci', '--no-audit', '--no-fund'],
    { cwd: __dirname, stdio: 'inherit' });
  if (r.status !== 0) {
    console.error('bench: `npm ci` in bench/ failed');
    process.exit(1);
  }
  return require(name);
}
const Database = benchDependency('better-sqlite3');
const lmdb = benchDependency('lmdb');

const ROUNDS = Number(process.env.BENCH_ROUNDS || 3);
const ROUND_MS = Number(process.env.BENCH_ROUND_MS || 1500);
const ONLY = process.env.BENCH_ONLY || '';
const INFLIGHT = process.env.BENCH_INFLIGHT ? Number(process.env.BENCH_INFLIGHT) : null;
const RSS_OPS = Number(process.env.BENCH_RSS_OPS ?? 1000000);
const KEYS = 10000;
const VALUE = Buffer.alloc(100, 0x61);

const schema = protobuf.loadSync(path.join(__dirname, '..', 'proto', 'kv.proto'));
const T = (n) => schema.lookupType(`kvwire.${n}`);
const encode = (n, o) => Buffer.from(T(n).encode(T(n).fromObject(o)).finish());
const decode = (n, bytes) => T(n).decode(bytes);
const BIG_VALUE = Buffer.alloc(65536, 0x62);
const BIG_ENTRIES = 100;
const key = (i) => Buffer.from(`key${String(i).padStart(6, '0')}`);
const next = (k) => Buffer.concat([k, Buffer.from([0])]);

const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'kvstore-bench-'));
process.on('exit', () => fs.rmSync(dir, { recursive: true, force: true }));

// ---- the two engines ----

// `writeKeys`: writes cycle over this many keys (default: every write a new key).
function ours(file, inMemory, writeKeys = Infinity) {
  const db = kv.open(file, inMemory, false);
  let w = 0;
  let p = 0;
  let r = 0;
  const read = async (ranges) => decode('SnapshotReadOutput', await kv.snapshotRead(db, encode('SnapshotRead', { ranges }), false));
  return {
    pointRead: () => { const k = key(((p++ % 1000) * 7919) % KEYS); return read([{ start: k, end: next(k), limit: 1 }]); },
    rangeRead: () => read([{ start: key((r++ % 100) * 97), end: Buffer.from('key~'), limit: 100 }]),
    bigRead: () => read([{ start: Buffer.from('big'), end: Buffer.from('bih'), limit: BIG_ENTRIES }]),
    write: async () => {
      const request = encode('AtomicWrite', {
        mutations: [{ key: Buffer.from(`w${w++ % writeKeys}`), mutationType: 1, value: { data: VALUE, encoding: 3 } }],
      });
      return decode('AtomicWriteOutput', await kv.atomicWrite(db, request, false));
    },
    fillBig: async () => {
      for (let i = 0; i < BIG_ENTRIES; i += 10) {
        const mutations = [];
        for (let j = i; j < i + 10; j++) mutations.push({ key: Buffer.from(`big${String(j).padStart(3, '0')}`), mutationType: 1, value: { data: BIG_VALUE, encoding: 3 } });
        await kv.atomicWrite(db, encode('AtomicWrite', { mutations }), false);
      }
    },
    close: () => kv.close(db, false),
  };
}

// `schemaFrom`: for an in-memory anchor, a file whose schema (made by our
// migrations) is copied.
function anchor(file, schemaFrom) {
  const db = new Database(file);
  if (schemaFrom) {
    const source = new Database(schemaFrom, { readonly: true });
    for (const { sql } of source.prepare("select sql from sqlite_master where sql is not null").all()) db.exec(sql);
    db.prepare('insert into data_version (k, version) values (0, 0)').run();
    source.close();
  }
  db.pragma('journal_mode = WAL');
  db.pragma('synchronous = FULL');
  const begin = db.prepare('BEGIN DEFERRED');
  const commit = db.prepare('COMMIT');
  const select = db.prepare('select k, v, v_encoding, version from kv where k >= ? and k < ? order by k asc limit ?');
  const version = db.prepare('select version from data_version where k = 0').pluck();
  const bump = db.prepare('update data_version set version = version + ? where k = 0 returning version').pluck();
  const upsert = db.prepare('insert into kv (k, v, v_encoding, version, expiration_ms) values (:k, :v, :v_encoding, :version, :expiration_ms) on conflict(k) do update set v = :v, v_encoding = :v_encoding, version = :version, expiration_ms = :expiration_ms');
  const read = (start, end, limit) => {
    begin.run();
    const rows = select.all(start, end, limit);
    version.get();
    commit.run();
    return rows;
  };
  let p = 0;
  let r = 0;
  let w = 0;
  return {
    pointRead: () => { const k = key(((p++ % 1000) * 7919) % KEYS); return read(k, next(k), 1); },
    rangeRead: () => read(key((r++ % 100) * 97), Buffer.from('key~'), 100),
    bigRead: () => read(Buffer.from('big'), Buffer.from('bih'), BIG_ENTRIES),
    fillBig: () => {
      begin.run();
      for (let j = 0; j < BIG_ENTRIES; j++) {
        const v = bump.get(1);
        upsert.run({ k: Buffer.from(`big${String(j).padStart(3, '0')}`), v: BIG_VALUE, v_encoding: 3, version: v, expiration_ms: -1 });
      }
      commit.run();
    },
    write: () => {
      begin.run();
      const v = bump.get(1 + Math.floor(Math.random() * 9));
      upsert.run({ k: Buffer.from(`w${w++}`), v: VALUE, v_encoding: 3, version: v, expiration_ms: -1 });
      commit.run();
    },
    close: () => db.close(),
  };
}

// A database file (or memory) created by our addon, so both engines use the
// same schema; `fill` loads KEYS keys with 100-byte values.
async function prepare(name, fill) {
  const file = path.join(dir, name);
  const db = kv.open(file, undefined, false);
  if (fill) {
    for (let i = 0; i < KEYS; i += 500) {
      const mutations = [];
      for (let j = i; j < i + 500; j++) mutations.push({ key: key(j), mutationType: 1, value: { data: VALUE, encoding: 3 } });
      await kv.atomicWrite(db, encode('AtomicWrite', { mutations }), false);
    }
  }
  kv.close(db, false);
  return file;
}

// A copy of a prepared (closed) file for the anchor.
function anchorCopy(file) {
  const copy = file.replace(/\.db$/, '') + `-anchor${anchorCopies++}.db`;
  fs.copyFileSync(file, copy);
  return copy;
}
let anchorCopies = 0;

// ---- measurement ----

// The histogram samples the interval between ticks of a 1 ms timer; the
// delay is what exceeds that period.
const loopDelayP99 = (h) => Math.max(0, h.percentile(99) / 1e6 - 1);
const cpuMs = (since) => { const c = process.cpuUsage(since); return (c.user + c.system) / 1000; };
const pct = (xs, q) => { const s = Float64Array.from(xs).sort(); return s[Math.min(s.length - 1, Math.floor(q * s.length))]; };

async function idleLoop() {
  const h = monitorEventLoopDelay({ resolution: 1 });
  h.enable();
  await new Promise((resolve) => setTimeout(resolve, ROUND_MS));
  h.disable();
  return loopDelayP99(h);
}

async function runOurs(op, inflight) {
  const h = monitorEventLoopDelay({ resolution: 1 });
  h.enable();
  const c0 = process.cpuUsage();
  const { done, secs, latencies } = await runLanes(() => op(), inflight, ROUND_MS);
  const cpu = cpuMs(c0);
  h.disable();
  return { opsPerSec: done / secs, cpuUs: (cpu * 1000) / done, p99ms: loopDelayP99(h),
    lat50: latencies.length ? pct(latencies, 0.5) : NaN, lat99: latencies.length ? pct(latencies, 0.99) : NaN };
}

// A plain synchronous loop, as the anchor's users call it.
function runAnchor(op) {
  const latencies = [];
  const c0 = process.cpuUsage();
  const t0 = performance.now();
  const end = t0 + ROUND_MS;
  let done = 0;
  while (performance.now() < end) {
    for (let i = 0; i < 16; i++) {
      const t = performance.now();
      op();
      latencies.push(performance.now() - t);
    }
    done += 16;
  }
  const secs = (performance.now() - t0) / 1000;
  const cpu = cpuMs(c0);
  return { opsPerSec: done / secs, cpuUs: (cpu * 1000) / done, lat50: pct(latencies, 0.5), lat99: pct(latencies, 0.99) };
}

// Median wall time of `fn` on the calling (JavaScript) thread, in ms.
function timeEach(n, fn) {
  const xs = [];
  for (let i = 0; i < n; i++) { const t = performance.now(); fn(i); xs.push(performance.now() - t); }
  return pct(xs, 0.5);
}

// CPU the process spends per second with open databases that have just
// served calls and now have nothing in flight, against the same wait with
// none open.
async function idleCpu() {
  const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
  const measure = async () => { await sleep(300); const c0 = process.cpuUsage(); await sleep(ROUND_MS); return cpuMs(c0) / (ROUND_MS / 1000); };
  const none = await measure();
  const open = Array.from({ length: 10 }, () => ours(':memory:', true));
  for (const o of open) for (let i = 0; i < 100; i++) await o.write();
  const withOpen = await measure();
  for (const o of open) o.close();
  console.log(`idle CPU: ${withOpen.toFixed(2)} ms/s with 10 open databases, nothing in flight; ${none.toFixed(2)} ms/s with none open`);
}

function openClose() {
  const n = 300;
  const ids = [];
  const oursOpen = timeEach(n, () => ids.push(kv.open(':memory:', true, false)));
  const oursClose = timeEach(n, (i) => kv.close(ids[i], false));
  const dbs = [];
  const anchorOpen = timeEach(n, () => dbs.push(new Database(':memory:')));
  const anchorClose = timeEach(n, (i) => dbs[i].close());
  console.log(`open/close of an in-memory database (median of ${n}): ours ${oursOpen.toFixed(3)} / ${oursClose.toFixed(3)} ms, ` +
    `anchor ${anchorOpen.toFixed(3)} / ${anchorClose.toFixed(3)} ms`);
}

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const fmt = (n) => (n >= 100 ? n.toFixed(0) : n.toFixed(2));

async function main() {
  if (ONLY === 'etcd') {
    await require('./etcd.js').main();
    return;
  }
  if (ONLY === 'many') {
    await require('./many.js').main();
    return;
  }
  console.log(`node ${process.version}, ${os.availableParallelism()} processors available, ${ROUNDS} rounds of ${ROUND_MS} ms each`);
  const readFile = await prepare('read.db', true);
  const writeFile = await prepare('write.db', false);

  // The median of three windows: one stray stall of the machine must not
  // hide every workload's own delay.
  const idle = median([await idleLoop(), await idleLoop(), await idleLoop()]);
  console.log(`idle event loop: delay p99 ${idle.toFixed(2)} ms (median of three windows, subtracted below)`);

  const workloads = [
    { name: 'point read', method: 'pointRead', inflight: [1, 64], file: readFile },
    { name: '100-entry range read', method: 'rangeRead', inflight: [1, 64], file: readFile },
    { name: 'single-key write, file', method: 'write', inflight: [1, 64], file: writeFile },
    { name: 'single-key write, memory', method: 'write', inflight: [1, 64], memory: true },
    { name: '100 x 64 KiB read, memory', method: 'bigRead', inflight: [1], memory: true, big: true },
  ].filter((w) => w.name.includes(ONLY));

  const rows = [];
  for (const w of workloads) {
    const a = ours(w.memory ? ':memory:' : w.file, w.memory === true);
    // The anchor works on its own copy: another SQLite library on a file
    // this process has open through the addon would break the addon's locks.
    const b = w.memory ? anchor(':memory:', anchorCopy(writeFile)) : anchor(anchorCopy(w.file));
    if (w.big) { await a.fillBig(); b.fillBig(); }
    for (const inflight of w.inflight.filter((n) => INFLIGHT === null || n === INFLIGHT)) {
      const oursRuns = [];
      const anchorRuns = [];
      for (let round = 0; round < ROUNDS; round++) {
        oursRuns.push(await runOurs(a[w.method], inflight));
        anchorRuns.push(runAnchor(b[w.method]));
        await new Promise(setImmediate);
      }
      const m = (runs, f) => median(runs.map(f));
      const row = {
        workload: `${w.name}, ${inflight} in flight`,
        ours: m(oursRuns, (r) => r.opsPerSec),
        anchor: m(anchorRuns, (r) => r.opsPerSec),
        oursCpu: m(oursRuns, (r) => r.cpuUs),
        anchorCpu: m(anchorRuns, (r) => r.cpuUs),
        delay: Math.max(0, m(oursRuns, (r) => r.p99ms) - idle),
        lat: inflight === 1 ? ` p50/p99 ours ${m(oursRuns, (r) => r.lat50 * 1000).toFixed(0)}/${m(oursRuns, (r) => r.lat99 * 1000).toFixed(0)} µs,` +
          ` anchor ${m(anchorRuns, (r) => r.lat50 * 1000).toFixed(0)}/${m(anchorRuns, (r) => r.lat99 * 1000).toFixed(0)} µs` : '',
      };
      rows.push(row);
      console.log(`${row.workload.padEnd(40)} ours ${fmt(row.ours).padStart(8)}/s  anchor ${fmt(row.anchor).padStart(8)}/s  ratio ${(row.ours / row.anchor).toFixed(2)}` +
        `  CPU/op ${row.oursCpu.toFixed(1)} vs ${row.anchorCpu.toFixed(1)} µs  loop delay +${row.delay.toFixed(2)} ms${row.lat}`);
    }
    a.close();
    b.close();
  }
  if (!ONLY || ONLY.startsWith('ycsb')) {
    const baseline = process.env.BENCH_BASELINE ? require(path.resolve(process.env.BENCH_BASELINE)).openStore : null;
    const ycsbRows = await runYcsb({ openStore: kv.openStore, baseline, Database, lmdb, dir, rounds: ROUNDS, roundMs: ROUND_MS, only: ONLY,
      inflights: [1, 64].filter((n) => INFLIGHT === null || n === INFLIGHT) });
    const header = `node ${process.version}, ${os.availableParallelism()} processors, ${ROUNDS} rounds of ${ROUND_MS} ms ` +
      '(medians over rounds; ratios are medians of per-round ratios), ' + new Date().toISOString().slice(0, 10);
    // Only a run of every workload replaces the committed table and chart.
    const whole = ycsbRows.length === Object.keys(WORKLOADS).length * 2;
    const resultsDir = whole ? path.join(__dirname, 'results') : dir;
    writeResults(ycsbRows, resultsDir, header, (rows) => ycsbChart(rows));
    console.log(whole ? 'ycsb table and chart written to bench/results/ (ycsb.md, ycsb.svg)'
      : 'a partial ycsb run: its table and chart are not kept (bench/results/ holds the last whole run)');
  }
  if (!ONLY || 'open/close'.includes(ONLY)) openClose();
  if (!ONLY || 'idle'.includes(ONLY)) await idleCpu();

  if (RSS_OPS > 0 && !ONLY) {
    // Writes overwrite 1000 keys, so the data stays the same size and what
    // is measured is the module's own memory.
    const a = ours(':memory:', true, 1000);
    let done = 0;
    let rssAtStart = 0;
    const lane = async () => {
      while (done < RSS_OPS) {
        await (done % 2 ? a.pointRead() : a.write());
        if (++done === RSS_OPS / 10) { global.gc?.(); rssAtStart = process.memoryUsage().rss; }
      }
    };
    const rss0 = process.memoryUsage().rss;
    await Promise.all(Array.from({ length: 64 }, lane));
    global.gc?.();
    const rss1 = process.memoryUsage().rss;
    a.close();
    const mb = (x) => (x / 1048576).toFixed(1);
    console.log(`RSS over ${RSS_OPS} operations (half writes over 1000 keys, half point reads, in memory, 64 in flight): ` +
      `${mb(rss0)} MB before, ${mb(rssAtStart)} MB after the first tenth, ${mb(rss1)} MB at the end ` +
      `(${(((rss1 - rssAtStart) / rssAtStart) * 100).toFixed(1)} % over the last nine tenths)`);
  }
  if (!ONLY) {
    await require('./etcd.js').main();
    await require('./many.js').main();
  }
}

// The JavaScript layer against the raw functions (bench/layer.js), in a
// process of its own so that the runs above leave nothing in its heap.
function layer() {
  if (ONLY && !'layer'.includes(ONLY)) return;
  const r = require('node:child_process').spawnSync(process.execPath, [path.join(__dirname, 'layer.js')], { stdio: 'inherit' });
  if (r.status !== 0) process.exit(r.status || 1);
}

main().then(layer).catch((err) => { console.error(err); process.exit(1); });
