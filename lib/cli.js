#!/usr/bin/env node
'use strict';
// The kvstore command-line tool: one command on one database, its results
// as JSON lines on standard output. A bad argument is one line on standard
// error and exit status 2; a failure of the database is one line and
// status 1. `watch` runs until interrupted (SIGINT, SIGTERM) or until its
// output is closed, then closes the database and exits with status 0.
const fs = require('node:fs');
const { USAGE, UsageError, parseCommandLine } = require('./cli_args');
const { stringify } = require('./cli_json');
const { StoreError } = require('./errors');
const { LIMIT_CODES } = require('./limits');
const { databaseFile } = require('./database_path');

// Store errors that mean the argument was wrong, not the database.
const ARGUMENT_CODES = new Set(['InvalidKey', 'InvalidValue', 'InvalidArgument', ...LIMIT_CODES]);

// Writes one line, waiting while the pipe is full; rejects once standard
// output is closed (the reader went away).
function writeLine(text) {
  return new Promise((resolve, reject) => {
    if (process.stdout.destroyed || process.stdout.writableEnded) return reject(outputClosed());
    if (process.stdout.write(`${text}\n`)) return resolve();
    const done = () => {
      process.stdout.off('drain', done);
      process.stdout.off('close', done);
      if (process.stdout.destroyed) reject(outputClosed());
      else resolve();
    };
    process.stdout.on('drain', done);
    process.stdout.on('close', done);
  });
}

class OutputClosed extends Error {}
const outputClosed = () => new OutputClosed('standard output closed');

// An entry as printed: its key, value and version; a stored key that is
// not a tuple (written through the raw functions) prints as key null with
// its bytes beside it.
function entryRecord(entry) {
  if (entry === null) return null;
  const tuple = entry.key.length > 0;
  const record = { key: tuple ? entry.key : null, value: entry.value, version: entry.version };
  if (!tuple) record.keyBytes = entry.keyBytes;
  return record;
}

async function get(store, [key]) {
  await writeLine(stringify(entryRecord(await store.get(key))));
}

async function scan(store, [prefix], options) {
  const entries = store.scan({ prefix }, { limit: options.limit, reverse: options.reverse === true });
  for await (const entry of entries) await writeLine(stringify(entryRecord(entry)));
}

async function put(store, [key, value], options) {
  const expireIn = options['expire-in'];
  const { version } = await store.put(key, value, expireIn === undefined ? undefined : { expireIn });
  await writeLine(stringify({ version }));
}

async function remove(store, [key]) {
  const { version } = await store.remove(key);
  await writeLine(stringify({ version }));
}

async function watch(store, keys) {
  const stop = () => store.close();
  process.once('SIGINT', stop);
  process.once('SIGTERM', stop);
  try {
    // Closing the store ends the loop.
    for await (const entries of store.watch(keys)) await writeLine(stringify(entries.map(entryRecord)));
  } finally {
    process.off('SIGINT', stop);
    process.off('SIGTERM', stop);
  }
}

async function stats(store) {
  await writeLine(stringify(await store.stats()));
}

// Long commands show their progress on standard error (on a terminal).
function progressFor(label, options) {
  return require('./progress').terminalProgress(label, { quiet: options.quiet === true });
}

async function withProgress(label, options, run) {
  const onProgress = progressFor(label, options);
  try {
    return await run(onProgress);
  } finally {
    if (onProgress) onProgress.end();
  }
}

async function backup(store, [file], options) {
  await withProgress('backup', options, (onProgress) => store.backup(file, { overwrite: options.force === true, onProgress }));
  await writeLine(stringify({ file }));
}

async function copy(store, [to], options, db) {
  const counts = await withProgress('copy', options, (onProgress) => require('./copy').copyDatabase(db, to, { onProgress }));
  await writeLine(stringify(counts));
}

async function exportCommand(store, [prefix = []], options) {
  await withProgress('export', options, (onProgress) => require('./export').exportLines(store, prefix, writeLine, onProgress));
}

async function importCommand(store, [file], options) {
  const { importLines, sizeOf } = require('./export');
  const fs = require('node:fs');
  let input = process.stdin;
  if (file !== undefined) {
    input = fs.createReadStream(file);
    await new Promise((resolve, reject) => {
      input.once('open', resolve);
      input.once('error', (err) => reject(new Error(`cannot read ${file}: ${err.message}`)));
    });
  }
  const totalBytes = file === undefined ? sizeOf('/dev/stdin') : sizeOf(file);
  const counts = await withProgress('import', options, (onProgress) => importLines(store, input, { onProgress, totalBytes }));
  await writeLine(stringify(counts));
}

const RUN = { get, scan, put, remove, watch, stats, backup, copy, export: exportCommand, import: importCommand };
// Commands that only read the database: on a path where no database
// exists they fail rather than create one (opening a file creates it).
const READS = new Set(['get', 'scan', 'watch', 'stats', 'backup', 'copy', 'export']);

function fail(status, message) {
  process.stderr.write(`kvstore: ${String(message).replace(/\s*\n\s*/g, ' ')}\n`);
  process.exitCode = status;
}

async function main(argv) {
  let call;
  try {
    call = parseCommandLine(argv);
  } catch (err) {
    if (err instanceof UsageError) return fail(2, err.message);
    throw err;
  }
  if (call.help) {
    process.stdout.write(USAGE);
    return;
  }
  // No arguments: the usage, as for a bad argument on standard error.
  if (call.usage) {
    process.stderr.write(USAGE);
    process.exitCode = 2;
    return;
  }
  if (READS.has(call.command)) {
    const file = databaseFile(call.db);
    if (file !== null && !fs.existsSync(file)) return fail(1, `no database at ${call.db}`);
  }
  // Loaded only now, so that --help and bad arguments need no native module.
  let store;
  try {
    if (call.command === 'copy') {
      store = { close() {} };
    } else if (call.command === 'stats') {
      const { StatsReader } = require('./cli_stats');
      store = new StatsReader(call.db);
    } else {
      store = require('./store').openStore(call.db);
    }
  } catch (err) {
    return fail(ARGUMENT_CODES.has(err.code) ? 2 : 1, err.message);
  }
  // A reader that goes away ends the command quietly.
  let readerGone = false;
  process.stdout.on('error', () => {
    readerGone = true;
    store.close();
  });
  try {
    await RUN[call.command](store, call.operands, call.options, call.db);
  } catch (err) {
    if (readerGone || err instanceof OutputClosed) return;
    if (err instanceof StoreError && ARGUMENT_CODES.has(err.code)) return fail(2, err.message);
    return fail(1, err && err.message ? err.message : String(err));
  } finally {
    store.close();
  }
}

main(process.argv.slice(2)).catch((err) => fail(1, err && err.stack ? err.stack : String(err)));
