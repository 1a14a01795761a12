/*
 * Adapts the application operations to the shapes a script binding can call. Operations that write
 * into a caller's buffer go through one helper, which lends them a stack buffer and returns its
 * text. The others are forwarded and answered with a constant true, so their own result does not
 * reach the script.
 */
#include "workflow/workflowappscript.h"

#include "workflow/workflowapp.h"

namespace {
// The buffer starts zeroed, so a fill that writes nothing gives an empty text. The text ends at
// the first zero byte.
template <typename Fill>
std::string Buffer(Fill fill) {
  char out[8192] = {};
  fill(out, static_cast<int>(sizeof(out)));
  return out;
}
}  // namespace

bool WorkflowAppScript_DebugPrint(const char* message) { return WorkflowApp_DebugPrint(message), true; }
bool WorkflowAppScript_Log(const char* message) { return WorkflowApp_Log(message), true; }
// True says nothing about the library; a script learns the outcome from the "Interop"
// notification.
bool WorkflowAppScript_LoadInterop(const char* name, const char* path) { return WorkflowApp_LoadInterop(name, path), true; }
bool WorkflowAppScript_UnloadInterop(const char* name, const char* path) { return WorkflowApp_UnloadInterop(name, path), true; }
bool WorkflowAppScript_SetRestartPath(const char* restartPath) { return WorkflowApp_SetRestartPath(restartPath), true; }
bool WorkflowAppScript_SetRestart(bool restart) { return WorkflowApp_SetRestart(restart), true; }
bool WorkflowAppScript_SetRestartElevated(bool restartElevated) { return WorkflowApp_SetRestartElevated(restartElevated), true; }
bool WorkflowAppScript_SetRestartArguments(const char* restartArguments) { return WorkflowApp_SetRestartArguments(restartArguments), true; }
std::string WorkflowAppScript_GetCommandField(int32_t index) { return Buffer([&](char* out, int size) { WorkflowApp_GetCommandField(index, out, size); }); }
std::string WorkflowAppScript_GetCommandFieldByName(const char* commandField) { return Buffer([&](char* out, int size) { WorkflowApp_GetCommandFieldByName(commandField, out, size); }); }
// The lookup's own answer is dropped. If the chain of runs breaks midway, the text still names the
// nearest workflow found.
std::string WorkflowAppScript_GetWorkflowByTaskId(const char* task, bool traverse) { return Buffer([&](char* out, int size) { WorkflowApp_GetWorkflowByTaskId(task, traverse, out, size); }); }
// Already returns a string, so the 8192-byte buffer and its limit do not apply.
std::string WorkflowAppScript_ExpandString(const char* expand) { return WorkflowApp_ExpandString(expand); }
bool WorkflowAppScript_SetPreventSystemShutdown(bool preventSystemShutdown) { return WorkflowApp_SetPreventSystemShutdown(preventSystemShutdown), true; }
std::string WorkflowAppScript_ConvertToEntitizedString(const char* utf8String) { return Buffer([&](char* out, int size) { WorkflowApp_ConvertToEntitizedString(utf8String, out, size); }); }
bool WorkflowAppScript_SetExitCode(int32_t exitCode) { return WorkflowApp_SetExitCode(exitCode), true; }
