#!/usr/bin/env node
// The package's install step.
//
// In a source checkout (a .git beside package.json) it builds the addon, as
// contributors expect of `npm ci`. In an installed package it uses the
// prebuilt binary when one fits this machine and loads here: nothing is then
// compiled or fetched. Otherwise (no prebuilt binary for this platform, a
// glibc older than the binary needs, or `--build-from-source`) it builds the
// addon from the sources the package carries into build/Release, where the
// loader finds it. The build needs CMake, Ninja, C and C++20 compilers,
// pkg-config and the GMP and nlohmann-json headers; a missing one is named
// before anything starts. The two npm packages the build needs (the SQLite
// amalgamation and the Node-API headers) are not installed with the package:
// they are installed here, into build/packages (removed after), only when a
// build runs.
'use strict';
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');

const root = path.resolve(__dirname, '..');
const pkg = require(path.join(root, 'package.json'));
const say = (line) => console.log(`${pkg.name}: ${line}`);

function buildFromSourceRequested() {
  const flag = process.env.npm_config_build_from_source;
  return flag === 'true' || (flag || '').split(',').includes(pkg.name);
}

// The binary the loader would pick, if it loads in this process.
function loadableBinary() {
  let file;
  try {
    file = require('node-gyp-build').resolve(root);
  } catch {
    say(`no prebuilt binary for ${process.platform}-${process.arch}`);
    return null;
  }
  try {
    require(file);
    return file;
  } catch (err) {
    say(`the prebuilt binary does not load here (${err.message.split('\n')[0]})`);
    return null;
  }
}

function onPath(name) {
  return (process.env.PATH || '').split(path.delimiter).some((dir) => {
    try {
      fs.accessSync(path.join(dir || '.', name), fs.constants.X_OK);
      return true;
    } catch {
      return false;
    }
  });
}

// The tools and headers the source build needs that this machine lacks,
// each with the Debian/Ubuntu package that has it.
function missingTools() {
  const missing = [];
  const firstWord = (s) => s.trim().split(/\s+/)[0];
  const need = (ok, what, debian) => { if (!ok) missing.push(`${what} (Debian/Ubuntu: ${debian})`); };
  const cmakeVersion = onPath('cmake')
    && /cmake version (\d+)\.(\d+)/.exec(spawnSync('cmake', ['--version'], { encoding: 'utf8' }).stdout || '');
  need(cmakeVersion && (+cmakeVersion[1] > 3 || (+cmakeVersion[1] === 3 && +cmakeVersion[2] >= 25)),
       `cmake 3.25 or newer${cmakeVersion ? ` (found ${cmakeVersion[1]}.${cmakeVersion[2]})` : ''}`, 'cmake');
  need(onPath('ninja'), 'ninja', 'ninja-build');
  need(onPath(firstWord(process.env.CC || 'cc')), 'a C compiler (cc or $CC)', 'build-essential');
  need(onPath(firstWord(process.env.CXX || 'c++')), 'a C++20 compiler (c++ or $CXX)', 'build-essential');
  const pkgConfig = onPath('pkg-config');
  need(pkgConfig, 'pkg-config', 'pkg-config');
  if (pkgConfig) {
    const has = (module) => spawnSync('pkg-config', ['--exists', module]).status === 0;
    need(has('gmpxx'), "GMP's C++ headers and library (pkg-config gmpxx)", 'libgmp-dev');
    need(has('nlohmann_json'), 'the nlohmann-json headers (pkg-config nlohmann_json)', 'nlohmann-json3-dev');
    need(has('openssl'), "OpenSSL's headers and libraries, 3.0 or newer (pkg-config openssl)", 'libssl-dev');
  }
  return missing;
}

// npm settings (as npm_config_* variables) that say where and how the outer
// install puts packages.
const OUTER_INSTALL_SETTINGS = new RegExp('^(' + [
  'global', 'location', 'prefix', 'save.*', 'package_lock.*', 'dry_run', 'workspaces?',
  'include_workspace_root', 'omit', 'include', 'production', 'only', 'install_strategy',
  'global_style', 'legacy_bundling', 'install_links', 'allow_scripts', 'ignore_scripts',
].join('|') + ')$');

// The folder of each npm package the build needs: this checkout's, or one
// installed now into `scratch`, at the exact version this package pins.
function buildPackages(scratch) {
  const names = ['@nozbe/sqlite', 'node-api-headers'];
  const dirs = {};
  const absent = [];
  for (const name of names) {
    try {
      dirs[name] = path.dirname(require.resolve(`${name}/package.json`, { paths: [root] }));
    } catch {
      absent.push(`${name}@${pkg.devDependencies[name]}`);
    }
  }
  if (absent.length > 0) {
    say(`installing what the build needs: ${absent.join(', ')}`);
    // The outer install's settings that say where packages go must not
    // steer this one (a global install would otherwise install these
    // globally); the registry, cache and network settings still apply.
    const env = { ...process.env };
    for (const key of Object.keys(env)) {
      const setting = key.toLowerCase().replace(/^npm_config_/, '');
      if (setting !== key.toLowerCase() && OUTER_INSTALL_SETTINGS.test(setting)) delete env[key];
    }
    const npm = process.env.npm_execpath
      ? [process.execPath, process.env.npm_execpath]
      : ['npm'];
    const r = spawnSync(npm[0], [...npm.slice(1), 'install', '--prefix', scratch, '--no-save',
      '--no-package-lock', '--ignore-scripts', '--prefer-offline', '--no-audit', '--no-fund',
      ...absent], { stdio: 'inherit', env });
    if (r.status !== 0) throw new Error(`npm could not install ${absent.join(', ')}`);
    for (const name of names) {
      dirs[name] ??= path.join(scratch, 'node_modules', ...name.split('/'));
    }
  }
  return dirs;
}

function cmake(args) {
  const r = spawnSync('cmake', args, { cwd: root, stdio: 'inherit' });
  if (r.status !== 0) throw new Error(`cmake ${args.join(' ')} failed`);
}

// Stops the install, naming what the build lacks, if it lacks anything.
function requireTools(remedy) {
  const missing = missingTools();
  if (missing.length === 0) return;
  console.error(`${pkg.name}: building from source needs what is missing here:\n` +
    missing.map((m) => `  - ${m}`).join('\n') + `\n${remedy}`);
  process.exit(1);
}

function buildInstalledPackage() {
  requireTools(`Install them, then run: npm rebuild ${pkg.name}`);
  say('building the addon from source (CMake preset "addon")');
  // The build's npm packages go into the package's own folder, at a path
  // that does not change from one install to the next: the compiler cache
  // hashes paths below the package as relative ones, so a reinstall (or
  // another project's install of the same version) reuses what was compiled.
  const scratch = path.join(root, 'build', 'packages');
  fs.rmSync(scratch, { recursive: true, force: true });
  fs.mkdirSync(scratch, { recursive: true });
  try {
    const dirs = buildPackages(scratch);
    fs.rmSync(path.join(root, 'build', 'cmake-addon'), { recursive: true, force: true });
    cmake(['--preset', 'addon',
      `-DKV_SQLITE_PACKAGE_DIR=${dirs['@nozbe/sqlite']}`,
      `-DKV_NODE_API_INCLUDE_DIR=${require(dirs['node-api-headers']).include_dir}`]);
    cmake(['--build', '--preset', 'addon', '--target', 'kvstore_native']);
  } finally {
    fs.rmSync(scratch, { recursive: true, force: true });
    // Only the addon (build/Release) is kept, not the build tree.
    fs.rmSync(path.join(root, 'build', 'cmake-addon'), { recursive: true, force: true });
  }
  say('built build/Release/kvstore_native.node');
}

function main() {
  if (fs.existsSync(path.join(root, '.git'))) {
    requireTools('Install them (bash scripts/setup.sh does), then run: npm ci');
    const r = spawnSync(process.execPath, [path.join(root, 'scripts', 'build.js'), 'release', '--addon-only'],
                        { cwd: root, stdio: 'inherit' });
    process.exit(r.status ?? 1);
  }
  if (!buildFromSourceRequested()) {
    const file = loadableBinary();
    if (file) {
      say(`using ${path.relative(root, file)}`);
      return;
    }
  }
  try {
    buildInstalledPackage();
  } catch (err) {
    console.error(`${pkg.name}: ${err.message}`);
    process.exit(1);
  }
}

main();
