/*
 * Checks the forwarding layer between a window and a browser host by installing a table of fake
 * functions and comparing what reaches them with what is logged. A test first calls Install, which
 * sets up the log and hands the table to WebBrowser_Init; calls made through the WebBrowser
 * functions then end in FakeHost, which appends a text line to a shared static list. Tests clear
 * that list before the step they measure and read the log back from captured stdout. TearDown
 * removes the table again, which the last test relies on, since it runs without one.
 */
#include "skin/webbrowser.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "core/debug.h"
#include "core/log.h"
#include "tests/core/test_util.h"

namespace {

namespace mod = web_browser_modifier;

// A host that records every call it receives as one line.
struct FakeHost {
  // Static because the table holds plain function pointers with no context argument. The list
  // outlives a test, so it has to be cleared before anything is compared with it.
  static inline std::vector<std::string> calls;
  // Kept apart from the calls, so that it survives the clearing at the end of Install.
  static inline std::string enginePath;
  // The handle that the tests pass around is a pointer to this struct, which lets them change the
  // fake's state directly through Of.
  struct View {
    bool embedded = false;
    bool slowUnembed = false;  // stays embedded until Finish
    // Starts at one for the creator; Release deletes the view when it reaches zero.
    int references = 1;
  };
  static void Record(const std::string& line) { calls.push_back(line); }
  // Dereferences without a check, so the handle must be a live one from Create.
  static View& Of(void* handle) { return *static_cast<View*>(handle); }
  static std::string B(bool value) { return value ? "1" : "0"; }
  static std::string I(int value) { return std::to_string(value); }

  // Records whether a window and a configuration were given, not their addresses, which keeps the
  // expected text fixed: "Embed window config" or "Embed - -". A null handle is recorded as well,
  // then refused.
  static bool Embed(void* h, void* window, void* config) {
    Record("Embed " + std::string(window ? "window" : "-") + " " + (config ? "config" : "-"));
    if (h) Of(h).embedded = true;
    return h != nullptr;
  }
  // Leaves no record. Otherwise embed checks made on the way to a forwarded call would show up in
  // the exact comparisons of the list.
  static bool CheckEmbed(void* h) { return Of(h).embedded; }
  static bool Unembed(void* h) {
    Record("Unembed");
    // With slowUnembed the request is accepted but the view stays embedded, like a host that
    // closes its page later. The test then clears the flag by hand.
    if (!Of(h).slowUnembed) Of(h).embedded = false;
    return true;
  }
  static bool Navigate(void*, const char* url) {
    Record("Navigate " + std::string(url));
    return true;
  }
  // This and the next three fill table slots that the tests don't examine. They succeed without a
  // record.
  static bool TwoInts(void*, int, int) { return true; }
  static bool One(void*) { return true; }
  static bool Flag(void*, bool) { return true; }
  static bool Text(void*, const char*) { return true; }
  static bool SetSize(void*, int w, int h) {
    Record("SetSize " + I(w) + " " + I(h));
    return true;
  }
  static bool Focus(void*, bool f) {
    Record("SimulateFocus " + B(f));
    return true;
  }
  static bool CaptureLost(void*) {
    Record("SimulateCaptureLost");
    return true;
  }
  // Shared by the three key functions, so their lines differ in the name alone.
  static bool KeyLine(const char* name, int k, int c, bool e, int m) {
    Record(std::string(name) + " " + I(k) + " " + I(c) + " " + B(e) + " " + I(m));
    return true;
  }
  static bool KeyDown(void*, int k, int c, bool e, int m) { return KeyLine("SimulateKeyDown", k, c, e, m); }
  static bool KeyUp(void*, int k, int c, bool e, int m) { return KeyLine("SimulateKeyUp", k, c, e, m); }
  static bool Character(void*, int k, int c, bool e, int m) { return KeyLine("SimulateCharacter", k, c, e, m); }
  static bool Move(void*, int x, int y, int m, bool leave) {
    Record("SimulateMouseMove " + I(x) + " " + I(y) + " " + I(m) + " " + B(leave));
    return true;
  }
  // Delivers the button the contract picks; nothing without one.
  static bool ButtonLine(const char* name, int x, int y, int m) {
    // Uses the function under test to choose the button, so the recorded number shows what a host
    // following that rule would press.
    const int button = WebBrowser_ButtonFromModifiers(m);
    if (!button) return false;
    Record(std::string(name) + " " + I(x) + " " + I(y) + " button " + I(button));
    return true;
  }
  static bool Down(void*, int x, int y, int m) { return ButtonLine("SimulateMouseDown", x, y, m); }
  static bool Up(void*, int x, int y, int m) { return ButtonLine("SimulateMouseUp", x, y, m); }
  static bool Wheel(void*, int x, int y, int d) {
    Record("SimulateMouseWheel " + I(x) + " " + I(y) + " " + I(d));
    return true;
  }
  // The template makes one distinct function per command name, as the table's function pointers
  // cannot carry the name themselves.
  template <const char* kName>
  static bool EditCommand(void*) {
    Record(kName);
    return true;
  }
  static bool Execute(void*, const char* name, const char* payload) {
    Record("ExecuteScript " + std::string(name) + " " + payload);
    return true;
  }
  // Notes whether user data was given and ignores the callback, which this fake does not invoke.
  static bool ViewChange(void*, void* user, WebBrowserViewChangeFunction) {
    Record(std::string("SetViewChangeCallback ") + (user ? "user" : "-"));
    return true;
  }
  // The caller owns the new view until it gives it back through Release.
  static void* Create() {
    Record("Create");
    return new View;
  }
  static bool Release(void** h) {
    Record("Release");
    View* view = static_cast<View*>(*h);
    *h = nullptr;
    // The caller's handle is already null here, so the local pointer is what gets counted down and
    // deleted.
    if (--view->references == 0) delete view;
    return true;
  }
  static bool Run() {
    Record("RunMessagePump");
    return true;
  }
  static bool Quit() {
    Record("QuitMessagePump");
    return true;
  }
  static bool Init(const char* path) {
    Record("Init");
    enginePath = path;
    return true;
  }
  static bool Remove() {
    Record("Remove");
    return true;
  }
};

// Named arrays with static storage are needed because a string literal cannot be a template
// argument.
constexpr char kUndo[] = "SimulateUndo";
constexpr char kRedo[] = "SimulateRedo";
constexpr char kCut[] = "SimulateCut";
constexpr char kCopy[] = "SimulateCopy";
constexpr char kPaste[] = "SimulatePaste";
constexpr char kSelectAll[] = "SimulateSelectAll";

// The entries are matched to the interface by position. Several slots share a signature, such as
// the six edit commands, so swapping two of them would still compile and show up just as a wrong
// recorded name. The third slot is left null.
constexpr WebBrowserInterface kFakeTable = {
    FakeHost::Embed,        FakeHost::CheckEmbed,  nullptr,
    FakeHost::Unembed,      FakeHost::Navigate,    FakeHost::TwoInts,
    FakeHost::One,          FakeHost::One,         FakeHost::SetSize,
    FakeHost::TwoInts,      FakeHost::Flag,        FakeHost::One,
    FakeHost::Flag,         FakeHost::One,         FakeHost::Text,
    FakeHost::Focus,        FakeHost::CaptureLost, FakeHost::KeyDown,
    FakeHost::KeyUp,        FakeHost::Character,   FakeHost::Move,
    FakeHost::Down,         FakeHost::Up,          FakeHost::Wheel,
    FakeHost::EditCommand<kUndo>, FakeHost::EditCommand<kRedo>, FakeHost::EditCommand<kCut>,
    FakeHost::EditCommand<kCopy>, FakeHost::EditCommand<kPaste>, FakeHost::EditCommand<kSelectAll>,
    FakeHost::Execute,      FakeHost::ViewChange,  FakeHost::Create,
    FakeHost::Release,      FakeHost::Run,         FakeHost::Quit,
    FakeHost::Init,         FakeHost::Remove,
};

// The table installed for one test, with the "WebBrowser" component at the
// given verbose level (none: not verbose); the log goes to stdout at debug
// level so that a test can read it.
class WebBrowserTest : public ::testing::Test {
 protected:
  // A value such as "1WebBrowser" becomes the command line "prog --verbose=1WebBrowser", and
  // nullptr leaves the option out. A failed ASSERT in here returns from Install but does not stop
  // the calling test.
  void Install(const char* verbose) {
    Debug_SetFlags(core::debug_flags::kWindow);
    const std::string line = verbose ? std::string("prog --verbose=") + verbose : std::string("prog");
    core::Log().Init(line.c_str(), "", core::log_level::kDebug);
    ASSERT_TRUE(WebBrowser_Init(&kFakeTable, "/opt/engine/libengine.so"));
    // Drops the "Init" line, so that a test starts with an empty record.
    FakeHost::calls.clear();
  }
  void TearDown() override {
    // Leaves no table behind, then sets the log and the debug flags back so that verbosity does
    // not leak into the next test.
    WebBrowser_Remove();
    core::Log().Init("prog", "", core::log_level::kDebug);
    Debug_SetFlags(0);
  }
  // What body printed to the log.
  static std::string Logged(const std::function<void()>& body) {
    ::testing::internal::CaptureStdout();
    // gtest allows one stdout capture at a time, so body must not call Logged itself.
    body();
    return ::testing::internal::GetCapturedStdout();
  }
  // The "WebBrowser - " lines of a log text, without their prefixes.
  static std::vector<std::string> Lines(const std::string& log) {
    // Each find of the marker starts a line that runs to the next newline: "prefix WebBrowser -
    // Embed\n" yields "WebBrowser - Embed". Without a final newline the length becomes huge and
    // substr cuts it at the end of the text. The next search starts one character further on, so
    // the same marker is not found twice.
    std::vector<std::string> lines;
    for (size_t at = log.find("WebBrowser - "); at != std::string::npos; at = log.find("WebBrowser - ", at + 1))
      lines.push_back(log.substr(at, log.find('\n', at) - at));
    return lines;
  }
};

// One row of the forwarder table: how to make the call and the two texts it must produce.
struct Forwarded {
  std::function<bool(void*)> call;
  const char* host;  // what the host received
  const char* line;  // the log line, "" for none
};

// The host text and the log text differ on purpose for the mouse buttons: the log shows the raw
// modifiers, the host the button chosen from them. kShift | kKeypad must arrive as 136, and the
// height of -600 passes through unclamped. ExecuteScript reaches the host without a log line. The
// list is built anew on every call, and a handle is supplied when a row runs.
std::vector<Forwarded> EveryForwarder() {
  return {
      {[](void* h) { return WebBrowser_Navigate(h, "https://skin.test/index.html"); },
       "Navigate https://skin.test/index.html", "WebBrowser - Navigate - https://skin.test/index.html"},
      {[](void* h) { return WebBrowser_SetSize(h, 800, -600); }, "SetSize 800 -600",
       "WebBrowser - SetSize - Width 800 Height -600"},
      {[](void* h) { return WebBrowser_SimulateFocus(h, true); }, "SimulateFocus 1", "WebBrowser - SimulateFocus 1"},
      {[](void* h) { return WebBrowser_SimulateCaptureLost(h); }, "SimulateCaptureLost",
       "WebBrowser - SimulateCaptureLost"},
      {[](void* h) { return WebBrowser_SimulateKeyDown(h, 38, 97, true, mod::kShift | mod::kKeypad); },
       "SimulateKeyDown 38 97 1 136", "WebBrowser - SimulateKeyDown - VirtualKey 38 Char 97 Extended 1 Modifiers 136"},
      {[](void* h) { return WebBrowser_SimulateKeyUp(h, 38, 0, false, 0); }, "SimulateKeyUp 38 0 0 0",
       "WebBrowser - SimulateKeyUp - VirtualKey 38 Char 0 Extended 0 Modifiers 0"},
      {[](void* h) { return WebBrowser_SimulateCharacter(h, 0, 233, false, mod::kCapsLock); },
       "SimulateCharacter 0 233 0 512",
       "WebBrowser - SimulateCharacter - VirtualKey 0 Char 233 Extended 0 Modifiers 512"},
      {[](void* h) { return WebBrowser_SimulateMouseMove(h, 5, 7, mod::kControl, true); },
       "SimulateMouseMove 5 7 32 1", "WebBrowser - SimulateMouseMove - X 5 Y 7 Modifiers 32 Leave 1"},
      {[](void* h) { return WebBrowser_SimulateMouseDown(h, 1, 2, mod::kRightButton); },
       "SimulateMouseDown 1 2 button 4", "WebBrowser - SimulateMouseDown - X 1 Y 2 Modifiers 4"},
      {[](void* h) { return WebBrowser_SimulateMouseUp(h, 3, 4, mod::kMiddleButton); },
       "SimulateMouseUp 3 4 button 2", "WebBrowser - SimulateMouseUp - X 3 Y 4 Modifiers 2"},
      {[](void* h) { return WebBrowser_SimulateMouseWheel(h, 9, 8, -120); }, "SimulateMouseWheel 9 8 -120",
       "WebBrowser - SimulateMouseWheel - X 9 Y 8 Delta -120"},
      {[](void* h) { return WebBrowser_SimulateUndo(h); }, "SimulateUndo", "WebBrowser - SimulateUndo"},
      {[](void* h) { return WebBrowser_SimulateRedo(h); }, "SimulateRedo", "WebBrowser - SimulateRedo"},
      {[](void* h) { return WebBrowser_SimulateCut(h); }, "SimulateCut", "WebBrowser - SimulateCut"},
      {[](void* h) { return WebBrowser_SimulateCopy(h); }, "SimulateCopy", "WebBrowser - SimulateCopy"},
      {[](void* h) { return WebBrowser_SimulatePaste(h); }, "SimulatePaste", "WebBrowser - SimulatePaste"},
      {[](void* h) { return WebBrowser_SimulateSelectAll(h); }, "SimulateSelectAll", "WebBrowser - SimulateSelectAll"},
      {[](void* h) { return WebBrowser_ExecuteScript(h, "onEvent", "{\"a\":1}"); }, "ExecuteScript onEvent {\"a\":1}",
       ""},
  };
}

TEST_F(WebBrowserTest, VerboseForwardersWriteExactlyTheirLineAndReachTheHostOnce) {
  Install("1WebBrowser");
  // Install has cleared the calls, but the path given to WebBrowser_Init must have reached the
  // host unchanged.
  EXPECT_EQ(FakeHost::enginePath, "/opt/engine/libengine.so");
  void* handle = WebBrowser_Create();
  ASSERT_NE(handle, nullptr);
  // Their addresses serve as non-null pointers; the fake tests them for null and does not read
  // them.
  int window = 0, config = 0;
  // Embedding comes first, because the forwarders in the loop answer false for a view that is not
  // embedded.
  EXPECT_EQ(Lines(Logged([&] { EXPECT_TRUE(WebBrowser_Embed(handle, &window, &config)); })),
            std::vector<std::string>{"WebBrowser - Embed"});
  for (const Forwarded& f : EveryForwarder()) {
    FakeHost::calls.clear();
    bool answer = false;
    const std::string log = Logged([&] { answer = f.call(handle); });
    EXPECT_TRUE(answer) << f.host;
    // Comparing the whole list, not searching in it, catches a call that reaches the host twice as
    // well as one that is missing.
    EXPECT_EQ(FakeHost::calls, std::vector<std::string>{f.host});
    // An empty line text stands for no log line at all, so it becomes an empty list and not a list
    // with one empty string.
    const std::vector<std::string> expected = *f.line ? std::vector<std::string>{f.line} : std::vector<std::string>{};
    EXPECT_EQ(Lines(log), expected) << f.host;
  }
  // Calls that forward without a line.
  int user = 0;
  FakeHost::calls.clear();
  const std::string quiet = Logged([&] {
    EXPECT_TRUE(WebBrowser_CheckEmbed(handle));
    EXPECT_TRUE(WebBrowser_SetViewChangeCallback(handle, &user, nullptr));
    EXPECT_TRUE(WebBrowser_RunMessagePump());
    EXPECT_TRUE(WebBrowser_QuitMessagePump());
  });
  EXPECT_EQ(Lines(quiet), std::vector<std::string>{});
  // CheckEmbed is absent because the fake does not record it; its true answer was checked above.
  EXPECT_EQ(FakeHost::calls, (std::vector<std::string>{"SetViewChangeCallback user", "RunMessagePump",
                                                       "QuitMessagePump"}));
  EXPECT_EQ(Lines(Logged([&] { EXPECT_TRUE(WebBrowser_Unembed(handle)); })),
            std::vector<std::string>{"WebBrowser - Unembed"});
  EXPECT_TRUE(WebBrowser_Release(&handle));
  // Release clears the caller's handle as well as freeing the view.
  EXPECT_EQ(handle, nullptr);
}

// The same calls as in the verbose test must still reach the host when logging is off.
TEST_F(WebBrowserTest, NotVerboseWritesNoLine) {
  Install(nullptr);
  void* handle = WebBrowser_Create();
  const std::string log = Logged([&] {
    WebBrowser_Embed(handle, nullptr, nullptr);
    for (const Forwarded& f : EveryForwarder()) EXPECT_TRUE(f.call(handle));
    WebBrowser_Unembed(handle);
  });
  EXPECT_EQ(Lines(log), std::vector<std::string>{});
  // The calls are not cleared after Create, so the 18 forwarders plus these three make 21.
  EXPECT_EQ(FakeHost::calls.size(), EveryForwarder().size() + 3);  // Create, Embed, Unembed besides
  WebBrowser_Release(&handle);
}

// The fake dereferences handles in CheckEmbed and Unembed, so a null one that got past the guards
// would crash the test instead of failing a comparison.
TEST_F(WebBrowserTest, GuardsKeepUnembeddedAndNullHandlesAwayFromTheHost) {
  Install("2WebBrowser");
  void* handle = WebBrowser_Create();
  FakeHost::calls.clear();
  // Before Embed: every guarded forwarder answers false, silently.
  const std::string before = Logged([&] {
    // Runs the full forwarder list twice, once with a handle that exists but is not embedded and
    // once with null.
    for (const Forwarded& f : EveryForwarder()) EXPECT_FALSE(f.call(handle)) << f.host;
    for (const Forwarded& f : EveryForwarder()) EXPECT_FALSE(f.call(nullptr)) << f.host;
    EXPECT_FALSE(WebBrowser_CheckEmbed(handle));
    EXPECT_FALSE(WebBrowser_CheckEmbed(nullptr));
    // Unembed of a never-embedded or null handle is already done.
    EXPECT_TRUE(WebBrowser_Unembed(handle));
    EXPECT_TRUE(WebBrowser_Unembed(nullptr));
    EXPECT_FALSE(WebBrowser_SetViewChangeCallback(nullptr, nullptr, nullptr));
  });
  EXPECT_EQ(Lines(before), std::vector<std::string>{});
  // Neither the refused calls nor the two needless Unembeds may have left a trace at the host.
  EXPECT_EQ(FakeHost::calls, std::vector<std::string>{});
  // The view-change callback needs no view yet.
  EXPECT_TRUE(WebBrowser_SetViewChangeCallback(handle, nullptr, nullptr));

  // Embed once; a second Embed answers true without the host.
  FakeHost::calls.clear();
  EXPECT_TRUE(WebBrowser_Embed(handle, nullptr, nullptr));
  EXPECT_EQ(Lines(Logged([&] { EXPECT_TRUE(WebBrowser_Embed(handle, nullptr, nullptr)); })),
            std::vector<std::string>{});
  // Two Embed calls and one recorded line: the second was answered from the embedded state. The
  // dashes are the null window and configuration.
  EXPECT_EQ(FakeHost::calls, std::vector<std::string>{"Embed - -"});
  // A null handle is handed to the host's Embed, which refuses it.
  EXPECT_FALSE(WebBrowser_Embed(nullptr, nullptr, nullptr));

  // An unembed that finishes later: the handle stays embedded, and a second
  // Unembed reaches the host again until the view is gone.
  FakeHost::Of(handle).slowUnembed = true;
  FakeHost::calls.clear();
  EXPECT_TRUE(WebBrowser_Unembed(handle));
  // Success from Unembed means that the request was accepted, not that the view is gone; callers
  // have to ask CheckEmbed.
  EXPECT_TRUE(WebBrowser_CheckEmbed(handle));
  // Plays the part of the host finishing its unembed.
  FakeHost::Of(handle).embedded = false;
  EXPECT_TRUE(WebBrowser_Unembed(handle));
  EXPECT_FALSE(WebBrowser_Navigate(handle, "https://skin.test/"));
  // A single "Unembed" covers both calls: the second came when the view was already gone and was
  // answered without the host. The refused Navigate left no line either.
  EXPECT_EQ(FakeHost::calls, std::vector<std::string>{"Unembed"});
  WebBrowser_Release(&handle);
}

// Checks the rule on its own first, then through a press and a release on an embedded view.
TEST_F(WebBrowserTest, PressesTakeLeftThenRightThenMiddle) {
  Install(nullptr);
  struct Case {
    int modifiers;
    int button;
  };
  // With several buttons down the left one wins, then the right, then the middle one, which is not
  // the order of their values, since right is 4 and middle 2. Keyboard modifiers are ignored and
  // alone give 0.
  const Case cases[] = {
      {mod::kLeftButton | mod::kRightButton, mod::kLeftButton},
      {mod::kLeftButton | mod::kMiddleButton | mod::kRightButton, mod::kLeftButton},
      {mod::kRightButton | mod::kMiddleButton | mod::kShift, mod::kRightButton},
      {mod::kMiddleButton | mod::kControl, mod::kMiddleButton},
      {mod::kShift | mod::kAlt | mod::kCommand, 0},
      {0, 0},
  };
  for (const Case& c : cases) EXPECT_EQ(WebBrowser_ButtonFromModifiers(c.modifiers), c.button) << c.modifiers;

  void* handle = WebBrowser_Create();
  WebBrowser_Embed(handle, nullptr, nullptr);
  FakeHost::calls.clear();
  // Left and right together are 1 | 4 = 5, and both the press and the release must be delivered as
  // button 1.
  EXPECT_TRUE(WebBrowser_SimulateMouseDown(handle, 10, 20, mod::kLeftButton | mod::kRightButton));
  EXPECT_TRUE(WebBrowser_SimulateMouseUp(handle, 10, 20, mod::kLeftButton | mod::kRightButton));
  // No button: the host does nothing and says so.
  EXPECT_FALSE(WebBrowser_SimulateMouseDown(handle, 10, 20, mod::kShift));
  // The press with just kShift adds no line, so two entries remain from three calls.
  EXPECT_EQ(FakeHost::calls, (std::vector<std::string>{"SimulateMouseDown 10 20 button 1",
                                                       "SimulateMouseUp 10 20 button 1"}));
  WebBrowser_Release(&handle);
}

// Needs a process without an installed table, so a test that installs one has to remove it again,
// as TearDown does.
TEST(WebBrowserNoTableTest, TheCallsThatNeedNoTableAnswerAndTheRestAbort) {
  EXPECT_TRUE(WebBrowser_QuitMessagePump());
  EXPECT_TRUE(WebBrowser_Remove());
  // Without a table there is no host to make a view, so Create answers null. Release then refuses
  // that null handle with false instead of aborting.
  EXPECT_EQ(WebBrowser_Create(), nullptr);
  void* handle = nullptr;
  EXPECT_FALSE(WebBrowser_Release(&handle));

  // Any non-null address will do as a handle here, because the calls must abort on the missing
  // table before they use it.
  int view = 0;
  // EXPECT_DEATH runs the statement in a child process, so this process carries on to the next
  // line after each abort.
  EXPECT_DEATH(WebBrowser_Init(nullptr, ""), "Pointer is NULL");
  EXPECT_DEATH(WebBrowser_RunMessagePump(), "Pointer is NULL");
  EXPECT_DEATH(WebBrowser_CheckEmbed(&view), "Pointer is NULL");
  EXPECT_DEATH(WebBrowser_Embed(&view, nullptr, nullptr), "Pointer is NULL");
  // With a table installed, Unembed of a null handle answers true. The abort here shows that the
  // table is checked before the handle, and the same goes for Navigate on the next line.
  EXPECT_DEATH(WebBrowser_Unembed(nullptr), "Pointer is NULL");
  EXPECT_DEATH(WebBrowser_Navigate(nullptr, "x"), "Pointer is NULL");
  EXPECT_DEATH(WebBrowser_SimulateKeyDown(&view, 1, 2, false, 0), "Pointer is NULL");
  EXPECT_DEATH(WebBrowser_ExecuteScript(&view, "a", "b"), "Pointer is NULL");
  EXPECT_DEATH(WebBrowser_SetViewChangeCallback(&view, nullptr, nullptr), "Pointer is NULL");
}

}  // namespace
