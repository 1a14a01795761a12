#pragma once
// An owning holder of a plain value that needs freeing (a descriptor, a
// handle): Traits gives the invalid value and the free function. Resetting
// a holder to the value it already holds is a programming error, since the
// value would be freed while still in use.

#include <utility>

#include "core/debug.h"

namespace core {

template <typename Traits>
class ScopedGeneric {
 public:
  using Value = decltype(Traits::InvalidValue());

  ScopedGeneric() = default;
  explicit ScopedGeneric(Value value) : value_(value) {}
  ScopedGeneric(ScopedGeneric&& other) noexcept : value_(other.release()) {}
  ScopedGeneric& operator=(ScopedGeneric&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  ScopedGeneric(const ScopedGeneric&) = delete;
  ScopedGeneric& operator=(const ScopedGeneric&) = delete;
  ~ScopedGeneric() { reset(); }

  Value get() const { return value_; }
  bool is_valid() const { return value_ != Traits::InvalidValue(); }
  Value release() { return std::exchange(value_, Traits::InvalidValue()); }
  void reset(Value value = Traits::InvalidValue()) {
    Assert(value == Traits::InvalidValue() || value != value_, "value == Traits::InvalidValue() || value != value_",
           "Self-reset is not allowed");
    if (value_ != Traits::InvalidValue()) Traits::Free(value_);
    value_ = value;
  }

 private:
  Value value_ = Traits::InvalidValue();
};

}  // namespace core
