'use strict';
// Run under valgrind by memcheck.test.js: loads the module given on the
// command line in the main thread and in three workers (one terminated while
// it still holds its functions), calls both functions with few and with many
// arguments, lets most of them be collected and exits on its own.
const { Worker } = require('node:worker_threads');
const { setImmediate: turn } = require('node:timers/promises');

const file = process.argv[2];

function exercise() {
  const m = { exports: {} };
  process.dlopen(m, file);
  const { startDrag, isSupported } = m.exports;
  const many = Array.from({ length: 20 }, (_, i) => ({ i }));
  return [startDrag(), isSupported(1), startDrag(...many), isSupported(...many.slice(0, 7))];
}

async function collect() {
  for (let i = 0; i < 4; i++) {
    globalThis.gc();
    await turn();
  }
}

const workerSource = `
  const { parentPort, workerData } = require('node:worker_threads');
  const { setImmediate: turn } = require('node:timers/promises');
  (async () => {
    const exercise = ${exercise.toString()};
    const file = workerData.file;
    const answers = exercise();
    const kept = { exports: {} };
    process.dlopen(kept, file);
    globalThis.gc();
    await turn();
    answers.push(kept.exports.isSupported(...Array(9).fill(0)));
    parentPort.postMessage(answers);
    if (workerData.hold) setInterval(() => kept, 1000);
  })();
`;

(async () => {
  const answers = exercise();
  const kept = { exports: {} };
  process.dlopen(kept, file);
  const workers = [false, false, true].map((hold) => new Worker(workerSource, { eval: true, workerData: { file, hold } }));
  const exits = workers.map((w) => new Promise((resolve) => w.once('exit', resolve)));
  const replies = await Promise.all(workers.map((w) => new Promise((resolve) => w.once('message', resolve))));
  await workers[2].terminate();
  const codes = await Promise.all(exits);
  await collect();
  answers.push(kept.exports.startDrag());
  console.log(JSON.stringify({ answers, replies, codes }));
})();
