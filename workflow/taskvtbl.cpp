// The Task plug-in function table and its three buffer adapters.

#include <cstring>
#include <optional>
#include <string>

#include "core/class.h"
#include "core/str.h"
#include "workflow/subaction.h"
#include "workflow/task.h"
#include "workflow/taskargs.h"
#include "workflow/taskmacro.h"
#include "workflow/tasktype.h"

namespace {

// An absent text or a size of 0 or less gives false and leaves the buffer as it was, while an
// empty text gives true and writes just the NUL. With size 4, "abcdef" arrives as "abc".
bool CopyOut(const std::optional<std::string>& text, char* buffer, int size) {
  if (!text || size <= 0) return false;
  core::CheckPointer(buffer);
  String_CopyLength(buffer, std::string_view(*text), static_cast<size_t>(size));
  return true;
}

// Erases the function's type, so a changed signature still compiles here while callers go on using
// the old one. An overloaded name must be cast to one overload first, as Task_GetBooleanArgument
// is below.
template <typename F>
const void* Slot(F function) {
  return reinterpret_cast<const void*>(function);
}

}  // namespace

bool Task_GetStringArgumentBuffer(TaskStruct* task, const char* name, char* buffer, int size) {
  return CopyOut(Task_GetStringArgument(task, name), buffer, size);
}

bool Task_GetMultiStringArgumentBuffer(TaskStruct* task, const char* name, char* buffer, int size) {
  return CopyOut(Task_GetMultiStringArgument(task, name), buffer, size);
}

// The buffer is both input and output. strnlen stops at size, so text without a NUL is not read
// past the end, and the expansion is complete in its own string before the buffer is overwritten.
bool Task_ExpandBuffer(TaskStruct* task, char* buffer, int size) {
  core::CheckPointer(buffer);
  if (size <= 0) return false;
  const std::string expanded = Task_ExpandString(task, std::string_view(buffer, strnlen(buffer, size)));
  return CopyOut(expanded, buffer, size);
}

// The position is the slot number. The nullptr holds slot 47 so that Task_RunSubActionNext stays
// at 48; dropping an entry would still compile, shifting the later slots and leaving a null at the
// end.
const void* const g_task_vtbl[kTaskVtblSlots] = {
    Slot(Task_SubAction_Null),
    Slot(Task_SubAction_Complete),
    Slot(Task_IsCompleted),
    Slot(Task_IsCancelled),
    Slot(Task_GetType),
    Slot(Task_GetTimeElapsed),
    Slot(Task_GetName),
    Slot(Task_HasArgument),
    Slot(Task_GetArgumentPtr),
    Slot(Task_GetArgumentType),
    Slot(Task_GetStringArgumentBuffer),
    Slot(Task_GetMultiStringArgumentBuffer),
    Slot(static_cast<bool (*)(TaskStruct*, const char*, bool*)>(Task_GetBooleanArgument)),
    Slot(Task_GetNumberArgument),
    Slot(Task_SetStatus),
    Slot(Task_SetStatusString),
    Slot(Task_SetStatusNumber),
    Slot(Task_SetStatusWithDictionary),
    Slot(Task_SetProgress),
    Slot(Task_RunSubAction),
    Slot(Task_RunSubTask),
    Slot(Task_Start),
    Slot(Task_Complete),
    Slot(Task_Cancel),
    Slot(Task_Dump),
    Slot(Task_Log),
    Slot(Task_VerboseLog),
    Slot(Task_ExpandBuffer),
    Slot(Task_LoadFromDictionary),
    Slot(Task_HasError),
    Slot(Task_HasWarning),
    Slot(Task_GetErrorCount),
    Slot(Task_GetWarningCount),
    Slot(Task_AddError),
    Slot(Task_AddErrorFromMap),
    Slot(Task_GetError),
    Slot(Task_AddWarning),
    Slot(Task_GetWarning),
    Slot(Task_ClearErrors),
    Slot(Task_ClearWarnings),
    Slot(Task_SetDelayedCancel),
    Slot(Task_GetDelayedCancel),
    Slot(Task_GetWorkflowHandle),
    Slot(Task_GetDictionaryHandle),
    Slot(Task_GetStatusDictionaryHandle),
    Slot(Task_SetExpandStringCallback),
    Slot(Task_GetExpandStringCallback),
    nullptr,
    Slot(Task_RunSubActionNext),
};
