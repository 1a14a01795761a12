#pragma once
// Runs tests/core/cipher_oracle.py (python's ARC4 and AESGCM, openssl enc)
// over a batch of commands and hands back one answer per command.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

namespace cipher_oracle {

inline std::string Hex(std::string_view bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 15]);
  }
  return out.empty() ? "-" : out;
}

inline std::string Unhex(std::string_view hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  return out;
}

// Deterministic bytes for fixtures.
inline std::string Bytes(size_t n, uint32_t seed) {
  std::string out(n, 0);
  for (char& c : out) {
    seed = seed * 1103515245u + 12345u;
    c = static_cast<char>(seed >> 16);
  }
  return out;
}

inline std::vector<std::string> Run(const std::vector<std::string>& commands) {
  char path[] = "/tmp/kl-cipher-oracle-XXXXXX";
  const int fd = mkstemp(path);
  EXPECT_GE(fd, 0);
  FILE* f = fdopen(fd, "w");
  for (const std::string& c : commands) std::fprintf(f, "%s\n", c.c_str());
  std::fclose(f);
  const std::string command =
      std::string("/usr/bin/python3 ") + KL_SOURCE_DIR + "/tests/core/cipher_oracle.py < " + path;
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

}  // namespace cipher_oracle
