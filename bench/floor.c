/* The least a native function can do to answer false: one napi_get_boolean,
 * without even reading its call. What is left is the host's own cost of a
 * call into native code. */
#include <node_api.h>

static napi_value floor_false(napi_env env, napi_callback_info info) {
  (void)info;
  napi_value result;
  return napi_get_boolean(env, false, &result) == napi_ok ? result : NULL;
}

NAPI_MODULE_INIT() {
  napi_value fn;
  if (napi_create_function(env, NULL, 0, floor_false, NULL, &fn) == napi_ok) {
    napi_set_named_property(env, exports, "floor", fn);
  }
  return exports;
}
