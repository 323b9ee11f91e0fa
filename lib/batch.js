'use strict';
// A write batch: expectations on keys' versions guarding mutations and
// queue messages, committed together as one atomic write under one new
// version, or not at all when an expectation fails. Each method checks its
// arguments at once (throwing a StoreError) and returns the batch; nothing
// is sent before commit(). A batch commits once.
const { StoreError, closedError } = require('./errors');
const { encodeKey, MAX_KEY_BYTES, VERSION_SUFFIX_BYTES } = require('./keys');
const { U64, V8, LE64, encodeValue, u64Bytes, serialize, versionBytes, versionText } = require('./values');
const wire = require('./wire');
const { invalid, optionBag, milliseconds, integerIn, boolean } = require('./options');
const { checkValue, checkMessage, checkWrite } = require('./limits');

const { MutationType, AtomicWriteStatus } = wire;
const UINT32_MAX = 0xffffffff;

class WriteBatch {
  #store;
  #checks = [];
  #mutations = [];
  #enqueues = [];
  #committed = false;

  // `store`: the store's internal state ({ db, log, closed, fail }).
  constructor(store) {
    this.#store = store;
  }

  #usable() {
    if (this.#committed) throw new StoreError('InvalidState', 'this batch was already committed');
    if (this.#store.closed) throw closedError();
  }

  /** The key's current version must be `version`; `null`: the key must be absent. */
  expect(key, version) {
    this.#usable();
    const k = encodeKey(key);
    if (version !== null && typeof version !== 'string') throw invalid('version must be a version string or null');
    this.#checks.push({ key: k, versionstamp: version === null ? null : versionBytes(version) });
    return this;
  }

  put(key, value, options) {
    this.#usable();
    const k = encodeKey(key);
    const expireAtMs = expiry(options);
    this.#mutations.push({ key: k, mutationType: MutationType.Set, value: storedValue(value), expireAtMs });
    return this;
  }

  remove(key) {
    this.#usable();
    this.#mutations.push({ key: encodeKey(key), mutationType: MutationType.Delete });
    return this;
  }

  // A U64 amount adds modulo 2^64. A number or bigint amount adds to a
  // stored number or bigint of the same kind; `min` and `max` (of the
  // amount's kind) bound the result, which is refused outside them unless
  // `clamp`.
  add(key, amount, options) {
    this.#usable();
    const k = encodeKey(key);
    const o = optionBag(options, 'options');
    if (amount instanceof U64) {
      if (o.min !== undefined || o.max !== undefined || o.clamp !== undefined) {
        throw invalid('min, max and clamp apply to number and bigint amounts, not to U64');
      }
      this.#mutations.push({ key: k, mutationType: MutationType.Sum, value: { encoding: LE64, data: u64Bytes(amount.value) } });
      return this;
    }
    const kind = typeof amount;
    if (!(kind === 'bigint' || (kind === 'number' && Number.isFinite(amount)))) {
      throw invalid('amount must be a U64, a finite number or a bigint');
    }
    const bound = (b, what) => {
      if (b === undefined) return undefined;
      if (typeof b !== kind || (kind === 'number' && Number.isNaN(b))) throw invalid(`${what} must be a ${kind}, like the amount`);
      return serialize(b, what);
    };
    this.#mutations.push({
      key: k,
      mutationType: MutationType.Sum,
      value: { encoding: V8, data: serialize(amount, 'amount') },
      sumMin: bound(o.min, 'min'),
      sumMax: bound(o.max, 'max'),
      sumClamp: boolean(o.clamp, 'clamp'),
    });
    return this;
  }

  /** Stores the smaller of the stored U64 and `amount` (`amount` when absent). */
  min(key, amount) {
    return this.#minMax(key, amount, MutationType.Min);
  }

  /** Stores the greater of the stored U64 and `amount` (`amount` when absent). */
  max(key, amount) {
    return this.#minMax(key, amount, MutationType.Max);
  }

  #minMax(key, amount, mutationType) {
    this.#usable();
    const k = encodeKey(key);
    if (!(amount instanceof U64)) throw invalid('amount must be a U64');
    this.#mutations.push({ key: k, mutationType, value: { encoding: LE64, data: u64Bytes(amount.value) } });
    return this;
  }

  // Stores `value` under the key made of `prefix` and one more part: the
  // commit's version. The prefix leaves room for that part within the key
  // limit, so the stored key stays readable.
  putUnderVersion(prefix, value, options) {
    this.#usable();
    const k = encodeKey(prefix, 'prefix', true, MAX_KEY_BYTES - VERSION_SUFFIX_BYTES);
    const expireAtMs = expiry(options);
    this.#mutations.push({ key: k, mutationType: MutationType.SetSuffixVersionstampedKey, value: storedValue(value), expireAtMs });
    return this;
  }

  // Enqueues `message` (any serializable value), due after `delay` ms. A
  // failed delivery is retried after each of `retryDelays` in turn (the
  // engine's default schedule when absent or empty); after the last, the
  // message is stored under each of `fallbackKeys`.
  send(message, options) {
    this.#usable();
    const o = optionBag(options, 'options');
    const payload = serialize(message, 'message');
    checkValue(payload, 'message');
    const delay = o.delay === undefined ? 0 : milliseconds(o.delay, 'delay');
    let backoffSchedule;
    if (o.retryDelays !== undefined) {
      if (!Array.isArray(o.retryDelays)) throw invalid('retryDelays must be an array of milliseconds');
      backoffSchedule = o.retryDelays.map((d, i) => integerIn(d, 0, UINT32_MAX, `retryDelays[${i}]`));
    }
    let keysIfUndelivered;
    if (o.fallbackKeys !== undefined) {
      if (!Array.isArray(o.fallbackKeys)) throw invalid('fallbackKeys must be an array of keys');
      keysIfUndelivered = o.fallbackKeys.map((key, i) => encodeKey(key, `fallbackKeys[${i}]`));
    }
    checkMessage(keysIfUndelivered, backoffSchedule);
    this.#enqueues.push({ payload, deadlineMs: Date.now() + delay, keysIfUndelivered, backoffSchedule });
    return this;
  }

  /** Resolves { ok: true, version } when committed, { ok: false } when an expectation failed. */
  commit() {
    const store = this.#store;
    if (this.#committed) return Promise.reject(new StoreError('InvalidState', 'this batch was already committed'));
    if (store.closed) return Promise.reject(closedError());
    try {
      checkWrite(this.#checks, this.#mutations, this.#enqueues);
    } catch (err) {
      return Promise.reject(err);
    }
    this.#committed = true;
    const request = wire.encodeAtomicWrite({ checks: this.#checks, mutations: this.#mutations, enqueues: this.#enqueues });
    return store.groups.writes.call(request, commitResult);
  }
}

function commitResult(buf) {
  const out = wire.decodeAtomicWrite(buf);
  if (out.status === AtomicWriteStatus.Success) return { ok: true, version: versionText(out.versionstamp, 0) };
  if (out.status === AtomicWriteStatus.CheckFailure) return { ok: false };
  throw new StoreError('GenericFailure', `the engine answered the write with status ${out.status}`);
}

// A value as it is stored, within the value limit.
function storedValue(value) {
  const v = encodeValue(value);
  checkValue(v.data, 'value');
  return v;
}

function expiry(options) {
  const o = optionBag(options, 'options');
  if (o.expireIn === undefined) return 0;
  return Date.now() + milliseconds(o.expireIn, 'expireIn');
}

module.exports = { WriteBatch, commitResult, expiry, storedValue };
