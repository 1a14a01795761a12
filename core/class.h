#pragma once
// Class-id handles: every object behind the free-function interfaces starts
// with a header naming its class, counting references and deleting itself.

#include <cstddef>
#include <cstdint>
#include <source_location>

#include "core/debug.h"

using ClassDeleteCallback = bool (*)(void** handleVariable);

struct ClassStruct {
  char instance_id[36];
  uint32_t class_id;
  int32_t ref_count;
  ClassDeleteCallback delete_callback;

  void Init(uint32_t classId, ClassDeleteCallback callback) {
    instance_id[0] = 0;
    class_id = classId;
    ref_count = 1;
    delete_callback = callback;
  }
  // With prefilled set the header is kept as the caller filled it.
  void Init(bool prefilled) {
    if (!prefilled) {
      instance_id[0] = 0;
      ref_count = 1;
    }
  }
};
static_assert(offsetof(ClassStruct, class_id) == 36);

// Compact header: event queues, threads, interop records.
struct CompactClassStruct {
  uint32_t class_id;
  int32_t ref_count;
};

using TrackInstanceHook = bool (*)(void* handle);
using UntrackInstanceHook = bool (*)(void* handle);
using ConvertFromInstanceIdHook = void* (*)(const char* id);
using ConvertToInstanceIdHook = const char* (*)(const void* handle);

extern TrackInstanceHook g_track_instance;
extern UntrackInstanceHook g_untrack_instance;
extern ConvertFromInstanceIdHook g_convert_from_instance_id;
extern ConvertToInstanceIdHook g_convert_to_instance_id;

void* Class_AddRef(void* handle);
int32_t Class_Release(void** handleVariable);
bool Class_SetDeleteCallback(void* handle, ClassDeleteCallback callback);
bool Class_TrackInstance(void* handle);
bool Class_UntrackInstance(void* handle);
void* Class_ConvertFromInstanceId(const char* id);
// Looks the id up and adds a reference in one step under the tracker lock;
// null when the id is unknown, the object is already being destroyed, or a
// class id other than 0 is given and the object is not of that class.
void* Class_AcquireFromInstanceId(const char* id, uint32_t classId = 0);
const char* Class_ConvertToInstanceId(const void* handle);
bool Class_Init();
bool Class_Remove();

namespace core {

[[noreturn]] void AbortClassMismatch(const void* handle, uint32_t expected, uint32_t found,
                                     const std::source_location& where);

// Checks a handle that begins with the full header.
inline void CheckHandle(const void* handle, uint32_t expected,
                        const std::source_location& where = std::source_location::current()) {
  CheckPointer(handle, where);
  const uint32_t found = static_cast<const ClassStruct*>(handle)->class_id;
  if (found != expected) [[unlikely]]
    AbortClassMismatch(handle, expected, found, where);
}

// Checks a handle or record that begins with its 32-bit class id.
inline void CheckClassId(const void* handle, uint32_t expected,
                         const std::source_location& where = std::source_location::current()) {
  CheckPointer(handle, where);
  const uint32_t found = *static_cast<const uint32_t*>(handle);
  if (found != expected) [[unlikely]]
    AbortClassMismatch(handle, expected, found, where);
}

// Fills the leading 36-byte id with a fresh GUID without registering it.
class Trackable {
 public:
  Trackable();
  bool Track() { return g_track_instance(this); }
  bool Untrack() { return g_untrack_instance(this); }
  const char* GetInstanceId() const { return instance_id_; }

 protected:
  char instance_id_[36];
};

namespace internal {
struct ScopedCoreHandleTraits {
  static void Free(void* handle) { Class_Release(&handle); }
};
}  // namespace internal

// Owns one reference to a handle.
class ScopedHandle {
 public:
  ScopedHandle() = default;
  explicit ScopedHandle(void* handle) : handle_(handle) {}
  ScopedHandle(const ScopedHandle&) = delete;
  ScopedHandle& operator=(const ScopedHandle&) = delete;
  ScopedHandle(ScopedHandle&& other) noexcept : handle_(other.release()) {}
  ScopedHandle& operator=(ScopedHandle&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  ~ScopedHandle() { reset(); }
  void* get() const { return handle_; }
  void* release() {
    void* h = handle_;
    handle_ = nullptr;
    return h;
  }
  void reset(void* handle = nullptr) {
    if (handle_) internal::ScopedCoreHandleTraits::Free(handle_);
    handle_ = handle;
  }
  explicit operator bool() const { return handle_ != nullptr; }

 private:
  void* handle_ = nullptr;
};

}  // namespace core
