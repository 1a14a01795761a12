#pragma once
// The data store: a block of configuration data embedded in a shipped file
// (a PE certificate table, a disk image's trailer area or an ELF section),
// returned unverified; checking its signature is the caller's business.

#include <cstdint>
#include <vector>

namespace core {

class DataStore {
 public:
  // The payload of the file's data store (null: the running application),
  // or nothing when there is none or it is invalid.
  static std::vector<uint8_t> Get(const char* path);
};

}  // namespace core
