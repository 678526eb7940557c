#include "drag.h"

namespace {

// A failed step leaves its exception pending and the next steps are refused by
// the host, so the first failure is what require throws.
Napi::Object Init(Napi::Env env, Napi::Object exports) {
  exports.Set("startDrag", Napi::Function::New(env, StartDrag));
  exports.Set("isSupported", Napi::Function::New(env, IsSupported));
  return exports;
}

}  // namespace

NODE_API_MODULE(drag, Init)
