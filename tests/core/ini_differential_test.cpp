// Checks the INI reader and writer against python3's configparser on the
// files both read alike: sections of key=value lines, in UTF-8 and UTF-16.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/dictionary.h"
#include "core/ini.h"
#include "core/strw.h"
#include "tests/core/test_util.h"

namespace {

using test_util::ReadFile;
using test_util::WriteFile;

void AppendString(std::string& out, std::string_view text) {
  out += '"';
  core::JsonEscapeAppend(out, text);
  out += '"';
}

// Sections as {"name": {"key": "value"}}.
std::string Sections(void* root) {
  std::string out = "{";
  void* item = nullptr;
  bool first = true;
  for (bool ok = Dictionary_ItemGetFirst(root, &item); ok; ok = Dictionary_ItemGetNext(root, item, &item)) {
    void* child = nullptr;
    if (!Dictionary_ItemGetDictionaryHandle(root, item, &child)) continue;
    if (!first) out += ',';
    first = false;
    AppendString(out, (Dictionary_ItemIsPrivate(root, item) ? "." : "") + Dictionary_ItemGetKey(root, item).value_or(""));
    out += ":{";
    void* entry = nullptr;
    bool firstEntry = true;
    for (bool more = Dictionary_ItemGetFirst(child, &entry); more; more = Dictionary_ItemGetNext(child, entry, &entry)) {
      if (!firstEntry) out += ',';
      firstEntry = false;
      AppendString(out,
                   (Dictionary_ItemIsPrivate(child, entry) ? "." : "") + Dictionary_ItemGetKey(child, entry).value_or(""));
      out += ':';
      AppendString(out, Dictionary_ItemGetString(child, entry).value_or(""));
    }
    out += '}';
  }
  return out + "}";
}

const char* const kFiles[] = {
    "[main]\nname=value\npath=/usr/local\n\n[other]\nx=1\ny=two words\n",
    "; a comment\n[s]\nk=v;not a comment\nurl=http://example.com/?a=b\n",
    "[\xC3\xA9t\xC3\xA9]\ncl\xC3\xA9=valeur \xF0\x9F\x98\x80\n",
    "\xEF\xBB\xBF[marked]\na=b\r\nc=d\r\n",
};

TEST(IniDifferentialTest, AgainstConfigParser) {
  const test_util::TempDir temp("ini_diff");
  ASSERT_FALSE(temp.path().empty());
  const std::string& base = temp.path();
  int n = 0;
  for (const char* file : kFiles) WriteFile(base + "/t_" + std::to_string(n++) + ".ini", file);
  std::string generated;
  ASSERT_EQ(test_util::RunPython("ini_oracle.py", "generate " + base, &generated), 0) << generated;

  std::vector<std::string> names;
  for (const std::string& name : test_util::FilesEndingWith(base, ".ini"))
    names.push_back(name.substr(0, name.size() - 4));
  ASSERT_GT(names.size(), 30u);
  for (const auto& name : names) {
    void* root = Dictionary_Create();
    core::Ini ini(root, false);
    EXPECT_TRUE(ini.LoadFile((base + "/" + name + ".ini").c_str())) << name;
    WriteFile(base + "/" + name + ".ours.json", Sections(root));
    EXPECT_TRUE(ini.SaveFile((base + "/" + name + ".out.ini").c_str())) << name;
    Dictionary_Release(&root);
  }
  std::string report;
  const int rc = test_util::RunPython("ini_oracle.py", "check " + base, &report);
  EXPECT_EQ(rc, 0) << report;
}

}  // namespace
