#!/usr/bin/env node
'use strict';
// The cost of the JavaScript layer: store.get and store.put (tuple keys,
// values encoded and decoded, entries built) against the raw functions
// called with requests encoded before the timed loop and results left
// undecoded, at 1 and 64 in flight, in alternating rounds on two in-memory
// databases holding the same keys (in memory, so that the engine's own
// time is smallest and the layer's share largest).
//
// Each line gives the median over pairs of rounds of the time the layer
// adds, and the JavaScript thread's busy time per operation on each side.
//
// Environment: BENCH_ROUNDS (default 10), BENCH_ROUND_MS (default 500),
// BENCH_INFLIGHT (only this number in flight).
const kv = require('..');
const { openStore } = require('..');
const wire = require('../lib/wire');
const { encodeKey } = require('../lib/keys');

const ROUNDS = Number(process.env.BENCH_ROUNDS || 10);
const ROUND_MS = Number(process.env.BENCH_ROUND_MS || 500);
const INFLIGHT = process.env.BENCH_INFLIGHT ? Number(process.env.BENCH_INFLIGHT) : null;
const KEYS = 1000;
const VALUE = new Uint8Array(100).fill(0x61);

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

// Operations per second, and the JavaScript thread's busy time per
// operation (from the event loop's utilization), over one round.
async function rate(op, inflight) {
  const end = performance.now() + ROUND_MS;
  let done = 0;
  const lane = async () => {
    while (performance.now() < end) {
      await op(done++);
    }
  };
  const elu0 = performance.eventLoopUtilization();
  const t0 = performance.now();
  await Promise.all(Array.from({ length: inflight }, lane));
  const secs = (performance.now() - t0) / 1000;
  const elu = performance.eventLoopUtilization(elu0);
  return { opsPerSec: done / secs, jsUs: (elu.active * 1000) / done };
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
      const layerJs = [];
      const rawJs = [];
      const layerRate = [];
      await rate(op.layer, inflight); // warm-up
      await rate(op.raw, inflight);
      for (let r = 0; r < ROUNDS; r++) {
        // Alternate which side goes first, so drift of the machine's load
        // weighs on both alike.
        const first = r % 2 ? op.raw : op.layer;
        const a = await rate(first, inflight);
        const b = await rate(first === op.raw ? op.layer : op.raw, inflight);
        const [l, w] = first === op.raw ? [b, a] : [a, b];
        ratios.push(w.opsPerSec / l.opsPerSec);
        layerJs.push(l.jsUs);
        rawJs.push(w.jsUs);
        layerRate.push(l.opsPerSec);
      }
      const lj = median(layerJs);
      const wj = median(rawJs);
      console.log(`${`${name}, ${inflight} in flight`.padEnd(20)} layer ${median(layerRate).toFixed(0).padStart(7)}/s` +
        `  time added ${((median(ratios) - 1) * 100).toFixed(1).padStart(5)} % (median of ${ROUNDS} pairs)` +
        `  JS thread per op ${lj.toFixed(2)} vs ${wj.toFixed(2)} µs (+${(lj - wj).toFixed(2)})`);
    }
  }
  store.close();
  kv.close(db, false);
}

main().catch((err) => {
  console.error(err);
  process.exit(1);
});
