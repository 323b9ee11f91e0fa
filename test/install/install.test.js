'use strict';
// The package as users install it: `npm pack` (which builds the prebuilt
// binary), then `npm install` of the tarball into a fresh project, offline
// (from npm's cache: nothing may be fetched), with compilers, CMake and
// Ninja removed from PATH. Programs in that project then make a few calls
// from CommonJS and from ESM. Without the prebuilt binary the install must
// name the missing tools, or, with the toolchain, build from source
// (KVSTORE_FAST_TESTS=1 skips that build).
const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const root = path.resolve(__dirname, '..', '..');
const pkg = require(path.join(root, 'package.json'));
const smokeModule = path.join(__dirname, 'smoke.cjs');
const protobufDir = path.dirname(require.resolve('protobufjs/package.json', { paths: [root] }));
const work = fs.mkdtempSync(path.join(os.tmpdir(), 'kvstore-install-'));
after(() => fs.rmSync(work, { recursive: true, force: true }));

// Compilers, linkers' drivers, CMake and Ninja, under any version suffix.
const TOOLCHAIN = /(^|-)(cc|c\+\+|gcc|g\+\+|cpp|c89|c99|clang|clang\+\+|cmake|ctest|ninja)(-[\d.]+)?$/;

// PATH with every directory replaced by a copy (of symbolic links) that
// lacks the toolchain.
function pathWithoutToolchain() {
  const dirs = [];
  for (const [i, dir] of (process.env.PATH || '').split(path.delimiter).entries()) {
    if (!dir || !fs.existsSync(dir)) continue;
    const shadow = path.join(work, 'path', String(i));
    fs.mkdirSync(shadow, { recursive: true });
    for (const name of fs.readdirSync(dir)) {
      if (!TOOLCHAIN.test(name)) fs.symlinkSync(path.join(dir, name), path.join(shadow, name));
    }
    dirs.push(shadow);
  }
  return dirs.join(path.delimiter);
}

function userEnv(PATH) {
  const env = { ...process.env, PATH };
  for (const key of Object.keys(env)) {
    if (/^npm_/i.test(key) || key === 'KVSTORE_NATIVE_ADDON') delete env[key];
  }
  return env;
}

const run = (cmd, args, options) => {
  const r = spawnSync(cmd, args, { encoding: 'utf8', ...options });
  return { ...r, output: `${r.stdout}\n${r.stderr}` };
};

// A fresh project with `tarball` installed in it; the install's result and
// the time it took.
function installInto(name, tarball, PATH) {
  const dir = path.join(work, name);
  fs.mkdirSync(dir);
  // The project lets the package run its install step, as npm asks users to.
  fs.writeFileSync(path.join(dir, 'package.json'), JSON.stringify({
    name, version: '1.0.0', private: true, allowScripts: { [pkg.name]: true },
  }));
  const started = process.hrtime.bigint();
  const r = run('npm', ['install', tarball, '--offline', '--no-audit', '--no-fund', '--foreground-scripts'],
                { cwd: dir, env: userEnv(PATH) });
  return { dir, ...r, seconds: Number(process.hrtime.bigint() - started) / 1e9 };
}

// Runs the calls from a program in `dir` of the given module kind.
function smokeFrom(dir, kind, PATH) {
  const args = [JSON.stringify(smokeModule), JSON.stringify(protobufDir)];
  const program = kind === 'cjs'
    ? `const kv = require('${pkg.name}');
       const { smoke } = require(${args[0]});
       smoke(kv, require(${args[1]}), require.resolve('${pkg.name}/proto/kv.proto'), __dirname)
         .then((seen) => console.log(JSON.stringify(seen)));`
    : `import * as kv from '${pkg.name}';
       import { createRequire } from 'node:module';
       const require = createRequire(import.meta.url);
       const { smoke } = require(${args[0]});
       const seen = await smoke(kv, require(${args[1]}), require.resolve('${pkg.name}/proto/kv.proto'),
                                import.meta.dirname ?? '.');
       console.log(JSON.stringify(seen));`;
  const file = path.join(dir, kind === 'cjs' ? 'smoke.cjs' : 'smoke.mjs');
  fs.writeFileSync(file, program);
  const r = run(process.execPath, [file], { cwd: dir, env: userEnv(PATH) });
  assert.equal(r.status, 0, r.output);
  return JSON.parse(r.stdout.trim().split('\n').pop());
}

const EXPECTED = {
  write: 'AwSuccess', read: ['greeting=hello'], message: 'job-1', watch: [['hello'], ['bye']],
  store: { name: 'Ada' },
};

let tarball;
let noPrebuiltTarball;
let hiddenPath;

// Every file package.json points to (main, types, bin, exports).
function entryPoints() {
  const found = [pkg.main, pkg.types, ...Object.values(pkg.bin)];
  const walk = (v) => (typeof v === 'string' ? found.push(v) : Object.values(v).forEach(walk));
  walk(pkg.exports);
  return [...new Set(found.map((f) => path.posix.normalize(f)))];
}

before(() => {
  const packed = run('npm', ['pack', '--json', '--pack-destination', work], { cwd: root });
  assert.equal(packed.status, 0, packed.output);
  const [report] = JSON.parse(packed.stdout);
  tarball = path.join(work, report.filename);
  const files = new Set(report.files.map((f) => f.path));
  for (const file of [...entryPoints(), 'LICENSE', 'README.md']) assert.ok(files.has(file), `the tarball lacks ${file}`);

  // Publishable as packed: npm finds nothing to correct or refuse (beyond
  // the missing login of a dry run).
  const published = run('npm', ['publish', tarball, '--dry-run', '--offline'], { cwd: work });
  assert.equal(published.status, 0, published.output);
  const warnings = published.stderr.split('\n').filter((l) => /^npm (warn|error)/i.test(l) && !/requires you to be logged in/.test(l));
  assert.deepEqual(warnings, []);

  // The same package without its prebuilt binary.
  const unpacked = path.join(work, 'unpacked');
  fs.mkdirSync(unpacked);
  assert.equal(run('tar', ['-xzf', tarball, '-C', unpacked]).status, 0);
  fs.rmSync(path.join(unpacked, 'package', 'prebuilds'), { recursive: true });
  noPrebuiltTarball = path.join(work, 'no-prebuilt.tgz');
  assert.equal(run('tar', ['-czf', noPrebuiltTarball, '-C', unpacked, 'package']).status, 0);

  // The source build installs these two at the versions the package pins;
  // npm's cache holds their tarballs (from `npm ci`) but maybe not their
  // registry entries, which an install offline needs.
  const buildPackages = ['@nozbe/sqlite', 'node-api-headers'].map((n) => `${n}@${pkg.devDependencies[n]}`);
  const cached = run('npm', ['cache', 'add', ...buildPackages], { cwd: work });
  assert.equal(cached.status, 0, cached.output);

  hiddenPath = pathWithoutToolchain();
  const found = run('sh', ['-c', 'command -v cc c++ gcc g++ clang cmake ninja'], { env: { PATH: hiddenPath } });
  assert.equal(found.stdout, '', 'the toolchain is still on PATH');
});

test('with the prebuilt binary: installs without a toolchain, builds and fetches nothing, runs from CommonJS and ESM', (t) => {
  const installed = installInto('with-prebuilt', tarball, hiddenPath);
  assert.equal(installed.status, 0, installed.output);
  t.diagnostic(`install with the prebuilt binary, no compiler on PATH: ${installed.seconds.toFixed(1)} s`);

  const pkgDir = path.join(installed.dir, 'node_modules', pkg.name);
  assert.match(installed.output, /using prebuilds\/linux-x64\/kvstore_native\.napi\.glibc\.node/);
  assert.ok(!fs.existsSync(path.join(pkgDir, 'build')), 'something was built');
  // Only what runs is installed: the build's packages stay out.
  assert.deepEqual(fs.readdirSync(path.join(installed.dir, 'node_modules')).filter((n) => !n.startsWith('.')).sort(),
                   ['kvstore-native', 'node-gyp-build']);

  assert.deepEqual(smokeFrom(installed.dir, 'cjs', hiddenPath), EXPECTED);
  assert.deepEqual(smokeFrom(installed.dir, 'esm', hiddenPath), EXPECTED);
});

test('the installed types compile under tsc --strict with @types/node, from the root, /level and /keyv', () => {
  const installed = installInto('typescript', tarball, hiddenPath);
  assert.equal(installed.status, 0, installed.output);
  // The project's other packages, as a user adds them; linked from this
  // checkout (the same pinned versions), so that nothing is fetched.
  for (const name of ['@types/node', 'abstract-level']) {
    const link = path.join(installed.dir, 'node_modules', name);
    fs.mkdirSync(path.dirname(link), { recursive: true });
    fs.symlinkSync(path.join(root, 'node_modules', name), link);
  }
  fs.copyFileSync(path.join(__dirname, 'types.ts'), path.join(installed.dir, 'index.ts'));
  const tsc = require.resolve('typescript/bin/tsc', { paths: [root] });
  const compiled = run(process.execPath, [tsc, '--strict', '--noEmit', '--module', 'node16', '--target', 'es2022', 'index.ts'],
                       { cwd: installed.dir, env: userEnv(hiddenPath) });
  assert.equal(compiled.status, 0, compiled.output);
});

test('without a prebuilt binary and without a toolchain: the install names what is missing', () => {
  const installed = installInto('no-toolchain', noPrebuiltTarball, hiddenPath);
  assert.notEqual(installed.status, 0);
  assert.match(installed.output, /no prebuilt binary for linux-x64/);
  assert.match(installed.output, /building from source needs what is missing here/);
  for (const tool of ['cmake 3.25 or newer', 'ninja', 'a C compiler', 'a C\\+\\+20 compiler']) {
    assert.match(installed.output, new RegExp(`- ${tool} `));
  }
});

test('without a prebuilt binary, with the toolchain: the install builds from the packaged sources',
     { skip: process.env.KVSTORE_FAST_TESTS === '1' && 'KVSTORE_FAST_TESTS=1' }, (t) => {
  const installed = installInto('source-build', noPrebuiltTarball, process.env.PATH);
  assert.equal(installed.status, 0, installed.output);
  t.diagnostic(`install with a source build: ${installed.seconds.toFixed(1)} s`);

  const pkgDir = path.join(installed.dir, 'node_modules', pkg.name);
  assert.ok(fs.existsSync(path.join(pkgDir, 'build', 'Release', 'kvstore_native.node')));
  assert.deepEqual(fs.readdirSync(path.join(pkgDir, 'build')), ['Release'], 'the build tree was left behind');
  assert.deepEqual(smokeFrom(installed.dir, 'cjs', process.env.PATH), EXPECTED);
});

test('the etcd try-it path works from the installed package: its cluster helper bin starts a cluster the store uses, and stops it',
     { skip: !(process.env.KVSTORE_TEST_ENGINES || 'sqlite,etcd').includes('etcd') && 'etcd not among KVSTORE_TEST_ENGINES' }, (t) => {
  const installed = installInto('etcd-try', tarball, hiddenPath);
  assert.equal(installed.status, 0, installed.output);
  const dir = path.join(work, 'etcd-try-cluster');
  // As the README has it: npx runs the package's bin.
  const helper = (command) => run('npx', ['kvstore-etcd-cluster', command, '--dir', dir],
                                  { cwd: installed.dir, env: userEnv(hiddenPath), timeout: 60000 });
  const started = helper('start');
  assert.equal(started.status, 0, started.output);
  t.after(() => helper('stop'));
  const { endpoints } = JSON.parse(started.stdout);
  const program = path.join(installed.dir, 'try-etcd.cjs');
  fs.writeFileSync(program, `
    const { openStore } = require('${pkg.name}');
    (async () => {
      const store = openStore(${JSON.stringify(`etcd://${endpoints.join(',')}/try`)});
      await store.put(['user', 1], { name: 'Ada' });
      console.log(JSON.stringify((await store.get(['user', 1])).value));
      store.close();
    })();`);
  const used = run(process.execPath, [program], { cwd: installed.dir, env: userEnv(hiddenPath), timeout: 60000 });
  assert.equal(used.status, 0, used.output);
  assert.equal(used.stdout, '{"name":"Ada"}\n');
  assert.equal(helper('stop').status, 0);
  const status = helper('status');
  assert.equal(status.status, 1);
  assert.match(status.stderr, /^kvstore-etcd-cluster: no cluster in /);
});
