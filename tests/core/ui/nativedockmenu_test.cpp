// ctest-labels: gui
// The dock menu built from dictionaries, its items per window, check marks,
// and the launcher entry as a dock on the session bus sees it: the "Update"
// signal, the quicklist's layout, and a click that reaches the window.

#include <gtest/gtest.h>
#include <libdbusmenu-glib/menuitem.h>

#include <memory>
#include <string>
#include <vector>

#include "core/dictionary.h"
#include "core/json.h"
#include "core/time.h"
#include "core/ui/linux/launcherentry.h"
#include "core/ui/linux/nativeui_internal.h"
#include "core/ui/nativeui.h"
#include "tests/core/test_util.h"
#include "tests/core/ui/ui_test_util.h"
#include "tests/test_paths.h"

namespace {

using ui_test::NewWindow;
using ui_test::PumpUntil;

// A parsed JSON document that releases itself.
struct Json {
  // The dictionary exists before the parser runs, because core::JSON fills the root it is given.
  // root is set even when the text does not parse, so the destructor has something to release
  // either way, and tests check loaded before using the content.
  explicit Json(const std::string& text) : root(Dictionary_Create()) {
    core::JSON json(root);
    loaded = json.Load(text);
  }
  ~Json() { Dictionary_Release(&root); }
  // Lets a Json stand where the API takes a plain void* dictionary. The pointer is borrowed and is
  // good only while this object lives.
  operator void*() const { return root; }
  void* root;
  bool loaded;
};

// Copies the child list into a vector so that tests can index it. The GList belongs to the menu
// and is not freed here. No reference is taken on the items, so the vector must not be used after
// they are cleared.
std::vector<DbusmenuMenuitem*> Items(DbusmenuMenuitem* menu) {
  std::vector<DbusmenuMenuitem*> items;
  for (GList* l = dbusmenu_menuitem_get_children(menu); l; l = l->next) items.push_back(DBUSMENU_MENUITEM(l->data));
  return items;
}

// The type is looked at before the label, so a separator reads "-" whatever its label. An item
// with neither property gives "", since a std::string must not be built from null.
std::string Label(DbusmenuMenuitem* item) {
  const char* label = dbusmenu_menuitem_property_get(item, DBUSMENU_MENUITEM_PROP_LABEL);
  const char* type = dbusmenu_menuitem_property_get(item, DBUSMENU_MENUITEM_PROP_TYPE);
  if (type && std::string(type) == "separator") return "-";
  return label ? label : "";
}

// The labels of a menu, submenus in brackets: "Play - More[Repair About]".
std::string Outline(DbusmenuMenuitem* menu) {
  std::string out;
  for (DbusmenuMenuitem* item : Items(menu)) {
    if (!out.empty()) out += " ";
    out += Label(item);
    // The child list is null for a leaf, so only items with children get brackets. For kMenu the
    // recursion returns "Repair About", which is added to "More" as "More[Repair About]".
    if (dbusmenu_menuitem_get_children(item)) out += "[" + Outline(item) + "]";
  }
  return out;
}

// An item that was given no "checked" counts as unchecked: "Play" in kMenu has none and must read
// false.
bool Checked(DbusmenuMenuitem* item) {
  return dbusmenu_menuitem_property_get_int(item, DBUSMENU_MENUITEM_PROP_TOGGLE_STATE) ==
         DBUSMENU_MENUITEM_TOGGLE_STATE_CHECKED;
}

// Shared by the building test and the dock test. The latter clicks "Repair" and expects its id 4
// back, so labels and ids here and the checks there have to change together.
const char* kMenu = R"([{"id": 1, "text": "Play"}, {"id": 2, "text": "-"},
  {"id": 3, "text": "More", "subMenu": [{"id": 4, "text": "Repair", "checked": true}, {"id": 5, "text": "About"}]}])";

class DockMenu : public ui_test::Test {};

TEST_F(DockMenu, BuiltFromADictionary) {
  GtkWindow* window = NewWindow("Kethra dock window");
  Json menu(kMenu);
  ASSERT_TRUE(menu.loaded);
  // Goes in as null and comes back holding the menu that was filled.
  void* result = nullptr;
  ASSERT_TRUE(NativeWindow_CreateMenuFromDictionary(window, menu, nullptr, nullptr, &result));
  // The dock's own menu, handed back to the caller.
  ASSERT_EQ(result, core::ui::DockMenu());
  DbusmenuMenuitem* dock = core::ui::DockMenu();
  EXPECT_EQ(Outline(dock), "Play - More[Repair About]");
  // The separator takes a place of its own, so "More" is at index 2 and not 1.
  const std::vector<DbusmenuMenuitem*> items = Items(dock);
  EXPECT_STREQ(dbusmenu_menuitem_property_get(items[2], DBUSMENU_MENUITEM_PROP_CHILD_DISPLAY), "submenu");
  EXPECT_TRUE(Checked(Items(items[2])[0]));
  EXPECT_FALSE(Checked(items[0]));
  // A second window's items go after the first's.
  GtkWindow* other = NewWindow("Kethra other dock window");
  Json more(R"([{"id": 7, "text": "Settings"}])");
  // result still holds the dock's menu from the first call, and the second window's items join it
  // there.
  ASSERT_TRUE(NativeWindow_CreateMenuFromDictionary(other, more, nullptr, nullptr, &result));
  EXPECT_EQ(Outline(dock), "Play - More[Repair About] Settings");
  // Clearing takes only the window's own items, its submenu too.
  EXPECT_TRUE(NativeWindow_ClearDockItems(window));
  EXPECT_EQ(Outline(dock), "Settings");
  EXPECT_TRUE(NativeWindow_ClearDockItems(other));
  EXPECT_EQ(Outline(dock), "");
}

TEST_F(DockMenu, BuildingStopsAtTheFirstBadElement) {
  GtkWindow* window = NewWindow("Kethra dock window");
  // Each row's call fails, and outline is what stays in the menu: items before the bad element are
  // kept, the bad one and those after it are missing. In the first row "A" is in place when 5 is
  // met, and "B" is not reached. A submenu with a bad element or no elements takes its parent item
  // with it, so "S" does not show even though "x" was good.
  struct Case {
    const char* json;
    const char* outline;
  } cases[] = {
      {R"([{"id": 1, "text": "A"}, 5, {"id": 2, "text": "B"}])", "A"},
      {R"([{"id": 1, "text": "A"}, {"text": "B"}, {"id": 3, "text": "C"}])", "A"},
      {R"([{"id": "1", "text": "A"}])", ""},
      {R"([{"id": 1.5, "text": "A"}])", ""},
      {R"([{"id": 1, "text": 2}])", ""},
      {R"([{"id": 1, "text": "A", "checked": "yes"}])", ""},
      {R"([{"id": 1, "text": "A", "subMenu": {"id": 2}}])", ""},
      {R"([{"id": 1, "text": "A"}, {"id": 2, "text": "S", "subMenu": [{"id": 3, "text": "x"}, []]}])", "A"},
      {R"([{"id": 1, "text": "A"}, {"id": 2, "text": "S", "subMenu": []}])", "A"},
      {R"([])", ""},
  };
  for (const Case& c : cases) {
    // A failed build leaves its earlier items behind, so without this the first row's "A" would
    // still stand in the outline of the next one.
    NativeWindow_ClearDockItems(window);
    Json menu(c.json);
    // Makes sure that the failure below comes from the menu builder and not from text that did not
    // parse.
    ASSERT_TRUE(menu.loaded) << c.json;
    void* result = nullptr;
    EXPECT_FALSE(NativeWindow_CreateMenuFromDictionary(window, menu, nullptr, nullptr, &result)) << c.json;
    EXPECT_EQ(Outline(core::ui::DockMenu()), c.outline) << c.json;
  }
}

TEST_F(DockMenu, CheckMarksByIdAlsoInSubmenus) {
  GtkWindow* window = NewWindow("Kethra dock window");
  // Id 9 appears twice on purpose, once under "A" and once under "B", to show which of the two is
  // found.
  Json menu(R"([{"id": 1, "text": "A", "subMenu": [{"id": 9, "text": "nested"}]},
                {"id": 2, "text": "B", "subMenu": [{"id": 9, "text": "later"}]},
                {"id": 3, "text": "C"}])");
  void* result = nullptr;
  ASSERT_TRUE(NativeWindow_CreateMenuFromDictionary(window, menu, nullptr, nullptr, &result));
  const std::vector<DbusmenuMenuitem*> items = Items(core::ui::DockMenu());
  EXPECT_TRUE(NativeWindow_SetMenuSelected(result, 3, true));
  EXPECT_TRUE(Checked(items[2]));
  EXPECT_TRUE(NativeWindow_SetMenuSelected(result, 3, false));
  EXPECT_FALSE(Checked(items[2]));
  // Among submenus the search starts from the last item.
  EXPECT_TRUE(NativeWindow_SetMenuSelected(result, 9, true));
  EXPECT_TRUE(Checked(Items(items[1])[0]));
  EXPECT_FALSE(Checked(Items(items[0])[0]));
  // An unknown id changes nothing.
  EXPECT_TRUE(NativeWindow_SetMenuSelected(result, 42, true));
  EXPECT_EQ(Outline(core::ui::DockMenu()), "A[nested] B[later] C");
}

TEST_F(DockMenu, WithoutTheDockTheCallersMenu) {
  // A second NativeUI_Remove would abort because nothing is initialized any more, so the base's
  // flag is cleared along with this call.
  NativeUI_Remove();
  started_ = false;
  GtkWindow* window = NewWindow("Kethra dock window");
  // The caller's own menu goes in through result, and the same pointer has to come back. The
  // reference is the test's and is dropped at the end.
  DbusmenuMenuitem* own = dbusmenu_menuitem_new();
  void* result = own;
  Json menu(R"([{"id": 1, "text": "Play"}])");
  EXPECT_TRUE(NativeWindow_CreateMenuFromDictionary(window, menu, nullptr, nullptr, &result));
  EXPECT_EQ(result, own);
  EXPECT_EQ(Outline(own), "Play");
  // With neither a dock nor a menu from the caller there is nothing to put items into, so the call
  // fails.
  void* none = nullptr;
  EXPECT_FALSE(NativeWindow_CreateMenuFromDictionary(window, menu, nullptr, nullptr, &none));
  g_object_unref(own);
}

// Filled by the click callback. Id 0 means that no click has come yet, which works because the ids
// in kMenu start at 1.
struct Chosen {
  void* window = nullptr;
  int32_t id = 0;
};

double g_now = 0;
double TestClock() { return g_now; }

TEST_F(DockMenu, ADockSeesTheEntryAndItsClicksReachTheWindow) {
  // "Repair" is the label to click and "0.42" is the progress of 42 percent as a fraction, which
  // the checks below look for.
  ui_test::Helper dock(
      {test_util::kPython, test_paths::SourceDir() + "/tests/core/ui/dock_client.py", "Repair", "0.42"});
  ASSERT_TRUE(dock.started());
  // Nothing may be sent before this line, or the signal could go out while the other process is
  // not yet listening.
  ASSERT_EQ(dock.ReadLine(), "ready");
  GtkWindow* window = NewWindow("Kethra dock window");
  Chosen chosen;
  // The lambda captures nothing, so that it can be passed as a plain function; chosen reaches it
  // through user.
  NativeWindow_SetDockMenuAction(window, &chosen, [](void* user, void* target, int32_t id) {
    static_cast<Chosen*>(user)->window = target;
    static_cast<Chosen*>(user)->id = id;
  });
  Json menu(kMenu);
  void* result = nullptr;
  ASSERT_TRUE(NativeWindow_CreateMenuFromDictionary(window, menu, nullptr, nullptr, &result));

  // The clock starts at the real time and is moved on by one second by hand, so the refresh sees
  // time pass without a wait. The override comes off again before the reading and pumping below.
  g_now = Time_GetCurrent();
  Time_CurrentOverride(TestClock);
  NativeTaskbar_SetProgress(window, 42);
  g_now += 1;
  NativeTaskbar_Refresh();
  Time_CurrentOverride(nullptr);

  // The signal, then the layout the dock read.
  std::string line;
  Json* update = nullptr;
  std::unique_ptr<Json> keep;
  // Reads at most five lines and stops at the one with the layout, which stays in line for later.
  // The first line with 0.42 is kept as the update; earlier signals without the progress and later
  // repeats are passed over.
  for (int i = 0; i < 5 && line.find("\"layout\"") == std::string::npos; ++i) {
    line = dock.ReadLine();
    ASSERT_FALSE(line.empty());
    if (line.find("0.42") != std::string::npos && !update) {
      keep = std::make_unique<Json>(line);
      update = keep.get();
    }
  }
  ASSERT_NE(update, nullptr);
  void* signal = Dictionary_SkipRoot(*update);
  bool visible = false;
  Dictionary_GetBooleanByKey(signal, "visible", &visible);
  EXPECT_TRUE(visible);
  EXPECT_EQ(Dictionary_GetStringByKey(signal, "quicklist").value_or(""), LauncherEntry::kMenuPath);
  EXPECT_EQ(Dictionary_GetStringByKey(signal, "app").value_or(""),
            "application://core_ui_nativedockmenu_test.desktop");
  Json layout(line);
  ASSERT_TRUE(layout.loaded) << line;
  void* root = Dictionary_SkipRoot(layout);
  // A missing path gives "?", which matches none of the expected values and shows up plainly in
  // the failure text.
  const auto label = [&](const char* path) { return Dictionary_GetStringByPath(root, path).value_or("?"); };
  EXPECT_EQ(label("layout.children[0].properties.label"), "Play");
  EXPECT_EQ(label("layout.children[1].properties.type"), "separator");
  EXPECT_EQ(label("layout.children[2].properties.label"), "More");
  EXPECT_EQ(label("layout.children[2].properties.children-display"), "submenu");
  EXPECT_EQ(label("layout.children[2].children[0].properties.label"), "Repair");
  EXPECT_EQ(label("layout.children[2].children[0].properties.toggle-type"), "checkmark");
  int32_t state = -1;
  EXPECT_TRUE(Dictionary_GetInt32ByPath(root, "layout.children[2].children[0].properties.toggle-state", &state));
  EXPECT_EQ(state, 1);
  EXPECT_EQ(label("layout.children[2].children[1].properties.label"), "About");

  // The click: the dock's "Repair" reaches the window with the item's id.
  EXPECT_EQ(dock.ReadLine(), "clicked");
  // The click was sent by another process and is delivered only while this one runs its main loop,
  // hence the pumping instead of a direct check.
  ASSERT_TRUE(PumpUntil([&] { return chosen.id != 0; }));
  EXPECT_EQ(chosen.id, 4);
  EXPECT_EQ(chosen.window, window);
}

}  // namespace
