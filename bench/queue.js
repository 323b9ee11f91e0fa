#!/usr/bin/env node
// Queue benchmark: enqueue-to-delivery latency on an idle database (in one
// process, and from another process), dequeue + finish throughput with 64
// consumers on a file, and the CPU an idle database uses while consumers
// wait, and the cost per message of draining a small and a large backlog
// (which must be the same: a hand-out or a finish that scanned the queue
// would cost more the longer the queue).
//   node bench/queue.js [--quick] [--drain=1000,100000]
'use strict';
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { spawn } = require('node:child_process');
const h = require('../test/js/helpers');
const { kv, b } = h;

const quick = process.argv.includes('--quick');
const drainArg = process.argv.find((a) => a.startsWith('--drain='));
const DRAINS = (drainArg ? drainArg.slice(8) : '1000,100000').split(',').map(Number);
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
const pct = (xs, p) => { const s = [...xs].map(Number).sort((x, y) => x - y); return s[Math.min(s.length - 1, Math.floor(p * s.length))]; };
const ms = (ns) => (ns / 1e6).toFixed(3);
const enqueueRequest = (payload) => h.writeRequest({ enqueues: [{ payload, deadlineMs: Date.now() }] });

async function localLatency(db, rounds) {
  const samples = [];
  for (let i = 0; i < rounds; i++) {
    const waiting = kv.dequeueNextMessage(db, false);
    await sleep(2); // idle: the consumer is already waiting
    const t0 = process.hrtime.bigint();
    await kv.atomicWrite(db, enqueueRequest(b('x')), false);
    const m = await waiting;
    samples.push(process.hrtime.bigint() - t0);
    await kv.finishMessage(db, m.messageId, true, false);
  }
  return samples;
}

async function crossProcessLatency(file, rounds) {
  const db = kv.open(file, undefined, false);
  const child = spawn(process.execPath, ['-e', `
    const h = require(${JSON.stringify(require.resolve('../test/js/helpers'))});
    const db = h.kv.open(${JSON.stringify(file)}, undefined, false);
    process.stdin.on('data', async () => {
      await h.write(db, { enqueues: [{ payload: Buffer.from(String(performance.timeOrigin + performance.now())), deadlineMs: Date.now() }] });
    });
  `], { stdio: ['pipe', 'inherit', 'inherit'] });
  await sleep(300);
  const samples = [];
  for (let i = 0; i < rounds; i++) {
    const waiting = kv.dequeueNextMessage(db, false);
    await sleep(20);
    child.stdin.write('x');
    const m = await waiting;
    samples.push(performance.timeOrigin + performance.now() - Number(m.bytes.toString()));
    await kv.finishMessage(db, m.messageId, true, false);
  }
  child.kill();
  kv.close(db, false);
  return samples;
}

// Enqueues `messages`, then drains them with `consumers`: messages per
// second and CPU microseconds (all threads) per message of the drain.
async function throughput(file, messages, consumers) {
  const db = kv.open(file, undefined, false);
  for (let i = 0; i < messages; i += 1000) {
    const n = Math.min(1000, messages - i);
    await h.write(db, { enqueues: Array.from({ length: n }, () => ({ payload: b('m'), deadlineMs: 0 })) });
  }
  let done = 0;
  const c0 = process.cpuUsage();
  const t0 = process.hrtime.bigint();
  await Promise.all(Array.from({ length: consumers }, async () => {
    while (done < messages) {
      // Once every message is done the database closes under the others.
      const m = await kv.dequeueNextMessage(db, false).catch(() => undefined);
      if (!m) return;
      await kv.finishMessage(db, m.messageId, true, false);
      if (++done === messages) kv.close(db, false);
    }
  }));
  const seconds = Number(process.hrtime.bigint() - t0) / 1e9;
  const cpu = process.cpuUsage(c0);
  return { rate: messages / seconds, cpuUs: (cpu.user + cpu.system) / messages };
}

async function singleKeyWriteRate(file, writes) {
  const db = kv.open(file, undefined, false);
  const t0 = process.hrtime.bigint();
  for (let i = 0; i < writes; i++) await h.write(db, { mutations: [h.setBytes('k', String(i))] });
  const seconds = Number(process.hrtime.bigint() - t0) / 1e9;
  kv.close(db, false);
  return writes / seconds;
}

async function idleCpu(file, seconds) {
  const db = kv.open(file, undefined, false);
  for (let i = 0; i < 8; i++) kv.dequeueNextMessage(db, false);
  await sleep(500);
  const c0 = process.cpuUsage();
  await sleep(seconds * 1000);
  const c = process.cpuUsage(c0);
  kv.close(db, false);
  return (c.user + c.system) / 1000;
}

(async () => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'kvstore-bench-queue-'));
  console.log(`processors: ${os.availableParallelism()}`);
  const mem = kv.open(':memory:', undefined, false);
  const local = await localLatency(mem, quick ? 200 : 2000);
  kv.close(mem, false);
  console.log(`enqueue -> delivery, one process, in memory: median ${ms(pct(local, 0.5))} ms, p99 ${ms(pct(local, 0.99))} ms`);
  const fileLocal = kv.open(path.join(dir, 'local.db'), undefined, false);
  const onFile = await localLatency(fileLocal, quick ? 100 : 500);
  kv.close(fileLocal, false);
  console.log(`enqueue -> delivery, one process, file:      median ${ms(pct(onFile, 0.5))} ms, p99 ${ms(pct(onFile, 0.99))} ms`);
  const cross = await crossProcessLatency(path.join(dir, 'cross.db'), quick ? 20 : 100);
  console.log(`enqueue -> delivery, another process, file:  median ${pct(cross, 0.5).toFixed(1)} ms, p99 ${pct(cross, 0.99).toFixed(1)} ms`);
  const n = quick ? 1000 : 5000;
  const { rate } = await throughput(path.join(dir, 'tp.db'), n, 64);
  const writeRate = await singleKeyWriteRate(path.join(dir, 'w.db'), quick ? 300 : 2000);
  // One message alone costs two commits (its hand-out and its finish), so
  // half the rate of single writes is what it would reach ungrouped.
  console.log(`dequeue + finish, 64 consumers, file: ${rate.toFixed(0)} messages/s, ` +
              `${(rate / (writeRate / 2)).toFixed(1)}x the two-commits-per-message rate ` +
              `(single-key writes one at a time: ${writeRate.toFixed(0)}/s)`);
  for (const messages of DRAINS) {
    const d = await throughput(path.join(dir, `drain${messages}.db`), messages, 64);
    console.log(`drain of ${messages} queued messages, 64 consumers, file: ${(1e6 / d.rate).toFixed(1)} µs and ` +
                `${d.cpuUs.toFixed(1)} µs of CPU per message (${d.rate.toFixed(0)} messages/s)`);
  }
  const idle = await idleCpu(path.join(dir, 'idle.db'), quick ? 2 : 10);
  console.log(`CPU while 8 consumers wait on an idle file database for ${quick ? 2 : 10} s: ${idle.toFixed(1)} ms`);
  fs.rmSync(dir, { recursive: true, force: true });
})();
