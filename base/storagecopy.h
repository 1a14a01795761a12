#pragma once
// The copy engine: brings every piece of a source content version into a
// destination storage. Per piece it may skip it (the installed version
// holds the same bytes at the same place), take it from the pending
// storage, find it already in the destination, fetch it from a remote and
// write it; once all pieces of a file are in place the file is completed.
// Storage results arrive through the event queue; everything runs on the
// owner's thread, driven by StorageCopy_Process.

#include <cstdint>

#include "core/log.h"

namespace base {
class Storage;
}
namespace core {
class BitField;
}
struct EventQueue;

inline constexpr uint32_t kStorageCopyClassId = 0x47a5619b;

namespace base::copy_flag {
constexpr int kDestRead = 0x01;
constexpr int kPendingRead = 0x02;
constexpr int kRemoteRead = 0x04;
constexpr int kWrite = 0x08;
constexpr int kWritePending = 0x10;
constexpr int kAutoMask = 0x20;
constexpr int kVCDiff = 0x40;
constexpr int kDefault = 0x0D;
}  // namespace base::copy_flag

// Per-piece states, kept in the request.
namespace base::copy_state {
constexpr int kBegin = 0;
constexpr int kPending = 1;
constexpr int kDest = 2;
constexpr int kRemote = 3;
constexpr int kWrite = 4;
}  // namespace base::copy_state

using StorageCopyErrorCallback = int (*)(void* engine, void* context, void* request, int origin, int index,
                                         int errorCount, int requestType, int code, int codeEx,
                                         double& resumeTime);
using StorageCopySourceCallback = base::Storage* (*)(void* engine, void* context);
using StorageCopyAcquireCallback = void* (*)(void* engine, void* context);
using StorageCopyReleaseCallback = void (*)(void* engine, void* context, void*& request);

void* StorageCopy_Create();
void StorageCopy_Delete(void** handle);
void StorageCopy_SetDestHandle(void* handle, base::Storage* storage);
void StorageCopy_SetPendingHandle(void* handle, base::Storage* storage);
void StorageCopy_SetSourceMetaFileHandle(void* handle, void* metafile);
void StorageCopy_SetDestMetaFileHandle(void* handle, void* metafile);
void StorageCopy_SetMaskBitFieldHandle(void* handle, const core::BitField* mask);
void StorageCopy_SetEventQueue(void* handle, EventQueue* queue);
void StorageCopy_SetThreadId(void* handle, int32_t threadId);
void StorageCopy_SetFlags(void* handle, int flags);
int StorageCopy_GetFlags(void* handle);
void StorageCopy_SetRequests(void* handle, int32_t requests);
void StorageCopy_SetFileCompletesInFlightMax(void* handle, int32_t count);
void StorageCopy_SetFileWeight(void* handle, double weight);
void StorageCopy_SetPieceWeight(void* handle, double weight);
void StorageCopy_SetSourceCallback(void* handle, void* context, StorageCopySourceCallback function);
void StorageCopy_SetErrorCallback(void* handle, void* context, StorageCopyErrorCallback function);
void StorageCopy_SetRequestAcquireCallback(void* handle, void* context, StorageCopyAcquireCallback function);
void StorageCopy_SetRequestReleaseCallback(void* handle, void* context, StorageCopyReleaseCallback function);
void StorageCopy_SetLogCallback(void* handle, void* context, LogPrintFunction function);

// Reset, Configure and Start abort while the engine is alive. Configure
// refuses (false, logged) a source whose files reach past its piece table.
void StorageCopy_Reset(void* handle);
bool StorageCopy_Configure(void* handle);
void StorageCopy_Start(void* handle);
void StorageCopy_Shutdown(void* handle);
void StorageCopy_Process(void* handle);
bool StorageCopy_IsAlive(void* handle);
bool StorageCopy_IsComplete(void* handle);

int32_t StorageCopy_GetPiecesTotal(void* handle);
int32_t StorageCopy_GetPiecesComplete(void* handle);
int32_t StorageCopy_GetPiecesMasked(void* handle);
int32_t StorageCopy_GetPiecesSkipped(void* handle);
int32_t StorageCopy_GetPiecesWritten(void* handle);
int32_t StorageCopy_GetFilesComplete(void* handle);
int32_t StorageCopy_GetFilesPendingInFlight(void* handle);
int64_t StorageCopy_GetBytesSkipped(void* handle);
int64_t StorageCopy_GetBytesWritten(void* handle);
double StorageCopy_GetLastPieceComplete(void* handle);
double StorageCopy_GetLastFileComplete(void* handle);
// -1 with fewer than 20 samples; from 70 on the 25 fastest and slowest of
// the last 100 are left out.
double StorageCopy_GetPieceAverageTime(void* handle);
double StorageCopy_GetRemainingTime(void* handle);
int64_t StorageCopy_GetBytesTotal(void* handle);
// "flags", "filesTotal", ... "bytesRemaining"; progress weighs pieces and
// files by the engine's weights.
bool StorageCopy_Dump(void* handle, void* dictionary);

namespace base::internal {
// Test seam: the trimmed mean over these samples (at most the last 100).
double StorageCopy_AverageOf(const double* samples, int32_t count);
}  // namespace base::internal
