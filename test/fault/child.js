'use strict';
// Runs inside a fault test's child Node.js, and inside its workers: the
// helpers a scenario gets, and the way its result gets back to the test.
const fs = require('node:fs');
const { Worker, isMainThread, parentPort, workerData } = require('node:worker_threads');
const { setImmediate: turn } = require('node:timers/promises');

const record = process.env.DRAG_FAULT_RECORD;
const modulePath = process.env.DRAG_FAULT_MODULE;

// A line of the record, written in order with the module's own lines.
function mark(text) {
  fs.appendFileSync(record, `- mark ${text}\n`);
}

// A thrown value as the test sees it.
function describe(e) {
  if (e === null || typeof e !== 'object') return { value: String(e) };
  const proto = Object.getPrototypeOf(e);
  return {
    type: proto && proto.constructor ? proto.constructor.name : null,
    message: e.message,
    ownKeys: Reflect.ownKeys(e).map(String),
  };
}

// require()s the module, keeping hold of the exports object that the host
// hands to registration, so that a failed load can be looked at too. The cache
// entry (and this module's link to it) is dropped afterwards, so that the
// functions can be collected and the next load registers again, in a new
// environment of the same thread.
function load() {
  const dlopen = process.dlopen;
  let loaded;
  let given;
  process.dlopen = function (m, ...rest) {
    loaded = m;
    given = m.exports;
    return dlopen.call(this, m, ...rest);
  };
  const out = {};
  try {
    out.exports = require(modulePath);
  } catch (e) {
    out.thrown = e;
  } finally {
    process.dlopen = dlopen;
  }
  out.cached = require.cache[modulePath] !== undefined;
  delete require.cache[modulePath];
  const i = module.children.indexOf(loaded);
  if (i !== -1) module.children.splice(i, 1);
  out.given = given;
  out.module = loaded;
  return out;
}

// Collections and event-loop turns, each marked, so a test can tell when a
// finalizer ran: never inside a gc(), only in a turn after it.
async function collect(rounds = 6, label = '') {
  for (let i = 0; i < rounds; i++) {
    globalThis.gc();
    mark(`${label}gc ${i}`);
    await turn();
    mark(`${label}turn ${i}`);
  }
}

// Runs a scenario function in a worker thread. `result` settles with what it
// returned (or threw), `exit` with the worker's exit code.
function startWorker(fn, args) {
  const worker = new Worker(__filename, { workerData: { src: fn.toString(), args } });
  const result = new Promise((resolve, reject) => {
    worker.once('message', (m) => (m.error ? reject(Object.assign(new Error(), m.error)) : resolve(m.value)));
    worker.once('error', reject);
  });
  result.catch(() => {});
  const exit = new Promise((resolve) => worker.once('exit', resolve));
  return { worker, result, exit };
}

// Resolves once another thread has written the mark `text` to the record.
function waitForMark(text) {
  return new Promise((resolve) => {
    const t = setInterval(() => {
      if (fs.readFileSync(record, 'utf8').includes(`mark ${text}\n`)) {
        clearInterval(t);
        resolve();
      }
    }, 5);
  });
}

const helpers = { mark, describe, load, collect, startWorker, turn, waitForMark, modulePath };

async function settle(fn, args) {
  try {
    return { value: await fn(helpers, args) };
  } catch (e) {
    return { error: describe(e) };
  }
}

// In the child's main thread: run the scenario and print its result.
async function main(fn, args) {
  const result = await settle(fn, args);
  process.stdout.write(`\nRESULT ${JSON.stringify(result)}\n`);
}

if (!isMainThread && workerData && workerData.src) {
  // The scenario is evaluated at global scope, where a worker has no require.
  globalThis.require = require;
  // eslint-disable-next-line no-eval
  const fn = (0, eval)(`(${workerData.src})`);
  settle(fn, workerData.args).then((r) => parentPort.postMessage(r));
}

module.exports = { main };
