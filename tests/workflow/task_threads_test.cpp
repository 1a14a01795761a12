// ctest-labels: tsan
// Status, errors and warnings reported from worker threads while the main
// thread delivers them.

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "core/dictionary.h"
#include "core/eventqueue.h"
#include "core/notification.h"
#include "core/thread.h"
#include "tests/workflow/workflow_test_util.h"
#include "workflow/task.h"
#include "workflow/taskmacro.h"

namespace {

using workflow_test::TestTask;

// The pointer is kept only so that the registration runs during static initialization. GoogleTest
// owns the environment and deletes it, so nothing here may.
const auto* const g_environment = ::testing::AddGlobalTestEnvironment(new test_util::CentreEnvironment);

constexpr int kThreads = 8;
constexpr int kIds = 200;

// Counts each id instead of collecting a set, so an id listed twice shows up as 2.
std::map<std::string, int> Counts(void* status, const char* key) {
  std::map<std::string, int> counts;
  Dictionary_EnumerateListString(status, key, [&](const std::string& id) {
    ++counts[id];
    return true;
  });
  return counts;
}

TEST(TaskThreadsTest, EveryIdReportedFromWorkersEndsInTheStatusOnce) {
  TestTask task("t", "{}");
  Task_SetLogCallback(task, nullptr, nullptr);
  Task_Start(task);
  workflow_test::Pump();

  std::atomic<int> done{0};
  std::vector<std::thread> workers;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop changes it. Everything else is shared by reference
    // and has to outlive the join below.
    workers.emplace_back([&, t] {
      for (int i = 0; i < kIds; ++i) {
        const std::string suffix = std::to_string(t) + "_" + std::to_string(i);
        Task_SetStatusString(task, ("s" + suffix).c_str(), "v");
        Task_AddError(task, ("E" + suffix).c_str());
        Task_AddWarning(task, ("W" + suffix).c_str());
        // A worker also reads what the main thread writes.
        Task_HasError(task, "M0");
        Task_ExpandString(task, "{this.status.s0_0}");
      }
      // Counted last, so the main loop sees 8 only after every worker has made all its reports.
      ++done;
    });
  }
  // The main thread delivers, adding ids of its own in between.
  int own = 0;
  while (done.load() < kThreads) {
    EventQueue_Flush(nullptr);
    NotificationCenter_Process();
    // own stops at 200 and each id is used once, so its final value is exactly the number of extra
    // errors expected.
    if (own < kIds) Task_AddError(task, ("M" + std::to_string(own++)).c_str());
    Thread_Wait(1);
  }
  // Joining comes before any ASSERT, since an early return with joinable threads would end the
  // process. The pump afterwards delivers what the last loop pass left queued.
  for (std::thread& w : workers) w.join();
  workflow_test::Pump();

  void* status = Task_GetStatusDictionaryHandle(task);
  const auto errors = Counts(status, "errors");
  const auto warnings = Counts(status, "warnings");
  // The sizes count distinct ids: 8 * 200 = 1600 from the workers, plus own for errors only.
  EXPECT_EQ(errors.size(), static_cast<size_t>(kThreads * kIds + own));
  EXPECT_EQ(warnings.size(), static_cast<size_t>(kThreads * kIds));
  for (const auto* counts : {&errors, &warnings})
    for (const auto& [id, n] : *counts) EXPECT_EQ(n, 1) << id;
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kIds; ++i) {
      const std::string suffix = std::to_string(t) + "_" + std::to_string(i);
      ASSERT_TRUE(errors.count("E" + suffix)) << suffix;
      ASSERT_TRUE(warnings.count("W" + suffix)) << suffix;
      ASSERT_TRUE(Dictionary_ContainsKey(status, ("s" + suffix).c_str())) << suffix;
    }
  }
  EXPECT_EQ(Task_GetErrorCount(task), kThreads * kIds + own);
  Task_Complete(task, nullptr);
  workflow_test::Pump();
}

}  // namespace
