#!/usr/bin/env node
// Kill -9 cycles: a child process writes to one file and reports, over its
// standard output, each write it is about to make and each acknowledgement
// with its versionstamp; the parent kills it at a random moment and checks
// the file through the module (and SQLite's own integrity check):
//   - every acknowledged write is fully there, with its versionstamp;
//   - every unacknowledged one is all there or not at all;
//   - the counter (a sum in every write) equals the number of committed writes;
//   - versionstamps after a restart are greater than every earlier one;
//   - every enqueue of a committed write is a queued or running row.
// Some cycles kill a child while it creates and migrates a new file.
//
//   node test/reliability/kill_cycles.js [--cycles N] [--seed S]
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

const { scale: cycles, seed } = settings('--cycles', 300);
console.log(`kill cycles: ${cycles}, seed ${seed}`);
const random = generator(seed);


// The child: opens the file (reporting "open" first), then writes until
// killed, in two streams. Write i of the checked stream sets c/i/a, c/i/b,
// c/i/c to one token, adds 1 to "counter", checks the versionstamp of the
// previous write's key, and every fifth one enqueues the token; it waits
// for each write before the next. The free stream keeps 8 writes of tokens
// c/fi in flight (so that writes commit in groups), each setting its three
// keys and adding to the counter.
const childSource = (file, cycle) => `
  const h = require(${JSON.stringify(require.resolve('../js/helpers'))});
  const out = (line) => process.stdout.write(line + '\\n');
  out('open');
  const db = h.kv.open(${JSON.stringify(file)}, undefined, false);
  out('opened');
  const one = Buffer.alloc(8); one.writeBigUInt64LE(1n);
  const mutationsOf = (token) => ['a', 'b', 'c']
    .map((k) => ({ key: h.b(token + '/' + k), mutationType: 1, value: { data: h.b(token), encoding: 3 } }))
    .concat([{ key: h.b('counter'), mutationType: 3, value: { data: one, encoding: 2 } }]);
  const commit = async (token, write) => {
    out('intent ' + token);
    const r = await h.write(db, write);
    if (r.status !== 'AwSuccess') { out('unexpected ' + r.status); process.exit(3); }
    out('ack ' + token + ' ' + r.versionstamp.toString('hex'));
    return r.versionstamp;
  };
  (async () => {
    let previous = null;
    for (let i = 0; ; i++) {
      const token = '${cycle}/' + i;
      const checks = previous ? [{ key: h.b(previous.key), versionstamp: previous.versionstamp }] : [];
      const enqueues = i % 5 === 0 ? [{ payload: h.b(token), deadlineMs: Date.now() + 3600000 }] : [];
      const versionstamp = await commit(token, { checks, mutations: mutationsOf(token), enqueues });
      previous = { key: token + '/a', versionstamp };
    }
  })();
  let next = 0;
  const free = async () => {
    for (;;) { const token = '${cycle}/f' + next++; await commit(token, { mutations: mutationsOf(token) }); }
  };
  for (let k = 0; k < 8; k++) free();
`;

function runCycle(file, cycle, killWhileOpening) {
  return new Promise((resolve) => {
    const child = spawn(process.execPath, ['-e', childSource(file, cycle)], { stdio: ['ignore', 'pipe', 'pipe'] });
    const lines = [];
    let buffered = '';
    let stderr = '';
    let timer = null;
    const kill = () => child.kill('SIGKILL');
    child.stderr.on('data', (d) => { stderr += d; });
    child.stdout.on('data', (d) => {
      buffered += d;
      let nl;
      while ((nl = buffered.indexOf('\n')) >= 0) {
        const line = buffered.slice(0, nl);
        buffered = buffered.slice(nl + 1);
        lines.push(line);
        if (timer) continue;
        if (killWhileOpening && line === 'open') timer = setTimeout(kill, random() * 4);
        if (!killWhileOpening && line === 'opened') timer = setTimeout(kill, random() * 150);
      }
    });
    child.once('exit', (code, signal) => {
      clearTimeout(timer);
      resolve({ lines, code, signal, stderr });
    });
  });
}

async function verify(file, log, history) {
  const db = kv.open(file, undefined, false);
  try {
    const intents = [];
    const acks = new Map();
    for (const line of log.lines) {
      const [kind, token, vs] = line.split(' ');
      if (kind === 'intent') intents.push(token);
      if (kind === 'ack') acks.set(token, vs);
      if (kind === 'unexpected') throw new Error(`child saw ${line}`);
    }
    assert.ok(log.signal === 'SIGKILL', `child ended with ${log.code}/${log.signal}: ${log.stderr}`);
    let lowestVs = null;
    for (const token of intents) {
      const got = (await h.read(db, ['a', 'b', 'c'].map((k) => exact(`${token}/${k}`)))).ranges.map((r) => r.values[0]);
      const present = got.filter(Boolean);
      assert.ok(present.length === 0 || present.length === 3, `${token}: ${present.length} of 3 keys`);
      if (acks.has(token)) assert.equal(present.length, 3, `acknowledged ${token} lost`);
      if (present.length === 0) continue;
      const vs = present[0].versionstamp.toString('hex');
      for (const e of present) {
        assert.equal(e.value.toString(), token);
        assert.equal(e.versionstamp.toString('hex'), vs, `${token}: keys from different commits`);
      }
      if (acks.has(token)) assert.equal(vs, acks.get(token), `${token}: versionstamp differs from its ack`);
      else stats.unacknowledgedPresent++;
      if (lowestVs === null || vs < lowestVs) lowestVs = vs;
      history.committed.push(token);
      if (Number(token.split('/')[1]) % 5 === 0) history.enqueued.push(token);
      history.lastVs = vs > history.lastVs ? vs : history.lastVs;
    }
    if (lowestVs !== null && history.previousVs !== null) {
      assert.ok(lowestVs > history.previousVs, `versionstamp ${lowestVs} not after ${history.previousVs}`);
    }
    history.previousVs = history.lastVs;
    const counter = (await h.read(db, [exact('counter')])).ranges[0].values[0];
    const count = counter ? Number(counter.value.readBigUInt64LE()) : 0;
    assert.equal(count, history.committed.length, 'counter differs from the committed writes');
  } finally {
    kv.close(db, false);
  }
  assert.equal(sql(file, 'pragma integrity_check'), 'ok');
  const rows = sql(file, "select cast(data as text) from queue union all select cast(data as text) from queue_running")
    .split('\n').filter(Boolean).sort();
  assert.deepEqual(rows, [...history.enqueued].sort(), 'queue rows differ from the committed enqueues');
}

const stats = { committed: 0, unacknowledgedPresent: 0, killedWhileOpening: 0 };

(async () => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'kvstore-kill-'));
  let passed = 0;
  let failed = 0;
  let file = null;
  let history = null;
  for (let cycle = 0; cycle < cycles; cycle++) {
    // One cycle in ten starts a new file and kills during its first open.
    const fresh = file === null || random() < 0.1;
    if (fresh) {
      file = path.join(dir, `db-${cycle}.sqlite`);
      history = { committed: [], enqueued: [], lastVs: '', previousVs: null };
    }
    const whileOpening = fresh && random() < 0.7;
    if (whileOpening) stats.killedWhileOpening++;
    const log = await runCycle(file, cycle, whileOpening);
    const before = history.committed.length;
    try {
      await verify(file, log, history);
      stats.committed += history.committed.length - before;
      passed++;
    } catch (err) {
      failed++;
      console.log(`cycle ${cycle} (${file}): ${err.message}`);
    }
  }
  fs.rmSync(dir, { recursive: true, force: true });
  console.log(`writes committed: ${stats.committed} (${stats.unacknowledgedPresent} of them unacknowledged when killed); ` +
              `cycles killed while creating a file: ${stats.killedWhileOpening}`);
  report(passed, failed);
})();
