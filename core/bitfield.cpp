#include "core/bitfield.h"

#include <algorithm>
#include <bit>

#include "core/debug.h"
#include "core/encoding.h"

namespace core {
namespace {

size_t ByteCount(int32_t bits) { return static_cast<size_t>((static_cast<int64_t>(bits) + 7) / 8); }

uint8_t Mask(int64_t i) { return static_cast<uint8_t>(0x80u >> (i % 8)); }

}  // namespace

BitField::BitField() : Printable("BitField") {}

BitField& BitField::operator=(const BitField& other) {
  if (this != &other) {
    bytes_ = other.bytes_;
    total_bits_ = other.total_bits_;
    set_count_ = other.set_count_;
  }
  return *this;
}

bool BitField::SetTotalBits(int32_t n, bool reset) {
  if (n < 0) return false;
  if (reset || n != total_bits_) {
    bytes_.assign(ByteCount(n), 0);
    total_bits_ = n;
    set_count_ = 0;
  }
  return true;
}

void BitField::CheckIndex(int64_t i) const {
  if (i < 0 || i >= total_bits_) [[unlikely]]
    Debug_AbortInt(__FILE__, __LINE__, "Bit outside boundary %d >= %d", static_cast<int>(i), total_bits_);
}

bool BitField::operator[](int32_t i) const {
  CheckIndex(i);
  return (bytes_[static_cast<size_t>(i / 8)] & Mask(i)) != 0;
}

void BitField::Set(int32_t i, bool value) {
  CheckIndex(i);
  uint8_t& byte = bytes_[static_cast<size_t>(i / 8)];
  const bool was = (byte & Mask(i)) != 0;
  if (was == value) return;
  if (value) {
    byte = static_cast<uint8_t>(byte | Mask(i));
    ++set_count_;
  } else {
    byte = static_cast<uint8_t>(byte & ~Mask(i));
    --set_count_;
  }
}

bool BitField::IsRangeSet(int32_t start, int32_t count) const {
  // 64-bit so that start + count cannot overflow.
  const int64_t length = std::min<int64_t>(count, static_cast<int64_t>(total_bits_) - start);
  if (length <= 0) return true;
  int64_t i = start;
  const int64_t end = i + length;
  CheckIndex(i);
  for (; i < end && i % 8 != 0; ++i)
    if (!(bytes_[static_cast<size_t>(i / 8)] & Mask(i))) return false;
  for (; i + 8 <= end; i += 8)
    if (bytes_[static_cast<size_t>(i / 8)] != 0xFF) return false;
  for (; i < end; ++i)
    if (!(bytes_[static_cast<size_t>(i / 8)] & Mask(i))) return false;
  return true;
}

BitField& BitField::operator+=(const BitField& other) {
  if (total_bits_ != other.total_bits_)
    Debug_AbortInt(__FILE__, __LINE__, "Bit mismatch on combine (%d != %d)", total_bits_, other.total_bits_);
  for (size_t k = 0; k < bytes_.size(); ++k) bytes_[k] = static_cast<uint8_t>(bytes_[k] | other.bytes_[k]);
  Recount();
  return *this;
}

BitField& BitField::operator-=(const BitField& other) {
  if (total_bits_ != other.total_bits_)
    Debug_AbortInt(__FILE__, __LINE__, "Bit mismatch on except (%d != %d)", total_bits_, other.total_bits_);
  for (size_t k = 0; k < bytes_.size(); ++k) bytes_[k] = static_cast<uint8_t>(bytes_[k] & ~other.bytes_[k]);
  Recount();
  return *this;
}

void BitField::Invert() {
  for (uint8_t& byte : bytes_) byte = static_cast<uint8_t>(~byte);
  ClearTail();
  set_count_ = total_bits_ - set_count_;
}

bool BitField::FromBase64String(std::string_view text) {
  std::vector<uint8_t> decoded = Base64::Decode(text, true);
  if (!text.empty() && decoded.empty()) {
    if (IsVerbose(0)) LogDebug("Error: Unable to decode bitfield");
    return false;
  }
  decoded.resize(ByteCount(total_bits_), 0);
  bytes_ = std::move(decoded);
  ClearTail();
  Recount();
  return true;
}

void BitField::ClearTail() {
  const int used = total_bits_ % 8;
  if (used && !bytes_.empty()) bytes_.back() = static_cast<uint8_t>(bytes_.back() & (0xFF00u >> used));
}

void BitField::Recount() {
  int32_t count = 0;
  for (uint8_t byte : bytes_) count += std::popcount(byte);
  set_count_ = count;
}

}  // namespace core
