'use strict';
// Values and how they are stored:
//   Uint8Array (Buffer included)  raw bytes        read back as a Uint8Array
//   U64                           8 bytes, LE      read back as a U64
//   anything else                 v8.serialize     read back by v8.deserialize
// Versions are the 20-character lower-case hex text of a commit's 10-byte
// versionstamp; as strings they compare in commit order.

const v8 = require('node:v8');
const { StoreError } = require('./errors');

// Stored value encodings (the engine's numbers).
const V8 = 1;
const LE64 = 2;
const BYTES = 3;

const U64_LIMIT = 1n << 64n;

/** An unsigned 64-bit integer, stored in the engine's native counter form. */
class U64 {
  constructor(value) {
    if (typeof value === 'number' && Number.isSafeInteger(value)) value = BigInt(value);
    if (typeof value !== 'bigint') throw new TypeError('U64 takes a bigint (or a safe integer number)');
    if (value < 0n || value >= U64_LIMIT) throw new RangeError(`U64 must be in [0, 2^64): ${value}`);
    this.value = value;
    Object.freeze(this);
  }

  toString() {
    return this.value.toString();
  }

  toJSON() {
    return this.value.toString();
  }
}

// A value as { encoding, data } for a request.
function encodeValue(value) {
  if (value instanceof Uint8Array) return { encoding: BYTES, data: value };
  if (value instanceof U64) return { encoding: LE64, data: u64Bytes(value.value) };
  return { encoding: V8, data: serialize(value, 'value') };
}

function u64Bytes(n) {
  const data = Buffer.allocUnsafe(8);
  data.writeBigUInt64LE(n, 0);
  return data;
}

function serialize(value, what) {
  try {
    return v8.serialize(value);
  } catch (err) {
    throw new StoreError('InvalidValue', `${what} cannot be serialized: ${err.message}`, { cause: err });
  }
}

// The value stored as buf[start, end) with `encoding`. Bytes come back as a
// view into the result buffer (no copy).
// `ab` and `base`: buf.buffer and buf.byteOffset, which the caller has.
function decodeValue(buf, start, end, encoding, ab = buf.buffer, base = buf.byteOffset) {
  switch (encoding) {
    case BYTES:
      return new Uint8Array(ab, base + start, end - start);
    case LE64:
      if (end - start !== 8) throw new StoreError('InvalidValue', 'stored U64 is not 8 bytes');
      return new U64(buf.readBigUInt64LE(start));
    case V8:
      return v8.deserialize(buf.subarray(start, end));
    default:
      throw new StoreError('InvalidValue', `stored value has unknown encoding ${encoding}`);
  }
}

// ---- versions ----

// Hex digits of each byte's high and low half, as character codes: the
// text is made in one call, as one flat string.
const HI = new Uint8Array(256);
const LO = new Uint8Array(256);
for (let i = 0; i < 256; i++) {
  HI[i] = '0123456789abcdef'.charCodeAt(i >> 4);
  LO[i] = '0123456789abcdef'.charCodeAt(i & 15);
}

function versionText(buf, start) {
  const b0 = buf[start], b1 = buf[start + 1], b2 = buf[start + 2], b3 = buf[start + 3], b4 = buf[start + 4];
  const b5 = buf[start + 5], b6 = buf[start + 6], b7 = buf[start + 7], b8 = buf[start + 8], b9 = buf[start + 9];
  return String.fromCharCode(
    HI[b0], LO[b0], HI[b1], LO[b1], HI[b2], LO[b2], HI[b3], LO[b3], HI[b4], LO[b4],
    HI[b5], LO[b5], HI[b6], LO[b6], HI[b7], LO[b7], HI[b8], LO[b8], HI[b9], LO[b9],
  );
}

const VERSION_RE = /^[0-9a-f]{20}$/;

function isVersion(text) {
  return typeof text === 'string' && VERSION_RE.test(text);
}

function versionBytes(text) {
  if (!isVersion(text)) throw new StoreError('InvalidArgument', `version must be 20 lower-case hex characters: ${String(text)}`);
  return Buffer.from(text, 'hex');
}

module.exports = {
  U64,
  V8,
  LE64,
  BYTES,
  encodeValue,
  u64Bytes,
  serialize,
  decodeValue,
  versionText,
  versionBytes,
  isVersion,
};
