'use strict';
// Scans: an async iterator over the entries of one key range, read a page
// at a time (each page one snapshot read) and only when the loop asks for
// more, so breaking out of the loop reads nothing further.
//
// The range comes from a selector:
//   { prefix }            keys with more parts than the prefix, starting with its parts
//   { prefix, start }     from the whole key `start` (under the prefix) on
//   { prefix, end }       up to the whole key `end` (under the prefix), exclusive
//   { prefix, start, end }
//   { start, end }        start inclusive, end exclusive
//
// A cursor is the base64url text of the last entry's key bytes; given back
// with the same selector and options it resumes just after that entry.
const { closedError } = require('./errors');
const { encodeKey, prefixStart, prefixEnd, startsWith } = require('./keys');
const { makeEntry } = require('./entry');
const wire = require('./wire');
const { invalid, optionBag, integerIn, boolean } = require('./options');

const DEFAULT_PAGE_SIZE = 100;
const MAX_PAGE_SIZE = 1000;

// [lower, upper) of a selector.
function rangeOf(selector) {
  if (selector === null || typeof selector !== 'object') throw invalid('selector must be an object');
  const { prefix, start, end } = selector;
  if (prefix !== undefined) {
    const p = encodeKey(prefix, 'prefix', true);
    const under = (key, what) => {
      const k = encodeKey(key, what);
      if (k.length <= p.length || !startsWith(k, p)) throw invalid(`${what} must be a key under the prefix`);
      return k;
    };
    return [
      start === undefined ? prefixStart(p) : under(start, 'start'),
      end === undefined ? prefixEnd(p) : under(end, 'end'),
    ];
  }
  if (start === undefined || end === undefined) throw invalid('selector needs a prefix, or both start and end');
  return [encodeKey(start, 'start'), encodeKey(end, 'end')];
}

class ScanIterator {
  #store;
  #lower;
  #upper;
  #reverse;
  #left; // entries still to yield (limit)
  #pageSize;
  #page = null;
  #at = 0;
  #exhausted = false; // the range holds nothing after the current page
  #done = false;
  #fetching = null;
  #lastKey = null;

  constructor(store, selector, options) {
    const o = optionBag(options, 'options');
    let [lower, upper] = rangeOf(selector);
    this.#reverse = boolean(o.reverse, 'reverse');
    this.#left = o.limit === undefined ? Infinity : integerIn(o.limit, 0, Number.MAX_SAFE_INTEGER, 'limit');
    this.#pageSize = o.pageSize === undefined ? DEFAULT_PAGE_SIZE : integerIn(o.pageSize, 1, MAX_PAGE_SIZE, 'pageSize');
    if (o.cursor !== undefined) {
      const at = cursorKey(o.cursor);
      if (Buffer.compare(at, lower) < 0 || Buffer.compare(at, upper) >= 0) throw invalid('cursor does not belong to this scan');
      if (this.#reverse) upper = at;
      else lower = Buffer.concat([at, ZERO]);
    }
    this.#store = store;
    this.#lower = lower;
    this.#upper = upper;
    if (this.#left === 0 || Buffer.compare(lower, upper) >= 0) this.#exhausted = true;
  }

  /** Resumes a scan just after the last entry yielded (undefined before the first). */
  get cursor() {
    return this.#lastKey === null ? undefined : Buffer.from(this.#lastKey).toString('base64url');
  }

  [Symbol.asyncIterator]() {
    return this;
  }

  next() {
    if (this.#fetching !== null) return this.#fetching.then(() => this.next());
    if (this.#done) return Promise.resolve({ done: true, value: undefined });
    const page = this.#page;
    if (page !== null && this.#at < page.length) return Promise.resolve(this.#yield(page[this.#at++]));
    if (this.#exhausted) return this.return();
    if (this.#store.closed) return Promise.reject(closedError());
    this.#fetching = this.#fetch().finally(() => {
      this.#fetching = null;
    });
    return this.#fetching.then(() => this.next());
  }

  return() {
    this.#done = true;
    this.#page = null;
    return Promise.resolve({ done: true, value: undefined });
  }

  #yield(entry) {
    this.#lastKey = entry.keyBytes;
    if (--this.#left === 0) this.#exhausted = true;
    return { done: false, value: entry };
  }

  async #fetch() {
    const store = this.#store;
    const limit = Math.min(this.#pageSize, this.#left);
    const request = wire.encodeRead([{ start: this.#lower, end: this.#upper, limit, reverse: this.#reverse }]);
    let page;
    try {
      page = (await store.groups.reads.call(request, firstRange)) || [];
    } catch (err) {
      this.#done = true;
      throw err;
    }
    if (page.length < limit) {
      this.#exhausted = true;
    } else {
      const last = page[page.length - 1].keyBytes;
      if (this.#reverse) this.#upper = Buffer.from(last);
      else this.#lower = Buffer.concat([last, ZERO]);
    }
    this.#page = page;
    this.#at = 0;
  }
}

const ZERO = Buffer.from([0]);
const firstRange = (buf) => wire.decodeRead(buf, makeEntry)[0];

function cursorKey(cursor) {
  if (typeof cursor !== 'string' || !/^[A-Za-z0-9_-]+$/.test(cursor)) throw invalid('cursor must be a cursor string from a scan');
  return Buffer.from(cursor, 'base64url');
}

module.exports = { ScanIterator, rangeOf };
