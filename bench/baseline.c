/* The same two functions written straight on Node-API in C: the yardstick
 * for what the C++ layer costs. It makes the host calls drag.node makes on
 * every call (the arguments read into room for six, a heap array and a second
 * read past six, then the boolean), and registers the same way (one function
 * each, set on exports), with the status of every call tested. */
#include <node_api.h>
#include <stdlib.h>

#define STATIC_ARGS 6

static napi_value fail(napi_env env) {
  bool pending = false;
  if (napi_is_exception_pending(env, &pending) == napi_ok && !pending) {
    napi_throw_error(env, NULL, "baseline: Node-API call failed");
  }
  return NULL;
}

static napi_value answer_false(napi_env env, napi_callback_info info) {
  size_t argc = STATIC_ARGS;
  napi_value args[STATIC_ARGS];
  napi_value self;
  void* data;
  if (napi_get_cb_info(env, info, &argc, args, &self, &data) != napi_ok) {
    return fail(env);
  }
  napi_value* heap = NULL;
  if (argc > STATIC_ARGS) {
    heap = malloc(argc * sizeof(napi_value));
    if (heap == NULL) return fail(env);
    if (napi_get_cb_info(env, info, &argc, heap, NULL, NULL) != napi_ok) {
      free(heap);
      return fail(env);
    }
  }
  napi_value result;
  napi_status status = napi_get_boolean(env, false, &result);
  if (heap != NULL) free(heap);
  return status == napi_ok ? result : fail(env);
}

static void set_function(napi_env env, napi_value exports, const char* name) {
  napi_value fn;
  if (napi_create_function(env, NULL, 0, answer_false, NULL, &fn) != napi_ok ||
      napi_set_named_property(env, exports, name, fn) != napi_ok) {
    fail(env);
  }
}

NAPI_MODULE_INIT() {
  set_function(env, exports, "startDrag");
  set_function(env, exports, "isSupported");
  return exports;
}
