#pragma once
// Script interop: the libraries that supply the QVX. script classes (built-in
// providers and plug-ins loaded at run time), the instances pages create,
// method dispatch, script callbacks and the batches of callback payloads
// delivered to every page host.

#include <cstdint>
#include <ostream>
#include <vector>

struct InteropLibrary;
struct InteropCallback;
struct InteropExecuteCallback;

inline constexpr uint32_t kInteropLibraryClassId = 0x645de094;
inline constexpr uint32_t kInteropInstanceClassId = 0x8d9efcdd;
inline constexpr uint32_t kInteropCallbackClassId = 0x76d1abff;
inline constexpr uint32_t kInteropExecuteCallbackClassId = 0x021f58fa;
inline constexpr int kInteropIdSize = 36;

// Runs a batch (JSON text) in a page; id is the execute callback's own id.
using InteropExecuteFunction = bool (*)(void* requester, const char* executeCallbackId, const char* json);
using InteropInvokeFunction = bool (*)(void* context, void* args, void* result);
using InteropReleaseFunction = int (*)(void** context);
using InteropProcessFunction = bool (*)(void* context);
// The one entry point every library supplies. On entry idBuffer holds the
// requested id (possibly empty); a library that provides the class answers
// true, sets invoke and may set release, process, context and the id.
using InteropCreateInstanceFunction = bool (*)(const char* className, char* idBuffer, int idSize, void* requester,
                                               InteropExecuteFunction execute, InteropInvokeFunction* invoke,
                                               InteropReleaseFunction* release, InteropProcessFunction* process,
                                               void** context);
// For providers: checks a create call's pointers and clears its outputs, so a
// class the provider doesn't know answers false with nothing set.
void Interop_BeginCreateInstance(const char* className, InteropInvokeFunction* invoke,
                                 InteropReleaseFunction* release, InteropProcessFunction* process, void** context);
using InteropSetOverrideFunction = bool (*)(const char* name, void* function);
using InteropSetOptionFunction = bool (*)(const char* path, void* value);
using InteropLoadFunction = bool (*)();
using InteropUnloadFunction = bool (*)();
using InteropCallbackFunction = void (*)(void* user, void* payload);

// Libraries.
bool Interop_Init();
bool Interop_Remove();
bool Interop_SetVerbose(bool verbose);
bool Interop_SetConfigHandle(void* config);
InteropLibrary* Interop_Add(const char* name, InteropLoadFunction load, InteropUnloadFunction unload,
                            InteropCreateInstanceFunction create, InteropSetOverrideFunction setOverride,
                            InteropSetOptionFunction setOption);
InteropLibrary* Interop_LoadLibrary(const char* path);
// Loads the file at loadPath (such as /proc/self/fd/N of a file already
// checked) and names the library path.
InteropLibrary* Interop_LoadLibraryAs(const char* loadPath, const char* path);
bool Interop_SetLibraryOption(InteropLibrary* library, const char* name, void* value);
bool Interop_DispatchSetOption(const char* name, void* value);
bool Interop_FreeLibraryByName(const char* name);

// Instances and dispatch. id is an in/out buffer of kInteropIdSize bytes.
bool Interop_DispatchCreateInstance(const char* className, char* id, void* owner, void* requester,
                                    InteropExecuteFunction execute);
bool Interop_DispatchHasInstance(const char* id);
bool Interop_DispatchReleaseInstance(const char* id);
bool Interop_DispatchInvoke(const char* id, void* args, void* result);
bool Interop_DispatchInvokeJSON(const char* id, const char* json, std::ostream& out);
void Interop_RemoveInstancesActiveInRequester(void* owner);
int Interop_InstancesActiveInRequester(void* owner);
bool Interop_Process();

// Execute callbacks: one per page host (user, function) pair.
bool Interop_AddExecuteCallback(InteropExecuteCallback** out, void* user, InteropExecuteFunction execute);
// Another holder of an existing pair's callback (null when there is none);
// each holder gives it up with Interop_RemoveExecuteCallback.
InteropExecuteCallback* Interop_AcquireExecuteCallback(void* user, InteropExecuteFunction execute);
// Drops one holder; the last destroys it. Clears *handle; answers the holders left.
int Interop_RemoveExecuteCallback(void** handle);
int Interop_GetExecuteCallbackCount();
// The registered execute callbacks, in registration order.
std::vector<void*> Interop_GetExecuteCallbacks();

// Script callbacks.
InteropCallback* Interop_AddCallback(const char* id, void* user, InteropCallbackFunction function);
InteropCallback* Interop_GetCallbackById(const char* id);
void Interop_RaiseCallback(InteropCallback* callback, void* payload);
int32_t Interop_ReleaseCallback(InteropCallback** callback);
const char* Interop_GetCallbackId(InteropCallback* callback);
// Queues the payload for the pages and posts a pass.
bool Interop_Execute(void* user, void* payload);

// Test seam: replaces the monotonic clock; null restores Time_GetCurrent.
bool Interop_SetClock(double (*clock)());
