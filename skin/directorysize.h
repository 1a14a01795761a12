#pragma once
// QVX.DirectorySize: a page asks for the total size of the files below a
// folder without blocking itself. The walk runs on a worker thread of its
// own and reports back through the main event queue as the notifications
// "DirectorySize" "Start" and "Complete" {size, successful}, sent with the
// object's instance id. Main thread only, except the walk.

#include <cstdint>
#include <string>

inline constexpr uint32_t kDirectorySizeClassId = 0x1c2c0e9a;

// A tracked object with one reference.
void* DirectorySize_Create();
// Drops one reference and clears *handle; the last one waits for a running
// walk and drops its pending completion. The references left.
int DirectorySize_Release(void** handle);
const char* DirectorySize_GetInstanceId(void* handle);

bool DirectorySize_SetPath(void* handle, const char* path);
std::string DirectorySize_GetPath(void* handle);
// Starts a walk; a start while one runs is logged and changes nothing. A
// refused start (empty or missing path, a file) sends only "Complete".
bool DirectorySize_Start(void* handle);
// Cancels a running walk and waits for it; its "Complete" still follows.
bool DirectorySize_Stop(void* handle);

// The QVX.DirectorySize binding (generated into build/skin/_directorysize.cpp).
bool DirectorySize_Invoke(void* context, void* args, void* result);
