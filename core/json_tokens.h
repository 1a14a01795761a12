#pragma once
// Measuring the tokens of JSON text in a block in memory, for the reader's
// one-pass walk and its scanner: where a string's plain run, a number or a
// run of blanks ends, a few bytes at a time.

#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>

namespace core::json_tokens {

// The first '"' or '\\' at or after from, sixteen (or eight) bytes at a time.
__attribute__((always_inline)) inline size_t FindQuoteOrBackslash(const unsigned char* data, size_t from,
                                                                 size_t size) {
  size_t i = from;
#ifdef __SSE2__
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i slash = _mm_set1_epi8('\\');
  while (i + 16 <= size) {
    const __m128i chunk = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + i));
    const int hit = _mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(chunk, quote), _mm_cmpeq_epi8(chunk, slash)));
    if (hit) return i + static_cast<size_t>(__builtin_ctz(static_cast<unsigned>(hit)));
    i += 16;
  }
#else
  constexpr uint64_t kOnes = 0x0101010101010101ull;
  constexpr uint64_t kHigh = 0x8080808080808080ull;
  while (i + 8 <= size) {
    uint64_t word;
    std::memcpy(&word, data + i, 8);
    const uint64_t q = word ^ (kOnes * '"');
    const uint64_t b = word ^ (kOnes * '\\');
    const uint64_t hit = ((q - kOnes) & ~q & kHigh) | ((b - kOnes) & ~b & kHigh);
    if (hit) return i + static_cast<size_t>(__builtin_ctzll(hit) >> 3);
    i += 8;
  }
#endif
  while (i < size && data[i] != '"' && data[i] != '\\') ++i;
  return i;
}

// The first byte at or after j that is not a decimal digit, eight at a time.
inline size_t DigitsEnd(const unsigned char* data, size_t j, size_t size) {
  constexpr uint64_t kHigh = 0xF0F0F0F0F0F0F0F0ull;
  constexpr uint64_t kThrees = 0x3030303030303030ull;
  constexpr uint64_t kSixes = 0x0606060606060606ull;
  while (j + 8 <= size) {
    uint64_t word;
    std::memcpy(&word, data + j, 8);
    // A byte is a digit when its high half is 3 and stays 3 with 6 added;
    // a carry reaches only the bytes after the first that is not.
    const uint64_t miss = ((word & kHigh) ^ kThrees) | (((word + kSixes) & kHigh) ^ kThrees);
    if (miss) return j + static_cast<size_t>(__builtin_ctzll(miss) >> 3);
    j += 8;
  }
  while (j < size && static_cast<unsigned char>(data[j] - '0') <= 9) ++j;
  return j;
}

inline bool IsDigit(unsigned char b) { return static_cast<unsigned char>(b - '0') <= 9; }

// Bytes that may go on a number: digits, point, exponent letters, signs.
struct NumberByteTable {
  bool on[256];
  constexpr NumberByteTable() : on() {
    for (int b = '0'; b <= '9'; ++b) on[b] = true;
    for (const unsigned char b : {'.', 'e', 'E', '+', '-'}) on[b] = true;
  }
};
constexpr NumberByteTable kNumberByte;

#ifdef __SSE2__
// The bits of the bytes among the sixteen at data that are digits.
inline uint32_t DigitMask(const unsigned char* data) {
  const __m128i chunk = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data));
  const __m128i shifted = _mm_sub_epi8(chunk, _mm_set1_epi8('0'));
  const __m128i digit = _mm_cmpeq_epi8(_mm_min_epu8(shifted, _mm_set1_epi8(9)), shifted);
  return static_cast<uint32_t>(_mm_movemask_epi8(digit));
}

// The bytes ShortNumberLength may read past data.
constexpr size_t kShortNumberReach = 40;

// The bits of the bytes among the sixteen at data that may follow a number
// in a document: white space and other bytes below '+', commas and closing
// brackets. None of them may be part of a number.
inline uint32_t NumberFollowerMask(const unsigned char* data) {
  const __m128i chunk = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data));
  const __m128i below = _mm_cmplt_epi8(chunk, _mm_set1_epi8('+'));  // signed: bytes from 0x80 too
  const __m128i comma = _mm_cmpeq_epi8(chunk, _mm_set1_epi8(','));
  const __m128i close = _mm_cmpeq_epi8(_mm_or_si128(chunk, _mm_set1_epi8(0x20)), _mm_set1_epi8('}'));
  return static_cast<uint32_t>(_mm_movemask_epi8(_mm_or_si128(_mm_or_si128(below, comma), close)));
}

// PlainNumberEnd for a number within the 32 bytes at data, that a byte of
// NumberFollowerMask follows. Where it ends comes from that mask, at once;
// that the bytes before make a number is checked beside it: the runs of
// digits come from another mask and the bytes between them (sign, point,
// exponent letter and sign) are looked at in place, with masks in place of
// conditions, so that no branch depends on which parts a number has (those
// vary from one number to the next), and the scan goes on from the end
// while the check, which almost always passes, is still under way. 0: not
// such a number, or not within 32 bytes. Reads up to 36 bytes.
__attribute__((always_inline)) inline size_t ShortNumberLength(const unsigned char* data) {
  const uint32_t followers = NumberFollowerMask(data) | (NumberFollowerMask(data + 16) << 16);
  const unsigned end = static_cast<unsigned>(__builtin_ctzll(followers | (1ull << 32)));
  const uint32_t digits = DigitMask(data) | (DigitMask(data + 16) << 16);
  // Bits 32 and up stand for bytes that are not digits, so that every run
  // ends.
  const uint64_t nonDigits = ~static_cast<uint64_t>(digits);
  const auto run = [&](unsigned from) { return static_cast<unsigned>(__builtin_ctzll(nonDigits >> from)); };
  const unsigned sign = data[0] == '-';
  unsigned at = sign;
  const unsigned whole = run(at);
  unsigned bad = (whole == 0) | ((whole > 1) & (data[sign] == '0'));
  at += whole;
  const unsigned point = 0u - (data[at] == '.');
  const unsigned fraction = run(at + 1);
  bad |= point & (fraction == 0);
  at += (1 + fraction) & point;
  const unsigned exponent = 0u - ((data[at] | 0x20) == 'e');
  at += exponent & 1u;
  at += exponent & ((data[at] == '+') | (data[at] == '-'));
  const unsigned power = run(at);
  bad |= exponent & (power == 0);
  at += power & exponent;
  // The parts reach the follower exactly, within 32 bytes.
  bad |= (at != end) | (end >= 32);
  if (__builtin_expect(bad != 0, 0)) return 0;
  return end;
}
#endif

// PlainNumberEnd the long way (core/json.cpp): near the end of the block, or
// for what the quick ways do not take.
size_t NumberEndBytewise(const unsigned char* data, size_t i, size_t size);

// Where a number of the JSON grammar that opens at data[i] ends, when what
// follows it cannot go on as a number; 0 for anything else, which the
// byte-by-byte way takes. integers follows how often numbers have been short
// integers of late: while they mostly are, they are measured from one word
// first, on a branch that then rarely goes the other way.

__attribute__((always_inline)) inline size_t PlainNumberEnd(const unsigned char* data, size_t i, size_t size,
                                                            int& integers) {
  if (integers <= 0) {
    ++integers;
  } else if (size - i >= 16) {
    // Up to seven digits, measured as DigitsEnd measures runs.
    const size_t j = i + (data[i] == '-');
    uint64_t word;
    std::memcpy(&word, data + j, 8);
    constexpr uint64_t kHigh = 0xF0F0F0F0F0F0F0F0ull;
    constexpr uint64_t kThrees = 0x3030303030303030ull;
    constexpr uint64_t kSixes = 0x0606060606060606ull;
    const uint64_t miss = ((word & kHigh) ^ kThrees) | (((word + kSixes) & kHigh) ^ kThrees);
    const size_t digits = static_cast<size_t>(__builtin_ctzll(miss | (1ull << 63)) >> 3);
    if (digits && !kNumberByte.on[data[j + digits]] && (digits == 1 || data[j] != '0')) {
      integers += integers < 64;
      return j + digits;
    }
    integers -= 8;
  }
#ifdef __SSE2__
  if (size - i >= kShortNumberReach) {
    if (const size_t n = ShortNumberLength(data + i)) return i + n;
  }
#endif
  return NumberEndBytewise(data, i, size);
}

// White space between tokens: what standard JSON allows.
__attribute__((always_inline)) inline size_t SkipBlanks(const unsigned char* data, size_t i, size_t size) {
  constexpr uint64_t kBlanks = 0x2020202020202020ull;
  while (i < size) {
    const unsigned char b = data[i];
    // Tokens mostly follow each other directly.
    if (b > ' ' || (b != ' ' && b != '\n' && b != '\r' && b != '\t')) break;
    ++i;
    // Indentation eight blanks at a time.
    if (b == '\n') {
      uint64_t word;
      while (i + 8 <= size && (std::memcpy(&word, data + i, 8), word == kBlanks)) i += 8;
    }
  }
  return i;
}

}  // namespace core::json_tokens
