'use strict';
// Store: an open database with typed keys and values. Reads resolve
// entries { key, keyBytes, value, version }; writes go through batches;
// the queue is consumed by consume() and keys are followed by watch().
//
// Arguments are checked before anything is sent: methods returning a
// promise reject with the StoreError, synchronous ones throw it. After
// close() every call fails with code 'Closed'; consumers and watches end.
const native = require('./native');
const { fromEngine, closedError } = require('./errors');
const { encodeToScratch, encodeKey, scratch } = require('./keys');
const { makeEntry } = require('./entry');
const wire = require('./wire');
const { WriteBatch, commitResult, expiry, storedValue } = require('./batch');
const { checkReadKeys } = require('./limits');
const { ScanIterator } = require('./scan');
const { Consumer, MessagePump } = require('./consumer');
const { WatchIterator } = require('./watch');
const { invalid, optionBag, boolean } = require('./options');
const { callGroups } = require('./call_group');

// The method that hands this layer's other modules (backup, copy, export)
// a store's internal state.
const INTERNALS = Symbol('kvstore internals');
const ZERO = Buffer.from([0]);

class Store {
  // Internal state shared with this store's batches, scans, consumers and
  // watches.
  #s;

  constructor(path, options) {
    if (typeof path !== 'string' || path.length === 0) throw invalid('path must be a non-empty string');
    const o = optionBag(options, 'options');
    const log = boolean(o.log, 'log');
    let db;
    try {
      db = native.open(path, undefined, log);
    } catch (err) {
      throw fromEngine(err);
    }
    const s = {
      db,
      path,
      log,
      closed: false,
      watches: new Set(),
      consumers: new Set(),
      pump: null,
      // A rejection of the engine as the StoreError to throw.
      fail: (err) => {
        throw s.closed ? closedError() : fromEngine(err);
      },
    };
    s.pump = new MessagePump(s);
    // Reads and writes issued together go to the engine together.
    s.groups = callGroups(s);
    this.#s = s;
  }

  get closed() {
    return this.#s.closed;
  }

  /** The entry under `key`, or null. */
  get(key) {
    const s = this.#s;
    if (s.closed) return Promise.reject(closedError());
    let request;
    try {
      request = wire.encodePointRead(scratch, encodeToScratch(key));
    } catch (err) {
      return Promise.reject(err);
    }
    return s.groups.reads.call(request, firstEntry);
  }

  /** The entries under `keys`, in order (null where absent), from one snapshot. */
  getMany(keys) {
    const s = this.#s;
    if (s.closed) return Promise.reject(closedError());
    let request;
    try {
      if (!Array.isArray(keys)) throw invalid('keys must be an array of keys');
      checkReadKeys(keys.length, 'getMany');
      if (keys.length === 0) return Promise.resolve([]);
      const ranges = keys.map((key, i) => {
        const k = encodeKey(key, `keys[${i}]`);
        return { start: k, end: Buffer.concat([k, ZERO]), limit: 1 };
      });
      request = wire.encodeRead(ranges);
    } catch (err) {
      return Promise.reject(err);
    }
    return s.groups.reads.call(request, everyFirstEntry);
  }

  /** An async iterator over the entries of a range, in key order (or reverse). */
  scan(selector, options) {
    if (this.#s.closed) throw closedError();
    return new ScanIterator(this.#s, selector, options);
  }

  /** A new write batch. */
  write() {
    if (this.#s.closed) throw closedError();
    return new WriteBatch(this.#s);
  }

  put(key, value, options) {
    // The shortcut of write().put().commit(), without the batch.
    const s = this.#s;
    if (s.closed) return Promise.reject(closedError());
    let request;
    try {
      const expireAtMs = expiry(options);
      const v = storedValue(value);
      request = wire.encodeSet(scratch, encodeToScratch(key), v.data, v.encoding, expireAtMs);
    } catch (err) {
      return Promise.reject(err);
    }
    return s.groups.writes.call(request, versionOf);
  }

  remove(key) {
    return this.#commitOne((b) => b.remove(key));
  }

  send(message, options) {
    return this.#commitOne((b) => b.send(message, options));
  }

  #commitOne(build) {
    if (this.#s.closed) return Promise.reject(closedError());
    let batch;
    try {
      batch = build(new WriteBatch(this.#s));
    } catch (err) {
      return Promise.reject(err);
    }
    return batch.commit().then(versionOnly);
  }

  /** Hands due queue messages to `handler`, up to `concurrency` at once. */
  consume(handler, options) {
    if (this.#s.closed) throw closedError();
    return new Consumer(this.#s, handler, options).control;
  }

  /** An async iterator of the entries under `keys`: now, then after each change. */
  watch(keys) {
    if (this.#s.closed) throw closedError();
    return new WatchIterator(this.#s, keys);
  }

  /** Copies the whole database, as it is at one moment, into the new SQLite file `file`. */
  async backup(file, options) {
    if (this.#s.closed) throw closedError();
    return require('./backup').backup(this.#s, this, file, optionBag(options, 'options'));
  }

  [INTERNALS]() {
    return this.#s;
  }

  /** Closes the database; ends its consumers and watches. Idempotent. */
  close() {
    const s = this.#s;
    if (s.closed) return;
    s.closed = true;
    native.close(s.db, s.log);
    for (const w of s.watches) w.storeClosed();
    for (const c of s.consumers) c.storeClosed();
  }
}

function firstEntry(buf) {
  return wire.decodeFirstEntry(buf, makeEntry);
}

function everyFirstEntry(buf) {
  return wire.decodeRead(buf, makeEntry).map((entries) => entries[0] || null);
}

function versionOnly(result) {
  return { version: result.version };
}

function versionOf(buf) {
  return versionOnly(commitResult(buf));
}

function openStore(path, options) {
  return new Store(path, options);
}

module.exports = { Store, openStore, INTERNALS };
