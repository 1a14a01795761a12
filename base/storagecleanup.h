#pragma once
// Storage cleanup: erases from a storage the items (files or piece
// objects) of a source metafile that a destination metafile no longer
// has, a few at a time, in short slices driven by the owner's tick.

#include <cstdint>

#include "core/log.h"

struct EventQueue;
namespace base {
class Storage;
}

inline constexpr uint32_t kStorageCleanupClassId = 0xa18c1b0d;

// (cleanup, context, failures of the item so far, item index, code, codeEx,
// resume time in/out) -> a response (3 Reset, 4 Retry, 5 Ignore).
using StorageCleanupErrorCallback = int (*)(void* cleanup, void* context, int errorCount, int itemIndex, int code,
                                            int codeEx, double& resumeTime);

void* StorageCleanup_Create();
void StorageCleanup_Delete(void** handle);
bool StorageCleanup_SetLogCallback(void* handle, void* context, LogPrintFunction function);
bool StorageCleanup_SetEventQueue(void* handle, EventQueue* queue);
bool StorageCleanup_SetStorageHandle(void* handle, base::Storage* storage);
bool StorageCleanup_SetSourceMetaFileHandle(void* handle, void* metafile);
bool StorageCleanup_SetDestMetaFileHandle(void* handle, void* metafile);
bool StorageCleanup_SetBlankDestMetaFileHandle(void* handle);
bool StorageCleanup_SetErrorCallback(void* handle, void* context, StorageCleanupErrorCallback function);
bool StorageCleanup_Start(void* handle);
bool StorageCleanup_Process(void* handle);
bool StorageCleanup_Shutdown(void* handle);
bool StorageCleanup_IsAlive(void* handle);
bool StorageCleanup_IsComplete(void* handle);
int32_t StorageCleanup_GetItemsTotal(void* handle);
int32_t StorageCleanup_GetItemsComplete(void* handle);
double StorageCleanup_GetItemAverageTime(void* handle);
double StorageCleanup_GetRemainingTime(void* handle);
bool StorageCleanup_Dump(void* handle, void* dictionary);
