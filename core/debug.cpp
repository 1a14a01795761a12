// Process-wide debug state, start-up (allocator, log, banner, credits),
// shutdown (leak report, exit code) and the fatal abort.
#include "core/debug.h"

#include <fcntl.h>
#include <unistd.h>
#include <zip.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/class.h"
#include "core/cmdline.h"
#include "core/executable.h"
#include "core/expand.h"
#include "core/log.h"
#include "core/memory.h"
#include "core/path.h"
#include "core/platform_path.h"
#include "core/platform_thread.h"
#include "core/shell.h"
#include "core/str.h"
#include "core/sysinfo.h"
#include "core/switches.h"

namespace core::internal {
// Generated from resources/credits.txt at build time.
extern const unsigned char kCreditsArchive[];
extern const size_t kCreditsArchiveSize;
}  // namespace core::internal

namespace {

using namespace core::debug_flags;

struct CoreState {
  std::atomic<uint32_t> flags{0};  // read by every thread that allocates or logs
  int exit_code = 0;
  int main_thread_id = 0;
  int process_id = 0;
} g_core;

DebugAbortOverride g_abort_override = nullptr;

constexpr int kLeakExitCode = 137;
constexpr int kLogLevelNone = -1;

bool Has(const char* text, std::string_view name) { return CommandLine_IsFieldSet(text, name); }

// Expands the macros of a log name or folder ("{productName}.log").
std::string ExpandLogText(std::string_view text) {
  if (text.find('{') == std::string_view::npos) return std::string(text);
  return String_Expand(text, nullptr, nullptr);
}

bool IsSeparator(char c) { return c == '/' || c == '\\'; }

void StripExtendedPrefix(std::string& folder) {
  const std::string_view view(folder);
  if (view.starts_with("\\\\?\\UNC\\")) folder.erase(0, 8);
  else if (view.starts_with("\\\\?\\")) folder.erase(0, 4);
}

// Masks the values of switches that carry secrets.
std::string MaskSecrets(const std::string& commandLine) {
  static constexpr std::string_view kSecretSwitches[] = {switches::kProxy, switches::kSession,
                                                        switches::kWfEndpoint};
  struct Range {
    size_t from, to;
  };
  std::vector<Range> masks;
  const char* text = commandLine.c_str();
  for (int index = 0;; ++index) {
    int count = 0;
    const char* start = nullptr;
    const char* end = nullptr;
    if (!CommandLine_GetFieldBoundary(text, index, &count, &start, &end) || !start) break;
    if (!end) end = text + commandLine.size();
    if (start < text || end > text + commandLine.size() || end < start) break;
    const std::string_view field(start, static_cast<size_t>(end - start));
    if (!field.starts_with("--")) continue;
    const std::string name = CommandLine_GetFieldName(field);
    const size_t equals = field.find('=');
    if (equals == std::string_view::npos) continue;
    for (std::string_view secret : kSecretSwitches) {
      if (name == secret) {
        const size_t from = static_cast<size_t>(start - text) + equals + 1;
        size_t to = static_cast<size_t>(end - text);
        // A quoted value keeps its closing quote after the mask.
        if (to > from && (commandLine[to - 1] == '"' || commandLine[to - 1] == '\'') &&
            (commandLine[from] == commandLine[to - 1]))
          --to;
        if (to > from && (commandLine[from] == '"' || commandLine[from] == '\'')) masks.push_back({from + 1, to});
        else masks.push_back({from, to});
        break;
      }
    }
  }
  std::string out = commandLine;
  for (auto it = masks.rbegin(); it != masks.rend(); ++it) out.replace(it->from, it->to - it->from, "***");
  return out;
}

}  // namespace

std::string Debug_MaskSecrets(const std::string& commandLine) { return MaskSecrets(commandLine); }

namespace {

// Opening a file with the desktop's default program is not available yet;
// this is where the shell call goes.
void ShellOpenCreditsFile(const std::string& path) {
  Log_PrintInt(kLogLevelNone, __FILE__, __LINE__, 0, "Credits written to %s", path.c_str());
}

std::optional<std::string> ReadCreditsText() {
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* source =
      zip_source_buffer_create(core::internal::kCreditsArchive, core::internal::kCreditsArchiveSize, 0, &error);
  if (!source) {
    zip_error_fini(&error);
    return std::nullopt;
  }
  zip_t* archive = zip_open_from_source(source, ZIP_RDONLY, &error);
  zip_error_fini(&error);
  if (!archive) {
    zip_source_free(source);
    return std::nullopt;
  }
  std::optional<std::string> text;
  zip_stat_t stat;
  zip_stat_init(&stat);
  if (zip_get_num_entries(archive, 0) > 0 && zip_stat_index(archive, 0, 0, &stat) == 0 &&
      (stat.valid & ZIP_STAT_SIZE) && stat.size < (1ull << 31)) {
    if (zip_file_t* file = zip_fopen_index(archive, 0, 0)) {
      std::string buffer(static_cast<size_t>(stat.size), '\0');
      const zip_int64_t n = zip_fread(file, buffer.data(), stat.size);
      if (n >= 0 && static_cast<zip_uint64_t>(n) == stat.size) text = std::move(buffer);
      zip_fclose(file);
    }
  }
  zip_close(archive);
  return text;
}

void ShowCredits() {
  const auto text = ReadCreditsText();
  if (!text) return;
  if (core::Log().IsEnabled()) {
    Log_PrintInt(kLogLevelNone, __FILE__, __LINE__, 0, "Credits:");
    size_t start = 0;
    while (start < text->size()) {
      size_t end = text->find_first_of("\r\n", start);
      if (end == std::string::npos) end = text->size();
      Log_PrintInt(kLogLevelNone, __FILE__, __LINE__, 0, "%.*s", static_cast<int>(end - start), text->data() + start);
      start = end + ((end + 1 < text->size() && (*text)[end] == '\r' && (*text)[end + 1] == '\n') ? 2 : 1);
    }
  }
  std::fwrite(text->data(), 1, text->size(), stdout);
  std::fflush(stdout);
  const std::string path = core::Log().GetFilename("credits.txt");
  if (path.empty()) return;
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return;
  std::string_view rest = *text;
  while (!rest.empty()) {
    const ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n <= 0) break;
    rest.remove_prefix(static_cast<size_t>(n));
  }
  ::close(fd);
  ShellOpenCreditsFile(path);
}

std::string ChooseLogPath(const std::string& name, uint32_t flags) {
  const std::string expanded = ExpandLogText(name);
  std::string folder;
  if ((expanded.size() > 1 && expanded[1] == ':') || (!expanded.empty() && IsSeparator(expanded[0]))) {
    folder = std::string(Path_RemoveFilename(expanded));
  } else if (flags & kDebugFile) {
    folder = Platform_GetSpecialPath(8);
    if (folder.empty()) folder = Platform_GetModuleLogDirectory(nullptr);
  } else {
    const auto dir = CommandLine_GetFieldByName(nullptr, switches::kDebugDir);
    folder = dir && !dir->empty() ? ExpandLogText(*dir) : Platform_GetModuleLogDirectory(nullptr);
  }
  StripExtendedPrefix(folder);
  if (!folder.empty()) Path_FixSlash(folder, true);
  std::string_view file = Path_RemoveDirectory(expanded);
  return folder + std::string(file.empty() ? std::string_view("debug.log") : file);
}

void WriteBanner(int level, const char* version, uint32_t flags) {
  Log_PrintInt(kLogLevelNone, __FILE__, __LINE__, 0, "Log Level: %s", Log_TranslateLevel(level));
  if (flags & kDebug) {
    Log_PrintInt(kLogLevelNone, __FILE__, __LINE__, 0, "Log Filename: %s", core::Log().GetFilename().c_str());
  }
  if (version) Log_PrintInt(kLogLevelNone, __FILE__, __LINE__, 0, "Version: %s", version);
  if (const auto fileVersion = Executable_GetFileVersion())
    Log_PrintInt(kLogLevelNone, __FILE__, __LINE__, 0, "File Version: %s", fileVersion->c_str());
  const auto productName = Executable_GetProductName();
  const auto productVersion = Executable_GetProductVersion();
  if (productName && productVersion) {
    Log_PrintInt(kLogLevelNone, __FILE__, __LINE__, 0, "Product Version: %s %s", productName->c_str(),
                 productVersion->c_str());
  }
  if (const auto company = Executable_GetCompanyName())
    Log_PrintInt(kLogLevelNone, __FILE__, __LINE__, 0, "Company: %s", company->c_str());
  Log_PrintInt(kLogLevelNone, __FILE__, __LINE__, 0, "Command Line: %s", MaskSecrets(CommandLine_Get()).c_str());
}

}  // namespace

DebugFlagsOverride g_debug_flags_override = nullptr;

uint32_t Debug_BuildInitFlags(const char* commandLine) {
  int keyFlags = 0;
  Platform_GetDebugFlagsFromKey(&keyFlags);
  uint32_t flags = static_cast<uint32_t>(keyFlags);
  bool fileOutput = flags != 0 || Has(commandLine, switches::kDebug) ||
                    CommandLine_GetFieldByName(commandLine, switches::kDebug).has_value();
  if (Has(commandLine, switches::kDebugFile)) {
    flags |= kDebugFile;
    fileOutput = true;
  }
  if (Has(commandLine, switches::kDebugThread)) {
    flags |= kDebugThread;
    fileOutput = true;
  }
  if (Has(commandLine, switches::kPerDay)) {
    flags |= kPerDay | kAppend | kDebug;
    if (Has(commandLine, switches::kPerProcess)) flags |= kPerProcess | kAppend;
  } else if (Has(commandLine, switches::kPerProcess)) {
    flags |= kPerProcess | kAppend | kDebug;
  } else if (fileOutput) {
    flags |= kDebug;
  }
  if (Has(commandLine, switches::kCmdline)) flags |= kCmdline;
  if (Has(commandLine, switches::kWindow)) flags |= kWindow;
  if (Has(commandLine, switches::kCommit)) flags |= kCommit;
  if (Has(commandLine, switches::kAppend)) flags |= kAppend;
  if (Has(commandLine, switches::kMemoryTracking)) flags |= kMemoryTracking;
  if (Has(commandLine, switches::kMemoryCrt)) {
    if (flags & kMemoryTracking) {
      core::LogError("%s is not compatible with %s", "memorycrt", "memorytracking");
    } else {
      flags |= kMemoryCrt;
    }
  }
  if (Has(commandLine, switches::kMemoryTest)) flags |= kMemoryTest;
  if (Has(commandLine, switches::kMemoryReport)) flags |= kMemoryReport;
  return flags;
}

bool Debug_Init(const char* logName, const char* version, uint32_t flags) {
  core::Assert(g_core.main_thread_id == 0, "g_core.main_thread_id == 0", "Core already initialized");
  core::Assert(!Memory_IsAccounting(), "!g_memory.initialized", "Memory already initialized");
#ifndef KL_PLAIN_ALLOCATOR
  if (!(flags & kMemoryCrt)) Memory_Install((flags & kMemoryTracking) ? MemoryAllocator::kTracking : MemoryAllocator::kCore);
#endif
  Memory_SetAccounting(true);
  g_core.main_thread_id = Platform_ThreadGetCurrentId();
  g_core.process_id = static_cast<int>(::getpid());
  Debug_SetFlags(flags);

  const std::string path = ChooseLogPath(logName ? logName : "", flags);
  const int level = ((flags & kWindow) && !(flags & kDebug)) ? core::log_level::kInfo : core::log_level::kDebug;
  core::Log().Init(nullptr, path.c_str(), level);
  WriteBanner(level, version, flags);
  if (Has(nullptr, switches::kCredits)) ShowCredits();

  Class_Init();
  std::srand(static_cast<unsigned>(std::time(nullptr)));
  return true;
}

int Debug_Remove() {
  core::Assert(g_core.main_thread_id != 0, "g_core.main_thread_id != 0", "Debug already uninitialized");
  Class_Remove();
  if (Memory_IsAccounting()) {
    const int32_t blocks = Memory_GetBlockCount();
    if (blocks > 0) {
      core::LogWarning("Not all memory was free'd (%d / %zdb)", blocks, static_cast<ssize_t>(Memory_GetByteCount()));
      Memory_DumpTracking();
      if (g_core.exit_code == 0) g_core.exit_code = kLeakExitCode;
    }
#ifndef KL_PLAIN_ALLOCATOR
    Memory_Install(MemoryAllocator::kPlain);
#endif
    Memory_SetAccounting(false);
  }
  g_core.main_thread_id = 0;
  return g_core.exit_code;
}

uint32_t Debug_Flags() { return g_debug_flags_override ? g_debug_flags_override() : g_core.flags.load(std::memory_order_relaxed); }

bool Debug_SetFlags(uint32_t flags) {
  if ((flags & kPerProcess) && !(flags & kAppend)) [[unlikely]]
    Debug_AbortInt(__FILE__, __LINE__, "Process logging requires append to be on");
  g_core.flags.store(flags, std::memory_order_relaxed);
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
  std::string text = "ABORT - " + message + String_Print(" (%s:%d)", file ? file : "", line);
  // Standard error always gets the line, also when no log output is on.
  std::string errorLine = text + "\n";
  (void)!::write(STDERR_FILENO, errorLine.data(), errorLine.size());
  core::Log().Write(text.c_str());
  if (g_abort_override) g_abort_override(file, line, text.c_str());
  __builtin_trap();
}

bool Debug_AbortOverride(DebugAbortOverride function) {
  g_abort_override = function;
  return true;
}

// Kept for the console signal handling of the platform layer.
bool Debug_ConsoleControlOverride(DebugConsoleControl function) {
  return Platform_SetConsoleControlOverride(function);
}

void Debug_PrintError(std::string_view text) {
  std::string line = program_invocation_short_name;
  line.append(": ").append(text);
  const std::string log = core::Log().GetFilename();
  if ((Debug_Flags() & kDebug) && !log.empty()) line.append(" (log: ").append(log).append(")");
  line.push_back('\n');
  for (std::string_view rest = line; !rest.empty();) {
    const ssize_t n = ::write(STDERR_FILENO, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    rest.remove_prefix(static_cast<size_t>(n));
  }
}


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
