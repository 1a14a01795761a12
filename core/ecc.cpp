/*
 * Turns named curve parameters and encoded keys into checked numbers, then signs digests and
 * verifies signatures with them. EC_InitParams must run first: it fills p, a, b, G and n from the
 * table and attaches the point arithmetic that keys on the same curve share. Public points pass
 * through EC_ValidatePoint on loading, and Verify repeats that test before using them. Sign and
 * Verify handle DER and arithmetic modulo n here, and hand point multiplications and scalar
 * inversions to CurveArithmetic. Handles are tag-checked on entry, and each key owns its own EC.
 */
#include "core/ecc.h"

#include <string.h>

#include <cstring>
#include <iterator>
#include <mutex>
#include <utility>

#include "core/asn1.h"
#include "core/class.h"
#include "core/debug.h"
#include "core/ecjacobian.h"
#include "core/memory.h"
#include "core/montgomery.h"

namespace {

// One table row: hexadecimal text that EC_InitParams parses into big integers. The position of a
// row also indexes the cached arithmetic in ArithmeticOf.
struct CurveParams {
  const char* identifier;
  const char* p;
  const char* a;
  const char* b;
  const char* gx;
  const char* gy;
  const char* n;
  // Selects the square root method by the residue of p. EC_DecompressPoint handles only 1, so the
  // two 224-bit curves, with 2 and 3, accept uncompressed points only.
  int32_t sqrt_case;
};

// SEC 2 (version 2) domain parameters.
constexpr CurveParams kCurves[] = {
    {"1.3.132.0.31",  // secp192k1
     "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFEFFFFEE37", "0", "03",
     "DB4FF10EC057E9AE26B07D0280B7F4341DA5D1B1EAE06C7D", "9B2F2F6D9C5628A7844163D015BE86344082AA88D95E2F9D",
     "FFFFFFFFFFFFFFFFFFFFFFFE26F2FC170F69466A74DEFD8D", 1},
    {"1.2.840.10045.3.1.1",  // secp192r1
     "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFEFFFFFFFFFFFFFFFF", "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFEFFFFFFFFFFFFFFFC",
     "64210519E59C80E70FA7E9AB72243049FEB8DEECC146B9B1", "188DA80EB03090F67CBF20EB43A18800F4FF0AFD82FF1012",
     "07192B95FFC8DA78631011ED6B24CDD573F977A11E794811", "FFFFFFFFFFFFFFFFFFFFFFFF99DEF836146BC9B1B4D22831", 1},
    {"1.3.132.0.32",  // secp224k1
     "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFEFFFFE56D", "0", "05",
     "A1455B334DF099DF30FC28A169A467E9E47075A90F7E650EB6B7A45C",
     "7E089FED7FBA344282CAFBD6F7E319F7C0B0BD59E2CA4BDB556D61A5",
     "010000000000000000000000000001DCE8D2EC6184CAF0A971769FB1F7", 2},
    {"1.3.132.0.33",  // secp224r1
     "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF000000000000000000000001",
     "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFEFFFFFFFFFFFFFFFFFFFFFFFE",
     "B4050A850C04B3ABF54132565044B0B7D7BFD8BA270B39432355FFB4",
     "B70E0CBD6BB4BF7F321390B94A03C1D356C21122343280D6115C1D21",
     "BD376388B5F723FB4C22DFE6CD4375A05A07476444D5819985007E34",
     "FFFFFFFFFFFFFFFFFFFFFFFFFFFF16A2E0B8F03E13DD29455C5C2A3D", 3},
    {"1.3.132.0.10",  // secp256k1
     "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFEFFFFFC2F", "0", "07",
     "79BE667EF9DCBBAC55A06295CE870B07029BFCDB2DCE28D959F2815B16F81798",
     "483ADA7726A3C4655DA4FBFC0E1108A8FD17B448A68554199C47D08FFB10D4B8",
     "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFEBAAEDCE6AF48A03BBFD25E8CD0364141", 1},
    {"1.2.840.10045.3.1.7",  // secp256r1
     "FFFFFFFF00000001000000000000000000000000FFFFFFFFFFFFFFFFFFFFFFFF",
     "FFFFFFFF00000001000000000000000000000000FFFFFFFFFFFFFFFFFFFFFFFC",
     "5AC635D8AA3A93E7B3EBBD55769886BC651D06B0CC53B0F63BCE3C3E27D2604B",
     "6B17D1F2E12C4247F8BCE6E563A440F277037D812DEB33A0F4A13945D898C296",
     "4FE342E2FE1A7F9B8EE7EB4A7C0F9E162BCE33576B315ECECBB6406837BF51F5",
     "FFFFFFFF00000000FFFFFFFFFFFFFFFFBCE6FAADA7179E84F3B9CAC2FC632551", 1},
    {"1.3.132.0.34",  // secp384r1
     "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFEFFFFFFFF0000000000000000FFFFFFFF",
     "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFEFFFFFFFF0000000000000000FFFFFFFC",
     "B3312FA7E23EE7E4988E056BE3F82D19181D9C6EFE8141120314088F5013875AC656398D8A2ED19D2A85C8EDD3EC2AEF",
     "AA87CA22BE8B05378EB1C71EF320AD746E1D3B628BA79B9859F741E082542A385502F25DBF55296C3A545E3872760AB7",
     "3617DE4A96262C6F5D9E98BF9292DC29F8F41DBD289A147CE9DA3113B5F0B8C00A60B1CE1D7E819D7A431D7C90EA0E5F",
     "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFC7634D81F4372DDF581A0DB248B0A77AECEC196ACCC52973", 1},
    {"1.3.132.0.35",  // secp521r1
     "01FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF"
     "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF",
     "01FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF"
     "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFC",
     "51953EB9618E1C9A1F929A21A0B68540EEA2DA725B99B315F3B8B489918EF109E156193951EC7E937B1652C0BD3BB1BF0735"
     "73DF883D2C34F1EF451FD46B503F00",
     "C6858E06B70404E9CD9E3ECB662395B4429C648139053FB521F828AF606B4D3DBAA14B5E77EFE75928FE1DC127A2FFA8DE33"
     "48B3C1856A429BF97E7E31C2E5BD66",
     "011839296A789A3BC0045C8A5FB42C7D1BD998F54449579B446817AFBD17273E662C97EE72995EF42640C550B9013FAD0761"
     "353C7086A272C24088BE94769FD16650",
     "01FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFA51868783BF2F966B7FCC0148F709A5D0"
     "3BB5C9B8899C47AEBB6FB71E91386409",
     1},
};

// The object behind the void* handles of the ECDSA functions. It owns curve, which ECDSA_Create
// makes and ECDSA_Delete frees; d is the private scalar and Q the public point.
struct ECDSAKey {
  uint32_t tag = kECDSATag;
  EC* curve = nullptr;
  BigInt d;
  ECPoint Q;
  // Both public key loaders and the reset clear this, and only ECDSA_SetPrivateKey can set it. A
  // caller that loads both halves must therefore load the private one last for the flag to stand.
  bool has_private_key = false;
};

const EC* Check(const EC* ec) {
  core::CheckClassId(ec, kECTag);
  return ec;
}
EC* Check(EC* ec) {
  core::CheckClassId(ec, kECTag);
  return ec;
}
// The tag is compared before the cast, so a handle of another class is caught before its fields
// are read as a key.
ECDSAKey* CheckKey(void* ecdsa) {
  core::CheckClassId(ecdsa, kECDSATag);
  return static_cast<ECDSAKey*>(ecdsa);
}

// Passes a result on by exchanging buffer pointers and bookkeeping, so no words are copied. All
// four fields must move together, or a buffer would be paired with the wrong length or sign.
void Swap(BigInt& a, BigInt& b) {
  std::swap(a.words, b.words);
  std::swap(a.capacity, b.capacity);
  std::swap(a.used, b.used);
  std::swap(a.negative, b.negative);
}

// Clears the whole capacity rather than the used words, so remains of a longer earlier value go
// too. It must happen before the reset, while words still points at the secret; explicit_bzero is
// used because a compiler may drop a plain memset of memory that is not read again.
void Wipe(BigInt& x) {
  if (x.words) explicit_bzero(x.words, (static_cast<size_t>(x.capacity) + 1) * sizeof(uint32_t));
  BigInt_Reset(&x);
}

// Field helpers for point validation and decompression: values stay in [0, p).
void FieldMul(BigInt& r, const BigInt& x, const BigInt& y, const BigInt& p) {
  // The product goes to a temporary because callers pass the same number as r and x, as in
  // FieldMul(right, right, x, p).
  BigInt t;
  BigInt_ModuloMultiply(&t, &x, &y, &p);
  Swap(r, t);
}

void FieldSquare(BigInt& r, const BigInt& x, const BigInt& p) {
  BigInt t;
  BigInt_ModuloSquare(&t, &x, &p);
  Swap(r, t);
}

// The shared arithmetic of curve `index` of the table, made on first use
// and kept for the life of the process.
const core::internal::CurveArithmetic* ArithmeticOf(size_t index, const EC& ec) {
  // One flag per curve: threads asking for the same curve wait for a single construction, while
  // different curves do not block each other. Whichever EC comes first supplies the numbers, which
  // is fine because each EC gets them from the same table row.
  static std::once_flag once[std::size(kCurves)];
  static const core::internal::CurveArithmetic* made[std::size(kCurves)];
  std::call_once(once[index], [&] {
    // release() gives up ownership on purpose: EC objects keep this raw pointer, so it must never
    // be freed.
    made[index] = core::internal::MakeCurveArithmetic(ec.p, ec.a, ec.G.x, ec.G.y, ec.n).release();
  });
  return made[index];
}

const core::internal::CurveArithmetic& Arithmetic(const EC& ec) {
  // A curve without parameters has n = 0, and the arithmetic would reduce by it.
  core::Assert(ec.arithmetic != nullptr, "!BigInt_IsZero(d)", "Modulo must not be zero!");
  return *ec.arithmetic;
}

// The leftmost bitlen(n) bits of the digest.
void DigestToInteger(const EC& ec, BigInt& e, const uint8_t* digest, size_t length) {
  // Example: secp224k1 has an n of 225 bits, so a 32-byte digest is cut to its first 29 bytes (232
  // bits) and shifted right by 7. A 64-byte digest on secp521r1 has only 512 bits and is taken
  // whole. The result may still be n or more, so callers reduce it, or the sum it enters, modulo
  // n.
  const int32_t bits = BigInt_BitCount(&ec.n);
  if (static_cast<size_t>(bits) < 8 * length) {
    BigInt_ImportBinary(&e, digest, static_cast<size_t>(BigInt_ByteCount(&ec.n)));
    if (bits % 8) BigInt_ShiftRight(&e, &e, 8 - bits % 8);
  } else {
    BigInt_ImportBinary(&e, digest, length);
  }
}

// One DER header at bytes[*at]: the tag, and a definite length in its
// shortest form that fits in what is left.
bool DerHeader(const uint8_t* bytes, size_t length, size_t* at, uint8_t tag, size_t* content) {
  // Needs *at <= length on entry, or the unsigned subtraction would wrap. On success *at stands on
  // the first content byte.
  if (length - *at < 2 || bytes[*at] != tag) return false;
  const uint8_t first = bytes[*at + 1];
  *at += 2;
  if (first < 0x80) {
    *content = first;
  } else if (first == 0x81) {
    // A length below 0x80 has to use the one-byte form, so 81 46 is refused while 81 88 gives 136.
    if (length - *at < 1 || bytes[*at] < 0x80) return false;
    *content = bytes[(*at)++];
  } else {
    return false;  // signatures are far shorter than 256 bytes
  }
  // Callers advance by *content without a further bounds test and rely on this comparison.
  return *content <= length - *at;
}

// One INTEGER of a signature: positive, in the fewest bytes, and no longer
// than the order (plus the zero byte that keeps it positive).
bool DerSignatureValue(const uint8_t* bytes, size_t length, size_t* at, int32_t orderBytes, BigInt& value) {
  // Reads the value at *at and leaves *at behind it, so two calls in a row read r and then s. Zero
  // (02 01 00) gets through here; ECDSA_Verify turns it away later.
  size_t size = 0;
  if (!DerHeader(bytes, length, at, 0x02, &size) || size == 0) return false;
  const uint8_t* content = bytes + *at;
  *at += size;
  if ((content[0] & 0x80) != 0) return false;
  // A leading zero is allowed only when the next byte has its top bit set: 00 80 is the shortest
  // form of 128, but 00 7F should have been 7F.
  if (size > 1 && content[0] == 0 && (content[1] & 0x80) == 0) return false;
  if (size > static_cast<size_t>(orderBytes) + 1) return false;
  // With a 32-byte order, 33 bytes are acceptable only if the first is the sign-keeping zero;
  // otherwise the number itself would have 33 bytes.
  if (size == static_cast<size_t>(orderBytes) + 1 && content[0] != 0) return false;
  return BigInt_ImportBinary(&value, content, size);
}

// r and s of a signature in strict DER: SEQUENCE { INTEGER r, INTEGER s }
// and nothing after it. Any other encoding of the same pair would be a
// second signature of the same message.
bool DecodeSignature(const uint8_t* bytes, size_t length, int32_t orderBytes, BigInt& r, BigInt& s) {
  size_t at = 0;
  size_t content = 0;
  // The sequence must end exactly at the end of the input, which rules out trailing bytes outside
  // it; the last test below rules them out inside it.
  if (!DerHeader(bytes, length, &at, 0x30, &content) || at + content != length) return false;
  return DerSignatureValue(bytes, length, &at, orderBytes, r) &&
         DerSignatureValue(bytes, length, &at, orderBytes, s) && at == length;
}

// DER INTEGER content: minimal bytes, with a zero byte when the top bit is set.
size_t WriteInteger(uint8_t* out, const BigInt& value) {
  // A bit count divisible by 8 means the top bit of the leading byte is set, which DER would read
  // as negative. So 0x80 becomes 02 02 00 80, while 0x7F becomes 02 01 7F.
  const bool pad = BigInt_BitCount(&value) % 8 == 0;
  const size_t bytes = static_cast<size_t>(BigInt_ByteCount(&value)) + (pad ? 1 : 0);
  out[0] = 0x02;
  // One length byte is enough because the values are below n, at most 66 bytes long; content of
  // 128 bytes or more would need the long form.
  out[1] = static_cast<uint8_t>(bytes);
  size_t at = 2;
  if (pad) out[at++] = 0x00;
  size_t written = 0;
  BigInt_ExportBinary(&value, out + at, bytes, &written);
  return 2 + bytes;
}

}  // namespace

EC* EC_Create() { return core::NewHandle<EC>(); }

void EC_Delete(EC** ec) {
  core::CheckPointer(ec);
  core::DeleteHandle(Check(*ec));
  *ec = nullptr;
}

bool EC_Reset(EC* ec) {
  Check(ec);
  ec->curve[0] = 0;
  BigInt_Reset(&ec->p);
  BigInt_Reset(&ec->a);
  BigInt_Reset(&ec->b);
  ECPoint_Reset(&ec->G);
  BigInt_Reset(&ec->n);
  ec->sqrt_case = 0;
  // Only the reference is dropped: the arithmetic belongs to the process-wide cache and other EC
  // objects may be using it.
  ec->arithmetic = nullptr;
  return true;
}

// Looks the identifier up by exact text and returns false for one that is not in the table.
bool EC_InitParams(EC* ec, const char* identifier) {
  Check(ec);
  core::CheckPointer(identifier);
  // Leaves room for the terminator: the 24-byte field takes at most 23 characters. A longer
  // identifier is refused before anything in ec changes.
  if (std::strlen(identifier) >= sizeof(ec->curve)) return false;
  std::strcpy(ec->curve, identifier);
  for (size_t i = 0; i < std::size(kCurves); ++i) {
    const CurveParams& c = kCurves[i];
    if (std::strcmp(c.identifier, identifier) != 0) continue;
    BigInt_ImportHex(&ec->p, c.p);
    BigInt_ImportHex(&ec->a, c.a);
    BigInt_ImportHex(&ec->b, c.b);
    BigInt_ImportHex(&ec->G.x, c.gx);
    BigInt_ImportHex(&ec->G.y, c.gy);
    ec->G.infinity = false;
    BigInt_ImportHex(&ec->n, c.n);
    ec->sqrt_case = c.sqrt_case;
    // Has to follow the imports above, since the first use of a curve builds its arithmetic from
    // the p, a, G and n just stored in ec.
    ec->arithmetic = ArithmeticOf(i, *ec);
    return true;
  }
  return false;
}

// The pointer leads into ec itself, so it is valid only as long as ec, and a reset or a new
// EC_InitParams changes the number behind it. EC_GetG works the same way.
const BigInt* EC_GetN(const EC* ec) { return &Check(ec)->n; }

const ECPoint* EC_GetG(const EC* ec) { return &Check(ec)->G; }

// Tests y^2 = x^3 + a x + b mod p, with the right side computed as (x^2 + a) x + b. The infinity
// flag is not looked at, so callers set it themselves.
bool EC_ValidatePoint(const EC* ec, const ECPoint* point) {
  Check(ec);
  core::CheckPointer(point);
  const BigInt& x = point->x;
  const BigInt& y = point->y;
  // The range tests come first, so no arithmetic runs on oversized values.
  if (x.negative || y.negative || BigInt_IsZero(&x) || BigInt_IsZero(&y)) return false;
  // This also turns away a curve that has no parameters yet: its p is 0, so no x is below it and
  // nothing gets divided by zero.
  if (BigInt_Compare(&x, &ec->p) >= 0 || BigInt_Compare(&y, &ec->p) >= 0) return false;
  BigInt left, right, t;
  FieldSquare(left, y, ec->p);
  FieldSquare(right, x, ec->p);
  BigInt_Add(&right, &right, &ec->a);
  FieldMul(right, right, x, ec->p);
  BigInt_Add(&right, &right, &ec->b);
  // The sum with b can reach p or more, while left is already below p; without this reduction
  // equal residues could compare as different.
  BigInt_Modulo(&right, &right, &ec->p);
  return BigInt_Equal(&left, &right);
}

// Expects x in point and fills in y. A true result does not prove that the point exists: if w has
// no square root, the power still yields a number, and only EC_ValidatePoint reveals that it is
// wrong.
bool EC_DecompressPoint(const EC* ec, ECPoint* point, bool odd) {
  Check(ec);
  core::CheckPointer(point);
  if (ec->sqrt_case != 1) return false;
  // x outside the field is refused by the validation anyway; refusing it
  // here keeps huge values away from the arithmetic.
  if (point->x.negative || BigInt_Compare(&point->x, &ec->p) >= 0) return false;
  BigInt w, exponent, one;
  FieldSquare(w, point->x, ec->p);
  BigInt_Add(&w, &w, &ec->a);
  FieldMul(w, w, point->x, ec->p);
  BigInt_Add(&w, &w, &ec->b);
  BigInt_Modulo(&w, &w, &ec->p);
  BigInt_SetWord(&one, 1);
  BigInt_Add(&exponent, &ec->p, &one);
  // The exponent is (p + 1) / 4, exact because p = 3 mod 4. If w is a square, w to that power is a
  // root of it: for p = 23 and w = 2 the exponent is 6, 2^6 mod 23 = 18, and 18^2 mod 23 = 2.
  BigInt_ShiftRight(&exponent, &exponent, 2);
  auto context = Montgomery::Create(&ec->p);
  if (!context || !BigInt_MontgomeryPower(&point->y, &w, &exponent, context.get())) return false;
  // p is odd, so y and p - y differ in parity and one of them matches the request: with p = 23,
  // root 18 becomes 5 when odd is wanted. Zero is left alone because p - 0 would be outside the
  // field.
  if (BigInt_IsBitSet(&point->y, 0) != odd && !BigInt_IsZero(&point->y)) {
    BigInt_Subtract(&point->y, &ec->p, &point->y);
  }
  point->infinity = false;
  return true;
}

// Neither operand is checked for being on the curve; that is up to the caller. Equal points,
// opposite points and infinity need no special care, since the arithmetic handles them as separate
// cases.
bool EC_PointAdd(const EC* ec, ECPoint* r, const ECPoint* p, const ECPoint* q) {
  Check(ec);
  core::CheckPointer(r);
  core::CheckPointer(p);
  core::CheckPointer(q);
  core::Assert(r != p && r != q, "r != p && r != q", "Result must be distinct from the operands");
  Arithmetic(*ec).Add(r, *p, *q);
  return true;
}

bool EC_PointMultiply(const EC* ec, ECPoint* r, const ECPoint* p, const void* k) {
  Check(ec);
  core::CheckPointer(r);
  core::CheckPointer(p);
  core::CheckClassId(k, kBigIntTag);
  core::Assert(r != p, "r != p", "Result must be distinct from the operands");
  const core::internal::CurveArithmetic& arithmetic = Arithmetic(*ec);
  const auto* scalar = static_cast<const BigInt*>(k);
  // The base point has a table of its own.
  if (!p->infinity && BigInt_Equal(&p->x, &ec->G.x) && BigInt_Equal(&p->y, &ec->G.y) && !p->x.negative &&
      !p->y.negative) {
    // Purely a shortcut: the stored multiples of G allow wider digits and so fewer additions than
    // Multiply, which builds a small table on each call. The resulting point is the same.
    arithmetic.MultiplyBase(r, *scalar);
  } else {
    arithmetic.Multiply(r, *p, *scalar);
  }
  return true;
}

// Accepts 04 x y, or 02 or 03 followed by x alone. After a failure the point may hold partly
// loaded coordinates, so the return value has to be heeded.
bool ECPoint_ImportBinary(ECPoint* point, const EC* ec, const uint8_t* bytes, size_t length) {
  core::CheckPointer(point);
  Check(ec);
  if (length <= 2) return false;
  core::CheckPointer(bytes);
  ECPoint_Reset(point);
  switch (bytes[0]) {
    case 0x04: {
      // One prefix byte plus two equal halves is an odd total: 65 bytes give two halves of 32. The
      // half is not compared with the curve's size; oversized numbers fail the range test at the
      // end.
      if (length % 2 == 0) return false;
      const size_t half = (length - 1) / 2;
      BigInt_ImportBinary(&point->x, bytes + 1, half);
      BigInt_ImportBinary(&point->y, bytes + 1 + half, half);
      break;
    }
    case 0x02:
    case 0x03:
      BigInt_ImportBinary(&point->x, bytes + 1, length - 1);
      // The low bit of the prefix is the parity of y: 02 asks for the even root, 03 for the odd
      // one.
      if (!EC_DecompressPoint(ec, point, bytes[0] & 1)) return false;
      break;
    default:
      return false;
  }
  return EC_ValidatePoint(ec, point);
}

// A reset point is not the point at infinity: the flag is cleared along with the coordinates.
bool ECPoint_Reset(ECPoint* point) {
  core::CheckPointer(point);
  BigInt_Reset(&point->x);
  BigInt_Reset(&point->y);
  point->infinity = false;
  return true;
}

// The new key has an empty curve, so ECDSA_InitParams must succeed before a public key can be
// loaded.
void* ECDSA_Create() {
  auto* self = core::NewHandle<ECDSAKey>();
  self->curve = EC_Create();
  return self;
}

void ECDSA_Delete(void** ecdsa) {
  core::CheckPointer(ecdsa);
  ECDSAKey* self = CheckKey(*ecdsa);
  // Resetting comes first because it wipes d and still needs the curve object, which is freed
  // next.
  ECDSA_Reset(self);
  EC_Delete(&self->curve);
  core::DeleteHandle(self);
  *ecdsa = nullptr;
}

// Clears the curve parameters as well as the keys, so the handle needs ECDSA_InitParams again
// before further use.
bool ECDSA_Reset(void* ecdsa) {
  ECDSAKey* self = CheckKey(ecdsa);
  EC_Reset(self->curve);
  Wipe(self->d);
  ECPoint_Reset(&self->Q);
  self->has_private_key = false;
  return true;
}

bool ECDSA_InitParams(void* ecdsa, const char* identifier) { return EC_InitParams(CheckKey(ecdsa)->curve, identifier); }

// The key keeps ownership, so the result must not be deleted and ends with the key.
const EC* ECDSA_GetCurve(void* ecdsa) { return CheckKey(ecdsa)->curve; }

bool ECDSA_HasPrivateKey(void* ecdsa) { return CheckKey(ecdsa)->has_private_key; }

// Reads the start of an ECPrivateKey structure: a SEQUENCE whose first element is the version, 1,
// and whose second is an OCTET STRING with the big-endian scalar. Later elements are not read, so
// the curve must come from ECDSA_InitParams.
bool ECDSA_SetPrivateKey(void* ecdsa, const uint8_t* der, size_t length) {
  ECDSAKey* self = CheckKey(ecdsa);
  if (length < 1 || !der) return false;
  ASN1 root;
  bool ok = ASN1_Decode(&root, der, length);
  ASN1* key = ASN1_GetElement(&root, 0);
  uint32_t version = 0;
  ASN1* octets = ASN1_GetElement(key, 1);
  ok = ok && ASN1_ParseInt32(ASN1_GetElement(key, 0), &version) && version == 1 &&
       ASN1_GetType(octets) == asn1_type::kOctetString;
  if (ok) BigInt_ImportBinary(&self->d, ASN1_GetValuePtr(octets), static_cast<size_t>(ASN1_GetValueSize(octets)));
  self->has_private_key = ok;
  return ok;
}

bool ECDSA_SetPublicKey(void* ecdsa, const uint8_t* bytes, size_t length) {
  ECDSAKey* self = CheckKey(ecdsa);
  self->has_private_key = false;
  return ECPoint_ImportBinary(&self->Q, self->curve, bytes, length);
}

// Takes the coordinates as BigInt objects and copies them before testing. A rejected pair stays in
// Q, which is one reason ECDSA_Verify validates the point again.
bool ECDSA_SetPublicKeyPair(void* ecdsa, const void* x, const void* y) {
  ECDSAKey* self = CheckKey(ecdsa);
  self->has_private_key = false;
  BigInt_Copy(&self->Q.x, x);
  BigInt_Copy(&self->Q.y, y);
  self->Q.infinity = false;
  return EC_ValidatePoint(self->curve, &self->Q);
}

bool ECDSA_Verify(void* ecdsa, const uint8_t* digest, size_t length, const uint8_t* signature,
                  size_t signatureLength, int) {
  ECDSAKey* self = CheckKey(ecdsa);
  const EC& ec = *self->curve;
  if (!signature || signatureLength == 0) return false;
  if (length > 0) core::CheckPointer(digest);
  // r and s longer than the order are refused before the reduction, whose
  // cost grows with their length.
  const int32_t orderBytes = BigInt_ByteCount(&ec.n);
  BigInt r, s;
  if (!DecodeSignature(signature, signatureLength, orderBytes, r, s)) return false;
  // A key that failed to load must not reach the point arithmetic.
  if (!EC_ValidatePoint(&ec, &self->Q)) return false;
  BigInt_Modulo(&r, &r, &ec.n);
  BigInt_Modulo(&s, &s, &ec.n);
  // Zero has no inverse, so s = 0 cannot be used, and r = 0 would make u2 zero and take the public
  // key out of the equation.
  if (BigInt_IsZero(&r) || BigInt_IsZero(&s)) return false;

  const core::internal::CurveArithmetic& arithmetic = Arithmetic(ec);
  BigInt w, e, u1, u2;
  // Signing sets s = (e + d r) / k, so with w = 1 / s the sum e w G + r w Q equals (e + d r) / s
  // G, which is k G. Its x coordinate must then give r again.
  arithmetic.InvertScalar(&w, s);
  DigestToInteger(ec, e, digest, length);
  BigInt_Modulo(&e, &e, &ec.n);
  BigInt_ModuloMultiply(&u1, &e, &w, &ec.n);
  BigInt_ModuloMultiply(&u2, &r, &w, &ec.n);
  // X = u1 G + u2 Q; true when X is finite and X.x mod n = r.
  return arithmetic.CombinationMatches(u1, u2, self->Q, r);
}

// Computes r = (k G).x mod n and s = (e + d r) / k mod n for a fresh random k. The buffer must
// hold the longest possible signature for the curve, even though the actual one is often shorter.
bool ECDSA_Sign(void* ecdsa, const uint8_t* digest, size_t length, uint8_t* out, size_t outSize, size_t* written) {
  ECDSAKey* self = CheckKey(ecdsa);
  const EC& ec = *self->curve;
  core::CheckPointer(written);
  *written = 0;
  const int32_t orderBytes = BigInt_ByteCount(&ec.n);
  // Each INTEGER takes up to orderBytes + 3 bytes: tag, length and a possible zero byte. A 32-byte
  // order gives 70 and a buffer of 72; the 66-byte order of secp521r1 gives 138 and, with the
  // longer header, 141.
  const int32_t content = 2 * orderBytes + 6;
  const int32_t largest = content < 127 ? content + 2 : content + 3;
  core::Assert(largest - 2 < 256, "length < 256", "Pre-calculated ASN.1 signature length is too large for EC: %d",
               largest - 2);
  core::Assert(outSize >= static_cast<size_t>(largest), "max_signature_size >= length + 2",
               "Signature buffer is too small");
  core::CheckPointer(out);
  if (length > 0) core::CheckPointer(digest);

  const core::internal::CurveArithmetic& arithmetic = Arithmetic(ec);
  BigInt e, k, kInverse, r, s, t;
  DigestToInteger(ec, e, digest, length);
  // r = 0 or s = 0 would give a signature that no verifier accepts: draw again.
  for (int attempt = 0;; ++attempt) {
    // At most 16 draws are made, so a random source that keeps giving unusable values ends in
    // failure rather than an endless loop.
    if (attempt == 16 || !BigInt_ModuloRandom(&k, &ec.n)) return false;
    ECPoint R;
    arithmetic.MultiplyBase(&R, k);
    // For the point at infinity the arithmetic sets only the flag, so R.x must not be read.
    if (R.infinity) continue;
    // R.x is a residue modulo p and can exceed n; the verifier compares modulo n as well.
    BigInt_Modulo(&r, &R.x, &ec.n);
    if (BigInt_IsZero(&r)) continue;
    BigInt_ModuloMultiply(&t, &self->d, &r, &ec.n);
    BigInt_Add(&t, &t, &e);
    // Also takes care of e, which was not reduced after DigestToInteger.
    BigInt_Modulo(&t, &t, &ec.n);
    arithmetic.InvertScalar(&kInverse, k);
    BigInt_ModuloMultiply(&s, &kInverse, &t, &ec.n);
    if (!BigInt_IsZero(&s)) break;
  }

  // The longest case is 2 * (66 + 3) = 138 bytes, within these 148. The body is built first
  // because its length decides the size of the header.
  uint8_t body[2 * 70 + 8];
  size_t used = WriteInteger(body, r);
  used += WriteInteger(body + used, s);
  size_t at = 0;
  out[at++] = 0x30;
  // From 128 bytes on, DER needs the marker 0x81 before the length: a body of 136 bytes starts 30
  // 81 88, one of 70 starts 30 46. Only secp521r1 gets that long.
  if (used >= 128) out[at++] = 0x81;
  out[at++] = static_cast<uint8_t>(used);
  std::memcpy(out + at, body, used);
  *written = at + used;
  return true;
}

// ECDSA is a signature scheme without encryption, so this reports failure and zero bytes written
// for any input, after checking the handle.
bool ECDSA_PublicKeyEncrypt(void* ecdsa, const uint8_t*, size_t, uint8_t*, size_t, size_t* written) {
  CheckKey(ecdsa);
  if (written) *written = 0;
  return false;
}
