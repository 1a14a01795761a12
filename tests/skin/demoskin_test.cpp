// The bundled demo skin (resources/app.bundle) as the program reads it: its
// application and window configuration through the skin application, the
// files its page loads, and its workflow document run to the end by the
// workflow manager, added as the page adds it through QVX.WorkflowManager.

#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include "core/dictionary.h"
#include "core/interop.h"
#include "core/json.h"
#include "core/str.h"
#include "skin/l10n.h"
#include "skin/skinapp.h"
#include "skin/skinfile.h"
#include "tests/skin/skin_test_util.h"
#include "tests/test_paths.h"
#include "tests/workflow/doc_server.h"
#include "tests/workflow/workflow_test_util.h"
#include "workflow/workflowapp.h"
#include "workflow/workflowinterop.h"
#include "workflow/workflowmanager.h"

namespace {

using namespace workflow_test;

const auto* const g_environment = ::testing::AddGlobalTestEnvironment(new workflow_test::WebEnvironment);

std::string BundlePath() { return test_paths::SourceDir() + "/resources/app.bundle"; }

std::string ReadBundleFile(const std::string& name) {
  std::ifstream in(BundlePath() + "/" + name, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class DemoSkinTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(WorkflowApp_InitMinimal("prog"));
    ASSERT_TRUE(WorkflowManager_Init());
  }
  void TearDown() override {
    WorkflowManager_Remove();
    WorkflowApp_RemoveMinimal();
  }
};

TEST_F(DemoSkinTest, TheBundleConfiguresTheApplicationAndItsMainWindow) {
  skin_test::Attached attached(BundlePath());
  ASSERT_TRUE(attached.ok());
  ASSERT_TRUE(SkinApp_Init());
  // As the program does: the skin's keys are merged into the application's.
  SkinApp_SetConfigLoadedCallback(nullptr, [](void*, void* config) {
    return WorkflowApp_LoadConfigFromDictionary(config);
  });
  void* config = WorkflowApp_GetConfigHandle();
  bool loaded = false;
  const std::string log = test_util::CaptureLog([&] { loaded = SkinApp_LoadConfig(config); });
  ASSERT_TRUE(loaded) << log;
  EXPECT_EQ(log.find("Unable to"), std::string::npos) << log;
  EXPECT_EQ(Dictionary_GetStringByKey(config, "startupWindowConfig").value_or(""), "main.json");
  EXPECT_EQ(Dictionary_GetStringByKey(config, "name").value_or(""), "Kethra Demo");
  bool multiple = true;
  EXPECT_TRUE(Dictionary_GetBooleanByKey(config, "allowMultipleInstances", &multiple));
  EXPECT_FALSE(multiple);
  EXPECT_FALSE(SkinApp_GetCEFEnabled());

  // The main window's configuration: the page under the content URL, with
  // the title the page expects and room for its squares.
  test_util::Root window;
  ASSERT_TRUE(core::JSON(window.d).Load(std::string_view(ReadBundleFile("main.json"))));
  void* root = Dictionary_SkipRoot(window.d);
  EXPECT_EQ(Dictionary_GetStringByKey(root, "url").value_or(""), "{contentUrl}index.html");
  EXPECT_EQ(Dictionary_GetStringByKey(root, "title").value_or(""), "Kethra Demo");
  EXPECT_NE(ReadBundleFile("demo.js").find("const kTitle = 'Kethra Demo';"), std::string::npos);
  EXPECT_TRUE(SkinFile_ContentExists("index.html"));
  SkinApp_Remove();
}

TEST_F(DemoSkinTest, EveryFileThePageLoadsIsInThePackage) {
  skin_test::Attached attached(BundlePath());
  ASSERT_TRUE(attached.ok());
  // What index.html links and what demo.js fetches or opens by name.
  std::set<std::string> names;
  const std::string page = ReadBundleFile("index.html");
  const std::regex link(R"re((?:src|href)="([^"]+)")re");
  for (auto it = std::sregex_iterator(page.begin(), page.end(), link); it != std::sregex_iterator(); ++it)
    names.insert((*it)[1]);
  const std::string script = ReadBundleFile("demo.js");
  const std::regex fetched(R"('([\w-]+\.(?:html|yaml|js|css))')");
  for (auto it = std::sregex_iterator(script.begin(), script.end(), fetched); it != std::sregex_iterator(); ++it)
    names.insert((*it)[1]);
  EXPECT_EQ(names, (std::set<std::string>{"skin.js", "demo.js", "demo.css", "demo.yaml", "popup.html", "game.html"}));
  for (const std::string& name : names) EXPECT_TRUE(SkinFile_ContentExists(name.c_str())) << name;
}

// The texts the program shows (message boxes, captions, the progress
// window, window titles) are keys of the skin's locale tables: the demo
// skin has a text for every key that the host and the skin layer pass to a
// box, found in their sources, and for its own window title and workflow.
TEST_F(DemoSkinTest, EveryTextTheProgramShowsHasTheSkinsTranslation) {
  std::set<std::string> keys = {"Kethra Demo", "Demo_VersionOrder"};
  const std::regex box(R"re((?:ShowBox|ShowError|MessageBox)\((?:[\w:]+, )?"([^"]+)"(?:, "([^"]+)")?)re");
  const std::regex progress(R"re(ProgressDialog::Start\("([^"]+)", "([^"]+)"\))re");
  for (const char* source : {"host/hostinit.cpp", "skin/skinapp.cpp", "skin/skinwindow.cpp"}) {
    std::ifstream in(test_paths::SourceDir() + "/" + source);
    std::stringstream text;
    text << in.rdbuf();
    const std::string code = text.str();
    ASSERT_FALSE(code.empty()) << source;
    for (const std::regex* pattern : {&box, &progress})
      for (auto it = std::sregex_iterator(code.begin(), code.end(), *pattern); it != std::sregex_iterator(); ++it)
        for (size_t group = 1; group < it->size(); ++group)
          if ((*it)[group].matched) keys.insert((*it)[group]);
  }
  // The host's and the skin layer's boxes, with their captions.
  for (const char* expected : {"Host", "Host_SingleInstance", "Host_WebServerTimeout", "Host_SelfUpdating",
                               "Crash_Message", "Crash_Title", "Timeout waiting for window to load"})
    EXPECT_EQ(keys.count(expected), 1u) << expected;

  skin_test::Attached attached(BundlePath());
  ASSERT_TRUE(attached.ok());
  ASSERT_TRUE(SkinApp_Init());
  for (const std::string& key : keys) {
    const std::string text = SkinApp_LocalizeString(key.c_str());
    EXPECT_FALSE(text.empty()) << key;
    if (key != "Kethra Demo") EXPECT_NE(text, key) << "no text for " << key;
  }
  SkinApp_Remove();
  skin::L10N::Get().Reset();
}

// demo.yaml served on loopback under the content URL and added as the page
// adds it: flow control
// loads it and runs "start", whose queue of flow-control tasks completes
// successfully after announcing itself.
TEST_F(DemoSkinTest, TheDemoWorkflowRunsToASuccessfulStart) {
  ASSERT_TRUE(Interop_Add("workflow", nullptr, nullptr, WorkflowInterop_CreateInstance, nullptr, nullptr));
  DocServer server;
  ASSERT_GT(server.Port(), 0);
  server.Write("demo.yaml", ReadBundleFile("demo.yaml"));
  // As the program does: the skin's address is the content URL, whose
  // documents need no signature.
  WorkflowApp_AddMacro("contentUrl", server.Url("").c_str());
  Notifications seen{{"WorkflowEvent", "Demo", "WorkflowRun"}};

  char manager[kInteropIdSize] = {};
  ASSERT_TRUE(Interop_DispatchCreateInstance("QVX.WorkflowManager", manager, this, this, nullptr));
  std::ostringstream answer;
  const std::string call = "{\"method\": \"add\", \"json\": {\"url\": \"" + server.Url("demo.yaml") +
                           "\"}, \"callbackId\": \"demo-add\"}";
  ASSERT_TRUE(Interop_DispatchInvokeJSON(manager, call.c_str(), answer));
  EXPECT_EQ(answer.str(), "{\"returnValue\":true}");

  auto ended = [&](const char* name) -> std::optional<std::string> {
    for (const std::string& info : seen.Infos("WorkflowEvent", "Complete"))
      if (info.find(std::string("\"name\":\"") + name + "\"") != std::string::npos) return info;
    return std::nullopt;
  };
  ASSERT_TRUE(PumpUntil([&] {
    WorkflowManager_Process();
    return ended("start").has_value();
  }, 60)) << "no start completed: " << [&] {
    std::string all;
    for (const auto& n : seen.all()) all += n.type + " " + n.name + " " + n.info + "\n";
    return all;
  }();
  EXPECT_NE(ended("load")->find("\"successful\":true"), std::string::npos) << *ended("load");
  EXPECT_NE(ended("start")->find("\"successful\":true"), std::string::npos) << *ended("start");
  const auto announced = seen.Infos("Demo", "WorkflowDone");
  ASSERT_EQ(announced.size(), 1u);
  EXPECT_NE(announced[0].find("\"actions\":5"), std::string::npos) << announced[0];

  Interop_DispatchReleaseInstance(manager);
  Pump();
  Interop_FreeLibraryByName("workflow");
}

// The page's bridge (skin.js) run by node over a recording NativeInterop,
// as the Chromium host gives it: its answers become the bridge's, a
// refusal or a failed request a NativeError, and creates name the page's
// window. Without NativeInterop the bridge fetches "instances/".
TEST(DemoSkinBridgeTest, SpeaksNativeInteropWhereThePageHasIt) {
  if (access("/usr/bin/node", X_OK) != 0) GTEST_SKIP() << "node missing";
  test_util::TempDir dir("kl_demoskin_bridge");
  const std::string script = dir.Path("bridge.js");
  test_util::WriteFile(script, R"js(
const vm = require('vm');
const fs = require('fs');
const calls = [];
let answer;  // what the next NativeInterop function answers (a function throws)
const reply = (name, args) => {
  calls.push(name + ' ' + JSON.stringify(args) + ' window=' + page.instanceId);
  return typeof answer === 'function' ? answer() : answer;
};
const page = {
  location: { href: 'https://abc123.skin/index.html?window=w42', search: '?window=w42' },
  URL, URLSearchParams, console,
  fetch: () => { calls.push('fetch'); return Promise.resolve({ status: 201, text: async () => 'f1' }); },
  NativeInterop: {
    createInstance: (...a) => reply('create', a), invoke: (...a) => reply('invoke', a),
    releaseInstance: (...a) => reply('release', a), hasInstance: (...a) => reply('has', a),
  },
};
page.window = page;
vm.createContext(page);
vm.runInContext(fs.readFileSync(process.argv[2], 'utf8'), page);
const fail = () => { throw new Error('network'); };
const cases = [
  ['create', 'i1', () => page.Native.create('QVX.Platform')],
  ['create', false, () => page.Native.create('QVX.Platform')],
  ['create', fail, () => page.Native.create('QVX.Platform')],
  ['call', '{"returnValue":5}', () => page.Native.call('i1', 'getWidth', { a: 1 })],
  ['call', true, () => page.Native.call('i1', 'show')],
  ['call', false, () => page.Native.call('i1', 'show')],
  ['call', fail, () => page.Native.call('i1', 'show')],
  ['release', true, () => page.Native.release('i1')],
  ['release', false, () => page.Native.release('i1')],
  ['release', fail, () => page.Native.release('i1')],
];
(async () => {
  const out = [];
  for (const [what, given, run] of cases) {
    answer = given;
    try {
      out.push(what + ' -> ' + JSON.stringify(await run()));
    } catch (e) {
      out.push(what + ' -> ' + (e instanceof page.NativeError ? 'NativeError' : 'other ' + e));
    }
  }
  console.log(out.concat(calls).join('\n'));
  // Without NativeInterop: the REST form.
  delete page.NativeInterop;
  calls.length = 0;
  vm.runInContext(fs.readFileSync(process.argv[2], 'utf8'), page);
  console.log('rest ' + await page.Native.create('QVX.Platform') + ' ' + calls.join(','));
})();
)js");
  std::string output;
  ASSERT_EQ(test_util::RunCommand("/usr/bin/node " + script + " " + BundlePath() + "/skin.js", &output), 0) << output;
  EXPECT_EQ(output,
            "create -> \"i1\"\n"
            "create -> NativeError\n"
            "create -> NativeError\n"
            "call -> 5\n"
            "call -> undefined\n"
            "call -> NativeError\n"
            "call -> NativeError\n"
            "release -> true\n"
            "release -> false\n"
            "release -> false\n"
            "create [\"QVX.Platform\",\"\"] window=w42\n"
            "create [\"QVX.Platform\",\"\"] window=w42\n"
            "create [\"QVX.Platform\",\"\"] window=w42\n"
            "invoke [\"i1\",\"{\\\"method\\\":\\\"getWidth\\\",\\\"a\\\":1}\"] window=w42\n"
            "invoke [\"i1\",\"{\\\"method\\\":\\\"show\\\"}\"] window=w42\n"
            "invoke [\"i1\",\"{\\\"method\\\":\\\"show\\\"}\"] window=w42\n"
            "invoke [\"i1\",\"{\\\"method\\\":\\\"show\\\"}\"] window=w42\n"
            "release [\"i1\"] window=w42\n"
            "release [\"i1\"] window=w42\n"
            "release [\"i1\"] window=w42\n"
            "rest f1 fetch\n");
}

}  // namespace
