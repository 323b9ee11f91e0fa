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
// permanence: false); these cases close the database, open it again and
// expect the entries written before the close.
const NOT_PERMANENT = 'an in-memory database does not outlive close()';
const SKIP = new Map(
  mode === 'memory'
    ? [
        ['clear() with utf8 encoding (deferred: true)', NOT_PERMANENT],
        ['clear() with json encoding (deferred: true)', NOT_PERMANENT],
      ]
    : [],
);

const dir = mode === 'file' ? fs.mkdtempSync(path.join(os.tmpdir(), 'kv-level-suite-')) : null;
process.on('exit', () => {
  if (dir !== null) fs.rmSync(dir, { recursive: true, force: true });
});
let made = 0;
const location = () => (dir === null ? ':memory:' : path.join(dir, `db${++made}.sqlite`));

const stream = tape.createStream({ objectMode: true });
const tests = new Map(); // id -> { name, failures: [] }
let passed = 0;
let failed = 0;
let skipped = 0;
let assertions = 0;
stream.on('data', (row) => {
  if (row.type === 'test') {
    tests.set(row.id, { name: row.name, skip: row.skip, failures: [] });
  } else if (row.type === 'assert') {
    assertions++;
    if (!row.ok && !row.skip && !row.todo) tests.get(row.test)?.failures.push(row);
  } else if (row.type === 'end') {
    const t = tests.get(row.test);
    if (t === undefined) return;
    if (t.skip) skipped++;
    else if (t.failures.length === 0) passed++;
    else {
      failed++;
      for (const f of t.failures) {
        console.log(`not ok: ${t.name}: ${f.name}`);
        if (f.error) console.log(`  ${f.error.stack || f.error.message}`.split('\n').slice(0, 8).join('\n  '));
        if ('expected' in f || 'actual' in f) console.log(`  expected ${fmt(f.expected)}, actual ${fmt(f.actual)}`);
      }
    }
  }
});
stream.on('end', () => {
  for (const [name, reason] of SKIP) console.log(`skipped: ${name}: ${reason}`);
  console.log(`abstract-level suite (${mode}): ${assertions} assertions`);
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
