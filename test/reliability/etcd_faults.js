#!/usr/bin/env node
// Faults under load on a three-member etcd cluster. Three worker processes,
// each naming a different member first, write and consume a queue on one
// database while the harness injects a fault:
//   leader-kill    kill -9 the leader, restart it after a moment, again and again;
//   member-stop    SIGSTOP a member (the leader every other time) for 3 s;
//   cluster-stop   kill every member at once, start them again 1 s later;
//   bank           checked transfers between accounts (test/js/bank.js)
//                  from three processes while the leader is killed;
//   outage         the whole cluster down for 17 s, longer than an operation
//                  keeps trying;
//   none           no fault (a baseline, not run by default).
// Every writer lane writes in sequence, each write checking the versionstamp
// of the lane's sequence key, setting its own record, adding 1 to a shared
// counter and, one write in four, enqueueing a message (two retries, then a
// fallback key). Consumers fail some deliveries, and every delivery of some
// messages. After each round the harness drains the queue and checks:
//   - every acknowledged write is there; a write that was refused with an
//     error or never acknowledged is not (an answer is never a guess);
//   - the counter equals the number of records (nothing applied twice), and
//     each lane's versionstamps increase;
//   - every message of an acknowledged write was finished with success or
//     lies under its fallback key, none was delivered after its acknowledged
//     success or beyond its retries, and no message of an unacknowledged
//     write was delivered;
//   - for the bank: the total holds and the recorded transfers are exactly
//     the acknowledged ones.
// After the leader-kill rounds it prints, and holds to its aim, the longest
// stretch without an acknowledged write from the new leader's election on
// (for the processes whose member survived), and the longest answer.
//
//   node test/reliability/etcd_faults.js [--rounds N] [--seconds S] [--seed X] [--only a,b]
//   (or KV_SCALE=N for rounds, KV_SECONDS, KV_SEED); ends with "N passed, M failed".
'use strict';
const { spawn } = require('node:child_process');
const { settings, generator, report } = require('./harness');

const SCHEDULE = [100, 200];  // two retries: at most three failed deliveries
const LEASE_MS = 5000;
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
const arg = (name) => { const i = process.argv.indexOf(name); return i > 0 ? process.argv[i + 1] : undefined; };

// ---- a worker process ----

// Opens the database, says "ready", and runs the load from the line
// "go END" on its standard input (END in ms since the epoch) until END.
async function worker({ path: openPath, name, writers, consumers, failEvery }) {
  const h = require('../js/helpers');
  const db = h.kv.open(openPath, undefined, false);
  process.stdout.write('ready\n');
  let endAt = 0;
  for await (const line of require('node:readline').createInterface({ input: process.stdin })) {
    if (line.startsWith('go ')) { endAt = Number(line.slice(3)); break; }
  }
  const one = Buffer.alloc(8);
  one.writeBigUInt64LE(1n);
  // ackTimes: when each acknowledged write was answered; slowest: the
  // longest any write waited for its answer (ms); slowWrites: [sent,
  // answered] of writes that waited over 300 ms.
  const report = { name, acked: [], ackTimes: [], slowest: 0, slowWrites: [], failed: [], lanes: {}, errors: {}, deliveries: [], stuck: 0 };
  const note = (e) => {
    const text = String(e && e.message).split('\n')[0];
    report.errors[text] = (report.errors[text] || 0) + 1;
  };

  async function writer(lane) {
    const seqKey = `s/${name}/${lane}`;
    const stamps = [];
    let vs = null;
    let known = false;
    for (let n = 0; Date.now() < endAt; n++) {
      try {
        if (!known) {
          const e = (await h.read(db, [h.exact(seqKey)])).ranges[0].values[0];
          vs = e ? e.versionstamp : null;
          known = true;
        }
        const id = `${name}/${lane}/${n}`;
        // One write in four enqueues, so that the consumers keep up and
        // retries come due while the load runs.
        const enqueues = n % 4 === 0
          ? [{ payload: h.b(id), deadlineMs: Date.now(), backoffSchedule: SCHEDULE, keysIfUndelivered: [h.b(`dead/${id}`)] }]
          : [];
        const sentAt = Date.now();
        const out = await h.write(db, {
          checks: [{ key: h.b(seqKey), versionstamp: vs }],
          mutations: [h.setBytes(seqKey, String(n)), h.setBytes(`w/${id}`, id),
            { key: h.b('total'), mutationType: h.MutationType.MSum, value: { data: one, encoding: h.ValueEncoding.VeLe64 } }],
          enqueues,
        });
        report.slowest = Math.max(report.slowest, Date.now() - sentAt);
        if (Date.now() - sentAt > 300) report.slowWrites.push([sentAt, Date.now()]);
        if (out.status === 'AwSuccess') {
          report.acked.push(id);
          report.ackTimes.push(Date.now());
          vs = out.versionstamp;
          stamps.push(vs.toString('hex'));
        } else {
          // Only this lane writes its sequence key: a failed check means an
          // earlier write that was reported as failed did commit.
          report.failed.push(id);
          note(new Error(`check failed for ${id}`));
          known = false;
        }
      } catch (e) {
        report.failed.push(`${name}/${lane}/${n}`);
        note(e);
        known = false;
        await sleep(50);
      }
    }
    report.lanes[lane] = stamps;
  }

  let closed = false;
  async function consumer() {
    while (!closed) {
      let m;
      try {
        m = await h.kv.dequeueNextMessage(db, false);
      } catch (e) {
        note(e);
        await sleep(50);
        continue;
      }
      if (m === undefined) return;
      const id = m.bytes.toString();
      const d = { id, at: Date.now(), outcome: 'unfinished', by: name };
      report.deliveries.push(d);
      if (closed) return;
      // The messages of every third enqueueing write always fail, so that
      // they use up their retries; the others fail one delivery in `failEvery`.
      const success = Number(id.split('/')[2]) % 12 !== 0 && report.deliveries.length % failEvery !== 0;
      try {
        await h.kv.finishMessage(db, m.messageId, success, false);
        d.outcome = success ? 'ok' : 'fail';
        d.ackAt = Date.now();
      } catch (e) {
        d.outcome = 'error';
        note(e);
      }
    }
  }

  const consuming = Array.from({ length: consumers }, consumer);
  const writing = Promise.all(Array.from({ length: writers }, (_, lane) => writer(lane)));
  // A write that never settles is a hang: give up on it a while after the end.
  const settled = await Promise.race([writing.then(() => true), sleep(Math.max(0, endAt - Date.now()) + 30000).then(() => false)]);
  if (!settled) report.stuck = 1;
  closed = true;
  h.kv.close(db, false);
  await Promise.race([Promise.all(consuming), sleep(5000)]);
  process.stdout.write(`${JSON.stringify(report)}\n`);
  process.exit(0);
}

// ---- the harness ----

// A worker process: `ready` settles once it has opened the database,
// go(endAt) starts its load, `report` settles with what it saw.
function spawnWorker(options) {
  const proc = spawn(process.execPath, [__filename, 'worker', JSON.stringify(options)], { stdio: ['pipe', 'pipe', 'pipe'] });
  let out = '';
  let err = '';
  let onReady;
  const ready = new Promise((resolve) => { onReady = resolve; });
  proc.stdout.on('data', (d) => {
    out += d;
    if (out.startsWith('ready\n')) onReady();
  });
  proc.stderr.on('data', (d) => { err += d; });
  const report = new Promise((resolve, reject) => proc.on('close', (status, signal) => {
    onReady();
    if (status !== 0) reject(new Error(`worker ${options.name} ended with ${signal || status}: ${err}`));
    else resolve(JSON.parse(out.slice('ready\n'.length)));
  }));
  report.catch(() => {});
  return { ready, report, go: (endAt) => proc.stdin.end(`go ${endAt}\n`) };
}

// Starts the workers, and once all of them have opened the database,
// their load (and the fault) for `seconds`.
async function startWorkers(paths, seconds) {
  const workers = paths.map((p, i) => spawnWorker({ path: p, name: `p${i}`, writers: 4, consumers: 2, failEvery: 4 }));
  await Promise.all(workers.map((w) => w.ready));
  const endAt = Date.now() + seconds * 1000;
  for (const w of workers) w.go(endAt);
  return { endAt, reports: Promise.all(workers.map((w) => w.report)) };
}

async function readAll(h, db, prefix) {
  const entries = [];
  let start = h.b(prefix);
  const end = Buffer.concat([h.b(prefix), Buffer.from([0xff])]);
  for (;;) {
    const values = (await h.read(db, [{ start, end, limit: 1000 }])).ranges[0].values;
    entries.push(...values);
    if (values.length < 1000) return entries;
    start = Buffer.concat([values[values.length - 1].key, Buffer.from([0])]);
  }
}

// Consumes what is left until every message of an acknowledged write is
// accounted for, finishing each with success. Messages that workers held
// when they closed come back once their leases lapse and a cleanup takes
// them back (at the latest, a periodic one about a minute later).

async function drain(h, db, acked, deliveries) {
  const done = new Set();
  for (const d of deliveries) if (d.outcome === 'ok') done.add(d.id);
  const dead = new Set((await readAll(h, db, 'dead/')).map((e) => e.key.toString().slice('dead/'.length)));
  const deadline = Date.now() + LEASE_MS + 90000;
  let pending = null;
  while (acked.some((id) => !done.has(id) && !dead.has(id)) && Date.now() < deadline) {
    pending ??= h.kv.dequeueNextMessage(db, false);
    const m = await Promise.race([pending, sleep(1000).then(() => null)]);
    if (m === null) {
      for (const e of await readAll(h, db, 'dead/')) dead.add(e.key.toString().slice('dead/'.length));
      continue;
    }
    pending = null;
    const id = m.bytes.toString();
    const d = { id, at: Date.now(), outcome: 'unfinished', by: 'drain' };
    deliveries.push(d);
    await h.kv.finishMessage(db, m.messageId, true, false);
    d.outcome = 'ok';
    d.ackAt = Date.now();
    done.add(id);
  }
}

async function verifyWorkload(h, openPath, reports) {
  const faults = [];
  const acked = reports.flatMap((r) => r.acked);
  const enqueued = acked.filter((id) => Number(id.split('/')[2]) % 4 === 0);
  const ackedSet = new Set(acked);
  const deliveries = reports.flatMap((r) => r.deliveries);
  for (const r of reports) {
    if (r.stuck) faults.push(`${r.name}: a write did not settle 30 s after the load ended`);
    for (const [lane, stamps] of Object.entries(r.lanes)) {
      for (let i = 1; i < stamps.length; i++) {
        if (stamps[i] <= stamps[i - 1]) { faults.push(`${r.name}/${lane}: versionstamps out of order`); break; }
      }
    }
  }
  // Leases held when the workers closed lapse first: opening after that
  // takes them back at once.
  if (deliveries.some((d) => d.outcome !== 'ok' && d.outcome !== 'fail')) await sleep(LEASE_MS + 500);
  const db = h.kv.open(openPath, undefined, false);
  try {
    await drain(h, db, enqueued, deliveries);
    const records = new Set((await readAll(h, db, 'w/')).map((e) => e.value.toString()));
    const total = (await h.read(db, [h.exact('total')])).ranges[0].values[0];
    const dead = new Set((await readAll(h, db, 'dead/')).map((e) => e.key.toString().slice('dead/'.length)));
    const missing = acked.filter((id) => !records.has(id));
    const unacked = [...records].filter((id) => !ackedSet.has(id));
    if (missing.length) faults.push(`${missing.length} acknowledged writes missing, e.g. ${missing.slice(0, 3)}`);
    if (unacked.length) faults.push(`${unacked.length} writes present though reported as failed, e.g. ${unacked.slice(0, 3)}`);
    const count = total ? Number(total.value.readBigUInt64LE()) : 0;
    if (count !== records.size) faults.push(`counter ${count}, records ${records.size}: a write applied twice or half`);

    const byId = new Map();
    for (const d of deliveries) {
      if (!byId.has(d.id)) byId.set(d.id, []);
      byId.get(d.id).push(d);
    }
    const queueFaults = {};
    const fault = (kind, id) => { (queueFaults[kind] ||= []).push(id); };
    for (const id of enqueued) {
      const ds = byId.get(id) || [];
      const success = ds.filter((d) => d.outcome === 'ok').map((d) => d.ackAt);
      if (!success.length && !dead.has(id)) fault('lost', id);
      const failures = ds.filter((d) => d.outcome === 'fail').length;
      if (failures > SCHEDULE.length + 1) fault('delivered beyond its retries', id);
      if (failures === SCHEDULE.length + 1 && !dead.has(id)) fault('not under its fallback key after its last retry failed', id);
      if (failures === SCHEDULE.length + 1 && ds.some((d) => d.outcome === 'ok')) fault('delivered again after its last retry failed', id);
      if (success.length && ds.some((d) => d.at > Math.min(...success))) fault('delivered after its acknowledged success', id);
      if (success.length && dead.has(id)) fault('under its fallback key though finished with success', id);
    }
    for (const id of byId.keys()) if (!ackedSet.has(id)) fault('delivered, from an unacknowledged write', id);
    for (const id of dead) if (!ackedSet.has(id)) fault('under a fallback key, from an unacknowledged write', id);
    for (const [kind, ids] of Object.entries(queueFaults)) faults.push(`${ids.length} messages ${kind}, e.g. ${ids.slice(0, 3)}`);
    return {
      faults,
      figures: {
        acked: acked.length,
        failed: reports.reduce((s, r) => s + r.failed.length, 0),
        deliveries: deliveries.length,
        dead: dead.size,
        errors: Object.assign({}, ...reports.map((r) => r.errors)),
      },
    };
  } finally {
    h.kv.close(db, false);
  }
}

// The faults, each run while the load runs, ending before `endAt` with
// every member running again; each returns how many faults it injected.
// A leader kill is noted in `kills`: the member, when the survivors had
// elected a new leader, and when the killed member was started again.
const injectors = {
  async 'leader-kill'(cluster, endAt, random, kills = []) {
    await sleep(500 + random() * 500);
    while (Date.now() + 3000 < endAt) {
      const leader = await cluster.waitForLeader();
      const killedAt = Date.now();
      await cluster.kill(leader);
      // Restarted 1.5-2.5 s after the kill, and at least 1 s after the
      // survivors' election.
      let restartAt = Date.now() + 1500 + random() * 1000;
      let electedAt = null;
      while (electedAt === null && Date.now() < restartAt + 5000) {
        if (await cluster.leader() !== null) electedAt = Date.now();
        else await sleep(20);
      }
      if (electedAt !== null) restartAt = Math.max(restartAt, electedAt + 1000);
      await sleep(Math.max(0, restartAt - Date.now()));
      kills.push({ member: leader, killedAt, electedAt, restartedAt: Date.now() });
      await cluster.restart(leader);
      await sleep(300 + random() * 700);
    }
    return kills.length;
  },
  async 'member-stop'(cluster, endAt, random) {
    await sleep(500 + random() * 500);
    let k = 0;
    for (; Date.now() + 4000 < endAt; k++) {
      const leader = await cluster.waitForLeader();
      const member = k % 2 === 0 ? leader : (leader + 1 + Math.floor(random() * 2)) % cluster.size;
      cluster.pause(member);
      await sleep(3000);
      cluster.resume(member);
      await cluster.waitForLeader({ mustAnswer: [member] });
      await sleep(300 + random() * 700);
    }
    return k;
  },
  async none() { return 0; },
  // Longer than an operation keeps trying (15 s): writes in flight then
  // fail, and each failure must mean "not committed".
  async outage(cluster, endAt, random) {
    await sleep((endAt - Date.now()) / 3 * (0.5 + random()));
    await cluster.stopAll();
    await sleep(17000);
    await cluster.startAll();
    return 1;
  },
  async 'cluster-stop'(cluster, endAt, random) {
    await sleep((endAt - Date.now()) / 3 * (0.5 + random()));
    await cluster.stopAll();
    await sleep(1000);
    await cluster.startAll();
    return 1;
  },
};
injectors.bank = injectors['leader-kill'];

async function runScenario(cluster, scenario, round, seconds, random) {
  const h = require('../js/helpers');
  const prefix = `faults-${scenario}-${round}-${process.pid}`;
  const paths = [0, 1, 2].map((i) => cluster.openPath(prefix, { first: i }));
  if (scenario === 'bank') {
    const bank = require('../js/bank');
    const ran = bank.run({ file: paths[0], paths, processes: 3, seconds, stops: false });
    // The bank's processes open the database now and start together about
    // a second later: the faults begin once they run.
    const loadEnd = Date.now() + 1000 + seconds * 1000;
    const injecting = sleep(1000).then(() => injectors.bank(cluster, loadEnd, random));
    const [run, injected] = await Promise.all([ran, injecting]);
    const verified = await bank.verify({ file: paths[0], accounts: run.accounts, results: run.results, seconds, allowErrors: true });
    return { faults: verified.faults, figures: { injected, ...verified.figures } };
  }
  const { endAt, reports } = await startWorkers(paths, seconds);
  const kills = [];
  const injected = injectors[scenario](cluster, endAt, random, kills);
  const [done, count] = await Promise.all([reports, injected]);
  await cluster.waitForLeader({ mustAnswer: [0, 1, 2] });
  const verified = await verifyWorkload(h, paths[0], done);
  const stalls = scenario === 'leader-kill' ? stallsAfterKills(kills, done) : undefined;
  const slowest = Math.max(...done.map((r) => r.slowest));
  const late = stalls ? latestAfterElection(kills, done) : undefined;
  return {
    faults: verified.faults, stalls, late,
    figures: { injected: count, ...verified.figures, slowestAnswerMs: slowest, ...(stalls ? { stallsMs: stalls, latestAfterElectionMs: late } : {}) },
  };
}

// The longest a write waited for its answer, counted from the later of its
// sending and the election that followed a kill it met (a write sent
// before a kill cannot be answered before there is a leader again).
function latestAfterElection(kills, reports) {
  let late = 0;
  for (const r of reports) {
    for (const [sent, answered] of r.slowWrites) {
      const met = kills.filter((x) => x.electedAt !== null && x.killedAt < answered);
      const from = met.length ? Math.max(sent, met[met.length - 1].electedAt) : sent;
      late = Math.max(late, answered - from);
    }
  }
  return late;
}

// For each leader kill and each process that named a surviving member
// first: the longest stretch without an acknowledged write from the new
// leader's election until the killed member was started again.
function stallsAfterKills(kills, reports) {
  const stalls = [];
  for (const k of kills) {
    if (k.electedAt === null) continue;
    reports.forEach((r, i) => {
      if (i === k.member) return;
      let last = k.electedAt;
      let longest = 0;
      for (const t of r.ackTimes) {
        if (t <= k.electedAt) continue;
        if (t > k.restartedAt) break;
        longest = Math.max(longest, t - last);
        last = t;
      }
      stalls.push(Math.max(longest, k.restartedAt - last));
    });
  }
  return stalls;
}

// After a leader kill, commits resume within this long of the new leader's
// election (p99 over every kill of the run), and no write waits longer than
// the second bound for its answer once there is a leader again.
const STALL_AIM_MS = 1000;
const SLOWEST_AIM_MS = 2000;

async function main() {
  const { scale: rounds, seed } = settings('--rounds', 1);
  const seconds = Number(arg('--seconds') ?? process.env.KV_SECONDS ?? 8);
  const only = (arg('--only') || 'leader-kill,member-stop,cluster-stop,bank,outage').split(',');
  console.log(`etcd faults: ${only.join(', ')}; ${rounds} round(s) of ${seconds} s, seed ${seed}`);
  const random = generator(seed);
  const { EtcdCluster } = require('../../scripts/etcd_cluster.js');
  const cluster = await EtcdCluster.start();
  let passed = 0;
  let failed = 0;
  const stalls = [];
  let slowest = 0;
  try {
    for (let round = 0; round < rounds; round++) {
      for (const scenario of only) {
        if (!injectors[scenario]) throw new Error(`unknown scenario ${scenario}`);
        let result;
        try {
          result = await runScenario(cluster, scenario, round, seconds, random);
        } catch (e) {
          result = { faults: [e.stack || String(e)], figures: {} };
          await cluster.startAll().catch(() => {});
        }
        if (result.stalls) {
          stalls.push(...result.stalls);
          slowest = Math.max(slowest, result.late);
        }
        const ok = result.faults.length === 0;
        if (ok) passed++; else failed++;
        console.log(`${scenario} round ${round}: ${ok ? 'ok' : 'FAILED'} ${JSON.stringify(result.figures)}`);
        for (const f of result.faults) console.log(`  ${f}`);
      }
    }
    if (stalls.length) {
      const sorted = [...stalls].sort((a, b) => a - b);
      const p99 = sorted[Math.min(sorted.length - 1, Math.floor(sorted.length * 0.99))];
      const ok = p99 < STALL_AIM_MS && slowest < SLOWEST_AIM_MS;
      console.log(`leader kills: longest stall without an acknowledged commit after the new leader's election, ` +
        `over ${stalls.length} (kill, surviving process) pairs: p99 ${p99} ms, max ${sorted[sorted.length - 1]} ms; ` +
        `slowest answer after the election ${slowest} ms; aim p99 < ${STALL_AIM_MS} ms, slowest < ${SLOWEST_AIM_MS} ms: ${ok ? 'ok' : 'FAILED'}`);
      if (ok) passed++; else failed++;
    }
  } finally {
    await cluster.stop();
  }
  report(passed, failed);
}

module.exports = { startWorkers, verifyWorkload };

if (process.argv[2] === 'worker') {
  worker(JSON.parse(process.argv[3])).catch((e) => {
    console.error(e);
    process.exit(1);
  });
} else if (require.main === module) {
  main().catch((e) => {
    console.error(e);
    process.exit(1);
  });
}
