#pragma once
// Typed readers of a task's arguments (its merged definition). Every reader
// that returns a value expands its macros in the task's context, so that a
// definition may put a macro wherever a value is expected; only the raw
// reader does not. No reader fails loudly: an absent, ill-typed or
// undecodable argument gives an empty result or false, and the type handler
// reports "Task_Error_MissingArg" or "Task_Error_InvalidArg" itself.
//
// The readers take no lock: the arguments are complete once the task is
// bound and do not change while it runs.

#include <optional>
#include <string>

#include "workflow/task.h"

// (user, expanded key, the container of the item, the value item).
using TaskKeyValueFunction = bool (*)(void* user, const char* key, void* container, void* item);

bool Task_HasArgument(TaskStruct* task, const char* name);
// A Dictionary item kind (core::dictionary_kind); kUnknown when absent.
int Task_GetArgumentType(TaskStruct* task, const char* name);
// The raw text, owned by the arguments; false when absent or without text.
bool Task_GetArgumentPtr(TaskStruct* task, const char* name, const char** text);
std::optional<std::string> Task_GetStringArgument(TaskStruct* task, const char* name);
// A list reads as each entry in double quotes followed by a blank, escaped
// so that the command-line scanner gives back exactly the entries; anything
// else as Task_GetStringArgument.
std::optional<std::string> Task_GetMultiStringArgument(TaskStruct* task, const char* name);
// Whether the argument decoded as a boolean; *value false otherwise.
bool Task_GetBooleanArgument(TaskStruct* task, const char* name, bool* value);
bool Task_GetBooleanArgument(TaskStruct* task, const char* name, bool defaultValue);
// A number item's value, or whether the expanded text is a plain decimal
// number; *value 0 otherwise.
bool Task_GetNumberArgument(TaskStruct* task, const char* name, double* value);
// Merges a dictionary argument, a list (as one unnamed item) or JSON text
// into the target.
bool Task_GetDictionaryArgument(TaskStruct* task, const char* name, void* target);
// "keyValuePairs", or both "key" and "value".
bool Task_HasKeyValuePairs(TaskStruct* task);
// Calls function for each pair, values unexpanded; true when a call did.
bool Task_EnumerateKeyValuePairs(TaskStruct* task, void* user, TaskKeyValueFunction function);
