/*
 * Chooses pieces of a copy one at a time and passes them, bound to borrowed requests, to the
 * owner's callbacks. The metafile is set first, because Configure takes the number of pieces from
 * it and sizes the bit fields and per-piece vectors alike. Process is then called repeatedly and
 * starts at most one piece per call. PieceComplete or PieceReturn ends a piece's flight and gives
 * its request back, and a returned piece can be chosen again once its resume time has come.
 */
#include "base/piecequeue.h"

#include <cstdarg>
#include <vector>

#include "base/metafile.h"
#include "base/storagerequest.h"
#include "core/bitfield.h"
#include "core/class.h"
#include "core/debug.h"
#include "core/memory.h"
#include "core/time.h"

struct PieceQueueStruct {
  ClassStruct header;
  ClassPrintStruct identity{};
  void* metafile = nullptr;
  // A piece is open when neither its complete nor its in-flight bit is set. The scratch field is
  // working space for GetPiecesComplete, so that counting leaves the real bits alone.
  core::BitField scratch, complete, in_flight;
  bool allow_vcdiff = false;
  bool done = false;
  std::vector<int32_t> error_counts;
  // Absolute times on the Time_GetCurrent clock; 0 means the piece is due at once.
  std::vector<double> resume_times;
  double next_request_time = 0;
  // Every piece below it is complete: the search for the lowest due piece
  // starts here, so that it costs the pieces in flight or resting, not all
  // that are done.
  int32_t first_open = 0;
  void* acquire_context = nullptr;
  PieceQueueAcquireCallback acquire = nullptr;
  void* release_context = nullptr;
  PieceQueueReleaseCallback release = nullptr;
  void* begin_context = nullptr;
  PieceQueueBeginCallback begin = nullptr;
  void* complete_context = nullptr;
  PieceQueueCompleteCallback on_complete = nullptr;
};

namespace {

PieceQueueStruct* Self(void* handle, const std::source_location& where = std::source_location::current()) {
  core::CheckHandle(handle, kPieceQueueClassId, where);
  return static_cast<PieceQueueStruct*>(handle);
}

bool DeleteQueue(void** handle) {
  core::DeleteHandle(static_cast<PieceQueueStruct*>(*handle));
  *handle = nullptr;
  return true;
}

void CheckIndex(const PieceQueueStruct* self, int32_t index) {
  core::Assert(index >= 0 && static_cast<size_t>(index) < self->error_counts.size(), "index", "Index out of range");
}

int32_t PieceCount(const PieceQueueStruct* self) {
  return self->metafile ? MetaFile_GetPieceList(self->metafile).count : 0;
}

// Clears the caller's reference even when no release callback is set.
void Release(PieceQueueStruct* self, void*& request) {
  if (self->release) {
    self->release(self->release_context, request);
  }
  request = nullptr;
}

void Verbose(PieceQueueStruct* self, int level, const char* format, ...) __attribute__((format(printf, 3, 4)));
void Verbose(PieceQueueStruct* self, int level, const char* format, ...) {
  core::InitDebugIdentity(self->identity, self->header.instance_id, "PieceQueue", self);
  if (!ClassPrint_IsVerboseLevel(&self->identity, level)) return;
  va_list args;
  va_start(args, format);
  ClassPrint_VLog(&self->identity, 0, format, args);
  va_end(args);
}

}  // namespace

void* PieceQueue_Create() {
  auto* self = core::NewHandle<PieceQueueStruct>();
  self->header.Init(kPieceQueueClassId, DeleteQueue);
  core::InitDebugIdentity(self->identity, self->header.instance_id, "PieceQueue", self);
  return self;
}

void PieceQueue_Delete(void** handle) {
  core::CheckPointer(handle);
  if (!*handle) return;
  Self(*handle);
  Class_Release(handle);
}

void PieceQueue_SetMetaFileHandle(void* handle, void* metafile) { Self(handle)->metafile = metafile; }

void PieceQueue_Configure(void* handle, const core::BitField* mask, bool allowVCDiff) {
  PieceQueueStruct* self = Self(handle);
  self->done = false;
  self->allow_vcdiff = allowVCDiff;
  self->next_request_time = 0;
  // Zero without a metafile, which leaves the tables empty and a mask of any other size a
  // mismatch.
  const int32_t n = PieceCount(self);
  self->complete.SetTotalBits(n, true);
  self->in_flight.SetTotalBits(n, true);
  self->scratch.SetTotalBits(n, true);
  if (mask) self->complete += *mask;  // aborts on a size mismatch
  self->first_open = 0;
  self->error_counts.assign(static_cast<size_t>(n), 0);
  self->resume_times.assign(static_cast<size_t>(n), 0.0);
}

// Empties just the error counts and resume times; the bit fields and the done mark stay. Configure
// must run again before Process or the per-index calls, since they index these vectors.
void PieceQueue_Reset(void* handle) {
  PieceQueueStruct* self = Self(handle);
  self->error_counts.clear();
  self->resume_times.clear();
}

bool PieceQueue_Process(void* handle) {
  PieceQueueStruct* self = Self(handle);
  // The mark holds until the next Configure, so the complete callback runs once per configuration.
  if (self->done) return true;
  const int32_t n = self->complete.GetTotalBits();
  // Without a metafile zero complete out of zero would look finished; the check prevents that. A
  // metafile with no pieces does finish here at once.
  if (self->metafile && self->complete.GetSetCount() == n) {
    // Set before the callback, so that a callback which configures the queue anew has its cleared
    // mark kept.
    self->done = true;
    Verbose(self, 1, "Complete");
    if (self->on_complete) self->on_complete(self->complete_context);
    return true;
  }
  const double now = Time_GetCurrent();
  if (now < self->next_request_time) return true;
  // The request is borrowed before the search, so an empty pool ends the call without scanning. If
  // no piece is due, the request goes back below.
  void* request = self->acquire ? self->acquire(self->acquire_context) : nullptr;
  if (!request) return true;
  while (self->first_open < n && self->complete[self->first_open]) ++self->first_open;
  for (int32_t i = self->first_open; i < n; ++i) {
    if (self->complete[i] || self->in_flight[i] || self->resume_times[static_cast<size_t>(i)] > now) continue;
    Verbose(self, 1, "Piece Request (%d)", i);
    // Marked before the begin callback runs: should the callback finish or return the piece at
    // once, the cleared bit must not be set again afterwards.
    self->in_flight.Set(i, true);
    StorageRequest_Reset(request);
    StorageRequest_SetMetaFileHandle(request, self->metafile);
    StorageRequest_SetIndexStart(request, i);
    // One recorded failure is enough to turn VCDiff off for this piece; other pieces keep the
    // configured choice.
    StorageRequest_SetAllowVCDiff(request, self->allow_vcdiff && self->error_counts[static_cast<size_t>(i)] == 0);
    if (self->begin) self->begin(self->begin_context, request);
    return true;
  }
  // Nothing is due, so the search rests for a second. With now at 50.0 the next one comes at 51.0,
  // even if a piece becomes due at 50.2 or is returned in between.
  self->next_request_time = now + 1;
  Release(self, request);
  return true;
}

void PieceQueue_PieceComplete(void* handle, void*& request) {
  PieceQueueStruct* self = Self(handle);
  // The index is read first because Release clears the request reference.
  const int32_t index = StorageRequest_GetIndexStart(request);
  self->complete.Set(index, true);
  self->in_flight.Set(index, false);
  Verbose(self, 1, "Piece Complete (%d)", index);
  Release(self, request);
}

// Puts the piece back among the open ones. Neither the error count nor the resume time changes
// here; a caller that wants a delay sets them itself, otherwise the piece is due again straight
// away.
void PieceQueue_PieceReturn(void* handle, void*& request) {
  PieceQueueStruct* self = Self(handle);
  const int32_t index = StorageRequest_GetIndexStart(request);
  self->in_flight.Set(index, false);
  Verbose(self, 1, "Piece Queue (%d)", index);
  Release(self, request);
}

int32_t PieceQueue_ErrorCountGet(void* handle, int32_t index) {
  PieceQueueStruct* self = Self(handle);
  CheckIndex(self, index);
  return self->error_counts[static_cast<size_t>(index)];
}

void PieceQueue_ErrorCountIncrement(void* handle, int32_t index) {
  PieceQueueStruct* self = Self(handle);
  CheckIndex(self, index);
  ++self->error_counts[static_cast<size_t>(index)];
}

void PieceQueue_ResumeTimeSet(void* handle, int32_t index, double time) {
  PieceQueueStruct* self = Self(handle);
  CheckIndex(self, index);
  self->resume_times[static_cast<size_t>(index)] = time;
}

// The end of the range is computed in 64 bits, so first 2147483647 with count 1 is compared as
// 2147483648 instead of overflowing.
bool PieceQueue_IndexIsRangeComplete(void* handle, int32_t first, int32_t count) {
  PieceQueueStruct* self = Self(handle);
  if (!self->metafile || first < 0 || count < 0) return false;
  // A range that reaches past the table is never complete.
  if (int64_t{first} + count > self->complete.GetTotalBits()) return false;
  return self->complete.IsRangeSet(first, count);
}

int32_t PieceQueue_GetPiecesTotal(void* handle) { return Self(handle)->complete.GetTotalBits(); }

int32_t PieceQueue_GetPiecesComplete(void* handle, const core::BitField* mask) {
  PieceQueueStruct* self = Self(handle);
  if (!mask) return self->complete.GetSetCount();
  self->scratch = self->complete;
  // Takes the masked pieces out of the copy: with pieces 0, 1 and 2 complete and piece 0 masked
  // the result is 2.
  self->scratch -= *mask;
  return self->scratch.GetSetCount();
}

void PieceQueue_SetLogCallback(void* handle, void* context, LogPrintFunction function) {
  PieceQueueStruct* self = Self(handle);
  // Starting from a fresh identity means that a null function drops the earlier callback.
  self->identity = ClassPrintStruct{};
  core::InitDebugIdentity(self->identity, self->header.instance_id, "PieceQueue", self);
  if (function) {
    self->identity.user = context;
    self->identity.print = function;
  }
}

void PieceQueue_SetRequestAcquireCallback(void* handle, void* context, PieceQueueAcquireCallback function) {
  PieceQueueStruct* self = Self(handle);
  self->acquire_context = context;
  self->acquire = function;
}

void PieceQueue_SetRequestReleaseCallback(void* handle, void* context, PieceQueueReleaseCallback function) {
  PieceQueueStruct* self = Self(handle);
  self->release_context = context;
  self->release = function;
}

void PieceQueue_SetPieceBeginCallback(void* handle, void* context, PieceQueueBeginCallback function) {
  PieceQueueStruct* self = Self(handle);
  self->begin_context = context;
  self->begin = function;
}

void PieceQueue_SetCompleteCallback(void* handle, void* context, PieceQueueCompleteCallback function) {
  PieceQueueStruct* self = Self(handle);
  self->complete_context = context;
  self->on_complete = function;
}

// False means that the level is switched off or that the print itself reported failure.
bool PieceQueue_VerboseLog(void* handle, int level, const char* format, ...) {
  PieceQueueStruct* self = Self(handle);
  core::InitDebugIdentity(self->identity, self->header.instance_id, "PieceQueue", self);
  if (!ClassPrint_IsVerboseLevel(&self->identity, level)) return false;
  va_list args;
  va_start(args, format);
  const bool ok = ClassPrint_VLog(&self->identity, 0, format, args);
  va_end(args);
  return ok;
}
