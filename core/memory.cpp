// Minimal plain allocator; the guarded and tracking allocators follow.
#include "core/memory.h"

#include <sys/random.h>

#include <cstdlib>
#include <cstring>

#include "core/debug.h"

namespace {
void* PlainAlloc(size_t size, size_t extra, int flags, const char*, int, const void*) {
  void* block = (flags & core::memory_flags::kZero) ? std::calloc(1, size + extra) : std::malloc(size + extra);
  if (!block) Debug_AbortInt(__FILE__, __LINE__, "No memory available (%zu / %zu)", size, size);
  return block;
}
void PlainFree(void* block, size_t, const char*, int) { std::free(block); }
}  // namespace

MemoryAllocHook g_alloc = PlainAlloc;
MemoryFreeHook g_free = PlainFree;

void* Memory_AllocInt(size_t size, int flags, const char* file, int line, const void* tag) {
  return g_alloc(size, 0, flags, file, line, tag);
}
void Memory_FreeInt(void* block, const char* file, int line) { g_free(block, 0, file, line); }
bool Memory_Check(const char*) { return false; }
bool Memory_FindPattern(const void*, int32_t, const void*, int32_t, const void** out) {
  *out = nullptr;
  return false;
}
bool Memory_FindByte(const void*, size_t, uint8_t, const void** out) {
  *out = nullptr;
  return false;
}
bool Memory_FindLastByte(const void*, int32_t, uint8_t, const void** out) {
  *out = nullptr;
  return false;
}
bool Memory_CryptFill(void* buffer, size_t length) {
  size_t filled = 0;
  while (filled < length) {
    ssize_t n = getrandom(static_cast<char*>(buffer) + filled, length - filled, 0);
    if (n <= 0) Debug_AbortInt(__FILE__, __LINE__, "Crypt unable to fill buffer");
    filled += static_cast<size_t>(n);
  }
  return true;
}
void Memory_Install(MemoryAllocator) {}
MemoryAllocator Memory_GetAllocator() { return MemoryAllocator::kPlain; }
bool Memory_IsAccounting() { return false; }
void Memory_SetAccounting(bool) {}
int32_t Memory_GetBlockCount() { return 0; }
int64_t Memory_GetByteCount() { return 0; }
void Memory_DumpTracking() {}

namespace core {
void* MemoryTrackable::operator new(size_t size) {
  return Memory_AllocInt(size, 0, __FILE__, __LINE__, __builtin_return_address(0));
}
void MemoryTrackable::operator delete(void* block) noexcept { Memory_FreeInt(block, __FILE__, __LINE__); }
}  // namespace core
