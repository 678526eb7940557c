'use strict';
// The module in several environments of one process: each load registers
// its own pair, and environments that end take nothing of the others with them.
const test = require('node:test');
const assert = require('node:assert/strict');
const { Worker } = require('node:worker_threads');
const { modulePath, runNode } = require('./common');

// Loads the module twice in its environment, uses both pairs and reports.
const WORKER_LOAD = `
  const { parentPort, workerData } = require('node:worker_threads');
  const drag = require(workerData.path);
  const again = { exports: {} };
  process.dlopen(again, workerData.path);
  const answers = new Set();
  for (let i = 0; i < 20000; i++) {
    answers.add(drag.isSupported()).add(drag.startDrag(i, i, i, i, i, i, i));
    answers.add(again.exports.isSupported(i)).add(again.exports.startDrag());
  }
  parentPort.postMessage({
    keys: Object.keys(drag),
    fresh: drag.startDrag !== again.exports.startDrag && drag.isSupported !== again.exports.isSupported,
    answers: [...answers],
  });
`;

function settle(worker) {
  return new Promise((resolve, reject) => {
    let message;
    worker.on('message', (m) => { message = m; });
    worker.on('error', reject);
    worker.on('exit', (code) => resolve({ code, message }));
  });
}

test('main thread and workers at once each register a working pair of their own', async (t) => {
  const main = require(modulePath);
  const workers = Array.from({ length: 8 }, () =>
    new Worker(WORKER_LOAD, { eval: true, workerData: { path: modulePath } }));
  t.after(() => Promise.all(workers.map((w) => w.terminate())));
  // The main thread keeps calling while the workers load and call; a wrong
  // answer is kept for the end, since a throw in a timer would escape the test.
  const wrong = [];
  const spin = setInterval(() => {
    const answer = main.startDrag(1, 2, 3, 4, 5, 6, 7);
    if (answer !== false) wrong.push(answer);
  }, 1);
  t.after(() => clearInterval(spin));
  const results = await Promise.all(workers.map(settle));
  for (const { code, message } of results) {
    assert.equal(code, 0);
    assert.deepEqual(message, { keys: ['startDrag', 'isSupported'], fresh: true, answers: [false] });
  }
  assert.deepEqual(wrong, []);
  assert.equal(main.isSupported(), false);
});

// Each way a worker can end after it has loaded the module, and what its
// exit then looks like.
const ENDINGS = [
  { how: 'returns normally', body: '', code: 0 },
  { how: 'calls process.exit', body: 'process.exit(3);', code: 3 },
  { how: 'throws', body: 'throw new Error("worker failed");', code: 1, error: 'worker failed' },
  { how: 'is terminated', body: 'setInterval(() => drag.startDrag(), 0);', code: 1, terminate: true },
];

for (const { how, body, code, error, terminate } of ENDINGS) {
  test(`a worker that ${how} leaves the main thread's functions working`, async (t) => {
    const main = require(modulePath);
    const worker = new Worker(`
      const { parentPort, workerData } = require('node:worker_threads');
      const drag = require(workerData.path);
      parentPort.postMessage(drag.isSupported());
      ${body}
    `, { eval: true, workerData: { path: modulePath } });
    t.after(() => worker.terminate());
    let thrown;
    worker.on('error', (e) => { thrown = e; });
    const exited = new Promise((resolve) => worker.on('exit', resolve));
    // A worker that dies before it answers ends the wait too.
    const answer = await Promise.race([
      new Promise((resolve) => worker.once('message', resolve)),
      exited.then((c) => `exited ${c} without an answer: ${thrown?.message}`),
    ]);
    assert.equal(answer, false);
    if (terminate) await worker.terminate();
    assert.equal(await exited, code);
    assert.equal(thrown?.message, error);
    assert.equal(main.isSupported(), false);
    assert.equal(main.startDrag(...Array(9).fill(0)), false);
  });
}

test('workers terminated mid-call or mid-load leave the process and the main thread working', () => {
  // Termination can land inside registration, where the host refuses every
  // step and even the throw; the process must carry on. Own process, so a
  // crash shows as its exit status.
  const r = runNode(`
    const assert = require('node:assert/strict');
    const { Worker } = require('node:worker_threads');
    const path = process.env.DRAG_MODULE;
    const main = require(path);
    const BODIES = [
      // Loads over and over: termination lands in or around registration.
      'for (;;) { const m = { exports: {} }; process.dlopen(m, path); m.exports.startDrag(); }',
      // Calls over and over, with and without the heap array of arguments.
      'const d = require(path); for (let i = 0; ; i++) { d.isSupported(); d.startDrag(i,i,i,i,i,i,i,i); }',
    ];
    (async () => {
      let rounds = 0;
      for (let round = 0; round < 60; round++) {
        const body = BODIES[round % BODIES.length];
        const w = new Worker('const path = require("node:worker_threads").workerData; ' + body,
          { eval: true, workerData: path });
        const exited = new Promise((resolve) => w.on('exit', resolve));
        w.on('error', (e) => { console.error('worker error', e); process.exitCode = 1; });
        await new Promise((resolve) => setTimeout(resolve, round % 15));
        await w.terminate();
        await exited;
        assert.equal(main.isSupported(), false);
        rounds++;
      }
      console.log('rounds', rounds);
    })();
  `, { timeout: 120000 });
  assert.equal(r.stderr, '');
  assert.equal(r.stdout, 'rounds 60\n');
  assert.equal(r.status, 0);
});
