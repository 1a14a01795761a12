// Proxies: discovery on the resolver thread (its lists against libproxy's
// own "proxy" program), requests through tinyproxy with its 407 and CONNECT,
// and fail-over along the list, to direct even with http_proxy set.

#include "core/webproxy.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <mutex>

#include "core/challenge.h"
#include "core/dictionary.h"
#include "core/har.h"
#include "core/notification.h"
#include "core/webget.h"
#include "core/webrequest.h"
#include "tests/core/test_util.h"
#include "tests/core/web_rig.h"

namespace {

using web_rig::Fixture;
using web_rig::Tinyproxy;
using web_rig::Watch;

const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new web_rig::Environment);

// The list the resolver seam answers.
std::mutex g_list_mutex;
std::string g_list;
std::string SeamList(const std::string&, int*) {
  std::lock_guard lock(g_list_mutex);
  return g_list;
}

class WebProxyTest : public ::testing::Test {
 protected:
  void TearDown() override {
    core::internal::ProxyResolver_SetResolveFunction(nullptr);
    for (const char* v : {"http_proxy", "https_proxy", "no_proxy", "all_proxy"}) unsetenv(v);
  }
  static void UseList(const std::string& list) {
    {
      std::lock_guard lock(g_list_mutex);
      g_list = list;
    }
    core::internal::ProxyResolver_SetResolveFunction(SeamList);
  }
  static std::string Closed() { return "http://127.0.0.1:" + std::to_string(web_rig::FreePort()); }
  static std::pair<int, int> Error(const core::WebRequest& request) {
    int code = 0, extended = 0;
    request.GetErrorCode(code, extended);
    return {code, extended};
  }
  static void Run(core::WebRequest& request, Watch& watch) {
    const int before = watch.done;
    ASSERT_TRUE(request.Enqueue());
    ASSERT_TRUE(web_rig::PumpUntil([&] { return watch.done > before; }));
  }
};

TEST_F(WebProxyTest, AnOverrideAnswersEveryUrlUntilCleared) {
  UseList("direct://");
  struct Case {
    const char* proxy;
    const char* list;
  };
  const Case cases[] = {
      {"127.0.0.1:3128", "http://127.0.0.1:3128"},
      {" socks5://10.0.0.1:1080 ", "socks5://10.0.0.1:1080"},
      {"", "direct://"},  // discovery again
  };
  for (const Case& c : cases) {
    core::ProxyResolver::SetOverride(c.proxy);
    const auto resolution = core::ProxyResolver::Resolve("https://example.test/file");
    ASSERT_NE(resolution, nullptr);
    ASSERT_TRUE(web_rig::PumpUntil([&] { return resolution->Done(); }));
    EXPECT_EQ(resolution->List(), c.list) << c.proxy;
  }
}

TEST_F(WebProxyTest, ListsAgreeWithTheProxyProgram) {
  if (access("/usr/bin/proxy", X_OK) != 0) GTEST_SKIP() << "libproxy-tools missing";
  struct Case {
    std::vector<std::pair<const char*, const char*>> environment;
    const char* url;
  };
  const Case cases[] = {
      {{}, "http://example.test/"},
      {{{"http_proxy", "http://127.0.0.1:3128"}}, "http://example.test/doc"},
      {{{"https_proxy", "http://proxy.test:8080"}}, "https://example.test/"},
      {{{"http_proxy", "http://127.0.0.1:3128"}, {"no_proxy", "example.test"}}, "http://example.test/"},
      {{{"http_proxy", "socks://127.0.0.1:1080"}}, "http://example.test/"},
  };
  for (const Case& c : cases) {
    for (const char* v : {"http_proxy", "https_proxy", "no_proxy", "all_proxy"}) unsetenv(v);
    for (const auto& [name, value] : c.environment) setenv(name, value, 1);
    const auto resolution = core::ProxyResolver::Resolve(c.url);
    ASSERT_NE(resolution, nullptr);
    for (int i = 0; i < 5000 && !resolution->Done(); ++i) Thread_Wait(1);
    ASSERT_TRUE(resolution->Done());
    std::string expected;
    std::string line;
    std::istringstream out(test_util::Shell(std::string("/usr/bin/proxy '") + c.url + "'"));
    while (std::getline(out, line)) {
      if (line.empty()) continue;
      if (line.rfind("socks://", 0) == 0) line = "socks5://" + line.substr(8);
      expected += (expected.empty() ? "" : ",") + line;
    }
    EXPECT_EQ(resolution->List(), expected) << c.url;
  }
}

TEST_F(WebProxyTest, AProxyAskingForCredentialsGetsThemThen200) {
  if (!web_rig::HaveTinyproxy()) GTEST_SKIP() << "tinyproxy missing";
  Fixture server;
  Fixture tls("local.chain", "local.key");
  Tinyproxy proxy({tls.Port()}, "pu", "pp");
  ASSERT_TRUE(proxy.Ready()) << proxy.Log();
  UseList(proxy.Url());
  Challenge_Init(false);
  int prompts = 0;
  struct Page {
    static bool Prompt(void* user, const char*, const char*, const char*, void* info) {
      ++*static_cast<int*>(user);
      void* answer = Dictionary_Create();
      Dictionary_Merge(answer, info, 0);
      Dictionary_SetStringByKey(answer, "username", "pu");
      Dictionary_SetStringByKey(answer, "password", "pp");
      NotificationCenter_FireAfterDelay("Challenge", "PromptResponse", "page", 0, answer);
      Dictionary_Release(&answer);
      return true;
    }
  };
  NotificationCenter_AddObserver("Challenge", "PromptRequest", &prompts, Page::Prompt);
  // Plain HTTP: tinyproxy answers 407 itself. HTTPS: its 407 answers the
  // CONNECT, and the tunnel's own answer never reaches the observer.
  struct Counter : Watch {
    bool ResponseHeaderDone(core::WebRequest*, int status) override {
      statuses.push_back(status);
      return true;
    }
    std::vector<int> statuses;
  };
  for (const bool tunnel : {false, true}) {
    Counter watch;
    auto request = web_rig::MakeRequest(tunnel ? tls.Url("/bytes/300", "localhost") : server.Url("/bytes/300"), &watch);
    request->SetByteRange(100, 199);
    Run(*request, watch);
    EXPECT_EQ(Error(*request), std::make_pair(0, 0)) << tunnel;
    EXPECT_EQ(request->GetHttpCode(), 206) << tunnel;
    EXPECT_EQ(request->GetBody().size(), 100u);
    EXPECT_EQ(watch.statuses.back(), 206);
    for (int status : watch.statuses) EXPECT_NE(status, 200) << "a tunnel's answer reached the observer";
    EXPECT_EQ(request->GetRequestHeaders()->rfind("GET /bytes/300", 0), tunnel ? 0u : std::string::npos)
        << *request->GetRequestHeaders();
    if (tunnel) {
      EXPECT_EQ(request->GetRequestHeaders()->find("Proxy-Authorization"), std::string::npos);
    }
  }
  EXPECT_EQ(prompts, 1);  // the answer is remembered for the second request
  EXPECT_NE(proxy.Log().find("CONNECT localhost:" + std::to_string(tls.Port())), std::string::npos);
  NotificationCenter_RemoveObserver("Challenge", "PromptRequest", &prompts, Page::Prompt);
  Challenge_Remove();
}

TEST_F(WebProxyTest, FailOverReallyGoesDirectEvenWithHttpProxySet) {
  Fixture server;
  test_util::TempDir dir;
  core::internal::NetworkLog_Configure(true, 2, dir.Path("net.har"), 0);
  setenv("http_proxy", Closed().c_str(), 1);
  for (const char* direct : {"direct://", "DIRECT://"}) {
    UseList(Closed() + "," + direct);
    Watch watch;
    auto request = web_rig::MakeRequest(server.Url("/bytes/5"), &watch);
    Run(*request, watch);
    EXPECT_TRUE(request->IsOk()) << direct << " " << Error(*request).second;
    EXPECT_EQ(request->GetCurrentProxy(), "");
  }
  EXPECT_NE(server.Received().find("GET /bytes/5 HTTP/1.1"), std::string::npos);  // origin form: no proxy
  EXPECT_EQ(web_rig::NetworkLogEntries(dir.Path("net.har")), 4);  // each failed attempt has its own entry
  core::internal::NetworkLog_Configure(false, -1, "", 3);
}

TEST_F(WebProxyTest, FailOverTriesTheNextProxyAndEndsWithTheLastError) {
  if (!web_rig::HaveTinyproxy()) GTEST_SKIP() << "tinyproxy missing";
  Fixture server;
  Tinyproxy live({});
  Tinyproxy killed({});
  ASSERT_TRUE(live.Ready() && killed.Ready());
  killed.Stop();
  UseList(Closed() + "," + killed.Url() + "," + live.Url());
  Watch watch;
  auto request = web_rig::MakeRequest(server.Url("/bytes/7"), &watch);
  Run(*request, watch);
  EXPECT_TRUE(request->IsOk());
  EXPECT_EQ(request->GetCurrentProxy(), live.Url());
  EXPECT_NE(live.Log().find("GET http://127.0.0.1:" + std::to_string(server.Port()) + "/bytes/7"), std::string::npos);

  UseList(Closed() + "," + Closed());
  auto failing = web_rig::MakeRequest(server.Url("/bytes/7"), &watch);
  Run(*failing, watch);
  EXPECT_EQ(Error(*failing), std::make_pair(core::web_error::kNetwork, static_cast<int>(CURLE_COULDNT_CONNECT)));
}

}  // namespace
