#include "core/memory.h"

#include <gtest/gtest.h>
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "core/debug.h"

namespace {

uintptr_t Addr(const void* p) { return reinterpret_cast<uintptr_t>(p); }

void* Alloc(size_t size, int flags = core::memory_flags::kZero) {
  return Memory_AllocInt(size, flags, __FILE__, __LINE__, nullptr);
}
void Free(void* block) { Memory_FreeInt(block, __FILE__, __LINE__); }

// The guard layout written out independently of the allocator.
struct Layout {
  std::array<uint8_t, 8> code;
  std::array<uint8_t, 16> guard;
};
Layout ExpectedLayout(uintptr_t raw, uint64_t size) {
  Layout l;
  const uint32_t k = static_cast<uint32_t>(raw) ^ 0x55555555u;
  for (int i = 0; i < 8; ++i) l.code[i] = static_cast<uint8_t>(((size >> (8 * i)) & 0xff) ^ ((k >> i) & 0xff) ^ 0xCC);
  const uint32_t code32 = l.code[0] | l.code[1] << 8 | l.code[2] << 16 | static_cast<uint32_t>(l.code[3]) << 24;
  const uint32_t c = k ^ code32;
  for (int j = 0; j < 16; ++j) l.guard[j] = static_cast<uint8_t>(((c >> j) & 0xff) ^ 0xCC);
  return l;
}

const char* Name(MemoryAllocator a) {
  switch (a) {
    case MemoryAllocator::kPlain: return "plain";
    case MemoryAllocator::kCore: return "core";
    case MemoryAllocator::kTracking: return "tracking";
  }
  return "?";
}

// Every test starts and ends on the plain allocator with fresh accounting.
class MemoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Memory_Install(MemoryAllocator::kPlain);
    Memory_SetAccounting(true);
  }
  void TearDown() override {
    g_debug_flags_override = nullptr;
    Memory_Install(MemoryAllocator::kPlain);
    Memory_SetAccounting(false);
  }
  // False in sanitizer builds, where only the plain allocator exists.
  static bool Use(MemoryAllocator a) {
    Memory_Install(a);
    return Memory_GetAllocator() == a;
  }
};

#define USE_OR_SKIP(a) \
  if (!Use(a)) GTEST_SKIP() << "the " << Name(a) << " allocator is off in this build"

TEST_F(MemoryTest, CoreBlockLayout) {
  USE_OR_SKIP(MemoryAllocator::kCore);
  for (size_t size : {size_t{1}, size_t{24}, size_t{0}}) {
    SCOPED_TRACE(size);
    auto* block = static_cast<uint8_t*>(Alloc(size));
    const uint8_t* raw = block - 16;
    const size_t stored = size ? size : 1;  // a zero-size block keeps one byte
    EXPECT_GE(malloc_usable_size(const_cast<uint8_t*>(raw)), stored + 32);
    EXPECT_EQ(Addr(block) % 16, 0u);
    const Layout l = ExpectedLayout(Addr(raw), stored);
    EXPECT_EQ(0, std::memcmp(raw, l.code.data(), 8));
    EXPECT_EQ(0, std::memcmp(raw + 8, l.guard.data() + 8, 8));
    EXPECT_EQ(0, std::memcmp(block + stored, l.guard.data(), 16));
    for (size_t i = 0; i < size; ++i) EXPECT_EQ(block[i], 0);
    Free(block);
  }
  // The guards follow the address: equal sizes, different guards.
  auto* a = static_cast<uint8_t*>(Alloc(8));
  auto* b = static_cast<uint8_t*>(Alloc(8));
  EXPECT_NE(0, std::memcmp(a + 8, b + 8, 16));
  EXPECT_NE(0, std::memcmp(a - 8, b - 8, 8));
  Free(a);
  Free(b);
  EXPECT_EQ(Memory_GetBlockCount(), 0);
}

TEST_F(MemoryTest, CoreGuardCorruptionAborts) {
  USE_OR_SKIP(MemoryAllocator::kCore);
  struct Case {
    int offset;  // from the caller's pointer of a 1-byte block
    const char* counts;
  } cases[] = {
      {1, "Before:0 After:1 Max:16"},
      {16, "Before:0 After:1 Max:16"},
      {-1, "Before:1 After:0 Max:16"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.offset);
    auto* block = static_cast<uint8_t*>(Alloc(1));
    block[0] = 0x5a;  // the caller's byte itself is never checked
    EXPECT_DEATH(
        {
          block[c.offset] ^= 0x01;
          Free(block);
        },
        std::string("ABORT - Memory corrupt \\(1\\) <Addr:0x[0-9a-fA-Fx]+ ") + c.counts + ">");
    Free(block);
  }
}

// Handle blocks: counted as live only while in use, and handles in them
// zero-filled whether the block is new or given back before, under every
// allocator.
TEST_F(MemoryTest, HandleBlocksAreCountedAndComeBackZeroed) {
  struct Handle {
    uint8_t bytes[200];
  };
  constexpr size_t kSize = sizeof(Handle);
  for (MemoryAllocator a : {MemoryAllocator::kPlain, MemoryAllocator::kCore, MemoryAllocator::kTracking}) {
    SCOPED_TRACE(Name(a));
    if (!Use(a)) continue;
    Memory_SetAccounting(false);
    Memory_SetAccounting(true);
    Handle* first = core::NewCachedHandle<Handle>();
    EXPECT_EQ(Memory_GetBlockCount(), 1);
    std::memset(first->bytes, 0xab, kSize);
    core::FreeHandleBlock(first, kSize);
    EXPECT_EQ(Memory_GetBlockCount(), 0);
    EXPECT_EQ(Memory_GetByteCount(), 0);
    Handle* second = core::NewCachedHandle<Handle>();
    // The core allocator hands the same block out again.
    if (a == MemoryAllocator::kCore) {
      EXPECT_EQ(second, first);
    }
    EXPECT_EQ(std::count(second->bytes, second->bytes + kSize, 0), static_cast<long>(kSize));
    EXPECT_EQ(Memory_GetBlockCount(), 1);
    // The tracking allocator lists it (the check aborts when the count and
    // the list differ).
    EXPECT_EQ(Memory_Check(nullptr), a == MemoryAllocator::kTracking);
    // Kept blocks still go when other sizes come and go.
    void* other = core::AllocHandleBlock(kSize + 16);
    core::FreeHandleBlock(other, kSize + 16);
    core::FreeHandleBlock(second, kSize);
    EXPECT_EQ(Memory_GetBlockCount(), 0);
    EXPECT_EQ(Memory_GetByteCount(), 0);
  }
}

TEST_F(MemoryTest, DamagedHandleBlockAbortsOnRelease) {
  USE_OR_SKIP(MemoryAllocator::kCore);
  constexpr size_t kSize = 64;
  for (int offset : {static_cast<int>(kSize), -1}) {
    SCOPED_TRACE(offset);
    auto* block = static_cast<uint8_t*>(core::AllocHandleBlock(kSize));
    EXPECT_DEATH(
        {
          block[offset] ^= 0x01;
          core::FreeHandleBlock(block, kSize);
        },
        "ABORT - Memory corrupt \\(64\\)");
    core::FreeHandleBlock(block, kSize);
  }
}

// Handle and record blocks made on one thread and released on another, by
// threads that end with blocks kept: the counts come back to zero, and
// record blocks are never counted.
TEST_F(MemoryTest, KeptBlocksCrossThreads) {
  USE_OR_SKIP(MemoryAllocator::kCore);
  constexpr size_t kSize = 96;
  std::mutex lock;
  std::vector<std::pair<void*, void*>> handed;
  std::vector<std::thread> workers;
  for (int t = 0; t < 4; ++t) {
    workers.emplace_back([&] {
      std::vector<std::pair<void*, void*>> own;
      for (int i = 0; i < 2000; ++i) {
        auto* record = static_cast<uint8_t*>(core::AllocRecordBlock(kSize));
        std::memset(record, 0x5a, kSize);
        const std::pair<void*, void*> blocks{core::AllocHandleBlock(kSize), record};
        if (i % 2) {
          std::lock_guard guard(lock);
          handed.push_back(blocks);
        } else {
          own.push_back(blocks);
        }
        if (own.size() > 8) {
          core::FreeHandleBlock(own.front().first, kSize);
          core::FreeRecordBlock(own.front().second, kSize);
          own.erase(own.begin());
        }
      }
      for (auto [b, r] : own) {
        core::FreeHandleBlock(b, kSize);
        core::FreeRecordBlock(r, kSize);
      }
    });
  }
  for (std::thread& w : workers) w.join();
  EXPECT_EQ(Memory_GetBlockCount(), static_cast<int32_t>(handed.size()));
  for (auto [b, r] : handed) {
    core::FreeHandleBlock(b, kSize);
    core::FreeRecordBlock(r, kSize);
  }
  EXPECT_EQ(Memory_GetBlockCount(), 0);
  EXPECT_EQ(Memory_GetByteCount(), 0);
}

TEST_F(MemoryTest, SizeLimits) {
  // Zero-size requests work and can be freed under the plain and core allocators.
  Free(Alloc(0));
  if (Use(MemoryAllocator::kCore)) {
    Free(Alloc(0, 0));
    EXPECT_DEATH(Alloc(size_t{1} << 32),
                 "Assertion failed \\(size <= std::numeric_limits<uint32_t>::max\\(\\)\\) Too big memory size "
                 "\\(4294967296\\) \\(.*memory_test.cpp:[0-9]+\\)");
  }
  if (Use(MemoryAllocator::kTracking)) {
    EXPECT_DEATH(Alloc(0), "ABORT - Invalid memory size \\(0\\)");
  }
#ifndef KL_PLAIN_ALLOCATOR
  // A sanitizer reports an impossible request itself.
  Memory_Install(MemoryAllocator::kPlain);
  EXPECT_DEATH(Alloc(size_t{1} << 62, 0), "No memory available \\(4611686018427387904 / 4611686018427387904\\)");
#endif
}

TEST_F(MemoryTest, CountsFollowLiveBlocks) {
  for (MemoryAllocator a : {MemoryAllocator::kPlain, MemoryAllocator::kCore, MemoryAllocator::kTracking}) {
    SCOPED_TRACE(Name(a));
    if (!Use(a)) continue;
    Memory_SetAccounting(false);
    Memory_SetAccounting(true);  // starts from zero
    void* first = Alloc(10);
    void* second = Alloc(100, 0);
    const size_t front = a == MemoryAllocator::kPlain ? 0 : 16;
    const int64_t bytes = static_cast<int64_t>(malloc_usable_size(static_cast<uint8_t*>(first) - front) +
                                               malloc_usable_size(static_cast<uint8_t*>(second) - front));
    EXPECT_EQ(Memory_GetBlockCount(), 2);
    EXPECT_EQ(Memory_GetByteCount(), bytes);
    EXPECT_EQ(Memory_Check(nullptr), a == MemoryAllocator::kTracking);
    Free(second);
    Free(nullptr);
    EXPECT_EQ(Memory_GetBlockCount(), 1);
    Free(first);
    EXPECT_EQ(Memory_GetBlockCount(), 0);
    EXPECT_EQ(Memory_GetByteCount(), 0);
  }
  // Blocks made before accounting started drive the counts below zero.
  Memory_Install(MemoryAllocator::kPlain);
  Memory_SetAccounting(false);
  void* early = Alloc(8);
  Memory_SetAccounting(true);
  Free(early);
  EXPECT_EQ(Memory_GetBlockCount(), -1);
  EXPECT_LT(Memory_GetByteCount(), 0);
}

TEST_F(MemoryTest, TrackingDoubleFreeAborts) {
  USE_OR_SKIP(MemoryAllocator::kTracking);
  void* keep = Alloc(32);
  EXPECT_DEATH(
      {
        void* block = Alloc(16);
        Free(block);
        Free(block);
      },
      "ABORT - (Tracker [a-z ]+ <|Memory tracking mismatch|Invalid memory address)");
  EXPECT_TRUE(Memory_Check(nullptr));
  Free(keep);
}

TEST_F(MemoryTest, CheckFindsDamagedBlocks) {
  USE_OR_SKIP(MemoryAllocator::kTracking);
  std::vector<uint8_t*> blocks;
  for (size_t size : {1, 7, 64, 300}) blocks.push_back(static_cast<uint8_t*>(Alloc(size)));
  EXPECT_TRUE(Memory_Check("start"));
  // A damaged back guard of a live block.
  EXPECT_DEATH(
      {
        blocks[1][7] ^= 0xff;
        Memory_Check("damaged");
      },
      "ABORT - Failure in internal memory check \\(1 blocks failed\\)");
  // A damaged record: its size field no longer matches the block.
  uint8_t* sizeField = blocks[2] + 64 + 16 + 16;
  EXPECT_DEATH(
      {
        sizeField[0] ^= 0x01;
        Memory_Check(nullptr);
      },
      "ABORT - Failure in internal memory check \\(1 blocks failed\\)");
  EXPECT_DEATH(
      {
        sizeField[0] ^= 0x01;
        Free(blocks[2]);
      },
      "ABORT - Memory tracking mismatch \\(65 / 64\\).*memory_test.cpp");
  // A broken link between two records.
  uint8_t* prevField = blocks[3] + 300 + 16 + 40;
  EXPECT_DEATH(
      {
        uintptr_t wrong = Addr(blocks[0]) + 1 + 16;  // the record of blocks[0], not blocks[2]
        std::memcpy(prevField, &wrong, sizeof wrong);
        Free(blocks[3]);
      },
      "ABORT - Tracker prev invalid link");
  for (uint8_t* b : blocks) Free(b);
  EXPECT_TRUE(Memory_Check(nullptr));
  EXPECT_EQ(Memory_GetBlockCount(), 0);
}

TEST_F(MemoryTest, CheckNeedsTheTrackingAllocator) {
  Use(MemoryAllocator::kCore);
  EXPECT_FALSE(Memory_Check("core"));
  Memory_Install(MemoryAllocator::kPlain);
  EXPECT_FALSE(Memory_Check(nullptr));
  // The line goes to the console of an initialised log.
  EXPECT_DEATH(
      {
        dup2(STDERR_FILENO, STDOUT_FILENO);
        Memory_SetAccounting(false);
        Debug_Init("memory_test.log", nullptr, core::debug_flags::kWindow);
        if (Memory_Check(nullptr)) std::abort();
        std::fflush(stdout);
        Debug_AbortInt(__FILE__, __LINE__, "checked");
      },
      "Memory tracking was not enabled(.|\n)*ABORT - checked");
}

TEST_F(MemoryTest, FindHelpers) {
  const uint8_t data[] = {'a', 'b', 'c', 'a', 'b', 'd', 'a', 'b'};
  struct Case {
    std::string pattern;
    int32_t length;
    int found;  // offset, or -1
  } cases[] = {
      {"ab", 8, 0},  {"abd", 8, 3},  {"dab", 8, 5},     {"b", 8, 1},   {"abx", 8, -1},
      {"ab", 1, -1}, {"ab", 0, -1},  {"abcabdab!", 8, -1}, {"ca", 3, -1}, {"ab", -4, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pattern + "/" + std::to_string(c.length));
    const void* out = data;
    const bool found = Memory_FindPattern(data, c.length, c.pattern.data(), static_cast<int32_t>(c.pattern.size()), &out);
    EXPECT_EQ(found, c.found >= 0);
    EXPECT_EQ(out, c.found >= 0 ? data + c.found : nullptr);
  }
  const void* out = nullptr;
  EXPECT_TRUE(Memory_FindByte(data, sizeof data, 'b', &out));
  EXPECT_EQ(out, data + 1);
  EXPECT_FALSE(Memory_FindByte(data, sizeof data, 'z', &out));
  EXPECT_EQ(out, nullptr);
  EXPECT_TRUE(Memory_FindLastByte(data, sizeof data, 'a', &out));
  EXPECT_EQ(out, data + 6);
  EXPECT_TRUE(Memory_FindLastByte(data, 3, 'a', &out));
  EXPECT_EQ(out, data);
  out = data;
  EXPECT_FALSE(Memory_FindLastByte(data, 0, 'a', &out));
  EXPECT_EQ(out, nullptr);
  EXPECT_DEATH(Memory_FindByte(nullptr, 1, 'a', &out), "ABORT - Pointer is NULL");
  EXPECT_DEATH(Memory_FindLastByte(data, 1, 'a', nullptr), "ABORT - Pointer is NULL");
  EXPECT_DEATH(Memory_FindPattern(data, 1, "a", 1, nullptr), "ABORT - Pointer is NULL");
}

TEST_F(MemoryTest, CryptFillFillsEverything) {
  std::vector<uint8_t> a(4099, 0), b(4099, 0);
  EXPECT_TRUE(Memory_CryptFill(a.data(), a.size()));
  EXPECT_TRUE(Memory_CryptFill(b.data(), b.size()));
  EXPECT_NE(a, b);
  // No long run of untouched zeros anywhere, the tail included.
  for (size_t i = 0; i + 16 <= a.size(); ++i)
    ASSERT_FALSE(std::all_of(a.begin() + i, a.begin() + i + 16, [](uint8_t x) { return x == 0; })) << i;
  ASSERT_FALSE(std::all_of(a.end() - 8, a.end(), [](uint8_t x) { return x == 0; }));
  EXPECT_TRUE(Memory_CryptFill(nullptr, 0));
}

// Threads allocate and free while another checks the whole heap.
void Stress(int iterations) {
  std::atomic<bool> done{false};
  std::thread checker([&] {
    while (!done.load()) ASSERT_TRUE(Memory_Check(nullptr));
  });
  std::vector<std::thread> workers;
  for (int t = 0; t < 4; ++t) {
    workers.emplace_back([t, iterations] {
      std::mt19937 random(t + 1);
      std::vector<std::pair<uint8_t*, size_t>> live;
      for (int i = 0; i < iterations; ++i) {
        if (live.size() < 16 && random() % 3 != 0) {
          const size_t size = 1 + random() % 200;
          auto* b = static_cast<uint8_t*>(Memory_AllocInt(size, 0, __FILE__, __LINE__, nullptr));
          std::memset(b, 0xab, size);
          live.emplace_back(b, size);
        } else if (!live.empty()) {
          const size_t k = random() % live.size();
          Memory_FreeInt(live[k].first, __FILE__, __LINE__);
          live.erase(live.begin() + static_cast<long>(k));
        }
      }
      for (auto& [b, size] : live) Memory_FreeInt(b, __FILE__, __LINE__);
    });
  }
  for (std::thread& w : workers) w.join();
  done = true;
  checker.join();
  EXPECT_TRUE(Memory_Check("after stress"));
  EXPECT_EQ(Memory_GetBlockCount(), 0);
  EXPECT_EQ(Memory_GetByteCount(), 0);
}

TEST_F(MemoryTest, TrackingIsThreadSafe) {
  USE_OR_SKIP(MemoryAllocator::kTracking);
  Stress(20000);
  // With the heap test every allocation and free checks the heap inside its lock.
  g_debug_flags_override = [] { return core::debug_flags::kMemoryTest; };
  Stress(500);
}

}  // namespace
