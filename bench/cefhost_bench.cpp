// Both browser hosts in one run, as a user meets them: the built program on
// a private Xvfb, once with the WebKit host and once with "cef.enabled"
// (the Chromium host). For each:
// - start to first paint: from starting the program on a skin of one green
//   page to that green on the screen (read back from the root window,
//   outside the program), cold (the host's first start of the run) and warm
//   (mean of three more);
// - synchronous page-to-native calls (a POST to "instances/" answered by
//   QVX.SkinWindow "getTitle"), each timed in the page: mean and 99th
//   percentile of 1,000; the Chromium host also through its NativeInterop
//   functions;
// - the floor a call cannot beat: the mean of 1,000 synchronous GETs of a
//   small skin file from the same page;
// - where a request's time goes: the CPU of the program's own process and
//   of the engine's processes per page request (the cold run's CPU less a
//   warm run's, which makes no calls); load elsewhere stretches both, so
//   the split between them is the figure to read;
// - idle CPU: CPU seconds of the program's whole process tree (the
//   engine's children included, read from /proc) over 60 s of the bundled
//   demo page left alone once its steps are done.
// The page times three rounds of calls and GETs; the check takes each
// figure's best round, so that one burst of load elsewhere does not decide.
// Exits non-zero when a run fails or a target is missed:
// - WebKit: call mean at most 1 ms, or at most 0.5 ms above the host's GET
//   mean when the GET itself is that slow; 99th percentile at most 3 ms;
// - Chromium: call mean at most 2 ms (both forms);
// - idle CPU at most what each host took before page-to-native calls woke
//   the main loop (kIdleCeiling, measured with this bench on the same
//   machine, with room for noise).
// Options, for a quicker look: --host=webkit|chromium, --calls=N, --warm=N,
// --idle=SECONDS (0 skips it); the targets are checked only on a full run.

#include <dirent.h>
#include <gdk/gdk.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/core/test_util.h"
#include "tests/gui/gui_harness.h"
#include "tests/host/program_run.h"
#include "tests/test_paths.h"

namespace {

struct Settings {
  bool webkit = true, chromium = true;
  int calls = 1000;
  int warm = 3;
  int idle = 60;
  bool full() const { return webkit && chromium && calls == 1000 && warm == 3 && idle == 60; }
};

constexpr int kRounds = 3;

// Idle CPU seconds per 60 s of the demo page before page-to-native calls
// woke the main loop (WebKit host 0.49-0.68 s, Chromium host 0.67-0.79 s on
// a loaded machine), with room for noise: WebKit host, Chromium host.
constexpr double kIdleCeiling[2] = {1.0, 1.2};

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
// With the header the skin's bridge sends.
function post(path, body) {
  const x = new XMLHttpRequest();
  x.open('POST', 'instances/' + path, false);
  x.setRequestHeader('X-QVX-Bridge', '1');
  x.send(JSON.stringify(body));
  return x;
}
const win = post('', { typename: 'QVX.SkinWindow', window: windowId }).responseText;
const app = post('', { typename: 'QVX.WorkflowApp', window: windowId }).responseText;
function log(message) { post(app, { method: 'log', message: 'Bench - ' + message }); }
const N = %CALLS%;
// Mean and 99th percentile of N calls, each timed; null when one failed.
function time(call) {
  const each = new Float64Array(N);
  for (let i = 0; i < N; ++i) {
    const start = performance.now();
    if (!call(i)) return null;
    each[i] = performance.now() - start;
  }
  const sorted = Array.from(each).sort((a, b) => a - b);
  const sum = sorted.reduce((a, b) => a + b, 0);
  return { mean: sum / N, p99: sorted[Math.min(N - 1, Math.ceil(N * 0.99) - 1)] };
}
function report(what, figures) {
  log(what + (figures ? ' mean ' + figures.mean.toFixed(3) + ' p99 ' + figures.p99.toFixed(3) + ' ms'
                      : ' failed'));
}
post(win, { method: 'loaded' });
post(win, { method: 'show' });
setTimeout(() => {
  if (N > 0) measure();
  post(win, { method: 'setCanClose', canClose: true });
  post(win, { method: 'close' });
}, 1500);
function measure() {
  const body = { method: 'getTitle' };
  const binding = JSON.stringify(body);
  for (let round = 0; round < %ROUNDS%; ++round) {
    // A few first, so that no figure holds a connection's set-up.
    for (let i = 0; i < 20; ++i) post(win, body);
    report('Calls', time(() => post(win, body).status === 200));
    report('Gets', time((i) => {
      const x = new XMLHttpRequest();
      x.open('GET', 'small.txt?n=' + round + '-' + i, false);
      x.send();
      return x.status === 200 && x.responseText.length === 64;
    }));
    if (window.NativeInterop) {
      try {
        report('NativeInterop', time(() => String(NativeInterop.invoke(win, binding)).indexOf('Bench') >= 0));
      } catch (e) {
        log('NativeInterop failed: ' + e);
      }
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

struct Timed {
  double mean = 0, p99 = 0;
};

// ---- CPU of a process tree ------------------------------------------------

struct Ticks {
  pid_t parent = 0;
  long long own = 0;       // utime + stime
  long long children = 0;  // cutime + cstime: the children it has reaped
};

// A process's parent and CPU ticks.
std::optional<Ticks> ReadStat(pid_t pid) {
  const std::string text = test_util::ReadFile("/proc/" + std::to_string(pid) + "/stat");
  const size_t close = text.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::vector<std::string> fields;
  size_t at = close + 2;
  while (at < text.size()) {
    const size_t space = text.find(' ', at);
    fields.push_back(text.substr(at, space == std::string::npos ? std::string::npos : space - at));
    if (space == std::string::npos) break;
    at = space + 1;
  }
  // Fields after the name: state(0) ppid(1) ... utime(11) stime(12) cutime(13) cstime(14).
  if (fields.size() < 15) return std::nullopt;
  return Ticks{static_cast<pid_t>(std::stol(fields[1])), std::stoll(fields[11]) + std::stoll(fields[12]),
               std::stoll(fields[13]) + std::stoll(fields[14])};
}

// CPU seconds of a process tree now: the root's own, and everything below
// it (the engine's processes).
struct TreeCpu {
  double own = 0, below = 0;
  double total() const { return own + below; }
};

TreeCpu TreeCpuSeconds(pid_t root) {
  std::map<pid_t, Ticks> stats;
  if (DIR* proc = opendir("/proc")) {
    while (dirent* entry = readdir(proc)) {
      const pid_t pid = static_cast<pid_t>(std::atol(entry->d_name));
      if (pid <= 0) continue;
      if (auto stat = ReadStat(pid)) stats[pid] = *stat;
    }
    closedir(proc);
  }
  long long own = 0, below = 0;
  for (const auto& [pid, t] : stats) {
    if (pid == root) {
      own += t.own;
      below += t.children;
      continue;
    }
    for (pid_t p = t.parent; p > 1;) {
      if (p == root) {
        below += t.own + t.children;
        break;
      }
      auto it = stats.find(p);
      if (it == stats.end()) break;
      p = it->second.parent;
    }
  }
  const double tick = static_cast<double>(sysconf(_SC_CLK_TCK));
  return {static_cast<double>(own) / tick, static_cast<double>(below) / tick};
}

// ---- one run ----------------------------------------------------------------

struct Figures {
  double paint_ms = -1;
  // One per round.
  std::vector<Timed> calls, gets, shim;
  // CPU of the run's process tree, last read before it ended.
  TreeCpu cpu;
  std::string failure;
};

std::vector<Timed> Logged(const std::string& log, const std::string& what) {
  std::vector<Timed> rounds;
  const std::regex line("Bench - " + what + " mean ([0-9.]+) p99 ([0-9.]+) ms");
  for (auto it = std::sregex_iterator(log.begin(), log.end(), line); it != std::sregex_iterator(); ++it)
    rounds.push_back({std::stod((*it)[1].str()), std::stod((*it)[2].str())});
  return rounds;
}

// The best round of each figure.
Timed Best(const std::vector<Timed>& rounds) {
  Timed best{1e9, 1e9};
  for (const Timed& t : rounds) {
    best.mean = std::min(best.mean, t.mean);
    best.p99 = std::min(best.p99, t.p99);
  }
  return best;
}

std::string AppJson(const std::string& name, bool chromium) {
  return "{\"name\": \"" + name + "\", \"startupWindowConfig\": \"main.json\", \"allowMultipleInstances\": true" +
         (chromium ? ", \"cef\": {\"enabled\": true}}" : "}");
}

Figures RunOnce(bool chromium, int index, int calls) {
  Figures figures;
  program_run::Home home;
  home.SkinFile("app.json", AppJson("Host bench " + std::to_string(getpid()) + "-" + std::to_string(index), chromium));
  home.SkinFile("main.json", kMain);
  home.SkinFile("small.txt", std::string(64, 'k'));
  std::string page = kPage;
  page.replace(page.find("%CALLS%"), 7, std::to_string(calls));
  page.replace(page.find("%ROUNDS%"), 8, std::to_string(kRounds));
  home.SkinFile("index.html", page);
  const auto start = std::chrono::steady_clock::now();
  program_run::Options options;
  options.display = true;
  program_run::ProgramRun run(home, {"--skin=" + home.Skin()}, options);
  const bool painted = program_run::WaitFor([&] { return ScreenShowsGreen() || !run.Running(); }, 120) && run.Running();
  if (painted) figures.paint_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  // Read while it runs (an ended process's ticks are gone with it), seldom
  // enough to add little load of its own.
  for (const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(300);
       run.Running() && std::chrono::steady_clock::now() < until;
       std::this_thread::sleep_for(std::chrono::milliseconds(250)))
    figures.cpu = TreeCpuSeconds(run.pid());
  const std::optional<int> code = run.Wait(300);
  const std::string log = home.ReadLog();
  figures.calls = Logged(log, "Calls");
  figures.gets = Logged(log, "Gets");
  figures.shim = Logged(log, "NativeInterop");
  const bool measured = calls == 0 || (figures.calls.size() == kRounds && figures.gets.size() == kRounds &&
                                       (!chromium || figures.shim.size() == kRounds));
  if (!painted || !code || *code != 0 || !measured) {
    figures.failure = std::string(painted ? "" : "no green page; ") + (measured ? "" : "figures missing; ") +
                      (code ? "exit " + std::to_string(*code) : "no exit");
    for (const std::string& line : program_run::LinesWith(log, "ERROR")) figures.failure += "\n  " + line;
    for (const std::string& line : program_run::LinesWith(log, "failed")) figures.failure += "\n  " + line;
  }
  return figures;
}

// ---- idle CPU -------------------------------------------------------------

// The demo skin's files, with the Chromium host turned on when asked.
void CopyDemoSkin(const program_run::Home& home, bool chromium) {
  const std::filesystem::path demo = test_paths::SourceDir() + "/resources/app.bundle";
  for (const auto& entry : std::filesystem::directory_iterator(demo)) {
    std::string text = test_util::ReadFile(entry.path().string());
    if (entry.path().filename() == "app.json" && chromium) {
      const size_t brace = text.rfind('}');
      text.insert(brace, ", \"cef\": {\"enabled\": true}");
    }
    home.SkinFile(entry.path().filename().string(), text);
  }
}

// CPU seconds of the idle demo page over the given time; negative when the
// demo did not finish its steps.
double IdleCpu(bool chromium, int seconds, std::string* failure) {
  program_run::Home home;
  CopyDemoSkin(home, chromium);
  program_run::Options options;
  options.display = true;
  program_run::ProgramRun run(home, {"--skin=" + home.Skin()}, options);
  // The demo's last line: the picture of its window, once every step ran.
  const bool done = program_run::WaitFor(
      [&] { return !run.Running() || program_run::Contains(home.ReadLog(), "Demo - Window image"); }, 180);
  if (!done || !run.Running()) {
    *failure = "the demo page did not finish its steps";
    return -1;
  }
  const std::string log = home.ReadLog();
  if (!program_run::LinesWith(log, "Demo - FAILED").empty()) {
    *failure = "a demo step failed:";
    for (const std::string& line : program_run::LinesWith(log, "Demo - FAILED")) *failure += "\n  " + line;
  }
  // Let what the last step started settle first.
  std::this_thread::sleep_for(std::chrono::seconds(2));
  const double before = TreeCpuSeconds(run.pid()).total();
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  const double after = TreeCpuSeconds(run.pid()).total();
  if (!run.Running()) {
    *failure = "the program ended while idle";
    return -1;
  }
  return after - before;
}

// ---- report ---------------------------------------------------------------

bool Report(const Settings& settings, const char* host, bool chromium) {
  const int index = chromium ? 1 : 0;
  const Figures cold = RunOnce(chromium, 0, settings.calls);
  if (!cold.failure.empty()) {
    std::printf("%-8s host: a run failed (%s)\n", host, cold.failure.c_str());
    return false;
  }
  double warm = 0;
  TreeCpu idle;  // a run's CPU without the calls, mean of the warm runs
  for (int i = 1; i <= settings.warm; ++i) {
    const Figures run = RunOnce(chromium, i, 0);
    if (!run.failure.empty() || run.paint_ms < 0) {
      std::printf("%-8s host: a warm run failed (%s)\n", host, run.failure.c_str());
      return false;
    }
    warm += run.paint_ms / settings.warm;
    idle.own += run.cpu.own / settings.warm;
    idle.below += run.cpu.below / settings.warm;
  }
  std::printf("%-8s host: start to first page paint   cold %7.1f ms   warm %7.1f ms (mean of %d)\n", host,
              cold.paint_ms, warm, settings.warm);
  bool met = true;
  if (settings.calls > 0) {
    auto print = [&](const char* what, const std::vector<Timed>& rounds) {
      const Timed best = Best(rounds);
      std::printf("%-8s host: %-22s mean %7.3f ms   p99 %7.3f ms   (best of %d rounds of %d; rounds:", host, what,
                  best.mean, best.p99, kRounds, settings.calls);
      for (const Timed& t : rounds) std::printf(" %.3f/%.3f", t.mean, t.p99);
      std::printf(")\n");
      return best;
    };
    // Where a request's time goes: the CPU of the program's own process and
    // of the engine's processes.
    const int requests = kRounds * (20 + settings.calls * (chromium ? 3 : 2));
    std::printf("%-8s host: CPU per page request   the program %6.3f ms   the engine's processes %6.3f ms   (the run "
                "less one without calls, over its %d requests)\n",
                host, 1000 * (cold.cpu.own - idle.own) / requests, 1000 * (cold.cpu.below - idle.below) / requests,
                requests);
    const Timed calls = print("synchronous call", cold.calls);
    const Timed gets = print("GET of a skin file", cold.gets);
    std::optional<Timed> shim;
    if (chromium) shim = print("call by NativeInterop", cold.shim);
    if (!chromium) {
      const double limit = std::max(1.0, gets.mean + 0.5);
      if (calls.mean > limit || calls.p99 > 3.0) {
        std::printf("%-8s host: MISSED: call mean %.3f ms (target %.3f), p99 %.3f ms (target 3)\n", host, calls.mean,
                    limit, calls.p99);
        met = false;
      }
    } else if (calls.mean > 2.0 || shim->mean > 2.0) {
      std::printf("%-8s host: MISSED: call mean %.3f ms, by NativeInterop %.3f ms (target 2)\n", host, calls.mean,
                  shim->mean);
      met = false;
    }
  }
  if (settings.idle > 0) {
    std::string failure;
    const double cpu = IdleCpu(chromium, settings.idle, &failure);
    if (cpu < 0) {
      std::printf("%-8s host: the idle run failed (%s)\n", host, failure.c_str());
      return false;
    }
    if (!failure.empty()) std::printf("%-8s host: %s\n", host, failure.c_str());
    const double ceiling = kIdleCeiling[index] * settings.idle / 60.0;
    std::printf("%-8s host: idle demo page, CPU of the process tree  %6.2f s in %d s (ceiling %.2f s)\n", host, cpu,
                settings.idle, ceiling);
    if (cpu > ceiling) {
      std::printf("%-8s host: MISSED: idle CPU above the ceiling\n", host);
      met = false;
    }
    if (!failure.empty()) met = false;
  }
  return met || !settings.full();
}

bool ParseArguments(int argc, char** argv, Settings& settings) {
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    auto value = [&](const char* name) -> std::optional<std::string> {
      const std::string prefix = std::string("--") + name + "=";
      if (arg.rfind(prefix, 0) != 0) return std::nullopt;
      return arg.substr(prefix.size());
    };
    if (auto host = value("host")) {
      settings.webkit = *host == "webkit";
      settings.chromium = *host == "chromium";
      if (!settings.webkit && !settings.chromium) return false;
    } else if (auto calls = value("calls")) {
      settings.calls = std::atoi(calls->c_str());
    } else if (auto warm = value("warm")) {
      settings.warm = std::max(1, std::atoi(warm->c_str()));
    } else if (auto idle = value("idle")) {
      settings.idle = std::atoi(idle->c_str());
    } else {
      return false;
    }
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  Settings settings;
  // Each line as it comes: a full run takes minutes.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  if (!ParseArguments(argc, argv, settings)) {
    std::fprintf(stderr, "usage: %s [--host=webkit|chromium] [--calls=N] [--warm=N] [--idle=SECONDS]\n", argv[0]);
    return 2;
  }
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
  std::printf("The built program on Xvfb: one green skin page, %d synchronous calls and GETs per round; the demo "
              "page idle for %d s\n",
              settings.calls, settings.idle);
  const bool webkit = !settings.webkit || Report(settings, "WebKit", false);
  const bool chromium = !settings.chromium || Report(settings, "Chromium", true);
  if (!settings.full()) std::printf("(not a full run: targets not checked)\n");
  return webkit && chromium ? 0 : 1;
}
