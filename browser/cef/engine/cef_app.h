/* The engine's flat C interface: the application object with its browser-
 * and render-process handlers, tasks and threads, the engine's settings,
 * and starting, running and stopping the engine. The engine runs Chromium
 * as a child program; the calling process is always the browser process. */
#ifndef BROWSER_CEF_ENGINE_CEF_APP_H_
#define BROWSER_CEF_ENGINE_CEF_APP_H_

#include "browser/cef/engine/cef_base.h"
#include "browser/cef/engine/cef_browser.h"
#include "browser/cef/engine/cef_values.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct _cef_main_args_t {
  int argc;
  char** argv;
} cef_main_args_t;

typedef struct _cef_settings_t {
  size_t size;
  int no_sandbox;
  /* Program started for every child process of the engine (empty: the
   * engine's own). */
  cef_string_t browser_subprocess_path;
  cef_string_t framework_dir_path;
  cef_string_t main_bundle_path;
  int chrome_runtime;
  /* Must be 0: the loop runs on the thread that calls
   * cef_run_message_loop. */
  int multi_threaded_message_loop;
  int external_message_pump;
  int windowless_rendering_enabled;
  int command_line_args_disabled;
  /* Profile folder; empty with root_cache_path empty: a temporary folder
   * removed at cef_shutdown. */
  cef_string_t cache_path;
  cef_string_t root_cache_path;
  cef_string_t user_data_path;
  /* Session cookies are kept from one run to the next of a profile that
   * is not temporary (a file beside Chromium's, owner-only). */
  int persist_session_cookies;
  int persist_user_preferences;
  cef_string_t user_agent;
  cef_string_t user_agent_product;
  cef_string_t locale;
  cef_string_t log_file;
  cef_log_severity_t log_severity;
  cef_string_t javascript_flags;
  cef_string_t resources_dir_path;
  cef_string_t locales_dir_path;
  int pack_loading_disabled;
  /* Ignored: the engine speaks to Chromium over a private pipe only. */
  int remote_debugging_port;
  int uncaught_exception_stack_size;
  uint32_t background_color;
  cef_string_t accept_language_list;
  cef_string_t cookieable_schemes_list;
  int cookieable_schemes_exclude_defaults;
  /* The Chromium program to run (empty: the system's). */
  cef_string_t engine_path;
} cef_settings_t;

typedef struct _cef_browser_process_handler_t {
  cef_base_ref_counted_t base;
  /* On TID_UI once the engine is up, before cef_initialize returns. */
  void(CEF_CALLBACK* on_context_initialized)(
      struct _cef_browser_process_handler_t* self);
  /* Once at start-up on TID_UI with a copy of the command line that every
   * child process gets; what it appends reaches the children. */
  void(CEF_CALLBACK* on_before_child_process_launch)(
      struct _cef_browser_process_handler_t* self,
      struct _cef_command_line_t* command_line);
} cef_browser_process_handler_t;

/* The page side: called on TID_RENDERER. */
typedef struct _cef_render_process_handler_t {
  cef_base_ref_counted_t base;
  /* Once, before the first browser is created. */
  void(CEF_CALLBACK* on_web_kit_initialized)(
      struct _cef_render_process_handler_t* self);
  void(CEF_CALLBACK* on_browser_created)(
      struct _cef_render_process_handler_t* self,
      struct _cef_browser_t* browser, cef_dictionary_value_t* extra_info);
  void(CEF_CALLBACK* on_browser_destroyed)(
      struct _cef_render_process_handler_t* self,
      struct _cef_browser_t* browser);
  void(CEF_CALLBACK* on_context_created)(
      struct _cef_render_process_handler_t* self,
      struct _cef_browser_t* browser, struct _cef_frame_t* frame,
      struct _cef_v8context_t* context);
  /* A message sent to PID_RENDERER; return 1 when handled. */
  int(CEF_CALLBACK* on_process_message_received)(
      struct _cef_render_process_handler_t* self,
      struct _cef_browser_t* browser, struct _cef_frame_t* frame,
      cef_process_id_t source_process, struct _cef_process_message_t* message);
} cef_render_process_handler_t;

typedef struct _cef_app_t {
  cef_base_ref_counted_t base;
  /* process_type is empty for the browser process. The command line is
   * the engine's: what stays in it after the call starts Chromium. */
  void(CEF_CALLBACK* on_before_command_line_processing)(
      struct _cef_app_t* self, const cef_string_t* process_type,
      struct _cef_command_line_t* command_line);
  struct _cef_browser_process_handler_t*(
      CEF_CALLBACK* get_browser_process_handler)(struct _cef_app_t* self);
  struct _cef_render_process_handler_t*(
      CEF_CALLBACK* get_render_process_handler)(struct _cef_app_t* self);
} cef_app_t;

/* ---- Tasks and threads. TID_UI is the thread that called cef_initialize
 * (its GLib main context); TID_IO reads Chromium's pipe; TID_RENDERER runs
 * the page side; the file and launcher ids share one worker thread. */
typedef struct _cef_task_t {
  cef_base_ref_counted_t base;
  void(CEF_CALLBACK* execute)(struct _cef_task_t* self);
} cef_task_t;

/* Take over the task's reference; 0 when the thread does not run (the
 * task is released unrun). */
int cef_post_task(cef_thread_id_t threadId, cef_task_t* task);
int cef_post_delayed_task(cef_thread_id_t threadId, cef_task_t* task,
                          int64_t delay_ms);
int cef_currently_on(cef_thread_id_t threadId);

/* ---- The engine. */

/* -1: this is the browser process (no --type in args). With --type the
 * process becomes the engine program's child (argv and descriptors kept,
 * the handed-over child switches added); the call answers only when that
 * failed: 1. */
int cef_execute_process(const cef_main_args_t* args, cef_app_t* application,
                        void* windows_sandbox_info);
/* Starts Chromium and waits until it answers; 1 on success. Call on the
 * thread that will run the message loop. */
int cef_initialize(const cef_main_args_t* args, const cef_settings_t* settings,
                   cef_app_t* application, void* windows_sandbox_info);
/* Closes every browser, stops Chromium (no child process remains) and the
 * engine's threads. On TID_UI. */
void cef_shutdown(void);
/* Runs the GLib main loop until cef_quit_message_loop. */
void cef_run_message_loop(void);
void cef_quit_message_loop(void);
void cef_do_message_loop_work(void);

/* 0 major, 1 minor, 2 patch, 3 commit number of the engine build: the
 * Chromium version once started (its major even before), else 0. */
int cef_version_info(int entry);
/* 0: the interface hash of this layer; 1, 2: platform and commit hashes. */
const char* cef_api_hash(int entry);
/* Checks that the engine program can run (path: a Chromium program or a
 * folder holding "chromium"; null or empty: the system's). 1 when it can. */
int cef_load_library(const char* path);
int cef_unload_library(void);

#ifdef __cplusplus
}
#endif

#endif  /* BROWSER_CEF_ENGINE_CEF_APP_H_ */
