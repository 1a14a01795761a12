#pragma once
// The workflow application: the process-wide root of the workflow engine.
// Declared here is what tasks, workflows and task types ask of it: its macro
// resolver, whether it is shutting down, its verbose flag, the
// application-wide task-type list, which workflow a task belongs to, and the
// path to remove at exit.
//
// This build links the stand-in (workflowapp_standin.cpp): its resolver
// resolves nothing, it never shuts down, it holds the verbose flag and a
// task-type list filled from the default table, it tracks no task (every
// membership query answers false) and it only stores the implode path. The
// workflow application replaces it.

#include <ostream>
#include <string>
#include <string_view>

namespace workflow {
class TaskTypeList;
}

// The last resolver of every task and workflow expansion.
bool WorkflowApp_ExpandKey(void* user, const char* key, const char* args, std::ostream& out);
std::string WorkflowApp_ExpandString(std::string_view text);
bool WorkflowApp_IsShuttingDown();
bool WorkflowApp_IsVerbose();
workflow::TaskTypeList& WorkflowApp_GetTaskTypeList();

// Whether the task (instance id) belongs to the workflow (instance id); with
// traverse also through the workflow runs that loaded its workflow.
bool WorkflowApp_IsTaskInWorkflow(const char* taskId, const char* workflowId, bool traverse);
// Whether the inner workflow is the outer one or was loaded, run by run, by a
// task of it.
bool WorkflowApp_IsWorkflowInWorkflow(const char* innerId, const char* outerId);

// The path removed when the application exits.
bool WorkflowApp_SetImplodePath(const char* path);
std::string WorkflowApp_GetImplodePath();
// Records the program's own file; false when it does not exist.
bool WorkflowApp_Implode();
