// Stand-in for hidden workflow runs until local workflow runs exist: none
// is ever in progress.

#include "core/debug.h"
#include "workflow/workflowrun.h"

namespace {

struct State {
  NotificationEndPoint* endPoint = nullptr;
  bool initialized = false;
};

State g_run;

}  // namespace

bool WorkflowRun_Init() {
  core::Assert(!g_run.initialized, "!initialized", "WorkflowRun already initialized");
  g_run.initialized = true;
  return true;
}

bool WorkflowRun_Remove() {
  g_run = State{};
  return true;
}

bool WorkflowRun_SetNotificationEndPointHandle(NotificationEndPoint* endPoint) {
  g_run.endPoint = endPoint;
  return true;
}

bool WorkflowRun_GetRunningCount(int32_t* count) {
  core::CheckPointer(count);
  *count = 0;
  return true;
}
