// The native UI without a display: the tables, the console message box, the
// override, the screen dictionary, the suggested folders, and a start that
// still succeeds and leaves every window service failing cleanly.

#include "core/ui/nativeui.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "core/debug.h"
#include "core/dictionary.h"
#include "core/ui/progresswindow.h"
#include "tests/core/test_util.h"

namespace {

namespace fs = std::filesystem;
using test_util::CaptureDebugLog;
using test_util::TempDir;

// Names are matched without regard to case, and an unknown or empty one gives 0. The way back
// needs an exact row: 6 is Popup (2) with Resizable (4), has no row, and so reads "Normal".
TEST(NativeUI, FrameTable) {
  EXPECT_EQ(NativeWindow_TranslateFrameString("POPUP"), 2);
  EXPECT_EQ(NativeWindow_TranslateFrameString("borderless"), 1);
  EXPECT_EQ(NativeWindow_TranslateFrameString("Resizable"), 4);
  EXPECT_EQ(NativeWindow_TranslateFrameString(""), 0);
  EXPECT_EQ(NativeWindow_TranslateFrameString("Round"), 0);
  EXPECT_STREQ(NativeWindow_TranslateFrame(1), "Borderless");
  EXPECT_STREQ(NativeWindow_TranslateFrame(2), "Popup");
  // Popup with Resizable is no row of its own.
  EXPECT_STREQ(NativeWindow_TranslateFrame(6), "Normal");
}

TEST(NativeUI, CursorTable) {
  EXPECT_EQ(NativeWindow_TranslateCursorString("auto"), 0);
  EXPECT_EQ(NativeWindow_TranslateCursorString("WAIT"), 11);
  EXPECT_EQ(NativeWindow_TranslateCursorString("Not-Allowed"), 7);
  EXPECT_EQ(NativeWindow_TranslateCursorString("w-resize"), 23);
  // A name that is not in the table falls back to 0, the same value as "auto".
  EXPECT_EQ(NativeWindow_TranslateCursorString("grab"), 0);
  EXPECT_EQ(NativeWindow_TranslateCursorString(""), 0);
}

TEST(NativeUI, ConsoleBoxAnswersWithoutAsking) {
  // The low digit of the flags decides the answer: 0x31 is answered with 2 like 1, and 0x14 with 7
  // like 4. For 0, 2 and 5 the answer is 0. The text goes to the debug log as "Caption: Text" in
  // each case.
  struct Case {
    int flags;
    int answer;
  } cases[] = {{0, 0}, {1, 2}, {3, 2}, {4, 7}, {0x31, 2}, {0x14, 7}, {2, 0}, {5, 0}};
  for (const Case& c : cases) {
    int answer = -1;
    const std::string log = CaptureDebugLog([&] { answer = NativeUI_MessageBoxCmdLine("Text", "Caption", c.flags); });
    EXPECT_EQ(answer, c.answer) << c.flags;
    EXPECT_NE(log.find("Caption: Text"), std::string::npos) << log;
  }
}

TEST(NativeUI, MessageBoxGoesThroughTheOverride) {
  // Static because the override is a plain function without captures, so the lambda can reach only
  // variables that are not on the stack. Both are set again below or by the call, as statics keep
  // their values when the test is repeated in one process.
  static int calls;
  static int flagsSeen;
  calls = 0;
  NativeUI_MessageBoxOverride([](void*, const char* text, const char* caption, int flags) {
    ++calls;
    flagsSeen = flags;
    // 6 comes back only if both strings arrived unchanged; otherwise -1 fails the comparison
    // below.
    return std::string(text) == "t" && std::string(caption) == "c" ? 6 : -1;
  });
  EXPECT_EQ(NativeWindow_MessageBox(nullptr, "t", "c", 0x34), 6);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(flagsSeen, 0x34);
  // Null takes the override off. It holds for the whole process, so leaving it would also redirect
  // the boxes of later tests.
  NativeUI_MessageBoxOverride(nullptr);
  // Without a display the default box answers on the console.
  EXPECT_EQ(NativeWindow_MessageBox(nullptr, "t", "c", 4), 7);
  EXPECT_EQ(calls, 1);
}

TEST(NativeUI, TextScaling) {
  EXPECT_FALSE(NativeUI_GetTextScaling());
  NativeUI_SetTextScaling(true);
  EXPECT_TRUE(NativeUI_GetTextScaling());
  // The setting is global, and the first check of this test relies on it being off, so it is put
  // back.
  NativeUI_SetTextScaling(false);
}

TEST(NativeUI, ScreenInfoAsDictionary) {
  // The two dpi values differ so that swapped axes would show, and the work area starts lower and
  // is less high than the bounds so that the two rectangles cannot be taken for each other.
  NativeScreenInfo info{10, 20, 1280, 800, {10, 48, 1280, 752}, 96, 97, 2.0, true};
  test_util::Root root;
  ASSERT_TRUE(NativeScreenInfo_CopyToDictionary(&info, root));
  bool primary = false;
  double scale = 0;
  EXPECT_TRUE(Dictionary_GetBooleanByKey(root, "primary", &primary));
  EXPECT_TRUE(primary);
  EXPECT_TRUE(Dictionary_GetFloatByKey(root, "scaleFactor", &scale));
  EXPECT_EQ(scale, 2.0);
  struct Want {
    const char* path;
    int32_t value;
  } wants[] = {{"dpi.x", 96},
               {"dpi.y", 97},
               {"bounds.x", 10},
               {"bounds.y", 20},
               {"bounds.width", 1280},
               {"bounds.height", 800},
               {"size.width", 1280},
               {"size.height", 800},
               {"workArea.x", 10},
               {"workArea.y", 48},
               {"workArea.width", 1280},
               {"workArea.height", 752},
               {"workAreaSize.width", 1280},
               {"workAreaSize.height", 752}};
  for (const Want& w : wants) {
    int32_t value = -1;
    EXPECT_TRUE(Dictionary_GetInt32ByPath(root, w.path, &value)) << w.path;
    EXPECT_EQ(value, w.value) << w.path;
  }
  // Counts the top level only: primary, scaleFactor, dpi, bounds, size, workArea and workAreaSize.
  // A new entry in the dictionary has to be added to this number.
  EXPECT_EQ(Dictionary_ItemGetCount(root), 7);
}

TEST(NativeChooser, SuggestedFolderIsMadeAndItsBaseReported) {
  TempDir dir;
  const std::string base = dir.path() + "/";
  const std::string suggested = base + "Games/Kethra/";
  // Makes both "Games" and "Kethra" and returns the folder that was already there, with its slash.
  // RemoveSuggestedDirectory later takes this as the limit up to which it may remove.
  EXPECT_EQ(core::NativeChooser::CreateSuggestedDirectory(suggested), base);
  EXPECT_TRUE(fs::is_directory(suggested));
  // It exists now: nothing to remove later.
  EXPECT_EQ(core::NativeChooser::CreateSuggestedDirectory(suggested), "");
  EXPECT_EQ(core::NativeChooser::CreateSuggestedDirectory(""), "");
  // A file in the way: nothing is made and nothing is left.
  test_util::WriteFile(base + "file", "x");
  // A failure and a folder that already exists both return "", which tells the caller that there
  // is nothing to take back.
  EXPECT_EQ(core::NativeChooser::CreateSuggestedDirectory(base + "file/sub/"), "");
  EXPECT_TRUE(fs::is_regular_file(base + "file"));
}

TEST(NativeChooser, SuggestedFolderIsRemovedUnlessChosen) {
  // The suggestion is always "a/b/c/" and chosen is what the user ends up with. A folder on the
  // way to the choice stays: choosing "a/" removes c and b but keeps a. The comparison ignores a
  // missing last slash and the case of letters, so "A/B/C/" keeps "a/b/c".
  struct Case {
    const char* name;
    // Relative to the base; "" for a cancelled chooser.
    const char* chosen;
    // What is left of "a/b/c/" afterwards ("" for nothing).
    const char* left;
  } cases[] = {
      {"elsewhere", "other/", ""},
      {"cancelled", "", ""},
      {"the suggestion", "a/b/c/", "a/b/c"},
      {"the suggestion without its slash", "a/b/c", "a/b/c"},
      {"inside the suggestion", "a/b/c/d/", "a/b/c"},
      {"a parent of the suggestion", "a/", "a"},
      {"the suggestion in other letters", "A/B/C/", "a/b/c"},
  };
  for (const Case& c : cases) {
    TempDir dir;
    const std::string base = dir.path() + "/";
    fs::create_directories(base + "other");
    const std::string suggested = base + "a/b/c/";
    ASSERT_EQ(core::NativeChooser::CreateSuggestedDirectory(suggested), base);
    fs::create_directories(base + "a/b/c/d");
    // Only the row that chooses a folder inside the suggestion keeps d. In the others it has to
    // go, since a folder with content is not removed and c would stay for the wrong reason.
    if (std::string(c.chosen) != "a/b/c/d/") fs::remove(base + "a/b/c/d");
    // A cancelled chooser has to pass an empty string; base with nothing added would look like a
    // choice of the base itself.
    const std::string chosen = *c.chosen ? base + c.chosen : "";
    core::NativeChooser::RemoveSuggestedDirectory(suggested, base, chosen);
    EXPECT_TRUE(fs::is_directory(base)) << c.name;
    EXPECT_TRUE(fs::is_directory(base + "other")) << c.name;
    // Where nothing should be left, a itself is checked, which covers b and c below it.
    if (*c.left)
      EXPECT_TRUE(fs::is_directory(base + c.left)) << c.name;
    else
      EXPECT_FALSE(fs::exists(base + "a")) << c.name;
  }
}

TEST(NativeChooser, RemovalStopsAtContentAndAtTheBase) {
  TempDir dir;
  const std::string base = dir.path() + "/";
  const std::string suggested = base + "a/b/c/";
  ASSERT_EQ(core::NativeChooser::CreateSuggestedDirectory(suggested), base);
  // Something put into a/ meanwhile keeps it.
  test_util::WriteFile(base + "a/keep", "x");
  // The removal climbs from c upwards: c and b are empty and go, then a holds "keep" and ends it.
  core::NativeChooser::RemoveSuggestedDirectory(suggested, base, base + "other/");
  EXPECT_FALSE(fs::exists(base + "a/b"));
  EXPECT_TRUE(fs::exists(base + "a/keep"));
  // Without a base nothing is touched; nor outside the base.
  fs::create_directories(base + "x/y");
  core::NativeChooser::RemoveSuggestedDirectory(base + "x/y/", "", "");
  // x/y is empty and would be removable, but "z/" is not above it, so it stays.
  core::NativeChooser::RemoveSuggestedDirectory(base + "x/y/", base + "z/", "");
  EXPECT_TRUE(fs::is_directory(base + "x/y"));
}

// Each test of this file has no display, nor a session bus.
class NoDisplay : public testing::Test {
 protected:
  // Runs before the body calls NativeUI_Init, so the start already finds neither a display nor a
  // bus. The environment belongs to the whole process.
  void SetUp() override {
    unsetenv("DISPLAY");
    unsetenv("WAYLAND_DISPLAY");
    unsetenv("DBUS_SESSION_BUS_ADDRESS");
  }
};

TEST_F(NoDisplay, InitSucceedsAndWindowServicesFailCleanly) {
  ASSERT_TRUE(NativeUI_Init());
  // Boxes answer on the console.
  int answer = 0;
  const std::string log =
      CaptureDebugLog([&] { answer = NativeWindow_MessageBoxDefault(nullptr, "Go on?", "Host", 4); });
  // The same answer as the console box gives for flags 4.
  EXPECT_EQ(answer, 7);
  EXPECT_NE(log.find("Host: Go on?"), std::string::npos);
  EXPECT_EQ(core::ProgressWindow::Start("Updating", "Please wait"), nullptr);
  // Static so that the callback, which cannot capture, is able to set it. It has to stay false: a
  // chooser that fails to open must not report a result.
  static bool called;
  called = false;
  const NativeChooserCallback callback = [](void*, const char*) { called = true; };
  EXPECT_FALSE(NativeChooser_GetLoadFilename(nullptr, "t", "", "", &called, callback, 0, 1, "Text", "txt"));
  TempDir dir;
  EXPECT_FALSE(NativeChooser_GetNewDirectory(nullptr, "t", (dir.path() + "/new").c_str(), &called, callback));
  // The folder suggested to the chooser must not be left behind when no chooser was shown.
  EXPECT_FALSE(fs::exists(dir.path() + "/new"));
  EXPECT_FALSE(called);
  NativeScreenInfo info{};
  EXPECT_FALSE(NativeWindow_GetScreenInfo(nullptr, &info));
  EXPECT_EQ(NativeMouse_GetX(), 0);
  EXPECT_EQ(NativeMouse_GetY(), 0);
  // No session bus: no notification server either.
  const std::string error =
      test_util::CaptureLog([&] { EXPECT_FALSE(NativeNotify_Update(nullptr, 1, nullptr, 0, "T", "M")); });
  EXPECT_NE(error.find("Unable to raise notification [E:"), std::string::npos) << error;
  // The dock tile still takes its values.
  EXPECT_TRUE(NativeTaskbar_SetProgress(nullptr, 40));
  EXPECT_TRUE(NativeTaskbar_Refresh());
  // Needed before the next test, because a second NativeUI_Init without it aborts. Afterwards a
  // notification just fails and does not abort.
  EXPECT_TRUE(NativeUI_Remove());
  EXPECT_FALSE(NativeNotify_Update(nullptr, 1, nullptr, 0, "T", "M"));
}

TEST_F(NoDisplay, RemoveForgetsTheOverride) {
  ASSERT_TRUE(NativeUI_Init());
  NativeUI_MessageBoxOverride([](void*, const char*, const char*, int) { return 99; });
  EXPECT_EQ(NativeWindow_MessageBox(nullptr, "t", "c", 0), 99);
  EXPECT_TRUE(NativeUI_Remove());
  // Flags 0 now get the console's answer 0 and not 99, though nobody took the override off by
  // hand.
  EXPECT_EQ(NativeWindow_MessageBox(nullptr, "t", "c", 0), 0);
}

TEST_F(NoDisplay, AbortWithoutADisplayShowsNoBox) {
  // Exit code 3 would tell that the box was asked for.
  EXPECT_EXIT(
      {
        NativeUI_Init();
        NativeUI_MessageBoxOverride([](void*, const char*, const char*, int) -> int { _exit(3); });
        Debug_AbortInt("here.cpp", 7, "Assertion failed (%s) %s", "x", "boom");
      },
      testing::KilledBySignal(SIGILL), "ABORT - Assertion failed \\(x\\) boom");
}

// Google Test runs suites whose names end in DeathTest first, so here no other test has started
// the UI yet in this process. Each EXPECT_DEATH statement runs in a child process: the two
// NativeUI_Init calls and the changed environment do not reach the parent.
TEST(NativeUIDeathTest, LifecycleAndHandles) {
  EXPECT_DEATH(NativeUI_Remove(), "Native UI not initialized");
  EXPECT_DEATH(
      {
        unsetenv("DISPLAY");
        unsetenv("DBUS_SESSION_BUS_ADDRESS");
        NativeUI_Init();
        NativeUI_Init();
      },
      "Native UI already initialized");
  EXPECT_DEATH(NativeWindow_GetX(nullptr), "Pointer is NULL");
  // A valid address that is no widget. The zeroes read as a null class pointer where a GObject has
  // its own, so the type check can turn it down without following garbage.
  int notAWidget[8] = {};
  EXPECT_DEATH(NativeWindow_GetX(notAWidget), "Not a native window or view");
  EXPECT_DEATH(NativeUI_MessageBoxCmdLine(nullptr, "c", 0), "Pointer is NULL");
  EXPECT_DEATH(NativeWindow_SetMenuSelected(nullptr, 1, true), "Pointer is NULL");
}

}  // namespace
