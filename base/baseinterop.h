#pragma once
// The script classes of the content repository for pages: QVX.Repository,
// bound to a live repository through the instance tracker. The host
// registers the factory with Interop_Add.

#include "core/interop.h"

bool BaseInterop_CreateInstance(const char* className, char* idBuffer, int idSize, void* requester,
                                InteropExecuteFunction execute, InteropInvokeFunction* invoke,
                                InteropReleaseFunction* release, InteropProcessFunction* process, void** context);
