/*
 * Runs a workflow as the body of a task: it fetches or copies the definition, adapts it, loads it
 * into a workflow of its own and completes the task when that workflow has unloaded. Control moves
 * through notifications: a task's "Start" leads to the request, the answer prepares the document,
 * and then "load" is queued here or, if elevation is needed, the run goes to an elevated worker
 * process. That hand-over is itself a "WorkflowRun" "Start" notification, which the receiving
 * process turns into a hidden task of the same type; its "Stop" becomes a "Complete" that ends the
 * waiting task. The process-wide state holds the end point, the running count and the hidden
 * tasks, and is set up by WorkflowRun_Init and emptied by WorkflowRun_Remove.
 */
#include "workflow/workflowrun.h"

#include <atomic>
#include <list>
#include <string>

#include "core/analytics.h"
#include "core/class.h"
#include "core/cmdline.h"
#include "core/debug.h"
#include "core/dictionary.h"
#include "core/notification.h"
#include "core/path.h"
#include "core/pipe.h"
#include "core/platform_path.h"
#include "core/process.h"
#include "core/str.h"
#include "core/webget.h"
#include "workflow/defaulttasks.h"
#include "workflow/notificationendpoint.h"
#include "workflow/taskargs.h"
#include "workflow/taskmacro.h"
#include "workflow/taskrequest.h"
#include "workflow/workflow.h"
#include "workflow/workflowapp.h"

namespace {

namespace kind = core::dictionary_kind;
using core::merge_flags::kOverwrite;

// Observers are filtered by this id, so one has to be removed with the id of the same object it
// was added for.
const char* Sender(const void* handle) { return Class_ConvertToInstanceId(handle); }

// One per task, made by Create and freed by DeleteRun. Its address is the user pointer of the
// observers it registers, so an observer left behind would be called with freed memory.
struct Run {
  ClassStruct header;
  TaskStruct* task = nullptr;  // not owned: the task owns the run
  Workflow* workflow = nullptr;  // one reference
  // Stays empty for a run from inline content; FillMacros then sets no location macros.
  std::string url;
  // Lives as long as the run. A successful answer is merged over what it already holds, with the
  // new values winning.
  void* document = nullptr;
  // True from OnStart until the answer has been dealt with, so that a second "Start" or "Retry" in
  // between does not issue another request.
  bool starting = false;
  // The elevated worker launched for this run, the pipe that gives it its
  // key, and the URL whose key it holds.
  void* worker = nullptr;
  void* keyPipe = nullptr;
  std::string workerUrl;
  // Set by HandOver and not reset. From then on the worker's exit no longer fails the run, and a
  // cancel is sent to the other side.
  bool handedOver = false;
  // These two mirror the end point observers now registered: they prevent adding one twice and
  // tell StopWaiting which to remove.
  bool waitingConnected = false;
  bool waitingRunning = false;
};

// A hidden run from "WorkflowRun" "Start", until its task has completed.
struct Hidden {
  TaskStruct* task = nullptr;  // one reference
  // Copy of the "Start" info; it goes back to the requester inside the "Stop" report.
  void* payload = nullptr;
  std::string end_point;  // sender of the end point's notifications
  // The node's own position, so that completion can erase it without a search. A std::list is
  // needed because the node's address is given to observers and must not move when others come or
  // go.
  std::list<Hidden>::iterator self;
};

struct State {
  NotificationEndPoint* endPoint = nullptr;
  // Raised for an accepted "Start" and lowered on a "Stop", so a run still counts between the
  // completion of its task and the delivery of its delayed "Stop".
  std::atomic<int32_t> runningCount{0};
  bool initialized = false;
  std::list<Hidden> hidden;
};

// Allocated once and not deleted, so it remains usable by code that runs while static objects are
// being destroyed.
State& Global() {
  static State& state = *new State;
  return state;
}

std::string& WorkerProgram() {
  static std::string& program = *new std::string;
  return program;
}

std::string& LastWorkerKey() {
  static std::string& key = *new std::string;
  return key;
}

// Callbacks receive the run as void*; the class id is checked before the cast so that a wrong
// handle is caught here.
Run& CheckRun(void* run) {
  core::CheckHandle(run, kWorkflowRunClassId);
  return *static_cast<Run*>(run);
}

// A process that is already elevated runs the workflow itself, even when the task asks for
// elevation.
bool ElevationRequired(TaskStruct* task) {
  return Task_GetBooleanArgument(task, "elevated", false) && !WorkflowApp_IsElevated();
}

// Both flags go out in one status update, so pages do not see a mixed state. Before the workflow
// exists there is nothing to update and the call does nothing.
void SetLoading(Run& r, bool loading, bool canRetry) {
  if (!r.workflow) return;
  void* status = Dictionary_Create();
  Dictionary_SetBooleanByKey(status, "isLoading", loading);
  Dictionary_SetBooleanByKey(status, "canRetry", canRetry);
  Workflow_SetStatusWithDictionary(r.workflow, status);
  Dictionary_Release(&status);
}

void FireRunEvent(Run& r, const char* name, bool withStatus) {
  TaskStruct* task = r.task;
  void* info = Dictionary_Create();
  Dictionary_SetStringByKey(info, "task", Sender(task));
  if (r.workflow) Dictionary_SetStringByKey(info, "workflow", Sender(r.workflow));
  void* arguments = nullptr;
  Dictionary_AddDictionary(info, "arguments", &arguments, nullptr);
  Dictionary_Merge(arguments, Task_GetDictionaryHandle(task), kOverwrite);
  if (withStatus) {
    Dictionary_Merge(info, Task_GetStatusDictionaryHandle(task), 0);
    // Set after the merge, so the value computed here wins over a status key of the same name.
    Dictionary_SetBooleanByKey(info, "successful", !Task_HasError(task, nullptr));
  }
  NotificationCenter_Fire("WorkflowRun", name, Sender(task), info);
  Dictionary_Release(&info);
}

// The run's workflow outlives a run that ends at once (a failed fetch inside
// a workflow) until its queued "unload" has run.
struct Unloading {
  Workflow* workflow = nullptr;  // one reference
  // The id is stored as text, because events name their workflow by id and the comparison runs for
  // the events of other workflows too.
  std::string id;
};

// Sees the completion of tasks in all workflows and waits for "unload" of its own. The observer is
// removed before u is deleted, since u is its user pointer.
bool OnUnloaded(void* user, const char*, const char*, const char*, void* info) {
  auto* u = static_cast<Unloading*>(user);
  if (!info || Dictionary_GetStringByKey(info, "workflow").value_or("") != u->id ||
      Dictionary_GetStringByKey(info, "name").value_or("") != "unload")
    return true;
  NotificationCenter_RemoveObserver("WorkflowEvent", "Complete", u, OnUnloaded);
  Workflow_Release(&u->workflow);
  delete u;
  return true;
}

// The reference and the observer are taken before queueing, so that an "unload" that finishes at
// once is still noticed and the reference is given back.
void QueueUnloadHeld(Workflow* workflow) {
  auto* u = new Unloading{Workflow_AddRef(workflow), Sender(workflow)};
  NotificationCenter_AddObserver("WorkflowEvent", "Complete", u, OnUnloaded);
  Workflow_QueueTask(workflow, "unload", nullptr, nullptr, nullptr);
}

// ---------------------------------------------------------------------------
// Preparing a fetched document

// Copies "progressId" and "progressTaskName" of entry into target.
void CopyProgressKeys(void* from, void* into) {
  // The names are listed as they are written, with the leading '#'; key + 1 skips it to read the
  // plain name from the source entry.
  for (const char* key : {"#progressId", "#progressTaskName"}) {
    const char* text = nullptr;
    if (Dictionary_GetStringPtrByKey(from, key + 1, &text)) Dictionary_SetStringByKey(into, key, text);
  }
}

// The "load" entry becomes a macro task; its "keyValuePairs" is returned.
void* PrepareLoad(void* d) {
  void* item = nullptr;
  void* load = nullptr;
  void* pairs = nullptr;
  // An entry that is already a macro task is used as it is, and its existing pairs are kept. The
  // comparison returns true when the texts are equal.
  if (Dictionary_ItemFindByKey(d, "load", nullptr, &item) && Dictionary_ItemGetType(d, item) == kind::kDictionary &&
      Dictionary_ItemGetDictionaryHandle(d, item, &load) && load &&
      String_CompareWithoutCase(Dictionary_GetStringByKey(load, "type").value_or("").c_str(), "macro")) {
    // A macro task may state one pair as "key" and "value" instead. It is folded into the
    // dictionary: key "lang" with value "en" becomes keyValuePairs {lang: en}, so FillMacros has
    // one place to write to.
    Dictionary_EnsureDictionary(load, "keyValuePairs", nullptr, &pairs);
    void* keyItem = nullptr;
    if (Dictionary_ItemFindByKey(load, "key", nullptr, &keyItem)) {
      const std::optional<std::string>& key = Dictionary_ItemGetString(load, keyItem);
      void* valueItem = nullptr;
      const char* value = nullptr;
      int length = 0;
      if (key && Dictionary_ItemFindByKey(load, "value", nullptr, &valueItem) &&
          !Dictionary_ItemIsContainer(load, valueItem) &&
          Dictionary_ItemGetBufferPtr(load, valueItem, &value, &length))
        Dictionary_SetStringByKey(pairs, key->c_str(), std::string_view(value, static_cast<size_t>(length)));
      Dictionary_RemoveByKey(load, "key");
      Dictionary_RemoveByKey(load, "value");
    }
    return pairs;
  }
  // Another kind of "load" entry moves aside and is chained behind a new macro task. A "load" of
  // type "x" becomes "load.<guid>", and the new "load" is {type: macro, complete: load.<guid>}, so
  // the macros are set before the original work begins. The new entry inherits the private mark of
  // the old one and is private when there was none.
  bool isPrivate = true;
  std::string renamed;
  if (item) {
    isPrivate = Dictionary_ItemIsPrivate(d, item);
    renamed = "load." + String_Guid();
    // The rename has to come before the new entry is added, as both would otherwise claim the key
    // "load".
    Dictionary_ItemSetKey(d, item, renamed.c_str());
  }
  void* entryItem = nullptr;
  void* entry = nullptr;
  Dictionary_AddDictionary(d, "load", &entry, &entryItem);
  Dictionary_ItemSetPrivate(d, entryItem, isPrivate);
  Dictionary_SetStringByKey(entry, "type", "macro");
  if (!renamed.empty()) Dictionary_SetStringByKey(entry, "complete", std::string_view(renamed));
  Dictionary_AddDictionary(entry, "keyValuePairs", &pairs, nullptr);
  return pairs;
}

// Later merges win, so the order is the precedence. With parent macro lang=en and given macro
// lang=de, a nested local run ends with en, because the parent is merged again after the given
// macros; when elevation is required that second merge is skipped and de stays.
void FillMacros(Run& r, void* pairs) {
  TaskStruct* task = r.task;
  Workflow* parent = Task_GetWorkflowHandle(task);
  void* arguments = Task_GetDictionaryHandle(task);
  if (parent) Dictionary_Merge(pairs, Workflow_GetMacroDictionaryHandle(parent), kOverwrite);
  void* given = nullptr;
  // "_macros" is what HandOver sends and is looked up first; "macros", the task's own argument, is
  // used only when the former is absent.
  if (Dictionary_GetDictionaryByKey(arguments, "_macros", &given) ||
      Dictionary_GetDictionaryByKey(arguments, "macros", &given))
    Dictionary_Merge(pairs, given, kOverwrite);
  // Analytics values sent by the process that handed the run over are added to this process's
  // global ones, so both report the same context.
  void* analytics = nullptr;
  if (Dictionary_GetDictionaryByKey(arguments, "_analytics", &analytics))
    if (void* global = Analytics_GetGlobalDictionaryHandle()) Dictionary_Merge(global, analytics, kOverwrite);
  if (parent && !ElevationRequired(task)) {
    Dictionary_Merge(pairs, Workflow_GetMacroDictionaryHandle(parent), kOverwrite);
    if (TaskStruct* root = Workflow_GetRootTaskHandle(parent, task))
      Dictionary_Merge(pairs, Task_GetMacroDictionaryHandle(root), kOverwrite);
  }
  // Written last, so that these macros describe this document and not the parent's. For inline
  // content the parent's values remain in place.
  if (!r.url.empty()) {
    Dictionary_SetStringByKey(pairs, "workflowUrl", std::string_view(r.url));
    // A URL that does not convert to a local path gives an empty string, and then only
    // "workflowUrl" is set.
    const std::string path = Path_ConvertFromURL(r.url);
    if (!path.empty()) {
      Dictionary_SetStringByKey(pairs, "workflowPath", std::string_view(path));
      Dictionary_SetStringByKey(pairs, "workflowDirectory", Path_RemoveFilename(path));
    }
  }
}

// Lets the task's arguments pick which entry plays a role. With "start" set to "install", the
// document's "start" becomes "start.<guid>", "install" becomes "start", and the latter keeps
// "install" in "_name". The same guid serves all three roles of one call.
void RenameRoles(TaskStruct* task, void* d) {
  const std::string guid = String_Guid();
  for (const char* role : {"start", "load", "unload"}) {
    if (Task_GetArgumentType(task, role) != kind::kString) continue;
    const std::optional<std::string> value = Task_GetStringArgument(task, role);
    // A value equal to the role needs no change. Without this test the entry would be moved aside
    // first and then not be found under its name.
    if (!value || *value == role) continue;
    void* item = nullptr;
    if (Dictionary_ItemFindByKey(d, role, nullptr, &item))
      Dictionary_ItemSetKey(d, item, String_Print("%s.%s", role, guid.c_str()).c_str());
    if (Dictionary_ItemFindByKey(d, value->c_str(), nullptr, &item)) {
      Dictionary_ItemSetKey(d, item, role);
      void* entry = nullptr;
      if (Dictionary_ItemGetDictionaryHandle(d, item, &entry) && entry)
        Dictionary_SetStringByKey(entry, "_name", std::string_view(*value));
    }
  }
}

// ---------------------------------------------------------------------------
// Runs handed to the elevated worker

bool OnConnected(void* user, const char*, const char*, const char*, void*);
bool OnRunning(void* user, const char*, const char*, const char*, void*);

// May be called at any time and more than once, because the flags say what is registered. They are
// cleared even when there is no end point left.
void StopWaiting(Run& r) {
  State& g = Global();
  if (g.endPoint) {
    const char* id = NotificationEndPoint_GetInstanceId(g.endPoint);
    if (r.waitingConnected)
      NotificationCenter_RemoveInstanceObserver("NotificationEndPoint", "Connected", id, &r, OnConnected);
    if (r.waitingRunning) NotificationCenter_RemoveInstanceObserver("NotificationEndPoint", "Running", id, &r, OnRunning);
  }
  r.waitingConnected = r.waitingRunning = false;
}

// Text expanded with the task's macros, "{contentUrl}" left for the worker.
std::string ExpandKeepingContentUrl(TaskStruct* task, std::string_view text) {
  // The text is expanded in the pieces between the markers. With macro a=b, "{a}/{contentUrl}/{a}"
  // becomes "b/{contentUrl}/b".
  constexpr std::string_view kKeep = "{contentUrl}";
  std::string out;
  size_t at = 0;
  for (size_t found; (found = text.find(kKeep, at)) != std::string_view::npos; at = found + kKeep.size()) {
    out += Task_ExpandString(task, text.substr(at, found - at));
    out += kKeep;
  }
  out += Task_ExpandString(task, text.substr(at));
  return out;
}

// Builds the payload of the remote run and fires it as "WorkflowRun" "Start". The task stays open
// on this side until a "Complete" addressed to it arrives in OnRunComplete.
void HandOver(Run& r, bool announceRedirects) {
  TaskStruct* task = r.task;
  // OnConnected passes true, since the worker has only just connected; RunElevated passes false
  // for a worker that was connected before.
  if (announceRedirects) WebGet_RaiseRedirectConfig();
  r.handedOver = true;
  Workflow* p = Task_GetWorkflowHandle(task);
  // A top-level run has no surrounding workflow; the one created in OnStart then supplies the
  // macros and progress entries.
  if (!p) p = r.workflow;
  void* h = Dictionary_Create();
  Dictionary_SetLogCallback(h, task, Task_LogSink);
  // Keeps OnGlobalStart in this process from taking the notification as a run of its own; the
  // remote side accepts it because of "_remote".
  Dictionary_SetBooleanByKey(h, "canLocal", false);
  void* remote = nullptr;
  Dictionary_AddDictionary(h, "_remote", &remote, nullptr);
  Dictionary_Merge(remote, Task_GetDictionaryHandle(task), kOverwrite);
  if (auto url = Task_GetStringArgument(task, "url"))
    Dictionary_SetStringByKey(remote, "url", std::string_view(ExpandKeepingContentUrl(task, *url)));
  // These follow-ups belong to the task on this side, which completes here once the worker has
  // reported, so they are not sent along.
  for (const char* key : {"complete", "failure", "success"}) Dictionary_RemoveByKey(remote, key);
  void* macros = nullptr;
  Dictionary_AddDictionary(h, "_macros", &macros, nullptr);
  if (p) {
    Dictionary_Merge(macros, Workflow_GetMacroDictionaryHandle(p), kOverwrite);
    if (TaskStruct* root = Workflow_GetRootTaskHandle(p, task))
      Dictionary_Merge(macros, Task_GetMacroDictionaryHandle(root), kOverwrite);
  }
  // The task's own macros are expanded here, where its context exists, and merged last, so they
  // win over those of the workflow and the root task.
  void* given = Dictionary_Create();
  if (Task_GetDictionaryArgument(task, "macros", given)) {
    Task_ExpandDictionary(task, given);
    Dictionary_Merge(macros, given, kOverwrite);
  }
  Dictionary_Release(&given);
  // They describe the location of the workflow on this side. The receiving run derives its own
  // from its URL in FillMacros.
  for (const char* key : {"workflowUrl", "workflowPath", "workflowDirectory"}) Dictionary_RemoveByKey(macros, key);
  void* analytics = nullptr;
  Dictionary_AddDictionary(h, "_analytics", &analytics, nullptr);
  if (void* global = Analytics_GetGlobalDictionaryHandle()) Dictionary_Merge(analytics, global, kOverwrite);
  void* progress = nullptr;
  // Carries the progress keys under the entry's name, so that OnRequestComplete on the other side
  // can merge them into its document and progress is reported under the ids used here.
  Dictionary_AddDictionary(h, "_progress", &progress, nullptr);
  if (p) {
    void* defs = Workflow_GetDictionaryHandle(p);
    void* item = nullptr;
    for (bool more = Dictionary_ItemGetFirst(defs, &item); more; more = Dictionary_ItemGetNext(defs, item, &item)) {
      const char* key = nullptr;
      void* entry = nullptr;
      if (!Dictionary_ItemGetKeyPtr(defs, item, &key) || !key || !Dictionary_ItemGetDictionaryHandle(defs, item, &entry) ||
          !entry || !Dictionary_ContainsKey(entry, "progressId"))
        continue;
      // A missing weight counts as 1. An entry with an explicit weight of 0, or of type
      // "progress", is left out.
      double weight = 1;
      if (Dictionary_GetFloatByKey(entry, "progressWeight", &weight) && weight == 0) continue;
      if (String_CompareWithoutCase(Dictionary_GetStringByKey(entry, "type").value_or("").c_str(), "progress")) continue;
      void* into = nullptr;
      void* intoItem = nullptr;
      Dictionary_AddDictionary(progress, key, &into, &intoItem);
      Dictionary_ItemSetPrivate(progress, intoItem, Dictionary_ItemIsPrivate(defs, item));
      CopyProgressKeys(entry, into);
    }
  }
  if (WorkflowApp_IsVerbose()) Dictionary_Dump(h);
  // The task's id as sender is the return address: the receiver stores it as "workflow" and
  // addresses its report to it.
  NotificationCenter_Fire("WorkflowRun", "Start", Sender(task), h);
  Dictionary_Release(&h);
}

// Stops waiting first, so that a reconnect does not bring a second hand-over; a task that was
// completed meanwhile, for example by a cancel, is not handed over at all.
bool OnConnected(void* user, const char*, const char*, const char*, void*) {
  Run& r = CheckRun(user);
  StopWaiting(r);
  if (!r.handedOver && !Task_IsCompleted(r.task)) HandOver(r, true);
  return true;
}

// The part of the worker's URL that may be shown: all but its key.
std::string ShownUrl(const std::string& url) { return url.substr(0, url.rfind('/')); }

// Keys of the form "task.path" evaluate inside the run's workflow.
bool EvaluatePath(TaskStruct* task, void* user, const char* key, char* buffer, int size) {
  // The key is split at its first dot: "check.status.code" looks up the task "check" and expands
  // "{status.code}" there. Returns false when there is no dot, no workflow or no such task. Names
  // are cut to 127 characters and the result to the caller's buffer.
  Run& r = CheckRun(user);
  const char* dot = std::strchr(key, '.');
  if (!dot || !r.workflow) return false;
  const std::string name(key, std::min<size_t>(static_cast<size_t>(dot - key), 127));
  TaskStruct* found = nullptr;
  if (!Workflow_FindTaskByName(r.workflow, name.c_str(), &found) || !found) {
    Task_Log(task, "Cannot find task %s for path evaluation", name.c_str());
    return false;
  }
  const std::string value = Task_ExpandString(found, "{" + std::string(dot + 1) + "}");
  String_CopyLength(buffer, value, static_cast<size_t>(size));
  return true;
}

// Common end of a failed launch. The worker's URL is withdrawn from the end point, and the error
// is added before the task completes so that observers of the completion find it.
void FailLaunch(Run& r) {
  StopWaiting(r);
  if (!r.workerUrl.empty() && Global().endPoint)
    NotificationEndPoint_RemoveWebServerURL(Global().endPoint, r.workerUrl.c_str());
  r.workerUrl.clear();
  Task_AddError(r.task, "Launch_Error_RunElevated");
  Task_Complete(r.task, nullptr);
}

// The worker ended: before it connected, the elevation was refused or the
// worker gave up; the run ends instead of waiting for ever.
bool OnWorkerComplete(void* user, const char*, const char*, const char*, void* info) {
  Run& r = CheckRun(user);
  if (r.keyPipe) Pipe_Release(&r.keyPipe);
  // After the hand-over the result comes as a "Complete" notification, so the exit of the process
  // does not decide the outcome here.
  if (r.handedOver || Task_IsCompleted(r.task)) return true;
  int code = 0;
  double value = 0;
  if (info && Dictionary_GetFloatByKey(info, "exitCode", &value)) code = static_cast<int>(value);
  Task_Log(r.task, "Workflow worker ended before it connected (%d)", code);
  FailLaunch(r);
  return true;
}

// Each pass follows the worker to its end.
bool OnPass(void* user, const char*, const char*, const char*, void*) {
  // The process object is polled from the main loop; this is what lets its "Complete" notification
  // reach OnWorkerComplete.
  Run& r = CheckRun(user);
  if (r.worker) Process_Process(r.worker);
  return true;
}

// The task's own arguments come first, and an option of this process is passed on only when they
// do not set it already. If this process runs with verbose=2 and the task sets no verbose,
// --verbose="2" is appended; a bare option is passed on bare.
std::string BuildWorkerArguments(TaskStruct* task, const std::string& endPoint) {
  std::string text = Task_GetMultiStringArgument(task, "arguments").value_or("");
  const char* session = Analytics_GetSessionId();
  text += String_Print(" --%s=elevated --%s --%s=\"%s\" --%s=\"%s\"", "debugfileid", "wfworker", "wfendpoint",
                       endPoint.c_str(), "session", session ? session : "");
  const std::string own = CommandLine_Get();
  const char* mine = own.c_str();
  if (!CommandLine_IsFieldSet(text.c_str(), "skin") && CommandLine_IsFieldSet(mine, "skin"))
    text += " --skin=\"" + CommandLine_GetFieldByName(mine, "skin").value_or("") + "\"";
  if (!CommandLine_IsFieldSet(text.c_str(), "debug") && CommandLine_IsFieldSet(mine, "debug")) text += " --debug";
  if (!CommandLine_IsFieldSet(text.c_str(), "debugfile") && CommandLine_IsFieldSet(mine, "debugfile"))
    text += " --debugfile";
  if (!CommandLine_IsFieldSet(text.c_str(), "verbose") && CommandLine_IsFieldSet(mine, "verbose")) {
    const std::string value = CommandLine_GetFieldByName(mine, "verbose").value_or("");
    text += value.empty() ? std::string(" --verbose") : " --verbose=\"" + value + "\"";
  }
  return text;
}

void LaunchWorker(Run& r) {
  State& g = Global();
  TaskStruct* task = r.task;
  r.workerUrl = NotificationEndPoint_GetWebServerURL(g.endPoint);
  if (r.workerUrl.empty()) {
    FailLaunch(r);
    return;
  }
  // An earlier worker is let go before a new launch. Its observer is removed first, so that its
  // end cannot fail the new attempt.
  if (r.worker) {
    NotificationCenter_RemoveInstanceObserver("Process", "Complete", Process_GetInstanceId(r.worker), &r,
                                              OnWorkerComplete);
    Process_Release(&r.worker);
  }
  // The program set through SetWorkerProgram is preferred; otherwise this process's own executable
  // is started in worker mode.
  const std::string program = WorkerProgram().empty() ? Platform_GetModuleFilename(nullptr) : WorkerProgram();
  Task_Log(task, "Launching as elevated [%s]", program.c_str());
  r.worker = Process_Create();
  Process_SetLogCallback(r.worker, task, Task_LogSink);
  Process_SetApplicationName(r.worker, program.c_str());
  Process_SetWorkingDirectory(r.worker, Platform_GetCurrentDirectory().c_str());
  // The key is handed over on the worker's standard input, never on its
  // command line: any local user can read a command line.
  const std::string arguments = BuildWorkerArguments(task, ShownUrl(r.workerUrl));
  Process_SetArguments(r.worker, arguments.c_str());
  Process_SetElevationRights(r.worker, core::process_rights::kElevated);
  Process_SetShowWindow(r.worker, false);
  if (r.keyPipe) Pipe_Release(&r.keyPipe);
  r.keyPipe = Pipe_Create();
  // The pipe runs outward: this process writes and the worker reads its standard input.
  Pipe_SetIsIn(r.keyPipe, false);
  void* stdinInfo = Dictionary_Create();
  Dictionary_SetStringByKey(stdinInfo, "instanceId", Pipe_GetInstanceId(r.keyPipe));
  Process_SetStdin(r.worker, stdinInfo);
  Dictionary_Release(&stdinInfo);
  Task_SetStatusString(task, "path", program.c_str());
  Task_SetStatusString(task, "arguments", arguments.c_str());
  Task_SetExpandStringCallback(task, &r, EvaluatePath);
  Task_Log(task, "Launching process");
  Process_Dump(r.worker);
  // Observed before the launch, so that an end reported during the launch is not missed.
  NotificationCenter_AddInstanceObserver("Process", "Complete", Process_GetInstanceId(r.worker), &r, OnWorkerComplete);
  if (!Process_Launch(r.worker)) {
    // OnWorkerComplete may already have completed the task during the launch; failing it again
    // would add a second error.
    if (!Task_IsCompleted(task)) FailLaunch(r);
    return;
  }
  // The process id exists only after the launch. It is registered before the key is written, so
  // the end point knows the process by the time the worker can have read its key.
  NotificationEndPoint_TrustPid(g.endPoint, Process_GetId(r.worker));
  // The key is the last path segment, the part that ShownUrl cuts off: "base/abc" gives "abc".
  const std::string key = r.workerUrl.substr(r.workerUrl.rfind('/') + 1);
  LastWorkerKey() = key;
  const std::string line = key + "\n";
  // A short write is only logged. A worker that then exits without connecting is picked up by
  // OnWorkerComplete, which ends the run.
  if (r.keyPipe && Pipe_Write(r.keyPipe, line.data(), static_cast<int>(line.size())) != static_cast<int>(line.size()))
    Task_Log(task, "Unable to hand the key to the workflow worker");
  // The worker holds its own copy now; ours closes so it sees the end.
  if (r.keyPipe) Pipe_Release(&r.keyPipe);
}

// Drops just the "Running" observer and not, as StopWaiting would, the "Connected" one, which is
// still needed to hand the run over once the worker has connected.
bool OnRunning(void* user, const char*, const char*, const char*, void*) {
  Run& r = CheckRun(user);
  State& g = Global();
  if (r.waitingRunning && g.endPoint) {
    NotificationCenter_RemoveInstanceObserver("NotificationEndPoint", "Running",
                                              NotificationEndPoint_GetInstanceId(g.endPoint), &r, OnRunning);
    r.waitingRunning = false;
  }
  if (!Task_IsCompleted(r.task)) LaunchWorker(r);
  return true;
}

// Takes the shortest way the end point's state allows: connected, hand over now; running, launch a
// worker and wait for it to connect; stopped, start it and launch the worker from OnRunning.
// Observers are added before the step that can trigger them.
void RunElevated(Run& r) {
  State& g = Global();
  if (!g.endPoint) {
    Task_Log(r.task, "No notification end point to reach a workflow worker");
    FailLaunch(r);
    return;
  }
  if (NotificationEndPoint_IsConnected(g.endPoint)) {
    HandOver(r, false);
    return;
  }
  const char* id = NotificationEndPoint_GetInstanceId(g.endPoint);
  if (!r.waitingConnected) {
    r.waitingConnected = true;
    NotificationCenter_AddInstanceObserver("NotificationEndPoint", "Connected", id, &r, OnConnected);
  }
  if (NotificationEndPoint_IsRunning(g.endPoint)) {
    LaunchWorker(r);
    return;
  }
  if (!r.waitingRunning) {
    r.waitingRunning = true;
    NotificationCenter_AddInstanceObserver("NotificationEndPoint", "Running", id, &r, OnRunning);
  }
  NotificationEndPoint_Start(g.endPoint);
}

// Receives the answer for both sources; OnStart calls it directly with error 0 for inline content.
// Completing the task can lead to the run being released, so r is not used after Task_Complete.
bool OnRequestComplete(TaskStruct* task, void* user, void* document, int error, int detail) {
  Run& r = CheckRun(user);
  if (error != 0) {
    Task_Log(task, "Failed to load workflow (Err: %d/%d)", error, detail);
    Task_AddError(task, "WorkflowRun_Error_Request");
    FireRunEvent(r, "Run", true);
    // Loading ends with canRetry on, and starting is cleared, so that a "Retry" can enter OnStart
    // again.
    SetLoading(r, false, true);
    r.starting = false;
    if (r.workflow) {
      Dictionary_EnumerateListString(Task_GetStatusDictionaryHandle(task), "errors", [&](const std::string& id) {
        Workflow_AddError(r.workflow, id.c_str());
        return true;
      });
    }
    // A run inside a workflow ends here; a hidden run stays open for a retry.
    if (Task_GetWorkflowHandle(task)) {
      // Has to come before Task_Complete: the run may drop its reference to the workflow then,
      // while the queued "unload" still needs it.
      if (r.workflow) QueueUnloadHeld(r.workflow);
      Task_Complete(task, nullptr);
    }
    return true;
  }
  Dictionary_Merge(r.document, Dictionary_SkipRoot(document), kOverwrite);
  void* d = r.document;
  void* arguments = Task_GetDictionaryHandle(task);
  void* progress = nullptr;
  // Present when another process handed the run over; the keys were collected by HandOver.
  if (Dictionary_GetDictionaryByKey(arguments, "_progress", &progress)) {
    void* handed = Dictionary_Create();
    void* item = nullptr;
    for (bool more = Dictionary_ItemGetFirst(progress, &item); more; more = Dictionary_ItemGetNext(progress, item, &item)) {
      const char* key = nullptr;
      void* entry = nullptr;
      if (!Dictionary_ItemGetKeyPtr(progress, item, &key) || !key ||
          !Dictionary_ItemGetDictionaryHandle(progress, item, &entry) || !entry)
        continue;
      void* into = nullptr;
      Dictionary_AddDictionary(handed, key, &into, nullptr);
      CopyProgressKeys(entry, into);
    }
    Dictionary_Merge(d, handed, kOverwrite);
    Dictionary_Release(&handed);
  }
  Workflow* parent = Task_GetWorkflowHandle(task);
  // For a nested run in this process the parent's definitions are at hand, so the progress keys
  // are copied directly, and only into entries that the fetched document also has.
  if (parent && !ElevationRequired(task)) {
    void* defs = Workflow_GetDictionaryHandle(parent);
    void* item = nullptr;
    for (bool more = Dictionary_ItemGetFirst(defs, &item); more; more = Dictionary_ItemGetNext(defs, item, &item)) {
      const char* key = nullptr;
      void* from = nullptr;
      void* into = nullptr;
      if (Dictionary_ItemGetKeyPtr(defs, item, &key) && key && Dictionary_ItemGetDictionaryHandle(defs, item, &from) &&
          from && Dictionary_GetDictionaryByKey(d, key, &into))
        CopyProgressKeys(from, into);
    }
  }
  FillMacros(r, PrepareLoad(d));
  RenameRoles(task, d);
  // Elevation is decided after the fetch, so a document that cannot be loaded fails here without a
  // worker being launched. The workflow on this side is not loaded; it only shows the status.
  if (ElevationRequired(task)) {
    r.starting = false;
    SetLoading(r, false, false);
    if (WorkflowApp_IsWorker()) {
      // A worker that lacks elevation would only hand the run back.
      Task_Log(task, "Elevation required in a workflow worker that is not elevated");
      Task_AddError(task, "Launch_Error_RunElevated");
      Task_Complete(task, nullptr);
      return true;
    }
    RunElevated(r);
    return true;
  }
  if (WorkflowApp_IsVerbose()) Dictionary_Dump(r.document);
  FireRunEvent(r, "Run", true);
  SetLoading(r, false, false);
  r.starting = false;
  // The document must be loaded before "load" is queued, as the task is looked up in it. The run's
  // end then comes from the "unload" event in OnWorkflowEvent.
  Workflow_LoadDictionary(r.workflow, r.document, true);
  Workflow_QueueTask(r.workflow, "load", nullptr, &r, nullptr);
  return true;
}

// ---------------------------------------------------------------------------
// The run task's observers

bool OnStart(void* user, const char*, const char*, const char*, void*) {
  // Serves both "Start" and "Retry" of the task.
  Run& r = CheckRun(user);
  TaskStruct* task = r.task;
  if (r.starting) return true;
  r.starting = true;
  r.url.clear();
  // The source is read on every attempt, so that a retry fetches again.
  void* inline_document = nullptr;
  // "url" wins over "content", and "content" counts only while unsecure workflows are allowed. It
  // may be a dictionary, or a path that evaluates to another workflow, whose definitions are then
  // used.
  if (auto url = Task_GetStringArgument(task, "url")) {
    r.url = *url;
  } else if (WorkflowApp_GetAllowUnsecureWorkflows() && Task_HasArgument(task, "content")) {
    void* content = nullptr;
    const char* path = nullptr;
    if (Dictionary_GetDictionaryByKey(Task_GetDictionaryHandle(task), "content", &content)) {
      inline_document = content;
    } else if (Task_GetArgumentPtr(task, "content", &path)) {
      int found = workflow::path_kind::kNone;
      void* object = nullptr;
      if (Task_EvaluatePathToObject(task, path, &found, &object) && found == workflow::path_kind::kWorkflow && object)
        inline_document = Workflow_GetDictionaryHandle(static_cast<Workflow*>(object));
    }
  }
  if (r.url.empty() && !inline_document) {
    r.starting = false;
    Task_Log(task, "url/content argument not defined");
    Task_AddError(task, kTaskErrorMissingArg);
    Task_Complete(task, nullptr);
    return true;
  }
  // Created on the first attempt and kept for retries, so "RunStart" is fired once per run and
  // pages keep the same workflow id.
  if (!r.workflow) {
    r.workflow = Workflow_Create();
    Workflow_SetTaskHandle(r.workflow, task);
    Workflow_RegisterCustomTasks(r.workflow, task);
    if (String_CompareWithoutCase(Task_GetName(task), "global")) Workflow_SetGlobal(r.workflow, true);
    Task_Log(task, "Created workflow - %s", Sender(r.workflow));
    FireRunEvent(r, "RunStart", false);
  }
  SetLoading(r, true, false);
  Workflow_ClearErrors(r.workflow);
  // A default only; a task that sets its own "cache" keeps it.
  if (!Task_HasArgument(task, "cache")) Dictionary_SetStringByKey(Task_GetDictionaryHandle(task), "#cache", "workflow");
  if (ElevationRequired(task))
    Task_Log(task, "Elevation %s to run workflow", "required");
  else
    Task_VerboseLog(task, 1, "Elevation %s to run workflow", "not required");
  if (!r.url.empty()) return Task_RequestAuto(task, r.url.c_str(), &r, OnRequestComplete);
  // The definitions may belong to the task or to another workflow, so the run works from a copy
  // and leaves the source unchanged.
  void* copy = Dictionary_Create();
  Dictionary_Merge(copy, inline_document, kOverwrite);
  OnRequestComplete(task, &r, copy, 0, 0);
  Dictionary_Release(&copy);
  return true;
}

// Receives the report that OnGlobalStop addresses to this task. Errors and warnings are taken over
// before the task completes, and an exit code of 0 does not replace the application's.
bool OnRunComplete(void* user, const char*, const char*, const char*, void* info) {
  Run& r = CheckRun(user);
  if (info) {
    Task_AddErrorFromDictionary(r.task, info);
    Task_AddWarningFromDictionary(r.task, info);
    double code = 0;
    if (Dictionary_GetFloatByKey(info, "exitCode", &code) && code != 0) WorkflowApp_SetExitCode(static_cast<int>(code));
  }
  return Task_Complete(r.task, nullptr);
}

// Registered without a sender, so events of other workflows arrive too and are filtered by id. The
// end of "start" only collects errors; the task stays open until "unload", because the workflow
// may live on after its start task.
bool OnWorkflowEvent(void* user, const char*, const char*, const char*, void* info) {
  Run& r = CheckRun(user);
  if (!info || !r.workflow) return true;
  const std::optional<std::string>& id = Dictionary_GetStringByKey(info, "workflow");
  if (!id || *id != Sender(r.workflow)) return true;
  const std::string name = Dictionary_GetStringByKey(info, "name").value_or("");
  if (name == "start") {
    Task_AddErrorFromDictionary(r.task, info);
    Task_AddWarningFromDictionary(r.task, info);
  } else if (name == "unload") {
    Task_Log(r.task, "Completed from unload event");
    Task_Complete(r.task, nullptr);
  }
  return true;
}

// A run that was handed over passes the cancel to the remote workflow and waits for its report; if
// that workflow cannot be reached the task completes at once. A local run is unloaded instead, and
// its "unload" event completes the task.
bool OnCancel(void* user, const char*, const char*, const char*, void*) {
  Run& r = CheckRun(user);
  TaskStruct* task = r.task;
  Task_AddError(task, kTaskErrorCancelled);
  if (r.handedOver) {
    // The workflow runs in the worker: ask it to cancel while it is there.
    char remote[64] = {};
    Workflow* holder = Task_GetWorkflowHandle(task);
    if (!holder) holder = r.workflow;
    if (holder && Global().endPoint && NotificationEndPoint_IsConnected(Global().endPoint) &&
        WorkflowApp_GetRemoteWorkflow(Sender(holder), remote, sizeof(remote)) && remote[0])
      NotificationCenter_Fire("Workflow", "Cancel", remote, nullptr);
    else
      Task_Complete(task, nullptr);
    return true;
  }
  if (!r.workflow) {
    // Cancelled before OnStart created a workflow: a remote counterpart of the surrounding
    // workflow is asked to cancel if there is one, otherwise nothing is pending and the task can
    // end.
    char remote[64] = {};
    Workflow* holder = Task_GetWorkflowHandle(task);
    if (holder && WorkflowApp_GetRemoteWorkflow(Sender(holder), remote, sizeof(remote)) && remote[0])
      NotificationCenter_Fire("Workflow", "Cancel", remote, nullptr);
    else
      Task_Complete(task, nullptr);
    return true;
  }
  // "unload" may be queued already, for example by an earlier cancel, and is not queued twice.
  if (!Workflow_IsTaskQueued(r.workflow, "unload")) Workflow_QueueTask(r.workflow, "unload", nullptr, nullptr, nullptr);
  return true;
}

// A task can complete while still waiting for a worker; without this a later connection would call
// into a finished run.
bool OnTaskComplete(void* user, const char*, const char*, const char*, void*) {
  StopWaiting(CheckRun(user));
  return true;
}

// Runs when the last reference goes. The task must still exist, because its id is needed to remove
// the observers; they mirror those added in Create.
bool DeleteRun(void** handle) {
  Run& r = CheckRun(*handle);
  const char* sender = Sender(r.task);
  NotificationCenter_RemoveObserver("WorkflowEvent", "Complete", &r, OnWorkflowEvent);
  NotificationCenter_RemoveInstanceObserver("Task", "Start", sender, &r, OnStart);
  NotificationCenter_RemoveInstanceObserver("Task", "Retry", sender, &r, OnStart);
  NotificationCenter_RemoveInstanceObserver("Task", "Cancel", sender, &r, OnCancel);
  NotificationCenter_RemoveInstanceObserver("WorkflowRun", "Complete", sender, &r, OnRunComplete);
  NotificationCenter_RemoveInstanceObserver("Task", "Complete", sender, &r, OnTaskComplete);
  NotificationCenter_RemoveProcessObserver(sender, &r, OnPass);
  StopWaiting(r);
  if (r.workflow) {
    Workflow_UnregisterCustomTasks(r.workflow);
    Workflow_UnregisterDefaultTasks(r.workflow);
    Workflow_Release(&r.workflow);
  }
  Dictionary_Release(&r.document);
  if (r.keyPipe) Pipe_Release(&r.keyPipe);
  if (r.worker) {
    // Removed before the last poll below, which could otherwise report the worker's end to a run
    // that is being destroyed.
    NotificationCenter_RemoveInstanceObserver("Process", "Complete", Process_GetInstanceId(r.worker), &r,
                                              OnWorkerComplete);
    Process_Process(r.worker);
    int code = 0;
    // A worker that has ended passes its exit code on to the application. One that is still
    // running is left to itself, so that deletion does not block.
    if (Process_GetExitCode(r.worker, &code)) {
      WorkflowApp_SetExitCode(code);
      if (code == 0)
        core::LogInfo("Workflow worker exit code - %d", code);
      else
        core::LogError("Workflow worker exit code - %d", code);
    } else {
      core::LogInfo("Workflow worker is running, not waiting for exit");
    }
    Process_Release(&r.worker);
  }
  Class_UntrackInstance(&r);
  delete &r;
  *handle = nullptr;
  return true;
}

// Registers the observers but starts nothing; the work begins with the task's "Start". A new
// observer added here also needs its removal in DeleteRun.
void* Create(TaskStruct* task) {
  core::CheckHandle(task, kTaskClassId);
  auto* r = new Run;
  r->header.Init(kWorkflowRunClassId, DeleteRun);
  r->task = task;
  Class_TrackInstance(r);
  // The task leaves the ending of a cancelled run to OnCancel, which gives the workflow time to
  // unload.
  Task_SetDelayedCancel(task, true);
  r->document = Dictionary_Create();
  Dictionary_SetLogCallback(r->document, task, Task_LogSink);
  const char* sender = Sender(task);
  NotificationCenter_AddObserver("WorkflowEvent", "Complete", r, OnWorkflowEvent);
  NotificationCenter_AddInstanceObserver("Task", "Start", sender, r, OnStart);
  NotificationCenter_AddInstanceObserver("Task", "Retry", sender, r, OnStart);
  NotificationCenter_AddInstanceObserver("Task", "Cancel", sender, r, OnCancel);
  NotificationCenter_AddInstanceObserver("WorkflowRun", "Complete", sender, r, OnRunComplete);
  NotificationCenter_AddInstanceObserver("Task", "Complete", sender, r, OnTaskComplete);
  NotificationCenter_AddProcessObserver(sender, r, OnPass);
  return r;
}

void AddRef(void* instance) { Class_AddRef(&CheckRun(instance)); }

// The pointer to the handle must be valid, while the handle itself may be null, in which case
// nothing happens.
void Release(void** instance) {
  core::CheckPointer(instance);
  if (!*instance) return;
  CheckRun(*instance);
  Class_Release(instance);
}

// ---------------------------------------------------------------------------
// Hidden runs

bool OnHiddenComplete(void* user, const char*, const char*, const char*, void*);

// The connection to the requester is gone, so the run is cancelled. The node is freed by
// OnHiddenComplete and must not be touched after the call.
bool OnDisconnected(void* user, const char*, const char*, const char*, void*) {
  auto* hidden = static_cast<Hidden*>(user);
  Task_Cancel(hidden->task);
  return true;
}

// Turns the end of a hidden task into a "Stop" report holding the original payload plus the task's
// errors and warnings. Since hidden is destroyed by the erase, the task pointer is copied first
// and its reference is released last.
bool OnHiddenComplete(void* user, const char*, const char*, const char*, void*) {
  State& g = Global();
  auto* hidden = static_cast<Hidden*>(user);
  TaskStruct* task = hidden->task;
  NotificationCenter_RemoveInstanceObserver("Task", "Complete", Sender(task), hidden, OnHiddenComplete);
  if (!hidden->end_point.empty())
    NotificationCenter_RemoveInstanceObserver("NotificationEndPoint", "Disconnected", hidden->end_point.c_str(), hidden,
                                              OnDisconnected);
  void* report = Dictionary_Create();
  Dictionary_SetBooleanByKey(report, "canRemote", false);
  Dictionary_Merge(report, hidden->payload, 0);
  Task_CopyErrors(task, nullptr, report);
  Task_CopyWarnings(task, nullptr, report);
  const std::string target = Task_GetStringArgument(task, "workflow").value_or("");
  // Sent with a delay of 0 and not fired directly, so "Stop" is handled after this completion has
  // unwound. The target is the sender id that OnGlobalStart stored.
  NotificationCenter_FireAfterDelay("WorkflowRun", "Stop", target.empty() ? nullptr : target.c_str(), 0, report);
  Dictionary_Release(&report);
  Dictionary_Release(&hidden->payload);
  g.hidden.erase(hidden->self);
  Task_Release(&task);
  return true;
}

bool OnGlobalStart(void*, const char*, const char*, const char* sender, void* info) {
  State& g = Global();
  if (!info) return true;
  void* remote = nullptr;
  const bool isRemote = Dictionary_GetBooleanByKey(info, "isRemote").value_or(false);
  const bool hasRemote = Dictionary_GetDictionaryByKey(info, "_remote", &remote);
  // A remote notification needs "_remote"; a local one is accepted unless "canLocal" is false. The
  // payload of HandOver (canLocal false, with _remote) is therefore ignored where it was fired and
  // accepted where it arrives marked isRemote.
  const bool accepted = isRemote ? hasRemote : Dictionary_GetBooleanByKey(info, "canLocal").value_or(true);
  if (!accepted) return true;
  ++g.runningCount;
  TaskStruct* task = Task_Create();
  Task_SetName(task, "global");
  Task_SetPrivate(task, true);
  Task_SetLogIdentifier(task, "global");
  void* arguments = Task_GetDictionaryHandle(task);
  if (hasRemote) Dictionary_Merge(arguments, remote, kOverwrite);
  // Merged after the remote arguments, so top-level values win over them. "_remote" itself is then
  // dropped, as its content has been unpacked.
  Dictionary_Merge(arguments, info, kOverwrite);
  Dictionary_RemoveByKey(arguments, "_remote");
  // Keeps the return address for the "Stop" report; a notification without a sender uses "Global".
  Dictionary_SetStringByKey(arguments, "workflow", sender ? sender : "Global");
  if (auto url = Dictionary_GetStringByKey(info, "url")) Dictionary_SetStringByKey(arguments, "url", std::string_view(*url));
  if (auto id = Dictionary_GetStringByKey(info, "callbackId"))
    Dictionary_SetStringByKey(arguments, "#callbackId", std::string_view(*id));
  if (auto id = Dictionary_GetStringByKey(info, "id")) Dictionary_SetStringByKey(arguments, "#id", std::string_view(*id));
  Dictionary_Merge(arguments, info, 0);
  Task_SetInterface(task, &kWorkflowRunTaskType);
  Task_Log(task, "Trigger workflow with parameters");
  Task_Dump(task);
  // The node is placed in the list before its address is given to observers.
  g.hidden.emplace_front();
  Hidden& hidden = g.hidden.front();
  hidden.self = g.hidden.begin();
  hidden.task = task;
  hidden.payload = Dictionary_Create();
  Dictionary_Merge(hidden.payload, info, kOverwrite);
  if (g.endPoint) {
    // Stored as text, so that the observer can be removed later even if the end point handle has
    // been replaced or cleared.
    hidden.end_point = NotificationEndPoint_GetInstanceId(g.endPoint);
    NotificationCenter_AddInstanceObserver("NotificationEndPoint", "Disconnected", hidden.end_point.c_str(), &hidden,
                                           OnDisconnected);
  }
  NotificationCenter_AddInstanceObserver("Task", "Complete", Sender(task), &hidden, OnHiddenComplete);
  // Comes last because the start can complete the task at once, for example when no url is given,
  // and OnHiddenComplete then needs the node and its observer in place.
  Task_Start(task);
  return true;
}

// Converts "Stop" into a "Complete" for the waiting task. The target is the report's "workflow",
// or the sender when that is empty.
bool OnGlobalStop(void*, const char*, const char*, const char* sender, void* info) {
  State& g = Global();
  void* report = Dictionary_Create();
  if (info) Dictionary_Merge(report, info, kOverwrite);
  std::string target = Dictionary_GetStringByKey(report, "workflow").value_or("");
  if (target.empty()) target = sender ? sender : "";
  // Added only when not 0, so a normal end carries no code from this application.
  if (WorkflowApp_GetExitCode() != 0) Dictionary_SetIntByKey(report, "exitCode", WorkflowApp_GetExitCode());
  // "Stop" was marked to stay in this process; the "Complete" drops the mark, because the waiting
  // task may be in another one.
  Dictionary_RemoveByKey(report, "canRemote");
  // The payload of a handed-over run came in marked as remote; its report
  // must travel back to the run that handed it over.
  Dictionary_RemoveByKey(report, "isRemote");
  NotificationCenter_Fire("WorkflowRun", "Complete", target.empty() ? nullptr : target.c_str(), report);
  Dictionary_Release(&report);
  --g.runningCount;
  return true;
}

}  // namespace

// The table through which a task creates, references and releases its Run; OnGlobalStart attaches
// it to hidden tasks.
const ITask kWorkflowRunTaskType{"WorkflowRun", Create, AddRef, Release};

// Must not be called twice without WorkflowRun_Remove in between; the assertion guards against
// handling each "Start" and "Stop" double.
bool WorkflowRun_Init() {
  State& g = Global();
  core::Assert(!g.initialized, "!initialized", "WorkflowRun already initialized");
  g.initialized = true;
  NotificationCenter_AddObserver("WorkflowRun", "Start", &g, OnGlobalStart);
  NotificationCenter_AddObserver("WorkflowRun", "Stop", &g, OnGlobalStop);
  return true;
}

bool WorkflowRun_Remove() {
  State& g = Global();
  if (!g.initialized) return true;
  // Removed first, so that no new hidden run is added while the list is being emptied.
  NotificationCenter_RemoveObserver("WorkflowRun", "Start", &g, OnGlobalStart);
  NotificationCenter_RemoveObserver("WorkflowRun", "Stop", &g, OnGlobalStop);
  // A hidden run whose workflow stays loaded (it waits for the skin's next
  // event) goes with the application: its task, and with it the run and its
  // workflow, is given up.
  while (!g.hidden.empty()) {
    Hidden& hidden = g.hidden.front();
    TaskStruct* task = hidden.task;
    // Without this, a completion during the release would reach OnHiddenComplete, which would
    // erase the node a second time and fire a "Stop".
    NotificationCenter_RemoveInstanceObserver("Task", "Complete", Sender(task), &hidden, OnHiddenComplete);
    if (!hidden.end_point.empty())
      NotificationCenter_RemoveInstanceObserver("NotificationEndPoint", "Disconnected", hidden.end_point.c_str(),
                                                &hidden, OnDisconnected);
    Dictionary_Release(&hidden.payload);
    g.hidden.pop_front();
    Task_Release(&task);
  }
  // Cleared after the loop, because releasing a task can delete its run, and StopWaiting needs the
  // end point to remove the run's observers.
  g.endPoint = nullptr;
  g.runningCount = 0;
  g.initialized = false;
  return true;
}

// The handle is borrowed: no reference is taken or released here, so the caller keeps it alive
// until it is replaced or WorkflowRun_Remove has run. Without one, runs that need elevation fail
// with Launch_Error_RunElevated.
bool WorkflowRun_SetNotificationEndPointHandle(NotificationEndPoint* endPoint) {
  Global().endPoint = endPoint;
  return true;
}

bool WorkflowRun_GetRunningCount(int32_t* count) {
  core::CheckPointer(count);
  *count = Global().runningCount.load();
  return true;
}

namespace workflow::internal {
void SetWorkerProgram(const std::string& program) { WorkerProgram() = program; }
std::string LastWorkerKey() { return ::LastWorkerKey(); }
}  // namespace workflow::internal
