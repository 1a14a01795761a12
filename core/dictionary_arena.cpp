// The mapped chunks of a tree's arena (dictionary_internal.h).

#include <pthread.h>
#include <sys/mman.h>

#include <cstring>
#include <mutex>
#include <new>

#include "core/dictionary.h"
#include "core/dictionary_internal.h"

namespace core::dictionary_internal {

namespace {

// Pages are made resident this many bytes at a time.
constexpr size_t kStep = size_t{2} << 20;

// Chunks that released trees left, for the next trees to take with their
// pages still resident: a load faults its memory in afresh otherwise, which
// costs a document of a few MB half its load. Bounded, so that one large
// document does not keep its memory after its tree goes: the chunks every
// large tree starts with (4 to 34 MB, 72 MB in all) are kept, larger ones
// go back to the system.
constexpr size_t kKeptChunks = 8;
constexpr size_t kKeptLargest = size_t{34} << 20;
constexpr size_t kKeptBytes = size_t{80} << 20;

struct KeptChunk {
  char* start = nullptr;
  size_t bytes = 0;
  char* resident = nullptr;
};

struct ChunkCache;
ChunkCache& Cache();

struct ChunkCache {
  std::mutex mutex;
  KeptChunk kept[kKeptChunks];
  size_t bytes = 0;
};

ChunkCache* MakeCache() {
  auto* cache = new ChunkCache;
  // A child forked while another thread holds the lock would never get it.
  pthread_atfork([] { Cache().mutex.lock(); }, [] { Cache().mutex.unlock(); }, [] { Cache().mutex.unlock(); });
  return cache;
}

ChunkCache& Cache() {
  // Never destroyed: trees may go after the cache would have.
  static ChunkCache* cache = MakeCache();
  return *cache;
}

}  // namespace

MappedChunk TakeChunk(size_t bytes) {
  ChunkCache& cache = Cache();
  {
    std::lock_guard lock(cache.mutex);
    for (KeptChunk& k : cache.kept) {
      if (k.start && k.bytes == bytes) {
        const MappedChunk chunk{k.start, k.bytes, k.resident};
        cache.bytes -= k.bytes;
        k = KeptChunk{};
        return chunk;
      }
    }
  }
  void* start = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (start == MAP_FAILED) throw std::bad_alloc();
  return MappedChunk{static_cast<char*>(start), bytes, static_cast<char*>(start)};
}

void GiveChunk(char* start, size_t bytes, char* resident) {
  ChunkCache& cache = Cache();
  {
    std::lock_guard lock(cache.mutex);
    if (bytes <= kKeptLargest && cache.bytes + bytes <= kKeptBytes) {
      for (KeptChunk& k : cache.kept) {
        if (!k.start) {
          k = KeptChunk{start, bytes, resident};
          cache.bytes += bytes;
          return;
        }
      }
    }
  }
  munmap(start, bytes);
}

size_t FillKeptChunks(unsigned char byte) {
  ChunkCache& cache = Cache();
  std::lock_guard lock(cache.mutex);
  size_t filled = 0;
  for (KeptChunk& k : cache.kept) {
    if (!k.start) continue;
    std::memset(k.start, byte, static_cast<size_t>(k.resident - k.start));
    filled += static_cast<size_t>(k.resident - k.start);
  }
  return filled;
}

// One call for a step's pages costs about half of what a fault for each
// does. Where the system cannot (before Linux 5.14), the pages come with
// their faults as before.
char* PrepareStep(char* from, char* end, char* until) {
  char* to = from;
  while (to < until) to += kStep;
  if (to > end) to = end;
#ifdef MADV_POPULATE_WRITE
  if (to > from) madvise(from, static_cast<size_t>(to - from), MADV_POPULATE_WRITE);
#endif
  return to;
}

}  // namespace core::dictionary_internal

namespace core::internal {

void Dictionary_DropKeptChunks() {
  auto& cache = dictionary_internal::Cache();
  dictionary_internal::KeptChunk dropped[dictionary_internal::kKeptChunks];
  {
    std::lock_guard lock(cache.mutex);
    for (size_t i = 0; i < dictionary_internal::kKeptChunks; ++i) {
      dropped[i] = cache.kept[i];
      cache.kept[i] = {};
    }
    cache.bytes = 0;
  }
  for (const auto& k : dropped)
    if (k.start) munmap(k.start, k.bytes);
}

}  // namespace core::internal
