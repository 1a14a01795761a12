// ctest-labels: tsan
#include "core/thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include "core/eventqueue.h"
#include "core/signal.h"

namespace {

class ThreadEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    Thread_Init();
    EventQueue_Init();
  }
  void TearDown() override {
    EventQueue_Remove();
    Thread_Remove();
  }
};
const auto* const g_environment = ::testing::AddGlobalTestEnvironment(new ThreadEnvironment);

using Clock = std::chrono::steady_clock;

int64_t ElapsedMs(Clock::time_point since) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count();
}

struct WaitCase {
  const char* name;
  bool autoReset;
  int sets;         // sets before the waits
  bool clearAfter;  // clear once after the sets
  bool expect[3];   // signalled for three 0 ms waits
};

TEST(SignalTest, ResetModes) {
  const WaitCase cases[] = {
      {"auto set once", true, 1, false, {true, false, false}},
      {"auto set twice wakes one wait", true, 2, false, {true, false, false}},
      {"manual stays set", false, 1, false, {true, true, true}},
      {"manual cleared", false, 1, true, {false, false, false}},
      {"never set", false, 0, false, {false, false, false}},
  };
  for (const WaitCase& c : cases) {
    SCOPED_TRACE(c.name);
    Signal* signal = Signal_Create();
    Signal_SetAutoReset(signal, c.autoReset);
    for (int i = 0; i < c.sets; ++i) Signal_Set(signal);
    if (c.clearAfter) Signal_Set(signal, false);
    for (bool expected : c.expect) {
      bool signalled = !expected;
      const auto start = Clock::now();
      EXPECT_TRUE(Signal_Wait(signal, &signalled, 0));
      EXPECT_EQ(signalled, expected);
      EXPECT_LT(ElapsedMs(start), 50);
    }
    Signal_Delete(&signal);
    EXPECT_EQ(signal, nullptr);
  }
}

TEST(SignalTest, TimedWaitTimesOutAndIsWokenAcrossThreads) {
  Signal* signal = Signal_Create();
  Signal_SetAutoReset(signal, true);
  bool signalled = true;
  auto start = Clock::now();
  EXPECT_TRUE(Signal_Wait(signal, &signalled, 30));
  EXPECT_FALSE(signalled);
  EXPECT_GE(ElapsedMs(start), 29);

  std::thread setter([signal] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    Signal_Set(signal);
  });
  EXPECT_TRUE(Signal_Wait(signal, &signalled, -1));
  EXPECT_TRUE(signalled);
  setter.join();
  // The wait consumed the auto-reset signal.
  EXPECT_TRUE(Signal_Wait(signal, &signalled, 0));
  EXPECT_FALSE(signalled);
  Signal_Delete(&signal);
}

TEST(SignalDeathTest, NullPointers) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(Signal_Set(nullptr), "Pointer is NULL");
  EXPECT_DEATH(Signal_Wait(nullptr, nullptr, 0), "Pointer is NULL");
  EXPECT_DEATH(Signal_SetAutoReset(nullptr, true), "Pointer is NULL");
  EXPECT_DEATH(Signal_Delete(nullptr), "Pointer is NULL");
  EXPECT_DEATH(
      {
        Signal* none = nullptr;
        Signal_Delete(&none);
      },
      "Pointer is NULL");
}

// The usual core-thread loop: wait, tick, leave when told to exit.
void* LoopEntry(void* data) {
  auto* loops = static_cast<std::atomic<int>*>(data);
  while (!Thread_WaitForExit(0)) {
    Thread_Wait(5);
    Thread_Tick();
    ++*loops;
  }
  return nullptr;
}

TEST(ThreadTest, BeginSignalExitJoin) {
  std::atomic<int> loops{0};
  Thread* thread = nullptr;
  ASSERT_TRUE(Thread_Begin(&thread, &loops, LoopEntry));
  ASSERT_NE(thread, nullptr);
  const int32_t id = Thread_GetId(thread);
  EXPECT_GT(id, 0);
  EXPECT_NE(id, Thread_GetCurrentId());

  EXPECT_FALSE(Thread_Join(0, &thread));
  EXPECT_NE(thread, nullptr);

  // The queue is claimed by the thread; its name is the kernel thread name.
  EventQueue* queue = Thread_GetEventQueue(id);
  ASSERT_NE(queue, nullptr);
  for (int i = 0; i < 200 && EventQueue_GetThreadId(queue) != id; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_EQ(EventQueue_GetThreadId(queue), id);
  EventQueue_Release(&queue);
  std::ifstream comm("/proc/self/task/" + std::to_string(id) + "/comm");
  std::string name;
  std::getline(comm, name);
  EXPECT_EQ(name, ("Thread-" + std::to_string(id)).substr(0, 15));

  ASSERT_TRUE(Thread_SignalExit(id));
  EXPECT_TRUE(Thread_Join(-1, &thread));
  EXPECT_EQ(thread, nullptr);
  // Ended threads leave the registry.
  EXPECT_EQ(Thread_GetEventQueue(id), nullptr);
  EXPECT_FALSE(Thread_SignalExit(id));
  EXPECT_TRUE(Thread_Join(0, &thread));  // null thread
  EXPECT_EQ(Thread_GetId(nullptr), 0);
}

struct LastEvent {
  std::atomic<bool> release{false};
  std::atomic<int32_t> ran_on{0};
};

void* WaitForReleaseEntry(void* data) {
  auto* state = static_cast<LastEvent*>(data);
  while (!state->release.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return nullptr;  // returns without ticking
}

bool RecordThread(void* instance, void*) {
  static_cast<LastEvent*>(instance)->ran_on = Thread_GetCurrentId();
  return true;
}

TEST(ThreadTest, EventPostedJustBeforeEndStillRunsOnThatThread) {
  LastEvent state;
  Thread* thread = nullptr;
  ASSERT_TRUE(Thread_Begin(&thread, &state, WaitForReleaseEntry));
  const int32_t id = Thread_GetId(thread);
  EventQueue* queue = Thread_GetEventQueue(id);
  ASSERT_NE(queue, nullptr);
  ASSERT_TRUE(EventQueue_Add(queue, &state, nullptr, 0, RecordThread));
  EventQueue_Release(&queue);
  state.release = true;
  ASSERT_TRUE(Thread_Join(-1, &thread));
  EXPECT_EQ(state.ran_on.load(), id);
}

struct HookLog {
  std::atomic<int> calls{0};
  std::atomic<int32_t> id{0};
  std::atomic<bool> event{false};
} g_hook;

bool RecordHook(int threadId, bool event) {
  g_hook.id = threadId;
  g_hook.event = event;
  ++g_hook.calls;
  return true;
}

TEST(ThreadTest, ADetachedThreadRunsToItsEndUnjoined) {
  LastEvent state;
  Thread* thread = nullptr;
  ASSERT_TRUE(Thread_Begin(&thread, &state, WaitForReleaseEntry));
  const int32_t id = Thread_GetId(thread);
  EXPECT_FALSE(Thread_Join(0, &thread));
  EXPECT_TRUE(Thread_Detach(&thread));
  EXPECT_EQ(thread, nullptr);
  EXPECT_TRUE(Thread_Detach(&thread));  // null thread
  state.release = true;
  // It leaves the registry when it ends; its record goes with it.
  EventQueue* queue = nullptr;
  for (int i = 0; i < 10000; ++i) {
    queue = Thread_GetEventQueue(id);
    if (!queue) break;
    EventQueue_Release(&queue);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(queue, nullptr);
}

TEST(ThreadTest, SignalOfUnknownIdWakesMainAndCallsHook) {
  Thread_SetUnhandledSignal(RecordHook);
  Thread_Wait(0);  // drop an earlier wake
  g_hook.calls = 0;
  const int32_t unknown = 0x7ffffff0;
  EXPECT_TRUE(Thread_Signal(unknown));
  EXPECT_EQ(g_hook.calls.load(), 1);
  EXPECT_EQ(g_hook.id.load(), unknown);
  EXPECT_FALSE(g_hook.event.load());
  EXPECT_TRUE(Thread_Wait(0));
  EXPECT_FALSE(Thread_Wait(0));  // auto reset

  EXPECT_TRUE(Thread_SignalEvent(Thread_GetMainId()));
  EXPECT_EQ(g_hook.calls.load(), 2);
  EXPECT_TRUE(g_hook.event.load());
  EXPECT_TRUE(Thread_Wait(0));
  EXPECT_FALSE(Thread_SignalExit(unknown));
  Thread_SetUnhandledSignal(nullptr);
}

void* WaitOnceEntry(void* data) {
  static_cast<std::atomic<bool>*>(data)->store(Thread_Wait(5000));
  return nullptr;
}

TEST(ThreadTest, SignalWakesACoreThreadWithoutTheHook) {
  Thread_SetUnhandledSignal(RecordHook);
  g_hook.calls = 0;
  std::atomic<bool> woken{false};
  Thread* thread = nullptr;
  ASSERT_TRUE(Thread_Begin(&thread, &woken, WaitOnceEntry));
  EXPECT_TRUE(Thread_Signal(Thread_GetId(thread)));
  ASSERT_TRUE(Thread_Join(-1, &thread));
  EXPECT_TRUE(woken.load());
  EXPECT_EQ(g_hook.calls.load(), 0);
  Thread_SetUnhandledSignal(nullptr);
}

TEST(ThreadTest, LowPriorityThreadRuns) {
  std::atomic<int> loops{0};
  Thread* thread = nullptr;
  ASSERT_TRUE(Thread_BeginEx(&thread, true, &loops, LoopEntry));
  Thread_SignalExit(Thread_GetId(thread));
  EXPECT_TRUE(Thread_Join(-1, &thread));
}

TEST(ThreadDeathTest, WaitWithoutInitJustSleeps) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        Thread_Remove();
        Thread_Signal(Thread_GetMainId());  // no signal to set: nothing happens
        const auto start = Clock::now();
        const bool woken = Thread_Wait(20) || Thread_WaitForExit(20);
        std::exit(!woken && ElapsedMs(start) >= 39 ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(ThreadDeathTest, Misuse) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(Thread_Init(), "Assertion failed \\(!g_thread.initialized\\) Thread already initialized");
  EXPECT_DEATH(
      {
        Thread_Remove();
        Thread_Remove();
      },
      "Assertion failed \\(g_thread.initialized\\) Thread not initialized");
  EXPECT_DEATH(Thread_Join(0, nullptr), "Pointer is NULL");
  EXPECT_DEATH(Thread_Begin(nullptr, nullptr, LoopEntry), "Pointer is NULL");
  EXPECT_DEATH(
      {
        Thread* thread = nullptr;
        Thread_Begin(&thread, nullptr, nullptr);
      },
      "Pointer is NULL");
  EXPECT_DEATH(
      {
        static uint32_t wrong[4];
        wrong[0] = 0x11111111;
        Thread* thread = reinterpret_cast<Thread*>(wrong);
        Thread_Join(0, &thread);
      },
      "Class mismatch pointer \\(0x.*: expected 0x25b3fa47 but was 0x11111111\\)");
}

}  // namespace
