#include "core/bufferedstream.h"

#include <algorithm>
#include <cstdarg>
#include <cstring>
#include <source_location>

#include "core/class.h"
#include "core/debug.h"
#include "core/log.h"
#include "core/memory.h"
#include "core/stream_internal.h"

namespace {

// Tells a buffered stream from a null stream, which shares its class id.
constexpr uint32_t kBufferedStreamKind = 0x42554653;  // "BUFS"
constexpr int kTraceLevel = 11;

struct BufferedStreamObject {
  BufferedStreamObject() : stream(this, &kGlobalBufferedStreamVptr) {}

  ClassStruct header;
  uint32_t kind = kBufferedStreamKind;
  ClassPrintStruct identity{};
  Stream stream;
  uint8_t* readBuffer = nullptr;
  int32_t readBufferSize = 0;
  int32_t readLength = 0;
  int32_t readPosition = 0;
  int32_t readCopies = 0;
  int32_t readFills = 0;
  uint8_t* writeBuffer = nullptr;
  int32_t writeBufferSize = 0;
  int32_t writeLength = 0;
  int32_t writePosition = 0;
  int32_t writeCopies = 0;
  int32_t writeFlushes = 0;
  // While reading: the base position just after the read buffer's data; while
  // writing: the base position of the first byte of the write buffer.
  int64_t position = 0;
};

BufferedStreamObject* Self(void* handle, const std::source_location& where = std::source_location::current()) {
  core::CheckHandle(handle, kBufferedStreamClassId, where);
  auto* self = static_cast<BufferedStreamObject*>(handle);
  if (self->kind != kBufferedStreamKind) [[unlikely]]
    core::AbortAssertion(where, "self->kind == kBufferedStreamKind", "Not a buffered stream (0x%p)", handle);
  return self;
}

bool LogInternal(void*, const char* format, ...) {
  va_list args;
  va_start(args, format);
  Log_VPrintInt(core::log_level::kDebug, __FILE__, __LINE__, 0, true, format, args);
  va_end(args);
  return true;
}

void Trace(BufferedStreamObject* self, int level, const char* format, ...) __attribute__((format(printf, 3, 4)));
void Trace(BufferedStreamObject* self, int level, const char* format, ...) {
  ClassPrintStruct& id = self->identity;
  if (!id.class_name) {
    id.instance_id = self->header.instance_id;
    id.class_name = "BufferedStream";
    id.sub_name = nullptr;
    id.verbose_level = -1;
    id.user = self;
    id.print = LogInternal;
  }
  if (!ClassPrint_IsVerboseLevel(&id, level)) return;
  va_list args;
  va_start(args, format);
  ClassPrint_VLog(&id, 0, format, args);
  va_end(args);
}

Stream* Base(BufferedStreamObject* self) { return self->stream.baseStream; }
bool BaseCanRead(BufferedStreamObject* self) { return Base(self) && Base(self)->vptr->Read; }
bool BaseCanWrite(BufferedStreamObject* self) { return Base(self) && Base(self)->vptr->Write; }

uint8_t* AllocBuffer(int32_t size) {
  return static_cast<uint8_t*>(
      Memory_AllocInt(static_cast<size_t>(size), 0, __FILE__, __LINE__, __builtin_return_address(0)));
}

// Writes out the pending bytes. The logical position (the base position of
// the next byte to write) is kept, also after a seek back inside the buffer.
bool FlushInt(BufferedStreamObject* self) {
  if (!BaseCanWrite(self)) return false;
  if (self->writeLength <= 0) {
    self->writeLength = self->writePosition = 0;
    return true;
  }
  Stream* base = Base(self);
  const int64_t logical = self->position + self->writePosition;
  int32_t done = 0;
  while (done < self->writeLength) {
    const int32_t left = self->writeLength - done;
    int32_t accepted = 0;
    const bool ok = base->vptr->Write(base->object, self->writeBuffer + done, left, &accepted);
    self->writeFlushes += 1;
    Trace(self, kTraceLevel, "Write flush [%d:%d Len %d]", self->writeLength, left, self->writeLength);
    if (!ok || accepted <= 0) {
      // Keep only what the base has not taken, so a retry does not write
      // any byte twice. A base that takes nothing fails here, not forever.
      if (done > 0) {
        memmove(self->writeBuffer, self->writeBuffer + done, static_cast<size_t>(left));
        self->writeLength = left;
        self->writePosition = std::max(0, self->writePosition - done);
      }
      return false;
    }
    accepted = std::min(accepted, left);
    done += accepted;
    self->position += accepted;
  }
  self->writeLength = self->writePosition = 0;
  if (logical != self->position) {
    if (!Stream_Seek(base, logical, SEEK_SET)) return false;
    self->position = logical;
  }
  return true;
}

// Pending writes go down before reading, so the read sees them and a later
// flush cannot land at the wrong offset.
bool SwitchWriteToRead(BufferedStreamObject* self) {
  Trace(self, kTraceLevel, "Switch from write to read [%lli]", static_cast<long long>(self->position));
  return FlushInt(self);
}

// Reads more base data into the read buffer. Consumed bytes are dropped only
// when there is no room left. False when nothing was obtained.
bool Fill(BufferedStreamObject* self) {
  if (self->readLength == self->readBufferSize && self->readPosition > 0) {
    const int32_t unread = self->readLength - self->readPosition;
    if (unread > 0) memmove(self->readBuffer, self->readBuffer + self->readPosition, static_cast<size_t>(unread));
    self->readLength = unread;
    self->readPosition = 0;
  }
  const int32_t ask = self->readBufferSize - self->readLength;
  int32_t got = 0;
  if (ask > 0) {
    Stream* base = Base(self);
    // The slot directly: a filter base may fail a short read yet deliver bytes.
    base->vptr->Read(base->object, self->readBuffer + self->readLength, ask, &got);
    got = std::clamp(got, 0, ask);
  }
  self->readFills += 1;
  self->readLength += got;
  self->position += got;
  Trace(self, kTraceLevel, "Filled [Read %d/%d Buf %d:%d Pos %lli]", got, ask, self->readPosition, self->readLength,
        static_cast<long long>(self->position));
  return got > 0;
}

// The position a reader or writer sees.
int64_t LogicalPosition(const BufferedStreamObject* self) {
  int64_t p = self->position;
  if (self->readLength >= 1) p -= self->readLength - self->readPosition;
  if (self->writeLength > 0) p += self->writePosition;
  return p;
}

// A seek the buffers cannot serve: write out, drop both buffers, move the base.
bool SeekOutside(BufferedStreamObject* self, int64_t target) {
  if (target < 0) return false;
  if (self->writeLength > 0 && !FlushInt(self)) return false;
  self->readLength = self->readPosition = 0;
  Stream* base = Base(self);
  if (!base || !Stream_Seek(base, target, SEEK_SET)) return false;
  self->position = target;
  return true;
}

bool BufferedStream_DeleteInt(void** variable) {
  core::CheckPointer(variable);
  auto* self = Self(*variable);
  if (self->writeLength > 0 && !FlushInt(self))
    core::LogError("BufferedStream - Unable to write %d pending bytes before deleting", self->writeLength);
  if (self->readBuffer) core::Free(self->readBuffer);
  if (self->writeBuffer) core::Free(self->writeBuffer);
  return core::internal::FreeStreamObject(self, variable);
}

}  // namespace

const StreamVptr kGlobalBufferedStreamVptr = {
    BufferedStream_Peek,  BufferedStream_Write,  BufferedStream_Read,   BufferedStream_Seek,  BufferedStream_Flush,
    BufferedStream_Tell,  BufferedStream_Length, BufferedStream_IsOpen, BufferedStream_Close,
};

void* BufferedStream_Create() {
  auto* self = core::NewHandle<BufferedStreamObject>();
  self->header.Init(kBufferedStreamClassId, BufferedStream_DeleteInt);
  return self;
}

bool BufferedStream_SetBaseStreamHandle(void* handle, Stream* base) {
  auto* self = Self(handle);
  return Stream_SetBaseStreamHandle(&self->stream, base);
}

bool BufferedStream_SetReadBufferSize(void* handle, int32_t size) {
  auto* self = Self(handle);
  if (self->readBuffer) core::Free(self->readBuffer);
  self->readBuffer = nullptr;
  self->readBufferSize = 0;
  // The old bytes are gone with the old buffer.
  self->readLength = self->readPosition = 0;
  if (size > 0) {
    self->readBuffer = AllocBuffer(size);
    self->readBufferSize = size;
  }
  return true;
}

bool BufferedStream_SetWriteBufferSize(void* handle, int32_t size) {
  auto* self = Self(handle);
  if (self->writeLength > 0) FlushInt(self);
  if (self->writeBuffer) core::Free(self->writeBuffer);
  self->writeBuffer = nullptr;
  self->writeBufferSize = 0;
  self->writeLength = self->writePosition = 0;
  if (size > 0) {
    self->writeBuffer = AllocBuffer(size);
    self->writeBufferSize = size;
  }
  return true;
}

Stream* BufferedStream_GetStreamHandle(void* handle) { return &Self(handle)->stream; }

bool BufferedStream_Flush(void* handle) { return FlushInt(Self(handle)); }

bool BufferedStream_Delete(void** handle) {
  return core::internal::ReleaseStreamHandle(handle, [](void* object) { Self(object); });
}

bool BufferedStream_Read(void* handle, void* destination, int32_t n, int32_t* count) {
  auto* self = Self(handle);
  core::CheckPointer(count);
  *count = 0;
  if (!BaseCanRead(self)) return false;
  Trace(self, kTraceLevel, "Read [Size %d Pos %lli]", n, static_cast<long long>(self->position));
  if (self->writeLength > 0 && !SwitchWriteToRead(self)) return false;
  if (n <= 0) return true;
  core::CheckPointer(destination);
  auto* out = static_cast<uint8_t*>(destination);
  int32_t done = 0;
  while (done < n) {
    if (self->readLength == 0 || self->readPosition == self->readLength) {
      if (!Fill(self)) {
        *count = done;
        return false;
      }
    }
    const int32_t copied = std::min(self->readLength - self->readPosition, n - done);
    memcpy(out + done, self->readBuffer + self->readPosition, static_cast<size_t>(copied));
    self->readPosition += copied;
    done += copied;
    self->readCopies += 1;
    Trace(self, kTraceLevel, "Emptied [Copied %d Remaining %d Buf %d:%d Pos %lli]", copied, n - done,
          self->readPosition, self->readLength, static_cast<long long>(self->position));
  }
  *count = n;
  return true;
}

bool BufferedStream_Peek(void* handle, void* destination, int32_t n, int32_t* count) {
  auto* self = Self(handle);
  core::CheckPointer(count);
  *count = 0;
  if (n <= 0) return true;
  core::CheckPointer(destination);
  if (self->writeLength > 0 && !SwitchWriteToRead(self)) return false;
  // Peek through the buffer, so bases that cannot peek still can be peeked.
  if (BaseCanRead(self))
    while (self->readLength - self->readPosition < n && Fill(self)) {
    }
  const int32_t unread = self->readLength - self->readPosition;
  const int32_t copied = std::min(unread, n);
  if (copied > 0) memcpy(destination, self->readBuffer + self->readPosition, static_cast<size_t>(copied));
  *count = copied;
  if (copied == n) return true;
  Stream* base = Base(self);
  if (base && base->vptr->Peek) {
    // More than the buffer holds: the base stands just after the buffered data.
    int32_t extra = 0;
    base->vptr->Peek(base->object, static_cast<uint8_t*>(destination) + copied, n - copied, &extra);
    *count += std::clamp(extra, 0, n - copied);
  }
  return *count > 0;
}

bool BufferedStream_Write(void* handle, const void* source, int32_t n, int32_t* count) {
  auto* self = Self(handle);
  core::CheckPointer(count);
  *count = 0;
  if (!BaseCanWrite(self)) return false;
  Trace(self, kTraceLevel, "Write [Size %d Len %d Pos %lli]", n, self->writeLength,
        static_cast<long long>(self->position));
  if (n < 0) return false;
  if (self->readLength > 0) {
    self->position = self->position - self->readLength + self->readPosition;
    self->readLength = self->readPosition = 0;
    Trace(self, kTraceLevel, "Switch from read to write [%lli]", static_cast<long long>(self->position));
    if (!Stream_Seek(Base(self), self->position, SEEK_SET)) return false;
  }
  if (n == 0) return true;
  core::CheckPointer(source);
  if (self->writeBufferSize <= 0) return false;
  const auto* in = static_cast<const uint8_t*>(source);
  int32_t done = 0;
  while (done < n) {
    const int32_t space = self->writeBufferSize - self->writePosition;
    if (space == 0) {
      if (!FlushInt(self)) {
        // What was copied before stays pending and is reported as taken.
        *count = done;
        return false;
      }
      continue;
    }
    const int32_t copied = std::min(space, n - done);
    memcpy(self->writeBuffer + self->writePosition, in + done, static_cast<size_t>(copied));
    Trace(self, kTraceLevel, "Write copy [Remaining %d Write %d:%d Len %d]", copied, n, n - done, self->writeLength);
    self->writePosition += copied;
    done += copied;
    self->writeCopies += 1;
    self->writeLength = std::max(self->writeLength, self->writePosition);
  }
  *count = n;
  return true;
}

bool BufferedStream_Seek(void* handle, int64_t offset, int32_t origin) {
  auto* self = Self(handle);
  Trace(self, kTraceLevel, "Seek [Origin %d Offset %lli Pos %lli]\n", origin, static_cast<long long>(offset),
        static_cast<long long>(self->position));
  const bool writing = self->writeLength > 0;
  const bool reading = self->readLength > 0;
  switch (origin) {
    case SEEK_SET:
      if (writing && self->position <= offset && offset <= self->position + self->writeLength) {
        self->writePosition = static_cast<int32_t>(offset - self->position);
        return true;
      }
      if (reading && self->position - self->readLength <= offset && offset < self->position) {
        self->readPosition = static_cast<int32_t>(offset - (self->position - self->readLength));
        return true;
      }
      return SeekOutside(self, offset);
    case SEEK_CUR: {
      if (reading && self->readPosition + offset >= 0 && self->readPosition + offset <= self->readLength) {
        self->readPosition = static_cast<int32_t>(self->readPosition + offset);
        return true;
      }
      if (writing && self->writePosition + offset >= 0 && self->writePosition + offset <= self->writeLength) {
        self->writePosition = static_cast<int32_t>(self->writePosition + offset);
        return true;
      }
      return SeekOutside(self, LogicalPosition(self) + offset);
    }
    case SEEK_END: {
      int64_t baseLength = 0;
      const bool known = Base(self) && Stream_Length(Base(self), &baseLength);
      if (writing && offset == 0 && (!known || baseLength <= self->position + self->writeLength)) {
        self->writePosition = self->writeLength;
        return true;
      }
      if (!known) return false;
      const int64_t end = writing ? std::max(baseLength, self->position + self->writeLength) : baseLength;
      return SeekOutside(self, end + offset);
    }
    default:
      return false;
  }
}

bool BufferedStream_Tell(void* handle, int64_t* position) {
  auto* self = Self(handle);
  core::CheckPointer(position);
  *position = 0;
  Stream* base = Base(self);
  if (!base || !base->vptr->Tell) return false;
  int64_t at = 0;
  if (!Stream_Tell(base, &at)) return false;
  self->position = at;
  Trace(self, kTraceLevel, "Tell [Pos %lli ReadPos %d WritePos %d]\n", static_cast<long long>(at),
        self->readPosition, self->writePosition);
  *position = LogicalPosition(self);
  return true;
}

bool BufferedStream_Length(void* handle, int64_t* length) {
  auto* self = Self(handle);
  core::CheckPointer(length);
  *length = 0;
  return Base(self) && Stream_Length(Base(self), length);
}

bool BufferedStream_IsOpen(void* handle) {
  auto* self = Self(handle);
  return Base(self) && Stream_IsOpen(Base(self));
}

bool BufferedStream_Close(void* handle) {
  auto* self = Self(handle);
  const bool flushed = self->writeLength > 0 ? FlushInt(self) : true;
  Trace(self, 0, "Close");
  if (self->readCopies + self->readFills > 0)
    Trace(self, kTraceLevel, "Read efficiency %.02f%%",
          100.0 * self->readCopies / (static_cast<double>(self->readCopies) + self->readFills));
  if (self->writeCopies + self->writeFlushes > 0)
    Trace(self, kTraceLevel, "Write efficiency %.02f%%",
          100.0 * self->writeCopies / (static_cast<double>(self->writeCopies) + self->writeFlushes));
  const bool closed = Base(self) && Stream_Close(Base(self));
  return flushed && closed;
}
