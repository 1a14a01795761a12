#pragma once
// Input events in the DevTools protocol's terms: the engine's key events
// (X11 keycodes, UTF-16 characters, event flags) and mouse events become
// Input.dispatchKeyEvent and Input.dispatchMouseEvent parameters.

#include <string>
#include <string_view>

#include "browser/cef/engine/cef.h"

namespace browser::cef::engine {

struct KeyInfo {
  int keycode;             // X11 (evdev + 8)
  const char* code;        // DOM code
  const char* key;         // DOM key, unshifted
  const char* shifted;     // DOM key with shift
  int windows_key_code;    // Windows virtual-key code
  int location;            // 0 standard, 1 left, 2 right, 3 numpad
};

// The key of an X11 keycode, else of a Windows key code; null when unknown.
const KeyInfo* FindKey(int native_key_code, int windows_key_code);
// The protocol's modifier bits (Alt 1, Control 2, Meta 4, Shift 8).
int ProtocolModifiers(uint32_t event_flags);
// The mouse buttons held ("buttons": left 1, right 2, middle 4).
int ProtocolButtons(uint32_t event_flags);
// Input.dispatchKeyEvent parameters (a JSON object).
std::string KeyEventParams(const cef_key_event_t& event);
// Input.dispatchMouseEvent parameters; type "mousePressed", "mouseReleased",
// "mouseMoved" or "mouseWheel".
std::string MouseEventParams(std::string_view type, const cef_mouse_event_t& event, int button, int click_count,
                             int delta_x, int delta_y);

}  // namespace browser::cef::engine
