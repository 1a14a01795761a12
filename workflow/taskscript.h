#pragma once
// Natives of the QVX.Task script class: each takes the script instance's
// context, which is the task handle, and answers in the form the page reads
// (texts empty when there is none, numbers 0 when absent). The dispatcher
// Task_Invoke is generated from task.api; QVX.ScriptTaskHandler
// (ScriptTaskHandler_Invoke, from scripttaskhandler.api) calls the script
// task registration of tasktype.h directly.

#include <cstdint>
#include <string>

bool TaskScript_IsCompleted(void* task);
bool TaskScript_Log(void* task, const char* message);
bool TaskScript_SetProgress(void* task, double progress);
bool TaskScript_SetStatusString(void* task, const char* name, const char* value);
bool TaskScript_SetStatusNumber(void* task, const char* name, double value);
bool TaskScript_SetStatus(void* task, const char* status);
int64_t TaskScript_GetWarningCount(void* task);
int64_t TaskScript_GetErrorCount(void* task);
// The info is a dictionary, or JSON text the reader has parsed.
bool TaskScript_Complete(void* task, void* info);
bool TaskScript_Cancel(void* task);
bool TaskScript_Start(void* task);
std::string TaskScript_GetName(void* task);
std::string TaskScript_GetType(void* task);
double TaskScript_GetTimeElapsed(void* task);
bool TaskScript_HasWarning(void* task, const char* id);
bool TaskScript_HasError(void* task, const char* id);
bool TaskScript_AddWarning(void* task, const char* message);
bool TaskScript_AddError(void* task, const char* message);
std::string TaskScript_GetError(void* task, int32_t index);
std::string TaskScript_GetWarning(void* task, int32_t index);
bool TaskScript_RunSubAction(void* task, const char* name, const char* callbackId);
bool TaskScript_HasArgument(void* task, const char* name);
std::string TaskScript_GetStringArgument(void* task, const char* name);
bool TaskScript_GetBooleanArgument(void* task, const char* name);
double TaskScript_GetNumberArgument(void* task, const char* name);
bool TaskScript_IsCancelled(void* task);
