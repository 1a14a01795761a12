// Stand-in for the workflow application until it exists: no application
// macros, never shutting down, the application-wide task-type list with the
// built-in types, no task tracking and a stored implode path.

#include <mutex>

#include "core/debug.h"
#include "core/expand.h"
#include "core/fileops.h"
#include "core/log.h"
#include "core/platform_path.h"
#include "workflow/tasktype.h"
#include "workflow/workflowapp.h"

// Answers the application's calls without an application object behind them. What little state
// there is lives in function-local objects built at first use and deliberately never deleted, so a
// late caller during process exit still finds them. WorkflowApp_ExpandString uses this function as
// its only resolver; it refuses every key and logs the reason once per process, however many keys
// are asked for.
bool WorkflowApp_ExpandKey(void*, const char*, const char*, std::ostream&) {
  static std::once_flag logged;
  std::call_once(logged, [] { core::LogInfo("Application macros are not available in this build"); });
  return false;
}

std::string WorkflowApp_ExpandString(std::string_view text) {
  return String_Expand(text, nullptr, WorkflowApp_ExpandKey);
}

bool WorkflowApp_IsShuttingDown() { return false; }

bool WorkflowApp_IsVerbose() {
  // Read once, at the first call; a later change of the log level does not show here.
  static const bool verbose = Log_IsVerboseLevel("Workflow", 2);
  return verbose;
}

workflow::TaskTypeList& WorkflowApp_GetTaskTypeList() {
  static workflow::TaskTypeList& list = []() -> workflow::TaskTypeList& {
    auto* made = new workflow::TaskTypeList;  // tasks may outlive static destructors
    TaskTypeList_AddDefaultTasks(made);
    return *made;
  }();
  return list;
}

bool WorkflowApp_IsTaskInWorkflow(const char*, const char*, bool) { return false; }

bool WorkflowApp_IsWorkflowInWorkflow(const char*, const char*) { return false; }

namespace {

struct Implode {
  std::mutex mutex;
  std::string path;
};

Implode& GetImplode() {
  static Implode& implode = *new Implode;
  return implode;
}

}  // namespace

bool WorkflowApp_SetImplodePath(const char* path) {
  core::CheckPointer(path);
  Implode& i = GetImplode();
  std::lock_guard lock(i.mutex);
  i.path = path;
  return true;
}

std::string WorkflowApp_GetImplodePath() {
  Implode& i = GetImplode();
  // The lock covers the copy into the result, so a concurrent WorkflowApp_SetImplodePath cannot
  // change the text halfway.
  std::lock_guard lock(i.mutex);
  return i.path;
}

bool WorkflowApp_Implode() {
  const std::string self = Platform_GetModuleFilename(nullptr);
  // On failure a path recorded earlier stays as it was.
  if (self.empty() || !Path_Exists(self.c_str())) return false;
  return WorkflowApp_SetImplodePath(self.c_str());
}
