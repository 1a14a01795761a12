#pragma once
// The engine's own reference-counted table objects: a function table T at
// the start of a C++ object, so that the table pointer handed out is the
// object's address. Used by the request, response, upload-data, callback and
// URL-request objects of the engine.

#include <atomic>
#include <cstddef>

#include "browser/cef/engine/cef.h"
#include "browser/cef/engine/object.h"

namespace browser::cef::engine {

// Self derives from RefObject<T, Self> first, with no virtual functions, so
// that the table sits at the object's address.
template <class T, class Self>
class RefObject {
 public:
  RefObject() {
    cef_base_ref_counted_t& base = *reinterpret_cast<cef_base_ref_counted_t*>(&table_);
    base.size = sizeof(T);
    base.add_ref = &AddRefThunk;
    base.release = &ReleaseThunk;
    base.has_one_ref = &HasOneRefThunk;
    base.has_at_least_one_ref = &HasAtLeastOneRefThunk;
  }
  RefObject(const RefObject&) = delete;
  RefObject& operator=(const RefObject&) = delete;

  T* table() { return &table_; }
  static Self* From(const void* table) { return static_cast<Self*>(reinterpret_cast<RefObject*>(const_cast<void*>(table))); }

  void AddRef() { refs_.fetch_add(1, std::memory_order_relaxed); }
  bool Release() {
    if (refs_.fetch_sub(1, std::memory_order_acq_rel) == 1) {
      delete static_cast<Self*>(this);
      return true;
    }
    return false;
  }
  bool HasOneRef() const { return refs_.load(std::memory_order_acquire) == 1; }

 protected:
  ~RefObject() = default;
  T table_{};

 private:
  static void AddRefThunk(cef_base_ref_counted_t* base) { From(base)->AddRef(); }
  static int ReleaseThunk(cef_base_ref_counted_t* base) { return From(base)->Release() ? 1 : 0; }
  static int HasOneRefThunk(cef_base_ref_counted_t* base) { return From(base)->HasOneRef() ? 1 : 0; }
  static int HasAtLeastOneRefThunk(cef_base_ref_counted_t* base) {
    return From(base)->refs_.load(std::memory_order_acquire) >= 1 ? 1 : 0;
  }

  std::atomic<int> refs_{1};
};

// Reference helpers over any table whose first member is the base.
template <class T>
void AddRef(T* table) {
  if (table) reinterpret_cast<cef_base_ref_counted_t*>(table)->add_ref(reinterpret_cast<cef_base_ref_counted_t*>(table));
}
template <class T>
void ReleaseRef(T* table) {
  if (table) reinterpret_cast<cef_base_ref_counted_t*>(table)->release(reinterpret_cast<cef_base_ref_counted_t*>(table));
}

}  // namespace browser::cef::engine
