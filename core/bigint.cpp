/*
 * Does signed arithmetic on numbers of any length and builds modular multiplication, inversion and
 * random draws on top of it. A public call checks its untyped pointers through Check, grows the
 * result with Reserve, writes the words and lets Normalize trim leading zero words, which
 * comparison and bit counting depend on. Sums and differences run on magnitude helpers, with the
 * sign settled around them. Products are copied into 64-bit limb vectors, multiplied column by
 * column by the kernels at the end, and stored back. The modular functions form a full result
 * first and then cut it down with Reduce.
 */
#include "core/bigint.h"

#include <openssl/crypto.h>
#include <string.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <vector>

#include "core/class.h"
#include "core/debug.h"
#include "core/memory.h"

namespace {

using u128 = unsigned __int128;

constexpr uint8_t kBits[256] = {
    0, 1, 2, 2, 3, 3, 3, 3, 4, 4, 4, 4, 4, 4, 4, 4, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5,
    6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6,
    7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7,
    7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7,
    8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8,
    8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8,
    8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8,
    8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8,
};

BigInt* Check(void* x) {
  core::CheckClassId(x, kBigIntTag);
  return static_cast<BigInt*>(x);
}
const BigInt* Check(const void* x) {
  core::CheckClassId(x, kBigIntTag);
  return static_cast<const BigInt*>(x);
}

// Position of the highest set bit, counted from 1, or 0 for a zero word. For 0x00012345 the top
// byte is zero and w >> 16 is 1, so the answer is 16 + kBits[1] = 17.
int32_t WordBits(uint32_t w) {
  if (w >> 24) return 24 + kBits[w >> 24];
  if (w >> 16) return 16 + kBits[(w >> 16) & 0xFF];
  if (w >> 8) return 8 + kBits[(w >> 8) & 0xFF];
  return kBits[w];
}

// Keeps the top counted word nonzero. CompareMagnitude decides by word count first and
// BigInt_BitCount looks only at the top word, so both go wrong on a value that was not trimmed.
void Normalize(BigInt* x) {
  while (x->used > 0 && x->words[x->used - 1] == 0) --x->used;
  if (x->used == 0) x->negative = false;
}

// Grows to at least n words; the significant words survive, the rest is zero.
void Reserve(BigInt* x, int64_t n) {
  // A buffer that is large enough is kept with its old contents, so callers must write or clear
  // each word they are going to count in used.
  if (x->capacity >= n) return;
  core::Assert(n < INT32_MAX / 2, "n < INT32_MAX / 2", "BigInt is too large");
  // Rounds up to a multiple of 64 words, so that growing by a word or two rarely reallocates: n =
  // 65 gives 128 / 64 * 64 = 128.
  const int32_t capacity = static_cast<int32_t>((n + 63) / 64 * 64);
  // One word more than capacity is allocated; the wipes here and in the destructor count the same
  // extra word.
  auto* fresh = static_cast<uint32_t*>(core::Alloc((static_cast<size_t>(capacity) + 1) * sizeof(uint32_t)));
  if (x->used > 0) std::memcpy(fresh, x->words, static_cast<size_t>(x->used) * sizeof(uint32_t));
  if (x->words) {
    // The outgrown buffer is wiped as well, or a private value would linger in freed memory.
    OPENSSL_cleanse(x->words, (static_cast<size_t>(x->capacity) + 1) * sizeof(uint32_t));
    core::Free(x->words);
  }
  x->words = fresh;
  x->capacity = capacity;
}

// Ignores signs and needs both values normalized: a larger word count then means a larger number,
// and only equal counts need the walk down from the top word.
int CompareMagnitude(const BigInt* a, const BigInt* b) {
  if (a->used != b->used) return a->used < b->used ? -1 : 1;
  for (int32_t i = a->used - 1; i >= 0; --i) {
    if (a->words[i] != b->words[i]) return a->words[i] < b->words[i] ? -1 : 1;
  }
  return 0;
}

// r = |a| + |b|, not negative.
void AddMagnitude(BigInt* r, const BigInt* a, const BigInt* b) {
  // The counts are taken before r changes and the word pointers after Reserve, because r may be a
  // or b and Reserve may replace its buffer. Working in place is fine, since each index is read
  // before it is written.
  const int32_t ua = a->used;
  const int32_t ub = b->used;
  const int32_t n = std::max(ua, ub);
  Reserve(r, n + 1);
  const uint32_t* aw = a->words;
  const uint32_t* bw = b->words;
  uint64_t carry = 0;
  for (int32_t i = 0; i < n; ++i) {
    // At most 2 * (2^32 - 1) + 1, so the carry is 0 or 1.
    const uint64_t sum = carry + (i < ua ? aw[i] : 0) + (i < ub ? bw[i] : 0);
    r->words[i] = static_cast<uint32_t>(sum);
    carry = sum >> 32;
  }
  r->words[n] = static_cast<uint32_t>(carry);
  r->used = n + 1;
  r->negative = false;
  Normalize(r);
}

// r = |a| - |b| for |a| >= |b|, not negative; false when a has fewer words.
bool SubtractMagnitude(BigInt* r, const BigInt* a, const BigInt* b) {
  const int32_t ua = a->used;
  const int32_t ub = b->used;
  // Compares word counts only. Callers order the operands with CompareMagnitude first: with equal
  // counts and a smaller a, the last borrow would be dropped and the result would wrap.
  if (ua < ub) return false;
  Reserve(r, ua);
  const uint32_t* aw = a->words;
  const uint32_t* bw = b->words;
  int64_t borrow = 0;
  for (int32_t i = 0; i < ua; ++i) {
    // Signed 64-bit, so that a borrow shows as a negative value: 0 - 1 gives -1, which stores
    // 0xFFFFFFFF and borrows 1 from the next word.
    const int64_t diff = static_cast<int64_t>(aw[i]) - (i < ub ? bw[i] : 0) - borrow;
    r->words[i] = static_cast<uint32_t>(diff);
    borrow = diff < 0 ? 1 : 0;
  }
  r->used = ua;
  r->negative = false;
  Normalize(r);
  return true;
}

// r = r mod m for r >= 0, m > 0. Long division on 32-bit words (Knuth,
// TAOCP 4.3.1, algorithm D) with only the remainder kept; it gives the same
// remainder as shifting and subtracting bit by bit, a word at a time.
void Reduce(BigInt* r, const BigInt* m) {
  // A smaller r is its own remainder. Past this point r has at least as many words as m, which the
  // loop bounds and the final store rely on.
  if (CompareMagnitude(r, m) < 0) return;
  const int32_t n = m->used;
  // The general path reads the second word from the top of m, so a single word needs its own loop.
  // rem stays below d, so rem << 32 fits in 64 bits. For r = 2^32 + 5 and d = 7, rem goes 1, then
  // (2^32 + 5) % 7 = 2.
  if (n == 1) {
    const uint64_t d = m->words[0];
    uint64_t rem = 0;
    for (int32_t i = r->used - 1; i >= 0; --i) rem = ((rem << 32) | r->words[i]) % d;
    r->words[0] = static_cast<uint32_t>(rem);
    r->used = 1;
    Normalize(r);
    return;
  }
  const int32_t total = r->used;
  // Moves the top bit of m up to bit 31; only then is the quotient guess below close enough to
  // correct cheaply. Dividend and modulus are shifted alike, which shifts the remainder by the
  // same amount. A top word of 17 bits gives shift 15.
  const int shift = 32 - WordBits(m->words[n - 1]);
  std::vector<uint32_t> v(static_cast<size_t>(n)), u(static_cast<size_t>(total) + 1);
  for (int32_t i = n - 1; i >= 0; --i) {
    // Shifting a 32-bit word by 32 is undefined, so shift 0 is handled apart here and in the
    // similar lines below.
    const uint32_t below = (shift && i > 0) ? m->words[i - 1] >> (32 - shift) : 0;
    v[static_cast<size_t>(i)] = (m->words[i] << shift) | below;
  }
  // The extra top word takes the bits shifted out of r; it also gives the first pass its uj[n].
  u[static_cast<size_t>(total)] = shift ? r->words[total - 1] >> (32 - shift) : 0;
  for (int32_t i = total - 1; i >= 0; --i) {
    const uint32_t below = (shift && i > 0) ? r->words[i - 1] >> (32 - shift) : 0;
    u[static_cast<size_t>(i)] = (r->words[i] << shift) | below;
  }
  const uint64_t top = v[static_cast<size_t>(n - 1)];
  const uint64_t next = v[static_cast<size_t>(n - 2)];
  // Each pass finds one quotient word, highest first, and subtracts that multiple of v, leaving
  // uj[n] zero and a remainder smaller than v in the n words below.
  for (int32_t j = total - n; j >= 0; --j) {
    uint32_t* uj = u.data() + j;
    const uint64_t numerator = (static_cast<uint64_t>(uj[n]) << 32) | uj[n - 1];
    // Guesses the quotient word from the two top words of the dividend and the top word of v. The
    // guess is never too small.
    uint64_t qhat = numerator / top;
    uint64_t rhat = numerator % top;
    // The second word of v corrects the guess until it is at most one too large. Once rhat passes
    // 32 bits the test can no longer hold, and rhat << 32 would overflow, so the loop stops there.
    while (qhat > 0xFFFFFFFFull || qhat * next > ((rhat << 32) | uj[n - 2])) {
      --qhat;
      rhat += top;
      if (rhat > 0xFFFFFFFFull) break;
    }
    // uj[0..n] -= qhat * v.
    uint64_t carry = 0;
    int64_t borrow = 0;
    for (int32_t i = 0; i < n; ++i) {
      // Two separate chains run through this loop: carry belongs to the product and borrow to the
      // subtraction. The product plus carry is at most (2^32 - 1) * 2^32, which fits.
      const uint64_t product = qhat * v[static_cast<size_t>(i)] + carry;
      carry = product >> 32;
      const int64_t diff = static_cast<int64_t>(uj[i]) - static_cast<int64_t>(product & 0xFFFFFFFFull) - borrow;
      uj[i] = static_cast<uint32_t>(diff);
      borrow = diff < 0 ? 1 : 0;
    }
    const int64_t diff = static_cast<int64_t>(uj[n]) - static_cast<int64_t>(carry) - borrow;
    uj[n] = static_cast<uint32_t>(diff);
    if (diff < 0) {
      // qhat was one too large: add v back.
      uint64_t sum = 0;
      for (int32_t i = 0; i < n; ++i) {
        sum += static_cast<uint64_t>(uj[i]) + v[static_cast<size_t>(i)];
        uj[i] = static_cast<uint32_t>(sum);
        sum >>= 32;
      }
      // The carry out of the addition cancels the borrow taken above, so the wrap of uj[n] back to
      // zero is intended.
      uj[n] = static_cast<uint32_t>(uj[n] + sum);
    }
  }
  // The remainder is u[0..n) shifted back.
  for (int32_t i = 0; i < n; ++i) {
    // For the last i this reads u[n], which exists because u has total + 1 words and total >= n.
    const uint32_t above = (shift && i + 1 <= n) ? u[static_cast<size_t>(i) + 1] << (32 - shift) : 0;
    r->words[i] = (u[static_cast<size_t>(i)] >> shift) | (shift ? above : 0);
  }
  r->used = n;
  Normalize(r);
  // The work arrays hold shifted copies of values that may be private, and the vectors would free
  // them uncleared.
  explicit_bzero(u.data(), u.size() * sizeof(uint32_t));
  explicit_bzero(v.data(), v.size() * sizeof(uint32_t));
}

// Reduce reads the word at used - 1, which a zero modulus does not have.
void CheckModulus(const BigInt* m) {
  core::Assert(m->used != 0, "!BigInt_IsZero(d)", "Modulo must not be zero!");
}
// Reduce sees magnitudes only, so it could not turn -1 mod 5 into 4.
void CheckDividend(const BigInt* a) {
  core::Assert(!a->negative, "!m->negative", "Argument must be zero or positive!");
}

// Limb copies of the words, zero-extended to n limbs.
void LoadLimbs(std::vector<uint64_t>& limbs, const BigInt* x, size_t n) {
  limbs.assign(n, 0);
  for (int32_t i = 0; i < x->used; ++i) {
    // Even words fill the low half of a limb and odd words the high half: words 1, 2, 3 become
    // limbs 0x200000001 and 3. The caller picks n large enough for x->used words.
    limbs[static_cast<size_t>(i / 2)] |= static_cast<uint64_t>(x->words[i]) << (32 * (i % 2));
  }
}

void StoreLimbs(BigInt* r, const std::vector<uint64_t>& limbs) {
  const int32_t n = static_cast<int32_t>(limbs.size() * 2);
  Reserve(r, n);
  for (size_t i = 0; i < limbs.size(); ++i) {
    r->words[2 * i] = static_cast<uint32_t>(limbs[i]);
    r->words[2 * i + 1] = static_cast<uint32_t>(limbs[i] >> 32);
  }
  r->used = n;
  Normalize(r);
}

// A vector frees its memory without clearing it, so callers wipe their limb copies before
// returning.
void Wipe(std::vector<uint64_t>& limbs) {
  if (!limbs.empty()) OPENSSL_cleanse(limbs.data(), limbs.size() * sizeof(uint64_t));
}

bool IsOdd(const BigInt* x) { return x->used > 0 && (x->words[0] & 1); }

// |x| = |x| / 2 in place.
void HalveInPlace(BigInt* x) {
  const int32_t n = x->used;
  uint32_t* w = x->words;
  // Runs upwards so that w[i + 1] still has its old low bit when that bit moves into w[i].
  for (int32_t i = 0; i + 1 < n; ++i) w[i] = (w[i] >> 1) | (w[i + 1] << 31);
  if (n > 0) w[n - 1] >>= 1;
  Normalize(x);
}

// One step of the binary inverse: x = x / 2 mod m (m odd).
void HalveModulo(BigInt* x, const BigInt* m) {
  // Adding an odd m to an odd x makes it even without changing its residue. For x = 3, m = 7 this
  // gives 10 / 2 = 5, and 5 * 2 = 10 is 3 mod 7. An x below m stays below m.
  if (IsOdd(x)) AddMagnitude(x, x, m);
  HalveInPlace(x);
}

}  // namespace

BigInt::~BigInt() {
  if (words) {
    OPENSSL_cleanse(words, (static_cast<size_t>(capacity) + 1) * sizeof(uint32_t));
    core::Free(words);
  }
}

// Sets the value to zero but keeps the buffer for the next use.
bool BigInt_Reset(void* x) {
  BigInt* self = Check(x);
  self->used = 0;
  self->negative = false;
  return true;
}

bool BigInt_SetWord(void* x, uint32_t w) {
  BigInt* self = Check(x);
  Reserve(self, 1);
  self->words[0] = w;
  self->used = 1;
  self->negative = false;
  Normalize(self);
  return true;
}

bool BigInt_Copy(void* dst, const void* src) {
  BigInt* d = Check(dst);
  const BigInt* s = Check(src);
  // Nothing to do, and memcpy must not be given overlapping ranges.
  if (d == s) return true;
  Reserve(d, s->used);
  if (s->used > 0) std::memcpy(d->words, s->words, static_cast<size_t>(s->used) * sizeof(uint32_t));
  d->used = s->used;
  d->negative = s->negative;
  return true;
}

bool BigInt_IsZero(const void* x) { return Check(x)->used == 0; }

bool BigInt_Equal(const void* a, const void* b) { return CompareMagnitude(Check(a), Check(b)) == 0; }

int BigInt_Compare(const void* a, const void* b) {
  const BigInt* x = Check(a);
  const BigInt* y = Check(b);
  core::Assert(!x->negative && !y->negative, "!a->negative && !b->negative",
               "Arguments for comparison must not be negative!");
  return CompareMagnitude(x, y);
}

int BigInt_GetSign(const void* x) {
  const BigInt* self = Check(x);
  if (self->negative) return -1;
  return self->used != 0 ? 1 : 0;
}

bool BigInt_IsBitSet(const void* x, int32_t bit) {
  const BigInt* self = Check(x);
  // Bits above the stored words read as 0. Bit 37 is bit 5 of word 1.
  if (bit < 0 || bit / 32 >= self->used) return false;
  return (self->words[bit / 32] >> (bit % 32)) & 1;
}

int32_t BigInt_BitCount(const void* x) {
  const BigInt* self = Check(x);
  if (self->used == 0) return 0;
  // Full words below the top one plus the bits of the top word: two words with a top word of 1
  // give 64 + 1 - 32 = 33.
  return self->used * 32 + WordBits(self->words[self->used - 1]) - 32;
}

int32_t BigInt_ByteCount(const void* x) { return (BigInt_BitCount(x) + 7) / 8; }

bool BigInt_Add(void* r, const void* a, const void* b) {
  BigInt* res = Check(r);
  const BigInt* x = Check(a);
  const BigInt* y = Check(b);
  if (x->negative == y->negative) {
    // Saved first, because r may be a and AddMagnitude clears the sign of its result.
    const bool negative = x->negative;
    AddMagnitude(res, x, y);
    res->negative = negative && res->used != 0;
    return true;
  }
  // With opposite signs the smaller magnitude comes off the larger, whose sign wins: -5 + 3 gives
  // -(5 - 3) = -2. Equal magnitudes give zero, which must not be marked negative.
  const bool xLarger = CompareMagnitude(x, y) >= 0;
  const bool negative = xLarger ? x->negative : y->negative;
  if (xLarger) {
    SubtractMagnitude(res, x, y);
  } else {
    SubtractMagnitude(res, y, x);
  }
  res->negative = negative && res->used != 0;
  return true;
}

bool BigInt_Subtract(void* r, const void* a, const void* b) {
  BigInt* res = Check(r);
  const BigInt* x = Check(a);
  const BigInt* y = Check(b);
  // Opposite signs add up under the sign of a: -5 - 3 = -8.
  if (x->negative != y->negative) {
    const bool negative = x->negative;
    AddMagnitude(res, x, y);
    res->negative = negative && res->used != 0;
    return true;
  }
  bool negative;
  if (CompareMagnitude(x, y) >= 0) {
    negative = x->negative;
    SubtractMagnitude(res, x, y);
  } else {
    // Taking the larger magnitude from the smaller flips the sign: 3 - 5 = -2, and -3 - (-5) = 2.
    negative = !x->negative;
    SubtractMagnitude(res, y, x);
  }
  res->negative = negative && res->used != 0;
  return true;
}

bool BigInt_ShiftLeft(void* r, const void* a, int32_t n) {
  BigInt* res = Check(r);
  const BigInt* x = Check(a);
  core::Assert(n >= 0, "n >= 0", "Shift count must not be negative");
  const bool negative = x->negative;
  const int32_t ua = x->used;
  if (ua == 0) return BigInt_Reset(res);
  const int32_t ws = n / 32;
  const int32_t bs = n % 32;
  // Summed in 64 bits, so that a huge shift count meets the size limit in Reserve instead of
  // overflowing.
  Reserve(res, static_cast<int64_t>(ua) + ws + 1);
  const uint32_t* aw = x->words;  // valid again after the reserve when res == x
  uint32_t* rw = res->words;
  // Words are written from the top down, so an in-place shift reads each source word before it is
  // overwritten. For n = 37, words move up by ws = 1 and bits by bs = 5.
  rw[ua + ws] = bs ? aw[ua - 1] >> (32 - bs) : 0;
  for (int32_t i = ua - 1; i >= 0; --i) {
    const uint32_t below = (bs && i > 0) ? aw[i - 1] >> (32 - bs) : 0;
    rw[i + ws] = (aw[i] << bs) | below;
  }
  // Cleared last, because in an in-place shift these low words were still source words until now.
  if (ws > 0) std::memset(rw, 0, static_cast<size_t>(ws) * sizeof(uint32_t));
  res->used = ua + ws + 1;
  res->negative = negative;
  Normalize(res);
  return true;
}

bool BigInt_ShiftRight(void* r, const void* a, int32_t n) {
  BigInt* res = Check(r);
  const BigInt* x = Check(a);
  core::Assert(n >= 0, "n >= 0", "Shift count must not be negative");
  const bool negative = x->negative;
  const int32_t ws = n / 32;
  const int32_t bs = n % 32;
  const int32_t ua = x->used;
  // Every word is shifted out, or the value was zero. The shift works on the magnitude, so
  // negative values round towards zero: -3 shifted by 1 is -1.
  if (ws >= ua) return BigInt_Reset(res);
  const int32_t count = ua - ws;
  Reserve(res, count);
  const uint32_t* aw = x->words;
  uint32_t* rw = res->words;
  // Goes upwards, the reverse of the left shift, since here the sources lie at or above the
  // target.
  for (int32_t i = 0; i < count; ++i) {
    const uint32_t above = (bs && i + ws + 1 < ua) ? aw[i + ws + 1] << (32 - bs) : 0;
    rw[i] = (aw[i + ws] >> bs) | above;
  }
  res->used = count;
  res->negative = negative;
  Normalize(res);
  return true;
}

bool BigInt_Multiply(void* r, const void* a, const void* b) {
  BigInt* res = Check(r);
  const BigInt* x = Check(a);
  const BigInt* y = Check(b);
  const bool negative = x->negative != y->negative;
  int32_t w = std::max(x->used, y->used);
  if (w == 0) return BigInt_Reset(res);
  // Both operands are widened to the limb count of the longer one, because the kernel takes a
  // single length. Lengths of 3 and 1 words round up to 4, so n = 2 and the product has 4 limbs.
  w += w % 2;
  const size_t n = static_cast<size_t>(w / 2);
  std::vector<uint64_t> la, lb, product(2 * n);
  LoadLimbs(la, x, n);
  LoadLimbs(lb, y, n);
  BigUIntLowMultiply(product.data(), la.data(), lb.data(), n);
  StoreLimbs(res, product);
  res->negative = negative && res->used != 0;
  Wipe(la);
  Wipe(lb);
  Wipe(product);
  return true;
}

bool BigInt_Square(void* r, const void* a) {
  BigInt* res = Check(r);
  const BigInt* x = Check(a);
  int32_t w = x->used;
  if (w == 0) return BigInt_Reset(res);
  w += w % 2;
  const size_t n = static_cast<size_t>(w / 2);
  std::vector<uint64_t> la, product(2 * n);
  LoadLimbs(la, x, n);
  BigUIntLowSquare(product.data(), la.data(), n);
  StoreLimbs(res, product);
  res->negative = false;
  Wipe(la);
  Wipe(product);
  return true;
}

bool BigInt_And(void* r, const void* a, const void* b) {
  BigInt* res = Check(r);
  const BigInt* x = Check(a);
  const BigInt* y = Check(b);
  // Words beyond the shorter operand would be ANDed with zero, so they are left out.
  const int32_t n = std::min(x->used, y->used);
  Reserve(res, n);
  for (int32_t i = 0; i < n; ++i) res->words[i] = x->words[i] & y->words[i];
  res->used = n;
  res->negative = false;
  Normalize(res);
  return true;
}

bool BigInt_Modulo(void* r, const void* a, const void* m) {
  BigInt* res = Check(r);
  const BigInt* x = Check(a);
  const BigInt* mod = Check(m);
  CheckModulus(mod);
  CheckDividend(x);
  // Copying the dividend into r would destroy the modulus when they are the same record, so the
  // modulus is saved first.
  if (res == mod) {
    BigInt copy;
    BigInt_Copy(&copy, mod);
    BigInt_Copy(res, x);
    Reduce(res, &copy);
    return true;
  }
  BigInt_Copy(res, x);
  res->negative = false;
  Reduce(res, mod);
  return true;
}

bool BigInt_ModuloMultiply(void* r, const void* a, const void* b, const void* m) {
  BigInt* res = Check(r);
  const BigInt* mod = Check(m);
  // The product lands in r before m is read, so r must not be m.
  core::Assert(res != a && res != b && res != m, "r != a && r != b && r != m",
               "Result must be distinct from the operands");
  CheckModulus(mod);
  BigInt_Multiply(res, a, b);
  // The sign is checked on the product, so two negative factors pass.
  CheckDividend(res);
  Reduce(res, mod);
  return true;
}

bool BigInt_ModuloSquare(void* r, const void* a, const void* m) {
  BigInt* res = Check(r);
  const BigInt* mod = Check(m);
  core::Assert(res != a && res != m, "r != a && r != m", "Result must be distinct from the operands");
  CheckModulus(mod);
  BigInt_Square(res, a);
  Reduce(res, mod);
  return true;
}

bool BigInt_ModuloInverse(void* r, const void* a, const void* m) {
  BigInt* res = Check(r);
  const BigInt* arg = Check(a);
  const BigInt* mod = Check(m);
  core::Assert(arg->used != 0, "!BigInt_IsZero(argument)", "Argument must not be zero!");
  // An even or zero modulus would never let u and v meet.
  if (mod->negative || arg->negative || !BigInt_IsBitSet(mod, 0)) return false;
  // The work is done on copies and r is written only at the end, which is what lets r be an
  // operand.
  BigInt u, v, x1, x2, modulus;
  BigInt_Copy(&u, arg);
  BigInt_Copy(&v, mod);
  BigInt_Copy(&modulus, mod);
  BigInt_SetWord(&x1, 1);
  BigInt_Reset(&x2);
  // Throughout, x1 * a = u and x2 * a = v modulo m. When a and m share no factor, u and v meet at
  // 1 and x1 is the inverse. For a = 3, m = 7: v goes 7, 2, 1 while x2 goes 0, 3, 5; then u goes 3
  // to 1 and x1 becomes (1 + 7 - 5 + 7) / 2 = 5, and 3 * 5 = 15 is 1 mod 7.
  for (;;) {
    // Must come before the subtractions: equal values would leave zero, which is even and would be
    // halved without end.
    if (CompareMagnitude(&u, &v) == 0) break;
    if (!IsOdd(&u)) {
      HalveInPlace(&u);
      HalveModulo(&x1, &modulus);
      continue;
    }
    if (!IsOdd(&v)) {
      HalveInPlace(&v);
      HalveModulo(&x2, &modulus);
      continue;
    }
    if (CompareMagnitude(&u, &v) > 0) {
      // Both are odd here, so the difference is even and can be halved at once.
      SubtractMagnitude(&u, &u, &v);
      HalveInPlace(&u);
      // Adding the modulus first keeps the subtraction from going below zero and leaves the
      // residue unchanged.
      if (CompareMagnitude(&x1, &x2) < 0) AddMagnitude(&x1, &x1, &modulus);
      SubtractMagnitude(&x1, &x1, &x2);
      HalveModulo(&x1, &modulus);
    } else {
      SubtractMagnitude(&v, &v, &u);
      HalveInPlace(&v);
      if (CompareMagnitude(&x2, &x1) < 0) AddMagnitude(&x2, &x2, &modulus);
      SubtractMagnitude(&x2, &x2, &x1);
      HalveModulo(&x2, &modulus);
    }
  }
  BigInt_Copy(res, &x1);
  return true;
}

bool BigInt_ModuloRandom(void* r, const void* n) {
  BigInt* res = Check(r);
  const BigInt* bound = Check(n);
  const int32_t k = bound->used;
  // A draw that reduces to zero is thrown away and repeated. For n = 1 each draw reduces to zero,
  // so the answer is false after 16 tries.
  for (int draw = 0; draw < 16; ++draw) {
    Reserve(res, k);
    if (!Memory_CryptFill(res->words, static_cast<size_t>(k) * sizeof(uint32_t))) return false;
    res->used = k;
    res->negative = false;
    Normalize(res);
    BigInt_Modulo(res, res, bound);
    if (res->used != 0) return true;
  }
  return false;
}

bool BigInt_ImportBinary(void* x, const uint8_t* bytes, size_t length) {
  BigInt* self = Check(x);
  if (length > 0) core::CheckPointer(bytes);
  core::Assert(length < static_cast<size_t>(INT32_MAX), "length < INT32_MAX", "BigInt is too large");
  const int32_t n = static_cast<int32_t>((length + 3) / 4);
  Reserve(self, n);
  // Reserve may have kept a used buffer, and the bytes are ORed in below.
  for (int32_t i = 0; i < n; ++i) self->words[i] = 0;
  for (size_t i = 0; i < length; ++i) {
    // The input is big-endian: bytes 01 02 03 04 05 give word 1 = 1 and word 0 = 0x02030405.
    const size_t position = length - 1 - i;  // from the least significant byte
    self->words[position / 4] |= static_cast<uint32_t>(bytes[i]) << (8 * (position % 4));
  }
  self->used = n;
  self->negative = false;
  Normalize(self);
  return true;
}

bool BigInt_ExportBinary(const void* x, uint8_t* out, size_t max, size_t* written) {
  const BigInt* self = Check(x);
  core::CheckPointer(written);
  *written = 0;
  const size_t count = static_cast<size_t>(BigInt_ByteCount(self));
  // Zero takes no bytes, so it succeeds without looking at out. The sign of a value is not
  // exported.
  if (count == 0) return true;
  if (max < count) return false;
  core::CheckPointer(out);
  for (size_t i = 0; i < count; ++i) {
    const size_t position = count - 1 - i;
    out[i] = static_cast<uint8_t>(self->words[position / 4] >> (8 * (position % 4)));
  }
  *written = count;
  return true;
}

bool BigInt_ExportBinaryFixedSize(const void* x, uint8_t* out, size_t size) {
  const BigInt* self = Check(x);
  const size_t count = static_cast<size_t>(BigInt_ByteCount(self));
  if (count > size) return false;
  if (size == 0) return true;
  core::CheckPointer(out);
  // Pads on the left, where big-endian leading zeros belong: 0x0102 in 4 bytes is 00 00 01 02.
  std::memset(out, 0, size - count);
  size_t written = 0;
  return BigInt_ExportBinary(self, out + (size - count), count, &written);
}

bool BigInt_ImportHex(void* x, const char* text) {
  BigInt* self = Check(x);
  core::CheckPointer(text);
  if (*text == 0) return false;
  bool negative = false;
  if (*text == '-') {
    negative = true;
    ++text;
  }
  const auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  // Reading stops at the first character that is not a hex digit, and the rest is ignored.
  size_t count = 0;
  while (digit(text[count]) >= 0) ++count;
  core::Assert(count / 8 < static_cast<size_t>(INT32_MAX / 2), "count < INT32_MAX", "BigInt is too large");
  const int32_t n = static_cast<int32_t>((count + 7) / 8);
  Reserve(self, n);
  for (int32_t i = 0; i < n; ++i) self->words[i] = 0;
  for (size_t i = 0; i < count; ++i) {
    // Eight digits fill a word. With nine digits the first has position 8 and becomes the lowest
    // nibble of word 1.
    const size_t position = count - 1 - i;  // nibble index from the end
    self->words[position / 8] |= static_cast<uint32_t>(digit(text[i])) << (4 * (position % 8));
  }
  self->used = n;
  Normalize(self);
  self->negative = negative;
  return true;
}

// Writes whole bytes without a sign, so the digit count is even: 0xABC gives "0ABC", and zero
// gives an empty text.
std::string BigInt_ExportHex(const void* x) {
  const BigInt* self = Check(x);
  static const char kDigits[] = "0123456789ABCDEF";
  const size_t count = static_cast<size_t>(BigInt_ByteCount(self));
  std::string text;
  text.reserve(2 * count);
  for (size_t i = 0; i < count; ++i) {
    const size_t position = count - 1 - i;
    const uint8_t byte = static_cast<uint8_t>(self->words[position / 4] >> (8 * (position % 4)));
    text.push_back(kDigits[byte >> 4]);
    text.push_back(kDigits[byte & 15]);
  }
  return text;
}

bool BigInt_ToLimbs(const void* x, uint64_t* out, size_t n) {
  const BigInt* self = Check(x);
  if (static_cast<size_t>(self->used) > 2 * n) return false;
  if (n > 0) core::CheckPointer(out);
  for (size_t i = 0; i < n; ++i) {
    const size_t low = 2 * i;
    // Words above used may hold leftovers, so they are taken as zero instead of being read.
    const uint64_t lo = low < static_cast<size_t>(self->used) ? self->words[low] : 0;
    const uint64_t hi = low + 1 < static_cast<size_t>(self->used) ? self->words[low + 1] : 0;
    out[i] = lo | (hi << 32);
  }
  return true;
}

bool BigInt_FromLimbs(void* x, const uint64_t* limbs, size_t n) {
  BigInt* self = Check(x);
  // Keeps 2 * n within the limit that Reserve accepts.
  core::Assert(n < static_cast<size_t>(INT32_MAX / 4), "n < INT32_MAX / 4", "BigInt is too large");
  if (n > 0) core::CheckPointer(limbs);
  Reserve(self, static_cast<int64_t>(2 * n));
  for (size_t i = 0; i < n; ++i) {
    self->words[2 * i] = static_cast<uint32_t>(limbs[i]);
    self->words[2 * i + 1] = static_cast<uint32_t>(limbs[i] >> 32);
  }
  self->used = static_cast<int32_t>(2 * n);
  self->negative = false;
  Normalize(self);
  return true;
}

namespace {

// Three-limb column accumulator.
struct Accumulator {
  // Together one 192-bit sum with c0 lowest. A column adds up many 128-bit products, so two limbs
  // would not be enough.
  uint64_t c0 = 0, c1 = 0, c2 = 0;
  inline void Add(u128 p) {
    const uint64_t low = static_cast<uint64_t>(p);
    const uint64_t high = static_cast<uint64_t>(p >> 64);
    // An unsigned sum smaller than the number just added has wrapped; that is how both carries are
    // found.
    c0 += low;
    const uint64_t t = high + (c0 < low ? 1 : 0);  // high <= 2^64 - 2: no overflow
    c1 += t;
    c2 += c1 < t ? 1 : 0;
  }
  // Hands out the finished lowest limb and moves the rest down, so it becomes the carry into the
  // next column.
  inline uint64_t Shift() {
    const uint64_t out = c0;
    c0 = c1;
    c1 = c2;
    c2 = 0;
    return out;
  }
};

}  // namespace

// Column k sums the products a[i] * b[k - i]. The inputs are read again after dst[k] is written,
// which is why they must not overlap dst.
void BigUIntLowMultiply(uint64_t* dst, const uint64_t* a, const uint64_t* b, size_t n) {
  if (n == 0) return;
  Accumulator acc;
  for (size_t k = 0; k + 1 < 2 * n; ++k) {
    // The bounds keep i and k - i within 0..n - 1. For n = 2 the columns use i = 0, then 0 to 1,
    // then 1.
    const size_t lo = k + 1 > n ? k + 1 - n : 0;
    const size_t hi = std::min(k, n - 1);
    for (size_t i = lo; i <= hi; ++i) acc.Add(static_cast<u128>(a[i]) * b[k - i]);
    dst[k] = acc.Shift();
  }
  // The product of two n-limb numbers fits in 2n limbs, so the upper accumulator limbs are zero
  // here.
  dst[2 * n - 1] = acc.c0;
}

void BigUIntLowSquare(uint64_t* dst, const uint64_t* a, size_t n) {
  if (n == 0) return;
  Accumulator acc;
  for (size_t k = 0; k + 1 < 2 * n; ++k) {
    const size_t lo = k + 1 > n ? k + 1 - n : 0;
    const size_t hi = std::min(k, n - 1);
    // a[i] * a[k - i] occurs twice in a column, so each pair is multiplied once and added twice;
    // doubling p itself could lose its top bit. For n = 3, k = 2 this adds a[0] * a[2] twice, and
    // the middle square a[1] * a[1] follows below.
    for (size_t i = lo; i <= hi && i < k - i; ++i) {
      const u128 p = static_cast<u128>(a[i]) * a[k - i];
      acc.Add(p);
      acc.Add(p);
    }
    if (k % 2 == 0) acc.Add(static_cast<u128>(a[k / 2]) * a[k / 2]);
    dst[k] = acc.Shift();
  }
  dst[2 * n - 1] = acc.c0;
}
