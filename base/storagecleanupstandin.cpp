// Stand-in for the storage cleanup until it is built: every run completes
// at once and erases nothing, and says so in the log. Delete this file when
// base/storagecleanup.cpp lands.
#include "base/storagecleanup.h"
#include "core/debug.h"
#include "core/dictionary.h"

namespace {

// The tag marks a live handle for Self. complete is set by Start and cleared nowhere, so it stays
// true until the handle is deleted.
struct Cleanup {
  uint32_t tag = kStorageCleanupClassId;
  void* log_context = nullptr;
  LogPrintFunction log = nullptr;
  bool complete = false;
};

// Gate for the calls below: a null handle or a wrong tag aborts here, before a field is used.
Cleanup* Self(void* handle) {
  auto* self = static_cast<Cleanup*>(handle);
  if (!self || self->tag != kStorageCleanupClassId) Debug_AbortInt(__FILE__, __LINE__, "Invalid StorageCleanup");
  return self;
}

}  // namespace

void* StorageCleanup_Create() { return new Cleanup; }
// A null pointer or an already cleared handle counts as success, so deleting through the same
// variable twice does no harm.
bool StorageCleanup_Delete(void** handle) {
  if (!handle || !*handle) return true;
  delete Self(*handle);
  *handle = nullptr;
  return true;
}
bool StorageCleanup_SetLogCallback(void* handle, void* context, LogPrintFunction function) {
  Self(handle)->log_context = context;
  Self(handle)->log = function;
  return true;
}
// The argument is dropped; the comparison is there to run the handle check and turn it into a true
// result.
bool StorageCleanup_SetEventQueue(void* handle, EventQueue*) { return Self(handle) != nullptr; }
bool StorageCleanup_SetStorageHandle(void* handle, base::Storage*) { return Self(handle) != nullptr; }
bool StorageCleanup_SetSourceMetaFileHandle(void* handle, void*) { return Self(handle) != nullptr; }
bool StorageCleanup_SetDestMetaFileHandle(void* handle, void*) { return Self(handle) != nullptr; }
bool StorageCleanup_SetBlankDestMetaFileHandle(void* handle) { return Self(handle) != nullptr; }
bool StorageCleanup_SetErrorCallback(void* handle, void*, StorageCleanupErrorCallback) { return Self(handle) != nullptr; }
// The whole run happens inside this call, so an owner that polls IsComplete sees true on its first
// look.
bool StorageCleanup_Start(void* handle) {
  Cleanup* self = Self(handle);
  if (self->log) self->log(self->log_context, "Storage cleanup is not built yet: nothing erased");
  self->complete = true;
  return true;
}
bool StorageCleanup_Process(void* handle) { return Self(handle) != nullptr; }
bool StorageCleanup_Shutdown(void* handle) { return Self(handle) != nullptr; }
// The handle is checked, then the result is false in every case, as no run outlasts Start.
bool StorageCleanup_IsAlive(void* handle) { return Self(handle) && false; }
bool StorageCleanup_IsComplete(void* handle) { return Self(handle)->complete; }
// Both branches are equal; the condition only brings in the handle check.
int32_t StorageCleanup_GetItemsTotal(void* handle) { return Self(handle) ? 0 : 0; }
int32_t StorageCleanup_GetItemsComplete(void* handle) { return Self(handle) ? 0 : 0; }
// -1 is the value the header gives for too few samples.
double StorageCleanup_GetItemAverageTime(void* handle) { return Self(handle) ? -1 : -1; }
double StorageCleanup_GetRemainingTime(void* handle) { return Self(handle) ? -1 : -1; }
bool StorageCleanup_Dump(void* handle, void* dictionary) {
  // Called for its check alone; the figures below are constants.
  Self(handle);
  Dictionary_SetFloatByKey(dictionary, "progress", 0);
  Dictionary_SetIntByKey(dictionary, "itemsTotal", 0);
  Dictionary_SetIntByKey(dictionary, "itemsComplete", 0);
  Dictionary_SetIntByKey(dictionary, "filesErased", 0);
  Dictionary_SetFloatByKey(dictionary, "itemAverageTime", -1);
  Dictionary_SetFloatByKey(dictionary, "remainingTime", -1);
  return true;
}
