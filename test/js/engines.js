'use strict';
// The storage engines a test runs against. `engineTest(name, [options,] fn)`
// registers the test once per engine, as "name [engine]", and calls
// fn(t, engine). Each engine gives fresh databases:
//
//   engine.path(t)           an open path for a new, empty database
//   engine.readOnly(path)    the same database, opened read-only
//   engine.via(path, i)      the same database as another process on another
//                            machine would name it (for etcd: member i's
//                            endpoint first); the same path for a file
//   engine.open(t)           kv.open(engine.path(t)), closed after the test
//
// 'sqlite file' gives a file in a temporary directory; 'etcd' a fresh
// prefix in a three-member cluster that this test process starts on its
// first etcd test and stops when its tests end. 'etcd secure' (only when
// asked for) does the same on a cluster with TLS and authentication, as a
// user whose role grants the test prefixes and nothing else.
//
// options.skip = { etcd: 'reason' } skips the test on that engine (cases
// that inspect the SQLite file itself); a plain skip, and every other
// option, goes to node:test as it is.
// KVSTORE_TEST_ENGINES (a comma-separated list of 'sqlite' and 'etcd',
// default both) limits the engines, e.g. while the cluster is unavailable.
const test = require('node:test');
const { EtcdCluster } = require('../../scripts/etcd_cluster.js');
const h = require('./helpers');

let cluster = null;  // a promise of the cluster, once an etcd test asked for it
let secureCluster = null;  // the same for the secured cluster
let prefixes = 0;
const startCluster = () => (cluster ??= EtcdCluster.start());
const startSecureCluster = () => (secureCluster ??= (async () => {
  const started = await EtcdCluster.start({ secure: true });
  // Test prefixes are `s<pid>-<n>`: the role grants [s<pid>-, s<pid>.).
  await started.addUser('suite', 'suite-password', [{ permission: 'readwrite', key: `s${process.pid}-`, rangeEnd: `s${process.pid}.` }]);
  return started;
})());
test.after(async () => {
  for (const c of [cluster, secureCluster]) {
    const started = c && await c.catch(() => null);
    if (started) await started.stop();
  }
});

const sqliteFile = {
  name: 'sqlite file',
  key: 'sqlite',
  async setup() {},
  path(t) { return require('node:path').join(h.tmpDir(t), 'db.sqlite'); },
  readOnly(path) { return `file:${path}?mode=ro`; },
  via(path) { return path; },
};

const etcd = {
  name: 'etcd',
  key: 'etcd',
  cluster: null,
  async setup() { this.cluster = await startCluster(); },
  path() { return this.cluster.openPath(`t${process.pid}-${++prefixes}`); },
  readOnly(path) { return `${path}?mode=ro`; },
  via(path, member) {
    const prefix = path.slice(path.indexOf('/', 'etcd://'.length) + 1);
    return this.cluster.openPath(prefix, { first: member % this.cluster.size });
  },
};

const etcdSecure = {
  name: 'etcd secure',
  key: 'etcds',
  family: 'etcd',  // skips of 'etcd' apply
  cluster: null,
  async setup() { this.cluster = await startSecureCluster(); },
  openPath(prefix, options = {}) {
    return this.cluster.openPath(prefix, { ...options, params: { user: 'suite', password: 'suite-password' } });
  },
  path() { return this.openPath(`s${process.pid}-${++prefixes}`); },
  readOnly(path) { return `${path}&mode=ro`; },
  via(path, member) {
    const prefix = path.slice(path.indexOf('/', 'etcds://'.length) + 1, path.indexOf('?'));
    return this.openPath(prefix, { first: member % this.cluster.size });
  },
};

for (const engine of [sqliteFile, etcd, etcdSecure]) {
  engine.open = function open(t, path = this.path(t)) {
    const db = h.kv.open(path, undefined, false);
    t.after(() => h.kv.close(db, false));
    return db;
  };
}

const chosen = (process.env.KVSTORE_TEST_ENGINES || 'sqlite,etcd').split(',').map((s) => s.trim());
const engines = [sqliteFile, etcd, etcdSecure].filter((e) => chosen.includes(e.key));

function engineTest(name, options, fn) {
  if (typeof options === 'function') [options, fn] = [{}, options];
  const { skip = false, ...rest } = options;
  for (const engine of engines) {
    const skipHere = typeof skip === 'object' ? skip[engine.key] ?? skip[engine.family] ?? false : skip;
    test(`${name} [${engine.name}]`, { ...rest, skip: skipHere }, async (t) => {
      await engine.setup();
      return fn(t, engine);
    });
  }
}

module.exports = { engineTest, engines };
