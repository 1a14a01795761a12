/*
 * Runs a task's work on its own thread and brings the end back through the event queue. Binding a
 * task observes its "Start" and "Cancel"; OnStart calls the start callback, takes references and
 * begins the thread, whose Body calls the run callback and queues OnCompletion. That step calls
 * the complete callback, joins the thread and drops the references, in this order. The error text
 * is the state shared between the threads and has its own lock. Callbacks, owner and task should
 * be set before the task starts.
 */
#include "workflow/workertask.h"

#include <atomic>
#include <cstdarg>
#include <cstring>
#include <mutex>

#include "core/class.h"
#include "core/eventqueue.h"
#include "core/notification.h"
#include "core/platform_file.h"
#include "core/platform_thread.h"
#include "core/str.h"
#include "core/thread.h"
#include "workflow/task.h"
#include "workflow/taskargs.h"

struct WorkerTask {
  ClassStruct header;
  TaskStruct* task = nullptr;
  std::mutex errorLock;  // written on the worker, read on the main thread
  std::string error;
  struct Slot {
    void* user = nullptr;
    WorkerTaskCallback function = nullptr;
    // An unset callback answers false, so callers for whom unset is not a refusal test function
    // first.
    bool Call(WorkerTask* worker) const { return function ? function(worker, user) : false; }
  };
  Slot start, run, cancel, complete;
  Thread* thread = nullptr;
  // True from the thread's beginning until JoinThread; DeleteInt asserts that it is false.
  bool require_join = false;
  // A plain pointer; only a run holds a reference to it.
  void* owner = nullptr;
  // What a run holds until its completion step has ended.
  bool holding = false;
  // Kept apart from task and owner, which may be changed or cleared during a run, so that Unhold
  // releases exactly what Hold took.
  TaskStruct* heldTask = nullptr;
  void* heldOwner = nullptr;
};

namespace {

WorkerTask* Check(void* handle) {
  core::CheckHandle(handle, kWorkerTaskClassId);
  return static_cast<WorkerTask*>(handle);
}

const char* Sender(TaskStruct* task) { return Class_ConvertToInstanceId(task); }

bool OnStart(void* user, const char*, const char*, const char*, void*);
bool OnCancel(void* user, const char*, const char*, const char*, void*);

// Removal names the same sender, instance and functions as the registration in
// WorkerTask_SetTaskHandle, so the two must change together.
void Detach(WorkerTask* w) {
  if (!w->task) return;
  NotificationCenter_RemoveInstanceObserver("Task", "Cancel", Sender(w->task), w, OnCancel);
  NotificationCenter_RemoveInstanceObserver("Task", "Start", Sender(w->task), w, OnStart);
  w->task = nullptr;
}

// Without a thread this only clears the flag, so the refused start in OnStart can call it too.
void JoinThread(WorkerTask* w) {
  if (w->thread) {
    Thread_SignalExit(Thread_GetId(w->thread));
    Thread_Join(-1, &w->thread);
  }
  w->require_join = false;
}

// Called before the thread begins, because Body gets a bare pointer to the worker.
void Hold(WorkerTask* w) {
  Class_AddRef(w);
  w->heldTask = w->task ? Task_AddRef(w->task) : nullptr;
  w->heldOwner = w->owner ? Class_AddRef(w->owner) : nullptr;
  w->holding = true;
}

// The worker may be gone once this returns.
void Unhold(WorkerTask* w) {
  // Everything needed is moved to locals first, since the releases below may delete the worker.
  // Its own reference outlasts the owner's release, in which the owner may drop its reference to
  // the worker.
  if (!w->holding) return;
  w->holding = false;
  TaskStruct* task = w->heldTask;
  void* owner = w->heldOwner;
  w->heldTask = nullptr;
  w->heldOwner = nullptr;
  // The task goes last: a worker deleted here detaches from it.
  if (owner) Class_Release(&owner);
  void* self = w;
  Class_Release(&self);
  if (task) Task_Release(&task);
}

// The join comes before Unhold, which may delete the worker and so requires that no join is
// outstanding. Body may still be returning when this runs; the join waits for it.
bool OnCompletion(void* instance, void*) {
  WorkerTask* w = Check(instance);
  w->complete.Call(w);
  JoinThread(w);
  Unhold(w);
  return true;
}

void* Body(void* data) {
  WorkerTask* w = static_cast<WorkerTask*>(data);
  Platform_ThreadSelfSetDescription("WorkerTask");
  w->run.Call(w);
  EventQueue_Add(nullptr, w, nullptr, 0, OnCompletion);
  return nullptr;
}

bool OnStart(void* user, const char*, const char*, const char*, void*) {
  WorkerTask* w = Check(user);
  {
    std::lock_guard lock(w->errorLock);
    w->error.clear();
  }
  // A start callback that answers false ends the task through the complete callback, with no
  // thread and no references taken.
  if (w->start.function && !w->start.Call(w)) {
    w->complete.Call(w);
    JoinThread(w);
    return true;
  }
  Hold(w);
  if (!Thread_Begin(&w->thread, w, Body)) {
    // A task whose thread never starts would run forever: it ends with the
    // failure instead.
    const int code = Platform_GetLastError();
    WorkerTask_SetErrorFromTranslate(w, "Platform_Error", code, Platform_TranslateError);
    w->thread = nullptr;
    w->complete.Call(w);
    Unhold(w);
    return false;
  }
  w->require_join = true;
  return true;
}

// A cancel callback that answers true has dealt with the cancel itself. Otherwise the task ends
// here with the cancelled error, added before completion; a running thread goes on, and its
// references last until OnCompletion.
bool OnCancel(void* user, const char*, const char*, const char*, void*) {
  WorkerTask* w = Check(user);
  if (w->cancel.function && w->cancel.Call(w)) return true;
  if (w->task) {
    Task_AddError(w->task, kTaskErrorCancelled);
    Task_Complete(w->task, nullptr);
  }
  return true;
}

bool DeleteInt(void** handle) {
  WorkerTask* w = Check(*handle);
  core::Assert(!w->require_join, "!self->require_join", "Worker task requires join before delete");
  Detach(w);
  // A queued event must not reach the worker after it is deleted.
  EventQueue_RemoveInstance(nullptr, w);
  delete w;
  *handle = nullptr;
  return true;
}

}  // namespace

WorkerTask* WorkerTask_Create() {
  auto* w = new WorkerTask;
  w->header.Init(kWorkerTaskClassId, DeleteInt);
  return w;
}

// Drops one reference and clears the caller's pointer. During a run the worker lives on until
// Unhold releases the last one.
bool WorkerTask_Delete(WorkerTask** worker) {
  core::CheckPointer(worker);
  void* handle = Check(*worker);
  *worker = nullptr;
  Class_Release(&handle);
  return true;
}

// Detaching first keeps a second call with the same task from observing it twice; null only
// detaches. No reference is taken here, so the task must be unbound before it goes away.
bool WorkerTask_SetTaskHandle(WorkerTask* worker, TaskStruct* task) {
  WorkerTask* w = Check(worker);
  Detach(w);
  w->task = task;
  if (task) {
    Task_SetDelayedCancel(task, true);
    NotificationCenter_AddInstanceObserver("Task", "Start", Sender(task), w, OnStart);
    NotificationCenter_AddInstanceObserver("Task", "Cancel", Sender(task), w, OnCancel);
  }
  return true;
}

TaskStruct* WorkerTask_GetTaskHandle(WorkerTask* worker) { return Check(worker)->task; }

// The owner must be a class instance, since Hold adds a reference to it.
bool WorkerTask_SetOwner(WorkerTask* worker, void* owner) {
  Check(worker)->owner = owner;
  return true;
}

bool WorkerTask_SetStartCallback(WorkerTask* worker, void* user, WorkerTaskCallback function) {
  Check(worker)->start = {user, function};
  return true;
}
// Called on the worker thread; its answer is ignored, so a failure is told through
// WorkerTask_SetError.
bool WorkerTask_SetRunCallback(WorkerTask* worker, void* user, WorkerTaskCallback function) {
  Check(worker)->run = {user, function};
  return true;
}
bool WorkerTask_SetCancelCallback(WorkerTask* worker, void* user, WorkerTaskCallback function) {
  Check(worker)->cancel = {user, function};
  return true;
}
// Called after a run, after a refused start and when the thread cannot begin, so it must not
// assume that the run callback ran.
bool WorkerTask_SetCompleteCallback(WorkerTask* worker, void* user, WorkerTaskCallback function) {
  Check(worker)->complete = {user, function};
  return true;
}

bool WorkerTask_SetError(WorkerTask* worker, const char* format, ...) {
  WorkerTask* w = Check(worker);
  std::string text;
  va_list args;
  va_start(args, format);
  String_VPrintFormat(format, text, args);
  va_end(args);
  // The text is formatted before the lock is taken, and a later error replaces an earlier one.
  std::lock_guard lock(w->errorLock);
  w->error = std::move(text);
  return true;
}

// A code without a useful name is shown by number: "Platform_Error" with code 5 and a null text
// gives "Platform_Error_5", while a text "XML" would give "Platform_Error_XML". Code 0 keeps its
// text, as in "Platform_Error_None".
bool WorkerTask_SetErrorFromTranslate(WorkerTask* worker, const char* domain, int code,
                                      WorkerTaskTranslate translate) {
  const char* text = translate(code);
  if (!text) text = "Unknown";
  if (code != 0 && (std::strcmp(text, "Unknown") == 0 || std::strcmp(text, "None") == 0))
    return WorkerTask_SetError(worker, "%s_%d", domain, code);
  return WorkerTask_SetError(worker, "%s_%s", domain, text);
}

bool WorkerTask_HasError(WorkerTask* worker) {
  WorkerTask* w = Check(worker);
  std::lock_guard lock(w->errorLock);
  return !w->error.empty();
}

// Returns a copy made under the lock, so it stays valid when the other thread sets a new error.
std::string WorkerTask_GetError(WorkerTask* worker) {
  WorkerTask* w = Check(worker);
  std::lock_guard lock(w->errorLock);
  return w->error;
}

// A worker without a task counts as missing the argument too, but then nothing is logged.
bool WorkerTask_RequireArgument(WorkerTask* worker, const char* name) {
  WorkerTask* w = Check(worker);
  if (w->task && Task_HasArgument(w->task, name)) return true;
  if (w->task) Task_Log(w->task, "%s argument not defined", name);
  WorkerTask_SetError(w, "%s", kTaskErrorMissingArg);
  return false;
}
