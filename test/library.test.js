'use strict';
// What the built file promises its host, read off it with the binutils.
const test = require('node:test');
const assert = require('node:assert/strict');
const { execFileSync, spawnSync } = require('node:child_process');
const path = require('node:path');
const { buildDir, modulePath } = require('./common');

const tool = (cmd, ...args) => execFileSync(cmd, [...args, modulePath], { encoding: 'utf8' });

function dynamic() {
  const entries = [];
  for (const line of tool('readelf', '-W', '-d').split('\n')) {
    const m = /^\s*0x[0-9a-f]+\s+\((\w+)\)\s+(.*)$/.exec(line);
    if (m) entries.push({ tag: m[1], value: m[2].trim() });
  }
  return entries;
}

// nm -D lines: "[address] TYPE name[@version]".
function dynamicSymbols(flag) {
  return tool('nm', '-D', flag).split('\n').filter(Boolean).map((line) => {
    const parts = line.trim().split(/\s+/);
    const [name, version = ''] = parts[parts.length - 1].split(/@+/);
    return { type: parts[parts.length - 2], name, version };
  });
}

// Every Node-API function the module may take from its host.
const NODE_API_IMPORTS = [
  'napi_add_finalizer', 'napi_close_handle_scope', 'napi_create_error',
  'napi_create_function', 'napi_create_object', 'napi_create_reference',
  'napi_create_string_utf8', 'napi_create_type_error', 'napi_define_properties',
  'napi_delete_reference', 'napi_fatal_error', 'napi_get_and_clear_last_exception',
  'napi_get_boolean', 'napi_get_cb_info', 'napi_get_last_error_info',
  'napi_get_property', 'napi_get_reference_value', 'napi_has_property',
  'napi_is_exception_pending', 'napi_open_handle_scope', 'napi_set_named_property',
  'napi_throw', 'napi_typeof',
];

test('file and shared-object name are both drag.node', () => {
  assert.equal(path.basename(modulePath), 'drag.node');
  const soname = dynamic().filter((e) => e.tag === 'SONAME');
  assert.deepEqual(soname.map((e) => e.value), ['Library soname: [drag.node]']);
});

test('defines only the two Node-API entry points', () => {
  const defined = dynamicSymbols('--defined-only').map((s) => `${s.type} ${s.name}`).sort();
  assert.deepEqual(defined, ['T napi_register_module_v1', 'T node_api_module_get_api_version_v1']);
});

test('needs only the standard runtime libraries, and no path to find them', () => {
  const allowed = new Set(['libc.so.6', 'libstdc++.so.6', 'libm.so.6', 'libgcc_s.so.1']);
  const d = dynamic();
  const needed = d.filter((e) => e.tag === 'NEEDED').map((e) => /\[(.*)\]/.exec(e.value)[1]);
  assert.ok(needed.includes('libc.so.6'), `needed: ${needed}`);
  for (const lib of needed) assert.ok(allowed.has(lib), `unexpected NEEDED ${lib}`);
  for (const tag of ['RPATH', 'RUNPATH', 'TEXTREL']) {
    assert.equal(d.some((e) => e.tag === tag), false, `has ${tag}`);
  }
});

test('leaves binding lazy, as its host opens it', () => {
  for (const e of dynamic().filter((x) => x.tag === 'FLAGS' || x.tag === 'FLAGS_1')) {
    assert.doesNotMatch(e.value, /BIND_NOW|\bNOW\b/, `${e.tag}: ${e.value}`);
  }
});

// Everything else the module takes from outside, with its version and binding.
// operator new[]/delete[] and strlen serve node-addon-api's records and its
// error path; the weak references are the ones crtbegin.o always makes. Any
// other name is module code that runs where it must not: __cxa_atexit (code at
// exit, from a static with a destructor), __cxa_guard_acquire (a lock taken
// during registration), _Unwind_Resume or __gxx_personality_v0 (an unwinder).
const RUNTIME_IMPORTS = [
  'U _ZdaPv@GLIBCXX_3.4', 'U _ZdlPv@GLIBCXX_3.4', 'U _Znam@GLIBCXX_3.4', 'U _Znwm@GLIBCXX_3.4',
  'U strlen@GLIBC_2.2.5',
  'w _ITM_deregisterTMCloneTable', 'w _ITM_registerTMCloneTable',
  'w __cxa_finalize@GLIBC_2.2.5', 'w __gmon_start__',
];

test('imports its Node-API functions from the host unversioned, and nothing but the pinned runtime', () => {
  const actual = dynamicSymbols('--undefined-only').map((s) => `${s.type} ${s.name}${s.version ? `@${s.version}` : ''}`);
  const expected = [...NODE_API_IMPORTS.map((n) => `U ${n}`), ...RUNTIME_IMPORTS];
  assert.deepEqual({
    unexpected: actual.filter((s) => !expected.includes(s)).sort(),
    missing: expected.filter((s) => !actual.includes(s)).sort(),
  }, { unexpected: [], missing: [] });
});

test('versioned imports stay at the oldest versions', () => {
  // Newer C++ runtime versions make the module fail to load on older
  // distributions with "version ... not found".
  const oldest = { GLIBC: 'GLIBC_2.2.5', GLIBCXX: 'GLIBCXX_3.4', CXXABI: 'CXXABI_1.3' };
  const versions = new Set(dynamicSymbols('--undefined-only').map((s) => s.version).filter(Boolean));
  assert.ok(versions.size > 0);
  for (const v of versions) {
    const family = v.replace(/_[\d.]+$/, '');
    assert.equal(v, oldest[family], `import version ${v}`);
  }
  const needs = tool('readelf', '-W', '-V');
  assert.doesNotMatch(needs, /CXXABI_1\.3\.\d|GLIBCXX_3\.4\.\d/);
});

test('runs no code of its own when opened or closed', () => {
  // The only init/fini entries allowed are the toolchain's own frame_dummy and
  // __do_global_dtors_aux from crtbegin.o.
  const syms = new Map();
  for (const line of tool('nm', '--defined-only').split('\n')) {
    const [addr, , name] = line.trim().split(/\s+/);
    if (name) syms.set(BigInt(`0x${addr}`), name);
  }
  const sections = tool('readelf', '-W', '-S');
  assert.doesNotMatch(sections, /\.ctors|\.dtors|\.preinit_array/);
  const allowed = { '.init_array': 'frame_dummy', '.fini_array': '__do_global_dtors_aux' };
  for (const [section, only] of Object.entries(allowed)) {
    if (!sections.includes(section)) continue;
    const hex = tool('readelf', '-x', section).split('\n')
      .filter((l) => /^\s*0x/.test(l))
      .map((l) => l.trim().split(/\s+/).slice(1, 5).filter((w) => /^[0-9a-f]{1,8}$/.test(w)).join(''))
      .join('');
    const bytes = Buffer.from(hex, 'hex');
    assert.equal(bytes.length % 8, 0);
    for (let off = 0; off < bytes.length; off += 8) {
      const target = bytes.readBigUInt64LE(off);
      assert.equal(syms.get(target), only, `${section} entry 0x${target.toString(16)}`);
    }
  }
});

test('opened with lazy binding outside any host, the version query answers 8 on every call', () => {
  const probe = path.join(buildDir, 'dlopen_probe');
  const lazy = spawnSync(probe, [modulePath], { encoding: 'utf8' });
  assert.equal(lazy.stderr, '');
  assert.equal(lazy.stdout, 'version 8 8\n');
  assert.equal(lazy.status, 0);
  // Binding everything at once must fail: the Node-API functions exist only
  // in a host, so none of them is bound to anything else.
  const now = spawnSync(probe, [modulePath, 'now'], { encoding: 'utf8' });
  assert.equal(now.status, 2);
  assert.match(now.stderr, /undefined symbol: napi_/);
});
