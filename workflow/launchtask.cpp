/*
 * Starts a program and completes the task once the wanted stage is reached: the process is ready,
 * its window is visible, it has exited, or its captured output has ended. Start sets up the
 * process and its observers; from then on notification handlers drive the run, sharing the
 * LaunchTask record and holding it while they work. A run ends by firing "Launch" "Complete",
 * whose handler removes the run's observers and completes the task. To capture output, the program
 * runs inside a shell that writes to a FIFO and adds a marker with the exit status, which is
 * sought in the text as it arrives.
 */
#include "workflow/launchtask.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <string>
#include <string_view>
#include <vector>

#include "core/class.h"
#include "core/cmdline.h"
#include "core/debug.h"
#include "core/dictionary.h"
#include "core/notification.h"
#include "core/pipe.h"
#include "core/platform_path.h"
#include "core/platform_pipe.h"
#include "core/platform_process.h"
#include "core/process.h"
#include "core/str.h"
#include "core/sysinfo.h"
#include "core/time.h"
#include "workflow/defaulttasks.h"
#include "workflow/task.h"
#include "workflow/taskargs.h"
#include "workflow/taskhandler.h"
#include "workflow/taskmacro.h"

namespace {

using workflow::handler::MissingArgument;
using workflow::handler::Sender;

constexpr int kReadSize = 4028;
constexpr int kPipeBufferSize = 1024;
constexpr int kVisibleIntervalMs = 500;
constexpr double kDefaultVisibleTimeout = 10;
// Printed by the shell just before the exit status. FindLaunchEnd accepts it only together with
// the run's token.
constexpr std::string_view kEndMarker = "**EOP**";

}  // namespace

struct LaunchTask : workflow::handler::HandlerHead {
  static constexpr uint32_t kClassId = kLaunchTaskClassId;

  void* process = nullptr;
  void* pipe = nullptr;
  std::string pipe_name;
  // Follows the exit status in the end marker, so that output of the
  // program that merely looks like the marker does not end the run.
  std::string token;
  std::string output;
  // On the clock of Time_GetCurrent; set once the process is ready and compared on each look for
  // the window.
  double visible_deadline = 0;
  bool wait_for_visible = false;
  bool capture_output = false;
  bool wait_for_exit = false;
  bool succeeded = false;

  // Per run: what is observed now, and whether the end was reached.
  std::string process_id;
  // 0 until "Ready" brings the id; CheckVisible does not look for a window while it is 0 or less.
  int pid = 0;
  // Lets StopRunObservers be called repeatedly while the pass observer is removed just once.
  bool observing_pass = false;
  // Makes EndOfProcess act once per run, since both the end marker and the process's own
  // "Complete" lead there.
  bool ended = false;

  static void Start(LaunchTask& h, void* info);
  static void StopObserving(LaunchTask& h);
};

namespace {

// "Launch" notifications are keyed by this id, so one launch does not answer to those of another.
const char* Self(LaunchTask& h) { return Class_ConvertToInstanceId(&h); }

// Keeps the record and its task alive while a handler runs: completing the
// task may release both.
class Hold {
 public:
  explicit Hold(LaunchTask& h) : record_(&h), task_(Task_AddRef(h.task)) { Class_AddRef(record_); }
  ~Hold() {
    // The record is let go while the task is still held, so whatever its release sets off can
    // still use the task.
    void* record = record_;
    Class_Release(&record);
    Task_Release(&task_);
  }
  Hold(const Hold&) = delete;
  Hold& operator=(const Hold&) = delete;

 private:
  LaunchTask* record_;
  TaskStruct* task_;
};

// Declared ahead because StopRunObservers names the handlers it removes.
bool OnPass(void* user, const char*, const char*, const char*, void*);
bool OnProcessReady(void* user, const char*, const char*, const char*, void* info);
bool OnProcessComplete(void* user, const char*, const char*, const char*, void* info);
bool OnVisible(void* user, const char*, const char*, const char*, void*);
bool OnLaunchComplete(void* user, const char*, const char*, const char*, void*);

// Removes what a run has added. The "Launch" "Complete" observer is left alone: it belongs to the
// record and lasts until StopObserving.
void StopRunObservers(LaunchTask& h) {
  if (h.observing_pass) NotificationCenter_RemoveProcessObserver(Sender(h.task), &h, OnPass);
  h.observing_pass = false;
  NotificationCenter_RemoveInstanceObserver("Launch", "Visible", Self(h), &h, OnVisible);
  if (!h.process_id.empty()) {
    NotificationCenter_RemoveInstanceObserver("Process", "Ready", h.process_id.c_str(), &h, OnProcessReady);
    NotificationCenter_RemoveInstanceObserver("Process", "Complete", h.process_id.c_str(), &h, OnProcessComplete);
  }
}

void Reset(LaunchTask& h) {
  // Has to come before process_id is cleared, as the "Ready" and "Complete" observers are removed
  // under that id and would otherwise stay registered.
  StopRunObservers(h);
  h.process_id.clear();
  if (h.process) Process_Release(&h.process);
  if (h.pipe) Pipe_Release(&h.pipe);
  h.output.clear();
  h.succeeded = false;
  h.ended = false;
  h.pid = 0;
}

// A shell word that stands for exactly the text.
std::string Quote(std::string_view text) {
  // Between single quotes the shell takes everything literally except the quote itself, which is
  // written as close, escaped quote, reopen: it's becomes 'it'\''s'.
  std::string quoted = "'";
  for (const char c : text) {
    if (c == '\'')
      quoted += "'\\''";
    else
      quoted += c;
  }
  return quoted + "'";
}

bool Contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

// The exit code as a shell reports it: a signal is 128 + its number.
int ShellExitCode(int code) { return code < 0 ? 128 - code : code; }

// The id of the first entry of the map argument name whose key matches.
template <typename Match>
std::optional<std::string> FirstMatchingId(TaskStruct* task, const char* name, Match matches) {
  // Walks the map in its stored order, so the earliest of several matching keys decides. An absent
  // map is the same as no match.
  void* map = nullptr;
  if (!Dictionary_GetDictionaryByKey(Task_GetDictionaryHandle(task), name, &map)) return std::nullopt;
  void* item = nullptr;
  for (bool more = Dictionary_ItemGetFirst(map, &item); more; more = Dictionary_ItemGetNext(map, item, &item)) {
    const char* key = nullptr;
    const char* id = nullptr;
    int length = 0;
    if (!Dictionary_ItemGetKeyPtr(map, item, &key) || !key || !Dictionary_ItemGetBufferPtr(map, item, &id, &length))
      continue;
    if (matches(key)) return std::string(id, static_cast<size_t>(length));
  }
  return std::nullopt;
}

// The first entry of the exit-code map name that matches the code adds its
// id as an error or a warning.
void ApplyCodeMap(TaskStruct* task, const char* name, int code, bool flags, bool warning) {
  const std::optional<std::string> id = FirstMatchingId(task, name, [&](const char* key) {
    const int64_t value = workflow::internal::ParseLaunchInteger(key);
    // As flags, a key matches when it shares a bit with the code: 0x4 matches 6 but not 3, and 0
    // matches nothing. Otherwise the two numbers have to be equal.
    return flags ? (value & code) != 0 : value == code;
  });
  if (!id) return;
  if (warning)
    Task_AddWarning(task, id->c_str());
  else
    Task_AddError(task, id->c_str());
}

bool SuccessCodeMatches(TaskStruct* task, int code) {
  bool found = false;
  Dictionary_EnumerateListBuffer(Task_GetDictionaryHandle(task), "successCode", [&](std::string_view entry) {
    const std::string text = Task_ExpandString(task, entry);
    double value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The whole entry has to be one decimal number: "3" and "3.0" match code 3, while "3x" and
    // "0x3" do not. Map keys are read differently, by ParseLaunchInteger.
    if (error == std::errc() && end == text.data() + text.size() && value == code) found = true;
    return !found;
  });
  return found;
}

bool SuccessOutputMatches(TaskStruct* task, const std::string& output) {
  bool found = false;
  Dictionary_EnumerateListBuffer(Task_GetDictionaryHandle(task), "successOutput", [&](std::string_view entry) {
    // An entry that expands to an empty string is found in any output, even an empty one.
    found = Contains(output, Task_ExpandString(task, entry));
    return !found;
  });
  return found;
}

void ApplyErrorOutputMap(TaskStruct* task, const std::string& output) {
  const std::optional<std::string> id = FirstMatchingId(
      task, "errorOutputMap", [&](const char* key) { return Contains(output, Task_ExpandString(task, key)); });
  if (id) Task_AddError(task, id->c_str());
}

// Judges a finished run and fires its completion. Reached from ScanOutput when the marker turns
// up, from OnProcessComplete, and from Start when capture cannot be set up.
void EndOfProcess(LaunchTask& h, bool successful, int exitCode) {
  if (h.ended) return;
  h.ended = true;
  TaskStruct* task = h.task;
  Task_SetStatusNumber(task, "exitCode", exitCode);
  Task_Log(task, "Successful %d ExitCode 0x%04x (%d)", successful ? 1 : 0, static_cast<unsigned>(exitCode), exitCode);
  if (!h.output.empty()) {
    Task_Log(task, "Output: %s", h.output.c_str());
    if (h.capture_output) Task_SetStatusString(task, "output", h.output.c_str());
  }
  if (!successful) {
    // An error already on the task is kept, without adding the general launch error to it.
    if (!Task_HasError(task, nullptr)) {
      const bool elevated = h.process && Process_GetElevationRights(h.process) == core::process_rights::kElevated;
      Task_AddError(task, elevated ? "Launch_Error_RunElevated" : "Launch_Error_Run");
    }
  } else {
    // successCode takes precedence: when it is given, successOutput and errorOutputMap are not
    // consulted.
    if (Task_HasArgument(task, "successCode")) {
      h.succeeded = SuccessCodeMatches(task, exitCode);
    } else if (h.capture_output) {
      h.succeeded = SuccessOutputMatches(task, h.output);
      ApplyErrorOutputMap(task, h.output);
    }
    // Exit code 0 counts as success even when successCode or successOutput did not match, but not
    // once the task has an error, such as one from errorOutputMap.
    if (!h.succeeded && !Task_HasError(task, nullptr)) h.succeeded = exitCode == 0;
    if (!h.succeeded) {
      // All four maps are tried, so one code can add both kinds: code 5 with 0x1 in
      // warningFlagsMap and 5 in errorMap gives a warning and an error. A matched warning alone
      // keeps the unknown-code error away.
      ApplyCodeMap(task, "warningFlagsMap", exitCode, true, true);
      ApplyCodeMap(task, "errorFlagsMap", exitCode, true, false);
      ApplyCodeMap(task, "warningMap", exitCode, false, true);
      ApplyCodeMap(task, "errorMap", exitCode, false, false);
      if (!Task_HasError(task, nullptr) && !Task_HasWarning(task, nullptr))
        Task_AddError(task, "Launch_Error_UnknownCode");
    }
  }
  // Queued with no delay instead of fired directly, so the handler that led here can finish before
  // OnLaunchComplete ends the run.
  NotificationCenter_FireAfterDelay("Launch", "Complete", Self(h), 0, nullptr);
}

// Looks for the end marker in what arrived since the last look.
void ScanOutput(LaunchTask& h, size_t previousSize) {
  // A marker not seen before ends after the previous text, so it begins at
  // most its longest length before that text's end.
  constexpr size_t kLongestMarker = 64;
  // Backs up so that a marker split between two reads is still found: with 1000 earlier bytes the
  // search starts at 936, with 50 at 0.
  const size_t from = previousSize > kLongestMarker ? previousSize - kLongestMarker : 0;
  const auto end = workflow::internal::FindLaunchEnd(std::string_view(h.output).substr(from), h.token);
  // The offset counts from the searched part, so from is added back. The cut removes the marker
  // and anything after it.
  if (end) h.output.resize(from + end->offset);
  // Fired after the cut, so observers do not see the complete marker, and before EndOfProcess, so
  // they get the last output before the run is judged.
  NotificationCenter_Fire("Launch", "Output", Self(h), nullptr);
  if (end) EndOfProcess(h, true, end->exitCode);
}

// One read of what the program wrote; true when something arrived.
bool ReadOutput(LaunchTask& h) {
  char buffer[kReadSize + 1];
  const int count = Pipe_Read(h.pipe, buffer, kReadSize);
  if (count <= 0) return false;
  const size_t previous = h.output.size();
  h.output.append(buffer, static_cast<size_t>(count));
  ScanOutput(h, previous);
  return true;
}

bool OnPass(void* user, const char*, const char*, const char*, void*) {
  LaunchTask& h = workflow::handler::Check<LaunchTask>(user);
  Hold hold(h);
  if (h.process) Process_Process(h.process);
  // Tested after the process step, so a run that ended during it is not read further. One read is
  // made per pass.
  if (h.pipe && !h.ended) ReadOutput(h);
  return true;
}

// Polls by sending itself a delayed "Visible" until a window of the process shows up or the
// deadline passes; with the default of 10 seconds and 500 ms steps that is about twenty looks. A
// time-out is no error: it fires the same "Complete" as a window that was found.
void CheckVisible(LaunchTask& h) {
  const double now = Time_GetCurrent();
  // No window list (no display, or no X server at all) finds nothing: the
  // wait then runs to its time-out.
  if (now < h.visible_deadline && (h.pid <= 0 || Platform_FindWindow(nullptr, nullptr, true, h.pid) == 0)) {
    NotificationCenter_FireAfterDelay("Launch", "Visible", Self(h), kVisibleIntervalMs, nullptr);
    return;
  }
  NotificationCenter_Fire("Launch", "Complete", Self(h), nullptr);
}

bool OnVisible(void* user, const char*, const char*, const char*, void*) {
  LaunchTask& h = workflow::handler::Check<LaunchTask>(user);
  Hold hold(h);
  CheckVisible(h);
  return true;
}

bool OnProcessReady(void* user, const char*, const char*, const char*, void* info) {
  LaunchTask& h = workflow::handler::Check<LaunchTask>(user);
  Hold hold(h);
  TaskStruct* task = h.task;
  int32_t id = 0;
  if (info) Dictionary_GetInt32ByKey(info, "id", &id);
  h.pid = id;
  Task_SetStatusNumber(task, "processId", id);
  // Waiting for the exit outranks waiting for a window. Nothing is fired in this branch;
  // completion comes later through EndOfProcess.
  if (h.capture_output || h.wait_for_exit) {
    Task_Log(task, "Waiting for process to exit%s", h.capture_output ? " to capture output" : "");
  } else if (h.wait_for_visible) {
    Task_Log(task, "Waiting for process window");
    NotificationCenter_AddInstanceObserver("Launch", "Visible", Self(h), &h, OnVisible);
    double timeout = kDefaultVisibleTimeout;
    // An infinite time-out would not run out and NaN would end the wait at once, so both fall back
    // to the default, as does a missing or non-numeric argument. A value of 0 or less completes
    // straight away.
    if (!Task_GetNumberArgument(task, "waitForVisibleTimeout", &timeout) || !std::isfinite(timeout))
      timeout = kDefaultVisibleTimeout;
    h.visible_deadline = Time_GetCurrent() + timeout;
    CheckVisible(h);
  } else {
    Task_Log(task, "Not waiting for process to exit");
    NotificationCenter_Fire("Launch", "Complete", Self(h), nullptr);
  }
  return true;
}

bool OnProcessComplete(void* user, const char*, const char*, const char*, void* info) {
  LaunchTask& h = workflow::handler::Check<LaunchTask>(user);
  Hold hold(h);
  bool successful = false;
  int32_t code = 0;
  if (info) {
    Dictionary_GetBooleanByKey(info, "successful", &successful);
    Dictionary_GetInt32ByKey(info, "exitCode", &code);
  }
  if (h.capture_output) {
    // The shell ended: what it wrote is all in the pipe now. Without its
    // marker (the shell itself was killed) its own status is the end.
    if (successful) {
      // Reads until the marker ends the run or nothing more arrives; ReadOutput reaches
      // EndOfProcess by itself when it finds the marker.
      while (!h.ended && ReadOutput(h)) {
      }
    }
    if (!h.ended) Task_Log(h.task, "Process ended without its end marker");
  }
  // Has no effect when the marker already ended the run, so the program's status wins over the
  // shell's. A code of -9 is passed on as 137.
  EndOfProcess(h, successful, ShellExitCode(code));
  return true;
}

bool OnLaunchComplete(void* user, const char*, const char*, const char*, void*) {
  LaunchTask& h = workflow::handler::Check<LaunchTask>(user);
  Hold hold(h);
  // Done before completing, so no later pass or process event acts on a finished task. The process
  // and the output stay until Reset, which keeps Launch_GetOutput usable afterwards.
  StopRunObservers(h);
  Task_Complete(h.task, nullptr);
  return true;
}

bool ExpandKey(TaskStruct*, void* user, const char* key, char* buffer, int size) {
  LaunchTask& h = workflow::handler::Check<LaunchTask>(user);
  // There is no process before the first Start or after a Reset; the key is then reported as not
  // handled.
  if (!h.process || size <= 0) return false;
  const char* value = nullptr;
  if (String_CompareWithoutCase(key, "path"))
    value = Process_GetApplicationName(h.process);
  else if (String_CompareWithoutCase(key, "arguments"))
    value = Process_GetArguments(h.process);
  if (!value) return false;
  String_CopyLength(buffer, value, static_cast<size_t>(size));
  return true;
}

// Whether the shell will run as the console user, started by a root
// launcher: it cannot open the private pipe folder then.
bool Downgraded(int rights) {
  return rights != core::process_rights::kElevated && rights != core::process_rights::kAsInvoker &&
         core::internal::IsElevated();
}

// Sets up the FIFO and turns the process into the shell that runs the
// program and writes the end marker. False when the pipe cannot be made.
bool SetUpCapture(LaunchTask& h, const std::string& path, const std::string& arguments) {
  TaskStruct* task = h.task;
  if (Platform_GetPipeDirectory().empty()) {
    Task_Log(task, "Unable to find the pipe directory");
    return false;
  }
  // Both are new for each run: the name gives the run its own FIFO, and the token ties the marker
  // to this run.
  h.pipe_name = StringLower(String_Guid());
  h.token = StringLower(String_Guid());
  h.pipe = Pipe_Create();
  Pipe_SetBufferSize(h.pipe, kPipeBufferSize);
  Pipe_SetName(h.pipe, h.pipe_name.c_str());
  Pipe_SetOpenExisting(h.pipe, false);
  Pipe_SetIsIn(h.pipe, true);
  // Has to succeed before the launch, because the shell is handed this FIFO and does not create
  // one.
  if (!Pipe_Open(h.pipe)) {
    Task_Log(task, "Unable to open pipe %s", h.pipe_name.c_str());
    return false;
  }
  std::string command = Quote(path);
  // The arguments are split and quoted one by one, so characters such as ; or $ reach the program
  // as text and do not act in the shell.
  const core::Arguments items(arguments.c_str());
  for (int i = 0; i < items.Count(); ++i) command += " " + Quote(items.Array()[i]);
  // "$?" is expanded directly after the program ends, while it still holds the program's status.
  // With status 3 and token abc the shell prints **EOP**3 abc and a newline.
  std::string marker = "; printf '" + std::string(kEndMarker) + "%d %s\\n' \"$?\" " + Quote(h.token);
  if (Downgraded(Process_GetElevationRights(h.process))) {
    // The FIFO goes to the shell as its standard output and error.
    void* stream = Dictionary_Create();
    Dictionary_AddString(stream, "instanceId", Pipe_GetInstanceId(h.pipe), nullptr);
    Process_SetStdout(h.process, stream);
    Process_SetStderr(h.process, stream);
    Dictionary_Release(&stream);
    // Needs no redirection here, as the shell's own output already goes to the FIFO.
    command += marker;
  } else {
    const std::string fifo = Quote(Platform_PipeGetPath(Pipe_GetStandardHandle(h.pipe)));
    // The program's redirection ends at the semicolon, so printf needs its own; without it the
    // marker would go to the shell's output and not to the FIFO.
    command += " >" + fifo + " 2>&1" + marker + " >" + fifo;
  }
  Process_SetApplicationName(h.process, "/bin/sh");
  // Quoted once more, now for the process's argument string, so that sh receives the whole command
  // as the one word after -c.
  Process_SetArguments(h.process, ("-c " + CommandLine_Quote(command)).c_str());
  return true;
}

}  // namespace

void LaunchTask::Start(LaunchTask& h, void*) {
  Hold hold(h);
  TaskStruct* task = h.task;
  const std::optional<std::string> path = Task_GetStringArgument(task, "path");
  if (!path) return MissingArgument(task, "\"path\" argument not defined");
  // Drops the process, pipe, output and observers of an earlier run, so the task can be started
  // again.
  Reset(h);
  h.process = Process_Create();
  Process_SetLogCallback(h.process, task, Task_LogSink);
  h.process_id = Process_GetInstanceId(h.process);
  NotificationCenter_AddInstanceObserver("Process", "Ready", h.process_id.c_str(), &h, OnProcessReady);
  NotificationCenter_AddProcessObserver(Sender(task), &h, OnPass);
  h.observing_pass = true;

  if (const auto directory = Task_GetStringArgument(task, "workingDirectory"))
    Process_SetWorkingDirectory(h.process, directory->c_str());
  Task_SetStatusString(task, "path", path->c_str());
  Process_SetApplicationName(h.process, path->c_str());
  const std::string arguments = Task_GetMultiStringArgument(task, "arguments").value_or("");
  if (!arguments.empty()) {
    Process_SetArguments(h.process, arguments.c_str());
    Task_SetStatusString(task, "arguments", arguments.c_str());
  }
  const char* rights = nullptr;
  if (Task_GetArgumentPtr(task, "elevationRights", &rights) && rights)
    Process_SetElevationRights(h.process, Process_TranslateRightsString(rights));
  bool show = true;
  if (Task_GetBooleanArgument(task, "showWindow", &show)) {
    Process_SetShowWindow(h.process, show);
    core::LogDebug("Launch: \"showWindow\" has no effect on this platform");
  }
  h.wait_for_exit = Task_GetBooleanArgument(task, "waitForExit", false);
  // Tests on the output need the output, so giving successOutput or errorOutputMap turns capture
  // on without captureOutput.
  h.capture_output = Task_GetBooleanArgument(task, "captureOutput", false) ||
                     Task_HasArgument(task, "successOutput") || Task_HasArgument(task, "errorOutputMap");
  h.wait_for_visible = Task_GetBooleanArgument(task, "waitForVisible", false);

  // With capture the shell's "Complete" only tells of a shell that could
  // not start or ended without its marker.
  NotificationCenter_AddInstanceObserver("Process", "Complete", h.process_id.c_str(), &h, OnProcessComplete);
  if (h.capture_output && !SetUpCapture(h, *path, arguments)) {
    // Nothing was launched, so no process event will follow; the run is ended here and fails with
    // a launch error.
    EndOfProcess(h, false, 0);
    return;
  }
  Task_Log(task, "Launching process");
  Process_Dump(h.process);
  // Comes last: the observers and wait flags have to be in place, since OnProcessReady picks its
  // branch from those flags.
  Process_Launch(h.process);
}

// Undoes both Launch_Create and Start: the run's observers, the completion observer, the expansion
// callback, and the process and pipe.
void LaunchTask::StopObserving(LaunchTask& h) {
  StopRunObservers(h);
  NotificationCenter_RemoveInstanceObserver("Launch", "Complete", Self(h), &h, OnLaunchComplete);
  void* user = nullptr;
  TaskExpandStringCallback function = nullptr;
  // The callback is cleared only while it still belongs to this record; one set by another owner
  // stays.
  if (Task_GetExpandStringCallback(h.task, &user, &function) && user == &h) Task_SetExpandStringCallback(h.task, nullptr, nullptr);
  Reset(h);
}

// Sets the expansion callback and the completion observer once for the life of the record, not for
// each run.
LaunchTask* Launch_Create(TaskStruct* task) {
  auto* h = static_cast<LaunchTask*>(workflow::handler::Create<LaunchTask>(task));
  Task_SetExpandStringCallback(task, h, ExpandKey);
  NotificationCenter_AddInstanceObserver("Launch", "Complete", Self(*h), h, OnLaunchComplete);
  return h;
}

LaunchTask* Launch_AddRef(LaunchTask* record) {
  workflow::handler::AddRef<LaunchTask>(record);
  return record;
}

int Launch_Release(LaunchTask** record) {
  core::CheckPointer(record);
  if (!*record) return 0;
  workflow::handler::Check<LaunchTask>(*record);
  // The caller's pointer is cleared before the release, so it does not point at a record that may
  // be going away. A null record returns 0 above.
  void* handle = *record;
  *record = nullptr;
  return Class_Release(&handle);
}

// The reference points into the record: later reads extend the text, Reset empties it, and it ends
// with the record. Copy it to keep it.
const std::string& Launch_GetOutput(LaunchTask* record) { return workflow::handler::Check<LaunchTask>(record).output; }

namespace workflow::internal {

// Searches from the end for a space, the token and a newline, then steps left over the digits and
// expects the marker before them. In "hi**EOP**3 abc\n" with token abc the tail is at 10 and the
// digit at 9, which gives offset 2 and code 3.
std::optional<LaunchEnd> FindLaunchEnd(std::string_view output, std::string_view token) {
  if (token.empty()) return std::nullopt;
  const std::string tail = " " + std::string(token) + "\n";
  size_t at = output.size();
  while (at > 0) {
    // Starting at at - 1 admits only matches left of the last one, so the loop moves on after each
    // rejected candidate and ends.
    const size_t found = output.rfind(tail, at - 1);
    if (found == std::string_view::npos) break;
    at = found;
    size_t digits = found;
    while (digits > 0 && output[digits - 1] >= '0' && output[digits - 1] <= '9') --digits;
    // Without room for the marker before the digits, the subtraction below would wrap around.
    if (digits == found || digits < kEndMarker.size()) continue;
    if (output.substr(digits - kEndMarker.size(), kEndMarker.size()) != kEndMarker) continue;
    int code = 0;
    const auto [end, error] = std::from_chars(output.data() + digits, output.data() + found, code);
    // A status too large for an int is rejected, not cut short.
    if (error != std::errc() || end != output.data() + found) continue;
    return LaunchEnd{digits - kEndMarker.size(), code};
  }
  return std::nullopt;
}

// Takes the base from the prefix: "0x1F" gives 31, "010" gives 8 and "-5" gives -5. Reading stops
// at the first character that does not fit, so "12abc" gives 12; text without digits, or a number
// beyond 64 bits, gives 0.
int64_t ParseLaunchInteger(std::string_view text) {
  size_t i = 0;
  bool negative = false;
  if (i < text.size() && (text[i] == '-' || text[i] == '+')) negative = text[i++] == '-';
  int base = 10;
  if (i + 1 < text.size() && text[i] == '0' && (text[i + 1] == 'x' || text[i + 1] == 'X')) {
    base = 16;
    i += 2;
  } else if (i < text.size() && text[i] == '0') {
    base = 8;
  }
  uint64_t value = 0;
  std::from_chars(text.data() + i, text.data() + text.size(), value, base);
  const auto magnitude = static_cast<int64_t>(value);
  return negative ? -magnitude : magnitude;
}

}  // namespace workflow::internal

// Creates through Launch_Create, not the shared Create alone, because the record also needs its
// expansion callback and completion observer.
const ITask kLaunchTaskType{
    "Launch", [](TaskStruct* task) -> void* { return Launch_Create(task); }, workflow::handler::AddRef<LaunchTask>,
    workflow::handler::Release<LaunchTask>};
