#include "core/webrequest.h"

#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "tests/core/loopback_http_server.h"

namespace {

using testing_http::LoopbackServer;
using testing_http::Reply;

class WebRequestTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* v : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) unsetenv(v);
    curl_global_init(CURL_GLOBAL_ALL);
    multi_ = curl_multi_init();
    request_ = core::WebRequest::GetCreator()("test", nullptr, nullptr);
    request_->timeout_ = 5;
  }
  void TearDown() override {
    request_.reset();
    curl_multi_cleanup(multi_);
    curl_global_cleanup();
  }

  // Drives the request to its end as an owner with its own multi handle does.
  void Run() {
    ASSERT_TRUE(request_->AddToMulti(multi_));
    int running = 1;
    while (running) {
      curl_multi_perform(multi_, &running);
      if (running) curl_multi_poll(multi_, nullptr, 0, 100, nullptr);
    }
    int left = 0;
    while (CURLMsg* m = curl_multi_info_read(multi_, &left))
      if (m->msg == CURLMSG_DONE && m->data.result != CURLE_OK) request_->SetErrorCode(994, m->data.result);
    request_->RemoveFromMulti(multi_);
  }

  void Post(const std::string& url, const std::string& body) {
    request_->SetUrl(url.c_str());
    request_->type_ = core::WebRequest::kPost;
    request_->SetPostData(reinterpret_cast<const uint8_t*>(body.data()), static_cast<int>(body.size()));
  }

  LoopbackServer server_;
  CURLM* multi_ = nullptr;
  std::unique_ptr<core::WebRequest> request_;
};

TEST_F(WebRequestTest, PostCarriesBodyAndHeaders) {
  server_.Script({Reply::Status(204)});
  Post(server_.Url("/track/"), R"([{"event":"a"}])");
  EXPECT_TRUE(request_->SetHeaderValue("Content-Type", "application/json", true));
  EXPECT_TRUE(request_->SetHeaderValue("X-Api-Key", "first", true));
  EXPECT_FALSE(request_->SetHeaderValue("x-api-key", "kept?", false));
  EXPECT_TRUE(request_->SetHeaderValue("X-API-KEY", "second", true));
  EXPECT_EQ(request_->GetAssignedHeaderValue("x-api-key"), "second");
  Run();
  request_->SetIsDone();
  EXPECT_EQ(request_->GetHttpCode(), 204);
  EXPECT_TRUE(request_->IsOk());
  const auto seen = server_.Requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].path, "/track/");
  EXPECT_EQ(seen[0].body, R"([{"event":"a"}])");
  EXPECT_EQ(seen[0].Header("X-Api-Key"), "second");
  EXPECT_EQ(seen[0].Header("Content-Type"), "application/json");
}

TEST_F(WebRequestTest, PostWithoutBodyGoesOutAsGet) {
  request_->SetUrl(server_.Url("/x").c_str());
  request_->type_ = core::WebRequest::kPost;
  Run();
  ASSERT_EQ(server_.Count(), 1u);
  EXPECT_EQ(server_.Requests()[0].method, "GET");
}

TEST_F(WebRequestTest, RedirectsFollowTheMethodRules) {
  struct Case {
    int status;
    const char* method;
    bool body;
  };
  for (const Case c : {Case{302, "GET", false}, Case{303, "GET", false}, Case{301, "GET", false}, Case{307, "POST", true}}) {
    SCOPED_TRACE(c.status);
    LoopbackServer server;
    server.Script({Reply::Status(c.status, "/moved"), Reply::Status(200)});
    request_->Reset(true);
    Post(server.Url("/first"), "payload");
    request_->SetHeaderValue("X-Api-Key", "k", true);
    Run();
    ASSERT_TRUE(request_->RedirectMaybe());
    EXPECT_EQ(request_->GetUrl(), server.Url("/moved"));
    Run();
    EXPECT_EQ(request_->GetHttpCode(), 200);
    const auto seen = server.Requests();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[1].method, c.method);
    EXPECT_EQ(seen[1].path, "/moved");
    EXPECT_EQ(seen[1].body, c.body ? "payload" : "");
    EXPECT_EQ(seen[1].Header("X-Api-Key"), "k");  // same host
  }
}

TEST_F(WebRequestTest, RedirectToAnotherDomainDropsTheKey) {
  const std::string other = "http://localhost:" + std::to_string(server_.Port()) + "/elsewhere";
  server_.Script({Reply::Status(307, other), Reply::Status(200)});
  Post(server_.Url("/first"), "payload");
  request_->SetHeaderValue("X-Api-Key", "secret", true);
  request_->SetHeaderValue("Authorization", "Bearer t", true);
  Run();
  ASSERT_TRUE(request_->RedirectMaybe());
  Run();
  const auto seen = server_.Requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1].Header("X-Api-Key"), "");
  EXPECT_EQ(seen[1].Header("Authorization"), "");
  EXPECT_EQ(seen[1].body, "payload");
}

TEST_F(WebRequestTest, RedirectLimitAndNonRedirects) {
  request_->limit_redirects_ = 1;
  server_.Script({Reply::Status(302, "/a"), Reply::Status(302, "/b"), Reply::Status(308, "/c"), Reply::Status(301)});
  request_->SetUrl(server_.Url("/").c_str());
  Run();
  EXPECT_TRUE(request_->RedirectMaybe());
  Run();
  EXPECT_FALSE(request_->RedirectMaybe());
  int code = 0, extended = 0;
  request_->GetErrorCode(code, extended);
  EXPECT_EQ(code, 985);
  // 308 is not followed; a 301 without a target is not a redirect.
  for (int expected : {308, 301}) {
    request_->Reset(true);
    request_->SetUrl(server_.Url("/again").c_str());
    Run();
    EXPECT_EQ(request_->GetHttpCode(), expected);
    EXPECT_FALSE(request_->RedirectMaybe());
  }
}

TEST_F(WebRequestTest, OnlyHttpAndHttpsAreSpoken) {
  request_->SetUrl("file:///etc/hostname");
  Run();
  int code = 0, extended = 0;
  request_->GetErrorCode(code, extended);
  EXPECT_EQ(code, 994);
  EXPECT_EQ(extended, CURLE_UNSUPPORTED_PROTOCOL);
}

TEST_F(WebRequestTest, ObserverSeesBodyAndCompletionOnce) {
  struct Watch : core::WebRequest::Observer {
    std::optional<bool> ResponseBodyFill(core::WebRequest*, const uint8_t* data, int size) override {
      body.append(reinterpret_cast<const char*>(data), static_cast<size_t>(size));
      return true;
    }
    void RequestDone(core::WebRequest*) override { ++done; }
    std::string body;
    int done = 0;
  } watch;
  request_->observer_ = &watch;
  request_->SetUrl(server_.Url("/").c_str());
  Run();
  request_->SetIsDone();
  request_->SetIsDone();
  EXPECT_EQ(watch.body, "ok");
  EXPECT_EQ(watch.done, 1);
  EXPECT_TRUE(request_->GetBody().empty());
}

}  // namespace
