/*
 * Builds the reference-counted objects a client's context-menu handler works with, and runs a GTK
 * menu for the items left in a model. The handler fills a model through its C function table,
 * ItemsOf copies the entries out, and ShowMenu turns them into widgets. One ShownMenu, owned by
 * the GTK menu, carries both handlers through the signals: an activated item reports its id, and
 * deactivation queues EndMenu, which reports the end and destroys the menu.
 */
#include "browser/cef/engine/contextmenu.h"

#include <gtk/gtk.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <utility>

namespace browser::cef::engine {
namespace {

// The C table is filled with captureless lambdas, so each finds its object again through Me(self).
// Each access to items_ goes through the mutex, so a model can be read on one thread while another
// fills it.
class MenuModel : public RefCounted {
 public:
  MenuModel() {
    InitFace(face_, this);
    auto& s = face_.s;
    s.clear = [](cef_menu_model_t* self) -> int {
      Me(self)->With([](auto& items) { items.clear(); });
      return 1;
    };
    s.get_count = [](cef_menu_model_t* self) -> size_t {
      size_t n = 0;
      Me(self)->With([&](auto& items) { n = items.size(); });
      return n;
    };
    s.add_separator = [](cef_menu_model_t* self) -> int {
      Me(self)->With([](auto& items) { items.push_back(MenuItem{}); });
      return 1;
    };
    s.add_item = [](cef_menu_model_t* self, int command_id, const cef_string_t* label) -> int {
      // Id 0 marks a separator in MenuItem, so an item with that id is refused rather than stored
      // as one.
      if (command_id == 0) return 0;
      Me(self)->With([&](auto& items) { items.push_back(MenuItem{command_id, ToUtf8(label)}); });
      return 1;
    };
    s.get_command_id_at = [](cef_menu_model_t* self, size_t index) -> int {
      int id = -1;
      // An index past the end gives -1, while a separator gives 0, so the two can be told apart.
      Me(self)->With([&](auto& items) { id = index < items.size() ? items[index].command_id : -1; });
      return id;
    };
  }
  cef_menu_model_t* Get() { return Share(face_); }
  static MenuModel* Me(cef_menu_model_t* s) { return OwnerOf<MenuModel>(s); }
  // Returns a copy, so the caller can walk the items without the lock.
  std::vector<MenuItem> Items() {
    std::lock_guard<std::mutex> lock(mutex_);
    return items_;
  }

 private:
  // f runs with the mutex held, and the mutex is not recursive: f must not call back into the
  // model.
  template <typename F>
  void With(F f) {
    std::lock_guard<std::mutex> lock(mutex_);
    f(items_);
  }
  Face<cef_menu_model_t> face_;
  std::mutex mutex_;
  std::vector<MenuItem> items_;
};

class MenuParams : public RefCounted {
 public:
  MenuParams(int x, int y) : x_(x), y_(y) {
    InitFace(face_, this);
    face_.s.get_xcoord = [](cef_context_menu_params_t* self) { return OwnerOf<MenuParams>(self)->x_; };
    face_.s.get_ycoord = [](cef_context_menu_params_t* self) { return OwnerOf<MenuParams>(self)->y_; };
  }
  cef_context_menu_params_t* Get() { return Share(face_); }

 private:
  Face<cef_context_menu_params_t> face_;
  int x_, y_;
};

// Whichever of cont, cancel and the destructor comes first decides the outcome, and the others
// then do nothing.
class RunCallback : public RefCounted {
 public:
  RunCallback(std::function<void(int)> on_command, std::function<void()> on_cancel)
      : on_command_(std::move(on_command)), on_cancel_(std::move(on_cancel)) {
    InitFace(face_, this);
    face_.s.cont = [](cef_run_context_menu_callback_t* self, int id, cef_event_flags_t) {
      OwnerOf<RunCallback>(self)->Fire(id, true);
    };
    face_.s.cancel = [](cef_run_context_menu_callback_t* self) { OwnerOf<RunCallback>(self)->Fire(0, false); };
  }
  ~RunCallback() override { Fire(0, false); }
  cef_run_context_menu_callback_t* Get() { return Share(face_); }

 private:
  void Fire(int id, bool chosen) {
    // The atomic exchange lets one caller through even when cont and cancel race on two threads.
    if (done_.exchange(true)) return;
    if (chosen && on_command_) on_command_(id);
    else if (!chosen && on_cancel_) on_cancel_();
    // Dropping both functions at once frees what they captured, even if the client keeps the
    // callback for long.
    on_command_ = nullptr;
    on_cancel_ = nullptr;
  }
  Face<cef_run_context_menu_callback_t> face_;
  std::atomic<bool> done_{false};
  std::function<void(int)> on_command_;
  std::function<void()> on_cancel_;
};

template <typename Object, typename T>
Ref<T> Made(Object* object) {
  // Get() adds a reference for ref, and Release() then drops the one from new, which leaves ref as
  // the sole owner. Releasing first would destroy the object.
  Ref<T> ref(object->Get());
  object->Release();
  return ref;
}

// The menu while it shows: the handlers, and whether it has ended.
struct ShownMenu {
  std::function<void(int)> on_command;
  std::function<void()> on_dismissed;
  bool ended = false;
};

void OnItem(GtkMenuItem* item, gpointer data) {
  auto* shown = static_cast<ShownMenu*>(data);
  const int id = GPOINTER_TO_INT(g_object_get_data(G_OBJECT(item), "kl-command-id"));
  if (shown->on_command) shown->on_command(id);
}

gboolean EndMenu(gpointer data) {
  GtkWidget* menu = GTK_WIDGET(data);
  auto* shown = static_cast<ShownMenu*>(g_object_get_data(G_OBJECT(menu), "kl-menu"));
  // The handler runs before the widget is destroyed because shown belongs to the menu and is
  // deleted with it.
  if (shown && shown->on_dismissed) shown->on_dismissed();
  gtk_widget_destroy(menu);
  g_object_unref(menu);
  return G_SOURCE_REMOVE;
}

// GTK ends the menu before it activates the chosen item: the end is told
// after the command.
void OnDeactivate(GtkMenuShell* menu, gpointer data) {
  auto* shown = static_cast<ShownMenu*>(data);
  // A second deactivate signal must not queue EndMenu again, or on_dismissed would run twice and
  // the menu would lose a reference too many.
  if (shown->ended) return;
  shown->ended = true;
  // Keeps the menu and its state alive until the idle call; EndMenu gives this reference back.
  g_object_ref(menu);
  g_idle_add(EndMenu, menu);
}

}  // namespace

Ref<cef_menu_model_t> NewMenuModel() { return Made<MenuModel, cef_menu_model_t>(new MenuModel); }

std::vector<MenuItem> ItemsOf(cef_menu_model_t* model) {
  // Takes over the caller's reference, so it is released on every return path.
  Ref<cef_menu_model_t> held(model);
  // Only a model of this layer holds items to read.
  static const auto kOurs = NewMenuModel()->get_count;
  // The size is compared before get_count is read, and get_count tells whether the table was
  // filled by MenuModel. The cast in Me would be invalid for a model implemented elsewhere, so
  // that one yields no items.
  if (!held || held->base.size != sizeof(cef_menu_model_t) || held->get_count != kOurs) return {};
  return MenuModel::Me(held.get())->Items();
}

Ref<cef_context_menu_params_t> NewContextMenuParams(int x, int y) {
  return Made<MenuParams, cef_context_menu_params_t>(new MenuParams(x, y));
}

Ref<cef_run_context_menu_callback_t> NewRunContextMenuCallback(std::function<void(int)> on_command,
                                                               std::function<void()> on_cancel) {
  return Made<RunCallback, cef_run_context_menu_callback_t>(new RunCallback(std::move(on_command), std::move(on_cancel)));
}

bool ShowMenu(void* window, const std::vector<MenuItem>& items, std::function<void(int)> on_command,
              std::function<void()> on_dismissed) {
  if (!window || !GTK_IS_WIDGET(window)) return false;
  GtkWidget* top = gtk_widget_get_toplevel(GTK_WIDGET(window));
  GdkWindow* gdk = top ? gtk_widget_get_window(top) : nullptr;
  if (!gdk) return false;
  // Points into items, which is enough because the widgets are built before this call returns.
  std::vector<const MenuItem*> shown;
  for (const MenuItem& item : items) {
    const bool separator = item.command_id == 0;
    // Drops a separator at the start or after another one; the loop below drops one left at the
    // end. Ids 0, 5, 0, 0, 7, 0 come out as 5, 0, 7.
    if (separator && (shown.empty() || shown.back()->command_id == 0)) continue;
    shown.push_back(&item);
  }
  while (!shown.empty() && shown.back()->command_id == 0) shown.pop_back();
  if (shown.empty()) return false;

  // Allocated only after the last early return, so no failure path has to free it or call
  // on_dismissed.
  auto* state = new ShownMenu{std::move(on_command), std::move(on_dismissed)};
  GtkWidget* menu = gtk_menu_new();
  g_object_set_data_full(G_OBJECT(menu), "kl-menu", state, [](gpointer p) { delete static_cast<ShownMenu*>(p); });
  for (const MenuItem* item : shown) {
    GtkWidget* entry = item->command_id == 0 ? gtk_separator_menu_item_new()
                                             : gtk_menu_item_new_with_label(item->label.c_str());
    if (item->command_id != 0) {
      g_object_set_data(G_OBJECT(entry), "kl-command-id", GINT_TO_POINTER(item->command_id));
      g_signal_connect(entry, "activate", G_CALLBACK(OnItem), state);
    }
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), entry);
  }
  gtk_widget_show_all(menu);
  g_signal_connect(menu, "deactivate", G_CALLBACK(OnDeactivate), state);
  gtk_menu_attach_to_widget(GTK_MENU(menu), top, nullptr);

  // Without a pointer device the rectangle stays at 0, 0, and the menu opens at the window's top
  // left corner.
  GdkRectangle at{0, 0, 1, 1};
  GdkSeat* seat = gdk_display_get_default_seat(gdk_window_get_display(gdk));
  if (GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr)
    gdk_window_get_device_position(gdk, pointer, &at.x, &at.y, nullptr);
  gtk_menu_popup_at_rect(GTK_MENU(menu), gdk, &at, GDK_GRAVITY_NORTH_WEST, GDK_GRAVITY_NORTH_WEST, nullptr);
  return true;
}

}  // namespace browser::cef::engine
