/* A test-only addon that registers another module by hand, so a test can see
 * what that module's registration returns and what it leaves pending:
 *   registerModule(path, exports) -> { returned, exception?, versions }
 * The module is opened with RTLD_LAZY, as its host opens it; its Node-API
 * imports resolve against the running Node.js. */
#include <dlfcn.h>
#include <node_api.h>
#include <stdint.h>
#include <stdio.h>

#define CHECK(call)                                                   \
  do {                                                                \
    if ((call) != napi_ok)                                            \
      napi_fatal_error(#call, NAPI_AUTO_LENGTH, "failed", NAPI_AUTO_LENGTH); \
  } while (0)

typedef int32_t (*version_fn)(void);
typedef napi_value (*register_fn)(napi_env, napi_value);

static napi_value RegisterModule(napi_env env, napi_callback_info info) {
  size_t argc = 2;
  napi_value argv[2];
  char path[4096];
  CHECK(napi_get_cb_info(env, info, &argc, argv, NULL, NULL));
  CHECK(napi_get_value_string_utf8(env, argv[0], path, sizeof path, NULL));

  void* lib = dlopen(path, RTLD_LAZY | RTLD_LOCAL);
  if (lib == NULL) {
    napi_throw_error(env, NULL, dlerror());
    return NULL;
  }
  version_fn version = (version_fn)dlsym(lib, "node_api_module_get_api_version_v1");
  register_fn reg = (register_fn)dlsym(lib, "napi_register_module_v1");
  if (version == NULL || reg == NULL) {
    napi_throw_error(env, NULL, "entry point missing");
    return NULL;
  }

  int32_t before = version();
  napi_value returned = reg(env, argv[1]);
  int32_t after = version();

  bool pending = false;
  napi_value exception = NULL;
  CHECK(napi_is_exception_pending(env, &pending));
  if (pending) CHECK(napi_get_and_clear_last_exception(env, &exception));

  napi_value result, v;
  CHECK(napi_create_object(env, &result));
  if (returned == NULL) CHECK(napi_get_null(env, &returned));
  CHECK(napi_set_named_property(env, result, "returned", returned));
  if (pending) CHECK(napi_set_named_property(env, result, "exception", exception));
  CHECK(napi_create_int32(env, before, &v));
  CHECK(napi_set_named_property(env, result, "versionBefore", v));
  CHECK(napi_create_int32(env, after, &v));
  CHECK(napi_set_named_property(env, result, "versionAfter", v));
  /* The library stays open: the functions it made live on in JavaScript. */
  return result;
}

NAPI_MODULE_INIT() {
  napi_value fn;
  CHECK(napi_create_function(env, "registerModule", NAPI_AUTO_LENGTH, RegisterModule, NULL, &fn));
  CHECK(napi_set_named_property(env, exports, "registerModule", fn));
  return exports;
}
