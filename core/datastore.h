#pragma once
// The data store: a block of configuration data embedded in a shipped file
// (a PE certificate table, a disk image's trailer area or an ELF
// ".datastore" section), returned unverified; checking its signature is the
// caller's business.
//
// A block is found by searching the file's area for a magic: "QVXDATASTORE"
// followed by text (version 1), or "QVXDS" with a version digit, a
// big-endian header, a CRC-32 over header and area, and the payload, which
// version '3' may store deflated (zlib or gzip). Everything read from the
// file is untrusted: an area is read up to 65 MiB, a payload inflates to
// 16 MiB at most, and anything that does not hold gives an empty result.
// Stateless; any thread may call it.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace core {

class DataStore {
 public:
  static constexpr uint64_t kMaxArea = uint64_t{65} << 20;
  static constexpr uint32_t kMaxInflated = uint32_t{16} << 20;

  // The payload of the file's data store (null: the running application,
  // or the disk image it runs from), or nothing when there is none or it is
  // invalid.
  static std::vector<uint8_t> Get(const char* path);
};

namespace internal {
// The payload of the first block in an area already read.
std::vector<uint8_t> DataStoreFromArea(const uint8_t* area, size_t size);
}  // namespace internal

}  // namespace core
