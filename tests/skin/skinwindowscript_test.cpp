// ctest-labels: gui
// QVX.SkinWindow through the interop dispatcher: the factory, argument
// checks, the method table's edge cases, sprite-sheet icons, cursors, the
// dock menu, snapshots read back by ImageMagick and the page's dialogs
// answered by pressing their buttons.

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>
#include <libdbusmenu-glib/menuitem.h>

#include <cstring>
#include <string>

#include "core/ui/linux/nativeui_internal.h"
#include "skin/skinfile.h"
#include "skin/skinwindow_internal.h"
#include "skin/skinwindowdlg.h"
#include "tests/core/test_util.h"
#include "tests/skin/skinwindow_test_util.h"

namespace {

// A namespace-scope initialiser runs before main, so the environment is registered before the
// tests start. gtest takes ownership and deletes it; the pointer exists to give the call an
// initialiser to run in.
const auto* const g_environment = ::testing::AddGlobalTestEnvironment(new script_test::SkinInteropEnvironment);

using script_test::Quote;
using skinwindow_test::FakeBrowser;
using skinwindow_test::PumpUntil;
using skinwindow_test::Script;
using skinwindow_test::Settle;
using skinwindow_test::Wait;
using skinwindow_test::Window;
using test_util::Shell;

class SkinWindowScript : public skinwindow_test::Test {};

// The id read from the script equals the window's own id, so the factory hands out the instance of
// the window that asks instead of making a second one. value_or(false) turns an answer without a
// boolean into a failure.
TEST_F(SkinWindowScript, FactoryAnswersTheRequestingWindowOnly) {
  Window window;
  Script script(window);
  ASSERT_TRUE(script.made());
  EXPECT_EQ(script.id(), window.id());
  EXPECT_TRUE(script.Call("getCanMove")->Bool().value_or(false));

  // A page outside a skin window gets no window.
  script_test::Requester stranger;
  char buffer[kInteropIdSize] = {};
  // The same call shape as in Script, but with a requester that is no skin window, must answer
  // false.
  EXPECT_FALSE(Interop_DispatchCreateInstance("QVX.SkinWindow", buffer, stranger.handle, stranger.handle, nullptr));
}

TEST_F(SkinWindowScript, ArgumentsAreRequiredAndTyped) {
  Window window;
  Script script(window);
  // The rows fail for different reasons: an unknown method, a missing height, a string where a
  // number belongs, a number where a string belongs, 1 in place of a boolean, and getConfig
  // without its defaultValue.
  struct Case {
    const char* method;
    const char* members;
  } failing[] = {
      {"noSuchMethod", ""},
      {"setSize", R"("width": 10)"},
      {"setSize", R"("width": "10", "height": 10)"},
      {"setTitle", R"("title": 5)"},
      {"setCanClose", R"("canClose": 1)"},
      {"getConfig", R"("key": "title")"},
  };
  for (const Case& c : failing) EXPECT_FALSE(script.Call(c.method, c.members)->ok) << c.method << " " << c.members;
  // The refused setCanClose must leave the state alone. Had the 1 been converted to a boolean,
  // this would now read true.
  EXPECT_EQ(SkinWindow_GetCanClose(window.handle()), false);
}

// The calls build on each other: later answers depend on sizes, frame and title set by earlier
// ones, so the order of the lines matters.
TEST_F(SkinWindowScript, MethodTableEdgeCases) {
  Window window(R"({"windowFrame": "Resizable", "title": "Caf&#233;", "spare": 2.5, "nothing": null})");
  Script script(window);
  // A negative width refuses the whole call. The width still reads 600 afterwards.
  EXPECT_EQ(script.Call("setSize", R"("width": -1, "height": 300)")->Bool(), false);
  EXPECT_EQ(script.Call("getWidth")->Int(), 600);
  // A minimum size is clamped instead of refused: 0 and -5 both read back as 0 and the call still
  // answers true.
  EXPECT_EQ(script.Call("setMinSize", R"("width": 0, "height": -5)")->Bool(), true);
  EXPECT_EQ(script.Call("getMinWidth")->Int(), 0);
  EXPECT_EQ(script.Call("getMinHeight")->Int(), 0);
  // Sets the floor for the next step. The maximum of 0 by 0 is accepted, yet it reads back as 600
  // by 400, the minimum given here.
  script.Call("setMinSize", R"("width": 600, "height": 400)");
  EXPECT_EQ(script.Call("setMaxSize", R"("width": 0, "height": 0)")->Bool(), true);
  EXPECT_EQ(script.Call("getMaxWidth")->Int(), 600);
  EXPECT_EQ(script.Call("getMaxHeight")->Int(), 400);

  // getConfig answers with text whatever the type of the value. This key is not in the JSON above
  // and still gives "true" rather than "x", so built-in defaults come before the caller's
  // defaultValue.
  EXPECT_EQ(script.Call("getConfig", R"("key": "cef.webSecurity", "defaultValue": "x")")->String(), "true");
  EXPECT_EQ(script.Call("getConfig", R"("key": "minWidth", "defaultValue": "x")")->String(), "600");
  EXPECT_EQ(script.Call("getConfig", R"("key": "spare", "defaultValue": "x")")->String(), "2.5");
  // A key that is present with a null value counts as found: the answer is the text "null", not
  // the default.
  EXPECT_EQ(script.Call("getConfig", R"("key": "nothing", "defaultValue": "x")")->String(), "null");
  // Key lookup ignores case, and the numeric entity in the configured title has been decoded by
  // the time it is read.
  EXPECT_EQ(script.Call("getConfig", R"("key": "TITLE", "defaultValue": "x")")->String(), "Café");
  EXPECT_EQ(script.Call("getConfig", R"("key": "absent", "defaultValue": "fallback")")->String(), "fallback");

  // The configured "Resizable" is reported as "Normal". The two setters below take a frame name in
  // lower case and the getter returns it capitalised.
  EXPECT_EQ(script.Call("getWindowFrame")->String(), "Normal");
  EXPECT_EQ(script.Call("setWindowFrame", R"("windowFrame": "borderless")")->Bool(), true);
  EXPECT_EQ(script.Call("getWindowFrame")->String(), "Borderless");
  script.Call("setWindowFrame", R"("windowFrame": "popup")");
  EXPECT_EQ(script.Call("getWindowFrame")->String(), "Popup");
  EXPECT_EQ(script.Call("setWindowResizable", R"("windowResizable": false)")->Bool(), true);
  EXPECT_EQ(script.Call("getWindowResizable")->Bool(), false);

  // The expected 1280 by 800 is the size of the screen these tests run on, so this pair fails on a
  // display of another size.
  EXPECT_EQ(script.Call("getScreenWidth")->Int(), 1280);
  EXPECT_EQ(script.Call("getScreenHeight")->Int(), 800);
  auto info = script.Call("getScreenInfo");
  ASSERT_TRUE(info->ok);
  EXPECT_FALSE(info->IsNull());
  EXPECT_TRUE(Dictionary_ContainsPath(info->dictionary, "returnValue.workArea"));

  // The setter reports success although the getter goes on answering true.
  EXPECT_EQ(script.Call("setCanActivate", R"("canActivate": false)")->Bool(), true);
  EXPECT_EQ(script.Call("getCanActivate")->Bool(), true);
  EXPECT_EQ(script.Call("setUseNotificationArea", R"("useNotificationArea": true)")->Bool(), true);
  EXPECT_EQ(script.Call("getUseNotificationArea")->Bool(), true);
  // Without a sprite sheet no icon can be cut.
  EXPECT_EQ(script.Call("setSmallIcon", R"("x": 0, "y": 0, "width": 16, "height": 16)")->Bool(), false);
  // One zero side does not make the rectangle empty. The removal request tested in
  // SpriteSheetIcons has both sides 0, while 0 by 16 is refused.
  EXPECT_EQ(script.Call("setBigIcon", R"("x": 0, "y": 0, "width": 0, "height": 16)")->Bool(), false);
  EXPECT_EQ(script.Call("setTaskbarProgress", R"("value": 50)")->Bool(), true);
  // Titles set from the page go through entity decoding too, so "&lt;" comes back as "<".
  EXPECT_EQ(script.Call("setTitle", R"("title": "One &lt; two")")->Bool(), true);
  EXPECT_EQ(script.Call("getTitle")->String(), "One < two");
}

TEST_F(SkinWindowScript, PopupFrameIsResizableOrNormal) {
  // Just "resizable" passes through, in the spelling given. Another name, such as "Popup", and a
  // missing setting both fall back to "Normal".
  struct Case {
    const char* json;
    const char* frame;
  } cases[] = {{R"({"popupFrame": "resizable"})", "resizable"},
               {R"({"popupFrame": "Popup"})", "Normal"},
               {"{}", "Normal"}};
  for (const Case& c : cases) {
    Window window(c.json);
    EXPECT_EQ(SkinWindow_GetPopupFrame(window.handle()), c.frame) << c.json;
  }
}

TEST_F(SkinWindowScript, SpriteSheetIcons) {
  test_util::TempDir package;
  // The sheet is 64 by 32 pixels with alpha; the rectangles below are chosen against these two
  // edges.
  GdkPixbuf* sheet = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, 64, 32);
  gdk_pixbuf_fill(sheet, 0x336699ff);
  ASSERT_TRUE(gdk_pixbuf_save(sheet, package.Path("sprites.png").c_str(), "png", nullptr, nullptr));
  g_object_unref(sheet);
  // Attaching the directory lets the configuration name the sheet relative to it. This has to come
  // before the Window, whose constructor loads the configuration.
  ASSERT_TRUE(SkinFile_Attach(package.path().c_str()));
  {
    // The inner scope releases the script and the window before the package is removed further
    // down.
    Window window(R"({"spriteSheet": "sprites.png"})");
    Script script(window);
    // A rectangle must lie fully inside the 64 by 32 sheet. 40 + 32 = 72 passes the right edge and
    // 20 + 16 = 36 the bottom one, while 32 + 32 = 64 and 16 + 16 = 32 just fit. A negative origin
    // is refused.
    struct Case {
      const char* method;
      const char* rect;
      bool result;
    } cases[] = {
        {"setBigIcon", R"("x": 0, "y": 0, "width": 32, "height": 32)", true},
        {"setBigIcon", R"("x": 0, "y": 0, "width": 0, "height": 0)", true},  // removes the icon
        {"setBigIcon", R"("x": -1, "y": 0, "width": 16, "height": 16)", false},
        {"setBigIcon", R"("x": 40, "y": 0, "width": 32, "height": 16)", false},  // past the right edge
        {"setTaskbarOverlay", R"("x": 32, "y": 16, "width": 32, "height": 16)", true},
        {"setTaskbarOverlay", R"("x": 0, "y": 20, "width": 8, "height": 16)", false},
        {"setSmallIcon", R"("x": 0, "y": 0, "width": 16, "height": 16)", true},
        {"setNotificationAreaIcon", R"("x": 0, "y": -2, "width": 16, "height": 16)", false},
    };
    for (const Case& c : cases) EXPECT_EQ(script.Call(c.method, c.rect)->Bool(), c.result) << c.method << c.rect;
    // Takes away the overlay that an accepted row left set, so it does not outlast this window.
    script.Call("setTaskbarOverlay", R"("x": 0, "y": 0, "width": 0, "height": 0)");
  }
  {
    // A missing sheet only logs.
    const std::string log = test_util::CaptureDebugLog([] { Window window(R"({"spriteSheet": "missing.png"})"); });
    // The Window constructor itself expects SkinWindow_LoadConfig to succeed, so a missing sheet
    // must not fail the load; the log line is the sign of it that is checked here.
    EXPECT_NE(log.find("Unable to open sprite sheet (missing.png)"), std::string::npos) << log;
  }
  // The attached package is process-wide state. Removing and initialising again keeps the
  // temporary directory, which is about to be deleted, out of later tests.
  SkinFile_Remove();
  SkinFile_Init();
}

TEST_F(SkinWindowScript, NamedCursorsHoldTheCursorUntilAuto) {
  // The first Init answers true and a repeated one false. Remove at the end of the test mirrors
  // this, so the pair must stay balanced for other tests in the process.
  EXPECT_TRUE(SkinWindow_Init("ignored"));
  EXPECT_FALSE(SkinWindow_Init("ignored"));
  Window window;
  Script script(window);
  // Hidden: nothing happens.
  EXPECT_EQ(script.Call("setCursor", R"("cursor": "pointer")")->Bool(), true);
  // The call on the hidden window answered true without taking hold of the cursor, so changes are
  // still allowed.
  EXPECT_TRUE(SkinWindow_GetAllowCursorChange());
  window.Show();
  // The GdkWindow exists once the widget is realised, which is why it is fetched after Show.
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window.native()));
  EXPECT_EQ(script.Call("setCursor", R"("cursor": "pointer")")->Bool(), true);
  EXPECT_FALSE(SkinWindow_GetAllowCursorChange());
  // GDK keeps ownership of the cursor returned here, so it is compared and not unreferenced.
  GdkCursor* held = gdk_window_get_cursor(gdk);
  ASSERT_NE(held, nullptr);
  // Nobody else changes it now.
  GdkCursor* other = gdk_cursor_new_from_name(gdk_window_get_display(gdk), "wait");
  // This goes straight to GDK, not through the script. The held cursor must survive it, so the
  // hold covers plain GDK calls as well.
  gdk_window_set_cursor(gdk, other);
  EXPECT_EQ(gdk_window_get_cursor(gdk), held);
  // "AUTO" in capitals also shows that cursor names are matched without regard to case. Once it
  // has run, the same GDK call that was ignored above takes effect.
  EXPECT_EQ(script.Call("setCursor", R"("cursor": "AUTO")")->Bool(), true);
  EXPECT_TRUE(SkinWindow_GetAllowCursorChange());
  gdk_window_set_cursor(gdk, other);
  EXPECT_EQ(gdk_window_get_cursor(gdk), other);
  // Drops the reference made by gdk_cursor_new_from_name; the window holds its own.
  g_object_unref(other);
  EXPECT_TRUE(SkinWindow_Remove());
  EXPECT_FALSE(SkinWindow_Remove());
  // No process, or one without windows: nothing to raise.
  EXPECT_FALSE(SkinWindow_Locate(0));
  EXPECT_FALSE(SkinWindow_Locate(1));
}

TEST_F(SkinWindowScript, DockMenuItemsFireContextMenuSelect) {
  Window window;
  Script script(window);
  // The recorder is bound to this window's id and has to exist before the item is activated, or
  // the event would go unrecorded.
  script_test::Recorder events("SkinWindow", window.id());
  // Truncated JSON in the menu text is refused.
  EXPECT_EQ(script.Call("setContextMenu", R"("menu": "[{\"id\": 7, ")")->Bool(), false);
  const std::string menu = R"([{"id": 7, "text": "Play"}, {"id": 9, "text": "Repair"}])";
  // The menu travels as a string member that itself holds JSON, so Quote must escape its inner
  // quotation marks.
  EXPECT_EQ(script.Call("setContextMenu", "\"menu\": " + Quote(menu))->Bool(), true);
  // Selecting id 9 is what puts the check mark on "Repair", read back below as the toggle state.
  EXPECT_EQ(script.Call("setContextMenuSelect", R"("id": 9, "select": true)")->Bool(), true);
  DbusmenuMenuitem* root = core::ui::DockMenu();
  ASSERT_NE(root, nullptr);
  DbusmenuMenuitem* repair = nullptr;
  // Items are found by label because the dbusmenu item is a different object from the JSON entry.
  // The child list belongs to the root and is not freed here.
  for (GList* l = dbusmenu_menuitem_get_children(root); l; l = l->next)
    if (std::string(dbusmenu_menuitem_property_get(DBUSMENU_MENUITEM(l->data), DBUSMENU_MENUITEM_PROP_LABEL)) ==
        "Repair")
      repair = DBUSMENU_MENUITEM(l->data);
  ASSERT_NE(repair, nullptr);
  EXPECT_EQ(dbusmenu_menuitem_property_get_int(repair, DBUSMENU_MENUITEM_PROP_TOGGLE_STATE),
            DBUSMENU_MENUITEM_TOGGLE_STATE_CHECKED);
  // Raises the same activation event that a panel would send on a click.
  dbusmenu_menuitem_handle_event(repair, DBUSMENU_MENUITEM_EVENT_ACTIVATED, nullptr, 0);
  ASSERT_TRUE(Wait(events, "ContextMenuSelect"));
  // The event carries the page's own id, 9, and not the position of the item, which is second in
  // the menu.
  EXPECT_EQ(events.Last("ContextMenuSelect")->Int("id"), 9);
}

TEST_F(SkinWindowScript, SaveImageWritesEachFormatAtTheWindowSize) {
  Window window;
  Script script(window);
  // The window is mapped and settled before the snapshots are taken.
  window.Show();
  test_util::TempDir dir;
  // The extension picks the format without regard to case, so "shot.JPG" is a JPEG. "shot.jpeg"
  // and a name without extension are written as PNG.
  struct Case {
    const char* name;
    const char* format;
  } cases[] = {{"shot.png", "PNG"},  {"shot.JPG", "JPEG"}, {"shot.tiff", "TIFF"},
               {"shot.bmp", "BMP"},  {"shot.jpeg", "PNG"}, {"shot", "PNG"}};
  for (const Case& c : cases) {
    const std::string path = dir.Path(c.name);
    // ASSERT stops the test here, since identify has nothing useful to report on a file that was
    // not written.
    ASSERT_EQ(script.Call("saveImage", "\"path\": " + Quote(path))->Bool(), true) << c.name;
    const std::string identify = Shell("identify -format '%m %w %h' " + path);
    // ImageMagick names the BMP version ("BMP3").
    EXPECT_EQ(identify.substr(0, std::strlen(c.format)), c.format) << c.name << ": " << identify;
    // The leading space makes the width match as a whole number: 1600 would not pass for 600.
    EXPECT_NE(identify.find(" 600 400"), std::string::npos) << c.name << ": " << identify;
  }
  // No writer for these: false, nothing written.
  for (const char* name : {"shot.gif", "shot.jp2"}) {
    EXPECT_EQ(script.Call("saveImage", "\"path\": " + Quote(dir.Path(name)))->Bool(), false) << name;
    EXPECT_NE(access(dir.Path(name).c_str(), F_OK), 0) << name;
  }
  // The directory does not exist, so the save answers false.
  EXPECT_EQ(script.Call("saveImage", "\"path\": " + Quote(dir.Path("missing/shot.png")))->Bool(), false);
}

TEST_F(SkinWindowScript, SendMessageReachesObservers) {
  Window window;
  Script script(window);
  script_test::Recorder events("SkinWindow", window.id());
  EXPECT_EQ(script.Call("sendMessage", R"("message": "hello")")->Bool(), true);
  // No pumping takes place between the call and this count, so the message must reach observers
  // before sendMessage returns.
  ASSERT_EQ(events.Count("Message"), 1);
  EXPECT_EQ(events.Last("Message")->Text("message"), "hello");
}

// Searches the widget tree for a button whose label matches exactly, mnemonic underscores
// included. Buttons without a label are skipped, the last match wins and null means none was
// found. The dialog keeps ownership of the result.
GtkButton* Button(GtkWidget* dialog, const std::string& label) {
  GtkButton* found = nullptr;
  ui_test::Walk(dialog, [&](GtkWidget* w) {
    if (GTK_IS_BUTTON(w) && gtk_button_get_label(GTK_BUTTON(w)) && label == gtk_button_get_label(GTK_BUTTON(w)))
      found = GTK_BUTTON(w);
  });
  return found;
}

// Each button's result bit reaches the page's callback.
TEST_F(SkinWindowScript, MessageBoxResultsReachTheCallback) {
  Window window;
  Script script(window);
  // The type combines button bits, and the result is the bit of the button pressed: 0x04 | 0x08 |
  // 0x02 with "No" gives 8. 0x40 carries no button bit and still shows an "Ok" that answers 1.
  struct Case {
    int type;
    const char* press;
    int result;
  } cases[] = {{0x01 | 0x02, "Cancel", 2}, {0x01 | 0x02, "Ok", 1},  {0x04 | 0x08, "No", 8},
               {0x04 | 0x08, "Yes", 4},    {0x04 | 0x08 | 0x02, "Yes", 4}, {0x04 | 0x08 | 0x02, "No", 8},
               {0x04 | 0x08 | 0x02, "Cancel", 2}, {0x40, "Ok", 1}};
  int n = 0;
  for (const Case& c : cases) {
    // Each box gets its own callback id, so an answer to an earlier box cannot satisfy the wait
    // for this one.
    const std::string callback = "box" + std::to_string(++n);
    GtkMessageType type = GTK_MESSAGE_OTHER;
    // The presser is set up before the box is opened. It answers false while no mapped message
    // dialog with the wanted button exists, and true once it has clicked. It captures locals by
    // reference, so it must finish within this iteration.
    ui_test::RunWhenReady([&] {
      for (GtkWindow* w : ui_test::Toplevels()) {
        if (!GTK_IS_MESSAGE_DIALOG(w) || !gtk_widget_get_mapped(GTK_WIDGET(w))) continue;
        g_object_get(w, "message-type", &type, nullptr);
        GtkButton* button = Button(GTK_WIDGET(w), c.press);
        if (!button) return false;
        gtk_button_clicked(button);
        return true;
      }
      return false;
    });
    FakeBrowser::scripts.clear();
    EXPECT_EQ(script.Call("messageBox", R"("text": "Repair now?", "caption": "Kethra", "type": )" +
                                             std::to_string(c.type) + R"(, "callbackId": ")" + callback + "\"")
                  ->Bool(),
              true);
    const std::string expected = "\"result\":" + std::to_string(c.result);
    // Callback id and result must be in the same script; found in two different ones they would
    // prove nothing.
    ASSERT_TRUE(PumpUntil([&] {
      for (const std::string& s : FakeBrowser::scripts)
        if (s.find(callback) != std::string::npos && s.find(expected) != std::string::npos) return true;
      return false;
    })) << c.type << " " << c.press << " " << (FakeBrowser::scripts.empty() ? "" : FakeBrowser::scripts.back());
    // The message type was read from the live dialog before its button was pressed, because
    // afterwards the dialog may be gone.
    if (c.type == 0x40) {
      EXPECT_EQ(type, GTK_MESSAGE_ERROR);
    }
  }
}

TEST_F(SkinWindowScript, CancelledFileChooserReportsNoPath) {
  Window window;
  Script script(window);
  // Answers the chooser with a cancel response instead of looking for a button, so the test does
  // not depend on the label.
  ui_test::RunWhenReady([&] {
    for (GtkWindow* w : ui_test::Toplevels())
      if (GTK_IS_FILE_CHOOSER_DIALOG(w) && gtk_widget_get_mapped(GTK_WIDGET(w))) {
        gtk_dialog_response(GTK_DIALOG(w), GTK_RESPONSE_CANCEL);
        return true;
      }
    return false;
  });
  FakeBrowser::scripts.clear();
  EXPECT_EQ(script.Call("browseForFile", R"("text": "Pick", "fileTypeDesc": "Images", "fileTypeExt": "*.png",
                                            "startPath": "/tmp", "startFile": "", "callbackId": "file1")")
                ->Bool(),
            true);
  ASSERT_TRUE(PumpUntil([&] {
    for (const std::string& s : FakeBrowser::scripts)
      if (s.find("file1") != std::string::npos) return true;
    return false;
  }));
  // The reference points into the shared vector and stays valid as long as no further script is
  // recorded, so nothing is pumped after this line.
  const std::string& payload = FakeBrowser::scripts.back();
  EXPECT_NE(payload.find("\"successful\":false"), std::string::npos) << payload;
  // Cancelling sends an empty path rather than leaving the member out, so the page can read it in
  // either case.
  EXPECT_NE(payload.find("\"path\":\"\""), std::string::npos) << payload;
  EXPECT_NE(payload.find("\"type\":\"SkinWindow\""), std::string::npos) << payload;
}

// The native box's buttons for a page's flags and the answers' result bits.
TEST(SkinWindowDialog, FlagsAndResults) {
  // Button bits count in complete sets: 0x03 gives 0x01, 0x0C gives 0x04 and 0x0E gives 0x03,
  // while 0x06, 0x04 and 0x09 fall back to 0x00. Of several icon bits one wins: 0x71 holds 0x40,
  // 0x20 and 0x10 and gives 0x20, not the 0x10 of 0x41 or the 0x30 of 0x21.
  struct Case {
    int flags, native;
  } cases[] = {{0x01, 0x00}, {0x03, 0x01}, {0x0C, 0x04}, {0x0E, 0x03}, {0x06, 0x00}, {0x04, 0x00},
               {0x00, 0x00}, {0x41, 0x10}, {0x21, 0x30}, {0x71, 0x20}, {0x09, 0x00}};
  for (const Case& c : cases) EXPECT_EQ(skin::DialogNativeFlags(c.flags), c.native) << c.flags;
  EXPECT_EQ(skin::DialogResultBit(1), 1);
  EXPECT_EQ(skin::DialogResultBit(2), 2);
  EXPECT_EQ(skin::DialogResultBit(6), 4);
  EXPECT_EQ(skin::DialogResultBit(7), 8);
  // A native answer without a bit of its own becomes 0.
  EXPECT_EQ(skin::DialogResultBit(3), 0);
}

// Atomic because the worker thread counts up while the main thread reads.
std::atomic<int> g_threaded_boxes{0};
// Stands in for the native box and answers at once with 7, which DialogResultBit turns into 8, the
// result expected below.
int AnswerNo(void*, const char*, const char*, int) {
  ++g_threaded_boxes;
  return 7;
}

// With use-thread the requests run one after another on the worker, and
// each answer still arrives on the main thread.
TEST(SkinWindowDialog, WorkerRunsQueuedRequests) {
  NativeUI_MessageBoxOverride(AnswerNo);
  void* window = SkinWindow_Create();
  SkinWindowDialog* runner = SkinWindowDialog_Create();
  SkinWindowDialog_SetUseThread(runner, true);
  // Responses are reported under this window's instance id, the one the recorder listens to.
  SkinWindowDialog_SetSkinWindowHandle(runner, window);
  script_test::Recorder events("SkinWindow", SkinWindow_GetInstanceId(window));
  // The calls just queue their requests; the five answers are collected afterwards by pumping the
  // main thread.
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(SkinWindowDialog_MessageBox(runner, "text", "caption", 0x0C));
  ASSERT_TRUE(script_test::PumpUntil([&] { return events.Count("MessageBoxResponse") == 5; }));
  EXPECT_EQ(events.Last("MessageBoxResponse")->Int("result"), 8);
  EXPECT_EQ(events.Last("MessageBoxResponse")->Bool("successful"), true);
  // A later request after the worker ended starts a new one.
  EXPECT_TRUE(SkinWindowDialog_MessageBox(runner, "text", "caption", 0x0C));
  ASSERT_TRUE(script_test::PumpUntil([&] { return events.Count("MessageBoxResponse") == 6; }));
  // Delete clears the caller's pointer. The runner goes before the window whose handle it holds.
  EXPECT_TRUE(SkinWindowDialog_Delete(&runner));
  EXPECT_EQ(runner, nullptr);
  // Five queued requests and the later one make six boxes, so none was dropped or shown twice.
  EXPECT_EQ(g_threaded_boxes.load(), 6);
  SkinWindow_Release(&window);
  // The override is process-wide. It is taken back after the last box has been answered, so that
  // later tests get the native one.
  NativeUI_MessageBoxOverride(nullptr);
}

TEST(SkinWindowDialogDeathTest, NullArgumentsAbort) {
  // The "threadsafe" style runs the death test in a freshly started copy of the test program,
  // which matters once the process has other threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  SkinWindowDialog* runner = SkinWindowDialog_Create();
  EXPECT_DEATH(SkinWindowDialog_MessageBox(runner, nullptr, "caption", 0), "Pointer is NULL");
  EXPECT_DEATH(SkinWindowDialog_BrowseForFolder(nullptr, "text", "/tmp"), "Pointer is NULL");
  // The aborts happened in child processes, so this process still owns a live runner and has to
  // delete it.
  SkinWindowDialog_Delete(&runner);
}

}  // namespace
