#pragma once
// The page side of the script bridge. The page's NativeInterop functions
// call four native functions (invoke, createInstance, releaseInstance,
// hasInstance); in this engine pages reach the program only over requests,
// so the natives are page-side functions: they check their arguments as
// the native handler would, then make the synchronous request to host
// "interop" that the browser side answers.

#include <string_view>

#include "browser/cef/engine/cef_v8.h"

namespace browser::cef::CEFScriptInvoker {

// Installs the page-side natives for the extensions registered after it and
// answers a new handler (one reference for the caller) for the program's
// own calls, which it does not handle.
cef_v8handler_t* GetV8Handler();

// The script function expression of a native function; empty for an
// unknown name.
std::string_view NativeFunctionSource(std::string_view name);

}  // namespace browser::cef::CEFScriptInvoker
