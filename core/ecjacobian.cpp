#include "core/ecjacobian.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <vector>

#include "core/ecc.h"
#include "core/limbs.h"

namespace core::internal {
namespace {

using limbs::Limb;
using limbs::Wide;

// Widths of the NAF digits: the base point has a table of its 2^(6-1) odd
// multiples (one addition per 7 bits of the scalar, on average), other points
// get 2^(4-1) made per multiplication (one addition per 5 bits).
constexpr int kBaseWindow = 6;
constexpr int kWindow = 4;

// The P-256 prime, 2^256 - 2^224 + 2^192 + 2^96 - 1: known to the compiler,
// its zero limb and its inverse of 1 drop out of the reduction.
constexpr std::array<Limb, 4> kP256Prime = {0xFFFFFFFFFFFFFFFF, 0x00000000FFFFFFFF, 0, 0xFFFFFFFF00000001};

// Elements of the prime field (or of the scalars modulo n) in Montgomery
// form, in [0, m). Fixed, when given, is the modulus as a constant.
template <size_t N, const std::array<Limb, N>* Fixed = nullptr>
class Field {
 public:
  using Element = std::array<Limb, N>;

  explicit Field(const BigInt& modulus) {
    BigInt_Copy(&modulus_, &modulus);
    BigInt_ToLimbs(&modulus, m_.data(), N);
    inverse_ = limbs::NegativeInverse(m_[0]);
    BigInt one, power;
    BigInt_SetWord(&one, 1);
    BigInt_ShiftLeft(&power, &one, static_cast<int32_t>(64 * N));
    BigInt_Modulo(&power, &power, &modulus);
    BigInt_ToLimbs(&power, one_.data(), N);
    BigInt_ShiftLeft(&power, &one, static_cast<int32_t>(128 * N));
    BigInt_Modulo(&power, &power, &modulus);
    BigInt_ToLimbs(&power, rr_.data(), N);
    BigInt_ShiftLeft(&power, &one, static_cast<int32_t>(192 * N));
    BigInt_Modulo(&power, &power, &modulus);
    BigInt_ToLimbs(&power, rrr_.data(), N);
  }

  const Element& One() const { return one_; }

  // r = a b / R mod m; r may alias a or b. Product and reduction run in
  // columns (see core/limbs.h), unrolled for the fixed width: the
  // conditions below fold away.
  void Mul(Element& r, const Element& a, const Element& b) const {
    limbs::Accumulator acc;
    Element q;
#pragma GCC unroll 9
    for (size_t k = 0; k < N; ++k) {
#pragma GCC unroll 9
      for (size_t i = 0; i < N; ++i)
        if (i <= k) acc.Add(static_cast<Wide>(a[i]) * b[k - i]);
      Reduce(acc, q, k);
    }
#pragma GCC unroll 9
    for (size_t k = N; k < 2 * N - 1; ++k) {
#pragma GCC unroll 9
      for (size_t i = 0; i < N; ++i)
        if (i > k - N && i < N) acc.Add(static_cast<Wide>(a[i]) * b[k - i]);
      Fold(acc, q, k, r);
    }
    Finish(acc, r);
  }

  // Squares go through the product: a column squaring saves products but
  // not time at these widths.
  void Sqr(Element& r, const Element& a) const { Mul(r, a, a); }

  // r = a + b mod m and r = a - b mod m; r may alias a or b.
  void Add(Element& r, const Element& a, const Element& b) const {
    Element sum, less;
    const Limb carry = AddLimbs(sum, a, b);
    const Limb borrow = SubLimbs(less, sum, m_);
    // sum - m is the answer unless it went below zero.
    Select(r, borrow > carry, sum, less);
  }
  void Sub(Element& r, const Element& a, const Element& b) const {
    Element difference, add;
    const Limb mask = 0 - SubLimbs(difference, a, b);
#pragma GCC unroll 9
    for (size_t i = 0; i < N; ++i) add[i] = m_[i] & mask;
    AddLimbs(r, difference, add);
  }
  void Neg(Element& r, const Element& a) const { Sub(r, Element{}, a); }
  static bool IsZero(const Element& a) {
    Limb any = 0;
#pragma GCC unroll 9
    for (size_t i = 0; i < N; ++i) any |= a[i];
    return any == 0;
  }

  // The value of x modulo m, into Montgomery form.
  void Import(Element& r, const BigInt& x) const {
    Element plain{};
    if (x.negative || x.used > static_cast<int32_t>(2 * N) || BigInt_Compare(&x, &modulus_) >= 0) {
      BigInt reduced;
      BigInt_Copy(&reduced, &x);
      reduced.negative = false;
      BigInt_Modulo(&reduced, &reduced, &modulus_);
      if (x.negative && !BigInt_IsZero(&reduced)) BigInt_Subtract(&reduced, &modulus_, &reduced);
      BigInt_ToLimbs(&reduced, plain.data(), N);
    } else {
      BigInt_ToLimbs(&x, plain.data(), N);
    }
    Mul(r, plain, rr_);
  }
  void Export(BigInt* r, const Element& a) const {
    Element plain;
    Mul(plain, a, Element{1});
    BigInt_FromLimbs(r, plain.data(), N);
  }

  // r = a^-1 in Montgomery form (m prime, a != 0): the plain inverse of
  // a R is a^-1 R^-1, and R^3 brings it back.
  void Invert(Element& r, const Element& a) const {
    Element plain;
    InvertPlain(plain, a);
    Mul(r, plain, rrr_);
  }

  // r = a^-1 mod m for a plain a (m odd, gcd(a, m) = 1; 0 for 0), by the
  // binary algorithm: halvings and subtractions only, far fewer operations
  // than a power.
  void InvertPlain(Element& r, const Element& a) const {
    if (IsZero(a)) {
      r = a;
      return;
    }
    Element u = a, v = m_, x1{1}, x2{};
    const auto isOne = [](const Element& e) {
      Limb high = 0;
      for (size_t i = 1; i < N; ++i) high |= e[i];
      return e[0] == 1 && high == 0;
    };
    while (!isOne(u) && !isOne(v)) {
      while (!(u[0] & 1)) {
        Halve(u, 0);
        HalveModulo(x1);
      }
      while (!(v[0] & 1)) {
        Halve(v, 0);
        HalveModulo(x2);
      }
      if (!SubLimbs(u, u, v)) {
        Sub(x1, x1, x2);
      } else {
        AddLimbs(u, u, v);  // undo: u < v
        SubLimbs(v, v, u);
        Sub(x2, x2, x1);
      }
    }
    r = isOne(u) ? x1 : x2;
  }

 private:
  // x = (x + top 2^(64N)) / 2 for an even value.
  static void Halve(Element& x, Limb top) {
#pragma GCC unroll 9
    for (size_t i = 0; i + 1 < N; ++i) x[i] = (x[i] >> 1) | (x[i + 1] << 63);
    x[N - 1] = (x[N - 1] >> 1) | (top << 63);
  }
  // x = x / 2 mod m.
  void HalveModulo(Element& x) const {
    const Limb carry = (x[0] & 1) ? AddLimbs(x, x, m_) : 0;
    Halve(x, carry);
  }

  // The carry out of r = a + b and the borrow out of r = a - b.
  static Limb AddLimbs(Element& r, const Element& a, const Element& b) {
    Limb carry = 0;
#pragma GCC unroll 9
    for (size_t i = 0; i < N; ++i) carry = limbs::AddCarry(a[i], b[i], carry, &r[i]);
    return carry;
  }
  static Limb SubLimbs(Element& r, const Element& a, const Element& b) {
    Limb borrow = 0;
#pragma GCC unroll 9
    for (size_t i = 0; i < N; ++i) borrow = limbs::SubBorrow(a[i], b[i], borrow, &r[i]);
    return borrow;
  }
  // r = keep ? a : b, limb by limb.
  static void Select(Element& r, bool keep, const Element& a, const Element& b) {
#pragma GCC unroll 9
    for (size_t i = 0; i < N; ++i) r[i] = keep ? a[i] : b[i];
  }

  // Column k < N of the reduction: the multiples of m so far, then the
  // one that clears the column.
  void Reduce(limbs::Accumulator& acc, Element& q, size_t k) const {
#pragma GCC unroll 9
    for (size_t j = 0; j < N; ++j)
      if (j < k && !KnownZero(k - j)) acc.Add(static_cast<Wide>(q[j]) * M(k - j));
    q[k] = static_cast<Limb>(acc.low) * Inverse();
    acc.Add(static_cast<Wide>(q[k]) * M(0));
    acc.Shift();
  }
  // Column k >= N: the result's limb k - N.
  void Fold(limbs::Accumulator& acc, const Element& q, size_t k, Element& r) const {
#pragma GCC unroll 9
    for (size_t j = 0; j < N; ++j)
      if (j > k - N && j < N && !KnownZero(k - j)) acc.Add(static_cast<Wide>(q[j]) * M(k - j));
    r[k - N] = acc.Shift();
  }
  // The top column and the one subtraction that brings the result below m.
  void Finish(limbs::Accumulator& acc, Element& r) const {
    r[N - 1] = acc.Shift();
    Element less;
    const Limb borrow = SubLimbs(less, r, m_);
    Select(r, borrow > static_cast<Limb>(acc.low), r, less);
  }

  // Limb i of the modulus, a constant when the modulus is fixed.
  Limb M(size_t i) const {
    if constexpr (Fixed != nullptr) {
      return (*Fixed)[i];
    } else {
      return m_[i];
    }
  }
  bool KnownZero(size_t i) const {
    if constexpr (Fixed != nullptr) {
      return (*Fixed)[i] == 0;
    } else {
      return false;
    }
  }
  Limb Inverse() const {
    if constexpr (Fixed != nullptr) {
      return limbs::NegativeInverse((*Fixed)[0]);
    } else {
      return inverse_;
    }
  }

  BigInt modulus_;
  Element m_{}, one_{}, rr_{}, rrr_{};  // m, R, R^2 and R^3 mod m
  Limb inverse_ = 0;                   // -m^-1 mod 2^64
};

// Width-w NAF of k, least significant digit first: each digit is 0 or odd
// and below 2^w in magnitude, and a nonzero digit is followed by w zeros.
std::vector<int8_t> Naf(const BigInt& k, int w) {
  const int32_t bits = BigInt_BitCount(&k);
  std::vector<int8_t> digits(static_cast<size_t>(bits) + 1, 0);
  int carry = 0;
  for (int32_t at = 0; at < bits || carry;) {
    if ((BigInt_IsBitSet(&k, at) ? 1 : 0) == carry) {
      ++at;
      continue;
    }
    int window = carry;
    for (int i = 0; i <= w; ++i) window += (BigInt_IsBitSet(&k, at + i) ? 1 : 0) << i;
    window &= (1 << (w + 1)) - 1;
    carry = window >= (1 << w) ? 1 : 0;
    digits[static_cast<size_t>(at)] = static_cast<int8_t>(carry ? window - (1 << (w + 1)) : window);
    at += w + 1;
  }
  return digits;
}

template <size_t N, const std::array<Limb, N>* Fixed = nullptr>
class Curve final : public CurveArithmetic {
 public:
  using Element = typename Field<N>::Element;
  struct Affine {
    Element x, y;
  };
  struct Jacobian {
    Element x, y, z;  // z = 0: the point at infinity
  };

  Curve(const BigInt& p, bool aIsZero, const BigInt& gx, const BigInt& gy, const BigInt& n)
      : fp_(p), fn_(n), a_is_zero_(aIsZero) {
    BigInt_Copy(&prime_, &p);
    BigInt_Copy(&order_, &n);
    Affine g;
    fp_.Import(g.x, gx);
    fp_.Import(g.y, gy);
    base_ = OddMultiples(g, size_t{1} << (kBaseWindow - 1));
  }

  void Add(ECPoint* r, const ECPoint& p, const ECPoint& q) const override {
    Jacobian a = Import(p), b = Import(q), sum;
    AddPoints(sum, a, b);
    Export(r, sum);
  }

  void Multiply(ECPoint* r, const ECPoint& p, const BigInt& k) const override {
    Jacobian result = Infinity();
    if (!p.infinity) {
      Affine point;
      fp_.Import(point.x, p.x);
      fp_.Import(point.y, p.y);
      const std::vector<Jacobian> table = JacobianOddMultiples(point, size_t{1} << (kWindow - 1));
      const std::vector<int8_t> digits = Naf(k, kWindow);
      for (size_t i = digits.size(); i-- > 0;) {
        Double(result, result);
        if (digits[i]) AddPoints(result, result, Signed(table, digits[i]));
      }
    }
    Export(r, result);
  }

  void MultiplyBase(ECPoint* r, const BigInt& k) const override {
    Jacobian result = Infinity();
    const std::vector<int8_t> digits = Naf(k, kBaseWindow);
    for (size_t i = digits.size(); i-- > 0;) {
      Double(result, result);
      if (digits[i]) AddAffine(result, result, Signed(base_, digits[i]));
    }
    Export(r, result);
  }

  bool CombinationMatches(const BigInt& u1, const BigInt& u2, const ECPoint& q, const BigInt& r) const override {
    Affine point;
    fp_.Import(point.x, q.x);
    fp_.Import(point.y, q.y);
    const std::vector<Jacobian> table = JacobianOddMultiples(point, size_t{1} << (kWindow - 1));
    const std::vector<int8_t> d1 = Naf(u1, kBaseWindow);
    const std::vector<int8_t> d2 = Naf(u2, kWindow);
    // Shamir's trick: one run of doublings for both products.
    Jacobian x = Infinity();
    for (size_t i = std::max(d1.size(), d2.size()); i-- > 0;) {
      Double(x, x);
      if (i < d1.size() && d1[i]) AddAffine(x, x, Signed(base_, d1[i]));
      if (i < d2.size() && d2[i]) AddPoints(x, x, Signed(table, d2[i]));
    }
    if (Field<N>::IsZero(x.z)) return false;
    // X.x = x.x / z^2, so X.x = t exactly when x.x = t z^2: no inversion.
    // The candidates for X.x (below p) are r, r + n, ...
    Element zz, t, lhs;
    fp_.Sqr(zz, x.z);
    BigInt candidate;
    BigInt_Copy(&candidate, &r);
    for (; BigInt_Compare(&candidate, &prime_) < 0; BigInt_Add(&candidate, &candidate, &order_)) {
      fp_.Import(t, candidate);
      fp_.Mul(lhs, t, zz);
      if (lhs == x.x) return true;
    }
    return false;
  }

  void InvertScalar(BigInt* r, const BigInt& a) const override {
    Element x, inverse;
    BigInt reduced;
    BigInt_Modulo(&reduced, &a, &order_);
    BigInt_ToLimbs(&reduced, x.data(), N);
    fn_.InvertPlain(inverse, x);
    BigInt_FromLimbs(r, inverse.data(), N);
  }

 private:
  Jacobian Infinity() const { return Jacobian{fp_.One(), fp_.One(), Element{}}; }

  Jacobian Import(const ECPoint& p) const {
    if (p.infinity) return Infinity();
    Jacobian out;
    fp_.Import(out.x, p.x);
    fp_.Import(out.y, p.y);
    out.z = fp_.One();
    return out;
  }

  // The affine point: one inversion.
  void Export(ECPoint* r, const Jacobian& p) const {
    r->infinity = Field<N>::IsZero(p.z);
    if (r->infinity) return;
    Element zi, zi2, x, y;
    fp_.Invert(zi, p.z);
    fp_.Sqr(zi2, zi);
    fp_.Mul(x, p.x, zi2);
    fp_.Mul(zi2, zi2, zi);
    fp_.Mul(y, p.y, zi2);
    fp_.Export(&r->x, x);
    fp_.Export(&r->y, y);
  }

  // digit * P from the odd multiples P, 3P, ...: the entry, negated for a
  // negative digit.
  template <class Point>
  Point Signed(const std::vector<Point>& table, int digit) const {
    Point p = table[static_cast<size_t>(std::abs(digit)) / 2];
    if (digit < 0) fp_.Neg(p.y, p.y);
    return p;
  }

  std::vector<Jacobian> JacobianOddMultiples(const Affine& p, size_t count) const {
    std::vector<Jacobian> table(count);
    table[0] = Jacobian{p.x, p.y, fp_.One()};
    Jacobian twice;
    Double(twice, table[0]);
    for (size_t i = 1; i < count; ++i) AddPoints(table[i], table[i - 1], twice);
    return table;
  }

  // P, 3P, 5P, ... as affine points, with one inversion for all (the
  // multiples of a point of large order are all finite).
  std::vector<Affine> OddMultiples(const Affine& p, size_t count) const {
    const std::vector<Jacobian> table = JacobianOddMultiples(p, count);
    std::vector<Element> prefix(count);
    prefix[0] = table[0].z;
    for (size_t i = 1; i < count; ++i) fp_.Mul(prefix[i], prefix[i - 1], table[i].z);
    Element inverse;
    fp_.Invert(inverse, prefix[count - 1]);
    std::vector<Affine> out(count);
    for (size_t i = count; i-- > 0;) {
      Element zi = inverse;
      if (i > 0) {
        fp_.Mul(zi, inverse, prefix[i - 1]);
        fp_.Mul(inverse, inverse, table[i].z);
      }
      Element zi2;
      fp_.Sqr(zi2, zi);
      fp_.Mul(out[i].x, table[i].x, zi2);
      fp_.Mul(zi2, zi2, zi);
      fp_.Mul(out[i].y, table[i].y, zi2);
    }
    return out;
  }

  // r = 2p; r may be p. With a = -3 the slope's numerator is
  // 3 (x - z^2)(x + z^2), with a = 0 it is 3 x^2.
  void Double(Jacobian& r, const Jacobian& p) const {
    if (Field<N>::IsZero(p.z)) {
      r = p;
      return;
    }
    Element yy, s, m, t, z3;
    fp_.Sqr(yy, p.y);
    fp_.Mul(s, p.x, yy);
    fp_.Add(s, s, s);
    fp_.Add(s, s, s);  // 4 x y^2
    if (a_is_zero_) {
      fp_.Sqr(m, p.x);
    } else {
      Element zz;
      fp_.Sqr(zz, p.z);
      fp_.Sub(t, p.x, zz);
      fp_.Add(m, p.x, zz);
      fp_.Mul(m, m, t);
    }
    fp_.Add(t, m, m);
    fp_.Add(m, t, m);  // the numerator, 3 (...)
    fp_.Mul(z3, p.y, p.z);
    fp_.Add(r.z, z3, z3);
    fp_.Sqr(t, m);
    fp_.Sub(t, t, s);
    fp_.Sub(r.x, t, s);
    fp_.Sqr(yy, yy);
    fp_.Add(yy, yy, yy);
    fp_.Add(yy, yy, yy);
    fp_.Add(yy, yy, yy);  // 8 y^4
    fp_.Sub(t, s, r.x);
    fp_.Mul(t, m, t);
    fp_.Sub(r.y, t, yy);
  }

  // r = p + q (both Jacobian); r may be p or q.
  void AddPoints(Jacobian& r, const Jacobian& p, const Jacobian& q) const {
    if (Field<N>::IsZero(p.z)) {
      r = q;
      return;
    }
    if (Field<N>::IsZero(q.z)) {
      r = p;
      return;
    }
    Element z1z1, z2z2, u1, u2, s1, s2;
    fp_.Sqr(z1z1, p.z);
    fp_.Sqr(z2z2, q.z);
    fp_.Mul(u1, p.x, z2z2);
    fp_.Mul(u2, q.x, z1z1);
    fp_.Mul(s1, p.y, q.z);
    fp_.Mul(s1, s1, z2z2);
    fp_.Mul(s2, q.y, p.z);
    fp_.Mul(s2, s2, z1z1);
    Combine(r, p, u1, u2, s1, s2, &q.z);
  }

  // r = p + q for an affine q; r may be p.
  void AddAffine(Jacobian& r, const Jacobian& p, const Affine& q) const {
    if (Field<N>::IsZero(p.z)) {
      r = Jacobian{q.x, q.y, fp_.One()};
      return;
    }
    Element z1z1, u2, s2;
    fp_.Sqr(z1z1, p.z);
    fp_.Mul(u2, q.x, z1z1);
    fp_.Mul(s2, q.y, p.z);
    fp_.Mul(s2, s2, z1z1);
    const Element u1 = p.x, s1 = p.y;
    Combine(r, p, u1, u2, s1, s2, nullptr);
  }

  // The sum from the two points brought to a common z (u1, u2 for x and s1,
  // s2 for y): doubling when they are equal, infinity when opposite. qz is
  // q's z (null for 1).
  void Combine(Jacobian& r, const Jacobian& p, const Element& u1, const Element& u2, const Element& s1,
               const Element& s2, const Element* qz) const {
    Element h, slope;
    fp_.Sub(h, u2, u1);
    fp_.Sub(slope, s2, s1);
    if (Field<N>::IsZero(h)) {
      if (Field<N>::IsZero(slope)) {
        Double(r, p);
      } else {
        r = Infinity();
      }
      return;
    }
    Element z3;
    fp_.Mul(z3, p.z, h);
    if (qz) fp_.Mul(z3, z3, *qz);
    Finish(r, slope, h, u1, s1, z3);
  }

  // x3 = slope^2 - h^3 - 2 u1 h^2, y3 = slope (u1 h^2 - x3) - s1 h^3.
  void Finish(Jacobian& r, const Element& slope, const Element& h, const Element& u1, const Element& s1,
              const Element& z3) const {
    Element hh, hhh, v, t;
    fp_.Sqr(hh, h);
    fp_.Mul(hhh, h, hh);
    fp_.Mul(v, u1, hh);
    fp_.Sqr(t, slope);
    fp_.Sub(t, t, hhh);
    fp_.Sub(t, t, v);
    fp_.Sub(r.x, t, v);
    fp_.Sub(t, v, r.x);
    fp_.Mul(t, slope, t);
    fp_.Mul(hhh, s1, hhh);
    fp_.Sub(r.y, t, hhh);
    r.z = z3;
  }

  Field<N, Fixed> fp_;
  Field<N> fn_;
  bool a_is_zero_;
  std::vector<Affine> base_;  // G, 3G, 5G, ...
  BigInt prime_;              // p and n as numbers, for the candidates of X.x
  BigInt order_;
};

template <size_t N, const std::array<Limb, N>* Fixed = nullptr>
std::unique_ptr<CurveArithmetic> Make(const BigInt& p, bool aIsZero, const BigInt& gx, const BigInt& gy,
                                      const BigInt& n) {
  return std::make_unique<Curve<N, Fixed>>(p, aIsZero, gx, gy, n);
}

}  // namespace

std::unique_ptr<CurveArithmetic> MakeCurveArithmetic(const BigInt& p, const BigInt& a, const BigInt& gx,
                                                     const BigInt& gy, const BigInt& n) {
  if (p.negative || n.negative || !BigInt_IsBitSet(&p, 0) || !BigInt_IsBitSet(&n, 0) || BigInt_BitCount(&p) < 3)
    return nullptr;
  BigInt three, minus3;
  BigInt_SetWord(&three, 3);
  BigInt_Subtract(&minus3, &p, &three);
  const bool aIsZero = BigInt_IsZero(&a);
  if (!aIsZero && !BigInt_Equal(&a, &minus3)) return nullptr;
  const size_t limbs = static_cast<size_t>(std::max(p.used, n.used) + 1) / 2;
  switch (limbs) {
    case 3: return Make<3>(p, aIsZero, gx, gy, n);
    case 4: {
      std::array<Limb, 4> prime{};
      BigInt_ToLimbs(&p, prime.data(), 4);
      if (prime == kP256Prime) return Make<4, &kP256Prime>(p, aIsZero, gx, gy, n);
      return Make<4>(p, aIsZero, gx, gy, n);
    }
    case 6: return Make<6>(p, aIsZero, gx, gy, n);
    case 9: return Make<9>(p, aIsZero, gx, gy, n);
    default: return nullptr;
  }
}

}  // namespace core::internal
