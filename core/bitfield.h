#pragma once
// A fixed-length array of bits with a running count of the set bits (piece
// maps). Bit i is in byte i / 8 under the mask 0x80 >> (i % 8).

#include <cstdint>
#include <string_view>
#include <vector>

#include "core/log.h"

namespace core {

class BitField : public Printable {
 public:
  BitField();
  // Copies the bits and counts, not the log identity.
  BitField& operator=(const BitField& other);

  // False for n < 0. Clears every bit when reset is set or n differs.
  bool SetTotalBits(int32_t n, bool reset);
  int32_t GetTotalBits() const { return total_bits_; }
  int32_t GetSetCount() const { return set_count_; }
  const std::vector<uint8_t>& GetBytes() const { return bytes_; }

  // Out-of-range indices abort.
  bool operator[](int32_t i) const;
  void Set(int32_t i, bool value);
  // Whether every bit of the run is set; the run is cut at the end.
  bool IsRangeSet(int32_t start, int32_t count) const;

  // Both sides must have the same number of bits, else the process aborts.
  BitField& operator+=(const BitField& other);
  BitField& operator-=(const BitField& other);
  void Invert();

  // Loads the bytes from Base64 (leniently), fitted to the current size.
  bool FromBase64String(std::string_view text);

 private:
  void CheckIndex(int64_t i) const;
  void ClearTail();
  void Recount();

  std::vector<uint8_t> bytes_;
  int32_t total_bits_ = 0;
  int32_t set_count_ = 0;
};

}  // namespace core
