'use strict';
// Watches through the module's functions: startWatch, dequeueNextWatchMessage
// and endWatch against real databases, requests encoded by protobufjs.
const test = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');
const { spawnSync } = require('node:child_process');
const h = require('./helpers');
const { engineTest } = require('./engines');
const { kv, b } = h;

const watchRequest = (keys) => h.encode('Watch', { keys: keys.map((k) => ({ key: b(k) })) });
const start = (db, keys) => kv.startWatch(db, watchRequest(keys), false);

// The next report as one string per key: "key=value" (bytes values),
// "-" for a key without an entry; `undefined` once the watch has ended.
async function next(watchId) {
  const buf = await kv.dequeueNextWatchMessage(0, watchId, false);
  if (buf === undefined) return undefined;
  const out = h.decode('WatchOutput', buf);
  assert.equal(out.status, 1);
  return out.keys.map((k) => {
    assert.equal(k.changed, true, 'every key is reported as changed');
    return k.entry ? `${k.entry.key}=${k.entry.value}` : '-';
  });
}

const set = (db, key, value) => h.write(db, { mutations: [h.setBytes(key, value)] });

// Settles with 'pending' if `promise` has not settled within `ms`.
const within = (promise, ms) => {
  let timer;
  return Promise.race([promise, new Promise((r) => { timer = setTimeout(() => r('pending'), ms); })])
    .finally(() => clearTimeout(timer));
};

engineTest('a watch reports every key at once and after each change, in request order, duplicates included', async (t, engine) => {
  const db = kv.open(engine.path(t), undefined, false);
  t.after(() => kv.close(db, false));
  await set(db, 'a', '1');
  const w = await start(db, ['a', 'missing', 'a', '']);
  assert.deepEqual(await next(w), ['a=1', '-', 'a=1', '-']);

  const pending = next(w);
  await set(db, 'unwatched', 'x');
  assert.equal(await within(pending, 50), 'pending', 'a commit on another key wakes nobody');
  await set(db, 'missing', '2');
  assert.deepEqual(await pending, ['a=1', 'missing=2', 'a=1', '-']);

  // Several commits before the next poll: one report with the latest entries.
  await set(db, 'a', '3');
  await h.write(db, { mutations: [{ key: b('a'), mutationType: h.MutationType.MDelete }] });
  await set(db, '', 'e');
  assert.deepEqual(await next(w), ['-', 'missing=2', '-', '=e']);

  assert.equal(kv.endWatch(db, w, false), undefined);
  await assert.rejects(next(w), { message: 'watch not found', code: 'GenericFailure' });
  assert.equal(kv.endWatch(db, w, false), undefined, 'ending a gone watch is silent');
});

engineTest('watch ids count from 0 across databases; a failed start uses none', (t, engine) => {
  const r = h.runChild(`
    (async () => {
      const a = kv.open(${JSON.stringify(engine.path(t))}, undefined, false);
      const b = kv.open(${JSON.stringify(engine.path(t))}, undefined, false);
      const req = h.encode('Watch', { keys: [{ key: h.b('k') }] });
      const ids = [await kv.startWatch(a, req, false), await kv.startWatch(b, req, false)];
      await kv.startWatch(4000000000, req, false).catch(() => {});
      await kv.startWatch(a, Buffer.from([0x0a]), false).catch(() => {});
      ids.push(await kv.startWatch(b, req, false));
      console.log(JSON.stringify(ids));
      kv.close(a, false);
      kv.close(b, false);
    })();
  `);
  assert.equal(r.status, 0, r.stderr);
  assert.deepEqual(JSON.parse(r.stdout), [0, 1, 2]);
});

engineTest('a watch of no keys yields one empty report, then undefined once, then "watch not found"', async (t, engine) => {
  const db = kv.open(engine.path(t), undefined, false);
  t.after(() => kv.close(db, false));
  const w = await start(db, []);
  assert.deepEqual(await next(w), []);
  assert.equal(await next(w), undefined);
  await assert.rejects(next(w), { message: 'watch not found' });
});

engineTest('a waiting dequeue holds the watch: a second one is refused and endWatch does nothing', { timeout: 10000 }, async (t, engine) => {
  const db = kv.open(engine.path(t), undefined, false);
  t.after(() => kv.close(db, false));
  const w = await start(db, ['k']);
  await next(w);
  // The two calls' bodies run as tasks, in either order: whichever takes
  // the stream first waits, the other is refused.
  const calls = [next(w), next(w)];
  const refused = await Promise.any(calls.map((call, i) => call.then(
    () => { throw new Error(`call ${i} resolved`); },
    (err) => { assert.equal(err.message, 'watch not found'); return i; })));
  const waiting = calls[1 - refused];
  kv.endWatch(db, w, false);
  await set(db, 'k', 'v');
  assert.deepEqual(await waiting, ['k=v'], 'the watch went on');
  kv.endWatch(db, w, false);
  await assert.rejects(next(w), { message: 'watch not found' });
});

engineTest('a failed read rejects the dequeue once with its message and ends the watch',
  { skip: { etcd: 'writes a malformed row into the SQLite file' } }, async (t) => {
  const file = path.join(h.tmpDir(t), 'bad.db');
  const db = kv.open(file, undefined, false);
  t.after(() => kv.close(db, false));
  // The bad row is written by another process (the sqlite3 shell): a second
  // SQLite library in this one would take the locks the addon's connection
  // relies on.
  const child = spawnSync('sqlite3', [file, "insert into kv (k, v, v_encoding, version) values (x'6b', x'', 9, 1)"],
    { encoding: 'utf8' });
  if (child.error?.code === 'ENOENT') {
    t.skip('the sqlite3 shell is not installed');
    return;
  }
  assert.equal(child.status, 0, child.stderr);
  const w = await start(db, ['k']);
  await assert.rejects(next(w), { message: 'The value encoding 9 is unknown.', code: 'GenericFailure' });
  await assert.rejects(next(w), { message: 'watch not found' });
});

engineTest('opens of one file share notifications; a read-only open is woken by a write through another', async (t, engine) => {
  const file = engine.path(t);
  const writer = kv.open(file, undefined, false);
  const other = kv.open(file, undefined, false);
  const readonly = kv.open(engine.readOnly(file), undefined, false);
  t.after(() => [writer, other, readonly].forEach((db) => kv.close(db, false)));
  const onOther = await start(other, ['k']);
  const onReadonly = await start(readonly, ['k']);
  assert.deepEqual(await next(onOther), ['-']);
  assert.deepEqual(await next(onReadonly), ['-']);
  const waiting = [next(onOther), next(onReadonly)];
  await set(writer, 'k', 'v');
  assert.deepEqual(await Promise.all(waiting), [['k=v'], ['k=v']]);
});

engineTest('closing a database ends its watches at once: waiting, between polls and never polled', async (t, engine) => {
  const db = kv.open(engine.path(t), undefined, false);
  const waiting = await start(db, ['k']);
  const between = await start(db, ['k']);
  const fresh = await start(db, ['k']);
  await next(waiting);
  await next(between);
  const pending = next(waiting);
  kv.close(db, false);
  assert.equal(await within(pending, 2000), undefined);
  assert.equal(await next(between), undefined);
  assert.equal(await next(fresh), undefined);
  for (const w of [waiting, between, fresh]) await assert.rejects(next(w), { message: 'watch not found' });
});

engineTest('a process whose only pending work is a waiting watch exits after close, and exit while it waits is clean', (t, engine) => {
  for (const [end, stdout] of [['kv.close(db, false)', 'undefined\n'], ['process.exit(0)', '']]) {
    const r = h.runChild(`
      const db = kv.open(${JSON.stringify(engine.path(t))}, undefined, false);
      (async () => {
        const w = await kv.startWatch(db, h.encode('Watch', { keys: [{ key: h.b('k') }] }), false);
        await kv.dequeueNextWatchMessage(db, w, false);
        kv.dequeueNextWatchMessage(db, w, false).then((v) => console.log(String(v)));
        setTimeout(() => ${end}, 50);
      })();
    `, { timeout: 60000 });
    assert.equal(r.signal, null, `${end}: the process hung or crashed`);
    assert.equal(r.status, 0, r.stderr);
    assert.equal(r.stdout, stdout);
  }
});

engineTest('diagnostic lines of the watch functions', (t, engine) => {
  const r = h.runChild(`
    (async () => {
      const db = kv.open(${JSON.stringify(engine.path(t))}, undefined, false);
      const w = await kv.startWatch(db, h.encode('Watch', { keys: [{ key: h.b('k') }] }), true);
      await kv.dequeueNextWatchMessage(db, w, true);
      kv.endWatch(db, w, true);
      await kv.startWatch(77, h.encode('Watch', { keys: [] }), true).catch(() => {});
      kv.close(db, false);
    })();
  `);
  assert.equal(r.status, 0, r.stderr);
  assert.equal(r.stdout, [
    '[napi] start_watch: db_id=0 watch_pb=Watch {',
    '    keys: [',
    '        WatchKey {',
    '            key: [107],',
    '        },',
    '    ],',
    '}',
    '[napi] dequeue_next_watch_message: db_id=0 watch_id=0',
    '[napi] end_watch: db_id=0 watch_id=0',
    '[napi] start_watch: db_id=77 watch_pb=Watch {',
    '    keys: [],',
    '}',
    '',
  ].join('\n'));
});

engineTest('a watch of an expiring key reports its removal', async (t, engine) => {
  const db = kv.open(engine.path(t), undefined, false);
  t.after(() => kv.close(db, false));
  await h.write(db, { mutations: [{ ...h.setBytes('k', 'v'), expireAtMs: String(Date.now() + 300) }] });
  const w = await start(db, ['k']);
  assert.deepEqual(await next(w), ['k=v']);
  assert.deepEqual(await within(next(w), 5000), ['-']);
});

for (const readOnly of [false, true]) {
  engineTest(`a watch on a ${readOnly ? 'read-only' : 'writable'} open is woken by another process's commit`, async (t, engine) => {
    const file = engine.path(t);
    kv.close(kv.open(file, undefined, false), false); // create it
    const db = kv.open(readOnly ? engine.readOnly(file) : file, undefined, false);
    t.after(() => kv.close(db, false));
    const w = await start(db, ['k']);
    assert.deepEqual(await next(w), ['-']);
    const pending = next(w);
    const r = h.runChild(`
      (async () => {
        const db = kv.open(${JSON.stringify(engine.via(file, 1))}, undefined, false);
        await h.write(db, { mutations: [h.setBytes('k', 'from afar')] });
        kv.close(db, false);
      })();
    `);
    assert.equal(r.status, 0, r.stderr);
    assert.deepEqual(await within(pending, 1000), ['k=from afar']);
  });
}

// Memory is measured in a child process of its own, after a collection.
// A sanitized addon (preloaded runtime) keeps freed memory in quarantine:
// its figures are shown, not checked, and the cycles are fewer.
const sanitized = /lib[at]san/.test(process.env.LD_PRELOAD || '');
const gcPrelude = `
  require('node:v8').setFlagsFromString('--expose-gc');
  const gc = require('node:vm').runInNewContext('gc');
  const rss = () => { gc(); gc(); return process.memoryUsage().rss; };
`;

engineTest('10,000 waiting watches of one key: one commit wakes them all; reads and writes go on', (t, engine) => {
  const r = h.runChild(`${gcPrelude}
    (async () => {
      const N = 10000;
      const db = kv.open(${JSON.stringify(engine.path(t))}, undefined, false);
      const req = h.encode('Watch', { keys: [{ key: h.b('k') }] });
      await kv.close(kv.open(${JSON.stringify(engine.path(t))}, undefined, false), false);
      const before = rss();
      const ids = await Promise.all(Array.from({ length: N }, () => kv.startWatch(db, req, false)));
      await Promise.all(ids.map((w) => kv.dequeueNextWatchMessage(db, w, false)));
      const waiting = ids.map((w) => kv.dequeueNextWatchMessage(db, w, false));
      await new Promise((r) => setTimeout(r, 100));
      const perWatch = (rss() - before) / N;
      const t0 = process.hrtime.bigint();
      const write = h.write(db, { mutations: [h.setBytes('k', 'v')] });
      const other = h.write(db, { mutations: [h.setBytes('other', 'x')] });
      const read = h.read(db, [{ start: h.b('other'), end: h.b('other\\0'), limit: 1 }]);
      const reports = await Promise.all(waiting);
      const ms = Number(process.hrtime.bigint() - t0) / 1e6;
      await write;
      await other;
      const seen = (await read).ranges[0].values.length;
      const values = new Set(reports.map((buf) => h.decode('WatchOutput', buf).keys[0].entry.value.toString()));
      console.log(JSON.stringify({ perWatch, ms, values: [...values], seen }));
      kv.close(db, false);
    })();
  `, { timeout: engine.key === 'sqlite' ? 60000 : 180000 });
  assert.equal(r.status, 0, r.stderr);
  const out = JSON.parse(r.stdout);
  assert.deepEqual(out.values, ['v'], 'every watch reported the commit');
  assert.ok(out.seen <= 1);
  if (!sanitized) assert.ok(out.perWatch < 4096, `${out.perWatch} bytes per waiting watch`);
  t.diagnostic(`10,000 waiting watches: ${Math.round(out.perWatch)} bytes each; all reported within ${out.ms.toFixed(1)} ms`);
});

engineTest('start, poll and end cycles give the memory back', (t, engine) => {
  // Each poll is a read; over the network of a cluster, fewer of them.
  const cycles = sanitized || engine.key !== 'sqlite' ? 10000 : 100000;
  const r = h.runChild(`${gcPrelude}
    (async () => {
      const db = kv.open(${JSON.stringify(engine.path(t))}, undefined, false);
      const reqs = Array.from({ length: 7 }, (_, i) => h.encode('Watch', { keys: [{ key: h.b('k' + i) }, { key: h.b('shared') }] }));
      const cycle = async (i) => {
        const w = await kv.startWatch(db, reqs[i % 7], false);
        await kv.dequeueNextWatchMessage(db, w, false);
        kv.endWatch(db, w, false);
      };
      for (let i = 0; i < 2000; i++) await cycle(i);
      const before = rss();
      for (let i = 0; i < ${cycles}; i++) await cycle(i);
      const after = rss();
      console.log(JSON.stringify({ before, after }));
      kv.close(db, false);
    })();
  `, { timeout: 120000 });
  assert.equal(r.status, 0, r.stderr);
  const { before, after } = JSON.parse(r.stdout);
  t.diagnostic(`${cycles} cycles: resident memory ${before} bytes before, ${after} after`);
  if (!sanitized) assert.ok(after - before < 8 * 1024 * 1024, `resident memory grew from ${before} to ${after} bytes`);
});
