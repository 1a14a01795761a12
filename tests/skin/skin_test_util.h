#pragma once
// Helpers the skin tests share: the python fixture (test archives, skin
// store containers, checks of raw reads), packages attached for one scope,
// whole-entry reads and a recording content carrier.

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "core/str.h"
#include "skin/skincontent.h"
#include "skin/skinfile.h"
#include "tests/core/test_util.h"
#include "tests/test_paths.h"

namespace skin_test {

inline std::string FixturePath() { return test_paths::SourceDir() + "/tests/skin/skin_fixture.py"; }

// Runs the fixture with its arguments; what it printed (the test fails when
// it does not succeed).
inline std::string Fixture(const std::string& arguments) {
  std::string output;
  const int status = test_util::RunCommand(std::string(test_util::kPython) + " " + FixturePath() + " " + arguments,
                                           &output);
  EXPECT_EQ(status, 0) << arguments << "\n" << output;
  return output;
}

// One entry of the test archive as python's zipfile wrote it.
struct EntryFacts {
  int method = 0;
  int64_t size = 0;
  int64_t compressedSize = 0;
  uint32_t crc = 0;
  int64_t mtime = 0;
};

// The test archive: written to path, its entries by name.
inline std::map<std::string, EntryFacts> MakeArchive(const std::string& path) {
  std::map<std::string, EntryFacts> facts;
  std::istringstream lines(Fixture("zip " + path));
  std::string name;
  EntryFacts f;
  while (std::getline(lines, name, '\t') && lines >> f.method >> f.size >> f.compressedSize >> f.crc >> f.mtime) {
    facts[name] = f;
    lines.ignore(1);
  }
  return facts;
}

// The bytes of one archive entry, as python's zipfile reads them.
inline std::string EntryBytes(const std::string& archive, const std::string& name) {
  return test_util::Shell(std::string(test_util::kPython) + " -c \"import sys, zipfile; sys.stdout.buffer.write(" +
                          "zipfile.ZipFile(sys.argv[1]).read(sys.argv[2]))\" " + archive + " '" + name + "'");
}

// A container of payload at out; options as the fixture takes them.
inline void MakeContainer(const std::string& out, const std::string& payload, const std::string& options = "") {
  Fixture("container " + out + " " + payload + " " + options);
}

// A package attached for the scope of the object.
class Attached {
 public:
  explicit Attached(const std::string& path) : ok_(SkinFile_Attach(path.c_str())) {}
  ~Attached() { SkinFile_Remove(); }
  Attached(const Attached&) = delete;
  Attached& operator=(const Attached&) = delete;
  bool ok() const { return ok_; }

 private:
  bool ok_;
};

// Reads an open entry to its end in calls of bufferSize bytes.
inline std::string ReadAll(void* file, int32_t bufferSize, int* calls = nullptr) {
  std::string out;
  std::vector<char> buffer(static_cast<size_t>(bufferSize));
  int32_t count = 0;
  int n = 0;
  while (SkinFile_Read(file, buffer.data(), bufferSize, &count)) {
    out.append(buffer.data(), static_cast<size_t>(count));
    ++n;
  }
  EXPECT_EQ(count, 0);
  if (calls) *calls = n;
  return out;
}

// The bytes of a whole entry, or "<missing>".
inline std::string ReadEntry(const char* name, bool raw = false, int32_t bufferSize = 15360) {
  void* file = SkinFile_Create();
  SkinFile_SetReadRaw(file, raw);
  std::string out = SkinFile_Open(file, name) ? ReadAll(file, bufferSize) : "<missing>";
  SkinFile_Delete(&file);
  return out;
}

// A content carrier that records what the handler answered.
class Carrier : public skin::SkinHandler {
 public:
  std::map<std::string, std::string> request;  // header values by name, as sent
  bool takeBody = true;                        // what SetResponse answers for 200-299

  int code = 0;
  int64_t offset = -1;
  int64_t length = -1;
  std::string path;
  int responses = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::vector<uint8_t> dataStore;

  std::string GetRequestHeader(const char* name) override {
    for (const auto& [key, value] : request)
      if (String_CompareWithoutCase(key.c_str(), name)) return value;
    return {};
  }
  bool SetResponse(const char* p, int c, int64_t o, int64_t l) override {
    path = p;
    code = c;
    offset = o;
    length = l;
    ++responses;
    return c >= 200 && c <= 299 && takeBody;
  }
  void SetResponseHeader(const char* name, const std::string& value) override { headers.emplace_back(name, value); }
  void MoveDataStore(std::vector<uint8_t>&& bytes) override { dataStore = std::move(bytes); }

  // The value of a response header, or "<none>".
  std::string Header(const std::string& name) const {
    for (const auto& [key, value] : headers)
      if (String_CompareWithoutCase(key.c_str(), name.c_str())) return value;
    return "<none>";
  }
};

}  // namespace skin_test
