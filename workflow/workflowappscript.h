#pragma once
// The forms of the application operations that the generated QVX.WorkflowApp
// binding calls: answers that fill a buffer come back as text (at most
// 8191 bytes), and setters answer true.

#include <cstdint>
#include <string>

bool WorkflowAppScript_DebugPrint(const char* message);
bool WorkflowAppScript_Log(const char* message);
bool WorkflowAppScript_LoadInterop(const char* name, const char* path);
bool WorkflowAppScript_UnloadInterop(const char* name, const char* path);
bool WorkflowAppScript_SetRestartPath(const char* restartPath);
bool WorkflowAppScript_SetRestart(bool restart);
bool WorkflowAppScript_SetRestartElevated(bool restartElevated);
bool WorkflowAppScript_SetRestartArguments(const char* restartArguments);
std::string WorkflowAppScript_GetCommandField(int32_t index);
std::string WorkflowAppScript_GetCommandFieldByName(const char* commandField);
std::string WorkflowAppScript_GetWorkflowByTaskId(const char* task, bool traverse);
std::string WorkflowAppScript_ExpandString(const char* expand);
bool WorkflowAppScript_SetPreventSystemShutdown(bool preventSystemShutdown);
std::string WorkflowAppScript_ConvertToEntitizedString(const char* utf8String);
bool WorkflowAppScript_SetExitCode(int32_t exitCode);
