/*
 * Passes script calls on to the Workflow_ and WorkflowManager_ functions. Each function turns its
 * untyped first argument back into a Workflow pointer, makes one call and returns that call's
 * result unchanged, so failures reach the binding just as the callee reports them. Nothing is
 * stored or checked here, and the functions can be called in any order that the workflow itself
 * accepts. Parameters that a script has no way to supply are filled with nullptr.
 */
#include "workflow/workflowscript.h"

#include "workflow/workflow.h"
#include "workflow/workflowmanager.h"

namespace {
// The cast does no run-time check: the pointer must have been a Workflow* when it became void*, or
// the callee works on the wrong type. Null stays null and is passed on.
Workflow* W(void* handle) { return static_cast<Workflow*>(handle); }
}  // namespace

bool WorkflowScript_HasRemoteTask(void* context, const char* instanceId) { return Workflow_HasRemoteTask(W(context), instanceId); }
bool WorkflowScript_CanCreateTask(void* context, const char* name) { return Workflow_CanCreateTask(W(context), name); }
bool WorkflowScript_IsTaskQueued(void* context, const char* name) { return Workflow_IsTaskQueued(W(context), name); }
bool WorkflowScript_IsActivated(void* context) { return Workflow_IsActivated(W(context)); }
bool WorkflowScript_IsTaskRunning(void* context, const char* name) { return Workflow_IsTaskRunning(W(context), name); }
bool WorkflowScript_IsGlobal(void* context) { return Workflow_IsGlobal(W(context)); }
bool WorkflowScript_SetStatusString(void* context, const char* key, const char* value) { return Workflow_SetStatusString(W(context), key, value); }
bool WorkflowScript_AddMacro(void* context, const char* key, const char* value) { return Workflow_AddMacro(W(context), key, value); }
bool WorkflowScript_SetStatusNumber(void* context, const char* key, double value) { return Workflow_SetStatusNumber(W(context), key, value); }
// The second argument of Workflow_Complete is out of a script's reach, so it is fixed at nullptr
// here.
bool WorkflowScript_Complete(void* context) { return Workflow_Complete(W(context), nullptr); }
// A script gives only the task name; the three trailing arguments are nullptr, as in the queue and
// macro forms below.
bool WorkflowScript_RunTask(void* context, const char* name) { return Workflow_RunTask(W(context), name, nullptr, nullptr, nullptr); }
bool WorkflowScript_SetStatus(void* context, const char* status) { return Workflow_SetStatus(W(context), status); }
bool WorkflowScript_HasRemoteWorkflow(void* context, const char* instanceId) { return Workflow_HasRemoteWorkflow(W(context), instanceId); }
bool WorkflowScript_HasTask(void* context, const char* instanceId) { return Workflow_HasTask(W(context), instanceId); }
std::string WorkflowScript_ExpandString(void* context, const char* expand) { return Workflow_ExpandString(W(context), expand); }
bool WorkflowScript_CancelTasks(void* context) { return Workflow_CancelTasks(W(context)); }
// Only the context goes through W. The macros handle stays void* because the callee takes it
// untyped, so no type is checked on the way.
bool WorkflowScript_QueueTaskWithMacros(void* context, const char* name, void* macros) { return Workflow_QueueTaskWithMacros(W(context), name, macros, nullptr, nullptr, nullptr); }
bool WorkflowScript_RunTaskWithMacros(void* context, const char* name, void* macros) { return Workflow_RunTaskWithMacros(W(context), name, macros, nullptr, nullptr, nullptr); }
bool WorkflowScript_AddMacroJSON(void* context, const char* json) { return Workflow_AddMacroJSON(W(context), json); }
bool WorkflowScript_QueueTask(void* context, const char* name) { return Workflow_QueueTask(W(context), name, nullptr, nullptr, nullptr); }
// From here on the calls go to the manager, with the workflow as an argument. These take no
// trailing optional arguments, so there is nothing to fill with nullptr.
bool WorkflowManagerScript_RunTask(void* workflow, const char* name) { return WorkflowManager_RunTask(W(workflow), name); }
bool WorkflowManagerScript_QueueTask(void* workflow, const char* name) { return WorkflowManager_QueueTask(W(workflow), name); }
bool WorkflowManagerScript_RunTaskWithMacros(void* workflow, const char* name, void* macros) { return WorkflowManager_RunTaskWithMacros(W(workflow), name, macros); }
bool WorkflowManagerScript_QueueTaskWithMacros(void* workflow, const char* name, void* macros) { return WorkflowManager_QueueTaskWithMacros(W(workflow), name, macros); }
bool WorkflowManagerScript_SetTaskAvailability(void* workflow, const char* name, bool available) { return WorkflowManager_SetTaskAvailability(W(workflow), name, available); }
bool WorkflowManagerScript_ClearTaskAvailability(void* workflow) { return WorkflowManager_ClearTaskAvailability(W(workflow)); }
