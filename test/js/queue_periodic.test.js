'use strict';
// The periodic maintenance of a long-running service (about a minute per
// period): a lease lapsed in another process is taken back by this
// service's cleanup and delivered to the consumer waiting here. Slow by
// nature; KVSTORE_FAST_TESTS=1 skips it.
const test = require('node:test');
const assert = require('node:assert/strict');
const h = require('./helpers');
const { engineTest } = require('./engines');
const { kv, b } = h;

const slow = process.env.KVSTORE_FAST_TESTS ? 'slow (KVSTORE_FAST_TESTS is set)' : false;

engineTest('a lease lapsed in a killed process is taken back by the periodic cleanup of a service that stays open',
  { skip: slow, timeout: 120000 }, async (t, engine) => {
    const file = engine.path(t);
    const db = kv.open(file, undefined, false);
    t.after(() => kv.close(db, false));
    const child = await h.holdMessageInChild(engine.via(file, 1), 'taken back', [0]);
    const waiting = kv.dequeueNextMessage(db, false);
    child.kill('SIGKILL');
    const killedAt = Date.now();
    const m = await waiting;
    const after = Date.now() - killedAt;
    assert.deepEqual(m.bytes, b('taken back'));
    // The lease (5 s) lapsed, then a cleanup (every 54 to 66 s) ran.
    assert.ok(after >= 4000 && after <= 75000, `delivered again ${after} ms after the kill`);
    await kv.finishMessage(db, m.messageId, true, false);
  });
