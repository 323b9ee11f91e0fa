'use strict';
// A tour of the nine raw functions: open an in-memory and a file database, write
// with checks and every mutation kind, read ranges both ways, watch a check
// fail, follow keys with a watch, send a message through the queue, close.
// Requests and results are Protocol Buffers messages, encoded
// here with protobufjs from proto/kv.proto.
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const v8 = require('node:v8');
const protobuf = require('protobufjs');
const kv = require('..');

const schema = protobuf.loadSync(path.join(__dirname, '..', 'proto', 'kv.proto'));
const type = (name) => schema.lookupType(`kvwire.${name}`);
const encode = (name, obj) => Buffer.from(type(name).encode(type(name).fromObject(obj)).finish());
const decode = (name, buf) => type(name).toObject(type(name).decode(buf), { enums: String, bytes: Buffer, defaults: true });
const { MSet, MDelete, MSum, MMin, MMax, MSetSuffixVersionstampedKey } = schema.lookupEnum('kvwire.MutationType').values;
const { VeV8, VeLe64, VeBytes } = schema.lookupEnum('kvwire.ValueEncoding').values;

const key = (s) => Buffer.from(s);
const u64 = (n) => { const b = Buffer.alloc(8); b.writeBigUInt64LE(BigInt(n)); return b; };
const hex = (b) => b.toString('hex');
const show = (e) => {
  const value = e.encoding === 'VeV8' ? JSON.stringify(v8.deserialize(e.value), (_, v) => (typeof v === 'bigint' ? `${v}n` : v))
    : e.encoding === 'VeLe64' ? `${e.value.readBigUInt64LE()} (u64)` : JSON.stringify(e.value.toString());
  return `${JSON.stringify(e.key.toString('latin1'))} = ${value}  @${hex(e.versionstamp)}`;
};

async function write(db, request) {
  return decode('AtomicWriteOutput', await kv.atomicWrite(db, encode('AtomicWrite', request), false));
}
async function read(db, ranges) {
  return decode('SnapshotReadOutput', await kv.snapshotRead(db, encode('SnapshotRead', { ranges }), false));
}

// A watch's next report, one line per watched key.
async function nextReport(db, watchId, keys) {
  const buf = await kv.dequeueNextWatchMessage(db, watchId, false);
  if (buf === undefined) return '  (the watch has ended)';
  return decode('WatchOutput', buf).keys
    .map((k, i) => `  ${k.entry ? show(k.entry) : `${JSON.stringify(keys[i])} has no value`}`).join('\n');
}

async function tour(db, label) {
  console.log(`\n--- ${label} (database id ${db}) ---`);
  const watched = ['user/1', 'visits'];
  const watchId = await kv.startWatch(db, encode('Watch', { keys: watched.map((k) => ({ key: key(k) })) }), false);
  console.log(`watch ${watchId} of user/1 and visits, first report:\n${await nextReport(db, watchId, watched)}`);
  const changed = nextReport(db, watchId, watched); // waits for a commit on one of the keys
  const first = await write(db, {
    checks: [{ key: key('user/1') }], // "user/1 must not exist yet"
    mutations: [
      { key: key('user/1'), mutationType: MSet, value: { data: v8.serialize({ name: 'Ada' }), encoding: VeV8 } },
      { key: key('visits'), mutationType: MSet, value: { data: u64(10), encoding: VeLe64 } },
      { key: key('score'), mutationType: MSet, value: { data: v8.serialize(1.5), encoding: VeV8 } },
      { key: key('tmp'), mutationType: MSet, value: { data: key('soon gone'), encoding: VeBytes } },
    ],
  });
  console.log(`write 1: ${first.status}, committed at versionstamp ${hex(first.versionstamp)}`);
  console.log(`watch ${watchId} reports the change:\n${await changed}`);
  kv.endWatch(db, watchId, false);

  const second = await write(db, {
    checks: [{ key: key('user/1'), versionstamp: first.versionstamp }], // unchanged since write 1
    mutations: [
      { key: key('visits'), mutationType: MSum, value: { data: u64(5), encoding: VeLe64 } },
      { key: key('score'), mutationType: MSum, value: { data: v8.serialize(2), encoding: VeV8 } },
      { key: key('low'), mutationType: MMin, value: { data: u64(3), encoding: VeLe64 } },
      { key: key('high'), mutationType: MMax, value: { data: u64(99), encoding: VeLe64 } },
      { key: key('tmp'), mutationType: MDelete },
      { key: key('log/'), mutationType: MSetSuffixVersionstampedKey, value: { data: key('entry'), encoding: VeBytes } },
    ],
  });
  console.log(`write 2: ${second.status} (sum, min, max, delete and a versionstamped key), at ${hex(second.versionstamp)}`);

  const stale = await write(db, {
    checks: [{ key: key('visits'), versionstamp: first.versionstamp }], // but write 2 changed it
    mutations: [{ key: key('visits'), mutationType: MDelete }],
  });
  console.log(`write 3 with a stale check: ${stale.status} (nothing changed)`);

  const everything = { start: Buffer.alloc(0), end: Buffer.from([0xff]), limit: 100 };
  const out = await read(db, [everything, { ...everything, limit: 2, reverse: true }]);
  console.log('all keys, forward:');
  for (const e of out.ranges[0].values) console.log(`  ${show(e)}`);
  console.log('the last two keys, backward:');
  for (const e of out.ranges[1].values) console.log(`  ${show(e)}`);
}

// The durable queue: a message enqueued by an atomic write, delivered,
// failed once, delivered again after its first retry delay, then finished.
async function queueTour(db) {
  console.log('\n--- the queue ---');
  await write(db, {
    enqueues: [{
      payload: v8.serialize({ email: 'ada@example.com' }),
      deadlineMs: Date.now(),
      backoffSchedule: [200, 1000], // retry delays in ms
      keysIfUndelivered: [key('failed/email')], // where the payload goes when all retries fail
    }],
  });
  const started = Date.now();
  const first = await kv.dequeueNextMessage(db, false);
  console.log(`delivered message ${first.messageId}: ${JSON.stringify(v8.deserialize(first.bytes))}; reporting failure`);
  await kv.finishMessage(db, first.messageId, false, false);
  const second = await kv.dequeueNextMessage(db, false);
  console.log(`delivered again ${Date.now() - started} ms later as message ${second.messageId}; reporting success`);
  await kv.finishMessage(db, second.messageId, true, false);
}

(async () => {
  const memory = kv.open(':memory:', true, false);
  await tour(memory, 'in-memory database');
  await queueTour(memory);
  kv.close(memory, false);

  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'kvstore-demo-'));
  const file = path.join(dir, 'demo.db');
  const disk = kv.open(file, undefined, false);
  await tour(disk, `file database ${file}`);
  kv.close(disk, false);
  const reopened = kv.open(file, undefined, false);
  const again = await read(reopened, [{ start: key('user/'), end: key('user0'), limit: 10 }]);
  console.log(`\nreopened the file: ${again.ranges[0].values.length} user entry survived the close`);
  kv.close(reopened, false);
  fs.rmSync(dir, { recursive: true, force: true });

  try {
    await kv.snapshotRead(memory, encode('SnapshotRead', { ranges: [] }), false);
  } catch (err) {
    console.log(`reading a closed database fails: ${err.message} (code ${err.code})`);
  }
})();
