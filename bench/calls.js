'use strict';
// Runs inside one host. Times calls of drag.node's functions against the same
// functions in hand-written C, a bare napi_get_boolean, and plain JavaScript,
// interleaved over many rounds, and prints what it measured as JSON.
//
//   node calls.js time JSON       JSON: { modules, rounds, batch, warmup }
//   node calls.js count JSON      JSON: { modules, variant, calls }: only makes
//                                 the calls, for an instruction counter to watch
const config = JSON.parse(process.argv[3]);

function load(file) {
  const module = { exports: {} };
  process.dlopen(module, file);
  return module.exports;
}

const drag = load(config.modules.drag);
const baseline = load(config.modules.baseline);
const floor = load(config.modules.floor).floor;

// The plain JavaScript functions answer the same; V8 may inline them, which is
// the point of comparison: what a call costs that never leaves JavaScript.
function jsIsSupported() { return false; }
// eslint-disable-next-line no-unused-vars
function jsStartDrag(a, b, c, d, e, f, g) { return false; }

const fns = {
  isSupported: {
    drag: drag.isSupported, baseline: baseline.isSupported, floor, js: jsIsSupported,
  },
  startDrag: {
    drag: drag.startDrag, baseline: baseline.startDrag, floor, js: jsStartDrag,
  },
};

// Seven arguments of mixed kinds, made once so the loop allocates nothing.
const ARGS = [{ files: ['a'] }, 'icon.png', 1, 2.5, null, undefined, () => {}];

// Each variant gets a loop of its own source text, so each call site sees only
// its own target and the JIT treats every variant alike.
function makeLoop(name, shape) {
  const call = shape === 'startDrag' ? 'fn(a[0], a[1], a[2], a[3], a[4], a[5], a[6])' : 'fn()';
  // Every answer is checked, so no call can be dropped as unused.
  return new Function('fn', 'a', 'n', `// ${shape} ${name}
    for (let i = 0; i < n; i++) {
      if (${call} !== false) throw new Error('${shape} ${name} did not answer false');
    }
  `);
}

const variants = [];
for (const shape of Object.keys(fns)) {
  for (const [name, fn] of Object.entries(fns[shape])) {
    if (typeof fn !== 'function') throw new Error(`${shape} ${name} is not a function`);
    variants.push({ key: `${shape}/${name}`, shape, name, fn, loop: makeLoop(name, shape) });
  }
}

if (process.argv[2] === 'count') {
  const v = variants.find((x) => x.key === config.variant);
  if (!v) throw new Error(`no variant ${config.variant}`);
  v.loop(v.fn, ARGS, config.calls);
  process.exit(0);
}

const { rounds, batch, warmup } = config;
for (const v of variants) v.loop(v.fn, ARGS, warmup);

const samples = Object.fromEntries(variants.map((v) => [v.key, []]));
for (let round = 0; round < rounds; round++) {
  // Rotate the order every round so no variant always runs first or last.
  for (let k = 0; k < variants.length; k++) {
    const v = variants[(round + k) % variants.length];
    const start = process.hrtime.bigint();
    v.loop(v.fn, ARGS, batch);
    const ns = Number(process.hrtime.bigint() - start);
    samples[v.key].push(ns / batch);
  }
}

process.stdout.write(JSON.stringify({ version: process.version, samples }));
