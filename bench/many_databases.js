#!/usr/bin/env node
'use strict';
// `node bench/many_databases.js`: what N idle file databases open at once
// cost one process.
//
// Opens N new files one after another (each with one write, so that it is
// a real database), lets the process settle, and reports: the threads and
// descriptors above the process before the first open (per database, too),
// RSS above it, the open time of a new file (mean, and the mean of the
// first and of the last tenth, to show whether it grows with the count),
// RSS after closing them all, and the open time of the same files reopened.
//
// Then the speed of work spread over many databases: point reads, and
// point writes, 64 in flight, spread over 1,000 databases against the same
// load on one; and one busy database (64 in flight, reads and writes) with
// 1,000 idle ones open against the same database alone.
//
// Environment: DATABASES (default 10,000, lowered to what the descriptor
// limit allows at 3 per database; the soft limit is raised to the hard one
// first), SPREAD (default 1,000), SECONDS (each throughput figure, default
// 3), KVSTORE_NATIVE_ADDON (another build of the addon, to compare before
// and after in one run).
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const kv = require('..');
const protobuf = require('protobufjs');

const schema = protobuf.loadSync(path.join(__dirname, '..', 'proto', 'kv.proto'));
const AtomicWrite = schema.lookupType('kvwire.AtomicWrite');
const MutationType = schema.lookupEnum('kvwire.MutationType').values;
const ValueEncoding = schema.lookupEnum('kvwire.ValueEncoding').values;
const writeOf = (key, value) => Buffer.from(AtomicWrite.encode(AtomicWrite.fromObject({
  mutations: [{ key: Buffer.from(key), mutationType: MutationType.MSet, value: { data: Buffer.from(value), encoding: ValueEncoding.VeBytes } }],
})).finish());
const oneWrite = writeOf('k', 'v');
const SnapshotRead = schema.lookupType('kvwire.SnapshotRead');
const readOf = (key) => Buffer.from(SnapshotRead.encode(SnapshotRead.fromObject({
  ranges: [{ start: Buffer.from(key), end: Buffer.concat([Buffer.from(key), Buffer.from([0])]), limit: 1 }],
})).finish());

const count = (dir) => fs.readdirSync(dir).length;
const threads = () => count('/proc/self/task');
const descriptors = () => count('/proc/self/fd');
const rssMb = () => Number(fs.readFileSync('/proc/self/statm', 'utf8').split(' ')[1]) * 4096 / 2 ** 20;
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

function descriptorLimit() {
  const line = fs.readFileSync('/proc/self/limits', 'utf8').split('\n').find((l) => l.startsWith('Max open files'));
  return Number(line.trim().split(/\s+/)[3]);
}

// The soft limit raised to the hard one, where the runtime offers a way
// (Node has none of its own: prlimit from util-linux, on this process).
function raiseDescriptorLimit() {
  try {
    require('node:child_process').execFileSync('prlimit', [`--pid=${process.pid}`, '--nofile=unlimited:'], { stdio: 'ignore' });
  } catch {
    // Not raised: the bench opens what the limit allows.
  }
}

// Calls per second of `call(i)` with `inFlight` calls in flight, for `ms`.
async function rate(call, inFlight, ms) {
  let done = 0;
  const until = performance.now() + ms;
  const lane = async (lane) => {
    for (let i = lane; performance.now() < until; i += inFlight) {
      await call(i);
      done++;
    }
  };
  const t0 = performance.now();
  await Promise.all(Array.from({ length: inFlight }, (_, i) => lane(i)));
  return Math.round(done / ((performance.now() - t0) / 1000));
}

// The throughput figures: point reads and writes spread over `spread`
// databases against one, and one busy database among idle ones.
async function throughput(dir, spread, ms) {
  const open = (name) => kv.open(path.join(dir, name), undefined, false);
  const keys = 100;
  const reads = Array.from({ length: keys }, (_, k) => readOf('k' + k));
  const writes = Array.from({ length: keys }, (_, k) => writeOf('k' + k, 'value ' + k));
  const fill = async (db) => {
    for (let k = 0; k < keys; k += 1) await kv.atomicWrite(db, writes[k], false);
  };
  const one = open('one.sqlite');
  await fill(one);
  const many = [];
  for (let i = 0; i < spread; i++) many.push(open(`spread${i}.sqlite`));
  for (let i = 0; i < many.length; i += 100) await Promise.all(many.slice(i, i + 100).map((db) => kv.atomicWrite(db, writes[0], false)));
  await Promise.all(many.map((db) => kv.atomicWrite(db, writes[1], false)));
  const pick = (i) => many[(i * 7919) % many.length];
  const result = {};
  result.readsOne = await rate((i) => kv.snapshotRead(one, reads[i % keys], false), 64, ms);
  result.readsSpread = await rate((i) => kv.snapshotRead(pick(i), reads[i % 2], false), 64, ms);
  result.writesOne = await rate((i) => kv.atomicWrite(one, writes[i % keys], false), 64, ms);
  result.writesSpread = await rate((i) => kv.atomicWrite(pick(i), writes[i % 2], false), 64, ms);
  const busy = (i) => (i % 2 ? kv.snapshotRead(one, reads[i % keys], false) : kv.atomicWrite(one, writes[i % keys], false));
  result.busyAmongIdle = await rate(busy, 64, ms);
  for (const db of many) kv.close(db, false);
  await settle();
  result.busyAlone = await rate(busy, 64, ms);
  kv.close(one, false);
  result.readsSpreadOverOne = Number((result.readsSpread / result.readsOne).toFixed(2));
  result.writesSpreadOverOne = Number((result.writesSpread / result.writesOne).toFixed(2));
  result.busyAmongIdleOverAlone = Number((result.busyAmongIdle / result.busyAlone).toFixed(2));
  return result;
}

async function settle() {
  // Parked database threads end on their own within a second, idle
  // databases give back their page caches after two; the runtime's
  // threads come and go.
  await sleep(2500);
  if (global.gc) global.gc();
  await sleep(200);
}

const mean = (xs) => xs.reduce((a, b) => a + b, 0) / xs.length;

async function main() {
  raiseDescriptorLimit();
  const limit = descriptorLimit();
  const wanted = Number(process.env.DATABASES || 10000);
  // Three descriptors per idle database; leave room for the runtime's.
  const n = Math.max(1, Math.min(wanted, Math.floor((limit - 200) / 3)));
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'kv-many-dbs-'));
  try {
    // Warm the module (its task threads start on first use).
    kv.close(kv.open(':memory:', undefined, false), false);
    await settle();
    const base = { threads: threads(), fds: descriptors(), rss: rssMb() };

    const files = [];
    for (let i = 0; i < n; i++) files.push(path.join(dir, `db${i}.sqlite`));
    const openMs = [];
    let dbs = [];
    for (const file of files) {
      const t0 = process.hrtime.bigint();
      const db = kv.open(file, undefined, false);
      openMs.push(Number(process.hrtime.bigint() - t0) / 1e6);
      dbs.push(db);
    }
    // One write each, in flight together in rounds.
    for (let i = 0; i < dbs.length; i += 256) {
      await Promise.all(dbs.slice(i, i + 256).map((db) => kv.atomicWrite(db, oneWrite, false)));
    }
    await settle();
    const open = { threads: threads(), fds: descriptors(), rss: rssMb() };
    for (const db of dbs) kv.close(db, false);
    dbs = [];
    await settle();
    const closedRss = rssMb();

    const reopenMs = [];
    for (const file of files) {
      const t0 = process.hrtime.bigint();
      const db = kv.open(file, undefined, false);
      reopenMs.push(Number(process.hrtime.bigint() - t0) / 1e6);
      dbs.push(db);
    }
    for (const db of dbs) kv.close(db, false);
    dbs = [];
    await settle();
    const reopenedRss = rssMb();

    const spread = Math.min(Number(process.env.SPREAD || 1000), n);
    const rates = await throughput(dir, spread, Number(process.env.SECONDS || 3) * 1000);

    const tenth = Math.max(1, Math.floor(n / 10));
    const round = (x, d = 3) => Number(x.toFixed(d));
    console.log(JSON.stringify({
      addon: process.env.KVSTORE_NATIVE_ADDON || 'build/Release',
      databases: n,
      processors: os.availableParallelism(),
      threadsAbove: open.threads - base.threads,
      threadsTotal: open.threads,
      descriptorsPerDatabase: round((open.fds - base.fds) / n, 2),
      rssAboveEmptyMb: round(open.rss - base.rss, 1),
      rssAfterCloseAboveEmptyMb: round(closedRss - base.rss, 1),
      openNewMs: { mean: round(mean(openMs)), firstTenth: round(mean(openMs.slice(0, tenth))), lastTenth: round(mean(openMs.slice(-tenth))) },
      reopenMs: { mean: round(mean(reopenMs)), firstTenth: round(mean(reopenMs.slice(0, tenth))), lastTenth: round(mean(reopenMs.slice(-tenth))) },
      rssAfterReopenCloseAboveEmptyMb: round(reopenedRss - base.rss, 1),
      spread,
      perSecond: rates,
    }));
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
}

main().catch((err) => {
  console.error(err);
  process.exit(1);
});
