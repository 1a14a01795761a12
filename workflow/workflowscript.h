/*
 * Declares a flat set of free functions that keep the workflow types out of the bindings: only
 * void*, plain C types and std::string appear, so a caller needs no workflow header. The
 * WorkflowScript_ group acts on one workflow, while the WorkflowManagerScript_ group hands that
 * workflow to the manager.
 */
#pragma once
// The forms of the workflow and manager operations that the generated
// script bindings call: the instance or handle parameter arrives untyped
// and has already been checked to be a live workflow.

#include <string>

bool WorkflowScript_HasRemoteTask(void* context, const char* instanceId);
bool WorkflowScript_CanCreateTask(void* context, const char* name);
bool WorkflowScript_IsTaskQueued(void* context, const char* name);
bool WorkflowScript_IsActivated(void* context);
bool WorkflowScript_IsTaskRunning(void* context, const char* name);
bool WorkflowScript_IsGlobal(void* context);
bool WorkflowScript_SetStatusString(void* context, const char* key, const char* value);
bool WorkflowScript_AddMacro(void* context, const char* key, const char* value);
// Numbers arrive as double, so whole numbers are exact only up to 2^53: 9007199254740993 would
// arrive as 9007199254740992.
bool WorkflowScript_SetStatusNumber(void* context, const char* key, double value);
bool WorkflowScript_Complete(void* context);
bool WorkflowScript_RunTask(void* context, const char* name);
bool WorkflowScript_SetStatus(void* context, const char* status);
bool WorkflowScript_HasRemoteWorkflow(void* context, const char* instanceId);
bool WorkflowScript_HasTask(void* context, const char* instanceId);
// Returns the text by value, so the caller owns it; unlike the bool functions, it has no separate
// success result.
std::string WorkflowScript_ExpandString(void* context, const char* expand);
bool WorkflowScript_CancelTasks(void* context);
// Both context and macros are void*, so the compiler accepts them swapped; keep the order.
bool WorkflowScript_QueueTaskWithMacros(void* context, const char* name, void* macros);
bool WorkflowScript_RunTaskWithMacros(void* context, const char* name, void* macros);
bool WorkflowScript_AddMacroJSON(void* context, const char* json);
bool WorkflowScript_QueueTask(void* context, const char* name);
bool WorkflowManagerScript_RunTask(void* workflow, const char* name);
bool WorkflowManagerScript_QueueTask(void* workflow, const char* name);
bool WorkflowManagerScript_RunTaskWithMacros(void* workflow, const char* name, void* macros);
bool WorkflowManagerScript_QueueTaskWithMacros(void* workflow, const char* name, void* macros);
bool WorkflowManagerScript_SetTaskAvailability(void* workflow, const char* name, bool available);
bool WorkflowManagerScript_ClearTaskAvailability(void* workflow);
