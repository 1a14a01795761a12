#include "core/memorystream.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <source_location>

#include "core/class.h"
#include "core/debug.h"
#include "core/memory.h"
#include "core/stream_internal.h"

namespace {

constexpr size_t kGrowStep = 4096;

struct MemoryStreamObject {
  MemoryStreamObject() : stream(this, &kMemoryStreamVptr) {}

  ClassStruct header;
  Stream stream;
  uint8_t* buffer = nullptr;
  std::atomic<int32_t> ref_count{0};  // pointers lent out
  size_t capacity = 0;
  size_t size = 0;
  int64_t position = 0;
  size_t used = 0;
  bool open = false;
  bool autoGrow = false;
};

MemoryStreamObject* Self(void* handle, const std::source_location& where = std::source_location::current()) {
  core::CheckHandle(handle, kMemoryStreamClassId, where);
  return static_cast<MemoryStreamObject*>(handle);
}

void CheckNoLoans(MemoryStreamObject* self, const std::source_location& where = std::source_location::current()) {
  const int32_t loans = self->ref_count.load();
  if (loans != 0) [[unlikely]]
    core::AbortAssertion(where, "self->ref_count == 0", "Reference to buffer not released before being reset [%d]",
                         loans);
}

void ReleaseBuffer(MemoryStreamObject* self) {
  CheckNoLoans(self);
  if (self->buffer) core::Free(self->buffer);
  self->buffer = nullptr;
  self->capacity = self->size = self->used = 0;
  self->position = 0;
}

bool WriteAt(MemoryStreamObject* self, size_t at, const void* source, int32_t n, int32_t* count) {
  core::CheckPointer(count);
  *count = 0;
  if (n <= 0) return false;
  core::CheckPointer(source);
  const auto want = static_cast<size_t>(n);
  size_t fit = self->size > at ? std::min(self->size - at, want) : 0;
  if (fit < want && self->autoGrow) {
    const size_t shortfall = want - fit;
    size_t newSize = 0;
    if (__builtin_add_overflow(self->size, std::max(shortfall, kGrowStep), &newSize)) return false;
    if (!MemoryStream_SizeInt(self, newSize, true, false, __FILE__, __LINE__)) return false;
    fit = want;
  }
  if (fit == 0) return false;
  memmove(self->buffer + at, source, fit);
  self->used = std::max(self->used, at + fit);
  *count = static_cast<int32_t>(fit);
  return true;
}

bool MemoryStream_DeleteInt(void** variable) {
  core::CheckPointer(variable);
  auto* self = Self(*variable);
  MemoryStream_Close(self);
  return core::internal::FreeStreamObject(self, variable);
}

}  // namespace

const StreamVptr kMemoryStreamVptr = {
    MemoryStream_Peek, MemoryStream_Write,  MemoryStream_Read,   MemoryStream_Seek,  nullptr,
    MemoryStream_Tell, MemoryStream_Length, MemoryStream_IsOpen, MemoryStream_Close,
};

void* MemoryStream_Create() {
  auto* self = core::NewHandle<MemoryStreamObject>();
  self->header.Init(kMemoryStreamClassId, MemoryStream_DeleteInt);
  return self;
}

Stream* MemoryStream_GetStreamHandle(void* handle) { return &Self(handle)->stream; }

bool MemoryStream_Delete(void** handle) {
  return core::internal::ReleaseStreamHandle(handle, [](void* object) { Self(object); });
}

bool MemoryStream_SetAutoGrow(void* handle, bool autoGrow) {
  Self(handle)->autoGrow = autoGrow;
  return true;
}

size_t MemoryStream_GetUsed(void* handle) { return Self(handle)->used; }

uint8_t* MemoryStream_GetPointer(void* handle) {
  auto* self = Self(handle);
  if (self->size == 0) return nullptr;
  self->ref_count.fetch_add(1);
  return self->buffer;
}

uint8_t* MemoryStream_GetPointerAt(void* handle, int64_t offset) {
  auto* self = Self(handle);
  if (offset < 0 || static_cast<size_t>(offset) >= self->size) return nullptr;
  self->ref_count.fetch_add(1);
  return self->buffer + offset;
}

bool MemoryStream_ReleasePointer(void* handle, uint8_t** pointer) {
  auto* self = Self(handle);
  core::CheckPointer(pointer);
  if (!*pointer) return false;
  const auto at = reinterpret_cast<uintptr_t>(*pointer);
  const auto begin = reinterpret_cast<uintptr_t>(self->buffer);
  if (!(begin <= at && at <= begin + self->size)) [[unlikely]]
    core::AbortAssertion(std::source_location::current(),
                         "(self->buffer <= (uint8_t *)*buffer_ptr) && ((uint8_t *)*buffer_ptr <= self->buffer + "
                         "self->size)",
                         "Invalid pointer (0x%p <= 0x%p <= 0x%p)", static_cast<void*>(self->buffer),
                         static_cast<void*>(*pointer), static_cast<void*>(self->buffer + self->size));
  *pointer = nullptr;
  self->ref_count.fetch_sub(1);
  return true;
}

bool MemoryStream_Put(void* handle, const void* source, int32_t n, int32_t* count) {
  auto* self = Self(handle);
  return WriteAt(self, self->used, source, n, count);
}

bool MemoryStream_DiscardBegin(void* handle, size_t n) {
  auto* self = Self(handle);
  if (n >= self->used) {
    self->used = 0;
    self->position = 0;
    return false;
  }
  if (n > 0) {
    memmove(self->buffer, self->buffer + n, self->used - n);
    self->used -= n;
    // The position stays on the byte it was on; dropped unread bytes put it at 0.
    const auto drop = static_cast<int64_t>(n);
    self->position = self->position > drop ? self->position - drop : 0;
  }
  return self->used > 0;
}

bool MemoryStream_SizeInt(void* handle, size_t newSize, bool keepData, bool force, const char* file, int line) {
  auto* self = Self(handle);
  (void)file;
  (void)line;
  if (newSize == 0) {
    ReleaseBuffer(self);
    self->open = false;
    return true;
  }
  if (!keepData) {
    self->used = 0;
    self->position = 0;
  }
  if (self->capacity >= newSize && !force) {
    self->size = newSize;
  } else {
    size_t newCapacity = newSize;
    if (self->buffer && __builtin_add_overflow(newSize, newSize / 2, &newCapacity)) return false;
    if (newCapacity > static_cast<size_t>(PTRDIFF_MAX)) return false;
    CheckNoLoans(self);
    auto* fresh = static_cast<uint8_t*>(
        Memory_AllocInt(newCapacity, 0, __FILE__, __LINE__, __builtin_return_address(0)));
    const size_t keep = std::min(self->used, newSize);
    if (self->buffer && keep > 0) memcpy(fresh, self->buffer, keep);
    if (self->buffer) core::Free(self->buffer);
    self->buffer = fresh;
    self->capacity = newCapacity;
    self->size = newSize;
  }
  // A shrink keeps the data within the new size.
  self->used = std::min(self->used, self->size);
  self->position = std::min<int64_t>(self->position, static_cast<int64_t>(self->used));
  self->open = true;
  return true;
}

bool MemoryStream_Peek(void* handle, void* destination, int32_t n, int32_t* count) {
  auto* self = Self(handle);
  return core::internal::StreamReadBytes(self->buffer, self->used, self->position, destination, n, count, false);
}

bool MemoryStream_Read(void* handle, void* destination, int32_t n, int32_t* count) {
  auto* self = Self(handle);
  return core::internal::StreamReadBytes(self->buffer, self->used, self->position, destination, n, count, true);
}

bool MemoryStream_Write(void* handle, const void* source, int32_t n, int32_t* count) {
  auto* self = Self(handle);
  const auto at = static_cast<size_t>(self->position);
  const bool ok = WriteAt(self, at, source, n, count);
  self->position += *count;
  return ok;
}

bool MemoryStream_Seek(void* handle, int64_t offset, int32_t origin) {
  auto* self = Self(handle);
  return core::internal::StreamSeekBytes(self->position, self->used, offset, origin);
}

bool MemoryStream_Tell(void* handle, int64_t* position) {
  auto* self = Self(handle);
  core::CheckPointer(position);
  *position = self->position;
  return true;
}

bool MemoryStream_Length(void* handle, int64_t* length) {
  auto* self = Self(handle);
  core::CheckPointer(length);
  *length = static_cast<int64_t>(self->used);
  return true;
}

bool MemoryStream_IsOpen(void* handle) { return Self(handle)->open; }

bool MemoryStream_Close(void* handle) {
  auto* self = Self(handle);
  ReleaseBuffer(self);
  self->open = false;
  return true;
}
