#pragma once
// Hidden workflow runs: the process-wide bookkeeping of the workflow runs
// that are handed to, or run for, another process.
//
// This build links the stand-in (workflowrun_standin.cpp): it keeps the end
// point and the initialised flag and never has a run in progress. Task web
// requests, queues, progress and local workflow runs replace it.

#include <cstdint>

struct NotificationEndPoint;

// Aborts when called twice without WorkflowRun_Remove.
bool WorkflowRun_Init();
// Does nothing when not initialised.
bool WorkflowRun_Remove();
bool WorkflowRun_SetNotificationEndPointHandle(NotificationEndPoint* endPoint);
// The hidden runs in progress.
bool WorkflowRun_GetRunningCount(int32_t* count);
