/*
 * Implements a handle with two independent byte queues, one for reading and one for writing, each
 * bounded by kDuplexStreamQueueLimit and guarded by its own recursive lock. The read side is a
 * vector that offers its content as one contiguous span; the write side is a ring that offers up
 * to two spans at fixed addresses. Bytes leave either by a copying get, or by looking at the spans
 * and then discarding what was used. Every exported function that takes a handle checks its class
 * before touching a queue.
 */
#include "core/duplexstream.h"

#include <algorithm>
#include <cstring>
#include <memory>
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

  // The caller holds the lock and has checked that n is at most Size(); a larger n would put head
  // past the end and make Size() wrap around.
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
    // A put is all or nothing: when the bytes do not fit, none are queued and the caller can try
    // the same range again later.
    if (Size() + static_cast<size_t>(n) > static_cast<size_t>(kDuplexStreamQueueLimit)) return false;
    // Moved down once what was taken outweighs what is left.
    if (head > 0 && head >= Size()) {
      // With 100 bytes stored and 60 taken, the 40 left are moved to the front; with 30 taken, the
      // 70 left stay. A move thus never copies more bytes than were taken since the last one.
      bytes.erase(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(head));
      head = 0;
    }
    const auto* in = static_cast<const uint8_t*>(source);
    bytes.insert(bytes.end(), in, in + n);
    return true;
  }

  int32_t Get(void* destination, int32_t maximum) {
    std::lock_guard guard(lock);
    // A negative maximum counts as 0 here; converted to size_t it would become huge and ask for
    // the whole queue.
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

// The write side: a ring whose queued bytes never move, so that a sender can
// send them where they are while more are put behind them. Its memory comes
// with the first put, not cleared (only the pages written are touched); it
// starts again at the front whenever it empties, so short answers keep to
// its first pages.
struct Ring {
  static constexpr size_t kCapacity = static_cast<size_t>(kDuplexStreamQueueLimit);
  std::unique_ptr<uint8_t[]> memory;
  uint8_t* bytes = nullptr;
  size_t head = 0;
  size_t used = 0;
  std::recursive_mutex lock;

  bool Put(const void* source, int32_t n) {
    if (n < 0) return false;
    if (n > 0) core::CheckPointer(source);
    std::lock_guard guard(lock);
    if (used + static_cast<size_t>(n) > kCapacity) return false;
    // An empty put ends here, so it neither allocates the ring nor passes a null source to memcpy.
    if (n == 0) return true;
    if (!bytes) {
      memory = std::make_unique_for_overwrite<uint8_t[]>(kCapacity);
      bytes = memory.get();
    }
    const auto* in = static_cast<const uint8_t*>(source);
    const size_t tail = (head + used) % kCapacity;
    // The part up to the end of the memory goes first and the rest wraps to the front. With the
    // tail 6 bytes before the end, a put of 10 copies 6 there and 4 to the start; without a wrap
    // the second copy has length 0.
    const size_t first = std::min(static_cast<size_t>(n), kCapacity - tail);
    memcpy(bytes + tail, in, first);
    memcpy(bytes, in + first, static_cast<size_t>(n) - first);
    used += static_cast<size_t>(n);
    return true;
  }

  // Returns how many spans were filled, in queue order; the second exists only when the bytes
  // wrap. They stay valid while more is put, because a put writes only to free space, but dropped
  // bytes may be overwritten by the next put.
  int Peek(std::span<const uint8_t> spans[2]) {
    std::lock_guard guard(lock);
    if (used == 0) return 0;
    const size_t first = std::min(used, kCapacity - head);
    spans[0] = {bytes + head, first};
    if (first == used) return 1;
    spans[1] = {bytes, used - first};
    return 2;
  }

  // Needs the lock held and n no larger than used, which is unsigned and would wrap. Going back to
  // the front when empty also means the next put is contiguous.
  void Drop(size_t n) {
    head = (head + n) % kCapacity;
    used -= n;
    if (used == 0) head = 0;
  }

  int32_t Get(void* destination, int32_t maximum) {
    std::lock_guard guard(lock);
    const auto count = static_cast<int32_t>(std::min<size_t>(used, maximum > 0 ? maximum : 0));
    if (count > 0) {
      core::CheckPointer(destination);
      std::span<const uint8_t> spans[2];
      auto* out = static_cast<uint8_t*>(destination);
      size_t left = static_cast<size_t>(count);
      // Peek takes the lock again, which the recursive mutex allows. A get that crosses the end
      // copies from both spans, and the bytes are dropped only after the copy.
      for (int i = 0, n = Peek(spans); i < n && left > 0; ++i) {
        const size_t take = std::min(left, spans[i].size());
        memcpy(out, spans[i].data(), take);
        out += take;
        left -= take;
      }
      Drop(static_cast<size_t>(count));
    }
    return count;
  }

  int32_t Used() {
    std::lock_guard guard(lock);
    return static_cast<int32_t>(used);
  }
};

// Separate locks let one thread fill a side while another drains the other without waiting.
struct DuplexStreamObject {
  uint32_t class_id = kDuplexStreamClassId;
  Queue read;
  Ring write;
};

// The default argument is evaluated at the call, so a failed check gets the position of the
// exported function that was given the bad handle.
DuplexStreamObject* Self(void* handle, const std::source_location& where = std::source_location::current()) {
  core::CheckClassId(handle, kDuplexStreamClassId, where);
  return static_cast<DuplexStreamObject*>(handle);
}

}  // namespace

void* DuplexStream_Create() { return core::NewHandle<DuplexStreamObject>(); }

// Takes neither lock, so no other thread may still be using the stream. The caller's variable is
// cleared before the object is freed.
void DuplexStream_Delete(void** handle) {
  core::CheckPointer(handle);
  auto* self = Self(*handle);
  *handle = nullptr;
  core::DeleteHandle(self);
}

// For holding a side across several calls, such as getting the read span, using it and discarding
// it. The thread that holds a lock can still call the functions that take it, and must unlock as
// often as it locked.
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
  // Any put or discard on the read side can move or clear these bytes, even one by the thread
  // holding the lock, so the span must be finished with first.
  return {queue.bytes.data() + queue.head, queue.Size()};
}

int DuplexStream_WritePeek(void* handle, std::span<const uint8_t> spans[2]) {
  core::CheckPointer(spans);
  return Self(handle)->write.Peek(spans);
}

// Completes a peek: the sender discards just the count it managed to send, and the next peek
// starts at the first unsent byte.
void DuplexStream_WriteDiscard(void* handle, int32_t n) {
  auto& ring = Self(handle)->write;
  std::lock_guard guard(ring.lock);
  core::Assert(n >= 0 && static_cast<size_t>(n) <= ring.used, "0 <= n && n <= queued",
               "Discarding %d bytes of %zu queued", n, ring.used);
  ring.Drop(static_cast<size_t>(n));
}

void DuplexStream_ReadDiscard(void* handle, int32_t n) {
  auto& queue = Self(handle)->read;
  std::lock_guard guard(queue.lock);
  const size_t queued = queue.Size();
  // Checked under the same lock as the drop, so another thread cannot shrink the queue in between.
  core::Assert(n >= 0 && static_cast<size_t>(n) <= queued, "0 <= n && n <= queued",
               "Discarding %d bytes of %zu queued", n, queued);
  queue.Drop(static_cast<size_t>(n));
}

int32_t DuplexStream_ReadGetBufferUsed(void* handle) { return Self(handle)->read.Used(); }
int32_t DuplexStream_WriteGetBufferUsed(void* handle) { return Self(handle)->write.Used(); }
// The answer can be out of date as soon as it returns unless the caller holds the side's lock;
// otherwise the result of the put decides.
int32_t DuplexStream_ReadGetBufferLeft(void* handle) {
  return kDuplexStreamQueueLimit - Self(handle)->read.Used();
}
int32_t DuplexStream_WriteGetBufferLeft(void* handle) {
  return kDuplexStreamQueueLimit - Self(handle)->write.Used();
}
