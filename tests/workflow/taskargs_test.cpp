/*
 * Builds small tasks from JSON definitions and checks what the argument readers make of strings,
 * booleans, numbers, lists, dictionaries and key/value pairs. Where the exact stored type or text
 * matters, a test writes the value through the task's dictionary handle instead. A reader reports
 * failure through its return value, false or an empty optional, and JSON text it can't accept also
 * leaves an error on the task. Readers that fill a caller's dictionary merge into it, so one
 * target has to be reset between reads.
 */
#include "workflow/taskargs.h"

#include <gtest/gtest.h>

#include "core/cmdline.h"
#include "core/dictionary.h"
#include "tests/workflow/workflow_test_util.h"

namespace {

using workflow_test::FromJSON;
using workflow_test::TestTask;
using workflow_test::ToJSON;
namespace kind = core::dictionary_kind;

const auto* const g_environment = ::testing::AddGlobalTestEnvironment(new test_util::CentreEnvironment);

TEST(TaskArgsTest, ReadersExpandExceptTheRawOne) {
  TestTask task("t", R"({"path": "{lower:DIR}/file", "ratio": 0.5, "on": true, "off": false,
                         "none": null, "list": ["a"], "dict": {"k": "v"}})");
  Dictionary_SetIntByKey(Task_GetDictionaryHandle(task), "count", 42);
  const char* raw = nullptr;
  // The pointer reader hands back the stored text with its macro intact, while the string reader
  // below turns the same argument into "dir/file".
  EXPECT_TRUE(Task_GetArgumentPtr(task, "path", &raw));
  EXPECT_STREQ(raw, "{lower:DIR}/file");
  EXPECT_EQ(Task_GetStringArgument(task, "path"), "dir/file");
  EXPECT_EQ(Task_GetStringArgument(task, "count"), "42");
  EXPECT_EQ(Task_GetStringArgument(task, "on"), "true");
  // A null argument exists and reads as the text "null", unlike an absent one, which gives
  // nullopt. A list gives nullopt too, although it is present.
  EXPECT_EQ(Task_GetStringArgument(task, "none"), "null");
  EXPECT_EQ(Task_GetStringArgument(task, "list"), std::nullopt);
  EXPECT_EQ(Task_GetStringArgument(task, "absent"), std::nullopt);
  EXPECT_FALSE(Task_GetArgumentPtr(task, "dict", &raw));
  EXPECT_TRUE(Task_HasArgument(task, "none"));
  EXPECT_FALSE(Task_HasArgument(task, "absent"));
  EXPECT_EQ(Task_GetArgumentType(task, "count"), kind::kInt64);
  EXPECT_EQ(Task_GetArgumentType(task, "list"), kind::kList);
  EXPECT_EQ(Task_GetArgumentType(task, "absent"), kind::kUnknown);
  double number = -1;
  EXPECT_TRUE(Task_GetNumberArgument(task, "count", &number));
  EXPECT_EQ(number, 42);
  EXPECT_TRUE(Task_GetNumberArgument(task, "ratio", &number));
  EXPECT_EQ(number, 0.5);
}

TEST(TaskArgsTest, BooleansDecodeTheEightWords) {
  // The values cover native booleans, a number, words in either case and a macro: "{lower:ON}" has
  // to become "on" before it can decode.
  TestTask task("t", R"({"t": true, "f": false, "yes": "YES", "off": "off", "one": 1, "zero": "0",
                         "macro": "{lower:ON}", "maybe": "maybe"})");
  struct Case {
    const char* name;
    bool decodes, value;
  } cases[] = {{"t", true, true},   {"f", true, false},    {"yes", true, true},   {"off", true, false},
               {"one", true, true}, {"zero", true, false}, {"macro", true, true}, {"maybe", false, false},
               {"absent", false, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts as true so that "maybe" and "absent" show that a failed read still writes false.
    bool value = true;
    EXPECT_EQ(Task_GetBooleanArgument(task, c.name, &value), c.decodes);
    EXPECT_EQ(value, c.value);
    // The overload with a default returns that default on failure. "maybe" therefore gives true
    // here, though the pointer form above set false.
    EXPECT_EQ(Task_GetBooleanArgument(task, c.name, true), c.decodes ? c.value : true);
  }
}

// A number is an optional minus, digits and at most one point, with at least one digit: ".5" reads
// as 0.5, while "." and "-" are refused. Exponents, hex, a leading plus and surrounding spaces are
// refused as well.
TEST(TaskArgsTest, NumbersArePlainDecimals) {
  struct Case {
    const char* text;
    bool numeric;
    double value;
  } cases[] = {{"-12.25", true, -12.25}, {"7", true, 7},        {".5", true, 0.5},      {"1e3", false, 0},
               {"0x10", false, 0},       {" 1", false, 0},      {"1 ", false, 0},       {"", false, 0},
               {"-", false, 0},          {".", false, 0},       {"1.2.3", false, 0},    {"+1", false, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    TestTask task("t", "{}");
    Dictionary_SetStringByKey(Task_GetDictionaryHandle(task), "n", c.text);
    // 99 is no expected result, so a refused text has to overwrite it with 0.
    double value = 99;
    EXPECT_EQ(Task_GetNumberArgument(task, "n", &value), c.numeric);
    EXPECT_EQ(value, c.value);
  }
}

// Each entry is expanded, quoted and followed by a space, which is why results end in one. Nested
// dictionaries and lists are skipped and 5 becomes "5". An empty list gives nullopt just like an
// absent argument, and a plain string comes back without quotes.
TEST(TaskArgsTest, MultiStringsQuoteEachEntry) {
  TestTask task("t", R"({"one": ["-a"], "two": ["-a", "two words"], "empty": [], "plain": "as is",
                         "mixed": ["x", {"skip": 1}, ["skip"], 5, "{lower:Y}"]})");
  EXPECT_EQ(Task_GetMultiStringArgument(task, "one"), "\"-a\" ");
  EXPECT_EQ(Task_GetMultiStringArgument(task, "two"), "\"-a\" \"two words\" ");
  EXPECT_EQ(Task_GetMultiStringArgument(task, "empty"), std::nullopt);
  EXPECT_EQ(Task_GetMultiStringArgument(task, "plain"), "as is");
  EXPECT_EQ(Task_GetMultiStringArgument(task, "mixed"), "\"x\" \"5\" \"y\" ");
  EXPECT_EQ(Task_GetMultiStringArgument(task, "absent"), std::nullopt);
}

// Entries that would move the argument boundaries of a launched program if
// they were quoted without escaping.
TEST(TaskArgsTest, HostileListEntriesScanBackExactly) {
  // Quotes and backslashes are the difficult entries: in "ends with \" the backslash lands right
  // before the closing quote and would escape it if left single. The empty entry still has to take
  // up a field of its own.
  const std::vector<std::string> entries = {
      "plain",
      "two words",
      "say \"hi\"",
      "\"",
      "ends with \\",
      "\\\"",
      "back\\slash",
      "",
      " ",
      "\ttab",
      "--switch=\"a b\"",
      "--elevated",
      "$HOME `id`",
      "it's",
      "'single'",
      "a=\"b\" c",
      "\" --injected \"",
  };
  TestTask task("t", "{}");
  void* list = nullptr;
  Dictionary_AddList(Task_GetDictionaryHandle(task), "arguments", &list, nullptr);
  for (const std::string& e : entries) Dictionary_AddString(list, nullptr, std::string_view(e), nullptr);
  const std::optional<std::string> text = Task_GetMultiStringArgument(task, "arguments");
  ASSERT_TRUE(text);
  // The count is checked first and stops the test, because one moved boundary would shift every
  // later field and make the comparisons meaningless.
  ASSERT_EQ(CommandLine_GetFieldCount(text->c_str()), static_cast<int>(entries.size())) << *text;
  for (size_t i = 0; i < entries.size(); ++i)
    EXPECT_EQ(CommandLine_GetField(text->c_str(), static_cast<int>(i)), entries[i]) << i << " in " << *text;
  // The same text also goes through the argv splitter, which has to find the same 17 entries as
  // the field functions.
  core::Arguments argv(text->c_str());
  ASSERT_EQ(argv.Count(), static_cast<int>(entries.size()));
  for (size_t i = 0; i < entries.size(); ++i) EXPECT_EQ(argv.Array()[i], entries[i]);
}

TEST(TaskArgsTest, DictionaryArguments) {
  TestTask task("t", R"({"dict": {"a": 1, "b": {"c": "{lower:X}"}}, "list": [1, "two"],
                         "json": "{\"k\": \"v\", \"n\": [1]}", "broken": "{\"k\": ", "number": 5})");
  void* target = FromJSON(R"({"a": 0, "keep": true})");
  // The read merges: "a" changes from 0 to 1, "keep" survives and "b" is added. Strings inside are
  // copied unexpanded, so "{lower:X}" stays.
  EXPECT_TRUE(Task_GetDictionaryArgument(task, "dict", target));
  EXPECT_EQ(ToJSON(target), R"({"a":1,"keep":true,"b":{"c":"{lower:X}"}})");
  Dictionary_Reset(target);
  // List items arrive without keys, so the target prints as a list inside braces.
  EXPECT_TRUE(Task_GetDictionaryArgument(task, "list", target));
  EXPECT_EQ(ToJSON(target), R"({[1,"two"]})");
  Dictionary_Reset(target);
  // A string argument is parsed as JSON text, and its members land directly in the target.
  EXPECT_TRUE(Task_GetDictionaryArgument(task, "json", target));
  EXPECT_EQ(ToJSON(target), R"({"k":"v","n":[1]})");
  // Checked before the broken text is read, so the single error counted below can only come from
  // that read.
  EXPECT_FALSE(Task_HasError(task, nullptr));
  Dictionary_Reset(target);
  EXPECT_FALSE(Task_GetDictionaryArgument(task, "broken", target));
  EXPECT_EQ(Task_GetErrorCount(task), 1);
  EXPECT_TRUE(Task_GetError(task, 0)->starts_with("Json_Error_"));
  EXPECT_FALSE(Task_GetDictionaryArgument(task, "absent", target));
  Dictionary_Release(&target);
}

// Plain text where a signature is required is refused; "authenticate"
// false or absent reads plain JSON.
TEST(TaskArgsTest, JSONTextThatMustBeSignedIsRefused) {
  struct Case {
    const char* definition;
    bool accepted;
  } cases[] = {
      {R"({"json": "{\"k\": 1}"})", true},
      {R"({"json": "{\"k\": 1}", "authenticate": false})", true},
      {R"({"json": "{\"k\": 1}", "authenticate": "{lower:TRUE}"})", false},
      {R"({"json": "{\"k\": 1}", "authenticate": false, "store": "app"})", false},
  };
  // "{lower:TRUE}" shows that the flag is expanded before it is tested. A "store" argument demands
  // a signature even when "authenticate" is false.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.definition);
    TestTask task("t", c.definition);
    void* target = Dictionary_Create();
    EXPECT_EQ(Task_GetDictionaryArgument(task, "json", target), c.accepted);
    EXPECT_EQ(Dictionary_ContainsKey(target, "k"), c.accepted);
    EXPECT_EQ(Task_GetErrorCount(task), c.accepted ? 0 : 1);
    if (!c.accepted) {
      EXPECT_TRUE(Task_GetError(task, 0)->starts_with("Json_Error_"));
    }
    Dictionary_Release(&target);
  }
}

// Collects pairs as "key=value" for OnPair. The default limit of 100 is far above the pairs used
// here, so only a test that lowers it stops early.
struct Pairs {
  std::vector<std::string> seen;
  int stopAfter = 100;
};

// Returns false once stopAfter pairs are stored, which ends the enumeration. With stopAfter 1 the
// first pair makes the size 1, and 1 < 1 is false. An item without text is recorded as "-".
bool OnPair(void* user, const char* key, void* container, void* item) {
  auto* pairs = static_cast<Pairs*>(user);
  const char* text = nullptr;
  int length = 0;
  std::string value = Dictionary_ItemGetBufferPtr(container, item, &text, &length) ? std::string(text, length) : "-";
  pairs->seen.push_back(std::string(key) + "=" + value);
  return static_cast<int>(pairs->seen.size()) < pairs->stopAfter;
}

TEST(TaskArgsTest, KeyValuePairs) {
  {
    // A filled "keyValuePairs" wins over "key" and "value", so "k=v" is not seen. Keys are
    // expanded, and the number 2 arrives as text.
    TestTask task("t", R"({"keyValuePairs": {"{lower:A}": "{x}", "b": 2}, "key": "k", "value": "v"})");
    EXPECT_TRUE(Task_HasKeyValuePairs(task));
    Pairs pairs;
    EXPECT_TRUE(Task_EnumerateKeyValuePairs(task, &pairs, OnPair));
    EXPECT_EQ(pairs.seen, (std::vector<std::string>{"a={x}", "b=2"}));
    Pairs first{{}, 1};
    // Stopping early also returns false, so the result alone can't tell a stopped enumeration from
    // a task without pairs.
    EXPECT_FALSE(Task_EnumerateKeyValuePairs(task, &first, OnPair));
    EXPECT_EQ(first.seen.size(), 1u);
  }
  {
    // An empty "keyValuePairs" falls back to the single "key" and "value". The key is expanded and
    // a null value counts as "null".
    TestTask task("t", R"({"keyValuePairs": {}, "key": "{lower:K}", "value": null})");
    Pairs pairs;
    EXPECT_TRUE(Task_EnumerateKeyValuePairs(task, &pairs, OnPair));
    EXPECT_EQ(pairs.seen, std::vector<std::string>{"k=null"});
  }
  {
    // A key with no value at all is not a pair, unlike the null value above.
    TestTask task("t", R"({"key": "k"})");
    EXPECT_FALSE(Task_HasKeyValuePairs(task));
    Pairs pairs;
    EXPECT_FALSE(Task_EnumerateKeyValuePairs(task, &pairs, OnPair));
    EXPECT_TRUE(pairs.seen.empty());
  }
}

}  // namespace
