'use strict';
// The loader's failures, in a copy of the package's layout: no binary at
// all, and a binary that does not load. Each message names what was looked
// for or what failed, and how to build from source.
const { test } = require('node:test');
const assert = require('node:assert/strict');
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const { tmpDir } = require('./helpers');

const root = path.resolve(__dirname, '..', '..');

const cases = [
  { name: 'no binary anywhere', binary: null,
    message: /no native binary for linux-x64: looked for \S+\/build\/Release\/\*\.node and \S+\/prebuilds\/linux-x64\/\*\.node/ },
  { name: 'a prebuilt binary that is not one', binary: 'not an ELF file',
    message: /\S+\/prebuilds\/linux-x64\/kvstore_native\.napi\.glibc\.node does not load here \(\S+: file too short\)/ },
];

for (const c of cases) {
  test(`loader: ${c.name}`, { skip: process.platform !== 'linux' || process.arch !== 'x64' }, (t) => {
    const pkg = tmpDir(t);
    fs.cpSync(path.join(root, 'lib'), path.join(pkg, 'lib'), { recursive: true });
    fs.copyFileSync(path.join(root, 'package.json'), path.join(pkg, 'package.json'));
    if (c.binary !== null) {
      fs.mkdirSync(path.join(pkg, 'prebuilds', 'linux-x64'), { recursive: true });
      fs.writeFileSync(path.join(pkg, 'prebuilds', 'linux-x64', 'kvstore_native.napi.glibc.node'), c.binary);
    }
    const env = { ...process.env, NODE_PATH: path.join(root, 'node_modules') };
    delete env.KVSTORE_NATIVE_ADDON;
    const r = spawnSync(process.execPath, ['-e', `require(${JSON.stringify(pkg)})`], { env, encoding: 'utf8' });
    assert.notEqual(r.status, 0);
    assert.match(r.stderr, c.message);
    assert.match(r.stderr, /Build it from source with `npm rebuild kvstore-native`/);
  });
}
