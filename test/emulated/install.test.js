'use strict';
// The package's binaries for other platforms, as users there meet them,
// run here under emulation (test/emulated/emulators.js): the tarball from
// `npm pack` installed into a fresh project by npm running on the emulated
// Node.js, offline and with no compiler on PATH; the install test's calls
// from CommonJS and ESM; then the JavaScript suite of the data path, the
// queue and watches on file databases, against the installed binary; on
// Windows also the cases only it has (windows_cases.js), with the etcd
// engine against loopback clusters started here. A platform whose emulator
// is missing is skipped, with the reason.
const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { prepare, windowsPath } = require('./emulators');
const { EtcdCluster } = require('../../scripts/etcd_cluster.js');

const root = path.resolve(__dirname, '..', '..');
const pkg = require(path.join(root, 'package.json'));
const smokeModule = path.join(root, 'test', 'install', 'smoke.cjs');
const protobufDir = path.dirname(require.resolve('protobufjs/package.json', { paths: [root] }));
const npmCli = path.join(path.dirname(process.execPath), '..', 'lib', 'node_modules', 'npm', 'bin', 'npm-cli.js');
const work = fs.mkdtempSync(path.join(os.tmpdir(), 'kvstore-emulated-'));
after(() => fs.rmSync(work, { recursive: true, force: true }));

const PLATFORMS = [
  { platform: 'linux-arm64', binary: 'prebuilds/linux-arm64/kvstore_native.napi.glibc.node' },
  { platform: 'win32-x64', binary: 'prebuilds/win32-x64/kvstore_native.napi.node',
    cases: path.join(__dirname, 'windows_cases.js') },
];
// The suites run on the emulated binary: every engine test among them runs
// on a file database (the etcd engine is tested natively).
const SUITES = ['data_path', 'queue', 'watch', 'store', 'store_keys', 'store_scan', 'store_queue', 'store_watch']
  .map((name) => path.join(root, 'test', 'js', `${name}.test.js`));

// Compilers, CMake and Ninja under any version suffix or target prefix.
const TOOLCHAIN = /(^|-)(cc|c\+\+|gcc|g\+\+|cpp|clang|clang\+\+|cmake|ctest|ninja)(-[\d.]+)?$/;
// PATH's folders without those, made once for every platform.
let shadowDirs = null;
function pathWithoutToolchain(first) {
  shadowDirs ??= (process.env.PATH || '').split(path.delimiter).flatMap((dir, i) => {
    if (!dir || !fs.existsSync(dir)) return [];
    const shadow = path.join(work, 'path', String(i));
    fs.mkdirSync(shadow, { recursive: true });
    for (const name of fs.readdirSync(dir)) {
      if (!TOOLCHAIN.test(name) && name !== 'node') fs.symlinkSync(path.join(dir, name), path.join(shadow, name));
    }
    return [shadow];
  });
  return [first, ...shadowDirs].join(path.delimiter);
}

function userEnv(extra) {
  const env = { ...process.env, ...extra };
  for (const key of Object.keys(env)) {
    // NODE_TEST_CONTEXT would make the suite's runner report to this one.
    if (/^npm_/i.test(key) || key === 'KVSTORE_NATIVE_ADDON' || key === 'NODE_TEST_CONTEXT') delete env[key];
  }
  return env;
}

// Every emulated run has a time limit, so that a hang under emulation
// fails the test, naming what hung, instead of holding the run. The suites
// take two minutes on two cores.
const LIMIT_MS = 5 * 60 * 1000;
const run = (cmd, args, options) => {
  const started = process.hrtime.bigint();
  const r = spawnSync(cmd, args, { encoding: 'utf8', timeout: LIMIT_MS, ...options });
  const timedOut = r.error?.code === 'ETIMEDOUT' ? `\n(stopped after ${LIMIT_MS / 60000} minutes: ${args.join(' ')})` : '';
  return { ...r, output: `${r.stdout}\n${r.stderr}${timedOut}`, seconds: Number(process.hrtime.bigint() - started) / 1e9 };
};

// Under Wine a run has been seen, rarely, to hang with every process idle
// (not yet explained, and not seen natively or under qemu): a run that
// hits the time limit is reported, with what it printed, and run once more.
function runOnceMoreIfHung(t, cmd, args, options) {
  const r = run(cmd, args, options);
  if (r.error?.code !== 'ETIMEDOUT') return r;
  const last = r.output.trim().split('\n').slice(-15).join('\n');
  t.diagnostic(`HUNG: ${args.join(' ')} stopped after ${LIMIT_MS / 60000} minutes; run once more. It printed last:\n${last}`);
  return run(cmd, args, options);
}

const EXPECTED = {
  write: 'AwSuccess', read: ['greeting=hello'], message: 'job-1', watch: [['hello'], ['bye']],
  store: { name: 'Ada' },
};

const countOf = (stdout, name) => (new RegExp(`^# ${name} (\\d+)$`, 'm').exec(stdout) || [])[1];

let tarball;
// The suite's tests as the native run counts them: a file whose process
// dies under emulation without a failing status loses its tests from the
// report, so each platform must count as many.
let nativeTests;
before(() => {
  const packed = run('npm', ['pack', '--json', '--pack-destination', work], { cwd: root });
  assert.equal(packed.status, 0, packed.output);
  tarball = path.join(work, JSON.parse(packed.stdout)[0].filename);
  const native = run(process.execPath, ['--test', ...SUITES], {
    cwd: root, env: userEnv({ KVSTORE_TEST_ENGINES: 'sqlite' }), maxBuffer: 64 * 1024 * 1024,
  });
  assert.equal(native.status, 0, native.output);
  nativeTests = +countOf(native.stdout, 'tests');
});

// The loopback clusters the Windows cases use, plain and with TLS and
// authentication, started once they are needed.
let clusters = null;
async function startClusters() {
  clusters ??= (async () => {
    const plain = await EtcdCluster.start();
    const secure = await EtcdCluster.start({ secure: true });
    await secure.addUser('win', 'win-password', [{ permission: 'readwrite', key: 'win-', rangeEnd: 'win.' }]);
    return { plain, secure };
  })();
  return clusters;
}
after(async () => {
  const started = clusters && await clusters.catch(() => null);
  if (started) await Promise.all([started.plain.stop(), started.secure.stop()]);
});

// KVSTORE_EMULATED_PLATFORMS (comma-separated, default all) limits them.
const chosen = (process.env.KVSTORE_EMULATED_PLATFORMS || PLATFORMS.map((p) => p.platform).join(','))
  .split(',').map((s) => s.trim());
for (const { platform, binary, cases } of PLATFORMS.filter((p) => chosen.includes(p.platform))) {
  test(`${platform}: installs without a toolchain, runs from CommonJS and ESM, passes the file-database suite`, async (t) => {
    const emulated = prepare(platform);
    if (emulated.skip) return t.skip(emulated.skip);
    const env = userEnv({ ...emulated.env, PATH: pathWithoutToolchain(path.dirname(emulated.node)) });

    const dir = path.join(work, platform);
    fs.mkdirSync(dir);
    fs.writeFileSync(path.join(dir, 'package.json'), JSON.stringify({
      name: `try-${platform}`, version: '1.0.0', private: true, allowScripts: { [pkg.name]: true },
    }));
    const installed = run(emulated.node, [npmCli, 'install', tarball, '--offline', '--no-audit', '--no-fund',
                                          '--foreground-scripts', ...emulated.npmArgs], { cwd: dir, env });
    assert.equal(installed.status, 0, installed.output);
    // Windows names the file with backslashes.
    assert.match(installed.output, new RegExp(`using ${binary.replace(/[.]/g, '\\.').replace(/\//g, '[/\\\\]')}`));
    const pkgDir = path.join(dir, 'node_modules', pkg.name);
    assert.ok(!fs.existsSync(path.join(pkgDir, 'build')), 'something was built');
    t.diagnostic(`${emulated.label}: install ${installed.seconds.toFixed(1)} s`);

    for (const kind of ['cjs', 'mjs']) {
      const file = path.join(dir, `smoke.${kind}`);
      fs.writeFileSync(file, kind === 'cjs'
        ? `const kv = require('${pkg.name}');
           require(${JSON.stringify(smokeModule)}).smoke(kv, require(${JSON.stringify(protobufDir)}),
             require.resolve('${pkg.name}/proto/kv.proto'), __dirname).then((seen) => console.log(JSON.stringify(seen)));`
        : `import * as kv from '${pkg.name}';
           import { createRequire } from 'node:module';
           const require = createRequire(import.meta.url);
           const seen = await require(${JSON.stringify(smokeModule)}).smoke(kv, require(${JSON.stringify(protobufDir)}),
             require.resolve('${pkg.name}/proto/kv.proto'), import.meta.dirname);
           console.log(JSON.stringify(seen));`);
      const r = run(emulated.node, [file], { cwd: dir, env });
      assert.equal(r.status, 0, r.output);
      assert.deepEqual(JSON.parse(r.stdout.trim().split('\n').pop()), EXPECTED, kind);
    }

    const suite = runOnceMoreIfHung(t, emulated.node, ['--test', `--test-concurrency=${Math.max(2, os.availableParallelism())}`, ...SUITES], {
      cwd: root,
      env: { ...env, KVSTORE_NATIVE_ADDON: path.join(pkgDir, binary), KVSTORE_TEST_ENGINES: 'sqlite' },
      maxBuffer: 64 * 1024 * 1024,
    });
    const count = (name) => countOf(suite.stdout, name);
    assert.equal(suite.status, 0, suite.output.split('\n').filter((l) => /^not ok|^# (fail|pass)|^\(stopped after/.test(l.trim())).join('\n'));
    assert.ok(+count('pass') > 0, 'the suite ran no test');
    assert.equal(+count('tests'), nativeTests, 'as many tests reported as the native run has');
    t.diagnostic(`${emulated.label}: suite ${count('pass')} passed, ${count('fail')} failed, ` +
                 `${count('skipped')} skipped in ${suite.seconds.toFixed(0)} s`);
    for (const skipped of suite.stdout.matchAll(/^\s*ok \d+ - (.*) # SKIP (.*)$/gm)) {
      t.diagnostic(`${emulated.label}: skipped "${skipped[1]}": ${skipped[2]}`);
    }

    if (cases) {
      const { plain, secure } = await startClusters();
      const caseRun = runOnceMoreIfHung(t, emulated.node, ['--test', cases], {
        cwd: root,
        env: {
          ...env,
          KVSTORE_WIN_PACKAGE: windowsPath(pkgDir),
          KVSTORE_WIN_ETCD: plain.openPath(`win-${process.pid}-tcp`),
          KVSTORE_WIN_ETCDS: secure.openPath(`win-${process.pid}-tls`, { params: { user: 'win', password: 'win-password' } }),
        },
      });
      const lines = caseRun.stdout.split('\n').filter((l) => /^(not )?ok \d+/.test(l));
      assert.equal(caseRun.status, 0, `${lines.join('\n')}\n${caseRun.output}`);
      assert.ok(lines.length > 0 && lines.every((l) => !/# SKIP/.test(l)), lines.join('\n'));
      t.diagnostic(`${emulated.label}: ${lines.length} ${platform} cases passed`);
    }
  });
}
