'use strict';
// The figures of `kvstore stats`, read by the addon's stats operation (an
// internal one, beside the nine functions): the number of entries, of
// queued messages that are due and of messages running, the bytes of the
// database file and its write-ahead log, and the current version.
const native = require('./native');
const { fromEngine } = require('./errors');

class StatsReader {
  #db;
  closed = false;

  constructor(path) {
    try {
      this.#db = native.open(path, undefined, false);
    } catch (err) {
      throw fromEngine(err);
    }
  }

  /** { entries, queueDue, queueRunning, fileBytes, version } */
  async stats() {
    try {
      return await native.stats(this.#db, false);
    } catch (err) {
      throw fromEngine(err);
    }
  }

  close() {
    if (this.closed) return;
    this.closed = true;
    native.close(this.#db, false);
  }
}

module.exports = { StatsReader };
