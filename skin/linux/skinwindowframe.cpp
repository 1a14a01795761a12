// The native window of a skin window on GTK 3 and X11: the window manager
// gets the limits and the allowed operations as hints, frame changes come
// back through configure and window-state events, and a page-driven move or
// resize follows the pointer until its button is released.
//
// Coordinates are X11's, from the screen's top-left corner: a page-driven
// resize grows downwards with the pointer (the bottom-left original
// subtracts the vertical movement instead).

#include <gtk/gtk.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "core/debug.h"
#include "core/dictionary.h"
#include "core/log.h"
#include "core/ui/nativeui.h"
#include "skin/linux/skinwindowview.h"
#include "skin/skinwindow.h"
#include "skin/skinwindow_internal.h"
#include "skin/webbrowser.h"

namespace skin {

// GTK's signal handlers and the timers carry a bare pointer to this struct, so NativeDestroy has
// to cut them all before it deletes it. A timer id is 0 while no such source is attached.
struct NativeSkinWindow {
  SkinWindowStruct* owner = nullptr;
  GtkWidget* window = nullptr;
  GtkWidget* view = nullptr;
  guint close_timer = 0;
  guint track_timer = 0;
  guint pending_timer = 0;
  // Set by NativeFinishClose; from then on OnConfigure and OnWindowState report nothing, though
  // the widgets still exist.
  bool closed = false;
  bool moving = false;
  bool resizing = false;
  int start_x = 0, start_y = 0;
  // With start_x and start_y, the pointer and the frame when tracking began. Each step is computed
  // from these and not from the step before, so a missed look at the pointer adds no error.
  GdkRectangle start_frame{};
  // Last reported frame: origin of the frame, size of the content.
  GdkRectangle current{};
  GdkWindowState state = static_cast<GdkWindowState>(0);
};

namespace {

// Fills the side without a limit when only the other has one, since GDK takes both maxima under a
// single hint.
constexpr int kUnlimited = 32767;
// Frame events a script call asked for are matched for this long.
constexpr guint kPendingSeconds = 5;

// Allocated once and never freed, so that the list is still there for code that runs while static
// objects are destroyed at exit.
std::vector<SkinWindowStruct*>& LiveWindows() {
  static auto& windows = *new std::vector<SkinWindowStruct*>;
  return windows;
}

void OnPrepareForSleep(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                       GVariant* parameters, gpointer) {
  gboolean sleeping = FALSE;
  // The signal carries one boolean: true just before the system sleeps, false once it has woken.
  g_variant_get(parameters, "(b)", &sleeping);
  const std::vector<SkinWindowStruct*> windows = LiveWindows();
  for (SkinWindowStruct* window : windows) FireEvent(window, sleeping ? "Sleep" : "Wake");
}

// logind tells of sleep and wake on the system bus; without one there are
// no such events.
void WatchSleep() {
  // Set before the bus is tried, so a failed connection is not tried again for later windows. One
  // subscription serves every window, because the handler goes through LiveWindows.
  static bool started = false;
  if (started) return;
  started = true;
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, &error);
  if (!bus) {
    core::LogDebug("No system bus for sleep notifications (%s)", error ? error->message : "");
    if (error) g_error_free(error);
    return;
  }
  g_dbus_connection_signal_subscribe(bus, "org.freedesktop.login1", "org.freedesktop.login1.Manager",
                                     "PrepareForSleep", "/org/freedesktop/login1", nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
                                     OnPrepareForSleep, nullptr, nullptr);
}

GdkRectangle FrameOf(NativeSkinWindow* n) {
  GdkRectangle r{};
  r.x = NativeWindow_GetX(n->window);
  r.y = NativeWindow_GetY(n->window);
  NativeWindow_GetSize(n->window, &r.width, &r.height);
  return r;
}

// There is no GdkWindow before the widget is realized, so an early call does nothing and OnRealize
// makes up for it.
void ApplyFunctions(NativeSkinWindow* n) {
  GdkWindow* gdk = gtk_widget_get_window(n->window);
  if (!gdk) return;
  SkinWindowStruct* self = n->owner;
  // Resize and close are offered whatever the owner allows. The set is only a hint that a window
  // manager may ignore, which is why OnWindowState still has to undo a forbidden maximize or
  // minimize.
  int functions = GDK_FUNC_RESIZE | GDK_FUNC_CLOSE;
  if (self->can_move) functions |= GDK_FUNC_MOVE;
  if (self->can_minimize) functions |= GDK_FUNC_MINIMIZE;
  if (self->can_maximize) functions |= GDK_FUNC_MAXIMIZE;
  gdk_window_set_functions(gdk, static_cast<GdkWMFunction>(functions));
}

gboolean OnDelete(GtkWidget*, GdkEvent*, gpointer data) {
  CloseRequested(static_cast<NativeSkinWindow*>(data)->owner);
  return TRUE;  // the close sequence hides the window itself
}

// Fires only for the part of the frame that differs from current. With current at 10, 10 and 800
// by 600, an event for 10, 10 and 900 by 600 fires Size alone. The new values are stored before
// the event goes out, so a configure event that arrives while a handler runs is compared with the
// new frame.
gboolean OnConfigure(GtkWidget*, GdkEventConfigure* event, gpointer data) {
  auto* n = static_cast<NativeSkinWindow*>(data);
  SkinWindowStruct* self = n->owner;
  if (n->closed) return FALSE;
  const GdkRectangle frame{NativeWindow_GetX(n->window), NativeWindow_GetY(n->window), event->width, event->height};
  if (frame.x != n->current.x || frame.y != n->current.y) {
    if (!self->can_move) core::LogDebug("%s unsupported on when issued for OS x window frame", "SkinWindow.CanMove");
    n->current.x = frame.x;
    n->current.y = frame.y;
    FireFrameEvent(self, frame_event::kMove, "Move", true, {{"x", frame.x}, {"y", frame.y}});
  }
  if (frame.width != n->current.width || frame.height != n->current.height) {
    n->current.width = frame.width;
    n->current.height = frame.height;
    FireFrameEvent(self, frame_event::kSize, "Size", true, {{"width", frame.width}, {"height", frame.height}});
  }
  // FALSE lets GtkWindow's own configure handler run, which it needs to lay out its child at the
  // new size.
  return FALSE;
}

gboolean OnWindowState(GtkWidget*, GdkEventWindowState* event, gpointer data) {
  auto* n = static_cast<NativeSkinWindow*>(data);
  SkinWindowStruct* self = n->owner;
  const GdkWindowState now = event->new_window_state;
  const GdkWindowState changed = event->changed_mask;
  n->state = now;
  if (n->closed) return FALSE;
  // A forbidden maximize is undone, and the state event which that undo brings fires no Restore,
  // because its branch asks for can_maximize too: the page sees neither half.
  if (changed & GDK_WINDOW_STATE_MAXIMIZED) {
    if (now & GDK_WINDOW_STATE_MAXIMIZED) {
      if (!self->can_maximize) {
        gtk_window_unmaximize(GTK_WINDOW(n->window));  // vetoed
      } else {
        self->restore_x = n->current.x;
        self->restore_y = n->current.y;
        self->restore_width = n->current.width;
        self->restore_height = n->current.height;
        FireFrameEvent(self, frame_event::kMaximize, "Maximize", false);
      }
    } else if (self->can_maximize) {
      FireFrameEvent(self, frame_event::kRestore, "Restore", false);
    }
  }
  // Tested apart from the maximized bit, since one event can carry both changes. A forbidden
  // minimize is undone as silently as a forbidden maximize.
  if (changed & GDK_WINDOW_STATE_ICONIFIED) {
    if (now & GDK_WINDOW_STATE_ICONIFIED) {
      if (!self->can_minimize)
        gtk_window_deiconify(GTK_WINDOW(n->window));  // vetoed
      else
        FireFrameEvent(self, frame_event::kMinimize, "Minimize", false);
    } else if (self->can_minimize) {
      if (!self->can_restore) core::LogDebug("%s output not supported", "-[MacSkinWindow windowDidRestore:]");
      FireFrameEvent(self, frame_event::kRestore, "Restore", false);
    }
  }
  return FALSE;
}

void OnActive(GObject*, GParamSpec*, gpointer data) {
  auto* n = static_cast<NativeSkinWindow*>(data);
  SkinWindowStruct* self = n->owner;
  const bool active = gtk_window_is_active(GTK_WINDOW(n->window));
  // The notification does not promise a change from what the page was last told, so a repeat of
  // the known state ends here.
  if (active == self->activated) return;
  if (active) {
    self->activated = true;
    FireEvent(self, "Activate");
  } else {
    // Once the window is inactive the release of a held button may never reach it, so the browser
    // drops its capture before the page hears of the change.
    WebBrowser_SimulateCaptureLost(self->browser);
    self->activated = false;
    FireEvent(self, "Deactivate");
  }
}

void OnRealize(GtkWidget*, gpointer data) { ApplyFunctions(static_cast<NativeSkinWindow*>(data)); }

// The page-driven resize's size for the pointer at (x, y).
void ConstrainedSize(NativeSkinWindow* n, int x, int y, int* width, int* height) {
  SkinWindowStruct* self = n->owner;
  double cw = n->start_frame.width + (x - n->start_x);
  double ch = n->start_frame.height + (y - n->start_y);
  // The axis that moved farther, weighed by the ratio, leads and the other follows. From 400 by
  // 200 with ratio 2 and the pointer 10 right and 20 down, 20 * 2 is more than 10, so the height
  // of 220 leads and the width becomes 440.
  if (self->aspect_ratio > 0) {
    const double dx = std::abs(x - n->start_x);
    const double dy = std::abs(y - n->start_y);
    if (dy * self->aspect_ratio > dx)
      cw = ch * self->aspect_ratio;
    else
      ch = cw / self->aspect_ratio;
  }
  // A maximum of 0 or less means none. The minimum is applied after the maximum and so wins where
  // the two conflict.
  if (self->max_width > 0) cw = std::min(cw, static_cast<double>(self->max_width));
  if (self->max_height > 0) ch = std::min(ch, static_cast<double>(self->max_height));
  *width = std::max(static_cast<int>(cw), self->min_width);
  *height = std::max(static_cast<int>(ch), self->min_height);
}

// Asks for a new frame only when the target differs from current. Since current changes in
// OnConfigure and not here, the same target may be asked for again until X11 has answered.
void Follow(NativeSkinWindow* n, int x, int y) {
  SkinWindowStruct* self = n->owner;
  if (n->moving) {
    // A frame at 100 grabbed with the pointer at 150 goes to 120 when the pointer reaches 170.
    const int left = n->start_frame.x + (x - n->start_x);
    const int top = n->start_frame.y + (y - n->start_y);
    if (self->can_move && (left != n->current.x || top != n->current.y)) NativeWindow_Move(n->window, left, top);
  } else if (n->resizing) {
    int width = 0;
    int height = 0;
    ConstrainedSize(n, x, y, &width, &height);
    if (width != n->current.width || height != n->current.height) NativeWindow_Size(n->window, width, height);
  }
}

void EndTracking(NativeSkinWindow* n, int x, int y) {
  SkinWindowStruct* self = n->owner;
  // The pointer may have moved since the last look: the frame ends where
  // the button was released.
  Follow(n, x, y);
  // OnTrack zeroes the id before it calls this function, because its source ends through its own
  // return value and must not be removed a second time.
  if (n->track_timer) g_source_remove(n->track_timer);
  n->track_timer = 0;
  if (GdkSeat* seat = gdk_display_get_default_seat(gtk_widget_get_display(n->window))) gdk_seat_ungrab(seat);
  // Only a move reports its end. The deltas are the pointer's travel and not the frame's, so they
  // count even when can_move kept the window in place.
  if (n->moving) {
    void* info = Dictionary_Create();
    Dictionary_SetIntByKey(info, "x", n->start_x);
    Dictionary_SetIntByKey(info, "y", n->start_y);
    Dictionary_SetIntByKey(info, "deltaX", x - n->start_x);
    Dictionary_SetIntByKey(info, "deltaY", y - n->start_y);
    FireEvent(self, "EndMove", info);
    Dictionary_Release(&info);
  }
  // Cleared after EndMove has been fired, so NativeIsTracking still answers true inside its
  // handler.
  n->moving = false;
  n->resizing = false;
}

// Looks at the pointer on a timer instead of waiting for motion events, and ends the tracking at
// the first look that finds button 1 up.
gboolean OnTrack(gpointer data) {
  auto* n = static_cast<NativeSkinWindow*>(data);
  GdkDisplay* display = gtk_widget_get_display(n->window);
  GdkSeat* seat = gdk_display_get_default_seat(display);
  GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
  // With no pointer to ask, the tracking ends where it started: Follow takes the frame back to its
  // first place and the reported deltas are 0.
  if (!pointer) {
    n->track_timer = 0;
    EndTracking(n, n->start_x, n->start_y);
    return G_SOURCE_REMOVE;
  }
  int x = 0;
  int y = 0;
  GdkModifierType mask = static_cast<GdkModifierType>(0);
  // Asked of the root window, so that x and y stay screen coordinates while the window itself is
  // moving.
  gdk_window_get_device_position(gdk_get_default_root_window(), pointer, &x, &y, &mask);
  if (!(mask & GDK_BUTTON1_MASK)) {
    n->track_timer = 0;
    EndTracking(n, x, y);
    return G_SOURCE_REMOVE;
  }
  Follow(n, x, y);
  return G_SOURCE_CONTINUE;
}

// The start values must be in place before OnTrack runs, as Follow measures from them. A timer
// that is already running is kept and goes on from the new start.
void BeginTracking(NativeSkinWindow* n) {
  n->start_x = NativeMouse_GetX();
  n->start_y = NativeMouse_GetY();
  n->start_frame = FrameOf(n);
  if (GdkWindow* gdk = gtk_widget_get_window(n->window)) {
    // With owner events off, pointer events go to the top-level GdkWindow during the grab and not
    // to the view inside it. The result is not looked at, because OnTrack asks for the pointer
    // position itself.
    if (GdkSeat* seat = gdk_display_get_default_seat(gtk_widget_get_display(n->window)))
      gdk_seat_grab(seat, gdk, GDK_SEAT_CAPABILITY_POINTER, FALSE, nullptr, nullptr, nullptr, nullptr);
  }
  if (!n->track_timer) n->track_timer = g_timeout_add(10, OnTrack, n);
}

gboolean OnCloseTimer(gpointer data) {
  auto* n = static_cast<NativeSkinWindow*>(data);
  CloseRequested(n->owner);
  return n->close_timer ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE;
}

}  // namespace

// Gives null without a display, since GTK cannot make a window then. The window is left hidden;
// only the view inside it is shown.
NativeSkinWindow* NativeCreate(SkinWindowStruct* self, int width, int height) {
  if (!gdk_display_get_default()) return nullptr;
  auto* n = new NativeSkinWindow;
  n->owner = self;
  n->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  // A reference of our own, given back in NativeDestroy, keeps the pointer valid even after GTK
  // has destroyed the widget.
  g_object_ref_sink(n->window);
  gtk_window_set_default_size(GTK_WINDOW(n->window), width, height);
  // The browser has to be set in self by now, because ViewCreate hooks its frame callback to it.
  n->view = ViewCreate(self);
  gtk_container_add(GTK_CONTAINER(n->window), n->view);
  gtk_widget_show(n->view);
  // Starts from the requested size, so that a first configure event of that same size fires no
  // Size event.
  n->current = GdkRectangle{0, 0, width, height};
  g_signal_connect(n->window, "delete-event", G_CALLBACK(OnDelete), n);
  g_signal_connect(n->window, "configure-event", G_CALLBACK(OnConfigure), n);
  g_signal_connect(n->window, "window-state-event", G_CALLBACK(OnWindowState), n);
  g_signal_connect(n->window, "notify::is-active", G_CALLBACK(OnActive), n);
  // Not realized yet: a borderless frame still gets its visual.
  g_signal_connect(n->window, "realize", G_CALLBACK(OnRealize), n);
  n->current.x = NativeWindow_GetX(n->window);
  n->current.y = NativeWindow_GetY(n->window);
  WatchSleep();
  LiveWindows().push_back(self);
  return n;
}

// Nulls the owner's pointer before the teardown starts, so that code which runs during it finds no
// native window. A second call does nothing.
void NativeDestroy(NativeSkinWindow** native) {
  NativeSkinWindow* n = *native;
  if (!n) return;
  *native = nullptr;
  auto& live = LiveWindows();
  live.erase(std::remove(live.begin(), live.end(), n->owner), live.end());
  for (guint* source : {&n->close_timer, &n->track_timer, &n->pending_timer})
    if (*source) g_source_remove(*source);
  // Destroying the window emits signals of its own, and their handlers would still work on n, so
  // they are cut first.
  g_signal_handlers_disconnect_by_data(n->window, n);
  // The browser's callback points at the View, which is freed with its widget, so it has to go
  // before the widget does.
  WebBrowser_SetViewChangeCallback(n->owner->browser, nullptr, nullptr);
  gtk_widget_destroy(n->window);
  g_object_unref(n->window);
  delete n;
}

void* NativeWindowOf(NativeSkinWindow* native) { return native->window; }

void* NativeViewOf(NativeSkinWindow* native) { return native->view; }

// Also the way for a changed can_move, can_minimize or can_maximize to reach the window manager
// after the window is realized, through ApplyFunctions at the end.
void NativeApplyLimits(SkinWindowStruct* self) {
  NativeSkinWindow* n = self->native;
  GdkGeometry geometry{};
  int hints = GDK_HINT_MIN_SIZE;
  geometry.min_width = std::max(1, self->min_width);
  geometry.min_height = std::max(1, self->min_height);
  // With a maximum width of 800 and no maximum height, the height becomes kUnlimited; left at 0 it
  // would be taken as a limit.
  if (self->max_width > 0 || self->max_height > 0) {
    hints |= GDK_HINT_MAX_SIZE;
    geometry.max_width = self->max_width > 0 ? self->max_width : kUnlimited;
    geometry.max_height = self->max_height > 0 ? self->max_height : kUnlimited;
  }
  if (self->aspect_ratio > 0) {
    hints |= GDK_HINT_ASPECT;
    // Equal bounds fix the ratio, which is width over height, as in ConstrainedSize.
    geometry.min_aspect = geometry.max_aspect = self->aspect_ratio;
  }
  gtk_window_set_geometry_hints(GTK_WINDOW(n->window), nullptr, &geometry, static_cast<GdkWindowHints>(hints));
  ApplyFunctions(n);
}

// BeginTracking comes before the event, because it fills in the start position that BeginMove
// reports; a handler therefore already finds the window tracking.
void NativeBeginMove(SkinWindowStruct* self) {
  NativeSkinWindow* n = self->native;
  n->moving = true;
  n->resizing = false;
  BeginTracking(n);
  void* info = Dictionary_Create();
  Dictionary_SetIntByKey(info, "x", n->start_x);
  Dictionary_SetIntByKey(info, "y", n->start_y);
  FireEvent(self, "BeginMove", info);
  Dictionary_Release(&info);
}

// Fires no event of its own: the page learns of the new sizes through OnConfigure.
void NativeBeginSize(SkinWindowStruct* self) {
  NativeSkinWindow* n = self->native;
  n->resizing = true;
  n->moving = false;
  BeginTracking(n);
}

bool NativeIsClosed(NativeSkinWindow* native) { return native->closed; }

bool NativeIsTracking(NativeSkinWindow* native) { return native->moving || native->resizing; }

// Hides the window but keeps the widgets, which go in NativeDestroy. The closed flag is set first,
// so that events caused by the hiding are not reported.
void NativeFinishClose(SkinWindowStruct* self) {
  NativeSkinWindow* n = self->native;
  n->closed = true;
  NativeStopCloseTimer(self);
  if (n->track_timer) g_source_remove(n->track_timer);
  n->track_timer = 0;
  WebBrowser_SetViewChangeCallback(self->browser, nullptr, nullptr);
  ViewClear(n->view);
  gtk_widget_hide(n->window);
}

// Repeats CloseRequested every 250 ms until the timer is stopped. A further call leaves a running
// timer alone and does not restart its interval.
void NativeStartCloseTimer(SkinWindowStruct* self) {
  NativeSkinWindow* n = self->native;
  if (!n->close_timer) n->close_timer = g_timeout_add(250, OnCloseTimer, n);
}

void NativeStopCloseTimer(SkinWindowStruct* self) {
  NativeSkinWindow* n = self->native;
  if (n->close_timer) g_source_remove(n->close_timer);
  n->close_timer = 0;
}

void NativeRestoreFrame(SkinWindowStruct* self) { gtk_window_unmaximize(GTK_WINDOW(self->native->window)); }

bool NativeSaveImage(SkinWindowStruct* self, const std::string& path, const std::string& format) {
  if (format == "gif" || format == "jp2") {
    core::LogDebug("No writer for %s images (%s)", format.c_str(), path.c_str());
    return false;
  }
  GtkWidget* view = self->native->view;
  GdkWindow* gdk = gtk_widget_get_window(view);
  // The pixels are read back from the window, so a view that is not on show has none to save.
  if (!gdk || !gtk_widget_get_mapped(view)) return false;
  GtkAllocation area{};
  gtk_widget_get_allocation(view, &area);
  GdkPixbuf* image = gdk_pixbuf_get_from_window(gdk, area.x, area.y, area.width, area.height);
  if (!image) return false;
  // JPEG has no alpha channel, so the image is laid over opaque black first. The flat copy then
  // takes the place of image, and one unref below serves both cases.
  if (gdk_pixbuf_get_has_alpha(image) && format == "jpeg") {
    GdkPixbuf* flat = gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, area.width, area.height);
    gdk_pixbuf_fill(flat, 0);
    gdk_pixbuf_composite(image, flat, 0, 0, area.width, area.height, 0, 0, 1, 1, GDK_INTERP_NEAREST, 255);
    g_object_unref(image);
    image = flat;
  }
  // Written beside the target and renamed, so that a failed write leaves
  // any earlier file whole.
  const std::string partial = path + "." + std::to_string(getpid()) + ".part";
  GError* error = nullptr;
  // The format is used as gdk-pixbuf's own type name: "jpeg" is known, while "jpg" fails here and
  // gives false.
  bool ok = gdk_pixbuf_save(image, partial.c_str(), format.c_str(), &error, nullptr);
  g_object_unref(image);
  if (!ok) {
    core::LogDebug("Unable to write image (%s) (%s)", path.c_str(), error ? error->message : "");
    if (error) g_error_free(error);
    unlink(partial.c_str());
    return false;
  }
  // Both names lie in one directory, so the rename replaces the target in a single step. Process
  // 42 writes "a.png" through "a.png.42.part", which keeps two processes from sharing a partial
  // file.
  ok = rename(partial.c_str(), path.c_str()) == 0;
  if (!ok) unlink(partial.c_str());
  return ok;
}

void NativeScheduleFrameReset(SkinWindowStruct* self) {
  // The flag itself goes back on the next pass of the main loop.
  SkinWindow_AddRef(self);
  // The idle call owns the reference taken above, so self is still there when it runs, even if its
  // native window has gone by then.
  g_idle_add(
      [](gpointer data) -> gboolean {
        auto* window = static_cast<SkinWindowStruct*>(data);
        window->frame_notification = true;
        void* handle = window;
        SkinWindow_Release(&handle);
        return G_SOURCE_REMOVE;
      },
      self);
  // X11 applies a frame change later, so the kinds asked for are matched
  // with their events for a while; a change that never comes is forgotten.
  NativeSkinWindow* n = self->native;
  if (!n) return;
  // A new request starts the wait afresh for all the kinds still pending, not only for its own.
  if (n->pending_timer) g_source_remove(n->pending_timer);
  n->pending_timer = g_timeout_add_seconds(
      kPendingSeconds,
      [](gpointer data) -> gboolean {
        auto* native = static_cast<NativeSkinWindow*>(data);
        native->owner->pending_frame_events = 0;
        native->pending_timer = 0;
        return G_SOURCE_REMOVE;
      },
      n);
}

}  // namespace skin
