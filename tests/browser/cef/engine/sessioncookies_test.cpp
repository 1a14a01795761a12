// The session cookies the engine keeps between runs, without Chromium: which
// cookies of a Storage.getCookies answer are kept and in what form, the
// owner-only file they go to, and what comes back from it (checked with
// python3's json).

#include "browser/cef/engine/sessioncookies.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "browser/cef/engine/pipe.h"
#include "core/dictionary.h"
#include "tests/core/test_util.h"

namespace {

namespace engine = browser::cef::engine;

// The params of a getCookies answer (its JSON text).
std::string Params(const std::string& answer, bool all) {
  engine::MessagePtr parsed = engine::ParseMessage(answer);
  if (!parsed) return "<not json>";
  return engine::SessionCookieParams(Dictionary_SkipRoot(parsed->root), all);
}

// python3 reads text as JSON and prints the expression over it.
std::string Python(const std::string& text, const std::string& expression) {
  test_util::TempDir dir("kl_cookies");
  test_util::WriteFile(dir.Path("in.json"), text);
  std::string out;
  test_util::RunCommand(std::string(test_util::kPython) + " -c 'import json,sys; d=json.load(open(sys.argv[1])); print(" +
                            expression + ")' " + dir.Path("in.json") + " 2>&1",
                        &out);
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

constexpr const char* kAnswer = R"({"cookies":[
 {"name":"sid","value":"a\"b","domain":"127.0.0.1","path":"/","expires":-1,"size":5,"httpOnly":true,"secure":false,
  "session":true,"sameSite":"Lax","priority":"Medium","sourceScheme":"NonSecure","sourcePort":8080},
 {"name":"keep","value":"2","domain":".x.test","path":"/a","expires":1798416613.5,"httpOnly":false,"secure":true,
  "session":false,"priority":"Medium","sourceScheme":"Secure","sourcePort":443},
 {"name":"part","value":"3","domain":"y.test","path":"/","expires":-1,"session":true,"secure":true,
  "partitionKey":{"topLevelSite":"https://z.test","hasCrossSiteAncestor":false},"sourcePort":443},
 {"name":"opaque","value":"4","domain":"y.test","path":"/","session":true,"partitionKeyOpaque":true},
 {"name":"","value":"5","domain":"y.test","path":"/","session":true},
 {"name":"nodomain","value":"6","path":"/","session":true}
]})";

TEST(EngineSessionCookies, OnlySessionCookiesAreKeptAsCookieParameters) {
  const std::string params = Params(kAnswer, false);
  // The persistent, opaque-partitioned and unnamed ones are left out.
  EXPECT_EQ(Python(params, "[c[\"name\"] for c in d]"), "['sid', 'part']") << params;
  // Each as Storage.setCookies takes it: no expiry (a session cookie), the
  // value's escapes kept, the partition carried.
  EXPECT_EQ(Python(params, "d[0]"),
            "{'name': 'sid', 'value': 'a\"b', 'domain': '127.0.0.1', 'path': '/', 'secure': False, 'httpOnly': True, "
            "'sameSite': 'Lax', 'priority': 'Medium', 'sourceScheme': 'NonSecure', 'sourcePort': 8080}");
  EXPECT_EQ(Python(params, "d[1][\"partitionKey\"]"), "{'topLevelSite': 'https://z.test', 'hasCrossSiteAncestor': False}");
  // Nothing to keep, or no list at all.
  EXPECT_EQ(Params(R"({"cookies":[]})", false), "[]");
  EXPECT_EQ(Params(R"({"other":1})", false), "[]");
}

TEST(EngineSessionCookies, TheFileIsTheOwnersAndGivesTheCookiesBack) {
  test_util::TempDir dir("kl_cookies");
  const std::string path = dir.Path("Session Cookies.json");
  EXPECT_EQ(engine::RestoreSessionCookies(path), "");  // none yet
  const std::string params = Params(kAnswer, false);
  ASSERT_TRUE(engine::SaveSessionCookies(path, params));
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // What comes back is what went in, as the parameters of the command.
  const std::string restored = engine::RestoreSessionCookies(path);
  EXPECT_EQ(restored, "{\"cookies\":" + params + "}");
  // A file of another form, or of no cookie, gives nothing.
  for (const char* text : {"not json", "{\"cookies\":[]}", "[1]"}) {
    test_util::WriteFile(path, text);
    EXPECT_EQ(engine::RestoreSessionCookies(path), "") << text;
  }
  // A folder that does not take it: false, and nothing half written.
  EXPECT_FALSE(engine::SaveSessionCookies(dir.Path("missing/file.json"), params));
}

}  // namespace
