'use strict';
// Reading every entry and queued message of a database from one state of
// it, and writing them into another: copyDatabase, and the reading and
// writing under backup (from etcd), export and import.
//
// One state across many pages: an etcd database is read at one revision
// (the first page's); an SQLite database is first copied with the online
// backup into a private file, which nothing else writes, and read from
// there.
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const native = require('./native');
const wire = require('./wire');
const { StoreError, fromEngine } = require('./errors');
const { commitResult } = require('./batch');
const { report } = require('./progress');
const { isEtcdPath, databaseFile } = require('./database_path');

const PAGE_ENTRIES = 1000;
// A batch written to the destination: within what both engines take in one
// commit (etcd's requests are at most 1.5 MiB).
const BATCH_ITEMS = 100;
const BATCH_BYTES = 256 * 1024;
const SECTIONS = [0, 1, 2]; // entries, queued messages, running messages

/** Refuses a source database that does not exist (opening it would create it). */
function requireExisting(p) {
  const file = databaseFile(p);
  if (file !== null && !fs.existsSync(file)) {
    throw new StoreError('NotFound', `source database ${file} does not exist`);
  }
}

// Pages of one section of an open database: { snapshot, more, next,
// entries, messages } with bytes as Buffers. `snapshot` 0 reads the
// current state; the first page answers the state it read.
async function readPage(s, snapshot, section, after, limit = PAGE_ENTRIES) {
  const cursor = `${snapshot} ${section} ${limit} ${Date.now()} ${after.toString('hex')}`;
  let answer;
  try {
    answer = await native.exportPage(s.db, cursor, s.log);
  } catch (err) {
    throw compactedOrEngine(err, snapshot);
  }
  const page = JSON.parse(answer.page);
  return {
    snapshot: page.snapshot,
    more: page.more,
    next: Buffer.from(page.next, 'hex'),
    entries: page.entries.map(([key, encoding, data, expireAt]) => ({
      key: Buffer.from(key, 'hex'),
      encoding,
      data: Buffer.from(data, 'hex'),
      expireAt,
    })),
    messages: page.messages.map(([payload, dueAt, retryDelays, fallbackKeys]) => ({
      payload: Buffer.from(payload, 'hex'),
      dueAt,
      retryDelays,
      fallbackKeys: fallbackKeys.map((k) => Buffer.from(k, 'hex')),
    })),
  };
}

function compactedOrEngine(err, snapshot) {
  const e = fromEngine(err);
  if (/compacted/.test(e.message)) {
    return new StoreError('Compacted', `the source changed past the copy's revision ${snapshot} and etcd ` +
      `compacted it away while the copy ran (${e.message}); run it again`, { cause: err });
  }
  return e;
}

/**
 * Every entry and message of the open database `s`, page by page, from one
 * state: async iterable of { entries, messages }. `afterKey` (bytes) starts
 * the entries just past it; `messages` false leaves the queue out.
 */
async function* snapshotPages(s, { afterKey = Buffer.alloc(0), messages = true } = {}) {
  let snapshot = '0';
  for (const section of messages ? SECTIONS : [0]) {
    let after = section === 0 ? afterKey : Buffer.alloc(0);
    for (;;) {
      const page = await readPage(s, snapshot, section, after);
      snapshot = page.snapshot;
      yield page;
      if (!page.more || page.next.length === 0) break;
      after = page.next;
    }
  }
}

// ---- one state of a source ----

/**
 * A readable state of the open store `store`: { state, total, close() }
 * (close resolves once the private copy is removed),
 * `state` the internals snapshotPages reads. An SQLite store is backed up
 * into a private file first (its pages count as the first part of the
 * work, reported through `onBackup(done, total)`).
 */
async function openSnapshot(store, onBackup) {
  const s = internals(store);
  if (isEtcdPath(s.path)) {
    const stats = await native.stats(s.db, s.log).catch((err) => { throw fromEngine(err); });
    return { state: s, total: stats.entries + stats.queueDue + stats.queueRunning, close: async () => {} };
  }
  const { backupFile } = require('./backup');
  const dir = makeSnapshotDir();
  const file = path.join(dir, 'snapshot.db');
  let copy = null;
  try {
    await backupFile(s, file, onBackup);
    // Read-only, so that no upkeep (taking back lapsed leases, removing
    // expired keys) changes the copy while it is read.
    copy = require('./store').openStore(`file:${file.split(path.sep).map(encodeURIComponent).join('/')}?mode=ro`);
    const c = internals(copy);
    const stats = await native.stats(c.db, c.log).catch((err) => { throw fromEngine(err); });
    const close = async () => {
      copy.close();
      await fs.promises.rm(dir, { recursive: true, force: true });
    };
    return { state: c, total: stats.entries + stats.queueDue + stats.queueRunning, close };
  } catch (err) {
    if (copy !== null) copy.close();
    await fs.promises.rm(dir, { recursive: true, force: true });
    throw err;
  }
}

// The private copies live in folders named after the process that made
// them, so that one left behind by a process that was killed is removed by
// the next copy or export on this machine.
const SNAPSHOT_PREFIX = 'kvstore-snapshot-';

function makeSnapshotDir() {
  const tmp = os.tmpdir();
  for (const name of fs.readdirSync(tmp)) {
    const owner = /^kvstore-snapshot-(\d+)-/.exec(name);
    if (owner !== null && !processAlive(Number(owner[1]))) {
      fs.rmSync(path.join(tmp, name), { recursive: true, force: true });
    }
  }
  return fs.mkdtempSync(path.join(tmp, `${SNAPSHOT_PREFIX}${process.pid}-`));
}

function processAlive(pid) {
  try {
    process.kill(pid, 0);
    return true;
  } catch (err) {
    return err.code === 'EPERM';
  }
}

function internals(store) {
  return store[require('./store').INTERNALS]();
}

// ---- writing ----

/**
 * Writes entries and messages into the open store `store` in batches
 * within the engines' limits. Up to IN_FLIGHT commits are under way at
 * once; the engine commits them in the order they were sent, so a key
 * given twice keeps its later value. `onCommitted(items)` follows each
 * commit, in order.
 */
const IN_FLIGHT = 4;

class BatchWriter {
  #s;
  #onCommitted;
  #mutations = [];
  #enqueues = [];
  #bytes = 0;
  #inFlight = [];

  constructor(store, onCommitted = () => {}) {
    this.#s = internals(store);
    this.#onCommitted = onCommitted;
  }

  get pending() {
    return this.#mutations.length + this.#enqueues.length;
  }

  /** { key, encoding, data, expireAt } with expireAt -1 for none. */
  async entry(e) {
    this.#mutations.push({
      key: e.key,
      mutationType: wire.MutationType.Set,
      value: { encoding: e.encoding, data: e.data },
      expireAtMs: e.expireAt >= 0 ? e.expireAt : 0,
    });
    await this.#added(e.key.length + e.data.length);
  }

  /** { payload, dueAt, retryDelays, fallbackKeys }. */
  async message(m) {
    this.#enqueues.push({
      payload: m.payload,
      deadlineMs: m.dueAt,
      keysIfUndelivered: m.fallbackKeys,
      backoffSchedule: m.retryDelays,
    });
    await this.#added(m.payload.length + m.fallbackKeys.reduce((n, k) => n + k.length, 0));
  }

  async #added(bytes) {
    this.#bytes += bytes;
    if (this.pending < BATCH_ITEMS && this.#bytes < BATCH_BYTES) return;
    this.#dispatch();
    while (this.#inFlight.length >= IN_FLIGHT) await this.#settleOldest();
  }

  // Sends what is waiting as one commit.
  #dispatch() {
    const n = this.pending;
    if (n === 0) return;
    const request = wire.encodeAtomicWrite({ mutations: this.#mutations, enqueues: this.#enqueues });
    this.#mutations = [];
    this.#enqueues = [];
    this.#bytes = 0;
    const s = this.#s;
    const commit = native.atomicWrite(s.db, request, s.log).then(commitResult, (err) => {
      throw fromEngine(err);
    });
    commit.catch(() => {}); // awaited in order by #settleOldest
    this.#inFlight.push({ commit, n });
  }

  async #settleOldest() {
    const { commit, n } = this.#inFlight[0];
    try {
      const result = await commit;
      if (!result.ok) throw new StoreError('GenericFailure', 'a batch without checks was refused');
    } finally {
      this.#inFlight.shift();
    }
    this.#onCommitted(n);
  }

  /** Commits what is waiting and waits for every commit under way. */
  async flush() {
    this.#dispatch();
    // After a failure, the commits sent after it still settle before this answers.
    let first = null;
    while (this.#inFlight.length > 0) {
      try {
        await this.#settleOldest();
      } catch (err) {
        first ??= err;
      }
    }
    if (first !== null) throw first;
  }
}

/** Refuses a destination that holds an entry or a message. */
async function requireEmpty(store, name) {
  const s = internals(store);
  for (const section of SECTIONS) {
    const page = await readPage(s, '0', section, Buffer.alloc(0), 1);
    if (page.entries.length > 0 || page.messages.length > 0) {
      throw new StoreError('NotEmpty', `destination ${name} is not empty (it holds ` +
        `${section === 0 ? 'entries' : 'queued messages'}); copy writes only into an empty database`);
    }
  }
}

/** Writes every entry and message of the source state into `store`, returning { entries, messages }. */
async function writeAll(state, total, store, onProgress) {
  let done = 0;
  const now = Date.now();
  const counts = { entries: 0, messages: 0 };
  const writer = new BatchWriter(store, (n) => {
    done += n;
    report(onProgress, done, total);
  });
  for await (const page of snapshotPages(state)) {
    for (const e of page.entries) {
      // A key whose expiry has come is gone for readers; it is not copied.
      if (e.expireAt >= 0 && e.expireAt <= now) continue;
      await writer.entry(e);
      counts.entries++;
    }
    for (const m of page.messages) {
      await writer.message(m);
      counts.messages++;
    }
  }
  await writer.flush();
  return counts;
}

/**
 * Copies every entry and queued message of the database `from` into the
 * empty database `to` (paths as openStore takes them). The destination's
 * versions are its own commits'. Resolves { entries, messages }.
 */
async function copyDatabase(from, to, options = {}) {
  if (typeof from !== 'string' || typeof to !== 'string') {
    throw new StoreError('InvalidArgument', 'copyDatabase takes two database paths');
  }
  const { onProgress } = options;
  if (onProgress !== undefined && typeof onProgress !== 'function') {
    throw new StoreError('InvalidArgument', 'onProgress must be a function');
  }
  requireExisting(from);
  const { openStore } = require('./store');
  const source = openStore(from);
  // A destination file made here is removed again when the copy fails.
  const file = databaseFile(to);
  const made = file !== null && !fs.existsSync(file);
  let destination = null;
  let snapshot = null;
  let writing = false;
  try {
    destination = openStore(to);
    await requireEmpty(destination, to);
    snapshot = await openSnapshot(source);
    writing = true;
    return await writeAll(snapshot.state, snapshot.total, destination, onProgress);
  } catch (err) {
    if (made) {
      if (destination !== null) destination.close();
      destination = null;
      for (const suffix of ['', '-wal', '-shm']) await fs.promises.rm(file + suffix, { force: true });
    } else if (writing && err instanceof StoreError) {
      err.message += ` (the copy stopped part way: ${to} holds part of the source)`;
    }
    throw err;
  } finally {
    if (snapshot !== null) await snapshot.close();
    if (destination !== null) destination.close();
    source.close();
  }
}

module.exports = {
  copyDatabase,
  openSnapshot,
  snapshotPages,
  writeAll,
  requireEmpty,
  requireExisting,
  BatchWriter,
};
