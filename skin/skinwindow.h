#pragma once
// Skin windows as the script interface sees them: the execute callback
// through which script instances created for a window deliver their
// callbacks and events into its page.
//
// This build links the stand-in (skinwindow_standin.cpp): there are no
// windows, so nothing is delivered and the answer is false. The skin
// windows replace it.

// Runs the payload (JSON) for the page callback in the window's page; the
// signature is the interop core's execute callback.
bool SkinWindow_ExecuteScript(void* handle, const char* callbackName, const char* payload);
