'use strict';
// Loads the native module. KVSTORE_NATIVE_ADDON may name another build of it
// (for example the sanitizer build in build/Asan). Every other module takes
// the native functions from here, so how the binary is found lives in one
// place.
const path = require('node:path');

const addonPath = process.env.KVSTORE_NATIVE_ADDON
  ? path.resolve(process.env.KVSTORE_NATIVE_ADDON)
  : path.join(__dirname, '..', 'build', 'Release', 'kvstore_native.node');
const native = require(addonPath);

module.exports = native;
