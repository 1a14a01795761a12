#pragma once
// What the skin window record and its native layer (skin/linux) share: the
// record itself, the event helpers and the native operations.

#include <string>

#include "core/class.h"
#include "skin/skinwindowdlg.h"

namespace skin {
struct NativeSkinWindow;
}

// Kinds of frame events, as bits: a script call marks the kinds it causes
// so that their events report "frameNotification" false.
namespace skin::frame_event {
constexpr int kShow = 1;
constexpr int kHide = 2;
constexpr int kMove = 4;
constexpr int kSize = 8;
constexpr int kMaximize = 16;
constexpr int kMinimize = 32;
constexpr int kRestore = 64;
}  // namespace skin::frame_event

struct SkinWindowStruct {
  ClassStruct header;
  int state = 0;
  int owner_thread = 0;
  void* config = nullptr;
  void* browser = nullptr;
  SkinWindowDialog* dialogs = nullptr;
  double load_start = 0;
  double close_wait_start = 0;
  int restore_x = 0, restore_y = 0, restore_width = 0, restore_height = 0;
  int min_width = 0, min_height = 0, max_width = 0, max_height = 0;
  double aspect_ratio = 0;
  void* sprite_sheet = nullptr;  // GdkPixbuf
  void* context_menu = nullptr;
  skin::NativeSkinWindow* native = nullptr;
  bool minimize_to_notification_area = false;
  bool use_notification_area = false;
  bool activated = false;
  bool popup = false;
  bool can_close = false;
  bool can_move = true;
  bool can_show = true;
  bool can_hide = true;
  bool can_maximize = true;
  bool can_minimize = true;
  bool can_restore = true;
  bool loaded = false;
  // A close went to the page as "Close" and the window is still open: when
  // the page can no longer answer (emergency close), the close goes ahead.
  bool close_asked = false;
  bool frame_notification = true;
  // Frame-event kinds that script calls asked for and the window system has
  // not reported yet.
  int pending_frame_events = 0;
};

namespace skin {

SkinWindowStruct* Window(void* handle, const std::source_location& where = std::source_location::current());

// Fires a "SkinWindow" event of the window, now or after the current event.
void FireEvent(SkinWindowStruct* self, const char* name, void* info = nullptr, bool after = false);
// A frame event: "frameNotification" (false for a kind a script call asked
// for, which it then consumes) plus the given numbers.
void FireFrameEvent(SkinWindowStruct* self, int kind, const char* name, bool after,
                    std::initializer_list<std::pair<const char*, int>> numbers = {});
// The close sequence of the native window (its close button, NativeWindow_Close
// and the close timer all end here).
void CloseRequested(SkinWindowStruct* self);

// The native window (skin/linux).
NativeSkinWindow* NativeCreate(SkinWindowStruct* self, int width, int height);
void NativeDestroy(NativeSkinWindow** native);
// The GtkWindow and the content view.
void* NativeWindowOf(NativeSkinWindow* native);
void* NativeViewOf(NativeSkinWindow* native);
// The limits, the aspect ratio and the flags as hints to the window manager.
void NativeApplyLimits(SkinWindowStruct* self);
void NativeBeginMove(SkinWindowStruct* self);
void NativeBeginSize(SkinWindowStruct* self);
bool NativeIsClosed(NativeSkinWindow* native);
// A page-driven move or resize is under way.
bool NativeIsTracking(NativeSkinWindow* native);
// Marks the window closed, stops the close timer, empties the content and
// hides the window.
void NativeFinishClose(SkinWindowStruct* self);
// Starts the 250 ms close timer unless it runs.
void NativeStartCloseTimer(SkinWindowStruct* self);
void NativeStopCloseTimer(SkinWindowStruct* self);
// The maximized window's frame goes back to the restore frame.
void NativeRestoreFrame(SkinWindowStruct* self);
bool NativeSaveImage(SkinWindowStruct* self, const std::string& path, const std::string& format);
// Clears the pending frame-event kinds once the window system had its time.
void NativeScheduleFrameReset(SkinWindowStruct* self);

}  // namespace skin
