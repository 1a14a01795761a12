// ctest-labels: tsan
#include "host/linux/hosttimer.h"
#include "host/linux/hostplatform.h"

#include <glib.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include "browser/awk/awkwebbrowser.h"
#include "core/asyncsocket.h"
#include "core/dictionary.h"
#include "core/singleinstance.h"
#include "core/eventqueue.h"
#include "core/thread.h"
#include "skin/skinapp.h"
#include "skin/skinfile.h"
#include "skin/webbrowser.h"
#include "tests/core/test_util.h"
#include "tests/skin/script_test_util.h"

namespace {

// Iterates GLib's default context until done() or the time is up.
bool LoopUntil(const std::function<bool()>& done, double seconds = 60) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    g_main_context_iteration(nullptr, FALSE);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

TEST(HostTimerTest, TickEndsTheLoopOnceTheApplicationIsDone) {
  const WebBrowserInterface* table = reinterpret_cast<const WebBrowserInterface*>(1);
  ASSERT_TRUE(Host_PlatformInit(&table));
  // The native table is the WebKit host's.
  EXPECT_EQ(table, browser::awk::GetInterface());
  SkinApp_Init();
  ASSERT_TRUE(SkinApp_Start("1"));
  // No window: the application finishes and the tick quits the loop.
  EXPECT_TRUE(LoopUntil([] { return host::internal::HostTimerShutDown(); }));
  EXPECT_FALSE(SkinApp_IsRunning());
  SkinApp_Remove();
  Host_PlatformRemove();
}

// The host with its tick stopped: from here on only wake-ups and ticks run
// by the test itself drive the main queue.
class QuietHost {
 public:
  QuietHost() {
    ok_ = Host_PlatformInit(nullptr);
    host::internal::StopHostTickForTesting();
    Thread_SetUnhandledSignal(Host_PlatformMainThreadSignal);
  }
  ~QuietHost() {
    Thread_SetUnhandledSignal(nullptr);
    host::internal::SetHostProcessForTesting(nullptr);
    Host_PlatformRemove();
  }
  bool ok() const { return ok_; }

 private:
  bool ok_ = false;
};

std::atomic<int> g_ran{0};
int g_instance = 0;

void PostFromAThread() {
  std::thread([] {
    EventQueue_Add(nullptr, &g_instance, nullptr, 0, [](void*, void*) {
      ++g_ran;
      return true;
    });
  }).join();
}

TEST(HostTimerTest, EventPostedFromAThreadIsFlushedByTheWakeUp) {
  SkinApp_Init();
  QuietHost host;
  ASSERT_TRUE(host.ok());
  g_ran = 0;
  for (int i = 0; i < 20; ++i) PostFromAThread();
  // No tick runs: only the wake-up flushes the queue.
  EXPECT_TRUE(LoopUntil([] { return g_ran.load() == 20; }));
  EventQueue_RemoveInstance(nullptr, &g_instance);
  SkinApp_Remove();
}

TEST(HostTimerTest, EventPostedWhileATickRunsIsFlushedWhenItEnds) {
  SkinApp_Init();
  QuietHost host;
  ASSERT_TRUE(host.ok());
  g_ran = 0;
  // Inside the tick, after anything the tick flushes itself.
  host::internal::SetHostProcessForTesting([] {
    PostFromAThread();
    return true;
  });
  host::internal::RunHostTickForTesting();
  EXPECT_EQ(g_ran.load(), 0);
  // No tick follows: only the wake-up the tick owes runs the event.
  EXPECT_TRUE(LoopUntil([] { return g_ran.load() == 1; }, 10));
  EventQueue_RemoveInstance(nullptr, &g_instance);
  SkinApp_Remove();
}

// A request to the skin web server between ticks is answered by the
// wake-up alone: the tick never runs.
TEST(HostTimerTest, SkinWebServerAnswersBetweenTicks) {
  test_util::TempDir skin("kl_hosttimer_skin");
  std::ofstream(skin.Path("small.txt")) << "between ticks";
  SkinApp_Init();
  ASSERT_TRUE(SkinFile_Attach(skin.path().c_str()));
  test_util::Root config;
  ASSERT_TRUE(SkinApp_LoadConfig(config.d));
  ASSERT_TRUE(SkinApp_StartWebServer(true));
  const std::string url = SkinApp_GetContentUrl();
  const int port = std::stoi(url.substr(url.rfind(':') + 1));
  {
    QuietHost host;
    ASSERT_TRUE(host.ok());
    static std::atomic<int> ticks{0};
    ticks = 0;
    host::internal::SetHostProcessForTesting([] {
      ++ticks;
      return true;
    });
    std::string answer;
    std::atomic<bool> done{false};
    std::thread client([&] {
      answer = test_util::LoopbackExchange(
          port, "GET /small.txt HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\nConnection: close\r\n\r\n");
      done = true;
    });
    EXPECT_TRUE(LoopUntil([&] { return done.load(); }, 30));
    client.join();
    EXPECT_EQ(answer.substr(0, 15), "HTTP/1.1 200 OK") << answer;
    EXPECT_NE(answer.find("between ticks"), std::string::npos) << answer;
    EXPECT_EQ(ticks.load(), 0);
  }
  SkinApp_Remove();
  SkinFile_Remove();
}

// A pass that runs a loop of its own until answered, as a message box does:
// the tick that fires inside it runs no second pass, yet a later start's
// probe is answered there, so that start does not take the guard.
TEST(HostTimerTest, TickInsideABoxOfItsOwnPassAnswersTheSingleInstanceChannelOnly) {
  test_util::TempDir skin("kl_hosttimer_skin");
  const std::string name = "kl-hosttimer-test-" + std::to_string(getpid());
  std::ofstream(skin.Path("app.json")) << R"({"name": ")" << name << R"("})";
  SkinApp_Init();
  ASSERT_TRUE(SkinFile_Attach(skin.path().c_str()));
  test_util::Root config;
  SkinApp_SetConfigLoadedCallback(config.d, [](void* user, void* skinConfig) {
    return Dictionary_Merge(user, skinConfig, core::merge_flags::kOverwrite);
  });
  ASSERT_TRUE(SkinApp_LoadConfig(config.d));
  ASSERT_TRUE(SkinApp_CheckForSingleInstance(nullptr));
  ASSERT_TRUE(Host_PlatformInit(nullptr));
  static std::atomic<int> passes{0};
  static std::atomic<int> later{-1};  // 1 when the later start took the guard
  passes = 0;
  later = -1;
  static std::string guard_name;
  guard_name = name + "-EXCLUSIVE";
  host::internal::SetHostProcessForTesting([] {
    if (++passes > 1) return true;
    std::thread start([] { later = core::AppTrack::Create(guard_name)->AcquireWithTimeout(1000) ? 1 : 0; });
    LoopUntil([] { return later.load() >= 0; }, 30);
    start.join();
    return true;
  });
  EXPECT_TRUE(LoopUntil([] { return later.load() >= 0; }, 30));
  EXPECT_EQ(later.load(), 0);
  // Only the pass that opened the loop ran until it ended.
  EXPECT_EQ(passes.load(), 1);
  host::internal::SetHostProcessForTesting(nullptr);
  Host_PlatformRemove();
  SkinApp_Remove();
  SkinFile_Remove();
}

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  ::testing::AddGlobalTestEnvironment(new script_test::SocketSkinInteropEnvironment);
  return RUN_ALL_TESTS();
}
