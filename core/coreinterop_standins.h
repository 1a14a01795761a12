#pragma once
// Natives of later subsystems that the core class table and the plug-in
// interface name. Until those subsystems land they are stand-ins
// (core/coreinterop_standins.cpp) that fail safe; each declaration moves to
// its module's header when the module arrives.

#include <string>

// QVX.WebGet: one fixed instance; an empty id means the service is not
// available.
std::string WebGet_GetInstanceId();
bool WebGet_Invoke(void* context, void* args, void* result);
