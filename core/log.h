#pragma once
// The process-wide log: console and file output, verbose levels per
// component, per-object prefixes and hex dumps.

#include <cstdarg>
#include <cstdint>
#include <string>
#include <string_view>
#include <atomic>
#include <optional>


#include <fmt/format.h>

namespace core::log_level {
constexpr int kError = 0;
constexpr int kWarning = 1;
constexpr int kInfo = 2;
constexpr int kDebug = 3;
}  // namespace core::log_level

bool Log_PrintInt(int level, const char* file, int line, int indent, const char* format, ...)
    __attribute__((format(printf, 5, 6)));
bool Log_VPrintInt(int level, const char* file, int line, int indent, bool stamp, const char* format, va_list args)
    __attribute__((format(printf, 6, 0)));
bool Log_PrintFormat(const char* format, ...) __attribute__((format(printf, 1, 2)));
bool Log_PrintString(const char* text);
bool Log_IsVerboseLevel(const char* component, int level);
const char* Log_TranslateLevel(int level);

using LogPrintFunction = bool (*)(void* user, const char* format, ...);
bool Log_PrintBinaryInt(void* user, LogPrintFunction print, bool showChars, int32_t offset, const void* data,
                        int32_t count);

// Per-object log identity embedded in handle objects.
struct ClassPrintStruct {
  const char* instance_id;
  const char* class_name;
  const char* sub_name;
  int32_t verbose_level;
  void* user;
  LogPrintFunction print;
};
bool ClassPrint_IsVerboseLevel(ClassPrintStruct* identity, int level);
// Whether the identity's lines go to the debug level of the log while the log
// writes neither to the console nor to a file: nowhere.
bool ClassPrint_IsDropped(const ClassPrintStruct* identity);
bool ClassPrint_VLog(ClassPrintStruct* identity, int indent, const char* format, va_list args)
    __attribute__((format(printf, 3, 0)));
bool ClassPrint_Log(ClassPrintStruct* identity, int indent, const char* format, ...)
    __attribute__((format(printf, 3, 4)));

namespace core {

// Short forms of Log_PrintInt without an indent.
void LogError(const char* format, ...) __attribute__((format(printf, 1, 2)));
void LogWarning(const char* format, ...) __attribute__((format(printf, 1, 2)));
void LogInfo(const char* format, ...) __attribute__((format(printf, 1, 2)));
void LogDebug(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Sets up an object's identity on first use (while it has no class name yet)
// so that its lines go to the debug level of the log.
void InitDebugIdentity(ClassPrintStruct& identity, const char* instanceId, const char* className, void* user);

namespace impl {

// The one log object of the process (core::Log()).
class Log {
 public:
  Log();
  ~Log();
  Log(const Log&) = delete;
  Log& operator=(const Log&) = delete;

  // commandLine: a text, or null for the process's command line.
  void Init(const char* commandLine, const char* path, int level);
  void SetFilename(const char* path);
  // The configured path as handed to SetFilename.
  std::string GetPath() const;
  // The configured path decorated with date, file id and process id.
  std::string GetFilename();
  // GetFilename() without its extension, then "." and the suffix.
  std::string GetFilename(std::string_view suffix);
  int GetLevel() const;
  bool IsEnabled() const;
  // One line with stamp and ids, no level name.
  void Write(const char* text);
  // Null when the component has no level; a null name aborts.
  std::optional<int> GetVerboseLevel(const char* component);
  void VPrint(int level, int indent, bool stamp, const char* format, va_list args);

  // Test seams: the wall clock (encoded UTC seconds) and the process id
  // used in file names and prefixes; null / 0 restore the real ones.
  using Clock = double (*)();
  void SetClock(Clock now);
  void SetProcessId(int processId);

 private:
  struct State;
  State* state_;
};

}  // namespace impl
impl::Log& Log();

// Base class of objects that log with a "Name.id - " prefix.
class Printable {
 public:
  explicit Printable(std::string_view name = {}, const Printable* parent = nullptr);
  virtual ~Printable();
  Printable(const Printable&) = delete;
  Printable& operator=(const Printable&) = delete;

  const char* GetInstanceId() const { return instance_id_; }
  const std::string& GetClassName() const { return class_name_; }
  void SetSubName(std::string_view subName);
  void SetParent(const Printable* parent) { parent_ = parent; }
  int GetVerboseLevel() const;
  bool IsVerbose(int level) const { return GetVerboseLevel() >= level; }

  void VLog(int severity, int indent, fmt::string_view format, fmt::format_args args) const;
  template <typename... T>
  void Log(int severity, int indent, fmt::format_string<T...> format, T&&... args) const {
    VLog(severity, indent, format, fmt::make_format_args(args...));
  }
  template <typename... T>
  void LogError(fmt::format_string<T...> format, T&&... args) const {
    VLog(log_level::kError, 0, format, fmt::make_format_args(args...));
  }
  template <typename... T>
  void LogWarning(fmt::format_string<T...> format, T&&... args) const {
    VLog(log_level::kWarning, 0, format, fmt::make_format_args(args...));
  }
  template <typename... T>
  void LogInfo(fmt::format_string<T...> format, T&&... args) const {
    VLog(log_level::kInfo, 0, format, fmt::make_format_args(args...));
  }
  template <typename... T>
  void LogDebug(fmt::format_string<T...> format, T&&... args) const {
    VLog(log_level::kDebug, 0, format, fmt::make_format_args(args...));
  }

 private:
  // Logs one line that already carries this object's prefix; a parent puts
  // its own prefix in front.
  void LogLine(int severity, std::string text, int depth = 0) const;
  std::string MakePrefix(int indent) const;

  char instance_id_[36];
  mutable std::atomic<int32_t> verbose_level_{-1};
  std::string class_name_;
  std::optional<std::string> sub_name_;
  const Printable* parent_ = nullptr;
};

// A log callback (LogPrintFunction) whose user is a const Printable: each
// call logs one line through it at the severity (made for debug and info).
template <int kSeverity>
bool PrintableLog(void* printable, const char* format, ...) __attribute__((format(printf, 2, 3)));

}  // namespace core
