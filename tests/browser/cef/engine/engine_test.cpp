// The engine layer's process model against the system's Chromium: start and
// stop with nothing left behind, commands on the pipe, tasks and threads.
// ctest-labels: heavy

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "browser/cef/engine/cef.h"
#include "browser/cef/engine/devtools.h"
#include "core/dictionary.h"
#include "tests/browser/cef/engine/engine_fixture.h"

namespace {

using engine_test::FunctionTask;
using engine_test::RunUntil;

// The engine object stays in scope after its explicit stop, so its destructor stops it a second
// time at the end. That second stop skips the shutdown, because the started flag is already false,
// and only repeats the HOME restore and the leftover check.
TEST(EngineProcess, StartsAnswersAndStopsWithNothingLeft) {
  if (!engine_test::HaveChromium()) GTEST_SKIP() << "no chromium";
  engine_test::Engine engine;
  ASSERT_TRUE(engine.started());
  // A count above zero shows that the profile path does appear in Chromium's command lines.
  // Without it, the check for zero in Stop would also pass if the search could never match.
  EXPECT_GT(engine_test::CountProcessesWith(engine.profile()), 0);
  EXPECT_GE(cef_version_info(0), 100);

  void* result = nullptr;
  std::string error;
  ASSERT_TRUE(browser::cef::engine::SendCommandSync("", "Browser.getVersion", "", &result, &error)) << error;
  const auto& product = Dictionary_GetStringByKey(result, "product");
  ASSERT_TRUE(product.has_value());
  EXPECT_NE(product->find(std::to_string(cef_version_info(0))), std::string::npos);
  // The release comes after the last use of product, which was read out of this result.
  Dictionary_Release(&result);

  // An unknown method fails with the protocol's message; the pipe stays up.
  EXPECT_FALSE(browser::cef::engine::SendCommandSync("", "No.suchMethod", "", nullptr, &error));
  // This wording is the browser's own reply, so matching it tells a refused method from a time-out
  // or a broken pipe.
  EXPECT_NE(error.find("wasn't found"), std::string::npos) << error;
  EXPECT_TRUE(browser::cef::engine::SendCommandSync("", "Browser.getVersion", "", nullptr, &error));

  engine.Stop();
  EXPECT_FALSE(browser::cef::engine::SendCommandSync("", "Browser.getVersion", "", nullptr, &error));
  // A second start in the same process works.
  engine_test::Engine again;
  EXPECT_TRUE(again.started());
}

// No Chromium check is needed here, since the engine path names a program that does not exist.
TEST(EngineProcess, MissingEngineProgramFailsCleanly) {
  cef_settings_t settings{};
  settings.size = sizeof settings;
  const std::string missing = "/nonexistent/chromium";
  cef_string_from_utf8(missing.data(), missing.size(), &settings.engine_path);
  EXPECT_EQ(cef_initialize(nullptr, &settings, nullptr, nullptr), 0);
  cef_string_clear(&settings.engine_path);
  EXPECT_EQ(cef_load_library("/nonexistent"), 0);
  EXPECT_EQ(cef_currently_on(TID_UI), 0);
  EXPECT_EQ(cef_post_task(TID_UI, FunctionTask::New([] {})), 0);
  EXPECT_EQ(cef_execute_process(nullptr, nullptr, nullptr), -1);
}

TEST(EngineThreads, TasksRunOnTheirThreadsInOrder) {
  if (!engine_test::HaveChromium()) GTEST_SKIP() << "no chromium";
  engine_test::Engine engine;
  ASSERT_TRUE(engine.started());
  // The thread that initialized the engine counts as TID_UI, so UI tasks run only while this test
  // pumps its loop.
  EXPECT_EQ(cef_currently_on(TID_UI), 1);
  EXPECT_EQ(cef_currently_on(TID_IO), 0);

  struct Case {
    cef_thread_id_t thread;
    cef_thread_id_t other;
  };
  // Each task must find itself on its own thread and not on the other, so an answer of 1 for every
  // thread would fail.
  const Case cases[] = {{TID_UI, TID_IO},
                        {TID_IO, TID_UI},
                        {TID_RENDERER, TID_UI},
                        {TID_FILE_BACKGROUND, TID_RENDERER}};
  for (const auto& c : cases) {
    std::atomic<int> on{-1}, off{-1};
    ASSERT_EQ(cef_post_task(c.thread, FunctionTask::New([&] {
                on = cef_currently_on(c.thread);
                off = cef_currently_on(c.other);
              })),
              1);
    ASSERT_TRUE(RunUntil([&] { return on.load() >= 0; })) << c.thread;
    EXPECT_EQ(on.load(), 1) << c.thread;
    EXPECT_EQ(off.load(), 0) << c.thread;
  }

  // Delayed tasks run after the plain ones, in the order of their delays.
  std::vector<int> order;
  // Posting runs from the longest delay to none, so plain posting order would give 3, 2, 1. The
  // vector needs no lock, as UI tasks run on this thread.
  cef_post_delayed_task(TID_UI, FunctionTask::New([&] { order.push_back(3); }), 60);
  cef_post_delayed_task(TID_UI, FunctionTask::New([&] { order.push_back(2); }), 20);
  cef_post_task(TID_UI, FunctionTask::New([&] { order.push_back(1); }));
  ASSERT_TRUE(RunUntil([&] { return order.size() == 3; }));
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));

  // The message loop runs tasks until one quits it.
  int ran = 0;
  // Both tasks are posted before the loop starts, because the call below blocks until the second
  // one quits it.
  cef_post_task(TID_UI, FunctionTask::New([&] { ++ran; }));
  cef_post_delayed_task(TID_UI, FunctionTask::New([&] {
                          ++ran;
                          cef_quit_message_loop();
                        }),
                        10);
  cef_run_message_loop();
  EXPECT_EQ(ran, 2);
}

}  // namespace
