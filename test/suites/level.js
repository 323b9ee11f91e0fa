#!/usr/bin/env node
'use strict';
// Runs abstract-level's shared test suite (with tape, the runner it is
// written for) against KvstoreLevel: `node test/suites/level.js file` on
// database files in a temporary folder, `... memory` on in-memory
// databases. Prints each failure in full and ends with one line of counts
// (tests passed, failed, skipped); exits 1 when a test failed.
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const tape = require('tape');
const suite = require('abstract-level/test');
const { KvstoreLevel } = require('../../lib/level');

const mode = process.argv[2];
if (mode !== 'file' && mode !== 'memory') {
  console.error('usage: level.js file|memory');
  process.exit(2);
}

// Cases that cannot pass by design, by name, each with its reason.
// An in-memory database lasts until it is closed (the manifest says
// permanence: false), and these cases write, close the database, open it
// again and expect what they wrote.
const NOT_PERMANENT = 'an in-memory database does not outlive close()';
const SKIP = new Map();
if (mode === 'memory') {
  for (const encoding of ['utf8', 'json']) SKIP.set(`clear() with ${encoding} encoding (deferred: true)`, NOT_PERMANENT);
  for (const [iterator, encodings] of [
    ['iterator', ['keyEncoding', 'valueEncoding']],
    ['keys', ['keyEncoding']],
    ['values', ['valueEncoding']],
  ]) {
    for (const method of ['next', 'nextv', 'all']) {
      for (const encoding of encodings) {
        SKIP.set(`${iterator}().${method}() catches decoding error from ${encoding} (deferred: true)`, NOT_PERMANENT);
      }
    }
  }
}

const dir = mode === 'file' ? fs.mkdtempSync(path.join(os.tmpdir(), 'kv-level-suite-')) : null;
process.on('exit', () => {
  if (dir !== null) fs.rmSync(dir, { recursive: true, force: true });
});
let made = 0;
const location = () => (dir === null ? ':memory:' : path.join(dir, `db${++made}.sqlite`));

// Counted when the stream ends: tape reports a plan left unmet after the
// test's own end.
const stream = tape.createStream({ objectMode: true });
const tests = new Map(); // id -> { name, skip, failures }
stream.on('data', (row) => {
  if (row.type === 'test') tests.set(row.id, { name: row.name, skip: row.skip, failures: [] });
  else if (row.type === 'assert' && !row.ok && !row.skip && !row.todo) tests.get(row.test).failures.push(row);
});
stream.on('end', () => {
  let passed = 0;
  let failed = 0;
  let skipped = 0;
  for (const t of tests.values()) {
    if (t.skip) skipped++;
    else if (t.failures.length === 0) passed++;
    else failed++;
    for (const f of t.failures) {
      console.log(`not ok: ${t.name}: ${f.name}`);
      if (f.error) console.log(`  ${f.error.stack || f.error.message}`.split('\n').slice(0, 8).join('\n  '));
      if ('expected' in f || 'actual' in f) console.log(`  expected ${fmt(f.expected)}, actual ${fmt(f.actual)}`);
    }
  }
  for (const [name, reason] of SKIP) console.log(`skipped: ${name}: ${reason}`);
  console.log(`level-${mode}: ${passed} passed, ${failed} failed, ${skipped} skipped`);
  process.exitCode = failed > 0 ? 1 : 0;
});

function fmt(v) {
  try {
    return JSON.stringify(v);
  } catch {
    return String(v);
  }
}

function test(name, ...rest) {
  return SKIP.has(name) ? tape.skip(name, ...rest) : tape(name, ...rest);
}

suite({
  test,
  factory: (options) => new KvstoreLevel(location(), options),
});
