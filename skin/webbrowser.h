#pragma once
// The web browser interface: the one process-wide table of browser
// operations through which the skin drives its page views. A browser host
// fills a constant WebBrowserInterface, the application shell installs it
// once with WebBrowser_Init, and the skin windows, their views and the
// shell's message pump call it only through the WebBrowser_* functions
// below, which check the table and the handle, write one debug line per
// forwarded call while the "WebBrowser" component is verbose, and forward.
//
// The layout of the table is the contract with every host: never move,
// remove or reuse a slot.
//
// Key arguments on Linux, the same for the view and every host:
//   virtualKey  the X11 hardware keycode of the key (evdev code + 8);
//   character   the first UTF-16 unit of the key's text, 0 when none;
//   extended    the key's text without modifiers is not empty.
// The keypad bit is set for the GDK_KEY_KP_* keyvals; Super is "command".
//
// Main thread only; nothing here is locked.

#include <cstddef>

// One rendered frame of an off-screen page: width × height pixels of 32
// bits (blue, green, red, premultiplied alpha), rows top-down, stride
// width × 4; valid only during the call.
using WebBrowserViewChangeFunction = bool (*)(void* user, const void* pixels, int byteCount, int width, int height);

struct WebBrowserInterface {
  bool (*Embed)(void* handle, void* skinWindow, void* config);
  bool (*CheckEmbed)(void* handle);
  void* Reserved;  // always null, never called
  bool (*Unembed)(void* handle);
  bool (*Navigate)(void* handle, const char* url);
  bool (*NotifyMoveOrResizeStarted)(void* handle, int x, int y);
  bool (*Hide)(void* handle);
  bool (*Show)(void* handle);
  bool (*SetSize)(void* handle, int width, int height);
  bool (*SetDPI)(void* handle, int dpiX, int dpiY);
  bool (*WasHidden)(void* handle, bool hidden);
  bool (*Invalidate)(void* handle);
  bool (*SetMouseCursorChangeEnabled)(void* handle, bool enabled);
  bool (*IsMouseCursorChangeEnabled)(void* handle);
  bool (*SetCursor)(void* handle, const char* name);
  bool (*SimulateFocus)(void* handle, bool focused);
  bool (*SimulateCaptureLost)(void* handle);
  bool (*SimulateKeyDown)(void* handle, int virtualKey, int character, bool extended, int modifiers);
  bool (*SimulateKeyUp)(void* handle, int virtualKey, int character, bool extended, int modifiers);
  bool (*SimulateCharacter)(void* handle, int virtualKey, int character, bool extended, int modifiers);
  bool (*SimulateMouseMove)(void* handle, int x, int y, int modifiers, bool leave);
  bool (*SimulateMouseDown)(void* handle, int x, int y, int modifiers);
  bool (*SimulateMouseUp)(void* handle, int x, int y, int modifiers);
  bool (*SimulateMouseWheel)(void* handle, int x, int y, int delta);
  bool (*SimulateUndo)(void* handle);
  bool (*SimulateRedo)(void* handle);
  bool (*SimulateCut)(void* handle);
  bool (*SimulateCopy)(void* handle);
  bool (*SimulatePaste)(void* handle);
  bool (*SimulateSelectAll)(void* handle);
  bool (*ExecuteScript)(void* handle, const char* callbackName, const char* payload);
  bool (*SetViewChangeCallback)(void* handle, void* user, WebBrowserViewChangeFunction callback);
  void* (*Create)();
  // Drops the caller's reference and clears *handle.
  bool (*Release)(void** handle);
  bool (*RunMessagePump)();
  bool (*QuitMessagePump)();
  bool (*Init)(const char* enginePath);
  bool (*Remove)();
};

inline constexpr int kWebBrowserInterfaceSlots = 38;
static_assert(sizeof(WebBrowserInterface) == kWebBrowserInterfaceSlots * sizeof(void*));
static_assert(offsetof(WebBrowserInterface, Reserved) == 2 * sizeof(void*));
static_assert(offsetof(WebBrowserInterface, SimulateKeyDown) == 17 * sizeof(void*));
static_assert(offsetof(WebBrowserInterface, ExecuteScript) == 30 * sizeof(void*));
static_assert(offsetof(WebBrowserInterface, Create) == 32 * sizeof(void*));
static_assert(offsetof(WebBrowserInterface, Remove) == 37 * sizeof(void*));

// Modifier bits of every Simulate* call.
namespace web_browser_modifier {
inline constexpr int kLeftButton = 0x001;
inline constexpr int kMiddleButton = 0x002;
inline constexpr int kRightButton = 0x004;
inline constexpr int kShift = 0x008;
inline constexpr int kAlt = 0x010;
inline constexpr int kControl = 0x020;
inline constexpr int kCommand = 0x040;
inline constexpr int kKeypad = 0x080;
inline constexpr int kFunction = 0x100;
inline constexpr int kCapsLock = 0x200;
}  // namespace web_browser_modifier

// The button a host delivers for a press or release: left, then right, then
// middle; 0 when no button bit is set (the host then does nothing and
// answers false).
int WebBrowser_ButtonFromModifiers(int modifiers);

// Installs the table (null aborts) and starts the engine with the table's
// Init; the verbose flag is read here.
bool WebBrowser_Init(const WebBrowserInterface* table, const char* enginePath);
// Shuts the engine down and forgets the table; true also without one.
bool WebBrowser_Remove();

// The functions below abort while no table is installed, except Create
// (null), Release (false) and QuitMessagePump (true).
void* WebBrowser_Create();
bool WebBrowser_Release(void** handle);
bool WebBrowser_RunMessagePump();
bool WebBrowser_QuitMessagePump();

bool WebBrowser_CheckEmbed(void* handle);
// True at once when already embedded.
bool WebBrowser_Embed(void* handle, void* skinWindow, void* config);
// True without calling the host for a null or not embedded handle.
bool WebBrowser_Unembed(void* handle);

// False for a null or not embedded handle.
bool WebBrowser_Navigate(void* handle, const char* url);
bool WebBrowser_SetSize(void* handle, int width, int height);
bool WebBrowser_SimulateFocus(void* handle, bool focused);
bool WebBrowser_SimulateCaptureLost(void* handle);
bool WebBrowser_SimulateKeyDown(void* handle, int virtualKey, int character, bool extended, int modifiers);
bool WebBrowser_SimulateKeyUp(void* handle, int virtualKey, int character, bool extended, int modifiers);
bool WebBrowser_SimulateCharacter(void* handle, int virtualKey, int character, bool extended, int modifiers);
bool WebBrowser_SimulateMouseMove(void* handle, int x, int y, int modifiers, bool leave);
bool WebBrowser_SimulateMouseDown(void* handle, int x, int y, int modifiers);
bool WebBrowser_SimulateMouseUp(void* handle, int x, int y, int modifiers);
bool WebBrowser_SimulateMouseWheel(void* handle, int x, int y, int delta);
bool WebBrowser_SimulateUndo(void* handle);
bool WebBrowser_SimulateRedo(void* handle);
bool WebBrowser_SimulateCut(void* handle);
bool WebBrowser_SimulateCopy(void* handle);
bool WebBrowser_SimulatePaste(void* handle);
bool WebBrowser_SimulateSelectAll(void* handle);
// Not logged: payloads are page data.
bool WebBrowser_ExecuteScript(void* handle, const char* callbackName, const char* payload);
// False for a null handle; no embed check.
bool WebBrowser_SetViewChangeCallback(void* handle, void* user, WebBrowserViewChangeFunction callback);
