'use strict';
// Registration inside a real Node.js, clean and with each of its steps made
// to fail: what it releases, what it still tries, what require throws.
const assert = require('node:assert/strict');
const { describe, it } = require('node:test');
const { run, judge } = require('./harness');

// Loads the module, lets go of it and collects, so that records left to
// finalizers are released before the child reports.
async function loadAndCollect(h, args) {
  let boom;
  if (args && args.setter) {
    boom = args.thrown === 'string' ? 'boom' : new RangeError('boom');
    Object.defineProperty(Object.prototype, args.setter, {
      set() { throw boom; },
      configurable: true,
    });
  }
  h.mark('load');
  let r = h.load();
  h.mark('loaded');
  const out = {
    thrown: r.thrown === undefined ? null : h.describe(r.thrown),
    thrownIsSetters: boom !== undefined && r.thrown === boom,
    returnedGiven: r.module.exports === r.given,
    keys: Object.keys(r.given),
    cached: r.cached,
  };
  if (args && args.setter) delete Object.prototype[args.setter];
  r = null;
  await h.collect();
  h.mark('collected');
  return out;
}

// The failure's own count of the whole error path: one error built (or
// taken from a setter), then every later refusal rethrows the pending one.
function errorPath(rec) {
  return {
    built: rec.ops('napi_create_error', 'napi_create_type_error').length,
    retaken: rec.ops('napi_get_and_clear_last_exception').length,
    throws: rec.ops('napi_throw').map((e) => e.status),
  };
}

describe('clean registration', () => {
  it('creates, attaches and sets each function in turn, then calls make one host call each', async () => {
    const child = await run(async (h) => {
      h.mark('load');
      const r = h.load();
      h.mark('loaded');
      const a = r.exports.startDrag();
      h.mark('called startDrag');
      const b = r.exports.isSupported();
      h.mark('called isSupported');
      return { keys: Object.keys(r.exports), same: r.exports === r.given, answers: [a, b] };
    });
    await judge(child, () => {
      assert.equal(child.status, 0);
      assert.deepEqual(child.result.value, { keys: ['startDrag', 'isSupported'], same: true, answers: [false, false] });
      const reg = child.record.between('load', 'loaded');
      assert.deepEqual(reg.steps(), [
        'new 16 A', 'create A 0', 'finalize A 0', 'set startDrag 0',
        'new 16 B', 'create B 0', 'finalize B 0', 'set isSupported 0',
      ]);
      // Nothing else of Node-API: no error path ran.
      assert.deepEqual(reg.napi().map((e) => e.op), [
        'napi_create_function', 'napi_add_finalizer', 'napi_set_named_property',
        'napi_create_function', 'napi_add_finalizer', 'napi_set_named_property',
      ]);
      const [c1, c2] = reg.ops('napi_create_function');
      const [f1, f2] = reg.ops('napi_add_finalizer');
      const [n1, n2] = reg.ops('new');
      for (const [c, f, n] of [[c1, f1, n1], [c2, f2, n2]]) {
        assert.equal(c.name, '-', 'created with no name');
        assert.equal(c.len, 'auto');
        assert.equal(c.data, n.addr, 'the record is the function data');
        assert.equal(f.data, n.addr, 'the record is what the finalizer frees');
        assert.equal(f.hint, '0x0');
        assert.equal(f.ref, '0', 'no reference asked for');
      }
      assert.equal(c1.cb, c2.cb, 'one trampoline for both');
      assert.equal(f1.cb, f2.cb, 'one finalizer for both');
      assert.notEqual(n1.addr, n2.addr);
      for (const [from, to] of [['loaded', 'called startDrag'], ['called startDrag', 'called isSupported']]) {
        const call = child.record.between(from, to);
        assert.deepEqual(call.entries.map((e) => [e.op, e.status]), [['napi_get_cb_info', 0], ['napi_get_boolean', 0]]);
      }
    });
  });
});

// One row per step that can fail. `steps` is registration itself; `later` is
// what the finalizers release once the functions are collected.
const rows = [
  {
    fault: 'napi_create_function#1=9',
    steps: ['new 16 A', 'create A 9!', 'delete A', 'set startDrag empty 10',
      'new 16 B', 'create B 10', 'delete B', 'set isSupported empty 10'],
    keys: [], later: [],
  },
  {
    fault: 'napi_add_finalizer#1=9',
    steps: ['new 16 A', 'create A 0', 'finalize A 9!', 'delete A', 'set startDrag empty 10',
      'new 16 B', 'create B 10', 'delete B', 'set isSupported empty 10'],
    keys: [], later: [],
  },
  {
    fault: 'napi_set_named_property#1=9',
    steps: ['new 16 A', 'create A 0', 'finalize A 0', 'set startDrag 9!',
      'new 16 B', 'create B 10', 'delete B', 'set isSupported empty 10'],
    keys: [], later: ['delete A'],
  },
  {
    fault: 'napi_create_function#2=9',
    steps: ['new 16 A', 'create A 0', 'finalize A 0', 'set startDrag 0',
      'new 16 B', 'create B 9!', 'delete B', 'set isSupported empty 10'],
    keys: ['startDrag'], later: ['delete A'],
  },
  {
    fault: 'napi_add_finalizer#2=9',
    steps: ['new 16 A', 'create A 0', 'finalize A 0', 'set startDrag 0',
      'new 16 B', 'create B 0', 'finalize B 9!', 'delete B', 'set isSupported empty 10'],
    keys: ['startDrag'], later: ['delete A'],
  },
  {
    fault: 'napi_set_named_property#2=9',
    steps: ['new 16 A', 'create A 0', 'finalize A 0', 'set startDrag 0',
      'new 16 B', 'create B 0', 'finalize B 0', 'set isSupported 9!'],
    keys: ['startDrag'], later: ['delete A', 'delete B'],
  },
];

describe('a failed registration step', { concurrency: true }, () => {
  for (const row of rows) {
    it(`${row.fault}: releases, goes on, and require throws that failure`, async () => {
      const message = `injected at ${row.fault}`;
      const child = await run(loadAndCollect, { fault: row.fault, message, execArgv: ['--expose-gc'] });
      await judge(child, () => {
        assert.equal(child.status, 0);
        assert.deepEqual(child.result.value, {
          thrown: { type: 'Error', message, ownKeys: ['stack', 'message'] },
          thrownIsSetters: false,
          returnedGiven: true,
          keys: row.keys,
          cached: false,
        });
        const reg = child.record.between('load', 'loaded');
        assert.deepEqual(reg.steps(), row.steps);
        // One error built, for the injected failure; each later refusal took
        // that pending exception and threw it again.
        const refused = reg.napi().filter((e) => e.status === 10 && !e.injected).length;
        assert.deepEqual(errorPath(reg), { built: 1, retaken: refused, throws: Array(refused + 1).fill(0) });
        const all = child.record.between('load', 'collected').steps();
        assert.deepEqual(all.slice(row.steps.length).sort(), row.later);
        const { all: records, stray } = child.record.lifetimes();
        assert.deepEqual(stray, []);
        for (const rec of records) assert.ok(rec.freedAt !== undefined, `record ${rec.addr} released`);
      });
    });
  }
});

// Real host failures, nothing injected: a setter on the prototype chain
// throws while registration sets that name.
const setterRows = [
  {
    setter: 'isSupported', thrown: 'object',
    steps: ['new 16 A', 'create A 0', 'finalize A 0', 'set startDrag 0',
      'new 16 B', 'create B 0', 'finalize B 0', 'set isSupported refused'],
    keys: ['startDrag'], later: ['delete A', 'delete B'],
  },
  {
    setter: 'startDrag', thrown: 'object',
    steps: ['new 16 A', 'create A 0', 'finalize A 0', 'set startDrag refused',
      'new 16 B', 'create B 10', 'delete B', 'set isSupported empty 10'],
    keys: [], later: ['delete A'],
  },
  // A thrown primitive cannot be referenced; the error path wraps it and
  // still throws the very value.
  {
    setter: 'isSupported', thrown: 'string',
    steps: ['new 16 A', 'create A 0', 'finalize A 0', 'set startDrag 0',
      'new 16 B', 'create B 0', 'finalize B 0', 'set isSupported refused'],
    keys: ['startDrag'], later: ['delete A', 'delete B'],
  },
];

describe('a setter that throws during registration', { concurrency: true }, () => {
  for (const row of setterRows) {
    it(`on "${row.setter}", throwing a ${row.thrown}: its own exception is what require throws`, async () => {
      const child = await run(loadAndCollect, { args: row, execArgv: ['--expose-gc'] });
      await judge(child, () => {
        assert.equal(child.status, 0);
        const v = child.result.value;
        assert.equal(v.thrownIsSetters, true);
        assert.deepEqual([v.returnedGiven, v.keys, v.cached], [true, row.keys, false]);
        const reg = child.record.between('load', 'loaded');
        // Node.js 20 reports such a set as 9, later versions as 10.
        const refused = (s) => s.replace(/^(set \w+) (9|10)$/, '$1 refused');
        assert.deepEqual(reg.steps().map(refused), row.steps);
        assert.equal(errorPath(reg).built, 0, 'no error of its own is built');
        assert.deepEqual(child.record.between('loaded', 'collected').steps().sort(), row.later);
      });
    });
  }
});

describe('a terminating environment', { concurrency: true }, () => {
  it('injected: creation, sets and throws all refused with 10; registration returns and releases both records', async () => {
    const child = await run(loadAndCollect, {
      fault: 'napi_create_function#1+=10,napi_set_named_property#1+=10,napi_throw#1+=10',
      execArgv: ['--expose-gc'],
    });
    await judge(child, () => {
      assert.equal(child.status, 0);
      assert.deepEqual(child.result.value, { thrown: null, thrownIsSetters: false, returnedGiven: true, keys: [], cached: true });
      const reg = child.record.between('load', 'loaded');
      assert.deepEqual(reg.steps(), [
        'new 16 A', 'create A 10!', 'delete A', 'set startDrag empty 10!',
        'new 16 B', 'create B 10!', 'delete B', 'set isSupported empty 10!',
      ]);
      // Each failure built its error, found nothing pending and had its throw
      // refused; nothing ended the process.
      assert.deepEqual(errorPath(reg), { built: 4, retaken: 0, throws: [10, 10, 10, 10] });
      assert.ok(reg.ops('napi_is_exception_pending').every((e) => e.pending === '0'));
      assert.deepEqual(child.record.ops('napi_fatal_error'), []);
      assert.deepEqual(child.record.between('loaded').steps(), []);
    });
  });

  it('real: a worker terminated while registration runs', async () => {
    // The first napi_create_function waits (DRAG_FAULT_PAUSE) until the main
    // thread has terminated the worker, then goes on to the host.
    const child = await run(async (h) => {
      const fs = require('node:fs');
      const w = h.startWorker((h2) => {
        h2.mark('worker load');
        const r = h2.load();
        h2.mark(`worker loaded ${r.thrown === undefined ? 'no throw' : 'threw'}`);
      });
      const record = process.env.DRAG_FAULT_RECORD;
      while (!fs.readFileSync(record, 'utf8').includes(' pause ')) await h.turn();
      const stopped = w.worker.terminate();
      h.mark('terminating');
      fs.writeFileSync(process.env.DRAG_FAULT_GO, '');
      const code = await stopped;
      h.mark('terminated');
      return { code };
    }, { pause: 'napi_create_function#1' });
    await judge(child, () => {
      assert.equal(child.status, 0);
      assert.deepEqual(child.result.value, { code: 1 });
      const reg = child.record.between('terminating', 'terminated');
      assert.deepEqual(reg.steps(), [
        'create A 10', 'delete A', 'set startDrag empty 10',
        'new 16 B', 'create B 10', 'delete B', 'set isSupported empty 10',
      ]);
      assert.deepEqual(reg.ops('napi_throw').map((e) => e.status), [10, 10, 10, 10]);
      assert.deepEqual(child.record.ops('napi_fatal_error'), []);
      const { all, stray } = child.record.lifetimes();
      assert.deepEqual(stray, []);
      assert.equal(all.length, 2);
      for (const rec of all) assert.ok(rec.freedAt !== undefined && rec.freedTid === rec.tid);
    });
  });
});
