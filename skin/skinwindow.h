#pragma once
// Skin windows: one native top-level window hosting one page of the skin.
// The skin application creates a window from its configuration, drives its
// state machine with SkinWindow_Process and releases it when that answers
// false; the page drives its own window through the script class
// "QVX.SkinWindow" (SkinWindow_Invoke, generated from skinwindow.api) and
// hears its events as "SkinWindow" notifications sent by the window's
// instance id; the browser hosts ask it for its native view, size, limits
// and title.
//
// A handle begins with the window's instance id, so it doubles as that
// text. Every entry point checks its handle. Main thread only.

#include <cstdint>
#include <string>

inline constexpr uint32_t kSkinWindowClassId = 0xc65da205;

// Reference count 1, tracked as a live instance; state 0, no native window.
void* SkinWindow_Create();
void* SkinWindow_AddRef(void* handle);
// Drops one reference and clears *handle; the last one deletes the window.
int SkinWindow_Release(void** handle);
// Merges config (its root skipped) over the defaults, reads the sprite
// sheet and, with a browser, makes the native window, embeds the page view,
// centres the window and shows it when "visible" is true. Always true.
bool SkinWindow_LoadConfig(void* handle, void* config);
// One step of the state machine; false when the window has finished.
bool SkinWindow_Process(void* handle);
// Runs the payload (JSON) for the page callback in the window's page; the
// signature is the interop core's execute callback.
bool SkinWindow_ExecuteScript(void* handle, const char* callbackName, const char* payload);
const char* SkinWindow_GetInstanceId(void* handle);
bool SkinWindow_GetSize(void* handle, int* width, int* height);
// The native window's content view (the page view's parent); null before
// SkinWindow_LoadConfig made one.
void* SkinWindow_GetNativeHandle(void* handle);
void* SkinWindow_GetBasicWindowHandle(void* handle);
bool SkinWindow_GetSmallIcon(void* handle, void** icon);
bool SkinWindow_GetDefaultIcon(void* handle, void** icon);
// The page failed or its renderer died: user closes close, the frame turns
// "Normal" and the page's script instances go.
bool SkinWindow_SetReadyEmergencyClose(void* handle);
// Closes the window now, logged: as SetReadyEmergencyClose, then the close
// without asking the page or waiting for it; true.
bool SkinWindow_EmergencyClose(void* handle);
bool SkinWindow_EmergencyLeave(void* handle);

// The process-wide cursor hook: while a page holds a named cursor nothing
// else may change the cursor. True when installed now, false when it was.
bool SkinWindow_Init(const char* name);
bool SkinWindow_Remove();
// The spell-checker half of the hooks, which the browser engine owns here:
// hook(true) turns spell checking off, hook(false) puts it back. Called at
// once when the hooks are installed already.
void SkinWindow_SetSpellCheckerHook(void (*hook)(bool installed));
// Raises and focuses a window of the running instance (the process of that
// id); false when it has none or the window manager cannot.
bool SkinWindow_Locate(int processId);
// Whether cursor changes pass the hook (initially true).
bool SkinWindow_GetAllowCursorChange();

// The script method table (QVX.SkinWindow); see skinwindow.api.
bool SkinWindow_Show(void* handle);
bool SkinWindow_Hide(void* handle);
bool SkinWindow_Close(void* handle);
bool SkinWindow_Minimize(void* handle);
bool SkinWindow_Maximize(void* handle);
bool SkinWindow_Restore(void* handle);
bool SkinWindow_Center(void* handle);
bool SkinWindow_Loaded(void* handle);
bool SkinWindow_BeginMove(void* handle);
bool SkinWindow_BeginSize(void* handle);
bool SkinWindow_IsVisible(void* handle);
bool SkinWindow_IsMinimized(void* handle);
bool SkinWindow_IsMaximized(void* handle);
bool SkinWindow_IsActivated(void* handle);
bool SkinWindow_GetCanClose(void* handle);
bool SkinWindow_GetCanHide(void* handle);
bool SkinWindow_GetCanShow(void* handle);
bool SkinWindow_GetCanMove(void* handle);
bool SkinWindow_GetCanMinimize(void* handle);
bool SkinWindow_GetCanMaximize(void* handle);
bool SkinWindow_GetCanRestore(void* handle);
bool SkinWindow_GetCanActivate(void* handle);
bool SkinWindow_SetCanClose(void* handle, bool on);
bool SkinWindow_SetCanHide(void* handle, bool on);
bool SkinWindow_SetCanShow(void* handle, bool on);
bool SkinWindow_SetCanMove(void* handle, bool on);
bool SkinWindow_SetCanMinimize(void* handle, bool on);
bool SkinWindow_SetCanMaximize(void* handle, bool on);
bool SkinWindow_SetCanRestore(void* handle, bool on);
bool SkinWindow_SetCanActivate(void* handle, bool on);
std::string SkinWindow_GetTitle(void* handle);
bool SkinWindow_SetTitle(void* handle, const char* title);
int32_t SkinWindow_GetX(void* handle);
int32_t SkinWindow_GetY(void* handle);
int32_t SkinWindow_GetWidth(void* handle);
int32_t SkinWindow_GetHeight(void* handle);
int32_t SkinWindow_GetMinWidth(void* handle);
int32_t SkinWindow_GetMinHeight(void* handle);
int32_t SkinWindow_GetMaxWidth(void* handle);
int32_t SkinWindow_GetMaxHeight(void* handle);
bool SkinWindow_SetOrigin(void* handle, int32_t x, int32_t y);
bool SkinWindow_SetSize(void* handle, int32_t width, int32_t height);
bool SkinWindow_SetMinSize(void* handle, int32_t width, int32_t height);
bool SkinWindow_SetMaxSize(void* handle, int32_t width, int32_t height);
std::string SkinWindow_GetWindowFrame(void* handle);
bool SkinWindow_SetWindowFrame(void* handle, const char* frame);
bool SkinWindow_GetWindowResizable(void* handle);
bool SkinWindow_SetWindowResizable(void* handle, bool on);
std::string SkinWindow_GetPopupFrame(void* handle);
int32_t SkinWindow_GetScreenWidth(void* handle);
int32_t SkinWindow_GetScreenHeight(void* handle);
bool SkinWindow_GetScreenInfo(void* handle, void* dictionary);
bool SkinWindow_GetUseNotificationArea(void* handle);
bool SkinWindow_GetMinimizeToNotificationArea(void* handle);
bool SkinWindow_SetUseNotificationArea(void* handle, bool on);
bool SkinWindow_SetMinimizeToNotificationArea(void* handle, bool on);
bool SkinWindow_SetSmallIcon(void* handle, int32_t x, int32_t y, int32_t width, int32_t height);
bool SkinWindow_SetNotificationAreaIcon(void* handle, int32_t x, int32_t y, int32_t width, int32_t height);
bool SkinWindow_SetBigIcon(void* handle, int32_t x, int32_t y, int32_t width, int32_t height);
bool SkinWindow_SetTaskbarOverlay(void* handle, int32_t x, int32_t y, int32_t width, int32_t height);
bool SkinWindow_SetTaskbarProgress(void* handle, int32_t value);
bool SkinWindow_SetCursor(void* handle, const char* cursor);
bool SkinWindow_SetContextMenu(void* handle, const char* menu);
bool SkinWindow_SetContextMenuSelect(void* handle, int32_t id, bool select);
std::string SkinWindow_GetConfig(void* handle, const char* key, const char* defaultValue);
// The window's configuration itself (not a copy).
void* SkinWindow_GetConfigHandle(void* handle);
bool SkinWindow_SendMessage(void* handle, const char* message);
bool SkinWindow_Notify(void* handle, int32_t type, const char* caption, const char* message);
bool SkinWindow_SaveImage(void* handle, const char* path);
bool SkinWindow_MessageBox(void* handle, const char* text, const char* caption, int32_t type,
                           const char* callbackId);
bool SkinWindow_BrowseForFile(void* handle, const char* text, const char* fileTypeDesc, const char* fileTypeExt,
                              const char* startPath, const char* startFile, const char* callbackId);
bool SkinWindow_BrowseForFolder(void* handle, const char* text, const char* startPath, const char* callbackId);

namespace skin::internal {
// Test seams: the clock of the load time-out and the close wait (null
// restores Time_GetCurrent), and the state of a window.
void SkinWindow_SetClock(double (*clock)());
int SkinWindow_GetState(void* handle);
// The window's native GtkWindow (null before one exists).
void* SkinWindow_GetNativeWindow(void* handle);
}  // namespace skin::internal
