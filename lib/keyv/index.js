'use strict';
// KvstoreKeyv: a Keyv store over this package's engine.
//
//   const Keyv = require('keyv');
//   const { KvstoreKeyv } = require('kvstore-native/keyv');
//   const keyv = new Keyv({ store: new KvstoreKeyv('./cache.db') });
//
// The store is given a database path (opened here, closed by
// disconnect()) or an open Store of this package (shared; disconnect()
// leaves it open). Entries live under the tuple key
// [prefix, namespace, key] (prefix 'keyv' unless options.prefix says
// otherwise; namespace null when Keyv has none), so clear() of one
// namespace is a scan of its keys and leaves every other namespace and
// every key outside the prefix alone.
//
// A value is stored as [value] or [value, expiresAt] (ms since the epoch)
// and written with the engine's expiry, which removes it shortly after it
// is due; until then the stored instant hides it from every read here.
const { EventEmitter } = require('node:events');
const { Store, openStore } = require('../store');

const { READ_KEYS, CHECKS, MUTATIONS, WRITE_BYTES } = require('../limits');

class KvstoreKeyv extends EventEmitter {
  #store;
  #owned;
  #prefix;

  /**
   * @param {string | Store} target a database path (or ':memory:'), or an open Store
   * @param {{ prefix?: string }} [options]
   */
  constructor(target, options = {}) {
    super();
    if (target instanceof Store) {
      this.#store = target;
      this.#owned = false;
    } else if (typeof target === 'string' && target !== '') {
      this.#store = openStore(target);
      this.#owned = true;
    } else {
      throw new TypeError('KvstoreKeyv takes a database path or an open Store');
    }
    const prefix = options.prefix ?? 'keyv';
    if (typeof prefix !== 'string') throw new TypeError('options.prefix must be a string');
    this.#prefix = prefix;
    this.namespace = undefined;
    // Keyv hands its iterator() over to stores whose options name an
    // SQL-backed dialect; the engine stores its data in SQLite.
    this.opts = { dialect: 'sqlite', url: typeof target === 'string' ? target : 'kvstore-native' };
  }

  #space() {
    return [this.#prefix, this.namespace ?? null];
  }

  #key(key) {
    return [this.#prefix, this.namespace ?? null, String(key)];
  }

  async get(key) {
    return valueOf(await this.#store.get(this.#key(key)));
  }

  async getMany(keys) {
    return (await this.#readAll(keys)).map(valueOf);
  }

  async has(key) {
    return isLive(await this.#store.get(this.#key(key)));
  }

  async hasMany(keys) {
    return (await this.#readAll(keys)).map(isLive);
  }

  // `ttl`: milliseconds until the entry expires; none when absent or 0.
  async set(key, value, ttl) {
    const k = this.#key(key);
    if (typeof ttl === 'number' && Number.isFinite(ttl) && ttl > 0) {
      await this.#store.put(k, [value, Date.now() + ttl], { expireIn: ttl });
    } else {
      await this.#store.put(k, [value]);
    }
    return true;
  }

  /** Whether a live entry was deleted. */
  async delete(key) {
    return this.deleteMany([key]);
  }

  /** Whether any of `keys` held a live entry that was deleted. */
  async deleteMany(keys) {
    const tuples = keys.map((key) => this.#key(key));
    const rounds = [];
    for (let from = 0; from < tuples.length; from += CHECKS) rounds.push(this.#deleteChecked(tuples.slice(from, from + CHECKS)));
    return (await Promise.all(rounds)).some(Boolean);
  }

  // Deletes up to CHECKS keys in one write guarded by the versions read,
  // so the answer is about the entries the write removed; read again when
  // another write came between.
  async #deleteChecked(tuples) {
    for (;;) {
      const entries = await this.#store.getMany(tuples);
      const batch = this.#store.write();
      let anyLive = false;
      let any = false;
      entries.forEach((e, i) => {
        if (e === null) return;
        any = true;
        if (isLive(e)) anyLive = true;
        batch.expect(tuples[i], e.version).remove(tuples[i]);
      });
      if (!any) return false;
      if ((await batch.commit()).ok) return anyLive;
    }
  }

  /** Deletes every entry of the current namespace (not atomically). */
  async clear() {
    const scan = this.#store.scan({ prefix: this.#space() }, { pageSize: MUTATIONS });
    let batch = this.#store.write();
    let count = 0;
    let bytes = 0;
    for await (const e of scan) {
      if (count === MUTATIONS || bytes + e.keyBytes.length > WRITE_BYTES) {
        await batch.commit();
        batch = this.#store.write();
        count = 0;
        bytes = 0;
      }
      batch.remove(e.key);
      count++;
      bytes += e.keyBytes.length;
    }
    if (count > 0) await batch.commit();
  }

  /** [key, value] of each live entry of `namespace` (default: the current one), in key order. */
  async *iterator(namespace) {
    const space = [this.#prefix, (namespace === undefined ? this.namespace : namespace) ?? null];
    for await (const e of this.#store.scan({ prefix: space })) {
      if (isLive(e) && e.key !== null) yield [e.key[2], e.value[0]];
    }
  }

  /** Closes the database if this store opened it. */
  async disconnect() {
    if (this.#owned) this.#store.close();
  }

  // Entries of `keys` in order, READ_KEYS per snapshot read.
  async #readAll(keys) {
    const reads = [];
    for (let from = 0; from < keys.length; from += READ_KEYS) {
      reads.push(this.#store.getMany(keys.slice(from, from + READ_KEYS).map((key) => this.#key(key))));
    }
    return (await Promise.all(reads)).flat();
  }
}

// Whether an entry is present, written by this store, and not yet due to
// expire.
function isLive(entry) {
  if (entry === null || !Array.isArray(entry.value) || entry.value.length === 0) return false;
  const expiresAt = entry.value[1];
  return expiresAt === undefined || Date.now() < expiresAt;
}

const valueOf = (entry) => (isLive(entry) ? entry.value[0] : undefined);

module.exports = { KvstoreKeyv };
