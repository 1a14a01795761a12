#pragma once
// Workflows: one loaded workflow document with the machinery that runs its
// tasks. Declared here is what a task asks of its workflow: its macros, its
// ancestors by name and its status dictionary.
//
// This build links the stand-in (workflow_standin.cpp), which answers as for
// a task without a workflow: macros go to the application's resolver, an
// ancestor is found through the tasks' own parent links, and there is no
// workflow status. The workflow object replaces it.

#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>

struct Workflow;
struct TaskStruct;

inline constexpr uint32_t kWorkflowClassId = 0x4b2c3068;

// Expands the text with the workflow's macros, then the application's.
std::string Workflow_ExpandString(Workflow* workflow, std::string_view text);
// The workflow's key resolver; true when it wrote the value.
bool Workflow_ExpandKey(Workflow* workflow, const char* key, const char* args, std::ostream& out);
// The nearest ancestor of the task (starting with its parent) of that name,
// without case; null when there is none.
TaskStruct* Workflow_GetParentTaskHandleByName(Workflow* workflow, TaskStruct* task, const char* name);
// The workflow keeps ownership; null when it has none.
void* Workflow_GetStatusDictionaryHandle(Workflow* workflow);
