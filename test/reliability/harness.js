'use strict';
// What the reliability harnesses share: their scale and seed (from the
// command line or KV_SCALE / KV_SEED), a seedable generator, and the
// closing line "N passed, M failed".
const { execFileSync } = require('node:child_process');

function settings(scaleFlag, defaultScale) {
  const arg = (name) => { const i = process.argv.indexOf(name); return i > 0 ? process.argv[i + 1] : undefined; };
  return {
    scale: Number(arg(scaleFlag) ?? process.env.KV_SCALE ?? defaultScale),
    seed: Number(arg('--seed') ?? process.env.KV_SEED ?? Math.floor(Math.random() * 2 ** 31)),
  };
}

// mulberry32: small, seedable, good enough to place kills.
function generator(seed) {
  let state = seed >>> 0;
  return () => {
    state = (state + 0x6d2b79f5) >>> 0;
    let t = state;
    t = Math.imul(t ^ (t >>> 15), t | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
}

// SQLite's own shell, for what the module does not show (integrity, rows).
const sql = (file, query) => execFileSync('sqlite3', [file, query], { encoding: 'utf8' }).trim();

function report(passed, failed) {
  console.log(`${passed} passed, ${failed} failed`);
  process.exitCode = failed ? 1 : 0;
}

module.exports = { settings, generator, sql, report };
