// ctest-labels: heavy
// The client handler as the client of a Chromium browser the engine starts:
// a server's challenge goes out as "Challenge" "Request" and the answer lets
// the page load; a killed renderer leaves its window closable.
#include <gtest/gtest.h>
#include <dirent.h>
#include <signal.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "browser/cef/clienthandler.h"
#include "browser/cef/engine/devtools.h"
#include "core/dictionary.h"
#include "core/notification.h"
#include "skin/skinwindow.h"
#include "tests/browser/cef/engine/engine_fixture.h"
#include "tests/browser/cef/engine/page_server.h"
#include "tests/core/test_util.h"
#include "tests/skin/script_test_util.h"

namespace {

using browser::cef::ClientHandler;
using browser::cef::engine::CefString;
using browser::cef::engine::Ref;
namespace engine = browser::cef::engine;

// Drives a ClientHandler against a real windowless Chromium. SetUp starts the engine and makes the
// window and handler, Open creates the browser and gives it to the handler, and Evaluate reads the
// page's state. Tests wait through RunUntil, which keeps both the engine and the notification
// centre going. TearDown undoes this in order: browser, handler, engine, window.
const auto* const g_env = ::testing::AddGlobalTestEnvironment(new script_test::SkinInteropEnvironment);

// Counts OnUnembed calls, which TearDown takes as the sign that the browser has closed. View
// changes are ignored, as no test here looks at pixels.
struct Delegate : browser::cef::ClientHandlerDelegate {
  int unembeds = 0;
  void OnUnembed() override { ++unembeds; }
  void OnViewChange(ClientHandler*, unsigned char*, int, int, int) override {}
};

// Runs the engine's loop and the notification centre until done or 30 s.
bool RunUntil(const std::function<bool()>& done, int timeoutMs = 30000) {
  return engine_test::RunUntil(
      [&] {
        // Processed before every check, so notifications queued during the wait, such as the
        // Answerer's response, are delivered while the test is still waiting.
        NotificationCenter_Process();
        return done();
      },
      timeoutMs);
}

class ClientHandlerChromium : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip returns from SetUp at once, but TearDown still runs, which is why it checks the
    // browser, handler and window for null.
    if (!engine_test::HaveChromium()) GTEST_SKIP() << "no Chromium";
    engine_ = std::make_unique<engine_test::Engine>();
    ASSERT_TRUE(engine_->started());
    window_ = SkinWindow_Create();
    handler_ = ClientHandler::Create(&delegate_, window_);
  }
  void TearDown() override {
    if (browser_) {
      Ref<cef_browser_host_t> host(browser_->get_host(browser_.get()));
      // The 1 forces the close, so the page cannot hold it up with an unload prompt.
      if (host) host->close_browser(host.get(), 1);
      // An expectation rather than an assertion, so the rest of the cleanup runs even after a
      // timeout.
      EXPECT_TRUE(RunUntil([&] { return delegate_.unembeds == 1; }));
      browser_.reset();
    }
    if (handler_) handler_->Release();
    engine_.reset();  // checks that no Chromium process is left
    if (window_) SkinWindow_Release(&window_);
  }

  void Open(const std::string& url) {
    cef_window_info_t info{};
    info.windowless_rendering_enabled = 1;
    info.bounds = {0, 0, 400, 300};
    cef_browser_settings_t settings{};
    settings.size = sizeof settings;
    CefString target(url);
    browser_ = Ref<cef_browser_t>(
        cef_browser_host_create_browser_sync(&info, handler_->GetClient(), target.get(), &settings, nullptr, nullptr));
    ASSERT_TRUE(browser_);
    handler_->SetBrowser(browser_.get());
  }

  std::string Evaluate(const std::string& expression) {
    return engine_test::Evaluate(engine::SessionOf(browser_.share()), expression, false, 5000);
  }

  std::unique_ptr<engine_test::Engine> engine_;
  // The handler is given this address, so the delegate must outlive it; as a fixture member it
  // does, since TearDown releases the handler first.
  Delegate delegate_;
  void* window_ = nullptr;
  ClientHandler* handler_ = nullptr;
  Ref<cef_browser_t> browser_;
};

// Answers every "Challenge" "Request" with a user name and password.
struct Answerer {
  // Guards both vectors: On fills them under the lock, and the test takes it before reading.
  std::mutex mutex;
  std::vector<std::string> hosts;
  std::vector<std::string> realms;
  Answerer() { NotificationCenter_AddObserver("Challenge", "Request", this, On); }
  // Must undo the registration with the same arguments, or a later request would call On with a
  // dangling pointer.
  ~Answerer() { NotificationCenter_RemoveObserver("Challenge", "Request", this, On); }
  static bool On(void* user, const char*, const char*, const char* sender, void* info) {
    auto* self = static_cast<Answerer*>(user);
    {
      // The lock ends with this block, before the response is fired, so nothing that firing sets
      // off can meet a held mutex.
      std::lock_guard lock(self->mutex);
      // A missing key is stored as an empty string, which keeps hosts and realms the same length
      // and paired by index.
      self->hosts.push_back(Dictionary_GetStringByKey(info, "host").value_or(""));
      self->realms.push_back(Dictionary_GetStringByKey(info, "realm").value_or(""));
    }
    void* answer = Dictionary_Create();
    Dictionary_SetStringByKey(answer, "username", "ann");
    Dictionary_SetStringByKey(answer, "password", "pw");
    // Passes the request's sender back with the response, so the answer names the same party that
    // asked.
    NotificationCenter_FireAfterDelay("Challenge", "Response", sender, 0, answer);
    Dictionary_Release(&answer);
    return true;
  }
};

TEST_F(ClientHandlerChromium, AServersChallengeIsAnsweredThroughTheNotificationCentre) {
  engine_test::PageServer server(engine_test::BasicAuthPage);
  // Registered before Open, so the first challenge already finds an observer.
  Answerer answerer;
  Open(server.Url("/"));
  std::string title;
  // The title is stored inside the condition, so a timeout prints the last one seen.
  EXPECT_TRUE(RunUntil([&] { return (title = Evaluate("document.title")) == "welcome"; })) << title;
  std::lock_guard lock(answerer.mutex);
  ASSERT_FALSE(answerer.hosts.empty());
  EXPECT_EQ(answerer.hosts[0], "127.0.0.1:" + std::to_string(server.Port()));
  EXPECT_EQ(answerer.realms[0], "kl");
}

// The pids of the profile's renderers (Chromium keeps a spare one).
std::vector<int> RenderersOf(const std::string& profile) {
  std::vector<int> pids;
  DIR* dir = opendir("/proc");
  if (!dir) return pids;
  while (dirent* entry = readdir(dir)) {
    // Process directories in /proc are named by number; entries such as "self" or "meminfo" are
    // passed over.
    if (entry->d_name[0] < '0' || entry->d_name[0] > '9') continue;
    const std::string cmdline = engine_test::ReadProcFile(std::string("/proc/") + entry->d_name + "/cmdline");
    // The profile must match too, because the caller kills what is returned: renderers of another
    // Chromium on the machine stay out of the list.
    if (cmdline.find("--type=renderer") != std::string::npos && cmdline.find(profile) != std::string::npos)
      pids.push_back(std::atoi(entry->d_name));
  }
  closedir(dir);
  return pids;
}

TEST_F(ClientHandlerChromium, AKilledRendererLeavesTheWindowClosable) {
  Open("data:text/html,<title>alive</title>");
  // Waits for the title first, so the page's own renderer is up before the processes are listed.
  ASSERT_TRUE(RunUntil([&] { return Evaluate("document.title") == "alive"; }));
  // Starts from false, so a true value later must come from the reaction to the killed renderer.
  SkinWindow_SetCanClose(window_, false);
  std::vector<int> pids;
  ASSERT_TRUE(RunUntil([&] { return !(pids = RenderersOf(engine_->profile())).empty(); }));
  bool closable = false;
  const std::string log = test_util::CaptureLog([&] {
    // Kills every renderer found, since the list does not tell the page's own from the spare.
    for (int pid : pids) EXPECT_EQ(kill(pid, SIGKILL), 0);
    // The wait belongs inside the capture, because the handler reacts, and logs, only while the
    // loop runs.
    closable = RunUntil([&] { return SkinWindow_GetCanClose(window_); });
  });
  EXPECT_TRUE(closable);
  EXPECT_NE(log.find("Render process"), std::string::npos) << log;
}

}  // namespace
