/*
 * Exercises the WebGet module: its code and name tables, the ordered redirect rules with their
 * macros, the change notifications, the hourly error filter, the default certificate store and the
 * script entry point. A URL passes through the rules one after another, each working on the
 * previous result, and with kExpand the macros are then filled in. The rules are shared module
 * state, so the fixture brackets each of its tests with WebGet_Init and WebGet_Remove, while the
 * table and death tests run without it. Where PCRE2 decides the outcome, pcre2test serves as the
 * reference.
 */
#include "core/webget.h"

#include <chrono>

#include <gtest/gtest.h>

#include "build/core/_webget.h"
#include "core/authenticate.h"
#include "core/certstore.h"
#include "core/dictionary.h"
#include "core/notification.h"
#include "core/thread.h"
#include "core/time.h"
#include "core/eventqueue.h"
#include "tests/core/test_util.h"

namespace {

constexpr int kExpand = core::redirect_flags::kExpand;
constexpr int kResource = core::redirect_flags::kResource;

const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new test_util::CentreEnvironment);

class WebGetTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(WebGet_Init()); }
  void TearDown() override { WebGet_Remove(); }
};

TEST(WebGetTablesTest, CodesNamesAndTexts) {
  // Errors and HTTP codes have separate tables over overlapping numbers: 994 is "Network" as an
  // error but "Unknown" as an HTTP code.
  EXPECT_STREQ(WebGet_TranslateError(950), "Connect");
  EXPECT_STREQ(WebGet_TranslateError(994), "Network");
  EXPECT_STREQ(WebGet_TranslateError(993), "YAML");
  EXPECT_STREQ(WebGet_TranslateError(990), "Unknown");
  EXPECT_STREQ(WebGet_TranslateHTTPCode(404), "Object not found");
  EXPECT_STREQ(WebGet_TranslateHTTPCode(991), "Retry");
  EXPECT_STREQ(WebGet_TranslateHTTPCode(994), "Unknown");
  EXPECT_STREQ(WebGet_TranslateRequestType(6), "OPTIONS");
  EXPECT_STREQ(WebGet_TranslateRequestType(9), "UNKNOWN");
  // Type names match without case but only as a whole, so "GETS" does not pass for GET and falls
  // back to 0.
  EXPECT_EQ(WebGet_TranslateRequestTypeString("delete"), 4);
  EXPECT_EQ(WebGet_TranslateRequestTypeString("GETS"), 0);
  // Options are split at commas, trimmed and matched without case, and unknown names are skipped.
  // Anchored is 0x80000000 and Caseless 0x8 in PCRE2, which together give 0x80000008.
  EXPECT_EQ(WebGet_RedirectCompileOptionsFromStringList("caseless, Anchored ,bogus"), 0x80000008);
  EXPECT_EQ(WebGet_RedirectSubstituteOptionsFromStringList("Global,Extended"), 0x300);
  EXPECT_EQ(WebGet_RedirectSubstituteOptionsFromStringList("DupNames"), 0);  // not a substitution option
  // Flag names may be separated by spaces. The two known words combine to 3 and "other" adds
  // nothing.
  EXPECT_EQ(WebGet_RedirectFlagsFromStringList("Resource Expand other"), 3);
  EXPECT_EQ(WebGet_RedirectFlagsFromStringList(""), 0);
}

// Plain TEST, so WebGet_Init has not run. Rule calls and the error filter then return false and
// leave the URL alone, where the lifecycle calls in the death test abort.
TEST(WebGetTablesTest, RulesNeedInit) {
  EXPECT_FALSE(WebGet_RedirectAdd("a", 0, true, "x", "y", 0, 0));
  std::string url = "x";
  EXPECT_FALSE(WebGet_Redirect(0, url));
  EXPECT_EQ(url, "x");
  const uint8_t ip[4] = {10, 0, 0, 1};
  EXPECT_FALSE(WebGet_ErrorFilter(ip, 443));
  EXPECT_FALSE(core::webget::IsInitialized());
  CertStoreInterface* store = core::webget::CertStoreGetDefault();
  ASSERT_NE(store, nullptr);  // the trust context's "app" store
  CertStoreInterface_Release(&store);
}

// The rules form a chain: the first turns a into b, and the second sees that b and makes it c.
// Names match without case, so "FIRST" replaces "first".
TEST_F(WebGetTest, RulesApplyInOrderAndKeepTheirPlace) {
  EXPECT_TRUE(WebGet_RedirectAdd("first", 0, true, "^http://a/", "http://b/", 0, 0));
  EXPECT_TRUE(WebGet_RedirectAdd("second", 0, true, "^http://b/", "http://c/", 0, 0));
  EXPECT_EQ(WebGet_Redirect(0, "http://a/x"), "http://c/x");
  // Replacing the first keeps it before the second.
  EXPECT_TRUE(WebGet_RedirectAdd("FIRST", 0, true, "^http://a/", "http://d/", 0, 0));
  // The second rule looks for b, so the d written by the replaced first rule passes through it
  // unchanged.
  EXPECT_EQ(WebGet_Redirect(0, "http://a/x"), "http://d/x");
  EXPECT_TRUE(WebGet_RedirectAdd("first", 0, true, "^http://a/", "http://b/", 0, 0));
  EXPECT_EQ(WebGet_Redirect(0, "http://a/x"), "http://c/x");
  std::string url = "http://zzz/";
  // The overload that takes a std::string reports whether a rule changed the URL, so a URL matched
  // by none returns false.
  EXPECT_FALSE(WebGet_Redirect(0, url));

  // A long result comes out whole.
  EXPECT_TRUE(WebGet_RedirectAdd("long", 0, true, "^http://c/", "https://content.cdn.example.test/mirror/", 0, 0));
  // Three rules run here, a to b to c to the mirror, and the result is longer than the input.
  EXPECT_EQ(WebGet_Redirect(0, "http://a/path/file.bin"), "https://content.cdn.example.test/mirror/path/file.bin");
}

// Both rules match the same text, so only the kResource bit decides which one runs. kExpand is no
// selector: the web rule was added with flags 0 and still applies.
TEST_F(WebGetTest, ResourceRulesAndWebRulesStayApart) {
  WebGet_RedirectAdd("web", 0, true, "one", "web", 0, 0);
  WebGet_RedirectAdd("resource", kResource, true, "one", "res", 0, 0);
  EXPECT_EQ(WebGet_Redirect(kExpand, "one"), "web");
  EXPECT_EQ(WebGet_Redirect(kResource, "one"), "res");
}

// The false argument makes a rule immutable: it can be neither removed nor overwritten by name,
// whatever the case of the name. The log repeats the name as the caller spelled it.
TEST_F(WebGetTest, ImmutableRulesStayUntilEverythingIsCleared) {
  EXPECT_TRUE(WebGet_RedirectAdd("fixed", 0, false, "a", "b", 0, 0));
  const std::string log = test_util::CaptureLog([] {
    EXPECT_FALSE(WebGet_RedirectRemove("fixed"));
    EXPECT_FALSE(WebGet_RedirectAdd("Fixed", 0, true, "a", "c", 0, 0));
  });
  EXPECT_NE(log.find("Attempted to remove immutable redirect (fixed)"), std::string::npos) << log;
  EXPECT_NE(log.find("Attempted to overwrite immutable redirect (Fixed)"), std::string::npos) << log;
  EXPECT_EQ(WebGet_Redirect(0, "a"), "b");
  EXPECT_TRUE(WebGet_RedirectAdd("loose", 0, true, "b", "c", 0, 0));
  EXPECT_TRUE(WebGet_RedirectRemove("LOOSE"));
  EXPECT_FALSE(WebGet_RedirectRemove("loose"));
  // Clearing everything takes immutable rules too, which is the one way shown here to get rid of
  // "fixed".
  EXPECT_TRUE(WebGet_RedirectClearAll());
  EXPECT_EQ(WebGet_Redirect(0, "a"), "a");
  // A pattern that does not compile changes nothing and says so.
  EXPECT_FALSE(WebGet_RedirectAdd("bad", 0, true, "(", "x", 0, 0));
  EXPECT_EQ(WebGet_Redirect(0, "("), "(");
}

TEST_F(WebGetTest, MacrosExpandAroundTheRules) {
  WebGet_RedirectAddMacro("cdn", "cdn.test");
  WebGet_RedirectAdd("move", kExpand, true, "^http://origin/(.*)$", "http://{cdn}/$1?from={url}", 0, 0);
  EXPECT_EQ(WebGet_Redirect(kExpand, "http://origin/x"), "http://cdn.test/x?from=http://{cdn}/x?from={url}");
  // Macros are expanded even when no rule matches, and a key nobody knows keeps its braces.
  EXPECT_EQ(WebGet_Redirect(kExpand, "{cdn}/{unknownKey}"), "cdn.test/{unknownKey}");
  const std::string agent = WebGet_Redirect(kExpand, "{systemAgent}");
  EXPECT_TRUE(agent.starts_with("(compatible; ") && agent.ends_with(")") && agent.find("{") == std::string::npos)
      << agent;
  EXPECT_TRUE(WebGet_RedirectRemoveMacro("cdn"));
  EXPECT_EQ(WebGet_Redirect(kExpand, "{cdn}"), "{cdn}");
}

TEST_F(WebGetTest, DupNamesNeverReachesTheSubstitution) {
  // 0x40 means a restarted DFA match to the substitution, which refuses it.
  EXPECT_TRUE(WebGet_RedirectAdd("dup", 0, true, "a", "b", 0, 0x40 | 0x100));
  // All three a's are replaced, so the 0x100 bit for Global still got through while 0x40 was
  // dropped.
  EXPECT_EQ(WebGet_Redirect(0, "banana"), "bbnbnb");
}

// pcre2test is the oracle for what each rule makes of a URL.
TEST_F(WebGetTest, SubstitutionsMatchPcre2test) {
  // Each row gives the options twice, as names for the rule and as modifiers for pcre2test, and
  // the two must mean the same or the comparison says nothing.
  struct Case {
    const char* pattern;
    const char* replacement;
    const char* compile;     // names for the rule
    const char* substitute;
    const char* modifiers;   // the same for pcre2test
    const char* subject;
  } cases[] = {
      {"^http://([^/]+)/(.*)$", "https://mirror.test/$1/$2", "", "", "", "http://host/a/b.bin"},
      {"a", "X", "", "Global", "g", "http://banana/"},
      {"HOST", "h", "Caseless", "", "i", "http://host:80/"},
      {"(?<n>[0-9]+)", "${n:+N:Z}", "", "Extended", "substitute_extended", "v12/x"},
      {"/v1/", "/v2/", "", "", "", "http://x/v1/v1/"},
      {"^https?://", "//", "", "", "", "https://x/"},
      {"q=([^&]*)", "q=[$1]", "", "Global", "g", "http://x/?q=a&q=b"},
  };
  test_util::TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pattern);
    // Leaves only the rule under test, so no earlier pattern can touch this subject.
    WebGet_RedirectClearAll();
    ASSERT_TRUE(WebGet_RedirectAdd("rule", 0, true, c.pattern, c.replacement,
                                   WebGet_RedirectCompileOptionsFromStringList(c.compile),
                                   WebGet_RedirectSubstituteOptionsFromStringList(c.substitute)));
    const std::string ours = WebGet_Redirect(0, c.subject);
    std::string modifiers = c.modifiers;
    if (!modifiers.empty()) modifiers += ",";
    // The pattern is delimited by "!" because the patterns contain slashes. The second row becomes
    // !a!g,replace=X followed by the subject on its own line.
    test_util::WriteFile(dir.Path("in"), std::string("!") + c.pattern + "!" + modifiers + "replace=" + c.replacement +
                                             "\n" + c.subject + "\n");
    const std::string out = test_util::Shell("pcre2test -q " + dir.Path("in"));
    // " N: result" after a substitution; "No match" leaves the URL as it was.
    const size_t at = out.find(": ", out.find(std::string(c.subject) + "\n") + std::strlen(c.subject));
    const std::string theirs = out.find("No match") != std::string::npos
                                   ? std::string(c.subject)
                                   : out.substr(at + 2, out.find('\n', at) - at - 2);
    EXPECT_EQ(ours, theirs) << out;
  }
}

// The nested quantifier can split 40 a's in about 2^39 ways, and the closing "!" makes each of
// them fail at "$". The match limit has to end this, which PCRE2 reports as -47.
TEST_F(WebGetTest, ACatastrophicPatternStopsAtItsLimit) {
  const std::string subject = std::string(40, 'a') + "!";
  ASSERT_TRUE(WebGet_RedirectAdd("slow", 0, true, "(a+)+$", "x", 0, 0));
  ASSERT_TRUE(WebGet_RedirectAdd("after", 0, true, "!", "?", 0, 0));
  std::string log;
  const auto start = std::chrono::steady_clock::now();
  std::string result;
  log = test_util::CaptureDebugLog([&] { result = WebGet_Redirect(0, subject.c_str()); });
  // The time bound is generous. It tells a limited match from an exponential one and does not
  // measure speed.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  EXPECT_EQ(result, std::string(40, 'a') + "?");  // the next rule still runs
  EXPECT_NE(log.find("Regex substitution failed (slow) (-47)"), std::string::npos) << log;
  // pcre2test agrees that the pattern blows past a limit (its own is higher).
  test_util::TempDir dir;
  test_util::WriteFile(dir.Path("in"), "/(a+)+$/replace=x\n" + subject + "\n");
  EXPECT_NE(test_util::Shell("pcre2test -q " + dir.Path("in")).find("match limit exceeded"), std::string::npos);
}

// Counts RedirectChanged events and keeps the contents of the latest one. The payload is merged
// into a dictionary of its own because the test reads it after the notification has returned. The
// previous one is released on each event and the last one by the destructor.
struct Changes {
  static bool Observe(void* user, const char*, const char*, const char*, void* info) {
    auto* self = static_cast<Changes*>(user);
    ++self->count;
    Dictionary_Release(&self->last);
    self->last = Dictionary_Create();
    Dictionary_Merge(self->last, info, core::merge_flags::kOverwrite);
    return true;
  }
  ~Changes() { Dictionary_Release(&last); }
  int count = 0;
  void* last = nullptr;
};

TEST_F(WebGetTest, ChangesAreAnnouncedAndOnlyRemoteOnesAreApplied) {
  Changes changes;
  NotificationCenter_AddObserver("WebGet", "RedirectChanged", &changes, Changes::Observe);
  // Each number is turned back into names: 0x80000008 is announced as "Anchored, Caseless" and
  // 0x100 as "Global". A receiver thus gets text, in the same form the string list parsers accept.
  WebGet_RedirectAdd("r", kExpand | kResource, false, "a", "b", 0x80000008, 0x100);
  ASSERT_EQ(changes.count, 1);
  const char* text = nullptr;
  ASSERT_TRUE(Dictionary_GetStringPtrByPath(changes.last, "redirect.r.flags", &text));
  EXPECT_STREQ(text, "Expand, Resource");
  ASSERT_TRUE(Dictionary_GetStringPtrByPath(changes.last, "redirect.r.compileOptions", &text));
  EXPECT_STREQ(text, "Anchored, Caseless");
  ASSERT_TRUE(Dictionary_GetStringPtrByPath(changes.last, "redirect.r.substituteOptions", &text));
  EXPECT_STREQ(text, "Global");
  WebGet_RedirectAddMacro("m", "v");
  EXPECT_EQ(changes.count, 2);
  // Removing a macro, or a rule that does not exist, announces nothing, so the count stays at 2.
  WebGet_RedirectRemoveMacro("m");
  WebGet_RedirectRemove("nothing");
  EXPECT_EQ(changes.count, 2);

  // The same payload from this process changes nothing; marked remote it is applied.
  void* payload = Dictionary_Create();
  // The nested handles only serve to fill the payload. Releasing the payload at the end is the one
  // release this tree gets.
  void* rules = nullptr;
  Dictionary_AddDictionary(payload, "redirect", &rules, nullptr);
  void* rule = nullptr;
  Dictionary_AddDictionary(rules, "remote", &rule, nullptr);
  Dictionary_AddString(rule, "pattern", "^x", nullptr);
  Dictionary_AddString(rule, "replacement", "y", nullptr);
  Dictionary_AddString(rule, "flags", "", nullptr);
  void* macros = nullptr;
  Dictionary_AddDictionary(payload, "macros", &macros, nullptr);
  Dictionary_AddString(macros, "mm", "vv", nullptr);
  NotificationCenter_Fire("WebGet", "RedirectChanged", nullptr, payload);
  // Neither the rule nor the macro took effect, which keeps a process from applying its own
  // announcements a second time.
  EXPECT_EQ(WebGet_Redirect(kExpand, "x{mm}"), "x{mm}");
  Dictionary_AddBoolean(payload, "isRemote", true, nullptr);
  NotificationCenter_Fire("WebGet", "RedirectChanged", nullptr, payload);
  // Now both parts apply: "^x" turns x into y and {mm} expands to vv.
  EXPECT_EQ(WebGet_Redirect(kExpand, "x{mm}"), "yvv");
  Dictionary_Release(&payload);
  // The observer holds a pointer to the local changes object, so it must be removed before that
  // object goes out of scope.
  NotificationCenter_RemoveObserver("WebGet", "RedirectChanged", &changes, Changes::Observe);
}

TEST_F(WebGetTest, ErrorFilterLetsOneErrorAnHourThroughPerServer) {
  // Static, so the lambda can read it without a capture and still convert to a plain function
  // pointer.
  static double now = 500;
  Time_CurrentOverride([] { return now; });
  const uint8_t a[4] = {10, 0, 0, 1};
  EXPECT_TRUE(WebGet_ErrorFilter(a, 443));
  EXPECT_FALSE(WebGet_ErrorFilter(a, 443));
  // The port is part of the key: port 80 on the same address has its own hour.
  EXPECT_TRUE(WebGet_ErrorFilter(a, 80));
  now += 3599;
  // At 4099 only 3599 seconds have passed since the error let through at 500, so this one is held
  // back. At 4101 it is 3601 seconds and the next one passes, which also shows that a held back
  // error does not restart the hour.
  EXPECT_FALSE(WebGet_ErrorFilter(a, 443));
  now += 2;
  EXPECT_TRUE(WebGet_ErrorFilter(a, 443));
  EXPECT_FALSE(WebGet_ErrorFilter(a, 443));
  // Restores the real clock, which other tests in this process share.
  Time_CurrentOverride(nullptr);
}

TEST_F(WebGetTest, SettingsAndTheDefaultStore) {
  EXPECT_EQ(WebGet_GetUserAgent(), "");
  WebGet_SetUserAgent("Agent/1.0");
  EXPECT_EQ(WebGet_GetUserAgent(), "Agent/1.0");
  EXPECT_TRUE(WebGet_GetConnectionReuse());
  EXPECT_EQ(std::strlen(WebGet_GetInstanceId()), 32u);
  void* list = CertStoreList_Create();
  CertStoreInterface* handle = CertStoreList_GetInterfaceHandle(list);
  WebGet_CertStoreSetDefaultHandle(handle);
  // Each CertStoreGetDefault call hands the caller a reference to release, even when it returns
  // the very handle that was set.
  CertStoreInterface* store = core::webget::CertStoreGetDefault();
  EXPECT_EQ(store, handle);
  CertStoreInterface_Release(&store);
  CertStoreInterface_Release(&handle);
  WebGet_CertStoreSetDefaultHandle(nullptr);  // back to the "app" store
  store = core::webget::CertStoreGetDefault();
  EXPECT_NE(store, nullptr);
  CertStoreInterface_Release(&store);
  CertStoreList_Release(&list);
}

TEST_F(WebGetTest, ScriptClassDrivesTheRules) {
  // Builds a script call argument by argument. Each setter returns the call itself so that
  // arguments can be chained, and Invoke passes them to the same entry point for every method.
  struct Call : test_util::ScriptCall {
    using ScriptCall::ScriptCall;
    Call& Str(const char* key, const char* value) {
      Dictionary_AddString(args, key, value, nullptr);
      return *this;
    }
    Call& Num(const char* key, double value) {
      Dictionary_AddFloat(args, key, value, nullptr);
      return *this;
    }
    Call& Bool(const char* key, bool value) {
      Dictionary_AddBoolean(args, key, value, nullptr);
      return *this;
    }
    bool Invoke() { return WebGet_Invoke(nullptr, args, result); }
  };
  {
    Call add("redirectAdd");
    add.Str("name", "script").Num("flags", 0).Bool("mutable", true).Str("pattern", "^abc").Str("replacement", "x");
    // Script numbers travel as floating point. 2147483648 is 0x80000000, which does not fit a
    // signed 32-bit integer but is exact in a double.
    add.Num("compileOptions", 2147483648.0).Num("subOptions", 0);  // Anchored
    ASSERT_TRUE(add.Invoke());
    EXPECT_EQ(Dictionary_GetBooleanByKey(add.result, "returnValue"), true);
  }
  {
    Call redirect("redirect");
    redirect.Num("flags", 0).Str("url", "abcabc");
    ASSERT_TRUE(redirect.Invoke());
    const char* text = nullptr;
    ASSERT_TRUE(Dictionary_GetStringPtrByKey(redirect.result, "returnValue", &text));
    // Only the leading abc is replaced: the pattern is tied to the start and the rule is not
    // global.
    EXPECT_STREQ(text, "xabc");
  }
  {
    // With only the name given, the first missing parameter is flags. The call fails and the log
    // names class, method and parameter.
    Call missing("redirectAdd");
    missing.Str("name", "m");
    const std::string log = test_util::CaptureLog([&] { EXPECT_FALSE(missing.Invoke()); });
    EXPECT_NE(log.find("Parameter missing (WebGet.redirectAdd::flags)"), std::string::npos) << log;
  }
  {
    Call macro("redirectAddMacro");
    macro.Str("key", "k").Str("value", "v");
    ASSERT_TRUE(macro.Invoke());
    Call remove("redirectRemove");
    remove.Str("name", "script");
    ASSERT_TRUE(remove.Invoke());
    EXPECT_EQ(Dictionary_GetBooleanByKey(remove.result, "returnValue"), true);
    Call clear("redirectClearAll");
    ASSERT_TRUE(clear.Invoke());
  }
}

// EXPECT_DEATH runs its statement in a child process, so the WebGet_Init calls below never
// initialize this process, and each case starts from an uninitialized module.
TEST(WebGetDeathTest, LifecycleIsChecked) {
  EXPECT_DEATH(WebGet_Remove(), "WebGet not initialized");
  EXPECT_DEATH(WebGet_GetInstanceId(), "WebGet not initialized");
  EXPECT_DEATH(
      {
        WebGet_Init();
        WebGet_Init();
      },
      "WebGet already initialized");
  // An option value of -1 aborts, unlike a pattern that fails to compile, which only makes
  // WebGet_RedirectAdd return false.
  EXPECT_DEATH(
      {
        WebGet_Init();
        WebGet_RedirectAdd("x", 0, true, "a", "b", -1, 0);
      },
      "CompileOptions out of range");
}

TEST(AuthenticateTest, NamedStoresAndTheNullFallback) {
  for (const char* name : {"app", "platform", "null"}) {
    CertStoreInterface* store = core::Authenticate::Get()->GetTableCertStore(name);
    EXPECT_NE(store, nullptr) << name;
    CertStoreInterface_Release(&store);
  }
  // An unknown name logs an error and yields the very store registered as "null", so the caller
  // gets a usable pointer. Both lookups return a reference, so both are released although the
  // pointers are equal.
  CertStoreInterface* store = nullptr;
  const std::string log =
      test_util::CaptureLog([&] { store = core::Authenticate::Get()->GetTableCertStore("missing"); });
  EXPECT_NE(log.find("Unable to find certificate store (missing)"), std::string::npos) << log;
  EXPECT_NE(log.find("ERROR"), std::string::npos) << log;
  CertStoreInterface* null = core::Authenticate::Get()->GetTableCertStore("null");
  EXPECT_EQ(store, null);
  CertStoreInterface_Release(&store);
  CertStoreInterface_Release(&null);
}

}  // namespace
