'use strict';
// KvstoreLevel: an abstract-level database over this package's engine.
//
//   const { KvstoreLevel } = require('kvstore-native/level');
//   const db = new KvstoreLevel('./data.db', { valueEncoding: 'json' });
//
// `location` is a file path, an SQLite URI ('file:...') or ':memory:' (a
// private database that lasts until close). Keys and values are stored as
// raw bytes and keys sort bytewise; abstract-level turns the Level
// encodings into bytes or UTF-8 text before they reach this class.
//
// What the engine gives each operation:
//   get, has          one snapshot read
//   getMany, hasMany  one snapshot read per 10 keys (the reads of a larger
//                     call are issued together but are separate snapshots)
//   put, del, batch   one atomic write; a batch above the engine's limits
//                     (1000 operations, 800 KiB of keys and values) is
//                     refused as a whole, never split
//   iterators         pages of snapshot reads (see ./iterator.js)
//   clear             reads a page, deletes it in one write, and so on: not
//                     atomic, and a write made while it runs to a key in its
//                     range may or may not survive it
// close() waits for the operations in flight, then closes the engine's
// database.
const fs = require('node:fs/promises');
const { AbstractLevel } = require('./abstract_level');
const native = require('../native');
const wire = require('../wire');
const { toBytes, byteRange, isEmpty, successor, MAX_KEY } = require('./range');
const { valueMaker, keyBytes } = require('./entries');
const { LevelIterator, MAX_PAGE, PAGE_BYTES } = require('./iterator');

const { MutationType, AtomicWriteStatus } = wire;
const BYTES = wire.ValueEncoding.Bytes;
const READ_RANGES = 10;
const { MUTATIONS: MAX_MUTATIONS, WRITE_BYTES: MAX_WRITE_BYTES, VALUE_BYTES: MAX_VALUE } = require('../limits');
const { databaseFile } = require('../database_path');
const MEMORY = ':memory:';
const FIRST_CLEAR_PAGE = 100;

function levelError(message, code, cause) {
  const err = new Error(message, cause === undefined ? undefined : { cause });
  err.code = code;
  return err;
}

function checkKey(key) {
  if (key.length > MAX_KEY) throw levelError(`key of ${key.length} bytes exceeds the limit of ${MAX_KEY}`, 'LEVEL_INVALID_KEY');
}

function checkValue(value) {
  if (value.length > MAX_VALUE) throw levelError(`value of ${value.length} bytes exceeds the limit of ${MAX_VALUE}`, 'LEVEL_INVALID_VALUE');
}

async function exists(file) {
  try {
    await fs.stat(file);
    return true;
  } catch (err) {
    if (err.code === 'ENOENT') return false;
    throw err;
  }
}

const pointRange = (key) => ({ start: key, end: successor(key), limit: 1 });

class KvstoreLevel extends AbstractLevel {
  #location;
  #file;
  #db = null;
  #inFlight = new Set();

  constructor(location, options) {
    if (typeof location !== 'string' || location === '') throw new TypeError('location must be a non-empty string');
    const file = location === MEMORY ? null : databaseFile(location);
    const onDisk = file !== null;
    super(
      {
        encodings: { buffer: true, utf8: true },
        has: true,
        seek: true,
        permanence: onDisk,
        createIfMissing: onDisk,
        errorIfExists: onDisk,
        // Iterators read page by page, each page its own snapshot, and
        // snapshots are not kept between calls.
        implicitSnapshots: false,
        explicitSnapshots: false,
        getSync: false,
      },
      options,
    );
    this.#location = location;
    this.#file = file;
  }

  get location() {
    return this.#location;
  }

  async _open(options) {
    if (this.#file !== null) {
      const present = await exists(this.#file);
      if (!present && !options.createIfMissing) throw new Error(`${this.#file} does not exist (createIfMissing is false)`);
      if (present && options.errorIfExists) throw new Error(`${this.#file} exists (errorIfExists is true)`);
    }
    this.#db = native.open(this.#location, this.#file === null, false);
  }

  async _close() {
    while (this.#inFlight.size > 0) await Promise.allSettled([...this.#inFlight]);
    native.close(this.#db, false);
    this.#db = null;
  }

  // A native call tracked until it settles, so close() can wait for it.
  #track(promise) {
    this.#inFlight.add(promise);
    const done = () => this.#inFlight.delete(promise);
    promise.then(done, done);
    return promise;
  }

  // REQUIRES: the database is open. Shared with the iterators.
  _read(request) {
    return this.#track(native.snapshotRead(this.#db, request, false));
  }

  async #write(mutations) {
    const out = wire.decodeAtomicWrite(
      await this.#track(native.atomicWrite(this.#db, wire.encodeAtomicWrite({ mutations }), false)),
    );
    if (out.status !== AtomicWriteStatus.Success) throw levelError(`write answered with status ${out.status}`, 'LEVEL_IO_ERROR');
  }

  async _get(key, options) {
    const k = toBytes(key);
    if (k.length > MAX_KEY) return undefined;
    const ranges = wire.decodeRead(await this._read(wire.encodeRead([pointRange(k)])), valueMaker(options.valueEncoding));
    return ranges[0][0];
  }

  async _getMany(keys, options) {
    const make = valueMaker(options.valueEncoding);
    return this.#readPoints(keys, (entries) => entries[0], make);
  }

  async _has(key) {
    const k = toBytes(key);
    if (k.length > MAX_KEY) return false;
    const ranges = wire.decodeRead(await this._read(wire.encodeRead([pointRange(k)])), hasEntry);
    return ranges[0].length > 0;
  }

  async _hasMany(keys) {
    return this.#readPoints(keys, (entries) => entries.length > 0, hasEntry);
  }

  // One result per key, read READ_RANGES keys per snapshot read, the reads
  // issued together. Keys no stored key can equal are answered without
  // reading.
  async #readPoints(keys, pick, makeEntry) {
    const out = new Array(keys.length);
    const reads = [];
    for (let from = 0; from < keys.length; from += READ_RANGES) {
      const slots = [];
      const ranges = [];
      for (let i = from; i < Math.min(from + READ_RANGES, keys.length); i++) {
        const k = toBytes(keys[i]);
        if (k.length > MAX_KEY) {
          out[i] = pick([]);
        } else {
          slots.push(i);
          ranges.push(pointRange(k));
        }
      }
      if (ranges.length === 0) continue;
      reads.push(
        this._read(wire.encodeRead(ranges)).then((buf) => {
          const results = wire.decodeRead(buf, makeEntry);
          for (let j = 0; j < slots.length; j++) out[slots[j]] = pick(results[j]);
        }),
      );
    }
    await Promise.all(reads);
    return out;
  }

  async _put(key, value) {
    const k = toBytes(key);
    const v = toBytes(value);
    checkKey(k);
    checkValue(v);
    await this.#write([{ key: k, mutationType: MutationType.Set, value: { data: v, encoding: BYTES } }]);
  }

  async _del(key) {
    const k = toBytes(key);
    checkKey(k);
    await this.#write([{ key: k, mutationType: MutationType.Delete }]);
  }

  async _batch(operations) {
    if (operations.length > MAX_MUTATIONS) {
      throw levelError(`a batch holds at most ${MAX_MUTATIONS} operations, this one ${operations.length}`, 'LEVEL_BATCH_TOO_LARGE');
    }
    let bytes = 0;
    const mutations = operations.map((op) => {
      const key = toBytes(op.key);
      checkKey(key);
      bytes += key.length;
      if (op.type === 'del') return { key, mutationType: MutationType.Delete };
      const data = toBytes(op.value);
      checkValue(data);
      bytes += data.length;
      return { key, mutationType: MutationType.Set, value: { data, encoding: BYTES } };
    });
    if (bytes > MAX_WRITE_BYTES) {
      throw levelError(`a batch holds at most ${MAX_WRITE_BYTES} bytes of keys and values, this one ${bytes}`, 'LEVEL_BATCH_TOO_LARGE');
    }
    await this.#write(mutations);
  }

  // Pages of keys in the range, each deleted by one write (or several when
  // its keys exceed a write's size). The reads return values too, so pages
  // are held to about PAGE_BYTES by the sizes seen so far.
  async _clear(options) {
    let range = byteRange(options);
    let left = options.limit >= 0 ? options.limit : Infinity;
    let limit = FIRST_CLEAR_PAGE;
    while (left > 0 && !isEmpty(range)) {
      limit = Math.min(limit, left);
      const buf = await this._read(wire.encodeRead([{ ...range, limit, reverse: options.reverse }]));
      const keys = wire.decodeRead(buf, keyBytes)[0];
      if (keys.length > 0) await this.#deleteAll(keys);
      if (keys.length < limit) break;
      left -= keys.length;
      const last = keys[keys.length - 1];
      range = options.reverse ? { start: range.start, end: last } : { start: successor(last), end: range.end };
      limit = Math.max(1, Math.min(MAX_PAGE, Math.floor((PAGE_BYTES * keys.length) / buf.length)));
    }
  }

  async #deleteAll(keys) {
    let mutations = [];
    let bytes = 0;
    for (const key of keys) {
      if (bytes + key.length > MAX_WRITE_BYTES) {
        await this.#write(mutations);
        mutations = [];
        bytes = 0;
      }
      mutations.push({ key, mutationType: MutationType.Delete });
      bytes += key.length;
    }
    if (mutations.length > 0) await this.#write(mutations);
  }

  _iterator(options) {
    return new LevelIterator(this, options);
  }
}

const hasEntry = () => true;

module.exports = { KvstoreLevel };
