#!/usr/bin/env node
'use strict';
// `node bench/many.js` (or `BENCH_ONLY=many npm run bench`): many watches
// and many consumers at once, on a three-member loopback etcd cluster and
// on an SQLite file.
//
//   watches    WATCHES watches (default 10,000) over 100 distinct keys in
//              this process; another process commits one write of all 100
//              keys. Figures: the time to start every watch (each has its
//              first report), and the time from that write's
//              acknowledgement to each watch's report (median and last).
//   consumers  100 consumers in three processes share one queue while this
//              process enqueues MESSAGES messages (default 2,000) in writes
//              of 20. Figure (etcd): the cluster's requests (every member's
//              served calls, from its metrics) per delivered message.
//
// Environment: WATCHES, MESSAGES.
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const http = require('node:http');
const { spawn } = require('node:child_process');
const protobuf = require('protobufjs');
const kv = require('..');
const { EtcdCluster } = require('../scripts/etcd_cluster.js');

const WATCHES = Number(process.env.WATCHES || 10000);
const MESSAGES = Number(process.env.MESSAGES || 2000);
const KEYS = 100;
const CONSUMERS = 100;

const schema = protobuf.loadSync(path.join(__dirname, '..', 'proto', 'kv.proto'));
const T = (n) => schema.lookupType(`kvwire.${n}`);
const encode = (n, o) => Buffer.from(T(n).encode(T(n).fromObject(o)).finish());
const key = (i) => Buffer.from(`w${String(i).padStart(3, '0')}`);
const now = () => performance.timeOrigin + performance.now();  // ms, comparable across processes
const sorted = (xs) => [...xs].sort((a, b) => a - b);
const setAll = (value) => encode('AtomicWrite', {
  mutations: Array.from({ length: KEYS }, (_, i) => ({ key: key(i), mutationType: 1, value: { data: Buffer.from(value), encoding: 3 } })),
});

// A child process: `commit PATH` writes every key once and prints the
// instant of the acknowledgement; `consume PATH N` runs N consumers until
// told to stop on its standard input, then prints how many it received.
async function child(kind, openPath, n) {
  const db = kv.open(openPath, undefined, false);
  if (kind === 'commit') {
    await kv.atomicWrite(db, setAll('after'), false);
    process.stdout.write(`${now()}\n`);
    kv.close(db, false);
    return;
  }
  let received = 0;
  let stop = false;
  process.stdin.on('data', () => { stop = true; kv.close(db, false); });
  process.stdout.write('ready\n');
  await Promise.all(Array.from({ length: n }, async () => {
    while (!stop) {
      const m = await kv.dequeueNextMessage(db, false).catch(() => undefined);
      if (m === undefined) return;
      received++;
      process.stdout.write(`got ${received}\n`);
      await kv.finishMessage(db, m.messageId, true, false).catch(() => {});
    }
  }));
  process.stdout.write(`done ${received}\n`);
}

function spawnChild(args) {
  const proc = spawn(process.execPath, [__filename, 'child', ...args], { stdio: ['pipe', 'pipe', 'inherit'] });
  let out = '';
  const listeners = [];
  proc.stdout.on('data', (d) => { out += d; for (const l of listeners) l(out); });
  const when = (test) => new Promise((resolve) => {
    const check = (text) => { const v = test(text); if (v !== undefined) resolve(v); };
    listeners.push(check);
    check(out);
  });
  return { proc, when, text: () => out };
}

async function watches(openPath) {
  const db = kv.open(openPath, undefined, false);
  await kv.atomicWrite(db, setAll('before'), false);
  const startedAt = now();
  const ids = await Promise.all(Array.from({ length: WATCHES }, (_, i) =>
    kv.startWatch(db, encode('Watch', { keys: [{ key: key(i % KEYS) }] }), false)));
  await Promise.all(ids.map((id) => kv.dequeueNextWatchMessage(db, id, false)));
  const startMs = now() - startedAt;
  const reported = [];
  const waiting = Promise.all(ids.map((id) => kv.dequeueNextWatchMessage(db, id, false).then(() => reported.push(now()))));
  const committer = spawnChild(['commit', openPath]);
  const ackAt = await committer.when((text) => (text.includes('\n') ? Number(text.trim()) : undefined));
  await waiting;
  for (const id of ids) kv.endWatch(db, id, false);
  kv.close(db, false);
  const after = sorted(reported.map((t) => t - ackAt));
  return { startMs, medianMs: after[Math.floor(after.length / 2)], lastMs: after[after.length - 1] };
}

// Every member's count of served calls (etcd's gRPC metrics; the JSON
// gateway's calls are counted there too).
async function requestCount(cluster) {
  let total = 0;
  for (const endpoint of cluster.endpoints) {
    const [host, port] = endpoint.split(':');
    const text = await new Promise((resolve, reject) => {
      http.get({ host, port, path: '/metrics' }, (res) => {
        let body = '';
        res.setEncoding('utf8');
        res.on('data', (d) => { body += d; });
        res.on('end', () => resolve(body));
      }).on('error', reject);
    });
    for (const line of text.split('\n')) {
      if (line.startsWith('grpc_server_handled_total{')) total += Number(line.slice(line.lastIndexOf(' ') + 1));
    }
  }
  return total;
}

async function consumers(openPath, cluster) {
  const db = kv.open(openPath, undefined, false);
  const per = [34, 33, 33];
  const children = per.map((n, i) => spawnChild(['consume', openPath, String(n), String(i)]));
  await Promise.all(children.map((c) => c.when((t) => (t.startsWith('ready\n') ? true : undefined))));
  await new Promise((resolve) => setTimeout(resolve, 500));  // every consumer waits
  const before = cluster ? await requestCount(cluster) : 0;
  const startedAt = now();
  for (let sent = 0; sent < MESSAGES; sent += 20) {
    const enqueues = Array.from({ length: 20 }, (_, i) => ({ payload: Buffer.from(`m${sent + i}`), deadlineMs: 0 }));
    await kv.atomicWrite(db, encode('AtomicWrite', { enqueues }), false);
  }
  const count = (text) => text.split('\n').filter((l) => l.startsWith('got ')).length;
  // Waits until every message is delivered.
  while (children.reduce((sum, c) => sum + count(c.text()), 0) < MESSAGES) {
    await new Promise((resolve) => setTimeout(resolve, 20));
  }
  const seconds = (now() - startedAt) / 1000;
  const after = cluster ? await requestCount(cluster) : 0;
  for (const c of children) c.proc.stdin.end('stop\n');
  await Promise.all(children.map((c) => new Promise((resolve) => c.proc.on('close', resolve))));
  kv.close(db, false);
  return { perMessage: cluster ? (after - before) / MESSAGES : null, perSecond: MESSAGES / seconds };
}

async function main() {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'kv-bench-many-'));
  const cluster = await EtcdCluster.start();
  try {
    const targets = [
      ['etcd', (name) => cluster.openPath(`${name}-${process.pid}`), cluster],
      ['sqlite file', (name) => path.join(dir, `${name}.sqlite`), null],
    ];
    console.log(`many watches and consumers: ${WATCHES} watches over ${KEYS} keys; ${CONSUMERS} consumers in 3 processes, ${MESSAGES} messages`);
    for (const [name, open, c] of targets) {
      const w = await watches(open('watches'));
      const q = await consumers(open('queue'), c);
      console.log(`${name.padEnd(12)} watches start ${w.startMs.toFixed(0)} ms; report after the commit's ack: ` +
        `median ${w.medianMs.toFixed(0)} ms, last ${w.lastMs.toFixed(0)} ms; consumers ${q.perSecond.toFixed(0)} messages/s` +
        (q.perMessage === null ? '' : `, ${q.perMessage.toFixed(1)} cluster requests per message`));
    }
  } finally {
    await cluster.stop();
    fs.rmSync(dir, { recursive: true, force: true });
  }
}

module.exports = { main };

if (process.argv[2] === 'child') {
  child(process.argv[3], process.argv[4], Number(process.argv[5])).catch((e) => { console.error(e); process.exit(1); });
} else if (require.main === module) {
  main().catch((e) => { console.error(e); process.exit(1); });
}
