#!/usr/bin/env node
// Makes link-time stand-ins for glibc's shared libraries that offer each
// symbol only at its newest version no newer than a chosen floor, so that
// a binary linked against them runs on that glibc and every later one.
//   node scripts/glibc-stubs.js --cc <C compiler> --floor 2.28 --out <dir>
//
// The compiler's own glibc (newer than the floor) still carries every old
// version of each symbol for the binaries built against it; the linker,
// though, binds a reference to a symbol's default (newest) version. The
// stand-ins, built from the real libraries' symbol tables, have the same
// names (libc.so.6, libm.so.6, the dynamic loader) and define each symbol
// once, as the default, at the version chosen: linked against them (their
// folder first with -L, which the linker scripts libc.so and libm.so
// there send to them), the binary records those versions and loads
// against the real libraries. They are never loaded themselves.
//
// A symbol that the floor's glibc lacks altogether is left out, so that
// the link leaves it undefined and the build's own check of the binary's
// symbols names it (cmake/glibc_floor.cmake adds the replacements the
// addon needs).
'use strict';
const { execFileSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');

function options(argv) {
  const o = {};
  for (let i = 0; i < argv.length; i += 2) o[argv[i].replace(/^--/, '')] = argv[i + 1];
  if (!o.cc || !o.floor || !o.out) throw new Error('usage: glibc-stubs.js --cc <compiler> --floor <x.y> --out <dir>');
  return o;
}

const read = (cmd, args) => execFileSync(cmd, args, { encoding: 'utf8' });
const version = (v) => v.split('.').map(Number);
const newer = (a, b) => a[0] - b[0] || (a[1] || 0) - (b[1] || 0) || (a[2] || 0) - (b[2] || 0);

// The files that the compiler's libc.so linker script names.
function libcFiles(cc) {
  const script = fs.readFileSync(read(cc, ['-print-file-name=libc.so']).trim(), 'utf8');
  const group = /GROUP\s*\(([^]*)\)/.exec(script.replace(/\/\*[^]*?\*\//g, ''));
  if (!group) throw new Error('the compiler\'s libc.so is not a linker script');
  const words = group[1].replace(/AS_NEEDED\s*\(([^)]*)\)/, ' $1 ').trim().split(/\s+/);
  return {
    libc: words.find((w) => /\/libc\.so\.\d+$/.test(w)),
    nonshared: words.find((w) => /libc_nonshared\.a$/.test(w)),
    loader: words.find((w) => /\/ld-linux[^/]*\.so\.\d+$/.test(w)),
  };
}

// Each defined symbol's newest GLIBC_x.y version not above `floor`, with
// its kind and size.
function chosenSymbols(lib, floor) {
  const best = new Map();
  for (const line of read('readelf', ['--dyn-syms', '-W', lib]).split('\n')) {
    const f = line.trim().split(/\s+/);
    if (f.length < 8 || !/^\d+:$/.test(f[0]) || f[6] === 'UND' || f[6] === 'ABS') continue;
    if (!['FUNC', 'IFUNC', 'OBJECT'].includes(f[3]) || f[4] === 'LOCAL') continue;
    const m = /^([^@]+)@@?GLIBC_(\d+(?:\.\d+)+)$/.exec(f[7]);
    if (!m) continue;
    const v = version(m[2]);
    if (newer(v, floor) > 0) continue;
    const seen = best.get(m[1]);
    if (!seen || newer(v, seen.v) > 0) best.set(m[1], { v, type: f[3], size: Number(f[2]) || 8 });
  }
  return best;
}

function buildStub(cc, lib, floor, out) {
  const soname = /\(SONAME\).*\[(.+)\]/.exec(read('readelf', ['-d', lib]))[1];
  const symbols = chosenSymbols(lib, floor);
  const versions = new Set();
  const lines = [];
  let n = 0;
  for (const [name, s] of [...symbols].sort()) {
    const tag = `GLIBC_${s.v.join('.')}`;
    versions.add(tag);
    const local = `stub_${n++}`;
    lines.push(s.type === 'OBJECT' ? `char ${local}[${s.size}];` : `void ${local}(void) {}`);
    lines.push(`__asm__(".symver ${local}, ${name}@@${tag}");`);
  }
  const base = path.join(out, `${soname}.stub`);
  fs.writeFileSync(`${base}.c`, lines.join('\n') + '\n');
  fs.writeFileSync(`${base}.map`, [...versions].sort((a, b) => newer(version(a.slice(6)), version(b.slice(6))))
    .map((v) => `${v} { };`).join('\n') + '\n');
  execFileSync(cc, ['-shared', '-nostdlib', '-fPIC', '-w', '-o', path.join(out, soname), `${base}.c`,
                    `-Wl,--version-script=${base}.map`, `-Wl,-soname,${soname}`]);
  return soname;
}

function main() {
  const o = options(process.argv.slice(2));
  const floor = version(o.floor);
  const out = path.resolve(o.out);
  fs.rmSync(out, { recursive: true, force: true });
  fs.mkdirSync(out, { recursive: true });
  const files = libcFiles(o.cc);
  const libm = fs.realpathSync(read(o.cc, ['-print-file-name=libm.so.6']).trim());
  const libc = buildStub(o.cc, files.libc, floor, out);
  const loader = buildStub(o.cc, files.loader, floor, out);
  const m = buildStub(o.cc, libm, floor, out);
  fs.writeFileSync(path.join(out, 'libc.so'),
    `GROUP ( ${path.join(out, libc)} ${files.nonshared} AS_NEEDED ( ${path.join(out, loader)} ) )\n`);
  fs.writeFileSync(path.join(out, 'libm.so'), `GROUP ( ${path.join(out, m)} )\n`);
  console.log(`glibc stand-ins for glibc ${o.floor} in ${out}: ${libc}, ${m}, ${loader}`);
}

main();
