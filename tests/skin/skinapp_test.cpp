// The skin application without windows: configuration loading, the content
// URL, the state machine, the shutdown notification, the hand-over channel
// and the script class.

#include "skin/skinapp.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <string>

#include "core/asyncsocket.h"
#include "core/dictionary.h"
#include "core/json.h"
#include "core/notification.h"
#include "core/singleinstance.h"
#include "core/str.h"
#include "core/ui/nativeui.h"
#include "skin/l10n.h"
#include "skin/skinfile.h"
#include "tests/core/test_util.h"
#include "tests/skin/script_test_util.h"
#include "tests/skin/skin_test_util.h"
#include "workflow/workflowapp.h"

namespace {

// The temporary stream closes at the end of the statement, so the text is on disk before the
// caller attaches or loads. A failed open is silent and shows up only later, as a file that the
// skin does not have.
void WriteText(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

// Configuration callback: the user pointer is the dictionary that a test reads afterwards.
// Overwriting lets a skin's own value win over the default already there, while keys the skin
// leaves out keep their default.
bool MergeInto(void* user, void* skinConfig) {
  return Dictionary_Merge(user, skinConfig, core::merge_flags::kOverwrite);
}

// A directory skin with the given files, attached, and a loaded application.
class SkinAppTest : public ::testing::Test {
 protected:
  // Neither attaches nor loads, because a test has to write its files into the directory first.
  void SetUp() override {
    ASSERT_FALSE(dir_.path().empty());
    SkinApp_Init();
    SkinApp_SetConfigLoadedCallback(config_.d, MergeInto);
  }
  // Runs after tests that have already detached their package, so removing the skin file must also
  // work with nothing attached.
  void TearDown() override {
    SkinApp_Remove();
    SkinFile_Remove();
  }
  void Attach() { ASSERT_TRUE(SkinFile_Attach(dir_.path().c_str())); }
  // Returns the result instead of asserting it, since some tests expect the load to fail.
  bool Load() { return SkinApp_LoadConfig(config_.d); }
  void File(const std::string& name, const std::string& text) { WriteText(dir_.Path(name), text); }

  test_util::TempDir dir_{"kl_skinapp"};
  test_util::Root config_;
};

// A missing configuration file is logged but is no failure: the load succeeds on the defaults
// alone. A file that is there and does not parse is treated differently, see
// YamlWhenNoJsonAndParseErrorsFail.
TEST_F(SkinAppTest, NoSkinConfigLoadsTheDefaults) {
  Attach();
  bool ok = false;
  const std::string log = test_util::CaptureLog([&] { ok = Load(); });
  EXPECT_TRUE(ok);
  EXPECT_NE(log.find("Unable to open app config"), std::string::npos) << log;
  EXPECT_EQ(Dictionary_GetStringByKey(config_.d, "name"), "Tallowmere Host");
  EXPECT_EQ(Dictionary_GetStringByKey(config_.d, "startupWindowConfig"), "main.json");
  // The getter returns an optional, so this fails for a missing key as well as for true.
  EXPECT_EQ(Dictionary_GetBooleanByKey(config_.d, "allowMultipleInstances"), false);
  EXPECT_FALSE(SkinApp_GetCEFEnabled());
}

// Both files are present with different names, so the name shows which one was read: "Game" comes
// from app.json, and app.yaml is passed over.
TEST_F(SkinAppTest, SkinConfigOverDefaultsJsonBeforeYaml) {
  File("app.json", R"({"name":"Game","cef":{"enabled":true,"nativeFallback":true}})");
  File("app.yaml", "name: Other\n");
  Attach();
  ASSERT_TRUE(Load());
  EXPECT_EQ(Dictionary_GetStringByKey(config_.d, "name"), "Game");
  EXPECT_TRUE(SkinApp_GetCEFEnabled());
  EXPECT_TRUE(SkinApp_GetCEFNativeFallback());
}

// First a YAML file on its own, then one broken file of each format. A parse error makes the load
// return false, and the log names the file at fault.
TEST_F(SkinAppTest, YamlWhenNoJsonAndParseErrorsFail) {
  File("app.yaml", "name: FromYaml\nedge:\n  enabled: false\n");
  Attach();
  ASSERT_TRUE(Load());
  EXPECT_EQ(Dictionary_GetStringByKey(config_.d, "name"), "FromYaml");
  // Detaches the fixture's package, because the cases below attach directories of their own.
  SkinFile_Remove();

  struct Case {
    const char* file;
    const char* text;
    const char* message;
  };
  const Case cases[] = {
      {"app.json", "{\"name\": ", "Unable to parse app config (app.json)"},
      {"app.yaml", "name: [unclosed\n", "Unable to parse app config (app.yaml)"},
  };
  for (const Case& c : cases) {
    // A fresh directory for each case. In a shared one the broken app.json of the first case would
    // still be found before the app.yaml of the second.
    test_util::TempDir dir("kl_skinapp_bad");
    WriteText(dir.Path(c.file), c.text);
    ASSERT_TRUE(SkinFile_Attach(dir.path().c_str()));
    // Starts at the opposite of the expected result, so the check cannot pass unless the load
    // really ran.
    bool ok = true;
    const std::string log = test_util::CaptureLog([&] { ok = Load(); });
    EXPECT_FALSE(ok) << c.file;
    EXPECT_NE(log.find(c.message), std::string::npos) << log;
    SkinFile_Remove();
  }
}

// The domain comes from the enabled browser's settings, cef before edge, with its case kept. For
// example "..game.example." is trimmed to "game.example" and then gets one leading dot and a
// closing slash. A domain of dots alone trims to nothing and falls back to "skin", as does one
// whose browser is switched off.
TEST_F(SkinAppTest, ContentUrlDomainAndCaching) {
  struct Case {
    const char* app;
    const char* domain;
  };
  const Case cases[] = {
      // Edge is on unless switched off: its domain, dots trimmed.
      {R"({"edge":{"contentDomain":"..game.example."}})", ".game.example/"},
      {R"({})", ".skin/"},
      {R"({"edge":{"contentDomain":"..."}})", ".skin/"},
      {R"({"edge":{"enabled":false,"contentDomain":"x"}})", ".skin/"},
      {R"({"cef":{"enabled":true,"contentDomain":"cef.Host"},"edge":{"contentDomain":"e"}})", ".cef.Host/"},
  };
  for (const Case& c : cases) {
    test_util::TempDir dir("kl_skinapp_url");
    WriteText(dir.Path("app.json"), c.app);
    ASSERT_TRUE(SkinFile_Attach(dir.path().c_str()));
    // A configuration for each case, so that no contentDomain is left over from the one before.
    // The callback has to be pointed at it too, or the merge would still go into the fixture's
    // dictionary.
    test_util::Root config;
    SkinApp_SetConfigLoadedCallback(config.d, MergeInto);
    ASSERT_TRUE(SkinApp_LoadConfig(config.d));
    const std::string url = SkinApp_GetContentUrl();
    // "https://", 32 lowercase Base32 characters, the domain.
    ASSERT_EQ(url.rfind("https://", 0), 0u) << url;
    // The scheme takes 8 characters and the host label 32, so the domain begins at position 40.
    const std::string host = url.substr(8, 32);
    EXPECT_EQ(host.find_first_not_of("abcdefghijklmnopqrstuvwxyz234567"), std::string::npos) << url;
    EXPECT_EQ(url.substr(40), c.domain) << c.app;
    EXPECT_EQ(SkinApp_GetContentUrl(), url);  // cached
    // Any address below the content URL counts as content. Another host under the same ".skin"
    // domain does not.
    EXPECT_TRUE(SkinApp_IsContentUrl((url + "index.html").c_str()));
    EXPECT_FALSE(SkinApp_IsContentUrl("https://other.skin/"));
    ASSERT_TRUE(SkinApp_LoadConfig(config.d));
    EXPECT_NE(SkinApp_GetContentUrl(), url);  // a new host after a load
    SkinFile_Remove();
  }
}

// Follows the state from loaded (1) to finished (5). The tick that finds no window left moves the
// state to 5 but still returns true; only the next one returns false and ends the caller's loop.
TEST_F(SkinAppTest, StateMachineWithoutWindows) {
  Attach();
  ASSERT_TRUE(Load());
  EXPECT_TRUE(SkinApp_IsInit());
  EXPECT_EQ(skin::internal::SkinApp_GetState(), 1);
  // Unknown to the tick: it keeps the loop going.
  EXPECT_TRUE(SkinApp_Process());
  ASSERT_TRUE(SkinApp_Start("1.2.3"));
  EXPECT_TRUE(SkinApp_IsRunning());
  EXPECT_TRUE(SkinApp_Process());  // no window left: done
  EXPECT_EQ(skin::internal::SkinApp_GetState(), 5);
  EXPECT_FALSE(SkinApp_IsRunning());
  EXPECT_FALSE(SkinApp_Process());
  // A finished application cannot be started again, and the refused start leaves the state as it
  // was.
  EXPECT_FALSE(SkinApp_Start("1.2.3"));
  EXPECT_EQ(skin::internal::SkinApp_GetState(), 5);
  // After removal a tick returns false as well, so a loop still running then ends instead of
  // spinning.
  SkinApp_Remove();
  EXPECT_FALSE(SkinApp_IsInit());
  EXPECT_FALSE(SkinApp_Process());
  // Set up again so that TearDown finds an initialised application, as it does after the other
  // tests.
  SkinApp_Init();
}

// With true the call returns with the state already at 3, without a tick in between. It needs the
// sockets that Environment below initialises. The port is not known beforehand, so only the start
// of the address is compared.
TEST_F(SkinAppTest, WebServerWaitReachesRunning) {
  Attach();
  ASSERT_TRUE(Load());
  ASSERT_TRUE(SkinApp_StartWebServer(true));
  EXPECT_EQ(skin::internal::SkinApp_GetState(), 3);
  // Its loopback address is now the content URL.
  ASSERT_TRUE(Load());
  EXPECT_EQ(std::string(SkinApp_GetContentUrl()).rfind("http://127.0.0.1:", 0), 0u) << SkinApp_GetContentUrl();
}

// A window that cannot be configured gives an empty id, a log line naming the file and no entry in
// the window list. The text file holds valid JSON and is refused all the same, so good content
// under that name is not enough.
TEST_F(SkinAppTest, WindowConfigsThatDoNotOpenOrParse) {
  File("window.txt", "{}");
  File("broken.yml", "a: [\n");
  Attach();
  ASSERT_TRUE(Load());
  struct Case {
    const char* path;
    const char* message;
  };
  const Case cases[] = {
      {"missing.json", "Unable to open window config (missing.json)"},
      {"window.txt", "Unable to parse window config (window.txt)"},
      {"broken.yml", "Unable to parse window config (broken.yml)"},
  };
  for (const Case& c : cases) {
    // Not empty beforehand, so an empty id afterwards must come from the call.
    std::string id = "x";
    const std::string log = test_util::CaptureLog([&] { id = SkinApp_OpenWindow(c.path); });
    EXPECT_EQ(id, "") << c.path;
    EXPECT_NE(log.find(c.message), std::string::npos) << log;
  }
  EXPECT_EQ(skin::internal::SkinApp_GetWindowCount(), 0);
  // A null path is a caller's error and ends the process, unlike a file that is missing or broken.
  EXPECT_DEATH(SkinApp_OpenWindow(nullptr), "Pointer is NULL");
}

// Fires the notification with the given JSON as its info and drains the queue before returning, so
// callers can check the effects at once. A failed assertion here leaves only this helper, not the
// test that called it.
void FireShutdown(const std::string& json) {
  test_util::Root info;
  ASSERT_TRUE(core::JSON(info.d).Load(std::string_view(json)));
  NotificationCenter_Fire("WorkflowApp", "shutdown", "test", Dictionary_SkipRoot(info.d));
  while (NotificationCenter_Process()) {
  }
}

// The same wishes are sent twice. Without "force" none of them is applied, not even
// removeLocalStorage; with it all are. The resulting arguments are the given "--a=1" followed by
// the two that selfUpdate adds.
TEST_F(SkinAppTest, ShutdownNotificationSetsTheRestart) {
  Attach();
  ASSERT_TRUE(Load());
  WorkflowApp_SetRestartArguments("");
  FireShutdown(R"({"restart":true,"removeLocalStorage":true})");  // not forced: nothing
  EXPECT_FALSE(WorkflowApp_GetRestart());
  EXPECT_FALSE(SkinApp_GetRemoveLocalStorage());

  FireShutdown(R"({"force":true,"restart":true,"removeLocalStorage":true,"restartPath":"/opt/x",)"
               R"("restartArguments":"--a=1","selfUpdate":true})");
  EXPECT_TRUE(WorkflowApp_GetRestart());
  EXPECT_FALSE(WorkflowApp_GetRestartElevated());
  EXPECT_TRUE(SkinApp_GetRemoveLocalStorage());
  EXPECT_EQ(WorkflowApp_GetRestartPath(), "/opt/x");
  // Without a --debugfileid of its own the new id is "selfupdate" alone.
  EXPECT_EQ(WorkflowApp_GetRestartArguments(), "--a=1 --debugfileid=selfupdate --wfselfupdate");
  // The restart values belong to the workflow application, which the fixture does not reset, so
  // they would carry over into later tests.
  WorkflowApp_SetRestart(false);
  WorkflowApp_SetRestartPath("");
  WorkflowApp_SetRestartArguments("");
}

// The application holds the guard of its name, and a second AppTrack of the same name plays the
// later start. What that one writes is read during SkinApp_Process and fired as NewCommandLine.
// The random suffix keeps test runs side by side from meeting on one guard.
TEST_F(SkinAppTest, HandedOverCommandLineBecomesNewCommandLine) {
  const std::string name = "kl-skinapp-test-" + String_Random(8);
  File("app.json", "{\"name\":\"" + name + "\"}");
  Attach();
  ASSERT_TRUE(Load());
  ASSERT_TRUE(SkinApp_CheckForSingleInstance(nullptr));

  struct Seen {
    std::string sender, args;
  } seen;
  // Captures nothing, so it converts to the plain function pointer an observer needs; the results
  // travel through the user pointer. Each argument is closed with "|", which shows that "b c"
  // arrived as one argument and was not split at the space.
  auto observer = [](void* user, const char*, const char*, const char* sender, void* info) {
    auto* s = static_cast<Seen*>(user);
    s->sender = sender ? sender : "";
    void* list = nullptr;
    if (info && Dictionary_GetListByKey(info, "args", &list)) {
      void* item = nullptr;
      for (bool more = Dictionary_ItemGetFirst(list, &item); more; more = Dictionary_ItemGetNext(list, item, &item)) {
        const char* text = nullptr;
        Dictionary_ItemGetStringPtr(list, item, &text);
        s->args += std::string(text ? text : "") + "|";
      }
      Dictionary_Release(&list);
    }
    return true;
  };
  NotificationCenter_AddObserver("SkinApp", "NewCommandLine", &seen, observer);
  auto second = core::AppTrack::Create(name + "-EXCLUSIVE");
  // Fails at once because the application holds the guard. This also proves that both sides use
  // the same name, without which the write below would reach nobody.
  ASSERT_FALSE(second->AcquireWithTimeout(0));
  ASSERT_TRUE(second->WriteData(R"({"args":["--open=x://a","b c"]})"));
  // The message arrives asynchronously, so ticks and the event loop are run in turn until the
  // observer has seen something.
  ASSERT_TRUE(script_test::PumpUntil([&] {
    SkinApp_Process();
    return !seen.args.empty();
  }));
  NotificationCenter_RemoveObserver("SkinApp", "NewCommandLine", &seen, observer);
  EXPECT_EQ(seen.args, "--open=x://a|b c|");
  EXPECT_EQ(seen.sender, SkinApp_GetInstanceId());

  // The log shows what arrived, one argument a line, secrets masked; a
  // message that is not JSON is refused with an error and fires nothing.
  seen.args.clear();
  NotificationCenter_AddObserver("SkinApp", "NewCommandLine", &seen, observer);
  const std::string log = test_util::CaptureDebugLog([&] {
    // This message is 51 bytes long and the cut one below is 15; the log lines checked at the end
    // give exactly these sizes.
    ASSERT_TRUE(second->WriteData(R"({"args":["--proxy=http://u:hunter2@p","two words"]})"));
    ASSERT_TRUE(script_test::PumpUntil([&] {
      SkinApp_Process();
      return !seen.args.empty();
    }));
    // Emptied between the two messages, so anything found at the end can only come from the broken
    // one.
    seen.args.clear();
    ASSERT_TRUE(second->WriteData(R"({"args":["--cut)"));
    // Nothing signals a refused message to the test, so it keeps ticking for a whole second before
    // it concludes that no notification was fired.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    script_test::PumpUntil([&] {
      SkinApp_Process();
      return std::chrono::steady_clock::now() > until;
    });
  });
  // The observer points at a local of this test and must be gone before that goes out of scope.
  NotificationCenter_RemoveObserver("SkinApp", "NewCommandLine", &seen, observer);
  EXPECT_NE(log.find("Handed-over command line (51 bytes, 2 arguments)"), std::string::npos) << log;
  EXPECT_NE(log.find("Handed-over argument 0: --proxy=***"), std::string::npos) << log;
  EXPECT_NE(log.find("Handed-over argument 1: two words"), std::string::npos) << log;
  EXPECT_EQ(log.find("hunter2"), std::string::npos) << log;
  EXPECT_NE(log.find("ERROR - Handed-over command line is not valid JSON (15 bytes)"), std::string::npos) << log;
  EXPECT_EQ(seen.args, "");
}

// The first instance holds its guard but does not answer yet (its browser
// is still starting): the second start still finds it running. It shows the
// box (no window to raise yet), hands its command line over and does not
// run; the first gets the message on its first pass.
std::vector<std::string> g_boxTexts;
TEST_F(SkinAppTest, AFirstInstanceThatDoesNotAnswerYetIsRunning) {
  const std::string name = "kl-skinapp-test-" + String_Random(8);
  File("app.json", "{\"name\":\"" + name + "\"}");
  Attach();
  ASSERT_TRUE(Load());
  // Plays the first instance within this process: it takes the guard before the application checks
  // for it.
  auto first = core::AppTrack::Create(name + "-EXCLUSIVE");
  ASSERT_TRUE(first->AcquireWithTimeout(0));
  // Copies each message, since the view need not outlive the call.
  struct : core::AppTrack::Observer {
    void OnData(std::string_view data) override { messages.emplace_back(data); }
    std::vector<std::string> messages;
  } inbox;
  first->SetObserver(&inbox);

  skin::L10N::Get();  // its own box override first; ours replaces it
  g_boxTexts.clear();
  NativeUI_MessageBoxOverride([](void*, const char* text, const char*, int) {
    g_boxTexts.emplace_back(text);
    return 1;
  });
  // Static so that the lambda without captures can count its calls.
  static int informed = 0;
  // A static is initialised only once, so a repeated run of the test would otherwise start with
  // the old count.
  informed = 0;
  // The check calls this when it finds another holder of the guard. The application then sends the
  // command line over the connection that the check has opened.
  const auto inform = [] {
    ++informed;
    constexpr std::string_view message = R"({"args":["--open=x://a"]})";
    return SkinApp_SingletonSendData(message.data(), static_cast<int>(message.size()));
  };
  bool runs = true;
  const std::string log = test_util::CaptureLog([&] { runs = SkinApp_CheckForSingleInstance(inform); });
  NativeUI_MessageBoxOverride(nullptr);
  EXPECT_FALSE(runs);
  EXPECT_NE(log.find("Another instance of this application is open (" + name + ")"), std::string::npos) << log;
  // The skin brings no text for this key, so the box shows the key itself.
  EXPECT_EQ(g_boxTexts, std::vector<std::string>{"Host_SingleInstance"});
  EXPECT_EQ(informed, 1);
  // The first instance has read nothing until now. The message was sent regardless and waited for
  // this read.
  first->ReadData();
  EXPECT_EQ(inbox.messages, std::vector<std::string>{R"({"args":["--open=x://a"]})"});
}

// Naming a public key in the configuration turns the check on. The same nine bytes are handed out
// as they are before the load and refused after it, because they are not a JWS. A refusal gives an
// empty result and an error in the log.
TEST_F(SkinAppTest, DataStoreCheckedOnlyWhenConfigured) {
  File("app.json", R"({"dataStorePublicKey":"datastore-key"})");
  const std::vector<uint8_t> bytes = {'n', 'o', 't', ' ', 'a', ' ', 'j', 'w', 's'};
  skin::internal::SkinApp_SetDataStore(bytes);
  // Before the configuration names a store: the bytes as read.
  EXPECT_EQ(SkinApp_GetDataStore(nullptr), bytes);
  Attach();
  ASSERT_TRUE(Load());
  std::vector<uint8_t> got = bytes;
  const std::string log = test_util::CaptureLog([&] { got = SkinApp_GetDataStore(nullptr); });
  EXPECT_TRUE(got.empty());
  EXPECT_NE(log.find("Failed to authenticate datastore (it is either not a JWS or has expired)"), std::string::npos)
      << log;
  EXPECT_EQ(SkinApp_GetDataStore(), "");
  // The store is not part of the fixture, so it is emptied here for the tests that follow.
  skin::internal::SkinApp_SetDataStore({});
}

// The address is set without a final slash and expanded with one, so "{contentUrl}index.html"
// gives a proper path. The placeholder's case does not matter, but the port does: 5174 is a
// different server. An empty address switches the dev server off.
TEST_F(SkinAppTest, DevServerStandsForTheContentUrl) {
  Attach();
  ASSERT_TRUE(Load());
  skin::internal::SkinApp_SetDevServer("http://localhost:5173");
  EXPECT_EQ(SkinApp_ExpandString("{contentUrl}index.html"), "http://localhost:5173/index.html");
  EXPECT_EQ(SkinApp_ExpandString("{CONTENTURL}"), "http://localhost:5173/");
  EXPECT_TRUE(SkinApp_IsDevServer("http://localhost:5173/app.js"));
  EXPECT_FALSE(SkinApp_IsDevServer("http://localhost:5174/"));
  skin::internal::SkinApp_SetDevServer("");
  EXPECT_FALSE(SkinApp_IsDevServer("http://localhost:5173/"));
}

// Calls the methods as a script would, by name and with the arguments as the inside of a JSON
// object. One tag sets two values: "de-AT" gives the language "de" and the country "AT". A key
// without a translation comes back unchanged.
TEST_F(SkinAppTest, ScriptClass) {
  File("main.json", "{}");
  Attach();
  ASSERT_TRUE(Load());
  script_test::Requester requester;
  script_test::Instance app(requester, "QVX.SkinApp");
  ASSERT_TRUE(app.made());
  EXPECT_EQ(app.Call("isAttached")->Bool(), true);
  EXPECT_EQ(app.Call("contentExists", R"("path":"main.json")")->Bool(), true);
  EXPECT_EQ(app.Call("contentExists", R"("path":"none.json")")->Bool(), false);
  EXPECT_EQ(app.Call("setRemoveLocalStorage", R"("removeLocalStorage":true)")->Bool(), true);
  EXPECT_EQ(app.Call("getRemoveLocalStorage")->Bool(), true);
  EXPECT_EQ(app.Call("setLanguage", R"("language":"de-AT")")->Bool(), true);
  EXPECT_EQ(app.Call("getLanguage")->String(), "de");
  EXPECT_EQ(app.Call("getCountry")->String(), "AT");
  EXPECT_EQ(app.Call("isMainWindow", R"("instance":"none")")->Bool(), false);
  EXPECT_EQ(app.Call("localizeString", R"("expand":"NoSuchKey")")->String(), "NoSuchKey");
  EXPECT_EQ(app.Call("getDataStore")->String(), "");
  // Every argument is required.
  EXPECT_FALSE(app.Call("setLanguage")->ok);
  // An argument of the wrong type fails the call just as a missing one does: the path must be a
  // string.
  EXPECT_FALSE(app.Call("openWindow", R"("windowConfigPath":1)")->ok);
  // The language is kept in a singleton that outlives this test.
  skin::L10N::Get().SetLanguage("en");
}

}  // namespace

// The skin provider's script classes and the sockets of the web server.
class Environment : public script_test::SkinInteropEnvironment {
 public:
  // The sockets are initialised last and removed first, so the script environment is there for as
  // long as they are.
  void SetUp() override {
    script_test::SkinInteropEnvironment::SetUp();
    AsyncSocket_Init();
  }
  void TearDown() override {
    AsyncSocket_Remove();
    script_test::SkinInteropEnvironment::TearDown();
  }
};

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  // Death tests then start the program anew for the child instead of only forking it, which
  // matters once other threads may be running. A main of its own is needed for this setting.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  ::testing::AddGlobalTestEnvironment(new Environment);
  return RUN_ALL_TESTS();
}
