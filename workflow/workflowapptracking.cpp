// Which task runs in which workflow, across nested workflow runs and both
// processes, and the analytics event of every completed task and of
// reportable connection errors.

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/analytics.h"
#include "core/class.h"
#include "core/dictionary.h"
#include "core/log.h"
#include "core/notification.h"
#include "core/str.h"
#include "core/webget.h"
#include "workflow/task.h"
#include "workflow/taskmacro.h"
#include "workflow/workflow.h"
#include "workflow/workflowapp_internal.h"

namespace workflow::app {
namespace {

// Run tasks nest only a few deep; a longer chain is a loop in the tables.
constexpr int kMaxChain = 64;

// Compares by pointer and length, so neither text needs a terminator.
bool SameId(std::string_view a, std::string_view b) {
  return core::CaseStringView(a.data(), a.size()) == core::CaseStringView(b.data(), b.size());
}

// The text of a String item, read without the copy a reference to it keeps
// beside the item.
std::optional<std::string> StringAt(void* dictionary, const char* key) {
  void* item = nullptr;
  // A missing key and an item of another type both count as absent. A String item without a buffer
  // is present but empty, which callers can tell apart.
  if (!Dictionary_ItemFindByKey(dictionary, key, nullptr, &item) ||
      Dictionary_ItemGetType(dictionary, item) != core::dictionary_kind::kString)
    return std::nullopt;
  const char* text = nullptr;
  int length = 0;
  if (!Dictionary_ItemGetBufferPtr(dictionary, item, &text, &length)) return std::string();
  return std::string(text, static_cast<size_t>(length));
}

std::optional<std::string> Lookup(void* table, std::string_view key) {
  if (!table) return std::nullopt;
  return StringAt(table, std::string(key).c_str());
}

// The workflow a started task ran in (none before the tables are made).
std::optional<std::string> WorkflowOfTask(App& app, std::string_view task) {
  return app.tracking ? app.tracking->WorkflowOf(task) : std::nullopt;
}

// Without duplicates, a key set again replaces its value, so a workflow has one runner at a time.
void* NewTable() {
  void* d = Dictionary_Create();
  Dictionary_SetCaseSensitive(d, false);
  Dictionary_SetAllowDuplicates(d, false);
  return d;
}

// Copies whole or not at all: with size 8, a text of 7 characters fits beside its terminator,
// while one of 8 is refused and leaves `out` untouched.
bool CopyId(const std::string& text, char* out, int size) {
  core::CheckPointer(out);
  if (size <= 0 || text.size() >= static_cast<size_t>(size)) return false;
  String_CopyLength(out, text, static_cast<size_t>(size));
  return true;
}

std::optional<std::string> TextOf(void* info, const char* key) {
  if (!info) return std::nullopt;
  return StringAt(info, key);
}

// Without info or an "isRemote" field the event counts as local.
bool IsRemote(void* info) {
  bool remote = false;
  if (info) Dictionary_GetBooleanByKey(info, "isRemote", &remote);
  return remote;
}

// Request settings that carry credentials never leave the process.
void RemoveCredentials(void* arguments) {
  void* item = nullptr;
  bool more = Dictionary_ItemGetFirst(arguments, &item);
  while (more) {
    void* next = nullptr;
    // The next item is fetched before the current one may be removed, because a removed item can
    // no longer lead on.
    more = Dictionary_ItemGetNext(arguments, item, &next);
    const auto& key = Dictionary_ItemGetKey(arguments, item);
    if (key && (SameId(*key, "headers") || SameId(*key, "cookies"))) Dictionary_Remove(arguments, &item);
    item = next;
  }
}

// Builds the event from copies, so expanding and removing below leave the task's own dictionaries
// as they were.
void SendTaskEvent(TaskStruct* task) {
  void* event = Dictionary_Create();
  Dictionary_SetStringByKey(event, "taskName", Task_GetName(task));
  Dictionary_SetFloatByKey(event, "elapsedTime", Task_GetTimeElapsed(task));
  const bool cancelled = Task_IsCancelled(task);
  Dictionary_SetBooleanByKey(event, "cancelled", cancelled);
  // A cancelled task is not successful, even with an error count of 0.
  Dictionary_SetBooleanByKey(event, "successful", !cancelled && Task_GetErrorCount(task) == 0);

  // Expanding the copy without its private items expands what the event
  // keeps: the values do not depend on one another.
  void* arguments = nullptr;
  Dictionary_EnsureDictionary(event, "arguments", nullptr, &arguments);
  Dictionary_Merge(arguments, Task_GetDictionaryHandle(task),
                   core::merge_flags::kOverwrite | core::merge_flags::kSkipPrivate);
  Task_ExpandDictionary(task, arguments);
  // Has to come before the event is sent; the merge above skips only items marked private, and
  // these two may not be.
  RemoveCredentials(arguments);

  void* status = nullptr;
  Dictionary_EnsureDictionary(event, "status", nullptr, &status);
  Dictionary_Merge(status, Task_GetStatusDictionaryHandle(task),
                   core::merge_flags::kOverwrite | core::merge_flags::kSkipPrivate);

  void* analytics = nullptr;
  Dictionary_EnsureDictionary(event, "analytics", nullptr, &analytics);
  if (Workflow* workflow = Task_GetWorkflowHandle(task)) {
    if (void* own = Workflow_GetAnalyticsDictionaryHandle(workflow))
      Dictionary_Merge(analytics, own, core::merge_flags::kSkipPrivate);
  }
  // The event is handed over with the call, so it is not released here.
  core::internal::Analytics_SendOwnedEvent(Task_GetType(task), &event);
}

// Files the task under its workflow in three tables: `active` holds its name while it runs,
// `workflows` leads from task to workflow, and `tasks` from workflow to its tasks in order of
// start.
bool OnTaskStart(void* user, const char*, const char*, const char* sender, void* info) {
  App& app = FromUser(user);
  const auto name = TextOf(info, "name");
  if (!name || !sender) return true;
  TaskTracking& t = *app.tracking;
  std::string workflow = TextOf(info, "workflow").value_or("");
  std::lock_guard guard(t.lock);
  const TaskId id(sender);
  *t.active.TryEmplace(id).first = *name;
  // A worker's hidden run reports the run task that handed it over.
  if (const TaskTracking::Text* outer = t.workflows.Find(std::string_view(workflow))) workflow = **outer;
  auto [entry, made] = t.tasks.try_emplace(workflow);
  // The id text is made once per workflow and shared by the entries of its tasks.
  if (made) entry->second.id = std::make_shared<const std::string>(workflow);
  entry->second.tasks.push_back(id);
  *t.workflows.TryEmplace(id).first = entry->second.id;
  return true;
}

// Only the `active` entry goes here. The task's link to its workflow stays until the workflow's
// event completes, so it can still be looked up after it has finished.
bool OnTaskComplete(void* user, const char*, const char*, const char* sender, void* info) {
  App& app = FromUser(user);
  if (!sender) return true;
  {
    std::lock_guard guard(app.tracking->lock);
    app.tracking->active.Erase(std::string_view(sender));
  }
  // Remote tasks leave `active` too, but this process sends no event for them.
  if (IsRemote(info)) return true;
  // The sender is only an id; acquiring it gives a reference that keeps the task alive while the
  // event is built. If the task is already gone, no event is sent.
  auto* task = static_cast<TaskStruct*>(Class_AcquireFromInstanceId(sender, kTaskClassId));
  if (!task) return true;
  if (!Task_IsPrivate(task)) SendTaskEvent(task);
  Task_Release(&task);
  return true;
}

// Records which task ran which workflow, keyed by the inner workflow. Together with `workflows`
// this forms the chain that the lookups below climb: task, its workflow, that workflow's runner,
// and so on.
bool OnWorkflowRun(void* user, const char*, const char*, const char*, void* info) {
  App& app = FromUser(user);
  const auto task = TextOf(info, "task");
  const auto workflow = TextOf(info, "workflow");
  if (task && workflow) Dictionary_SetStringByKey(app.workflowRunners, workflow->c_str(), std::string_view(*task));
  return true;
}

// Forgets the tasks of a workflow when one of its events ends. The runner entry outlives the
// single events and goes only with "unload", so nested lookups keep working from one event to the
// next.
bool OnWorkflowEventComplete(void* user, const char*, const char*, const char*, void* info) {
  App& app = FromUser(user);
  const auto name = TextOf(info, "name");
  const auto workflow = TextOf(info, "workflow");
  if (!name || !workflow) return true;
  TaskTracking& t = *app.tracking;
  {
    std::lock_guard guard(t.lock);
    if (auto entry = t.tasks.find(*workflow); entry != t.tasks.end()) {
      // The links must go before the entry is erased, since the entry holds the only list of which
      // tasks to unlink.
      for (const TaskId& id : entry->second.tasks)
        t.workflows.Erase(id.view());
      t.tasks.erase(entry);
    }
    // A remote run names its run task here, as in OnTaskStart, so that task's own link is dropped.
    if (IsRemote(info))
      t.workflows.Erase(std::string_view(*workflow));
  }
  if (SameId(*name, "unload")) Dictionary_RemoveByKey(app.workflowRunners, workflow->c_str());
  return true;
}

// Reports an error only if it is local, marked with "reportError", has a numeric port and an
// address that converts to four bytes, and passes WebGet_ErrorFilter. Anything else is passed over
// quietly.
bool OnConnectionError(void* user, const char*, const char*, const char*, void* info) {
  FromUser(user);
  if (!info || IsRemote(info)) return true;
  bool report = false;
  Dictionary_GetBooleanByKey(info, "reportError", &report);
  const auto ip = TextOf(info, "remoteIp");
  int kind = 0;
  int64_t port = 0;
  if (!report || !ip || !Dictionary_GetTypeByKey(info, "remotePort", &kind) ||
      !IsNumberKind(kind) || !Dictionary_GetInt64ByKey(info, "remotePort", &port))
    return true;
  uint8_t address[4] = {};
  if (!String_ConvertToIP(ip->c_str(), address, nullptr)) return true;
  if (WebGet_ErrorFilter(address, static_cast<int>(port))) Analytics_SendEvent("WebGetError", info);
  return true;
}

// Finds the outermost workflow around a task. If T2 ran in W2, W2 was run by T1, and T1 ran in W1,
// traversal gives W1 and no traversal gives W2. At depth 64 the climb stops and that level's
// workflow is the answer, so a loop in the tables cannot recurse forever.
bool WorkflowOf(App& app, const std::string& task, bool traverse, std::string& out, int depth) {
  const auto workflow = WorkflowOfTask(app, task);
  if (!workflow) return false;
  const auto runner = traverse && depth < kMaxChain ? Lookup(app.workflowRunners, *workflow) : std::nullopt;
  if (!runner) {
    out = *workflow;
    return true;
  }
  std::string outer;
  const bool found = WorkflowOf(app, *runner, true, outer, depth + 1);
  // "Global" is not given as the outer answer; the workflow just inside it is. If the runner's
  // workflow is unknown, `out` still gets this level's workflow while the result is false.
  out = found && !SameId(outer, "Global") ? outer : *workflow;
  return found;
}

}  // namespace

void CreateTrackingTables(App& app) {
  // The fields of every task's analytics event.
  Dictionary_ShareKeys({"taskName", "elapsedTime", "arguments", "analytics", "isRemote"});
  app.tracking = std::make_unique<TaskTracking>();
  app.workflowRunners = NewTable();
}

// The callbacks use `tracking` without a null test, so they must be removed through
// ObserveTracking before this runs.
void ReleaseTrackingTables(App& app) {
  Dictionary_Release(&app.workflowRunners);
  app.tracking.reset();
}

void ObserveTracking(App& app, bool observe) {
  // Adding and removing share one list, so both use the same type, notification, user and callback
  // for each observer.
  const auto toggle = [&](const char* type, const char* notification, NotificationCenterCallback callback) {
    if (observe) {
      // Each reads its info during the call alone.
      core::internal::NotificationCenter_AddReadingObserver(type, notification, &app, callback);
    } else {
      NotificationCenter_RemoveObserver(type, notification, &app, callback);
    }
  };
  toggle("WebGetConnection", "Error", OnConnectionError);
  toggle("Task", "Start", OnTaskStart);
  toggle("Task", "Complete", OnTaskComplete);
  toggle("WorkflowRun", "Run", OnWorkflowRun);
  toggle("WorkflowEvent", "Complete", OnWorkflowEventComplete);
}

}  // namespace workflow::app

using workflow::app::App;
using workflow::app::Get;

// Climbs from the task outwards and stops at the first match. With T2 in W2, run by T1 in W1,
// asking for W1 fails on W2, goes on with T1 and then matches. Without traversal only the task's
// own workflow counts.
bool WorkflowApp_IsTaskInWorkflow(const char* taskId, const char* workflowId, bool traverse) {
  core::CheckPointer(taskId);
  core::CheckPointer(workflowId);
  App& app = Get();
  std::string current = taskId;
  for (int depth = 0; depth < workflow::app::kMaxChain; ++depth) {
    const auto workflow = workflow::app::WorkflowOfTask(app, current);
    if (!workflow) return false;
    if (workflow::app::SameId(*workflow, workflowId)) return true;
    if (!traverse) return false;
    const auto runner = workflow::app::Lookup(app.workflowRunners, *workflow);
    if (!runner) return false;
    current = *runner;
  }
  return false;
}

bool WorkflowApp_IsWorkflowInWorkflow(const char* innerId, const char* outerId) {
  core::CheckPointer(innerId);
  core::CheckPointer(outerId);
  App& app = Get();
  std::string inner = innerId;
  for (int depth = 0; depth < workflow::app::kMaxChain; ++depth) {
    // Tested before any lookup, so a workflow counts as inside itself even if the tables do not
    // know it.
    if (workflow::app::SameId(inner, outerId)) return true;
    const auto runner = workflow::app::Lookup(app.workflowRunners, inner);
    if (!runner) return false;
    const auto holder = workflow::app::WorkflowOfTask(app, *runner);
    if (!holder) return false;
    inner = *holder;
  }
  return false;
}

bool WorkflowApp_GetWorkflowByTaskId(const char* taskId, bool traverse, char* out, int size) {
  core::CheckPointer(taskId);
  core::CheckPointer(out);
  std::string workflow;
  const bool found = workflow::app::WorkflowOf(Get(), taskId, traverse, workflow, 0);
  // A broken chain gives a text together with false, and the text is still copied. If the task
  // itself is unknown, `out` is left as it was.
  if (!workflow.empty() || found) {
    if (size > 0) String_CopyLength(out, workflow, static_cast<size_t>(size));
  }
  return found;
}

// Goes the opposite way to the other lookups: from a workflow to the one run by its most recently
// started task. False if it has no tasks, if that task ran no workflow, or if the id does not fit
// whole.
bool WorkflowApp_GetRemoteWorkflow(const char* workflowId, char* out, int size) {
  core::CheckPointer(workflowId);
  App& app = Get();
  if (!app.tracking) return false;
  std::string task;
  {
    workflow::app::TaskTracking& t = *app.tracking;
    std::lock_guard guard(t.lock);
    auto entry = t.tasks.find(std::string_view(workflowId));
    if (entry == t.tasks.end() || entry->second.tasks.empty()) return false;
    // Copied as text while the lock is held, because the list can change once it is released.
    task = entry->second.tasks.back().view();
  }
  void* item = nullptr;
  for (bool more = Dictionary_ItemGetFirst(app.workflowRunners, &item); more;
       more = Dictionary_ItemGetNext(app.workflowRunners, item, &item)) {
    // The table is keyed by inner workflow, so finding a runner means a walk over the values; the
    // key of the first match is the answer.
    const auto& runner = Dictionary_ItemGetString(app.workflowRunners, item);
    if (!runner || !workflow::app::SameId(*runner, task)) continue;
    const auto& key = Dictionary_ItemGetKey(app.workflowRunners, item);
    return key && workflow::app::CopyId(*key, out, size);
  }
  return false;
}

// Busy means that at least one running task has a name other than "global"; a lone global task
// leaves the application idle. False before the tables are made.
bool WorkflowApp_IsBusy() {
  App& app = Get();
  if (!app.tracking) return false;
  std::lock_guard guard(app.tracking->lock);
  bool busy = false;
  app.tracking->active.ForEach([&busy](const auto&, const std::string& name) {
    busy = busy || !workflow::app::SameId(name, "global");
  });
  return busy;
}
