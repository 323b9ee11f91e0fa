#!/usr/bin/env node
'use strict';
// Processes sharing one database file: the bank of test/js/bank.js (checked
// transfers between accounts, 8 in flight per process) run three ways for
// the same time, each on a fresh file: one process alone, four processes,
// and four processes stopped and resumed at random (SIGSTOP/SIGCONT, under
// 2 s each). Prints, per run, the commits per second, each process's share
// of the commits against a fair share, the conflicts (transfers whose
// checks failed because another committed first; they are retried), the
// largest write-ahead log, and any fault the verification found (a lost or
// unrecorded transfer, a changed total, an error, a failed integrity check).
//
// Usage: node bench/bank.js [seconds per run, default 30] [processes, default 4]
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const bank = require('../test/js/bank');

const seconds = Number(process.argv[2] || 30);
const processes = Number(process.argv[3] || 4);

async function once(label, options) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'kvstore-bank-'));
  try {
    const file = path.join(dir, 'bank.db');
    const run = await bank.run({ file, seconds, ...options });
    const { faults, figures } = await bank.verify({ file, accounts: run.accounts, results: run.results, seconds });
    console.log(`${label.padEnd(28)} ${String(figures.commitsPerSecond).padStart(6)} commits/s` +
      `  shares of fair [${figures.shareOfFair.join(', ')}]` +
      `  conflicts ${figures.conflicts}  largest WAL ${(run.maxWal / 1048576).toFixed(1)} MiB` +
      (options.stops ? `  stopped ms [${figures.stoppedMs.join(', ')}]` : '') +
      `  faults ${faults.length ? JSON.stringify(faults.slice(0, 5)) : 'none'}`);
    return figures;
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
}

(async () => {
  console.log(`${seconds} s per run; processors: ${os.availableParallelism ? os.availableParallelism() : os.cpus().length}`);
  const alone = await once('1 process', { processes: 1, stops: false });
  const together = await once(`${processes} processes`, { processes, stops: false });
  await once(`${processes} processes, stopped`, { processes, stops: true });
  console.log(`${processes} processes together commit at ${(together.commitsPerSecond / alone.commitsPerSecond).toFixed(2)}x the rate of one alone`);
})().catch((e) => {
  console.error(e);
  process.exit(1);
});
