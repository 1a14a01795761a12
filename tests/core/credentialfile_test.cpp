#include "core/posix/credentialfile.h"

#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <vector>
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
  test_util::WriteFile(dir_, "a file where the folder should be");
  bool stored = true;
  const std::string log = CaptureLog([&] { stored = PlatformPosix_SetCredential("dir", "u", "p"); });
  EXPECT_FALSE(stored);
  EXPECT_EQ(g_pauses, 19);
  EXPECT_NE(log.find("Retrying credential store open (dir) (" + FileOf("dir").string() + ")"), std::string::npos)
      << log;
  EXPECT_NE(log.find("Try: 19/20]"), std::string::npos);
  EXPECT_NE(log.find("Failed to open credentials file (dir) (" + FileOf("dir").string() + ")"), std::string::npos);
}

// Whatever is planted at a file's name in place of a plain file (a FIFO
// would block every later call) is refused at once, with a log line, and
// left as it is.
TEST_F(CredentialFileTest, EntriesThatAreNoPlainFilesAreRefusedAtOnce) {
  fs::create_directories(dir_);
  const fs::path victim = root_ / "victim";
  test_util::WriteFile(victim, "someone\nelse\n");
  const fs::path key = core::internal::CredentialKeyPath();
  struct Case {
    const char* label;
    bool atKey;
    std::function<void(const fs::path&)> plant;
  };
  const std::vector<Case> cases = {
      {"fifo", false, [](const fs::path& p) { ASSERT_EQ(mkfifo(p.c_str(), 0600), 0); }},
      {"symlink", false, [&](const fs::path& p) { fs::create_symlink(victim, p); }},
      {"dangling symlink", false, [&](const fs::path& p) { fs::create_symlink(root_ / "nothing", p); }},
      {"folder", false, [](const fs::path& p) { fs::create_directory(p); }},
      {"fifo key", true, [](const fs::path& p) { ASSERT_EQ(mkfifo(p.c_str(), 0600), 0); }},
      {"symlink key", true, [&](const fs::path& p) { fs::create_symlink(victim, p); }},
  };
  alarm(60);  // a call that blocks on a FIFO ends the test
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const fs::path file = FileOf("t");
    fs::remove_all(file);
    fs::remove_all(key);
    if (c.atKey) {
      // A sealed line made with a key that is gone, then the key replaced.
      ASSERT_TRUE(PlatformPosix_SetCredential("t", "u", "p"));
      fs::remove(key);
    }
    c.plant(c.atKey ? key : file);
    g_pauses = 0;
    std::optional<PlatformCredential> found;
    bool stored = true;
    bool removed = true;
    const std::string log = CaptureLog([&] {
      found = PlatformPosix_GetCredential("t");
      stored = PlatformPosix_SetCredential("t", "u", "new");
      if (!c.atKey) removed = PlatformPosix_SetCredential("t", nullptr, nullptr);
    });
    EXPECT_FALSE(found);
    EXPECT_FALSE(stored);
    if (!c.atKey) {
      EXPECT_FALSE(removed);
    }
    EXPECT_EQ(g_pauses, 0);
    EXPECT_NE(log.find("is not a regular file; refused"), std::string::npos) << log;
    EXPECT_TRUE(fs::is_symlink(c.atKey ? key : file) || fs::exists(c.atKey ? key : file));
    EXPECT_EQ(ReadFile(victim), "someone\nelse\n");
  }
  alarm(0);
}

// The name is replaced, never written through: a file elsewhere that is
// linked to it keeps its content, mode and owner (also when root writes).
TEST_F(CredentialFileTest, AHardLinkedNameIsReplacedNotWrittenThrough) {
  fs::create_directories(dir_);
  const fs::path victim = root_ / "victim";
  test_util::WriteFile(victim, "keep me\n");
  ASSERT_EQ(chmod(victim.c_str(), 0600), 0);
  fs::create_hard_link(victim, FileOf("linked"));
  if (geteuid() == 0) {
    ASSERT_EQ(chown(dir_.c_str(), 65534, 65534), 0);  // files go to the folder's owner
  }
  struct stat before {};
  ASSERT_EQ(stat(victim.c_str(), &before), 0);

  ASSERT_TRUE(PlatformPosix_SetCredential("linked", "u", "p"));
  struct stat after {};
  ASSERT_EQ(stat(victim.c_str(), &after), 0);
  EXPECT_EQ(ReadFile(victim), "keep me\n");
  EXPECT_EQ(after.st_uid, before.st_uid);
  EXPECT_EQ(after.st_mode, before.st_mode);
  EXPECT_EQ(after.st_nlink, 1u);
  EXPECT_EQ(PlatformPosix_GetCredential("linked")->password, "p");
  // No temporary file is left beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1);
}

// A file that another user may have written is refused with a log line; a
// key file not ours alone is neither used to seal nor replaced.
TEST_F(CredentialFileTest, FilesWritableByOthersAreRefused) {
  fs::create_directories(dir_);
  for (mode_t mode : {0620, 0602, 0666}) {
    SCOPED_TRACE(mode);
    test_util::WriteFile(FileOf("loose"), "mallory\nplanted\n");
    ASSERT_EQ(chmod(FileOf("loose").c_str(), mode), 0);
    std::optional<PlatformCredential> found;
    const std::string log = CaptureLog([&] { found = PlatformPosix_GetCredential("loose"); });
    EXPECT_FALSE(found);
    EXPECT_NE(log.find("Credentials file '" + FileOf("loose").string() + "' is owned by user"), std::string::npos)
        << log;
  }
  ASSERT_TRUE(PlatformPosix_SetCredential("sealed", "u", "p"));
  const fs::path key = core::internal::CredentialKeyPath();
  const std::string keyText = ReadFile(key);
  for (mode_t mode : {0660, 0606}) {
    SCOPED_TRACE(mode);
    ASSERT_EQ(chmod(key.c_str(), mode), 0);
    std::optional<PlatformCredential> found;
    bool stored = true;
    const std::string log = CaptureLog([&] {
      found = PlatformPosix_GetCredential("sealed");
      stored = PlatformPosix_SetCredential("other", "u", "p");
    });
    EXPECT_FALSE(found);
    EXPECT_FALSE(stored);
    EXPECT_FALSE(fs::exists(FileOf("other")));
    EXPECT_EQ(ReadFile(key), keyText);
    EXPECT_NE(log.find("Credentials key file '" + key.string() + "' is owned by user"), std::string::npos) << log;
  }
}

// Files of another user: as root, one that is neither root's nor the store
// folder owner's; as an ordinary user ("nobody", in a child), root's.
TEST_F(CredentialFileTest, FilesOfAnotherUserAreRefused) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to make files of another user";
  fs::create_directories(dir_);
  test_util::WriteFile(FileOf("foreign"), "mallory\nplanted\n");
  ASSERT_EQ(chown(FileOf("foreign").c_str(), 65534, 65534), 0);
  EXPECT_FALSE(PlatformPosix_GetCredential("foreign"));
  EXPECT_FALSE(PlatformPosix_SetCredential("foreign", "u", "p"));
  EXPECT_EQ(ReadFile(FileOf("foreign")), "mallory\nplanted\n");

  ASSERT_TRUE(PlatformPosix_SetCredential("sealed", "u", "p"));
  const fs::path key = core::internal::CredentialKeyPath();
  ASSERT_EQ(chown(key.c_str(), 65534, 65534), 0);
  EXPECT_FALSE(PlatformPosix_GetCredential("sealed"));
  EXPECT_FALSE(PlatformPosix_SetCredential("new", "u", "p"));
  EXPECT_FALSE(fs::exists(FileOf("new")));
  ASSERT_EQ(chown(key.c_str(), 0, 0), 0);

  // The same store seen by an ordinary user that owns the folders: root's
  // files in it (readable by everyone) are someone else's.
  ASSERT_EQ(chown(root_.c_str(), 65534, 65534), 0);
  ASSERT_EQ(chown(dir_.c_str(), 65534, 65534), 0);
  ASSERT_EQ(chmod(key.c_str(), 0644), 0);
  test_util::WriteFile(FileOf("rootfile"), "root\nplain\n");
  ASSERT_EQ(chmod(FileOf("rootfile").c_str(), 0644), 0);
  test_util::WriteFile(FileOf("rootonly"), "root\nplain\n");
  ASSERT_EQ(chmod(FileOf("rootonly").c_str(), 0600), 0);
  EXPECT_EXIT(
      {
        if (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0) _exit(1);
        int faults = 0;
        if (PlatformPosix_GetCredential("rootfile")) faults |= 2;
        if (PlatformPosix_SetCredential("mine", "u", "p")) faults |= 4;  // would seal with root's key
        if (access(FileOf("mine").c_str(), F_OK) == 0) faults |= 8;
        g_pauses = 0;
        if (PlatformPosix_GetCredential("rootonly") || g_pauses != 0) faults |= 16;  // refused, not retried
        _exit(faults);
      },
      testing::ExitedWithCode(0), "");
}

// Every line that carries the marker is sealed: one that does not open is
// no credential, never a plain password.
TEST_F(CredentialFileTest, DamagedSealedLinesAreAbsent) {
  fs::create_directories(dir_);
  ASSERT_TRUE(PlatformPosix_SetCredential("good", "u", "p"));  // a key exists
  const std::string shortBody = "AAAAAAAAAAAAAAAAAAAA";          // 15 bytes, below nonce and tag
  for (const std::string& line : std::vector<std::string>{"{aes-256-gcm:2}", "{aes-256-gcm:2}!!!!not base64", "{aes-256-gcm:2}" + shortBody,
                                 "{aes-256-gcm}", "{aes-256-gcm}%%%", "{aes-256-gcm}" + shortBody,
                                 "{aes-256-gcm:7}" + shortBody + shortBody}) {
    SCOPED_TRACE(line);
    test_util::WriteFile(FileOf("damaged"), "u\n" + line + "\n");
    ASSERT_EQ(chmod(FileOf("damaged").c_str(), 0600), 0);
    EXPECT_FALSE(PlatformPosix_GetCredential("damaged"));
  }
}

// AES-256-GCM of python3-cryptography over the store's key: "seal" or
// "open" data with the additional data given in hex.
std::string GcmOracle(const std::string& mode, const fs::path& key, const std::string& boundHex,
                      const std::string& data) {
  test_util::TempDir dir("gcm");
  const std::string script = dir.Path("gcm.py");
  test_util::WriteFile(script,
                       "import base64, os, sys\n"
                       "from cryptography.hazmat.primitives.ciphers.aead import AESGCM\n"
                       "mode, keyfile, bound, data = sys.argv[1:5]\n"
                       "aead = AESGCM(bytes.fromhex(open(keyfile).read().strip()))\n"
                       "bound = bytes.fromhex(bound)\n"
                       "if mode == 'seal':\n"
                       "    n = os.urandom(12)\n"
                       "    print(base64.b64encode(n + aead.encrypt(n, data.encode(), bound)).decode())\n"
                       "else:\n"
                       "    b = base64.b64decode(data)\n"
                       "    print(aead.decrypt(b[:12], b[12:], bound).decode())\n");
  std::string out = test_util::Shell(std::string(test_util::kPython) + " " + script + " " + mode + " '" +
                                     key.string() + "' '" + boundHex + "' '" + data + "'");
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// The user line is bound into the seal: a line moved under another user
// name does not open. Lines sealed over the target alone still read.
TEST_F(CredentialFileTest, TheSealBindsTheUserNameAndOlderLinesStillRead) {
  ASSERT_TRUE(PlatformPosix_SetCredential("target", "alice", "wonderland"));
  const fs::path key = core::internal::CredentialKeyPath();
  const std::string text = ReadFile(FileOf("target"));
  const std::string line = text.substr(6, text.size() - 7);
  ASSERT_TRUE(line.starts_with("{aes-256-gcm:2}")) << line;
  EXPECT_EQ(GcmOracle("open", key, test_util::Hex(std::string("target\0alice", 12)), line.substr(15)), "wonderland");

  test_util::WriteFile(FileOf("target"), "mallory\n" + line + "\n");
  EXPECT_FALSE(PlatformPosix_GetCredential("target"));

  const std::string older = GcmOracle("seal", key, test_util::Hex("legacy"), "old secret");
  ASSERT_FALSE(older.empty());
  test_util::WriteFile(FileOf("legacy"), "bob\n{aes-256-gcm}" + older + "\n");
  ASSERT_EQ(chmod(FileOf("legacy").c_str(), 0600), 0);
  const auto found = PlatformPosix_GetCredential("legacy");
  ASSERT_TRUE(found);
  EXPECT_EQ(found->user, "bob");
  EXPECT_EQ(found->password, "old secret");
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
