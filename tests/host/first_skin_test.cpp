// ctest-labels: heavy gui
// docs/first-skin.md followed as a reader follows it: the skin's files are
// the page's code blocks that name a file ("```json app.json"), skin.js is
// copied from the demo skin as the page says, and a program without a
// bundled skin runs the folder with --skin, in the WebKit host on a private
// X server. The page's native call answers (the window takes a title with
// the system's name), and the close button is answered by the page: the
// window closes and the program ends with 0, holding no instance.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <string>

#include "tests/core/test_util.h"
#include "tests/docs_blocks.h"
#include "tests/gui/gui_harness.h"
#include "tests/host/program_run.h"
#include "tests/test_paths.h"

namespace {

using program_run::Home;
using program_run::ProgramRun;
using ::testing::HasSubstr;
using ::testing::Not;

// The system's name as /etc/os-release gives it, which QVX.Platform's
// getName answers.
std::string SystemName() {
  std::ifstream release("/etc/os-release");
  for (std::string line; std::getline(release, line);)
    if (line.starts_with("NAME=")) {
      std::string name = line.substr(5);
      if (name.size() >= 2 && (name.front() == '"' || name.front() == '\'')) name = name.substr(1, name.size() - 2);
      if (!name.empty()) return name;
    }
  return "Linux";
}

class FirstSkinTest : public gui_harness::WindowManagerTest {};

TEST_F(FirstSkinTest, TheDocsSkinRunsItsNativeCallAnswersAndThePageLetsTheWindowClose) {
  const std::map<std::string, std::string> files = docs_blocks::FilesOfPage("first-skin.md");
  ASSERT_EQ(files.size(), 3u) << ::testing::PrintToString(files);
  Home home;
  ASSERT_TRUE(home.ok());
  for (const auto& [name, text] : files) {
    std::string body = text;
    // The single-instance guard is machine-wide: this run's name is its own.
    if (name == "app.json") {
      const std::string named = "\"name\": \"My Launcher\"";
      ASSERT_NE(body.find(named), std::string::npos) << body;
      body.replace(body.find(named), named.size(), "\"name\": \"My Launcher " + std::to_string(getpid()) + "\"");
    }
    home.SkinFile(name, body);
  }
  home.SkinFile("skin.js", test_util::ReadFile(test_paths::SourceDir() + "/resources/app.bundle/skin.js"));

  program_run::Options options;
  options.display = true;
  // The program copy has no skin beside it, as the page's copy has none.
  ProgramRun run(home, {"--skin=" + home.Skin()}, options);
  const std::string title = "My Launcher on " + SystemName();
  std::string window;
  const bool shown = gui_harness::WaitFor([&] {
    window = test_util::Shell("xdotool search --onlyvisible --name '^" + title + "$' 2>/dev/null");
    return !window.empty() || !run.Running();
  }, 90);
  ASSERT_TRUE(shown && !window.empty()) << "no window titled " << title << "\n" << run.Output() << home.ReadLog();
  window = window.substr(0, window.find('\n'));

  // The close button: the page is asked, allows it and gives back what it holds.
  test_util::Shell("wmctrl -i -c " + window);
  const std::optional<int> code = run.Wait(60);
  ASSERT_TRUE(code.has_value()) << "still running after the close\n" << home.ReadLog();
  EXPECT_EQ(*code, 0) << home.ReadLog();
  const std::string log = home.ReadLog();
  EXPECT_THAT(log, Not(HasSubstr("Timeout waiting for window to load")));
  EXPECT_THAT(log, Not(HasSubstr("leaked")));
  EXPECT_THAT(log, HasSubstr("Exit Code - 0"));
}

}  // namespace
