#pragma once
// A filter stream that batches small reads and writes on a base stream into
// large ones. Meant for one direction at a time; switching direction keeps
// the logical position (pending writes are flushed before a read).

#include <cstdint>

#include "core/stream.h"

// Shared with the null stream; the entry points tell the two kinds apart.
constexpr uint32_t kBufferedStreamClassId = 0xfe7794fa;

extern const StreamVptr kGlobalBufferedStreamVptr;

void* BufferedStream_Create();
// The base is not owned: deletion neither closes nor releases it.
bool BufferedStream_SetBaseStreamHandle(void* handle, Stream* base);
// Set before the first read or write; 0 frees the buffer.
bool BufferedStream_SetReadBufferSize(void* handle, int32_t size);
bool BufferedStream_SetWriteBufferSize(void* handle, int32_t size);
Stream* BufferedStream_GetStreamHandle(void* handle);
// Writes out pending data; true when nothing is left pending.
bool BufferedStream_Flush(void* handle);
// Drops one reference (flushing pending data on the last one); true when the
// object was destroyed. Always clears the caller's pointer.
bool BufferedStream_Delete(void** handle);

// Table slots.
bool BufferedStream_Peek(void* handle, void* destination, int32_t n, int32_t* count);
bool BufferedStream_Write(void* handle, const void* source, int32_t n, int32_t* count);
// True only when all n bytes were delivered; at the end of the base false with
// the partial count.
bool BufferedStream_Read(void* handle, void* destination, int32_t n, int32_t* count);
bool BufferedStream_Seek(void* handle, int64_t offset, int32_t origin);
bool BufferedStream_Tell(void* handle, int64_t* position);
bool BufferedStream_Length(void* handle, int64_t* length);
bool BufferedStream_IsOpen(void* handle);
// Flushes, then closes the base; false when either fails.
bool BufferedStream_Close(void* handle);
