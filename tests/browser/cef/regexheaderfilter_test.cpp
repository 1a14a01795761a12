// Response-header rules: loading, URL matching, rewriting, adding missing
// headers and whitelisting the rules' hosts. Substitutions are checked
// against pcre2test, and the empty matches after a match against sed.

#include "browser/cef/regexheaderfilter.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "browser/cef/scopedcefstring.h"
#include "core/dictionary.h"
#include "core/json.h"
#include "core/strw.h"
#include "skin/skinapp.h"
#include "tests/core/test_util.h"
#include "workflow/workflowapp.h"

namespace browser::cef {
// Sits in the type's own namespace, where the test framework finds it by argument-dependent
// lookup. A failed comparison then prints readable header lines instead of raw bytes.
void PrintTo(const ResponseHeader& h, std::ostream* out) { *out << h.name << ": " << h.value; }
void PrintTo(const WhitelistTarget& t, std::ostream* out) {
  *out << t.scheme << "://" << t.domain << (t.allowSubdomains ? " +sub" : "");
}
}  // namespace browser::cef

namespace {

using browser::cef::RegexHeaderFilter;
using browser::cef::ResponseHeaders;
using browser::cef::WhitelistTarget;

// One whitelisting request as Record received it. The defaulted equality lets a test compare the
// whole list of calls, order included, in one expectation.
struct Call {
  std::string origin;
  WhitelistTarget target;
  bool operator==(const Call&) const = default;
};
void PrintTo(const Call& c, std::ostream* out) {
  *out << c.origin << " -> ";
  browser::cef::PrintTo(c.target, out);
}
std::vector<Call> g_calls;
// The answer Record gives. SetUp puts it back to true, so a test that wants refusals has to set it
// before loading its rules.
bool g_accept = true;

// Stands in for the engine's whitelist. It is passed as a plain function address and so cannot
// carry state, which is why the calls and the answer live in globals. The call is noted before the
// answer is given, so refused requests are recorded too.
bool Record(const std::string& origin, const WhitelistTarget& target) {
  g_calls.push_back({origin, target});
  return g_accept;
}

class RegexHeaderFilterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    skin::internal::SkinApp_SetContentUrl("https://abc123.skin/index.html");
    skin::internal::SkinApp_SetDevServer("http://localhost:3000");
    RegexHeaderFilter::SetWhitelistFunction(&Record);
    g_calls.clear();
    g_accept = true;
  }
  // The rules and the whitelist function are static state that outlives the fixture, so both are
  // reset here lest the next test start with this one's.
  void TearDown() override {
    RegexHeaderFilter::Init(nullptr);
    RegexHeaderFilter::SetWhitelistFunction(nullptr);
  }
  // Loads the rules from the JSON text of the list.
  std::string Load(const std::string& list) {
    // This dictionary goes out of scope when Load returns, while the tests filter afterwards. They
    // therefore rely on the loaded rules not depending on it any more.
    test_util::Root root;
    // EXPECT and not ASSERT, since a fatal assertion returns without a value and does not compile
    // in a function that returns a string.
    EXPECT_TRUE(core::JSON(root.d).Load(std::string_view("{\"responseHeaders\":" + list + "}")));
    void* rules = nullptr;
    EXPECT_TRUE(Dictionary_GetListByKey(Dictionary_SkipRoot(root.d), "responseHeaders", &rules));
    // The log is captured around Init alone and returned, so a test can check the loading messages
    // without those of later filtering.
    return test_util::CaptureDebugLog([&] { RegexHeaderFilter::Init(rules); });
  }
  // One entry for url with a single rule.
  std::string LoadRule(const std::string& header, const std::string& pattern, const std::string& replacement,
                       const std::string& url = "https://api.example.com/*") {
    // The URL and the header name go into the JSON as they are; the pattern and the replacement
    // are escaped. A pattern such as \d+ can thus be passed in its plain form, but a quote or
    // backslash in the header name would break the text.
    std::string list = "[{\"url\":\"" + url + "\",\"rules\":[{\"header\":\"" + header + "\",\"pattern\":\"";
    core::JsonEscapeAppend(list, pattern);
    list += "\",\"replacement\":\"";
    core::JsonEscapeAppend(list, replacement);
    list += "\"}]}]";
    return Load(list);
  }
};

// Matches the default URL pattern of LoadRule, so a test that gives no URL of its own can filter
// with this one.
const std::u16string kApi = u"https://api.example.com/v1/items";

TEST_F(RegexHeaderFilterTest, WildcardRuleReplacesOrAddsTheHeader) {
  LoadRule("Access-Control-Allow-Origin", ".*", "*");
  // Filter has two ways to deliver a result, and each row pins both. A rewritten header gives a
  // new list in out and leaves the caller's list as it was; a header that was merely added gives
  // no list and changes the caller's.
  struct Case {
    ResponseHeaders in;
    std::optional<ResponseHeaders> out;
    ResponseHeaders callerAfter;
  } cases[] = {
      // Present: rewritten to exactly one asterisk, in place.
      {{{"Content-Type", "text/html"}, {"Access-Control-Allow-Origin", "https://other.example"}, {"X", "1"}},
       ResponseHeaders{{"Content-Type", "text/html"}, {"Access-Control-Allow-Origin", "*"}, {"X", "1"}},
       {{"Content-Type", "text/html"}, {"Access-Control-Allow-Origin", "https://other.example"}, {"X", "1"}}},
      // Present with an empty value.
      {{{"Access-Control-Allow-Origin", ""}},
       ResponseHeaders{{"Access-Control-Allow-Origin", "*"}},
       {{"Access-Control-Allow-Origin", ""}}},
      // Spelled differently: still the same header, not added twice.
      {{{"access-control-allow-origin", "null"}},
       ResponseHeaders{{"access-control-allow-origin", "*"}},
       {{"access-control-allow-origin", "null"}}},
      // Missing: added to the caller's map, no new map.
      {{{"Content-Type", "text/html"}},
       std::nullopt,
       {{"Content-Type", "text/html"}, {"Access-Control-Allow-Origin", "*"}}},
  };
  for (auto& c : cases) {
    // Works on a copy because Filter may append to the list it is given, and the row's input
    // should stay as written.
    ResponseHeaders headers = c.in;
    EXPECT_TRUE(RegexHeaderFilter::ShouldFilter(kApi));
    EXPECT_EQ(RegexHeaderFilter::Filter(kApi, headers), c.out);
    EXPECT_EQ(headers, c.callerAfter);
  }
}

// The engine's header map: the same rewrite, and added headers land in the
// caller's map when nothing was replaced.
TEST_F(RegexHeaderFilterTest, EngineHeaderMaps) {
  LoadRule("Access-Control-Allow-Origin", ".*", "*");
  // Builds an engine map in the given order. The strings are cleared straight after the append,
  // which is sound because the map holds its own copies.
  const auto make = [](const ResponseHeaders& headers) {
    cef_string_multimap_t map = cef_string_multimap_alloc();
    for (const auto& h : headers) {
      cef_string_t name = browser::cef::ToCefString(h.name), value = browser::cef::ToCefString(h.value);
      cef_string_multimap_append(map, &name, &value);
      cef_string_clear(&name);
      cef_string_clear(&value);
    }
    return map;
  };
  // Reads the map back by index, so the comparisons below also cover the order of the headers.
  // Each key and value is written into a fresh string that the caller owns and has to clear.
  const auto read = [](cef_string_multimap_t map) {
    ResponseHeaders out;
    for (size_t i = 0; i < cef_string_multimap_size(map); ++i) {
      cef_string_t name{}, value{};
      cef_string_multimap_key(map, i, &name);
      cef_string_multimap_value(map, i, &value);
      out.push_back({browser::cef::ToUtf8(&name), browser::cef::ToUtf8(&value)});
      cef_string_clear(&name);
      cef_string_clear(&value);
    }
    return out;
  };
  cef_string_t url = browser::cef::ToCefString(core::FromUtf16(kApi));
  cef_string_multimap_t present = make({{"Access-Control-Allow-Origin", "x"}, {"A", "1"}});
  // The returned map is a separate one that belongs to the caller; it is freed at the end together
  // with the two built here.
  cef_string_multimap_t rewritten = RegexHeaderFilter::Filter(&url, present);
  ASSERT_NE(rewritten, nullptr);
  EXPECT_EQ(read(rewritten), (ResponseHeaders{{"Access-Control-Allow-Origin", "*"}, {"A", "1"}}));
  EXPECT_EQ(read(present), (ResponseHeaders{{"Access-Control-Allow-Origin", "x"}, {"A", "1"}}));
  cef_string_multimap_t missing = make({{"A", "1"}});
  // A null map plays the part that an empty optional plays in the list version: nothing was
  // rewritten, so look at the map you passed.
  EXPECT_EQ(RegexHeaderFilter::Filter(&url, missing), nullptr);
  EXPECT_EQ(read(missing), (ResponseHeaders{{"A", "1"}, {"Access-Control-Allow-Origin", "*"}}));
  cef_string_multimap_free(present);
  cef_string_multimap_free(rewritten);
  cef_string_multimap_free(missing);
  cef_string_clear(&url);
}

TEST_F(RegexHeaderFilterTest, UnmatchedUrlIsLeftAlone) {
  LoadRule("Access-Control-Allow-Origin", ".*", "*");
  for (const char16_t* url : {u"https://example.com/", u"http://api.example.com/x", u"https://api.example.co"}) {
    ResponseHeaders headers{{"A", "b"}};
    EXPECT_FALSE(RegexHeaderFilter::ShouldFilter(url));
    EXPECT_EQ(RegexHeaderFilter::Filter(url, headers), std::nullopt);
    EXPECT_EQ(headers, (ResponseHeaders{{"A", "b"}}));
  }
  // Patterns ignore case.
  EXPECT_TRUE(RegexHeaderFilter::ShouldFilter(u"HTTPS://API.EXAMPLE.COM/A"));
}

TEST_F(RegexHeaderFilterTest, EmptiedHeaderIsDroppedAndLowerCaseRuleNamesApply) {
  // The replacement turns the whole value into an empty string, and a header whose value ends up
  // empty is left out of the new list. Both spellings of the cookie header match the lower-case
  // rule name, so both go, and the remaining headers keep their order.
  LoadRule("set-cookie", "^.*$", "");
  ResponseHeaders headers{{"Date", "today"}, {"Set-Cookie", "a=1"}, {"SET-COOKIE", "b=2"}, {"Via", "x"}};
  const auto out = RegexHeaderFilter::Filter(kApi, headers);
  ASSERT_TRUE(out);
  EXPECT_EQ(*out, (ResponseHeaders{{"Date", "today"}, {"Via", "x"}}));
}

TEST_F(RegexHeaderFilterTest, RulesOfAHeaderChainAndTheFirstChangingEntryWins) {
  Load(R"([
    {"url":"https://a.test/*","rules":[
      {"header":"X-Value","pattern":"one","replacement":"two"},
      {"header":"x-value","pattern":"two","replacement":"three"}]},
    {"url":"https://a.test/*","rules":[{"header":"X-Value","pattern":".+","replacement":"second"}]},
    {"url":"https://a.test/*","rules":[{"header":"X-Other","pattern":"^","replacement":"p-"}]}])");
  struct Case {
    const char* value;
    const char* expected;
  } cases[] = {
      {"one", "three"},   // the second rule works on the first one's output
      {"nothing", "second"},  // the first entry changed nothing: the next is asked
  };
  for (const auto& c : cases) {
    // Both headers go through one call to show that the search stops per header. For "one" the
    // first entry gives two and then three, so the second entry is not asked about X-Value, yet
    // the third entry still turns o into p-o.
    ResponseHeaders headers{{"X-Value", c.value}, {"X-Other", "o"}};
    const auto out = RegexHeaderFilter::Filter(u"https://a.test/p", headers);
    ASSERT_TRUE(out) << c.value;
    EXPECT_EQ(*out, (ResponseHeaders{{"X-Value", c.expected}, {"X-Other", "p-o"}})) << c.value;
  }
}

// Each row: pattern, replacement, subject; the oracle tells the outcome.
TEST_F(RegexHeaderFilterTest, SubstitutionsMatchPcre2test) {
  if (access("/usr/bin/pcre2test", X_OK) != 0) GTEST_SKIP() << "pcre2test missing";
  struct Case {
    const char* pattern;
    const char* replacement;
    const char* subject;
  } cases[] = {
      {"foo", "bar", "xFOOyfoo"},
      {"foo", "bar", "zzz"},
      {"(\\w+)@(\\w+)", "$2 at $1", "me@host x@y"},
      {"max-age=\\d+", "max-age=0", "public max-age=3600"},
      {"^https?://[^ ]*", "${0}/", "http://a.b c"},
      {"(?<scheme>https):", "${scheme}x:", "https://q"},
  };
  test_util::TempDir dir("kl_pcre2");
  std::string script;
  // An exclamation mark delimits the patterns because one of them contains slashes. The blank line
  // after each subject ends that pattern's data, so the next line is read as a new pattern.
  for (const auto& c : cases) script += std::string("!") + c.pattern + "!g,caseless,replace=" + c.replacement + "\n" +
                                        c.subject + "\n\n";
  test_util::WriteFile(dir.Path("in.txt"), script);
  std::string oracle;
  ASSERT_EQ(test_util::RunCommand("/usr/bin/pcre2test -q " + dir.Path("in.txt"), &oracle), 0) << oracle;
  // For each case the number of substitutions and the resulting text. The first case replaces both
  // FOO and foo, so its output line " 2: xbarybar" becomes the pair 2 and xbarybar.
  std::vector<std::pair<int, std::string>> results;
  size_t at = 0;
  while (at < oracle.size()) {
    size_t end = oracle.find('\n', at);
    if (end == std::string::npos) end = oracle.size();
    const std::string line = oracle.substr(at, end - at);
    at = end + 1;
    const size_t colon = line.find(": ");
    // The tool echoes its input, so result lines have to be picked out: they start with a space
    // and have a colon after the count. The echoed patterns and subjects here start in the first
    // column.
    if (line.size() > 1 && line[0] == ' ' && colon != std::string::npos)
      results.emplace_back(std::stoi(line.substr(0, colon)), line.substr(colon + 2));
  }
  // Results and cases are paired by index, so one line too many or too few would shift all the
  // later comparisons.
  ASSERT_EQ(results.size(), std::size(cases)) << oracle;
  for (size_t i = 0; i < std::size(cases); ++i) {
    LoadRule("X", cases[i].pattern, cases[i].replacement);
    ResponseHeaders headers{{"X", cases[i].subject}};
    const auto out = RegexHeaderFilter::Filter(kApi, headers);
    // A count of zero still comes with the unchanged subject as text, whereas Filter reports an
    // unchanged header by returning no list. An empty text means that the header is dropped, which
    // leaves an empty list.
    if (results[i].first == 0) {
      EXPECT_EQ(out, std::nullopt) << cases[i].pattern;
    } else if (results[i].second.empty()) {
      EXPECT_EQ(out, ResponseHeaders{}) << cases[i].pattern;
    } else {
      EXPECT_EQ(out, (ResponseHeaders{{"X", results[i].second}})) << cases[i].pattern;
    }
  }
}

// After .* has taken all of foo, it could match once more as an empty string at the end. A plain
// global PCRE2 substitution would replace that too and give two asterisks; sed gives one, and so
// must the filter. An empty match elsewhere still counts: b* on abc gives -a-c-.
TEST_F(RegexHeaderFilterTest, EmptyMatchRightAfterAMatchIsLeftLikeSed) {
  struct Case {
    const char* pattern;
    const char* replacement;
    const char* subject;
  } cases[] = {{".*", "*", "foo"}, {"b*", "-", "abc"}, {"x*", "-", "abc"}, {".*", "v", "a b"}};
  for (const auto& c : cases) {
    std::string sed;
    // Subject and expression are placed between single quotes with slashes as delimiters, so a new
    // case must contain neither character.
    ASSERT_EQ(test_util::RunCommand(std::string("printf '%s\\n' '") + c.subject + "' | sed -E 's/" + c.pattern + "/" +
                                        c.replacement + "/g'",
                                    &sed),
              0);
    while (!sed.empty() && sed.back() == '\n') sed.pop_back();
    LoadRule("X", c.pattern, c.replacement);
    ResponseHeaders headers{{"X", c.subject}};
    EXPECT_EQ(RegexHeaderFilter::Filter(kApi, headers), (ResponseHeaders{{"X", sed}})) << c.pattern << " " << c.subject;
  }
}

// As a regular expression an empty pattern would match at every position. Here it stands for an
// empty value: the empty header becomes filled, while the value a is reported as unchanged.
TEST_F(RegexHeaderFilterTest, EmptyPatternMatchesOnlyAnEmptyValue) {
  LoadRule("X", "", "filled");
  ResponseHeaders empty{{"X", ""}};
  EXPECT_EQ(RegexHeaderFilter::Filter(kApi, empty), (ResponseHeaders{{"X", "filled"}}));
  ResponseHeaders full{{"X", "a"}};
  EXPECT_EQ(RegexHeaderFilter::Filter(kApi, full), std::nullopt);
}

TEST_F(RegexHeaderFilterTest, OutputPastTheBufferLeavesTheHeader) {
  LoadRule("X", "a", "0123456789");
  const std::string value(900, 'a');  // 9000 bytes of output
  ResponseHeaders headers{{"X", value}, {"Y", "y"}};
  std::optional<ResponseHeaders> out;
  const std::string log = test_util::CaptureDebugLog([&] { out = RegexHeaderFilter::Filter(kApi, headers); });
  EXPECT_EQ(out, std::nullopt);
  // The number in brackets is PCRE2's own code, here the one for an output buffer that is too
  // small. The failed substitution counts as no change, so no partly rewritten value gets out.
  EXPECT_NE(log.find("Regex substitution failed in response header rule (a) [-48]"), std::string::npos) << log;
  // Just inside the buffer works.
  ResponseHeaders fits{{"X", std::string(819, 'a')}};
  out = RegexHeaderFilter::Filter(kApi, fits);
  ASSERT_TRUE(out);
  // 819 letters with ten characters each make 8190, so the limit lies somewhere between this and
  // the 9000 that failed above.
  EXPECT_EQ((*out)[0].value.size(), 8190u);
}

TEST_F(RegexHeaderFilterTest, BadPatternIsReportedAtEveryResponseLikePcre2test) {
  LoadRule("X", "(a", "b");
  std::string oracle;
  test_util::TempDir dir("kl_pcre2");
  test_util::WriteFile(dir.Path("in.txt"), "/(a/caseless\n");
  test_util::RunCommand("/usr/bin/pcre2test -q " + dir.Path("in.txt"), &oracle);
  // Pins the error number and offset in the tool's own words first. The same pair then has to
  // appear as [114:2] in the filter's log; offset 2 is the end of the two-character pattern.
  ASSERT_NE(oracle.find("error 114 at offset 2"), std::string::npos) << oracle;
  // Goes round twice to show that the failure is reported for each response and not just for the
  // first.
  for (int i = 0; i < 2; ++i) {
    ResponseHeaders headers{{"X", "aaa"}};
    std::optional<ResponseHeaders> out;
    const std::string log = test_util::CaptureDebugLog([&] { out = RegexHeaderFilter::Filter(kApi, headers); });
    EXPECT_EQ(out, std::nullopt);
    EXPECT_NE(log.find("Failed to compile regex pattern in response header rule  ((a) [114:2]"), std::string::npos)
        << log;
  }
}

TEST_F(RegexHeaderFilterTest, LoadingSkipsIncompleteRulesAndEmptyEntries) {
  const std::string log = Load(R"([
    "not an entry",
    {"url":"https://one.test/*","rules":[{"header":"A","pattern":"x"}]},
    {"rules":[{"header":"A","pattern":"x","replacement":"y"}]},
    {"url":"https://two.test/*","urls":["https://three.test/*", 5, "https://&#233;t&#233;.test/*"],
     "rules":["skip", {"pattern":"p","replacement":"r"}, {"header":"A","pattern":"x","replacement":"y"}]}])");
  // The rule for one.test lacks a replacement and the first object rule of the last entry lacks a
  // header name, which is logged as empty brackets. Each is skipped by itself and the rest of the
  // list is still loaded.
  EXPECT_NE(log.find("Unable to add response header rule (A) (x)"), std::string::npos) << log;
  EXPECT_NE(log.find("Unable to add response header rule () (p)"), std::string::npos) << log;
  // Its single rule was refused, and an entry left without rules does not count as a match.
  EXPECT_FALSE(RegexHeaderFilter::ShouldFilter(u"https://one.test/a"));
  // The single URL and the list of URLs of one entry are used together. The number in that list
  // and the bare string among the rules are passed over.
  EXPECT_TRUE(RegexHeaderFilter::ShouldFilter(u"https://two.test/a"));
  EXPECT_TRUE(RegexHeaderFilter::ShouldFilter(u"https://three.test/a"));
  // Character references in a URL are decoded while loading, so the pattern matches the real
  // letters.
  EXPECT_TRUE(RegexHeaderFilter::ShouldFilter(u"https://\u00e9t\u00e9.test/a"));
  // Init again replaces the table.
  Load("[]");
  EXPECT_FALSE(RegexHeaderFilter::ShouldFilter(u"https://two.test/a"));
}

TEST_F(RegexHeaderFilterTest, MacrosAreExpandedInPatternAndReplacement) {
  // Quantifiers are no macros and stay.
  ASSERT_TRUE(WorkflowApp_InitMinimal("prog"));
  ASSERT_TRUE(WorkflowApp_AddMacro("hdrTest", "o"));
  // With the macro set to o, the pattern becomes fo{2} and the replacement [o]. The subject afoo
  // then turns into a[o].
  LoadRule("X", "f{hdrTest}{2}", "[{hdrTest}]");
  ResponseHeaders headers{{"X", "afoo"}};
  EXPECT_EQ(RegexHeaderFilter::Filter(kApi, headers), (ResponseHeaders{{"X", "a[o]"}}));
  WorkflowApp_RemoveMinimal();
}

// The variable exists for its initialiser, which registers the environment before the tests run.
// The test framework takes ownership of the object and deletes it.
const auto* const g_centre = ::testing::AddGlobalTestEnvironment(new test_util::CentreEnvironment);

// A leading *. asks for subdomains, while a star directly before the name is just dropped. Port,
// path and query are cut off, and a backslash ends the host as a slash does. A missing scheme or
// one with a star gives https first and then http; ftp and wss give no target.
TEST(RegexHeaderFilterWhitelist, TargetsOfPatterns) {
  struct Case {
    const char16_t* pattern;
    std::vector<WhitelistTarget> targets;
  } cases[] = {
      {u"https://*.example.com/*", {{"https", "example.com", true}}},
      {u"https://*example.com/*", {{"https", "example.com", false}}},
      {u"http://api.example.com:8080/x", {{"http", "api.example.com", false}}},
      {u"*://**.a.test?q", {{"https", "a.test", true}, {"http", "a.test", true}}},
      {u"ftp://files.example.com/*", {}},
      {u"wss://sock.example.com/*", {}},
      {u"://empty.scheme/", {}},
      {u"htt*://w.test/", {{"https", "w.test", false}, {"http", "w.test", false}}},
      {u"chrome-extension://id/*", {{"https", "id", false}, {"http", "id", false}}},
      {u"example.com/path", {{"https", "example.com", false}, {"http", "example.com", false}}},
      {u"HTTPS://upper.test\\x", {{"https", "upper.test", false}}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(RegexHeaderFilter::WhitelistTargets(c.pattern), c.targets) << core::FromUtf16(c.pattern);
}

TEST_F(RegexHeaderFilterTest, InitWhitelistsEachPatternOnceForBothOrigins) {
  const std::string log = Load(R"([
    {"urls":["https://*.cdn.test/*","ftp://x.test/"],"rules":[{"header":"A","pattern":"x","replacement":"y"}]},
    {"url":"https://*.cdn.test/*","rules":[{"header":"B","pattern":"x","replacement":"y"}]}])");
  // The cdn.test pattern stands in two entries but leads to one call per origin, content first and
  // development server second. The ftp URL yields no target and so no call.
  const std::vector<Call> expected{{"https://abc123.skin", {"https", "cdn.test", true}},
                                   {"http://localhost:3000", {"https", "cdn.test", true}}};
  EXPECT_EQ(g_calls, expected);
  EXPECT_NE(log.find("Added host to cross-origin whitelist (https://*.cdn.test/*) (T:cdn.test)"), std::string::npos)
      << log;
}

TEST_F(RegexHeaderFilterTest, RefusedWhitelistIsLoggedByItsDomain) {
  // Has to come before Load, since the whitelist function is called while the rules are loaded.
  g_accept = false;
  const std::string log = Load(R"([
    {"urls":["https://a*b.test/","https://plain.test/"],"rules":[{"header":"A","pattern":"x","replacement":"y"}]}])");
  EXPECT_NE(log.find("INFO"), std::string::npos) << log;
  // The star in the middle of the host stays in the domain, as only leading ones are stripped. A
  // refusal does not end the loop: the second URL is still tried and logged.
  EXPECT_NE(log.find("Unable to add host to cross-origin whitelist (https://a*b.test/) (T:a*b.test)"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("Unable to add host to cross-origin whitelist (https://plain.test/) (T:plain.test)"),
            std::string::npos)
      << log;
  // Refused entries change nothing about the rules.
  EXPECT_TRUE(RegexHeaderFilter::ShouldFilter(u"https://plain.test/"));
}

}  // namespace
