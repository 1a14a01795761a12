// Stand-ins for the natives of subsystems that have not landed yet. Each
// fails cleanly: creation answers no object (the page's create fails) and a
// call answers false. Delete an entry when its module provides the real one.

#include "core/coreinterop_standins.h"

#include "core/log.h"

namespace {

bool NotAvailable(const char* className) {
  core::LogError("Script class not available in this build (%s)", className);
  return false;
}

}  // namespace

bool Authenticate_Enabled() { return true; }

void* Process_Create() { return nullptr; }
const char* Process_GetInstanceId(void*) { return ""; }
bool Process_Invoke(void*, void*, void*) { return NotAvailable("QVX.Process"); }
int Process_Release(void** handle) {
  if (handle) *handle = nullptr;
  return 0;
}
bool Process_Process(void*) { return false; }

void* Pipe_Create() { return nullptr; }
const char* Pipe_GetInstanceId(void*) { return ""; }
bool Pipe_Invoke(void*, void*, void*) { return NotAvailable("QVX.Pipe"); }
int Pipe_Release(void** handle) {
  if (handle) *handle = nullptr;
  return 0;
}
bool Pipe_Process(void*) { return false; }

bool Path_Invoke(void*, void*, void*) { return NotAvailable("QVX.FileSystem"); }
bool Platform_Invoke(void*, void*, void*) { return NotAvailable("QVX.Platform"); }

std::string Analytics_GetInstanceId() { return {}; }
bool Analytics_Invoke(void*, void*, void*) { return NotAvailable("QVX.Analytics"); }
std::string WebGet_GetInstanceId() { return {}; }
bool WebGet_Invoke(void*, void*, void*) { return NotAvailable("QVX.WebGet"); }
