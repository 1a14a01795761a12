#pragma once
// Helpers shared by the big-number tests: libcrypto BIGNUM conversions, a
// seeded generator whose seed is logged, hex helpers and a time bound.

#include <gtest/gtest.h>
#include <openssl/bn.h>

#include <chrono>
#include <ctime>
#include <cstdint>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "core/bigint.h"

namespace bignum_test {

inline std::string HexOf(const uint8_t* data, size_t size) {
  static const char kDigits[] = "0123456789ABCDEF";
  std::string out;
  for (size_t i = 0; i < size; ++i) {
    out.push_back(kDigits[data[i] >> 4]);
    out.push_back(kDigits[data[i] & 15]);
  }
  return out;
}

inline std::vector<uint8_t> Bytes(const std::string& hex) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
  return out;
}

// Sign and minimal big-endian hex; "0" for zero.
inline std::string Show(const BigInt& x) {
  const std::string hex = BigInt_ExportHex(&x);
  if (hex.empty()) return "0";
  return (x.negative ? "-" : "") + hex;
}

inline std::string Show(const BIGNUM* x) {
  std::vector<uint8_t> bytes(static_cast<size_t>(BN_num_bytes(x)));
  BN_bn2bin(x, bytes.data());
  if (bytes.empty()) return "0";
  return (BN_is_negative(x) ? "-" : "") + HexOf(bytes.data(), bytes.size());
}

struct Bn {
  BIGNUM* bn = BN_new();
  Bn() = default;
  Bn(const Bn&) = delete;
  ~Bn() { BN_free(bn); }
  operator BIGNUM*() const { return bn; }
};

inline void Set(BigInt& x, Bn& y, const std::vector<uint8_t>& bytes, bool negative) {
  BigInt_ImportBinary(&x, bytes.data(), bytes.size());
  BN_bin2bn(bytes.data(), static_cast<int>(bytes.size()), y);
  if (x.used != 0 && negative) {
    x.negative = true;
    BN_set_negative(y, 1);
  }
}

// A generator whose seed comes from KL_TEST_SEED or the clock, logged so a
// failure can be replayed.
inline std::mt19937_64& Random() {
  static std::mt19937_64 engine = [] {
    uint64_t seed = static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
    if (const char* text = std::getenv("KL_TEST_SEED")) seed = std::strtoull(text, nullptr, 10);
    std::printf("random seed %llu (set KL_TEST_SEED to replay)\n", static_cast<unsigned long long>(seed));
    return std::mt19937_64(seed);
  }();
  return engine;
}

// Random bytes; some runs are all ones or zeros to stress carries.
inline std::vector<uint8_t> RandomBytes(size_t size) {
  std::vector<uint8_t> out(size);
  const int style = static_cast<int>(Random()() % 8);
  for (uint8_t& b : out) b = style == 0 ? 0xFF : static_cast<uint8_t>(Random()());
  if (style == 1 && size > 2) out[size / 2] = 0;
  return out;
}

inline size_t RandomSize(size_t max) { return 1 + static_cast<size_t>(Random()() % max); }

// The calling thread's CPU time: bounds on work stay meaningful on a loaded
// machine, where wall time also counts the time other processes ran.
struct ThreadCpuClock {
  using duration = std::chrono::nanoseconds;
  using rep = duration::rep;
  using period = duration::period;
  using time_point = std::chrono::time_point<ThreadCpuClock>;
  static constexpr bool is_steady = true;
  static time_point now() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return time_point(duration(static_cast<rep>(t.tv_sec) * 1000000000 + t.tv_nsec));
  }
};

inline double MillisecondsSince(ThreadCpuClock::time_point start) {
  return std::chrono::duration<double, std::milli>(ThreadCpuClock::now() - start).count();
}

}  // namespace bignum_test
