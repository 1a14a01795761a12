/*
 * Turns an outcome key of a task's arguments into a running subtask and routes the end of it into
 * a completion callback. Task_RunSubActionNext reads the value under the key and hands a named
 * task to Task_RunSubTask, which expands the name, applies its checks in order, then creates and
 * starts the subtask. A path that starts nothing calls the callback itself before returning, so a
 * caller must expect it to run during the call. Calls belong on the main thread.
 */
#include "workflow/subaction.h"

#include <source_location>
#include <string>

#include "core/class.h"
#include "core/debug.h"
#include "core/dictionary.h"
#include "core/interop.h"
#include "core/str.h"
#include "core/thread.h"
#include "workflow/workflow.h"
#include "workflow/workflowapp.h"

namespace {

void CheckCall(TaskStruct* task, const void* name,
               const std::source_location& where = std::source_location::current()) {
  core::Assert(Thread_GetMainId() == Thread_GetCurrentId(), "Thread_GetMainId() == Thread_GetCurrentId()",
               "Function not on main thread", where);
  core::CheckHandle(task, kTaskClassId, where);
  core::CheckPointer(name, where);
}

// Tasks in the chain that ends with the task, counted up to the limit.
int ChainLevels(TaskStruct* task) {
  int levels = 1;
  for (TaskStruct* p = Task_GetParentTaskHandle(task); p && levels < kTaskMaxSubTaskLevels;
       p = Task_GetParentTaskHandle(p))
    ++levels;
  return levels;
}

// The task itself counts as well as its ancestors, so what an "unload" task starts can still run
// during shutdown.
bool InUnloadChain(TaskStruct* task) {
  if (String_CompareWithoutCase(Task_GetName(task), "unload")) return true;
  Workflow* workflow = Task_GetWorkflowHandle(task);
  return workflow && Workflow_GetParentTaskHandleByName(workflow, task, "unload");
}

// Script callbacks forward their payloads to the pages.
void ForwardToPages(void* user, void* payload) { Interop_Execute(user, payload); }

// Consumes the callback passed as user: it is released after the answer is raised, so this must
// run once per callback. With a null result the script still gets "info", as an empty dictionary.
bool AnswerScript(TaskStruct* task, void* user, void* result) {
  auto* callback = static_cast<InteropCallback*>(user);
  void* payload = Dictionary_Create();
  Dictionary_SetStringByKey(payload, "callbackId", Interop_GetCallbackId(callback));
  Dictionary_SetStringByKey(payload, "type", "Task");
  Dictionary_SetStringByKey(payload, "sender", Class_ConvertToInstanceId(task));
  void* info = nullptr;
  Dictionary_AddDictionary(payload, "info", &info, nullptr);
  if (result) Dictionary_Merge(info, result, core::merge_flags::kOverwrite);
  Interop_RaiseCallback(callback, payload);
  Dictionary_Release(&payload);
  Interop_ReleaseCallback(&callback);
  return true;
}

}  // namespace

bool Task_RunSubAction(TaskStruct* task, const char* name, void* user, TaskCompleteCallback callback) {
  return Task_RunSubActionNext(task, name, nullptr, user, callback);
}

bool Task_RunSubActionNext(TaskStruct* task, const char* name, void* info, void* user,
                           TaskCompleteCallback callback) {
  CheckCall(task, name);
  core::CheckPointer(reinterpret_cast<const void*>(callback));
  Task_VerboseLog(task, 1, "Running subaction %s", name);
  void* arguments = Task_GetDictionaryHandle(task);
  const char* text = nullptr;
  void* outcome = nullptr;
  if (Dictionary_GetStringPtrByKey(arguments, name, &text)) {
    // The name is copied because the pointer leads into the arguments, which code run by the
    // subtask call may change.
    const std::string target = text;
    return Task_RunSubTask(task, target.c_str(), nullptr, user, callback);
  }
  if (Dictionary_GetDictionaryByKey(arguments, name, &outcome)) {
    // Works on a copy so that removing "action" leaves the task's own arguments intact. For
    // {"action": "copy", "to": "x"} the task "copy" runs with {"to": "x"} as its extra arguments.
    void* copy = Dictionary_Create();
    Dictionary_Merge(copy, outcome, core::merge_flags::kOverwrite);
    if (Dictionary_GetStringPtrByKey(copy, "action", &text)) {
      const std::string action = text;
      Dictionary_RemoveByKey(copy, "action");
      Task_RunSubTask(task, action.c_str(), copy, user, callback);
      Dictionary_Release(&copy);
      return true;
    }
    Dictionary_Release(&copy);
  }
  // Reached when the key is absent or its dictionary has no "action". Just this path passes info
  // on; a subtask's callback gets the subtask's result.
  callback(task, user, info);
  return true;
}

bool Task_RunSubTask(TaskStruct* task, const char* name, void* extra, void* user, TaskCompleteCallback callback) {
  CheckCall(task, name);
  core::CheckPointer(reinterpret_cast<const void*>(callback));
  Workflow* workflow = Task_GetWorkflowHandle(task);
  // A task outside any workflow has no definitions to create a subtask from.
  std::string expanded = workflow ? Workflow_ExpandString(workflow, name) : WorkflowApp_ExpandString(name);
  // Tested after expansion, so a macro may supply the "?" too. If "clean?" cannot be created the
  // task gets no error, while a missing "clean" adds kTaskErrorMissingSubTask below.
  if (!expanded.empty() && expanded.back() == '?') {
    expanded.pop_back();
    if (!workflow || !Workflow_CanCreateTask(workflow, expanded.c_str())) {
      Task_Log(task, "Skipping subtask %s", expanded.c_str());
      return callback(task, user, nullptr);
    }
  }
  Task_Log(task, "Running subtask %s", expanded.c_str());
  if (Task_HasError(task, kTaskErrorCancelled)) {
    Task_Log(task, "Cancelled subtask %s", expanded.c_str());
    return callback(task, user, nullptr);
  }
  // The cancelled error makes the parent end as cancelled instead of passing for a task whose
  // outcome ran.
  if (WorkflowApp_IsShuttingDown() && !InUnloadChain(task)) {
    Task_Log(task, "Shutdown prevented subtask from running (%s)", expanded.c_str());
    Task_AddError(task, kTaskErrorCancelled);
    return callback(task, user, nullptr);
  }
  if (ChainLevels(task) >= kTaskMaxSubTaskLevels) {
    Task_Log(task, "Subtask %s refused: more than %d tasks in one chain of subtasks", expanded.c_str(),
             kTaskMaxSubTaskLevels);
    Task_AddError(task, kTaskErrorInvalidArg);
    return callback(task, user, nullptr);
  }
  TaskStruct* subtask = nullptr;
  if (!workflow || !Workflow_CreateTask(workflow, expanded.c_str(), extra, task, &subtask)) {
    Task_AddError(task, kTaskErrorMissingSubTask);
    return callback(task, user, nullptr);
  }
  // Set before the start, so that the callback is in place however early the subtask completes.
  Task_SetCompletionCallback(subtask, user, callback);
  Task_Start(subtask);
  return true;
}

bool Task_RunSubActionInterop(TaskStruct* task, const char* name, const char* callbackId) {
  CheckCall(task, name);
  InteropCallback* callback = Interop_AddCallback(callbackId, nullptr, ForwardToPages);
  return Task_RunSubActionNext(task, name, nullptr, callback, AnswerScript);
}

bool Task_SubAction_Null(TaskStruct*, void*, void*) { return true; }

bool Task_SubAction_Complete(TaskStruct* task, void*, void* result) { return Task_Complete(task, result); }
