// Test-only. drag_fault.node is the module's own sources linked with
// -Wl,--wrap over each Node-API function it imports and over operator
// new/delete, so that each of those calls lands here first. By default a call
// goes straight on to the host (__real_X); the environment can make chosen
// calls fail instead. Every call and every allocation is written to a record.
//
//   DRAG_FAULT_RECORD      file the record is appended to, one write(2) per
//                          line, so a process that dies keeps what it did
//   DRAG_FAULT             name#N=S[,...]: the Nth call of name (counted over
//                          the process) returns status S and never reaches the
//                          host; name#N+=S fails the Nth and every later call
//   DRAG_FAULT_MESSAGE     the message the last-error query then reports
//                          (default "<name> failed")
//   DRAG_FAULT_NO_MESSAGE  if set, the query reports a null message instead
//   DRAG_FAULT_PAUSE       name#N: that call waits until the file named by
//   DRAG_FAULT_GO          exists, then goes on to the host
//
// Record lines:
//   <tid> <napi_name> <status>[!] [key=value ...]   ! = failed here
//   <tid> new|new[] <size> <address>
//   <tid> delete|delete[] <address> [<size>]
//   <tid> pause <napi_name>
//   - mark <text>                                  written by the test itself
//
// Nothing here may allocate with operator new: it would record itself.

#include <node_api.h>

#include <fcntl.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>

namespace {

int record_fd = -1;

__attribute__((format(printf, 1, 2))) void Record(const char* format, ...) {
  if (record_fd < 0) return;
  char line[512];
  int n = snprintf(line, sizeof line, "%ld ", static_cast<long>(syscall(SYS_gettid)));
  va_list args;
  va_start(args, format);
  n += vsnprintf(line + n, sizeof line - n - 1, format, args);
  va_end(args);
  if (n > static_cast<int>(sizeof line) - 2) n = sizeof line - 2;
  line[n++] = '\n';
  if (write(record_fd, line, n) < 0) {
  }
}

unsigned long Addr(const void* p) { return reinterpret_cast<uintptr_t>(p); }

struct Fault {
  char name[64];
  long nth;
  bool onward;
  napi_status status;
};
Fault faults[16];
int fault_count = 0;
Fault pause_at;
const char* go_file = nullptr;

// What the host's last-error query reports after a call failed here; a call
// that reaches the host replaces it, as it replaces the host's own.
thread_local bool injected = false;
thread_local napi_extended_error_info injected_info;
thread_local char injected_message[128];

bool Parse(const char* text, Fault* f, bool with_status) {
  const char* hash = strchr(text, '#');
  if (hash == nullptr || hash - text >= static_cast<long>(sizeof f->name)) return false;
  memcpy(f->name, text, hash - text);
  f->name[hash - text] = '\0';
  char* end;
  f->nth = strtol(hash + 1, &end, 10);
  f->onward = *end == '+';
  if (f->onward) end++;
  if (!with_status) return f->nth > 0 && *end == '\0';
  if (*end != '=') return false;
  f->status = static_cast<napi_status>(strtol(end + 1, &end, 10));
  return f->nth > 0 && (*end == ',' || *end == '\0');
}

__attribute__((constructor)) void Setup() {
  if (const char* path = getenv("DRAG_FAULT_RECORD"))
    record_fd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  for (const char* p = getenv("DRAG_FAULT"); p != nullptr && *p != '\0';) {
    if (fault_count == 16 || !Parse(p, &faults[fault_count++], true)) {
      fprintf(stderr, "drag_fault: bad DRAG_FAULT at \"%s\"\n", p);
      abort();
    }
    p = strchr(p, ',');
    if (p != nullptr) p++;
  }
  if (const char* p = getenv("DRAG_FAULT_PAUSE")) {
    go_file = getenv("DRAG_FAULT_GO");
    if (go_file == nullptr || !Parse(p, &pause_at, false)) {
      fprintf(stderr, "drag_fault: bad DRAG_FAULT_PAUSE \"%s\"\n", p);
      abort();
    }
  }
}

void WaitForGo(const char* name) {
  Record("pause %s", name);
  // Bounded, so a test that never says go fails instead of hanging.
  for (int i = 0; i < 20000 && access(go_file, F_OK) != 0; i++) {
    timespec ms = {0, 1000000};
    nanosleep(&ms, nullptr);
  }
}

// The nth call of name: true, with *status, when it is to fail here.
bool Inject(const char* name, long n, napi_status* status) {
  if (go_file != nullptr && n == pause_at.nth && strcmp(name, pause_at.name) == 0)
    WaitForGo(name);
  for (int i = 0; i < fault_count; i++) {
    const Fault& f = faults[i];
    if (strcmp(name, f.name) != 0 || n < f.nth || (n > f.nth && !f.onward)) continue;
    *status = f.status;
    injected = true;
    injected_info = napi_extended_error_info{};
    injected_info.error_code = f.status;
    if (getenv("DRAG_FAULT_NO_MESSAGE") == nullptr) {
      const char* m = getenv("DRAG_FAULT_MESSAGE");
      if (m != nullptr)
        snprintf(injected_message, sizeof injected_message, "%s", m);
      else
        snprintf(injected_message, sizeof injected_message, "%s failed", name);
      injected_info.error_message = injected_message;
    }
    return true;
  }
  return false;
}

// One wrapped call: fail it here or pass it on, then record it. `detail`
// runs after the call and writes what that call's line adds.
template <typename Real, typename Detail, typename... A>
napi_status Call(const char* name, long n, Real real, Detail detail, A... args) {
  napi_status status;
  bool failed_here = Inject(name, n, &status);
  if (!failed_here) {
    status = real(args...);
    injected = false;
  }
  char more[200] = "";
  detail(more, sizeof more, status);
  Record("%s %d%s%s%s", name, status, failed_here ? "!" : "", *more ? " " : "", more);
  return status;
}

auto none = [](char*, size_t, napi_status) {};

}  // namespace

// Each wrapper names its call, counts it and hands it to Call.
#define PASS(name, detail, ...)                                              \
  static std::atomic<long> calls;                                            \
  return Call(#name, ++calls, __real_##name, detail, __VA_ARGS__)

extern "C" {

decltype(napi_add_finalizer) __real_napi_add_finalizer;
decltype(napi_close_handle_scope) __real_napi_close_handle_scope;
decltype(napi_create_error) __real_napi_create_error;
decltype(napi_create_function) __real_napi_create_function;
decltype(napi_create_object) __real_napi_create_object;
decltype(napi_create_reference) __real_napi_create_reference;
decltype(napi_create_string_utf8) __real_napi_create_string_utf8;
decltype(napi_create_type_error) __real_napi_create_type_error;
decltype(napi_define_properties) __real_napi_define_properties;
decltype(napi_delete_reference) __real_napi_delete_reference;
decltype(napi_get_and_clear_last_exception) __real_napi_get_and_clear_last_exception;
decltype(napi_get_boolean) __real_napi_get_boolean;
decltype(napi_get_cb_info) __real_napi_get_cb_info;
decltype(napi_get_last_error_info) __real_napi_get_last_error_info;
decltype(napi_get_property) __real_napi_get_property;
decltype(napi_get_reference_value) __real_napi_get_reference_value;
decltype(napi_has_property) __real_napi_has_property;
decltype(napi_is_exception_pending) __real_napi_is_exception_pending;
decltype(napi_open_handle_scope) __real_napi_open_handle_scope;
decltype(napi_set_named_property) __real_napi_set_named_property;
decltype(napi_throw) __real_napi_throw;
decltype(napi_typeof) __real_napi_typeof;
NAPI_NO_RETURN void __real_napi_fatal_error(const char*, size_t, const char*, size_t);

void* __real__Znwm(size_t);
void* __real__Znam(size_t);
void __real__ZdlPv(void*);
void __real__ZdlPvm(void*, size_t);
void __real__ZdaPv(void*);

napi_status __wrap_napi_create_function(napi_env env, const char* name, size_t length,
                                        napi_callback cb, void* data, napi_value* result) {
  auto detail = [&](char* s, size_t size, napi_status) {
    snprintf(s, size, "name=%s len=%s cb=0x%lx data=0x%lx", name ? name : "-",
             length == NAPI_AUTO_LENGTH ? "auto" : "given", Addr(reinterpret_cast<void*>(cb)),
             Addr(data));
  };
  PASS(napi_create_function, detail, env, name, length, cb, data, result);
}

napi_status __wrap_napi_add_finalizer(napi_env env, napi_value object, void* data,
                                      node_api_basic_finalize cb, void* hint, napi_ref* result) {
  auto detail = [&](char* s, size_t size, napi_status) {
    snprintf(s, size, "data=0x%lx cb=0x%lx hint=0x%lx ref=%d", Addr(data),
             Addr(reinterpret_cast<void*>(cb)), Addr(hint), result != nullptr);
  };
  PASS(napi_add_finalizer, detail, env, object, data, cb, hint, result);
}

napi_status __wrap_napi_set_named_property(napi_env env, napi_value object, const char* name,
                                           napi_value value) {
  auto detail = [&](char* s, size_t size, napi_status) {
    snprintf(s, size, "name=%s value=%d", name, value != nullptr);
  };
  PASS(napi_set_named_property, detail, env, object, name, value);
}

napi_status __wrap_napi_get_cb_info(napi_env env, napi_callback_info info, size_t* argc,
                                    napi_value* argv, napi_value* this_arg, void** data) {
  long room = argc ? static_cast<long>(*argc) : -1;
  auto detail = [&](char* s, size_t size, napi_status) {
    snprintf(s, size, "room=%ld argc=%ld argv=%d this=%d data=%d", room,
             argc ? static_cast<long>(*argc) : -1, argv != nullptr, this_arg != nullptr,
             data != nullptr);
  };
  PASS(napi_get_cb_info, detail, env, info, argc, argv, this_arg, data);
}

napi_status __wrap_napi_get_boolean(napi_env env, bool value, napi_value* result) {
  auto detail = [&](char* s, size_t size, napi_status) { snprintf(s, size, "value=%d", value); };
  PASS(napi_get_boolean, detail, env, value, result);
}

// Reaches the host (which keeps its own last error), then reports a failure
// made here as the host reports its own.
napi_status __wrap_napi_get_last_error_info(node_api_basic_env env,
                                            const napi_extended_error_info** result) {
  static std::atomic<long> calls;
  const char* name = "napi_get_last_error_info";
  napi_status status;
  if (Inject(name, ++calls, &status)) {
    Record("%s %d!", name, status);
    return status;
  }
  status = __real_napi_get_last_error_info(env, result);
  bool ours = status == napi_ok && injected;
  if (ours) *result = &injected_info;
  Record("%s %d code=%d from=%s", name, status, status == napi_ok ? (*result)->error_code : -1,
         ours ? "fault" : "host");
  return status;
}

napi_status __wrap_napi_close_handle_scope(napi_env env, napi_handle_scope scope) {
  PASS(napi_close_handle_scope, none, env, scope);
}
napi_status __wrap_napi_create_error(napi_env env, napi_value code, napi_value msg,
                                     napi_value* result) {
  PASS(napi_create_error, none, env, code, msg, result);
}
napi_status __wrap_napi_create_object(napi_env env, napi_value* result) {
  PASS(napi_create_object, none, env, result);
}
napi_status __wrap_napi_create_reference(napi_env env, napi_value value, uint32_t count,
                                         napi_ref* result) {
  PASS(napi_create_reference, none, env, value, count, result);
}
napi_status __wrap_napi_create_string_utf8(napi_env env, const char* str, size_t length,
                                           napi_value* result) {
  PASS(napi_create_string_utf8, none, env, str, length, result);
}
napi_status __wrap_napi_create_type_error(napi_env env, napi_value code, napi_value msg,
                                          napi_value* result) {
  PASS(napi_create_type_error, none, env, code, msg, result);
}
napi_status __wrap_napi_define_properties(napi_env env, napi_value object, size_t count,
                                          const napi_property_descriptor* properties) {
  PASS(napi_define_properties, none, env, object, count, properties);
}
napi_status __wrap_napi_delete_reference(node_api_basic_env env, napi_ref ref) {
  PASS(napi_delete_reference, none, env, ref);
}
napi_status __wrap_napi_get_and_clear_last_exception(napi_env env, napi_value* result) {
  PASS(napi_get_and_clear_last_exception, none, env, result);
}
napi_status __wrap_napi_get_property(napi_env env, napi_value object, napi_value key,
                                     napi_value* result) {
  PASS(napi_get_property, none, env, object, key, result);
}
napi_status __wrap_napi_get_reference_value(napi_env env, napi_ref ref, napi_value* result) {
  PASS(napi_get_reference_value, none, env, ref, result);
}
napi_status __wrap_napi_has_property(napi_env env, napi_value object, napi_value key,
                                     bool* result) {
  PASS(napi_has_property, none, env, object, key, result);
}
napi_status __wrap_napi_is_exception_pending(napi_env env, bool* result) {
  auto detail = [&](char* s, size_t size, napi_status status) {
    if (status == napi_ok) snprintf(s, size, "pending=%d", *result);
  };
  PASS(napi_is_exception_pending, detail, env, result);
}
napi_status __wrap_napi_open_handle_scope(napi_env env, napi_handle_scope* result) {
  PASS(napi_open_handle_scope, none, env, result);
}
napi_status __wrap_napi_throw(napi_env env, napi_value error) {
  PASS(napi_throw, none, env, error);
}
napi_status __wrap_napi_typeof(napi_env env, napi_value value, napi_valuetype* result) {
  PASS(napi_typeof, none, env, value, result);
}

NAPI_NO_RETURN void __wrap_napi_fatal_error(const char* location, size_t location_len,
                                            const char* message, size_t message_len) {
  int ll = location_len == NAPI_AUTO_LENGTH ? strlen(location) : location_len;
  int ml = message_len == NAPI_AUTO_LENGTH ? strlen(message) : message_len;
  Record("napi_fatal_error - at=%.*s msg=%.*s", ll, location, ml, message);
  __real_napi_fatal_error(location, location_len, message, message_len);
}

// Allocations are recorded after they are made, releases before, so that an
// address reused at once by another thread still reads in order.
void* __wrap__Znwm(size_t size) {
  void* p = __real__Znwm(size);
  Record("new %zu 0x%lx", size, Addr(p));
  return p;
}
void* __wrap__Znam(size_t size) {
  void* p = __real__Znam(size);
  Record("new[] %zu 0x%lx", size, Addr(p));
  return p;
}
void __wrap__ZdlPv(void* p) {
  Record("delete 0x%lx", Addr(p));
  __real__ZdlPv(p);
}
void __wrap__ZdlPvm(void* p, size_t size) {
  Record("delete 0x%lx %zu", Addr(p), size);
  __real__ZdlPvm(p, size);
}
void __wrap__ZdaPv(void* p) {
  Record("delete[] 0x%lx", Addr(p));
  __real__ZdaPv(p);
}

}  // extern "C"
