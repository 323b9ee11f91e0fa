'use strict';
// A bank on one database, shared by several processes: each process
// keeps transfers in flight, every transfer reading two balances and then
// writing both with checks on both (so it commits only if neither changed
// since it read them) together with a record of itself. While they run,
// the processes are stopped and resumed at random (SIGSTOP, SIGCONT), and
// the size of the write-ahead log is sampled.
//
// run() returns the figures and what is stored afterwards; verify() checks
// that the total of the balances never changed, that exactly the
// acknowledged transfers are recorded and explain the final balances, and
// that no transfer was refused with an error. Used by the test suite (a few
// seconds) and by bench/bank.js (longer runs and the figures).
//
// As a program (`node bank.js child <options json>`) it is one of the
// processes.
const fs = require('node:fs');
const { spawn, spawnSync } = require('node:child_process');

const INITIAL = 1000n;
const accountKey = (i) => Buffer.from(`acct/${String(i).padStart(4, '0')}`);
const prefixRange = (prefix, start) => ({
  start: start || Buffer.from(prefix),
  end: Buffer.concat([Buffer.from(prefix), Buffer.from([0xff])]),
  limit: 1000,
});

function u64Set(h, key, n) {
  const data = Buffer.alloc(8);
  data.writeBigUInt64LE(n);
  return { key, mutationType: h.MutationType.MSet, value: { data, encoding: h.ValueEncoding.VeLe64 } };
}

// One process of the bank: opens the database, says "ready", then keeps
// `lanes` transfers in flight from when the parent's line on standard input
// arrives until the time it names.
async function child({ file, name, accounts, lanes, seed }) {
  const h = require('./helpers');
  const db = h.kv.open(file, undefined, false);
  process.stdout.write('ready\n');
  const endAt = await new Promise((resolve) => {
    let line = '';
    process.stdin.on('data', (d) => {
      line += d;
      if (line.includes('\n')) {
        process.stdin.destroy();
        resolve(Number(line));
      }
    });
  });
  let rng = seed >>> 0 || 1;
  const random = (n) => {
    rng ^= rng << 13; rng >>>= 0;
    rng ^= rng >>> 17;
    rng ^= rng << 5; rng >>>= 0;
    return rng % n;
  };
  const acked = [];
  const errors = {};
  let conflicts = 0;
  let seq = 0;
  const note = (e) => {
    const text = String(e && e.message).split('\n')[0];
    errors[text] = (errors[text] || 0) + 1;
  };
  async function lane() {
    while (Date.now() < endAt) {
      const a = random(accounts);
      let b = random(accounts - 1);
      if (b >= a) b++;
      try {
        const [ka, kb] = [accountKey(a), accountKey(b)];
        const out = await h.read(db, [
          { start: ka, end: Buffer.concat([ka, Buffer.from([0])]), limit: 1 },
          { start: kb, end: Buffer.concat([kb, Buffer.from([0])]), limit: 1 },
        ]);
        const [ea, eb] = [out.ranges[0].values[0], out.ranges[1].values[0]];
        const [ba, bb] = [ea.value.readBigUInt64LE(), eb.value.readBigUInt64LE()];
        const amount = BigInt(1 + random(50));
        if (ba < amount) continue;
        const n = seq++;
        const res = await h.write(db, {
          checks: [{ key: ka, versionstamp: ea.versionstamp }, { key: kb, versionstamp: eb.versionstamp }],
          mutations: [u64Set(h, ka, ba - amount), u64Set(h, kb, bb + amount),
            h.setBytes(`xfer/${name}/${n}`, `${a},${b},${amount}`)],
        });
        if (res.status === 'AwSuccess') acked.push(n);
        else if (res.status === 'AwCheckFailure') conflicts++;
        else note(new Error(`status ${res.status}`));
      } catch (e) {
        note(e);
      }
    }
  }
  await Promise.all(Array.from({ length: lanes }, lane));
  h.kv.close(db, false);
  process.stdout.write(JSON.stringify({ name, acked, conflicts, errors }));
}

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// Runs `processes` processes for `seconds`; with `stops`, each one is
// stopped for 0.1-1.9 s after every 0.3-2 s of running.
// `file` is the database's open path; process p opens paths[p % paths.length]
// (the same database as seen from different machines), `file` by default.
async function run({ file, paths = [file], processes = 4, seconds = 4, lanes = 8, accounts = 100, stops = true }) {
  const h = require('./helpers');
  const db = h.kv.open(file, undefined, false);
  const setup = [];
  for (let i = 0; i < accounts; i++) setup.push(u64Set(h, accountKey(i), INITIAL));
  const made = await h.write(db, { mutations: setup });
  if (made.status !== 'AwSuccess') throw new Error(`setup write: ${made.status}`);
  h.kv.close(db, false);

  const wal = `${file}-wal`;
  let maxWal = 0;
  const sampleWal = () => {
    try { maxWal = Math.max(maxWal, fs.statSync(wal).size); } catch { /* not there yet */ }
  };
  const children = [];
  for (let p = 0; p < processes; p++) {
    const options = { file: paths[p % paths.length], name: `p${p}`, accounts, lanes, seed: 7919 * (p + 1) };
    const proc = spawn(process.execPath, [__filename, 'child', JSON.stringify(options)],
      { stdio: ['pipe', 'pipe', 'pipe'] });
    const c = { proc, out: '', err: '', stoppedMs: 0, stops: 0 };
    c.ready = new Promise((resolve) => {
      proc.stdout.on('data', (d) => {
        c.out += d;
        if (c.out.startsWith('ready\n')) resolve(true);
      });
      proc.on('close', () => resolve(false));
    });
    proc.stderr.on('data', (d) => { c.err += d; });
    // A process that ended early is reported by its exit status below.
    proc.stdin.on('error', () => {});
    c.exited = new Promise((resolve) => proc.on('close', (status, signal) => resolve({ status, signal })));
    children.push(c);
  }
  // The run starts once every process has loaded the module and opened the
  // database, however long that took on a loaded machine.
  await Promise.all(children.map((c) => c.ready));
  const startAt = Date.now();
  const endAt = startAt + seconds * 1000;
  for (const c of children) c.proc.stdin.end(`${endAt}\n`);
  const stopper = async (c, seed) => {
    let r = seed;
    const random = (lo, hi) => { r = (r * 48271) % 2147483647; return lo + (r % (hi - lo)); };
    await sleep(Math.max(0, startAt - Date.now()));
    for (;;) {
      const runFor = random(300, 2000);
      if (Date.now() + runFor >= endAt) return;
      await sleep(runFor);
      const stopFor = Math.min(random(100, 1900), endAt - Date.now());
      if (stopFor <= 0) return;
      c.proc.kill('SIGSTOP');
      c.stops++;
      const t0 = Date.now();
      await sleep(stopFor);
      c.proc.kill('SIGCONT');
      c.stoppedMs += Date.now() - t0;
    }
  };
  const sampler = setInterval(sampleWal, 10);
  try {
    if (stops) await Promise.all(children.map((c, i) => stopper(c, 48271 * (i + 3))));
    const exits = await Promise.all(children.map((c) => c.exited));
    const results = children.map((c, i) => {
      if (exits[i].status !== 0 || exits[i].signal) {
        throw new Error(`process p${i} ended with ${exits[i].signal || exits[i].status}: ${c.err}`);
      }
      return { ...JSON.parse(c.out.slice('ready\n'.length)), stoppedMs: c.stoppedMs, stops: c.stops };
    });
    sampleWal();
    return { file, seconds, processes, accounts, maxWal, results };
  } finally {
    clearInterval(sampler);
    for (const c of children) {
      if (c.proc.exitCode === null && c.proc.signalCode === null) {
        c.proc.kill('SIGCONT');
        c.proc.kill('SIGKILL');
      }
    }
  }
}

// Reads every key under `prefix`.
async function readAll(h, db, prefix) {
  const entries = [];
  let start;
  for (;;) {
    const values = (await h.read(db, [prefixRange(prefix, start)])).ranges[0].values;
    entries.push(...values);
    if (values.length < 1000) return entries;
    start = Buffer.concat([values[values.length - 1].key, Buffer.from([0])]);
  }
}

// What the database holds after a run, checked against the processes'
// reports. Returns a list of faults (empty when everything holds) and the
// figures. With `allowErrors` (runs with injected faults), a transfer may be
// refused with an error, which must then mean it was not committed.
async function verify({ file, accounts, results, seconds, allowErrors = false }) {
  const h = require('./helpers');
  const faults = [];
  const db = h.kv.open(file, undefined, false);
  let balances;
  let records;
  try {
    balances = (await readAll(h, db, 'acct/')).map((e) => e.value.readBigUInt64LE());
    records = await readAll(h, db, 'xfer/');
  } finally {
    h.kv.close(db, false);
  }
  const total = balances.reduce((s, b) => s + b, 0n);
  if (balances.length !== accounts || total !== INITIAL * BigInt(accounts)) {
    faults.push(`total ${total} over ${balances.length} accounts, expected ${INITIAL * BigInt(accounts)}`);
  }
  // Replaying the recorded transfers (in any order: only sums matter) from
  // the initial balances must give the final ones.
  const replay = Array(accounts).fill(INITIAL);
  const recorded = new Set();
  for (const e of records) {
    recorded.add(e.key.toString().slice('xfer/'.length));
    const [a, b, amount] = e.value.toString().split(',');
    replay[a] -= BigInt(amount);
    replay[b] += BigInt(amount);
  }
  if (replay.some((b, i) => b !== balances[i])) faults.push('the recorded transfers do not explain the balances');
  let acked = 0;
  for (const r of results) {
    for (const n of r.acked) {
      acked++;
      if (!recorded.has(`${r.name}/${n}`)) faults.push(`acknowledged transfer ${r.name}/${n} is missing`);
    }
    if (!allowErrors && Object.keys(r.errors).length) faults.push(`${r.name} had errors: ${JSON.stringify(r.errors)}`);
  }
  if (recorded.size !== acked) faults.push(`${recorded.size} transfers recorded, ${acked} acknowledged`);
  if (!/^etcds?:\/\//.test(file)) {
    const integrity = spawnSync('sqlite3', [file, 'pragma integrity_check'], { encoding: 'utf8' });
    if (integrity.error || integrity.stdout.trim() !== 'ok') {
      faults.push(`integrity_check: ${integrity.error ? integrity.error.message : integrity.stdout + integrity.stderr}`);
    }
  }
  const fair = acked / results.length;
  const figures = {
    commits: acked,
    commitsPerSecond: Math.round(acked / seconds),
    conflicts: results.reduce((s, r) => s + r.conflicts, 0),
    shareOfFair: results.map((r) => +(r.acked.length / fair).toFixed(2)),
    stoppedMs: results.map((r) => r.stoppedMs),
    errors: results.map((r) => r.errors),
  };
  return { faults, figures };
}

if (require.main === module && process.argv[2] === 'child') {
  child(JSON.parse(process.argv[3])).catch((e) => {
    console.error(e);
    process.exit(1);
  });
}

module.exports = { run, verify };
