#pragma once
// The workflow application: the process-wide root of the workflow engine.
// Declared here is what tasks and task types ask of it: its macro resolver,
// whether it is shutting down, its verbose flag and the application-wide
// task-type list.
//
// This build links the stand-in (workflowapp_standin.cpp): its resolver
// resolves nothing, it never shuts down, and it holds the verbose flag and a
// task-type list filled from the default table. The workflow application
// replaces it.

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
