'use strict';
// The engine's limits, checked before a request is sent, so that a call
// over one fails with a StoreError whose code names the limit (the
// engine's own name for it) and whose message gives the size and the
// limit: "value of 70002 bytes exceeds the limit of 65536". All limits are
// inclusive: a size equal to the limit is accepted.
const { StoreError } = require('./errors');

const KEY_BYTES = 2048; // an encoded key that is written
const VALUE_BYTES = 65536; // a value, or a queue message as serialized
const READ_KEYS = 10; // ranges (keys) of one read
const CHECKS = 10; // expectations of one write
const MUTATIONS = 1000; // mutations plus messages of one write
const WRITE_BYTES = 800 * 1024; // the size of one write (see writeBytes)
const FALLBACK_KEYS = 10; // fallback keys of one message
const RETRY_DELAYS = 10; // retry delays of one message
const RETRY_DELAY_MS = 3600000; // one retry delay

function exceeds(code, what, limit) {
  return new StoreError(code, `${what} exceeds the limit of ${limit}`);
}

// `data`: a value or message as it is stored.
function checkValue(data, what) {
  if (data.length > VALUE_BYTES) throw exceeds('ValueTooLong', `${what} of ${data.length} bytes`, VALUE_BYTES);
}

// `size`: the encoded length of a key over `limit`.
function keyTooLong(what, size, limit) {
  return exceeds('KeyTooLong', `${what} of ${size} bytes`, limit);
}

function checkReadKeys(count, what) {
  if (count > READ_KEYS) throw exceeds('TooManyReadRanges', `${what} of ${count} keys`, READ_KEYS);
}

// A message's fallback keys (encoded) and retry delays (milliseconds).
function checkMessage(fallbackKeys, retryDelays) {
  if (fallbackKeys && fallbackKeys.length > FALLBACK_KEYS) {
    throw exceeds('TooManyQueueUndeliveredKeys', `fallbackKeys of ${fallbackKeys.length} keys`, FALLBACK_KEYS);
  }
  if (retryDelays) {
    if (retryDelays.length > RETRY_DELAYS) {
      throw exceeds('TooManyQueueBackoffIntervals', `retryDelays of ${retryDelays.length} delays`, RETRY_DELAYS);
    }
    retryDelays.forEach((ms, i) => {
      if (ms > RETRY_DELAY_MS) throw exceeds('QueueBackoffIntervalTooLarge', `retryDelays[${i}] of ${ms} ms`, RETRY_DELAY_MS);
    });
  }
}

// The size of a write as the engine counts it: the keys of checks and
// mutations, the values, and of each message its payload, fallback keys
// and 4 bytes per retry delay.
function writeBytes(checks, mutations, enqueues) {
  let n = 0;
  for (const c of checks) n += c.key.length;
  for (const m of mutations) n += m.key.length + (m.value ? m.value.data.length : 0);
  for (const e of enqueues) {
    n += e.payload.length + 4 * (e.backoffSchedule ? e.backoffSchedule.length : 0);
    if (e.keysIfUndelivered) for (const k of e.keysIfUndelivered) n += k.length;
  }
  return n;
}

// A batch's counts and size, at commit; its keys, values and messages
// were checked as they were added.
function checkWrite(checks, mutations, enqueues) {
  if (checks.length > CHECKS) throw exceeds('TooManyChecks', `a write of ${checks.length} checks`, CHECKS);
  const count = mutations.length + enqueues.length;
  if (count > MUTATIONS) throw exceeds('TooManyMutations', `a write of ${count} mutations and messages`, MUTATIONS);
  const size = writeBytes(checks, mutations, enqueues);
  if (size > WRITE_BYTES) throw exceeds('AtomicWriteTooLarge', `a write of ${size} bytes`, WRITE_BYTES);
}

// The codes above: a request over a limit, refused before it was sent.
const LIMIT_CODES = new Set([
  'KeyTooLong', 'ValueTooLong', 'TooManyReadRanges', 'TooManyChecks', 'TooManyMutations', 'AtomicWriteTooLarge',
  'TooManyQueueUndeliveredKeys', 'TooManyQueueBackoffIntervals', 'QueueBackoffIntervalTooLarge',
]);

module.exports = {
  KEY_BYTES, VALUE_BYTES, READ_KEYS, CHECKS, MUTATIONS, WRITE_BYTES, FALLBACK_KEYS, RETRY_DELAYS, RETRY_DELAY_MS,
  checkValue, keyTooLong, checkReadKeys, checkMessage, checkWrite, LIMIT_CODES,
};
