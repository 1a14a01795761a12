#include "core/credentials.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "core/debug.h"
#include "core/posix/credentialfile.h"

extern char** environ;

namespace fs = std::filesystem;

namespace {

// What a command prints, and whether it exited with 0.
bool Shell(const std::string& command, std::string* out = nullptr) {
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return false;
  std::string text;
  char buffer[512];
  size_t n = 0;
  while ((n = fread(buffer, 1, sizeof(buffer), pipe)) > 0) text.append(buffer, n);
  const int status = pclose(pipe);
  if (out) *out = text;
  return status == 0;
}

std::string Quote(const std::string& text) {
  std::string quoted = "'";
  for (char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

// secret-tool as the oracle: the secret stored under the attributes.
std::optional<std::string> Lookup(const std::string& attributes) {
  std::string out;
  if (!Shell("secret-tool lookup " + attributes + " 2>/dev/null", &out)) return std::nullopt;
  return out;
}
// Every matching item's attributes as secret-tool prints them.
std::string Search(const std::string& attributes) {
  std::string out;
  Shell("secret-tool search --all " + attributes + " 2>&1", &out);
  return out;
}
int Count(const std::string& text, const std::string& needle) {
  int n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

// A private session bus with an unlocked keyring, for the whole suite:
// dbus-run-session runs until the test closes its input.
class SecretServiceTest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    Debug_SetFlags(Debug_Flags() & ~core::debug_flags::kCmdline);
    dir_ = fs::path(testing::TempDir()) / ("secrets-" + std::to_string(getpid()));
    fs::remove_all(dir_);
    for (const char* sub : {"home", "run", "data", "config", "cache"}) fs::create_directories(dir_ / sub);
    fs::permissions(dir_ / "run", fs::perms::owner_all);
    const fs::path address = dir_ / "address";
    if (!Shell("command -v dbus-run-session && command -v gnome-keyring-daemon && command -v secret-tool")) {
      reason_ = "dbus-run-session, gnome-keyring-daemon or secret-tool is not installed";
      return;
    }
    int input[2];
    if (pipe2(input, O_CLOEXEC) != 0) return;
    const std::string script =
        "exec dbus-run-session -- sh -c 'echo | gnome-keyring-daemon --unlock --components=secrets >/dev/null "
        "2>&1; echo \"$DBUS_SESSION_BUS_ADDRESS\" > \"$0.tmp\" && mv \"$0.tmp\" \"$0\"; exec cat >/dev/null' " +
        Quote(address.string()) + " 2>/dev/null";
    std::vector<std::string> env = {"HOME=" + (dir_ / "home").string(),
                                    "XDG_RUNTIME_DIR=" + (dir_ / "run").string(),
                                    "XDG_DATA_HOME=" + (dir_ / "data").string(),
                                    "XDG_CONFIG_HOME=" + (dir_ / "config").string(),
                                    "XDG_CACHE_HOME=" + (dir_ / "cache").string(),
                                    "PATH=" + std::string(getenv("PATH") ? getenv("PATH") : "/usr/bin:/bin")};
    std::vector<char*> envp;
    for (std::string& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string shell = "/bin/sh", dashC = "-c", body = script;
    char* argv[] = {shell.data(), dashC.data(), body.data(), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, input[0], 0);
    const int spawned = posix_spawn(&bus_pid_, "/bin/sh", &actions, nullptr, argv, envp.data());
    posix_spawn_file_actions_destroy(&actions);
    close(input[0]);
    if (spawned != 0) {
      close(input[1]);
      bus_pid_ = -1;
      reason_ = "could not start dbus-run-session";
      return;
    }
    bus_input_ = input[1];
    for (int i = 0; i < 1000 && !fs::exists(address); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::string text;
    std::getline(std::ifstream(address), text);
    if (text.empty()) {
      reason_ = "the session bus did not start";
      return;
    }
    setenv("DBUS_SESSION_BUS_ADDRESS", text.c_str(), 1);
    // The keyring answers when an item stored here reads back through secret-tool.
    if (!Platform_SetCredential("kl.test.probe", "probe", "probe-secret") ||
        Lookup("service kl.test.probe") != "probe-secret") {
      reason_ = "the Secret Service does not answer on the test bus";
      return;
    }
    Platform_SetCredential("kl.test.probe", nullptr, nullptr);
    available_ = true;
  }
  static void TearDownTestSuite() {
    if (bus_input_ >= 0) close(bus_input_);
    if (bus_pid_ > 0) {
      int status = 0;
      for (int i = 0; i < 500 && waitpid(bus_pid_, &status, WNOHANG) == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      kill(bus_pid_, SIGKILL);
      waitpid(bus_pid_, &status, 0);
    }
    unsetenv("DBUS_SESSION_BUS_ADDRESS");
    // The keyring daemon may still be removing its own files in there.
    std::error_code error;
    for (int i = 0; i < 50; ++i) {
      fs::remove_all(dir_, error);
      if (!error) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  void SetUp() override {
    if (!available_) GTEST_SKIP() << "Secret Service not available here: " << reason_;
  }

  static fs::path dir_;
  static pid_t bus_pid_;
  static int bus_input_;
  static bool available_;
  static std::string reason_;
};
fs::path SecretServiceTest::dir_;
pid_t SecretServiceTest::bus_pid_ = -1;
int SecretServiceTest::bus_input_ = -1;
bool SecretServiceTest::available_ = false;
std::string SecretServiceTest::reason_ = "not started";

TEST_F(SecretServiceTest, GenericCredentialIsOneItemPerTarget) {
  ASSERT_TRUE(Platform_SetCredential("kl.test.generic", "alice", "pw one"));
  EXPECT_EQ(Lookup("service kl.test.generic"), "pw one");
  EXPECT_NE(Search("service kl.test.generic").find("attribute.account = alice"), std::string::npos);
  auto found = Platform_GetCredential("kl.test.generic");
  ASSERT_TRUE(found);
  EXPECT_EQ(found->user, "alice");
  EXPECT_EQ(found->password, "pw one");

  // Storing again replaces account and password; no second item is left.
  ASSERT_TRUE(Platform_SetCredential("kl.test.generic", "bob", "pw two"));
  const std::string items = Search("service kl.test.generic");
  EXPECT_EQ(Count(items, "attribute.service = kl.test.generic"), 1) << items;
  EXPECT_NE(items.find("attribute.account = bob"), std::string::npos);
  found = Platform_GetCredential("kl.test.generic");
  ASSERT_TRUE(found);
  EXPECT_EQ(found->user, "bob");
  EXPECT_EQ(found->password, "pw two");

  EXPECT_TRUE(Platform_SetCredential("kl.test.generic", nullptr, nullptr));
  EXPECT_FALSE(Lookup("service kl.test.generic"));
  EXPECT_FALSE(Platform_GetCredential("kl.test.generic"));
  // Removing what does not exist fails.
  EXPECT_FALSE(Platform_SetCredential("kl.test.generic", nullptr, nullptr));
  EXPECT_FALSE(Platform_SetCredential("kl.test.never", nullptr, nullptr));
}

TEST_F(SecretServiceTest, WebKindZeroStoresHttpAndHttpsAndReadsHttp) {
  ASSERT_TRUE(Platform_SetWebCredential(3, "example.com:8080", "Realm", "secure", "https-pw"));
  ASSERT_TRUE(Platform_SetWebCredential(0, "example.com:8080", "Realm", "web", "web-pw"));
  EXPECT_EQ(Lookup("protocol http server example.com port 8080 domain Realm"), "web-pw");
  EXPECT_EQ(Lookup("protocol https server example.com port 8080 domain Realm"), "web-pw");
  const std::string items = Search("server example.com port 8080");
  EXPECT_EQ(Count(items, "attribute.server = example.com"), 2) << items;
  EXPECT_EQ(Count(items, "attribute.user = web"), 2);
  EXPECT_EQ(Count(items, "attribute.authtype = default"), 2);

  ASSERT_TRUE(Platform_SetWebCredential(3, "example.com:8080", "Realm", "secure", "only-https"));
  auto found = Platform_GetWebCredential(0, "example.com:8080", "Realm");
  ASSERT_TRUE(found);
  EXPECT_EQ(found->user, "web");
  EXPECT_EQ(found->password, "web-pw");
  EXPECT_EQ(Platform_GetWebCredential(3, "example.com:8080", "Realm")->password, "only-https");
  // Without a realm any realm matches; another realm does not.
  EXPECT_TRUE(Platform_GetWebCredential(2, "example.com:8080", nullptr));
  EXPECT_FALSE(Platform_GetWebCredential(2, "example.com:8080", "Other"));
  EXPECT_FALSE(Platform_GetWebCredential(2, "example.com", "Realm"));  // port 80

  EXPECT_TRUE(Platform_SetWebCredential(0, "example.com:8080", "Realm", nullptr, nullptr));
  EXPECT_FALSE(Lookup("server example.com port 8080"));
  EXPECT_FALSE(Platform_SetWebCredential(0, "example.com:8080", "Realm", nullptr, nullptr));
}

TEST_F(SecretServiceTest, ProxyKindsAndPortForms) {
  ASSERT_TRUE(Platform_SetWebCredential(1, "proxy.local:08080", nullptr, "px", "proxy-pw"));
  EXPECT_EQ(Lookup("protocol http-proxy server proxy.local port 8080"), "proxy-pw");
  EXPECT_EQ(Lookup("protocol https-proxy server proxy.local port 8080"), "proxy-pw");
  EXPECT_EQ(Platform_GetWebCredential(4, "proxy.local:0x1f90", nullptr)->user, "px");
  EXPECT_EQ(Platform_GetWebCredential(1, "proxy.local:8080", nullptr)->password, "proxy-pw");
  EXPECT_FALSE(Platform_SetWebCredential(4, "proxy.local:80a", nullptr, "px", "pw"));
  EXPECT_FALSE(Platform_GetWebCredential(4, "proxy.local:", nullptr));
  EXPECT_TRUE(Platform_SetWebCredential(1, "proxy.local:8080", nullptr, nullptr, nullptr));
  EXPECT_FALSE(Platform_GetWebCredential(5, "proxy.local:8080", nullptr));
}

TEST_F(SecretServiceTest, TheWholeHostIsCompared) {
  const std::string prefix(150, 'h');
  ASSERT_TRUE(Platform_SetWebCredential(2, (prefix + ".good.example").c_str(), nullptr, "u", "p"));
  EXPECT_TRUE(Platform_GetWebCredential(2, (prefix + ".good.example").c_str(), nullptr));
  EXPECT_FALSE(Platform_GetWebCredential(2, (prefix + ".evil.example").c_str(), nullptr));
  EXPECT_TRUE(Platform_SetWebCredential(2, (prefix + ".good.example").c_str(), nullptr, nullptr, nullptr));
}

TEST_F(SecretServiceTest, InteropCopiesOnlyWhatFits) {
  ASSERT_TRUE(Platform_SetCredential("kl.test.interop", "user-name", "password-text"));
  char user[64];
  char password[64];
  EXPECT_TRUE(Platform_GetCredentialInterop("kl.test.interop", user, sizeof(user), password, sizeof(password)));
  EXPECT_STREQ(user, "user-name");
  EXPECT_STREQ(password, "password-text");
  char small[5];
  EXPECT_FALSE(Platform_GetCredentialInterop("kl.test.interop", user, sizeof(user), small, sizeof(small)));
  EXPECT_STREQ(small, "pass");
  EXPECT_FALSE(Platform_GetCredentialInterop("kl.test.none", user, sizeof(user), password, sizeof(password)));
  EXPECT_STREQ(user, "");
  EXPECT_STREQ(password, "");
  ASSERT_TRUE(Platform_SetWebCredential(3, "interop.example", nullptr, "w", "x"));
  EXPECT_TRUE(Platform_GetWebCredentialInterop(3, "interop.example:80", nullptr, user, sizeof(user), password,
                                               sizeof(password)));
  EXPECT_STREQ(password, "x");
  Platform_SetWebCredential(3, "interop.example", nullptr, nullptr, nullptr);
  Platform_SetCredential("kl.test.interop", nullptr, nullptr);
}

TEST_F(SecretServiceTest, CommandLineModeUsesTheFileStoreInstead) {
  const fs::path store = dir_ / "store";
  core::internal::ResetCredentialStorage();
  const uint32_t flags = Debug_Flags();
  Debug_SetFlags(flags | core::debug_flags::kCmdline);
  Platform_SetCredentialStorage(store.c_str());
  const bool stored = Platform_SetCredential("kl.test.file", "f", "file-pw");
  const auto found = Platform_GetCredential("kl.test.file");
  Debug_SetFlags(flags);
  EXPECT_TRUE(stored);
  EXPECT_TRUE(fs::exists(core::internal::CredentialFilePath("kl.test.file")));
  EXPECT_FALSE(Lookup("service kl.test.file"));
  ASSERT_TRUE(found);
  EXPECT_EQ(found->password, "file-pw");
  // Outside command-line mode the keyring serves again.
  EXPECT_FALSE(Platform_GetCredential("kl.test.file"));
  core::internal::ResetCredentialStorage();
}

TEST(WebHostTest, SplitsHostAndPort) {
  struct Case {
    const char* text;
    bool valid;
    const char* host;
    int port;
  };
  const Case cases[] = {
      {"example.com", true, "example.com", 80},
      {"example.com:8080", true, "example.com", 8080},
      {"example.com:08080", true, "example.com", 8080},  // leading zero before 8: decimal
      {"example.com:010", true, "example.com", 8},       // leading zero, octal digits
      {"example.com:0x1F90", true, "example.com", 8080},
      {"[::1]:8443", true, "::1", 8443},
      {"[::1]", true, "::1", 80},
      {"fe80::1", true, "fe80::1", 80},
      {"example.com:", false, "", 0},
      {"example.com:http", false, "", 0},
      {"example.com:80x", false, "", 0},
      {"example.com:0", false, "", 0},
      {"example.com:65536", false, "", 0},
      {"example.com:0x", false, "", 0},
      {":8080", false, "", 0},
      {"", false, "", 0},
      {"[::1]x", false, "", 0},
  };
  for (const Case& c : cases) {
    const auto where = core::internal::SplitWebHost(c.text);
    ASSERT_EQ(where.has_value(), c.valid) << c.text;
    if (!where) continue;
    EXPECT_EQ(where->host, c.host) << c.text;
    EXPECT_EQ(where->port, c.port) << c.text;
  }
}

TEST(CredentialsDeathTest, BadKindsAndNullArgumentsAbort) {
  EXPECT_DEATH(Platform_SetWebCredential(6, "h", nullptr, "u", "p"),
               "Assertion failed \\(false\\) Platform_SetWebCredential: Invalid type parameter");
  EXPECT_DEATH(Platform_GetWebCredential(-1, "h", nullptr),
               "Assertion failed \\(false\\) FindWebCredential: Invalid type parameter");
  EXPECT_DEATH(Platform_SetCredential(nullptr, "u", "p"), "Pointer is NULL");
  EXPECT_DEATH(Platform_GetCredential(nullptr), "Pointer is NULL");
  EXPECT_DEATH(Platform_SetWebCredential(2, nullptr, nullptr, "u", "p"), "Pointer is NULL");
}

}  // namespace
