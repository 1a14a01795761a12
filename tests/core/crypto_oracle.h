#pragma once
// Runs tests/core/crypto_oracle.py (python's hashlib, hmac and base64) over a
// batch of commands and hands back one answer per command.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace test_oracle {

inline std::string Hex(std::string_view bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 15]);
  }
  return out.empty() ? "-" : out;
}

// Empty, short, block-boundary and long inputs.
inline std::vector<std::string> Inputs() {
  std::vector<std::string> inputs = {"", "a", "abc", "message digest", std::string(1000, 'a')};
  std::string all;
  for (int i = 0; i < 256; ++i) all.push_back(static_cast<char>(i));
  inputs.push_back(all);
  for (size_t n : {55, 56, 63, 64, 65, 111, 112, 127, 128, 129}) inputs.push_back(all.substr(0, n));
  std::string big(1 << 20, 0);
  uint32_t x = 12345;
  for (char& c : big) {
    x = x * 1103515245u + 12345u;
    c = static_cast<char>(x >> 16);
  }
  inputs.push_back(big);
  return inputs;
}

inline std::vector<std::string> Run(const std::vector<std::string>& commands) {
  char path[] = "/tmp/kl-oracle-XXXXXX";
  const int fd = mkstemp(path);
  EXPECT_GE(fd, 0);
  FILE* f = fdopen(fd, "w");
  for (const std::string& c : commands) std::fprintf(f, "%s\n", c.c_str());
  std::fclose(f);
  const std::string command = std::string("/usr/bin/python3 ") + KL_SOURCE_DIR + "/tests/core/crypto_oracle.py < " + path;
  FILE* p = popen(command.c_str(), "r");
  std::vector<std::string> answers;
  std::string line;
  for (int c; p && (c = std::fgetc(p)) != EOF;) {
    if (c == '\n') {
      answers.push_back(line == "-" ? std::string() : line);
      line.clear();
    } else {
      line.push_back(static_cast<char>(c));
    }
  }
  const int status = p ? pclose(p) : -1;
  unlink(path);
  EXPECT_EQ(status, 0) << "oracle failed: " << command;
  EXPECT_EQ(answers.size(), commands.size());
  answers.resize(commands.size());
  return answers;
}

}  // namespace test_oracle
