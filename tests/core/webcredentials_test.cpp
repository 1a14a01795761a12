// ctest-labels: tsan
// Credentials end to end: pooled requests meet the fixture's 401 challenges,
// the broker prompts a fake page once, and libcurl answers with the scheme
// the server prefers; curl --digest is the oracle of the Digest server.

#include <gtest/gtest.h>

#include "core/challenge.h"
#include "core/dictionary.h"
#include "core/notification.h"
#include "core/webcache.h"
#include "core/webget.h"
#include "core/webrequest.h"
#include "tests/core/test_util.h"
#include "tests/core/web_rig.h"

namespace {

using web_rig::Fixture;
using web_rig::Watch;

const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new web_rig::Environment);

// The page: answers every prompt with the next of its answers ("" cancels).
struct Page {
  // Prompt answers a PromptRequest from inside the observer call. It records the attempt number,
  // takes the front answer off the list and sends back a copy of the request's own fields plus the
  // outcome. Once the answers run out, every further prompt is cancelled, so an unexpected extra
  // prompt ends the request instead of hanging it.
  static bool Prompt(void* user, const char*, const char*, const char*, void* info) {
    auto* self = static_cast<Page*>(user);
    // Starts at -1 so that a request without an "attempt" key shows up in the expected list as
    // something other than a first prompt, which is 0.
    int64_t attempt = -1;
    Dictionary_GetInt64ByKey(info, "attempt", &attempt);
    self->attempts.push_back(static_cast<int>(attempt));
    const std::string answer = self->answers.empty() ? "" : self->answers.front();
    if (!self->answers.empty()) self->answers.erase(self->answers.begin());
    void* response = Dictionary_Create();
    // The request's fields travel back with the reply, so whatever identifies the challenge in
    // info is still there when the reply is handled.
    Dictionary_Merge(response, info, 0);
    if (answer.empty()) {
      Dictionary_SetBooleanByKey(response, "cancel", true);
    } else {
      // Only the first colon splits: "u:wrong" has colon 1 and gives "u" and "wrong". Later colons
      // would stay in the password.
      const size_t colon = answer.find(':');
      Dictionary_SetStringByKey(response, "username", std::string_view(answer).substr(0, colon));
      Dictionary_SetStringByKey(response, "password", std::string_view(answer).substr(colon + 1));
    }
    // The reply is posted with a zero delay, not fired from within the request's own notification.
    NotificationCenter_FireAfterDelay("Challenge", "PromptResponse", "page", 0, response);
    Dictionary_Release(&response);
    return true;
  }
  std::vector<std::string> answers;
  std::vector<int> attempts;
};

struct Events {
  static bool Observe(void* user, const char*, const char*, const char*, void*) {
    ++*static_cast<int*>(user);
    return true;
  }
};

class WebCredentialsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Challenge_Init(false);
    NotificationCenter_AddObserver("Challenge", "PromptRequest", &page_, Page::Prompt);
    NotificationCenter_AddObserver("WebGetConnection", "Error", &errors_, Events::Observe);
  }
  // Removal repeats the exact user pointer and function of SetUp. Both observers must be gone
  // before page_ and errors_ are destroyed with the fixture.
  void TearDown() override {
    NotificationCenter_RemoveObserver("WebGetConnection", "Error", &errors_, Events::Observe);
    NotificationCenter_RemoveObserver("Challenge", "PromptRequest", &page_, Page::Prompt);
    Challenge_Remove();
    core::WebCacheStore::Shutdown();
  }
  // Enqueues all requests, then pumps until the watch has counted each one. The test is for
  // equality, so the watch must be new for each call. A failed ASSERT leaves only this helper, and
  // the checks in the test body still run.
  void RunAll(const std::vector<core::WebRequest*>& requests, Watch& watch) {
    for (core::WebRequest* r : requests) ASSERT_TRUE(r->Enqueue());
    ASSERT_TRUE(web_rig::PumpUntil([&] { return watch.done == static_cast<int>(requests.size()); }));
    // A few more rounds let events still queued behind the last completion arrive, so that errors_
    // and attempts are final when they are compared.
    for (int i = 0; i < 5; ++i) NotificationCenter_Process();
  }

  Fixture server_;
  Page page_;
  int errors_ = 0;
};

TEST_F(WebCredentialsTest, EachSchemeGetsTheAnswerAndDigestWinsOverBasic) {
  struct Case {
    const char* path;
    const char* body;
  };
  const Case cases[] = {
      {"/auth/basic?realm=b", "welcome Basic"},
      {"/auth/digest?realm=d", "welcome Digest"},
      {"/auth/both?realm=x", "welcome Digest"},
      // A scheme we do not speak beside Digest never brings Basic in.
      {"/auth/digestbearer?realm=y", "welcome Digest"},
  };
  // Each path names its own realm, so an answer given for one case cannot serve the next and every
  // case has to prompt.
  for (const Case& c : cases) {
    page_.answers = {"u:p"};
    Watch watch;
    auto request = web_rig::MakeRequest(server_.Url(c.path), &watch);
    RunAll({request.get()}, watch);
    EXPECT_TRUE(request->IsOk()) << c.path;
    EXPECT_EQ(request->GetBody(), c.body) << c.path;
  }
  EXPECT_EQ(page_.attempts, (std::vector<int>{0, 0, 0, 0}));
  std::string output;
  test_util::RunCommand("curl -s --digest -u u:p '" + server_.Url("/auth/digest?realm=d") + "'", &output);
  EXPECT_EQ(output, "welcome Digest");
}

// Both requests share one realm. The wrong answer costs one more prompt, numbered 1, not one per
// request, and the 401s met on the way to success raise no Error event.
TEST_F(WebCredentialsTest, TwoRequestsOnePromptAndAWrongAnswerIsAskedAgain) {
  page_.answers = {"u:wrong", "u:p"};
  Watch watch;
  auto one = web_rig::MakeRequest(server_.Url("/auth/digest?realm=two"), &watch);
  auto two = web_rig::MakeRequest(server_.Url("/auth/digest?realm=two"), &watch);
  RunAll({one.get(), two.get()}, watch);
  EXPECT_TRUE(one->IsOk());
  EXPECT_TRUE(two->IsOk());
  EXPECT_EQ(page_.attempts, (std::vector<int>{0, 1}));
  EXPECT_EQ(errors_, 0);
}

TEST_F(WebCredentialsTest, ACancelEndsWith972AndNoErrorEvent) {
  page_.answers = {""};
  Watch watch;
  auto request = web_rig::MakeRequest(server_.Url("/auth/basic?realm=c"), &watch);
  RunAll({request.get()}, watch);
  int code = 0, extended = 0;
  request->GetErrorCode(code, extended);
  EXPECT_EQ(code, core::web_error::kAuthRequestCancel);
  EXPECT_EQ(errors_, 0);
}

// The page has no answers prepared and is never asked. The 401 stays the result of the request
// and, unlike a cancel, is announced as one Error event.
TEST_F(WebCredentialsTest, AnUnsupportedChallengeCompletesWithIts401) {
  Watch watch;
  auto request = web_rig::MakeRequest(server_.Url("/auth/bearer"), &watch);
  RunAll({request.get()}, watch);
  EXPECT_EQ(request->GetHttpCode(), 401);
  EXPECT_TRUE(page_.attempts.empty());
  EXPECT_EQ(errors_, 1);
}

TEST_F(WebCredentialsTest, AFillerWaitingForCredentialsLetsTheWaiterFetch) {
  page_.answers = {"u:p"};
  core::WebCacheStore* store = core::WebCacheStore::Add("credentials");
  Watch watch;
  auto one = web_rig::MakeRequest(server_.Url("/auth/basic?realm=cache"), &watch);
  auto two = web_rig::MakeRequest(server_.Url("/auth/basic?realm=cache"), &watch);
  // The store has to be set before RunAll enqueues the requests. Sharing it makes one request the
  // filler and the other its waiter.
  one->cache_store_ = store;
  two->cache_store_ = store;
  RunAll({one.get(), two.get()}, watch);
  EXPECT_TRUE(one->IsOk());
  EXPECT_TRUE(two->IsOk());
  EXPECT_EQ(page_.attempts.size(), 1u);
  // Two requests times two hits, the 401 and the authorized retry, make 4, although the page was
  // prompted once.
  EXPECT_EQ(server_.Hits("/auth/basic"), 4);  // each asked and answered for itself
}

}  // namespace
