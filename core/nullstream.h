#pragma once
// A stream that discards what is written and only counts, to measure a
// document before writing it.

#include <cstdint>

#include "core/stream.h"

// The same class id as the buffered stream; the entry points still refuse a
// buffered stream handle.
constexpr uint32_t kNullStreamClassId = 0xfe7794fa;

extern const StreamVptr kNullStreamVptr;

void* NullStream_Create();
Stream* NullStream_GetStreamHandle(void* handle);
bool NullStream_Delete(void** handle);
// The size the written output would have.
int64_t NullStream_GetUsed(void* handle);

// Table slots (Peek is empty). A read delivers nothing: the stream is always
// at its end.
bool NullStream_Write(void* handle, const void* source, int32_t n, int32_t* count);
bool NullStream_Read(void* handle, void* destination, int32_t n, int32_t* count);
bool NullStream_Seek(void* handle, int64_t offset, int32_t origin);
bool NullStream_Flush(void* handle);
bool NullStream_Tell(void* handle, int64_t* position);
bool NullStream_Length(void* handle, int64_t* length);
bool NullStream_IsOpen(void* handle);
bool NullStream_Close(void* handle);
