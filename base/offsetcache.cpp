/*
 * Keeps blocks of bytes in memory by their offset, within a budget set by OffsetCache_SetSize, and
 * drops the least recently used ones to make room. A list holds the blocks in order of use and a
 * map points into it; the two change together under one lock. A new cache has size 0, which turns
 * it off: Get and Put return false until a size is set.
 */
#include "base/offsetcache.h"

#include <cstdarg>
#include <cstring>
#include <list>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>
#include <vector>

#include "core/class.h"
#include "core/debug.h"
#include "core/dictionary.h"
#include "core/memory.h"

namespace {

struct Entry {
  int64_t offset;
  std::vector<uint8_t> bytes;
};

}  // namespace

struct OffsetCacheStruct {
  ClassStruct header;
  ClassPrintStruct identity{};
  // Least recently used first; the map finds an entry without a walk.
  std::list<Entry> entries;
  // List iterators stay valid when other entries are moved or removed, so the map needs an update
  // just for the entry added or dropped.
  std::unordered_map<int64_t, std::list<Entry>::iterator> index;
  mutable std::shared_mutex lock;
  // The sum of the entries' byte counts; Put keeps it at or below size.
  int32_t used = 0;
  int32_t size = 0;
  int32_t hits = 0;
  int32_t misses = 0;
  int64_t read_bytes = 0;
};

namespace {

OffsetCacheStruct* Self(void* handle, const std::source_location& where = std::source_location::current()) {
  core::CheckHandle(handle, kOffsetCacheClassId, where);
  return static_cast<OffsetCacheStruct*>(handle);
}

bool DeleteCache(void** handle) {
  core::DeleteHandle(static_cast<OffsetCacheStruct*>(*handle));
  *handle = nullptr;
  return true;
}

// The caller must hold the lock exclusively. The hit and miss counters are kept.
void DropAll(OffsetCacheStruct* self) {
  self->entries.clear();
  self->index.clear();
  self->used = 0;
}

void VLog(OffsetCacheStruct* self, const char* format, va_list args) {
  core::InitDebugIdentity(self->identity, self->header.instance_id, "OffsetCache", self);
  ClassPrint_VLog(&self->identity, 0, format, args);
}

}  // namespace

void* OffsetCache_Create() {
  auto* self = core::NewHandle<OffsetCacheStruct>();
  self->header.Init(kOffsetCacheClassId, DeleteCache);
  return self;
}

// Takes no lock, so no other thread may still be using the handle.
void OffsetCache_Delete(void** handle) {
  core::CheckPointer(handle);
  if (!*handle) return;
  Self(*handle);
  DeleteCache(handle);
}

bool OffsetCache_SetLogCallback(void* handle, void* context, LogPrintFunction function) {
  OffsetCacheStruct* self = Self(handle);
  self->identity = ClassPrintStruct{};
  core::InitDebugIdentity(self->identity, self->header.instance_id, "OffsetCache", self);
  if (function) {
    self->identity.user = context;
    self->identity.print = function;
  }
  return true;
}

bool OffsetCache_Log(void* handle, const char* format, ...) {
  OffsetCacheStruct* self = Self(handle);
  va_list args;
  va_start(args, format);
  VLog(self, format, args);
  va_end(args);
  return true;
}

// Returns false when the level is not enabled, before the arguments are formatted. Takes no cache
// lock, which is what lets Put call it while holding one.
bool OffsetCache_VerboseLog(void* handle, int level, const char* format, ...) {
  OffsetCacheStruct* self = Self(handle);
  core::InitDebugIdentity(self->identity, self->header.instance_id, "OffsetCache", self);
  if (!ClassPrint_IsVerboseLevel(&self->identity, level)) return false;
  va_list args;
  va_start(args, format);
  VLog(self, format, args);
  va_end(args);
  return true;
}

void OffsetCache_SetSize(void* handle, int32_t bytes) {
  OffsetCacheStruct* self = Self(handle);
  std::unique_lock lock(self->lock);
  // A new size always starts from an empty cache, so used never exceeds a smaller budget.
  DropAll(self);
  self->size = bytes < 0 ? 0 : bytes;
}

bool OffsetCache_Get(void* handle, int64_t offset, uint8_t* out, int32_t capacity, int32_t* length) {
  OffsetCacheStruct* self = Self(handle);
  core::CheckPointer(length);
  // Exclusive even for a lookup, since a hit reorders the list and both outcomes change counters.
  std::unique_lock lock(self->lock);
  if (self->size == 0) return false;
  const auto found = self->index.find(offset);
  if (found == self->index.end()) {
    ++self->misses;
    return false;
  }
  // Moves the entry to the recent end without copying it; the iterator in the map remains valid.
  self->entries.splice(self->entries.end(), self->entries, found->second);
  const std::vector<uint8_t>& bytes = found->second->bytes;
  ++self->hits;
  self->read_bytes += static_cast<int64_t>(bytes.size());
  *length = static_cast<int32_t>(bytes.size());
  // Copies just when the sizes match exactly. Otherwise the call still returns true and counts as
  // a hit, so the caller has to compare *length with its capacity before using out.
  if (out && *length == capacity) std::memcpy(out, bytes.data(), bytes.size());
  return true;
}

bool OffsetCache_Put(void* handle, int64_t offset, const uint8_t* bytes, int32_t length) {
  OffsetCacheStruct* self = Self(handle);
  std::unique_lock lock(self->lock);
  if (self->size == 0) return false;
  // An offset already held is only marked as recently used: the old bytes stay and the new ones
  // are ignored.
  if (const auto found = self->index.find(offset); found != self->index.end()) {
    self->entries.splice(self->entries.end(), self->entries, found->second);
    return true;
  }
  core::Assert(length > 0, "length > 0", "OffsetCache length must be greater than 0");
  core::CheckPointer(bytes);
  // Added in 64 bits so the sum cannot overflow. With size 100 and entries of 40, 30 and 20, a
  // block of 50 evicts the 40 and then fits exactly.
  while (int64_t{self->used} + length > self->size && !self->entries.empty()) {
    Entry& oldest = self->entries.front();
    // Logged under the lock, so a log callback must not call back into functions that take it.
    OffsetCache_VerboseLog(self, 1, "Evict (%lli) (%zd)", static_cast<long long>(oldest.offset),
                           static_cast<ssize_t>(oldest.bytes.size()));
    self->used -= static_cast<int32_t>(oldest.bytes.size());
    // Comes before pop_front, which destroys the entry that oldest refers to.
    self->index.erase(oldest.offset);
    self->entries.pop_front();
  }
  // Reached when the block alone is larger than the budget; by then the loop has emptied the
  // cache. The result is true although nothing was stored.
  if (int64_t{self->used} + length > self->size) {
    OffsetCache_Log(self, "Unable to clear enough cache space (%d)", length);
    return true;
  }
  self->entries.push_back({offset, std::vector<uint8_t>(bytes, bytes + length)});
  self->index[offset] = std::prev(self->entries.end());
  self->used += length;
  return true;
}

// Also clears the statistics, unlike OffsetCache_AllocEvictAll; both keep the size.
bool OffsetCache_Reset(void* handle) {
  OffsetCacheStruct* self = Self(handle);
  std::unique_lock lock(self->lock);
  DropAll(self);
  self->hits = self->misses = 0;
  self->read_bytes = 0;
  return true;
}

void OffsetCache_AllocEvictAll(void* handle) {
  OffsetCacheStruct* self = Self(handle);
  std::unique_lock lock(self->lock);
  DropAll(self);
}

bool OffsetCache_Dump(void* handle, void* dictionary) {
  OffsetCacheStruct* self = Self(handle);
  int32_t size, hits, misses, used;
  int64_t readBytes;
  {
    // The values are copied together under a shared lock, so they belong to one moment, and the
    // dictionary is filled after its release.
    std::shared_lock lock(self->lock);
    size = self->size;
    hits = self->hits;
    misses = self->misses;
    used = self->used;
    readBytes = self->read_bytes;
  }
  Dictionary_SetIntByKey(dictionary, "size", size);
  Dictionary_SetIntByKey(dictionary, "hits", hits);
  Dictionary_SetIntByKey(dictionary, "misses", misses);
  Dictionary_SetIntByKey(dictionary, "used", used);
  Dictionary_SetIntByKey(dictionary, "readBytes", readBytes);
  return true;
}
