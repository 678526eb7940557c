'use strict';
// node-addon-api's error path as the module runs it in a real Node.js: what
// a failure becomes, and what happens when the path itself fails.
const assert = require('node:assert/strict');
const { describe, it } = require('node:test');
const { run, judge } = require('./harness');

function loadOnce(h) {
  h.mark('load');
  const r = h.load();
  h.mark('loaded');
  return { thrown: r.thrown === undefined ? null : h.describe(r.thrown), keys: Object.keys(r.given) };
}

function callOnce(h) {
  const r = h.load();
  h.mark('call');
  let thrown = null;
  try {
    r.exports.isSupported();
  } catch (e) {
    thrown = h.describe(e);
  }
  h.mark('called');
  return { thrown };
}

// The last error code decides the class; the host's message (or the fixed
// one when it gives none) is the message.
const kinds = [
  [1, 'Error'], [2, 'TypeError'], [3, 'TypeError'], [4, 'Error'], [5, 'Error'],
  [6, 'TypeError'], [7, 'TypeError'], [8, 'Error'], [9, 'Error'],
];

describe('the exception a failure becomes', { concurrency: true }, () => {
  for (const [code, type] of kinds) {
    it(`last error ${code}: ${type} with the host's message`, async () => {
      const message = `the host says ${code}`;
      const child = await run(loadOnce, { fault: `napi_create_function#1=${code}`, message });
      await judge(child, () => {
        assert.equal(child.status, 0);
        assert.deepEqual(child.result.value.thrown, { type, message, ownKeys: ['stack', 'message'] });
        // The code and message came from the host's last-error query, asked
        // right after the failure.
        const q = child.record.ops('napi_get_last_error_info')[0];
        assert.deepEqual([q.status, q.code, q.from], [0, String(code), 'fault']);
      });
    });
  }

  for (const [code, type] of [[9, 'Error'], [2, 'TypeError']]) {
    it(`last error ${code} with no message: ${type} "Error in native callback"`, async () => {
      const child = await run(loadOnce, { fault: `napi_create_function#1=${code}`, noMessage: true });
      await judge(child, () => {
        assert.equal(child.status, 0);
        assert.deepEqual(child.result.value.thrown, { type, message: 'Error in native callback', ownKeys: ['stack', 'message'] });
      });
    });
  }
});

// A failure inside the path while it builds the exception or closes its
// handle scope ends the process through napi_fatal_error. `at` and `msg` are
// what node-addon-api names; where that differs from the call that failed,
// the row says why.
const fatal = [
  { fault: 'napi_get_last_error_info#1=9', at: 'Error::New', msg: 'napi_get_last_error_info' },
  { fault: 'napi_is_exception_pending#1=9', at: 'Error::New', msg: 'napi_is_exception_pending' },
  // The first refused step after the failure finds that exception pending.
  { fault: 'napi_get_and_clear_last_exception#1=9', at: 'Error::New', msg: 'napi_get_and_clear_last_exception' },
  { fault: 'napi_create_string_utf8#1=9', at: 'Error::New', msg: 'napi_create_string_utf8' },
  { fault: 'napi_create_error#1=9', at: 'Error::New', msg: 'napi_create_error' },
  // One check covers both constructors and names napi_create_error.
  { trigger: 'napi_create_function#1=2', fault: 'napi_create_type_error#1=9', at: 'Error::New', msg: 'napi_create_error' },
  // A reference that cannot be made sends the path to wrap the error.
  { fault: 'napi_create_reference#1=9,napi_create_object#1=9', at: 'Error::Error', msg: 'napi_create_object' },
  { fault: 'napi_create_reference#1=9,napi_define_properties#1=9', at: 'Error::Error', msg: 'napi_define_properties' },
  { fault: 'napi_create_reference#1+=9', at: 'Error::Error', msg: 'napi_create_reference' },
  { fault: 'napi_close_handle_scope#1=9', at: 'HandleScope::~HandleScope', msg: 'napi_close_handle_scope' },
  // The scope's own failure is thrown first (a nested throw that succeeds);
  // the outer throw then finds an exception pending and gives up, naming
  // napi_throw, which it never called.
  { fault: 'napi_open_handle_scope#1=9', at: 'Error::ThrowAsJavaScriptException', msg: 'napi_throw', notCalled: true },
  { fault: 'napi_throw#1=9', at: 'Error::ThrowAsJavaScriptException', msg: 'napi_throw' },
  { fault: 'napi_throw#1=1', at: 'Error::ThrowAsJavaScriptException', msg: 'napi_throw' },
  // The same inside a call.
  { trigger: 'napi_get_boolean#1=9', fault: 'napi_create_error#1=9', at: 'Error::New', msg: 'napi_create_error', call: true },
];

describe('a failure inside the error path', { concurrency: true }, () => {
  for (const row of fatal) {
    const trigger = row.trigger ?? 'napi_create_function#1=9';
    it(`${trigger} then ${row.fault}: fatal "${row.at}" "${row.msg}"`, async () => {
      const child = await run(row.call ? callOnce : loadOnce, { fault: `${trigger},${row.fault}` });
      await judge(child, () => {
        assert.equal(child.signal, 'SIGABRT');
        assert.equal(child.status, null);
        assert.equal(child.result, undefined, 'the scenario never finished');
        assert.match(child.stderr, new RegExp(`FATAL ERROR: ${row.at} ${row.msg}\\b`));
        const last = child.record.entries.at(-1);
        assert.deepEqual([last.op, last.at, last.msg], ['napi_fatal_error', row.at, row.msg]);
        // It happened inside the load or the call, not later.
        const phase = child.record.between(row.call ? 'call' : 'load');
        assert.ok(phase.entries.includes(last));
        const throws = phase.ops('napi_throw');
        if (row.notCalled) assert.ok(throws.every((e) => e.status === 0));
      });
    });
  }
});

// Failures the path survives. `thrown` is what require then throws: the
// original failure, or what the path threw in its place.
const survived = [
  // Refused as a terminating environment refuses it, while nothing is
  // terminating: the exception is dropped, and the set with an empty value
  // then fails in the host with its own "Invalid argument".
  { fault: 'napi_throw#1=10', thrown: { type: 'Error', message: 'Invalid argument' } },
  // The pending check before the throw: on failure it throws anyway.
  { fault: 'napi_is_exception_pending#2=9', thrown: 'original' },
  // No reference: the error is wrapped in a plain object, and unwrapped for
  // the throw.
  { fault: 'napi_create_reference#1=9', thrown: 'original' },
  { fault: 'napi_has_property#1=9', thrown: 'original' },
  { fault: 'napi_delete_reference#1=9', thrown: 'original' },
  // Reading the error back fails: that failure is thrown in its place, and
  // the outer throw, refused with 10 for the pending exception, is dropped.
  { fault: 'napi_get_reference_value#1=9', thrown: { type: 'Error', message: 'napi_get_reference_value failed' } },
  { fault: 'napi_typeof#1=9', thrown: { type: 'Error', message: 'napi_typeof failed' } },
  { fault: 'napi_create_reference#1=9,napi_get_property#1=9', thrown: { type: 'Error', message: 'napi_get_property failed' } },
  // 10 with nothing pending is taken for a terminating environment: the
  // wrapper object goes unmarked and is thrown as it is.
  { fault: 'napi_create_reference#1=9,napi_define_properties#1=10', thrown: { type: 'Object', message: undefined, ownKeys: [] } },
];

describe('a failure the error path survives', { concurrency: true }, () => {
  for (const row of survived) {
    it(`napi_create_function#1=9 then ${row.fault}`, async () => {
      const child = await run(loadOnce, { fault: `napi_create_function#1=9,${row.fault}` });
      await judge(child, () => {
        assert.equal(child.status, 0);
        const expected = row.thrown === 'original' ? { type: 'Error', message: 'napi_create_function failed' } : row.thrown;
        const { thrown, keys } = child.result.value;
        assert.deepEqual({ type: thrown.type, message: thrown.message, ...(expected.ownKeys && { ownKeys: thrown.ownKeys }) }, expected);
        assert.deepEqual(keys, []);
        assert.deepEqual(child.record.ops('napi_fatal_error'), []);
        const { all, stray } = child.record.lifetimes();
        assert.deepEqual(stray, []);
        assert.ok(all.length === 2 && all.every((rec) => rec.freedAt !== undefined));
      });
    });
  }
});
