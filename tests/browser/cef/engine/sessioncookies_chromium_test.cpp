// ctest-labels: heavy
// Session cookies across a restart of the engine on one profile, against
// the system's Chromium: kept when the engine is asked to keep them, gone
// otherwise, also when an earlier run had kept them.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "browser/cef/engine/cef.h"
#include "browser/cef/engine/devtools.h"
#include "browser/cef/engine/sessioncookies.h"
#include "tests/browser/cef/engine/engine_fixture.h"
#include "tests/browser/cef/engine/page_server.h"
#include "tests/browser/cef/engine/test_client.h"
#include "tests/core/test_util.h"

namespace {

using browser::cef::engine::CefString;
using browser::cef::engine::Ref;
using engine_test::RunUntil;
using engine_test::TestClient;

// A browser on url in the running engine: its cookies when it has loaded,
// then the cookie set if given; the browser is closed again.
std::string Visit(const std::string& url, const std::string& set = "") {
  auto* client = new TestClient;
  cef_window_info_t info{};
  info.windowless_rendering_enabled = 1;
  cef_browser_settings_t settings{};
  settings.size = sizeof settings;
  CefString u(url);
  Ref<cef_browser_t> browser(cef_browser_host_create_browser_sync(&info, client->Get(), u.get(), &settings, nullptr,
                                                                  nullptr));
  std::string cookies = "<no page>";
  const std::string session = browser ? browser::cef::engine::SessionOf(browser.share()) : std::string();
  if (browser && RunUntil([&] { return engine_test::Evaluate(session, "document.title") == "cookies"; })) {
    cookies = engine_test::Evaluate(session, "document.cookie");
    if (!set.empty()) engine_test::Evaluate(session, "document.cookie = " + browser::cef::engine::JsonQuote(set));
    cef_browser_host_t* host = browser->get_host(browser.get());
    host->close_browser(host, 1);
    host->base.release(&host->base);
    RunUntil([&] { return client->before_close > 0; });
  }
  browser.reset();
  client->Release();
  return cookies;
}

// One run of the engine on profile with one visit.
std::string RunEngine(const std::string& profile, bool keep, const std::string& url, const std::string& set = "") {
  engine_test::Engine engine(nullptr, {}, profile, keep);
  if (!engine.started()) return "<no engine>";
  const std::string cookies = Visit(url, set);
  engine.Stop();
  return cookies;
}

engine_test::PageAnswer CookiePage(const engine_test::PageRequest&) {
  engine_test::PageAnswer answer;
  answer.headers = {{"Content-Type", "text/html"}};
  answer.body = "<title>cookies</title>";
  return answer;
}

// Chromium ends its session when its last page closes; the engine's pages
// come and go, and the session stays.
TEST(EngineSessionCookiesChromium, OutliveTheLastPageOfARun) {
  if (!engine_test::HaveChromium()) GTEST_SKIP() << "no Chromium";
  engine_test::PageServer server(CookiePage);
  engine_test::Engine engine;
  ASSERT_TRUE(engine.started());
  EXPECT_EQ(Visit(server.Url("/page"), "sid=abc; path=/"), "");
  EXPECT_EQ(Visit(server.Url("/page")), "sid=abc");
}

TEST(EngineSessionCookiesChromium, KeptAcrossARestartOnlyWhenAsked) {
  if (!engine_test::HaveChromium()) GTEST_SKIP() << "no Chromium";
  engine_test::PageServer server(CookiePage);
  test_util::TempDir dir("kl_cookies");
  const std::string profile = dir.Path("profile");
  const std::string file = profile + "/" + browser::cef::engine::kSessionCookiesFile;
  const std::string url = server.Url("/page");

  // Kept: the session cookie of the first run is there in the second.
  EXPECT_EQ(RunEngine(profile, true, url, "sid=abc; path=/"), "");
  struct stat st {};
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(RunEngine(profile, true, url, "later=1; max-age=3600; path=/"), "sid=abc");
  // A run that does not keep them starts without them, and drops the
  // file; the persistent cookie stays, as Chromium keeps it.
  EXPECT_EQ(RunEngine(profile, false, url), "later=1");
  EXPECT_FALSE(std::filesystem::exists(file));
  EXPECT_EQ(RunEngine(profile, true, url), "later=1");
}

}  // namespace
