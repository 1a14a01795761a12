#pragma once
// What the engine adds to every page for what headless Chromium leaves out,
// and what those additions report back:
// - a script in a world of the engine's own, which the page's scripts can
//   neither see nor change: it tells the engine the cursor under the
//   pointer and the context menus the page asks for, and draws the lists
//   of drop-downs and pickers inside the page, where headless frames show
//   them (Chromium's own in-page list for <select>, the engine's for date
//   and colour fields); it reports through a binding only that world has;
// - a script in the page's own world that applies the browser's settings
//   that need one (local storage, WebGL, closing from script), and one in
//   its dedicated workers (WebGL).

#include <deque>
#include <string>
#include <string_view>

#include "browser/cef/engine/cef.h"

namespace browser::cef::engine::pageui {

// The engine's world and the binding its script reports through.
inline constexpr char kWorld[] = "kl-engine";
inline constexpr char kBinding[] = "__klEngineReport";

// A browser's settings as its pages carry them; each false or true where
// Chromium's default differs is a part of the scripts below.
struct PageSettings {
  // window.close() closes a top-level page that no script opened.
  bool close_windows = false;
  bool text_area_resize = true;
  bool local_storage = true;
  bool webgl = true;
};

// The settings a browser's pages carry, and those its pages cannot: a line
// for the log per setting that stays at Chromium's value (empty: none).
PageSettings SettingsOf(const cef_browser_settings_t& settings, std::string* not_applied = nullptr);

// The script of the engine's world.
std::string WorldScript(const PageSettings& settings);
// The script of the page's own world, run before the page's scripts.
std::string PageScript(const PageSettings& settings);
// The script of the page's dedicated workers, run before theirs; empty
// when they need none.
std::string WorkerScript(const PageSettings& settings);

// A report of the engine's world.
struct Report {
  enum Kind { kNone, kCursor, kContextMenu, kClose };
  Kind kind = kNone;
  std::string cursor;  // kCursor: a CSS cursor keyword
  // kCursor of an image: its PNG (base64, at most 128 x 128) and hot spot;
  // the keyword stands for it where no image can be shown.
  std::string image;
  int hot_x = 0;
  int hot_y = 0;
  // kContextMenu: the point, in the view when in_view, else in the frame.
  int x = 0;
  int y = 0;
  bool in_view = false;
  // kCursor: the screen point of the event it answers, and (from the top
  // page) its point in the view.
  bool has_screen = false;
  cef_point_t screen{0, 0};
  bool has_view = false;
  cef_point_t view{0, 0};
};
// kNone for anything that is not a report.
Report ParseReport(std::string_view payload);

// The cursor reports of the top page and of its frames of other sites,
// which report from processes of their own, in no order among each other.
// A report that answers an older point of the pointer than the shown
// cursor's came late: showing it would put back the cursor of where the
// pointer was. What cannot be placed among the points is shown as it comes.
class CursorOrder {
 public:
  // A point of the pointer in the view, as sent to the page.
  void NotePointer(int x, int y);
  // Whether a cursor report came late; if not, it is the shown one now.
  bool IsStale(const Report& report);

 private:
  // The newest of the recent points at a screen point, -1 for none.
  int Age(cef_point_t screen) const;

  std::deque<cef_point_t> points_;  // newest last
  bool origin_known_ = false;
  cef_point_t origin_{0, 0};  // the view's top left on the screen
  bool shown_placed_ = false;
  cef_point_t shown_{0, 0};  // the screen point of the shown cursor's report
};

// A cursor: its CSS keyword, the engine's type and the name in the native
// cursor table.
struct Cursor {
  const char* css;
  cef_cursor_type_t type;
  const char* native;
};
// The cursor of a CSS keyword (without case); the arrow for unknown ones.
const Cursor& CursorOf(std::string_view css);

}  // namespace browser::cef::engine::pageui
