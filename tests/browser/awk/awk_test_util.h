#pragma once
// Helpers of the native browser host's tests: the process environment (the
// interop core with the skin's classes, sockets, a minimal workflow
// application with its challenge broker, and WebKit's processes killed at the end),
// the skin web server over a folder skin, a python3 loopback server, skin
// windows showing a page in a real view, and script run in that page.

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <fstream>
#include <string>
#include <vector>

#include "browser/awk/awkwebbrowser.h"
#include "core/challenge.h"
#include "core/dictionary.h"
#include "core/interop.h"
#include "core/json.h"
#include "core/webget.h"
#include "skin/skinapp.h"
#include "skin/skinfile.h"
#include "skin/skinwebserver.h"
#include "skin/skinwindow.h"
#include "skin/skinwindow_internal.h"
#include "skin/webbrowser.h"
#include "tests/core/test_util.h"
#include "tests/core/ui/ui_test_util.h"
#include "tests/skin/script_test_util.h"
#include "tests/test_paths.h"
#include "workflow/workflowapp.h"

extern char** environ;

namespace awk_test {

// A process's name as the kernel keeps it (at most 15 characters).
inline std::string ProcessName(pid_t pid) {
  std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
  std::string name;
  std::getline(comm, name);
  return name;
}

// WebKit's own processes (web, network) below this one.
inline std::vector<pid_t> WebKitChildren() {
  std::vector<pid_t> found;
  DIR* dir = opendir("/proc");
  if (!dir) return found;
  while (dirent* entry = readdir(dir)) {
    const pid_t pid = static_cast<pid_t>(atoi(entry->d_name));
    if (pid <= 0) continue;
    std::ifstream stat("/proc/" + std::string(entry->d_name) + "/stat");
    std::string line;
    std::getline(stat, line);
    const size_t open = line.find('(');
    const size_t close = line.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close + 4 > line.size()) continue;
    const std::string name = line.substr(open + 1, close - open - 1);
    const pid_t parent = static_cast<pid_t>(atoi(line.c_str() + close + 4));
    if (parent == getpid() && name.rfind("WebKit", 0) == 0) found.push_back(pid);
  }
  closedir(dir);
  return found;
}

inline void KillWebKitChildren() {
  for (pid_t pid : WebKitChildren()) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  }
}

class Environment : public script_test::SocketSkinInteropEnvironment {
 public:
  void SetUp() override {
    // Before the first view: the web process reads it when it starts.
    setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", 1);
    script_test::SocketSkinInteropEnvironment::SetUp();
    // It starts the challenge broker too.
    WorkflowApp_InitMinimal("awk_test");
    WebGet_Init();
  }
  void TearDown() override {
    KillWebKitChildren();
    WebGet_Remove();
    WorkflowApp_RemoveMinimal();
    script_test::SocketSkinInteropEnvironment::TearDown();
  }
};

// A python3 program of this folder, stopped at the end; its first output
// line is kept (the port of a server).
class Python {
 public:
  explicit Python(const std::vector<std::string>& args) {
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) return;
    std::vector<std::string> strings{"/usr/bin/python3"};
    strings.insert(strings.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& s : strings) argv.push_back(s.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid_ = 0;
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    std::string line;
    char c = 0;
    while (pid_ && read(out[0], &c, 1) == 1 && c != '\n') line.push_back(c);
    close(out[0]);
    first_line_ = line;
  }
  ~Python() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }
  Python(const Python&) = delete;
  Python& operator=(const Python&) = delete;
  const std::string& FirstLine() const { return first_line_; }

 private:
  pid_t pid_ = 0;
  std::string first_line_;
};

// The loopback server of awk_server.py, with its request log.
class LoopbackServer {
 public:
  explicit LoopbackServer(const std::string& credential = "user:secret")
      : python_({test_paths::SourceDir() + "/tests/browser/awk/awk_server.py", log_.Path("requests.log"), credential}) {}
  std::string Origin() const { return "http://127.0.0.1:" + python_.FirstLine(); }
  int Port() const { return atoi(python_.FirstLine().c_str()); }
  // How many requests asked for path (with its query).
  int Hits(const std::string& path) const {
    std::ifstream in(log_.Path("requests.log"));
    int hits = 0;
    for (std::string line; std::getline(in, line);) hits += line == path;
    return hits;
  }

 private:
  test_util::TempDir log_{"kl_awk_server"};
  Python python_;
};

// The skin web server over a folder skin holding one page, "index.html";
// its address is the content URL.
class SkinServer {
 public:
  // A skin of one page, written to a folder of the server's own.
  explicit SkinServer(const std::string& index) {
    std::ofstream(dir_.Path("index.html")) << index;
    Start(dir_.path());
  }
  // A skin folder as it stands.
  struct Folder {
    std::string path;
  };
  explicit SkinServer(const Folder& folder) { Start(folder.path); }
  ~SkinServer() {
    current_ = nullptr;
    skin::internal::SkinApp_SetContentUrl("");
    SkinWebServer_Delete(&handle_);
    SkinFile_Remove();
  }
  SkinServer(const SkinServer&) = delete;
  SkinServer& operator=(const SkinServer&) = delete;

  std::string Address() { return SkinWebServer_GetAddressPath(handle_); }
  static void Pass() {
    if (current_) SkinWebServer_Process(current_->handle_);
  }

 private:
  void Start(const std::string& path) {
    EXPECT_TRUE(SkinFile_Attach(path.c_str()));
    handle_ = SkinWebServer_Create();
    SkinWebServer_SetEnableChildAccess(handle_, 1);
    EXPECT_TRUE(SkinWebServer_Start(handle_));
    current_ = this;
    EXPECT_TRUE(script_test::PumpUntil([&] {
      SkinWebServer_Process(handle_);
      return SkinWebServer_IsRunning(handle_) && !Address().empty();
    }));
    skin::internal::SkinApp_SetContentUrl(Address());
  }

  static inline SkinServer* current_ = nullptr;
  test_util::TempDir dir_{"kl_awk_skin"};
  void* handle_ = nullptr;
};

// Everything the main thread runs: GTK, the queues, interop, the server.
inline void Pump() {
  ui_test::Pump();
  script_test::Pass();
  SkinServer::Pass();
}

inline bool PumpUntil(const std::function<bool()>& condition, double seconds = 60) {
  return gui_harness::WaitFor(condition, seconds, Pump);
}

inline void Settle(int passes = 50) {
  for (int i = 0; i < passes; ++i) {
    Pump();
    g_usleep(2000);
  }
}

// The outcome of a script run in a view: its value as text, or the error.
struct Outcome {
  bool done = false;
  bool ok = false;
  bool is_null = false;
  std::string text;
};

inline Outcome Evaluate(WebKitWebView* view, const std::string& script, double seconds = 30) {
  auto* outcome = new Outcome;
  webkit_web_view_evaluate_javascript(
      view, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        auto* o = static_cast<Outcome*>(data);
        GError* error = nullptr;
        JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
        if (value) {
          o->ok = true;
          o->is_null = jsc_value_is_null(value) || jsc_value_is_undefined(value);
          char* text = jsc_value_to_string(value);
          o->text = text ? text : "";
          g_free(text);
          g_object_unref(value);
        } else {
          o->text = error ? error->message : "";
          if (error) g_error_free(error);
        }
        o->done = true;
      },
      outcome);
  PumpUntil([&] { return outcome->done; }, seconds);
  Outcome copy = *outcome;
  // A late answer still finds its record.
  if (copy.done) delete outcome;
  return copy;
}

// Waits until a script's value is the expected text.
inline bool WaitForValue(WebKitWebView* view, const std::string& script, const std::string& expected,
                         double seconds = 30) {
  return PumpUntil([&] { return Evaluate(view, script).text == expected; }, seconds);
}

// A skin window made from a JSON configuration, shown, its page view
// embedded; released (and its view unembedded) at the end.
class Window {
 public:
  explicit Window(const std::string& json) : handle_(SkinWindow_Create()) {
    test_util::Root config;
    EXPECT_TRUE(core::JSON(config.d).Load(std::string_view(json))) << json;
    EXPECT_TRUE(SkinWindow_LoadConfig(handle_, config.d));
    SkinWindow_Show(handle_);
    PumpUntil([&] { return native() && gtk_widget_get_mapped(GTK_WIDGET(native())); });
  }
  ~Window() {
    Interop_RemoveInstancesActiveInRequester(handle_);
    if (browser()) WebBrowser_Unembed(browser());
    SkinWindow_Release(&handle_);
    Settle(10);
  }
  Window(const Window&) = delete;
  Window& operator=(const Window&) = delete;

  void* handle() const { return handle_; }
  std::string id() const { return SkinWindow_GetInstanceId(handle_); }
  GtkWindow* native() const { return GTK_WINDOW(skin::internal::SkinWindow_GetNativeWindow(handle_)); }
  void* browser() const { return static_cast<SkinWindowStruct*>(handle_)->browser; }
  WebKitWebView* view() const {
    return browser() ? static_cast<WebKitWebView*>(browser::awk::internal::GetView(browser())) : nullptr;
  }

  // The window's first navigation (its configured page) and its load.
  bool Load() {
    SkinWindow_Process(handle_);
    return view() && PumpUntil([&] {
             const char* uri = webkit_web_view_get_uri(view());
             return uri && std::string(uri) != "about:blank" && !webkit_web_view_is_loading(view());
           });
  }
  // Loads url in the view and waits for the end of the load.
  bool Navigate(const std::string& url) {
    WebBrowser_Navigate(browser(), url.c_str());
    return PumpUntil([&] {
      const char* uri = webkit_web_view_get_uri(view());
      return uri && std::string(uri) == url && !webkit_web_view_is_loading(view());
    });
  }

 private:
  void* handle_;
};

}  // namespace awk_test
