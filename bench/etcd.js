#!/usr/bin/env node
'use strict';
// `node bench/etcd.js` (or `BENCH_ONLY=etcd npm run bench`): this module
// opened on a three-member loopback etcd cluster, against etcd's own speed
// measured in the same run, in alternating rounds, through a bare client:
// the same JSON gateway called from node over keep-alive HTTP connections.
//
//   point read      ours: snapshotRead of one key; bare: a range of one key
//   write           ours: atomicWrite of one key; bare: a transaction that
//                   puts two keys (a record and a version key), the least a
//                   versioned commit writes
//   queue hand-off  a second process enqueues, a consumer here receives
//   watch report    a second process commits a watched key, the watch here reports
// Both hand-offs are measured from the start of the other process's call
// to the moment this process has the message or report, against a bare put
// in the other process and the event of a gateway watch here. The other
// process names another member first, as a process on another machine would.
//
// Environment: BENCH_ROUNDS (default 3), BENCH_ROUND_MS (default 1500),
// BENCH_HANDOFFS (default 200 of each kind).
const http = require('node:http');
const path = require('node:path');
const { spawn } = require('node:child_process');
const protobuf = require('protobufjs');
const kv = require('..');
const { EtcdCluster } = require('../scripts/etcd_cluster.js');
const { runLanes } = require('./lanes');

const ROUNDS = Number(process.env.BENCH_ROUNDS || 3);
const ROUND_MS = Number(process.env.BENCH_ROUND_MS || 1500);
const HANDOFFS = Number(process.env.BENCH_HANDOFFS || 200);
const KEYS = 1000;
const VALUE = Buffer.alloc(100, 0x61);

const schema = protobuf.loadSync(path.join(__dirname, '..', 'proto', 'kv.proto'));
const T = (n) => schema.lookupType(`kvwire.${n}`);
const encode = (n, o) => Buffer.from(T(n).encode(T(n).fromObject(o)).finish());
const decode = (n, bytes) => T(n).decode(bytes);
const key = (i) => Buffer.from(`key${String(i).padStart(6, '0')}`);
const next = (k) => Buffer.concat([k, Buffer.from([0])]);
const b64 = (buf) => Buffer.from(buf).toString('base64');
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
const now = () => performance.timeOrigin + performance.now();  // ms, comparable across processes
const pct = (xs, q) => { const s = Float64Array.from(xs).sort(); return s[Math.min(s.length - 1, Math.floor(q * s.length))]; };
const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const fmt = (n) => (n >= 100 ? n.toFixed(0) : n.toFixed(2));

// ---- the bare client: etcd's JSON gateway over keep-alive connections ----

function bare(endpoint) {
  const [host, port] = endpoint.split(':');
  const agent = new http.Agent({ keepAlive: true, maxSockets: 128 });
  const post = (route, body) => new Promise((resolve, reject) => {
    const data = JSON.stringify(body);
    const req = http.request({ host, port, path: route, method: 'POST', agent,
      headers: { 'content-type': 'application/json', 'content-length': Buffer.byteLength(data) } }, (res) => {
      let text = '';
      res.setEncoding('utf8');
      res.on('data', (d) => { text += d; });
      res.on('end', () => (res.statusCode === 200 ? resolve(JSON.parse(text)) : reject(new Error(text))));
    });
    req.on('error', reject);
    req.end(data);
  });
  let p = 0;
  let w = 0;
  return {
    pointRead: () => post('/v3/kv/range', { key: b64(key(((p++ % KEYS) * 7919) % KEYS)) }),
    write: () => post('/v3/kv/txn', { success: [
      { request_put: { key: b64(`bare/w${w++}`), value: b64(VALUE) } },
      { request_put: { key: b64('bare/version'), value: b64(String(w)) } },
    ] }),
    put: (k, v) => post('/v3/kv/put', { key: b64(k), value: b64(v) }),
    fill: async () => {
      for (let i = 0; i < KEYS; i += 100) {
        const success = [];
        for (let j = i; j < i + 100; j++) success.push({ request_put: { key: b64(key(j)), value: b64(VALUE) } });
        await post('/v3/kv/txn', { success });
      }
    },
    close: () => agent.destroy(),
  };
}

// A gateway watch of `k`: calls onEvent(value) for each put. Returns a stop function.
function bareWatch(endpoint, k, onEvent) {
  const [host, port] = endpoint.split(':');
  return new Promise((resolve, reject) => {
    const req = http.request({ host, port, path: '/v3/watch', method: 'POST' }, (res) => {
      let buffered = '';
      res.setEncoding('utf8');
      res.on('data', (d) => {
        buffered += d;
        let nl;
        while ((nl = buffered.indexOf('\n')) >= 0) {
          const line = buffered.slice(0, nl).trim();
          buffered = buffered.slice(nl + 1);
          if (!line) continue;
          const { result } = JSON.parse(line);
          if (result?.created) resolve(() => req.destroy());
          for (const e of result?.events || []) onEvent(Buffer.from(e.kv.value || '', 'base64').toString());
        }
      });
    });
    req.on('error', (e) => { if (!req.destroyed) reject(e); });
    // The gateway answers a watch once the request body has ended; the
    // response then streams one JSON object a line.
    req.end(JSON.stringify({ create_request: { key: b64(k) } }));
  });
}

// ---- ours ----

function ours(openPath) {
  const db = kv.open(openPath, undefined, false);
  let p = 0;
  let w = 0;
  const read = async (ranges) => decode('SnapshotReadOutput', await kv.snapshotRead(db, encode('SnapshotRead', { ranges }), false));
  const write = async (mutations) => decode('AtomicWriteOutput', await kv.atomicWrite(db, encode('AtomicWrite', { mutations }), false));
  return {
    db,
    pointRead: () => { const k = key(((p++ % KEYS) * 7919) % KEYS); return read([{ start: k, end: next(k), limit: 1 }]); },
    write: () => write([{ key: Buffer.from(`w${w++}`), mutationType: 1, value: { data: VALUE, encoding: 3 } }]),
    fill: async () => {
      for (let i = 0; i < KEYS; i += 100) {
        const mutations = [];
        for (let j = i; j < i + 100; j++) mutations.push({ key: key(j), mutationType: 1, value: { data: VALUE, encoding: 3 } });
        await write(mutations);
      }
    },
    close: () => kv.close(db, false),
  };
}

async function rate(op, inflight) {
  const { done, secs, latencies } = await runLanes(() => op(), inflight, ROUND_MS);
  return { opsPerSec: done / secs, lat50: latencies.length ? pct(latencies, 0.5) : NaN };
}

// ---- the other process of the hand-offs ----

// Makes one hand-off of kind `kind` for each line "go" on its standard
// input (so that the receiver here is waiting each time and no backlog
// builds), each carrying the time its call started; ends at end of input.
async function sender({ kind, openPath, endpoint }) {
  const db = kind === 'bare' ? null : kv.open(openPath, undefined, false);
  const client = kind === 'bare' ? bare(endpoint) : null;
  for await (const line of require('node:readline').createInterface({ input: process.stdin })) {
    if (line !== 'go') continue;
    const stamp = Buffer.from(String(now()));
    if (kind === 'bare') await client.put('bare/watched', stamp);
    else if (kind === 'queue') {
      await kv.atomicWrite(db, encode('AtomicWrite', { enqueues: [{ payload: stamp, deadlineMs: Date.now() - 1 }] }), false);
    } else {
      await kv.atomicWrite(db, encode('AtomicWrite', { mutations: [{ key: Buffer.from('watched'), mutationType: 1, value: { data: stamp, encoding: 3 } }] }), false);
    }
  }
  if (db !== null) kv.close(db, false);
  if (client) client.close();
}

function spawnSender(options) {
  const proc = spawn(process.execPath, [__filename, 'sender', JSON.stringify(options)], { stdio: ['pipe', 'inherit', 'inherit'] });
  const exited = new Promise((resolve, reject) => proc.on('close', (s) => (s === 0 ? resolve() : reject(new Error(`sender ended with ${s}`)))));
  return { go: () => proc.stdin.write('go\n'), end: () => { proc.stdin.end(); return exited; } };
}

// Hand-offs one at a time: the next "go" once this one has arrived (a
// hand-off that takes over 5 s counts as lost and ends the measurement).
async function handoffs(kind, cluster, prefix) {
  const latencies = [];
  const other = spawnSender({ kind, openPath: cluster.openPath(prefix, { first: 1 }), endpoint: cluster.endpoints[1] });
  const timeout = () => sleep(5000).then(() => null);
  if (kind === 'bare') {
    let arrived = null;
    const stop = await bareWatch(cluster.endpoints[0], 'bare/watched', (v) => { latencies.push(now() - Number(v)); arrived?.(); });
    for (let i = 0; i < HANDOFFS; i++) {
      const got = new Promise((resolve) => { arrived = () => resolve(true); });
      other.go();
      if (await Promise.race([got, timeout()]) === null) break;
    }
    stop();
  } else {
    const db = kv.open(cluster.openPath(prefix), undefined, false);
    if (kind === 'queue') {
      for (let i = 0; i < HANDOFFS; i++) {
        const waiting = kv.dequeueNextMessage(db, false);
        await sleep(2);  // the consumer is waiting before the enqueue starts
        other.go();
        const m = await Promise.race([waiting, timeout()]);
        if (!m) break;
        latencies.push(now() - Number(m.bytes.toString()));
        await kv.finishMessage(db, m.messageId, true, false);
      }
    } else {
      const w = await kv.startWatch(db, encode('Watch', { keys: [{ key: Buffer.from('watched') }] }), false);
      await kv.dequeueNextWatchMessage(db, w, false);
      for (let i = 0; i < HANDOFFS; i++) {
        const waiting = kv.dequeueNextWatchMessage(db, w, false);
        await sleep(2);
        other.go();
        const out = await Promise.race([waiting, timeout()]);
        if (!out) break;
        latencies.push(now() - Number(T('WatchOutput').decode(out).keys[0].entry.value.toString()));
      }
    }
    kv.close(db, false);
  }
  await other.end();
  return latencies;
}

async function main() {
  const cluster = await EtcdCluster.start();
  try {
    console.log(`etcd: three members on loopback (${cluster.endpoints.join(', ')}), ${ROUNDS} rounds of ${ROUND_MS} ms`);
    const prefix = `bench${process.pid}`;
    const a = ours(cluster.openPath(prefix));
    const b = bare(cluster.endpoints[0]);
    await a.fill();
    await b.fill();
    for (const [name, method] of [['point read', 'pointRead'], ['single-key write', 'write']]) {
      for (const inflight of [1, 64]) {
        const oursRuns = [];
        const bareRuns = [];
        for (let round = 0; round < ROUNDS; round++) {
          oursRuns.push(await rate(a[method], inflight));
          bareRuns.push(await rate(b[method], inflight));
        }
        const o = median(oursRuns.map((r) => r.opsPerSec));
        const e = median(bareRuns.map((r) => r.opsPerSec));
        const lat = inflight === 1
          ? `  p50 ours ${median(oursRuns.map((r) => r.lat50 * 1000)).toFixed(0)} µs, bare ${median(bareRuns.map((r) => r.lat50 * 1000)).toFixed(0)} µs` : '';
        console.log(`${`${name}, ${inflight} in flight`.padEnd(32)} ours ${fmt(o).padStart(7)}/s  bare ${fmt(e).padStart(7)}/s  ratio ${(o / e).toFixed(2)}${lat}`);
      }
    }
    a.close();
    b.close();
    const bareHandoff = await handoffs('bare', cluster, prefix);
    const show = (xs) => `p50 ${pct(xs, 0.5).toFixed(2)} ms, p99 ${pct(xs, 0.99).toFixed(2)} ms (${xs.length})`;
    console.log(`${'bare put -> gateway watch event'.padEnd(32)} ${show(bareHandoff)}`);
    for (const kind of ['queue', 'watch']) {
      const xs = await handoffs(kind, cluster, `${prefix}-${kind}`);
      console.log(`${(kind === 'queue' ? 'queue hand-off, two processes' : 'watch report, two processes').padEnd(32)} ${show(xs)}` +
        `  p50 ratio to bare ${(pct(xs, 0.5) / pct(bareHandoff, 0.5)).toFixed(2)}`);
    }
  } finally {
    await cluster.stop();
  }
}

if (process.argv[2] === 'sender') {
  sender(JSON.parse(process.argv[3])).catch((e) => { console.error(e); process.exit(1); });
} else if (require.main === module) {
  main().catch((e) => { console.error(e); process.exit(1); });
}

module.exports = { main };
