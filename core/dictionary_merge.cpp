/*
 * Brings one container's items into another, either by merging or by syncing, and holds the
 * exported calls for both. A merge adds what the destination lacks and lets the flags decide about
 * what it already has; a sync overwrites matches and removes what the source does not hold. Both
 * find a counterpart for a source item, copy its kind, text form and private mark, and then
 * descend into its children with the same flags or filter. The change callback slots and the
 * getters that copy text into a caller's buffer are here too.
 */
#include "core/dictionary.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <unordered_map>
#include <vector>

#include "core/callback.h"
#include "core/class.h"
#include "core/debug.h"
#include "core/dictionary_internal.h"
#include "core/memory.h"
#include "core/str.h"

namespace core::dictionary_internal {

// ---------------------------------------------------------------------------
// Merge and sync

namespace {

// The item of d that a merge of si meets: the first with si's key. A shared
// key is one record in every tree, so in a tree that holds no records of its
// own the items with that text are those with that record; keys that the
// lookup reads as a private mark or an index take the lookup.
Item* MergeTarget(Container* d, const Item* si) {
  // A keyless item has no counterpart, so a merge adds it anew even when an equal value is there.
  const KeyRecord* record = si->key.record();
  if (!record) return nullptr;
  const std::string& key = *record->text;
  const TreePool* pool = d->root->extra->pool;
  // Comparing record pointers is enough only under these conditions together: a tree with records
  // of its own could hold the same text in another record, and another compare function could
  // match texts that differ.
  if (record->shared && (!pool || !pool->HasOwnKeys()) && d->count < kIndexThreshold && d->compare == String_Compare &&
      !key.empty() && key[0] != '.' && key[0] != '#' && key[0] != '[') {
    for (Item* it = d->first; it; it = it->next)
      if (it->key.record() == record) return it;
    return nullptr;
  }
  return FindKey(d, key.c_str(), nullptr);
}

}  // namespace

// Returns the destination item that was met or made, which the caller passes in again as previous.
// A new item gets the value whatever the flags; one already there keeps its value and private flag
// unless kOverwrite is set.
Item* MergeItemImpl(Container* d, Item* previous, Container* s, Item* si, int flags) {
  using namespace core::merge_flags;
  if ((flags & kSkipPrivate) && IsPrivate(s, si)) return previous;
  Item* di = MergeTarget(d, si);
  bool assign = true;
  if (di) {
    assign = (flags & kOverwrite) != 0;
  } else {
    // With kKeepOrder a new item goes behind the counterpart of its source predecessor: merging a,
    // b into a, c gives a, b, c, and without the flag a, c, b.
    Item* after = (flags & kKeepOrder) ? previous : d->last;
    const std::string* key = si->key ? &*si->key : nullptr;
    if (key && !(d->private_keys && !key->empty() && ((*key)[0] == '.' || (*key)[0] == '#')))
      di = LinkRecord(d, after, CopyKey(PoolOf(d), si));
    else
      di = Link(d, after, key ? key->c_str() : nullptr, key ? key->size() : 0);
  }
  if (assign) {
    Assign(d, di, KindOf(si), TextFormView(si));
    SetPrivateFlag(di, IsPrivate(s, si));
  }
  // Children are merged even when the value was not assigned, so without kOverwrite a dictionary
  // on both sides still gains its missing entries.
  if (HasChild(si) && HasChild(di)) {
    // Without kAppendLists a list is replaced as a whole, whether or not kOverwrite is set: 1, 2
    // merged with 3 becomes 3, and with the flag 1, 2, 3. This comes before the test for an empty
    // source, so an empty list empties the destination.
    if (!(flags & kAppendLists) && KindOf(di) == kList && FirstChild(di)) DestroyItems(Handle(di));
    // Neither side gets a container handle for an empty list, nor for a
    // copy into one: results and reports merged again and again would each
    // keep one.
    if (!FirstChild(si)) return di;
    if (!(di->node_bits & (kHandleBit | kFoldBit)) && !FirstChild(di) && !HasCallbacks(d)) {
      CloneChildren(PoolOf(d), di, si, flags);
      return di;
    }
    Container* dc = Handle(di);
    Container* sc = Handle(si);
    MergeAtImpl(dc, sc, sc->first, flags);
  }
  return di;
}

void MergeAtImpl(Container* d, Container* s, Item* start, int flags) {
  // CloneInto returns true when it has done the whole copy, and no item is merged singly then.
  if (CloneInto(d, s, start, flags)) return;
  Item* previous = nullptr;
  for (Item* si = start; si; si = si->next) previous = MergeItemImpl(d, previous, s, si, flags);
}

void RemoveMissingImpl(Container* d, Container* s);

void SyncAtImpl(Container* d, Container* s, Item* start, void* user, DictionarySyncFilter filter) {
  int index = IndexOf(s, start);
  for (Item* si = start; si; si = si->next, ++index) {
    // A rejected item still advances index, so keyless items after it are matched by their true
    // position in the source.
    if (filter && !filter(d, user, s, si)) continue;
    Item* di = si->key ? FindKey(d, si->key->c_str(), nullptr) : FindIndex(d, index, nullptr);
    if (!di) {
      di = Link(d, d->last, nullptr, 0);
      if (si->key) SetKey(d, di, si->key->c_str(), si->key->size());
    }
    Assign(d, di, KindOf(si), TextFormView(si));
    SetPrivateFlag(di, IsPrivate(s, si));
    if (HasChild(si) && HasChild(di)) {
      Container* dc = Handle(di);
      Container* sc = Handle(si);
      // An empty source child has no item to start from, yet the removal below still runs and
      // empties the destination child.
      if (sc->first) SyncAtImpl(dc, sc, sc->first, user, filter);
      RemoveMissingImpl(dc, sc);
    }
  }
}

// Walks backwards so that a removal does not shift the positions still to be visited. With three
// keyless items here and two in the source, position 2 has no match and is removed, position 1 is
// found by index, and position 0 takes the item before that match.
void RemoveMissingImpl(Container* d, Container* s) {
  int position = d->count - 1;
  Item* matched = nullptr;
  for (Item* di = d->last; di; --position) {
    Item* before = di->prev;
    Item* match;
    if (di->key)
      match = FindKey(s, di->key->c_str(), nullptr);
    else
      match = matched ? matched->prev.Get() : FindIndex(s, position, nullptr);
    if (!match) RemoveImpl(d, di);
    matched = match;
    di = before;
  }
}

}  // namespace core::dictionary_internal

using namespace core::dictionary_internal;

// ===========================================================================
// Change callbacks

bool Dictionary_SetItemRemoveCallback(void* dictionary, void* user, DictionaryItemRemoveCallback function) {
  return SetSlot(dictionary, kRemoveSlot, user, reinterpret_cast<void*>(function));
}
bool Dictionary_GetItemRemoveCallback(void* dictionary, void** user, void** function) {
  return GetSlot(dictionary, kRemoveSlot, user, function);
}
bool Dictionary_SetItemKeyChangeCallback(void* dictionary, void* user, DictionaryItemKeyChangeCallback function) {
  return SetSlot(dictionary, kKeySlot, user, reinterpret_cast<void*>(function));
}
bool Dictionary_GetItemKeyChangeCallback(void* dictionary, void** user, void** function) {
  return GetSlot(dictionary, kKeySlot, user, function);
}
bool Dictionary_SetItemValueChangeCallback(void* dictionary, void* user, DictionaryItemValueChangeCallback function) {
  return SetSlot(dictionary, kValueSlot, user, reinterpret_cast<void*>(function));
}
bool Dictionary_GetItemValueChangeCallback(void* dictionary, void** user, void** function) {
  return GetSlot(dictionary, kValueSlot, user, function);
}

// ===========================================================================
// Merge and sync

bool Dictionary_Merge(void* destination, void* source, int flags) {
  Container* s = C(source);
  MergeAtImpl(C(destination), s, s->first, flags);
  return true;
}

bool Dictionary_MergeAt(void* destination, void* source, void* start, int flags) {
  Container* s = C(source);
  MergeAtImpl(C(destination), s, start ? I(start) : s->first, flags);
  return true;
}

// previous is read for the place of a new item and then receives the merged one, so a loop can
// pass the same variable to successive calls.
bool Dictionary_MergeItem(void* destination, void** previous, void* source, void* sourceItem, int flags) {
  Container* d = C(destination);
  Container* s = C(source);
  Item* before = previous && *previous ? I(*previous) : nullptr;
  Item* merged = MergeItemImpl(d, before, s, I(sourceItem), flags);
  if (previous) *previous = merged;
  return true;
}

bool Dictionary_Sync(void* destination, void* source, void* user, DictionarySyncFilter filter) {
  Container* d = C(destination);
  Container* s = C(source);
  if (s->first) SyncAtImpl(d, s, s->first, user, filter);
  RemoveMissingImpl(d, s);
  return true;
}

// Surplus items at this level stay, but SyncAtImpl still removes them from the children it syncs.
bool Dictionary_SyncAt(void* destination, void* source, void* start, void* user, DictionarySyncFilter filter) {
  Container* d = C(destination);
  Container* s = C(source);
  Item* from = start ? I(start) : s->first;
  if (from) SyncAtImpl(d, s, from, user, filter);
  return true;
}

bool Dictionary_RemoveMissing(void* destination, void* source) {
  RemoveMissingImpl(C(destination), C(source));
  return true;
}

// ===========================================================================
// Copies

namespace {

// A String item's text (empty when it has none) into the buffer; false, the
// buffer emptied, for a missing item or another kind. No copy is kept, as the
// getters that hand out a reference keep one.
bool CopyString(const Item* it, char* buffer, int size) {
  const bool found = it && KindOf(it) == kString;
  const std::string_view text = found ? it->value.view() : std::string_view();
  CopyText(text, buffer, size);
  // Tells about the item, not the fit: a text cut to the buffer's size still gives true.
  return found;
}

}  // namespace

bool Dictionary_GetStringByKeyCopy(void* dictionary, const char* key, char* buffer, int size) {
  Container* c = C(dictionary);
  return CopyString(key ? FindKey(c, key, nullptr) : nullptr, buffer, size);
}

bool Dictionary_ItemGetKeyCopy(void* dictionary, void* item, char* buffer, int size) {
  const auto& key = Dictionary_ItemGetKey(dictionary, item);
  CopyText(key ? std::string_view(*key) : std::string_view(), buffer, size);
  return key.has_value();
}

bool Dictionary_ItemGetStringCopy(void* dictionary, void* item, char* buffer, int size) {
  C(dictionary);
  return CopyString(I(item), buffer, size);
}

bool Dictionary_GetStringByPathCopy(void* dictionary, const char* path, char* buffer, int size) {
  return CopyString(FindPath(C(dictionary), path), buffer, size);
}
