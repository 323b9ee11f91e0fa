'use strict';
// Shared test helpers: the addon, the wire schema loaded by protobufjs (an
// independent Protocol Buffers implementation), temporary directories and
// child processes for lifecycle and stdout tests.
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { spawnSync } = require('node:child_process');
const protobuf = require('protobufjs');

const root = path.resolve(__dirname, '..', '..');
const kv = require(path.join(root, 'lib', 'index.js'));
const addonPath = process.env.KVSTORE_NATIVE_ADDON
  ? path.resolve(process.env.KVSTORE_NATIVE_ADDON)
  : path.join(root, 'build', 'Release', 'kvstore_native.node');
const schema = protobuf.loadSync(path.join(root, 'proto', 'kv.proto'));
const T = (name) => schema.lookupType(`kvwire.${name}`);
const E = (name) => schema.lookupEnum(`kvwire.${name}`).values;

const MutationType = E('MutationType');
const ValueEncoding = E('ValueEncoding');
const AtomicWriteStatus = E('AtomicWriteStatus');

const encode = (type, obj) => Buffer.from(T(type).encode(T(type).fromObject(obj)).finish());
const decode = (type, buf) =>
  T(type).toObject(T(type).decode(buf), { defaults: true, longs: String, bytes: Buffer, enums: String });

const b = (s) => Buffer.from(s);
// The range holding exactly `key`.
const exact = (key) => ({ start: b(key), end: Buffer.concat([b(key), Buffer.from([0])]), limit: 1 });
const readRequest = (ranges) => encode('SnapshotRead', { ranges });
const writeRequest = (w) => encode('AtomicWrite', w);

async function read(db, ranges) {
  return decode('SnapshotReadOutput', await kv.snapshotRead(db, readRequest(ranges), false));
}
async function write(db, w) {
  return decode('AtomicWriteOutput', await kv.atomicWrite(db, writeRequest(w), false));
}
const setBytes = (key, value) => ({
  key: b(key),
  mutationType: MutationType.MSet,
  value: { data: b(value), encoding: ValueEncoding.VeBytes },
});

// A folder removed after the test. Windows cannot remove a file that is
// still open, and the test's hooks run in the order they were added (its
// databases close after this one), so there the removal waits for the
// other hooks.
function tmpDir(t) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'kvstore-test-'));
  t.after(() => {
    try {
      fs.rmSync(dir, { recursive: true, force: true });
    } catch (err) {
      if (err.code !== 'EBUSY' && err.code !== 'EPERM') throw err;
      setImmediate(() => fs.rm(dir, { recursive: true, force: true, maxRetries: 10 }, () => {}));
    }
  });
  return dir;
}

// Runs `source` in a fresh node process (with the addon at `kv` and these
// helpers at `h`), returning { status, signal, stdout, stderr }.
// Starts a process that enqueues `count` messages of `payload` (with
// `backoffSchedule`) into `file`, dequeues them and holds them, never
// finishing; resolves with the child once it holds them all.
async function holdMessageInChild(file, payload, backoffSchedule, count = 1) {
  const { spawn } = require('node:child_process');
  const child = spawn(process.execPath, ['-e', `
    const h = require(${JSON.stringify(__filename)});
    (async () => {
      const db = h.kv.open(${JSON.stringify(file)}, undefined, false);
      const message = { payload: h.b(${JSON.stringify(payload)}), deadlineMs: Date.now(),
                        backoffSchedule: ${JSON.stringify(backoffSchedule)} };
      await h.write(db, { enqueues: Array(${count}).fill(message) });
      const held = [];
      for (let i = 0; i < ${count}; i++) held.push((await h.kv.dequeueNextMessage(db, false)).bytes.toString());
      console.log('holding ' + held.join(','));
      setInterval(() => {}, 1000);
    })();
  `], { stdio: ['ignore', 'pipe', 'inherit'] });
  const line = await new Promise((resolve) => child.stdout.once('data', (d) => resolve(d.toString().trim())));
  if (line !== `holding ${Array(count).fill(payload).join(',')}`) throw new Error(`child said ${line}`);
  return child;
}

function runChild(source, { timeout = 60000, env = {} } = {}) {
  const prelude = `const h = require(${JSON.stringify(__filename)}); const kv = h.kv;\n`;
  const r = spawnSync(process.execPath, ['-e', prelude + source], {
    encoding: 'utf8',
    timeout,
    env: { ...process.env, ...env },
  });
  return { status: r.status, signal: r.signal, stdout: r.stdout, stderr: r.stderr };
}

module.exports = {
  kv, root, addonPath, encode, decode, b, exact, read, write, readRequest, writeRequest, setBytes, tmpDir, runChild, holdMessageInChild,
  MutationType, ValueEncoding, AtomicWriteStatus,
};
