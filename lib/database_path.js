'use strict';
// What a database path names: an etcd cluster, a file, or memory.
// `open` takes a plain file name, a `file:` URI (SQLite's URI names, with
// an empty host or localhost), `:memory:`, or an etcd URL.

const isEtcdPath = (p) => /^etcds?:\/\//i.test(p);

/** The file a path names, or null for an in-memory database or an etcd cluster. */
function databaseFile(p) {
  if (p === ':memory:' || p === '' || isEtcdPath(p)) return null;
  if (!p.startsWith('file:')) return p;
  const end = p.search(/[?#]/);
  const query = new URLSearchParams(end === -1 ? '' : p.slice(end + 1).split('#')[0]);
  if (query.get('mode') === 'memory' || query.get('vfs') === 'memdb') return null;
  let file = p.slice('file:'.length, end === -1 ? undefined : end);
  // file://host/path: the host is empty or localhost.
  if (file.startsWith('//')) {
    const slash = file.indexOf('/', 2);
    file = slash === -1 ? '' : file.slice(slash);
  }
  try {
    file = decodeURIComponent(file);
  } catch {
    // A stray % is taken as it is.
  }
  return file === '' || file === ':memory:' ? null : file;
}

module.exports = { isEtcdPath, databaseFile };
