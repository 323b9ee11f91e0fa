'use strict';
// open and close: in-memory and file databases, ids, errors, log lines.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { spawnSync } = require('node:child_process');
const h = require('./helpers');
const { kv, b } = h;

const everything = [{ start: Buffer.alloc(0), end: Buffer.from([0xff]), limit: 100 }];

test('each in-memory open is a database of its own', async () => {
  const one = kv.open(':memory:', undefined, false);
  const two = kv.open('x', true, false);
  const three = kv.open('x', true, false);
  try {
    assert.notEqual(one, two);
    await h.write(one, { mutations: [h.setBytes('k', '1')] });
    await h.write(two, { mutations: [h.setBytes('k', '2')] });
    assert.equal((await h.read(one, everything)).ranges[0].values[0].value.toString(), '1');
    assert.equal((await h.read(two, everything)).ranges[0].values[0].value.toString(), '2');
    assert.deepEqual((await h.read(three, everything)).ranges[0].values, []);
    assert.equal(fs.existsSync('x'), false, 'an in-memory open must not create a file');
  } finally {
    for (const id of [one, two, three]) kv.close(id, false);
  }
});

test('a file database keeps its data across close and open; two opens share the file', async (t) => {
  const file = path.join(h.tmpDir(t), 'data.db');
  const first = kv.open(file, undefined, false);
  const second = kv.open(file, null, false);
  assert.notEqual(first, second);
  const { versionstamp } = await h.write(first, { mutations: [h.setBytes('k', 'v')] });
  const seen = await h.read(second, everything);
  assert.deepEqual(seen.ranges[0].values[0].versionstamp, versionstamp);
  kv.close(first, false);
  kv.close(second, false);
  const again = kv.open(file, false, false);
  assert.equal((await h.read(again, everything)).ranges[0].values[0].value.toString(), 'v');
  kv.close(again, false);
});

test('close is silent for unknown and closed ids; a closed id is "db not found"', async () => {
  const db = kv.open(':memory:', undefined, false);
  assert.equal(kv.close(db, false), undefined);
  assert.equal(kv.close(db, false), undefined);
  await assert.rejects(kv.snapshotRead(db, h.readRequest(everything), false), { message: 'db not found' });
});

test('open errors: a nul byte, an unopenable path', (t) => {
  assert.throws(() => kv.open('ab\0c', undefined, false), {
    code: 'GenericFailure',
    message: 'nul byte found in provided data at position: 2\n\nCaused by:\n    nul byte found in provided data at position: 2',
  });
  const missing = path.join(h.tmpDir(t), 'no', 'such', 'dir', 'x.db');
  assert.throws(() => kv.open(missing, undefined, false), {
    code: 'GenericFailure',
    message: `unable to open database file: ${missing}\n\nCaused by:\n    Error code 14: Unable to open the database file`,
  });
});

test('etcd open errors: a malformed path, an unknown option, a cluster nobody answers for', () => {
  // Ports 1 and 2 on loopback: nothing listens there, so the refusal is immediate.
  for (const [path, message] of [
    ['etcd://127.0.0.1:2379', /etcd path has no prefix/],
    ['etcd://127.0.0.1/db', /etcd endpoint '127\.0\.0\.1' is not host:port/],
    ['etcd://127.0.0.1:1/db?cache=1', /unknown etcd path option 'cache'/],
    ['etcds://127.0.0.1:1/db?ca=/nonexistent/ca.pem', /^cannot read the CA file '\/nonexistent\/ca\.pem': No such file or directory$/],
    ['etcd://127.0.0.1:1,127.0.0.1:2/db', /^etcd cluster unreachable \(127\.0\.0\.1:1, 127\.0\.0\.1:2\): 127\.0\.0\.1:2: connect: Connection refused/],
  ]) {
    assert.throws(() => kv.open(path, undefined, false), { code: 'GenericFailure', message }, path);
  }
});

test('ids count from 0, only successful opens consume one; open logs two lines', (t) => {
  const dir = h.tmpDir(t);
  const file = path.join(dir, 'logged.db');
  const r = h.runChild(`
    const ids = [];
    ids.push(kv.open(':memory:', undefined, false));
    try { kv.open(${JSON.stringify(path.join(dir, 'missing', 'x.db'))}, undefined, false); } catch {}
    ids.push(kv.open(${JSON.stringify(file)}, undefined, true));
    ids.push(kv.open(':memory:', true, true));
    for (const id of ids) kv.close(id, false);
    console.error(JSON.stringify(ids));
  `);
  assert.equal(r.status, 0, r.stderr);
  assert.equal(r.stderr.trim(), '[0,1,2]');
  assert.equal(r.stdout, [
    `[napi] open: path=${file} in_memory=None`,
    `[napi] open: db_id=1 opened_path=Some(`,
    `    ${JSON.stringify(fs.realpathSync(dir) + '/logged.db')},`,
    ')',
    '[napi] open: path=:memory: in_memory=Some(',
    '    true,',
    ')',
    '[napi] open: db_id=2 opened_path=Some(',
    '    "",',
    ')',
    '',
  ].join('\n'));
});

// Every database's workers run on one shared pool of threads (kv-worker),
// bounded whatever the number of databases, started as work needs them
// and kept: the next database runs on them, with nothing of the one
// closed before.
test('databases share the pool\'s threads: many open at once add none, and a closed database leaves nothing behind', () => {
  const r = h.runChild(`
    const fs = require('node:fs');
    const os = require('node:os');
    const names = () => fs.readdirSync('/proc/self/task').map((tid) => {
      try { return fs.readFileSync('/proc/self/task/' + tid + '/comm', 'utf8').trim(); } catch { return ''; }
    });
    const count = (name) => names().filter((n) => n === name).length;
    const everything = [{ start: Buffer.alloc(0), end: Buffer.from([0xff]), limit: 10 }];
    (async () => {
      const a = kv.open(':memory:', undefined, false);
      await h.write(a, { mutations: [h.setBytes('k', 'a')] });
      kv.close(a, false);
      const dbs = [];
      for (let i = 0; i < 200; i++) dbs.push(kv.open(':memory:', undefined, false));
      // Work on all of them at once.
      await Promise.all(dbs.map((db, i) => h.write(db, { mutations: [h.setBytes('k', String(i))] })));
      const values = await Promise.all(dbs.map(async (db) => (await h.read(db, everything)).ranges[0].values.length));
      const pool = count('kv-worker');
      const own = names().filter((n) => /^sw-/.test(n)).length;
      for (const db of dbs) kv.close(db, false);
      const b = kv.open(':memory:', undefined, false);
      const fresh = (await h.read(b, everything)).ranges[0].values.length;
      kv.close(b, false);
      console.log(JSON.stringify({ pool, own, bound: Math.max(4, 3 * os.availableParallelism()), values: new Set(values).size, fresh }));
    })();
  `);
  assert.equal(r.status, 0, r.stderr);
  const o = JSON.parse(r.stdout);
  assert.ok(o.pool >= 1 && o.pool <= o.bound, `pool threads for 200 databases: ${o.pool} (bound ${o.bound})`);
  assert.deepEqual({ own: o.own, values: o.values, fresh: o.fresh }, { own: 0, values: 1, fresh: 0 });
});

test('a process exits cleanly with the pool\'s threads idle', () => {
  for (const exit of ['process.exit(0)', '/* natural end */']) {
    const r = h.runChild(`
      for (let i = 0; i < 5; i++) kv.close(kv.open(':memory:', undefined, false), false);
      const db = kv.open(':memory:', undefined, false);
      kv.atomicWrite(db, h.writeRequest({ mutations: [h.setBytes('k', 'v')] }), false).then(() => {
        kv.close(db, false);
        ${exit};
      });
    `, { timeout: 30000 });
    assert.equal(r.signal, null, `${exit}: ${r.stderr}`);
    assert.equal(r.status, 0, `${exit}: ${r.stderr}`);
  }
});

// A file database runs readers beside its primary (their number follows
// the processors available, at most two); an in-memory one runs its
// primary alone. Reads on the readers still see every write whose promise
// has resolved, with many writes and reads in flight.
test('a file database gets readers beside its primary; a read after a resolved write sees it', (t) => {
  const dir = h.tmpDir(t);
  const r = h.runChild(`
    const fs = require('node:fs');
    const descriptors = () => fs.readdirSync('/proc/self/fd').length;
    (async () => {
      const fds0 = descriptors();
      const mem = kv.open(':memory:', undefined, false);
      await h.write(mem, { mutations: [h.setBytes('k', 'v')] });
      const memoryConnections = descriptors() - fds0;
      kv.close(mem, false);
      const db = kv.open(${JSON.stringify(dir + '/readers.db')}, undefined, false);
      const stale = [];
      const lane = async (lane) => {
        for (let i = 0; i < 50; i++) {
          const value = lane + ':' + i;
          await h.write(db, { mutations: [h.setBytes('k' + lane, value)] });
          const entries = (await h.read(db, [h.exact('k' + lane)])).ranges[0].values;
          const seen = entries.length ? entries[0].value.toString() : 'nothing';
          if (seen !== value) stale.push(value + ' read as ' + seen);
        }
      };
      await Promise.all(Array.from({ length: 32 }, (_, i) => lane(i)));
      // Counted once calls were served, while the readers made for them
      // (idle for less than a second) are still there: the primary holds
      // the file, its write-ahead log and their shared memory, each reader
      // the file and the log again.
      const fileDescriptors = descriptors() - fds0;
      kv.close(db, false);
      console.log(JSON.stringify({ memoryConnections, fileDescriptors, stale }));
    })();
  `);
  assert.equal(r.status, 0, r.stderr);
  const out = JSON.parse(r.stdout);
  assert.equal(out.memoryConnections, 0);
  assert.ok(out.fileDescriptors >= 5 && out.fileDescriptors <= 7, `file database descriptors: ${out.fileDescriptors}`);
  assert.deepEqual(out.stale, []);
});

// Permissions do not stop root, so the open runs as `nobody`.
const asNobody = process.getuid?.() === 0 && fs.existsSync('/usr/bin/setpriv');
test('a read-only file in a read-only directory: open names the directory and the remedy; immutable=1 reads it',
     { skip: !asNobody && 'needs root and setpriv, to open as another user' }, async (t) => {
  const top = h.tmpDir(t);
  const dir = path.join(top, 'ro');
  fs.mkdirSync(dir);
  const file = path.join(dir, 'data.db');
  const store = kv.openStore(file);
  await store.put(['k'], 'v');
  store.close();
  fs.chmodSync(top, 0o755);
  fs.chmodSync(file, 0o444);
  fs.chmodSync(dir, 0o555);
  const program = `
    const { openStore } = require(${JSON.stringify(h.root)});
    const seen = {};
    for (const p of process.argv.slice(1)) {
      try { openStore(p).close(); seen[p] = 'opened'; } catch (e) { seen[p] = e.message.split('\\n')[0]; }
    }
    const s = openStore(process.argv[1].replace('mode=ro', 'immutable=1'));
    s.get(['k']).then((e) => { seen.immutable = e.value; s.close(); console.log(JSON.stringify(seen)); });
  `;
  const uri = `file:${file}?mode=ro`;
  const r = spawnSync('setpriv', ['--reuid=65534', '--regid=65534', '--clear-groups', process.execPath, '-e', program, uri, file],
                      { encoding: 'utf8' });
  assert.equal(r.status, 0, r.stderr);
  const refusal = `cannot read ${file} read-only: SQLite must create ${file}-shm (the write-ahead log's index) beside it, ` +
    `and the directory ${dir} is not writable; make the directory writable, or open file:${file}?immutable=1 ` +
    'if nothing writes the database while it is open';
  assert.deepEqual(JSON.parse(r.stdout), { [uri]: refusal, [file]: refusal, immutable: 'v' });
  assert.deepEqual(fs.readdirSync(dir), ['data.db']);
});
