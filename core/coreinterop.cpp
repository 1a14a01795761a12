#include "core/coreinterop.h"

#include <string>

#include "build/core/_analytics.h"
#include "build/core/_notification.h"
#include "build/core/_platform.h"
#include "build/core/_webget.h"
#include "core/analytics.h"
#include "core/debug.h"
#include "core/filesystemscript.h"
#include "core/hashfile.h"
#include "core/pipe.h"
#include "core/process.h"
#include "core/str.h"
#include "core/webget.h"

namespace {

struct Outputs {
  char* id;
  int id_size;
  void* requester;
  InteropExecuteFunction execute;
  InteropInvokeFunction* invoke;
  InteropReleaseFunction* release;
  InteropProcessFunction* process;
  void** context;
};

void WriteId(const Outputs& out, const char* id) {
  String_CopyLength(out.id, id ? id : "", static_cast<size_t>(out.id_size));
}

// A class whose object could not be made (a service not started, or not
// built yet) is not offered.
bool Handle(const Outputs& out, void* handle, const char* id, InteropInvokeFunction invoke,
            InteropReleaseFunction release, InteropProcessFunction process) {
  if (!handle) return false;
  *out.invoke = invoke;
  *out.release = release;
  *out.process = process;
  *out.context = handle;
  WriteId(out, id);
  return true;
}

bool Singleton(const Outputs& out, const std::string& id, InteropInvokeFunction invoke) {
  if (id.empty()) return false;
  *out.invoke = invoke;
  WriteId(out, id.c_str());
  return true;
}

bool CreateNotificationCenter(const Outputs& out) {
  InteropExecuteCallback* host = nullptr;
  if (!Interop_AddExecuteCallback(&host, out.requester, out.execute))
    host = Interop_AcquireExecuteCallback(out.requester, out.execute);
  *out.invoke = NotificationCenter_Invoke;
  // Every instance of the page host holds the host's callback, so the page
  // keeps its events until its last instance goes.
  if (host) {
    *out.release = Interop_RemoveExecuteCallback;
    *out.context = host;
  }
  return true;
}

bool CreateProcess(const Outputs& out) {
  void* handle = Process_Create();
  return Handle(out, handle, handle ? Process_GetInstanceId(handle) : nullptr, Process_Invoke, Process_Release,
                Process_Process);
}

bool CreatePipe(const Outputs& out) {
  void* handle = Pipe_Create();
  return Handle(out, handle, handle ? Pipe_GetInstanceId(handle) : nullptr, Pipe_Invoke, Pipe_Release,
                Pipe_Process);
}

bool CreateFileSystem(const Outputs& out) {
  *out.invoke = Path_Invoke;
  return true;
}

bool CreateHashFile(const Outputs& out) {
  void* handle = HashFile_CreateInterop();
  return Handle(out, handle, handle ? HashFile_GetInstanceId(handle) : nullptr, HashFile_Invoke, HashFile_Release,
                HashFile_Process);
}

bool CreatePlatform(const Outputs& out) {
  *out.invoke = Platform_Invoke;
  return true;
}

bool CreateAnalytics(const Outputs& out) { return Singleton(out, Analytics_GetInstanceId(), Analytics_Invoke); }

// Offered only while the web configuration is running.
bool CreateWebGet(const Outputs& out) {
  if (!core::webget::IsInitialized()) return false;
  return Singleton(out, WebGet_GetInstanceId(), WebGet_Invoke);
}

struct CoreClass {
  const char* name;
  bool (*create)(const Outputs& out);
};

constexpr CoreClass kCoreClasses[] = {
    {"QVX.Process", CreateProcess},
    {"QVX.Pipe", CreatePipe},
    {"QVX.FileSystem", CreateFileSystem},
    {"QVX.HashFile", CreateHashFile},
    {"QVX.Platform", CreatePlatform},
    {"QVX.NotificationCenter", CreateNotificationCenter},
    {"QVX.Analytics", CreateAnalytics},
    {"QVX.WebGet", CreateWebGet},
};

}  // namespace

bool CoreInterop_CreateInstance(const char* className, char* idBuffer, int idSize, void* requester,
                                InteropExecuteFunction execute, InteropInvokeFunction* invoke,
                                InteropReleaseFunction* release, InteropProcessFunction* process, void** context) {
  core::CheckPointer(invoke);
  core::CheckPointer(release);
  core::CheckPointer(process);
  core::CheckPointer(context);
  *invoke = nullptr;
  *release = nullptr;
  *process = nullptr;
  *context = nullptr;
  core::CheckPointer(className);
  for (const CoreClass& entry : kCoreClasses) {
    if (!String_Compare(className, entry.name)) continue;
    // No core class takes the id a page asks for.
    if (idBuffer && idSize > 0) idBuffer[0] = 0;
    const Outputs out{idBuffer, idSize, requester, execute, invoke, release, process, context};
    return entry.create(out);
  }
  return false;
}
