'use strict';
// The test cluster helper: members can be killed, paused and restarted
// without losing data, a down member's ports stay its own, and nothing
// (process, port, file) outlives the cluster, not even when the process
// that started it is killed. The command's clusters run until stopped.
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

test('a port of a member down for a restart is not given to another cluster', async () => {
  const first = await EtcdCluster.start();
  let second = null;
  try {
    await first.kill(2);
    // Every port the second cluster draws is first tried at the killed
    // member's client port, which nothing listens on now.
    const port = Number(first.endpoints[2].split(':')[1]);
    const random = Math.random;
    let forced = 4;
    Math.random = () => (forced-- > 0 ? (port - 20000 + 0.5) / 12000 : random());
    try {
      second = await EtcdCluster.start();
    } finally {
      Math.random = random;
    }
    assert.ok(!second.endpoints.includes(first.endpoints[2]), `${first.endpoints[2]} given to the second cluster`);
    await first.restart(2);
    await put(first.endpoints[2], 'k', 'back');
  } finally {
    await Promise.all([first.stop(), second?.stop()]);
  }
});

test('the command starts a cluster in a given directory that outlives the shell, restarts members, and stops it', async (t) => {
  const dir = fs.mkdtempSync(path.join(require('node:os').tmpdir(), 'kvstore-etcd-cli-'));
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  fs.writeFileSync(path.join(dir, 'keep'), 'not ours');
  const run = (...args) => {
    const r = spawnSync(process.execPath, [script, ...args, '--dir', dir], { encoding: 'utf8', timeout: 60000 });
    assert.strictEqual(r.status, 0, r.stderr);
    return r.stdout;
  };
  // Started from a shell that exits at once: without --owner the cluster
  // runs until stop.
  const started = spawnSync('sh', ['-c', `"${process.execPath}" "${script}" start --dir "${dir}"`], { encoding: 'utf8', timeout: 60000 });
  assert.strictEqual(started.status, 0, started.stderr);
  const { endpoints } = JSON.parse(started.stdout);
  await new Promise((resolve) => setTimeout(resolve, 1000));
  await put(endpoints[2], 'k', 'v');
  const status = JSON.parse(run('status'));
  assert.deepStrictEqual(status.running, [true, true, true]);
  assert.notStrictEqual(status.leader, null);

  // Every member killed, then restarted one by one: each restart says what
  // it waited for, the first without waiting for a leader it cannot have.
  for (const i of [0, 1, 2]) run('kill', '--member', String(i));
  const before = Date.now();
  assert.strictEqual(run('restart', '--member', '0'), 'member 0 started; 1 of 3 members run, too few for a leader until 2 do\n');
  assert.ok(Date.now() - before < 15000);
  assert.match(run('restart', '--member', '1'), /^member 1 rejoined; member [01] leads\n$/);
  assert.match(run('restart'), /^every member runs; member [012] leads\n$/);
  assert.strictEqual(await get(endpoints[2], 'k'), 'v');
  run('stop');
  await eventually('members gone', () => etcdPids(dir) === '');
  // Only what the cluster made is removed from a directory it did not make.
  assert.deepStrictEqual(fs.readdirSync(dir), ['keep']);
  for (const e of endpoints) assert.ok(await portFree(e));
});

test('the command answers in one line on standard error when there is no cluster or an argument is wrong', () => {
  const gone = path.join(require('node:os').tmpdir(), `kvstore-etcd-gone-${process.pid}`);
  for (const [args, message] of [
    [['status', '--dir', gone], `no cluster in ${gone} (it was stopped, or never started there)`],
    [['restart', '--dir', gone, '--member', '0'], `no cluster in ${gone} (it was stopped, or never started there)`],
    [['kill', '--dir', gone], 'kill needs --member I'],
    [['status'], 'usage: kvstore-etcd-cluster start|stop|status|restart|kill|pause|resume --dir D [--member I]'],
  ]) {
    const r = spawnSync(process.execPath, [script, ...args], { encoding: 'utf8', timeout: 10000 });
    assert.strictEqual(r.status, 1, args.join(' '));
    assert.strictEqual(r.stderr, `kvstore-etcd-cluster: ${message}\n`);
    assert.strictEqual(r.stdout, '');
  }
  assert.ok(!fs.existsSync(gone));
});
