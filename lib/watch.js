'use strict';
// Watches: an async iterator of the entries under a list of keys (one slot
// per key, null where absent), first as they are now, then again after
// each change. return() (or break) ends the watch in the engine; closing
// the store ends the iterator with done: true.
//
// The engine's watch starts at the first next(). Only one report is asked
// for at a time; a next() called while one is pending waits behind it. A
// return() (or close) settles a pending next() at once with done: true;
// the engine cannot end a watch while a report is being waited for, so the
// watch is ended there once that report arrives.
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
  #ended; // resolves DONE once the iterator has ended
  #resolveEnded;

  constructor(store, keys) {
    if (!Array.isArray(keys) || keys.length === 0) throw invalid('keys must be a non-empty array of keys');
    this.#request = wire.encodeWatch(keys.map((key, i) => encodeKey(key, `keys[${i}]`)));
    this.#store = store;
    this.#ended = new Promise((resolve) => {
      this.#resolveEnded = resolve;
    });
    store.watches.add(this);
  }

  [Symbol.asyncIterator]() {
    return this;
  }

  next() {
    if (this.#pending !== null) return this.#pending.then(() => this.next(), () => this.next());
    if (this.#done) return Promise.resolve(DONE);
    this.#pending = Promise.race([this.#report(), this.#ended]).finally(() => {
      this.#pending = null;
    });
    return this.#pending;
  }

  return() {
    if (!this.#done) {
      this.#finish();
      if (this.#pending === null) this.#end();
    }
    return Promise.resolve(DONE);
  }

  // The store was closed: the engine has ended the watch.
  storeClosed() {
    this.#finish();
  }

  #finish() {
    this.#done = true;
    this.#store.watches.delete(this);
    this.#resolveEnded(DONE);
  }

  async #report() {
    const s = this.#store;
    let buf;
    try {
      if (this.#id < 0) this.#id = await native.startWatch(s.db, this.#request, s.log);
      if (!this.#done) buf = await native.dequeueNextWatchMessage(s.db, this.#id, s.log);
    } catch (err) {
      if (this.#done) return DONE;
      // The engine has ended the watch. #ended stays unsettled so that the
      // race in next() rejects with this error.
      this.#done = true;
      s.watches.delete(this);
      throw fromEngine(err);
    }
    if (this.#done || buf === undefined) {
      this.#end();
      this.#finish();
      return DONE;
    }
    return { done: false, value: wire.decodeWatch(buf, makeEntry) };
  }

  #end() {
    if (this.#id >= 0 && !this.#store.closed) native.endWatch(this.#store.db, this.#id, this.#store.log);
  }
}

module.exports = { WatchIterator };
