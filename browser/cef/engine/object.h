#pragma once
// Building engine objects in C++: a reference-counted owner with one or
// more faces (the C structures the engine hands out, each opening with the
// reference-counting base), a holder that keeps one reference to any
// engine object, and UTF-8/UTF-16 string helpers.

#include <atomic>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>

#include "browser/cef/engine/cef.h"

namespace browser::cef::engine {

class RefCounted {
 public:
  void AddRef() { refs_.fetch_add(1, std::memory_order_relaxed); }
  bool Release() {
    if (refs_.fetch_sub(1, std::memory_order_acq_rel) == 1) {
      delete this;
      return true;
    }
    return false;
  }
  bool HasOneRef() const { return refs_.load(std::memory_order_acquire) == 1; }
  bool HasAtLeastOneRef() const { return refs_.load(std::memory_order_acquire) >= 1; }

 protected:
  RefCounted() = default;
  virtual ~RefCounted() = default;

 private:
  std::atomic<int> refs_{1};
};

// A C structure and the owner behind it. The structure comes first, so its
// address is the face's address.
template <typename CStruct>
struct Face {
  CStruct s;
  RefCounted* owner;
};

template <typename CStruct>
void InitFace(Face<CStruct>& face, RefCounted* owner) {
  std::memset(&face.s, 0, sizeof face.s);
  face.owner = owner;
  cef_base_ref_counted_t& base = reinterpret_cast<cef_base_ref_counted_t&>(face.s);
  base.size = sizeof(CStruct);
  base.add_ref = [](cef_base_ref_counted_t* self) { reinterpret_cast<Face<CStruct>*>(self)->owner->AddRef(); };
  base.release = [](cef_base_ref_counted_t* self) -> int {
    return reinterpret_cast<Face<CStruct>*>(self)->owner->Release() ? 1 : 0;
  };
  base.has_one_ref = [](cef_base_ref_counted_t* self) -> int {
    return reinterpret_cast<Face<CStruct>*>(self)->owner->HasOneRef() ? 1 : 0;
  };
  base.has_at_least_one_ref = [](cef_base_ref_counted_t* self) -> int {
    return reinterpret_cast<Face<CStruct>*>(self)->owner->HasAtLeastOneRef() ? 1 : 0;
  };
}

// The owner of a face built here (only for structures this layer made).
template <typename Owner, typename CStruct>
Owner* OwnerOf(CStruct* s) {
  return s ? static_cast<Owner*>(reinterpret_cast<Face<CStruct>*>(s)->owner) : nullptr;
}

// Adds a reference and returns the structure (for handing out).
template <typename CStruct>
CStruct* Share(Face<CStruct>& face) {
  face.owner->AddRef();
  return &face.s;
}

// Holds one reference to any engine object.
template <typename T>
class Ref {
 public:
  Ref() = default;
  // Takes over the reference that came with p.
  explicit Ref(T* p) : p_(p) {}
  Ref(const Ref& other) : p_(other.p_) {
    if (p_) Base(p_)->add_ref(Base(p_));
  }
  Ref(Ref&& other) noexcept : p_(std::exchange(other.p_, nullptr)) {}
  Ref& operator=(Ref other) {
    std::swap(p_, other.p_);
    return *this;
  }
  ~Ref() { reset(); }

  // Adds a reference to p and holds it.
  static Ref Adopt(T* p) {
    if (p) Base(p)->add_ref(Base(p));
    return Ref(p);
  }
  void reset() {
    if (p_) {
      T* p = std::exchange(p_, nullptr);
      Base(p)->release(Base(p));
    }
  }
  T* get() const { return p_; }
  T* operator->() const { return p_; }
  explicit operator bool() const { return p_ != nullptr; }
  // A new reference for handing on.
  T* share() const {
    if (p_) Base(p_)->add_ref(Base(p_));
    return p_;
  }
  // Gives up the reference without releasing it.
  T* take() { return std::exchange(p_, nullptr); }

 private:
  static cef_base_ref_counted_t* Base(T* p) { return reinterpret_cast<cef_base_ref_counted_t*>(p); }
  T* p_ = nullptr;
};

// Strings.
std::string ToUtf8(const cef_string_t* s);
std::u16string ToU16(const cef_string_t* s);
// A string that owns its characters (for passing to callbacks).
class CefString {
 public:
  CefString() = default;
  explicit CefString(std::string_view utf8) { cef_string_utf8_to_utf16(utf8.data(), utf8.size(), &s_); }
  ~CefString() { cef_string_utf16_clear(&s_); }
  CefString(const CefString&) = delete;
  CefString& operator=(const CefString&) = delete;
  const cef_string_t* get() const { return &s_; }
  cef_string_t* out() { return &s_; }

 private:
  cef_string_t s_{};
};
// A new userfree string (the caller frees it).
cef_string_userfree_t UserFree(std::string_view utf8);
cef_string_userfree_t UserFree(const std::u16string& utf16);
// Takes a userfree string from a callee, frees it and answers its text.
std::string TakeUserFree(cef_string_userfree_t s);

}  // namespace browser::cef::engine
