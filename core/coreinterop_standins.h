#pragma once
// Natives of later subsystems that the core class table and the plug-in
// interface name. Until those subsystems land they are stand-ins
// (core/coreinterop_standins.cpp) that fail safe; each declaration moves to
// its module's header when the module arrives.

#include <string>

// Trust service: checks are on.
bool Authenticate_Enabled();

// QVX.Process and QVX.Pipe.
void* Process_Create();
const char* Process_GetInstanceId(void* handle);
bool Process_Invoke(void* context, void* args, void* result);
int Process_Release(void** handle);
bool Process_Process(void* context);
void* Pipe_Create();
const char* Pipe_GetInstanceId(void* handle);
bool Pipe_Invoke(void* context, void* args, void* result);
int Pipe_Release(void** handle);
bool Pipe_Process(void* context);

// QVX.FileSystem and QVX.Platform (no per-instance state).
bool Path_Invoke(void* context, void* args, void* result);
bool Platform_Invoke(void* context, void* args, void* result);


// QVX.Analytics and QVX.WebGet: one fixed instance each; an empty id means
// the service is not available.
std::string Analytics_GetInstanceId();
bool Analytics_Invoke(void* context, void* args, void* result);
std::string WebGet_GetInstanceId();
bool WebGet_Invoke(void* context, void* args, void* result);
