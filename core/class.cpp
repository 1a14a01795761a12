#include "core/class.h"

#include <cstring>
#include <mutex>
#include <shared_mutex>
#include <string_view>
#include <vector>

#include "core/platform_thread.h"
#include "core/str.h"

namespace {

// Ids of live objects, looked up by every notification that names an object
// and touched once more for every object made and freed: an open table of
// (hash, handle) pairs, probed in a row, finds an id in one or two adjacent
// slots, where a node map walks a chain of separately allocated nodes. The id
// itself is read from the object only to confirm a matching hash.
class InstanceTable {
 public:
  void* Find(std::string_view id) const {
    const size_t at = Locate(id, Hash(id));
    return at == kNone ? nullptr : slots_[at].handle;
  }

  // Maps id, which is the handle's own id, to the handle (replacing any
  // object of the same id).
  void Insert(void* handle) {
    const std::string_view id = Key(static_cast<const char*>(handle));
    const uint64_t hash = Hash(id);
    if (const size_t at = Locate(id, hash); at != kNone) {
      slots_[at].handle = handle;
      return;
    }
    if ((count_ + 1) * 4 > slots_.size() * 3) Grow();
    size_t at = hash & (slots_.size() - 1);
    while (slots_[at].handle) at = (at + 1) & (slots_.size() - 1);
    slots_[at] = {hash, handle};
    ++count_;
  }

  // Removes the id when handle holds it; whether it did.
  bool Erase(std::string_view id, const void* handle) {
    size_t at = Locate(id, Hash(id));
    if (at == kNone || (handle && slots_[at].handle != handle)) return false;
    // Backward shift: later members of the run move up into the hole, so
    // that every member stays reachable from its home slot without markers.
    const size_t mask = slots_.size() - 1;
    for (size_t next = (at + 1) & mask; slots_[next].handle; next = (next + 1) & mask) {
      const size_t home = slots_[next].hash & mask;
      // next stays unless its home lies outside the cyclic range (at, next].
      const bool stays = at <= next ? (home > at && home <= next) : (home > at || home <= next);
      if (stays) continue;
      slots_[at] = slots_[next];
      at = next;
    }
    slots_[at] = {};
    --count_;
    return true;
  }

  static std::string_view Key(const char* id) { return {id, strnlen(id, 32)}; }

 private:
  struct Slot {
    uint64_t hash = 0;
    void* handle = nullptr;  // null: empty
  };
  static constexpr size_t kNone = ~size_t{0};

  static uint64_t Hash(std::string_view id) { return std::hash<std::string_view>{}(id); }

  size_t Locate(std::string_view id, uint64_t hash) const {
    if (slots_.empty()) return kNone;
    const size_t mask = slots_.size() - 1;
    for (size_t at = hash & mask; slots_[at].handle; at = (at + 1) & mask)
      if (slots_[at].hash == hash && Key(static_cast<const char*>(slots_[at].handle)) == id) return at;
    return kNone;
  }

  void Grow() {
    std::vector<Slot> old(slots_.empty() ? 64 : slots_.size() * 2);
    old.swap(slots_);
    const size_t mask = slots_.size() - 1;
    for (const Slot& slot : old) {
      if (!slot.handle) continue;
      size_t at = slot.hash & mask;
      while (slots_[at].handle) at = (at + 1) & mask;
      slots_[at] = slot;
    }
  }

  std::vector<Slot> slots_;
  size_t count_ = 0;
};

class InstanceTracker {
 public:
  bool TrackInstance(void* handle) {
    std::unique_lock lock(mutex_);
    auto* id = static_cast<char*>(handle);
    // An object tracked again must not leave its old entry dangling.
    if (id[0] != 0) table_.Erase(InstanceTable::Key(id), handle);
    String_Guid(id, 36);
    table_.Insert(handle);
    return true;
  }

  bool UntrackInstance(void* handle) {
    std::unique_lock lock(mutex_);
    auto* id = static_cast<char*>(handle);
    const bool found = table_.Erase(InstanceTable::Key(id), nullptr);
    core::Assert(found, "count != 0", "Unable to remove instance from class instance hash table");
    id[0] = 0;
    return true;
  }

  void* ConvertFromInstanceId(const char* id) {
    if (!id) return nullptr;
    std::shared_lock lock(mutex_);
    return table_.Find(InstanceTable::Key(id));
  }

  void* Acquire(const char* id, uint32_t classId) {
    if (!id) return nullptr;
    std::shared_lock lock(mutex_);
    void* found = table_.Find(InstanceTable::Key(id));
    if (!found) return nullptr;
    auto* header = static_cast<ClassStruct*>(found);
    // Checked before the count is touched: only a handle of that class counts.
    if (classId != 0 && header->class_id != classId) return nullptr;
    // Take a reference only while the object is still alive.
    int32_t count = __atomic_load_n(&header->ref_count, __ATOMIC_SEQ_CST);
    while (count > 0) {
      if (__atomic_compare_exchange_n(&header->ref_count, &count, count + 1, false, __ATOMIC_SEQ_CST,
                                      __ATOMIC_SEQ_CST))
        return found;
    }
    return nullptr;
  }

 private:
  std::shared_mutex mutex_;
  InstanceTable table_;
};

// Keys point into the tracked objects' own id fields.
InstanceTracker& Tracker() {
  static InstanceTracker* tracker = new InstanceTracker;
  return *tracker;
}

bool DefaultTrack(void* handle) { return Tracker().TrackInstance(handle); }
bool DefaultUntrack(void* handle) { return Tracker().UntrackInstance(handle); }
void* DefaultConvertFrom(const char* id) { return Tracker().ConvertFromInstanceId(id); }

bool g_tracker = false;

}  // namespace

TrackInstanceHook g_track_instance = DefaultTrack;
UntrackInstanceHook g_untrack_instance = DefaultUntrack;
ConvertFromInstanceIdHook g_convert_from_instance_id = DefaultConvertFrom;
ConvertToInstanceIdHook g_convert_to_instance_id = nullptr;

void* Class_AddRef(void* handle) {
  if (!handle) return nullptr;
  auto* header = static_cast<ClassStruct*>(handle);
  core::Assert(Platform_Increment(&header->ref_count) > 1, "Platform_Increment(&self->RefCount) > 1",
               "AddRef() while the object is being destroyed [%s]", header->instance_id);
  return handle;
}

int32_t Class_Release(void** handleVariable) {
  core::CheckPointer(handleVariable);
  void* handle = *handleVariable;
  if (!handle) return 0;
  auto* header = static_cast<ClassStruct*>(handle);
  const int32_t count = Platform_Decrement(&header->ref_count);
  if (count == 0) {
    core::Assert(header->delete_callback != nullptr, "self->Delete", "Class delete function pointer is null [%s]",
                 header->instance_id);
    header->delete_callback(handleVariable);
  }
  *handleVariable = nullptr;
  return count;
}

bool Class_SetDeleteCallback(void* handle, ClassDeleteCallback callback) {
  core::CheckPointer(handle);
  static_cast<ClassStruct*>(handle)->delete_callback = callback;
  return true;
}

bool Class_TrackInstance(void* handle) {
  core::CheckPointer(handle);
  return g_track_instance(handle);
}

bool Class_UntrackInstance(void* handle) {
  core::CheckPointer(handle);
  return g_untrack_instance(handle);
}

void* Class_ConvertFromInstanceId(const char* id) { return g_convert_from_instance_id(id); }

void* Class_AcquireFromInstanceId(const char* id, uint32_t classId) {
  if (g_convert_from_instance_id != DefaultConvertFrom) {
    // A plug-in routes lookups elsewhere; fall back to lookup then reference.
    auto* found = static_cast<ClassStruct*>(g_convert_from_instance_id(id));
    if (!found || (classId != 0 && found->class_id != classId)) return nullptr;
    return Class_AddRef(found);
  }
  return Tracker().Acquire(id, classId);
}

const char* Class_ConvertToInstanceId(const void* handle) {
  if (g_convert_to_instance_id) return g_convert_to_instance_id(handle);
  return static_cast<const char*>(handle);
}

bool Class_Init() {
  core::Assert(!g_tracker, "g_tracker == nullptr", "Class already initialized");
  Tracker();
  g_tracker = true;
  return true;
}

bool Class_Remove() {
  g_track_instance = DefaultTrack;
  g_untrack_instance = DefaultUntrack;
  g_convert_from_instance_id = DefaultConvertFrom;
  g_convert_to_instance_id = nullptr;
  g_tracker = false;
  return true;
}

namespace core {

void AbortClassMismatch(const void* handle, uint32_t expected, uint32_t found, const std::source_location& where) {
  Debug_AbortInt(where.file_name(), static_cast<int>(where.line()),
                 "Class mismatch pointer (0x%p: expected 0x%08x but was 0x%08x)", handle, expected, found);
}

Trackable::Trackable() { String_Guid(instance_id_, sizeof(instance_id_)); }

}  // namespace core
