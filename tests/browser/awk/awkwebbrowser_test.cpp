// The native browser host without a display: its table, the script it runs
// in pages, the Java keys, the challenge it looks answers up by, and what a
// handle without a view answers.

#include "browser/awk/awkwebbrowser.h"

#include <gtest/gtest.h>

#include <string>

#include "browser/awk/awkdelegates.h"
#include "core/challenge.h"
#include "core/dictionary.h"
#include "core/json.h"
#include "core/notification.h"
#include "skin/webbrowser.h"
#include "tests/core/test_util.h"

namespace {

namespace mod = web_browser_modifier;

// Registered once for the whole test program, so the tests share one notification centre and one
// challenge state instead of getting fresh ones each.
class Environment : public test_util::CentreEnvironment {
 public:
  void SetUp() override {
    test_util::CentreEnvironment::SetUp();
    Challenge_Init(false);
  }
  // Undoes SetUp in reverse: the challenge part goes first, while the centre it was set up on is
  // still there.
  void TearDown() override {
    Challenge_Remove();
    test_util::CentreEnvironment::TearDown();
  }
};
// GoogleTest takes ownership of the object and deletes it. The variable exists so that
// registration runs during static initialization, before the tests start.
const auto* const g_environment = ::testing::AddGlobalTestEnvironment(new Environment);

const WebBrowserInterface& Table() { return *browser::awk::GetInterface(); }

TEST(AWKScript, LiteralsEscapeBackslashQuoteAndLineBreaksOnly) {
  struct Case {
    const char* text;
    const char* literal;
  };
  const Case cases[] = {
      {"", "''"},
      {"plain {\"a\": 1}", "'plain {\"a\": 1}'"},
      {"it's", "'it\\'s'"},
      {"back\\slash", "'back\\\\slash'"},
      {"a\r\nb", "'a\\r\\nb'"},
      {"\\'", "'\\\\\\''"},
      // Everything else passes as it is: the literal is script, not markup.
      {"</script>\t\xe2\x80\xa8\"", "'</script>\t\xe2\x80\xa8\"'"},
  };
  for (const Case& c : cases) EXPECT_EQ(browser::awk::QuoteScriptString(c.text), c.literal) << c.text;
  // The name's quote is escaped as well as the payload. The payload holds a backslash and an n as
  // two characters; only the backslash is doubled, so the page's script engine turns the literal
  // back into the same JSON text.
  EXPECT_EQ(browser::awk::CallbackScript("cb'1", "{\"x\":\"\\n\"}"),
            "DispatchInteropCallback('cb\\'1', '{\"x\":\"\\\\n\"}');");
}

TEST(AWKScript, JavaFollowsEnableJavaBeforeJava) {
  struct Case {
    const char* config;
    bool java;
  };
  const Case cases[] = {
      {R"({})", false},
      {R"({"awk.java": true})", true},
      {R"({"awk.java": false})", false},
      {R"({"awk.enableJava": true})", true},
      {R"({"awk.enableJava": true, "awk.java": false})", true},
      // Present and false: "awk.java" is not asked.
      {R"({"awk.enableJava": false, "awk.java": true})", false},
  };
  // A fresh root for each case, so that no key from an earlier config can decide a later one.
  for (const Case& c : cases) {
    test_util::Root root;
    ASSERT_TRUE(core::JSON(root.d).Load(std::string_view(c.config)));
    EXPECT_EQ(browser::awk::JavaRequested(Dictionary_SkipRoot(root.d)), c.java) << c.config;
  }
}

std::string Text(void* d, const char* key) { return Dictionary_GetStringByKey(d, key).value_or("<none>"); }
int64_t Number(void* d, const char* key) {
  // The lookup's result is ignored, so the start value has to differ from the types expected
  // below; 0 would look like a server challenge.
  int64_t value = -1;
  Dictionary_GetInt64ByKey(d, key, &value);
  return value;
}

TEST(AWKChallenge, ProxyAndServerChallengesAreTold) {
  struct Case {
    bool proxy;
    const char* realm;
    const char* filter;  // null: no challenge at all
    int type;
  };
  const Case cases[] = {
      {false, "Realm", "webgetserver", 0},
      {true, "Proxy Realm", "webgetproxy", 1},
      {false, "", nullptr, 0},
      {true, nullptr, nullptr, 0},
  };
  for (const Case& c : cases) {
    void* info = browser::awk::ChallengeInfo(c.proxy, "example.test", 8080, c.realm);
    // An empty or null realm yields no dictionary, so there is nothing to read or release in these
    // cases.
    if (!c.filter) {
      EXPECT_EQ(info, nullptr) << c.proxy;
      continue;
    }
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(Text(info, "filter"), c.filter);
    EXPECT_EQ(Number(info, "type"), c.type);
    EXPECT_EQ(Text(info, "host"), "example.test:8080");
    EXPECT_EQ(Text(info, "realm"), c.realm);
    // The caller owns the dictionary that ChallengeInfo returns and has to release it.
    Dictionary_Release(&info);
  }
}

TEST(AWKChallenge, AProxyChallengeFindsTheProxyAnswerOnly) {
  // One remembered answer for the proxy, one for a server of the same name.
  for (const auto& [filter, type, user] : {std::tuple{"webgetproxy", 1, "proxyuser"}, {"webgetserver", 0, "webuser"}}) {
    void* answer = Dictionary_Create();
    Dictionary_SetStringByKey(answer, "filter", filter);
    Dictionary_SetIntByKey(answer, "type", type);
    Dictionary_SetStringByKey(answer, "host", "proxy.test:3128");
    Dictionary_SetStringByKey(answer, "realm", "Gate");
    Dictionary_SetStringByKey(answer, "username", user);
    Dictionary_SetStringByKey(answer, "password", "pw");
    NotificationCenter_Fire("Challenge", "PromptResponse", "page", answer);
    Dictionary_Release(&answer);
  }
  // The lookups below rely on both answers having been taken in, so the centre is processed before
  // them.
  for (int i = 0; i < 5; ++i) NotificationCenter_Process();

  for (const auto& [proxy, user] : {std::pair{true, "proxyuser"}, {false, "webuser"}}) {
    void* info = browser::awk::ChallengeInfo(proxy, "proxy.test", 3128, "Gate");
    void* found = Dictionary_Create();
    EXPECT_TRUE(Challenge_ResponseFind(info, found));
    EXPECT_EQ(Text(found, "username"), user);
    Dictionary_Release(&found);
    Dictionary_Release(&info);
  }
  // Only the port differs from the remembered proxy answer. It is part of the host text, so
  // "proxy.test:3129" does not match "proxy.test:3128".
  void* other = browser::awk::ChallengeInfo(true, "proxy.test", 3129, "Gate");
  void* found = Dictionary_Create();
  EXPECT_FALSE(Challenge_ResponseFind(other, found));
  Dictionary_Release(&found);
  Dictionary_Release(&other);
}

TEST(AWKHandle, WithoutAViewEverySlotAnswersAndOnlyUnknownButtonsFail) {
  void* handle = Table().Create();
  ASSERT_NE(handle, nullptr);
  EXPECT_EQ(Table().Reserved, nullptr);
  EXPECT_FALSE(Table().CheckEmbed(handle));
  // There is no view to load anything, yet the slot reports success; callers cannot take true as
  // proof that a page was reached.
  EXPECT_TRUE(Table().Navigate(handle, "http://127.0.0.1:1/"));
  EXPECT_TRUE(Table().ExecuteScript(handle, "cb", "{}"));
  EXPECT_TRUE(Table().SetSize(handle, 10, 10));
  EXPECT_TRUE(Table().SimulateKeyDown(handle, 38, 'a', true, 0));
  EXPECT_TRUE(Table().SimulateMouseMove(handle, 1, 1, 0, false));
  for (int button : {mod::kLeftButton, mod::kMiddleButton, mod::kRightButton}) {
    EXPECT_TRUE(Table().SimulateMouseDown(handle, 1, 1, button)) << button;
    EXPECT_TRUE(Table().SimulateMouseUp(handle, 1, 1, button)) << button;
  }
  // These values carry modifiers or nothing but no button, so there is no press to simulate and
  // the slots answer false.
  for (int modifiers : {0, mod::kShift, mod::kControl | mod::kCommand}) {
    EXPECT_FALSE(Table().SimulateMouseDown(handle, 1, 1, modifiers)) << modifiers;
    EXPECT_FALSE(Table().SimulateMouseUp(handle, 1, 1, modifiers)) << modifiers;
  }
  EXPECT_TRUE(Table().SimulateCut(handle));
  EXPECT_TRUE(Table().Unembed(handle));
  EXPECT_TRUE(Table().Remove());
  // Release takes the address of the handle and sets it to null, which the next line checks.
  EXPECT_TRUE(Table().Release(&handle));
  EXPECT_EQ(handle, nullptr);
}

// EXPECT_DEATH runs its statement in a child process. The abort leaves this process untouched, so
// "other" is still valid after the failed Release and has to be released as a dictionary at the
// end.
TEST(AWKHandleDeathTest, AMissingOrForeignHandleAborts) {
  EXPECT_DEATH(Table().Navigate(nullptr, "about:blank"), "Pointer is NULL");
  // Release wants an address, so the missing handle is a valid address that holds null.
  void* none = nullptr;
  EXPECT_DEATH(Table().Release(&none), "Pointer is NULL");
  void* other = Dictionary_Create();
  EXPECT_DEATH(Table().CheckEmbed(other), "Class mismatch pointer");
  EXPECT_DEATH(Table().ExecuteScript(other, "cb", "{}"), "Class mismatch pointer");
  EXPECT_DEATH(Table().Release(&other), "Class mismatch pointer");
  Dictionary_Release(&other);
}

}  // namespace

namespace {

// No display opened in this process: WebKit would abort it on its first
// object, so the host refuses to start instead.
TEST(AWKInit, WithoutADisplayItRefusesToStart) {
  // Starts out true, so the check below passes only if Init really returned false.
  bool started = true;
  // Init runs in this process and not in a death test: it has to return with a logged reason,
  // since an abort would end the whole run.
  const std::string log = test_util::CaptureLog([&] { started = Table().Init(""); });
  EXPECT_FALSE(started);
  EXPECT_NE(log.find("WebBrowser - No display to show pages on"), std::string::npos) << log;
}

}  // namespace
