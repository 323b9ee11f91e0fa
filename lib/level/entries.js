'use strict';
// Turning the entries of a read result into what the Level interface
// hands out: keys and values as Buffers (copied out of the result, so a
// kept value does not keep its whole page alive) or as UTF-8 strings.
// Values are stored as raw bytes; a value written through the typed store
// layer comes back as its stored bytes too.

function bytesOf(format) {
  if (format === 'utf8') return (buf, start, end) => buf.toString('utf8', start, end);
  return (buf, start, end) => Buffer.from(buf.subarray(start, end));
}

// A makeEntry callback for wire.decodeRead giving [key, value] pairs; a
// side not asked for is left undefined.
function pairMaker(keyFormat, valueFormat, wantKeys = true, wantValues = true) {
  const key = wantKeys ? bytesOf(keyFormat) : null;
  const value = wantValues ? bytesOf(valueFormat) : null;
  return (buf, keyStart, keyEnd, valueStart, valueEnd) => [
    key === null ? undefined : key(buf, keyStart, keyEnd),
    value === null ? undefined : value(buf, valueStart, valueEnd),
  ];
}

// A makeEntry callback giving only the value.
function valueMaker(valueFormat) {
  const value = bytesOf(valueFormat);
  return (buf, keyStart, keyEnd, valueStart, valueEnd) => value(buf, valueStart, valueEnd);
}

// A makeEntry callback giving the stored key bytes (a copy).
function keyBytes(buf, keyStart, keyEnd) {
  return Buffer.from(buf.subarray(keyStart, keyEnd));
}

module.exports = { pairMaker, valueMaker, keyBytes };
