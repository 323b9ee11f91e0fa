#!/usr/bin/env node
// Builds the binary that the package carries (`npm pack` runs this as its
// prepack step): the addon in release mode with GMP, OpenSSL and the C++ runtime
// linked in (CMake preset "prebuild"), checked to need no shared library
// beyond glibc (and libgcc_s, which Node.js loads anyway) and to export
// nothing but its module entry, then copied to
// prebuilds/<platform>-<arch>/ under the name node-gyp-build's loader
// matches (".napi": any Node-API runtime; ".glibc": not for musl systems).
'use strict';
const { execFileSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');

const root = path.resolve(__dirname, '..');
const built = path.join(root, 'build', 'Prebuild', 'kvstore_native.node');
const targetDir = path.join(root, 'prebuilds', `${process.platform}-${process.arch}`);
const target = path.join(targetDir, 'kvstore_native.napi.glibc.node');

// Shared libraries the binary may need: glibc's own, and GCC's runtime
// support library, which every Node.js binary links itself.
const SYSTEM_LIBS = new Set(['libc.so.6', 'libm.so.6', 'libpthread.so.0', 'libdl.so.2',
                             'librt.so.1', 'ld-linux-x86-64.so.2', 'libgcc_s.so.1']);
const EXPORTS = ['napi_register_module_v1', 'node_api_module_get_api_version_v1'];

// Progress goes to standard error, so that `npm pack --json` prints clean JSON.
const run = (cmd, args) => execFileSync(cmd, args, { cwd: root, stdio: ['ignore', 2, 2] });
const output = (cmd, args) => execFileSync(cmd, args, { cwd: root, encoding: 'utf8' });

function fail(message) {
  console.error(`prebuild: ${message}`);
  process.exit(1);
}

// What the built file needs from the system, and the newest glibc symbol
// version it uses (the oldest glibc it runs on).
function inspect(file) {
  const needed = [...output('readelf', ['-d', file]).matchAll(/\(NEEDED\).*\[(.+)\]/g)].map((m) => m[1]);
  const exported = output('nm', ['-D', '--defined-only', file]).split('\n')
    .map((l) => l.trim().split(/\s+/).pop()).filter(Boolean);
  const glibc = [...output('objdump', ['-T', file]).matchAll(/GLIBC_(\d+(?:\.\d+)*)/g)]
    .map((m) => m[1].split('.').map(Number))
    .sort((a, b) => a[0] - b[0] || (a[1] || 0) - (b[1] || 0) || (a[2] || 0) - (b[2] || 0))
    .pop();
  return { needed, exported, glibc: glibc ? glibc.join('.') : 'none' };
}

if (process.platform !== 'linux') fail('the prebuilt binary is built on Linux (Debian or Ubuntu) only');

run('bash', [path.join('scripts', 'static-deps.sh'), path.join(root, 'build', 'static-deps')]);
run('cmake', ['--preset', 'prebuild']);
run('cmake', ['--build', '--preset', 'prebuild', '--target', 'kvstore_native']);

const facts = inspect(built);
const foreign = facts.needed.filter((lib) => !SYSTEM_LIBS.has(lib));
if (foreign.length > 0) fail(`${built} needs shared libraries beyond glibc and libgcc_s: ${foreign.join(', ')}`);
const extra = facts.exported.filter((sym) => !EXPORTS.includes(sym));
if (extra.length > 0) fail(`${built} exports more than its module entry: ${extra.join(', ')}`);

fs.rmSync(targetDir, { recursive: true, force: true });
fs.mkdirSync(targetDir, { recursive: true });
fs.copyFileSync(built, target);
console.error(`prebuild: ${path.relative(root, target)}, ${fs.statSync(target).size} bytes, ` +
            `needs ${facts.needed.join(' ')}, glibc ${facts.glibc} or newer`);
