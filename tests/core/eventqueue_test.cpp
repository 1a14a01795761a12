// ctest-labels: tsan
#include "core/eventqueue.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "core/debug.h"
#include "core/thread.h"
#include "tests/core/test_util.h"

namespace {

class QueueEnvironment : public ::testing::Environment {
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
const auto* const g_environment = ::testing::AddGlobalTestEnvironment(new QueueEnvironment);

std::atomic<double> g_now{1000.0};
double FakeNow() { return g_now.load(); }

class EventQueueTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_now = 1000.0;
    EventQueue_SetClock(FakeNow);
    queue_ = EventQueue_Create();
  }
  void TearDown() override {
    EventQueue_Release(&queue_);
    EventQueue_Flush(nullptr);  // leave the global queue empty
    EventQueue_SetClock(nullptr);
  }
  EventQueue* queue_ = nullptr;
};

struct Counter {
  std::atomic<int> runs{0};
};

bool Count(void* instance, void*) {
  ++static_cast<Counter*>(instance)->runs;
  return true;
}

bool CountProcess(void* instance) { return Count(instance, nullptr); }

TEST_F(EventQueueTest, DataIsCopiedWhole) {
  struct Seen {
    unsigned char bytes[kEventQueueMaxData];
  } seen{};
  unsigned char data[kEventQueueMaxData];
  for (int i = 0; i < kEventQueueMaxData; ++i) data[i] = static_cast<unsigned char>(i + 1);
  auto copy = [](void* instance, void* d) {
    std::memcpy(static_cast<Seen*>(instance)->bytes, d, kEventQueueMaxData);
    return true;
  };
  ASSERT_TRUE(EventQueue_Add(queue_, &seen, data, sizeof(data), copy));
  data[0] = 0xff;  // the poster's buffer is no longer read
  EXPECT_TRUE(EventQueue_Flush(queue_));
  EXPECT_EQ(seen.bytes[0], 1);
  EXPECT_EQ(seen.bytes[63], 64);

  // Bytes past the posted size are zero.
  ASSERT_TRUE(EventQueue_Add(queue_, &seen, data, 3, copy));
  EXPECT_TRUE(EventQueue_Flush(queue_));
  EXPECT_EQ(seen.bytes[0], 0xff);
  EXPECT_EQ(seen.bytes[3], 0);
  EXPECT_EQ(seen.bytes[63], 0);
}

TEST_F(EventQueueTest, DueTimesFollowTheClock) {
  Counter counter;
  ASSERT_TRUE(EventQueue_AddDelay(queue_, &counter, 0.5, nullptr, 0, Count));
  ASSERT_TRUE(EventQueue_AddTime(queue_, &counter, 1000.2, nullptr, 0, Count));
  g_now = 1000.1;
  EXPECT_FALSE(EventQueue_Flush(queue_));
  EXPECT_EQ(counter.runs.load(), 0);
  g_now = 1000.3;
  EXPECT_FALSE(EventQueue_Flush(queue_));
  EXPECT_EQ(counter.runs.load(), 1);
  g_now = 1000.5;  // due exactly now
  EXPECT_TRUE(EventQueue_Flush(queue_));
  EXPECT_EQ(counter.runs.load(), 2);
  EXPECT_TRUE(EventQueue_Flush(queue_));  // nothing to do
}

struct Order {
  std::vector<int> seen;
};
struct Tagged {
  Order* order;
  int tag;
};
bool RecordTag(void* instance, void*) {
  auto* t = static_cast<Tagged*>(instance);
  t->order->seen.push_back(t->tag);
  return true;
}

TEST_F(EventQueueTest, NotDueEventsKeepTheirPlace) {
  Order order;
  Tagged late1{&order, 1}, now2{&order, 2}, late3{&order, 3}, added4{&order, 4};
  EventQueue_AddDelay(queue_, &late1, 1, nullptr, 0, RecordTag);
  EventQueue_Add(queue_, &now2, nullptr, 0, RecordTag);
  EventQueue_AddDelay(queue_, &late3, 1, nullptr, 0, RecordTag);
  EXPECT_FALSE(EventQueue_Flush(queue_));
  EventQueue_Add(queue_, &added4, nullptr, 0, RecordTag);
  g_now = 1002;
  EXPECT_TRUE(EventQueue_Flush(queue_));
  EXPECT_EQ(order.seen, (std::vector<int>{2, 1, 3, 4}));
}

TEST_F(EventQueueTest, ProcessEventsAreNotMergedWhenAlreadyDue) {
  Counter counter;
  EXPECT_TRUE(EventQueue_AddProcess(queue_, &counter, CountProcess));
  EXPECT_TRUE(EventQueue_AddProcess(queue_, &counter, CountProcess));
  EXPECT_TRUE(EventQueue_Flush(queue_));
  EXPECT_EQ(counter.runs.load(), 2);
}

TEST_F(EventQueueTest, AProcessEventNotDueYetIsMergedAndMovedToNow) {
  // Only a clock set back leaves a process event due later than now.
  Counter counter;
  EXPECT_TRUE(EventQueue_AddProcess(queue_, &counter, CountProcess));
  g_now = 990;
  EXPECT_TRUE(EventQueue_AddProcess(queue_, &counter, CountProcess));
  EXPECT_TRUE(EventQueue_Flush(queue_));
  EXPECT_EQ(counter.runs.load(), 1);
  // Due ones are not merged, as before.
  EXPECT_TRUE(EventQueue_AddProcess(queue_, &counter, CountProcess));
  EXPECT_TRUE(EventQueue_AddProcess(queue_, &counter, CountProcess));
  EXPECT_TRUE(EventQueue_Flush(queue_));
  EXPECT_EQ(counter.runs.load(), 3);
}

// Process posts that follow one another on the owner thread: each runs,
// a cancel stops the rest, a nested flush runs the rest once each, and a
// post from the last run is growth that a second pass runs.
struct ProcessProbe {
  EventQueue* queue;
  int cancel_at;
  int nest_at;
  int repost_at;
  int runs = 0;
};
bool ProbeProcess(void* instance) {
  auto* p = static_cast<ProcessProbe*>(instance);
  const int run = p->runs++;
  if (run == p->cancel_at) EventQueue_RemoveInstance(p->queue, p);
  if (run == p->nest_at) EventQueue_Flush(p->queue);
  if (run == p->repost_at) EventQueue_AddProcess(p->queue, p, ProbeProcess);
  return true;
}

TEST_F(EventQueueTest, ProcessPostsInARowEachRunOnce) {
  const struct {
    int posts, cancel_at, nest_at, repost_at, runs;
  } cases[] = {{5, -1, -1, -1, 5}, {5, 1, -1, -1, 2}, {5, -1, 1, -1, 5}, {3, -1, -1, 2, 4}};
  for (const auto& c : cases) {
    ProcessProbe probe{queue_, c.cancel_at, c.nest_at, c.repost_at};
    for (int i = 0; i < c.posts; ++i) EXPECT_TRUE(EventQueue_AddProcess(queue_, &probe, ProbeProcess));
    EXPECT_TRUE(EventQueue_Flush(queue_));
    EXPECT_EQ(probe.runs, c.runs) << c.posts << " posts, cancel at " << c.cancel_at << ", nest at " << c.nest_at;
  }
}

struct Grower {
  EventQueue* queue;
  int posts_left;
  Counter counter;
  int fanout = 1;  // events posted by each run
};
bool PostAgain(void* instance, void*) {
  auto* g = static_cast<Grower*>(instance);
  ++g->counter.runs;
  for (int i = 0; i < g->fanout && g->posts_left-- > 0; ++i) EventQueue_Add(g->queue, g, nullptr, 0, PostAgain);
  return true;
}

int CountOccurrences(const std::string& text, const std::string& what) {
  int n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// An event posted during a flush gets a second pass; only a queue that is
// longer after a pass than before it warns (once per queue): a callback
// that posts its follow-up, as on every healthy run, does not.
TEST_F(EventQueueTest, GrowingQueueWarnsOnceAndEveryPostGetsASecondPass) {
  EventQueue_SetName(queue_, "Growth");
  const uint32_t flags = Debug_Flags();
  Debug_SetFlags(flags | core::debug_flags::kWindow);
  const std::string warning =
      "Detected the increase of event queue [Growth] while flushing events. This may result in the unresponsive "
      "application";
  const auto flushed = [&](bool* empty) {
    // Console output may go to either stream.
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    *empty = EventQueue_Flush(queue_);
    std::string log = ::testing::internal::GetCapturedStderr();
    return log + ::testing::internal::GetCapturedStdout();
  };
  bool empty = false;
  Grower grower{queue_, 1, {}};
  EventQueue_Add(queue_, &grower, nullptr, 0, PostAgain);
  EXPECT_EQ(CountOccurrences(flushed(&empty), warning), 0);
  EXPECT_TRUE(empty);  // the re-post ran in the second pass
  EXPECT_EQ(grower.counter.runs.load(), 2);
  // Two posts a run: longer after the pass; bounded to two passes.
  grower.posts_left = 100;
  grower.fanout = 2;
  EventQueue_Add(queue_, &grower, nullptr, 0, PostAgain);
  EXPECT_EQ(CountOccurrences(flushed(&empty), warning), 1);
  EXPECT_FALSE(empty);
  EXPECT_EQ(grower.counter.runs.load(), 5);
  EXPECT_EQ(CountOccurrences(flushed(&empty), warning), 0);
  Debug_SetFlags(flags);
  while (!EventQueue_Flush(queue_)) grower.posts_left = 0;
}

// Each run has another thread post three events of next for target.
struct Poster {
  EventQueue* queue;
  void* target;
  EventCallback next;
  static bool Run(void* instance, void*) {
    auto* p = static_cast<Poster*>(instance);
    std::thread other([p] {
      for (int i = 0; i < 3; ++i) EventQueue_Add(p->queue, p->target, nullptr, 0, p->next);
    });
    other.join();
    return true;
  }
};

// Other threads posting while the owner flushes (a burst of socket
// completions, in both passes) make the queue longer, not the flush: no
// warning, and their events run on the next flush.
TEST_F(EventQueueTest, PostsOfOtherThreadsDuringAFlushAreNoGrowth) {
  EventQueue_SetName(queue_, "Burst");
  Counter counter;
  Poster leaves{queue_, &counter, Count};
  Poster top{queue_, &leaves, Poster::Run};
  EventQueue_Add(queue_, &top, nullptr, 0, Poster::Run);
  std::string log = test_util::CaptureLog([&] { EXPECT_FALSE(EventQueue_Flush(queue_)); });
  EXPECT_EQ(counter.runs.load(), 0);
  log += test_util::CaptureLog([&] { EXPECT_TRUE(EventQueue_Flush(queue_)); });
  EXPECT_EQ(counter.runs.load(), 9);
  EXPECT_EQ(CountOccurrences(log, "Detected the increase of event queue [Burst]"), 0) << log;
}

struct Canceller {
  EventQueue* queue;
  Counter* victim;
};
bool CancelVictim(void* instance, void*) {
  auto* c = static_cast<Canceller*>(instance);
  EventQueue_RemoveInstance(c->queue, c->victim);
  return true;
}

TEST_F(EventQueueTest, RemoveInstanceInsideACallbackCancelsTheRestOfTheBatch) {
  Counter victim, other;
  Canceller canceller{queue_, &victim};
  EventQueue_Add(queue_, &victim, nullptr, 0, Count);
  EventQueue_Add(queue_, &canceller, nullptr, 0, CancelVictim);
  EventQueue_Add(queue_, &victim, nullptr, 0, Count);
  EventQueue_Add(queue_, &other, nullptr, 0, Count);
  EventQueue_AddDelay(queue_, &victim, 1, nullptr, 0, Count);
  EXPECT_TRUE(EventQueue_Flush(queue_));  // the cancelled late event is gone too
  EXPECT_EQ(victim.runs.load(), 1);
  EXPECT_EQ(other.runs.load(), 1);
  g_now = 1002;
  EXPECT_TRUE(EventQueue_Flush(queue_));
  EXPECT_EQ(victim.runs.load(), 1);
}

struct Nester {
  EventQueue* queue;
  Counter counter;
  bool nested = false;
};
bool FlushAgain(void* instance, void*) {
  auto* n = static_cast<Nester*>(instance);
  ++n->counter.runs;
  if (!n->nested) {
    n->nested = true;
    EventQueue_Flush(n->queue);
  }
  return true;
}

TEST_F(EventQueueTest, NestedFlushRunsEveryEventOnce) {
  Nester nester{queue_, {}};
  Counter after;
  EventQueue_Add(queue_, &nester, nullptr, 0, FlushAgain);
  EventQueue_Add(queue_, &after, nullptr, 0, Count);
  EventQueue_Add(queue_, &after, nullptr, 0, Count);
  EXPECT_TRUE(EventQueue_Flush(queue_));
  EXPECT_EQ(nester.counter.runs.load(), 1);
  EXPECT_EQ(after.runs.load(), 2);
  EXPECT_TRUE(EventQueue_Flush(queue_));
  EXPECT_EQ(after.runs.load(), 2);
}

TEST_F(EventQueueTest, ReleaseDropsPendingEventsUnrun) {
  Counter counter;
  EventQueue* queue = EventQueue_Create();
  EventQueue* second = EventQueue_AddRef(queue);
  EventQueue_Add(queue, &counter, nullptr, 0, Count);
  EXPECT_EQ(EventQueue_Release(&second), 1);
  EXPECT_EQ(second, nullptr);
  EXPECT_EQ(EventQueue_Release(&queue), 0);
  EXPECT_EQ(queue, nullptr);
  EXPECT_EQ(counter.runs.load(), 0);
  EXPECT_EQ(EventQueue_Release(&queue), 0);  // null in the variable
}

TEST_F(EventQueueTest, ByThreadIdReachesMainAndNotEndedThreads) {
  Counter counter;
  EXPECT_EQ(EventQueue_GetThreadId(nullptr), Thread_GetMainId());
  EXPECT_TRUE(EventQueue_AddProcessByThreadId(Thread_GetMainId(), &counter, CountProcess));
  EXPECT_TRUE(EventQueue_Flush(nullptr));
  EXPECT_EQ(counter.runs.load(), 1);

  EXPECT_TRUE(EventQueue_AddProcessByThreadId(Thread_GetMainId(), &counter, CountProcess));
  EXPECT_TRUE(EventQueue_RemoveInstanceByThreadId(Thread_GetMainId(), &counter));
  EXPECT_TRUE(EventQueue_Flush(nullptr));
  EXPECT_EQ(counter.runs.load(), 1);

  Thread* thread = nullptr;
  ASSERT_TRUE(Thread_Begin(&thread, nullptr, [](void*) -> void* { return nullptr; }));
  const int32_t id = Thread_GetId(thread);
  ASSERT_TRUE(Thread_Join(-1, &thread));
  EXPECT_FALSE(EventQueue_AddProcessByThreadId(id, &counter, CountProcess));
  EXPECT_FALSE(EventQueue_RemoveInstanceByThreadId(id, &counter));
}

// A worker posting to the main queue wakes the main thread through the hook.
std::atomic<int> g_event_hooks{0};
bool CountEventHook(int, bool event) {
  if (event) ++g_event_hooks;
  return true;
}

struct MainRun {
  std::atomic<int> runs{0};
  std::atomic<int> off_main{0};
};
bool RunOnMain(void* instance, void*) {
  auto* m = static_cast<MainRun*>(instance);
  if (Thread_GetCurrentId() != Thread_GetMainId()) ++m->off_main;
  ++m->runs;
  return true;
}

TEST_F(EventQueueTest, WorkersPostToTheMainQueue) {
  Thread_SetUnhandledSignal(CountEventHook);
  g_event_hooks = 0;
  MainRun run;
  constexpr int kThreads = 4, kPosts = 50;
  std::vector<std::thread> workers;
  for (int t = 0; t < kThreads; ++t)
    workers.emplace_back([&run] {
      for (int i = 0; i < kPosts; ++i) EventQueue_Add(nullptr, &run, nullptr, 0, RunOnMain);
    });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (run.runs.load() < kThreads * kPosts && std::chrono::steady_clock::now() < deadline) {
    Thread_Wait(100);
    EventQueue_Flush(nullptr);
  }
  for (auto& w : workers) w.join();
  EventQueue_Flush(nullptr);
  EXPECT_EQ(run.runs.load(), kThreads * kPosts);
  EXPECT_EQ(run.off_main.load(), 0);
  EXPECT_EQ(g_event_hooks.load(), kThreads * kPosts);
  Thread_SetUnhandledSignal(nullptr);
}

// A core thread owning a queue, ticking until told to exit.
void* TickEntry(void*) {
  while (!Thread_WaitForExit(0)) {
    Thread_Wait(2);
    Thread_Tick();
  }
  return nullptr;
}

struct Blocker {
  std::atomic<bool> started{false};
  std::atomic<bool> release{false};
  std::atomic<bool> finished{false};
};
bool BlockUntilReleased(void* instance, void*) {
  auto* b = static_cast<Blocker*>(instance);
  b->started = true;
  while (!b->release.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  b->finished = true;
  return true;
}

class WorkerQueueTest : public EventQueueTest {
 protected:
  void SetUp() override {
    EventQueueTest::SetUp();
    ASSERT_TRUE(Thread_Begin(&thread_, nullptr, TickEntry));
    worker_ = Thread_GetEventQueue(Thread_GetId(thread_));
    while (EventQueue_GetThreadId(worker_) != Thread_GetId(thread_)) std::this_thread::yield();
  }
  void TearDown() override {
    EventQueue_Release(&worker_);
    Thread_SignalExit(Thread_GetId(thread_));
    EXPECT_TRUE(Thread_Join(-1, &thread_));
    EventQueueTest::TearDown();
  }
  static void WaitFor(const std::atomic<bool>& flag) {
    while (!flag.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  Thread* thread_ = nullptr;
  EventQueue* worker_ = nullptr;
};

// The owner is blocked in a callback that waits on the remover; removing a
// different instance must neither wait for it nor let that instance's
// later events of the same batch run.
TEST_F(WorkerQueueTest, RemoveFromAnotherThreadDoesNotWaitForOtherInstances) {
  Blocker blocker;
  Counter other;
  EventQueue_Add(worker_, &blocker, nullptr, 0, BlockUntilReleased);
  EventQueue_Add(worker_, &other, nullptr, 0, Count);
  WaitFor(blocker.started);
  auto removed = std::async(std::launch::async, [&] { return EventQueue_RemoveInstance(worker_, &other); });
  const bool returned = removed.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
  blocker.release = true;
  EXPECT_TRUE(returned) << "removal waited for a callback of another instance";
  EXPECT_TRUE(removed.get());
  WaitFor(blocker.finished);
  // Let the worker finish its flush, then check the cancelled event never ran.
  Counter marker;
  EventQueue_Add(worker_, &marker, nullptr, 0, Count);
  while (marker.runs.load() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_EQ(other.runs.load(), 0);
}

TEST_F(WorkerQueueTest, RemoveFromAnotherThreadWaitsForTheInstancesRunningCallback) {
  Blocker blocker;
  blocker.release = true;  // runs straight through its 20 ms
  EventQueue_Add(worker_, &blocker, nullptr, 0, BlockUntilReleased);
  WaitFor(blocker.started);
  EXPECT_TRUE(EventQueue_RemoveInstance(worker_, &blocker));
  EXPECT_TRUE(blocker.finished.load());
}

// Producers post to a core thread and to the main queue while cancelling
// some of their instances; each surviving event runs exactly once, on its
// queue's owner.
TEST_F(WorkerQueueTest, StressPostAndCancel) {
  EventQueue_SetClock(nullptr);
  constexpr int kProducers = 4, kPosts = 300;
  struct Slot {
    std::atomic<int> runs{0};
    std::atomic<int> wrong_thread{0};
    int32_t owner = 0;
  };
  static Slot slots[kProducers][2];
  for (auto& row : slots)
    for (auto& s : row) s.runs = 0, s.wrong_thread = 0;
  const int32_t workerId = Thread_GetId(thread_);
  for (int p = 0; p < kProducers; ++p) slots[p][0].owner = workerId, slots[p][1].owner = Thread_GetMainId();
  auto run = [](void* instance, void*) {
    auto* s = static_cast<Slot*>(instance);
    if (Thread_GetCurrentId() != s->owner) ++s->wrong_thread;
    ++s->runs;
    return true;
  };
  // Cancelled instances: a separate slot per producer that is removed.
  static Slot cancelled[kProducers];
  std::atomic<int> done{0};
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([&, p] {
      for (int i = 0; i < kPosts; ++i) {
        EventQueue_Add(worker_, &slots[p][0], &i, sizeof(i), run);
        EventQueue_Add(nullptr, &slots[p][1], &i, sizeof(i), run);
        EventQueue_AddDelay(worker_, &cancelled[p], 60, nullptr, 0, run);
        if (i % 50 == 0) EventQueue_RemoveInstance(worker_, &cancelled[p]);
      }
      EventQueue_RemoveInstance(worker_, &cancelled[p]);
      ++done;
    });
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  auto total = [&] {
    int n = 0;
    for (auto& row : slots) n += row[0].runs + row[1].runs;
    return n;
  };
  while ((done.load() < kProducers || total() < 2 * kProducers * kPosts) &&
         std::chrono::steady_clock::now() < deadline) {
    Thread_Wait(5);
    EventQueue_Flush(nullptr);
  }
  for (auto& t : producers) t.join();
  for (int p = 0; p < kProducers; ++p) {
    EXPECT_EQ(slots[p][0].runs.load(), kPosts);
    EXPECT_EQ(slots[p][1].runs.load(), kPosts);
    EXPECT_EQ(slots[p][0].wrong_thread.load() + slots[p][1].wrong_thread.load(), 0);
    EXPECT_EQ(cancelled[p].runs.load(), 0);
  }
}

TEST(EventQueueDeathTest, Misuse) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  Counter counter;
  unsigned char big[kEventQueueMaxData + 1] = {};
  EXPECT_DEATH(EventQueue_Add(nullptr, &counter, big, sizeof(big), Count),
               "Assertion failed \\(user_data_size <= countof\\(Event::user_data_\\)\\) Event exceed max size");
  EXPECT_DEATH(
      {
        EventQueue* queue = EventQueue_Create();
        EventQueue_SetThreadId(queue, 1);
        EventQueue_Flush(queue);
      },
      "Assertion failed \\(Thread_GetCurrentId\\(\\) == thread_id\\) Unable to flush event queue on invalid "
      "thread");
  EXPECT_DEATH(
      {
        EventQueue_Remove();
        EventQueue_Flush(nullptr);
      },
      "Pointer is NULL");
  EXPECT_DEATH(EventQueue_AddRef(nullptr), "Pointer is NULL");
  EXPECT_DEATH(EventQueue_SetName(nullptr, "x"), "Pointer is NULL");
  EXPECT_DEATH(EventQueue_SetThreadId(nullptr, 1), "Pointer is NULL");
  EXPECT_DEATH(EventQueue_Release(nullptr), "Pointer is NULL");
  EXPECT_DEATH(
      {
        EventQueue* queue = EventQueue_Create();
        EventQueue_SetName(queue, nullptr);
      },
      "Pointer is NULL");
  EXPECT_DEATH(
      {
        static uint32_t wrong[4];
        wrong[0] = 0x22222222;
        EventQueue_Flush(reinterpret_cast<EventQueue*>(wrong));
      },
      "Class mismatch pointer \\(0x.*: expected 0xc97be418 but was 0x22222222\\)");
}

TEST(EventQueueTest2, ByThreadIdToleratesAMissingGlobalQueueAtShutdown) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        EventQueue_Remove();
        Counter counter;
        const bool removed = EventQueue_RemoveInstanceByThreadId(Thread_GetMainId(), &counter);
        const bool added = EventQueue_AddProcessByThreadId(Thread_GetMainId(), &counter, CountProcess);
        std::exit(!removed && !added ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
