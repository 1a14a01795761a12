/*
 * Implements the task handle: its arguments, its status tree with the error and warning lists, its
 * notifications and its way from start to completion. Task_Start begins observing the task's own
 * "Status" reports, which are then merged into the status tree under status_lock. Task_Complete
 * fixes the result, queues "End" and runs the "success" or "failure" outcome, then "complete";
 * Finish folds in what came back, queues "Complete" and runs the completion callback. Starting,
 * completing and cancelling require the main thread, while the status lists are locked for use
 * from other threads.
 */
#include "workflow/task.h"

#include <algorithm>
#include <cstring>
#include <deque>
#include <mutex>
#include <source_location>
#include <vector>

#include "core/class.h"
#include "core/debug.h"
#include "core/dictionary.h"
#include "core/json.h"
#include "core/notification.h"
#include "core/platform_file.h"
#include "core/str.h"
#include "core/thread.h"
#include "core/time.h"
#include "core/webget.h"
#include "core/xml.h"
#include "workflow/subaction.h"
#include "workflow/task_internal.h"
#include "workflow/taskargs.h"
#include "workflow/taskmacro.h"
#include "workflow/taskrequest.h"
#include "workflow/tasktype.h"
#include "workflow/workflow.h"
#include "workflow/workflowapp.h"

namespace {

namespace kind = core::dictionary_kind;
using core::merge_flags::kOverwrite;

// Keys of the id lists in the status tree, the result and the reports alike. Remembered snapshots
// refer to these constants as their key.
constexpr const char* kErrors = "errors";
constexpr const char* kWarnings = "warnings";

// The default argument is evaluated at the call, so a failed check reports the function that
// called Check and not this helper.
TaskStruct& Check(TaskStruct* task, const std::source_location& where = std::source_location::current()) {
  core::CheckHandle(task, kTaskClassId, where);
  return *task;
}

void RequireMainThread(const std::source_location& where = std::source_location::current()) {
  core::Assert(Thread_GetMainId() == Thread_GetCurrentId(), "Thread_GetMainId() == Thread_GetCurrentId()",
               "Function not on main thread", where);
}

const char* Sender(const TaskStruct& t) { return t.header.instance_id; }

bool Fire(const TaskStruct& t, const char* notification, void* info) {
  return NotificationCenter_Fire("Task", notification, Sender(t), info);
}

// What the dictionary logs goes through Task_LogSink into the task's own log, with the task as the
// sink's user pointer.
void* MakeDictionary(TaskStruct* t) {
  void* d = Dictionary_Create();
  Dictionary_SetLogCallback(d, t, Task_LogSink);
  return d;
}

// ---------------------------------------------------------------------------
// Error and warning lists

std::vector<std::string> ListTexts(void* list) {
  std::vector<std::string> texts;
  if (!list) return texts;
  void* item = nullptr;
  for (bool more = Dictionary_ItemGetFirst(list, &item); more; more = Dictionary_ItemGetNext(list, item, &item)) {
    const char* text = nullptr;
    int length = 0;
    // An entry without text still takes a place as an empty string, so two lists compare equal
    // only when their entries line up.
    if (Dictionary_ItemGetBufferPtr(list, item, &text, &length))
      texts.emplace_back(text, static_cast<size_t>(length));
    else
      texts.emplace_back();
  }
  return texts;
}

// The caller must hold status_lock, shared or exclusive, for as long as it uses the list. Null
// means that no such list has been made yet.
void* StatusList(const TaskStruct& t, const char* key) {
  void* list = nullptr;
  Dictionary_GetListByKey(t.status, key, &list);
  return list;
}

// Writes the change into the task's own list at once, under the lock, and
// puts the resulting list into info for the notification. The snapshot is
// remembered so that the status observer, when the notification arrives,
// does not store it again over ids added meanwhile. id null empties the list.
uint64_t ApplyList(TaskStruct& t, const char* key, const std::string* id, void* info) {
  // With ["A"] stored, adding "B" stores ["A", "B"] and puts that whole list into info. Adding "A"
  // again leaves the list as it is, but still records a snapshot and returns a serial, so the
  // caller reports and settles it in the same way.
  std::unique_lock lock(t.status_lock);
  void* item = nullptr;
  void* list = nullptr;
  Dictionary_EnsureList(t.status, key, &item, &list);
  if (!id)
    Dictionary_Reset(list);
  else if (!Dictionary_ContainsString(list, id->c_str()))
    Dictionary_AddString(list, nullptr, std::string_view(*id), nullptr);
  // The report gets a copy, so that observers can read it without the lock while other threads go
  // on changing the task's list.
  void* copy = nullptr;
  Dictionary_AddList(info, key, &copy, nullptr);
  Dictionary_Merge(copy, list, kOverwrite);
  // The serial tells apart snapshots with equal contents, so that Settle removes the caller's own
  // entry and not one another thread has recorded.
  const uint64_t serial = ++t.applied_serial;
  t.applied.push_back({serial, key, ListTexts(list), false});
  return serial;
}

// Called once the report has been fired, whether or not the observer took the snapshot. A leftover
// entry could otherwise swallow a later, unrelated report that happens to hold the same ids.
void Settle(TaskStruct& t, uint64_t serial) {
  std::unique_lock lock(t.status_lock);
  std::erase_if(t.applied, [serial](const TaskStruct::Applied& a) { return a.serial == serial; });
}

// Under the exclusive lock: whether this item of a status report is a list
// snapshot the task has stored already.
bool TakeApplied(TaskStruct& t, void* info, void* item) {
  // The cheap tests come first: the lists' texts are gathered only while a snapshot is outstanding
  // and the item is a list under one of the two keys.
  if (t.applied.empty() || Dictionary_ItemGetType(info, item) != kind::kList) return false;
  const char* key = nullptr;
  if (!Dictionary_ItemGetKeyPtr(info, item, &key) || !key) return false;
  const bool errors = std::strcmp(key, kErrors) == 0;
  if (!errors && std::strcmp(key, kWarnings) != 0) return false;
  void* list = nullptr;
  Dictionary_ItemGetDictionaryHandle(info, item, &list);
  const std::vector<std::string> texts = ListTexts(list);
  for (TaskStruct::Applied& a : t.applied) {
    // Each snapshot accounts for one report. A second report with the same ids finds it marked as
    // seen and is stored in the normal way.
    if (!a.seen && std::strcmp(a.key, key) == 0 && a.ids == texts) {
      a.seen = true;
      return true;
    }
  }
  return false;
}

// Keeps what a status report holds.
void StoreReport(TaskStruct& t, void* info) {
  // Held for the whole report, so that a reader under the lock sees all of its values or none of
  // them.
  std::unique_lock lock(t.status_lock);
  void* item = nullptr;
  for (bool more = Dictionary_ItemGetFirst(info, &item); more; more = Dictionary_ItemGetNext(info, item, &item)) {
    if (TakeApplied(t, info, item)) continue;
    Dictionary_MergeItem(t.status, nullptr, info, item, kOverwrite);
  }
}

// The task's own observer of its "Task" "Status".
bool OnStatus(void* user, const char*, const char*, const char*, void* info) {
  TaskStruct& t = Check(static_cast<TaskStruct*>(user));
  if (info) StoreReport(t, info);
  return true;
}

// Asks who would receive a "Status" of this task now: nobody, only its own OnStatus, or others as
// well. ReportOne uses the answer to avoid building a dictionary.
core::internal::FireReach StatusReach(TaskStruct& t) {
  return core::internal::NotificationCenter_FireReach("Task", "Status", Sender(t), &t, OnStatus);
}

// Names a tree may take for private ones, which only a report stores as
// it would.
bool PlainName(const char* name) { return name[0] != '.' && name[0] != '#'; }

// What StoreReport does with a report of one plain value, without the
// report: the first item of the name takes the value and is not private.
template <typename Set>
void StoreOne(TaskStruct& t, const char* name, Set set) {
  core::Assert(PlainName(name), "PlainName(name)", "Status name taken for a private one");
  std::unique_lock lock(t.status_lock);
  void* item = nullptr;
  Dictionary_EnsureKey(t.status, name, &item);
  Dictionary_ItemSetPrivate(t.status, item, false);
  set(t.status);
}

void ObserveStatus(TaskStruct& t) {
  {
    // The flag is changed under the lock but the observer is registered after it is dropped,
    // because OnStatus takes the same lock. The flag also keeps a second start from registering
    // the observer twice.
    std::unique_lock lock(t.status_lock);
    if (t.status_observed) return;
    t.status_observed = true;
  }
  NotificationCenter_AddInstanceObserver("Task", "Status", Sender(t), &t, OnStatus);
}

void StopObservingStatus(TaskStruct& t) {
  {
    // Finish and DeleteTask both call this; whichever comes second finds the flag cleared and does
    // nothing.
    std::unique_lock lock(t.status_lock);
    if (!t.status_observed) return;
    t.status_observed = false;
  }
  NotificationCenter_RemoveInstanceObserver("Task", "Status", Sender(t), &t, OnStatus);
}

// Task_AddError does not let "ignoreError" suppress ids that pass this test. An id shorter than 11
// characters fails it whatever it begins with.
bool IsTaskDomain(const std::string& id) {
  return id.size() >= 11 && id.compare(0, std::strlen(kTaskErrorPrefix), kTaskErrorPrefix) == 0;
}

// A value that reads as a boolean decides for all ids at once: true ignores them, false ignores
// none. Otherwise "ignoreError" may be a list, and just the ids in it are ignored.
bool IsIgnored(TaskStruct* task, const std::string& id) {
  bool flag = false;
  if (Task_GetBooleanArgument(task, "ignoreError", &flag)) return flag;
  void* list = nullptr;
  return Dictionary_GetListByKey(task->arguments, "ignoreError", &list) && Dictionary_ContainsString(list, id.c_str());
}

// A null id asks whether the list has any entry at all.
bool HasId(const TaskStruct& t, const char* key, const char* id) {
  std::shared_lock lock(t.status_lock);
  void* list = StatusList(t, key);
  if (!list) return false;
  return id ? Dictionary_ContainsString(list, id) : Dictionary_ItemGetCount(list) > 0;
}

int CountIds(const TaskStruct& t, const char* key) {
  std::shared_lock lock(t.status_lock);
  void* list = StatusList(t, key);
  return list ? Dictionary_ItemGetCount(list) : 0;
}

// Returns a copy, since the entry may be gone as soon as the lock is dropped. A negative index,
// one past the end and an entry without text all give no value.
std::optional<std::string> IdAt(const TaskStruct& t, const char* key, int index) {
  std::shared_lock lock(t.status_lock);
  void* list = StatusList(t, key);
  void* item = nullptr;
  if (!list || index < 0 || !Dictionary_ItemFindByIndex(list, index, nullptr, &item)) return std::nullopt;
  const char* text = nullptr;
  int length = 0;
  if (!Dictionary_ItemGetBufferPtr(list, item, &text, &length)) return std::nullopt;
  return std::string(text, static_cast<size_t>(length));
}

// The target's list becomes the source list (emptied first only when the
// source has entries); the target always ends up with the list.
void CopyList(void* sourceList, void* target, const char* key) {
  void* item = nullptr;
  void* list = nullptr;
  const bool fill = sourceList && Dictionary_ItemGetCount(sourceList) > 0;
  // The list's own handle only when there is something to put in it.
  Dictionary_EnsureList(target, key, &item, fill ? &list : nullptr);
  if (!fill) return;
  // Emptied before the merge, so that entries the source lacks do not survive in the target.
  Dictionary_Reset(list);
  Dictionary_Merge(list, sourceList, kOverwrite);
}

// With a source the ids come from that dictionary and no lock is taken; with null they come from
// the task's own status, under the shared lock.
bool CopyIds(TaskStruct& t, void* source, void* target, const char* key) {
  core::CheckPointer(target);
  if (source) {
    void* list = nullptr;
    Dictionary_GetListByKey(source, key, &list);
    CopyList(list, target, key);
    return true;
  }
  std::shared_lock lock(t.status_lock);
  CopyList(StatusList(t, key), target, key);
  return true;
}

// ---------------------------------------------------------------------------
// Completion

// A copy of the result for notifications, which nothing changes afterwards.
void* Snapshot(void* result) {
  // Queued notifications are delivered later, when Finish may already have changed the result, so
  // they need contents of their own.
  void* copy = Dictionary_Create();
  Dictionary_Merge(copy, result, kOverwrite);
  return copy;
}

bool Finish(TaskStruct* task, void* info);

// The task being completed travels in user, so the first argument can be ignored.
bool FinishCallback(TaskStruct*, void* user, void* info) { return Finish(static_cast<TaskStruct*>(user), info); }

// Second link of the completion chain, after "success" or "failure". The outcome's result goes
// along as info: when "complete" names nothing, Finish gets it unchanged, and when "complete" runs
// a task, Finish gets that task's result instead.
bool AfterOutcome(TaskStruct*, void* user, void* result) {
  return Task_RunSubActionNext(static_cast<TaskStruct*>(user), "complete", result, user, FinishCallback);
}

// The end text of "status": [start, success, failure], or {"success",
// "failure", falling back to "complete"}.
std::optional<std::string> EndText(TaskStruct& t, bool successful, const char* outcome) {
  // For ["Copying", "Copied", "Failed"] a success gives "Copied", at index 1, and a failure gives
  // "Failed", at index 2. A list that is too short gives no text, and neither does a plain string,
  // which serves as the start text alone.
  void* container = nullptr;
  void* item = nullptr;
  if (Dictionary_GetListByKey(t.arguments, "status", &container)) {
    if (!Dictionary_ItemFindByIndex(container, successful ? 1 : 2, nullptr, &item)) return std::nullopt;
  } else if (Dictionary_GetDictionaryByKey(t.arguments, "status", &container)) {
    if (!Dictionary_ItemFindByKey(container, outcome, nullptr, &item) &&
        !Dictionary_ItemFindByKey(container, "complete", nullptr, &item))
      return std::nullopt;
  } else {
    return std::nullopt;
  }
  const char* text = nullptr;
  int length = 0;
  if (!Dictionary_ItemGetBufferPtr(container, item, &text, &length)) return std::nullopt;
  return std::string(text, static_cast<size_t>(length));
}

// Takes index 0 of a list, "start" of a dictionary, or the whole value when "status" is a plain
// string.
std::optional<std::string> StartText(TaskStruct& t) {
  void* container = nullptr;
  void* item = nullptr;
  if (Dictionary_GetListByKey(t.arguments, "status", &container)) {
    if (!Dictionary_ItemFindByIndex(container, 0, nullptr, &item)) return std::nullopt;
  } else if (Dictionary_GetDictionaryByKey(t.arguments, "status", &container)) {
    if (!Dictionary_ItemFindByKey(container, "start", nullptr, &item)) return std::nullopt;
  } else {
    const char* text = nullptr;
    if (!Dictionary_GetStringPtrByKey(t.arguments, "status", &text)) return std::nullopt;
    return std::string(text);
  }
  const char* text = nullptr;
  int length = 0;
  if (!Dictionary_ItemGetBufferPtr(container, item, &text, &length)) return std::nullopt;
  return std::string(text, static_cast<size_t>(length));
}

// Errors the task gained while its outcomes ran fail the final result, so
// that a subtask that could not run is not reported as a success. Whether
// there were any.
bool AddLateErrors(TaskStruct& t) {
  // outcome_errors is the error count at the time of "End". With 1 then and 3 now, the entries at
  // index 1 and 2 are the late ones. New ids are appended and duplicates dropped, so the position
  // alone tells which are new.
  const int count = Task_GetErrorCount(&t);
  if (count <= t.outcome_errors) return false;
  Dictionary_SetBooleanByKey(t.result, "successful", false);
  void* item = nullptr;
  void* list = nullptr;
  Dictionary_EnsureList(t.result, kErrors, &item, &list);
  for (int i = t.outcome_errors; i < count; ++i) {
    const std::optional<std::string> id = Task_GetError(&t, i);
    if (!id) continue;
    // A cancel that arrives while the outcomes run shows up here as a late error, and turns the
    // result into a cancelled one.
    if (*id == kTaskErrorCancelled) Dictionary_SetBooleanByKey(t.result, "cancelled", true);
    if (!Dictionary_ContainsString(list, id->c_str())) Dictionary_AddString(list, nullptr, std::string_view(*id), nullptr);
  }
  // Moves the mark forward, so that a further call would not count the same errors again.
  t.outcome_errors = count;
  return true;
}

// Completion callbacks run one at a time on the main thread. A callback that
// completes another task leaves that task's callback to the loop of the
// outermost one, so that a long chain of subtasks unwinds without the stack
// growing with its depth.
struct PendingCompletion {
  TaskStruct* parent;
  void* user;
  TaskCompleteCallback function;
  void* result;
  void* published;  // the copy of result queued with "Complete", or null
};

// Used from the main thread, so it needs no lock. running is set while the outermost loop is
// active, and tells nested calls to queue and leave.
struct Completions {
  bool running = false;
  std::deque<PendingCompletion> pending;
  // The one whose callback runs, or null.
  const PendingCompletion* current = nullptr;
};

Completions& TheCompletions() {
  // Allocated and left alive on purpose: no static destructor can take the queue away from a
  // completion that runs late in the process.
  static Completions& c = *new Completions;
  return c;
}

// Takes references on the parent, the result and the published copy, because a queued entry can
// outlive the call that made it. If A's callback completes B, B's entry is appended here, the
// nested call returns, and the outer loop runs B's callback after A's has returned.
void RunCompletion(TaskStruct* parent, void* user, TaskCompleteCallback function, void* result, void* published) {
  Completions& c = TheCompletions();
  c.pending.push_back({parent ? Task_AddRef(parent) : nullptr, user, function,
                       result ? Dictionary_AddRef(result) : nullptr, published ? Dictionary_AddRef(published) : nullptr});
  if (c.running) return;
  c.running = true;
  while (!c.pending.empty()) {
    // Moved out of the queue before the call, since the callback may append entries. The local
    // copy also keeps current pointing at a stable entry.
    PendingCompletion p = c.pending.front();
    c.pending.pop_front();
    c.current = &p;
    p.function(p.parent, p.user, p.result);
    c.current = nullptr;
    // Released after the callback has returned, so that the parent and the result stay valid for
    // its whole run.
    if (p.published) Dictionary_Release(&p.published);
    if (p.result) Dictionary_Release(&p.result);
    if (p.parent) Task_Release(&p.parent);
  }
  c.running = false;
}

// The completion's last step: the outcome's result (or null) has come back.
bool Finish(TaskStruct* task, void* info) {
  TaskStruct& t = Check(task);
  // The completion callback may drop the last outside reference; this one keeps the task alive for
  // the lines that follow it.
  TaskStruct* hold = Task_AddRef(task);
  bool changed = false;
  // What the outcome returned replaces the task's own flags and lists. If it returns "successful"
  // false and errors ["X"], the result becomes a failure with ["X"]. An empty list changes
  // nothing, so it cannot wipe errors the task had.
  if (info) {
    bool flag = false;
    if (Dictionary_GetBooleanByKey(info, "successful", &flag)) {
      Dictionary_SetBooleanByKey(t.result, "successful", flag);
      changed = true;
    }
    if (Dictionary_GetBooleanByKey(info, "cancelled", &flag)) {
      Dictionary_SetBooleanByKey(t.result, "cancelled", flag);
      changed = true;
    }
    for (const char* key : {kErrors, kWarnings}) {
      void* list = nullptr;
      if (Dictionary_GetListByKey(info, key, &list) && Dictionary_ItemGetCount(list) > 0) {
        CopyList(list, t.result, key);
        changed = true;
      }
    }
  }
  // Comes after the info is applied, so that late errors are added to whatever lists the info has
  // put in place and are not overwritten by them.
  if (AddLateErrors(t)) changed = true;
  t.end_time = Time_GetCurrent();
  // The copy "End" had, while the result stayed as it was; the callback's
  // own notifications of the result may share it too.
  if (changed || !t.published) {
    if (t.published) Dictionary_Release(&t.published);
    t.published = Snapshot(t.result);
  }
  // Queued before the callback runs, so "Complete" is already waiting ahead of anything the
  // callback queues.
  core::internal::NotificationCenter_QueueShared("Task", "Complete", Sender(t), t.published);
  void* user = nullptr;
  void* function = nullptr;
  if (CallbackBase_GetReal(&t.completion_callback, &user, &function))
    RunCompletion(t.parent, user, reinterpret_cast<TaskCompleteCallback>(function), t.result, t.published);
  Dictionary_Release(&t.published);
  // completing stays set while the callback runs, so a further Task_Complete from inside it does
  // nothing. In a nested completion the callback is still queued at this point, and the task
  // counts as completed before it is called.
  t.completing = false;
  t.completed = true;
  StopObservingStatus(t);
  Task_Release(&hold);
  return true;
}

// ---------------------------------------------------------------------------
// Life of the handle

bool OnInteropReference(void* user, const char*, const char*, const char*, void* info) {
  // The info says which way the count goes: "addRef" true takes a reference, and anything else, a
  // missing info included, gives one back. That release may be the last and delete the task.
  auto* task = static_cast<TaskStruct*>(user);
  Check(task);
  bool addRef = false;
  if (info && Dictionary_GetBooleanByKey(info, "addRef", &addRef) && addRef)
    Task_AddRef(task);
  else
    Task_Release(&task);
  return true;
}

bool DeleteTask(void** handle) {
  // Takes the task apart while the parts still needed exist. The pending request goes first, then
  // the type's instance, whose Release can still use the arguments and the status, then the
  // observers that refer to the task, and the trees and callbacks last.
  auto* task = static_cast<TaskStruct*>(*handle);
  TaskStruct& t = Check(task);
  workflow::internal::DestroyTaskRequest(task);
  if (t.result) Dictionary_Release(&t.result);
  if (t.published) Dictionary_Release(&t.published);
  Task_SetInterface(task, nullptr);
  workflow::internal::ReleaseTaskCertStores(task);
  StopObservingStatus(t);
  NotificationCenter_RemoveInteropObserver(Sender(t), task, OnInteropReference);
  if (t.macros) Dictionary_Release(&t.macros);
  Dictionary_Release(&t.arguments);
  Dictionary_Release(&t.status);
  CallbackBase_Clear(&t.expand_callback);
  CallbackBase_Clear(&t.authenticate_callback);
  CallbackBase_Clear(&t.completion_callback);
  Class_UntrackInstance(task);
  delete task;
  *handle = nullptr;
  return true;
}

}  // namespace

// ===========================================================================
// Creation, identity and binding

TaskStruct* Task_Create() {
  // The fields of the trees every task makes and fires.
  static const bool shared = (Dictionary_ShareKeys({"successful", "cancelled", kErrors, kWarnings, "message",
                                                    "status", "progress", "type", "name", "workflow", "title"}),
                              true);
  (void)shared;
  // The debug identity is set up before the observer is added and "Create" is fired, since both
  // use the instance id as the sender. The status observer is not added here but at the start.
  auto* t = new TaskStruct;
  t->header.Init(kTaskClassId, DeleteTask);
  t->vtbl = g_task_vtbl;
  Class_TrackInstance(t);
  core::InitDebugIdentity(t->log, t->header.instance_id, "Task", t);
  t->status = MakeDictionary(t);
  t->arguments = MakeDictionary(t);
  // The macros come when first asked for: most tasks have none.
  CallbackBase_SetReal(&t->authenticate_callback, false, nullptr, reinterpret_cast<void*>(Task_DefaultAuthenticate));
  NotificationCenter_AddInteropObserver(Sender(*t), t, OnInteropReference);
  Fire(*t, "Create", nullptr);
  return t;
}

TaskStruct* Task_AddRef(TaskStruct* task) {
  Check(task);
  return static_cast<TaskStruct*>(Class_AddRef(task));
}

// A null handle is accepted and gives 0, but the pointer to the handle must not be null.
int32_t Task_Release(TaskStruct** task) {
  core::CheckPointer(task);
  if (!*task) return 0;
  Check(*task);
  return Class_Release(reinterpret_cast<void**>(task));
}

// Null gives false. Any other pointer must lead to a readable class header, because class_id is
// read through it.
bool Task_ValidHandle(const void* pointer) {
  return pointer && static_cast<const ClassStruct*>(pointer)->class_id == kTaskClassId;
}

bool Task_SetName(TaskStruct* task, const char* name) {
  TaskStruct& t = Check(task);
  core::CheckPointer(name);
  t.name = name;
  return true;
}

const char* Task_GetName(TaskStruct* task) { return Check(task).name.c_str(); }

// Swaps the type behind the task; a null record just detaches the current one. The old instance is
// released through its own record before the new record creates another.
bool Task_SetInterface(TaskStruct* task, const ITask* record) {
  TaskStruct& t = Check(task);
  std::shared_ptr<const void> hold = workflow::internal::HoldRecord(record);
  const ITask* previous = t.record.load();
  if (previous && previous->Release && t.instance) previous->Release(&t.instance);
  t.instance = nullptr;
  t.record.store(record);
  // After the swap the local hold keeps the previous record until the function returns, so it
  // stays valid through the Release call above.
  t.record_hold.swap(hold);
  // Runs last, so that the type's Create can already find the new record on the task.
  if (record && record->Create) t.instance = record->Create(task);
  return true;
}

// Null when no type is bound, unlike Task_GetType, which asserts in that case.
const ITask* Task_GetInterface(TaskStruct* task) { return Check(task).record.load(); }

const char* Task_GetType(TaskStruct* task) {
  const ITask* iface = Check(task).record.load();
  core::Assert(iface != nullptr, "iface", "Task interface is not set");
  return iface->name;
}

bool Task_IsType(TaskStruct* task, const char* typeName) {
  core::CheckPointer(typeName);
  return String_CompareWithoutCase(Task_GetType(task), typeName);
}

// No reference is taken here or for the parent below; the pointers are stored as given.
bool Task_SetWorkflowHandle(TaskStruct* task, Workflow* workflow) {
  Check(task).workflow = workflow;
  return true;
}

Workflow* Task_GetWorkflowHandle(TaskStruct* task) { return Check(task).workflow; }

bool Task_SetParentTaskHandle(TaskStruct* task, TaskStruct* parent) {
  Check(task).parent = parent;
  return true;
}

TaskStruct* Task_GetParentTaskHandle(TaskStruct* task) { return Check(task).parent; }

bool Task_SetPrivate(TaskStruct* task, bool isPrivate) {
  Check(task).is_private = isPrivate;
  return true;
}

bool Task_IsPrivate(TaskStruct* task) { return Check(task).is_private; }

bool Task_LoadFromDictionary(TaskStruct* task, void* document, const char* name) {
  // A name that is missing or does not lead to a dictionary returns false before anything on the
  // task has changed.
  TaskStruct& t = Check(task);
  core::CheckPointer(document);
  core::CheckPointer(name);
  void* item = nullptr;
  void* entry = nullptr;
  if (!Dictionary_ItemFindByKey(document, name, nullptr, &item) ||
      Dictionary_ItemGetType(document, item) != kind::kDictionary ||
      !Dictionary_ItemGetDictionaryHandle(document, item, &entry))
    return false;

  const auto& key = Dictionary_ItemGetKey(document, item);
  t.name = key ? *key : std::string();
  Task_SetLogIdentifier(task, t.name.c_str());
  t.is_private = Dictionary_ItemIsPrivate(document, item);

  // Templates are merged in order and the entry last, later values winning. With templates "a" {x:
  // 1, y: 1} and "b" {x: 2} and an entry {y: 3}, the arguments end up with x 2 and y 3. "template"
  // may be one path or a list of them.
  std::vector<std::string> templates;
  void* list = nullptr;
  const char* text = nullptr;
  if (Dictionary_GetStringPtrByKey(entry, "template", &text))
    templates.emplace_back(text);
  else if (Dictionary_GetListByKey(entry, "template", &list))
    Dictionary_EnumerateListString(entry, "template", [&](const std::string& path) {
      templates.push_back(path);
      return true;
    });
  for (const std::string& path : templates) {
    const std::string expanded =
        t.workflow ? Workflow_ExpandString(t.workflow, path) : WorkflowApp_ExpandString(path);
    // A path that finds no dictionary is skipped without an error. A template's own "template" key
    // is merged like other values but not followed.
    void* source = nullptr;
    if (Dictionary_GetDictionaryByPath(document, expanded.c_str(), &source))
      Dictionary_Merge(t.arguments, source, kOverwrite);
  }
  Dictionary_Merge(t.arguments, entry, kOverwrite);

  int length = 0;
  // Read from the merged arguments, so a template can set it. False sets -1, which makes
  // Task_VerboseLog fall back to the configured level; text that is no boolean leaves the level
  // alone.
  if (Dictionary_GetBufferPtrByKey(t.arguments, "verbose", &text, &length)) {
    if (auto verbose = String_DecodeBoolean(std::string_view(text, static_cast<size_t>(length))))
      t.log.verbose_level = *verbose ? kTaskVerboseAll : -1;
  }
  return true;
}

void* Task_GetDictionaryHandle(TaskStruct* task) { return Check(task).arguments; }
void* Task_GetStatusDictionaryHandle(TaskStruct* task) { return Check(task).status; }
void* Task_GetMacroDictionaryHandle(TaskStruct* task) {
  TaskStruct& t = Check(task);
  // The acquire load pairs with the exchange below, so that a thread that sees the pointer also
  // sees the dictionary fully made.
  if (void* macros = __atomic_load_n(&t.macros, __ATOMIC_ACQUIRE)) return macros;
  // Made once, whichever thread asks first.
  void* made = MakeDictionary(&t);
  void* expected = nullptr;
  // When two threads get here together one exchange succeeds. The other thread releases its own
  // dictionary and returns the winner's, which the failed exchange has left in expected.
  if (!__atomic_compare_exchange_n(&t.macros, &expected, made, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE)) {
    Dictionary_Release(&made);
    return expected;
  }
  return made;
}

// ===========================================================================
// Life

bool Task_Start(TaskStruct* task) {
  TaskStruct& t = Check(task);
  RequireMainThread();
  t.start_time = Time_GetCurrent();
  t.end_time = 0;
  const char* type = Task_GetType(task);
  // Observing begins before "Start" is queued, so that the first reports of the work are kept in
  // the status.
  ObserveStatus(t);

  void* info = Dictionary_Create();
  void* copy = nullptr;
  // The arguments are copied under the task's own name. A task "fetch" gives {"fetch":
  // {arguments}, "type", "name"}, with "workflow", "title" and "status" added when there is
  // something to put there.
  Dictionary_AddDictionary(info, t.name.c_str(), &copy, nullptr);
  Dictionary_Merge(copy, t.arguments, kOverwrite);
  Dictionary_SetStringByKey(info, "type", type);
  Dictionary_SetStringByKey(info, "name", std::string_view(t.name));
  // An explicit "workflow" argument takes precedence over the id of the workflow the task belongs
  // to.
  if (auto workflowId = Task_GetStringArgument(task, "workflow"))
    Dictionary_SetStringByKey(info, "workflow", std::string_view(*workflowId));
  else if (t.workflow)
    Dictionary_SetStringByKey(info, "workflow", Class_ConvertToInstanceId(t.workflow));
  const char* title = nullptr;
  if (Dictionary_GetStringPtrByKey(t.arguments, "title", &title))
    Dictionary_SetStringByKey(info, "title", std::string_view(Task_ExpandString(task, title)));
  if (auto start = StartText(t))
    Dictionary_SetStringByKey(info, "status", std::string_view(Task_ExpandString(task, *start)));
  // Queued and not fired, so observers act on the start after this call has returned. The info is
  // handed over with it and is not released here.
  core::internal::NotificationCenter_QueueOwned("Task", "Start", Sender(t), &info);
  return true;
}

bool Task_Complete(TaskStruct* task, void* info) {
  TaskStruct& t = Check(task);
  RequireMainThread();
  // The first completion counts. Later calls return true and their info is dropped, even while the
  // outcomes of the first are still running.
  if (t.completing || t.completed) return true;
  t.end_time = 0;
  t.completing = true;
  t.completed = false;

  // Errors the task holds weigh more than the info. With an error stored, "successful" true in the
  // info still gives a failure; without errors, "successful" false makes it one. The info can
  // declare a cancel but cannot take one back.
  bool cancelled = Task_HasError(task, kTaskErrorCancelled);
  bool successful = !Task_HasError(task, nullptr);
  if (info) {
    bool flag = false;
    if (Dictionary_GetBooleanByKey(info, "successful", &flag) && successful) successful = flag;
    if (Dictionary_GetBooleanByKey(info, "cancelled", &flag) && !cancelled) cancelled = flag;
  }
  const char* outcome = cancelled ? "failure" : (successful ? "success" : "failure");

  // A cancelled task keeps its last status text, since neither end text would describe it.
  if (!cancelled) {
    if (auto text = EndText(t, successful, outcome))
      Task_SetStatusString(task, "status", Task_ExpandString(task, *text).c_str());
  }

  if (t.result)
    Dictionary_Reset(t.result);
  else
    t.result = MakeDictionary(&t);
  Dictionary_SetBooleanByKey(t.result, "successful", successful);
  Dictionary_SetBooleanByKey(t.result, "cancelled", cancelled);
  Task_CopyErrors(task, nullptr, t.result);
  Task_CopyWarnings(task, nullptr, t.result);
  if (info) {
    Dictionary_Merge(t.result, info, kOverwrite);
    // The outcome was decided above, the info's own flags included; a
    // "successful" true in the info must not report a failing task as a
    // success.
    Dictionary_SetBooleanByKey(t.result, "successful", successful);
    Dictionary_SetBooleanByKey(t.result, "cancelled", cancelled);
  }
  // A fetch still pending has nothing left to deliver to.
  workflow::internal::DestroyTaskRequest(task);
  // One copy for "End" and, while the result stays as it is, "Complete".
  if (t.published) Dictionary_Release(&t.published);
  t.published = Snapshot(t.result);
  core::internal::NotificationCenter_QueueShared("Task", "End", Sender(t), t.published);
  // The mark for AddLateErrors: errors beyond this count came up while the outcomes ran and are
  // not in the result yet.
  t.outcome_errors = Task_GetErrorCount(task);

  // A cancelled error skips the outcomes, "complete" included, and goes straight to Finish. A task
  // that is cancelled by the info's flag alone still runs "failure" and then "complete".
  if (Task_HasError(task, kTaskErrorCancelled)) {
    Task_VerboseLog(task, 1, "Cancelled");
    return Finish(task, nullptr);
  }
  Task_VerboseLog(task, 1, "Completed");
  return Task_RunSubActionNext(task, outcome, nullptr, task, AfterOutcome);
}

bool Task_Cancel(TaskStruct* task) {
  TaskStruct& t = Check(task);
  RequireMainThread();
  // False means there was nothing left to cancel: the task has completed or holds the cancelled
  // error already.
  if (t.completed || Task_HasError(task, kTaskErrorCancelled)) return false;
  if (!t.delayed_cancel) {
    Task_Log(task, "Cancel");
    // Added before completing, so that Task_Complete sees it and skips the outcomes. If outcomes
    // are running already, that call does nothing, but the error stops further subtasks and
    // reaches the result as a late error.
    Task_AddError(task, kTaskErrorCancelled);
    Task_Complete(task, nullptr);
  } else if (!t.cancel_notified) {
    // With a delayed cancel the task gets neither an error nor a completion here; whoever handles
    // "Cancel" has to end it. Repeated calls return true without notifying again.
    t.cancel_notified = true;
    Task_Log(task, "Cancel delayed");
    Fire(t, "Cancel", nullptr);
  }
  return true;
}

bool Task_IsCompleted(TaskStruct* task) { return Check(task).completed; }

bool Task_IsCancelled(TaskStruct* task) { return Task_HasError(task, kTaskErrorCancelled); }

bool Task_SetDelayedCancel(TaskStruct* task, bool delayed) {
  Check(task).delayed_cancel = delayed;
  return true;
}

bool Task_GetDelayedCancel(TaskStruct* task) { return Check(task).delayed_cancel; }

double Task_GetTimeElapsed(TaskStruct* task) {
  TaskStruct& t = Check(task);
  // An end time of 0 marks a task that is not finished. Started at 100 and asked at 103.5, it
  // gives 3.5; once Finish has set the end time the value stays fixed.
  const double end = t.end_time.load();
  return (end != 0 ? end : Time_GetCurrent()) - t.start_time.load();
}

// Finish looks the callback up when the task completes, so it has to be set before then.
bool Task_SetCompletionCallback(TaskStruct* task, void* user, TaskCompleteCallback callback) {
  TaskStruct& t = Check(task);
  return CallbackBase_SetReal(&t.completion_callback, false, user, reinterpret_cast<void*>(callback));
}

core::internal::FireReach workflow::internal::TaskStatusReach(TaskStruct* task) { return StatusReach(Check(task)); }

void workflow::internal::StoreStatusInt(TaskStruct* task, const char* name, int64_t value) {
  StoreOne(Check(task), name, [&](void* status) { Dictionary_SetIntByKey(status, name, value); });
}

void workflow::internal::StoreStatusFloat(TaskStruct* task, const char* name, double value) {
  StoreOne(Check(task), name, [&](void* status) { Dictionary_SetFloatByKey(status, name, value); });
}

// Stores the report directly and fires nothing, so observers do not hear of it.
void workflow::internal::StoreStatusReport(TaskStruct* task, void* info) {
  core::CheckPointer(info);
  StoreReport(Check(task), info);
}

bool workflow::internal::QueueCompletionResult(const char* type, const char* notification, const char* sender,
                                               void* result) {
  const PendingCompletion* current = TheCompletions().current;
  // The published copy stands in only for the very result object whose callback is running,
  // compared by address. Other dictionaries are queued through the general call, with no delay.
  if (result && current && current->result == result && current->published)
    return core::internal::NotificationCenter_QueueShared(type, notification, sender, current->published);
  return NotificationCenter_FireAfterDelay(type, notification, sender, 0, result);
}

// ===========================================================================
// Status

namespace {

// A report of one value: one nobody else would get is stored without being
// made. set writes the value into the status or the report.
template <typename Set>
bool ReportOne(TaskStruct& t, const char* name, Set set) {
  // With nobody listening the value is dropped, just as a fired report would be: the task stores
  // reports through its own observer, which is there from Task_Start until Finish.
  switch (StatusReach(t)) {
    case core::internal::FireReach::kNobody:
      return true;
    case core::internal::FireReach::kOnly:
      // Leaving the switch sends a private name through a full report, so that StoreReport decides
      // how it is kept.
      if (!PlainName(name)) break;
      StoreOne(t, name, set);
      return true;
    case core::internal::FireReach::kOthers:
      break;
  }
  void* info = Dictionary_Create();
  set(info);
  Fire(t, "Status", info);
  Dictionary_Release(&info);
  return true;
}

}  // namespace

bool Task_SetStatusString(TaskStruct* task, const char* name, const char* text) {
  TaskStruct& t = Check(task);
  core::CheckPointer(name);
  core::CheckPointer(text);
  return ReportOne(t, name, [&](void* into) { Dictionary_SetStringByKey(into, name, text); });
}

bool Task_SetStatusNumber(TaskStruct* task, const char* name, double value) {
  TaskStruct& t = Check(task);
  core::CheckPointer(name);
  return ReportOne(t, name, [&](void* into) { Dictionary_SetFloatByKey(into, name, value); });
}

bool Task_SetStatus(TaskStruct* task, const char* text) { return Task_SetStatusString(task, "status", text); }

bool Task_SetProgress(TaskStruct* task, double progress) { return Task_SetStatusNumber(task, "progress", progress); }

// The caller's dictionary is fired as it is and remains the caller's to release.
bool Task_SetStatusWithDictionary(TaskStruct* task, void* status) {
  TaskStruct& t = Check(task);
  core::CheckPointer(status);
  return Fire(t, "Status", status);
}

bool Task_StoreStatusNumber(TaskStruct* task, const char* name, double value) {
  TaskStruct& t = Check(task);
  core::CheckPointer(name);
  // Writes straight into the status without a notification, so it works before the start and after
  // the end, when reports would be dropped.
  std::unique_lock lock(t.status_lock);
  return Dictionary_SetFloatByKey(t.status, name, value);
}

// ===========================================================================
// Errors and warnings

bool Task_AddError(TaskStruct* task, const char* id) {
  TaskStruct& t = Check(task);
  core::CheckPointer(id);
  // Expanded first, so that "ignoreError", the log and the stored list all deal with the final id.
  const std::string expanded = Task_ExpandString(task, id);
  const bool ignored = !IsTaskDomain(expanded) && IsIgnored(task, expanded);
  Task_Log(task, "Error - %s%s", expanded.c_str(), ignored ? " (Ignored)" : "");
  if (ignored) return true;
  void* info = Dictionary_Create();
  // The list is stored before the report goes out, so an error counts even when the task has not
  // started and does not observe its status yet. Observers of "Status" can already find it with
  // Task_HasError.
  const uint64_t serial = ApplyList(t, kErrors, &expanded, info);
  Fire(t, "Status", info);
  Settle(t, serial);
  // Added after the status report, because StoreReport would otherwise keep "message" in the
  // status tree. "Error" thus carries the whole list and the new id.
  Dictionary_SetStringByKey(info, "message", std::string_view(expanded));
  Fire(t, "Error", info);
  Dictionary_Release(&info);
  return true;
}

bool Task_AddErrorFromMap(TaskStruct* task, int number, const char* fallback) {
  TaskStruct& t = Check(task);
  void* map = nullptr;
  // Once there is an "errorMap" the fallback is out of play. With {"5": "Busy"} the number 5 adds
  // "Busy", and 6 adds no error at all. Without a map the fallback is added, unless it is null.
  if (Dictionary_GetDictionaryByKey(t.arguments, "errorMap", &map)) {
    const std::string key = std::to_string(number);
    const char* text = nullptr;
    int length = 0;
    if (Dictionary_GetBufferPtrByKey(map, key.c_str(), &text, &length))
      Task_AddError(task, std::string(text, static_cast<size_t>(length)).c_str());
    return true;
  }
  if (fallback) Task_AddError(task, fallback);
  return true;
}

bool Task_AddErrorFromTranslate(TaskStruct* task, const char* domain, int number, TaskTranslateFunction translate) {
  Check(task);
  core::CheckPointer(domain);
  core::CheckPointer(reinterpret_cast<const void*>(translate));
  // A name that says nothing is replaced by the number, so that the id still tells cases apart:
  // domain "Xml_Error" and number 7 give "Xml_Error_7" for "Unknown", but "Xml_Error_Syntax" for a
  // name "Syntax".
  const char* name = translate(number);
  std::string id;
  if (!name || String_Compare(name, "Unknown") || String_Compare(name, "None"))
    id = String_Print("%s_%d", domain, number);
  else
    id = String_Print("%s_%s", domain, name);
  return Task_AddError(task, id.c_str());
}

bool Task_AddErrorFromCode(TaskStruct* task, int code, int detail) {
  Check(task);
  // For 992 and 987 two errors are added, the parser's detail first and then the code itself. For
  // 964 the detail alone is added, as a platform error; other codes ignore the detail.
  switch (code) {
    case 992:
      Task_AddErrorFromTranslate(task, "Xml_Error", detail, core::XML::TranslateError);
      return Task_AddErrorFromTranslate(task, "WebGet_Error", code, WebGet_TranslateError);
    case 987:
      Task_AddErrorFromTranslate(task, "Json_Error", detail, core::JSON::TranslateError);
      return Task_AddErrorFromTranslate(task, "WebGet_Error", code, WebGet_TranslateError);
    case 964:
      return Task_AddErrorFromTranslate(task, "Platform_Error", detail, Platform_TranslateError);
    default:
      return Task_AddErrorFromTranslate(task, "WebGet_Error", code, WebGet_TranslateError);
  }
}

bool Task_AddErrorFromDictionary(TaskStruct* task, void* dictionary) {
  Check(task);
  core::CheckPointer(dictionary);
  // Going through Task_AddError applies expansion, "ignoreError" and the check for duplicates to
  // each id, and notifies for each one.
  Dictionary_EnumerateListString(dictionary, kErrors, [task](const std::string& id) {
    Task_AddError(task, id.c_str());
    return true;
  });
  return true;
}

bool Task_AddWarningFromDictionary(TaskStruct* task, void* dictionary) {
  Check(task);
  core::CheckPointer(dictionary);
  Dictionary_EnumerateListString(dictionary, kWarnings, [task](const std::string& id) {
    Task_AddWarning(task, id.c_str());
    return true;
  });
  return true;
}

bool Task_HasError(TaskStruct* task, const char* id) { return HasId(Check(task), kErrors, id); }
bool Task_HasWarning(TaskStruct* task, const char* id) { return HasId(Check(task), kWarnings, id); }
int Task_GetErrorCount(TaskStruct* task) { return CountIds(Check(task), kErrors); }
int Task_GetWarningCount(TaskStruct* task) { return CountIds(Check(task), kWarnings); }

std::optional<std::string> Task_GetError(TaskStruct* task, int index) { return IdAt(Check(task), kErrors, index); }

std::optional<std::string> Task_GetWarning(TaskStruct* task, int index) {
  return IdAt(Check(task), kWarnings, index);
}

bool Task_ClearErrors(TaskStruct* task) {
  TaskStruct& t = Check(task);
  void* info = Dictionary_Create();
  // Reports an empty list under "errors". The "Error" fired afterwards has no "message", which
  // sets clearing apart from a new error.
  const uint64_t serial = ApplyList(t, kErrors, nullptr, info);
  Fire(t, "Status", info);
  Settle(t, serial);
  Fire(t, "Error", info);
  Dictionary_Release(&info);
  return true;
}

bool Task_ClearWarnings(TaskStruct* task) {
  TaskStruct& t = Check(task);
  void* info = Dictionary_Create();
  const uint64_t serial = ApplyList(t, kWarnings, nullptr, info);
  Fire(t, "Status", info);
  Settle(t, serial);
  Fire(t, "Warning", info);
  Dictionary_Release(&info);
  return true;
}

bool Task_AddWarning(TaskStruct* task, const char* id) {
  TaskStruct& t = Check(task);
  core::CheckPointer(id);
  // Warnings have no counterpart to "ignoreError": each call is logged and fired, though a
  // duplicate id is not stored twice.
  const std::string expanded = Task_ExpandString(task, id);
  Task_Log(task, "Warning - %s", expanded.c_str());
  void* info = Dictionary_Create();
  const uint64_t serial = ApplyList(t, kWarnings, &expanded, info);
  Fire(t, "Status", info);
  Settle(t, serial);
  Dictionary_Release(&info);
  // A fresh dictionary, so "Warning" carries the message alone and not the list that "Error"
  // brings along.
  info = Dictionary_Create();
  Dictionary_SetStringByKey(info, "message", std::string_view(expanded));
  Fire(t, "Warning", info);
  Dictionary_Release(&info);
  return true;
}

bool Task_CopyErrors(TaskStruct* task, void* source, void* target) {
  return CopyIds(Check(task), source, target, kErrors);
}

bool Task_CopyWarnings(TaskStruct* task, void* source, void* target) {
  return CopyIds(Check(task), source, target, kWarnings);
}

// ===========================================================================
// Logging

bool Task_LogSink(void* task, const char* format, ...) {
  // Has the form the dictionaries' log callback needs and forwards to the task that MakeDictionary
  // passed as user.
  va_list args;
  va_start(args, format);
  const bool ok = Task_VLog(static_cast<TaskStruct*>(task), format, args);
  va_end(args);
  return ok;
}

bool Task_VLog(TaskStruct* task, const char* format, va_list args) {
  TaskStruct& t = Check(task);
  // A dropped line counts as success, so callers cannot take it for a failure to log.
  if (workflow::internal::DropsTaskLines(t.log)) return true;
  return ClassPrint_VLog(&t.log, 0, format, args);
}

bool Task_Log(TaskStruct* task, const char* format, ...) {
  va_list args;
  va_start(args, format);
  const bool ok = Task_VLog(task, format, args);
  va_end(args);
  return ok;
}

bool Task_VerboseLog(TaskStruct* task, int level, const char* format, ...) {
  TaskStruct& t = Check(task);
  // The configured level is looked up each time: nothing is cached in the
  // identity, which worker threads read too.
  const int32_t own = t.log.verbose_level;
  // A level of -1 on the task means that the configured one applies, and -2 stands for none
  // configured. With -1 here and 1 configured, a level 1 line is logged and a level 2 line is not.
  const int32_t effective = own == -1 ? core::Log().GetVerboseLevel("Task").value_or(-2) : own;
  if (effective < 0 || effective < level) return false;
  va_list args;
  va_start(args, format);
  const bool ok = Task_VLog(task, format, args);
  va_end(args);
  return ok;
}

bool Task_LogInterop(TaskStruct* task, const char* message) {
  core::CheckPointer(message);
  // The message is passed as an argument and not as the format, so percent signs in it are printed
  // as they are.
  return Task_Log(task, "%s", message);
}

bool Task_SetLogCallback(TaskStruct* task, void* user, LogPrintFunction function) {
  TaskStruct& t = Check(task);
  t.log.user = user;
  t.log.print = function;
  return true;
}

bool Task_SetLogIdentifier(TaskStruct* task, const char* text) {
  TaskStruct& t = Check(task);
  core::CheckPointer(text);
  t.log_identifier = text;
  // sub_name points into the task's own string, so it has to be set again whenever that string
  // changes. An empty identifier becomes null.
  t.log.sub_name = t.log_identifier.empty() ? nullptr : t.log_identifier.c_str();
  return true;
}

// Looks at the task's own level alone; a configured level that makes Task_VerboseLog print does
// not count here.
bool Task_IsVerbose(TaskStruct* task) { return Check(task).log.verbose_level == kTaskVerboseAll; }

bool Task_Dump(TaskStruct* task) { return Dictionary_Dump(Check(task).arguments); }

bool Task_SetAuthenticateCallback(TaskStruct* task, void* user, TaskAuthenticateCallback callback) {
  TaskStruct& t = Check(task);
  return CallbackBase_SetReal(&t.authenticate_callback, false, user, reinterpret_cast<void*>(callback));
}

bool Task_GetAuthenticateCallback(TaskStruct* task, void** user, TaskAuthenticateCallback* callback) {
  TaskStruct& t = Check(task);
  core::CheckPointer(user);
  core::CheckPointer(callback);
  // Starts as null, so the caller gets a null callback when none is set. A new task has
  // Task_DefaultAuthenticate here until another is set.
  void* function = nullptr;
  const bool set = CallbackBase_GetReal(&t.authenticate_callback, user, &function);
  *callback = reinterpret_cast<TaskAuthenticateCallback>(function);
  return set;
}
