'use strict';
// valgrind memcheck over a real Node.js that loads drag.node in its main
// thread and in workers. V8 reports errors of its own (its conservative stack
// scan reads uninitialised words), so only what involves the module counts:
//   - a definitely lost block whose allocation stack passes through drag.node:
//     a record or call array the module made and never released, or host
//     memory the module asked for and never gave back;
//   - an invalid read, write or release with any frame in drag.node;
//   - an uninitialised value used in drag.node itself (its top frame).
// DRAG_MEMCHECK_MODULE names another module to check: drag_fault.node with
// DRAG_FAULT=napi_add_finalizer#1+=0 (finalizers never attached) shows the
// check catching lost records.
const assert = require('node:assert/strict');
const { spawn, spawnSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { it } = require('node:test');
const { modulePath } = require('../common');

const target = process.env.DRAG_MEMCHECK_MODULE || modulePath;
const hasValgrind = !spawnSync('valgrind', ['--version']).error;

const unescape = (s) => s.replace(/&lt;/g, '<').replace(/&gt;/g, '>').replace(/&quot;/g, '"').replace(/&apos;/g, "'").replace(/&amp;/g, '&');

function errors(xml) {
  return [...unescape(xml).matchAll(/<error>([\s\S]*?)<\/error>/g)].map(([, body]) => ({
    kind: /<kind>(.*?)<\/kind>/.exec(body)[1],
    what: (/<(?:what|text)>([\s\S]*?)<\/(?:what|text)>/.exec(body) || [])[1],
    objs: [...body.matchAll(/<obj>(.*?)<\/obj>/g)].map((m) => m[1]),
    fns: [...body.matchAll(/<fn>(.*?)<\/fn>/g)].map((m) => m[1]),
  }));
}

function theModules(e, real) {
  const inModule = (obj) => obj === real;
  if (e.kind === 'Leak_DefinitelyLost') return e.objs.some(inModule);
  if (e.kind.startsWith('Leak_')) return false;
  if (/^(UninitValue|UninitCondition|SyscallParam)$/.test(e.kind)) return inModule(e.objs[0]);
  return e.objs.some(inModule);
}

it('memcheck: no leak and no invalid access of the module, main thread and workers', { skip: !hasValgrind && 'valgrind is not installed' }, async () => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'drag-memcheck-'));
  try {
    const xmlFile = path.join(dir, 'memcheck.xml');
    // Its timeout ends valgrind well before the runner's limit for the file.
    const child = spawn('valgrind', [
      // No vgdb: its pipes would outlive a valgrind that is killed.
      '--tool=memcheck', '--vgdb=no', '--leak-check=full', '--show-leak-kinds=definite', '--errors-for-leak-kinds=definite',
      '--num-callers=40', '--smc-check=all-non-file', '--xml=yes', `--xml-file=${xmlFile}`,
      process.execPath, '--expose-gc', path.join(__dirname, 'memcheck-child.js'), fs.realpathSync(target),
    ], { cwd: dir, stdio: ['ignore', 'pipe', 'pipe'], timeout: 200_000 });
    let stdout = '';
    let stderr = '';
    child.stdout.on('data', (d) => (stdout += d));
    child.stderr.on('data', (d) => (stderr += d));
    const status = await new Promise((resolve) => child.on('close', resolve));
    assert.equal(status, 0, stderr);
    // It ran to the end: every call answered, every worker exited.
    assert.deepEqual(JSON.parse(stdout.trim().split('\n').at(-1)), {
      answers: [false, false, false, false, false],
      replies: Array(3).fill([false, false, false, false, false]),
      codes: [0, 0, 1],
    });
    const xml = fs.readFileSync(xmlFile, 'utf8');
    assert.match(xml, /<state>FINISHED<\/state>/);
    const real = fs.realpathSync(target);
    const bad = errors(xml).filter((e) => theModules(e, real));
    assert.deepEqual(bad.map((e) => `${e.kind}: ${e.what}\n    ${e.fns.slice(0, 8).join('\n    ')}`), []);
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
});
