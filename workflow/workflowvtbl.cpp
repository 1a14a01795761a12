// The Workflow plug-in function table.

#include "workflow/workflow.h"

namespace {

// Lets functions of different signatures share one table. The type is lost, so whoever takes a
// slot must cast it back to the exact signature before calling.
template <typename F>
const void* Slot(F function) {
  return reinterpret_cast<const void*>(function);
}

}  // namespace

// A slot is known only by its position, so reordering or removing an entry would make users of the
// table call the wrong function. Add new functions at the end and raise kWorkflowVtblSlots with
// them: a surplus entry does not compile, while a missing one leaves a null slot.
const void* const kGWorkflowVtbl[kWorkflowVtblSlots] = {
    Slot(Workflow_FindTaskByInstanceId),
    Slot(Workflow_FindTaskByName),
    Slot(Workflow_GetParentTaskHandle),
    Slot(Workflow_FindTaskHandler),
    Slot(Workflow_RegisterTaskHandler),
    Slot(Workflow_UnregisterTaskHandler),
    Slot(Workflow_CanCreateTask),
    Slot(Workflow_CreateTask),
    Slot(Workflow_RunTask),
    Slot(Workflow_QueueTask),
    Slot(Workflow_CancelTasks),
    Slot(Workflow_ClearTasks),
    Slot(Workflow_IsTaskRunning),
    Slot(Workflow_IsTaskQueued),
    Slot(Workflow_IsActivated),
    Slot(Workflow_Complete),
    Slot(Workflow_Reset),
    Slot(Workflow_AddMacro),
    Slot(Workflow_ExpandBuffer),
    Slot(Workflow_LoadFile),
    Slot(Workflow_LoadBuffer),
    Slot(Workflow_LoadDictionary),
    Slot(Workflow_RegisterDefaultTasks),
    Slot(Workflow_UnregisterDefaultTasks),
    Slot(Workflow_Log),
    Slot(Workflow_SetExpandStringCallback),
    Slot(Workflow_GetExpandStringCallback),
    Slot(Workflow_GetMacroDictionaryHandle),
    Slot(Workflow_GetDictionaryHandle),
    Slot(Workflow_IsGlobal),
    Slot(Workflow_CreateTaskWithMacros),
    Slot(Workflow_RunTaskWithMacros),
    Slot(Workflow_QueueTaskWithMacros),
};
