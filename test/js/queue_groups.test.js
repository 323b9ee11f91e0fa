'use strict';
// Consumers and finishes that meet at a file database together: the
// primary hands several due messages out in one go and commits finishes
// that wait together as one group. Each consumer must still get the
// earliest message left in the order it asked, and each finish its own
// outcome, settled only once it is committed.
const test = require('node:test');
const assert = require('node:assert/strict');
const v8 = require('node:v8');
const h = require('./helpers');
const { engineTest } = require('./engines');
const { kv, b, exact } = h;

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
const within = (p, ms, value = 'pending') => Promise.race([p, sleep(ms).then(() => value)]);
const readKey = async (db, key) => (await h.read(db, [exact(key)])).ranges[0].values[0];

function fileDb(t, engine) {
  const file = engine.path(t);
  const db = kv.open(file, undefined, false);
  const observer = kv.open(file, undefined, false); // a second connection to the file
  t.after(() => { kv.close(db, false); kv.close(observer, false); });
  return { db, observer };
}

engineTest('messages that fall due together go to the waiting consumers in the order they asked', async (t, engine) => {
  const { db } = fileDb(t, engine);
  const N = 16;
  const waiting = [];
  // Calls reach the database in the order they are made.
  for (let i = 0; i < N; i++) waiting.push(kv.dequeueNextMessage(db, false));
  // One write makes all of them due at once, out of enqueue order.
  const now = Date.now();
  const order = Array.from({ length: N }, (_, i) => (i * 7) % N);
  await h.write(db, { enqueues: order.map((i) => ({ payload: b(`m${i}`), deadlineMs: now - 1000 + i })) });
  const got = await Promise.all(waiting);
  assert.deepEqual(got.map((m) => m.bytes.toString()), Array.from({ length: N }, (_, i) => `m${i}`));
  assert.equal(new Set(got.map((m) => m.messageId)).size, N);
});

engineTest('finishes in flight together each keep their own outcome and settle only once committed', async (t, engine) => {
  const { db, observer } = fileDb(t, engine);
  const payload = (name) => v8.serialize(name);
  // A message whose only retry is used up by a first failure.
  await h.write(db, { enqueues: [{ payload: payload('spent'), deadlineMs: 0, backoffSchedule: [1], keysIfUndelivered: [b('fallback-spent')] }] });
  const first = await kv.dequeueNextMessage(db, false);
  await kv.finishMessage(db, first.messageId, false, false);
  await sleep(20); // due again
  await h.write(db, {
    enqueues: [
      ...['ok0', 'ok1', 'ok2'].map((name) => ({ payload: payload(name), deadlineMs: 0, keysIfUndelivered: [b(`fallback-${name}`)] })),
      { payload: payload('retry'), deadlineMs: 0, backoffSchedule: [1, 1], keysIfUndelivered: [b('fallback-retry')] },
    ],
  });
  const held = new Map();
  for (let i = 0; i < 5; i++) {
    const m = await kv.dequeueNextMessage(db, false);
    held.set(v8.deserialize(m.bytes), m.messageId);
  }
  assert.deepEqual([...held.keys()].sort(), ['ok0', 'ok1', 'ok2', 'retry', 'spent']);

  const spentAtSettle = {};
  const finish = (name, success) => kv.finishMessage(db, held.get(name), success, false).then(async (r) => {
    spentAtSettle[name] = (await readKey(observer, 'fallback-spent'))?.value;
    return r;
  });
  const results = await Promise.allSettled([
    finish('ok0', true), finish('retry', false), finish('ok1', true), finish('spent', false), finish('ok2', true),
    kv.finishMessage(db, 4294967295, true, false), // never handed out
  ]);
  assert.deepEqual(results.slice(0, 5).map((r) => r.status), Array(5).fill('fulfilled'));
  assert.equal(results[5].reason?.message, 'message not found');
  // The message given up was under its fallback key by the time its finish settled.
  assert.deepEqual(spentAtSettle.spent, payload('spent'));
  const spent = await readKey(db, 'fallback-spent');
  assert.equal(spent.encoding, 'VeV8');
  for (const name of ['ok0', 'ok1', 'ok2', 'retry']) assert.equal(await readKey(db, `fallback-${name}`), undefined, name);

  // Only the failed message with a retry left comes back.
  const again = await kv.dequeueNextMessage(db, false);
  assert.equal(v8.deserialize(again.bytes), 'retry');
  await kv.finishMessage(db, again.messageId, true, false);
  assert.equal(await within(kv.dequeueNextMessage(db, false), 300), 'pending');
});
