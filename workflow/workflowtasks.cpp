// The workflow's tasks: creating and binding them from the definitions, the
// tree of the tasks it created, scheduling through its task scheduler with
// the ready-task pass, and cancelling.

#include <cstring>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/class.h"
#include "core/debug.h"
#include "core/dictionary.h"
#include "core/notification.h"
#include "core/str.h"
#include "core/time.h"
#include "workflow/task.h"
#include "workflow/task_internal.h"
#include "workflow/taskscheduler.h"
#include "workflow/tasktype.h"
#include "workflow/workflow.h"
#include "workflow/workflow_internal.h"
#include "workflow/workflowapp.h"

using workflow::internal::Check;
using workflow::internal::ScheduleContext;
using workflow::internal::Sender;
using workflow::internal::StartedTask;
using workflow::internal::TaskEntry;

namespace {

using core::merge_flags::kOverwrite;

// Time between two ready-task passes.
constexpr double kPassInterval = 0.25;
// Format of an item's run time: weeks to milliseconds, short labels.
constexpr uint32_t kDurationFlags = 508;

// Lines of the workflow's tasks go to the workflow's log.
bool TaskLogSink(void* user, const char* format, ...) {
  va_list args;
  va_start(args, format);
  // The va_list form lets a task's line go on to the workflow's log unformatted.
  // Workflow_CreateTaskWithMacros installs this function with the workflow as user, and
  // DropsTaskLines recognises that pairing by the function's address.
  const bool ok = Workflow_VLog(static_cast<Workflow*>(user), format, args);
  va_end(args);
  return ok;
}

// Null means the task has no entry here: it is null, was made elsewhere, or its entry has already
// been removed.
TaskEntry* EntryOf(Workflow& w, TaskStruct* task) {
  TaskEntry* const* entry = w.entry_of.Find(task);
  return entry ? *entry : nullptr;
}

// Takes over the caller's task reference instead of adding one; RemoveEntry gives it up. A parent
// without an entry in this workflow makes the new entry a root.
void AddEntry(Workflow& w, TaskStruct* task, TaskStruct* parent) {
  TaskEntry* parentEntry = parent ? EntryOf(w, parent) : nullptr;
  w.tasks.emplace_back();
  TaskEntry& entry = w.tasks.back();
  entry.task = task;
  entry.parent = parentEntry;
  // The entry keeps its own position so that RemoveEntry can erase it without a search. Parents,
  // entry_of and this iterator all point into w.tasks, so the container must keep elements in
  // place when others come or go.
  entry.self = std::prev(w.tasks.end());
  if (parentEntry) ++parentEntry->children;
  *w.entry_of.TryEmplace(task).first = &entry;
}

// Unlinks the entry and gives up its task reference. Children left behind
// (a type removal takes single entries) move up to the entry's parent.
void RemoveEntry(Workflow& w, TaskEntry& entry) {
  // The children count spares leaves the scan over all tasks.
  if (entry.children > 0)
    for (TaskEntry& other : w.tasks)
      if (other.parent == &entry) {
        other.parent = entry.parent;
        // The grandparent gains each child moved up and then loses this entry: with 1 child before
        // and 2 moved up, its count goes 1 + 2 - 1 = 2. IsLeaf depends on these counts being
        // exact.
        if (entry.parent) ++entry.parent->children;
      }
  if (entry.parent) --entry.parent->children;
  // Copied out because the erase below destroys the entry. The release comes last, since the map
  // key and the log line still need the task.
  TaskStruct* task = entry.task;
  w.entry_of.Erase(task);
  Workflow_VerboseLog(&w, 0, "Removing task - %s", Task_GetName(task));
  w.tasks.erase(entry.self);
  Task_Release(&task);
}


// ---------------------------------------------------------------------------
// Scheduling

void FreeContext(Workflow& w, ScheduleContext& context) { w.contexts.erase(context.self); }

// The scheduler hands the context back as a bare pointer, so its class word is checked before the
// cast is relied on.
ScheduleContext& CheckContext(void* user) {
  core::CheckClassId(user, kWorkflowScheduleClassWord);
  return *static_cast<ScheduleContext*>(user);
}

bool OnItemStart(TaskScheduler* scheduler, TaskSchedulerItem* item, void* user) {
  ScheduleContext& context = CheckContext(user);
  Workflow* workflow = context.workflow;
  // Keeps the workflow alive while the item runs. The flag tells OnItemComplete, or DropSchedule
  // if the context is dropped first, that there is a reference to give back; an item that never
  // started has none.
  Workflow_AddRef(workflow);
  context.holds_reference = true;
  const char* name = TaskScheduler_ItemGetName(scheduler, item);
  Workflow_Log(workflow, "Event %s started", name);
  void* info = Dictionary_Create();
  Dictionary_SetStringByKey(info, "name", name);
  Dictionary_SetStringByKey(info, "workflow", Sender(*workflow));
  NotificationCenter_FireAfterDelay("WorkflowEvent", "Start", Sender(*workflow), 0, info);
  Dictionary_Release(&info);
  return true;
}

// Fills in the result, announces it, calls the scheduler's client and then frees the context. The
// order matters: function and user live in the context, and the workflow's reference must outlast
// both.
bool OnItemComplete(TaskScheduler* scheduler, TaskSchedulerItem* item, void* user, void* result) {
  ScheduleContext& context = CheckContext(user);
  Workflow* workflow = context.workflow;
  Workflow& w = Check(workflow);
  const std::string name = TaskScheduler_ItemGetName(scheduler, item);
  void* own = nullptr;
  // A missing result is replaced by a dictionary of our own, released at the end. A result passed
  // in gets the extra keys written into it and stays the caller's to release.
  if (!result) result = own = Dictionary_Create();
  Dictionary_SetStringByKey(result, "name", std::string_view(name));
  Dictionary_SetStringByKey(result, "workflow", Sender(w));
  bool successful = false;
  Dictionary_GetBooleanByKey(result, "successful", &successful);
  // Lets a receiver tell an event without a definition from a task that ran and failed, as both
  // can arrive with successful false.
  Dictionary_SetBooleanByKey(result, "exists", Workflow_CanCreateTask(workflow, name.c_str()));
  Dictionary_SetBooleanByKey(result, "global", w.global);

  const double elapsed =
      TaskScheduler_ItemGetEndTime(scheduler, item) - TaskScheduler_ItemGetStartTime(scheduler, item);
  std::string duration = Time_DurationString(elapsed, kDurationFlags);
  if (duration.empty()) duration = "0s";
  Workflow_Log(workflow, "Event %s completed in %s (%s)", name.c_str(), duration.c_str(),
               successful ? "true" : "false");
  NotificationCenter_FireAfterDelay("WorkflowEvent", "Complete", Sender(w), 0, result);

  // A reset from the completion function leaves this context alone.
  context.completing = true;
  // The function may reset the workflow. DropSchedule then skips this context because completing
  // is set, so reading it on the next line is still valid.
  if (context.function) context.function(workflow, context.user, result);
  // Read before FreeContext destroys the context.
  const bool held = context.holds_reference;
  FreeContext(w, context);
  if (own) Dictionary_Release(&own);
  // Last use of the workflow: this may be its final reference, so w must not be touched after it.
  if (held) Workflow_Release(&workflow);
  return true;
}

// Shared by the four Run and Queue functions, which differ only in the delay (-1 for Run, 0 for
// Queue) and in whether macros are given. Main thread only.
bool Schedule(Workflow* workflow, const char* name, void* macros, TaskStruct* parent, void* user,
              WorkflowCompleteFunction function, int32_t delay) {
  Workflow& w = Check(workflow);
  workflow::internal::RequireMainThread();
  core::CheckPointer(name);
  // The context exists before the item because both callbacks receive its address. It is freed by
  // OnItemComplete or by DropSchedule.
  w.contexts.emplace_back();
  ScheduleContext& context = w.contexts.back();
  context.self = std::prev(w.contexts.end());
  context.workflow = workflow;
  context.user = user;
  context.function = function;
  TaskSchedulerItem* item = TaskScheduler_AddItemWithDelay(w.scheduler, name, delay, parent, macros);
  TaskScheduler_ItemSetWorkflowHandle(w.scheduler, item, workflow);
  TaskScheduler_ItemSetStartCallback(w.scheduler, item, &context, OnItemStart);
  TaskScheduler_ItemSetCompleteCallback(w.scheduler, item, &context, OnItemComplete);
  // Comes last, so that the workflow handle and both callbacks are in place before the item can be
  // started.
  TaskScheduler_SetItemReady(w.scheduler, item);
  return true;
}

// The "Task" "Complete" observer of a task the ready-task pass started.
bool OnStartedTaskComplete(void* user, const char*, const char*, const char* sender, void* info) {
  auto* record = static_cast<StartedTask*>(user);
  // The item's callback gives up the reference its start took, and the
  // workflow is still needed afterwards.
  Workflow* workflow = Workflow_AddRef(record->workflow);
  Workflow& w = Check(workflow);
  // Id and item are copied because erasing the record below destroys them.
  const std::string taskId = record->task_id;
  TaskSchedulerItem* item = record->item;
  // Must name the same sender, record and function as the registration in ReadyTaskPass, and must
  // come before the erase, while the record's address still stands for this observer.
  NotificationCenter_RemoveInstanceObserver("Task", "Complete", sender, record, OnStartedTaskComplete);
  // Dropped first: the item's callbacks may reset the workflow.
  w.started.erase(record->self);
  // OnItemComplete writes more keys into the result, so it works on a copy and the notification's
  // own info stays unchanged for its other observers.
  void* copy = Dictionary_Create();
  if (info) Dictionary_Merge(copy, info, kOverwrite);
  if (WorkflowApp_IsShuttingDown()) Dictionary_SetBooleanByKey(copy, "shutdown", true);
  TaskScheduler_CompleteItem(w.scheduler, item, copy);
  Dictionary_Release(&copy);
  TaskStruct* task = nullptr;
  // Looked up again by id, because the completion function may have cleared the tasks meanwhile
  // and a kept pointer could be stale. If it is still there, it goes together with everything
  // below it.
  if (Workflow_FindTaskByInstanceId(workflow, taskId.c_str(), &task)) Workflow_ClearTasksByHandle(workflow, task);
  Workflow_Release(&workflow);
  return true;
}

// Runs on every pass of the notification centre while the scheduler is busy.
bool ReadyTaskPass(void* user, const char*, const char*, const char*, void*) {
  Workflow* workflow = static_cast<Workflow*>(user);
  Workflow& w = Check(workflow);
  const double now = Time_GetCurrent();
  // Zero means run at once, as OnActivate sets it. Otherwise a pass at 10.00 sets 10.25, so a call
  // at 10.10 returns here and one at 10.25 goes on.
  if (w.next_pass != 0 && now < w.next_pass) return true;
  w.next_pass = now + kPassInterval;
  // Completing an item or cancelling tasks can give up other references, and w is used until the
  // end of the pass.
  Workflow_AddRef(workflow);
  // Repeated on each pass that finds an item of this name, since one call to Workflow_CancelTasks
  // reaches only the present leaves, or refuses while load or unload runs.
  if (TaskScheduler_HasItem(w.scheduler, "unload")) Workflow_CancelTasks(workflow);
  // At most one item is started per pass; the others wait for a later one.
  if (TaskSchedulerItem* item = TaskScheduler_StartNextReadyItem(w.scheduler)) {
    const std::string name = TaskScheduler_ItemGetName(w.scheduler, item);
    TaskStruct* task = nullptr;
    if (Workflow_CreateTaskWithMacros(workflow, name.c_str(), nullptr,
                                      TaskScheduler_ItemGetMacroDictionaryHandle(w.scheduler, item),
                                      TaskScheduler_ItemGetParentTaskHandle(w.scheduler, item), &task)) {
      w.started.emplace_back();
      StartedTask& record = w.started.back();
      record.self = std::prev(w.started.end());
      // A plain pointer without a reference of its own. DropSchedule has to remove the observer
      // before the workflow goes away.
      record.workflow = workflow;
      record.task_id = Class_ConvertToInstanceId(task);
      record.item = item;
      // Registered before Task_Start, so a task that completes while it is being started is still
      // noticed.
      NotificationCenter_AddInstanceObserver("Task", "Complete", record.task_id.c_str(), &record,
                                             OnStartedTaskComplete);
      Task_Start(task);
    } else {
      // A task that cannot be created still completes its item, as unsuccessful; otherwise the
      // client's function would never be called and the context and its reference would stay
      // behind.
      void* result = Dictionary_Create();
      Dictionary_SetBooleanByKey(result, "successful", false);
      TaskScheduler_CompleteItem(w.scheduler, item, result);
      Dictionary_Release(&result);
    }
  }
  Workflow_Release(&workflow);
  return true;
}

// ---------------------------------------------------------------------------
// Cancelling

bool IsLeaf(const TaskEntry& entry) { return entry.children == 0; }

// The first task of that name (without case) is missing or has completed.
const TaskEntry* FirstNamed(Workflow& w, const char* name) {
  // Entries stand in creation order, so the oldest task of the name is returned, even when it has
  // completed and a newer one has not.
  for (const TaskEntry& entry : w.tasks)
    if (String_CompareWithoutCase(Task_GetName(entry.task), name)) return &entry;
  return nullptr;
}

// A task that was never created counts as done, so a workflow without load or unload tasks does
// not block cancelling.
bool Done(const TaskEntry* entry) { return !entry || Task_IsCompleted(entry->task); }

// Collects the script-typed leaves at and below the entry, depth first in
// creation order.
void CollectScriptLeaves(Workflow& w, const TaskEntry& top, std::vector<TaskStruct*>& cancel) {
  // Entries know only their parent, so the child lists are built once here instead of scanning all
  // tasks at each level.
  std::unordered_map<const TaskEntry*, std::vector<const TaskEntry*>> children;
  for (const TaskEntry& entry : w.tasks)
    if (entry.parent) children[entry.parent].push_back(&entry);
  std::vector<const TaskEntry*> stack{&top};
  while (!stack.empty()) {
    const TaskEntry* entry = stack.back();
    stack.pop_back();
    // A completed entry ends its branch: nothing below it is looked at.
    if (Task_IsCompleted(entry->task)) continue;
    if (auto it = children.find(entry); it != children.end()) {
      // Pushed in reverse so that the oldest child is popped first: children A, B go on as B, A
      // and come off as A, B. An entry with children is never collected itself.
      stack.insert(stack.end(), it->second.rbegin(), it->second.rend());
      continue;
    }
    const ITask* record = Task_GetInterface(entry->task);
    // The reference taken here is given back by CancelAll.
    if (record && WorkflowApp_GetTaskTypeList().IsScriptTask(record->name)) cancel.push_back(Task_AddRef(entry->task));
  }
}

// Works on a list gathered beforehand, with a reference held for each task, so a cancel that
// removes entries cannot upset a walk over w.tasks or leave a dangling pointer.
void CancelAll(std::vector<TaskStruct*>& tasks) {
  for (TaskStruct*& task : tasks) {
    Task_Cancel(task);
    Task_Release(&task);
  }
}

}  // namespace

namespace workflow::internal {

bool DropsTaskLines(const ClassPrintStruct& log) {
  // The sink is compared first: only then is user known to be a Workflow and the cast valid.
  return log.print == TaskLogSink && log.user && ClassPrint_IsDropped(&Check(static_cast<Workflow*>(log.user)).log);
}

bool OnActivate(TaskScheduler*, void* user) {
  Workflow* workflow = static_cast<Workflow*>(user);
  Workflow& w = Check(workflow);
  NotificationCenter_Fire("Workflow", "Activate", Sender(w), nullptr);
  // Lets the first pass after activation run without waiting out an interval left from earlier.
  w.next_pass = 0;
  // The flag keeps the observer registered once, however often activation is reported.
  if (!w.observing_pass) {
    w.observing_pass = true;
    NotificationCenter_AddProcessObserver(Sender(w), workflow, ReadyTaskPass);
  }
  return true;
}

bool OnDeactivate(TaskScheduler*, void* user) {
  Workflow* workflow = static_cast<Workflow*>(user);
  Workflow& w = Check(workflow);
  NotificationCenter_Fire("Workflow", "Deactivate", Sender(w), nullptr);
  StopPass(w);
  return true;
}

void StopPass(Workflow& w) {
  // Makes a second call harmless, for example when the pass was already stopped by OnDeactivate.
  if (!w.observing_pass) return;
  w.observing_pass = false;
  // The sender, user and function must match what OnActivate registered.
  NotificationCenter_RemoveProcessObserver(Sender(w), &w, ReadyTaskPass);
}

// Forgets started tasks and scheduled contexts without calling any completion function. It returns
// how many dropped contexts still held a workflow reference; those are not released here and fall
// to the caller.
int DropSchedule(Workflow& w) {
  // Each observer holds the address of its record, so all are removed before the records are
  // cleared.
  for (StartedTask& record : w.started)
    NotificationCenter_RemoveInstanceObserver("Task", "Complete", record.task_id.c_str(), &record,
                                              OnStartedTaskComplete);
  w.started.clear();
  int held = 0;
  for (auto it = w.contexts.begin(); it != w.contexts.end();) {
    // OnItemComplete is still using this context, and will free it and release its reference
    // itself. With one context completing, one started and one only queued, two are erased and the
    // result is 1.
    if (it->completing) {
      ++it;
      continue;
    }
    if (it->holds_reference) ++held;
    it = w.contexts.erase(it);
  }
  return held;
}

// Goes from the newest entry to the oldest. AddEntry puts a child behind its parent, so children
// go first and RemoveEntry need not move them up.
void RemoveAllEntries(Workflow& w) {
  while (!w.tasks.empty()) RemoveEntry(w, w.tasks.back());
}

void WorkflowHandler::OnTaskTypeRemove(const ITask& record) {
  Workflow& w = Check(owner_);
  // Gathered first because RemoveEntry erases from the list being walked.
  std::vector<TaskEntry*> bound;
  for (TaskEntry& entry : w.tasks) {
    const ITask* own = Task_GetInterface(entry.task);
    // Records are matched by name and function pointers, not by address, so a task bound to an
    // equal copy of the record is found too. Only the entry itself goes; its children move up.
    if (own && own->name == record.name && own->Create == record.Create && own->AddRef == record.AddRef &&
        own->Release == record.Release)
      bound.push_back(&entry);
  }
  for (TaskEntry* entry : bound) RemoveEntry(w, *entry);
}

}  // namespace workflow::internal

// ===========================================================================
// Creating tasks

bool Workflow_CanCreateTask(Workflow* workflow, const char* name) {
  Workflow& w = Check(workflow);
  core::CheckPointer(name);
  // The name is looked up as given, without the macro expansion that Workflow_CreateTaskWithMacros
  // applies.
  return Dictionary_ContainsKey(w.definitions, name);
}

std::string Workflow_GetFirstCreatableTask(Workflow* workflow, const char* list) {
  Check(workflow);
  core::CheckPointer(list);
  // Members are trimmed and empty ones skipped: from "a, ,load" with only load defined the result
  // is "load". With no match the string is empty.
  for (std::string_view member : StringSplit(list, ',')) {
    const std::string name(StringTrim(member));
    if (!name.empty() && Workflow_CanCreateTask(workflow, name.c_str())) return name;
  }
  return {};
}

bool Workflow_CreateTask(Workflow* workflow, const char* name, void* extra, TaskStruct* parent, TaskStruct** task) {
  return Workflow_CreateTaskWithMacros(workflow, name, extra, nullptr, parent, task);
}

// Builds the task from its definition, lays extra and macros over it, and binds a handler by the
// task's type. Each failure releases the new task, leaves out null and returns false.
bool Workflow_CreateTaskWithMacros(Workflow* workflow, const char* name, void* extra, void* macros,
                                   TaskStruct* parent, TaskStruct** out) {
  Workflow& w = Check(workflow);
  core::CheckPointer(name);
  core::CheckPointer(out);
  *out = nullptr;
  const std::string expanded = Workflow_ExpandString(workflow, name);
  TaskStruct* task = Task_Create();
  Task_SetWorkflowHandle(task, workflow);
  // Set even when the parent has no entry here; Workflow_GetParentTaskHandleByName follows these
  // links for tasks the workflow did not create.
  Task_SetParentTaskHandle(task, parent);
  Task_SetLogCallback(task, workflow, TaskLogSink);
  if (!Task_LoadFromDictionary(task, w.definitions, expanded.c_str())) {
    Task_Release(&task);
    Workflow_Log(workflow, "Cannot find task %s", expanded.c_str());
    return false;
  }
  void* arguments = Task_GetDictionaryHandle(task);
  // Merged before the type is read, so extra can override the definition's properties, the type
  // among them.
  if (extra) Dictionary_Merge(arguments, extra, kOverwrite);
  const char* type = nullptr;
  if (!Dictionary_GetStringPtrByKey(arguments, "type", &type)) {
    Task_Release(&task);
    Workflow_Log(workflow, "Task has no type property (%s)", expanded.c_str());
    return false;
  }
  // The workflow's own types win over the application's, which are consulted only when
  // use_app_types is set.
  const ITask* record = w.types.Find(type);
  if (!record && w.use_app_types) record = WorkflowApp_GetTaskTypeList().Find(type);
  if (!record) {
    // Logged before the release, because type points into the task's own dictionary.
    Workflow_Log(workflow, "Cannot find task handler for task type (%s)", type);
    Task_Release(&task);
    return false;
  }
  if (macros) Dictionary_Merge(Task_GetMacroDictionaryHandle(task), Dictionary_SkipRootContainer(macros), kOverwrite);
  Task_SetInterface(task, record);
  Workflow_Log(workflow, "Created - %s - %s", expanded.c_str(), Class_ConvertToInstanceId(task));
  if (w.log.verbose_level == kTaskVerboseAll) Task_Dump(task);
  // The entry now owns the reference from Task_Create. The pointer given to the caller is borrowed
  // and lasts only as long as the entry, unless the caller adds a reference.
  AddEntry(w, task, parent);
  *out = task;
  return true;
}

// ===========================================================================
// Scheduling

bool Workflow_RunTask(Workflow* workflow, const char* name, TaskStruct* parent, void* user,
                      WorkflowCompleteFunction function) {
  return Schedule(workflow, name, nullptr, parent, user, function, -1);
}

bool Workflow_RunTaskWithMacros(Workflow* workflow, const char* name, void* macros, TaskStruct* parent, void* user,
                                WorkflowCompleteFunction function) {
  return Schedule(workflow, name, macros, parent, user, function, -1);
}

bool Workflow_QueueTask(Workflow* workflow, const char* name, TaskStruct* parent, void* user,
                        WorkflowCompleteFunction function) {
  return Schedule(workflow, name, nullptr, parent, user, function, 0);
}

bool Workflow_QueueTaskWithMacros(Workflow* workflow, const char* name, void* macros, TaskStruct* parent,
                                  void* user, WorkflowCompleteFunction function) {
  return Schedule(workflow, name, macros, parent, user, function, 0);
}

bool Workflow_IsTaskQueued(Workflow* workflow, const char* name) {
  return TaskScheduler_HasItem(Check(workflow).scheduler, name);
}

bool Workflow_IsTaskRunning(Workflow* workflow, const char* name) {
  Workflow& w = Check(workflow);
  core::CheckPointer(name);
  // Judges only the oldest task of that name, so the answer is false when that one has completed.
  const TaskEntry* entry = FirstNamed(w, name);
  return entry && !Task_IsCompleted(entry->task);
}

bool Workflow_IsActivated(Workflow* workflow) {
  Workflow& w = Check(workflow);
  // Asks the scheduler for waiting or active items; tasks created directly do not count.
  return TaskScheduler_GetItemCount(w.scheduler) > 0 || TaskScheduler_GetActiveCount(w.scheduler) > 0;
}

// ===========================================================================
// The task tree

bool Workflow_FindTaskByName(Workflow* workflow, const char* name, TaskStruct** task) {
  Workflow& w = Check(workflow);
  core::CheckPointer(name);
  core::CheckPointer(task);
  // Completed tasks are found too, until their entry is removed. No reference is added for the
  // caller.
  const TaskEntry* entry = FirstNamed(w, name);
  *task = entry ? entry->task : nullptr;
  return entry != nullptr;
}

bool Workflow_FindTaskByInstanceId(Workflow* workflow, const char* instanceId, TaskStruct** task) {
  Workflow& w = Check(workflow);
  core::CheckPointer(instanceId);
  core::CheckPointer(task);
  *task = nullptr;
  for (const TaskEntry& entry : w.tasks)
    if (String_CompareWithoutCase(Class_ConvertToInstanceId(entry.task), instanceId)) {
      *task = entry.task;
      return true;
    }
  return false;
}

TaskStruct* Workflow_GetParentTaskHandle(Workflow* workflow, TaskStruct* task) {
  Workflow& w = Check(workflow);
  const TaskEntry* entry = EntryOf(w, task);
  // Null stands both for a root task and for a task without an entry.
  return entry && entry->parent ? entry->parent->task : nullptr;
}

TaskStruct* Workflow_GetParentTaskHandleByName(Workflow* workflow, TaskStruct* task, const char* name) {
  Workflow& w = Check(workflow);
  core::CheckHandle(task, kTaskClassId);
  core::CheckPointer(name);
  if (const TaskEntry* entry = EntryOf(w, task)) {
    // Starts at the parent, so the task's own name never matches. A task with an entry is answered
    // from the tree alone, without falling back to its links.
    for (const TaskEntry* p = entry->parent; p; p = p->parent)
      if (String_CompareWithoutCase(Task_GetName(p->task), name)) return p->task;
    return nullptr;
  }
  // A task the workflow did not create: its own parent links.
  for (TaskStruct* p = Task_GetParentTaskHandle(task); p; p = Task_GetParentTaskHandle(p))
    if (String_CompareWithoutCase(Task_GetName(p), name)) return p;
  return nullptr;
}

TaskStruct* Workflow_GetRootTaskHandle(Workflow* workflow, TaskStruct* task) {
  Workflow& w = Check(workflow);
  const TaskEntry* entry = EntryOf(w, task);
  // A task without an entry has no root here; a task without a parent is its own root.
  if (!entry) return nullptr;
  while (entry->parent) entry = entry->parent;
  return entry->task;
}

bool Workflow_HasTask(Workflow* workflow, const char* taskId) {
  Workflow& w = Check(workflow);
  core::CheckPointer(taskId);
  return WorkflowApp_IsTaskInWorkflow(taskId, Sender(w), false);
}

bool Workflow_HasRemoteTask(Workflow* workflow, const char* taskId) {
  Workflow& w = Check(workflow);
  core::CheckPointer(taskId);
  return WorkflowApp_IsTaskInWorkflow(taskId, Sender(w), true);
}

bool Workflow_HasRemoteWorkflow(Workflow* workflow, const char* workflowId) {
  Workflow& w = Check(workflow);
  core::CheckPointer(workflowId);
  return WorkflowApp_IsWorkflowInWorkflow(workflowId, Sender(w));
}

// True means neither load nor unload was in progress and every unfinished leaf was told to cancel.
// False means one of them is unfinished, and the caller has to try again later.
bool Workflow_CancelTasks(Workflow* workflow) {
  Workflow& w = Check(workflow);
  workflow::internal::RequireMainThread();
  const TaskEntry* load = FirstNamed(w, "load");
  const TaskEntry* unload = FirstNamed(w, "unload");
  std::vector<TaskStruct*> cancel;
  if (Done(load) && Done(unload)) {
    if (w.tasks.empty()) return true;
    Workflow_VerboseLog(workflow, 0, "Canceling leaf tasks");
    // Newest first, leaves only. A parent is left alone until its children's entries are gone.
    for (auto it = w.tasks.rbegin(); it != w.tasks.rend(); ++it)
      if (!Task_IsCompleted(it->task) && IsLeaf(*it)) cancel.push_back(Task_AddRef(it->task));
    CancelAll(cancel);
    return true;
  }
  Workflow_Log(workflow, "Cannot cancel load/unload tasks. Waiting for its finish.");
  // Not null here, as at least one of the two is unfinished; load is preferred when both are.
  const TaskEntry* running = Done(load) ? unload : load;
  for (const TaskEntry& entry : w.tasks) {
    if (entry.parent != running) continue;
    Workflow_VerboseLog(workflow, 0, "Canceling leaf script tasks");
    CollectScriptLeaves(w, entry, cancel);
    // Only the oldest direct child of the running task is searched, and only its script tasks are
    // cancelled; the rest may finish.
    break;
  }
  CancelAll(cancel);
  return false;
}

bool Workflow_ClearTasks(Workflow* workflow) {
  // Drops the entries and their references without cancelling the tasks.
  workflow::internal::RemoveAllEntries(Check(workflow));
  return true;
}

bool Workflow_ClearTasksByHandle(Workflow* workflow, TaskStruct* task) {
  Workflow& w = Check(workflow);
  core::CheckHandle(task, kTaskClassId);
  // Whether an entry descends from the task, remembered for the entries on
  // each path that others descend from (a leaf is never asked about again).
  std::unordered_map<const TaskEntry*, bool> below;
  // Climbs from the entry until it meets the task, a remembered answer or the top, then stores the
  // result along the path. With B under A, and C and D under B, clearing A asks D first and stores
  // B as true, so C needs only one step up.
  const auto descends = [&](const TaskEntry* entry) {
    bool answer = false;
    const TaskEntry* p = entry;
    for (; p; p = p->parent) {
      if (p->task == task) {
        answer = true;
        break;
      }
      if (auto known = below.find(p); known != below.end()) {
        answer = known->second;
        break;
      }
    }
    for (const TaskEntry* q = entry; q != p; q = q->parent)
      if (q->children > 0) below[q] = answer;
    return answer;
  };
  // Walks from the last entry to the first; removing an entry keeps the
  // position after it valid.
  auto after = w.tasks.end();
  while (after != w.tasks.begin()) {
    TaskEntry& entry = *std::prev(after);
    const bool own = entry.task == task;
    if (!own && !descends(&entry)) {
      --after;
      continue;
    }
    // The entry is about to be destroyed, so its address must not stay behind as a key.
    below.erase(&entry);
    RemoveEntry(w, entry);
    // Descendants stand behind the task's own entry, so all of them are gone by the time it is
    // reached.
    if (own) break;
  }
  return true;
}
