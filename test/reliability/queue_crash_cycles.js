#!/usr/bin/env node
// Queue crash cycles: consumer processes take messages from one file and
// finish them (mostly with success, sometimes with failure) while the
// parent kills them at random moments and starts new ones. Afterwards every
// message enqueued by an acknowledged write has been finished by some
// consumer or written under its fallback key; none is lost, none is left
// behind, and none was delivered more often than its schedule and the
// leases lapsed in killed consumers allow. A poison message, which kills
// every consumer that receives it, lands under its fallback key after
// exactly 1 + (schedule length) deliveries.
// Then a lease is held under a saturating request load, and the longest gap
// between its renewals is recorded (it must stay well under the lease).
//
//   node test/reliability/queue_crash_cycles.js [--kills N] [--seed S]
//   (or KV_SCALE=N KV_SEED=S); prints its seed and ends with "N passed, M failed".
'use strict';
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { spawn } = require('node:child_process');
const { settings, generator, sql, report } = require('./harness');
const h = require('../js/helpers');
const { kv, b, exact } = h;

const { scale: kills, seed } = settings('--kills', 50);
console.log(`queue crash cycles: ${kills} consumer kills, seed ${seed}`);
const random = generator(seed);
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

const SCHEDULE = [20, 50, 100];
const MESSAGES = 300;

// A consumer: reports "got T", then "finishing T ok|fail" before the
// finish and "finished T" after it; exits at once on the poison message.
const consumerSource = (file, failRate) => `
  const h = require(${JSON.stringify(require.resolve('../js/helpers'))});
  const out = (line) => process.stdout.write(line + '\\n');
  const db = h.kv.open(${JSON.stringify(file)}, undefined, false);
  let seed = ${Math.floor(random() * 2 ** 31)};
  const rnd = () => { seed = (seed * 1103515245 + 12345) % 2147483648; return seed / 2147483648; };
  const consume = async () => {
    for (;;) {
      // After a quit the database is closed: no message, or "db not found".
      const m = await h.kv.dequeueNextMessage(db, false).catch(() => undefined);
      if (!m) return;
      const token = m.bytes.toString();
      out('got ' + token);
      if (token === 'poison') process.exit(9);
      await new Promise((r) => setTimeout(r, rnd() * 5));
      const ok = rnd() >= ${failRate};
      out('finishing ' + token + ' ' + (ok ? 'ok' : 'fail'));
      const finished = await h.kv.finishMessage(db, m.messageId, ok, false).then(() => true, () => false);
      out((finished ? 'finished ' : 'unfinished ') + token);
    }
  };
  Promise.all([consume(), consume(), consume(), consume()]).then(() => process.exit(0));
  process.stdin.on('data', () => h.kv.close(db, false));
`;

class Consumers {
  constructor(file) { this.file = file; this.live = new Set(); this.events = []; this.killedHolding = new Map(); }
  start(failRate = 0.2) {
    const child = spawn(process.execPath, ['-e', consumerSource(this.file, failRate)], { stdio: ['pipe', 'pipe', 'inherit'] });
    child.holding = new Set();
    let buffered = '';
    child.stdout.on('data', (d) => {
      buffered += d;
      let nl;
      while ((nl = buffered.indexOf('\n')) >= 0) {
        const [kind, token, how] = buffered.slice(0, nl).split(' ');
        buffered = buffered.slice(nl + 1);
        this.events.push({ kind, token, how });
        if (kind === 'got') child.holding.add(token);
        if (kind === 'finished') child.holding.delete(token);
        if (kind === 'unfinished') { // its lease will lapse, like a killed holder's
          child.holding.delete(token);
          this.killedHolding.set(token, (this.killedHolding.get(token) || 0) + 1);
        }
      }
    });
    child.once('exit', () => {
      this.live.delete(child);
      for (const token of child.holding) this.killedHolding.set(token, (this.killedHolding.get(token) || 0) + 1);
    });
    this.live.add(child);
    return child;
  }
  kill(child) {
    child.kill('SIGKILL');
    return new Promise((resolve) => (child.exitCode !== null || child.signalCode !== null ? resolve() : child.once('exit', resolve)));
  }
  // Closes the consumer's database (its waiting dequeues end; a message
  // handed out meanwhile is still reported) and lets it exit.
  quit(child) {
    child.stdin.end('quit\n');
    return new Promise((resolve) => (child.exitCode !== null || child.signalCode !== null ? resolve() : child.once('exit', resolve)));
  }
}

async function crashCycles(dir) {
  const file = path.join(dir, 'queue.db');
  const producer = kv.open(file, undefined, false);
  const acknowledged = [];
  for (let i = 0; i < MESSAGES; i += 20) {
    const enqueues = [];
    for (let j = i; j < i + 20; j++) {
      enqueues.push({ payload: b(`m${j}`), deadlineMs: Date.now(), backoffSchedule: SCHEDULE, keysIfUndelivered: [b(`dead/m${j}`)] });
    }
    const r = await h.write(producer, { enqueues });
    if (r.status === 'AwSuccess') for (const e of enqueues) acknowledged.push(e.payload.toString());
  }

  const consumers = new Consumers(file);  consumers.start();
  consumers.start();
  let done = 0;
  while (done < kills) {
    await sleep(50 + random() * 250);
    const live = [...consumers.live];
    if (live.length) { await consumers.kill(live[Math.floor(random() * live.length)]); done++; }
    while (consumers.live.size < 2) consumers.start();
  }
  // Drain: no more kills and no failures, so that everything left ends.
  // Consumers are replaced gracefully (a kill could fall between a hand-out
  // and its report, hiding a delivery); those started after a lease lapsed
  // take the message back at their start-up. The poison message comes
  // now, so that each of its deliveries is seen.
  await h.write(producer, { enqueues: [{ payload: b('poison'), deadlineMs: Date.now(), backoffSchedule: [0, 0], keysIfUndelivered: [b('dead/poison')] }] });
  kv.close(producer, false);
  const deadline = Date.now() + 120000;
  const remaining = () => Number(sql(file, 'select (select count(*) from queue) + (select count(*) from queue_running)'));
  while (remaining() > 0 && Date.now() < deadline) {
    await sleep(1000);
    for (const c of [...consumers.live]) if (c.holding.size === 0) await consumers.quit(c);
    while (consumers.live.size < 2) consumers.start(0);
    if (consumers.live.size < 3 && random() < 0.3) consumers.start(0); // one started after the last lapse
  }
  for (const c of [...consumers.live]) await consumers.quit(c);

  const left = remaining();
  const db = kv.open(file, undefined, false);
  try {
    assert.equal(left, 0, `${left} messages left in the queue`);
    const deliveries = new Map();
    const finishedOk = new Set();
    const finishingOk = new Set();
    for (const e of consumers.events) {
      if (e.kind === 'got') deliveries.set(e.token, (deliveries.get(e.token) || 0) + 1);
      if (e.kind === 'finishing' && e.how === 'ok') finishingOk.add(e.token);
      if (e.kind === 'finished' && finishingOk.has(e.token)) finishedOk.add(e.token);
    }
    let lost = 0;
    let overDelivered = 0;
    let fallbacks = 0;
    for (const token of acknowledged) {
      const fallback = (await h.read(db, [exact(`dead/${token}`)])).ranges[0].values[0];
      if (fallback) fallbacks++;
      // A finish whose consumer was killed before it could say so counts
      // when the message left the queue all the same.
      if (!finishedOk.has(token) && !finishingOk.has(token) && !fallback) lost++;
      if ((deliveries.get(token) || 0) > 1 + SCHEDULE.length + (consumers.killedHolding.get(token) || 0)) overDelivered++;
    }
    const poison = (await h.read(db, [exact('dead/poison')])).ranges[0].values[0];
    console.log(`messages: ${acknowledged.length}, deliveries: ${[...deliveries.values()].reduce((x, y) => x + y, 0)}, ` +
                `given up under fallback keys: ${fallbacks}, lost: ${lost}, over-delivered: ${overDelivered}, ` +
                `poison deliveries: ${deliveries.get('poison') || 0}`);
    assert.equal(lost, 0, 'messages lost');
    assert.equal(overDelivered, 0, 'messages delivered more often than allowed');
    assert.ok(poison, 'the poison message is not under its fallback key');
    assert.equal(poison.encoding, 'VeV8');
    assert.deepEqual(poison.value, b('poison'));
    assert.equal(deliveries.get('poison'), 3, 'poison message deliveries');
  } finally {
    kv.close(db, false);
  }
  assert.equal(sql(file, 'pragma integrity_check'), 'ok');
}

// Holds one message while 64 reads stay in flight, and samples the lease's
// deadline from another connection: successive renewals must come well
// within the lease.
async function keepaliveUnderLoad(dir) {
  const file = path.join(dir, 'load.db');
  const db = kv.open(file, undefined, false);
  try {
    for (let i = 0; i < 100; i++) await h.write(db, { mutations: [h.setBytes(`k${i}`, 'x'.repeat(1000))] });
    await h.write(db, { enqueues: [{ payload: b('held'), deadlineMs: Date.now() }] });
    const m = await kv.dequeueNextMessage(db, false);
    let running = true;
    const all = h.readRequest([{ start: b('k'), end: b('l'), limit: 100 }]);
    const loops = Array.from({ length: 64 }, async () => { while (running) await kv.snapshotRead(db, all, false); });
    const seen = [];
    const until = Date.now() + 8000;
    while (Date.now() < until) {
      const deadline = Number(sql(file, 'select deadline from queue_running'));
      if (seen.length === 0 || seen[seen.length - 1] !== deadline) seen.push(deadline);
      await sleep(100);
    }
    running = false;
    await Promise.all(loops);
    await kv.finishMessage(db, m.messageId, true, false);
    const gaps = seen.slice(1).map((d, i) => d - seen[i]);
    const longest = Math.max(...gaps);
    console.log(`lease renewals under load: ${gaps.length}, longest gap ${longest} ms (lease 5000 ms)`);
    assert.ok(gaps.length >= 2, 'the lease was not renewed under load');
    assert.ok(longest < 3000, `longest gap between renewals ${longest} ms`);
  } finally {
    kv.close(db, false);
  }
}

(async () => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'kvstore-queue-crash-'));
  let passed = 0;
  let failed = 0;
  for (const [name, run] of [['crash cycles', crashCycles], ['keepalive under load', keepaliveUnderLoad]]) {
    try {
      await run(dir);
      passed++;
    } catch (err) {
      failed++;
      console.log(`${name}: ${err.message}`);
    }
  }
  fs.rmSync(dir, { recursive: true, force: true });
  report(passed, failed);
})();
