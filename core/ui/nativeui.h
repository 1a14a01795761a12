#pragma once
// The native UI layer that skin windows, dialogs and browser hosts build on:
// operations on native windows, message boxes behind a replaceable override,
// file and folder choosers, desktop notifications, the dock tile's progress
// and overlay, the dock menu, cursors, the mouse and the screen description,
// and the process-wide start and stop.
//
// A native window is a GtkWindow; any widget inside one may be passed instead
// and stands for its window. Images are GdkPixbuf objects and menus
// DbusmenuMenuitem objects; all three travel as plain pointers, so callers
// need no platform headers. Coordinates are the X11 screen's, measured from
// its top-left corner.
//
// Everything runs on the main thread (the one that called NativeUI_Init),
// except the table lookups and the console message box. Without a display
// NativeUI_Init still succeeds: message boxes then answer on the console and
// windows and choosers fail.

#include <cstdint>
#include <string>
#include <string_view>

// Message-box flags: the buttons in the low four bits, the icon in bits 4-7;
// and the answers.
namespace core::message_box {
constexpr int kOk = 0;
constexpr int kOkCancel = 1;
constexpr int kYesNoCancel = 3;
constexpr int kYesNo = 4;
constexpr int kButtonMask = 0x0F;
constexpr int kIconError = 0x10;
constexpr int kIconWarning = 0x30;
constexpr int kIconMask = 0xF0;

constexpr int kAnswerOk = 1;
constexpr int kAnswerCancel = 2;
constexpr int kAnswerYes = 6;
constexpr int kAnswerNo = 7;
}  // namespace core::message_box

// Frame values: one of the first three, optionally with kResizable added.
namespace core::native_frame {
constexpr int kNormal = 0;
constexpr int kBorderless = 1;
constexpr int kPopup = 2;
constexpr int kResizable = 4;
}  // namespace core::native_frame

struct NativeRect {
  int32_t x;
  int32_t y;
  int32_t width;
  int32_t height;
};

// One screen (monitor): its frame, the part not taken by panels, its
// resolution and backing scale, and whether it is the primary one.
struct NativeScreenInfo {
  int32_t x;
  int32_t y;
  int32_t width;
  int32_t height;
  NativeRect workArea;
  int32_t dpiX;
  int32_t dpiY;
  double scaleFactor;
  bool primary;
};

using NativeMessageBoxFunction = int (*)(void* window, const char* text, const char* caption, int flags);
// path is empty when the user cancelled.
using NativeChooserCallback = void (*)(void* owner, const char* path);
// Called when the user picks a dock-menu item whose target is window; id is
// the item's "id".
using NativeDockMenuAction = void (*)(void* user, void* window, int32_t id);

// Windows. A null window aborts; so does a pointer that is not a widget.
std::string NativeWindow_GetTitle(void* window);
bool NativeWindow_SetTitle(void* window, const char* text);
// 1 without a title bar, plus 4 when resizable.
int NativeWindow_GetFrame(void* window);
bool NativeWindow_SetFrame(void* window, int value);
bool NativeWindow_GetResizable(void* window);
bool NativeWindow_SetResizable(void* window, bool on);
// Adds the title bar's height to *height when the window has one.
bool NativeWindow_AdjustWindowSize(void* window, int* x, int* y, int* width, int* height);
// What the window's frame adds around a content of width x height.
bool NativeWindow_GetFrameOffset(void* window, int width, int height, int* dw, int* dh);
// The frame's top-left corner (0 without a window).
int NativeWindow_GetX(void* window);
int NativeWindow_GetY(void* window);
// The content size; either pointer may be null.
bool NativeWindow_GetSize(void* window, int* width, int* height);
// A null window describes the primary screen. False when there is no screen.
bool NativeWindow_GetScreenInfo(void* window, NativeScreenInfo* info);
bool NativeWindow_SetMinimumWidth(void* window, int value);
bool NativeWindow_SetMinimumHeight(void* window, int value);
bool NativeWindow_SetSmallIcon(void* window, void* image);
// Sets the application icon (null removes it); it is drawn on the dock tile.
bool NativeWindow_SetBigIcon(void* window, void* image);
// The application icon, not referenced for the caller; null when none.
bool NativeWindow_GetDefaultIcon(void* window, void** image);
// value: a row of the cursor table (NativeWindow_TranslateCursorString).
bool NativeWindow_SetCursor(void* window, int value);
// Without other: centred on its screen's work area. With other: its content
// centred over the other window's content.
bool NativeWindow_Center(void* window, void* other);
// Places the frame's top-left corner at (x, y): the values GetX and GetY read.
bool NativeWindow_Move(void* window, int x, int y);
// Sets the content size.
bool NativeWindow_Size(void* window, int width, int height);
bool NativeWindow_Show(void* window);
bool NativeWindow_Hide(void* window);
// Asks the window to close, as its close button does.
bool NativeWindow_Close(void* window);
bool NativeWindow_Minimize(void* window);
bool NativeWindow_Restore(void* window);
bool NativeWindow_Maximize(void* window);
bool NativeWindow_IsMinimized(void* window);
bool NativeWindow_IsMaximized(void* window);
bool NativeWindow_IsVisible(void* window);

// Message boxes: caption as the headline, text below it; answers 1 OK,
// 2 Cancel, 6 Yes, 7 No. The window (may be null) is the box's parent.
// MessageBox goes through the override when one is installed.
int NativeWindow_MessageBox(void* window, const char* text, const char* caption, int flags);
// Modal, on the main thread; on the console with --cmdline or without a display.
int NativeWindow_MessageBoxDefault(void* window, const char* text, const char* caption, int flags);
// Answers every box being shown as if its window were closed (a shutdown
// that cannot wait for the user); true.
bool NativeUI_DismissMessageBoxes();

// The dock menu (published as the launcher entry's quicklist). Items built
// for a window call its dock-menu action when chosen.
bool NativeWindow_ClearDockItems(void* window);
// menuDictionary: a list of {"id": integer, "text": string, optional
// "checked": boolean, optional "subMenu": list}; "-" as text makes a
// separator. *menu receives the dock menu (when NativeUI_Init made one; else
// the items go into the menu already in *menu). False at the first element
// that does not fit (items before it stay) and for an empty list.
bool NativeWindow_CreateMenuFromDictionary(void* window, void* menuDictionary, void* extra1, void* extra2,
                                           void** menu);
bool NativeWindow_SetMenuSelected(void* menu, int32_t id, bool on);
// Sets the function called for the dock-menu items of the window (null clears).
bool NativeWindow_SetDockMenuAction(void* window, void* user, NativeDockMenuAction function);

// Tables; names compared without case.
const char* NativeWindow_TranslateFrame(int value);
int NativeWindow_TranslateFrameString(std::string_view name);
int NativeWindow_TranslateCursorString(std::string_view name);

// The pointer's position on the screen (0 without a display).
int NativeMouse_GetX();
int NativeMouse_GetY();

// Choosers: free-standing dialogs (transient for parent when given), one per
// owner; a second call for the same owner brings the open one to the front.
// The callback runs on the main thread with the chosen path or an empty text.
// False when no chooser can be shown (no display). The file chooser's int
// arguments and the file-type pairs after them are not used on this platform.
bool NativeChooser_GetLoadFilename(void* parent, const char* title, const char* startPath, const char* startFile,
                                   void* owner, NativeChooserCallback callback, int, int, ...);
// A start folder that does not exist is created for the chooser and removed
// again when the user picks another one.
bool NativeChooser_GetNewDirectory(void* parent, const char* title, const char* startPath, void* owner,
                                   NativeChooserCallback callback);

namespace core::NativeChooser {
// Creates path (a directory) when it is missing; the nearest parent that
// existed before, or "" when the path existed or could not be made.
std::string CreateSuggestedDirectory(std::string_view path);
// Removes the folders made for suggested, up to base, unless the user chose
// suggested itself or a path inside it, or a folder has content.
void RemoveSuggestedDirectory(std::string_view suggested, std::string_view base, std::string_view chosen);
}  // namespace core::NativeChooser

// A desktop notification; a newer one with the same id replaces the older.
// type 0 information, 1 warning, 2 error. Title and message may hold numeric
// character references. False before NativeUI_Init or when no notification
// server takes it.
bool NativeNotify_Update(void* owner, int id, void* icon, int type, const char* title, const char* message);

// The dock tile: progress -2 hidden, -1 indeterminate, 0-100 percent (other
// values are ignored); an overlay image over its top-right quarter (null
// removes it); Refresh redraws at most every 0.125 s. All return true.
bool NativeTaskbar_SetProgress(void* owner, int value);
bool NativeTaskbar_SetOverlayIcon(void* owner, void* image);
bool NativeTaskbar_Refresh();

// Adds "primary", "scaleFactor", "dpi", "bounds", "size", "workArea" and
// "workAreaSize".
bool NativeScreenInfo_CopyToDictionary(const NativeScreenInfo* info, void* dictionary);

// Installs the function every message box goes through (null removes it).
bool NativeUI_MessageBoxOverride(NativeMessageBoxFunction function);
// Logs "caption: text" at debug level and answers without showing anything:
// 2 for OK-Cancel and Yes-No-Cancel, 7 for Yes-No, 0 otherwise. Any thread.
int NativeUI_MessageBoxCmdLine(const char* text, const char* caption, int flags);
bool NativeUI_SetTextScaling(bool on);
bool NativeUI_GetTextScaling();
// Start and stop, once each per run, on the main thread.
bool NativeUI_Init();
bool NativeUI_Remove();

namespace core::internal {
// Test seam: where the cursor images ("<name>.png") are looked up; empty
// restores the install folder's "resources/".
void SetNativeUIResourceDirectory(std::string_view path);
// Test seam: false makes the cursor theme lack every cursor that may come
// from a resource image, as a minimal theme would.
void SetNativeUIThemeCursors(bool on);
}  // namespace core::internal
