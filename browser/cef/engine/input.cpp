/*
 * Turns the engine's key and mouse events into the JSON parameter objects that the DevTools
 * protocol takes. A key event is first looked up in a fixed table of US keys, by X11 keycode and
 * then by Windows key code, and the row found supplies the DOM key, code and location that the
 * event itself lacks. Flag words are translated bit by bit, since the two sides number their
 * modifiers and buttons differently. Nothing here keeps state: each call works from its arguments
 * and the constant table.
 */
#include "browser/cef/engine/input.h"

#include "browser/cef/engine/devtools.h"
#include "core/strw.h"

namespace browser::cef::engine {

namespace {

// A US layout, which is what the protocol's DOM codes name.
constexpr KeyInfo kKeys[] = {
    {9, "Escape", "Escape", "Escape", 0x1B, 0},
    {10, "Digit1", "1", "!", 0x31, 0},
    {11, "Digit2", "2", "@", 0x32, 0},
    {12, "Digit3", "3", "#", 0x33, 0},
    {13, "Digit4", "4", "$", 0x34, 0},
    {14, "Digit5", "5", "%", 0x35, 0},
    {15, "Digit6", "6", "^", 0x36, 0},
    {16, "Digit7", "7", "&", 0x37, 0},
    {17, "Digit8", "8", "*", 0x38, 0},
    {18, "Digit9", "9", "(", 0x39, 0},
    {19, "Digit0", "0", ")", 0x30, 0},
    {20, "Minus", "-", "_", 0xBD, 0},
    {21, "Equal", "=", "+", 0xBB, 0},
    {22, "Backspace", "Backspace", "Backspace", 0x08, 0},
    {23, "Tab", "Tab", "Tab", 0x09, 0},
    {24, "KeyQ", "q", "Q", 0x51, 0},
    {25, "KeyW", "w", "W", 0x57, 0},
    {26, "KeyE", "e", "E", 0x45, 0},
    {27, "KeyR", "r", "R", 0x52, 0},
    {28, "KeyT", "t", "T", 0x54, 0},
    {29, "KeyY", "y", "Y", 0x59, 0},
    {30, "KeyU", "u", "U", 0x55, 0},
    {31, "KeyI", "i", "I", 0x49, 0},
    {32, "KeyO", "o", "O", 0x4F, 0},
    {33, "KeyP", "p", "P", 0x50, 0},
    {34, "BracketLeft", "[", "{", 0xDB, 0},
    {35, "BracketRight", "]", "}", 0xDD, 0},
    {36, "Enter", "Enter", "Enter", 0x0D, 0},
    {37, "ControlLeft", "Control", "Control", 0x11, 1},
    {38, "KeyA", "a", "A", 0x41, 0},
    {39, "KeyS", "s", "S", 0x53, 0},
    {40, "KeyD", "d", "D", 0x44, 0},
    {41, "KeyF", "f", "F", 0x46, 0},
    {42, "KeyG", "g", "G", 0x47, 0},
    {43, "KeyH", "h", "H", 0x48, 0},
    {44, "KeyJ", "j", "J", 0x4A, 0},
    {45, "KeyK", "k", "K", 0x4B, 0},
    {46, "KeyL", "l", "L", 0x4C, 0},
    {47, "Semicolon", ";", ":", 0xBA, 0},
    {48, "Quote", "'", "\"", 0xDE, 0},
    {49, "Backquote", "`", "~", 0xC0, 0},
    {50, "ShiftLeft", "Shift", "Shift", 0x10, 1},
    {51, "Backslash", "\\", "|", 0xDC, 0},
    {52, "KeyZ", "z", "Z", 0x5A, 0},
    {53, "KeyX", "x", "X", 0x58, 0},
    {54, "KeyC", "c", "C", 0x43, 0},
    {55, "KeyV", "v", "V", 0x56, 0},
    {56, "KeyB", "b", "B", 0x42, 0},
    {57, "KeyN", "n", "N", 0x4E, 0},
    {58, "KeyM", "m", "M", 0x4D, 0},
    {59, "Comma", ",", "<", 0xBC, 0},
    {60, "Period", ".", ">", 0xBE, 0},
    {61, "Slash", "/", "?", 0xBF, 0},
    {62, "ShiftRight", "Shift", "Shift", 0x10, 2},
    {63, "NumpadMultiply", "*", "*", 0x6A, 3},
    {64, "AltLeft", "Alt", "Alt", 0x12, 1},
    {65, "Space", " ", " ", 0x20, 0},
    {66, "CapsLock", "CapsLock", "CapsLock", 0x14, 0},
    {67, "F1", "F1", "F1", 0x70, 0},
    {68, "F2", "F2", "F2", 0x71, 0},
    {69, "F3", "F3", "F3", 0x72, 0},
    {70, "F4", "F4", "F4", 0x73, 0},
    {71, "F5", "F5", "F5", 0x74, 0},
    {72, "F6", "F6", "F6", 0x75, 0},
    {73, "F7", "F7", "F7", 0x76, 0},
    {74, "F8", "F8", "F8", 0x77, 0},
    {75, "F9", "F9", "F9", 0x78, 0},
    {76, "F10", "F10", "F10", 0x79, 0},
    {77, "NumLock", "NumLock", "NumLock", 0x90, 0},
    {78, "ScrollLock", "ScrollLock", "ScrollLock", 0x91, 0},
    {79, "Numpad7", "7", "7", 0x67, 3},
    {80, "Numpad8", "8", "8", 0x68, 3},
    {81, "Numpad9", "9", "9", 0x69, 3},
    {82, "NumpadSubtract", "-", "-", 0x6D, 3},
    {83, "Numpad4", "4", "4", 0x64, 3},
    {84, "Numpad5", "5", "5", 0x65, 3},
    {85, "Numpad6", "6", "6", 0x66, 3},
    {86, "NumpadAdd", "+", "+", 0x6B, 3},
    {87, "Numpad1", "1", "1", 0x61, 3},
    {88, "Numpad2", "2", "2", 0x62, 3},
    {89, "Numpad3", "3", "3", 0x63, 3},
    {90, "Numpad0", "0", "0", 0x60, 3},
    {91, "NumpadDecimal", ".", ".", 0x6E, 3},
    {94, "IntlBackslash", "<", ">", 0xE2, 0},
    {95, "F11", "F11", "F11", 0x7A, 0},
    {96, "F12", "F12", "F12", 0x7B, 0},
    {104, "NumpadEnter", "Enter", "Enter", 0x0D, 3},
    {105, "ControlRight", "Control", "Control", 0x11, 2},
    {106, "NumpadDivide", "/", "/", 0x6F, 3},
    {107, "PrintScreen", "PrintScreen", "PrintScreen", 0x2C, 0},
    {108, "AltRight", "Alt", "Alt", 0x12, 2},
    {110, "Home", "Home", "Home", 0x24, 0},
    {111, "ArrowUp", "ArrowUp", "ArrowUp", 0x26, 0},
    {112, "PageUp", "PageUp", "PageUp", 0x21, 0},
    {113, "ArrowLeft", "ArrowLeft", "ArrowLeft", 0x25, 0},
    {114, "ArrowRight", "ArrowRight", "ArrowRight", 0x27, 0},
    {115, "End", "End", "End", 0x23, 0},
    {116, "ArrowDown", "ArrowDown", "ArrowDown", 0x28, 0},
    {117, "PageDown", "PageDown", "PageDown", 0x22, 0},
    {118, "Insert", "Insert", "Insert", 0x2D, 0},
    {119, "Delete", "Delete", "Delete", 0x2E, 0},
    {127, "Pause", "Pause", "Pause", 0x13, 0},
    {133, "MetaLeft", "Meta", "Meta", 0x5B, 1},
    {134, "MetaRight", "Meta", "Meta", 0x5C, 2},
    {135, "ContextMenu", "ContextMenu", "ContextMenu", 0x5D, 0},
};

// Tells the keys that Caps Lock affects. Named keys such as "Enter" begin with a capital and fail
// the range test, and the check for a terminator at key[1] admits one-character keys only.
bool IsLetterKey(const KeyInfo& k) { return k.key[0] >= 'a' && k.key[0] <= 'z' && k.key[1] == 0; }

}  // namespace

// The keycode is tried first because it tells twin keys apart: 62 finds ShiftRight, while the
// Windows code 0x10 alone stops at ShiftLeft, the earlier row. The pointer answered leads into the
// constant table, so nobody frees it.
const KeyInfo* FindKey(int native_key_code, int windows_key_code) {
  if (native_key_code > 0)
    for (const auto& k : kKeys)
      if (k.keycode == native_key_code) return &k;
  // Reached when the keycode is zero, negative or not in the table. Row order decides among keys
  // that share a code: 0x0D answers Enter (36), not NumpadEnter (104), so moving rows changes this
  // result.
  if (windows_key_code > 0)
    for (const auto& k : kKeys)
      if (k.windows_key_code == windows_key_code) return &k;
  return nullptr;
}

// Builds the mask from zero, so flags without a protocol bit, such as Caps Lock, drop out. Control
// with Shift gives 2 | 8 = 10.
int ProtocolModifiers(uint32_t flags) {
  int m = 0;
  if (flags & EVENTFLAG_ALT_DOWN) m |= 1;
  if (flags & EVENTFLAG_CONTROL_DOWN) m |= 2;
  if (flags & EVENTFLAG_COMMAND_DOWN) m |= 4;
  if (flags & EVENTFLAG_SHIFT_DOWN) m |= 8;
  return m;
}

// These are mask bits, not the button numbers MouseEventParams takes: the middle button is bit 4
// here but index 1 there. Left and middle held together give 5.
int ProtocolButtons(uint32_t flags) {
  int b = 0;
  if (flags & EVENTFLAG_LEFT_MOUSE_BUTTON) b |= 1;
  if (flags & EVENTFLAG_RIGHT_MOUSE_BUTTON) b |= 2;
  if (flags & EVENTFLAG_MIDDLE_MOUSE_BUTTON) b |= 4;
  return b;
}

// Writes the object field by field, leaving out what does not apply. For a character event the key
// comes from the typed text, for the others from the table, so "key" is never written twice.
std::string KeyEventParams(const cef_key_event_t& event) {
  const KeyInfo* info = FindKey(event.native_key_code, event.windows_key_code);
  // Stands for every type other than key-up and character. A raw key-down carries no text; the
  // text goes out with the character event.
  const char* type = "rawKeyDown";
  switch (event.type) {
    case KEYEVENT_KEYUP:
      type = "keyUp";
      break;
    case KEYEVENT_CHAR:
      type = "char";
      break;
    default:
      break;
  }
  std::string p = "{\"type\":\"";
  p += type;
  p += "\",\"modifiers\":" + std::to_string(ProtocolModifiers(event.modifiers));
  std::string text;
  if (event.character) text = core::FromUtf16(std::u16string_view(&event.character, 1));
  if (event.type == KEYEVENT_CHAR) {
    // A control character (Enter, Backspace...) types nothing.
    if (!text.empty() && static_cast<unsigned char>(text[0]) >= 0x20 && text[0] != 0x7f) {
      p += ",\"text\":" + JsonQuote(text) + ",\"unmodifiedText\":" + JsonQuote(text);
      p += ",\"key\":" + JsonQuote(text);
    } else if (event.character == '\r') {
      // Enter is the one control character that still carries text: the page needs the carriage
      // return to break a line or submit a form. The doubled backslash puts the JSON escape \r
      // into the string, not a raw control byte.
      p += ",\"text\":\"\\r\",\"unmodifiedText\":\"\\r\",\"key\":\"Enter\"";
    }
  }
  if (info) {
    bool shift = (event.modifiers & EVENTFLAG_SHIFT_DOWN) != 0;
    // Caps Lock inverts Shift for letters only: KeyQ with Caps Lock gives "Q", with both gives
    // "q", while Digit1 with Caps Lock stays "1".
    if (IsLetterKey(*info) && (event.modifiers & EVENTFLAG_CAPS_LOCK_ON)) shift = !shift;
    if (event.type != KEYEVENT_CHAR) p += ",\"key\":" + JsonQuote(shift ? info->shifted : info->key);
    p += ",\"code\":" + JsonQuote(info->code);
    // The event's own code wins over the table's, which fills in only when the event has zero.
    p += ",\"windowsVirtualKeyCode\":" + std::to_string(event.windows_key_code ? event.windows_key_code
                                                                                 : info->windows_key_code);
    p += ",\"location\":" + std::to_string(info->location);
    if (info->location == 3) p += ",\"isKeypad\":true";
  } else if (event.windows_key_code) {
    p += ",\"windowsVirtualKeyCode\":" + std::to_string(event.windows_key_code);
  }
  // Chromium's own suggestion lists, which headless frames never show, take
  // these keys from the page when they name a native key: without it they
  // reach the page, and the list the engine draws there.
  const bool list_key = info && (info->windows_key_code == 0x21 || info->windows_key_code == 0x22 ||
                                 info->windows_key_code == 0x26 || info->windows_key_code == 0x28);
  // The test goes by the table's code, so ArrowDown (0x28) goes out without its keycode 116, while
  // Numpad2 (0x62) keeps 88.
  if (event.native_key_code && !list_key)
    p += ",\"nativeVirtualKeyCode\":" + std::to_string(event.native_key_code);
  if (event.modifiers & EVENTFLAG_IS_REPEAT) p += ",\"autoRepeat\":true";
  if (event.is_system_key) p += ",\"isSystemKey\":true";
  p += '}';
  return p;
}

std::string MouseEventParams(std::string_view type, const cef_mouse_event_t& event, int button, int click_count,
                             int delta_x, int delta_y) {
  // Indexed by the button argument, so the order must stay left 0, middle 1, right 2.
  static constexpr const char* kButtons[] = {"left", "middle", "right"};
  std::string p = "{\"type\":" + JsonQuote(type) + ",\"x\":" + std::to_string(event.x) +
                  ",\"y\":" + std::to_string(event.y) +
                  ",\"modifiers\":" + std::to_string(ProtocolModifiers(event.modifiers)) +
                  ",\"buttons\":" + std::to_string(ProtocolButtons(event.modifiers));
  p += ",\"button\":";
  // Any number outside 0 to 2 becomes "none", which suits a move or a wheel turn; the bounds test
  // must come before the array is indexed.
  p += button >= 0 && button <= 2 ? JsonQuote(kButtons[button]) : std::string("\"none\"");
  if (click_count > 0) p += ",\"clickCount\":" + std::to_string(click_count);
  // Only a wheel event carries the deltas; for other types the two arguments are ignored.
  if (type == "mouseWheel") p += ",\"deltaX\":" + std::to_string(delta_x) + ",\"deltaY\":" + std::to_string(delta_y);
  p += '}';
  return p;
}

}  // namespace browser::cef::engine
