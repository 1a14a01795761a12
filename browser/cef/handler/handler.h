#pragma once
// The adapter family that turns the engine's callback structures (a
// counted base, then function pointers) into classes with virtual
// operations. An adapter is its virtual-table pointer immediately followed
// by the engine structure T; the engine only sees the address of T, and
// each adapter function finds the object one pointer before it. Callbacks
// an adapter has no function for stay null, so that the engine applies its
// own default. The reference count lives in the deriving class.

#include <atomic>
#include <cstddef>
#include <cstring>
#include <vector>

#include "browser/cef/engine/cef.h"
#include "browser/cef/scopedrefptr.h"

namespace browser::cef::handler {

template <typename T>
class Handler {
 public:
  Handler() {
    std::memset(static_cast<void*>(&cef_), 0, sizeof cef_);
    cef_.base.size = sizeof(T);
    cef_.base.add_ref = &AddRefFn;
    cef_.base.release = &ReleaseFn;
    cef_.base.has_one_ref = &HasOneRefFn;
    cef_.base.has_at_least_one_ref = &HasAtLeastOneRefFn;
  }
  Handler(const Handler&) = delete;
  Handler& operator=(const Handler&) = delete;
  virtual ~Handler() = default;

  virtual void AddRef() = 0;
  // True when this was the last reference.
  virtual bool Release() = 0;
  virtual bool HasOneRef() = 0;
  virtual bool HasAtLeastOneRef() { return true; }

  // The structure the engine sees.
  T* cef() { return &cef_; }

  static Handler* From(T* structure) {
    return reinterpret_cast<Handler*>(reinterpret_cast<char*>(structure) - sizeof(void*));
  }
  static Handler* From(cef_base_ref_counted_t* base) { return From(reinterpret_cast<T*>(base)); }

 protected:
  T cef_;

 private:
  static void AddRefFn(cef_base_ref_counted_t* self) { From(self)->AddRef(); }
  static int ReleaseFn(cef_base_ref_counted_t* self) { return From(self)->Release() ? 1 : 0; }
  static int HasOneRefFn(cef_base_ref_counted_t* self) { return From(self)->HasOneRef() ? 1 : 0; }
  static int HasAtLeastOneRefFn(cef_base_ref_counted_t* self) { return From(self)->HasAtLeastOneRef() ? 1 : 0; }
};

// The one reference count of an object that is several adapters (and
// interfaces) at once: every face shares it, and the last release deletes
// the object.
template <typename... Bases>
class Counted : public Bases... {
 public:
  explicit Counted(int initial = 1) : refs_(initial) {}
  void AddRef() override { refs_.fetch_add(1, std::memory_order_relaxed); }
  bool Release() override {
    if (refs_.fetch_sub(1, std::memory_order_acq_rel) != 1) return false;
    delete this;
    return true;
  }
  bool HasOneRef() override { return refs_.load(std::memory_order_acquire) == 1; }

 protected:
  ~Counted() override = default;

 private:
  std::atomic<int> refs_;
};

namespace adapt {

// An adapter's own class behind a structure pointer.
template <typename A, typename T>
A* Self(T* structure) {
  return static_cast<A*>(Handler<T>::From(structure));
}

template <typename T>
ScopedRefPtr<T> Wrap(T* object) {
  return ScopedRefPtr<T>(object);
}

// An integer flag the callee may change: a bool in, written back as 0 or 1.
class Flag {
 public:
  explicit Flag(int* flag) : flag_(flag), value_(flag && *flag != 0) {}
  ~Flag() {
    if (flag_) *flag_ = value_ ? 1 : 0;
  }
  Flag(const Flag&) = delete;
  Flag& operator=(const Flag&) = delete;
  bool& value() { return value_; }

 private:
  int* flag_;
  bool value_;
};

// An engine object the callee may replace: a different one goes back with
// its reference, an unchanged one is released.
template <typename T>
class ObjectOut {
 public:
  explicit ObjectOut(T** slot) : slot_(slot), in_(slot ? *slot : nullptr), value_(in_) {}
  ~ObjectOut() {
    if (!slot_) return;
    if (value_.get() != in_) *slot_ = value_.detach();
  }
  ObjectOut(const ObjectOut&) = delete;
  ObjectOut& operator=(const ObjectOut&) = delete;
  ScopedRefPtr<T>& value() { return value_; }

 private:
  T** slot_;
  T* in_;
  ScopedRefPtr<T> value_;
};

// A structure returned to the engine, which takes over one reference.
template <typename T>
T* Give(T* structure) {
  if (structure && structure->base.add_ref) structure->base.add_ref(&structure->base);
  return structure;
}

template <typename T>
std::vector<ScopedRefPtr<T>> WrapArray(size_t count, T* const* items) {
  std::vector<ScopedRefPtr<T>> out;
  out.reserve(count);
  for (size_t i = 0; i < count; ++i) out.emplace_back(items ? items[i] : nullptr);
  return out;
}

}  // namespace adapt
}  // namespace browser::cef::handler
