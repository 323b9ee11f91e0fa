'use strict';
// dequeueNextMessage and finishMessage end to end: messages enqueued by
// atomic writes (protobufjs-encoded), delivered, retried, given up under
// their fallback keys, across services and processes on one file.
const test = require('node:test');
const assert = require('node:assert/strict');
const v8 = require('node:v8');
const h = require('./helpers');
const { engineTest } = require('./engines');
const { kv, b, exact } = h;

const enqueue = (db, payload, opts = {}) => h.write(db, {
  enqueues: [{
    payload, deadlineMs: opts.deadlineMs ?? Date.now(), keysIfUndelivered: opts.keys ?? [],
    backoffSchedule: opts.schedule ?? [],
  }],
});
const readKey = async (db, key) => (await h.read(db, [exact(key)])).ranges[0].values[0];
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
// Settles with `value` when `p` has not settled within `ms`.
const within = (p, ms, value = 'pending') => Promise.race([p, sleep(ms).then(() => value)]);

engineTest('a due message is delivered once as { bytes, messageId }, and finished with success is gone', async (t, engine) => {
  const db = engine.open(t);
  const payload = v8.serialize({ job: 1 });
  await enqueue(db, payload);
  const m = await kv.dequeueNextMessage(db, false);
  assert.deepEqual(Object.keys(m), ['bytes', 'messageId']);
  assert.ok(Buffer.isBuffer(m.bytes));
  assert.deepEqual(m.bytes, payload);
  assert.equal(await kv.finishMessage(db, m.messageId, true, false), undefined);
  await assert.rejects(kv.finishMessage(db, m.messageId, true, false), { message: 'message not found', code: 'GenericFailure' });
  // Nothing else is delivered: a second dequeue is still waiting.
  assert.equal(await within(kv.dequeueNextMessage(db, false), 300), 'pending');
});

engineTest('two due messages go to two consumers, in due order, with different ids; an empty payload is an empty Buffer', async (t, engine) => {
  const db = engine.open(t);
  const now = Date.now();
  await enqueue(db, b('second'), { deadlineMs: now - 10 });
  await enqueue(db, Buffer.alloc(0), { deadlineMs: now - 20 });
  const m1 = await kv.dequeueNextMessage(db, false);
  const m2 = await kv.dequeueNextMessage(db, false);
  assert.equal(m1.bytes.length, 0);
  assert.ok(Buffer.isBuffer(m1.bytes));
  assert.deepEqual(m2.bytes, b('second'));
  assert.notEqual(m1.messageId, m2.messageId);
});

engineTest('a message is not delivered before its deadline', async (t, engine) => {
  const db = engine.open(t);
  const due = Date.now() + 400;
  await enqueue(db, b('later'), { deadlineMs: due });
  const m = await kv.dequeueNextMessage(db, false);
  assert.ok(Date.now() >= due, `delivered ${due - Date.now()} ms early`);
  assert.deepEqual(m.bytes, b('later'));
});

engineTest('a failed message is retried after each delay, then given up under its fallback keys as V8 without expiry', async (t, engine) => {
  const db = engine.open(t);
  const payload = v8.serialize('undeliverable');
  const before = (await enqueue(db, payload, { schedule: [50, 100], keys: [b('fallback-a'), b('fallback-b')] })).versionstamp;
  const deliveries = [];
  for (let i = 0; i < 3; i++) {
    const m = await kv.dequeueNextMessage(db, false);
    deliveries.push(Date.now());
    assert.deepEqual(m.bytes, payload);
    await kv.finishMessage(db, m.messageId, false, false);
  }
  assert.ok(deliveries[1] - deliveries[0] >= 45 && deliveries[2] - deliveries[1] >= 95, JSON.stringify(deliveries));
  for (const key of ['fallback-a', 'fallback-b']) {
    const e = await readKey(db, key);
    assert.equal(e.encoding, 'VeV8');
    assert.deepEqual(e.value, payload);
    assert.ok(Buffer.compare(e.versionstamp, before) > 0);
  }
  assert.equal(await within(kv.dequeueNextMessage(db, false), 300), 'pending');
});

engineTest('finishMessage ignores its database id; after close it rejects "Database is closed." and waiting dequeues resolve undefined', async (t, engine) => {
  const db = kv.open(engine.path(t), undefined, false);
  await enqueue(db, b('one'));
  await enqueue(db, b('two'));
  const m1 = await kv.dequeueNextMessage(db, false);
  const m2 = await kv.dequeueNextMessage(db, false);
  assert.equal(await kv.finishMessage(db + 1000, m1.messageId, true, false), undefined);
  const waiting = kv.dequeueNextMessage(db, false);
  await sleep(50); // the call has reached the database (an id closed before it looks is "db not found")
  kv.close(db, false);
  assert.equal(await waiting, undefined);
  await assert.rejects(kv.finishMessage(db, m2.messageId, true, false), { message: 'Database is closed.' });
  await assert.rejects(kv.finishMessage(db, m2.messageId, true, false), { message: 'message not found' });
  await assert.rejects(kv.dequeueNextMessage(db, false), { message: 'db not found', code: 'GenericFailure' });
});

engineTest('message ids count from 0 across databases; log lines', (t, engine) => {
  const r = h.runChild(`
    (async () => {
      const dbs = [kv.open(${JSON.stringify(engine.path(t))}, undefined, false), kv.open(${JSON.stringify(engine.path(t))}, undefined, false)];
      for (const db of dbs) await h.write(db, { enqueues: [{ payload: h.b('p'), deadlineMs: Date.now() }] });
      const a = await kv.dequeueNextMessage(dbs[0], true);
      const b = await kv.dequeueNextMessage(dbs[1], true);
      await kv.finishMessage(7, b.messageId, false, true);
      await kv.finishMessage(7, 99, true, true).catch((e) => console.log('rejected: ' + e.message));
      const waiting = kv.dequeueNextMessage(dbs[0], true);
      await new Promise((resolve) => setTimeout(resolve, 50));
      kv.close(dbs[0], false);
      await waiting;
      console.log('ids ' + a.messageId + ' ' + b.messageId);
    })();
  `);
  assert.equal(r.status, 0, r.stderr);
  assert.deepEqual(r.stdout.trim().split('\n'), [
    '[napi] dequeue_next_message: db_id=0',
    '[napi] dequeue_next_message: received message db_id=0 message_id=0',
    '[napi] dequeue_next_message: db_id=1',
    '[napi] dequeue_next_message: received message db_id=1 message_id=1',
    '[napi] finish_message db_id=7 message_id=1 success=false',
    '[napi] finish_message db_id=7 message_id=99 success=true',
    'rejected: message not found',
    '[napi] dequeue_next_message: db_id=0',
    '[napi] dequeue_next_message: no messages! db_id=0',
    'ids 0 1',
  ]);
});

engineTest('two opens of one file share the wake-up: an enqueue through one reaches a consumer of the other at once', async (t, engine) => {
  const file = engine.path(t);
  const a = kv.open(file, undefined, false);
  const c = kv.open(file, undefined, false);
  t.after(() => { kv.close(a, false); kv.close(c, false); });
  const waiting = kv.dequeueNextMessage(c, false);
  await sleep(50);
  await enqueue(a, b('via a'));
  const m = await within(waiting, 2000);
  assert.notEqual(m, 'pending', 'not delivered within 2 s');
  assert.deepEqual(m.bytes, b('via a'));
  await kv.finishMessage(a, m.messageId, true, false);
});

engineTest('a message enqueued by another process reaches a waiting consumer promptly', async (t, engine) => {
  const file = engine.path(t);
  const db = kv.open(file, undefined, false);
  t.after(() => kv.close(db, false));
  const waiting = kv.dequeueNextMessage(db, false);
  const r = h.runChild(`
    (async () => {
      const db = kv.open(${JSON.stringify(engine.via(file, 1))}, undefined, false);
      await h.write(db, { enqueues: [{ payload: h.b('from afar'), deadlineMs: Date.now() }] });
      kv.close(db, false);
    })();
  `);
  assert.equal(r.status, 0, r.stderr);
  const m = await within(waiting, 3000);
  assert.notEqual(m, 'pending', 'not delivered within 3 s');
  assert.deepEqual(m.bytes, b('from afar'));
});

engineTest('a message held by a process killed with -9 is delivered again once its lease lapses', async (t, engine) => {
  const file = engine.path(t);
  const child = await h.holdMessageInChild(engine.via(file, 1), 'survivor', [1]);
  child.kill('SIGKILL');
  await new Promise((resolve) => child.once('exit', resolve));
  const killedAt = Date.now();
  await sleep(5100); // the lease
  const db = kv.open(file, undefined, false); // its start-up cleanup takes the message back
  t.after(() => kv.close(db, false));
  const m = await within(kv.dequeueNextMessage(db, false), 3000);
  assert.notEqual(m, 'pending');
  assert.deepEqual(m.bytes, b('survivor'));
  assert.ok(Date.now() - killedAt >= 5000);
  await kv.finishMessage(db, m.messageId, true, false);
});

test('a waiting dequeue keeps the process alive, unless its third argument is false', () => {
  for (const [extra, ends] of [['', false], [', undefined', false], [', false', true]]) {
    const r = h.runChild(`
      const db = kv.open(':memory:', undefined, false);
      kv.dequeueNextMessage(db, false${extra}).then(() => console.log('answered'));
    `, { timeout: ends ? 60000 : 3000 }); // one that ends may start slowly (emulation, a busy machine)
    assert.equal(r.signal === null, ends, `dequeueNextMessage(db, false${extra}): ${r.signal ?? r.status}`);
    assert.equal(r.stdout, '');
  }
});

engineTest('keys written with an expiry are removed shortly after it', async (t, engine) => {
  const db = engine.open(t);
  const expireAtMs = Date.now() + 200;
  await h.write(db, {
    mutations: [
      { ...h.setBytes('short', 'x'), expireAtMs },
      h.setBytes('kept', 'y'),
    ],
  });
  assert.ok(await readKey(db, 'short'), 'gone before its instant');
  const deadline = Date.now() + 3000;
  while ((await readKey(db, 'short')) && Date.now() < deadline) await sleep(50);
  assert.equal(await readKey(db, 'short'), undefined, 'still there 3 s later');
  assert.ok(Date.now() >= expireAtMs);
  assert.ok(await readKey(db, 'kept'));
});

engineTest('10,000 waiting dequeues occupy no thread; the database keeps serving; close answers all of them', async (t, engine) => {
  const threads = () => require('node:fs').readdirSync('/proc/self/task').length;
  const db = kv.open(engine.path(t), undefined, false);
  const other = kv.open(engine.path(t), undefined, false);
  // The task runtime starts its threads as calls come; let it start them all.
  await Promise.all(Array.from({ length: 256 }, () => kv.dequeueNextMessage(12345, false).catch(() => {})));
  const before = threads();
  const waiting = [];
  for (let i = 0; i < 10000; i++) waiting.push(kv.dequeueNextMessage(db, false));
  await h.write(db, { mutations: [h.setBytes('k', 'v')] });
  assert.ok(await readKey(db, 'k'));
  await h.write(other, { mutations: [h.setBytes('k', 'v')] });
  assert.ok(threads() <= before + 2, `${before} -> ${threads()} threads`);
  await enqueue(db, b('one'));
  kv.close(db, false);
  kv.close(other, false);
  // A call whose body had not looked the id up yet when close removed it
  // (possible on a loaded machine) is "db not found"; every other one ends
  // with undefined, but for the one that may have received the message.
  const results = await Promise.allSettled(waiting);
  const outcome = (r) => (r.status === 'rejected' ? r.reason.message : r.value === undefined ? 'undefined' : 'message');
  const counts = {};
  for (const r of results) counts[outcome(r)] = (counts[outcome(r)] || 0) + 1;
  assert.ok((counts.message || 0) <= 1, JSON.stringify(counts));
  assert.equal((counts.undefined || 0) + (counts['db not found'] || 0) + (counts.message || 0), 10000, JSON.stringify(counts));
  assert.ok(counts.undefined > 0, JSON.stringify(counts));
});
