// The natives behind the script methods of QVX.SkinWindow that are not frame
// calls: flags, geometry and limits, frames, screens, icons, cursors, the
// dock menu, configuration, messages, snapshots and the page's dialogs.

#include <fmt/format.h>

#include <atomic>
#include <cstring>

#include "core/debug.h"
#include "core/dictionary.h"
#include "core/interop.h"
#include "core/json.h"
#include "core/log.h"
#include "core/notification.h"
#include "core/path.h"
#include "core/str.h"
#include "core/strw.h"
#include "core/ui/nativeui.h"
#include "skin/skinimage.h"
#include "skin/skinwindow.h"
#include "skin/skinwindow_internal.h"

namespace {

// One flag for the whole process, not one per window: a cursor set through one window decides it
// for the others too.
std::atomic<bool> g_allow_cursor_change{true};

using skin::Window;

// Null while the window has no native counterpart. Some callers test self->native first, others
// pass the null on to the native call.
void* NativeOf(SkinWindowStruct* self) { return self->native ? skin::NativeWindowOf(self->native) : nullptr; }

// Cuts a rectangle from the window's sprite sheet and hands it to setter. Negative numbers or a
// missing sheet give false. A width or height of 0 passes a null image instead, so 0, 0, 0, 0
// takes the icon away. The setter's own result is not looked at: true means that it was called.
bool SpriteIcon(SkinWindowStruct* self, int x, int y, int width, int height, bool (*setter)(void*, void*)) {
  if (x < 0 || y < 0 || width < 0 || height < 0 || !self->sprite_sheet) return false;
  void* window = NativeOf(self);
  if (width < 1 || height < 1) {
    setter(window, nullptr);
    return true;
  }
  // The rectangle must lie wholly inside the sheet. On a sheet 64 wide, x 48 with width 16 ends at
  // 64 and passes; x 49 ends at 65 and is refused.
  if (y + height > skin::ImageHeight(self->sprite_sheet) || x + width > skin::ImageWidth(self->sprite_sheet))
    return false;
  void* icon = skin::CutImage(self->sprite_sheet, x, y, width, height);
  if (!icon) return false;
  setter(window, icon);
  // The cut image belongs to this function, so it is released here once the setter has returned.
  skin::ReleaseImage(&icon);
  return true;
}

bool SetBigIcon(void* window, void* image) { return NativeWindow_SetBigIcon(window, image); }
bool SetOverlay(void* window, void* image) { return NativeTaskbar_SetOverlayIcon(window, image); }

// One answer of a page's dialog: delivered once to the page's callback.
bool NotificationPromptResponse(void* user, const char*, const char* notification, const char* sender,
                                void* info) {
  auto* callback = static_cast<InteropCallback*>(user);
  // Removed before the callback is raised and released, so a later answer cannot reach a released
  // callback. The arguments have to match the ones ObserveResponse registered, with the callback
  // as the user pointer.
  NotificationCenter_RemoveInstanceObserver("SkinWindow", notification, sender, user, NotificationPromptResponse);
  void* payload = Dictionary_Create();
  Dictionary_SetStringByKey(payload, "callbackId", Interop_GetCallbackId(callback));
  Dictionary_SetStringByKey(payload, "type", "SkinWindow");
  Dictionary_SetStringByKey(payload, "sender", sender);
  // The answer goes into a nested "info" dictionary beside the callback id, type and sender. For
  // an OK in a message box it holds successful true and result 1. Without an answer dictionary
  // "info" is still added, but stays empty.
  void* child = nullptr;
  Dictionary_AddDictionary(payload, "info", &child, nullptr);
  if (info && child) Dictionary_Merge(child, info, core::merge_flags::kOverwrite);
  Interop_RaiseCallback(callback, payload);
  Dictionary_Release(&payload);
  // Gives back the callback that ObserveResponse added; this has to follow the raise, which still
  // uses it.
  Interop_ReleaseCallback(&callback);
  return true;
}

// Call this before the dialog is requested. Without a worker thread the dialog runs inside the
// request call, and its answer could be fired before anyone observes it. The instance id limits
// the observer to answers sent for this window, which is the sender the dialog code uses.
void ObserveResponse(SkinWindowStruct* self, const char* notification, const char* callbackId) {
  InteropCallback* callback =
      Interop_AddCallback(callbackId, nullptr, [](void* user, void* payload) { Interop_Execute(user, payload); });
  NotificationCenter_AddInstanceObserver("SkinWindow", notification, self->header.instance_id, callback,
                                         NotificationPromptResponse);
}

// Gives a scalar item as text. Kinds without a case here, containers among them, give an empty
// string.
std::string ItemText(void* container, void* item) {
  namespace kind = core::dictionary_kind;
  switch (Dictionary_ItemGetType(container, item)) {
    case kind::kNull:
      return "null";
    case kind::kBoolean: {
      bool value = false;
      Dictionary_ItemGetBoolean(container, item, &value);
      return value ? "true" : "false";
    }
    case kind::kInt64: {
      int64_t value = 0;
      Dictionary_ItemGetInt64(container, item, &value);
      return std::to_string(value);
    }
    case kind::kFloat64: {
      double value = 0;
      Dictionary_ItemGetFloat(container, item, &value);
      // Writes the shortest digits that read back as the same double, so 0.1 stays "0.1" where
      // std::to_string would give "0.100000".
      return fmt::format("{}", value);
    }
    case kind::kString: {
      const char* text = nullptr;
      Dictionary_ItemGetStringPtr(container, item, &text);
      // The pointer is only borrowed from the dictionary; the return copies the text. A null must
      // not reach the std::string constructor.
      return text ? text : "";
    }
    default:
      return {};
  }
}

}  // namespace

bool SkinWindow_GetAllowCursorChange() { return g_allow_cursor_change.load(); }

namespace skin::internal {
void SetAllowCursorChange(bool on) { g_allow_cursor_change.store(on); }
}  // namespace skin::internal

bool SkinWindow_IsVisible(void* handle) {
  SkinWindowStruct* self = Window(handle);
  // The native window is asked each time and nothing is cached. Without a native window this
  // answers false, as do the minimized and maximized queries below.
  return self->native && NativeWindow_IsVisible(NativeOf(self));
}

bool SkinWindow_IsMinimized(void* handle) {
  SkinWindowStruct* self = Window(handle);
  return self->native && NativeWindow_IsMinimized(NativeOf(self));
}

bool SkinWindow_IsMaximized(void* handle) {
  SkinWindowStruct* self = Window(handle);
  return self->native && NativeWindow_IsMaximized(NativeOf(self));
}

// Comes from the struct, unlike the three queries above, so it is only as current as the code that
// sets the field.
bool SkinWindow_IsActivated(void* handle) { return Window(handle)->activated; }

// These permissions live in the struct, so they can be read and set before a native window exists.
bool SkinWindow_GetCanClose(void* handle) { return Window(handle)->can_close; }
bool SkinWindow_GetCanHide(void* handle) { return Window(handle)->can_hide; }
bool SkinWindow_GetCanShow(void* handle) { return Window(handle)->can_show; }
bool SkinWindow_GetCanMove(void* handle) { return Window(handle)->can_move; }
bool SkinWindow_GetCanMinimize(void* handle) { return Window(handle)->can_minimize; }
bool SkinWindow_GetCanMaximize(void* handle) { return Window(handle)->can_maximize; }
bool SkinWindow_GetCanRestore(void* handle) { return Window(handle)->can_restore; }
// Any window may become the active one on this platform.
bool SkinWindow_GetCanActivate(void* handle) {
  // Called only for its check of the handle; the result is not needed.
  Window(handle);
  return true;
}

// Only stores the flag. The setters for move, minimize and maximize also pass the change on to the
// native window.
bool SkinWindow_SetCanClose(void* handle, bool on) {
  Window(handle)->can_close = on;
  return true;
}
bool SkinWindow_SetCanHide(void* handle, bool on) {
  Window(handle)->can_hide = on;
  return true;
}
bool SkinWindow_SetCanShow(void* handle, bool on) {
  Window(handle)->can_show = on;
  return true;
}
bool SkinWindow_SetCanMove(void* handle, bool on) {
  SkinWindowStruct* self = Window(handle);
  self->can_move = on;
  // Applied at once when there is a native window; until then the flag just waits in the struct.
  if (self->native) skin::NativeApplyLimits(self);
  return true;
}
bool SkinWindow_SetCanMinimize(void* handle, bool on) {
  SkinWindowStruct* self = Window(handle);
  self->can_minimize = on;
  if (self->native) skin::NativeApplyLimits(self);
  return true;
}
bool SkinWindow_SetCanMaximize(void* handle, bool on) {
  SkinWindowStruct* self = Window(handle);
  self->can_maximize = on;
  if (self->native) skin::NativeApplyLimits(self);
  return true;
}
bool SkinWindow_SetCanRestore(void* handle, bool on) {
  Window(handle)->can_restore = on;
  return true;
}
bool SkinWindow_SetCanActivate(void* handle, bool) {
  // The value is ignored, in keeping with SkinWindow_GetCanActivate, but a wrong handle is still
  // caught.
  Window(handle);
  return true;
}

std::string SkinWindow_GetTitle(void* handle) {
  SkinWindowStruct* self = Window(handle);
  // The title is held by the native window alone, so without one there is nothing to return.
  return self->native ? NativeWindow_GetTitle(NativeOf(self)) : std::string();
}

bool SkinWindow_SetTitle(void* handle, const char* title) {
  SkinWindowStruct* self = Window(handle);
  core::CheckPointer(title);
  // The text is HTML-decoded before it is shown, so reading the title back gives the decoded form,
  // not the argument.
  const std::string decoded = core::DecodeHtml(title);
  if (self->native) NativeWindow_SetTitle(NativeOf(self), decoded.c_str());
  return true;
}

int32_t SkinWindow_GetX(void* handle) {
  SkinWindowStruct* self = Window(handle);
  // A result of 0 can mean either a window at position 0 or no native window.
  return self->native ? NativeWindow_GetX(NativeOf(self)) : 0;
}

int32_t SkinWindow_GetY(void* handle) {
  SkinWindowStruct* self = Window(handle);
  return self->native ? NativeWindow_GetY(NativeOf(self)) : 0;
}

int32_t SkinWindow_GetWidth(void* handle) {
  int width = 0;
  // SkinWindow_GetSize takes null for the dimension that is not wanted. Starting from 0 gives a
  // defined result even if it writes nothing.
  SkinWindow_GetSize(handle, &width, nullptr);
  return width;
}

int32_t SkinWindow_GetHeight(void* handle) {
  int height = 0;
  SkinWindow_GetSize(handle, nullptr, &height);
  return height;
}

int32_t SkinWindow_GetMinWidth(void* handle) { return Window(handle)->min_width; }
int32_t SkinWindow_GetMinHeight(void* handle) { return Window(handle)->min_height; }
int32_t SkinWindow_GetMaxWidth(void* handle) { return Window(handle)->max_width; }
int32_t SkinWindow_GetMaxHeight(void* handle) { return Window(handle)->max_height; }

bool SkinWindow_SetMinSize(void* handle, int32_t width, int32_t height) {
  SkinWindowStruct* self = Window(handle);
  // Anything below 1 is stored as 0, so the stored minimum is never negative: -5 and 0 both give
  // 0.
  self->min_width = width < 1 ? 0 : width;
  self->min_height = height < 1 ? 0 : height;
  if (self->native) {
    NativeWindow_SetMinimumWidth(NativeOf(self), self->min_width);
    NativeWindow_SetMinimumHeight(NativeOf(self), self->min_height);
    skin::NativeApplyLimits(self);
  }
  return true;
}

bool SkinWindow_SetMaxSize(void* handle, int32_t width, int32_t height) {
  SkinWindowStruct* self = Window(handle);
  // A maximum below the minimum is raised to it: with a minimum width of 300, asking for 200
  // stores 300. SkinWindow_SetMinSize leaves an existing maximum alone, so set the minimum first
  // for this clamp to take it into account.
  self->max_width = std::max(width, self->min_width);
  self->max_height = std::max(height, self->min_height);
  // The window manager learns limits only through hints.
  if (self->native) skin::NativeApplyLimits(self);
  return true;
}

std::string SkinWindow_GetWindowFrame(void* handle) {
  SkinWindowStruct* self = Window(handle);
  // The stored flag is tested first, so a popup is reported as such even without a native window.
  // Otherwise the low two bits of the native frame choose the name, with frame 0 standing in when
  // there is no native window.
  if (self->popup) return "Popup";
  const int frame = self->native ? NativeWindow_GetFrame(NativeOf(self)) & 3 : 0;
  return NativeWindow_TranslateFrame(frame);
}

bool SkinWindow_SetWindowFrame(void* handle, const char* frame) {
  SkinWindowStruct* self = Window(handle);
  core::CheckPointer(frame);
  const int value = NativeWindow_TranslateFrameString(frame);
  // Only the low two bits say which frame it is, so they alone are compared. The native window
  // gets the full value, with its higher bits.
  self->popup = (value & 3) == core::native_frame::kPopup;
  if (self->native) {
    NativeWindow_SetFrame(NativeOf(self), value);
    skin::NativeApplyLimits(self);
  }
  return true;
}

bool SkinWindow_GetWindowResizable(void* handle) {
  SkinWindowStruct* self = Window(handle);
  return self->native && NativeWindow_GetResizable(NativeOf(self));
}

bool SkinWindow_SetWindowResizable(void* handle, bool on) {
  SkinWindowStruct* self = Window(handle);
  // Nothing is stored here: without a native window the call fails and the wish is not remembered.
  return self->native && NativeWindow_SetResizable(NativeOf(self), on);
}

std::string SkinWindow_GetPopupFrame(void* handle) {
  SkinWindowStruct* self = Window(handle);
  const char* frame = nullptr;
  // Only "Resizable" is accepted, in any letter case, and it is returned as spelled in the
  // configuration. A missing key or another value gives "Normal".
  if (Dictionary_GetStringPtrByKey(self->config, "popupFrame", &frame) && frame && core::StringCaseEqualTo{}(frame, "Resizable"))
    return frame;
  return "Normal";
}

int32_t SkinWindow_GetScreenWidth(void* handle) {
  SkinWindowStruct* self = Window(handle);
  NativeScreenInfo info{};
  // A window without a native counterpart passes null here. A failed query gives 0, so callers
  // should treat 0 as unknown.
  return NativeWindow_GetScreenInfo(NativeOf(self), &info) ? info.width : 0;
}

int32_t SkinWindow_GetScreenHeight(void* handle) {
  SkinWindowStruct* self = Window(handle);
  NativeScreenInfo info{};
  return NativeWindow_GetScreenInfo(NativeOf(self), &info) ? info.height : 0;
}

bool SkinWindow_GetScreenInfo(void* handle, void* dictionary) {
  SkinWindowStruct* self = Window(handle);
  NativeScreenInfo info{};
  // On failure the caller's dictionary has not been touched.
  if (!NativeWindow_GetScreenInfo(NativeOf(self), &info)) return false;
  return NativeScreenInfo_CopyToDictionary(&info, dictionary);
}

bool SkinWindow_GetUseNotificationArea(void* handle) { return Window(handle)->use_notification_area; }
bool SkinWindow_GetMinimizeToNotificationArea(void* handle) {
  return Window(handle)->minimize_to_notification_area;
}
// The notification area switches are only stored here; no native call is made.
bool SkinWindow_SetUseNotificationArea(void* handle, bool on) {
  Window(handle)->use_notification_area = on;
  return true;
}
bool SkinWindow_SetMinimizeToNotificationArea(void* handle, bool on) {
  Window(handle)->minimize_to_notification_area = on;
  return true;
}

bool SkinWindow_SetSmallIcon(void* handle, int32_t x, int32_t y, int32_t width, int32_t height) {
  SkinWindowStruct* self = Window(handle);
  // The result says only that no number is negative and that there is a sprite sheet. Sizes of 0
  // pass, and the rectangle is not compared with the sheet.
  return x >= 0 && y >= 0 && width >= 0 && height >= 0 && self->sprite_sheet;
}

bool SkinWindow_SetNotificationAreaIcon(void* handle, int32_t x, int32_t y, int32_t width, int32_t height) {
  return SkinWindow_SetSmallIcon(handle, x, y, width, height);
}

bool SkinWindow_SetBigIcon(void* handle, int32_t x, int32_t y, int32_t width, int32_t height) {
  return SpriteIcon(Window(handle), x, y, width, height, SetBigIcon);
}

bool SkinWindow_SetTaskbarOverlay(void* handle, int32_t x, int32_t y, int32_t width, int32_t height) {
  return SpriteIcon(Window(handle), x, y, width, height, SetOverlay);
}

bool SkinWindow_SetTaskbarProgress(void* handle, int32_t value) {
  NativeTaskbar_SetProgress(NativeOf(Window(handle)), value);
  return true;
}

bool SkinWindow_SetCursor(void* handle, const char* cursor) {
  SkinWindowStruct* self = Window(handle);
  core::CheckPointer(cursor);
  // A window that is not visible keeps its cursor: the request is dropped, still reported as true,
  // and the process-wide flag stays as it was.
  if (!SkinWindow_IsVisible(self)) return true;
  const int value = NativeWindow_TranslateCursorString(cursor);
  // Turned on for the change itself, whatever an earlier call left behind. Afterwards "pointer"
  // leaves the flag off, while "auto" or "AUTO" leaves it on.
  g_allow_cursor_change.store(true);
  NativeWindow_SetCursor(NativeOf(self), value);
  // A named cursor stays until the page asks for "auto" again.
  g_allow_cursor_change.store(std::strlen(cursor) == 4 && core::StringCaseEqualTo{}(cursor, "auto"));
  return true;
}

bool SkinWindow_SetContextMenu(void* handle, const char* menu) {
  SkinWindowStruct* self = Window(handle);
  core::CheckPointer(menu);
  void* window = NativeOf(self);
  // Done before the text is parsed, so a menu that fails to parse still clears the old dock items.
  if (window) NativeWindow_ClearDockItems(window);
  void* parsed = Dictionary_Create();
  bool loaded = false;
  {
    // The parser fills the dictionary it is given. Its scope ends before either release below, so
    // it does not outlive that dictionary.
    core::JSON json(parsed);
    loaded = json.Load(menu);
  }
  if (!loaded) {
    core::LogDebug("Unable to parse json %s", "ContextMenu");
    Dictionary_Release(&parsed);
    return false;
  }
  // The built menu is kept in context_menu, where SkinWindow_SetContextMenuSelect finds it. The
  // parsed dictionary is needed only during the build. Without a native window the result is false
  // even for valid text.
  const bool built = window && NativeWindow_CreateMenuFromDictionary(window, parsed, nullptr, nullptr,
                                                                    &self->context_menu);
  Dictionary_Release(&parsed);
  return built;
}

bool SkinWindow_SetContextMenuSelect(void* handle, int32_t id, bool select) {
  SkinWindowStruct* self = Window(handle);
  // False until SkinWindow_SetContextMenu has built a menu.
  return self->context_menu && NativeWindow_SetMenuSelected(self->context_menu, id, select);
}

std::string SkinWindow_GetConfig(void* handle, const char* key, const char* defaultValue) {
  SkinWindowStruct* self = Window(handle);
  core::CheckPointer(key);
  core::CheckPointer(defaultValue);
  void* container = nullptr;
  void* item = nullptr;
  // The default stands in for a missing path and for a container, which has no single text form.
  // It is returned as given, while a stored value is decoded below. A stored empty string counts
  // as found and does not bring the default back.
  if (!Dictionary_ItemFindByPath(self->config, key, &container, &item) || !item ||
      Dictionary_ItemIsContainer(container, item))
    return defaultValue;
  const std::string text = ItemText(container, item);
  return StringUtf8_DecodeString(text.c_str());
}

// Hands out the window's own dictionary, not a copy, so changes made through it show up in
// SkinWindow_GetConfig.
void* SkinWindow_GetConfigHandle(void* handle) { return Window(handle)->config; }

bool SkinWindow_SendMessage(void* handle, const char* message) {
  SkinWindowStruct* self = Window(handle);
  core::CheckPointer(message);
  void* info = Dictionary_Create();
  Dictionary_SetStringByKey(info, "message", message);
  skin::FireEvent(self, "Message", info);
  Dictionary_Release(&info);
  return true;
}

bool SkinWindow_Notify(void* handle, int32_t type, const char* caption, const char* message) {
  SkinWindowStruct* self = Window(handle);
  core::CheckPointer(caption);
  core::CheckPointer(message);
  return NativeNotify_Update(NativeOf(self), 0, nullptr, type, caption, message);
}

bool SkinWindow_SaveImage(void* handle, const char* path) {
  SkinWindowStruct* self = Window(handle);
  core::CheckPointer(path);
  if (!self->native) return false;
  const std::string resolved = Path_Resolve(std::string_view(path));
  const std::string_view name = resolved;
  const size_t slash = name.find_last_of('/');
  const size_t dot = name.find_last_of('.');
  // A dot counts only after the last slash: "/a.b/shot" has no extension, while "/a.b/shot.jpg"
  // gives "jpg", which becomes the format "jpeg" below.
  const std::string_view extension =
      dot != std::string_view::npos && (slash == std::string_view::npos || dot > slash) ? name.substr(dot + 1) : "";
  // Used when the extension is missing or not listed. The path keeps its name either way; only the
  // encoding is chosen here.
  std::string format = "png";
  if (core::StringCaseEqualTo{}(extension, "tiff"))
    format = "tiff";
  else if (core::StringCaseEqualTo{}(extension, "bmp"))
    format = "bmp";
  else if (core::StringCaseEqualTo{}(extension, "gif"))
    format = "gif";
  else if (core::StringCaseEqualTo{}(extension, "jpg"))
    format = "jpeg";
  else if (core::StringCaseEqualTo{}(extension, "jp2"))
    format = "jp2";
  return skin::NativeSaveImage(self, resolved, format);
}

bool SkinWindow_MessageBox(void* handle, const char* text, const char* caption, int32_t type,
                           const char* callbackId) {
  SkinWindowStruct* self = Window(handle);
  core::CheckPointer(callbackId);
  // The observer goes in first because the dialog may run within the next call. Text and caption
  // are checked there, and type carries the page's dialog flags.
  ObserveResponse(self, "MessageBoxResponse", callbackId);
  SkinWindowDialog_MessageBox(self->dialogs, text, caption, type);
  return true;
}

bool SkinWindow_BrowseForFile(void* handle, const char* text, const char* fileTypeDesc, const char* fileTypeExt,
                              const char* startPath, const char* startFile, const char* callbackId) {
  SkinWindowStruct* self = Window(handle);
  core::CheckPointer(callbackId);
  // File answers are fired directly, not delayed, so without a worker thread the page's callback
  // may already have run when this function returns.
  ObserveResponse(self, "BrowseForFileResponse", callbackId);
  SkinWindowDialog_BrowseForFile(self->dialogs, text, fileTypeDesc, fileTypeExt, startPath, startFile);
  return true;
}

bool SkinWindow_BrowseForFolder(void* handle, const char* text, const char* startPath, const char* callbackId) {
  SkinWindowStruct* self = Window(handle);
  core::CheckPointer(callbackId);
  // The notification name must match the one the folder dialog answers with, or the callback would
  // never be raised.
  ObserveResponse(self, "BrowseForFolderResponse", callbackId);
  SkinWindowDialog_BrowseForFolder(self->dialogs, text, startPath);
  return true;
}
