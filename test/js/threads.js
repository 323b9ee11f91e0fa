'use strict';
// This process's thread and descriptor counts, for lifecycle tests that
// check that nothing leaks. The runtime starts and ends threads of its own
// at any moment (its platform and housekeeping threads), so a thread count
// is only compared once it has settled. Loads nothing else, so a process
// can use it without loading the module.
const fs = require('node:fs');

const count = (dir) => fs.readdirSync(dir).length;
const names = () => fs.readdirSync('/proc/self/task').map((tid) => {
  try { return fs.readFileSync(`/proc/self/task/${tid}/comm`, 'utf8').trim(); } catch { return ''; }
});
// The shared pool's threads (kv-worker, its timer kv-timer and its watcher kv-pool-watch): bounded,
// started as work needs them and kept for the life of the process.
const POOL = new Set(['kv-worker', 'kv-timer', 'kv-pool-watch']);
const poolThreads = () => names().filter((name) => POOL.has(name)).length;
// Every thread but the pool's.
const threads = () => count('/proc/self/task') - poolThreads();
const descriptors = () => count('/proc/self/fd');
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// The thread count once it has not changed for a quarter of a second, or,
// with `atMost`, as soon as it is at or below that number. Gives up after
// ten seconds and returns the count it sees then.
async function settledThreads(atMost) {
  const until = Date.now() + 10000;
  let last = -1;
  let same = 0;
  for (;;) {
    const now = threads();
    same = now === last ? same + 1 : 0;
    last = now;
    if (atMost !== undefined ? now <= atMost : same >= 5) return now;
    if (Date.now() > until) return now;
    await sleep(50);
  }
}

module.exports = { threads, poolThreads, descriptors, settledThreads };
