// The WebKit host on a private Xvfb: the time from making a skin window to
// the first frame of its page on screen (the page's colour read back from
// the window), cold (the engine's first processes) and warm (mean of five);
// and the round trip of one page-to-native call through the skin web
// server's "instances/" (a synchronous request answered by QVX.SkinWindow
// "getTitle"), mean of 1,000 timed in the page, beside plain GETs from the
// same server and from python3's http.server. The main loop is pumped
// without pauses, so the figures are the host's own and not a tick's.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "tests/browser/awk/awk_test_util.h"

namespace {

constexpr int kCalls = 1000;
constexpr int kWarmRuns = 5;

// Mean milliseconds of n synchronous GETs of path; run in either page.
constexpr const char* kGetLoop = R"((function (path, n) {
  var start = performance.now();
  for (var i = 0; i < n; ++i) {
    var x = new XMLHttpRequest();
    x.open('GET', path, false);
    x.send();
    if (x.status !== 200) return 'status ' + x.status;
  }
  return String((performance.now() - start) / n);
}))";

constexpr const char* kPage = R"(<!DOCTYPE html>
<html><head><style>body { margin: 0; background: #00ff00; }</style><script>
function roundTrip(id, n) {
  var body = JSON.stringify({method: 'getTitle'});
  var start = performance.now();
  for (var i = 0; i < n; ++i) {
    var x = new XMLHttpRequest();
    x.open('POST', 'instances/' + id, false);
    x.setRequestHeader('X-QVX-Bridge', '1');
    x.send(body);
    if (x.status !== 200) return 'status ' + x.status;
  }
  return String((performance.now() - start) / n);
}
function make(window) {
  var x = new XMLHttpRequest();
  x.open('POST', 'instances/', false);
  x.setRequestHeader('X-QVX-Bridge', '1');
  x.send(JSON.stringify({typename: 'QVX.SkinWindow', window: window}));
  return x.responseText;
}
</script></head><body></body></html>)";

void Spin() {
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
  script_test::Pass();
  awk_test::SkinServer::Pass();
}

bool SpinUntil(const std::function<bool()>& done, double seconds = 120) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    Spin();
  }
  return true;
}

std::string Run(WebKitWebView* view, const std::string& script) {
  struct State {
    bool done = false;
    std::string text;
  };
  auto* state = new State;
  webkit_web_view_evaluate_javascript(
      view, script.c_str(), -1, nullptr, nullptr, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        auto* s = static_cast<State*>(data);
        JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, nullptr);
        if (value) {
          char* text = jsc_value_to_string(value);
          s->text = text ? text : "";
          g_free(text);
          g_object_unref(value);
        }
        s->done = true;
      },
      state);
  SpinUntil([&] { return state->done; });
  std::string text = state->text;
  if (state->done) delete state;
  return text;
}

bool Green(GtkWindow* window, int x, int y) {
  GdkWindow* top = gtk_widget_get_window(GTK_WIDGET(window));
  if (!top) return false;
  GdkPixbuf* image = gdk_pixbuf_get_from_window(top, x, y, 1, 1);
  if (!image) return false;
  const guchar* p = gdk_pixbuf_get_pixels(image);
  const bool green = p[0] == 0 && p[1] == 0xff && p[2] == 0;
  g_object_unref(image);
  return green;
}

// Seconds from making the window to its page's colour on screen.
double FirstPaint(const std::string& url) {
  const auto start = std::chrono::steady_clock::now();
  awk_test::Window window(R"({"url": ")" + url + R"(", "minWidth": 400, "minHeight": 300, "visible": true})");
  SkinWindow_Process(window.handle());
  if (!SpinUntil([&] { return Green(window.native(), 200, 150); })) return -1;
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main() {
  gui_harness::Harness& harness = gui_harness::Harness::Get();
  if (!harness.Start({})) {
    std::fprintf(stderr, "no display: %s\n", harness.Reason().c_str());
    return 1;
  }
  awk_test::Environment environment;
  environment.SetUp();
  if (!NativeUI_Init() || !WebBrowser_Init(browser::awk::GetInterface(), "")) return 1;
  int status = 0;
  {
    awk_test::SkinServer server(kPage);
    const std::string url = server.Address() + "index.html";
    const double cold = FirstPaint(url);
    double warm = 0;
    for (int i = 0; i < kWarmRuns; ++i) warm += FirstPaint(url) / kWarmRuns;

    awk_test::Window window(R"({"url": ")" + url + R"(", "title": "bench", "visible": true})");
    if (!window.Load()) return 1;
    const std::string id = Run(window.view(), "make('" + window.id() + "')");
    const std::string mean = Run(window.view(), "roundTrip('" + id + "', " + std::to_string(kCalls) + ")");
    // The same page's plain GETs, from the skin web server and from
    // python3's http.server, for scale.
    const std::string n = std::to_string(kCalls);
    const std::string get = Run(window.view(), std::string(kGetLoop) + "('index.html', " + n + ")");
    awk_test::LoopbackServer peer;
    window.Navigate(peer.Origin() + "/page.html");
    const std::string peer_get = Run(window.view(), std::string(kGetLoop) + "('/page.html', " + n + ")");
    if (cold < 0 || mean.empty() || mean.rfind("status", 0) == 0) {
      std::fprintf(stderr, "a run failed (first paint %.3f s, round trip %s)\n", cold, mean.c_str());
      status = 1;
    } else {
      std::printf("WebKitGTK %u.%u.%u host, Xvfb, pumped without pauses\n", webkit_get_major_version(),
                  webkit_get_minor_version(), webkit_get_micro_version());
      std::printf("start to first page paint  cold %7.1f ms   warm %7.1f ms (mean of %d)\n", cold * 1000, warm * 1000,
                  kWarmRuns);
      std::printf("page-to-native round trip  %7.3f ms (mean of %d)\n", std::stod(mean), kCalls);
      std::printf("page GET, skin web server  %7.3f ms   python http.server %7.3f ms (mean of %d each)\n",
                  std::atof(get.c_str()), std::atof(peer_get.c_str()), kCalls);
    }
  }
  WebBrowser_Remove();
  NativeUI_Remove();
  environment.TearDown();
  return status;
}
