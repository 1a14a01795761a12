/*
 * Runs a task's actions one after another as subtasks, stopping at the first that fails, and
 * builds such a list from a document for the aggregate. A queue moves by notifications: its start
 * reports the initial progress and fires "NextTask", each "NextTask" runs one action, and
 * AfterAction either asks for the next or completes the task. The aggregate owns a queue without a
 * start observer, fills it from a fetched or given document and then starts it. Both keep a plain
 * pointer to their task and take part in its life through observers, which they remove when they
 * are deleted.
 */
#include "workflow/queuetask.h"

#include <string>
#include <vector>

#include "core/class.h"
#include "core/dictionary.h"
#include "core/notification.h"
#include "workflow/defaulttasks.h"
#include "workflow/subaction.h"
#include "workflow/taskargs.h"
#include "workflow/taskmacro.h"
#include "workflow/taskrequest.h"
#include "workflow/workflow.h"

namespace kind = core::dictionary_kind;
using core::merge_flags::kOverwrite;

// One step of a queue: the task to run and, optionally, a dictionary passed along to it.
struct QueueAction {
  std::string name;
  // Filled by Queue_ActionAdd with a dictionary of its own and released by FreeActions.
  void* extra = nullptr;  // owned, or null
};

// Two counters follow the run: next moves when an action starts, completed when one succeeds.
// While an action runs, next is therefore ahead.
struct QueueStruct {
  ClassStruct header;
  TaskStruct* task = nullptr;  // not owned
  void* progress_user = nullptr;
  QueueProgressFunction progress = nullptr;
  int32_t completed = 0;
  // Index of the action to start next; equal to the number of actions once the last one has been
  // started.
  size_t next = 0;
  std::vector<QueueAction> actions;
  // Tells DeleteQueue whether there is a start observer on the task to remove.
  bool observes_task = false;
};

struct AggregateStruct {
  ClassStruct header;
  TaskStruct* task = nullptr;  // not owned
  QueueStruct* queue = nullptr;  // one reference
  // Whether reports also carry the "aggregateProgress" counts; set when the task starts.
  bool progress = false;
};

namespace {

const char* Sender(const void* handle) { return Class_ConvertToInstanceId(handle); }

QueueStruct& CheckQueue(void* queue) {
  core::CheckHandle(queue, kQueueClassId);
  return *static_cast<QueueStruct*>(queue);
}

AggregateStruct& CheckAggregate(void* aggregate) {
  core::CheckHandle(aggregate, kAggregateClassId);
  return *static_cast<AggregateStruct*>(aggregate);
}

// ---------------------------------------------------------------------------
// Queue

void ReportProgress(QueueStruct& q, void* result) {
  const int total = static_cast<int>(q.actions.size());
  // One of four actions done gives 0.25. An empty queue gives 0 instead of dividing by zero.
  const double progress = total > 0 ? static_cast<double>(q.completed) / total : 0.0;
  // A report only the queue's own task would get is stored without being made.
  if (!q.progress) {
    switch (workflow::internal::TaskStatusReach(q.task)) {
      case core::internal::FireReach::kNobody:
        return;
      case core::internal::FireReach::kOnly:
        workflow::internal::StoreStatusInt(q.task, "completeActions", q.completed);
        workflow::internal::StoreStatusInt(q.task, "totalActions", total);
        workflow::internal::StoreStatusFloat(q.task, "progress", progress);
        if (result) workflow::internal::StoreStatusReport(q.task, result);
        return;
      case core::internal::FireReach::kOthers:
        break;
    }
  }
  void* status = Dictionary_Create();
  Dictionary_SetIntByKey(status, "completeActions", q.completed);
  Dictionary_SetIntByKey(status, "totalActions", total);
  Dictionary_SetFloatByKey(status, "progress", progress);
  // Merged after the counts, so an entry of the result replaces a count of the same name.
  if (result) Dictionary_Merge(status, result, kOverwrite);
  // Called before the status is handed to the task, so that what the callback adds is part of the
  // report.
  if (q.progress) q.progress(&q, q.progress_user, status, q.completed, total);
  Task_SetStatusWithDictionary(q.task, status);
  Dictionary_Release(&status);
}

// Runs when an action has ended, and decides between the next action and the end of the task.
bool AfterAction(TaskStruct*, void* user, void* result) {
  QueueStruct* queue = static_cast<QueueStruct*>(user);
  QueueStruct& q = CheckQueue(queue);
  TaskStruct* task = q.task;
  bool success = false;
  // A result without "successful" counts as a failure. With no result at all, the error state of
  // the task decides.
  if (result) {
    Dictionary_GetBooleanByKey(result, "successful", &success);
  } else {
    success = !Task_HasError(task, nullptr);
  }
  if (success) {
    ++q.completed;
    ReportProgress(q, result);
  }
  // A failed action completes the task with its result and leaves the remaining actions unrun. The
  // last successful one takes the same branch.
  if (success && q.next < q.actions.size())
    workflow::internal::QueueCompletionResult("Queue", "NextTask", Sender(&q), result);
  else
    Task_Complete(task, result);
  // The reference taken when the action started.
  Queue_Release(&queue);
  return true;
}

bool OnNextTask(void* user, const char*, const char*, const char*, void* info) {
  QueueStruct& q = CheckQueue(user);
  TaskStruct* task = q.task;
  // Reached with nothing left when the queue was started empty; the task then completes without
  // having run anything.
  if (q.next >= q.actions.size()) return Task_Complete(task, info);
  if (Task_IsCancelled(task)) {
    Task_Log(task, "Cancelled next task");
    return Task_Complete(task, info);
  }
  // The index moves on before the action runs, so whatever the subtask triggers finds the queue
  // already pointing at the following action.
  const QueueAction& action = q.actions[q.next++];
  // Name and extra are secured before the subtask runs. The reference into the vector would dangle
  // if actions were added or removed in the meantime.
  const std::string name = action.name;
  void* extra = action.extra ? Dictionary_AddRef(action.extra) : nullptr;
  Task_Log(task, "Next task %s", name.c_str());
  // Counted from 1: with nothing completed, the first action shows as 1.
  Task_SetStatusNumber(task, "currentAction", q.completed + 1);
  // Keeps the queue alive until AfterAction, which gets it as a bare pointer and releases this
  // reference at its end.
  Queue_AddRef(&q);
  Task_RunSubTask(task, name.c_str(), extra, &q, AfterAction);
  if (extra) Dictionary_Release(&extra);
  return true;
}

bool OnQueueStart(void* user, const char*, const char*, const char*, void*) {
  QueueStruct& q = CheckQueue(user);
  // Errors put on the task during its setup, such as those of a Progress chain, end it here before
  // any action runs.
  if (Task_HasError(q.task, nullptr)) return Task_Complete(q.task, nullptr);
  ReportProgress(q, nullptr);
  return NotificationCenter_Fire("Queue", "NextTask", Sender(&q), nullptr);
}

// Used only by queues that observe their task. Manual queues are loaded and started by their owner
// instead.
bool OnTaskStart(void* user, const char*, const char*, const char*, void*) {
  QueueStruct& q = CheckQueue(user);
  TaskStruct* task = q.task;
  if (!Task_HasArgument(task, "actions")) {
    Task_Log(task, "\"actions\" argument not defined");
    Task_AddError(task, kTaskErrorMissingArg);
    return Task_Complete(task, nullptr);
  }
  Queue_LoadActions(&q);
  return Queue_Start(&q);
}

// Also sets the index back, since it would otherwise point past the end of a newly filled list.
void FreeActions(QueueStruct& q) {
  for (QueueAction& action : q.actions)
    if (action.extra) Dictionary_Release(&action.extra);
  q.actions.clear();
  q.next = 0;
}

// Removes exactly the observers that MakeQueue added, as each of them holds this pointer.
bool DeleteQueue(void** handle) {
  QueueStruct& q = CheckQueue(*handle);
  if (q.observes_task) NotificationCenter_RemoveInstanceObserver("Task", "Start", Sender(q.task), &q, OnTaskStart);
  NotificationCenter_RemoveInstanceObserver("Queue", "Start", Sender(&q), &q, OnQueueStart);
  NotificationCenter_RemoveInstanceObserver("Queue", "NextTask", Sender(&q), &q, OnNextTask);
  FreeActions(q);
  Class_UntrackInstance(&q);
  delete &q;
  *handle = nullptr;
  return true;
}

// Common to both kinds of queue; they differ only in whether the start of the task loads and
// starts the queue.
QueueStruct* MakeQueue(TaskStruct* task, bool observeTask) {
  // A static initializer, so the keys are shared once, when the first queue is made.
  static const bool shared = (Dictionary_ShareKeys({"completeActions", "totalActions", "currentAction"}), true);
  (void)shared;
  core::CheckHandle(task, kTaskClassId);
  auto* q = new QueueStruct;
  q->header.Init(kQueueClassId, DeleteQueue);
  q->task = task;
  Class_TrackInstance(q);
  q->observes_task = observeTask;
  if (observeTask) NotificationCenter_AddInstanceObserver("Task", "Start", Sender(task), q, OnTaskStart);
  NotificationCenter_AddInstanceObserver("Queue", "Start", Sender(q), q, OnQueueStart);
  NotificationCenter_AddInstanceObserver("Queue", "NextTask", Sender(q), q, OnNextTask);
  return q;
}

// ---------------------------------------------------------------------------
// Aggregate

bool AggregateProgress(QueueStruct*, void* user, void* status, int completed, int total) {
  AggregateStruct& a = CheckAggregate(user);
  if (!a.progress) return true;
  void* child = nullptr;
  Dictionary_EnsureDictionary(status, "aggregateProgress", nullptr, &child);
  Dictionary_SetIntByKey(child, "completeActions", completed);
  Dictionary_SetIntByKey(child, "totalActions", total);
  return true;
}

// Queues one action made of the workflow's definition of the task with the given arguments laid
// over it.
void AddAggregateAction(AggregateStruct& a, std::string name, void* arguments) {
  TaskStruct* task = a.task;
  std::string nesting;
  if (auto target = Task_GetStringArgument(task, "target")) {
    // A target with a dot overrides the name and says where the arguments go: "Install.options"
    // queues "Install" and merges them under "options". Without a dot the name passed in stays.
    const size_t dot = target->find('.');
    if (dot != std::string::npos) {
      name = target->substr(0, dot);
      nesting = target->substr(dot + 1, kAggregateNestingKeyMax);
    }
  }
  void* definition = Dictionary_Create();
  Dictionary_SetLogCallback(definition, task, Task_LogSink);
  Workflow* workflow = Task_GetWorkflowHandle(task);
  void* source = nullptr;
  if (workflow && Dictionary_GetDictionaryByKey(Workflow_GetDictionaryHandle(workflow), name.c_str(), &source))
    Dictionary_Merge(definition, source, kOverwrite);
  else
    Task_Log(task, "Cannot find task in workflow - %s", name.c_str());
  void* into = definition;
  if (!nesting.empty()) Dictionary_EnsureDictionary(definition, nesting.c_str(), nullptr, &into);
  // Merged last, so an argument wins over the same key in the definition.
  if (arguments) Dictionary_Merge(into, arguments, kOverwrite);
  if (Task_IsVerbose(task)) Dictionary_Dump(definition);
  Queue_ActionAdd(a.queue, name.c_str(), definition);
  // The queue has merged this into a dictionary of its own, so the local one can go.
  Dictionary_Release(&definition);
}

// Each dictionary entry of a list adds one action for the name.
void AddListEntries(AggregateStruct& a, const std::string& name, void* list) {
  void* entry = nullptr;
  for (bool more = Dictionary_ItemGetFirst(list, &entry); more; more = Dictionary_ItemGetNext(list, entry, &entry)) {
    // Entries that are not dictionaries are passed over, and the rest of the list is still read.
    if (Dictionary_ItemGetType(list, entry) != kind::kDictionary) continue;
    void* arguments = nullptr;
    Dictionary_ItemGetDictionaryHandle(list, entry, &arguments);
    AddAggregateAction(a, name, arguments);
  }
}

// Accepts two shapes of document. In the first, each key names a task: {"A": {...}, "B": [{...},
// {...}]} gives one action for A and two for B. In the second, the names are absent and "target"
// supplies one for all entries.
void LoadDocument(AggregateStruct& a, void* document) {
  Queue_ActionRemoveAll(a.queue);
  void* item = nullptr;
  bool more = document && Dictionary_ItemGetFirst(document, &item);
  bool first = true;
  for (; more; more = Dictionary_ItemGetNext(document, item, &item), first = false) {
    const int type = Dictionary_ItemGetType(document, item);
    const char* key = nullptr;
    // The first shape ends at the first item that is no container or has no key; actions added up
    // to there stay.
    if ((type != kind::kDictionary && type != kind::kList) || !Dictionary_ItemGetKeyPtr(document, item, &key) || !key)
      break;
    void* child = nullptr;
    Dictionary_ItemGetDictionaryHandle(document, item, &child);
    if (type == kind::kDictionary)
      AddAggregateAction(a, key, child);
    else
      AddListEntries(a, key, child);
  }
  // Only true if the very first item stopped the loop. An empty document has no item, and a stop
  // further on means the first shape did apply.
  if (more && first) {
    if (auto target = Task_GetStringArgument(a.task, "target")) {
      const std::string name = target->substr(0, target->find('.'));
      for (; more; more = Dictionary_ItemGetNext(document, item, &item)) {
        const int type = Dictionary_ItemGetType(document, item);
        void* child = nullptr;
        if (type == kind::kList) {
          Dictionary_ItemGetDictionaryHandle(document, item, &child);
          AddListEntries(a, name, child);
        } else if (type == kind::kDictionary) {
          Dictionary_ItemGetDictionaryHandle(document, item, &child);
          AddAggregateAction(a, name, child);
        } else {
          // A plain value means that the document is itself one set of arguments, so it is queued
          // whole and the loop ends. {"path": "x"} thus gives a single action.
          AddAggregateAction(a, name, document);
          break;
        }
      }
    }
  }
  // Started even without actions, because it is the queue that then completes the task.
  Queue_Start(a.queue);
}

bool OnDocument(TaskStruct* task, void* user, void* document, int error, int) {
  AggregateStruct& a = CheckAggregate(user);
  if (error == 0) {
    void* root = Dictionary_SkipRoot(document);
    // "source" picks a part of the document by path. It must lead to a container; a plain value is
    // treated like a missing path.
    if (auto source = Task_GetStringArgument(task, "source")) {
      void* container = nullptr;
      void* item = nullptr;
      void* found = nullptr;
      if (Dictionary_ItemFindByPath(root, source->c_str(), &container, &item) &&
          Dictionary_ItemIsContainer(container, item) && Dictionary_ItemGetDictionaryHandle(container, item, &found)) {
        LoadDocument(a, found);
      } else {
        Task_Log(task, "Failed to find source path - %s", source->c_str());
        Task_AddError(task, "Aggregate_Error_Merge");
      }
    } else {
      LoadDocument(a, root);
    }
  }
  // When a document was loaded without errors the task is left open here, and the queue completes
  // it after the last action.
  if (Task_HasError(task, nullptr)) Task_Complete(task, nullptr);
  return true;
}

bool OnAggregateStart(void* user, const char*, const char*, const char*, void*) {
  AggregateStruct& a = CheckAggregate(user);
  TaskStruct* task = a.task;
  bool flag = false;
  // "progress" takes precedence even when it is false; "progressAggregate" is read only if the
  // former is not given.
  if (Task_GetBooleanArgument(task, "progress", &flag))
    a.progress = flag;
  else
    a.progress = Task_GetBooleanArgument(task, "progressAggregate", false);
  // A url comes before "content", and the task then goes on in OnDocument.
  if (auto url = Task_GetStringArgument(task, "url")) return Task_RequestAuto(task, url->c_str(), &a, OnDocument);
  void* content = Dictionary_Create();
  if (Task_HasArgument(task, "content") && Task_GetDictionaryArgument(task, "content", content)) {
    LoadDocument(a, Dictionary_SkipRoot(content));
    // Each action holds its own merged dictionary by now, so the content is not needed while the
    // queue runs.
    Dictionary_Release(&content);
    return true;
  }
  Dictionary_Release(&content);
  // Nothing to aggregate: end as a queue without actions does.
  Task_Log(task, "url/content argument not defined");
  Task_AddError(task, kTaskErrorMissingArg);
  return Task_Complete(task, nullptr);
}

bool DeleteAggregate(void** handle) {
  AggregateStruct& a = CheckAggregate(*handle);
  NotificationCenter_RemoveInstanceObserver("Task", "Start", Sender(a.task), &a, OnAggregateStart);
  Queue_Release(&a.queue);
  Class_UntrackInstance(&a);
  delete &a;
  *handle = nullptr;
  return true;
}

// The records' instance functions.
void* QueueTypeCreate(TaskStruct* task) { return Queue_Create(task); }
void QueueTypeAddRef(void* instance) { Queue_AddRef(static_cast<QueueStruct*>(instance)); }
// A null instance is let through here, because Queue_Release checks the handle and expects a real
// one.
void QueueTypeRelease(void** instance) {
  core::CheckPointer(instance);
  if (*instance) Queue_Release(reinterpret_cast<QueueStruct**>(instance));
}
void* AggregateTypeCreate(TaskStruct* task) { return Aggregate_Create(task); }
void AggregateTypeAddRef(void* instance) { Aggregate_AddRef(static_cast<AggregateStruct*>(instance)); }
void AggregateTypeRelease(void** instance) {
  core::CheckPointer(instance);
  if (*instance) Aggregate_Release(reinterpret_cast<AggregateStruct**>(instance));
}

}  // namespace

// ===========================================================================

QueueStruct* Queue_Create(TaskStruct* task) { return MakeQueue(task, true); }
// For owners that prepare the queue themselves: they add or load actions first and call
// Queue_Start last.
QueueStruct* Queue_CreateManual(TaskStruct* task) { return MakeQueue(task, false); }

QueueStruct* Queue_AddRef(QueueStruct* queue) {
  CheckQueue(queue);
  return static_cast<QueueStruct*>(Class_AddRef(queue));
}

int32_t Queue_Release(QueueStruct** queue) {
  core::CheckPointer(queue);
  CheckQueue(*queue);
  return Class_Release(reinterpret_cast<void**>(queue));
}

// Merges extra into a new dictionary, so the caller keeps its own and must still release it. The
// name is copied as well.
bool Queue_ActionAdd(QueueStruct* queue, const char* name, void* extra) {
  QueueStruct& q = CheckQueue(queue);
  core::CheckPointer(name);
  QueueAction action{name, nullptr};
  if (extra) {
    action.extra = Dictionary_Create();
    Dictionary_SetLogCallback(action.extra, q.task, Task_LogSink);
    Dictionary_Merge(action.extra, extra, kOverwrite);
  }
  Task_VerboseLog(q.task, 1, "New action %s", name);
  if (action.extra && Task_IsVerbose(q.task)) Dictionary_Dump(action.extra);
  q.actions.push_back(std::move(action));
  return true;
}

bool Queue_ActionRemoveAll(QueueStruct* queue) {
  FreeActions(CheckQueue(queue));
  return true;
}

// Appends to what is already queued and clears nothing. "actions" may be a list or a single name;
// if it is neither, nothing is added and the result is still true.
bool Queue_LoadActions(QueueStruct* queue) {
  QueueStruct& q = CheckQueue(queue);
  TaskStruct* task = q.task;
  if (Task_GetArgumentType(task, "actions") == kind::kList) {
    Dictionary_EnumerateListString(Task_GetDictionaryHandle(task), "actions", [&](const std::string& name) {
      Queue_ActionAdd(&q, Task_ExpandString(task, name).c_str(), nullptr);
      return true;
    });
  } else if (auto name = Task_GetStringArgument(task, "actions")) {
    Queue_ActionAdd(&q, name->c_str(), nullptr);
  }
  return true;
}

// Uses the delayed fire with a delay of 0 and leaves the first report and action to OnQueueStart.
bool Queue_Start(QueueStruct* queue) {
  QueueStruct& q = CheckQueue(queue);
  return NotificationCenter_FireAfterDelay("Queue", "Start", Sender(&q), 0, nullptr);
}

// The user pointer is kept without a reference, so it has to stay valid for as long as the queue
// may report.
bool Queue_SetProgressCallback(QueueStruct* queue, void* user, QueueProgressFunction function) {
  QueueStruct& q = CheckQueue(queue);
  q.progress_user = user;
  q.progress = function;
  return true;
}

// Counts every action held, including those that have already run.
int Queue_GetActionCount(QueueStruct* queue) { return static_cast<int>(CheckQueue(queue).actions.size()); }

AggregateStruct* Aggregate_Create(TaskStruct* task) {
  core::CheckHandle(task, kTaskClassId);
  auto* a = new AggregateStruct;
  a->header.Init(kAggregateClassId, DeleteAggregate);
  a->task = task;
  Class_TrackInstance(a);
  a->queue = Queue_CreateManual(task);
  // The queue hands the aggregate back to AggregateProgress as a plain pointer, so the two do not
  // hold references to each other in a circle.
  Queue_SetProgressCallback(a->queue, a, AggregateProgress);
  NotificationCenter_AddInstanceObserver("Task", "Start", Sender(task), a, OnAggregateStart);
  return a;
}

AggregateStruct* Aggregate_AddRef(AggregateStruct* aggregate) {
  CheckAggregate(aggregate);
  return static_cast<AggregateStruct*>(Class_AddRef(aggregate));
}

int32_t Aggregate_Release(AggregateStruct** aggregate) {
  core::CheckPointer(aggregate);
  CheckAggregate(*aggregate);
  return Class_Release(reinterpret_cast<void**>(aggregate));
}

// The records that connect the two type names with the functions above; Aggregate reuses the queue
// but has an instance type of its own.
const ITask kQueueTaskType{"Queue", QueueTypeCreate, QueueTypeAddRef, QueueTypeRelease};
const ITask kAggregateTaskType{"Aggregate", AggregateTypeCreate, AggregateTypeAddRef, AggregateTypeRelease};
