#pragma once
// The workflow application: the process-wide root of the workflow engine.
// One per process, initialised by the host before anything else of the
// engine runs and driven by one WorkflowApp_Process per pass of the main
// loop. It owns the application configuration, the application macros, the
// application-wide task-type list, the local and remote bandwidth meters and
// the status built from them, this process's notification end point, the
// certificate stores of interop libraries and of the data store, the
// restart, exit and implode state, and the bookkeeping of which task runs
// in which workflow. Its observers and notifications use its instance id.
//
// Everything runs on the main thread.

#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>

struct CertStoreInterface;

namespace core {
class MeterRW;
}
namespace workflow {
class TaskTypeList;
}

inline constexpr uint32_t kWorkflowAppClassId = 0xa824b96a;

// Lifecycle. commandLine: the command line whose switches count, or null
// for the process's own. Initialising twice, or removing without
// initialising, aborts.
bool WorkflowApp_InitMinimal(const char* commandLine);
bool WorkflowApp_LoadConfigFromDictionary(void* dictionary);
bool WorkflowApp_Process();
bool WorkflowApp_Wait(int milliseconds);
bool WorkflowApp_RemoveMinimal();
// The worker's one-time key, read from its standard input before start-up:
// joined to "--wfendpoint" when it connects back. Kept until cleared.
bool WorkflowApp_SetEndPointKey(const char* key);
// A worker not connected this many seconds after start-up counts as
// disconnected.
inline constexpr double kWorkflowAppConnectTimeout = 30;

// State.
bool WorkflowApp_IsActive();
bool WorkflowApp_IsWorker();
bool WorkflowApp_IsSelfUpdate();
bool WorkflowApp_IsDisconnected();
bool WorkflowApp_IsShuttingDown();
bool WorkflowApp_IsVerbose();
bool WorkflowApp_IsElevated();
// The application-wide list. Until the first initialisation it already
// holds the built-in types, so tasks work without the application.
workflow::TaskTypeList& WorkflowApp_GetTaskTypeList();
const char* WorkflowApp_GetInstanceId();
double WorkflowApp_GetStartTime();
double WorkflowApp_GetCurrentTime();
double WorkflowApp_GetRunningTime();

// Macros. The resolver is the last one of every task and workflow
// expansion.
bool WorkflowApp_AddMacro(const char* key, const char* value);
void* WorkflowApp_GetMacroDictionaryHandle();
bool WorkflowApp_ExpandKey(void* user, const char* key, const char* args, std::ostream& out);
std::string WorkflowApp_ExpandString(std::string_view text);

// Meters. Each setter changes one limit and keeps the other.
core::MeterRW& WorkflowApp_GetLocalMeterRW();
core::MeterRW& WorkflowApp_GetRemoteMeterRW();
bool WorkflowApp_SetLocalReadBandwidth(int64_t limit);
bool WorkflowApp_SetLocalWriteBandwidth(int64_t limit);
bool WorkflowApp_SetRemoteReadBandwidth(int64_t limit);
bool WorkflowApp_SetRemoteWriteBandwidth(int64_t limit);

// Command line and log.
int WorkflowApp_GetCommandFieldCount();
std::string WorkflowApp_GetCommandLine();
bool WorkflowApp_IsCommandFieldSet(const char* name);
// Copies at most size bytes with the terminator; out is empty when the
// switch or field is missing.
bool WorkflowApp_GetCommandFieldByName(const char* name, char* out, int size);
bool WorkflowApp_GetCommandField(int index, char* out, int size);
std::string WorkflowApp_GetDebugFilename();
uint32_t WorkflowApp_GetDebugFlags();
bool WorkflowApp_Log(const char* text);
// The text without one trailing newline.
bool WorkflowApp_DebugPrint(const char* text);
bool WorkflowApp_ConvertToEntitizedString(const char* text, char* out, int size);
std::string WorkflowApp_ConvertFromEntitizedString(const char* text);
// Removes the per-day log files older than the "maxdays" switch allows.
bool WorkflowApp_ExpireLogs();

// Security and crash reports.
bool WorkflowApp_SetSecurityEnabled(bool enabled);
bool WorkflowApp_GetSecurityEnabled();
bool WorkflowApp_FillCrashEvent(const char* format, void* event);
bool WorkflowApp_SendCrashEvent(const char* format, void* event);
[[noreturn]] void WorkflowApp_Crash();

// Configuration. Paths are dotted ("storage.requests"). A dictionary value
// reads as "key=value,..."; a missing one as defaultValue (null: empty).
void* WorkflowApp_GetConfigHandle();
std::string WorkflowApp_GetConfig(const char* path, const char* defaultValue);
bool WorkflowApp_GetConfigBoolean(const char* path);
bool WorkflowApp_GetAllowUnsecureWorkflows();

// Interop libraries and certificate stores. A library is loaded only after
// its signature check; the outcome arrives as "Interop" "Load". Store lists
// are Dictionary lists of store names (null: none).
bool WorkflowApp_LoadInterop(const char* name, const char* path);
bool WorkflowApp_UnloadInterop(const char* name, const char* path);
bool WorkflowApp_KeyStoreAdd(const char* name, const char* keyText);
bool WorkflowApp_CertStoreAdd(const char* name, bool flag, void* dictionary);
bool WorkflowApp_InteropSetCertStores(void* names);
bool WorkflowApp_DataStoreSetCertStores(void* names);
bool WorkflowApp_WebGetSetCertStores(void* names);
// With a reference for the caller; null when there is none.
CertStoreInterface* WorkflowApp_InteropGetCertStore();
CertStoreInterface* WorkflowApp_DataStoreGetCertStore();
// stores: comma-separated names of the trust table; empty for "app".
bool WorkflowApp_JwsVerifyCertStore(const char* signature, const char* stores);
bool WorkflowApp_JwsVerifyKeyStore(const char* signature, const char* stores);
bool WorkflowApp_JwsVerifyKey(const char* signature, const char* keyText);

// Task tracking. Ids are instance ids.
bool WorkflowApp_IsTaskInWorkflow(const char* taskId, const char* workflowId, bool traverse);
bool WorkflowApp_IsWorkflowInWorkflow(const char* innerId, const char* outerId);
// The outermost workflow other than "Global" with traverse.
bool WorkflowApp_GetWorkflowByTaskId(const char* taskId, bool traverse, char* out, int size);
// The workflow loaded by the last task started in the workflow.
bool WorkflowApp_GetRemoteWorkflow(const char* workflowId, char* out, int size);
// A task other than the "global" run tasks is active.
bool WorkflowApp_IsBusy();

// Restart, exit code and implode, read by the host at exit.
bool WorkflowApp_SetRestart(bool flag);
bool WorkflowApp_GetRestart();
bool WorkflowApp_SetRestartElevated(bool flag);
bool WorkflowApp_GetRestartElevated();
bool WorkflowApp_SetRestartPath(const char* path);
std::string WorkflowApp_GetRestartPath();
bool WorkflowApp_SetRestartArguments(const char* text);
std::string WorkflowApp_GetRestartArguments();
// Appends a blank (unless empty), "--" with addDashes, then the text.
bool WorkflowApp_AppendRestartArguments(const char* text, bool addDashes);
bool WorkflowApp_SetImplodePath(const char* path);
std::string WorkflowApp_GetImplodePath();
// Records the program's own file; false when it does not exist.
bool WorkflowApp_Implode();
bool WorkflowApp_SetExitCode(int code);
int WorkflowApp_GetExitCode();
bool WorkflowApp_SetPreventSystemShutdown(bool flag);
bool WorkflowApp_GetPreventSystemShutdown();
