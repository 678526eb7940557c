'use strict';
// A registration step that the host refuses: its exception reaches the caller
// of require, what came before it stays, and nothing after it is set.
const test = require('node:test');
const assert = require('node:assert/strict');
const { modulePath, runNode } = require('./common');

function throwingSetter(calls, name) {
  const error = new Error(`no ${name} here`);
  return {
    error,
    descriptor: {
      configurable: true,
      get() { return undefined; },
      set(v) { calls.push([name, typeof v]); throw error; },
    },
  };
}

// Only a data property is a value that registration put there; the setters
// stay accessors.
const hasValue = (o, name) => 'value' in (Object.getOwnPropertyDescriptor(o, name) ?? {});

// Where a throwing setter can stand for a dlopen: on the object itself, or
// one or two steps up its prototype chain.
const PLACES = {
  'the exports object': (setters) => Object.defineProperties({}, setters),
  'its prototype': (setters) => Object.create(Object.defineProperties({}, setters)),
  'further up the chain': (setters) => Object.create(Object.create(Object.defineProperties({}, setters))),
};

for (const [where, make] of Object.entries(PLACES)) {
  test(`a throwing "isSupported" setter on ${where}: that error is thrown, startDrag stays set`, () => {
    const calls = [];
    const is = throwingSetter(calls, 'isSupported');
    const exports = make({ isSupported: is.descriptor });
    const module = { exports };
    assert.throws(() => process.dlopen(module, modulePath), (e) => e === is.error);
    assert.deepEqual(calls, [['isSupported', 'function']]);
    assert.ok(hasValue(exports, 'startDrag'));
    assert.equal(exports.startDrag(), false);
    assert.equal(hasValue(exports, 'isSupported'), false);
  });

  test(`a throwing "startDrag" setter on ${where}: that error is thrown, isSupported is never set`, () => {
    const calls = [];
    const sd = throwingSetter(calls, 'startDrag');
    const is = throwingSetter(calls, 'isSupported');
    const exports = make({ startDrag: sd.descriptor, isSupported: is.descriptor });
    assert.throws(() => process.dlopen({ exports }, modulePath), (e) => e === sd.error);
    assert.deepEqual(calls, [['startDrag', 'function']]);
    assert.equal(hasValue(exports, 'startDrag'), false);
    assert.equal(hasValue(exports, 'isSupported'), false);
  });
}

test('a non-error value thrown by a setter is what the caller gets', () => {
  const thrown = { not: 'an error' };
  const exports = Object.defineProperty({}, 'startDrag', { set() { throw thrown; } });
  assert.throws(() => process.dlopen({ exports }, modulePath), (e) => e === thrown);
});

test('require throws the setter error, is not cached, and registers again once the setter is gone', () => {
  // Object.prototype is shared by every module, so this runs in its own process.
  const r = runNode(`
    const assert = require('node:assert/strict');
    const path = process.env.DRAG_MODULE;
    const seen = [];
    const error = new Error('refused');
    Object.defineProperty(Object.prototype, 'isSupported', {
      configurable: true,
      set(v) { seen.push(typeof v); throw error; },
    });
    let caught;
    try { require(path); } catch (e) { caught = e; }
    assert.equal(caught, error);
    assert.deepEqual(seen, ['function']);
    assert.equal(require.cache[path], undefined);
    delete Object.prototype.isSupported;

    const drag = require(path);
    assert.deepEqual(Object.keys(drag), ['startDrag', 'isSupported']);
    assert.equal(drag.isSupported(), false);
    assert.equal(drag.startDrag(1, 2, 3), false);
    assert.equal(require(path), drag);
    assert.deepEqual(seen, ['function']);
    console.log('ok');
  `);
  assert.equal(r.stderr, '');
  assert.equal(r.stdout, 'ok\n');
  assert.equal(r.status, 0);
});

test('a frozen exports object takes no property and the host reports no failure', () => {
  // The set is an ordinary assignment, which a frozen object ignores.
  const exports = Object.freeze({});
  const module = { exports };
  process.dlopen(module, modulePath);
  assert.equal(module.exports, exports);
  assert.deepEqual(Object.keys(exports), []);
});
