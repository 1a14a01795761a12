#include "core/posix/credentialfile.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "core/credentials.h"
#include "core/debug.h"
#include "tests/core/test_util.h"

namespace fs = std::filesystem;

namespace {

int g_pauses = 0;
void CountPause(int) { ++g_pauses; }

using test_util::CaptureLog;
using test_util::ReadFile;

unsigned ModeOf(const fs::path& path) {
  struct stat info {};
  return stat(path.c_str(), &info) == 0 ? info.st_mode & 07777 : 0;
}

std::string Sha1Hex(const std::string& text) {
  const std::string command = "/usr/bin/python3 -c 'import hashlib,sys; print(hashlib.sha1(sys.argv[1].encode()).hexdigest())' '" +
                              text + "'";
  FILE* pipe = popen(command.c_str(), "r");
  char line[128] = {};
  if (pipe) {
    if (!fgets(line, sizeof(line), pipe)) line[0] = 0;
    pclose(pipe);
  }
  std::string digest(line);
  while (!digest.empty() && digest.back() == '\n') digest.pop_back();
  return digest;
}

class CredentialFileTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(temp_.path().empty());
    core::internal::ResetCredentialStorage();
    core::internal::SetCredentialSleep(CountPause);
    g_pauses = 0;
    ASSERT_TRUE(PlatformPosix_SetCredentialStorage(dir_.c_str()));
  }
  void TearDown() override {
    core::internal::ResetCredentialStorage();
    core::internal::SetCredentialSleep(nullptr);
  }
  fs::path FileOf(const char* target) { return core::internal::CredentialFilePath(target); }

  test_util::TempDir temp_{"credfile"};
  fs::path root_{temp_.path()};
  fs::path dir_{root_ / "store"};
};

TEST_F(CredentialFileTest, DirectoryIsSetOnceWithATrailingSlash) {
  EXPECT_EQ(core::internal::CredentialFilePath("t"), dir_.string() + "/" + Sha1Hex("t") + ".cred");
  EXPECT_FALSE(PlatformPosix_SetCredentialStorage((root_ / "other").c_str()));
  core::internal::ResetCredentialStorage();
  ASSERT_TRUE(PlatformPosix_SetCredentialStorage((dir_.string() + "\\").c_str()));
  EXPECT_EQ(core::internal::CredentialFilePath("t"), dir_.string() + "\\" + Sha1Hex("t") + ".cred");
}

TEST_F(CredentialFileTest, WithoutADirectoryEverythingFails) {
  core::internal::ResetCredentialStorage();
  EXPECT_FALSE(PlatformPosix_SetCredential("t", "u", "p"));
  EXPECT_FALSE(PlatformPosix_GetCredential("t"));
  EXPECT_FALSE(PlatformPosix_SetWebCredential(0, "h", nullptr, "u", "p"));
  EXPECT_EQ(core::internal::CredentialFilePath("t"), "");
}

TEST_F(CredentialFileTest, FileNameIsTheSha1OfTheTarget) {
  for (const std::string target : {"simple", "with space", "quelm.webget:host:8080:0002", "ünïcode"}) {
    ASSERT_TRUE(PlatformPosix_SetCredential(target.c_str(), "u", "p"));
    const std::string name = Sha1Hex(target);
    ASSERT_EQ(name.size(), 40u);
    EXPECT_TRUE(fs::exists(dir_ / (name + ".cred"))) << target;
  }
}

TEST_F(CredentialFileTest, StoresPrivateProtectedFilesAndReadsThemBack) {
  const std::string password = "s3cret pass\nwith a line break and ünïcode";
  ASSERT_TRUE(PlatformPosix_SetCredential("target", "alice", password.c_str()));
  const fs::path file = FileOf("target");
  EXPECT_EQ(ModeOf(file), 0600u);
  EXPECT_EQ(ModeOf(dir_), 0700u);
  const fs::path key = core::internal::CredentialKeyPath();
  EXPECT_EQ(key, root_ / "store.key");
  EXPECT_EQ(ModeOf(key), 0600u);

  const std::string text = ReadFile(file);
  EXPECT_EQ(text.substr(0, 6), "alice\n");
  EXPECT_EQ(text.find("s3cret"), std::string::npos) << text;
  EXPECT_EQ(text.back(), '\n');

  const auto found = PlatformPosix_GetCredential("target");
  ASSERT_TRUE(found);
  EXPECT_EQ(found->user, "alice");
  EXPECT_EQ(found->password, password);

  // Replacing keeps one file, with the new values; the key stays.
  const std::string keyText = ReadFile(key);
  ASSERT_TRUE(PlatformPosix_SetCredential("target", "bob", ""));
  EXPECT_EQ(ReadFile(key), keyText);
  const auto replaced = PlatformPosix_GetCredential("target");
  ASSERT_TRUE(replaced);
  EXPECT_EQ(replaced->user, "bob");
  EXPECT_EQ(replaced->password, "");
}

TEST_F(CredentialFileTest, PlainPasswordLineIsReadAndRewrittenProtected) {
  fs::create_directories(dir_);
  const fs::path file = FileOf("legacy");
  test_util::WriteFile(file, "carol\r\nplain-password\r\n");
  fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write);
  const auto found = PlatformPosix_GetCredential("legacy");
  ASSERT_TRUE(found);
  EXPECT_EQ(found->user, "carol");
  EXPECT_EQ(found->password, "plain-password");

  ASSERT_TRUE(PlatformPosix_SetCredential("legacy", found->user.c_str(), found->password.c_str()));
  EXPECT_EQ(ReadFile(file).find("plain-password"), std::string::npos);
  EXPECT_EQ(PlatformPosix_GetCredential("legacy")->password, "plain-password");
}

TEST_F(CredentialFileTest, OpenFileIsReadWithAWarningAndTightenedOnStore) {
  fs::create_directories(dir_);
  const fs::path file = FileOf("open");
  test_util::WriteFile(file, "dave\nhunter2\n");
  chmod(file.c_str(), 0644);
  std::optional<PlatformCredential> found;
  const std::string log = CaptureLog([&] { found = PlatformPosix_GetCredential("open"); });
  ASSERT_TRUE(found);
  EXPECT_EQ(found->password, "hunter2");
  EXPECT_NE(log.find("Permissions 0644 for '" + file.string() +
                     "' are too open. It is recommended that your credentials are not accessible by others."),
            std::string::npos)
      << log;
  ASSERT_TRUE(PlatformPosix_SetCredential("open", "dave", "hunter3"));
  EXPECT_EQ(ModeOf(file), 0600u);
}

TEST_F(CredentialFileTest, UnreadableFilesAreAbsent) {
  fs::create_directories(dir_);
  EXPECT_FALSE(PlatformPosix_GetCredential("missing"));
  test_util::WriteFile(FileOf("noline"), "just-a-user");
  EXPECT_FALSE(PlatformPosix_GetCredential("noline"));

  // A protected line that was tampered with, or moved to another target.
  ASSERT_TRUE(PlatformPosix_SetCredential("a", "u", "password"));
  std::string text = ReadFile(FileOf("a"));
  test_util::WriteFile(FileOf("b"), text);
  EXPECT_FALSE(PlatformPosix_GetCredential("b"));
  text[text.size() - 3] = text[text.size() - 3] == 'A' ? 'B' : 'A';
  test_util::WriteFile(FileOf("a"), text);
  EXPECT_FALSE(PlatformPosix_GetCredential("a"));

  // Without its key a protected line cannot be read.
  ASSERT_TRUE(PlatformPosix_SetCredential("c", "u", "password"));
  fs::remove(core::internal::CredentialKeyPath());
  EXPECT_FALSE(PlatformPosix_GetCredential("c"));
  EXPECT_EQ(g_pauses, 0);
}

TEST_F(CredentialFileTest, RemovingErasesTheFileAndFailsWhenMissing) {
  ASSERT_TRUE(PlatformPosix_SetCredential("gone", "u", "p"));
  EXPECT_TRUE(PlatformPosix_SetCredential("gone", nullptr, nullptr));
  EXPECT_FALSE(fs::exists(FileOf("gone")));
  EXPECT_FALSE(PlatformPosix_GetCredential("gone"));
  EXPECT_FALSE(PlatformPosix_SetCredential("gone", nullptr, nullptr));
}

TEST_F(CredentialFileTest, AUserNameWithALineBreakIsRefused) {
  EXPECT_FALSE(PlatformPosix_SetCredential("t", "two\nlines", "p"));
  EXPECT_FALSE(PlatformPosix_SetCredential("t", "cr\r", "p"));
  EXPECT_FALSE(fs::exists(FileOf("t")));
}

TEST_F(CredentialFileTest, OpenIsRetriedTwentyTimesThenLogged) {
  fs::create_directories(FileOf("dir"));  // a folder where the file should be
  bool stored = true;
  const std::string log = CaptureLog([&] { stored = PlatformPosix_SetCredential("dir", "u", "p"); });
  EXPECT_FALSE(stored);
  EXPECT_EQ(g_pauses, 19);
  EXPECT_NE(log.find("Retrying credential store open (dir) (" + FileOf("dir").string() + ")"), std::string::npos)
      << log;
  EXPECT_NE(log.find("Try: 19/20]"), std::string::npos);
  EXPECT_NE(log.find("Failed to open credentials file (dir) (" + FileOf("dir").string() + ")"), std::string::npos);
}

TEST_F(CredentialFileTest, ALinkInPlaceOfTheFileIsNotFollowed) {
  fs::create_directories(dir_);
  const fs::path victim = root_ / "victim";
  test_util::WriteFile(victim, "keep me");
  fs::create_symlink(victim, FileOf("link"));
  EXPECT_FALSE(PlatformPosix_SetCredential("link", "u", "p"));
  EXPECT_EQ(ReadFile(victim), "keep me");
}

TEST_F(CredentialFileTest, FilesMadeAsRootGoToTheFolderOwner) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  fs::create_directories(dir_);
  ASSERT_EQ(chown(dir_.c_str(), 65534, 65534), 0);
  ASSERT_EQ(chown(root_.c_str(), 65534, 65534), 0);
  ASSERT_TRUE(PlatformPosix_SetCredential("shared", "u", "p"));
  struct stat info {};
  ASSERT_EQ(stat(FileOf("shared").c_str(), &info), 0);
  EXPECT_EQ(info.st_uid, 65534u);
  ASSERT_EQ(stat(core::internal::CredentialKeyPath().c_str(), &info), 0);
  EXPECT_EQ(info.st_uid, 65534u);
}

TEST_F(CredentialFileTest, WebCredentialsUseTheirTargetNamesAndKindPairs) {
  ASSERT_TRUE(PlatformPosix_SetWebCredential(0, "example.com:8080", "Realm", "web", "pw"));
  EXPECT_TRUE(fs::exists(FileOf("quelm.webget:example.com:8080:Realm:0002")));
  EXPECT_TRUE(fs::exists(FileOf("quelm.webget:example.com:8080:Realm:0003")));
  ASSERT_TRUE(PlatformPosix_SetWebCredential(5, "proxy", nullptr, "px", "ppw"));
  EXPECT_TRUE(fs::exists(FileOf("quelm.webget:proxy:0005")));

  EXPECT_EQ(PlatformPosix_GetWebCredential(3, "example.com:8080", "Realm")->user, "web");
  EXPECT_EQ(PlatformPosix_GetWebCredential(1, "proxy", nullptr)->password, "ppw");  // tries 4, then 5
  EXPECT_FALSE(PlatformPosix_GetWebCredential(0, "example.com:8080", nullptr));

  // The whole host counts: a longer host is another credential.
  const std::string longHost(150, 'h');
  ASSERT_TRUE(PlatformPosix_SetWebCredential(2, (longHost + ".good").c_str(), nullptr, "u", "p"));
  EXPECT_FALSE(PlatformPosix_GetWebCredential(2, (longHost + ".evil").c_str(), nullptr));

  EXPECT_TRUE(PlatformPosix_SetWebCredential(0, "example.com:8080", "Realm", nullptr, nullptr));
  EXPECT_FALSE(fs::exists(FileOf("quelm.webget:example.com:8080:Realm:0002")));
  EXPECT_FALSE(PlatformPosix_SetWebCredential(0, "example.com:8080", "Realm", nullptr, nullptr));
}

TEST_F(CredentialFileTest, BadKindOrNullArgumentsAbort) {
  EXPECT_DEATH(PlatformPosix_SetWebCredential(6, "h", nullptr, "u", "p"),
               "Assertion failed \\(false\\) PlatformPosix_SetWebCredential: Invalid type parameter");
  EXPECT_DEATH(PlatformPosix_GetWebCredential(-1, "h", nullptr), "Invalid type parameter");
  EXPECT_DEATH(PlatformPosix_SetCredential(nullptr, "u", "p"), "Pointer is NULL");
  EXPECT_DEATH(PlatformPosix_GetWebCredential(2, nullptr, nullptr), "Pointer is NULL");
}

// Where no session bus answers, the platform operations use the file store,
// which the storage call sets up also outside command-line mode.
TEST_F(CredentialFileTest, WithoutASessionBusTheFileStoreServes) {
  core::internal::ResetCredentialStorage();
  const fs::path empty = root_ / "runtime";
  fs::create_directories(empty);
  unsetenv("DBUS_SESSION_BUS_ADDRESS");
  setenv("XDG_RUNTIME_DIR", empty.c_str(), 1);
  ASSERT_EQ(Debug_Flags() & core::debug_flags::kCmdline, 0u);
  Platform_SetCredentialStorage(dir_.c_str());
  ASSERT_TRUE(Platform_SetCredential("nobus", "erin", "pw"));
  EXPECT_TRUE(fs::exists(FileOf("nobus")));
  EXPECT_EQ(Platform_GetCredential("nobus")->user, "erin");
  ASSERT_TRUE(Platform_SetWebCredential(0, "host:8080", nullptr, "w", "x"));
  EXPECT_TRUE(fs::exists(FileOf("quelm.webget:host:8080:0003")));
  EXPECT_EQ(Platform_GetWebCredential(0, "host:8080", nullptr)->password, "x");
  EXPECT_TRUE(Platform_SetCredential("nobus", nullptr, nullptr));
}

}  // namespace
