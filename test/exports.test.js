'use strict';
// What registration puts on the exports object it is given.
const test = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');
const { root, buildDir, modulePath } = require('./common');

function load(exports = {}) {
  const module = { exports };
  process.dlopen(module, modulePath);
  return module;
}

test('registers on the very object it is given', () => {
  const given = {};
  assert.equal(load(given).exports, given);
});

test('adds startDrag then isSupported as ordinary data properties, after what was there', () => {
  const sym = Symbol('kept');
  const given = { before: 1, [sym]: 2 };
  Object.defineProperty(given, 'hidden', { value: 3, enumerable: false });
  load(given);
  assert.deepEqual(Reflect.ownKeys(given), ['before', 'hidden', 'startDrag', 'isSupported', sym]);
  assert.equal(given.before, 1);
  assert.equal(given[sym], 2);
  for (const name of ['startDrag', 'isSupported']) {
    const d = Object.getOwnPropertyDescriptor(given, name);
    assert.deepEqual(
      { writable: d.writable, enumerable: d.enumerable, configurable: d.configurable, type: typeof d.value },
      { writable: true, enumerable: true, configurable: true, type: 'function' },
      name);
  }
});

test('the two are distinct functions with no name', () => {
  const { startDrag, isSupported } = load().exports;
  assert.notEqual(startDrag, isSupported);
  for (const fn of [startDrag, isSupported]) {
    assert.equal(fn.name, '');
    assert.equal(fn.length, 0);
    assert.equal(Object.getPrototypeOf(fn), Function.prototype);
  }
});

test('each registration makes new functions', () => {
  const a = load().exports;
  const b = load().exports;
  assert.notEqual(a.startDrag, b.startDrag);
  assert.notEqual(a.isSupported, b.isSupported);
  assert.equal(b.startDrag(), false);
  assert.equal(a.isSupported(), false);
});

test('replaces an own data property of the same name and keeps its place', () => {
  const given = { isSupported: 'old', other: 1 };
  load(given);
  assert.deepEqual(Object.keys(given), ['isSupported', 'other', 'startDrag']);
  assert.equal(given.isSupported(), false);
});

test('a prototype chain without setters is left alone', () => {
  const proto = { startDrag: 'inherited' };
  const given = Object.create(proto);
  load(given);
  assert.equal(proto.startDrag, 'inherited');
  assert.deepEqual(Object.keys(given), ['startDrag', 'isSupported']);
});

test('the package entry loads the built module', () => {
  const pkg = require(path.join(root, 'package.json'));
  const drag = require(path.join(root, pkg.main));
  assert.deepEqual(Object.keys(drag), ['startDrag', 'isSupported']);
  assert.equal(drag.isSupported(), false);
});

// Registration called by hand, so its return value and what it leaves
// pending can be seen apart from what require makes of them.
const probe = { exports: {} };
process.dlopen(probe, path.join(buildDir, 'register_probe.node'));
const { registerModule } = probe.exports;

test('registration returns the object it was given, and the version query answers 8 around it', () => {
  const GIVEN = {
    'a plain object': {},
    'an object without prototype': Object.create(null),
    'a function': function exportsFn() {},
    'an array': [],
  };
  for (const [what, given] of Object.entries(GIVEN)) {
    const r = registerModule(modulePath, given);
    assert.equal(r.returned, given, what);
    assert.equal('exception' in r, false, what);
    assert.deepEqual([r.versionBefore, r.versionAfter], [8, 8], what);
    assert.deepEqual(Object.keys(given).slice(-2), ['startDrag', 'isSupported'], what);
  }
});

test('a failed registration still returns the object it was given, with the failure pending', () => {
  const error = new Error('refused');
  const given = Object.defineProperty({}, 'startDrag', { set() { throw error; } });
  const r = registerModule(modulePath, given);
  assert.equal(r.returned, given);
  assert.equal(r.exception, error);
  assert.deepEqual([r.versionBefore, r.versionAfter], [8, 8]);
});
