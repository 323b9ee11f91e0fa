'use strict';
// Key ranges of the Level interface as the engine's byte ranges.
//
// The engine reads [start, end): start inclusive, end exclusive, bytes
// compared bytewise. Level bounds map onto that with the immediate
// successor of a key, the key followed by one 0x00 byte:
//   gte k -> start k        gt k -> start k 0x00
//   lt k  -> end k          lte k -> end k 0x00
// gte takes precedence over gt, lte over lt. Without a lower bound the
// range starts at the empty key; without an upper bound it ends at
// TOP, which sorts after every key the engine can store.
//
// Stored keys are at most MAX_KEY bytes and range bounds at most
// MAX_BOUND bytes, so a longer bound is cut to one that selects the same
// stored keys.

const { MAX_KEY_BYTES: MAX_KEY, withByte } = require('../keys');

const MAX_BOUND = MAX_KEY + 1;
const EMPTY = Buffer.alloc(0);
const TOP = Buffer.alloc(MAX_BOUND, 0xff);

// The smallest byte string greater than `key`.
const successor = (key) => withByte(key, 0);

// start for "keys >= key". No stored key equals a key longer than
// MAX_KEY bytes, and the stored keys above it are those above its first
// MAX_KEY bytes.
function inclusiveStart(key) {
  return key.length > MAX_KEY ? successor(key.subarray(0, MAX_KEY)) : key;
}

// start for "keys > key".
function exclusiveStart(key) {
  return successor(key.length > MAX_KEY ? key.subarray(0, MAX_KEY) : key);
}

// end for "keys < key": no stored key lies between a longer key and its
// first MAX_BOUND bytes.
function exclusiveEnd(key) {
  return key.length > MAX_BOUND ? key.subarray(0, MAX_BOUND) : key;
}

// end for "keys <= key".
function inclusiveEnd(key) {
  return key.length > MAX_KEY ? exclusiveEnd(key) : successor(key);
}

const present = (v) => v !== undefined && v !== null;

// Keys as abstract-level hands them over: Buffers or, in the utf8 format,
// strings.
const toBytes = (v) => (typeof v === 'string' ? Buffer.from(v, 'utf8') : v);

// { start, end } of Level range options (bounds encoded, or absent).
function byteRange(options) {
  let start = EMPTY;
  if (present(options.gte)) start = inclusiveStart(toBytes(options.gte));
  else if (present(options.gt)) start = exclusiveStart(toBytes(options.gt));
  let end = TOP;
  if (present(options.lte)) end = inclusiveEnd(toBytes(options.lte));
  else if (present(options.lt)) end = exclusiveEnd(toBytes(options.lt));
  return { start, end };
}

// Whether `key` lies in [start, end).
function contains(range, key) {
  return Buffer.compare(key, range.start) >= 0 && Buffer.compare(key, range.end) < 0;
}

const isEmpty = (range) => Buffer.compare(range.start, range.end) >= 0;

module.exports = { MAX_KEY, toBytes, byteRange, contains, isEmpty, successor, inclusiveEnd };
