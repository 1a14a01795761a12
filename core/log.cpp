// Minimal log to standard error; the full log object follows.
#include "core/log.h"

#include <cstdio>
#include <string>

#include "core/debug.h"
#include "core/str.h"

bool Log_VPrintInt(int level, const char*, int, int indent, bool, const char* format, va_list args) {
  if (!(Debug_Flags() & (core::debug_flags::kWindow | core::debug_flags::kDebug))) return true;
  std::string text;
  String_VPrintFormat(format, text, args);
  std::fprintf(stderr, "%s - %*s%s\n", Log_TranslateLevel(level), indent * 4, "", text.c_str());
  return true;
}
bool Log_PrintInt(int level, const char* file, int line, int indent, const char* format, ...) {
  va_list args;
  va_start(args, format);
  Log_VPrintInt(level, file, line, indent, true, format, args);
  va_end(args);
  return true;
}
bool Log_PrintFormat(const char* format, ...) {
  va_list args;
  va_start(args, format);
  Log_VPrintInt(4, "", 0, 0, false, format, args);
  va_end(args);
  return true;
}
bool Log_PrintString(const char* text) { return Log_PrintFormat("%s", text); }
bool Log_IsVerboseLevel(const char*, int) { return false; }
const char* Log_TranslateLevel(int level) {
  static const char* kNames[] = {"ERROR", "WARNING", "INFO", "DEBUG"};
  return (level >= 0 && level <= 3) ? kNames[level] : "ERROR";
}
bool Log_PrintBinaryInt(void*, LogPrintFunction print, bool, int32_t, const void*, int32_t) { return print != nullptr; }
bool ClassPrint_IsVerboseLevel(ClassPrintStruct*, int) { return false; }
bool ClassPrint_VLog(ClassPrintStruct*, int indent, const char* format, va_list args) {
  return Log_VPrintInt(3, "", 0, indent, true, format, args);
}
bool ClassPrint_Log(ClassPrintStruct* identity, int indent, const char* format, ...) {
  va_list args;
  va_start(args, format);
  ClassPrint_VLog(identity, indent, format, args);
  va_end(args);
  return true;
}

namespace core {
#define KL_LOG_SHORT(name, level)          \
  void name(const char* format, ...) {     \
    va_list args;                          \
    va_start(args, format);                \
    Log_VPrintInt(level, "", 0, 0, true, format, args); \
    va_end(args);                          \
  }
KL_LOG_SHORT(LogError, 0)
KL_LOG_SHORT(LogWarning, 1)
KL_LOG_SHORT(LogInfo, 2)
KL_LOG_SHORT(LogDebug, 3)
#undef KL_LOG_SHORT

Printable::Printable(std::string_view name, const Printable* parent) : class_name_(name), parent_(parent) {
  String_Guid(instance_id_, sizeof(instance_id_));
}
Printable::~Printable() = default;
void Printable::SetSubName(std::string_view subName) { sub_name_ = std::string(subName); }
int Printable::GetVerboseLevel() const { return -2; }
void Printable::VLog(int severity, int, fmt::string_view format, fmt::format_args args) const {
  std::string line = fmt::vformat(format, args);
  Log_PrintInt(severity, "", 0, 0, "%s.%.8s - %s", class_name_.c_str(), instance_id_, line.c_str());
}
}  // namespace core
