#pragma once
// The file handle: blocking reads and writes of one file through the stream
// table, with an open policy of retries (one second apart), parent folders
// made for new files and a quiet bit for probing.

#include <cstdint>

#include "core/stream.h"

namespace core::file_mode {
constexpr int kRead = 0x01;
constexpr int kWrite = 0x02;        // a missing file is created with its parent folders
constexpr int kText = 0x04;         // no effect
constexpr int kTruncate = 0x08;     // an existing file is emptied
constexpr int kAppend = 0x10;       // starts at the end; read-write does not create
constexpr int kSharedRead = 0x20;   // also grants read
constexpr int kSharedWrite = 0x40;  // also grants write to an existing file
constexpr int kQuiet = 0x80;        // a missing file fails without a log line
}  // namespace core::file_mode

inline constexpr uint32_t kFileClassId = 0xd2d88d63;

void* File_Create();
// Drops one reference and clears *handle; the last one closes the file.
bool File_Delete(void** handle);
bool File_SetRetries(void* handle, int attempts);
bool File_Open(void* handle, const char* path, int mode);
bool File_Close(void* handle);
bool File_IsOpen(void* handle);
// True when at least one byte was read; the end of the file gives false with
// the last error 0.
bool File_Read(void* handle, void* buffer, int32_t n, int32_t* count);
bool File_Peek(void* handle, void* buffer, int32_t n, int32_t* count);
// True only when all n bytes were written.
bool File_Write(void* handle, const void* data, int32_t n, int32_t* count);
bool File_Seek(void* handle, int64_t offset, int32_t origin);
bool File_Tell(void* handle, int64_t* position);
bool File_Length(void* handle, int64_t* length);
bool File_Truncate(void* handle);
bool File_TruncateAt(void* handle, int64_t offset);
bool File_Flush(void* handle);
// The size seen by the last open, not the live length.
int64_t File_GetFileSize(void* handle);
bool File_GetModifiedTime(void* handle, double* time);
int File_GetLastError(void* handle);
Stream* File_GetStreamHandle(void* handle);
const char* File_GetPathPtr(void* handle);

namespace core::internal {
// Test seam: the pause between open attempts; null restores the real sleep.
using FileRetrySleep = void (*)(int milliseconds);
void File_SetRetrySleep(FileRetrySleep sleep);
}  // namespace core::internal
