'use strict';
// The etcd engine on a secured cluster: TLS on every URL with client
// certificates required, authentication on. Users: root, `app` with a
// read-write role on the database prefix `app` only, `reader` with a
// read-only role on it. Secrets (passwords, key files) never show.
const test = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const path = require('node:path');
const { spawn } = require('node:child_process');
const { EtcdCluster, makeCa, issueCertificate } = require('../../scripts/etcd_cluster.js');
const h = require('./helpers');
const { openStore, StoreError } = h.kv;

const APP_PASSWORD = 'app-Pw-7f3a9c';
const READER_PASSWORD = 'reader-Pw-51e0bd';
// The engine keeps database P under [P 0x00, P 0x01): a role granting
// [P, P 0x01) is all it needs.
const grant = (permission, prefix) => ({ permission, key: prefix, rangeEnd: `${prefix}\x01` });

let cluster;
let dir;
let files;  // password files and a foreign CA with a client certificate of its own

test.before(async () => {
  cluster = await EtcdCluster.start({ secure: true });
  await cluster.addUser('app', APP_PASSWORD, [grant('readwrite', 'app')]);
  await cluster.addUser('reader', READER_PASSWORD, [grant('read', 'app')]);
  dir = fs.mkdtempSync(path.join(require('node:os').tmpdir(), 'kvstore-secure-'));
  const write = (name, text) => {
    const file = path.join(dir, name);
    fs.writeFileSync(file, text, { mode: 0o600 });
    return file;
  };
  const foreignCa = makeCa(dir, 'foreign-ca');
  files = {
    app: write('app.pw', `${APP_PASSWORD}\n`),
    reader: write('reader.pw', READER_PASSWORD),
    wrong: write('wrong.pw', 'not-the-password\n'),
    foreignCa,
    foreignClient: issueCertificate(foreignCa, dir, 'foreign-client'),
  };
});
test.after(async () => {
  if (cluster) await cluster.stop();
  if (dir) fs.rmSync(dir, { recursive: true, force: true });
});

const asApp = (prefix = 'app', { first, ...extra } = {}) =>
  cluster.openPath(prefix, { first, params: { user: 'app', password_file: files.app, ...extra } });
const asReader = (extra = {}) => cluster.openPath('app', { params: { user: 'reader', password_file: files.reader, ...extra } });

function openError(openPath) {
  try {
    openStore(openPath).close();
  } catch (err) {
    assert.ok(err instanceof StoreError, err);
    return err;
  }
  assert.fail(`opened ${openPath}`);
}

test('connections that are not TLS with a trusted client certificate, or that cannot verify the member, are refused', async (t) => {
  // A TLS server on loopback whose certificate the right CA signed for
  // another host; in another process, as open() holds this one's thread.
  const stranger = issueCertificate(files.foreignCa, dir, 'stranger', ['other.example']);
  const server = spawn(process.execPath, ['-e', `
    const tls = require('node:tls'), fs = require('node:fs');
    const server = tls.createServer({ cert: fs.readFileSync(${JSON.stringify(stranger.cert)}),
                                      key: fs.readFileSync(${JSON.stringify(stranger.key)}) }, (s) => s.end());
    server.listen(0, '127.0.0.1', () => console.log(server.address().port));
  `], { stdio: ['ignore', 'pipe', 'inherit'] });
  t.after(() => server.kill());
  const port = await new Promise((resolve) => server.stdout.once('data', (d) => resolve(Number(d))));

  const plain = cluster.openPath('app', { params: { user: 'app', password_file: files.app } })
    .replace(/^etcds:/, 'etcd:').replace(/\?.*$/, '');
  const cases = [
    ['plain text', plain, /if the cluster serves TLS, open it as etcds:\/\//],
    ['no client certificate', asApp('app', { cert: null, key: null }), /does it require a client certificate/],
    ['a client certificate of another CA', asApp('app', files.foreignClient),
      /does it require a client certificate .* from a CA it trusts/],
    ['members checked against the system\'s certificates (no ca=)', asApp('app', { ca: null }),
      /certificate verify failed \(unable to get local issuer certificate\)/],
    ['members checked against another CA', asApp('app', { ca: files.foreignCa.cert }),
      /TLS handshake with 127\.0\.0\.1:\d+: .*certificate verify failed \(unable to get local issuer certificate\)/],
    ['a certificate for another host', `etcds://127.0.0.1:${port}/app?ca=${files.foreignCa.cert}`,
      /certificate verify failed \(IP address mismatch\)/],
  ];
  for (const [what, openPath, says] of cases) {
    assert.match(openError(openPath).message, says, what);
  }
});

test('bad credentials are refused with a clear error that does not repeat the password', () => {
  const cases = [
    [asApp('app', { password_file: files.wrong }), /authentication of etcd user 'app' failed: .*invalid user ID or password/],
    [asApp('app', { password_file: null, password: 'In-The-Path-9' }), /authentication of etcd user 'app' failed/],
    [asApp('app', { password_file: path.join(dir, 'missing.pw') }), /cannot read the password file '.*missing\.pw': No such file/],
    [asApp('app', { user: 'nobody' }), /authentication of etcd user 'nobody' failed/],
    [cluster.openPath('app'), /permission denied: an unauthenticated client may not read and write the database prefix 'app'/],
  ];
  for (const [openPath, says] of cases) {
    const err = openError(openPath);
    assert.match(err.message, says);
    const shown = [err.message, err.stack, err.cause && err.cause.message, err.cause && err.cause.stack].join('\n');
    for (const secret of [APP_PASSWORD, 'not-the-password', 'In-The-Path-9']) assert.ok(!shown.includes(secret), shown);
  }
});

test('the read-write user writes, reads, round-trips the queue and is told of changes on its prefix', async (t) => {
  const store = openStore(asApp());
  t.after(() => store.close());
  const { version } = await store.put(['smoke', 'a'], { n: 1 });
  const entry = await store.get(['smoke', 'a']);
  assert.deepStrictEqual([entry.value, entry.version], [{ n: 1 }, version]);
  // Expiry index and its sweep, commit markers under a lease: all inside the prefix.
  await store.put(['smoke', 'brief'], 'x', { expireIn: 1 });
  const counted = await store.write().add(['smoke', 'n'], 5n).commit();
  assert.strictEqual(counted.ok, true);

  const received = new Promise((resolve) => {
    const consumer = store.consume(async (message) => {
      resolve(message);
      consumer.stop();
    });
  });
  await store.send({ mail: 'hello' });
  assert.deepStrictEqual(await received, { mail: 'hello' });

  const watch = store.watch([['smoke', 'w']]);
  const first = await watch.next();
  assert.strictEqual(first.value[0], null);
  await store.put(['smoke', 'w'], 'changed');
  const second = await watch.next();
  assert.strictEqual(second.value[0].value, 'changed');
  // A commit of another process reaches the watch through etcd's watch,
  // made with the user's token.
  const other = h.runChild(`kv.openStore(${JSON.stringify(asApp('app', { first: 1 }))}).put(['smoke', 'w'], 'elsewhere')`);
  assert.strictEqual(other.status, 0, other.stderr);
  const third = await watch.next();
  assert.strictEqual(third.value[0].value, 'elsewhere');
  await watch.return();

  const denied = openError(asApp('other'));
  assert.match(denied.message, /permission denied: etcd user 'app' may not read and write the database prefix 'other'/);
});

test('the read-only user reads with mode=ro and is refused writes', async (t) => {
  const writer = openStore(asApp());
  t.after(() => writer.close());
  await writer.put(['ro', 'k'], 'from app');
  const reader = openStore(asReader({ mode: 'ro' }));
  t.after(() => reader.close());
  assert.strictEqual((await reader.get(['ro', 'k'])).value, 'from app');
  await assert.rejects(reader.put(['ro', 'k'], 'from reader'), { message: 'Can not write to a read-only database.' });
  assert.match(openError(asReader()).message,
    /permission denied: etcd user 'reader' may not read and write the database prefix 'app'.*opens it with mode=ro/);
});

test('a token the cluster no longer knows is replaced: the open goes on after every member restarted', async (t) => {
  const store = openStore(asApp());
  t.after(() => store.close());
  await store.put(['renew'], 1);
  // Members keep tokens in memory only.
  await cluster.stopAll();
  await cluster.startAll();
  await store.put(['renew'], 2);
  assert.strictEqual((await store.get(['renew'])).value, 2);
});

test('with logging on, no output holds a password or key material, and no stored byte a password', async () => {
  const keyBody = fs.readFileSync(cluster.tls.key, 'utf8').split('\n').filter((l) => l && !l.startsWith('-----'));
  const inPath = asApp('app', { password_file: null, password: APP_PASSWORD });
  const fromFile = asApp();
  const r = h.runChild(`
    (async () => {
      for (const p of ${JSON.stringify([inPath, fromFile])}) {
        const s = kv.openStore(p, { log: true });
        await s.put(['logged'], 'v');
        await s.get(['logged']);
        s.close();
      }
      try { kv.openStore(${JSON.stringify(asApp('app', { password_file: null, password: `${APP_PASSWORD}x` }))}, { log: true }); }
      catch (e) { console.log(e.stack, e.cause && e.cause.stack); }
    })();
  `);
  assert.strictEqual(r.status, 0, r.stderr);
  const output = r.stdout + r.stderr;
  assert.match(output, /\[napi\] open: path=etcds:\/\/.*password=\*\*\*/);
  assert.match(output, /authentication of etcd user 'app' failed/);
  for (const secret of [APP_PASSWORD, ...keyBody]) assert.ok(!output.includes(secret), `output shows ${secret}`);

  // Everything in the cluster, read as root.
  const all = await cluster.call(0, '/v3/kv/range', { key: Buffer.from([0]).toString('base64'), range_end: Buffer.from([0]).toString('base64') });
  assert.ok(all.kvs.length > 0);
  const stored = all.kvs.map((kv) => Buffer.concat([Buffer.from(kv.key, 'base64'), Buffer.from(kv.value || '', 'base64')]));
  assert.ok(!Buffer.concat(stored).includes(APP_PASSWORD));
});
