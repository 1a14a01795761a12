#include "base/baseinterop.h"

#include <cstring>

#include "base/repository.h"
#include "build/base/_repository.h"
#include "core/class.h"
#include "core/debug.h"
#include "core/interop.h"
#include "core/log.h"

bool BaseInterop_CreateInstance(const char* className, char* idBuffer, int, void*, InteropExecuteFunction,
                                InteropInvokeFunction* invoke, InteropReleaseFunction* release,
                                InteropProcessFunction* process, void** context) {
  Interop_BeginCreateInstance(className, invoke, release, process, context);
  if (std::strcmp(className, "QVX.Repository") != 0) return false;
  // The id names a tracked instance; text from a page is never taken for a
  // pointer. The lookup takes the reference in the same step.
  void* repository = idBuffer && idBuffer[0] ? Class_AcquireFromInstanceId(idBuffer, kRepositoryClassId) : nullptr;
  if (!repository) {
    Log_PrintInt(core::log_level::kDebug, __FILE__, __LINE__, 0, "Instance %s is not a type of %s",
                 idBuffer ? idBuffer : "", className);
    return false;
  }
  *invoke = Repository_Invoke;
  *release = Repository_Release;
  *context = repository;
  return true;
}
