/*
 * Fills the program's web browser table with functions that drive Chromium. A handle points to a
 * record whose first member is the class header; Embed gives the record a client handler and a
 * browser, and later calls reach the browser through that handler. Without a browser, most input
 * and display calls do nothing and answer true, while Navigate and Unembed answer false. Closing
 * ends in OnUnembed, which drops the handler, and the record itself lives until it is released.
 * Init must succeed before a browser is embedded, and Remove shuts the engine down.
 */
#include "browser/cef/cefwebbrowser.h"

#include <unistd.h>

#include <atomic>
#include <set>
#include <string>

#include "browser/cef/cefapp.h"
#include "browser/cef/cefinterop.h"
#include "browser/cef/clienthandler.h"
#include "browser/cef/engine/object.h"
#include "browser/cef/schemehandlerfactory.h"
#include "browser/cef/scopedrefptr.h"
#include "core/callback.h"
#include "core/class.h"
#include "core/cmdline.h"
#include "core/debug.h"
#include "core/dictionary.h"
#include "core/log.h"
#include "core/platform_path.h"
#include "skin/skinwindow.h"
#include "skin/webbrowser.h"
#include "workflow/workflowapp.h"

namespace browser::cef {
namespace {

namespace mod = web_browser_modifier;

// The engine's language list; the client handler sets the real
// Accept-Language header per request.
constexpr char kFakeLanguageList[] = "zz";

bool g_engine_loaded = false;  // this process loaded the engine in Init
// Null means Embed uses ClientHandler::Create.
std::atomic<internal::ClientHandlerFactory> g_factory{nullptr};

class CEFWebBrowser;

// What the client handler reports to, inside the record.
class Delegate final : public ClientHandlerDelegate {
 public:
  // Only stores the pointer: the record builds this member from its own address before its later
  // members exist.
  explicit Delegate(CEFWebBrowser* owner) : owner_(owner) {}
  void OnUnembed() override;
  void OnViewChange(ClientHandler* from, unsigned char* pixels, int byteCount, int width, int height) override;

 private:
  CEFWebBrowser* owner_;
};

// The header comes first: the handle is the record.
class CEFWebBrowser {
 public:
  ClassStruct header;
  Delegate delegate{this};
  ClientHandler* handler = nullptr;  // one reference; null before Embed and after OnUnembed
  cef_browser_settings_t settings{};
  // The size last given to SetSize, kept to drop repeats; Hide zeroes it so that the next call is
  // not taken for one.
  int last_width = 0;
  int last_height = 0;
  // Follows Hide and Show only, and makes SimulateFocus do nothing while set.
  bool hidden = false;
  CallbackBase view_change{};

  CEFWebBrowser();
  ~CEFWebBrowser();

  void OnUnembed();
  void OnViewChange(unsigned char* pixels, int byteCount, int width, int height);

  // Empty without a handler, so a caller that finds a host may also use self->handler.
  ScopedRefPtr<cef_browser_host_t> Host() const {
    return ScopedRefPtr<cef_browser_host_t>(handler ? handler->GetBrowserHost() : nullptr);
  }
  ScopedRefPtr<cef_browser_t> Browser() const {
    return ScopedRefPtr<cef_browser_t>(handler ? handler->GetBrowser() : nullptr);
  }
};

// The records that have a client handler, for the interop's window check.
std::set<CEFWebBrowser*>& Embedded() {
  // Embed inserts a record, and both OnUnembed and the destructor erase it, so a record found here
  // has a handler and has not been deleted.
  static std::set<CEFWebBrowser*> records;
  return records;
}

void Delegate::OnUnembed() { owner_->OnUnembed(); }
void Delegate::OnViewChange(ClientHandler*, unsigned char* pixels, int byteCount, int width, int height) {
  owner_->OnViewChange(pixels, byteCount, width, height);
}

// The destroy function the constructor registers in the header. The caller's handle is cleared
// before the record goes.
bool DeleteRecord(void** handle) {
  auto* self = static_cast<CEFWebBrowser*>(*handle);
  *handle = nullptr;
  delete self;
  return true;
}

CEFWebBrowser::CEFWebBrowser() { header.Init(kCEFWebBrowserClassId, DeleteRecord); }

// Covers a record released while still embedded. After OnUnembed the erase finds nothing and
// handler is already null, so the reference is not dropped twice.
CEFWebBrowser::~CEFWebBrowser() {
  Embedded().erase(this);
  if (handler) handler->Release();
  CallbackBase_Clear(&view_change);
}

void CEFWebBrowser::OnUnembed() {
  if (handler) {
    Embedded().erase(this);
    // The field is cleared before the reference is dropped, so anything that runs during Release
    // already sees the record as not embedded. A second OnUnembed then does nothing.
    ClientHandler* old = handler;
    handler = nullptr;
    old->Release();
  }
  // The scheme factories stay: every window shares them, and they go when
  // the engine is removed.
}

void CEFWebBrowser::OnViewChange(unsigned char* pixels, int byteCount, int width, int height) {
  // An empty view is not passed on, so the callback can count on a width and height of at least 1.
  if (width < 1 || height < 1) return;
  void* user = nullptr;
  void* function = nullptr;
  if (!CallbackBase_GetReal(&view_change, &user, &function) || !function) return;
  // The callback is stored as a plain pointer; this type must stay the one SetViewChangeCallback
  // accepts, or the call goes out with the wrong arguments.
  reinterpret_cast<WebBrowserViewChangeFunction>(function)(user, pixels, byteCount, width, height);
}

// The handle is the record's header.
CEFWebBrowser* Record(void* handle) {
  // The class check comes before the cast, which is right only while header stays the record's
  // first member.
  core::CheckHandle(handle, kCEFWebBrowserClassId);
  return static_cast<CEFWebBrowser*>(handle);
}

bool SwitchSet(std::string_view name) { return CommandLine_IsFieldSet(nullptr, name); }

// A missing configuration, a missing key and a stored false all answer false.
bool ConfigTrue(void* config, const char* path) {
  bool on = false;
  return config && Dictionary_GetBooleanByPath(config, path, &on) && on;
}

// Only chooses which line Embed logs; the browser is created off-screen either way.
bool Windowless() { return SwitchSet("cef-windowless") || ConfigTrue(WorkflowApp_GetConfigHandle(), "cef.offscreenRender"); }

// The configuration text at path, macro-expanded.
std::string ExpandedConfig(void* config, const char* path) {
  if (!config) return {};
  const auto& text = Dictionary_GetStringByPath(config, path);
  return text ? WorkflowApp_ExpandString(*text) : std::string();
}

// The converted copy belongs to target. For the engine settings, ClearEngineSettings frees it.
void SetString(cef_string_t* target, std::string_view text) {
  cef_string_utf8_to_utf16(text.data(), text.size(), target);
}

// ---- The table.

bool Embed(void* handle, void* skinWindow, void* windowConfig) {
  CEFWebBrowser* self = Record(handle);
  // Embedding twice is a success that changes nothing: the first window and its settings stay.
  if (self->handler) return true;
  const internal::ClientHandlerFactory factory = g_factory.load();
  self->handler = factory ? factory(&self->delegate, skinWindow) : ClientHandler::Create(&self->delegate, skinWindow);
  if (!self->handler) {
    core::LogError("WebBrowser - no client handler for the window");
    return false;
  }
  Embedded().insert(self);
  // Kept in the record because the browser is created from this copy below.
  self->settings = internal::BrowserSettings(windowConfig);
  self->handler->showDeveloperTools_ = ConfigTrue(WorkflowApp_GetConfigHandle(), "showDeveloperTools");

  // Without a skin window the size stays 0 by 0 and the parent handle is null.
  int width = 0, height = 0;
  if (skinWindow) SkinWindow_GetSize(skinWindow, &width, &height);
  // Chromium cannot be placed inside another window: every browser renders
  // off-screen into the skin window's view.
  if (Windowless()) core::LogWarning("CEF windowless rendering enabled");
  else core::LogDebug("WebBrowser - windowed browsers are not available; rendering off-screen");
  cef_window_info_t* info = CEFApp::InitWindowInfo(skinWindow ? SkinWindow_GetBasicWindowHandle(skinWindow) : nullptr,
                                                   width, height, ChildType::kWindowless, "CefBrowserWindow");
  cef_client_t* client = self->handler->GetClient();
  // The browser starts on an empty page; the real address comes later through Navigate.
  const engine::CefString url("about:blank");
  ScopedRefPtr<cef_browser_t> browser(
      cef_browser_host_create_browser_sync(info, client, url.get(), &self->settings, nullptr, nullptr));
  // The creation call has returned by now, so the window description is no longer needed, whether
  // or not a browser came back.
  CEFApp::FreeWindowInfo(info);
  // The handler keeps a reference of its own.
  self->handler->SetBrowser(browser.get());
  return true;
}

bool CheckEmbed(void* handle) {
  CEFWebBrowser* self = Record(handle);
  // Asks for the browser and not just the handler, since Embed sets the handler before any browser
  // exists.
  return static_cast<bool>(self->Browser());
}

// Starts the closing and does not wait for it: the handler stays in the record until OnUnembed is
// reported. Answers false when there is no browser host to close.
bool Unembed(void* handle) {
  CEFWebBrowser* self = Record(handle);
  ScopedRefPtr<cef_browser_host_t> host = self->Host();
  if (!host) return false;
  // Cleared first, so that frames painted while the browser closes no longer reach the skin's
  // view.
  CallbackBase_Clear(&self->view_change);
  host->close_dev_tools(host.get());
  // The 1 forces the close, so the page cannot hold it up with a prompt about leaving.
  host->close_browser(host.get(), 1);
  return true;
}

// Loads into the main frame, whichever frame has the focus. A null address is loaded as empty
// text.
bool Navigate(void* handle, const char* url) {
  CEFWebBrowser* self = Record(handle);
  ScopedRefPtr<cef_browser_t> browser = self->Browser();
  if (!browser) return false;
  ScopedRefPtr<cef_frame_t> frame(browser->get_main_frame(browser.get()));
  if (!frame) return false;
  const engine::CefString text(url ? url : "");
  frame->load_url(frame.get(), text.get());
  return true;
}

bool NotifyMoveOrResizeStarted(void* handle, int, int) {
  CEFWebBrowser* self = Record(handle);
  if (ScopedRefPtr<cef_browser_host_t> host = self->Host()) host->notify_move_or_resize_started(host.get());
  return true;
}

bool Hide(void* handle) {
  CEFWebBrowser* self = Record(handle);
  if (!self->handler) return true;
  // The next SetSize always reaches the engine.
  self->last_width = self->last_height = 0;
  ScopedRefPtr<cef_browser_host_t> host = self->Host();
  if (!host) return true;
  // Focus is taken away on each call, but was_hidden is sent only on a change: two Hides in a row
  // send it once.
  host->set_focus(host.get(), 0);
  if (!self->hidden) {
    self->hidden = true;
    host->was_hidden(host.get(), 1);
  }
  return true;
}

bool Show(void* handle) {
  CEFWebBrowser* self = Record(handle);
  ScopedRefPtr<cef_browser_host_t> host = self->Host();
  if (!host) return true;
  // The reverse order of Hide: the browser is made visible before it gets the focus.
  if (self->hidden) {
    host->was_hidden(host.get(), 0);
    self->hidden = false;
  }
  host->set_focus(host.get(), 1);
  return true;
}

bool SetSize(void* handle, int width, int height) {
  CEFWebBrowser* self = Record(handle);
  // A repeat of the last size is dropped: after 800 by 600, the same size again returns here.
  // After Hide the stored size is zero, so 800 by 600 goes through once more. A zero width is
  // never treated as a repeat.
  if (self->handler && width == self->last_width && self->last_height != 0 && width != 0 &&
      height == self->last_height)
    return true;
  self->last_width = width;
  self->last_height = height;
  // No size is passed: was_resized makes the engine ask the client for its view size again.
  if (ScopedRefPtr<cef_browser_host_t> host = self->Host()) host->was_resized(host.get());
  return true;
}

bool SetDPI(void* handle, int dpi, int) {
  CEFWebBrowser* self = Record(handle);
  if (!self->handler) return true;
  // 96 DPI gives a scale of 1.0 and 144 gives 1.5. It must be set before the notification, which
  // makes the engine fetch the screen details anew.
  self->handler->scaleFactor_ = static_cast<double>(static_cast<float>(dpi) / 96.0f);
  if (ScopedRefPtr<cef_browser_host_t> host = self->Host()) host->notify_screen_info_changed(host.get());
  return true;
}

// Passes the state straight to the engine and leaves the record's hidden alone, so SimulateFocus
// keeps following the last Hide or Show.
bool WasHidden(void* handle, bool hidden) {
  CEFWebBrowser* self = Record(handle);
  if (ScopedRefPtr<cef_browser_host_t> host = self->Host()) host->was_hidden(host.get(), hidden ? 1 : 0);
  return true;
}

bool Invalidate(void* handle) {
  CEFWebBrowser* self = Record(handle);
  // PET_VIEW asks for a repaint of the page's view, not of its popup.
  if (ScopedRefPtr<cef_browser_host_t> host = self->Host()) host->invalidate(host.get(), PET_VIEW);
  return true;
}

bool SetMouseCursorChangeEnabled(void* handle, bool enabled) {
  CEFWebBrowser* self = Record(handle);
  // The handler stores the opposite sense. Without a handler the request is dropped, and
  // IsMouseCursorChangeEnabled answers true.
  if (self->handler) self->handler->cursorChangeDisabled_ = !enabled;
  return true;
}

bool IsMouseCursorChangeEnabled(void* handle) {
  CEFWebBrowser* self = Record(handle);
  return !self->handler || !self->handler->cursorChangeDisabled_;
}

// Checks the handle and ignores the cursor; the true answer does not mean that anything changed.
bool SetCursor(void* handle, const char*) {
  Record(handle);
  return true;
}

bool SimulateFocus(void* handle, bool focus) {
  CEFWebBrowser* self = Record(handle);
  // A hidden browser is not given the focus; Show does that itself once it is visible.
  if (self->hidden) return true;
  if (ScopedRefPtr<cef_browser_host_t> host = self->Host()) host->set_focus(host.get(), focus ? 1 : 0);
  return true;
}

bool SimulateCaptureLost(void* handle) {
  CEFWebBrowser* self = Record(handle);
  if (ScopedRefPtr<cef_browser_host_t> host = self->Host()) host->send_capture_lost_event(host.get());
  return true;
}

// The shared path of key down, key up and character, which differ only in type. Without a host the
// key is dropped and the answer is still true.
bool SendKey(void* handle, cef_key_event_type_t type, int keyCode, int character, bool extended, int modifiers) {
  CEFWebBrowser* self = Record(handle);
  ScopedRefPtr<cef_browser_host_t> host = self->Host();
  if (!host) return true;
  // Zeroed first, so the fields not set below reach the engine as 0.
  cef_key_event_t event{};
  event.type = type;
  event.modifiers = internal::KeyEventFlags(modifiers);
  event.native_key_code = keyCode;
  event.character = static_cast<cef_char16_t>(character);
  event.unmodified_character = static_cast<cef_char16_t>(extended ? 1 : 0);
  host->send_key_event(host.get(), &event);
  return true;
}

bool SimulateKeyDown(void* handle, int keyCode, int character, bool extended, int modifiers) {
  return SendKey(handle, KEYEVENT_KEYDOWN, keyCode, character, extended, modifiers);
}
bool SimulateKeyUp(void* handle, int keyCode, int character, bool extended, int modifiers) {
  return SendKey(handle, KEYEVENT_KEYUP, keyCode, character, extended, modifiers);
}
bool SimulateCharacter(void* handle, int keyCode, int character, bool extended, int modifiers) {
  return SendKey(handle, KEYEVENT_CHAR, keyCode, character, extended, modifiers);
}

// The event at the device position, in the page's logical pixels.
cef_mouse_event_t MouseEvent(const ClientHandler& handler, int x, int y, uint32_t flags) {
  // Converts the local copies in place, so the caller's device position is unchanged.
  handler.DeviceToLogical(x);
  handler.DeviceToLogical(y);
  cef_mouse_event_t event{};
  event.x = x;
  event.y = y;
  event.modifiers = flags;
  return event;
}

bool SimulateMouseMove(void* handle, int x, int y, int modifiers, bool leave) {
  CEFWebBrowser* self = Record(handle);
  ScopedRefPtr<cef_browser_host_t> host = self->Host();
  if (!host) return true;
  // The handler can be dereferenced because Host is empty without one.
  const cef_mouse_event_t event = MouseEvent(*self->handler, x, y, internal::MouseEventFlags(modifiers));
  host->send_mouse_move_event(host.get(), &event, leave ? 1 : 0);
  return true;
}

bool SendClick(void* handle, int x, int y, int modifiers, bool up) {
  CEFWebBrowser* self = Record(handle);
  ScopedRefPtr<cef_browser_host_t> host = self->Host();
  if (!host) return true;
  cef_mouse_button_type_t button;
  // The button is not an argument of its own but is read from the modifiers. When they name none,
  // nothing is sent and the answer is false, unlike the true given for a missing host.
  switch (WebBrowser_ButtonFromModifiers(modifiers)) {
    case mod::kLeftButton:
      button = MBT_LEFT;
      break;
    case mod::kRightButton:
      button = MBT_RIGHT;
      break;
    case mod::kMiddleButton:
      button = MBT_MIDDLE;
      break;
    default:
      return false;
  }
  const cef_mouse_event_t event = MouseEvent(*self->handler, x, y, internal::MouseEventFlags(modifiers));
  // The last argument is the click count, fixed at 1 for both press and release.
  host->send_mouse_click_event(host.get(), &event, button, up ? 1 : 0, 1);
  return true;
}

bool SimulateMouseDown(void* handle, int x, int y, int modifiers) { return SendClick(handle, x, y, modifiers, false); }
bool SimulateMouseUp(void* handle, int x, int y, int modifiers) { return SendClick(handle, x, y, modifiers, true); }

bool SimulateMouseWheel(void* handle, int x, int y, int delta) {
  CEFWebBrowser* self = Record(handle);
  ScopedRefPtr<cef_browser_host_t> host = self->Host();
  if (!host) return true;
  const cef_mouse_event_t event = MouseEvent(*self->handler, x, y, EVENTFLAG_NONE);
  // The 0 is the horizontal distance: delta scrolls vertically only, and no modifier keys go with
  // it.
  host->send_mouse_wheel_event(host.get(), &event, 0, delta);
  return true;
}

// An edit command on the browser's focused frame.
bool Edit(void* handle, void (*cef_frame_t::*command)(cef_frame_t*)) {
  CEFWebBrowser* self = Record(handle);
  ScopedRefPtr<cef_browser_t> browser = self->Browser();
  if (!browser) return true;
  ScopedRefPtr<cef_frame_t> frame(browser->get_focused_frame(browser.get()));
  // command picks one of the frame's function-pointer fields, so the frame is needed twice: to
  // read the field from and as the argument of the call. With no focused frame the command is
  // skipped.
  if (frame) (frame.get()->*command)(frame.get());
  return true;
}

bool SimulateUndo(void* handle) { return Edit(handle, &cef_frame_t::undo); }
bool SimulateRedo(void* handle) { return Edit(handle, &cef_frame_t::redo); }
bool SimulateCut(void* handle) { return Edit(handle, &cef_frame_t::cut); }
bool SimulateCopy(void* handle) { return Edit(handle, &cef_frame_t::copy); }
bool SimulatePaste(void* handle) { return Edit(handle, &cef_frame_t::paste); }
bool SimulateSelectAll(void* handle) { return Edit(handle, &cef_frame_t::select_all); }

bool ExecuteScript(void* handle, const char* name, const char* payload) {
  CEFWebBrowser* self = Record(handle);
  return self->handler && self->handler->ExecuteScript(name, payload);
}

bool SetViewChangeCallback(void* handle, void* user, WebBrowserViewChangeFunction function) {
  CEFWebBrowser* self = Record(handle);
  // A null function removes the callback instead of storing an empty one.
  if (!function) return CallbackBase_Clear(&self->view_change);
  return CallbackBase_SetReal(&self->view_change, false, user, reinterpret_cast<void*>(function));
}

// The new record has no handler or browser until Embed.
void* Create() { return new CEFWebBrowser(); }

// The interface's Release answers whether the reference was dropped.
bool Release(void** handle) {
  core::CheckPointer(handle);
  // Checks the class before the reference is dropped. The caller's handle is nulled afterwards
  // even if others still hold the record.
  Record(*handle);
  Class_Release(handle);
  *handle = nullptr;
  return true;
}

// Blocks until QuitMessagePump ends the loop.
bool RunMessagePump() {
  cef_run_message_loop();
  return true;
}

bool QuitMessagePump() {
  cef_quit_message_loop();
  return true;
}

// The first three version numbers, such as 1.2.3; Init appends the fourth where the full version
// is wanted.
std::string VersionText() {
  return std::to_string(cef_version_info(0)) + "." + std::to_string(cef_version_info(1)) + "." +
         std::to_string(cef_version_info(2));
}

// Runs in the program and in the engine's child processes alike; the "type" switch marks a child.
// True means the engine is running in this process. A child ends with false even when it did its
// work, and its result is in the exit code.
bool Init(const char* enginePath) {
  const bool child = SwitchSet("type");
  if (!child) {
    g_engine_loaded = cef_load_library(enginePath) != 0;
    if (!g_engine_loaded) {
      core::LogError("Failed to load CEF library");
      return false;
    }
    // Chromium's version stands for the framework's build and API hash.
    const int major = cef_version_info(0);
    // A major version of 0 is not compared. One that is too low is logged, and the start goes on.
    if (major != 0 && major < kMinimumEngineMajor)
      core::LogError("CEF library is incompatible with required one");
    const std::string version = VersionText();
    core::LogInfo("CEF %s", ("Chromium/" + version + "." + std::to_string(cef_version_info(3))).c_str());
    // These macros must be added before EngineSettings runs, because it expands configuration text
    // that may use them.
    WorkflowApp_AddMacro("host", "CEF");
    WorkflowApp_AddMacro("hostVersion", version.c_str());
    WorkflowApp_AddMacro("hostMajorVersion", std::to_string(cef_version_info(0)).c_str());
    WorkflowApp_AddMacro("hostEngineVersion", (version + "." + std::to_string(cef_version_info(3))).c_str());
  } else if (enginePath && *enginePath && !cef_load_library(enginePath)) {
    // Nothing is loaded in a child: the engine only learns which program
    // the child becomes, and without one the child fails.
    Debug_SetExitCode(1);
    core::LogError("Exit Code - %d (CEF)", 1);
    return false;
  }

  cef_settings_t settings = internal::EngineSettings();
  // The engine's children start through the helper shipped beside the
  // program, which prepares their logs, crash handling and switches.
  if (!child && !SwitchSet("browser-subprocess-path")) {
    const std::string helper =
        Platform_GetSpecialPath(core::special_path::kModuleAppDirectory) + "kethralauncher-helper";
    // Without an executable helper the path stays empty and the engine falls back to its default
    // for child processes.
    if (access(helper.c_str(), X_OK) == 0) SetString(&settings.browser_subprocess_path, helper);
  }
  const auto [argc, argv] = core::Arguments::Get();
  cef_main_args_t args{argc, const_cast<char**>(argv)};

  bool started = false;
  // In a child this call does the child's whole work and returns its exit code, 0 or more. In the
  // main process it returns -1 at once, and only then is the engine initialized.
  const int code = cef_execute_process(&args, CEFApp::Get(), nullptr);
  if (code != -1) {
    Debug_SetExitCode(code);
    if (code == 0) core::LogInfo("Exit Code - %d (CEF)", code);
    else core::LogError("Exit Code - %d (CEF)", code);
  } else if (!cef_initialize(&args, &settings, CEFApp::Get(), nullptr)) {
    core::LogError("Failed to initialize CEF");
  } else {
    // The factories also serve the skin's own content, so they are
    // registered with or without "cef" settings.
    void* cefConfig = nullptr;
    // cefConfig stays null without a configuration or a "cef" section, and Register is called with
    // that null.
    if (void* config = WorkflowApp_GetConfigHandle(); config) Dictionary_GetDictionaryByKey(config, "cef", &cefConfig);
    SchemeHandlerFactory::Register(cefConfig);
    CEFInterop_SetBrowserWindowLookup(internal::WindowOfBrowser);
    started = true;
  }
  // Reached after success, failure and a child's end alike, so the setting strings are freed on
  // each of these paths.
  internal::ClearEngineSettings(settings);
  return started;
}

bool Remove() {
  // Shuts down only in the process whose Init loaded the engine, and only on its UI thread;
  // otherwise nothing happens and the answer is still true. Clearing the flag makes a second call
  // harmless.
  if (g_engine_loaded && cef_currently_on(TID_UI)) {
    // The lookup goes first, so that the interop no longer searches the records while the engine
    // shuts down.
    CEFInterop_SetBrowserWindowLookup(nullptr);
    cef_shutdown();
    // The factories serve every window: they go with the engine.
    SchemeHandlerFactory::Clear();
    g_engine_loaded = false;
  }
  return true;
}

// Filled by position, so the order must match WebBrowserInterface. Neighbours with the same
// signature, such as Hide and Show, would compile even if swapped. The null entry is an operation
// this engine does not provide.
constexpr WebBrowserInterface kCefWebBrowserInterface = {
    Embed,
    CheckEmbed,
    nullptr,
    Unembed,
    Navigate,
    NotifyMoveOrResizeStarted,
    Hide,
    Show,
    SetSize,
    SetDPI,
    WasHidden,
    Invalidate,
    SetMouseCursorChangeEnabled,
    IsMouseCursorChangeEnabled,
    SetCursor,
    SimulateFocus,
    SimulateCaptureLost,
    SimulateKeyDown,
    SimulateKeyUp,
    SimulateCharacter,
    SimulateMouseMove,
    SimulateMouseDown,
    SimulateMouseUp,
    SimulateMouseWheel,
    SimulateUndo,
    SimulateRedo,
    SimulateCut,
    SimulateCopy,
    SimulatePaste,
    SimulateSelectAll,
    ExecuteScript,
    SetViewChangeCallback,
    Create,
    Release,
    RunMessagePump,
    QuitMessagePump,
    Init,
    Remove,
};

}  // namespace

const WebBrowserInterface* GetInterface() { return &kCefWebBrowserInterface; }

// With "/data" and "App" the result is "/data/App/CEF/User Data"; an empty name leaves out the
// middle folder. Without a base directory the result is empty.
std::string GetUserDataDirectory(std::string_view name) {
  std::string path = Platform_GetSpecialPath(core::special_path::kUserAppData);
  if (path.empty()) return {};
  if (path.back() != '/') path += '/';
  if (!name.empty()) {
    path += name;
    path += '/';
  }
  return path + "CEF/User Data";
}

namespace internal {

// Affects later Embed calls only; a record keeps the handler it already has.
void SetClientHandlerFactory(ClientHandlerFactory factory) { g_factory.store(factory); }

void* WindowOfBrowser(cef_browser_t* browser) {
  if (!browser) return nullptr;
  for (CEFWebBrowser* record : Embedded()) {
    ScopedRefPtr<cef_browser_t> own = record->Browser();
    // A record may still have no browser while Embed is creating it, so own can be null here. The
    // handler cannot be, since a record leaves the set when it loses its handler.
    if (IsSameBrowser(own.get(), browser)) return record->handler->GetSkinWindowHandle();
  }
  return nullptr;
}

// The handler is borrowed and is null outside an embedding; the delegate below is part of the
// record and goes with it.
ClientHandler* GetClientHandler(void* handle) { return Record(handle)->handler; }
ClientHandlerDelegate* GetDelegate(void* handle) { return &Record(handle)->delegate; }

uint32_t MouseEventFlags(int modifiers) {
  uint32_t flags = 0;
  // At most one button flag is set, even when a caller combines several buttons. Left with Shift
  // gives the left-button flag and the Shift flag.
  switch (WebBrowser_ButtonFromModifiers(modifiers)) {
    case mod::kLeftButton:
      flags |= EVENTFLAG_LEFT_MOUSE_BUTTON;
      break;
    case mod::kRightButton:
      flags |= EVENTFLAG_RIGHT_MOUSE_BUTTON;
      break;
    case mod::kMiddleButton:
      flags |= EVENTFLAG_MIDDLE_MOUSE_BUTTON;
      break;
    default:
      break;
  }
  if (modifiers & mod::kShift) flags |= EVENTFLAG_SHIFT_DOWN;
  if (modifiers & mod::kAlt) flags |= EVENTFLAG_ALT_DOWN;
  if (modifiers & mod::kControl) flags |= EVENTFLAG_CONTROL_DOWN;
  if (modifiers & mod::kCommand) flags |= EVENTFLAG_COMMAND_DOWN;
  return flags;
}

// Unlike the mouse flags, these carry Caps Lock and leave out any button.
uint32_t KeyEventFlags(int modifiers) {
  uint32_t flags = 0;
  if (modifiers & mod::kControl) flags |= EVENTFLAG_CONTROL_DOWN;
  if (modifiers & mod::kShift) flags |= EVENTFLAG_SHIFT_DOWN;
  if (modifiers & mod::kAlt) flags |= EVENTFLAG_ALT_DOWN;
  if (modifiers & mod::kCommand) flags |= EVENTFLAG_COMMAND_DOWN;
  if (modifiers & mod::kCapsLock) flags |= EVENTFLAG_CAPS_LOCK_ON;
  return flags;
}

// Starts from fixed choices and lets the window's configuration override three of them. A missing
// configuration or key keeps the starting value: off for local storage and databases, the engine's
// own default for WebGL.
cef_browser_settings_t BrowserSettings(void* windowConfig) {
  cef_browser_settings_t s{};
  s.size = sizeof s;
  s.javascript_close_windows = STATE_ENABLED;
  s.javascript_dom_paste = STATE_DISABLED;
  s.text_area_resize = STATE_DISABLED;
  s.local_storage = STATE_DISABLED;
  s.databases = STATE_DISABLED;
  // The first key found decides.
  auto apply = [windowConfig](cef_state_t& state, const char* first, const char* second) {
    // A key counts as found even when its value is false: enableLocalStorage false with
    // localStorage true gives disabled.
    bool on = false;
    if (!windowConfig) return;
    if (Dictionary_GetBooleanByPath(windowConfig, first, &on) || Dictionary_GetBooleanByPath(windowConfig, second, &on))
      state = on ? STATE_ENABLED : STATE_DISABLED;
  };
  apply(s.webgl, "cef.enableWebGl", "cef.webGl");
  apply(s.local_storage, "cef.enableLocalStorage", "cef.localStorage");
  apply(s.databases, "cef.enableDatabases", "cef.databases");
  return s;
}

cef_settings_t EngineSettings() {
  void* config = WorkflowApp_GetConfigHandle();
  cef_settings_t s{};
  s.size = sizeof s;
  s.no_sandbox = SwitchSet("no-sandbox") ? 1 : 0;
  // Engine logging is off unless the command line names a severity; the field is then left at its
  // default.
  if (!SwitchSet("log-severity")) s.log_severity = LOGSEVERITY_DISABLE;
  SetString(&s.accept_language_list, kFakeLanguageList);
  s.windowless_rendering_enabled = 1;  // every browser renders off-screen

  if (const std::string agent = ExpandedConfig(config, "cef.userAgent"); !agent.empty()) {
    core::LogDebug("CEF UserAgent: %s", agent.c_str());
    SetString(&s.user_agent, agent);
  }
  const std::string cache = ExpandedConfig(config, "cef.cachePath");
  // A configured cache path wins. Failing that, a user-data-dir switch with a value leaves both
  // paths unset, and only without one is a directory made from the configured name. A switch
  // without a value counts as absent.
  if (!cache.empty()) {
    SetString(&s.cache_path, cache);
    if (ConfigTrue(config, "allowMultipleInstances"))
      core::LogWarning("Manually setting cache path is incompatible with multiple instances");
  } else if (CommandLine_GetFieldByName(nullptr, "user-data-dir").value_or("").empty()) {
    if (const std::string name = ExpandedConfig(config, "name"); !name.empty())
      SetString(&s.root_cache_path, GetUserDataDirectory(name));
  }
  if (ConfigTrue(config, "cef.persistSessionCookies")) {
    // Kept session cookies need a directory to be stored in, so without a configured cache path
    // the option is refused and logged.
    if (!cache.empty()) s.persist_session_cookies = 1;
    else core::LogError("cef.cachePath must be specified to enable cef.persistSessionCookies");
  }
  return s;
}

// Must list each string that EngineSettings or Init may fill; a new string setting needs a line
// here or its memory leaks. Clearing one that was never set does nothing.
void ClearEngineSettings(cef_settings_t& settings) {
  cef_string_clear(&settings.accept_language_list);
  cef_string_clear(&settings.user_agent);
  cef_string_clear(&settings.cache_path);
  cef_string_clear(&settings.root_cache_path);
  cef_string_clear(&settings.browser_subprocess_path);
}

}  // namespace internal
}  // namespace browser::cef
