#!/usr/bin/env node
// Configures and builds one CMake preset (default "release": the addon in
// build/Release plus the C++ tests and benchmarks). Run by `npm install`.
//   node scripts/build.js [preset]
'use strict';
const { execFileSync } = require('node:child_process');
const path = require('node:path');

const root = path.resolve(__dirname, '..');
const preset = process.argv[2] || 'release';
const run = (args) => execFileSync('cmake', args, { cwd: root, stdio: 'inherit' });

try {
  run(['--preset', preset]);
  run(['--build', '--preset', preset]);
} catch (err) {
  process.exitCode = err.status || 1;
}
