// Stand-in for the workflow application until it exists: no application
// macros, never shutting down, and the application-wide task-type list with
// the built-in types.

#include <mutex>

#include "core/expand.h"
#include "core/log.h"
#include "workflow/tasktype.h"
#include "workflow/workflowapp.h"

bool WorkflowApp_ExpandKey(void*, const char*, const char*, std::ostream&) {
  static std::once_flag logged;
  std::call_once(logged, [] { core::LogInfo("Application macros are not available in this build"); });
  return false;
}

std::string WorkflowApp_ExpandString(std::string_view text) {
  return String_Expand(text, nullptr, WorkflowApp_ExpandKey);
}

bool WorkflowApp_IsShuttingDown() { return false; }

bool WorkflowApp_IsVerbose() {
  static const bool verbose = Log_IsVerboseLevel("Workflow", 2);
  return verbose;
}

workflow::TaskTypeList& WorkflowApp_GetTaskTypeList() {
  static workflow::TaskTypeList& list = []() -> workflow::TaskTypeList& {
    auto* made = new workflow::TaskTypeList;  // tasks may outlive static destructors
    TaskTypeList_AddDefaultTasks(made);
    return *made;
  }();
  return list;
}
