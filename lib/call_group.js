'use strict';
// Calls issued together travel together: the reads (get, getMany, scan
// pages) and the writes (put, remove, send, batch commits) that callers
// issue before their results come back are gathered for a moment and
// handed to the engine in one native call per kind, with one completion,
// instead of one call and one completion each. Each caller still gets its
// own result or error, as if it had called alone.
//
// The first call opens a gathering window and is sent at once, through
// the single call, so that a lone call waits for nothing. The window lasts
// a few microtask hops, not a turn of the event loop: callers whose
// previous results were settled together issue their next calls within a
// hop or two of each other (a window that nobody joined by its first hop
// closes there). The calls gathered are then sent as one group
// (a group of one through the single call). A store that logs its calls
// sends each on its own, so that every call keeps its log lines.
//
// Limits: a native call carries at most MAX_GROUP requests (the engine
// splits what it serves in one transaction by its own limits); the rest go
// in further calls of the same flush.
const native = require('./native');
const { fromEngine, closedError } = require('./errors');

const MAX_GROUP = 16;
// Microtask hops a gathered call waits for company.
const HOPS = 3;
const FAILED = 0xffffffff;

class CallGroup {
  #single;
  #group;
  #s;
  #pending = [];
  #hops = 0;
  #tick = () => this.#onTick();

  // single(db, request, log) and group(db, requests) are the native calls.
  constructor(s, single, group) {
    this.#s = s;
    this.#single = single;
    this.#group = group;
  }

  // A promise of decode(resultBytes), or of the StoreError of the call.
  call(request, decode) {
    const s = this.#s;
    if (s.log) return this.#single(s.db, request, true).then(decode, s.fail);
    if (this.#hops === 0) {
      // The first call of a window goes at once, as a lone call would; the
      // window gathers the calls issued behind it.
      this.#hops = HOPS;
      queueMicrotask(this.#tick);
      return this.#single(s.db, request, false).then(decode, s.fail);
    }
    return new Promise((resolve, reject) => {
      this.#pending.push({ request, decode, resolve, reject });
    });
  }

  #onTick() {
    const pending = this.#pending;
    // A window nobody joined by its first hop closes there: a lone caller
    // pays one hop, not all of them, and a call issued later opens the next
    // window (and goes at once).
    if (pending.length === 0) {
      this.#hops = 0;
      return;
    }
    if (--this.#hops > 0) return queueMicrotask(this.#tick);
    this.#pending = [];
    const s = this.#s;
    if (s.closed) {
      for (const p of pending) p.reject(closedError());
      return;
    }
    for (let at = 0; at < pending.length; at += MAX_GROUP) {
      const members = pending.length <= MAX_GROUP ? pending : pending.slice(at, at + MAX_GROUP);
      if (members.length === 1) this.#sendOne(members[0]);
      else this.#sendGroup(members);
    }
  }

  #sendOne(p) {
    const s = this.#s;
    let out;
    try {
      out = this.#single(s.db, p.request, false);
    } catch (err) {
      return p.reject(storeError(s, err));
    }
    out.then(
      (buf) => settle(p, buf),
      (err) => p.reject(storeError(s, err)),
    );
  }

  #sendGroup(members) {
    const s = this.#s;
    const requests = new Array(members.length);
    for (let i = 0; i < members.length; i++) requests[i] = members[i].request;
    let out;
    try {
      out = this.#group(s.db, requests);
    } catch (err) {
      const e = storeError(s, err);
      for (const p of members) p.reject(e);
      return;
    }
    out.then(
      (result) => settleGroup(members, result, s),
      (err) => {
        const e = storeError(s, err);
        for (const p of members) p.reject(e);
      },
    );
  }
}

function storeError(s, err) {
  return s.closed ? closedError() : fromEngine(err);
}

function settle(p, buf) {
  let value;
  try {
    value = p.decode(buf);
  } catch (err) {
    return p.reject(err);
  }
  p.resolve(value);
}

// The group's answer: [bytes, errors], bytes holding for each member a
// 4-byte little-endian length and its result (FAILED: the member's error
// is errors[i]).
function settleGroup(members, [bytes, errors], s) {
  let off = 0;
  for (let i = 0; i < members.length; i++) {
    const p = members[i];
    const len = bytes.readUInt32LE(off);
    off += 4;
    if (len === FAILED) {
      p.reject(storeError(s, errors[i]));
      continue;
    }
    settle(p, bytes.subarray(off, off + len));
    off += len;
  }
}

// The store's read and write groups.
function callGroups(s) {
  return {
    reads: new CallGroup(s, native.snapshotRead, native.snapshotReadGroup),
    writes: new CallGroup(s, native.atomicWrite, native.atomicWriteGroup),
  };
}

module.exports = { callGroups, MAX_GROUP };
