#pragma once
// The running engine's shared state, for the layer's own modules: the pipe
// to Chromium, the layer's threads, the application object's handlers,
// the page-side scripts, and the browsers by DevTools session and target.

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "browser/cef/engine/cef.h"
#include "browser/cef/engine/devtools.h"
#include "browser/cef/engine/object.h"
#include "browser/cef/engine/pipe.h"
#include "browser/cef/engine/taskrunner.h"

typedef struct _GMainContext GMainContext;
typedef struct _GMainLoop GMainLoop;

namespace browser::cef::engine {

class BrowserImpl;

// A page attached by the browser-wide auto-attach, not yet claimed.
struct AttachedPage {
  std::string session;
  std::string opener;  // opener's target id ("" for none)
  bool waiting = false;
};

// Page.windowOpen as the opener's session reported it.
struct WindowOpen {
  std::string url;
  std::string name;
  std::vector<std::string> features;
  bool user_gesture = false;
};

struct Engine {
  Pipe pipe;
  TaskRunner renderer;
  TaskRunner file;
  // Decodes the page's frames: neither the UI thread, which answers the
  // page's calls, nor the pipe's reader, which carries them, waits on one.
  TaskRunner frames;
  GMainContext* ui_context = nullptr;
  std::thread::id ui_thread;
  GMainLoop* loop = nullptr;
  bool quit_requested = false;
  uint64_t generation = 0;

  Ref<cef_app_t> app;
  Ref<cef_browser_process_handler_t> browser_handler;
  Ref<cef_render_process_handler_t> render_handler;

  std::string profile_dir;
  bool remove_profile = false;
  bool keep_session_cookies = false;
  int version[4] = {0, 0, 0, 0};
  std::string product;
  std::string user_agent;

  std::mutex mutex;
  std::condition_variable attached_cv;
  std::map<std::string, AttachedPage> attached;  // by target id
  std::map<std::string, BrowserImpl*> by_session;
  std::map<std::string, BrowserImpl*> by_target;
  // Sessions of frames of other sites -> their page's browser (held).
  std::map<std::string, BrowserImpl*> frame_sessions;
  std::vector<std::string> page_scripts;  // in registration order
  std::vector<std::pair<std::string, std::string>> native_functions;
  struct Hook {
    int id;
    std::string prefix;
    EventHook hook;
  };
  std::vector<Hook> hooks;
  int next_hook = 1;
  SessionSetupHook setup_hook;
  std::map<std::string, std::vector<WindowOpen>> window_opens;  // by opener session
};

// The running engine, or null. The pointer stays valid on TID_UI until
// cef_shutdown; other threads hold it only while the engine runs.
Engine* Current();
bool IsUiThread();
// Runs task on TID_UI (after delay_ms); false when the engine is down.
bool PostUi(std::function<void()> task, int64_t delay_ms = 0);

// Browsers (cef_browser.cpp).
void OnPipeEvent(Engine& engine, MessagePtr event);
void OnPipeClosed(Engine& engine);
void CloseAllBrowsers(Engine& engine);
BrowserImpl* FindBrowser(Engine& engine, std::string_view session);  // caller holds engine.mutex
// A frame session's end (it is detached).
void ForgetFrameSession(Engine& engine, const std::string& session);
// What the page side needs of a frame: its session, DevTools frame id and
// the page's current default script context (0 when none yet).
struct FrameTarget {
  std::string session;
  std::string frame_id;
  int64_t context_id = 0;
  bool main = false;
};
FrameTarget TargetOfFrame(cef_frame_t* frame);  // does not take frame's reference
cef_browser_t* BrowserOfFrame(cef_frame_t* frame);  // one new reference

// Page side (cef_v8.cpp): a context for a frame (takes frame's reference).
cef_v8context_t* NewV8Context(cef_frame_t* frame);
// The script installed before every document: the native functions.
std::string NativePrelude(const std::vector<std::pair<std::string, std::string>>& functions);
// An extension's code with its native declarations bound.
std::string BindNativeDeclarations(std::string_view code);

}  // namespace browser::cef::engine
