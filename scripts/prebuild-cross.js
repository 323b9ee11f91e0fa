#!/usr/bin/env node
// Builds the prebuilt binaries for the platforms other than the build
// machine's (`npm pack` runs this after scripts/prebuild.js): for each, the
// target's static libraries (scripts/cross-deps.sh), then its CMake preset
// with the cross toolchain, then the same checks as the native binary (no
// shared library beyond the C library and libgcc_s, nothing exported but
// the module entry, the oldest glibc it needs), and the copy to
// prebuilds/<platform>-<arch>/ under node-gyp-build's name.
//   node scripts/prebuild-cross.js [platform…]   (default: all of them)
// A platform whose cross compiler is missing stops the pack: a package
// must not silently lack one of its binaries (bash scripts/setup.sh
// installs the compilers).
'use strict';
const { execFileSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');

const root = path.resolve(__dirname, '..');

const TARGETS = {
  'linux-arm64': {
    triple: 'aarch64-linux-gnu',
    preset: 'prebuild-linux-arm64',
    debian: 'g++-aarch64-linux-gnu libssl-dev:arm64',
    file: 'kvstore_native.napi.glibc.node',
    systemLibs: ['libc.so.6', 'libm.so.6', 'libpthread.so.0', 'libdl.so.2', 'librt.so.1',
                 'ld-linux-aarch64.so.1', 'libgcc_s.so.1'],
  },
};
const EXPORTS = ['napi_register_module_v1', 'node_api_module_get_api_version_v1'];

const run = (cmd, args) => execFileSync(cmd, args, { cwd: root, stdio: ['ignore', 2, 2] });
const output = (cmd, args) => execFileSync(cmd, args, { cwd: root, encoding: 'utf8' });

function fail(message) {
  console.error(`prebuild: ${message}`);
  process.exit(1);
}

function onPath(name) {
  return (process.env.PATH || '').split(path.delimiter)
    .some((dir) => dir && fs.existsSync(path.join(dir, name)));
}

// The oldest glibc every Linux binary must load on (KV_GLIBC_FLOOR of the
// prebuild presets, cmake/glibc_floor.cmake).
const GLIBC_FLOOR = [2, 28];
// What a binary may leave undefined without a version: Node.js's own
// functions, and weak references.
const NODE_SYMBOL = /^(napi_|node_api_|uv_)/;

// An ELF file's needs, read with readelf (which reads every architecture):
// the shared libraries, the symbols it defines for others, and the newest
// glibc symbol version it uses.
function inspectElf(file) {
  const needed = [...output('readelf', ['-d', file]).matchAll(/\(NEEDED\).*\[(.+)\]/g)].map((m) => m[1]);
  const symbols = output('readelf', ['--dyn-syms', '-W', file]).split('\n')
    .map((l) => l.trim().split(/\s+/)).filter((f) => f.length >= 8 && /^\d+:$/.test(f[0]));
  const exported = symbols.filter((f) => f[4] !== 'LOCAL' && f[6] !== 'UND' && f[7]).map((f) => f[7].split('@')[0]);
  const unversioned = symbols.filter((f) => f[6] === 'UND' && f[4] === 'GLOBAL' && f[7] && !f[7].includes('@'))
    .map((f) => f[7]).filter((name) => !NODE_SYMBOL.test(name));
  const glibc = symbols.map((f) => /@GLIBC_(\d+)\.(\d+)/.exec(f[7] || ''))
    .filter(Boolean).map((m) => [+m[1], +m[2]])
    .sort((a, b) => a[0] - b[0] || a[1] - b[1]).pop();
  return { needed, exported, unversioned, glibc };
}

// A symbol the floor's glibc lacks is either bound to a newer version or,
// where the stand-ins left it out, undefined without one.
function checkFloor(file, facts) {
  const floor = GLIBC_FLOOR.join('.');
  if (!facts.glibc) fail(`${file} uses no versioned glibc symbol: not linked against glibc?`);
  if ((facts.glibc[0] - GLIBC_FLOOR[0] || facts.glibc[1] - GLIBC_FLOOR[1]) > 0) {
    fail(`${file} needs glibc ${facts.glibc.join('.')}, above the floor ${floor}`);
  }
  if (facts.unversioned.length > 0) {
    fail(`${file} calls what glibc ${floor} lacks (add a replacement to src/glibc_compat.c): ` +
         facts.unversioned.join(', '));
  }
}

function build(platform) {
  const target = TARGETS[platform];
  if (!target) fail(`no cross build for ${platform} (known: ${Object.keys(TARGETS).join(', ')})`);
  if (!onPath(`${target.triple}-g++`)) {
    fail(`${platform}: the cross compiler ${target.triple}-g++ is missing ` +
         `(Debian: ${target.debian}; bash scripts/setup.sh installs it)`);
  }
  run('bash', [path.join('scripts', 'cross-deps.sh'), target.triple]);
  run('cmake', ['--preset', target.preset]);
  run('cmake', ['--build', '--preset', target.preset, '--target', 'kvstore_native']);

  const built = path.join(root, 'build', `Prebuild-${platform}`, 'kvstore_native.node');
  const facts = inspectElf(built);
  const foreign = facts.needed.filter((lib) => !target.systemLibs.includes(lib));
  if (foreign.length > 0) fail(`${built} needs shared libraries beyond glibc and libgcc_s: ${foreign.join(', ')}`);
  const extra = facts.exported.filter((sym) => !EXPORTS.includes(sym));
  if (extra.length > 0) fail(`${built} exports more than its module entry: ${extra.join(', ')}`);

  checkFloor(built, facts);
  const targetDir = path.join(root, 'prebuilds', platform);
  fs.rmSync(targetDir, { recursive: true, force: true });
  fs.mkdirSync(targetDir, { recursive: true });
  const copy = path.join(targetDir, target.file);
  fs.copyFileSync(built, copy);
  console.error(`prebuild: ${path.relative(root, copy)}, ${fs.statSync(copy).size} bytes, ` +
                `needs ${facts.needed.join(' ')}, glibc ${facts.glibc.join('.')} or newer`);
}

if (process.platform !== 'linux' || process.arch !== 'x64') {
  fail('the cross-built binaries are built on Linux x64 (Debian or Ubuntu) only');
}
const asked = process.argv.slice(2);
for (const platform of asked.length ? asked : Object.keys(TARGETS)) build(platform);
// The native binary (scripts/prebuild.js, run before this) is held to the
// same floor.
const native = path.join(root, 'prebuilds', 'linux-x64', 'kvstore_native.napi.glibc.node');
if (fs.existsSync(native)) {
  checkFloor(native, inspectElf(native));
  console.error(`prebuild: ${path.relative(root, native)} loads on glibc ${GLIBC_FLOOR.join('.')} or newer`);
}
