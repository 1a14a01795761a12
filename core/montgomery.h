#pragma once
// Modular exponentiation in Montgomery form, one context per odd modulus.
// The reduction works a 64-bit limb at a time: R = 2^(64 * limbs), with the
// one-limb constant -m^-1 mod 2^64 and R^2 mod m to bring numbers in.

#include <cstdint>
#include <memory>
#include <vector>

#include "core/bigint.h"
#include "core/memory.h"

constexpr uint32_t kMontgomeryTag = 0xd64069cf;

struct Montgomery : public core::MemoryTrackable {
  // A modulus that is not odd and at least 3 builds no context (IsValid
  // false): an even one gives nonsense.
  explicit Montgomery(const void* modulus);
  Montgomery(const Montgomery&) = delete;
  Montgomery& operator=(const Montgomery&) = delete;

  // Null when the modulus is refused.
  static std::unique_ptr<Montgomery> Create(const void* modulus);
  bool IsValid() const { return valid; }

  uint32_t tag = kMontgomeryTag;
  BigInt m;                        // the modulus (a copy)
  size_t limbs = 0;                // R = 2^(64 * limbs)
  std::vector<uint64_t> modulus;   // m as limbs
  std::vector<uint64_t> rr;        // R^2 mod m
  uint64_t inverse = 0;            // -m^-1 mod 2^64
  bool valid = false;
};

// r = base^exponent mod m for base >= 0; r may be the base. False only for a
// context that was refused. Not constant time.
bool BigInt_MontgomeryPower(void* r, const void* base, const void* exponent, const Montgomery* context);
int32_t BigInt_MontgomeryGetModuloByteCount(const Montgomery* context);
