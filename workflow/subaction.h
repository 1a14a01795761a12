#pragma once
// Task outcomes, subactions and subtasks. A definition names under an
// outcome key ("success", "failure", "complete" or a type's own) what runs
// when that outcome happens: a task name, a name ending in "?" (optional),
// or {"action": name, further arguments}. Running an outcome is a subaction;
// a named task runs as a subtask of the running one and its result comes
// back through the completion callback. Main thread only.
//
// This build links the stand-in (subaction_standin.cpp): nothing is run, the
// callback gets the given info at once, and a subtask started by name adds
// "Task_Error_MissingSubTask". The scheduler and workflow documents replace
// it.

#include "workflow/task.h"

// Runs the outcome with no info.
bool Task_RunSubAction(TaskStruct* task, const char* name, void* user, TaskCompleteCallback callback);
// Runs the outcome; when nothing runs the callback gets info.
bool Task_RunSubActionNext(TaskStruct* task, const char* name, void* info, void* user,
                           TaskCompleteCallback callback);
// Creates and starts the named task as a subtask; extra (or null) is merged
// over its definition.
bool Task_RunSubTask(TaskStruct* task, const char* name, void* extra, void* user, TaskCompleteCallback callback);
// Completion callbacks: one that does nothing, one that completes the task
// with the result as its info.
bool Task_SubAction_Null(TaskStruct* parent, void* user, void* result);
bool Task_SubAction_Complete(TaskStruct* task, void* user, void* result);
