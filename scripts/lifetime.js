'use strict';
// What a run of the tests or the benchmark starts ends with it.
//
// Every child is started in a process group of its own, so ending it ends
// whatever it started in turn (a test's own children, valgrind). When the
// child itself exits, anything of its group still running is killed. On SIGINT
// (Ctrl-C) or SIGTERM every group still running is ended, the run's temporary
// folders are removed, and the run dies of the same signal.
const { spawn } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

// Time a group gets between SIGTERM and SIGKILL.
const GRACE_MS = 5000;

const live = new Set();
const removals = new Set();
let stopping = null;

function signalGroup(child, signal) {
  try {
    process.kill(-child.pid, signal);
  } catch {
    // The group is gone already.
  }
}

// child_process.spawn, in a group of its own that is ended with the run.
function start(cmd, args, opts = {}) {
  // A run that is stopping starts nothing more.
  if (stopping) throw new Error(`not started, the run is stopping: ${cmd}`);
  const child = spawn(cmd, args, { ...opts, detached: true });
  if (child.pid === undefined) return child; // 'error' follows
  live.add(child);
  child.once('exit', () => {
    live.delete(child);
    signalGroup(child, 'SIGKILL');
  });
  return child;
}

// Ends one child's group now: SIGTERM, then SIGKILL if it lingers.
function end(child) {
  signalGroup(child, 'SIGTERM');
  const t = setTimeout(() => signalGroup(child, 'SIGKILL'), GRACE_MS);
  t.unref();
  child.once('exit', () => clearTimeout(t));
}

// Runs a command to its end: resolves with { code, signal, stdout, stderr }.
// stdout and stderr are collected unless `stdio` says otherwise.
function run(cmd, args, opts = {}) {
  return new Promise((resolve, reject) => {
    const child = start(cmd, args, { stdio: ['ignore', 'pipe', 'pipe'], ...opts });
    let stdout = '';
    let stderr = '';
    child.stdout?.setEncoding('utf8').on('data', (d) => { stdout += d; });
    child.stderr?.setEncoding('utf8').on('data', (d) => { stderr += d; });
    child.once('error', reject);
    child.once('close', (code, signal) => resolve({ code, signal, stdout, stderr }));
  });
}

// Removes `file` (a folder with all it holds) when the run ends, however it
// ends; the function returned forgets it again.
function removeAtEnd(file) {
  removals.add(file);
  return () => removals.delete(file);
}

// A new folder under the system's temporary folder, removed when the run ends.
function tempDir(prefix) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), prefix));
  removeAtEnd(dir);
  return dir;
}

function removeAll() {
  for (const file of removals) fs.rmSync(file, { recursive: true, force: true });
  removals.clear();
}

function stop(signal) {
  if (stopping) return;
  stopping = signal;
  const count = live.size;
  for (const child of live) end(child);
  const finish = () => {
    removeAll();
    process.stderr.write(`\nstopped by ${signal}: ended ${count} running process group(s) and removed the run's temporary files\n`);
    process.removeAllListeners(signal);
    process.kill(process.pid, signal);
  };
  if (live.size === 0) return finish();
  const poll = setInterval(() => {
    if (live.size > 0) return;
    clearInterval(poll);
    finish();
  }, 20);
}

for (const signal of ['SIGINT', 'SIGTERM']) process.on(signal, () => stop(signal));
process.on('exit', removeAll);

module.exports = { start, end, run, tempDir, removeAtEnd, stopping: () => stopping };
