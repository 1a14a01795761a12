#pragma once
// Workflow runs: the "WorkflowRun" task type, which fetches a workflow
// document (or takes it inline when unsecure workflows are allowed),
// prepares it (the "load" entry becomes a macro task that carries the run's
// macros, role names are swapped in, progress identifiers come across) and
// loads it into a new workflow whose "load" it queues; and the hidden runs
// that "WorkflowRun" "Start" creates for the workflow manager, whose end is
// reported as "WorkflowRun" "Stop" and then "WorkflowRun" "Complete".
//
// A run that needs elevation in a process that is not elevated fails with
// "Launch_Error_RunElevated" in this build: there is no elevated worker to
// hand it to. Main thread only, except the running count.

#include <cstdint>

struct NotificationEndPoint;

inline constexpr uint32_t kWorkflowRunClassId = 0x42682e29;

// Aborts when called twice without WorkflowRun_Remove.
bool WorkflowRun_Init();
// Does nothing when not initialised.
bool WorkflowRun_Remove();
bool WorkflowRun_SetNotificationEndPointHandle(NotificationEndPoint* endPoint);
// The hidden runs in progress.
bool WorkflowRun_GetRunningCount(int32_t* count);
