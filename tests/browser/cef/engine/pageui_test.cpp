// The engine's page additions without Chromium: which of a browser's
// settings its pages carry and which stay at Chromium's value (logged),
// the reports of the engine's page world as they arrive from any page,
// the cursor names, and certificate errors put to a request handler.

#include "browser/cef/engine/pageui.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "browser/cef/engine/certificateerror.h"
#include "browser/cef/engine/object.h"
#include "core/ui/nativeui.h"

namespace {

namespace engine = browser::cef::engine;
namespace pageui = browser::cef::engine::pageui;

// Each row starts from settings at their defaults, changes a few fields and states both what
// SettingsOf must give the pages and the text it must write about the requests it did not follow.
TEST(EnginePageSettings, EachSettingReachesThePagesOrIsNamedAsKeptAtChromiumsValue) {
  struct Case {
    const char* name;
    std::function<void(cef_browser_settings_t&)> set;
    // In the order checked below: close_windows, text_area_resize, local_storage, webgl. With
    // nothing set they are false, true, true, true, so closing from script has to be asked for
    // while the other three have to be turned off.
    bool close, resize, storage, webgl;
    const char* kept;
  };
  const Case cases[] = {
      {"all default", [](auto&) {}, false, true, true, true, ""},
      // The web browser's own table.
      {"the skin window's", [](auto& s) {
         // Paste and databases are disabled here, which is what pages get anyway, so nothing is
         // reported as kept. Only a request to enable them yields a sentence.
         s.javascript_close_windows = STATE_ENABLED;
         s.javascript_dom_paste = STATE_DISABLED;
         s.text_area_resize = STATE_DISABLED;
         s.local_storage = STATE_DISABLED;
         s.databases = STATE_DISABLED;
       }, true, false, false, true, ""},
      {"WebGL off", [](auto& s) { s.webgl = STATE_DISABLED; }, false, true, true, false, ""},
      {"storage on", [](auto& s) { s.local_storage = STATE_ENABLED; }, false, true, true, true, ""},
      {"closing not from script", [](auto& s) { s.javascript_close_windows = STATE_DISABLED; }, false, true, true, true,
       ""},
      {"DOM paste on", [](auto& s) { s.javascript_dom_paste = STATE_ENABLED; }, false, true, true, true,
       "DOM paste stays off: Chromium lets no page paste through script."},
      {"databases on", [](auto& s) {
         // Two refused requests give two sentences joined by one space, with paste first although
         // databases is set first here.
         s.databases = STATE_ENABLED;
         s.javascript_dom_paste = STATE_ENABLED;
       }, false, true, true, true,
       "DOM paste stays off: Chromium lets no page paste through script. Web SQL databases stay off: Chromium has "
       "none."},
  };
  for (const Case& c : cases) {
    // Zeroed fields read as STATE_DEFAULT, so a row tests only what its setter changes.
    cef_browser_settings_t s{};
    s.size = sizeof s;
    c.set(s);
    // A marker no row expects: it shows that SettingsOf overwrites the text even when there is
    // nothing to report and the result is empty.
    std::string kept = "<untouched>";
    const pageui::PageSettings page = pageui::SettingsOf(s, &kept);
    EXPECT_EQ(page.close_windows, c.close) << c.name;
    EXPECT_EQ(page.text_area_resize, c.resize) << c.name;
    EXPECT_EQ(page.local_storage, c.storage) << c.name;
    EXPECT_EQ(page.webgl, c.webgl) << c.name;
    EXPECT_EQ(kept, c.kept) << c.name;
  }
}

// ParseReport takes text that any page can send, so whatever is malformed must come back as kNone
// instead of as a half-filled report.
TEST(EnginePageReports, OnlyWellFormedReportsCount) {
  using Report = pageui::Report;
  struct Case {
    const char* payload;
    Report::Kind kind;
    // Compared only for kCursor, as x, y and in_view are only for kContextMenu; in the other rows
    // these columns are fillers.
    const char* cursor;
    int x, y;
    bool in_view;
  };
  // A menu point loses its fraction, so 12.6 becomes 12, and negative values such as -3 are kept.
  // A missing "view" means false. A coordinate that is missing, is text or does not fit an int,
  // like 1e300, discards the whole report.
  const Case cases[] = {
      {R"({"t":"cursor","c":"pointer"})", Report::kCursor, "pointer", 0, 0, false},
      {R"({"t":"menu","x":12.6,"y":-3,"view":true})", Report::kContextMenu, "", 12, -3, true},
      {R"({"t":"menu","x":5,"y":7})", Report::kContextMenu, "", 5, 7, false},
      {R"({"t":"close"})", Report::kClose, "", 0, 0, false},
      // What a page could make of it: no kind, a cursor of no name or far
      // too long, a point that is not one, not JSON at all.
      {R"({"c":"pointer"})", Report::kNone, "", 0, 0, false},
      {R"({"t":"cursor","c":""})", Report::kNone, "", 0, 0, false},
      {R"({"t":"cursor","c":"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"})", Report::kNone, "", 0, 0,
       false},
      {R"({"t":"menu","x":"left","y":2})", Report::kNone, "", 0, 0, false},
      {R"({"t":"menu","x":1e300,"y":2})", Report::kNone, "", 0, 0, false},
      {R"({"t":"menu","y":2})", Report::kNone, "", 0, 0, false},
      {R"(["t","close"])", Report::kNone, "", 0, 0, false},
      {"close", Report::kNone, "", 0, 0, false},
      {"", Report::kNone, "", 0, 0, false},
  };
  // An image cursor keeps its picture only as a PNG with a hot spot on it.
  struct Image {
    const char* payload;
    // The base64 text after the data URL's prefix, or empty if the picture was refused.
    const char* image;
    int x, y;
  };
  // A hot spot of 127 is accepted and 128 is not. A refused picture does not spoil the report: it
  // stays a kCursor with its name "pointer" to fall back on, and the hot spot reads 0, 0 even
  // where one was sent.
  for (const Image& c : {Image{R"({"t":"cursor","c":"pointer","image":"data:image/png;base64,iVBO","x":3,"y":127})",
                               "iVBO", 3, 127},
                         Image{R"({"t":"cursor","c":"pointer","image":"data:image/gif;base64,R0lG","x":0,"y":0})", "", 0,
                               0},
                         Image{R"({"t":"cursor","c":"pointer","image":"data:image/png;base64,iVBO","x":128,"y":0})", "",
                               0, 0},
                         Image{R"({"t":"cursor","c":"pointer","image":"data:image/png;base64,iVBO"})", "", 0, 0}}) {
    const Report r = pageui::ParseReport(c.payload);
    EXPECT_EQ(r.kind, Report::kCursor) << c.payload;
    EXPECT_EQ(r.cursor, "pointer") << c.payload;
    EXPECT_EQ(r.image, c.image) << c.payload;
    EXPECT_EQ(r.hot_x, c.x) << c.payload;
    EXPECT_EQ(r.hot_y, c.y) << c.payload;
  }
  for (const Case& c : cases) {
    const Report r = pageui::ParseReport(c.payload);
    EXPECT_EQ(r.kind, c.kind) << c.payload;
    if (r.kind == Report::kCursor) EXPECT_EQ(r.cursor, c.cursor) << c.payload;
    if (r.kind == Report::kContextMenu) {
      EXPECT_EQ(r.x, c.x) << c.payload;
      EXPECT_EQ(r.y, c.y) << c.payload;
      EXPECT_EQ(r.in_view, c.in_view) << c.payload;
    }
  }
}

// The view is at (10, 97) on the screen; the top page tells its points in
// the view, frames of other sites only their screen points.
TEST(EnginePageCursors, ALateReportOfWhereThePointerWasIsNotShown) {
  struct Case {
    const char* name;
    // Pointer positions in the view, oldest first.
    std::vector<cef_point_t> moves;
    std::vector<std::pair<const char*, bool>> reports;  // payload, stale
  };
  // Carries the same point twice, which gives away where the view lies: 410 - 400 = 10 and 397 -
  // 300 = 97.
  const char* top_400_300 = R"({"t":"cursor","c":"default","sx":410,"sy":397,"vx":400,"vy":300})";
  // The screen point may have a fraction: 30.4 - 10 is 20.4 and must still match the move to 20,
  // 20.
  const char* top_20_20 = R"({"t":"cursor","c":"text","sx":30.4,"sy":117,"vx":20,"vy":20})";
  // Has no view point. It can be placed only with the offset from a top page's report: 130 - 10 =
  // 120 and 157 - 97 = 60.
  const char* frame_120_60 = R"({"t":"cursor","c":"pointer","sx":130,"sy":157})";
  // A report is stale when it belongs to an older move than one already shown. In the first row
  // the frame's report arrives before any offset is known, yet once the page's report brings it,
  // the frame's must count as move two and the page's, at move one, as late. In the fourth row
  // 120, 60 matches moves one and three; taking the first would wrongly make the frame's report
  // stale.
  const Case cases[] = {
      {"the page's report of the move before the frame's comes after it",
       {{400, 300}, {120, 60}},
       {{frame_120_60, false}, {top_400_300, true}}},
      {"the frame's report of the move before the page's comes after it",
       {{120, 60}, {400, 300}},
       {{top_400_300, false}, {frame_120_60, true}}},
      {"one page's reports in the order of its moves",
       {{400, 300}, {20, 20}},
       {{top_400_300, false}, {top_20_20, false}}},
      {"back where it was: the newest move there counts",
       {{120, 60}, {400, 300}, {120, 60}},
       {{top_400_300, false}, {frame_120_60, false}}},
      {"reports that cannot be placed are shown",
       {{1, 1}},
       {{top_400_300, false}, {frame_120_60, false}, {R"({"t":"cursor","c":"text"})", false},
        {R"({"t":"cursor","c":"text","sx":"left","sy":2})", false}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // New for each row, since it remembers the moves and the reports it has seen; IsStale must be
    // called in the order of arrival.
    pageui::CursorOrder order;
    for (const cef_point_t& p : c.moves) order.NotePointer(p.x, p.y);
    for (const auto& [payload, stale] : c.reports) {
      const pageui::Report r = pageui::ParseReport(payload);
      // A bad point such as "sx":"left" leaves a cursor report valid, unlike a menu report,
      // because the cursor can be shown without being placed.
      ASSERT_EQ(r.kind, pageui::Report::kCursor) << payload;
      EXPECT_EQ(order.IsStale(r), stale) << payload;
    }
  }
}

TEST(EnginePageCursors, EveryCssCursorHasANativeOne) {
  for (const char* css : {"default", "none", "context-menu", "help", "pointer", "progress", "wait", "cell", "crosshair",
                          "text", "vertical-text", "alias", "copy", "move", "no-drop", "not-allowed", "grab",
                          "grabbing", "all-scroll", "col-resize", "row-resize", "n-resize", "e-resize", "s-resize",
                          "w-resize", "ne-resize", "nw-resize", "se-resize", "sw-resize", "ew-resize", "ns-resize",
                          "nesw-resize", "nwse-resize", "zoom-in", "zoom-out"}) {
    const pageui::Cursor& c = pageui::CursorOf(css);
    // Catches a name missing from the table, which would otherwise pass unnoticed with the
    // fallback cursor.
    EXPECT_STREQ(c.css, css);
    // A row of the native table: only "auto" is its first.
    EXPECT_NE(NativeWindow_TranslateCursorString(c.native), 0) << css;
  }
  struct Case {
    const char* css;
    cef_cursor_type_t type;
    const char* native;
  };
  // The type and the native name are chosen separately: "col-resize" keeps its own CT_COLUMNRESIZE
  // but shares the native "ew-resize". Case does not matter, and an unknown or empty name gives
  // CT_POINTER with "default".
  for (const Case& c : {Case{"pointer", CT_HAND, "pointer"}, Case{"TEXT", CT_IBEAM, "text"},
                        Case{"col-resize", CT_COLUMNRESIZE, "ew-resize"}, Case{"grabbing", CT_GRABBING, "move"},
                        Case{"no-drop", CT_NODROP, "nodrop"}, Case{"all-scroll", CT_ALLSCROLL, "allscroll"},
                        Case{"url(x.png)", CT_POINTER, "default"}, Case{"", CT_POINTER, "default"}}) {
    EXPECT_EQ(pageui::CursorOf(c.css).type, c.type) << c.css;
    EXPECT_STREQ(pageui::CursorOf(c.css).native, c.native) << c.css;
  }
}

// A request handler that answers certificate errors as a test says.
class CertificateHandler : public engine::RefCounted {
 public:
  explicit CertificateHandler(std::function<int(cef_callback_t*)> answer) : answer_(std::move(answer)) {
    engine::InitFace(face_, this);
    // The field is a plain C function pointer, so the lambda can capture nothing and finds its
    // object through OwnerOf.
    face_.s.on_certificate_error = [](cef_request_handler_t* self, cef_browser_t*, cef_errorcode_t error,
                                      const cef_string_t* url, cef_sslinfo_t*, cef_callback_t* callback) -> int {
      auto* me = engine::OwnerOf<CertificateHandler>(self);
      me->error = error;
      me->url = engine::ToUtf8(url);
      return me->answer_(callback);
    };
  }
  // The returned Ref holds a reference of its own; the one from creation stays with the test until
  // it calls Release.
  engine::Ref<cef_request_handler_t> Get() { return engine::Ref<cef_request_handler_t>(engine::Share(face_)); }
  cef_errorcode_t error = ERR_NONE;
  std::string url;
  // Holds the callback beyond the handler's return, for the row that answers later.
  engine::Ref<cef_callback_t> kept;

 private:
  engine::Face<cef_request_handler_t> face_;
  std::function<int(cef_callback_t*)> answer_;
};

TEST(EngineCertificateErrors, TheHandlersAnswerOnceAndCancelUnlessItLetsGo) {
  using Callback = cef_callback_t*;
  // The handler owns the reference to the callback it is passed, so every answer must either
  // release it or store it. Dropping the last one without an answer counts as cancel.
  auto release = [](Callback cb) { cb->base.release(&cb->base); };
  struct Case {
    const char* name;
    std::function<int(CertificateHandler&, Callback)> answer;
    std::optional<bool> now;  // the answer by the time the handler returned
  };
  // Returning 0 cancels; returning 1 leaves the decision to the callback. Its first call decides,
  // so cont, cont, cancel yields a single true.
  const Case cases[] = {
      {"false", [&](auto&, Callback cb) { release(cb); return 0; }, false},
      {"true and cont", [&](auto&, Callback cb) { cb->cont(cb); release(cb); return 1; }, true},
      {"true and cancel", [&](auto&, Callback cb) { cb->cancel(cb); release(cb); return 1; }, false},
      {"true, dropped", [&](auto&, Callback cb) { release(cb); return 1; }, false},
      {"cont twice, then cancel", [&](auto&, Callback cb) {
         cb->cont(cb);
         cb->cont(cb);
         cb->cancel(cb);
         release(cb);
         return 1;
       }, true},
      {"true, later", [&](CertificateHandler& h, Callback cb) { h.kept = engine::Ref<cef_callback_t>(cb); return 1; },
       std::nullopt},
  };
  for (const Case& c : cases) {
    // Declared before the object is made because the lambda captures the variable by reference; it
    // is read only when the question is asked, by which time it is set.
    CertificateHandler* handler = nullptr;
    handler = new CertificateHandler([&](Callback cb) { return c.answer(*handler, cb); });
    // A list instead of a single bool, so that a second answer fails the comparison too.
    std::vector<bool> answers;
    engine::AskAboutCertificate(handler->Get(), nullptr, ERR_CERT_DATE_INVALID, "https://x.test/",
                                [&](bool go) { answers.push_back(go); });
    EXPECT_EQ(handler->error, ERR_CERT_DATE_INVALID) << c.name;
    EXPECT_EQ(handler->url, "https://x.test/") << c.name;
    if (c.now) {
      EXPECT_EQ(answers, std::vector<bool>{*c.now}) << c.name;
    } else {
      EXPECT_TRUE(answers.empty()) << c.name;
      handler->kept->cont(handler->kept.get());
      // Dropped before the comparison, so the check also covers that letting go after cont adds no
      // false.
      handler->kept.reset();
      EXPECT_EQ(answers, std::vector<bool>{true}) << c.name;
    }
    handler->Release();
  }
  // No handler, or one without the callback: cancelled.
  auto* bare = new CertificateHandler(nullptr);
  for (engine::Ref<cef_request_handler_t> none : {engine::Ref<cef_request_handler_t>(), bare->Get()}) {
    // Clears the entry in the face that bare shares, so its empty answer function is never called;
    // calling it would throw.
    if (none) none->on_certificate_error = nullptr;
    std::vector<bool> answers;
    engine::AskAboutCertificate(none, nullptr, ERR_CERT_INVALID, "https://x.test/", [&](bool go) { answers.push_back(go); });
    EXPECT_EQ(answers, std::vector<bool>{false});
  }
  bare->Release();
}

}  // namespace
