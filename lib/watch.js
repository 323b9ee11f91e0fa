'use strict';
// Watches: an async iterator of the entries under a list of keys (one slot
// per key, null where absent), first as they are now, then again after
// each change. return() (or break) ends the watch in the engine; closing
// the store ends the iterator with done: true.
//
// The engine's watch starts at the first next(). Only one report is asked
// for at a time; a next() called while one is pending waits behind it. The
// engine cannot end a watch while a report is being waited for, so a
// return() made then ends it once that report arrives.
const native = require('./native');
const { fromEngine } = require('./errors');
const { encodeKey } = require('./keys');
const { makeEntry } = require('./entry');
const wire = require('./wire');
const { invalid } = require('./options');

const DONE = Object.freeze({ done: true, value: undefined });

class WatchIterator {
  #store;
  #request;
  #id = -1;
  #done = false;
  #pending = null;

  constructor(store, keys) {
    if (!Array.isArray(keys) || keys.length === 0) throw invalid('keys must be a non-empty array of keys');
    this.#request = wire.encodeWatch(keys.map((key, i) => encodeKey(key, `keys[${i}]`)));
    this.#store = store;
    store.watches.add(this);
  }

  [Symbol.asyncIterator]() {
    return this;
  }

  next() {
    if (this.#pending !== null) return this.#pending.then(() => this.next(), () => this.next());
    if (this.#done) return Promise.resolve(DONE);
    this.#pending = this.#report().finally(() => {
      this.#pending = null;
    });
    return this.#pending;
  }

  return() {
    if (!this.#done) {
      this.#done = true;
      this.#store.watches.delete(this);
      if (this.#pending === null) this.#end();
    }
    return Promise.resolve(DONE);
  }

  // The store was closed: the engine ends the watch, a pending report
  // resolves as done.
  storeClosed() {
    this.#done = true;
    this.#store.watches.delete(this);
  }

  async #report() {
    const s = this.#store;
    let buf;
    try {
      if (this.#id < 0) this.#id = await native.startWatch(s.db, this.#request, s.log);
      if (!this.#done) buf = await native.dequeueNextWatchMessage(s.db, this.#id, s.log);
    } catch (err) {
      if (this.#done) return DONE;
      this.return();
      throw fromEngine(err);
    }
    if (this.#done || buf === undefined) {
      this.#end();
      this.#done = true;
      s.watches.delete(this);
      return DONE;
    }
    return { done: false, value: wire.decodeWatch(buf, makeEntry) };
  }

  #end() {
    if (this.#id >= 0 && !this.#store.closed) native.endWatch(this.#store.db, this.#id, this.#store.log);
  }
}

module.exports = { WatchIterator };
