#include "core/builtinkeys.h"

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/cmdline.h"
#include "core/path.h"
#include "core/platform_file.h"
#include "core/platform_path.h"
#include "core/shell.h"
#include "core/str.h"
#include "core/sysinfo.h"
#include "core/time.h"

namespace {

constexpr size_t npos = std::string_view::npos;

bool Is(std::string_view key, std::string_view name) { return core::StringCaseEqualTo()(key, name); }

bool StartsWith(std::string_view key, std::string_view prefix) {
  return key.size() >= prefix.size() && Is(key.substr(0, prefix.size()), prefix);
}

// Fields split at commas; the last one takes the rest, commas included.
std::vector<std::string_view> Fields(std::string_view args, size_t count) {
  std::vector<std::string_view> fields;
  while (fields.size() + 1 < count) {
    const size_t comma = args.find(',');
    if (comma == npos) break;
    fields.push_back(args.substr(0, comma));
    args.remove_prefix(comma + 1);
  }
  fields.push_back(args);
  return fields;
}

// The magnitude of a number as strtoll and strtoull read it with base 0
// (blanks, a sign, "0x" hexadecimal, a leading 0 octal; reading stops at the
// first character that does not belong), in the C locale whatever the
// process's locale is.
struct Number {
  uint64_t magnitude = 0;
  bool negative = false;
  bool overflow = false;
  size_t used = 0;  // characters read
};

Number ReadNumber(std::string_view text) {
  Number n;
  size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || (text[i] >= '\t' && text[i] <= '\r'))) ++i;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) n.negative = text[i++] == '-';
  const auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'z') return c - 'a' + 10;
    if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
    return 99;
  };
  unsigned base = 10;
  if (i < text.size() && text[i] == '0') {
    if (i + 2 < text.size() && (text[i + 1] == 'x' || text[i + 1] == 'X') && digit(text[i + 2]) < 16) {
      base = 16;
      i += 2;
    } else {
      base = 8;
    }
  }
  for (; i < text.size(); ++i) {
    const int d = digit(text[i]);
    if (d >= static_cast<int>(base)) break;
    if (n.magnitude > (std::numeric_limits<uint64_t>::max() - static_cast<unsigned>(d)) / base) n.overflow = true;
    n.magnitude = n.magnitude * base + static_cast<unsigned>(d);
  }
  n.used = i;
  return n;
}

int64_t ToInt64(std::string_view text) {
  const Number n = ReadNumber(text);
  constexpr uint64_t kMaxPositive = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  if (!n.negative) return n.overflow || n.magnitude > kMaxPositive ? std::numeric_limits<int64_t>::max()
                                                                    : static_cast<int64_t>(n.magnitude);
  if (n.overflow || n.magnitude > kMaxPositive + 1) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(0 - n.magnitude);
}

uint64_t ToUInt64(std::string_view text) {
  const Number n = ReadNumber(text);
  if (n.overflow) return std::numeric_limits<uint64_t>::max();
  return n.negative ? 0 - n.magnitude : n.magnitude;
}

template <typename T>
std::optional<bool> Compare(T a, std::string_view op, T b) {
  if (op == ">") return a > b;
  if (op == "<") return a < b;
  if (op == ">=") return a >= b;
  if (op == "<=") return a <= b;
  if (op == "=" || op == "==") return a == b;
  return std::nullopt;
}

void WriteBool(std::ostream& out, bool value) { out << (value ? '1' : '0'); }

void WriteLittleEndianHex(std::ostream& out, uint64_t value) {
  uint8_t bytes[8];
  for (int i = 0; i < 8; ++i) bytes[i] = static_cast<uint8_t>(value >> (8 * i));
  out << String_ConvertToHex(bytes, sizeof bytes, false);
}

using SpecialPathMap =
    std::unordered_map<std::string, SpecialPathType, core::StringCaseHash, core::StringCaseEqualTo>;

const SpecialPathMap& SpecialPaths() {
  namespace sp = core::special_path;
  static const SpecialPathMap kSpecialPaths = {
      {"adminTemp", sp::kAdminTemp},
      {"commonAppData", sp::kCommonAppData},
      {"commonDesktop", sp::kCommonDesktop},
      {"commonStartMenu", sp::kCommonStartMenu},
      {"moduleAppDirectory", sp::kModuleAppDirectory},
      {"moduleAppPath", sp::kModuleAppPath},
      {"moduleDirectory", sp::kModuleDirectory},
      {"moduleDllDirectory", sp::kModuleDllDirectory},
      {"moduleDllPath", sp::kModuleDllPath},
      {"modulePath", sp::kModulePath},
      {"pipePath", sp::kPipePath},
      {"programFiles", sp::kProgramFiles},
      {"programFiles32", sp::kProgramFiles32},
      {"programFiles64", sp::kProgramFiles64},
      {"systemDirectory", sp::kSystemDirectory},
      {"systemDirectory64", sp::kSystemDirectory64},
      {"systemDrive", sp::kSystemDrive},
      {"temp", sp::kTemp},
      {"userAppData", sp::kUserAppData},
      {"userAppDataLow", sp::kUserAppDataLow},
      {"userAppDataRoaming", sp::kUserAppDataRoaming},
      {"userDesktop", sp::kUserDesktop},
      {"userDocuments", sp::kUserDocuments},
      {"userDownloads", sp::kUserDownloads},
      {"userHome", sp::kUserHome},
      {"userStartMenu", sp::kUserStartMenu},
      {"workingDirectory", sp::kWorkingDirectory},
  };
  return kSpecialPaths;
}

int CardIndex(std::string_view args) { return static_cast<int>(static_cast<long>(ToInt64(args))); }

void WriteCardList(std::ostream& out, bool memory) {
  std::string list;
  int64_t bytes = 0;
  for (int index = 0; Platform_GetVideoCardMemory(index, &bytes); ++index) {
    list += memory ? std::to_string(bytes) : Platform_GetVideoCardType(index);
    list += ',';
  }
  if (!list.empty()) list.pop_back();
  out << list;
}

// Math keys are whole operation names, so that a caller's key that merely
// begins with the same letters ("subFolder", "modName") stays the caller's.
bool IsMathKey(std::string_view key) {
  static constexpr std::string_view kNames[] = {
      "add", "addition", "sub", "subtract", "subtraction", "mul", "multiply", "multiplication",
      "div", "divide",   "division", "mod", "modulo", "modulus",
  };
  for (const std::string_view name : kNames)
    if (Is(key, name)) return true;
  return false;
}

}  // namespace

bool ExpandPlatform(const char* key, const char* args, std::ostream& out) {
  if (!key || !args) return false;
  const std::string_view k(key);
  const std::string_view a(args);
  if (a.empty()) {
    const SpecialPathMap& paths = SpecialPaths();
    if (const auto it = paths.find(k); it != paths.end()) {
      const std::string path = Platform_GetSpecialPath(it->second);
      if (path.empty()) return false;
      out << path;
      return true;
    }
  }
  const std::string modulePath = [&] {
    return Is(k, "moduleFileName") || Is(k, "moduleFileTitle") ? Platform_GetSpecialPath(core::special_path::kModulePath)
                                                               : std::string();
  }();

  if (Is(k, "bundleSuffix")) {
    out << "";  // an install folder carries no suffix
  } else if (Is(k, "cpuCount")) {
    int count = 0;
    if (!Platform_GetCPUCount(&count)) return false;
    out << count;
  } else if (Is(k, "cpuDescription")) {
    out << Platform_GetCPUDescription();
  } else if (Is(k, "cpuSpeed")) {
    int speed = 0;
    if (!Platform_GetCPUSpeed(&speed)) return false;
    out << speed;
  } else if (Is(k, "cpuVendor")) {
    out << Platform_GetCPUVendor();
  } else if (Is(k, "directXVersion")) {
    out << Platform_GetDirectXVersion();
  } else if (Is(k, "diskImage")) {
    const std::string image = Platform_GetDiskImageFromPath(args);
    if (image.empty()) return false;
    out << image;
  } else if (Is(k, "diskSpace")) {
    if (!a.empty()) out << Platform_GetFreeDiskSpace(args);
  } else if (Is(k, "env")) {
    const size_t comma = a.find(',');
    const std::string value = Platform_GetEnvironmentVariable(std::string(a.substr(0, comma)).c_str());
    if (!value.empty()) {
      out << value;
    } else {
      if (comma == npos) return false;
      out << a.substr(comma + 1);
    }
  } else if (Is(k, "libraryExtension")) {
    out << "so";
  } else if (Is(k, "libraryPrefix")) {
    out << "lib";
  } else if (Is(k, "moduleBitness")) {
    out << 64;
  } else if (Is(k, "moduleElevated")) {
    WriteBool(out, Platform_IsElevated());
  } else if (Is(k, "moduleFileName")) {
    if (modulePath.empty()) return false;
    std::string_view name(modulePath);
    name = name.substr(name.rfind('/') == npos ? 0 : name.rfind('/') + 1);
    name = name.substr(name.rfind('\\') == npos ? 0 : name.rfind('\\') + 1);
    out << name;
  } else if (Is(k, "moduleFileTitle")) {
    if (modulePath.empty()) return false;
    std::string_view name(modulePath);
    name = name.substr(name.rfind('/') == npos ? 0 : name.rfind('/') + 1);
    const size_t dot = name.rfind('.');
    if (dot != npos && dot + 1 < name.size()) name = name.substr(0, dot);
    out << name;
  } else if (Is(k, "moduleLogDirectory")) {
    out << Platform_GetModuleLogDirectory(nullptr);
  } else if (StartsWith(k, "moduleArch")) {
    out << "x86";
  } else if (StartsWith(k, "moduleDist")) {
    out << Platform_GetModuleDistribution();
  } else if (Is(k, "openGLVersion")) {
    out << Platform_GetOpenGLVersion();
  } else if (Is(k, "processId")) {
    out << Platform_GetCurrentProcessId();
  } else if (Is(k, "systemBitness")) {
    int bitness = 0;
    if (!Platform_GetSystemBitness(&bitness)) return false;
    out << bitness;
  } else if (Is(k, "systemMemory")) {
    int64_t bytes = 0;
    if (!Platform_GetSystemMemory(&bytes)) return false;
    out << bytes;
  } else if (Is(k, "systemName")) {
    out << Platform_GetName();
  } else if (Is(k, "systemShortName")) {
    out << Platform_GetShortName();
  } else if (Is(k, "systemVersion")) {
    out << Platform_GetVersion();
  } else if (Is(k, "toolSuffix")) {
    out << "";
  } else if (Is(k, "userISO3166CountryName")) {
    out << Platform_GetUserCountry();
  } else if (Is(k, "userISO639LangName")) {
    out << Platform_GetUserLang();
  } else if (Is(k, "userName")) {
    out << Platform_GetUserName();
  } else if (Is(k, "videoCardMemory")) {
    int64_t bytes = 0;
    if (!Platform_GetVideoCardMemory(CardIndex(a), &bytes)) return false;
    out << bytes;
  } else if (Is(k, "videoCardMemoryList")) {
    WriteCardList(out, true);
  } else if (Is(k, "videoCardType")) {
    out << Platform_GetVideoCardType(CardIndex(a));
  } else if (Is(k, "videoCardTypeList")) {
    WriteCardList(out, false);
  } else {
    return false;
  }
  return true;
}

bool ExpandBasic(const char* key, const char* args, std::ostream& out) {
  if (!key || !args) return false;
  const std::string_view k(key);
  const std::string_view a(args);

  if (Is(k, "copy")) {
    out << a;
  } else if (Is(k, "upper")) {
    out << StringUpper(a);
  } else if (Is(k, "lower")) {
    out << StringLower(a);
  } else if (Is(k, "capitalize") || Is(k, "uncapitalize")) {
    if (!a.empty()) out << (Is(k, "capitalize") ? core::AsciiUpper(a[0]) : core::AsciiLower(a[0])) << a.substr(1);
  } else if (Is(k, "trim")) {
    const size_t comma = a.find(',');
    if (comma == npos) {
      out << StringTrim(a);
    } else {
      const std::string_view set = a.substr(0, comma);
      std::string_view text = a.substr(comma + 1);
      const size_t first = text.find_first_not_of(set);
      if (first == npos) return true;
      text = text.substr(first, text.find_last_not_of(set) - first + 1);
      out << text;
    }
  } else if (Is(k, "limit")) {
    if (a.empty()) return false;
    // The count, then an optional comma, then the text.
    const int64_t n = ToInt64(a);
    std::string_view text = a.substr(ReadNumber(a).used);
    if (!text.empty() && text.front() == ',') text.remove_prefix(1);
    if (n >= 0 && static_cast<uint64_t>(n) < text.size()) text = text.substr(0, static_cast<size_t>(n));
    out << text;
  } else if (Is(k, "substring") || Is(k, "subCopy")) {
    const auto f = Fields(a, 3);
    if (f.size() < 3) return true;
    const int32_t start = static_cast<int32_t>(ToInt64(f[0]));
    int32_t end = static_cast<int32_t>(ToInt64(f[1]));
    const std::string_view text = f[2];
    const int64_t length = static_cast<int64_t>(text.size());
    if (end == -1 || end > length) end = static_cast<int32_t>(std::min<int64_t>(length, INT32_MAX));
    if (start < 0 || start >= length || end < start) return true;
    out << text.substr(static_cast<size_t>(start), static_cast<size_t>(end - start));
  } else if (Is(k, "replace")) {
    const auto f = Fields(a, 3);
    if (f.size() < 2) return true;
    std::string text(f.size() > 2 ? f[2] : std::string_view());
    // An empty find text would match everywhere: the text stays as it is.
    if (!f[0].empty()) StringReplace(text, f[0], f[1]);
    out << text;
  } else if (Is(k, "indexOf") || Is(k, "lastIndexOf")) {
    if (a.empty()) return false;
    const auto f = Fields(a, 2);
    if (f.size() < 2) return true;
    const size_t at = Is(k, "indexOf") ? f[1].find(f[0]) : f[1].rfind(f[0]);
    out << (at == npos ? int64_t{-1} : static_cast<int64_t>(at));
  } else if (Is(k, "equals")) {
    const auto f = Fields(a, 2);
    if (f.size() < 2) return true;
    WriteBool(out, f[0] == f[1]);
  } else if (Is(k, "if")) {
    if (a.empty()) return false;
    const auto f = Fields(a, 3);
    if (f.size() < 2) return true;
    if (String_DecodeBoolean(f[0]).value_or(false))
      out << f[1];
    else if (f.size() > 2)
      out << f[2];
  } else if (Is(k, "int64Compare") || Is(k, "uInt64Compare")) {
    if (a.empty()) return false;
    const auto f = Fields(a, 3);
    if (f.size() < 3) return true;
    // Unsigned numbers compare as unsigned: 2^63 and above are large.
    const std::optional<bool> result = Is(k, "int64Compare") ? Compare(ToInt64(f[0]), f[1], ToInt64(f[2]))
                                                              : Compare(ToUInt64(f[0]), f[1], ToUInt64(f[2]));
    WriteBool(out, result.value_or(false));
  } else if (Is(k, "versionCompare")) {
    const auto f = Fields(a, 3);
    if (f.size() < 3) return true;
    int order = 0;
    if (!String_CompareVersion(std::string(f[0]).c_str(), std::string(f[2]).c_str(), &order)) return true;
    WriteBool(out, Compare(order, f[1], 0).value_or(false));
  } else if (Is(k, "toHex")) {
    out << String_ConvertToHex(reinterpret_cast<const uint8_t*>(a.data()), a.size(), false);
  } else if (Is(k, "fromHex")) {
    const std::vector<uint8_t> bytes = String_ConvertFromHex(a);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  } else if (Is(k, "int32ToHex") || Is(k, "int64ToHex")) {
    WriteLittleEndianHex(out, static_cast<uint64_t>(ToInt64(a)));
  } else if (Is(k, "uInt32ToHex") || Is(k, "uInt64ToHex")) {
    WriteLittleEndianHex(out, ToUInt64(a));
  } else if (Is(k, "guid")) {
    out << String_Guid();
  } else if (Is(k, "random")) {
    out << String_Random(120);
  } else {
    return false;
  }
  return true;
}

bool ExpandMath(const char* key, const char* args, std::ostream& out) {
  if (!key || !args || !*args) return false;
  const std::string_view k(key);
  std::string_view operation;
  std::vector<std::string_view> operands;
  if (Is(k, "math")) {
    const auto f = Fields(args, 3);
    if (f.size() < 3) return false;
    operation = f[0];
    operands = {f[1], f[2]};
  } else {
    if (!IsMathKey(k)) return false;
    operation = k;
    operands = Fields(args, 2);
    if (operands.size() < 2) return false;
  }
  if (operation.size() < 3) return false;
  const std::string_view name = operation.substr(0, 3);
  // Two's-complement arithmetic in unsigned numbers: overflow wraps.
  const uint64_t a = static_cast<uint64_t>(ToInt64(operands[0]));
  const uint64_t b = static_cast<uint64_t>(ToInt64(operands[1]));
  const int64_t sa = static_cast<int64_t>(a);
  const int64_t sb = static_cast<int64_t>(b);
  if (Is(name, "add")) {
    out << static_cast<int64_t>(a + b);
  } else if (Is(name, "sub")) {
    out << static_cast<int64_t>(a - b);
  } else if (Is(name, "mul")) {
    out << static_cast<int64_t>(a * b);
  } else if (Is(name, "div")) {
    if (sb == 0)
      out << "Infinity";
    else if (sb == -1)
      out << static_cast<int64_t>(0 - a);  // the most negative number divided by -1 wraps to itself
    else
      out << sa / sb;
  } else if (Is(name, "mod")) {
    if (sb == 0)
      out << "NaN";
    else if (sb == -1)
      out << 0;
    else
      out << sa % sb;
  } else {
    return false;
  }
  return true;
}

bool ExpandCore(const char* key, const char* args, std::ostream& out) {
  if (!key || !args) return false;
  const std::string_view k(key);
  if (Is(k, "timeStamp")) {
    if (!*args) return false;
    const struct tm t = Time_GetDecoded(static_cast<double>(ToInt64(args)));
    out << String_Print("%04d%02d%02d%02d%02d%02d", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min,
                        t.tm_sec);
    return true;
  }
  if (Is(k, "commandLine")) {
    if (!*args) {
      // Quoted where needed, so that the text scans back as the same
      // arguments.
      const auto [count, argv] = *core::CommandLine(nullptr);
      out << CommandLine_Build(count, argv);
    } else if (const auto value = CommandLine_GetFieldByName(nullptr, args)) {
      out << *value;
    }
    return true;
  }
  return false;
}
