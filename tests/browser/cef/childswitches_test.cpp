// The child-switch hand-over: the encoding (checked against python3's json),
// the shared launch counter across processes, and what a child reads.

#include "browser/cef/childswitches.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <string>

#include "tests/core/test_util.h"

namespace {

using namespace browser::cef::childswitches;

// Checks how launch switches reach a child process. ChildEnvironment turns arguments and a
// LaunchCounter into NAME=value entries, UseEnvironment loads them into g_env, and
// ReadChildArguments reads them back through FakeEnv, taking the next launch number as it does so.
// A test therefore fills g_env before it reads, and keeps the counter alive until the last read.
// The final test uses the real process environment instead.
std::map<std::string, std::string> g_env;
// Answers like getenv: null for an absent name, which differs from an empty value. The pointer
// looks into g_env, so it holds only until that entry changes.
const char* FakeEnv(const char* name) {
  const auto it = g_env.find(name);
  return it == g_env.end() ? nullptr : it->second.c_str();
}

void UseEnvironment(const std::vector<std::string>& entries) {
  g_env.clear();
  for (const auto& e : entries) {
    // Splits at the first '=', so a value such as ["--v=1"] keeps its own.
    const size_t eq = e.find('=');
    g_env[e.substr(0, eq)] = e.substr(eq + 1);
  }
}

TEST(ChildSwitchesTest, EncodingRoundTripsAndMatchesPythonJson) {
  const std::vector<std::string> arguments{"--debugfileid=main.cef", "--v=1", "--name=with \"quotes\" \\ and space",
                                           "--unicode=\xc3\xa9t\xc3\xa9", "--tab=\t", ""};
  const std::string text = Encode(arguments);
  // Stands before the python3 check, so the round trip is tested even where python3 is missing.
  EXPECT_EQ(Decode(text), arguments);
  if (!test_util::HavePython()) GTEST_SKIP() << "python3 missing";
  test_util::TempDir dir("kl_childswitches");
  test_util::WriteFile(dir.Path("in.json"), text);
  std::string out;
  test_util::WriteFile(dir.Path("read.py"), "import json,sys\nfor a in json.load(open(sys.argv[1])): print(repr(a))\n");
  ASSERT_EQ(test_util::RunCommand(std::string(test_util::kPython) + " " + dir.Path("read.py") + " " + dir.Path("in.json"),
                                  &out),
            0)
      << out;
  // repr doubles the backslash and prints the tab as \t, and the empty last argument still shows
  // as a pair of quotes.
  EXPECT_EQ(out,
            "'--debugfileid=main.cef'\n'--v=1'\n'--name=with \"quotes\" \\\\ and space'\n'--unicode=\xc3\xa9t\xc3\xa9'\n"
            "'--tab=\\t'\n''\n");
}

TEST(ChildSwitchesTest, MalformedListsDecodeToNone) {
  // One element that is not a string rejects the whole list: ["a",null] gives nullopt, not a list
  // holding "a".
  for (const char* text : {"", "not json", "{\"a\":\"b\"}", "[1]", "[\"a\",null]", "[\"a\",[\"b\"]]", "\"text\"",
                           "[\"unterminated"})
    EXPECT_EQ(Decode(text), std::nullopt) << text;
  EXPECT_EQ(Decode("[]"), std::vector<std::string>{});
}

TEST(ChildSwitchesTest, CounterIsAPrivateSharedObjectRemovedWithItsOwner) {
  std::string path;
  {
    LaunchCounter counter;
    ASSERT_TRUE(counter.valid());
    // rfind from position 0 can only match at the start, so 0 means the name has this prefix.
    EXPECT_EQ(counter.name().rfind("/kl-engine-", 0), 0u);
    // Linux shows POSIX shared memory objects as files under /dev/shm, and the name brings its own
    // slash.
    path = "/dev/shm" + counter.name();
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(st.st_uid, geteuid());
    EXPECT_EQ(counter.value(), 0u);
    LaunchCounter other;
    EXPECT_NE(other.name(), counter.name());
  }
  // The counter went out of scope above, so its destructor must have removed the object by now.
  EXPECT_NE(access(path.c_str(), F_OK), 0);
}

TEST(ChildSwitchesTest, ChildrenNumberThemselvesInLaunchOrder) {
  LaunchCounter counter;
  ASSERT_TRUE(counter.valid());
  UseEnvironment(ChildEnvironment({"--debugfileid=main.cef", "--enable-logging", "--v=1"}, counter));
  // The order of the rows matters, as each read takes a number: 0 gives ".00.gpu-process", 1 gives
  // ".01.renderer", and 2 with an empty kind gives ".02" with no suffix.
  struct Case {
    const char* kind;
    std::vector<std::string> expected;
  } cases[] = {
      {"gpu-process", {"--debugfileid=main.cef.00.gpu-process", "--enable-logging", "--v=1"}},
      {"renderer", {"--debugfileid=main.cef.01.renderer", "--enable-logging", "--v=1"}},
      {"", {"--debugfileid=main.cef.02", "--enable-logging", "--v=1"}},
  };
  for (const auto& c : cases) EXPECT_EQ(ReadChildArguments(c.kind, &FakeEnv), c.expected) << c.kind;
  EXPECT_EQ(counter.value(), 3u);
  // Two digits are a minimum width, so 123 stays whole. This call takes no number: the count still
  // goes from 3 to 5 below.
  EXPECT_EQ(CompleteLogId("--debugfileid=cef", 123, "utility"), "--debugfileid=cef.123.utility");

  // Children are other processes: they count on the same object.
  for (int i = 0; i < 2; ++i) {
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      const auto got = ReadChildArguments("utility", &FakeEnv);
      // _exit leaves without running the destructor of the child's copy of counter, whose object
      // the parent still needs. The result travels as the exit status, because a failed
      // expectation here would not reach the parent.
      _exit(got && !got->empty() && got->front() == "--debugfileid=main.cef.0" + std::to_string(3 + i) + ".utility"
                ? 0
                : 1);
    }
    int status = 0;
    // Waiting before the next fork fixes the order: the first child gets 3, the second 4.
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << i;
  }
  EXPECT_EQ(counter.value(), 5u);
}

TEST(ChildSwitchesTest, MissingOrForeignCountersGiveNone) {
  test_util::TempDir dir("kl_childswitches");
  const std::string open = dir.Path("open-counter");
  test_util::WriteFile(open, std::string(4, '\0'));
  // Set explicitly, because the umask may strip write bits when the file is created.
  chmod(open.c_str(), 0666);
  const std::string mine = dir.Path("counter");
  test_util::WriteFile(mine, std::string(4, '\0'));
  chmod(mine.c_str(), 0600);
  const std::string small = dir.Path("small");
  test_util::WriteFile(small, "x");
  chmod(small.c_str(), 0600);
  // Only the last row has a valid list together with a private, large enough counter file.
  struct Case {
    std::map<std::string, std::string> env;
    bool ok;
  } cases[] = {
      {{}, false},
      {{{kSwitchesVariable, "[]"}}, false},
      {{{kCounterVariable, mine}}, false},
      {{{kSwitchesVariable, "[oops"}, {kCounterVariable, mine}}, false},
      {{{kSwitchesVariable, "[]"}, {kCounterVariable, "/kl-engine-no-such-object"}}, false},
      {{{kSwitchesVariable, "[]"}, {kCounterVariable, open}}, false},   // others may write it
      {{{kSwitchesVariable, "[]"}, {kCounterVariable, small}}, false},  // too small
      {{{kSwitchesVariable, "[]"}, {kCounterVariable, dir.path()}}, false},
      {{{kSwitchesVariable, "[\"--x\"]"}, {kCounterVariable, mine}}, true},  // a counter file of this user
  };
  for (const auto& c : cases) {
    g_env = c.env;
    EXPECT_EQ(ReadChildArguments("renderer", &FakeEnv).has_value(), c.ok);
  }
}

TEST(ChildSwitchesTest, TheProcessEnvironmentIsTheDefault) {
  LaunchCounter counter;
  for (const auto& entry : ChildEnvironment({"--debugfileid=cef"}, counter)) {
    const size_t eq = entry.find('=');
    setenv(entry.substr(0, eq).c_str(), entry.substr(eq + 1).c_str(), 1);
  }
  EXPECT_EQ(ReadChildArguments("zygote"), std::vector<std::string>{"--debugfileid=cef.00.zygote"});
  // Clears what setenv put into the real environment, which also sets up the check for a missing
  // hand-over.
  unsetenv(kSwitchesVariable);
  unsetenv(kCounterVariable);
  EXPECT_EQ(ReadChildArguments("zygote"), std::nullopt);
}

}  // namespace
