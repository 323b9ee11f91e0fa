'use strict';
// The command-line tool's JSON forms of keys and values. Plain JSON stands
// for itself; what JSON lacks is written as an object of one member:
//
//   {"bigint": "-12"}       a bigint (decimal text)
//   {"bytes": "AAEC"}       a Uint8Array (base64; url-safe letters and
//                           missing padding are accepted on input)
//   {"u64": "5"}            a U64 (decimal text, 0 to 2^64 - 1); only as a
//                           whole value, since the engine stores a U64 only
//                           there
//
// A key is a JSON array of parts: strings, numbers, booleans, null, and the
// bigint and bytes forms. Numbers keep -0 both ways ("-0" is valid JSON).
//
// Output uses the same forms. Stored values of V8 types JSON has no form
// for print as JSON.stringify would print them (a Date as its ISO text,
// undefined and non-finite numbers as null); a Map prints as an array of
// [key, value] pairs, a Set as an array, other typed arrays as arrays of
// their elements.
const { U64 } = require('./values');

class JsonFormError extends Error {}

const U64_MAX = (1n << 64n) - 1n;
const DECIMAL = /^-?(0|[1-9][0-9]*)$/;
const BASE64 = /^[A-Za-z0-9+/_-]*={0,2}$/;

// ---- input ----

function parseJson(text, what) {
  try {
    return JSON.parse(text);
  } catch (err) {
    throw new JsonFormError(`${what} is not valid JSON: ${err.message}`);
  }
}

// The form named by a one-member object, or undefined for any other value.
function formOf(v) {
  if (v === null || typeof v !== 'object' || Array.isArray(v)) return undefined;
  const names = Object.keys(v);
  if (names.length !== 1) return undefined;
  const name = names[0];
  return name === 'bigint' || name === 'bytes' || name === 'u64' ? name : undefined;
}

function fromForm(name, text, what) {
  if (typeof text !== 'string') throw new JsonFormError(`${what}: the ${name} form takes a string`);
  switch (name) {
    case 'bigint':
      if (!DECIMAL.test(text)) throw new JsonFormError(`${what}: bigint must be decimal digits: ${text}`);
      return BigInt(text);
    case 'u64': {
      const n = DECIMAL.test(text) ? BigInt(text) : -1n;
      if (n < 0n || n > U64_MAX) throw new JsonFormError(`${what}: u64 must be an integer from 0 to 2^64 - 1: ${text}`);
      return new U64(n);
    }
    default:
      if (!BASE64.test(text) || text.replace(/=+$/, '').length % 4 === 1) {
        throw new JsonFormError(`${what}: bytes must be base64: ${text}`);
      }
      return new Uint8Array(Buffer.from(text, 'base64'));
  }
}

/** The key parts written as `text`, a JSON array. */
function parseKey(text, what = 'key') {
  return keyFromJson(parseJson(text, what), what);
}

/** The key parts of `parts`, a parsed JSON array. */
function keyFromJson(parts, what = 'key') {
  if (!Array.isArray(parts)) throw new JsonFormError(`${what} must be a JSON array of parts`);
  return parts.map((p, i) => {
    const form = formOf(p);
    if (form === 'u64') throw new JsonFormError(`${what} part ${i}: u64 is not a key part (use bigint)`);
    if (form !== undefined) return fromForm(form, p[form], `${what} part ${i}`);
    if (p !== null && typeof p === 'object') {
      throw new JsonFormError(`${what} part ${i} must be a string, number, boolean, null, bigint or bytes`);
    }
    return p;
  });
}

/** The value written as `text`, with the forms resolved at any depth. */
function parseValue(text, what = 'value') {
  return valueFromJson(parseJson(text, what), what);
}

/** The value of `json`, parsed JSON, with the forms resolved at any depth. */
function valueFromJson(json, what = 'value') {
  const form = (v, top) => {
    const name = formOf(v);
    if (name === 'u64' && !top) throw new JsonFormError(`${what}: u64 is allowed only as the whole value`);
    if (name !== undefined) return fromForm(name, v[name], what);
    if (Array.isArray(v)) return v.map((x) => form(x, false));
    if (v !== null && typeof v === 'object') {
      const out = {};
      for (const [k, x] of Object.entries(v)) out[k] = form(x, false);
      return out;
    }
    return v;
  };
  return form(json, true);
}

// ---- output ----

function numberText(n) {
  if (Object.is(n, -0)) return '-0';
  return Number.isFinite(n) ? String(n) : 'null';
}

const bytesForm = (u8) => `{"bytes":${JSON.stringify(Buffer.from(u8.buffer, u8.byteOffset, u8.byteLength).toString('base64'))}}`;

/** The JSON text of a key, a value or a record of them, in the forms above. */
function stringify(value) {
  const ancestors = new Set();
  const text = (v) => {
    switch (typeof v) {
      case 'string':
        return JSON.stringify(v);
      case 'number':
        return numberText(v);
      case 'bigint':
        return `{"bigint":"${v}"}`;
      case 'boolean':
        return v ? 'true' : 'false';
      case 'undefined':
      case 'function':
      case 'symbol':
        return 'null';
      default:
        break;
    }
    if (v === null) return 'null';
    if (v instanceof U64) return `{"u64":"${v.value}"}`;
    if (v instanceof Uint8Array) return bytesForm(v);
    if (v instanceof ArrayBuffer) return bytesForm(new Uint8Array(v));
    if (v instanceof DataView) return bytesForm(new Uint8Array(v.buffer, v.byteOffset, v.byteLength));
    if (ancestors.has(v)) throw new JsonFormError('the value refers to itself and has no JSON form');
    if (typeof v.toJSON === 'function') return text(v.toJSON());
    ancestors.add(v);
    let out;
    if (ArrayBuffer.isView(v) || v instanceof Set) {
      out = `[${Array.from(v, text).join(',')}]`;
    } else if (v instanceof Map) {
      out = `[${Array.from(v, ([k, x]) => `[${text(k)},${text(x)}]`).join(',')}]`;
    } else if (Array.isArray(v)) {
      // Holes and undefined elements print as null, as JSON.stringify does.
      const items = [];
      for (let i = 0; i < v.length; i++) items.push(text(v[i]));
      out = `[${items.join(',')}]`;
    } else {
      const members = [];
      for (const [k, x] of Object.entries(v)) {
        if (x === undefined || typeof x === 'function' || typeof x === 'symbol') continue;
        members.push(`${JSON.stringify(k)}:${text(x)}`);
      }
      out = `{${members.join(',')}}`;
    }
    ancestors.delete(v);
    return out;
  };
  return text(value);
}

module.exports = { JsonFormError, parseKey, parseValue, keyFromJson, valueFromJson, stringify };
