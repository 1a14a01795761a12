#pragma once
// A stream that reads and writes caller memory in place, without owning or
// copying it.

#include <cstddef>
#include <cstdint>

#include "core/stream.h"

constexpr uint32_t kStreamViewClassId = 0x48929fc0;

extern const StreamVptr kStreamViewVptr;

void* StreamView_Create();
Stream* StreamView_GetStreamHandle(void* handle);
// The memory is only forgotten.
bool StreamView_Delete(void** handle);
// Covers data with length valid bytes and room for max(length, capacity).
// Readers pass (buffer, n, n), writers (buffer, 0, size). Null data empties
// the view. The caller keeps the memory alive while the view uses it.
bool StreamView_SetPointer(void* handle, void* data, size_t length, size_t capacity);

// Table slots (Flush is empty).
bool StreamView_Peek(void* handle, void* destination, int32_t n, int32_t* count);
bool StreamView_Write(void* handle, const void* source, int32_t n, int32_t* count);
bool StreamView_Read(void* handle, void* destination, int32_t n, int32_t* count);
bool StreamView_Seek(void* handle, int64_t offset, int32_t origin);
bool StreamView_Tell(void* handle, int64_t* position);
bool StreamView_Length(void* handle, int64_t* length);
bool StreamView_IsOpen(void* handle);
bool StreamView_Close(void* handle);
