// Allocators behind Memory_AllocInt/Memory_FreeInt: plain, guarded (core) and
// tracking; live-block accounting; memory search helpers; random fill.
#include "core/memory.h"

#include <malloc.h>
#include <sys/random.h>
#include <sys/types.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_set>
#include <vector>

#include "core/debug.h"
#include "core/log.h"
#include "core/str.h"

namespace {

constexpr size_t kFront = 16;     // size code + front guard
constexpr size_t kOverhead = 32;  // front + back guard
constexpr size_t kGuardBytes = 16;
constexpr int kFrontGuardBytes = 8;
constexpr uint64_t kFreedSize = ~uint64_t{0};

// Lives right after the back guard of a tracking block, possibly unaligned,
// so it is only ever copied in and out.
struct Record {
  const char* file;
  int32_t line;
  uint64_t size;
  uintptr_t raw;
  uintptr_t next;
  uintptr_t prev;
  const void* tag;
};
static_assert(sizeof(Record) == 56);
constexpr size_t kRecordSize = sizeof(Record);

struct MemoryState {
  std::atomic<int32_t> blocks{0};
  std::atomic<int64_t> bytes{0};
  std::atomic<uintptr_t> highest{0};
  std::shared_mutex lock;
  std::atomic<bool> initialized{false};
  uintptr_t head = 0;  // newest record; older ones follow through prev
} g_memory;

std::atomic<MemoryAllocator> g_kind{MemoryAllocator::kPlain};

const char* FileText(const char* file) { return file ? file : ""; }
void* Ptr(uintptr_t address) { return reinterpret_cast<void*>(address); }
uintptr_t Addr(const void* p) { return reinterpret_cast<uintptr_t>(p); }

Record LoadRecord(uintptr_t at) {
  Record r;
  std::memcpy(&r, Ptr(at), sizeof r);
  return r;
}
void StoreRecord(uintptr_t at, const Record& r) { std::memcpy(Ptr(at), &r, sizeof r); }

void Account(int32_t blocks, int64_t bytes) {
  if (!g_memory.initialized.load(std::memory_order_relaxed)) return;
  g_memory.blocks.fetch_add(blocks, std::memory_order_relaxed);
  g_memory.bytes.fetch_add(bytes, std::memory_order_relaxed);
}

bool Reporting() { return (Debug_Flags() & core::debug_flags::kMemoryReport) != 0; }

bool DebugPrint(void*, const char* format, ...) {
  va_list args;
  va_start(args, format);
  Log_VPrintInt(core::log_level::kDebug, __FILE__, __LINE__, 0, true, format, args);
  va_end(args);
  return true;
}

// ---- plain allocator ------------------------------------------------------

void* RawAlloc(size_t size, int flags, const char* file, int line, bool account) {
  const size_t n = size ? size : 1;
  void* block = (flags & core::memory_flags::kZero) ? std::calloc(1, n) : std::malloc(n);
  if (!block) Debug_AbortInt(__FILE__, __LINE__, "No memory available (%zu / %zu)", size, size);
  if (account) Account(1, static_cast<int64_t>(malloc_usable_size(block)));
  if (Reporting())
    Log_PrintInt(core::log_level::kDebug, __FILE__, __LINE__, 0, "-- Alloc 0x%p: %10zd [%s / %d]", block,
                 static_cast<ssize_t>(size), FileText(file), line);
  return block;
}

void RawFree(void* block, const char* file, int line, bool account) {
  const size_t size = block ? malloc_usable_size(block) : 0;
  if (Reporting())
    Log_PrintInt(core::log_level::kDebug, __FILE__, __LINE__, 0, "-- Free  0x%p: %10zd [%s / %d]", block,
                 static_cast<ssize_t>(size), FileText(file), line);
  if (!block) return;
  if (account) Account(-1, -static_cast<int64_t>(size));
  std::free(block);
}

void* PlainAlloc(size_t size, size_t extra, int flags, const char* file, int line, const void*) {
  return RawAlloc(size + extra, flags, file, line, true);
}
void PlainFree(void* block, size_t, const char* file, int line) { RawFree(block, file, line, true); }

// ---- guards -----------------------------------------------------------------

uint32_t KeyOf(uintptr_t raw) { return static_cast<uint32_t>(raw) ^ 0x55555555u; }

constexpr uint64_t kCC = 0xCCCCCCCCCCCCCCCCull;

// The word whose byte i (little-endian) is the low byte of y >> i.
constexpr uint64_t SpreadBits(uint64_t y) {
  return (y & 0xFF) | ((y >> 1) & 0xFF) << 8 | ((y >> 2) & 0xFF) << 16 | ((y >> 3) & 0xFF) << 24 |
         ((y >> 4) & 0xFF) << 32 | ((y >> 5) & 0xFF) << 40 | ((y >> 6) & 0xFF) << 48 | ((y >> 7) & 0xFF) << 56;
}

// Every bit of that word is a copy of one of the low 15 bits of y, so it is
// the union of the words of y's low byte and of its next seven bits: two
// lookups for every block allocated and freed.
struct SpreadTables {
  uint64_t low[256];
  uint64_t high[128];
};
constexpr SpreadTables MakeSpreadTables() {
  SpreadTables t{};
  for (uint64_t v = 0; v < 256; ++v) t.low[v] = SpreadBits(v);
  for (uint64_t v = 0; v < 128; ++v) t.high[v] = SpreadBits(v << 8);
  return t;
}
constexpr SpreadTables kSpread = MakeSpreadTables();

// The word whose byte i (little-endian) is the low byte of x >> (from + i).
inline uint64_t Spread(uint64_t x, int from) {
  const uint64_t y = x >> from;
  return kSpread.low[y & 0xFF] | kSpread.high[(y >> 8) & 0x7F];
}
static_assert(SpreadBits(0x7FFF) == (kSpread.low[0xFF] | kSpread.high[0x7F]));

void MakeSizeCode(uintptr_t raw, uint64_t size, uint8_t code[8]) {
  const uint64_t word = size ^ Spread(KeyOf(raw), 0) ^ kCC;
  std::memcpy(code, &word, 8);  // little-endian on every target we build
}

void MakeGuard(uintptr_t raw, const uint8_t code[8], uint8_t guard[kGuardBytes]) {
  uint32_t code32;
  std::memcpy(&code32, code, 4);
  const uint32_t c = KeyOf(raw) ^ code32;
  const uint64_t low = Spread(c, 0) ^ kCC;
  const uint64_t high = Spread(c, 8) ^ kCC;
  std::memcpy(guard, &low, 8);
  std::memcpy(guard + 8, &high, 8);
}

bool Tracked(bool tracking, uintptr_t end) {
  return !tracking || end <= g_memory.highest.load(std::memory_order_relaxed);
}

// Largest data size a raw block of this system size can hold.
size_t MaxSize(uintptr_t raw, size_t extra) {
  const size_t usable = malloc_usable_size(Ptr(raw));
  return usable > extra + kOverhead ? usable - extra - kOverhead : 0;
}

uint64_t DecodeSize(uintptr_t raw, size_t maximum, bool tracking) {
  uint8_t code[8];
  std::memcpy(code, Ptr(raw), 8);
  const uint64_t k = static_cast<uint64_t>(raw) ^ 0x5555555555555555ull;
  uint64_t word;
  std::memcpy(&word, code, 8);
  const uint64_t size = word ^ Spread(k, 0) ^ kCC;
  if (size < 1 || size > maximum || !Tracked(tracking, raw + size + kGuardBytes))
    Debug_AbortInt(__FILE__, __LINE__, "Invalid memory address (%zu) <From:0x%p To:0x%p>", static_cast<size_t>(size),
                   Ptr(raw), Ptr(raw + size));
  return size;
}

void DumpBytes(const char* title, uintptr_t raw, size_t from, size_t count) {
  Log_PrintInt(core::log_level::kDebug, __FILE__, __LINE__, 0, "%s", title);
  Log_PrintBinaryInt(nullptr, DebugPrint, true, static_cast<int32_t>(from), Ptr(raw + from),
                     static_cast<int32_t>(count));
}

// Checks the guards of the block at raw; logs the damage and, with abort,
// ends the process.
bool SentinelCheck(uintptr_t raw, size_t maximum, bool abort, bool tracking) {
  if (!Tracked(tracking, raw) || !Tracked(tracking, raw + kFront))
    Debug_AbortInt(__FILE__, __LINE__, "Invalid memory address (%d) <From:0x%p To:0x%p>", static_cast<int>(kFront),
                   Ptr(raw), Ptr(raw + kFront));
  const uint64_t size = DecodeSize(raw, maximum, tracking);
  const auto* bytes = static_cast<const uint8_t*>(Ptr(raw));
  uint8_t guard[kGuardBytes];
  MakeGuard(raw, bytes, guard);
  if (std::memcmp(bytes + 8, guard + 8, kFrontGuardBytes) == 0 && std::memcmp(bytes + kFront + size, guard, kGuardBytes) == 0)
    return true;
  int before = 0, after = 0;
  for (int j = 0; j < kFrontGuardBytes; ++j) before += bytes[8 + j] != guard[8 + j];
  for (size_t j = 0; j < kGuardBytes; ++j) after += bytes[kFront + size + j] != guard[j];
  if (before == 0 && after == 0) return true;

  const std::string message =
      String_Print("Memory corrupt (%zu) <Addr:0x%p Before:%d After:%d Max:%d>", static_cast<size_t>(size),
                   Ptr(raw + kFront), before, after, static_cast<int>(kGuardBytes));
  Log_PrintInt(core::log_level::kDebug, __FILE__, __LINE__, 0, "%s", message.c_str());
  Log_PrintInt(core::log_level::kDebug, __FILE__, __LINE__, 0, "Expected:");
  Log_PrintBinaryInt(nullptr, DebugPrint, true, 0, guard, static_cast<int32_t>(kGuardBytes));
  // Both views stay inside the raw block (at least 33 bytes).
  if (before) DumpBytes("Prior corruption:", raw, 0, 32);
  if (after) {
    const size_t lead = size < 16 ? size : 16;
    DumpBytes("After corruption:", raw, kFront + size - lead, lead + kGuardBytes);
  }
  if (abort) Debug_AbortInt(__FILE__, __LINE__, "%s", message.c_str());
  return false;
}

// ---- core allocator -----------------------------------------------------------

void* CoreAllocImpl(size_t size, size_t extra, int flags, const char* file, int line, bool account) {
  if (size > std::numeric_limits<uint32_t>::max())
    Debug_AbortInt(__FILE__, __LINE__, "Assertion failed (%s) Too big memory size (%zu) (%s:%d)",
                   "size <= std::numeric_limits<uint32_t>::max()", size, FileText(file), line);
  // A zero-size block keeps one byte so that its size code decodes on free.
  const size_t stored = size ? size : 1;
  auto* raw = static_cast<uint8_t*>(RawAlloc(stored + extra + kOverhead, flags, file, line, account));
  const uintptr_t at = Addr(raw);
  MakeSizeCode(at, stored, raw);
  uint8_t guard[kGuardBytes];
  MakeGuard(at, raw, guard);
  std::memcpy(raw + 8, guard + 8, 8);
  std::memcpy(raw + kFront + stored, guard, kGuardBytes);
  return raw + kFront;
}

void CoreFreeImpl(void* block, size_t extra, const char* file, int line, bool tracking, bool account) {
  if (!block) return;
  const uintptr_t raw = Addr(block) - kFront;
  SentinelCheck(raw, MaxSize(raw, extra), true, tracking);
  RawFree(Ptr(raw), file, line, account);
}

void* CoreAlloc(size_t size, size_t extra, int flags, const char* file, int line, const void*) {
  return CoreAllocImpl(size, extra, flags, file, line, true);
}
void CoreFree(void* block, size_t extra, const char* file, int line) {
  CoreFreeImpl(block, extra, file, line, false, true);
}

// ---- tracking allocator ---------------------------------------------------------
// All functions named *Locked run with g_memory.lock held (shared or exclusive).

void DumpListLocked(std::vector<std::string>* out) {
  std::unordered_set<uintptr_t> seen;  // a damaged list must not loop forever
  const uintptr_t highest = g_memory.highest.load(std::memory_order_relaxed);
  for (uintptr_t at = g_memory.head; at && at <= highest && seen.insert(at).second;) {
    const Record r = LoadRecord(at);
    std::string line = String_Print("Memory Tracking: 0x%p alloc'd from [Line %d/%s] [%zu/0x%p]",
                                    Ptr(r.raw + kFront), r.line, FileText(r.file), static_cast<size_t>(r.size),
                                    r.tag);
    if (out)
      out->push_back(std::move(line));
    else
      Log_PrintInt(core::log_level::kDebug, __FILE__, __LINE__, 0, "%s", line.c_str());
    at = r.prev;
  }
}

// Reports one failed tracker rule: logs the list first (unless it cannot be
// walked), then aborts or logs the message.
bool TrackerFail(bool abort, bool dump, const char* file, int line, const char* format, ...)
    __attribute__((format(printf, 5, 6)));
bool TrackerFail(bool abort, bool dump, const char* file, int line, const char* format, ...) {
  std::string message;
  va_list args;
  va_start(args, format);
  String_VPrintFormat(format, message, args);
  va_end(args);
  if (dump) DumpListLocked(nullptr);
  if (abort) Debug_AbortInt(file, line, "%s", message.c_str());
  Log_PrintInt(core::log_level::kDebug, file, line, 0, "%s", message.c_str());
  return false;
}

// Checks the record at `at` against the raw block and size decoded for it.
// Sets *walkable to whether its prev link may be followed.
bool TrackerCheckLocked(uintptr_t at, uintptr_t raw, uint64_t size, const char* file, int line, bool abort,
                        bool* walkable = nullptr) {
  const uintptr_t highest = g_memory.highest.load(std::memory_order_relaxed);
  if (walkable) *walkable = false;
  if (at > highest)
    return TrackerFail(abort, true, __FILE__, __LINE__, "Tracker invalid address <0x%p>", Ptr(at));
  const Record r = LoadRecord(at);
  bool ok = true;
  const bool nextOk = !r.next || r.next <= highest;
  const bool prevOk = !r.prev || r.prev <= highest;
  if (!nextOk)
    ok = TrackerFail(abort, true, __FILE__, __LINE__, "Tracker next invalid address <0x%p->0x%p>", Ptr(at),
                     Ptr(r.next));
  if (!prevOk)
    ok = TrackerFail(abort, false, __FILE__, __LINE__, "Tracker prev invalid address <0x%p->0x%p>", Ptr(at),
                     Ptr(r.prev));
  if (walkable) *walkable = prevOk;
  if (r.raw > highest)
    return TrackerFail(abort, true, __FILE__, __LINE__, "Tracker pointer invalid address <0x%p->0x%p>", Ptr(at),
                       Ptr(r.raw));
  if (r.next && nextOk) {
    const uintptr_t back = LoadRecord(r.next).prev;
    if (back != at)
      ok = TrackerFail(abort, true, file, line, "Tracker next invalid link <0x%p->0x%p->0x%p>", Ptr(at), Ptr(r.next),
                       Ptr(back));
  }
  if (r.prev && prevOk) {
    const uintptr_t forward = LoadRecord(r.prev).next;
    if (forward != at)
      ok = TrackerFail(abort, true, file, line, "Tracker prev invalid link <0x%p->0x%p->0x%p>", Ptr(at), Ptr(r.prev),
                       Ptr(forward));
  }
  if (r.size != size || r.raw != raw)
    ok = TrackerFail(abort, true, file, line, "Memory tracking mismatch (%zu / %zu) [0x%p / 0x%p]",
                     static_cast<size_t>(r.size), static_cast<size_t>(size), Ptr(r.raw), Ptr(raw));
  return ok;
}

// The full heap walk of Memory_Check; aborts on any damage.
int CheckHeapLocked() {
  int records = 0, failed = 0;
  for (uintptr_t at = g_memory.head; at;) {
    bool walkable = false;
    const uintptr_t highest = g_memory.highest.load(std::memory_order_relaxed);
    if (at > highest) {
      TrackerCheckLocked(at, 0, 0, __FILE__, __LINE__, false, &walkable);
      ++records, ++failed;
      break;
    }
    const Record r = LoadRecord(at);
    bool ok;
    if (r.raw > highest || r.raw == 0) {
      ok = TrackerCheckLocked(at, 0, 0, FileText(r.file), r.line, false, &walkable);
    } else {
      const size_t maximum = MaxSize(r.raw, kRecordSize);
      const uint64_t size = DecodeSize(r.raw, maximum, true);
      // The record must sit right after the back guard of its own block.
      const uintptr_t raw = at - kOverhead - size;
      ok = TrackerCheckLocked(at, raw, size, FileText(r.file), r.line, false, &walkable);
      ok = SentinelCheck(r.raw, maximum, false, true) && ok;
    }
    ++records;
    if (!ok) ++failed;
    if (!walkable) break;
    at = r.prev;
  }
  if (failed) {
    DumpListLocked(nullptr);
    Debug_AbortInt(__FILE__, __LINE__, "Failure in internal memory check (%d blocks failed)", failed);
  }
  // Without accounting the live count means nothing.
  const int32_t live = g_memory.blocks.load(std::memory_order_relaxed);
  if (g_memory.initialized.load(std::memory_order_relaxed) && live != records)
    Debug_AbortInt(__FILE__, __LINE__, "Check mismatch of allocation count (%d != %d)", live, records);
  return records;
}

bool HeapTest() { return (Debug_Flags() & core::debug_flags::kMemoryTest) != 0; }

void* TrackingAlloc(size_t size, size_t, int flags, const char* file, int line, const void* tag) {
  if (size == 0) Debug_AbortInt(__FILE__, __LINE__, "Invalid memory size (%zu)", size);
  // Counted under the lock together with the list, so a concurrent check
  // always sees the count and the list agree.
  auto* block = static_cast<uint8_t*>(CoreAllocImpl(size, kRecordSize, flags, file, line, false));
  const uintptr_t raw = Addr(block) - kFront;
  const uintptr_t at = raw + kOverhead + size;
  Record r{file, line, size, raw, 0, 0, tag};
  {
    std::unique_lock guard(g_memory.lock);
    if (HeapTest()) CheckHeapLocked();
    r.prev = g_memory.head;
    StoreRecord(at, r);
    if (r.prev) {
      Record older = LoadRecord(r.prev);
      older.next = at;
      StoreRecord(r.prev, older);
    }
    g_memory.head = at;
    const uintptr_t end = Addr(block) + size + kOverhead;
    if (end > g_memory.highest.load(std::memory_order_relaxed))
      g_memory.highest.store(end, std::memory_order_relaxed);
    Account(1, static_cast<int64_t>(malloc_usable_size(Ptr(raw))));
  }
  return block;
}

void TrackingFree(void* block, size_t, const char* file, int line) {
  if (!block) return;
  {
    std::unique_lock guard(g_memory.lock);
    if (HeapTest()) CheckHeapLocked();
    const uintptr_t raw = Addr(block) - kFront;
    const uint64_t size = DecodeSize(raw, MaxSize(raw, kRecordSize), true);
    const uintptr_t at = raw + kOverhead + size;
    TrackerCheckLocked(at, raw, size, file, line, true);
    Record r = LoadRecord(at);
    if (r.next) {
      Record newer = LoadRecord(r.next);
      newer.prev = r.prev;
      StoreRecord(r.next, newer);
    }
    if (r.prev) {
      Record older = LoadRecord(r.prev);
      older.next = r.next;
      StoreRecord(r.prev, older);
    }
    if (g_memory.head == at) g_memory.head = r.prev ? r.prev : r.next;
    r.size = kFreedSize;
    r.next = r.prev = 0;
    StoreRecord(at, r);
    Account(-1, -static_cast<int64_t>(malloc_usable_size(Ptr(raw))));
  }
  // The block is off the list: its guards are checked and it is released
  // without the lock, so a memory-report line may allocate.
  CoreFreeImpl(block, kRecordSize, file, line, true, false);
}

}  // namespace

namespace core {
MemoryAllocHook g_alloc = PlainAlloc;
MemoryFreeHook g_free = PlainFree;
}  // namespace core
using core::g_alloc;
using core::g_free;

void* Memory_AllocInt(size_t size, int flags, const char* file, int line, const void* tag) {
  return g_alloc(size, 0, flags, file, line, tag);
}

void Memory_FreeInt(void* block, const char* file, int line) { g_free(block, 0, file, line); }

// ---- kept blocks ---------------------------------------------------------------------

namespace {

constexpr int kCachedSizes = 4;
// Enough for the trees a burst of work makes before it releases them.
constexpr uint32_t kCachedBlocks = 512;
// Lists of blocks from the system allocator are told apart by this bit.
constexpr size_t kSystemList = size_t{1} << 63;

// What a waiting block holds in its data.
struct CachedBlock {
  CachedBlock* next;
  size_t usable;  // core blocks: the system size of the raw block
};

struct CachedList {
  size_t key;  // the size, with kSystemList for system blocks; 0: unclaimed
  CachedBlock* head;
  uint32_t count;
};

// Plain data, so that every access is a direct one; the drain below frees
// what is left when the thread ends.
struct BlockCache {
  CachedList lists[kCachedSizes];
  bool armed;   // the drain is registered for this thread
  bool closed;  // the thread is ending: blocks take the ordinary way
};
thread_local BlockCache t_blocks;

void DrainBlocks() {
  t_blocks.closed = true;
  for (CachedList& list : t_blocks.lists) {
    const bool system = list.key & kSystemList;
    while (CachedBlock* b = list.head) {
      list.head = b->next;
      // Core blocks were taken off the counts when they came in.
      std::free(system ? static_cast<void*>(b) : reinterpret_cast<uint8_t*>(b) - kFront);
    }
    list.count = 0;
  }
}

struct BlockDrain {
  ~BlockDrain() {
    if (armed) DrainBlocks();
  }
  // Registers the destructor: the first use of the object does.
  void Arm() { armed = true; }
  bool armed = false;
};
thread_local BlockDrain t_drain;

// A kept block of the list for key, or null.
CachedBlock* TakeKept(size_t key) {
  for (CachedList& list : t_blocks.lists) {
    if (list.key != key || !list.head) continue;
    CachedBlock* b = list.head;
    list.head = b->next;
    --list.count;
    return b;
  }
  return nullptr;
}

// The list for key when it has room (claimed on first use), or null.
CachedList* KeepList(size_t key) {
  CachedList* list = nullptr;
  for (CachedList& l : t_blocks.lists) {
    if (l.key == key) {
      list = &l;
      break;
    }
    if (!l.key && !list) list = &l;
  }
  if (!list || list->count >= kCachedBlocks) return nullptr;
  if (!t_blocks.armed) {
    t_blocks.armed = true;
    t_drain.Arm();
  }
  list->key = key;
  return list;
}

void Keep(CachedList* list, void* block, size_t usable) {
  auto* b = static_cast<CachedBlock*>(block);
  b->next = list->head;
  b->usable = usable;
  list->head = b;
  ++list->count;
}

bool Caching() { return !t_blocks.closed && !Reporting(); }

// Whether the size code and guards of the core block at raw are those of a
// block of size bytes there, as CoreAllocImpl wrote them.
bool GuardsIntact(uintptr_t raw, size_t size) {
  uint8_t code[8];
  MakeSizeCode(raw, size, code);
  uint8_t guard[kGuardBytes];
  MakeGuard(raw, code, guard);
  const auto* bytes = static_cast<const uint8_t*>(Ptr(raw));
  return std::memcmp(bytes, code, 8) == 0 && std::memcmp(bytes + 8, guard + 8, kFrontGuardBytes) == 0 &&
         std::memcmp(bytes + kFront + size, guard, kGuardBytes) == 0;
}

}  // namespace

namespace core {

void* AllocHandleBlock(size_t size) {
  if (g_alloc == CoreAlloc && Caching()) {
    if (CachedBlock* b = TakeKept(size)) {
      Account(1, static_cast<int64_t>(b->usable));
      return b;
    }
  }
  return Memory_AllocInt(size, 0, __FILE__, __LINE__, __builtin_return_address(0));
}

void FreeHandleBlock(void* block, size_t size) {
  if (!block) return;
  if (g_free == CoreFree && size >= sizeof(CachedBlock) && Caching()) {
    if (CachedList* list = KeepList(size)) {
      const uintptr_t raw = Addr(block) - kFront;
      const size_t usable = malloc_usable_size(Ptr(raw));
      if (!GuardsIntact(raw, size)) {
        // Aborts on damage; a block of another size goes the ordinary way.
        SentinelCheck(raw, usable > kOverhead ? usable - kOverhead : 0, true, false);
        Memory_FreeInt(block, __FILE__, __LINE__);
        return;
      }
      Account(-1, -static_cast<int64_t>(usable));
      Keep(list, block, usable);
      return;
    }
  }
  Memory_FreeInt(block, __FILE__, __LINE__);
}

void* AllocRecordBlock(size_t size) {
#ifndef KL_PLAIN_ALLOCATOR
  if (!t_blocks.closed) {
    if (CachedBlock* b = TakeKept(size | kSystemList)) return b;
  }
#endif
  void* block = std::malloc(size);
  if (!block) throw std::bad_alloc();
  return block;
}

void FreeRecordBlock(void* block, size_t size) {
  if (!block) return;
#ifndef KL_PLAIN_ALLOCATOR
  if (size >= sizeof(CachedBlock) && !t_blocks.closed) {
    if (CachedList* list = KeepList(size | kSystemList)) {
      Keep(list, block, 0);
      return;
    }
  }
#endif
  std::free(block);
}

}  // namespace core

bool Memory_Check(const char* label) {
  if (g_kind.load() != MemoryAllocator::kTracking) {
    core::LogDebug("Memory tracking was not enabled");
    return false;
  }
  const bool labelled = label && *label;
  if (labelled) core::LogDebug("Checking memory at %s...", label);
  int records;
  {
    std::shared_lock guard(g_memory.lock);
    records = CheckHeapLocked();
  }
  if (labelled) core::LogDebug("All memory appears to be correct (%d allocs verified).", records);
  return true;
}

bool Memory_FindPattern(const void* data, int32_t length, const void* pattern, int32_t patternLength,
                        const void** out) {
  core::CheckPointer(data);
  core::CheckPointer(pattern);
  core::CheckPointer(out);
  *out = nullptr;
  if (length <= 0 || patternLength <= 0) return false;
  const auto* d = static_cast<const uint8_t*>(data);
  const auto* p = static_cast<const uint8_t*>(pattern);
  for (int32_t start = 0; start < length; ++start) {
    int32_t i = 0;
    while (i < patternLength && start + i < length && d[start + i] == p[i]) ++i;
    if (i == patternLength) {
      *out = d + start;
      return true;
    }
    if (start + i == length) return false;  // ran off the end: no later start fits either
  }
  return false;
}

bool Memory_FindByte(const void* data, size_t length, uint8_t byte, const void** out) {
  core::CheckPointer(data);
  core::CheckPointer(out);
  *out = std::memchr(data, byte, length);
  return *out != nullptr;
}

bool Memory_FindLastByte(const void* data, int32_t count, uint8_t byte, const void** out) {
  core::CheckPointer(data);
  core::CheckPointer(out);
  *out = nullptr;
  if (count <= 0) return false;
  *out = memrchr(data, byte, static_cast<size_t>(count));
  return *out != nullptr;
}

bool Memory_CryptFill(void* buffer, size_t length) {
  if (length) core::CheckPointer(buffer);
  size_t filled = 0;
  while (filled < length) {
    const ssize_t n = getrandom(static_cast<uint8_t*>(buffer) + filled, length - filled, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0)
      Debug_AbortInt(__FILE__, __LINE__, "Assertion failed (%s) Crypt unable to fill buffer (%zu:%zu)", "size > 0",
                     length, filled);
    filled += static_cast<size_t>(n);
  }
  return true;
}

void Memory_Install(MemoryAllocator allocator) {
#ifdef KL_PLAIN_ALLOCATOR
  // Sanitizer builds: guards and records would hide blocks from the sanitizer.
  allocator = MemoryAllocator::kPlain;
#endif
  switch (allocator) {
    case MemoryAllocator::kPlain:
      g_alloc = PlainAlloc;
      g_free = PlainFree;
      break;
    case MemoryAllocator::kCore:
      g_alloc = CoreAlloc;
      g_free = CoreFree;
      break;
    case MemoryAllocator::kTracking:
      g_alloc = TrackingAlloc;
      g_free = TrackingFree;
      break;
  }
  g_kind.store(allocator);
}

MemoryAllocator Memory_GetAllocator() { return g_kind.load(); }

bool Memory_IsAccounting() { return g_memory.initialized.load(); }

void Memory_SetAccounting(bool on) {
  // A new accounting period starts from zero, so an earlier period's leaks
  // are not reported again.
  if (on && !g_memory.initialized.load()) {
    g_memory.blocks.store(0);
    g_memory.bytes.store(0);
  }
  g_memory.initialized.store(on);
}

int32_t Memory_GetBlockCount() { return g_memory.blocks.load(); }
int64_t Memory_GetByteCount() { return g_memory.bytes.load(); }

void Memory_DumpTracking() {
  std::vector<std::string> lines;
  {
    std::shared_lock guard(g_memory.lock);
    DumpListLocked(&lines);
  }
  for (const std::string& line : lines) Log_PrintInt(core::log_level::kDebug, __FILE__, __LINE__, 0, "%s", line.c_str());
}

namespace core {
void* MemoryTrackable::operator new(size_t size) {
  return Memory_AllocInt(size, 0, __FILE__, __LINE__, __builtin_return_address(0));
}
void MemoryTrackable::operator delete(void* block) noexcept { Memory_FreeInt(block, __FILE__, __LINE__); }
}  // namespace core
