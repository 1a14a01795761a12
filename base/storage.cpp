/*
 * Gives files and web servers one common front: a storage holds a table of functions and the
 * backend object that table created, and forwards work to it. Storage_Configure reads the type and
 * flags, picks the table through Storage_SetInterface and then configures the backend. Log target,
 * event queue and delta source are kept in the storage itself, so they can be set before a backend
 * exists. Flags and counters are atomic, while the password and identifier are guarded by a shared
 * lock. Storage_Shutdown comes before deletion and takes effect once.
 */
#include "base/storage.h"

#include <cstdarg>
#include <ostream>

#include "base/metafile.h"
#include "core/debug.h"
#include "core/dictionary.h"
#include "core/eventqueue.h"
#include "core/expand.h"
#include "core/str.h"
#include "core/threadpool.h"
#include "core/time.h"

namespace base {

namespace {

namespace kind = core::dictionary_kind;

// The default argument is evaluated at the call, so a failed handle check reports the function
// that was given the bad handle, not this helper.
Storage* Self(Storage* storage, const std::source_location& where = std::source_location::current()) {
  core::CheckHandle(storage, kStorageClassId, where);
  return storage;
}

// Ignores case for ASCII letters and needs equal lengths: "HTTP" matches "http", but "httpPiece"
// does not.
bool Is(std::string_view a, const char* b) {
  std::string_view other(b);
  if (a.size() != other.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (core::AsciiLower(a[i]) != core::AsciiLower(other[i])) return false;
  return true;
}

struct ExpandContext {
  void* metafile;
  int32_t index;
  const char* source;
};

// Returns false for an unknown key and for one whose value is not at hand, such as a digest
// without a metafile. The key is matched without regard to case.
bool ExpandKey(void* context, const char* key, const char*, std::ostream& out) {
  const auto* c = static_cast<const ExpandContext*>(context);
  if (Is(key, "targetIndex")) {
    out << c->index;
    return true;
  }
  if (Is(key, "targetDigest")) {
    if (!c->metafile) return false;
    const PieceList& pieces = MetaFile_GetPieceList(c->metafile);
    // Keeps the digest lookup inside the piece list: with 10 pieces, indices 0 to 9 pass, while -1
    // and 10 leave the key unexpanded.
    if (c->index < 0 || c->index >= pieces.count) return false;
    out << pieces.GetDigestStringByIndex(c->index);
    return true;
  }
  if (Is(key, "targetInfoHash")) {
    if (!c->metafile) return false;
    // A metafile without an id still counts as expanded, to an empty text.
    if (const char* id = MetaFile_GetId(c->metafile)) out << id;
    return true;
  }
  if (Is(key, "sourceInfoHash")) {
    if (!c->source) return false;
    out << c->source;
    return true;
  }
  return false;
}

// Names the backend by the address of its table, which works because Storage_Configure chooses
// among these same four tables.
const char* DumpType(const StorageInterface* table) {
  if (!table) return "none";
  if (table == &kStorageFileInterface) return "file";
  if (table == &kStorageFilePieceInterface) return "filePiece";
  if (table == &kStorageHTTPInterface) return "http";
  if (table == &kStorageHTTPPieceInterface) return "httpPiece";
  return "unknown";
}

}  // namespace

Storage::Storage() {
  header_.Init(kStorageClassId, nullptr);
  String_Guid(header_.instance_id, sizeof(header_.instance_id));
  last_io_time_ = Time_GetCurrent();
  pool_ = threadpool_create(1, 4);
}

Storage::~Storage() {
  // The backend goes first, while the thread pool, event queue and waiter list of this storage
  // still exist for it to use.
  if (interface_ && backend_) interface_->Delete(&backend_);
  interface_ = nullptr;
  threadpool_delete(&pool_);
  if (event_queue_) {
    // Queued events that name this storage must go before the reference is given up, or they could
    // run on a destroyed object.
    EventQueue_RemoveInstance(event_queue_, this);
    EventQueue_Release(&event_queue_);
  }
  {
    std::lock_guard lock(waiters_mutex_);
    // The loop walks a copy of the list, because RemoveWaiter can take entries out of waiters_ and
    // would upset an iterator over it.
    for (void* waiter : std::list<void*>(waiters_)) RemoveWaiter(waiter, false, 0, 0);
  }
  std::lock_guard lock(operations_mutex_);
  for (StorageOperations* chain : operations_) delete chain;
  operations_.clear();
}

std::string Storage::Expand(std::string_view format, void* metafile, int32_t index, const char* sourceInfoHash) {
  ExpandContext context{metafile, index, sourceInfoHash};
  return String_Expand(format, &context, ExpandKey);
}

void Storage::ResetIOTime() { last_io_time_.store(Time_GetCurrent(), std::memory_order_relaxed); }

// Returns a copy made under the lock, so the caller holds no reference into a string that
// SetPassword may replace.
std::string Storage::GetPassword() const {
  std::shared_lock lock(lock_);
  return password_;
}

void Storage::SetPassword(std::string password) {
  std::unique_lock lock(lock_);
  password_ = std::move(password);
}

void Storage::Log(int, const char* format, ...) {
  core::InitDebugIdentity(identity_, header_.instance_id, "Storage", this);
  va_list args;
  va_start(args, format);
  ClassPrint_VLog(&identity_, 0, format, args);
  va_end(args);
}

// The storage owns one reference to its queue. Setting the same queue again returns early and
// keeps that single reference; a change first removes this storage's events from the old queue,
// and null just detaches.
void Storage::SetEventQueue(EventQueue* queue) {
  if (queue == event_queue_) return;
  if (event_queue_) {
    EventQueue_RemoveInstance(event_queue_, this);
    EventQueue_Release(&event_queue_);
  }
  event_queue_ = queue ? EventQueue_AddRef(queue) : nullptr;
}

}  // namespace base

using base::Storage;
using base::StorageInterface;

// Setting the table already in use keeps the backend and its state, so configuring again with the
// same type reuses the object. Another table replaces the backend, and null only removes it.
bool Storage_SetInterface(Storage* storage, const StorageInterface* table) {
  Storage* self = base::Self(storage);
  if (table == self->interface_) return true;
  // The old backend must be deleted through the table that made it, so this comes before
  // interface_ changes.
  if (self->backend_) self->interface_->Delete(&self->backend_);
  self->backend_ = nullptr;
  self->interface_ = nullptr;
  if (!table) return true;
  // These slots are called later without a test, so they are checked before the table is taken.
  // SetActive is absent from the list because it may be null, and Storage_SetActive tests for it.
  for (const void* slot : {reinterpret_cast<const void*>(table->Create), reinterpret_cast<const void*>(table->Delete),
                           reinterpret_cast<const void*>(table->SetLogCallback),
                           reinterpret_cast<const void*>(table->Configure),
                           reinterpret_cast<const void*>(table->Shutdown), reinterpret_cast<const void*>(table->Dump),
                           reinterpret_cast<const void*>(table->Get), reinterpret_cast<const void*>(table->Put),
                           reinterpret_cast<const void*>(table->Erase), reinterpret_cast<const void*>(table->FileErase),
                           reinterpret_cast<const void*>(table->FileComplete)})
    core::CheckPointer(slot);
  self->interface_ = table;
  self->backend_ = table->Create();
  core::InitDebugIdentity(self->identity_, self->header_.instance_id, "Storage", self);
  // Passes on the current log target, so a callback set before the backend existed still reaches
  // it.
  table->SetLogCallback(self->backend_, self->identity_.user, self->identity_.print);
  return true;
}

// A missing type or a "flags" item of the wrong kind returns false before anything in the storage
// has changed. Later failures come from the backend, when flags and table are already replaced.
bool Storage_Configure(Storage* storage, void* appConfig, void* config, int* status) {
  Storage* self = base::Self(storage);
  core::CheckPointer(config);
  const std::optional<std::string>& type = Dictionary_GetStringByKey(config, "type");
  if (!type) {
    self->Log(core::log_level::kError, "Configuration dictionary missing %s", "type");
    return false;
  }
  int flags = 0;
  void* item = nullptr;
  if (Dictionary_ItemFindByKey(config, "flags", nullptr, &item) && item) {
    const int itemKind = Dictionary_ItemGetType(config, item);
    if (itemKind == base::kind::kInt64 || itemKind == base::kind::kFloat64) {
      int64_t value = 0;
      double number = 0;
      if (itemKind == base::kind::kInt64 ? Dictionary_ItemGetInt64(config, item, &value)
                                         : Dictionary_ItemGetFloat(config, item, &number)) {
        // A fraction is cut off, so 2.9 becomes 2, and the mask below keeps the low eight bits, so
        // 257 becomes 1.
        if (itemKind == base::kind::kFloat64) value = static_cast<int64_t>(number);
        flags = static_cast<int32_t>(value) & 0xff;
      }
    } else if (itemKind == base::kind::kString) {
      // Reads words parted by commas, trimmed and without regard to case: "pad, VCDiff" sets kPad
      // and kVCDiff. Unknown or empty words are passed over without an error.
      const std::string text = Dictionary_ItemGetString(config, item).value_or("");
      std::string_view rest(text);
      while (true) {
        const size_t comma = rest.find(',');
        const std::string_view word = StringTrim(rest.substr(0, comma));
        if (base::Is(word, "pad")) flags |= base::storage_flag::kPad;
        else if (base::Is(word, "gzip")) flags |= base::storage_flag::kGzip;
        else if (base::Is(word, "vcdiff")) flags |= base::storage_flag::kVCDiff;
        else if (base::Is(word, "aes256")) flags |= base::storage_flag::kAES256;
        // The end test must precede the advance: npos + 1 wraps to 0, so the view would never
        // shrink and the loop would not end.
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
      }
    } else {
      self->Log(core::log_level::kError, "Configuration dictionary invalid flag type (%d)", itemKind);
      return false;
    }
  }
  const bool file = base::Is(*type, "file");
  // The two types without "Piece" in their name drop whatever "flags" said and take padding alone,
  // so a remote of type "http" never offers vcdiff. The item is still read above, so a wrong kind
  // fails for these types too.
  if (file || base::Is(*type, "http")) flags = base::storage_flag::kPad;
  self->flags_.store(flags);
  // A type that matches none of the first three names, compared without case, gets the HTTP piece
  // table.
  const StorageInterface* table = file                           ? &base::kStorageFileInterface
                                  : base::Is(*type, "filePiece") ? &base::kStorageFilePieceInterface
                                  : base::Is(*type, "http")      ? &base::kStorageHTTPInterface
                                                                 : &base::kStorageHTTPPieceInterface;
  Storage_SetInterface(self, table);
  if (!self->backend_) return true;
  return self->interface_->Configure(self->backend_, self, appConfig, config, status);
}

// A null function restores the default log identity. An existing backend is told at once, and a
// later one learns the target from Storage_SetInterface.
bool Storage_SetLogCallback(Storage* storage, void* context, LogPrintFunction function) {
  Storage* self = base::Self(storage);
  self->identity_ = ClassPrintStruct{};
  core::InitDebugIdentity(self->identity_, self->header_.instance_id, "Storage", self);
  if (function) {
    self->identity_.user = context;
    self->identity_.print = function;
  }
  if (self->backend_) self->interface_->SetLogCallback(self->backend_, self->identity_.user, self->identity_.print);
  return true;
}

// Only stores the pair; the context must remain valid for as long as a backend may ask for delta
// sources.
bool Storage_SetDeltaSourceCallback(Storage* storage, void* context, base::StorageDeltaSourceCallback function) {
  Storage* self = base::Self(storage);
  self->delta_context_ = context;
  self->delta_callback_ = function;
  return true;
}

bool Storage_SetEventQueue(Storage* storage, EventQueue* queue) {
  base::Self(storage)->SetEventQueue(queue);
  return true;
}

// Replaces the whole set and keeps its low eight bits. To clear one flag, a caller reads, masks
// and writes back, which is not atomic as a whole.
bool Storage_SetFlags(Storage* storage, int flags) {
  base::Self(storage)->flags_.store(flags & 0xff);
  return true;
}
int Storage_GetFlags(Storage* storage) { return base::Self(storage)->flags_.load(); }
core::MeterRW* Storage_GetMeterRW(Storage* storage) { return &base::Self(storage)->meter_; }
bool Storage_HasInterface(Storage* storage) { return base::Self(storage)->interface_ != nullptr; }
const StorageInterface* Storage_GetInterface(Storage* storage) { return base::Self(storage)->interface_; }
void* Storage_GetInterfaceHandle(Storage* storage) { return base::Self(storage)->backend_; }
int32_t Storage_GetErrorCount(Storage* storage) { return base::Self(storage)->error_count_.load(); }
// Takes back a failure that was counted but then ignored. The count does not stop at zero, so call
// it once for each such failure.
bool Storage_DecrementErrorCount(Storage* storage) {
  base::Self(storage)->error_count_.fetch_sub(1);
  return true;
}
int32_t Storage_GetPendingRequests(Storage* storage) { return base::Self(storage)->pending_requests_.load(); }

// Relaxed order is enough, since the time stamp stands alone and no other data is published with
// it.
double Storage_GetIOTime(Storage* storage) {
  return base::Self(storage)->last_io_time_.load(std::memory_order_relaxed);
}

std::string Storage_GetIdentifier(Storage* storage) {
  Storage* self = base::Self(storage);
  std::shared_lock lock(self->lock_);
  return self->identifier_;
}

bool Storage_SetIdentifier(Storage* storage, std::string_view identifier) {
  Storage* self = base::Self(storage);
  std::unique_lock lock(self->lock_);
  self->identifier_.assign(identifier);
  return true;
}

// After a shutdown this does nothing and still reports success, as it does for a backend without
// the optional slot.
bool Storage_SetActive(Storage* storage, bool active) {
  Storage* self = base::Self(storage);
  if (self->shutdown_.load()) return true;
  if (self->backend_ && self->interface_->SetActive) self->interface_->SetActive(self->backend_, self, active);
  return true;
}

// The exchange lets a single caller through, even when two threads arrive together; later calls
// return true without work. The backend is told first, then the waiters are cancelled with the
// shutdown code.
bool Storage_Shutdown(Storage* storage) {
  Storage* self = base::Self(storage);
  if (self->shutdown_.exchange(true)) return true;
  if (self->backend_) self->interface_->Shutdown(self->backend_, self);
  self->CancelWaiters(base::storage_code::kStorage, base::storage_code::kShutdown);
  return true;
}

// Removes the backend, the password and queued events, but keeps flags, identifier, counters,
// meter and the queue itself. Storage_HasInterface is false afterwards until the next
// configuration. The shutdown mark is not cleared.
bool Storage_Reset(Storage* storage) {
  Storage* self = base::Self(storage);
  Storage_SetInterface(self, nullptr);
  self->SetPassword({});
  if (self->event_queue_) EventQueue_RemoveInstance(self->event_queue_, self);
  return true;
}

bool Storage_Dump(Storage* storage, void* dictionary) {
  Storage* self = base::Self(storage);
  core::CheckPointer(dictionary);
  Dictionary_SetStringByKey(dictionary, "type", base::DumpType(self->interface_));
  Dictionary_SetStringByKey(dictionary, "id", self->header_.instance_id);
  Dictionary_SetIntByKey(dictionary, "errorCount", self->error_count_.load());
  Dictionary_SetIntByKey(dictionary, "pendingRequests", self->pending_requests_.load());
  // In these pairs the first value is for reading and the second for writing.
  const auto usage = self->meter_.GetOverallUsage();
  const auto most = self->meter_.GetMaxBandwidth();
  const auto now = self->meter_.GetCurrentBandwidth();
  Dictionary_SetIntByKey(dictionary, "readBytes", usage.first);
  Dictionary_SetIntByKey(dictionary, "writeBytes", usage.second);
  Dictionary_SetIntByKey(dictionary, "maxReadSpeed", most.first);
  Dictionary_SetIntByKey(dictionary, "maxWriteSpeed", most.second);
  Dictionary_SetIntByKey(dictionary, "readSpeed", now.first);
  Dictionary_SetIntByKey(dictionary, "writeSpeed", now.second);
  // The backend adds its own items last, to the same dictionary.
  if (self->backend_) self->interface_->Dump(self->backend_, self, dictionary);
  return true;
}
