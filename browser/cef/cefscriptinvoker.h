#pragma once
// The page side of the script bridge: the native-function handler behind
// the page's NativeInterop functions.

#include "browser/cef/engine/cef_v8.h"

namespace browser::cef::CEFScriptInvoker {

// A new handler (one reference for the caller), or null while the bridge
// is not built.
cef_v8handler_t* GetV8Handler();

}  // namespace browser::cef::CEFScriptInvoker
