#include "core/streamview.h"

#include <algorithm>
#include <cstring>
#include <source_location>

#include "core/class.h"
#include "core/debug.h"
#include "core/memory.h"
#include "core/stream_internal.h"

namespace {

struct StreamViewObject {
  StreamViewObject() : stream(this, &kStreamViewVptr) {}

  ClassStruct header;
  Stream stream;
  uint8_t* data = nullptr;  // the caller's; never freed
  size_t capacity = 0;
  int64_t position = 0;
  size_t length = 0;
};

StreamViewObject* Self(void* handle, const std::source_location& where = std::source_location::current()) {
  core::CheckHandle(handle, kStreamViewClassId, where);
  return static_cast<StreamViewObject*>(handle);
}

bool StreamView_DeleteInt(void** variable) {
  core::CheckPointer(variable);
  return core::internal::FreeStreamObject(Self(*variable), variable);
}

}  // namespace

const StreamVptr kStreamViewVptr = {
    StreamView_Peek, StreamView_Write,  StreamView_Read,   StreamView_Seek,  nullptr,
    StreamView_Tell, StreamView_Length, StreamView_IsOpen, StreamView_Close,
};

void* StreamView_Create() {
  auto* self = core::NewHandle<StreamViewObject>();
  self->header.Init(kStreamViewClassId, StreamView_DeleteInt);
  return self;
}

Stream* StreamView_GetStreamHandle(void* handle) { return &Self(handle)->stream; }

bool StreamView_Delete(void** handle) {
  return core::internal::ReleaseStreamHandle(handle, [](void* object) { Self(object); });
}

bool StreamView_SetPointer(void* handle, void* data, size_t length, size_t capacity) {
  auto* self = Self(handle);
  self->position = 0;
  if (!data) {
    self->data = nullptr;
    self->capacity = self->length = 0;
    return true;
  }
  self->data = static_cast<uint8_t*>(data);
  self->length = length;
  self->capacity = std::max(length, capacity);
  return true;
}

bool StreamView_Peek(void* handle, void* destination, int32_t n, int32_t* count) {
  auto* self = Self(handle);
  return core::internal::StreamReadBytes(self->data, self->length, self->position, destination, n, count, false);
}

bool StreamView_Read(void* handle, void* destination, int32_t n, int32_t* count) {
  auto* self = Self(handle);
  return core::internal::StreamReadBytes(self->data, self->length, self->position, destination, n, count, true);
}

bool StreamView_Write(void* handle, const void* source, int32_t n, int32_t* count) {
  auto* self = Self(handle);
  core::CheckPointer(count);
  *count = 0;
  if (n <= 0) return false;
  core::CheckPointer(source);
  const auto at = static_cast<size_t>(self->position);
  const size_t fit = std::min(self->capacity - at, static_cast<size_t>(n));
  if (fit == 0) return false;
  memmove(self->data + at, source, fit);
  self->length = std::max(self->length, at + fit);
  *count = static_cast<int32_t>(fit);
  self->position += static_cast<int64_t>(fit);
  return true;
}

bool StreamView_Seek(void* handle, int64_t offset, int32_t origin) {
  auto* self = Self(handle);
  return core::internal::StreamSeekBytes(self->position, self->length, offset, origin);
}

bool StreamView_Tell(void* handle, int64_t* position) {
  auto* self = Self(handle);
  core::CheckPointer(position);
  *position = self->position;
  return true;
}

bool StreamView_Length(void* handle, int64_t* length) {
  auto* self = Self(handle);
  core::CheckPointer(length);
  *length = static_cast<int64_t>(self->length);
  return true;
}

bool StreamView_IsOpen(void* handle) { return Self(handle)->capacity != 0; }

bool StreamView_Close(void* handle) {
  auto* self = Self(handle);
  self->data = nullptr;
  self->capacity = self->length = 0;
  self->position = 0;
  return true;
}
