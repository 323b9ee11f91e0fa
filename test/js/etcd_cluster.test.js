'use strict';
// The test cluster helper: members can be killed, paused and restarted
// without losing data, and nothing (process, port, file) outlives the
// cluster, not even when the process that started it is killed.
const test = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const net = require('node:net');
const path = require('node:path');
const { spawn, spawnSync } = require('node:child_process');
const { EtcdCluster, childEnv } = require('../../scripts/etcd_cluster.js');

const script = path.join(__dirname, '..', '..', 'scripts', 'etcd_cluster.js');

async function put(endpoint, key, value) {
  const res = await fetch(`http://${endpoint}/v3/kv/put`, {
    method: 'POST',
    body: JSON.stringify({ key: Buffer.from(key).toString('base64'), value: Buffer.from(value).toString('base64') }),
    signal: AbortSignal.timeout(5000),
  });
  assert.strictEqual(res.status, 200);
}
async function get(endpoint, key) {
  const res = await fetch(`http://${endpoint}/v3/kv/range`, {
    method: 'POST',
    body: JSON.stringify({ key: Buffer.from(key).toString('base64') }),
    signal: AbortSignal.timeout(5000),
  });
  const kvs = (await res.json()).kvs || [];
  return kvs.length ? Buffer.from(kvs[0].value, 'base64').toString() : undefined;
}

const portFree = (endpoint) => new Promise((resolve) => {
  const server = net.createServer();
  server.once('error', () => resolve(false));
  server.listen({ port: Number(endpoint.split(':')[1]), host: '127.0.0.1' }, () => server.close(() => resolve(true)));
});
const etcdPids = (dir) => spawnSync('pgrep', ['-f', '--', `--data-dir ${dir}/`], { encoding: 'utf8', env: childEnv() }).stdout.trim();

async function eventually(what, predicate, timeoutMs = 10000) {
  const deadline = Date.now() + timeoutMs;
  while (!(await predicate())) {
    if (Date.now() > deadline) assert.fail(`${what} within ${timeoutMs} ms`);
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
}

async function assertGone(dir, endpoints) {
  await eventually('members gone', () => etcdPids(dir) === '');
  await eventually('data removed', () => !fs.existsSync(dir));
  for (const e of endpoints) assert.ok(await portFree(e), `port of ${e} still bound`);
}

test('a killed leader is replaced, and members restarted alone or all together keep the data', async () => {
  const cluster = await EtcdCluster.start();
  try {
    assert.match(cluster.openPath('p', { first: 1, mode: 'ro' }),
      new RegExp(`^etcd://${cluster.endpoints[1]},${cluster.endpoints[2]},${cluster.endpoints[0]}/p\\?mode=ro$`));
    const leader = await cluster.leader();
    assert.ok(leader !== null);
    await put(cluster.endpoints[leader], 'k', 'before');

    await cluster.kill(leader);
    const next = await cluster.waitForLeader();
    assert.notStrictEqual(next, leader);
    await put(cluster.endpoints[next], 'k', 'while down');
    await cluster.restart(leader);
    await eventually('restarted member catches up', async () => (await get(cluster.endpoints[leader], 'k')) === 'while down');

    cluster.pause(next);
    assert.notStrictEqual(await cluster.waitForLeader(), next);
    cluster.resume(next);

    await cluster.stopAll();
    assert.deepStrictEqual([0, 1, 2].map((i) => cluster.isRunning(i)), [false, false, false]);
    await cluster.startAll();
    assert.strictEqual(await get(cluster.endpoints[0], 'k'), 'while down');
  } finally {
    await cluster.stop();
  }
  await assertGone(cluster.dir, cluster.endpoints);
});

test('killing the process that started a cluster ends the cluster', async () => {
  const child = spawn(process.execPath, ['-e', `
    const { EtcdCluster } = require(${JSON.stringify(script)});
    EtcdCluster.start().then((c) => { console.log(JSON.stringify({ dir: c.dir, endpoints: c.endpoints })); setInterval(() => {}, 1000); });
  `], { stdio: ['ignore', 'pipe', 'inherit'] });
  const line = await new Promise((resolve) => child.stdout.once('data', (d) => resolve(d.toString())));
  child.kill('SIGKILL');
  const { dir, endpoints } = JSON.parse(line);
  await assertGone(dir, endpoints);
});

test('the command starts a cluster in a given directory and stops it', async (t) => {
  const dir = fs.mkdtempSync(path.join(require('node:os').tmpdir(), 'kvstore-etcd-cli-'));
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  fs.writeFileSync(path.join(dir, 'keep'), 'not ours');
  const run = (...args) => {
    const r = spawnSync(process.execPath, [script, ...args, '--dir', dir], { encoding: 'utf8', timeout: 60000 });
    assert.strictEqual(r.status, 0, r.stderr);
    return r.stdout;
  };
  const { endpoints } = JSON.parse(run('start'));
  await put(endpoints[2], 'k', 'v');
  assert.strictEqual(JSON.parse(run('status')).running.length, 3);
  run('stop');
  await eventually('members gone', () => etcdPids(dir) === '');
  // Only what the cluster made is removed from a directory it did not make.
  assert.deepStrictEqual(fs.readdirSync(dir), ['keep']);
  for (const e of endpoints) assert.ok(await portFree(e));
});
