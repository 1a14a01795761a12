// The dock menu: items built from a dictionary, each with a tag (its "id")
// and a target window whose dock-menu action runs when the item is chosen.
// The menu is the launcher entry's quicklist (launcherentry.h).

#include <gtk/gtk.h>
#include <libdbusmenu-glib/menuitem.h>

#include <string_view>
#include <vector>

#include "core/debug.h"
#include "core/dictionary.h"
#include "core/ui/linux/nativeui_internal.h"
#include "core/ui/nativeui.h"

namespace {

// Turns a list of dictionaries into D-Bus menu items and routes a chosen item to the window it was
// built for. The links are kept as data on the objects under these keys: each item carries its tag
// and a weak reference to its window, and the window carries the action. Build attaches them,
// OnItemActivated follows them from item to window to action, and clearing uses them to find a
// window's items. The menu may hold items of several windows at once.
constexpr const char* kTagKey = "kl-dock-tag";
constexpr const char* kTargetKey = "kl-dock-target";
constexpr const char* kActionKey = "kl-dock-action";

// Attached to a window, which owns it: it is deleted when another action replaces it or when the
// window is finalized.
struct DockAction {
  void* user;
  NativeDockMenuAction function;
};

// Boxed on the heap so that an item without a tag (null) differs from one whose id is 0.
struct Tag {
  int32_t id;
};

// The default argument is evaluated at the call, so a failed check reports the caller's place and
// not this function.
DbusmenuMenuitem* CheckMenu(void* menu, const std::source_location& where = std::source_location::current()) {
  core::CheckPointer(menu, where);
  if (!DBUSMENU_IS_MENUITEM(menu)) [[unlikely]]
    Debug_AbortInt(where.file_name(), static_cast<int>(where.line()), "Not a menu (0x%p)", menu);
  core::CheckMainThread(where);
  return DBUSMENU_MENUITEM(menu);
}

void SetTag(DbusmenuMenuitem* item, int32_t id) {
  g_object_set_data_full(G_OBJECT(item), kTagKey, new Tag{id}, [](gpointer p) { delete static_cast<Tag*>(p); });
}

const Tag* TagOf(DbusmenuMenuitem* item) { return static_cast<const Tag*>(g_object_get_data(G_OBJECT(item), kTagKey)); }

// The target is held weakly: a window that goes leaves items that do nothing.
void SetTarget(DbusmenuMenuitem* item, GtkWindow* window) {
  // A GWeakRef must keep its address while it is registered with the object, hence the heap block.
  // It is cleared before being freed so that the window no longer refers to it.
  auto* ref = g_new0(GWeakRef, 1);
  g_weak_ref_init(ref, window);
  g_object_set_data_full(G_OBJECT(item), kTargetKey, ref, [](gpointer p) {
    g_weak_ref_clear(static_cast<GWeakRef*>(p));
    g_free(p);
  });
}

// A new reference to the target, or null.
GObject* TargetOf(DbusmenuMenuitem* item) {
  auto* ref = static_cast<GWeakRef*>(g_object_get_data(G_OBJECT(item), kTargetKey));
  return ref ? static_cast<GObject*>(g_weak_ref_get(ref)) : nullptr;
}

// The action is looked up when the item is chosen, so one set or replaced after the menu was built
// applies to existing items too. The reference from TargetOf keeps the window alive while the
// action runs.
void OnItemActivated(DbusmenuMenuitem* item, guint, gpointer) {
  GObject* target = TargetOf(item);
  if (!target) return;
  const auto* action = static_cast<const DockAction*>(g_object_get_data(target, kActionKey));
  const Tag* tag = TagOf(item);
  if (action && action->function && tag) action->function(action->user, target, tag->id);
  g_object_unref(target);
}

DbusmenuMenuitem* NewItem(GtkWindow* target, std::string_view text) {
  DbusmenuMenuitem* item = dbusmenu_menuitem_new();
  dbusmenu_menuitem_property_set(item, DBUSMENU_MENUITEM_PROP_LABEL, std::string(text).c_str());
  SetTarget(item, target);
  return item;
}

void SetChecked(DbusmenuMenuitem* item, bool on) {
  // Set on each call, so an item built without a check mark becomes a check item the first time it
  // is selected or deselected.
  dbusmenu_menuitem_property_set(item, DBUSMENU_MENUITEM_PROP_TOGGLE_TYPE, DBUSMENU_MENUITEM_TOGGLE_CHECK);
  dbusmenu_menuitem_property_set_int(
      item, DBUSMENU_MENUITEM_PROP_TOGGLE_STATE,
      on ? DBUSMENU_MENUITEM_TOGGLE_STATE_CHECKED : DBUSMENU_MENUITEM_TOGGLE_STATE_UNCHECKED);
}

// Appends and gives up the caller's reference.
void Append(DbusmenuMenuitem* menu, DbusmenuMenuitem* item) {
  dbusmenu_menuitem_child_append(menu, item);
  g_object_unref(item);
}

bool HasKind(void* entry, const char* key, int kind) {
  int found = 0;
  return Dictionary_GetTypeByKey(entry, key, &found) && found == kind;
}

// A whole number, as JSON gives it (read as a float) or as an integer.
bool GetInteger(void* entry, const char* key, int32_t* value) {
  using namespace core::dictionary_kind;
  double number = 0;
  if (HasKind(entry, key, kInt64)) return Dictionary_GetInt32ByKey(entry, key, value);
  if (!HasKind(entry, key, kFloat64) || !Dictionary_GetFloatByKey(entry, key, &number)) return false;
  // Lets whole numbers through only: 3.0 survives the round trip, while 3.5 comes back as 3 and is
  // refused.
  if (number != static_cast<double>(static_cast<int32_t>(number))) return false;
  *value = static_cast<int32_t>(number);
  return true;
}

// Appends the list's entries to the menu, calling itself for submenus. The first malformed entry
// stops it with false, but items appended before it stay: if the third entry has no text, the
// first two remain. An empty list also gives false, so an empty submenu fails the whole build.
bool Build(GtkWindow* target, DbusmenuMenuitem* menu, void* list) {
  using namespace core::dictionary_kind;
  void* container = Dictionary_SkipRootContainer(list);
  void* item = nullptr;
  bool any = false;
  for (bool more = Dictionary_ItemGetFirst(container, &item); more;
       more = Dictionary_ItemGetNext(container, item, &item)) {
    void* entry = nullptr;
    if (Dictionary_ItemGetType(container, item) != kDictionary ||
        !Dictionary_ItemGetDictionaryHandle(container, item, &entry))
      return false;
    int32_t id = 0;
    const char* text = nullptr;
    // The id and the text are required of every entry, including separators and submenus.
    if (!GetInteger(entry, "id", &id) || !HasKind(entry, "text", kString) ||
        !Dictionary_GetStringPtrByKey(entry, "text", &text) || !text)
      return false;
    const bool hasChecked = Dictionary_ContainsKey(entry, "checked");
    const bool hasSubMenu = Dictionary_ContainsKey(entry, "subMenu");
    // Optional keys may be absent but not of another kind. This is checked before an item is
    // created, so these early returns have nothing to release.
    if ((hasChecked && !HasKind(entry, "checked", kBoolean)) || (hasSubMenu && !HasKind(entry, "subMenu", kList)))
      return false;
    any = true;
    // A submenu takes precedence: its text may even be "-", and its "checked" value is not used.
    // Its id is required but not attached, so FindByTag can't return the submenu's own item.
    if (hasSubMenu) {
      void* sublist = nullptr;
      Dictionary_GetListByKey(entry, "subMenu", &sublist);
      // The submenu's item belongs to the window too, so that clearing the
      // window's items takes it away.
      DbusmenuMenuitem* parent = NewItem(target, text);
      dbusmenu_menuitem_property_set(parent, DBUSMENU_MENUITEM_PROP_CHILD_DISPLAY,
                                     DBUSMENU_MENUITEM_CHILD_DISPLAY_SUBMENU);
      // The parent is appended only once its children are complete. On failure, dropping its
      // reference discards the whole branch.
      if (!Build(target, parent, sublist)) {
        g_object_unref(parent);
        return false;
      }
      Append(menu, parent);
    } else if (std::string_view(text) == "-") {
      DbusmenuMenuitem* separator = dbusmenu_menuitem_new();
      dbusmenu_menuitem_property_set(separator, DBUSMENU_MENUITEM_PROP_TYPE, "separator");
      // Separators get a target as well, or clearing the window's items would leave them behind.
      SetTarget(separator, target);
      SetTag(separator, id);
      Append(menu, separator);
    } else {
      DbusmenuMenuitem* choice = NewItem(target, text);
      SetTag(choice, id);
      bool checked = false;
      // An entry with "checked" false stays a plain item, without an empty check box.
      if (hasChecked && Dictionary_GetBooleanByKey(entry, "checked", &checked) && checked) SetChecked(choice, true);
      g_signal_connect(choice, DBUSMENU_MENUITEM_SIGNAL_ITEM_ACTIVATED, G_CALLBACK(OnItemActivated), nullptr);
      Append(menu, choice);
    }
  }
  return any;
}

// Copies the pointers, since the list belongs to the menu and changes when a child is deleted. No
// references are taken.
std::vector<DbusmenuMenuitem*> Children(DbusmenuMenuitem* menu) {
  std::vector<DbusmenuMenuitem*> items;
  for (GList* l = dbusmenu_menuitem_get_children(menu); l; l = l->next) items.push_back(DBUSMENU_MENUITEM(l->data));
  return items;
}

// Searches this level front to back before any submenu, so with duplicate ids the outer item wins.
// Submenus are then searched from last to first, so of two that hold the id the later one supplies
// the item.
DbusmenuMenuitem* FindByTag(DbusmenuMenuitem* menu, int32_t id) {
  const std::vector<DbusmenuMenuitem*> items = Children(menu);
  for (DbusmenuMenuitem* item : items)
    if (const Tag* tag = TagOf(item); tag && tag->id == id) return item;
  for (auto it = items.rbegin(); it != items.rend(); ++it)
    if (dbusmenu_menuitem_get_children(*it))
      if (DbusmenuMenuitem* found = FindByTag(*it, id)) return found;
  return nullptr;
}

}  // namespace

bool NativeWindow_ClearDockItems(void* handle) {
  GtkWindow* window = core::ui::CheckWindow(handle);
  DbusmenuMenuitem* menu = core::ui::DockMenu();
  if (!window || !menu) return true;
  const std::vector<DbusmenuMenuitem*> items = Children(menu);
  for (auto it = items.rbegin(); it != items.rend(); ++it) {
    GObject* target = TargetOf(*it);
    // Only top-level items are compared; a submenu goes together with its parent item. Items of
    // other windows stay.
    if (target == G_OBJECT(window)) dbusmenu_menuitem_child_delete(menu, *it);
    if (target) g_object_unref(target);
  }
  return true;
}

// Adds to the menu without clearing it first. The dock menu is used and stored in *menu when there
// is one; otherwise *menu is read, so the caller must set it to a menu or null beforehand.
bool NativeWindow_CreateMenuFromDictionary(void* handle, void* menuDictionary, void*, void*, void** menu) {
  core::CheckPointer(menu);
  GtkWindow* window = core::ui::CheckWindow(handle);
  DbusmenuMenuitem* target = core::ui::DockMenu();
  if (target)
    *menu = target;
  else if (*menu)
    target = CheckMenu(*menu);
  if (!target || !window) return false;
  return Build(window, target, menuDictionary);
}

// An unknown id changes nothing and still gives true.
bool NativeWindow_SetMenuSelected(void* menu, int32_t id, bool on) {
  if (DbusmenuMenuitem* item = FindByTag(CheckMenu(menu), id)) SetChecked(item, on);
  return true;
}

// Each window has one action, shared by all its items. Setting another deletes the previous one,
// and a null function removes it, after which choosing an item does nothing.
bool NativeWindow_SetDockMenuAction(void* handle, void* user, NativeDockMenuAction function) {
  GtkWindow* window = core::ui::CheckWindow(handle);
  if (!window) return false;
  if (function)
    g_object_set_data_full(G_OBJECT(window), kActionKey, new DockAction{user, function},
                           [](gpointer p) { delete static_cast<DockAction*>(p); });
  else
    g_object_set_data(G_OBJECT(window), kActionKey, nullptr);
  return true;
}
