/*
 * Opens, looks up, closes and lists processes for workflow tasks through the platform's process
 * functions. Each handler's Start reads the task's arguments and either fails the task, completes
 * it, or hands its end to a sub-action named after the outcome. Closing with a wait and listing go
 * on after Start: the first polls in a process observer until the process has ended or a deadline
 * passes, the second takes one step each time a "forEach" is done. Both keep a platform handle
 * between calls, which a new start and the destructor free.
 */
#include "workflow/processtasks.h"

#include <optional>
#include <string>
#include <string_view>

#include "core/debug.h"
#include "core/dictionary.h"
#include "core/notification.h"
#include "core/path.h"
#include "core/platform_file.h"
#include "core/platform_process.h"
#include "core/shell.h"
#include "core/str.h"
#include "core/time.h"
#include "workflow/defaulttasks.h"
#include "workflow/subaction.h"
#include "workflow/task.h"
#include "workflow/taskargs.h"
#include "workflow/taskhandler.h"

namespace {

using workflow::handler::HandlerHead;
using workflow::handler::MissingArgument;
using workflow::handler::Record;
using workflow::handler::Sender;
using workflow::handler::Truncate32;

// Task_SubAction_Complete is passed as the callback for the sub-action's end, so callers have
// nothing left to do for the task afterwards.
void RunOutcome(TaskStruct* task, const char* outcome) {
  Task_RunSubAction(task, outcome, nullptr, Task_SubAction_Complete);
}

// ---------------------------------------------------------------------------
// ProcessOpen, Open, ProgramOpen

struct ProcessOpenStruct : HandlerHead {
  static constexpr uint32_t kClassId = kProcessOpenTaskClassId;

  // The status strings are set before the open, so they are there when it fails too. A failed open
  // adds an error, and the task completes either way; missing "arguments" count as empty.
  static void Start(ProcessOpenStruct& h, void*) {
    TaskStruct* task = h.task;
    const std::optional<std::string> path = Task_GetStringArgument(task, "path");
    if (!path) {
      MissingArgument(task, "\"path\" argument not defined");
      return;
    }
    const std::string arguments = Task_GetMultiStringArgument(task, "arguments").value_or("");
    Task_SetStatusString(task, "path", path->c_str());
    Task_SetStatusString(task, "arguments", arguments.c_str());
    Task_Log(task, "Opening - %s %s", path->c_str(), arguments.c_str());
    if (!Platform_ShellOpen(path->c_str(), arguments.c_str())) Task_AddError(task, "ProcessOpen_Error_Shell");
    Task_Complete(task, nullptr);
  }
};

// ---------------------------------------------------------------------------
// ProcessIsOpen, ProgramIsOpen

struct ProcessIsOpenStruct : HandlerHead {
  static constexpr uint32_t kClassId = kProcessIsOpenTaskClassId;
  // Owned by the handler and released in its destructor; a later start that finds a process
  // overwrites the same keys.
  void* status = Dictionary_Create();

  ~ProcessIsOpenStruct() { Dictionary_Release(&status); }

  // "path" wins: when it is given, "id" is not read. A lookup by id must also find the process
  // running, since a handle alone does not prove that.
  static void Start(ProcessIsOpenStruct& h, void*) {
    TaskStruct* task = h.task;
    bool found = false;
    int pid = 0;
    double id = 0;
    if (std::optional<std::string> path = Task_GetStringArgument(task, "path")) {
      Path_Resolve(*path);
      Task_Log(task, "Checking for process - %s", path->c_str());
      found = Platform_FindProcess(path->c_str(), &pid);
    } else if (Task_GetNumberArgument(task, "id", &id)) {
      pid = Truncate32(id);
      Task_Log(task, "Checking for process - %d", pid);
      void* process = nullptr;
      if (Platform_ProcessGetById(pid, &process)) {
        found = Platform_ProcessIsRunning(process);
        Platform_ProcessDelete(&process);
      }
    } else {
      Task_Log(task, "path/id argument not defined");
      Task_AddError(task, kTaskErrorMissingArg);
    }
    // Ends the task without an outcome. Otherwise a task with neither argument would run
    // "notRunning" although nothing was looked up.
    if (Task_HasError(task, nullptr)) {
      Task_Complete(task, nullptr);
      return;
    }
    // The status is set before the outcome runs, so the "running" sub-action can use the id. When
    // nothing is found the status is left as it was.
    if (found) {
      Task_Log(task, "Found process id - %d", pid);
      Dictionary_SetIntByKey(h.status, "processId", pid);
      Dictionary_SetIntByKey(h.status, "id", pid);
      Task_SetStatusWithDictionary(task, h.status);
    }
    RunOutcome(task, found ? "running" : "notRunning");
  }
};

// ---------------------------------------------------------------------------
// ProcessClose, ProgramClose

struct ProcessCloseStruct : HandlerHead {
  static constexpr uint32_t kClassId = kProcessCloseTaskClassId;
  // Bound to the process from the first lookup, so a reused id is safe.
  void* process = nullptr;
  // Point in time, on the clock of Time_GetCurrent, from which OnPass stops waiting and kills the
  // process.
  double deadline = 0;
  int32_t exit_code = 0;
  // True while OnPass is registered, which lets StopPolling be called at any time, even twice.
  bool polling = false;

  ~ProcessCloseStruct() { FreeProcess(); }

  void FreeProcess() {
    if (process) Platform_ProcessDelete(&process);
  }

  static void StopObserving(ProcessCloseStruct& h) { StopPolling(h); }

  static void StopPolling(ProcessCloseStruct& h) {
    if (h.polling) NotificationCenter_RemoveProcessObserver(Sender(h.task), &h, OnPass);
    h.polling = false;
  }

  static void NoteExitCode(ProcessCloseStruct& h) {
    if (h.exit_code != 0)
      Task_Log(h.task, "Exit code %d cannot be given to a killed process here; ignored", h.exit_code);
  }

  static void Finish(ProcessCloseStruct& h, bool closed) {
    Task_Log(h.task, closed ? "Closed" : "Not closed");
    RunOutcome(h.task, closed ? "closed" : "notClosed");
  }

  // One look at the process per pass. The order matters: a completed task must get no outcome, and
  // a process that ended by itself counts as closed even when the deadline has passed too.
  static bool OnPass(void* handler, const char*, const char*, const char*, void*) {
    ProcessCloseStruct& h = workflow::handler::Check<ProcessCloseStruct>(handler);
    TaskStruct* task = h.task;
    if (Task_IsCompleted(task)) {
      // Cancelled meanwhile: nothing is left to decide.
      StopPolling(h);
      h.FreeProcess();
      return true;
    }
    if (!Platform_ProcessIsRunning(h.process)) {
      // Polling ends and the handle is freed before the outcome runs, so no later pass can report
      // the same process again.
      StopPolling(h);
      h.FreeProcess();
      Finish(h, true);
      return true;
    }
    if (Time_GetCurrent() < h.deadline) return true;
    StopPolling(h);
    Task_Log(task, "Terminating process - %d", Platform_ProcessGetId(h.process));
    NoteExitCode(h);
    // The result is kept in a local because the handle has to be freed before Finish uses it.
    const bool killed = Platform_ProcessForceTerminate(h.process, h.exit_code);
    h.FreeProcess();
    Finish(h, killed);
    return true;
  }

  static void Start(ProcessCloseStruct& h, void*) {
    TaskStruct* task = h.task;
    // A start may follow one that is still waiting; its observer and handle must go before new
    // ones are stored.
    StopPolling(h);
    h.FreeProcess();
    // "processId" is preferred and "id" is the fallback. If "processId" is present but no number,
    // the task fails and "id" is not tried.
    const char* key = Task_HasArgument(task, "processId") ? "processId" : "id";
    if (!Task_HasArgument(task, key)) {
      MissingArgument(task, "\"processId\" argument not defined");
      return;
    }
    double id = 0;
    if (!Task_GetNumberArgument(task, key, &id)) {
      // Without a number there is no process to act on: the task ends here.
      Task_Log(task, "Unable to evaluate process id");
      Task_AddError(task, kTaskErrorInvalidArg);
      Task_Complete(task, nullptr);
      return;
    }
    const int pid = Truncate32(id);
    double wait = 0;
    Task_GetNumberArgument(task, "waitForClose", &wait);
    // A wait between 0 and 1 is raised to one second: 0.2 becomes 1. Zero, a negative value or a
    // missing argument leads to the immediate kill below.
    if (wait > 0 && wait < 1) wait = 1;
    double code = 0;
    Task_GetNumberArgument(task, "exitCode", &code);
    h.exit_code = Truncate32(code);
    // Written as a negation so that a NaN, for which every such comparison is false, also takes
    // this branch instead of setting a deadline that is never met.
    if (!(wait > 0)) {
      Task_Log(task, "Terminating process - %d", pid);
      NoteExitCode(h);
      Finish(h, Platform_ProcessForceTerminateById(pid, h.exit_code));
      return;
    }
    Task_Log(task, "Wait %.02f sec for closing process - %d", wait, pid);
    // Asks the process to end and leaves the kill to OnPass. If it cannot be found or asked, the
    // outcome is "notClosed" at once, without a forced kill.
    if (!Platform_ProcessGetById(pid, &h.process) || !Platform_ProcessTerminate(h.process)) {
      h.FreeProcess();
      Finish(h, false);
      return;
    }
    Task_Log(task, "Waiting %.02f seconds for PID closed - %d", wait, pid);
    // With a wait of 5 at time 1000 the deadline is 1005: passes before that only look, and the
    // first one from 1005 on kills the process if it still runs.
    h.deadline = Time_GetCurrent() + wait;
    h.polling = true;
    NotificationCenter_AddProcessObserver(Sender(task), &h, OnPass);
  }
};

// ---------------------------------------------------------------------------
// ProcessList

struct ProcessListStruct : HandlerHead {
  static constexpr uint32_t kClassId = kProcessListTaskClassId;
  // Non-null while find holds an entry not yet handed out; null means the list is over or could
  // not be opened.
  void* cursor = nullptr;
  PlatformFind find;
  void* status = Dictionary_Create();
  int32_t parent_filter = 0;
  std::string path_filter;
  bool filter_is_directory = false;
  // A "forEach" that completes while it is being started asks for the next
  // entry again: the walk goes on in a loop instead of deeper calls.
  bool stepping = false;
  // Set by Next when it is called during a step, and read by the loop of the outer Next.
  bool step_again = false;

  ~ProcessListStruct() {
    CloseCursor();
    Dictionary_Release(&status);
  }

  void CloseCursor() {
    if (cursor) Platform_ProcessFindClose(&cursor);
  }

  // A parent_filter of 0 and an empty path_filter each let everything through. With "bash",
  // "/bin/bash" matches by its file name; a filter with a separator is compared with the entry's
  // directory instead. The match is of the whole part, without regard to case, so "bas" does not
  // match.
  bool Matches() const {
    if (parent_filter != 0 && parent_filter != find.parentProcessId) return false;
    if (path_filter.empty()) return true;
    const std::string_view part =
        filter_is_directory ? Path_RemoveFilename(std::string_view(find.name)) : Path_ParseFilename(find.name, false);
    return part.size() == path_filter.size() && String_CompareWithoutCase(std::string(part).c_str(), path_filter.c_str());
  }

  void Advance() {
    if (cursor && !Platform_ProcessFindNext(cursor, &find)) CloseCursor();
  }

  // One entry: the next match gets its "forEach", or the list is over.
  void Step() {
    TaskStruct* t = task;
    // A task completed in the meantime, for example by its own "forEach", ends the walk without
    // another sub-action.
    if (Task_IsCompleted(t)) {
      CloseCursor();
      return;
    }
    while (cursor && !Matches()) Advance();
    if (!cursor) {
      Task_Log(t, "End of list");
      // Reached as well when nothing matched, so an empty list completes the task without running
      // "forEach".
      Task_SubAction_Complete(t, nullptr, nullptr);
      return;
    }
    if (Task_IsVerbose(t)) Task_Log(t, "Enumerating - %s (%d)", find.name.c_str(), find.processId);
    // The entry is copied into the status before Advance overwrites find. The process id and
    // parent id are each given under two keys.
    Dictionary_SetStringByKey(status, "path", std::string_view(find.name));
    Dictionary_SetStringByKey(status, "name", Path_ParseFilename(find.name, false));
    Dictionary_SetStringByKey(status, "directory", Path_RemoveFilename(std::string_view(find.name)));
    Dictionary_SetIntByKey(status, "id", find.processId);
    Dictionary_SetIntByKey(status, "parentId", find.parentProcessId);
    Dictionary_SetIntByKey(status, "processId", find.processId);
    Dictionary_SetIntByKey(status, "processParentId", find.parentProcessId);
    Task_SetStatusWithDictionary(t, status);
    // Moved on before "forEach" starts, so the next Step begins at the following entry whenever
    // OnForEachDone arrives.
    Advance();
    Task_RunSubAction(t, "forEach", this, OnForEachDone);
  }

  // Runs steps in a loop. If three matches each finish their "forEach" inside Step, the nested
  // calls just set step_again and the loop makes four rounds, the last one ending the list. A
  // "forEach" that finishes later finds stepping false and starts a new loop.
  void Next() {
    if (stepping) {
      step_again = true;
      return;
    }
    // Keeps this handler alive through the loop: a sub-action may drop other references, and
    // step_again and stepping are still used after Step returns.
    core::ScopedHandle hold(Class_AddRef(this));
    stepping = true;
    do {
      step_again = false;
      Step();
    } while (step_again);
    stepping = false;
  }

  static bool OnForEachDone(TaskStruct*, void* user, void*) {
    workflow::handler::Check<ProcessListStruct>(user).Next();
    return true;
  }

  static void Start(ProcessListStruct& h, void*) {
    TaskStruct* task = h.task;
    // A walk left over from an earlier start is dropped, so the list begins anew.
    h.CloseCursor();
    if (!Task_HasArgument(task, "forEach")) {
      MissingArgument(task, "\"forEach\" argument not defined");
      return;
    }
    // The filters of an earlier start are cleared, because just one of the branches below sets its
    // own.
    h.parent_filter = 0;
    h.path_filter.clear();
    h.filter_is_directory = false;
    double parent = 0;
    // "parentId" wins over "path": when it is a number, the path filter stays empty.
    if (Task_GetNumberArgument(task, "parentId", &parent)) {
      h.parent_filter = Truncate32(parent);
      Task_Log(task, "Listing all child processes - %d", h.parent_filter);
    } else {
      h.path_filter = Task_GetStringArgument(task, "path").value_or("");
      Path_Fix(h.path_filter, 0);
      if (!h.path_filter.empty()) {
        // A separator decides how the filter is read: "/usr/bin" selects by directory, "bash" by
        // file name.
        h.filter_is_directory = h.path_filter.find_first_of("/\\") != std::string::npos;
        Task_Log(task, "Listing all processes running from directory - %s", h.path_filter.c_str());
      } else {
        Task_Log(task, "Listing all processes");
      }
    }
    // Without a first entry the cursor is null, and Next goes straight to the end of the list.
    if (!Platform_ProcessFindFirst(&h.find, &h.cursor)) h.cursor = nullptr;
    h.Next();
  }
};

}  // namespace

// The three names share one handler and behave alike; the name is all that differs.
const ITask kProcessOpenTaskType = Record<ProcessOpenStruct>("ProcessOpen");
const ITask kOpenTaskType = Record<ProcessOpenStruct>("Open");
const ITask kProgramOpenTaskType = Record<ProcessOpenStruct>("ProgramOpen");
const ITask kProcessIsOpenTaskType = Record<ProcessIsOpenStruct>("ProcessIsOpen");
const ITask kProgramIsOpenTaskType = Record<ProcessIsOpenStruct>("ProgramIsOpen");
const ITask kProcessCloseTaskType = Record<ProcessCloseStruct>("ProcessClose");
const ITask kProgramCloseTaskType = Record<ProcessCloseStruct>("ProgramClose");
const ITask kProcessListTaskType = Record<ProcessListStruct>("ProcessList");
