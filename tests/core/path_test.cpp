#include "core/path.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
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

TEST(PathTest, ResolveKeepsTrailingSeparator) {
  const std::string home = Platform_GetSpecialPath(6);
  ASSERT_TRUE(home.ends_with('/'));
  EXPECT_EQ(Path_Resolve(std::string_view("~")), home);
  EXPECT_EQ(Path_Resolve(std::string_view("~/a/")), home + "a/");
  EXPECT_EQ(Path_Resolve(std::string_view("~\\a")), home + "a");
  EXPECT_EQ(Path_Resolve(std::string_view("~x")), "~x");
  EXPECT_EQ(Path_Resolve(std::string_view("")), "");
  std::string inPlace = "a//b/../c/";
  Path_Resolve(inPlace);
  EXPECT_EQ(inPlace, "a/c/");
}

TEST(PathTest, CompareTable) {
  const std::string home = Platform_GetSpecialPath(6);
  struct Case {
    std::string a, b;
    bool ignoreCase, equal;
  };
  const Case cases[] = {
      {"/a/b", "\\a\\b\\", false, true}, {"/a/b/", "/a/b", false, true},
      {"/a", "/A", false, false},        {"/A/b", "/a/B", true, true},
      {"", "", false, true},             {"", "/", false, false},
      {"/", "//", false, true},          {"~/x", home + "x", false, true},
      {home + "x", "~/x", false, true},  {"~/x", home + "y", false, false},
      {"~/x", "/elsewhere/x", false, false}, {"~/x", "~\\x\\", false, true},
      {"/ab", "/a", false, false},
  };
  for (const Case& c : cases) EXPECT_EQ(Path_Compare(c.a, c.b, c.ignoreCase), c.equal) << c.a << " vs " << c.b;
}

TEST(PathTest, SplittingTable) {
  struct Case {
    const char* path;
    const char* name;
    const char* title;
    const char* extension;
    const char* extensionWithDot;
    const char* withoutExtension;
  };
  const Case cases[] = {
      {"/x/.profile", ".profile", "", "profile", ".profile", "/x/"},
      {"/x/file.", "file.", "file.", "", "", "/x/file."},
      {"D:file.txt", "file.txt", "file", "txt", ".txt", "D:file"},
      {"a.b/c", "c", "c", "", "", "a.b/c"},
      {"c.tar.gz", "c.tar.gz", "c.tar", "gz", ".gz", "c.tar"},
      {"dir\\name.ext", "name.ext", "name", "ext", ".ext", "dir\\name"},
      {"noext", "noext", "noext", "", "", "noext"},
      {"/a/", "", "", "", "", "/a/"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(Path_ParseFilename(c.path, false), c.name);
    EXPECT_EQ(Path_ParseFilename(c.path, true), c.title);
    EXPECT_EQ(Path_ParseExtension(c.path, false), c.extension);
    EXPECT_EQ(Path_ParseExtension(c.path, true), c.extensionWithDot);
    EXPECT_EQ(Path_RemoveExtension(std::string_view(c.path)), c.withoutExtension);
    std::string inPlace = c.path;
    Path_RemoveExtension(inPlace);
    EXPECT_EQ(inPlace, c.withoutExtension);
  }
  std::string s = "a/b/c.log";
  Path_RemoveFilename(s);
  EXPECT_EQ(s, "a/b/");
  EXPECT_TRUE(Path_IsAbsolute("\\x"));
  EXPECT_FALSE(Path_IsAbsolute("x/"));
}

TEST(PathTest, UrlConversion) {
  EXPECT_EQ(Path_ConvertToURL("/Users/x/a b.txt"), "file:///Users/x/a b.txt");
  EXPECT_EQ(Path_ConvertToURL("//host/share"), "file://host/share");
  EXPECT_EQ(Path_ConvertToURL("\\\\host\\share"), "file://host/share");
  EXPECT_EXIT(
      {
        const bool ok = chdir("/tmp") == 0 && Path_ConvertToURL("docs\\a") == "file:///tmp/docs/a" &&
                        Path_ConvertToURL("") == "file:///tmp/";
        std::_Exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");

  struct Case {
    const char* url;
    const char* path;
  };
  const Case cases[] = {
      {"file:///rest", "/rest"},        {"file:////rest", "/rest"},
      {"file://LOCALHOST/tmp", "/tmp"}, {"file://127.0.0.1/a/b", "/a/b"},
      {"file://host/rest", "//host/rest"}, {"file:./a", "./a"},
      {"file:/a", ""},                  {"file:a", ""},
      {"file://", ""},                  {"http://x/y", ""},
      {"FILE:///up", "/up"},            {"file:///a%20b", "/a%20b"},
  };
  for (const Case& c : cases) EXPECT_EQ(Path_ConvertFromURL(c.url), c.path) << c.url;
}

TEST(PathTest, MacroKeys) {
  struct Case {
    const char* key;
    const char* args;
    bool answered;
    const char* out;
  };
  const Case cases[] = {
      {"pathSlash", "", true, "/"},
      {"pathparse", "extension,/a/b.txt", true, "txt"},
      {"pathParse", "extensionWithDot,/a/b.txt", true, ".txt"},
      {"pathParse", "dir,/a/b.txt", true, "/a/"},
      {"pathParse", "directory,C:x.txt", true, "C:"},
      {"pathParse", "name,/a/b.txt", true, "b.txt"},
      {"pathParse", "title,/a/b.txt", true, "b"},
      {"pathParse", "FilenameWithoutExtension,/a/b.c.txt", true, "b.c"},
      {"pathParse", "other,/a/b.txt", true, ""},
      {"pathParse", "/a/b.txt", true, ""},
      {"pathParse", "", false, ""},
      {"pathFix", "/a//b,0", true, "/a/b"},
      {"pathFix", "/a//b", true, "/a/b/"},
      {"pathFix", "/a//b/,false", true, "/a/b"},
      {"pathJoin", "/a/,b,c/d", true, "/a/b/c/d"},
      {"pathJoin", "a,,/b/", true, "a/b/"},
      {"pathJoin", ",", true, ""},
      {"pathJoin", "", false, ""},
      {"PathToUrl", "/x y", true, "file:///x y"},
      {"pathfromurl", "file://localhost/z", true, "/z"},
      {"PathFromUrl", "", false, ""},
      {"pathOther", "x", false, ""},
  };
  for (const Case& c : cases) {
    std::ostringstream out;
    EXPECT_EQ(Path_ExpandKey(c.key, c.args, out), c.answered) << c.key << ":" << c.args;
    EXPECT_EQ(out.str(), c.out) << c.key << ":" << c.args;
  }
}

TEST(PathTest, FixAgainstPosixNormpath) {
  // python's normpath agrees wherever the rules coincide: rooted paths with
  // no leading "//" and relative paths without a leading "..".
  const char* inputs[] = {"/a/b/../c",  "/a/./b//c/", "/a/b/c/../../d", "a/b/../../c", "/x/../../y/./z",
                          "a/./b/./c/", "/../a",      "/a/b/c/..",      "x//y///z"};
  std::string script = "import posixpath\nfor p in [";
  for (const char* in : inputs) script += std::string("'") + in + "',";
  script += "]: print(posixpath.normpath(p))\n";
  const std::string file = "/tmp/path_test_normpath.py";
  std::ofstream(file) << script;
  FILE* pipe = popen(("/usr/bin/python3 " + file).c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  char line[512];
  for (const char* in : inputs) {
    ASSERT_NE(fgets(line, sizeof(line), pipe), nullptr);
    std::string expected = line;
    expected.pop_back();
    std::string s = in;
    EXPECT_EQ(Path_Fix(s, 0x100), expected) << in;
  }
  pclose(pipe);
  std::remove(file.c_str());
}

}  // namespace
