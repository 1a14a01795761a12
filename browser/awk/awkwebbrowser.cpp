/*
 * Implements the host's browser interface on WebKitGTK: a table of functions that embeds a web
 * view in a skin window, steers it and feeds it simulated input. Init comes first, as it checks
 * for a display before WebKit makes its first object; then Create gives a handle, Embed builds the
 * view over the window's content, and Unembed or the object's deletion takes it down through
 * ReleaseView. Functions that need the view do nothing until Embed has succeeded, and mostly still
 * report success. Simulated keys and pointer moves become GDK events that go straight into GTK's
 * dispatcher. The work belongs on the thread that runs the GTK loop.
 */
#include "browser/awk/awkwebbrowser.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdlib>
#include <string>

#include "browser/awk/awkdelegates.h"
#include "core/class.h"
#include "core/debug.h"
#include "core/dictionary.h"
#include "core/log.h"
#include "core/webget.h"
#include "skin/skinwindow.h"
#include "skin/webbrowser.h"
#include "workflow/workflowapp.h"

namespace browser::awk {
namespace {

namespace mod = web_browser_modifier;

// The view and its two delegates are set together in Embed and cleared together in ReleaseView, so
// a null view alone means not embedded. The header stays first, because a handle is the bare
// pointer to this struct.
struct AWKWebBrowser {
  ClassStruct header;
  WebKitWebView* view = nullptr;  // our reference; none until embedded
  UIDelegate* ui = nullptr;
  NavigationDelegate* navigation = nullptr;
  void* change_user = nullptr;  // stored, never called: the view draws itself
  WebBrowserViewChangeFunction change_callback = nullptr;
};

// The gate for handles coming in through the table: the class id is checked before the cast.
// Functions with no work of their own still call it, so a wrong handle is noticed there too.
AWKWebBrowser* Browser(void* handle) {
  core::CheckHandle(handle, kAWKWebBrowserClassId);
  return static_cast<AWKWebBrowser*>(handle);
}

// The order matters. The handlers hold the delegates as their data, so they are disconnected
// before the delegates are deleted, and before the destroy, which could still emit signals.
// Destroying takes the view out of the overlay; our own reference keeps the object valid until the
// unref. A second call finds no view and returns.
void ReleaseView(AWKWebBrowser* self) {
  if (!self->view) return;
  DisconnectDelegates(self->view, self->ui, self->navigation);
  gtk_widget_destroy(GTK_WIDGET(self->view));
  g_object_unref(self->view);
  self->view = nullptr;
  delete self->ui;
  self->ui = nullptr;
  delete self->navigation;
  self->navigation = nullptr;
}

// The delete function handed to header.Init in Create. The view may still be embedded at this
// point, so it is taken down before the struct goes.
bool AWKWebBrowser_DeleteInt(void** handle) {
  auto* self = static_cast<AWKWebBrowser*>(*handle);
  *handle = nullptr;
  ReleaseView(self);
  delete self;
  return true;
}

// The skin window's content view stays where it is (the window reads its
// size, focus and pixels from it); the page view lies over it in an
// overlay that takes the content view's place once.
GtkOverlay* OverlayFor(GtkWidget* content) {
  // A second embed in the same window finds the overlay from the first one as the parent and
  // reuses it, so overlays do not nest.
  GtkWidget* parent = gtk_widget_get_parent(content);
  if (!parent) return nullptr;
  if (GTK_IS_OVERLAY(parent)) return GTK_OVERLAY(parent);
  if (!GTK_IS_CONTAINER(parent)) return nullptr;
  // The parent may hold the last reference to content, and removing it would then destroy the
  // widget. This extra reference carries it over until the overlay holds its own.
  g_object_ref(content);
  gtk_container_remove(GTK_CONTAINER(parent), content);
  GtkWidget* overlay = gtk_overlay_new();
  gtk_container_add(GTK_CONTAINER(overlay), content);
  gtk_container_add(GTK_CONTAINER(parent), overlay);
  gtk_widget_show(overlay);
  g_object_unref(content);
  return GTK_OVERLAY(overlay);
}

// Setting a property the class does not have makes GLib print a warning, so the class is asked
// first. An engine without the property is left as it is.
void SetIfPresent(GObject* object, const char* property, gboolean value) {
  if (g_object_class_find_property(G_OBJECT_GET_CLASS(object), property)) g_object_set(object, property, value, nullptr);
}

// Translates the interface's modifier bits into GDK's state mask. Shift with the left button gives
// GDK_SHIFT_MASK | GDK_BUTTON1_MASK, which is 1 + 256 = 257. Bits not listed here are dropped.
GdkModifierType ModifierMask(int modifiers) {
  unsigned mask = 0;
  if (modifiers & mod::kShift) mask |= GDK_SHIFT_MASK;
  if (modifiers & mod::kAlt) mask |= GDK_MOD1_MASK;
  if (modifiers & mod::kControl) mask |= GDK_CONTROL_MASK;
  if (modifiers & mod::kCommand) mask |= GDK_SUPER_MASK;
  if (modifiers & mod::kCapsLock) mask |= GDK_LOCK_MASK;
  if (modifiers & mod::kLeftButton) mask |= GDK_BUTTON1_MASK;
  if (modifiers & mod::kMiddleButton) mask |= GDK_BUTTON2_MASK;
  if (modifiers & mod::kRightButton) mask |= GDK_BUTTON3_MASK;
  return static_cast<GdkModifierType>(mask);
}

// Null when the display has no seat; Deliver then sends the event without a device.
GdkDevice* DeviceOf(GdkWindow* window, bool keyboard) {
  GdkSeat* seat = gdk_display_get_default_seat(gdk_window_get_display(window));
  if (!seat) return nullptr;
  return keyboard ? gdk_seat_get_keyboard(seat) : gdk_seat_get_pointer(seat);
}

// The view's window once it is on screen.
GdkWindow* ViewWindow(AWKWebBrowser* self) {
  // A widget has no GDK window of its own before it is realized, so input simulated earlier is
  // dropped by the callers, which still return true.
  if (!self->view || !gtk_widget_get_realized(GTK_WIDGET(self->view))) return nullptr;
  return gtk_widget_get_window(GTK_WIDGET(self->view));
}

// Hands a built event to GTK as if it came from the display.
void Deliver(GdkEvent* event, GdkWindow* window, bool keyboard) {
  // gdk_event_free drops a reference on the event's window, so the event needs one of its own.
  // Without it the view's window would lose a reference with each simulated event.
  event->any.window = GDK_WINDOW(g_object_ref(window));
  event->any.send_event = TRUE;
  if (GdkDevice* device = DeviceOf(window, keyboard)) gdk_event_set_device(event, device);
  // Dispatch is synchronous: the handlers have run when this returns, so the event can be freed
  // right after it.
  gtk_main_do_event(event);
  gdk_event_free(event);
}

// The key value comes from the character when there is one: 97 gives the key value for a. With a
// character of 0 or less, or one without a key value, virtualKey is looked up as a hardware
// keycode in the display's keymap, together with the modifiers.
bool SimulateKey(void* handle, bool down, int virtualKey, int character, bool extended, int modifiers) {
  AWKWebBrowser* self = Browser(handle);
  GdkWindow* window = ViewWindow(self);
  if (!window) return true;
  GdkEvent* event = gdk_event_new(down ? GDK_KEY_PRESS : GDK_KEY_RELEASE);
  event->key.time = GDK_CURRENT_TIME;
  event->key.state = ModifierMask(modifiers);
  event->key.hardware_keycode = static_cast<guint16>(virtualKey);
  guint keyval = character > 0 ? gdk_unicode_to_keyval(static_cast<guint32>(character)) : 0;
  if (!keyval) {
    GdkKeymap* keymap = gdk_keymap_get_for_display(gdk_window_get_display(window));
    gdk_keymap_translate_keyboard_state(keymap, static_cast<guint>(virtualKey), static_cast<GdkModifierType>(event->key.state), 0, &keyval, nullptr,
                                        nullptr, nullptr);
  }
  event->key.keyval = keyval;
  // GTK has no field for the text without modifiers: the flag has no use.
  (void)extended;
  event->key.is_modifier = FALSE;
  Deliver(event, window, true);
  return true;
}

// Motion and button events keep these fields in different members of the GdkEvent union, so the
// type set by gdk_event_new picks the branch; anything but a motion is filled in as a button
// event. x and y are relative to the window, and the root pair is the same point on the screen.
void PointerEvent(GdkEvent* event, GdkWindow* window, int x, int y) {
  gint root_x = 0;
  gint root_y = 0;
  gdk_window_get_root_coords(window, x, y, &root_x, &root_y);
  if (event->type == GDK_MOTION_NOTIFY) {
    event->motion.x = x;
    event->motion.y = y;
    event->motion.x_root = root_x;
    event->motion.y_root = root_y;
    event->motion.time = GDK_CURRENT_TIME;
  } else {
    event->button.x = x;
    event->button.y = y;
    event->button.x_root = root_x;
    event->button.y_root = root_y;
    event->button.time = GDK_CURRENT_TIME;
  }
}

bool SimulateButton(void* handle, bool down, int x, int y, int modifiers) {
  AWKWebBrowser* self = Browser(handle);
  guint button = 0;
  // GDK numbers the buttons 1 left, 2 middle, 3 right. Modifiers that name no button return false,
  // and this is decided before the view is looked at, so it holds without a view as well.
  switch (WebBrowser_ButtonFromModifiers(modifiers)) {
    case mod::kLeftButton:
      button = 1;
      break;
    case mod::kMiddleButton:
      button = 2;
      break;
    case mod::kRightButton:
      button = 3;
      break;
    default:
      return false;
  }
  GdkWindow* window = ViewWindow(self);
  if (!window) return true;
  GdkEvent* event = gdk_event_new(down ? GDK_BUTTON_PRESS : GDK_BUTTON_RELEASE);
  PointerEvent(event, window, x, y);
  event->button.button = button;
  event->button.state = 0;
  Deliver(event, window, false);
  return true;
}

bool EditingCommand(void* handle, const char* command) {
  AWKWebBrowser* self = Browser(handle);
  if (self->view) webkit_web_view_execute_editing_command(self->view, command);
  return true;
}

// Switches spell checking off in the default web context while a hook is installed and puts the
// earlier setting back afterwards. Embed names no context, so its views use this one. Calls must
// alternate, starting with an install: a second install in a row would save the FALSE set by the
// first.
void SpellCheckerHook(bool installed) {
  static bool saved = false;
  WebKitWebContext* context = webkit_web_context_get_default();
  if (installed) {
    saved = webkit_web_context_get_spell_checking_enabled(context);
    webkit_web_context_set_spell_checking_enabled(context, FALSE);
  } else {
    webkit_web_context_set_spell_checking_enabled(context, saved);
  }
}

// The table.

bool AWKWebBrowser_Embed(void* handle, void* skinWindow, void* config) {
  AWKWebBrowser* self = Browser(handle);
  // Already embedded: the call succeeds and the new skinWindow and config are ignored. Moving to
  // another window takes an Unembed first.
  if (self->view) return true;
  auto* content = static_cast<GtkWidget*>(SkinWindow_GetNativeHandle(skinWindow));
  // The overlay is settled before anything is allocated, so a failure here leaves the object
  // unembedded and Embed can be tried again.
  GtkOverlay* overlay = content ? OverlayFor(content) : nullptr;
  if (!overlay) {
    core::LogError("WebBrowser - No native window to embed the view in");
    return false;
  }

  WebKitSettings* settings = webkit_settings_new();
  if (WorkflowApp_GetConfigBoolean("showDeveloperTools")) webkit_settings_set_enable_developer_extras(settings, TRUE);
  // The engine has no Java any more; the key is honoured where it still exists.
  if (config && JavaRequested(config)) SetIfPresent(G_OBJECT(settings), "enable-java", TRUE);

  // The handlers connected below take these pointers as their data, so both delegates exist before
  // the view does.
  self->ui = new UIDelegate{SkinWindow_GetInstanceId(skinWindow)};
  self->navigation = new NavigationDelegate;
  GtkWidget* view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "settings", settings, nullptr));
  g_object_unref(settings);
  // A new widget starts with a floating reference. Sinking it makes that reference ours; the
  // overlay then takes another, and ReleaseView gives ours back.
  self->view = WEBKIT_WEB_VIEW(g_object_ref_sink(view));
  ConnectUIDelegate(self->ui, self->view);
  ConnectNavigationDelegate(self->navigation, self->view);
  WatchWebProcess(self->ui, self->view);

  // The overlay gives the view the content view's size, now and on resize.
  gtk_widget_set_hexpand(view, TRUE);
  gtk_widget_set_vexpand(view, TRUE);
  gtk_overlay_add_overlay(overlay, view);
  gtk_widget_show(view);
  gtk_widget_grab_focus(view);
  return true;
}

bool AWKWebBrowser_CheckEmbed(void* handle) { return Browser(handle)->view != nullptr; }

bool AWKWebBrowser_Unembed(void* handle) {
  AWKWebBrowser* self = Browser(handle);
  // Has to come before ReleaseView, which clears the view. Without a view both steps do nothing,
  // so Unembed can be repeated.
  if (self->view) webkit_web_view_load_uri(self->view, "about:blank");
  ReleaseView(self);
  return true;
}

bool AWKWebBrowser_Navigate(void* handle, const char* url) {
  AWKWebBrowser* self = Browser(handle);
  if (self->view && url) webkit_web_view_load_uri(self->view, url);
  return true;
}

// The overlay sizes the view and GTK shows and draws it, so this group has nothing to pass on. The
// comma expression runs the handle check and then yields true.
bool AWKWebBrowser_NotifyMoveOrResizeStarted(void* handle, int, int) { return Browser(handle), true; }
bool AWKWebBrowser_Hide(void* handle) { return Browser(handle), true; }
bool AWKWebBrowser_Show(void* handle) { return Browser(handle), true; }
bool AWKWebBrowser_SetSize(void* handle, int, int) { return Browser(handle), true; }
bool AWKWebBrowser_SetDPI(void* handle, int, int) { return Browser(handle), true; }
bool AWKWebBrowser_WasHidden(void* handle, bool) { return Browser(handle), true; }
bool AWKWebBrowser_Invalidate(void* handle) { return Browser(handle), true; }
bool AWKWebBrowser_SetMouseCursorChangeEnabled(void* handle, bool) { return Browser(handle), true; }
bool AWKWebBrowser_IsMouseCursorChangeEnabled(void* handle) { return Browser(handle), true; }
bool AWKWebBrowser_SetCursor(void* handle, const char*) { return Browser(handle), true; }
bool AWKWebBrowser_SimulateFocus(void* handle, bool) { return Browser(handle), true; }
bool AWKWebBrowser_SimulateCaptureLost(void* handle) { return Browser(handle), true; }

bool AWKWebBrowser_SimulateKeyDown(void* handle, int virtualKey, int character, bool extended, int modifiers) {
  return SimulateKey(handle, true, virtualKey, character, extended, modifiers);
}
bool AWKWebBrowser_SimulateKeyUp(void* handle, int virtualKey, int character, bool extended, int modifiers) {
  return SimulateKey(handle, false, virtualKey, character, extended, modifiers);
}
// The key press from SimulateKeyDown already carries the character as its key value, so sending it
// again here would type it twice.
bool AWKWebBrowser_SimulateCharacter(void* handle, int, int, bool, int) { return Browser(handle), true; }

bool AWKWebBrowser_SimulateMouseMove(void* handle, int x, int y, int modifiers, bool) {
  AWKWebBrowser* self = Browser(handle);
  GdkWindow* window = ViewWindow(self);
  if (!window) return true;
  GdkEvent* event = gdk_event_new(GDK_MOTION_NOTIFY);
  PointerEvent(event, window, x, y);
  // Held buttons go into the state along with the keys, which is how a page tells a drag from a
  // plain move.
  event->motion.state = ModifierMask(modifiers);
  Deliver(event, window, false);
  return true;
}
bool AWKWebBrowser_SimulateMouseDown(void* handle, int x, int y, int modifiers) {
  return SimulateButton(handle, true, x, y, modifiers);
}
bool AWKWebBrowser_SimulateMouseUp(void* handle, int x, int y, int modifiers) {
  return SimulateButton(handle, false, x, y, modifiers);
}
bool AWKWebBrowser_SimulateMouseWheel(void* handle, int, int, int) { return Browser(handle), true; }

bool AWKWebBrowser_SimulateUndo(void* handle) { return EditingCommand(handle, WEBKIT_EDITING_COMMAND_UNDO); }
bool AWKWebBrowser_SimulateRedo(void* handle) { return EditingCommand(handle, WEBKIT_EDITING_COMMAND_REDO); }
bool AWKWebBrowser_SimulateCut(void* handle) { return EditingCommand(handle, WEBKIT_EDITING_COMMAND_CUT); }
bool AWKWebBrowser_SimulateCopy(void* handle) { return EditingCommand(handle, WEBKIT_EDITING_COMMAND_COPY); }
bool AWKWebBrowser_SimulatePaste(void* handle) { return EditingCommand(handle, WEBKIT_EDITING_COMMAND_PASTE); }
bool AWKWebBrowser_SimulateSelectAll(void* handle) {
  return EditingCommand(handle, WEBKIT_EDITING_COMMAND_SELECT_ALL);
}

// Never waits for the page: it may be blocked in a synchronous request that
// this same thread serves.
bool AWKWebBrowser_ExecuteScript(void* handle, const char* name, const char* payload) {
  AWKWebBrowser* self = Browser(handle);
  if (!self->view) return true;
  const std::string script = CallbackScript(name ? name : "", payload ? payload : "");
  // With no callback the call returns at once, and the script's result or error is dropped. The
  // length is passed along, so the text is not measured by its terminator.
  webkit_web_view_evaluate_javascript(self->view, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                      nullptr, nullptr, nullptr);
  return true;
}

bool AWKWebBrowser_SetViewChangeCallback(void* handle, void* user, WebBrowserViewChangeFunction callback) {
  AWKWebBrowser* self = Browser(handle);
  self->change_user = user;
  self->change_callback = callback;
  return true;
}

void* AWKWebBrowser_Create() {
  auto* self = new AWKWebBrowser;
  self->header.Init(kAWKWebBrowserClassId, AWKWebBrowser_DeleteInt);
  return self;
}

// Both the pointer and the handle behind it are checked before the release. The caller's handle is
// cleared here whatever Class_Release leaves in it.
bool AWKWebBrowser_Release(void** handle) {
  core::CheckPointer(handle);
  Browser(*handle);
  Class_Release(handle);
  *handle = nullptr;
  return true;
}

// Blocks until QuitMessagePump ends the loop; the other table functions run from inside it.
bool AWKWebBrowser_RunMessagePump() {
  gtk_main();
  return true;
}

// The start-up's one way out of the loop: its tick asks for the quit and
// then removes the host.
bool AWKWebBrowser_QuitMessagePump() {
  // gtk_main_quit is an error outside a loop, so a level of 0 makes this a no-op. With nested
  // loops it ends the innermost one.
  if (gtk_main_level() > 0) gtk_main_quit();
  return true;
}

bool AWKWebBrowser_Init(const char*) {
  // WebKit makes GTK widgets from its first object on, and GTK aborts the
  // process when there is no display to make them on.
  if (!gdk_display_get_default()) {
    core::LogError("WebBrowser - No display to show pages on");
    const char* x = std::getenv("DISPLAY");
    const char* wayland = std::getenv("WAYLAND_DISPLAY");
    // DISPLAY is named first, then WAYLAND_DISPLAY; an empty variable counts as unset. DISPLAY set
    // to :5 gives cannot open the display :5.
    const std::string reason = (x && *x)               ? std::string("cannot open the display ") + x
                               : (wayland && *wayland) ? std::string("cannot open the display ") + wayland
                                                       : std::string("DISPLAY is not set");
    Debug_PrintError("WebBrowser - No display to show pages on: " + reason);
    return false;
  }
  // These functions report the library loaded at run time, which can be newer than the headers
  // this was built with.
  const std::string version = std::to_string(webkit_get_major_version()) + "." +
                              std::to_string(webkit_get_minor_version()) + "." +
                              std::to_string(webkit_get_micro_version());
  core::LogInfo("AWK %s", version.c_str());
  WorkflowApp_AddMacro("host", "AWK");
  WorkflowApp_AddMacro("hostVersion", version.c_str());
  // Takes the text before the first dot: 12.3.4 gives 12.
  WorkflowApp_AddMacro("hostMajorVersion", version.substr(0, version.find('.')).c_str());

  // A user agent set earlier wins. Otherwise a throwaway settings object supplies the engine's
  // default, so that WebGet presents itself as the pages do. The string belongs to that object and
  // is used before the unref.
  if (WebGet_GetUserAgent().empty()) {
    WebKitSettings* settings = webkit_settings_new();
    if (const char* agent = webkit_settings_get_user_agent(settings); agent && *agent) WebGet_SetUserAgent(agent);
    g_object_unref(settings);
  }
  SkinWindow_SetSpellCheckerHook(SpellCheckerHook);
  return true;
}

bool AWKWebBrowser_Remove() { return true; }

// Filled by position, so the order must match WebBrowserInterface. Neighbours with the same
// signature, such as Hide and Show, could be swapped without the compiler noticing. The third
// entry is null, so a caller has to test it before calling.
constexpr WebBrowserInterface kTable = {
    AWKWebBrowser_Embed,
    AWKWebBrowser_CheckEmbed,
    nullptr,
    AWKWebBrowser_Unembed,
    AWKWebBrowser_Navigate,
    AWKWebBrowser_NotifyMoveOrResizeStarted,
    AWKWebBrowser_Hide,
    AWKWebBrowser_Show,
    AWKWebBrowser_SetSize,
    AWKWebBrowser_SetDPI,
    AWKWebBrowser_WasHidden,
    AWKWebBrowser_Invalidate,
    AWKWebBrowser_SetMouseCursorChangeEnabled,
    AWKWebBrowser_IsMouseCursorChangeEnabled,
    AWKWebBrowser_SetCursor,
    AWKWebBrowser_SimulateFocus,
    AWKWebBrowser_SimulateCaptureLost,
    AWKWebBrowser_SimulateKeyDown,
    AWKWebBrowser_SimulateKeyUp,
    AWKWebBrowser_SimulateCharacter,
    AWKWebBrowser_SimulateMouseMove,
    AWKWebBrowser_SimulateMouseDown,
    AWKWebBrowser_SimulateMouseUp,
    AWKWebBrowser_SimulateMouseWheel,
    AWKWebBrowser_SimulateUndo,
    AWKWebBrowser_SimulateRedo,
    AWKWebBrowser_SimulateCut,
    AWKWebBrowser_SimulateCopy,
    AWKWebBrowser_SimulatePaste,
    AWKWebBrowser_SimulateSelectAll,
    AWKWebBrowser_ExecuteScript,
    AWKWebBrowser_SetViewChangeCallback,
    AWKWebBrowser_Create,
    AWKWebBrowser_Release,
    AWKWebBrowser_RunMessagePump,
    AWKWebBrowser_QuitMessagePump,
    AWKWebBrowser_Init,
    AWKWebBrowser_Remove,
};

}  // namespace

// The table is static: the pointer stays valid for the whole run and is not to be freed.
const WebBrowserInterface* GetInterface() { return &kTable; }

// Builds a single-quoted JavaScript literal. The text it's becomes 'it\'s'. Backslashes are
// doubled so that escapes inside a JSON payload reach the page unchanged, and line breaks are
// escaped because a raw one would end the literal with a syntax error. Other bytes pass through,
// so UTF-8 sequences stay whole.
std::string QuoteScriptString(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('\'');
  for (const char c : text) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '\'':
        out += "\\'";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\n':
        out += "\\n";
        break;
      default:
        out.push_back(c);
    }
  }
  out.push_back('\'');
  return out;
}

// Name ready with payload 1 gives DispatchInteropCallback('ready', '1'); so the page receives both
// as strings.
std::string CallbackScript(std::string_view name, std::string_view payload) {
  return "DispatchInteropCallback(" + QuoteScriptString(name) + ", " + QuoteScriptString(payload) + ");";
}

// The first key decides whenever it is present, even when it is false: awk.enableJava false with
// awk.java true gives false. The second key is read only when the first is missing. Embed tests
// for a null config before calling.
bool JavaRequested(void* windowConfig) {
  bool on = false;
  if (Dictionary_GetBooleanByKey(windowConfig, "awk.enableJava", &on)) return on;
  return Dictionary_GetBooleanByKey(windowConfig, "awk.java", &on) && on;
}

namespace internal {
// Lends the view without adding a reference; null until Embed and again after Unembed.
void* GetView(void* handle) { return Browser(handle)->view; }
}  // namespace internal

}  // namespace browser::awk
