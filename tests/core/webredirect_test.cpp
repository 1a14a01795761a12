// Redirects the requests follow themselves: the method each status leaves,
// compared with curl -L where the two agree, what stays behind when the
// origin changes, refused targets and the limit.

#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "core/webget.h"
#include "core/webrequest.h"
#include "tests/core/test_util.h"
#include "tests/core/web_rig.h"

namespace {

using web_rig::Fixture;
using web_rig::Watch;

const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new web_rig::Environment);

std::pair<int, int> Error(const core::WebRequest& request) {
  int code = 0, extended = 0;
  request.GetErrorCode(code, extended);
  return {code, extended};
}

// Runs one request through the pool.
void RunPooled(core::WebRequest& request, Watch& watch) {
  const int before = watch.done;
  ASSERT_TRUE(request.Enqueue());
  ASSERT_TRUE(web_rig::PumpUntil([&] { return watch.done > before; }));
}

// The method and body length of the request that reached a target, from the
// server's log of received bytes.
std::pair<std::string, int> Arrived(const std::string& received, const std::string& target) {
  const size_t at = received.find(" " + target + " HTTP/1.1\r\n");
  if (at == std::string::npos) return {"none", -1};
  // A request line may follow the previous request's body directly.
  std::string method = "?";
  for (const std::string m : {"DELETE", "HEAD", "POST", "PUT", "GET"})
    if (at >= m.size() && received.compare(at - m.size(), m.size(), m) == 0) method = m;
  const size_t end = received.find("\r\n\r\n", at);
  const std::string headers = received.substr(at, end - at);
  const size_t length = headers.find("\r\nContent-Length: ");
  const int size = length == std::string::npos ? 0 : std::atoi(headers.c_str() + length + 18);
  return {method, size};
}

TEST(WebRedirectTest, EachStatusLeavesTheMethodCurlLeavesWhereTheyAgree) {
  Fixture server;
  const std::string body(70000, 'b');  // large enough that a resend is seen whole
  test_util::TempDir dir;
  test_util::WriteFile(dir.Path("body"), body);
  struct Case {
    int type;
    int status;
    const char* method;  // at the target
    bool withBody;
    const char* curl;    // curl's options for the same request, or null where curl differs
  };
  const Case cases[] = {
      {core::WebRequest::kGet, 301, "GET", false, ""},
      {core::WebRequest::kGet, 307, "GET", false, ""},
      {core::WebRequest::kPost, 301, "GET", false, "-d @BODY"},
      {core::WebRequest::kPost, 302, "GET", false, "-d @BODY"},
      {core::WebRequest::kPost, 303, "GET", false, "-d @BODY"},
      {core::WebRequest::kPost, 307, "POST", true, "-d @BODY"},
      {core::WebRequest::kHead, 301, "HEAD", false, "-I"},
      {core::WebRequest::kHead, 303, "HEAD", false, "-I"},
      {core::WebRequest::kHead, 307, "HEAD", false, "-I"},
      {core::WebRequest::kPut, 307, "PUT", true, "-T BODY"},
      // curl keeps PUT on 301/302 and DELETE on 303; a switch to GET here
      // sends neither the body nor the method again.
      {core::WebRequest::kPut, 302, "GET", false, nullptr},
      {core::WebRequest::kDelete, 303, "GET", false, nullptr},
  };
  int row = 0;
  for (const Case& c : cases) {
    ++row;
    const std::string target = "/echo?ours=" + std::to_string(row);
    Watch watch;
    auto request = web_rig::MakeRequest(
        server.Url("/redirect?code=" + std::to_string(c.status) + "&to=" + server.Url(target)), &watch);
    request->type_ = c.type;
    if (c.type == core::WebRequest::kPost || c.type == core::WebRequest::kPut)
      request->SetPostData(reinterpret_cast<const uint8_t*>(body.data()), static_cast<int>(body.size()));
    RunPooled(*request, watch);
    EXPECT_EQ(Error(*request), std::make_pair(0, 0)) << row;
    const auto ours = Arrived(server.Received(), target);
    EXPECT_EQ(ours.first, c.method) << row;
    EXPECT_EQ(ours.second, c.withBody ? static_cast<int>(body.size()) : 0) << row;
    if (!c.curl) continue;
    const std::string curlTarget = "/echo?curl=" + std::to_string(row);
    std::string options = std::regex_replace(c.curl, std::regex("BODY"), dir.Path("body"));
    std::string output;
    test_util::RunCommand("curl -s -o /dev/null -L " + options + " '" +
                              server.Url("/redirect?code=" + std::to_string(c.status) + "&to=" + server.Url(curlTarget)) +
                              "'",
                          &output);
    EXPECT_EQ(Arrived(server.Received(), curlTarget), ours) << "curl " << c.curl << " row " << row;
  }
}

TEST(WebRedirectTest, CredentialsAndHostlessCookiesStayWithTheirOrigin) {
  Fixture server;
  Fixture other;
  for (const bool sameOrigin : {true, false}) {
    const Fixture& target = sameOrigin ? server : other;
    const std::string path = sameOrigin ? "/echo?same" : "/echo?other";
    Watch watch;
    auto request = web_rig::MakeRequest(server.Url("/redirect?to=" + target.Url(path)), &watch);
    request->SetHeaderValue("Authorization", "Bearer secret-token", true);
    request->SetHeaderValue("X-API-Key", "key-123", true);
    request->SetHeaderValue("X-Plain", "kept", true);
    request->CookieSet("session", "cookie-456", "");
    RunPooled(*request, watch);
    ASSERT_TRUE(request->IsOk());
    const std::string& seen = request->GetBody();
    EXPECT_NE(seen.find("X-Plain: kept"), std::string::npos);
    EXPECT_EQ(seen.find("secret-token") != std::string::npos, sameOrigin) << path;
    EXPECT_EQ(seen.find("key-123") != std::string::npos, sameOrigin) << path;
    EXPECT_EQ(seen.find("cookie-456") != std::string::npos, sameOrigin) << path;
  }
}

TEST(WebRedirectTest, RefusedTargetsAndTheLimit) {
  Fixture server;
  const auto run = [&](const std::string& url, int limit) {
    Watch watch;
    auto request = web_rig::MakeRequest(url, &watch);
    request->limit_redirects_ = limit;
    RunPooled(*request, watch);
    return request;
  };
  const std::string chain2 = server.Url("/redirect?to=" + server.Url("/redirect?to=/bytes/3"));
  EXPECT_TRUE(run(chain2, 2)->IsOk());  // the relative Location is joined
  EXPECT_EQ(Error(*run(chain2, 1)), std::make_pair(core::web_error::kRedirectLimit, 0));
  EXPECT_EQ(Error(*run(server.Url("/redirect?to=/bytes/3"), 0)), std::make_pair(core::web_error::kRedirectLimit, 0));
  for (const char* target : {"file:///etc/passwd", "gopher://127.0.0.1:9/x"})
    EXPECT_EQ(Error(*run(server.Url(std::string("/redirect?to=") + target), 4)),
              std::make_pair(core::web_error::kNetwork, static_cast<int>(CURLE_UNSUPPORTED_PROTOCOL)))
        << target;
  // Without a Location a 301 is the answer itself.
  auto plain = run(server.Url("/status/301"), 4);
  EXPECT_EQ(plain->GetHttpCode(), 301);
  EXPECT_EQ(Error(*plain), std::make_pair(0, 0));
}

TEST(WebRedirectTest, HttpsNeverRedirectsDownToHttp) {
  Fixture plain;
  Fixture tls("a.chain", "a.key");
  web_rig::ResolveTestNames(tls.Port());
  Watch watch;
  auto request = web_rig::MakeRequest(tls.Url("/redirect?to=" + plain.Url("/bytes/3"), "a.test"), &watch);
  RunPooled(*request, watch);
  EXPECT_EQ(Error(*request), std::make_pair(core::web_error::kNetwork, static_cast<int>(CURLE_UNSUPPORTED_PROTOCOL)));
  EXPECT_EQ(plain.Received(), "");
  core::internal::WebRequest_SetResolve({});
}

}  // namespace
