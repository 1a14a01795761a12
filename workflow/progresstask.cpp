/*
 * Works out which tasks a run will pass through, gives each a slice of one common range, and folds
 * their separate reports into a single overall value. The task's own start does the setup in a
 * fixed order: BuildChain collects the names, OnOwnStart turns them into weighted bounds, and only
 * then is the queue loaded and started. After that the observers of other tasks' starts, reports
 * and ends find the matching bound and pass the new percent to SetBoundsProgress, which computes
 * the overall value. Tasks with a wait time are moved by OnWaitPass instead of by their own
 * reports.
 */
#include "workflow/progresstask.h"

#include <algorithm>
#include <string>

#include "core/class.h"
#include "core/dictionary.h"
#include "core/notification.h"
#include "core/str.h"
#include "core/time.h"
#include "workflow/defaulttasks.h"
#include "workflow/queuetask.h"
#include "workflow/taskargs.h"
#include "workflow/taskmacro.h"
#include "workflow/workflow.h"
#include "workflow/workflowapp.h"

namespace {

namespace kind = core::dictionary_kind;
using core::merge_flags::kOverwrite;

const char* Sender(const void* handle) { return Class_ConvertToInstanceId(handle); }

// State of one Progress task. The three dictionaries are emptied and refilled when the task
// starts, and are released with the instance.
struct Progress {
  ClassStruct header;
  TaskStruct* task = nullptr;  // not owned
  QueueStruct* queue = nullptr;
  // Progress id to a dictionary holding one chain task's weight, percent, wait settings and
  // running task id. Filled in chain order, because SetBoundsProgress places the ranges by walking
  // it.
  void* bounds = nullptr;
  // Task name to progress id; an entry goes when its task ends.
  void* incomplete = nullptr;
  void* chain = nullptr;  // names, in order, without duplicates
  // Scales what is reported: with 50, a finished chain gives 0.5 instead of 1.
  double max_percentage = 100;
  // Least time between two synthetic steps, in the unit of Time_GetCurrent.
  double wait_interval = 1;
  // Time of the last synthetic step or, before the first one, of the waited task's start.
  double last_wait_step = 0;
  bool paused = false;
  std::string waited_task;  // the task whose synthetic progress runs
  // Key of the waited task's entry in bounds; set and cleared together with waited_task.
  std::string waited_id;
};

Progress& CheckProgress(void* p) {
  core::CheckHandle(p, kProgressClassId);
  return *static_cast<Progress*>(p);
}

// Used for bounds and incomplete, which hold one entry per key. The chain is created without it,
// so BuildChain tests for a repeated name itself.
void* NewSet() {
  void* d = Dictionary_Create();
  Dictionary_SetAllowDuplicates(d, false);
  return d;
}

double Number(void* d, const char* key, double fallback) {
  double value = fallback;
  if (!Dictionary_GetFloatByKey(d, key, &value)) return fallback;
  return value;
}

void* Definitions(Progress& p) {
  Workflow* workflow = Task_GetWorkflowHandle(p.task);
  return workflow ? Workflow_GetDictionaryHandle(workflow) : nullptr;
}

// Null when the task has no workflow or the workflow has no dictionary entry of that name; callers
// handle both alike.
void* Definition(Progress& p, const std::string& name) {
  void* defs = Definitions(p);
  void* def = nullptr;
  if (!defs || !Dictionary_GetDictionaryByKey(defs, name.c_str(), &def)) return nullptr;
  return def;
}

void* Bound(Progress& p, const std::string& id) {
  void* bound = nullptr;
  if (id.empty() || !Dictionary_GetDictionaryByKey(p.bounds, id.c_str(), &bound)) return nullptr;
  return bound;
}

// The progress id whose bound records the running task, or empty.
std::string BoundOfTask(Progress& p, const char* taskId) {
  void* item = nullptr;
  // A linear search, because bounds are keyed by progress id while an observer knows only the
  // sender. OnAnyStart writes "progressTask", so a task whose start was not matched to a bound
  // gives an empty id here.
  for (bool more = Dictionary_ItemGetFirst(p.bounds, &item); more; more = Dictionary_ItemGetNext(p.bounds, item, &item)) {
    void* bound = nullptr;
    Dictionary_ItemGetDictionaryHandle(p.bounds, item, &bound);
    const char* running = nullptr;
    if (bound && Dictionary_GetStringPtrByKey(bound, "progressTask", &running) && std::string_view(running) == taskId) {
      const char* key = nullptr;
      Dictionary_ItemGetKeyPtr(p.bounds, item, &key);
      return key ? key : "";
    }
  }
  return {};
}

// Tries the id as a live task handle first, which settles the usual case by comparing workflow
// handles. Any id that this does not settle is put to WorkflowApp_IsTaskInWorkflow. A Progress
// task without a workflow matches nothing.
bool InWorkflow(Progress& p, const char* taskId) {
  Workflow* workflow = Task_GetWorkflowHandle(p.task);
  if (!workflow) return false;
  void* other = Class_ConvertFromInstanceId(taskId);
  if (other && Task_ValidHandle(other) && Task_GetWorkflowHandle(static_cast<TaskStruct*>(other)) == workflow)
    return true;
  return WorkflowApp_IsTaskInWorkflow(taskId, Sender(workflow), true);
}

bool IsRemote(Progress& p, const char* taskId) {
  Workflow* workflow = Task_GetWorkflowHandle(p.task);
  return workflow && taskId && *taskId && Workflow_HasRemoteTask(workflow, taskId);
}

// ---------------------------------------------------------------------------
// The chain

// 0 failed, 1 go on, 2 the chain ends here.
int BuildChain(Progress& p, const char* given, int depth) {
  // Walks the definitions depth first, so names enter the chain in the order in which they are
  // reached. A null name stands for the Progress task itself: its definition is followed, but it
  // is not added to the chain.
  TaskStruct* task = p.task;
  // The depth limit is also what ends a cycle. The duplicate test below keeps a name from being
  // added twice but does not stop the recursion, so a task that leads back to itself runs into
  // this limit and fails the chain.
  if (depth > kProgressMaxChainDepth) {
    Task_Log(task, "Task chain length exceeds maximum (%d)", kProgressMaxChainDepth);
    Task_AddError(task, kTaskErrorInvalidArg);
    return 0;
  }
  Workflow* workflow = Task_GetWorkflowHandle(task);
  std::string name = given ? given : Task_GetName(task);
  name = workflow ? Workflow_ExpandString(workflow, name) : Task_ExpandString(task, name);
  // A trailing '?' marks an optional task: "Cleanup?" is looked up as "Cleanup" and, if there is
  // no such definition, is skipped without an error.
  const bool optional = !name.empty() && name.back() == '?';
  if (optional) name.pop_back();
  void* def = Definition(p, name);
  if (!def) {
    if (optional) return 1;
    Task_Log(task, "Cannot find task %s", name.c_str());
    Task_AddError(task, kTaskErrorMissingArg);
    return 0;
  }
  Dictionary_SetStringByKey(def, "#progressId", std::string_view(String_Guid()));
  Dictionary_SetStringByKey(def, "#progressTaskName", std::string_view(name));
  if (given) {
    double weight = 0;
    // A task without a weight is added and gets its share later. An explicit weight of 0 or less
    // keeps the task out of the chain, though its children are still followed.
    if (!Dictionary_GetFloatByKey(def, "progressWeight", &weight) || weight > 0) {
      if (!Dictionary_ContainsString(p.chain, name.c_str())) Dictionary_AddString(p.chain, nullptr, std::string_view(name), nullptr);
    }
  }
  // The end mark is tested after the task itself was added, so the marked task still counts while
  // nothing behind it does.
  if (Dictionary_GetBooleanByKey(def, "taskChainEnd").value_or(false)) return 2;
  std::vector<std::string> next;
  Dictionary_EnumerateListString(def, "actions", [&](const std::string& text) {
    next.push_back(text);
    return true;
  });
  Dictionary_EnumerateListString(Task_GetDictionaryHandle(task), "taskChainParameter", [&](const std::string& key) {
    // "actions" was read just above; taking it again would walk those children twice.
    if (key == "actions") return true;
    const char* text = nullptr;
    if (Dictionary_GetStringPtrByKey(def, key.c_str(), &text)) next.emplace_back(text);
    return true;
  });
  const char* complete = nullptr;
  if (Dictionary_GetStringPtrByKey(def, "complete", &complete)) next.emplace_back(complete);
  // The definition may move while the chain below is built: nothing of it
  // is read after this point.
  for (const std::string& child : next) {
    const int answer = BuildChain(p, child.c_str(), depth + 1);
    // Both 0 and 2 leave every level at once, so an end mark deep in one branch also cuts off the
    // siblings still waiting further up.
    if (answer != 1) return answer;
  }
  return 1;
}

// ---------------------------------------------------------------------------
// Reporting

void WriteOverall(Progress& p, void* info, double overall) {
  Dictionary_SetFloatByKey(info, "overallProgress", overall);
  void* copy = nullptr;
  // An earlier set of bounds is dropped first, so that the report carries just the current one.
  Dictionary_RemoveByKey(info, "#progressBounds");
  Dictionary_AddDictionary(info, "#progressBounds", &copy, nullptr);
  Dictionary_Merge(copy, p.bounds, kOverwrite);
  void* item = nullptr;
  for (bool more = Dictionary_ItemGetFirst(copy, &item); more; more = Dictionary_ItemGetNext(copy, item, &item)) {
    void* bound = nullptr;
    if (!Dictionary_ItemGetDictionaryHandle(copy, item, &bound) || !bound) continue;
    double percent = 0;
    // Reported percents are scaled like the overall value: 0.5 with a maximum of 50 becomes 0.25.
    // Negative ones are left alone, as they are no share of anything.
    if (Dictionary_GetFloatByKey(bound, "percent", &percent) && percent >= 0)
      Dictionary_SetFloatByKey(bound, "percent", percent * p.max_percentage / 100);
  }
}

// Records v for one bound and derives the overall value from it. With info, that report is
// rewritten in place; without it, a new "Status" is fired. An unknown id is ignored.
void SetBoundsProgress(Progress& p, const std::string& id, double v, void* info) {
  void* bound = Bound(p, id);
  if (!bound) return;
  double percent = 0;
  // An unchanged percent ends here, which keeps repeated reports from causing further work.
  if (Dictionary_GetFloatByKey(bound, "percent", &percent) && percent == v) return;
  Dictionary_SetFloatByKey(bound, "percent", v);
  double total = 0, lower = 0, upper = 0;
  bool met = false;
  void* item = nullptr;
  // The range of a bound starts at the sum of the weights before it. With weights 0.2, 0.3 and
  // 0.5, the second one covers 0.2 to 0.5 of a total of 1.
  for (bool more = Dictionary_ItemGetFirst(p.bounds, &item); more; more = Dictionary_ItemGetNext(p.bounds, item, &item)) {
    void* b = nullptr;
    Dictionary_ItemGetDictionaryHandle(p.bounds, item, &b);
    const double weight = b ? Number(b, "progressWeight", -1) : -1;
    const char* key = nullptr;
    Dictionary_ItemGetKeyPtr(p.bounds, item, &key);
    if (weight >= 0) total += weight;
    if (!met && key && id == key) {
      met = true;
      upper = lower + std::max(weight, 0.0);
    } else if (!met && weight >= 0) {
      lower += weight;
    }
  }
  if (!met) lower = 0;
  if (total == 0) total = 1;
  if (Task_IsVerbose(p.task)) Dictionary_Dump(p.bounds);
  Task_VerboseLog(p.task, 1, "%s - Range (%.2f - %.2f / %.02f)", id.c_str(), lower, upper, total);
  // A bound with no width cannot move the overall value; its percent has been stored, but nothing
  // is reported.
  if (upper - lower <= 0) return;
  // For the range 0.2 to 0.5, v = 0.5 gives 0.35, and with a maximum of 50 it gives 0.175. Values
  // outside 0 to 1 are not placed in the range: a negative v becomes -1 and one above 1 becomes 0.
  double overall = 0;
  if (v < 0)
    overall = -1;
  else if (v > 1)
    overall = 0;
  else
    overall = ((v * (upper - lower) + lower) / total) * p.max_percentage / 100;
  Task_Log(p.task, "Overall progress - %.2f", overall);
  const char* running = nullptr;
  Dictionary_GetStringPtrByKey(bound, "progressTask", &running);
  if (info) {
    WriteOverall(p, info, overall);
  } else {
    void* status = Dictionary_Create();
    if (running && IsRemote(p, running)) Dictionary_SetBooleanByKey(status, "isRemote", true);
    WriteOverall(p, status, overall);
    // Sent in the name of the running task if it is known, else of the Progress task. The report
    // already holds "overallProgress", which makes OnStatus pass over it instead of handling it
    // again.
    NotificationCenter_Fire("Task", "Status", running && *running ? running : Sender(p.task), status);
    Dictionary_Release(&status);
  }
  Task_StoreStatusNumber(p.task, "progress", overall);
}

// ---------------------------------------------------------------------------
// Synthetic progress

bool OnWaitPass(void* user, const char*, const char*, const char*, void*);

// Does nothing when no task is waited for, so callers need not test. The observer is removed
// before the strings are cleared, because waited_task is the name it was registered under.
void StopWaiting(Progress& p) {
  if (p.waited_task.empty()) return;
  NotificationCenter_RemoveProcessObserver(p.waited_task.c_str(), &p, OnWaitPass);
  p.waited_task.clear();
  p.waited_id.clear();
}

bool OnWaitPass(void* user, const char*, const char*, const char*, void*) {
  Progress& p = CheckProgress(user);
  const double now = Time_GetCurrent();
  // A pause leaves last_wait_step alone, so after a long pause the next pass makes one step at
  // once, not one for each interval missed.
  if (p.paused || now - p.last_wait_step < p.wait_interval) return true;
  p.last_wait_step = now;
  void* bound = Bound(p, p.waited_id);
  if (!bound) return true;
  const double limit = Number(bound, "progressWaitLimit", 1);
  const double time = Number(bound, "progressWaitTime", 0);
  double percent = Number(bound, "percent", 0);
  if (percent < 0) percent = 0;
  if (percent >= limit) {
    StopWaiting(p);
    return true;
  }
  // The wait time is the time needed to reach the limit. With time 10, interval 1 and limit 0.9
  // there are 10 steps of 0.09 each.
  const double steps = time / p.wait_interval;
  if (steps > 0) percent += limit / steps;
  // Capped at 1 because the last step may pass the limit, and a value above 1 would be reported as
  // 0.
  SetBoundsProgress(p, p.waited_id, std::min(percent, 1.0), nullptr);
  return true;
}

// ---------------------------------------------------------------------------
// Observers

bool OnOwnStart(void* user, const char*, const char*, const char*, void*) {
  Progress& p = CheckProgress(user);
  TaskStruct* task = p.task;
  Dictionary_Reset(p.incomplete);
  Dictionary_Reset(p.bounds);
  Dictionary_Reset(p.chain);
  // Only 0 is a failure; 2 means that an end mark cut the chain short, and the run goes on with
  // what was collected.
  if (BuildChain(p, nullptr, 0) == 0) return Task_Complete(task, nullptr);
  if (Task_IsVerbose(task)) {
    Task_Log(task, "Task name chain:");
    Dictionary_Dump(p.chain);
  }
  // The part of the range not yet claimed by explicit weights.
  double left = 1;
  std::vector<std::string> unweighted;
  Dictionary_EnumerateString(p.chain, [&](const std::string& name) {
    void* def = Definition(p, name);
    const char* id = nullptr;
    if (!def || !Dictionary_GetStringPtrByKey(def, "progressId", &id)) {
      Task_Log(task, "Unknown task in chain: %s", name.c_str());
      Task_AddError(task, kTaskErrorInvalidArg);
      // Going on lets the remaining names be checked and logged too. The error stays on the task,
      // and the queue tests for errors before its first action.
      return true;
    }
    void* bound = nullptr;
    Dictionary_EnsureDictionary(p.bounds, id, nullptr, &bound);
    const double weight = Number(def, "progressWeight", -1);
    Dictionary_SetFloatByKey(bound, "progressWeight", weight);
    double waitTime = 0;
    if (Dictionary_GetFloatByKey(def, "progressWaitTime", &waitTime)) {
      Dictionary_SetFloatByKey(bound, "progressWaitTime", waitTime);
      Dictionary_SetFloatByKey(bound, "progressWaitInterval", Number(def, "progressWaitInterval", 0));
      Dictionary_SetFloatByKey(bound, "progressWaitLimit", Number(def, "progressWaitLimit", 1));
      Dictionary_SetBooleanByKey(bound, "progressWaitPaused",
                                 Dictionary_GetBooleanByKey(def, "progressWaitPaused").value_or(false));
    } else {
      Dictionary_SetFloatByKey(bound, "progressWaitTime", 0);
    }
    const char* taskName = nullptr;
    if (Dictionary_GetStringPtrByKey(def, "progressTaskName", &taskName))
      Dictionary_SetStringByKey(bound, "progressTaskName", taskName);
    // Weights from 0 to 1 are taken as given. A missing one, read as -1, or one above 1 is
    // replaced by an equal share below.
    if (weight >= 0 && weight <= 1)
      left -= weight;
    else
      unweighted.emplace_back(id);
    Dictionary_SetStringByKey(p.incomplete, name.c_str(), id);
    return true;
  });
  if (Task_IsVerbose(task)) {
    Task_Log(task, "All tasks:");
    Dictionary_Dump(p.chain);
    Task_Log(task, "Incomplete tasks:");
    Dictionary_Dump(p.incomplete);
    Task_Log(task, "Bounds:");
    Dictionary_Dump(p.bounds);
  }
  if (!unweighted.empty()) {
    // With one weight of 0.5 and two tasks without, each of the two gets 0.25. If the given
    // weights use up the whole range the share is 0, and those tasks no longer move the overall
    // value.
    const double share = left > 0 ? left / static_cast<double>(unweighted.size()) : 0;
    for (const std::string& id : unweighted) Dictionary_SetFloatByKey(Bound(p, id), "progressWeight", share);
    if (Task_IsVerbose(task)) {
      Task_Log(task, "Bounds:");
      Dictionary_Dump(p.bounds);
    }
  }
  // The queue was made without a start observer of its own, so no action can run before the bounds
  // exist.
  Queue_LoadActions(p.queue);
  return Queue_Start(p.queue);
}

// Ties a starting task to its bound through the "progressId" in its arguments, which are taken
// from the first entry of info. The later observers depend on the "progressTask" stored here.
bool OnAnyStart(void* user, const char*, const char*, const char* sender, void* info) {
  Progress& p = CheckProgress(user);
  if (!info || !sender || !InWorkflow(p, sender)) return true;
  void* first = nullptr;
  void* arguments = nullptr;
  if (!Dictionary_ItemGetFirst(info, &first) || !Dictionary_ItemGetDictionaryHandle(info, first, &arguments) ||
      !arguments)
    return true;
  const char* id = nullptr;
  if (!Dictionary_GetStringPtrByKey(arguments, "progressId", &id)) return true;
  const std::string progressId = id;
  void* bound = Bound(p, progressId);
  if (!bound) return true;
  Dictionary_SetStringByKey(bound, "progressTask", sender);
  if (Number(bound, "progressWeight", -1) <= 0) return true;
  if (Number(bound, "progressWaitTime", 0) > 0) {
    // One task at a time has synthetic progress, so a new one replaces the one before.
    StopWaiting(p);
    // Counting from now makes the first step come a full interval after the start.
    p.last_wait_step = Time_GetCurrent();
    const double interval = Number(bound, "progressWaitInterval", 0);
    p.wait_interval = interval > 0 ? interval : 1;
    p.paused = Dictionary_GetBooleanByKey(bound, "progressWaitPaused").value_or(false);
    p.waited_task = sender;
    p.waited_id = progressId;
    NotificationCenter_AddProcessObserver(p.waited_task.c_str(), &p, OnWaitPass);
    return true;
  }
  void* item = nullptr;
  const char* key = nullptr;
  // Only the first bound reports 0 on starting. For a later one the overall value already stands
  // where its range begins, once the task before it has ended successfully.
  if (Dictionary_ItemGetFirst(p.bounds, &item) && Dictionary_ItemGetKeyPtr(p.bounds, item, &key) && key &&
      progressId == key)
    SetBoundsProgress(p, progressId, 0, nullptr);
  return true;
}

// Registered for every type and notification, hence the test for "Task" and "Status" before
// anything else.
bool OnStatus(void* user, const char* type, const char* notification, const char* sender, void* info) {
  Progress& p = CheckProgress(user);
  if (!info || !sender || std::string_view(type) != "Task" || std::string_view(notification) != "Status") return true;
  if (Dictionary_ContainsKey(info, "overallProgress")) return true;
  void* item = nullptr;
  double progress = 0;
  if (!Dictionary_ItemFindByKey(info, "progress", nullptr, &item) || !Dictionary_ItemGetFloat(info, item, &progress))
    return true;
  const std::string id = BoundOfTask(p, sender);
  if (id.empty() || !InWorkflow(p, sender)) return true;
  // A waited task's own figures are ignored; otherwise they would pull the value back and forth
  // against the clock.
  if (Number(Bound(p, id), "progressWaitTime", 0) > 0) return true;
  SetBoundsProgress(p, id, progress, info);
  return true;
}

bool OnAnyEnd(void* user, const char*, const char*, const char* sender, void* info) {
  Progress& p = CheckProgress(user);
  if (!sender) return true;
  const std::string id = BoundOfTask(p, sender);
  if (id.empty() || !InWorkflow(p, sender)) return true;
  void* bound = Bound(p, id);
  // Another task may have become the waited one since, and its clock must keep running.
  if (Number(bound, "progressWaitTime", 0) > 0 && p.waited_id == id) StopWaiting(p);
  if (const char* name = nullptr; Dictionary_GetStringPtrByKey(bound, "progressTaskName", &name))
    Dictionary_RemoveByKey(p.incomplete, name);
  // Success moves the task to the end of its range, whatever it last reported. After a failure the
  // last value stands.
  if (info && Dictionary_GetBooleanByKey(info, "successful").value_or(false)) SetBoundsProgress(p, id, 1, nullptr);
  return true;
}

// Takes the progress id and name off the task's definition. The bound stays, because its weight
// still counts in the ranges of the others.
bool OnAnyComplete(void* user, const char*, const char*, const char* sender, void*) {
  Progress& p = CheckProgress(user);
  if (!sender) return true;
  const std::string id = BoundOfTask(p, sender);
  if (id.empty() || !InWorkflow(p, sender)) return true;
  const char* name = nullptr;
  if (!Dictionary_GetStringPtrByKey(Bound(p, id), "progressTaskName", &name)) return true;
  if (void* def = Definition(p, name)) {
    Dictionary_RemoveByKey(def, "progressId");
    Dictionary_RemoveByKey(def, "progressTaskName");
  }
  return true;
}

// Affects the current synthetic progress only; the next waited task sets the flag from its own
// "progressWaitPaused".
bool OnTogglePause(void* user, const char*, const char*, const char*, void*) {
  Progress& p = CheckProgress(user);
  p.paused = !p.paused;
  return true;
}

// Every observer holds the bare instance pointer, so all of them must be gone before the memory is
// freed. An observer added in Create needs its counterpart here.
bool DeleteProgress(void** handle) {
  Progress& p = CheckProgress(*handle);
  StopWaiting(p);
  NotificationCenter_RemoveInstanceObserver("Task", "Start", Sender(p.task), &p, OnOwnStart);
  NotificationCenter_RemoveObserver("Task", "Start", &p, OnAnyStart);
  NotificationCenter_RemoveObserver("Task", "End", &p, OnAnyEnd);
  NotificationCenter_RemoveObserver("Task", "Complete", &p, OnAnyComplete);
  NotificationCenter_RemoveObserver(nullptr, nullptr, &p, OnStatus);
  NotificationCenter_RemoveInstanceObserver("Progress", "TogglePause", Sender(&p), &p, OnTogglePause);
  Queue_Release(&p.queue);
  Dictionary_Release(&p.bounds);
  Dictionary_Release(&p.incomplete);
  Dictionary_Release(&p.chain);
  Class_UntrackInstance(&p);
  delete &p;
  *handle = nullptr;
  return true;
}

void* Create(TaskStruct* task) {
  core::CheckHandle(task, kTaskClassId);
  auto* p = new Progress;
  p->header.Init(kProgressClassId, DeleteProgress);
  p->task = task;
  Class_TrackInstance(p);
  // A manual queue, since OnOwnStart has to load and start it after the bounds are built.
  p->queue = Queue_CreateManual(task);
  p->bounds = NewSet();
  p->incomplete = NewSet();
  p->chain = Dictionary_Create();
  double max = 100;
  if (Task_GetNumberArgument(task, "maxPercentage", &max)) p->max_percentage = max;
  NotificationCenter_AddInstanceObserver("Task", "Start", Sender(task), p, OnOwnStart);
  NotificationCenter_AddObserver("Task", "Start", p, OnAnyStart);
  NotificationCenter_AddObserver("Task", "End", p, OnAnyEnd);
  NotificationCenter_AddObserver("Task", "Complete", p, OnAnyComplete);
  NotificationCenter_AddFirstObserver(nullptr, nullptr, p, OnStatus);
  NotificationCenter_AddInstanceObserver("Progress", "TogglePause", Sender(p), p, OnTogglePause);
  return p;
}

void AddRef(void* instance) { Class_AddRef(&CheckProgress(instance)); }

// The pointer itself must be valid, but a null instance in it is accepted and ignored.
void Release(void** instance) {
  core::CheckPointer(instance);
  if (!*instance) return;
  CheckProgress(*instance);
  Class_Release(instance);
}

}  // namespace

const ITask kProgressTaskType{"Progress", Create, AddRef, Release};
