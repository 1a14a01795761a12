// The native UI's process-wide state on GTK: start and stop, message boxes,
// the abort box, the application icon and the dock tile.

#include "core/ui/nativeui.h"

#include <gtk/gtk.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/debug.h"
#include "core/log.h"
#include "core/path.h"
#include "core/platform_path.h"
#include "core/ui/linux/launcherentry.h"
#include "core/ui/linux/nativedock.h"
#include "core/ui/linux/nativeui_internal.h"

namespace {

// Keeps one process-wide State that NativeUI_Init fills and NativeUI_Remove takes down, and
// answers message boxes from it. A box goes to the override if one is set, otherwise to a modal
// GTK dialog in a nested main loop, or to the console when there is no display. Application icon,
// overlay and progress are handed to the dock tile, whose display callback ShowTile turns the
// drawn tile into window icons and passes the progress to the launcher entry. Apart from the
// atomic override, the state has no lock, and most entry points check for the main thread.
constexpr const char* kInternalErrorCaption = "Internal error...";
// Error icon, for the override also the "task modal" bit it may honour.
constexpr int kAbortOverrideFlags = 0x2010;
// The same value without the 0x2000 bit, for the built-in box.
constexpr int kAbortDefaultFlags = 0x10;

// Outlives a stop: NativeUI_Remove resets the tile, the entry and the initialized flag, while gtk,
// gtk_prepared, app_icon and resources keep their values for a later NativeUI_Init.
struct State {
  bool initialized = false;
  bool gtk = false;
  // Guards the GDK calls that may run only once, even across several starts.
  bool gtk_prepared = false;
  // Compared in AbortBox, which must not abort again through CheckMainThread.
  std::thread::id ui_thread;
  // Owned reference, or null while no application icon is set.
  GdkPixbuf* app_icon = nullptr;
  std::unique_ptr<LauncherEntry> entry;
  std::unique_ptr<NativeDockTileView> tile;
  std::string resources;
  std::vector<GtkWidget*> boxes;  // message boxes being shown, innermost last
};

// Never destroyed: nothing of GTK runs in exit handlers.
State& S() {
  static State* state = new State;
  return *state;
}

// Atomic because a failing assertion on any thread may read it through NativeWindow_MessageBox.
std::atomic<NativeMessageBoxFunction> g_message_box_override{nullptr};

std::string ProgramName() {
  const std::string executable = Platform_GetModuleFilename(nullptr);
  std::string name(Path_RemoveDirectory(executable));
  return name.empty() ? std::string("kethralauncher") : name;
}

// The fatal assertion's box. Standard error already has the text; a box
// only shows on the thread that runs GTK, and only once.
void AbortBox(const char*, int, const char* text) {
  const State& s = S();
  // Tested before the flag below, so an assertion on another thread does not use up the one box.
  if (!s.gtk || std::this_thread::get_id() != s.ui_thread) return;
  static std::atomic<bool> shown{false};
  // The box runs a nested loop; a second assertion raised from inside it returns here instead of
  // stacking another box.
  if (shown.exchange(true)) return;
  if (NativeMessageBoxFunction function = g_message_box_override.load())
    function(nullptr, text, kInternalErrorCaption, kAbortOverrideFlags);
  else
    NativeWindow_MessageBoxDefault(nullptr, text, kInternalErrorCaption, kAbortDefaultFlags);
}

// Marks windows whose icon was set by SetWindowIcons, so that the next tile may replace it while
// an icon the window brought itself stays.
constexpr const char* kTileIconKey = "kl-tile-icon";

// The icon of every window without one of its own; the default icon only
// reaches windows realized after it was set.
void SetWindowIcons(GdkPixbuf* icon) {
  // Clears the previous default first, so that a null icon leaves no default behind.
  gtk_window_set_default_icon_list(nullptr);
  if (icon) gtk_window_set_default_icon(icon);
  GList* windows = gtk_window_list_toplevels();
  for (GList* l = windows; l; l = l->next) {
    GtkWindow* window = GTK_WINDOW(l->data);
    const bool ours = g_object_get_data(G_OBJECT(window), kTileIconKey) != nullptr;
    // A window without the mark but with an icon has its own; it is left alone.
    if (!ours && gtk_window_get_icon(window)) continue;
    gtk_window_set_icon(window, icon);
    // With a null icon the mark goes too, and the window counts as having none of its own again.
    g_object_set_data(G_OBJECT(window), kTileIconKey, icon ? GINT_TO_POINTER(1) : nullptr);
  }
  // Frees only the list; the windows in it belong to GTK.
  g_list_free(windows);
}

// A redrawn tile becomes the windows' icon, and its progress goes to the
// launcher entry.
void ShowTile(NativeDockTileView& tile) {
  State& s = S();
  if (s.gtk) {
    GdkPixbuf* icon = nullptr;
    // An empty tile leaves icon null, which makes SetWindowIcons take the earlier tile icon off
    // the windows.
    if (tile.HasContent()) {
      cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, tile.Width(), tile.Height());
      cairo_t* cr = cairo_create(surface);
      tile.Draw(cr);
      cairo_destroy(cr);
      icon = gdk_pixbuf_get_from_surface(surface, 0, 0, tile.Width(), tile.Height());
      cairo_surface_destroy(surface);
    }
    SetWindowIcons(icon);
    // The windows and the default icon hold their own references by now.
    if (icon) g_object_unref(icon);
  }
  if (s.entry) {
    const int progress = tile.Progress();
    // 45 becomes 0.45 and true, -1 becomes 0.0 and true, and -2 becomes 0.0 and false.
    s.entry->SetProgress(progress > 0 ? progress / 100.0 : 0.0, progress != -2);
  }
}

struct Button {
  const char* label;
  int answer;
};

// Never empty, and the first button is the one NativeWindow_MessageBoxDefault makes the default,
// so the order matters.
std::vector<Button> ButtonsOf(int flags) {
  using namespace core::message_box;
  switch (flags & kButtonMask) {
    case kOkCancel:
      return {{"Ok", kAnswerOk}, {"Cancel", kAnswerCancel}};
    case kYesNoCancel:
      return {{"Yes", kAnswerYes}, {"No", kAnswerNo}, {"Cancel", kAnswerCancel}};
    case kYesNo:
      return {{"Yes", kAnswerYes}, {"No", kAnswerNo}};
    default:
      return {{"Ok", kAnswerOk}};
  }
}

// The answer of a box closed without a button: Cancel where there is one,
// No for a question without Cancel, else OK.
int DismissAnswer(const std::vector<Button>& buttons) {
  for (const Button& b : buttons)
    if (b.answer == core::message_box::kAnswerCancel) return b.answer;
  for (const Button& b : buttons)
    if (b.answer == core::message_box::kAnswerNo) return b.answer;
  return core::message_box::kAnswerOk;
}

}  // namespace

namespace core::ui {

bool GtkReady() { return S().gtk; }
bool Initialized() { return S().initialized; }

// The default argument in the header is evaluated at the call, so a failed check reports the
// caller's file and line.
GtkWidget* CheckWidget(void* handle, const std::source_location& where) {
  core::CheckPointer(handle, where);
  if (!GTK_IS_WIDGET(handle)) [[unlikely]]
    Debug_AbortInt(where.file_name(), static_cast<int>(where.line()), "Not a native window or view (0x%p)", handle);
  core::CheckMainThread(where);
  return GTK_WIDGET(handle);
}

GtkWindow* WindowOf(GtkWidget* widget) {
  GtkWidget* top = gtk_widget_get_toplevel(widget);
  // For a widget outside any window gtk_widget_get_toplevel returns the topmost parent, or the
  // widget itself, so the result has to be tested.
  return gtk_widget_is_toplevel(top) && GTK_IS_WINDOW(top) ? GTK_WINDOW(top) : nullptr;
}

// Passes where on; otherwise a failure would be reported at this line instead of at the caller.
GtkWindow* CheckWindow(void* handle, const std::source_location& where) { return WindowOf(CheckWidget(handle, where)); }

std::string ResourcePath(std::string_view name) {
  const State& s = S();
  const std::string folder = s.resources.empty() ? Platform_GetModuleDirectory(nullptr) + "resources/" : s.resources;
  return folder + std::string(name);
}

// Borrowed pointer, valid until NativeUI_Remove resets the tile.
NativeDockTileView* DockTile() { return S().tile.get(); }
DbusmenuMenuitem* DockMenu() { return S().entry ? S().entry->Menu() : nullptr; }

}  // namespace core::ui

namespace core::internal {
void SetNativeUIResourceDirectory(std::string_view path) {
  // ResourcePath joins folder and name without a separator, so the stored folder has to end in a
  // slash. An empty path goes back to "resources/" beside the executable.
  S().resources = path.empty() ? std::string() : Path_FixSlash(path, true);
}
}  // namespace core::internal

int NativeWindow_MessageBox(void* window, const char* text, const char* caption, int flags) {
  // Loaded once into a local, so clearing the override on another thread between test and call
  // cannot lead to a null call. An override may itself call NativeWindow_MessageBoxDefault without
  // coming back here.
  if (NativeMessageBoxFunction function = g_message_box_override.load()) return function(window, text, caption, flags);
  return NativeWindow_MessageBoxDefault(window, text, caption, flags);
}

// The list does not change during the loop: a box is erased only after its gtk_dialog_run returns,
// which happens once control is back in the nested loops.
bool NativeUI_DismissMessageBoxes() {
  core::CheckMainThread();
  // Each box answers as when its window is closed; its caller goes on once
  // the nested loop returns.
  for (GtkWidget* box : S().boxes) gtk_dialog_response(GTK_DIALOG(box), GTK_RESPONSE_DELETE_EVENT);
  return true;
}

bool NativeUI_MessageBoxOverride(NativeMessageBoxFunction function) {
  g_message_box_override.store(function);
  return true;
}

int NativeWindow_MessageBoxDefault(void* window, const char* text, const char* caption, int flags) {
  core::CheckPointer(text);
  core::CheckPointer(caption);
  // Decided before the thread check, so the console path is also open to other threads.
  if ((Debug_Flags() & core::debug_flags::kCmdline) || !S().gtk)
    return NativeUI_MessageBoxCmdLine(text, caption, flags);
  GtkWindow* parent = window ? core::ui::CheckWindow(window) : nullptr;
  // CheckWindow has checked the thread only if a window was given.
  core::CheckMainThread();

  GtkMessageType type = GTK_MESSAGE_INFO;
  if ((flags & core::message_box::kIconMask) == core::message_box::kIconError)
    type = GTK_MESSAGE_ERROR;
  else if ((flags & core::message_box::kIconMask) == core::message_box::kIconWarning)
    type = GTK_MESSAGE_WARNING;
  // The caption becomes the bold primary text. Both strings go through "%s", so a percent sign in
  // them is printed and not read as a format.
  GtkWidget* dialog =
      gtk_message_dialog_new(parent, static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
                             type, GTK_BUTTONS_NONE, "%s", caption);
  gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", text);
  const std::vector<Button> buttons = ButtonsOf(flags);
  // Every button has its own answer (the response id).
  for (const Button& b : buttons) gtk_dialog_add_button(GTK_DIALOG(dialog), b.label, b.answer);
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), buttons.front().answer);
  std::vector<GtkWidget*>& boxes = S().boxes;
  boxes.push_back(dialog);
  // Blocks in a nested main loop, in which further boxes may be pushed and removed again.
  const int response = gtk_dialog_run(GTK_DIALOG(dialog));
  boxes.erase(std::find(boxes.begin(), boxes.end(), dialog));
  gtk_widget_destroy(dialog);
  // Closing a Yes/No box by its frame gives GTK_RESPONSE_DELETE_EVENT, which matches no button, so
  // DismissAnswer returns No.
  for (const Button& b : buttons)
    if (b.answer == response) return response;
  return DismissAnswer(buttons);
}

bool NativeWindow_SetBigIcon(void* window, void* image) {
  core::ui::CheckWidget(window);
  if (image && !GDK_IS_PIXBUF(image)) [[unlikely]]
    Debug_AbortInt(__FILE__, __LINE__, "Not an image (0x%p)", image);
  State& s = S();
  // The new reference is taken before the old one is dropped, so setting the same image again
  // cannot free it in between.
  GdkPixbuf* icon = image ? GDK_PIXBUF(g_object_ref(image)) : nullptr;
  if (s.app_icon) g_object_unref(s.app_icon);
  s.app_icon = icon;
  if (s.tile) {
    s.tile->SetApplicationIcon(icon);
    s.tile->SetDirty(true);
  }
  return true;
}

// Hands out the pointer without adding a reference. It is null while no icon is set, and the call
// still returns true.
bool NativeWindow_GetDefaultIcon(void* window, void** image) {
  core::ui::CheckWidget(window);
  core::CheckPointer(image);
  *image = S().app_icon;
  return true;
}

// Only checks the handle; the image is ignored.
bool NativeWindow_SetSmallIcon(void* window, void*) {
  core::ui::CheckWidget(window);
  return true;
}

bool NativeTaskbar_SetProgress(void*, int value) {
  core::CheckMainThread();
  // Without a tile, before NativeUI_Init or after NativeUI_Remove, the value is dropped and the
  // call still reports success.
  if (NativeDockTileView* tile = S().tile.get()) tile->SetProgress(value);
  return true;
}

bool NativeTaskbar_SetOverlayIcon(void*, void* image) {
  core::CheckMainThread();
  if (image && !GDK_IS_PIXBUF(image)) [[unlikely]]
    Debug_AbortInt(__FILE__, __LINE__, "Not an image (0x%p)", image);
  // A null image passes the check above and is handed to the tile as well.
  if (NativeDockTileView* tile = S().tile.get()) {
    tile->SetOverlayImage(static_cast<GdkPixbuf*>(image));
    tile->SetDirty(true);
  }
  return true;
}

bool NativeTaskbar_Refresh() {
  core::CheckMainThread();
  if (NativeDockTileView* tile = S().tile.get()) tile->Refresh();
  return true;
}

bool NativeUI_Init() {
  State& s = S();
  core::Assert(!s.initialized, "!s.initialized", "Native UI already initialized");
  core::CheckMainThread();
  // Set before AbortBox is installed, since AbortBox compares against it.
  s.ui_thread = std::this_thread::get_id();
  Debug_AbortOverride(AbortBox);
  const std::string program = ProgramName();
  // Has to precede InitNotifications, which gives this name to libnotify, and a name already set
  // is kept.
  if (!g_get_prgname()) g_set_prgname(program.c_str());
  core::ui::InitNotifications();
  // Once per process, before GTK starts: Wayland has no window positions,
  // and the C locale stays.
  if (!s.gtk_prepared) {
    gdk_set_allowed_backends("x11");
    gtk_disable_setlocale();
    s.gtk_prepared = true;
  }
  // A missing display is no failure: the start goes on, gtk stays false and message boxes use the
  // console.
  s.gtk = gtk_init_check(nullptr, nullptr);
  if (!s.gtk) core::LogInfo("NativeUI - No display: message boxes answer on the console");
  s.entry = std::make_unique<LauncherEntry>("application://" + program + ".desktop");
  s.tile = std::make_unique<NativeDockTileView>();
  s.tile->SetApplicationIcon(s.app_icon);
  // Icon and callback are in place before the tile is marked dirty, so its first drawing has both.
  s.tile->SetDisplay(ShowTile);
  s.tile->SetDirty(true);
  s.initialized = true;
  return true;
}

bool NativeUI_Remove() {
  State& s = S();
  core::Assert(s.initialized, "s.initialized", "Native UI not initialized");
  core::CheckMainThread();
  // The tile goes first: ShowTile is its callback, and a late redraw would otherwise put an icon
  // back on the windows or use the entry being released.
  s.tile.reset();
  if (s.gtk) SetWindowIcons(nullptr);
  s.entry.reset();
  core::ui::RemoveChoosers();
  core::ui::RemoveNotifications();
  NativeUI_MessageBoxOverride(nullptr);
  Debug_AbortOverride(nullptr);
  // gtk is left as it is, so GtkReady() stays true and message boxes still open as dialogs after
  // the stop.
  s.initialized = false;
  return true;
}
