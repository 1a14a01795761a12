/*
 * Shows the browser's frames in a GTK drawing area and turns the widget's events into simulated
 * browser input. A frame arrives in OnViewChange, is copied and then painted by OnDraw; button,
 * motion, scroll and key events travel the other way, but only while the view is windowless. The
 * View hangs on its widget as object data and is freed with it, so the browser's callback, which
 * holds a bare pointer to it, must be taken off before the widget goes. After ViewClear no frame
 * is kept and no input is passed on.
 */
#include "skin/linux/skinwindowview.h"

#include <cairo.h>

#include <cstring>
#include <vector>

#include "skin/skinapp.h"
#include "skin/skinwindow_internal.h"
#include "skin/webbrowser.h"

namespace skin {
namespace {

namespace mod = web_browser_modifier;

constexpr const char* kViewKey = "kl-skin-view";
// Scroll distance of one wheel notch, in points.
constexpr double kWheelNotch = 40;

struct View {
  SkinWindowStruct* owner = nullptr;
  GtkWidget* widget = nullptr;
  std::vector<unsigned char> pixels;
  cairo_surface_t* image = nullptr;
  bool windowless = false;
  bool cleared = false;
  // Device pixels per GTK unit, stored by OnDraw for Point to use; it stays 1 until a frame has
  // been drawn.
  double scale = 1;
};

View* ViewOf(GtkWidget* widget) { return static_cast<View*>(g_object_get_data(G_OBJECT(widget), kViewKey)); }

// The surface reads straight from pixels, so it has to go before the buffer does. Clearing alone
// would keep the memory, hence the shrink.
void ReleaseImage(View* v) {
  if (v->image) cairo_surface_destroy(v->image);
  v->image = nullptr;
  v->pixels.clear();
  v->pixels.shrink_to_fit();
}

bool OnViewChange(void* user, const void* pixels, int byteCount, int width, int height) {
  auto* v = static_cast<View*>(user);
  ReleaseImage(v);
  // The buffer must hold the whole frame at 4 bytes a pixel: 100 by 50 needs 20000. The old image
  // is gone by this point, so a refused frame leaves the view with none.
  if (v->cleared || !pixels || width < 1 || height < 1 || byteCount < width * 4 * height) return true;
  v->pixels.assign(static_cast<const unsigned char*>(pixels), static_cast<const unsigned char*>(pixels) + byteCount);
  // Cairo's ARGB32 is premultiplied blue, green, red, alpha in memory on
  // this little-endian platform: the frame's own layout, wrapped uncopied.
  v->image = cairo_image_surface_create_for_data(v->pixels.data(), CAIRO_FORMAT_ARGB32, width, height, width * 4);
  gtk_widget_queue_draw(v->widget);
  FireEvent(v->owner, "ViewChange");
  return true;
}

gboolean OnDraw(GtkWidget* widget, cairo_t* cr, gpointer) {
  View* v = ViewOf(widget);
  if (!v || !v->image) return FALSE;
  // At a scale of 2 one cairo unit covers two device pixels, so a frame 1600 pixels wide is
  // painted across 800 units.
  v->scale = gtk_widget_get_scale_factor(widget);
  cairo_save(cr);
  // One frame pixel on one device pixel.
  cairo_scale(cr, 1 / v->scale, 1 / v->scale);
  cairo_set_source_surface(cr, v->image, 0, 0);
  // Replaces what lies below, alpha included, so that see-through parts of the frame are not
  // blended with an earlier background.
  cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
  cairo_paint(cr);
  cairo_restore(cr);
  return TRUE;
}

// Passes the size on in GTK units, unlike pointer positions, which go through Point.
void OnSize(GtkWidget*, GdkRectangle* area, gpointer data) {
  auto* v = static_cast<View*>(data);
  if (!v->cleared) WebBrowser_SetSize(v->owner->browser, area->width, area->height);
}

gboolean OnFocus(GtkWidget*, GdkEventFocus* event, gpointer data) {
  auto* v = static_cast<View*>(data);
  if (!v->cleared) WebBrowser_SimulateFocus(v->owner->browser, event->in != 0);
  return FALSE;
}

// Turns GTK units into frame pixels and drops the fraction: at scale 2, 10.7 becomes 21.
void Point(View* v, double x, double y, int* px, int* py) {
  *px = static_cast<int>(x * v->scale);
  *py = static_cast<int>(y * v->scale);
}

// GDK counts 1 as left, 2 as middle and 3 as right; any further button is reported as the middle
// one.
int ButtonBit(guint button) {
  switch (button) {
    case 1:
      return mod::kLeftButton;
    case 3:
      return mod::kRightButton;
    default:
      return mod::kMiddleButton;
  }
}

gboolean OnButton(GtkWidget* widget, GdkEventButton* event, gpointer data) {
  auto* v = static_cast<View*>(data);
  if (!v->windowless || v->cleared) return FALSE;
  // GDK sends a double click's extra event on top of its two ordinary presses. The browser has had
  // both by then, so the extra one is swallowed.
  if (event->type != GDK_BUTTON_PRESS && event->type != GDK_BUTTON_RELEASE) return TRUE;
  // A drawing area does not take the focus on a click by itself, and without it no key events
  // would come.
  if (event->type == GDK_BUTTON_PRESS) gtk_widget_grab_focus(widget);
  int x = 0;
  int y = 0;
  Point(v, event->x, event->y, &x, &y);
  const int modifiers = ViewButtonModifiers(event->state) | ButtonBit(event->button);
  if (event->type == GDK_BUTTON_PRESS)
    WebBrowser_SimulateMouseDown(v->owner->browser, x, y, modifiers);
  else
    WebBrowser_SimulateMouseUp(v->owner->browser, x, y, modifiers);
  return TRUE;
}

gboolean OnMotion(GtkWidget*, GdkEventMotion* event, gpointer data) {
  auto* v = static_cast<View*>(data);
  if (!v->windowless || v->cleared) return FALSE;
  int x = 0;
  int y = 0;
  Point(v, event->x, event->y, &x, &y);
  WebBrowser_SimulateMouseMove(v->owner->browser, x, y, (event->state & GDK_BUTTON1_MASK) ? mod::kLeftButton : 0,
                               false);
  return TRUE;
}

gboolean OnCrossing(GtkWidget*, GdkEventCrossing* event, gpointer data) {
  auto* v = static_cast<View*>(data);
  if (v->cleared) return FALSE;
  if (event->type == GDK_LEAVE_NOTIFY) {
    NativeSkinWindow* n = v->owner->native;
    // The grab of a page-driven move or resize brings crossing events of its own, which must not
    // look to the page as if the pointer had left.
    if (!n || NativeIsTracking(n) || NativeIsClosed(n)) return FALSE;
    WebBrowser_SimulateMouseMove(v->owner->browser, -1, -1, 0, true);
    WebBrowser_SimulateCaptureLost(v->owner->browser);
    FireEvent(v->owner, "MouseLeave");
    return FALSE;
  }
  if (v->windowless) {
    int x = 0;
    int y = 0;
    Point(v, event->x, event->y, &x, &y);
    WebBrowser_SimulateMouseMove(v->owner->browser, x, y, 0, false);
  }
  return FALSE;
}

gboolean OnScroll(GtkWidget*, GdkEventScroll* event, gpointer data) {
  auto* v = static_cast<View*>(data);
  if (!v->windowless || v->cleared) return FALSE;
  double dy = 0;
  // Up is positive, while GDK's delta_y grows downwards, hence the sign change: a delta_y of 1
  // gives -40, sent as -80 at scale 2. Sideways notches are swallowed.
  if (event->direction == GDK_SCROLL_UP)
    dy = kWheelNotch;
  else if (event->direction == GDK_SCROLL_DOWN)
    dy = -kWheelNotch;
  else if (event->direction == GDK_SCROLL_SMOOTH)
    dy = -event->delta_y * kWheelNotch;
  else
    return TRUE;
  int x = 0;
  int y = 0;
  Point(v, event->x, event->y, &x, &y);
  WebBrowser_SimulateMouseWheel(v->owner->browser, x, y, static_cast<int>(dy * v->scale));
  return TRUE;
}

// Gives 0 for a key without a character, and only the high surrogate for one beyond 16 bits:
// U+1F600 gives 0xD800 + (0xF600 >> 10), which is 0xD83D.
int FirstUnit(guint keyval) {
  const gunichar c = gdk_keyval_to_unicode(keyval);
  if (c == 0) return 0;
  // The first UTF-16 unit.
  return c < 0x10000 ? static_cast<int>(c) : static_cast<int>(0xD800 + ((c - 0x10000) >> 10));
}

gboolean OnKey(GtkWidget* widget, GdkEventKey* event, gpointer data) {
  auto* v = static_cast<View*>(data);
  if (!v->windowless || v->cleared) return FALSE;
  const int virtual_key = event->hardware_keycode;
  const int ch = FirstUnit(event->keyval);
  guint plain = 0;
  // Looks the key up again with no modifiers held, so that extended depends on the key alone: true
  // for a letter, false for F1 or an arrow, which have no character.
  gdk_keymap_translate_keyboard_state(gdk_keymap_get_for_display(gtk_widget_get_display(widget)),
                                      event->hardware_keycode, static_cast<GdkModifierType>(0), event->group, &plain,
                                      nullptr, nullptr, nullptr);
  const bool extended = FirstUnit(plain) != 0;
  const int modifiers = ViewKeyModifiers(event->state, event->keyval);
  if (event->type == GDK_KEY_PRESS) {
    WebBrowser_SimulateKeyDown(v->owner->browser, virtual_key, ch, extended, modifiers);
    if (!(modifiers & mod::kKeypad))
      WebBrowser_SimulateCharacter(v->owner->browser, virtual_key, ch, extended, modifiers);
  } else {
    WebBrowser_SimulateKeyUp(v->owner->browser, virtual_key, ch, extended, modifiers);
  }
  return TRUE;
}

// Chromium renders only off-screen here, so its views always take the
// input themselves; "--cef-windowless" and "cef.offscreenRender" choose
// nothing more.
bool Windowless() { return SkinApp_GetCEFEnabled(); }

}  // namespace

// Reports one modifier at most, the first that matches: Shift with Control gives Shift alone.
// ViewKeyModifiers collects them all.
int ViewButtonModifiers(unsigned state) {
  if (state & GDK_SHIFT_MASK) return mod::kShift;
  if (state & GDK_CONTROL_MASK) return mod::kControl;
  if (state & (GDK_SUPER_MASK | GDK_MOD4_MASK)) return mod::kCommand;
  return 0;
}

int ViewKeyModifiers(unsigned state, unsigned keyval) {
  int modifiers = 0;
  if (state & GDK_SHIFT_MASK) modifiers |= mod::kShift;
  if (state & GDK_MOD1_MASK) modifiers |= mod::kAlt;
  if (state & GDK_CONTROL_MASK) modifiers |= mod::kControl;
  if (state & (GDK_SUPER_MASK | GDK_MOD4_MASK)) modifiers |= mod::kCommand;
  // The range covers the keypad's Enter, arrows and operators as well as its digits.
  if (keyval >= GDK_KEY_KP_Space && keyval <= GDK_KEY_KP_9) modifiers |= mod::kKeypad;
  // The key values from Home to End include the four arrows and both page keys.
  const bool function = (keyval >= GDK_KEY_F1 && keyval <= GDK_KEY_F35) ||
                        (keyval >= GDK_KEY_Home && keyval <= GDK_KEY_End) || keyval == GDK_KEY_Insert ||
                        keyval == GDK_KEY_Delete;
  if (function) modifiers |= mod::kFunction;
  return modifiers;
}

GtkWidget* ViewCreate(SkinWindowStruct* owner) {
  auto* v = new View;
  v->owner = owner;
  v->windowless = Windowless();
  v->widget = gtk_drawing_area_new();
  // Runs when the widget's last reference goes, so neither ViewClear nor NativeDestroy has to free
  // the View.
  g_object_set_data_full(G_OBJECT(v->widget), kViewKey, v, [](gpointer data) {
    auto* view = static_cast<View*>(data);
    ReleaseImage(view);
    delete view;
  });
  gtk_widget_set_can_focus(v->widget, TRUE);
  gtk_widget_set_hexpand(v->widget, TRUE);
  gtk_widget_set_vexpand(v->widget, TRUE);
  // A drawing area does not ask for input events by itself; without this mask the handlers below
  // would miss them.
  gtk_widget_add_events(v->widget, GDK_BUTTON_PRESS_MASK | GDK_BUTTON_RELEASE_MASK | GDK_POINTER_MOTION_MASK |
                                       GDK_ENTER_NOTIFY_MASK | GDK_LEAVE_NOTIFY_MASK | GDK_SCROLL_MASK |
                                       GDK_SMOOTH_SCROLL_MASK | GDK_KEY_PRESS_MASK | GDK_KEY_RELEASE_MASK |
                                       GDK_FOCUS_CHANGE_MASK);
  g_signal_connect(v->widget, "draw", G_CALLBACK(OnDraw), nullptr);
  g_signal_connect(v->widget, "size-allocate", G_CALLBACK(OnSize), v);
  g_signal_connect(v->widget, "focus-in-event", G_CALLBACK(OnFocus), v);
  g_signal_connect(v->widget, "focus-out-event", G_CALLBACK(OnFocus), v);
  g_signal_connect(v->widget, "button-press-event", G_CALLBACK(OnButton), v);
  g_signal_connect(v->widget, "button-release-event", G_CALLBACK(OnButton), v);
  g_signal_connect(v->widget, "motion-notify-event", G_CALLBACK(OnMotion), v);
  g_signal_connect(v->widget, "enter-notify-event", G_CALLBACK(OnCrossing), v);
  g_signal_connect(v->widget, "leave-notify-event", G_CALLBACK(OnCrossing), v);
  g_signal_connect(v->widget, "scroll-event", G_CALLBACK(OnScroll), v);
  g_signal_connect(v->widget, "key-press-event", G_CALLBACK(OnKey), v);
  g_signal_connect(v->widget, "key-release-event", G_CALLBACK(OnKey), v);
  WebBrowser_SetViewChangeCallback(owner->browser, v, OnViewChange);
  return v->widget;
}

void ViewClear(GtkWidget* view) {
  View* v = ViewOf(view);
  if (!v) return;
  // Never set back, so a frame that still arrives later is refused. The redraw then finds no image
  // and wipes the last one.
  v->cleared = true;
  ReleaseImage(v);
  gtk_widget_queue_draw(view);
}

bool ViewIsWindowless(GtkWidget* view) {
  View* v = ViewOf(view);
  return v && v->windowless;
}

}  // namespace skin
