// ctest-labels: heavy gui
// The built program end to end with the Chromium host ("cef.enabled"), on a
// private X server with a window manager, read from outside the program:
// - the demo skin comes from https://<random>.skin/, reaches the native
//   classes through NativeInterop, hears its callbacks, and the screen
//   shows every square green; nothing listens on a TCP port, and SIGTERM
//   ends it all; every Chromium child goes through the helper;
// - a skin of the test's own: a frame and a popup of another origin create
//   nothing, the frame's 401 reaches the credential broker and the page's
//   answer loads it, and a killed renderer leaves a window that closes;
// - the script interface answers the skin's own script only: not a skin
//   page loaded sandboxed, not a form of another origin submitted into the
//   skin's window, not that window sent to "https://interop/" by a popup;
// - what headless Chromium draws none of: a drop-down opened by a click and
//   picked by the mouse and the keys, the hand over a link (read through
//   XFixes); session cookies kept across a restart only with both keys;
//   developer tools in a developer build's program.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <thread>

#include "tests/browser/cef/chromium_processes.h"
#include "tests/browser/cef/engine/page_server.h"
#include "tests/core/test_util.h"
#include "tests/gui/gui_harness.h"
#include "tests/host/demo_screen.h"
#include "tests/host/program_run.h"
#include "tests/host/x_cursor.h"
#include "tests/test_paths.h"

namespace {

namespace fs = std::filesystem;
using namespace demo_screen;
using chromium_processes::ChromiumBelow;
using chromium_processes::ListenersOf;
using chromium_processes::StillRunning;

// Generous: Chromium's start and the page's steps share the machine with
// builds.
constexpr double kRunTimeout = 120;

std::string CommandLineOf(int pid) {
  std::string text = test_util::ReadFile("/proc/" + std::to_string(pid) + "/cmdline");
  for (char& c : text)
    if (c == '\0') c = ' ';
  return text;
}

class CefDemoE2ETest : public gui_harness::WindowManagerTest {
 protected:
  void SetUp() override {
    gui_harness::WindowManagerTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    if (access(chromium_processes::kEngine, X_OK) != 0) GTEST_SKIP() << "no chromium";
    ASSERT_TRUE(home_.ok());
    // A private install: the program and its helper side by side.
    const fs::path install = home_.Path("install");
    fs::create_directories(install);
    fs::copy_file(test_paths::BinaryDir() + "/host/kethralauncher", install / "kethralauncher");
    fs::copy_file(test_paths::BinaryDir() + "/helper/kethralauncher-helper", install / "kethralauncher-helper");
    program_ = (install / "kethralauncher").string();
  }

  // The skin's app.json: a name of its own (the single-instance guard is
  // machine-wide) and the Chromium host.
  static std::string AppConfig(std::string config) {
    static int runs = 0;
    const std::string name = "Cef e2e " + std::to_string(getpid()) + "-" + std::to_string(++runs);
    const size_t open = config.find('{');
    return config.substr(0, open + 1) + "\n  \"name\": \"" + name + "\",\n  \"cef\": {\"enabled\": true}," +
           std::regex_replace(config.substr(open + 1), std::regex("\"name\"\\s*:\\s*\"[^\"]*\",?"), "");
  }

  // Starts the installed program on the skin folder, with --debug.
  void Start(const std::string& skin, const std::vector<std::string>& more = {}) {
    program_run::Options options;
    options.display = true;
    options.program = program_;
    std::vector<std::string> args{"--skin=" + skin};
    args.insert(args.end(), more.begin(), more.end());
    run_.emplace(home_, args, options, "cef");
  }

  // The bundled demo skin, as built, with the Chromium host.
  void StartDemo() {
    const fs::path skin = home_.Skin();
    fs::copy(test_paths::BinaryDir() + "/host/resources/app.bundle", skin,
             fs::copy_options::recursive | fs::copy_options::overwrite_existing);
    test_util::WriteFile((skin / "app.json").string(), AppConfig(test_util::ReadFile((skin / "app.json").string())));
    Start(skin.string());
  }

  std::string Log() const { return home_.ReadLog(); }
  std::string Diagnostics() const { return "--- log\n" + Log() + "\n--- output\n" + (run_ ? run_->Output() : ""); }
  bool Logged(const std::string& text, double seconds = kRunTimeout) const {
    return gui_harness::WaitFor([&] { return Log().find(text) != std::string::npos; }, seconds);
  }
  bool LoggedMatch(const std::regex& pattern, double seconds = kRunTimeout) const {
    return gui_harness::WaitFor([&] { return std::regex_search(Log(), pattern); }, seconds);
  }

  program_run::Home home_;
  std::string program_;
  std::optional<program_run::ProgramRun> run_;
};

TEST_F(CefDemoE2ETest, TheDemoSkinRunsInChromiumAndEndsOnSigterm) {
  StartDemo();

  const std::string window = FindWindow("Kethra Demo", kRunTimeout);
  ASSERT_FALSE(window.empty()) << Diagnostics();
  EXPECT_EQ(Describe(WaitForSquares(window, home_.Path("screen.ppm"), kRunTimeout)), std::string(kSquares, 'G'))
      << Diagnostics();
  // The page came from the content host and used the host's own bridge.
  EXPECT_TRUE(std::regex_search(Log(), std::regex("Demo - ok +window: .*\\(page from https://[a-z0-9]+\\.skin "
                                                  "through NativeInterop\\)")))
      << Diagnostics();

  // The pipe is the only way in: nothing of the program listens on a port.
  const std::set<int> engine = ChromiumBelow(run_->pid());
  ASSERT_FALSE(engine.empty());
  std::set<int> ours = engine;
  ours.insert(run_->pid());
  EXPECT_EQ(ListenersOf(ours, "tn"), "");

  const std::string log = Log();
  const auto painted = LoggedAt(log, "Demo - First paint");
  std::smatch trip;
  if (painted && std::regex_search(log, trip, std::regex("Round trip of a native call: ([0-9.]+) ms \\(mean of ([0-9]+)\\)([^\\n]*)")))
    std::printf("[ figures  ] Chromium host: page-to-native round trip %s ms (mean of %s)%s\n", trip[1].str().c_str(),
                trip[2].str().c_str(), trip[3].str().c_str());

  run_->Signal(SIGTERM);
  const std::optional<int> code = run_->Wait(60);
  ASSERT_TRUE(code.has_value()) << "still running after SIGTERM\n" << Diagnostics();
  EXPECT_EQ(*code, 0) << Diagnostics();
  EXPECT_NE(Log().find("Exit Code - 0"), std::string::npos) << Diagnostics();
  EXPECT_EQ(NoiseIn(Log()), std::vector<std::string>{}) << Diagnostics();
  EXPECT_TRUE(gui_harness::WaitFor([&] { return StillRunning(engine).empty(); }, 30))
      << "Chromium outlived the program";
  EXPECT_EQ(ListenersOf(engine, "tn") + ListenersOf(engine, "x"), "");
}

// The helper beside the program starts every engine child.
TEST_F(CefDemoE2ETest, EveryEngineChildStartsThroughTheHelper) {
  StartDemo();
  ASSERT_FALSE(FindWindow("Kethra Demo", kRunTimeout).empty()) << Diagnostics();
  const std::set<int> engine = ChromiumBelow(run_->pid());
  ASSERT_FALSE(engine.empty());
  for (int pid : engine) {
    const std::string line = CommandLineOf(pid);
    if (line.find("--type=") == std::string::npos) continue;
    EXPECT_TRUE(std::regex_search(line, std::regex("--debugfileid=(\\S+\\.)?cef\\.\\d\\d\\.\\S+"))) << line;
  }
}

// The test's skin: a page that works through NativeInterop itself, a frame
// of the test's loopback server behind basic authentication, and a button
// opening a popup of that server.
constexpr const char* kMain = R"({"title": "Cef Fixture", "url": "{contentUrl}index.html", "minWidth": 640,
  "minHeight": 400, "windowFrame": "Normal", "popupFrame": "Normal", "loadTimeout": 60})";

// The start of the fixture pages: a button and a frame's place, the page's
// window, NativeInterop calls, its window and application and a log line.
constexpr const char* kPageStart = R"(<!DOCTYPE html>
<html><head><meta charset="utf-8"><style>
body { margin: 0; background: #fff; } button { position: absolute; left: 40px; top: 40px; width: 200px; height: 60px; }
iframe { position: absolute; left: 300px; top: 20px; width: 300px; height: 200px; }
</style></head><body><button id="open">open</button><script>
'use strict';
const windowId = new URLSearchParams(location.search).get('window') || '';
window.instanceId = windowId;
function call(id, method, args) {
  const answer = NativeInterop.invoke(id, JSON.stringify(Object.assign({ method }, args || {})));
  return answer === true ? undefined : JSON.parse(answer).returnValue;
}
const win = NativeInterop.createInstance('QVX.SkinWindow');
const app = NativeInterop.createInstance('QVX.WorkflowApp');
function log(message) { call(app, 'log', { message: 'Fixture - ' + message }); }
)";

const std::string kPage = std::string(kPageStart) + R"(const callbacks = {};
window.DispatchInteropCallback = (execute, payloads) => {
  for (const p of [].concat(JSON.parse(payloads))) if (callbacks[p.callbackId]) callbacks[p.callbackId](p);
};
const center = NativeInterop.createInstance('QVX.NotificationCenter');
// Every credential prompt is answered with the test's account.
callbacks.prompt = (p) => {
  log('Prompt ' + p.info.host + ' ' + p.info.realm);
  call(center, 'fire', { type: 'Challenge', notification: 'PromptResponse', sender: 'fixture-page',
                         info: Object.assign({}, p.info, { username: 'kl', password: 'secret' }) });
};
call(center, 'addObserver', { type: 'Challenge', notification: 'PromptRequest', callbackId: 'prompt' });
callbacks.ping = (p) => log('Heard ' + p.info.token);
call(center, 'addObserver', { type: 'Fixture', notification: 'Ping', callbackId: 'ping' });
call(center, 'fire', { type: 'Fixture', notification: 'Ping', sender: 'fixture-page', info: { token: 'pong' } });
call(win, 'loaded');
call(win, 'show');
log('Page ' + location.origin + ' titled ' + call(win, 'getTitle'));
window.addEventListener('message', (e) => log('Other origin ' + e.data));
const frame = document.createElement('iframe');
frame.src = '%SERVER%/frame?window=' + windowId;
document.body.append(frame);
document.getElementById('open').addEventListener('click', () => {
  window.open('%SERVER%/popup?window=' + windowId, 'fixture-popup', 'width=320,height=240');
});
</script></body></html>)";

// A page of the loopback server: tries the script interface both ways and
// tells the skin's page what it got.
std::string OtherOriginPage(const std::string& kind) {
  return R"(<!DOCTYPE html><html><body><p>other</p><script>
const windowId = new URLSearchParams(location.search).get('window') || '';
window.instanceId = windowId;
let shim = 'none', direct = 'none';
try { shim = window.NativeInterop ? String(NativeInterop.createInstance('QVX.Platform')) : 'absent'; }
catch (e) { shim = 'threw'; }
try {
  const x = new XMLHttpRequest();
  x.open('GET', 'https://interop/?a=' + encodeURIComponent(windowId) + '&b=QVX.Platform', false);
  x.send(null);
  direct = String(x.status) + (x.responseText ? ' ' + x.responseText : '');
} catch (e) { direct = 'threw'; }
(window.opener || window.parent).postMessage(')" + kind + R"( shim=' + shim + ' direct=' + direct, '*');
)" + (kind == "popup" ? "setTimeout(() => window.close(), 500);" : "") + R"(
</script></body></html>)";
}

TEST_F(CefDemoE2ETest, OtherOriginsCreateNothingA401IsAnsweredAndAKilledRendererLeavesAClosableWindow) {
  const std::string authorization = "Basic a2w6c2VjcmV0";  // kl:secret
  engine_test::PageServer server([&](const engine_test::PageRequest& request) {
    engine_test::PageAnswer answer;
    if (request.path.rfind("/frame", 0) == 0 && request.Header("Authorization") != authorization) {
      answer.status = "401 Unauthorized";
      answer.headers = {{"WWW-Authenticate", "Basic realm=\"fixture\""}, {"Content-Type", "text/plain"}};
      answer.body = "who are you";
      return answer;
    }
    answer.headers = {{"Content-Type", "text/html"}};
    answer.body = OtherOriginPage(request.path.rfind("/popup", 0) == 0 ? "popup" : "frame");
    return answer;
  });
  home_.SkinFile("app.json", AppConfig(R"({"name": "x", "startupWindowConfig": "main.json"})"));
  home_.SkinFile("main.json", kMain);
  std::string page = kPage;
  for (size_t at; (at = page.find("%SERVER%")) != std::string::npos;) page.replace(at, 8, server.Url(""));
  home_.SkinFile("index.html", page);
  Start(home_.Skin());

  const std::string window = FindWindow("Cef Fixture", kRunTimeout);
  ASSERT_FALSE(window.empty()) << Diagnostics();
  // NativeInterop reached the classes and the callback came back.
  // The page logs its title a few calls after the window shows.
  EXPECT_TRUE(LoggedMatch(std::regex("Fixture - Page https://[a-z0-9]+\\.skin titled Cef Fixture")))
      << Diagnostics();
  EXPECT_TRUE(Logged("Fixture - Heard pong")) << Diagnostics();

  // The frame's 401 reached the broker, the page answered, and the frame
  // loaded with the credential; its calls created nothing.
  EXPECT_TRUE(Logged("Fixture - Prompt 127.0.0.1:" + std::to_string(server.Port()) + " fixture")) << Diagnostics();
  ASSERT_TRUE(Logged("Fixture - Other origin frame ")) << Diagnostics();
  bool authorized = false;
  for (const auto& r : server.Requests()) authorized |= r.path.rfind("/frame", 0) == 0 && r.Header("Authorization") == authorization;
  EXPECT_TRUE(authorized);
  const std::regex refused("Other origin (frame|popup) shim=(absent|false|threw|undefined) direct=(0|threw|4\\d\\d)");
  for (const std::string& line : program_run::LinesWith(Log(), "Fixture - Other origin frame"))
    EXPECT_TRUE(std::regex_search(line, refused)) << line;

  // The popup, opened by a real click, is refused the same way and closes.
  const auto [x, y] = Origin(window);
  test_util::Shell("xdotool mousemove --sync " + std::to_string(x + 140) + " " + std::to_string(y + 70) + " click 1");
  ASSERT_TRUE(Logged("Fixture - Other origin popup ")) << Diagnostics();
  for (const std::string& line : program_run::LinesWith(Log(), "Fixture - Other origin popup"))
    EXPECT_TRUE(std::regex_search(line, refused)) << line;

  // A killed renderer: the window still closes when asked.
  std::set<int> engine = ChromiumBelow(run_->pid());
  int killed = 0;
  for (int pid : engine)
    if (CommandLineOf(pid).find("--type=renderer") != std::string::npos) killed += kill(pid, SIGKILL) == 0;
  ASSERT_GT(killed, 0);
  const std::optional<int> code = [&]() -> std::optional<int> {
    std::optional<int> ended;
    gui_harness::WaitFor([&] {
      test_util::Shell("wmctrl -i -c " + window);
      ended = run_->Wait(1);
      return ended.has_value();
    }, 60);
    return ended;
  }();
  ASSERT_TRUE(code.has_value()) << "the window of a killed renderer stayed\n" << Diagnostics();
  EXPECT_EQ(*code, 0) << Diagnostics();
  EXPECT_TRUE(gui_harness::WaitFor([&] { return StillRunning(engine).empty(); }, 30));
}

// A skin page that names its window, holds a sandboxed frame of its own
// content and opens a popup of another origin on a click; every call that
// must not land logs "hijacked", and it makes two instances itself.
const std::string kOwnPage = std::string(kPageStart) + R"(window.name = 'kl-skin';
call(win, 'loaded');
call(win, 'show');
call(win, 'setCanClose', { canClose: true });
window.addEventListener('message', (e) => log('Sandboxed ' + e.data));
const ids = '?window=' + windowId + '&app=' + app;
const frame = document.createElement('iframe');
frame.sandbox = 'allow-scripts';
frame.src = 'sandboxed.html' + ids;
document.body.append(frame);
document.getElementById('open').addEventListener('click', () => {
  window.open('%SERVER%/popup' + ids + '&attack=%ATTACK%', 'fixture-popup', 'width=320,height=240');
});
log('Own page ready');
</script></body></html>)";

// The skin's own content in a sandboxed frame: the shim, a beacon and both
// forms of a direct request, each asking the page's application to log.
// It reports within a few seconds: a request the engine does not answer
// waits on a name lookup.
constexpr const char* kSandboxed = R"(<!DOCTYPE html><html><body><script>
const q = new URLSearchParams(location.search);
window.instanceId = q.get('window');
const app = q.get('app');
const body = (how) => JSON.stringify({ method: 'log', message: 'Fixture - hijacked by a sandboxed ' + how });
const settled = (promise) => Promise.race([promise.then((r) => String(r.status), () => 'threw'),
                                           new Promise((r) => setTimeout(() => r('pending'), 3000))]);
let shim = 'absent', beacon = 'none';
try { if (window.NativeInterop) shim = String(NativeInterop.invoke(app, body('shim'))); } catch (e) { shim = 'threw'; }
try { beacon = String(navigator.sendBeacon('https://interop/?a=' + app, body('beacon'))); } catch (e) { beacon = 'threw'; }
Promise.all([settled(fetch('https://interop/?a=' + app, { method: 'POST', body: body('request') })),
             settled(fetch('instances/' + app, { method: 'POST', body: body('path request') }))])
  .then(([direct, path]) => parent.postMessage('shim=' + shim + ' beacon=' + beacon + ' direct=' + direct +
                                               ' path=' + path, '*'));
</script></body></html>)";

// The popup of another origin, by its "attack": a form aimed at the skin's
// window asking for a call, or that window sent to a create; then it
// reports that it is done.
constexpr const char* kForeignPopup = R"(<!DOCTYPE html><html><body>
<form id="f" method="POST" enctype="text/plain" target="kl-skin">
<input name='{"method":"log","message":"Fixture - hijacked by a form","x":"' value='"}'></form><script>
const q = new URLSearchParams(location.search);
if (q.get('attack') === 'form') {
  const form = document.getElementById('f');
  form.action = 'https://interop/?a=' + encodeURIComponent(q.get('app'));
  form.submit();
} else {
  opener.location = 'https://interop/?a=' + encodeURIComponent(q.get('window')) +
                    '&b=QVX.WorkflowApp&c=hijacked-by-location';
}
setTimeout(() => fetch('/done'), 2000);
</script></body></html>)";

class CefOwnScriptTest : public CefDemoE2ETest, public ::testing::WithParamInterface<const char*> {};

TEST_P(CefOwnScriptTest, TheScriptInterfaceAnswersOnlyTheSkinsOwnScript) {
  engine_test::PageServer server([&](const engine_test::PageRequest&) {
    engine_test::PageAnswer answer;
    answer.headers = {{"Content-Type", "text/html"}};
    answer.body = kForeignPopup;
    return answer;
  });
  home_.SkinFile("app.json", AppConfig(R"({"name": "x", "startupWindowConfig": "main.json"})"));
  home_.SkinFile("main.json", kMain);
  std::string page = kOwnPage;
  for (size_t at; (at = page.find("%SERVER%")) != std::string::npos;) page.replace(at, 8, server.Url(""));
  page.replace(page.find("%ATTACK%"), 8, GetParam());
  home_.SkinFile("index.html", page);
  home_.SkinFile("sandboxed.html", kSandboxed);
  // Every instance made is logged.
  Start(home_.Skin(), {"--verbose=6Interop"});

  const std::string window = FindWindow("Cef Fixture", kRunTimeout);
  ASSERT_FALSE(window.empty()) << Diagnostics();
  ASSERT_TRUE(Logged("Fixture - Own page ready")) << Diagnostics();
  ASSERT_TRUE(Logged("Fixture - Sandboxed ")) << Diagnostics();

  const auto [x, y] = Origin(window);
  test_util::Shell("xdotool mousemove --sync " + std::to_string(x + 140) + " " + std::to_string(y + 70) + " click 1");
  const auto done = [&] {
    for (const auto& r : server.Requests())
      if (r.path == "/done") return true;
    return false;
  };
  ASSERT_TRUE(gui_harness::WaitFor(done, kRunTimeout)) << "the popup did not run\n" << Diagnostics();
  // The sandboxed frame's beacon travels on its own; let it land.
  std::this_thread::sleep_for(std::chrono::seconds(2));
  const std::string log = Log();
  EXPECT_EQ(log.find("hijacked"), std::string::npos) << Diagnostics();
  // The page's own two, and nothing else.
  EXPECT_EQ(program_run::LinesWith(log, "Interop create instance").size(), 2u) << Diagnostics();

  run_->Signal(SIGTERM);
  EXPECT_TRUE(run_->Wait(60).has_value()) << Diagnostics();
}

INSTANTIATE_TEST_SUITE_P(Attacks, CefOwnScriptTest, ::testing::Values("form", "location"));

// A page of the widgets headless Chromium draws none of: a drop-down, a
// link, and the cookies of the skin's own domain, each told in the log;
// asked to close, it closes.
constexpr const char* kWidgetsWindow = R"({"title": "Cef Widgets", "url": "{contentUrl}index.html", "width": 640,
  "height": 400, "windowFrame": "Normal", "loadTimeout": 60})";

const std::string kWidgets = std::string(kPageStart) + R"(const callbacks = {};
window.DispatchInteropCallback = (execute, payloads) => {
  for (const p of [].concat(JSON.parse(payloads))) if (callbacks[p.callbackId]) callbacks[p.callbackId](p);
};
const center = NativeInterop.createInstance('QVX.NotificationCenter');
document.body.insertAdjacentHTML('beforeend',
  '<select id="s" style="position:absolute;left:300px;top:120px;width:200px;height:32px;font:20px sans-serif">' +
  '<option>one</option><option>two</option><option>three</option></select>' +
  '<a id="link" href="#nowhere" style="position:absolute;left:40px;top:300px;font:20px sans-serif">a link</a>');
const s = document.getElementById('s');
// Asked to close, the page gives up what it holds and closes.
callbacks.close = () => {
  call(win, 'setCanClose', { canClose: true });
  call(win, 'close');
  for (const id of [center, app, win]) NativeInterop.releaseInstance(id);
};
call(center, 'addInstanceObserver', { type: 'SkinWindow', notification: 'Close', sender: windowId, callbackId: 'close' });
call(win, 'loaded');
call(win, 'show');
s.addEventListener('change', () => log('Select ' + s.value));
// The list's second entry, once the list is open.
let open = false;
setInterval(() => {
  if (s.matches(':open') === open) return;
  open = !open;
  const r = s.options[1].getBoundingClientRect();
  log(open ? 'Select open ' + Math.round(r.x + r.width / 2) + ' ' + Math.round(r.y + r.height / 2) : 'Select closed');
}, 50);
// A session cookie of the skin's domain, which every run's host is under.
const domain = location.hostname.split('.').slice(1).join('.');
log('Cookies [' + document.cookie + ']');
document.cookie = 'klsession=' + Date.now() + '; domain=' + domain + '; path=/; Secure';
log('Ready');
</script></body></html>)";

TEST_F(CefDemoE2ETest, ASelectPicksByClickAndByKeysAndALinkShowsTheHand) {
  home_.SkinFile("app.json", AppConfig(R"({"name": "x", "startupWindowConfig": "widgets.json"})"));
  home_.SkinFile("widgets.json", kWidgetsWindow);
  home_.SkinFile("index.html", kWidgets);
  Start(home_.Skin());
  const std::string window = FindWindow("Cef Widgets", kRunTimeout);
  ASSERT_FALSE(window.empty()) << Diagnostics();
  ASSERT_TRUE(Logged("Fixture - Ready")) << Diagnostics();
  const auto [x, y] = Origin(window);
  auto at = [&, x = x, y = y](int dx, int dy) { return std::to_string(x + dx) + " " + std::to_string(y + dy); };

  // The pointer over the link shows the hand, and the arrow away from it.
  test_util::Shell("xdotool mousemove --sync " + at(60, 312));
  EXPECT_TRUE(gui_harness::WaitFor([] { return x_cursor::CursorName() == "pointer"; }, 30))
      << "cursor " << x_cursor::CursorName() << "\n" << Diagnostics();
  test_util::Shell("xdotool mousemove --sync " + at(400, 200));
  EXPECT_TRUE(gui_harness::WaitFor([] { return x_cursor::CursorName() == "default"; }, 30))
      << "cursor " << x_cursor::CursorName();

  // A real click opens the list in the window; a click on its second
  // entry picks it.
  test_util::Shell("xdotool mousemove --sync " + at(400, 136) + " click 1");
  ASSERT_TRUE(Logged("Fixture - Select open ")) << Diagnostics();
  std::smatch entry;
  const std::string log = Log();
  ASSERT_TRUE(std::regex_search(log, entry, std::regex("Fixture - Select open (\\d+) (\\d+)")));
  EXPECT_GT(std::stoi(entry[2]), 152) << "the list opens below the field";
  test_util::Shell("xdotool mousemove --sync " + at(std::stoi(entry[1]), std::stoi(entry[2])) + " click 1");
  EXPECT_TRUE(Logged("Fixture - Select two")) << Diagnostics();
  // The keys: the list opens, moves on, and Enter picks.
  test_util::Shell("xdotool key Down");
  EXPECT_TRUE(gui_harness::WaitFor([&] { return program_run::LinesWith(Log(), "Fixture - Select open").size() == 2; },
                                   kRunTimeout))
      << Diagnostics();
  test_util::Shell("xdotool key Down key Return");
  EXPECT_TRUE(Logged("Fixture - Select three")) << Diagnostics();
}

TEST_F(CefDemoE2ETest, SessionCookiesOutliveARestartOnlyWithBothKeys) {
  const std::string name = "Cef e2e cookies " + std::to_string(getpid());
  const std::string cache = home_.Path("cef-cache");
  auto config = [&](bool persist) {
    return "{\"name\": \"" + name + "\", \"startupWindowConfig\": \"widgets.json\", \"cef\": {\"enabled\": true, " +
           "\"contentDomain\": \"kl-e2e.test\", \"cachePath\": \"" + cache + "\"" +
           (persist ? ", \"persistSessionCookies\": true" : "") + "}}";
  };
  home_.SkinFile("widgets.json", kWidgetsWindow);
  home_.SkinFile("index.html", kWidgets);
  // One run to its end: what cookies its page found.
  auto run = [&](bool persist) -> std::string {
    home_.SkinFile("app.json", config(persist));
    // Each run starts its log afresh.
    std::error_code ignored;
    fs::remove(home_.Log(), ignored);
    Start(home_.Skin());
    if (!Logged("Fixture - Ready")) return "<no page>";
    const std::string found = program_run::LinesWith(Log(), "Fixture - Cookies [").back();
    run_->Signal(SIGTERM);
    const std::optional<int> code = run_->Wait(60);
    if (code != std::optional<int>(0)) return "<no clean end: " + (code ? std::to_string(*code) : "running") + ">";
    return found.substr(found.find('[') + 1, found.rfind(']') - found.find('[') - 1);
  };
  EXPECT_EQ(run(true), "") << Diagnostics();
  // Both keys: the first run's session cookie is there, in an owner-only file.
  const std::string kept = run(true);
  EXPECT_EQ(kept.rfind("klsession=", 0), 0u) << kept << "\n" << Diagnostics();
  struct stat st {};
  ASSERT_EQ(stat((cache + "/Session Cookies.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The cache path alone keeps the profile, not its session cookies.
  EXPECT_EQ(run(false), "") << Diagnostics();
  EXPECT_EQ(run(false), "") << Diagnostics();
}

TEST_F(CefDemoE2ETest, DeveloperToolsOpenInADeveloperBuild) {
  // The developer build's program in place of the product's.
  fs::copy_file(KL_DEVBUILD_PROGRAM, program_, fs::copy_options::overwrite_existing);
  home_.SkinFile("app.json", AppConfig(R"({"name": "x", "startupWindowConfig": "widgets.json"})"));
  home_.SkinFile("widgets.json", kWidgetsWindow);
  home_.SkinFile("index.html", kWidgets);
  Start(home_.Skin(), {"--devtools"});
  ASSERT_FALSE(FindWindow("Cef Widgets", kRunTimeout).empty()) << Diagnostics();
  EXPECT_FALSE(FindWindow("https://.* - DevTools", kRunTimeout).empty()) << Diagnostics();
}

}  // namespace
