#pragma once
// Asynchronous file engine: reads and writes queued at absolute offsets,
// each reported to a completion callback on the engine's worker threads.

#include <cstdint>

namespace core {
class MeterRW;
}

// Opaque handle; a distinct type so that it cannot be swapped with the
// user pointer of a callback.
struct AsyncFileStruct;

// (file, user, absolute offset, the buffer given when queued, bytes moved,
// error: 0 or a plain errno). The result is ignored.
using AsyncFileCallback = bool (*)(AsyncFileStruct* file, void* user, int64_t offset, uint8_t* buffer,
                                   int bytes, int error);

namespace core::async_file_mode {
constexpr int kRead = 0x01;
constexpr int kWrite = 0x02;
constexpr int kText = 0x04;          // accepted, no effect
constexpr int kTruncate = 0x08;      // an existing file is cut to 0
constexpr int kExisting = 0x10;      // read+write: no creation; position at the end
constexpr int kShareRead = 0x20;
constexpr int kShareWrite = 0x40;
constexpr int kQuietMissing = 0x80;  // a missing file is not logged
constexpr int kNoCache = 0x100;      // keep the transferred data out of the page cache
constexpr int kNoFollow = 0x200;     // a symbolic link as the last component is refused
}  // namespace core::async_file_mode

bool AsyncFile_Init();
// Waits until every file is closed.
bool AsyncFile_Remove();

AsyncFileStruct* AsyncFile_Create();
AsyncFileStruct* AsyncFile_AddRef(AsyncFileStruct* file);
int32_t AsyncFile_Release(AsyncFileStruct** file);
bool AsyncFile_SetRetries(AsyncFileStruct* file, int count);
bool AsyncFile_Open(AsyncFileStruct* file, const char* path, int mode);
// Opens relative beneath the folder descriptor directory, never leaving it
// and following no magic links; creates no folders. Only a regular file is
// opened (a folder fails with EISDIR, anything else with ENXIO), and the
// open never waits (a FIFO). displayPath names the file in logs and in the
// calls that work by path.
bool AsyncFile_OpenAt(AsyncFileStruct* file, int directory, const char* relative, const char* displayPath, int mode);
// The open descriptor, or -1; owned by the file.
int AsyncFile_GetDescriptor(AsyncFileStruct* file);
// The buffer must stay valid until the completion.
bool AsyncFile_Read(AsyncFileStruct* file, int64_t offset, uint8_t* buffer, int size, void* user,
                    AsyncFileCallback callback);
// The bytes are copied before the call returns.
bool AsyncFile_Write(AsyncFileStruct* file, int64_t offset, const uint8_t* data, int size, void* user,
                     AsyncFileCallback callback);
// Waits for every queued operation, then closes the descriptor.
bool AsyncFile_Close(AsyncFileStruct* file);
bool AsyncFile_IsOpen(AsyncFileStruct* file);
const char* AsyncFile_GetPath(AsyncFileStruct* file);
int AsyncFile_GetOpenFlags(AsyncFileStruct* file);
int AsyncFile_GetLastError(AsyncFileStruct* file);
core::MeterRW* AsyncFile_GetMeterRW(AsyncFileStruct* file);
bool AsyncFile_HasPendingWrites(AsyncFileStruct* file);
int AsyncFile_GetPendingWrites(AsyncFileStruct* file);
bool AsyncFile_Seek(AsyncFileStruct* file, int64_t offset, int whence);
bool AsyncFile_Tell(AsyncFileStruct* file, int64_t* position);
bool AsyncFile_TruncateAt(AsyncFileStruct* file, int64_t length);
bool AsyncFile_GetFilesizeBytes(AsyncFileStruct* file, int64_t* size);
bool AsyncFile_GetModifiedTime(AsyncFileStruct* file, double* time);
bool AsyncFile_SetModifiedTime(AsyncFileStruct* file, double time);
// Attribute bits: 0x01 read-only, 0x02 hidden, 0x08 executable, 0x10
// directory, 0x20 symbolic link.
bool AsyncFile_GetAttributes(AsyncFileStruct* file, int* attributes);
bool AsyncFile_SetAttributes(AsyncFileStruct* file, int attributes);
bool AsyncFile_Rename(AsyncFileStruct* file, const char* newPath);

namespace core::internal {

// Test seam: a slow disk. Every write first waits this long, one write at a
// time across the process; 0 restores full speed.
void AsyncFile_SetWriteDelay(double seconds);

}  // namespace core::internal
