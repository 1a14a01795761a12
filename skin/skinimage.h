#pragma once
// Bitmap images of the skin windows (sprite sheets and the icons cut from
// them), as plain pointers so that callers need no platform headers.

#include <cstdint>
#include <vector>

namespace skin {
// Null when the bytes are no image the platform decodes.
void* DecodeImage(const std::vector<uint8_t>& bytes);
// A new image of the rectangle; null when it does not lie inside.
void* CutImage(void* image, int x, int y, int width, int height);
int ImageWidth(void* image);
int ImageHeight(void* image);
// Drops the reference and clears *image (null is fine).
void ReleaseImage(void** image);
}  // namespace skin
