#pragma once
// The workflow interop provider: the factory that the script interop core
// asks for QVX.Workflow, QVX.Task, QVX.ScriptTaskHandler,
// QVX.WorkflowManager and QVX.WorkflowApp (also QVX.App) instances. The host
// registers it at start-up with Interop_Add and only this entry point.
//
// The QVX.WorkflowApp methods that act on the machine (setRestart,
// setRestartElevated, setRestartPath, setRestartArguments, implode,
// loadInterop, unloadInterop, setExitCode, crash, sendCrashEvent) rely on
// the host's page-to-native access control.

#include "core/interop.h"

bool WorkflowInterop_CreateInstance(const char* className, char* idBuffer, int idSize, void* requester,
                                    InteropExecuteFunction execute, InteropInvokeFunction* invoke,
                                    InteropReleaseFunction* release, InteropProcessFunction* process,
                                    void** context);
