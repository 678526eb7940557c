'use strict';
// Both functions answer false whatever the call carries, and touch none of it.
const test = require('node:test');
const assert = require('node:assert/strict');
const { modulePath } = require('./common');

const drag = { exports: {} };
process.dlopen(drag, modulePath);
const { startDrag, isSupported } = drag.exports;
const FUNCTIONS = { startDrag, isSupported };

// Values that record any read, conversion or trap: a function that answers
// false must leave `touched` empty.
const touched = [];
function spies() {
  const note = (what) => () => { touched.push(what); return 1; };
  const traps = {};
  for (const trap of ['get', 'set', 'has', 'deleteProperty', 'ownKeys', 'apply', 'construct',
    'getOwnPropertyDescriptor', 'defineProperty', 'getPrototypeOf', 'setPrototypeOf',
    'isExtensible', 'preventExtensions']) {
    traps[trap] = (...a) => {
      touched.push(trap === 'get' ? `trap get ${String(a[1])}` : `trap ${trap}`);
      return Reflect[trap](...a);
    };
  }
  const revocable = Proxy.revocable({}, {});
  revocable.revoke();
  return {
    getter: Object.defineProperty({}, 'x', { get: note('getter'), enumerable: true }),
    valueOf: { valueOf: note('valueOf') },
    toString: { toString: note('toString') },
    toPrimitive: { [Symbol.toPrimitive]: note('toPrimitive') },
    toJSON: { toJSON: note('toJSON') },
    then: { get then() { touched.push('then'); return undefined; } },
    iterator: { [Symbol.iterator]: note('iterator') },
    proxy: new Proxy({}, traps),
    functionProxy: new Proxy(function f() {}, traps),
    revokedProxy: revocable.proxy,
    throwingGetter: { get x() { touched.push('throwingGetter'); throw new Error('read'); } },
  };
}

const plain = {
  undefined: undefined, null: null, true: true, false: false, zero: 0, negZero: -0,
  nan: NaN, infinity: Infinity, number: 42.5, bigint: 2n ** 70n, string: 'drag',
  emptyString: '', symbol: Symbol('s'), object: { a: 1 }, nullProto: Object.create(null),
  array: [1, 2, 3], sparse: [, , 1], func: () => true, klass: class {}, date: new Date(0),
  regexp: /x/g, map: new Map([[1, 2]]), set: new Set([1]), weakMap: new WeakMap(),
  buffer: Buffer.from('abc'), typed: new Float64Array(4), arrayBuffer: new ArrayBuffer(8),
  shared: new SharedArrayBuffer(8), promise: Promise.resolve(1), error: new Error('e'),
  frozen: Object.freeze({ a: 1 }), global: globalThis,
};

const many = (n) => Array.from({ length: n }, (_, i) => i);
const ARGUMENT_LISTS = {
  'no argument': [],
  'one argument': [1],
  'six arguments': many(6),
  'seven arguments': many(7),
  'eight arguments': many(8),
  'every plain type': Object.values(plain),
  'every recording value': Object.values(spies()),
  'a thousand recording values': Array.from({ length: 1000 }, () => spies().proxy),
};

for (const [fname, fn] of Object.entries(FUNCTIONS)) {
  test(`${fname} answers false and reads none of its arguments`, () => {
    for (const [what, args] of Object.entries(ARGUMENT_LISTS)) {
      touched.length = 0;
      assert.equal(fn(...args), false, what);
      assert.equal(fn.apply(undefined, args), false, `${what} (apply)`);
      assert.deepEqual(touched, [], `${what}: something read an argument`);
    }
  });

  test(`${fname} answers false with thousands of arguments`, () => {
    for (const n of [1000, 10000, 60000]) {
      const args = many(n);
      assert.equal(fn(...args), false, `spread ${n}`);
      assert.equal(Reflect.apply(fn, null, args), false, `apply ${n}`);
    }
  });

  test(`${fname} ignores its receiver and how it is reached`, () => {
    touched.length = 0;
    const s = spies();
    const detached = fn;
    const holder = { method: fn, [Symbol.toPrimitive]: fn };
    const reached = [
      ['detached', () => detached(), false],
      ['as a method', () => holder.method(), false],
      ['optional call', () => holder.method?.(), false],
      ['object receiver', () => fn.call(s.proxy, s.getter), false],
      ['primitive receiver', () => fn.call(7), false],
      ['bound', () => fn.bind(s.functionProxy, s.valueOf)(s.toString), false],
      ['Reflect.apply', () => Reflect.apply(fn, s.proxy, [s.proxy]), false],
      ['array callback', () => [1, 2].map(fn), [false, false]],
      ['string coercion', () => `${holder}`, 'false'],
    ];
    for (const [how, run, expected] of reached) assert.deepEqual(run(), expected, how);
    assert.deepEqual(touched, []);
  });

  test(`${fname} called as a constructor neither throws nor reads new.target`, () => {
    touched.length = 0;
    // A primitive answer from a constructor call yields the new receiver.
    const made = new fn(spies().proxy);
    assert.equal(typeof made, 'object');
    const target = spies().functionProxy;
    const viaReflect = Reflect.construct(fn, [], target);
    assert.equal(typeof viaReflect, 'object');
    // The host itself reads new.target.prototype to make the receiver.
    assert.deepEqual(touched.filter((t) => t !== 'trap get prototype'), []);
  });
}

test('answers stay false over long interleaved runs of both', () => {
  let seed = 12345;
  const next = () => (seed = (seed * 1103515245 + 12345) % 2147483648);
  const fns = [startDrag, isSupported];
  for (let i = 0; i < 200000; i++) {
    const r = next();
    const fn = fns[r & 1];
    const argc = (r >> 1) % 10;
    const result = argc === 0 ? fn() : fn(...many(argc));
    if (result !== false) assert.fail(`call ${i} (${fn === startDrag ? 'startDrag' : 'isSupported'}, ${argc} args) gave ${result}`);
  }
  assert.equal(isSupported(), false);
});
