'use strict';
// Online backup: a consistent copy of a whole database as an SQLite file,
// taken while other calls and other processes go on writing.
//
// From SQLite, the engine's online backup copies the file a few pages per
// request, so the database serves other requests between the steps. From
// etcd, the prefix is read at one revision and written into a new SQLite
// database. Either way the copy is made beside its final name and renamed
// into place only once complete and on disk.
const fs = require('node:fs');
const path = require('node:path');
const native = require('./native');
const { StoreError, fromEngine } = require('./errors');
const { report } = require('./progress');
const { isEtcdPath } = require('./database_path');

// Pages a backup step copies (4 MiB at the default page size).
const STEP_PAGES = 1024;

function temporaryName(file) {
  return path.join(path.dirname(file), `.${path.basename(file)}.${process.pid}-${Date.now().toString(36)}.partial`);
}

async function removeFile(file) {
  for (const suffix of ['', '-journal', '-wal', '-shm']) await fs.promises.rm(file + suffix, { force: true });
}

// Durably renames `from` to `to`: the file's data was flushed by SQLite's
// commit; the directory is flushed after the rename.
async function renameDurably(from, to) {
  await fs.promises.rename(from, to);
  let dir;
  try {
    dir = await fs.promises.open(path.dirname(to), 'r');
    await dir.sync();
  } catch {
    // Directories cannot be opened for flushing on every platform.
  } finally {
    if (dir !== undefined) await dir.close();
  }
}

/**
 * Copies the SQLite database of the store internals `s` into the new file
 * `file` with the engine's online backup; `onPages(done, total)` after each
 * step. On failure nothing is left at `file`.
 */
async function backupFile(s, file, onPages) {
  // The engine makes one backup at a time: later ones wait their turn.
  const previous = s.backupTurn;
  let release;
  const turn = new Promise((resolve) => { release = resolve; });
  s.backupTurn = turn;
  if (previous !== undefined) await previous;
  try {
    for (;;) {
      const { remaining, total } = await native.backupStep(s.db, file, STEP_PAGES, s.log);
      if (onPages) onPages(total - remaining, total);
      if (remaining === 0) return;
    }
  } catch (err) {
    await native.backupStep(s.db, file, 0, s.log).catch(() => {});
    await removeFile(file);
    throw fromEngine(err);
  } finally {
    if (s.backupTurn === turn) s.backupTurn = undefined;
    release();
  }
}

function checkTarget(file, overwrite) {
  if (typeof file !== 'string' || file.length === 0) throw new StoreError('InvalidArgument', 'file must be a non-empty path');
  if (fs.existsSync(file) && !overwrite) {
    throw new StoreError('AlreadyExists', `backup file ${file} already exists (overwrite it with --force or { overwrite: true })`);
  }
  const dir = path.dirname(path.resolve(file));
  if (!fs.existsSync(dir)) throw new StoreError('NotFound', `cannot write the backup ${file}: directory ${dir} does not exist`);
}

/** Store#backup: the store internals `s`, then the method's arguments. */
async function backup(s, store, file, options = {}) {
  const { onProgress, overwrite = false } = options;
  if (onProgress !== undefined && typeof onProgress !== 'function') {
    throw new StoreError('InvalidArgument', 'onProgress must be a function');
  }
  checkTarget(file, overwrite);
  const partial = temporaryName(path.resolve(file));
  try {
    if (isEtcdPath(s.path)) {
      await backupEtcd(store, partial, onProgress);
    } else {
      await backupFile(s, partial, (done, total) => report(onProgress, done, total, 'pages'));
    }
    await renameDurably(partial, file);
  } catch (err) {
    await removeFile(partial);
    if (err instanceof StoreError) {
      // The engine names the file it was writing, which is the one beside.
      err.message = `backup to ${file} failed: ${err.message.replace(`backup to '${partial}' failed: `, '')}`;
    }
    throw err;
  }
  return { file };
}

async function backupEtcd(store, partial, onProgress) {
  const { openSnapshot, writeAll } = require('./copy');
  const snapshot = await openSnapshot(store);
  const copy = require('./store').openStore(partial);
  try {
    await writeAll(snapshot.state, snapshot.total, copy, onProgress);
  } finally {
    copy.close();
    await snapshot.close();
  }
}

module.exports = { backup, backupFile, STEP_PAGES };
