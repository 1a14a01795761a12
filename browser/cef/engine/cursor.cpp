/*
 * Decodes a base64 PNG through a GdkPixbufLoader and sets it as the cursor of a widget's toplevel
 * window. Each check comes before the window is touched, so a failure leaves the old cursor in
 * place.
 */
#include "browser/cef/engine/cursor.h"

#include <gtk/gtk.h>

#include <vector>

#include "core/encoding.h"

namespace browser::cef::engine {

bool SetImageCursor(void* window, std::string_view png_base64, int hot_x, int hot_y) {
  if (!window || !GTK_IS_WIDGET(window)) return false;
  GtkWidget* top = gtk_widget_get_toplevel(GTK_WIDGET(window));
  GdkWindow* gdk = top ? gtk_widget_get_window(top) : nullptr;
  if (!gdk) return false;
  const std::vector<unsigned char> bytes = core::Base64::Decode(png_base64, false);
  if (bytes.empty()) return false;
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
  if (!loader) return false;
  const bool wrote = gdk_pixbuf_loader_write(loader, bytes.data(), bytes.size(), nullptr);
  // Closed even after a failed write, since GTK wants a loader closed before its last reference
  // goes.
  const bool closed = gdk_pixbuf_loader_close(loader, nullptr);
  GdkPixbuf* image = wrote && closed ? gdk_pixbuf_loader_get_pixbuf(loader) : nullptr;
  GdkCursor* cursor = nullptr;
  if (image && hot_x < gdk_pixbuf_get_width(image) && hot_y < gdk_pixbuf_get_height(image))
    cursor = gdk_cursor_new_from_pixbuf(gdk_window_get_display(gdk), image, hot_x, hot_y);
  // The loader owns image, so it is released only once the cursor has been made.
  g_object_unref(loader);
  if (!cursor) return false;
  gdk_window_set_cursor(gdk, cursor);
  g_object_unref(cursor);
  return true;
}

}  // namespace browser::cef::engine
