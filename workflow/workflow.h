#pragma once
// Workflows: one loaded workflow document (a YAML or JSON mapping of task
// names to task definitions) with the machinery that runs its tasks. A
// workflow turns a name into a live task bound to its type, runs tasks one
// after another (queued) or at once (run) through its scheduler, keeps the
// tree of the tasks it created, resolves macros for everything expanded in
// it, and reports through "Workflow" and "WorkflowEvent" notifications whose
// sender is the workflow's instance id.
//
// Plug-ins that hold only the handle call the API through kGWorkflowVtbl,
// whose address follows the handle header. Main thread only.

#include <cstdarg>
#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>

#include "core/log.h"

struct Workflow;
struct TaskStruct;
struct ITask;
struct CertStoreTable;

inline constexpr uint32_t kWorkflowClassId = 0x4b2c3068;
inline constexpr uint32_t kWorkflowScheduleClassWord = 0x37688b5d;
// Size of the buffer a macro resolver writes its NUL-terminated text into.
inline constexpr int kWorkflowExpandBufferSize = 8192;

// Called when a scheduled task has completed, with the "WorkflowEvent"
// "Complete" result.
using WorkflowCompleteFunction = bool (*)(Workflow* workflow, void* user, void* result);
// Asked for a macro key the workflow's own macros do not hold; true when it
// wrote the value into the buffer.
using WorkflowExpandStringFunction = bool (*)(void* user, const char* key, const char* args, char* buffer, int size);

// Handle and properties.
Workflow* Workflow_Create();
Workflow* Workflow_AddRef(Workflow* workflow);
// Clears *workflow; the last release destroys it.
int32_t Workflow_Release(Workflow** workflow);
// Never aborts.
bool Workflow_ValidHandle(const void* pointer);
bool Workflow_IsGlobal(Workflow* workflow);
bool Workflow_SetGlobal(Workflow* workflow, bool global);
// The task of the workflow run that owns this workflow (not owned).
bool Workflow_SetTaskHandle(Workflow* workflow, TaskStruct* task);
// The workflow keeps ownership of these.
void* Workflow_GetDictionaryHandle(Workflow* workflow);
void* Workflow_GetMacroDictionaryHandle(Workflow* workflow);
void* Workflow_GetStatusDictionaryHandle(Workflow* workflow);
void* Workflow_GetAnalyticsDictionaryHandle(Workflow* workflow);
bool Workflow_Log(Workflow* workflow, const char* format, ...) __attribute__((format(printf, 2, 3)));
bool Workflow_VLog(Workflow* workflow, const char* format, va_list args) __attribute__((format(printf, 2, 0)));
bool Workflow_VerboseLog(Workflow* workflow, int level, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
// A null function silences the workflow; the default writes debug lines.
bool Workflow_SetLogCallback(Workflow* workflow, void* user, LogPrintFunction function);
// Empties the definitions, the macros, the scheduler (without callbacks), the
// task list and the own task types.
bool Workflow_Reset(Workflow* workflow);

// Documents. A parse failure returns false and changes nothing.
// JSON when the extension is "json" (any case), else YAML; merges over the
// definitions and sets the macros "workflowPath" and "workflowDirectory".
bool Workflow_LoadFile(Workflow* workflow, const char* path);
// JSON when the first non-blank character is '{', else YAML; replaces the
// definitions unless append.
bool Workflow_LoadBuffer(Workflow* workflow, const char* text, int length, bool append);
bool Workflow_LoadDictionary(Workflow* workflow, void* dictionary, bool append);

// Task types of this workflow alone, searched before the application's.
bool Workflow_FindTaskHandler(Workflow* workflow, const char* typeName, const ITask** record);
bool Workflow_RegisterTaskHandler(Workflow* workflow, const ITask* record);
// Also removes the workflow's tasks bound to the record.
bool Workflow_UnregisterTaskHandler(Workflow* workflow, const ITask* record);
bool Workflow_RegisterDefaultTasks(Workflow* workflow);
bool Workflow_UnregisterDefaultTasks(Workflow* workflow);
// Fire "Workflow" "RegisterTaskHandlers" / "UnregisterTaskHandlers", which
// observers answer by registering their types on this workflow.
bool Workflow_RegisterCustomTasks(Workflow* workflow, TaskStruct* owner);
bool Workflow_UnregisterCustomTasks(Workflow* workflow);

// The named certificate stores this workflow's tasks loaded, searched
// after the process-wide table; owned by the workflow, made on first use.
CertStoreTable* Workflow_GetCertStoreTableHandle(Workflow* workflow);

// Tasks.
// Whether the definitions hold the name (with case).
bool Workflow_CanCreateTask(Workflow* workflow, const char* name);
// The first member of the comma-separated list (blanks trimmed) that can be
// created; empty when none.
std::string Workflow_GetFirstCreatableTask(Workflow* workflow, const char* list);
// Creates and binds a task without starting it; extra (or null) is merged
// over its definition. The workflow holds the task; *task is not a
// reference of the caller's.
bool Workflow_CreateTask(Workflow* workflow, const char* name, void* extra, TaskStruct* parent, TaskStruct** task);
bool Workflow_CreateTaskWithMacros(Workflow* workflow, const char* name, void* extra, void* macros,
                                   TaskStruct* parent, TaskStruct** task);
// Starts the task on the next pass, beside whatever runs.
bool Workflow_RunTask(Workflow* workflow, const char* name, TaskStruct* parent, void* user,
                      WorkflowCompleteFunction function);
bool Workflow_RunTaskWithMacros(Workflow* workflow, const char* name, void* macros, TaskStruct* parent, void* user,
                                WorkflowCompleteFunction function);
// Starts the task once the workflow's running queued task has completed.
bool Workflow_QueueTask(Workflow* workflow, const char* name, TaskStruct* parent, void* user,
                        WorkflowCompleteFunction function);
bool Workflow_QueueTaskWithMacros(Workflow* workflow, const char* name, void* macros, TaskStruct* parent,
                                  void* user, WorkflowCompleteFunction function);
// Whether the scheduler lists the name, waiting or running.
bool Workflow_IsTaskQueued(Workflow* workflow, const char* name);
// Whether the first task of that name (without case) has not completed.
bool Workflow_IsTaskRunning(Workflow* workflow, const char* name);
bool Workflow_IsActivated(Workflow* workflow);
bool Workflow_FindTaskByName(Workflow* workflow, const char* name, TaskStruct** task);
bool Workflow_FindTaskByInstanceId(Workflow* workflow, const char* instanceId, TaskStruct** task);
TaskStruct* Workflow_GetParentTaskHandle(Workflow* workflow, TaskStruct* task);
// The nearest ancestor of the task (starting with its parent) of that name,
// without case; null when there is none.
TaskStruct* Workflow_GetParentTaskHandleByName(Workflow* workflow, TaskStruct* task, const char* name);
// The top ancestor (the task itself without parent); null when the task is
// not the workflow's.
TaskStruct* Workflow_GetRootTaskHandle(Workflow* workflow, TaskStruct* task);
bool Workflow_HasTask(Workflow* workflow, const char* taskId);
bool Workflow_HasRemoteTask(Workflow* workflow, const char* taskId);
bool Workflow_HasRemoteWorkflow(Workflow* workflow, const char* workflowId);
// Cancels the leaf tasks; false (cancelling only script-typed leaves below
// it) while a "load" or "unload" task runs.
bool Workflow_CancelTasks(Workflow* workflow);
bool Workflow_ClearTasks(Workflow* workflow);
// Removes the task and all its descendants from the task list.
bool Workflow_ClearTasksByHandle(Workflow* workflow, TaskStruct* task);

// Status, errors and completion: each fires "Workflow" "Status".
bool Workflow_SetStatus(Workflow* workflow, const char* text);
bool Workflow_SetStatusString(Workflow* workflow, const char* key, const char* text);
bool Workflow_SetStatusNumber(Workflow* workflow, const char* key, double value);
bool Workflow_SetStatusWithDictionary(Workflow* workflow, void* status);
bool Workflow_AddError(Workflow* workflow, const char* id);
bool Workflow_ClearErrors(Workflow* workflow);
// Queues "Workflow" "Complete" with a copy of the info.
bool Workflow_Complete(Workflow* workflow, void* info);

// Macros (keys without case).
bool Workflow_AddMacro(Workflow* workflow, const char* key, const char* value);
// Every top-level text value of a JSON object; true when one was added.
bool Workflow_AddMacroJSON(Workflow* workflow, const char* json);
// The workflow's key resolver; true when it wrote the value.
bool Workflow_ExpandKey(Workflow* workflow, const char* key, const char* args, std::ostream& out);
std::string Workflow_ExpandString(Workflow* workflow, std::string_view text);
// Expands the buffer's text in place; true when the result fits.
bool Workflow_ExpandBuffer(Workflow* workflow, char* buffer, int size);
bool Workflow_SetExpandStringCallback(Workflow* workflow, void* user, WorkflowExpandStringFunction function);
bool Workflow_GetExpandStringCallback(Workflow* workflow, void** user, WorkflowExpandStringFunction* function);

// The plug-in function table stored in every workflow. The slot order is part
// of the plug-in interface: never move or reuse a slot.
//  0 Workflow_FindTaskByInstanceId   1 Workflow_FindTaskByName
//  2 Workflow_GetParentTaskHandle    3 Workflow_FindTaskHandler
//  4 Workflow_RegisterTaskHandler    5 Workflow_UnregisterTaskHandler
//  6 Workflow_CanCreateTask          7 Workflow_CreateTask
//  8 Workflow_RunTask                9 Workflow_QueueTask
// 10 Workflow_CancelTasks           11 Workflow_ClearTasks
// 12 Workflow_IsTaskRunning         13 Workflow_IsTaskQueued
// 14 Workflow_IsActivated           15 Workflow_Complete
// 16 Workflow_Reset                 17 Workflow_AddMacro
// 18 Workflow_ExpandBuffer          19 Workflow_LoadFile
// 20 Workflow_LoadBuffer            21 Workflow_LoadDictionary
// 22 Workflow_RegisterDefaultTasks  23 Workflow_UnregisterDefaultTasks
// 24 Workflow_Log                   25 Workflow_SetExpandStringCallback
// 26 Workflow_GetExpandStringCallback 27 Workflow_GetMacroDictionaryHandle
// 28 Workflow_GetDictionaryHandle   29 Workflow_IsGlobal
// 30 Workflow_CreateTaskWithMacros  31 Workflow_RunTaskWithMacros
// 32 Workflow_QueueTaskWithMacros
inline constexpr int kWorkflowVtblSlots = 33;
extern const void* const kGWorkflowVtbl[kWorkflowVtblSlots];
