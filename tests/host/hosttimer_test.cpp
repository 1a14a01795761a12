// ctest-labels: tsan
#include "host/linux/hosttimer.h"
#include "host/linux/hostplatform.h"

#include <glib.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "browser/awk/awkwebbrowser.h"
#include "core/asyncsocket.h"
#include "core/eventqueue.h"
#include "core/thread.h"
#include "skin/skinapp.h"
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

TEST(HostTimerTest, EventPostedFromAThreadIsFlushedByTheWakeUp) {
  ASSERT_TRUE(Host_PlatformInit(nullptr));
  SkinApp_Init();
  Thread_SetUnhandledSignal(Host_PlatformMainThreadSignal);
  static std::atomic<int> ran{0};
  ran = 0;
  int instance = 0;
  std::thread poster([&] {
    for (int i = 0; i < 20; ++i) {
      EventQueue_Add(nullptr, &instance, nullptr, 0, [](void*, void*) {
        ++ran;
        return true;
      });
    }
  });
  poster.join();
  // Nothing but GLib runs here: only the wake-up flushes the queue.
  EXPECT_TRUE(LoopUntil([] { return ran.load() == 20; }));
  Thread_SetUnhandledSignal(nullptr);
  EventQueue_RemoveInstance(nullptr, &instance);
  SkinApp_Remove();
  Host_PlatformRemove();
}

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  ::testing::AddGlobalTestEnvironment(new script_test::SocketSkinInteropEnvironment);
  return RUN_ALL_TESTS();
}
