#pragma once
// A page's cursor image on a window: GTK's cursor from the image, for a
// window of the engine's browsers.

#include <string_view>

namespace browser::cef::engine {

// Sets the image (a PNG, base64) as the cursor of window's toplevel, with
// the hot spot; false (nothing changed) when window is no GTK widget or the
// image is not one.
bool SetImageCursor(void* window, std::string_view png_base64, int hot_x, int hot_y);

}  // namespace browser::cef::engine
