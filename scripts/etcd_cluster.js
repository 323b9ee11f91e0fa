#!/usr/bin/env node
// A throw-away etcd cluster on loopback for tests and benchmarks.
//
// As a module:
//   const { EtcdCluster } = require('./scripts/etcd_cluster.js');
//   const cluster = await EtcdCluster.start();     // three members, waits for a leader
//   cluster.endpoints                              // ['127.0.0.1:P', ...], member order
//   cluster.openPath('prefix', { first: 1, mode: 'ro' })
//
//   // TLS on client and peer URLs with client certificates required, and
//   // etcd's authentication on (user root, password in cluster.rootPassword):
//   const secure = await EtcdCluster.start({ secure: true });
//   secure.tls                                     // { ca, cert, key } files of a client
//   await secure.addUser('app', 'pw', [{ permission: 'readwrite', key: 'a', rangeEnd: 'b' }])
//   secure.openPath('prefix', { params: { user: 'app', password_file: F } })   // etcds://...?ca=&cert=&key=&...
//   await cluster.leader()                         // index of the leader
//   await cluster.kill(i); await cluster.restart(i);  // kill -9, start again (state "existing");
//                                                  // restart answers the leader, null without a majority
//   cluster.pause(i); cluster.resume(i);           // SIGSTOP / SIGCONT
//   await cluster.stopAll(); await cluster.startAll();
//   await cluster.stop();                          // every member gone, data removed
//
// As a command (for shells and CTest fixtures; installed as the bin
// `kvstore-etcd-cluster`):
//   node scripts/etcd_cluster.js start --dir D [--members N] [--owner PID] [--secure true]   prints JSON
//   node scripts/etcd_cluster.js stop --dir D
//   node scripts/etcd_cluster.js status --dir D                            prints JSON, one line
//   node scripts/etcd_cluster.js restart --dir D [--member I]              every stopped member, or I
//   node scripts/etcd_cluster.js kill|pause|resume --dir D --member I
// A cluster started by the command runs until `stop`, or, with --owner,
// until that process is gone. Errors are one line on standard error, with
// exit status 1.
//
// In secure mode the certificates are made with `openssl` in the cluster's
// directory: a CA, one certificate for every member (for 127.0.0.1 and
// localhost, also used as a client by the member's own JSON gateway) and
// one client certificate. makeCa()/issueCertificate() make more.
//
// Every member listens on 127.0.0.1 only, on ports below the kernel's
// ephemeral range so that no outgoing connection can hold a member's port
// while it is down, and reserved for the cluster's lifetime (see
// reservePort) so that no other cluster, of this process or another, takes
// the port of a member that is down for a restart. A watchdog process
// (detached, so a signal to the test's process group does not take it
// along) watches the owning process: when that process is gone, however it
// died, the watchdog kills the members and removes their data. The owner is
// the calling process when used as a module, and the process named by
// --owner when started as a command (none by default).
'use strict';
const { spawn, execFileSync } = require('node:child_process');
const crypto = require('node:crypto');
const fs = require('node:fs');
const https = require('node:https');
const net = require('node:net');
const os = require('node:os');
const path = require('node:path');

const STATE_FILE = 'cluster.json';
const PORT_LOW = 20000;
const PORT_HIGH = 32000;

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// The environment for the programs this helper starts, without a sanitizer
// runtime the test process may have preloaded: it is meant for the addon,
// and a preloaded AddressSanitizer can hang an ordinary program.
function childEnv() {
  const env = { ...process.env };
  delete env.LD_PRELOAD;
  return env;
}

function canListen(port) {
  return new Promise((resolve) => {
    const server = net.createServer();
    server.once('error', () => resolve(false));
    server.listen({ port, host: '127.0.0.1', exclusive: true }, () => server.close(() => resolve(true)));
  });
}

// Port reservations, shared by every process on the machine: one file per
// port, created exclusively, holding the reserving process (pid and start
// time) and the cluster's directory. A reservation is stale once its
// process is gone and its cluster's state file no longer lists the port
// (the cluster was stopped, or never got as far as saving its state); a
// stale one is taken over. Stopping a cluster releases its ports.
// Outside TMPDIR when /tmp exists, so that runs with different TMPDIRs
// still see each other's reservations.
const RESERVATIONS = path.join(fs.existsSync('/tmp') ? '/tmp' : os.tmpdir(), 'kvstore-etcd-ports');
const reservationFile = (port) => path.join(RESERVATIONS, String(port));

function listsPort(dir, port) {
  try {
    const state = JSON.parse(fs.readFileSync(path.join(dir, STATE_FILE), 'utf8'));
    return state.members.some((m) => m.clientPort === port || m.peerPort === port);
  } catch {
    return false;
  }
}

function reservePort(port, dir) {
  const file = reservationFile(port);
  const mine = JSON.stringify({ pid: process.pid, start: startTime(process.pid), dir });
  fs.mkdirSync(RESERVATIONS, { recursive: true });
  for (let attempt = 0; attempt < 2; attempt++) {
    try {
      fs.writeFileSync(file, mine, { flag: 'wx' });
      return true;
    } catch (e) {
      if (e.code !== 'EEXIST') throw e;
    }
    let held;
    try {
      held = JSON.parse(fs.readFileSync(file, 'utf8'));
    } catch {
      held = null;  // being written, or damaged: not taken over
    }
    if (!held || (startTime(held.pid) !== null && String(startTime(held.pid)) === String(held.start)) ||
        listsPort(held.dir, port)) {
      return false;
    }
    fs.rmSync(file, { force: true });
  }
  return false;
}

function releasePorts(state) {
  for (const m of state.members) {
    for (const port of [m.clientPort, m.peerPort]) {
      try {
        if (JSON.parse(fs.readFileSync(reservationFile(port), 'utf8')).dir === state.dir) fs.rmSync(reservationFile(port));
      } catch { /* not ours, or gone */ }
    }
  }
}

// `count` ports, reserved for the cluster in `dir`, that nothing listens on.
async function reservePorts(count, dir) {
  const ports = [];
  const release = () => releasePorts({ dir, members: ports.map((p) => ({ clientPort: p, peerPort: p })) });
  for (let tries = 0; ports.length < count && tries < 1000; tries++) {
    const port = PORT_LOW + Math.floor(Math.random() * (PORT_HIGH - PORT_LOW));
    if (ports.includes(port) || !reservePort(port, dir)) continue;
    if (await canListen(port)) {
      ports.push(port);
    } else {
      releasePorts({ dir, members: [{ clientPort: port, peerPort: port }] });
    }
  }
  if (ports.length < count) {
    release();
    throw new Error('no free loopback ports for etcd');
  }
  return ports;
}

// The process's start time in clock ticks since boot, or null when no such
// process lives. Together with the pid it names one process even after the
// pid is reused.
function startTime(pid) {
  try {
    const stat = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
    const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
    if (fields[0] === 'Z') return null;
    return fields[19];
  } catch {
    return null;
  }
}

// True when `pid` is still the etcd member whose data lives in `dataDir`.
function isMember(pid, dataDir) {
  try {
    const cmdline = fs.readFileSync(`/proc/${pid}/cmdline`, 'utf8').split('\0');
    return cmdline.includes(dataDir) && startTime(pid) !== null;
  } catch {
    return false;
  }
}

// A POST to etcd's JSON gateway; over TLS with the client certificate of
// `tls` ({ ca, cert, key } files) when given, with `token` as the
// Authorization header when given.
async function post(endpoint, route, body, timeoutMs = 1000, { tls, token } = {}) {
  if (!tls) {
    const res = await fetch(`http://${endpoint}${route}`, {
      method: 'POST',
      headers: token ? { Authorization: token } : {},
      body: JSON.stringify(body),
      signal: AbortSignal.timeout(timeoutMs),
    });
    const json = await res.json();
    if (!res.ok) throw new Error(`${route} on ${endpoint}: ${res.status} ${JSON.stringify(json)}`);
    return json;
  }
  const [host, port] = endpoint.split(':');
  const { status, text } = await new Promise((resolve, reject) => {
    const req = https.request({
      host, port, path: route, method: 'POST', timeout: timeoutMs,
      ca: fs.readFileSync(tls.ca), cert: fs.readFileSync(tls.cert), key: fs.readFileSync(tls.key),
      headers: { 'Content-Type': 'application/json', ...(token ? { Authorization: token } : {}) },
    }, (res) => {
      let text = '';
      res.setEncoding('utf8');
      res.on('data', (d) => { text += d; });
      res.on('end', () => resolve({ status: res.statusCode, text }));
      res.on('error', reject);
    });
    req.on('timeout', () => req.destroy(new Error(`${route} on ${endpoint}: timed out`)));
    req.on('error', reject);
    req.end(JSON.stringify(body));
  });
  if (status !== 200) throw new Error(`${route} on ${endpoint}: ${status} ${text}`);
  return JSON.parse(text);
}

const openssl = (args, cwd) => execFileSync('openssl', args, { cwd, env: childEnv(), stdio: ['ignore', 'ignore', 'pipe'] });

// A new CA in `dir`: { cert, key } files named after `name`.
function makeCa(dir, name) {
  const ca = { cert: path.join(dir, `${name}.pem`), key: path.join(dir, `${name}-key.pem`) };
  openssl(['req', '-x509', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:prime256v1', '-nodes',
    '-keyout', ca.key, '-out', ca.cert, '-days', '2', '-subj', `/CN=${name}`,
    '-addext', 'basicConstraints=critical,CA:TRUE', '-addext', 'keyUsage=critical,keyCertSign,cRLSign']);
  return ca;
}

// A certificate signed by `ca`, for server and client use, naming `hosts`
// (IP addresses and DNS names) when given: { cert, key } files. A client
// certificate (no hosts) has no CommonName: etcd's JSON gateway refuses
// clients whose certificate has one while authentication is on.
function issueCertificate(ca, dir, name, hosts = []) {
  const out = { cert: path.join(dir, `${name}.pem`), key: path.join(dir, `${name}-key.pem`) };
  const csr = path.join(dir, `${name}.csr`);
  const ext = path.join(dir, `${name}.ext`);
  const san = hosts.map((h) => (net.isIP(h) ? `IP:${h}` : `DNS:${h}`)).join(',');
  fs.writeFileSync(ext, [
    'basicConstraints=CA:FALSE',
    'keyUsage=critical,digitalSignature,keyEncipherment',
    'extendedKeyUsage=serverAuth,clientAuth',
    ...(san ? [`subjectAltName=${san}`] : []),
  ].join('\n'));
  openssl(['req', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:prime256v1', '-nodes',
    '-keyout', out.key, '-out', csr, '-subj', hosts.length ? `/CN=${name}` : `/O=${name}`]);
  openssl(['x509', '-req', '-in', csr, '-CA', ca.cert, '-CAkey', ca.key, '-CAcreateserial',
    '-out', out.cert, '-days', '2', '-extfile', ext]);
  fs.rmSync(csr);
  fs.rmSync(ext);
  return out;
}

function killMembersSync(state) {
  for (const m of state.members) {
    if (m.pid && isMember(m.pid, m.dataDir)) {
      try { process.kill(m.pid, 'SIGKILL'); } catch { /* already gone */ }
    }
  }
}

function removeDataSync(state) {
  releasePorts(state);
  if (state.ownsDir) {
    fs.rmSync(state.dir, { recursive: true, force: true });
    return;
  }
  for (const m of state.members) {
    fs.rmSync(m.dataDir, { recursive: true, force: true });
    fs.rmSync(m.logFile, { force: true });
  }
  fs.rmSync(path.join(state.dir, STATE_FILE), { force: true });
}

class EtcdCluster {
  constructor(state) {
    this.state = state;
    this.children = new Map();  // member index -> ChildProcess, for members this process started
    this.exitHook = null;
  }

  get dir() { return this.state.dir; }
  get size() { return this.state.members.length; }
  // Client endpoints as host:port, in member order.
  get endpoints() { return this.state.members.map((m) => `127.0.0.1:${m.clientPort}`); }
  get secure() { return Boolean(this.state.tls); }
  // The client's certificate files in secure mode: { ca, cert, key }.
  get tls() { return this.state.tls ? { ...this.state.tls.client } : null; }
  get rootPassword() { return this.state.rootPassword; }

  // An open path for `prefix` naming every member, member `first` first.
  // In secure mode an etcds:// path with the client's certificates;
  // `params` adds options (a null value leaves one out).
  openPath(prefix, { first = 0, only = false, mode, params = {} } = {}) {
    const eps = this.endpoints;
    const ordered = only ? [eps[first]] : [...eps.slice(first), ...eps.slice(0, first)];
    const tls = this.state.tls ? this.state.tls.client : null;
    const all = { ...(tls ? { ca: tls.ca, cert: tls.cert, key: tls.key } : {}), ...(mode ? { mode } : {}), ...params };
    const query = Object.entries(all).filter(([, v]) => v !== null && v !== undefined)
      .map(([k, v]) => `${k}=${String(v).replace(/[%&#?\s]/g, encodeURIComponent)}`).join('&');
    return `${tls ? 'etcds' : 'etcd'}://${ordered.join(',')}/${prefix}${query ? `?${query}` : ''}`;
  }

  // A call of etcd's JSON gateway on member i (as root in secure mode).
  async call(i, route, body, timeoutMs = 5000) {
    if (!this.state.tls) return post(this.endpoints[i], route, body, timeoutMs);
    const tls = this.state.tls.client;
    this.rootToken ??= (await post(this.endpoints[i], '/v3/auth/authenticate',
      { name: 'root', password: this.state.rootPassword }, timeoutMs, { tls })).token;
    return post(this.endpoints[i], route, body, timeoutMs, { tls, token: this.rootToken });
  }

  // Adds a user with a role of its own granting `grants`: [{ permission:
  // 'read' | 'write' | 'readwrite', key, rangeEnd }] (strings or Buffers;
  // rangeEnd absent: the key alone). Secure mode only.
  async addUser(name, password, grants) {
    const b64 = (k) => Buffer.from(k).toString('base64');
    await this.call(0, '/v3/auth/user/add', { name, password });
    await this.call(0, '/v3/auth/role/add', { name: `${name}-role` });
    for (const g of grants) {
      await this.call(0, '/v3/auth/role/grant', {
        name: `${name}-role`,
        perm: { permType: g.permission.toUpperCase(), key: b64(g.key), ...(g.rangeEnd ? { range_end: b64(g.rangeEnd) } : {}) },
      });
    }
    await this.call(0, '/v3/auth/user/grant', { user: name, role: `${name}-role` });
  }

  // Starts a new cluster. Options: members (3), dir (a new temporary
  // directory when absent), owner (pid whose death stops the cluster; this
  // process by default; null: none, the cluster runs until stop()),
  // timeoutMs for the first leader.
  // secure: TLS everywhere, client certificates required, authentication
  // on, tokens lasting tokenTtl seconds (etcd's default 300) when unused.
  static async start({ members = 3, dir, owner = process.pid, timeoutMs = 30000, secure = false, tokenTtl } = {}) {
    let lastError;
    for (let attempt = 0; attempt < 3; attempt++) {
      const cluster = await EtcdCluster.#create({ members, dir, owner, secure, tokenTtl });
      try {
        await cluster.startAll({ initial: true, timeoutMs });
        if (secure) await cluster.#enableAuth();
        return cluster;
      } catch (e) {
        // Most often a port taken between probing it and etcd binding it.
        lastError = e;
        await cluster.stop();
      }
    }
    throw lastError;
  }

  static async #create({ members, dir, owner, secure, tokenTtl }) {
    const ownsDir = !dir || !fs.existsSync(dir);
    if (!dir) dir = fs.mkdtempSync(path.join(os.tmpdir(), 'kvstore-etcd-'));
    dir = path.resolve(dir);
    fs.mkdirSync(dir, { recursive: true });
    const ports = await reservePorts(members * 2, dir);
    const state = {
      dir,
      ownsDir,
      token: `kv-${process.pid}-${Date.now()}-${Math.floor(Math.random() * 1e9)}`,
      members: Array.from({ length: members }, (_, i) => ({
        name: `n${i + 1}`,
        clientPort: ports[2 * i],
        peerPort: ports[2 * i + 1],
        dataDir: path.join(dir, `n${i + 1}`),
        logFile: path.join(dir, `n${i + 1}.log`),
        pid: null,
      })),
      watchdog: null,
      tls: null,
      rootPassword: null,
    };
    if (secure) {
      const tlsDir = path.join(dir, 'tls');
      fs.mkdirSync(tlsDir, { recursive: true });
      const ca = makeCa(tlsDir, 'ca');
      const member = issueCertificate(ca, tlsDir, 'member', ['127.0.0.1', 'localhost']);
      const client = issueCertificate(ca, tlsDir, 'client');
      state.tls = { ca: ca.cert, member, client: { ca: ca.cert, cert: client.cert, key: client.key } };
      state.rootPassword = crypto.randomBytes(12).toString('hex');
      state.tokenTtl = tokenTtl ?? null;
    }
    const cluster = new EtcdCluster(state);
    cluster.#save();
    if (owner !== null) cluster.#startWatchdog(owner);
    if (owner === process.pid) cluster.#hookExit();
    return cluster;
  }

  // Reattaches to a cluster started by another process (the command line).
  static attach(dir) {
    const file = path.join(path.resolve(dir), STATE_FILE);
    let text;
    try {
      text = fs.readFileSync(file, 'utf8');
    } catch (e) {
      if (e.code === 'ENOENT' || e.code === 'ENOTDIR') throw new Error(`no cluster in ${path.resolve(dir)} (it was stopped, or never started there)`);
      throw e;
    }
    return new EtcdCluster(JSON.parse(text));
  }

  #save() {
    const file = path.join(this.dir, STATE_FILE);
    fs.writeFileSync(`${file}.tmp`, JSON.stringify(this.state, null, 2));
    fs.renameSync(`${file}.tmp`, file);
  }

  #startWatchdog(owner) {
    const ownerStart = startTime(owner);
    const child = spawn(process.execPath, [__filename, 'watchdog', '--dir', this.dir,
      '--owner', String(owner), '--owner-start', String(ownerStart)], {
      detached: true,
      stdio: 'ignore',
      env: childEnv(),
    });
    child.unref();
    this.state.watchdog = child.pid;
    this.#save();
  }

  #hookExit() {
    this.exitHook = () => this.#stopSync();
    process.once('exit', this.exitHook);
  }

  // The first leader's cluster gets its root user, then authentication.
  async #enableAuth() {
    const tls = this.state.tls.client;
    const plain = (route, body) => post(this.endpoints[0], route, body, 5000, { tls });
    await plain('/v3/auth/user/add', { name: 'root', password: this.state.rootPassword });
    await plain('/v3/auth/role/add', { name: 'root' });
    await plain('/v3/auth/user/grant', { user: 'root', role: 'root' });
    await plain('/v3/auth/enable', {});
  }

  #args(i, initial) {
    const m = this.state.members[i];
    const scheme = this.state.tls ? 'https' : 'http';
    const cluster = this.state.members.map((n) => `${n.name}=${scheme}://127.0.0.1:${n.peerPort}`).join(',');
    const tls = this.state.tls;
    return [
      '--name', m.name,
      '--data-dir', m.dataDir,
      '--listen-peer-urls', `${scheme}://127.0.0.1:${m.peerPort}`,
      '--initial-advertise-peer-urls', `${scheme}://127.0.0.1:${m.peerPort}`,
      '--listen-client-urls', `${scheme}://127.0.0.1:${m.clientPort}`,
      '--advertise-client-urls', `${scheme}://127.0.0.1:${m.clientPort}`,
      '--initial-cluster', cluster,
      '--initial-cluster-token', this.state.token,
      '--initial-cluster-state', initial ? 'new' : 'existing',
      ...(tls ? [
        '--cert-file', tls.member.cert, '--key-file', tls.member.key,
        '--trusted-ca-file', tls.ca, '--client-cert-auth',
        '--peer-cert-file', tls.member.cert, '--peer-key-file', tls.member.key,
        '--peer-trusted-ca-file', tls.ca, '--peer-client-cert-auth',
        ...(this.state.tokenTtl ? ['--auth-token-ttl', String(this.state.tokenTtl)] : []),
      ] : []),
    ];
  }

  #spawnMember(i, initial) {
    const m = this.state.members[i];
    if (m.pid && isMember(m.pid, m.dataDir)) throw new Error(`member ${i} is already running`);
    const log = fs.openSync(m.logFile, 'a');
    // Detached: the members outlive a command-line starter; the watchdog ends them.
    const child = spawn('etcd', this.#args(i, initial), { detached: true, env: childEnv(), stdio: ['ignore', log, log] });
    fs.closeSync(log);
    child.unref();
    child.on('error', (e) => { child.spawnError = e; });
    this.children.set(i, child);
    m.pid = child.pid;
    this.#save();
  }

  // Starts every member that is not running (a new cluster when `initial`)
  // and waits until each of them serves clients and knows the leader.
  async startAll({ initial = false, timeoutMs = 30000 } = {}) {
    this.rootToken = undefined;  // members keep tokens in memory only
    const started = [];
    for (let i = 0; i < this.size; i++) {
      if (!this.isRunning(i)) {
        this.#spawnMember(i, initial);
        started.push(i);
      }
    }
    await this.waitForLeader({ timeoutMs, mustAnswer: started });
  }

  isRunning(i) {
    const m = this.state.members[i];
    return m.pid !== null && isMember(m.pid, m.dataDir);
  }

  // Sends `signal` to member i and waits until it has exited (SIGKILL and
  // SIGTERM; a stopped member is continued first so that SIGTERM lands).
  async kill(i, signal = 'SIGKILL') {
    const m = this.state.members[i];
    if (!this.isRunning(i)) return;
    if (signal !== 'SIGKILL') process.kill(m.pid, 'SIGCONT');
    process.kill(m.pid, signal);
    const deadline = Date.now() + 15000;
    while (isMember(m.pid, m.dataDir)) {
      if (Date.now() > deadline) {
        process.kill(m.pid, 'SIGKILL');
        if (Date.now() > deadline + 5000) throw new Error(`member ${i} (pid ${m.pid}) does not exit`);
      }
      await sleep(20);
    }
    m.pid = null;
    this.#save();
  }

  // Starts member i again on its data (it rejoins the cluster). By default
  // waits until it serves clients and knows the leader, and answers the
  // leader's index; with fewer than a majority of members running there
  // can be no leader (nor does the member serve clients), so it waits only
  // until the member listens, and answers null.
  async restart(i, { waitForLeader = true, timeoutMs = 30000 } = {}) {
    await this.kill(i);
    this.rootToken = undefined;
    this.#spawnMember(i, false);
    if (!waitForLeader) return null;
    if (this.runningCount() > this.size / 2) return this.waitForLeader({ timeoutMs, mustAnswer: [i] });
    await this.#waitForListening(i, timeoutMs);
    return null;
  }

  runningCount() {
    return this.state.members.filter((_, i) => this.isRunning(i)).length;
  }

  async #waitForListening(i, timeoutMs) {
    const deadline = Date.now() + timeoutMs;
    const port = this.state.members[i].clientPort;
    const connects = () => new Promise((resolve) => {
      const socket = net.connect({ port, host: '127.0.0.1' }, () => { socket.destroy(); resolve(true); });
      socket.once('error', () => resolve(false));
    });
    while (!(await connects())) {
      const child = this.children.get(i);
      if (child?.spawnError) throw new Error(`cannot start etcd (is etcd-server installed?): ${child.spawnError.message}`);
      if (child && child.exitCode !== null) throw new Error(`etcd member ${i} exited (${child.exitCode}): ${this.#logTail(i)}`);
      if (Date.now() > deadline) throw new Error(`etcd member ${i} does not listen on ${port} after ${timeoutMs} ms`);
      await sleep(50);
    }
  }

  pause(i) { process.kill(this.state.members[i].pid, 'SIGSTOP'); }
  resume(i) { process.kill(this.state.members[i].pid, 'SIGCONT'); }

  // Stops every member: kill -9 unless told otherwise (SIGTERM shuts down
  // cleanly but takes seconds once the leader is gone).
  async stopAll({ signal = 'SIGKILL' } = {}) {
    await Promise.all(this.state.members.map((_, i) => this.kill(i, signal)));
  }

  // The status of member i (etcd's maintenance status), or null when it
  // does not answer.
  async status(i, timeoutMs = 1000) {
    if (!this.isRunning(i)) return null;
    try {
      const tls = this.state.tls ? this.state.tls.client : undefined;
      return await post(this.endpoints[i], '/v3/maintenance/status', {}, timeoutMs, { tls });
    } catch {
      return null;
    }
  }

  // The index of the member that is leader, as every answering member of a
  // majority agrees (and every member in `mustAnswer` among them); null when
  // there is none.
  async leader({ mustAnswer = [] } = {}) {
    const statuses = await Promise.all(this.state.members.map((_, i) => this.status(i)));
    const knows = (s) => s !== null && s.leader && s.leader !== '0';
    if (!mustAnswer.every((i) => knows(statuses[i]))) return null;
    const answering = statuses.filter(knows);
    if (answering.length <= this.size / 2) return null;
    const id = answering[0].leader;
    if (!answering.every((s) => s.leader === id)) return null;
    const index = statuses.findIndex((s) => s !== null && s.header.member_id === id);
    return index >= 0 ? index : null;
  }

  // Waits for a leader that the members in `mustAnswer` (default: none
  // beyond a majority) also report.
  async waitForLeader({ timeoutMs = 30000, mustAnswer = [] } = {}) {
    const deadline = Date.now() + timeoutMs;
    for (;;) {
      const leader = await this.leader({ mustAnswer });
      if (leader !== null) return leader;
      for (let i = 0; i < this.size; i++) {
        const child = this.children.get(i);
        if (child?.spawnError) throw new Error(`cannot start etcd (is etcd-server installed?): ${child.spawnError.message}`);
        if (child && child.exitCode !== null && this.state.members[i].pid === child.pid) {
          throw new Error(`etcd member ${i} exited (${child.exitCode}): ${this.#logTail(i)}`);
        }
      }
      if (Date.now() > deadline) {
        throw new Error(`etcd cluster in ${this.dir} has no leader after ${timeoutMs} ms`);
      }
      await sleep(50);
    }
  }

  #logTail(i) {
    try {
      return fs.readFileSync(this.state.members[i].logFile, 'utf8').split('\n').slice(-5).join('\n');
    } catch {
      return '(no log)';
    }
  }

  // Kills every member and the watchdog and removes the data.
  async stop() {
    await Promise.all(this.state.members.map((_, i) => this.kill(i)));
    this.#stopSync();
  }

  #stopSync() {
    if (this.exitHook) process.removeListener('exit', this.exitHook);
    this.exitHook = null;
    killMembersSync(this.state);
    if (this.state.watchdog && startTime(this.state.watchdog) !== null) {
      try { process.kill(this.state.watchdog, 'SIGKILL'); } catch { /* gone */ }
    }
    removeDataSync(this.state);
  }
}

// Runs until the owner is gone or the cluster's state file disappears
// (a stop removed it), then kills the members and removes their data.
async function watchdog(dir, owner, ownerStart) {
  const stateFile = path.join(dir, STATE_FILE);
  for (;;) {
    if (!fs.existsSync(stateFile)) return;
    if (startTime(owner) === null || String(startTime(owner)) !== ownerStart) break;
    await sleep(200);
  }
  let state;
  try {
    state = JSON.parse(fs.readFileSync(stateFile, 'utf8'));
  } catch {
    return;
  }
  killMembersSync(state);
  // Let the kernel reap them and release the data files before removing them.
  for (let i = 0; i < 100 && state.members.some((m) => m.pid && isMember(m.pid, m.dataDir)); i++) await sleep(20);
  removeDataSync(state);
}

function parseArgs(argv) {
  const opts = {};
  for (let i = 0; i < argv.length; i++) {
    if (!argv[i].startsWith('--')) throw new Error(`unexpected argument ${argv[i]}`);
    opts[argv[i].slice(2)] = argv[++i];
  }
  return opts;
}

async function main() {
  const [command, ...rest] = process.argv.slice(2);
  const opts = parseArgs(rest);
  if (command === 'watchdog') {
    await watchdog(opts.dir, Number(opts.owner), opts['owner-start']);
    return;
  }
  const usage = 'usage: kvstore-etcd-cluster start|stop|status|restart|kill|pause|resume --dir D [--member I]';
  if (!opts.dir) throw new Error(usage);
  let member;
  if (opts.member !== undefined) {
    member = Number(opts.member);
    const size = command === 'start' ? Infinity : EtcdCluster.attach(opts.dir).size;
    if (!Number.isInteger(member) || member < 0 || member >= size) {
      throw new Error(`--member must be a member's index, 0 to ${size - 1}: ${opts.member}`);
    }
  } else if (['kill', 'pause', 'resume'].includes(command)) {
    throw new Error(`${command} needs --member I`);
  }
  switch (command) {
    case 'start': {
      const cluster = await EtcdCluster.start({
        dir: opts.dir,
        members: opts.members ? Number(opts.members) : 3,
        owner: opts.owner ? Number(opts.owner) : null,
        secure: opts.secure === 'true',
      });
      const secure = cluster.secure ? { tls: cluster.tls, rootPassword: cluster.rootPassword } : {};
      process.stdout.write(`${JSON.stringify({ dir: cluster.dir, endpoints: cluster.endpoints, ...secure })}\n`);
      return;
    }
    case 'stop':
      if (fs.existsSync(path.join(opts.dir, STATE_FILE))) await EtcdCluster.attach(opts.dir).stop();
      return;
    case 'status': {
      const cluster = EtcdCluster.attach(opts.dir);
      const running = cluster.state.members.map((_, i) => cluster.isRunning(i));
      process.stdout.write(`${JSON.stringify({ endpoints: cluster.endpoints, running, leader: await cluster.leader() })}\n`);
      return;
    }
    case 'kill': await EtcdCluster.attach(opts.dir).kill(member); return;
    case 'restart': {
      const cluster = EtcdCluster.attach(opts.dir);
      if (member === undefined) {
        await cluster.startAll();
        process.stdout.write(`every member runs; member ${await cluster.leader()} leads\n`);
        return;
      }
      const leader = await cluster.restart(member);
      process.stdout.write(leader === null
        ? `member ${member} started; ${cluster.runningCount()} of ${cluster.size} members run, ` +
          `too few for a leader until ${Math.floor(cluster.size / 2) + 1} do\n`
        : `member ${member} rejoined; member ${leader} leads\n`);
      return;
    }
    case 'pause': EtcdCluster.attach(opts.dir).pause(member); return;
    case 'resume': EtcdCluster.attach(opts.dir).resume(member); return;
    default: throw new Error(`unknown command ${command}; ${usage}`);
  }
}

if (require.main === module) {
  main().catch((e) => {
    process.stderr.write(`kvstore-etcd-cluster: ${e.message}\n`);
    process.exit(1);
  });
}

module.exports = { EtcdCluster, makeCa, issueCertificate, childEnv };
