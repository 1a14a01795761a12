/*
 * Decodes base64 images through GdkPixbuf into premultiplied BGRA bitmaps, with the pixel
 * conversion also callable by itself. Separately keeps one process-wide hook behind a mutex, which
 * one function replaces and another runs.
 */
#include "browser/cef/engine/paint.h"

#include <gdk-pixbuf/gdk-pixbuf.h>

#include <mutex>

#include "core/encoding.h"

namespace browser::cef::engine {

void RgbaToBgraPremultiplied(const unsigned char* rgba, int width, int height, int stride, bool has_alpha,
                             std::vector<unsigned char>* out) {
  out->resize(static_cast<size_t>(width) * height * 4);
  const int channels = has_alpha ? 4 : 3;
  unsigned char* d = out->data();
  for (int y = 0; y < height; ++y) {
    // Source rows may be padded, so each starts at a multiple of stride; the output has no
    // padding.
    const unsigned char* s = rgba + static_cast<size_t>(y) * stride;
    for (int x = 0; x < width; ++x, s += channels, d += 4) {
      const unsigned a = has_alpha ? s[3] : 255;
      // Rounded a * c / 255.
      auto mul = [a](unsigned c) { return static_cast<unsigned char>((c * a + 127) / 255); };
      // Red and blue swap places: RGBA 200, 100, 0, 128 becomes 0, 50, 100, 128.
      d[0] = mul(s[2]);
      d[1] = mul(s[1]);
      d[2] = mul(s[0]);
      d[3] = static_cast<unsigned char>(a);
    }
  }
}

bool DecodeImage(std::string_view base64, Bitmap* out) {
  std::vector<unsigned char> bytes = core::Base64::Decode(base64, false);
  if (bytes.empty()) return false;
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
  const bool wrote = gdk_pixbuf_loader_write(loader, bytes.data(), bytes.size(), nullptr);
  // Closed once whatever happened, so that the loader can go.
  const bool closed = gdk_pixbuf_loader_close(loader, nullptr);
  bool ok = wrote && closed;
  // The loader owns the pixbuf, so the pixels must be converted before the loader is released.
  GdkPixbuf* pixbuf = ok ? gdk_pixbuf_loader_get_pixbuf(loader) : nullptr;
  if (pixbuf && gdk_pixbuf_get_bits_per_sample(pixbuf) == 8 &&
      gdk_pixbuf_get_colorspace(pixbuf) == GDK_COLORSPACE_RGB) {
    // Only a success writes to out; a failure leaves it as it was.
    out->width = gdk_pixbuf_get_width(pixbuf);
    out->height = gdk_pixbuf_get_height(pixbuf);
    RgbaToBgraPremultiplied(gdk_pixbuf_read_pixels(pixbuf), out->width, out->height,
                            gdk_pixbuf_get_rowstride(pixbuf), gdk_pixbuf_get_has_alpha(pixbuf), &out->bgra);
  } else {
    ok = false;
  }
  g_object_unref(loader);
  return ok;
}

namespace {

std::mutex g_hook_mutex;
std::function<void()> g_decode_hook;

}  // namespace

// An empty function removes the hook.
void internal::SetFrameDecodeHook(std::function<void()> hook) {
  std::lock_guard<std::mutex> lock(g_hook_mutex);
  g_decode_hook = std::move(hook);
}

void internal::RunFrameDecodeHook() {
  std::function<void()> hook;
  {
    std::lock_guard<std::mutex> lock(g_hook_mutex);
    // Copied under the lock but called after it, so a hook may itself set another without
    // deadlock.
    hook = g_decode_hook;
  }
  if (hook) hook();
}

}  // namespace browser::cef::engine
