#include "core/path.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "core/platform_path.h"

namespace {

namespace fs = std::filesystem;

TEST(PathTest, FixTable) {
  struct Case {
    const char* in;
    int flags;
    const char* out;
  };
  const Case cases[] = {
      {"a\\b\\", 0x100, "a/b"},         {"/a/b/", 0x100, "/a/b"},
      {"/", 0x100, "/"},                {"a/b/../c/./d//", 0x100, "a/c/d"},
      {"D:\\x\\y", 0x100, "D:/x/y"},    {"a//b", 0x200, "a/b/"},
      {".", 0x200, "./"},               {"a\\b\\", 0x900, "a\\b"},
      {"//server/share", 0x100, "/server/share"},
      {"./a", 0x100, "./a"},            {"/..", 0x100, "/"},
      {"/a/../../b", 0x100, "/b"},      {"a/../..", 0x100, ".."},
      {"../x", 0x100, "../x"},          {"", 0x200, ""},
  };
  for (const Case& c : cases) {
    std::string s = c.in;
    EXPECT_EQ(Path_Fix(s, c.flags), c.out) << c.in << " " << c.flags;
  }
}

TEST(PathTest, SplitAndResolve) {
  EXPECT_EQ(Path_RemoveFilename("a/b/c.log"), "a/b/");
  EXPECT_EQ(Path_RemoveFilename("c.log"), "");
  EXPECT_EQ(Path_RemoveDirectory("a\\b\\c.log"), "c.log");
  EXPECT_EQ(Path_RemoveDirectory("a/b/"), "");
  const std::string home = Platform_GetSpecialPath(6);
  ASSERT_FALSE(home.empty());
  EXPECT_EQ(Path_Resolve(std::string_view("~/x/")), home + "x/");
  EXPECT_EQ(Path_Resolve(std::string_view("~user/x")), "~user/x");
}

TEST(PathTest, HomeFallsBackToTheAccountWhenHomeIsUnset) {
  EXPECT_EXIT(
      {
        setenv("HOME", "", 1);
        const struct passwd* entry = getpwuid(geteuid());
        std::string expected = entry ? entry->pw_dir : "";
        if (!expected.empty() && expected.back() != '/') expected += '/';
        std::_Exit(!expected.empty() && Platform_GetSpecialPath(6) == expected ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(PathTest, SpecialPathOutOfRangeAborts) {
  EXPECT_DEATH(Platform_GetSpecialPath(0), "Unsupported directory \\[type: 0\\]");
  EXPECT_DEATH(Platform_GetSpecialPath(28), "Unsupported directory \\[type: 28\\]");
}

TEST(PathTest, DesktopFollowsUserDirs) {
  char pattern[] = "/tmp/path_test.XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  const fs::path dir = pattern;
  EXPECT_EXIT(
      {
        setenv("HOME", dir.c_str(), 1);
        setenv("XDG_CONFIG_HOME", (dir / "cfg").c_str(), 1);
        const bool fallback = Platform_GetSpecialPath(8) == dir.string() + "/Desktop/";
        fs::create_directories(dir / "cfg");
        std::ofstream(dir / "cfg" / "user-dirs.dirs") << "# comment\nXDG_DESKTOP_DIR=\"$HOME/Schreibtisch\"\n";
        const bool configured = Platform_GetSpecialPath(8) == dir.string() + "/Schreibtisch/";
        std::_Exit(fallback && configured ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
  fs::remove_all(dir);
}

TEST(PathTest, CreateDirectoryMakesParentsAndReportsErrors) {
  char pattern[] = "/tmp/path_test.XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  const fs::path dir = pattern;
  int error = -1;
  EXPECT_TRUE(Path_CreateDirectory((dir / "a/b/c").string(), false, &error));
  EXPECT_EQ(error, 0);
  EXPECT_TRUE(fs::is_directory(dir / "a/b/c"));
  EXPECT_TRUE(Path_CreateDirectory((dir / "a/b/c").string(), false, &error));
  EXPECT_TRUE(Path_CreateDirectory((dir / "x/y/file.log").string(), true, &error));
  EXPECT_TRUE(fs::is_directory(dir / "x/y"));
  EXPECT_FALSE(fs::exists(dir / "x/y/file.log"));
  std::ofstream(dir / "plain") << "x";
  EXPECT_FALSE(Path_CreateDirectory((dir / "plain/sub").string(), false, &error));
  EXPECT_EQ(error, ENOTDIR + 100000);
  fs::remove_all(dir);
}

}  // namespace
