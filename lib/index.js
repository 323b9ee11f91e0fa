'use strict';
// The package's CommonJS entry: the nine native functions, unchanged, and
// the JavaScript layer over them.
const native = require('./native');
const { Store, openStore } = require('./store');
const { StoreError } = require('./errors');
const { U64 } = require('./values');
const { copyDatabase } = require('./copy');

module.exports = {
  open: native.open,
  close: native.close,
  snapshotRead: native.snapshotRead,
  atomicWrite: native.atomicWrite,
  dequeueNextMessage: native.dequeueNextMessage,
  finishMessage: native.finishMessage,
  startWatch: native.startWatch,
  dequeueNextWatchMessage: native.dequeueNextWatchMessage,
  endWatch: native.endWatch,
  openStore,
  copyDatabase,
  Store,
  StoreError,
  U64,
};
