#!/usr/bin/env node
'use strict';
// `node bench/watch.js`: commit-to-report latency of watches, i.e. the
// time from calling atomicWrite on a watched key to the resolution of the
// waiting dequeueNextWatchMessage that reports it.
//
//   one      one watch of one key
//   fanout   WATCHERS watches of one key (default 1000): the latency of the
//            first and of the last report of each commit
//   cross    one watch here, commits from a second process on the same
//            file. Needs the worker's notice of other connections'
//            commits; without it no report comes and the mode says so.
//
// Environment: BENCH_ONLY (one, fanout or cross; default one and fanout),
// BENCH_COMMITS (default 2000; fanout and cross use a tenth), BENCH_FILE=1
// (a file database instead of an in-memory one for one and fanout; each
// commit then waits for its flush), WATCHERS (default 1000).
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { spawn } = require('node:child_process');
const protobuf = require('protobufjs');
const kv = require('..');

const ONLY = process.env.BENCH_ONLY || '';
const COMMITS = Number(process.env.BENCH_COMMITS || 2000);
const WATCHERS = Number(process.env.WATCHERS || 1000);
const ON_FILE = process.env.BENCH_FILE === '1';

const schema = protobuf.loadSync(path.join(__dirname, '..', 'proto', 'kv.proto'));
const T = (n) => schema.lookupType(`kvwire.${n}`);
const encode = (n, o) => Buffer.from(T(n).encode(T(n).fromObject(o)).finish());
const KEY = Buffer.from('watched');
const watchRequest = encode('Watch', { keys: [{ key: KEY }] });
const writeRequest = (i) => encode('AtomicWrite', {
  mutations: [{ key: KEY, mutationType: 1, value: { data: Buffer.from(String(i)), encoding: 3 } }],
});

const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'kvstore-watch-bench-'));
process.on('exit', () => fs.rmSync(dir, { recursive: true, force: true }));

const now = () => performance.timeOrigin + performance.now(); // ms, comparable across processes
const pct = (sorted, p) => sorted[Math.min(sorted.length - 1, Math.floor((p / 100) * sorted.length))];
function summary(label, samples) {
  const s = [...samples].sort((a, b) => a - b);
  const us = (ms) => `${(ms * 1000).toFixed(0)} us`;
  console.log(`${label.padEnd(34)} n=${String(s.length).padStart(5)}  median ${us(pct(s, 50)).padStart(8)}  p99 ${us(pct(s, 99)).padStart(8)}  max ${us(s[s.length - 1]).padStart(8)}`);
}

function openDb(name) {
  return ON_FILE ? kv.open(path.join(dir, `${name}.db`), undefined, false) : kv.open(':memory:', true, false);
}

async function startWatches(db, n) {
  const ids = await Promise.all(Array.from({ length: n }, () => kv.startWatch(db, watchRequest, false)));
  await Promise.all(ids.map((w) => kv.dequeueNextWatchMessage(db, w, false))); // the initial reports
  return ids;
}

async function one() {
  const db = openDb('one');
  const [w] = await startWatches(db, 1);
  const latency = [];
  const writes = [];
  for (let i = 0; i < COMMITS + 200; i++) {
    const report = kv.dequeueNextWatchMessage(db, w, false);
    const t0 = now();
    const written = kv.atomicWrite(db, writeRequest(i), false).then(() => now() - t0);
    await report;
    const t1 = now() - t0;
    const tw = await written;
    if (i >= 200) { // after a warm-up
      latency.push(t1);
      writes.push(tw);
    }
  }
  summary('one watch: commit to report', latency);
  summary('  (the atomicWrite call alone)', writes);
  kv.close(db, false);
}

async function fanout() {
  const db = openDb('fanout');
  const ids = await startWatches(db, WATCHERS);
  const first = [];
  const last = [];
  const rounds = Math.max(20, Math.round(COMMITS / 10));
  for (let i = 0; i < rounds + 10; i++) {
    const t0 = now();
    let firstAt = 0;
    const reports = ids.map((w) => kv.dequeueNextWatchMessage(db, w, false).then(() => {
      if (!firstAt) firstAt = now();
    }));
    kv.atomicWrite(db, writeRequest(i), false);
    await Promise.all(reports);
    if (i >= 10) {
      first.push(firstAt - t0);
      last.push(now() - t0);
    }
  }
  summary(`${WATCHERS} watches: first report`, first);
  summary(`${WATCHERS} watches: last report`, last);
  kv.close(db, false);
}

// The writer process commits on request and answers with the instant
// just before its atomicWrite call.
const writerSource = (file) => `
  const kv = require(${JSON.stringify(path.join(__dirname, '..'))});
  const protobuf = require('protobufjs');
  const schema = protobuf.loadSync(${JSON.stringify(path.join(__dirname, '..', 'proto', 'kv.proto'))});
  const T = schema.lookupType('kvwire.AtomicWrite');
  const db = kv.open(${JSON.stringify(file)}, undefined, false);
  let i = 0;
  process.stdin.on('data', async () => {
    const req = Buffer.from(T.encode(T.fromObject({ mutations: [{ key: Buffer.from('watched'),
      mutationType: 1, value: { data: Buffer.from('x' + i++), encoding: 3 } }] })).finish());
    const t0 = performance.timeOrigin + performance.now();
    await kv.atomicWrite(db, req, false);
    process.stdout.write(t0 + '\\n');
  });
  process.stdin.on('end', () => kv.close(db, false));
`;

async function cross() {
  const file = path.join(dir, 'cross.db');
  const db = kv.open(file, undefined, false);
  const [w] = await startWatches(db, 1);
  const child = spawn(process.execPath, ['-e', writerSource(file)], { stdio: ['pipe', 'pipe', 'inherit'] });
  const lines = [];
  let waiter = null;
  let buffered = '';
  child.stdout.on('data', (d) => {
    buffered += d;
    let nl;
    while ((nl = buffered.indexOf('\n')) >= 0) {
      lines.push(Number(buffered.slice(0, nl)));
      buffered = buffered.slice(nl + 1);
      if (waiter) waiter();
    }
  });
  const nextLine = () => (lines.length ? Promise.resolve(lines.shift())
    : new Promise((r) => { waiter = () => { waiter = null; r(lines.shift()); }; }));

  const latency = [];
  const rounds = Math.max(20, Math.round(COMMITS / 10));
  for (let i = 0; i < rounds + 5; i++) {
    const report = kv.dequeueNextWatchMessage(db, w, false).then(() => now());
    child.stdin.write('\n');
    const t0 = await nextLine();
    let timer;
    const at = await Promise.race([report, new Promise((r) => { timer = setTimeout(() => r(null), 2000); })]);
    clearTimeout(timer);
    if (at === null) {
      console.log('cross-process: no report within 2 s; this build does not pass on other processes\' commits yet');
      child.stdin.end();
      kv.close(db, false); // ends the waiting dequeue
      return;
    }
    if (i >= 5) latency.push(at - t0);
  }
  summary('two processes: commit to report', latency);
  child.stdin.end();
  kv.close(db, false);
}

(async () => {
  console.log(`node ${process.version}, ${os.availableParallelism()} processors, ${ON_FILE ? 'file' : 'in-memory'} databases`);
  const modes = { one, fanout, cross };
  const chosen = ONLY ? ONLY.split(',') : ['one', 'fanout'];
  for (const m of chosen) {
    if (!modes[m]) throw new Error(`unknown mode ${m}`);
    await modes[m]();
  }
})();
