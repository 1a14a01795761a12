#pragma once
// GDK input for window tests, delivered through GTK as the X server's own
// events would be, and the colour the X server shows at a point.

#include <gtk/gtk.h>

#include <cstdint>

namespace gdk_events {

// Hands event (with the seat's pointer or keyboard) to GTK and frees it.
inline void Deliver(GtkWidget* widget, GdkEvent* event) {
  GdkSeat* seat = gdk_display_get_default_seat(gtk_widget_get_display(widget));
  const bool key = event->type == GDK_KEY_PRESS || event->type == GDK_KEY_RELEASE;
  gdk_event_set_device(event, key ? gdk_seat_get_keyboard(seat) : gdk_seat_get_pointer(seat));
  gtk_main_do_event(event);
  gdk_event_free(event);
}

inline GdkWindow* WindowRef(GtkWidget* widget) { return GDK_WINDOW(g_object_ref(gtk_widget_get_window(widget))); }

inline void Button(GtkWidget* widget, GdkEventType type, double x, double y, guint button = 1, guint state = 0,
                   guint32 time = GDK_CURRENT_TIME) {
  GdkEvent* e = gdk_event_new(type);
  e->button.window = WindowRef(widget);
  e->button.x = x;
  e->button.y = y;
  e->button.button = button;
  e->button.state = state;
  e->button.time = time;
  Deliver(widget, e);
}

// A press and release of button 1.
inline void Click(GtkWidget* widget, double x, double y) {
  Button(widget, GDK_BUTTON_PRESS, x, y);
  Button(widget, GDK_BUTTON_RELEASE, x, y, 1, GDK_BUTTON1_MASK);
}

inline void Scroll(GtkWidget* widget, GdkScrollDirection direction, double x, double y, double dx = 0,
                   double dy = 0) {
  GdkEvent* e = gdk_event_new(GDK_SCROLL);
  e->scroll.window = WindowRef(widget);
  e->scroll.direction = direction;
  e->scroll.x = x;
  e->scroll.y = y;
  e->scroll.delta_x = dx;
  e->scroll.delta_y = dy;
  e->scroll.time = GDK_CURRENT_TIME;
  Deliver(widget, e);
}

inline void Motion(GtkWidget* widget, double x, double y, guint state = 0) {
  GdkEvent* e = gdk_event_new(GDK_MOTION_NOTIFY);
  e->motion.window = WindowRef(widget);
  e->motion.x = x;
  e->motion.y = y;
  e->motion.state = state;
  e->motion.time = GDK_CURRENT_TIME;
  Deliver(widget, e);
}

// The keyboard's keycode for keyval (0 when no key makes it).
inline guint16 KeycodeOf(GtkWidget* widget, guint keyval) {
  GdkKeymapKey* keys = nullptr;
  gint count = 0;
  gdk_keymap_get_entries_for_keyval(gdk_keymap_get_for_display(gtk_widget_get_display(widget)), keyval, &keys,
                                    &count);
  const guint16 keycode = count > 0 ? static_cast<guint16>(keys[0].keycode) : 0;
  g_free(keys);
  return keycode;
}

inline void Key(GtkWidget* widget, GdkEventType type, guint keyval, guint state = 0) {
  GdkEvent* e = gdk_event_new(type);
  e->key.window = WindowRef(widget);
  e->key.keyval = keyval;
  e->key.hardware_keycode = KeycodeOf(widget, keyval);
  e->key.state = state;
  e->key.time = GDK_CURRENT_TIME;
  Deliver(widget, e);
}

// A press and release of the key.
inline void Type(GtkWidget* widget, guint keyval, guint state = 0) {
  Key(widget, GDK_KEY_PRESS, keyval, state);
  Key(widget, GDK_KEY_RELEASE, keyval, state);
}

// 0xRRGGBB of what the X server shows at x, y of widget's window.
inline uint32_t ScreenPixel(GtkWidget* widget, int x, int y) {
  GdkWindow* window = gtk_widget_get_window(widget);
  if (!window) return 0;
  GdkPixbuf* pixbuf = gdk_pixbuf_get_from_window(window, x, y, 1, 1);
  if (!pixbuf) return 0;
  const guchar* p = gdk_pixbuf_get_pixels(pixbuf);
  const uint32_t rgb = static_cast<uint32_t>(p[0]) << 16 | p[1] << 8 | p[2];
  g_object_unref(pixbuf);
  return rgb;
}

}  // namespace gdk_events
