'use strict';
// Where the tests find what the build made, and how they run a child host.
// DRAG_BUILD_DIR lets a second build tree be tested without touching the first.
const path = require('node:path');
const { spawnSync } = require('node:child_process');

const root = path.join(__dirname, '..');
const buildDir = path.resolve(root, process.env.DRAG_BUILD_DIR || 'build');
const modulePath = path.join(buildDir, 'drag.node');

// Runs `code` in a fresh process of the same Node.js that runs the tests, with
// DRAG_MODULE naming the module under test.
function runNode(code, { args = [], env = {}, timeout = 60000, cwd } = {}) {
  const r = spawnSync(process.execPath, [...args, '-e', code], {
    cwd,
    encoding: 'utf8',
    timeout,
    env: { ...process.env, DRAG_MODULE: modulePath, ...env },
  });
  if (r.error) throw r.error;
  return r;
}

module.exports = { root, buildDir, modulePath, runNode };
