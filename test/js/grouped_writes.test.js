'use strict';
// Writes issued together on a file database: the primary commits the ones
// that wait behind each other as one group. Every write must still get the
// outcome it would have had alone, in call order, and be durable (visible
// to another connection) by the time its promise resolves.
const test = require('node:test');
const assert = require('node:assert/strict');
const v8 = require('node:v8');
const h = require('./helpers');
const { engineTest } = require('./engines');
const { kv, b, MutationType: M, ValueEncoding: VE } = h;

engineTest('writes in flight together keep their own outcomes, in call order, and resolve only once committed', async (t, engine) => {
  const file = engine.path(t);
  const db = kv.open(file, false, false);
  const observer = kv.open(file, false, false); // a second connection to the file
  t.after(() => { kv.close(db, false); kv.close(observer, false); });
  await h.write(db, { mutations: [h.setBytes('taken', 'x')] });

  const N = 64;
  // Every 8th write is refused by its check (the key is already there), and
  // write 13 fails part-way: its Set is followed by a Min on a V8 operand.
  const kindOf = (i) => (i === 13 ? 'error' : i % 8 === 5 ? 'check' : 'ok');
  const seenAtResolve = new Array(N);
  const calls = Array.from({ length: N }, (_, i) => {
    const w = { mutations: [h.setBytes(`k${i}`, `v${i}`)] };
    if (kindOf(i) === 'check') w.checks = [{ key: b('taken') }];
    if (kindOf(i) === 'error') w.mutations.push({ key: b('m'), mutationType: M.MMin, value: { data: v8.serialize(1), encoding: VE.VeV8 } });
    return kv.atomicWrite(db, h.writeRequest(w), false).then(
      async (bytes) => {
        seenAtResolve[i] = (await h.read(observer, [h.exact(`k${i}`)])).ranges[0].values.length;
        return { output: h.decode('AtomicWriteOutput', bytes) };
      },
      (error) => ({ error }));
  });
  const results = await Promise.all(calls);

  let last = Buffer.alloc(10);
  results.forEach((r, i) => {
    switch (kindOf(i)) {
      case 'ok':
        assert.equal(r.output.status, 'AwSuccess', `write ${i}`);
        assert.equal(Buffer.compare(last, r.output.versionstamp), -1, `write ${i} committed out of call order`);
        last = r.output.versionstamp;
        assert.equal(seenAtResolve[i], 1, `write ${i} resolved before its commit was visible`);
        break;
      case 'check':
        assert.equal(r.output.status, 'AwCheckFailure', `write ${i}`);
        assert.equal(seenAtResolve[i], 0);
        break;
      case 'error':
        assert.equal(r.error?.message, "Failed to perform 'min' mutation on a non-U64 operand");
        break;
    }
  });
  const stored = await h.read(db, [{ start: b('k'), end: b('l'), limit: 1000 }]);
  const keys = new Set(stored.ranges[0].values.map((e) => e.key.toString()));
  for (let i = 0; i < N; i++) assert.equal(keys.has(`k${i}`), kindOf(i) === 'ok', `k${i}`);
});
