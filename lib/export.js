'use strict';
// Export and import in JSON lines: a first line naming the format, then
// one line per entry and one per queued message, in the command-line
// tool's JSON forms (lib/cli_json.js):
//
//   {"format":"kvstore-export","version":1}
//   {"key":["user",1],"value":{"name":"Ada"},"expireAt":1799029286043}
//   {"keyBytes":{"bytes":"w78B"},"value":{"bytes":"AAE="}}
//   {"key":["when"],"valueV8":"/w9EAAAAAAAAAAA="}
//   {"message":{"job":7},"dueAt":1799025746057,"retryDelays":[1000],"fallbackKeys":[["failed",7]]}
//
// Lossless: a key that is not a tuple (or whose tuple would encode to other
// bytes) is written as its bytes ("keyBytes"); a value (or message) that
// its JSON form would not bring back deeply equal (a Date, a Map, a typed
// array other than Uint8Array, undefined, NaN, a sparse array, ...) is
// written as its V8 serialization in base64 ("valueV8", "messageV8").
// "expireAt" is absent for a key that does not expire; "retryDelays" are the
// retry delays left (an empty list means the engine's default schedule when
// imported), "fallbackKeys" the keys the message is stored under once its
// retries are spent.
const fs = require('node:fs');
const readline = require('node:readline');
const util = require('node:util');
const v8 = require('node:v8');
const { StoreError } = require('./errors');
const { decodeKey, encodeKey } = require('./keys');
const { V8, BYTES, LE64, encodeValue, decodeValue } = require('./values');
const { JsonFormError, parseValue, keyFromJson, valueFromJson, stringify } = require('./cli_json');
const { openSnapshot, snapshotPages, BatchWriter } = require('./copy');
const { report } = require('./progress');

const FORMAT = 'kvstore-export';
const VERSION = 1;
const HEADER = JSON.stringify({ format: FORMAT, version: VERSION });
// What one write takes: a value's bytes, a message's retry delays and
// fallback keys.
const { VALUE_BYTES: MAX_VALUE_BYTES, RETRY_DELAYS: MAX_LIST, RETRY_DELAY_MS } = require('./limits');

// ---- writing lines ----

function keyMembers(bytes) {
  const parts = decodeKey(bytes, 0, bytes.length);
  if (parts !== null && encodeKey(parts, 'key').equals(bytes)) return `"key":${stringify(parts)}`;
  return `"keyBytes":${stringify(bytes)}`;
}

function fallbackKeyText(bytes) {
  const parts = decodeKey(bytes, 0, bytes.length);
  if (parts !== null && encodeKey(parts, 'key').equals(bytes)) return stringify(parts);
  return stringify(bytes);
}

// `"value":<form>` when the form brings the value back exactly, else
// `"valueV8":"<base64>"` (`name` is "value" or "message").
function valueMembers(name, encoding, data) {
  if (encoding === BYTES || encoding === LE64) return `"${name}":${stringify(decodeValue(data, 0, data.length, encoding))}`;
  if (encoding === V8) {
    let value;
    let back;
    try {
      value = v8.deserialize(data);
      back = parseValue(stringify(value));
    } catch {
      // Bytes written through the raw functions need not be V8 at all;
      // they are kept as they are.
      back = undefined;
    }
    if (back !== undefined && encodeValue(back).encoding === V8 && util.isDeepStrictEqual(back, value)) {
      return `"${name}":${stringify(value)}`;
    }
  }
  // Kept as stored (an unknown encoding cannot be imported, but is not lost here).
  return `"${name}V8":"${data.toString('base64')}"${encoding === V8 ? '' : `,"encoding":${encoding}`}`;
}

function entryLine(e) {
  const expiry = e.expireAt >= 0 ? `,"expireAt":${e.expireAt}` : '';
  return `{${keyMembers(e.key)},${valueMembers('value', e.encoding, e.data)}${expiry}}`;
}

function messageLine(m) {
  return `{${valueMembers('message', V8, m.payload)},"dueAt":${m.dueAt},` +
    `"retryDelays":${JSON.stringify(m.retryDelays)},"fallbackKeys":[${m.fallbackKeys.map(fallbackKeyText).join(',')}]}`;
}

/**
 * Writes the JSON lines of the open store `store` (the entries under
 * `prefix`, a key prefix; the queued messages too when the prefix is
 * empty) through `writeLine(text)` (awaited), from one state of the store.
 * Resolves { entries, messages }.
 */
async function exportLines(store, prefix, writeLine, onProgress) {
  const prefixBytes = encodeKey(prefix, 'prefix', true);
  const whole = prefixBytes.length === 0;
  const snapshot = await openSnapshot(store);
  const counts = { entries: 0, messages: 0 };
  const now = Date.now();
  try {
    await writeLine(HEADER);
    let done = 0;
    pages: for await (const page of snapshotPages(snapshot.state, { afterKey: prefixBytes, messages: whole })) {
      for (const e of page.entries) {
        if (!whole && !e.key.subarray(0, prefixBytes.length).equals(prefixBytes)) break pages;
        if (e.expireAt >= 0 && e.expireAt <= now) continue;
        await writeLine(entryLine(e));
        counts.entries++;
      }
      for (const m of page.messages) {
        await writeLine(messageLine(m));
        counts.messages++;
      }
      done += page.entries.length + page.messages.length;
      report(onProgress, done, whole ? snapshot.total : 0);
    }
  } finally {
    await snapshot.close();
  }
  return counts;
}

// ---- reading lines ----

class LineError extends Error {}

function member(record, name, check, what) {
  const v = record[name];
  if (!check(v)) throw new LineError(`"${name}" must be ${what}`);
  return v;
}

const isInteger = (v) => Number.isSafeInteger(v);

// The key bytes of a line's "key" (a tuple) or "keyBytes" (a bytes form).
function keyBytesOf(v, what) {
  if (Array.isArray(v)) return encodeKey(keyFromJson(v, what), what);
  const bytes = valueFromJson(v, what);
  if (!(bytes instanceof Uint8Array) || bytes.length === 0) throw new LineError(`${what} must be a key or {"bytes":"<base64>"}`);
  return Buffer.from(bytes);
}

// The { encoding, data } of a line's "value"/"valueV8" (or message) members.
function storedValueOf(record, name) {
  const raw = record[`${name}V8`];
  if (raw !== undefined) {
    if (typeof raw !== 'string' || !/^[A-Za-z0-9+/]*={0,2}$/.test(raw)) throw new LineError(`"${name}V8" must be base64`);
    // Stored as given: what the export read, whether it deserializes or not.
    const data = Buffer.from(raw, 'base64');
    const encoding = record.encoding === undefined ? V8 : record.encoding;
    if (encoding !== V8 && encoding !== BYTES && encoding !== LE64) throw new LineError(`"encoding" ${JSON.stringify(encoding)} is not one this version stores`);
    if (encoding === LE64 && data.length !== 8) throw new LineError(`"${name}V8" of a U64 must be 8 bytes`);
    return { encoding, data };
  }
  if (!Object.hasOwn(record, name)) throw new LineError(`the line has no "${name}" (or "${name}V8")`);
  const v = encodeValue(valueFromJson(record[name], `"${name}"`));
  return { encoding: v.encoding, data: Buffer.from(v.data.buffer, v.data.byteOffset, v.data.byteLength) };
}

function sized(v, what) {
  if (v.data.length > MAX_VALUE_BYTES) throw new LineError(`${what} is ${v.data.length} bytes, more than the ${MAX_VALUE_BYTES} a value may hold`);
  return v;
}

function parseLine(text) {
  let record;
  try {
    record = JSON.parse(text);
  } catch (err) {
    throw new LineError(`not valid JSON: ${err.message}`);
  }
  if (record === null || typeof record !== 'object' || Array.isArray(record)) throw new LineError('a line must be a JSON object');
  if (Object.hasOwn(record, 'key') || Object.hasOwn(record, 'keyBytes')) {
    const key = Object.hasOwn(record, 'key') ? keyBytesOf(member(record, 'key', Array.isArray, 'a JSON array of parts'), '"key"')
      : keyBytesOf(record.keyBytes, '"keyBytes"');
    const { encoding, data } = sized(storedValueOf(record, 'value'), 'the value');
    const expireAt = record.expireAt === undefined ? -1 : member(record, 'expireAt', (v) => isInteger(v) && v >= 0, 'a time in ms');
    return { entry: { key, encoding, data, expireAt } };
  }
  if (Object.hasOwn(record, 'message') || Object.hasOwn(record, 'messageV8')) {
    const { encoding, data } = sized(storedValueOf(record, 'message'), 'the message');
    if (encoding !== V8) throw new LineError('a message is stored as V8');
    const dueAt = member(record, 'dueAt', (v) => isInteger(v) && v >= 0, 'a time in ms');
    const retryDelays = record.retryDelays === undefined ? [] : member(record, 'retryDelays',
      (v) => Array.isArray(v) && v.length <= MAX_LIST && v.every((d) => isInteger(d) && d >= 0 && d <= RETRY_DELAY_MS),
      `an array of at most ${MAX_LIST} delays of at most ${RETRY_DELAY_MS} ms`);
    const fallbackKeys = record.fallbackKeys === undefined ? [] : member(record, 'fallbackKeys',
      (v) => Array.isArray(v) && v.length <= MAX_LIST, `an array of at most ${MAX_LIST} keys`)
      .map((k, i) => keyBytesOf(k, `"fallbackKeys"[${i}]`));
    return { message: { payload: data, dueAt, retryDelays, fallbackKeys } };
  }
  throw new LineError('a line must hold "key" (or "keyBytes") or "message" (or "messageV8")');
}

function checkHeader(text) {
  let h;
  try {
    h = JSON.parse(text);
  } catch {
    h = null;
  }
  if (h === null || typeof h !== 'object' || h.format !== FORMAT) {
    throw new LineError(`the first line must name the format: ${HEADER}`);
  }
  if (!isInteger(h.version) || h.version < 1 || h.version > VERSION) {
    throw new LineError(`format version ${JSON.stringify(h.version)} is not one this version reads (1 to ${VERSION})`);
  }
}

/**
 * Imports JSON lines from the readable `input` into the open store `store`
 * in batches. A malformed line stops the import with a StoreError
 * ('MalformedInput') naming the line and the fault, after committing the
 * lines before it. `totalBytes`, if known, estimates the lines to come
 * for progress. Resolves { entries, messages }.
 */
async function importLines(store, input, { onProgress, totalBytes = 0 } = {}) {
  const counts = { entries: 0, messages: 0 };
  let committed = 0;
  let bytes = 0;
  let lines = 0;
  const writer = new BatchWriter(store, (n) => {
    committed += n;
    const total = totalBytes > 0 && bytes > 0 ? Math.round((lines * totalBytes) / bytes) : 0;
    report(onProgress, committed, total);
  });
  const reader = readline.createInterface({ input, crlfDelay: Infinity });
  let n = 0;
  try {
    for await (const text of reader) {
      n++;
      bytes += Buffer.byteLength(text) + 1;
      if (n === 1) {
        checkHeader(text);
        continue;
      }
      if (text.trim() === '') continue;
      lines++;
      const parsed = parseLine(text);
      if (parsed.entry) {
        await writer.entry(parsed.entry);
        counts.entries++;
      } else {
        await writer.message(parsed.message);
        counts.messages++;
      }
    }
    if (n === 0) throw new LineError(`the input is empty; the first line must name the format: ${HEADER}`);
    await writer.flush();
  } catch (err) {
    if (!(err instanceof LineError || err instanceof JsonFormError || (err instanceof StoreError && /^Invalid/.test(err.code)))) throw err;
    await writer.flush();
    throw new StoreError('MalformedInput', `line ${Math.max(n, 1)}: ${err.message}; the import stopped there, ` +
      `with the ${committed} entries and messages of the lines before it committed`);
  } finally {
    reader.close();
  }
  return counts;
}

/** The size of the file `file`, or 0 if it is not a regular file. */
function sizeOf(file) {
  try {
    const st = fs.statSync(file);
    return st.isFile() ? st.size : 0;
  } catch {
    return 0;
  }
}

module.exports = { exportLines, importLines, sizeOf, HEADER };
