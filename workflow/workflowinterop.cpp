/*
 * Connects script class names to the native functions that serve them. Workflow and Task objects
 * are bound to a live instance named by the id buffer, and the reference taken then is held in the
 * context until the release function runs. The other classes have no context; for the manager and
 * the application the id buffer works the other way and receives their instance id.
 */
#include "workflow/workflowinterop.h"

#include <cstring>

#include "build/workflow/_scripttaskhandler.h"
#include "build/workflow/_task.h"
#include "build/workflow/_workflow.h"
#include "build/workflow/_workflowapp.h"
#include "build/workflow/_workflowmanager.h"
#include "core/class.h"
#include "core/interop.h"
#include "core/log.h"
#include "core/str.h"
#include "workflow/task.h"
#include "workflow/workflow.h"
#include "workflow/workflowapp.h"
#include "workflow/workflowmanager.h"

namespace {

// The context is cleared before the release, so a second call finds null and answers 0 instead of
// releasing again.
int ReleaseWorkflow(void** context) {
  auto* workflow = static_cast<Workflow*>(*context);
  *context = nullptr;
  return workflow ? Workflow_Release(&workflow) : 0;
}

int ReleaseTask(void** context) {
  auto* task = static_cast<TaskStruct*>(*context);
  *context = nullptr;
  return task ? Task_Release(&task) : 0;
}

// The live object the id names, with a reference; null (logged) otherwise.
void* Bind(const char* id, const char* className, bool (*valid)(const void*), uint32_t classId) {
  // An empty id is refused without a log line; only an id that fails to name a live object of the
  // class is logged.
  if (!id || !id[0]) return nullptr;
  void* handle = Class_AcquireFromInstanceId(id, classId);
  if (!handle || !valid(handle)) {
    Log_PrintInt(core::log_level::kDebug, __FILE__, __LINE__, 0, "Instance %s is not a type of %s", id, className);
    // An object that was acquired but is not valid must give its reference back here, as the
    // caller sees only null.
    if (handle) Class_Release(&handle);
    return nullptr;
  }
  return handle;
}

void CopyId(char* idBuffer, int idSize, const char* id) {
  if (idBuffer && idSize > 0) String_CopyLength(idBuffer, id, static_cast<size_t>(idSize));
}

}  // namespace

bool WorkflowInterop_CreateInstance(const char* className, char* idBuffer, int idSize, void*, InteropExecuteFunction,
                                    InteropInvokeFunction* invoke, InteropReleaseFunction* release,
                                    InteropProcessFunction* process, void** context) {
  // Comes before the branches, which then overwrite just the outputs they need.
  Interop_BeginCreateInstance(className, invoke, release, process, context);
  if (std::strcmp(className, "QVX.Workflow") == 0) {
    void* workflow = Bind(idBuffer, className, Workflow_ValidHandle, kWorkflowClassId);
    if (!workflow) return false;
    *invoke = Workflow_Invoke;
    *release = ReleaseWorkflow;
    *context = workflow;
    return true;
  }
  if (std::strcmp(className, "QVX.Task") == 0) {
    void* task = Bind(idBuffer, className, Task_ValidHandle, kTaskClassId);
    if (!task) return false;
    *invoke = Task_Invoke;
    *release = ReleaseTask;
    *context = task;
    return true;
  }
  // Only the invoke function is set: there is no instance to hold, and the id buffer is not
  // touched.
  if (std::strcmp(className, "QVX.ScriptTaskHandler") == 0) {
    *invoke = ScriptTaskHandler_Invoke;
    return true;
  }
  if (std::strcmp(className, "QVX.WorkflowManager") == 0) {
    *invoke = WorkflowManager_Invoke;
    CopyId(idBuffer, idSize, WorkflowManager_GetInstanceId());
    return true;
  }
  // Two names for the same application object.
  if (std::strcmp(className, "QVX.WorkflowApp") == 0 || std::strcmp(className, "QVX.App") == 0) {
    *invoke = WorkflowApp_Invoke;
    CopyId(idBuffer, idSize, WorkflowApp_GetInstanceId());
    return true;
  }
  return false;
}
