/*
 * Forwards script calls to the task functions, taking the task as an untyped pointer. Every
 * wrapper passes that pointer through AsTask before using it, and results go back as plain
 * numbers, flags or strings. Optional values are flattened into defaults on the way, so a script
 * sees an empty string, false or zero instead of a missing value.
 */
#include "workflow/taskscript.h"

#include "core/class.h"
#include "workflow/subaction.h"
#include "workflow/task.h"
#include "workflow/taskargs.h"

namespace {

// The interop provider hands over live task handles only; anything else
// ends the process.
TaskStruct* AsTask(void* context) {
  // Must come before the cast, since a void pointer carries no type that the compiler could check.
  core::CheckHandle(context, kTaskClassId);
  return static_cast<TaskStruct*>(context);
}

}  // namespace

bool TaskScript_IsCompleted(void* task) { return Task_IsCompleted(AsTask(task)); }
bool TaskScript_Log(void* task, const char* message) { return Task_LogInterop(AsTask(task), message); }
bool TaskScript_SetProgress(void* task, double progress) { return Task_SetProgress(AsTask(task), progress); }

bool TaskScript_SetStatusString(void* task, const char* name, const char* value) {
  return Task_SetStatusString(AsTask(task), name, value);
}

bool TaskScript_SetStatusNumber(void* task, const char* name, double value) {
  return Task_SetStatusNumber(AsTask(task), name, value);
}

bool TaskScript_SetStatus(void* task, const char* status) { return Task_SetStatus(AsTask(task), status); }
int64_t TaskScript_GetWarningCount(void* task) { return Task_GetWarningCount(AsTask(task)); }
int64_t TaskScript_GetErrorCount(void* task) { return Task_GetErrorCount(AsTask(task)); }
bool TaskScript_Complete(void* task, void* info) { return Task_Complete(AsTask(task), info); }
bool TaskScript_Cancel(void* task) { return Task_Cancel(AsTask(task)); }
bool TaskScript_Start(void* task) { return Task_Start(AsTask(task)); }
std::string TaskScript_GetName(void* task) { return Task_GetName(AsTask(task)); }
std::string TaskScript_GetType(void* task) { return Task_GetType(AsTask(task)); }
double TaskScript_GetTimeElapsed(void* task) { return Task_GetTimeElapsed(AsTask(task)); }
bool TaskScript_HasWarning(void* task, const char* id) { return Task_HasWarning(AsTask(task), id); }
bool TaskScript_HasError(void* task, const char* id) { return Task_HasError(AsTask(task), id); }
bool TaskScript_AddWarning(void* task, const char* message) { return Task_AddWarning(AsTask(task), message); }
bool TaskScript_AddError(void* task, const char* message) { return Task_AddError(AsTask(task), message); }

std::string TaskScript_GetError(void* task, int32_t index) {
  // An index without an error yields an empty string, which looks the same as an error whose text
  // is empty.
  return Task_GetError(AsTask(task), index).value_or(std::string());
}

std::string TaskScript_GetWarning(void* task, int32_t index) {
  return Task_GetWarning(AsTask(task), index).value_or(std::string());
}

bool TaskScript_RunSubAction(void* task, const char* name, const char* callbackId) {
  return Task_RunSubActionInterop(AsTask(task), name, callbackId);
}

bool TaskScript_HasArgument(void* task, const char* name) { return Task_HasArgument(AsTask(task), name); }

std::string TaskScript_GetStringArgument(void* task, const char* name) {
  // An absent argument and an empty one both read as an empty string; TaskScript_HasArgument is
  // the way to ask whether the name was given.
  return Task_GetStringArgument(AsTask(task), name).value_or(std::string());
}

bool TaskScript_GetBooleanArgument(void* task, const char* name) {
  // The default is false, so an argument left out reads like one set to false.
  return Task_GetBooleanArgument(AsTask(task), name, false);
}

double TaskScript_GetNumberArgument(void* task, const char* name) {
  // The result of the lookup is not passed on, so this initial zero is what the script gets when
  // the lookup writes no number.
  double value = 0;
  Task_GetNumberArgument(AsTask(task), name, &value);
  return value;
}

bool TaskScript_IsCancelled(void* task) { return Task_IsCancelled(AsTask(task)); }
