#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/host/program_run.h"
#include "tests/test_paths.h"

namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

// These runs end after the start-up's banner and take no part of the
// machine-wide single-instance guard: the program's copy has no skin, a
// failed start (exit code 1).
const std::string& kProgram = program_run::Program();

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class StartupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/startup_test.XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Runs the program with the given home and state folders; its output goes
  // to a file in the test folder. Returns the exit code, -1 on a signal.
  int Run(const std::vector<std::string>& args, const std::string& home, const char* state) {
    const pid_t pid = fork();
    if (pid == 0) {
      if (home.empty()) unsetenv("HOME");
      else setenv("HOME", home.c_str(), 1);
      if (state) setenv("XDG_STATE_HOME", state, 1);
      else unsetenv("XDG_STATE_HOME");
      const std::string out = (dir_ / "stdout.txt").string();
      const std::string err = (dir_ / "stderr.txt").string();
      if (!freopen(out.c_str(), "w", stdout) || !freopen(err.c_str(), "w", stderr)) _exit(126);
      std::vector<char*> argv{const_cast<char*>(kProgram.c_str())};
      for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      execv(kProgram.c_str(), argv.data());
      _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  fs::path dir_;
};

TEST_F(StartupTest, WritesTheBannerToTheStateFolder) {
  const fs::path state = dir_ / "state";
  ASSERT_EQ(Run({"--proxy=http://user:hunter2@proxy"}, dir_.string(), state.c_str()), 1);
  const fs::path log = state / "Tallowmere Host" / "host.developer.log";
  ASSERT_TRUE(fs::exists(log));
  const std::string text = ReadFile(log);
  EXPECT_THAT(text, HasSubstr(" Log Level: DEBUG\n"));
  EXPECT_THAT(text, HasSubstr(" Log Filename: " + log.string() + "\n"));
  EXPECT_THAT(text, HasSubstr(" Version: 0.1.0\n"));
  EXPECT_THAT(text, HasSubstr(" File Version: 0.1.0.0\n"));
  EXPECT_THAT(text, HasSubstr(" Product Version: Tallowmere Host 0.1.0\n"));
  EXPECT_THAT(text, HasSubstr(" Company: Kethra\n"));
  EXPECT_THAT(text, HasSubstr(std::string(" Command Line: ") + kProgram + " --proxy=***\n"));
  EXPECT_THAT(text, Not(HasSubstr("hunter2")));
  struct stat st;
  ASSERT_EQ(::stat(log.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(StartupTest, DefaultStateFolderIsUnderHome) {
  ASSERT_EQ(Run({}, dir_.string(), nullptr), 1);
  EXPECT_TRUE(fs::exists(dir_ / ".local/state/Tallowmere Host/host.developer.log"));
}

TEST_F(StartupTest, RelativeStateVariableIsIgnored) {
  ASSERT_EQ(Run({}, dir_.string(), "relative/state"), 1);
  EXPECT_TRUE(fs::exists(dir_ / ".local/state/Tallowmere Host/host.developer.log"));
}

TEST_F(StartupTest, DebugDirSwitchChoosesTheFolder) {
  const fs::path folder = dir_ / "chosen";
  ASSERT_EQ(Run({"--debugdir=" + folder.string()}, dir_.string(), (dir_ / "state").c_str()), 1);
  EXPECT_TRUE(fs::exists(folder / "host.developer.log"));
  EXPECT_FALSE(fs::exists(dir_ / "state"));
}

TEST_F(StartupTest, CreditsArePrinted) {
  ASSERT_EQ(Run({"--credits"}, dir_.string(), (dir_ / "state").c_str()), 1);
  const std::string credits = ReadFile(fs::path(test_paths::SourceDir()) / "resources" / "credits.txt");
  EXPECT_EQ(ReadFile(dir_ / "stdout.txt"), credits);
  EXPECT_EQ(ReadFile(dir_ / "state" / "Tallowmere Host" / "host.developer.credits.txt"), credits);
}

}  // namespace
