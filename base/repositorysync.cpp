// The sync configuration of a repository: the effective configuration
// (the caller's items completed by the catalog's "config"), the remote,
// local and pending storages, the piece mask, the copy flags and the delta
// source; the request pool both engines draw from, the choice of a remote
// for each piece, and the hook through which a remote reads the source
// pieces of a delta from the installed content.

#include <algorithm>
#include <cstdarg>
#include <cstring>
#include <string>

#include "base/catalog.h"
#include "base/metafile.h"
#include "base/repositoryrecord.h"
#include "base/storagecopy.h"
#include "base/storagedelta.h"
#include "base/storagerequest.h"
#include "core/dictionary.h"
#include "core/str.h"

namespace base {
namespace {

namespace flag = copy_flag;

// The context is the record that RepositoryWireEngine registers, so the remotes are read afresh
// for a piece and a list rebuilt by ConfigureCopy needs no new wiring. An empty list would abort
// in RequestPool_SelectSource, which is why ConfigureCopy fails before it starts the engine when
// no remote is left.
Storage* SelectSource(void*, void* context) {
  return RequestPool_SelectSource(static_cast<RepositoryStruct*>(context)->remotes);
}

// Gives null when the pool's entries are lent out or still resting. Both engines draw from this
// one pool, so a request held by one is not available to the other.
void* Acquire(void*, void* context) { return static_cast<RepositoryStruct*>(context)->pool.Acquire(); }

// The request goes by reference, so that the pool can null the engine's own pointer once the entry
// is free again.
void Release(void*, void* context, void*& request) { static_cast<RepositoryStruct*>(context)->pool.Release(request); }

// The user pointer is the operation that DeltaSource passed to StorageDelta_Get. A code of 5
// completes it as -5, a code of 0 stays 0, and codeEx passes unchanged.
bool DeltaDone(void*, void*, void* user, int32_t code, int32_t codeEx) {
  // A failed source read reaches the copy engine as a negative code.
  static_cast<StorageOperation*>(user)->Complete(-code, codeEx);
  return true;
}

bool DeltaSource(StorageOperations*, void* context, void* request, StorageOperation* operation) {
  auto* self = static_cast<RepositoryStruct*>(context);
  // The delta request reads installed content, so it must carry the local metafile, not the remote
  // one, before StorageDelta_Get starts to use it.
  StorageRequest_SetMetaFileHandle(StorageRequest_GetDeltaRequestHandle(request), self->local_metafile);
  return StorageDelta_Get(self->delta, request, operation, DeltaDone);
}

// Whether a configured remote still offers vcdiff.
struct RemoteResult {
  // Turns false when a storage cannot be configured. A duplicate that is dropped, or a mux without
  // a list, leaves it true.
  bool ok = true;
  // Set by a remote that is kept and still has the flag after the local id check; ConfigureCopy
  // turns the delta path on by it.
  bool vcdiff = false;
};

// Flattens the configuration into self->remotes: a mux adds no storage of its own but recurses
// into its children, and another type becomes one storage at the end of the list. One result is
// shared by the whole recursion, so a failure deep inside also stops the loops above it.
void ConfigureRemote(RepositoryStruct* self, void* config, RemoteResult& result) {
  const std::optional<std::string>& type = Dictionary_GetStringByKey(config, "type");
  if (type && String_CompareWithoutCase(type->c_str(), "mux")) {
    void* list = nullptr;
    if (!Dictionary_GetListByKey(config, "storages", &list) || !list) return;
    for (int i = 0; i < Dictionary_ItemGetCount(list) && result.ok; ++i) {
      void* child = nullptr;
      if (Dictionary_GetDictionaryByIndex(list, i, &child) && child) ConfigureRemote(self, child, result);
    }
    return;
  }
  const char* localId = RepositoryLocalId(self);
  // Written before Storage_Configure receives this dictionary; without installed content the value
  // is an empty string.
  Dictionary_SetStringByKey(config, "source", localId ? localId : "");
  auto* storage = new Storage;
  Storage_SetLogCallback(storage, self, RepositoryLogThrough);
  Storage_SetEventQueue(storage, self->event_queue);
  Storage_SetDeltaSourceCallback(storage, self, DeltaSource);
  // The storage joins the list before it is configured, and the identifier count below relies on
  // finding it there. Until this function returns it is the last entry, so the paths that drop it
  // can use pop_back before deleting it.
  self->remotes.push_back(storage);
  if (!Storage_Configure(storage, self->app_config, config, nullptr)) {
    self->remotes.pop_back();
    Storage_Shutdown(storage);
    delete storage;
    result.ok = false;
    return;
  }
  // Without a local id there is no installed content to take delta sources from. This has to
  // follow Storage_Configure, which stores the flags anew.
  if (!localId) Storage_SetFlags(storage, Storage_GetFlags(storage) & ~storage_flag::kVCDiff);
  const std::string identifier = Storage_GetIdentifier(storage);
  // The new storage counts itself, so 1 means the identifier is unique and 2 means an earlier
  // remote has it already. The later one is dropped and result.ok stays true, so a repeated
  // connection does not fail the sync.
  if (Repository_RemoteGetIdentifierCount(self, identifier.c_str()) != 1) {
    RepositoryLog(self, "Connection (%s) ignored: storage connection already exists", identifier.c_str());
    self->remotes.pop_back();
    Storage_Shutdown(storage);
    delete storage;
    return;
  }
  if (Storage_GetFlags(storage) & storage_flag::kVCDiff) result.vcdiff = true;
}

// "key" of the effective configuration, else "path" of the application's.
bool ReadCount(RepositoryStruct* self, void* config, const char* key, const char* path, int32_t* value) {
  if (Dictionary_GetInt32ByKey(config, key, value)) return true;
  if (self->app_config && Dictionary_GetInt32ByPath(self->app_config, path, value)) return true;
  RepositoryLog(self, "Configuration dictionary missing %s", key);
  return false;
}

// Small pieces each take little memory and little time, so that the wait
// between them counts most: more of them are asked for at once, as many
// as the configured count of pieces of the default size would hold (to
// the cap). The count stays as configured for pieces of that size.
int32_t SmallPieceRequests(RepositoryStruct* self, int32_t requests) {
  constexpr int64_t kDefaultPieceSize = 4 << 20;
  const int64_t pieceSize = MetaFile_GetPieceList(self->remote_metafile).piece_size;
  // A zero piece size must leave here, because it is the divisor below.
  if (requests <= 0 || pieceSize <= 0 || pieceSize >= kDefaultPieceSize) return requests;
  // The division is whole: with 8 requests, pieces of 1 MiB give 8 * 4 = 32, pieces of 16 KiB give
  // 8 * 256 = 2048 and are held to 64, and pieces of 3 MiB give 8 * 1, which changes nothing.
  const int64_t scaled = std::min<int64_t>(kRepositoryMaxRequests, requests * (kDefaultPieceSize / pieceSize));
  // The cap can make the scaled count smaller than the configured one: 100 requests at 1 MiB scale
  // to 64. The 100 is then returned, and RepositoryResizePool does the capping and logs it.
  if (scaled <= requests) return requests;
  RepositoryLog(self, "Requests (%d) raised to %d for pieces of %d bytes", requests, static_cast<int32_t>(scaled),
                static_cast<int32_t>(pieceSize));
  return static_cast<int32_t>(scaled);
}

bool BoolOr(void* config, const char* key, bool fallback) {
  bool value = fallback;
  return Dictionary_GetBooleanByKey(config, key, &value) ? value : fallback;
}

// Fills config, sets up the storages, the pool and the engines in that order, and starts the copy
// engine as the last act. A false return therefore leaves the copy engine unstarted, but the
// record may already hold new remotes, flags and a new mask.
bool ConfigureCopy(RepositoryStruct* self, void* config) {
  Dictionary_SetLogCallback(config, self, RepositoryLogThrough);
  Dictionary_Sync(config, self->sync_config, nullptr, nullptr);
  // Cleared on each run, so that an earlier sync that built deltas in place does not leave the
  // apply step on for one that does not.
  self->apply_enabled = false;
  if (!Catalog_IsLoadSkipped(self->catalog)) {
    void* catalogConfig = Catalog_GetConfigHandle(self->catalog);
    if (!catalogConfig) {
      RepositoryLog(self, "Catalog missing config");
      return false;
    }
    Dictionary_Merge(config, catalogConfig, 0);
  }
  void* maskItem = nullptr;
  if (Dictionary_ItemFindByKey(config, "mask", nullptr, &maskItem) && maskItem)
    Dictionary_ItemSetPrivate(config, maskItem, true);

  for (void* engine : {self->copy, self->apply}) {
    StorageCopy_SetSourceMetaFileHandle(engine, self->remote_metafile);
    StorageCopy_SetDestMetaFileHandle(engine, self->local_metafile);
    // Drops the mask of an earlier run from both engines; it is attached again below only after a
    // "mask" text was decoded.
    StorageCopy_SetMaskBitFieldHandle(engine, nullptr);
  }
  const int32_t n = MetaFile_GetPieceList(self->remote_metafile).count;
  void* pendingConfig = nullptr;
  Dictionary_GetDictionaryByKey(config, "pending", &pendingConfig);
  const bool inplace = BoolOr(config, "inplace", true);
  // Without a "metafile" there is nowhere to save: saving would end a good
  // sync in a configuration error.
  self->metafile_save = BoolOr(config, "metafileSave", true) && self->local_metafile_configured;
  self->cleanup = BoolOr(config, "cleanup", true);
  self->mask.SetTotalBits(n, true);
  int flags = flag::kDefault;
  const char* localId = RepositoryLocalId(self);

  if (self->use_mask) {
    const std::optional<std::string>& text = Dictionary_GetStringByKey(config, "mask");
    if (text) {
      // Decoding goes into a local field, so self->mask takes the value only after the text proved
      // valid.
      core::BitField wanted;
      wanted.SetTotalBits(n, true);
      if (!wanted.FromBase64String(*text)) {
        RepositoryLog(self, "Invalid mask field (%s)", self->name.c_str());
        return false;
      }
      // A set bit in "mask" asks for the piece; the engines skip set bits.
      self->mask = wanted;
      // With four pieces and a text that asks for 0 and 2, the inverted mask has bits 1 and 3 set,
      // and those are the pieces the engines skip.
      self->mask.Invert();
      StorageCopy_SetMaskBitFieldHandle(self->copy, &self->mask);
      StorageCopy_SetMaskBitFieldHandle(self->apply, &self->mask);
    } else {
      // The automatic mask needs installed content, hence the local id, and applies only when
      // masks are in use but the configuration has no "mask" text.
      if (localId && BoolOr(config, "autoMask", true)) {
        RepositoryVerbose(self, "Auto mask enabled");
        flags = flag::kDefault | flag::kAutoMask;
      }
      self->mask.SetTotalBits(0, true);
    }
  } else {
    self->mask.SetTotalBits(0, true);
  }

  // Must come before the new remotes are made: an old storage with the same identifier would make
  // its successor look like a duplicate and be dropped.
  RepositoryClearRemotes(self);
  RemoteResult remotes;
  void* remote = nullptr;
  if (Dictionary_GetDictionaryByKey(config, "remote", &remote) && remote) {
    ConfigureRemote(self, remote, remotes);
  } else if (Dictionary_GetListByKey(config, "remote", &remote) && remote) {
    for (int i = 0; i < Dictionary_ItemGetCount(remote) && remotes.ok; ++i) {
      void* child = nullptr;
      // An entry that is not a dictionary ends the list without an error, and the remotes before
      // it stay in use. Inside a mux such an entry is merely passed over.
      if (!Dictionary_GetDictionaryByIndex(remote, i, &child) || !child) break;
      ConfigureRemote(self, child, remotes);
    }
  }
  if (!remotes.ok) return false;
  if (self->remotes.empty()) {
    RepositoryLog(self, "No remote sources defined");
    return false;
  }

  void* localConfig = nullptr;
  if (!Dictionary_GetDictionaryByKey(config, "local", &localConfig) || !localConfig) {
    RepositoryLog(self, "Configuration dictionary missing %s", "local");
    return false;
  }
  int status = 0;
  if (!Storage_Configure(&self->local, self->app_config, localConfig, &status)) return false;
  // An empty destination has no piece worth reading, so the engine is not asked to look there
  // first.
  if (status & kStorageStatusEmpty) flags &= ~flag::kDestRead;
  if (pendingConfig) {
    int pendingStatus = 0;
    if (!Storage_Configure(&self->pending, self->app_config, pendingConfig, &pendingStatus)) return false;
    // Turning "inplace" off has an effect only when a pending storage is configured; without one
    // this flag is not set.
    if (!inplace) flags |= flag::kWritePending;
    // A pending storage that is not empty may hold pieces of an earlier run, so the engine may
    // read from it.
    if (!(pendingStatus & kStorageStatusEmpty)) flags |= flag::kPendingRead;
  }
  // Local and pending traffic both count towards local_meter, and remote traffic towards
  // remote_meter. The remotes are new objects on each run, so their parent has to be set again.
  Storage_GetMeterRW(&self->local)->SetParent(self->local_meter);
  for (Storage* r : self->remotes) Storage_GetMeterRW(r)->SetParent(self->remote_meter);
  Storage_GetMeterRW(&self->pending)->SetParent(self->local_meter);

  int32_t fileCompletes = 0, requests = 0;
  if (!ReadCount(self, config, "fileCompletes", "storage.fileCompletes", &fileCompletes)) return false;
  if (!ReadCount(self, config, "requests", "storage.requests", &requests)) return false;
  // The pool marks its entries inactive when resized, so this must happen before the engine starts
  // to borrow requests.
  RepositoryResizePool(self, SmallPieceRequests(self, requests));

  // If deltas are off, nothing is installed or no remote offers vcdiff, the sync goes on without
  // deltas. Once the three hold, a missing pending storage is an error.
  if (self->use_delta && localId && remotes.vcdiff) {
    if (!pendingConfig) {
      RepositoryLog(self, "Configuration dictionary missing %s", "pending");
      return false;
    }
    if (!StorageDelta_Configure(self->delta, self->app_config, config)) return false;
    flags |= flag::kVCDiff;
    // With "inplace" off the pending flag was set above already and the result stays in the
    // pending storage, so the apply step remains off.
    if (inplace) {
      // New pieces are built in the pending storage, then applied.
      flags |= flag::kWritePending;
      self->apply_enabled = true;
    }
  }
  // Without installed content, cleaning up is worthwhile only if a pending storage was set up.
  if (self->cleanup && !localId) self->cleanup = Storage_HasInterface(&self->pending);
  Dictionary_Dump(config);

  StorageCopy_SetFileCompletesInFlightMax(self->apply, fileCompletes);
  // The apply engine takes a fixed set of flags, not the ones gathered above. It is configured
  // here even when apply_enabled is false, and it is not started here.
  StorageCopy_SetFlags(self->apply, 0x0F);
  if (!StorageCopy_Configure(self->apply)) return false;
  StorageCopy_SetFileCompletesInFlightMax(self->copy, fileCompletes);
  StorageCopy_SetFlags(self->copy, flags);
  if (!StorageCopy_Configure(self->copy)) return false;
  StorageCopy_Start(self->copy);
  self->copy_configured = true;
  return true;
}

}  // namespace

// The engine receives addresses inside the record, and the record itself as callback context, so
// the record must stay at its place for as long as the engine runs.
void RepositoryWireEngine(RepositoryStruct* self, void* engine) {
  StorageCopy_SetDestHandle(engine, &self->local);
  StorageCopy_SetPendingHandle(engine, &self->pending);
  StorageCopy_SetSourceCallback(engine, self, SelectSource);
  StorageCopy_SetRequestAcquireCallback(engine, self, Acquire);
  StorageCopy_SetRequestReleaseCallback(engine, self, Release);
}

// Call this while no engine holds a request, since the pool deletes entries from the front and
// marks the rest free. Both engines get the full size although they share the pool: a size of 100
// gives 64 to the pool and to either engine.
void RepositoryResizePool(RepositoryStruct* self, int32_t size) {
  if (size > kRepositoryMaxRequests) {
    RepositoryLog(self, "Requests (%d) capped at %d", size, kRepositoryMaxRequests);
    size = kRepositoryMaxRequests;
  }
  self->pool.Resize(size);
  StorageCopy_SetRequests(self->copy, size);
  StorageCopy_SetRequests(self->apply, size);
}

// Pointers obtained from SelectSource are dead after this, so no copy may be running on these
// remotes.
void RepositoryClearRemotes(RepositoryStruct* self) {
  for (Storage* remote : self->remotes) {
    Storage_Shutdown(remote);
    delete remote;
  }
  self->remotes.clear();
}

// The effective configuration lives only for this call and is released on success and failure
// alike, which lets ConfigureCopy return early anywhere. Whatever must outlast the call needs its
// own copy or reference.
bool RepositoryConfigureCopy(RepositoryStruct* self) {
  void* config = Dictionary_Create();
  const bool ok = ConfigureCopy(self, config);
  Dictionary_Release(&config);
  return ok;
}

// Erasing needs neither remotes nor the catalog, so this reads the caller's sync configuration
// directly. It configures the storages and the pool but starts no engine.
bool RepositoryConfigureErase(RepositoryStruct* self) {
  void* localConfig = nullptr;
  if (!Dictionary_GetDictionaryByKey(self->sync_config, "local", &localConfig) || !localConfig) {
    RepositoryLog(self, "Configuration dictionary missing %s", "local");
    return false;
  }
  if (!Storage_Configure(&self->local, self->app_config, localConfig, nullptr)) return false;
  void* pendingConfig = nullptr;
  // The pending storage is optional: a missing entry is passed over, while one that cannot be
  // configured fails the erase.
  if (Dictionary_GetDictionaryByKey(self->sync_config, "pending", &pendingConfig) && pendingConfig &&
      !Storage_Configure(&self->pending, self->app_config, pendingConfig, nullptr))
    return false;
  int32_t requests = 0;
  if (!ReadCount(self, self->sync_config, "requests", "storage.requests", &requests)) return false;
  // The count is not raised for small pieces as in a sync; only the cap applies.
  RepositoryResizePool(self, requests);
  Storage_GetMeterRW(&self->local)->SetParent(self->local_meter);
  Storage_GetMeterRW(&self->pending)->SetParent(self->local_meter);
  self->copy_configured = true;
  return true;
}

}  // namespace base
