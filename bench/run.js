'use strict';
// npm run bench [-- --quick] [-- --drag FILE] [-- --no-callgrind]
//
// Prints what drag.node costs against the same module hand-written on
// Node-API in C: time per call in every host found, instructions per call
// under callgrind, the time to dlopen it with and without the C++ runtime in
// the process, and its size. It prints figures and asserts nothing about
// them; --quick makes every part tiny, so CI can run it and keep it working.
//
// Every child runs through scripts/lifetime.js and every temporary file goes
// to one folder of the run's, so Ctrl-C or SIGTERM leaves nothing behind.
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { pinnedHosts } = require('../scripts/hosts');
const lifetime = require('../scripts/lifetime');

const root = path.join(__dirname, '..');
const args = process.argv.slice(2);
const quick = args.includes('--quick') || process.env.BENCH_QUICK === '1';
const withCallgrind = !args.includes('--no-callgrind');
const dragArg = args.indexOf('--drag');
const customDrag = dragArg >= 0 ? path.resolve(args[dragArg + 1]) : null;

const sizes = quick
  ? { rounds: 3, batch: 200, warmup: 200, loads: 3, counted: 50 }
  : { rounds: 300, batch: 20000, warmup: 200000, loads: 400, counted: 20000 };

// Runs a command to its end and resolves with what it printed.
async function run(cmd, argv, opts = {}) {
  const r = await lifetime.run(cmd, argv, { cwd: root, ...opts });
  if (r.code !== 0) {
    const how = r.signal ? `ended by ${r.signal}` : `exited ${r.code}`;
    throw new Error(`${cmd} ${argv.join(' ')} ${how}:\n${r.stdout}${r.stderr}`);
  }
  return r.stdout;
}

// --- builds ---------------------------------------------------------------

async function buildAll() {
  const quiet = { stdio: ['ignore', 'pipe', 'inherit'] };
  let dragFile = customDrag;
  if (!dragFile) {
    // The module that ships is the top-level build's; make it if it is
    // missing, and bring it up to date otherwise.
    const build = path.join(root, 'build');
    if (!fs.existsSync(path.join(build, 'CMakeCache.txt'))) {
      await run('cmake', ['-S', '.', '-B', 'build', '-DCMAKE_BUILD_TYPE=Release'], quiet);
    }
    await run('cmake', ['--build', 'build', '--target', 'drag'], quiet);
    dragFile = path.join(build, 'drag.node');
  }
  await run('cmake', ['-S', 'bench', '-B', 'build-bench', '-DCMAKE_BUILD_TYPE=Release'], quiet);
  await run('cmake', ['--build', 'build-bench'], quiet);
  const b = (f) => path.join(root, 'build-bench', f);
  return {
    modules: { drag: dragFile, baseline: b('baseline.node'), floor: b('floor.node') },
    probe: b('load_probe'),
    probeCxx: b('load_probe_cxx'),
  };
}

// --- hosts ----------------------------------------------------------------

// The machine's Node.js, then every host the hosts/ package pins, present or not.
async function findHosts() {
  const hosts = [{ name: 'node', bin: process.execPath, version: `v${process.versions.node}` }];
  const absent = [];
  for (const { name, bin } of pinnedHosts()) {
    const r = fs.existsSync(bin) ? await lifetime.run(bin, ['--version']) : { code: null };
    if (r.code === 0) hosts.push({ name, bin, version: r.stdout.trim() });
    else absent.push({ name, bin: path.relative(root, bin) });
  }
  return { hosts, absent };
}

// --- statistics -----------------------------------------------------------

function quantile(values, q) {
  const s = [...values].sort((a, b) => a - b);
  const pos = (s.length - 1) * q;
  const lo = Math.floor(pos);
  const hi = Math.ceil(pos);
  return s[lo] + (s[hi] - s[lo]) * (pos - lo);
}
const median = (v) => quantile(v, 0.5);

// Ratio of two variants timed in the same rounds: one ratio per round, so a
// slow stretch of the machine weighs on both sides alike.
function pairedRatio(a, b) {
  const r = a.map((x, i) => x / b[i]);
  return { median: median(r), p25: quantile(r, 0.25), p75: quantile(r, 0.75) };
}

// --- measurements ---------------------------------------------------------

const SHAPES = [
  { key: 'isSupported', label: 'isSupported()' },
  { key: 'startDrag', label: 'startDrag(7 args)' },
];
const NATIVE = ['drag', 'baseline', 'floor'];

async function timeCalls(host, modules) {
  const config = { modules, rounds: sizes.rounds, batch: sizes.batch, warmup: sizes.warmup };
  const out = await run(host.bin, [path.join(__dirname, 'calls.js'), 'time', JSON.stringify(config)]);
  const { samples } = JSON.parse(out);
  const result = {};
  for (const { key } of SHAPES) {
    const s = (name) => samples[`${key}/${name}`];
    result[key] = {
      ns: Object.fromEntries(['drag', 'baseline', 'floor', 'js'].map((n) => [n, median(s(n))])),
      ratio: pairedRatio(s('drag'), s('baseline')),
    };
  }
  return result;
}

// Instructions the host spends inside its Node-API callback wrapper (which
// holds the module's own code and every Node-API call it makes), per call.
// Two runs of different length cancel out the one-off costs such as the lazy
// binding of the first call.
const INVOKE = '_ZN6v8impl*FunctionCallbackWrapper6Invoke*';

// Runs argv under callgrind, counting only inside functions matching toggle;
// resolves to the instruction count.
let outputs = 0;
async function callgrind(toggle, argv) {
  const out = path.join(os.tmpdir(), `callgrind-${++outputs}.out`);
  // No vgdb: its pipes would outlive a valgrind that is killed.
  const r = await lifetime.run('valgrind', [
    '--tool=callgrind', '--vgdb=no', `--callgrind-out-file=${out}`, '--demangle=no',
    `--toggle-collect=${toggle}`, ...argv,
  ], { cwd: root });
  fs.rmSync(out, { force: true });
  const m = /Collected : (\d+)/.exec(r.stderr);
  if (r.code !== 0 || !m) throw new Error(`callgrind ${argv.join(' ')} failed:\n${r.stderr}`);
  return Number(m[1]);
}

// valgrind runs one thread at a time; several at once use the other cores.
async function runAll(tasks) {
  let next = 0;
  const width = Math.max(1, Math.min(tasks.length, Math.floor(os.availableParallelism() / 2)));
  await Promise.all(Array.from({ length: width }, async () => {
    while (next < tasks.length) await tasks[next++]();
  }));
}

function callgrindCalls(host, modules, variant, calls) {
  const config = JSON.stringify({ modules, variant, calls });
  return callgrind(INVOKE, [host.bin, path.join(__dirname, 'calls.js'), 'count', config]);
}

async function countInstructions(hosts, modules) {
  const jobs = [];
  for (const host of hosts) {
    for (const { key } of SHAPES) {
      for (const name of NATIVE) {
        jobs.push({ host, variant: `${key}/${name}` });
      }
    }
  }
  const n = sizes.counted;
  const tasks = [];
  for (const job of jobs) {
    tasks.push(() => callgrindCalls(job.host, modules, job.variant, n).then((v) => { job.short = v; }));
    tasks.push(() => callgrindCalls(job.host, modules, job.variant, 3 * n).then((v) => { job.long = v; }));
  }
  await runAll(tasks);
  const counts = new Map();
  // Nothing collected means the host's wrapper has no symbol to count under.
  for (const job of jobs) {
    counts.set(`${job.host.name} ${job.variant}`, job.long > 0 ? (job.long - job.short) / (2 * n) : NaN);
  }
  return counts;
}

function loadKinds(built) {
  const entry = (probe, file) => ({ probe, args: [file, 'entry'] });
  return [
    { key: 'drag/cxx', ...entry(built.probeCxx, built.modules.drag) },
    { key: 'drag/plain', ...entry(built.probe, built.modules.drag) },
    { key: 'baseline/cxx', ...entry(built.probeCxx, built.modules.baseline) },
    { key: 'baseline/plain', ...entry(built.probe, built.modules.baseline) },
    // What bringing the C++ runtime into a process costs by itself.
    { key: 'stdcxx/plain', probe: built.probe, args: ['libstdc++.so.6'] },
  ];
}

// One dlopen per fresh process; the kinds take turns so that drift in the
// machine's state falls on all of them alike.
async function timeLoads(built) {
  const kinds = loadKinds(built);
  const samples = Object.fromEntries(kinds.map((k) => [k.key, []]));
  // One untimed pass first, so every file is in the page cache.
  for (const k of kinds) await run(k.probe, k.args);
  for (let i = 0; i < sizes.loads; i++) {
    for (let j = 0; j < kinds.length; j++) {
      const k = kinds[(i + j) % kinds.length];
      samples[k.key].push(Number((await run(k.probe, k.args)).trim()) / 1000);
    }
  }
  const us = Object.fromEntries(Object.entries(samples).map(([k, v]) => [k, median(v)]));
  return {
    us,
    ratioCxx: pairedRatio(samples['drag/cxx'], samples['baseline/cxx']),
    ratioPlain: pairedRatio(samples['drag/plain'], samples['baseline/plain']),
  };
}

// The loader's own work in dlopen, in instructions: exact, but blind to the
// time the kernel spends mapping files.
async function countLoads(built) {
  const counts = {};
  await runAll(loadKinds(built).map((k) => () => callgrind('_dl_open', [k.probe, ...k.args])
    .then((v) => { counts[k.key] = v; })));
  return counts;
}

async function fileSizes(file) {
  const stripped = path.join(os.tmpdir(), 'stripped');
  await run('strip', ['--strip-all', '-o', stripped, file]);
  const s = { built: fs.statSync(file).size, stripped: fs.statSync(stripped).size };
  fs.rmSync(stripped, { force: true });
  return s;
}

// --- report ---------------------------------------------------------------

function machine() {
  let model = os.cpus()[0]?.model?.trim() || 'unknown CPU';
  const lscpu = spawnSync('lscpu', [], { encoding: 'utf8' });
  if (lscpu.status === 0) {
    const m = /^Model name:\s*(.+)$/m.exec(lscpu.stdout);
    if (m) model = m[1].trim();
  }
  return `${model}, ${os.availableParallelism()} cores, ${os.type()} ${os.release()}`;
}

const fmt = (x, d = 1) => (Number.isFinite(x) ? x.toFixed(d) : '-');
const fmtRatio = (r) => `${fmt(r.median, 3)} (${fmt(r.p25, 3)}-${fmt(r.p75, 3)})`;

// The first `left` columns are labels, the rest figures.
function table(header, rows, left = 2) {
  const all = [header, ...rows];
  const w = header.map((_, i) => Math.max(...all.map((r) => String(r[i]).length)));
  const line = (r) => r.map((c, i) => (i < left ? String(c).padEnd(w[i]) : String(c).padStart(w[i]))).join('  ');
  return [line(header), line(w.map((n) => '-'.repeat(n))), ...rows.map(line)].join('\n');
}

async function main() {
  // Every child, valgrind included, writes its temporary files here.
  process.env.TMPDIR = lifetime.tempDir('drag-bench-');
  const built = await buildAll();
  const { hosts, absent } = await findHosts();
  const rel = (f) => path.relative(root, f) || f;
  const hostLabel = (h) => `${h.name} ${h.version}`;
  const valgrind = withCallgrind && spawnSync('valgrind', ['--version']).status === 0;

  console.log(`drag benchmark${quick ? ' (quick: the figures mean nothing)' : ''}`);
  console.log(`machine: ${machine()}`);
  console.log(`module:  ${rel(built.modules.drag)}; C baseline: ${rel(built.modules.baseline)}`);
  console.log(`hosts:   ${hosts.map(hostLabel).join(', ')}`);
  if (absent.length) console.log(`absent:  ${absent.map((h) => `${h.name} (${h.bin})`).join(', ')}`);

  const timed = [];
  for (const host of [...hosts]) {
    try {
      timed.push({ host, t: await timeCalls(host, built.modules) });
    } catch (e) {
      // A host being reinstalled meanwhile is reported, not fatal.
      if (fs.existsSync(host.bin)) throw e;
      hosts.splice(hosts.indexOf(host), 1);
      console.log(`absent:  ${host.name} (gone during the run)`);
    }
  }
  console.log(`\nTime per call, ns: median of ${sizes.rounds} interleaved rounds of ${sizes.batch} calls`);
  console.log('(floor: napi_get_boolean alone; JS: a plain function, which V8 inlines;');
  console.log(' drag/baseline: median of the per-round ratios, p25-p75)');
  console.log(table(['host', 'call', 'drag', 'C baseline', 'floor', 'JS', 'drag/baseline'],
    timed.flatMap(({ host, t }) => SHAPES.map(({ key, label }) => {
      const r = t[key];
      return [hostLabel(host), label, fmt(r.ns.drag), fmt(r.ns.baseline), fmt(r.ns.floor),
        fmt(r.ns.js, 2), fmtRatio(r.ratio)];
    }))));

  if (valgrind) {
    // In quick mode only the machine's own host, to keep CI short.
    const counted = quick ? hosts.slice(0, 1) : hosts;
    const counts = await countInstructions(counted, built.modules);
    console.log('\nInstructions per call inside the host\'s Node-API callback wrapper (callgrind, exact)');
    console.log(table(['host', 'call', 'drag', 'C baseline', 'floor', 'drag/baseline'],
      counted.flatMap((host) => SHAPES.map(({ key, label }) => {
        const c = (n) => counts.get(`${host.name} ${key}/${n}`);
        return [hostLabel(host), label, fmt(c('drag'), 0), fmt(c('baseline'), 0), fmt(c('floor'), 0),
          fmt(c('drag') / c('baseline'), 3)];
      }))));
  } else {
    console.log('\nInstruction counts: skipped (no valgrind, or --no-callgrind)');
  }

  const load = await timeLoads(built);
  const us = load.us;
  console.log(`\nLoad: dlopen(RTLD_LAZY) in a fresh process, us, median of ${sizes.loads} runs`);
  console.log('(C++ runtime loaded: libstdc++ linked into the process, as in Node.js;');
  console.log(' none: a plain C process, as Electron, which links its C++ library statically)');
  console.log(table(['library', 'C++ runtime loaded', 'no C++ runtime'], [
    ['drag.node', fmt(us['drag/cxx']), fmt(us['drag/plain'])],
    ['C baseline', fmt(us['baseline/cxx']), fmt(us['baseline/plain'])],
    ['drag/baseline', fmtRatio(load.ratioCxx), fmtRatio(load.ratioPlain)],
    ['libstdc++.so.6 alone', '-', fmt(us['stdcxx/plain'])],
  ], 1));
  if (valgrind) {
    const c = await countLoads(built);
    console.log('\nLoad: instructions in the loader\'s dlopen (callgrind, exact; kernel time not counted)');
    console.log(table(['library', 'C++ runtime loaded', 'no C++ runtime'], [
      ['drag.node', c['drag/cxx'], c['drag/plain']],
      ['C baseline', c['baseline/cxx'], c['baseline/plain']],
      ['drag/baseline', fmt(c['drag/cxx'] / c['baseline/cxx'], 3), fmt(c['drag/plain'] / c['baseline/plain'], 3)],
      ['libstdc++.so.6 alone', '-', c['stdcxx/plain']],
    ], 1));
  }

  const size = await fileSizes(built.modules.drag);
  const baseSize = await fileSizes(built.modules.baseline);
  console.log('\nSize, bytes');
  console.log(table(['file', 'as built', 'stripped'], [
    ['drag.node', size.built, size.stripped],
    ['C baseline', baseSize.built, baseSize.stripped],
  ], 1));

  if (!quick) {
    console.log('\nTargets');
    for (const { host, t } of timed) {
      for (const { key, label } of SHAPES) {
        const r = t[key].ratio.median;
        console.log(`  ${hostLabel(host)} ${label}: drag/baseline ${fmt(r, 3)} <= 1.05: ${r <= 1.05 ? 'met' : 'not met'}`);
      }
    }
    const r = load.ratioPlain.median;
    console.log(`  load with no C++ runtime: drag/baseline ${fmt(r, 2)} <= 2: ${r <= 2 ? 'met' : 'not met'}`);
  }
}

main().catch((e) => {
  if (lifetime.stopping()) return;
  console.error(e.stack || String(e));
  process.exitCode = 1;
});
