#pragma once
// Resident memory of this process, for the benchmarks that report peaks.

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

namespace bench {

// A field of /proc/self/status ("VmRSS:", "VmHWM:") in bytes.
inline long StatusBytes(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  const size_t n = std::strlen(field);
  while (std::getline(in, line))
    if (line.compare(0, n, field) == 0) return std::atol(line.c_str() + n + 1) * 1024;
  return 0;
}

// From here on the peak (VmHWM) counts from the resident size now.
inline void ResetPeak() {
  std::ofstream clear("/proc/self/clear_refs");
  clear << "5";
}

}  // namespace bench
