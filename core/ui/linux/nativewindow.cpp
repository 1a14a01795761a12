// Window operations, cursors, the screen description and the mouse on GTK.
// Positions are the window manager's frame in root-window coordinates, sizes
// the content's (the GtkWindow's own size).

#include <gtk/gtk.h>

#include <array>
#include <cmath>
#include <string>

#include "core/debug.h"
#include "core/fileops.h"
#include "core/log.h"
#include "core/str.h"
#include "core/ui/linux/nativeui_internal.h"
#include "core/ui/nativeui.h"

namespace {

using core::ui::CheckWindow;

// Turns opaque window handles into GtkWindows and carries out one operation on each call. Handles
// go through CheckWindow, which aborts on a bad one but gives null for a widget not yet inside a
// window; setters then do nothing and return true, while getters give zero, false or an empty
// string. Position and size queries share GeometryOf, which works before and after the window is
// realized. Cursors are passed around as indexes into kCursors, and the minimum size is stored on
// the window itself. The mouse getters at the end need no window.
struct CursorRow {
  const char* name;
  // The cursor theme's (CSS) name.
  const char* theme;
  // A cursor that may come from a resource image instead.
  bool image;
};

// The index is the cursor's value: NativeWindow_TranslateCursorString returns it and
// NativeWindow_SetCursor takes it, so "text" is 10. Reordering rows changes those values, and row
// 0 has to stay the fallback for unknown names and values.
constexpr std::array<CursorRow, 24> kCursors{{
    {"auto", "default", false},
    {"default", "default", false},
    {"crosshair", "crosshair", false},
    {"allscroll", "all-scroll", true},
    {"help", "help", true},
    {"move", "grabbing", false},
    {"nodrop", "not-allowed", false},
    {"not-allowed", "not-allowed", false},
    {"pointer", "pointer", false},
    {"progress", "progress", true},
    {"text", "text", false},
    {"wait", "wait", true},
    {"n-resize", "n-resize", false},
    {"ne-resize", "ne-resize", true},
    {"nesw-resize", "nesw-resize", true},
    {"ns-resize", "ns-resize", false},
    {"nw-resize", "nw-resize", true},
    {"nwse-resize", "nwse-resize", true},
    {"e-resize", "e-resize", false},
    {"ew-resize", "ew-resize", false},
    {"s-resize", "s-resize", false},
    {"se-resize", "se-resize", true},
    {"sw-resize", "sw-resize", true},
    {"w-resize", "w-resize", false},
}};

// Object data key under which SetMinimum keeps a window's MinimumSize.
constexpr const char* kMinimumSizeKey = "kl-minimum-size";

// When false, rows marked as image skip the theme and go straight to their resource file; the
// other rows still use the theme.
bool g_theme_cursors = true;

// Remembered for each window because width and height are set by separate calls, while the GTK
// hint takes both at once.
struct MinimumSize {
  int width = 0;
  int height = 0;
};

// The frame the window manager put around the window and the content's
// size; without a realized window the frame is the requested position and
// the content size.
struct Geometry {
  GdkRectangle frame;
  int width;
  int height;
};

Geometry GeometryOf(GtkWindow* window) {
  Geometry g{};
  gtk_window_get_size(window, &g.width, &g.height);
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window));
  // Only a realized window has a GdkWindow to ask for real extents.
  if (gdk && gtk_widget_get_realized(GTK_WIDGET(window))) {
    gdk_window_get_frame_extents(gdk, &g.frame);
    g.width = gdk_window_get_width(gdk);
    g.height = gdk_window_get_height(gdk);
  } else {
    // Here frame and content are the same size, so callers that subtract one from the other get a
    // decoration of 0.
    gtk_window_get_position(window, &g.frame.x, &g.frame.y);
    g.frame.width = g.width;
    g.frame.height = g.height;
  }
  return g;
}

// A window not yet realized reports no state bits, so it counts as neither minimized nor hidden by
// minimizing.
GdkWindowState StateOf(GtkWindow* window) {
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window));
  return gdk ? gdk_window_get_state(gdk) : static_cast<GdkWindowState>(0);
}

// Tries the window's own monitor, then the primary, then the first. Null means there is no display
// or no monitor at all.
GdkMonitor* MonitorOf(GtkWindow* window) {
  GdkDisplay* display = gdk_display_get_default();
  if (!display) return nullptr;
  if (window) {
    GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window));
    if (gdk && gtk_widget_get_realized(GTK_WIDGET(window)))
      if (GdkMonitor* monitor = gdk_display_get_monitor_at_window(display, gdk)) return monitor;
  }
  // A display need not have a primary monitor, hence the last resort below.
  if (GdkMonitor* primary = gdk_display_get_primary_monitor(display)) return primary;
  return gdk_display_get_n_monitors(display) > 0 ? gdk_display_get_monitor(display, 0) : nullptr;
}

void ApplyMinimumSize(GtkWindow* window, const MinimumSize& size) {
  GdkGeometry geometry{};
  geometry.min_width = size.width;
  geometry.min_height = size.height;
  gtk_window_set_geometry_hints(window, nullptr, &geometry, GDK_HINT_MIN_SIZE);
}

// A negative argument leaves that dimension as it was. After a width of 400, setting the height to
// 300 arrives as (-1, 300) and applies 400 by 300.
bool SetMinimum(void* handle, int width, int height) {
  GtkWindow* window = CheckWindow(handle);
  if (!window) return true;
  auto* size = static_cast<MinimumSize*>(g_object_get_data(G_OBJECT(window), kMinimumSizeKey));
  if (!size) {
    size = new MinimumSize;
    // The window owns the struct and deletes it through this callback when it is finalized.
    g_object_set_data_full(G_OBJECT(window), kMinimumSizeKey, size,
                           [](gpointer p) { delete static_cast<MinimumSize*>(p); });
  }
  if (width >= 0) size->width = width;
  if (height >= 0) size->height = height;
  ApplyMinimumSize(window, *size);
  return true;
}

// A cursor from "<name>.png" of the resources, with the arrow's hot spot
// (its top-left corner).
GdkCursor* ImageCursor(GdkDisplay* display, const char* name) {
  const std::string path = core::ui::ResourcePath(std::string(name) + ".png");
  if (!Path_Exists(path.c_str())) return nullptr;
  // No error is requested: a file that cannot be read as an image ends as null, and the caller
  // falls back to the default cursor.
  GdkPixbuf* image = gdk_pixbuf_new_from_file(path.c_str(), nullptr);
  if (!image) return nullptr;
  GdkCursor* cursor = gdk_cursor_new_from_pixbuf(display, image, 0, 0);
  g_object_unref(image);
  return cursor;
}

}  // namespace

std::string NativeWindow_GetTitle(void* handle) {
  GtkWindow* window = CheckWindow(handle);
  // GTK returns null for a window that never got a title.
  const char* title = window ? gtk_window_get_title(window) : nullptr;
  return title ? title : "";
}

bool NativeWindow_SetTitle(void* handle, const char* text) {
  core::CheckPointer(text);
  if (GtkWindow* window = CheckWindow(handle)) gtk_window_set_title(window, text);
  return true;
}

// Read from the window's current flags and not from a stored value, so any undecorated window
// reads back as kBorderless.
int NativeWindow_GetFrame(void* handle) {
  GtkWindow* window = CheckWindow(handle);
  if (!window) return 0;
  return (gtk_window_get_decorated(window) ? 0 : core::native_frame::kBorderless) +
         (gtk_window_get_resizable(window) ? core::native_frame::kResizable : 0);
}

// The title bar test looks at bit 2 of value - 1: 0 gives -1, where it is set, so the window is
// decorated; 1 gives 0 and 2 gives 1, where it is clear, so it is not.
bool NativeWindow_SetFrame(void* handle, int value) {
  GtkWindow* window = CheckWindow(handle);
  if (!window) return true;
  GtkWidget* widget = GTK_WIDGET(window);
  // Only "Normal", with or without "Resizable", has a title bar.
  gtk_window_set_decorated(window, ((value - 1) & 2) != 0);
  gtk_window_set_deletable(window, TRUE);
  gtk_window_set_resizable(window, (value & core::native_frame::kResizable) != 0);
  // Only this style gets a see-through background, for which the window needs both a visual with
  // alpha and no background painted by GTK.
  const bool clear = (value & 3) == core::native_frame::kBorderless;
  // The visual can change only before the window is realized.
  if (!gtk_widget_get_realized(widget)) {
    GdkScreen* screen = gtk_widget_get_screen(widget);
    // Null where the screen offers no visual with alpha; the system visual is used then.
    GdkVisual* rgba = clear ? gdk_screen_get_rgba_visual(screen) : nullptr;
    gtk_widget_set_visual(widget, rgba ? rgba : gdk_screen_get_system_visual(screen));
  }
  // Also reached for a realized window, which keeps its visual and changes only the background
  // painting.
  gtk_widget_set_app_paintable(widget, clear);
  gtk_widget_queue_draw(widget);
  return true;
}

bool NativeWindow_GetResizable(void* handle) {
  GtkWindow* window = CheckWindow(handle);
  return window && gtk_window_get_resizable(window);
}

bool NativeWindow_SetResizable(void* handle, bool on) {
  GtkWindow* window = CheckWindow(handle);
  // GTK is called only on a real change; the cast makes its gboolean comparable with bool.
  if (window && static_cast<bool>(gtk_window_get_resizable(window)) != on) gtk_window_set_resizable(window, on);
  return true;
}

// Turns a content height into a frame height: with a content of 600 in a frame of 630, 30 is
// added. Before the window is realized nothing is added, as GeometryOf then reports equal sizes.
bool NativeWindow_AdjustWindowSize(void* handle, int* x, int* y, int* width, int* height) {
  core::CheckPointer(x);
  core::CheckPointer(y);
  core::CheckPointer(width);
  core::CheckPointer(height);
  GtkWindow* window = CheckWindow(handle);
  if (window && gtk_window_get_decorated(window)) {
    const Geometry g = GeometryOf(window);
    *height += g.frame.height - g.height;
  }
  return true;
}

// Both results are zeroed first, so a missing or undecorated window gives 0 and 0.
bool NativeWindow_GetFrameOffset(void* handle, int, int, int* dw, int* dh) {
  core::CheckPointer(dw);
  core::CheckPointer(dh);
  *dw = 0;
  *dh = 0;
  // The decorations do not depend on the content's size.
  if (GtkWindow* window = CheckWindow(handle); window && gtk_window_get_decorated(window)) {
    const Geometry g = GeometryOf(window);
    *dw = g.frame.width - g.width;
    *dh = g.frame.height - g.height;
  }
  return true;
}

// 0 stands for a missing window as well as for a frame at the left edge.
int NativeWindow_GetX(void* handle) {
  GtkWindow* window = CheckWindow(handle);
  return window ? GeometryOf(window).frame.x : 0;
}

int NativeWindow_GetY(void* handle) {
  GtkWindow* window = CheckWindow(handle);
  return window ? GeometryOf(window).frame.y : 0;
}

// Either pointer may be null. Without a window the sizes are written as 0 and the result is false.
bool NativeWindow_GetSize(void* handle, int* width, int* height) {
  GtkWindow* window = CheckWindow(handle);
  const Geometry g = window ? GeometryOf(window) : Geometry{};
  if (width) *width = g.width;
  if (height) *height = g.height;
  return window != nullptr;
}

bool NativeWindow_GetScreenInfo(void* handle, NativeScreenInfo* info) {
  core::CheckPointer(info);
  // A null handle is allowed and selects the primary monitor through MonitorOf.
  GtkWindow* window = handle ? CheckWindow(handle) : nullptr;
  // Needed for the null handle, where CheckWindow has not run.
  core::CheckMainThread();
  // The false returns here and below leave *info untouched.
  if (!core::ui::GtkReady()) return false;
  GdkMonitor* monitor = MonitorOf(window);
  if (!monitor) return false;
  GdkRectangle frame{};
  GdkRectangle work{};
  gdk_monitor_get_geometry(monitor, &frame);
  gdk_monitor_get_workarea(monitor, &work);
  *info = NativeScreenInfo{};
  info->x = frame.x;
  info->y = frame.y;
  info->width = frame.width;
  info->height = frame.height;
  info->workArea = {work.x, work.y, work.width, work.height};
  const int widthMm = gdk_monitor_get_width_mm(monitor);
  const int heightMm = gdk_monitor_get_height_mm(monitor);
  // 1920 pixels over 509 mm give 95.8, rounded to 96. A monitor that reports no physical size gets
  // 0. GDK counts application pixels, so on a scaled monitor this is the density before
  // scaleFactor.
  info->dpiX = widthMm > 0 ? static_cast<int32_t>(std::lround(frame.width * 25.4 / widthMm)) : 0;
  info->dpiY = heightMm > 0 ? static_cast<int32_t>(std::lround(frame.height * 25.4 / heightMm)) : 0;
  info->scaleFactor = gdk_monitor_get_scale_factor(monitor);
  info->primary =
      gdk_monitor_is_primary(monitor) || monitor == gdk_display_get_primary_monitor(gdk_monitor_get_display(monitor));
  return true;
}

// Negative values become 0 here, because SetMinimum would take them as "leave unchanged".
bool NativeWindow_SetMinimumWidth(void* handle, int value) { return SetMinimum(handle, value < 0 ? 0 : value, -1); }

bool NativeWindow_SetMinimumHeight(void* handle, int value) { return SetMinimum(handle, -1, value < 0 ? 0 : value); }

int NativeWindow_TranslateCursorString(std::string_view name) {
  const core::StringCaseEqualTo equal;
  for (size_t i = 0; i < kCursors.size(); ++i)
    if (equal(kCursors[i].name, name)) return static_cast<int>(i);
  // Unknown names become "auto", which shows the default cursor.
  return 0;
}

bool NativeWindow_SetCursor(void* handle, int value) {
  GtkWindow* window = CheckWindow(handle);
  GdkWindow* gdk = window ? gtk_widget_get_window(GTK_WIDGET(window)) : nullptr;
  // The cursor belongs to the GdkWindow; before the window is realized there is none, and the
  // request is dropped, not remembered.
  if (!gdk) return true;
  GdkDisplay* display = gdk_window_get_display(gdk);
  // Values outside the table fall back to row 0.
  const CursorRow& row = kCursors[value >= 0 && value < static_cast<int>(kCursors.size()) ? value : 0];
  GdkCursor* cursor = row.image && !g_theme_cursors ? nullptr : gdk_cursor_new_from_name(display, row.theme);
  // Reached when theme cursors are switched off or the theme lacks this one.
  if (!cursor && row.image) {
    cursor = ImageCursor(display, row.name);
    if (!cursor)
      core::LogDebug(
          "Unsupported cursor (%s) using default instead. To implement this cursor add %s.png to the Resources "
          "directory\n",
          row.name, row.name);
  }
  if (!cursor) cursor = gdk_cursor_new_from_name(display, "default");
  // A null cursor is allowed and makes the window use its parent's.
  gdk_window_set_cursor(gdk, cursor);
  // The GdkWindow keeps its own reference.
  if (cursor) g_object_unref(cursor);
  return true;
}

bool NativeWindow_Center(void* handle, void* otherHandle) {
  GtkWindow* window = CheckWindow(handle);
  if (!window) return true;
  if (!otherHandle) {
    GdkMonitor* monitor = MonitorOf(window);
    if (!monitor) {
      // Without a monitor to measure, the placement is left to GTK and the window manager.
      gtk_window_set_position(window, GTK_WIN_POS_CENTER);
      return true;
    }
    GdkRectangle work{};
    gdk_monitor_get_workarea(monitor, &work);
    const Geometry g = GeometryOf(window);
    // Centers the whole frame in the work area, which leaves out panels. A frame of 800 by 600 in
    // a work area of 1920 by 1040 at (0, 40) goes to (560, 260).
    gtk_window_move(window, work.x + (work.width - g.frame.width) / 2, work.y + (work.height - g.frame.height) / 2);
    return true;
  }
  GtkWindow* other = CheckWindow(otherHandle);
  if (!other) return true;
  const Geometry mine = GeometryOf(window);
  const Geometry theirs = GeometryOf(other);
  // Uses the frame's corner but the content sizes: another window at x 100 and 1000 wide puts one
  // 400 wide at 400. If this window is the larger one, the offset is negative and it sticks out
  // evenly on both sides.
  return NativeWindow_Move(handle, theirs.frame.x + (theirs.width - mine.width) / 2,
                           theirs.frame.y + (theirs.height - mine.height) / 2);
}

// With GTK's default gravity the point is the frame's top-left corner, the same one
// NativeWindow_GetX and NativeWindow_GetY report.
bool NativeWindow_Move(void* handle, int x, int y) {
  if (GtkWindow* window = CheckWindow(handle)) gtk_window_move(window, x, y);
  return true;
}

// Sizes the content without decorations. GTK rejects values below 1, so they are raised to 1.
bool NativeWindow_Size(void* handle, int width, int height) {
  if (GtkWindow* window = CheckWindow(handle))
    gtk_window_resize(window, width < 1 ? 1 : width, height < 1 ? 1 : height);
  return true;
}

bool NativeWindow_Show(void* handle) {
  if (GtkWindow* window = CheckWindow(handle)) {
    gtk_widget_show(GTK_WIDGET(window));
    // Showing alone would not raise a window that is already visible; presenting also asks for the
    // focus.
    gtk_window_present(window);
  }
  return true;
}

bool NativeWindow_Hide(void* handle) {
  if (GtkWindow* window = CheckWindow(handle)) gtk_widget_hide(GTK_WIDGET(window));
  return true;
}

bool NativeWindow_Close(void* handle) {
  // Works like the user's close button: the window gets a delete event, and its handler may keep
  // it open.
  if (GtkWindow* window = CheckWindow(handle)) gtk_window_close(window);
  return true;
}

// Only a request to the window manager, so NativeWindow_IsMinimized may still give the old answer
// right after it.
bool NativeWindow_Minimize(void* handle) {
  if (GtkWindow* window = CheckWindow(handle)) gtk_window_iconify(window);
  return true;
}

bool NativeWindow_Restore(void* handle) {
  if (GtkWindow* window = CheckWindow(handle)) gtk_window_deiconify(window);
  return true;
}

bool NativeWindow_Maximize(void* handle) {
  if (GtkWindow* window = CheckWindow(handle)) gtk_window_maximize(window);
  return true;
}

bool NativeWindow_IsMinimized(void* handle) {
  GtkWindow* window = CheckWindow(handle);
  return window && (StateOf(window) & GDK_WINDOW_STATE_ICONIFIED);
}

bool NativeWindow_IsMaximized(void* handle) {
  GtkWindow* window = CheckWindow(handle);
  return window && gtk_window_is_maximized(window);
}

bool NativeWindow_IsVisible(void* handle) {
  GtkWindow* window = CheckWindow(handle);
  // GTK keeps a minimized window flagged as visible, so the state has to be tested too.
  return window && gtk_widget_get_visible(GTK_WIDGET(window)) && !(StateOf(window) & GDK_WINDOW_STATE_ICONIFIED);
}

namespace core::internal {
void SetNativeUIThemeCursors(bool on) { g_theme_cursors = on; }
}  // namespace core::internal

namespace {
// Gives root-window coordinates. The zeros written first are what the mouse getters return when
// there is no display, seat or pointer.
bool PointerPosition(int* x, int* y) {
  core::CheckMainThread();
  *x = 0;
  *y = 0;
  GdkDisplay* display = core::ui::GtkReady() ? gdk_display_get_default() : nullptr;
  GdkSeat* seat = display ? gdk_display_get_default_seat(display) : nullptr;
  GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
  if (!pointer) return false;
  gdk_device_get_position(pointer, nullptr, x, y);
  return true;
}
}  // namespace

int NativeMouse_GetX() {
  int x = 0;
  int y = 0;
  PointerPosition(&x, &y);
  return x;
}

// Asks for the position anew, so with a moving mouse x and y from the two getters may come from
// different moments.
int NativeMouse_GetY() {
  int x = 0;
  int y = 0;
  PointerPosition(&x, &y);
  return y;
}
