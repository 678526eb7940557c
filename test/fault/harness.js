'use strict';
// Runs a scenario in a child Node.js that loads drag_fault.node, and reads
// back what happened: exit status or signal, output, result and the record
// that the wrappers wrote (format in fault_wrap.cc).
const { spawn } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { buildDir } = require('../common');

const faultModule = path.join(buildDir, 'drag_fault.node');
const childJs = path.join(__dirname, 'child.js');

// Children run in parallel, but not all of a table at once.
let running = 0;
const waiting = [];
const limit = Math.max(2, os.availableParallelism());
async function slot() {
  if (running >= limit) await new Promise((resolve) => waiting.push(resolve));
  running++;
}
function release() {
  running--;
  if (waiting.length) waiting.shift()();
}

// `scenario(h, args)` runs in the child (see child.js for `h`); it must not
// close over anything of the test. Options: fault (DRAG_FAULT), message,
// noMessage, pause, execArgv, env.
async function run(scenario, opts = {}) {
  await slot();
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'drag-fault-'));
  try {
    const recordPath = path.join(dir, 'record');
    fs.writeFileSync(recordPath, '');
    const env = { ...process.env, DRAG_FAULT_RECORD: recordPath, DRAG_FAULT_MODULE: faultModule };
    for (const k of ['DRAG_FAULT', 'DRAG_FAULT_MESSAGE', 'DRAG_FAULT_NO_MESSAGE', 'DRAG_FAULT_PAUSE', 'DRAG_FAULT_GO']) delete env[k];
    if (opts.fault) env.DRAG_FAULT = opts.fault;
    if (opts.message !== undefined) env.DRAG_FAULT_MESSAGE = opts.message;
    if (opts.noMessage) env.DRAG_FAULT_NO_MESSAGE = '1';
    if (opts.pause) {
      env.DRAG_FAULT_PAUSE = opts.pause;
      env.DRAG_FAULT_GO = path.join(dir, 'go');
    }
    Object.assign(env, opts.env);
    const code = `require(${JSON.stringify(childJs)}).main(${scenario.toString()}, ${JSON.stringify(opts.args ?? null)})`;
    const child = spawn(process.execPath, [...(opts.execArgv ?? []), '-e', code], {
      cwd: dir, // a core file, if any, goes away with the rest
      env,
      stdio: ['ignore', 'pipe', 'pipe'],
      timeout: 60_000,
    });
    let stdout = '';
    let stderr = '';
    child.stdout.on('data', (d) => (stdout += d));
    child.stderr.on('data', (d) => (stderr += d));
    const [status, signal] = await new Promise((resolve) => child.on('close', (c, s) => resolve([c, s])));
    const m = /\nRESULT (.*)\n/.exec(stdout);
    const recordText = fs.readFileSync(recordPath, 'utf8');
    return {
      status,
      signal,
      stdout,
      stderr,
      result: m ? JSON.parse(m[1]) : undefined,
      recordText,
      record: new Record(parse(recordText)),
    };
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
    release();
  }
}

function parse(text) {
  return text.split('\n').filter(Boolean).map((line, index) => {
    const [tid, op, ...rest] = line.split(' ');
    const e = { index, line, tid, op };
    if (op === 'mark') {
      e.text = rest.join(' ');
    } else if (op === 'new' || op === 'new[]') {
      e.size = Number(rest[0]);
      e.addr = rest[1];
    } else if (op === 'delete' || op === 'delete[]') {
      e.addr = rest[0];
      if (rest[1] !== undefined) e.size = Number(rest[1]);
    } else if (op === 'pause') {
      e.name = rest[0];
    } else if (op === 'napi_fatal_error') {
      const s = rest.join(' ');
      [, e.at, e.msg] = /^- at=(\S*) msg=(.*)$/.exec(s);
    } else {
      e.injected = rest[0].endsWith('!');
      e.status = Number(rest[0].replace('!', ''));
      for (const kv of rest.slice(1)) {
        const i = kv.indexOf('=');
        e[kv.slice(0, i)] = kv.slice(i + 1);
      }
    }
    return e;
  });
}

const REGISTRATION = new Set(['new', 'delete', 'napi_create_function', 'napi_add_finalizer', 'napi_set_named_property']);

class Record {
  constructor(entries) {
    this.entries = entries;
  }

  mark(text) {
    const e = this.entries.find((x) => x.op === 'mark' && x.text === text);
    if (!e) throw new Error(`no mark "${text}" in the record`);
    return e.index;
  }

  // Entries after mark `from` and before mark `to` (either may be left out).
  between(from, to) {
    const a = from === undefined ? -1 : this.mark(from);
    const b = to === undefined ? Infinity : this.mark(to);
    return new Record(this.entries.filter((e) => e.index > a && e.index < b));
  }

  only(pred) {
    return new Record(this.entries.filter(pred));
  }

  ops(...names) {
    return this.entries.filter((e) => names.includes(e.op));
  }

  napi() {
    return this.entries.filter((e) => e.op.startsWith('napi_'));
  }

  tids() {
    return [...new Set(this.entries.filter((e) => e.tid !== '-').map((e) => e.tid))];
  }

  // The steps of registration as short lines, records named A, B, ... in
  // order of first appearance: "new 16 A", "create A 9!", "finalize A 0",
  // "set startDrag 0", "set isSupported empty 10", "delete A". An address
  // that is allocated again gets a new name.
  steps() {
    const names = new Map();
    let count = 0;
    const fresh = (addr) => {
      names.set(addr, String.fromCharCode(65 + count++));
      return names.get(addr);
    };
    const name = (addr) => names.get(addr) ?? fresh(addr);
    const st = (e) => `${e.status}${e.injected ? '!' : ''}`;
    return this.entries.filter((e) => REGISTRATION.has(e.op)).map((e) => {
      switch (e.op) {
        case 'new': return `new ${e.size} ${fresh(e.addr)}`;
        case 'delete': return `delete ${name(e.addr)}`;
        case 'napi_create_function': return `create ${name(e.data)} ${st(e)}`;
        case 'napi_add_finalizer': return `finalize ${name(e.data)} ${st(e)}`;
        default: return `set ${e.name}${e.value === '1' ? '' : ' empty'} ${st(e)}`;
      }
    });
  }

  // Every allocation paired with its release, by address in record order:
  // { kind, size, addr, tid, at, freedBy, freedTid, freedAt, freedKind }.
  // Releases that match no live allocation are in `stray`.
  lifetimes() {
    const live = new Map();
    const all = [];
    const stray = [];
    for (const e of this.entries) {
      if (e.op === 'new' || e.op === 'new[]') {
        const a = { kind: e.op, size: e.size, addr: e.addr, tid: e.tid, at: e.index };
        live.set(e.addr, a);
        all.push(a);
      } else if ((e.op === 'delete' || e.op === 'delete[]') && e.addr !== '0x0') {
        const a = live.get(e.addr);
        if (!a) {
          stray.push(e);
          continue;
        }
        live.delete(e.addr);
        Object.assign(a, { freedKind: e.op, freedTid: e.tid, freedAt: e.index });
      }
    }
    return { all, stray };
  }
}

// Adds the child's record and stderr to an assertion that fails.
async function judge(child, fn) {
  try {
    await fn();
  } catch (e) {
    e.message += `\n--- child exit ${child.status} ${child.signal}\n--- record\n${child.recordText}--- stderr\n${child.stderr}`;
    throw e;
  }
}

module.exports = { run, judge, faultModule };
