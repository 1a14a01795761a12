/*
 * Copies the pieces of a source version into a destination or pending storage, then has that
 * storage finish each file whose pieces are complete. The piece queue hands out requests through
 * OnPieceBegin; each goes round EnterState, a storage call, OnStorage and NextState until
 * FinishPiece gives it back. CompleteFiles works beside this, taking the files in list order. Both
 * halves share one struct with a done flag for each, and the copy is over when both are set. The
 * owner sets the source metafile, calls Configure, Start and then Process repeatedly; after
 * Shutdown, storage results that still arrive are dropped.
 */
#include "base/storagecopy.h"

#include <algorithm>
#include <array>
#include <cstdarg>
#include <cstring>
#include <deque>
#include <list>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/metafile.h"
#include "base/piecequeue.h"
#include "base/repositoryerror.h"
#include "base/repositorypolicy.h"
#include "base/storage.h"
#include "base/storagerequest.h"
#include "core/bitfield.h"
#include "core/class.h"
#include "core/debug.h"
#include "core/dictionary.h"
#include "core/eventqueue.h"
#include "core/memory.h"
#include "core/thread.h"
#include "core/time.h"

namespace flag = base::copy_flag;
namespace state = base::copy_state;

struct StorageCopyStruct;

// One file whose piece range the queue reports complete, kept until the storage has finished it or
// the error policy ignores its failure. Its address is the user pointer of Storage_FileComplete
// and also sits in the waiting queue, so it must not move; a std::list keeps it in place while
// other entries come and go.
struct FileCompletion {
  StorageCopyStruct* engine = nullptr;
  const base::FileListMember* file = nullptr;
  // The error callback gets the count from before the current failure, so 0 on the first one.
  int32_t error_count = 0;
  int32_t code = 0;
  int32_t code_ex = 0;
  // Earliest time of the next attempt. A new entry gets the current time and is due at once; a
  // failure replaces it with the callback's time, or with 0 when none was chosen.
  double resume_time = 0;
  bool in_flight = false;
  // Lets OnFileComplete erase the entry without searching the list.
  std::list<FileCompletion>::iterator where;  // its place in the completion list
};

// The storages, metafiles and mask are borrowed: DeleteCopy gives up only the piece queue and the
// references in posted, so the owner must keep the others valid for the whole run.
struct StorageCopyStruct {
  ClassStruct header;
  ClassPrintStruct identity{};
  std::list<FileCompletion> completions;
  // Entries of the list that are not in flight, in the order they wait.
  std::deque<FileCompletion*> waiting;
  EventQueue* event_queue = nullptr;
  base::Storage* destination = nullptr;
  base::Storage* pending = nullptr;
  void* source_metafile = nullptr;
  void* dest_metafile = nullptr;
  void* queue = nullptr;
  const core::BitField* mask = nullptr;
  size_t file_cursor = 0;
  int32_t thread_id = 0;
  int flags = flag::kDefault;
  // complete speaks for the files alone and pieces_done for the pieces, so neither by itself means
  // that the copy is finished.
  bool shutdown = false, alive = false, pieces_done = false, complete = false;
  int32_t requests = 0;
  // Cap on file completions in flight; 0 or less removes it.
  int32_t file_completes_max = 10;
  // pieces_skipped includes the auto-masked pieces. mask_scan_index is the next mask bit to read,
  // or -1 once masked_bytes is final.
  int32_t files_pending_in_flight = 0, files_complete = 0, pieces_skipped = 0, pieces_auto_masked = 0,
          pieces_written = 0, mask_scan_index = 0;
  int64_t masked_bytes = 0, bytes_skipped = 0, bytes_written = 0;
  double last_piece_complete = 0, last_file_complete = 0;
  int32_t sample_index = 0, sample_count = 0;
  // Ring of the latest 100 piece times: sample_index returns to 0 after 99, while sample_count
  // keeps growing and is capped where the average is taken.
  std::array<double, 100> samples{};
  // Only the ratio matters, because the progress is divided by their sum: 4 and 1 act like 0.8 and
  // 0.2.
  double file_weight = 0.8, piece_weight = 0.2;
  // Destination pieces by digest, for the automatic mask.
  std::unordered_map<std::string, std::vector<int32_t>> dest_digests;
  bool dest_digests_built = false;
  // The queues a retry event went to (each referenced once): the copy's
  // events leave them all when it is reset or deleted, also a queue that
  // was replaced meanwhile.
  std::vector<EventQueue*> posted;
  void* error_context = nullptr;
  StorageCopyErrorCallback on_error = nullptr;
  void* source_context = nullptr;
  StorageCopySourceCallback on_source = nullptr;
  void* acquire_context = nullptr;
  StorageCopyAcquireCallback on_acquire = nullptr;
  void* release_context = nullptr;
  StorageCopyReleaseCallback on_release = nullptr;
};

namespace {

// The default argument is evaluated at the call, so the handle check is given the place that
// called Self and not this line.
StorageCopyStruct* Self(void* handle, const std::source_location& where = std::source_location::current()) {
  core::CheckHandle(handle, kStorageCopyClassId, where);
  return static_cast<StorageCopyStruct*>(handle);
}

void Log(StorageCopyStruct* self, int level, const char* format, ...) __attribute__((format(printf, 3, 4)));
// Level 0 is passed on whatever the verbosity; a higher level must pass the verbosity check first.
void Log(StorageCopyStruct* self, int level, const char* format, ...) {
  core::InitDebugIdentity(self->identity, self->header.instance_id, "StorageCopy", self);
  if (level > 0 && !ClassPrint_IsVerboseLevel(&self->identity, level)) return;
  va_list args;
  va_start(args, format);
  ClassPrint_VLog(&self->identity, 0, format, args);
  va_end(args);
}

// Signals the thread that drives the copy, so that it can act on a finished piece or file without
// waiting for its next tick. A thread id of 0 turns this off.
void Wake(StorageCopyStruct* self) {
  if (self->thread_id) Thread_Signal(self->thread_id);
}

int32_t Unpadded(StorageCopyStruct* self, int32_t index) {
  return MetFile_GetUnpaddedPieceLength(self->source_metafile, index);
}

void EnterState(StorageCopyStruct* self, void* request, int32_t next);
void NextState(StorageCopyStruct* self, void* request);

bool OnStorage(base::StorageOperations*, void* user, void* request, int32_t code, int32_t codeEx);

// End of the road for a request, reached from NextState when it is marked complete or no enabled
// step is left. The index is read before PieceQueue_PieceComplete, which takes the request back.
void FinishPiece(StorageCopyStruct* self, void* request) {
  const double now = Time_GetCurrent();
  const int32_t index = StorageRequest_GetIndexStart(request);
  self->last_piece_complete = now;
  // Skipped and auto-masked pieces carry the complete mark and would pull the average down, so
  // they give no sample. A run that has written nothing gives none either; the first written piece
  // does count, since OnStorage raises pieces_written before it gets here.
  if (!StorageRequest_GetComplete(request) && self->pieces_written > 0) {
    self->samples[static_cast<size_t>(self->sample_index)] = now - StorageRequest_GetStartTime(request);
    self->sample_index = (self->sample_index + 1) % 100;
    ++self->sample_count;
  }
  StorageRequest_SetErrorCount(request, 0);
  Log(self, 1, "Piece Complete (%d)", index);
  PieceQueue_PieceComplete(self->queue, request);
  Wake(self);
}

// Counts a piece that is already where it should be. The complete mark is what makes the following
// NextState finish the request instead of going on to fetch and write it.
void Skip(StorageCopyStruct* self, void* request, const char* why) {
  const int32_t index = StorageRequest_GetIndexStart(request);
  Log(self, 0, "Piece Skipped (%s) (%d)", why, index);
  ++self->pieces_skipped;
  self->bytes_skipped += Unpadded(self, index);
  StorageRequest_SetComplete(request, true);
}

// A destination piece with the same digest that covers the same file
// segments: the installed version already holds these bytes.
bool AutoMasked(StorageCopyStruct* self, void* request) {
  if (!self->dest_metafile) return false;
  const base::PieceList& source = MetaFile_GetPieceList(self->source_metafile);
  const base::PieceList& dest = MetaFile_GetPieceList(self->dest_metafile);
  // Digests of another algorithm or length cannot be matched, so the piece then takes the normal
  // path through the storages.
  if (source.algorithm != dest.algorithm || source.digest_length != dest.digest_length || dest.count == 0)
    return false;
  // The index is built once, on the first piece that asks, and kept until the destination metafile
  // is set again.
  if (!self->dest_digests_built) {
    const auto length = static_cast<size_t>(dest.digest_length);
    // Digests lie back to back: with a length of 20, piece 3 is bytes 60 to 79. The explicit
    // length keeps zero bytes inside the key, and pieces with equal digests share one entry.
    for (int32_t j = 0; j < dest.count; ++j)
      self->dest_digests[std::string(reinterpret_cast<const char*>(dest.Digests()) + j * length, length)].push_back(j);
    self->dest_digests_built = true;
  }
  const int32_t index = StorageRequest_GetIndexStart(request);
  const auto length = static_cast<size_t>(source.digest_length);
  const auto found = self->dest_digests.find(
      std::string(reinterpret_cast<const char*>(source.Digests()) + static_cast<size_t>(index) * length, length));
  if (found == self->dest_digests.end()) return false;
  // An equal digest is not enough, as the same bytes may belong to another file or offset. Each
  // candidate is made into a temporary request and compared by its segments; the first match
  // decides.
  for (int32_t j : found->second) {
    void* other = StorageRequest_Create();
    StorageRequest_SetMetaFileHandle(other, self->dest_metafile);
    const bool same = StorageRequest_IndexAdd(other, j) && StorageRequest_Compare(request, other);
    // Freed before the result is used, so the early return leaves nothing behind.
    StorageRequest_Delete(&other);
    if (same) return true;
  }
  return false;
}

// First step of a piece: fills the request with the segments of its index, then either marks it
// complete or gives it a buffer. The segments must come first, because AutoMasked compares them.
void Begin(StorageCopyStruct* self, void* request) {
  const int32_t index = StorageRequest_GetIndexStart(request);
  core::Assert(StorageRequest_IndexAdd(request, index), "IndexAdd", "Piece %d outside the stream", index);
  if ((self->flags & flag::kAutoMask) && AutoMasked(self, request)) {
    Log(self, 0, "Piece Skipped (Mask) (%d)", index);
    ++self->pieces_skipped;
    ++self->pieces_auto_masked;
    self->bytes_skipped += Unpadded(self, index);
    StorageRequest_SetComplete(request, true);
  } else {
    // Only a piece that will really be read needs memory; an auto-masked one goes straight to
    // FinishPiece.
    StorageRequest_Alloc(request);
  }
  NextState(self, request);
}

// Puts the request into a state and starts the work of that state. The state is stored before the
// storage call, because OnStorage reads it back to learn which step has ended. A retry enters the
// same state again and so repeats the same call.
void EnterState(StorageCopyStruct* self, void* request, int32_t next) {
  // After Shutdown no new storage call is started; the request stays as it is.
  if (self->shutdown) return;
  StorageRequest_SetState(request, next);
  StorageRequest_SetStorageHandle(request, nullptr);
  Log(self, 2, "Run state - %p %d %d %d %d", request, next, 1, 0, 0);
  switch (next) {
    case state::kBegin: Begin(self, request); return;
    case state::kPending: Storage_Get(self->pending, request, nullptr, self, OnStorage); return;
    case state::kDest: Storage_Get(self->destination, request, nullptr, self, OnStorage); return;
    case state::kRemote: {
      // The source is asked for on each entry, so a retry may be sent to a different storage than
      // the attempt before it. Having no source at all aborts.
      base::Storage* remote = self->on_source ? self->on_source(self, self->source_context) : nullptr;
      core::Assert(remote != nullptr, "remote", "Unable to find storage member");
      Storage_Get(remote, request, nullptr, self, OnStorage);
      return;
    }
    case state::kWrite:
      // Must pick the storage by the same flag as CompleteFiles, or files would be finished in a
      // storage that did not get their pieces.
      Storage_Put((self->flags & flag::kWritePending) ? self->pending : self->destination, request, self, OnStorage);
      return;
    default: Debug_AbortInt(__FILE__, __LINE__, "Invalid StorageCopy state (%d)", next);
  }
}

// Picks the next enabled step after the current one, or finishes the request when it is marked
// complete or no step is left.
void NextState(StorageCopyStruct* self, void* request) {
  if (!StorageRequest_GetComplete(request)) {
    // The state values must rise in this order, since the first enabled one above the current
    // state is taken. With only kDestRead, kRemoteRead and kWrite set, a piece goes from kBegin to
    // kDest, and if that read is given up, on to kRemote.
    static constexpr std::pair<int32_t, int> kOrder[] = {
        {state::kPending, flag::kPendingRead}, {state::kDest, flag::kDestRead},
        {state::kRemote, flag::kRemoteRead},   {state::kWrite, flag::kWrite}};
    const int32_t current = StorageRequest_GetState(request);
    for (auto [s, bit] : kOrder) {
      if (s > current && (self->flags & bit)) {
        EnterState(self, request, s);
        return;
      }
    }
  }
  FinishPiece(self, request);
}

// The request alone is enough, because the state to repeat is stored in it.
struct RetryEvent {
  void* request;
};

// Carries out the answer of the error policy: Reset hands the piece back to the queue, Retry
// repeats the current step, and Ignore gives up this step and moves to the next enabled one.
void Carry(StorageCopyStruct* self, void* request, int response) {
  switch (response) {
    case base::kResponseReset: PieceQueue_PieceReturn(self->queue, request); return;
    case base::kResponseRetry: EnterState(self, request, StorageRequest_GetState(request)); return;
    case base::kResponseIgnore: NextState(self, request); return;
    default: Debug_AbortInt(__FILE__, __LINE__, "Unhandled StorageCopy error response (%d)", response);
  }
}

bool OnRetryEvent(void* instance, void* data) {
  auto* self = static_cast<StorageCopyStruct*>(instance);
  RetryEvent event;
  std::memcpy(&event, data, sizeof(event));  // event data is not aligned
  // A delayed retry may come due after Shutdown but before RemoveEvents has taken it out, and must
  // not start work then.
  if (!self->shutdown) Carry(self, event.request, base::kResponseRetry);
  return true;
}

// Asks the error policy about a failed step and acts on the answer. With no callback the answer is
// an immediate retry. The callback sees the error count from before this failure is added.
void PieceError(StorageCopyStruct* self, void* request, int origin, int type, int code, int codeEx) {
  const int32_t index = StorageRequest_GetIndexStart(request);
  const int32_t errorCount = PieceQueue_ErrorCountGet(self->queue, index);
  double resume = 0;
  int response = base::kResponseRetry;
  if (self->on_error)
    response = self->on_error(self, self->error_context, request, origin, index, errorCount, type, code, codeEx, resume);
  // A write that failed never counts as done: giving it up would leave the
  // piece missing while the copy reports success. It is fetched again.
  if (response == base::kResponseIgnore && StorageRequest_GetState(request) == state::kWrite)
    response = base::kResponseReset;
  // The count and resume time go to the queue before Carry returns the piece to it. Ignore leaves
  // both alone, as the piece moves on to another step.
  if (response != base::kResponseIgnore) {
    PieceQueue_ErrorCountIncrement(self->queue, index);
    PieceQueue_ResumeTimeSet(self->queue, index, resume);
    StorageRequest_IncrementErrorCount(request);
  }
  // Only a retry is delayed here. A resume time of 0, or one already past, falls through to Carry
  // and is retried at once; for a reset the time has been left with the queue.
  if (response == base::kResponseRetry && resume > Time_GetCurrent()) {
    // One reference per queue is enough, however many events are posted. A null queue is recorded
    // too, without a reference, so that RemoveEvents clears its events as well.
    if (std::find(self->posted.begin(), self->posted.end(), self->event_queue) == self->posted.end()) {
      if (self->event_queue) EventQueue_AddRef(self->event_queue);
      self->posted.push_back(self->event_queue);
    }
    const RetryEvent event{request};
    EventQueue_AddTime(self->event_queue, self, resume, &event, sizeof(event), OnRetryEvent);
    return;
  }
  Carry(self, request, response);
}

// Result of every storage call made by EnterState. The request's state tells which step it belongs
// to: a failure goes to PieceError, a success either ends the piece or moves it on.
bool OnStorage(base::StorageOperations*, void* user, void* request, int32_t code, int32_t codeEx) {
  auto* self = static_cast<StorageCopyStruct*>(user);
  // Results that arrive after Shutdown are dropped before the request is touched.
  if (self->shutdown) return true;
  const int32_t current = StorageRequest_GetState(request);
  const bool toPending = self->flags & flag::kWritePending;
  Log(self, 2, "Run state - %p %d %d %d %d", request, current, 0, code, codeEx);
  if (code != 0) {
    switch (current) {
      case state::kPending: PieceError(self, request, base::kOriginPending, base::kRequestGet, code, codeEx); break;
      case state::kDest: PieceError(self, request, base::kOriginDestination, base::kRequestGet, code, codeEx); break;
      case state::kRemote:
        // For remote reads the sign of the code carries the origin: -5 is reported as code 5 from
        // the delta origin, 5 as code 5 from the remote one.
        if (code < 0)
          PieceError(self, request, base::kOriginDelta, base::kRequestGet, -code, codeEx);
        else
          PieceError(self, request, base::kOriginRemote, base::kRequestGet, code, codeEx);
        break;
      default:
        // What remains is a write, so the origin follows the storage that kWritePending selects.
        PieceError(self, request, toPending ? base::kOriginPending : base::kOriginDestination, base::kRequestPut,
                   code, codeEx);
    }
    return true;
  }
  const int32_t index = StorageRequest_GetIndexStart(request);
  switch (current) {
    case state::kPending:
      // When the copy writes to the pending storage, a piece found there is done. Otherwise its
      // data still has to reach the destination.
      if (toPending) {
        Skip(self, request, "Pending");
        NextState(self, request);
      } else {
        Log(self, 0, "Piece Pending (%d)", index);
        // Goes to the write directly, as NextState would first try the destination and remote
        // reads although the data is already in the request.
        EnterState(self, request, state::kWrite);
      }
      return true;
    case state::kDest:
      // The destination already holds the piece, so it is finished without a write, also when the
      // copy writes to the pending storage.
      Skip(self, request, "Exists");
      NextState(self, request);
      return true;
    case state::kWrite:
      // Raised before NextState, because FinishPiece takes time samples only once a piece has been
      // written.
      ++self->pieces_written;
      self->bytes_written += Unpadded(self, index);
      NextState(self, request);
      return true;
    default: NextState(self, request); return true;
  }
}

void OnPieceBegin(void* context, void* request) {
  auto* self = static_cast<StorageCopyStruct*>(context);
  if (!self->shutdown) EnterState(self, request, state::kBegin);
}

// Requests belong to the owner, who supplies them through this callback; without one the queue
// gets null.
void* OnQueueAcquire(void* context) {
  auto* self = static_cast<StorageCopyStruct*>(context);
  return self->on_acquire ? self->on_acquire(self, self->acquire_context) : nullptr;
}

// Hands the request back to the owner and clears the queue's pointer, so it cannot be used again
// from there.
void OnQueueRelease(void* context, void*& request) {
  auto* self = static_cast<StorageCopyStruct*>(context);
  if (self->on_release) self->on_release(self, self->release_context, request);
  request = nullptr;
}

void OnQueueComplete(void* context) { static_cast<StorageCopyStruct*>(context)->pieces_done = true; }

// Result of finishing one file. Success, or a failure the policy ignores, counts the file and
// destroys its entry; any other answer puts the entry back in the waiting queue.
bool OnFileComplete(base::StorageOperations*, void* user, void*, int32_t code, int32_t codeEx) {
  auto* entry = static_cast<FileCompletion*>(user);
  StorageCopyStruct* self = entry->engine;
  // Comes before the shutdown check, so the in-flight count still falls to 0 as late results
  // arrive.
  --self->files_pending_in_flight;
  if (self->shutdown) return true;
  if (code != 0) {
    double resume = 0;
    int response = base::kResponseRetry;
    const int origin = (self->flags & flag::kWritePending) ? base::kOriginPending : base::kOriginDestination;
    // A file has no request and no piece index, so the callback gets null and -1 and can tell the
    // two kinds of error apart.
    if (self->on_error)
      response = self->on_error(self, self->error_context, nullptr, origin, -1, entry->error_count,
                                base::kRequestPut, code, codeEx, resume);
    // Reset and Retry mean the same for a file: it waits until its resume time and a later
    // CompleteFiles tries again. Its pieces are not fetched anew.
    if (response != base::kResponseIgnore) {
      entry->in_flight = false;
      entry->resume_time = resume;
      ++entry->error_count;
      entry->code = code;
      entry->code_ex = codeEx;
      self->waiting.push_back(entry);
      return true;
    }
  }
  ++self->files_complete;
  self->last_file_complete = Time_GetCurrent();
  // Destroys the entry, which must not be used after this line.
  self->completions.erase(entry->where);
  Wake(self);
  return true;
}

// Queues the files whose pieces are complete, starts those that are due, and notes when none are
// left.
void CompleteFiles(StorageCopyStruct* self) {
  const auto& files = MetaFile_GetFileList(self->source_metafile).Members();
  const base::PieceList& pieces = MetaFile_GetPieceList(self->source_metafile);
  const double now = Time_GetCurrent();
  while (self->file_cursor < files.size()) {
    const base::FileListMember& file = files[self->file_cursor];
    // The second argument is the offset of the last byte, padding included: size 10 with 6 of
    // padding gives 15. An empty file without padding gives 0 instead of -1.
    const auto [first, last] =
        pieces.GetIndexRangeByOffset(file.offset, std::max<int64_t>(file.size + file.pad, 1) - 1, file.size == 0);
    // Files are taken strictly in order. If file 1 still lacks a piece, file 2 waits even when its
    // own pieces are complete.
    if (!PieceQueue_IndexIsRangeComplete(self->queue, static_cast<int32_t>(first),
                                         static_cast<int32_t>(last - first + 1)))
      break;
    FileCompletion& entry = self->completions.emplace_back();
    entry.engine = self;
    entry.file = &file;
    entry.resume_time = now;
    // std::prev of the end is the element just added, as emplace_back returns a reference and no
    // iterator.
    entry.where = std::prev(self->completions.end());
    self->waiting.push_back(&entry);
    ++self->file_cursor;
  }
  base::Storage* target = (self->flags & flag::kWritePending) ? self->pending : self->destination;
  // Each waiting entry is looked at once at most: those still resting go
  // to the back.
  for (size_t looked = self->waiting.size(); looked > 0 && !self->waiting.empty(); --looked) {
    // At the cap the rest keep their places and are looked at on the next pass.
    if (self->file_completes_max > 0 && self->files_pending_in_flight >= self->file_completes_max) break;
    FileCompletion* entry = self->waiting.front();
    self->waiting.pop_front();
    if (entry->resume_time > now) {
      self->waiting.push_back(entry);
      continue;
    }
    // State and count are set before the call, as OnFileComplete may run inside it. The entry may
    // be gone when the call returns, so it is not used afterwards.
    entry->in_flight = true;
    ++self->files_pending_in_flight;
    Storage_FileComplete(target, entry->file, entry, OnFileComplete);
  }
  // An empty list means that nothing is waiting or in flight. A metafile without files gets here
  // on the first pass.
  if (self->file_cursor >= files.size() && self->completions.empty()) {
    self->complete = true;
    // When the files finish before the pieces, alive stays set, so that Process keeps driving the
    // queue.
    if (self->pieces_done) self->alive = false;
  }
}

// Adds up the length of the masked pieces, at most 1000 bits per call so that a large table does
// not hold up a tick. With 2500 bits the calls cover 0 to 999, 1000 to 1999 and 2000 to 2499, and
// the last one sets the index to -1.
void ScanMask(StorageCopyStruct* self) {
  if (self->mask_scan_index == -1) return;
  if (!self->mask) {
    self->masked_bytes = 0;
    self->mask_scan_index = -1;
    return;
  }
  const int32_t total = self->mask->GetTotalBits();
  const int32_t end = std::min(total, self->mask_scan_index + 1000);
  for (int32_t i = self->mask_scan_index; i < end; ++i)
    if ((*self->mask)[i]) self->masked_bytes += Unpadded(self, i);
  self->mask_scan_index = end >= total ? -1 : end;
}

// Setting the index back to 0 makes ScanMask start over together with its sum.
void ClearCounters(StorageCopyStruct* self) {
  self->files_pending_in_flight = self->files_complete = self->pieces_skipped = self->pieces_auto_masked = 0;
  self->pieces_written = self->mask_scan_index = 0;
  self->masked_bytes = self->bytes_skipped = self->bytes_written = 0;
  self->sample_index = self->sample_count = 0;
}

// The events hold raw pointers to the copy and its requests, so they must be gone before either is
// freed. The reference is released only after the queue has been searched.
void RemoveEvents(StorageCopyStruct* self) {
  for (EventQueue*& queue : self->posted) {
    EventQueue_RemoveInstance(queue, self);
    if (queue) EventQueue_Release(&queue);
  }
  self->posted.clear();
}

// Registered in the class header by Create. Events go first; the piece queue is deleted while the
// struct still exists, because its callbacks have the struct as their context.
bool DeleteCopy(void** handle) {
  auto* self = static_cast<StorageCopyStruct*>(*handle);
  RemoveEvents(self);
  PieceQueue_Delete(&self->queue);
  core::DeleteHandle(self);
  *handle = nullptr;
  return true;
}

}  // namespace

// Returns -1 below 20 samples and the plain mean from 20 to 69. From 70 on it sorts a copy and
// drops 25 at each end, so 70 samples average the middle 20 and 100 the middle 50. A count above
// 100 means that the ring is full and is cut to 100.
double base::internal::StorageCopy_AverageOf(const double* samples, int32_t count) {
  if (count < 20) return -1;
  const int32_t w = std::min(count, 100);
  std::vector<double> values(samples, samples + w);
  size_t from = 0, to = values.size();
  if (w >= 70) {
    std::sort(values.begin(), values.end());
    from = 25;
    to = values.size() - 25;
  }
  double sum = 0;
  for (size_t i = from; i < to; ++i) sum += values[i];
  return sum / static_cast<double>(to - from);
}

void* StorageCopy_Create() {
  auto* self = core::NewHandle<StorageCopyStruct>();
  self->header.Init(kStorageCopyClassId, DeleteCopy);
  self->flags = flag::kDefault;
  self->file_completes_max = 10;
  self->file_weight = 0.8;
  self->piece_weight = 0.2;
  // The creating thread is the one to wake unless SetThreadId names another.
  self->thread_id = Thread_GetCurrentId();
  self->queue = PieceQueue_Create();
  PieceQueue_SetRequestAcquireCallback(self->queue, self, OnQueueAcquire);
  PieceQueue_SetRequestReleaseCallback(self->queue, self, OnQueueRelease);
  PieceQueue_SetPieceBeginCallback(self->queue, self, OnPieceBegin);
  PieceQueue_SetCompleteCallback(self->queue, self, OnQueueComplete);
  return self;
}

void StorageCopy_Delete(void** handle) {
  core::CheckPointer(handle);
  if (!*handle) return;
  // Aborts on a foreign handle before the release; a null handle has already returned.
  Self(*handle);
  Class_Release(handle);
}

void StorageCopy_SetDestHandle(void* handle, base::Storage* storage) { Self(handle)->destination = storage; }
void StorageCopy_SetPendingHandle(void* handle, base::Storage* storage) { Self(handle)->pending = storage; }
void StorageCopy_SetSourceMetaFileHandle(void* handle, void* metafile) { Self(handle)->source_metafile = metafile; }
// The digest index holds piece numbers of the old metafile, so it is dropped with it.
void StorageCopy_SetDestMetaFileHandle(void* handle, void* metafile) {
  StorageCopyStruct* self = Self(handle);
  self->dest_metafile = metafile;
  self->dest_digests.clear();
  self->dest_digests_built = false;
}
void StorageCopy_SetMaskBitFieldHandle(void* handle, const core::BitField* mask) { Self(handle)->mask = mask; }
// Takes no reference; PieceError does that when it first posts a retry there.
void StorageCopy_SetEventQueue(void* handle, EventQueue* queue) { Self(handle)->event_queue = queue; }
void StorageCopy_SetThreadId(void* handle, int32_t threadId) { Self(handle)->thread_id = threadId; }
// Keeps the low eight bits: 0x1FF becomes 0xFF.
void StorageCopy_SetFlags(void* handle, int flags) { Self(handle)->flags = flags & 0xFF; }
int StorageCopy_GetFlags(void* handle) { return Self(handle)->flags; }
void StorageCopy_SetRequests(void* handle, int32_t requests) { Self(handle)->requests = requests; }
void StorageCopy_SetFileCompletesInFlightMax(void* handle, int32_t count) {
  Self(handle)->file_completes_max = count;
}
void StorageCopy_SetFileWeight(void* handle, double weight) { Self(handle)->file_weight = weight; }
void StorageCopy_SetPieceWeight(void* handle, double weight) { Self(handle)->piece_weight = weight; }
void StorageCopy_SetSourceCallback(void* handle, void* context, StorageCopySourceCallback function) {
  StorageCopyStruct* self = Self(handle);
  self->source_context = context;
  self->on_source = function;
}
void StorageCopy_SetErrorCallback(void* handle, void* context, StorageCopyErrorCallback function) {
  StorageCopyStruct* self = Self(handle);
  self->error_context = context;
  self->on_error = function;
}
void StorageCopy_SetRequestAcquireCallback(void* handle, void* context, StorageCopyAcquireCallback function) {
  StorageCopyStruct* self = Self(handle);
  self->acquire_context = context;
  self->on_acquire = function;
}
void StorageCopy_SetRequestReleaseCallback(void* handle, void* context, StorageCopyReleaseCallback function) {
  StorageCopyStruct* self = Self(handle);
  self->release_context = context;
  self->on_release = function;
}
void StorageCopy_SetLogCallback(void* handle, void* context, LogPrintFunction function) {
  StorageCopyStruct* self = Self(handle);
  // Starting from an empty identity makes a null function remove the earlier callback.
  self->identity = ClassPrintStruct{};
  core::InitDebugIdentity(self->identity, self->header.instance_id, "StorageCopy", self);
  if (function) {
    self->identity.user = context;
    self->identity.print = function;
  }
  PieceQueue_SetLogCallback(self->queue, context, function);
}

// Takes a stopped copy back to before Configure. Storages, callbacks, flags and mask are kept, but
// both metafiles are cleared and the source must be set again.
void StorageCopy_Reset(void* handle) {
  StorageCopyStruct* self = Self(handle);
  core::Assert(!StorageCopy_IsAlive(self), "!alive", "Unable to reset active storage copy");
  PieceQueue_Reset(self->queue);
  RemoveEvents(self);
  self->file_cursor = 0;
  self->pieces_done = self->complete = false;
  self->sample_count = 0;
  self->source_metafile = nullptr;
  StorageCopy_SetDestMetaFileHandle(self, nullptr);
  self->completions.clear();
  self->waiting.clear();
}

// Prepares a run and hands the metafile, mask and flags to the piece queue, so those must be set
// beforehand. Returns false, before the queue is configured, when a file does not fit its table.
bool StorageCopy_Configure(void* handle) {
  StorageCopyStruct* self = Self(handle);
  core::Assert(!StorageCopy_IsAlive(self), "!alive", "Unable to configure active storage copy");
  self->last_piece_complete = self->last_file_complete = Time_GetCurrent();
  self->shutdown = self->alive = self->pieces_done = self->complete = false;
  ClearCounters(self);
  self->completions.clear();
  self->waiting.clear();
  self->file_cursor = 0;
  core::CheckPointer(self->source_metafile);
  // Every file's pieces must lie inside the table, or the file walk would
  // wait for pieces that do not exist.
  const base::PieceList& pieces = MetaFile_GetPieceList(self->source_metafile);
  for (const base::FileListMember& file : MetaFile_GetFileList(self->source_metafile).Members()) {
    const auto [first, last] =
        pieces.GetIndexRangeByOffset(file.offset, std::max<int64_t>(file.size + file.pad, 1) - 1, file.size == 0);
    // Indices start at 0: with 10 pieces, a last index of 9 passes and 10 is refused.
    if (first < 0 || last >= pieces.count) {
      Log(self, 0, "Source metafile file (%s) reaches past its piece table", file.name.c_str());
      return false;
    }
  }
  PieceQueue_SetMetaFileHandle(self->queue, self->source_metafile);
  PieceQueue_Configure(self->queue, self->mask, self->flags & flag::kVCDiff);
  return true;
}

// Only sets flags, times and counters. The file cursor, the waiting entries and the queue are as
// Configure left them, so each run needs Configure first.
void StorageCopy_Start(void* handle) {
  StorageCopyStruct* self = Self(handle);
  core::Assert(!StorageCopy_IsAlive(self), "!alive", "Unable to start active storage copy");
  self->last_piece_complete = self->last_file_complete = Time_GetCurrent();
  self->alive = true;
  self->shutdown = self->pieces_done = self->complete = false;
  ClearCounters(self);
}

// Does not wait for storage calls in flight. File entries stay in the list because OnFileComplete
// still reads them; Configure and Reset destroy them and so must come after the last such result.
void StorageCopy_Shutdown(void* handle) {
  StorageCopyStruct* self = Self(handle);
  self->shutdown = true;
  self->alive = false;
  self->pieces_done = self->complete = true;
}

// One tick: drives the pieces, then the files, then the mask scan.
void StorageCopy_Process(void* handle) {
  StorageCopyStruct* self = Self(handle);
  // The queue is no longer driven once the pieces are done, but files may still be waiting for
  // completion or a retry.
  if (self->pieces_done) {
    if (self->complete || !self->alive) return;
  } else {
    if (!self->alive) return;
    PieceQueue_Process(self->queue);
    // The files finished first; until the pieces follow, only the mask scan is left beside the
    // queue.
    if (self->complete) {
      ScanMask(self);
      return;
    }
  }
  CompleteFiles(self);
  ScanMask(self);
}

bool StorageCopy_IsAlive(void* handle) {
  StorageCopyStruct* self = Self(handle);
  // When the pieces finish last, nothing clears alive, so the two done flags have to overrule it.
  return (self->pieces_done && self->complete) ? false : self->alive;
}
bool StorageCopy_IsComplete(void* handle) {
  StorageCopyStruct* self = Self(handle);
  // Also true after Shutdown, which sets both flags.
  return self->pieces_done && self->complete;
}
int32_t StorageCopy_GetPiecesTotal(void* handle) { return PieceQueue_GetPiecesTotal(Self(handle)->queue); }
int32_t StorageCopy_GetPiecesComplete(void* handle) {
  StorageCopyStruct* self = Self(handle);
  return PieceQueue_GetPiecesComplete(self->queue, self->mask);
}
int32_t StorageCopy_GetPiecesMasked(void* handle) {
  StorageCopyStruct* self = Self(handle);
  return self->mask ? self->mask->GetSetCount() : 0;
}
int32_t StorageCopy_GetPiecesSkipped(void* handle) { return Self(handle)->pieces_skipped; }
int32_t StorageCopy_GetPiecesWritten(void* handle) { return Self(handle)->pieces_written; }
int32_t StorageCopy_GetFilesComplete(void* handle) { return Self(handle)->files_complete; }
int32_t StorageCopy_GetFilesPendingInFlight(void* handle) { return Self(handle)->files_pending_in_flight; }
int64_t StorageCopy_GetBytesSkipped(void* handle) { return Self(handle)->bytes_skipped; }
int64_t StorageCopy_GetBytesWritten(void* handle) { return Self(handle)->bytes_written; }
double StorageCopy_GetLastPieceComplete(void* handle) { return Self(handle)->last_piece_complete; }
double StorageCopy_GetLastFileComplete(void* handle) { return Self(handle)->last_file_complete; }

double StorageCopy_GetPieceAverageTime(void* handle) {
  StorageCopyStruct* self = Self(handle);
  return base::internal::StorageCopy_AverageOf(self->samples.data(), self->sample_count);
}

double StorageCopy_GetRemainingTime(void* handle) {
  StorageCopyStruct* self = Self(handle);
  const double average = StorageCopy_GetPieceAverageTime(self);
  if (average < 0) return -1;
  const int32_t left =
      StorageCopy_GetPiecesTotal(self) - StorageCopy_GetPiecesComplete(self) - StorageCopy_GetPiecesMasked(self);
  // Assumes that the requests work in parallel: 30 pieces left at an average of 2 with 6 requests
  // give 10. An unset count of 0 is treated as 1.
  return average * left / std::max(self->requests, 1);
}

int64_t StorageCopy_GetBytesTotal(void* handle) {
  StorageCopyStruct* self = Self(handle);
  if (!self->source_metafile) return -1;
  const int64_t total = MetaFile_GetFileList(self->source_metafile).TotalLength();
  // Masked bytes are taken off only when the scan has ended, so callers see the full total first
  // and then one drop, not a slowly shrinking figure.
  return self->mask_scan_index == -1 ? total - self->masked_bytes : total;
}

bool StorageCopy_Dump(void* handle, void* dictionary) {
  StorageCopyStruct* self = Self(handle);
  const int32_t filesTotal =
      self->source_metafile ? static_cast<int32_t>(MetaFile_GetFileList(self->source_metafile).size()) : 0;
  const int32_t piecesTotal = StorageCopy_GetPiecesTotal(self);
  const int32_t piecesMasked = StorageCopy_GetPiecesMasked(self);
  const int32_t piecesComplete = StorageCopy_GetPiecesComplete(self);
  // Masked pieces leave the divisor: 40 complete of 100 with 20 masked is 0.5. The floor of 1
  // avoids a division by zero when everything is masked.
  const double pieceProgress = static_cast<double>(piecesComplete) / std::max(piecesTotal - piecesMasked, 1);
  const double fileProgress = static_cast<double>(self->files_complete) / std::max(filesTotal, 1);
  double progress = 1;
  // Weighted mean of both parts: with weights 0.2 and 0.8, pieces at 0.5 and files at 0.25 give
  // 0.3. Weights that add up to 0 give 1.
  if (pieceProgress < 1 || fileProgress < 1) {
    const double weights = self->piece_weight + self->file_weight;
    progress = weights == 0 ? 1
                            : (self->piece_weight * pieceProgress + self->file_weight * fileProgress) / weights;
  }
  progress = std::clamp(progress, 0.0, 1.0);
  const int64_t bytesTotal = StorageCopy_GetBytesTotal(self);
  // A sum still being scanned is reported as 0, in step with bytesTotal.
  const int64_t masked = self->mask_scan_index == -1 ? self->masked_bytes : 0;
  Dictionary_SetIntByKey(dictionary, "flags", self->flags);
  Dictionary_SetIntByKey(dictionary, "filesTotal", filesTotal);
  Dictionary_SetIntByKey(dictionary, "filesComplete", self->files_complete);
  Dictionary_SetIntByKey(dictionary, "filesPending", static_cast<int64_t>(self->completions.size()));
  Dictionary_SetIntByKey(dictionary, "filesPendingInFlight", self->files_pending_in_flight);
  Dictionary_SetFloatByKey(dictionary, "progress", progress);
  Dictionary_SetIntByKey(dictionary, "piecesTotal", piecesTotal);
  Dictionary_SetIntByKey(dictionary, "piecesAutoMasked", self->pieces_auto_masked);
  Dictionary_SetIntByKey(dictionary, "piecesSkipped", self->pieces_skipped);
  Dictionary_SetIntByKey(dictionary, "piecesWritten", self->pieces_written);
  Dictionary_SetIntByKey(dictionary, "piecesMasked", piecesMasked);
  Dictionary_SetIntByKey(dictionary, "piecesComplete", piecesComplete);
  Dictionary_SetIntByKey(dictionary, "pieceLength",
                         self->source_metafile ? MetaFile_GetPieceList(self->source_metafile).piece_size : 0);
  Dictionary_SetFloatByKey(dictionary, "pieceCompleteLastTime", self->last_piece_complete);
  Dictionary_SetFloatByKey(dictionary, "pieceAverageTime", StorageCopy_GetPieceAverageTime(self));
  Dictionary_SetFloatByKey(dictionary, "remainingTime", StorageCopy_GetRemainingTime(self));
  Dictionary_SetFloatByKey(dictionary, "fileCompleteLastTime", self->last_file_complete);
  // Left out when there is no source metafile, where the total is -1; bytesRemaining is then held
  // at 0.
  if (bytesTotal >= 0) Dictionary_SetIntByKey(dictionary, "bytesTotal", bytesTotal);
  Dictionary_SetIntByKey(dictionary, "bytesMasked", masked);
  Dictionary_SetIntByKey(dictionary, "bytesSkipped", self->bytes_skipped);
  Dictionary_SetIntByKey(dictionary, "bytesWritten", self->bytes_written);
  Dictionary_SetIntByKey(dictionary, "bytesComplete", self->bytes_skipped + self->bytes_written);
  Dictionary_SetIntByKey(dictionary, "bytesRemaining",
                         std::max<int64_t>(bytesTotal - self->bytes_written - self->bytes_skipped, 0));
  return true;
}
