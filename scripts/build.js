#!/usr/bin/env node
// Configures and builds one CMake preset (default "release"; see
// CMakePresets.json).
//   node scripts/build.js [preset] [--addon-only]
// `npm install` builds only the addon (build/Release/kvstore_native.node);
// `npm test` builds the rest (C++ tests, benchmarks) before running them.
'use strict';
const { execFileSync } = require('node:child_process');
const path = require('node:path');

const root = path.resolve(__dirname, '..');
const args = process.argv.slice(2);
const addonOnly = args.includes('--addon-only');
const preset = args.find((a) => !a.startsWith('--')) || 'release';
const run = (argv) => execFileSync('cmake', argv, { cwd: root, stdio: 'inherit' });

try {
  run(['--preset', preset]);
  run(['--build', '--preset', preset, ...(addonOnly ? ['--target', 'kvstore_native'] : [])]);
} catch (err) {
  process.exitCode = err.status || 1;
}
