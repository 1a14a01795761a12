#include "core/duplexstream.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <source_location>
#include <vector>

#include "core/class.h"
#include "core/debug.h"
#include "core/memory.h"

namespace {

struct Queue {
  // The queued bytes are bytes[head..]; taking from the front only moves
  // head, so streaming a full queue through small takes stays linear.
  std::vector<uint8_t> bytes;
  size_t head = 0;
  std::recursive_mutex lock;

  size_t Size() const { return bytes.size() - head; }

  void Drop(size_t n) {
    head += n;
    if (head == bytes.size()) {
      bytes.clear();
      head = 0;
    }
  }

  bool Put(const void* source, int32_t n) {
    if (n < 0) return false;
    if (n > 0) core::CheckPointer(source);
    std::lock_guard guard(lock);
    if (Size() + static_cast<size_t>(n) > static_cast<size_t>(kDuplexStreamQueueLimit)) return false;
    // Moved down once what was taken outweighs what is left.
    if (head > 0 && head >= Size()) {
      bytes.erase(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(head));
      head = 0;
    }
    const auto* in = static_cast<const uint8_t*>(source);
    bytes.insert(bytes.end(), in, in + n);
    return true;
  }

  int32_t Get(void* destination, int32_t maximum) {
    std::lock_guard guard(lock);
    const auto count = static_cast<int32_t>(std::min<size_t>(Size(), maximum > 0 ? maximum : 0));
    if (count > 0) {
      core::CheckPointer(destination);
      memcpy(destination, bytes.data() + head, static_cast<size_t>(count));
      Drop(static_cast<size_t>(count));
    }
    return count;
  }

  int32_t Used() {
    std::lock_guard guard(lock);
    return static_cast<int32_t>(Size());
  }
};

struct DuplexStreamObject {
  uint32_t class_id = kDuplexStreamClassId;
  Queue read;
  Queue write;
};

DuplexStreamObject* Self(void* handle, const std::source_location& where = std::source_location::current()) {
  core::CheckClassId(handle, kDuplexStreamClassId, where);
  return static_cast<DuplexStreamObject*>(handle);
}

}  // namespace

void* DuplexStream_Create() { return core::NewHandle<DuplexStreamObject>(); }

void DuplexStream_Delete(void** handle) {
  core::CheckPointer(handle);
  auto* self = Self(*handle);
  *handle = nullptr;
  core::DeleteHandle(self);
}

void DuplexStream_ReadLock(void* handle) { Self(handle)->read.lock.lock(); }
void DuplexStream_ReadUnlock(void* handle) { Self(handle)->read.lock.unlock(); }
void DuplexStream_WriteLock(void* handle) { Self(handle)->write.lock.lock(); }
void DuplexStream_WriteUnlock(void* handle) { Self(handle)->write.lock.unlock(); }

bool DuplexStream_ReadPut(void* handle, const void* bytes, int32_t n) { return Self(handle)->read.Put(bytes, n); }
bool DuplexStream_WritePut(void* handle, const void* bytes, int32_t n) { return Self(handle)->write.Put(bytes, n); }

int32_t DuplexStream_ReadGet(void* handle, void* destination, int32_t maximum) {
  return Self(handle)->read.Get(destination, maximum);
}
int32_t DuplexStream_WriteGet(void* handle, void* destination, int32_t maximum) {
  return Self(handle)->write.Get(destination, maximum);
}

std::span<const uint8_t> DuplexStream_ReadGet(void* handle) {
  auto& queue = Self(handle)->read;
  // The caller holds the read lock for as long as it uses the span; taking
  // the recursive lock here only keeps the size read itself whole.
  std::lock_guard guard(queue.lock);
  return {queue.bytes.data() + queue.head, queue.Size()};
}

void DuplexStream_ReadDiscard(void* handle, int32_t n) {
  auto& queue = Self(handle)->read;
  std::lock_guard guard(queue.lock);
  const size_t queued = queue.Size();
  core::Assert(n >= 0 && static_cast<size_t>(n) <= queued, "0 <= n && n <= queued",
               "Discarding %d bytes of %zu queued", n, queued);
  queue.Drop(static_cast<size_t>(n));
}

int32_t DuplexStream_ReadGetBufferUsed(void* handle) { return Self(handle)->read.Used(); }
int32_t DuplexStream_WriteGetBufferUsed(void* handle) { return Self(handle)->write.Used(); }
int32_t DuplexStream_ReadGetBufferLeft(void* handle) {
  return kDuplexStreamQueueLimit - Self(handle)->read.Used();
}
int32_t DuplexStream_WriteGetBufferLeft(void* handle) {
  return kDuplexStreamQueueLimit - Self(handle)->write.Used();
}
