#pragma once
// Word-level kernels under the Montgomery arithmetic of RSA moduli and curve
// fields: unsigned numbers as arrays of 64-bit limbs, least significant first.
// Products and reductions run in columns (product scanning). No checks and
// no allocation; the caller sizes every buffer. Nothing here runs in
// constant time.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#if defined(__x86_64__)
#include <x86intrin.h>
#endif

namespace core::limbs {

using Limb = uint64_t;
using Wide = unsigned __int128;

// *r = a + b + carry for a carry of 0 or 1; the carry out. The processor's
// add-with-carry where there is one: compilers chain it far better than the
// 128-bit sums.
inline Limb AddCarry(Limb a, Limb b, Limb carry, Limb* r) {
#if defined(__x86_64__)
  unsigned long long out;
  const unsigned char c = _addcarry_u64(static_cast<unsigned char>(carry), a, b, &out);
  *r = out;
  return c;
#else
  const Wide s = static_cast<Wide>(a) + b + carry;
  *r = static_cast<Limb>(s);
  return static_cast<Limb>(s >> 64);
#endif
}

// *r = a - b - borrow for a borrow of 0 or 1; the borrow out.
inline Limb SubBorrow(Limb a, Limb b, Limb borrow, Limb* r) {
#if defined(__x86_64__)
  unsigned long long out;
  const unsigned char c = _subborrow_u64(static_cast<unsigned char>(borrow), a, b, &out);
  *r = out;
  return c;
#else
  const Wide d = static_cast<Wide>(a) - b - borrow;
  *r = static_cast<Limb>(d);
  return static_cast<Limb>(d >> 64) & 1;
#endif
}

// r = a + b over n limbs; the carry out. r may alias a or b.
inline Limb Add(Limb* r, const Limb* a, const Limb* b, size_t n) {
  Limb carry = 0;
  for (size_t i = 0; i < n; ++i) carry = AddCarry(a[i], b[i], carry, &r[i]);
  return carry;
}

// r = a - b over n limbs; the borrow out. r may alias a or b.
inline Limb Sub(Limb* r, const Limb* a, const Limb* b, size_t n) {
  Limb borrow = 0;
  for (size_t i = 0; i < n; ++i) borrow = SubBorrow(a[i], b[i], borrow, &r[i]);
  return borrow;
}

// Sign of a - b.
inline int Compare(const Limb* a, const Limb* b, size_t n) {
  for (size_t i = n; i-- > 0;) {
    if (a[i] != b[i]) return a[i] < b[i] ? -1 : 1;
  }
  return 0;
}

// Column (product scanning) accumulation: the products of one column are
// summed in a 192-bit accumulator, so each costs a multiply and three adds
// and no memory traffic.
struct Accumulator {
  Wide low = 0;
  Limb high = 0;
  void Add(Wide p) { high += __builtin_add_overflow(low, p, &low); }
  // The lowest limb out, the rest moved down a limb.
  Limb Shift() {
    const Limb out = static_cast<Limb>(low);
    low = (low >> 64) | (static_cast<Wide>(high) << 64);
    high = 0;
    return out;
  }
};

// acc += x[0] y[0] + x[1] y[-1] + ... + x[count-1] y[1-count]: one column's
// products, four to a step.
inline void Column(Accumulator& acc, const Limb* x, const Limb* y, size_t count) {
  for (; count >= 4; count -= 4, x += 4, y -= 4) {
    acc.Add(static_cast<Wide>(x[0]) * y[0]);
    acc.Add(static_cast<Wide>(x[1]) * y[-1]);
    acc.Add(static_cast<Wide>(x[2]) * y[-2]);
    acc.Add(static_cast<Wide>(x[3]) * y[-3]);
  }
  for (; count > 0; --count, ++x, --y) acc.Add(static_cast<Wide>(x[0]) * y[0]);
}

// r[0..2n) = a * b; r must not overlap the inputs.
inline void MulFull(Limb* r, const Limb* a, const Limb* b, size_t n) {
  Accumulator acc;
  for (size_t k = 0; k + 1 < 2 * n; ++k) {
    const size_t lo = k + 1 > n ? k + 1 - n : 0;
    const size_t hi = k < n ? k : n - 1;
    Column(acc, a + lo, b + (k - lo), hi - lo + 1);
    r[k] = acc.Shift();
  }
  r[2 * n - 1] = static_cast<Limb>(acc.low);
}

// r[0..2n) = a^2: in each column the products off the diagonal once, then
// doubled, and the square on it; r must not overlap a.
inline void SqrFull(Limb* r, const Limb* a, size_t n) {
  Accumulator acc;
  for (size_t k = 0; k + 1 < 2 * n; ++k) {
    const size_t lo = k + 1 > n ? k + 1 - n : 0;
    Accumulator cross;
    // a[i] a[k - i] for lo <= i < k - i.
    if (k > 0) {
      const size_t top = std::min(n - 1, (k - 1) / 2);
      if (top >= lo) Column(cross, a + lo, a + (k - lo), top - lo + 1);
    }
    acc.high += 2 * cross.high + static_cast<Limb>(cross.low >> 127);
    acc.Add(cross.low << 1);
    if (k % 2 == 0) acc.Add(static_cast<Wide>(a[k / 2]) * a[k / 2]);
    r[k] = acc.Shift();
  }
  r[2 * n - 1] = static_cast<Limb>(acc.low);
}

// Montgomery reduction: r[0..n) = t * 2^(-64n) mod m for t < m * 2^(64n),
// with inverse = -m^-1 mod 2^64, in columns as above. t[0..2n) is consumed
// (the multiples of m are kept in its low half); r may be t, t + n or apart.
inline void Redc(Limb* r, Limb* t, const Limb* m, Limb inverse, size_t n) {
  Accumulator acc;
  for (size_t i = 0; i < n; ++i) {
    Column(acc, t, m + i, i);
    acc.Add(t[i]);
    t[i] = static_cast<Limb>(acc.low) * inverse;
    acc.Add(static_cast<Wide>(t[i]) * m[0]);  // clears the low limb
    acc.Shift();
  }
  for (size_t i = n; i < 2 * n; ++i) {
    Column(acc, t + (i - n + 1), m + (n - 1), 2 * n - 1 - i);
    acc.Add(t[i]);
    r[i - n] = acc.Shift();
  }
  // The result is below 2m: one subtraction at most.
  if (static_cast<Limb>(acc.low) || Compare(r, m, n) >= 0) Sub(r, r, m, n);
}

// -m^-1 mod 2^64 for odd m0, by Newton's iteration (each step doubles the
// correct low bits, from 3 for x = m0).
constexpr Limb NegativeInverse(Limb m0) {
  Limb x = m0;
  for (int i = 0; i < 5; ++i) x *= 2 - m0 * x;
  return ~x + 1;
}

}  // namespace core::limbs
