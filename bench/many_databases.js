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
// Environment: DATABASES (default 10,000, lowered to what the descriptor
// limit allows at 4 per database), KVSTORE_NATIVE_ADDON (another build of
// the addon, to compare before and after in one run).
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const kv = require('..');
const protobuf = require('protobufjs');

const schema = protobuf.loadSync(path.join(__dirname, '..', 'proto', 'kv.proto'));
const AtomicWrite = schema.lookupType('kvwire.AtomicWrite');
const MutationType = schema.lookupEnum('kvwire.MutationType').values;
const ValueEncoding = schema.lookupEnum('kvwire.ValueEncoding').values;
const oneWrite = Buffer.from(AtomicWrite.encode(AtomicWrite.fromObject({
  mutations: [{ key: Buffer.from('k'), mutationType: MutationType.MSet, value: { data: Buffer.from('v'), encoding: ValueEncoding.VeBytes } }],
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

async function settle() {
  // Parked database threads end on their own within a second; the
  // runtime's come and go.
  await sleep(1500);
  if (global.gc) global.gc();
  await sleep(200);
}

const mean = (xs) => xs.reduce((a, b) => a + b, 0) / xs.length;

async function main() {
  const limit = descriptorLimit();
  const wanted = Number(process.env.DATABASES || 10000);
  // Four descriptors per database before; leave room for the runtime's.
  const n = Math.max(1, Math.min(wanted, Math.floor((limit - 200) / 4)));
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
    }));
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
}

main().catch((err) => {
  console.error(err);
  process.exit(1);
});
