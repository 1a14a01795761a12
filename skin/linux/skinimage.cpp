/*
 * Decodes image bytes into a GdkPixbuf and cuts pieces out of it, handing each out as an untyped
 * pointer that carries one reference, which the holder gives back through ReleaseImage.
 */
#include "skin/skinimage.h"

#include <gdk-pixbuf/gdk-pixbuf.h>

namespace skin {

void* DecodeImage(const std::vector<uint8_t>& bytes) {
  if (bytes.empty()) return nullptr;
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
  GdkPixbuf* image = nullptr;
  if (gdk_pixbuf_loader_write(loader, bytes.data(), bytes.size(), nullptr) &&
      gdk_pixbuf_loader_close(loader, nullptr)) {
    image = gdk_pixbuf_loader_get_pixbuf(loader);
    // The loader owns its pixbuf, so without this reference the image would go with the loader
    // below.
    if (image) g_object_ref(image);
  } else {
    gdk_pixbuf_loader_close(loader, nullptr);
  }
  g_object_unref(loader);
  return image;
}

void* CutImage(void* image, int x, int y, int width, int height) {
  auto* source = static_cast<GdkPixbuf*>(image);
  if (!source || x < 0 || y < 0 || width < 1 || height < 1) return nullptr;
  // The far edge may touch the sheet's: at 64 wide, x 48 with width 16 passes and width 17 gives
  // null.
  if (x + width > gdk_pixbuf_get_width(source) || y + height > gdk_pixbuf_get_height(source)) return nullptr;
  GdkPixbuf* part = gdk_pixbuf_new_subpixbuf(source, x, y, width, height);
  if (!part) return nullptr;
  // A copy of its own, so that it outlives the sheet.
  GdkPixbuf* copy = gdk_pixbuf_copy(part);
  g_object_unref(part);
  return copy;
}

int ImageWidth(void* image) { return image ? gdk_pixbuf_get_width(static_cast<GdkPixbuf*>(image)) : 0; }

int ImageHeight(void* image) { return image ? gdk_pixbuf_get_height(static_cast<GdkPixbuf*>(image)) : 0; }

void ReleaseImage(void** image) {
  if (*image) g_object_unref(*image);
  *image = nullptr;
}

}  // namespace skin
