// ctest-labels: heavy gui
// What headless Chromium leaves out, as the engine layer adds it, against
// the system's Chromium with a GTK window for the browser: the cursor under
// the pointer reaches the display handler and the window, <select> lists,
// colour and date pickers open inside the page and change its fields,
// context menus reach the handler and the engine's own menu, certificate
// errors are put to the request handler, the browser's settings reach its
// pages, developer tools open in developer builds only, and session
// cookies outlive a restart only when the engine keeps them.

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "browser/cef/clienthandler.h"
#include "browser/cef/engine/cef.h"
#include "browser/cef/engine/devtools.h"
#include "browser/cef/engine/object.h"
#include "core/authenticateflag.h"
#include "core/developerbuild.h"
#include "skin/skinwindow.h"
#include "tests/browser/cef/engine/engine_fixture.h"
#include "tests/browser/cef/engine/page_server.h"
#include "tests/browser/cef/engine/test_client.h"
#include "tests/core/test_util.h"
#include "tests/core/ui/ui_test_util.h"
#include "tests/skin/script_test_util.h"

namespace {

using browser::cef::engine::CefString;
using browser::cef::engine::Ref;
using engine_test::TestClient;

const auto* const g_env = ::testing::AddGlobalTestEnvironment(new script_test::SkinInteropEnvironment);

// X11 keycodes.
constexpr int kArrowRight = 114;
constexpr int kArrowDown = 116;
constexpr int kEnter = 36;

bool Pump(const std::function<bool()>& done, double seconds = 20) {
  return ui_test::PumpUntil(done, seconds);
}

// The GTK menu on the screen, or null.
GtkMenuShell* ShownMenu() {
  for (GtkWindow* w : ui_test::Toplevels()) {
    GtkWidget* child = gtk_bin_get_child(GTK_BIN(w));
    if (child && GTK_IS_MENU(child) && gtk_widget_get_mapped(child)) return GTK_MENU_SHELL(child);
  }
  return nullptr;
}

class PageUi : public engine_test::WithSharedEngine<ui_test::Test> {
 protected:
  void SetUp() override {
    ui_test::Test::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    if (!EngineRuns()) GTEST_SKIP() << "no chromium";
    client_ = new TestClient;
    client_->width = 480;
    client_->height = 320;
    window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window_), 480, 320);
    gtk_widget_show_all(window_);
    ASSERT_TRUE(Pump([&] { return gtk_widget_get_mapped(window_); }));
  }
  void TearDown() override {
    if (browser_) {
      Ref<cef_browser_host_t> host(Host());
      host->close_browser(host.get(), 1);
      EXPECT_TRUE(Pump([&] { return client_->before_close > 0 || closed_(); }));
      browser_.reset();
    }
    Authenticate_SetEnabled(true);
    if (client_) client_->Release();
    if (window_) gtk_widget_destroy(window_);
    core::internal::SetDeveloperBuild(false);
    ui_test::Test::TearDown();
  }

  // A browser over the test's window showing url; waits for its load.
  void Open(const std::string& url, cef_browser_settings_t settings = Defaults(), cef_client_t* client = nullptr) {
    cef_window_info_t info{};
    info.windowless_rendering_enabled = 1;
    info.parent_view = window_;
    CefString u(url);
    browser_ = Ref<cef_browser_t>(cef_browser_host_create_browser_sync(&info, client ? client : client_->Get(), u.get(),
                                                                       &settings, nullptr, nullptr));
    ASSERT_TRUE(browser_);
    if (!client) ASSERT_TRUE(Pump([&] { return client_->loads_finished > 0; }));
  }
  void OpenHtml(std::string html, cef_browser_settings_t settings = Defaults()) {
    for (size_t at = 0; (at = html.find('#', at)) != std::string::npos;) html.replace(at, 1, "%23");
    Open("data:text/html," + html, settings);
  }
  static cef_browser_settings_t Defaults() {
    cef_browser_settings_t s{};
    s.size = sizeof s;
    return s;
  }

  cef_browser_host_t* Host() { return browser_->get_host(browser_.get()); }
  std::string Evaluate(const std::string& expression) {
    return engine_test::Evaluate(browser::cef::engine::SessionOf(browser_.share()), expression);
  }
  bool PageSays(const std::string& expression, const std::string& expected, double seconds = 20) {
    std::string last;
    const bool ok = Pump([&] { return (last = Evaluate(expression)) == expected; }, seconds);
    if (!ok) ADD_FAILURE() << expression << " is " << last << ", not " << expected;
    return ok;
  }

  void Move(int x, int y) {
    Ref<cef_browser_host_t> host(Host());
    cef_mouse_event_t e{x, y, 0};
    host->send_mouse_move_event(host.get(), &e, 0);
  }
  void Click(int x, int y, cef_mouse_button_type_t button = MBT_LEFT) {
    Move(x, y);
    Ref<cef_browser_host_t> host(Host());
    const uint32_t held = button == MBT_RIGHT ? EVENTFLAG_RIGHT_MOUSE_BUTTON : EVENTFLAG_LEFT_MOUSE_BUTTON;
    cef_mouse_event_t e{x, y, held};
    host->send_mouse_click_event(host.get(), &e, button, 0, 1);
    e.modifiers = 0;
    host->send_mouse_click_event(host.get(), &e, button, 1, 1);
  }
  // Moves the pointer there until done: a page may not take input yet.
  bool MoveUntil(int x, int y, const std::function<bool()>& done) {
    for (int i = 0; i < 40; ++i) {
      Move(x, y);
      if (Pump(done, 0.5)) return true;
    }
    return false;
  }
  void Key(int keycode, uint32_t modifiers = 0) {
    Ref<cef_browser_host_t> host(Host());
    cef_key_event_t e{};
    e.native_key_code = keycode;
    e.modifiers = modifiers;
    e.type = KEYEVENT_KEYDOWN;
    host->send_key_event(host.get(), &e);
    e.type = KEYEVENT_KEYUP;
    host->send_key_event(host.get(), &e);
  }

  // Whether a browser of another client has closed.
  std::function<bool()> closed_ = [] { return false; };
  TestClient* client_ = nullptr;
  GtkWidget* window_ = nullptr;
  Ref<cef_browser_t> browser_;
};


// An 8 x 8 opaque red PNG.
constexpr const char* kRedSquare =
    "data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAgAAAAICAYAAADED76LAAAAEklEQVR4nGP4z8DwHx9mGBkKAMLXf4EvceABAAAAAElFTkSuQmCC";

// The page logs its fields' input and change events.
constexpr const char* kLogEvents =
    "<script>window.seen=[];for(const t of ['input','change'])document.addEventListener(t,e=>"
    "seen.push(t+' '+e.target.id+' '+e.target.value),true);</script>";

TEST_F(PageUi, TheCursorUnderThePointerReachesTheHandlerAndTheWindow) {
  OpenHtml(std::string("<body style='margin:0;font:16px sans-serif'>") +
           "<a href='#x' style='position:absolute;left:10px;top:10px'>a link</a>"
           "<p style='position:absolute;left:10px;top:60px;margin:0'>plain words here</p>"
           "<div style='position:absolute;left:200px;top:10px;width:60px;height:60px;cursor:ns-resize'></div>"
           "<div style='position:absolute;left:200px;top:100px;width:60px;height:60px;"
           "cursor:url(x.png) 2 2,grab'></div>"
           "<input style='position:absolute;left:10px;top:120px;width:120px'>"
           "<button style='position:absolute;left:10px;top:180px;width:100px;height:30px'>press</button>"
           "<div style='position:absolute;left:300px;top:200px;width:60px;height:60px;cursor:url(" + kRedSquare +
           ") 3 4,pointer'></div>");
  struct Spot {
    int x, y;
    cef_cursor_type_t type;
  };
  for (const Spot& s : {Spot{20, 18, CT_HAND}, Spot{30, 68, CT_IBEAM}, Spot{230, 40, CT_NORTHSOUTHRESIZE},
                        Spot{400, 300, CT_POINTER}, Spot{230, 130, CT_GRAB}, Spot{40, 130, CT_IBEAM},
                        Spot{40, 195, CT_POINTER}, Spot{330, 230, CT_CUSTOM}, Spot{20, 18, CT_HAND}}) {
    Move(s.x, s.y);
    EXPECT_TRUE(Pump([&] { return !client_->cursors.empty() && client_->cursors.back() == s.type; }))
        << s.x << "," << s.y << " gave " << (client_->cursors.empty() ? -1 : client_->cursors.back());
  }
  // The image cursor came with its picture and hot spot.
  EXPECT_EQ(client_->cursor_info.size.width, 8);
  EXPECT_EQ(client_->cursor_info.size.height, 8);
  EXPECT_EQ(client_->cursor_info.hotspot.x, 3);
  EXPECT_EQ(client_->cursor_info.hotspot.y, 4);
  EXPECT_EQ(client_->cursor_first_pixel, 0xFFFF0000u);  // opaque red, BGRA
  // Unhandled, the window got the hand; handled, or with cursor changes
  // off, the window keeps what it had.
  GdkWindow* gdk = gtk_widget_get_window(window_);
  EXPECT_NE(gdk_window_get_cursor(gdk), nullptr);
  gdk_window_set_cursor(gdk, nullptr);
  client_->keep_cursor = true;
  Move(400, 300);
  EXPECT_TRUE(Pump([&] { return client_->cursors.back() == CT_POINTER; }));
  Move(20, 18);
  EXPECT_TRUE(Pump([&] { return client_->cursors.back() == CT_HAND; }));
  EXPECT_EQ(gdk_window_get_cursor(gdk), nullptr);
  client_->keep_cursor = false;
  Ref<cef_browser_host_t> host(Host());
  host->set_mouse_cursor_change_disabled(host.get(), 1);
  Move(400, 300);
  EXPECT_TRUE(Pump([&] { return client_->cursors.back() == CT_POINTER; }));
  EXPECT_EQ(gdk_window_get_cursor(gdk), nullptr);
}

TEST_F(PageUi, ASelectsListOpensInThePageForTheMouseAndTheKeys) {
  OpenHtml(std::string("<body style='margin:0'><select id=s style='position:absolute;left:20px;top:20px;"
                       "width:150px;height:30px'><option>one<option>two<option>three</select>") +
           kLogEvents);
  Click(60, 35);
  ASSERT_TRUE(PageSays("String(s.matches(':open'))", "true"));
  // The list is in the page's own frames: below the field, not white.
  const int before = client_->paints;
  ASSERT_TRUE(Pump([&] { return client_->paints > before; }));
  const std::string rect = Evaluate("(()=>{const o=s.options[1].getBoundingClientRect();return "
                                    "Math.round(o.x+o.width/2)+','+Math.round(o.y+o.height/2)})()");
  const int x = std::atoi(rect.c_str()), y = std::atoi(rect.c_str() + rect.find(',') + 1);
  EXPECT_GT(y, 50) << rect;
  Click(x, y);
  EXPECT_TRUE(PageSays("seen.join(';')+'|'+s.value", "input s two;change s two|two"));
  // By the keys: open, down, pick.
  Evaluate("seen=[];s.focus()");
  Key(kArrowDown);
  EXPECT_TRUE(PageSays("String(s.matches(':open'))", "true"));
  Key(kArrowDown);
  Key(kEnter);
  EXPECT_TRUE(PageSays("seen.join(';')+'|'+s.value", "input s three;change s three|three"));
}

// A frame of another site runs in a process and session of its own: it
// gets the engine's world too.
TEST_F(PageUi, AFrameOfAnotherSiteHasItsCursorsAndLists) {
  int port = 0;
  engine_test::PageServer server([&port](const engine_test::PageRequest& r) {
    engine_test::PageAnswer answer;
    answer.headers = {{"Content-Type", "text/html"}};
    if (r.path == "/inner")
      answer.body = "<body style='margin:0;font:20px sans-serif'><a href='/x'>a link</a>"
                    "<select id=s style='position:absolute;left:10px;top:60px;width:120px;height:30px'>"
                    "<option>one<option>two</select><script>s.onchange=()=>parent.postMessage(s.value,'*');"
                    "parent.postMessage(getComputedStyle(s).appearance,'*');"
                    "setInterval(()=>parent.postMessage(s.matches(':open')?'open':'closed','*'),50)</script>";
    else
      // Over the box the page holds its process for a while, once.
      answer.body = "<title>outer</title><body style='margin:0'><script>window.heard=[];window.slow=true;"
                    "addEventListener('message',e=>{if(heard[heard.length-1]!==e.data)heard.push(e.data)});"
                    "addEventListener('mousemove',e=>{if(e.target.id!=='d'||!slow)return;const t=performance.now();"
                    "while(performance.now()-t<500);slow=false})</script>"
                    "<div id=d style='position:absolute;left:400px;top:260px;width:80px;height:60px;"
                    "cursor:crosshair'></div>"
                    "<iframe id=f style='border:0;position:absolute;left:100px;top:50px;width:300px;height:200px' "
                    "src='http://localhost:" + std::to_string(port) + "/inner'></iframe>";
    return answer;
  });
  port = server.Port();
  Open(server.Url("/outer"));
  ASSERT_TRUE(PageSays("document.title", "outer"));
  // The frame is another site's: the page cannot look inside.
  ASSERT_TRUE(PageSays("(()=>{try{return String(!!f.contentDocument)}catch(e){return 'denied'}})()", "false"));
  // Its page has run (the engine's world runs first there): the link shows
  // the hand, and the drop-down opens inside it (Chromium's in-page list),
  // the keys picking.
  ASSERT_TRUE(PageSays("heard.join(' ')", "base-select closed"));
  const auto shows = [&](cef_cursor_type_t type) {
    return [this, type] { return !client_->cursors.empty() && client_->cursors.back() == type; };
  };
  ASSERT_TRUE(MoveUntil(20, 300, shows(CT_POINTER)));
  // The page's report of the move over its box is likely to come after the
  // frame's report of the next move, from the frame's own process: that
  // late report leaves the hand.
  Move(420, 290);
  ASSERT_TRUE(MoveUntil(120, 60, shows(CT_HAND)));
  ASSERT_TRUE(PageSays("String(slow)", "false"));
  Pump([] { return false; }, 0.2);
  EXPECT_EQ(client_->cursors.back(), CT_HAND);
  Click(160, 125);
  ASSERT_TRUE(PageSays("heard.join(' ')", "base-select closed open"));
  Key(kArrowDown);
  Key(kEnter);
  EXPECT_TRUE(PageSays("heard.slice(3).join(' ')", "two closed"));
}

TEST_F(PageUi, DateTimeColourAndSuggestionFieldsGetTheirListsInThePage) {
  OpenHtml(std::string("<body style='margin:0'>"
                       "<input type=color id=c value='#000000' style='position:absolute;left:20px;top:20px;"
                       "width:60px;height:30px'>"
                       "<input type=date id=d value='2024-03-15' style='position:absolute;left:200px;top:20px;"
                       "width:180px;height:30px'>"
                       "<input type=month id=m value='2024-03' style='position:absolute;left:20px;top:250px;"
                       "width:180px;height:30px'>"
                       "<input type=time id=t value='10:10' style='position:absolute;left:250px;top:250px;"
                       "width:150px;height:30px'>"
                       "<input id=s list=l style='position:absolute;left:20px;top:140px;width:150px;height:30px'>"
                       "<datalist id=l><option value=apple><option value=apricot><option value=banana></datalist>") +
           kLogEvents);
  const std::string open = "String(!!document.querySelector('kl-engine-picker'))";
  // Colour: opened by a click, moved along by the keys, picked by Enter;
  // opened again and picked by a click on the first swatch.
  Click(50, 35);
  ASSERT_TRUE(PageSays(open, "true"));
  Key(kArrowRight);
  Key(kEnter);
  EXPECT_TRUE(PageSays("seen.join(';')", "input c #333333;change c #333333"));
  EXPECT_EQ(Evaluate(open), "false");
  Evaluate("seen=[]");
  Click(50, 35);
  ASSERT_TRUE(PageSays(open, "true"));
  Click(20 + 7 + 10, 50 + 7 + 10);
  EXPECT_TRUE(PageSays("seen.join(';')", "input c #000000;change c #000000"));

  // The calendar of a date, the months of a month, the times of a time:
  // each from the button at the field's end, moved along, picked by Enter.
  struct Field {
    int x, y;
    std::vector<int> keys;
    const char* seen;
  };
  for (const Field& f : {Field{370, 35, {kArrowRight, kArrowDown}, "input d 2024-03-23;change d 2024-03-23"},
                         Field{190, 265, {kArrowRight}, "input m 2024-04;change m 2024-04"},
                         Field{390, 265, {kArrowDown}, "input t 10:30;change t 10:30"}}) {
    Evaluate("seen=[]");
    Click(f.x, f.y);
    ASSERT_TRUE(PageSays(open, "true")) << f.seen;
    for (int key : f.keys) Key(key);
    Key(kEnter);
    EXPECT_TRUE(PageSays("seen.join(';')", f.seen));
    EXPECT_EQ(Evaluate(open), "false");
  }

  // A datalist's suggestions follow what is typed; the keys stay in the
  // field, which gets the chosen one.
  Evaluate("seen=[]");
  Click(60, 155);
  ASSERT_TRUE(PageSays(open, "true"));
  Ref<cef_browser_host_t> host(Host());
  cef_key_event_t typed{};
  typed.type = KEYEVENT_CHAR;
  typed.character = 'p';
  host->send_key_event(host.get(), &typed);
  ASSERT_TRUE(PageSays("s.value", "p"));
  Key(kArrowDown);
  Key(kArrowDown);
  Key(kEnter);
  EXPECT_TRUE(PageSays("seen.join(';')", "input s p;input s apricot;change s apricot"));
  EXPECT_EQ(Evaluate("document.activeElement.id"), "s");
}

TEST_F(PageUi, ContextMenusReachTheHandlerAndTheEnginesMenu) {
  OpenHtml("<body style='margin:0'><div id=free style='position:absolute;left:0;top:0;width:200px;height:200px'>"
           "</div><div oncontextmenu='event.preventDefault()' style='position:absolute;left:250px;top:0;"
           "width:200px;height:200px'></div>");
  // Refused by the handler: no menu of the engine's.
  client_->cancel_menus = true;
  Click(40, 50, MBT_RIGHT);
  ASSERT_TRUE(Pump([&] { return client_->menus.size() == 1 && client_->menus_dismissed == 1; }));
  EXPECT_EQ(client_->menus[0].x, 40);
  EXPECT_EQ(client_->menus[0].y, 50);
  EXPECT_EQ(ShownMenu(), nullptr);

  // Left to the engine: its menu shows the handler's item, which reaches
  // the handler when chosen.
  client_->cancel_menus = false;
  Click(60, 70, MBT_RIGHT);
  GtkMenuShell* shown = nullptr;
  ASSERT_TRUE(Pump([&] { return (shown = ShownMenu()) != nullptr; }));
  std::vector<std::string> labels;
  GtkWidget* item = nullptr;
  GList* children = gtk_container_get_children(GTK_CONTAINER(shown));
  for (GList* l = children; l; l = l->next) {
    if (GTK_IS_SEPARATOR_MENU_ITEM(l->data)) continue;
    labels.push_back(gtk_menu_item_get_label(GTK_MENU_ITEM(l->data)));
    item = GTK_WIDGET(l->data);
  }
  g_list_free(children);
  EXPECT_EQ(labels, std::vector<std::string>{"Test item"});
  gtk_menu_shell_activate_item(shown, item, TRUE);
  EXPECT_TRUE(Pump([&] { return client_->menus_dismissed == 2; }));
  EXPECT_EQ(client_->menu_commands, std::vector<int>{TestClient::kMenuItem});

  // A page that cancels the event gets no menu.
  Click(300, 50, MBT_RIGHT);
  Click(40, 50, MBT_RIGHT);  // a later one shows the first was ignored
  ASSERT_TRUE(Pump([&] { return client_->menus.size() == 3; }));
  EXPECT_EQ(client_->menus[2].x, 40);
}

// A TLS server on loopback with a certificate of its own.
class TlsServer {
 public:
  TlsServer() {
    const std::string key = dir_.Path("key.pem"), cert = dir_.Path("cert.pem");
    std::string out;
    test_util::RunCommand("openssl req -x509 -newkey rsa:2048 -nodes -keyout " + key + " -out " + cert +
                              " -days 2 -subj /CN=localhost 2>&1",
                          &out);
    test_util::WriteFile(dir_.Path("server.py"), R"(import http.server, os, ssl, sys, threading
class H(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        b = b'<title>secure</title><p>behind tls'
        self.send_response(200); self.send_header('Content-Type', 'text/html')
        self.send_header('Content-Length', str(len(b))); self.end_headers(); self.wfile.write(b)
    def log_message(self, *a): pass
s = http.server.ThreadingHTTPServer(('127.0.0.1', 0), H)
c = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER); c.load_cert_chain(sys.argv[1], sys.argv[2])
# Handshakes in the request's thread: a refused one never holds the others.
s.socket = c.wrap_socket(s.socket, server_side=True, do_handshake_on_connect=False)
threading.Thread(target=s.serve_forever, daemon=True).start()
open(sys.argv[3] + '.tmp', 'w').write(str(s.server_address[1]))
os.rename(sys.argv[3] + '.tmp', sys.argv[3])
sys.stdin.read()
)");
    // It ends when its standard input closes.
    const std::string command = std::string(test_util::kPython) + " " + dir_.Path("server.py") + " " + cert + " " +
                                key + " " + dir_.Path("port");
    pipe_ = popen(command.c_str(), "w");
    gui_harness::WaitFor([&] { return std::filesystem::exists(dir_.Path("port")); }, 20);
    port_ = std::atoi(test_util::ReadFile(dir_.Path("port")).c_str());
  }
  ~TlsServer() {
    if (pipe_) pclose(pipe_);
  }
  int port() const { return port_; }

 private:
  test_util::TempDir dir_{"kl_tls"};
  FILE* pipe_ = nullptr;
  int port_ = 0;
};

TEST_F(PageUi, CertificateErrorsAreDecidedByTheRequestHandler) {
  TlsServer server;
  ASSERT_GT(server.port(), 0);
  const std::string url = "https://127.0.0.1:" + std::to_string(server.port()) + "/";
  // Refused (false), and asked without an answer: the page does not load.
  for (TestClient::Certificates answer : {TestClient::Certificates::kRefuse, TestClient::Certificates::kDrop}) {
    client_->certificates = answer;
    client_->certificate_errors.clear();
    client_->load_errors.clear();
    if (!browser_) {
      OpenHtml("<title>start</title>");
    }
    cef_frame_t* frame = browser_->get_main_frame(browser_.get());
    CefString u(url);
    frame->load_url(frame, u.get());
    frame->base.release(&frame->base);
    EXPECT_TRUE(Pump([&] { return !client_->load_errors.empty(); }));
    ASSERT_EQ(client_->certificate_errors.size(), 1u);
    EXPECT_EQ(client_->certificate_errors[0], ERR_CERT_AUTHORITY_INVALID);
    EXPECT_EQ(client_->certificate_url, url);
    EXPECT_NE(Evaluate("document.title"), "secure");
  }
  // Let through: the page loads. (The handler answers on this thread,
  // which the page's answer waits for: the question comes first.)
  client_->certificates = TestClient::Certificates::kAllow;
  client_->certificate_errors.clear();
  cef_frame_t* frame = browser_->get_main_frame(browser_.get());
  CefString u(url);
  frame->load_url(frame, u.get());
  frame->base.release(&frame->base);
  EXPECT_TRUE(Pump([&] { return !client_->certificate_errors.empty(); }));
  EXPECT_TRUE(PageSays("document.title", "secure"));
}

// A page of an http origin, where storage exists.
class StoragePage {
 public:
  StoragePage()
      : server_([](const engine_test::PageRequest&) {
          engine_test::PageAnswer answer;
          answer.headers = {{"Content-Type", "text/html"}};
          answer.body =
              "<title>storage</title><textarea id=t></textarea><script>"
              "const w=new Worker(URL.createObjectURL(new Blob([\"postMessage(String(!!new "
              "OffscreenCanvas(4,4).getContext('webgl')))\"])));w.onmessage=(e)=>{window.workerWebGL=e.data};"
              "</script>";
          return answer;
        }) {}
  std::string Url() { return server_.Url("/page"); }

 private:
  engine_test::PageServer server_;
};

TEST_F(PageUi, TheBrowsersSettingsReachItsPages) {
  StoragePage page;
  const std::string probe =
      "[String(window.localStorage===null),String(!!document.createElement('canvas').getContext('webgl')),"
      "getComputedStyle(t).resize].join(' ')";
  // Chromium's defaults: storage, WebGL, resizable text areas.
  Open(page.Url());
  EXPECT_EQ(Evaluate(probe), "false true both");
  EXPECT_TRUE(PageSays("String(window.workerWebGL)", "true"));
  {
    Ref<cef_browser_host_t> host(Host());
    host->close_browser(host.get(), 1);
  }
  ASSERT_TRUE(Pump([&] { return client_->before_close == 1; }));
  browser_.reset();

  cef_browser_settings_t off = Defaults();
  off.local_storage = STATE_DISABLED;
  off.webgl = STATE_DISABLED;
  off.text_area_resize = STATE_DISABLED;
  off.javascript_close_windows = STATE_ENABLED;
  client_->loads_finished = 0;
  Open(page.Url(), off);
  EXPECT_EQ(Evaluate(probe), "true false none");
  EXPECT_EQ(Evaluate("String(!!new OffscreenCanvas(4,4).getContext('webgl2'))"), "false");
  EXPECT_TRUE(PageSays("String(window.workerWebGL)", "false"));
  // A page with a history that no script opened closes from its script.
  cef_frame_t* frame = browser_->get_main_frame(browser_.get());
  CefString second(page.Url() + "?second");
  frame->load_url(frame, second.get());
  frame->base.release(&frame->base);
  ASSERT_TRUE(PageSays("String(history.length > 1 && location.search === '?second')", "true"));
  Evaluate("window.close()");
  EXPECT_TRUE(Pump([&] { return client_->before_close == 2; }));
  browser_.reset();
}

TEST_F(PageUi, DeveloperToolsOpenInDeveloperBuildsOnly) {
  OpenHtml("<title>inspected</title><p id=p style='margin:40px'>inspect me</p>");
  auto toolsWindow = [] {
    for (GtkWindow* w : ui_test::Toplevels())
      if (gtk_widget_get_mapped(GTK_WIDGET(w)) && gtk_window_get_title(w) &&
          std::string(gtk_window_get_title(w)) == "inspected - DevTools")
        return w;
    return static_cast<GtkWindow*>(nullptr);
  };
  cef_window_info_t info{};
  cef_string_from_utf8("inspected - DevTools", 20, &info.window_name);
  cef_browser_settings_t settings = Defaults();
  Ref<cef_browser_host_t> host(Host());
  // Not a developer build: nothing opens.
  const std::string log = test_util::CaptureLog([&] { host->show_dev_tools(host.get(), &info, nullptr, &settings, nullptr); });
  EXPECT_NE(log.find("developer builds only"), std::string::npos) << log;
  EXPECT_EQ(host->has_dev_tools(host.get()), 0);

  core::internal::SetDeveloperBuild(true);
  const cef_point_t at{50, 50};
  const std::string opened = test_util::CaptureLog([&] { host->show_dev_tools(host.get(), &info, nullptr, &settings, &at); });
  EXPECT_EQ(host->has_dev_tools(host.get()), 1) << opened;
  ASSERT_TRUE(Pump([&] { return toolsWindow() != nullptr; }));
  host->close_dev_tools(host.get());
  EXPECT_EQ(host->has_dev_tools(host.get()), 0);
  EXPECT_TRUE(Pump([&] { return toolsWindow() == nullptr; }));
  cef_string_clear(&info.window_name);
}

// The skin window's own client: with security off its menu ends with
// "Inspect", which opens the tools (a developer build) at the menu's point.
TEST_F(PageUi, TheClientHandlersMenuInspectsWhenSecurityIsOff) {
  struct Delegate : browser::cef::ClientHandlerDelegate {
    int unembeds = 0;
    void OnUnembed() override { ++unembeds; }
    void OnViewChange(browser::cef::ClientHandler*, unsigned char*, int, int, int) override {}
  } delegate;
  void* skin = SkinWindow_Create();
  browser::cef::ClientHandler* handler = browser::cef::ClientHandler::Create(&delegate, skin);
  closed_ = [&] { return delegate.unembeds > 0; };
  Authenticate_SetEnabled(false);
  core::internal::SetDeveloperBuild(true);
  Open("data:text/html,<title>inspected</title><p style='margin:30px'>inspect me</p>", Defaults(),
       handler->GetClient());
  handler->SetBrowser(browser_.get());
  ASSERT_TRUE(PageSays("document.title", "inspected"));
  Click(40, 40, MBT_RIGHT);
  GtkMenuShell* shown = nullptr;
  ASSERT_TRUE(Pump([&] { return (shown = ShownMenu()) != nullptr; }));
  GList* children = gtk_container_get_children(GTK_CONTAINER(shown));
  std::vector<std::string> labels;
  GtkWidget* inspect = nullptr;
  for (GList* l = children; l; l = l->next)
    if (!GTK_IS_SEPARATOR_MENU_ITEM(l->data)) {
      labels.push_back(gtk_menu_item_get_label(GTK_MENU_ITEM(l->data)));
      inspect = GTK_WIDGET(l->data);
    }
  g_list_free(children);
  EXPECT_EQ(labels, std::vector<std::string>{"Inspect"});
  gtk_menu_shell_activate_item(shown, inspect, TRUE);
  Ref<cef_browser_host_t> host(Host());
  EXPECT_TRUE(Pump([&] { return host->has_dev_tools(host.get()) == 1; }));
  host->close_browser(host.get(), 1);
  EXPECT_TRUE(Pump([&] { return delegate.unembeds == 1; }));
  browser_.reset();
  handler->Release();
  SkinWindow_Release(&skin);
}

}  // namespace
