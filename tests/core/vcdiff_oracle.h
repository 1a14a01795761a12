#pragma once
// Source/target pairs, xdelta3 and tests/core/vcdiff_producer.py: makes
// standard deltas, turns them into the launcher's windows and decodes them.
// Shared by the decoder's tests and its benchmark.

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "core/vcdiff.h"
#include "tests/test_paths.h"

namespace vcdiff_oracle {

// The repository root.
inline std::string SourceDir() {
  return test_paths::SourceDir();
}

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

inline bool WriteFile(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return static_cast<bool>(out);
}

// Runs a shell command; its standard output, and the exit status in *status.
inline std::string Run(const std::string& command, int* status) {
  std::string out;
  FILE* p = popen(command.c_str(), "r");
  if (!p) {
    *status = -1;
    return out;
  }
  char buffer[4096];
  for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, p)) > 0;) out.append(buffer, n);
  const int raw = pclose(p);
  *status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  return out;
}

inline std::string TempDir() {
  char pattern[] = "/tmp/kl-vcdiff-XXXXXX";
  return mkdtemp(pattern) ? std::string(pattern) : std::string();
}

class Random {
 public:
  explicit Random(uint64_t seed) : state_(seed * 0x9e3779b97f4a7c15ull + 1) {}
  uint64_t Next() {
    state_ ^= state_ << 13;
    state_ ^= state_ >> 7;
    state_ ^= state_ << 17;
    return state_;
  }
  // In [0, n).
  uint64_t Below(uint64_t n) { return n ? Next() % n : 0; }
  std::string Bytes(size_t n) {
    std::string s(n, '\0');
    for (char& c : s) c = static_cast<char>(Next() >> 24);
    return s;
  }

 private:
  uint64_t state_;
};

// How a target is made from its source, in parts per 100 of the pieces.
struct Recipe {
  size_t source_size;
  size_t target_size;
  int source_blocks;  // copies of source blocks
  int inserts;        // fresh bytes
  int runs;           // one byte repeated
  int repeats;        // copies of recent target, some overlapping
  size_t block_max;   // longest source block
  int hot_spots;      // source copies from a few fixed places (same cache)
};

struct Pair {
  std::string source;
  std::string target;
};

inline Pair MakePair(uint64_t seed, const Recipe& r) {
  Random rnd(seed);
  Pair p;
  // A source with some structure of its own, so target-only deltas find matches too.
  p.source = rnd.Bytes(r.source_size);
  std::string& t = p.target;
  t.reserve(r.target_size + r.block_max + 256);
  const int total = r.source_blocks + r.inserts + r.runs + r.repeats;
  size_t cursor = 0;  // walks the source like an edited file
  while (t.size() < r.target_size) {
    int pick = static_cast<int>(rnd.Below(static_cast<uint64_t>(total)));
    if ((pick -= r.source_blocks) < 0 && !p.source.empty()) {
      size_t at;
      if (r.hot_spots && rnd.Below(100) < static_cast<uint64_t>(r.hot_spots))
        at = (rnd.Below(5) * 7919) % p.source.size();
      else if (rnd.Below(4) == 0)
        at = rnd.Below(p.source.size());
      else
        at = cursor;
      const size_t n = std::min<size_t>(4 + rnd.Below(r.block_max), p.source.size() - at);
      t.append(p.source, at, n);
      cursor = (at + n + rnd.Below(64)) % p.source.size();
    } else if ((pick -= r.inserts) < 0) {
      t += rnd.Bytes(1 + rnd.Below(40));
    } else if ((pick -= r.runs) < 0) {
      t.append(3 + rnd.Below(300), static_cast<char>(rnd.Next()));
    } else if (!t.empty()) {
      // A short period repeated makes the copy overlap what it writes.
      const size_t back = 1 + rnd.Below(std::min<size_t>(t.size(), rnd.Below(2) ? 12 : 4096));
      const size_t n = 4 + rnd.Below(200);
      const size_t from = t.size() - back;
      for (size_t i = 0; i < n; ++i) t.push_back(t[from + i]);
    }
  }
  t.resize(r.target_size);
  return p;
}

struct Record {
  uint8_t kind;  // 0 no source, 1 source file segment, 2 target segment
  uint64_t position;
  uint64_t length;
  uint64_t target_length;
  std::string window;
};

inline bool ParseRecords(const std::string& bytes, std::vector<Record>* records) {
  size_t at = 0;
  auto u64 = [&](uint64_t* v) {
    std::memcpy(v, bytes.data() + at, 8);
    at += 8;
  };
  while (at < bytes.size()) {
    if (bytes.size() - at < 29) return false;
    Record r;
    r.kind = static_cast<uint8_t>(bytes[at++]);
    u64(&r.position);
    u64(&r.length);
    u64(&r.target_length);
    uint32_t n;
    std::memcpy(&n, bytes.data() + at, 4);
    at += 4;
    if (bytes.size() - at < n) return false;
    r.window = bytes.substr(at, n);
    at += n;
    records->push_back(std::move(r));
  }
  return true;
}

// Encodes with xdelta3 and converts with the producer. extra: more xdelta3
// switches; producerArgs: more producer switches. Empty error when it worked.
inline std::string Produce(const std::string& dir, const Pair& pair, bool withSource, const std::string& extra,
                           const std::string& producerArgs, std::vector<Record>* records, std::string* stats,
                           std::string* standardDelta = nullptr) {
  const std::string source = dir + "/source", target = dir + "/target", delta = dir + "/delta",
                    variant = dir + "/variant";
  if (!WriteFile(source, pair.source) || !WriteFile(target, pair.target)) return "cannot write the pair";
  int status;
  Run("xdelta3 -e -f -S none -A -n " + extra + (withSource ? " -s " + source : std::string()) + " " + target +
          " " + delta + " 2>&1",
      &status);
  if (status != 0) return "xdelta3 -e failed";
  *stats = Run("/usr/bin/python3 " + SourceDir() + "/tests/core/vcdiff_producer.py " + producerArgs + " " +
                   (withSource ? source : std::string("-")) + " " + target + " " + delta + " " + variant,
               &status);
  if (status != 0) return "producer failed: " + *stats;
  if (!ParseRecords(ReadFile(variant), records)) return "bad producer output";
  if (standardDelta) *standardDelta = delta;
  return "";
}

// Decodes every window in turn with one decoder into out, each window
// given exactly its target length as room.
inline bool DecodeRecords(void* decoder, const std::vector<Record>& records, const std::string& source,
                          std::string* out) {
  uint64_t total = 0;
  for (const Record& r : records) total += r.target_length;
  out->assign(total, '\0');
  auto* buffer = reinterpret_cast<uint8_t*>(out->data());
  int position = 0;
  for (const Record& r : records) {
    VCDiffDecoder_SetDeltaBuffer(decoder, reinterpret_cast<const uint8_t*>(r.window.data()),
                                 static_cast<uint32_t>(r.window.size()));
    if (!VCDiffDecoder_Init(decoder)) return false;
    const uint8_t* segment = nullptr;
    if (r.kind == 1) segment = reinterpret_cast<const uint8_t*>(source.data()) + r.position;
    if (r.kind == 2) segment = buffer + r.position;
    VCDiffDecoder_SetSourceBuffer(decoder, segment, static_cast<uint32_t>(r.length));
    const int start = position;
    if (!VCDiffDecoder_Decode(decoder, buffer, position + static_cast<int>(r.target_length), &position))
      return false;
    if (static_cast<uint64_t>(position - start) != r.target_length) return false;
  }
  return true;
}

}  // namespace vcdiff_oracle
