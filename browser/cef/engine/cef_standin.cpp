// Stand-ins for the parts of the engine layer not built yet: every entry
// point fails safe (no browser) and says so in the log.

#include <string>

#include "browser/cef/engine/cef.h"
#include "browser/cef/engine/devtools.h"
#include "core/log.h"

namespace {

// Has its own wording, apart from the request routing messages; what fills the gap in the
// sentence.
void Missing(const char* what) { core::LogWarning("Chromium engine: %s not built", what); }

// Works for any engine struct whose first part is base. It gives back the one reference that came
// with an argument, and null is allowed.
template <typename T>
void Drop(T* object) {
  if (object) object->base.release(&object->base);
}

}  // namespace

namespace browser::cef::engine {

// There are no browsers here, so no session can match and callers must handle null.
cef_browser_t* BrowserForSession(std::string_view) { return nullptr; }
cef_frame_t* FrameForId(cef_browser_t* browser, std::string_view) {
  // Looking up a frame uses up the caller's browser reference even when nothing is found.
  Drop(browser);
  return nullptr;
}
// An empty string means that no session is known. The browser reference is used up, as in
// FrameForId.
std::string SessionOf(cef_browser_t* browser) {
  Drop(browser);
  return {};
}
std::string TargetOf(cef_browser_t* browser) {
  Drop(browser);
  return {};
}
std::string FrameIdOf(cef_frame_t* frame) {
  Drop(frame);
  return {};
}

}  // namespace browser::cef::engine

extern "C" {

// Without a script context these answer null or 0 and write no log line.
cef_v8context_t* cef_v8context_get_current_context(void) { return nullptr; }
cef_v8context_t* cef_v8context_get_entered_context(void) { return nullptr; }
int cef_v8context_in_context(void) { return 0; }
cef_v8value_t* cef_v8value_create_undefined(void) { return nullptr; }
cef_v8value_t* cef_v8value_create_null(void) { return nullptr; }
cef_v8value_t* cef_v8value_create_bool(int) { return nullptr; }
cef_v8value_t* cef_v8value_create_int(int32_t) { return nullptr; }
cef_v8value_t* cef_v8value_create_uint(uint32_t) { return nullptr; }
cef_v8value_t* cef_v8value_create_double(double) { return nullptr; }
cef_v8value_t* cef_v8value_create_string(const cef_string_t*) { return nullptr; }
cef_v8value_t* cef_v8value_create_array(int) { return nullptr; }
cef_v8value_t* cef_v8value_create_function(const cef_string_t*, cef_v8handler_t* handler) {
  // The handler's reference was handed over, so it must go back although no function is created.
  Drop(handler);
  return nullptr;
}
int cef_register_extension(const cef_string_t*, const cef_string_t*, cef_v8handler_t* handler) {
  Missing("cef_register_extension");
  Drop(handler);
  return 0;
}
// Takes only strings, so there is no reference to release.
int cef_engine_set_native_function(const cef_string_t*, const cef_string_t*) { return 0; }

cef_browser_t* cef_browser_host_create_browser_sync(const cef_window_info_t*, cef_client_t* client,
                                                    const cef_string_t*, const cef_browser_settings_t*,
                                                    cef_dictionary_value_t*, cef_request_context_t*) {
  Missing("cef_browser_host_create_browser_sync");
  // The client is released at once, so none of its callbacks will follow.
  Drop(client);
  return nullptr;
}

}  // extern "C"

namespace browser::cef::engine {
// The functions below only take a reference to Engine, so a declaration is enough.
struct Engine;
// Accepting and ignoring the event releases the shared message when the parameter goes away.
void OnPipeEvent(Engine&, std::shared_ptr<struct Message>) {}
void OnPipeClosed(Engine&) {}
void CloseAllBrowsers(Engine&) {}
}  // namespace browser::cef::engine
