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
