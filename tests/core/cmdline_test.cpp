// ctest-labels: tsan
#include "core/cmdline.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "core/switches.h"

namespace {

std::vector<std::string> Fields(const char* text) {
  core::Arguments args(text);
  std::vector<std::string> out;
  for (int i = 0; i < args.Count(); ++i) {
    out.emplace_back(args.Array()[i]);
    EXPECT_EQ(CommandLine_GetField(text, i), out.back()) << text << " #" << i;
  }
  EXPECT_EQ(args.Array()[args.Count()], nullptr);
  EXPECT_EQ(CommandLine_GetFieldCount(text), args.Count()) << text;
  EXPECT_EQ(CommandLine_GetField(text, args.Count()), std::nullopt) << text;
  return out;
}

using V = std::vector<std::string>;

TEST(CommandLineTest, FieldScanner) {
  struct Case {
    const char* text;
    V fields;
  } cases[] = {
      {"a  \"b c\" d", {"a", "b c", "d"}},
      {"", {}},
      {"   ", {}},
      {"a b  ", {"a", "b"}},
      {"\ta\nb\r c ", {"a", "b", "c"}},
      {"'single quoted' x", {"single quoted", "x"}},
      {"--skin=\"/a b/c\" x", {"--skin=\"/a b/c\"", "x"}},
      {"--skin='/a b' x", {"--skin='/a b'", "x"}},
      {"x=\"a \\\" b\"y z", {"x=\"a \\\" b\"", "y", "z"}},  // after the quote a new field
      {"\"a\"b", {"a", "b"}},
      {"\"\" x", {"", "x"}},
      {"\"unterminated b", {"unterminated b"}},
      {"--v=\"unterminated b", {"--v=\"unterminated b"}},
      {"'a\\'b' c", {"a\\'b", "c"}},  // single quotes keep their escapes
      {"\"a\\\\\" b", {"a\\", "b"}},  // an escaped backslash escapes nothing further
      {"\"a\\\"b\"", {"a\"b"}},
      {"\"$HOME \\$HOME \\n\"", {"$HOME $HOME \\n"}},
      {"plain\\\"x", {"plain\\\"x"}},
      {"é ü", {"é", "ü"}},
  };
  for (const Case& c : cases) EXPECT_EQ(Fields(c.text), c.fields) << c.text;
}

TEST(CommandLineTest, FieldBoundary) {
  const char* text = "a b  ";
  int count = -7;
  const char* start = nullptr;
  const char* end = nullptr;
  EXPECT_FALSE(CommandLine_GetFieldBoundary(text, 2, &count, &start, &end));
  EXPECT_EQ(count, 2);
  EXPECT_EQ(end, text + strlen(text));
  EXPECT_TRUE(CommandLine_GetFieldBoundary(text, 1, &count, &start, &end));
  EXPECT_EQ(std::string(start, end), "b");

  count = -7;
  EXPECT_FALSE(CommandLine_GetFieldBoundary("", 0, &count, &start, &end));
  EXPECT_EQ(count, -7);
  EXPECT_EQ(end, nullptr);
  EXPECT_FALSE(CommandLine_GetFieldBoundary("   ", 0, &count, &start, &end));
  EXPECT_EQ(count, 0);

  const char* quoted = "x \"b c\" --k=\"v w\" 'tail";
  EXPECT_TRUE(CommandLine_GetFieldBoundary(quoted, 1, &count, &start, &end));
  EXPECT_EQ(std::string(start, end), "b c");
  EXPECT_TRUE(CommandLine_GetFieldBoundary(quoted, 2, &count, &start, &end));
  EXPECT_EQ(std::string(start, end), "--k=\"v w\"");
  EXPECT_TRUE(CommandLine_GetFieldBoundary(quoted, 3, &count, &start, &end));
  EXPECT_EQ(std::string(start, end), "tail");
  EXPECT_EQ(count, 4);
  EXPECT_FALSE(CommandLine_GetFieldBoundary(quoted, 9999, &count, &start, &end));
  EXPECT_EQ(count, 4);
}

TEST(CommandLineTest, IsFieldSet) {
  struct Case {
    const char* text;
    bool set;
  } cases[] = {
      {"--debug", true},         {"x --debug=1 y", true}, {"--debugfile", false},
      {"-debug", false},         {"--Debug", false},      {"debug", false},
      {"\"--debug x\"", true},   {"", false},             {"--debu", false},
      {"--debugfile --debug", true},
  };
  for (const Case& c : cases) EXPECT_EQ(CommandLine_IsFieldSet(c.text, switches::kDebug), c.set) << c.text;
}

TEST(CommandLineTest, GetFieldByName) {
  EXPECT_EQ(CommandLine_GetFieldByName("--debug", "debug"), std::nullopt);
  EXPECT_EQ(CommandLine_GetFieldByName("--debug=1", "debug"), "1");
  EXPECT_EQ(CommandLine_GetFieldByName("--debug=", "debug"), "");
  EXPECT_EQ(CommandLine_GetFieldByName("--debugfile=1", "debug"), std::nullopt);
  EXPECT_EQ(CommandLine_GetFieldByName("--x=1 --x=2", "x", 0), "1");
  EXPECT_EQ(CommandLine_GetFieldByName("--x=1 --x=2", "x", 1), "2");
  EXPECT_EQ(CommandLine_GetFieldByName("--x=1 --x=2", "x", 2), std::nullopt);
  EXPECT_EQ(CommandLine_GetFieldByName("--x=1", "x", -1), std::nullopt);
  EXPECT_EQ(CommandLine_GetFieldByName("a --skin=\"/a b/c\" d", switches::kSkin), "/a b/c");
  EXPECT_EQ(CommandLine_GetFieldByName("--skin='/a b'", switches::kSkin), "/a b");
  EXPECT_EQ(CommandLine_GetFieldByName("--v=\"a\\\"b\\$c\\\\d\\`e\\nf\"", "v"), "a\"b$c\\d`e\\nf");
  EXPECT_EQ(CommandLine_GetFieldByName("--v='a\\\"b'", "v"), "a\\\"b");  // no escapes in single quotes
  EXPECT_EQ(CommandLine_GetFieldByName("--v=a=b", "v"), "a=b");
}

TEST(CommandLineTest, FieldNameAndValue) {
  struct Case {
    const char* argument;
    const char* name;
    const char* value;
  } cases[] = {
      {"-debug", "", ""},
      {"x-debug", "", ""},
      {"--", "", ""},
      {"--proxy-wpad=1", "proxy-wpad", "1"},
      {"--debug", "debug", ""},
      {"--skin=\"/a b\"", "skin", "/a b"},
      {"--k=v=w", "k", "v=w"},
      {"--k v", "k", ""},
      {"-k=v", "", "v"},
      {"plain=\"q\\$\"", "", "q$"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CommandLine_GetFieldName(c.argument), c.name) << c.argument;
    EXPECT_EQ(CommandLine_GetFieldValue(c.argument), c.value) << c.argument;
  }
}

TEST(CommandLineTest, RemovalTable) {
  for (const char* name : {"append", "cmdline", "commit", "credits", "debug", "debugdir", "debugfile", "debugfileid",
                           "debugthread", "http1", "memoryreport", "memorytest", "memorytracking", "perday",
                           "perprocess", "proxy", "proxy-wpad", "session", "verbose", "window"})
    EXPECT_TRUE(core::ShouldRemoveSwitch(name)) << name;
  for (const char* name : {"Verbose", "memorycrt", "", "debugx", "skin", "devtools", "disablesecurity", "proxy-"})
    EXPECT_FALSE(core::ShouldRemoveSwitch(name)) << name;

  // Forwarding a second start: the table's switches are dropped by name.
  const char* argv[] = {"/opt/k/app", "--verbose=*", "--skin=x", "--proxy-wpad", "--Verbose", "url"};
  std::vector<std::string> kept;
  for (const char* argument : argv)
    if (!core::ShouldRemoveSwitch(CommandLine_GetFieldName(argument))) kept.emplace_back(argument);
  EXPECT_EQ(kept, (V{"/opt/k/app", "--skin=x", "--Verbose", "url"}));
}

TEST(CommandLineTest, BuildScansBackExactly) {
  const std::vector<std::string> awkward = {
      "/opt/k/app",  "plain",      "with blank",  "",          "tab\there",   "new\nline",  "quote\"inside",
      "\"leading",   "'single'",   "'",           "\"",        "back\\slash", "ends\\",     "\\\"",
      "$HOME",       "`cmd`",      "\\$x",        "a=b",       "--skin=/a b", "--x=\"q\"",  "--y='q'",
      "\"a\" --debug \"b\"",       "é ü",         "  ",        "\\n",         "x=\"",       "--k=a\\\"b c",
  };
  std::vector<const char*> argv;
  for (const std::string& a : awkward) argv.push_back(a.c_str());
  const std::string text = CommandLine_Build(static_cast<int>(argv.size()), argv.data());
  ASSERT_EQ(CommandLine_GetFieldCount(text.c_str()), static_cast<int>(awkward.size())) << text;
  for (size_t i = 0; i < awkward.size(); ++i)
    EXPECT_EQ(CommandLine_GetField(text.c_str(), static_cast<int>(i)), awkward[i]) << text;
  EXPECT_FALSE(CommandLine_IsFieldSet(text.c_str(), switches::kDebug)) << text;
  EXPECT_EQ(CommandLine_GetFieldByName(text.c_str(), switches::kSkin), "/a b");
  EXPECT_EQ(CommandLine_GetFieldByName(text.c_str(), "x"), "q");
  EXPECT_EQ(CommandLine_GetFieldByName(text.c_str(), "k"), "a\\\"b c");

  const char* simple[] = {"app", "--debug", "a b"};
  EXPECT_EQ(CommandLine_Build(3, simple), "app --debug \"a b\"");
  EXPECT_EQ(CommandLine_Build(0, nullptr), "");
}

TEST(CommandLineTest, ArgumentVectors) {
  EXPECT_EQ(core::Arguments(-1, nullptr).Count(), 0);
  const char* argv[] = {"a", "b c"};
  core::Arguments args(2, argv);
  core::Arguments more("d \"e f\"");
  args.Append(std::move(more));
  ASSERT_EQ(args.Count(), 4);
  EXPECT_STREQ(args.Array()[1], "b c");
  EXPECT_STREQ(args.Array()[3], "e f");
  EXPECT_EQ(args.Array()[4], nullptr);
  EXPECT_EQ(more.Count(), 0);
  EXPECT_EQ(more.Array()[0], nullptr);
  core::Arguments moved(std::move(args));
  EXPECT_STREQ(moved.Array()[0], "a");
  EXPECT_EQ(args.Array()[0], nullptr);
}

class ProcessCommandLineTest : public testing::Test {
 protected:
  void SetUp() override { CommandLine_Init(3, kArgv); }
  void TearDown() override { CommandLine_Remove(); }
  static constexpr const char* kArgv[] = {"/opt/k/app", "--debug", "--skin=/a b"};
};

TEST_F(ProcessCommandLineTest, TextAndVector) {
  EXPECT_EQ(CommandLine_Get(), "/opt/k/app --debug \"--skin=/a b\"");
  EXPECT_EQ(CommandLine_GetFieldCount(nullptr), 3);
  EXPECT_TRUE(CommandLine_IsFieldSet(nullptr, switches::kDebug));
  EXPECT_FALSE(CommandLine_IsFieldSet(nullptr, switches::kVerbose));
  EXPECT_EQ(CommandLine_GetField(nullptr, 0), "/opt/k/app");
  EXPECT_EQ(CommandLine_GetField(nullptr, 2), "--skin=/a b");
  EXPECT_EQ(CommandLine_GetField(nullptr, 3), std::nullopt);
  EXPECT_EQ(CommandLine_GetField(nullptr, -1), std::nullopt);
  // Each argument is scanned on its own: the value ends at the blank.
  EXPECT_EQ(CommandLine_GetFieldByName(nullptr, switches::kSkin), "/a");
  EXPECT_EQ(CommandLine_GetFieldByName(CommandLine_Get().c_str(), switches::kSkin), "/a b");
  EXPECT_EQ(CommandLine_GetFieldByName(nullptr, switches::kDebug), std::nullopt);

  const char* start = nullptr;
  const char* end = nullptr;
  int count = 0;
  ASSERT_TRUE(CommandLine_GetFieldBoundary(nullptr, 1, &count, &start, &end));
  EXPECT_EQ(std::string(start, end), "--debug");

  const auto [argc, argv] = core::Arguments::Get();
  ASSERT_EQ(argc, 3);
  EXPECT_STREQ(argv[1], "--debug");
  EXPECT_EQ(argv[3], nullptr);
  const auto [n, rest] = *core::CommandLine(nullptr);
  ASSERT_EQ(n, 2);
  EXPECT_STREQ(rest[0], "--debug");
  EXPECT_EQ(rest[2], nullptr);
}

TEST_F(ProcessCommandLineTest, AppendGrowsBoth) {
  const auto [oldCount, oldArray] = core::Arguments::Get();
  const std::string text = CommandLine_Append("--x=1 \"y z\"");
  EXPECT_EQ(text, "/opt/k/app --debug \"--skin=/a b\" --x=1 \"y z\"");
  EXPECT_EQ(CommandLine_Get(), text);
  EXPECT_EQ(CommandLine_Append("  "), text + "   ");
  EXPECT_EQ(CommandLine_Append("w"), text + "   w");  // no blank after a trailing blank
  const auto [argc, argv] = core::Arguments::Get();
  ASSERT_EQ(argc, 6);
  EXPECT_STREQ(argv[3], "--x=1");
  EXPECT_STREQ(argv[4], "y z");
  EXPECT_STREQ(argv[5], "w");
  EXPECT_EQ(argv[6], nullptr);
  EXPECT_EQ(CommandLine_GetFieldByName(nullptr, "x"), "1");
  // A vector handed out earlier stays readable.
  EXPECT_EQ(oldCount, 3);
  EXPECT_STREQ(oldArray[2], "--skin=/a b");
}

TEST(CommandLineSingleTest, ShortVectorHasNoArguments) {
  const char* argv[] = {"/opt/k/app"};
  CommandLine_Init(1, argv);
  const auto [n, rest] = *core::CommandLine(nullptr);
  EXPECT_EQ(n, 0);
  EXPECT_EQ(rest[0], nullptr);
  CommandLine_Remove();
  EXPECT_EQ(CommandLine_Get(), "");
  EXPECT_EQ(CommandLine_GetField(nullptr, 0), std::nullopt);
  EXPECT_EQ(core::Arguments::Get().first, 0);
}

TEST_F(ProcessCommandLineTest, AppendWhileOtherThreadsRead) {
  std::atomic<bool> done{false};
  std::vector<std::thread> readers;
  for (int r = 0; r < 3; ++r) {
    readers.emplace_back([&] {
      while (!done.load()) {
        const std::string text = CommandLine_Get();
        EXPECT_EQ(text.rfind("/opt/k/app --debug", 0), 0u);
        EXPECT_EQ(CommandLine_GetField(nullptr, 1), "--debug");
        EXPECT_TRUE(CommandLine_IsFieldSet(nullptr, switches::kDebug));
        const auto [argc, argv] = core::Arguments::Get();
        ASSERT_GE(argc, 3);
        EXPECT_STREQ(argv[0], "/opt/k/app");
        EXPECT_EQ(argv[argc], nullptr);
      }
    });
  }
  for (int i = 0; i < 200; ++i) CommandLine_Append("--n=1");
  done = true;
  for (std::thread& t : readers) t.join();
  EXPECT_EQ(core::Arguments::Get().first, 203);
  EXPECT_EQ(CommandLine_GetFieldByName(nullptr, "n", 199), "1");
  EXPECT_EQ(CommandLine_GetFieldByName(nullptr, "n", 200), std::nullopt);
}

TEST(CommandLineDeathTest, Misuse) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const char* argv[] = {"app"};
  EXPECT_DEATH(
      {
        CommandLine_Init(1, argv);
        CommandLine_Init(1, argv);
      },
      "ABORT - Assertion failed \\(!g_args\\) Command line already initialized");
  EXPECT_DEATH(CommandLine_Remove(), "ABORT - Assertion failed \\(g_args\\) Command line not initialized");
  EXPECT_DEATH(CommandLine_Append("x"), "Command line not initialized");
  EXPECT_DEATH(CommandLine_Append(nullptr), "ABORT - Pointer is NULL");
  EXPECT_DEATH(core::Arguments(static_cast<const char*>(nullptr)), "ABORT - Pointer is NULL");
}

}  // namespace
