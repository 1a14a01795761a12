#pragma once
// The delta's address cache (near and same caches over one address
// section) and the variable-length integers every section is read with.

#include <cstdint>

constexpr uint32_t kAddressCacheClassId = 0xef0a770c;

constexpr uint16_t kAddressCacheNearSize = 4;
constexpr uint16_t kAddressCacheSameSize = 3;

// Handle with near 4, same 3; released with Class_Release.
void* AddressCache_Create();
// The highest address mode: self, here, then the near and same modes.
uint16_t AddressCache_DefaultLastMode();
// Empties both caches and starts reading the given address section.
bool AddressCache_Init(void* cache, const uint8_t* section, uint32_t length);
// Decodes the next COPY address for the mode; it must lie in [0, here).
bool AddressCache_DecodeAddress(void* cache, int64_t here, uint16_t mode, int64_t* address);

namespace core::vcdiff {

// Base-128 digits, most significant first, top bit on every byte but the
// last. Fails past the end, after more than maxBytes, or above limit.
inline bool ReadInteger(const uint8_t* data, uint32_t length, uint32_t& position, int maxBytes, uint64_t limit,
                        uint64_t& value) {
  uint64_t v = 0;
  for (int i = 0; i < maxBytes; ++i) {
    if (position >= length) return false;
    const uint8_t b = data[position++];
    v = (v << 7) | (b & 0x7f);
    if (v > limit) return false;  // checked per digit, so the shift never loses bits
    if (!(b & 0x80)) {
      value = v;
      return true;
    }
  }
  return false;
}

inline bool ReadInt64(const uint8_t* data, uint32_t length, uint32_t& position, int64_t& value) {
  uint64_t v;
  if (!ReadInteger(data, length, position, 10, INT64_MAX, v)) return false;
  value = static_cast<int64_t>(v);
  return true;
}

inline bool ReadInt32(const uint8_t* data, uint32_t length, uint32_t& position, int32_t& value) {
  // Single-byte sizes are the common case.
  if (position < length && data[position] < 0x80) {
    value = data[position++];
    return true;
  }
  uint64_t v;
  if (!ReadInteger(data, length, position, 5, INT32_MAX, v)) return false;
  value = static_cast<int32_t>(v);
  return true;
}

}  // namespace core::vcdiff
