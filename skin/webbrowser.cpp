/*
 * Passes page-view calls from the skin to the installed table of host functions. Calls that need a
 * live view go through Embedded, which aborts without a table and answers null for a null or
 * unembedded handle; the caller then returns its fixed answer without reaching the host operation.
 * Key, Button and Edit add the shared log line for operations of one signature and pick the
 * operation by a pointer to a table member. The shared state is g_table and g_verbose, both set in
 * WebBrowser_Init, which therefore has to run before the calls that go through Table.
 */
#include "skin/webbrowser.h"

#include "core/debug.h"
#include "core/log.h"

namespace {

// Borrowed, not copied: the caller's table has to stay valid until WebBrowser_Remove. Null before
// the first WebBrowser_Init and again after the removal.
const WebBrowserInterface* g_table = nullptr;
// Read once in WebBrowser_Init, so a later change of the log level has no effect here until the
// next one.
bool g_verbose = false;

// A call that needs the engine while none is installed is a broken
// start-up order.
const WebBrowserInterface& Table() {
  core::CheckPointer(g_table);
  return *g_table;
}

// The arguments are evaluated even when the flag is off; only the formatting is saved.
template <typename... Args>
void Verbose(const char* format, Args... args) {
  if (g_verbose) core::LogDebug(format, args...);
}

// The table once the handle is known to have a live view; null otherwise.
const WebBrowserInterface* Embedded(void* handle) {
  // Fetched before the handle is looked at, so a missing table aborts even for a null handle.
  const WebBrowserInterface& table = Table();
  if (!handle || !table.CheckEmbed(handle)) return nullptr;
  return &table;
}

}  // namespace

// The result is the modifier bit itself, not a button index. The order of the tests decides, not
// the bit values: 0x00E (middle, right and shift) gives kRightButton, 0x004, and shift alone,
// 0x008, gives 0.
int WebBrowser_ButtonFromModifiers(int modifiers) {
  using namespace web_browser_modifier;
  if (modifiers & kLeftButton) return kLeftButton;
  if (modifiers & kRightButton) return kRightButton;
  if (modifiers & kMiddleButton) return kMiddleButton;
  return 0;
}

bool WebBrowser_Init(const WebBrowserInterface* table, const char* enginePath) {
  core::CheckPointer(table);
  // Stored before the host's Init runs, so a call made from inside Init already finds the table.
  // It also stays installed when Init answers false, and WebBrowser_Remove then still calls the
  // host.
  g_table = table;
  g_verbose = Log_IsVerboseLevel("WebBrowser", 1);
  return table->Init(enginePath ? enginePath : "");
}

bool WebBrowser_Remove() {
  if (g_table) {
    // The pointer is cleared only after the host's Remove returns, so calls made during the
    // shutdown still find the table. The host's answer is not passed on, and a second removal does
    // nothing.
    g_table->Remove();
    g_table = nullptr;
  }
  return true;
}

void* WebBrowser_Create() { return g_table ? g_table->Create() : nullptr; }

// Without a table the answer is false and *handle keeps its value, as only the host's Release
// clears it.
bool WebBrowser_Release(void** handle) { return g_table ? g_table->Release(handle) : false; }

bool WebBrowser_RunMessagePump() { return Table().RunMessagePump(); }

bool WebBrowser_QuitMessagePump() { return g_table ? g_table->QuitMessagePump() : true; }

bool WebBrowser_CheckEmbed(void* handle) {
  const WebBrowserInterface& table = Table();
  return handle && table.CheckEmbed(handle);
}

bool WebBrowser_Embed(void* handle, void* skinWindow, void* config) {
  const WebBrowserInterface& table = Table();
  // For a view that is already embedded, skinWindow and config are ignored. A null handle skips
  // this test and goes on to the host's Embed.
  if (handle && table.CheckEmbed(handle)) return true;
  Verbose("WebBrowser - Embed");
  return table.Embed(handle, skinWindow, config);
}

bool WebBrowser_Unembed(void* handle) {
  const WebBrowserInterface* table = Embedded(handle);
  // Having no view is the state the caller asked for, hence true here where the other operations
  // answer false.
  if (!table) return true;
  Verbose("WebBrowser - Unembed");
  return table->Unembed(handle);
}

bool WebBrowser_Navigate(void* handle, const char* url) {
  const WebBrowserInterface* table = Embedded(handle);
  if (!table) return false;
  // Comes after the embed check: a null url aborts only for an embedded view, while any other
  // handle has already answered false. It must precede the log line, which prints url with %s.
  core::CheckPointer(url);
  Verbose("WebBrowser - Navigate - %s", url);
  return table->Navigate(handle, url);
}

bool WebBrowser_SetSize(void* handle, int width, int height) {
  const WebBrowserInterface* table = Embedded(handle);
  if (!table) return false;
  Verbose("WebBrowser - SetSize - Width %d Height %d", width, height);
  return table->SetSize(handle, width, height);
}

bool WebBrowser_SimulateFocus(void* handle, bool focused) {
  const WebBrowserInterface* table = Embedded(handle);
  if (!table) return false;
  Verbose("WebBrowser - SimulateFocus %d", focused ? 1 : 0);
  return table->SimulateFocus(handle, focused);
}

bool WebBrowser_SimulateCaptureLost(void* handle) {
  const WebBrowserInterface* table = Embedded(handle);
  if (!table) return false;
  Verbose("WebBrowser - SimulateCaptureLost");
  return table->SimulateCaptureLost(handle);
}

namespace {

using KeySlot = bool (*WebBrowserInterface::*)(void*, int, int, bool, int);

// The slot names a member of the table, not a function, so the function pointer is read from the
// installed table at the time of the call. The name serves only the log line and has to match the
// slot by hand.
bool Key(void* handle, KeySlot slot, const char* name, int virtualKey, int character, bool extended,
         int modifiers) {
  const WebBrowserInterface* table = Embedded(handle);
  if (!table) return false;
  Verbose("WebBrowser - %s - VirtualKey %d Char %d Extended %d Modifiers %d", name, virtualKey, character,
          extended ? 1 : 0, modifiers);
  // The parentheses are needed because a call binds tighter than ->*.
  return (table->*slot)(handle, virtualKey, character, extended, modifiers);
}

using ButtonSlot = bool (*WebBrowserInterface::*)(void*, int, int, int);

bool Button(void* handle, ButtonSlot slot, const char* name, int x, int y, int modifiers) {
  const WebBrowserInterface* table = Embedded(handle);
  if (!table) return false;
  Verbose("WebBrowser - %s - X %d Y %d Modifiers %d", name, x, y, modifiers);
  return (table->*slot)(handle, x, y, modifiers);
}

using EditSlot = bool (*WebBrowserInterface::*)(void*);

bool Edit(void* handle, EditSlot slot, const char* name) {
  const WebBrowserInterface* table = Embedded(handle);
  if (!table) return false;
  Verbose("WebBrowser - %s", name);
  return (table->*slot)(handle);
}

}  // namespace

bool WebBrowser_SimulateKeyDown(void* handle, int virtualKey, int character, bool extended, int modifiers) {
  return Key(handle, &WebBrowserInterface::SimulateKeyDown, "SimulateKeyDown", virtualKey, character, extended,
             modifiers);
}

bool WebBrowser_SimulateKeyUp(void* handle, int virtualKey, int character, bool extended, int modifiers) {
  return Key(handle, &WebBrowserInterface::SimulateKeyUp, "SimulateKeyUp", virtualKey, character, extended,
             modifiers);
}

bool WebBrowser_SimulateCharacter(void* handle, int virtualKey, int character, bool extended, int modifiers) {
  return Key(handle, &WebBrowserInterface::SimulateCharacter, "SimulateCharacter", virtualKey, character, extended,
             modifiers);
}

bool WebBrowser_SimulateMouseMove(void* handle, int x, int y, int modifiers, bool leave) {
  const WebBrowserInterface* table = Embedded(handle);
  if (!table) return false;
  Verbose("WebBrowser - SimulateMouseMove - X %d Y %d Modifiers %d Leave %d", x, y, modifiers, leave ? 1 : 0);
  return table->SimulateMouseMove(handle, x, y, modifiers, leave);
}

bool WebBrowser_SimulateMouseDown(void* handle, int x, int y, int modifiers) {
  return Button(handle, &WebBrowserInterface::SimulateMouseDown, "SimulateMouseDown", x, y, modifiers);
}

bool WebBrowser_SimulateMouseUp(void* handle, int x, int y, int modifiers) {
  return Button(handle, &WebBrowserInterface::SimulateMouseUp, "SimulateMouseUp", x, y, modifiers);
}

// The signature would fit ButtonSlot, but the last argument is a wheel delta, which Button would
// log as modifiers.
bool WebBrowser_SimulateMouseWheel(void* handle, int x, int y, int delta) {
  const WebBrowserInterface* table = Embedded(handle);
  if (!table) return false;
  Verbose("WebBrowser - SimulateMouseWheel - X %d Y %d Delta %d", x, y, delta);
  return table->SimulateMouseWheel(handle, x, y, delta);
}

bool WebBrowser_SimulateUndo(void* handle) {
  return Edit(handle, &WebBrowserInterface::SimulateUndo, "SimulateUndo");
}
bool WebBrowser_SimulateRedo(void* handle) {
  return Edit(handle, &WebBrowserInterface::SimulateRedo, "SimulateRedo");
}
bool WebBrowser_SimulateCut(void* handle) { return Edit(handle, &WebBrowserInterface::SimulateCut, "SimulateCut"); }
bool WebBrowser_SimulateCopy(void* handle) {
  return Edit(handle, &WebBrowserInterface::SimulateCopy, "SimulateCopy");
}
bool WebBrowser_SimulatePaste(void* handle) {
  return Edit(handle, &WebBrowserInterface::SimulatePaste, "SimulatePaste");
}
bool WebBrowser_SimulateSelectAll(void* handle) {
  return Edit(handle, &WebBrowserInterface::SimulateSelectAll, "SimulateSelectAll");
}

bool WebBrowser_ExecuteScript(void* handle, const char* callbackName, const char* payload) {
  const WebBrowserInterface* table = Embedded(handle);
  if (!table) return false;
  return table->ExecuteScript(handle, callbackName, payload);
}

bool WebBrowser_SetViewChangeCallback(void* handle, void* user, WebBrowserViewChangeFunction callback) {
  // Does not use Embedded, so a callback can be handed to the host before the view is embedded.
  const WebBrowserInterface& table = Table();
  if (!handle) return false;
  return table.SetViewChangeCallback(handle, user, callback);
}
