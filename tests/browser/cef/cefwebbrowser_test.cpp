/*
 * Checks the web browser table slot by slot without a running engine. A fake client handler is put
 * in through a factory, so each call on a record ends in the recorded call list of a fake host or
 * frame, which the tests compare as text. Further tests cover the path back from handler to record
 * through the delegate, the reference counts, and the settings built from command line and
 * configuration. The factory has to be set before Embed, because Embed creates the handler, and
 * the fake browser is attached afterwards.
 */
#include "browser/cef/cefwebbrowser.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "browser/cef/scopedcefstring.h"
#include "core/class.h"
#include "core/debug.h"
#include "core/cmdline.h"
#include "core/dictionary.h"
#include "core/json.h"
#include "core/platform_path.h"
#include "skin/skinwindow.h"
#include "skin/webbrowser.h"
#include "tests/browser/cef/cef_fakes.h"
#include "tests/core/test_util.h"
#include "workflow/workflowapp.h"

namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using cef_fakes::FakeBrowserSet;
using cef_fakes::FakeClientHandler;
namespace cefwb = browser::cef;
namespace mod = web_browser_modifier;

const auto* const g_environment = ::testing::AddGlobalTestEnvironment(new test_util::CentreEnvironment);

const WebBrowserInterface& Table() { return *cefwb::GetInterface(); }

// A record embedded over a fake client handler whose browser has a
// recording host and frames.
class CefWebBrowserTest : public ::testing::Test {
 protected:
  void SetUp() override {
    cefwb::internal::SetClientHandlerFactory(&FakeClientHandler::Make);
    handle_ = Table().Create();
    ASSERT_NE(handle_, nullptr);
    // With no engine running Embed makes no browser and logs about it, so the log is captured. An
    // ASSERT inside the lambda leaves only the lambda, which is why the handler is checked again
    // below.
    test_util::CaptureLog([&] { ASSERT_TRUE(Table().Embed(handle_, nullptr, nullptr)); });
    handler_ = FakeClientHandler::last;
    ASSERT_NE(handler_, nullptr);
    // Supplies the browser that Embed could not make. From here on the record's calls reach the
    // recording host and frames.
    handler_->browser = fakes_.ref;
  }
  void TearDown() override {
    // Release sets the handle to null, and a test that has already released it is left alone here.
    // The factory is reset only after the record is gone.
    if (handle_) {
      EXPECT_TRUE(Table().Release(&handle_));
    }
    EXPECT_EQ(handle_, nullptr);
    cefwb::internal::SetClientHandlerFactory(nullptr);
  }
  std::vector<std::string>& Calls() { return fakes_.host->calls; }

  FakeBrowserSet fakes_;
  void* handle_ = nullptr;
  // A borrowed pointer: the record holds the reference, so it is valid only until the record lets
  // the handler go, unless a test adds a reference of its own.
  FakeClientHandler* handler_ = nullptr;
};

TEST(CefWebBrowserTableTest, EverySlotButTheReservedOne) {
  const WebBrowserInterface* table = cefwb::GetInterface();
  ASSERT_NE(table, nullptr);
  EXPECT_EQ(table, cefwb::GetInterface());
  // The table consists of function pointers only, so it can be read as an array. This finds an
  // empty slot without naming each member; only index 2 may be null.
  const auto* slots = reinterpret_cast<void* const*>(table);
  for (int i = 0; i < kWebBrowserInterfaceSlots; ++i) {
    if (i == 2) EXPECT_EQ(slots[i], nullptr);
    else EXPECT_NE(slots[i], nullptr) << "slot " << i;
  }
}

TEST(CefWebBrowserDeathTest, HandlesAreChecked) {
  // This style starts the test program afresh for each death check, which avoids forking a process
  // that may already have threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  ClassStruct other{};
  // An object with a different class id stands in for a wrong handle. The message must show both
  // ids, while the address is matched by a pattern because it changes from run to run.
  other.Init(0x12345678, nullptr);
  EXPECT_DEATH(Table().Navigate(nullptr, "about:blank"), "Pointer is NULL");
  EXPECT_DEATH(Table().SetSize(&other, 1, 1),
               "Class mismatch pointer \\(0x[0-9a-fA-F]+: expected 0x5dcec48a but was 0x12345678\\)");
  void* null = nullptr;
  EXPECT_DEATH(Table().Release(&null), "Pointer is NULL");
}

TEST(CefWebBrowserTableTest, EmbedMakesTheHandlerAndItsBrowser) {
  cefwb::internal::SetClientHandlerFactory(&FakeClientHandler::Make);
  test_util::Root config;
  void* handle = Table().Create();
  EXPECT_EQ(cefwb::internal::GetClientHandler(handle), nullptr);
  EXPECT_FALSE(Table().CheckEmbed(handle));
  void* window = SkinWindow_Create();
  test_util::CaptureLog([&] { EXPECT_TRUE(Table().Embed(handle, window, config.d)); });
  FakeClientHandler* handler = FakeClientHandler::last;
  ASSERT_NE(handler, nullptr);
  EXPECT_EQ(cefwb::internal::GetClientHandler(handle), handler);
  EXPECT_EQ(handler->window, window);
  // The record gives the handler its own delegate; paints and the end of the browser come back to
  // the record through it.
  EXPECT_EQ(handler->delegate, cefwb::internal::GetDelegate(handle));
  // Without a running engine no browser is made, and the handler hears so.
  EXPECT_EQ(handler->set_browser_calls, 1);
  EXPECT_FALSE(Table().CheckEmbed(handle));
  // A second Embed keeps the handler.
  EXPECT_TRUE(Table().Embed(handle, window, config.d));
  EXPECT_EQ(cefwb::internal::GetClientHandler(handle), handler);

  // Only the first set is given to the handler. The second is a browser that no record owns, so
  // looking up its window must give null.
  FakeBrowserSet fakes, other;
  EXPECT_EQ(cefwb::internal::WindowOfBrowser(fakes.ref.get()), nullptr);
  handler->browser = fakes.ref;
  EXPECT_TRUE(Table().CheckEmbed(handle));
  // The interop's check: only this window's own browser names it.
  EXPECT_EQ(cefwb::internal::WindowOfBrowser(fakes.ref.get()), window);
  EXPECT_EQ(cefwb::internal::WindowOfBrowser(other.ref.get()), nullptr);
  EXPECT_EQ(cefwb::internal::WindowOfBrowser(nullptr), nullptr);
  // The fake browser still exists at this point, yet it no longer leads to the window: the record
  // forgets the link as soon as it hears of the unembedding.
  cefwb::internal::GetDelegate(handle)->OnUnembed();
  EXPECT_EQ(cefwb::internal::WindowOfBrowser(fakes.ref.get()), nullptr);

  EXPECT_TRUE(Table().Release(&handle));
  EXPECT_EQ(handle, nullptr);
  SkinWindow_Release(&window);
  cefwb::internal::SetClientHandlerFactory(nullptr);
}

// Before Embed there is no handler. CheckEmbed, Unembed, Navigate and ExecuteScript then report
// false, while the input, visibility, size, DPI and cursor calls in this table answer true
// although nothing receives them.
TEST(CefWebBrowserTableTest, WithoutHandlerEachSlotAnswersItsDefault) {
  void* handle = Table().Create();
  const WebBrowserInterface& t = Table();
  struct Case {
    const char* name;
    // Wrapping each call lets slots with different parameters share one table.
    std::function<bool()> call;
    bool answer;
  };
  const Case cases[] = {
      {"CheckEmbed", [&] { return t.CheckEmbed(handle); }, false},
      {"Unembed", [&] { return t.Unembed(handle); }, false},
      {"Navigate", [&] { return t.Navigate(handle, "https://a.skin/"); }, false},
      {"ExecuteScript", [&] { return t.ExecuteScript(handle, "cb", "{}"); }, false},
      {"SimulateMouseDown", [&] { return t.SimulateMouseDown(handle, 1, 1, 0); }, true},
      {"SimulateKeyDown", [&] { return t.SimulateKeyDown(handle, 38, 'a', true, 0); }, true},
      {"IsMouseCursorChangeEnabled", [&] { return t.IsMouseCursorChangeEnabled(handle); }, true},
      {"SimulateCopy", [&] { return t.SimulateCopy(handle); }, true},
      {"Hide", [&] { return t.Hide(handle); }, true},
      {"Show", [&] { return t.Show(handle); }, true},
      {"SetSize", [&] { return t.SetSize(handle, 10, 10); }, true},
      {"SetDPI", [&] { return t.SetDPI(handle, 144, 144); }, true},
      {"SetCursor", [&] { return t.SetCursor(handle, "pointer"); }, true},
  };
  for (const Case& c : cases) EXPECT_EQ(c.call(), c.answer) << c.name;
  EXPECT_TRUE(t.Release(&handle));
}

// The record remembers the last size and tells the host only about a change. The steps build on
// one another: 300x200 is repeated and skipped, a change in either direction goes on, and Hide
// clears the memory so that 301x201 is sent again.
TEST_F(CefWebBrowserTest, SizeReachesTheEngineOnlyWhenItChanges) {
  struct Step {
    const char* op;  // "size" or "hide"
    int width, height;
    bool resized;
  };
  const Step steps[] = {
      {"size", 300, 200, true},
      {"size", 300, 200, false},  // the same size again
      {"size", 301, 200, true},
      {"size", 301, 201, true},
      {"hide", 0, 0, false},
      {"size", 301, 201, true},  // after Hide the size is unknown
      {"size", 0, 201, true},    // a zero width always goes on
      {"size", 0, 201, true},
      {"size", 5, 0, true},
      {"size", 5, 0, true},  // no remembered height: no shortcut
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(testing::Message() << s.op << " " << s.width << "x" << s.height);
    // Emptied before each step, so the comparison shows what this step alone caused.
    Calls().clear();
    if (std::string(s.op) == "hide") {
      EXPECT_TRUE(Table().Hide(handle_));
      continue;
    }
    EXPECT_TRUE(Table().SetSize(handle_, s.width, s.height));
    EXPECT_EQ(Calls(), s.resized ? std::vector<std::string>{"was_resized"} : std::vector<std::string>{});
  }
}

TEST_F(CefWebBrowserTest, HiddenOnceShownOnce) {
  EXPECT_TRUE(Table().Hide(handle_));
  EXPECT_TRUE(Table().Hide(handle_));
  // The second Hide repeats the loss of focus but not was_hidden, which is sent only when the
  // state changes. Show follows the same pattern below.
  EXPECT_THAT(Calls(), ElementsAre("set_focus 0", "was_hidden 1", "set_focus 0"));
  Calls().clear();
  // Focus is not given to a hidden page.
  EXPECT_TRUE(Table().SimulateFocus(handle_, true));
  EXPECT_THAT(Calls(), IsEmpty());
  EXPECT_TRUE(Table().Show(handle_));
  EXPECT_TRUE(Table().Show(handle_));
  EXPECT_THAT(Calls(), ElementsAre("was_hidden 0", "set_focus 1", "set_focus 1"));
  Calls().clear();
  EXPECT_TRUE(Table().SimulateFocus(handle_, false));
  // WasHidden passes the flag on and leaves the hidden state alone.
  EXPECT_TRUE(Table().WasHidden(handle_, true));
  // Focus reaches the host here even though WasHidden was just given true. SimulateFocus goes by
  // the state that Hide and Show set, and Show was the last of them.
  EXPECT_TRUE(Table().SimulateFocus(handle_, true));
  EXPECT_TRUE(Table().Invalidate(handle_));
  EXPECT_TRUE(Table().SimulateCaptureLost(handle_));
  EXPECT_TRUE(Table().NotifyMoveOrResizeStarted(handle_, 3, 4));
  EXPECT_THAT(Calls(), ElementsAre("set_focus 0", "was_hidden 1", "set_focus 1", "invalidate 0", "capture_lost",
                                   "move_or_resize_started"));
}

TEST_F(CefWebBrowserTest, MouseEventsInLogicalPixels) {
  // The scale is the first value divided by 96, so 144 gives 1.5. The second value plays no part:
  // 192 with 0 still gives 2.0.
  EXPECT_TRUE(Table().SetDPI(handle_, 144, 96));
  EXPECT_DOUBLE_EQ(handler_->scaleFactor_, 1.5);
  EXPECT_THAT(Calls(), ElementsAre("notify_screen_info_changed"));
  EXPECT_TRUE(Table().SetDPI(handle_, 192, 0));
  EXPECT_DOUBLE_EQ(handler_->scaleFactor_, 2.0);
  Calls().clear();

  struct Case {
    const char* name;
    int modifiers;
    bool up;
    bool answer;
    // Expected text of the one host call. Null means that no call is made, and in this table that
    // goes together with the answer false.
    const char* sent;  // null: nothing
  };
  // One call sends at most one click: left comes before right, and right before middle. Positions
  // are divided by the scale of 2.0 and cut to whole numbers, so 301,151 becomes 150,75. The flags
  // add up, as in 32+2+8+4+128=174 for the middle button with four keys.
  const Case cases[] = {
      {"left", mod::kLeftButton, false, true, "click 150,75 flags=16 button=0 up=0 count=1"},
      {"left and right", mod::kLeftButton | mod::kRightButton, true, true, "click 150,75 flags=16 button=0 up=1 count=1"},
      {"right and middle", mod::kRightButton | mod::kMiddleButton, false, true,
       "click 150,75 flags=64 button=2 up=0 count=1"},
      {"middle with keys", mod::kMiddleButton | mod::kShift | mod::kAlt | mod::kControl | mod::kCommand, false, true,
       "click 150,75 flags=174 button=1 up=0 count=1"},
      // Caps lock and the keypad bits never reach a mouse event.
      {"no button", mod::kShift | mod::kCapsLock | mod::kKeypad, false, false, nullptr},
      {"nothing", 0, true, false, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Calls().clear();
    // A press and a release go through the same table, since they differ only in the up value.
    const bool answer = c.up ? Table().SimulateMouseUp(handle_, 301, 151, c.modifiers)
                             : Table().SimulateMouseDown(handle_, 301, 151, c.modifiers);
    EXPECT_EQ(answer, c.answer);
    EXPECT_EQ(Calls(), c.sent ? std::vector<std::string>{c.sent} : std::vector<std::string>{});
  }
  Calls().clear();
  EXPECT_TRUE(Table().SimulateMouseMove(handle_, 301, 151, mod::kCapsLock | mod::kShift, true));
  // Shows that negative positions are cut towards zero: -3 divided by 2 is -1.5 and becomes -1,
  // where rounding down would give -2.
  EXPECT_TRUE(Table().SimulateMouseMove(handle_, -3, 1, 0, false));
  EXPECT_TRUE(Table().SimulateMouseWheel(handle_, 301, 151, -120));
  EXPECT_THAT(Calls(), ElementsAre("move 150,75 flags=2 leave=1", "move -1,0 flags=0 leave=0",
                                   "wheel 150,75 flags=0 delta=0,-120"));
}

// Mouse button bits are dropped from key events, so shift with the left button leaves 2, while
// caps lock counts here and makes 1+128=129 with command. The fourth argument shows up as the
// unmodified value. For the character, 0x10041 keeps its low 16 bits, 0x41, which is 65.
TEST_F(CefWebBrowserTest, KeyEvents) {
  EXPECT_TRUE(Table().SimulateKeyDown(handle_, 38, 'a', true, mod::kShift | mod::kLeftButton));
  EXPECT_TRUE(Table().SimulateKeyUp(handle_, 38, 'a', false, mod::kCapsLock | mod::kCommand));
  EXPECT_TRUE(Table().SimulateCharacter(handle_, 38, 0x10041, true, mod::kControl | mod::kAlt));
  EXPECT_THAT(Calls(), ElementsAre("key type=1 flags=2 native=38 char=97 unmodified=1 windows=0 system=0",
                                   "key type=2 flags=129 native=38 char=97 unmodified=0 windows=0 system=0",
                                   // The character is one UTF-16 unit.
                                   "key type=3 flags=12 native=38 char=65 unmodified=1 windows=0 system=0"));
}

// The two results differ on purpose: buttons appear only in the mouse flags and caps lock only in
// the key flags. Of several buttons one is kept, so even 0x3ff has the left button's 16 but
// neither 32 nor 64. Keypad and function bits vanish from both.
TEST(CefWebBrowserFlagsTest, ModifierTable) {
  struct Case {
    int modifiers;
    uint32_t mouse;
    uint32_t key;
  };
  const Case cases[] = {
      {0, 0, 0},
      {mod::kLeftButton, 16, 0},
      {mod::kMiddleButton, 32, 0},
      {mod::kRightButton, 64, 0},
      {mod::kLeftButton | mod::kMiddleButton | mod::kRightButton, 16, 0},
      {mod::kShift, 2, 2},
      {mod::kAlt, 8, 8},
      {mod::kControl, 4, 4},
      {mod::kCommand, 128, 128},
      {mod::kCapsLock, 0, 1},
      {mod::kKeypad | mod::kFunction, 0, 0},
      {0x3ff, 16 | 2 | 8 | 4 | 128, 2 | 8 | 4 | 128 | 1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(cefwb::internal::MouseEventFlags(c.modifiers), c.mouse) << c.modifiers;
    EXPECT_EQ(cefwb::internal::KeyEventFlags(c.modifiers), c.key) << c.modifiers;
  }
}

TEST_F(CefWebBrowserTest, FramesGetNavigationAndEditCommands) {
  const WebBrowserInterface& t = Table();
  // The two escaped bytes are one character in UTF-8. Finding them unchanged in the frame's list
  // shows that the address survives the conversion to the engine's strings and back.
  EXPECT_TRUE(t.Navigate(handle_, "https://a.skin/index.html?q=\xc3\xa9"));
  // The edit slots share one signature, so a loop over the function pointers can call them; their
  // order is the order expected in the list below.
  for (auto command : {t.SimulateUndo, t.SimulateRedo, t.SimulateCut, t.SimulateCopy, t.SimulatePaste,
                       t.SimulateSelectAll})
    EXPECT_TRUE(command(handle_));
  // Navigation goes to the main frame, the edit commands to the focused one.
  EXPECT_THAT(fakes_.main->loaded, ElementsAre("https://a.skin/index.html?q=\xc3\xa9"));
  EXPECT_THAT(fakes_.focused->calls, ElementsAre("undo", "redo", "cut", "copy", "paste", "select_all"));

  // No focused frame: nothing, still true. No main frame: Navigate false.
  fakes_.browser->focused = {};
  // Only the browser's own links to its frames are cleared. The fixture still holds both frames,
  // so their lists can be read afterwards.
  fakes_.browser->frame = {};
  EXPECT_TRUE(t.SimulatePaste(handle_));
  EXPECT_FALSE(t.Navigate(handle_, "https://a.skin/"));
  // Still the same six entries, so the extra paste was sent to no one.
  EXPECT_THAT(fakes_.focused->calls, ElementsAre("undo", "redo", "cut", "copy", "paste", "select_all"));
}

TEST_F(CefWebBrowserTest, ScriptsCursorAndFlags) {
  // The script is the callback's name followed by the JSON text in parentheses, put together
  // without quoting: onTick and {"n":1} give onTick({"n":1}).
  EXPECT_TRUE(Table().ExecuteScript(handle_, "onTick", "{\"n\":1}"));
  // The handler's answer becomes the slot's answer, and the script is handed over in both cases.
  handler_->script_answer = false;
  EXPECT_FALSE(Table().ExecuteScript(handle_, "onTick", "2"));
  EXPECT_THAT(handler_->scripts, ElementsAre("onTick({\"n\":1})", "onTick(2)"));

  EXPECT_TRUE(Table().IsMouseCursorChangeEnabled(handle_));
  EXPECT_TRUE(Table().SetMouseCursorChangeEnabled(handle_, false));
  // The handler stores the opposite of what the slot takes: disabling the change sets this flag to
  // true.
  EXPECT_TRUE(handler_->cursorChangeDisabled_);
  EXPECT_FALSE(Table().IsMouseCursorChangeEnabled(handle_));
  EXPECT_TRUE(Table().SetMouseCursorChangeEnabled(handle_, true));
  EXPECT_TRUE(Table().IsMouseCursorChangeEnabled(handle_));
  EXPECT_TRUE(Table().SetCursor(handle_, "pointer"));
  // None of the calls above may reach the host. The scripts went to the handler, and the rest
  // concerns the cursor.
  EXPECT_THAT(Calls(), IsEmpty());
}

struct Painted {
  int calls = 0;
  const void* pixels = nullptr;
  int bytes = 0, width = 0, height = 0;
};
// The pixel pointer is kept only to be compared with the one passed in, which shows that the
// buffer is handed through and not copied.
bool RecordPaint(void* user, const void* pixels, int byteCount, int width, int height) {
  auto* p = static_cast<Painted*>(user);
  ++p->calls;
  p->pixels = pixels;
  p->bytes = byteCount;
  p->width = width;
  p->height = height;
  return false;
}

TEST_F(CefWebBrowserTest, ViewChangesReachTheCallbackUntilUnembed) {
  // Fetched once and kept, because it belongs to the record and is still needed after the record
  // has let the handler go.
  cefwb::ClientHandlerDelegate* delegate = handler_->delegate;
  // Two by three pixels of four bytes each, so 24 bytes, which is the count expected below.
  unsigned char pixels[2 * 3 * 4] = {};
  Painted painted;
  delegate->OnViewChange(handler_, pixels, sizeof pixels, 2, 3);  // no callback yet
  EXPECT_TRUE(Table().SetViewChangeCallback(handle_, &painted, RecordPaint));
  // A view without width or without height is dropped even though a callback is set by now.
  delegate->OnViewChange(handler_, pixels, sizeof pixels, 0, 3);
  delegate->OnViewChange(handler_, pixels, sizeof pixels, 2, 0);
  EXPECT_EQ(painted.calls, 0);
  delegate->OnViewChange(handler_, pixels, sizeof pixels, 2, 3);
  EXPECT_EQ(painted.calls, 1);
  EXPECT_EQ(painted.pixels, pixels);
  EXPECT_EQ(painted.bytes, 24);
  EXPECT_EQ(painted.width, 2);
  EXPECT_EQ(painted.height, 3);

  EXPECT_TRUE(Table().Unembed(handle_));
  // The developer tools are closed before the browser, and the 1 asks the host to close by force.
  EXPECT_THAT(Calls(), ElementsAre("close_dev_tools", "close_browser 1"));
  // The callback is silent from Unembed on, although the engine has not yet reported the end of
  // the browser. A caller may drop its paint data after Unembed.
  delegate->OnViewChange(handler_, pixels, sizeof pixels, 2, 3);
  EXPECT_EQ(painted.calls, 1);

  // The engine closed the browser: the record lets its handler go.
  handler_->AddRef();
  delegate->OnUnembed();
  // The only reference left is the one this test added, so the record gave up its own. Without the
  // added one the count could not be read here, as the handler would be gone.
  EXPECT_EQ(handler_->refs.load(), 1);
  EXPECT_EQ(cefwb::internal::GetClientHandler(handle_), nullptr);
  EXPECT_FALSE(Table().CheckEmbed(handle_));
  EXPECT_FALSE(Table().Unembed(handle_));
  delegate->OnUnembed();  // again: nothing
  // Gives up the last reference to the handler. The fixture's pointer must not be used after this.
  handler_->Release();
}

// Release takes away one reference and clears only the variable it is given. The other handle
// still works, and TearDown then drops the last reference.
TEST_F(CefWebBrowserTest, ReleaseFreesAtTheLastReference) {
  Class_AddRef(handle_);
  void* second = handle_;
  EXPECT_TRUE(Table().Release(&second));
  EXPECT_EQ(second, nullptr);
  EXPECT_EQ(cefwb::internal::GetClientHandler(handle_), handler_);
  // The last one frees the record and its handler (checked under ASan).
}

// Each setting may have two key names, and the one starting with "enable" wins when both are
// present. Without a usable value WebGL stays at the engine's default, while local storage and
// databases are disabled. A string or a number is not taken for a boolean.
TEST(CefWebBrowserSettingsTest, BrowserSettingsFromTheWindow) {
  struct Case {
    const char* config;
    cef_state_t webgl, storage, databases;
  };
  const Case cases[] = {
      {"{}", STATE_DEFAULT, STATE_DISABLED, STATE_DISABLED},
      {"{\"cef\":{\"enableWebGl\":true,\"enableLocalStorage\":true,\"enableDatabases\":true}}", STATE_ENABLED,
       STATE_ENABLED, STATE_ENABLED},
      {"{\"cef\":{\"webGl\":false,\"localStorage\":true,\"databases\":true}}", STATE_DISABLED, STATE_ENABLED,
       STATE_ENABLED},
      // The first key found decides.
      {"{\"cef\":{\"enableWebGl\":false,\"webGl\":true,\"enableLocalStorage\":false,\"localStorage\":true}}",
       STATE_DISABLED, STATE_DISABLED, STATE_DISABLED},
      // Not booleans: as if absent.
      {"{\"cef\":{\"enableWebGl\":\"yes\",\"localStorage\":1}}", STATE_DEFAULT, STATE_DISABLED, STATE_DISABLED},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.config);
    test_util::Root config;
    ASSERT_TRUE(core::JSON(config.d).Load(std::string_view(c.config)));
    // The settings are read from the dictionary below the root, in the same form a window's
    // configuration is passed to Embed. A null dictionary works like an empty one.
    const cef_browser_settings_t s = cefwb::internal::BrowserSettings(Dictionary_SkipRoot(config.d));
    EXPECT_EQ(s.size, sizeof s);
    EXPECT_EQ(s.javascript_close_windows, STATE_ENABLED);
    EXPECT_EQ(s.javascript_dom_paste, STATE_DISABLED);
    EXPECT_EQ(s.text_area_resize, STATE_DISABLED);
    EXPECT_EQ(s.javascript, STATE_DEFAULT);
    EXPECT_EQ(s.webgl, c.webgl);
    EXPECT_EQ(s.local_storage, c.storage);
    EXPECT_EQ(s.databases, c.databases);
  }
  EXPECT_EQ(cefwb::internal::BrowserSettings(nullptr).webgl, STATE_DEFAULT);
}

// The engine settings of a command line and an application configuration.
class EngineSettingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Paths derived from the home directory now point into a temporary one, so the tests do not
    // touch the user's own data.
    setenv("HOME", home_.path().c_str(), 1);
    const char* argv[] = {"prog"};
    CommandLine_Init(1, argv);
    ASSERT_TRUE(WorkflowApp_InitMinimal("prog"));
  }
  void TearDown() override {
    CommandLine_Remove();
    WorkflowApp_RemoveMinimal();
  }
  // Settings and log for the switches and the configuration's JSON.
  cef_settings_t Make(std::vector<const char*> argv, const char* json, std::string* log) {
    // The fixture's command line has to go before another can take its place. The program name is
    // put in front because the first argument is not read as a switch.
    CommandLine_Remove();
    argv.insert(argv.begin(), "prog");
    CommandLine_Init(static_cast<int>(argv.size()), argv.data());
    void* config = WorkflowApp_GetConfigHandle();
    // The configuration handle is shared by all cases, so it is emptied first; otherwise a key set
    // by one case would still count in the next.
    Dictionary_Reset(config);
    test_util::Root loaded;
    EXPECT_TRUE(core::JSON(loaded.d).Load(std::string_view(json)));
    Dictionary_Merge(config, Dictionary_SkipRoot(loaded.d), core::merge_flags::kOverwrite);
    cef_settings_t s{};
    *log = test_util::CaptureDebugLog([&] { s = cefwb::internal::EngineSettings(); });
    // The returned structure owns its strings. Each caller has to pass it to ClearEngineSettings,
    // which frees them.
    return s;
  }
  static std::string Text(const cef_string_t& s) { return cefwb::ToUtf8(&s); }

  test_util::TempDir home_{"kl_cefsettings"};
};

TEST_F(EngineSettingsTest, SwitchesAndConfiguration) {
  // The configurations below write {who} in the name, the user agent and the cache path, and all
  // three must come out with "tester".
  WorkflowApp_AddMacro("who", "tester");
  struct Case {
    const char* name;
    std::vector<const char*> argv;
    const char* config;
    int noSandbox;
    cef_log_severity_t severity;
    const char* userAgent;
    const char* cachePath;
    std::string rootCachePath;
    int persist;
    std::vector<const char*> logged;
    std::vector<const char*> notLogged;
  };
  // The expected root cache path uses the name after its macro was expanded: "Game {who}" becomes
  // "Game tester".
  const std::string root = cefwb::GetUserDataDirectory("Game tester");
  // Points to watch: an empty user-data-dir switch counts as absent and keeps the root cache path,
  // while one with a value leaves that path empty. Persistent cookies need a cache path, and
  // without one the setting falls back to 0 and a message is logged.
  const Case cases[] = {
      {"defaults", {}, "{}", 0, LOGSEVERITY_DISABLE, "", "", "", 0, {}, {"cachePath", "UserAgent"}},
      {"switches", {"--no-sandbox", "--log-severity=verbose"}, "{}", 1, LOGSEVERITY_DEFAULT, "", "", "", 0, {}, {}},
      {"expanded agent and root cache",
       {},
       "{\"name\":\"Game {who}\",\"cef\":{\"userAgent\":\"Agent/{who}\"}}",
       0,
       LOGSEVERITY_DISABLE,
       "Agent/tester",
       "",
       root,
       0,
       {"CEF UserAgent: Agent/tester"},
       {}},
      {"user-data-dir switch: no root cache", {"--user-data-dir=/tmp/p"}, "{\"name\":\"Game\"}", 0,
       LOGSEVERITY_DISABLE, "", "", "", 0, {}, {}},
      {"empty user-data-dir switch", {"--user-data-dir="}, "{\"name\":\"Game {who}\"}", 0, LOGSEVERITY_DISABLE, "",
       "", root, 0, {}, {}},
      {"cookies without cache path",
       {},
       "{\"cef\":{\"persistSessionCookies\":true}}",
       0,
       LOGSEVERITY_DISABLE,
       "",
       "",
       "",
       0,
       {"cef.cachePath must be specified to enable cef.persistSessionCookies"},
       {}},
      {"cookies with cache path",
       {},
       "{\"name\":\"Game\",\"allowMultipleInstances\":true,\"cef\":{\"persistSessionCookies\":true,"
       "\"cachePath\":\"/tmp/{who}\"}}",
       0,
       LOGSEVERITY_DISABLE,
       "",
       "/tmp/tester",
       "",
       1,
       {"Manually setting cache path is incompatible with multiple instances"},
       {"must be specified"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string log;
    cef_settings_t s = Make(c.argv, c.config, &log);
    EXPECT_EQ(s.size, sizeof s);
    EXPECT_EQ(s.no_sandbox, c.noSandbox);
    EXPECT_EQ(s.log_severity, c.severity);
    EXPECT_EQ(Text(s.accept_language_list), "zz");
    EXPECT_EQ(s.windowless_rendering_enabled, 1);
    EXPECT_EQ(Text(s.user_agent), c.userAgent);
    EXPECT_EQ(Text(s.cache_path), c.cachePath);
    EXPECT_EQ(Text(s.root_cache_path), c.rootCachePath);
    EXPECT_EQ(s.persist_session_cookies, c.persist);
    EXPECT_EQ(s.multi_threaded_message_loop, 0);
    EXPECT_EQ(s.external_message_pump, 0);
    for (const char* text : c.logged) {
      EXPECT_THAT(log, HasSubstr(text));
      // The first and the last place of the text are the same only if it occurs once, so a message
      // logged twice fails here.
      EXPECT_EQ(log.find(text), log.rfind(text)) << "logged once: " << text;
    }
    for (const char* text : c.notLogged) EXPECT_THAT(log, Not(HasSubstr(text)));
    // After the clearing the strings must be empty and their pointers null, which shows that
    // nothing is left to free a second time.
    cefwb::internal::ClearEngineSettings(s);
    EXPECT_EQ(s.accept_language_list.length, 0u);
    EXPECT_EQ(s.cache_path.str, nullptr);
  }
}

TEST_F(EngineSettingsTest, AChildRunsTheEngineProgramToItsEnd) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  std::string log;
  // Chromium starts its helper processes with a --type switch, and this one makes Init treat the
  // test program as such a child.
  cef_settings_t s = Make({"--type=renderer", "--no-sandbox"}, "{}", &log);
  cefwb::internal::ClearEngineSettings(s);
  const std::string program = home_.Path("chromium");
  // The small script stands in for the engine program. Its unusual exit code 5 proves that it
  // really ran in place of the test process, and it needs the execute permission set below to
  // start at all.
  test_util::WriteFile(program, "#!/bin/sh\nexit 5\n");
  std::filesystem::permissions(program, std::filesystem::perms::owner_all);
  // The process becomes the engine program, whose code is its own.
  EXPECT_EXIT(Table().Init(program.c_str()), ::testing::ExitedWithCode(5), "");

  // Starts as true so that the false checked below must come from Init. The program named here
  // does not exist, so the process cannot be replaced and Init returns, leaving exit code 1.
  bool started = true;
  log = test_util::CaptureLog([&] { started = Table().Init(home_.Path("none").c_str()); });
  EXPECT_FALSE(started);
  EXPECT_EQ(Debug_ExitCode(), 1);
  EXPECT_THAT(log, HasSubstr("Exit Code - 1 (CEF)"));
  EXPECT_THAT(log, Not(HasSubstr("Failed to load CEF library")));
  // A child adds no macros.
  EXPECT_FALSE(Dictionary_GetStringByKey(WorkflowApp_GetMacroDictionaryHandle(), "host").has_value());
  // Removal answers true even though no engine was ever started.
  EXPECT_TRUE(Table().Remove());
  // The exit code is global, so it is set back before other tests run.
  Debug_SetExitCode(0);
}

TEST(CefUserDataDirectoryTest, UnderTheUserApplicationData) {
  test_util::TempDir home{"kl_cefuserdata"};
  setenv("HOME", home.path().c_str(), 1);
  const std::string base = Platform_GetSpecialPath(core::special_path::kUserAppData);
  ASSERT_FALSE(base.empty());
  // The platform's path may or may not end in a slash. Evening this out keeps the expected paths
  // correct for both forms.
  const std::string slash = base.back() == '/' ? base : base + "/";
  EXPECT_EQ(cefwb::GetUserDataDirectory("Game"), slash + "Game/CEF/User Data");
  // An empty name leaves out its directory level altogether, without a doubled slash.
  EXPECT_EQ(cefwb::GetUserDataDirectory(""), slash + "CEF/User Data");
}

}  // namespace
