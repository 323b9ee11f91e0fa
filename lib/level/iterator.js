'use strict';
// Iterators of the Level adapter: they page through a byte range with
// snapshot reads, each page one read of at most 1000 entries, read only
// when the caller wants more. Pages are separate snapshots, so an
// iterator sees writes committed between its pages (the adapter declares
// no implicit snapshots).
//
// Page sizes: next() starts with a small page and doubles it, so a loop
// that stops early reads little; nextv(n) reads n entries (at most a
// page); all() reads full pages. Every page is also held to about
// PAGE_BYTES of results, judged by the entries seen so far, so large
// values do not make a page huge.
const { AbstractIterator } = require('abstract-level');
const native = require('../native');
const wire = require('../wire');
const { toBytes, byteRange, contains, isEmpty, successor, inclusiveEnd } = require('./range');
const { pairMaker } = require('./entries');

const MAX_PAGE = 1000;
const FIRST_PAGE = 16;
const PAGE_BYTES = 1 << 20;

class LevelIterator extends AbstractIterator {
  #db;
  #bounds; // the range of the options: { start, end }
  #range; // what is left to read: { start, end }
  #reverse;
  #makePair;
  #lastKey = null; // raw key bytes of the last entry of the last page
  #buffer = [];
  #at = 0;
  #ended = false; // nothing left to read after the buffer
  #nextPage = FIRST_PAGE;
  #entryBytes = 0; // result bytes and entries read so far
  #entries = 0;

  // `db`: the KvstoreLevel; `options` as abstract-level hands them to
  // _iterator(), range bounds already encoded (Buffers, or strings in the
  // utf8 format).
  constructor(db, options) {
    super(db, options);
    this.#db = db;
    this.#reverse = options.reverse;
    this.#bounds = byteRange(options);
    this.#range = { ...this.#bounds };
    this.#ended = isEmpty(this.#range);
    const pair = pairMaker(options.keyEncoding, options.valueEncoding, options.keys !== false, options.values !== false);
    this.#makePair = (buf, keyStart, keyEnd, valueStart, valueEnd, encoding, versionAt) => {
      this.#lastKey = buf.subarray(keyStart, keyEnd);
      return pair(buf, keyStart, keyEnd, valueStart, valueEnd, encoding, versionAt);
    };
  }

  // Entries this iterator may still yield under its limit, `taken` of
  // them already taken by the call in progress.
  #allowed(taken = 0) {
    return this.limit === Infinity || this.limit < 0 ? Infinity : Math.max(0, this.limit - this.count - taken);
  }

  // A page size held to the byte budget of a page.
  #sized(wanted, taken = 0) {
    let n = Math.min(wanted, MAX_PAGE, this.#allowed(taken));
    if (this.#entries > 0) n = Math.min(n, Math.max(1, Math.floor(PAGE_BYTES / (this.#entryBytes / this.#entries))));
    return Math.max(1, n);
  }

  async _next() {
    if (this.#at >= this.#buffer.length) {
      if (this.#ended) return undefined;
      const size = this.#sized(this.#nextPage);
      this.#nextPage = Math.min(this.#nextPage * 2, MAX_PAGE);
      await this.#fill(size);
      if (this.#buffer.length === 0) return undefined;
    }
    return this.#buffer[this.#at++];
  }

  async _nextv(size) {
    if (this.#at < this.#buffer.length) return this.#takeBuffered(size);
    if (this.#ended) return [];
    await this.#fill(this.#sized(size));
    return this.#takeBuffered(size);
  }

  async _all() {
    const out = this.#takeBuffered(this.#allowed());
    while (!this.#ended && this.#allowed(out.length) > 0) {
      await this.#fill(this.#sized(MAX_PAGE, out.length));
      for (const e of this.#takeBuffered(Infinity)) out.push(e);
    }
    return out;
  }

  _seek(target) {
    target = toBytes(target);
    this.#buffer = [];
    this.#at = 0;
    this.#nextPage = FIRST_PAGE;
    if (!contains(this.#bounds, target)) {
      this.#ended = true;
      return;
    }
    this.#range = this.#reverse
      ? { start: this.#bounds.start, end: inclusiveEnd(target) }
      : { start: target, end: this.#bounds.end };
    this.#ended = false;
  }

  #takeBuffered(max) {
    const n = Math.min(max, this.#buffer.length - this.#at);
    const out = this.#buffer.slice(this.#at, this.#at + n);
    this.#at += n;
    if (this.#at >= this.#buffer.length) {
      this.#buffer = [];
      this.#at = 0;
    }
    return out;
  }

  // Reads the next page of `size` entries into the buffer and moves the
  // range past it.
  async #fill(size) {
    const range = this.#range;
    const request = wire.encodeRead([{ start: range.start, end: range.end, limit: size, reverse: this.#reverse }]);
    const result = await this.#db._read(request);
    this.#lastKey = null;
    const page = wire.decodeRead(result, this.#makePair)[0] || [];
    this.#entryBytes += result.length;
    this.#entries += page.length;
    if (page.length < size) {
      this.#ended = true;
    } else if (this.#reverse) {
      this.#range = { start: range.start, end: Buffer.from(this.#lastKey) };
    } else {
      this.#range = { start: successor(this.#lastKey), end: range.end };
    }
    this.#lastKey = null;
    this.#buffer = page;
    this.#at = 0;
  }
}

module.exports = { LevelIterator, MAX_PAGE, PAGE_BYTES };
