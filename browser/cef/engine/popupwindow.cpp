/*
 * Shows an off-screen browser's frames in a GTK window and passes the user's input to its host.
 * Create builds the window with one drawing area and connects the signal handlers, which all get
 * the same State pointer. Input goes from a GTK event through a handler to the matching host
 * function, if the host has it; frames go the other way, from Paint into State and from there to
 * the screen in OnDraw. State must outlive the connected handlers, so the destructor disconnects
 * them before anything is freed.
 */
#include "browser/cef/engine/popupwindow.h"

#include <gtk/gtk.h>

#include <cstdlib>
#include <vector>

#include "browser/cef/engine/object.h"
#include "browser/cef/engine/paint.h"
#include "core/log.h"

namespace browser::cef::engine {

// surface draws straight from the memory of pixels, so the two are replaced together. window and
// area are both set while the window lives and both null afterwards.
struct PopupWindow::State {
  Ref<cef_browser_host_t> host;
  GtkWidget* window = nullptr;
  GtkWidget* area = nullptr;
  // The newest frame (premultiplied BGRA, cairo's ARGB32 on this machine).
  std::vector<unsigned char> pixels;
  // Kept above zero by Paint, since OnDraw divides by it.
  float scale = 1.0f;
  cairo_surface_t* surface = nullptr;
  // The size last reported to the host; OnSizeAllocate compares against it.
  int view_width = 0;
  int view_height = 0;
  // Click counting: the last press's button, time and place.
  unsigned last_button = 0;
  uint32_t last_time = 0;
  double last_x = 0, last_y = 0;
  int clicks = 0;

  ~State() {
    // The body runs before the members are destroyed, so the surface goes while pixels still
    // exists.
    if (surface) cairo_surface_destroy(surface);
  }
};

namespace {

using State = PopupWindow::State;

// Each bit is translated on its own, so Shift held with the left button gives both flags. Super
// and Meta share the command flag.
uint32_t FlagsOf(guint state) {
  uint32_t flags = 0;
  if (state & GDK_SHIFT_MASK) flags |= EVENTFLAG_SHIFT_DOWN;
  if (state & GDK_LOCK_MASK) flags |= EVENTFLAG_CAPS_LOCK_ON;
  if (state & GDK_CONTROL_MASK) flags |= EVENTFLAG_CONTROL_DOWN;
  if (state & GDK_MOD1_MASK) flags |= EVENTFLAG_ALT_DOWN;
  if (state & GDK_MOD2_MASK) flags |= EVENTFLAG_NUM_LOCK_ON;
  if (state & (GDK_SUPER_MASK | GDK_META_MASK)) flags |= EVENTFLAG_COMMAND_DOWN;
  if (state & GDK_BUTTON1_MASK) flags |= EVENTFLAG_LEFT_MOUSE_BUTTON;
  if (state & GDK_BUTTON2_MASK) flags |= EVENTFLAG_MIDDLE_MOUSE_BUTTON;
  if (state & GDK_BUTTON3_MASK) flags |= EVENTFLAG_RIGHT_MOUSE_BUTTON;
  return flags;
}

// Further buttons, such as back and forward, give false and leave type unset; OnButton then lets
// GTK pass the event on.
bool ButtonOf(guint button, cef_mouse_button_type_t* type) {
  switch (button) {
    case 1:
      *type = MBT_LEFT;
      return true;
    case 2:
      *type = MBT_MIDDLE;
      return true;
    case 3:
      *type = MBT_RIGHT;
      return true;
    default:
      return false;
  }
}

// Positions are logical pixels within the drawing area, with the fraction cut off: 10.9 becomes
// 10.
cef_mouse_event_t MouseAt(double x, double y, guint state) {
  return cef_mouse_event_t{static_cast<int>(x), static_cast<int>(y), FlagsOf(state)};
}

gboolean OnDraw(GtkWidget*, cairo_t* cr, gpointer data) {
  auto* s = static_cast<State*>(data);
  // White shows until the first frame arrives, where a frame is smaller than the area, and through
  // transparent parts of the page.
  cairo_set_source_rgb(cr, 1, 1, 1);
  cairo_paint(cr);
  if (!s->surface) return TRUE;
  // The image has scale pixels to the logical one; cairo's own device
  // scale puts them back on the screen's pixels.
  cairo_save(cr);
  // At scale 2 an 800 x 600 view has a 1600 x 1200 image, drawn here at half size.
  cairo_scale(cr, 1.0 / s->scale, 1.0 / s->scale);
  cairo_set_source_surface(cr, s->surface, 0, 0);
  cairo_paint(cr);
  cairo_restore(cr);
  return TRUE;
}

void OnSizeAllocate(GtkWidget*, GdkRectangle* allocation, gpointer data) {
  auto* s = static_cast<State*>(data);
  // GTK may allocate the same size again; only a real change reaches the host.
  if (allocation->width == s->view_width && allocation->height == s->view_height) return;
  s->view_width = allocation->width;
  s->view_height = allocation->height;
  if (s->host->was_resized) s->host->was_resized(s->host.get());
}

gboolean OnButton(GtkWidget* widget, GdkEventButton* event, gpointer data) {
  auto* s = static_cast<State*>(data);
  // GTK's own double- and triple-click events repeat presses already sent.
  if (event->type != GDK_BUTTON_PRESS && event->type != GDK_BUTTON_RELEASE) return TRUE;
  cef_mouse_button_type_t type;
  if (!ButtonOf(event->button, &type)) return FALSE;
  const bool up = event->type == GDK_BUTTON_RELEASE;
  if (!up) {
    // Key events go to the focused widget, so a click makes the area take them.
    gtk_widget_grab_focus(widget);
    int interval = 400;
    g_object_get(gtk_widget_get_settings(widget), "gtk-double-click-time", &interval, nullptr);
    // With a 400 ms interval, presses at 1000 and 1200 ms on nearly the same spot count 1 and 2,
    // and one at 1900 ms starts again at 1. The unsigned difference stays right when the 32-bit
    // event time wraps around.
    const bool again = s->last_button == event->button && event->time - s->last_time <= static_cast<guint>(interval) &&
                       std::abs(event->x - s->last_x) <= 4 && std::abs(event->y - s->last_y) <= 4;
    s->clicks = again ? s->clicks + 1 : 1;
    s->last_button = event->button;
    s->last_time = event->time;
    s->last_x = event->x;
    s->last_y = event->y;
  }
  const cef_mouse_event_t e = MouseAt(event->x, event->y, event->state);
  // A release carries the count of the press before it, so both halves of a double click say 2.
  if (s->host->send_mouse_click_event) s->host->send_mouse_click_event(s->host.get(), &e, type, up ? 1 : 0, s->clicks);
  return TRUE;
}

gboolean OnMotion(GtkWidget*, GdkEventMotion* event, gpointer data) {
  auto* s = static_cast<State*>(data);
  const cef_mouse_event_t e = MouseAt(event->x, event->y, event->state);
  if (s->host->send_mouse_move_event) s->host->send_mouse_move_event(s->host.get(), &e, 0);
  return TRUE;
}

gboolean OnLeave(GtkWidget*, GdkEventCrossing* event, gpointer data) {
  auto* s = static_cast<State*>(data);
  const cef_mouse_event_t e = MouseAt(event->x, event->y, event->state);
  // The last argument, 1, tells the host that the pointer has left the view; OnMotion passes 0.
  if (s->host->send_mouse_move_event) s->host->send_mouse_move_event(s->host.get(), &e, 1);
  return FALSE;
}

gboolean OnScroll(GtkWidget*, GdkEventScroll* event, gpointer data) {
  auto* s = static_cast<State*>(data);
  // The engine's wheel steps are 120 a notch, positive up and left.
  constexpr int kNotch = 120;
  int dx = 0, dy = 0;
  switch (event->direction) {
    case GDK_SCROLL_UP:
      dy = kNotch;
      break;
    case GDK_SCROLL_DOWN:
      dy = -kNotch;
      break;
    case GDK_SCROLL_LEFT:
      dx = kNotch;
      break;
    case GDK_SCROLL_RIGHT:
      dx = -kNotch;
      break;
    case GDK_SCROLL_SMOOTH:
      // GDK's deltas grow to the right and down, hence the sign change: a delta_y of 0.5 gives
      // -60.
      dx = static_cast<int>(-event->delta_x * kNotch);
      dy = static_cast<int>(-event->delta_y * kNotch);
      break;
  }
  if (dx == 0 && dy == 0) return TRUE;
  const cef_mouse_event_t e = MouseAt(event->x, event->y, event->state);
  if (s->host->send_mouse_wheel_event) s->host->send_mouse_wheel_event(s->host.get(), &e, dx, dy);
  return TRUE;
}

gboolean OnKey(GtkWidget*, GdkEventKey* event, gpointer data) {
  auto* s = static_cast<State*>(data);
  if (!s->host->send_key_event) return FALSE;
  cef_key_event_t e{};
  e.modifiers = FlagsOf(event->state);
  e.native_key_code = event->hardware_keycode;
  // Zero for keys without a character, such as arrows and function keys; these send no
  // KEYEVENT_CHAR below.
  const gunichar ch = gdk_keyval_to_unicode(event->keyval);
  // Characters outside the first plane type nothing here.
  e.character = ch <= 0xffff ? static_cast<cef_char16_t>(ch) : 0;
  e.unmodified_character = e.character;
  if (event->type == GDK_KEY_RELEASE) {
    e.type = KEYEVENT_KEYUP;
    s->host->send_key_event(s->host.get(), &e);
    return TRUE;
  }
  // A press is sent as up to two events in this order: "a" gives RAWKEYDOWN and then CHAR, Ctrl+C
  // only RAWKEYDOWN.
  e.type = KEYEVENT_RAWKEYDOWN;
  s->host->send_key_event(s->host.get(), &e);
  // Control and Alt chords are commands, not text.
  if (e.character && !(e.modifiers & (EVENTFLAG_CONTROL_DOWN | EVENTFLAG_ALT_DOWN))) {
    e.type = KEYEVENT_CHAR;
    s->host->send_key_event(s->host.get(), &e);
  }
  // Handled, so GTK's own key bindings, such as Tab moving the focus, do not act as well.
  return TRUE;
}

gboolean OnFocus(GtkWidget*, GdkEventFocus* event, gpointer data) {
  auto* s = static_cast<State*>(data);
  if (s->host->set_focus) s->host->set_focus(s->host.get(), event->in ? 1 : 0);
  return FALSE;
}

gboolean OnDelete(GtkWidget*, GdkEvent*, gpointer data) {
  auto* s = static_cast<State*>(data);
  // The window goes with the browser, once the page has let it close.
  if (s->host->close_browser) s->host->close_browser(s->host.get(), 0);
  // TRUE stops GTK from destroying the window itself; the 0 above asks for a close that the page
  // may refuse.
  return TRUE;
}

void OnDestroy(GtkWidget*, gpointer data) {
  auto* s = static_cast<State*>(data);
  // Destroyed from elsewhere: the page cannot stay without its window.
  s->window = nullptr;
  // Both pointers are cleared before the host is called, so whatever the close sets off finds no
  // window to touch. The 1 below forces the close.
  s->area = nullptr;
  if (s->host->close_browser) s->host->close_browser(s->host.get(), 1);
}

}  // namespace

std::unique_ptr<PopupWindow> PopupWindow::Create(cef_browser_host_t* host, int width, int height) {
  Ref<cef_browser_host_t> held(host);
  if (!held || !gdk_display_get_default()) {
    core::LogWarning("Chromium engine: no display for popup windows; the popup stays without one");
    return nullptr;
  }
  auto s = std::make_unique<State>();
  s->host = std::move(held);
  s->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  // Each side falls back on its own: width 0 with height 300 gives 800 x 300.
  gtk_window_set_default_size(GTK_WINDOW(s->window), width > 0 ? width : 800, height > 0 ? height : 600);
  s->area = gtk_drawing_area_new();
  // A drawing area does not accept focus by default, and without focus it would get no keys.
  gtk_widget_set_can_focus(s->area, TRUE);
  // A drawing area must ask for input events. With the smooth mask, devices that support it send
  // GDK_SCROLL_SMOOTH instead of single steps.
  gtk_widget_add_events(s->area, GDK_BUTTON_PRESS_MASK | GDK_BUTTON_RELEASE_MASK | GDK_POINTER_MOTION_MASK |
                                     GDK_LEAVE_NOTIFY_MASK | GDK_SCROLL_MASK | GDK_SMOOTH_SCROLL_MASK |
                                     GDK_KEY_PRESS_MASK | GDK_KEY_RELEASE_MASK | GDK_FOCUS_CHANGE_MASK);
  gtk_container_add(GTK_CONTAINER(s->window), s->area);
  // The State object keeps its address when its unique_ptr moves into the PopupWindow, so the
  // handlers' pointer stays good.
  State* state = s.get();
  g_signal_connect(s->area, "draw", G_CALLBACK(OnDraw), state);
  g_signal_connect(s->area, "size-allocate", G_CALLBACK(OnSizeAllocate), state);
  g_signal_connect(s->area, "button-press-event", G_CALLBACK(OnButton), state);
  g_signal_connect(s->area, "button-release-event", G_CALLBACK(OnButton), state);
  g_signal_connect(s->area, "motion-notify-event", G_CALLBACK(OnMotion), state);
  g_signal_connect(s->area, "leave-notify-event", G_CALLBACK(OnLeave), state);
  g_signal_connect(s->area, "scroll-event", G_CALLBACK(OnScroll), state);
  g_signal_connect(s->area, "key-press-event", G_CALLBACK(OnKey), state);
  g_signal_connect(s->area, "key-release-event", G_CALLBACK(OnKey), state);
  g_signal_connect(s->area, "focus-in-event", G_CALLBACK(OnFocus), state);
  g_signal_connect(s->area, "focus-out-event", G_CALLBACK(OnFocus), state);
  g_signal_connect(s->window, "delete-event", G_CALLBACK(OnDelete), state);
  g_signal_connect(s->window, "destroy", G_CALLBACK(OnDestroy), state);
  // Only the area is shown here; the window itself waits for Show.
  gtk_widget_show(s->area);
  gtk_widget_grab_focus(s->area);
  return std::unique_ptr<PopupWindow>(new PopupWindow(std::move(s)));
}

PopupWindow::PopupWindow(std::unique_ptr<State> state) : state_(std::move(state)) {}

PopupWindow::~PopupWindow() {
  GtkWidget* window = state_->window;
  if (!window) return;
  // Disconnected before the destroy below; otherwise OnDestroy would run and force the browser
  // closed.
  g_signal_handlers_disconnect_by_data(state_->area, state_.get());
  g_signal_handlers_disconnect_by_data(window, state_.get());
  state_->window = state_->area = nullptr;
  gtk_widget_destroy(window);
}

void* PopupWindow::handle() const { return state_->window; }

void PopupWindow::Show() {
  if (state_->window) gtk_widget_show(state_->window);
}

// All zeros once the window is gone; x and y stay 0 because the view is its own origin.
cef_rect_t PopupWindow::ViewRect() const {
  cef_rect_t rect{0, 0, 0, 0};
  if (!state_->window) return rect;
  if (gtk_widget_get_realized(state_->area)) {
    rect.width = gtk_widget_get_allocated_width(state_->area);
    rect.height = gtk_widget_get_allocated_height(state_->area);
  } else {
    // Not laid out yet: the size the window is going to have.
    gtk_window_get_size(GTK_WINDOW(state_->window), &rect.width, &rect.height);
  }
  return rect;
}

void PopupWindow::Paint(const Bitmap& bitmap, float scale) {
  State& s = *state_;
  if (!s.area || bitmap.width <= 0 || bitmap.height <= 0) return;
  // The old surface points into pixels, whose memory the next assignment may move, so it has to go
  // first.
  if (s.surface) cairo_surface_destroy(s.surface);
  // A copy, so the caller may reuse its bitmap right away.
  s.pixels = bitmap.bgra;
  s.scale = scale > 0 ? scale : 1.0f;
  // Rows have no padding, so bgra must hold width * height * 4 bytes: 1,920,000 for 800 x 600.
  s.surface = cairo_image_surface_create_for_data(s.pixels.data(), CAIRO_FORMAT_ARGB32, bitmap.width, bitmap.height,
                                                  bitmap.width * 4);
  // Only asks for a redraw; OnDraw runs later from GTK's main loop, and of several frames painted
  // before that, the newest is shown.
  gtk_widget_queue_draw(s.area);
}

}  // namespace browser::cef::engine
