'use strict';
// A few calls through the installed package, as a user's program makes
// them: open a file, write a key and enqueue a message in one atomic
// write, read the key back, take and finish the message, watch the key
// through one change, close; then a put and a get through the store. `kv`
// is the package as the program imported it (CommonJS or ESM); `protobuf`
// encodes the requests with the package's own schema. Resolves with what was observed, for the test to compare.
const path = require('node:path');

async function smoke(kv, protobuf, protoFile, dir) {
  const schema = protobuf.loadSync(protoFile);
  const T = (name) => schema.lookupType(`kvwire.${name}`);
  const encode = (type, obj) => Buffer.from(T(type).encode(T(type).fromObject(obj)).finish());
  const decode = (type, buf) => T(type).toObject(T(type).decode(buf), { bytes: Buffer, enums: String });
  const set = (key, value) => ({ key: Buffer.from(key), mutationType: 'MSet',
                                 value: { data: Buffer.from(value), encoding: 'VeBytes' } });
  const seen = {};

  const db = kv.open(path.join(dir, 'smoke.db'), undefined, false);
  seen.write = decode('AtomicWriteOutput', await kv.atomicWrite(db, encode('AtomicWrite', {
    mutations: [set('greeting', 'hello')],
    enqueues: [{ payload: Buffer.from('job-1'), deadlineMs: Date.now() }],
  }), false)).status;

  const read = decode('SnapshotReadOutput', await kv.snapshotRead(db, encode('SnapshotRead', {
    ranges: [{ start: Buffer.from('a'), end: Buffer.from('z'), limit: 10 }],
  }), false));
  seen.read = read.ranges[0].values.map((e) => `${e.key}=${e.value}`);

  const message = await kv.dequeueNextMessage(db, false);
  seen.message = Buffer.from(message.bytes).toString();
  await kv.finishMessage(db, message.messageId, true, false);

  const watchId = await kv.startWatch(db, encode('Watch', { keys: [{ key: Buffer.from('greeting') }] }), false);
  const report = async () => decode('WatchOutput', await kv.dequeueNextWatchMessage(db, watchId, false))
    .keys.map((k) => `${k.entry.value}`);
  seen.watch = [await report()];
  const next = report();
  await kv.atomicWrite(db, encode('AtomicWrite', { mutations: [set('greeting', 'bye')] }), false);
  seen.watch.push(await next);
  kv.endWatch(db, watchId, false);

  kv.close(db, false);

  // The JavaScript layer over them.
  const store = kv.openStore(path.join(dir, 'store.db'));
  await store.put(['user', 1n], { name: 'Ada' });
  seen.store = (await store.get(['user', 1n])).value;
  store.close();
  return seen;
}

module.exports = { smoke };
