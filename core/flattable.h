#pragma once
// A map held in one array of slots probed in a row (open addressing with
// linear probing), for tables that keep an entry for each of very many live
// objects: adding, finding and removing one reads a slot or two next to each
// other and allocates nothing, where a node map walks a chain of separately
// allocated nodes and frees one for every removal. Keys and values are held
// in the slots and move when the table grows or an entry is removed, so a
// pointer to a value lasts only until the next insertion or removal.

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

namespace core {

template <typename Key, typename Value, typename Hash, typename Equal>
class FlatTable {
 public:
  // The value of key, or null. K is anything Hash and Equal take beside Key.
  template <typename K>
  Value* Find(const K& key) {
    const size_t at = Locate(key, Mix(Hash{}(key)));
    return at == kNone ? nullptr : &slots_[at].value;
  }
  template <typename K>
  const Value* Find(const K& key) const {
    return const_cast<FlatTable*>(this)->Find(key);
  }

  // The value of key, made with its default when new; whether it was made.
  std::pair<Value*, bool> TryEmplace(const Key& key) {
    const uint64_t hash = Mix(Hash{}(key));
    if (const size_t at = Locate(key, hash); at != kNone) return {&slots_[at].value, false};
    // Up to four slots in five used: runs stay short with a mixed hash, and
    // a table of many entries holds fewer empty slots.
    if ((count_ + 1) * 5 > slots_.size() * 4) Grow();
    const size_t mask = slots_.size() - 1;
    size_t at = hash & mask;
    while (slots_[at].hash) at = (at + 1) & mask;
    slots_[at].hash = hash;
    slots_[at].key = key;
    slots_[at].value = Value{};
    ++count_;
    return {&slots_[at].value, true};
  }

  // Removes key; whether it was there.
  template <typename K>
  bool Erase(const K& key) {
    size_t at = Locate(key, Mix(Hash{}(key)));
    if (at == kNone) return false;
    // Backward shift: later members of the run move up into the hole, so
    // that every member stays reachable from its home slot without markers.
    const size_t mask = slots_.size() - 1;
    for (size_t next = (at + 1) & mask; slots_[next].hash; next = (next + 1) & mask) {
      const size_t home = slots_[next].hash & mask;
      // next stays unless its home lies outside the cyclic range (at, next].
      const bool stays = at <= next ? (home > at && home <= next) : (home > at || home <= next);
      if (stays) continue;
      slots_[at] = std::move(slots_[next]);
      at = next;
    }
    slots_[at] = Slot{};
    --count_;
    return true;
  }

  // Calls function(key, value) for every entry, in no particular order; the
  // table must not change meanwhile.
  template <typename Function>
  void ForEach(Function&& function) {
    for (Slot& slot : slots_)
      if (slot.hash) function(static_cast<const Key&>(slot.key), slot.value);
  }

  size_t size() const { return count_; }
  bool empty() const { return count_ == 0; }
  void clear() {
    slots_.clear();
    count_ = 0;
  }

 private:
  struct Slot {
    uint64_t hash = 0;  // 0: empty
    Key key{};
    Value value{};
  };
  static constexpr size_t kNone = ~size_t{0};

  // Spreads any hash (a pointer's own value, for one) over the low bits the
  // mask keeps; never 0, which marks an empty slot (the steps are one to one,
  // so only 0 comes out as 0).
  static uint64_t Mix(uint64_t h) {
    h ^= h >> 33;
    h *= 0xff51afd7ed558ccdull;
    h ^= h >> 33;
    return h + (h == 0);
  }

  template <typename K>
  size_t Locate(const K& key, uint64_t hash) const {
    if (slots_.empty()) return kNone;
    const size_t mask = slots_.size() - 1;
    for (size_t at = hash & mask; slots_[at].hash; at = (at + 1) & mask)
      if (slots_[at].hash == hash && Equal{}(slots_[at].key, key)) return at;
    return kNone;
  }

  void Grow() {
    std::vector<Slot> old(slots_.empty() ? 64 : slots_.size() * 2);
    old.swap(slots_);
    const size_t mask = slots_.size() - 1;
    for (Slot& slot : old) {
      if (!slot.hash) continue;
      size_t at = slot.hash & mask;
      while (slots_[at].hash) at = (at + 1) & mask;
      slots_[at] = std::move(slot);
    }
  }

  std::vector<Slot> slots_;
  size_t count_ = 0;
};

}  // namespace core
