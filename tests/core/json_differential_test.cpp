// Checks the JSON reader and writer against python3's json both ways:
// documents written by python are read here, and trees written here (read
// from python's documents, and generated at random) are read by python; the
// trees are compared item by item through a dump made without the writer.

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "core/dictionary.h"
#include "core/json.h"
#include "tests/core/test_util.h"

namespace {

using namespace core::dictionary_kind;

using test_util::WriteFile;

// Private keys carry their "." as the text form does.
std::string Dump(void* root) { return test_util::Dump(root, "."); }

// JSON has one kind of number: Int64 items read back as Float64.
std::string Numbers(const std::string& dump) {
  std::string out;
  size_t start = 0;
  while (start < dump.size()) {
    const size_t end = dump.find('\n', start);
    std::string line = dump.substr(start, end - start);
    const size_t space = line.find(' ');
    if (space != std::string::npos && line.compare(space, 3, " 3 ") == 0) line[space + 1] = '4';
    out += line + "\n";
    start = end + 1;
  }
  return out;
}

std::string Save(void* root, bool compact) {
  core::JSON json(root, compact);
  std::string out(static_cast<size_t>(json.SaveBufferEstimate()), '\0');
  json.SaveBuffer(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(out.size()));
  return out;
}

// Runs the oracle; its output comes back in *output.
int RunOracle(const std::string& mode, const std::string& directory, std::string* output) {
  return test_util::RunPython("json_oracle.py", mode + " " + directory, output);
}

// Python's documents, without our renderings of them.
std::vector<std::string> JsonFiles(const std::string& directory) {
  std::vector<std::string> names;
  for (const std::string& name : test_util::FilesEndingWith(directory, ".json"))
    if (name.find(".out.") == std::string::npos && name.find(".indented.") == std::string::npos)
      names.push_back(name.substr(0, name.size() - 5));
  return names;
}

// What an observer-only read reports, one line a value: path, kind, text
// (both in hex, "-" when empty) and position.
struct Listing : core::JSON::Observer {
  bool OnValue(core::JSON&, const std::string& path, core::JSON::Type type, const std::string& value,
               unsigned long position, unsigned long size, unsigned long size2, int&) override {
    const auto hex = [](const std::string& text) { return text.empty() ? std::string("-") : test_util::Hex(text); };
    lines += hex(path) + " " + std::to_string(type) + " " + hex(value) + " " + std::to_string(position) + "\n";
    if (size != value.size() || size2 != value.size()) lines += "bad sizes\n";
    return true;
  }
  std::string lines;
};

class JsonDifferential : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!test_util::HavePython()) GTEST_SKIP() << test_util::kPython << " is not available";
    ASSERT_FALSE(temp_.path().empty());
    dir_ = temp_.path();
  }

  // Writes our dump and our two renderings of a tree beside its name.
  void Emit(const std::string& name, void* root) {
    WriteFile(dir_ + "/" + name + ".dump", Dump(root));
    const std::string compact = Save(root, true);
    const std::string indented = Save(root, false);
    WriteFile(dir_ + "/" + name + ".out.json", compact);
    WriteFile(dir_ + "/" + name + ".indented.json", indented);
    // Our reader reads our writer's output back to the same tree.
    for (const std::string* text : {&compact, &indented}) {
      void* again = Dictionary_Create();
      core::JSON reader(again);
      EXPECT_TRUE(reader.Load(std::string_view(*text))) << name;
      EXPECT_EQ(Numbers(Dump(again)), Numbers(Dump(root))) << name << "\n" << *text;
      Dictionary_Release(&again);
    }
  }

  test_util::TempDir temp_{"json_differential"};
  std::string dir_;
};

TEST_F(JsonDifferential, PythonDocumentsReadAndWrittenBack) {
  std::string output;
  ASSERT_EQ(RunOracle("generate", dir_, &output), 0) << output;
  const auto names = JsonFiles(dir_);
  ASSERT_GT(names.size(), 200u);
  for (const auto& name : names) {
    void* root = Dictionary_Create();
    core::JSON reader(root);
    EXPECT_TRUE(reader.LoadFile((dir_ + "/" + name + ".json").c_str())) << name;
    Emit(name, root);
    Dictionary_Release(&root);
    // Read again without a tree, in memory and from the file (the one-pass
    // reader and the scanner): python checks the listing.
    Listing inMemory, fromFile;
    core::JSON scanner(nullptr);
    scanner.observer = &inMemory;
    EXPECT_TRUE(scanner.Load(std::string_view(test_util::ReadFile(dir_ + "/" + name + ".json")))) << name;
    scanner.observer = &fromFile;
    EXPECT_TRUE(scanner.LoadFile((dir_ + "/" + name + ".json").c_str())) << name;
    EXPECT_EQ(inMemory.lines, fromFile.lines) << name;
    WriteFile(dir_ + "/" + name + ".scan", inMemory.lines);
  }
  output.clear();
  EXPECT_EQ(RunOracle("compare", dir_, &output), 0) << output;
}

// Random trees built through the accessors, with text from every range.
std::string RandomText(std::mt19937& rng) {
  std::string out;
  const int n = static_cast<int>(rng() % 10);
  for (int i = 0; i < n; ++i) {
    uint32_t c;
    switch (rng() % 6) {
      case 0: c = rng() % 0x20; break;
      case 1: c = 0x7F + rng() % 0x40; break;
      case 2: c = 0x100 + rng() % 0xD700; break;
      case 3: c = 0xE000 + rng() % 0x2000; break;
      case 4: c = 0x10000 + rng() % 0x100000; break;
      default: c = 0x20 + rng() % 0x5F; break;
    }
    char bytes[4];
    int length;
    if (c < 0x80) {
      bytes[0] = static_cast<char>(c);
      length = 1;
    } else if (c < 0x800) {
      bytes[0] = static_cast<char>(0xC0 | (c >> 6));
      bytes[1] = static_cast<char>(0x80 | (c & 0x3F));
      length = 2;
    } else if (c < 0x10000) {
      bytes[0] = static_cast<char>(0xE0 | (c >> 12));
      bytes[1] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      bytes[2] = static_cast<char>(0x80 | (c & 0x3F));
      length = 3;
    } else {
      bytes[0] = static_cast<char>(0xF0 | (c >> 18));
      bytes[1] = static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      bytes[2] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      bytes[3] = static_cast<char>(0x80 | (c & 0x3F));
      length = 4;
    }
    out.append(bytes, static_cast<size_t>(length));
  }
  return out;
}

void FillRandom(void* container, bool named, std::mt19937& rng, int depth) {
  const int count = static_cast<int>(rng() % 6);
  for (int i = 0; i < count; ++i) {
    std::string key = named ? "k" + RandomText(rng) : std::string();
    const char* k = named ? key.c_str() : nullptr;
    void* item = nullptr;
    switch (rng() % (depth < 5 ? 8 : 6)) {
      case 0: Dictionary_AddString(container, k, std::string_view(RandomText(rng)), &item); break;
      case 1: Dictionary_AddInt(container, k, static_cast<int64_t>(static_cast<uint64_t>(rng()) * rng() - (1ULL << 62)), &item); break;
      case 2: {
        const double values[] = {0.5, -1e-7, 1e300, 1.7e12, 123456.789, -0.0, 3e-320, 1.0 / 3};
        Dictionary_AddFloat(container, k, values[rng() % 8] * (1 + static_cast<double>(rng() % 100)), &item);
        break;
      }
      case 3: Dictionary_AddBoolean(container, k, rng() % 2, &item); break;
      case 4: Dictionary_AddNull(container, k, &item); break;
      case 5: Dictionary_AddString(container, k, "", &item); break;
      case 6: {
        void* child = nullptr;
        Dictionary_AddList(container, k, &child, &item);
        FillRandom(child, false, rng, depth + 1);
        break;
      }
      default: {
        void* child = nullptr;
        Dictionary_AddDictionary(container, k, &child, &item);
        FillRandom(child, true, rng, depth + 1);
        break;
      }
    }
  }
}

TEST_F(JsonDifferential, GeneratedTreesReadByPython) {
  std::mt19937 rng(5);
  for (int i = 0; i < 300; ++i) {
    void* root = Dictionary_Create();
    void* top = nullptr;
    if (i % 2)
      Dictionary_AddList(root, nullptr, &top, nullptr);
    else
      Dictionary_AddDictionary(root, nullptr, &top, nullptr);
    FillRandom(top, i % 2 == 0, rng, 0);
    Emit("gen" + std::to_string(i), root);
    Dictionary_Release(&root);
  }
  std::string output;
  EXPECT_EQ(RunOracle("compare", dir_, &output), 0) << output;
}

}  // namespace
