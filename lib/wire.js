'use strict';
// Request encoder and result decoder for the engine's wire messages
// (proto/kv.proto), written for these few messages: each request is sized
// first, then written into one Buffer of exactly that size; results are
// read in place, handing each entry's byte ranges to a callback.
//
// Exported functions (bytes are Uint8Array or Buffer; Buffers come back):
//
//   encodeRead(ranges) -> Buffer                                SnapshotRead
//     ranges: [{ start: bytes, end: bytes, limit: number, reverse?: boolean }]
//   encodeAtomicWrite({ checks?, mutations?, enqueues? }) -> Buffer  AtomicWrite
//     checks:    [{ key: bytes, versionstamp?: bytes | null }]   (null: key absent)
//     mutations: [{ key: bytes, mutationType: number,            (MutationType)
//                   value?: { data: bytes, encoding: number },   (ValueEncoding)
//                   expireAtMs?: number, sumMin?: bytes, sumMax?: bytes,
//                   sumClamp?: boolean }]
//     enqueues:  [{ payload: bytes, deadlineMs: number,
//                   keysIfUndelivered?: bytes[], backoffSchedule?: number[] }]
//   encodeSet(src, len, data, encoding, expireAtMs?) -> Buffer  AtomicWrite
//     one MSet of the key src[0, len) to the value { data, encoding }
//   encodeWatch(keys: bytes[]) -> Buffer                        Watch
//   decodeRead(buf, makeEntry = rawEntry) -> entry[][]          SnapshotReadOutput
//     one array per requested range, in order
//   decodeFirstEntry(buf, makeEntry = rawEntry) -> entry | null
//     the first entry of the first range (a point read's answer)
//   encodePointRead(src, len) -> Buffer                         SnapshotRead
//     one range [key, key 0x00), limit 1, for the key src[0, len)
//   decodeAtomicWrite(buf) -> { status: number, versionstamp: Buffer | null }
//   decodeWatch(buf, makeEntry = rawEntry) -> (entry | null)[] WatchOutput
//     one slot per watched key; null where the key holds no value
//   rawEntry(buf, keyStart, keyEnd, valueStart, valueEnd, encoding, versionAt)
//     -> { key: Buffer, value: Buffer, encoding: number, versionstamp: Buffer }
//     the default makeEntry: views into `buf` (no copies)
//
// A makeEntry callback receives the result buffer and the offsets of one
// KvEntry's fields: key bytes [keyStart, keyEnd), value bytes
// [valueStart, valueEnd), the encoding number and the offset of the
// 10-byte versionstamp. A result that does not decode throws an Error
// with code 'GenericFailure'.
//
// Constants: MutationType, ValueEncoding, AtomicWriteStatus (the schema's
// enumeration numbers).

const MutationType = Object.freeze({ Set: 1, Delete: 2, Sum: 3, Max: 4, Min: 5, SetSuffixVersionstampedKey: 9 });
const ValueEncoding = Object.freeze({ V8: 1, Le64: 2, Bytes: 3 });
const AtomicWriteStatus = Object.freeze({ Success: 1, CheckFailure: 2, WriteDisabled: 5 });

// ---- writing ----

function varintSize(n) {
  if (n < 0x80) return 1;
  if (n < 0x4000) return 2;
  if (n < 0x200000) return 3;
  if (n < 0x10000000) return 4;
  let size = 4;
  n = Math.floor(n / 0x10000000);
  while (n > 0) {
    size++;
    n = Math.floor(n / 0x80);
  }
  return size;
}

// REQUIRES: 0 <= n <= 2^53 - 1, an integer.
function writeVarint(buf, off, n) {
  while (n >= 0x80) {
    buf[off++] = (n % 0x80) | 0x80;
    n = Math.floor(n / 0x80);
  }
  buf[off++] = n;
  return off;
}

// A length-delimited field holding `bytes` (tag, length, bytes).
const bytesFieldSize = (len) => 1 + varintSize(len) + len;

function writeBytesField(buf, off, tag, bytes) {
  buf[off++] = tag;
  off = writeVarint(buf, off, bytes.length);
  buf.set(bytes, off);
  return off + bytes.length;
}

// ---- SnapshotRead ----

function rangeSize(r) {
  return bytesFieldSize(r.start.length) + bytesFieldSize(r.end.length) + 1 + varintSize(r.limit) + (r.reverse ? 2 : 0);
}

function encodeRead(ranges) {
  let size = 0;
  const sizes = new Array(ranges.length);
  for (let i = 0; i < ranges.length; i++) {
    sizes[i] = rangeSize(ranges[i]);
    size += bytesFieldSize(sizes[i]);
  }
  const buf = Buffer.allocUnsafe(size);
  let off = 0;
  for (let i = 0; i < ranges.length; i++) {
    const r = ranges[i];
    buf[off++] = 0x0a; // ranges = 1
    off = writeVarint(buf, off, sizes[i]);
    off = writeBytesField(buf, off, 0x0a, r.start); // start = 1
    off = writeBytesField(buf, off, 0x12, r.end); // end = 2
    buf[off++] = 0x18; // limit = 3
    off = writeVarint(buf, off, r.limit);
    if (r.reverse) {
      buf[off++] = 0x20; // reverse = 4
      buf[off++] = 1;
    }
  }
  return buf;
}

// A read of the one key held in src[0, len): the range [key, key 0x00),
// limit 1. Saves the range objects on the hottest path.
function encodePointRead(src, len) {
  const inner = bytesFieldSize(len) + bytesFieldSize(len + 1) + 2;
  const buf = Buffer.allocUnsafe(bytesFieldSize(inner));
  let off = 0;
  buf[off++] = 0x0a;
  off = writeVarint(buf, off, inner);
  buf[off++] = 0x0a;
  off = writeVarint(buf, off, len);
  const first = off;
  if (len <= 64) {
    for (let i = 0; i < len; i++) buf[off++] = src[i];
  } else {
    src.copy(buf, off, 0, len);
    off += len;
  }
  buf[off++] = 0x12;
  off = writeVarint(buf, off, len + 1);
  if (len <= 64) {
    for (let i = 0; i < len; i++) buf[off++] = src[i];
  } else {
    buf.copyWithin(off, first, first + len);
    off += len;
  }
  buf[off++] = 0x00;
  buf[off++] = 0x18;
  buf[off++] = 1;
  return buf;
}

// ---- AtomicWrite ----

function checkSize(c) {
  return bytesFieldSize(c.key.length) + (c.versionstamp ? bytesFieldSize(c.versionstamp.length) : 0);
}

function kvValueSize(v) {
  return bytesFieldSize(v.data.length) + 1 + varintSize(v.encoding);
}

function mutationSize(m) {
  let size = bytesFieldSize(m.key.length) + 1 + varintSize(m.mutationType);
  if (m.value) size += bytesFieldSize(kvValueSize(m.value));
  if (m.expireAtMs) size += 1 + varintSize(m.expireAtMs);
  if (m.sumMin && m.sumMin.length) size += bytesFieldSize(m.sumMin.length);
  if (m.sumMax && m.sumMax.length) size += bytesFieldSize(m.sumMax.length);
  if (m.sumClamp) size += 2;
  return size;
}

function scheduleSize(schedule) {
  let size = 0;
  for (let i = 0; i < schedule.length; i++) size += varintSize(schedule[i]);
  return size;
}

function enqueueSize(e) {
  let size = bytesFieldSize(e.payload.length) + 1 + varintSize(e.deadlineMs);
  const keys = e.keysIfUndelivered;
  if (keys) for (let i = 0; i < keys.length; i++) size += bytesFieldSize(keys[i].length);
  if (e.backoffSchedule && e.backoffSchedule.length) size += bytesFieldSize(scheduleSize(e.backoffSchedule));
  return size;
}

const NONE = [];

function encodeAtomicWrite(write) {
  const checks = write.checks || NONE;
  const mutations = write.mutations || NONE;
  const enqueues = write.enqueues || NONE;
  const n = checks.length + mutations.length + enqueues.length;
  const sizes = new Array(n);
  let size = 0;
  let k = 0;
  for (let i = 0; i < checks.length; i++, k++) size += bytesFieldSize((sizes[k] = checkSize(checks[i])));
  for (let i = 0; i < mutations.length; i++, k++) size += bytesFieldSize((sizes[k] = mutationSize(mutations[i])));
  for (let i = 0; i < enqueues.length; i++, k++) size += bytesFieldSize((sizes[k] = enqueueSize(enqueues[i])));

  const buf = Buffer.allocUnsafe(size);
  let off = 0;
  k = 0;
  for (let i = 0; i < checks.length; i++) {
    const c = checks[i];
    buf[off++] = 0x0a; // checks = 1
    off = writeVarint(buf, off, sizes[k++]);
    off = writeBytesField(buf, off, 0x0a, c.key);
    if (c.versionstamp) off = writeBytesField(buf, off, 0x12, c.versionstamp);
  }
  for (let i = 0; i < mutations.length; i++) {
    const m = mutations[i];
    buf[off++] = 0x12; // mutations = 2
    off = writeVarint(buf, off, sizes[k++]);
    off = writeBytesField(buf, off, 0x0a, m.key);
    if (m.value) {
      buf[off++] = 0x12; // value = 2
      off = writeVarint(buf, off, kvValueSize(m.value));
      off = writeBytesField(buf, off, 0x0a, m.value.data);
      buf[off++] = 0x10; // encoding = 2
      off = writeVarint(buf, off, m.value.encoding);
    }
    buf[off++] = 0x18; // mutation_type = 3
    off = writeVarint(buf, off, m.mutationType);
    if (m.expireAtMs) {
      buf[off++] = 0x20; // expire_at_ms = 4
      off = writeVarint(buf, off, m.expireAtMs);
    }
    if (m.sumMin && m.sumMin.length) off = writeBytesField(buf, off, 0x2a, m.sumMin);
    if (m.sumMax && m.sumMax.length) off = writeBytesField(buf, off, 0x32, m.sumMax);
    if (m.sumClamp) {
      buf[off++] = 0x38; // sum_clamp = 7
      buf[off++] = 1;
    }
  }
  for (let i = 0; i < enqueues.length; i++) {
    const e = enqueues[i];
    buf[off++] = 0x1a; // enqueues = 3
    off = writeVarint(buf, off, sizes[k++]);
    off = writeBytesField(buf, off, 0x0a, e.payload);
    buf[off++] = 0x10; // deadline_ms = 2
    off = writeVarint(buf, off, e.deadlineMs);
    const keys = e.keysIfUndelivered;
    if (keys) for (let j = 0; j < keys.length; j++) off = writeBytesField(buf, off, 0x1a, keys[j]);
    const schedule = e.backoffSchedule;
    if (schedule && schedule.length) {
      buf[off++] = 0x22; // backoff_schedule = 4, packed
      off = writeVarint(buf, off, scheduleSize(schedule));
      for (let j = 0; j < schedule.length; j++) off = writeVarint(buf, off, schedule[j]);
    }
  }
  return buf;
}

// An AtomicWrite of one MSet of the key src[0, len): the put shortcut's
// request, without the objects of encodeAtomicWrite.
function encodeSet(src, len, data, encoding, expireAtMs) {
  const valueSize = bytesFieldSize(data.length) + 2;
  let inner = bytesFieldSize(len) + bytesFieldSize(valueSize) + 2;
  if (expireAtMs) inner += 1 + varintSize(expireAtMs);
  const buf = Buffer.allocUnsafe(bytesFieldSize(inner));
  let off = 0;
  buf[off++] = 0x12; // mutations = 2
  off = writeVarint(buf, off, inner);
  buf[off++] = 0x0a;
  off = writeVarint(buf, off, len);
  if (len <= 64) {
    for (let i = 0; i < len; i++) buf[off++] = src[i];
  } else {
    src.copy(buf, off, 0, len);
    off += len;
  }
  buf[off++] = 0x12;
  off = writeVarint(buf, off, valueSize);
  off = writeBytesField(buf, off, 0x0a, data);
  buf[off++] = 0x10;
  buf[off++] = encoding;
  buf[off++] = 0x18;
  buf[off++] = MutationType.Set;
  if (expireAtMs) {
    buf[off++] = 0x20;
    writeVarint(buf, off, expireAtMs);
  }
  return buf;
}

// ---- Watch ----

function encodeWatch(keys) {
  let size = 0;
  for (let i = 0; i < keys.length; i++) size += bytesFieldSize(bytesFieldSize(keys[i].length));
  const buf = Buffer.allocUnsafe(size);
  let off = 0;
  for (let i = 0; i < keys.length; i++) {
    buf[off++] = 0x0a; // keys = 1
    off = writeVarint(buf, off, bytesFieldSize(keys[i].length));
    off = writeBytesField(buf, off, 0x0a, keys[i]);
  }
  return buf;
}

// ---- reading ----

function malformed(what) {
  const err = new Error(`malformed ${what} from the engine`);
  err.code = 'GenericFailure';
  return err;
}

// The reader keeps its position in `pos`, module-wide: decoding never
// yields, so one position serves every call.
let pos = 0;

function readVarint(buf, end) {
  if (pos < end && buf[pos] < 0x80) return buf[pos++];
  let n = 0;
  let scale = 1;
  for (let i = 0; ; i++) {
    if (pos >= end || i === 10) throw malformed('varint');
    const b = buf[pos++];
    n += (b & 0x7f) * scale;
    if (b < 0x80) return n;
    scale *= 0x80;
  }
}

function skipField(buf, wireType, end) {
  switch (wireType) {
    case 0:
      readVarint(buf, end);
      return;
    case 1:
      pos += 8;
      break;
    case 2: {
      const len = readVarint(buf, end);
      pos += len;
      break;
    }
    case 5:
      pos += 4;
      break;
    default:
      throw malformed('field');
  }
  if (pos > end) throw malformed('field');
}

// Reads the length of a length-delimited field; returns its end.
function readLength(buf, end) {
  const len = readVarint(buf, end);
  const stop = pos + len;
  if (stop > end) throw malformed('length');
  return stop;
}

function rawEntry(buf, keyStart, keyEnd, valueStart, valueEnd, encoding, versionAt) {
  return {
    key: buf.subarray(keyStart, keyEnd),
    value: buf.subarray(valueStart, valueEnd),
    encoding,
    versionstamp: buf.subarray(versionAt, versionAt + 10),
  };
}

// One KvEntry in buf[pos, end).
function readEntry(buf, end, makeEntry) {
  let keyStart = pos;
  let keyEnd = pos;
  let valueStart = pos;
  let valueEnd = pos;
  let encoding = 0;
  let versionAt = -1;
  while (pos < end) {
    const tag = readVarint(buf, end);
    switch (tag) {
      case 0x0a:
        keyEnd = readLength(buf, end);
        keyStart = pos;
        pos = keyEnd;
        break;
      case 0x12:
        valueEnd = readLength(buf, end);
        valueStart = pos;
        pos = valueEnd;
        break;
      case 0x18:
        encoding = readVarint(buf, end);
        break;
      case 0x22: {
        const stop = readLength(buf, end);
        if (stop - pos !== 10) throw malformed('versionstamp');
        versionAt = pos;
        pos = stop;
        break;
      }
      default:
        skipField(buf, tag & 7, end);
    }
  }
  if (versionAt < 0) throw malformed('entry');
  return makeEntry(buf, keyStart, keyEnd, valueStart, valueEnd, encoding, versionAt);
}

function decodeRead(buf, makeEntry = rawEntry) {
  const ranges = [];
  const end = buf.length;
  pos = 0;
  while (pos < end) {
    const tag = readVarint(buf, end);
    if (tag !== 0x0a) {
      skipField(buf, tag & 7, end);
      continue;
    }
    const rangeEnd = readLength(buf, end);
    const entries = [];
    while (pos < rangeEnd) {
      const t = readVarint(buf, rangeEnd);
      if (t !== 0x0a) {
        skipField(buf, t & 7, rangeEnd);
        continue;
      }
      const entryEnd = readLength(buf, rangeEnd);
      const entry = readEntry(buf, entryEnd, makeEntry);
      pos = entryEnd;
      entries.push(entry);
    }
    ranges.push(entries);
  }
  return ranges;
}

// The first entry of the first range, or null: a point read's result,
// without the arrays of decodeRead.
function decodeFirstEntry(buf, makeEntry = rawEntry) {
  const end = buf.length;
  pos = 0;
  while (pos < end) {
    const tag = readVarint(buf, end);
    if (tag !== 0x0a) {
      skipField(buf, tag & 7, end);
      continue;
    }
    const rangeEnd = readLength(buf, end);
    while (pos < rangeEnd) {
      const t = readVarint(buf, rangeEnd);
      if (t !== 0x0a) {
        skipField(buf, t & 7, rangeEnd);
        continue;
      }
      return readEntry(buf, readLength(buf, rangeEnd), makeEntry);
    }
    return null;
  }
  return null;
}

function decodeAtomicWrite(buf) {
  let status = 0;
  let versionstamp = null;
  const end = buf.length;
  pos = 0;
  while (pos < end) {
    const tag = readVarint(buf, end);
    if (tag === 0x08) {
      status = readVarint(buf, end);
    } else if (tag === 0x12) {
      const stop = readLength(buf, end);
      if (stop > pos) versionstamp = buf.subarray(pos, stop);
      pos = stop;
    } else {
      skipField(buf, tag & 7, end);
    }
  }
  if (status === AtomicWriteStatus.Success && (versionstamp === null || versionstamp.length !== 10)) {
    throw malformed('versionstamp');
  }
  return { status, versionstamp };
}

function decodeWatch(buf, makeEntry = rawEntry) {
  const slots = [];
  const end = buf.length;
  pos = 0;
  while (pos < end) {
    const tag = readVarint(buf, end);
    if (tag !== 0x12) {
      skipField(buf, tag & 7, end);
      continue;
    }
    const keyEnd = readLength(buf, end);
    let entry = null;
    while (pos < keyEnd) {
      const t = readVarint(buf, keyEnd);
      if (t === 0x12) {
        const entryEnd = readLength(buf, keyEnd);
        entry = readEntry(buf, entryEnd, makeEntry);
        pos = entryEnd;
      } else {
        skipField(buf, t & 7, keyEnd);
      }
    }
    slots.push(entry);
  }
  return slots;
}

module.exports = {
  MutationType,
  ValueEncoding,
  AtomicWriteStatus,
  encodeRead,
  encodePointRead,
  encodeAtomicWrite,
  encodeSet,
  encodeWatch,
  decodeRead,
  decodeFirstEntry,
  decodeAtomicWrite,
  decodeWatch,
  rawEntry,
};
