// Storages on an HTTP server: the install tree ("StorageHTTP", one ranged
// GET per file segment) and piece or delta objects named by templates
// ("StorageHTTPPiece", one GET per piece). Both keep reusable transfer
// slots: gets arrive from pool threads, slots are taken and started on the
// owner's thread, transfers run in the web pool on the main thread, and
// each result goes back to the owner, where an atomic slot state makes
// sure a transfer completes its operation at most once.

#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

#include "base/metafile.h"
#include "base/storage.h"
#include "core/debug.h"
#include "core/dictionary.h"
#include "core/eventqueue.h"
#include "core/thread.h"
#include "core/url.h"
#include "core/webrequest.h"

namespace base {

namespace internal {
// Test seam: seconds below 1 byte/s before a transfer gives up (0: the
// web layer's default).
std::atomic<int> g_storage_http_low_speed_time{0};
// Read when a transfer is started on the main thread, so a change reaches later transfers and not
// those already running.
void StorageHTTP_SetLowSpeedTime(int seconds) { g_storage_http_low_speed_time.store(seconds); }
}  // namespace internal

namespace {

namespace code = storage_code;

// What sets the two storages apart; all functions below are shared and look here. The handlers
// assert the get and done tags, so an event that reaches a backend of the other kind is caught.
// The piece flag chooses between templates and file names as addresses.
struct Kind {
  uint32_t class_id;
  uint32_t slot_tag;
  uint32_t get_tag;
  uint32_t done_tag;
  const char* name;
  const char* placeholder;
  bool piece;
};

constexpr Kind kHTTP{0xe2d0bae3, 0x5f3b4c0a, 0xb044db71, 0x477a3a1f, "StorageHTTP", "storageHttp", false};
constexpr Kind kHTTPPiece{0x89f85c85, 0x6ad6d98d, 0xbae2a391, 0x5f24f5d1, "StorageHTTPPiece", "storageHttpPiece",
                          true};

// The instance of delete events on the main queue: no backend removes them.
char g_delete_instance;

struct Backend;

// Serves one operation after another. Events and the web request point to it directly, so it has
// to stay at its address until the backend is deleted.
struct Slot final : core::WebRequest::Observer {
  std::optional<bool> ResponseBodyFill(core::WebRequest* request, const uint8_t* data, int size) override;
  void RequestDone(core::WebRequest* request) override;

  // What a transfer needs, set on the owner's thread.
  struct Transfer {
    void* request = nullptr;
    std::string url;
    int64_t range_start = 0;
    int64_t range_end = 0;
    // The most body bytes accepted; a longer body fails the transfer with kSizeLimit.
    int32_t limit = 0;
    int32_t take = 0;  // bytes kept of the body (the limit, but for a lone first byte)
    // Where the body starts in the request's buffer; it stays 0 for a piece.
    int32_t position = 0;
    // Padding behind the member: added to the content length at the end, but not fetched.
    int32_t pad = 0;
  };

  uint32_t tag = 0;
  Backend* backend = nullptr;
  StorageOperation* operation = nullptr;
  StorageRequestMember* member = nullptr;
  void* request = nullptr;
  std::unique_ptr<core::WebRequest> web;
  // 1 while an operation is under way, 0 when the slot is free. OnDone and Shutdown both try to
  // exchange 1 for 0, and the one that succeeds completes the operation.
  std::atomic<int32_t> state{0};
  // Bumped by pause and shutdown: results of older transfers are dropped.
  std::atomic<uint32_t> generation{0};
  std::mutex mutex;
  // Hands the transfer from the owner's thread to the main thread: Start writes it and OnAdd
  // copies it, both under the mutex.
  Transfer next;
  std::string name;
  // The transfer in flight; main thread only.
  Transfer running;
  // The generation this transfer was started with. It travels back in the DoneEvent, so OnDone can
  // tell whether a pause came in between.
  uint32_t running_generation = 0;
  // Counts all accepted body bytes, including one that is fetched but not kept.
  int32_t received = 0;
};

struct Backend {
  // Must stay the first member: Self reads it through the bare pointer before it knows the type.
  uint32_t class_id;
  const Kind* kind;
  ClassPrintStruct identity{};
  // Grows when no slot is free and isn't cut back. Holding pointers keeps each slot's address
  // fixed while the deque grows.
  std::deque<std::unique_ptr<Slot>> slots;
  int32_t owner_thread = 0;
  std::string url;
  std::string piece_format;
  std::string delta_format;
  std::string source;
  Storage* storage = nullptr;
  int32_t last_error = 0;
  int32_t last_error_ex = 0;
  bool active = false;
  // Gets handed to the owner's thread and not taken yet: a shutdown ends
  // them, as their events no longer run. After it new gets end at once.
  std::mutex waiting_mutex;
  std::vector<StorageOperation*> waiting;
  bool shut = false;
};

// Takes either kind: what isn't a StorageHTTP has to pass the check as a StorageHTTPPiece.
Backend* Self(void* backend) {
  core::CheckPointer(backend);
  if (*static_cast<const uint32_t*>(backend) != kHTTP.class_id) core::CheckClassId(backend, kHTTPPiece.class_id);
  return static_cast<Backend*>(backend);
}

void CheckOwner(const Backend* self) {
  const int32_t now = Thread_GetCurrentId();
  if (now != self->owner_thread)
    Debug_AbortInt(__FILE__, __LINE__, "Thread assertion failed (%d vs. %d)", now, self->owner_thread);
}

void Log(Backend* self, const char* format, ...) __attribute__((format(printf, 2, 3)));
void Log(Backend* self, const char* format, ...) {
  core::InitDebugIdentity(self->identity, nullptr, self->kind->name, self);
  va_list args;
  va_start(args, format);
  ClassPrint_VLog(&self->identity, 0, format, args);
  va_end(args);
}

// Each segment percent-encoded (RFC 3986 pchar less ':'), so that no name
// can add a query, a fragment, a scheme or a macro to the address.
std::string EncodePath(std::string_view path) {
  std::string out;
  // Splits at each slash and copies the slash itself unencoded. "a/b" is encoded as "a" and "b";
  // "a/" ends with an empty segment and so keeps its slash.
  size_t start = 0;
  while (true) {
    const size_t slash = path.find('/', start);
    const std::string_view segment = path.substr(start, slash == std::string_view::npos ? slash : slash - start);
    out += URL_Encode(segment, true, "-._~!$&'()*+,;=@");
    if (slash == std::string_view::npos) break;
    out += '/';
    start = slash + 1;
  }
  return out;
}

// Event data is copied without regard to alignment.
template <typename T>
T Unpack(const void* data) {
  T value;
  std::memcpy(&value, data, sizeof(value));
  return value;
}

// The whole range counts, as a ranged request is answered with 206 and a plain one with 200.
bool IsSuccess(int status) { return status >= 200 && status <= 299; }

struct SlotEvent {
  Slot* slot;
  uint32_t generation;
};

struct DoneEvent {
  uint32_t tag;
  Slot* slot;
  uint32_t generation;
  int32_t code;
  int32_t code_ex;
};

struct GetEvent {
  uint32_t tag;
  Backend* backend;
  StorageOperation* operation;
  StorageRequestMember* member;
  void* request;
};

bool OnAdd(void*, void* data) {
  const SlotEvent copy = Unpack<SlotEvent>(data);
  const SlotEvent* event = &copy;
  core::Assert(Thread_GetCurrentId() == Thread_GetMainId(), "Thread_GetCurrentId() == Thread_GetMainId()",
               "Invalid call context");
  Slot* slot = event->slot;
  // Stale when a pause or shutdown has come since Start queued the event: the generation has moved
  // on, or the web request is gone.
  if (!slot->web || event->generation != slot->generation.load()) return true;
  {
    std::lock_guard lock(slot->mutex);
    slot->running = slot->next;
  }
  slot->running_generation = event->generation;
  slot->received = 0;
  core::WebRequest& web = *slot->web;
  // One web request serves many transfers, so it is reset first and the settings for this one are
  // laid on afterwards.
  web.Reset(true);
  web.SetUrl(slot->running.url.c_str());
  web.limit_body_size_ = slot->running.limit;
  web.SetByteRange(slot->running.range_start, slot->running.range_end);
  if (slot->backend->kind->piece) web.allow_compression_ = false;
  if (const int lowSpeed = internal::g_storage_http_low_speed_time.load(); lowSpeed > 0) web.low_speed_time_ = lowSpeed;
  web.Enqueue();
  return true;
}

// Stops the transfer but leaves the slot's state at 1, which is how SetActive finds it again to
// start it over from its first byte.
bool OnPause(void*, void* data) {
  Slot* slot = Unpack<SlotEvent>(data).slot;
  if (slot->web) slot->web->Dequeue();
  slot->received = 0;
  return true;
}

// The event carries the web request's pointer and no slot, as the slot may be deleted by the time
// this runs on the main thread.
bool OnDelete(void*, void* data) {
  core::WebRequest* web = nullptr;
  std::memcpy(&web, data, sizeof(web));
  web->Dequeue();
  delete web;
  return true;
}

// Serves new gets and also paused ones that are resumed: everything is worked out again from the
// slot's member and request, so a restart needs no memory of the first try.
void Start(Slot* slot) {
  Backend* self = slot->backend;
  CheckOwner(self);
  const StorageRequestMember& member = *slot->member;
  Slot::Transfer t;
  t.request = slot->request;
  std::string path;
  if (self->kind->piece) {
    void* metafile = StorageRequest_GetMetaFileHandle(slot->request);
    // The delta object is asked for only if the request allows one and a source is configured to
    // build its name from; otherwise it is the full piece.
    path = StorageRequest_GetAllowVCDiff(slot->request) && !self->source.empty()
               ? Storage::Expand(self->delta_format, metafile, member.index, self->source.c_str())
               : Storage::Expand(self->piece_format, metafile, member.index, nullptr);
    // The object's size isn't known beforehand, so the whole allocation is the limit.
    t.limit = StorageRequest_AllocSize(slot->request);
    t.take = t.limit;
  } else {
    path = member.file->name;
    t.limit = t.take = member.length;
    t.position = member.padded_position;
    t.pad = member.pad;
    // A member that is the whole file goes without a range.
    if (member.file_offset > 0 || member.length < member.file->size) {
      t.range_start = member.file_offset;
      t.range_end = member.file_offset + member.length - 1;
      // A range that ends at byte 0 reads as no range to the web request,
      // which would fetch the whole file and fail the member for ever with
      // 959: ask for the first two bytes (the file has more than one) and
      // keep the first.
      if (t.range_end == 0) {
        t.range_end = 1;
        t.limit = 2;
      }
    }
  }
  // Done before encoding, so that a backslash becomes a separator and not an encoded character
  // within a segment.
  std::replace(path.begin(), path.end(), '\\', '/');
  t.url = URL_Join(self->url.c_str(), EncodePath(path));
  // EncodePath leaves no bare '#' in the path, so a fragment can only come from the configured
  // address.
  URL_RemoveFragment(t.url);
  slot->name = path;
  {
    // The transfer has to be in place before the event is queued, as the main thread may pick it
    // up at once.
    std::lock_guard lock(slot->mutex);
    slot->next = std::move(t);
  }
  const SlotEvent event{slot, slot->generation.load()};
  EventQueue_Add(nullptr, slot, &event, sizeof(event), OnAdd);
}

bool OnDone(void* instance, void* data) {
  auto* self = static_cast<Backend*>(instance);
  const DoneEvent copy = Unpack<DoneEvent>(data);
  const DoneEvent* event = &copy;
  core::Assert(event->tag == self->kind->done_tag, "event->tag == done_tag", "Wrong event");
  CheckOwner(self);
  Slot* slot = event->slot;
  // The result of a transfer that was paused or shut down meanwhile: it must neither touch the
  // last error nor end the operation, which may be running anew.
  if (event->generation != slot->generation.load()) return true;
  self->last_error = event->code;
  self->last_error_ex = event->code_ex;
  int32_t busy = 1;
  // The slot is free before Complete is called. Reading slot->operation afterwards is still sound,
  // because slots are taken only on this same thread.
  if (slot->state.compare_exchange_strong(busy, 0)) slot->operation->Complete(event->code, event->code_ex);
  return true;
}

std::optional<bool> Slot::ResponseBodyFill(core::WebRequest* web, const uint8_t* data, int size) {
  // The body of an error reply must not land in the piece buffer; RequestDone reports the status.
  if (!IsSuccess(web->GetHttpCode()) || size <= 0) return true;
  // Added in 64 bits, so the sum can't overflow. This also catches a server that ignores the range
  // and sends a longer file whole.
  if (int64_t{received} + size > running.limit) {
    web->SetErrorCode(code::kSizeLimit, 0);
    return true;
  }
  // For a lone first byte the limit is 2 and take is 1. If both bytes come together, min(2, 1 - 0)
  // keeps one; if they come singly, the second gets min(1, 1 - 1) and is dropped.
  const int32_t kept = std::min(size, std::max(0, running.take - received));
  uint8_t* at = kept > 0 ? StorageRequest_GetPointerAt(running.request, running.position + received) : nullptr;
  if (at) {
    std::memcpy(at, data, static_cast<size_t>(kept));
    StorageRequest_ReleasePointer(running.request, &at);
  }
  received += size;
  // Bytes taken here bypass the request's own meter: the storage counts
  // them as read, and so its owner's remote meter.
  Storage_GetMeterRW(backend->storage)->ReportRead(size);
  backend->storage->ResetIOTime();
  return true;
}

void Slot::RequestDone(core::WebRequest* web) {
  int result = 0, resultEx = 0;
  web->GetErrorCode(result, resultEx);
  const int status = web->GetHttpCode();
  if (status != 0 && !IsSuccess(status)) {
    // A bad status becomes the result, so a 404 without another error gives 404 and 0. A different
    // error already set by the web layer is kept, as it tells more.
    if (result == 0 || result == status) {
      result = status;
      resultEx = 0;
    }
  } else if (result == 0) {
    // Credited only once the transfer has succeeded, so one that is paused and fetched again isn't
    // counted twice.
    StorageRequest_AddContentLength(running.request, std::min(received, running.take) + running.pad);
  }
  const DoneEvent event{backend->kind->done_tag, this, running_generation, result, resultEx};
  // Goes to the storage's queue and not the main one, so that OnDone runs on the owner's thread.
  EventQueue_Add(backend->storage->GetEventQueue(), backend, &event, sizeof(event), OnDone);
}

bool OnGet(void* instance, void* data) {
  auto* self = static_cast<Backend*>(instance);
  const GetEvent copy = Unpack<GetEvent>(data);
  const GetEvent* event = &copy;
  core::Assert(event->tag == self->kind->get_tag, "event->tag == get_tag", "Wrong event");
  CheckOwner(self);
  {
    std::lock_guard lock(self->waiting_mutex);
    // Compares pointers only: after a shutdown the operation may be gone, so it must not be looked
    // into before it is found here.
    auto it = std::find(self->waiting.begin(), self->waiting.end(), event->operation);
    if (it == self->waiting.end()) return true;  // ended by a shutdown
    self->waiting.erase(it);
  }
  Slot* slot = nullptr;
  for (auto& candidate : self->slots) {
    // Set anew for each slot, as a failed exchange overwrites it with the state it saw.
    int32_t idle = 0;
    // A slot that lost its web request in a shutdown is passed over and not used again.
    if (candidate->web && candidate->state.compare_exchange_strong(idle, 1)) {
      slot = candidate.get();
      break;
    }
  }
  if (!slot) {
    auto created = std::make_unique<Slot>();
    created->tag = self->kind->slot_tag;
    created->backend = self;
    created->state.store(1);
    created->web = core::WebRequest::GetCreator()(self->kind->placeholder, created.get(), nullptr);
    slot = created.get();
    self->slots.push_back(std::move(created));
  }
  slot->operation = event->operation;
  slot->member = event->member;
  slot->request = event->request;
  Start(slot);
  return true;
}

template <const Kind& K>
void* Create() {
  auto* self = new Backend;
  self->kind = &K;
  self->class_id = K.class_id;
  // The thread that creates the backend becomes its owner; CheckOwner aborts on any other.
  self->owner_thread = Thread_GetCurrentId();
  return self;
}

// Ends everything under way with kShutdown. Running it again, as Delete does after an earlier
// shutdown, completes nothing twice: the list is empty, the web requests are given up and the
// states are 0.
bool Shutdown(void* backend, Storage* storage) {
  Backend* self = Self(backend);
  std::vector<StorageOperation*> waiting;
  {
    std::lock_guard lock(self->waiting_mutex);
    // Set under the same lock as the swap, so a get on another thread either is in the list taken
    // here or sees the flag and ends itself.
    self->shut = true;
    waiting.swap(self->waiting);
  }
  EventQueue_RemoveInstance(nullptr, self);
  for (auto& slot : self->slots) {
    EventQueue_RemoveInstance(nullptr, slot.get());
    // Makes stale what removing the events can't reach, such as the result of a transfer that is
    // just finishing.
    slot->generation.fetch_add(1);
    if (slot->web) {
      slot->web->observer_ = nullptr;
      core::WebRequest* web = slot->web.release();
      EventQueue_Add(nullptr, &g_delete_instance, &web, sizeof(web), OnDelete);
    }
    int32_t busy = 1;
    if (slot->state.compare_exchange_strong(busy, 0)) slot->operation->Complete(code::kStorage, code::kShutdown);
  }
  if (storage) EventQueue_RemoveInstance(storage->GetEventQueue(), self);
  // Completed outside the lock, since a completion that led to another Get would need the same
  // mutex.
  for (StorageOperation* operation : waiting) operation->Complete(code::kStorage, code::kShutdown);
  return true;
}

bool Delete(void** backend) {
  Backend* self = Self(*backend);
  Shutdown(self, nullptr);
  delete self;
  *backend = nullptr;
  return true;
}

bool SetLogCallback(void* backend, void* context, LogPrintFunction function) {
  Backend* self = Self(backend);
  self->identity = ClassPrintStruct{};
  core::InitDebugIdentity(self->identity, nullptr, self->kind->name, self);
  if (function) {
    self->identity.user = context;
    self->identity.print = function;
  }
  return true;
}

bool Configure(void* backend, Storage* storage, void* appConfig, void* config, int*) {
  Backend* self = Self(backend);
  const auto missing = [self](const char* key) {
    Log(self, "Configuration dictionary missing %s", key);
    return false;
  };
  self->storage = storage;
  if (self->kind->piece) {
    const auto* piece = appConfig ? &Dictionary_GetStringByPath(appConfig, "storage.pieceFormat") : nullptr;
    if (!piece || !*piece) return missing("pieceFormat");
    self->piece_format = **piece;
    const auto* delta = appConfig ? &Dictionary_GetStringByPath(appConfig, "storage.deltaFormat") : nullptr;
    if (!delta || !*delta) return missing("deltaFormat");
    self->delta_format = **delta;
    const auto* url = &Dictionary_GetStringByKey(config, "url");
    // "url" wins over "baseUrl"; the message for neither names the second.
    if (!*url) url = &Dictionary_GetStringByKey(config, "baseUrl");
    if (!*url) return missing("baseUrl");
    self->url = **url;
    const auto& source = Dictionary_GetStringByKey(config, "source");
    if (!source) return missing("source");
    self->source = *source;
  } else {
    const auto& url = Dictionary_GetStringByKey(config, "url");
    if (!url) return missing("url");
    self->url = *url;
  }
  Storage_SetIdentifier(storage, self->url);
  self->active = true;
  std::lock_guard lock(self->waiting_mutex);
  // Lets gets in again, so a backend can be configured anew after a shutdown.
  self->shut = false;
  return true;
}

bool SetActive(void* backend, Storage*, bool active) {
  Backend* self = Self(backend);
  CheckOwner(self);
  if (active == self->active) return true;
  self->active = active;
  for (auto& slot : self->slots) {
    // A free slot has nothing to pause or resume.
    if (slot->state.load() != 1) continue;
    if (active) {
      Start(slot.get());
      continue;
    }
    EventQueue_RemoveInstance(nullptr, slot.get());
    // Bumped before the pause event is queued, so a result already on its way to the owner is
    // dropped and the operation stays open for the restart.
    slot->generation.fetch_add(1);
    if (slot->web) {
      const SlotEvent event{slot.get(), slot->generation.load()};
      EventQueue_Add(nullptr, slot.get(), &event, sizeof(event), OnPause);
    } else {
      slot->received = 0;
    }
  }
  return true;
}

bool Dump(void* backend, Storage*, void* dictionary) {
  Backend* self = Self(backend);
  Dictionary_SetIntByKey(dictionary, "lastError", self->last_error);
  Dictionary_SetIntByKey(dictionary, "lastErrorEx", self->last_error_ex);
  Dictionary_SetStringByKey(dictionary, "url", self->url);
  return true;
}

void Get(void* backend, void* request, StorageRequestMember* member, StorageOperation* operation) {
  Backend* self = Self(backend);
  // A piece is fetched once, for its first member. In the install tree a member without bytes
  // needs no request.
  if (self->kind->piece ? !member->first_of_piece : member->length == 0) {
    // A run of padding alone still counts its zero bytes.
    if (!self->kind->piece) StorageRequest_AddContentLength(request, member->pad);
    return operation->Complete(0, 0);
  }
  {
    std::unique_lock lock(self->waiting_mutex);
    if (self->shut) {
      lock.unlock();
      return operation->Complete(code::kStorage, code::kShutdown);
    }
    // Listed before the event is queued: otherwise OnGet could run first, not find the operation
    // and drop it without completing it.
    self->waiting.push_back(operation);
  }
  const GetEvent event{self->kind->get_tag, self, operation, member, request};
  EventQueue_Add(operation->storage->GetEventQueue(), self, &event, sizeof(event), OnGet);
}

// Both HTTP storages only read, so putting and erasing, like the per-file calls below, end as not
// supported.
void Put(void*, void*, StorageRequestMember*, StorageOperation* operation) {
  operation->Complete(code::kNotSupported, 0);
}
void Erase(void*, void*, int32_t, StorageOperation* operation) { operation->Complete(code::kNotSupported, 0); }
void FileSlot(void*, const FileListMember*, StorageOperation* operation) {
  operation->Complete(code::kNotSupported, 0);
}

}  // namespace

const StorageInterface kStorageHTTPInterface = {
    "StorageHTTP", Create<kHTTP>, Delete, SetLogCallback, Configure, Shutdown, SetActive, Dump,
    Get,           Put,           Erase,  FileSlot,       FileSlot,
};

// Shares its functions with the interface above; the Kind given to Create is what makes the
// difference.
const StorageInterface kStorageHTTPPieceInterface = {
    "StorageHTTPPiece", Create<kHTTPPiece>, Delete, SetLogCallback, Configure, Shutdown, SetActive, Dump,
    Get,                Put,                Erase,  FileSlot,       FileSlot,
};

}  // namespace base
