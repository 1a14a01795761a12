#include "core/dictionary.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "core/hash.h"
#include "core/json.h"
#include "tests/core/test_util.h"

namespace {

using namespace core::dictionary_kind;

using test_util::Root;

std::string Compact(void* root) {
  core::JSON json(root, true);
  std::string out(static_cast<size_t>(json.SaveBufferEstimate()), '\0');
  json.SaveBuffer(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(out.size()));
  return out;
}

// Loads JSON text into a fresh root and gives the document's top container.
void* Parse(Root& root, std::string_view text) {
  core::JSON json(root);
  EXPECT_TRUE(json.Load(text)) << text;
  return Dictionary_SkipRootContainer(root);
}

std::string KeyOf(void* c, void* item) {
  const char* key = nullptr;
  return Dictionary_ItemGetKeyPtr(c, item, &key) ? key : "<none>";
}

std::vector<std::string> Keys(void* c) {
  std::vector<std::string> keys;
  void* item = nullptr;
  for (bool ok = Dictionary_ItemGetFirst(c, &item); ok; ok = Dictionary_ItemGetNext(c, item, &item))
    keys.push_back(KeyOf(c, item));
  return keys;
}

TEST(DictionaryModel, InsertAddAndDuplicates) {
  Root root;
  EXPECT_EQ(Dictionary_ItemGetCount(root), 0);
  void* a = nullptr;
  void* front = nullptr;
  Dictionary_Add(root, "a", &a);
  Dictionary_Insert(root, nullptr, "front", &front);
  Dictionary_Add(root, "a", nullptr);
  EXPECT_EQ(Keys(root), (std::vector<std::string>{"front", "a", "a"}));
  void* found = nullptr;
  ASSERT_TRUE(Dictionary_ItemFindByKey(root, "a", nullptr, &found));
  EXPECT_EQ(found, a);

  Root unique;
  Dictionary_SetAllowDuplicates(unique, false);
  void* first = nullptr;
  Dictionary_AddInt(unique, "k", 5, &first);
  void* again = nullptr;
  EXPECT_FALSE(Dictionary_Insert(unique, nullptr, "k", &again));
  EXPECT_EQ(again, first);
  Dictionary_AddString(unique, "k", "text", &again);
  EXPECT_EQ(again, first);
  EXPECT_EQ(Dictionary_ItemGetCount(unique), 1);
  EXPECT_EQ(Dictionary_ItemGetType(unique, first), kString);
  EXPECT_EQ(*Dictionary_GetStringByKey(unique, "k"), "text");
}

TEST(DictionaryModel, PrivateKeysAndInheritance) {
  Root root;
  void* item = nullptr;
  Dictionary_AddString(root, "#debug", "x", &item);
  EXPECT_EQ(KeyOf(root, item), "debug");
  EXPECT_TRUE(Dictionary_ItemIsPrivate(root, item));
  EXPECT_TRUE(Dictionary_ContainsKey(root, ".debug"));
  EXPECT_TRUE(Dictionary_ContainsKey(root, "#debug"));
  Dictionary_SetPrivateKeys(root, false);
  EXPECT_FALSE(Dictionary_ItemIsPrivate(root, item));
  Dictionary_SetPrivateKeys(root, true);

  // Options are copied into child containers made afterwards only.
  Dictionary_SetCaseSensitive(root, false);
  void* before = Dictionary_AddDictionary(root, "before", nullptr);
  Dictionary_SetCaseSensitive(root, true);
  void* after = Dictionary_AddDictionary(root, "after", nullptr);
  EXPECT_FALSE(Dictionary_GetCaseSensitive(before));
  EXPECT_TRUE(Dictionary_GetCaseSensitive(after));
  Dictionary_AddString(before, "name", "v", nullptr);
  EXPECT_TRUE(Dictionary_ContainsKey(before, "NAME"));
  Dictionary_AddString(after, "name", "v", nullptr);
  EXPECT_FALSE(Dictionary_ContainsKey(after, "NAME"));
}

TEST(DictionaryModel, ValuesAndKinds) {
  Root root;
  void* item = nullptr;
  Dictionary_AddString(root, "s", "abc", &item);
  Dictionary_ItemSetBuffer(root, item, "", 0);
  const char* text = nullptr;
  ASSERT_TRUE(Dictionary_ItemGetStringPtr(root, item, &text));
  EXPECT_STREQ(text, "");

  void* flag = nullptr;
  Dictionary_AddBoolean(root, "b", false, &flag);
  Dictionary_ItemSetBuffer(root, flag, "True", 4);
  bool value = false;
  ASSERT_TRUE(Dictionary_ItemGetBoolean(root, flag, &value));
  EXPECT_TRUE(value);
  Dictionary_ItemSetBuffer(root, flag, "", 0);
  Dictionary_ItemGetBoolean(root, flag, &value);
  EXPECT_TRUE(value);
  Dictionary_ItemSetBuffer(root, flag, "yes", 3);
  Dictionary_ItemGetBoolean(root, flag, &value);
  EXPECT_FALSE(value);

  // The Boolean bit survives a change to String and back.
  Dictionary_ItemSetBoolean(root, flag, true);
  Dictionary_ItemSetType(root, flag, kString);
  Dictionary_ItemSetType(root, flag, kBoolean);
  Dictionary_ItemGetBoolean(root, flag, &value);
  EXPECT_TRUE(value);

  void* dict = nullptr;
  void* child = nullptr;
  Dictionary_AddDictionary(root, "d", &child, &dict);
  Dictionary_AddInt(child, "x", 1, nullptr);
  Dictionary_ItemSetType(root, dict, kDictionary);
  Dictionary_ItemGetDictionaryHandle(root, dict, &child);
  EXPECT_EQ(Dictionary_ItemGetCount(child), 1);
  Dictionary_ItemSetType(root, dict, kList);
  Dictionary_ItemGetDictionaryHandle(root, dict, &child);
  EXPECT_EQ(Dictionary_ItemGetCount(child), 0);

  EXPECT_TRUE(Dictionary_ItemSetNull(root, item));
  EXPECT_EQ(Dictionary_ItemGetType(root, item), kString);
}

// Values are kept in the item when short and in the tree's blocks when long;
// a reference handed out for a value follows it as it changes.
TEST(DictionaryModel, ValueTextsOfEveryLength) {
  Root root;
  void* item = nullptr;
  Dictionary_AddString(root, "k", "x", &item);
  const std::optional<std::string>& ref = Dictionary_ItemGetString(root, item);
  for (const size_t length : {1, 14, 15, 22, 23, 31, 255, 256, 257, 5000, 3, 0, 40}) {
    std::string text;
    for (size_t k = 0; k < length; ++k) text += static_cast<char>('a' + (k * 7 + length) % 26);
    Dictionary_ItemSetBuffer(root, item, std::string_view(text));
    const char* p = nullptr;
    int n = 0;
    ASSERT_TRUE(Dictionary_ItemGetBufferPtr(root, item, &p, &n));
    EXPECT_EQ(std::string(p, static_cast<size_t>(n)), text);
    EXPECT_EQ(p[n], 0);
    const auto& now = Dictionary_ItemGetString(root, item);
    ASSERT_TRUE(now.has_value());
    EXPECT_EQ(*now, text);
    // An empty text is no text: the reference is then disengaged.
    ASSERT_EQ(ref.has_value(), length > 0) << length;
    if (length) {
      EXPECT_EQ(*ref, text);
    }
    // A part of the item's own text.
    if (length > 2) {
      Dictionary_ItemSetBuffer(root, item, p + 1, n - 2);
      EXPECT_EQ(*Dictionary_GetStringByKey(root, "k"), text.substr(1, length - 2));
    }
  }
  // Another kind drops the text, and the reference with it.
  Dictionary_ItemSetType(root, item, kInt64);
  EXPECT_FALSE(ref.has_value());
  EXPECT_FALSE(Dictionary_ItemGetString(root, item).has_value());
}

TEST(DictionaryModel, FloatTextAndIntegerGetters) {
  struct Case {
    double value;
    const char* text;
  } cases[] = {{0.5, "0.5"},     {42, "42"},          {1.0 / 3, "0.333333333333"}, {1e-5, "1e-05"},
               {123456789012.0, "123456789012"}, {1.7e12, "1700000000000"}, {1e20, "1e+20"},
               {-2.5, "-2.5"}};
  for (const auto& c : cases) {
    Root root;
    Dictionary_SetFloatByKey(root, "f", c.value);
    const char* text = nullptr;
    Dictionary_GetBufferPtrByKey(root, "f", &text, nullptr);
    EXPECT_STREQ(text, c.text) << c.value;
  }
  // Large whole floats read back exactly through the integer getters.
  Root root;
  Dictionary_SetFloatByKey(root, "ms", 1734567890123.0);
  int64_t wide = 0;
  ASSERT_TRUE(Dictionary_GetInt64ByKey(root, "ms", &wide));
  EXPECT_EQ(wide, 1734567890123);

  struct Read {
    int kind;
    const char* text;
    int32_t byKey;
    int32_t item;
    int64_t wide;
  } reads[] = {
      {kFloat64, "4294967297", 1, 0, 4294967297},
      {kFloat64, "2.9", 2, 2, 2},
      {kFloat64, "1e3", 1000, 1000, 1000},
      {kFloat64, "1.5e+12", 1056413696, 0, 1500000000000},
      {kInt64, "-7", -7, -7, -7},
      {kFloat64, "+5", 0, 0, 0},
      {kFloat64, "abc", 0, 0, 0},
      {kFloat64, "99999999999999999999", 0, 0, 0},
  };
  for (const auto& r : reads) {
    Root doc;
    void* item = nullptr;
    Dictionary_Add(doc, "n", &item);
    Dictionary_ItemSetType(doc, item, r.kind);
    Dictionary_ItemSetString(doc, item, r.text);
    int32_t v32 = -1;
    int64_t v64 = -1;
    EXPECT_TRUE(Dictionary_GetInt32ByKey(doc, "n", &v32));
    EXPECT_EQ(v32, r.byKey) << r.text;
    EXPECT_TRUE(Dictionary_ItemGetInt32(doc, item, &v32));
    EXPECT_EQ(v32, r.item) << r.text;
    EXPECT_TRUE(Dictionary_GetInt64ByKey(doc, "n", &v64));
    EXPECT_EQ(v64, r.wide) << r.text;
  }

  // Numbers are read only from number items.
  Root typed;
  Dictionary_SetStringByKey(typed, "s", "5");
  Dictionary_SetIntByKey(typed, "i", 7);
  double d = -1;
  EXPECT_FALSE(Dictionary_GetFloatByKey(typed, "s", &d));
  EXPECT_EQ(d, 0);
  EXPECT_TRUE(Dictionary_GetFloatByKey(typed, "i", &d));
  EXPECT_EQ(d, 7.0);
  void* empty = nullptr;
  Dictionary_Add(typed, "e", &empty);
  Dictionary_ItemSetType(typed, empty, kFloat64);
  int32_t v = -1;
  EXPECT_TRUE(Dictionary_ItemGetInt32(typed, empty, &v));
  EXPECT_EQ(v, 0);
}

// The stored text of a float against the C library's twelve-digit "%g", over
// ratios such as progress values, decade and rounding boundaries, subnormals
// random bit patterns and random values around the fixed-point range (whole
// numbers from 1e12 are kept as integers).
TEST(DictionaryModel, FloatTextMatchesTwelveDigitG) {
  std::vector<double> values = {0.0, -0.0, 1e-5, 9.99999999999949e-5, 9.9999999999995e-5, 0.0001,
                                999999999999.0, 999999999999.4, 999999999999.5, 0.1 + 0.2, 1.0 / 3,
                                2.0 / 3, 123.456, 1e11, 1e12 + 0.5, 9.2e18, 1e100, 1.7976931348623157e308,
                                2.2250738585072014e-308, 2.2250738585072009e-308, 4.9406564584124654e-324,
                                1.2345e-310, -7.5e-300, 0.5, 5e-5, 1.5e-5, 0.1234567890125,
                                0.00012345678901249999, 12.3456789012500001, 99999999999.95,
                                0.99999999999996, -5.99999999999999, 99999.9999999999};
  for (int total : {3, 7, 100, 1000, 99999, 100000})
    for (int i = 0; i <= total; i += 1 + total / 500) values.push_back(static_cast<double>(i) / total);
  uint64_t bits = 0x9E3779B97F4A7C15ull;
  for (int i = 0; i < 20000; ++i) {
    bits ^= bits << 13, bits ^= bits >> 7, bits ^= bits << 17;
    double value;
    std::memcpy(&value, &bits, sizeof value);
    if (std::isfinite(value)) values.push_back(value);
    values.push_back(static_cast<double>(bits % 100000000) / 1000);
    const double fraction = static_cast<double>(bits >> 11) * 0x1p-53;
    values.push_back((i % 2 ? -fraction : fraction) * std::pow(10.0, static_cast<int>(bits % 20) - 6));
  }
  Root root;
  for (double value : values) {
    char expected[64];
    if (std::fabs(value) >= 1e12 && std::fabs(value) < 9.2e18 && std::trunc(value) == value)
      std::snprintf(expected, sizeof expected, "%lld", static_cast<long long>(value));
    else
      std::snprintf(expected, sizeof expected, "%.12g", value);
    Dictionary_SetFloatByKey(root, "f", value);
    const char* text = nullptr;
    Dictionary_GetBufferPtrByKey(root, "f", &text, nullptr);
    ASSERT_STREQ(text, expected) << std::hexfloat << value;
  }
}

TEST(DictionaryModel, MethodHashKeepsLow32Bits) {
  // A method name whose CRC-32 is at least 2^31, stored as the unsigned value.
  const char* method = "launch";
  uint32_t crc = 0;
  for (const char* name : {"launch", "getVersion", "open", "close", "start", "stop"}) {
    crc = CRC_Update(0, name, std::strlen(name));
    method = name;
    if (crc >= 0x80000000u) break;
  }
  ASSERT_GE(crc, 0x80000000u) << method;
  Root args;
  Dictionary_SetIntByKey(args, "#methodHash", static_cast<int64_t>(crc));
  int32_t byKey = 0;
  int32_t byItem = 0;
  void* item = nullptr;
  ASSERT_TRUE(Dictionary_ItemFindByKey(args, "methodHash", nullptr, &item));
  EXPECT_TRUE(Dictionary_ItemIsPrivate(args, item));
  Dictionary_GetInt32ByKey(args, "#methodHash", &byKey);
  Dictionary_ItemGetInt32(args, item, &byItem);
  EXPECT_EQ(static_cast<uint32_t>(byKey), crc);
  EXPECT_EQ(static_cast<uint32_t>(byItem), crc);
}

TEST(DictionaryModel, PathOfItemAndSkipRoot) {
  Root root;
  void* doc = Parse(root, R"({"a": {"b": [0, 1, {"c": 5}]}})");
  void* container = nullptr;
  void* item = nullptr;
  ASSERT_TRUE(Dictionary_ItemFindByPath(doc, "a.b[2].c", &container, &item));
  char path[64];
  EXPECT_TRUE(Dictionary_ItemGetPath(container, item, doc, path, sizeof(path)));
  EXPECT_STREQ(path, "a.b[2].c");
  EXPECT_TRUE(Dictionary_ItemGetPath(container, item, nullptr, path, sizeof(path)));
  EXPECT_STREQ(path, "[0].a.b[2].c");
  char small[5];
  Dictionary_ItemGetPath(container, item, doc, small, sizeof(small));
  EXPECT_STREQ(small, "a.b[");

  Root named;
  Dictionary_AddDictionary(named, "x", nullptr);
  EXPECT_EQ(Dictionary_SkipRoot(named), named.d);
  Root list;
  void* child = nullptr;
  Dictionary_AddList(list, nullptr, &child, nullptr);
  EXPECT_EQ(Dictionary_SkipRoot(list), list.d);
  EXPECT_EQ(Dictionary_SkipRootContainer(list), child);
  Root two;
  Dictionary_AddDictionary(two, nullptr, nullptr);
  Dictionary_AddDictionary(two, nullptr, nullptr);
  EXPECT_EQ(Dictionary_SkipRoot(two), two.d);
}

struct LogCapture {
  static bool Print(void* user, const char* format, ...) {
    va_list args;
    va_start(args, format);
    char line[512];
    vsnprintf(line, sizeof(line), format, args);
    va_end(args);
    static_cast<LogCapture*>(user)->lines.push_back(line);
    return true;
  }
  std::vector<std::string> lines;
};

TEST(DictionaryModel, DumpSkipsPrivateItems) {
  Root root;
  Parse(root, R"({"a": 1, "#secret": {"k": "v"}, "l": [true, null]})");
  LogCapture capture;
  Dictionary_SetLogCallback(root, &capture, LogCapture::Print);
  EXPECT_TRUE(Dictionary_Dump(root));
  std::string all;
  for (const auto& line : capture.lines) all += line + "\n";
  EXPECT_NE(all.find("a=1 (Float64)"), std::string::npos) << all;
  EXPECT_NE(all.find("l (List)"), std::string::npos) << all;
  EXPECT_NE(all.find("=true (Boolean)"), std::string::npos) << all;
  EXPECT_EQ(all.find("secret"), std::string::npos) << all;
  EXPECT_EQ(all.find("k=v"), std::string::npos) << all;
}

// The containers of a loaded document get their handles only when a caller
// first asks for one; until then they must behave as if they had one all
// along: options and log identifier as when they were made, the right
// parent, count, last item and paths.
TEST(DictionaryModel, LoadedContainersKeepTheirOrigins) {
  Root root;
  Dictionary_SetCaseSensitive(root, false);
  Dictionary_SetPrivateKeys(root, false);
  Dictionary_SetLogIdentifier(root, "first");
  core::JSON json(root);
  ASSERT_TRUE(json.Load(std::string_view(R"({"a": {"b": {"c": [10, 20, {"#d": 1}]}}, "e": []})")));
  Dictionary_SetCaseSensitive(root, true);
  Dictionary_SetPrivateKeys(root, true);
  Dictionary_SetLogIdentifier(root, "second");
  void* doc = Dictionary_SkipRootContainer(root);

  void* holder = nullptr;
  void* item = nullptr;
  ASSERT_TRUE(Dictionary_ItemFindByPath(doc, "A.B.C", &holder, &item));
  void* list = nullptr;
  // Asked through a container that is not the item's own.
  ASSERT_TRUE(Dictionary_ItemGetDictionaryHandle(root, item, &list));
  void* again = nullptr;
  ASSERT_TRUE(Dictionary_GetListByPath(doc, "a.b.c", &again));
  EXPECT_EQ(again, list);
  void* parent = nullptr;
  void* parentItem = nullptr;
  ASSERT_TRUE(Dictionary_GetParent(list, &parent, &parentItem));
  EXPECT_EQ(parent, holder);
  EXPECT_EQ(parentItem, item);
  int depth = 0;
  void* top = list;
  while (Dictionary_GetParent(top, &parent, nullptr)) {
    top = parent;
    ++depth;
  }
  EXPECT_EQ(depth, 4);
  EXPECT_EQ(top, static_cast<void*>(root));

  EXPECT_EQ(Dictionary_ItemGetCount(list), 3);
  void* last = nullptr;
  ASSERT_TRUE(Dictionary_ItemGetLast(list, &last));
  int index = -1;
  Dictionary_ItemGetIndex(list, last, &index);
  EXPECT_EQ(index, 2);
  void* inner = nullptr;
  ASSERT_TRUE(Dictionary_ItemGetDictionaryHandle(list, last, &inner));
  void* d = nullptr;
  ASSERT_TRUE(Dictionary_ItemGetFirst(inner, &d));
  EXPECT_EQ(KeyOf(inner, d), "#d");
  EXPECT_FALSE(Dictionary_ItemIsPrivate(inner, d));
  EXPECT_TRUE(Dictionary_ContainsKey(inner, "#D"));
  char path[64];
  ASSERT_TRUE(Dictionary_ItemGetPath(inner, d, nullptr, path, sizeof(path)));
  void* found = nullptr;
  ASSERT_TRUE(Dictionary_ItemFindByPath(root, path, nullptr, &found)) << path;
  EXPECT_EQ(found, d);

  Dictionary_AddInt(list, nullptr, 30, nullptr);
  EXPECT_EQ(Compact(root), R"({"a":{"b":{"c":[10,20,{"#d":1},30]}},"e":[]})");
  LogCapture capture;
  Dictionary_SetLogCallback(list, &capture, LogCapture::Print);
  Dictionary_Log(list, "hello");
  ASSERT_EQ(capture.lines.size(), 1u);
  EXPECT_NE(capture.lines[0].find("first"), std::string::npos) << capture.lines[0];

  // A container item may hold a text as well; another kind drops both.
  void* e = nullptr;
  ASSERT_TRUE(Dictionary_ItemFindByKey(doc, "e", nullptr, &e));
  Dictionary_ItemSetBuffer(doc, e, "note", 4);
  const char* text = nullptr;
  int length = 0;
  ASSERT_TRUE(Dictionary_ItemGetBufferPtr(doc, e, &text, &length));
  EXPECT_EQ(std::string(text, static_cast<size_t>(length)), "note");
  EXPECT_EQ(Dictionary_ItemGetType(doc, e), kList);
  void* items = nullptr;
  ASSERT_TRUE(Dictionary_GetListByKey(doc, "e", &items));
  Dictionary_AddString(items, nullptr, "x", nullptr);
  Dictionary_ItemSetType(doc, e, kString);
  EXPECT_FALSE(Dictionary_ItemGetDictionaryHandle(doc, e, &items));
  EXPECT_EQ(*Dictionary_GetStringByKey(doc, "e"), "");
}

// Items with the same key share its text, but each changes alone.
TEST(DictionaryModel, EqualKeysChangeAlone) {
  Root root;
  void* doc = Parse(root, R"([{"name": 1}, {"name": 2}, {"name": 3}])");
  std::vector<void*> records, items;
  void* record = nullptr;
  for (bool ok = Dictionary_ItemGetFirst(doc, &record); ok; ok = Dictionary_ItemGetNext(doc, record, &record)) {
    void* child = nullptr;
    ASSERT_TRUE(Dictionary_ItemGetDictionaryHandle(doc, record, &child));
    void* item = nullptr;
    ASSERT_TRUE(Dictionary_ItemGetFirst(child, &item));
    records.push_back(child);
    items.push_back(item);
  }
  const std::optional<std::string>& second = Dictionary_ItemGetKey(records[1], items[1]);
  Dictionary_ItemSetKey(records[0], items[0], "other");
  EXPECT_EQ(*second, "name");
  EXPECT_EQ(Compact(root), R"([{"other":1},{"name":2},{"name":3}])");
  // A key given from the item's own text.
  const char* own = nullptr;
  Dictionary_ItemGetKeyPtr(records[1], items[1], &own);
  Dictionary_ItemSetKey(records[1], items[1], own + 1);
  Dictionary_RemoveByKey(records[2], "name");
  Dictionary_AddInt(records[2], "name", 4, nullptr);
  EXPECT_EQ(Compact(root), R"([{"other":1},{"ame":2},{"name":4}])");

  // Many keys made and dropped in turn read back as given.
  Root churn;
  for (int round = 0; round < 3; ++round) {
    for (int i = 0; i < 5000; ++i) Dictionary_SetIntByKey(churn, ("key" + std::to_string(i * 7 + round)).c_str(), i);
    for (int i = 0; i < 5000; i += 2) Dictionary_RemoveByKey(churn, ("key" + std::to_string(i * 7 + round)).c_str());
  }
  int seen = 0;
  void* item = nullptr;
  for (bool ok = Dictionary_ItemGetFirst(churn, &item); ok; ok = Dictionary_ItemGetNext(churn, item, &item)) {
    const std::string key = *Dictionary_ItemGetKey(churn, item);
    int64_t value = -1;
    Dictionary_ItemGetInt64(churn, item, &value);
    ASSERT_EQ(key, "key" + std::to_string(value * 7 + seen / 2500)) << seen;
    ++seen;
  }
  EXPECT_EQ(seen, 7500);
}

TEST(DictionaryModelDeath, BadHandlesAbort) {
  EXPECT_DEATH(Dictionary_ItemGetCount(nullptr), "Pointer is NULL");
  int notADictionary[16] = {};
  EXPECT_DEATH(Dictionary_ItemGetCount(notADictionary), "Class mismatch pointer .* expected 0xc1d1faa9");
  Root root;
  EXPECT_DEATH(Dictionary_ItemGetType(root, notADictionary), "expected 0x4139ca17");
  void* child = Dictionary_AddDictionary(root, "c", nullptr);
  EXPECT_DEATH(Dictionary_AddRef(child), "Assertion failed");
}

// ---------------------------------------------------------------------------
// Paths and accessors

TEST(DictionaryPath, Lookups) {
  Root root;
  void* doc = Parse(root, R"({"first": 0, "items": [10, 11, 12, 13, 14, 15, 16, 17, 18, 19],
                              "a.b": "dotted", "x": [1], "x": {"y": "second"},
                              "entry": {"id": 6, "name": "six"}, "entry": {"id": 7, "name": "seven"},
                              "k.v": {"z": 1}})");
  struct Case {
    const char* path;
    const char* text;  // null: not found
  } cases[] = {
      {"[0]", "0"},          {"items[-1]", "19"},       {"items[]", "10"},      {"items[010]", "18"},
      {"items[2", "12"},     {"a.b", "dotted"},         {"x.y", "second"},      {"entry[id=7].name", "seven"},
      {"entry[id=8].name", nullptr}, {"items.[last-child]", "19"}, {"a\\.b", "dotted"}, {"missing", nullptr},
      {"items[99]", nullptr}, {"k.v.z", "1"}, {"", nullptr},
  };
  for (const auto& c : cases) {
    const char* text = nullptr;
    const bool found = Dictionary_GetBufferPtrByPath(doc, c.path, &text, nullptr);
    if (!c.text) {
      EXPECT_FALSE(found) << c.path;
    } else {
      ASSERT_TRUE(found) << c.path;
      EXPECT_STREQ(text, c.text) << c.path;
    }
  }
  // A String a listed before the dotted key hides it.
  Root hidden;
  void* h = Parse(hidden, R"({"a": "s", "a.b": "dotted"})");
  EXPECT_FALSE(Dictionary_ContainsPath(h, "a.b"));
  // [next] steps to the item after the container's own item.
  Root next;
  void* n = Parse(next, R"({"a": {"p": 1}, "b": {"q": 2}})");
  EXPECT_TRUE(Dictionary_ContainsPath(n, "a.[next].q"));
  // Components longer than the buffer do not match a cut key.
  Root longKey;
  const std::string key(127, 'k');
  Dictionary_SetStringByKey(longKey, key.c_str(), "v");
  EXPECT_TRUE(Dictionary_ContainsPath(longKey, key.c_str()));
  EXPECT_FALSE(Dictionary_ContainsPath(longKey, (key + "z").c_str()));
}

TEST(DictionaryPath, KeyLookupWithIndexForms) {
  Root root;
  for (int i = 0; i < 40; ++i) Dictionary_AddInt(root, ("k" + std::to_string(i)).c_str(), i, nullptr);
  void* item = nullptr;
  ASSERT_TRUE(Dictionary_ItemFindByKey(root, "[3]", nullptr, &item));
  EXPECT_EQ(KeyOf(root, item), "k3");
  ASSERT_TRUE(Dictionary_ItemFindByKey(root, "k39", nullptr, &item));
  void* from = nullptr;
  Dictionary_ItemFindByIndex(root, 10, nullptr, &from);
  EXPECT_FALSE(Dictionary_ItemFindByKey(root, "k5", from, &item));
  ASSERT_TRUE(Dictionary_ItemFindByKey(root, "k15", from, &item));
  EXPECT_TRUE(Dictionary_ItemFindByIndex(root, -3, item, &item));
  EXPECT_EQ(KeyOf(root, item), "k12");
  // The hash index follows removals, insertions and renames.
  Dictionary_RemoveByKey(root, "k20");
  EXPECT_FALSE(Dictionary_ContainsKey(root, "k20"));
  void* inserted = nullptr;
  Dictionary_Insert(root, nullptr, "k21", &inserted);
  ASSERT_TRUE(Dictionary_ItemFindByKey(root, "k21", nullptr, &item));
  EXPECT_EQ(item, inserted);
  Dictionary_ItemSetKey(root, inserted, "renamed");
  ASSERT_TRUE(Dictionary_ItemFindByKey(root, "k21", nullptr, &item));
  EXPECT_NE(item, inserted);
  EXPECT_TRUE(Dictionary_ContainsKey(root, "renamed"));
  Dictionary_SetCaseSensitive(root, false);
  EXPECT_TRUE(Dictionary_ContainsKey(root, "RENAMED"));
}

TEST(DictionaryPath, SettersAndEnsure) {
  Root root;
  EXPECT_TRUE(Dictionary_SetIntByPath(root, "a.b.c", 5));
  void* a = nullptr;
  ASSERT_TRUE(Dictionary_GetDictionaryByKey(root, "a", &a));
  int64_t value = 0;
  EXPECT_TRUE(Dictionary_GetInt64ByPath(root, "a.b.c", &value));
  EXPECT_EQ(value, 5);
  int kind = -1;
  void* b = nullptr;
  Dictionary_GetDictionaryByKey(a, "b", &b);
  Dictionary_GetTypeByKey(b, "c", &kind);
  EXPECT_EQ(kind, kInt64);

  // Through a scalar the parent cannot be made: nothing changes.
  Dictionary_SetStringByKey(root, "s", "text");
  EXPECT_FALSE(Dictionary_SetIntByPath(root, "s.x", 1));
  EXPECT_EQ(*Dictionary_GetStringByKey(root, "s"), "text");

  Dictionary_SetIntByKey(root, "n", 1);
  Dictionary_SetStringByKey(root, "n", "now text");
  Dictionary_GetTypeByKey(root, "n", &kind);
  EXPECT_EQ(kind, kString);

  void* twice = nullptr;
  Dictionary_EnsureDictionaryByPath(root, "t.b~", &twice);
  Dictionary_EnsureDictionaryByPath(root, "t.b~", &twice);
  void* t = nullptr;
  Dictionary_GetDictionaryByKey(root, "t", &t);
  EXPECT_EQ(Keys(t), (std::vector<std::string>{"b", "b"}));

  void* entry = nullptr;
  void* list = nullptr;
  Dictionary_EnsureList(root, "l", nullptr, &list);
  EXPECT_TRUE(Dictionary_EnsureIndex(list, 2, &entry));
  EXPECT_EQ(Dictionary_ItemGetCount(list), 3);
  EXPECT_EQ(Dictionary_ItemGetType(list, entry), kUnknown);
}

TEST(DictionaryPath, FlatTextAndPathText) {
  Root root;
  char text[] = "a=1; b=2;flag";
  Dictionary_ConvertFromString(root, text, static_cast<int>(std::strlen(text)), '=', ';');
  EXPECT_EQ(*Dictionary_GetStringByKey(root, "a"), "1");
  EXPECT_EQ(*Dictionary_GetStringByKey(root, "b"), "2");
  EXPECT_EQ(Dictionary_GetBooleanByKey(root, "flag"), std::optional<bool>(true));

  Root words;
  char list[] = "x y  z";
  Dictionary_ConvertFromString(words, list, static_cast<int>(std::strlen(list)), 0, ' ');
  std::vector<std::string> seen;
  Dictionary_EnumerateString(words, [&](const std::string& s) {
    seen.push_back(s);
    return true;
  });
  EXPECT_EQ(seen, (std::vector<std::string>{"x", "y", "z"}));

  Root out;
  Dictionary_SetStringByKey(out, "a", "1");
  Dictionary_SetIntByKey(out, "n", 5);
  Dictionary_SetStringByKey(out, "b", "2");
  Dictionary_SetBooleanByKey(out, "f", false);
  EXPECT_EQ(Dictionary_ConvertToString(out, '=', ','), "a=1,,b=2,f");
  char small[4];
  EXPECT_FALSE(Dictionary_ConvertToString(out, small, sizeof(small), '=', ','));
  EXPECT_STREQ(small, "a=1");

  EXPECT_EQ(Dictionary_PathGetKey("a.b[2]"), "[2]");
  EXPECT_EQ(Dictionary_PathGetParent("a.b[2]"), "a.b");
  EXPECT_EQ(Dictionary_PathGetKey("plain"), "plain");
  EXPECT_EQ(Dictionary_PathGetParent("plain"), "");
}

TEST(DictionaryPath, Enumerations) {
  Root root;
  void* doc = Parse(root, R"({"l": ["a", 1, "b", 2.5, true], "s": "only", "n": 3})");
  std::string joined;
  EXPECT_EQ(Dictionary_EnumerateListString(doc, "l", [&](const std::string& s) {
              joined += s;
              return true;
            }),
            2);
  EXPECT_EQ(joined, "ab");
  EXPECT_EQ(Dictionary_EnumerateListString(doc, "s", [](const std::string&) { return true; }), 1);
  EXPECT_EQ(Dictionary_EnumerateListString(doc, "missing", [](const std::string&) { return true; }), 0);
  std::vector<int> ints;
  auto collect = [](void* user, int v) {
    static_cast<std::vector<int>*>(user)->push_back(v);
    return true;
  };
  EXPECT_EQ(Dictionary_EnumerateListInt32(doc, "l", &ints, collect), 2);
  EXPECT_EQ(ints, (std::vector<int>{1, 2}));
  EXPECT_EQ(Dictionary_EnumerateListBuffer(doc, "l", [](std::string_view) { return false; }), 0);
  EXPECT_EQ(*Dictionary_GetListStringByKey(doc, "l"), "ab");
  EXPECT_FALSE(Dictionary_GetListStringByKey(doc, "missing").has_value());
  EXPECT_EQ(*Dictionary_GetListStringByKey(doc, "n"), "");
}

// ---------------------------------------------------------------------------
// Merge, sync and callbacks

struct Recorder {
  static bool OnRemove(void*, void*, void* user, const char* path) {
    static_cast<Recorder*>(user)->events.push_back(std::string("remove ") + path);
    return true;
  }
  static bool OnKey(void*, void*, void* user, const char* path, const char* previous) {
    static_cast<Recorder*>(user)->events.push_back(std::string("key ") + path + " " + (previous ? previous : "-"));
    return true;
  }
  static bool OnValue(void*, void*, void* user, const char* path, const char* previous, int) {
    static_cast<Recorder*>(user)->events.push_back(std::string("value ") + path + " " + (previous ? previous : "-"));
    return true;
  }
  void Watch(void* c) {
    Dictionary_SetItemRemoveCallback(c, this, OnRemove);
    Dictionary_SetItemKeyChangeCallback(c, this, OnKey);
    Dictionary_SetItemValueChangeCallback(c, this, OnValue);
  }
  std::vector<std::string> events;
};

TEST(DictionaryMerge, Flags) {
  struct Case {
    const char* destination;
    const char* source;
    int flags;
    const char* result;
  } cases[] = {
      {R"({"a":2})", R"({"a":1})", 0, R"({"a":2})"},
      {R"({"a":2})", R"({"a":1})", 1, R"({"a":1})"},
      {R"({"l":[1,2]})", R"({"l":[3]})", 0, R"({"l":[3]})"},
      {R"({"l":[1,2]})", R"({"l":[3]})", 1, R"({"l":[3]})"},
      {R"({"l":[1,2]})", R"({"l":[3]})", 4, R"({"l":[1,2,3]})"},
      {R"({"x":{"q":2}})", R"({"x":{"p":1}})", 0, R"({"x":{"q":2,"p":1}})"},
      {R"({"a":0,"b":0})", R"({"b":1,"z":1})", 2, R"({"a":0,"b":0,"z":1})"},
      {R"({"a":0,"b":0})", R"({"y":1,"b":1})", 2, R"({"y":1,"a":0,"b":0})"},
      {R"({"a":0})", R"({"#hidden":1,"a":5})", 8, R"({"a":0})"},
      {R"({"a":0})", R"({"#hidden":1,"a":5})", 9, R"({"a":5})"},
      {R"({"a":0})", R"({"#hidden":1})", 0, R"({"a":0,".hidden":1})"},
  };
  for (const auto& c : cases) {
    Root destination;
    Root source;
    void* d = Parse(destination, c.destination);
    void* s = Parse(source, c.source);
    Dictionary_Merge(d, s, c.flags);
    EXPECT_EQ(Compact(destination), c.result) << c.destination << " + " << c.source << " flags " << c.flags;
  }
}

// Everything a merge result holds, private flags and kinds included.
std::string Describe(void* c) {
  std::string out;
  void* item = nullptr;
  for (bool ok = Dictionary_ItemGetFirst(c, &item); ok; ok = Dictionary_ItemGetNext(c, item, &item)) {
    const char* key = nullptr;
    out += Dictionary_ItemGetKeyPtr(c, item, &key) && key ? std::string("'") + key + "'" : std::string("-");
    if (Dictionary_ItemIsPrivate(c, item)) out += "(private)";
    out += ":" + std::to_string(Dictionary_ItemGetType(c, item));
    const char* text = nullptr;
    int length = 0;
    if (Dictionary_ItemGetBufferPtr(c, item, &text, &length)) out += "=" + std::string(text, static_cast<size_t>(length));
    void* child = nullptr;
    if (Dictionary_ItemGetDictionaryHandle(c, item, &child)) out += "[" + Describe(child) + "]";
    out += ";";
  }
  return out;
}

// A merge into an empty container copies the source plainly where it can;
// the result must be what the item-by-item merge gives, which a change
// callback on the destination forces.
TEST(DictionaryMerge, IntoEmptyAsItemByItem) {
  const char* const sources[] = {
      R"({"a":1,"b":"x","c":true,"d":null,"e":[1,[2,{"f":3}]],"g":{}})",
      R"({"a":1,"a":2,"b":{"c":1,"c":[3]}})",             // duplicate keys fold into one
      R"({"o":{"k":{"k":1,"j":2,"k":3}},"l":[{"x":1,"x":2}]})",  // duplicates below the top only
      R"({"#p":1,"q":{"#r":2,"s":3},".t":[4]})",           // private items
      R"({"n":"with\u0000nul","k\u0000cut":1,"e":""})",  // NUL bytes in a value and a key
  };
  const int flagSets[] = {0, core::merge_flags::kOverwrite, core::merge_flags::kSkipPrivate,
                          core::merge_flags::kOverwrite | core::merge_flags::kSkipPrivate | core::merge_flags::kKeepOrder,
                          core::merge_flags::kAppendLists};
  for (const char* text : sources) {
    for (const int flags : flagSets) {
      for (const bool foldCase : {false, true}) {
        for (const bool sourcePrivate : {true, false}) {
          Root source;
          void* s = Parse(source, text);
          Dictionary_SetPrivateKeys(s, sourcePrivate);
          Root plain, reference;
          Recorder recorder;
          recorder.Watch(reference);
          for (void* d : {static_cast<void*>(plain), static_cast<void*>(reference)}) {
            Dictionary_SetCaseSensitive(d, !foldCase);
            Dictionary_Merge(d, s, flags);
          }
          EXPECT_EQ(Describe(plain), Describe(reference))
              << text << " flags " << flags << (foldCase ? " folding case" : "") << (sourcePrivate ? "" : " no private");
        }
      }
    }
  }
}

// A key that becomes process-wide after a tree already holds it: a copy
// into that tree takes the tree's own record for it, so two items with the
// one text still fold into one when the list is merged into an empty one.
TEST(DictionaryMerge, KeySharedLateKeepsOneRecordInATree) {
  Root tree;
  Dictionary_SetIntByKey(tree, "shared-after-use", 1);
  Dictionary_ShareKeys({"shared-after-use"});
  Root source;
  Dictionary_SetIntByKey(source, "shared-after-use", 2);
  void* list = nullptr;
  ASSERT_TRUE(Dictionary_EnsureDictionary(tree, "list", nullptr, &list));
  Dictionary_Merge(list, source, 0);
  Dictionary_SetAllowDuplicates(list, true);
  ASSERT_TRUE(Dictionary_AddString(list, "shared-after-use", "3", nullptr));
  Root plain, reference;
  Recorder recorder;
  recorder.Watch(reference);
  for (void* d : {static_cast<void*>(plain), static_cast<void*>(reference)}) Dictionary_Merge(d, list, 0);
  EXPECT_EQ(Describe(plain), Describe(reference));
}

// A merge meets the items of process-wide keys in trees that hold only
// such keys and in trees with records of their own, item by item and whole.
TEST(DictionaryMerge, MeetsItemsOfSharedKeys) {
  Dictionary_ShareKeys({"merge-shared-a", "merge-shared-b"});
  struct Case {
    bool ownKey;  // the destination also holds a key of its own
    int flags;
    const char* expected;
  } cases[] = {
      {false, core::merge_flags::kOverwrite, "merge-shared-a=6,merge-shared-b=5"},
      {true, core::merge_flags::kOverwrite, "own=0,merge-shared-a=6,merge-shared-b=5"},
      {false, 0, "merge-shared-a=1,merge-shared-b=5"},
  };
  for (const Case& c : cases) {
    for (bool byItem : {false, true}) {
      SCOPED_TRACE(testing::Message() << c.expected << (byItem ? " by item" : ""));
      Root d, s;
      if (c.ownKey) Dictionary_SetIntByKey(d, "own", 0);
      Dictionary_SetIntByKey(d, "merge-shared-a", 1);
      Dictionary_SetIntByKey(s, "merge-shared-b", 5);
      Dictionary_SetIntByKey(s, "merge-shared-a", 6);
      if (byItem) {
        void* previous = nullptr;
        void* it = nullptr;
        for (bool more = Dictionary_ItemGetFirst(s, &it); more; more = Dictionary_ItemGetNext(s, it, &it))
          Dictionary_MergeItem(d, &previous, s, it, c.flags);
      } else {
        Dictionary_Merge(d, s, c.flags);
      }
      std::string text;
      void* it = nullptr;
      for (bool more = Dictionary_ItemGetFirst(d, &it); more; more = Dictionary_ItemGetNext(d, it, &it)) {
        const char* key = nullptr;
        const char* value = nullptr;
        Dictionary_ItemGetKeyPtr(d, it, &key);
        Dictionary_ItemGetBufferPtr(d, it, &value, nullptr);
        text += std::string(text.empty() ? "" : ",") + key + "=" + value;
      }
      EXPECT_EQ(text, c.expected);
    }
  }
}

// A tree names each key text by one record, in a table that starts as a
// short list and grows into a hashed one. Through growth, removals and the
// same keys added again, every key finds its item, and two items of one
// text in a list still fold into one when the list is merged into an empty
// one (two records for one text would be copied as two items). Long keys
// and values, a shared key and a text handed out by reference go with the
// tree when it is released (the sanitizer builds see what is left).
TEST(DictionaryKeys, OneRecordPerTextThroughGrowthAndRemoval) {
  Dictionary_ShareKeys({"shared-k"});
  const auto keyOf = [](int i) {
    if (i == 3) return std::string("shared-k");
    return "key-" + std::to_string(i) + (i % 5 == 0 ? std::string(24, 'x') : std::string());
  };
  const auto childOf = [](int i) { return "c" + std::to_string(i / 4); };
  for (const int distinct : {1, 2, 3, 8, 9, 33, 200}) {
    Root tree;
    const auto child = [&](int i) {
      void* c = nullptr;
      EXPECT_TRUE(Dictionary_EnsureDictionary(tree, childOf(i).c_str(), nullptr, &c));
      return c;
    };
    const auto expect = [&](const char* stage, auto valueOf) {
      for (int i = 0; i < distinct; ++i) {
        int64_t value = -1;
        const bool found = Dictionary_GetInt64ByKey(child(i), keyOf(i).c_str(), &value);
        const int64_t want = valueOf(i);
        EXPECT_EQ(found, want >= 0) << stage << ": " << distinct << " keys, key " << keyOf(i);
        if (found) {
          EXPECT_EQ(value, want) << stage << ": " << distinct << " keys, key " << keyOf(i);
        }
      }
    };
    // Each key present, and each child's name, gets a second item of its
    // text beside the first: the tree's merge into an empty dictionary must
    // fold the two. The second items go again after.
    const auto expectOneRecord = [&](const char* stage, auto present) {
      std::vector<std::pair<void*, void*>> added;
      const auto add = [&](void* c, const std::string& key) {
        void* item = nullptr;
        ASSERT_TRUE(Dictionary_AddInt(c, key.c_str(), -5, &item));
        added.emplace_back(c, item);
      };
      for (int i = 0; i < distinct; ++i) {
        if (i % 4 == 0) add(tree, childOf(i));
        if (present(i)) add(child(i), keyOf(i));
      }
      Root plain, reference;
      Recorder recorder;
      recorder.Watch(reference);
      for (void* d : {static_cast<void*>(plain), static_cast<void*>(reference)}) Dictionary_Merge(d, tree, 0);
      EXPECT_EQ(Describe(plain), Describe(reference)) << stage << ": " << distinct << " keys";
      for (auto& [c, item] : added) EXPECT_TRUE(Dictionary_Remove(c, &item));
    };
    Dictionary_SetAllowDuplicates(tree, true);
    for (int i = 0; i < distinct; ++i) {
      Dictionary_SetAllowDuplicates(child(i), true);
      Dictionary_SetIntByKey(child(i), keyOf(i).c_str(), i);
    }
    Dictionary_SetStringByKey(child(0), "long", std::string(300, 'v').c_str());
    ASSERT_TRUE(Dictionary_GetStringByKey(child(0), "long").has_value());
    expect("set", [](int i) { return i; });
    expectOneRecord("set", [](int) { return true; });
    for (int i = 1; i < distinct; i += 2) EXPECT_TRUE(Dictionary_RemoveByKey(child(i), keyOf(i).c_str()));
    expect("removed", [](int i) { return i % 2 ? -1 : i; });
    expectOneRecord("removed", [](int i) { return i % 2 == 0; });
    for (int i = 1; i < distinct; i += 2) Dictionary_SetIntByKey(child(i), keyOf(i).c_str(), 1000 + i);
    expect("added again", [](int i) { return i % 2 ? 1000 + i : i; });
    expectOneRecord("added again", [](int) { return true; });
  }
}

// The setters by key find the item they change, whatever form the key
// takes, and add one only when there is none; and the kind and text they
// store are what the reporting path (a tree with change callbacks) stores.
TEST(DictionaryKeys, SettersFindTheItemTheyChange) {
  struct Case {
    const char* label;
    bool foldCase;
    std::vector<std::string> keys;  // set in turn, to 1, 2, 3, ...
    const char* expected;
  };
  std::vector<std::string> many;
  for (int i = 0; i < 17; ++i) many.push_back("k" + std::to_string(i));
  std::vector<std::string> twice = many;
  twice.insert(twice.end(), many.begin(), many.end());
  const std::vector<Case> cases = {
      {"private forms", false, {".p", "p", "#p"}, "'p'(private):3=3;"},
      {"index form", false, {"a", "[0]"}, "'a':3=2;"},
      {"folded case", true, {"Key", "KEY", "key"}, "'Key':3=3;"},
      {"exact case", false, {"Key", "KEY"}, "'Key':3=1;'KEY':3=2;"},
      {"empty key", false, {"", ""}, "'':3=2;"},
  };
  for (const Case& c : cases) {
    Root plain, reference;
    Recorder recorder;
    recorder.Watch(reference);
    for (void* d : {static_cast<void*>(plain), static_cast<void*>(reference)}) {
      Dictionary_SetCaseSensitive(d, !c.foldCase);
      for (size_t i = 0; i < c.keys.size(); ++i) Dictionary_SetIntByKey(d, c.keys[i].c_str(), static_cast<int64_t>(i + 1));
    }
    EXPECT_EQ(Describe(plain), c.expected) << c.label;
    EXPECT_EQ(Describe(reference), c.expected) << c.label;
  }
  // Around the size from which a container looks keys up by hash: the
  // second round changes every item and adds none.
  for (const size_t count : {size_t{15}, size_t{16}, size_t{17}}) {
    Root d;
    for (int round = 0; round < 2; ++round)
      for (size_t i = 0; i < count; ++i) Dictionary_SetIntByKey(d, many[i].c_str(), round * 100 + static_cast<int64_t>(i));
    EXPECT_EQ(Dictionary_ItemGetCount(d), static_cast<int>(count));
    for (size_t i = 0; i < count; ++i) {
      int64_t value = -1;
      EXPECT_TRUE(Dictionary_GetInt64ByKey(d, many[i].c_str(), &value)) << count << " " << many[i];
      EXPECT_EQ(value, 100 + static_cast<int64_t>(i)) << count << " " << many[i];
    }
  }
  // A key holding a NUL matches up to it, as it always has.
  {
    Root d;
    Dictionary_AppendParsed(d, "ab\0c", 4, kInt64, "1", nullptr);
    Dictionary_SetIntByKey(d, "ab", 2);
    EXPECT_EQ(Dictionary_ItemGetCount(d), 1);
    EXPECT_EQ(Describe(d), "'ab':3=2;");
  }
  // Every kind set on a new item, and over an item of every kind, including
  // one whose kind was cleared after it held true.
  const auto setAll = [](void* d, const char* key) {
    Dictionary_SetStringByKey(d, key, "text");
    Dictionary_SetIntByKey(d, key, 7);
    Dictionary_SetFloatByKey(d, key, 0.25);
    Dictionary_SetBooleanByKey(d, key, true);
    void* item = nullptr;
    ASSERT_TRUE(Dictionary_ItemFindByKey(d, key, nullptr, &item));
    Dictionary_ItemSetNull(d, item);
    Dictionary_SetStringByKey(d, key, "");
  };
  Root plain, reference;
  Recorder recorder;
  recorder.Watch(reference);
  for (void* d : {static_cast<void*>(plain), static_cast<void*>(reference)}) {
    setAll(d, "a");
    Dictionary_SetBooleanByKey(d, "b", true);
    void* item = nullptr;
    ASSERT_TRUE(Dictionary_ItemFindByKey(d, "b", nullptr, &item));
    Dictionary_ItemSetType(d, item, kUnknown);
    Dictionary_SetBooleanByKey(d, "b", false);
    Dictionary_SetFloatByKey(d, "f", 1.5);
    Dictionary_SetBooleanByKey(d, "t", true);
    Dictionary_SetStringByKey(d, "s", std::string(40, 's').c_str());
  }
  EXPECT_EQ(Describe(plain), Describe(reference));
  bool b = true;
  EXPECT_TRUE(Dictionary_GetBooleanByKey(plain, "b", &b));
  EXPECT_FALSE(b);
}

TEST(DictionarySync, RaisesOnlyForChanges) {
  Root destination;
  Root source;
  void* d = Parse(destination, R"({"status": {"text": "a", "n": 1}, "list": [1, 2, 3, 4]})");
  void* s = Parse(source, R"({"status": {"text": "a", "n": 1}, "list": [1, 2, 3, 4]})");
  Recorder atRoot;
  Recorder atStatus;
  atRoot.Watch(d);
  void* status = nullptr;
  Dictionary_GetDictionaryByKey(d, "status", &status);
  atStatus.Watch(status);

  Dictionary_Sync(d, s, nullptr, nullptr);
  EXPECT_TRUE(atRoot.events.empty());

  void* sourceStatus = nullptr;
  Dictionary_GetDictionaryByKey(s, "status", &sourceStatus);
  Dictionary_SetStringByKey(sourceStatus, "text", "b");
  Dictionary_Sync(d, s, nullptr, nullptr);
  EXPECT_EQ(atRoot.events, (std::vector<std::string>{"value status.text a"}));
  EXPECT_EQ(atStatus.events, (std::vector<std::string>{"value text a"}));
  EXPECT_EQ(*Dictionary_GetStringByPath(d, "status.text"), "b");

  // Clearing a value is reported: observers must not keep the old text.
  atRoot.events.clear();
  Dictionary_SetStringByKey(sourceStatus, "text", "");
  Dictionary_Sync(d, s, nullptr, nullptr);
  EXPECT_EQ(atRoot.events, (std::vector<std::string>{"value status.text b"}));

  // A change of kind alone is reported too.
  atRoot.events.clear();
  void* n = nullptr;
  Dictionary_ItemFindByKey(sourceStatus, "n", nullptr, &n);
  Dictionary_ItemSetType(sourceStatus, n, kNull);
  Dictionary_Sync(d, s, nullptr, nullptr);
  EXPECT_EQ(atRoot.events, (std::vector<std::string>{"value status.n 1"}));

  atRoot.events.clear();
  Root shorter;
  void* sh = Parse(shorter, R"({"status": {"text": "", "n": null}, "list": [1, 2]})");
  Dictionary_Sync(d, sh, nullptr, nullptr);
  EXPECT_EQ(atRoot.events, (std::vector<std::string>{"remove list[3]", "remove list[2]"}));
}

TEST(DictionaryCallbacks, RenumberAndPaths) {
  Root root;
  void* doc = Parse(root, R"({"l": ["a", "b", "c"]})");
  Recorder recorder;
  recorder.Watch(root);
  void* list = nullptr;
  Dictionary_GetListByKey(doc, "l", &list);
  void* first = nullptr;
  Dictionary_ItemGetFirst(list, &first);
  Dictionary_Remove(list, &first);
  EXPECT_EQ(first, nullptr);
  EXPECT_EQ(recorder.events,
            (std::vector<std::string>{"remove [0].l[0]", "key [0].l[0] -", "key [0].l[1] -"}));

  // Without a key callback at the root there is no renumbering notice.
  Root quiet;
  void* q = Parse(quiet, R"({"l": ["a", "b", "c"]})");
  Dictionary_GetListByKey(q, "l", &list);
  Recorder onList;
  onList.Watch(list);
  Dictionary_ItemGetFirst(list, &first);
  Dictionary_Remove(list, &first);
  EXPECT_EQ(onList.events, (std::vector<std::string>{"remove [0]"}));

  // Setting the same text raises nothing; a new key reports the old one.
  Root keys;
  Recorder r;
  r.Watch(keys);
  void* item = nullptr;
  Dictionary_AddString(keys, "k", "v", &item);
  Dictionary_SetStringByKey(keys, "k", "v");
  Dictionary_ItemSetKey(keys, item, "renamed");
  Dictionary_ItemSetBoolean(keys, item, true);
  EXPECT_EQ(r.events, (std::vector<std::string>{"key k -", "value k -", "key renamed k", "value renamed v"}));
  Dictionary_SetItemValueChangeCallback(keys, nullptr, nullptr);
  void* user = nullptr;
  void* function = nullptr;
  EXPECT_FALSE(Dictionary_GetItemValueChangeCallback(keys, &user, &function));
  EXPECT_TRUE(Dictionary_GetItemKeyChangeCallback(keys, &user, &function));
  EXPECT_EQ(user, &r);
}

TEST(DictionaryCallbacksDeath, OddUserPointerAborts) {
  Root root;
  EXPECT_DEATH(Dictionary_SetItemValueChangeCallback(root, reinterpret_cast<void*>(0x1001), Recorder::OnValue),
               "Assertion failed");
}

// ---------------------------------------------------------------------------
// Function table

TEST(DictionaryVtbl, SlotsAndCopies) {
  ASSERT_NE(kDictionaryVtbl, nullptr);
  EXPECT_EQ(kDictionaryVtbl[1], reinterpret_cast<const void*>(&Dictionary_Add));
  EXPECT_EQ(kDictionaryVtbl[72], reinterpret_cast<const void*>(&Dictionary_ItemGetCount));
  EXPECT_EQ(kDictionaryVtbl[114], reinterpret_cast<const void*>(&Dictionary_Release));
  EXPECT_EQ(kDictionaryVtbl[120], reinterpret_cast<const void*>(&Dictionary_GetDictionaryByPath));

  Root root;
  Dictionary_SetStringByKey(root, "s", "abcdef");
  char buffer[4];
  EXPECT_TRUE(Dictionary_GetStringByKeyCopy(root, "s", buffer, sizeof(buffer)));
  EXPECT_STREQ(buffer, "abc");
  EXPECT_FALSE(Dictionary_GetStringByKeyCopy(root, "missing", buffer, sizeof(buffer)));
  EXPECT_STREQ(buffer, "");
  void* list = nullptr;
  Dictionary_AddList(root, "l", &list, nullptr);
  void* entry = nullptr;
  Dictionary_AddString(list, nullptr, "x", &entry);
  EXPECT_FALSE(Dictionary_ItemGetKeyCopy(list, entry, buffer, sizeof(buffer)));
  EXPECT_STREQ(buffer, "");

  // String items only, an empty one included, by key, path and item.
  Dictionary_SetIntByKey(root, "n", 5);
  Dictionary_SetStringByKey(root, "e", "");
  void* inner = nullptr;
  Dictionary_EnsureDictionary(root, "d", nullptr, &inner);
  Dictionary_SetStringByKey(inner, "t", "xy");
  struct Case {
    const char* key;
    bool found;
    const char* text;
  } cases[] = {{"s", true, "abc"}, {"e", true, ""}, {"n", false, ""}, {"d", false, ""}, {"d.t", true, "xy"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    std::strcpy(buffer, "zzz");
    EXPECT_EQ(Dictionary_GetStringByPathCopy(root, c.key, buffer, sizeof(buffer)), c.found);
    EXPECT_STREQ(buffer, c.text);
    if (std::strchr(c.key, '.')) continue;
    std::strcpy(buffer, "zzz");
    EXPECT_EQ(Dictionary_GetStringByKeyCopy(root, c.key, buffer, sizeof(buffer)), c.found);
    EXPECT_STREQ(buffer, c.text);
    void* item = nullptr;
    ASSERT_TRUE(Dictionary_ItemFindByKey(root, c.key, nullptr, &item));
    std::strcpy(buffer, "zzz");
    EXPECT_EQ(Dictionary_ItemGetStringCopy(root, item, buffer, sizeof(buffer)), c.found);
    EXPECT_STREQ(buffer, c.text);
  }
}

TEST(DictionaryVtbl, PluginWorksThroughTheTable) {
  void* library = dlopen(KL_DICTIONARY_PLUGIN, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(library, nullptr) << dlerror();
  using Run = int (*)(void* root, char* report, int size);
  auto run = reinterpret_cast<Run>(dlsym(library, "DictionaryPlugin_Run"));
  ASSERT_NE(run, nullptr);
  Root root;
  Dictionary_SetStringByKey(root, "greeting", "hello");
  char report[256] = {};
  EXPECT_EQ(run(root, report, sizeof(report)), 0) << report;
  EXPECT_STREQ(report, "hello|2|abc|1");
  // What the plug-in built is an ordinary tree for the host.
  EXPECT_EQ(Compact(root), R"("greeting":"hello","count":2,"made":{"inner":"abcdef"})");
  dlclose(library);
}

// ---------------------------------------------------------------------------
// Scale: nothing quadratic on large containers.

TEST(DictionaryScale, LargeContainersStayLinear) {
  Root destination;
  Root source;
  constexpr int kCount = 200000;
  for (int i = 0; i < kCount; ++i) {
    const std::string key = "key" + std::to_string(i);
    Dictionary_SetIntByKey(source, key.c_str(), i);
    if (i % 2) Dictionary_SetIntByKey(destination, key.c_str(), -i);
  }
  Dictionary_Merge(destination, source, core::merge_flags::kOverwrite);
  EXPECT_EQ(Dictionary_ItemGetCount(destination), kCount);
  Dictionary_Sync(destination, source, nullptr, nullptr);
  int64_t value = 0;
  Dictionary_GetInt64ByKey(destination, "key199999", &value);
  EXPECT_EQ(value, 199999);

  void* list = nullptr;
  Dictionary_AddList(source, "list", &list, nullptr);
  for (int i = 0; i < kCount; ++i) Dictionary_AddInt(list, nullptr, i, nullptr);
  Dictionary_Sync(destination, source, nullptr, nullptr);
  void* copy = nullptr;
  ASSERT_TRUE(Dictionary_GetListByKey(destination, "list", &copy));
  EXPECT_EQ(Dictionary_ItemGetCount(copy), kCount);
}

}  // namespace
