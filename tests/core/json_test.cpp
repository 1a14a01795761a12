/*
 * Exercises the JSON reader and writer against the dictionary tree they share: text is loaded
 * under a root, then checked by path lookups, by an observer's record of the values, or by saving
 * the tree and comparing bytes. The helpers at the top do the saving and the lookups; later ones
 * build random documents and run one text through both the memory and the stream entry points so
 * that the outcomes can be compared. Random inputs come from generators with fixed seeds, so a
 * failing round repeats on the next run. The document is the single item below the root, which is
 * why most paths begin with [0]. Null-root readers feed only an observer and build no tree.
 */
#include "core/json.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "core/dictionary.h"
#include "core/json_tokens.h"
#include "core/memorystream.h"
#include "core/strw.h"
#include "tests/core/test_util.h"

namespace {

using namespace core::dictionary_kind;

using test_util::Root;

// Sizes the string from SaveBufferEstimate and then expects SaveBuffer to fill it to the last
// byte. The estimate therefore has to be exact, not just an upper bound, and each test that saves
// through here checks that as well.
std::string Save(void* root, bool compact) {
  core::JSON json(root, compact);
  std::string out(static_cast<size_t>(json.SaveBufferEstimate()), '\0');
  const int written = json.SaveBuffer(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(out.size()));
  EXPECT_EQ(written, static_cast<int>(out.size()));
  return out;
}

// Kind and text of the item at a path below the root.
std::string Describe(void* root, const char* path) {
  void* c = nullptr;
  void* item = nullptr;
  // The lookup hands back both the item and the container that holds it, because the item calls
  // below need the pair. A failed lookup becomes the word missing, so a comparison fails with
  // readable text.
  if (!Dictionary_ItemFindByPath(root, path, &c, &item)) return "missing";
  const char* text = nullptr;
  int length = 0;
  std::string out = kTypes[Dictionary_ItemGetType(c, item)];
  // Text is appended only when the item has a buffer to show. A container or an item without a
  // value therefore reads as its bare kind, such as List or Unknown.
  if (Dictionary_ItemGetBufferPtr(c, item, &text, &length)) out += " " + std::string(text, length);
  return out;
}

TEST(JsonReader, DocumentRootAndKinds) {
  Root root;
  core::JSON json(root);
  ASSERT_TRUE(json.Load(std::string_view(R"({"a": 1})")));
  EXPECT_EQ(Dictionary_ItemGetCount(root), 1);
  EXPECT_EQ(Describe(root, "[0]"), "Dictionary");
  EXPECT_EQ(Describe(root, "[0].a"), "Float64 1");

  // The same reader loads again into the same root. The new document must replace the old one,
  // since [0] now describes the list, and further down the root still holds one item after several
  // loads.
  ASSERT_TRUE(json.Load(std::string_view("[true, null]")));
  EXPECT_EQ(Describe(root, "[0]"), "List");
  EXPECT_EQ(Describe(root, "[0][0]"), "Boolean true");
  EXPECT_EQ(Describe(root, "[0][1]"), "Null null");

  ASSERT_TRUE(json.Load(std::string_view("42")));
  EXPECT_EQ(Describe(root, "[0]"), "Float64 42");

  // Blank text is not an error: it loads as one item of kind Unknown. Text of length zero, tried
  // next, does fail and has its own code.
  ASSERT_TRUE(json.Load(std::string_view("   ")));
  EXPECT_EQ(Dictionary_ItemGetCount(root), 1);
  EXPECT_EQ(Describe(root, "[0]"), "Unknown");

  EXPECT_FALSE(json.Load(std::string_view("")));
  EXPECT_EQ(json.error, core::JSON::kErrorZeroLength);
  EXPECT_STREQ(core::JSON::TranslateError(json.error), "ZeroLength");

  ASSERT_TRUE(json.Load(std::string_view("\xEF\xBB\xBF{\"bom\": \"x\"}")));
  EXPECT_EQ(Describe(root, "[0].bom"), "String x");
  // The length is given by hand because the text holds NUL bytes, which would otherwise end the
  // view after the opening brace.
  EXPECT_FALSE(json.Load(std::string_view("{\0\"\0a", 5)));
  EXPECT_EQ(json.error, core::JSON::kErrorFieldType);
}

TEST(JsonReader, LenientCommasAndTrailingText) {
  Root root;
  core::JSON json(root);
  ASSERT_TRUE(json.Load(std::string_view(R"({"a" 1 "b" 2})")));
  EXPECT_EQ(Describe(root, "[0].a"), "Float64 1");
  EXPECT_EQ(Describe(root, "[0].b"), "Float64 2");
  ASSERT_TRUE(json.Load(std::string_view("[1,2,]")));
  // SkipRootContainer steps from the root to the document's own list, so the count is of array
  // elements. The comma before the closing bracket must not add a third one.
  EXPECT_EQ(Dictionary_ItemGetCount(Dictionary_SkipRootContainer(root)), 2);
  ASSERT_TRUE(json.Load(std::string_view(R"({"x":1} trailing text)")));
  EXPECT_EQ(Describe(root, "[0].x"), "Float64 1");
}

TEST(JsonReader, CutOffDocumentsFail) {
  const char* cases[] = {R"({"a": [1, 2)", R"({"a": 1)", "[", R"({"a": "open)", R"(["x", tru)", "nul"};
  for (const char* text : cases) {
    Root root;
    core::JSON json(root);
    EXPECT_FALSE(json.Load(std::string_view(text))) << text;
    EXPECT_NE(json.error, 0) << text;
  }
  // What was read before the cut stays.
  Root root;
  core::JSON json(root);
  // The result is ignored because this load is known to fail from the cases above; only the partly
  // built tree matters here.
  json.Load(std::string_view(R"({"a": [1, 2)"));
  EXPECT_EQ(Describe(root, "[0].a[1]"), "Float64 2");
}

TEST(JsonReader, ErrorCodes) {
  // An error of 0 stands for a load that succeeds. The codes are spelled as plain numbers, so
  // renumbering the error constants fails here. Some odd numbers are accepted on purpose, such as
  // 00 or a lone minus, while 01 and 1e give code 6. The text [1]] loads because reading ends with
  // the first complete document.
  struct Case {
    std::string text;
    int error;
  } cases[] = {
      {"1e0", 0},       {"2E+0", 0},     {"3e-0", 0},       {"1e", 6},           {"01", 6},
      {"00", 0},        {"-", 0},        {".5", 0},         {"+5", 0},           {"1e.5", 0},
      {"[tru, false]", 7}, {"[nul, null]", 8}, {"[True]", 4}, {R"(["\x41"])", 5},   {R"(["\u00zz"])", 5},
      {"]", 4},         {"[1]]", 0},     {"@", 4},
  };
  for (const auto& c : cases) {
    Root root;
    core::JSON json(root);
    EXPECT_EQ(json.Load(std::string_view(c.text)), c.error == 0) << c.text;
    EXPECT_EQ(json.error, c.error) << c.text;
  }
}

TEST(JsonReader, NestingLimit) {
  // 31 open arrays are the most that load, and 32 is the first depth refused. 5000 is far beyond
  // the limit and must end with the same error code.
  for (int levels : {31, 32, 5000}) {
    const std::string text = std::string(static_cast<size_t>(levels), '[') + std::string(static_cast<size_t>(levels), ']');
    Root root;
    core::JSON json(root);
    EXPECT_EQ(json.Load(std::string_view(text)), levels <= 31) << levels;
    if (levels > 31) {
      EXPECT_EQ(json.error, core::JSON::kErrorFieldType);
    }
  }
}

TEST(JsonReader, StringsAndEscapes) {
  Root root;
  core::JSON json(root);
  // The last element spans two source lines, so the string holds a raw newline byte, which the
  // reader must keep as it is.
  ASSERT_TRUE(json.Load(std::string_view(
      R"(["\u00e9", "\ud83d\ude00", "\ud83d", "\ude00x", "a\"b\\c\/d\b\f\n\r\t", "\u0000z", "raw
line"])")));
  void* list = Dictionary_SkipRootContainer(root);
  // A pair of surrogate escapes joins into one four-byte character. Either half alone turns into
  // the replacement character EF BF BD, and the x after the lone low half survives. The NUL case
  // needs an explicit length, or the expected string would be empty.
  const std::vector<std::string> expected = {"\xC3\xA9",       "\xF0\x9F\x98\x80", "\xEF\xBF\xBD",
                                             "\xEF\xBF\xBDx",  "a\"b\\c/d\b\f\n\r\t", std::string("\0z", 2),
                                             "raw\nline"};
  void* item = nullptr;
  Dictionary_ItemGetFirst(list, &item);
  for (const auto& want : expected) {
    ASSERT_NE(item, nullptr);
    EXPECT_EQ(*Dictionary_ItemGetString(list, item), want);
    Dictionary_ItemGetNext(list, item, &item);
  }
}

TEST(JsonReader, KeysPrivateAndDuplicates) {
  Root root;
  core::JSON json(root);
  // The leading # is not part of the stored name: it marks the item private, and the item is then
  // found as note. In the raw literal the second name is a JSON escape for a single backslash
  // between a and b.
  ASSERT_TRUE(json.Load(std::string_view(R"({"#note": 1, "a\\b": 2, "a": 1, "a": 2, "": 3})")));
  void* doc = Dictionary_SkipRoot(root);
  void* note = nullptr;
  ASSERT_TRUE(Dictionary_ItemFindByKey(doc, "note", nullptr, &note));
  EXPECT_TRUE(Dictionary_ItemIsPrivate(doc, note));
  // A name holding a backslash keeps it.
  EXPECT_TRUE(Dictionary_ContainsKey(doc, "a\\b"));
  // Backslash also separates the parts of a path, so this makes sure that the name was not split
  // and stored under its last part.
  EXPECT_FALSE(Dictionary_ContainsKey(doc, "b"));
  EXPECT_TRUE(Dictionary_ContainsKey(doc, ""));
  int count = 0;
  // Looking a key up cannot tell one a from two, so the items are counted by walking over all the
  // keys.
  Dictionary_EnumerateKey(doc, &count, [](void* user, const char* key) {
    if (std::string(key) == "a") ++*static_cast<int*>(user);
    return true;
  });
  EXPECT_EQ(count, 2);

  Root unique;
  // The option has to be set before the load. It is set on the root, yet it must reach the
  // document's dictionary created inside it, where the second a then replaces the first and leaves
  // 2.
  Dictionary_SetAllowDuplicates(unique, false);
  core::JSON strict(unique);
  ASSERT_TRUE(strict.Load(std::string_view(R"({"a":1,"a":2})")));
  void* u = Dictionary_SkipRoot(unique);
  EXPECT_EQ(Dictionary_ItemGetCount(u), 1);
  // Here u is the document itself rather than the root, so the path has no [0] in front.
  EXPECT_EQ(Describe(u, "a"), "Float64 2");
}

// Records one line per reported value as path, type number, value text and position, joined by
// bars, so that a whole load can be compared as a list of strings. It can also end the load at a
// chosen value; a stopAt of 0 means that it does not.
struct Collector : core::JSON::Observer {
  bool OnValue(core::JSON&, const std::string& path, core::JSON::Type type, const std::string& value,
               unsigned long position, unsigned long, unsigned long, int& error) override {
    seen.push_back(path + "|" + std::to_string(type) + "|" + value + "|" + std::to_string(position));
    // The value is recorded before this test, so the one that stops the load is still in the list.
    // The error has to be set before returning false, because the reader aborts the process
    // otherwise.
    if (stopAt && seen.size() == stopAt) {
      error = 77;
      return false;
    }
    return true;
  }
  std::vector<std::string> seen;
  size_t stopAt = 0;
};

TEST(JsonReader, ObserverWithoutTree) {
  Collector collector;
  core::JSON json(nullptr);
  json.observer = &collector;
  ASSERT_TRUE(json.Load(std::string_view(R"({"files":[{"name":"x"}]})")));
  // Containers are reported when they open, with an empty value and ahead of their contents. The
  // document's path is empty, and list elements use their index as the path part. Positions run
  // past the offsets: the brace at offset 0 gives 1 and the bracket at offset 9 gives 10, while
  // the string whose opening quote is at offset 18 gives 20.
  EXPECT_EQ(collector.seen, (std::vector<std::string>{"|3||1", "files|4||10", "files\\0|3||11", "files\\0\\name|1|x|20"}));
  EXPECT_EQ(core::JSON::GetKeyByDepth("files\\0\\name", 0), "files");
  EXPECT_EQ(core::JSON::GetKeyByDepth("files\\0\\name", 2), "name");
  EXPECT_EQ(core::JSON::GetKeyByDepth("files\\0\\name", 3), "");

  Collector stopper;
  // The opening bracket counts as the first value, so stopping at the second means stopping at the
  // number 1. The numbers 2 and 3 must not be reported.
  stopper.stopAt = 2;
  json.observer = &stopper;
  EXPECT_FALSE(json.Load(std::string_view(R"([1, 2, 3])")));
  EXPECT_EQ(json.error, 77);
  EXPECT_EQ(stopper.seen.size(), 2u);
}

// The observer's paths are kept up to date piece by piece; they must equal
// the paths of the tree the same load builds, over arrays long enough for
// their indexes to gain digits and across the stream's read blocks.
void TreePaths(void* c, const std::string& prefix, bool list, std::vector<std::string>& out) {
  void* item = nullptr;
  int index = 0;
  // Goes through the tree in document order and adds a container before its children, which is the
  // order in which the observer hears of them. The index advances with each item, named or not.
  for (bool ok = Dictionary_ItemGetFirst(c, &item); ok; ok = Dictionary_ItemGetNext(c, item, &item), ++index) {
    const auto& key = Dictionary_ItemGetKey(c, item);
    const std::string component = list ? std::to_string(index) : key.value_or("");
    // An empty prefix adds no separator. The document itself has the empty path, so a member files
    // below it is files and not a path with a leading backslash.
    const std::string path = prefix.empty() ? component : prefix + "\\" + component;
    out.push_back(path);
    void* child = nullptr;
    if (Dictionary_ItemGetDictionaryHandle(c, item, &child))
      TreePaths(child, path, Dictionary_ItemGetType(c, item) == kList, out);
  }
}

// Appends one random value: a pick of 0 to 3 gives a scalar, 4 to 6 a list and 7 to 9 an object.
// Below depth 4 only scalars are made, so at most five containers are nested here, far from the
// reader's limit. In a scalar, an odd pick gives a string and an even one a number.
void RandomValue(std::mt19937& rng, int depth, std::string& out) {
  const unsigned pick = rng() % 10;
  if (depth > 4 || pick < 4) {
    out += pick % 2 ? "\"s" + std::to_string(rng() % 100) + "\"" : std::to_string(rng() % 1000);
    return;
  }
  const bool list = pick < 7;
  // The two outermost levels may hold up to 129 entries, enough for list indexes to grow from one
  // digit to two and then three. Deeper levels stop at 11 to keep the documents from exploding in
  // size.
  const int count = static_cast<int>(rng() % (depth < 2 ? 130 : 12));
  out += list ? '[' : '{';
  for (int k = 0; k < count; ++k) {
    if (k) out += ", ";
    if (!list) out += "\"k" + std::to_string(k) + "\": ";
    RandomValue(rng, depth + 1, out);
  }
  out += list ? ']' : '}';
}

TEST(JsonReader, ObserverPathsFollowTheTree) {
  std::mt19937 rng(48);
  for (int round = 0; round < 20; ++round) {
    std::string text = "{\"top\": ";
    RandomValue(rng, 0, text);
    // The fixed tail comes after a subtree of random depth, so the path has to be cut back
    // correctly to the top level before it grows again. It also guarantees nested lists and an
    // empty one.
    text += ", \"more\": [[1, 2], {\"x\": [3]}, []]}";
    for (const bool stream : {false, true}) {
      struct Paths : core::JSON::Observer {
        bool OnValue(core::JSON&, const std::string& path, core::JSON::Type, const std::string&, unsigned long,
                     unsigned long, unsigned long, int&) override {
          seen.push_back(path);
          return true;
        }
        std::vector<std::string> seen;
      } paths;
      Root root;
      core::JSON json(root);
      json.observer = &paths;
      if (stream) {
        void* memory = MemoryStream_Create();
        MemoryStream_SetAutoGrow(memory, true);
        int32_t count = 0;
        Stream_Write(MemoryStream_GetStreamHandle(memory), text.data(), static_cast<int32_t>(text.size()), &count);
        // Writing leaves the stream at its end, so it must be rewound before the load or there
        // would be nothing to read.
        Stream_Seek(MemoryStream_GetStreamHandle(memory), 0, SEEK_SET);
        ASSERT_TRUE(json.LoadStream(MemoryStream_GetStreamHandle(memory)));
        MemoryStream_Delete(&memory);
      } else {
        ASSERT_TRUE(json.Load(std::string_view(text)));
      }
      std::vector<std::string> expected;
      // The root is walked as if it were a dictionary. Its one item has no name, so the document
      // gets the empty path that the observer reports, not 0.
      TreePaths(root, "", false, expected);
      // The sizes are asserted first because the loop below indexes both lists by the same number.
      ASSERT_EQ(paths.seen.size(), expected.size());
      for (size_t k = 0; k < expected.size(); ++k) ASSERT_EQ(paths.seen[k], expected[k]) << "value " << k;
    }
  }
}

// A document in memory is loaded in one pass when it is plain JSON and by the
// scanner when it is not; a stream always goes through the scanner. Both
// must build the same tree and give the same answer for any text.
struct Outcome {
  bool ok;
  int error;
  std::string dump;
  std::vector<std::string> seen;
  std::string messages;
};

// The messages of a log without their stamps and ids.
std::string Messages(const std::string& log) {
  std::string out;
  size_t start = 0;
  while (start < log.size()) {
    size_t end = log.find('\n', start);
    if (end == std::string::npos) end = log.size();
    const std::string line = log.substr(start, end - start);
    // The search for the second separator starts three characters on, inside the first one's text.
    // For a line like stamp - JSON.5 - Comma expected, it therefore finds the later dash and keeps
    // Comma expected. A line without the marker is kept whole, so unexpected output still shows up
    // in a comparison.
    const size_t id = line.find(" - JSON.");
    const size_t text = id == std::string::npos ? std::string::npos : line.find(" - ", id + 3);
    out += (text == std::string::npos ? line : line.substr(text + 3)) + "\n";
    start = end + 1;
  }
  return out;
}

// With an observer when observe is set; into no tree when tree is not; an
// observer that stops the load at its third value when stop is.
Outcome LoadWith(bool stream, std::string_view text, bool unique, bool observe = false, bool tree = true,
                 bool stop = false) {
  Root root;
  if (unique) Dictionary_SetAllowDuplicates(root, false);
  // Without a tree the reader gets a null root, while the local root stays empty. Its dump is then
  // the same for both entry points, and the observer's record carries the comparison.
  core::JSON json(tree ? static_cast<void*>(root) : nullptr);
  Collector collector;
  if (stop) collector.stopAt = 3;
  if (observe) json.observer = &collector;
  bool ok = false;
  // Only the load itself runs inside the capture, so messages from setting up the root or the
  // observer do not get mixed in.
  const std::string log = test_util::CaptureLog([&] {
    if (stream) {
      void* memory = MemoryStream_Create();
      MemoryStream_SetAutoGrow(memory, true);
      int32_t count = 0;
      Stream_Write(MemoryStream_GetStreamHandle(memory), text.data(), static_cast<int32_t>(text.size()), &count);
      Stream_Seek(MemoryStream_GetStreamHandle(memory), 0, SEEK_SET);
      ok = json.LoadStream(MemoryStream_GetStreamHandle(memory));
      MemoryStream_Delete(&memory);
    } else {
      ok = json.Load(text);
    }
  });
  return {ok, json.error, test_util::Dump(root, "."), collector.seen, Messages(log)};
}

TEST(JsonReader, OnePassLoadBuildsWhatTheScannerBuilds) {
  // The cases mix plain JSON, tolerated deviations and broken text, since the two readers must
  // agree on failures as much as on successes. Texts with a NUL inside are built with an explicit
  // length, as a plain literal would end there.
  std::vector<std::string> cases = {
      R"({"a": 1, "b": [true, false, null, "x", -0.5e+3, {}], "c": {"d": []}})",
      " \t\r\n{ \"a\" : [ 1 , 2 ] }\n    ",
      R"(["\u00e9\ud83d\ude00", "\ud83d", "\ud83dx", "\ude00", "\ud83d\u0041", "a\"\\\/\b\f\n\r\t", "\u0000"])",
      R"({"\u0000k": 1, "k\u0000": 2, "#p": 3, ".q": 4, "": 5, "a": 6, "a": 7, "A": 8})",
      std::string("[\"raw\0nul\", \"\xC3\xA9\xFF\"]", 17),
      std::string("{\"raw\0key\": 1}", 14),
      R"({"long name that does not fit in a word": "and a value far too long to be kept in the item"})",
      // Names the reader matches against those it saw last at their place:
      // alike in their first bytes or their length, empty, cut at a NUL.
      R"([{"ab": 1, "x": 0}, {"abc": 2, "x": 0}, {"ab": 3}, {"abcdefghi": 4}, {"abcdefghj": 5}, {"abcdefgh": 6},)"
      R"( {"": 7}, {"a\u0000": 8}, {"a": 9}, {"#a": 10, ".a": 11}, {"b": {"ab": 12}, "ab": 13}])",
      "[0, -0, 12345678901234567890, 1.5, 1e5, 1E-5, 0.000001, -12.75e+10]",
      "[-, 01, 00, 1e5.3, +1, .5, 1.e3, 1e, --1]",
      "7", "\"top\"", "true", "false", "null", "-", "1e", "12 ", "[1] trailing", "{} {}",
      "[1 2]", "[1,]", "[,1]", R"({"a"})", R"({"a":})", R"({"a" 1})", R"({"a"::1})", "{1:2}", R"({"a",1})",
      "[\f1]", "[\v1]", std::string("[\0 1]", 5), "[1]]", "]", "}", "@", "[tru]", "[True]", "[nul]",
      "[true", "[tru", "[\"open", "[\"\\", "[\"\\u12", "[\"\\u12zz\"]", "[\"\\x\"]", "{\"a\": [1, 2",
      "   ", "\xEF\xBB\xBF[1]", "\xEF\xBB\xBF",
      // Taken up to a point deep inside, then left to the scanner there.
      R"({"a": [1, {"b": "x\ny", "c": 3 "d": 4}, 5], "e": {"f": 6}})",
      R"({"a": {"b": [1,, 2, ], "c": "\n\n"}, "d": [7 8]})",
      R"({"a": {"b": {"c" 1, "d": [true, nul]}}, "e": 2})",
      R"([[1, 2], [3, 01], {"k": "bad \q escape"}, "after"])",
      R"({"a": [{"b": {}}, {"c": []}], "d": "\n" , "e" : {"f": [1e, 2]}})",
      "{\"a\": {\"b\":\f1}, \"c\": [2,\v3]}",
      R"({"a": {"b": 1}} trailing [2])",
      R"({"x": {"y": [1, 2, 3], "z": {}}, "q": [[]], "r": "s" ])",
  };
  // A name cut at its NUL makes its list's handle; what the scanner adds
  // after the walk stops goes after the values that follow it.
  cases.push_back(std::string("\x7b\x22\x06\x00\x00\x00\x61\x22\x3a\x20\x31\x2c\x20\x22\x62\x44\x3a\x2c\x20\x5b\x74\x72\x75\x65\x22\x3a\x20\x7b\x22\x64\x22\x3a\x20\x22\x65\x5e\x75\x30\xd0\x97\xcb\x22\x7d\x2c\x20\x22\x66\x22\x3a\x20\x2d\x31\x2e\x35\x65\x33\x7b\x22\x61\x22\x3a\x20\x7d\x31\x74\x72\x75", 67));
  // Depths about the limit of 31 open containers.
  for (int levels : {30, 31, 32}) {
    cases.push_back(std::string(static_cast<size_t>(levels), '[') + std::string(static_cast<size_t>(levels), ']'));
    // The same depth is built from objects as well, for example {"k":{"k":1}} for two levels,
    // because lists and objects both count towards the limit.
    std::string objects;
    for (int k = 0; k < levels; ++k) objects += "{\"k\":";
    objects += "1" + std::string(static_cast<size_t>(levels), '}');
    cases.push_back(objects);
  }
  // Numbers with room after them (the one-pass reader measures those that
  // end within 32 bytes on masks), good and bad, short and just too long.
  const std::string room = ", \"" + std::string(40, 'r') + "\"";
  // The digit runs include one of 31 and one of 32 characters, the two sides of the short
  // measure's reach. Each number is then tried as a list element, as a named member, and followed
  // by a newline and blanks instead of a comma.
  for (const char* number :
       {"0", "-0", "7", "-12", "01", "-01", "00", "0.0", "0e0", "-0.5e+3", "1.5", "1.", "1.e3", ".5", "-.5", "1e",
        "1e+", "1E-07", "1e5.3", "1e5e5", "1.2.3", "1-2", "1+2", "--1", "-", "+1", "12345678901234567890",
        "1234567890123456789012345678901", "12345678901234567890123456789012", "0.12345678901234567890123456789",
        "1.234567890123456789012345678e+300", "2.04922939581491e+18", "100300.300903", "-999999"}) {
    cases.push_back(std::string("[") + number + room + "]");
    // Dropping the first character of room removes its comma, and the inserted text puts a comma
    // and a name in its place. For 7 this gives {"k": 7, "p": "rrr..."}, with forty letters in the
    // string.
    cases.push_back(std::string("{\"k\": ") + number + room.substr(1).insert(0, ", \"p\":") + "}");
    cases.push_back(std::string("[") + number + "\n" + std::string(40, ' ') + "]");
  }
  // A document large enough for the observer-only walk's own texts: names
  // and values about 32 bytes long, with and without escapes, and indexes
  // that gain digits.
  std::string large = "{";
  // Lengths run from 0 to 39, so names, strings and numbers all pass through 32 bytes one byte at
  // a time.
  for (size_t n = 0; n < 40; ++n) {
    std::string escaped(n, 'e');
    // One character in the middle is swapped for a backslash and an n. The source text gets one
    // byte longer, while the decoded value keeps its n bytes, so the two lengths lie on different
    // sides of a boundary at some n.
    if (n) escaped.replace(n / 2, 1, "\\n");
    large += "\"" + std::string(n, 'k') + "\": [\"" + std::string(n, 'v') + "\", \"" + escaped + "\", " +
             (n ? "1" + std::string(n - 1, '0') : "0") + ", {\"" + std::string(n, 'n') + "\": [true]}], ";
  }
  large += "\"list\": [";
  // Every third number is followed by a small list, which gives 150 numbers and 50 lists, plus the
  // closing 0. The indexes run from 0 to 200, and the path has to shrink back after each nested
  // list.
  for (int n = 0; n < 150; ++n) large += std::to_string(n * 7) + (n % 3 ? ", " : ", [\"x\"], ");
  large += "0]}";
  cases.push_back(large);
  // Random documents, and every cut of one of them.
  std::mt19937 rng(4848);
  for (int round = 0; round < 6; ++round) {
    std::string text;
    RandomValue(rng, 0, text);
    cases.push_back(text);
  }
  const std::string cut = R"({"a": [1, "b\n", {"c": true}], "d": -2.5e3})";
  // Starts at one byte and ends one short of the whole, so each text is a true prefix: cut inside
  // a name, an escape, a literal or a number.
  for (size_t n = 1; n < cut.size(); ++n) cases.push_back(cut.substr(0, n));
  struct Way {
    bool unique, observe, tree, stop;
  };
  // In order: a plain tree, a tree without duplicates, an observer alone, an observer with a tree,
  // and an observer that stops the load at its third value.
  const Way ways[] = {{false, false, true, false}, {true, false, true, false}, {false, true, false, false},
                      {false, true, true, false},  {false, true, true, true}};
  for (const std::string& text : cases) {
    for (const Way& way : ways) {
      // The stream result serves as the reference. A mismatch prints the text but not which of the
      // ways was in use.
      const Outcome scanned = LoadWith(true, text, way.unique, way.observe, way.tree, way.stop);
      const Outcome loaded = LoadWith(false, text, way.unique, way.observe, way.tree, way.stop);
      EXPECT_EQ(loaded.ok, scanned.ok) << text;
      EXPECT_EQ(loaded.error, scanned.error) << text;
      EXPECT_EQ(loaded.dump, scanned.dump) << text;
      EXPECT_EQ(loaded.seen, scanned.seen) << text;
      EXPECT_EQ(loaded.messages, scanned.messages) << text;
    }
  }
  // The messages are compared with their places.
  EXPECT_EQ(LoadWith(false, R"(["a\nb" 1])", false).messages, "Comma expected [1 @ 1:3]\n");
}

TEST(JsonReaderDeath, ObserverMustSetAnError) {
  struct Silent : core::JSON::Observer {
    bool OnValue(core::JSON&, const std::string&, core::JSON::Type, const std::string&, unsigned long, unsigned long,
                 unsigned long, int&) override {
      return false;
    }
  } silent;
  core::JSON json(nullptr);
  json.observer = &silent;
  // The observer refuses the value but leaves the error untouched. The reader has to end the
  // process with this message, because returning false with error 0 would leave the caller without
  // a reason.
  EXPECT_DEATH(json.Load(std::string_view("[1]")), "Error code not set during json parsing");
}

TEST(JsonReader, StreamsAndFiles) {
  const std::string text = R"({"a": [1, 2, {"b": "c"}]} {"next": 1})";
  void* memory = MemoryStream_Create();
  MemoryStream_SetAutoGrow(memory, true);
  Stream* stream = MemoryStream_GetStreamHandle(memory);
  int32_t count = 0;
  Stream_Write(stream, text.data(), static_cast<int32_t>(text.size()), &count);
  Stream_Seek(stream, 0, SEEK_SET);
  Root root;
  core::JSON json(root);
  ASSERT_TRUE(json.LoadStream(stream));
  EXPECT_EQ(Describe(root, "[0].a[2].b"), "String c");
  // The stream is left right behind the first document.
  int64_t at = 0;
  Stream_Tell(stream, &at);
  // The first document is 25 bytes long, so the stream must stand at 25 even if more than that was
  // read ahead. A caller can then go on to read the next document from the same stream.
  EXPECT_EQ(at, static_cast<int64_t>(text.find(" {\"next\"")));
  Stream_Seek(stream, 0, SEEK_SET);
  Root buffered;
  core::JSON second(buffered);
  // The buffered variant gets no check of where it leaves the stream; only the tree it builds is
  // compared.
  ASSERT_TRUE(second.LoadStreamBuffered(stream));
  EXPECT_EQ(Describe(buffered, "[0].a[1]"), "Float64 2");
  MemoryStream_Delete(&memory);

  char path[] = "/tmp/json_test_XXXXXX";
  // mkstemp rewrites the X characters in place, so the path must be a writable array. It also
  // creates and opens the file; only the name is wanted here, so the descriptor is closed at once.
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  close(fd);
  {
    std::ofstream out(path);
    // Ten thousand blanks put the document far into the file, so the reader has to skip a long
    // stretch before it finds the first value. The surrounding block closes the stream and thereby
    // flushes it before the load.
    out << std::string(10000, ' ') << R"({"big": "old content that is longer"})";
  }
  Root file;
  core::JSON reader(file);
  ASSERT_TRUE(reader.LoadFile(path));
  EXPECT_EQ(Describe(file, "[0].big"), "String old content that is longer");
  Dictionary_SetStringByPath(Dictionary_SkipRoot(file), "big", "new");
  ASSERT_TRUE(reader.SaveFile(path));
  std::ifstream in(path);
  std::stringstream saved;
  saved << in.rdbuf();
  // The new content is much shorter than the old, so an exact match proves that nothing of the old
  // file is left behind the saved text.
  EXPECT_EQ(saved.str(), "{\n    \"big\": \"new\"\n}\n");
  unlink(path);
  EXPECT_FALSE(reader.LoadFile("/nonexistent/dir/file.json"));
}

// Damages valid seeds at random and feeds them to the reader. Neither the outcome nor the tree is
// checked: the test passes if no load, save or reload brings the process down.
TEST(JsonReader, HostileInputNeverCrashes) {
  const std::string seeds[] = {
      R"({"files":[{"name":"a\\u00e9\\ud83d\\ude00","size":12,"pieces":["0f","1e"]}],"pad":[1,2.5e3,-0]})",
      R"([[[[{"#p":true,"a.b":null,"":[{}]}]]]])",
      "\xEF\xBB\xBF  \"\\u0000\\n\\\"\" ",
  };
  std::mt19937 rng(99);
  for (int round = 0; round < 20000; ++round) {
    std::string text = seeds[round % 3];
    const int edits = 1 + static_cast<int>(rng() % 6);
    // An edit may cut the text down to nothing, and the position is taken modulo the length, so
    // the loop must stop as soon as the text is empty.
    for (int e = 0; e < edits && !text.empty(); ++e) {
      const size_t at = rng() % text.size();
      switch (rng() % 4) {
        case 0: text[at] = static_cast<char>(rng()); break;
        case 1: text.erase(at, 1 + rng() % 4); break;
        // The thirteen characters are those that carry meaning in JSON, such as brackets, quotes,
        // the backslash and the parts of numbers, so an insertion is likely to change the
        // structure and not just a value.
        case 2: text.insert(at, 1, "{}[]\",:\\eu0-."[rng() % 13]); break;
        default: text.resize(at); break;
      }
    }
    Root root;
    // The option alternates by two while the seeds alternate by three, so over six rounds each
    // seed is used with both settings.
    Dictionary_SetAllowDuplicates(root, round % 2 == 0);
    core::JSON json(root, true);
    if (json.Load(std::string_view(text))) {
      // Whatever loads is written and read again.
      std::string out(static_cast<size_t>(json.SaveBufferEstimate()), '\0');
      json.SaveBuffer(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(out.size()));
      Root again;
      core::JSON reread(again);
      if (!out.empty()) reread.Load(std::string_view(out));
    }
  }
}

// ---------------------------------------------------------------------------
// Writer

TEST(JsonWriter, IndentedAndCompact) {
  Root root;
  void* doc = Dictionary_AddDictionary(root, nullptr, nullptr);
  Dictionary_SetIntByKey(doc, "a", 1);
  void* list = nullptr;
  Dictionary_AddList(doc, "b", &list, nullptr);
  Dictionary_AddBoolean(list, nullptr, true, nullptr);
  Dictionary_AddString(list, nullptr, "x", nullptr);
  // The indented form uses four blanks per level and ends with a newline. The compact form has
  // neither blanks nor a final newline.
  EXPECT_EQ(Save(root, false), "{\n    \"a\": 1,\n    \"b\": [\n        true,\n        \"x\"\n    ]\n}\n");
  EXPECT_EQ(Save(root, true), R"({"a":1,"b":[true,"x"]})");

  Root empty;
  Dictionary_AddDictionary(empty, nullptr, nullptr);
  EXPECT_EQ(Save(empty, false), "{\n}\n");
  EXPECT_EQ(Save(empty, true), "{}");

  Root bare;
  Dictionary_SetIntByKey(bare, "a", 1);
  Dictionary_SetStringByKey(bare, "b", "2");
  // Items placed straight below the root, with no document container around them, are written with
  // their names but without braces, so the output is not a complete JSON document.
  EXPECT_EQ(Save(bare, true), R"("a":1,"b":"2")");

  std::ostringstream out;
  out << core::JSON(root, true);
  EXPECT_EQ(out.str(), R"({"a":1,"b":[true,"x"]})");
}

TEST(JsonWriter, EscapingAndNumbers) {
  Root root;
  core::JSON json(root, true);
  ASSERT_TRUE(json.Load(std::string_view(R"({"n": 1.50, "#note": "p", "odd": [.5, 00, +5, -, 1e.5]})")));
  void* doc = Dictionary_SkipRoot(root);
  Dictionary_SetStringByKey(doc, "s", "q\"b\\t\t/\xC3\xA9\x01\x7F");
  Dictionary_SetIntByKey(doc, "i", 7);
  EXPECT_EQ(Save(root, true),
            R"({"n":1.50,".note":"p","odd":[0.5,0,5,0,1],"s":"q\"b\\t\t/)"
            "\xC3\xA9"
            R"(\u0001\u007F","i":7})");
}

// The writer escapes keys and texts as JsonEscape does, for any bytes:
// runs of plain text, escapes, valid and broken UTF-8 of every length, and
// texts long enough for the sixteen-byte steps.
TEST(JsonWriter, NumbersKeepTheirTextThroughLoadAndSave) {
  // Each with room after it, as numbers inside large documents have.
  const char* numbers[] = {"7", "42", "1234", "12345678", "123456789", "1.50", "-0", "0", "1E+2", "1e-07", "0.000001", "-2.5e-3", "0e0", "100300.300903",
                           "12345678901234567890", "2.04922939581491e+18", "1.7976931348623157e308",
                           "-123456789012345678901234567890", "1234567890123456789012345678901234567890"};
  std::string text = "[";
  for (const char* number : numbers) text += std::string(number) + ",";
  // The long string at the end gives even the last number plenty of bytes after it, and it takes
  // the place after the final comma, so the list stays valid.
  text += "\"" + std::string(40, 'r') + "\"]";
  Root root;
  core::JSON json(root, true);
  ASSERT_TRUE(json.Load(std::string_view(text)));
  EXPECT_EQ(Save(root, true), text);
}

// A tree of tens of megabytes takes its records from mapped chunks made
// resident a step at a time: records and texts of every size that cross the
// end of a step or of a chunk keep their bytes, in a tree that is then
// changed and saved.
TEST(JsonWriter, LargeTreesKeepEveryValue) {
  std::string text = "[";
  std::mt19937 rng(63);
  for (int n = 0; text.size() < 24000000; ++n) {
    if (n) text += ",";
    const size_t length = 1 + rng() % 300;
    std::string value(length, static_cast<char>('a' + n % 26));
    // The last byte differs from the fill, so a value that is cut short or shifted by a byte no
    // longer matches. For n of 27 and a length of 4, the value is bbb7.
    value[length - 1] = static_cast<char>('0' + n % 10);
    text += "{\"k" + std::to_string(n % 7) + "\":\"" + value + "\",\"n\":" + std::to_string(n) + ",\"l\":[]}";
  }
  text += "]";
  Root root;
  core::JSON json(root, true);
  ASSERT_TRUE(json.Load(std::string_view(text)));
  EXPECT_EQ(Save(root, true), text);
  // Later records of the same tree go on in its newest chunk.
  void* list = nullptr;
  ASSERT_TRUE(Dictionary_GetListByIndex(root, 0, &list));
  // The closing bracket is taken off so that the expected text can grow along with the tree; it is
  // put back in the final comparison.
  text.pop_back();
  for (int n = 0; n < 100000; ++n) {
    const std::string value(static_cast<size_t>(n % 200 + 1), static_cast<char>('a' + n % 26));
    ASSERT_TRUE(Dictionary_AddString(list, nullptr, value, nullptr));
    text += ",\"" + value + "\"";
  }
  EXPECT_EQ(Save(root, true), text + "]");
}

// A name that escapes to six bytes a byte can end close to the end of the
// writer's room; a long number written after it must still have room. The
// list before it moves the name's place over the stretch where that is so.
TEST(JsonWriter, RoomAfterAnEscapedNameHoldsTheValue) {
  // The name decodes to 12300 control bytes, and the writer turns each back into six characters,
  // 73800 in all. The input already uses that spelling, so the saved text can be compared with it
  // directly.
  std::string name;
  for (int k = 0; k < 12300; ++k) name += "\\u0001";
  // A list of n ones takes 2n - 1 bytes, so each round moves the name on by two bytes. The forty
  // rounds put the list's length between 65389 and 65467.
  for (size_t entries = 32695; entries < 32735; ++entries) {
    std::string text = "{\"p\":[1";
    for (size_t k = 1; k < entries; ++k) text += ",1";
    text += "],\"" + name + "\":12345678901234567890123456789012}";
    Root root;
    core::JSON json(root, true);
    ASSERT_TRUE(json.Load(std::string_view(text)));
    ASSERT_EQ(Save(root, true), text) << entries;
  }
}

TEST(JsonWriter, EscapingMatchesTheEscaper) {
  std::mt19937 rng(63);
  // Whole characters, broken sequences and plain runs are strung together at random, so neighbours
  // can combine: E2 98 followed by the lone 80 forms a valid character. The escaper has to judge
  // the joined bytes and not the single pieces.
  const std::string pieces[] = {"plain", "\"", "\\", "\n\t\r\b\f", "\x01", "\x7F", "\xC3\xA9", "\xC2\x85",
                                "\xC2\x80", "\xE2\x98\x83", "\xED\xA0\x80", "\xEF\xBF\xBE", "\xF0\x9F\x98\x80",
                                "\xF4\x90\x80\x80", "\xC0\xAF", "\xE0\x80\xAF", "\xFF", "\x80", "\xE2\x98",
                                std::string(17, 'a'), std::string(1, '\0')};
  for (int round = 0; round < 300; ++round) {
    std::string text;
    const int parts = 1 + static_cast<int>(rng() % 12);
    for (int p = 0; p < parts; ++p) text += pieces[rng() % std::size(pieces)];
    Root root;
    void* doc = nullptr;
    Dictionary_AddDictionary(root, nullptr, &doc, nullptr);
    // The name is passed as a C string and ends at the first NUL, while the value is a view and
    // keeps all its bytes. The expected key below is cut in the same way.
    Dictionary_AddString(doc, text.c_str(), std::string_view(text), nullptr);
    std::string key, value;
    core::JsonEscapeAppend(key, std::string_view(text.c_str()));
    core::JsonEscapeAppend(value, text);
    // None of the pieces starts with a dot or a #, so in practice this leaves out the rounds whose
    // text begins with a NUL and whose name is therefore empty.
    const std::string keyPart = key.empty() || key[0] == '.' || key[0] == '#' ? "" : key;
    if (keyPart.empty()) continue;  // the key rule takes the first character
    EXPECT_EQ(Save(root, true), "{\"" + keyPart + "\":\"" + value + "\"}") << round;
  }
}

// A private key is marked as its own list's option says, whether or not the
// list has a handle yet.
TEST(JsonWriter, PrivateMarksFollowEachList) {
  Root root;
  core::JSON json(root, true);
  ASSERT_TRUE(json.Load(std::string_view(R"({"a": {"#p": 1, "b": [{"#q": 2}]}})")));
  // The root's option is changed after the load, when the lists below already have settings of
  // their own, so both names must still be written with their mark.
  Dictionary_SetPrivateKeys(root, false);
  EXPECT_EQ(Save(root, true), R"({"a":{".p":1,"b":[{".q":2}]}})");
  void* a = nullptr;
  ASSERT_TRUE(Dictionary_GetDictionaryByPath(root, "[0].a", &a));
  // Only the list a changes: its own member p loses the dot, while q, two containers further down,
  // keeps it.
  Dictionary_SetPrivateKeys(a, false);
  EXPECT_EQ(Save(root, true), R"({"a":{"p":1,"b":[{".q":2}]}})");
}

TEST(JsonWriter, FailuresStopTheWrite) {
  Root root;
  void* doc = Dictionary_AddDictionary(root, nullptr, nullptr);
  Dictionary_SetIntByKey(doc, "a", 1);
  // This item has a name but no value, which the writer cannot express.
  Dictionary_Add(doc, "unknown", nullptr);
  Dictionary_SetIntByKey(doc, "after", 2);
  core::JSON json(root, true);
  std::ostringstream out;
  std::string buffer;
  EXPECT_FALSE(json.SaveStream(out, root, 0, 0, buffer));
  // Output stops right after the name of the item that failed. What was written before it stays in
  // the stream, and the member after it must not appear.
  EXPECT_EQ(out.str(), R"({"a":1,"unknown":)");

  Root ok;
  core::JSON full(ok, true);
  ASSERT_TRUE(full.Load(std::string_view(R"({"abc": [1, 2, 3], "d": "text"})")));
  const int need = full.SaveBufferEstimate();
  // Eight spare bytes filled with # show whether the writer goes past its count. The byte right
  // behind the text must stay a #, so no terminating NUL is written either.
  std::vector<unsigned char> room(static_cast<size_t>(need) + 8, '#');
  EXPECT_EQ(full.SaveBuffer(room.data(), static_cast<int>(room.size())), need);
  EXPECT_EQ(room[static_cast<size_t>(need)], '#');
  // A buffer that is too small is filled to its end and the call returns that size, not an error.
  // A caller has to compare it with the estimate to notice that the text was cut.
  EXPECT_EQ(full.SaveBuffer(room.data(), 5), 5);
  EXPECT_EQ(std::string(room.begin(), room.begin() + 5), R"({"abc)");
}

TEST(JsonWriter, ShapesThatAreNotJsonAreMended) {
  // Unnamed members of an object get their index as name; names inside an
  // array are left out.
  Root root;
  void* doc = Dictionary_AddDictionary(root, nullptr, nullptr);
  Dictionary_AddInt(doc, nullptr, 1, nullptr);
  void* list = nullptr;
  Dictionary_AddList(doc, "l", &list, nullptr);
  Dictionary_AddInt(list, "named", 2, nullptr);
  EXPECT_EQ(Save(root, true), R"({"0":1,"l":[2]})");
}

// Documents that arrive in pieces: every split of two back-to-back events
// reads both whole, and a broken one ends with an error.
TEST(JSONTest, ScanReadsDocumentsThatArriveInPieces) {
  // The string holds an escaped quote and a closing brace, so some cuts fall between the backslash
  // and the quote, and the scanner must remember across pieces that it is still inside a string.
  const std::string first = R"({"type":"T","arguments":{"s":"a\"b}","n":[1,2.5,{"x":null}]}})";
  const std::string second = R"({"id":"7"})";
  const std::string stream = first + second;
  for (size_t cut = 1; cut < stream.size(); ++cut) {
    void* root = Dictionary_Create();
    core::JSON reader(root);
    reader.Reset();
    std::vector<std::string> read;
    const std::string pieces[] = {stream.substr(0, cut), stream.substr(cut)};
    for (const std::string& piece : pieces) {
      const auto* bytes = reinterpret_cast<const unsigned char*>(piece.data());
      size_t at = 0;
      while (at < piece.size()) {
        // Scan returns how many bytes it took, and it may stop before the piece ends because a
        // document is complete. Counting at least one byte keeps the loop moving if it takes none.
        at += std::max<size_t>(reader.Scan(bytes + at, piece.size() - at), 1);
        if (reader.Ended()) {
          EXPECT_EQ(reader.error, 0) << cut;
          read.push_back(Save(root, true));
          // The tree has to be saved before this, because the reset prepares the same root for the
          // next document. The second saved text must hold nothing of the first.
          reader.Reset();
        }
      }
    }
    ASSERT_EQ(read.size(), 2u) << cut;
    EXPECT_EQ(read[0], first) << cut;
    EXPECT_EQ(read[1], second) << cut;
    Dictionary_Release(&root);
  }
  void* root = Dictionary_Create();
  core::JSON reader(root);
  reader.Reset();
  const std::string bad = R"({"a":@})";
  reader.Scan(reinterpret_cast<const unsigned char*>(bad.data()), bad.size());
  EXPECT_TRUE(reader.Ended());
  EXPECT_NE(reader.error, 0);
  // A document cut short is not over.
  reader.Reset();
  const std::string part = R"({"a":)";
  // All the bytes are taken although the value is still to come. Running out of input between
  // pieces is not an end, unlike in Load, where the same text would be an error.
  EXPECT_EQ(reader.Scan(reinterpret_cast<const unsigned char*>(part.data()), part.size()), part.size());
  EXPECT_FALSE(reader.Ended());
  Dictionary_Release(&root);
}

}  // namespace

// The one-pass reader measures short numbers on masks of their bytes' kinds;
// it must agree with the byte-by-byte measure on every text it takes, and
// take every valid number that ends within its reach before a byte that may
// follow it.
TEST(JsonTokens, MaskedNumberMeasureAgreesWithTheBytewiseOne) {
#ifdef __SSE2__
  namespace jt = core::json_tokens;
  std::mt19937 rng(6363);
  // Digits and number signs are repeated in the alphabet to make them more likely than the few
  // characters that cannot belong to a number.
  const char alphabet[] = "0123456789000111.eE+--.eE+,] x";
  const std::string tails[] = {"", ",", "]", " ", "\n", "x", "\"", "}", ":", "\xC3\xA9", "/", "*"};
  for (int round = 0; round < 400000; ++round) {
    std::string text;
    const int length = 1 + static_cast<int>(rng() % 36);
    // Mostly well-formed pieces, so that the valid numbers are many.
    if (round % 2) {
      if (rng() % 3 == 0) text += '-';
      // The remainder is taken first and then shifted right by up to 19 bits, so short numbers
      // come up about as readily as six-digit ones.
      text += std::to_string(rng() % 1000000 >> (rng() % 20));
      if (rng() % 2) text += "." + std::to_string(rng() % 100000);
      if (rng() % 2) text += std::string(rng() % 2 ? "e" : "E") + "+-"[rng() % 2] + std::to_string(rng() % 400);
      // A quarter of the well-formed numbers get one stray character, which yields texts that are
      // almost valid. The text has at least one digit by now, so the remainder is defined, and the
      // minus one leaves out the literal's closing NUL.
      if (rng() % 4 == 0) text.insert(rng() % text.size(), 1, alphabet[rng() % (sizeof(alphabet) - 1)]);
    } else {
      for (int k = 0; k < length; ++k) text += alphabet[rng() % (sizeof(alphabet) - 1)];
    }
    text += tails[rng() % std::size(tails)];
    // The masked measure is given no length and reads a fixed stretch from the start, so blanks
    // are added for it to read within the string.
    text.resize(text.size() + jt::kShortNumberReach, ' ');
    const auto* data = reinterpret_cast<const unsigned char*>(text.data());
    const size_t bytewise = jt::NumberEndBytewise(data, 0, text.size());
    const size_t masked = jt::ShortNumberLength(data);
    // The quick measure takes the numbers a document's own bytes follow.
    const unsigned char after = data[bytewise];
    const bool follows = after < '+' || after >= 0x80 || after == ',' || after == ']' || after == '}';
    // Zero stands for no number. If 12 measures as 2, then a star after it, which sorts below the
    // plus sign, still expects 2, whereas a slash or a letter expects 0. Numbers of 32 bytes or
    // more expect 0 too, since they are beyond the masks.
    ASSERT_EQ(masked, bytewise && follows && bytewise < 32 ? bytewise : 0) << '"' << text << '"';
  }
#endif
}
