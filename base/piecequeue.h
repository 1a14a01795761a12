#pragma once
// Which piece a copy engine works on next. Per piece it keeps whether it is
// complete or in flight, how often it failed and when it may be tried
// again; each Process call lends one request from the owner's pool, binds
// it to the lowest-numbered piece that is due and hands it to the engine.
// Used on the owner's thread only.

#include <cstdint>

#include "core/log.h"

namespace core {
class BitField;
}

inline constexpr uint32_t kPieceQueueClassId = 0x957e9aaf;

using PieceQueueAcquireCallback = void* (*)(void* context);
using PieceQueueReleaseCallback = void (*)(void* context, void*& request);
using PieceQueueBeginCallback = void (*)(void* context, void* request);
using PieceQueueCompleteCallback = void (*)(void* context);

void* PieceQueue_Create();
void PieceQueue_Delete(void** handle);
void PieceQueue_SetMetaFileHandle(void* handle, void* metafile);
// Arms the queue for one copy. Masked pieces count as complete; a mask of
// another size aborts.
void PieceQueue_Configure(void* handle, const core::BitField* mask, bool allowVCDiff);
void PieceQueue_Reset(void* handle);
bool PieceQueue_Process(void* handle);
// Both release the request (the reference is cleared).
void PieceQueue_PieceComplete(void* handle, void*& request);
void PieceQueue_PieceReturn(void* handle, void*& request);
// Indices outside the table abort.
int32_t PieceQueue_ErrorCountGet(void* handle, int32_t index);
void PieceQueue_ErrorCountIncrement(void* handle, int32_t index);
void PieceQueue_ResumeTimeSet(void* handle, int32_t index, double time);
bool PieceQueue_IndexIsRangeComplete(void* handle, int32_t first, int32_t count);
int32_t PieceQueue_GetPiecesTotal(void* handle);
int32_t PieceQueue_GetPiecesComplete(void* handle, const core::BitField* mask);
void PieceQueue_SetLogCallback(void* handle, void* context, LogPrintFunction function);
void PieceQueue_SetRequestAcquireCallback(void* handle, void* context, PieceQueueAcquireCallback function);
void PieceQueue_SetRequestReleaseCallback(void* handle, void* context, PieceQueueReleaseCallback function);
void PieceQueue_SetPieceBeginCallback(void* handle, void* context, PieceQueueBeginCallback function);
void PieceQueue_SetCompleteCallback(void* handle, void* context, PieceQueueCompleteCallback function);
bool PieceQueue_VerboseLog(void* handle, int level, const char* format, ...) __attribute__((format(printf, 3, 4)));
