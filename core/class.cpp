#include "core/class.h"

#include <cstring>
#include <mutex>
#include <shared_mutex>
#include <string_view>
#include <unordered_map>

#include "core/platform_thread.h"
#include "core/str.h"

namespace {

class InstanceTracker {
 public:
  bool TrackInstance(void* handle) {
    std::unique_lock lock(mutex_);
    auto* id = static_cast<char*>(handle);
    // An object tracked again must not leave its old entry dangling.
    if (id[0] != 0) {
      auto it = map_.find(Key(id));
      if (it != map_.end() && it->second == handle) map_.erase(it);
    }
    String_Guid(id, 36);
    map_[Key(id)] = handle;
    return true;
  }

  bool UntrackInstance(void* handle) {
    std::unique_lock lock(mutex_);
    auto* id = static_cast<char*>(handle);
    auto it = map_.find(Key(id));
    core::Assert(it != map_.end(), "count != 0", "Unable to remove instance from class instance hash table");
    map_.erase(it);
    id[0] = 0;
    return true;
  }

  void* ConvertFromInstanceId(const char* id) {
    if (!id) return nullptr;
    std::shared_lock lock(mutex_);
    auto it = map_.find(Key(id));
    return it == map_.end() ? nullptr : it->second;
  }

  void* Acquire(const char* id, uint32_t classId) {
    if (!id) return nullptr;
    std::shared_lock lock(mutex_);
    auto it = map_.find(Key(id));
    if (it == map_.end()) return nullptr;
    auto* header = static_cast<ClassStruct*>(it->second);
    // Checked before the count is touched: only a handle of that class counts.
    if (classId != 0 && header->class_id != classId) return nullptr;
    // Take a reference only while the object is still alive.
    int32_t count = __atomic_load_n(&header->ref_count, __ATOMIC_SEQ_CST);
    while (count > 0) {
      if (__atomic_compare_exchange_n(&header->ref_count, &count, count + 1, false, __ATOMIC_SEQ_CST,
                                      __ATOMIC_SEQ_CST))
        return it->second;
    }
    return nullptr;
  }

 private:
  static std::string_view Key(const char* id) { return {id, strnlen(id, 32)}; }

  std::shared_mutex mutex_;
  std::unordered_map<std::string_view, void*> map_;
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
