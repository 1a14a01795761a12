// ctest-labels: tsan
// The pool's poll thread and main-thread passes, driving queued requests.

#include "core/webpool.h"

#include <gtest/gtest.h>

#include "core/dictionary.h"
#include "core/notification.h"
#include "core/webrequest.h"
#include "tests/core/web_rig.h"

namespace {

using web_rig::Fixture;

const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new web_rig::Environment);

struct Watch : core::WebRequest::Observer {
  void RequestDone(core::WebRequest* request) override {
    ++done;
    if (then) then(request);
  }
  int done = 0;
  std::function<void(core::WebRequest*)> then;
};

std::unique_ptr<core::WebRequest> Make(const std::string& url, Watch* watch) {
  auto request = core::WebRequest::GetCreator()("test", watch, nullptr);
  request->timeout_ = 20;
  request->SetUrl(url.c_str());
  return request;
}

TEST(WebPoolTest, QueuedRequestsCompleteOnTheMainThread) {
  Fixture server;
  Watch watch;
  std::vector<std::unique_ptr<core::WebRequest>> requests;
  for (int i = 0; i < 15; ++i) {
    requests.push_back(Make(server.Url("/bytes/" + std::to_string(1000 + i)), &watch));
    ASSERT_TRUE(requests.back()->Enqueue());
  }
  EXPECT_FALSE(core::WebPool::Get().RequestAdd(requests[0].get()));  // already queued
  ASSERT_TRUE(web_rig::PumpUntil([&] { return watch.done == 15; }));
  for (int i = 0; i < 15; ++i) {
    EXPECT_TRUE(requests[i]->IsOk()) << i;
    EXPECT_EQ(requests[i]->GetBody().size(), 1000u + i);
  }
}

TEST(WebPoolTest, RedirectsRunAgainAndRequestsMayBeReaddedOrDestroyedWhenDone) {
  Fixture server;
  Watch watch;
  auto request = Make(server.Url("/redirect?to=" + server.Url("/bytes/10")), &watch);
  int runs = 0;
  watch.then = [&](core::WebRequest* r) {
    // Run it once more from inside its completion; it must not be reset after.
    if (++runs == 1) {
      EXPECT_TRUE(r->Enqueue());
    }
  };
  ASSERT_TRUE(request->Enqueue());
  ASSERT_TRUE(web_rig::PumpUntil([&] { return watch.done == 2; }));
  EXPECT_EQ(request->GetBody().size(), 10u);
  EXPECT_EQ(request->GetUrl(), server.Url("/bytes/10"));

  Watch destroy;
  auto* owned = Make(server.Url("/bytes/5"), &destroy).release();
  destroy.then = [](core::WebRequest* r) { delete r; };
  ASSERT_TRUE(owned->Enqueue());
  ASSERT_TRUE(web_rig::PumpUntil([&] { return destroy.done == 1; }));
}

struct Events {
  static bool Observe(void* user, const char*, const char*, const char*, void* info) {
    auto* self = static_cast<Events*>(user);
    int64_t code = 0;
    Dictionary_GetInt64ByKey(info, "errorCode", &code);
    self->codes.push_back(static_cast<int>(code));
    return true;
  }
  std::vector<int> codes;
};

TEST(WebPoolTest, FailuresRaiseOneErrorEventEach) {
  Fixture server;
  Events events;
  NotificationCenter_AddObserver("WebGetConnection", "Error", &events, Events::Observe);
  Watch watch;
  auto missing = Make(server.Url("/status/404"), &watch);
  auto empty = Make(server.Url("/status/204"), &watch);
  auto refused = Make("http://127.0.0.1:" + std::to_string(web_rig::FreePort()) + "/", &watch);
  refused->report_error_ = false;
  for (auto* r : {missing.get(), empty.get(), refused.get()}) ASSERT_TRUE(r->Enqueue());
  ASSERT_TRUE(web_rig::PumpUntil([&] {
    NotificationCenter_Process();
    return watch.done == 3 && events.codes.size() >= 2;
  }));
  for (int i = 0; i < 20; ++i) NotificationCenter_Process();
  std::sort(events.codes.begin(), events.codes.end());
  EXPECT_EQ(events.codes, (std::vector<int>{404, 994}));
  int code = 0, extended = 0;
  refused->GetErrorCode(code, extended);
  EXPECT_EQ(code, 994);
  EXPECT_EQ(extended, CURLE_COULDNT_CONNECT);
  NotificationCenter_RemoveObserver("WebGetConnection", "Error", &events, Events::Observe);
}

TEST(WebPoolTest, LimitsAreCheckedAndARemovedRequestNeverCompletes) {
  EXPECT_FALSE(core::WebPool::Get().SetMaxConnectionsPerHost(0));
  EXPECT_FALSE(core::WebPool::Get().SetMaxHosts(-1));
  EXPECT_TRUE(core::WebPool::Get().SetMaxHosts(2));
  Fixture server;
  Watch watch;
  auto request = Make(server.Url("/bytes/10"), &watch);
  ASSERT_TRUE(request->Enqueue());
  request->Dequeue();
  auto other = Make(server.Url("/bytes/20"), &watch);
  ASSERT_TRUE(other->Enqueue());
  ASSERT_TRUE(web_rig::PumpUntil([&] { return watch.done == 1; }));
  EXPECT_TRUE(other->IsDone());
  EXPECT_FALSE(request->IsDone());
}

}  // namespace
