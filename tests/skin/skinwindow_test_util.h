#pragma once
// Helpers of the skin window tests: a fake browser host (a table that
// records what the window asks of it, keeps the view-change callback and
// collects the scripts run in the page), the native UI and the interop core
// started on the GUI harness, a main loop pumped together with the event
// queues, windows made from a JSON configuration and their script instance.

#include <gtk/gtk.h>

#include <memory>
#include <string>
#include <vector>

#include "core/dictionary.h"
#include "core/interop.h"
#include "core/json.h"
#include "skin/skinwindow.h"
#include "skin/webbrowser.h"
#include "tests/core/ui/ui_test_util.h"
#include "tests/skin/script_test_util.h"

namespace skinwindow_test {

struct FakeBrowser {
  struct View {
    bool embedded = false;
    bool keep_embedded = false;  // the host is slow to let the page go
    void* user = nullptr;
    WebBrowserViewChangeFunction callback = nullptr;
  };
  static inline std::vector<std::string> calls;
  static inline std::vector<std::string> scripts;  // payloads run in the page
  static inline View* last = nullptr;

  static View& Of(void* h) { return *static_cast<View*>(h); }
  static void Record(std::string line) { calls.push_back(std::move(line)); }
  static bool Count(const std::string& prefix) {
    for (const std::string& c : calls)
      if (c.rfind(prefix, 0) == 0) return true;
    return false;
  }

  static bool Embed(void* h, void*, void*) {
    Record("Embed");
    Of(h).embedded = true;
    return true;
  }
  static bool CheckEmbed(void* h) { return Of(h).embedded; }
  static bool Unembed(void* h) {
    Record("Unembed");
    if (!Of(h).keep_embedded) Of(h).embedded = false;
    return true;
  }
  static bool Navigate(void*, const char* url) {
    Record(std::string("Navigate ") + url);
    return true;
  }
  static bool TwoInts(void*, int, int) { return true; }
  static bool One(void*) { return true; }
  static bool Flag(void*, bool) { return true; }
  static bool Text(void*, const char*) { return true; }
  static bool SetSize(void*, int w, int h) {
    Record("SetSize " + std::to_string(w) + " " + std::to_string(h));
    return true;
  }
  static bool Focus(void*, bool) { return true; }
  static bool CaptureLost(void*) {
    Record("CaptureLost");
    return true;
  }
  static bool Key(void*, int, int, bool, int) { return true; }
  template <char kKind>
  static bool KeyOf(void*, int, int, bool, int modifiers) {
    Record(std::string("Key") + kKind + " " + std::to_string(modifiers));
    return true;
  }
  static bool Move(void*, int x, int y, int, bool leave) {
    if (leave) Record("MouseLeave " + std::to_string(x) + " " + std::to_string(y));
    return true;
  }
  static bool Button(void*, int, int, int) { return true; }
  template <char kKind>
  static bool ButtonOf(void*, int x, int y, int modifiers) {
    Record(std::string("Mouse") + kKind + " " + std::to_string(x) + " " + std::to_string(y) + " " +
           std::to_string(modifiers));
    return true;
  }
  static bool Execute(void*, const char* name, const char* payload) {
    scripts.push_back(std::string(name ? name : "") + " " + (payload ? payload : ""));
    return true;
  }
  static bool ViewChange(void* h, void* user, WebBrowserViewChangeFunction callback) {
    Of(h).user = user;
    Of(h).callback = callback;
    return true;
  }
  static void* Create() {
    last = new View;
    return last;
  }
  static bool Release(void** h) {
    if (last == *h) last = nullptr;
    delete static_cast<View*>(*h);
    *h = nullptr;
    return true;
  }
  static bool Run() { return true; }
  static bool Init(const char*) { return true; }
  static bool Remove() { return true; }
};

inline constexpr WebBrowserInterface kFakeTable = {
    FakeBrowser::Embed,     FakeBrowser::CheckEmbed,  nullptr,
    FakeBrowser::Unembed,   FakeBrowser::Navigate,    FakeBrowser::TwoInts,
    FakeBrowser::One,       FakeBrowser::One,         FakeBrowser::SetSize,
    FakeBrowser::TwoInts,   FakeBrowser::Flag,        FakeBrowser::One,
    FakeBrowser::Flag,      FakeBrowser::One,         FakeBrowser::Text,
    FakeBrowser::Focus,     FakeBrowser::CaptureLost, FakeBrowser::KeyOf<'D'>,
    FakeBrowser::KeyOf<'U'>, FakeBrowser::KeyOf<'C'>, FakeBrowser::Move,
    FakeBrowser::ButtonOf<'D'>, FakeBrowser::ButtonOf<'U'>, FakeBrowser::Button,
    FakeBrowser::One,       FakeBrowser::One,         FakeBrowser::One,
    FakeBrowser::One,       FakeBrowser::One,         FakeBrowser::One,
    FakeBrowser::Execute,   FakeBrowser::ViewChange,  FakeBrowser::Create,
    FakeBrowser::Release,   FakeBrowser::Run,         FakeBrowser::Run,
    FakeBrowser::Init,      FakeBrowser::Remove,
};

// Everything the main thread runs: GTK, the event queues, the
// notification centre and the interop passes.
inline void Pump() {
  ui_test::Pump();
  script_test::Pass();
}

inline bool PumpUntil(const std::function<bool()>& condition, double seconds = 30) {
  return gui_harness::WaitFor(condition, seconds, Pump);
}

// Waits for the count of a recorded event, pumping GTK too.
inline bool Wait(script_test::Recorder& events, const std::string& name, int count = 1, double seconds = 30) {
  return PumpUntil([&] { return events.Count(name) >= count; }, seconds);
}

inline void Settle(int passes = 30) {
  for (int i = 0; i < passes; ++i) {
    Pump();
    g_usleep(2000);
  }
}

// A test clock for the load time-out and the close wait.
inline double g_now = 1000;
inline double TestClock() { return g_now; }

// A skin window made from a JSON configuration, released at the end.
class Window {
 public:
  explicit Window(const std::string& json = "{}") : handle_(SkinWindow_Create()) {
    test_util::Root config;
    EXPECT_TRUE(core::JSON(config.d).Load(std::string_view(json))) << json;
    EXPECT_TRUE(SkinWindow_LoadConfig(handle_, config.d));
  }
  ~Window() {
    Interop_RemoveInstancesActiveInRequester(handle_);
    SkinWindow_Release(&handle_);
    Settle(3);
  }
  Window(const Window&) = delete;
  Window& operator=(const Window&) = delete;

  void* handle() const { return handle_; }
  const char* id() const { return SkinWindow_GetInstanceId(handle_); }
  GtkWindow* native() const { return GTK_WINDOW(skin::internal::SkinWindow_GetNativeWindow(handle_)); }
  std::string xid() const { return ui_test::Hex(ui_test::Xid(native())); }

  // Shows the window and waits until the window manager mapped it.
  void Show() {
    SkinWindow_Show(handle_);
    EXPECT_TRUE(PumpUntil([&] { return gtk_widget_get_mapped(GTK_WIDGET(native())); }));
    Settle();
  }

 private:
  void* handle_;
};

// The page's own script instance of its window, as the interop dispatcher
// makes it, with the page host's execute callback that delivers callbacks
// into the page.
class Script {
 public:
  explicit Script(Window& window) {
    Interop_AddExecuteCallback(&host_, window.handle(), SkinWindow_ExecuteScript);
    char buffer[kInteropIdSize] = {};
    made_ = Interop_DispatchCreateInstance("QVX.SkinWindow", buffer, window.handle(), window.handle(),
                                           SkinWindow_ExecuteScript);
    id_ = buffer;
  }
  ~Script() {
    if (made_ && Interop_DispatchHasInstance(id_.c_str())) Interop_DispatchReleaseInstance(id_.c_str());
    void* host = host_;
    if (host) Interop_RemoveExecuteCallback(&host);
  }
  Script(const Script&) = delete;
  Script& operator=(const Script&) = delete;

  bool made() const { return made_; }
  const std::string& id() const { return id_; }

  std::unique_ptr<script_test::Answer> Call(const std::string& method, const std::string& members = "") {
    auto answer = std::make_unique<script_test::Answer>();
    const std::string json = "{\"method\":\"" + method + "\"" + (members.empty() ? "" : "," + members) + "}";
    std::ostringstream out;
    answer->ok = Interop_DispatchInvokeJSON(id_.c_str(), json.c_str(), out);
    if (answer->ok) {
      test_util::Root parsed;
      EXPECT_TRUE(core::JSON(parsed.d).Load(std::string_view(out.str()))) << out.str();
      Dictionary_Merge(answer->dictionary, Dictionary_SkipRoot(parsed.d), core::merge_flags::kOverwrite);
    }
    return answer;
  }

 private:
  InteropExecuteCallback* host_ = nullptr;
  bool made_ = false;
  std::string id_;
};

// The native UI, the fake host and the skin provider for each test.
class Test : public ui_test::WindowManagerTest {
 protected:
  void SetUp() override {
    ui_test::WindowManagerTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_TRUE(WebBrowser_Init(&kFakeTable, "fake"));
    FakeBrowser::calls.clear();
    FakeBrowser::scripts.clear();
    g_now = 1000;
    skin::internal::SkinWindow_SetClock(TestClock);
  }
  void TearDown() override {
    skin::internal::SkinWindow_SetClock(nullptr);
    if (started_) {
      Settle(3);
      WebBrowser_Remove();
    }
    ui_test::WindowManagerTest::TearDown();
  }
};

}  // namespace skinwindow_test
