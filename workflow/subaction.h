#pragma once
// Task outcomes, subactions and subtasks. A definition names under an
// outcome key ("success", "failure", "complete" or a type's own) what runs
// when that outcome happens: a task name, a name ending in "?" (optional),
// or {"action": name, further arguments}. Running an outcome is a subaction;
// a named task runs as a subtask of the running one, outside the workflow's
// scheduler, and its result comes back through the completion callback.
// Main thread only.

#include "workflow/task.h"

// Tasks in one chain of subtasks at most: a deeper subtask is refused, so
// that an outcome naming its own task cannot grow the chain without end.
inline constexpr int kTaskMaxSubTaskLevels = 10000;

// Runs the outcome with no info.
bool Task_RunSubAction(TaskStruct* task, const char* name, void* user, TaskCompleteCallback callback);
// Runs the outcome; when nothing runs the callback gets info at once.
bool Task_RunSubActionNext(TaskStruct* task, const char* name, void* info, void* user,
                           TaskCompleteCallback callback);
// Creates and starts the named task as a subtask; extra (or null) is merged
// over its definition. When none starts the callback gets null at once.
bool Task_RunSubTask(TaskStruct* task, const char* name, void* extra, void* user, TaskCompleteCallback callback);
// Runs the outcome for a script caller: the script callback of that id gets
// {"callbackId", "type": "Task", "sender", "info"} when it has run.
bool Task_RunSubActionInterop(TaskStruct* task, const char* name, const char* callbackId);
// Completion callbacks: one that does nothing, one that completes the task
// with the result as its info.
bool Task_SubAction_Null(TaskStruct* parent, void* user, void* result);
bool Task_SubAction_Complete(TaskStruct* task, void* user, void* result);
