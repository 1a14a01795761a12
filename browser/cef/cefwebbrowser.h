#pragma once
// The Chromium browser host: skin pages in windowless Chromium pages. Its
// table fills the web browser interface. Init starts the engine (or, in a
// process started with --type, runs the engine's child to its end), Remove
// stops it; every skin window gets one browser record, whose client handler
// owns the window's Chromium browser, and every per-window operation is
// handed on to that browser, its host or its frames. Main thread only: it
// is the engine's UI thread.

#include <cstdint>
#include <string>
#include <string_view>

#include "browser/cef/engine/cef.h"

struct WebBrowserInterface;

inline constexpr uint32_t kCEFWebBrowserClassId = 0x5dcec48a;

namespace browser::cef {

class ClientHandler;
class ClientHandlerDelegate;

// The lowest Chromium major the host runs on: the first whose headless
// mode is the full browser the engine layer drives.
inline constexpr int kMinimumEngineMajor = 112;

// The host's operation table.
const WebBrowserInterface* GetInterface();

// The engine's root cache folder for an application name:
// "<user app data>/<name>/CEF/User Data" ("<user app data>/CEF/User Data"
// for an empty name); empty when there is no user application-data folder.
std::string GetUserDataDirectory(std::string_view name);

namespace internal {

// Test seam: what makes a record's client handler at Embed (null restores
// ClientHandler::Create).
using ClientHandlerFactory = ClientHandler* (*)(ClientHandlerDelegate* delegate, void* skinWindow);
void SetClientHandlerFactory(ClientHandlerFactory factory);

// The record's client handler (borrowed), null before Embed and after the
// browser closed.
ClientHandler* GetClientHandler(void* handle);
// The record as the client handler sees it.
ClientHandlerDelegate* GetDelegate(void* handle);

// The skin window whose main browser is browser (borrowed), or null: what
// the interop checks a create against.
void* WindowOfBrowser(cef_browser_t* browser);

// The engine's event flags for the interface's modifier bits: a mouse event
// carries at most one button (left, else right, else middle) and no caps
// lock; a key event no button.
uint32_t MouseEventFlags(int modifiers);
uint32_t KeyEventFlags(int modifiers);

// The browser settings of a skin window's configuration.
cef_browser_settings_t BrowserSettings(void* windowConfig);

// The engine settings of this process's switches and the application
// configuration; the strings set are the caller's (ClearEngineSettings).
cef_settings_t EngineSettings();
void ClearEngineSettings(cef_settings_t& settings);

}  // namespace internal
}  // namespace browser::cef
