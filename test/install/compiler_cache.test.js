'use strict';
// The compiler cache as CI and contributors meet it: the sources copied
// into two folders (two clones), each configured as CMakeLists.txt sets
// the build up, with a cache of their own. The second folder's build must
// be served from what the first compiled, and its objects must be byte for
// byte those it compiles itself, naming neither folder (debug information
// is where a folder's path would otherwise show).
const { test, after } = require('node:test');
const assert = require('node:assert/strict');
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const root = path.resolve(__dirname, '..', '..');
const work = fs.mkdtempSync(path.join(os.tmpdir(), 'kvstore-ccache-'));
after(() => fs.rmSync(work, { recursive: true, force: true }));

const hasCcache = spawnSync('ccache', ['--version']).status === 0;
// A small target of the tree's own code: the binding's texts, with the
// system calls they write through.
const TARGET = 'kv_binding_text';
const OBJECTS = ['src/CMakeFiles/kv_binding_text.dir/error_text.cc.o', 'src/CMakeFiles/kv_binding_text.dir/log.cc.o',
                 'engine/CMakeFiles/kv_host.dir/host.cc.o'];
const env = { ...process.env, CCACHE_DIR: path.join(work, 'ccache') };
for (const key of ['CMAKE_C_COMPILER_LAUNCHER', 'CMAKE_CXX_COMPILER_LAUNCHER', 'CCACHE_BASEDIR',
                   'CCACHE_DISABLE', 'CCACHE_RECACHE', 'CCACHE_READONLY']) delete env[key];

function run(cmd, args, extraEnv = {}) {
  const r = spawnSync(cmd, args, { encoding: 'utf8', env: { ...env, ...extraEnv } });
  assert.equal(r.status, 0, `${cmd} ${args.join(' ')}\n${r.stdout}\n${r.stderr}`);
  return r.stdout;
}

// A copy of the checkout's sources, without its builds and packages.
function clone(name) {
  const dir = path.join(work, name);
  fs.cpSync(root, dir, {
    recursive: true,
    filter: (src) => !/^(build|node_modules|\.git|prebuilds)$/.test(path.relative(root, src).split(path.sep)[0]),
  });
  return dir;
}

// Configures `dir` (debug build, only what the target needs) and builds the
// target; returns the objects' contents.
function build(dir, extraEnv = {}) {
  const tree = path.join(dir, 'build', 'debug');
  fs.rmSync(tree, { recursive: true, force: true });
  run('cmake', ['-S', dir, '-B', tree, '-G', 'Ninja', '-DCMAKE_BUILD_TYPE=Debug',
    '-DKV_BUILD_TESTS=OFF', '-DKV_BUILD_BENCH=OFF',
    `-DKV_SQLITE_PACKAGE_DIR=${path.dirname(require.resolve('@nozbe/sqlite/package.json', { paths: [root] }))}`,
    `-DKV_NODE_API_INCLUDE_DIR=${require(require.resolve('node-api-headers', { paths: [root] })).include_dir}`]);
  run('cmake', ['--build', tree, '--target', TARGET], extraEnv);
  return OBJECTS.map((o) => fs.readFileSync(path.join(tree, o)));
}

function counts() {
  const stats = Object.fromEntries(run('ccache', ['--print-stats']).trim().split('\n').map((l) => l.split('\t')));
  return { hits: +stats.direct_cache_hit + +stats.preprocessed_cache_hit, misses: +stats.cache_miss };
}

test('a clone in another folder is served from the cache, with the objects it would compile itself',
     { skip: !hasCcache && 'ccache is not installed' }, () => {
  const first = clone('first');
  const second = clone('second');

  build(first);
  assert.deepEqual(counts(), { hits: 0, misses: OBJECTS.length });

  const served = build(second);
  assert.deepEqual(counts(), { hits: OBJECTS.length, misses: OBJECTS.length });

  // The same build compiled anew (and stored again) in the second folder.
  const compiled = build(second, { CCACHE_RECACHE: '1' });
  assert.ok(served.every((object, i) => object.equals(compiled[i])), 'the served objects differ');
  for (const object of served) {
    assert.ok(!object.includes(first) && !object.includes(second), 'an object names the folder it was built in');
  }
});
