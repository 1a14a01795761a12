#pragma once
// One counted reference to an engine object: any structure of the engine's
// flat interface that opens with the reference-counting base. Built from a
// pointer the engine handed over, it takes over the reference that came
// with it; resetting, assigning or destroying it gives that reference back.

#include <utility>

#include "browser/cef/engine/cef_base.h"

namespace browser::cef {

template <typename T>
class ScopedRefPtr {
 public:
  ScopedRefPtr() = default;
  // Takes over the reference that came with object.
  explicit ScopedRefPtr(T* object) : object_(object) {}
  ScopedRefPtr(const ScopedRefPtr& other) : object_(other.object_) { AddRef(object_); }
  ScopedRefPtr(ScopedRefPtr&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
  ScopedRefPtr& operator=(ScopedRefPtr other) noexcept {
    std::swap(object_, other.object_);
    return *this;
  }
  ~ScopedRefPtr() { Release(object_); }

  // Gives back the reference held and takes over object's.
  void reset(T* object = nullptr) {
    T* old = std::exchange(object_, object);
    Release(old);
  }
  // Hands the reference to the caller.
  [[nodiscard]] T* detach() { return std::exchange(object_, nullptr); }
  // A new reference for the caller, the held one kept.
  T* share() const {
    AddRef(object_);
    return object_;
  }
  T* get() const { return object_; }
  T* operator->() const { return object_; }
  explicit operator bool() const { return object_ != nullptr; }

 private:
  // The base is the first member of every engine object, so this also
  // works on structures the interface leaves opaque.
  static cef_base_ref_counted_t* Base(T* object) { return reinterpret_cast<cef_base_ref_counted_t*>(object); }
  static void AddRef(T* object) {
    if (object && Base(object)->add_ref) Base(object)->add_ref(Base(object));
  }
  static void Release(T* object) {
    if (object && Base(object)->release) Base(object)->release(Base(object));
  }

  T* object_ = nullptr;
};

}  // namespace browser::cef
