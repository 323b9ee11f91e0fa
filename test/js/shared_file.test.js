'use strict';
// Several processes writing one database at once (on a file, or a cluster
// through different members): checked transfers between accounts must never
// be refused with a busy error, none may be lost, no process may starve, and
// the write-ahead log stays bounded. The longer run with the figures is
// bench/bank.js.
const assert = require('node:assert/strict');
const bank = require('./bank');
const { engineTest } = require('./engines');

const MiB = 1024 * 1024;

for (const stops of [false, true]) {
  engineTest(`four processes moving money on one database${stops ? ', stopped and resumed at random' : ''}`, async (t, engine) => {
    const file = engine.path(t);
    const seconds = stops ? 4 : 2;
    const paths = [0, 1, 2, 3].map((i) => engine.via(file, i));
    const run = await bank.run({ file, paths, processes: 4, seconds, stops });
    const { faults, figures } = await bank.verify({ file, accounts: run.accounts, results: run.results, seconds });
    t.diagnostic(JSON.stringify({ maxWal: run.maxWal, ...figures }));
    assert.deepEqual(faults, []);
    assert.ok(figures.commits > 0);
    assert.ok(run.maxWal <= 16 * MiB, `largest write-ahead log: ${run.maxWal} bytes`);
    // Without stops no process is starved of commits (SQLite's own busy
    // sleeps let one process make nearly all of them). The shares are
    // judged over enough commits only, and loosely: on a loaded machine
    // (a sanitized build, test files side by side on two cores) the
    // scheduler alone moves them well away from a quarter each. A cluster
    // has no busy sleeps: there the shares follow the scheduler.
    if (!stops && engine.key === 'sqlite' && figures.commits >= 400) {
      for (const share of figures.shareOfFair) assert.ok(share >= 0.25, `shares of fair: ${figures.shareOfFair}`);
    }
  });
}
