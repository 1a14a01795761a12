#pragma once
// Process handles: start one program, optionally after checking its digest
// and signature, and follow it to its end. Each launch fires "Process"
// "Start", at most one "Ready" {"id"} and exactly one "Complete"
// {"successful", "exitCode"}, with the handle's instance id as sender.
// Main thread (or the owning task's thread) only.

#include <cstdint>
#include <string>

#include "core/log.h"

constexpr uint32_t kProcessClassId = 0xd2245880;

namespace core::process_rights {
constexpr int kUser = 0;
constexpr int kElevated = 1;
constexpr int kAsInvoker = 2;
}  // namespace core::process_rights

void* Process_Create();
// Drops one reference and clears *handle; the last one lets a running
// program go on (it is reaped when it ends). Returns the references left.
int Process_Release(void** handle);
const char* Process_GetInstanceId(void* handle);

bool Process_SetApplicationName(void* handle, const char* name);
const char* Process_GetApplicationName(void* handle);
bool Process_SetArguments(void* handle, const char* arguments);
const char* Process_GetArguments(void* handle);
bool Process_SetWorkingDirectory(void* handle, const char* directory);
const char* Process_GetWorkingDirectory(void* handle);
bool Process_SetShowWindow(void* handle, bool show);
bool Process_GetShowWindow(void* handle);
bool Process_SetElevationRights(void* handle, int rights);
int Process_GetElevationRights(void* handle);
// False (nothing changed) for an algorithm Hash_InterfaceFromName does not know.
bool Process_SetDigest(void* handle, const char* algorithm, const char* digest);
const char* Process_GetDigest(void* handle);
bool Process_SetDigestTarget(void* handle, const char* target);
const char* Process_GetDigestTarget(void* handle);
bool Process_SetAuthenticateTarget(void* handle, const char* target);
const char* Process_GetAuthenticateTarget(void* handle);
bool Process_SetAuthenticateCertStore(void* handle, const char* name);
// The Dictionary's "instanceId" names a pipe; a missing or empty one
// disconnects the stream. False for an id that is not a pipe's.
bool Process_SetStdin(void* handle, void* dictionary);
bool Process_SetStdout(void* handle, void* dictionary);
bool Process_SetStderr(void* handle, void* dictionary);
// Adds "instanceId" when a pipe is connected; always true.
bool Process_GetStdin(void* handle, void* dictionary);
bool Process_GetStdout(void* handle, void* dictionary);
bool Process_GetStderr(void* handle, void* dictionary);
bool Process_SetLogCallback(void* handle, void* user, LogPrintFunction function);
bool Process_Dump(void* handle);
int Process_TranslateRightsString(const char* text);

// False when the launch failed at once (its "Complete" was fired) or was
// refused because a launch is in progress (then nothing is fired).
bool Process_Launch(void* handle);
// One processing step; always true.
bool Process_Process(void* context);
// The program's id while it runs; 0 before a start and after "Complete".
int Process_GetId(void* handle);
bool Process_GetExitCode(void* handle, int* code);
double Process_GetRunningTime(void* handle);

// The QVX.Process binding (build/core/_process.cpp).
bool Process_Invoke(void* context, void* args, void* result);

namespace core::internal {
// Test seam: the monotonic clock of the handles; null restores Time_GetCurrent.
void SetProcessClock(double (*clock)());
}  // namespace core::internal
