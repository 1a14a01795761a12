#include "core/platform_path.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <link.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utmpx.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "core/path.h"
#include "tests/core/test_util.h"

namespace {

namespace fs = std::filesystem;

constexpr uid_t kNobody = 65534;

std::string Exe() { return fs::read_symlink("/proc/self/exe").string(); }
std::string ExeDir() { return fs::path(Exe()).parent_path().string(); }

class PlatformPathTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(temp_.path().empty());
    dir_ = temp_.path();
  }

  // Environment and provider changes stay in a forked child; body returns
  // true when every check held (failures are printed to stderr).
  template <typename Body>
  void InChild(Body body) {
    EXPECT_EXIT(
        {
          setenv("HOME", dir_.c_str(), 1);
          for (const char* name : {"XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_STATE_HOME", "XDG_RUNTIME_DIR", "TMPDIR"})
            unsetenv(name);
          core::internal::SetConsoleUserProvider([]() -> std::optional<uid_t> { return geteuid(); });
          std::_Exit(body() ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
  }

  test_util::TempDir temp_{"platform_path_test"};
  fs::path dir_;
};

bool Same(const std::string& got, const std::string& expected, const char* what) {
  if (got == expected) return true;
  std::fprintf(stderr, "%s: got [%s] expected [%s]\n", what, got.c_str(), expected.c_str());
  return false;
}

TEST_F(PlatformPathTest, SpecialFolderTableWithDefaults) {
  InChild([&] {
    const std::string home = dir_.string() + "/";
    bool ok = true;
    for (int type = 1; type <= 5; ++type) ok &= Same(Platform_GetSpecialPath(type), "/opt/", "applications");
    ok &= Same(Platform_GetSpecialPath(6), home, "userHome");
    ok &= Same(Platform_GetSpecialPath(7), home + "Documents/", "userDocuments");
    ok &= Same(Platform_GetSpecialPath(8), home + "Desktop/", "userDesktop");
    ok &= Same(Platform_GetSpecialPath(9), home + "Desktop/", "commonDesktop");
    for (int type : {10, 11, 27}) ok &= Same(Platform_GetSpecialPath(type), home + ".local/share/", "userAppData");
    ok &= Same(Platform_GetSpecialPath(12), "/var/lib/", "commonAppData");
    ok &= Same(Platform_GetSpecialPath(13), "/tmp/", "temp");
    ok &= Same(Platform_GetSpecialPath(14), "/run/", "adminTemp");
    ok &= Same(Platform_GetSpecialPath(15), "/usr/lib/", "systemDirectory");
    ok &= Same(Platform_GetSpecialPath(16), "/usr/lib/", "systemDirectory64");
    ok &= Same(Platform_GetSpecialPath(17), "", "systemDrive");
    ok &= Same(Platform_GetSpecialPath(18), Exe(), "modulePath");
    ok &= Same(Platform_GetSpecialPath(19), ExeDir() + "/", "moduleDirectory");
    ok &= Same(Platform_GetSpecialPath(20), ExeDir(), "moduleAppPath");
    ok &= Same(Platform_GetSpecialPath(21), ExeDir() + "/", "moduleAppDirectory");
    // The core library is linked into the program itself.
    ok &= Same(Platform_GetSpecialPath(22), Exe(), "moduleDllPath");
    ok &= Same(Platform_GetSpecialPath(23), ExeDir() + "/", "moduleDllDirectory");
    ok &= Same(Platform_GetSpecialPath(25), fs::current_path().string() + "/", "workingDirectory");
    ok &= Same(Platform_GetSpecialPath(26), home + "Downloads/", "userDownloads");
    return ok;
  });
}

TEST_F(PlatformPathTest, SpecialFolderTableFromXdgVariables) {
  InChild([&] {
    const std::string base = dir_.string();
    setenv("XDG_DATA_HOME", (base + "/data//").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (base + "/cfg").c_str(), 1);
    setenv("XDG_STATE_HOME", (base + "/state").c_str(), 1);
    setenv("TMPDIR", "/var/tmp", 1);
    fs::create_directories(base + "/cfg");
    std::ofstream(base + "/cfg/user-dirs.dirs") << "# written by xdg-user-dirs-update\n"
                                                << "XDG_DOCUMENTS_DIR=\"$HOME/Dokumente\"\n"
                                                << "XDG_DOWNLOAD_DIR=\"/srv/downloads\"\n"
                                                << "XDG_DESKTOP_DIR=\"relative/ignored\"\n";
    bool ok = true;
    ok &= Same(Platform_GetSpecialPath(10), base + "/data/", "userAppData");
    ok &= Same(Platform_GetSpecialPath(7), base + "/Dokumente/", "userDocuments");
    ok &= Same(Platform_GetSpecialPath(26), "/srv/downloads/", "userDownloads");
    ok &= Same(Platform_GetSpecialPath(8), base + "/Desktop/", "userDesktop");
    // $TMPDIR without its trailing "/" still gives a folder.
    ok &= Same(Platform_GetSpecialPath(13), "/var/tmp/", "temp");
    ok &= Same(Platform_GetTempDirectory() + "x", "/var/tmp/x", "temp join");
    setenv("TMPDIR", "relative", 1);
    ok &= Same(Platform_GetTempDirectory(), "/tmp/", "relative TMPDIR");
    setenv("XDG_DATA_HOME", "not/absolute", 1);
    ok &= Same(Platform_GetSpecialPath(11), base + "/.local/share/", "relative XDG_DATA_HOME");
    ok &= Same(Platform_GetModuleLogDirectory(nullptr), base + "/state/core_platform_path_test/", "log directory");
    return ok;
  });
}

TEST_F(PlatformPathTest, ConsoleUserHomeDiffersFromTheProcessUserFolders) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root: the console user differs only for a root process";
  InChild([&] {
    const struct passwd* nobody = getpwuid(kNobody);
    if (!nobody) return true;
    const std::string nobodyHome = Path_FixSlash(std::string_view(nobody->pw_dir), true);
    core::internal::SetConsoleUserProvider([]() -> std::optional<uid_t> { return kNobody; });
    setenv("XDG_STATE_HOME", (dir_.string() + "/state").c_str(), 1);
    bool ok = true;
    ok &= Same(Platform_GetSpecialPath(6), nobodyHome, "userHome of the console user");
    ok &= Same(Platform_GetSpecialPath(10), dir_.string() + "/.local/share/", "userAppData of root");
    ok &= Same(Path_Resolve(std::string_view("~/x")), nobodyHome + "x", "tilde");
    // The log folder lies in the console user's home, not in root's.
    ok &= Same(Platform_GetModuleLogDirectory(nullptr), nobodyHome + ".local/state/core_platform_path_test/", "logs");
    return ok;
  });
}

TEST_F(PlatformPathTest, NoConsoleUserFallsBackToTheOwnHome) {
  InChild([&] {
    core::internal::SetConsoleUserProvider([]() -> std::optional<uid_t> { return std::nullopt; });
    bool ok = Same(Platform_GetUserHome(), dir_.string() + "/", "home");
    ok &= Same(Path_Resolve(std::string_view("~/x")), dir_.string() + "/x", "tilde");
    unsetenv("HOME");
    const struct passwd* self = getpwuid(geteuid());
    ok &= self && Same(Platform_GetUserHome(), Path_FixSlash(std::string_view(self->pw_dir), true), "account home");
    return ok;
  });
}

TEST_F(PlatformPathTest, DefaultConsoleUserOrder) {
  InChild([&] {
    core::internal::SetConsoleUserProvider(nullptr);
    if (geteuid() != 0) return core::internal::DefaultConsoleUser() == geteuid();
    // No login records here (or none of a local session): the variables decide.
    if (core::internal::ConsoleUserFromLoginRecords(nullptr)) return true;
    setenv("SUDO_UID", "4242", 1);
    bool ok = core::internal::DefaultConsoleUser() == uid_t{4242};
    setenv("PKEXEC_UID", "77", 1);
    ok &= core::internal::DefaultConsoleUser() == uid_t{77};
    setenv("PKEXEC_UID", "7x", 1);
    ok &= core::internal::DefaultConsoleUser() == uid_t{4242};
    unsetenv("PKEXEC_UID");
    unsetenv("SUDO_UID");
    ok &= core::internal::DefaultConsoleUser() == geteuid();
    return ok;
  });
}

TEST_F(PlatformPathTest, LoginRecordsNameTheLocalSession) {
  const std::string file = (dir_ / "utmp").string();
  std::ofstream(file).close();
  EXPECT_EXIT(
      {
        if (utmpxname(file.c_str()) != 0) std::_Exit(2);
        setutxent();
        const auto add = [](const char* user, const char* line, pid_t pid) {
          struct utmpx entry {};
          entry.ut_type = USER_PROCESS;
          entry.ut_pid = pid;
          std::strncpy(entry.ut_user, user, sizeof(entry.ut_user));
          std::strncpy(entry.ut_line, line, sizeof(entry.ut_line));
          std::strncpy(entry.ut_id, line + std::strlen(line) - 2, sizeof(entry.ut_id));
          return pututxline(&entry) != nullptr;
        };
        // A remote terminal and a session whose process is gone do not count.
        const bool written = add("root", "pts/7", getpid()) && add("root", "tty9", 999999999) &&
                             add("nobody", "tty2", getpid());
        endutxent();
        std::_Exit(written && core::internal::ConsoleUserFromLoginRecords(file.c_str()) == kNobody ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
  std::ofstream(file, std::ios::trunc).close();
  EXPECT_FALSE(core::internal::ConsoleUserFromLoginRecords(file.c_str()).has_value());
}

TEST_F(PlatformPathTest, PipeDirectoryIsPrivate) {
  InChild([&] {
    const std::string runtime = dir_.string() + "/run";
    fs::create_directories(runtime);
    setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
    const std::string expected = runtime + "/core_platform_path_test/";
    bool ok = Same(Platform_GetPipeDirectory(), expected, "runtime pipes");
    ok &= Same(Platform_GetSpecialPath(24), expected, "pipePath");
    struct stat status;
    ok &= stat(expected.c_str(), &status) == 0 && (status.st_mode & 0777) == 0700;
    // A folder that others may enter is refused, not used.
    chmod(expected.c_str(), 0755);
    ok &= Same(Platform_GetPipeDirectory(), "", "open folder");
    fs::remove(expected);
    fs::create_symlink(dir_, expected.substr(0, expected.size() - 1));
    ok &= Same(Platform_GetPipeDirectory(), "", "link");
    unsetenv("XDG_RUNTIME_DIR");
    const std::string fallback = "/tmp/core_platform_path_test-" + std::to_string(geteuid()) + "/";
    ok &= Same(Platform_GetPipeDirectory(), fallback, "tmp pipes");
    fs::remove(fallback);
    return ok;
  });
}

TEST_F(PlatformPathTest, CurrentDirectoryLimit) {
  InChild([&] {
    std::string deep = dir_.string();
    while (deep.size() <= 1100) deep += "/" + std::string(60, 'd');
    fs::create_directories(deep);
    if (chdir(dir_.c_str()) != 0) return false;
    bool ok = Same(Platform_GetCurrentDirectory(), dir_.string() + "/", "short");
    if (chdir(deep.c_str()) != 0) return false;
    ok &= Same(Platform_GetCurrentDirectory(), "", "over 1024 bytes");
    return ok;
  });
}

TEST_F(PlatformPathTest, ModuleFilenames) {
  void* self = dlopen(nullptr, RTLD_LAZY);
  ASSERT_NE(self, nullptr);
  EXPECT_EQ(Platform_GetModuleFilename(self), Exe());
  dlclose(self);
  EXPECT_EQ(Platform_GetModuleFilename(nullptr), Exe());

  void* zlib = dlopen("libz.so.1", RTLD_LAZY);
  ASSERT_NE(zlib, nullptr);
  struct link_map* map = nullptr;
  ASSERT_EQ(dlinfo(zlib, RTLD_DI_LINKMAP, &map), 0);
  EXPECT_EQ(Platform_GetModuleFilename(zlib), map->l_name);
  const std::string directory = fs::path(map->l_name).parent_path().string() + "/";
  EXPECT_EQ(Platform_GetModuleDirectory(zlib), directory);
  // No product information in the library: its own folder.
  EXPECT_EQ(Platform_GetModuleLogDirectory(zlib), directory);
  dlclose(zlib);

  int notAModule = 0;
  EXPECT_EQ(Platform_GetModuleFilename(&notAModule), "");
  EXPECT_EQ(Platform_GetModuleDirectory(&notAModule), "");
}

std::string FixedLogDirectory() { return "/fixed/logs/"; }

TEST_F(PlatformPathTest, LogDirectoryOverride) {
  const AppLogDirectoryGetter current = Platform_SetAppLogDirectoryOverride(nullptr);
  ASSERT_NE(current, nullptr);
  EXPECT_EQ(Platform_SetAppLogDirectoryOverride(nullptr), current);
  EXPECT_EQ(Platform_SetAppLogDirectoryOverride(FixedLogDirectory), current);
  EXPECT_EQ(Platform_GetModuleLogDirectory(nullptr), "/fixed/logs/");
  EXPECT_EQ(Platform_SetAppLogDirectoryOverride(current), FixedLogDirectory);
  EXPECT_EQ(Platform_GetModuleLogDirectory(nullptr), current());
}

TEST(PlatformPathDeathTest, TypesOutsideTheTableAbort) {
  EXPECT_DEATH(Platform_GetSpecialPath(0), "Unsupported directory \\[type: 0\\]");
  EXPECT_DEATH(Platform_GetSpecialPath(28), "Unsupported directory \\[type: 28\\]");
}

}  // namespace
