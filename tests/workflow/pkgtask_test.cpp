// The PKG task type against a stand-in installer (a shell script that dumps
// its arguments and prints progress and phase lines), and its line reader
// against every way the installer's output can be cut.

#include "workflow/pkgtask.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/workflow/workflow_test_util.h"

namespace {

using workflow_test::Errors;
using workflow_test::Holds;
using workflow_test::Notifications;
using workflow_test::RunToEnd;
using workflow_test::TestWorkflow;
using test_util::ReadFile;

// Feeds installer output to the line reader directly, then runs PKG tasks from small workflow
// documents against a shell script that plays the installer. The fixture writes the script and
// makes it the installer path; a test picks the script's last line and exit code through
// KL_FAKE_TEXT and KL_FAKE_CODE. What the script was given comes back through an args file, and
// what it printed through statuses, errors and the log file. Installer path and variables are
// process-wide, so they must not outlast the test that set them.
const auto* const g_environment = ::testing::AddGlobalTestEnvironment(new test_util::CentreEnvironment);
namespace fs = std::filesystem;

TEST(PKGTaskTest, EveryCompleteLineIsExaminedOnce) {
  const std::string text =
      "installer: Package name is X\ninstaller:PHASE:Preparing\ninstaller:%12.500000\n\n"
      "installer:PHASE:Installing\ninstaller:%97.750000\ninstaller: The install was successful.\n";
  std::vector<std::string> whole;
  size_t offset = 0;
  // The text passed is the whole output so far, not just the new part; offset carries how far it
  // has been examined from one call to the next and has to start at 0.
  workflow::internal::ExamineInstallerLines(text, &offset, [&](std::string_view l) { whole.emplace_back(l); });
  // Six lines with text plus the empty one after 12.5 percent make seven, so an empty line counts
  // too.
  ASSERT_EQ(whole.size(), 7u);
  // Arriving in two pieces cut anywhere, and byte by byte: the same lines.
  for (size_t cut = 0; cut <= text.size(); ++cut) {
    std::vector<std::string> lines;
    offset = 0;
    const auto keep = [&](std::string_view l) { lines.emplace_back(l); };
    // A cut inside a line must hold that line back: with cut at 5 the first call sees "insta" and
    // may deliver nothing, and the second call delivers the line whole. Cuts at 0 and at the full
    // size cover an empty first and an empty second piece.
    workflow::internal::ExamineInstallerLines(std::string_view(text).substr(0, cut), &offset, keep);
    workflow::internal::ExamineInstallerLines(text, &offset, keep);
    EXPECT_EQ(lines, whole) << cut;
  }
  std::vector<std::string> lines;
  offset = 0;
  for (size_t end = 1; end <= text.size(); ++end)
    workflow::internal::ExamineInstallerLines(std::string_view(text).substr(0, end), &offset,
                                              [&](std::string_view l) { lines.emplace_back(l); });
  EXPECT_EQ(lines, whole);
}

class PKGRunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    installer_ = dir_.path() + "/installer";
    std::ofstream script(installer_);
    // Dumps its arguments, prints what a real installer prints, then the
    // final text and code the test asks for.
    script << "#!/bin/sh\nprintf '%s\\0' \"$@\" > " << dir_.path() << "/args\n"
           << "printf 'installer: Package name is Test\\ninstaller:PHASE:Preparing\\n'\n"
           << "printf 'installer:%%12.500000\\ninstaller:PHASE:Installing\\ninstaller:%%97.750000\\n'\n"
           << "printf '%s\\n' \"$KL_FAKE_TEXT\"\nexit \"${KL_FAKE_CODE:-0}\"\n";
    // The file has to be complete and closed before the task runs it: Linux refuses to execute a
    // file that is still open for writing.
    script.close();
    // A file made by ofstream has no execute permission.
    fs::permissions(installer_, fs::perms::owner_all);
    workflow::internal::SetInstallerPath(installer_);
  }
  // Children inherit the environment, so a code left behind by one test would become the exit
  // status in a test that sets none and counts on the default 0.
  void TearDown() override {
    workflow::internal::SetInstallerPath("");
    unsetenv("KL_FAKE_TEXT");
    unsetenv("KL_FAKE_CODE");
  }
  // The script ends each argument with a NUL, which keeps spaces, quotes and argument borders
  // visible in the comparison.
  std::string Args() const { return ReadFile(dir_.path() + "/args"); }

  test_util::TempDir dir_;
  std::string installer_;
};

TEST_F(PKGRunTest, InstallsWithProgressAndPhases) {
  setenv("KL_FAKE_TEXT", "installer: The install was successful.", 1);
  Notifications n({"Task"});
  const std::string package = dir_.path() + "/My Game's \"Pack\".pkg";
  std::string quoted;  // YAML single quotes: ' doubled
  // Turns "My Game's" into "My Game''s"; the spaces and double quotes in the path need no escape
  // inside single quotes.
  for (const char c : package) quoted += c == '\'' ? std::string("''") : std::string(1, c);
  TestWorkflow w("t:\n  type: PKG\n  path: '" + quoted + "'\n  arguments: [-allowUntrusted, 'a b']\n");
  const std::string result = RunToEnd(w, "t", 30);
  EXPECT_TRUE(Holds(result, "\"successful\":true")) << result;
  const std::string nul(1, '\0');
  // The document names no target, so "/" is expected, and its own arguments come after the fixed
  // ones, with "a b" still a single argument.
  EXPECT_EQ(Args(), "-pkg" + nul + package + nul + "-target" + nul + "/" + nul + "-verboseR" + nul +
                        "-allowUntrusted" + nul + "a b" + nul);
  std::string statuses;
  for (const std::string& info : n.Infos("Task", "Status")) statuses += info + "\n";
  // Percentages become fractions of one: 12.5 must show up as a number beginning with 0.12 and
  // 97.75 as one beginning with 0.97.
  for (const char* held : {R"("status":"Preparing")", R"("status":"Installing")", R"("progress":0.12)",
                           R"("progress":0.97)"})
    EXPECT_TRUE(Holds(statuses, held)) << held << "\n" << statuses;
  EXPECT_TRUE(w.Logged("Installer " + package + " -> /"));
  EXPECT_TRUE(w.Logged("Installed (0)"));
}

TEST_F(PKGRunTest, ResultAndLogFile) {
  // The members are extra lines for the task's definition, and logged tells whether the log file
  // must exist afterwards. With logOnlyErrors a successful run leaves no file while a failed one
  // does. Code 4 counts as success once the output matches successOutput.
  struct Case {
    const char* text;
    const char* code;
    const char* members;
    const char* errors;
    bool logged;
  } cases[] = {
      // A success text wins over the exit status.
      {"installer: The upgrade was successful.", "1", "", R"("errors":[])", true},
      {"installer: The install failed.", "1", "", R"("errors":["Launch_Error_UnknownCode"])", true},
      {"installer: done", "0", "", R"("errors":[])", true},
      {"installer: custom ok", "4", "  successOutput: custom ok\n", R"("errors":[])", true},
      {"installer: done", "0", "  logOnlyErrors: true\n", R"("errors":[])", false},
      {"installer: The install failed.", "1", "  logOnlyErrors: true\n", R"("errors":["Launch_Error_UnknownCode"])",
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.text) + " " + c.members);
    setenv("KL_FAKE_TEXT", c.text, 1);
    setenv("KL_FAKE_CODE", c.code, 1);
    const std::string log = dir_.path() + "/install.log";
    // The cases share one log path, so a file left by the previous case would hide that this one
    // wrote none. Removing a file that does not exist is no error.
    fs::remove(log);
    TestWorkflow w("t:\n  type: PKG\n  path: /x.pkg\n  target: /opt\n  logFilename: " + log + "\n" + c.members);
    EXPECT_EQ(Errors(RunToEnd(w, "t", 30)), c.errors);
    EXPECT_TRUE(Args().find("-target" + std::string(1, '\0') + "/opt") != std::string::npos);
    EXPECT_EQ(fs::exists(log), c.logged);
    if (c.logged) {
      // Compares the end of the log alone: the last progress line, then the text of this case, so
      // nothing may be lost or added after them.
      EXPECT_TRUE(ReadFile(log).ends_with(std::string("installer:%97.750000\n") + c.text + "\n")) << ReadFile(log);
    }
  }
}

// Uses no fixture, so no script stands in and no TearDown runs; the test sets the path itself
// before each half.
TEST(PKGTaskTest, RefusedWithoutAnInstaller) {
  workflow::internal::SetInstallerPath("/nonexistent/installer");
  TestWorkflow w("t:\n  type: PKG\n  path: /x.pkg\n");
  EXPECT_EQ(Errors(RunToEnd(w, "t")), R"("errors":["PKG_Error_NotSupported"])");
  EXPECT_TRUE(w.Logged("Installer packages are not supported on this platform (/nonexistent/installer)"));
  workflow::internal::SetInstallerPath("");
  TestWorkflow missing("t:\n  type: PKG\n");
  EXPECT_EQ(Errors(RunToEnd(missing, "t")), R"("errors":["Task_Error_MissingArg"])");
  EXPECT_TRUE(missing.Logged("\"path\" argument not defined"));
}

}  // namespace
