#pragma once
// Macro expansion in a task's context. Every text a task reads from its
// definition is a macro string; the task's resolver lets a key reach into
// the objects around the task through an object path that begins with
// "this" or "workflow" (this.args.url, this.parent.status.progress,
// this.parent:install.name, workflow.status.x), then tries the task's own
// macros and its ancestors', then the workflow's and the application's
// resolvers. A type handler may add an extra resolver for the keys that
// follow a task in a path (this.pid).

#include <ostream>
#include <string>
#include <string_view>

#include "workflow/task.h"

// What an object path reached.
namespace workflow::path_kind {
constexpr int kNone = 0;
constexpr int kWorkflow = 1;
constexpr int kTask = 2;
constexpr int kDictionary = 3;
}  // namespace workflow::path_kind

// Size of the buffer an extra resolver writes its NUL-terminated text into.
inline constexpr int kTaskExpandBufferSize = 8192;

// Answers true when it knows the key and wrote its text into the buffer.
using TaskExpandStringCallback = bool (*)(TaskStruct* task, void* user, const char* key, char* buffer, int size);

std::string Task_ExpandString(TaskStruct* task, std::string_view text);
// Expands every string value in place.
bool Task_ExpandDictionary(TaskStruct* task, void* dictionary);
// The task's key resolver; true when it wrote the value.
bool Task_ExpandKey(TaskStruct* task, const char* key, const char* args, std::ostream& out);
// Walks the object path from the task; kind is one of workflow::path_kind.
bool Task_EvaluatePathToObject(TaskStruct* task, const char* path, int* kind, void** object);
bool Task_SetExpandStringCallback(TaskStruct* task, void* user, TaskExpandStringCallback function);
bool Task_GetExpandStringCallback(TaskStruct* task, void** user, TaskExpandStringCallback* function);
