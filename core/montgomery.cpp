#include "core/montgomery.h"

#include <string.h>

#include <algorithm>

#include "core/class.h"
#include "core/debug.h"
#include "core/limbs.h"

namespace {

using core::limbs::Limb;

const Montgomery* Check(const Montgomery* context) {
  core::CheckClassId(context, kMontgomeryTag);
  return context;
}

// Working numbers of one exponentiation: a product buffer and the odd
// powers of the base for the window.
class Exponentiation {
 public:
  Exponentiation(const Montgomery& c, size_t windowBits)
      : c_(c), n_(c.limbs), wide_(2 * n_), table_(n_ << (windowBits - 1)) {}
  ~Exponentiation() {
    explicit_bzero(wide_.data(), wide_.size() * sizeof(Limb));
    explicit_bzero(table_.data(), table_.size() * sizeof(Limb));
  }
  Exponentiation(const Exponentiation&) = delete;
  Exponentiation& operator=(const Exponentiation&) = delete;

  Limb* Power(size_t i) { return table_.data() + i * n_; }

  // r = a * b / R mod m; r may be a or b.
  void Mul(Limb* r, const Limb* a, const Limb* b) {
    core::limbs::MulFull(wide_.data(), a, b, n_);
    core::limbs::Redc(r, wide_.data(), c_.modulus.data(), c_.inverse, n_);
  }
  void Sqr(Limb* r, const Limb* a) {
    core::limbs::SqrFull(wide_.data(), a, n_);
    core::limbs::Redc(r, wide_.data(), c_.modulus.data(), c_.inverse, n_);
  }
  // r = a / R mod m: out of Montgomery form.
  void Leave(Limb* r, const Limb* a) {
    for (size_t i = 0; i < n_; ++i) {
      wide_[i] = a[i];
      wide_[i + n_] = 0;
    }
    core::limbs::Redc(r, wide_.data(), c_.modulus.data(), c_.inverse, n_);
  }

 private:
  const Montgomery& c_;
  size_t n_;
  std::vector<Limb> wide_;
  std::vector<Limb> table_;
};

// Window width for an exponent of that many bits: one bit for the short
// public exponents, wider for private exponents and square roots.
size_t WindowBits(int32_t bits) {
  if (bits > 768) return 5;
  if (bits > 128) return 4;
  if (bits > 32) return 3;
  return 1;
}

}  // namespace

Montgomery::Montgomery(const void* n) {
  core::CheckClassId(n, kBigIntTag);
  const auto* value = static_cast<const BigInt*>(n);
  if (value->negative || !BigInt_IsBitSet(value, 0) || BigInt_BitCount(value) < 2) return;
  BigInt_Copy(&m, value);
  limbs = (static_cast<size_t>(value->used) + 1) / 2;
  modulus.resize(limbs);
  BigInt_ToLimbs(&m, modulus.data(), limbs);
  inverse = core::limbs::NegativeInverse(modulus[0]);
  // R^2 mod m by one division.
  BigInt r2, one;
  BigInt_SetWord(&one, 1);
  BigInt_ShiftLeft(&r2, &one, static_cast<int32_t>(128 * limbs));
  BigInt_Modulo(&r2, &r2, &m);
  rr.resize(limbs);
  BigInt_ToLimbs(&r2, rr.data(), limbs);
  valid = true;
}

std::unique_ptr<Montgomery> Montgomery::Create(const void* modulus) {
  auto context = std::make_unique<Montgomery>(modulus);
  if (!context->IsValid()) return nullptr;
  return context;
}

bool BigInt_MontgomeryPower(void* r, const void* base, const void* exponent, const Montgomery* context) {
  const Montgomery& c = *Check(context);
  core::CheckClassId(r, kBigIntTag);
  core::CheckClassId(base, kBigIntTag);
  core::CheckClassId(exponent, kBigIntTag);
  if (!c.valid) return false;
  const size_t n = c.limbs;
  const int32_t bits = BigInt_BitCount(exponent);
  if (bits == 0) return BigInt_SetWord(r, 1);

  // The base in [0, m), then in Montgomery form: x R = Mont(x, R^2).
  const size_t window = WindowBits(bits);
  Exponentiation work(c, window);
  std::vector<Limb> x(n), a(n);
  if (BigInt_Compare(base, &c.m) >= 0) {
    BigInt reduced;
    BigInt_Modulo(&reduced, base, &c.m);
    BigInt_ToLimbs(&reduced, x.data(), n);
  } else {
    BigInt_ToLimbs(base, x.data(), n);
  }
  Limb* table = work.Power(0);
  work.Mul(table, x.data(), c.rr.data());
  if (window > 1) {
    // Odd powers x, x^3, ..., x^(2^window - 1).
    work.Sqr(a.data(), table);
    for (size_t i = 1; i < (size_t{1} << (window - 1)); ++i) work.Mul(work.Power(i), work.Power(i - 1), a.data());
  }

  // Left to right; each window starts and ends on a set bit.
  bool started = false, left = false;
  for (int32_t i = bits - 1; i >= 0;) {
    if (!BigInt_IsBitSet(exponent, i)) {
      work.Sqr(a.data(), a.data());
      --i;
      continue;
    }
    int32_t low = std::max<int32_t>(i - static_cast<int32_t>(window) + 1, 0);
    while (!BigInt_IsBitSet(exponent, low)) ++low;
    size_t value = 0;
    for (int32_t b = i; b >= low; --b) value = (value << 1) | (BigInt_IsBitSet(exponent, b) ? 1 : 0);
    if (started) {
      for (int32_t b = i; b >= low; --b) work.Sqr(a.data(), a.data());
      if (low == 0 && value == 1) {
        // A last factor x outside Montgomery form leaves it on the way
        // (x^e R / R), which saves the reduction at the end.
        work.Mul(a.data(), a.data(), x.data());
        left = true;
      } else {
        work.Mul(a.data(), a.data(), work.Power(value >> 1));
      }
    } else {
      std::copy(work.Power(value >> 1), work.Power(value >> 1) + n, a.begin());
      started = true;
    }
    i = low - 1;
  }
  if (!left) work.Leave(a.data(), a.data());
  BigInt_FromLimbs(r, a.data(), n);
  explicit_bzero(x.data(), n * sizeof(Limb));
  explicit_bzero(a.data(), n * sizeof(Limb));
  return true;
}

int32_t BigInt_MontgomeryGetModuloByteCount(const Montgomery* context) {
  return BigInt_ByteCount(&Check(context)->m);
}
