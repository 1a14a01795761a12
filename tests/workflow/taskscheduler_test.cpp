// The task scheduler: which ready item starts next under the limit, the
// counts, and the idle/busy callbacks.

#include "workflow/taskscheduler.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/class.h"
#include "core/dictionary.h"
#include "tests/workflow/workflow_test_util.h"

namespace {

using workflow_test::FakeClock;

// Registered while statics are initialized, before the tests run. googletest owns the environment
// from here on.
const auto* const g_environment = ::testing::AddGlobalTestEnvironment(new test_util::CentreEnvironment);

// What the callbacks saw, in order.
struct Log {
  // One entry per callback, such as "start first". Comparing the whole vector checks the order and
  // also that no further callback came.
  std::vector<std::string> calls;
};

bool OnActivate(TaskScheduler*, void* user) {
  static_cast<Log*>(user)->calls.push_back("activate");
  return true;
}

bool OnDeactivate(TaskScheduler*, void* user) {
  static_cast<Log*>(user)->calls.push_back("deactivate");
  return true;
}

bool OnStart(TaskScheduler* s, TaskSchedulerItem* item, void* user) {
  static_cast<Log*>(user)->calls.push_back(std::string("start ") + TaskScheduler_ItemGetName(s, item));
  return true;
}

bool OnComplete(TaskScheduler* s, TaskSchedulerItem* item, void* user, void* result) {
  // The result is stored as text during the call, so the log does not depend on the dictionary
  // later. A null result reads "null", as in "complete run null".
  static_cast<Log*>(user)->calls.push_back(std::string("complete ") + TaskScheduler_ItemGetName(s, item) + " " +
                                           workflow_test::ToJSON(result));
  return true;
}

// The scheduler is driven by hand: Add queues an item, Next starts at most one, and the test
// completes it. No event loop is pumped, so each callback comes from inside one of these calls.
class TaskSchedulerTest : public ::testing::Test {
 protected:
  // The clock is declared before the scheduler and so is in place when the scheduler is created.
  // The callbacks get the address of log_, which is also constructed by the time this body runs.
  TaskSchedulerTest() : scheduler_(TaskScheduler_Create()) {
    TaskScheduler_SetActivateCallback(scheduler_, &log_, OnActivate);
    TaskScheduler_SetDeactivateCallback(scheduler_, &log_, OnDeactivate);
  }
  // The destructor body runs before the members are destroyed, so the log and the fake clock still
  // exist during the release.
  ~TaskSchedulerTest() override { TaskScheduler_Release(&scheduler_); }

  // A delay of 0 queues the item under the limit, -1 exempts it, and a positive value is a point
  // in clock time after which it is exempt. Making an item ready can call the activate callback at
  // once, so that step comes last.
  TaskSchedulerItem* Add(const char* name, int delay, bool ready = true) {
    TaskSchedulerItem* item = TaskScheduler_AddItemWithDelay(scheduler_, name, delay, nullptr, nullptr);
    TaskScheduler_ItemSetStartCallback(scheduler_, item, &log_, OnStart);
    TaskScheduler_ItemSetCompleteCallback(scheduler_, item, &log_, OnComplete);
    if (ready) TaskScheduler_SetItemReady(scheduler_, item);
    return item;
  }
  // Returns "-" when nothing may start, so the tests compare plain strings without handling null.
  const char* Next() {
    TaskSchedulerItem* item = TaskScheduler_StartNextReadyItem(scheduler_);
    return item ? TaskScheduler_ItemGetName(scheduler_, item) : "-";
  }

  // Starts at 100 and moves only through Advance, which lets the tests compare exact times.
  FakeClock clock_{0, 100};
  TaskScheduler* scheduler_;
  Log log_;
};

TEST_F(TaskSchedulerTest, QueuedItemsRunOneAtATimeWhileExemptOnesStartAnyway) {
  TaskScheduler_SetMaxActive(scheduler_, 1);
  TaskSchedulerItem* first = Add("first", 0);
  TaskSchedulerItem* second = Add("second", 0);
  EXPECT_STREQ(Next(), "first");
  // The limit of 1 is reached by "first", so "second" stays queued although it is ready.
  EXPECT_STREQ(Next(), "-");
  // A ready queued item that cannot start does not block a later exempt one.
  TaskSchedulerItem* run = Add("run", -1);
  EXPECT_STREQ(Next(), "run");
  // Exempt items count as active too, so the count can exceed the limit of 1.
  EXPECT_EQ(TaskScheduler_GetActiveCount(scheduler_), 2);
  // Completing the exempt item makes no room for the queue.
  TaskScheduler_CompleteItem(scheduler_, run, nullptr);
  EXPECT_STREQ(Next(), "-");
  TaskScheduler_CompleteItem(scheduler_, first, nullptr);
  EXPECT_STREQ(Next(), "second");
  EXPECT_STREQ(Next(), "-");
  TaskScheduler_CompleteItem(scheduler_, second, nullptr);
  // One activate and one deactivate frame the whole run. The activate comes from the first item
  // becoming ready, before anything starts, and the deactivate only when the last item is gone,
  // not in the pause between "first" and "second".
  EXPECT_EQ(log_.calls, (std::vector<std::string>{"activate", "start first", "start run", "complete run null",
                                                  "complete first null", "start second", "complete second null",
                                                  "deactivate"}));
  EXPECT_EQ(TaskScheduler_GetItemCount(scheduler_), 0);
}

TEST_F(TaskSchedulerTest, ADeadlineExemptsAnItemOnceItHasPassed) {
  TaskScheduler_SetMaxActive(scheduler_, 1);
  Add("busy", 0);
  EXPECT_STREQ(Next(), "busy");
  // The value is an absolute time: the clock stands at 100, so this item is exempt once 105 has
  // passed. Until then it waits for the slot that "busy" holds.
  Add("later", 105);
  EXPECT_STREQ(Next(), "-");
  FakeClock::Advance(5);  // now 105: not later than the deadline yet
  EXPECT_STREQ(Next(), "-");
  // Now 105.5, strictly later than the deadline, so the item starts although "busy" is still
  // running.
  FakeClock::Advance(0.5);
  EXPECT_STREQ(Next(), "later");
}

TEST_F(TaskSchedulerTest, WithoutALimitEveryReadyItemStartsInOrder) {
  Add("a", 0);
  TaskSchedulerItem* waiting = Add("not ready", 0, false);
  Add("b", 0);
  EXPECT_STREQ(Next(), "a");
  EXPECT_STREQ(Next(), "b");
  EXPECT_STREQ(Next(), "-");
  // Started items stay in the count until they are completed: "a" and "b" are running and one item
  // waits.
  EXPECT_EQ(TaskScheduler_GetItemCount(scheduler_), 3);
  TaskScheduler_SetItemReady(scheduler_, waiting);
  EXPECT_STREQ(Next(), "not ready");
}

TEST_F(TaskSchedulerTest, CompletingAnItemThatNeverStartedStillCallsBack) {
  TaskSchedulerItem* item = Add("only", 0);
  // The test owns this dictionary and releases it after the completion, by which time the callback
  // has already turned it into text.
  void* result = workflow_test::FromJSON(R"({"successful": false})");
  TaskScheduler_CompleteItem(scheduler_, item, result);
  Dictionary_Release(&result);
  // There is no "start" entry, and completing the only item still makes the scheduler idle.
  EXPECT_EQ(log_.calls,
            (std::vector<std::string>{"activate", "complete only {\"successful\":false}", "deactivate"}));
  EXPECT_STREQ(Next(), "-");
  // Idle again: the next ready item activates once more.
  Add("again", 0);
  EXPECT_EQ(log_.calls.back(), "activate");
}

TEST_F(TaskSchedulerTest, ItemsAreFoundByExactNameInEveryState) {
  Add("Install", 0, false);
  TaskSchedulerItem* running = Add("update", 0);
  EXPECT_STREQ(Next(), "update");
  // Lookup covers waiting and running items alike and is case-sensitive; completing an item
  // removes it.
  EXPECT_TRUE(TaskScheduler_HasItem(scheduler_, "Install"));
  EXPECT_FALSE(TaskScheduler_HasItem(scheduler_, "install"));
  EXPECT_TRUE(TaskScheduler_HasItem(scheduler_, "update"));
  FakeClock::Advance(2.5);
  TaskScheduler_CompleteItem(scheduler_, running, nullptr);
  EXPECT_FALSE(TaskScheduler_HasItem(scheduler_, "update"));
}

TEST_F(TaskSchedulerTest, ItemsKeepTheirDataAndTimes) {
  void* macros = workflow_test::FromJSON(R"({"k": "v"})");
  TaskStruct* parent = Task_Create();
  TaskSchedulerItem* item = TaskScheduler_AddItemWithDelay(scheduler_, "x", 0, parent, macros);
  // Changed after the item was added: the item still shows "v", so it holds its own copy of the
  // macros. The two getters below also work without a scheduler.
  Dictionary_SetStringByKey(macros, "k", "changed");
  EXPECT_EQ(workflow_test::ToJSON(TaskScheduler_ItemGetMacroDictionaryHandle(nullptr, item)), R"({"k":"v"})");
  EXPECT_EQ(TaskScheduler_ItemGetParentTaskHandle(nullptr, item), parent);
  TaskScheduler_SetItemReady(scheduler_, item);
  // The start time is taken when Next starts the item at 100, and the end time is already set to
  // 103 when this callback runs. A lambda without captures is needed, as the scheduler takes a
  // plain function pointer.
  TaskScheduler_ItemSetCompleteCallback(
      scheduler_, item, nullptr, [](TaskScheduler* s, TaskSchedulerItem* i, void*, void*) {
        EXPECT_DOUBLE_EQ(TaskScheduler_ItemGetStartTime(s, i), 100);
        EXPECT_DOUBLE_EQ(TaskScheduler_ItemGetEndTime(s, i), 103);
        return true;
      });
  EXPECT_STREQ(Next(), "x");
  FakeClock::Advance(3);
  TaskScheduler_CompleteItem(scheduler_, item, nullptr);
  Dictionary_Release(&macros);
  Task_Release(&parent);
}

TEST_F(TaskSchedulerTest, ResetFreesItemsWithoutCallbacksAndKeepsTheCounts) {
  Add("a", 0);
  Add("b", 0);
  EXPECT_STREQ(Next(), "a");
  // Drops the entries made so far, so that an empty log afterwards shows the reset itself called
  // nothing.
  log_.calls.clear();
  TaskScheduler_Reset(scheduler_);
  EXPECT_TRUE(log_.calls.empty());
  EXPECT_EQ(TaskScheduler_GetItemCount(scheduler_), 0);
  // The running item is gone but still counted: a reset is not a completion, and only the item
  // count returns to 0.
  EXPECT_EQ(TaskScheduler_GetActiveCount(scheduler_), 1);
  EXPECT_STREQ(Next(), "-");
}

TEST_F(TaskSchedulerTest, ACompleteCallbackMayResetTheScheduler) {
  TaskSchedulerItem* item = Add("a", 0);
  Add("b", 0);
  // The reset frees the very item being completed, so the scheduler must not touch that item once
  // its callback has returned. The pointer held by the test is dead afterwards as well.
  TaskScheduler_ItemSetCompleteCallback(scheduler_, item, nullptr, [](TaskScheduler* s, TaskSchedulerItem*, void*, void*) {
    return TaskScheduler_Reset(s);
  });
  TaskScheduler_CompleteItem(scheduler_, item, nullptr);
  EXPECT_EQ(TaskScheduler_GetItemCount(scheduler_), 0);
}

TEST(TaskSchedulerDeathTest, BadHandlesAbort) {
  // Each death statement runs in a child process, so this scheduler survives all of them and is
  // released normally at the end.
  TaskScheduler* scheduler = TaskScheduler_Create();
  EXPECT_DEATH(TaskScheduler_StartNextReadyItem(nullptr), "Pointer is NULL");
  // A valid object of another class: the handle check compares class ids and names both in its
  // message.
  ClassStruct other{};
  other.Init(0x12345678, nullptr);
  EXPECT_DEATH(TaskScheduler_GetItemCount(reinterpret_cast<TaskScheduler*>(&other)),
               "Class mismatch pointer .* expected 0x1f64adf1 but was 0x12345678");
  // The item check reads the first word as its tag. The array is longer than that one word, and
  // the rest is zero.
  uint32_t notAnItem[8] = {0xdeadbeef};
  EXPECT_DEATH(TaskScheduler_SetItemReady(scheduler, reinterpret_cast<TaskSchedulerItem*>(notAnItem)),
               "expected 0xdeaa7041 but was 0xdeadbeef");
  EXPECT_DEATH(TaskScheduler_ItemGetName(scheduler, nullptr), "Pointer is NULL");
  TaskScheduler_Release(&scheduler);
  EXPECT_EQ(scheduler, nullptr);
}

}  // namespace
