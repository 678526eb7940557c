'use strict';
// drag_fault.node is only worth its results while it is drag.node with every
// Node-API and allocation call routed through a wrapper.
const assert = require('node:assert/strict');
const { execFileSync } = require('node:child_process');
const { it } = require('node:test');
const { modulePath } = require('../common');
const { faultModule } = require('./harness');

function symbols(file, ...flags) {
  return execFileSync('nm', [...flags, file], { encoding: 'utf8' })
    .split('\n').filter(Boolean).map((l) => {
      const f = l.trim().split(/\s+/);
      return { type: f.at(-2), name: f.at(-1).replace(/@.*/, '') };
    });
}

it('exports the same entry points as drag.node, and nothing of the wrappers', () => {
  const exported = (file) => symbols(file, '-D', '--defined-only').filter((s) => /^[TDBRVW]$/.test(s.type)).map((s) => s.name).sort();
  assert.deepEqual(exported(faultModule), exported(modulePath));
});

it('wraps each Node-API function and each operator new/delete that drag.node imports', () => {
  const wanted = symbols(modulePath, '-D', '--undefined-only')
    .map((s) => s.name)
    .filter((n) => n.startsWith('napi_') || n.startsWith('node_api_') || /^_Zn[wa]|^_Zd[la]/.test(n));
  assert.ok(wanted.includes('napi_create_function') && wanted.includes('_Znwm'));
  const wrappers = new Set(symbols(faultModule).filter((s) => s.name.startsWith('__wrap_')).map((s) => s.name.slice(7)));
  assert.deepEqual(wanted.filter((n) => !wrappers.has(n)), [], 'imports with no wrapper');
  // A wrapper whose symbol was not given to --wrap leaves its __real_ unresolved.
  const loose = symbols(faultModule, '-D', '--undefined-only').map((s) => s.name).filter((n) => /^__(wrap|real)_/.test(n));
  assert.deepEqual(loose, []);
});
