/*
 * Turns a task that names an installer package into a launch of the installer program on that same
 * task. Start reads the package's arguments, writes the launch's arguments over them in the task's
 * dictionary, then creates a Launch record and observes it. Each "Output" notification feeds the
 * newly finished lines to the status text and progress, and "Complete" writes the optional log.
 * The handler keeps its own copies of what it read, since the dictionary no longer holds them
 * after a start.
 */
#include "workflow/pkgtask.h"

#include <unistd.h>

#include <charconv>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/class.h"
#include "core/cmdline.h"
#include "core/dictionary.h"
#include "core/file.h"
#include "core/notification.h"
#include "core/str.h"
#include "workflow/defaulttasks.h"
#include "workflow/launchtask.h"
#include "workflow/task.h"
#include "workflow/taskargs.h"
#include "workflow/taskhandler.h"

namespace {

using workflow::handler::HandlerHead;
using workflow::handler::MissingArgument;
using workflow::handler::Record;

constexpr const char* kSystemInstaller = "/usr/sbin/installer";
constexpr const char* kSuccessTexts[] = {"upgrade was successful", "installer was successful"};
constexpr std::string_view kPhasePrefix = "installer:PHASE:";
constexpr std::string_view kProgressPrefix = "installer:%";

// Guards g_installer: SetInstallerPath writes it and Installer copies it under this lock, so
// callers hold a string that a later change cannot touch.
std::mutex g_installer_lock;
std::string g_installer = kSystemInstaller;

std::string Installer() {
  std::lock_guard hold(g_installer_lock);
  return g_installer;
}

// Folds only A to Z, independent of the locale. A text shorter than the prefix is no match, so
// callers may cut the prefix off without a range check.
bool StartsWithoutCase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    char a = text[i];
    char b = prefix[i];
    if (a >= 'A' && a <= 'Z') a = static_cast<char>(a - 'A' + 'a');
    if (b >= 'A' && b <= 'Z') b = static_cast<char>(b - 'A' + 'a');
    if (a != b) return false;
  }
  return true;
}

// The workflow's success texts with the installer's own appended (a single
// text becomes the first entry of the list).
void AppendSuccessTexts(void* arguments) {
  // An existing list is extended in place. Otherwise a new one is built: a single "ok" gives "ok",
  // "upgrade was successful", "installer was successful", and without any text the list holds just
  // the last two.
  void* list = nullptr;
  if (!Dictionary_GetListByKey(arguments, "successOutput", &list)) {
    std::optional<std::string> single;
    // Copied before the key is removed, so the text does not depend on the entry that goes away.
    if (const auto& text = Dictionary_GetStringByKey(arguments, "successOutput")) single = *text;
    Dictionary_RemoveByKey(arguments, "successOutput");
    Dictionary_AddList(arguments, "successOutput", &list, nullptr);
    if (single) Dictionary_AddString(list, nullptr, std::string_view(*single), nullptr);
  }
  for (const char* text : kSuccessTexts) Dictionary_AddString(list, nullptr, text, nullptr);
}

// False when the file cannot be opened or written. An empty text skips the write but still leaves
// an empty file, because opening truncates it.
bool WriteLog(const std::string& path, const std::string& text) {
  void* file = File_Create();
  bool ok = File_Open(file, path.c_str(), core::file_mode::kWrite | core::file_mode::kTruncate);
  int32_t written = 0;
  if (ok && !text.empty()) ok = File_Write(file, text.data(), static_cast<int32_t>(text.size()), &written);
  File_Close(file);
  File_Delete(&file);
  return ok;
}

struct PkgTask : HandlerHead {
  static constexpr uint32_t kClassId = kPKGTaskClassId;
  LaunchTask* launch = nullptr;
  std::string package_path;
  std::string target;
  std::string installer_arguments;
  // The workflow's own "arguments", read before the first start writes the
  // installer's over them.
  std::optional<std::string> extra_arguments;
  // Offset in the captured output of the first line not yet examined. It carries over from one
  // "Output" notification to the next.
  size_t next_line = 0;

  static const char* LaunchId(PkgTask& h) { return Class_ConvertToInstanceId(h.launch); }

  // The sender id comes from the launch, so both observers must be removed before the record is
  // released. Without a launch nothing was registered.
  static void StopObserving(PkgTask& h) {
    if (!h.launch) return;
    NotificationCenter_RemoveInstanceObserver("Launch", "Complete", LaunchId(h), &h, OnLaunchComplete);
    NotificationCenter_RemoveInstanceObserver("Launch", "Output", LaunchId(h), &h, OnLaunchOutput);
    Launch_Release(&h.launch);
  }

  // Launch_GetOutput gives the text from its beginning each time; next_line keeps lines already
  // handled from being reported again.
  static bool OnLaunchOutput(void* handler, const char*, const char*, const char*, void*) {
    PkgTask& h = workflow::handler::Check<PkgTask>(handler);
    TaskStruct* task = h.task;
    workflow::internal::ExamineInstallerLines(Launch_GetOutput(h.launch), &h.next_line, [task](std::string_view line) {
      // The prefix has 16 characters, so more than 15 means that at least the whole prefix is
      // there. A line of just the prefix sets an empty status.
      if (line.size() > 15 && StartsWithoutCase(line, kPhasePrefix)) {
        Task_SetStatus(task, std::string(line.substr(kPhasePrefix.size())).c_str());
      } else if (line.size() >= 11 && StartsWithoutCase(line, kProgressPrefix)) {
        const std::string_view rest = line.substr(kProgressPrefix.size());
        int percent = 0;
        // Parsing stops at the first character that is no digit: "installer:%42.5" gives 42 and a
        // progress of 0.42. Without a leading number percent stays 0.
        std::from_chars(rest.data(), rest.data() + rest.size(), percent);
        Task_SetProgress(task, percent / 100.0);
      }
    });
    return true;
  }

  // After the Launch record's own handler has completed the task.
  static bool OnLaunchComplete(void* handler, const char*, const char*, const char*, void*) {
    PkgTask& h = workflow::handler::Check<PkgTask>(handler);
    TaskStruct* task = h.task;
    Task_Log(task, "Installed (%d)", Task_GetErrorCount(task));
    const std::optional<std::string> log = Task_GetStringArgument(task, "logFilename");
    // With "logOnlyErrors" unset or false the log is written after each run; with it set, only
    // when the task has an error. A failed write is logged but adds no error to the task.
    if (log && (!Task_GetBooleanArgument(task, "logOnlyErrors", false) || Task_HasError(task, nullptr))) {
      if (!WriteLog(*log, Launch_GetOutput(h.launch))) Task_Log(task, "Unable to write log file (%s)", log->c_str());
    }
    return true;
  }

  static void Start(PkgTask& h, void*) {
    TaskStruct* task = h.task;
    const std::optional<std::string> path = Task_GetStringArgument(task, "path");
    if (!path) return MissingArgument(task, "\"path\" argument not defined");
    const std::string installer = Installer();
    // Checked before the dictionary is touched, so a task that fails here keeps its own arguments.
    if (access(installer.c_str(), X_OK) != 0) {
      Task_Log(task, "Installer packages are not supported on this platform (%s)", installer.c_str());
      Task_AddError(task, "PKG_Error_NotSupported");
      Task_Complete(task, nullptr);
      return;
    }
    // Read once per handler: from the first start on, "arguments" holds the installer's command
    // line, and reading it again would nest that line inside itself.
    if (!h.extra_arguments) h.extra_arguments = Task_GetMultiStringArgument(task, "arguments").value_or("");
    h.package_path = *path;
    h.target = Task_GetStringArgument(task, "target").value_or("");
    if (h.target.empty()) h.target = "/";
    // Package path and target are quoted one by one, so a space does not split them. The
    // workflow's extra arguments go in unquoted, since they may be several.
    h.installer_arguments = "-pkg " + CommandLine_Quote(h.package_path) + " -target " + CommandLine_Quote(h.target) +
                            " -verboseR";
    if (!h.extra_arguments->empty()) h.installer_arguments += " " + *h.extra_arguments;
    // A new run starts a new output, so an offset from the run before would skip its first lines.
    h.next_line = 0;

    void* arguments = Task_GetDictionaryHandle(task);
    Dictionary_SetStringByKey(arguments, "path", std::string_view(installer));
    Dictionary_SetStringByKey(arguments, "arguments", std::string_view(h.installer_arguments));
    AppendSuccessTexts(arguments);
    Dictionary_SetBooleanByKey(arguments, "waitForExit", true);
    Task_Log(task, "Installer %s -> %s", h.package_path.c_str(), h.target.c_str());
    if (h.launch) return;  // it observes this start itself
    // Added while this start is delivered, the record hears it next.
    h.launch = Launch_Create(task);
    NotificationCenter_AddInstanceObserver("Launch", "Complete", LaunchId(h), &h, OnLaunchComplete);
    NotificationCenter_AddInstanceObserver("Launch", "Output", LaunchId(h), &h, OnLaunchOutput);
  }
};

}  // namespace

namespace workflow::internal {

// Takes effect at the next Start, which reads the path through Installer; a run already started
// keeps its program.
void SetInstallerPath(const std::string& path) {
  std::lock_guard hold(g_installer_lock);
  g_installer = path.empty() ? kSystemInstaller : path;
}

void ExamineInstallerLines(std::string_view text, size_t* offset,
                           const std::function<void(std::string_view)>& examine) {
  // For "a\nb" from offset 0, "a" is examined and the offset becomes 2; "b" waits. Once the text
  // is "a\nb\n", the next call resumes at 2 and examines "b". An offset at or past the end
  // examines nothing.
  while (*offset < text.size()) {
    const size_t end = text.find('\n', *offset);
    if (end == std::string_view::npos) return;
    examine(StringTrim(text.substr(*offset, end - *offset)));
    *offset = end + 1;
  }
}

}  // namespace workflow::internal

const ITask kPKGTaskType = Record<PkgTask>("PKG");
