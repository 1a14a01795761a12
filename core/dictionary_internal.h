#pragma once
// Internal records of the Dictionary, shared by its source files: the tree
// (dictionary.cpp), lookups and paths (dictionary_paths.cpp), and merge,
// sync and change callbacks (dictionary_merge.cpp).

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/callback.h"
#include "core/class.h"
#include "core/debug.h"
#include "core/dictionary.h"
#include "core/log.h"
#include "core/str.h"

namespace core::dictionary_internal {

using namespace core::dictionary_kind;

constexpr uint8_t kKindMask = 0x07;
constexpr uint8_t kViewBit = 0x08;  // a copy of the value is out (TreePool::View)
constexpr uint8_t kPrivateBit = 0x40;
constexpr uint8_t kBooleanBit = 0x80;

// Containers at least this large get a hash index for key lookups.
constexpr int32_t kIndexThreshold = 16;
constexpr size_t kPathBufferSize = 4096;
constexpr size_t kComponentSize = 128;
// Path resolution recursion guard (predicates stay in one container).
constexpr int kMaxPathDepth = 1024;

enum Slot { kRemoveSlot = 0, kKeySlot = 1, kValueSlot = 2 };

using CompareFunction = bool (*)(const char*, const char*);

struct Container;

const std::optional<std::string>& NoString();

using Text = std::optional<std::string>;

class TreePool;

#ifdef KL_PLAIN_ALLOCATOR
// Sanitizer builds keep whole pointers: the leak checker follows only those.
template <typename T>
class Ptr48 {
 public:
  Ptr48() = default;
  Ptr48(T* p) : p_(p) {}  // NOLINT: stands for a plain pointer
  operator T*() const { return p_; }  // NOLINT
  T* operator->() const { return p_; }
  T* Get() const { return p_; }

 private:
  T* p_ = nullptr;
};
#else
// A pointer in six bytes, for the links of items: user-space addresses on
// x86-64 and arm64 fit in 48 bits, and a loaded document has tens of
// millions of items.
template <typename T>
class Ptr48 {
 public:
  Ptr48() = default;
  Ptr48(T* p) { Set(p); }  // NOLINT: stands for a plain pointer
  Ptr48(const Ptr48&) = default;
  Ptr48& operator=(const Ptr48&) = default;
  Ptr48& operator=(T* p) {
    Set(p);
    return *this;
  }
  operator T*() const { return Get(); }  // NOLINT
  T* operator->() const { return Get(); }
  T* Get() const {
    uint32_t low;
    uint16_t high;
    std::memcpy(&low, bytes_, 4);
    std::memcpy(&high, bytes_ + 4, 2);
    return reinterpret_cast<T*>(static_cast<uintptr_t>(low) | (static_cast<uintptr_t>(high) << 32));
  }

 private:
  void Set(T* p) {
    const uintptr_t v = reinterpret_cast<uintptr_t>(p);
    if (v >> 48) [[unlikely]]
      Debug_AbortInt(__FILE__, __LINE__, "Address beyond 48 bits");
    const uint32_t low = static_cast<uint32_t>(v);
    const uint16_t high = static_cast<uint16_t>(v >> 32);
    std::memcpy(bytes_, &low, 4);
    std::memcpy(bytes_ + 4, &high, 2);
  }
  unsigned char bytes_[6] = {};
};
#endif

// A key as the tree keeps it: one record per distinct key text, shared by
// every item that holds it (documents repeat the same few names millions of
// times). It is the text Dictionary_ItemGetKey hands out by reference.
struct KeyRecord {
  Text text;
  uint64_t hash = 0;
  uint32_t refs = 0;
  // Printable ASCII without a quote or a backslash: a writer copies it as
  // it is.
  bool plain = false;
  // One of the process's shared keys (ShareKeys): no tree owns or counts
  // it, and it is never freed.
  bool shared = false;
  void Ref() {
    if (!shared) ++refs;
  }
};

// The record of a shared key with this text, or null; the second form for a
// text whose hash (HashKey) is known.
KeyRecord* FindSharedKey(const char* key, size_t length);
KeyRecord* FindSharedKey(const char* key, size_t length, uint64_t hash);
uint64_t HashKey(const char* key, size_t length);
bool HaveSharedKeys();
// Makes keys process-wide: their records are shared by every tree.
void ShareKeys(std::initializer_list<std::string_view> keys);

// An optional key: a counted reference to a record of the tree's key table.
class KeyField {
 public:
  KeyField() = default;
  KeyField(const KeyField&) = delete;
  KeyField& operator=(const KeyField&) = delete;
  explicit operator bool() const { return record_ != nullptr; }
  bool has_value() const { return record_ != nullptr; }
  const std::string& operator*() const { return *record_->text; }
  const std::string* operator->() const { return &*record_->text; }
  inline void reset(TreePool& pool);
  inline void emplace(TreePool& pool, const char* key, size_t length);
  // For an item without a key: takes over a reference to a record of its
  // tree.
  void adopt(KeyRecord* record) { record_ = record; }
  const Text& ref() const { return record_ ? record_->text : NoString(); }
  Text copy() const { return record_ ? record_->text : std::nullopt; }
  // The shared record: one per distinct key text of a tree.
  const KeyRecord* record() const { return record_; }

 private:
  Ptr48<KeyRecord> record_;
};

// Copies up to 32 bytes in a few fixed-size moves that stay within them.
__attribute__((always_inline)) inline void CopyShort(char* to, const char* from, size_t n) {
  if (n >= 16) {
    std::memcpy(to, from, 16);
    std::memcpy(to + n - 16, from + n - 16, 16);
  } else if (n >= 8) {
    std::memcpy(to, from, 8);
    std::memcpy(to + n - 8, from + n - 8, 8);
  } else if (n >= 4) {
    std::memcpy(to, from, 4);
    std::memcpy(to + n - 4, from + n - 4, 4);
  } else if (n) {
    to[0] = from[0];
    to[n / 2] = from[n / 2];
    to[n - 1] = from[n - 1];
  }
}

// The value text of an item (never empty when present): up to 14 bytes in
// the item itself, longer texts in a block of the tree's pool. It is always
// followed by a NUL.
class ValueField {
 public:
  static constexpr size_t kInline = 14;

  // Left as it is, for the storage an item shares with its child list: the
  // owner calls Clear.
  ValueField() = default;
  struct Empty {};
  constexpr explicit ValueField(Empty) : buf_(), tag_(kNone) {}
  ValueField(const ValueField&) = delete;
  ValueField& operator=(const ValueField&) = delete;
  // Starts the field without a text.
  void Clear() {
    buf_[0] = 0;
    tag_ = kNone;
  }
  explicit operator bool() const { return tag_ != kNone; }
  size_t size() const {
    if (tag_ <= kInline) return tag_;
    uint32_t n;
    std::memcpy(&n, buf_ + sizeof(char*), sizeof(n));
    return n;
  }
  const char* c_str() const {
    if (tag_ <= kInline) return buf_;
    char* p;
    std::memcpy(&p, buf_, sizeof(p));
    return p;
  }
  std::string_view view() const { return *this ? std::string_view(c_str(), size()) : std::string_view(); }
  std::string str() const { return std::string(view()); }
  Text copy() const { return *this ? Text(std::in_place, c_str(), size()) : std::nullopt; }
  bool Equals(const char* bytes, size_t length) const {
    return *this && size() == length && std::memcmp(c_str(), bytes, length) == 0;
  }
  inline void reset(TreePool& pool);
  // For a tree that goes whole: gives back only a block the pool does not
  // hold.
  inline void Drop();
  // An empty text leaves the field without one.
  inline void assign(TreePool& pool, const char* bytes, size_t length);
  // The same for a field that has no text.
  inline void Init(TreePool& pool, const char* bytes, size_t length);

 private:
  static constexpr uint8_t kNone = 0xFF;
  static constexpr uint8_t kOutside = 0xFE;
  uint8_t SizeClass() const { return static_cast<uint8_t>(buf_[sizeof(char*) + sizeof(uint32_t)]); }
  // A block holding a copy of the text, and the field pointing at it.
  static inline char* Place(TreePool& pool, const char* bytes, size_t length, uint8_t* cls);
  inline void SetOutside(char* block, size_t length, uint8_t cls);

  // Inline: the text and its NUL. Outside: the block, the size, the block's
  // size class.
  char buf_[kInline + 1];
  uint8_t tag_;
};
static_assert(sizeof(ValueField) == 16);

// The child list of a List or Dictionary item. The child's container handle
// is made on first use only: a loaded document has millions of containers
// that no caller ever asks for. Until then the list starts here (the reader
// that fills it knows its last item), and link names the container the item
// is in, to make the handles above it when one is asked for; afterwards the
// handle holds the list and link is the handle.
struct Node {
  struct Item* first;
  void* link;
};

// Item::node_bits.
constexpr uint8_t kHandleBit = 0x01;  // node.link is the child's handle
constexpr uint8_t kInItemBit = 0x02;  // node.link is the item whose list holds this one
// The options the child container takes from its parent when it is made.
constexpr uint8_t kFoldBit = 0x04;
constexpr uint8_t kNoPrivateBit = 0x08;
constexpr uint8_t kNoDuplicatesBit = 0x10;
constexpr uint8_t kOptionBits = kFoldBit | kNoPrivateBit | kNoDuplicatesBit;

struct Item {
  Item() { value.Clear(); }
  uint32_t class_id = kDictionaryItemClassId;
  uint8_t type = 0;
  uint8_t node_bits = 0;
  KeyField key;
  Ptr48<Item> prev;
  Ptr48<Item> next;
  // Scalars hold their text; List and Dictionary items their child list.
  union {
    ValueField value;
    Node node;
  };
};
#ifndef KL_PLAIN_ALLOCATOR
static_assert(sizeof(Item) == 40);
#endif

inline int KindOf(const Item* it) { return it->type & kKindMask; }
inline bool IsContainerKind(int kind) { return kind == kList || kind == kDictionary; }
inline bool HasChild(const Item* it) { return IsContainerKind(KindOf(it)); }

// The records of one tree (items, keys, child containers, value texts) are
// cut from the chunks of one arena: loading a large document makes millions
// of them, and one allocation each would dominate the load. Most trees are
// small (arguments, status reports, notification payloads): their records
// fit in the arena's own first bytes; each chunk after that is twice as
// large as the one before. Chunks of 2 MB and more are mapped on their own
// and made resident 2 MB at a time (end_ is where the prepared part of the
// newest ends): a large document's tree touches hundreds of megabytes, and a
// fault for every 4 KB page of it took a third of the load. Released mapped
// chunks are kept for the next trees, up to a bound (dictionary_arena.cpp);
// a kept chunk holds what its last tree left there.
struct MappedChunk {
  char* start;
  size_t bytes;
  // Where its resident pages end.
  char* resident;
};
// A chunk of bytes (a multiple of 2 MB), a kept one of that size when there
// is one.
MappedChunk TakeChunk(size_t bytes);
// Keeps the chunk for a later TakeChunk, or gives it back to the system.
void GiveChunk(char* start, size_t bytes, char* resident);
// Writes byte over the resident part of every kept chunk; answers how many
// bytes that was (tests: no record may count on memory it did not write).
size_t FillKeptChunks(unsigned char byte);
// Makes the pages of a mapped chunk from from on resident, in steps, up to
// at least until (at most end); answers where they end.
char* PrepareStep(char* from, char* end, char* until);

class Arena {
 public:
  Arena() : next_(first_), end_(first_ + sizeof(first_)) {}
  Arena(const Arena&) = delete;
  Arena& operator=(const Arena&) = delete;
  ~Arena() {
    if (chunks_ && chunks_->mapped_steps) chunks_->SetResident(end_);
    while (chunks_) {
      Chunk* next = chunks_->next;
      if (chunks_->mapped_steps)
        GiveChunk(chunks_->Start(), chunks_->mapped_steps * kMappedChunk, chunks_->Resident());
      else
        std::free(chunks_);
      chunks_ = next;
    }
  }
  // size: a multiple of 8.
  __attribute__((always_inline)) void* Get(size_t size) {
    if (size > static_cast<size_t>(end_ - next_)) Grow(size);
    char* block = next_;
    next_ += size;
    return block;
  }

 private:
  // Four items, or a key, a text and two items.
  static constexpr size_t kInline = 160;
  static constexpr size_t kFirstChunk = 512;
  // Chunks from this size on are mapped.
  static constexpr size_t kMappedChunk = size_t{2} << 20;
  static constexpr size_t kLargestChunk = size_t{64} << 20;
  static constexpr size_t kPage = 4096;
  // Chunks are chained through a header that keeps the blocks 16-aligned.
  struct alignas(16) Chunk {
    Chunk* next;
    // The size of a mapped chunk in kMappedChunk (0: from malloc).
    uint32_t mapped_steps;
    // Where its resident pages end, once it is no longer the newest.
    uint32_t resident_pages;
    char* Start() { return reinterpret_cast<char*>(this); }
    char* MappedEnd() { return Start() + mapped_steps * kMappedChunk; }
    char* Resident() { return Start() + resident_pages * kPage; }
    void SetResident(char* end) { resident_pages = static_cast<uint32_t>((end - Start()) / kPage); }
  };
  static_assert(sizeof(Chunk) == 16);

  __attribute__((noinline)) void Grow(size_t need) {
    if (chunks_ && chunks_->mapped_steps) {
      // The next step of a mapped chunk, when it has room for this block.
      if (need <= static_cast<size_t>(chunks_->MappedEnd() - next_)) {
        end_ = PrepareStep(end_, chunks_->MappedEnd(), next_ + need);
        return;
      }
      chunks_->SetResident(end_);
    }
    chunk_size_ = chunk_size_ ? std::min(chunk_size_ * 2, kLargestChunk) : kFirstChunk;
    Chunk* chunk;
    if (chunk_size_ >= kMappedChunk) {
      const size_t total = (sizeof(Chunk) + std::max(chunk_size_, need) + kMappedChunk - 1) & ~(kMappedChunk - 1);
      const MappedChunk mapped = TakeChunk(total);
      chunk = reinterpret_cast<Chunk*>(mapped.start);
      chunk->mapped_steps = static_cast<uint32_t>(mapped.bytes / kMappedChunk);
      next_ = reinterpret_cast<char*>(chunk + 1);
      end_ = mapped.resident >= next_ + need ? mapped.resident
                                              : PrepareStep(mapped.resident, chunk->MappedEnd(), next_ + need);
    } else {
      const size_t bytes = std::max(chunk_size_, need);
      chunk = static_cast<Chunk*>(std::malloc(sizeof(Chunk) + bytes));
      if (!chunk) throw std::bad_alloc();
      chunk->mapped_steps = 0;
      next_ = reinterpret_cast<char*>(chunk + 1);
      end_ = next_ + bytes;
    }
    chunk->next = chunks_;
    chunks_ = chunk;
  }

  // The unused part of the newest chunk (first_ until the first is made).
  char* next_;
  char* end_;
  Chunk* chunks_ = nullptr;
  size_t chunk_size_ = 0;
  alignas(16) char first_[kInline];
};

// Blocks of Size bytes from the arena, and those given back for reuse.
template <size_t Size>
class BlockPool {
 public:
  static constexpr size_t kSize = (Size + 7) & ~size_t{7};
  BlockPool() = default;
  BlockPool(const BlockPool&) = delete;
  BlockPool& operator=(const BlockPool&) = delete;
  __attribute__((always_inline)) void* Get(Arena& arena) {
    if (free_) {
      void* block = free_;
      free_ = *static_cast<void**>(free_);
      return block;
    }
    return arena.Get(kSize);
  }
  void Put(void* block) {
    *static_cast<void**>(block) = free_;
    free_ = block;
  }

 private:
  void* free_ = nullptr;
};

struct Extra;

// The function table every container points at (dictionary_vtbl.cpp).
extern const struct DictionaryVtbl kVtblTable;

struct Container {
  ClassStruct header;
  const void* vtbl;  // right after the header in every container
  Container* parent;
  Item* parent_item;
  Item* first;
  Item* last;
  int32_t count;
  uint8_t private_keys;
  uint8_t allow_duplicates;
  CompareFunction compare;
  const char* log_id;
  Container* root;
  Extra* extra;
};

// Up to eight bytes as one word, read without going past them.
inline uint64_t LoadShort(const char* p, size_t n) {
  if (n >= 4) {
    uint32_t low, high;
    std::memcpy(&low, p, 4);
    std::memcpy(&high, p + n - 4, 4);
    return low | (uint64_t{high} << 32);
  }
  if (n == 0) return 0;
  const auto* b = reinterpret_cast<const unsigned char*>(p);
  return b[0] | (uint64_t{b[n / 2]} << 8) | (uint64_t{b[n - 1]} << 16);
}

inline bool SameBytes(const char* a, const char* b, size_t n) {
  if (n <= 8) return LoadShort(a, n) == LoadShort(b, n);  // every byte is in the word
  return std::memcmp(a, b, n) == 0;
}

// The slot of the recent-key cache (TreePool::recent_keys_): from the length
// and the outer bytes, which tell apart the few names a document repeats.
inline size_t RecentSlot(const char* key, size_t length) {
  if (!length) return 0;
  const auto* b = reinterpret_cast<const unsigned char*>(key);
  return (length * 0x9e + b[0] * 0x3f + b[length - 1] * 0x1b + b[length / 2]) & 63;
}

// The records of one tree. Sanitizer builds allocate each on its own so that
// stale handles are caught.
class TreePool {
 public:
  TreePool();
  TreePool(const TreePool&) = delete;
  TreePool& operator=(const TreePool&) = delete;
  // Key records that items still name (a tree that goes whole: DropTree)
  // go here.
  ~TreePool();
  Item* MakeItem();
  void Destroy(Item* it);
  Container* MakeContainer();
  void Destroy(Container* c);
  // For a tree that goes whole: a record that its key and value texts left
  // already, given back with the pool (one by one where records are
  // allocated on their own).
  void Abandon(Item* it) {
#ifdef KL_PLAIN_ALLOCATOR
    delete it;
#else
    (void)it;
#endif
  }
  void Abandon(Container* c) {
#ifdef KL_PLAIN_ALLOCATOR
    delete c;
#else
    (void)c;
#endif
  }
  // Blocks for value texts of size bytes (the NUL included); the size class
  // comes back for the release.
  char* MakeText(size_t bytes, uint8_t* sizeClass) {
#ifndef KL_PLAIN_ALLOCATOR
    const size_t cls = (bytes + kTextGrain - 1) / kTextGrain;
    if (cls < kTextClasses) {
      *sizeClass = static_cast<uint8_t>(cls);
      return static_cast<char*>(TextBlock(cls));
    }
#endif
    *sizeClass = 0;
    char* block = static_cast<char*>(std::malloc(bytes));
    if (!block) throw std::bad_alloc();
    return block;
  }
  void DestroyText(char* block, [[maybe_unused]] uint8_t sizeClass) {
#ifndef KL_PLAIN_ALLOCATOR
    if (sizeClass) {
      // The lists of free blocks come with the first block given back.
      if (!texts_) texts_ = std::make_unique<TextPools>();
      *reinterpret_cast<void**>(block) = texts_->free[sizeClass];
      texts_->free[sizeClass] = block;
      return;
    }
#endif
    std::free(block);
  }
  // A copy of an item's value for the getters that hand out a reference; it
  // follows the value until the item goes.
  Text& View(const Item* it) {
    if (!views_) views_ = std::make_unique<std::unordered_map<const Item*, Text>>();
    return (*views_)[it];
  }
  void DropView(const Item* it) { views_->erase(it); }

  // The record of a key text, with one more reference.
  KeyRecord* InternKey(const char* key, size_t length) {
    if (recent_keys_) {
      KeyRecord* recent = recent_keys_[RecentSlot(key, length)];
      if (recent && recent->text->size() == length && SameBytes(recent->text->data(), key, length)) {
        recent->Ref();
        return recent;
      }
    }
    return InternKeySlow(key, length);
  }
  // The record the tree names this text by (its own or a shared one),
  // without a reference; null when it has none. *hash is the text's hash
  // when the search computed it, else 0; AddKey takes it back.
  KeyRecord* FindKeyRecord(const char* key, size_t length, uint64_t* hash);
  // A new record of the tree, with one reference, for a text that
  // FindKeyRecord found no record for.
  KeyRecord* AddKey(const char* key, size_t length, uint64_t hash);
  void ReleaseKey(KeyRecord* record) {
    if (!record->shared && --record->refs == 0) DropKey(record);
  }
  // Whether the tree has made key records of its own.
  bool HasOwnKeys() const { return key_table_ != nullptr; }

 private:
  static constexpr size_t kTextGrain = 8;
  static constexpr size_t kTextClasses = 33;  // blocks up to 256 bytes
  static constexpr size_t kRecentKeys = 64;
  // Keys set before the recent-key cache is made: small trees never need it.
  static constexpr uint32_t kUncachedKeys = 32;
#ifndef KL_PLAIN_ALLOCATOR
  Arena arena_;
  BlockPool<sizeof(Item)> items_;
  BlockPool<sizeof(Container)> containers_;
  BlockPool<sizeof(KeyRecord)> keys_;
  // Value texts given back, by size class; made when the first one is.
  struct TextPools {
    void* free[kTextClasses] = {};
  };
  std::unique_ptr<TextPools> texts_;
  void* TextBlock(size_t cls) {
    if (texts_) {
      if (void* block = texts_->free[cls]) {
        texts_->free[cls] = *static_cast<void**>(block);
        return block;
      }
    }
    return arena_.Get(cls * kTextGrain);
  }
#endif
  std::unique_ptr<std::unordered_map<const Item*, Text>> views_;
  // The tree's own key records: up to kLinearKeys of them in a block of
  // the arena (first for kFirstKeys, most small trees own no more), searched
  // in order; then open addressing by hash over SlotCount() slots (a power
  // of two, at most half full) in a block of their own. Many small trees
  // hold only shared keys and have neither.
  static constexpr uint8_t kFirstKeys = 2;
  static constexpr uint8_t kLinearKeys = 8;
  KeyRecord** key_table_ = nullptr;
  uint32_t key_count_ = 0;
  uint8_t linear_size_ = 0;  // the size of the linear block
  uint8_t slot_bits_ = 0;    // log2 of the slots; 0: the linear block
  // Keys set before the recent-key cache is made, up to kUncachedKeys.
  uint8_t interned_ = 0;
  size_t SlotCount() const { return slot_bits_ ? size_t{1} << slot_bits_ : 0; }
  // The records found last, by RecentSlot (kRecentKeys of them): most keys
  // of a document are one of a few names. Made once the tree has set
  // kUncachedKeys keys.
  std::unique_ptr<KeyRecord*[]> recent_keys_;

  KeyRecord* InternKeySlow(const char* key, size_t length);
  KeyRecord* NewKeyRecord(const char* key, size_t length, uint64_t hash);
  void FreeKeyRecord(KeyRecord* record);
  void DropKey(KeyRecord* record);
  void GrowKeys();
  // Blocks of key slots.
  KeyRecord** MakeKeyBlock(size_t slots, bool linear);
  void FreeKeyBlock(KeyRecord** block);
};

inline void ValueField::reset(TreePool& pool) {
  if (tag_ == kOutside) {
    char* p;
    std::memcpy(&p, buf_, sizeof(p));
    pool.DestroyText(p, SizeClass());
  }
  tag_ = kNone;
  buf_[0] = 0;
}

inline void ValueField::Drop() {
  if (tag_ == kOutside && SizeClass() == 0) {
    char* p;
    std::memcpy(&p, buf_, sizeof(p));
    std::free(p);
  }
}

inline void ValueField::assign(TreePool& pool, const char* bytes, size_t length) {
  if (length == 0) {
    reset(pool);
    return;
  }
  if (length <= kInline) {
    // The new text may be a part of the old one.
    char copy[kInline];
    CopyShort(copy, bytes, length);
    reset(pool);
    CopyShort(buf_, copy, length);
    buf_[length] = 0;
    tag_ = static_cast<uint8_t>(length);
    return;
  }
  // Copied before the old block goes, for the same reason.
  uint8_t cls = 0;
  char* block = Place(pool, bytes, length, &cls);
  reset(pool);
  SetOutside(block, length, cls);
}

__attribute__((always_inline)) inline void ValueField::Init(TreePool& pool, const char* bytes, size_t length) {
  if (length == 0) return;
  if (length <= kInline) {
    CopyShort(buf_, bytes, length);
    buf_[length] = 0;
    tag_ = static_cast<uint8_t>(length);
    return;
  }
  uint8_t cls = 0;
  char* block = Place(pool, bytes, length, &cls);
  SetOutside(block, length, cls);
}

inline char* ValueField::Place(TreePool& pool, const char* bytes, size_t length, uint8_t* cls) {
  char* block = pool.MakeText(length + 1, cls);
  std::memcpy(block, bytes, length);
  block[length] = 0;
  return block;
}

inline void ValueField::SetOutside(char* block, size_t length, uint8_t cls) {
  const uint32_t n = static_cast<uint32_t>(length);
  std::memcpy(buf_, &block, sizeof(block));
  std::memcpy(buf_ + sizeof(char*), &n, sizeof(n));
  buf_[sizeof(char*) + sizeof(n)] = static_cast<char>(cls);
  tag_ = kOutside;
}

inline void KeyField::reset(TreePool& pool) {
  if (!record_) return;
  pool.ReleaseKey(record_);
  record_ = nullptr;
}

__attribute__((always_inline)) inline void KeyField::emplace(TreePool& pool, const char* key, size_t length) {
  // The new key first: the text may be the old key's own.
  KeyRecord* record = pool.InternKey(key, length);
  if (record_) pool.ReleaseKey(record_);
  record_ = record;
}

// Keys are matched up to their first NUL, as the compare functions do.
inline std::string_view KeyView(const std::string& key) { return std::string_view(key.c_str()); }

struct KeyHash {
  bool fold;
  size_t operator()(std::string_view text) const {
    if (fold) return core::StringCaseHash()(text);
    return std::hash<std::string_view>()(text);
  }
};
struct KeyEqual {
  bool fold;
  bool operator()(std::string_view a, std::string_view b) const {
    return fold ? core::StringCaseEqualTo()(a, b) : a == b;
  }
};
// Maps each key to the first item (in order) that holds it.
using KeyIndex = std::unordered_map<std::string_view, Item*, KeyHash, KeyEqual>;

// What most containers never need, made on first use (always on a root).
struct Extra {
  ClassPrintStruct log{};
  // The three change-callback slots (Slot), made when one is first set.
  std::unique_ptr<CallbackBase[]> callbacks;
  std::unique_ptr<KeyIndex> index;
  Item* cursor_item = nullptr;
  // On the root only: the tree's records (DeleteRoot ends them).
  TreePool* pool = nullptr;
  // A text given to the List or Dictionary item that holds this container
  // (its own storage holds the child list).
  ValueField text{ValueField::Empty{}};
  int32_t cursor_index = 0;
  // On the root only: how many callback slots are set anywhere in the tree.
  int32_t callback_slots = 0;
  bool index_duplicates = false;
};

// The callback of a slot of c, when one is set.
inline CallbackBase* SlotOf(Container* c, Slot slot);

inline Extra& X(Container* c) {
  if (!c->extra) {
    c->extra = new Extra;
    c->extra->log.verbose_level = -1;
  }
  return *c->extra;
}

inline CallbackBase* SlotOf(Container* c, Slot slot) {
  return c->extra && c->extra->callbacks ? &c->extra->callbacks[slot] : nullptr;
}

inline TreePool::TreePool() = default;

inline Item* TreePool::MakeItem() {
#ifdef KL_PLAIN_ALLOCATOR
  return new Item;
#else
  return new (items_.Get(arena_)) Item;
#endif
}

inline void TreePool::Destroy(Item* it) {
  it->key.reset(*this);
  if (!HasChild(it)) it->value.reset(*this);
  if (it->type & kViewBit) DropView(it);
#ifdef KL_PLAIN_ALLOCATOR
  delete it;
#else
  it->~Item();
  items_.Put(it);
#endif
}

inline Container* TreePool::MakeContainer() {
#ifdef KL_PLAIN_ALLOCATOR
  return new Container();
#else
  return new (containers_.Get(arena_)) Container();
#endif
}

inline void TreePool::Destroy(Container* c) {
#ifdef KL_PLAIN_ALLOCATOR
  delete c;
#else
  c->~Container();
  containers_.Put(c);
#endif
}

inline Container* C(void* handle, const std::source_location& where = std::source_location::current()) {
  core::CheckHandle(handle, kDictionaryClassId, where);
  return static_cast<Container*>(handle);
}
inline Item* I(void* item, const std::source_location& where = std::source_location::current()) {
  core::CheckClassId(item, kDictionaryItemClassId, where);
  return static_cast<Item*>(item);
}
template <typename T>
inline void SetOut(T** out, T* value) {
  if (out) *out = value;
}
inline void SetOutVoid(void** out, void* value) {
  if (out) *out = value;
}

// The tree's records, made when its first record is: an empty tree (most
// status and macro dictionaries) has none.
TreePool& MakePool(Container* root);
inline TreePool& PoolOf(Container* c) {
  Extra* x = c->root->extra;
  return x->pool ? *x->pool : MakePool(c->root);
}
inline bool HasCallbacks(Container* c) { return c->root->extra->callback_slots > 0; }

inline bool IsFresh(const Item* it) { return KindOf(it) == kUnknown && !it->value; }

// The child container's handle, made when it is first asked for (with the
// handles above it).
Container* Handle(Item* it);
inline Item* FirstChild(const Item* it) {
  if (it->node_bits & kHandleBit) return static_cast<const Container*>(it->node.link)->first;
  return it->node.first;
}
inline constexpr ValueField kNoValue{ValueField::Empty{}};

// The value text of any item; a container item's is kept by its handle.
inline const ValueField& ValueOf(const Item* it) {
  if (!HasChild(it)) return it->value;
  if (!(it->node_bits & kHandleBit)) return kNoValue;
  const Container* c = static_cast<const Container*>(it->node.link);
  return c->extra ? c->extra->text : kNoValue;
}

// The private-keys option of the list that an item holds.
inline bool ListPrivateKeys(const Item* owner) {
  if (owner->node_bits & kHandleBit) return static_cast<const Container*>(owner->node.link)->private_keys;
  return !(owner->node_bits & kNoPrivateBit);
}

// For readers: a new item after previous (first when null) in the child
// list of owner, which has no handle, as Dictionary_AppendParsedTo appends
// it, named by a record of the tree that no key rule changes, whose
// reference the item takes over (null: unnamed).
__attribute__((always_inline)) inline Item* AppendParsedItem(TreePool& pool, Item* owner, Item* previous,
                                                            KeyRecord* key, int kind, std::string_view text) {
  Item* it = pool.MakeItem();
  it->prev = previous;
  if (previous)
    previous->next = it;
  else
    owner->node.first = it;
  if (key) it->key.adopt(key);
  kind &= kKindMask;
  it->type = static_cast<uint8_t>(kind);
  if (IsContainerKind(kind)) {
    it->node = Node{nullptr, owner};
    it->node_bits = static_cast<uint8_t>(kInItemBit | (owner->node_bits & kOptionBits));
  } else if (!text.empty() && kind != kNull) {
    if (kind == kBoolean) {
      if (text[0] == 't' || text[0] == 'T') it->type |= kBooleanBit;
    } else {
      it->value.Init(pool, text.data(), text.size());
    }
  }
  return it;
}

// Shared by the source files.
void DestroyItems(Container* c);
bool TextForm(const Item* it, const char** text, int* length);
bool SetSlot(void* dictionary, Slot slot, void* user, void* function);
bool GetSlot(void* dictionary, Slot slot, void** user, void** function);
void SetKey(Container* c, Item* it, const char* key, size_t length);
void Assign(Container* c, Item* it, int kind, std::string_view text);
std::string_view TextFormSlow(const Item* it);
// TextForm as a view (empty without a text form).
inline std::string_view TextFormView(const Item* it) {
  const int kind = KindOf(it);
  // Texts of numbers and strings are their values.
  if (kind == kInt64 || kind == kFloat64) return it->value.view();
  if (kind == kString) return it->value ? it->value.view() : std::string_view("");
  return TextFormSlow(it);
}
std::string IntText(int64_t value);
std::string FloatText(double value);
Item* Link(Container* c, Item* after, const char* key, size_t keyLength);
// The same for a key record of c's tree that no key rule changes, whose
// reference the new item takes over.
Item* LinkRecord(Container* c, Item* after, KeyRecord* record);
bool InsertImpl(Container* c, Item* after, const char* key, Item** out);
void RemoveImpl(Container* c, Item* it);
Item* FindKey(Container* c, const char* key, Item* start);
Item* FindIndex(Container* c, int index, Item* start);
Item* FindBuffer(Container* c, const char* data, size_t length);
Item* FindPath(Container* c, const char* path, Container** holder = nullptr);
const char* LastSeparator(const char* path);
Container* SetterTarget(Container* c, const char* path, std::string& key);
Container* EnsurePath(Container* c, std::string_view path);
Item* EnsureKey(Container* c, const char* key);
Item* EnsureIndex(Container* c, int index);
inline bool IsPrivate(const Container* c, const Item* it) { return c->private_keys && (it->type & kPrivateBit); }
inline void SetPrivateFlag(Item* it, bool on) {
  if (on)
    it->type |= kPrivateBit;
  else
    it->type &= static_cast<uint8_t>(~kPrivateBit);
}
int32_t IndexOf(Container* c, Item* target);
bool ChildOf(Item* it, int kind, void** child);
bool CopyText(std::string_view text, char* buffer, int size);
// A merge into an empty container of a tree without callbacks, done as a
// copy when the result is the same; false (nothing done) when it is not.
bool CloneInto(Container* d, Container* s, Item* start, int flags);
KeyRecord* CopyKey(TreePool& pool, const Item* si);
// Copies the child list of source into the empty child list of owner, which
// has no handle, in a tree without callbacks.
void CloneChildren(TreePool& pool, Item* owner, Item* source, int flags);
void MergeAtImpl(Container* d, Container* s, Item* start, int flags);

}  // namespace core::dictionary_internal
