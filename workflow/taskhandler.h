#pragma once
// The shape the built-in task types share: one handler object per bound
// task, a class-id handle that observes "Task" "Start" from its task and
// does the type's work there. A type defines its handler as a struct that
// begins with HandlerHead, names its class id and its start function (and,
// when it needs them, Created and StopObserving), and gets its record's
// Create, AddRef and Release from the templates below.
// Used by the modules of the built-in types only.

#include <cmath>
#include <cstdint>
#include <limits>

#include "core/class.h"
#include "core/notification.h"
#include "workflow/task.h"
#include "workflow/tasktype.h"

namespace workflow::handler {

struct HandlerHead {
  ClassStruct header;
  TaskStruct* task = nullptr;  // not owned: the task owns the handler
  bool start_observed = false;
};

inline const char* Sender(TaskStruct* task) { return Class_ConvertToInstanceId(task); }

// Ends the task for an argument it cannot do without: logs line and adds
// "Task_Error_MissingArg".
inline void MissingArgument(TaskStruct* task, const char* line) {
  Task_Log(task, "%s", line);
  Task_AddError(task, kTaskErrorMissingArg);
  Task_Complete(task, nullptr);
}

// A number argument truncated toward zero into 32 bits (saturating; NaN is 0).
inline int32_t Truncate32(double value) {
  if (std::isnan(value)) return 0;
  const double t = std::trunc(value);
  if (t <= std::numeric_limits<int32_t>::min()) return std::numeric_limits<int32_t>::min();
  if (t >= std::numeric_limits<int32_t>::max()) return std::numeric_limits<int32_t>::max();
  return static_cast<int32_t>(t);
}

// The handler behind a notification's user pointer, its class checked.
template <typename H>
H& Check(void* handler) {
  core::CheckHandle(handler, H::kClassId);
  return *static_cast<H*>(handler);
}

template <typename H>
bool OnTaskStart(void* handler, const char*, const char*, const char*, void* info) {
  H& h = Check<H>(handler);
  // Both held for the call: the work may end the task and let both go.
  TaskStruct* task = Task_AddRef(h.task);
  void* self = Class_AddRef(&h);
  H::Start(h, info);
  // A task that has completed is never started again: what only a task that
  // is yet to start needs goes, rather than staying as long as the task.
  if (h.start_observed && Task_IsCompleted(task)) {
    h.start_observed = false;
    NotificationCenter_RemoveInstanceObserver("Task", "Start", Sender(task), &h, OnTaskStart<H>);
  }
  Class_Release(&self);
  Task_Release(&task);
  return true;
}

// Stops observing what the handler observes (its "Task" "Start", and what
// H::StopObserving names), untracks and frees it.
template <typename H>
bool Delete(void** handle) {
  core::CheckPointer(handle);
  H* h = &Check<H>(*handle);
  if (h->start_observed) NotificationCenter_RemoveInstanceObserver("Task", "Start", Sender(h->task), h, OnTaskStart<H>);
  if constexpr (requires { H::StopObserving(*h); }) H::StopObserving(*h);
  Class_UntrackInstance(h);
  delete h;
  *handle = nullptr;
  return true;
}

template <typename H>
void* Create(TaskStruct* task) {
  core::CheckHandle(task, kTaskClassId);
  H* h = new H;
  h->header.Init(H::kClassId, Delete<H>);
  h->task = task;
  Class_TrackInstance(h);
  NotificationCenter_AddInstanceObserver("Task", "Start", Sender(task), h, OnTaskStart<H>);
  h->start_observed = true;
  if constexpr (requires { H::Created(*h); }) H::Created(*h);
  return h;
}

template <typename H>
void AddRef(void* handler) {
  Class_AddRef(&Check<H>(handler));
}

template <typename H>
void Release(void** handler) {
  core::CheckPointer(handler);
  if (!*handler) return;
  Check<H>(*handler);
  Class_Release(handler);
}

// The record of a type named name served by handler H.
template <typename H>
constexpr ITask Record(const char* name) {
  return ITask{name, Create<H>, AddRef<H>, Release<H>};
}

}  // namespace workflow::handler
