#pragma once
// The "Queue" and "Aggregate" task types and the queue engine behind them.
// A queue runs its actions (task names of the workflow, each with optional
// extra arguments) one after another as subtasks of its task, reports
// "completeActions", "totalActions" and "progress" as "Task" "Status", and
// completes at the first failure, after the last action, or when its task
// was cancelled between actions. "Queue" takes its actions from "actions";
// "Aggregate" builds them from a document ("url" or "content") whose entries
// name tasks and the arguments to run them with. The "Progress" type drives
// a manual queue itself. Main thread only.

#include <cstdint>

#include "workflow/task.h"

inline constexpr uint32_t kQueueClassId = 0xe5e1b632;
inline constexpr uint32_t kAggregateClassId = 0x52fa7af1;
// The longest nesting key a "target" names after its ".".
inline constexpr int kAggregateNestingKeyMax = 4095;

struct QueueStruct;
struct AggregateStruct;

// Called before each progress report; may add keys to status.
using QueueProgressFunction = bool (*)(QueueStruct* queue, void* user, void* status, int completed, int total);

// Observes "Task" "Start" of the task: the "Queue" type's instance.
QueueStruct* Queue_Create(TaskStruct* task);
// Its owner loads the actions and starts it.
QueueStruct* Queue_CreateManual(TaskStruct* task);
QueueStruct* Queue_AddRef(QueueStruct* queue);
// Clears *queue; the last release stops observing and frees the actions.
int32_t Queue_Release(QueueStruct** queue);
// extra (or null) is copied.
bool Queue_ActionAdd(QueueStruct* queue, const char* name, void* extra);
bool Queue_ActionRemoveAll(QueueStruct* queue);
// One action per string of the task's "actions", expanded.
bool Queue_LoadActions(QueueStruct* queue);
// Queues "Queue" "Start".
bool Queue_Start(QueueStruct* queue);
bool Queue_SetProgressCallback(QueueStruct* queue, void* user, QueueProgressFunction function);
int Queue_GetActionCount(QueueStruct* queue);

AggregateStruct* Aggregate_Create(TaskStruct* task);
AggregateStruct* Aggregate_AddRef(AggregateStruct* aggregate);
int32_t Aggregate_Release(AggregateStruct** aggregate);
