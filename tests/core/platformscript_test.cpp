#include "core/platformscript.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "build/core/_platform.h"
#include "core/coreinterop.h"
#include "core/debug.h"
#include "core/dictionary.h"
#include "core/hash.h"
#include "core/posix/credentialfile.h"
#include "core/shell.h"
#include "tests/core/test_util.h"

extern char** environ;

namespace fs = std::filesystem;

namespace {

using test_util::CaptureLog;

// One call of QVX.Platform as the interop core hands it over.
struct Call : test_util::ScriptCall {
  using ScriptCall::ScriptCall;
  Call& With(const char* key, const char* value) {
    Dictionary_AddString(args, key, value, nullptr);
    return *this;
  }
  Call& With(const char* key, const std::string& value) { return With(key, value.c_str()); }
  Call& With(const char* key, double value) {
    Dictionary_AddFloat(args, key, value, nullptr);
    return *this;
  }
  Call& With(const char* key, bool value) {
    Dictionary_AddBoolean(args, key, value, nullptr);
    return *this;
  }
  bool Run() { return Platform_Invoke(nullptr, args, result); }
  bool Boolean() { return Dictionary_GetBooleanByKey(result, "returnValue").value_or(false); }
  std::string String(const char* key = "returnValue") { return Dictionary_GetStringByKey(result, key).value_or("?"); }
  int64_t Int() {
    int64_t v = -999;
    Dictionary_GetInt64ByKey(result, "returnValue", &v);
    return v;
  }
};

class PlatformScriptTest : public testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(temp_.path().empty()); }
  test_util::TempDir temp_{"platformscript"};
  fs::path dir_{temp_.path()};
};

TEST_F(PlatformScriptTest, TheCoreProviderOffersTheClassWithThisDispatcher) {
  char id[64] = "x";
  InteropInvokeFunction invoke = nullptr;
  InteropReleaseFunction release = nullptr;
  InteropProcessFunction process = nullptr;
  void* context = nullptr;
  ASSERT_TRUE(CoreInterop_CreateInstance("QVX.Platform", id, sizeof(id), nullptr, nullptr, &invoke, &release,
                                         &process, &context));
  EXPECT_EQ(invoke, &Platform_Invoke);
  EXPECT_EQ(release, nullptr);
  EXPECT_EQ(process, nullptr);
  EXPECT_EQ(context, nullptr);
}

TEST_F(PlatformScriptTest, SystemFactsAndConversions) {
  {
    Call c("getShortName");
    ASSERT_TRUE(c.Run());
    EXPECT_EQ(c.String(), "linux");
  }
  {
    Call c("getModuleDistribution");
    ASSERT_TRUE(c.Run());
    EXPECT_EQ(c.String(), "linux64");
  }
  {
    Call c("getBitness");
    ASSERT_TRUE(c.Run());
    EXPECT_EQ(c.Int(), 64);
  }
  {
    Call c("getCurrentProcessId");
    ASSERT_TRUE(c.Run());
    EXPECT_EQ(c.Int(), getpid());
  }
  {
    Call c("getProcessPath");
    ASSERT_TRUE(c.With("id", static_cast<double>(getpid())).Run());
    EXPECT_EQ(c.String(), fs::read_symlink("/proc/self/exe").string());
  }
  for (const char* method : {"getName", "getUserName", "getUserLanguage", "getUserCountry", "getSystemTheme"}) {
    Call c(method);
    ASSERT_TRUE(c.Run()) << method;
    EXPECT_NE(c.String(), "?") << method;
  }
  {
    Call c("timeToRFC1123");
    ASSERT_TRUE(c.With("date", 784111777.0).Run());
    EXPECT_EQ(c.String(), "Sun, 06 Nov 1994 08:49:37 GMT");
  }
  {
    Call c("translateError");
    ASSERT_TRUE(c.With("error", 100000.0 + ENOENT).Run());
    EXPECT_EQ(c.String(), "Missing");
  }
}

TEST_F(PlatformScriptTest, AccessAndEnvironment) {
  const fs::path file = dir_ / "file";
  std::ofstream(file) << "x";
  struct Case {
    std::string path;
    int permissions;
    bool recurse;
    bool answer;
  };
  const Case cases[] = {
      {file.string(), 1, false, true},
      {file.string(), 3, false, true},
      {(dir_ / "missing/deeper").string(), 2, true, true},  // climbs to the nearest folder
      {(dir_ / "missing").string(), 1, false, false},
  };
  for (const Case& k : cases) {
    Call c("access");
    ASSERT_TRUE(c.With("path", k.path).With("permissions", static_cast<double>(k.permissions)).With("recurse", k.recurse).Run());
    EXPECT_EQ(c.Boolean(), k.answer) << k.path;
  }

  const char* name = "KL_PLATFORMSCRIPT_TEST";
  {
    Call c("setEnvironmentVariable");
    ASSERT_TRUE(c.With("name", name).With("value", "a value").Run());
    EXPECT_TRUE(c.Boolean());
  }
  {
    Call c("getEnvironmentVariable");
    ASSERT_TRUE(c.With("name", name).Run());
    EXPECT_EQ(c.String(), "a value");
  }
  {
    Call c("unsetEnvironmentVariable");
    ASSERT_TRUE(c.With("name", name).Run());
    EXPECT_TRUE(c.Boolean());
    EXPECT_EQ(getenv(name), nullptr);
  }
}

TEST_F(PlatformScriptTest, ProcessesWindowsAndShellOpen) {
  {
    Call c("findProcess");
    ASSERT_TRUE(c.With("path", "no-such-process-kl-*").Run());
    EXPECT_EQ(c.Int(), -1);
  }
  {
    Call c("findWindow");
    ASSERT_TRUE(c.With("caption", "no such window").With("className", "none").With("searchOnlyVisible", true).Run());
    EXPECT_FALSE(c.Boolean());
  }

  std::string sleep = "/bin/sleep", seconds = "30";
  char* argv[] = {sleep.data(), seconds.data(), nullptr};
  pid_t child = -1;
  ASSERT_EQ(posix_spawn(&child, "/bin/sleep", nullptr, nullptr, argv, environ), 0);
  {
    Call c("terminateProcess");
    ASSERT_TRUE(c.With("id", static_cast<double>(child)).Run());
    EXPECT_TRUE(c.Boolean());
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFSIGNALED(status));

  // An executable file is started itself; "arguments" may be left out.
  const fs::path marker = dir_ / "ran";
  const fs::path script = dir_ / "open me.sh";
  std::ofstream(script) << "#!/bin/sh\ntouch '" << marker.string() << "'\n";
  fs::permissions(script, fs::perms::owner_all);
  {
    Call c("shellOpen");
    ASSERT_TRUE(c.With("path", script.string()).Run());
    EXPECT_TRUE(c.Boolean());
  }
  for (int i = 0; i < 500 && !fs::exists(marker); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(fs::exists(marker));
  {
    Call c("shellOpen");
    const std::string log = CaptureLog([&] { EXPECT_FALSE(c.Run()); });
    EXPECT_FALSE(c.HasAnswer());
    EXPECT_NE(log.find("Parameter missing (Platform.shellOpen::path)"), std::string::npos) << log;
  }
}

bool g_rebooted = false;
bool FakeReboot() {
  g_rebooted = true;
  return true;
}

TEST_F(PlatformScriptTest, RebootShortcutsAndServicesNotBuilt) {
  const auto previous = core::internal::SetRebootFunction(FakeReboot);
  {
    Call c("reboot");
    ASSERT_TRUE(c.Run());
    EXPECT_TRUE(c.Boolean());
    EXPECT_TRUE(g_rebooted);
  }
  core::internal::SetRebootFunction(previous);
  {
    Call c("createShortcut");
    ASSERT_TRUE(c.With("executable", "/bin/true").With("parameter", "").With("iconId", 0.0).With("location", temp_.Path("shortcut"))
                    .With("description", "d").With("iconLocation", "").With("flags", 0.0).Run());
    EXPECT_FALSE(c.Boolean());
  }
  {
    Call c("removeShortcut");
    ASSERT_TRUE(c.With("location", temp_.Path("shortcut")).With("description", "d").Run());
    EXPECT_FALSE(c.Boolean());
  }
}

TEST_F(PlatformScriptTest, UnknownMethodHashFails) {
  Call c("noSuchMethod");
  EXPECT_FALSE(c.Run());
  EXPECT_FALSE(c.HasAnswer());
}

// Credentials through the file store (command-line mode), so that no
// session bus is needed here.
class PlatformScriptCredentialTest : public PlatformScriptTest {
 protected:
  void SetUp() override {
    PlatformScriptTest::SetUp();
    flags_ = Debug_Flags();
    Debug_SetFlags(flags_ | core::debug_flags::kCmdline);
    core::internal::ResetCredentialStorage();
    PlatformPosix_SetCredentialStorage((dir_ / "store").c_str());
  }
  void TearDown() override {
    core::internal::ResetCredentialStorage();
    Debug_SetFlags(flags_);
    PlatformScriptTest::TearDown();
  }
  uint32_t flags_ = 0;
};

TEST_F(PlatformScriptCredentialTest, GenericCredentials) {
  {
    Call c("getCredential");
    ASSERT_TRUE(c.With("target", "unknown").Run());
    EXPECT_TRUE(c.HasAnswer());
    EXPECT_FALSE(c.Boolean());
    EXPECT_EQ(c.String("username"), "");
    EXPECT_EQ(c.String("password"), "");
  }
  {
    Call c("setCredential");
    ASSERT_TRUE(c.With("target", "t").With("username", "page-user").With("password", "page-pw").Run());
    EXPECT_TRUE(c.Boolean());
  }
  {
    Call c("getCredential");
    ASSERT_TRUE(c.With("target", "t").Run());
    EXPECT_TRUE(c.Boolean());
    EXPECT_EQ(c.String("username"), "page-user");
    EXPECT_EQ(c.String("password"), "page-pw");
  }
  {
    Call c("setCredential");
    EXPECT_FALSE(c.With("target", "t").With("username", "only-user").Run());  // password missing
  }
  {
    Call c("removeCredential");
    ASSERT_TRUE(c.With("target", "t").Run());
    EXPECT_TRUE(c.Boolean());
  }
  {
    Call c("removeCredential");
    ASSERT_TRUE(c.With("target", "t").Run());
    EXPECT_FALSE(c.Boolean());
  }
}

TEST_F(PlatformScriptCredentialTest, WebCredentialsAndBadKinds) {
  {
    Call c("setWebCredential");
    ASSERT_TRUE(c.With("accessType", 0.0).With("host", "example.com:8080").With("realm", "R").With("username", "u")
                    .With("password", "p").Run());
    EXPECT_TRUE(c.Boolean());
  }
  {
    Call c("getWebCredential");
    ASSERT_TRUE(c.With("accessType", 3.0).With("host", "example.com:8080").With("realm", "R").Run());
    EXPECT_TRUE(c.Boolean());
    EXPECT_EQ(c.String("username"), "u");
    EXPECT_EQ(c.String("password"), "p");
  }
  // A kind a page makes up is refused, not fatal.
  for (double kind : {6.0, -1.0}) {
    {
      Call c("setWebCredential");
      ASSERT_TRUE(c.With("accessType", kind).With("host", "h").With("realm", "").With("username", "u")
                      .With("password", "p").Run());
      EXPECT_FALSE(c.Boolean());
    }
    {
      Call c("getWebCredential");
      ASSERT_TRUE(c.With("accessType", kind).With("host", "h").With("realm", "").Run());
      EXPECT_FALSE(c.Boolean());
      EXPECT_EQ(c.String("password"), "");
    }
    {
      Call c("removeWebCredential");
      ASSERT_TRUE(c.With("accessType", kind).With("host", "h").With("realm", "").Run());
      EXPECT_FALSE(c.Boolean());
    }
  }
  {
    Call c("getWebCredential");
    EXPECT_FALSE(c.With("accessType", 0.0).With("realm", "R").Run());  // host missing
    EXPECT_FALSE(c.HasAnswer());
  }
  {
    Call c("removeWebCredential");
    ASSERT_TRUE(c.With("accessType", 0.0).With("host", "example.com:8080").With("realm", "R").Run());
    EXPECT_TRUE(c.Boolean());
  }
}

}  // namespace
