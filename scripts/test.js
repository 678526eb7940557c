'use strict';
// Runs every *.test.js under test/ with node's test runner, once under the
// machine's own Node.js and once under each pinned host from hosts/. Files are
// listed explicitly so fixtures beside the tests are never taken for tests.
// The tests spawn their children with process.execPath, so each run stays on
// its host throughout.
//
// Choose hosts with DRAG_HOST or arguments: `DRAG_HOST=24 npm test`,
// `npm test -- system 26`. DRAG_HOSTS_REQUIRED=1 makes a host that cannot be
// installed or run fail the run instead of being skipped.
const { spawn } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { pinnedHosts, prepareHosts } = require('./hosts');

const root = path.join(__dirname, '..');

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

// Node prints the same closing block in TAP on every line we run:
// "# pass N", "# fail N", ...
function readTap(file) {
  let text;
  try {
    text = fs.readFileSync(file, 'utf8');
  } catch {
    return null;
  }
  const count = (key) => {
    const m = new RegExp(`^# ${key} (\\d+)$`, 'm').exec(text);
    return m ? Number(m[1]) : null;
  };
  const pass = count('pass');
  const fail = count('fail');
  if (pass === null || fail === null) return null;
  const failures = [];
  for (const line of text.split('\n')) {
    const m = /^(\s*)not ok \d+ - (.*)$/.exec(line);
    if (m && !/ # TODO\b/.test(m[2])) failures.push(`${m[1]}${m[2]}`);
  }
  return {
    passed: pass,
    failed: fail + (count('cancelled') || 0),
    skipped: (count('skipped') || 0) + (count('todo') || 0),
    failures,
  };
}

// Runs the suite under one host. Output lines carry the host's label; with
// `live` off they are kept until the caller prints them, so hosts running side
// by side don't interleave.
function runHost(host, files, { concurrency, live, tmp }) {
  const label = `[${host.name}]`;
  const lines = [];
  const emit = (line) => {
    const out = `${label} ${line}`;
    if (live) console.log(out);
    else lines.push(out);
  };
  const tap = path.join(tmp, `${host.name}.tap`);
  const args = ['--test', `--test-concurrency=${concurrency}`,
    '--test-reporter=spec', '--test-reporter-destination=stdout',
    '--test-reporter=tap', `--test-reporter-destination=${tap}`,
    ...files];
  const env = { ...process.env };
  if (host.name !== 'system') {
    // Anything that calls `node` by name gets this host too.
    env.PATH = `${path.dirname(host.bin)}${path.delimiter}${env.PATH || ''}`;
    env.NODE = host.bin;
  }
  const started = Date.now();
  return new Promise((resolve) => {
    const child = spawn(host.bin, args, { cwd: root, env, stdio: ['ignore', 'pipe', 'pipe'] });
    for (const stream of [child.stdout, child.stderr]) {
      let rest = '';
      stream.setEncoding('utf8');
      stream.on('data', (d) => {
        const parts = (rest + d).split('\n');
        rest = parts.pop();
        parts.forEach(emit);
      });
      stream.on('end', () => { if (rest) emit(rest); });
    }
    child.on('error', (err) => {
      emit(`could not start ${host.bin}: ${err.message}`);
    });
    child.on('close', (code, signal) => {
      const seconds = ((Date.now() - started) / 1000).toFixed(1);
      const counts = readTap(tap);
      const result = { host, lines, seconds, code, signal, counts };
      if (!counts) result.problem = 'no test summary from the runner';
      else if (code !== 0 && counts.failed === 0) {
        result.problem = signal ? `ended by ${signal}` : `exited ${code} with no failed test`;
      }
      result.ok = code === 0 && !!counts && counts.failed === 0;
      emit(`${result.ok ? 'passed' : 'FAILED'} on ${host.name} v${host.version} in ${seconds}s`);
      resolve(result);
    });
  });
}

async function main() {
  const names = chooseHosts([process.env.DRAG_HOST || '', ...process.argv.slice(2)]);
  const files = testFiles();
  const pinnedNames = names.filter((n) => n !== 'system');
  const prepared = await prepareHosts(pinnedNames, (l) => console.log(`[hosts] ${l}`));
  const hosts = names.map((n) => (n === 'system' ? systemHost : prepared.find((h) => h.name === n)));
  const runnable = hosts.filter((h) => !h.skip);

  console.log(`test files: ${files.length ? files.join(' ') : '(none)'}`);
  console.log(`hosts: ${hosts.map((h) => `${h.name} ${h.skip ? '(skipped)' : `v${h.version}`}`).join(', ')}`);

  const jobs = Math.max(1, Math.min(Number(process.env.DRAG_HOST_JOBS) || runnable.length, runnable.length));
  const cores = os.availableParallelism ? os.availableParallelism() : os.cpus().length;
  // Hosts side by side share the cores; each gets its part for its files.
  const concurrency = Math.max(1, Math.floor((cores - 1) / jobs));
  const live = jobs === 1;
  const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'drag-test-'));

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
  fs.rmSync(tmp, { recursive: true, force: true });

  const required = process.env.DRAG_HOSTS_REQUIRED === '1';
  const total = { passed: 0, failed: 0, skipped: 0 };
  let bad = false;
  const rows = [];
  for (const h of hosts) {
    const version = h.skip ? `v${h.version} (pinned)` : `v${h.version}`;
    // A host that never ran counts once in the closing line, as skipped, or
    // as failed when hosts are required; so does a run that broke without a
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
    const c = r.counts || { passed: 0, failed: 0, skipped: 0, failures: [] };
    total.passed += c.passed;
    total.failed += r.ok || c.failed > 0 ? c.failed : 1;
    total.skipped += c.skipped;
    if (!r.ok) bad = true;
    let note = `${c.passed} passed, ${c.failed} failed, ${c.skipped} skipped`;
    if (r.problem) note += ` (${r.problem})`;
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
  console.error(err);
  process.exitCode = 1;
});
