#pragma once
// Extracted trees in the listing form of tests/core/zip_fixture.py: one
// entry per path below the root, {kind, octal mode, mtime, hex of the data
// or link text}; and the shell runner both tests drive the fixture with.
// Shared by the zip layer and Unzip task tests.

#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "tests/test_paths.h"

namespace zip_listing {

inline const std::string& Fixture() {
  static const std::string path = test_paths::SourceDir() + "/tests/core/zip_fixture.py";
  return path;
}

// A path quoted for the shell (test paths hold no single quote).
inline std::string Quote(const std::string& text) { return "'" + text + "'"; }

// Runs a command; its output, with the exit status when it failed.
inline std::string Shell(const std::string& command) {
  std::string out;
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return "popen failed";
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof(buffer), pipe)) > 0) out.append(buffer, n);
  const int status = pclose(pipe);
  if (status != 0) out += "\nexit status " + std::to_string(status);
  return out;
}

inline std::string ReadAll(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

inline std::string Hex(const std::string& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

inline std::map<std::string, std::vector<std::string>> Listing(const std::filesystem::path& root) {
  namespace fs = std::filesystem;
  std::map<std::string, std::vector<std::string>> out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    const fs::path p = it->path();
    struct stat st;
    lstat(p.c_str(), &st);
    std::string kind = "file", data;
    if (S_ISLNK(st.st_mode)) {
      kind = "link";
      data = Hex(fs::read_symlink(p).string());
    } else if (S_ISDIR(st.st_mode)) {
      kind = "dir";
    } else {
      data = Hex(ReadAll(p));
    }
    char mode[16];
    snprintf(mode, sizeof(mode), "%o", st.st_mode & 0777);
    out[p.lexically_relative(root).string()] = {kind, mode, std::to_string(st.st_mtim.tv_sec), data};
  }
  return out;
}

// The fixture's listing file.
inline std::map<std::string, std::vector<std::string>> Expected(const std::filesystem::path& listing) {
  std::map<std::string, std::vector<std::string>> out;
  std::ifstream in(listing);
  std::string line;
  while (std::getline(in, line)) {
    std::vector<std::string> fields;
    std::stringstream s(line);
    std::string field;
    while (std::getline(s, field, '\t')) fields.push_back(field);
    if (fields.size() == 4) fields.push_back("");
    out[fields[3]] = {fields[0], fields[1], fields[2], fields[4]};
  }
  return out;
}

}  // namespace zip_listing
