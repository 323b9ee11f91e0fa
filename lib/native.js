'use strict';
// Loads the native module. Every other module takes the native functions
// from here, so how the binary is found lives in one place: the file named
// by KVSTORE_NATIVE_ADDON if set (another build, for example the sanitizer
// build in build/Asan); else a local build (build/Release), then the binary
// the package carries (prebuilds/<platform>-<arch>/), as node-gyp-build
// finds them. A local build comes first so that a contributor's rebuild is
// what runs, never an older prebuilt binary.
const path = require('node:path');

function loadNative() {
  if (process.env.KVSTORE_NATIVE_ADDON) return require(path.resolve(process.env.KVSTORE_NATIVE_ADDON));
  const root = path.join(__dirname, '..');
  const platform = `${process.platform}-${process.arch}`;
  const howToBuild = 'Build it from source with `npm rebuild kvstore-native` (or let npm run its install ' +
    'script at install time: `npm install-scripts approve kvstore-native`); the build needs CMake, Ninja, ' +
    'C and C++20 compilers, pkg-config and the GMP and nlohmann-json headers.';
  let file;
  try {
    file = require('node-gyp-build').resolve(root);
  } catch (cause) {
    throw new Error(`kvstore-native: no native binary for ${platform}: looked for ` +
      `${path.join(root, 'build', 'Release', '*.node')} and ${path.join(root, 'prebuilds', platform, '*.node')}. ` +
      howToBuild, { cause });
  }
  try {
    return require(file);
  } catch (cause) {
    throw new Error(`kvstore-native: ${file} does not load here (${cause.message.split('\n')[0]}). ` +
      howToBuild, { cause });
  }
}

module.exports = loadNative();
