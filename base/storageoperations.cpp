// Operation chains: each storage operation is a list of steps run one after
// another on the storage's pool. A step that finishes at once hands over to
// the next on the same thread; one that starts asynchronous work (a backend
// transfer, the delta source, the password question) is resumed by its
// Complete. The result reaches the caller on the storage's event queue.

#include <algorithm>
#include <cstring>

#include "base/metafile.h"
#include "base/storage.h"
#include "core/challenge.h"
#include "core/debug.h"
#include "core/dictionary.h"
#include "core/eventqueue.h"
#include "core/hash.h"
#include "core/notification.h"
#include "core/threadpool.h"

namespace base {

namespace {

namespace flag = storage_flag;
namespace code = storage_code;

// Posted by Finish and read back by Deliver as raw bytes, so the members must stay trivially
// copyable. The pointer carries ownership: Deliver deletes the chain it names.
struct CompletionEvent {
  StorageOperations* chain;
  int32_t code;
  int32_t code_ex;
};

struct ChainEvent {
  StorageOperations* chain;
};

// Event data is copied without regard to alignment.
template <typename T>
T Unpack(const void* data) {
  T value;
  std::memcpy(&value, data, sizeof(value));
  return value;
}

// Entry point for the pool, and also called straight from Advance, so steps that finish at once
// nest on one stack. The step object lives in this frame, which keeps its captures valid while
// later steps run inside it. Nothing may touch the chain once step(chain) returns: its result may
// be posted by then and the chain deleted by Deliver on another thread.
void RunFront(void* context) {
  auto* chain = static_cast<StorageOperations*>(context);
  if (chain->steps.empty()) {
    chain->MaybeCompleteChain(0, 0);
    return;
  }
  // The step is moved out first: it may hand over to the next one, or be
  // put back to wait, while it runs.
  StorageOperations::Step step = std::move(chain->steps.front());
  chain->steps.pop_front();
  step(chain);
}

bool Deliver(void* instance, void* data) {
  auto* storage = static_cast<Storage*>(instance);
  const auto event = Unpack<CompletionEvent>(data);
  StorageOperations* chain = event.chain;
  // The callback runs with no lock held, so it may start another operation, which takes
  // operations_mutex_ in Start. The chain is still alive and listed at this point.
  if (chain->callback) chain->callback(chain, chain->user, chain->request, event.code, event.code_ex);
  {
    std::lock_guard lock(storage->operations_mutex_);
    storage->operations_.remove(chain);
  }
  delete chain;
  // The count drops last, so zero means that no chain begun by Start or Resolve is still listed or
  // waiting for its callback.
  storage->pending_requests_.fetch_sub(1);
  return true;
}

// The delta source is asked on the owner's thread.
bool AskDeltaSource(void* instance, void* data) {
  auto* storage = static_cast<Storage*>(instance);
  StorageOperations* chain = Unpack<ChainEvent>(data).chain;
  // Without a source the delta cannot be decoded, so the chain fails here instead of waiting for a
  // Complete that nobody would call.
  if (!storage->delta_callback_) {
    chain->Complete(code::kNotSupported, 0);
    return true;
  }
  storage->delta_callback_(chain, storage->delta_context_, chain->request, chain);
  return true;
}

// Tells storages apart by the address of their interface table. For these two kinds Storage_Get
// tries to strip a piece header before it falls back to the storage's own flags.
bool IsPieceStorage(const Storage* storage) {
  return storage->interface_ == &kStorageFilePieceInterface || storage->interface_ == &kStorageHTTPPieceInterface;
}

StorageOperations::Step Decrypt(void* request);

// Builds a step that can repeat itself. The password is read when the step runs, not when the
// chain is built, so a retry picks up what OnPasswordResponse stored in the meantime. Only a wrong
// password leads to a question; other errors end the chain, and so does a shutdown, as nobody
// should be asked then.
StorageOperations::Step Decrypt(void* request) {
  return [request](StorageOperations* chain) {
    Storage* storage = chain->storage;
    const std::string password = storage->GetPassword();
    const int result =
        StorageRequest_AESDecrypt(request, 256, password.c_str(), static_cast<int>(password.size()));
    if (result == 0) return chain->MaybeCompleteChain(0, 0);
    if (result != storage_aes::kWrongPassword) return chain->MaybeCompleteChain(code::kStorage, result);
    if (storage->IsShutdown()) return chain->MaybeCompleteChain(code::kStorage, code::kShutdown);
    // The step goes back to the front before the question is asked, because the answer may come on
    // another thread and enqueue the chain at once. No completion is reported from here; the chain
    // stays parked until the answer or CancelWaiters moves it on.
    chain->steps.push_front(Decrypt(request));
    storage->AskPassword(chain);
  };
}

// Queues the steps that bring the request into the form named by target. Encodings absent from
// target are undone from the outside in: encryption, compression, delta. Then the padding is set,
// and compression and encryption follow in reverse order. With target kPad, for example, the queue
// is decrypt, inflate, delta steps if they apply, PadInflate. The steps are chosen now, but the
// request's own flags are looked at when each step runs, since a header may change them first.
void Compose(StorageOperations* chain, int target, void* request, bool top) {
  auto& steps = chain->steps;
  if (!(target & flag::kAES256)) steps.push_back(Decrypt(request));
  if (!(target & flag::kGzip)) {
    steps.push_back([request](StorageOperations* c) {
      const int result = StorageRequest_GZipInflate(request);
      c->MaybeCompleteChain(result ? code::kInflate : 0, result);
    });
  }
  void* delta = StorageRequest_GetDeltaRequestHandle(request);
  // The delta steps need a delta request to exist already, because its handle is captured here.
  // The top argument stops the recursion: the source of a delta is not itself rebuilt from another
  // delta.
  if (top && !(target & flag::kVCDiff) && delta && (chain->storage->GetFlagsValue() & flag::kVCDiff)) {
    steps.push_back([request](StorageOperations* c) {
      // Whether this object really is a delta is known only now. If not, the chain moves on
      // without asking the source.
      if (!StorageRequest_HasFlag(request, flag::kVCDiff)) return c->MaybeCompleteChain(0, 0);
      ChainEvent event{c};
      EventQueue_Add(c->storage->event_queue_, c->storage, &event, sizeof(event), AskDeltaSource);
    });
    // Target 0 leaves the source decrypted, inflated and without padding before VCDiffInflate
    // reads it.
    Compose(chain, 0, delta, false);
    steps.push_back([request](StorageOperations* c) {
      c->MaybeCompleteChain(StorageRequest_VCDiffInflate(request) ? 0 : code::kVCDiff, 0);
    });
  }
  steps.push_back([request, target](StorageOperations* c) {
    if (target & flag::kPad)
      StorageRequest_PadInflate(request);
    else
      StorageRequest_PadDeflate(request);
    c->MaybeCompleteChain(0, 0);
  });
  if (target & flag::kGzip) {
    steps.push_back([request](StorageOperations* c) {
      const int result = StorageRequest_GZipDeflate(request);
      c->MaybeCompleteChain(result ? code::kInflate : 0, result);
    });
  }
  if (target & flag::kAES256) {
    steps.push_back([request](StorageOperations* c) {
      const std::string password = c->storage->GetPassword();
      const int result = StorageRequest_AESEncrypt(request, 256, password.c_str(), static_cast<int>(password.size()));
      c->MaybeCompleteChain(result ? code::kStorage : 0, result);
    });
  }
}

// Hashes each piece as one contiguous stretch of the buffer, gathered from its members between
// first_of_piece and last_of_piece. The flag kPad selects the layout. Take pieces of 64 bytes, the
// first holding 36 data bytes and 28 of padding, the second 64 data bytes: padded, the second
// starts at 64; unpadded, it starts at 36 and needs a content length of at least 100. One failing
// piece fails the whole request.
bool Verify(Storage* storage, void* request) {
  void* metafile = StorageRequest_GetMetaFileHandle(request);
  const PieceList& pieces = MetaFile_GetPieceList(metafile);
  const HashInterface* hash = pieces.GetAlgorithm();
  if (!hash) {
    storage->Log(core::log_level::kError, "Unknown hash algorithm (%s)", pieces.algorithm.c_str());
    return false;
  }
  const bool padded = StorageRequest_HasFlag(request, flag::kPad);
  const int64_t content = StorageRequest_GetContentLength(request);
  const uint8_t* data = StorageRequest_Data(request);
  int64_t start = 0, sum = 0;
  for (const StorageRequestMember& m : StorageRequest_MembersGet(request)) {
    if (m.first_of_piece) {
      start = padded ? m.padded_position : m.unpadded_position;
      sum = 0;
    }
    sum += m.length + (padded ? m.pad : 0);
    if (!m.last_of_piece) continue;
    if (m.index < 0 || m.index >= pieces.count) return false;
    // Checked before hashing, so a short transfer cannot have leftover buffer bytes counted as
    // content.
    if (content < start + sum || !data) {
      storage->Log(core::log_level::kError, "Not enough bytes to calculate digest (%d)", m.index);
      return false;
    }
    uint8_t digest[HASH_MAXSIZE];
    const size_t size = std::min<size_t>(hash->kDigestSize, HASH_MAXSIZE);
    if (!Hash_QuickDigest(hash, data + start, static_cast<uint64_t>(sum), digest, size) ||
        !pieces.CompareByIndex(m.index, digest, size))
      return false;
  }
  return true;
}

// The chain must go to Start or Resolve next. From then on Deliver deletes it, after the callback.
StorageOperations* NewChain(Storage* storage, void* request, void* user, StorageCallback callback) {
  auto* chain = new StorageOperations;
  chain->storage = storage;
  chain->request = request;
  chain->user = user;
  chain->callback = callback;
  return chain;
}

// The default argument is evaluated at the call site, so a failed check points at the public
// function and not at this helper.
Storage* Checked(Storage* storage, const std::source_location& where = std::source_location::current()) {
  core::CheckHandle(storage, kStorageClassId, where);
  return storage;
}

// A password question in flight: observes the broker's answer for its chain.
struct PasswordWaiter : core::Trackable {
  Storage* storage;
  StorageOperations* chain;
};

bool OnPasswordResponse(void* user, const char*, const char*, const char*, void* info) {
  auto* waiter = static_cast<PasswordWaiter*>(user);
  Storage* storage = waiter->storage;
  StorageOperations* chain = waiter->chain;
  {
    // Taking the waiter off the list under the lock settles who resumes the chain, the answer or a
    // cancellation, so it is not resumed twice.
    std::lock_guard lock(storage->waiters_mutex_);
    auto it = std::find(storage->waiters_.begin(), storage->waiters_.end(), waiter);
    if (it == storage->waiters_.end()) return true;
    storage->waiters_.erase(it);
    NotificationCenter_RemoveInstanceObserver("Challenge", "Response", waiter->GetInstanceId(), waiter,
                                              OnPasswordResponse);
    delete waiter;
  }
  bool cancel = false;
  if (info) Dictionary_GetBooleanByKey(info, core::challenge_key::kCancel, &cancel);
  if (cancel) {
    chain->Complete(code::kStorage, code::kCancelled);
    return true;
  }
  std::string password;
  if (info) password = Dictionary_GetStringByKey(info, core::challenge_key::kPassword).value_or("");
  // The password belongs to the storage, so other chains that decrypt later use it too. This chain
  // then returns to the pool, where the Decrypt step waiting at its front tries again.
  storage->SetPassword(std::move(password));
  storage->Enqueue(chain);
  return true;
}

}  // namespace

void StorageOperations::Complete(int32_t code, int32_t codeEx) { Advance(code, codeEx, false); }
void StorageOperations::MaybeCompleteChain(int32_t code, int32_t codeEx) { Advance(code, codeEx, true); }

// Every step must end in exactly one call to this, through Complete or MaybeCompleteChain. The
// direct form runs the next step on the current thread; the other goes through the pool, so a
// backend or event thread that reports a result is not held up by decoding.
void StorageOperations::Advance(int32_t result, int32_t resultEx, bool direct) {
  if (result == 0) {
    storage->ResetIOTime();
    // A success during shutdown is turned into a failure, even after the last step, so the
    // remaining steps do not start.
    if (storage->IsShutdown()) {
      result = code::kStorage;
      resultEx = code::kShutdown;
    }
  }
  if (result != 0) {
    // Clearing is possible while a step is running, because RunFront has moved that step out of
    // the list.
    steps.clear();
    storage->error_count_.fetch_add(1);
    return Finish(result, resultEx);
  }
  if (steps.empty()) return Finish(0, 0);
  if (direct)
    RunFront(this);
  else
    storage->Enqueue(this);
}

// The chain belongs to the event from here on. A second call for the same chain would make Deliver
// delete it twice.
void StorageOperations::Finish(int32_t result, int32_t resultEx) {
  CompletionEvent event{this, result, resultEx};
  EventQueue_Add(storage->event_queue_, storage, &event, sizeof(event), Deliver);
}

void Storage::Start(StorageOperations* chain) {
  // Counting and listing come before Enqueue, since a pool thread may finish the chain, and
  // Deliver remove it, before Enqueue returns.
  pending_requests_.fetch_add(1);
  {
    std::lock_guard lock(operations_mutex_);
    operations_.push_back(chain);
  }
  Enqueue(chain);
}

// For an outcome known without any work: the chain has no steps, so Advance goes straight to
// Finish. The callback still arrives through the event queue, not inside the caller's own call.
void Storage::Resolve(StorageOperations* chain, int32_t result, int32_t resultEx) {
  pending_requests_.fetch_add(1);
  {
    std::lock_guard lock(operations_mutex_);
    operations_.push_back(chain);
  }
  chain->Advance(result, resultEx, true);
}

void Storage::Enqueue(StorageOperations* chain) { threadpool_enqueue(pool_, chain, RunFront); }

void Storage::AskPassword(StorageOperations* chain) {
  auto* waiter = new PasswordWaiter;
  waiter->storage = this;
  waiter->chain = chain;
  {
    // The observer and the list entry appear together under the lock, so an answer cannot find the
    // waiter registered but not yet listed.
    std::lock_guard lock(waiters_mutex_);
    NotificationCenter_AddInstanceObserver("Challenge", "Response", waiter->GetInstanceId(), waiter,
                                           OnPasswordResponse);
    waiters_.push_back(waiter);
  }
  void* info = Dictionary_Create();
  Dictionary_SetStringByKey(info, core::challenge_key::kFilter, "storagedecrypt");
  Dictionary_SetStringByKey(info, core::challenge_key::kHost, Storage_GetIdentifier(this));
  // The password tried last lets the broker see that its answer failed;
  // it is private, so dumps and logs of the request leave it out.
  Dictionary_SetStringByKey(info, core::challenge_key::kPassword, GetPassword());
  void* item = nullptr;
  if (Dictionary_ItemFindByKey(info, core::challenge_key::kPassword, nullptr, &item) && item)
    Dictionary_ItemSetPrivate(info, item, true);
  // Asked after the observer is in place, so that the answer is not missed, and with the mutex
  // released, because OnPasswordResponse takes it. The waiter may be deleted by the time this
  // returns and is not used again.
  Challenge_Request(info, waiter->GetInstanceId());
  Dictionary_Release(&info);
}

// Edits waiters_ without locking, so the caller must hold waiters_mutex_. With fail unset the
// waiter is dropped and its chain is not resumed.
void Storage::RemoveWaiter(void* handle, bool fail, int32_t result, int32_t resultEx) {
  auto* waiter = static_cast<PasswordWaiter*>(handle);
  NotificationCenter_RemoveInstanceObserver("Challenge", "Response", waiter->GetInstanceId(), waiter,
                                            OnPasswordResponse);
  waiters_.remove(waiter);
  if (fail) waiter->chain->Complete(result, resultEx);
  delete waiter;
}

void Storage::CancelWaiters(int32_t result, int32_t resultEx) {
  std::lock_guard lock(waiters_mutex_);
  // Loops over a copy because RemoveWaiter takes entries out of the list.
  for (void* waiter : std::list<void*>(waiters_)) RemoveWaiter(waiter, true, result, resultEx);
}

}  // namespace base

using base::Storage;
using base::StorageOperations;
namespace flag = base::storage_flag;

// Chain order: transfers, cache insert, flags, decoding, digest check. The metafile must be set on
// the request, and request, metafile and members must stay unchanged until the callback, since the
// steps hold plain pointers to them.
bool Storage_Get(Storage* storage, void* request, const base::StorageCache* cache, void* user,
                 base::StorageCallback callback) {
  Storage* self = base::Checked(storage);
  core::CheckPointer(self->backend_);
  StorageOperations* chain = base::NewChain(self, request, user, callback);
  StorageRequest_SetStorageHandle(request, self);
  // Starts from zero because the length is summed up as members arrive; a cache hit below adds its
  // own share.
  StorageRequest_SetContentLength(request, 0);
  const base::StorageInterface* table = self->interface_;
  void* backend = self->backend_;
  const bool pad = self->GetFlagsValue() & flag::kPad;
  uint8_t* data = StorageRequest_Data(request);
  for (StorageRequestMember& m : StorageRequest_MembersGet(request)) {
    m.cached = false;
    int32_t length = 0;
    // The lookup happens now, on the caller's thread, and a hit queues no transfer. A hit must
    // cover the whole member.
    if (cache && m.length > 0 && data &&
        cache->Lookup(cache->context, m.stream_offset, data + m.padded_position, m.length, &length)) {
      core::Assert(length == m.length, "cache_length == member_length", "Cache corrupted");
      m.cached = true;
      StorageRequest_AddContentLength(request, m.length + (pad ? m.pad : 0));
      continue;
    }
    StorageRequestMember* member = &m;
    chain->steps.push_back([table, backend, request, member](StorageOperations* c) {
      table->Get(backend, request, member, c);
    });
  }
  if (cache) {
    // The table is copied, so the caller's pointer need only last for this call; the context it
    // holds must last as long as the chain. The insert runs before decoding, so the cache keeps
    // the bytes as the backend delivered them.
    const base::StorageCache copy = *cache;
    chain->steps.push_back([copy, request](StorageOperations* c) {
      const uint8_t* bytes = StorageRequest_Data(request);
      for (const StorageRequestMember& m : StorageRequest_MembersGet(request))
        if (!m.cached && m.length > 0 && bytes) copy.Insert(copy.context, m.stream_offset, bytes + m.padded_position, m.length);
      c->MaybeCompleteChain(0, 0);
    });
  }
  // Decides what the decoding steps will undo. A piece header found in the data sets the flags
  // itself; otherwise the storage's settings are taken to describe the bytes, less kVCDiff if the
  // request does not allow deltas.
  chain->steps.push_back([request](StorageOperations* c) {
    if (!(base::IsPieceStorage(c->storage) && StorageRequest_HeaderRemove(request))) {
      int flags = c->storage->GetFlagsValue();
      if (!StorageRequest_GetAllowVCDiff(request)) flags &= ~flag::kVCDiff;
      StorageRequest_SetFlags(request, flags);
    }
    c->MaybeCompleteChain(0, 0);
  });
  void* metafile = StorageRequest_GetMetaFileHandle(request);
  core::CheckPointer(metafile);
  // The digest covers either padded or unpadded bytes, depending on the metafile, so decoding must
  // end in that layout. The caller receives the same layout.
  base::Compose(chain, MetaFile_GetPieceList(metafile).hash_padding ? flag::kPad : 0, request, true);
  chain->steps.push_back([request](StorageOperations* c) {
    c->MaybeCompleteChain(base::Verify(c->storage, request) ? 0 : base::storage_code::kDigest, 0);
  });
  self->Start(chain);
  return true;
}

// Converts the request in place to the storage's flags, then transfers the members one after
// another. Afterwards the buffer holds the stored form, not necessarily the form the caller passed
// in.
bool Storage_Put(Storage* storage, void* request, void* user, base::StorageCallback callback) {
  Storage* self = base::Checked(storage);
  core::CheckPointer(self->backend_);
  StorageOperations* chain = base::NewChain(self, request, user, callback);
  StorageRequest_SetStorageHandle(request, self);
  base::Compose(chain, self->GetFlagsValue(), request, true);
  const base::StorageInterface* table = self->interface_;
  void* backend = self->backend_;
  for (StorageRequestMember& m : StorageRequest_MembersGet(request)) {
    StorageRequestMember* member = &m;
    chain->steps.push_back([table, backend, request, member](StorageOperations* c) {
      table->Put(backend, request, member, c);
    });
  }
  self->Start(chain);
  return true;
}

namespace {

// Runs a single backend call as a chain. There is no request, so the callback receives null in its
// place.
bool StartOne(Storage* self, void* user, base::StorageCallback callback, StorageOperations::Step step) {
  StorageOperations* chain = base::NewChain(self, nullptr, user, callback);
  chain->steps.push_back(std::move(step));
  self->Start(chain);
  return true;
}

}  // namespace

bool Storage_Erase(Storage* storage, void* metafile, int32_t index, void* user, base::StorageCallback callback) {
  Storage* self = base::Checked(storage);
  core::CheckPointer(self->backend_);
  const base::StorageInterface* table = self->interface_;
  void* backend = self->backend_;
  // Metafile is captured as a plain pointer and must stay valid until the callback.
  return StartOne(self, user, callback,
                  [table, backend, metafile, index](StorageOperations* c) { table->Erase(backend, metafile, index, c); });
}

bool Storage_FileErase(Storage* storage, const base::FileListMember* file, void* user, base::StorageCallback callback) {
  Storage* self = base::Checked(storage);
  core::CheckPointer(self->backend_);
  const base::StorageInterface* table = self->interface_;
  void* backend = self->backend_;
  return StartOne(self, user, callback,
                  [table, backend, file](StorageOperations* c) { table->FileErase(backend, file, c); });
}

bool Storage_FileComplete(Storage* storage, const base::FileListMember* file, void* user,
                          base::StorageCallback callback) {
  Storage* self = base::Checked(storage);
  core::CheckPointer(self->backend_);
  const base::StorageInterface* table = self->interface_;
  void* backend = self->backend_;
  // The table is compared first because IsFinished may only be given a backend of the plain file
  // kind. A finished file needs no pool work and is resolved at once.
  if (table == &base::kStorageFileInterface && base::StorageFile_IsFinished(backend, *file)) {
    self->Resolve(base::NewChain(self, nullptr, user, callback), 0, 0);
    return true;
  }
  return StartOne(self, user, callback,
                  [table, backend, file](StorageOperations* c) { table->FileComplete(backend, file, c); });
}
