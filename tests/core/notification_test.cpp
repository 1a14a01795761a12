// ctest-labels: tsan
#include "core/notification.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "core/dictionary.h"
#include "core/eventqueue.h"
#include "core/interop.h"
#include "core/thread.h"
#include "tests/core/test_util.h"

namespace {

class CentreEnvironment : public test_util::CentreEnvironment {
 public:
  void SetUp() override {
    test_util::CentreEnvironment::SetUp();
    Interop_Init();
  }
  void TearDown() override {
    Interop_Remove();
    test_util::CentreEnvironment::TearDown();
  }
};
const auto* const g_environment = ::testing::AddGlobalTestEnvironment(new CentreEnvironment);

double g_now = 100.0;
double FakeNow() { return g_now; }

struct Seen {
  std::string type, notification, sender, value;
  int thread = 0;
};

struct Recorder {
  Recorder() = default;
  Recorder(std::string n, std::vector<std::string>* o) : name(std::move(n)), order(o) {}
  std::string name;
  std::vector<std::string>* order = nullptr;
  std::vector<Seen> seen;
};

bool Record(void* user, const char* type, const char* notification, const char* sender, void* info) {
  auto* r = static_cast<Recorder*>(user);
  Seen s{type, notification, sender, "", Thread_GetCurrentId()};
  if (info) {
    if (const auto& v = Dictionary_GetStringByKey(info, "value")) s.value = *v;
    int32_t n = 0;
    if (Dictionary_GetInt32ByKey(info, "n", &n)) s.value = std::to_string(n);
  }
  r->seen.push_back(s);
  if (r->order) r->order->push_back(r->name);
  return true;
}

class NotificationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_now = 100.0;
    NotificationCenter_SetClock(FakeNow);
  }
  void TearDown() override {
    for (void* user : users_) NotificationCenter_RemoveObservers(user);
    Drain();
    NotificationCenter_SetClock(nullptr);
  }
  void Watch(Recorder& r) { users_.push_back(&r); }
  static void Drain() {
    for (int i = 0; i < 5; ++i) {
      EventQueue_Flush(nullptr);
      NotificationCenter_Process();
    }
  }
  std::vector<void*> users_;
};

TEST_F(NotificationTest, RoutesByTypeNotificationAndSender) {
  Recorder any, one, all;
  Watch(any), Watch(one), Watch(all);
  NotificationCenter_AddObserver("Task", "Complete", &any, Record);
  NotificationCenter_AddInstanceObserver("Task", "Complete", "task-1", &one, Record);
  NotificationCenter_AddInstanceObserver(nullptr, nullptr, "Global", &all, Record);

  NotificationCenter_Fire("Task", "Complete", "task-2", nullptr);
  NotificationCenter_Fire("Task", "Complete", "task-1", nullptr);
  NotificationCenter_Fire("Task", "Start", "task-1", nullptr);
  EXPECT_EQ(any.seen.size(), 2u);
  ASSERT_EQ(one.seen.size(), 1u);
  EXPECT_EQ(one.seen[0].sender, "task-1");
  // The catch-all hears everything, with the real names.
  ASSERT_EQ(all.seen.size(), 3u);
  EXPECT_EQ(all.seen[2].type, "Task");
  EXPECT_EQ(all.seen[2].notification, "Start");
  EXPECT_EQ(all.seen[2].sender, "task-1");

  // "Global" stops after the sender-less observers; another case of it does
  // not, and the case-blind key then matches them a second time.
  any.seen.clear();
  NotificationCenter_Fire("Task", "Complete", "Global", nullptr);
  EXPECT_EQ(any.seen.size(), 1u);
  any.seen.clear();
  NotificationCenter_Fire("Task", "Complete", "GLOBAL", nullptr);
  EXPECT_EQ(any.seen.size(), 2u);
}

TEST_F(NotificationTest, CallsInOrderAddedWithGlobalFirstAhead) {
  std::vector<std::string> order;
  Recorder a{"a", &order}, b{"b", &order}, first{"first", &order};
  Watch(a), Watch(b), Watch(first);
  NotificationCenter_AddObserver("T", "N", &a, Record);
  NotificationCenter_AddObserver("T", "N", &b, Record);
  NotificationCenter_AddFirstObserver("T", "N", &first, Record);
  NotificationCenter_Fire("T", "N", nullptr, nullptr);
  EXPECT_EQ(order, (std::vector<std::string>{"first", "a", "b"}));
  // The same pair twice is called twice.
  NotificationCenter_AddObserver("T", "N", &a, Record);
  order.clear();
  NotificationCenter_Fire("T", "N", nullptr, nullptr);
  EXPECT_EQ(order, (std::vector<std::string>{"first", "a", "b", "a"}));
}

TEST_F(NotificationTest, RemovingAnObserver) {
  Recorder r;
  Watch(r);
  EXPECT_FALSE(NotificationCenter_RemoveObserver("T", "N", &r, Record));
  NotificationCenter_AddObserver("T", "N", &r, Record);
  EXPECT_TRUE(NotificationCenter_RemoveObserver("T", "N", &r, Record));
  EXPECT_FALSE(NotificationCenter_RemoveObserver("T", "N", &r, Record));
  NotificationCenter_Fire("T", "N", nullptr, nullptr);
  EXPECT_TRUE(r.seen.empty());
}

// The observers every delivery asks for (of every sender of a name, and of
// everything, named in any case) are told while they are there, not once
// they are gone, and again when they come back.
TEST_F(NotificationTest, EverySenderAndCatchAllObserversComeAndGo) {
  struct Case {
    const char* type;
    const char* notification;
  };
  for (const Case& c : {Case{"T", "Any"}, Case{nullptr, nullptr}, Case{"global", "GLOBAL"}}) {
    Recorder r;
    Watch(r);
    for (int round = 0; round < 2; ++round) {
      NotificationCenter_AddObserver(c.type, c.notification, &r, Record);
      NotificationCenter_Fire("T", "Any", "one", nullptr);
      EXPECT_TRUE(NotificationCenter_RemoveObserver(c.type, c.notification, &r, Record));
      NotificationCenter_Fire("T", "Any", "two", nullptr);
      Drain();
    }
    ASSERT_EQ(r.seen.size(), 2u) << (c.type ? c.type : "null");
    EXPECT_EQ(r.seen[0].sender, "one");
    EXPECT_EQ(r.seen[1].sender, "one");
  }
}

struct SelfRemover {
  int calls = 0;
  static bool Call(void* user, const char*, const char*, const char*, void*) {
    auto* self = static_cast<SelfRemover*>(user);
    ++self->calls;
    NotificationCenter_RemoveObserver("T", "Self", self, Call);
    return true;
  }
};

TEST_F(NotificationTest, ObserverRemovedInsideItsOwnCallIsNotCalledAgain) {
  SelfRemover s;
  users_.push_back(&s);
  NotificationCenter_AddObserver("T", "Self", &s, SelfRemover::Call);
  NotificationCenter_AddObserver("T", "Self", &s, SelfRemover::Call);
  NotificationCenter_Fire("T", "Self", nullptr, nullptr);
  // The first call removes the first entry, the second call the second.
  EXPECT_EQ(s.calls, 2);
  NotificationCenter_Fire("T", "Self", nullptr, nullptr);
  EXPECT_EQ(s.calls, 2);
}

// A nested fire inside the catch-all's delivery must not change what the
// rest of that delivery is told.
TEST_F(NotificationTest, NestedFireKeepsTheCatchAllNames) {
  struct Nester {
    static bool Call(void*, const char* type, const char*, const char*, void*) {
      if (std::string(type) == "Outer") NotificationCenter_Fire("Inner", "Nested", nullptr, nullptr);
      return true;
    }
  };
  Recorder after;
  Watch(after);
  int nester = 0;
  users_.push_back(&nester);
  NotificationCenter_AddObserver(nullptr, nullptr, &nester, Nester::Call);
  NotificationCenter_AddObserver(nullptr, nullptr, &after, Record);
  NotificationCenter_Fire("Outer", "Event", "s", nullptr);
  ASSERT_EQ(after.seen.size(), 2u);
  EXPECT_EQ(after.seen[0].type, "Inner");
  EXPECT_EQ(after.seen[1].type, "Outer");
  EXPECT_EQ(after.seen[1].notification, "Event");
}

// A processing pass nested in a callback (a modal loop) must not free the
// entries the outer walk still holds.
TEST_F(NotificationTest, NestedProcessingDefersRemovals) {
  struct Modal {
    void* victim;
    static bool Call(void* user, const char*, const char*, const char*, void*) {
      auto* self = static_cast<Modal*>(user);
      NotificationCenter_RemoveObserver("T", "Modal", self->victim, Record);
      NotificationCenter_RemoveObserver("T", "Modal", self, Call);
      NotificationCenter_Process();
      return true;
    }
  };
  Recorder victim, tail;
  Watch(victim), Watch(tail);
  Modal modal{&victim};
  users_.push_back(&modal);
  NotificationCenter_AddObserver("T", "Modal", &modal, Modal::Call);
  NotificationCenter_AddObserver("T", "Modal", &victim, Record);
  NotificationCenter_AddObserver("T", "Modal", &tail, Record);
  NotificationCenter_FireAfterDelay("T", "Modal", nullptr, 0, nullptr);
  NotificationCenter_Process();
  EXPECT_TRUE(victim.seen.empty());
  EXPECT_EQ(tail.seen.size(), 1u);
}

TEST_F(NotificationTest, ProcessObserversRunEveryPassAndMayAddOthers) {
  struct Adder {
    Recorder* other;
    int calls = 0;
    static bool Call(void* user, const char*, const char*, const char*, void*) {
      auto* self = static_cast<Adder*>(user);
      if (self->calls++ == 0) NotificationCenter_AddProcessObserver("second", self->other, Record);
      return true;
    }
  };
  Recorder other;
  Watch(other);
  Adder adder{&other};
  users_.push_back(&adder);
  NotificationCenter_AddProcessObserver("first", &adder, Adder::Call);
  NotificationCenter_Process();
  NotificationCenter_Process();
  EXPECT_EQ(adder.calls, 2);
  ASSERT_FALSE(other.seen.empty());
  EXPECT_EQ(other.seen[0].sender, "second");
  EXPECT_TRUE(NotificationCenter_RemoveProcessObserver("first", &adder, Adder::Call));
}

TEST_F(NotificationTest, WorkerFireIsDeliveredOnTheMainThreadBeforeItReturns) {
  Recorder r;
  Watch(r);
  NotificationCenter_AddObserver("Worker", "Done", &r, Record);
  std::atomic<bool> returned{false};
  std::atomic<size_t> seenWhenReturned{0};
  std::thread worker([&] {
    void* info = Dictionary_Create();
    Dictionary_SetStringByKey(info, "value", "from worker");
    NotificationCenter_Fire("Worker", "Done", "w", info);
    Dictionary_Release(&info);  // the centre delivered its own copy
    seenWhenReturned = r.seen.size();
    returned = true;
  });
  while (!returned) {
    EventQueue_Flush(nullptr);
    NotificationCenter_Process();
    std::this_thread::yield();
  }
  worker.join();
  EXPECT_EQ(seenWhenReturned.load(), 1u);
  ASSERT_EQ(r.seen.size(), 1u);
  EXPECT_EQ(r.seen[0].thread, Thread_GetMainId());
  EXPECT_EQ(r.seen[0].value, "from worker");
}

TEST_F(NotificationTest, DelayedFireWaitsForItsTime) {
  Recorder r;
  Watch(r);
  NotificationCenter_AddObserver("Later", "Tick", &r, Record);
  NotificationCenter_FireAfterDelay("Later", "Tick", nullptr, 500, nullptr);
  g_now += 0.499;
  EXPECT_TRUE(NotificationCenter_Process());
  EXPECT_TRUE(r.seen.empty());
  g_now += 0.001;
  EXPECT_FALSE(NotificationCenter_Process());
  EXPECT_EQ(r.seen.size(), 1u);
}

// Each delivery here takes 0.06 s: the pass stops after its 0.1 s budget and
// posts another one for the rest.
TEST_F(NotificationTest, APassStopsAtItsBudgetAndPostsTheRest) {
  struct Slow {
    int calls = 0;
    static bool Call(void* user, const char*, const char*, const char*, void*) {
      ++static_cast<Slow*>(user)->calls;
      g_now += 0.06;
      return true;
    }
  };
  Slow slow;
  users_.push_back(&slow);
  NotificationCenter_AddObserver("Slow", "N", &slow, Slow::Call);
  for (int i = 0; i < 4; ++i) NotificationCenter_FireAfterDelay("Slow", "N", nullptr, 0, nullptr);
  EXPECT_TRUE(NotificationCenter_Process());
  EXPECT_EQ(slow.calls, 2);
  EventQueue_Flush(nullptr);
  EXPECT_EQ(slow.calls, 4);
}

TEST_F(NotificationTest, UpdateOrFireReplacesTheQueuedInfo) {
  Recorder r;
  Watch(r);
  NotificationCenter_AddInstanceObserver("Status", "Update", "s", &r, Record);
  void* info = Dictionary_Create();
  Dictionary_SetIntByKey(info, "n", 1);
  NotificationCenter_UpdateOrFireAfterDelay("Status", "Update", "s", 0, info);
  Dictionary_SetIntByKey(info, "n", 2);
  NotificationCenter_UpdateOrFireAfterDelay("Status", "Update", "s", 0, info);
  Dictionary_Release(&info);
  Drain();
  ASSERT_EQ(r.seen.size(), 1u);
  EXPECT_EQ(r.seen[0].value, "2");
}

// One root queued for several notifications: every delivery still gets a
// root of its own to change and keep, and the maker's root stays as it was.
bool ChangeAndKeep(void* user, const char*, const char*, const char*, void* info) {
  Dictionary_SetIntByKey(info, "n", 99);
  static_cast<std::vector<void*>*>(user)->push_back(Dictionary_AddRef(info));
  return true;
}

TEST_F(NotificationTest, ASharedInfoIsEachDeliverysOwn) {
  Recorder r;
  Watch(r);
  std::vector<void*> kept;
  NotificationCenter_AddInstanceObserver("Shared", "First", "s", &kept, ChangeAndKeep);
  NotificationCenter_AddInstanceObserver("Shared", "Second", "s", &r, Record);
  NotificationCenter_AddInstanceObserver("Shared", "Third", "s", &kept, ChangeAndKeep);
  NotificationCenter_AddInstanceObserver("Shared", "Updated", "s", &r, Record);
  // A reader is handed the root itself.
  std::vector<void*> read;
  const auto reader = [](void* user, const char*, const char*, const char*, void* info) {
    static_cast<std::vector<void*>*>(user)->push_back(info);
    return true;
  };
  core::internal::NotificationCenter_AddReadingObserver("Shared", "Read", &read, reader);
  void* info = Dictionary_Create();
  Dictionary_SetIntByKey(info, "n", 1);
  // "Unobserved" first: a delivery that calls nobody leaves the root alone.
  for (const char* name : {"Unobserved", "Read", "First", "Second", "Updated", "Third"})
    core::internal::NotificationCenter_QueueShared("Shared", name, "s", info);
  void* update = Dictionary_Create();
  Dictionary_SetIntByKey(update, "n", 2);
  NotificationCenter_UpdateOrFireAfterDelay("Shared", "Updated", "s", 0, update);
  Dictionary_Release(&update);
  Drain();
  EXPECT_EQ(read, std::vector<void*>{info});
  NotificationCenter_RemoveObservers(&read);
  ASSERT_EQ(r.seen.size(), 2u);
  EXPECT_EQ(r.seen[0].value, "1");  // after "First" changed its own
  EXPECT_EQ(r.seen[1].value, "2");  // the update replaced it, not the shared root
  int32_t n = 0;
  ASSERT_TRUE(Dictionary_GetInt32ByKey(info, "n", &n));
  EXPECT_EQ(n, 1);
  ASSERT_EQ(kept.size(), 2u);
  for (void* own : kept) {
    EXPECT_NE(own, info);
    ASSERT_TRUE(Dictionary_GetInt32ByKey(own, "n", &n));
    EXPECT_EQ(n, 99);
    Dictionary_Release(&own);
  }
  kept.clear();
  NotificationCenter_RemoveObservers(&kept);
  // Once the maker lets go, the only holder's delivery is the root itself.
  NotificationCenter_AddInstanceObserver("Shared", "Last", "s", &kept, ChangeAndKeep);
  core::internal::NotificationCenter_QueueShared("Shared", "Last", "s", info);
  const void* root = info;
  Dictionary_Release(&info);
  Drain();
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0], root);
  Dictionary_Release(&kept[0]);
  NotificationCenter_RemoveObservers(&kept);
}

TEST_F(NotificationTest, FireReachNamesWhomAFireWouldCall) {
  using core::internal::FireReach;
  Recorder mine, other;
  Watch(mine);
  Watch(other);
  const auto reach = [&] { return core::internal::NotificationCenter_FireReach("Reach", "Me", "s", &mine, Record); };
  EXPECT_EQ(reach(), FireReach::kNobody);
  NotificationCenter_AddInstanceObserver("Reach", "Me", "other sender", &other, Record);
  NotificationCenter_AddInstanceObserver("Reach", "Else", "s", &other, Record);
  EXPECT_EQ(reach(), FireReach::kNobody);
  NotificationCenter_AddInstanceObserver("Reach", "Me", "s", &mine, Record);
  EXPECT_EQ(reach(), FireReach::kOnly);
  // Twice is a second call; another entry of the sender, the names' own
  // catch-all or the centre's are others.
  NotificationCenter_AddInstanceObserver("Reach", "Me", "s", &mine, Record);
  EXPECT_EQ(reach(), FireReach::kOthers);
  NotificationCenter_RemoveInstanceObserver("Reach", "Me", "s", &mine, Record);
  EXPECT_EQ(reach(), FireReach::kOnly);
  for (const auto& [type, notification, sender] : std::vector<std::tuple<const char*, const char*, const char*>>{
           {"Reach", "Me", "s"}, {"Reach", "Me", nullptr}, {nullptr, nullptr, nullptr}}) {
    NotificationCenter_AddInstanceObserver(type, notification, sender, &other, Record);
    EXPECT_EQ(reach(), FireReach::kOthers) << (sender ? sender : "Global");
    NotificationCenter_RemoveInstanceObserver(type, notification, sender, &other, Record);
    EXPECT_EQ(reach(), FireReach::kOnly);
  }
  // From another thread a fire waits for the main thread's delivery.
  FireReach there = FireReach::kNobody;
  std::thread([&] { there = reach(); }).join();
  EXPECT_EQ(there, FireReach::kOthers);
}

TEST_F(NotificationTest, LongNamesAreCutAndDeliveredEitherWay) {
  const std::string longType(40, 't');
  Recorder r;
  Watch(r);
  NotificationCenter_AddObserver(longType.c_str(), "N", &r, Record);
  NotificationCenter_Fire(longType.c_str(), "N", nullptr, nullptr);
  NotificationCenter_FireAfterDelay(longType.c_str(), "N", nullptr, 0, nullptr);
  Drain();
  ASSERT_EQ(r.seen.size(), 2u);
  EXPECT_EQ(r.seen[0].type, std::string(35, 't'));
  EXPECT_EQ(r.seen[1].type, std::string(35, 't'));
}

TEST_F(NotificationTest, FireWithJSON) {
  Recorder r;
  Watch(r);
  NotificationCenter_AddObserver("Json", "Fire", &r, Record);
  EXPECT_TRUE(NotificationCenter_FireWithJSON("Json", "Fire", nullptr, "{\"value\":\"%j\"}", "a \"quoted\" text"));
  ASSERT_EQ(r.seen.size(), 1u);
  EXPECT_EQ(r.seen[0].value, "a \"quoted\" text");
  EXPECT_FALSE(NotificationCenter_FireWithJSON("Json", "Fire", nullptr, "{\"value\":"));
  EXPECT_EQ(r.seen.size(), 1u);
  EXPECT_TRUE(NotificationCenter_FireAfterDelayWithJSON("Json", "Fire", nullptr, 0, "{\"n\":%d}", 7));
  EXPECT_EQ(r.seen.size(), 1u);
  Drain();
  ASSERT_EQ(r.seen.size(), 2u);
  EXPECT_EQ(r.seen[1].value, "7");
}

struct InteropWatch {
  std::vector<bool> addRefs;
  static bool Call(void* user, const char*, const char*, const char*, void* info) {
    bool value = false;
    if (info && Dictionary_GetBooleanByKey(info, "addRef", &value))
      static_cast<InteropWatch*>(user)->addRefs.push_back(value);
    return true;
  }
};

TEST_F(NotificationTest, InteropReferencesReportFirstAndLast) {
  InteropWatch w;
  users_.push_back(&w);
  EXPECT_FALSE(NotificationCenter_AddRefInteropReference("unknown-id"));
  EXPECT_FALSE(NotificationCenter_ReleaseInteropReference("unknown-id"));
  NotificationCenter_AddInteropObserver("native-1", &w, InteropWatch::Call);
  EXPECT_TRUE(NotificationCenter_AddRefInteropReference("native-1"));
  EXPECT_TRUE(NotificationCenter_AddRefInteropReference("native-1"));
  Drain();
  EXPECT_EQ(w.addRefs, (std::vector<bool>{true}));
  EXPECT_TRUE(NotificationCenter_ReleaseInteropReference("native-1"));
  Drain();
  EXPECT_EQ(w.addRefs, (std::vector<bool>{true}));
  EXPECT_TRUE(NotificationCenter_ReleaseInteropReference("native-1"));
  Drain();
  EXPECT_EQ(w.addRefs, (std::vector<bool>{true, false}));
  EXPECT_TRUE(NotificationCenter_RemoveInteropObserver("native-1", &w, InteropWatch::Call));
  EXPECT_FALSE(NotificationCenter_AddRefInteropReference("native-1"));
}

// An instance's reference observer, a second one beside it and an observer
// of every "NotificationCenter" "Interop" are all told; removing a user's
// observers stops its calls but keeps the instance's count.
TEST_F(NotificationTest, InteropObserversOfOneInstance) {
  InteropWatch first, second, all;
  NotificationCenter_AddInteropObserver("native-3", &first, InteropWatch::Call);
  NotificationCenter_AddInteropObserver("native-3", &second, InteropWatch::Call);
  NotificationCenter_AddObserver("NotificationCenter", "Interop", &all, InteropWatch::Call);
  EXPECT_TRUE(NotificationCenter_AddRefInteropReference("native-3"));
  Drain();
  EXPECT_EQ(first.addRefs, (std::vector<bool>{true}));
  EXPECT_EQ(second.addRefs, (std::vector<bool>{true}));
  EXPECT_EQ(all.addRefs, (std::vector<bool>{true}));
  NotificationCenter_RemoveObservers(&first);
  EXPECT_TRUE(NotificationCenter_HasInteropReference("native-3"));
  EXPECT_TRUE(NotificationCenter_ReleaseInteropReference("native-3"));
  Drain();
  EXPECT_EQ(first.addRefs, (std::vector<bool>{true}));
  EXPECT_EQ(second.addRefs, (std::vector<bool>{true, false}));
  EXPECT_EQ(all.addRefs, (std::vector<bool>{true, false}));
  NotificationCenter_RemoveObserver("NotificationCenter", "Interop", &all, InteropWatch::Call);
  NotificationCenter_RemoveInteropObserver("native-3", &second, InteropWatch::Call);
  EXPECT_FALSE(NotificationCenter_HasInteropReference("native-3"));
  Drain();
}

TEST_F(NotificationTest, HoldersReleaseOnlyWhatTheyHold) {
  InteropWatch w;
  users_.push_back(&w);
  int pageA = 0, pageB = 0;
  NotificationCenter_AddInteropObserver("native-2", &w, InteropWatch::Call);
  EXPECT_TRUE(NotificationCenter_AddRefInteropReferenceFor(&pageA, "native-2"));
  EXPECT_FALSE(NotificationCenter_ReleaseInteropReferenceFor(&pageB, "native-2"));
  EXPECT_TRUE(NotificationCenter_AddRefInteropReferenceFor(&pageA, "native-2"));
  NotificationCenter_ReleaseInteropReferencesOf(&pageA);
  Drain();
  EXPECT_EQ(w.addRefs, (std::vector<bool>{true, false}));
  EXPECT_FALSE(NotificationCenter_ReleaseInteropReferenceFor(&pageA, "native-2"));
  NotificationCenter_RemoveInteropObserver("native-2", &w, InteropWatch::Call);
}

// Shutdown runs in reverse start-up order: the global queue is gone before
// the centre is removed, with a fire still queued.
TEST_F(NotificationTest, RemoveAfterTheEventQueueIsGone) {
  NotificationCenter_FireAfterDelay("Left", "Over", nullptr, 0, nullptr);
  EventQueue_Remove();
  NotificationCenter_Remove();
  EXPECT_FALSE(NotificationCenter_IsInitialized());
  EventQueue_Init();
  NotificationCenter_Init();
}

TEST(NotificationDeathTest, Aborts) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(NotificationCenter_ReleaseInteropReference(nullptr), "Pointer is NULL");
  EXPECT_DEATH(
      {
        std::thread([] { NotificationCenter_FireWithJSON("a", "b", nullptr, "{}"); }).join();
      },
      "Function not on main thread");
  EXPECT_DEATH(
      {
        NotificationCenter_Remove();
        NotificationCenter_Fire("a", "b", nullptr, nullptr);
      },
      "Pointer is NULL");
}

}  // namespace
