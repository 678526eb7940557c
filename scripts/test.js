'use strict';
// Builds drag.node with the test-only programs, then runs every *.test.js
// under test/ with node's test runner, once under the machine's own Node.js
// and once under each pinned host from hosts/. Files are listed explicitly so
// fixtures beside the tests are never taken for tests. The tests spawn their
// children with process.execPath, so each run stays on its host throughout.
//
// Each file runs in a process group of its own and gets FILE_LIMIT_S seconds:
// a file still running then (a test that left a worker or a timer behind) is
// ended with all it started and fails by name, so nothing can stall the run.
// Its temporary files go to a folder of the run's, removed at the end; Ctrl-C
// or SIGTERM ends every group and removes them too (see lifetime.js).
//
// Choose hosts with DRAG_HOST or arguments: `DRAG_HOST=24 npm test`,
// `npm test -- system 26`. DRAG_HOSTS_REQUIRED=1 makes a host that cannot be
// installed or run fail the run instead of being skipped. DRAG_BUILD_DIR
// names another build tree to build and test.
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { pinnedHosts, prepareHosts } = require('./hosts');
const lifetime = require('./lifetime');

const root = path.join(__dirname, '..');

// Enough for the valgrind file on a busy machine, where it takes about 25 s
// on a quiet one; the file's own child timeouts stay below it.
const FILE_LIMIT_S = 240;

function testFiles() {
  return fs.readdirSync(path.join(root, 'test'), { recursive: true })
    .filter((f) => f.endsWith('.test.js'))
    .sort()
    .map((f) => path.join('test', f));
}

const systemHost = {
  name: 'system',
  version: process.versions.node,
  bin: process.execPath,
};

// Accepts 'system', 'node24', '24', a comma-separated list, or 'all'.
function chooseHosts(words) {
  const pinned = pinnedHosts().map((h) => h.name);
  const all = ['system', ...pinned];
  const wanted = words.flatMap((w) => w.split(',')).map((w) => w.trim()).filter(Boolean);
  if (wanted.length === 0 || wanted.includes('all')) return all;
  const sysMajor = systemHost.version.split('.')[0];
  const picked = [];
  for (const w of wanted) {
    let name = null;
    if (w === 'system' || w === sysMajor || w === `node${sysMajor}`) name = 'system';
    else if (pinned.includes(w)) name = w;
    else if (pinned.includes(`node${w}`)) name = `node${w}`;
    if (!name) {
      console.error(`unknown host "${w}"; choose from: ${all.join(', ')} (or a major version)`);
      process.exit(2);
    }
    if (!picked.includes(name)) picked.push(name);
  }
  return all.filter((n) => picked.includes(n));
}

// The build tree the tests read (test/common.js), with the test-only targets.
async function build(cores) {
  const dir = process.env.DRAG_BUILD_DIR || 'build';
  const steps = [
    ['-S', '.', '-B', dir, '-DCMAKE_BUILD_TYPE=Release', '-DDRAG_TESTING=ON'],
    ['--build', dir, '--parallel', String(cores)],
  ];
  for (const args of steps) {
    const r = await lifetime.run('cmake', args, { cwd: root, stdio: 'inherit' });
    if (r.code !== 0) throw new Error(`cmake ${args.join(' ')} failed`);
  }
}

// What one file's TAP says: node ends it with "# pass N", "# fail N", ...
// A file that was ended early has no such block; its test lines still tell
// what ran.
function readTap(file) {
  let text;
  try {
    text = fs.readFileSync(file, 'utf8');
  } catch {
    text = '';
  }
  const count = (key) => {
    const m = new RegExp(`^# ${key} (\\d+)$`, 'm').exec(text);
    return m ? Number(m[1]) : null;
  };
  const failures = [];
  let passed = 0;
  let failed = 0;
  let skipped = 0;
  for (const line of text.split('\n')) {
    const m = /^(\s*)(not ok|ok) \d+ - (.*)$/.exec(line);
    if (!m) continue;
    const todo = / # (TODO|SKIP)\b/.test(m[3]);
    if (m[2] === 'not ok' && !todo) failures.push(`${m[1]}${m[3]}`);
    if (m[1] !== '') continue;
    if (todo) skipped++;
    else if (m[2] === 'ok') passed++;
    else failed++;
  }
  const complete = count('pass') !== null && count('fail') !== null;
  if (complete) {
    passed = count('pass');
    failed = count('fail') + (count('cancelled') || 0);
    skipped = (count('skipped') || 0) + (count('todo') || 0);
  }
  return { complete, passed, failed, skipped, failures };
}

const SPEC_COUNTS = /^\u2139 (tests|suites|pass|fail|cancelled|skipped|todo|duration_ms) [\d.]+$/;

// Runs one file under one host; resolves with its output lines and counts.
function runFile(host, file, { tap, env }) {
  const args = ['--test',
    '--test-reporter=spec', '--test-reporter-destination=stdout',
    '--test-reporter=tap', `--test-reporter-destination=${tap}`,
    file];
  const lines = [];
  const started = Date.now();
  return new Promise((resolve) => {
    const child = lifetime.start(host.bin, args, { cwd: root, env, stdio: ['ignore', 'pipe', 'pipe'] });
    let timedOut = false;
    const timer = setTimeout(() => {
      timedOut = true;
      lifetime.end(child);
    }, FILE_LIMIT_S * 1000);
    for (const stream of [child.stdout, child.stderr]) {
      let rest = '';
      stream.setEncoding('utf8');
      stream.on('data', (d) => {
        const parts = (rest + d).split('\n');
        rest = parts.pop();
        // The spec reporter's closing counts; the file's own line below
        // replaces them.
        lines.push(...parts.filter((l) => !SPEC_COUNTS.test(l)));
      });
      stream.on('end', () => { if (rest) lines.push(rest); });
    }
    child.on('error', (err) => {
      lines.push(`could not start ${host.bin}: ${err.message}`);
    });
    child.on('close', (code, signal) => {
      clearTimeout(timer);
      const seconds = (Date.now() - started) / 1000;
      const counts = readTap(tap);
      let problem = null;
      if (timedOut) problem = `still running after ${FILE_LIMIT_S} s, ended`;
      else if (!counts.complete) problem = signal ? `ended by ${signal}, no test summary` : 'no test summary from the runner';
      else if (code !== 0 && counts.failed === 0) problem = signal ? `ended by ${signal}` : `exited ${code} with no failed test`;
      if (problem) counts.failed += 1;
      const ok = !problem && code === 0 && counts.failed === 0;
      lines.push(`${file}: ${ok ? 'passed' : 'FAILED'} in ${seconds.toFixed(1)}s${problem ? ` (${problem})` : ''}`);
      resolve({ file, lines, ok, counts, problem });
    });
  });
}

// Runs the suite under one host, `concurrency` files at a time. Output lines
// carry the host's label and come a file at a time; with `live` off they are
// kept until the caller prints them, so hosts side by side don't interleave.
async function runHost(host, files, { concurrency, live, tmp }) {
  const label = `[${host.name}]`;
  const lines = [];
  const emit = (line) => {
    // A stopped run's files were cut short; what they printed means nothing.
    if (lifetime.stopping()) return;
    const out = `${label} ${line}`;
    if (live) console.log(out);
    else lines.push(out);
  };
  const env = { ...process.env };
  if (host.name !== 'system') {
    // Anything that calls `node` by name gets this host too.
    env.PATH = `${path.dirname(host.bin)}${path.delimiter}${env.PATH || ''}`;
    env.NODE = host.bin;
  }
  // Every temporary file of the tests, valgrind's included, lands in the run's
  // folder.
  env.TMPDIR = path.join(tmp, host.name);
  fs.mkdirSync(env.TMPDIR);
  const taps = path.join(tmp, `${host.name}-tap`);
  fs.mkdirSync(taps);

  const started = Date.now();
  const results = [];
  let next = 0;
  const worker = async () => {
    while (next < files.length && !lifetime.stopping()) {
      const i = next++;
      const tap = path.join(taps, `${i}.tap`);
      const r = await runFile(host, files[i], { tap, env });
      r.lines.forEach(emit);
      results.push(r);
    }
  };
  await Promise.all(Array.from({ length: Math.min(concurrency, files.length) }, worker));
  results.sort((a, b) => files.indexOf(a.file) - files.indexOf(b.file));

  const seconds = ((Date.now() - started) / 1000).toFixed(1);
  const counts = { passed: 0, failed: 0, skipped: 0, failures: [] };
  for (const r of results) {
    counts.passed += r.counts.passed;
    counts.failed += r.counts.failed;
    counts.skipped += r.counts.skipped;
    for (const f of r.counts.failures) counts.failures.push(`${r.file}: ${f}`);
    if (r.problem) counts.failures.push(`${r.file}: ${r.problem}`);
  }
  const ok = results.every((r) => r.ok);
  emit(`${ok ? 'passed' : 'FAILED'} on ${host.name} v${host.version} in ${seconds}s`);
  return { host, lines, ok, counts };
}

async function main() {
  const names = chooseHosts([process.env.DRAG_HOST || '', ...process.argv.slice(2)]);
  const files = testFiles();
  const cores = os.availableParallelism ? os.availableParallelism() : os.cpus().length;
  await build(cores);
  const pinnedNames = names.filter((n) => n !== 'system');
  const prepared = await prepareHosts(pinnedNames, (l) => console.log(`[hosts] ${l}`));
  if (lifetime.stopping()) return;
  const hosts = names.map((n) => (n === 'system' ? systemHost : prepared.find((h) => h.name === n)));
  const runnable = hosts.filter((h) => !h.skip);

  console.log(`test files: ${files.length ? files.join(' ') : '(none)'}`);
  console.log(`hosts: ${hosts.map((h) => `${h.name} ${h.skip ? '(skipped)' : `v${h.version}`}`).join(', ')}`);
  console.log(`each file may take up to ${FILE_LIMIT_S} s`);

  const jobs = Math.max(1, Math.min(Number(process.env.DRAG_HOST_JOBS) || runnable.length, runnable.length));
  // Hosts side by side share the cores; each gets its part for its files.
  const concurrency = Math.max(1, Math.floor((cores - 1) / jobs));
  const live = jobs === 1;
  const tmp = lifetime.tempDir('drag-test-');

  const results = new Map();
  if (files.length > 0 && runnable.length > 0) {
    // Blocks print in host order, each as soon as it and those before it end.
    let printed = 0;
    const flush = () => {
      while (printed < runnable.length && results.has(runnable[printed].name)) {
        const r = results.get(runnable[printed].name);
        if (!live) r.lines.forEach((l) => console.log(l));
        printed++;
      }
    };
    let next = 0;
    const worker = async () => {
      while (next < runnable.length) {
        const host = runnable[next++];
        results.set(host.name, await runHost(host, files, { concurrency, live, tmp }));
        flush();
      }
    };
    await Promise.all(Array.from({ length: jobs }, worker));
  }
  // A stopped run says so once, from lifetime.js, and prints no summary.
  if (lifetime.stopping()) return;

  const required = process.env.DRAG_HOSTS_REQUIRED === '1';
  const total = { passed: 0, failed: 0, skipped: 0 };
  let bad = false;
  const rows = [];
  for (const h of hosts) {
    const version = h.skip ? `v${h.version} (pinned)` : `v${h.version}`;
    // A host that never ran counts once in the closing line, as skipped, or
    // as failed when hosts are required; so does a file that broke without a
    // failed test. Neither can look like a pass.
    if (h.skip) {
      if (required) {
        bad = true;
        total.failed += 1;
      } else {
        total.skipped += 1;
      }
      rows.push([h.name, version, `host ${required ? 'missing' : 'skipped'}: ${h.skip}`]);
      continue;
    }
    const r = results.get(h.name);
    if (!r) {
      rows.push([h.name, version, 'no test files']);
      continue;
    }
    const c = r.counts;
    total.passed += c.passed;
    total.failed += c.failed;
    total.skipped += c.skipped;
    if (!r.ok) bad = true;
    let note = `${c.passed} passed, ${c.failed} failed, ${c.skipped} skipped`;
    if (h.name === 'node24') note += '  [stand-in for Electron 43]';
    rows.push([h.name, version, note]);
    for (const f of c.failures) rows.push(['', '', `  not ok on ${h.name}: ${f}`]);
  }
  if (runnable.length === 0) bad = true;

  const w0 = Math.max(...rows.map((r) => r[0].length));
  const w1 = Math.max(...rows.map((r) => r[1].length));
  console.log('\nsummary by host:');
  for (const [a, b, c] of rows) console.log(`  ${a.padEnd(w0)}  ${b.padEnd(w1)}  ${c}`.trimEnd());
  const failedHosts = hosts.filter((h) => (h.skip ? required : results.get(h.name) && !results.get(h.name).ok));
  if (failedHosts.length) console.log(`failed on: ${failedHosts.map((h) => h.name).join(', ')}`);
  if (runnable.length === 0) console.log('no host could run the suite');
  console.log(`${total.passed} passed, ${total.failed} failed, ${total.skipped} skipped`);
  process.exitCode = bad ? 1 : 0;
}

main().catch((err) => {
  if (lifetime.stopping()) return;
  console.error(err.message || err);
  process.exitCode = 1;
});
