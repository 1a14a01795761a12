#pragma once
// Internal records of the Dictionary, shared by its source files: the tree
// (dictionary.cpp), lookups and paths (dictionary_paths.cpp), and merge,
// sync and change callbacks (dictionary_merge.cpp).

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/callback.h"
#include "core/class.h"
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

// An optional key kept behind a pointer to a record of the tree's pool: most
// items of large documents are list entries without one.
class KeyField {
 public:
  KeyField() = default;
  KeyField(const KeyField&) = delete;
  KeyField& operator=(const KeyField&) = delete;
  explicit operator bool() const { return text_ != nullptr; }
  bool has_value() const { return text_ != nullptr; }
  const std::string& operator*() const { return **text_; }
  const std::string* operator->() const { return &**text_; }
  inline void reset(TreePool& pool);
  inline void emplace(TreePool& pool, const char* key, size_t length);
  const Text& ref() const { return text_ ? *text_ : NoString(); }
  Text copy() const { return text_ ? *text_ : std::nullopt; }

 private:
  Text* text_ = nullptr;
};

// The value text of an item (never empty when present): up to 22 bytes in
// the item itself, longer texts in a block of the tree's pool. It is always
// followed by a NUL.
class ValueField {
 public:
  static constexpr size_t kInline = 22;

  ValueField() = default;
  ValueField(const ValueField&) = delete;
  ValueField& operator=(const ValueField&) = delete;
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
  // An empty text leaves the field without one.
  inline void assign(TreePool& pool, const char* bytes, size_t length);

 private:
  static constexpr uint8_t kNone = 0xFF;
  static constexpr uint8_t kOutside = 0xFE;
  uint8_t SizeClass() const { return static_cast<uint8_t>(buf_[sizeof(char*) + sizeof(uint32_t)]); }

  // Inline: the text and its NUL. Outside: the block, the size, the block's
  // size class.
  char buf_[kInline + 1] = {};
  uint8_t tag_ = kNone;
};
static_assert(sizeof(ValueField) == 24);

struct Item {
  uint32_t class_id = kDictionaryItemClassId;
  uint8_t type = 0;
  KeyField key;
  ValueField value;
  Container* child = nullptr;
  Item* prev = nullptr;
  Item* next = nullptr;
};

// Fixed-size blocks from slabs: loading a large document makes millions of
// items and containers, and one allocation each would dominate the load.
class BlockPool {
 public:
  explicit BlockPool(size_t size) : size_(size) {}
  BlockPool(const BlockPool&) = delete;
  BlockPool& operator=(const BlockPool&) = delete;
  ~BlockPool() {
    for (void* slab : slabs_) std::free(slab);
  }
  void* Get() {
    if (free_) {
      void* block = free_;
      free_ = *static_cast<void**>(free_);
      return block;
    }
    if (used_ == per_slab_) Grow();
    return static_cast<char*>(slabs_.back()) + used_++ * size_;
  }
  void Put(void* block) {
    *static_cast<void**>(block) = free_;
    free_ = block;
  }

 private:
  static constexpr size_t kLargestSlab = size_t{1} << 20;

  // Slabs double with the tree, up to about a megabyte.
  void Grow() {
    if (!slabs_.empty() && per_slab_ * size_ * 2 <= kLargestSlab) per_slab_ *= 2;
    void* slab = std::malloc(per_slab_ * size_);
    if (!slab) throw std::bad_alloc();
    slabs_.push_back(slab);
    used_ = 0;
  }

  size_t size_;
  size_t per_slab_ = 64;
  size_t used_ = 64;
  void* free_ = nullptr;
  std::vector<void*> slabs_;
};

// The records of one tree. Sanitizer builds allocate each on its own so that
// stale handles are caught.
class TreePool {
 public:
  TreePool();
  Item* MakeItem();
  void Destroy(Item* it);
  Container* MakeContainer();
  void Destroy(Container* c);
  // Blocks for value texts of size bytes (the NUL included); the size class
  // comes back for the release.
  char* MakeText(size_t bytes, uint8_t* sizeClass) {
#ifndef KL_PLAIN_ALLOCATOR
    const size_t cls = (bytes + kTextGrain - 1) / kTextGrain;
    if (cls < kTextClasses) {
      if (!texts_[cls]) texts_[cls] = std::make_unique<BlockPool>(cls * kTextGrain);
      *sizeClass = static_cast<uint8_t>(cls);
      return static_cast<char*>(texts_[cls]->Get());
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
      texts_[sizeClass]->Put(block);
      return;
    }
#endif
    std::free(block);
  }
  // A copy of an item's value for the getters that hand out a reference; it
  // follows the value until the item goes.
  Text& View(const Item* it) { return views_[it]; }
  void DropView(const Item* it) { views_.erase(it); }

  Text* MakeKey(const char* key, size_t length) {
#ifdef KL_PLAIN_ALLOCATOR
    return new Text(std::in_place, key, length);
#else
    return new (keys_.Get()) Text(std::in_place, key, length);
#endif
  }
  void Destroy(Text* key) {
#ifdef KL_PLAIN_ALLOCATOR
    delete key;
#else
    key->~Text();
    keys_.Put(key);
#endif
  }

 private:
  static constexpr size_t kTextGrain = 16;
  static constexpr size_t kTextClasses = 17;  // blocks up to 256 bytes
#ifndef KL_PLAIN_ALLOCATOR
  BlockPool items_;
  BlockPool containers_;
  BlockPool keys_;
  std::unique_ptr<BlockPool> texts_[kTextClasses];
#endif
  std::unordered_map<const Item*, Text> views_;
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

inline void ValueField::assign(TreePool& pool, const char* bytes, size_t length) {
  if (length == 0) {
    reset(pool);
    return;
  }
  if (length <= kInline) {
    // The new text may be a part of the old one.
    char copy[kInline];
    std::memcpy(copy, bytes, length);
    reset(pool);
    std::memcpy(buf_, copy, length);
    buf_[length] = 0;
    tag_ = static_cast<uint8_t>(length);
    return;
  }
  // Copied before the old block goes, for the same reason.
  uint8_t cls = 0;
  char* block = pool.MakeText(length + 1, &cls);
  std::memcpy(block, bytes, length);
  block[length] = 0;
  reset(pool);
  const uint32_t n = static_cast<uint32_t>(length);
  std::memcpy(buf_, &block, sizeof(block));
  std::memcpy(buf_ + sizeof(char*), &n, sizeof(n));
  buf_[sizeof(char*) + sizeof(n)] = static_cast<char>(cls);
  tag_ = kOutside;
}

inline void KeyField::reset(TreePool& pool) {
  if (!text_) return;
  pool.Destroy(text_);
  text_ = nullptr;
}

inline void KeyField::emplace(TreePool& pool, const char* key, size_t length) {
  if (text_)
    (*text_)->assign(key, length);
  else
    text_ = pool.MakeKey(key, length);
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
  CallbackBase callbacks[3]{};
  std::unique_ptr<KeyIndex> index;
  bool index_duplicates = false;
  Item* cursor_item = nullptr;
  int32_t cursor_index = 0;
  // On the root only: the tree's records, and how many callback slots are set
  // anywhere in the tree.
  std::unique_ptr<TreePool> pool;
  int32_t callback_slots = 0;
};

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

inline Extra& X(Container* c) {
  if (!c->extra) {
    c->extra = new Extra;
    c->extra->log.verbose_level = -1;
  }
  return *c->extra;
}

inline TreePool::TreePool()
#ifndef KL_PLAIN_ALLOCATOR
    : items_(sizeof(Item)), containers_(sizeof(Container)), keys_(sizeof(Text))
#endif
{
}

inline Item* TreePool::MakeItem() {
#ifdef KL_PLAIN_ALLOCATOR
  return new Item;
#else
  return new (items_.Get()) Item;
#endif
}

inline void TreePool::Destroy(Item* it) {
  it->key.reset(*this);
  it->value.reset(*this);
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
  return new (containers_.Get()) Container();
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

inline TreePool& PoolOf(Container* c) { return *c->root->extra->pool; }
inline bool HasCallbacks(Container* c) { return c->root->extra->callback_slots > 0; }

inline int KindOf(const Item* it) { return it->type & kKindMask; }
inline bool IsFresh(const Item* it) { return KindOf(it) == kUnknown && !it->value; }
inline bool IsContainerKind(int kind) { return kind == kList || kind == kDictionary; }

// Shared by the source files.
void DestroyItems(Container* c);
bool TextForm(const Item* it, const char** text, int* length);
bool SetSlot(void* dictionary, Slot slot, void* user, void* function);
bool GetSlot(void* dictionary, Slot slot, void** user, void** function);
void SetKey(Container* c, Item* it, const char* key, size_t length);
void Assign(Container* c, Item* it, int kind, std::string_view text);
std::string_view TextFormView(const Item* it);
std::string IntText(int64_t value);
std::string FloatText(double value);
Item* Link(Container* c, Item* after, const char* key, size_t keyLength);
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
bool IsPrivate(Container* c, const Item* it);
void SetPrivateFlag(Item* it, bool on);
int32_t IndexOf(Container* c, Item* target);
bool ChildOf(const Item* it, int kind, void** child);
bool CopyText(const std::string* text, char* buffer, int size);

}  // namespace core::dictionary_internal
