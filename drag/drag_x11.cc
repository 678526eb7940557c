#include "drag.h"

// X11 has no drag support here: both answer false and look at nothing of the
// call but its environment.

Napi::Value StartDrag(const Napi::CallbackInfo& info) {
  return Napi::Boolean::New(info.Env(), false);
}

Napi::Value IsSupported(const Napi::CallbackInfo& info) {
  return Napi::Boolean::New(info.Env(), false);
}
