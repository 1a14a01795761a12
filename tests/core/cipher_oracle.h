#pragma once
// Runs tests/core/cipher_oracle.py (python's ARC4 and AESGCM, openssl enc)
// over a batch of commands and hands back one answer per command.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "tests/core/test_util.h"

namespace cipher_oracle {

using test_util::Hex;

inline std::string Unhex(std::string_view hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  return out;
}

// Deterministic bytes for fixtures.
inline std::string Bytes(size_t n, uint32_t seed) { return test_util::PseudoRandomBytes(n, seed); }

inline std::vector<std::string> Run(const std::vector<std::string>& commands) {
  return test_util::RunOracleBatch("cipher_oracle.py", commands);
}

}  // namespace cipher_oracle
