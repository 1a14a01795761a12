#pragma once
// The workflow manager: the process-wide director of the loaded workflows.
// Pages add workflows through it and ask it to run their lifecycle tasks
// ("state", "install", "update", "repair", "uninstall", "launch", ...). It
// decides whether such a task starts now or waits in its queue (limits on
// running tasks, dependencies served first), keeps per workflow the tasks
// that may be offered next (availability), averages the progress of the
// running tasks, re-runs "state" on a timer, drives a workflow through load,
// state or start, and unload, keeps the system awake while tasks run, and
// reports to pages as "WorkflowManager" notifications ("Status" above all).
//
// One static manager per process; the host calls WorkflowManager_Init after
// the workflow application, WorkflowManager_Process on every pass of its
// main loop and WorkflowManager_Remove at shutdown. Main thread only.

#include <cstdint>

#include "core/interop.h"

struct Workflow;
struct DependencyChain;

inline constexpr uint32_t kWorkflowManagerClassId = 0xa36e5270;

using WorkflowManagerWillLoadFunction = bool (*)(const char* url, void* user);

// Host.
bool WorkflowManager_Init();
bool WorkflowManager_Process();
bool WorkflowManager_Remove();
bool WorkflowManager_SetWillLoadCallback(void* user, WorkflowManagerWillLoadFunction function);
// The function is called once with the "Workflow" payload when the run of
// the added workflow has started.
bool WorkflowManager_Add(const char* url, void* user, InteropCallbackFunction function);
const char* WorkflowManager_GetInstanceId();

// Pages. The arguments are the run's (a "url", or "content" when unsecure
// workflows are allowed; "id", "dependencies", ...).
bool WorkflowManager_AddInterop(void* arguments, const char* callbackId);
bool WorkflowManager_UnloadInterop(const char* callbackId);
// Directly on the workflow, outside the queue and its limits.
bool WorkflowManager_RunTask(Workflow* workflow, const char* name);
bool WorkflowManager_RunTaskWithMacros(Workflow* workflow, const char* name, void* macros);
// text: one name, or a comma-separated list of which the first the workflow
// defines is taken. False while unloading, when none is defined, or when
// the task already runs there.
bool WorkflowManager_QueueTask(Workflow* workflow, const char* text);
bool WorkflowManager_QueueTaskWithMacros(Workflow* workflow, const char* text, void* macros);

// Availability.
bool WorkflowManager_SetTaskAvailability(Workflow* workflow, const char* name, bool available);
bool WorkflowManager_SetTaskAvailabilityInterop(Workflow* workflow, const char* name, bool available);
bool WorkflowManager_ClearTaskAvailability(Workflow* workflow);
bool WorkflowManager_QueueAvailableTasks(const char* name);
bool WorkflowManager_QueueAvailableTasksByWorkflow(const char* name, const char* workflowId);
// Copies of the workflow's availability as JSON ("null" for none, "" when
// the workflow has no entry).
bool WorkflowManager_GetTaskAvailabilityJSON(const char* workflowId, char* out, int size);

// Dependencies.
bool WorkflowManager_AddDependency(const char* id, const char* dependencyId);
DependencyChain* WorkflowManager_GetDependencyChain();

// Settings.
bool WorkflowManager_SetMaximumActiveTasks(int32_t value);
int32_t WorkflowManager_GetMaximumActiveTasks();
bool WorkflowManager_SetMaximumActiveStateTasks(int32_t value);
int32_t WorkflowManager_GetMaximumActiveStateTasks();
bool WorkflowManager_SetQueueTaskNames(const char* names);
bool WorkflowManager_SetProgressTaskNames(const char* names);
bool WorkflowManager_SetDependencyTaskNames(const char* names);
// 30 or less (other than -1) becomes 30; -1 switches the timer off.
bool WorkflowManager_SetStateInterval(int32_t seconds);
int32_t WorkflowManager_GetStateInterval();
bool WorkflowManager_SetFlowControl(bool on);
bool WorkflowManager_GetFlowControl();
bool WorkflowManager_SetAutoStart(bool on);
bool WorkflowManager_GetAutoStart();
bool WorkflowManager_SetAutoPreventSystemSleep(bool on);
bool WorkflowManager_GetAutoPreventSystemSleep();
bool WorkflowManager_IsActivated();
