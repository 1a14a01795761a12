#pragma once
// A cache of recently read file runs keyed by their content-stream offset,
// evicting the least recently used first, so that source pieces shared by
// many deltas are read from disk once. Every lookup and change takes the
// lock exclusively (lookups reorder); only the dump reads shared.

#include <cstdint>

#include "core/log.h"

inline constexpr uint32_t kOffsetCacheClassId = 0x38bc9180;

void* OffsetCache_Create();
void OffsetCache_Delete(void** handle);
bool OffsetCache_SetLogCallback(void* handle, void* context, LogPrintFunction function);
bool OffsetCache_Log(void* handle, const char* format, ...) __attribute__((format(printf, 2, 3)));
bool OffsetCache_VerboseLog(void* handle, int level, const char* format, ...) __attribute__((format(printf, 3, 4)));
// Drops every entry; 0 disables the cache.
void OffsetCache_SetSize(void* handle, int32_t bytes);
// Copies the run into out when its length equals capacity; *length is the
// run's length whenever it is found.
bool OffsetCache_Get(void* handle, int64_t offset, uint8_t* out, int32_t capacity, int32_t* length);
bool OffsetCache_Put(void* handle, int64_t offset, const uint8_t* bytes, int32_t length);
bool OffsetCache_Reset(void* handle);
void OffsetCache_AllocEvictAll(void* handle);
// "size", "hits", "misses", "used", "readBytes".
bool OffsetCache_Dump(void* handle, void* dictionary);
