// Both browser hosts in one run, as a user meets them: the built program on
// a private Xvfb with a skin of one green page, once with the WebKit host
// and once with "cef.enabled" (the Chromium host). For each: the time from
// starting the program to the page's green on the screen (read back from
// the root window, outside the program), cold (the first start of the run)
// and warm (mean of three more); and the round trip of one synchronous
// page-to-native call (a POST to "instances/" answered by QVX.SkinWindow
// "getTitle"), mean of 1,000 timed in the page during the cold run. The
// Chromium host also times the same call through its NativeInterop
// functions.

#include <gdk/gdk.h>

#include <chrono>
#include <cstdio>
#include <optional>
#include <regex>
#include <string>
#include <unistd.h>

#include "tests/gui/gui_harness.h"
#include "tests/host/program_run.h"

namespace {

constexpr int kCalls = 1000;
constexpr int kWarmRuns = 3;

constexpr const char* kMain = R"({"title": "Bench", "url": "{contentUrl}index.html", "minWidth": 400,
  "minHeight": 300, "windowFrame": "Normal", "loadTimeout": 60})";

// Every call is a synchronous request, as a page blocked on its answer makes
// it; the page logs its figures and closes its window, which ends the run.
constexpr const char* kPage = R"(<!DOCTYPE html>
<html><head><meta charset="utf-8"><style>html, body { margin: 0; height: 100%; background: #00ff00; }</style>
</head><body><script>
'use strict';
const windowId = new URLSearchParams(location.search).get('window') || '';
window.instanceId = windowId;
function post(path, body) {
  const x = new XMLHttpRequest();
  x.open('POST', 'instances/' + path, false);
  x.send(JSON.stringify(body));
  return x;
}
const win = post('', { typename: 'QVX.SkinWindow', window: windowId }).responseText;
const app = post('', { typename: 'QVX.WorkflowApp', window: windowId }).responseText;
function log(message) { post(app, { method: 'log', message: 'Bench - ' + message }); }
function mean(call) {
  const start = performance.now();
  for (let i = 0; i < N; ++i) if (!call()) return -1;
  return (performance.now() - start) / N;
}
const N = %CALLS%;
post(win, { method: 'loaded' });
post(win, { method: 'show' });
setTimeout(() => {
  if (N > 0) measureCalls();
  post(win, { method: 'setCanClose', canClose: true });
  post(win, { method: 'close' });
}, 1500);
function measureCalls() {
  const body = { method: 'getTitle' };
  const rest = mean(() => post(win, body).status === 200);
  log('Round trip ' + rest.toFixed(3) + ' ms (mean of ' + N + ')');
  if (window.NativeInterop) {
    const binding = JSON.stringify(body);
    try {
      const shim = mean(() => String(NativeInterop.invoke(win, binding)).indexOf('Bench') >= 0);
      log('NativeInterop round trip ' + shim.toFixed(3) + ' ms (mean of ' + N + ')');
    } catch (e) {
      log('NativeInterop failed: ' + e);
    }
  }
}
</script></body></html>)";

// Whether the screen shows the page's green: a sparse grid of the root
// window, which no other window of the run paints pure green.
bool ScreenShowsGreen() {
  GdkWindow* root = gdk_get_default_root_window();
  const int width = gdk_window_get_width(root), height = gdk_window_get_height(root);
  GdkPixbuf* image = gdk_pixbuf_get_from_window(root, 0, 0, width, height);
  if (!image) return false;
  const guchar* pixels = gdk_pixbuf_get_pixels(image);
  const int stride = gdk_pixbuf_get_rowstride(image), channels = gdk_pixbuf_get_n_channels(image);
  int green = 0;
  for (int y = 0; y < height; y += 16)
    for (int x = 0; x < width; x += 16) {
      const guchar* p = pixels + y * stride + x * channels;
      green += p[0] == 0 && p[1] == 0xff && p[2] == 0;
    }
  g_object_unref(image);
  return green >= 100;  // a good part of a 400 x 300 page
}

struct Figures {
  double paint_ms = -1;
  std::optional<double> trip_ms, shim_ms;
  std::string failure;
};

std::optional<double> Logged(const std::string& log, const char* what) {
  std::smatch m;
  if (!std::regex_search(log, m, std::regex(std::string("Bench - ") + what + " ([0-9.]+) ms"))) return std::nullopt;
  return std::stod(m[1].str());
}

Figures RunOnce(bool chromium, int index, int calls) {
  Figures figures;
  program_run::Home home;
  home.SkinFile("app.json", "{\"name\": \"Host bench " + std::to_string(getpid()) + "-" + std::to_string(index) +
                                "\", \"startupWindowConfig\": \"main.json\", \"allowMultipleInstances\": true" +
                                (chromium ? ", \"cef\": {\"enabled\": true}}" : "}"));
  home.SkinFile("main.json", kMain);
  std::string page = kPage;
  page.replace(page.find("%CALLS%"), 7, std::to_string(calls));
  home.SkinFile("index.html", page);
  const auto start = std::chrono::steady_clock::now();
  program_run::Options options;
  options.display = true;
  program_run::ProgramRun run(home, {"--skin=" + home.Skin()}, options);
  const bool painted = program_run::WaitFor([&] { return ScreenShowsGreen() || !run.Running(); }, 120) && run.Running();
  if (painted) figures.paint_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  const std::optional<int> code = run.Wait(180);
  const std::string log = home.ReadLog();
  figures.trip_ms = Logged(log, "Round trip");
  figures.shim_ms = Logged(log, "NativeInterop round trip");
  if (!painted || !code || *code != 0 || (calls > 0 && !figures.trip_ms)) {
    figures.failure = std::string(painted ? "" : "no green page; ") + (code ? "exit " + std::to_string(*code) : "no exit");
    for (const std::string& line : program_run::LinesWith(log, "ERROR")) figures.failure += "\n  " + line;
  }
  return figures;
}

bool Report(const char* host, bool chromium) {
  const Figures cold = RunOnce(chromium, 0, kCalls);
  if (!cold.failure.empty()) {
    std::printf("%-8s host: a run failed (%s)\n", host, cold.failure.c_str());
    return false;
  }
  double warm = 0;
  for (int i = 1; i <= kWarmRuns; ++i) {
    const Figures run = RunOnce(chromium, i, 0);
    if (!run.failure.empty() || run.paint_ms < 0) {
      std::printf("%-8s host: a warm run failed (%s)\n", host, run.failure.c_str());
      return false;
    }
    warm += run.paint_ms / kWarmRuns;
  }
  std::printf("%-8s host: start to first page paint  cold %7.1f ms   warm %7.1f ms (mean of %d)\n", host, cold.paint_ms,
              warm, kWarmRuns);
  std::printf("%-8s host: page-to-native round trip  %7.3f ms (mean of %d)", host, *cold.trip_ms, kCalls);
  if (cold.shim_ms) std::printf("   through NativeInterop %7.3f ms", *cold.shim_ms);
  std::printf("\n");
  return true;
}

}  // namespace

int main() {
  gui_harness::Harness& harness = gui_harness::Harness::Get();
  if (!harness.Start({})) {
    std::fprintf(stderr, "no display: %s\n", harness.Reason().c_str());
    return 1;
  }
  gdk_init(nullptr, nullptr);
  if (!gdk_display_get_default()) {
    std::fprintf(stderr, "no display to read\n");
    return 1;
  }
  std::printf("The built program on Xvfb, one green skin page, %d synchronous calls per figure\n", kCalls);
  const bool webkit = Report("WebKit", false);
  const bool chromium = Report("Chromium", true);
  return webkit && chromium ? 0 : 1;
}
