// Stand-ins for the parts of the engine layer not built yet: every entry
// point fails safe (no engine, no browser) and says so in the log.

#include <string>

#include "browser/cef/engine/cef.h"
#include "browser/cef/engine/devtools.h"
#include "core/log.h"
#include "core/strw.h"

namespace {

void Missing(const char* what) { core::LogWarning("Chromium engine: %s not built", what); }

template <typename T>
void Drop(T* object) {
  if (object) object->base.release(&object->base);
}

}  // namespace

namespace browser::cef::engine {

bool SendCommand(std::string_view, std::string_view, std::string_view, ReplyFunction) { return false; }
bool SendCommandSync(std::string_view, std::string_view, std::string_view, void** result, std::string* error, int) {
  if (result) *result = nullptr;
  if (error) *error = "engine not running";
  return false;
}
int AddEventHook(std::string_view, EventHook) { return 0; }
void RemoveEventHook(int) {}
void SetSessionSetupHook(SessionSetupHook) {}
cef_browser_t* BrowserForSession(std::string_view) { return nullptr; }
cef_frame_t* FrameForId(cef_browser_t* browser, std::string_view) {
  Drop(browser);
  return nullptr;
}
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
std::string JsonQuote(std::string_view text) {
  std::string out = "\"";
  core::JsonEscapeAppend(out, text);
  out += '"';
  return out;
}
cef_errorcode_t ErrorFromText(std::string_view) { return ERR_FAILED; }
std::string_view FailReasonOf(cef_errorcode_t) { return "Failed"; }
cef_resource_type_t ResourceTypeOf(std::string_view, bool) { return RT_SUB_RESOURCE; }

}  // namespace browser::cef::engine

extern "C" {

cef_list_value_t* cef_list_value_create(void) { return nullptr; }
cef_process_message_t* cef_process_message_create(const cef_string_t*) {
  Missing("cef_process_message_create");
  return nullptr;
}
cef_command_line_t* cef_command_line_create(void) { return nullptr; }
cef_command_line_t* cef_command_line_get_global(void) { return nullptr; }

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
  Drop(handler);
  return nullptr;
}
int cef_register_extension(const cef_string_t*, const cef_string_t*, cef_v8handler_t* handler) {
  Missing("cef_register_extension");
  Drop(handler);
  return 0;
}
int cef_engine_set_native_function(const cef_string_t*, const cef_string_t*) { return 0; }

cef_browser_t* cef_browser_host_create_browser_sync(const cef_window_info_t*, cef_client_t* client,
                                                    const cef_string_t*, const cef_browser_settings_t*,
                                                    cef_dictionary_value_t*, cef_request_context_t*) {
  Missing("cef_browser_host_create_browser_sync");
  Drop(client);
  return nullptr;
}

int cef_post_task(cef_thread_id_t, cef_task_t* task) {
  Drop(task);
  return 0;
}
int cef_post_delayed_task(cef_thread_id_t, cef_task_t* task, int64_t) {
  Drop(task);
  return 0;
}
int cef_currently_on(cef_thread_id_t) { return 0; }

int cef_execute_process(const cef_main_args_t*, cef_app_t* application, void*) {
  Drop(application);
  return -1;
}
int cef_initialize(const cef_main_args_t*, const cef_settings_t*, cef_app_t* application, void*) {
  Missing("cef_initialize");
  Drop(application);
  return 0;
}
void cef_shutdown(void) {}
void cef_run_message_loop(void) { Missing("cef_run_message_loop"); }
void cef_quit_message_loop(void) {}
void cef_do_message_loop_work(void) {}
int cef_version_info(int) { return 0; }
const char* cef_api_hash(int) { return ""; }
int cef_load_library(const char*) {
  Missing("cef_load_library");
  return 0;
}
int cef_unload_library(void) { return 1; }

}  // extern "C"
