#include "tests/test_paths.h"
#include "core/debug.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "core/cmdline.h"
#include "core/dictionary.h"
#include "core/log.h"
#include "core/memory.h"

namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class DebugTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/debug_test.XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override {
    Debug_SetFlags(0);
    fs::remove_all(dir_);
  }

  // Runs body in a forked child with the given process arguments and the
  // home and state folders inside the test folder; the child's exit code is
  // what body returns. Start-up and shutdown change process-wide state, so
  // they never run in the test process itself.
  template <typename Body>
  void InChild(std::vector<std::string> args, Body body, int expectedCode = 0) {
    EXPECT_EXIT(
        {
          setenv("HOME", dir_.c_str(), 1);
          setenv("XDG_STATE_HOME", (dir_ / "state").c_str(), 1);
          unsetenv("XDG_CONFIG_HOME");
          args.insert(args.begin(), "/opt/test/prog");
          std::vector<const char*> argv;
          for (const auto& a : args) argv.push_back(a.c_str());
          CommandLine_Init(static_cast<int>(argv.size()), argv.data());
          std::_Exit(body());
        },
        ::testing::ExitedWithCode(expectedCode), "");
  }

  fs::path dir_;
};

TEST_F(DebugTest, BuildInitFlagsTable) {
  struct Case {
    const char* commandLine;
    uint32_t flags;
  };
  const Case cases[] = {
      {"prog", 0},
      {"prog --debug", 0x2},
      {"prog --debug=INFO", 0x2},
      {"prog --debugfile", 0x40002},
      {"prog --debugthread", 0x102},
      {"prog --perday", 0x8a},
      {"prog --perprocess", 0x20a},
      {"prog --perday --perprocess", 0x28a},
      {"prog --window", 0x1},
      {"prog --cmdline --commit --append", 0x10018},
      {"prog --memorytracking", 0x20000},
      {"prog --memorycrt", 0x80000},
      {"prog --memorytracking --memorycrt", 0x20000},
      {"prog --memorytest --memoryreport", 0x4400},
      {"prog --debugger", 0},
  };
  for (const Case& c : cases) EXPECT_EQ(Debug_BuildInitFlags(c.commandLine), c.flags) << c.commandLine;
}

TEST_F(DebugTest, MemoryCrtWithTrackingLogsAnError) {
  Debug_SetFlags(0x1);
  core::Log().Init("prog", "", 2);
  ::testing::internal::CaptureStdout();
  const uint32_t flags = Debug_BuildInitFlags("prog --memorycrt --memorytracking");
  const std::string out = ::testing::internal::GetCapturedStdout();
  Debug_SetFlags(0);
  EXPECT_EQ(flags, 0x20000u);
  EXPECT_THAT(out, HasSubstr("ERROR - memorycrt is not compatible with memorytracking\n"));
}

TEST_F(DebugTest, LogPathChoice) {
  const std::string base = dir_.string();
  struct Case {
    std::vector<std::string> args;
    std::string name;
    uint32_t flags;
    std::string path;
  };
  const Case cases[] = {
      // No product information in this program: the folder is named after it.
      {{}, "host.log", 0x2, base + "/state/core_debug_test/host.log"},
      {{}, "sub/host.log", 0x2, base + "/state/core_debug_test/host.log"},
      {{}, base + "/abs//own.log", 0x2, base + "/abs/own.log"},
      {{}, base + "/onlyfolder/", 0x2, base + "/onlyfolder/debug.log"},
      {{"--debugdir=" + base + "/dd"}, "x.log", 0x2, base + "/dd/x.log"},
      {{"--debugdir=" + base + "/dd"}, base + "/abs/y.log", 0x2, base + "/abs/y.log"},
      {{}, "desk.log", 0x40002, base + "/Desktop/desk.log"},
      {{"--debugdir=" + base + "/{sha1:x}"}, "m.log", 0x2, base + "/11f6ad8ec52a2984abaafd7c3b516503785c2072/m.log"},
  };
  for (const Case& c : cases) {
    InChild(c.args, [&] {
      Debug_Init(c.name.c_str(), nullptr, c.flags);
      const bool ok = core::Log().GetPath() == c.path && fs::exists(c.path);
      if (!ok) std::fprintf(stderr, "got %s\n", core::Log().GetPath().c_str());
      return Debug_Remove() == 0 && ok ? 0 : 1;
    });
  }
}

TEST_F(DebugTest, BannerLinesWithSecretsMasked) {
  const std::string path = (dir_ / "banner.log").string();
  InChild({"--session=abc123", "--proxy=http://user:pw@host", "--wfendpoint=pipe secret", "--skin=x"}, [&] {
    Debug_Init(path.c_str(), "9.8.7", 0x2);
    return Debug_Remove();
  });
  const std::string log = ReadFile(path);
  EXPECT_THAT(log, HasSubstr(" Log Level: DEBUG\n"));
  EXPECT_THAT(log, HasSubstr(" Log Filename: " + path + "\n"));
  EXPECT_THAT(log, HasSubstr(" Version: 9.8.7\n"));
  EXPECT_THAT(log, HasSubstr(" Command Line: /opt/test/prog --session=*** --proxy=*** \"--wfendpoint=***\" --skin=x\n"));
  EXPECT_THAT(log, ::testing::Not(HasSubstr("abc123")));
  EXPECT_THAT(log, ::testing::Not(HasSubstr("pw@host")));
  EXPECT_THAT(log, ::testing::Not(HasSubstr("secret")));
}

TEST_F(DebugTest, ConsoleOnlyRecordsInfoLevel) {
  const std::string path = (dir_ / "console.log").string();
  InChild({}, [&] {
    if (!freopen("/dev/null", "w", stdout)) return 2;
    Debug_Init(path.c_str(), nullptr, 0x1);
    const bool ok = core::Log().GetLevel() == core::log_level::kInfo && !fs::exists(path);
    return Debug_Remove() == 0 && ok ? 0 : 1;
  });
}

TEST_F(DebugTest, CreditsGoToStandardOutputTheLogAndAFile) {
  const std::string path = (dir_ / "c" / "host.developer.log").string();
  const std::string stdoutPath = (dir_ / "stdout.txt").string();
  InChild({"--credits"}, [&] {
    if (!freopen(stdoutPath.c_str(), "w", stdout)) return 2;
    Debug_Init(path.c_str(), nullptr, 0x2);
    return Debug_Remove();
  });
  const std::string credits = ReadFile(fs::path(test_paths::SourceDir()) / "resources" / "credits.txt");
  ASSERT_FALSE(credits.empty());
  EXPECT_EQ(ReadFile(stdoutPath), credits);
  EXPECT_EQ(ReadFile(dir_ / "c" / "host.developer.credits.txt"), credits);
  const std::string log = ReadFile(path);
  EXPECT_THAT(log, HasSubstr(" Credits:\n"));
  EXPECT_THAT(log, HasSubstr(" Open-source software used by this program\n"));
}

TEST_F(DebugTest, LeakAtShutdownGives137UnlessACodeIsSet) {
  const std::string path = (dir_ / "leak.log").string();
  for (int preset : {0, 5}) {
    InChild(
        {},
        [&] {
          Debug_Init(path.c_str(), nullptr, 0x2);
          Debug_SetExitCode(preset);
          void* leaked = core::Alloc(24);
          (void)leaked;
          return Debug_Remove();
        },
        preset == 0 ? 137 : preset);
  }
  EXPECT_THAT(ReadFile(path), HasSubstr("WARNING - Not all memory was free'd (1 / "));
}

// Trees come and go through blocks their thread keeps: one left behind is
// still a leak at shutdown, and none is none.
TEST_F(DebugTest, LeakedTreeIsReported) {
  for (bool leak : {true, false}) {
    SCOPED_TRACE(leak);
    const std::string path = (dir_ / (leak ? "tree-leak.log" : "tree-clean.log")).string();
    InChild(
        {},
        [&] {
          Debug_Init(path.c_str(), nullptr, 0x2);
          for (int i = 0; i < 3; ++i) {
            void* tree = Dictionary_Create();
            Dictionary_SetStringByKey(tree, "k", "v");
            Dictionary_Release(&tree);
          }
          void* kept = Dictionary_Create();
          Dictionary_SetStringByKey(kept, "k", "v");
          if (!leak) Dictionary_Release(&kept);
          return Debug_Remove();
        },
        leak ? 137 : 0);
    if (leak)
      EXPECT_THAT(ReadFile(path), HasSubstr("WARNING - Not all memory was free'd (1 / "));
    else
      EXPECT_THAT(ReadFile(path), ::testing::Not(HasSubstr("Not all memory")));
  }
}

TEST_F(DebugTest, CleanShutdownKeepsExitCode) {
  const std::string path = (dir_ / "clean.log").string();
  InChild({}, [&] {
    Debug_Init(path.c_str(), nullptr, 0x2);
    void* block = core::Alloc(24);
    core::Free(block);
    return Debug_Remove();
  });
  EXPECT_THAT(ReadFile(path), ::testing::Not(HasSubstr("Not all memory")));
}

TEST_F(DebugTest, AbortWritesOneLineToStandardErrorAndTheLog) {
  const std::string path = (dir_ / "abort.log").string();
  EXPECT_DEATH(
      {
        Debug_SetFlags(0x2);
        core::Log().Init("prog", path.c_str(), 3);
        Debug_AbortInt("file.cpp", 12, "boom %d", 7);
      },
      "ABORT - boom 7 \\(file\\.cpp:12\\)");
  EXPECT_THAT(ReadFile(path), ::testing::MatchesRegex("[^ ]+ ABORT - boom 7 \\(file\\.cpp:12\\)\n"));
}

TEST_F(DebugTest, AbortReachesStandardErrorWithoutAnyOutput) {
  EXPECT_DEATH(Debug_AbortInt("quiet.cpp", 3, "nobody listens"), "ABORT - nobody listens \\(quiet\\.cpp:3\\)");
}

bool g_hook_called = false;
void AbortHook(const char*, int line, const char* text) {
  if (line == 4 && std::string(text) == "ABORT - hooked (h.cpp:4)") std::fprintf(stderr, "hook saw it\n");
  g_hook_called = true;
}

TEST_F(DebugTest, AbortCallsTheHookBeforeStopping) {
  EXPECT_DEATH(
      {
        Debug_AbortOverride(AbortHook);
        Debug_AbortInt("h.cpp", 4, "hooked");
      },
      "hook saw it");
}

TEST_F(DebugTest, MisuseAborts) {
  const std::string path = (dir_ / "twice.log").string();
  EXPECT_DEATH(
      {
        Debug_Init(path.c_str(), nullptr, 0x2);
        Debug_Init(path.c_str(), nullptr, 0x2);
      },
      "Assertion failed \\(g_core.main_thread_id == 0\\) Core already initialized");
  EXPECT_DEATH(Debug_Remove(), "Assertion failed \\(g_core.main_thread_id != 0\\) Debug already uninitialized");
  EXPECT_DEATH(Debug_SetFlags(0x202), "ABORT - Process logging requires append to be on \\(");
  EXPECT_TRUE(Debug_SetFlags(0x20a));
  EXPECT_EQ(Debug_Flags(), 0x20au);
}

uint32_t OverrideFlags() { return 0x1234; }

TEST_F(DebugTest, FlagsOverrideAndExitCode) {
  g_debug_flags_override = OverrideFlags;
  EXPECT_EQ(Debug_Flags(), 0x1234u);
  g_debug_flags_override = nullptr;
  EXPECT_TRUE(Debug_SetExitCode(3));
  EXPECT_EQ(Debug_ExitCode(), 3);
  Debug_SetExitCode(0);
}

}  // namespace
