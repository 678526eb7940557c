'use strict';
// A call of either function inside a real Node.js: what it asks of the host,
// what it allocates, and what a failing napi_get_boolean leaves behind.
const assert = require('node:assert/strict');
const { describe, it } = require('node:test');
const { run, judge } = require('./harness');

// Calls `fn` with `count` arguments, between marks.
async function callWith(h, { fn, count, times = 1 }) {
  const r = h.load();
  const args = Array.from({ length: count }, (_, i) => ({ i }));
  const out = [];
  for (let t = 0; t < times; t++) {
    h.mark(`call ${t}`);
    try {
      out.push({ value: r.exports[fn](...args) });
    } catch (e) {
      out.push({ thrown: h.describe(e) });
    }
    h.mark(`called ${t}`);
  }
  return out;
}

const short = (e) => {
  switch (e.op) {
    case 'napi_get_cb_info': return `cb_info ${e.status} room=${e.room} argc=${e.argc} argv=${e.argv} this=${e.this} data=${e.data}`;
    case 'napi_get_boolean': return `boolean ${e.status} value=${e.value}`;
    case 'new[]': case 'new': return `${e.op} ${e.size}`;
    default: return e.op;
  }
};

describe('arguments', { concurrency: true }, () => {
  for (const fn of ['startDrag', 'isSupported']) {
    for (const count of [0, 1, 6]) {
      it(`${fn} with ${count}: no allocation, one napi_get_cb_info, one napi_get_boolean`, async () => {
        const child = await run(callWith, { args: { fn, count } });
        await judge(child, () => {
          assert.deepEqual(child.result.value, [{ value: false }]);
          assert.deepEqual(child.record.between('call 0', 'called 0').entries.map(short), [
            `cb_info 0 room=6 argc=${count} argv=1 this=1 data=1`,
            'boolean 0 value=0',
          ]);
        });
      });
    }
    for (const count of [7, 8, 40]) {
      it(`${fn} with ${count}: one array of exactly ${count} handles, released after the native function returns`, async () => {
        const child = await run(callWith, { args: { fn, count } });
        await judge(child, () => {
          assert.deepEqual(child.result.value, [{ value: false }]);
          const call = child.record.between('call 0', 'called 0');
          assert.deepEqual(call.entries.map(short), [
            'cb_info 0 room=6 argc=' + count + ' argv=1 this=1 data=1',
            `new[] ${count * 8}`,
            // The second read asks for the arguments alone.
            `cb_info 0 room=${count} argc=${count} argv=1 this=0 data=0`,
            'boolean 0 value=0',
            'delete[]',
          ]);
          const [made, freed] = call.ops('new[]', 'delete[]');
          assert.equal(freed.addr, made.addr);
        });
      });
    }
  }
});

describe('a failing napi_get_boolean', { concurrency: true }, () => {
  const cases = [
    { fn: 'startDrag', code: 9, type: 'Error' },
    { fn: 'isSupported', code: 9, type: 'Error' },
    { fn: 'isSupported', code: 7, type: 'TypeError' },
  ];
  for (const { fn, code, type } of cases) {
    it(`${fn}, last error ${code}: the call throws, and the next answers false`, async () => {
      const message = `no boolean (${code})`;
      const child = await run(callWith, { fault: `napi_get_boolean#1=${code}`, message, args: { fn, count: 0, times: 2 } });
      await judge(child, () => {
        assert.equal(child.status, 0);
        assert.deepEqual(child.result.value, [
          { thrown: { type, message, ownKeys: ['stack', 'message'] } },
          { value: false },
        ]);
        const first = child.record.between('call 0', 'called 0');
        assert.deepEqual(first.ops('napi_get_boolean').map((e) => [e.status, e.injected]), [[code, true]]);
        assert.deepEqual(first.ops('napi_throw').map((e) => e.status), [0]);
        assert.deepEqual(first.ops('new', 'new[]', 'delete', 'delete[]'), []);
        assert.deepEqual(child.record.between('call 1', 'called 1').entries.map(short), [
          'cb_info 0 room=6 argc=0 argv=1 this=1 data=1',
          'boolean 0 value=0',
        ]);
      });
    });
  }

  it('with eight arguments: the call throws and the array is still released once', async () => {
    const child = await run(callWith, { fault: 'napi_get_boolean#1=9', args: { fn: 'startDrag', count: 8 } });
    await judge(child, () => {
      assert.deepEqual(child.result.value, [{ thrown: { type: 'Error', message: 'napi_get_boolean failed', ownKeys: ['stack', 'message'] } }]);
      const call = child.record.between('call 0', 'called 0');
      const [made] = call.ops('new[]');
      const freed = call.ops('delete[]');
      assert.deepEqual(freed.map((e) => e.addr), [made.addr]);
      assert.ok(freed[0].index > call.ops('napi_throw')[0].index, 'released after the native function returned');
    });
  });
});

describe('a failing second napi_get_cb_info', () => {
  // The call info throws from its constructor, the native function still
  // runs (its napi_get_boolean works with an exception pending), and the host
  // then raises the pending exception.
  it('the call throws that failure and the array is released', async () => {
    const child = await run(callWith, { fault: 'napi_get_cb_info#2=9', args: { fn: 'isSupported', count: 7, times: 2 } });
    await judge(child, () => {
      assert.deepEqual(child.result.value, [
        { thrown: { type: 'Error', message: 'napi_get_cb_info failed', ownKeys: ['stack', 'message'] } },
        { value: false },
      ]);
      const call = child.record.between('call 0', 'called 0');
      const ops = call.entries.map((e) => e.op);
      assert.ok(ops.indexOf('napi_throw') < ops.indexOf('napi_get_boolean'));
      const [made] = call.ops('new[]');
      assert.deepEqual(call.ops('delete[]').map((e) => e.addr), [made.addr]);
      assert.equal(ops.at(-1), 'delete[]');
    });
  });
});
