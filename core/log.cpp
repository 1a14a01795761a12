// The process-wide log: console (standard output) and file output, verbose
// levels per component, per-object prefixes and hex dumps.
#include "core/log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/cmdline.h"
#include "core/debug.h"
#include "core/path.h"
#include "core/platform_thread.h"
#include "core/str.h"
#include "core/switches.h"
#include "core/time.h"

namespace {

using namespace core::debug_flags;

// One row of the level table. VPrint indexes the table by level while Log_TranslateLevel searches
// it by value, so each row's value must equal its position.
struct LevelName {
  int value;
  const char* name;
};
constexpr LevelName kLogLevels[] = {{0, "ERROR"}, {1, "WARNING"}, {2, "INFO"}, {3, "DEBUG"}};

constexpr size_t kHeaderSize = 1024;
// Four blanks make one indent step, so VPrint stops at 512 / 4 = 128 steps.
constexpr int kMaxIndentBlanks = 512;
// Ten attempts with a pause after each but the last make nine pauses of 100 ms, so a file that
// cannot be opened holds up the log for about 0.9 s.
constexpr int kOpenAttempts = 10;
constexpr int kOpenRetryMs = 100;
// Differs from -1, which in ClassPrintStruct and Printable marks a level not looked up yet. Being
// negative, it also fails the tests for a usable level.
constexpr int kNoLevel = -2;
constexpr size_t kClassPrintBufferSize = 8192;

// Set while this thread holds the log lock, so that an abort raised inside
// the log does not wait for itself.
thread_local bool t_holding_lock = false;

// write() may take only part of the text, so the loop goes on with the rest until nothing is left.
// An interrupted call is repeated; another error gives false, and what was written before it stays
// written.
bool WriteAll(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    text.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// One entry of the verbose list: components whose name matches the wildcard pattern get the level.
struct VerboseItem {
  std::string pattern;
  int32_t level;  // kNoLevel for an exclusion
};

// Splits a comma-separated list into items of an optional "!" or number and a pattern.
// "3net*,!foo,bar" gives net* at level 3, foo excluded and bar at the default level 1. Empty items
// are skipped, and the order is kept because GetVerboseLevel depends on it.
std::vector<VerboseItem> ParseVerboseList(std::string_view list) {
  std::vector<VerboseItem> items;
  while (!list.empty()) {
    const size_t comma = list.find(',');
    std::string_view item = list.substr(0, comma);
    list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
    if (item.empty()) continue;
    int64_t level = 1;
    size_t digits = 0;
    bool excluded = false;
    if (item[0] == '!') {
      excluded = true;
      item.remove_prefix(1);
    }
    while (digits < item.size() && item[digits] >= '0' && item[digits] <= '9') ++digits;
    // Digits after "!" are not evaluated, but they are still cut off below, so "!3net" excludes
    // net.
    if (!excluded && digits > 0) {
      // A leading 0 makes the number octal; huge numbers saturate.
      const int base = item[0] == '0' ? 8 : 10;
      level = 0;
      for (size_t i = 0; i < digits; ++i) {
        const int d = item[i] - '0';
        // In "09x" the 9 is no octal digit, so the level stays 0. Both digits are removed all the
        // same and the pattern is x.
        if (d >= base) break;
        // The level is capped after each digit, so the 64-bit product cannot overflow however long
        // the number is.
        level = std::min<int64_t>(level * base + d, INT32_MAX);
      }
    }
    item.remove_prefix(digits);
    items.push_back({std::string(item), excluded ? kNoLevel : static_cast<int32_t>(std::min<int64_t>(level, 0x7ffffffe))});
  }
  return items;
}

// The extension of the last component, with its dot; empty when none.
std::string_view FileExtension(std::string_view path) {
  const size_t dot = path.rfind('.');
  if (dot == std::string_view::npos || dot + 1 == path.size()) return {};
  // A dot before the last separator belongs to a folder: "logs.d/trace" has no extension.
  // Backslash and colon count as separators too.
  const size_t separator = path.find_last_of("/\\:");
  if (separator != std::string_view::npos && separator > dot) return {};
  return path.substr(dot);
}

// Terminal title text without control characters.
std::string TitleText(std::string_view text) {
  // An escape or bell character in the text would end or change the terminal sequence built around
  // it. Bytes from 0x80 up pass, so UTF-8 names survive; the cast is needed because plain char may
  // be signed.
  std::string out;
  for (char c : text) {
    if (static_cast<unsigned char>(c) >= 0x20 && c != 0x7f) out += c;
  }
  return out;
}

}  // namespace

namespace core::impl {

// Everything the log shares between threads, guarded by mutex. The methods here take no lock
// themselves: Log's methods call them while holding a Locked, and calling one without it is a data
// race.
struct Log::State {
  mutable std::mutex mutex;
  int level = -1;
  // Drops to 1 after a failed round of opening and returns to kOpenAttempts once a file is open.
  int open_attempts = kOpenAttempts;
  // The time that stamp_text was built for; -1 forces a new text.
  double stamp_time = -1;
  std::string stamp_text;
  std::string day_text;
  // 0 matches no real day, so the first per-day file name picks up the date.
  int day_of_month = 0;
  int fd = -1;
  bool console = false;
  std::string path;
  std::string file_id;
  std::string filename;
  // Set when a part of the file name changes. The next FileName call then closes the open file and
  // builds the name anew.
  bool rebuild = true;
  std::vector<VerboseItem> verbose;
  // Results of matching component names against verbose, including kNoLevel for those without a
  // level. It must be cleared whenever verbose is replaced.
  std::unordered_map<std::string, int> verbose_cache;
  Clock clock = nullptr;
  int process_id = 0;
  // The process id that process_prefix was built for. After a fork the ids differ and BeginLine
  // builds the prefix again.
  int prefix_pid = 0;
  std::string process_prefix;
  std::string console_line;
  std::string file_line;

  double Now() const { return clock ? clock() : Time_GetCurrentEncodedGMT(); }
  int ProcessId() const { return process_id ? process_id : static_cast<int>(::getpid()); }
  // Resetting fd makes the next WriteToFile open the file again instead of using a closed
  // descriptor.
  void CloseFile() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
  void SetConsoleTitle(std::string_view title) {
    // Escapes would corrupt redirected output.
    if (title.empty() || !::isatty(STDOUT_FILENO)) return;
    WriteAll(STDOUT_FILENO, "\033]0;" + TitleText(title) + "\007");
  }
  std::string& FileName(uint32_t flags);
  void BeginLine(uint32_t flags, bool stamp);
  void WriteToFile(uint32_t flags, std::string_view text);
  void Emit(uint32_t flags);
};

namespace {
// Holds the log lock and marks this thread as its holder. The flag is set after the mutex is taken
// and cleared in the destructor's body, before lock_ is released, so it is true only while the
// lock is held. The mutex is not recursive: a method holding a Locked must not call another that
// takes one.
class Locked {
 public:
  explicit Locked(std::mutex& mutex) : lock_(mutex) { t_holding_lock = true; }
  ~Locked() { t_holding_lock = false; }

 private:
  std::lock_guard<std::mutex> lock_;
};
}  // namespace

// Returns the current file name and rebuilds it first when the day or one of its parts has
// changed. A rebuild closes the open file, so callers must look at fd only after this call. The
// result refers to a member and is valid only under the lock.
std::string& Log::State::FileName(uint32_t flags) {
  if (flags & kPerDay) {
    struct tm local = {};
    if (Time_ConvertUnixToLocalTm(static_cast<time_t>(std::floor(Now())), &local) && local.tm_mday != day_of_month) {
      std::string date;
      Time_EncodedString(Time_ConvertGMTTmToEncoded(&local), core::time_style::kDate, date);
      // Slashes in the date would be taken for folders in the file name.
      std::replace(date.begin(), date.end(), '/', '.');
      day_text = date;
      day_of_month = local.tm_mday;
      rebuild = true;
    }
  }
  if (!rebuild) return filename;
  rebuild = false;
  // Closed before the path is tested, so that clearing the path also lets go of the old file.
  CloseFile();
  // No path, no file (not ".log" in the working folder).
  if (path.empty()) {
    filename.clear();
    return filename;
  }
  std::string_view extension = FileExtension(path);
  // The parts go between stem and extension: "/tmp/run.log" with file id "a" and process id 42 in
  // per-process mode becomes "/tmp/run.a.P42.log". A path without an extension gets ".log".
  std::string name = path.substr(0, path.size() - extension.size());
  if (extension.empty()) extension = ".log";
  if ((flags & kPerDay) && !day_text.empty()) name += "." + day_text;
  if (!file_id.empty()) name += "." + file_id;
  if (flags & kPerProcess) name += ".P" + std::to_string(ProcessId());
  name += extension;
  filename = std::move(name);
  return filename;
}

// Starts both line buffers, which are reused from line to line. With a stamp, both get the time
// and, if asked for, the thread id, but only the console line gets the process id. Without a stamp
// both stay empty.
void Log::State::BeginLine(uint32_t flags, bool stamp) {
  console_line.clear();
  file_line.clear();
  if (!stamp) return;
  const double now = Now();
  // Lines with the same time value share one formatted stamp.
  if (now != stamp_time || stamp_text.empty()) {
    stamp_text.clear();
    Time_EncodedString(now, core::time_style::kIsoLocal, stamp_text);
    stamp_text += ' ';
    stamp_time = now;
  }
  const int pid = ProcessId();
  if (pid != prefix_pid) {
    process_prefix = "[" + std::to_string(pid) + "] ";
    prefix_pid = pid;
  }
  console_line += stamp_text;
  console_line += process_prefix;
  file_line += stamp_text;
  if (flags & kDebugThread) {
    // Kept per thread, so the id is formatted once and again only when it changes.
    thread_local int t_thread_id = 0;
    thread_local std::string t_thread_prefix;
    const int id = Platform_ThreadGetCurrentId();
    if (id != t_thread_id) {
      char buffer[24];
      std::snprintf(buffer, sizeof(buffer), "T%X ", static_cast<unsigned>(id));
      t_thread_prefix = buffer;
      t_thread_id = id;
    }
    console_line += t_thread_prefix;
    file_line += t_thread_prefix;
  }
}

// Appends one finished line, opening the file on demand. FileName comes first because it may close
// the file and so cause a new open under another name.
void Log::State::WriteToFile(uint32_t flags, std::string_view text) {
  const std::string& name = FileName(flags);
  if (name.empty()) return;
  if (fd < 0 && console) SetConsoleTitle(name);
  if (fd < 0) {
    // Always appending keeps lines of several processes whole; truncate only
    // on the first open without "append".
    const int openFlags = O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | ((flags & kAppend) ? 0 : O_TRUNC);
    // The pauses happen with the log lock held, so other threads that log wait too.
    for (int attempt = 0; attempt < open_attempts; ++attempt) {
      fd = ::open(name.c_str(), openFlags, S_IRUSR | S_IWUSR);
      if (fd >= 0) break;
      if (attempt + 1 < open_attempts) Platform_SleepMS(kOpenRetryMs);
    }
    if (fd < 0) {
      // This line is lost in the file. Later lines try only once, without a pause, so a path that
      // stays unusable does not slow down each of them.
      open_attempts = 1;
      return;
    }
    // Logs may hold private data: owner only, whatever the umask or an
    // earlier file said.
    ::fchmod(fd, S_IRUSR | S_IWUSR);
  }
  WriteAll(fd, text);
  // Forces each line to disk before the caller goes on, at the price of a sync per line.
  if (flags & kCommit) ::fsync(fd);
  open_attempts = kOpenAttempts;
}

// Sends the prepared lines to the outputs that are on. It needs a BeginLine before it under the
// same lock, or the previous line's text goes out again.
void Log::State::Emit(uint32_t flags) {
  if (flags & kWindow) WriteAll(STDOUT_FILENO, console_line);
  if (flags & kDebug) WriteToFile(flags, file_line);
}

Log::Log() : state_(new State) {}
Log::~Log() {
  state_->CloseFile();
  delete state_;
}

// Works in separate locked sections because SetFilename takes the lock itself. The file id is
// stored before that call, whose rebuild flag then brings the id into the name.
void Log::Init(const char* commandLine, const char* path, int level) {
  const uint32_t flags = Debug_Flags();
  std::string fileId = CommandLine_GetFieldByName(commandLine, switches::kDebugFileId).value_or("");
  {
    Locked lock(state_->mutex);
    state_->level = level;
    state_->file_id = std::move(fileId);
  }
  SetFilename(path);
  std::vector<VerboseItem> verbose;
  // With both outputs off the list stays empty, and GetVerboseLevel then finds no level for a
  // component.
  if (flags & (kWindow | kDebug)) {
    if (auto list = CommandLine_GetFieldByName(commandLine, switches::kVerbose)) verbose = ParseVerboseList(*list);
  }
  Locked lock(state_->mutex);
  state_->verbose = std::move(verbose);
  // Old matches would hide the new list. Levels already stored in a Printable or a
  // ClassPrintStruct are not reached from here and stay as they are.
  state_->verbose_cache.clear();
}

void Log::SetFilename(const char* path) {
  const std::string text = path ? path : "";
  const uint32_t flags = Debug_Flags();
  // Creating the folder may log, so it happens before the lock is taken.
  if ((flags & kDebug) && !text.empty()) Path_CreateDirectory(text, true);
  Locked lock(state_->mutex);
  if (!(flags & kWindow)) state_->console = false;
  state_->path = text;
  if (flags != 0) {
    if ((flags & kWindow) && !state_->console) {
      state_->console = true;
      state_->SetConsoleTitle(text);
    }
    if (!(flags & kDebug)) state_->CloseFile();
  }
  // The old file is not closed here when file output is on; the next FileName call does that and
  // builds the new name.
  state_->rebuild = true;
}

std::string Log::GetPath() const {
  Locked lock(state_->mutex);
  return state_->path;
}

// Not a plain getter: with a rebuild pending, or a new day in per-day mode, it closes the open
// file. It returns a copy, which stays valid after the lock is released.
std::string Log::GetFilename() {
  const uint32_t flags = Debug_Flags();
  Locked lock(state_->mutex);
  return state_->FileName(flags);
}

std::string Log::GetFilename(std::string_view suffix) {
  std::string name = GetFilename();
  // The extension is the tail of the name, so cutting its length off the end removes exactly that.
  // An empty name has an empty extension and stays empty.
  name.resize(name.size() - FileExtension(name).size());
  if (!suffix.empty()) {
    name += '.';
    name += suffix;
  }
  return name;
}

int Log::GetLevel() const {
  Locked lock(state_->mutex);
  return state_->level;
}

bool Log::IsEnabled() const { return (Debug_Flags() & (kWindow | kDebug)) != 0; }

void Log::Write(const char* text) {
  const uint32_t flags = Debug_Flags();
  // A thread that already holds the lock would wait for itself, so its line is dropped.
  if (flags == 0 || t_holding_lock) return;
  const std::string_view body = text ? text : "";
  Locked lock(state_->mutex);
  state_->BeginLine(flags, true);
  state_->console_line.append(body).append("\n");
  state_->file_line.append(body).append("\n");
  state_->Emit(flags);
}

// Matches the component against the whole list, where the last matching item wins but an exclusion
// ends the search. With "2net*,4netio" the component netio gets 4; with "!netio,4netio" it gets
// none, because later items cannot bring it back.
std::optional<int> Log::GetVerboseLevel(const char* component) {
  core::CheckPointer(component);
  // This flag gives every component level 0, whatever the list says.
  if (Debug_Flags() & kDebugKey) return 0;
  Locked lock(state_->mutex);
  if (state_->verbose.empty()) return std::nullopt;
  int result = kNoLevel;
  if (auto it = state_->verbose_cache.find(component); it != state_->verbose_cache.end()) {
    result = it->second;
  } else {
    for (const VerboseItem& item : state_->verbose) {
      if (!String_CompareWildcardWithoutCase(component, item.pattern.c_str())) continue;
      if (item.level == kNoLevel) {
        result = kNoLevel;
        break;
      }
      result = item.level;
    }
    // A component without a level is cached as well, so its next query skips the matching.
    state_->verbose_cache.emplace(component, result);
  }
  if (result < 0) return std::nullopt;
  return result;
}

// Builds level name, indent and message, then adds them to both lines under the lock. Levels
// outside 0 to 3 get no name, which Log_PrintFormat uses by passing 4.
void Log::VPrint(int level, int indent, bool stamp, const char* format, va_list args) {
  const uint32_t flags = Debug_Flags();
  if (!(flags & (kWindow | kDebug))) return;
  std::string header;
  if (level >= 0 && level <= 3) {
    header = kLogLevels[level].name;
    header += " - ";
  }
  // The indent is limited before it is multiplied, so a huge value cannot overflow the int.
  if (indent > 0) header.append(static_cast<size_t>(std::min(indent, kMaxIndentBlanks / 4) * 4), ' ');
  if (header.size() > kHeaderSize - 1) header.resize(kHeaderSize - 1);
  // Formatted before the lock, into a buffer of this thread.
  thread_local std::string t_message;
  // A call made while this thread holds the lock gets its own buffer, because the outer call may
  // still be copying from t_message.
  std::string local;
  std::string& message = t_holding_lock ? local : t_message;
  String_VPrintFormat(format ? format : "", message, args);
  if (t_holding_lock) return;  // an abort's formatter inside the log
  Locked lock(state_->mutex);
  state_->BeginLine(flags, stamp);
  for (std::string* line : {&state_->console_line, &state_->file_line}) {
    line->append(header).append(message).append("\n");
  }
  state_->Emit(flags);
}

// Stamp and day are forgotten because they came from the previous clock; the next line works them
// out again.
void Log::SetClock(Clock now) {
  Locked lock(state_->mutex);
  state_->clock = now;
  state_->stamp_time = -1;
  state_->day_of_month = 0;
}

// Only the file name needs the rebuild flag. The console prefix follows by itself, since BeginLine
// compares process ids.
void Log::SetProcessId(int processId) {
  Locked lock(state_->mutex);
  state_->process_id = processId;
  state_->rebuild = true;
}

}  // namespace core::impl

namespace core {
impl::Log& Log() {
  // Never destroyed: threads and late destructors may still log at exit;
  // the system closes the file.
  static impl::Log* log = new impl::Log;
  return *log;
}
}  // namespace core

// The file and line arguments are accepted but not printed. The result is true even when nothing
// was written.
bool Log_VPrintInt(int level, const char*, int, int indent, bool stamp, const char* format, va_list args) {
  core::Log().VPrint(level, indent, stamp, format, args);
  return true;
}

bool Log_PrintInt(int level, const char* file, int line, int indent, const char* format, ...) {
  va_list args;
  va_start(args, format);
  Log_VPrintInt(level, file, line, indent, true, format, args);
  va_end(args);
  return true;
}

// Prints without stamp, ids or level name; VPrint still ends the line with a newline.
bool Log_PrintFormat(const char* format, ...) {
  va_list args;
  va_start(args, format);
  Log_VPrintInt(4, "", 0, 0, false, format, args);
  va_end(args);
  return true;
}

bool Log_PrintString(const char* text) {
  core::Log().Write(text);
  return true;
}

// A component without a level gives false for every level asked, including 0.
bool Log_IsVerboseLevel(const char* component, int level) {
  const auto known = core::Log().GetVerboseLevel(component);
  return known && *known >= level;
}

// An unknown level is reported as "ERROR".
const char* Log_TranslateLevel(int level) {
  for (const LevelName& row : kLogLevels) {
    if (row.value == level) return row.name;
  }
  return kLogLevels[0].name;
}

// Prints rows of 16 bytes aligned to multiples of 16 of the offset. Offset 20 with 20 bytes gives
// a row labelled 00000010 with four blank places and 12 bytes, then a row 00000020 with 8 bytes. A
// null print gives false; without bytes nothing is printed and data may be null.
bool Log_PrintBinaryInt(void* user, LogPrintFunction print, bool showChars, int32_t offset, const void* data,
                        int32_t count) {
  if (print == nullptr) return false;
  if (count <= 0) return true;
  core::CheckPointer(data);
  const auto* bytes = static_cast<const unsigned char*>(data);
  static const char kHex[] = "0123456789ABCDEF";
  // 64 bits, because offset plus count may pass the 32-bit range. The label shows the low 32 bits.
  int64_t position = offset;
  int32_t index = 0;
  while (index < count) {
    // Clearing the low four bits rounds down for negative offsets too: -1 belongs to the row at
    // -16, in place 15.
    const int64_t lineStart = position & ~int64_t{15};
    const int lead = static_cast<int>(position - lineStart);
    const int shown = static_cast<int>(std::min<int64_t>(16 - lead, count - index));
    const int trail = 16 - lead - shown;
    char label[16];
    std::snprintf(label, sizeof(label), "%08X: ", static_cast<uint32_t>(lineStart));
    std::string line = label;
    line.append(static_cast<size_t>(lead) * 3, ' ');
    for (int i = 0; i < shown; ++i) {
      const unsigned char b = bytes[index + i];
      line += kHex[b >> 4];
      line += kHex[b & 15];
      line += ' ';
    }
    if (showChars) {
      // The missing places at the end are filled only when the character column follows and has to
      // line up.
      line.append(static_cast<size_t>(trail) * 3, ' ');
      line += "[ ";
      line.append(static_cast<size_t>(lead), ' ');
      for (int i = 0; i < shown; ++i) {
        const unsigned char b = bytes[index + i];
        // A percent sign becomes a dot as well, so the row holds no conversion if a callback
        // formats it a second time.
        line += (b >= 0x20 && b < 0x7f && b != '%') ? static_cast<char>(b) : '.';
      }
      line.append(static_cast<size_t>(trail), ' ');
      line += " ]";
    }
    print(user, "%s", line.c_str());
    position += shown;
    index += shown;
  }
  return true;
}

// Looks the level up on first use, when it is still -1, and keeps it in the identity. A component
// without a level is stored as kNoLevel, so it is not searched for again and fails the test even
// for negative levels.
bool ClassPrint_IsVerboseLevel(ClassPrintStruct* identity, int level) {
  core::CheckPointer(identity);
  if (identity->verbose_level == -1) {
    identity->verbose_level =
        core::Log().GetVerboseLevel(identity->class_name ? identity->class_name : "").value_or(kNoLevel);
  }
  return identity->verbose_level >= 0 && identity->verbose_level >= level;
}

namespace core {
namespace {
// Declared ahead of its definition because ClassPrint_IsDropped recognizes identities by this
// function's address.
bool DebugSink(void*, const char* format, ...);
}  // namespace
}  // namespace core

bool ClassPrint_IsDropped(const ClassPrintStruct* identity) {
  core::CheckPointer(identity);
  return identity->print == core::DebugSink && !(Debug_Flags() & (kWindow | kDebug));
}

bool ClassPrint_VLog(ClassPrintStruct* identity, int indent, const char* format, va_list args) {
  core::CheckPointer(identity);
  if (identity->print == nullptr) return false;
  // Not formatted for nothing.
  if (ClassPrint_IsDropped(identity)) return true;
  std::string message;
  String_VPrintFormat(format ? format : "", message, args);
  if (message.size() > kClassPrintBufferSize - 1) message.resize(kClassPrintBufferSize - 1);
  const char* className = identity->class_name ? identity->class_name : "";
  const char* dot = identity->sub_name ? "." : "";
  const char* subName = identity->sub_name ? identity->sub_name : "";
  const int width = 4 * std::max(indent, 0);
  const bool hasId = identity->instance_id && identity->instance_id[0];
  const auto emit = [&](const std::string& piece) {
    if (hasId) {
      identity->print(identity->user, "%s.%.8s%s%s - %*s%s", className, identity->instance_id, dot, subName, width, "",
                      piece.c_str());
    } else {
      // Without an instance id the low 32 bits of the user pointer tell objects apart.
      identity->print(identity->user, "%s.%08x%s%s - %*s%s", className,
                      static_cast<unsigned>(reinterpret_cast<uintptr_t>(identity->user)), dot, subName, width, "",
                      piece.c_str());
    }
  };
  // (find_first_of looks for each byte of the set at every position.)
  if (std::none_of(message.begin(), message.end(), [](char ch) { return ch == '\r' || ch == '\n'; })) {
    emit(message);
    return true;
  }
  size_t start = 0;
  while (start < message.size()) {
    const size_t end = std::min(message.find_first_of("\r\n", start), message.size());
    if (end > start) emit(message.substr(start, end - start));
    // Skips a whole run of line breaks, so "a\n\nb" prints two lines and no empty one between
    // them.
    start = message.find_first_not_of("\r\n", end);
    if (start == std::string::npos) break;
  }
  return true;
}

bool ClassPrint_Log(ClassPrintStruct* identity, int indent, const char* format, ...) {
  va_list args;
  va_start(args, format);
  const bool ok = ClassPrint_VLog(identity, indent, format, args);
  va_end(args);
  return ok;
}

namespace core {
#define KL_LOG_SHORT(name, level)                       \
  void name(const char* format, ...) {                  \
    va_list args;                                       \
    va_start(args, format);                             \
    Log_VPrintInt(level, "", 0, 0, true, format, args); \
    va_end(args);                                       \
  }
KL_LOG_SHORT(LogError, 0)
KL_LOG_SHORT(LogWarning, 1)
KL_LOG_SHORT(LogInfo, 2)
KL_LOG_SHORT(LogDebug, 3)
#undef KL_LOG_SHORT

namespace {
// The user pointer is not needed, since the prefix that identifies the object is already among the
// arguments.
bool DebugSink(void*, const char* format, ...) {
  va_list args;
  va_start(args, format);
  Log_VPrintInt(log_level::kDebug, __FILE__, __LINE__, 0, true, format, args);
  va_end(args);
  return true;
}
}  // namespace

// The class name doubles as the mark of a finished setup, so repeated calls change nothing. Only
// the pointers are stored: both texts must live as long as the identity.
void InitDebugIdentity(ClassPrintStruct& identity, const char* instanceId, const char* className, void* user) {
  if (identity.class_name) return;
  identity.instance_id = instanceId;
  identity.class_name = className;
  identity.verbose_level = -1;
  identity.user = user;
  identity.print = DebugSink;
}

// The parent is kept as a plain pointer and followed for each logged line, so it must stay alive
// while this object logs.
Printable::Printable(std::string_view name, const Printable* parent) : class_name_(name), parent_(parent) {
  String_Guid(instance_id_, sizeof(instance_id_));
}
Printable::~Printable() = default;

// An empty name still counts as set, and the prefix then shows the dot alone.
void Printable::SetSubName(std::string_view subName) { sub_name_ = std::string(subName); }

// Two threads may both find -1 and look the level up; each stores a complete value, so no lock is
// needed here.
int Printable::GetVerboseLevel() const {
  int32_t level = verbose_level_.load(std::memory_order_acquire);
  if (level == -1) {
    level = core::Log().GetVerboseLevel(class_name_.c_str()).value_or(kNoLevel);
    verbose_level_.store(level, std::memory_order_release);
  }
  return level;
}

std::string Printable::MakePrefix(int indent) const {
  // Names go in as arguments, so braces in them cannot break the format.
  const int width = 4 * std::max(indent, 0);
  const std::string_view sub = sub_name_ ? std::string_view(*sub_name_) : std::string_view();
  const char* dot = sub_name_ ? "." : "";
  if (instance_id_[0]) {
    // The id may fill its array without a terminating zero, so the length is bounded by the array.
    const std::string_view id(instance_id_, strnlen(instance_id_, sizeof(instance_id_)));
    return fmt::format("{:s}.{:.8s}{:s}{:s} - {:{}s}", class_name_, id, dot, sub, "", width);
  }
  return fmt::format("{:s}.{:08x}{:s}{:s} - {:{}s}", class_name_, reinterpret_cast<uintptr_t>(this), dot, sub, "",
                     width);
}

// Hands the line up the parent chain, each parent putting its prefix in front, so the outermost
// parent's comes first. The object at the end of the chain writes it.
void Printable::LogLine(int severity, std::string text, int depth) const {
  // A parent chain that loops back is cut rather than followed forever.
  if (parent_ && parent_ != this && depth < 16) {
    parent_->LogLine(severity, parent_->MakePrefix(0) + text, depth + 1);
    return;
  }
  // The text goes in as an argument, so percent signs in it are printed as they are.
  Log_PrintInt(severity, "", 0, 0, "%s", text.c_str());
}

void Printable::VLog(int severity, int indent, fmt::string_view format, fmt::format_args args) const {
  std::string message;
  // The format library reports a bad format by throwing. The error is logged in place of the
  // message, so it does not escape into the code that only wanted to log.
  try {
    message = fmt::vformat(format, args);
  } catch (const fmt::format_error& error) {
    message = fmt::format("Bad log format ({}): {}", error.what(), std::string_view(format.data(), format.size()));
  }
  if (message.empty()) return;
  const std::string prefix = MakePrefix(indent);
  size_t start = 0;
  while (start < message.size()) {
    const size_t end = message.find_first_of("\r\n", start);
    if (end == std::string::npos) {
      LogLine(severity, prefix + message.substr(start));
      break;
    }
    LogLine(severity, prefix + message.substr(start, end - start));
    // "\r\n" counts as one break, while other repeated breaks keep their empty lines:
    // "a\r\nb\n\nc" gives a, b, an empty line and c. A break at the very end adds no line.
    start = end + ((message[end] == '\r' && end + 1 < message.size() && message[end + 1] == '\n') ? 2 : 1);
  }
}

// The pointer is cast straight from void*, so a caller with a derived object must convert it to
// Printable* before passing it as the user.
template <int kSeverity>
bool PrintableLog(void* printable, const char* format, ...) {
  std::string text;
  va_list args;
  va_start(args, format);
  String_VPrintFormat(format, text, args);
  va_end(args);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  // Passing the text through "{}" keeps braces in it from being read as a format. A text of line
  // breaks alone is empty by now and logs nothing.
  static_cast<const Printable*>(printable)->Log(kSeverity, 0, "{}", text);
  return true;
}

// The template's body is visible only here, so a severity without an instantiation would not link.
template bool PrintableLog<log_level::kDebug>(void*, const char*, ...);
template bool PrintableLog<log_level::kInfo>(void*, const char*, ...);

}  // namespace core
