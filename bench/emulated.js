#!/usr/bin/env node
'use strict';
// The prebuilt binaries for other platforms under emulation beside the
// native one, for scale: point reads and single-key writes (each its own
// commit) through the store layer on a file database, one at a time.
//   node bench/emulated.js [ops]        (default 2000 of each)
// Each side runs in its own process: the native Node.js with
// prebuilds/linux-x64/, then each emulated platform (test/emulated/: arm64
// under qemu, Windows under Wine) with its own prebuilt binary. Emulation slows everything the process does,
// Node.js included, so only the ratio to the native row means anything.
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const root = path.resolve(__dirname, '..');
const ops = Number(process.argv[2] || 2000);

if (process.env.KV_BENCH_CHILD) {
  const { openStore } = require(root);
  (async () => {
    const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'kv-emulated-bench-'));
    const store = openStore(path.join(dir, 'bench.db'));
    const time = async (fn) => {
      const started = process.hrtime.bigint();
      for (let i = 0; i < ops; i++) await fn(i);
      return Number(process.hrtime.bigint() - started) / 1e3 / ops;
    };
    const write = await time((i) => store.put(['k', i], { n: i }));
    const read = await time((i) => store.get(['k', i]));
    store.close();
    fs.rmSync(dir, { recursive: true, force: true });
    console.log(JSON.stringify({ write, read }));
  })();
  return;
}

const { prepare } = require(path.join(root, 'test', 'emulated', 'emulators.js'));
const sides = [{ label: `linux-x64, native Node.js ${process.version}`, node: process.execPath, env: {},
                 binary: 'prebuilds/linux-x64/kvstore_native.napi.glibc.node' }];
for (const [platform, binary] of [['linux-arm64', 'kvstore_native.napi.glibc.node'],
                                  ['win32-x64', 'kvstore_native.napi.node']]) {
  const emulated = prepare(platform);
  if (emulated.skip) { console.log(`${platform}: skipped (${emulated.skip})`); continue; }
  sides.push({ label: `${platform}, ${emulated.label}`, node: emulated.node, env: emulated.env,
               binary: `prebuilds/${platform}/${binary}` });
}
console.log(`| binary | point read (µs) | single-key write (µs) |\n| --- | ---: | ---: |`);
for (const side of sides) {
  const r = spawnSync(side.node, [__filename, String(ops)], {
    encoding: 'utf8',
    env: { ...process.env, ...side.env, KV_BENCH_CHILD: '1', KVSTORE_NATIVE_ADDON: path.join(root, side.binary) },
  });
  if (r.status !== 0) throw new Error(`${side.label}: ${r.stderr}`);
  const { read, write } = JSON.parse(r.stdout.trim().split('\n').pop());
  console.log(`| ${side.label} | ${read.toFixed(1)} | ${write.toFixed(1)} |`);
}
