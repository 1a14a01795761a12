#pragma once
// Modular exponentiation in Montgomery form, one context per odd modulus.

#include <cstdint>
#include <memory>

#include "core/bigint.h"
#include "core/memory.h"

constexpr uint32_t kMontgomeryTag = 0xd64069cf;

struct Montgomery : public core::MemoryTrackable {
  // A modulus that is not odd and at least 3 builds no context (IsValid
  // false): a zero modulus would never finish, an even one gives nonsense.
  explicit Montgomery(const void* modulus);
  Montgomery(const Montgomery&) = delete;
  Montgomery& operator=(const Montgomery&) = delete;

  // Null when the modulus is refused.
  static std::unique_ptr<Montgomery> Create(const void* modulus);
  bool IsValid() const { return valid; }

  uint32_t tag = kMontgomeryTag;
  int32_t N = 0;  // bit length of m plus one
  BigInt m;
  BigInt R;       // 2^N
  BigInt mask;    // R - 1
  BigInt mprime;  // -m^-1 mod R
  bool valid = false;
};

// r = base^exponent mod m for base >= 0; r may be the base. False only for a
// context that was refused.
bool BigInt_MontgomeryPower(void* r, const void* base, const void* exponent, const Montgomery* context);
int32_t BigInt_MontgomeryGetModuloByteCount(const Montgomery* context);
