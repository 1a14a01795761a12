// Minimal debug state; full start-up and the banner come with the log.
#include "core/debug.h"

#include <unistd.h>

#include <cstdio>
#include <string>

#include "core/log.h"
#include "core/platform_thread.h"
#include "core/str.h"

namespace {
struct CoreState {
  uint32_t flags = 0;
  int exit_code = 0;
  int main_thread_id = 0;
  int process_id = 0;
} g_core;
DebugAbortOverride g_abort_override = nullptr;
}  // namespace

DebugFlagsOverride g_debug_flags_override = nullptr;

uint32_t Debug_BuildInitFlags(const char*) { return 0; }
bool Debug_Init(const char*, const char*, uint32_t flags) {
  g_core.main_thread_id = Platform_ThreadGetCurrentId();
  g_core.process_id = getpid();
  g_core.flags = flags;
  return true;
}
int Debug_Remove() {
  g_core.main_thread_id = 0;
  return g_core.exit_code;
}
uint32_t Debug_Flags() { return g_debug_flags_override ? g_debug_flags_override() : g_core.flags; }
bool Debug_SetFlags(uint32_t flags) {
  g_core.flags = flags;
  return true;
}
int Debug_ExitCode() { return g_core.exit_code; }
bool Debug_SetExitCode(int code) {
  g_core.exit_code = code;
  return true;
}
int Debug_ProcessId() { return g_core.process_id; }
int Debug_MainThreadId() { return g_core.main_thread_id; }
bool Debug_IsMainThread() {
  return g_core.main_thread_id == 0 || g_core.main_thread_id == Platform_ThreadGetCurrentId();
}

void Debug_AbortInt(const char* file, int line, const char* format, ...) {
  std::string message;
  va_list args;
  va_start(args, format);
  String_VPrintFormat(format, message, args);
  va_end(args);
  std::string text = "ABORT - " + message + String_Print(" (%s:%d)", file, line);
  std::fprintf(stderr, "%s\n", text.c_str());
  if (g_abort_override) g_abort_override(file, line, text.c_str());
  __builtin_trap();
}

bool Debug_AbortOverride(DebugAbortOverride function) {
  g_abort_override = function;
  return true;
}
bool Debug_ConsoleControlOverride(DebugConsoleControl) { return true; }
uint32_t Platform_GetDebugFlagsFromKey() { return 0; }

namespace core {
void AbortAssertion(const std::source_location& where, const char* condition, const char* rule, ...) {
  std::string text;
  va_list args;
  va_start(args, rule);
  String_VPrintFormat(rule, text, args);
  va_end(args);
  Debug_AbortInt(where.file_name(), static_cast<int>(where.line()), "Assertion failed (%s) %s", condition,
                 text.c_str());
}
void CheckMainThread(const std::source_location& where) {
  if (!Debug_IsMainThread()) [[unlikely]]
    Debug_AbortInt(where.file_name(), static_cast<int>(where.line()), "Assertion failed (%s) %s",
                   "Debug_IsMainThread()", "Not called on the main thread");
}
}  // namespace core
