// Stand-in for task outcomes and subtasks until tasks can be created from
// workflow documents: no outcome runs, so a task completes with its own
// result, and starting a subtask by name fails the task safely.

#include <source_location>

#include "core/class.h"
#include "core/debug.h"
#include "core/dictionary.h"
#include "core/thread.h"
#include "workflow/subaction.h"

namespace {

void CheckCall(TaskStruct* task, const char* name, TaskCompleteCallback callback,
               const std::source_location& where = std::source_location::current()) {
  core::CheckHandle(task, kTaskClassId, where);
  core::CheckPointer(name, where);
  core::CheckPointer(reinterpret_cast<const void*>(callback), where);
  core::Assert(Thread_GetMainId() == Thread_GetCurrentId(), "Thread_GetMainId() == Thread_GetCurrentId()",
               "Function not on main thread", where);
}

// Whether the outcome names something that would run.
bool IsRunnable(TaskStruct* task, const char* name) {
  void* arguments = Task_GetDictionaryHandle(task);
  const char* text = nullptr;
  void* child = nullptr;
  if (Dictionary_GetStringPtrByKey(arguments, name, &text)) return true;
  return Dictionary_GetDictionaryByKey(arguments, name, &child) && Dictionary_GetStringPtrByKey(child, "action", &text);
}

}  // namespace

bool Task_RunSubAction(TaskStruct* task, const char* name, void* user, TaskCompleteCallback callback) {
  return Task_RunSubActionNext(task, name, nullptr, user, callback);
}

bool Task_RunSubActionNext(TaskStruct* task, const char* name, void* info, void* user,
                           TaskCompleteCallback callback) {
  CheckCall(task, name, callback);
  if (IsRunnable(task, name)) Task_Log(task, "Subaction %s is not available in this build", name);
  callback(task, user, info);
  return true;
}

bool Task_RunSubTask(TaskStruct* task, const char* name, void*, void* user, TaskCompleteCallback callback) {
  CheckCall(task, name, callback);
  Task_Log(task, "Subtask %s is not available in this build", name);
  Task_AddError(task, kTaskErrorMissingSubTask);
  callback(task, user, nullptr);
  return true;
}

bool Task_SubAction_Null(TaskStruct*, void*, void*) { return true; }

bool Task_SubAction_Complete(TaskStruct* task, void*, void* result) { return Task_Complete(task, result); }
