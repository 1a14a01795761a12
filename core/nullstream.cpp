#include "core/nullstream.h"

#include <algorithm>
#include <source_location>

#include "core/class.h"
#include "core/debug.h"
#include "core/memory.h"
#include "core/stream_internal.h"

namespace {

// Tells a null stream from a buffered stream, which shares its class id.
constexpr uint32_t kNullStreamKind = 0x4e554c53;  // "NULS"

struct NullStreamObject {
  NullStreamObject() : stream(this, &kNullStreamVptr) {}

  ClassStruct header;
  uint32_t kind = kNullStreamKind;
  Stream stream;
  int64_t position = 0;
  int64_t length = 0;  // the highest position reached by a write
};

NullStreamObject* Self(void* handle, const std::source_location& where = std::source_location::current()) {
  core::CheckHandle(handle, kNullStreamClassId, where);
  auto* self = static_cast<NullStreamObject*>(handle);
  if (self->kind != kNullStreamKind) [[unlikely]]
    core::AbortAssertion(where, "self->kind == kNullStreamKind", "Not a null stream (0x%p)", handle);
  return self;
}

bool NullStream_DeleteInt(void** variable) {
  core::CheckPointer(variable);
  return core::internal::FreeStreamObject(Self(*variable), variable);
}

}  // namespace

const StreamVptr kNullStreamVptr = {
    nullptr,         NullStream_Write,  NullStream_Read,   NullStream_Seek,  NullStream_Flush,
    NullStream_Tell, NullStream_Length, NullStream_IsOpen, NullStream_Close,
};

void* NullStream_Create() {
  auto* self = core::NewHandle<NullStreamObject>();
  self->header.Init(kNullStreamClassId, NullStream_DeleteInt);
  return self;
}

Stream* NullStream_GetStreamHandle(void* handle) { return &Self(handle)->stream; }

bool NullStream_Delete(void** handle) {
  return core::internal::ReleaseStreamHandle(handle, [](void* object) { Self(object); });
}

int64_t NullStream_GetUsed(void* handle) { return Self(handle)->length; }

bool NullStream_Write(void* handle, const void*, int32_t n, int32_t* count) {
  auto* self = Self(handle);
  core::CheckPointer(count);
  *count = 0;
  if (n < 0) return false;
  int64_t end = 0;
  if (__builtin_add_overflow(self->position, static_cast<int64_t>(n), &end)) return false;
  self->length = std::max(self->length, end);
  self->position = end;
  *count = n;
  return true;
}

bool NullStream_Read(void* handle, void*, int32_t, int32_t* count) {
  Self(handle);
  core::CheckPointer(count);
  // Nothing is kept, so there is never anything to read.
  *count = 0;
  return false;
}

bool NullStream_Seek(void* handle, int64_t offset, int32_t origin) {
  auto* self = Self(handle);
  switch (origin) {
    case SEEK_SET:
      self->position = offset;
      return true;
    case SEEK_CUR:
      return !__builtin_add_overflow(self->position, offset, &self->position);
    case SEEK_END:
      self->position = self->length;
      return true;
    default:
      Debug_AbortInt(__FILE__, __LINE__, "Invalid seek origin (%d)", origin);
  }
}

bool NullStream_Flush(void* handle) {
  Self(handle);
  return true;
}

bool NullStream_Tell(void* handle, int64_t* position) {
  auto* self = Self(handle);
  core::CheckPointer(position);
  *position = self->position;
  return true;
}

bool NullStream_Length(void* handle, int64_t* length) {
  auto* self = Self(handle);
  core::CheckPointer(length);
  *length = self->length;
  return true;
}

bool NullStream_IsOpen(void* handle) {
  Self(handle);
  return true;
}

bool NullStream_Close(void* handle) {
  auto* self = Self(handle);
  self->position = 0;
  self->length = 0;
  return true;
}
