'use strict';
// Tuple keys: an array of typed parts encoded so that byte-wise order of the
// encodings is the order of the tuples (parts compare by type code first,
// then by value within their type).
//
//   key     := part*
//   part    := 0x00                                   null
//            | 0x01 escaped 0x00                      bytes
//            | 0x02 escaped 0x00                      string, as UTF-8
//            | 0x14                                   integer 0
//            | (0x14 + n) uint-be(n)                  integer > 0, n = 1..8
//            | (0x14 - n) ones-complement(uint-be(n)) integer < 0, n = 1..8
//            | 0x21 ordered-double(8)                 number
//            | 0x26 | 0x27                            false | true
//   escaped := every 0x00 byte written as 0x00 0xFF
//
// Integers use the fewest bytes that hold their magnitude. A number is an
// IEEE 754 double, big-endian, with its sign bit flipped when positive and
// every bit flipped when negative, so -0 and 0 are distinct and all doubles
// sort numerically. JavaScript numbers are always doubles here, bigints
// always integers: 1 and 1n are different keys.
//
// A versionstamped key (a prefix, then 0x02, 20 hex characters, 0x00) is a
// tuple whose last part is the version's text.

const { StoreError } = require('./errors');
const { KEY_BYTES, keyTooLong } = require('./limits');

const NULL = 0x00;
const BYTES = 0x01;
const STRING = 0x02;
const INT_ZERO = 0x14;
const INT_MIN_CODE = INT_ZERO - 8; // 0x0c
const INT_MAX_CODE = INT_ZERO + 8; // 0x1c
const DOUBLE = 0x21;
const FALSE = 0x26;
const TRUE = 0x27;
const ESCAPE = 0xff;

// The longest key the engine stores.
const MAX_KEY_BYTES = KEY_BYTES;
// A versionstamped key adds 0x02, 20 hex characters and 0x00 to its prefix.
const VERSION_SUFFIX_BYTES = 22;
const U64_MAX = (1n << 64n) - 1n;

// Keys are encoded into one scratch buffer and copied from there into their
// request, so that encoding a key allocates nothing. It holds any key up to
// the limit with room to detect one that exceeds it.
const scratch = Buffer.allocUnsafe(MAX_KEY_BYTES * 4 + 64);
const num = new DataView(new ArrayBuffer(8));
const numBytes = new Uint8Array(num.buffer);

function invalidKey(message) {
  return new StoreError('InvalidKey', message);
}

// Encodes `parts` into `scratch` from offset 0; returns the length.
// `what` names the argument in errors; `allowEmpty` accepts [] (prefixes).
function encodeToScratch(parts, what = 'key', allowEmpty = false, limit = MAX_KEY_BYTES) {
  if (!Array.isArray(parts)) throw invalidKey(`${what} must be an array of parts`);
  if (parts.length === 0 && !allowEmpty) throw invalidKey(`${what} must have at least one part`);
  let off = 0;
  for (let i = 0; i < parts.length; i++) {
    const p = parts[i];
    switch (typeof p) {
      case 'string':
        off = writeString(p, off, what, limit);
        break;
      case 'number':
        if (!Number.isFinite(p)) throw invalidKey(`${what} part ${i} is not a finite number`);
        num.setFloat64(0, p);
        scratch[off++] = DOUBLE;
        if (numBytes[0] & 0x80) {
          for (let j = 0; j < 8; j++) scratch[off++] = ~numBytes[j] & 0xff;
        } else {
          scratch[off++] = numBytes[0] ^ 0x80;
          for (let j = 1; j < 8; j++) scratch[off++] = numBytes[j];
        }
        break;
      case 'bigint':
        off = writeInteger(p, off, what, i);
        break;
      case 'boolean':
        scratch[off++] = p ? TRUE : FALSE;
        break;
      case 'object':
        if (p === null) {
          scratch[off++] = NULL;
          break;
        }
        if (p instanceof Uint8Array) {
          off = writeBytes(p, off, what, limit);
          break;
        }
      // falls through
      default:
        throw invalidKey(`${what} part ${i} has an unsupported type (${p === null ? 'null' : typeof p})`);
    }
    // The writers give -1 when they stop at the limit.
    if (off < 0 || off > limit) throw keyTooLong(what, keySize(parts), limit);
  }
  return off;
}

// The encoded length of `parts`, measured only for the error of a key over
// its limit (parts of other types count nothing).
function keySize(parts) {
  let n = 0;
  for (const p of parts) {
    if (typeof p === 'string') n += 2 + Buffer.byteLength(p) + p.split('\0').length - 1;
    else if (p instanceof Uint8Array) n += 2 + p.length + p.filter((b) => b === 0).length;
    else if (typeof p === 'number') n += 9;
    else if (typeof p === 'bigint') n += 1 + (p === 0n ? 0 : Math.ceil((p < 0n ? -p : p).toString(16).length / 2));
    else if (typeof p === 'boolean' || p === null) n += 1;
  }
  return n;
}

function writeString(s, off, what, limit) {
  scratch[off++] = STRING;
  // Short ASCII strings without 0x00, the common case, are written here
  // char by char: cheaper than a call into the runtime's UTF-8 encoder.
  const n = s.length;
  if (n <= 32) {
    let i = 0;
    for (; i < n; i++) {
      const c = s.charCodeAt(i);
      if (c === 0 || c >= 0x80) break;
      scratch[off + i] = c;
    }
    if (i === n) {
      scratch[off + n] = 0x00;
      return off + n + 1;
    }
  }
  // A lone surrogate has no UTF-8 form: it would come back as U+FFFD.
  if (!s.isWellFormed()) throw invalidKey(`${what} holds a string that is not well-formed UTF-16`);
  // Three bytes per UTF-16 unit at most; measure exactly only when that
  // bound does not fit.
  if (off + 3 * s.length + 1 > limit && off + Buffer.byteLength(s) + 1 > limit) return -1;
  if (s.indexOf('\0') === -1) {
    off += scratch.utf8Write(s, off);
  } else {
    const pieces = s.split('\0');
    for (let i = 0; i < pieces.length; i++) {
      if (i > 0) {
        if (off + 2 > limit) return -1;
        scratch[off++] = 0x00;
        scratch[off++] = ESCAPE;
      }
      off += scratch.utf8Write(pieces[i], off);
    }
  }
  scratch[off++] = 0x00;
  return off;
}

function writeBytes(bytes, off, what, limit) {
  scratch[off++] = BYTES;
  if (off + bytes.length + 1 > limit) return -1;
  if (bytes.indexOf(0) === -1) {
    scratch.set(bytes, off);
    off += bytes.length;
  } else {
    for (let i = 0; i < bytes.length; i++) {
      const b = bytes[i];
      scratch[off++] = b;
      if (b === 0) {
        if (off + 1 > limit) return -1;
        scratch[off++] = ESCAPE;
      }
    }
  }
  scratch[off++] = 0x00;
  return off;
}

function writeInteger(v, off, what, i) {
  if (v === 0n) {
    scratch[off++] = INT_ZERO;
    return off;
  }
  const negative = v < 0n;
  const mag = negative ? -v : v;
  if (mag > U64_MAX) throw invalidKey(`${what} part ${i} is a bigint outside ±(2^64 - 1)`);
  num.setBigUint64(0, mag);
  let first = 0;
  while (numBytes[first] === 0) first++;
  const n = 8 - first;
  scratch[off++] = negative ? INT_ZERO - n : INT_ZERO + n;
  for (let j = first; j < 8; j++) scratch[off++] = negative ? ~numBytes[j] & 0xff : numBytes[j];
  return off;
}

// The encoding of `parts` as a new Buffer of its own.
function encodeKey(parts, what, allowEmpty, limit) {
  const n = encodeToScratch(parts, what, allowEmpty, limit);
  const out = Buffer.allocUnsafe(n);
  scratch.copy(out, 0, 0, n);
  return out;
}

// ---- decoding ----

const INVALID = Symbol('invalid');

// The parts of the key stored in buf[start, end), or null when those bytes
// are not a tuple of the part types above.
function decodeKey(buf, start, end) {
  const parts = [];
  let pos = start;
  while (pos < end) {
    const code = buf[pos++];
    if (code === STRING) {
      // Short ASCII strings, the common case, are read here byte by byte:
      // cheaper than a call into the runtime's UTF-8 decoder.
      let s = '';
      let i = pos;
      const stop = Math.min(end, pos + 32);
      while (i < stop) {
        const c = buf[i];
        if (c === 0 || c >= 0x80) break;
        s += String.fromCharCode(c);
        i++;
      }
      if (i < end && buf[i] === 0 && (i + 1 >= end || buf[i + 1] !== ESCAPE)) {
        parts.push(s);
        pos = i + 1;
        continue;
      }
    }
    if (code === STRING || code === BYTES) {
      const at = findTerminator(buf, pos, end);
      if (at === -1) return null;
      const raw = terminatorEscaped ? unescape(buf, pos, at) : null;
      let part;
      if (code === STRING) {
        part = raw === null ? decodeUtf8(buf, pos, at) : decodeUtf8(raw, 0, raw.length);
        if (part === INVALID) return null;
      } else {
        part = new Uint8Array(raw === null ? at - pos : raw.length);
        part.set(raw === null ? buf.subarray(pos, at) : raw);
      }
      parts.push(part);
      pos = at + 1;
    } else if (code >= INT_MIN_CODE && code <= INT_MAX_CODE) {
      const n = code > INT_ZERO ? code - INT_ZERO : INT_ZERO - code;
      if (pos + n > end) return null;
      if (n > 0) {
        const lead = buf[pos];
        // Only the shortest form is a valid encoding.
        if (code > INT_ZERO ? lead === 0 : lead === 0xff) return null;
      }
      let mag = 0n;
      if (n <= 6) {
        const x = n === 0 ? 0 : buf.readUIntBE(pos, n);
        mag = BigInt(code >= INT_ZERO ? x : 2 ** (8 * n) - 1 - x);
      } else {
        for (let j = 0; j < n; j++) {
          const b = buf[pos + j];
          mag = (mag << 8n) | BigInt(code > INT_ZERO ? b : ~b & 0xff);
        }
      }
      parts.push(code >= INT_ZERO ? mag : -mag);
      pos += n;
    } else if (code === DOUBLE) {
      if (pos + 8 > end) return null;
      if (buf[pos] & 0x80) {
        numBytes[0] = buf[pos] ^ 0x80;
        for (let j = 1; j < 8; j++) numBytes[j] = buf[pos + j];
      } else {
        for (let j = 0; j < 8; j++) numBytes[j] = ~buf[pos + j] & 0xff;
      }
      parts.push(num.getFloat64(0));
      pos += 8;
    } else if (code === NULL) {
      parts.push(null);
    } else if (code === FALSE) {
      parts.push(false);
    } else if (code === TRUE) {
      parts.push(true);
    } else {
      return null;
    }
  }
  return parts.length === 0 ? null : parts;
}

// The position of the 0x00 that ends a string or bytes part starting at
// `pos`, or -1; sets terminatorEscaped when escaped 0x00 bytes come first.
let terminatorEscaped = false;
function findTerminator(buf, pos, end) {
  terminatorEscaped = false;
  for (;;) {
    const at = buf.indexOf(0, pos);
    if (at === -1 || at >= end) return -1;
    if (at + 1 < end && buf[at + 1] === ESCAPE) {
      terminatorEscaped = true;
      pos = at + 2;
      continue;
    }
    return at;
  }
}

// The bytes of buf[start, end) with each 0x00 0xff written back as 0x00.
function unescape(buf, start, end) {
  const out = Buffer.allocUnsafe(end - start);
  let n = 0;
  for (let i = start; i < end; i++) {
    out[n++] = buf[i];
    if (buf[i] === 0) i++;
  }
  return out.subarray(0, n);
}

const strictUtf8 = new TextDecoder('utf-8', { fatal: true, ignoreBOM: true });

function decodeUtf8(buf, start, end) {
  const s = Buffer.prototype.utf8Slice.call(buf, start, end);
  // The lenient decoder writes U+FFFD for bad bytes: only then check strictly.
  if (s.indexOf('\ufffd') === -1) return s;
  try {
    return strictUtf8.decode(buf.subarray(start, end));
  } catch {
    return INVALID;
  }
}

// ---- ranges ----

// `bytes` followed by one more byte, as a new buffer.
function withByte(bytes, byte) {
  const out = Buffer.allocUnsafe(bytes.length + 1);
  out.set(bytes, 0);
  out[bytes.length] = byte;
  return out;
}

// The range holding every key that extends `prefixBytes` by at least one
// part: [prefix 0x00, prefix 0xff).
const prefixStart = (prefixBytes) => withByte(prefixBytes, 0x00);
const prefixEnd = (prefixBytes) => withByte(prefixBytes, 0xff);

function startsWith(bytes, prefix) {
  if (bytes.length < prefix.length) return false;
  for (let i = 0; i < prefix.length; i++) if (bytes[i] !== prefix[i]) return false;
  return true;
}

module.exports = {
  MAX_KEY_BYTES,
  VERSION_SUFFIX_BYTES,
  scratch,
  encodeToScratch,
  encodeKey,
  decodeKey,
  withByte,
  prefixStart,
  prefixEnd,
  startsWith,
};
