#pragma once
// Runs tests/core/crypto_oracle.py (python's hashlib, hmac and base64) over a
// batch of commands and hands back one answer per command.

#include <string>
#include <vector>

#include "tests/core/test_util.h"

namespace test_oracle {

using test_util::Hex;

// Empty, short, block-boundary and long inputs.
inline std::vector<std::string> Inputs() {
  std::vector<std::string> inputs = {"", "a", "abc", "message digest", std::string(1000, 'a')};
  std::string all;
  for (int i = 0; i < 256; ++i) all.push_back(static_cast<char>(i));
  inputs.push_back(all);
  for (size_t n : {55, 56, 63, 64, 65, 111, 112, 127, 128, 129}) inputs.push_back(all.substr(0, n));
  inputs.push_back(test_util::PseudoRandomBytes(1 << 20, 12345));
  return inputs;
}

inline std::vector<std::string> Run(const std::vector<std::string>& commands) {
  return test_util::RunOracleBatch("crypto_oracle.py", commands);
}

}  // namespace test_oracle
