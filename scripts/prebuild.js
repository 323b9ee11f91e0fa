#!/usr/bin/env node
// Builds the binaries that the package carries (`npm pack` runs this as its
// prepack step), one per platform of TARGETS: the addon in release mode
// with GMP, OpenSSL and the C++ runtime linked in, from the target's
// static libraries (scripts/static-deps.sh for the build machine's own,
// scripts/cross-deps.sh for the others) and its CMake preset (a cross
// toolchain for the others). Each is checked to need no library beyond
// the system's (glibc and libgcc_s on Linux, system DLLs and node.exe on
// Windows), to export nothing but its module entry and, on Linux, to load
// on the glibc floor; then copied to prebuilds/<platform>-<arch>/ under
// the name node-gyp-build's loader matches (".napi": any Node-API runtime;
// ".glibc": not for musl systems).
//   node scripts/prebuild.js [platform…]   (default: all of them)
// A platform whose compiler is missing stops the pack: a package must not
// silently lack one of its binaries (bash scripts/setup.sh installs the
// compilers).
'use strict';
const { execFileSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');

const root = path.resolve(__dirname, '..');

// Shared libraries a Linux binary may need: glibc's own, and GCC's runtime
// support library, which every Node.js binary links itself.
const GLIBC_LIBS = ['libc.so.6', 'libm.so.6', 'libpthread.so.0', 'libdl.so.2', 'librt.so.1', 'libgcc_s.so.1'];
// DLLs the Windows binary may import: the system's, and node.exe for the
// Node-API and libuv functions.
const WINDOWS_DLLS = ['kernel32.dll', 'msvcrt.dll', 'advapi32.dll', 'user32.dll', 'bcrypt.dll', 'ws2_32.dll',
                      'crypt32.dll', 'node.exe'];

const TARGETS = {
  'linux-x64': {
    deps: ['static-deps.sh', path.join(root, 'build', 'static-deps')],
    compiler: 'c++',
    preset: 'prebuild',
    built: 'Prebuild',
    file: 'kvstore_native.napi.glibc.node',
    format: 'elf',
    systemLibs: [...GLIBC_LIBS, 'ld-linux-x86-64.so.2'],
  },
  'linux-arm64': {
    deps: ['cross-deps.sh', 'aarch64-linux-gnu'],
    compiler: 'aarch64-linux-gnu-g++',
    debian: 'g++-aarch64-linux-gnu libssl-dev:arm64',
    preset: 'prebuild-linux-arm64',
    built: 'Prebuild-linux-arm64',
    file: 'kvstore_native.napi.glibc.node',
    format: 'elf',
    systemLibs: [...GLIBC_LIBS, 'ld-linux-aarch64.so.1'],
  },
  'win32-x64': {
    deps: ['cross-deps.sh', 'x86_64-w64-mingw32'],
    compiler: 'x86_64-w64-mingw32-g++-posix',
    debian: 'g++-mingw-w64-x86-64-posix mingw-w64-tools',
    preset: 'prebuild-win32-x64',
    built: 'Prebuild-win32-x64',
    file: 'kvstore_native.napi.node',
    format: 'pe',
    objdump: 'x86_64-w64-mingw32-objdump',
    systemLibs: WINDOWS_DLLS,
  },
};
const EXPORTS = ['napi_register_module_v1', 'node_api_module_get_api_version_v1'];

// Progress goes to standard error, so that `npm pack --json` prints clean JSON.
const run = (cmd, args) => execFileSync(cmd, args, { cwd: root, stdio: ['ignore', 2, 2] });
const output = (cmd, args) => execFileSync(cmd, args, { cwd: root, encoding: 'utf8', maxBuffer: 256 << 20 });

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

// A DLL's imports (by DLL, lower case) and export table, from mingw's objdump.
function inspectPe(file, objdump) {
  const text = output(objdump, ['-p', file]);
  const needed = [...text.matchAll(/DLL Name: (\S+)/g)].map((m) => m[1].toLowerCase());
  const table = /\[Ordinal\/Name Pointer\] Table\n([\s\S]*?)(\n\s*\n|$)/.exec(text);
  const exported = table ? [...table[1].matchAll(/\]\s+(\S+)/g)].map((m) => m[1]) : [];
  return { needed, exported };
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
  if (!target) fail(`no prebuilt binary for ${platform} (known: ${Object.keys(TARGETS).join(', ')})`);
  if (!onPath(target.compiler)) {
    fail(`${platform}: the compiler ${target.compiler} is missing ` +
         `(Debian: ${target.debian || 'build-essential'}; bash scripts/setup.sh installs it)`);
  }
  run('bash', [path.join('scripts', target.deps[0]), ...target.deps.slice(1)]);
  // Configured afresh: the libraries' folder is named after their inputs,
  // and a configuration kept from before would still name the last one.
  run('cmake', ['--preset', target.preset, '--fresh']);
  run('cmake', ['--build', '--preset', target.preset, '--target', 'kvstore_native']);

  const built = path.join(root, 'build', target.built, 'kvstore_native.node');
  const facts = target.format === 'pe' ? inspectPe(built, target.objdump) : inspectElf(built);
  const foreign = facts.needed.filter((lib) => !target.systemLibs.includes(lib));
  if (foreign.length > 0) fail(`${built} needs libraries beyond the system's: ${foreign.join(', ')}`);
  const extra = facts.exported.filter((sym) => !EXPORTS.includes(sym));
  if (extra.length > 0) fail(`${built} exports more than its module entry: ${extra.join(', ')}`);
  if (!facts.exported.includes(EXPORTS[0])) fail(`${built} does not export ${EXPORTS[0]}`);
  if (target.format === 'elf') checkFloor(built, facts);

  const targetDir = path.join(root, 'prebuilds', platform);
  fs.rmSync(targetDir, { recursive: true, force: true });
  fs.mkdirSync(targetDir, { recursive: true });
  const copy = path.join(targetDir, target.file);
  fs.copyFileSync(built, copy);
  const floor = facts.glibc ? `, glibc ${facts.glibc.join('.')} or newer` : '';
  console.error(`prebuild: ${path.relative(root, copy)}, ${fs.statSync(copy).size} bytes, ` +
                `needs ${facts.needed.join(' ')}${floor}`);
}

if (process.platform !== 'linux' || process.arch !== 'x64') {
  fail('the prebuilt binaries are built on Linux x64 (Debian or Ubuntu) only');
}
const asked = process.argv.slice(2);
for (const platform of asked.length ? asked : Object.keys(TARGETS)) build(platform);
