#pragma once
// The delta source: fetches the source pieces a delta needs from the local
// storage into the request's delta request, reading file runs through an
// offset cache so that pieces shared by many deltas are read once.

#include <cstdint>

#include "core/log.h"

inline constexpr uint32_t kStorageDeltaClassId = 0x27f28343;

namespace base {
class Storage;
}

// (delta source, request, user, code, codeEx); the result is ignored.
using StorageDeltaCallback = bool (*)(void* delta, void* request, void* user, int32_t code, int32_t codeEx);

void* StorageDelta_Create();
void StorageDelta_Delete(void** handle);
bool StorageDelta_SetLogCallback(void* handle, void* context, LogPrintFunction function);
bool StorageDelta_SetSourceHandle(void* handle, base::Storage* storage);
// "deltaCacheSize" of config, else "storage.deltaCacheSize" of appConfig.
bool StorageDelta_Configure(void* handle, void* appConfig, void* config);
// On the source storage's owner thread; the request's delta request must
// exist, with the installed version's metafile set.
bool StorageDelta_Get(void* handle, void* request, void* user, StorageDeltaCallback callback);
bool StorageDelta_CacheClear(void* handle);
bool StorageDelta_Reset(void* handle);
bool StorageDelta_Dump(void* handle, void* dictionary);
void* StorageDelta_GetCacheHandle(void* handle);
