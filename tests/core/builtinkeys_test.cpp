#include "core/builtinkeys.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <sstream>
#include <string>
#include <utility>

#include "core/cmdline.h"
#include "core/expand.h"
#include "core/platform_path.h"
#include "core/shell.h"
#include "core/sysinfo.h"

namespace {

std::string Expand(const std::string& text) { return String_Expand(text, nullptr, nullptr); }

using Cases = std::initializer_list<std::pair<const char*, const char*>>;

void ExpectAll(Cases cases) {
  for (const auto& [text, expected] : cases) EXPECT_EQ(Expand(text), expected) << text;
}

// A key answered by the caller, to see whether a built-in declines it.
bool Caller(void*, const char* key, const char* args, std::ostream& out) {
  out << "caller(" << key << ":" << args << ")";
  return true;
}

TEST(BuiltinKeys, StringFunctions) {
  ExpectAll({
      {"{copy:a,b}", "a,b"},
      {"{upper:abc-é}", "ABC-é"},
      {"{LOWER:ABC}", "abc"},
      {"{capitalize:hello}", "Hello"},
      {"{capitalize:}", ""},
      {"{uncapitalize:Hello}", "hello"},
      {"{trim:  a b  }", "a b"},
      {"{trim:xy,xyaxbyx}", "axb"},
      {"{trim:x,xxx}", ""},
      {"{substring:0,2,abcdef}", "ab"},
      {"{substring:2,-1,abcdef}", "cdef"},
      {"{substring:6,8,abcdef}", ""},
      {"{substring:2,100,abcdef}", "cdef"},
      {"{substring:3,1,abcdef}", ""},
      {"{substring:-1,2,abcdef}", ""},
      {"{subString:0,2,abc,def}", "ab"},
      {"{subCopy:1,3}", ""},
      {"{limit:3,abcdef}", "abc"},
      {"{limit:10,abc}", "abc"},
      {"{limit:-1,abc}", "abc"},
      {"{limit:2abc}", "ab"},
      {"{replace:a,xy,banana}", "bxynxynxy"},
      {"{replace:,x,banana}", "banana"},
      {"{replace:a}", ""},
      {"{indexOf:na,banana}", "2"},
      {"{lastIndexOf:na,banana}", "4"},
      {"{indexOf:x,banana}", "-1"},
      {"{equals:a,a}", "1"},
      {"{equals:a,A}", "0"},
      {"{if:yes,one,two}", "one"},
      {"{if:maybe,one,two}", "two"},
      {"{if:0,one}", ""},
      {"{if:true,one,two,three}", "one"},
      {"{toHex:AB}", "4142"},
      {"{fromHex:414243}", "ABC"},
      {"{int64ToHex:1}", "0100000000000000"},
      {"{int32ToHex:255}", "FF00000000000000"},
      {"{int64ToHex:-1}", "FFFFFFFFFFFFFFFF"},
      {"{uInt64ToHex:0xFFFFFFFFFFFFFFFF}", "FFFFFFFFFFFFFFFF"},
  });
  EXPECT_EQ(Expand("{guid}").size(), 32u);
  EXPECT_EQ(Expand("{guid}").find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(Expand("{guid}"), Expand("{guid}"));
  EXPECT_EQ(Expand("{random}").size(), 120u);
}

TEST(BuiltinKeys, Comparisons) {
  ExpectAll({
      {"{int64Compare:10,>=,9}", "1"},
      {"{int64Compare:1,<>,2}", "0"},
      {"{int64Compare:0x10,==,16}", "1"},
      {"{int64Compare:010,=,8}", "1"},
      {"{int64Compare:-5,<,-4}", "1"},
      {"{int64Compare:99999999999999999999,=,9223372036854775807}", "1"},
      {"{versionCompare:1.10,>,1.9}", "1"},
      {"{versionCompare:1.2.3,=,1.2.3}", "1"},
      {"{versionCompare:x,>,1.0}", ""},
      // Unsigned numbers compare as unsigned: 2^64-1 is the largest.
      {"{uInt64Compare:0xFFFFFFFFFFFFFFFF,<,1}", "0"},
      {"{uInt64Compare:0xFFFFFFFFFFFFFFFF,>,0x7FFFFFFFFFFFFFFF}", "1"},
      {"{uInt64Compare:9223372036854775808,>=,9223372036854775807}", "1"},
  });
}

TEST(BuiltinKeys, Arithmetic) {
  ExpectAll({
      {"{math:mul,6,7}", "42"},
      {"{add:2,3}", "5"},
      {"{Addition:2,3}", "5"},
      {"{subtract:2,3}", "-1"},
      {"{multiply:-4,5}", "-20"},
      {"{Divide:7,2}", "3"},
      {"{div:-7,2}", "-3"},
      {"{mod:-7,3}", "-1"},
      {"{div:7,0}", "Infinity"},
      {"{mod:7,0}", "NaN"},
      {"{math:modulo,7,4}", "3"},
      // Overflow wraps in two's complement.
      {"{add:9223372036854775807,1}", "-9223372036854775808"},
      {"{mul:4611686018427387904,4}", "0"},
      {"{sub:-9223372036854775808,1}", "9223372036854775807"},
      // The one quotient that does not fit wraps too, instead of trapping.
      {"{div:-9223372036854775808,-1}", "-9223372036854775808"},
      {"{mod:-9223372036854775808,-1}", "0"},
      {"{math:div,-9223372036854775808,-1}", "-9223372036854775808"},
  });
  // Declined: left in the text.
  ExpectAll({{"{math:add,1}", "{math:add,1}"}, {"{math:pow,2,3}", "{math:pow,2,3}"}, {"{add:1}", "{add:1}"}});

  // Keys that only begin like an operation stay the caller's.
  EXPECT_EQ(String_Expand("{subFolder:a,b}", nullptr, Caller), "caller(subFolder:a,b)");
  EXPECT_EQ(String_Expand("{modName:1,2}", nullptr, Caller), "caller(modName:1,2)");
  EXPECT_EQ(String_Expand("{addressOf:1,2}", nullptr, Caller), "caller(addressOf:1,2)");
  EXPECT_EQ(String_Expand("{divide:8,2}", nullptr, Caller), "4");
}

// python3's datetime is the reference of the UTC calendar.
TEST(BuiltinKeys, TimeStamps) {
  EXPECT_EQ(Expand("{timeStamp:0}"), "19700101000000");
  const long long samples[] = {951782400, 1234567890, 4102444799};
  for (const long long seconds : samples) {
    const std::string command =
        "/usr/bin/python3 -c \"import datetime;print(datetime.datetime.fromtimestamp(" + std::to_string(seconds) +
        ", datetime.timezone.utc).strftime('%Y%m%d%H%M%S'))\"";
    FILE* p = popen(command.c_str(), "r");
    ASSERT_NE(p, nullptr);
    char line[64] = {};
    ASSERT_NE(std::fgets(line, sizeof line, p), nullptr);
    pclose(p);
    std::string expected = line;
    expected.pop_back();
    EXPECT_EQ(Expand("{timeStamp:" + std::to_string(seconds) + "}"), expected);
  }
  std::ostringstream out;
  EXPECT_FALSE(ExpandCore("timeStamp", "", out));
}

TEST(BuiltinKeys, CommandLineIsQuoted) {
  const char* argv[] = {"/opt/kethra/kethralauncher", "--skin=/tmp/my skin", "--proxy=http://p:8080", "a\"b"};
  CommandLine_Init(4, argv);
  EXPECT_EQ(Expand("{commandLine:proxy}"), "http://p:8080");
  EXPECT_EQ(Expand("{commandLine:missing}"), "");
  const std::string line = Expand("{commandLine}");
  // The text scans back as the same three arguments.
  ASSERT_EQ(CommandLine_GetFieldCount(line.c_str()), 3) << line;
  EXPECT_EQ(CommandLine_GetField(line.c_str(), 0), "--skin=/tmp/my skin");
  EXPECT_EQ(CommandLine_GetField(line.c_str(), 2), "a\"b");
  CommandLine_Remove();
}

TEST(BuiltinKeys, PlatformFacts) {
  EXPECT_EQ(Expand("{temp}"), Platform_GetSpecialPath(core::special_path::kTemp));
  EXPECT_EQ(Expand("{TEMP}"), Expand("{temp}"));
  EXPECT_FALSE(Expand("{temp}").empty());
  EXPECT_EQ(Expand("{temp:x}"), "{temp:x}");
  EXPECT_EQ(Expand("{userHome}"), Platform_GetSpecialPath(core::special_path::kUserHome));
  EXPECT_EQ(Expand("{workingDirectory}"), Platform_GetSpecialPath(core::special_path::kWorkingDirectory));

  EXPECT_EQ(Expand("{processId}"), std::to_string(getpid()));
  EXPECT_EQ(Expand("{cpuCount}"), std::to_string(sysconf(_SC_NPROCESSORS_ONLN)));
  EXPECT_EQ(Expand("{moduleElevated}"), geteuid() == 0 ? "1" : "0");
  EXPECT_EQ(Expand("{moduleBitness}"), "64");
  EXPECT_EQ(Expand("{systemBitness}"), "64");
  EXPECT_EQ(Expand("{libraryExtension}"), "so");
  EXPECT_EQ(Expand("{libraryPrefix}"), "lib");
  EXPECT_EQ(Expand("{bundleSuffix}"), "");
  EXPECT_EQ(Expand("{toolSuffix}"), "");
  EXPECT_EQ(Expand("{moduleArchitecture}"), "x86");
  EXPECT_EQ(Expand("{moduleDistribution}"), "linux64");
  EXPECT_EQ(Expand("{systemShortName}"), "linux");
  EXPECT_EQ(Expand("{systemName}"), Platform_GetName());
  EXPECT_EQ(Expand("{systemVersion}"), Platform_GetVersion());
  EXPECT_EQ(Expand("{directXVersion}"), "");
  EXPECT_EQ(Expand("{userName}"), Platform_GetUserName());
  EXPECT_EQ(Expand("{moduleFileName}"), "core_builtinkeys_test");
  EXPECT_EQ(Expand("{moduleFileTitle}"), "core_builtinkeys_test");
  EXPECT_EQ(Expand("{diskSpace:/}").find_first_not_of("0123456789"), std::string::npos);
  EXPECT_EQ(Expand("{diskImage:/}"), "{diskImage:/}");

  int64_t memory = 0;
  ASSERT_TRUE(Platform_GetSystemMemory(&memory));
  EXPECT_EQ(Expand("{systemMemory}"), std::to_string(memory));
}

TEST(BuiltinKeys, Environment) {
  ASSERT_TRUE(Platform_UnsetEnvironmentVariable("KL_NO_SUCH_VARIABLE"));
  ExpectAll({
      {"{env:KL_NO_SUCH_VARIABLE,fallback}", "fallback"},
      {"{env:KL_NO_SUCH_VARIABLE,}", ""},
      {"{env:KL_NO_SUCH_VARIABLE}", "{env:KL_NO_SUCH_VARIABLE}"},
  });
  ASSERT_TRUE(Platform_SetEnvironmentVariable("KL_BUILTIN_TEST", "v,1"));
  EXPECT_EQ(Expand("{env:KL_BUILTIN_TEST,fallback}"), "v,1");
  Platform_UnsetEnvironmentVariable("KL_BUILTIN_TEST");
}

TEST(BuiltinKeys, VideoCardListsFollowTheCards) {
  std::string memory;
  std::string types;
  int64_t bytes = 0;
  for (int i = 0; Platform_GetVideoCardMemory(i, &bytes); ++i) {
    memory += (i ? "," : "") + std::to_string(bytes);
    types += (i ? "," : "") + Platform_GetVideoCardType(i);
  }
  EXPECT_EQ(Expand("{videoCardMemoryList}"), memory);
  EXPECT_EQ(Expand("{videoCardTypeList}"), types);
  if (memory.empty()) {
    EXPECT_EQ(Expand("{videoCardMemory:0}"), "{videoCardMemory:0}");
  }
}

TEST(BuiltinKeys, DeclinesUnknownKeys) {
  std::ostringstream out;
  EXPECT_FALSE(ExpandPlatform("nothing", "", out));
  EXPECT_FALSE(ExpandBasic("nothing", "", out));
  EXPECT_FALSE(ExpandMath("nothing", "1,2", out));
  EXPECT_FALSE(ExpandMath("add", "", out));
  EXPECT_FALSE(ExpandCore("nothing", "", out));
  EXPECT_FALSE(ExpandBasic("limit", "", out));
  EXPECT_FALSE(ExpandBasic("if", "", out));
  EXPECT_FALSE(ExpandBasic("indexOf", "", out));
  EXPECT_FALSE(ExpandBasic("int64Compare", "", out));
  EXPECT_EQ(out.str(), "");
}

}  // namespace
