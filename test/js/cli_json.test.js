'use strict';
// The command-line tool's JSON forms: stored values of types JSON lacks,
// and the forms read back from text.
const test = require('node:test');
const assert = require('node:assert/strict');
const v8 = require('node:v8');
const { parseKey, parseValue, stringify, JsonFormError } = require('../../lib/cli_json');
const { U64 } = require('../../lib');

test('values print in the forms, other V8 types as JSON.stringify would', () => {
  // Read back as stored: a U64 and raw bytes as themselves.
  assert.equal(stringify(new U64(2n ** 64n - 1n)), '{"u64":"18446744073709551615"}');
  assert.equal(stringify(new Uint8Array([0, 255])), '{"bytes":"AP8="}');
  // Any other value through V8's serializer.
  const cases = [
    [-12n, '{"bigint":"-12"}'],
    [{ b: new Uint8Array([1]), e: new Uint8Array(0) }, '{"b":{"bytes":"AQ=="},"e":{"bytes":""}}'],
    [[-0, NaN, Infinity, undefined, , 1e21], '[-0,null,null,null,null,1e+21]'], // eslint-disable-line no-sparse-arrays
    [{ a: undefined, b: 'x"\n', c: [1n] }, '{"b":"x\\"\\n","c":[{"bigint":"1"}]}'],
    [new Date(0), '"1970-01-01T00:00:00.000Z"'],
    [new Map([['k', 1n]]), '[["k",{"bigint":"1"}]]'],
    [new Set([1, 'two']), '[1,"two"]'],
    [new Float64Array([0.5, -0]), '[0.5,-0]'],
  ];
  for (const [value, text] of cases) {
    assert.equal(stringify(v8.deserialize(v8.serialize(value))), text);
  }
  const cycle = { name: 'self' };
  cycle.self = cycle;
  assert.throws(() => stringify(cycle), JsonFormError);
  const shared = { n: 1 };
  assert.equal(stringify([shared, shared]), '[{"n":1},{"n":1}]');
});

test('the forms read back as what they print from', () => {
  const texts = [['{"u64":"0"}'], ['{"bigint":"-0"}', '{"bigint":"0"}'], ['{"a":[{"bytes":"AAE="},{"bigint":"9"}]}'], ['-0']];
  for (const [text, printed = text] of texts) assert.equal(stringify(parseValue(text)), printed);
  assert.deepEqual(parseKey('["a",1,{"bigint":"1"},{"bytes":"-_8"},null,true]'),
    ['a', 1, 1n, new Uint8Array([0xfb, 0xff]), null, true]);
  // An object of two members, or of another member name, is a plain object.
  assert.deepEqual(parseValue('{"bigint":"1","x":2}'), { bigint: '1', x: 2 });
  assert.deepEqual(parseValue('{"big":"1"}'), { big: '1' });
  assert.throws(() => parseValue('{"bytes":"A"}'), /bytes must be base64/);
  assert.throws(() => parseValue('{"bigint":12}'), /the bigint form takes a string/);
});
