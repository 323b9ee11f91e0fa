#!/usr/bin/env node
'use strict';
// The cost of the JavaScript layer: store.get and store.put (tuple keys,
// values encoded and decoded, entries built) against the raw functions
// called with requests encoded before the timed loop and results left
// undecoded, at 1 and 64 in flight, in alternating rounds on two in-memory
// databases holding the same keys (in memory, so that the engine's own
// time is smallest and the layer's share largest).
//
// Each line gives the median, over pairs of rounds, of the time the layer
// adds (the raw rate over the layer's, minus one): one round each, the
// order alternating from pair to pair, so that the load of a shared
// machine weighs on both alike. Then the layer's own work per call, timed
// without the engine: encoding the request from a tuple key and value, and
// decoding the result into an entry (or a version).
//
// Environment: BENCH_LAYER_PAIRS (default 30), BENCH_LAYER_ROUND_MS
// (default 200), BENCH_INFLIGHT (only this number in flight).
const kv = require('..');
const { openStore } = require('..');
const { runLanes } = require('./lanes');
const wire = require('../lib/wire');
const { encodeKey, encodeToScratch, scratch } = require('../lib/keys');
const { encodeValue } = require('../lib/values');
const { makeEntry } = require('../lib/entry');
const { commitResult } = require('../lib/batch');

const ROUNDS = Number(process.env.BENCH_LAYER_PAIRS || 30);
const ROUND_MS = Number(process.env.BENCH_LAYER_ROUND_MS || 200);
const INFLIGHT = process.env.BENCH_INFLIGHT ? Number(process.env.BENCH_INFLIGHT) : null;
const KEYS = 1000;
const VALUE = new Uint8Array(100).fill(0x61);

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

// Operations per second over one round.
async function rate(op, inflight) {
  const { done, secs } = await runLanes(op, inflight, ROUND_MS);
  return done / secs;
}

// Nanoseconds per call of fn, the median of five runs of n calls.
function nsPerCall(fn, n = 200000) {
  const runs = [];
  for (let r = 0; r < 6; r++) {
    const t0 = performance.now();
    for (let i = 0; i < n; i++) fn(i);
    if (r > 0) runs.push(((performance.now() - t0) * 1e6) / n);
  }
  return median(runs);
}

async function main() {
  const store = openStore(':memory:');
  const db = kv.open(':memory:', true, false);
  const key = (i) => ['key', i % KEYS];
  const keyBytes = Array.from({ length: KEYS }, (_, i) => encodeKey(key(i)));
  const fill = store.write();
  for (let i = 0; i < KEYS; i++) fill.put(key(i), VALUE);
  await fill.commit();
  await kv.atomicWrite(db, wire.encodeAtomicWrite({
    mutations: keyBytes.map((k) => ({ key: k, mutationType: 1, value: { data: VALUE, encoding: 3 } })),
  }), false);

  const reads = keyBytes.map((k) => wire.encodeRead([{ start: k, end: Buffer.concat([k, Buffer.from([0])]), limit: 1 }]));
  const writes = keyBytes.map((k) => wire.encodeAtomicWrite({ mutations: [{ key: k, mutationType: 1, value: { data: VALUE, encoding: 3 } }] }));
  const ops = {
    get: {
      layer: (i) => store.get(key((i * 7919) % KEYS)),
      raw: (i) => kv.snapshotRead(db, reads[(i * 7919) % KEYS], false),
    },
    put: {
      layer: (i) => store.put(key(i), VALUE),
      raw: (i) => kv.atomicWrite(db, writes[i % KEYS], false),
    },
  };

  console.log(`layer against raw functions: ${ROUNDS} pairs of ${ROUND_MS} ms rounds, in memory, 100-byte values`);
  for (const [name, op] of Object.entries(ops)) {
    for (const inflight of [1, 64].filter((n) => INFLIGHT === null || n === INFLIGHT)) {
      const ratios = [];
      const layerRate = [];
      await rate(op.layer, inflight); // warm-up
      await rate(op.raw, inflight);
      for (let r = 0; r < ROUNDS; r++) {
        const first = r % 2 ? op.raw : op.layer;
        const a = await rate(first, inflight);
        const b = await rate(first === op.raw ? op.layer : op.raw, inflight);
        const [l, w] = first === op.raw ? [b, a] : [a, b];
        ratios.push(w / l);
        layerRate.push(l);
      }
      console.log(`${`${name}, ${inflight} in flight`.padEnd(20)} layer ${median(layerRate).toFixed(0).padStart(7)}/s` +
        `  time added ${((median(ratios) - 1) * 100).toFixed(1).padStart(5)} % (median of ${ROUNDS} pairs)`);
    }
  }
  const readResult = await kv.snapshotRead(db, reads[0], false);
  const writeResult = await kv.atomicWrite(db, writes[0], false);
  const getWork = nsPerCall((i) => {
    wire.encodePointRead(scratch, encodeToScratch(key(i)));
    return wire.decodeFirstEntry(readResult, makeEntry);
  });
  const putWork = nsPerCall((i) => {
    const v = encodeValue(VALUE);
    wire.encodeSet(scratch, encodeToScratch(key(i)), v.data, v.encoding, 0);
    return commitResult(writeResult);
  });
  console.log(`the layer's own work per call, without the engine: get ${getWork.toFixed(0)} ns, put ${putWork.toFixed(0)} ns`);
  store.close();
  kv.close(db, false);
}

main().catch((err) => {
  console.error(err);
  process.exit(1);
});
