'use strict';
// Memory across worker lifecycles when the main thread never loads the
// module (bench/worker_memory.js: each worker opens a file and an in-memory
// database, leaves about 50 calls pending or in flight, a dequeue and a
// watch among them, and is terminated, exits, throws or closes; every 50
// workers another one closes the ids left open). What the workers used must
// be given back: resident memory after 180 workers stays near that after 60.
const test = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');
const { spawnSync } = require('node:child_process');
const h = require('./helpers');

// A sanitizer's allocator keeps freed memory in quarantine.
const sanitized = /lib[at]san/.test(process.env.LD_PRELOAD || '');

test('resident memory stops growing across worker lifecycles', { skip: sanitized && 'sanitized allocator' }, (t) => {
  const script = path.join(h.root, 'bench', 'worker_memory.js');
  const r = spawnSync(process.execPath, ['--expose-gc', script, '--workers=180', '--checkpoints=60,180', '--warmup=20'],
    { encoding: 'utf8', timeout: 240000 });
  assert.equal(r.signal, null, r.stderr);
  assert.equal(r.status, 0, r.stderr);
  const out = JSON.parse(r.stdout.trim().split('\n').pop());
  t.diagnostic(JSON.stringify(out));
  // Before the fix the 120 workers between the two points kept about
  // 15 MB; what remains is the allocator's spread over its arenas.
  const grew = out.after180 - out.after60;
  assert.ok(grew < 10, `RSS grew ${grew.toFixed(1)} MB from 60 to 180 workers`);
});
