#pragma once
// What the worker-thread task types share: a record that begins with its
// task and its WorkerTask, the record's Create, AddRef and Release, the
// cancel callback, platform error ids and the plain and outcome completions.
// Used by the modules of those types only.

#include <atomic>
#include <cstdint>
#include <cstring>
#include <string>

#include "core/class.h"
#include "core/eventqueue.h"
#include "core/platform_file.h"
#include "core/path.h"
#include "workflow/subaction.h"
#include "workflow/task.h"
#include "workflow/taskargs.h"
#include "workflow/tasktype.h"
#include "workflow/workertask.h"

namespace workflow::worker_types {


constexpr uint32_t kProgressTag = 0x50524f47;

struct ProgressEvent {
  uint32_t tag;
  double fraction;
};

// What every file record begins with.
struct Head {
  ClassStruct header;
  TaskStruct* task = nullptr;
  WorkerTask* worker = nullptr;
  std::atomic<int32_t> cancelled{0};
};

template <typename R>
R& Check(void* handle) {
  core::CheckHandle(handle, R::kClassId);
  return *static_cast<R*>(handle);
}

template <typename R>
bool Delete(void** handle) {
  R* r = &Check<R>(*handle);
  EventQueue_RemoveInstance(nullptr, r);
  if (r->worker) WorkerTask_Delete(&r->worker);
  Class_UntrackInstance(r);
  delete r;
  *handle = nullptr;
  return true;
}

template <typename R>
bool StartThunk(WorkerTask*, void* user) { return R::Start(Check<R>(user)); }
template <typename R>
bool RunThunk(WorkerTask*, void* user) { R::Run(Check<R>(user)); return true; }
template <typename R>
bool CompleteThunk(WorkerTask*, void* user) { R::Complete(Check<R>(user)); return true; }

// Adds the cancel error and raises the record's flag; the work ends when the
// worker returns.
template <typename R>
bool CancelThunk(WorkerTask*, void* user) {
  R& r = Check<R>(user);
  Task_AddError(r.task, kTaskErrorCancelled);
  r.cancelled.store(1);
  return true;
}

template <typename R>
void* Create(TaskStruct* task) {
  core::CheckHandle(task, kTaskClassId);
  R* r = new R;
  r->header.Init(R::kClassId, Delete<R>);
  r->task = task;
  Class_TrackInstance(r);
  r->worker = WorkerTask_Create();
  WorkerTask_SetTaskHandle(r->worker, task);
  WorkerTask_SetOwner(r->worker, r);
  WorkerTask_SetStartCallback(r->worker, r, StartThunk<R>);
  WorkerTask_SetRunCallback(r->worker, r, RunThunk<R>);
  WorkerTask_SetCancelCallback(r->worker, r, CancelThunk<R>);
  WorkerTask_SetCompleteCallback(r->worker, r, CompleteThunk<R>);
  if constexpr (requires { R::Created(*r); }) R::Created(*r);
  return r;
}

template <typename R>
void AddRef(void* handle) {
  Class_AddRef(&Check<R>(handle));
}

template <typename R>
void Release(void** handle) {
  core::CheckPointer(handle);
  if (!*handle) return;
  Check<R>(*handle);
  Class_Release(handle);
}

template <typename R>
constexpr ITask Record(const char* name) {
  return ITask{name, Create<R>, AddRef<R>, Release<R>};
}

inline void SetPlatformError(WorkerTask* worker, int code) {
  WorkerTask_SetErrorFromTranslate(worker, "Platform_Error", code, Platform_TranslateError);
}

inline std::string String(TaskStruct* task, const char* name) { return Task_GetStringArgument(task, name).value_or(""); }

// A target without a file name takes the source's.
inline void NameTarget(const std::string& source, std::string& target) {
  if (Path_ParseFilename(target, false).empty()) {
    const std::string_view name = Path_ParseFilename(source, false);
    if (!name.empty()) target += name;
  }
}

// Worker side: posts the fraction to the main thread; false asks the
// operation to stop.
template <typename R>
bool OnProgress(void* user, int64_t done, int64_t total) {
  R& r = Check<R>(user);
  if (total > 0) {
    const ProgressEvent event{kProgressTag, static_cast<double>(done) / static_cast<double>(total)};
    Task_VerboseLog(r.task, 0, "Progress %.02f", event.fraction);
    EventQueue_Add(nullptr, &r, &event, sizeof event, [](void* instance, void* data) {
      R& record = Check<R>(instance);
      // The queue's copy is not aligned for the double.
      core::CheckClassId(data, kProgressTag);
      ProgressEvent progress;
      std::memcpy(&progress, data, sizeof progress);
      Task_SetProgress(record.task, progress.fraction);
      return true;
    });
  }
  return r.cancelled.load() == 0;
}

// The worker's error, unless the task was cancelled.
inline void AddWorkerError(Head& r) {
  if (WorkerTask_HasError(r.worker)) Task_AddError(r.task, WorkerTask_GetError(r.worker).c_str());
}

inline void CompletePlain(Head& r) {
  if (!Task_IsCancelled(r.task)) AddWorkerError(r);
  Task_Complete(r.task, nullptr);
}

// As CompletePlain, with progress set to whole when the work succeeded.
inline void CompleteWithProgress(Head& r) {
  if (!Task_IsCancelled(r.task)) {
    if (WorkerTask_HasError(r.worker))
      AddWorkerError(r);
    else
      Task_SetProgress(r.task, 1);
  }
  Task_Complete(r.task, nullptr);
}

// Returns false when the task completed here; else the outcome may run.
inline bool OutcomeReady(Head& r) {
  if (Task_IsCancelled(r.task)) {
    Task_Complete(r.task, nullptr);
    return false;
  }
  AddWorkerError(r);
  if (Task_GetErrorCount(r.task) >= 1) {
    Task_Complete(r.task, nullptr);
    return false;
  }
  return true;
}

inline void RunOutcome(Head& r, const char* outcome) {
  Task_RunSubAction(r.task, outcome, &r, Task_SubAction_Complete);
}

}  // namespace workflow::worker_types
