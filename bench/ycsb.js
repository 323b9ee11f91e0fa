'use strict';
// The six standard cloud-serving workloads (A to F) on 10,000 records of
// 100 bytes, with zipfian (0.99) keys and durable writes, against
// better-sqlite3 and lmdb, at 1 and 64 calls in flight.
//
//   A  50 % reads, 50 % updates
//   B  95 % reads,  5 % updates
//   C  reads only
//   D  95 % reads of recently inserted keys, 5 % inserts
//   E  95 % short scans (1 to 100 records from a zipfian start), 5 % inserts
//   F  50 % reads, 50 % read-modify-writes (read, then write only if the
//      record is unchanged since; retried until it is)
//
// Each engine is called as its users call it. Ours: the store layer
// (openStore: tuple keys, entries decoded), on a file (WAL, synchronous =
// FULL); with `baseline` (the openStore of another build, for example the
// commit before a change), that build runs as a fourth engine in the same
// rounds, and each line also gives ours ÷ baseline. better-sqlite3: a plain
// `(k blob primary key, v blob) without rowid` table in WAL mode with
// synchronous = FULL, called synchronously in a plain loop (so "in flight"
// does not apply to it: it runs one call at a time either way). lmdb: its
// batched asynchronous puts with overlappingSync off (each batch flushed
// before its promises resolve), synchronous gets, and versions for F's
// conditional put.
//
// The engines take turns (ours, better-sqlite3, lmdb, ours, ...) in rounds
// of one run; a figure is the median over the rounds, and a ratio the
// median of the per-round ratios, so that a machine shared with other work
// skews the figures less than it would with one long run each.
const fs = require('node:fs');
const path = require('node:path');

const RECORDS = 10000;
const VALUE_BYTES = 100;
const THETA = 0.99;
const MAX_SCAN = 100;

const WORKLOADS = {
  A: { read: 0.5, update: 0.5 },
  B: { read: 0.95, update: 0.05 },
  C: { read: 1 },
  D: { read: 0.95, insert: 0.05, latest: true },
  E: { scan: 0.95, insert: 0.05 },
  F: { read: 0.5, rmw: 0.5 },
};

// ---- key choice ----

// A small seeded generator (mulberry32), so that every engine sees the
// same sequence of operations and keys; cheap, since it runs on the same
// thread as the calls it chooses.
function random(seed) {
  let a = seed >>> 0;
  return () => {
    a = (a + 0x6d2b79f5) >>> 0;
    let t = a;
    t = Math.imul(t ^ (t >>> 15), t | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
}

// Zipfian ranks over [0, n) by Gray et al.'s method, rank 0 the most
// popular; n may grow (inserts), the normalising sum following it.
class Zipfian {
  constructor(n, rand) {
    this.rand = rand;
    this.n = 0;
    this.zetan = 0;
    this.zeta2 = 1 + 0.5 ** THETA;
    this.alpha = 1 / (1 - THETA);
    this.grow(n);
  }

  grow(n) {
    for (let i = this.n + 1; i <= n; i++) this.zetan += 1 / i ** THETA;
    this.n = n;
    this.eta = (1 - (2 / n) ** (1 - THETA)) / (1 - this.zeta2 / this.zetan);
  }

  next() {
    const u = this.rand();
    const uz = u * this.zetan;
    if (uz < 1) return 0;
    if (uz < this.zeta2) return 1;
    return Math.min(this.n - 1, Math.floor(this.n * (this.eta * u - this.eta + 1) ** this.alpha));
  }
}

// 32-bit FNV-1a of a rank's four bytes, so that popular records are
// spread over the key space instead of clustered at its start.
function fnv(rank) {
  let h = 0x811c9dc5;
  for (let i = 0; i < 4; i++) {
    h ^= (rank >>> (8 * i)) & 0xff;
    h = Math.imul(h, 0x01000193) >>> 0;
  }
  return h;
}

const recordKey = (i) => Buffer.from(`user${String(i).padStart(8, '0')}`);

// One stream of operations for one engine: what to do next, on which key.
class OperationStream {
  constructor(mix, seed) {
    this.mix = mix;
    this.rand = random(seed);
    this.records = RECORDS;
    this.zipf = new Zipfian(RECORDS, this.rand);
    this.written = 0;
  }

  // A value of its own for every write: an engine may skip writing a
  // record whose bytes do not change (SQLite does), which no real update
  // would let it do.
  value() {
    const v = Buffer.alloc(VALUE_BYTES, 0x61);
    v.write(String(this.written++), 'latin1');
    return v;
  }

  key() {
    const rank = this.zipf.next();
    // The latest records are the popular ones in D; elsewhere popularity is
    // scrambled over the records.
    const i = this.mix.latest ? this.records - 1 - rank : fnv(rank) % this.records;
    return recordKey(i);
  }

  next() {
    let u = this.rand();
    for (const kind of ['read', 'update', 'insert', 'scan', 'rmw']) {
      const share = this.mix[kind] || 0;
      if (u < share) {
        if (kind === 'insert') {
          const key = recordKey(this.records++);
          this.zipf.grow(this.records);
          return { kind, key, value: this.value() };
        }
        if (kind === 'scan') return { kind, key: this.key(), count: 1 + Math.floor(this.rand() * MAX_SCAN) };
        if (kind === 'read') return { kind, key: this.key() };
        return { kind, key: this.key(), value: this.value() };
      }
      u -= share;
    }
    return { kind: 'read', key: this.key() };
  }
}

// ---- the engines ----
// Each gives `load(value)`, and `run(op)`: a promise (ours, lmdb) or a plain
// call (better-sqlite3).

function oursEngine(openStore, file, name = 'ours') {
  // Through the store layer, as its users call it: tuple keys (one bytes
  // part), byte values, entries decoded.
  const store = openStore(file);
  const scanEnd = [Buffer.from('user~')];
  return {
    name,
    async load(value) {
      for (let i = 0; i < RECORDS; i += 500) {
        const batch = store.write();
        for (let j = i; j < i + 500; j++) batch.put([recordKey(j)], value);
        await batch.commit();
      }
    },
    run(op) {
      const { value } = op;
      switch (op.kind) {
        case 'read': return store.get([op.key]);
        case 'scan': return (async () => {
          const out = [];
          for await (const e of store.scan({ start: [op.key], end: scanEnd }, { limit: op.count, pageSize: op.count })) out.push(e);
          return out;
        })();
        case 'update':
        case 'insert': return store.put([op.key], value);
        case 'rmw': return (async () => {
          for (;;) {
            const entry = await store.get([op.key]);
            const out = await store.write().expect([op.key], entry.version).put([op.key], value).commit();
            if (out.ok) return;
          }
        })();
      }
      throw new Error(op.kind);
    },
    close: () => store.close(),
  };
}

function betterSqliteEngine(Database, file) {
  const db = new Database(file);
  db.pragma('journal_mode = WAL');
  db.pragma('synchronous = FULL');
  db.exec('create table if not exists t (k blob primary key, v blob) without rowid');
  const get = db.prepare('select v from t where k = ?').pluck();
  const scan = db.prepare('select k, v from t where k >= ? order by k limit ?');
  const put = db.prepare('insert or replace into t (k, v) values (?, ?)');
  const rmw = db.transaction((key, value) => {
    get.get(key);
    put.run(key, value);
  });
  return {
    name: 'better-sqlite3',
    load(value) {
      db.transaction(() => { for (let i = 0; i < RECORDS; i++) put.run(recordKey(i), value); })();
    },
    run(op) {
      const { value } = op;
      switch (op.kind) {
        case 'read': return get.get(op.key);
        case 'scan': return scan.all(op.key, op.count);
        case 'update':
        case 'insert': return put.run(op.key, value);
        case 'rmw': return rmw(op.key, value);
      }
      throw new Error(op.kind);
    },
    close: () => db.close(),
  };
}

function lmdbEngine(lmdb, file) {
  const db = lmdb.open({ path: file, overlappingSync: false, useVersions: true, keyEncoding: 'binary', encoding: 'binary' });
  return {
    name: 'lmdb',
    async load(value) {
      let last;
      for (let i = 0; i < RECORDS; i++) last = db.put(recordKey(i), value, 1);
      await last;
    },
    run(op) {
      const { value } = op;
      switch (op.kind) {
        case 'read': return db.get(op.key);
        case 'scan': return [...db.getRange({ start: op.key, limit: op.count })];
        case 'update':
        case 'insert': return db.put(op.key, value, 1);
        case 'rmw': return (async () => {
          for (;;) {
            const version = db.getEntry(op.key).version;
            if (await db.put(op.key, value, version + 1, version)) return;
          }
        })();
      }
      throw new Error(op.kind);
    },
    close: () => db.close(),
  };
}

// ---- measurement ----

const pct = (xs, q) => {
  if (!xs.length) return NaN;
  const s = Float64Array.from(xs).sort();
  return s[Math.min(s.length - 1, Math.floor(q * s.length))];
};
const median = (xs) => pct(xs, 0.5);

// One round of `engine` on `stream` for `ms`: operations per second and the
// latency of reads (point reads; scans in E), in µs.
async function round(engine, stream, inflight, ms, sync) {
  const reads = [];
  let done = 0;
  const t0 = performance.now();
  const end = t0 + ms;
  if (sync) {
    while (performance.now() < end) {
      for (let i = 0; i < 16; i++) {
        const op = stream.next();
        const t = performance.now();
        engine.run(op);
        if (op.kind === 'read' || op.kind === 'scan') reads.push(performance.now() - t);
      }
      done += 16;
    }
  } else {
    const lane = async () => {
      while (performance.now() < end) {
        const op = stream.next();
        const t = performance.now();
        await engine.run(op);
        if (op.kind === 'read' || op.kind === 'scan') reads.push(performance.now() - t);
        done++;
      }
    };
    await Promise.all(Array.from({ length: inflight }, lane));
  }
  const secs = (performance.now() - t0) / 1000;
  return { opsPerSec: done / secs, readP50: pct(reads, 0.5) * 1000 };
}

// Runs the workloads whose names (`ycsb A` ... `ycsb F`) contain `only`;
// returns one row per workload and number in flight.
async function runYcsb({ openStore, baseline = null, Database, lmdb, dir, rounds, roundMs, only = '', inflights = [1, 64], log = console.log }) {
  const value = Buffer.alloc(VALUE_BYTES, 0x61);
  const engines = [
    oursEngine(openStore, path.join(dir, 'ycsb-ours.db')),
    betterSqliteEngine(Database, path.join(dir, 'ycsb-bsq.db')),
    lmdbEngine(lmdb, path.join(dir, 'ycsb-lmdb')),
  ];
  if (baseline) engines.push(oursEngine(baseline, path.join(dir, 'ycsb-baseline.db'), 'baseline'));
  for (const e of engines) await e.load(value);
  const rows = [];
  try {
    for (const [name, mix] of Object.entries(WORKLOADS)) {
      if (!`ycsb ${name}`.includes(only)) continue;
      // Every engine follows the same operations; inserts grow each one's records alike.
      const streams = engines.map(() => new OperationStream(mix, 0x5eed + name.charCodeAt(0)));
      for (const inflight of inflights) {
        const results = engines.map(() => []);
        for (let r = 0; r < rounds; r++) {
          for (let i = 0; i < engines.length; i++) {
            results[i].push(await round(engines[i], streams[i], inflight, roundMs, engines[i].name === 'better-sqlite3'));
            await new Promise(setImmediate);
          }
        }
        const [ours, bsq, lm] = results;
        const row = {
          workload: name,
          inflight,
          ops: results.map((rs) => median(rs.map((x) => x.opsPerSec))),
          readP50: results.map((rs) => median(rs.map((x) => x.readP50))),
          vsBetterSqlite: median(ours.map((x, i) => x.opsPerSec / bsq[i].opsPerSec)),
          vsLmdb: median(ours.map((x, i) => x.opsPerSec / lm[i].opsPerSec)),
        };
        if (baseline) row.vsBaseline = median(ours.map((x, i) => x.opsPerSec / results[3][i].opsPerSec));
        rows.push(row);
        const f = (n) => (n >= 100 ? n.toFixed(0) : n.toFixed(1));
        log(`ycsb ${name}, ${String(inflight).padStart(2)} in flight: ops/s ours ${f(row.ops[0]).padStart(7)}, ` +
          `better-sqlite3 ${f(row.ops[1]).padStart(7)}, lmdb ${f(row.ops[2]).padStart(7)}; ` +
          `ratio ${row.vsBetterSqlite.toFixed(2)} / ${row.vsLmdb.toFixed(2)}; ` +
          `read p50 µs ${row.readP50.map((x) => (Number.isNaN(x) ? '-' : x.toFixed(0))).join(' / ')}` +
          (baseline ? `; baseline ${f(row.ops[3])}, ours ÷ baseline ${row.vsBaseline.toFixed(2)}` : ''));
      }
    }
  } finally {
    for (const e of engines) await e.close();
  }
  return rows;
}

// The rows as a Markdown table.
function ycsbTable(rows, header) {
  const f = (n) => (n >= 100 ? n.toFixed(0) : n.toFixed(1));
  const lines = [header, '',
    '| Workload | In flight | ours ops/s | better-sqlite3 ops/s | lmdb ops/s | ours ÷ better-sqlite3 | ours ÷ lmdb | read p50 µs (ours / better-sqlite3 / lmdb) |',
    '|---|---:|---:|---:|---:|---:|---:|---|'];
  for (const r of rows) {
    lines.push(`| ${r.workload} | ${r.inflight} | ${f(r.ops[0])} | ${f(r.ops[1])} | ${f(r.ops[2])} | ` +
      `${r.vsBetterSqlite.toFixed(2)} | ${r.vsLmdb.toFixed(2)} | ${r.readP50.map((x) => (Number.isNaN(x) ? '-' : x.toFixed(0))).join(' / ')} |`);
  }
  return lines.join('\n') + '\n';
}

function writeResults(rows, resultsDir, header, chart) {
  fs.mkdirSync(resultsDir, { recursive: true });
  fs.writeFileSync(path.join(resultsDir, 'ycsb.md'), ycsbTable(rows, header));
  fs.writeFileSync(path.join(resultsDir, 'ycsb.svg'), chart(rows));
}

module.exports = { runYcsb, ycsbTable, writeResults, Zipfian, OperationStream, WORKLOADS, oursEngine };
