#pragma once
// Memory allocators (plain, guarded, tracking), accounting and helpers.

#include <cstddef>
#include <cstdint>
#include <new>
#include <source_location>
#include <utility>

namespace core::memory_flags {
constexpr int kZero = 0x2;
}

enum class MemoryAllocator { kPlain, kCore, kTracking };

using MemoryAllocHook = void* (*)(size_t size, size_t extra, int flags, const char* file, int line, const void* tag);
using MemoryFreeHook = void (*)(void* block, size_t extra, const char* file, int line);

// In the core namespace: glib, which some system libraries bring in,
// exports a function of the same name.
namespace core {
extern MemoryAllocHook g_alloc;
extern MemoryFreeHook g_free;
}  // namespace core

// A zero-size request gives a block that can be freed (the tracking
// allocator refuses it at once).
void* Memory_AllocInt(size_t size, int flags, const char* file, int line, const void* tag);
void Memory_FreeInt(void* block, const char* file, int line);
// Walks the tracked heap and aborts on damage; false without the tracking allocator.
bool Memory_Check(const char* label);
bool Memory_FindPattern(const void* data, int32_t length, const void* pattern, int32_t patternLength,
                        const void** out);
bool Memory_FindByte(const void* data, size_t length, uint8_t byte, const void** out);
bool Memory_FindLastByte(const void* data, int32_t count, uint8_t byte, const void** out);
bool Memory_CryptFill(void* buffer, size_t length);

// Used by debug start-up and shutdown. A build with KL_PLAIN_ALLOCATOR
// (sanitizers) keeps the plain allocator whatever is asked.
void Memory_Install(MemoryAllocator allocator);
MemoryAllocator Memory_GetAllocator();
bool Memory_IsAccounting();
// Turning accounting on starts the counts from zero. Blocks made before it
// was on can drive them below zero, so a leak is a count above zero.
void Memory_SetAccounting(bool on);
int32_t Memory_GetBlockCount();
int64_t Memory_GetByteCount();
// Logs one DEBUG line per live tracked block, newest first (tracking allocator only).
void Memory_DumpTracking();

namespace core {

// Zero-filled block through the installed allocator, tagged with the caller.
inline void* Alloc(size_t size, const std::source_location& where = std::source_location::current()) {
  return Memory_AllocInt(size, memory_flags::kZero, where.file_name(), static_cast<int>(where.line()),
                         __builtin_return_address(0));
}
inline void Free(void* block, const std::source_location& where = std::source_location::current()) {
  Memory_FreeInt(block, where.file_name(), static_cast<int>(where.line()));
}

// Handle objects: a zero-filled block with the object constructed in it.
template <typename T, typename... Args>
T* NewHandle(Args&&... args) {
  void* block = Memory_AllocInt(sizeof(T), memory_flags::kZero, __FILE__, __LINE__, __builtin_return_address(0));
  return new (block) T(std::forward<Args>(args)...);
}
template <typename T>
void DeleteHandle(T* object) {
  if (!object) return;
  object->~T();
  Memory_FreeInt(object, __FILE__, __LINE__);
}

// Blocks of handles that are made and released at a high rate (dictionary
// roots): blocks of the installed allocator, except that with the core
// allocator a released block stays with the releasing thread for the next
// request of its size. It is counted as freed meanwhile, and its guards are
// checked as the free would, so leaks are reported and overruns caught as
// before. Memory reports and the tracking allocator see every block. The
// bytes of a block are the caller's to set.
void* AllocHandleBlock(size_t size);
void FreeHandleBlock(void* block, size_t size);

// Blocks of the system allocator, not counted, for the records behind such
// handles (a tree's pool), kept by the releasing thread in the same way.
// Sanitizer builds free them at once.
void* AllocRecordBlock(size_t size);
void FreeRecordBlock(void* block, size_t size);

// A handle object in such a block, zero-filled as NewHandle's are.
template <typename T>
T* NewCachedHandle() {
  return new (AllocHandleBlock(sizeof(T))) T();
}

// Objects of derived classes allocate through the installed allocator.
class MemoryTrackable {
 public:
  static void* operator new(size_t size);
  static void operator delete(void* block) noexcept;
};

}  // namespace core
