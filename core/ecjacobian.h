#pragma once
// Point arithmetic of the named prime curves behind core/ecc, for speed:
// field elements in Montgomery form over fixed-width limbs, points in
// Jacobian coordinates with a single inversion when a result leaves as an
// affine point, wNAF scalar multiplication, Shamir's trick for the two
// products of an ECDSA verification and a precomputed table of the base
// point. The results are those of the affine formulas; only the cost
// differs. Nothing here runs in constant time.
//
// One object per curve and process, built on first use; it is read-only
// afterwards, so any thread may use it.

#include <memory>

#include "core/bigint.h"

struct ECPoint;

namespace core::internal {

class CurveArithmetic {
 public:
  virtual ~CurveArithmetic() = default;

  // r = p + q. Coordinates are taken modulo the field prime.
  virtual void Add(ECPoint* r, const ECPoint& p, const ECPoint& q) const = 0;
  // r = k p for any k >= 0 (k is not reduced by the order).
  virtual void Multiply(ECPoint* r, const ECPoint& p, const BigInt& k) const = 0;
  // r = k G, with the table of G.
  virtual void MultiplyBase(ECPoint* r, const BigInt& k) const = 0;
  // The last test of an ECDSA verification, for r in [1, n): whether
  // X = u1 G + u2 q is finite and X.x mod n = r.
  virtual bool CombinationMatches(const BigInt& u1, const BigInt& u2, const ECPoint& q, const BigInt& r) const = 0;
  // r = a^-1 mod n for a in [1, n) (n is prime).
  virtual void InvertScalar(BigInt* r, const BigInt& a) const = 0;
};

// The arithmetic of y^2 = x^3 + a x + b over the prime p with base point G
// of prime order n; a must be 0 or p - 3 (all named curves). Null for a
// curve outside these shapes.
std::unique_ptr<CurveArithmetic> MakeCurveArithmetic(const BigInt& p, const BigInt& a, const BigInt& gx,
                                                     const BigInt& gy, const BigInt& n);

}  // namespace core::internal
