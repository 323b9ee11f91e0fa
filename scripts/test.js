#!/usr/bin/env node
// The whole test suite: rebuilds the release preset (incrementally), runs
// the C++ tests through CTest, the shared suites of abstract-level (tape, on
// files and in memory) and Keyv (vitest) against the adapters, the
// JavaScript tests with node --test, then the type test with tsc --strict
// --noEmit.
//   node scripts/test.js              everything
//   node scripts/test.js --js [file…] only the JavaScript tests (all of
//                                     test/js, or the files named)
// KVSTORE_NATIVE_ADDON may point the JavaScript tests at another build.
'use strict';
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const root = path.resolve(__dirname, '..');
// `timeoutMs` bounds a step that has no time limit of its own.
function step(cmd, args, env, timeoutMs) {
  const r = spawnSync(cmd, args, { cwd: root, stdio: 'inherit', env: { ...process.env, ...env }, timeout: timeoutMs });
  if (r.error) console.error(`${cmd} ${args.join(' ')}: ${r.error.message}`);
  if (r.status !== 0) process.exit(r.status || 1);
}

function jsTests(files) {
  const all = fs.readdirSync(path.join(root, 'test', 'js'))
    .filter((f) => f.endsWith('.test.js'))
    .map((f) => path.join('test', 'js', f));
  // Most test files spend their time waiting (on timers, child processes,
  // an etcd cluster), so more files run at once than there are processors:
  // on two, the runner's default would run them one by one.
  const concurrency = Math.max(4, os.availableParallelism() - 1);
  step(process.execPath, ['--test', `--test-concurrency=${concurrency}`, ...(files.length ? files : all)]);
}

const args = process.argv.slice(2);
if (args[0] === '--js') {
  jsTests(args.slice(1));
  process.exit(0);
}

step('cmake', ['--build', '--preset', 'release']);
step('ctest', ['--preset', 'release']);
const SUITE_TIMEOUT_MS = 10 * 60 * 1000;
step(process.execPath, [path.join('test', 'suites', 'level.js'), 'file'], {}, SUITE_TIMEOUT_MS);
step(process.execPath, [path.join('test', 'suites', 'level.js'), 'memory'], {}, SUITE_TIMEOUT_MS);
step(process.execPath, [path.join(root, 'node_modules', 'vitest', 'vitest.mjs'), 'run', '--config', path.join('test', 'suites', 'vitest.config.mjs')], {}, SUITE_TIMEOUT_MS);
jsTests([]);
// The declared types of the JavaScript layer, checked by the compiler.
step(process.execPath, [require.resolve('typescript/bin/tsc'), '-p', path.join('test', 'types')]);
