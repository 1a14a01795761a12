#pragma once
// Storage cleanup: after a sync, erases from a storage the items of an old
// version (its files, or its piece objects) that the new version no longer
// has; with the blank destination it erases them all. The work is cut into
// slices of about 0.1 s driven by the owner's tick, with at most eleven
// erases in flight. Failures go to the owner's error policy, which answers
// Reset, Retry or Ignore and may delay the retry. Everything runs on the
// owner's thread; the erases run on the storage's pool.
//
// Names of the source are compared with the destination's without regard
// to case, as content made on case-insensitive file systems expects. On
// Linux this means a rename that only changes case (Readme.txt to
// README.TXT) keeps the old spelling beside the new one.
//
// A local storage whose folder a user other than this process's can write
// is treated as missing: nothing is erased from it, and that is logged.

#include <cstdint>

#include "core/log.h"

namespace base {
class Storage;
}
struct EventQueue;

inline constexpr uint32_t kStorageCleanupClassId = 0xa18c1b0d;

// (cleanup, context, errorCount, itemIndex, code, codeEx, resumeTime) ->
// 3 Reset, 4 Retry or 5 Ignore. resumeTime starts at 0.
using StorageCleanupErrorCallback = int (*)(void* cleanup, void* context, int32_t errorCount, int32_t itemIndex,
                                            int32_t code, int32_t codeEx, double& resumeTime);

void* StorageCleanup_Create();
// Erases still in flight finish first; their results are dropped.
bool StorageCleanup_Delete(void** handle);
bool StorageCleanup_SetLogCallback(void* handle, void* context, LogPrintFunction function);
// Null: the main queue.
bool StorageCleanup_SetEventQueue(void* handle, EventQueue* queue);
bool StorageCleanup_SetStorageHandle(void* handle, base::Storage* storage);
bool StorageCleanup_SetSourceMetaFileHandle(void* handle, void* metafile);
bool StorageCleanup_SetDestMetaFileHandle(void* handle, void* metafile);
// The destination becomes an empty version: everything is erased.
bool StorageCleanup_SetBlankDestMetaFileHandle(void* handle);
bool StorageCleanup_SetErrorCallback(void* handle, void* context, StorageCleanupErrorCallback function);
// Aborts while a run is alive.
bool StorageCleanup_Start(void* handle);
bool StorageCleanup_Process(void* handle);
bool StorageCleanup_Shutdown(void* handle);
bool StorageCleanup_IsAlive(void* handle);
bool StorageCleanup_IsComplete(void* handle);
int32_t StorageCleanup_GetItemsTotal(void* handle);
int32_t StorageCleanup_GetItemsComplete(void* handle);
// -1 with fewer than 20 samples; from 70 samples on the 25 shortest and
// the 25 longest are left out.
double StorageCleanup_GetItemAverageTime(void* handle);
double StorageCleanup_GetRemainingTime(void* handle);
// "progress", "itemsTotal", "itemsComplete", "filesErased",
// "itemAverageTime", "remainingTime".
bool StorageCleanup_Dump(void* handle, void* dictionary);

namespace base::internal {
// Test seam: how many erases are in flight (waiting retries included).
int32_t StorageCleanup_GetInFlight(void* handle);
}  // namespace base::internal
