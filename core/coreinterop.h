#pragma once
// The core library's script classes: the instance factory of the core
// interop provider, registered by the shell with Interop_Add.

#include "core/interop.h"

// Class names are compared exactly; an unknown one answers false.
bool CoreInterop_CreateInstance(const char* className, char* idBuffer, int idSize, void* requester,
                                InteropExecuteFunction execute, InteropInvokeFunction* invoke,
                                InteropReleaseFunction* release, InteropProcessFunction* process, void** context);
