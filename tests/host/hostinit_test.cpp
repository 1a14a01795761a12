/*
 * Checks the steps of the host's start-up one by one: serving and caching workflow files from the
 * skin, macros, content access, the choice of browser, developer tools, URL schemes and quit
 * signals. Tests that need a running skin build on StartedSkinTest, which brings up the skin file,
 * workflow application and skin application in order and takes them down again. The browser test
 * passes in a table of recording functions and reads the calls from g_recorded. Much of the state
 * is process-wide, such as the macros, access level, content URL and environment variables, so the
 * tests reset it between cases.
 */
#include "host/hostinit.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <glib.h>

#include "core/dictionary.h"
#include "core/webcache.h"
#include "host/hostloop.h"
#include "host/linux/hosttimer.h"
#include "skin/skinapp.h"
#include "skin/skinfile.h"
#include "skin/webbrowser.h"
#include "tests/core/test_util.h"
#include "tests/skin/script_test_util.h"
#include "workflow/workflowapp.h"

namespace {

using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::Not;

// A browser table that records what the start-up asks of it.
struct Recorded {
  // One entry for each Init call, holding the engine path it was given.
  std::vector<std::string> inits;
  int removes = 0;
};
// Global because the browser table holds plain function pointers, which cannot carry a state of
// their own.
Recorded g_recorded;

bool RecordInit(const char* enginePath) {
  // A null path is recorded as "(null)" to tell it from the empty path that the plain native case
  // expects.
  g_recorded.inits.emplace_back(enginePath ? enginePath : "(null)");
  return true;
}
bool RecordRemove() {
  ++g_recorded.removes;
  return true;
}

WebBrowserInterface RecordingTable() {
  // The braces value-initialise the table, so the entries not set below hold no indeterminate
  // pointers.
  WebBrowserInterface table{};
  table.Init = RecordInit;
  table.Remove = RecordRemove;
  return table;
}

// Gives nullopt for a missing macro, which the tests tell apart from a macro set to the empty
// string.
std::optional<std::string> Macro(const char* key) {
  void* macros = WorkflowApp_GetMacroDictionaryHandle();
  if (!macros) return std::nullopt;
  return Dictionary_GetStringByKey(macros, key);
}

TEST(WorkflowSkinHandlerTest, HeaderBlockOfTheSkinsAnswer) {
  host::WorkflowSkinHandler handler;
  EXPECT_EQ(handler.GetRequestHeader("Range"), "");
  // The start offset does not count; the length is the body's.
  EXPECT_TRUE(handler.SetResponse("flows/update.json", 200, 17, 1234));
  EXPECT_EQ(handler.Header(), "HTTP/1.1 200 OK\r\nContent-Length: 1234\r\nContent-type: application/json\r\n");
  // Of the next four headers only ETag reaches the block; the three that control caching are left
  // out.
  handler.SetResponseHeader("Pragma", "no-cache");
  handler.SetResponseHeader("Cache-Control", "no-store");
  handler.SetResponseHeader("Expires", "0");
  handler.SetResponseHeader("ETag", "\"abc\"");
  // Only the exact names are dropped.
  handler.SetResponseHeader("cache-control", "max-age=1");
  EXPECT_EQ(handler.Header(),
            "HTTP/1.1 200 OK\r\nContent-Length: 1234\r\nContent-type: application/json\r\n"
            "ETag: \"abc\"\r\ncache-control: max-age=1\r\n");

  // A new status line replaces the block; 400 and above are failures.
  EXPECT_FALSE(handler.SetResponse("missing.json", 404, 0, 0));
  EXPECT_EQ(handler.Header(), "HTTP/1.1 404 Object Not Found\r\nContent-Length: 0\r\nContent-type: application/json\r\n");
  // Status 304 is below 400 and so counts as success. The unknown extension falls back to the
  // general binary type.
  EXPECT_TRUE(handler.SetResponse("a.unknownext", 304, 0, 5));
  EXPECT_THAT(handler.Header(), HasSubstr("Content-type: application/octet-stream\r\n"));
}

// A skin package, a workflow application and a skin application with a
// loaded configuration, as a run has them once started.
class StartedSkinTest : public ::testing::Test {
 protected:
  // The order matters: app.json must exist before the folder is attached, and the workflow
  // application must be up before its configuration handle can receive the skin's configuration.
  void SetUp() override {
    test_util::WriteFile(dir_.Path("app.json"), "{}");
    ASSERT_TRUE(SkinFile_Attach(dir_.path().c_str()));
    ASSERT_TRUE(WorkflowApp_InitMinimal("prog"));
    SkinApp_Init();
    SkinApp_SetConfigLoadedCallback(nullptr, ConfigLoadedCallback);
    ASSERT_TRUE(SkinApp_LoadConfig(WorkflowApp_GetConfigHandle()));
  }
  // Also runs when SetUp stopped at a failed ASSERT, hence the check before AppRemove(). The
  // content URL and access level are static state and would otherwise leak into the next test.
  void TearDown() override {
    skin::internal::SkinApp_SetContentUrl("");
    skin::SkinHandler::access_level_ = skin::kSkinContentAccessAll;
    if (SkinApp_IsInit()) AppRemove();
    SkinFile_Remove();
  }

  // A member, so the folder outlives TearDown() and serves again when a test calls SetUp() a
  // second time.
  test_util::TempDir dir_{"kl_hostinit"};
};

TEST_F(StartedSkinTest, WillLoadCachesOnlyWhatTheSkinServes) {
  const std::string body = "{\"tasks\": []}\n";
  std::filesystem::create_directories(dir_.Path("flows"));
  test_util::WriteFile(dir_.Path("flows/update.json"), body);
  core::WebCacheStore* store = core::WebCacheStore::Get("workflow");
  ASSERT_NE(store, nullptr);

  // Without a content URL nothing belongs to the skin.
  skin::internal::SkinApp_SetContentUrl("");
  EXPECT_FALSE(WorkflowManagerWillLoadCallback("/flows/update.json", nullptr));

  skin::internal::SkinApp_SetContentUrl("http://127.0.0.1:7777/");
  struct Case {
    const char* url;
    bool cached;
  };
  // The refused URLs differ from the last one in a single respect each: the host, the port, a file
  // that does not exist, or a file the skin does not give out.
  const Case cases[] = {
      {"http://elsewhere.example/flows/update.json", false},
      {"http://127.0.0.1:7778/flows/update.json", false},
      {"http://127.0.0.1:7777/flows/missing.json", false},
      {"http://127.0.0.1:7777/app.json", false},  // the skin refuses it
      {"http://127.0.0.1:7777/flows/update.json", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(WorkflowManagerWillLoadCallback(c.url, nullptr), c.cached);
    // The callback's result and the store must agree: a refused URL leaves no entry behind.
    EXPECT_EQ(store->Find(c.url) != nullptr, c.cached);
  }

  const auto item = store->Find("http://127.0.0.1:7777/flows/update.json");
  ASSERT_NE(item, nullptr);
  const std::string& data = item->Data();
  const size_t end = data.find("\r\n\r\n");
  ASSERT_NE(end, std::string::npos);
  // Adding 2 keeps the line break of the last header line, so each header can be matched with its
  // ending. The body starts at end + 4, after the blank line.
  const std::string header = data.substr(0, end + 2);
  // MatchesRegex must match the whole text, so the closing .* takes in the remaining header lines.
  EXPECT_THAT(header, MatchesRegex("HTTP/1\\.1 200 OK\r\nContent-Length: [0-9]+\r\n.*"));
  EXPECT_THAT(header, HasSubstr("Content-Length: " + std::to_string(body.size()) + "\r\n"));
  EXPECT_THAT(header, Not(HasSubstr("Cache-Control")));
  EXPECT_EQ(data.substr(end + 4), body);
  // The entry outlives the run's use of it.
  EXPECT_EQ(item->GetMaxAge(), std::numeric_limits<int64_t>::max());

  // Added again, the document is read again.
  const std::string changed = "{\"tasks\": [1]}\n";
  test_util::WriteFile(dir_.Path("flows/update.json"), changed);
  // The URL is already in the store here. The new body must replace the old one, so an existing
  // entry does not stop the file from being read.
  ASSERT_TRUE(WorkflowManagerWillLoadCallback("http://127.0.0.1:7777/flows/update.json", nullptr));
  const auto again = store->Find("http://127.0.0.1:7777/flows/update.json");
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(again->Data().substr(again->Data().find("\r\n\r\n") + 4), changed);
}

TEST_F(StartedSkinTest, EnvironmentMacros) {
  struct Case {
    std::optional<std::string> environment;
    std::optional<std::string> build;
    std::optional<std::string> stage;
  };
  // BuildEnv takes the value as given, while StageEnv is empty for the live names. With "staging"
  // both become "staging"; "prod2" shows that the whole name has to match, not just its start. An
  // empty environment sets both macros to empty, and no environment sets neither.
  const Case cases[] = {
      {"Live", "Live", ""},
      {"production", "production", ""},
      {"PROD", "PROD", ""},
      {"staging", "staging", "staging"},
      {"prod2", "prod2", "prod2"},
      {"", "", ""},
      {std::nullopt, std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.environment.value_or("(none)"));
    void* macros = WorkflowApp_GetMacroDictionaryHandle();
    ASSERT_NE(macros, nullptr);
    // Both macros are removed first, or the last case, which expects them unset, would find the
    // values of the case before it.
    Dictionary_RemoveByKey(macros, "BuildEnv");
    Dictionary_RemoveByKey(macros, "StageEnv");
    host::internal::SetEnvironmentMacros(c.environment);
    EXPECT_EQ(Macro("BuildEnv"), c.build);
    EXPECT_EQ(Macro("StageEnv"), c.stage);
  }
}

TEST_F(StartedSkinTest, InitContentAccessLevels) {
  struct Case {
    bool chromium;
    bool externalPaths;
    uint8_t level;  // the access level afterwards (from kSkinContentAccessDataStore)
    bool server;
  };
  const Case cases[] = {
      {false, false, skin::kSkinContentAccessAll, true},
      {false, true, skin::kSkinContentAccessAll, true},
      {true, true, skin::kSkinContentAccessContent, true},
      // The Chromium host answers content itself: no server, the content
      // URL published as it is.
      {true, false, skin::kSkinContentAccessDataStore, false},
  };
  bool first = true;
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.chromium << c.externalPaths);
    // The fixture sets up once for the whole test, so later cases restart the skin by hand. The
    // first case uses the fixture's own SetUp(), and the last one is taken down by its TearDown().
    if (!first) {
      TearDown();
      SetUp();
    }
    first = false;
    // Registered before InitContent() so that the callback is in place when the web server starts
    // to listen.
    SkinApp_WebServerSetListenChangedCallback(nullptr, WebServerListenChangedCallback);
    // Begins at the data store level, so the cases that expect another level prove that
    // InitContent() changed it.
    skin::SkinHandler::access_level_ = skin::kSkinContentAccessDataStore;
    ASSERT_TRUE(InitContent(c.chromium, c.externalPaths));
    EXPECT_EQ(skin::SkinHandler::access_level_, c.level);
    const std::string url = SkinApp_GetContentUrl();
    // With a server the URL is the loopback address and a port; without one it is an https address
    // whose host ends in .skin.
    if (c.server) EXPECT_THAT(url, MatchesRegex("http://127\\.0\\.0\\.1:[0-9]+/"));
    else EXPECT_THAT(url, MatchesRegex("https://[a-z2-7]+\\.skin/"));
    EXPECT_EQ(Macro("contentUrl"), url);
    EXPECT_EQ(WorkflowApp_ExpandString("{contentUrl}x.yaml"), url + "x.yaml");
  }
}

// An engine folder whose "chromium" answers --version with text and
// otherwise exits at once.
std::string StandInEngine(const test_util::TempDir& dir, const char* name, const char* version) {
  const std::string folder = dir.Path(name);
  std::filesystem::create_directories(folder);
  // The version stands inside single quotes in the script, so it must not contain one itself.
  test_util::WriteFile(folder + "/chromium",
                       std::string("#!/bin/sh\nif [ \"$1\" = --version ]; then echo '") + version + "'; fi\nexit 0\n");
  // A newly written file is not executable; without this the script could not be run to ask for
  // its version.
  std::filesystem::permissions(folder + "/chromium", std::filesystem::perms::owner_all);
  return folder;
}

TEST(WebBrowserInitTest, ChoosesTheBrowser) {
  const WebBrowserInterface native = RecordingTable();
  test_util::TempDir dir{"kl_webbrowserinit"};
  const std::string missing = dir.Path("none");
  const std::string old = StandInEngine(dir, "old", "Chromium 100.1.2.3");
  const std::string current = StandInEngine(dir, "current", "Chromium 156.0.8078.159");
  struct Case {
    const char* name;
    bool chromium;
    std::string folder;
    bool fallback;
    bool haveNative;
    bool result;
    // Also the number of Remove calls expected at the end, since only a table that was initialised
    // is removed.
    int nativeInits;
    // Empty when the native browser was asked for directly; after a fallback it is the path of the
    // engine that was passed over.
    std::string nativePath;
    const char* log;
  };
  const Case cases[] = {
      {"native", false, missing, false, true, true, 1, "", nullptr},
      {"native missing", false, missing, true, false, false, 0, "", "Native webview failed to load"},
      {"no engine, fallback", true, missing, true, true, true, 1, missing + "/chromium", nullptr},
      {"no engine, fallback without native", true, missing, true, false, false, 0, "", "Native webview failed to load"},
      {"no engine, no fallback", true, missing, false, true, false, 0, "", "Wrong CEF version (0.0.0 / 112.0.0)"},
      {"old engine, fallback", true, old, true, true, true, 1, old + "/chromium", nullptr},
      {"old engine, no fallback", true, old, false, true, false, 0, "", "Wrong CEF version (100.1.2 / 112.0.0)"},
      // Chosen: the stand-in then fails to start as the engine.
      {"current engine", true, current, true, true, false, 0, "", "CEF Chromium/156.0.8078.159"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    setenv(host::internal::kEngineFolderVariable, c.folder.c_str(), 1);
    // Cleared for each case, as the counts below are those of a single case.
    g_recorded = {};
    bool result = false;
    const std::string log = test_util::CaptureLog(
        [&] { result = WebBrowserInit(c.chromium, c.fallback, c.haveNative ? &native : nullptr); });
    EXPECT_EQ(result, c.result);
    EXPECT_EQ(static_cast<int>(g_recorded.inits.size()), c.nativeInits);
    for (const std::string& path : g_recorded.inits) EXPECT_EQ(path, c.nativePath);
    // A case without an expected message must log no error, so falling back to the native browser
    // is not reported as one.
    if (c.log) EXPECT_THAT(log, HasSubstr(c.log));
    else EXPECT_THAT(log, Not(HasSubstr("ERROR")));
    WebBrowser_Remove();
    EXPECT_EQ(g_recorded.removes, c.nativeInits);
  }
  unsetenv(host::internal::kEngineFolderVariable);
  EXPECT_EQ(host::internal::EngineFolder(), "/usr/lib/chromium");
}

TEST(DeveloperToolsTest, AnExplicitChoiceStays) {
  struct Case {
    const char* name;
    void (*prepare)(void* config);
    bool shown;
  };
  // Only a real boolean counts as a choice. The string "no" is replaced by true, just as a missing
  // value is.
  const Case cases[] = {
      {"unset", [](void*) {}, true},
      {"false", [](void* c) { Dictionary_SetBooleanByKey(c, "showDeveloperTools", false); }, false},
      {"true", [](void* c) { Dictionary_SetBooleanByKey(c, "showDeveloperTools", true); }, true},
      {"not a boolean", [](void* c) { Dictionary_SetStringByKey(c, "showDeveloperTools", "no"); }, true},
  };
  for (const Case& c : cases) {
    test_util::Root config;
    c.prepare(config);
    host::internal::ShowDeveloperTools(config);
    // Starts as the opposite of the expected value, so a lookup that leaves it untouched cannot
    // pass.
    bool shown = !c.shown;
    EXPECT_TRUE(Dictionary_GetBooleanByKey(config, "showDeveloperTools", &shown)) << c.name;
    EXPECT_EQ(shown, c.shown) << c.name;
  }
}

TEST(UrlSchemeTest, ArgumentsOfTheSchemes) {
  const std::vector<std::string> schemes = {"kethra", "kl-launch"};
  struct Case {
    const char* argument;
    bool url;
  };
  // The scheme must be the whole text before the colon, in either letter case. "kethrax:" is
  // therefore no match, nor is a switch or a path that merely contains "kethra:", nor the bare
  // word without a colon.
  const Case cases[] = {
      {"kethra://open/game", true},
      {"KETHRA:open", true},
      {"kl-launch://x", true},
      {"kethrax://open", false},
      {"--open=kethra://x", false},
      {"/home/user/kethra:x", false},
      {":kethra", false},
      {"kethra", false},
  };
  for (const Case& c : cases) EXPECT_EQ(host::internal::IsSchemeUrl(c.argument, schemes), c.url) << c.argument;
  // This program's product information registers none.
  EXPECT_TRUE(host::internal::UrlSchemes().empty());
}

// The first signal asks for the shutdown; a second one, of either kind,
// stops waiting for the pages. A new watch counts afresh.
TEST(QuitSignalTest, TermAndIntAskForShutdownAndASecondOneStopsWaiting) {
  // Both orders are tried, because the second signal must count whichever kind came first.
  for (const auto& [first, second] : {std::pair{SIGTERM, SIGINT}, std::pair{SIGINT, SIGTERM}}) {
    SCOPED_TRACE(first);
    host::internal::WatchQuitSignals();
    const auto deliver = [](int signal) {
      // The signal is raised and handled inside the capture, so the log lines it causes end up in
      // the returned text.
      return test_util::CaptureLog([signal] {
        // After this the loop is polled without blocking, up to 2,000 times with a millisecond
        // between tries. A signal that is never answered thus fails the test after about two
        // seconds instead of hanging it.
        ASSERT_EQ(raise(signal), 0);
        // The watch answers from the main loop; the process lives on.
        for (int i = 0; i < 2000 && g_main_context_iteration(nullptr, FALSE) == FALSE; ++i) g_usleep(1000);
        // Handles what is still pending, so nothing from this signal spills into the next capture.
        while (g_main_context_iteration(nullptr, FALSE)) {
        }
      });
    };
    const std::string asked = deliver(first);
    EXPECT_THAT(asked, HasSubstr("Shutdown requested by a signal"));
    EXPECT_THAT(asked, Not(HasSubstr("again")));
    EXPECT_THAT(deliver(second), HasSubstr("Shutdown requested again by a signal"));
    // Ends this watch, so the next pass starts with a first signal again.
    Host_PlatformRemove();
  }
}

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  ::testing::AddGlobalTestEnvironment(new script_test::SocketSkinInteropEnvironment);
  return RUN_ALL_TESTS();
}
