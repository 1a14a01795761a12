#pragma once
// Off-screen frames: Chromium's screencast and screenshot images (PNG or
// JPEG, base64) decoded to the engine's paint format, BGRA with
// premultiplied alpha, rows top-down without padding.

#include <functional>
#include <string_view>
#include <vector>

namespace browser::cef::engine {

struct Bitmap {
  int width = 0;
  int height = 0;
  std::vector<unsigned char> bgra;
};

// False when the data is not an image.
bool DecodeImage(std::string_view base64, Bitmap* out);
// RGBA (straight alpha, rows of stride bytes) to premultiplied BGRA.
void RgbaToBgraPremultiplied(const unsigned char* rgba, int width, int height, int stride, bool has_alpha,
                             std::vector<unsigned char>* out);

namespace internal {
// Test seam: runs on the thread that decodes a page's frame, before it does
// (empty: nothing).
void SetFrameDecodeHook(std::function<void()> hook);
void RunFrameDecodeHook();
}  // namespace internal

}  // namespace browser::cef::engine
