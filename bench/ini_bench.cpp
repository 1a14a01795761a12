// Loading INI files of 10,000 to 100,000 sections (five keys each) into a
// Dictionary, beside python3's configparser on the same files in the same
// run. Files go to /dev/shm when it exists so that the disk is not measured.
//
//   ini_bench [--sections=10000,20000,50000,100000] [--repeat=3]

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "core/dictionary.h"
#include "core/ini.h"

namespace {

// Writes a generated INI file for each section count, times loading it through core::Ini and
// through configparser, and prints one row per count. The generator's seed is fixed, so a given
// count yields the same text in each run. Both loaders read the same path, so the file is written
// before either starts and removed once both have finished.
std::string MakeIni(int sections) {
  std::mt19937_64 rng(48);
  std::string out = "; generated\n[general]\nversion=1\n";
  for (int s = 0; s < sections; ++s) {
    out += "[section." + std::to_string(s) + "]\n";
    out += "name=Item " + std::to_string(rng() % 100000) + "\n";
    out += "path=C:/games/content/pack" + std::to_string(s % 97) + "/file" + std::to_string(s) + ".dat\n";
    out += "size=" + std::to_string(rng() % 100000000) + "\n";
    out += "enabled=" + std::string(rng() % 2 ? "true" : "false") + "\n";
    out += "comment=a value with spaces; and a semicolon\n";
  }
  return out;
}

double Seconds(const std::chrono::steady_clock::time_point& since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

// The clock covers building the Ini and LoadFile, but not creating the dictionary, checking it or
// releasing it.
double LoadOurs(const std::string& path, int sections) {
  void* root = Dictionary_Create();
  const auto start = std::chrono::steady_clock::now();
  core::Ini ini(root, false);
  const bool ok = ini.LoadFile(path.c_str());
  const double took = Seconds(start);
  // The extra item is the [general] section that MakeIni puts first: 10000 sections must give
  // 10001 items.
  if (!ok || Dictionary_ItemGetCount(root) != sections + 1) {
    std::fprintf(stderr, "load failed\n");
    std::exit(1);
  }
  Dictionary_Release(&root);
  return took;
}

// Best of repeat loads by configparser, timed inside python.
double LoadPython(const std::string& path, int repeat) {
  const std::string command =
      "/usr/bin/python3 -c \""
      "import configparser,sys,time\n"
      "best=1e9\n"
      "for _ in range(" + std::to_string(repeat) + "):\n"
      "    p=configparser.RawConfigParser(delimiters=('=',),interpolation=None,strict=False)\n"
      "    p.optionxform=str\n"
      "    t=time.perf_counter(); p.read('" + path + "',encoding='utf-8'); best=min(best,time.perf_counter()-t)\n"
      "print(best)\n\"";
  // The script sits inside the shell's double quotes, so its own strings use single quotes; a
  // double quote in it would end the argument early.
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return -1;
  char line[64] = {};
  const bool got = std::fgets(line, sizeof(line), pipe) != nullptr;
  // A nonzero exit status or no output gives -1, which main tells apart from a real time by its
  // sign.
  if (pclose(pipe) != 0 || !got) return -1;
  return std::atof(line);
}

std::vector<int> ParseList(const char* text) {
  std::vector<int> out;
  for (const char* p = text; *p;) {
    // atoi stops at the comma, so "10000,20000" gives 10000 and then 20000. An empty text gives an
    // empty list, and main then prints only the header.
    out.push_back(std::atoi(p));
    while (*p && *p != ',') ++p;
    if (*p == ',') ++p;
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<int> counts = {10000, 20000, 50000, 100000};
  int repeat = 3;
  for (int i = 1; i < argc; ++i) {
    // 11 is the length of "--sections=", so the list starts right after the equals sign.
    if (std::strncmp(argv[i], "--sections=", 11) == 0) counts = ParseList(argv[i] + 11);
    else if (std::strncmp(argv[i], "--repeat=", 9) == 0) repeat = std::max(1, std::atoi(argv[i] + 9));
  }
  const std::string dir = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
  std::printf("%-9s %8s %12s %16s %10s\n", "sections", "MB", "ours (s)", "configparser (s)", "ours/py");
  for (const int sections : counts) {
    const std::string path = dir + "/ini_bench_" + std::to_string(getpid()) + ".ini";
    const std::string text = MakeIni(sections);
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before the loads open it.
    std::ofstream(path, std::ios::binary) << text;
    double ours = 1e9;
    for (int r = 0; r < repeat; ++r) ours = std::min(ours, LoadOurs(path, sections));
    const double python = LoadPython(path, repeat);
    unlink(path.c_str());
    // A ratio below 1 means ours was faster: 0.05 s against 0.5 s prints 0.10x. A failed python
    // run shows as -1.000 with 0.00x.
    std::printf("%-9d %8.1f %12.3f %16.3f %9.2fx\n", sections, text.size() / 1e6, ours, python,
                python > 0 ? ours / python : 0.0);
    std::fflush(stdout);
  }
  return 0;
}
