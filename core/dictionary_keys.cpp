// The key records of a tree and the process-wide shared keys: one record
// per key text, so items name their key by pointer.

#include <atomic>
#include <cstring>
#include <mutex>

#include "core/dictionary_internal.h"
#include "core/memory.h"

namespace core::dictionary_internal {

namespace {

uint64_t Mix(uint64_t h) {
  h ^= h >> 32;
  h *= 0xd6e8feb86659fd93ull;
  h ^= h >> 32;
  return h;
}

}  // namespace

// Keys are short: eight bytes a step.
uint64_t HashKey(const char* key, size_t length) {
  uint64_t h = 0x9e3779b97f4a7c15ull ^ (length * 0xff51afd7ed558ccdull);
  while (length > 8) {
    uint64_t word;
    std::memcpy(&word, key, 8);
    h = Mix(h ^ word);
    key += 8;
    length -= 8;
  }
  return Mix(h ^ LoadShort(key, length) ^ 0x5bd1e995);
}

namespace {

// The shared keys: open addressing by hash over a fixed table, at most half
// full, that only grows; a tree's own table never holds them. Records are published with a release store, so a
// reader that sees one sees it whole.
constexpr size_t kSharedSlots = 1024;
// Longer texts are mostly ids and names of one object.
constexpr size_t kSharedMaxLength = 24;
std::atomic<KeyRecord*> g_shared_keys[kSharedSlots];
std::atomic<size_t> g_shared_count{0};
std::mutex g_shared_mutex;

KeyRecord* FindShared(const char* key, size_t length, uint64_t hash) {
  size_t at = static_cast<size_t>(hash) & (kSharedSlots - 1);
  while (KeyRecord* record = g_shared_keys[at].load(std::memory_order_acquire)) {
    if (record->hash == hash && record->text->size() == length && SameBytes(record->text->data(), key, length))
      return record;
    at = (at + 1) & (kSharedSlots - 1);
  }
  return nullptr;
}

bool IsPlainKey(const char* key, size_t length) {
  for (size_t i = 0; i < length; ++i) {
    const auto b = static_cast<unsigned char>(key[i]);
    if (b < 0x20 || b >= 0x7F || b == '"' || b == '\\') return false;
  }
  return true;
}

}  // namespace

bool HaveSharedKeys() { return g_shared_count.load(std::memory_order_relaxed) != 0; }

namespace {
bool AnyShared() { return g_shared_count.load(std::memory_order_relaxed) != 0; }
}  // namespace

KeyRecord* FindSharedKey(const char* key, size_t length) {
  if (length > kSharedMaxLength || !AnyShared()) return nullptr;
  // Keys mostly come from the same few texts of the program's own code: the
  // record found last for a text at this address, checked against the text
  // it holds now.
  struct Hint {
    const char* key;
    size_t length;
    KeyRecord* record;
  };
  thread_local Hint t_hints[256];
  Hint& hint = t_hints[((reinterpret_cast<uintptr_t>(key) + length) * 0x9e3779b97f4a7c15ull) >> 56];
  if (hint.key == key && hint.length == length && SameBytes(hint.record->text->data(), key, length))
    return hint.record;
  KeyRecord* record = FindShared(key, length, HashKey(key, length));
  if (record) hint = Hint{key, length, record};
  return record;
}

KeyRecord* FindSharedKey(const char* key, size_t length, uint64_t hash) {
  if (length > kSharedMaxLength || !AnyShared()) return nullptr;
  return FindShared(key, length, hash);
}

void ShareKeys(std::initializer_list<std::string_view> keys) {
  std::lock_guard lock(g_shared_mutex);
  for (const std::string_view key : keys) {
    if (key.size() > kSharedMaxLength || std::memchr(key.data(), 0, key.size())) continue;
    const uint64_t hash = HashKey(key.data(), key.size());
    if (FindShared(key.data(), key.size(), hash)) continue;
    if ((g_shared_count.load() + 1) * 2 > kSharedSlots) return;
    auto* record = new KeyRecord;
    record->text.emplace(key);
    record->hash = hash;
    record->plain = IsPlainKey(key.data(), key.size());
    record->shared = true;
    size_t at = static_cast<size_t>(hash) & (kSharedSlots - 1);
    while (g_shared_keys[at].load(std::memory_order_relaxed)) at = (at + 1) & (kSharedSlots - 1);
    g_shared_keys[at].store(record, std::memory_order_release);
    g_shared_count.fetch_add(1, std::memory_order_relaxed);
  }
}

KeyRecord* TreePool::FindKeyRecord(const char* key, size_t length, uint64_t* hash) {
  *hash = 0;
  if (!slot_bits_) {
    // A few keys are found faster by looking at each.
    for (uint32_t i = 0; i < key_count_; ++i) {
      KeyRecord* record = key_table_[i];
      if (record->text->size() == length && SameBytes(record->text->data(), key, length)) return record;
    }
    return FindSharedKey(key, length);
  }
  const uint64_t h = HashKey(key, length);
  *hash = h;
  const size_t mask = SlotCount() - 1;
  for (size_t at = static_cast<size_t>(h) & mask; KeyRecord* record = key_table_[at]; at = (at + 1) & mask)
    if (record->hash == h && record->text->size() == length && SameBytes(record->text->data(), key, length))
      return record;
  return FindSharedKey(key, length, h);
}

KeyRecord** TreePool::MakeKeyBlock(size_t slots, [[maybe_unused]] bool linear) {
#ifndef KL_PLAIN_ALLOCATOR
  // Linear blocks stay in the arena.
  if (linear) return static_cast<KeyRecord**>(arena_.Get(slots * sizeof(KeyRecord*)));
#endif
  auto* block = static_cast<KeyRecord**>(std::calloc(slots, sizeof(KeyRecord*)));
  if (!block) throw std::bad_alloc();
  return block;
}

void TreePool::FreeKeyBlock(KeyRecord** block) {
#ifndef KL_PLAIN_ALLOCATOR
  if (!slot_bits_) return;
#endif
  std::free(block);
}

KeyRecord* TreePool::AddKey(const char* key, size_t length, uint64_t hash) {
  if (!slot_bits_) {
    if (key_count_ == linear_size_ && linear_size_ < kLinearKeys) {
      const uint8_t size = linear_size_ ? kLinearKeys : kFirstKeys;
      KeyRecord** block = MakeKeyBlock(size, true);
      if (key_count_) std::memcpy(block, key_table_, key_count_ * sizeof(KeyRecord*));
      if (key_table_) FreeKeyBlock(key_table_);
      key_table_ = block;
      linear_size_ = size;
    }
    if (key_count_ < linear_size_) {
      KeyRecord* record = NewKeyRecord(key, length, 0);
      key_table_[key_count_++] = record;
      return record;
    }
    // Too many for that: hashed from now on.
    GrowKeys();
  }
  if ((key_count_ + 1) * 2 > SlotCount()) GrowKeys();
  if (!hash) hash = HashKey(key, length);
  const size_t mask = SlotCount() - 1;
  size_t at = static_cast<size_t>(hash) & mask;
  while (key_table_[at]) at = (at + 1) & mask;
  KeyRecord* record = NewKeyRecord(key, length, hash);
  key_table_[at] = record;
  ++key_count_;
  return record;
}

KeyRecord* TreePool::InternKeySlow(const char* key, size_t length) {
  if (!recent_keys_ && ++interned_ >= kUncachedKeys) recent_keys_ = std::make_unique<KeyRecord*[]>(kRecentKeys);
  uint64_t hash;
  KeyRecord* record = FindKeyRecord(key, length, &hash);
  if (record)
    record->Ref();
  else
    record = AddKey(key, length, hash);
  if (recent_keys_) recent_keys_[RecentSlot(key, length)] = record;
  return record;
}

KeyRecord* TreePool::NewKeyRecord(const char* key, size_t length, uint64_t hash) {
#ifdef KL_PLAIN_ALLOCATOR
  auto* record = new KeyRecord;
#else
  auto* record = new (keys_.Get(arena_)) KeyRecord;
#endif
  record->text.emplace(key, length);
  record->hash = hash;
  record->refs = 1;
  record->plain = IsPlainKey(key, length);
  return record;
}

void TreePool::DropKey(KeyRecord* record) {
  if (recent_keys_) {
    KeyRecord*& recent = recent_keys_[RecentSlot(record->text->data(), record->text->size())];
    if (recent == record) recent = nullptr;
  }
  if (!slot_bits_) {
    for (uint32_t i = 0; i < key_count_; ++i) {
      if (key_table_[i] != record) continue;
      key_table_[i] = key_table_[--key_count_];
      break;
    }
    FreeKeyRecord(record);
    return;
  }
  const size_t mask = SlotCount() - 1;
  size_t at = static_cast<size_t>(record->hash) & mask;
  while (key_table_[at] != record) at = (at + 1) & mask;
  // Later records of the run move back into the gap when their home slot
  // allows it, so that every search still finds them.
  size_t gap = at;
  for (size_t next = (gap + 1) & mask; key_table_[next]; next = (next + 1) & mask) {
    const size_t home = static_cast<size_t>(key_table_[next]->hash) & mask;
    if (((next - home) & mask) >= ((next - gap) & mask)) {
      key_table_[gap] = key_table_[next];
      gap = next;
    }
  }
  key_table_[gap] = nullptr;
  --key_count_;
  FreeKeyRecord(record);
}

void TreePool::FreeKeyRecord(KeyRecord* record) {
#ifdef KL_PLAIN_ALLOCATOR
  delete record;
#else
  record->~KeyRecord();
  keys_.Put(record);
#endif
}

// Rehashes the records into twice the slots, computing the hashes the
// linear block did not need.
void TreePool::GrowKeys() {
  const bool linear = !slot_bits_;
  // Four times the linear block's size first.
  const uint8_t bits = linear ? 5 : static_cast<uint8_t>(slot_bits_ + 1);
  const size_t slots = size_t{1} << bits;
  KeyRecord** block = MakeKeyBlock(slots, false);
  const size_t mask = slots - 1;
  for (KeyRecord* record : std::span<KeyRecord*>(key_table_, linear ? key_count_ : SlotCount())) {
    if (!record) continue;
    if (linear) record->hash = HashKey(record->text->data(), record->text->size());
    size_t at = static_cast<size_t>(record->hash) & mask;
    while (block[at]) at = (at + 1) & mask;
    block[at] = record;
  }
  FreeKeyBlock(key_table_);
  key_table_ = block;
  slot_bits_ = bits;
}

}  // namespace core::dictionary_internal
