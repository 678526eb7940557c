#ifndef DRAG_DRAG_H_
#define DRAG_DRAG_H_

#include <napi.h>

// The native bodies behind the JavaScript functions; each platform variant
// defines both.
Napi::Value StartDrag(const Napi::CallbackInfo& info);
Napi::Value IsSupported(const Napi::CallbackInfo& info);

#endif  // DRAG_DRAG_H_
