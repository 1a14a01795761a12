/*
 * Runs the life of a skin window: it builds the record, reads its configuration, hosts the
 * browser's page view in a native window and tears both down again. SkinWindow_Create comes first,
 * then SkinWindow_LoadConfig, then repeated SkinWindow_Process calls until one answers false. The
 * state field goes from 0 (waiting for the page view) to 1 (page running), 2 (page view leaving)
 * and 3 (finished). Script calls that change the frame pass through FrameCall, whose marks
 * FireFrameEvent reads to tell script-made changes from others. Closing meets in CloseRequested,
 * which may ask the page or wait for its script instances before it moves the state on.
 */
#include "skin/skinwindow.h"

#include <atomic>
#include <cstring>
#include <vector>

#include "core/debug.h"
#include "core/dictionary.h"
#include "core/interop.h"
#include "core/log.h"
#include "core/notification.h"
#include "core/strw.h"
#include "core/sysinfo.h"
#include "core/thread.h"
#include "core/time.h"
#include "core/ui/nativeui.h"
#include "skin/l10n.h"
#include "skin/skinapp.h"
#include "skin/skinfile.h"
#include "skin/skinimage.h"
#include "skin/skinwindow_internal.h"
#include "skin/webbrowser.h"

namespace {

// Process-wide replacement for the clock; null means Time_GetCurrent.
std::atomic<double (*)()> g_clock{nullptr};

double Now() {
  double (*clock)() = g_clock.load();
  return clock ? clock() : Time_GetCurrent();
}

// Longest time, in seconds, that a close waits for the page's live script instances before it goes
// ahead without them.
constexpr double kCloseWaitSeconds = 30;

// Fills the configuration before any caller's values exist; SkinWindow_LoadConfig merges over it
// with overwrite, so these hold only for keys the caller leaves out.
void SetDefaults(void* config) {
  Dictionary_SetCaseSensitive(config, false);
  Dictionary_SetStringByKey(config, "title", "Host");
  Dictionary_SetStringByKey(config, "url", "");
  Dictionary_SetStringByKey(config, "spriteSheet", "");
  Dictionary_SetIntByKey(config, "minWidth", 600);
  Dictionary_SetIntByKey(config, "minHeight", 400);
  Dictionary_SetStringByKey(config, "windowFrame", "Normal");
  Dictionary_SetIntByKey(config, "loadTimeout", 30);
  Dictionary_SetBooleanByKey(config, "useNotificationArea", false);
  Dictionary_SetBooleanByKey(config, "minimizeToNotificationArea", false);
  Dictionary_SetBooleanByKey(config, "ie.debug", false);
  Dictionary_SetBooleanByKey(config, "cef.webSecurity", true);
  for (const char* key : {"cef.webGl", "cef.java", "cef.plugins", "cef.localStorage", "cef.pageCache",
                          "cef.databases", "cef.developerTools"})
    Dictionary_SetBooleanByKey(config, key, false);
}

// Destructor handed to the class header in SkinWindow_Create. The native window goes first and the
// record last, because the steps between still read the record's fields.
bool Delete(void** variable) {
  SkinWindowStruct* self = skin::Window(*variable);
  if (self->native) {
    NativeWindow_ClearDockItems(skin::NativeWindowOf(self->native));
    // The dock menu action carries this record as its user pointer, so it is cut before the record
    // is freed.
    NativeWindow_SetDockMenuAction(skin::NativeWindowOf(self->native), nullptr, nullptr);
    skin::NativeDestroy(&self->native);
  }
  skin::ReleaseImage(&self->sprite_sheet);
  WebBrowser_Release(&self->browser);
  SkinWindowDialog_Delete(&self->dialogs);
  // Notifications that arrive after the delete would otherwise reach a freed observer.
  NotificationCenter_RemoveObservers(self);
  Class_UntrackInstance(self);
  Dictionary_Release(&self->config);
  delete self;
  *variable = nullptr;
  return true;
}

// Reads the whole sprite sheet into memory and decodes it. Failures are only logged: sprite_sheet
// then holds no image and the window loads without one.
void LoadSpriteSheet(SkinWindowStruct* self) {
  const char* configured = nullptr;
  Dictionary_GetStringPtrByKey(self->config, "spriteSheet", &configured);
  const std::string path = SkinApp_ExpandString(configured ? configured : "");
  if (path.empty()) return;
  void* file = SkinFile_Create();
  if (!SkinFile_Open(file, path.c_str())) {
    core::LogDebug("Unable to %s sprite sheet (%s)", "open", path.c_str());
    SkinFile_Delete(&file);
    return;
  }
  std::vector<uint8_t> bytes;
  char buffer[16384];
  int32_t count = 0;
  while (SkinFile_Read(file, buffer, sizeof(buffer), &count)) bytes.insert(bytes.end(), buffer, buffer + count);
  const int64_t expected = SkinFile_GetFilesize(file);
  SkinFile_Delete(&file);
  // Reading ends at the first failed read, whether at the end of the file or earlier, so the total
  // is compared with the file size. A file of 40000 bytes should arrive as 16384, 16384 and 7232;
  // anything less is dropped rather than decoded. A negative size skips the comparison.
  if (expected >= 0 && static_cast<int64_t>(bytes.size()) != expected) {
    core::LogDebug("Unable to %s sprite sheet (%s)", "copy", path.c_str());
    return;
  }
  self->sprite_sheet = skin::DecodeImage(bytes);
  if (!self->sprite_sheet) core::LogDebug("Unable to %s sprite sheet (%s)", "read", path.c_str());
}

// The getter clears its out-value when the key is missing.
int32_t ConfigInt(void* config, const char* key, int32_t fallback) {
  int32_t value = 0;
  return Dictionary_GetInt32ByKey(config, key, &value) ? value : fallback;
}

void ApplyFrameValue(SkinWindowStruct* self, int frame) {
  // Only the low two bits are compared, so flags in higher bits do not affect the popup test.
  self->popup = (frame & 3) == core::native_frame::kPopup;
  if (self->native) NativeWindow_SetFrame(skin::NativeWindowOf(self->native), frame);
}

// Gives up on a window that is still not visible when its load time has run out. A "loadTimeout"
// of zero or less turns the check off.
void LoadTimeoutCheck(SkinWindowStruct* self) {
  const int32_t timeout = ConfigInt(self->config, "loadTimeout", 30);
  if (timeout <= 0) return;
  if (self->native && NativeWindow_IsVisible(skin::NativeWindowOf(self->native))) return;
  // The comparison is strict: with load_start 100 and a time-out of 30, a check at 130 still waits
  // and the first one after 130 reports.
  if (Now() - self->load_start <= timeout) return;
  core::LogError("Timeout waiting for window to load");
  NativeWindow_MessageBox(nullptr, "Timeout waiting for window to load", "Host", core::message_box::kIconError);
  // State 3 is left alone so that a finished window is not sent back. Otherwise the page view is
  // told to leave, and SkinWindow_Process carries the window from 2 to 3.
  if (self->state <= 2) {
    if (self->browser) WebBrowser_Unembed(self->browser);
    self->state = 2;
  }
}

// Without a browser interface there is no page view to wait for.
bool Embedded(SkinWindowStruct* self) { return self->browser && WebBrowser_CheckEmbed(self->browser); }

// Lets callers pass on a null window instead of asking a missing native record for one.
void* NativeOf(SkinWindowStruct* self) { return self->native ? skin::NativeWindowOf(self->native) : nullptr; }

// A script call that changes the frame: its events report
// "frameNotification" false.
template <typename Fn>
void FrameCall(SkinWindowStruct* self, int kinds, Fn&& operation) {
  // Both marks are set before the operation runs, because events can fire from inside it, as in
  // SkinWindow_Show. The kinds are added with OR so that those of an earlier call, not reported
  // yet, survive.
  self->frame_notification = false;
  self->pending_frame_events |= kinds;
  operation();
  // A marked kind may never be reported, for example when a move changes nothing. Left in place,
  // it would make a later change by the user look like a script's.
  skin::NativeScheduleFrameReset(self);
}

// The user pointer is the record that SkinWindow_LoadConfig registered with the action. The chosen
// item's id goes out as a "ContextMenuSelect" event.
void OnDockMenuAction(void* user, void*, int32_t id) {
  SkinWindowStruct* self = skin::Window(user);
  void* info = Dictionary_Create();
  Dictionary_SetIntByKey(info, "id", id);
  skin::FireEvent(self, "ContextMenuSelect", info);
  Dictionary_Release(&info);
}

}  // namespace

namespace skin {

// Turns a handle into its record after checking its class id. The default argument captures the
// caller's source location, so a bad handle is reported where it was passed in.
SkinWindowStruct* Window(void* handle, const std::source_location& where) {
  core::CheckHandle(handle, kSkinWindowClassId, where);
  return static_cast<SkinWindowStruct*>(handle);
}

// The instance id is the sender, which lets observers listen to one window. The caller keeps its
// reference to info and releases it itself, also after a delayed event.
void FireEvent(SkinWindowStruct* self, const char* name, void* info, bool after) {
  if (after)
    NotificationCenter_FireAfterDelay("SkinWindow", name, self->header.instance_id, 0, info);
  else
    NotificationCenter_Fire("SkinWindow", name, self->header.instance_id, info);
}

void FireFrameEvent(SkinWindowStruct* self, int kind, const char* name, bool after,
                    std::initializer_list<std::pair<const char*, int>> numbers) {
  // Read before the bit is cleared, so one mark covers one event. With pending 12 (move and size),
  // a move event finds its bit 4, reports false and leaves 8; the next move then depends on
  // frame_notification alone. Kind 0 matches no bit and consumes nothing.
  const bool asked = (self->pending_frame_events & kind) != 0;
  self->pending_frame_events &= ~kind;
  void* info = Dictionary_Create();
  Dictionary_SetBooleanByKey(info, "frameNotification", !asked && self->frame_notification);
  for (const auto& [key, value] : numbers) Dictionary_SetIntByKey(info, key, value);
  FireEvent(self, name, info, after);
  Dictionary_Release(&info);
}

void CloseRequested(SkinWindowStruct* self) {
  // Only a running window closes this way. In state 0 the request is ignored, which is why
  // SkinWindow_EmergencyClose has its own path for that state.
  if (!self->native || NativeIsClosed(self->native) || self->state != 1) return;
  // A loaded page decides for itself: it gets "Close" and the window stays open. A page that has
  // not reported loaded could not answer, so it is not asked.
  if (!self->can_close && self->loaded) {
    self->close_asked = true;
    FireFrameEvent(self, 0, "Close", false);
    return;
  }
  const int live = Interop_InstancesActiveInRequester(self);
  if (live > 0) {
    // Zero means no wait has begun. The close timer comes back here repeatedly, and the first time
    // must stay, or the 30 seconds would never run out. Started at 100, the wait still holds at
    // 130 and ends after it.
    if (self->close_wait_start == 0) self->close_wait_start = Now();
    if (Now() - self->close_wait_start <= kCloseWaitSeconds) {
      NativeStartCloseTimer(self);
      return;
    }
    // The wait is over and the close proceeds with instances still alive; SkinWindow_Process
    // removes them in state 3.
    NativeStopCloseTimer(self);
    self->close_wait_start = Now();
    core::LogWarning("%d native instance(s) leaked", live);
  }
  // From here SkinWindow_Process takes over: it waits in state 2 until the page view is gone.
  if (self->state <= 2) {
    if (self->browser) WebBrowser_Unembed(self->browser);
    self->state = 2;
  }
  NativeFinishClose(self);
}

}  // namespace skin

// The record is usable without a native window, which SkinWindow_LoadConfig makes later. The
// browser may be null, so its uses elsewhere are guarded.
void* SkinWindow_Create() {
  auto* self = new SkinWindowStruct;
  self->header.Init(kSkinWindowClassId, Delete);
  self->owner_thread = Thread_GetCurrentId();
  self->config = Dictionary_Create();
  SetDefaults(self->config);
  self->browser = WebBrowser_Create();
  self->dialogs = SkinWindowDialog_Create();
  SkinWindowDialog_SetUseThread(self->dialogs, false);
  SkinWindowDialog_SetUseNativeHandle(self->dialogs, false);
  SkinWindowDialog_SetSkinWindowHandle(self->dialogs, self);
  Class_TrackInstance(self);
  return self;
}

void* SkinWindow_AddRef(void* handle) { return Class_AddRef(skin::Window(handle)); }

int SkinWindow_Release(void** handle) {
  core::CheckPointer(handle);
  // Called only for its check; the record is not needed here.
  skin::Window(*handle);
  return Class_Release(handle);
}

bool SkinWindow_LoadConfig(void* handle, void* config) {
  SkinWindowStruct* self = skin::Window(handle);
  // The load time-out counts from here, so the time spent reading the sprite sheet is included.
  self->load_start = Now();
  if (config) Dictionary_Merge(self->config, Dictionary_SkipRoot(config), core::merge_flags::kOverwrite);
  LoadSpriteSheet(self);
  // Without a browser there is no native window either. The state stays 0 and SkinWindow_Process
  // ends the window through the load time-out.
  if (!self->browser) return true;

  // Minimums are at least 1, so a configured 0 or -5 becomes 1.
  self->min_width = std::max(1, ConfigInt(self->config, "minWidth", 600));
  self->min_height = std::max(1, ConfigInt(self->config, "minHeight", 400));
  self->max_width = ConfigInt(self->config, "maxWidth", 0);
  self->max_height = ConfigInt(self->config, "maxHeight", 0);
  // A positive maximum may not fall below the minimum: minWidth 600 with maxWidth 400 gives 600.
  // Zero, also the result of a missing key, stays zero, and negative values become zero.
  if (self->max_width > 0) self->max_width = std::max(self->max_width, self->min_width);
  if (self->max_height > 0) self->max_height = std::max(self->max_height, self->min_height);
  if (self->max_width < 0) self->max_width = 0;
  if (self->max_height < 0) self->max_height = 0;

  void* ratio = nullptr;
  double width = 0;
  double height = 0;
  // "aspectRatio" may be a dictionary or a plain number. Width 16 and height 9 give about 1.78; a
  // height below 1 counts as 1, which avoids dividing by zero.
  if (Dictionary_GetDictionaryByKey(self->config, "aspectRatio", &ratio) &&
      Dictionary_GetFloatByKey(ratio, "width", &width) && Dictionary_GetFloatByKey(ratio, "height", &height))
    self->aspect_ratio = width / std::max(1.0, height);
  else
    Dictionary_GetFloatByKey(self->config, "aspectRatio", &self->aspect_ratio);
  // Written as a negation so that NaN, which fails every comparison, also becomes 0.
  if (!(self->aspect_ratio > 0)) self->aspect_ratio = 0;

  const char* title = nullptr;
  Dictionary_GetStringPtrByKey(self->config, "title", &title);
  // Localised first and expanded second, so placeholders inside the translated text are expanded
  // too.
  const std::string text = SkinApp_ExpandString(skin::L10N::Get().LocalizeString(title ? title : ""));

  int frame = core::native_frame::kNormal;
  void* frame_dict = nullptr;
  const char* frame_name = nullptr;
  // "windowFrame" is either a dictionary with "style" and "resizable" or a frame string. With
  // neither, the frame stays normal.
  if (Dictionary_GetDictionaryByKey(self->config, "windowFrame", &frame_dict)) {
    bool resizable = false;
    Dictionary_GetBooleanByKey(frame_dict, "resizable", &resizable);
    const char* style = nullptr;
    Dictionary_GetStringPtrByKey(frame_dict, "style", &style);
    frame = (resizable ? core::native_frame::kResizable : 0) | NativeWindow_TranslateFrameString(style ? style : "");
  } else if (Dictionary_GetStringPtrByKey(self->config, "windowFrame", &frame_name)) {
    frame = NativeWindow_TranslateFrameString(frame_name);
  }

  // A second load keeps the existing native window and applies the new settings to it.
  if (!self->native) {
    self->native = skin::NativeCreate(self, self->min_width, self->min_height);
    // Still answers true: the page view is never embedded on this path, so a positive
    // "loadTimeout" ends the window later.
    if (!self->native) {
      core::LogError("Unable to create the native window");
      return true;
    }
  }
  void* window = NativeOf(self);
  NativeWindow_SetDockMenuAction(window, self, OnDockMenuAction);
  NativeWindow_SetMinimumWidth(window, self->min_width);
  NativeWindow_SetMinimumHeight(window, self->min_height);
  ApplyFrameValue(self, frame);
  skin::NativeApplyLimits(self);
  SkinWindow_SetTitle(self, text.c_str());
  bool app_icon = false;
  if (Dictionary_GetBooleanByKey(self->config, "mac.minimizeAsAppIcon", &app_icon) && app_icon) {
    void* icon = nullptr;
    if (NativeWindow_GetDefaultIcon(window, &icon) && icon) NativeWindow_SetSmallIcon(window, icon);
  }
  // The page view may not be ready on return. SkinWindow_Process polls for it in state 0 and
  // navigates only then.
  WebBrowser_Embed(self->browser, self, self->config);
  SkinWindow_Center(self);
  bool visible = false;
  // SetDefaults has no "visible", so without it the window stays hidden until something calls
  // SkinWindow_Show. Becoming visible is also what satisfies the load time-out.
  if (Dictionary_GetBooleanByKey(self->config, "visible", &visible) && visible) SkinWindow_Show(self);
  self->state = 0;
  return true;
}

// Meant to be called repeatedly: each call does at most one step and returns without waiting for
// the page view.
bool SkinWindow_Process(void* handle) {
  SkinWindowStruct* self = skin::Window(handle);
  NativeTaskbar_Refresh();
  switch (self->state) {
    case 0:
      if (Embedded(self)) {
        const std::string url = SkinApp_GetWindowUrl(self->header.instance_id, self->config);
        WebBrowser_Navigate(self->browser, url.c_str());
        self->state = 1;
      }
      // Runs in the same step as a navigation too, so a late window can go from 0 to 1 and on to 2
      // in one call.
      LoadTimeoutCheck(self);
      return true;
    case 1:
      // Once the page view exists, only the main window is still timed, and only until its page
      // calls SkinWindow_Loaded.
      if (!self->loaded && SkinApp_IsMainWindow(self)) LoadTimeoutCheck(self);
      return true;
    case 2:
      // Unembedding may take time, so the window does not count as finished while the page view is
      // still attached.
      if (!Embedded(self)) self->state = 3;
      return true;
    case 3:
      // The page's instances go before the caller hears false and releases the window they refer
      // to.
      Interop_RemoveInstancesActiveInRequester(self);
      return false;
    default:
      core::LogError("Unknown state in SkinWindow (%d)", self->state);
      return true;
  }
}

bool SkinWindow_ExecuteScript(void* handle, const char* callbackName, const char* payload) {
  SkinWindowStruct* self = skin::Window(handle);
  // Uses the real time rather than Now, so a replaced clock does not disturb the stall
  // measurement. Calls of one second or more are logged.
  const double start = Time_GetCurrent();
  const bool ok = self->browser && WebBrowser_ExecuteScript(self->browser, callbackName, payload);
  if (Time_GetCurrent() - start >= 1.0)
    core::LogDebug("One of the javascript callbacks is stalling the ui thread (%s) (%s)",
                   callbackName ? callbackName : "", payload ? payload : "");
  return ok;
}

const char* SkinWindow_GetInstanceId(void* handle) { return skin::Window(handle)->header.instance_id; }

// Either pointer may be null while there is no native window; the others are then set to zero.
bool SkinWindow_GetSize(void* handle, int* width, int* height) {
  SkinWindowStruct* self = skin::Window(handle);
  if (!self->native) {
    if (width) *width = 0;
    if (height) *height = 0;
    return false;
  }
  return NativeWindow_GetSize(NativeOf(self), width, height);
}

void* SkinWindow_GetNativeHandle(void* handle) {
  SkinWindowStruct* self = skin::Window(handle);
  return self->native ? skin::NativeViewOf(self->native) : nullptr;
}

void* SkinWindow_GetBasicWindowHandle(void* handle) { return SkinWindow_GetNativeHandle(handle); }

bool SkinWindow_GetSmallIcon(void* handle, void** icon) {
  skin::Window(handle);
  core::CheckPointer(icon);
  *icon = nullptr;
  return false;
}

bool SkinWindow_GetDefaultIcon(void* handle, void** icon) {
  SkinWindowStruct* self = skin::Window(handle);
  core::CheckPointer(icon);
  *icon = nullptr;
  return self->native && NativeWindow_GetDefaultIcon(NativeOf(self), icon);
}

bool SkinWindow_SetReadyEmergencyClose(void* handle) {
  SkinWindowStruct* self = skin::Window(handle);
  // Comes first so that the close at the end passes CloseRequested without asking the page again.
  // Removing the instances before it likewise leaves that close nothing to wait for.
  self->can_close = true;
  ApplyFrameValue(self, core::native_frame::kNormal);
  Interop_RemoveInstancesActiveInRequester(self);
  // A close the page was asked to decide on would otherwise wait for an
  // answer that can no longer come (a shutdown would never end).
  if (self->close_asked && self->native && !skin::NativeIsClosed(self->native)) SkinWindow_Close(self);
  return true;
}

bool SkinWindow_EmergencyClose(void* handle) {
  SkinWindowStruct* self = skin::Window(handle);
  // The window is already on its way out, so a repeated call changes nothing.
  if (self->state >= 2) return true;
  core::LogWarning("Emergency close of window %s", self->header.instance_id);
  SkinWindow_SetReadyEmergencyClose(self);
  // At once: the page is not asked, and its instances are gone already.
  skin::CloseRequested(self);
  // CloseRequested acts only in state 1, so a window still in state 0 arrives here unchanged and
  // is taken down by hand.
  if (self->state < 2) {
    // Its page view never came: nothing of the page to wait for either.
    if (self->browser) WebBrowser_Unembed(self->browser);
    self->state = 2;
    if (self->native && !skin::NativeIsClosed(self->native)) skin::NativeFinishClose(self);
  }
  return true;
}

// Drops the page's script instances only; the window stays open and its state does not change.
bool SkinWindow_EmergencyLeave(void* handle) {
  Interop_RemoveInstancesActiveInRequester(skin::Window(handle));
  return true;
}

bool SkinWindow_Locate(int processId) {
  if (processId <= 0) return false;
  // Its windows whether shown or not: a minimised one is raised too.
  const int window = Platform_FindWindow(nullptr, nullptr, false, processId);
  return window != 0 && Platform_ActivateWindow(window);
}

// ---------------------------------------------------------------------------
// Frame calls

bool SkinWindow_Show(void* handle) {
  SkinWindowStruct* self = skin::Window(handle);
  if (!self->native) return true;
  void* window = NativeOf(self);
  // Both kinds are marked because the call hides the window when can_show is false.
  FrameCall(self, skin::frame_event::kShow | skin::frame_event::kHide, [&] {
    const bool was_visible = NativeWindow_IsVisible(window);
    if (!self->can_show) {
      // Ordered out instead.
      NativeWindow_Hide(window);
      if (was_visible) skin::FireFrameEvent(self, skin::frame_event::kHide, "Hide", false);
      return;
    }
    NativeWindow_Show(window);
    // Fired only when visibility really changed, so showing a visible window sends no second
    // "Show" from here.
    if (!was_visible) skin::FireFrameEvent(self, skin::frame_event::kShow, "Show", false);
  });
  return true;
}

bool SkinWindow_Hide(void* handle) {
  SkinWindowStruct* self = skin::Window(handle);
  if (!self->native) return true;
  void* window = NativeOf(self);
  FrameCall(self, skin::frame_event::kHide, [&] {
    const bool was_visible = NativeWindow_IsVisible(window);
    NativeWindow_Hide(window);
    if (was_visible) skin::FireFrameEvent(self, skin::frame_event::kHide, "Hide", false);
  });
  return true;
}

bool SkinWindow_Close(void* handle) {
  SkinWindowStruct* self = skin::Window(handle);
  if (!self->native) return true;
  // Asks for a close rather than forcing one: CloseRequested may hand the decision to the page, so
  // true does not mean the window is gone. Kind 0 marks nothing as pending.
  FrameCall(self, 0, [&] { NativeWindow_Close(NativeOf(self)); });
  return true;
}

bool SkinWindow_Minimize(void* handle) {
  SkinWindowStruct* self = skin::Window(handle);
  // A forbidden minimise is ignored and still answers true.
  if (!self->native || !self->can_minimize) return true;
  FrameCall(self, skin::frame_event::kMinimize, [&] { NativeWindow_Minimize(NativeOf(self)); });
  return true;
}

bool SkinWindow_Maximize(void* handle) {
  SkinWindowStruct* self = skin::Window(handle);
  if (!self->native || !self->can_maximize || NativeWindow_IsMaximized(NativeOf(self))) return true;
  // Maximising also moves and resizes the window, so three kinds are marked: 16, 4 and 8, together
  // 28.
  FrameCall(self, skin::frame_event::kMaximize | skin::frame_event::kMove | skin::frame_event::kSize,
            [&] { NativeWindow_Maximize(NativeOf(self)); });
  return true;
}

bool SkinWindow_Restore(void* handle) {
  SkinWindowStruct* self = skin::Window(handle);
  if (!self->native) return false;
  void* window = NativeOf(self);
  const bool minimized = NativeWindow_IsMinimized(window);
  const bool maximized = NativeWindow_IsMaximized(window);
  if (!minimized && !maximized) return false;
  FrameCall(self, skin::frame_event::kRestore | skin::frame_event::kMove | skin::frame_event::kSize, [&] {
    // Minimised wins when both apply: the first call brings the window back still maximised, and a
    // second returns it to its restore frame.
    if (minimized)
      NativeWindow_Restore(window);
    else
      skin::NativeRestoreFrame(self);
  });
  return true;
}

bool SkinWindow_Center(void* handle) {
  SkinWindowStruct* self = skin::Window(handle);
  if (!self->can_move || !self->native) return false;
  void* window = NativeOf(self);
  NativeScreenInfo screen{};
  if (!NativeWindow_GetScreenInfo(window, &screen)) return false;
  int width = 0;
  int height = 0;
  NativeWindow_GetSize(window, &width, &height);
  // Whole halves over the screen's whole frame, measured from its top-left
  // corner (the bottom-left original restated: the same gap above and below).
  const int x = screen.x + std::max(0, (screen.width - width) / 2);
  // A window larger than the screen would get a negative offset, so it is held at the top edge.
  // Height 400 on a screen of 1080 gives 340; height 900 on 768 gives -66, which becomes 0.
  const int y = screen.y + std::max(0, (screen.height - height) / 2);
  FrameCall(self, skin::frame_event::kMove, [&] { NativeWindow_Move(window, x, y); });
  return true;
}

bool SkinWindow_SetOrigin(void* handle, int32_t x, int32_t y) {
  SkinWindowStruct* self = skin::Window(handle);
  if (!self->native || !self->can_move) return true;
  FrameCall(self, skin::frame_event::kMove, [&] { NativeWindow_Move(NativeOf(self), x, y); });
  return true;
}

bool SkinWindow_SetSize(void* handle, int32_t width, int32_t height) {
  SkinWindowStruct* self = skin::Window(handle);
  // Zero passes and negative sizes are refused. The configured minimum and maximum are not applied
  // here.
  if (width < 0 || height < 0) return false;
  if (!self->native) return false;
  FrameCall(self, skin::frame_event::kSize, [&] { NativeWindow_Size(NativeOf(self), width, height); });
  return true;
}

// Called once the page is up. It ends the load time-out of a main window in state 1 and lets
// CloseRequested put later closes to the page.
bool SkinWindow_Loaded(void* handle) {
  skin::Window(handle)->loaded = true;
  return true;
}

bool SkinWindow_BeginMove(void* handle) {
  SkinWindowStruct* self = skin::Window(handle);
  // Does not go through FrameCall, so no event kinds are marked as asked for by a script here.
  if (self->native) skin::NativeBeginMove(self);
  return true;
}

bool SkinWindow_BeginSize(void* handle) {
  SkinWindowStruct* self = skin::Window(handle);
  if (self->native) skin::NativeBeginSize(self);
  return true;
}

namespace skin::internal {

// Set it before a window loads or starts closing: stored start times are compared with later
// readings, and switching clocks in between mixes two time bases.
void SkinWindow_SetClock(double (*clock)()) { g_clock.store(clock); }

int SkinWindow_GetState(void* handle) { return skin::Window(handle)->state; }

void* SkinWindow_GetNativeWindow(void* handle) { return NativeOf(skin::Window(handle)); }

}  // namespace skin::internal
