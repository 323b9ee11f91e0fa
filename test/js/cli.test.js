'use strict';
// The command-line tool, spawned as a child process on real database files.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const readline = require('node:readline');
const { spawn, execFile } = require('node:child_process');
const h = require('./helpers');
const { openStore } = require('../../lib');

const ROOT = path.join(__dirname, '..', '..');
const CLI = path.join(ROOT, 'lib', 'cli.js');
// The tool loads the addon these tests load, from any directory.
const ENV = { ...process.env, KVSTORE_NATIVE_ADDON: h.addonPath };

// Runs `file` with `args` to its end (killed after a minute):
// { status, stdout, stderr }.
function run(file, args, options = {}) {
  return new Promise((resolve) => {
    execFile(file, args, { encoding: 'utf8', env: ENV, timeout: 60000, ...options }, (err, stdout, stderr) => {
      resolve({ status: err ? err.code : 0, stdout, stderr });
    });
  });
}

const kvstore = (...args) => run(process.execPath, [CLI, ...args]);

// Runs the tool, expects success, and returns its output lines.
async function lines(...args) {
  const r = await kvstore(...args);
  assert.equal(r.status, 0, r.stderr);
  assert.equal(r.stderr, '');
  return r.stdout.split('\n').slice(0, -1);
}

test('put, get, scan and remove print keys and values in their JSON forms', async (t) => {
  const db = path.join(h.tmpDir(t), 'cli.db');
  // Key parts of every kind, listed in the store's key order.
  const rows = [
    ['["k",null]', '{"u64":"18446744073709551615"}'],
    ['["k",{"bytes":"AP8="}]', '{"bytes":"AAE="}'],
    ['["k","z\\u0000"]', '"text"'],
    ['["k",{"bigint":"-12"}]', '{"bigint":"123456789012345678901234567890"}'],
    ['["k",{"bigint":"3"}]', '{"nested":[1,{"bigint":"2"},{"bytes":""}],"n":null}'],
    ['["k",-1.5]', '-0'],
    ['["k",-0]', '[]'],
    ['["k",0]', 'false'],
    ['["k",false]', '1e+300'],
    ['["k",true]', 'null'],
  ];
  // Stored out of order, one process each.
  for (const [key, value] of [...rows].reverse()) {
    const [out] = await lines(db, 'put', key, value);
    assert.match(out, /^\{"version":"[0-9a-f]{20}"\}$/);
  }
  const scanned = (await lines(db, 'scan', '["k"]')).map((l) => JSON.parse(l));
  assert.deepEqual(
    scanned.map((e) => [JSON.stringify(e.key), JSON.stringify(e.value)]),
    rows.map(([k, v]) => [JSON.stringify(JSON.parse(k)), JSON.stringify(JSON.parse(v))]),
  );
  // -0 keeps its sign in the text, both in keys and values.
  const minusZero = await lines(db, 'get', '["k",-0]');
  assert.match(minusZero[0], /^\{"key":\["k",-0\],"value":\[\],"version":"[0-9a-f]{20}"\}$/);
  assert.match((await lines(db, 'get', '["k",-1.5]'))[0], /"value":-0,/);

  const reversed = await lines(db, 'scan', '["k"]', '--reverse', '--limit', '2');
  assert.deepEqual(reversed.map((l) => JSON.parse(l).key), [['k', true], ['k', false]]);
  assert.deepEqual(await lines(db, 'scan', '["k"]', '--limit=0'), []);
  assert.deepEqual(await lines(db, 'scan', '["other"]'), []);

  const [removed] = await lines(db, 'remove', '["k",true]');
  const { version } = JSON.parse(removed);
  assert.ok(version > scanned[0].version);
  assert.deepEqual(await lines(db, 'get', '["k",true]'), ['null']);
  assert.equal((await lines(db, 'scan', '[]')).length, rows.length - 1);
});

test('a key the store layer cannot decode prints as null with its bytes', async (t) => {
  const db = path.join(h.tmpDir(t), 'raw.db');
  const id = h.kv.open(db, undefined, false);
  // The string part "k", then a string part with no terminator.
  await h.write(id, { mutations: [{ ...h.setBytes('', 'v'), key: Buffer.from([0x02, 0x6b, 0x00, 0x02, 0x61]) }] });
  h.kv.close(id, false);
  const [line] = await lines(db, 'scan', '["k"]');
  const entry = JSON.parse(line);
  assert.match(entry.version, /^[0-9a-f]{20}$/);
  assert.deepEqual({ ...entry, version: 'v' }, { key: null, value: { bytes: 'dg==' }, version: 'v', keyBytes: { bytes: 'AmsAAmE=' } });
});

test('put --expire-in stores a key that expires', async (t) => {
  const db = path.join(h.tmpDir(t), 'expire.db');
  await lines(db, 'put', '["short"]', '1', '--expire-in', '1');
  await lines(db, 'put', '["long"]', '2', '--expire-in=3600000');
  // Opening the file runs an expiry pass, which removes a key whose
  // instant has passed; the store stays open until it has.
  const store = openStore(db);
  t.after(() => store.close());
  const deadline = Date.now() + 20000;
  while ((await store.get(['short'])) !== null) {
    assert.ok(Date.now() < deadline, 'the expired key was never removed');
    await new Promise((r) => setTimeout(r, 50));
  }
  assert.deepEqual((await lines(db, 'scan', '[]')).map((l) => JSON.parse(l).key), [['long']]);
});

test('stats counts entries, due and running messages, and measures the file', { timeout: 60000 }, async (t) => {
  const db = path.join(h.tmpDir(t), 'stats.db');
  const store = openStore(db);
  t.after(() => store.close());
  await store.put(['a'], 1);
  await store.put(['b'], 2);
  await store.remove(['b']);
  await store.send('due now');
  await store.send('due too');
  const { version } = await store.send('later', { delay: 3600000 });
  // One message held by a consumer of this process while the tool looks.
  let release;
  const held = new Promise((resolve) => {
    release = resolve;
  });
  let taken;
  const took = new Promise((resolve) => {
    taken = resolve;
  });
  const consumer = store.consume(async () => {
    taken();
    await held;
  });
  await took;
  const [line] = await lines(db, 'stats');
  release();
  await consumer.stop();
  const stats = JSON.parse(line);
  const size = fs.statSync(db).size + (fs.existsSync(`${db}-wal`) ? fs.statSync(`${db}-wal`).size : 0);
  assert.deepEqual(Object.keys(stats), ['entries', 'queueDue', 'queueRunning', 'fileBytes', 'version']);
  assert.deepEqual({ ...stats, fileBytes: 0 }, { entries: 1, queueDue: 1, queueRunning: 1, fileBytes: 0, version });
  assert.ok(stats.fileBytes > 0 && stats.fileBytes <= size, `${stats.fileBytes} of ${size}`);

  assert.deepEqual(JSON.parse((await lines(':memory:', 'stats'))[0]),
    { entries: 0, queueDue: 0, queueRunning: 0, fileBytes: 0, version: '00000000000000000000' });
});

test('watch prints the entries now and after each change, until interrupted', { timeout: 60000 }, async (t) => {
  const db = path.join(h.tmpDir(t), 'watch.db');
  await lines(db, 'put', '["a"]', '"first"');
  const child = spawn(process.execPath, [CLI, db, 'watch', '["a"]', '["b"]'], { stdio: ['ignore', 'pipe', 'pipe'], env: ENV });
  let stderr = '';
  child.stderr.on('data', (d) => {
    stderr += d;
  });
  const exited = new Promise((resolve) => child.on('exit', (code, signal) => resolve({ code, signal })));
  t.after(() => child.kill('SIGKILL'));
  const reports = readline.createInterface({ input: child.stdout })[Symbol.asyncIterator]();
  const next = async () => JSON.parse((await reports.next()).value);

  const now = await next();
  assert.equal(now.length, 2);
  assert.deepEqual([now[0].key, now[0].value], [['a'], 'first']);
  assert.equal(now[1], null);
  // A change made by another process reaches the watch.
  await lines(db, 'put', '["b"]', '{"bigint":"7"}');
  const changed = await next();
  assert.deepEqual(changed.map((e) => e && e.value), ['first', { bigint: '7' }]);
  assert.equal(changed[0].version, now[0].version);

  child.kill('SIGINT');
  assert.deepEqual(await exited, { code: 0, signal: null });
  assert.equal(stderr, '');
});

test('a reader that closes the output early ends the tool quietly', { timeout: 60000 }, async (t) => {
  const db = path.join(h.tmpDir(t), 'pipe.db');
  // Output well over a pipe's buffer, so that the tool is still writing
  // when the reader goes away.
  const store = openStore(db);
  for (let b = 0; b < 2; b++) {
    const batch = store.write();
    for (let i = 0; i < 1000; i++) batch.put(['n', b * 1000 + i], 'x');
    await batch.commit();
  }
  store.close();
  const child = spawn(process.execPath, [CLI, db, 'scan', '["n"]'], { stdio: ['ignore', 'pipe', 'pipe'], env: ENV });
  let stderr = '';
  child.stderr.on('data', (d) => {
    stderr += d;
  });
  child.stdout.once('data', () => child.stdout.destroy());
  const code = await new Promise((resolve) => child.on('exit', resolve));
  assert.equal(stderr, '');
  assert.equal(code, 0);
});

test('the package installed from its tarball has the kvstore command', async (t) => {
  const dir = h.tmpDir(t);
  // npm itself runs without the sanitizer runtime a test run may preload.
  const npmEnv = { ...ENV, LD_PRELOAD: '' };
  // Packed without its prepack step: the prebuilt binary is the install
  // test's business, and building it here would only slow this test down.
  const packed = await run('npm', ['pack', '--silent', '--ignore-scripts', '--pack-destination', dir],
    { cwd: ROOT, env: npmEnv });
  assert.equal(packed.status, 0, packed.stderr);
  fs.writeFileSync(path.join(dir, 'package.json'), '{"name":"cli-user","private":true}');
  // Scripts off: the addon under test is the one already built.
  const installed = await run('npm', ['install', '--ignore-scripts', '--no-audit', '--no-fund', '--prefer-offline',
    `./${packed.stdout.trim()}`], { cwd: dir, env: npmEnv });
  assert.equal(installed.status, 0, installed.stderr);
  const bin = path.join(dir, 'node_modules', '.bin', 'kvstore');
  const db = path.join(dir, 'bin.db');
  assert.equal((await run(bin, [db, 'put', '["a"]', '{"u64":"3"}'])).status, 0);
  const r = await run(bin, [db, 'get', '["a"]']);
  assert.match(r.stdout, /^\{"key":\["a"\],"value":\{"u64":"3"\},"version":"[0-9a-f]{20}"\}\n$/);
});

test('--help prints the usage and exits 0; no arguments print it on standard error with status 2', async () => {
  for (const [args, status, stream] of [[['--help'], 0, 'stdout'], [['db', 'get', '-h'], 0, 'stdout'], [[], 2, 'stderr']]) {
    const r = await kvstore(...args);
    assert.equal(r.status, status, args.join(' '));
    assert.equal(r[stream === 'stdout' ? 'stderr' : 'stdout'], '');
    assert.match(r[stream], /^Usage: kvstore <db> <command>/);
    for (const command of ['get KEY', 'scan PREFIX', 'put KEY VALUE', 'remove KEY', 'watch KEY...', 'stats']) {
      assert.ok(r[stream].includes(command), command);
    }
  }
});

test('a command that only reads refuses a path where no database exists, and creates nothing', async (t) => {
  const dir = h.tmpDir(t);
  const file = path.join(dir, 'typo.db');
  for (const db of [file, `file:${file}?mode=ro`, `file://${file.replaceAll(' ', '%20')}`]) {
    for (const args of [['get', '["user"]'], ['scan', '["user"]'], ['stats'], ['watch', '["user"]']]) {
      const r = await kvstore(db, ...args);
      assert.deepEqual([r.status, r.stdout, r.stderr], [1, '', `kvstore: no database at ${db}\n`], `${db} ${args[0]}`);
    }
  }
  assert.deepEqual(fs.readdirSync(dir), []);
  // Writes create it, and reads then find it; in memory nothing is looked for.
  await lines(file, 'put', '["user"]', '1');
  assert.deepEqual(await lines(`file:${file}?mode=ro`, 'get', '["user"]').then((l) => JSON.parse(l[0]).value), 1);
  assert.deepEqual(await lines(':memory:', 'get', '["user"]'), ['null']);
});

test('a bad argument is one line on standard error, exit status 2, and no file', async (t) => {
  const dir = h.tmpDir(t);
  const db = path.join(dir, 'never.db');
  const cases = [
    [['--limit', '1'], /missing the database/],
    [[db], /missing the command/],
    [[db, 'drop'], /unknown command "drop"$/],
    [[db, 'gett', '["a"]'], /unknown command "gett" \(did you mean get\?\)$/],
    [[db, 'Scan', '[]'], /unknown command "Scan" \(did you mean scan\?\)$/],
    [['get', db], /\(the database comes first: kvstore <db> get \.\.\.\)$/],
    [[db, 'get'], /get is missing KEY: get KEY$/],
    [[db, 'put', '["a"]'], /put is missing VALUE: put KEY VALUE$/],
    [[db, 'get', '["a"]', '["b"]'], /extra argument "\[\\"b\\"\]": get KEY$/],
    [[db, 'put', '["a"]', '1', '2', '3'], /extra arguments "2", "3": put KEY VALUE$/],
    [[db, 'stats', '["a"]'], /extra argument "\[\\"a\\"\]": stats takes none$/],
    [[db, 'watch'], /watch is missing KEY: watch KEY\.\.\./],
    [[db, 'get', '["a"'], /KEY is not valid JSON/],
    [[db, 'get', '{"a":1}'], /KEY must be a JSON array/],
    [[db, 'get', '[]'], /KEY must have at least one part/],
    [[db, 'get', '[[1]]'], /KEY part 0 must be a string, number/],
    [[db, 'get', '[{"u64":"1"}]'], /KEY part 0: u64 is not a key part/],
    [[db, 'get', '[{"bigint":"1.5"}]'], /bigint must be decimal digits/],
    [[db, 'get', '[{"bytes":"a*"}]'], /bytes must be base64/],
    [[db, 'get', `[${JSON.stringify('x'.repeat(3000))}]`], /KEY of 3002 bytes exceeds the limit of 2048$/],
    [[db, 'put', '["big"]', JSON.stringify('x'.repeat(70000))], /VALUE of 70006 bytes exceeds the limit of 65536$/],
    [[db, 'watch', '["a"]', '[1'], /KEY 2 is not valid JSON/],
    [[db, 'put', '["a"]', '{"x":{"u64":"1"}}'], /u64 is allowed only as the whole value/],
    [[db, 'put', '["a"]', '{"u64":"18446744073709551616"}'], /u64 must be an integer from 0 to 2\^64 - 1/],
    [[db, 'put', '["a"]', 'undefined'], /VALUE is not valid JSON/],
    [[db, 'put', '["a"]', '1', '--expire-in', '-5'], /--expire-in takes a whole number/],
    [[db, 'scan', '[]', '--limit'], /--limit needs a value/],
    [[db, 'scan', '[]', '--limit', '1.5'], /--limit takes a whole number/],
    [[db, 'scan', '[]', '--reverse=yes'], /--reverse takes no value/],
    [[db, 'scan', '[]', '--everything'], /unknown option --everything/],
    [[db, 'get', '["a"]', '--limit', '1'], /get takes no --limit option/],
  ];
  await Promise.all(cases.map(async ([args, message]) => {
    const r = await kvstore(...args);
    assert.equal(r.status, 2, `${args.join(' ')}: ${r.stderr}`);
    assert.equal(r.stdout, '');
    assert.match(r.stderr, /^kvstore: [^\n]*\n$/);
    assert.match(r.stderr.trimEnd(), message);
  }));
  assert.deepEqual(fs.readdirSync(dir), []);
});

test('a negative number is a value, and -- ends the options', async (t) => {
  const db = path.join(h.tmpDir(t), 'dash.db');
  await lines(db, 'put', '["n"]', '-5');
  await lines(db, 'put', '--', '["--limit"]', '-0.5');
  const got = (await lines(db, 'scan', '[]')).map((l) => JSON.parse(l));
  assert.deepEqual(got.map((e) => [e.key, e.value]), [[['--limit'], -0.5], [['n'], -5]]);
});

test('a failure of the database is one line on standard error and exit status 1', async (t) => {
  const dir = h.tmpDir(t);
  const db = path.join(dir, 'ro.db');
  await lines(db, 'put', '["a"]', '1');
  const cases = [
    [[path.join(dir, 'missing', 'x.db'), 'put', '["a"]', '1'], /unable to open database file/],
    [[`file:${db}?mode=ro`, 'put', '["a"]', '2'], /read-only/],
  ];
  for (const [args, message] of cases) {
    const r = await kvstore(...args);
    assert.equal(r.status, 1, `${args.join(' ')}: ${r.stderr}`);
    assert.equal(r.stdout, '');
    assert.match(r.stderr, /^kvstore: [^\n]*\n$/);
    assert.match(r.stderr, message);
  }
  assert.deepEqual(await lines(db, 'get', '["a"]').then((l) => JSON.parse(l[0]).value), 1);
});
