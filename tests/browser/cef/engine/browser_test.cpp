// Windowless browsers of the engine layer against the system's Chromium:
// loading and evaluating, paints with the page's colours, input, popups,
// load errors, a crashed renderer and closing.
// ctest-labels: heavy

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>

#include "browser/cef/engine/cef.h"
#include "browser/cef/engine/devtools.h"
#include "browser/cef/engine/engine.h"
#include "browser/cef/engine/paint.h"
#include "browser/cef/engine/pipe.h"
#include "core/dictionary.h"
#include "tests/browser/cef/engine/engine_fixture.h"
#include "tests/browser/cef/engine/page_server.h"
#include "tests/browser/cef/engine/test_client.h"

namespace {

using browser::cef::engine::Ref;

// Exercises windowless browsers end to end: script, paints, input, popups, HTTP status, load
// errors and a renderer crash. The tests share an engine, while the fixture gives a test its own
// client, whose counters and last values the callbacks update. Results arrive asynchronously, so a
// test acts through the browser, frame or host and then pumps with RunUntil until the client or
// the page shows the effect. FreePort binds to port 0 so that the kernel picks a port, then closes
// the socket without listening; the refused-connection tests count on nothing taking that port in
// between.
int FreePort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  close(fd);
  return ntohs(addr.sin_port);
}
using engine_test::RunUntil;
using engine_test::TestClient;

class EngineBrowser : public engine_test::WithSharedEngine<::testing::Test> {
 protected:
  // The client exists before a browser does, so a test can set its fields, such as block_popups,
  // ahead of Open. A skip leaves client_ null, and googletest still runs TearDown after it.
  void SetUp() override {
    if (!EngineRuns()) GTEST_SKIP() << "no chromium";
    client_ = new TestClient;
  }
  // Closing is asynchronous, so a close must have been counted before the references are given up.
  // Both members are tested because a skipped test has neither and a test that failed early may
  // have no browser.
  void TearDown() override {
    if (browser_) {
      cef_browser_host_t* host = browser_->get_host(browser_.get());
      host->close_browser(host, 1);
      host->base.release(&host->base);
      EXPECT_TRUE(RunUntil([&] { return client_->before_close > 0; }));
      browser_.reset();
    }
    if (client_) client_->Release();
  }

  // A browser showing html; waits for the first load to finish.
  void Open(const std::string& html) {
    cef_window_info_t info{};
    info.windowless_rendering_enabled = 1;
    cef_browser_settings_t settings{};
    settings.size = sizeof settings;
    // The html goes into the URL unescaped. A # would begin the fragment and cut the page short,
    // so colours in the pages must be written as rgb().
    const std::string url = "data:text/html," + html;
    cef_string_t u{};
    cef_string_from_utf8(url.data(), url.size(), &u);
    browser_ = Ref<cef_browser_t>(cef_browser_host_create_browser_sync(&info, client_->Get(), &u, &settings,
                                                                        nullptr, nullptr));
    cef_string_clear(&u);
    ASSERT_TRUE(browser_);
    ASSERT_TRUE(RunUntil([&] { return client_->loads_finished > 0; }));
  }

  std::string Session() { return browser::cef::engine::SessionOf(browser_.share()); }

  // The page's answer to expression, as JSON-ish text (strings bare).
  std::string Evaluate(const std::string& expression) { return engine_test::Evaluate(Session(), expression); }

  // The host comes with a reference that the caller has to release, as the tests do through
  // base.release.
  cef_browser_host_t* Host() { return browser_->get_host(browser_.get()); }

  // Holds the reference from new; TearDown gives it up.
  TestClient* client_ = nullptr;
  Ref<cef_browser_t> browser_;
};

TEST_F(EngineBrowser, LoadsEvaluatesAndReportsThePage) {
  Open("<title>Hello</title><p id=p>text</p>");
  EXPECT_EQ(Evaluate("document.getElementById('p').textContent"), "text");
  EXPECT_EQ(Evaluate("1+2"), "3");
  EXPECT_EQ(client_->after_created, 1);
  // The title is polled because it may be reported after the load has finished.
  EXPECT_TRUE(RunUntil([&] { return client_->title == "Hello"; })) << client_->title;
  EXPECT_EQ(browser_->has_document(browser_.get()), 1);
  EXPECT_EQ(browser_->is_popup(browser_.get()), 0);
  cef_frame_t* frame = browser_->get_main_frame(browser_.get());
  ASSERT_NE(frame, nullptr);
  EXPECT_EQ(frame->is_main(frame), 1);
  cef_string_userfree_t url = frame->get_url(frame);
  // rfind with position 0 can match only at the start, which makes this a prefix test.
  EXPECT_EQ(browser::cef::engine::ToUtf8(url).rfind("data:text/html,", 0), 0u);
  cef_string_userfree_free(url);

  // A navigation through the frame loads the new page.
  const int before = client_->loads_finished;
  const std::string next = "data:text/html,<title>Second</title>";
  cef_string_t u{};
  cef_string_from_utf8(next.data(), next.size(), &u);
  frame->load_url(frame, &u);
  cef_string_clear(&u);
  EXPECT_TRUE(RunUntil([&] { return client_->loads_finished > before && client_->title == "Second"; }));
  EXPECT_EQ(browser_->can_go_back(browser_.get()), 1);
  frame->base.release(&frame->base);
}

TEST_F(EngineBrowser, PaintsThePageColoursAtTheirPlaces) {
  Open("<body style='margin:0;background:rgb(255,0,0)'>"
       "<div style='position:absolute;left:0;top:0;width:100px;height:100px;background:rgb(0,0,255)'></div>"
       "<div style='position:absolute;left:200px;top:120px;width:50px;height:50px;background:rgb(0,255,0)'></div>");
  // Pixels compare as alpha, red, green, blue from the high byte down, so opaque green is
  // 0xFF00FF00. The point is the middle of the green box: 200 + 25 and 120 + 25. Waiting for its
  // colour passes over earlier frames that lack the box.
  ASSERT_TRUE(RunUntil([&] {
    return client_->paints > 0 && client_->PixelAt(225, 145) == 0xFF00FF00u;
  })) << std::hex << client_->PixelAt(225, 145);
  EXPECT_EQ(client_->paint_width, 320);
  EXPECT_EQ(client_->paint_height, 200);
  EXPECT_EQ(client_->paint_rects.width, 320);
  EXPECT_EQ(client_->paint_rects.height, 200);
  struct Spot {
    int x, y;
    uint32_t bgra;
  };
  // The points sit close to edges to reveal a shift or a scaling. The blue box covers 0 to 99, so
  // 99,99 is its last pixel, and 201,121 lies one pixel inside the green box's corner.
  for (const Spot& s : {Spot{10, 10, 0xFF0000FFu}, Spot{99, 99, 0xFF0000FFu}, Spot{150, 50, 0xFFFF0000u},
                        Spot{300, 190, 0xFFFF0000u}, Spot{201, 121, 0xFF00FF00u}})
    EXPECT_EQ(client_->PixelAt(s.x, s.y), s.bgra) << s.x << "," << s.y;

  // A new view size reaches the page and the next paint.
  client_->width = 200;
  client_->height = 150;
  cef_browser_host_t* host = Host();
  // The client's new size is not noticed by itself: was_resized makes the engine ask for it again,
  // and invalidate requests a frame at that size.
  host->was_resized(host);
  host->invalidate(host, PET_VIEW);
  host->base.release(&host->base);
  EXPECT_TRUE(RunUntil([&] { return client_->paint_width == 200 && client_->paint_height == 150; }));
  EXPECT_EQ(Evaluate("innerWidth+'x'+innerHeight"), "200x150");
}

// A page's frames are decoded on a thread of their own: while one is, the
// UI thread, which answers the page's calls, and the pipe's reader, which
// carries them, go on; the frame is painted once it is decoded.
TEST_F(EngineBrowser, FramesAreDecodedOffTheUiThreadAndThePipe) {
  namespace engine = browser::cef::engine;
  // Shared between the decoding thread and the test, with the mutex guarding its fields. The hook
  // holds it by shared_ptr, so it outlives the test body if a decode is still in progress.
  struct Held {
    std::mutex mutex;
    std::condition_variable cv;
    bool released = false, on_ui = false, on_pipe = false;
    int decodes = 0;
  };
  auto held = std::make_shared<Held>();
  engine::internal::SetFrameDecodeHook([held] {
    std::unique_lock<std::mutex> lock(held->mutex);
    held->on_ui |= engine::IsUiThread();
    engine::Engine* e = engine::Current();
    held->on_pipe |= e && e->pipe.Reader().IsCurrent();
    ++held->decodes;
    // The wait gives up the mutex, which lets the test read the count and set released meanwhile.
    // The 20 second limit keeps a failed test from holding the decoder forever.
    held->cv.wait_for(lock, std::chrono::seconds(20), [&] { return held->released; });
  });
  const auto decodes = [&] {
    std::lock_guard<std::mutex> lock(held->mutex);
    return held->decodes;
  };
  Open("<body style='margin:0;background:rgb(0,0,255)'>");
  ASSERT_TRUE(RunUntil([&] { return decodes() > 0; }));
  // The answer needs both the UI thread and the pipe's reader. Were either of them stuck in the
  // hook, 42 would not come back while the frame is held.
  EXPECT_EQ(Evaluate("6*7"), "42");
  bool ran = false;
  ASSERT_TRUE(engine::PostUi([&] { ran = true; }));
  EXPECT_TRUE(RunUntil([&] { return ran; }));
  // Still zero, since the only frames so far are waiting in the hook; this shows that a paint
  // follows its decode.
  EXPECT_EQ(client_->paints, 0);
  {
    std::lock_guard<std::mutex> lock(held->mutex);
    held->released = true;
  }
  held->cv.notify_all();
  EXPECT_TRUE(RunUntil([&] { return client_->paints > 0 && client_->PixelAt(10, 10) == 0xFF0000FFu; }))
      << std::hex << client_->PixelAt(10, 10);
  // The hook belongs to the engine that later tests share, so it is taken out before this one
  // ends.
  engine::internal::SetFrameDecodeHook({});
  // The flags are written on the decoding thread, so reading them needs the lock as well.
  std::lock_guard<std::mutex> lock(held->mutex);
  EXPECT_FALSE(held->on_ui);
  EXPECT_FALSE(held->on_pipe);
}

TEST_F(EngineBrowser, KeysAndClicksReachThePage) {
  Open("<body style='margin:0'><input id=f style='position:absolute;left:10px;top:10px;width:100px'>"
       "<script>addEventListener('mousedown',e=>window.down=e.clientX+','+e.clientY+','+e.button)</script>");
  cef_browser_host_t* host = Host();
  cef_mouse_event_t at{20, 15, EVENTFLAG_LEFT_MOUSE_BUTTON};
  // The fourth argument is 0 for press and 1 for release, and the last is the click count. The
  // page records the press as 20,15,0, where 0 is the left button, and the point lies inside the
  // input, which therefore takes the focus.
  host->send_mouse_click_event(host, &at, MBT_LEFT, 0, 1);
  host->send_mouse_click_event(host, &at, MBT_LEFT, 1, 1);
  ASSERT_TRUE(RunUntil([&] { return Evaluate("window.down||''") == "20,15,0"; })) << Evaluate("window.down||''");
  EXPECT_EQ(Evaluate("document.activeElement.id"), "f");

  // X11 keycodes of h and i, with shift for the capital.
  struct Key {
    int keycode;
    char16_t character;
    uint32_t modifiers;
  };
  // One event struct serves for press, character and release. The character is set only for the
  // middle step and cleared before the release, so it does not leak into the key events.
  for (const Key& k : {Key{43, u'H', EVENTFLAG_SHIFT_DOWN}, Key{31, u'i', 0}}) {
    cef_key_event_t e{};
    e.native_key_code = k.keycode;
    e.modifiers = k.modifiers;
    e.type = KEYEVENT_KEYDOWN;
    host->send_key_event(host, &e);
    e.type = KEYEVENT_CHAR;
    e.character = k.character;
    host->send_key_event(host, &e);
    e.type = KEYEVENT_KEYUP;
    e.character = 0;
    host->send_key_event(host, &e);
  }
  EXPECT_TRUE(RunUntil([&] { return Evaluate("document.getElementById('f').value") == "Hi"; }))
      << Evaluate("document.getElementById('f').value");
  host->base.release(&host->base);

  // Edit commands act on the focused field.
  cef_frame_t* frame = browser_->get_focused_frame(browser_.get());
  frame->select_all(frame);
  // The deletion works on the selection made just before, so the field goes from Hi to empty, and
  // a single undo must bring back both letters.
  frame->del(frame);
  EXPECT_TRUE(RunUntil([&] { return Evaluate("document.getElementById('f').value") == ""; }))
      << Evaluate("document.getElementById('f').value");
  frame->undo(frame);
  EXPECT_TRUE(RunUntil([&] { return Evaluate("document.getElementById('f').value") == "Hi"; }))
      << Evaluate("document.getElementById('f').value");
  frame->base.release(&frame->base);
}

TEST_F(EngineBrowser, HiddenBrowsersDoNotPaintAndTheWheelScrolls) {
  Open("<body style='margin:0;height:3000px;background:rgb(0,0,255)'>");
  ASSERT_TRUE(RunUntil([&] { return client_->paints > 0; }));
  cef_browser_host_t* host = Host();
  host->was_hidden(host, 1);
  // A condition that never holds turns RunUntil into a plain wait. Here it lets frames already
  // under way arrive before the count is taken.
  RunUntil([] { return false; }, 200);
  const int paints = client_->paints;
  host->invalidate(host, PET_VIEW);
  // The new background gives the page a reason to paint while hidden, and the answer shows that
  // its script still runs. The green is looked for once the browser is visible again.
  EXPECT_EQ(Evaluate("document.body.style.background='rgb(0,255,0)';'ok'"), "ok");
  RunUntil([] { return false; }, 500);
  EXPECT_EQ(client_->paints, paints);
  // Shown again, the page paints as it now is.
  host->was_hidden(host, 0);
  EXPECT_TRUE(RunUntil([&] { return client_->PixelAt(5, 5) == 0xFF00FF00u; }));

  // The engine's negative delta scrolls down.
  cef_mouse_event_t at{50, 50, 0};
  // The body is 3000 pixels high, far beyond the view, so there is room to scroll.
  host->send_mouse_wheel_event(host, &at, 0, -120);
  EXPECT_TRUE(RunUntil([&] { return Evaluate("String(scrollY>0)") == "true"; })) << Evaluate("String(scrollY)");
  host->base.release(&host->base);
}

TEST_F(EngineBrowser, PopupsAreReportedWithTheirOpenerAndFeatures) {
  Open("<body style='margin:0'><button id=b style='position:absolute;left:0;top:0;width:80px;height:30px'"
       " onclick=\"window.open('about:blank','pop','width=300,height=200,left=40')\">open</button>");
  cef_browser_host_t* host = Host();
  cef_mouse_event_t at{20, 10, EVENTFLAG_LEFT_MOUSE_BUTTON};
  // The popup is opened by a real click and not by script, which is what makes the engine report a
  // user gesture.
  host->send_mouse_click_event(host, &at, MBT_LEFT, 0, 1);
  host->send_mouse_click_event(host, &at, MBT_LEFT, 1, 1);
  host->base.release(&host->base);
  // The popup's creation is reported to the same client, so after_created reaches 2: the page and
  // its popup.
  ASSERT_TRUE(RunUntil([&] { return client_->popups == 1 && client_->after_created == 2; }));
  EXPECT_EQ(client_->popup_url, "about:blank");
  EXPECT_TRUE(client_->popup_gesture);
  EXPECT_TRUE(client_->popup_features.widthSet);
  EXPECT_EQ(client_->popup_features.width, 300);
  EXPECT_TRUE(client_->popup_features.heightSet);
  EXPECT_EQ(client_->popup_features.height, 200);
  EXPECT_TRUE(client_->popup_features.xSet);
  EXPECT_EQ(client_->popup_features.x, 40);
  // The feature string names width, height and left but no top, so y must be reported as not
  // given.
  EXPECT_FALSE(client_->popup_features.ySet);
  // The popup closes from its page; its close is reported.
  EXPECT_EQ(Evaluate("typeof window.open"), "function");
  // Opening the name pop again returns the existing window instead of a second one, so the opener
  // can close it. The main browser is still open, which makes the single close the popup's.
  EXPECT_EQ(Evaluate("(()=>{const w=window.open('','pop');w.close();return 'ok'})()"), "ok");
  EXPECT_TRUE(RunUntil([&] { return client_->before_close == 1; }));
}

TEST_F(EngineBrowser, BlockedPopupsDoNotOpen) {
  client_->block_popups = true;
  Open("<button id=b style='position:absolute;left:0;top:0;width:80px;height:30px'"
       " onclick=\"window.open('about:blank','pop')\">open</button>");
  cef_browser_host_t* host = Host();
  cef_mouse_event_t at{20, 10, EVENTFLAG_LEFT_MOUSE_BUTTON};
  host->send_mouse_click_event(host, &at, MBT_LEFT, 0, 1);
  host->send_mouse_click_event(host, &at, MBT_LEFT, 1, 1);
  host->base.release(&host->base);
  ASSERT_TRUE(RunUntil([&] { return client_->popups == 1; }));
  // Nothing was created for it, and the page goes on.
  RunUntil([] { return false; }, 300);
  // Only the main browser was created; a popup let through would have raised this to 2, as in the
  // test above.
  EXPECT_EQ(client_->after_created, 1);
  EXPECT_EQ(Evaluate("2*21"), "42");
}

// A document's own status reaches the load handler through a redirect,
// whatever its sub-resources answer, and a load error after that traffic
// is still reported.
TEST_F(EngineBrowser, ADocumentsStatusIsItsOwnAmongItsSubResources) {
  Open("<title>x</title>");
  // The server answers by path: /moved redirects to /missing, whose 404 page fetches an image and
  // three more paths, one of which answers 500. Paths without a branch get the default answer.
  engine_test::PageServer server([](const engine_test::PageRequest& r) {
    engine_test::PageAnswer a;
    if (r.path == "/moved") {
      a.status = "302 Found";
      a.headers = {{"Location", "/missing"}};
    } else if (r.path == "/missing") {
      a.status = "404 Not Found";
      a.headers = {{"Content-Type", "text/html"}};
      // The false makes the requests synchronous, so they are over before the document's load
      // finishes.
      a.body = "<img src=/ok.png><script>for (const p of ['/ok', '/fail', '/ok?2']) {"
               " const x = new XMLHttpRequest(); x.open('GET', p, false); x.send(); }</script>";
    } else if (r.path == "/fail") {
      a.status = "500 Internal Server Error";
    }
    return a;
  });
  auto load = [&](const std::string& url) {
    cef_frame_t* frame = browser_->get_main_frame(browser_.get());
    cef_string_t u{};
    cef_string_from_utf8(url.data(), url.size(), &u);
    frame->load_url(frame, &u);
    cef_string_clear(&u);
    frame->base.release(&frame->base);
  };
  const int before = client_->loads_finished;
  load(server.Url("/moved"));
  // Six requests are expected: /moved, /missing, /ok.png, /ok, /fail and /ok?2. More are allowed,
  // since a browser may ask for something like an icon by itself.
  ASSERT_TRUE(RunUntil([&] { return client_->loads_finished > before && server.Requests().size() >= 6; }));
  // The status must be that of the final document, neither the 302 before it nor the 500 of a
  // sub-resource. An error page that was delivered is a finished load, so no load error is
  // expected.
  EXPECT_EQ(client_->last_status, 404);
  EXPECT_TRUE(client_->load_errors.empty());

  const std::string refused = "http://127.0.0.1:" + std::to_string(FreePort()) + "/";
  load(refused);
  ASSERT_TRUE(RunUntil([&] { return !client_->load_errors.empty(); }));
  EXPECT_EQ(client_->load_errors[0], ERR_CONNECTION_REFUSED);
  EXPECT_EQ(client_->failed_url, refused);
}

TEST_F(EngineBrowser, LoadErrorsAndACrashedRendererAreReported) {
  Open("<title>x</title>");
  cef_frame_t* frame = browser_->get_main_frame(browser_.get());
  // A loopback port that was just free: nothing listens there.
  const std::string refused = "http://127.0.0.1:" + std::to_string(FreePort()) + "/";
  cef_string_t u{};
  cef_string_from_utf8(refused.data(), refused.size(), &u);
  frame->load_url(frame, &u);
  cef_string_clear(&u);
  frame->base.release(&frame->base);
  ASSERT_TRUE(RunUntil([&] { return !client_->load_errors.empty(); }));
  EXPECT_EQ(client_->load_errors[0], ERR_CONNECTION_REFUSED);
  EXPECT_EQ(client_->failed_url, refused);

  std::string error;
  // The renderer dies on this command and may never answer it, so the wait is bounded and the
  // outcome ignored. The crash is confirmed through the client's terminations instead.
  browser::cef::engine::SendCommandSync(Session(), "Page.crash", "", nullptr, &error, 3000);
  ASSERT_TRUE(RunUntil([&] { return !client_->terminations.empty(); }));
  EXPECT_EQ(client_->terminations[0], TS_PROCESS_CRASHED);
  // A crashed page still closes (TearDown waits for it).
}

}  // namespace
