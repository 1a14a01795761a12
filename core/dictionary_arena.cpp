// The mapped chunks of a tree's arena (dictionary_internal.h).

#include <sys/mman.h>

#include <new>

#include "core/dictionary_internal.h"

namespace core::dictionary_internal {

namespace {

// Pages are made resident this many bytes at a time.
constexpr size_t kStep = size_t{2} << 20;

}  // namespace

void* MapChunk(size_t bytes) {
  void* chunk = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (chunk == MAP_FAILED) throw std::bad_alloc();
  return chunk;
}

void UnmapChunk(void* chunk, size_t bytes) { munmap(chunk, bytes); }

// One call for a step's pages costs about half of what a fault for each
// does. Where the system cannot (before Linux 5.14), the pages come with
// their faults as before.
char* PrepareStep(char* from, char* end, char* until) {
  char* to = from;
  while (to < until) to += kStep;
  if (to > end) to = end;
#ifdef MADV_POPULATE_WRITE
  madvise(from, static_cast<size_t>(to - from), MADV_POPULATE_WRITE);
#endif
  return to;
}

}  // namespace core::dictionary_internal
