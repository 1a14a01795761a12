#include "host/crashreport.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <sstream>

#include "browser/cef/switchpolicy.h"
#include "core/analytics.h"
#include "core/cmdline.h"
#include "core/debug.h"
#include "core/dictionary.h"
#include "core/encoding.h"
#include "core/json.h"
#include "core/log.h"
#include "core/path.h"
#include "core/platform_file.h"
#include "core/platform_path.h"
#include "core/platform_process.h"
#include "core/sysinfo.h"
#include "core/time.h"
#include "host/breakpad.h"
#include "workflow/workflowapp.h"

namespace host::CrashReport {
namespace {

constexpr char kFolderName[] = "crashdumps";
// The report handed to the handler is rebuilt at most this often (seconds).
constexpr double kReportInterval = 1;

struct State {
  std::string directory;
  std::string lastId;
  bool evenUnderDebugger = false;
  bool started = false;
  internal::ReporterLauncher launcher = nullptr;
  // The analytics change count and the time of the report handed over last.
  uint64_t reportedChanges = 0;
  double reportedAt = 0;
};

State& Get() {
  static State state;
  return state;
}

// Makes the folder (mode 0700) or checks that an existing one is ours and
// closed to others.
bool EnsurePrivateDirectory(const std::string& path) {
  std::string parent(Path_RemoveFilename(std::string_view(path).substr(0, path.size() - 1)));
  if (!parent.empty()) Platform_CreateDirectory(parent.c_str());
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return false;
  struct stat status;
  if (::lstat(path.c_str(), &status) != 0 || !S_ISDIR(status.st_mode) || status.st_uid != geteuid()) return false;
  if ((status.st_mode & 077) != 0 && ::chmod(path.c_str(), 0700) != 0) return false;
  return true;
}

std::string DumpPath(const std::string& directory, const std::string& id, const char* extension) {
  return directory + id + extension;
}

// An empty id means the last dump; any other must have the dump-id form.
std::optional<std::string> ResolveId(const char* id) {
  const std::string text = id && *id ? id : Get().lastId;
  if (!Breakpad::IsMinidumpId(text)) {
    core::LogError("Crash dump id refused [%s]", text.c_str());
    return std::nullopt;
  }
  return text;
}

std::optional<std::string> ReadFile(const std::string& path, bool* opened) {
  *opened = false;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  *opened = true;
  struct stat status;
  if (fstat(fd, &status) != 0) {
    ::close(fd);
    return std::nullopt;
  }
  std::string bytes(static_cast<size_t>(status.st_size), '\0');
  size_t done = 0;
  // Repeated reads until the size is reached or a read fails.
  while (done < bytes.size()) {
    const ssize_t n = ::read(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  ::close(fd);
  bytes.resize(done);
  return bytes;
}

bool WritePrivateFile(const std::string& path, std::string_view text) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return false;
  bool ok = fchmod(fd, 0600) == 0;
  size_t done = 0;
  while (ok && done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    ok = n > 0;
    if (ok) done += static_cast<size_t>(n);
  }
  return ::close(fd) == 0 && ok;
}

std::string DisplayArguments(const std::vector<std::string>& arguments) {
  std::string text;
  for (const std::string& a : arguments) {
    if (!text.empty()) text += ' ';
    const char* one = a.c_str();
    text += CommandLine_Build(1, &one);
  }
  return text;
}

bool LaunchReporter(const std::string& program, const std::vector<std::string>& arguments,
                    const std::string& workingDirectory) {
  std::vector<std::string> argv = {program};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  PlatformSpawnOptions options;
  options.workingDirectory = workingDirectory;
  options.newSession = true;
  int pid = 0;
  if (!Platform_Spawn(argv, options, &pid)) return false;
  Platform_ProcessAbandon(pid);
  return true;
}

void* FirstList(void* root) {
  void* item = nullptr;
  void* list = nullptr;
  if (Dictionary_ItemGetFirst(root, &item) && item &&
      Dictionary_ItemGetType(root, item) == core::dictionary_kind::kList)
    Dictionary_ItemGetDictionaryHandle(root, item, &list);
  return list;
}

// The dump writer is a fresh process: it adds its messages to the log of the
// run that crashed.
void JoinCrashedLog(void* context) {
  if (Debug_Flags() != 0) return;
  const std::optional<std::string>& log = Dictionary_GetStringByKey(context, "log");
  if (!log || log->empty()) return;
  Debug_SetFlags(core::debug_flags::kDebug | core::debug_flags::kAppend);
  core::Log().Init("", log->c_str(), core::log_level::kDebug);
}

}  // namespace

std::string GetCrashDirectory() {
  const State& state = Get();
  if (!state.directory.empty()) return Path_FixSlash(std::string_view(state.directory), true);
  // Process memory stays with the user's other private files, never in the
  // shared temporary folder.
  std::string folder;
  if (!core::Log().GetPath().empty()) folder = std::string(Path_RemoveFilename(core::Log().GetFilename()));
  if (folder.empty()) folder = Platform_GetModuleLogDirectory(nullptr);
  if (folder.empty()) folder = Platform_GetPipeDirectory();
  Path_FixSlash(folder, true);
  return folder + kFolderName + "/";
}

bool Init(const char* directory, bool evenUnderDebugger) {
  if (!evenUnderDebugger && Platform_IsDebuggerPresent()) {
    core::LogDebug("Crash reporting disabled to attached debugger");
    return true;
  }
  if (!Analytics_EventFilter("CrashDump")) {
    core::LogDebug("Crash reporting disabled due to configuration");
    return true;
  }
  State& state = Get();
  state.directory = directory ? directory : "";
  state.evenUnderDebugger = evenUnderDebugger;
  state.started = true;
  const std::string folder = GetCrashDirectory();
  if (!EnsurePrivateDirectory(folder)) {
    core::LogError("Unable to prepare crash directory [%s]", folder.c_str());
    return false;
  }
  // The id is chosen by the handler: its context is set once the id exists.
  if (!Breakpad::Init("", folder.c_str(), internal::OnMinidump)) return false;
  UpdateReport();
  core::LogDebug("Crash reporting enabled");
  return true;
}

bool Remove() {
  State& state = Get();
  if (state.started) Breakpad::Remove();
  state.directory.clear();
  state.lastId.clear();
  state.evenUnderDebugger = false;
  state.started = false;
  return true;
}

void UpdateReport() {
  if (!Breakpad::IsInstalled()) return;
  State& state = Get();
  // Noted first: a change while the report is built makes the next one.
  state.reportedChanges = Analytics_GetChangeCount();
  state.reportedAt = Time_GetCurrent();
  Breakpad::SetContext(internal::BuildContext());
}

bool Process() {
  const State& state = Get();
  if (!Breakpad::IsInstalled() || Analytics_GetChangeCount() == state.reportedChanges) return false;
  if (Time_GetCurrent() - state.reportedAt < kReportInterval) return false;
  UpdateReport();
  return true;
}

bool DeleteDump(const char* id) {
  const std::optional<std::string> resolved = ResolveId(id);
  if (!resolved) return false;
  const std::string folder = GetCrashDirectory();
  const std::string dmp = DumpPath(folder, *resolved, ".dmp");
  const std::string json = DumpPath(folder, *resolved, ".json");
  core::LogDebug("Deleting crash dump [%s]", dmp.c_str());
  const bool dmpDeleted = Platform_DeleteFile(nullptr, dmp.c_str());
  core::LogDebug("Deleting crash json [%s]", json.c_str());
  const bool jsonDeleted = Platform_DeleteFile(nullptr, json.c_str());
  return dmpDeleted && jsonDeleted;
}

bool SendDump(const char* id) {
  const std::optional<std::string> resolved = ResolveId(id);
  if (!resolved) return false;
  const std::string json = DumpPath(GetCrashDirectory(), *resolved, ".json");
  bool sent = false;
  void* report = Dictionary_Create();
  core::JSON reader(report);
  void* list = reader.LoadFile(json.c_str()) ? FirstList(report) : nullptr;
  if (list) {
    core::LogInfo("Sending crash dump to server");
    sent = Analytics_SendEventMultiple(list);
  } else {
    core::LogError("Unable to open crash json [%s]", json.c_str());
  }
  Dictionary_Release(&report);
  DeleteDump(resolved->c_str());
  return sent;
}

bool HasUnsentDumps() {
  namespace fs = std::filesystem;
  std::error_code error;
  fs::directory_iterator it(GetCrashDirectory(), error);
  if (error) return false;
  for (const fs::directory_entry& entry : it) {
    fs::path path = entry.path();
    if (path.extension() != ".dmp") continue;
    path.replace_extension(".json");
    if (fs::exists(path, error)) return true;
  }
  return false;
}

bool IsReporting() { return CommandLine_IsFieldSet(nullptr, "crashreport"); }

std::optional<int> RunWriterIfAsked(int argc, char** argv) {
  return Breakpad::RunWriterIfAsked(argc, argv, internal::OnMinidump);
}

namespace internal {

std::vector<std::string> ReporterArguments(const std::string& id) {
  const char* session = Analytics_GetSessionId();
  std::vector<std::string> arguments = {"--debugfileid=crash", "--crashreport", "--crashid=" + id,
                                        std::string("--session=") + (session ? session : "")};
  if (CommandLine_IsFieldSet(nullptr, "crashautosend")) arguments.push_back("--crashautosend");
  const auto [count, argv] = *core::CommandLine(nullptr);
  for (int i = 0; i < count; ++i) {
    const std::string name = CommandLine_GetFieldName(argv[i]);
    if (name.empty() || !ShouldPassSwitchToChild(name, ChildType::kCrashReporter)) continue;
    const std::string value = CommandLine_GetFieldValue(argv[i]);
    arguments.push_back("--" + name + (value.empty() ? "" : "=" + value));
  }
  return arguments;
}

std::string BuildContext() {
  // One object at the top: {"report": [events], "reporter": [arguments]}.
  void* root = Dictionary_Create();
  void* object = Dictionary_AddDictionary(root, nullptr, nullptr);
  void* report = nullptr;
  Dictionary_AddList(object, "report", &report, nullptr);
  Analytics_Dump(report);
  void* event = Dictionary_AddDictionary(report, nullptr, nullptr);
  WorkflowApp_FillCrashEvent("Native", event);
  void* reporter = nullptr;
  Dictionary_AddList(object, "reporter", &reporter, nullptr);
  for (const std::string& a : ReporterArguments(Breakpad::GetMinidumpId()))
    Dictionary_AddString(reporter, nullptr, a, nullptr);
  if ((Debug_Flags() & core::debug_flags::kDebug) && !core::Log().GetPath().empty())
    Dictionary_SetStringByKey(object, "log", core::Log().GetFilename());
  std::ostringstream text;
  text << core::JSON(root, true);
  Dictionary_Release(&root);
  return text.str();
}

bool OnMinidump(std::string_view context, const char* dumpDirectory, const char* minidumpId) {
  core::CheckPointer(minidumpId);
  core::CheckPointer(dumpDirectory);
  Get().lastId = minidumpId;
  const std::string folder = Path_FixSlash(std::string_view(dumpDirectory), true);
  const std::string dmp = DumpPath(folder, minidumpId, ".dmp");
  const std::string json = DumpPath(folder, minidumpId, ".json");

  void* root = Dictionary_Create();
  core::JSON reader(root);
  void* object = nullptr;
  void* first = nullptr;
  if (!context.empty() && reader.Load(context) && Dictionary_ItemGetFirst(root, &first) && first)
    Dictionary_ItemGetDictionaryHandle(root, first, &object);
  if (!object) {
    Dictionary_Release(&root);
    root = Dictionary_Create();
    object = Dictionary_AddDictionary(root, nullptr, nullptr);
  }
  JoinCrashedLog(object);

  struct stat status;
  if (::stat(dmp.c_str(), &status) != 0) {
    core::LogError("Unable to locate crash dump [%s]", dmp.c_str());
    Dictionary_Release(&root);
    return false;
  }
  bool opened = false;
  const std::optional<std::string> dump = ReadFile(dmp, &opened);
  if (!opened || !dump) {
    core::LogError("Unable to open crash dump [%s]", dmp.c_str());
    Dictionary_Release(&root);
    return false;
  }

  void* report = nullptr;
  void* reporter = nullptr;
  if (!Dictionary_GetListByKey(object, "report", &report)) Dictionary_AddList(object, "report", &report, nullptr);
  Dictionary_GetListByKey(object, "reporter", &reporter);
  void* last = nullptr;
  void* event = nullptr;
  if (!Dictionary_ItemGetLast(report, &last) || !last || !Dictionary_ItemGetDictionaryHandle(report, last, &event) ||
      Dictionary_GetStringByKey(event, "event").value_or("") != "CrashDump") {
    // A context that was never set still gets its crash event.
    event = Dictionary_AddDictionary(report, nullptr, nullptr);
    Dictionary_SetStringByKey(event, "event", "CrashDump");
    Dictionary_SetStringByKey(event, "format", "Native");
  }
  const auto* bytes = reinterpret_cast<const unsigned char*>(dump->data());
  Dictionary_SetStringByKey(event, "minidump", core::Base64::Encode({bytes, dump->size()}));

  // The report is the array alone.
  void* out = Dictionary_Create();
  void* array = nullptr;
  Dictionary_AddList(out, nullptr, &array, nullptr);
  Dictionary_Merge(array, report, core::merge_flags::kOverwrite);
  std::ostringstream text;
  text << core::JSON(out);
  Dictionary_Release(&out);
  const bool written = WritePrivateFile(json, text.str());
  if (!written) core::LogError("Unable to write crash json [%s]", json.c_str());

  std::vector<std::string> arguments;
  void* item = nullptr;
  for (bool more = reporter && Dictionary_ItemGetFirst(reporter, &item); more && item;
       more = Dictionary_ItemGetNext(reporter, item, &item))
    arguments.push_back(Dictionary_ItemGetString(reporter, item).value_or(""));
  Dictionary_Release(&root);
  if (arguments.empty()) arguments = ReporterArguments(minidumpId);

  core::LogDebug("Running crash dump reporting process (%s)", DisplayArguments(arguments).c_str());
  const ReporterLauncher launch = Get().launcher ? Get().launcher : LaunchReporter;
  if (!launch(Platform_GetModuleFilename(nullptr), arguments, Platform_GetModuleDirectory(nullptr)))
    core::LogError("Unable to start crash dump reporting process");
  return true;
}

void SetReporterLauncher(ReporterLauncher launcher) { Get().launcher = launcher; }

std::string GetLastDumpId() { return Get().lastId; }

}  // namespace internal

}  // namespace host::CrashReport
