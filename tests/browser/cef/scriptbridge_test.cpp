// ctest-labels: heavy
// The script bridge end to end in Chromium: a skin page served from the
// content host by the skin loader reaches the native classes through its
// NativeInterop functions (the page's natives, the synchronous requests,
// the interop handler on the main thread); a page of another origin
// creates nothing; a response-header rule lets the skin page read a
// loopback server's answer across origins.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>

#include "browser/cef/cefapp.h"
#include "browser/cef/cefinterop.h"
#include "browser/cef/cefscripttask.h"
#include "browser/cef/engine/devtools.h"
#include "browser/cef/engine/pipe.h"
#include "browser/cef/regexheaderfilter.h"
#include "browser/cef/schemehandlerfactory.h"
#include "core/class.h"
#include "core/dictionary.h"
#include "core/interop.h"
#include "core/json.h"
#include "skin/skinapp.h"
#include "skin/skinfile.h"
#include "skin/skinwindow.h"
#include "tests/browser/cef/engine/engine_fixture.h"
#include "tests/browser/cef/engine/page_server.h"
#include "tests/browser/cef/engine/test_client.h"
#include "tests/browser/cef/fake_window.h"

namespace {

using browser::cef::engine::Ref;
using engine_test::RunUntil;
using engine_test::TestClient;

constexpr const char* kContent = "https://abc123.skin/";

int g_creates = 0;
bool Invoke(void*, void* args, void* result) {
  const std::string text = Dictionary_GetStringByKey(args, "text").value_or("");
  Dictionary_SetStringByKey(result, "returnValue", ("echo " + text).c_str());
  return true;
}
int Release(void** context) {
  *context = nullptr;
  return 0;
}
bool Create(const char* className, char*, int, void*, InteropExecuteFunction, InteropInvokeFunction* invoke,
            InteropReleaseFunction* release, InteropProcessFunction*, void**) {
  if (std::strcmp(className, "Test.Echo") != 0) return false;
  ++g_creates;
  *invoke = Invoke;
  *release = Release;
  return true;
}

class ScriptBridge : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    Thread_Init();
    EventQueue_Init();
    NotificationCenter_Init();
    Interop_Init();
    Interop_Add("test", nullptr, nullptr, Create, nullptr, nullptr);
    skin::internal::SkinApp_SetContentUrl(kContent);
    if (engine_test::HaveChromium()) engine_ = new engine_test::Engine(browser::cef::CEFApp::Get());
    if (engine_ && engine_->started()) browser::cef::SchemeHandlerFactory::Register(nullptr);
  }
  static void TearDownTestSuite() {
    browser::cef::SchemeHandlerFactory::Clear();
    delete engine_;
    engine_ = nullptr;
    Interop_Remove();
    EventQueue_Remove();
    NotificationCenter_Remove();
    Thread_Remove();
  }
  void SetUp() override {
    if (!engine_ || !engine_->started()) GTEST_SKIP() << "no chromium";
    client_ = new TestClient;
    const std::string root = dir_.Path("skin");
    std::filesystem::create_directories(root);
    test_util::WriteFile(root + "/index.html", std::string("<title>skin</title><script>window.instanceId = '") +
                                                   window_.id() + "';</script><p>skin</p>");
    ASSERT_TRUE(SkinFile_Attach(root.c_str()));
  }
  void TearDown() override {
    if (browser_) {
      cef_browser_host_t* host = browser_->get_host(browser_.get());
      host->close_browser(host, 1);
      host->base.release(&host->base);
      EXPECT_TRUE(RunUntil([&] { return client_->before_close > 0; }));
      browser_.reset();
    }
    if (client_) client_->Release();
    SkinFile_Remove();
  }

  void Open(const std::string& url) {
    cef_window_info_t info{};
    info.windowless_rendering_enabled = 1;
    cef_browser_settings_t settings{};
    settings.size = sizeof settings;
    cef_string_t u{};
    cef_string_from_utf8(url.data(), url.size(), &u);
    browser_ = Ref<cef_browser_t>(
        cef_browser_host_create_browser_sync(&info, client_->Get(), &u, &settings, nullptr, nullptr));
    cef_string_clear(&u);
    ASSERT_TRUE(browser_);
    ASSERT_TRUE(RunUntil([&] { return client_->loads_finished > 0; }));
  }

  // The page's answer to expression. The main thread keeps running while
  // the page waits: the interop handler's work is done there.
  std::string Evaluate(const std::string& expression, bool awaitPromise = false) {
    std::string value = "<no answer>";
    bool done = false;
    const std::string session = browser::cef::engine::SessionOf(browser_.share());
    browser::cef::engine::SendCommand(
        session, "Runtime.evaluate",
        "{\"expression\":" + browser::cef::engine::JsonQuote(expression) + ",\"returnByValue\":true" +
            (awaitPromise ? ",\"awaitPromise\":true}" : "}"),
        [&](void* result, std::string_view error) {
          value = result ? browser::cef::engine::GetString(result, "result.value") : "error: " + std::string(error);
          done = true;
        });
    EXPECT_TRUE(RunUntil([&] { return done; }, 30000));
    return value;
  }

  static engine_test::Engine* engine_;
  FakeWindow window_;
  test_util::TempDir dir_{"kl_scriptbridge"};
  TestClient* client_ = nullptr;
  Ref<cef_browser_t> browser_;
};
engine_test::Engine* ScriptBridge::engine_ = nullptr;

TEST_F(ScriptBridge, ASkinPageReachesTheNativeClasses) {
  Open(std::string(kContent) + "index.html");
  EXPECT_EQ(Evaluate("document.title + ' ' + location.origin"), "skin https://abc123.skin");
  const int before = g_creates;
  const std::string answer = Evaluate(R"((function() {
    var id = NativeInterop.createInstance('Test.Echo');
    var echo = NativeInterop.invoke(id, JSON.stringify({method: 'echo', text: 'hi'}));
    var has = NativeInterop.hasInstance(id);
    var released = NativeInterop.releaseInstance(id);
    var after = NativeInterop.hasInstance(id);
    return JSON.stringify([typeof id, echo.indexOf('echo hi') >= 0, has, released, after]);
  })())");
  EXPECT_EQ(answer, R"(["string",true,true,true,false])");
  EXPECT_EQ(g_creates, before + 1);
}

TEST_F(ScriptBridge, APageOfAnotherOriginCreatesNothing) {
  Open(std::string("data:text/html,<script>window.instanceId='") + window_.id() + "';</script><p>other</p>");
  const int before = g_creates;
  const std::string answer = Evaluate(R"((function() {
    try { return 'answered ' + NativeInterop.createInstance('Test.Echo'); } catch (e) { return 'refused'; }
  })())");
  EXPECT_EQ(answer, "refused");
  EXPECT_EQ(g_creates, before);
}

// The skin page (its own secure origin) fetches from a loopback server that
// sends no Access-Control-Allow-Origin: with a rule adding it the page reads
// the answer; without, the request reaches the server but the page may not
// read it.
TEST_F(ScriptBridge, AHeaderRuleOpensALoopbackAnswerToTheSkinPage) {
  engine_test::PageServer server([](const engine_test::PageRequest&) {
    engine_test::PageAnswer answer;
    answer.headers = {{"Content-Type", "text/plain"}};
    answer.body = "from loopback";
    return answer;
  });
  Open(std::string(kContent) + "index.html");
  const std::string fetch = "fetch('" + server.Url("/data") +
                            "').then(r => r.text()).then(t => 'read ' + t, e => 'failed ' + e.name)";
  const struct {
    bool rule;
    const char* expected;
  } cases[] = {{true, "read from loopback"}, {false, "failed TypeError"}};
  for (const auto& c : cases) {
    if (c.rule) {
      std::string list = "[{\"url\":\"" + server.Url("/*") +
                         "\",\"rules\":[{\"header\":\"Access-Control-Allow-Origin\",\"pattern\":\".*\","
                         "\"replacement\":\"*\"}]}]";
      test_util::Root root;
      ASSERT_TRUE(core::JSON(root.d).Load(std::string_view("{\"responseHeaders\":" + list + "}")));
      void* rules = nullptr;
      ASSERT_TRUE(Dictionary_GetListByKey(Dictionary_SkipRoot(root.d), "responseHeaders", &rules));
      browser::cef::RegexHeaderFilter::Init(rules);
    } else {
      browser::cef::RegexHeaderFilter::Init(nullptr);
    }
    const size_t before = server.Requests().size();
    EXPECT_EQ(Evaluate(fetch, true), c.expected) << (c.rule ? "with the rule" : "without");
    // Either way the request left the page: only the answer's headers differ.
    EXPECT_GT(server.Requests().size(), before) << (c.rule ? "with the rule" : "without");
  }
}

// The program's calls into the page: each reaches the page's
// DispatchInteropCallback with its name and payload, in order, while the
// page keeps calling the native side from its callbacks.
TEST_F(ScriptBridge, ScriptTasksReachThePageInOrder) {
  Open(std::string(kContent) + "index.html");
  EXPECT_EQ(Evaluate(R"((function() {
    window.heard = [];
    window.echo = NativeInterop.createInstance('Test.Echo');
    window.DispatchInteropCallback = function(name, payload) {
      window.heard.push(name + ' ' + payload);
      NativeInterop.invoke(window.echo, JSON.stringify({method: 'echo', text: payload}));
      return 'answered ' + name;
    };
    return typeof window.echo;
  })())"), "string");
  for (int i = 0; i < 5; ++i)
    ASSERT_TRUE(browser::cef::CEFScriptTask::Run(browser_.get(), "task", ("{\"n\":" + std::to_string(i) + "}").c_str()));
  EXPECT_TRUE(RunUntil([&] { return Evaluate("String(window.heard.length)") == "5"; }, 30000));
  EXPECT_EQ(Evaluate("window.heard.join('|')"),
            "task {\"n\":0}|task {\"n\":1}|task {\"n\":2}|task {\"n\":3}|task {\"n\":4}");
}

}  // namespace
