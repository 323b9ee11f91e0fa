#!/usr/bin/env node
'use strict';
// `node bench/backup.js`: backup, copy and export/import of ENTRIES
// entries of 100 bytes, in entries per second, beside `sqlite3 .backup`
// (Debian's sqlite3 tool, another process) on the same file; then the
// commit rate of four writing processes during backups against without.
//
//   backup            store.backup of the SQLite file
//   sqlite3 .backup   the sqlite3 tool's backup of the same file
//   copy              copyDatabase file -> file, file -> etcd, etcd -> file
//   export / import   JSON lines to a file, and back into an empty file
//
// Environment: BENCH_ENTRIES (default 100000), BENCH_WRITE_MS (default
// 3000: each of the two commit-rate windows).
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { spawn, spawnSync } = require('node:child_process');
const kv = require('..');
const { exportLines, importLines } = require('../lib/export');
const { EtcdCluster } = require('../scripts/etcd_cluster.js');

const ENTRIES = Number(process.env.BENCH_ENTRIES || 100000);
const WRITE_MS = Number(process.env.BENCH_WRITE_MS || 3000);
const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'kvstore-bench-backup-'));
const file = (name) => path.join(dir, name);
const rate = (n, ms) => Math.round((n * 1000) / ms).toLocaleString('en-US');
const rows = [];

async function timed(name, run) {
  const t0 = performance.now();
  await run();
  const ms = performance.now() - t0;
  rows.push([name, ENTRIES, Math.round(ms), rate(ENTRIES, ms)]);
  console.error(`${name}: ${Math.round(ms)} ms`);
}

async function fill(p) {
  const store = kv.openStore(p);
  const value = 'v'.repeat(100);
  for (let i = 0; i < ENTRIES; i += 500) {
    const batch = store.write();
    for (let j = i; j < Math.min(ENTRIES, i + 500); j++) batch.put(['k', j], Buffer.from(value));
    await batch.commit();
  }
  store.close();
}

// Four processes committing one key each in a loop; counts what they
// acknowledged in `ms` with and without backups running meanwhile.
async function writersDuringBackup(db) {
  const lib = JSON.stringify(path.join(__dirname, '..', 'lib'));
  const writers = [0, 1, 2, 3].map((w) => {
    const child = spawn(process.execPath, ['-e', `
      const s = require(${lib}).openStore(${JSON.stringify(db)});
      let n = 0;
      setInterval(() => process.stdout.write(n + '\\n'), 20).unref();
      (async () => { for (;;) { await s.put(['w', ${w}, n % 1000], n); n++; } })();`],
    { stdio: ['ignore', 'pipe', 'inherit'] });
    const state = { child, n: 0 };
    child.stdout.on('data', (d) => { state.n = Number(String(d).trim().split('\n').pop()); });
    return state;
  });
  const total = () => writers.reduce((sum, w) => sum + w.n, 0);
  await new Promise((r) => setTimeout(r, 1000));
  const quietStart = total();
  await new Promise((r) => setTimeout(r, WRITE_MS));
  const quiet = total() - quietStart;
  const store = kv.openStore(db);
  let backups = 0;
  const busyStart = total();
  const t0 = performance.now();
  while (performance.now() - t0 < WRITE_MS) {
    await store.backup(file(`during-${backups++}.db`));
  }
  const busyMs = performance.now() - t0;
  const busy = total() - busyStart;
  store.close();
  // The same window with the sqlite3 tool's backups instead.
  let toolBackups = 0;
  const toolStart = total();
  const t1 = performance.now();
  while (performance.now() - t1 < WRITE_MS) {
    // Spawned without blocking this loop, which counts the writers' commits.
    await new Promise((resolve) => {
      spawn('sqlite3', [db, `.backup ${file(`tool-${toolBackups++}.db`)}`], { stdio: 'ignore' }).once('exit', resolve);
    });
  }
  const toolMs = performance.now() - t1;
  const tool = total() - toolStart;
  for (const w of writers) w.child.kill('SIGKILL');
  return { quiet: rate(quiet, WRITE_MS), busy: rate(busy, busyMs), backups, tool: rate(tool, toolMs), toolBackups };
}

async function main() {
  const source = file('source.db');
  await fill(source);
  const store = kv.openStore(source);
  await timed('backup (store.backup)', () => store.backup(file('backup.db')));
  store.close();
  await timed('sqlite3 .backup', async () => {
    const r = spawnSync('sqlite3', [source, `.backup ${file('sqlite3-backup.db')}`]);
    if (r.status !== 0) throw new Error(`sqlite3: ${r.stderr}`);
  });
  await timed('copy file -> file', () => kv.copyDatabase(source, file('copy.db')));
  const cluster = await EtcdCluster.start();
  try {
    const etcdPath = cluster.openPath(`bench-backup-${process.pid}`);
    await timed('copy file -> etcd', () => kv.copyDatabase(source, etcdPath));
    await timed('copy etcd -> file', () => kv.copyDatabase(etcdPath, file('from-etcd.db')));
  } finally {
    await cluster.stop();
  }
  const lines = file('export.jsonl');
  await timed('export (JSON lines to a file)', async () => {
    const s = kv.openStore(source);
    const out = fs.createWriteStream(lines);
    await exportLines(s, [], (line) => new Promise((resolve) => (out.write(`${line}\n`) ? resolve() : out.once('drain', resolve))));
    await new Promise((resolve) => out.end(resolve));
    s.close();
  });
  await timed('import (from that file)', async () => {
    const s = kv.openStore(file('imported.db'));
    await importLines(s, fs.createReadStream(lines));
    s.close();
  });
  const w = await writersDuringBackup(source);
  console.log(`| operation (${ENTRIES.toLocaleString('en-US')} entries of 100 bytes) | ms | entries/s |`);
  console.log('| --- | ---: | ---: |');
  for (const [name, , ms, r] of rows) console.log(`| ${name} | ${ms} | ${r} |`);
  console.log('');
  console.log('| four writing processes | commits/s |');
  console.log('| --- | ---: |');
  console.log(`| without a backup | ${w.quiet} |`);
  console.log(`| during store.backup (${w.backups} back to back) | ${w.busy} |`);
  console.log(`| during sqlite3 .backup (${w.toolBackups} back to back) | ${w.tool} |`);
}

main().then(() => fs.rmSync(dir, { recursive: true, force: true }), (err) => {
  console.error(err);
  fs.rmSync(dir, { recursive: true, force: true });
  process.exit(1);
});
