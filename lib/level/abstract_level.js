'use strict';
// abstract-level is an optional peer dependency: only programs that use
// this adapter install it, so the package itself stays free of it.
try {
  module.exports = require('abstract-level');
} catch (err) {
  if (err.code !== 'MODULE_NOT_FOUND' || !String(err.message).includes("'abstract-level'")) throw err;
  throw new Error(
    "kvstore-native/level needs the package 'abstract-level' (version 3): install it beside " +
      'kvstore-native with `npm install abstract-level`', { cause: err });
}
