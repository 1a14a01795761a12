#pragma once
// A stream over an owned, growable byte buffer whose bytes may be borrowed
// in place.

#include <cstddef>
#include <cstdint>

#include "core/stream.h"

constexpr uint32_t kMemoryStreamClassId = 0xa2214518;

extern const StreamVptr kMemoryStreamVptr;

void* MemoryStream_Create();
Stream* MemoryStream_GetStreamHandle(void* handle);
// True when this release destroyed the object; always clears the pointer.
bool MemoryStream_Delete(void** handle);
// Without it writes are cut off at the current size (a new stream takes none).
bool MemoryStream_SetAutoGrow(void* handle, bool autoGrow);
size_t MemoryStream_GetUsed(void* handle);
// Lends a pointer to the bytes (null and no loan while empty). Every loan must
// be given back before the stream grows, closes or is deleted.
uint8_t* MemoryStream_GetPointer(void* handle);
uint8_t* MemoryStream_GetPointerAt(void* handle, int64_t offset);
bool MemoryStream_ReleasePointer(void* handle, uint8_t** pointer);
// Appends at the end of the data without moving the position.
bool MemoryStream_Put(void* handle, const void* source, int32_t n, int32_t* count);
// Drops the first n bytes; the position moves back with the data. True when
// data remains.
bool MemoryStream_DiscardBegin(void* handle, size_t n);
// Resizes the usable area; false when the size cannot be represented.
bool MemoryStream_SizeInt(void* handle, size_t newSize, bool keepData, bool force, const char* file, int line);

// Table slots (Flush is empty).
bool MemoryStream_Peek(void* handle, void* destination, int32_t n, int32_t* count);
bool MemoryStream_Write(void* handle, const void* source, int32_t n, int32_t* count);
bool MemoryStream_Read(void* handle, void* destination, int32_t n, int32_t* count);
bool MemoryStream_Seek(void* handle, int64_t offset, int32_t origin);
bool MemoryStream_Tell(void* handle, int64_t* position);
bool MemoryStream_Length(void* handle, int64_t* length);
bool MemoryStream_IsOpen(void* handle);
bool MemoryStream_Close(void* handle);
