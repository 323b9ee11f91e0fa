'use strict';
// Backup, copy between engines, and export/import in JSON lines: what
// each keeps (entries with their expiry, queued messages with their due
// time, retry delays and fallback keys), consistency while others write,
// and the refusals.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { spawn, spawnSync } = require('node:child_process');
const { Readable } = require('node:stream');
const h = require('./helpers');
const { engineTest } = require('./engines');
const { openStore, copyDatabase, U64 } = require('../../lib');
const { exportLines, importLines } = require('../../lib/export');
const { terminalProgress } = require('../../lib/progress');

const CLI = path.join(__dirname, '..', '..', 'lib', 'cli.js');
const HOUR = 3_600_000;

function opened(t, p) {
  const store = openStore(p);
  t.after(() => store.close());
  return store;
}

// Entries of every value kind, one expiring, one under a key that is not a
// tuple, and three queued messages (one due later, one with fallback keys).
async function fill(store) {
  const expireAt = Date.now() + HOUR;
  await store.write()
    .put(['n', 1], { a: [1, 'x', null], b: true })
    .put(['n', 2], new Uint8Array([0, 1, 255]))
    .put(['n', 3], new U64(2n ** 64n - 1n))
    .put(['n', 4], new Date(86_400_000), { expireIn: HOUR })
    .commit();
  await store.send({ job: 1 });
  await store.send({ job: 2 }, { delay: HOUR, retryDelays: [7, 70], fallbackKeys: [['dead', 2], ['dead', 'two']] });
  await store.send(new Map([[1, 'one']]), { retryDelays: [1] });
  return expireAt;
}

// Messages due at the same instant come in the order of their random ids,
// which a copy draws anew: their lines are compared in sorted order.
const sortedMessages = (lines) => [...lines.filter((l) => !l.includes('"message')),
  ...lines.filter((l) => l.includes('"message')).sort()];

// Every line of the store's export but the header: its entries in key
// order, then its messages, as the engine holds them.
async function contents(store) {
  const lines = [];
  await exportLines(store, [], async (line) => { lines.push(line); });
  const [, ...records] = lines;
  return sortedMessages(records).map((line) => JSON.parse(line));
}

async function entries(store) {
  const out = [];
  for await (const e of store.scan({ prefix: [] })) out.push({ keyBytes: Buffer.from(e.keyBytes), value: e.value });
  return out;
}

function integrity(file) {
  return spawnSync('sqlite3', [file, 'PRAGMA integrity_check'], { encoding: 'utf8' }).stdout.trim();
}

engineTest('a backup is an SQLite file holding every entry and message, opened like any other', async (t, engine) => {
  const store = opened(t, engine.path(t));
  await fill(store);
  const file = path.join(h.tmpDir(t), 'copy.db');
  const seen = [];
  await store.backup(file, { onProgress: (p) => seen.push(p) });
  // Nothing is left beside it.
  assert.deepEqual(fs.readdirSync(path.dirname(file)), ['copy.db']);
  assert.equal(integrity(file), 'ok');
  const copy = opened(t, file);
  assert.deepEqual(await contents(copy), await contents(store));
  assert.deepEqual(await entries(copy), await entries(store));
  const last = seen[seen.length - 1];
  assert.ok(last.done > 0 && last.done === last.total, JSON.stringify(seen));
});

test('a backup refuses an existing file unless asked to overwrite, and a folder that does not exist', async (t) => {
  const dir = h.tmpDir(t);
  const store = opened(t, path.join(dir, 'db.sqlite'));
  await store.put(['k'], 1);
  const file = path.join(dir, 'old.db');
  fs.writeFileSync(file, 'keep me');
  await assert.rejects(store.backup(file), { code: 'AlreadyExists', message: /old\.db already exists/ });
  assert.equal(fs.readFileSync(file, 'utf8'), 'keep me');
  await store.backup(file, { overwrite: true });
  assert.deepEqual((await opened(t, file).get(['k'])).value, 1);
  await assert.rejects(store.backup(path.join(dir, 'no', 'such', 'x.db')), { code: 'NotFound', message: /no[/\\]such/ });
  // Backups asked for together are made one after the other.
  const files = ['p.db', 'q.db', 'r.db'].map((f) => path.join(dir, f));
  await Promise.all(files.map((f) => store.backup(f)));
  for (const f of files) assert.deepEqual((await opened(t, f).get(['k'])).value, 1);
});

test('a backup that runs out of room fails naming its file and leaves nothing behind', async (t) => {
  const dir = h.tmpDir(t);
  const db = path.join(dir, 'db.sqlite');
  const store = opened(t, db);
  for (let i = 0; i < 6; i++) {
    const batch = store.write();
    for (let j = 0; j < 500; j++) batch.put(['k', i * 500 + j], 'x'.repeat(200));
    await batch.commit();
  }
  store.close();
  // Files of this process may grow to 300 KiB; the database is 900 KiB.
  const lib = JSON.stringify(path.join(__dirname, '..', '..', 'lib'));
  const script = `const s = require(${lib}).openStore(${JSON.stringify(db)});
    s.backup(${JSON.stringify(path.join(dir, 'out.db'))}).then(() => console.log('done'), (e) => console.log(e.message)).finally(() => s.close());`;
  const r = spawnSync('bash', ['-c', `trap '' XFSZ; ulimit -f 300; exec "${process.execPath}" -e "$0"`, script], { encoding: 'utf8' });
  assert.match(r.stdout, new RegExp(`^backup to ${path.join(dir, 'out.db')} failed: disk I/O error`), r.stdout + r.stderr);
  assert.deepEqual(fs.readdirSync(dir).filter((f) => f.includes('out.db')), []);
});

test('a backup taken while four processes and the store itself write holds every commit acknowledged before it, each commit whole', async (t) => {
  const dir = h.tmpDir(t);
  const db = path.join(dir, 'db.sqlite');
  const store = opened(t, db);
  // 40,000 entries of 100 bytes, so the copy takes many steps.
  for (let i = 0; i < 400; i++) {
    const batch = store.write();
    for (let j = 0; j < 100; j++) batch.put(['bulk', i * 100 + j], 'x'.repeat(100));
    await batch.commit();
  }
  // Each writer commits pairs (['a', w, n], ['b', w, n]) together and
  // prints n once acknowledged.
  const writers = [0, 1, 2, 3].map((w) => {
    const child = spawn(process.execPath, ['-e', `
      const { openStore } = require(${JSON.stringify(path.join(__dirname, '..', '..', 'lib'))});
      const s = openStore(${JSON.stringify(db)});
      (async () => {
        for (let n = 0; ; n++) {
          await s.write().put(['a', ${w}, n], n).put(['b', ${w}, n], n).commit();
          process.stdout.write(n + '\\n');
        }
      })();`], { stdio: ['ignore', 'pipe', 'inherit'] });
    const state = { child, acked: -1 };
    child.stdout.on('data', (d) => { state.acked = Number(String(d).trim().split('\n').pop()); });
    return state;
  });
  t.after(() => writers.forEach((w) => w.child.kill('SIGKILL')));
  while (writers.some((w) => w.acked < 20)) await new Promise((r) => setTimeout(r, 10));
  // This process commits pairs too, through the connection the backup
  // reads, between its steps.
  let ownAcked = -1;
  let backingUp = true;
  const own = (async () => {
    for (let n = 0; backingUp; n++) {
      await store.write().put(['a', 4, n], n).put(['b', 4, n], n).commit();
      ownAcked = n;
    }
  })();
  while (ownAcked < 20) await new Promise((r) => setTimeout(r, 10));
  const before = [...writers.map((w) => w.acked), ownAcked];
  const file = path.join(dir, 'backup.db');
  await store.backup(file);
  const during = [...writers.map((w) => w.acked), ownAcked];
  backingUp = false;
  await own;
  for (const w of writers) w.child.kill('SIGKILL');
  assert.equal(integrity(file), 'ok');
  const copy = opened(t, file);
  for (let w = 0; w < 5; w++) {
    const a = [];
    const b = [];
    for await (const e of copy.scan({ prefix: ['a', w] })) a.push(e.value);
    for await (const e of copy.scan({ prefix: ['b', w] })) b.push(e.value);
    assert.deepEqual(a, b, `writer ${w}: a commit is whole or absent`);
    assert.ok(a.length >= before[w] + 1, `writer ${w}: ${a.length} commits in the copy, ${before[w] + 1} acknowledged before it`);
    assert.ok(during[w] > before[w], `writer ${w} went on committing during the backup`);
  }
  let bulk = 0;
  for await (const e of copy.scan({ prefix: ['bulk'] })) bulk += e.value.length === 100 ? 1 : 0;
  assert.equal(bulk, 40_000);
});

const ETCD_ONLY = { skip: { sqlite: 'about etcd' } };

engineTest('a copy file -> etcd -> file gives back the same entries and queued messages', ETCD_ONLY, async (t, etcd) => {
  const dir = h.tmpDir(t);
  const first = path.join(dir, 'first.db');
  const last = path.join(dir, 'last.db');
  const source = opened(t, first);
  await fill(source);
  const want = await contents(source);
  const middle = etcd.path(t);
  assert.deepEqual(await copyDatabase(first, middle), { entries: 4, messages: 3 });
  assert.deepEqual(await copyDatabase(middle, last), { entries: 4, messages: 3 });
  assert.deepEqual(await contents(opened(t, middle)), want);
  const back = opened(t, last);
  assert.deepEqual(await contents(back), want);
  assert.deepEqual(await entries(back), await entries(source));
  // A copied message is delivered as it was sent.
  const got = await new Promise((resolve) => {
    const c = back.consume(async (m) => { if (m.job === 1) { resolve(m); c.stop(); } });
  });
  assert.deepEqual(got, { job: 1 });
});

engineTest('a copy refuses a destination that holds data before writing anything', async (t, engine) => {
  const from = path.join(h.tmpDir(t), 'from.db');
  await fill(opened(t, from));
  const to = engine.path(t);
  const dest = opened(t, to);
  await dest.put(['mine'], 'kept');
  await assert.rejects(copyDatabase(from, to), { code: 'NotEmpty', message: /not empty/ });
  assert.equal((await entries(dest)).length, 1);
  await assert.rejects(copyDatabase(path.join(path.dirname(from), 'missing.db'), to),
    { code: 'NotFound', message: /missing\.db does not exist/ });
  assert.equal(fs.existsSync(path.join(path.dirname(from), 'missing.db')), false);
});

test('export then import into an empty database gives every value back exactly', async (t) => {
  const dir = h.tmpDir(t);
  const store = opened(t, path.join(dir, 'a.db'));
  const sparse = [1, , 3]; // eslint-disable-line no-sparse-arrays
  const cyclic = { name: 'loop' };
  cyclic.self = cyclic;
  const values = [
    'text', -0, 1.5, 2n ** 70n, true, null, undefined, NaN, Infinity, [1, 'two', [3]], sparse,
    { nested: { deep: [null] } }, { bytes: 'AAA=' }, new Date(0), new Map([['k', new Set([1])]]),
    new Float64Array([1.5, -0]), new Uint8Array([1, 2]), Buffer.from('buf'), new U64(5n),
    /re/g, new Error('boom'), { undef: undefined }, [undefined], cyclic,
  ];
  const batch = store.write();
  values.forEach((v, i) => batch.put(['v', i], v));
  await batch.commit();
  await store.put(['t', 'expires'], 'soon', { expireIn: HOUR });
  // A key that is not a tuple and a message payload that is not V8, both
  // written through the raw functions.
  await h.write(store[require('../../lib/store').INTERNALS]().db, {
    mutations: [h.setBytes('\xff raw', 'r')],
    enqueues: [{ payload: h.b('not v8'), deadlineMs: Date.now() + HOUR }],
  });
  await store.send(new Date(5), { retryDelays: [3], fallbackKeys: [['f']] });
  const lines = [];
  await exportLines(store, [], async (line) => { lines.push(line); });
  const other = opened(t, path.join(dir, 'b.db'));
  assert.deepEqual(await importLines(other, Readable.from(lines.map((l) => `${l}\n`))),
    { entries: values.length + 2, messages: 2 });
  assert.deepEqual(await entries(other), await entries(store));
  assert.deepEqual(await contents(other), await contents(store));
  for (const e of await entries(other)) {
    if (e.keyBytes[0] !== 0xff) continue;
    assert.equal(Buffer.from(e.value).toString(), 'r');
  }
  // Only values JSON keeps exactly are written as JSON.
  const asJson = lines.filter((l) => l.includes('"value":')).length;
  assert.ok(asJson >= 10 && asJson < values.length, `${asJson} JSON values`);
  // A prefix exports only its entries, and no messages.
  const some = [];
  await exportLines(store, ['t'], async (line) => { some.push(line); });
  assert.deepEqual(some.slice(1).map((l) => JSON.parse(l).key), [['t', 'expires']]);
});

test('a malformed import line stops the import with its number; the lines before it stay', async (t) => {
  const store = opened(t, path.join(h.tmpDir(t), 'a.db'));
  const header = '{"format":"kvstore-export","version":1}';
  const good = Array.from({ length: 150 }, (_, i) => JSON.stringify({ key: ['k', i], value: i }));
  const cases = [
    [[header, ...good, '{"key":["x"],"value":1'], 152, /not valid JSON/],
    [[header, '{"key":"x","value":1}'], 2, /"key" must be a JSON array/],
    [[header, '{"key":["x"],"valueV8":"!!"}'], 2, /base64/],
    [[header, '{"message":1,"dueAt":-5}'], 2, /"dueAt" must be a time/],
    [[header, '{"nothing":1}'], 2, /must hold "key"/],
    [[header, `{"key":["x"],"value":"${'v'.repeat(70000)}"}`], 2, /more than the 65536/],
    [[header, '{"message":1,"dueAt":0,"retryDelays":[1,2,3,4,5,6,7,8,9,10,11]}'], 2, /at most 10 delays/],
    [[header, '{"message":1,"dueAt":0,"retryDelays":[3600001]}'], 2, /delays of at most 3600000 ms/],
    [['{"format":"other"}'], 1, /first line must name the format/],
    [['{"format":"kvstore-export","version":9}'], 1, /version 9/],
  ];
  for (const [lines, lineNo, fault] of cases) {
    await assert.rejects(importLines(store, Readable.from(lines.map((l) => `${l}\n`))), (err) => {
      assert.equal(err.code, 'MalformedInput');
      assert.match(err.message, new RegExp(`^line ${lineNo}: `));
      assert.match(err.message, fault);
      return true;
    });
  }
  const kept = await entries(store);
  assert.equal(kept.length, 150);
});

test('kvstore backup, copy, export and import on the command line', async (t) => {
  const dir = h.tmpDir(t);
  const db = path.join(dir, 'a.db');
  await fill(opened(t, db));
  const run = (args, input) => spawnSync(process.execPath, [CLI, ...args], { input, encoding: 'utf8' });
  let r = run([db, 'backup', path.join(dir, 'b.db')]);
  assert.equal(r.status, 0, r.stderr);
  assert.equal(r.stderr, ''); // no progress when standard error is not a terminal
  r = run([db, 'backup', path.join(dir, 'b.db')]);
  assert.equal(r.status, 1);
  assert.match(r.stderr, /already exists/);
  assert.equal(run([db, 'backup', path.join(dir, 'b.db'), '--force']).status, 0);
  r = run([db, 'copy', path.join(dir, 'c.db')]);
  assert.deepEqual(JSON.parse(r.stdout), { entries: 4, messages: 3 });
  const exported = run([db, 'export']);
  assert.equal(exported.status, 0, exported.stderr);
  r = run([path.join(dir, 'd.db'), 'import'], exported.stdout);
  assert.equal(r.status, 0, r.stderr);
  assert.deepEqual(JSON.parse(r.stdout), { entries: 4, messages: 3 });
  const lines = (text) => sortedMessages(text.split('\n'));
  assert.deepEqual(lines(run([path.join(dir, 'd.db'), 'export']).stdout), lines(exported.stdout));
  r = run([path.join(dir, 'e.db'), 'import'], `${exported.stdout.split('\n')[0]}\n{"key":[1]}\n`);
  assert.equal(r.status, 1);
  assert.match(r.stderr, /^kvstore: line 2: the line has no "value"/);
  r = run([path.join(dir, 'missing.db'), 'export']);
  assert.equal(r.status, 1);
  assert.equal(r.stderr, `kvstore: no database at ${path.join(dir, 'missing.db')}\n`);
  assert.equal(run([db, 'export', '--force']).status, 2);
});

test('an export removes the private copy a killed process left behind, and keeps a running one\'s', async (t) => {
  const dir = h.tmpDir(t);
  const db = path.join(dir, 'a.db');
  await fill(opened(t, db));
  const tmp = path.join(dir, 'tmp');
  const gone = spawnSync(process.execPath, ['-e', '']).pid; // a process that has ended
  for (const pid of [gone, process.pid]) {
    fs.mkdirSync(path.join(tmp, `kvstore-snapshot-${pid}-x`), { recursive: true });
    fs.writeFileSync(path.join(tmp, `kvstore-snapshot-${pid}-x`, 'snapshot.db'), 'left behind');
  }
  const r = spawnSync(process.execPath, [CLI, db, 'export'], { encoding: 'utf8', env: { ...process.env, TMPDIR: tmp } });
  assert.equal(r.status, 0, r.stderr);
  assert.deepEqual(fs.readdirSync(tmp), [`kvstore-snapshot-${process.pid}-x`]);
});

test('the progress line draws on a terminal only, at most a few times a second', () => {
  let clock = 0;
  const writes = [];
  const tty = { isTTY: true, write: (s) => writes.push(s) };
  const p = terminalProgress('copy', { stream: tty, now: () => clock });
  for (let done = 100; done <= 1000; done += 100) {
    clock += 100;
    p({ done, total: 1000 });
  }
  p.end();
  // Ten calls over one second: three redraws 300 ms apart, then the final
  // figures and the line's end.
  assert.equal(writes.length, 5);
  assert.match(writes[0], /copy: 300 of 1,000 entries, 1,000\/s, 0:01 left$/);
  assert.match(writes[3], /copy: 1,000 of 1,000 entries, 1,000\/s, 0:00 left$/);
  assert.equal(writes[4], '\n');
  assert.equal(terminalProgress('copy', { stream: { isTTY: false, write() {} } }), undefined);
  assert.equal(terminalProgress('copy', { stream: tty, quiet: true }), undefined);
});

engineTest('an etcd source compacted past the revision of a copy under way fails it with a clear error', ETCD_ONLY, async (t, etcd) => {
  const { snapshotPages } = require('../../lib/copy');
  const store = opened(t, etcd.path(t));
  // More than one page of entries.
  for (let i = 0; i < 1100; i += 100) {
    const batch = store.write();
    for (let j = i; j < i + 100; j++) batch.put(['k', j], j);
    await batch.commit();
  }
  const pages = snapshotPages(store[require('../../lib/store').INTERNALS]());
  assert.equal((await pages.next()).value.entries.length, 1000);
  await store.put(['later'], 1);
  const status = await etcd.cluster.call(0, '/v3/maintenance/status', {});
  await etcd.cluster.call(0, '/v3/kv/compaction', { revision: status.header.revision, physical: true });
  await assert.rejects(pages.next(), { code: 'Compacted', message: /compacted it away while the copy ran/ });
});
