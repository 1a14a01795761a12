// ctest-labels: tsan
// The credential broker on notifications, with a fake page answering its
// prompts, and the challenge parsing of the authentication objects.

#include "core/challenge.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "core/dictionary.h"
#include "core/eventqueue.h"
#include "core/notification.h"
#include "core/thread.h"
#include "core/webauthenticate.h"
#include "core/webget.h"

namespace {

namespace key = core::challenge_key;

std::string Text(void* info, const char* name) {
  const char* text = nullptr;
  int length = 0;
  if (!info || !Dictionary_GetBufferPtrByKey(info, name, &text, &length)) return "<none>";
  return std::string(text, static_cast<size_t>(length));
}

// The page: records prompts; requesters: record the answers per sender.
struct Recorder {
  static bool Prompt(void* user, const char*, const char*, const char* sender, void* info) {
    auto* self = static_cast<Recorder*>(user);
    // The prompt is copied because it has to stay readable after the callback returns; tests look
    // at it, and Answer builds its reply from it.
    void* copy = Dictionary_Create();
    Dictionary_Merge(copy, info, 0);
    self->prompts.push_back({sender, copy});
    return true;
  }
  static bool Response(void* user, const char*, const char*, const char* sender, void* info) {
    auto* self = static_cast<Recorder*>(user);
    self->answers[sender].push_back(Text(info, key::kUsername) + ":" + Text(info, key::kPassword) +
                                    (Dictionary_GetBooleanByKey(info, key::kCancel).value_or(false) ? ":cancel" : ""));
    return true;
  }
  // The copies made in Prompt belong to the recorder and are freed with it.
  ~Recorder() {
    for (auto& [sender, info] : prompts) Dictionary_Release(&info);
  }
  std::vector<std::pair<std::string, void*>> prompts;
  std::map<std::string, std::vector<std::string>> answers;
};

class ChallengeTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    Thread_Init();
    EventQueue_Init();
    NotificationCenter_Init();
  }
  // Takes the services down in the reverse of the order in which they were set up.
  static void TearDownTestSuite() {
    NotificationCenter_Remove();
    EventQueue_Remove();
    Thread_Remove();
  }
  void SetUp() override {
    // Each test gets its own broker, so answers remembered in one cannot satisfy a request in the
    // next. The argument false selects the mode that keeps answers; the death test below uses true
    // for the worker.
    Challenge_Init(false);
    NotificationCenter_AddObserver("Challenge", "PromptRequest", &page_, Recorder::Prompt);
  }
  void TearDown() override {
    NotificationCenter_RemoveObserver("Challenge", "PromptRequest", &page_, Recorder::Prompt);
    // Ask adds one observer per sender, so the recorded names are needed to take each away again.
    // They hold a pointer to page_, which is destroyed with the fixture.
    for (const std::string& s : senders_)
      NotificationCenter_RemoveInstanceObserver("Challenge", "Response", s.c_str(), &page_, Recorder::Response);
    Challenge_Remove();
  }
  // Nothing reaches the observers until notifications are processed and the event queue is
  // flushed. One delivery can cause another, as when an answer leads to responses and then to the
  // next prompt, so several rounds are run before a test looks at the results.
  void Settle() {
    for (int i = 0; i < 5; ++i) {
      NotificationCenter_Process();
      EventQueue_Flush(nullptr);
    }
  }
  // A web request for a host and realm from sender, with the credentials it tried.
  void Ask(const std::string& sender, const char* host = "h:443", const char* realm = "r", const char* scheme = "https",
           int port = 443, const char* user = "", const char* password = "") {
    senders_.push_back(sender);
    // The observer is added before the request is made, since a remembered answer may come back
    // without any prompt.
    NotificationCenter_AddInstanceObserver("Challenge", "Response", sender.c_str(), &page_, Recorder::Response);
    void* info = Dictionary_Create();
    Dictionary_SetStringByKey(info, key::kFilter, "webgetserver");
    Dictionary_SetIntByKey(info, key::kType, 0);
    Dictionary_SetStringByKey(info, key::kHost, host);
    Dictionary_SetStringByKey(info, key::kRealm, realm);
    Dictionary_SetStringByKey(info, key::kScheme, scheme);
    Dictionary_SetIntByKey(info, key::kPort, port);
    // The credentials the request already tried, empty if none. The broker needs them to see that
    // a remembered answer has just failed.
    Dictionary_SetStringByKey(info, key::kUsername, user);
    Dictionary_SetStringByKey(info, key::kPassword, password);
    Challenge_Request(info, sender.c_str());
    // Released before Settle delivers anything, so the request must not depend on the caller
    // keeping its dictionary.
    Dictionary_Release(&info);
    Settle();
  }
  // The page answers its latest prompt.
  void Answer(const char* user, const char* password, bool cancel = false) {
    ASSERT_FALSE(page_.prompts.empty());
    void* info = Dictionary_Create();
    // The reply starts as a copy of the prompt, so filter, host, realm, scheme and port return
    // unchanged and the broker can match it to the waiting requests.
    Dictionary_Merge(info, page_.prompts.back().second, 0);
    // The attempt number came with the prompt as information for the page and is not part of the
    // reply.
    Dictionary_RemoveByKey(info, key::kAttempt);
    if (cancel) {
      // A cancel adds no credentials, so the user name remains what the prompt carried and the
      // password stays absent.
      Dictionary_SetBooleanByKey(info, key::kCancel, true);
    } else {
      Dictionary_SetStringByKey(info, key::kUsername, user);
      Dictionary_SetStringByKey(info, key::kPassword, password);
    }
    Dictionary_SetBooleanByKey(info, key::kIsRemote, true);
    NotificationCenter_Fire("Challenge", "PromptResponse", "page", info);
    Dictionary_Release(&info);
    Settle();
  }
  int64_t Attempt(size_t prompt) {
    // The result is -1 if the prompt carries no attempt number, which cannot be mistaken for the
    // first attempt, 0. Prompts are indexed from 0 in order of arrival.
    int64_t attempt = -1;
    Dictionary_GetInt64ByKey(page_.prompts.at(prompt).second, key::kAttempt, &attempt);
    return attempt;
  }

  Recorder page_;
  std::vector<std::string> senders_;
};

TEST_F(ChallengeTest, TwoWaitersGetOnePromptWithoutPasswordAndOneAnswer) {
  // The first request brings credentials that did not work. Of these the prompt may show the user
  // name, to fill in the form, but must leave out the password.
  Ask("one", "h:443", "r", "https", 443, "old", "secret-tried");
  Ask("two");
  ASSERT_EQ(page_.prompts.size(), 1u);
  EXPECT_EQ(page_.prompts[0].first, "one");
  EXPECT_EQ(Text(page_.prompts[0].second, key::kPassword), "<none>");
  EXPECT_EQ(Text(page_.prompts[0].second, key::kUsername), "old");
  EXPECT_EQ(Attempt(0), 0);
  Answer("u", "p");
  EXPECT_EQ(page_.answers["one"], std::vector<std::string>{"u:p"});
  EXPECT_EQ(page_.answers["two"], std::vector<std::string>{"u:p"});
  // The second waiter was served by the same answer, so no further prompt may follow it.
  EXPECT_EQ(page_.prompts.size(), 1u);
}

TEST_F(ChallengeTest, ARememberedAnswerIsReusedUnlessInvalidOrJustFailed) {
  Ask("first");
  Answer("u", "p");
  Ask("again");  // remembered: no prompt
  EXPECT_EQ(page_.prompts.size(), 1u);
  EXPECT_EQ(page_.answers["again"], std::vector<std::string>{"u:p"});

  // These are the very credentials the broker remembers, so handing them out again would repeat
  // the failure; it has to prompt instead. The attempt number goes up to 1 because this entry was
  // answered before.
  Ask("failed", "h:443", "r", "https", 443, "u", "p");  // that answer just failed
  ASSERT_EQ(page_.prompts.size(), 2u);
  EXPECT_EQ(Attempt(1), 1);
  Answer("u", "p2");
  EXPECT_EQ(page_.answers["failed"], std::vector<std::string>{"u:p2"});

  // Holds the same values as the defaults of Ask, because an answer is looked up by all of them
  // together.
  void* info = Dictionary_Create();
  Dictionary_SetStringByKey(info, key::kFilter, "webgetserver");
  Dictionary_SetIntByKey(info, key::kType, 0);
  Dictionary_SetStringByKey(info, key::kHost, "h:443");
  Dictionary_SetStringByKey(info, key::kRealm, "r");
  Dictionary_SetStringByKey(info, key::kScheme, "https");
  Dictionary_SetIntByKey(info, key::kPort, 443);
  EXPECT_TRUE(Challenge_ResponseInvalidate(info));
  void* found = Dictionary_Create();
  // Invalidating does not erase the answer: it can still be looked up, with the newer password p2,
  // but is no longer given to requests. That is why the next Ask prompts, and with attempt 2
  // rather than 0.
  EXPECT_TRUE(Challenge_ResponseFind(info, found));
  EXPECT_EQ(Text(found, key::kPassword), "p2");
  Dictionary_Release(&found);
  Dictionary_Release(&info);
  Ask("afterInvalid");
  EXPECT_EQ(page_.prompts.size(), 3u);
  EXPECT_EQ(Attempt(2), 2);
  // The prompt is left unanswered, so the request must still be waiting and not have received the
  // invalid password.
  EXPECT_TRUE(page_.answers["afterInvalid"].empty());
}

TEST_F(ChallengeTest, ACancelReachesEveryMatchingWaiterAndIsForgotten) {
  Ask("a");
  Ask("b");
  Ask("other", "elsewhere:443");
  // Only one prompt is open at a time, even though the third request is for another host; it waits
  // until the first prompt is settled.
  ASSERT_EQ(page_.prompts.size(), 1u);
  Answer(nullptr, nullptr, true);
  EXPECT_EQ(page_.answers["a"], std::vector<std::string>{":<none>:cancel"});
  EXPECT_EQ(page_.answers["b"], std::vector<std::string>{":<none>:cancel"});
  EXPECT_TRUE(page_.answers["other"].empty());
  ASSERT_EQ(page_.prompts.size(), 2u);  // the next waiter is asked at once
  EXPECT_EQ(page_.prompts[1].first, "other");
  // Closes the open prompt for the other host; otherwise the next request would wait behind it and
  // no third prompt would appear.
  Answer("x", "y");
  Ask("c");  // nothing was remembered for h
  EXPECT_EQ(page_.prompts.size(), 3u);
  // The number starts at 0 again, as for a host that was not asked about before, so the cancel
  // left no entry behind.
  EXPECT_EQ(Attempt(2), 0);
}

TEST_F(ChallengeTest, AnswersStayWithTheirSchemePortAndRealm) {
  Ask("secure");
  Answer("u", "p");
  // Each of these three requests differs from the answered one in a single value: the scheme, the
  // port or the realm. None may get the remembered password.
  Ask("plain", "h:443", "r", "http", 443);
  Ask("port", "h:443", "r", "https", 8443);
  Ask("realm", "h:443", "r2");
  EXPECT_TRUE(page_.answers["plain"].empty());
  EXPECT_TRUE(page_.answers["port"].empty());
  EXPECT_TRUE(page_.answers["realm"].empty());
  // The prompts are those for "secure" and "plain". The other two requests wait behind the second,
  // which is not answered in this test.
  EXPECT_EQ(page_.prompts.size(), 2u);
}

TEST_F(ChallengeTest, StorageDecryptMatchesByHostAlone) {
  // A request of its own, because Ask would also set type, scheme, port and credentials, which
  // this kind of request goes without.
  const auto ask = [&](const char* sender, const char* realm) {
    senders_.push_back(sender);
    NotificationCenter_AddInstanceObserver("Challenge", "Response", sender, &page_, Recorder::Response);
    void* info = Dictionary_Create();
    Dictionary_SetStringByKey(info, key::kFilter, "storagedecrypt");
    Dictionary_SetStringByKey(info, key::kHost, "repo");
    Dictionary_SetStringByKey(info, key::kRealm, realm);
    Challenge_Request(info, sender);
    Dictionary_Release(&info);
    Settle();
  };
  ask("s1", "one");
  Answer("", "key");
  // The realm differs from the first request, yet the remembered answer is used and no prompt
  // appears; for web requests the same difference prevents reuse.
  ask("s2", "two");
  EXPECT_EQ(page_.prompts.size(), 1u);
  EXPECT_EQ(page_.answers["s2"], std::vector<std::string>{":key"});
}

TEST_F(ChallengeTest, ABadFilterIsDroppedNotFatal) {
  // Covers an unknown filter and, with the null entry, a request that has no filter at all.
  for (const char* filter : std::vector<const char*>{"nonsense", nullptr}) {
    void* info = Dictionary_Create();
    if (filter) Dictionary_SetStringByKey(info, key::kFilter, filter);
    Dictionary_SetStringByKey(info, key::kHost, "h");
    Challenge_Request(info, "bad");
    // The same bad dictionary is sent as a page's answer too, since both ways into the broker read
    // the filter.
    NotificationCenter_Fire("Challenge", "PromptResponse", "page", info);
    Dictionary_Release(&info);
  }
  Settle();
  EXPECT_TRUE(page_.prompts.empty());
  // A normal request afterwards shows that the broker still works and that the bad ones hold no
  // place in the line of waiters.
  Ask("good");
  EXPECT_EQ(page_.prompts.size(), 1u);
}

TEST(ChallengeDeathTest, InitTwiceOrRemoveWithoutInitEndsTheProcess) {
  EXPECT_DEATH(
      [] {
        Challenge_Init(true);
        Challenge_Init(true);
      }(),
      "Challenge already initialized");
  EXPECT_DEATH(Challenge_Remove(), "Challenge not initialized");
  // The worker keeps no answers to look up.
  EXPECT_DEATH(
      [] {
        Challenge_Init(true);
        void* info = Dictionary_Create();
        void* out = Dictionary_Create();
        Dictionary_SetStringByKey(info, "filter", "webgetserver");
        Challenge_ResponseFind(info, out);
      }(),
      "Unable to find response in worker process");
}

TEST(WebAuthenticateTest, ChallengeHeadersGiveRealmOrRefusal) {
  struct Case {
    const char* header;
    int result;
    const char* realm;
  };
  // A result of 0 means the challenge was accepted, and its realm replaces the earlier one, even
  // by an empty text if it names none. A refusal leaves "old" in place. The scheme name is matched
  // without case but as a whole word, so "Bas" does not pass for Basic, and the realm is found
  // behind other parameters too.
  const Case cases[] = {
      {"WWW-Authenticate: Basic realm=\"Staff Only\"", 0, "Staff Only"},
      {"WWW-Authenticate: basic charset=\"UTF-8\", realm=\"r2\"", 0, "r2"},
      {"WWW-Authenticate: Basic", 0, ""},
      {"WWW-Authenticate: Digest realm=\"d\", qop=\"auth\", nonce=\"n\"", 0, "d"},
      {"WWW-Authenticate: NTLM", 0, ""},
      {"WWW-Authenticate: Negotiate abc", 0, ""},
      {"WWW-Authenticate: Bearer realm=\"api\"", core::web_error::kAuthNotSupported, "old"},
      {"WWW-Authenticate: Bas", core::web_error::kAuthNotSupported, "old"},
      {"X-Other: 1", core::web_error::kAuthHeaderNotFound, "old"},
  };
  // This test has no fixture, so it sets up the services itself and takes them down at the end.
  Thread_Init();
  EventQueue_Init();
  NotificationCenter_Init();
  for (const Case& c : cases) {
    core::WebAuthenticate auth(false);
    auth.SetHost("h");
    // A realm from an earlier challenge shows what a refusal leaves alone.
    auth.Authenticate("HTTP/1.1 401 X\r\nWWW-Authenticate: Basic realm=\"old\"\r\n\r\n");
    EXPECT_EQ(auth.Authenticate(std::string("HTTP/1.1 401 X\r\n") + c.header + "\r\n\r\n"), c.result) << c.header;
    EXPECT_EQ(auth.GetRealm(), c.realm) << c.header;
  }
  core::WebAuthenticate proxy(true);
  // An object made for a proxy looks for the Proxy-Authenticate header, so a server challenge
  // counts as no challenge at all rather than as an unsupported one.
  EXPECT_EQ(proxy.Authenticate("HTTP/1.1 407 X\r\nWWW-Authenticate: Basic realm=\"s\"\r\n\r\n"),
            core::web_error::kAuthHeaderNotFound);
  EXPECT_EQ(proxy.Authenticate("HTTP/1.1 407 X\r\nProxy-Authenticate: Basic realm=\"p\"\r\n\r\n"), 0);
  EXPECT_EQ(proxy.GetRealm(), "p");
  // A new host forgets realm and password, keeps the user name.
  proxy.SetCredentials("me", "pw");
  proxy.SetHost("H2");
  EXPECT_EQ(proxy.GetRealm(), "");
  EXPECT_EQ(proxy.GetUserName(), "me");
  NotificationCenter_Remove();
  EventQueue_Remove();
  Thread_Remove();
}

}  // namespace
