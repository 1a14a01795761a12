/*
 * Erases from a storage what a source metafile lists and a destination metafile no longer has, as
 * whole files or as single pieces. Start picks the mode and resets the progress; each Process call
 * walks on through the source for a short time and launches erases. The answers reach OnErase on
 * the storage's event queue, where an item is counted, retried, put off through a timed event or
 * dropped. Only a later Process call that finds the source walked and no erase in flight marks the
 * run complete. The state has no lock, so Process and the callbacks must run on one thread.
 */
#include "base/storagecleanup.h"

#include <algorithm>
#include <array>
#include <cstdarg>
#include <cstring>
#include <list>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "base/filelist.h"
#include "base/localtrust.h"
#include "base/metafile.h"
#include "base/piecelist.h"
#include "base/repositoryerror.h"
#include "base/storage.h"
#include "core/class.h"
#include "core/debug.h"
#include "core/dictionary.h"
#include "core/eventqueue.h"
#include "core/memory.h"
#include "core/thread.h"
#include "core/time.h"

namespace {

constexpr int32_t kMaxInFlight = 10;
constexpr double kTimeBudget = 0.1;
constexpr int32_t kAvgWindowCount = 100;

struct StorageCleanupStruct;

// One erase from its first launch to its final outcome, including the time it waits for a retry.
// Its address is the user data of the storage operation and of the retry event, so it must not
// move while either is pending.
struct EraseContext {
  double start = 0;
  StorageCleanupStruct* cleanup = nullptr;
  int32_t item = 0;
  void* source = nullptr;
  const base::FileListMember* file = nullptr;
  uint32_t run = 0;       // the run that started it
  bool running = false;   // an erase of the storage is under way (and holds a reference)
};

struct StorageCleanupStruct {
  ClassStruct header;
  ClassPrintStruct identity{};
  // A list and not a vector: adding or removing one entry leaves the addresses of the others
  // valid.
  std::list<EraseContext> in_flight;
  EventQueue* event_queue = nullptr;
  // Storage, source and destination are borrowed: the setters take no reference and DeleteCleanup
  // frees only the blank metafile. File entries and digests are used in place, so the metafiles
  // must stay unchanged while a run uses them.
  base::Storage* storage = nullptr;
  void* source = nullptr;
  void* destination = nullptr;
  void* blank = nullptr;
  size_t file_cursor = 0;
  // Failures per source index, a file's or a piece's depending on the mode.
  std::vector<int32_t> error_counts;
  int32_t items_total = 0, items_complete = 0, item_index = 0, files_erased = 0;
  int32_t owner_thread = 0;
  // alive lasts from Start until the run completes or is shut down. complete is set only when a
  // run reaches its end by itself, so after a shutdown both are false while erases may still be
  // under way.
  bool alive = false, complete = false, piece_mode = false, shutdown = false;
  uint32_t run = 0;
  std::array<double, kAvgWindowCount> samples{};
  // The count keeps growing past the window; readers cap it at kAvgWindowCount, while the index
  // wraps and overwrites the oldest sample.
  int32_t sample_index = 0, sample_count = 0;
  // The destination's digests, for piece mode: a linear lookup per piece
  // would make a cleanup quadratic.
  std::unordered_set<std::string_view> kept_digests;
  void* error_context = nullptr;
  StorageCleanupErrorCallback on_error = nullptr;
};

StorageCleanupStruct* Self(void* handle, const std::source_location& where = std::source_location::current()) {
  core::CheckHandle(handle, kStorageCleanupClassId, where);
  return static_cast<StorageCleanupStruct*>(handle);
}

void Log(StorageCleanupStruct* self, const char* format, ...) __attribute__((format(printf, 2, 3)));
void Log(StorageCleanupStruct* self, const char* format, ...) {
  core::InitDebugIdentity(self->identity, self->header.instance_id, "StorageCleanup", self);
  va_list args;
  va_start(args, format);
  ClassPrint_VLog(&self->identity, 0, format, args);
  va_end(args);
}

void Wake(StorageCleanupStruct* self) {
  if (self->owner_thread) Thread_Signal(self->owner_thread);
}

// Matches by address, as two entries may hold equal values. The context is destroyed here, so
// callers must not touch it afterwards.
void Unlist(StorageCleanupStruct* self, EraseContext* context) {
  self->in_flight.remove_if([context](const EraseContext& c) { return &c == context; });
}

bool OnErase(base::StorageOperations*, void* user, void*, int32_t code, int32_t codeEx);

// Each launch, a retry included, takes one reference that OnErase gives back, so the two must stay
// paired.
void Launch(StorageCleanupStruct* self, EraseContext* context) {
  context->running = true;
  Class_AddRef(self);  // the storage's answer may come after Delete
  if (context->file)
    Storage_FileErase(self->storage, context->file, context, OnErase);
  else
    Storage_Erase(self->storage, context->source, context->item, context, OnErase);
}

void StartErase(StorageCleanupStruct* self, int32_t item, const base::FileListMember* file) {
  EraseContext& context = self->in_flight.emplace_back();
  context.start = Time_GetCurrent();
  context.cleanup = self;
  context.item = item;
  context.source = self->source;
  context.file = file;
  context.run = self->run;
  Launch(self, &context);
}

// Also reached for a failure the error callback chose to ignore, so such an item still counts and
// the progress can reach its total.
void Finished(StorageCleanupStruct* self, EraseContext* context) {
  self->samples[static_cast<size_t>(self->sample_index)] = Time_GetCurrent() - context->start;
  self->sample_index = (self->sample_index + 1) % kAvgWindowCount;
  ++self->sample_count;
  Unlist(self, context);
  ++self->files_erased;
  ++self->items_complete;
  Wake(self);
}

void Handle(StorageCleanupStruct* self, EraseContext* context, int response) {
  switch (response) {
    case base::kResponseReset:
    case base::kResponseRetry:
      // The clock restarts, so the sample covers only the last attempt and not the failed ones or
      // the wait between them.
      context->start = Time_GetCurrent();
      Launch(self, context);
      return;
    case base::kResponseIgnore: Finished(self, context); return;
    default: Debug_AbortInt(__FILE__, __LINE__, "Unhandled StorageCleanup error response (%d)", response);
  }
}

struct RetryEvent {
  EraseContext* context;
  int response;
};

bool OnRetryEvent(void* instance, void* data) {
  auto* self = static_cast<StorageCleanupStruct*>(instance);
  RetryEvent event;
  std::memcpy(&event, data, sizeof(event));  // event data is not aligned
  // A shutdown or a new run may have come while the retry waited; dropping the context then lets
  // the in-flight list drain.
  if (self->shutdown || event.context->run != self->run)
    Unlist(self, event.context);
  else
    Handle(self, event.context, event.response);
  return true;
}

bool OnErase(base::StorageOperations*, void* user, void*, int32_t code, int32_t codeEx) {
  auto* context = static_cast<EraseContext*>(user);
  StorageCleanupStruct* self = context->cleanup;
  context->running = false;
  // This test must come before any use of error_counts: the table is sized for the current run,
  // and an older item index may lie beyond its end.
  if (context->run != self->run) {
    Unlist(self, context);  // left over from an earlier run: nothing to count
  } else if (code == 0) {
    Finished(self, context);
  } else if (self->shutdown) {
    Unlist(self, context);
  } else {
    const int32_t item = context->item;
    double resume = 0;
    int response = base::kResponseRetry;
    // The callback gets the number of earlier failures, 0 at the first one, because the count goes
    // up only after it returns. It may set resume to a future time to delay the retry.
    if (self->on_error)
      response = self->on_error(self, self->error_context, self->error_counts[static_cast<size_t>(item)], item, code,
                                codeEx, resume);
    if (response != base::kResponseIgnore) ++self->error_counts[static_cast<size_t>(item)];
    if (response != base::kResponseIgnore && resume > Time_GetCurrent()) {
      const RetryEvent event{context, response};
      // While the event is pending the context stays listed with running false. That keeps the run
      // from completing, and lets Delete and Start tell it from an erase still under way.
      EventQueue_AddTime(self->event_queue, self, resume, &event, sizeof(event), OnRetryEvent);
    } else {
      Handle(self, context, response);
    }
  }
  // Last step on purpose: this may drop the final reference and destroy the object. A relaunch
  // above has already taken its own reference, so the object outlives the new erase.
  void* handle = self;
  Class_Release(&handle);
  return true;
}

bool Due(double deadline) {
  return kTimeBudget > 0 && Time_GetCurrent() >= deadline;
}

// Completion is checked on entry, so the call that launches the last erase never ends the run; a
// later call does, once the answers are in.
void ProcessFiles(StorageCleanupStruct* self, double deadline) {
  const auto& files = MetaFile_GetFileList(self->source).Members();
  if (self->file_cursor >= files.size()) {
    if (self->in_flight.empty()) {
      self->alive = false;
      self->complete = true;
    }
    return;
  }
  const base::FileList& kept = MetaFile_GetFileList(self->destination);
  while (self->file_cursor < files.size() && static_cast<int32_t>(self->in_flight.size()) <= kMaxInFlight) {
    const base::FileListMember& file = files[self->file_cursor];
    // A name the destination still has, or a folder that one of its files
    // lies in, stays.
    if (file.name.empty() || kept.FindByName(file.name) != kept.end() ||
        kept.FindByNamePrefix(file.name + "/") != kept.end())
      ++self->items_complete;
    else
      StartErase(self, static_cast<int32_t>(self->file_cursor), &file);
    // The item index stops at the last file instead of passing it: with 3 files the cursor ends at
    // 3 and the index at 2. That is why the end test uses the cursor.
    if (++self->file_cursor < files.size()) ++self->item_index;
    // Tested after the step, so a call with a free slot handles at least one file even if the
    // deadline has passed.
    if (Due(deadline)) break;
  }
}

void ProcessPieces(StorageCleanupStruct* self, double deadline) {
  if (self->item_index >= self->items_total) {
    if (self->in_flight.empty()) {
      self->alive = false;
      self->complete = true;
    }
    return;
  }
  const base::PieceList& pieces = MetaFile_GetPieceList(self->source);
  const auto length = static_cast<size_t>(pieces.digest_length);
  while (self->item_index < self->items_total && static_cast<int32_t>(self->in_flight.size()) <= kMaxInFlight) {
    // Digests lie back to back: with a length of 20, item 3 covers bytes 60 to 79.
    const std::string_view digest(
        reinterpret_cast<const char*>(pieces.Digests()) + static_cast<size_t>(self->item_index) * length, length);
    if (self->kept_digests.count(digest))
      ++self->items_complete;
    else
      StartErase(self, self->item_index, nullptr);
    ++self->item_index;
    if (Due(deadline)) break;
  }
}

// The set holds views into the destination's digest table, not copies. Views of different lengths
// never compare equal, and with an empty set each source piece is erased.
void BuildKeptDigests(StorageCleanupStruct* self) {
  self->kept_digests.clear();
  if (!self->piece_mode) return;
  const base::PieceList& kept = MetaFile_GetPieceList(self->destination);
  const auto length = static_cast<size_t>(kept.digest_length);
  if (length == 0) return;
  self->kept_digests.reserve(static_cast<size_t>(kept.count));
  for (int32_t i = 0; i < kept.count; ++i)
    self->kept_digests.emplace(reinterpret_cast<const char*>(kept.Digests()) + static_cast<size_t>(i) * length,
                               length);
}

// A local storage's folder that another user can write is not ours to
// erase from on the word of an unsigned document.
bool Untrusted(StorageCleanupStruct* self) {
  // Only the two local kinds are checked, since their identifier is used as a folder path; other
  // kinds pass without a check.
  const base::StorageInterface* table = Storage_GetInterface(self->storage);
  if (!table || (std::string_view(table->name) != "StorageFile" && std::string_view(table->name) != "StorageFilePiece"))
    return false;
  const std::string root = Storage_GetIdentifier(self->storage);
  std::string why;
  if (!base::LocalTrust_IsWritableByOthers(root, &why)) return false;
  Log(self, "Storage folder (%s) can be written by another user: %s; treated as missing", root.c_str(), why.c_str());
  return true;
}

// Runs when the last reference goes, which may be well after StorageCleanup_Delete if erases were
// still under way.
bool DeleteCleanup(void** handle) {
  auto* self = static_cast<StorageCleanupStruct*>(*handle);
  MetaFile_Delete(&self->blank);
  core::DeleteHandle(self);
  *handle = nullptr;
  return true;
}

}  // namespace

void* StorageCleanup_Create() {
  auto* self = core::NewHandle<StorageCleanupStruct>();
  self->header.Init(kStorageCleanupClassId, DeleteCleanup);
  self->blank = MetaFile_Create();
  // The creating thread counts as the owner: Wake signals it after each finished item.
  self->owner_thread = Thread_GetCurrentId();
  return self;
}

bool StorageCleanup_Delete(void** handle) {
  core::CheckPointer(handle);
  if (!*handle) return true;
  StorageCleanupStruct* self = Self(*handle);
  // Set before anything is released, so that a failure answered later is dropped instead of being
  // reported or retried.
  self->shutdown = true;
  self->alive = false;
  // Waiting retries go now; running erases keep the object until they end.
  EventQueue_RemoveInstance(self->event_queue, self);
  // The events have to go first, because each holds a pointer to a context that is destroyed here.
  self->in_flight.remove_if([](const EraseContext& c) { return !c.running; });
  Class_Release(handle);
  *handle = nullptr;
  return true;
}

bool StorageCleanup_SetLogCallback(void* handle, void* context, LogPrintFunction function) {
  StorageCleanupStruct* self = Self(handle);
  // Starting from a blank identity means that a null function brings back the default output.
  self->identity = ClassPrintStruct{};
  core::InitDebugIdentity(self->identity, self->header.instance_id, "StorageCleanup", self);
  if (function) {
    self->identity.user = context;
    self->identity.print = function;
  }
  return true;
}

bool StorageCleanup_SetEventQueue(void* handle, EventQueue* queue) {
  Self(handle)->event_queue = queue;
  return true;
}

bool StorageCleanup_SetStorageHandle(void* handle, base::Storage* storage) {
  Self(handle)->storage = storage;
  return true;
}

bool StorageCleanup_SetSourceMetaFileHandle(void* handle, void* metafile) {
  Self(handle)->source = metafile;
  return true;
}

bool StorageCleanup_SetDestMetaFileHandle(void* handle, void* metafile) {
  Self(handle)->destination = metafile;
  return true;
}

bool StorageCleanup_SetBlankDestMetaFileHandle(void* handle) {
  StorageCleanupStruct* self = Self(handle);
  self->destination = self->blank;
  return true;
}

bool StorageCleanup_SetErrorCallback(void* handle, void* context, StorageCleanupErrorCallback function) {
  StorageCleanupStruct* self = Self(handle);
  self->error_context = context;
  self->on_error = function;
  return true;
}

// Allowed again after Shutdown even while old erases run. Those stay listed, so they take up slots
// and hold back the new run's completion until they are answered.
bool StorageCleanup_Start(void* handle) {
  StorageCleanupStruct* self = Self(handle);
  core::Assert(!self->alive, "!self->alive", "Cleanup already running");
  core::CheckPointer(self->storage);
  core::CheckPointer(self->source);
  core::CheckPointer(self->destination);
  const base::StorageInterface* table = Storage_GetInterface(self->storage);
  const std::string_view name = table ? table->name : "";
  self->piece_mode = name == "StorageHTTPPiece" || name == "StorageFilePiece";
  ++self->run;  // answers of an earlier run are dropped
  // Retries an earlier run left waiting are not this run's work.
  EventQueue_RemoveInstance(self->event_queue, self);
  self->in_flight.remove_if([](const EraseContext& c) { return !c.running; });
  if (self->piece_mode)
    self->items_total = MetaFile_GetPieceList(self->source).count;
  else
    self->items_total = static_cast<int32_t>(MetaFile_GetFileList(self->source).size());
  self->file_cursor = 0;
  if (Untrusted(self)) {
    // An empty total ends piece mode and a cursor at the end ends file mode, so the run completes
    // without erasing anything.
    self->items_total = 0;
    self->file_cursor = MetaFile_GetFileList(self->source).size();
  }
  self->error_counts.resize(static_cast<size_t>(std::max(self->items_total, 0)), 0);
  BuildKeptDigests(self);
  self->alive = true;
  self->complete = self->shutdown = false;
  self->item_index = self->items_complete = 0;
  return true;
}

// Meant to be called repeatedly. The result is true in all cases, so callers learn the outcome
// from IsAlive and IsComplete.
bool StorageCleanup_Process(void* handle) {
  StorageCleanupStruct* self = Self(handle);
  if (self->complete || (self->in_flight.empty() && !self->alive)) return true;
  if (self->shutdown) return true;
  const double deadline = Time_GetCurrent() + kTimeBudget;
  if (self->piece_mode)
    ProcessPieces(self, deadline);
  else
    ProcessFiles(self, deadline);
  return true;
}

// Starts no more work but cancels nothing: running erases are answered as usual, and a waiting
// retry is dropped when its event fires.
bool StorageCleanup_Shutdown(void* handle) {
  StorageCleanupStruct* self = Self(handle);
  self->shutdown = true;
  self->alive = false;
  return true;
}

// Stays true after Shutdown until the last context is gone, which makes it the call to poll before
// freeing the storage or the metafiles.
bool StorageCleanup_IsAlive(void* handle) {
  StorageCleanupStruct* self = Self(handle);
  if (self->complete) return false;
  return !self->in_flight.empty() || self->alive;
}

bool StorageCleanup_IsComplete(void* handle) { return Self(handle)->complete; }
int32_t StorageCleanup_GetItemsTotal(void* handle) { return Self(handle)->items_total; }
int32_t StorageCleanup_GetItemsComplete(void* handle) { return Self(handle)->items_complete; }

double StorageCleanup_GetItemAverageTime(void* handle) {
  StorageCleanupStruct* self = Self(handle);
  // Too few samples for a useful mean; -1 stands for unknown.
  if (self->sample_count < 20) return -1;
  const int32_t window = std::min(self->sample_count, kAvgWindowCount);
  std::vector<double> values(self->samples.begin(), self->samples.begin() + window);
  auto from = values.begin(), to = values.end();
  // Dropping 25 at each end keeps outliers out of the mean: 70 samples leave the middle 20, a full
  // window of 100 leaves 50. From 20 to 69 samples the plain mean is used.
  if (window >= 70) {
    // The 25 shortest to the front, then the 25 longest to the back.
    std::nth_element(values.begin(), values.begin() + 25, values.end());
    // Begins after the 25 shortest, so the first partition stays intact.
    std::nth_element(values.begin() + 25, values.end() - 25, values.end());
    from = values.begin() + 25;
    to = values.end() - 25;
  }
  double sum = 0;
  for (auto it = from; it != to; ++it) sum += *it;
  return sum / static_cast<double>(to - from);
}

double StorageCleanup_GetRemainingTime(void* handle) {
  StorageCleanupStruct* self = Self(handle);
  const double average = StorageCleanup_GetItemAverageTime(self);
  if (average < 0) return -1;
  // Erases overlap, so the time is shared among the slots: 40 items left at an average of 0.5 give
  // 0.5 * 40 / 10 = 2.
  return average * (self->items_total - self->items_complete) / std::max(kMaxInFlight, 1);
}

bool StorageCleanup_Dump(void* handle, void* dictionary) {
  StorageCleanupStruct* self = Self(handle);
  // The lower bound of 1 avoids a division by zero; a run without items therefore reports 0 even
  // when complete.
  const double progress =
      std::clamp(static_cast<double>(self->items_complete) / std::max(1, self->items_total), 0.0, 1.0);
  Dictionary_SetFloatByKey(dictionary, "progress", progress);
  Dictionary_SetIntByKey(dictionary, "itemsTotal", self->items_total);
  Dictionary_SetIntByKey(dictionary, "itemsComplete", self->items_complete);
  Dictionary_SetIntByKey(dictionary, "filesErased", self->files_erased);
  Dictionary_SetFloatByKey(dictionary, "itemAverageTime", StorageCleanup_GetItemAverageTime(self));
  Dictionary_SetFloatByKey(dictionary, "remainingTime", StorageCleanup_GetRemainingTime(self));
  return true;
}

// Includes contexts that wait for a retry and those left from an earlier run, not just running
// erases.
int32_t base::internal::StorageCleanup_GetInFlight(void* handle) {
  return static_cast<int32_t>(Self(handle)->in_flight.size());
}
