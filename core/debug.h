#pragma once
// Process-wide debug state (flag word, exit code, main thread) and the one
// way of ending the process on a broken invariant.

#include <cstdint>
#include <string>
#include <string_view>
#include <source_location>

// Debug flag word bits.
namespace core::debug_flags {
constexpr uint32_t kWindow = 0x1;          // console output
constexpr uint32_t kDebug = 0x2;           // file output
constexpr uint32_t kDebugKey = 0x4;        // every component verbose at level 0
constexpr uint32_t kAppend = 0x8;
constexpr uint32_t kCmdline = 0x10;
constexpr uint32_t kPerDay = 0x80;
constexpr uint32_t kDebugThread = 0x100;
constexpr uint32_t kPerProcess = 0x200;
constexpr uint32_t kMemoryReport = 0x400;
constexpr uint32_t kMemoryTest = 0x4000;
constexpr uint32_t kCommit = 0x10000;
constexpr uint32_t kMemoryTracking = 0x20000;
constexpr uint32_t kDebugFile = 0x40000;
constexpr uint32_t kMemoryCrt = 0x80000;
}  // namespace core::debug_flags

using DebugFlagsOverride = uint32_t (*)();
using DebugAbortOverride = void (*)(const char* file, int line, const char* text);
using DebugConsoleControl = bool (*)(int event);

extern DebugFlagsOverride g_debug_flags_override;

uint32_t Debug_BuildInitFlags(const char* commandLine);
bool Debug_Init(const char* logName, const char* version, uint32_t flags);
int Debug_Remove();
// A command line with the values of the switches that carry secrets masked,
// as the start-up banner shows it.
std::string Debug_MaskSecrets(const std::string& commandLine);
uint32_t Debug_Flags();
bool Debug_SetFlags(uint32_t flags);
int Debug_ExitCode();
bool Debug_SetExitCode(int code);
int Debug_ProcessId();
// 0 while debug output is not initialised.
int Debug_MainThreadId();
bool Debug_IsMainThread();
[[noreturn]] void Debug_AbortInt(const char* file, int line, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
bool Debug_AbortOverride(DebugAbortOverride function);
bool Debug_ConsoleControlOverride(DebugConsoleControl function);
// Writes "<program>: <text>" to standard error, with the log file's path
// when there is one: for a failure that ends the start, which a user who
// started the program from a terminal would otherwise never see.
void Debug_PrintError(std::string_view text);

namespace core {

[[noreturn]] void AbortAssertion(const std::source_location& where, const char* condition, const char* rule, ...);

// Aborts with "Pointer is NULL" when p is null.
inline void CheckPointer(const void* p, const std::source_location& where = std::source_location::current()) {
  if (p == nullptr) [[unlikely]]
    Debug_AbortInt(where.file_name(), static_cast<int>(where.line()), "Pointer is NULL");
}

// Assert(condition, "condition text", "rule %s", args...): aborts with
// "Assertion failed (condition text) rule ..." when the condition is false.
template <typename... Args>
struct Assert {
  Assert(bool ok, const char* condition, const char* rule, Args... args,
         const std::source_location& where = std::source_location::current()) {
    if (!ok) [[unlikely]]
      AbortAssertion(where, condition, rule, args...);
  }
};
template <typename... Args>
Assert(bool, const char*, const char*, Args...) -> Assert<Args...>;

// Aborts unless called on the main thread (once debug output is initialised).
void CheckMainThread(const std::source_location& where = std::source_location::current());

}  // namespace core
