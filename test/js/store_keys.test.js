'use strict';
// The tuple key codec, checked against an independent implementation
// (fdb-tuple) and by the order of real keys in a real store.
const test = require('node:test');
const assert = require('node:assert/strict');
const { inspect } = require('node:util');
const tuple = require('fdb-tuple');
const { encodeKey, decodeKey } = require('../../lib/keys');
const { openStore } = require('../../lib');

// Our parts as fdb-tuple's input: numbers always as doubles.
const asFdb = (parts) => parts.map((p) =>
  typeof p === 'number' ? { type: 'double', value: p } : p instanceof Uint8Array ? Buffer.from(p) : p);

const samples = [
  [null], [true], [false],
  ['a'], [''], ['a\0b\0'], ['\0'], ['snowman ☃ and 😀'],
  [new Uint8Array([])], [new Uint8Array([0, 0xff, 0, 1])],
  [0n], [1n], [255n], [256n], [-1n], [-255n], [-256n], [2n ** 64n - 1n], [-(2n ** 64n - 1n)], [2n ** 53n + 1n],
  [0], [-0], [1], [-1], [1.5], [-1e300], [Number.MIN_VALUE], [-Number.MAX_VALUE],
  ['users', 42n, 'posts', -7.25, true, null, new Uint8Array([1, 0])],
];

test('every part type encodes as the independent implementation does, and decodes back', () => {
  for (const parts of samples) {
    const ours = encodeKey(parts);
    assert.deepEqual(ours, tuple.pack(asFdb(parts)), `encoding of ${String(parts)}`);
    const back = decodeKey(ours, 0, ours.length);
    assert.equal(back.length, parts.length);
    for (let i = 0; i < parts.length; i++) {
      if (parts[i] instanceof Uint8Array) assert.deepEqual(back[i], new Uint8Array(parts[i]));
      else assert.ok(Object.is(back[i], parts[i]), `part ${i} of ${String(parts)}: ${String(back[i])}`);
    }
  }
});

test('keys sort by type code, then numerically or byte-wise, in a real store', async (t) => {
  const ordered = [
    null,
    new Uint8Array([]), new Uint8Array([0]), new Uint8Array([0, 0]), new Uint8Array([1]),
    '', '\0', 'a', 'a\0', 'ab', 'b',
    -(2n ** 64n - 1n), -256n, -255n, -1n, 0n, 1n, 255n, 256n, 2n ** 64n - 1n,
    -1e300, -2.5, -1, -0, 0, Number.MIN_VALUE, 1, 2, 10, 1e300,
    false, true,
  ];
  const store = openStore(':memory:');
  t.after(() => store.close());
  const shuffled = ordered.map((p, i) => [p, i]).sort((a, b) => ((a[1] * 7919) % 31) - ((b[1] * 7919) % 31));
  for (const [p, i] of shuffled) await store.put(['k', p], i);
  const seen = [];
  for await (const e of store.scan({ prefix: ['k'] })) seen.push(e.value);
  assert.deepEqual(seen, ordered.map((_, i) => i));
  const back = [];
  for await (const e of store.scan({ prefix: ['k'] }, { reverse: true })) back.push(e.value);
  assert.deepEqual(back, [...seen].reverse());
});

test('bytes that are not a tuple of known parts decode as null', () => {
  const cases = [
    [0x02, 0x61],             // string without terminator
    [0x15],                   // integer missing its byte
    [0x15, 0x00],             // integer not in its shortest form
    [0x13, 0xff],             // negative integer not in its shortest form
    [0x21, 1, 2, 3],          // truncated double
    [0x05, 0x00],             // nested tuple: not a part type here
    [0x02, 0xc3, 0x28, 0x00], // string that is not UTF-8
    [],                       // no parts
  ];
  for (const bytes of cases) assert.equal(decodeKey(Buffer.from(bytes), 0, bytes.length), null, Buffer.from(bytes).toString('hex'));
});

test('bad keys are refused with InvalidKey, long ones with KeyTooLong and their size, before anything is sent', async (t) => {
  const store = openStore(':memory:');
  t.after(() => store.close());
  const bad = [
    'a', [], [undefined], [{}], [[1]], [Symbol('s')], [NaN], [Infinity], ['lone \ud800'],
    [2n ** 64n], [-(2n ** 64n)],
  ];
  for (const key of bad) {
    await assert.rejects(store.get(key), { name: 'StoreError', code: 'InvalidKey' }, inspect(key));
    assert.throws(() => store.write().put(key, 1), { code: 'InvalidKey' });
  }
  // Encoded sizes: 0x00 in strings and bytes is written as two bytes.
  const long = [
    [['x'.repeat(2047)], 2049], [[new Uint8Array(2047)], 4096], [['a\0'.repeat(700)], 2102],
    [['é'.repeat(1100)], 2202], [[1, -1n, true, null, 'x'.repeat(2040)], 2055],
  ];
  for (const [key, size] of long) {
    const refusal = { name: 'StoreError', code: 'KeyTooLong', message: `key of ${size} bytes exceeds the limit of 2048` };
    await assert.rejects(store.get(key), refusal, inspect(key));
    assert.throws(() => store.write().put(key, 1), refusal);
  }
  // The largest key the engine takes: 2048 bytes (0x02, 2046 bytes, 0x00).
  await store.put(['x'.repeat(2046)], 1);
  assert.equal((await store.get(['x'.repeat(2046)])).value, 1);
});
