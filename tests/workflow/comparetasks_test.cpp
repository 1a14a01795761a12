// The deciding and environment task types beyond the document runs: missing
// arguments, a single-instance guard held by another process, and the
// Environment aliases.

#include "workflow/comparetasks.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "core/class.h"
#include "core/shell.h"
#include "core/singleinstance.h"
#include "tests/workflow/workflow_test_util.h"
#include "workflow/defaulttasks.h"
#include "workflow/workflow.h"

namespace {

using workflow_test::FakeClock;
using workflow_test::Holds;
using workflow_test::RunToEnd;
using workflow_test::TestWorkflow;

const auto* const g_environment = ::testing::AddGlobalTestEnvironment(new test_util::CentreEnvironment);

TEST(CompareTaskTest, MissingArgumentsFailBeforeAnyOutcome) {
  FakeClock clock;
  TestWorkflow w(R"({
  "s": {"type": "StringCompare", "stringTwo": "b", "equalTo": "ran"},
  "c": {"type": "StringContains", "stringOne": "a", "found": "ran", "notFound": "ran"},
  "n": {"type": "NumberCompare", "numberOne": 1, "equalTo": "ran"},
  "v": {"type": "VersionCompare", "versionOne": "1", "versionTwo": "abc", "notEqualTo": "ran"},
  "ran": {"type": "Log", "message": "ran"}
})");
  struct Case {
    const char* name;
    const char* error;
    const char* line;
  } cases[] = {
      {"s", "Task_Error_MissingArg", "\"stringOne\" argument not defined"},
      {"c", "Task_Error_MissingArg", "\"stringTwo\" argument not defined"},
      {"n", "Task_Error_MissingArg", "\"numberTwo\" argument not defined"},
      {"v", "Task_Error_InvalidArg", "versionOne or versionTwo has incorrect format"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(Holds(RunToEnd(w, c.name), std::string(R"("errors":[")") + c.error + "\"]"));
    EXPECT_TRUE(w.Logged(c.line));
  }
  // The log gathers all four runs, so this single check shows that no comparison went on to its
  // outcome task after reporting the error.
  EXPECT_FALSE(w.Logged("ran"));
}

// A child process that holds the guard of a name until told to go.
class Holder {
 public:
  // Uses two pipes: the child reports on ready whether it got the guard, then blocks on go until
  // the parent closes its end. The constructor returns only after the report, so held() is settled
  // by then.
  explicit Holder(const std::string& name) {
    int ready[2], go[2];
    EXPECT_EQ(pipe(ready), 0);
    EXPECT_EQ(pipe(go), 0);
    pid_ = fork();
    if (pid_ == 0) {
      close(ready[0]);
      // The child must drop its copy of go's write end, or its read below would never see end of
      // file when the parent closes the other.
      close(go[1]);
      auto guard = core::AppTrack::Create(name);
      const char held = guard->AcquireWithTimeout(0) ? '1' : '0';
      (void)!write(ready[1], &held, 1);
      // No byte is ever sent; the read returns when the last write end closes, which also happens
      // if the parent dies.
      char ignored;
      (void)!read(go[0], &ignored, 1);
      // _exit runs no destructors of local objects, so the guard is let go explicitly. It also
      // skips exit handlers and the flush of buffers copied from the parent.
      guard.reset();
      _exit(0);
    }
    // With the parent's write end closed, a child that dies early gives end of file and not a
    // hang.
    close(ready[1]);
    close(go[0]);
    go_ = go[1];
    char held = 0;
    EXPECT_EQ(read(ready[0], &held, 1), 1);
    close(ready[0]);
    held_ = held == '1';
  }
  // Tells the child to go and waits for its end.
  void End() {
    // Covers a failed fork and a second call: End sets pid_ to -1, so the destructor does nothing
    // after it.
    if (pid_ <= 0) return;
    close(go_);
    int status = 0;
    // Waiting for the exit also makes sure the guard is free before End returns.
    EXPECT_EQ(waitpid(pid_, &status, 0), pid_);
    pid_ = -1;
  }
  ~Holder() { End(); }
  bool held() const { return held_; }

 private:
  pid_t pid_ = -1;
  int go_ = -1;
  bool held_ = false;
};

TEST(SingletonTaskTest, AnotherProcessHoldingTheNameGivesExists) {
  FakeClock clock;
  // The process id keeps test runs that overlap from sharing a guard; the name reaches the
  // document through the {which} macro.
  const std::string name = "kl-wf-singleton-" + std::to_string(getpid());
  TestWorkflow w(R"({
  "guard": {"type": "Singleton", "name": "{which}", "missing": "missing", "exists": "exists"},
  "missing": {"type": "Log", "message": "missing"},
  "exists": {"type": "Log", "message": "exists"},
  "nameless": {"type": "Singleton", "missing": "missing"}
})");
  Workflow_AddMacro(w, "which", name.c_str());
  {
    // Lives only in this block: its destructor ends the child before the loop needs the name free.
    Holder holder(name);
    ASSERT_TRUE(holder.held());
    EXPECT_TRUE(Holds(RunToEnd(w, "guard"), R"("successful":true)"));
    EXPECT_TRUE(w.Logged("Lock already exists (" + name + ")"));
    EXPECT_TRUE(w.Logged("exists"));
    EXPECT_FALSE(w.Logged("missing"));
  }
  // The child has ended; twice in a row, since the guard goes after the
  // outcome.
  for (int i = 0; i < 2; ++i) {
    // Lines of the previous run would otherwise satisfy the checks below.
    w.lines.clear();
    EXPECT_TRUE(Holds(RunToEnd(w, "guard"), R"("successful":true)"));
    EXPECT_TRUE(w.Logged("Lock does not exist (" + name + ")"));
    EXPECT_TRUE(w.Logged("missing"));
  }
  EXPECT_TRUE(Holds(RunToEnd(w, "nameless"), R"("errors":["Task_Error_MissingArg"])"));
  EXPECT_TRUE(w.Logged("\"name\" argument not defined"));
}

TEST(EnvironmentTaskTest, AliasesDecideOnlyWhatAKeyAloneDoes) {
  FakeClock clock;
  TestWorkflow w(R"({
  "unsetWithValue": {"type": "EnvironmentUnset", "key": "KL_WF_ALIAS", "value": "set anyway"},
  "setReads": {"type": "EnvironmentSet", "key": "KL_WF_ALIAS"},
  "envReads": {"type": "Environment", "key": "KL_WF_ALIAS"},
  "unset": {"type": "EnvironmentUnset", "key": "KL_WF_ALIAS"},
  "empty": {"type": "EnvironmentSet", "keyValuePairs": {}}
})");
  workflow_test::Notifications seen({"Task"});
  // Even EnvironmentUnset sets the variable when a value is given; the type name matters only for
  // a lone key, where EnvironmentSet and Environment read and EnvironmentUnset removes.
  EXPECT_TRUE(Holds(RunToEnd(w, "unsetWithValue"), R"("successful":true)"));
  EXPECT_EQ(Platform_GetEnvironmentVariable("KL_WF_ALIAS"), "set anyway");
  EXPECT_TRUE(w.Logged("Set environment variable KL_WF_ALIAS = set anyway"));
  RunToEnd(w, "setReads");
  RunToEnd(w, "envReads");
  std::vector<std::string> reads;
  for (const std::string& info : seen.Infos("Task", "Status"))
    if (Holds(info, "KL_WF_ALIAS")) reads.push_back(info);
  // Two status reports, one from each read: the run that set the variable sent none with its name.
  EXPECT_EQ(reads, std::vector<std::string>(2, R"({"KL_WF_ALIAS":"set anyway"})"));
  EXPECT_TRUE(w.Logged("Get environment variable KL_WF_ALIAS"));
  RunToEnd(w, "unset");
  EXPECT_TRUE(w.Logged("Unset environment variable KL_WF_ALIAS"));
  EXPECT_EQ(Platform_GetEnvironmentVariable("KL_WF_ALIAS"), "");
  EXPECT_TRUE(Holds(RunToEnd(w, "empty"), R"("errors":["Task_Error_MissingArg"])"));
}

TEST(CompareTaskDeathTest, AHandlerOfAnotherClassAborts) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  ClassStruct other{};
  other.Init(0x22222222, nullptr);
  void* handle = &other;
  // Each death check runs in a child process, so the handle is unchanged for the next one.
  EXPECT_DEATH(kSingletonTaskType.Release(&handle), "expected 0xdc9201aa but was 0x22222222");
  EXPECT_DEATH(kVersionCompareTaskType.Release(&handle), "expected 0x0201ec17 but was 0x22222222");
}

}  // namespace
