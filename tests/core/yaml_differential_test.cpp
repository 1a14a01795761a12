// Checks the YAML reader and writer against PyYAML both ways: a table of
// documents and documents written by PyYAML are read here, and PyYAML must
// read each document, and what the writer here makes of it, as the same value.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/dictionary.h"
#include "core/strw.h"
#include "core/yaml.h"
#include "tests/core/test_util.h"

namespace {

using namespace core::dictionary_kind;

using test_util::ReadFile;
using test_util::WriteFile;

void ToJson(void* c, void* item, std::string& out) {
  const int kind = Dictionary_ItemGetType(c, item);
  void* child = nullptr;
  if (Dictionary_ItemGetDictionaryHandle(c, item, &child)) {
    out += kind == kList ? '[' : '{';
    void* entry = nullptr;
    bool first = true;
    for (bool ok = Dictionary_ItemGetFirst(child, &entry); ok; ok = Dictionary_ItemGetNext(child, entry, &entry)) {
      if (!first) out += ',';
      first = false;
      if (kind == kDictionary) {
        const auto& key = Dictionary_ItemGetKey(child, entry);
        out += '"';
        if (Dictionary_ItemIsPrivate(child, entry)) out += '.';
        core::JsonEscapeAppend(out, key.value_or(""));
        out += "\":";
      }
      ToJson(child, entry, out);
    }
    out += kind == kList ? ']' : '}';
    return;
  }
  const char* text = nullptr;
  int length = 0;
  Dictionary_ItemGetBufferPtr(c, item, &text, &length);
  const std::string_view value(text ? text : "", static_cast<size_t>(length));
  switch (kind) {
    case kNull: out += "null"; break;
    case kBoolean: out += value; break;
    case kInt64:
    case kFloat64:
      out += "{\"n\":\"";
      core::JsonEscapeAppend(out, value);
      out += "\"}";
      break;
    default:
      out += '"';
      core::JsonEscapeAppend(out, value);
      out += '"';
  }
}

const char* const kDocuments[] = {
    "a: 1\nb: two\nc: [1, two, \"3\"]\n",
    "outer:\n  inner: x\n  list:\n  - a\n  - b\n  map: {p: 1, q: [x, y]}\n",
    "- a\n- b: 1\n  c: 2\n- - x\n  - y\n- []\n- {}\n",
    "key:\n    value\nnext:\nlast: ~end\n",
    "plain: first line\n  second line\n",
    "s: 'It''s'\nd: \"\\u00e9\\t\\n\\x41\\U0001F600\"\ne: ''\nf: \"a\\\\b\"\n",
    "t: TRUE\nf: false\nn: null\nh: 0x1F\nm: -2.5\no: 0o17\nv: 1.2.3\np: +7\ne: 1e3\n",
    "flow: [true, null, -1, 2.5]\n",
    "a: x # note\nb: 'y' # note\nc: b#c\n",
    "---\nbase: &b\n  k: v\n  l: [1, 2]\ncopy: *b\nitems: [*b, &s text, *s]\n",
    "--- # comment\nkey: value\n...\n",
    "\"quoted key\": 1\n'single': 2\nurl: http://x.example/a?b=c\n",
    "q: \"folded\n  text\"\n",
    "- &a 1\n- *a\n",
};

TEST(YamlDifferentialTest, AgainstPyYaml) {
  const test_util::TempDir temp("yaml_diff");
  ASSERT_FALSE(temp.path().empty());
  const std::string& base = temp.path();
  int n = 0;
  for (const char* doc : kDocuments) WriteFile(base + "/t_" + std::to_string(n++) + ".yaml", doc);
  std::string generated;
  ASSERT_EQ(test_util::RunPython("yaml_oracle.py", "generate " + base, &generated), 0) << generated;

  std::vector<std::string> names;
  for (const std::string& name : test_util::FilesEndingWith(base, ".yaml"))
    names.push_back(name.substr(0, name.size() - 5));
  ASSERT_GT(names.size(), 60u);
  for (const auto& name : names) {
    const std::string text = ReadFile(base + "/" + name + ".yaml");
    void* root = Dictionary_Create();
    core::YAML yaml(root);
    EXPECT_TRUE(yaml.Load(reinterpret_cast<const uint8_t*>(text.data()), text.size()))
        << name << " status " << yaml.GetStatus() << "\n" << text;
    void* top = nullptr;
    std::string json = "null";
    if (Dictionary_ItemGetFirst(root, &top)) {
      json.clear();
      ToJson(root, top, json);
    }
    WriteFile(base + "/" + name + ".ours.json", json);
    std::string out(static_cast<size_t>(yaml.SaveBufferEstimate()), '\0');
    out.resize(static_cast<size_t>(yaml.SaveBuffer(reinterpret_cast<uint8_t*>(out.data()), static_cast<int>(out.size()))));
    WriteFile(base + "/" + name + ".out.yaml", out);
    Dictionary_Release(&root);
  }
  std::string report;
  const int rc = test_util::RunPython("yaml_oracle.py", "check " + base, &report);
  EXPECT_EQ(rc, 0) << report;
}

}  // namespace
