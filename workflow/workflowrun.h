#pragma once
// Workflow runs: the "WorkflowRun" task type, which fetches a workflow
// document (or takes it inline when unsecure workflows are allowed),
// prepares it (the "load" entry becomes a macro task that carries the run's
// macros, role names are swapped in, progress identifiers come across) and
// loads it into a new workflow whose "load" it queues; and the hidden runs
// that "WorkflowRun" "Start" creates for the workflow manager, whose end is
// reported as "WorkflowRun" "Stop" and then "WorkflowRun" "Complete".
//
// A run that needs elevation in a process that is not elevated starts the
// elevated workflow worker (this program with "--wfworker"), reaches it
// through the notification end point and hands the run over; the worker's
// report ends the run. A worker never hands a run on. Main thread only,
// except the running count.

#include <cstdint>
#include <string>

struct NotificationEndPoint;

inline constexpr uint32_t kWorkflowRunClassId = 0x42682e29;

// Aborts when called twice without WorkflowRun_Remove.
bool WorkflowRun_Init();
// Does nothing when not initialised.
bool WorkflowRun_Remove();
bool WorkflowRun_SetNotificationEndPointHandle(NotificationEndPoint* endPoint);
// The hidden runs in progress.
bool WorkflowRun_GetRunningCount(int32_t* count);

namespace workflow::internal {
// Test seam: the program launched as the worker (empty: this executable).
void SetWorkerProgram(const std::string& program);
// Test seam: the key last handed to a worker.
std::string LastWorkerKey();
}  // namespace workflow::internal
