// The Launch task type run from workflow documents against a child program
// that dumps its argument vector, prints, drips output byte by byte, exits
// with a chosen code or dies of a signal; the end marker scanner against
// every way the captured stream can be cut.

#include "workflow/launchtask.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/platform_process.h"
#include "tests/test_paths.h"
#include "tests/workflow/workflow_test_util.h"
#include "workflow/defaulttasks.h"
#include "workflow/taskmacro.h"

namespace {

using workflow_test::FakeClock;
using workflow_test::Holds;
using workflow_test::Notifications;
using workflow_test::RunToEnd;
using workflow_test::TestWorkflow;

const auto* const g_environment = ::testing::AddGlobalTestEnvironment(new test_util::CentreEnvironment);

std::string Child() { return KL_TASK_CHILD; }

std::string Json(std::string_view text) {
  std::string out = "\"";
  for (const char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out + "\"";
}

std::string JsonList(const std::vector<std::string>& items) {
  std::string out = "[";
  for (const std::string& item : items) out += (out.size() > 1 ? "," : "") + Json(item);
  return out + "]";
}

struct Outcome {
  std::string result;
  std::string statuses;
  std::vector<std::string> lines;
  bool Logged(std::string_view text) const { return workflow_test::HasLineEnding(lines, text); }
};

// Runs task "t" of type Launch with the child as its program and the
// given further members of its definition (JSON, without braces).
Outcome Launch(const std::vector<std::string>& arguments, const std::string& members, double limit = 30) {
  Notifications n({"Task"});
  const std::string doc = "{\"t\": {\"type\": \"Launch\", \"path\": " + Json(Child()) +
                          ", \"arguments\": " + JsonList(arguments) + (members.empty() ? "" : ", " + members) +
                          "}}";
  TestWorkflow w(doc);
  Outcome run;
  run.result = RunToEnd(w, "t", limit);
  for (const std::string& info : n.Infos("Task", "Status")) run.statuses += info + "\n";
  run.lines = w.lines;
  return run;
}

std::string Field(const std::string& result, const char* name) {
  const std::string key = std::string("\"") + name + "\":";
  const size_t from = result.find(key);
  if (from == std::string::npos) return "";
  return result.substr(from + key.size(), result.find(']', from) - from - key.size() + 1);
}

std::vector<std::string> ReadItems(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  const std::string all((std::istreambuf_iterator<char>(in)), {});
  std::vector<std::string> items;
  size_t start = 0;
  for (size_t i = 0; i < all.size(); ++i) {
    if (all[i] != 0) continue;
    items.push_back(all.substr(start, i - start));
    start = i + 1;
  }
  return items;
}

// The pid the last "processId" status named.
int ProcessIdOf(const std::string& statuses) {
  const size_t at = statuses.rfind("\"processId\":");
  return at == std::string::npos ? 0 : std::atoi(statuses.c_str() + at + 12);
}

void KillAndReap(int pid) {
  if (pid <= 0) return;
  kill(pid, SIGKILL);
  int status = 0;
  waitpid(pid, &status, 0);
}

// Elevation as the test says, for the length of a scope.
class ElevatedAs {
 public:
  explicit ElevatedAs(bool elevated)
      : previous_(core::internal::SetElevatedProvider(elevated ? Yes : No)) {}
  ~ElevatedAs() { core::internal::SetElevatedProvider(previous_); }
  ElevatedAs(const ElevatedAs&) = delete;
  ElevatedAs& operator=(const ElevatedAs&) = delete;

 private:
  static bool Yes() { return true; }
  static bool No() { return false; }
  core::internal::ElevatedProvider previous_;
};

TEST(LaunchTaskTest, EndMarkerOnlyWithItsDigitsTokenAndLineEnd) {
  using workflow::internal::FindLaunchEnd;
  const std::string token = "0123456789abcdef0123456789abcdef";
  const std::string text = "out\n**EOP**255 " + token + "\n";
  // Every cut of the stream: no end until the line feed has arrived.
  for (size_t cut = 0; cut < text.size(); ++cut)
    EXPECT_FALSE(FindLaunchEnd(std::string_view(text).substr(0, cut), token)) << cut;
  const auto end = FindLaunchEnd(text, token);
  ASSERT_TRUE(end);
  EXPECT_EQ(end->offset, 4u);
  EXPECT_EQ(end->exitCode, 255);
  struct Case {
    std::string text;
    int offset;  // -1: no end
    int code;
  } cases[] = {
      {"**EOP**0\n", -1, 0},                                            // what a program could print
      {"**EOP**0 ffffffffffffffffffffffffffffffff\n", -1, 0},           // another run's token
      {"**EOP** " + token + "\n", -1, 0},                               // no digits
      {"x**EOP**1 " + token + "\n", 1, 1},
      {"**EOP**7 " + token + "\n**EOP**0\n", 0, 7},                     // forgery after the end
      {"**EOP**0\n**EOP**3 " + token + "\n", 9, 3},                     // forgery before it
      {"EOP**3 " + token + "\n", -1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const auto found = FindLaunchEnd(c.text, token);
    ASSERT_EQ(found.has_value(), c.offset >= 0);
    if (!found) continue;
    EXPECT_EQ(found->offset, static_cast<size_t>(c.offset));
    EXPECT_EQ(found->exitCode, c.code);
  }
}

TEST(LaunchTaskTest, MapKeysReadWithBasePrefixes) {
  struct Case {
    const char* text;
    int64_t value;
  } cases[] = {{"6", 6}, {"0x4", 4}, {"0X1f", 31}, {"010", 8}, {"0", 0},
               {"abc", 0}, {"-3", -3}, {"12abc", 12}, {"", 0}, {"0x", 0}};
  for (const Case& c : cases) EXPECT_EQ(workflow::internal::ParseLaunchInteger(c.text), c.value) << c.text;
}

// Items a shell or a naive splitter would change reach the program as they
// are: over the plain launch, the shell of a capture with its redirection
// written in the command, and the shell handed the FIFO (a root launcher
// starting it as the console user).
TEST(LaunchTaskTest, ArgumentItemsArriveUnchanged) {
  test_util::TempDir dir;
  const std::string dump = dir.path() + "/argv";
  const std::string bomb = dir.path() + "/bomb";
  const std::vector<std::string> items = {
      "two words", "it's \"quoted\"", "a;b", "$(touch " + bomb + ")", "`touch " + bomb + "`", "-dash",
      "", "back\\slash", "tab\there", "'", "multi\nline", "*", "$HOME"};
  std::vector<std::string> arguments = {"argv", dump};
  arguments.insert(arguments.end(), items.begin(), items.end());
  struct Way {
    const char* name;
    std::string members;
    bool elevated;
  } ways[] = {
      {"plain", "\"waitForExit\": true", false},
      {"capture", "\"captureOutput\": true, \"elevationRights\": \"AsInvoker\"", false},
      {"capture to the console user", "\"captureOutput\": true, \"elevationRights\": \"User\"", true},
  };
  for (const Way& way : ways) {
    SCOPED_TRACE(way.name);
    std::filesystem::remove(dump);
    ElevatedAs elevated(way.elevated);
    const Outcome run = Launch(arguments, way.members);
    EXPECT_TRUE(Holds(run.result, "\"successful\":true")) << run.result;
    EXPECT_EQ(ReadItems(dump), items);
    EXPECT_FALSE(std::filesystem::exists(bomb));
    EXPECT_TRUE(Holds(run.statuses, "\"exitCode\":0")) << run.statuses;
  }
}

TEST(LaunchTaskTest, ExitCodesAndOutputDecideTheResult) {
  struct Case {
    const char* name;
    std::vector<std::string> arguments;
    std::string members;
    const char* errors;
    const char* warnings;
  } cases[] = {
      {"zero", {"print", "x", "0"}, "\"waitForExit\": true", "[]", "[]"},
      {"unknown code", {"print", "x", "5"}, "\"waitForExit\": true", R"(["Launch_Error_UnknownCode"])", "[]"},
      {"success code", {"print", "x", "3"}, "\"waitForExit\": true, \"successCode\": [\"{nope}\", 3]", "[]", "[]"},
      {"zero outside the codes", {"print", "x", "0"}, "\"waitForExit\": true, \"successCode\": [3]", "[]", "[]"},
      {"code outside the codes", {"print", "x", "4"}, "\"waitForExit\": true, \"successCode\": [3]",
       R"(["Launch_Error_UnknownCode"])", "[]"},
      {"error flag", {"print", "x", "6"}, "\"waitForExit\": true, \"errorFlagsMap\": {\"0x4\": \"Flag_Error\"}",
       R"(["Flag_Error"])", "[]"},
      {"flag not set", {"print", "x", "1"}, "\"waitForExit\": true, \"errorFlagsMap\": {\"0x4\": \"Flag_Error\"}",
       R"(["Launch_Error_UnknownCode"])", "[]"},
      {"warning only", {"print", "x", "1"}, "\"waitForExit\": true, \"warningMap\": {\"1\": \"Soft_Warning\"}", "[]",
       R"(["Soft_Warning"])"},
      {"octal key", {"print", "x", "8"}, "\"waitForExit\": true, \"errorMap\": {\"7\": \"No\", \"010\": \"Eight\"}",
       R"(["Eight"])", "[]"},
      {"every map in turn", {"print", "x", "2"},
       "\"waitForExit\": true, \"warningFlagsMap\": {\"3\": \"W1\", \"2\": \"W2\"}, \"errorMap\": {\"2\": \"E\"}",
       R"(["E"])", R"(["W1"])"},
      {"success output", {"print", "all good", "5"}, "\"successOutput\": [\"none\", \"good\"]", "[]", "[]"},
      {"empty success output", {"print", "x", "9"}, "\"successOutput\": [\"\"]", "[]", "[]"},
      {"error output", {"print", "fatal: disk", "0"}, "\"errorOutputMap\": {\"fatal\": \"Out_Error\"}",
       R"(["Out_Error"])", "[]"},
      {"no output matches, zero", {"print", "x", "0"}, "\"successOutput\": [\"absent\"]", "[]", "[]"},
      {"no output matches, code", {"print", "x", "2"},
       "\"successOutput\": [\"absent\"], \"errorMap\": {\"2\": \"Two\"}", R"(["Two"])", "[]"},
      {"signal", {"signal", "9"}, "\"waitForExit\": true, \"errorMap\": {\"137\": \"Killed\"}", R"(["Killed"])",
       "[]"},
      {"signal with capture", {"signal", "9"}, "\"captureOutput\": true, \"errorMap\": {\"137\": \"Killed\"}",
       R"(["Killed"])", "[]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome run = Launch(c.arguments, c.members);
    EXPECT_EQ(Field(run.result, "errors"), c.errors) << run.result;
    EXPECT_EQ(Field(run.result, "warnings"), c.warnings) << run.result;
  }
}

TEST(LaunchTaskTest, CapturedOutputAndStatus) {
  // Written a byte at a time, with a marker of its own in it: all of it is
  // output, and the shell's status is the one that counts.
  const std::string text = "a**EOP**0\nb";
  Outcome run = Launch({"drip", text, "4"}, "\"captureOutput\": true, \"errorMap\": {\"4\": \"Four\"}");
  EXPECT_EQ(Field(run.result, "errors"), R"(["Four"])") << run.result;
  EXPECT_TRUE(Holds(run.statuses, R"("output":"a**EOP**0\nb")")) << run.statuses;
  EXPECT_TRUE(Holds(run.statuses, "\"exitCode\":4"));

  // Standard error is captured too; the path and arguments are reported.
  run = Launch({"stderr", "on stderr"}, "\"successOutput\": [\"on stderr\"]");
  EXPECT_TRUE(Holds(run.result, "\"successful\":true")) << run.result;
  EXPECT_TRUE(Holds(run.statuses, R"("output":"on stderr")")) << run.statuses;
  EXPECT_TRUE(Holds(run.statuses, "{\"path\":" + Json(Child()) + "}"));
  EXPECT_TRUE(Holds(run.statuses, R"({"arguments":"\"stderr\" \"on stderr\" "})")) << run.statuses;
}

TEST(LaunchTaskTest, FailuresToStart) {
  TestWorkflow missing(R"({"t": {"type": "Launch", "waitForExit": true}})");
  EXPECT_EQ(Field(RunToEnd(missing, "t"), "errors"), R"(["Task_Error_MissingArg"])");
  EXPECT_TRUE(missing.Logged("\"path\" argument not defined"));

  TestWorkflow absent(R"({"t": {"type": "Launch", "path": "/nonexistent/program", "waitForExit": true}})");
  EXPECT_EQ(Field(RunToEnd(absent, "t"), "errors"), R"(["Launch_Error_Run"])");

  // An elevated start whose elevation command cannot run.
  ElevatedAs user(false);
  const std::string command = Platform_GetElevationCommand();
  Platform_SetElevationCommand("/nonexistent/elevate");
  const Outcome run = Launch({"print", "x", "0"}, "\"elevationRights\": \"Elevated\", \"waitForExit\": true");
  Platform_SetElevationCommand(command.c_str());
  EXPECT_EQ(Field(run.result, "errors"), R"(["Launch_Error_RunElevated"])") << run.result;
}

TEST(LaunchTaskTest, ReturnsAtOnceUnlessAskedToWait) {
  const Outcome run = Launch({"sleep", "60000"}, "");
  const int pid = ProcessIdOf(run.statuses);
  EXPECT_GT(pid, 0);
  EXPECT_TRUE(Holds(run.result, "\"successful\":true")) << run.result;
  EXPECT_TRUE(run.Logged("Not waiting for process to exit"));
  EXPECT_FALSE(Holds(run.statuses, "exitCode"));
  EXPECT_EQ(kill(pid, 0), 0);
  KillAndReap(pid);
}

// Without a window list the wait for a window runs to its time-out (10
// seconds unless given) and succeeds.
TEST(LaunchTaskTest, WaitForVisibleWithoutDisplayTimesOut) {
  const char* display = std::getenv("DISPLAY");
  const std::string saved = display ? display : "";
  unsetenv("DISPLAY");
  struct Case {
    std::string members;
    double seconds;
  } cases[] = {{"\"waitForVisible\": true", 10}, {"\"waitForVisible\": true, \"waitForVisibleTimeout\": 3", 3}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.members);
    FakeClock clock;
    const double start = FakeClock::Read();
    const Outcome run = Launch({"sleep", "60000"}, c.members);
    EXPECT_TRUE(Holds(run.result, "\"successful\":true")) << run.result;
    EXPECT_TRUE(run.Logged("Waiting for process window"));
    EXPECT_GE(FakeClock::Read() - start, c.seconds);
    EXPECT_LT(FakeClock::Read() - start, c.seconds + 5);
    KillAndReap(ProcessIdOf(run.statuses));
  }
  if (display) setenv("DISPLAY", saved.c_str(), 1);
}

// The record on a task of another type, as a type that runs a program on
// its own task uses it: the captured text, and the macro keys the task
// answers while the program's record exists.
TEST(LaunchTaskTest, RecordOnAnotherTask) {
  workflow_test::TestTask task("t", R"({"path": ")" + Child() + R"(", "arguments": ["print", "hi", "0"],
                                        "captureOutput": true, "elevationRights": "AsInvoker"})");
  LaunchTask* record = Launch_Create(task);
  ASSERT_TRUE(Task_Start(task));
  ASSERT_TRUE(workflow_test::PumpUntil([&] { return Task_IsCompleted(task); }, 30));
  EXPECT_EQ(Launch_GetOutput(record), "hi");
  EXPECT_EQ(Task_GetErrorCount(task), 0);
  EXPECT_EQ(Task_ExpandString(task, "{this.PATH}"), "/bin/sh");
  EXPECT_TRUE(Task_ExpandString(task, "{this.arguments}").starts_with("-c "));
  EXPECT_EQ(Launch_Release(&record), 0);
  EXPECT_EQ(record, nullptr);
}

}  // namespace
