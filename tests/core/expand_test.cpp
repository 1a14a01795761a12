#include "core/expand.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <vector>

#include "core/debug.h"
#include "core/dictionary.h"
#include "core/hash.h"
#include "core/hmac.h"
#include "core/socket.h"
#include "tests/core/test_util.h"

namespace {

using testing::HasSubstr;

// A callback with a table of answers that records every key and arguments
// it is asked for; keys listed in data are answered as outside data.
struct Resolver {
  std::map<std::string, std::string> answers;
  std::map<std::string, std::string> data;
  std::vector<std::pair<std::string, std::string>> asked;
  bool residue = false;  // a declining source left bytes in the value buffer
  size_t calls = 0;

  static bool Callback(void* context, const char* key, const char* args, std::ostream& out) {
    auto* self = static_cast<Resolver*>(context);
    ++self->calls;
    self->asked.emplace_back(key, args);
    if (out.tellp() != 0) self->residue = true;
    if (auto it = self->data.find(key); it != self->data.end()) {
      String_ExpandMarkData(out);
      out << it->second;
      return true;
    }
    auto it = self->answers.find(key);
    if (it == self->answers.end()) return false;
    out << it->second;
    return true;
  }
  std::string Expand(std::string_view text) { return String_Expand(text, this, Callback); }
};

uint64_t Now() {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

using test_util::CaptureLog;

size_t Count(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

TEST(TruncatingStringStreamTest, WritePositionTruncatesAndExtends) {
  core::TruncatingStringStream s;
  s << "hello world";
  s.seekp(5);
  EXPECT_EQ(s.Text(), "hello");
  s << "!";
  EXPECT_EQ(s.Text(), "hello!");
  s.seekp(8);
  EXPECT_EQ(s.Text(), std::string("hello!\0\0", 8));
  EXPECT_EQ(static_cast<size_t>(s.tellp()), 8u);

  s.seekp(6);
  char c = 0;
  s.seekg(4);
  s.get(c);
  EXPECT_EQ(c, 'o');
  s.seekg(100);  // kept within the string
  EXPECT_EQ(static_cast<size_t>(s.tellg()), 6u);
  s.seekp(2);
  EXPECT_EQ(static_cast<size_t>(s.tellg()), 2u);
  s.Reset();
  EXPECT_EQ(s.Text(), "");
  EXPECT_EQ(s.tellp(), 0);
}

TEST(ExpandTest, TextWithoutKnownMacrosStays) {
  Resolver r;
  for (const char* text : {"", "plain", "a}b{", "{}", "{nokey}", "x{nokey:arg}y", "{{}}", "}}{{", "{a{b}c}"})
    EXPECT_EQ(r.Expand(text), text) << text;
  EXPECT_EQ(String_Expand("{nokey}", nullptr, nullptr), "{nokey}");
  EXPECT_FALSE(r.residue);
}

TEST(ExpandTest, TimeKeys) {
  Resolver r;
  const uint64_t before = Now();
  const std::string a = r.Expand("{time}"), b = r.Expand("{TIME}"), c = r.Expand("{time60}");
  const uint64_t after = Now();
  for (const std::string& t : {a, b, c}) {
    ASSERT_THAT(t, testing::MatchesRegex("[0-9]+"));
    EXPECT_GE(std::stoull(t), before);
    EXPECT_LE(std::stoull(t), after);
  }
  // One reading serves the whole call.
  const std::string both = r.Expand("{time}|{time60}");
  EXPECT_EQ(both.substr(0, both.find('|')), both.substr(both.find('|') + 1));
}

TEST(ExpandTest, DefaultsAndArgumentSplitting) {
  Resolver r;
  EXPECT_EQ(r.Expand("{nokey||fallback}"), "fallback");
  EXPECT_EQ(r.Expand("[{nokey||}]"), "[]");

  r.asked.clear();
  EXPECT_EQ(r.Expand("{key:a||b}"), "{key:a||b}");
  EXPECT_EQ(r.Expand("{x||a:b}"), "{x||a:b}");
  EXPECT_EQ(r.asked, (std::vector<std::pair<std::string, std::string>>{{"key", "a||b"}, {"x||a", "b"}}));

  r.answers["k"] = "value";
  EXPECT_EQ(r.Expand("{k||other}"), "value");
  EXPECT_EQ(r.Expand("{k:with:colons}"), "value");
  EXPECT_EQ(r.asked.back(), (std::pair<std::string, std::string>{"k", "with:colons"}));
}

TEST(ExpandTest, NestedMacrosExpandInsideOut) {
  Resolver r;
  r.answers = {{"inner", "out"}, {"outx", "done"}, {"gameData", "/home/u/.local/share/"}, {"sep", "/"}};
  EXPECT_EQ(r.Expand("{{inner}x}"), "done");
  EXPECT_EQ(r.Expand("{gameData}Tallowmere{sep}"), "/home/u/.local/share/Tallowmere/");

  const std::string mac = Socket_GetMACAddress(), name = Socket_GetLocalMachineName();
  const std::string text = mac + "-" + name;
  EXPECT_EQ(r.Expand("{SHA1:{MACAddress}-{MachineName}}"), Hash_QuickString(&kSHA1Interface, text.data(), text.size()));
  EXPECT_EQ(r.Expand("{toBase64:{hash:md5,abc}}"), "OTAwMTUwOTgzY2QyNGZiMGQ2OTYzZjdkMjhlMTdmNzI=");
  EXPECT_EQ(r.Expand("{hmac:sha1,K,{copyOf||D}}"), HMAC_QuickString(&kSHA1Interface, "D", 1, "K", 1));
  EXPECT_FALSE(r.residue);
}

TEST(ExpandTest, BuiltInKeysWinOverTheCallback) {
  Resolver r;
  r.answers = {{"sha1", "callback"}, {"machineName", "callback"}, {"time", "callback"}, {"this", "callback"}};
  EXPECT_EQ(r.Expand("{sha1:}"), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
  EXPECT_EQ(r.Expand("{machineName}"), Socket_GetLocalMachineName());
  EXPECT_NE(r.Expand("{time}"), "callback");
  EXPECT_EQ(r.Expand("{this}"), "");
  EXPECT_EQ(r.calls, 0u);
}

TEST(ExpandTest, ThisKey) {
  Resolver r;
  r.answers["k"] = "K";
  EXPECT_EQ(r.Expand("{this}"), "");
  EXPECT_EQ(r.Expand("ab{this}"), "abab");
  EXPECT_EQ(r.Expand("a{k}b{THIS}c"), "aKbaKbc");
  EXPECT_EQ(r.Expand("x{sha1:{this}}"), "x" + Hash_QuickString(&kSHA1Interface, "x", 1));
}

TEST(ExpandTest, CallbackValuesAreExpandedAgain) {
  Resolver r;
  r.answers = {{"k", "{time}"}, {"cfg", "{base}Tallowmere"}, {"base", "/opt/"}, {"partial", "{partial"},
               {"partialtail", "joined"}};
  EXPECT_THAT(r.Expand("{k}"), testing::MatchesRegex("[0-9]+"));
  EXPECT_EQ(r.Expand("{cfg}/x"), "/opt/Tallowmere/x");
  // A value that opens a brace continues into the following input.
  EXPECT_EQ(r.Expand("{partial}tail}"), "joined");
  EXPECT_EQ(r.Expand("{partial}"), "{partial");
}

TEST(ExpandTest, SelfReferenceStopsAtTheDepthLimit) {
  Resolver r;
  r.answers["k"] = "{k}";
  std::string result;
  const std::string log = CaptureLog([&] { result = r.Expand("{k}"); });
  EXPECT_EQ(result, "{k}");
  EXPECT_EQ(r.calls, 32u);
  EXPECT_EQ(Count(log, "String expansion failed, too deep macro in macro expansion [{k}]"), 1u) << log;
}

// A callback that expands its value itself before answering (as a task's
// argument naming another does): the nested expansions spend the outer
// one's depth and substitutions, so a value that names itself, or two that
// name each other, end at the limits instead of the stack's end.
TEST(ExpandTest, ExpansionsStartedByACallbackShareItsLimits) {
  struct Nesting {
    std::map<std::string, std::string> answers;
    size_t calls = 0;
    static bool Callback(void* context, const char* key, const char*, std::ostream& out) {
      auto* self = static_cast<Nesting*>(context);
      ++self->calls;
      const auto it = self->answers.find(key);
      if (it == self->answers.end()) return false;
      out << String_Expand(it->second, self, Callback);
      return true;
    }
  };
  struct Case {
    std::map<std::string, std::string> answers;
    std::string text;
  };
  const Case cases[] = {
      {{{"x", "{x}"}}, "{x}"},
      {{{"a", "{b}"}, {"b", "{a}"}}, "<{a}>"},
      {{{"a", "{b}{b}"}, {"b", "{a}{a}"}}, "{a}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Nesting n{c.answers};
    std::string result;
    const auto start = std::chrono::steady_clock::now();
    const std::string log = CaptureLog([&] { result = String_Expand(c.text, &n, Nesting::Callback); });
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    EXPECT_EQ(result, c.text);
    EXPECT_LT(n.calls, 200000u);
    EXPECT_EQ(Count(log, "String expansion failed, expansion budget exceeded"), 1u) << log.substr(0, 2000);
  }
  // A chain that ends expands as before.
  Nesting n{{{"a", "{b}!"}, {"b", "{c}"}, {"c", "end"}}};
  EXPECT_EQ(String_Expand("{a}", &n, Nesting::Callback), "end!");
}

// Past sixteen open braces the text is given back as it came, rather than
// cut where the seventeenth brace stood.
TEST(ExpandTest, TooManyOpenBracesKeepTheText) {
  Resolver r;
  r.answers = {{"k", "value"}, {"deep", std::string(17, '{') + "}"}};
  for (const std::string& text : {std::string(17, '{') + "after", "{k}" + std::string(20, '{') + "tail",
                                  "a{k}b{deep}c" + std::string(3, '{')}) {
    std::string result;
    const std::string log = CaptureLog([&] { result = r.Expand(text); });
    EXPECT_EQ(result, text);
    EXPECT_EQ(Count(log, "String expansion failed, too many nested braces"), 1u) << log;
  }
  EXPECT_EQ(r.Expand(std::string(16, '{') + "x"), std::string(16, '{') + "x");
  EXPECT_EQ(r.Expand("{k}" + std::string(16, '{') + "tail"), "value" + std::string(16, '{') + "tail");
}

TEST(ExpandTest, BudgetStopsRunawayExpansions) {
  // Each value doubles the work: 2^32 lookups without a budget.
  Resolver r;
  r.answers["k"] = "{k}{k}";
  std::string result;
  std::string log = CaptureLog([&] { result = r.Expand("pre {k} post"); });
  EXPECT_EQ(result, "pre {k} post");
  EXPECT_LT(r.calls, 200000u);
  EXPECT_THAT(log, HasSubstr("String expansion failed, expansion budget exceeded"));

  // Each {this} doubles the output.
  std::string text = "0123456789";
  for (int i = 0; i < 40; ++i) text += "{this}";
  log = CaptureLog([&] { result = r.Expand(text); });
  EXPECT_EQ(result, text);
  EXPECT_THAT(log, HasSubstr("expansion budget exceeded"));

  // Well below the budget nothing changes.
  std::string some = "ab";
  for (int i = 0; i < 10; ++i) some += "{this}";
  EXPECT_EQ(r.Expand(some).size(), 2u << 10);
}

TEST(ExpandTest, OutsideDataIsNeverExpandedAgain) {
  Resolver r;
  r.data = {{"reply", "{time}"}, {"open", "{sha1"}};
  r.answers = {{"config", "{reply}"}, {"sha1tail", "should not be asked"}};
  EXPECT_EQ(r.Expand("{reply}"), "{time}");
  EXPECT_EQ(r.Expand("{config}"), "{time}");   // configuration text is expanded, the data it names is not
  EXPECT_EQ(r.Expand("{open}tail}"), "{sha1tail}");  // data does not open a macro
  // Values of built-in keys are data too: decoded text, "this", defaults.
  EXPECT_EQ(r.Expand("{fromBase64:e3RpbWV9}"), "{time}");
  EXPECT_EQ(r.Expand("{nokey||{fromBase64:e3RpbWV9}}"), "{time}");
  EXPECT_EQ(r.Expand("{reply}{this}"), "{time}{time}");
  EXPECT_EQ(r.Expand("{sha1:{reply}}"), Hash_QuickString(&kSHA1Interface, "{time}", 6));
}

TEST(ExpandTest, ExecutableKeys) {
  Resolver r;
  // The test program carries no product information.
  EXPECT_EQ(r.Expand("{productVersion}"), "{productVersion}");
  EXPECT_EQ(r.Expand("{copyright:}"), "{copyright:}");
  EXPECT_EQ(r.Expand("[{dataStore}][{fileDataStore:/bin/sh}]"), "[][]");
  EXPECT_EQ(r.calls, 2u);  // the data store keys are always answered

  const std::string dir = testing::TempDir();
  const std::string json = dir + "/kl-expand-version.json", exe = dir + "/kl-expand-exe";
  std::ofstream(json) << R"({"productVersion":"1.2.3","fileVersion":"4.5","companyName":"Maker",)"
                      << R"("productName":"Tallowmere","legalCopyright":"(c) Maker"})";
  const std::string command = "objcopy --add-section .version.json=" + json + " /bin/true " + exe + " 2>/dev/null";
  if (std::system(command.c_str()) != 0) GTEST_SKIP() << "objcopy cannot add a section";
  EXPECT_EQ(r.Expand("{productVersion:" + exe + "}"), "1.2.3");
  EXPECT_EQ(r.Expand("{FILEVERSION:" + exe + "}"), "4.5");
  EXPECT_EQ(r.Expand("{companyName:" + exe + "}|{productName:" + exe + "}"), "Maker|Tallowmere");
  EXPECT_EQ(r.Expand("{copyrightText:" + exe + "}"), "(c) Maker");
  EXPECT_EQ(r.Expand("{copyrigh:" + exe + "}"), "{copyrigh:" + exe + "}");
  unlink(json.c_str());
  unlink(exe.c_str());
}

TEST(ExpandTest, ExpandDictionaryExpandsEveryString) {
  Resolver r;
  r.answers["name"] = "value";
  void* root = Dictionary_Create();
  Dictionary_AddString(root, "when", "{time}", nullptr);
  void* list = nullptr;
  Dictionary_AddList(root, "list", &list, nullptr);
  Dictionary_AddString(list, nullptr, "{time}", nullptr);
  Dictionary_AddInt(list, nullptr, 5, nullptr);
  void* inner = Dictionary_AddDictionary(root, "{name}", nullptr);
  Dictionary_AddString(inner, "deep", "a{name}b", nullptr);
  Dictionary_AddBoolean(root, "flag", true, nullptr);

  EXPECT_TRUE(String_ExpandDictionary(root, &r, Resolver::Callback));

  const char* text = nullptr;
  ASSERT_TRUE(Dictionary_GetStringPtrByKey(root, "when", &text));
  EXPECT_THAT(text, testing::MatchesRegex("[0-9]+"));
  void* item = nullptr;
  ASSERT_TRUE(Dictionary_ItemGetFirst(list, &item));
  ASSERT_TRUE(Dictionary_ItemGetStringPtr(list, item, &text));
  EXPECT_THAT(text, testing::MatchesRegex("[0-9]+"));
  ASSERT_TRUE(Dictionary_ItemGetNext(list, item, &item));
  EXPECT_EQ(Dictionary_ItemGetType(list, item), core::dictionary_kind::kInt64);
  int64_t number = 0;
  EXPECT_TRUE(Dictionary_ItemGetInt64(list, item, &number));
  EXPECT_EQ(number, 5);
  // Keys are not expanded.
  void* child = nullptr;
  ASSERT_TRUE(Dictionary_GetDictionaryByKey(root, "{name}", &child));
  ASSERT_TRUE(Dictionary_GetStringPtrByKey(child, "deep", &text));
  EXPECT_STREQ(text, "avalueb");
  EXPECT_EQ(Dictionary_GetBooleanByKey(root, "flag"), std::optional<bool>(true));
  Dictionary_Release(&root);
}

}  // namespace
