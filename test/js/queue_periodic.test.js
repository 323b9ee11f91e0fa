'use strict';
// The upkeep of a service that stays open: a lease lapsed in another
// process is taken back by this service's cleanup soon after the lease's
// deadline (the cleanup follows the earliest lease deadline, not only its
// once-a-minute period) and delivered to the consumers waiting here.
const assert = require('node:assert/strict');
const h = require('./helpers');
const { engineTest } = require('./engines');
const { kv, b } = h;

engineTest('messages held by a process killed with -9 come back to consumers waiting here about a second after their lease lapses',
  { timeout: 60000 }, async (t, engine) => {
    const file = engine.path(t);
    // Opened before the child takes its messages: this service learns of
    // them only from the child's commits.
    const db = kv.open(file, undefined, false);
    t.after(() => kv.close(db, false));
    const child = await h.holdMessageInChild(engine.via(file, 1), 'taken back', [0], 3);
    const waiting = [1, 2, 3].map(() => kv.dequeueNextMessage(db, false));
    // Long enough for the child to renew its leases at least once.
    await new Promise((resolve) => setTimeout(resolve, 2500));
    child.kill('SIGKILL');
    await new Promise((resolve) => child.once('exit', resolve));
    const killedAt = Date.now();
    const back = await Promise.all(waiting.map((p) => p.then((m) => ({ m, after: Date.now() - killedAt }))));
    for (const { m, after } of back) {
      assert.deepEqual(m.bytes, b('taken back'));
      // Renewed every 2 s (+-10 %) for 5 s, the leases lapse between 2.8 s
      // and 5 s after the kill; the once-a-minute cleanup alone would take
      // about a minute.
      assert.ok(after >= 2500 && after <= 7000, `delivered again ${after} ms after the kill`);
      await kv.finishMessage(db, m.messageId, true, false);
    }
  });

engineTest('a message another open takes while consumers wait here comes back about a second after its lease, should its holder vanish',
  { skip: { sqlite: 'SQLite learns of other commits by its data version, which the test above covers' }, timeout: 30000 },
  async (t, engine) => {
    const file = engine.path(t);
    const db = engine.open(t, file);
    const prefix = file.slice(file.indexOf('/', file.indexOf('://') + 3) + 1).split('?')[0];
    const waiting = kv.dequeueNextMessage(db, false);
    await new Promise((resolve) => setTimeout(resolve, 300));
    // What another open's dequeue leaves in etcd (the message under its
    // running key, leased until `deadline`) when its process then dies.
    const deadline = Date.now() + 1500;
    const b64 = (bytes) => Buffer.from(bytes).toString('base64');
    const key = Buffer.concat([Buffer.from(`${prefix}\0r`), Buffer.from('0123456789abcdef0123456789abcdef')]);
    await engine.cluster.call(0, '/v3/kv/put', {
      key: b64(key), value: b64(JSON.stringify({ p: b64('orphan'), s: [0], k: [], d: String(deadline) })),
    });
    const m = await waiting;
    const late = Date.now() - deadline;
    assert.deepEqual(m.bytes, b('orphan'));
    assert.ok(late >= -50 && late <= 1500, `delivered ${late} ms after the lease's deadline`);
    await kv.finishMessage(db, m.messageId, true, false);
  });
