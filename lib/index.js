'use strict';
// Loads the native module and exports its nine functions.
// KVSTORE_NATIVE_ADDON may name another build of it (for example the
// sanitizer build in build/Asan).
const path = require('node:path');

const addonPath = process.env.KVSTORE_NATIVE_ADDON
  ? path.resolve(process.env.KVSTORE_NATIVE_ADDON)
  : path.join(__dirname, '..', 'build', 'Release', 'kvstore_native.node');
const native = require(addonPath);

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
};
