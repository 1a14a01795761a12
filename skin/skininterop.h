#pragma once
// The skin's script classes: the instance factory of the skin's interop
// provider (registered by the host with Interop_Add, with SkinInterop_Init
// and SkinInterop_Remove as its load and unload entries), and the
// registration of the skin's task type "SkinFileExtract" with every workflow
// that asks for custom task types. Main thread only.

#include "core/interop.h"

// "QVX.SkinApp", "QVX.SkinWindow", "QVX.TextFileReader",
// "QVX.TextFileWriter", "QVX.SkinFileExtract", "QVX.HttpRequest" and
// "QVX.DirectorySize", compared exactly; any other name answers false. The
// execute callback is not used; "QVX.SkinWindow" answers the requesting window itself.
bool SkinInterop_CreateInstance(const char* className, char* idBuffer, int idSize, void* requester,
                                InteropExecuteFunction execute, InteropInvokeFunction* invoke,
                                InteropReleaseFunction* release, InteropProcessFunction* process, void** context);
// Observes "Workflow" "RegisterTaskHandlers" and "UnregisterTaskHandlers".
bool SkinInterop_Init();
bool SkinInterop_Remove();
