/*
 * Runs a workflow's directory and disk tasks. In the types built on Head, Start copies the
 * arguments into the record and returns false when a required one is missing, Run does the file
 * system work from those copies and notes a failure on the worker, and Complete either finishes
 * plainly or runs the subaction named by the outcome. The writability check does all its work in
 * Start. The listing alternates between Loop, which reports entries and starts subtasks, and
 * AfterEntry, which takes each result back; they share the starting, returned and pending fields.
 */
#include "workflow/directorytasks.h"

#include <string>
#include <vector>

#include "core/cmdline.h"
#include "core/dictionary.h"
#include "core/dirlist.h"
#include "core/fileops.h"
#include "core/path.h"
#include "core/platform_file.h"
#include "core/platform_path.h"
#include "workflow/defaulttasks.h"
#include "workflow/subaction.h"
#include "workflow/taskhandler.h"
#include "workflow/taskmacro.h"
#include "workflow/workertypes.h"

namespace {

using namespace workflow::worker_types;

// The OS error code lasts only until another call replaces it, so this has to come straight after
// the call that failed, before any logging or cleanup.
void SetLastError(WorkerTask* worker) { SetPlatformError(worker, Platform_GetLastError()); }

// Looks for targetPath only once sourcePath is there. A false result must end the caller's Start
// before it reads either argument.
bool RequireTwo(Head& r) {
  return WorkerTask_RequireArgument(r.worker, "sourcePath") && WorkerTask_RequireArgument(r.worker, "targetPath");
}

// A directory that is already there counts as created, so running the task twice gives no error.
struct DirectoryCreate : Head {
  static constexpr uint32_t kClassId = kDirectoryCreateTaskClassId;
  std::string path;
  static bool Start(DirectoryCreate& r) {
    if (!WorkerTask_RequireArgument(r.worker, "path")) return false;
    r.path = String(r.task, "path");
    Task_Log(r.task, "Creating directory (%s)", r.path.c_str());
    return true;
  }
  static void Run(DirectoryCreate& r) {
    if (Path_DirectoryExists(r.path.c_str())) return;
    int code = 0;
    // The code comes from the call's own out parameter, not from the last OS error as in the copy
    // and move tasks.
    if (!Path_CreateDirectory(r.path, false, &code)) SetPlatformError(r.worker, code);
  }
  static void Complete(DirectoryCreate& r) { CompletePlain(r); }
};

struct DirectoryCopy : Head {
  static constexpr uint32_t kClassId = kDirectoryCopyTaskClassId;
  std::string source, target;
  // Both flags hold unless the arguments say otherwise. Start passes the same defaults again, so a
  // change here has to be made there too.
  bool overwrite = true, recurse = true;
  static bool Start(DirectoryCopy& r) {
    if (!RequireTwo(r)) return false;
    r.source = String(r.task, "sourcePath");
    r.target = String(r.task, "targetPath");
    r.recurse = Task_GetBooleanArgument(r.task, "recurse", true);
    r.overwrite = Task_GetBooleanArgument(r.task, "overwrite", true);
    Task_Log(r.task, "Copying directory (%s -> %s)", r.source.c_str(), r.target.c_str());
    return true;
  }
  static void Run(DirectoryCopy& r) {
    if (!Path_CopyDirectory(r.source.c_str(), r.target.c_str(), r.overwrite, r.recurse)) SetLastError(r.worker);
  }
  static void Complete(DirectoryCopy& r) { CompletePlain(r); }
};

struct DirectoryMove : Head {
  static constexpr uint32_t kClassId = kDirectoryMoveTaskClassId;
  std::string source, target;
  static bool Start(DirectoryMove& r) {
    if (!RequireTwo(r)) return false;
    r.source = String(r.task, "sourcePath");
    r.target = String(r.task, "targetPath");
    Task_Log(r.task, "Moving directory (%s -> %s)", r.source.c_str(), r.target.c_str());
    return true;
  }
  static void Run(DirectoryMove& r) {
    // With an existing target the move is not tried and the source stays where it is. Only a log
    // line tells of it: no error is set, and Complete runs as it does after a move.
    if (Path_DirectoryExists(r.target.c_str())) {
      Task_Log(r.task, "Target directory already exists");
      return;
    }
    if (!Path_MoveDirectory(r.source.c_str(), r.target.c_str())) SetLastError(r.worker);
  }
  static void Complete(DirectoryMove& r) { CompletePlain(r); }
};

// By default the task is content when there is nothing to delete. The two flags narrow that:
// failIfMissing turns a missing directory into an error, and onlyIfEmpty keeps a directory that
// still has entries.
struct DirectoryDelete : Head {
  static constexpr uint32_t kClassId = kDirectoryDeleteTaskClassId;
  std::string path;
  bool failIfMissing = false, onlyIfEmpty = false;
  static bool Start(DirectoryDelete& r) {
    if (!WorkerTask_RequireArgument(r.worker, "path")) return false;
    r.path = String(r.task, "path");
    r.failIfMissing = Task_GetBooleanArgument(r.task, "failIfMissing", false);
    r.onlyIfEmpty = Task_GetBooleanArgument(r.task, "onlyIfEmpty", false);
    Task_Log(r.task, "Erasing directory %s(%s)", r.onlyIfEmpty ? "if empty " : "", r.path.c_str());
    return true;
  }
  static void Run(DirectoryDelete& r) {
    const char* path = r.path.c_str();
    // A path that names something other than a directory takes this branch too, so a plain file is
    // never handed to the erase below.
    if (!Path_IsDirectory(path)) {
      if (r.failIfMissing) WorkerTask_SetError(r.worker, "Platform_Error_AccessInvalid");
      return;
    }
    // Finding entries is not a failure: the directory stays and the worker gets no error.
    if (r.onlyIfEmpty && !Path_IsDirectoryEmpty(path, true)) {
      Task_Log(r.task, "Directory is not empty");
      return;
    }
    int code = 0;
    if (!Path_EraseDirectory(path, 4, &code)) SetPlatformError(r.worker, code);
  }
  static void Complete(DirectoryDelete& r) { CompletePlain(r); }
};

struct DirectoryExists : Head {
  static constexpr uint32_t kClassId = kDirectoryExistsTaskClassId;
  std::string path;
  bool exists = false;
  static bool Start(DirectoryExists& r) {
    if (!WorkerTask_RequireArgument(r.worker, "path")) return false;
    r.path = String(r.task, "path");
    Task_Log(r.task, "Checking if directory exists (%s)", r.path.c_str());
    return true;
  }
  static void Run(DirectoryExists& r) { r.exists = Path_DirectoryExists(r.path.c_str()); }
  // A missing directory is an answer here, not an error, so both cases end in a subaction.
  // OutcomeReady is asked first and can hold the outcome back.
  static void Complete(DirectoryExists& r) {
    if (OutcomeReady(r)) RunOutcome(r, r.exists ? "exists" : "missing");
  }
};

struct DirectoryIsEmpty : Head {
  static constexpr uint32_t kClassId = kDirectoryIsEmptyTaskClassId;
  std::string path;
  bool empty = false, failIfMissing = false;
  static bool Start(DirectoryIsEmpty& r) {
    if (!WorkerTask_RequireArgument(r.worker, "path")) return false;
    r.path = String(r.task, "path");
    r.failIfMissing = Task_GetBooleanArgument(r.task, "failIfMissing", false);
    Task_Log(r.task, "Checking if directory is empty (%s)", r.path.c_str());
    return true;
  }
  static void Run(DirectoryIsEmpty& r) {
    const char* path = r.path.c_str();
    // Three cases: a directory is really examined; anything else is an error with failIfMissing,
    // leaving empty at false; without the flag it counts as empty, so "empty" can also mean that
    // nothing is there.
    if (Path_IsDirectory(path))
      r.empty = Path_IsDirectoryEmpty(path, true);
    else if (r.failIfMissing)
      WorkerTask_SetError(r.worker, "Platform_Error_AccessInvalid");
    else
      r.empty = true;
  }
  static void Complete(DirectoryIsEmpty& r) {
    if (OutcomeReady(r)) RunOutcome(r, r.empty ? "empty" : "notEmpty");
  }
};

// Compares the free space of the volume behind path with requiredBytes. Only requiredBytes is
// mandatory.
struct DiskSpaceCheck : Head {
  static constexpr uint32_t kClassId = kDiskSpaceCheckTaskClassId;
  std::string path;
  double requiredBytes = 0;
  int64_t freeBytes = 0;
  static bool Start(DiskSpaceCheck& r) {
    if (!WorkerTask_RequireArgument(r.worker, "requiredBytes")) return false;
    Task_GetNumberArgument(r.task, "requiredBytes", &r.requiredBytes);
    // Without a path the volume holding the running module's directory is measured.
    r.path = Task_GetStringArgument(r.task, "path").value_or(Platform_GetModuleDirectory(nullptr));
    Task_Log(r.task, "Checking free disk space (%s)", r.path.c_str());
    Task_Log(r.task, "Required bytes (%.2f)", r.requiredBytes);
    return true;
  }
  static void Run(DiskSpaceCheck& r) {
    r.freeBytes = Platform_GetFreeDiskSpace(r.path.c_str());
    // A negative count marks a failed query; zero is a valid answer for a full volume and goes on
    // to the comparison.
    if (r.freeBytes < 0) {
      // The volume of a path without a trailing separator is not measured;
      // without an OS error the id still says what failed.
      const int code = Platform_GetLastError();
      if (code != 0)
        SetPlatformError(r.worker, code);
      else
        WorkerTask_SetError(r.worker, "Platform_Error_AccessInvalid");
      return;
    }
    Task_Log(r.task, "Free bytes (%lli)", static_cast<long long>(r.freeBytes));
  }
  static void Complete(DiskSpaceCheck& r) {
    // Equal amounts are enough: 1000 required with 1000 free gives "enough", 1000.5 required gives
    // "notEnough". The comparison is made in double because requiredBytes may have a fraction.
    if (OutcomeReady(r)) RunOutcome(r, r.requiredBytes > static_cast<double>(r.freeBytes) ? "notEnough" : "enough");
  }
};

// ---------------------------------------------------------------------------
// On the main thread, inside the start.

struct DirectoryIsWritable : workflow::handler::HandlerHead {
  static constexpr uint32_t kClassId = kDirectoryIsWritableTaskClassId;

  static bool Test(TaskStruct* task, const std::string& path, bool recurse) {
    Task_Log(task, "Checking if directory is writable (%s)", path.c_str());
    return Platform_Access(path.c_str(), 2, recurse);
  }

  // Takes "path" as one string or as a list. All listed paths must be writable for "writable"; the
  // first that is not ends the loop, and the rest are not tested.
  static void Start(DirectoryIsWritable& h, void*) {
    TaskStruct* task = h.task;
    const bool recurse = Task_GetBooleanArgument(task, "recurse", false);
    bool writable = true;
    const int kind = Task_GetArgumentType(task, "path");
    const std::optional<std::string> list = Task_GetMultiStringArgument(task, "path");
    // A list arrives as one string of command-line fields. An empty list gives 0 and, not being a
    // string either, ends in the missing-argument branch.
    const int count = list && kind == core::dictionary_kind::kList ? CommandLine_GetFieldCount(list->c_str()) : 0;
    if (count > 0) {
      for (int i = 0; i < count && writable; ++i) {
        const std::string path = Task_ExpandString(task, CommandLine_GetField(list->c_str(), i).value_or(""));
        writable = Test(task, path, recurse);
        // With four paths the progress after the second is 0.5; a failed test puts it back to 0
        // before the final 1 below.
        Task_SetProgress(task, writable ? static_cast<double>(i + 1) / count : 0);
      }
    } else if (kind == core::dictionary_kind::kString) {
      writable = Test(task, Task_GetStringArgument(task, "path").value_or(""), recurse);
    } else {
      Task_Log(task, "path argument not defined");
      Task_AddError(task, kTaskErrorMissingArg);
    }
    // This has to come before the outcome: writable starts out true, so a task without a path
    // would otherwise run "writable".
    if (Task_GetErrorCount(task) > 0) {
      Task_Complete(task, nullptr);
      return;
    }
    Task_SetProgress(task, 1);
    Task_RunSubAction(task, writable ? "writable" : "notWritable", nullptr, Task_SubAction_Complete);
  }
};


// Walks one directory on the main thread and runs a subtask per entry. A
// subtask that ends at once hands its result back to the loop instead of
// nesting one call per entry.
struct DirectoryListTask : workflow::handler::HandlerHead {
  static constexpr uint32_t kClassId = kDirectoryListTaskClassId;
  std::string path, directory;
  DirectoryList list;
  // One dictionary serves the whole walk; Report refills it for each entry.
  void* status = Dictionary_Create();
  bool skipHidden = true, skipReadOnly = false;
  bool starting = false;          // inside Task_RunSubAction
  bool returned = false;          // its callback came back meanwhile
  void* pending = nullptr;        // that callback's result, held

  // A result still parked in pending holds a reference of its own, which nobody else would give
  // back once this object goes.
  ~DirectoryListTask() {
    DirectoryList_Stop(&list);
    Dictionary_Release(&status);
    if (pending) Dictionary_Release(&pending);
  }

  static void Start(DirectoryListTask& h, void*) {
    TaskStruct* task = h.task;
    if (!Task_HasArgument(task, "path")) {
      Task_Log(task, "\"path\" argument not defined");
      Task_AddError(task, kTaskErrorMissingArg);
      Task_Complete(task, nullptr);
      return;
    }
    h.path = Task_GetStringArgument(task, "path").value_or("");
    h.skipHidden = Task_GetBooleanArgument(task, "skipHidden", true);
    h.skipReadOnly = Task_GetBooleanArgument(task, "skipReadOnly", false);
    h.directory = std::string(Path_RemoveFilename(std::string_view(h.path)));
    const bool isPattern = h.path.find('*') != std::string::npos;
    DirectoryList_SetVerbose(&h.list, Task_IsVerbose(task));
    const std::string target = isPattern ? h.path : Path_FixSlash(std::string_view(h.path), true);
    if (!DirectoryList_Start(&h.list, isPattern, target.c_str())) {
      Task_Complete(task, nullptr);
      return;
    }
    // The list already stands on its first entry, so advance is false; true would drop that entry.
    Loop(h, nullptr, false);
  }

  // The dot entries are left out whatever the flags say. Hidden entries are skipped by default,
  // read-only ones only on request.
  static bool Skipped(DirectoryListTask& h) {
    DirectoryList* list = &h.list;
    return DirectoryList_IsDots(list) || (h.skipHidden && DirectoryList_IsHidden(list)) ||
           (h.skipReadOnly && DirectoryList_IsReadOnly(list));
  }

  // Fires the entry's status; the argument to run for it, or null.
  static const char* Report(DirectoryListTask& h) {
    DirectoryList* list = &h.list;
    const bool isDirectory = DirectoryList_IsDirectory(list);
    const char* name = DirectoryList_GetName(list);
    std::string path = h.directory + name;
    if (isDirectory) Path_FixSlash(path, true);
    // Each key is written on every call, so no value of the previous entry survives in the shared
    // dictionary. A key set only in some cases would break that.
    void* s = h.status;
    Dictionary_SetStringByKey(s, "directory", h.directory);
    Dictionary_SetStringByKey(s, "path", path);
    Dictionary_SetStringByKey(s, "name", name);
    Dictionary_SetFloatByKey(s, "modifiedTime", DirectoryList_GetModifiedTime(list));
    Dictionary_SetFloatByKey(s, "creationTime", DirectoryList_GetCreationTime(list));
    Dictionary_SetIntByKey(s, "size", DirectoryList_GetSize(list));
    Dictionary_SetBooleanByKey(s, "hidden", DirectoryList_IsHidden(list));
    Dictionary_SetBooleanByKey(s, "readOnly", DirectoryList_IsReadOnly(list));
    Dictionary_SetBooleanByKey(s, "symLink", DirectoryList_IsSymLink(list));
    Task_SetStatusWithDictionary(h.task, s);
    const char* argument = isDirectory ? "forEachDirectory" : "forEachFile";
    // The status has gone out by now even if there is no argument to run, so a listing without
    // forEachFile or forEachDirectory still reports its entries.
    return Task_HasArgument(h.task, argument) ? argument : nullptr;
  }

  // From the current entry on: result is the previous subtask's (or null),
  // and advance says whether the current entry is already done with.
  static void Loop(DirectoryListTask& h, void* result, bool advance) {
    TaskStruct* task = h.task;
    // Completed by the engine meanwhile (a cancel): the walk ends here.
    if (Task_IsCompleted(task)) return;
    // The result is the caller's, so the loop takes its own reference. Every way out below gives
    // it back or has already done so.
    void* held = result ? Dictionary_AddRef(result) : nullptr;
    for (;;) {
      // The previous result is judged before the walk moves on, so a failed subtask stops the
      // listing before the next entry is reported. Without a result there is nothing to judge.
      if (held && !Checked(h, held)) {
        Task_Complete(task, held);
        Dictionary_Release(&held);
        return;
      }
      const char* argument = nullptr;
      while (!argument) {
        if (advance && !DirectoryList_GetNext(&h.list)) {
          // The walk is over: the task ends with the result of the last subtask that ran, or with
          // null if none did.
          Task_SubAction_Complete(task, nullptr, held);
          if (held) Dictionary_Release(&held);
          return;
        }
        // From here on the current entry is used up, whether it is skipped, only reported or given
        // a subtask.
        advance = true;
        if (!Skipped(h)) argument = Report(h);
      }
      // One reference for each subtask, given back at the end of AfterEntry, keeps this object
      // alive until the callback has come.
      Class_AddRef(&h);
      h.starting = true;
      h.returned = false;
      Task_RunSubAction(task, argument, &h, AfterEntry);
      h.starting = false;
      if (held) Dictionary_Release(&held);
      // The subtask is still running, so the loop ends here and AfterEntry starts it again later.
      // If entry 1 ends at once, its result comes through pending and the loop goes on; if entry 2
      // takes longer, this returns and the late callback calls Loop with entry 2's result.
      if (!h.returned) return;
      // The reference moves from pending to held without a new count; clearing pending keeps the
      // destructor from releasing it a second time.
      held = h.pending;
      h.pending = nullptr;
    }
  }

  // False when the result ends the listing; the task is then completed.
  static bool Checked(DirectoryListTask& h, void* result) {
    // A result without a "successful" key counts as failed. Errors on the task itself also end the
    // walk, even after a successful subtask.
    const bool successful = Dictionary_GetBooleanByKey(result, "successful").value_or(false);
    Dictionary_Dump(result);
    return successful && Task_GetErrorCount(h.task) == 0;
  }

  static bool AfterEntry(TaskStruct*, void* user, void* result) {
    DirectoryListTask* h = &workflow::handler::Check<DirectoryListTask>(user);
    // While Loop is still inside Task_RunSubAction the result is only parked, with a reference,
    // for Loop to pick up. Calling Loop from here would nest it once per entry.
    if (h->starting) {
      h->returned = true;
      h->pending = result ? Dictionary_AddRef(result) : nullptr;
    } else {
      Loop(*h, result, true);
    }
    void* self = h;
    Class_Release(&self);
    return true;
  }
};

}  // namespace

const ITask kDirectoryCreateTaskType = Record<DirectoryCreate>("DirectoryCreate");
const ITask kDirectoryCopyTaskType = Record<DirectoryCopy>("DirectoryCopy");
const ITask kDirectoryMoveTaskType = Record<DirectoryMove>("DirectoryMove");
const ITask kDirectoryDeleteTaskType = Record<DirectoryDelete>("DirectoryDelete");
const ITask kDirectoryExistsTaskType = Record<DirectoryExists>("DirectoryExists");
const ITask kDirectoryIsEmptyTaskType = Record<DirectoryIsEmpty>("DirectoryIsEmpty");
// The writability check and the listing need the handler's Record, as they derive from HandlerHead
// and have no Run or Complete step.
const ITask kDirectoryIsWritableTaskType = workflow::handler::Record<DirectoryIsWritable>("DirectoryIsWritable");
const ITask kDirectoryListTaskType = workflow::handler::Record<DirectoryListTask>("DirectoryList");
const ITask kDiskSpaceCheckTaskType = Record<DiskSpaceCheck>("DiskSpaceCheck");
