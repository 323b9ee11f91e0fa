#!/usr/bin/env node
// The whole test suite: rebuilds the release preset (incrementally), runs
// the C++ tests through CTest, the JavaScript tests with node --test, then
// the type test with tsc --strict --noEmit.
// KVSTORE_NATIVE_ADDON may point the JavaScript tests at another build.
'use strict';
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');

const root = path.resolve(__dirname, '..');
function step(cmd, args, env) {
  const r = spawnSync(cmd, args, { cwd: root, stdio: 'inherit', env: { ...process.env, ...env } });
  if (r.status !== 0) process.exit(r.status || 1);
}

step('cmake', ['--build', '--preset', 'release']);
step('ctest', ['--preset', 'release']);
const jsTests = fs.readdirSync(path.join(root, 'test', 'js'))
  .filter((f) => f.endsWith('.test.js'))
  .map((f) => path.join('test', 'js', f));
step(process.execPath, ['--test', ...jsTests]);
// The declared types of the JavaScript layer, checked by the compiler.
step(process.execPath, [require.resolve('typescript/bin/tsc'), '-p', path.join('test', 'types')]);
