'use strict';
// Entries as the layer hands them out: { key, keyBytes, value, version }.
// `key` is an empty array for a stored key that is not a tuple (one
// written through the raw functions): a tuple key always has parts, so
// `key.length === 0` tells them apart, and such a key never makes a read
// fail.
const { decodeKey } = require('./keys');
const { decodeValue, versionText } = require('./values');

// A makeEntry callback for the wire decoder.
function makeEntry(buf, keyStart, keyEnd, valueStart, valueEnd, encoding, versionAt) {
  const ab = buf.buffer;
  const base = buf.byteOffset;
  return {
    key: decodeKey(buf, keyStart, keyEnd) ?? [],
    keyBytes: new Uint8Array(ab, base + keyStart, keyEnd - keyStart),
    value: decodeValue(buf, valueStart, valueEnd, encoding, ab, base),
    version: versionText(buf, versionAt),
  };
}

module.exports = { makeEntry };
