/*
 * Brings the pieces of the installed version that a delta decodes against into the request's delta
 * request, then reports through a callback. StorageDelta_Get takes the piece window from the
 * loaded delta, indexes those pieces and starts a read on the source storage. That read goes
 * through the offset cache by way of Lookup and Insert, and SourceDone counts the bytes and passes
 * the result on. A source must be set before a Get whose window is not empty, and Configure gives
 * the cache its size. The cache belongs to the delta source, while the source storage is borrowed.
 */
#include "base/storagedelta.h"

#include <algorithm>
#include <climits>
#include <cstdarg>

#include "base/metafile.h"
#include "base/offsetcache.h"
#include "base/storage.h"
#include "core/class.h"
#include "core/debug.h"
#include "core/dictionary.h"
#include "core/eventqueue.h"
#include "core/memory.h"

inline constexpr uint32_t kStorageDeltaFetchTag = 0xcd777b0a;

struct StorageDeltaStruct {
  ClassStruct header;
  ClassPrintStruct identity{};
  void* cache = nullptr;
  base::Storage* source = nullptr;
  int64_t read_bytes = 0;
};

namespace {

// State of one read in flight: StorageDelta_Get allocates it and SourceDone frees it. The tag lets
// SourceDone check that the untyped user pointer really is a Fetch.
struct Fetch {
  uint32_t tag = kStorageDeltaFetchTag;
  StorageDeltaStruct* delta;
  void* request;
  void* delta_request;
  void* user;
  StorageDeltaCallback callback;
};

StorageDeltaStruct* Self(void* handle, const std::source_location& where = std::source_location::current()) {
  core::CheckHandle(handle, kStorageDeltaClassId, where);
  return static_cast<StorageDeltaStruct*>(handle);
}

// Frees the cache, which this object made, and leaves the source storage alone because it was only
// lent by SetSourceHandle.
bool DeleteDelta(void** handle) {
  auto* self = static_cast<StorageDeltaStruct*>(*handle);
  OffsetCache_Delete(&self->cache);
  core::DeleteHandle(self);
  *handle = nullptr;
  return true;
}

void Log(StorageDeltaStruct* self, const char* format, ...) __attribute__((format(printf, 2, 3)));
void Log(StorageDeltaStruct* self, const char* format, ...) {
  core::InitDebugIdentity(self->identity, self->header.instance_id, "StorageDelta", self);
  va_list args;
  va_start(args, format);
  ClassPrint_VLog(&self->identity, 0, format, args);
  va_end(args);
}

bool Lookup(void* context, int64_t offset, uint8_t* out, int32_t capacity, int32_t* length) {
  return OffsetCache_Get(context, offset, out, capacity, length);
}

void Insert(void* context, int64_t offset, const uint8_t* bytes, int32_t length) {
  OffsetCache_Put(context, offset, bytes, length);
}

bool SourceDone(base::StorageOperations*, void* user, void*, int32_t code, int32_t codeEx) {
  auto* fetch = static_cast<Fetch*>(user);
  core::CheckClassId(fetch, kStorageDeltaFetchTag);
  // The fetch is copied and freed before the callback runs, so nothing here depends on it, or on
  // the delta source, once the callback has control.
  const Fetch copy = *fetch;
  delete fetch;
  if (code == 0) copy.delta->read_bytes += StorageRequest_GetContentLength(copy.delta_request);
  copy.callback(copy.delta, copy.request, copy.user, code, codeEx);
  return true;
}

struct Immediate {
  StorageDeltaStruct* delta;
  void* request;
  void* user;
  StorageDeltaCallback callback;
  int32_t code;
};

}  // namespace

void* StorageDelta_Create() {
  auto* self = core::NewHandle<StorageDeltaStruct>();
  self->header.Init(kStorageDeltaClassId, DeleteDelta);
  self->cache = OffsetCache_Create();
  return self;
}

void StorageDelta_Delete(void** handle) {
  core::CheckPointer(handle);
  if (!*handle) return;
  Self(*handle);
  DeleteDelta(handle);
}

bool StorageDelta_SetLogCallback(void* handle, void* context, LogPrintFunction function) {
  StorageDeltaStruct* self = Self(handle);
  // Starting from a fresh identity means that a null function puts logging back to the default.
  // The cache is then given the same context and function.
  self->identity = ClassPrintStruct{};
  core::InitDebugIdentity(self->identity, self->header.instance_id, "StorageDelta", self);
  if (function) {
    self->identity.user = context;
    self->identity.print = function;
  }
  OffsetCache_SetLogCallback(self->cache, self->identity.user, self->identity.print);
  return true;
}

bool StorageDelta_SetSourceHandle(void* handle, base::Storage* storage) {
  Self(handle)->source = storage;
  return true;
}

bool StorageDelta_Configure(void* handle, void* appConfig, void* config) {
  StorageDeltaStruct* self = Self(handle);
  int64_t size = 0;
  // A size in config wins, and the application's value is looked up only when that one is absent.
  // With neither, the cache keeps its former size and the call fails.
  if (!(config && Dictionary_GetInt64ByKey(config, "deltaCacheSize", &size)) &&
      !(appConfig && Dictionary_GetInt64ByPath(appConfig, "storage.deltaCacheSize", &size))) {
    Log(self, "Configuration dictionary missing %s", "deltaCacheSize");
    return false;
  }
  // The cache takes a 32-bit size: a setting of 3221225472 becomes 2147483647, and a negative one
  // becomes 0.
  OffsetCache_SetSize(self->cache, static_cast<int32_t>(std::clamp<int64_t>(size, 0, INT32_MAX)));
  return true;
}

bool StorageDelta_Get(void* handle, void* request, void* user, StorageDeltaCallback callback) {
  StorageDeltaStruct* self = Self(handle);
  core::CheckPointer(reinterpret_cast<void*>(callback));
  void* deltaRequest = StorageRequest_GetDeltaRequestHandle(request);
  core::CheckPointer(deltaRequest);
  StorageRequest_Reset(deltaRequest);
  void* metafile = StorageRequest_GetMetaFileHandle(deltaRequest);
  core::CheckPointer(metafile);
  // The window check below subtracts instead of adding, so large values cannot overflow. With
  // count 10, first 8 and pieces 3, it finds 3 > 10 - 8 and refuses the window.
  const int32_t count = MetaFile_GetPieceList(metafile).count;
  int first = 0, pieces = 0;
  int32_t code = 0;
  if (!StorageRequest_VCDiffLoad(request, first, pieces)) {
    code = base::storage_code::kVCDiff;
  } else if (pieces > 0) {
    // The whole window must lie inside the installed version.
    if (first < 0 || first >= count || pieces > count - first) code = base::storage_code::kVCDiff;
    for (int i = 0; code == 0 && i < pieces; ++i)
      if (!StorageRequest_IndexAdd(deltaRequest, first + i)) code = base::storage_code::kVCDiff;
    if (code == 0) {
      StorageRequest_Alloc(deltaRequest);
      // From here on the fetch belongs to the read, and the caller's callback is run by SourceDone
      // instead of below.
      auto* fetch = new Fetch{kStorageDeltaFetchTag, self, request, deltaRequest, user, callback};
      const base::StorageCache cache{self->cache, Lookup, Insert};
      core::CheckPointer(self->source);
      return Storage_Get(self->source, deltaRequest, &cache, fetch, SourceDone);
    }
  }
  // Reached with code 0 when the delta needs no source pieces, and with kVCDiff when it did not
  // load or its window was refused. Either way the callback runs before this call returns.
  if (code != 0) Log(self, "Delta source window (%d) (%d) refused", first, pieces);
  callback(self, request, user, code, 0);
  return true;
}

// Empties the cache but keeps the count of bytes read, which StorageDelta_Reset also sets to zero.
bool StorageDelta_CacheClear(void* handle) {
  OffsetCache_AllocEvictAll(Self(handle)->cache);
  return true;
}

bool StorageDelta_Reset(void* handle) {
  StorageDeltaStruct* self = Self(handle);
  self->read_bytes = 0;
  OffsetCache_Reset(self->cache);
  return true;
}

bool StorageDelta_Dump(void* handle, void* dictionary) {
  StorageDeltaStruct* self = Self(handle);
  Dictionary_SetIntByKey(dictionary, "readBytes", self->read_bytes);
  OffsetCache_Dump(self->cache, Dictionary_AddDictionary(dictionary, "cache", nullptr));
  return true;
}

void* StorageDelta_GetCacheHandle(void* handle) { return Self(handle)->cache; }
