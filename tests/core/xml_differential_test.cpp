// Checks the XML reader and writer against python3's xml.etree on
// well-formed documents: what ElementTree reads is compared item by item
// with what is read here, and what is written here (compact and indented)
// is read back by ElementTree.

#include <dirent.h>
#include <unistd.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "core/dictionary.h"
#include "core/xml.h"

namespace {

using namespace core::dictionary_kind;

constexpr const char* kPython = "/usr/bin/python3";

std::string Hex(std::string_view bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : bytes) {
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  return out.empty() ? "-" : out;
}

void DumpItems(void* c, int depth, std::string& out) {
  void* item = nullptr;
  for (bool more = Dictionary_ItemGetFirst(c, &item); more; more = Dictionary_ItemGetNext(c, item, &item)) {
    const int kind = Dictionary_ItemGetType(c, item);
    const auto& key = Dictionary_ItemGetKey(c, item);
    std::string keyHex = "-";
    if (key) keyHex = key->empty() ? "=" : Hex((Dictionary_ItemIsPrivate(c, item) ? "#" : "") + *key);
    std::string textHex = "-";
    if (kind == kBoolean) {
      bool value = false;
      Dictionary_ItemGetBoolean(c, item, &value);
      textHex = Hex(value ? "true" : "false");
    } else if (kind != kList && kind != kDictionary) {
      const char* text = nullptr;
      int length = 0;
      if (Dictionary_ItemGetBufferPtr(c, item, &text, &length) && text)
        textHex = Hex(std::string_view(text, static_cast<size_t>(length)));
    }
    out += std::to_string(depth) + " " + std::to_string(kind) + " " + keyHex + " " + textHex + "\n";
    void* child = nullptr;
    if (Dictionary_ItemGetDictionaryHandle(c, item, &child)) DumpItems(child, depth + 1, out);
  }
}

std::string RunCommand(const std::string& command) {
  std::string output;
  FILE* pipe = popen((command + " 2>&1").c_str(), "r");
  if (!pipe) return "cannot run " + command;
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof(buffer), pipe)) > 0) output.append(buffer, n);
  const int status = pclose(pipe);
  if (status != 0) output += "\nexit status " + std::to_string(status);
  return output;
}

TEST(XmlDifferentialTest, AgreesWithElementTreeBothWays) {
  if (access(kPython, X_OK) != 0) GTEST_SKIP() << kPython << " is missing";
  char dir[] = "/tmp/xml_diff_XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string oracle = std::string(KL_SOURCE_DIR) + "/tests/core/xml_oracle.py";
  ASSERT_EQ(RunCommand(std::string(kPython) + " " + oracle + " generate " + dir), "");

  std::vector<std::string> files;
  DIR* listing = opendir(dir);
  ASSERT_NE(listing, nullptr);
  while (dirent* entry = readdir(listing)) {
    const std::string name = entry->d_name;
    if (name.ends_with(".xml")) files.push_back(name);
  }
  closedir(listing);
  ASSERT_GT(files.size(), 60u);

  for (const auto& name : files) {
    const std::string path = std::string(dir) + "/" + name;
    void* root = Dictionary_Create();
    core::XML xml(root);
    EXPECT_TRUE(xml.LoadFile(path.c_str())) << name;
    std::string dump;
    DumpItems(root, 0, dump);
    std::ofstream(path + ".dump", std::ios::binary) << dump;
    EXPECT_TRUE(xml.SaveFile((path + ".out").c_str())) << name;
    xml.compact = false;
    EXPECT_TRUE(xml.SaveFile((path + ".indented").c_str())) << name;
    Dictionary_Release(&root);
  }
  const std::string compared = RunCommand(std::string(kPython) + " " + oracle + " compare " + dir);
  EXPECT_NE(compared.find(" 0 problems"), std::string::npos) << compared;
  RunCommand(std::string("rm -rf ") + dir);
}

}  // namespace
