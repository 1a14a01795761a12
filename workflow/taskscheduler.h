#pragma once
// The task scheduler of a workflow: an ordered list of named items, each
// standing for a task the workflow is to create and start, with a limit on
// how many items may be active at once. The scheduler creates no task: it
// picks the next startable ready item, keeps the counts and tells its owner
// through callbacks when an item starts and ends and when it becomes busy or
// idle.
//
// An item's delay decides whether the limit applies: -1 exempts it, 0 makes
// it count against the limit, a positive value is a deadline in whole
// seconds of the monotonic clock after which it is exempt. Main thread only;
// there is no lock.

#include <cstdint>

struct TaskScheduler;
struct TaskSchedulerItem;
struct TaskStruct;
struct Workflow;

inline constexpr uint32_t kTaskSchedulerClassId = 0x1f64adf1;
inline constexpr uint32_t kTaskSchedulerItemClassWord = 0xdeaa7041;

// Called when the scheduler goes from idle to busy, or from busy to idle.
using TaskSchedulerCallback = bool (*)(TaskScheduler* scheduler, void* user);
using TaskSchedulerItemStartCallback = bool (*)(TaskScheduler* scheduler, TaskSchedulerItem* item, void* user);
using TaskSchedulerItemCompleteCallback = bool (*)(TaskScheduler* scheduler, TaskSchedulerItem* item, void* user,
                                                   void* result);

// A new scheduler without a limit, with one reference.
TaskScheduler* TaskScheduler_Create();
TaskScheduler* TaskScheduler_AddRef(TaskScheduler* scheduler);
// Clears *scheduler; the last release frees the items without callbacks.
int32_t TaskScheduler_Release(TaskScheduler** scheduler);

// Appends an item that is not yet ready; macros (or null) are copied.
TaskSchedulerItem* TaskScheduler_AddItemWithDelay(TaskScheduler* scheduler, const char* name, int32_t delay,
                                                  TaskStruct* parent, void* macros);
bool TaskScheduler_ItemSetWorkflowHandle(TaskScheduler* scheduler, TaskSchedulerItem* item, Workflow* workflow);
bool TaskScheduler_ItemSetStartCallback(TaskScheduler* scheduler, TaskSchedulerItem* item, void* user,
                                        TaskSchedulerItemStartCallback function);
bool TaskScheduler_ItemSetCompleteCallback(TaskScheduler* scheduler, TaskSchedulerItem* item, void* user,
                                           TaskSchedulerItemCompleteCallback function);
// Once per item; the first ready item of an idle scheduler activates it.
bool TaskScheduler_SetItemReady(TaskScheduler* scheduler, TaskSchedulerItem* item);
// Starts at most one item: the first ready one that the limit allows.
TaskSchedulerItem* TaskScheduler_StartNextReadyItem(TaskScheduler* scheduler);
// Ends the item (started or only ready), calls its complete callback and
// frees it.
bool TaskScheduler_CompleteItem(TaskScheduler* scheduler, TaskSchedulerItem* item, void* result);
// Case-sensitive; sees items in every state.
bool TaskScheduler_HasItem(TaskScheduler* scheduler, const char* name);
int TaskScheduler_GetItemCount(TaskScheduler* scheduler);
int TaskScheduler_GetActiveCount(TaskScheduler* scheduler);
// -1: no limit.
bool TaskScheduler_SetMaxActive(TaskScheduler* scheduler, int32_t maxActive);
bool TaskScheduler_SetActivateCallback(TaskScheduler* scheduler, void* user, TaskSchedulerCallback function);
bool TaskScheduler_SetDeactivateCallback(TaskScheduler* scheduler, void* user, TaskSchedulerCallback function);
// Frees every item without calling a callback; the counts stay as they are.
bool TaskScheduler_Reset(TaskScheduler* scheduler);

// Item accessors; the scheduler argument is not used.
const char* TaskScheduler_ItemGetName(TaskScheduler* scheduler, TaskSchedulerItem* item);
double TaskScheduler_ItemGetStartTime(TaskScheduler* scheduler, TaskSchedulerItem* item);
double TaskScheduler_ItemGetEndTime(TaskScheduler* scheduler, TaskSchedulerItem* item);
TaskStruct* TaskScheduler_ItemGetParentTaskHandle(TaskScheduler* scheduler, TaskSchedulerItem* item);
// The item's copy of the macros, or null.
void* TaskScheduler_ItemGetMacroDictionaryHandle(TaskScheduler* scheduler, TaskSchedulerItem* item);
Workflow* TaskScheduler_ItemGetWorkflowHandle(TaskScheduler* scheduler, TaskSchedulerItem* item);
