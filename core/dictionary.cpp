#include "core/dictionary.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <span>
#include <unordered_map>
#include <vector>

#include "core/callback.h"
#include "core/class.h"
#include "core/debug.h"
#include "core/dictionary_internal.h"
#include "core/memory.h"
#include "core/str.h"

const char* const kTypes[8] = {"Unknown", "Null", "Boolean", "Int64", "Float64", "String", "List", "Dictionary"};

namespace core::dictionary_internal {

// ---------------------------------------------------------------------------
// Creation and destruction

void InitContainer(Container* c) {
  c->header.class_id = kDictionaryClassId;
  c->vtbl = &kVtblTable;
  c->compare = String_Compare;
  c->private_keys = 1;
  c->allow_duplicates = 1;
  c->root = c;
}

// The options a new child list takes from the container it is made in.
uint8_t OptionBits(const Container* c) {
  uint8_t bits = 0;
  if (c->compare != String_Compare) bits |= kFoldBit;
  if (!c->private_keys) bits |= kNoPrivateBit;
  if (!c->allow_duplicates) bits |= kNoDuplicatesBit;
  return bits;
}

// The child list of a new List or Dictionary item in c.
void StartNode(Container* c, Item* it) {
  it->node = Node{nullptr, c};
  it->node_bits = OptionBits(c);
}

Container* Handle(Item* it) {
  if (it->node_bits & kHandleBit) return static_cast<Container*>(it->node.link);
  Container* parent = (it->node_bits & kInItemBit) ? Handle(static_cast<Item*>(it->node.link))
                                                   : static_cast<Container*>(it->node.link);
  Container* c = PoolOf(parent).MakeContainer();
  InitContainer(c);
  std::memcpy(c->header.instance_id, parent->header.instance_id, sizeof(c->header.instance_id));
  c->compare = (it->node_bits & kFoldBit) ? String_CompareWithoutCase : String_Compare;
  c->private_keys = !(it->node_bits & kNoPrivateBit);
  c->allow_duplicates = !(it->node_bits & kNoDuplicatesBit);
  c->log_id = parent->log_id;
  c->parent = parent;
  c->parent_item = it;
  c->root = parent->root;
  c->first = it->node.first;
  for (Item* entry = c->first; entry; entry = entry->next) {
    c->last = entry;
    ++c->count;
  }
  it->node.link = c;
  it->node_bits = static_cast<uint8_t>((it->node_bits & ~kInItemBit) | kHandleBit);
  return c;
}

void DestroyContainer(Container* c);

// A root and its Extra, which every root has, in one block. Roots and pools
// come from blocks their thread keeps: most trees are small and short-lived
// (notification payloads, arguments, status reports).
struct RootBlock : Container {
  Extra own_extra;
};

Container* NewRoot() {
  auto* block = core::NewCachedHandle<RootBlock>();
  block->extra = &block->own_extra;
  block->extra->log.verbose_level = -1;
  return block;
}

// The pool goes last: the records of the tree are in it.
void DeleteRoot(Container* c) {
  auto* block = static_cast<RootBlock*>(c);
  TreePool* pool = block->own_extra.pool;
  block->~RootBlock();
  if (pool) {
    pool->~TreePool();
    core::FreeRecordBlock(pool, sizeof(TreePool));
  }
  core::FreeHandleBlock(block, sizeof(RootBlock));
}

// The items of a list that has no handle, and everything below them.
void DestroyChain(TreePool& pool, Item* it) {
  while (it) {
    Item* next = it->next;
    if (HasChild(it)) {
      if (it->node_bits & kHandleBit)
        DestroyContainer(static_cast<Container*>(it->node.link));
      else
        DestroyChain(pool, it->node.first);
    }
    it->class_id = 0;
    pool.Destroy(it);
    it = next;
  }
}

// Destroys the child list of a List or Dictionary item, leaving the item's
// storage for a value.
void DestroyNode(TreePool& pool, Item* it) {
  if (it->node_bits & kHandleBit)
    DestroyContainer(static_cast<Container*>(it->node.link));
  else
    DestroyChain(pool, it->node.first);
  it->node_bits = 0;
  it->value.Clear();
}

void DestroyItem(Container* c, Item* it) {
  TreePool& pool = PoolOf(c);
  if (HasChild(it)) DestroyNode(pool, it);
  it->class_id = 0;
  pool.Destroy(it);
}

void DestroyItems(Container* c) {
  Item* it = c->first;
  while (it) {
    Item* next = it->next;
    DestroyItem(c, it);
    it = next;
  }
  c->first = c->last = nullptr;
  c->count = 0;
  if (c->extra) {
    c->extra->index.reset();
    c->extra->index_duplicates = false;
    c->extra->cursor_item = nullptr;
  }
}

int SlotsSet(Container* c) {
  int n = 0;
  for (const Slot slot : {kRemoveSlot, kKeySlot, kValueSlot})
    if (const CallbackBase* callback = SlotOf(c, slot); callback && callback->function) ++n;
  return n;
}

void ClearSlots(Container* c) {
  if (!c->extra || !c->extra->callbacks) return;
  for (const Slot slot : {kRemoveSlot, kKeySlot, kValueSlot})
    if (CallbackBase* callback = SlotOf(c, slot); callback && (callback->function || callback->user_word))
      CallbackBase_Clear(callback);
}

void DropContainer(TreePool& pool, Container* c);

// The items from it on of a tree that goes whole: the pool gives back their
// records and their keys' as a whole, so only what lies outside it is freed
// one by one.
void DropChain(TreePool& pool, Item* it) {
  while (it) {
    Item* next = it->next;
    if (!HasChild(it))
      it->value.Drop();
    else if (it->node_bits & kHandleBit)
      DropContainer(pool, static_cast<Container*>(it->node.link));
    else
      DropChain(pool, it->node.first);
    it->class_id = 0;
    pool.Abandon(it);
    it = next;
  }
}

void DropContainer(TreePool& pool, Container* c) {
  DropChain(pool, c->first);
  ClearSlots(c);
  c->header.class_id = 0;
  if (c->extra) {
    c->extra->text.Drop();
    delete c->extra;
  }
  pool.Abandon(c);
}

void DestroyContainer(Container* c) {
  const bool root = c->root == c;
  if (root) {
    if (c->extra->pool) DropChain(*c->extra->pool, c->first);
    ClearSlots(c);
    c->header.class_id = 0;
    DeleteRoot(c);
    return;
  }
  DestroyItems(c);
  if (!root) c->root->extra->callback_slots -= SlotsSet(c);
  ClearSlots(c);
  c->header.class_id = 0;
  if (root) {
    DeleteRoot(c);
    return;
  }
  TreePool& pool = PoolOf(c);
  if (c->extra) c->extra->text.reset(pool);
  delete c->extra;
  c->extra = nullptr;
  pool.Destroy(c);
}

TreePool::~TreePool() {
  if (!key_table_) return;
  for (KeyRecord* record : std::span<KeyRecord*>(key_table_, slot_bits_ ? SlotCount() : key_count_))
    if (record) FreeKeyRecord(record);
  FreeKeyBlock(key_table_);
}

TreePool& MakePool(Container* root) {
  root->extra->pool = new (core::AllocRecordBlock(sizeof(TreePool))) TreePool();
  return *root->extra->pool;
}

// ---------------------------------------------------------------------------
// Key index and position cursor

void IndexBuild(Container* c) {
  X(c);
  const bool fold = c->compare != String_Compare;
  c->extra->index = std::make_unique<KeyIndex>(static_cast<size_t>(c->count) * 2, KeyHash{fold}, KeyEqual{fold});
  c->extra->index_duplicates = false;
  for (Item* it = c->first; it; it = it->next) {
    if (!it->key) continue;
    if (!c->extra->index->emplace(KeyView(*it->key), it).second) c->extra->index_duplicates = true;
  }
}

void IndexDrop(Container* c) {
  if (!c->extra) return;
  c->extra->index.reset();
  c->extra->index_duplicates = false;
}

// Called once the item is linked and has its key.
void IndexAdd(Container* c, Item* it) {
  if (!c->extra || !c->extra->index || !it->key) return;
  const std::string_view key = KeyView(*it->key);
  if (!it->next) {
    if (!c->extra->index->emplace(key, it).second) c->extra->index_duplicates = true;
  } else if (!it->prev) {
    auto [pos, inserted] = c->extra->index->emplace(key, it);
    if (!inserted) {
      pos->second = it;
      c->extra->index_duplicates = true;
    }
  } else if (c->extra->index->count(key)) {
    IndexDrop(c);  // which of the two comes first is unknown here
  } else {
    c->extra->index->emplace(key, it);
  }
}

// Called while the item still holds its key.
void IndexRemove(Container* c, Item* it) {
  if (!c->extra || !c->extra->index || !it->key) return;
  auto pos = c->extra->index->find(KeyView(*it->key));
  if (pos == c->extra->index->end() || pos->second != it) return;
  if (c->extra->index_duplicates)
    IndexDrop(c);
  else
    c->extra->index->erase(pos);
}

Item* IndexFind(Container* c, const char* key) {
  if (!c->extra || !c->extra->index) IndexBuild(c);
  auto pos = c->extra->index->find(std::string_view(key));
  return pos == c->extra->index->end() ? nullptr : pos->second;
}

void PositionsChanged(Container* c) {
  if (c->extra) c->extra->cursor_item = nullptr;
}

Item* ItemAt(Container* c, int32_t index) {
  if (index < 0 || index >= c->count) return nullptr;
  Extra& x = X(c);
  Item* it;
  int32_t at;
  // Start from whichever known position is closest.
  int32_t best = index;
  it = c->first;
  at = 0;
  if (c->count - 1 - index < best) {
    best = c->count - 1 - index;
    it = c->last;
    at = c->count - 1;
  }
  if (x.cursor_item && std::abs(x.cursor_index - index) < best) {
    it = x.cursor_item;
    at = x.cursor_index;
  }
  while (at < index) {
    it = it->next;
    ++at;
  }
  while (at > index) {
    it = it->prev;
    --at;
  }
  x.cursor_item = it;
  x.cursor_index = index;
  return it;
}

int32_t IndexOf(Container* c, Item* target) {
  Extra& x = X(c);
  int32_t steps = 0;
  for (Item* it = target;; it = it->prev, ++steps) {
    if (x.cursor_item == it) {
      steps += x.cursor_index;
      break;
    }
    if (!it->prev) break;
  }
  x.cursor_item = target;
  x.cursor_index = steps;
  return steps;
}

// ---------------------------------------------------------------------------
// Text form

bool TextForm(const Item* it, const char** text, int* length) {
  static const char kEmpty[] = "";
  switch (KindOf(it)) {
    case kNull:
      *text = "null";
      *length = 4;
      return true;
    case kBoolean:
      *text = (it->type & kBooleanBit) ? "true" : "false";
      *length = (it->type & kBooleanBit) ? 4 : 5;
      return true;
    case kString:
      if (it->value) {
        *text = it->value.c_str();
        *length = static_cast<int>(it->value.size());
      } else {
        *text = kEmpty;
        *length = 0;
      }
      return true;
    default: {
      const ValueField& value = ValueOf(it);
      if (!value) return false;
      *text = value.c_str();
      *length = static_cast<int>(value.size());
      return true;
    }
  }
}

// ---------------------------------------------------------------------------
// Callbacks

bool RootHasKeyCallback(Container* c) {
  if (!HasCallbacks(c)) return false;
  const CallbackBase* callback = SlotOf(c->root, kKeySlot);
  return callback && CallbackBase_GetReal(callback, nullptr, nullptr);
}

bool PathOf(Container* c, Item* it, Container* ancestor, char* buffer, size_t size);

template <typename Call>
void Raise(Container* c, Item* it, Slot slot, const Call& call) {
  if (!HasCallbacks(c)) return;
  Container* level = c;
  Item* levelItem = it;
  while (level) {
    void* user = nullptr;
    void* function = nullptr;
    if (const CallbackBase* callback = SlotOf(level, slot); callback && CallbackBase_GetReal(callback, &user, &function)) {
      char path[kPathBufferSize];
      PathOf(c, it, level, path, sizeof(path));
      call(level, levelItem, user, function, path);
    }
    levelItem = level->parent_item;
    level = level->parent;
  }
}

void RaiseRemove(Container* c, Item* it) {
  Raise(c, it, kRemoveSlot, [](Container* level, Item* levelItem, void* user, void* function, const char* path) {
    reinterpret_cast<DictionaryItemRemoveCallback>(function)(level, levelItem, user, path);
  });
}

void RaiseKeyChange(Container* c, Item* it, const char* previous) {
  Raise(c, it, kKeySlot, [previous](Container* level, Item* levelItem, void* user, void* function, const char* path) {
    reinterpret_cast<DictionaryItemKeyChangeCallback>(function)(level, levelItem, user, path, previous);
  });
}

void RaiseValueChange(Container* c, Item* it, const char* previous, int previousLength) {
  Raise(c, it, kValueSlot,
        [previous, previousLength](Container* level, Item* levelItem, void* user, void* function, const char* path) {
          reinterpret_cast<DictionaryItemValueChangeCallback>(function)(level, levelItem, user, path, previous,
                                                                        previousLength);
        });
}

bool InList(Container* c) { return c->parent_item && KindOf(c->parent_item) == kList; }

// Entries behind a changed position of a list got new indexes.
void Renumber(Container* c, Item* from) {
  for (Item* it = from; it; it = it->next) RaiseKeyChange(c, it, nullptr);
}

bool SetSlot(void* dictionary, Slot slot, void* user, void* function) {
  Container* c = C(dictionary);
  Extra& x = X(c);
  if (!x.callbacks) x.callbacks = std::make_unique<CallbackBase[]>(3);
  CallbackBase* callbacks = x.callbacks.get();
  const bool had = callbacks[slot].function != nullptr;
  CallbackBase_Clear(&callbacks[slot]);
  if (function || user) CallbackBase_SetReal(&callbacks[slot], false, user, function);
  const bool has = callbacks[slot].function != nullptr;
  c->root->extra->callback_slots += static_cast<int>(has) - static_cast<int>(had);
  return true;
}

bool GetSlot(void* dictionary, Slot slot, void** user, void** function) {
  Container* c = C(dictionary);
  SetOutVoid(user, nullptr);
  SetOutVoid(function, nullptr);
  const CallbackBase* callback = SlotOf(c, slot);
  return callback && CallbackBase_GetReal(callback, user, function);
}

// ---------------------------------------------------------------------------
// Keys

void StoreKey(Container* c, Item* it, const char* key, size_t length) {
  if (!key) {
    it->key.reset(PoolOf(c));
    return;
  }
  if (c->private_keys && length > 0 && (key[0] == '.' || key[0] == '#')) {
    it->key.emplace(PoolOf(c), key + 1, length - 1);
    it->type |= kPrivateBit;
  } else {
    it->key.emplace(PoolOf(c), key, length);
    it->type &= static_cast<uint8_t>(~kPrivateBit);
  }
}

void SetKey(Container* c, Item* it, const char* key, size_t length) {
  std::optional<std::string> previous;
  const bool raise = key && HasCallbacks(c);
  if (raise) previous = it->key.copy();
  IndexRemove(c, it);
  StoreKey(c, it, key, length);
  IndexAdd(c, it);
  if (raise) RaiseKeyChange(c, it, previous ? previous->c_str() : nullptr);
}

// ---------------------------------------------------------------------------
// Kind and value

// The value text, and the copy handed out by reference when there is one.
void StoreValue(Container* c, Item* it, const char* bytes, size_t length) {
  TreePool& pool = PoolOf(c);
  if (HasChild(it)) {
    if (!length && !(it->node_bits & kHandleBit)) return;
    X(Handle(it)).text.assign(pool, bytes, length);
    return;
  }
  it->value.assign(pool, bytes, length);
  if (it->type & kViewBit) pool.View(it) = it->value.copy();
}

void ClearValue(Container* c, Item* it) {
  if (!ValueOf(it)) return;
  TreePool& pool = PoolOf(c);
  if (HasChild(it)) {
    Handle(it)->extra->text.reset(pool);
    return;
  }
  it->value.reset(pool);
  if (it->type & kViewBit) pool.View(it).reset();
}

// Changes the kind without raising anything; true when it changed.
bool ChangeKind(Container* c, Item* it, int kind) {
  kind &= kKindMask;
  if (KindOf(it) == kind) return false;
  ClearValue(c, it);
  if (HasChild(it)) DestroyNode(PoolOf(c), it);
  it->type = static_cast<uint8_t>((it->type & ~kKindMask) | kind);
  if (IsContainerKind(kind)) StartNode(c, it);
  return true;
}

bool SetBooleanBit(Container* c, Item* it, bool value) {
  const bool old = (it->type & kBooleanBit) != 0;
  if (old == value) return true;
  std::string previous;
  const char* text = nullptr;
  int length = 0;
  const bool raise = HasCallbacks(c);
  if (raise && TextForm(it, &text, &length)) {
    previous.assign(text, static_cast<size_t>(length));
    text = previous.c_str();
  }
  if (value)
    it->type |= kBooleanBit;
  else
    it->type &= static_cast<uint8_t>(~kBooleanBit);
  if (raise) RaiseValueChange(c, it, text, length);
  return true;
}

bool RaisesValue(int kind) { return kind == kInt64 || kind == kFloat64 || kind == kString; }

void SetBuffer(Container* c, Item* it, const char* bytes, size_t length) {
  if (ValueOf(it).Equals(bytes, length)) return;
  const int kind = KindOf(it);
  if (kind == kNull) {
    ClearValue(c, it);
    return;
  }
  if (kind == kBoolean) {
    ClearValue(c, it);
    if (length) SetBooleanBit(c, it, bytes[0] == 't' || bytes[0] == 'T');
    return;
  }
  if (!HasCallbacks(c) || !RaisesValue(kind)) {
    StoreValue(c, it, bytes, length);
    return;
  }
  const Text old = ValueOf(it).copy();
  StoreValue(c, it, bytes, length);
  // Clearing a value is a change too: observers must not keep the old text.
  if (length || old) RaiseValueChange(c, it, old ? old->c_str() : nullptr, old ? static_cast<int>(old->size()) : 0);
}

// Sets kind and value together, raising at most one value change.
void Assign(Container* c, Item* it, int kind, std::string_view text) {
  if (!HasCallbacks(c)) {
    kind &= kKindMask;
    if (IsFresh(it) && !(it->type & kViewBit) && !IsContainerKind(kind)) {
      // A new item: the kind and the text, with nothing to clear first.
      it->type = static_cast<uint8_t>((it->type & ~kKindMask) | kind);
      if (kind == kBoolean) {
        if (!text.empty()) {
          if (text[0] == 't' || text[0] == 'T')
            it->type |= kBooleanBit;
          else
            it->type &= static_cast<uint8_t>(~kBooleanBit);
        }
      } else if (kind != kNull && !text.empty()) {
        it->value.Init(PoolOf(c), text.data(), text.size());
      }
      return;
    }
    if (KindOf(it) == kind && !(it->type & kViewBit) && !IsContainerKind(kind) && kind != kNull &&
        kind != kBoolean) {
      // A new text for a text of the same kind.
      if (!it->value.Equals(text.data(), text.size())) it->value.assign(PoolOf(c), text.data(), text.size());
      return;
    }
    ChangeKind(c, it, kind);
    SetBuffer(c, it, text.data(), text.size());
    return;
  }
  const bool fresh = IsFresh(it);
  std::string old;
  bool hadOld = false;
  const char* p = nullptr;
  int n = 0;
  if (TextForm(it, &p, &n)) {
    old.assign(p, static_cast<size_t>(n));
    hadOld = true;
  }
  const uint8_t oldType = it->type;
  const Text oldValue = ValueOf(it).copy();
  // Quiet changes first, then one report.
  const int32_t slots = c->root->extra->callback_slots;
  c->root->extra->callback_slots = 0;
  const bool kindChanged = ChangeKind(c, it, kind);
  SetBuffer(c, it, text.data(), text.size());
  c->root->extra->callback_slots = slots;
  const bool valueChanged = ((oldType ^ it->type) & kBooleanBit) || oldValue != ValueOf(it).copy();
  if ((kindChanged && !fresh) || (valueChanged && (RaisesValue(kind) || kind == kBoolean)))
    RaiseValueChange(c, it, hadOld ? old.c_str() : nullptr, hadOld ? static_cast<int>(old.size()) : 0);
}

std::string_view TextFormSlow(const Item* it) {
  const char* p = nullptr;
  int n = 0;
  if (!TextForm(it, &p, &n)) return {};
  return {p, static_cast<size_t>(n)};
}

// "%lli" and "%jg" texts.
std::string IntText(int64_t value) {
  char buffer[24];
  auto result = std::to_chars(buffer, buffer + sizeof(buffer), value);
  return std::string(buffer, result.ptr);
}

namespace {

// Writes to out the twelve-digit form of a magnitude whose decimal exponent
// is from -4 to 11, the fixed-point range, rounded in integer arithmetic:
// nullptr when the exponent lies outside, or when the value lies too close
// to halfway between two 12-digit numbers for the scaled product to decide.
char* FixedTwelveDigits(double magnitude, char* out) {
  static constexpr double kPowers[] = {1e0, 1e1, 1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                       1e8, 1e9, 1e10, 1e11, 1e12, 1e13, 1e14, 1e15};
  int scale = 11 - static_cast<int>(std::floor(std::log10(magnitude)));
  if (scale < 0 || scale > 15) return nullptr;
  // Scaling by an exact power of ten errs by at most 2^-13 below 1e12.
  double scaled = magnitude * kPowers[scale];
  if (scaled >= 1e12 && scale > 0) scaled = magnitude * kPowers[--scale];
  if (scaled < 1e11 && scale < 15) scaled = magnitude * kPowers[++scale];
  if (scaled < 1e11 || scaled >= 1e12) return nullptr;
  const double whole = std::floor(scaled);
  if (std::fabs(scaled - whole - 0.5) < 1e-3) return nullptr;
  auto digits = static_cast<int64_t>(whole) + (scaled - whole > 0.5);
  if (digits == 1000000000000) {
    if (scale == 0) return nullptr;
    digits /= 10;
    --scale;
  }
  char text[16];
  std::to_chars(text, text + sizeof(text), digits);
  int count = 12;
  while (text[count - 1] == '0') --count;
  const int exponent = 11 - scale;
  if (exponent < 0) {
    *out++ = '0';
    *out++ = '.';
    out = std::fill_n(out, -exponent - 1, '0');
    return std::copy_n(text, count, out);
  }
  out = std::copy_n(text, exponent + 1, out);
  if (count <= exponent + 1) return out;
  *out++ = '.';
  return std::copy(text + exponent + 1, text + count, out);
}

}  // namespace

std::string FloatText(double value) {
  if (std::isnan(value)) return "null";
  if (std::isinf(value)) return value > 0 ? "1e+310" : "-1e+310";
  char buffer[64];
  // Whole numbers are written as integers: below 1e12 that is their 12-digit
  // form, found cheaply; above, that form would be exponent form, and they are
  // kept exact so that they read back as the same integer. (-0 keeps its sign.)
  if (std::fabs(value) < 9.2e18 && std::trunc(value) == value && (value != 0 || !std::signbit(value))) {
    auto result = std::to_chars(buffer, buffer + sizeof(buffer), static_cast<int64_t>(value));
    return std::string(buffer, result.ptr);
  }
  // Progress ratios and timings mostly lie in the fixed-point range, where
  // integer rounding is several times cheaper than a precision conversion.
  if (value != 0) {
    char* start = buffer;
    if (value < 0) *start++ = '-';
    if (char* end = FixedTwelveDigits(std::fabs(value), start)) return std::string(buffer, end);
  }
  auto result = std::to_chars(buffer, buffer + sizeof(buffer), value, std::chars_format::general, 12);
  return std::string(buffer, result.ptr);
}

// ---------------------------------------------------------------------------
// Linking

namespace {

// A new item without a key after after (first when null).
Item* LinkItem(Container* c, Item* after) {
  Item* it = PoolOf(c).MakeItem();
  if (after) {
    it->prev = after;
    it->next = after->next;
    if (after->next)
      after->next->prev = it;
    else
      c->last = it;
    after->next = it;
  } else {
    it->next = c->first;
    if (c->first)
      c->first->prev = it;
    else
      c->last = it;
    c->first = it;
  }
  ++c->count;
  if (c->extra) c->extra->cursor_item = nullptr;
  return it;
}

// What follows a new item's key: the index and the key-change report.
void Keyed(Container* c, Item* it) {
  if (c->extra && c->extra->index) IndexAdd(c, it);
  if (HasCallbacks(c)) RaiseKeyChange(c, it, nullptr);
}

// Entries after a new item of a list got new indexes.
void Linked(Container* c, Item* it) {
  if (it->next && HasCallbacks(c) && InList(c) && RootHasKeyCallback(c)) Renumber(c, it->next);
}

}  // namespace

Item* LinkRecord(Container* c, Item* after, KeyRecord* record) {
  Item* it = LinkItem(c, after);
  it->key.adopt(record);
  Keyed(c, it);
  Linked(c, it);
  return it;
}

Item* Link(Container* c, Item* after, const char* key, size_t keyLength) {
  Item* it = LinkItem(c, after);
  if (key) {
    StoreKey(c, it, key, keyLength);
    Keyed(c, it);
  }
  Linked(c, it);
  return it;
}

Item* FindKey(Container* c, const char* key, Item* start);

bool InsertImpl(Container* c, Item* after, const char* key, Item** out) {
  if (key && !c->allow_duplicates) {
    if (Item* found = FindKey(c, key, nullptr)) {
      *out = found;
      return false;
    }
  }
  *out = Link(c, after, key, key ? std::strlen(key) : 0);
  return true;
}

void Unlink(Container* c, Item* it) {
  if (it->prev)
    it->prev->next = it->next;
  else
    c->first = it->next;
  if (it->next)
    it->next->prev = it->prev;
  else
    c->last = it->prev;
  --c->count;
  PositionsChanged(c);
}

void RemoveImpl(Container* c, Item* it) {
  RaiseRemove(c, it);
  Item* next = it->next;
  IndexRemove(c, it);
  it->key.reset(PoolOf(c));
  ClearValue(c, it);
  ChangeKind(c, it, kUnknown);
  Unlink(c, it);
  DestroyItem(c, it);
  if (next && InList(c) && RootHasKeyCallback(c)) Renumber(c, next);
}

// ---------------------------------------------------------------------------
// Lookups

namespace {

bool IsIndexKey(const char* key, size_t n) { return n >= 2 && key[0] == '[' && key[n - 1] == ']'; }

// The first item from from on whose key is key (n bytes): equal up to a NUL
// as strcmp has them.
__attribute__((always_inline)) inline Item* FindExact(Item* from, const char* key, size_t n) {
  for (Item* it = from; it; it = it->next) {
    const KeyRecord* record = it->key.record();
    if (!record) continue;
    const std::string& k = *record->text;
    if (k.size() == n) {
      if (SameBytes(k.data(), key, n)) return it;
    } else if (k.size() > n && k[n] == '\0' && std::memcmp(k.data(), key, n) == 0) {
      return it;
    }
  }
  return nullptr;
}

}  // namespace

Item* FindKey(Container* c, const char* key, Item* start) {
  if (c->private_keys && (key[0] == '.' || key[0] == '#')) ++key;
  const size_t n = std::strlen(key);
  Item* from = start ? start : c->first;
  if (IsIndexKey(key, n)) {
    const long index = std::strtol(key + 1, nullptr, 0);
    if (index >= 0) {
      Item* it = from;
      for (long k = 0; it && k < index; ++k, it = it->next)
        if (it->key && c->compare(it->key->c_str(), key)) return it;
      return it;
    }
  }
  if (!start && c->count >= kIndexThreshold) return IndexFind(c, key);
  if (c->compare == String_Compare) return FindExact(from, key, n);
  for (Item* it = from; it; it = it->next)
    if (it->key && c->compare(it->key->c_str(), key)) return it;
  return nullptr;
}

Item* FindIndex(Container* c, int index, Item* start) {
  if (!start) {
    if (index < 0) index += c->count;
    return ItemAt(c, index);
  }
  Item* it = start;
  if (index >= 0) {
    for (int k = 0; it && k < index; ++k) it = it->next;
  } else {
    for (int k = 0; it && k < -index; ++k) it = it->prev;
  }
  return it;
}

Item* FindBuffer(Container* c, const char* data, size_t length) {
  for (Item* it = c->first; it; it = it->next) {
    const char* p;
    int n;
    if (TextForm(it, &p, &n) && static_cast<size_t>(n) == length && std::memcmp(p, data, length) == 0) return it;
  }
  return nullptr;
}

bool IsNumericIndex(const char* text) {
  if (*text == '-') ++text;
  for (; *text; ++text)
    if (!((*text >= '0' && *text <= '9') || *text == '.')) return false;
  return true;
}

bool EqualsWithoutCase(const char* a, const char* b) { return String_CompareWithoutCase(a, b); }

bool ResolvePath(Container* c, const char* path, Container** outC, Item** outI, int depth);

// Resolves the rest below a matched item; false when it cannot.
bool Descend(Item* matched, const char* rest, Container** outC, Item** outI, int depth) {
  if (!HasChild(matched)) return false;
  return ResolvePath(Handle(matched), rest, outC, outI, depth + 1);
}

bool ResolvePath(Container* c, const char* path, Container** outC, Item** outI, int depth) {
  if (depth > kMaxPathDepth || !*path || c->count == 0) return false;
  if (c->private_keys && (*path == '.' || *path == '#')) ++path;
  char component[kComponentSize];
  size_t n = 0;
  bool tooLong = false;
  const char* p = path;
  auto add = [&](char ch) {
    if (n < kComponentSize - 1)
      component[n++] = ch;
    else
      tooLong = true;
  };
  if (*p) add(*p++);
  while (*p) {
    if (*p == '\\' && (p[1] == '.' || p[1] == '[' || p[1] == ']')) {
      add(p[1]);
      p += 2;
      continue;
    }
    if (*p == '.' || *p == '[' || *p == ']') break;
    add(*p++);
  }
  component[n] = 0;
  // A longer component could only match the wrong key.
  if (tooLong) return false;
  const bool endedWithDot = *p == '.';
  while (*p == '.' || *p == ']' || *p == '\\') ++p;
  const char* rest = p;

  auto finish = [&](Container* container, Item* item) {
    *outC = container;
    *outI = item;
    return true;
  };

  if (component[0] == '[') {
    const char* inner = component + 1;
    Item* matched = nullptr;
    Container* holder = c;
    if (IsNumericIndex(inner)) {
      matched = FindIndex(c, static_cast<int>(std::strtol(inner, nullptr, 0)), nullptr);
    } else if (const char* eq = std::strchr(inner, '=')) {
      const std::string key(inner, static_cast<size_t>(eq - inner));
      const char* value = eq + 1;
      bool holds = false;
      for (Item* it = c->first; it && !holds; it = it->next) {
        if (!it->key || !c->compare(it->key->c_str(), key.c_str())) continue;
        const char* text;
        int length;
        if (TextForm(it, &text, &length) && static_cast<size_t>(length) == std::strlen(text) &&
            c->compare(text, value))
          holds = true;
      }
      if (!holds || !c->parent) return false;
      if (*rest && ResolvePath(c, rest, outC, outI, depth + 1)) return true;
      return finish(c->parent, c->parent_item);
    } else if (EqualsWithoutCase(inner, "next")) {
      if (!c->parent) return false;
      matched = c->parent_item->next;
      holder = c->parent;
    } else if (EqualsWithoutCase(inner, "last-child")) {
      matched = c->last;
    } else {
      return false;
    }
    if (!matched) return false;
    if (!*rest) return finish(holder, matched);
    return Descend(matched, rest, outC, outI, depth);
  }

  Item* it;
  if (!endedWithDot && c->count >= kIndexThreshold) {
    it = IndexFind(c, component);
  } else {
    it = c->first;
  }
  for (; it; it = it->next) {
    if (!it->key) continue;
    const char* itemRest = nullptr;
    if (c->compare(it->key->c_str(), component)) {
      itemRest = rest;
    } else if (endedWithDot) {
      // Keys that contain dots: the key matches the beginning of the path.
      const std::string& key = *it->key;
      const size_t length = std::strlen(key.c_str());
      if (std::strncmp(path, key.c_str(), length) == 0 && (path[length] == '.' || path[length] == 0)) {
        itemRest = path[length] ? path + length + 1 : path + length;
      } else if (c->compare != String_Compare && String_CompareLengthWithoutCase(path, key.c_str(), length) &&
                 (path[length] == '.' || path[length] == 0)) {
        itemRest = path[length] ? path + length + 1 : path + length;
      }
    }
    if (!itemRest) continue;
    if (!*itemRest) return finish(c, it);
    // A scalar cannot hold the rest; a container that does not may be
    // followed by another item of the same key that does.
    if (!HasChild(it)) return false;
    if (Descend(it, itemRest, outC, outI, depth)) return true;
  }
  return false;
}

Item* FindPath(Container* c, const char* path, Container** holder) {
  Container* container = nullptr;
  Item* item = nullptr;
  if (!path || !ResolvePath(c, path, &container, &item, 0)) return nullptr;
  if (holder) *holder = container;
  return item;
}

// ---------------------------------------------------------------------------
// Paths

bool PathOf(Container* c, Item* it, Container* ancestor, char* buffer, size_t size) {
  std::vector<std::string> parts;
  bool reached = ancestor == nullptr;
  Container* level = c;
  Item* item = it;
  while (level) {
    if (item->key) {
      parts.push_back(*item->key);
    } else {
      parts.push_back("[" + std::to_string(IndexOf(level, item)) + "]");
    }
    if (level == ancestor) {
      reached = true;
      break;
    }
    item = level->parent_item;
    level = level->parent;
  }
  // Components are joined in front of what was built: "." unless the text
  // built so far begins with "[".
  std::string built;
  for (const auto& part : parts) {
    if (built.empty())
      built = part;
    else if (built[0] == '[')
      built = part + built;
    else
      built = part + "." + built;
  }
  if (size > 0) {
    const size_t n = std::min(built.size(), size - 1);
    std::memcpy(buffer, built.data(), n);
    buffer[n] = 0;
  }
  return reached;
}

// The last ".", "[" or backslash of a path.
const char* LastSeparator(const char* path) {
  const char* found = nullptr;
  for (const char* p = path; *p; ++p)
    if (*p == '.' || *p == '[' || *p == '\\') found = p;
  return found;
}

Container* EnsurePath(Container* c, std::string_view path);

// Splits a path setter's path into the parent container and the key.
Container* SetterTarget(Container* c, const char* path, std::string& key) {
  core::CheckPointer(path);
  const std::string_view text(path, strnlen(path, kPathBufferSize - 1));
  const size_t dot = text.rfind('.');
  if (dot == std::string_view::npos) {
    key.assign(text);
    return c;
  }
  key.assign(text.substr(dot + 1));
  return EnsurePath(c, text.substr(0, dot));
}

Container* EnsurePath(Container* c, std::string_view path) {
  if (path.empty()) return c;
  Container* current = c;
  for (int index = 0;; ++index) {
    const auto member = String_ListGetMember(path, '.', true, index);
    if (!member) break;
    std::string name(*member);
    Item* item = nullptr;
    if (!name.empty() && name.back() == '~') {
      name.pop_back();
      item = Link(current, current->last, name.c_str(), name.size());
      Assign(current, item, kDictionary, {});
    } else if ((item = FindPath(current, name.c_str())) != nullptr) {
      if (!HasChild(item)) return nullptr;
    } else {
      item = Link(current, current->last, name.c_str(), name.size());
      Assign(current, item, kDictionary, {});
    }
    current = Handle(item);
  }
  return current;
}

Item* EnsureKey(Container* c, const char* key) {
  const bool isPrivate = c->private_keys && (key[0] == '.' || key[0] == '#');
  const char* name = key + isPrivate;
  const size_t n = std::strlen(name);
  if (IsIndexKey(name, n) || c->count >= kIndexThreshold || c->compare != String_Compare) {
    if (Item* found = FindKey(c, key, nullptr)) return found;
    return Link(c, c->last, key, n + isPrivate);
  }
  if (Item* found = FindExact(c->first, name, n)) return found;
  // A new item: one search of the tree's records names it.
  TreePool& pool = PoolOf(c);
  uint64_t hash;
  KeyRecord* record = pool.FindKeyRecord(name, n, &hash);
  if (record)
    record->Ref();
  else
    record = pool.AddKey(name, n, hash);
  Item* it = LinkItem(c, c->last);
  it->key.adopt(record);
  if (isPrivate) it->type |= kPrivateBit;
  Keyed(c, it);
  Linked(c, it);
  return it;
}

Item* EnsureIndex(Container* c, int index) {
  while (index >= 0 && c->count <= index) Link(c, c->last, nullptr, 0);
  return FindIndex(c, index, nullptr);
}


// ---------------------------------------------------------------------------
// Dump

void DumpImpl(Container* c, int indent) {
  for (Item* it = c->first; it; it = it->next) {
    if (IsPrivate(c, it)) continue;
    const char* key = it->key ? it->key->c_str() : "";
    if (HasChild(it)) {
      Dictionary_LogTabbed(c, indent, "%s (%s)", key, kTypes[KindOf(it)]);
      Container* child = Handle(it);
      X(child).log.user = X(c).log.user;
      X(child).log.print = X(c).log.print;
      DumpImpl(child, indent + 1);
    } else {
      const char* text = "";
      int length = 0;
      if (!TextForm(it, &text, &length)) {
        text = "";
        length = 0;
      }
      Dictionary_LogTabbed(c, indent, "%s=%.*s (%s)", key, length, text, kTypes[KindOf(it)]);
    }
  }
}

void PrepareLog(Container* c) {
  ClassPrintStruct& log = X(c).log;
  log.sub_name = c->log_id;
  if (!log.class_name) {
    log.instance_id = c->header.instance_id;
    log.class_name = "Dictionary";
    log.verbose_level = -1;
  }
  if (!log.print) {
    log.user = c;
    log.print = Dictionary_LogInternal;
  }
}

}  // namespace core::dictionary_internal

using namespace core::dictionary_internal;

// ===========================================================================
// Creation and ownership

void Dictionary_ShareKeys(std::initializer_list<std::string_view> keys) { ShareKeys(keys); }

void* Dictionary_Create() {
  Container* c = NewRoot();
  InitContainer(c);
  c->header.Init(kDictionaryClassId, Dictionary_DeleteInt);
  return c;
}

void* Dictionary_AddRef(void* dictionary) {
  C(dictionary);
  return Class_AddRef(dictionary);
}

int32_t Dictionary_Release(void** dictionary) {
  core::CheckPointer(dictionary);
  if (*dictionary) C(*dictionary);
  return Class_Release(dictionary);
}

bool Dictionary_DeleteInt(void** dictionary) {
  core::CheckPointer(dictionary);
  Container* c = C(*dictionary);
  DestroyContainer(c);
  *dictionary = nullptr;
  return true;
}

bool Dictionary_GetParent(void* dictionary, void** container, void** item) {
  Container* c = C(dictionary);
  SetOutVoid(container, c->parent);
  SetOutVoid(item, c->parent_item);
  return c->parent != nullptr;
}

// ===========================================================================
// Inserting

bool Dictionary_Insert(void* dictionary, void* after, const char* key, void** item) {
  Container* c = C(dictionary);
  Item* position = after ? I(after) : nullptr;
  Item* out = nullptr;
  const bool ok = InsertImpl(c, position, key, &out);
  SetOutVoid(item, out);
  return ok;
}

bool Dictionary_Add(void* dictionary, const char* key, void** item) {
  Container* c = C(dictionary);
  Item* out = nullptr;
  InsertImpl(c, c->last, key, &out);
  SetOutVoid(item, out);
  return out != nullptr;
}

bool Dictionary_Append(void* dictionary, const char* key, void** item) {
  Container* c = C(dictionary);
  Item* out = nullptr;
  const bool ok = InsertImpl(c, c->last, key, &out);
  SetOutVoid(item, out);
  return ok;
}

namespace {
Item* AddTyped(void* dictionary, const char* key, int kind, std::string_view text, void** item) {
  Container* c = C(dictionary);
  Item* out = nullptr;
  InsertImpl(c, c->last, key, &out);
  Assign(c, out, kind, text);
  SetOutVoid(item, out);
  return out;
}
}  // namespace

bool Dictionary_AddNull(void* dictionary, const char* key, void** item) {
  return AddTyped(dictionary, key, kNull, {}, item) != nullptr;
}

bool Dictionary_AddString(void* dictionary, const char* key, const char* text, void** item) {
  return AddTyped(dictionary, key, kString, text ? std::string_view(text) : std::string_view(), item) != nullptr;
}

bool Dictionary_AddString(void* dictionary, const char* key, std::string_view text, void** item) {
  return AddTyped(dictionary, key, kString, text, item) != nullptr;
}

bool Dictionary_AddInt(void* dictionary, const char* key, int64_t value, void** item) {
  return AddTyped(dictionary, key, kInt64, IntText(value), item) != nullptr;
}

bool Dictionary_AddFloat(void* dictionary, const char* key, double value, void** item) {
  return AddTyped(dictionary, key, kFloat64, FloatText(value), item) != nullptr;
}

bool Dictionary_AddBoolean(void* dictionary, const char* key, bool value, void** item) {
  return AddTyped(dictionary, key, kBoolean, value ? "true" : "false", item) != nullptr;
}

bool Dictionary_AddList(void* dictionary, const char* key, void** child, void** item) {
  Item* it = AddTyped(dictionary, key, kList, {}, item);
  SetOutVoid(child, Handle(it));
  return true;
}

bool Dictionary_AddDictionary(void* dictionary, const char* key, void** child, void** item) {
  Item* it = AddTyped(dictionary, key, kDictionary, {}, item);
  SetOutVoid(child, Handle(it));
  return true;
}

void* Dictionary_AddDictionary(void* dictionary, const char* key, void** item) {
  return Handle(AddTyped(dictionary, key, kDictionary, {}, item));
}

namespace {

Item* AppendParsedImpl(Container* c, const char* key, size_t keyLength, int kind, std::string_view text) {
  Item* it = nullptr;
  const bool plainKey = !key || !std::memchr(key, 0, keyLength);
  if (HasCallbacks(c) || !c->allow_duplicates || !plainKey) {
    // The general steps, with every option and callback they involve. The
    // key need not end in a NUL.
    if (plainKey) {
      const std::string name = key ? std::string(key, keyLength) : std::string();
      InsertImpl(c, c->last, key ? name.c_str() : nullptr, &it);
    } else {
      InsertImpl(c, c->last, nullptr, &it);
      SetKey(c, it, key, keyLength);
    }
    Dictionary_ItemSetType(c, it, kind);
    if (!text.empty()) SetBuffer(c, it, text.data(), text.size());
  } else {
    it = Link(c, c->last, key, keyLength);
    ChangeKind(c, it, kind);
    if (!text.empty()) SetBuffer(c, it, text.data(), text.size());
  }
  return it;
}

bool HasNul(const char* key, size_t length) {
  if (length > 16) return std::memchr(key, 0, length) != nullptr;
  for (size_t i = 0; i < length; ++i)
    if (!key[i]) return true;
  return false;
}

// The same steps for a list that has no handle, in a tree without callbacks,
// where nothing else can see the new item.
Item* AppendQuietly(TreePool& pool, Item* owner, Item* previous, const char* key, size_t keyLength, int kind,
                    std::string_view text) {
  // The key rule: a leading "." or "#" marks a private item.
  const bool isPrivate =
      key && !(owner->node_bits & kNoPrivateBit) && keyLength > 0 && (key[0] == '.' || key[0] == '#');
  KeyRecord* record = nullptr;
  if (key) record = isPrivate ? pool.InternKey(key + 1, keyLength - 1) : pool.InternKey(key, keyLength);
  Item* it = AppendParsedItem(pool, owner, previous, record, kind, text);
  if (isPrivate) it->type |= kPrivateBit;
  return it;
}

}  // namespace

namespace core::dictionary_internal {

// The record of the tree of pool for the key of si (null: unnamed), with a
// reference. A shared record is taken over as it is unless the tree has
// records of its own, one of which may hold that text (made before the text
// was shared): one text, one record in a tree.
KeyRecord* CopyKey(TreePool& pool, const Item* si) {
  const KeyRecord* record = si->key.record();
  if (!record) return nullptr;
  if (record->shared && !pool.HasOwnKeys()) return const_cast<KeyRecord*>(record);
  return pool.InternKey(record->text->data(), record->text->size());
}

}  // namespace core::dictionary_internal

namespace {

// Whether appending copies of the items from first on gives what merging
// them into an empty list gives: no key met twice (a merge would fold them
// into one item), none that the key rule would change, no text on a
// container item.
bool PlainCopy(const Item* first, bool skipPrivate, bool privateKeys) {
  constexpr int kMaxKeys = 32;
  const KeyRecord* seen[kMaxKeys];
  int keys = 0;
  for (const Item* it = first; it; it = it->next) {
    if (skipPrivate && privateKeys && (it->type & kPrivateBit)) continue;
    if (HasChild(it) && ValueOf(it)) return false;
    if (!it->key) continue;
    const std::string& key = *it->key;
    if (!key.empty() && (key[0] == '.' || key[0] == '#')) return false;
    const KeyRecord* record = it->key.record();
    if (!record->plain && std::memchr(key.data(), 0, key.size())) return false;
    for (int k = 0; k < keys; ++k)
      if (seen[k] == record) return false;
    if (keys == kMaxKeys) return false;
    seen[keys++] = record;
  }
  return true;
}

}  // namespace

namespace core::dictionary_internal {

// Copies the child list of source into the empty child list of owner, which
// has no handle; lists that cannot be copied plainly are merged.
void CloneChildren(TreePool& pool, Item* owner, Item* source, int flags) {
  const bool privateKeys = ListPrivateKeys(source);
  const bool skip = (flags & core::merge_flags::kSkipPrivate) != 0;
  Item* first = FirstChild(source);
  if (!first) return;
  if (!PlainCopy(first, skip, privateKeys)) {
    MergeAtImpl(Handle(owner), Handle(source), first, flags);
    return;
  }
  Item* previous = nullptr;
  for (Item* si = first; si; si = si->next) {
    const bool isPrivate = privateKeys && (si->type & kPrivateBit);
    if (skip && isPrivate) continue;
    // PlainCopy saw to it that no key rule applies.
    Item* di = AppendParsedItem(pool, owner, previous, CopyKey(pool, si), KindOf(si), TextFormView(si));
    SetPrivateFlag(di, isPrivate);
    if (HasChild(si)) CloneChildren(pool, di, si, flags);
    previous = di;
  }
}

}  // namespace core::dictionary_internal

void* Dictionary_AppendParsed(void* dictionary, const char* key, size_t keyLength, int kind, std::string_view text,
                              void** child) {
  Item* it = AppendParsedImpl(C(dictionary), key, keyLength, kind, text);
  SetOutVoid(child, HasChild(it) ? Handle(it) : nullptr);
  return it;
}

void* Dictionary_AppendParsedTo(void* dictionary, void* owner, void* previous, const char* key, size_t keyLength,
                                int kind, std::string_view text) {
  Container* c = C(dictionary);
  if (!owner) return AppendParsedImpl(c, key, keyLength, kind, text);
  Item* o = I(owner);
  if (!HasChild(o)) return nullptr;
  if ((o->node_bits & (kHandleBit | kNoDuplicatesBit)) || HasCallbacks(c) || (key && HasNul(key, keyLength)))
    return AppendParsedImpl(Handle(o), key, keyLength, kind, text);
  return AppendQuietly(PoolOf(c), o, previous ? I(previous) : nullptr, key, keyLength, kind, text);
}

namespace core::dictionary_internal {

bool CloneInto(Container* d, Container* s, Item* start, int flags) {
  if (d->first || HasCallbacks(d) || d->compare != String_Compare) return false;
  const bool skip = (flags & core::merge_flags::kSkipPrivate) != 0;
  if (!PlainCopy(start, skip, s->private_keys)) return false;
  // What Link and Assign do for an empty container of a tree without
  // callbacks and keys that no key rule changes, item by item.
  TreePool& pool = PoolOf(d);
  const bool indexed = d->extra && d->extra->index;
  for (Item* si = start; si; si = si->next) {
    const bool isPrivate = IsPrivate(s, si);
    if (skip && isPrivate) continue;
    Item* di = pool.MakeItem();
    di->prev = d->last;
    if (d->last)
      d->last->next = di;
    else
      d->first = di;
    d->last = di;
    ++d->count;
    if (KeyRecord* key = CopyKey(pool, si)) di->key.adopt(key);
    const int kind = KindOf(si);
    di->type = static_cast<uint8_t>(kind);
    if (kind == kBoolean && (si->type & kBooleanBit)) di->type |= kBooleanBit;
    if (IsContainerKind(kind)) {
      StartNode(d, di);
    } else if (kind != kNull && kind != kBoolean) {
      const std::string_view text = TextFormView(si);
      di->value.Init(pool, text.data(), text.size());
    }
    SetPrivateFlag(di, isPrivate);
    if (indexed) IndexAdd(d, di);
    if (HasChild(si)) CloneChildren(pool, di, si, flags);
  }
  PositionsChanged(d);
  return true;
}

}  // namespace core::dictionary_internal

// ===========================================================================
// Removing

bool Dictionary_Remove(void* dictionary, void** item) {
  Container* c = C(dictionary);
  core::CheckPointer(item);
  Item* it = I(*item);
  *item = nullptr;
  RemoveImpl(c, it);
  return true;
}

bool Dictionary_Reset(void* dictionary) {
  DestroyItems(C(dictionary));
  return true;
}

// ===========================================================================
// Kind, key and value

bool Dictionary_ItemSetType(void* dictionary, void* item, int kind) {
  Container* c = C(dictionary);
  Item* it = I(item);
  if (KindOf(it) == (kind & kKindMask)) return true;
  if (!HasCallbacks(c) || IsFresh(it)) {
    ChangeKind(c, it, kind);
    return true;
  }
  std::string old;
  const char* p = nullptr;
  int n = 0;
  const bool hadOld = TextForm(it, &p, &n);
  if (hadOld) old.assign(p, static_cast<size_t>(n));
  ChangeKind(c, it, kind);
  // A kind change alone is a change of the value as observers see it.
  RaiseValueChange(c, it, hadOld ? old.c_str() : nullptr, hadOld ? static_cast<int>(old.size()) : 0);
  return true;
}

bool Dictionary_ItemSetBuffer(void* dictionary, void* item, const char* bytes, int length) {
  Container* c = C(dictionary);
  Item* it = I(item);
  if (length < 0) length = 0;
  if (length) core::CheckPointer(bytes);
  SetBuffer(c, it, bytes, static_cast<size_t>(length));
  return true;
}

bool Dictionary_ItemSetBuffer(void* dictionary, void* item, std::string_view bytes) {
  Container* c = C(dictionary);
  SetBuffer(c, I(item), bytes.data(), bytes.size());
  return true;
}

bool Dictionary_ItemSetString(void* dictionary, void* item, const char* text) {
  return Dictionary_ItemSetString(dictionary, item, text ? std::string_view(text) : std::string_view());
}

bool Dictionary_ItemSetString(void* dictionary, void* item, std::string_view text) {
  Container* c = C(dictionary);
  Item* it = I(item);
  if (KindOf(it) != kNull) SetBuffer(c, it, text.data(), text.size());
  return true;
}

bool Dictionary_ItemSetStringV(void* dictionary, void* item, const char* format, va_list args) {
  Container* c = C(dictionary);
  Item* it = I(item);
  if (KindOf(it) == kNull) return true;
  std::string text;
  String_VPrintFormat(format, text, args);
  SetBuffer(c, it, text.data(), text.size());
  return true;
}

bool Dictionary_ItemSetStringPrint(void* dictionary, void* item, const char* format, ...) {
  va_list args;
  va_start(args, format);
  const bool ok = Dictionary_ItemSetStringV(dictionary, item, format, args);
  va_end(args);
  return ok;
}

bool Dictionary_ItemSetInt(void* dictionary, void* item, int64_t value) {
  Container* c = C(dictionary);
  const std::string text = IntText(value);
  SetBuffer(c, I(item), text.data(), text.size());
  return true;
}

bool Dictionary_ItemSetFloat(void* dictionary, void* item, double value) {
  Container* c = C(dictionary);
  const std::string text = FloatText(value);
  SetBuffer(c, I(item), text.data(), text.size());
  return true;
}

bool Dictionary_ItemSetBoolean(void* dictionary, void* item, bool value) {
  return SetBooleanBit(C(dictionary), I(item), value);
}

bool Dictionary_ItemSetNull(void* dictionary, void* item) {
  C(dictionary);
  I(item);
  return true;
}

bool Dictionary_ItemSetKey(void* dictionary, void* item, const char* key) {
  Container* c = C(dictionary);
  SetKey(c, I(item), key, key ? std::strlen(key) : 0);
  return true;
}

bool Dictionary_ItemSetKeyLength(void* dictionary, void* item, const char* key, int length) {
  Container* c = C(dictionary);
  SetKey(c, I(item), key, key && length > 0 ? static_cast<size_t>(length) : 0);
  return true;
}

bool Dictionary_ItemSetPrivate(void* dictionary, void* item, bool isPrivate) {
  C(dictionary);
  SetPrivateFlag(I(item), isPrivate);
  return true;
}

bool Dictionary_ItemIsPrivate(void* dictionary, void* item) { return IsPrivate(C(dictionary), I(item)); }

int Dictionary_ItemGetType(void* dictionary, void* item) {
  C(dictionary);
  return KindOf(I(item));
}

bool Dictionary_ItemCompareType(void* dictionary, void* item, int kind) {
  return Dictionary_ItemGetType(dictionary, item) == kind;
}

bool Dictionary_ItemIsNull(void* dictionary, void* item) { return Dictionary_ItemGetType(dictionary, item) == kNull; }

bool Dictionary_ItemIsContainer(void* dictionary, void* item) {
  return IsContainerKind(Dictionary_ItemGetType(dictionary, item));
}

bool Dictionary_ItemGetDictionaryHandle(void* dictionary, void* item, void** child) {
  C(dictionary);
  core::CheckPointer(child);
  return ChildOf(I(item), -1, child);
}

// ===========================================================================
// Walking

bool Dictionary_ItemGetFirstChild(void* dictionary, void* item, void** first) {
  C(dictionary);
  core::CheckPointer(first);
  Item* it = I(item);
  *first = HasChild(it) ? FirstChild(it) : nullptr;
  return *first != nullptr;
}

bool Dictionary_ChildIsPrivate(void* dictionary, void* owner, void* item) {
  Container* c = C(dictionary);
  if (!(I(item)->type & kPrivateBit)) return false;
  if (!owner) return c->private_keys;
  Item* o = I(owner);
  if (o->node_bits & kHandleBit) return static_cast<Container*>(o->node.link)->private_keys;
  return !(o->node_bits & kNoPrivateBit);
}

bool Dictionary_ItemGetFirst(void* dictionary, void** item) {
  Container* c = C(dictionary);
  core::CheckPointer(item);
  *item = c->first;
  return c->first != nullptr;
}

bool Dictionary_ItemGetLast(void* dictionary, void** item) {
  Container* c = C(dictionary);
  core::CheckPointer(item);
  *item = c->last;
  return c->last != nullptr;
}

bool Dictionary_ItemGetNext(void* dictionary, void* item, void** next) {
  C(dictionary);
  core::CheckPointer(next);
  *next = I(item)->next;
  return *next != nullptr;
}

bool Dictionary_ItemGetPrev(void* dictionary, void* item, void** previous) {
  C(dictionary);
  core::CheckPointer(previous);
  *previous = I(item)->prev;
  return *previous != nullptr;
}

int Dictionary_ItemGetCount(void* dictionary) { return C(dictionary)->count; }

bool Dictionary_ItemGetIndex(void* dictionary, void* item, int* index) {
  Container* c = C(dictionary);
  core::CheckPointer(index);
  *index = IndexOf(c, I(item));
  return true;
}

bool Dictionary_ItemGetPath(void* dictionary, void* item, void* ancestor, char* buffer, int size) {
  Container* c = C(dictionary);
  Item* it = I(item);
  Container* a = ancestor ? C(ancestor) : nullptr;
  core::CheckPointer(buffer);
  return PathOf(c, it, a, buffer, size > 0 ? static_cast<size_t>(size) : 0);
}

// ===========================================================================
// Options

bool Dictionary_SetCaseSensitive(void* dictionary, bool caseSensitive) {
  Container* c = C(dictionary);
  c->compare = caseSensitive ? String_Compare : String_CompareWithoutCase;
  IndexDrop(c);
  return true;
}

bool Dictionary_GetCaseSensitive(void* dictionary) { return C(dictionary)->compare == String_Compare; }

bool Dictionary_SetPrivateKeys(void* dictionary, bool privateKeys) {
  C(dictionary)->private_keys = privateKeys;
  return true;
}

bool Dictionary_GetPrivateKeys(void* dictionary) { return C(dictionary)->private_keys != 0; }

bool Dictionary_SetAllowDuplicates(void* dictionary, bool allowDuplicates) {
  C(dictionary)->allow_duplicates = allowDuplicates;
  return true;
}

bool Dictionary_GetAllowDuplicates(void* dictionary) { return C(dictionary)->allow_duplicates != 0; }

// ===========================================================================
// Logging

bool Dictionary_SetLogIdentifier(void* dictionary, const char* text) {
  Container* c = C(dictionary);
  // Child containers keep the identifier they were made with: those that
  // have no handle yet would take the new one when they get it.
  if (c->log_id != text)
    for (Item* it = c->first; it; it = it->next)
      if (HasChild(it)) Handle(it);
  c->log_id = text;
  return true;
}

bool Dictionary_SetLogCallback(void* dictionary, void* user, LogPrintFunction function) {
  Container* c = C(dictionary);
  X(c).log.user = user;
  X(c).log.print = function;
  return true;
}

bool Dictionary_GetLogCallback(void* dictionary, void** user, void** function) {
  Container* c = C(dictionary);
  SetOutVoid(user, c->extra ? c->extra->log.user : nullptr);
  SetOutVoid(function, c->extra ? reinterpret_cast<void*>(c->extra->log.print) : nullptr);
  return c->extra && c->extra->log.print != nullptr;
}

bool Dictionary_LogInternal(void*, const char* format, ...) {
  va_list args;
  va_start(args, format);
  const bool ok = Log_VPrintInt(core::log_level::kDebug, __FILE__, __LINE__, 0, true, format, args);
  va_end(args);
  return ok;
}

bool Dictionary_Log(void* dictionary, const char* format, ...) {
  Container* c = C(dictionary);
  PrepareLog(c);
  va_list args;
  va_start(args, format);
  const bool ok = ClassPrint_VLog(&c->extra->log, 0, format, args);
  va_end(args);
  return ok;
}

bool Dictionary_LogTabbed(void* dictionary, int indent, const char* format, ...) {
  Container* c = C(dictionary);
  PrepareLog(c);
  va_list args;
  va_start(args, format);
  const bool ok = ClassPrint_VLog(&c->extra->log, indent, format, args);
  va_end(args);
  return ok;
}

bool Dictionary_Dump(void* dictionary) {
  Container* c = C(dictionary);
  PrepareLog(c);
  DumpImpl(c, 0);
  return c->count > 0;
}

// ===========================================================================
// Document root

void* Dictionary_SkipRoot(void* dictionary) {
  Container* c = C(dictionary);
  if (!c->parent && c->count == 1 && !c->first->key && KindOf(c->first) == kDictionary) return Handle(c->first);
  return c;
}

void* Dictionary_SkipRootContainer(void* dictionary) {
  Container* c = C(dictionary);
  if (!c->parent && c->count == 1 && !c->first->key && HasChild(c->first)) return Handle(c->first);
  return c;
}
