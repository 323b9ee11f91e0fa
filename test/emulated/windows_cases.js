'use strict';
// What only Windows has, run under Wine by install.test.js on the
// installed package with its Windows binary (KVSTORE_WIN_PACKAGE names its
// folder): paths with drive letters, backslashes and non-ASCII names,
// file locking between two processes writing one database, and the etcd
// engine over TCP and TLS against the loopback clusters the test started
// (KVSTORE_WIN_ETCD, KVSTORE_WIN_ETCDS: open paths for a fresh prefix).
// Elsewhere every case is skipped.
const { test } = require('node:test');
const assert = require('node:assert/strict');
const { spawn, spawnSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const onWindows = process.platform === 'win32';
const kv = onWindows ? require(process.env.KVSTORE_WIN_PACKAGE) : null;
const skip = onWindows ? false : 'Windows only (run under Wine by install.test.js)';
// A hang under Wine fails the case that hung, by name.
const timeout = 60_000;

function tmpDir(t) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'kvstore-win-'));
  t.after(() => fs.rmSync(dir, { recursive: true, force: true, maxRetries: 10 }));
  return dir;
}

test('paths with a drive letter, either slash, a relative path, a file: URI and non-ASCII names name one database', { skip, timeout }, async (t) => {
  const dir = tmpDir(t);
  assert.match(dir, /^[A-Z]:\\/);
  const cases = [
    { name: 'db.sqlite', via: (file) => file.replace(/\\/g, '/') },
    { name: 'données été.sqlite', via: (file) => file.toLowerCase() },
    { name: 'rel.sqlite', via: (file) => path.relative(process.cwd(), file) },
    { name: 'uri.sqlite', via: (file) => `file:///${file.replace(/\\/g, '/')}?mode=ro` },
  ];
  for (const { name, via } of cases) {
    const file = path.join(dir, name);
    const store = kv.openStore(file);
    await store.put(['where'], name);
    store.close();
    assert.ok(fs.existsSync(file), `${file} was made where it was named`);
    const again = kv.openStore(via(file));
    assert.equal((await again.get(['where']))?.value, name, via(file));
    again.close();
  }
});

// Close waits for the database's workers to end; mingw's C++ library once
// lost that wake-up, and close then blocked the JavaScript thread for
// ever, in about one run of three on two cores. In a child, so that a hang
// fails this case by name.
test('a store closed with a read in flight settles the read and returns, hundreds of times', { skip, timeout }, () => {
  const code = `
    const kv = require(${JSON.stringify(process.env.KVSTORE_WIN_PACKAGE)});
    (async () => {
      for (let i = 0; i < 300; i++) {
        const store = kv.openStore(':memory:');
        await store.put(['k'], 1);
        const inFlight = store.get(['k']);
        store.close();
        const r = await inFlight.then((e) => e && e.value, (e) => e.code);
        if (r !== 1 && r !== 'Closed') throw new Error('read in flight gave ' + r);
      }
      console.log('done');
    })();`;
  const r = spawnSync(process.execPath, ['-e', code], { encoding: 'utf8', timeout: timeout / 2 });
  assert.equal(r.error?.code, undefined, `the child hung: ${r.error}`);
  assert.deepEqual([r.status, r.stdout.trim()], [0, 'done'], r.stderr);
});

test('two processes adding to one key of a file database lose no commit', { skip, timeout }, async (t) => {
  const file = path.join(tmpDir(t), 'shared.sqlite');
  const rounds = 150;
  const adder = `
    const kv = require(${JSON.stringify(process.env.KVSTORE_WIN_PACKAGE)});
    (async () => {
      const store = kv.openStore(${JSON.stringify(file)});
      for (let i = 0; i < ${rounds}; i++) await store.write().add(['n'], 1n).commit();
      store.close();
    })().catch((err) => { console.error(err); process.exit(1); });`;
  kv.openStore(file).close();
  const children = [0, 1].map(() => new Promise((resolve) => {
    const child = spawn(process.execPath, ['-e', adder], { stdio: ['ignore', 'ignore', 'pipe'] });
    let stderr = '';
    child.stderr.on('data', (d) => { stderr += d; });
    child.on('exit', (code) => resolve({ code, stderr }));
  }));
  for (const { code, stderr } of await Promise.all(children)) assert.equal(code, 0, stderr);
  const store = kv.openStore(file);
  assert.equal((await store.get(['n'])).value, BigInt(2 * rounds));
  store.close();
});

test('etcd: a cluster that refuses the connection is reported as unreachable when the store opens', { skip, timeout }, () => {
  assert.throws(() => kv.openStore('etcd://127.0.0.1:1/nothing-listens'), /unreachable \(127\.0\.0\.1:1\)/);
});

for (const [engine, variable] of [['etcd over TCP', 'KVSTORE_WIN_ETCD'], ['etcd over TLS', 'KVSTORE_WIN_ETCDS']]) {
  const unset = onWindows && !process.env[variable] && `${variable} is not set`;
  test(`${engine}: a write, a read and a watched change from the Windows binary`, { skip: skip || unset, timeout }, async () => {
    const store = kv.openStore(process.env[variable]);
    try {
      await store.put(['greeting'], 'hello');
      assert.equal((await store.get(['greeting'])).value, 'hello');
      const watch = store.watch([['greeting']]);
      const seen = [];
      for await (const [entry] of watch) {
        seen.push(entry.value);
        if (seen.length === 1) await store.put(['greeting'], 'bye');
        else break;
      }
      assert.deepEqual(seen, ['hello', 'bye']);
    } finally {
      store.close();
    }
  });
}
