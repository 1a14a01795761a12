// Stand-in for what a task asks of its workflow, until workflow objects
// exist: answered as for a task without a workflow.

#include "core/class.h"
#include "core/log.h"
#include "core/str.h"
#include "workflow/task.h"
#include "workflow/workflow.h"
#include "workflow/workflowapp.h"

std::string Workflow_ExpandString(Workflow* workflow, std::string_view text) {
  core::CheckHandle(workflow, kWorkflowClassId);
  return WorkflowApp_ExpandString(text);
}

bool Workflow_ExpandKey(Workflow* workflow, const char* key, const char* args, std::ostream& out) {
  core::CheckHandle(workflow, kWorkflowClassId);
  return WorkflowApp_ExpandKey(nullptr, key, args, out);
}

TaskStruct* Workflow_GetParentTaskHandleByName(Workflow* workflow, TaskStruct* task, const char* name) {
  core::CheckHandle(workflow, kWorkflowClassId);
  core::CheckPointer(name);
  // The tasks' own parent links stand in for the workflow's task tree.
  for (TaskStruct* parent = Task_GetParentTaskHandle(task); parent; parent = Task_GetParentTaskHandle(parent))
    if (String_CompareWithoutCase(Task_GetName(parent), name)) return parent;
  return nullptr;
}

void* Workflow_GetStatusDictionaryHandle(Workflow* workflow) {
  core::CheckHandle(workflow, kWorkflowClassId);
  core::LogWarning("Workflow status is not available in this build");
  return nullptr;
}
