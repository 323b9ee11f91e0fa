#!/usr/bin/env node
'use strict';
// `npm run bench`: this addon against better-sqlite3 (the anchor) doing the
// same transactions on the same schema, in alternating rounds (A B A B ...)
// of one run, so that only the ratios between the two count.
//
// Both use WAL with synchronous = FULL (one flush per commit). Our calls
// run with the given number in flight; the anchor is synchronous, so its
// "in flight" is always one. Each anchor call runs in its own macrotask so
// that the event-loop delay measures how long one call blocks the loop.
//
// Environment: BENCH_ROUNDS (default 3), BENCH_ROUND_MS (default 1500),
// BENCH_ONLY (a substring of the workload names), BENCH_RSS_OPS (default
// 1000000; 0 skips the memory check).
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { monitorEventLoopDelay } = require('node:perf_hooks');
const protobuf = require('protobufjs');
const kv = require('..');

let Database;
try {
  Database = require('better-sqlite3');
} catch {
  console.error('better-sqlite3 is not installed (it is an optional dependency); run `npm install better-sqlite3@12`.');
  process.exit(1);
}

const ROUNDS = Number(process.env.BENCH_ROUNDS || 3);
const ROUND_MS = Number(process.env.BENCH_ROUND_MS || 1500);
const ONLY = process.env.BENCH_ONLY || '';
const RSS_OPS = Number(process.env.BENCH_RSS_OPS ?? 1000000);
const KEYS = 10000;
const VALUE = Buffer.alloc(100, 0x61);

const schema = protobuf.loadSync(path.join(__dirname, '..', 'proto', 'kv.proto'));
const T = (n) => schema.lookupType(`kvwire.${n}`);
const encode = (n, o) => Buffer.from(T(n).encode(T(n).fromObject(o)).finish());
const key = (i) => Buffer.from(`key${String(i).padStart(6, '0')}`);
const next = (k) => Buffer.concat([k, Buffer.from([0])]);

const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'kvstore-bench-'));
process.on('exit', () => fs.rmSync(dir, { recursive: true, force: true }));

// ---- the two engines ----

// `writeKeys`: writes cycle over this many keys (default: every write a new key).
function ours(file, inMemory, writeKeys = Infinity) {
  const db = kv.open(file, inMemory, false);
  const pointReads = Array.from({ length: 1000 }, (_, i) => {
    const k = key((i * 7919) % KEYS);
    return encode('SnapshotRead', { ranges: [{ start: k, end: next(k), limit: 1 }] });
  });
  const rangeReads = Array.from({ length: 100 }, (_, i) =>
    encode('SnapshotRead', { ranges: [{ start: key(i * 97), end: Buffer.from('key~'), limit: 100 }] }));
  let w = 0;
  const write = () => encode('AtomicWrite', {
    mutations: [{ key: Buffer.from(`w${w++ % writeKeys}`), mutationType: 1, value: { data: VALUE, encoding: 3 } }],
  });
  let p = 0;
  let r = 0;
  return {
    pointRead: () => kv.snapshotRead(db, pointReads[p++ % pointReads.length], false),
    rangeRead: () => kv.snapshotRead(db, rangeReads[r++ % rangeReads.length], false),
    write: () => kv.atomicWrite(db, write(), false),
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

// ---- measurement ----

// The histogram samples the interval between ticks of a 1 ms timer; the
// delay is what exceeds that period.
const loopDelayP99 = (h) => Math.max(0, h.percentile(99) / 1e6 - 1);

async function runOurs(op, inflight) {
  const h = monitorEventLoopDelay({ resolution: 1 });
  h.enable();
  const end = performance.now() + ROUND_MS;
  let done = 0;
  const lane = async () => {
    while (performance.now() < end) {
      await op();
      done++;
    }
  };
  const t0 = performance.now();
  await Promise.all(Array.from({ length: inflight }, lane));
  const secs = (performance.now() - t0) / 1000;
  h.disable();
  return { opsPerSec: done / secs, p99ms: loopDelayP99(h) };
}

async function runAnchor(op) {
  const h = monitorEventLoopDelay({ resolution: 1 });
  h.enable();
  const end = performance.now() + ROUND_MS;
  let done = 0;
  const t0 = performance.now();
  await new Promise((resolve) => {
    const step = () => {
      if (performance.now() >= end) return resolve();
      op();
      done++;
      setImmediate(step);
    };
    step();
  });
  const secs = (performance.now() - t0) / 1000;
  h.disable();
  return { opsPerSec: done / secs, p99ms: loopDelayP99(h) };
}

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const fmt = (n) => (n >= 100 ? n.toFixed(0) : n.toFixed(2));

async function main() {
  console.log(`node ${process.version}, ${os.availableParallelism()} processors available, ${ROUNDS} rounds of ${ROUND_MS} ms each`);
  const readFile = await prepare('read.db', true);
  const writeFile = await prepare('write.db', false);

  const workloads = [
    { name: 'point read', method: 'pointRead', inflight: [1, 64, 256], file: readFile },
    { name: '100-entry range read', method: 'rangeRead', inflight: [1, 64], file: readFile },
    { name: 'single-key write, file', method: 'write', inflight: [1, 64], file: writeFile },
    { name: 'single-key write, memory', method: 'write', inflight: [1, 64], memory: true },
  ].filter((w) => w.name.includes(ONLY));

  const rows = [];
  for (const w of workloads) {
    const a = ours(w.memory ? ':memory:' : w.file, w.memory === true);
    const b = w.memory ? anchor(':memory:', writeFile) : anchor(w.file);
    for (const inflight of w.inflight) {
      const oursRuns = [];
      const anchorRuns = [];
      for (let round = 0; round < ROUNDS; round++) {
        oursRuns.push(await runOurs(a[w.method], inflight));
        anchorRuns.push(await runAnchor(b[w.method]));
      }
      const row = {
        workload: `${w.name}, ${inflight} in flight`,
        ours: median(oursRuns.map((r) => r.opsPerSec)),
        anchor: median(anchorRuns.map((r) => r.opsPerSec)),
        oursP99: median(oursRuns.map((r) => r.p99ms)),
        anchorP99: median(anchorRuns.map((r) => r.p99ms)),
      };
      rows.push(row);
      console.log(`${row.workload.padEnd(42)} ours ${fmt(row.ours).padStart(8)}/s  anchor ${fmt(row.anchor).padStart(8)}/s  ratio ${(row.ours / row.anchor).toFixed(2)}   loop delay p99 ours ${row.oursP99.toFixed(2)} ms, anchor ${row.anchorP99.toFixed(2)} ms`);
    }
    a.close();
    b.close();
  }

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
}

main().catch((err) => { console.error(err); process.exit(1); });
