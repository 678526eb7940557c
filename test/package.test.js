'use strict';
// The package as an application meets it: installed from the tarball that
// `npm pack` writes, and its entry point when drag.node is missing or broken.
const test = require('node:test');
const assert = require('node:assert/strict');
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { root, modulePath, runNode } = require('./common');

// npm for the application, run by the host under test. npm passes its own
// settings to the scripts it runs, the clone's folder among them; the
// application's npm must find its own.
function npm(cwd, ...args) {
  const env = {};
  for (const [k, v] of Object.entries(process.env)) {
    if (!k.startsWith('npm_') || ['npm_config_cache', 'npm_config_userconfig', 'npm_config_registry'].includes(k)) env[k] = v;
  }
  const r = spawnSync('npm', [...args, '--no-audit', '--no-fund', '--prefer-offline'], {
    cwd, env, encoding: 'utf8', timeout: 120_000,
  });
  if (r.error) throw r.error;
  assert.equal(r.status, 0, `npm ${args.join(' ')}\n${r.stdout}${r.stderr}`);
  return r.stdout;
}

function tempDir(t, name) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), `drag-${name}-`));
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  return dir;
}

test('an app that installs the tarball without its install script is told how to build, and that works', (t) => {
  const app = tempDir(t, 'app');
  fs.writeFileSync(path.join(app, 'package.json'), JSON.stringify({ name: 'app', version: '1.0.0', private: true }));
  const [packed] = JSON.parse(npm(root, 'pack', '--json', '--pack-destination', app));
  npm(app, 'install', '--ignore-scripts', `./${packed.filename}`);

  const built = path.join(app, 'node_modules', 'drag', 'build', 'drag.node');
  const missing = runNode(`
    try { require('drag'); } catch (e) {
      console.log(JSON.stringify({ type: e.constructor.name, message: e.message, cause: e.cause && e.cause.code }));
    }`, { cwd: app });
  assert.equal(missing.status, 0, missing.stderr);
  const thrown = JSON.parse(missing.stdout);
  assert.equal(thrown.type, 'Error');
  assert.equal(thrown.cause, 'MODULE_NOT_FOUND');
  assert.ok(thrown.message.startsWith(`drag.node has not been built: there is no ${built}.`), thrown.message);
  assert.match(thrown.message, /`npm install-scripts approve drag`, then build it with `npm rebuild drag`/);

  // What the message says to do.
  npm(app, 'install-scripts', 'approve', 'drag');
  npm(app, 'rebuild', 'drag');
  const loaded = runNode('const d = require("drag"); console.log(Object.keys(d).join(), d.isSupported(), d.startDrag(1))', { cwd: app });
  assert.equal(loaded.stderr, '');
  assert.equal(loaded.stdout, 'startDrag,isSupported false false\n');
});

test('a drag.node that is there but cannot be loaded fails with the loader\'s own error', (t) => {
  const dir = tempDir(t, 'entry');
  fs.copyFileSync(path.join(root, 'index.js'), path.join(dir, 'index.js'));
  fs.mkdirSync(path.join(dir, 'build'));
  const file = path.join(dir, 'build', 'drag.node');
  const real = fs.readFileSync(modulePath);
  const patched = (edit) => { const b = Buffer.from(real); edit(b); return b; };
  const CASES = {
    'an empty file': Buffer.alloc(0),
    'a text file': Buffer.from('not a library\n'),
    // e_machine at offset 18: AArch64.
    'a library for another architecture': patched((b) => b.writeUInt16LE(0xb7, 18)),
    'a library whose C++ runtime is missing': patched((b) => {
      const at = b.indexOf('libstdc++.so.6\0');
      assert.ok(at > 0);
      b.write('libstdc++.so.9', at);
    }),
  };
  for (const [what, bytes] of Object.entries(CASES)) {
    fs.writeFileSync(file, bytes);
    let direct;
    try { process.dlopen({ exports: {} }, file); } catch (e) { direct = e; }
    assert.ok(direct, `${what}: loaded after all`);
    assert.throws(() => require(dir), (e) => {
      assert.equal(e.code, 'ERR_DLOPEN_FAILED', what);
      assert.equal(e.message, direct.message, what);
      return true;
    });
  }
});
