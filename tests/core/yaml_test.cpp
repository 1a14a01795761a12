#include "core/yaml.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "core/dictionary.h"
#include "core/streamview.h"

namespace {

using namespace core::dictionary_kind;

// A compact view of a tree: key=, a kind letter, the text; containers as
// D{...} and L[...].
void DumpItems(void* c, std::string& out) {
  static const char kLetters[] = "UNBIFSLD";
  void* item = nullptr;
  bool first = true;
  for (bool ok = Dictionary_ItemGetFirst(c, &item); ok; ok = Dictionary_ItemGetNext(c, item, &item)) {
    if (!first) out += ',';
    first = false;
    const int kind = Dictionary_ItemGetType(c, item);
    const auto& key = Dictionary_ItemGetKey(c, item);
    if (key) out += (Dictionary_ItemIsPrivate(c, item) ? "." : "") + *key + "=";
    out += kLetters[kind];
    void* child = nullptr;
    if (Dictionary_ItemGetDictionaryHandle(c, item, &child)) {
      out += kind == kList ? '[' : '{';
      DumpItems(child, out);
      out += kind == kList ? ']' : '}';
      continue;
    }
    const char* text = nullptr;
    int length = 0;
    if (kind != kNull && Dictionary_ItemGetBufferPtr(c, item, &text, &length)) out.append(text, length);
  }
}

struct Doc {
  Doc() : root(Dictionary_Create()), yaml(root) {}
  ~Doc() { Dictionary_Release(&root); }
  bool Load(std::string_view text) { return yaml.Load(reinterpret_cast<const uint8_t*>(text.data()), text.size()); }
  std::string Dump() {
    std::string out;
    DumpItems(root, out);
    return out;
  }
  std::string Save() {
    std::string out(static_cast<size_t>(yaml.SaveBufferEstimate()), '\0');
    const int written = yaml.SaveBuffer(reinterpret_cast<uint8_t*>(out.data()), static_cast<int>(out.size()));
    out.resize(static_cast<size_t>(written));
    return out;
  }
  void* root;
  core::YAML yaml;
};

struct Case {
  const char* text;
  const char* dump;
};

TEST(YamlReadTest, Structure) {
  const Case cases[] = {
      {"a: 1\n", "D{a=F1}"},
      {"outer:\n  inner: x\n  list:\n  - a\n  - b\n  flow: [1, two, \"3\"]\n",
       "D{outer=D{inner=Sx,list=L[Sa,Sb],flow=L[F1,Stwo,S3]}}"},
      {"key:\n    value\nnext:\n", "D{key=Svalue,next=N}"},
      {"key: first line\n  second line\nb: 2", "D{key=Sfirst line second line,b=F2}"},
      {"- a\n- b: 1\n  c: 2\n- - x\n  - y\n", "L[Sa,D{b=F1,c=F2},L[Sx,Sy]]"},
      {"-\n- \n", "L[N,N]"},
      {"a:\n  b:\n    c: deep\nd: top\n", "D{a=D{b=D{c=Sdeep}},d=Stop}"},
      {"s: 'It''s'\nd: \"\\u00e9\"\ne: ''\n", "D{s=SIt's,d=S\xC3\xA9,e=S}"},
      {"m: {x: 1, y: [a, b], z}\n", "D{m=D{x=F1,y=L[Sa,Sb],z=N}}"},
      {"m: {url: http://x:1/}\n", "D{m=D{url=Shttp://x:1/}}"},
      {"f: [a\n  , b]\n", "D{f=L[Sa,Sb]}"},
      {"q: \"a\n   b\n\n   c\"\n", "D{q=Sa b c}"},
      {"a: x # note\nb: 'y' # note\n", "D{a=Sx,b=Sy}"},
      {"a: b#c\n", "D{a=Sb#c}"},
      {".hidden: 1\n", "D{.hidden=F1}"},
      {"\"quoted key\": 1\n'true': 2\n", "D{quoted key=F1,true=F2}"},
      {"- \"k\": v\n  'j': w\n- 'x'\n", "L[D{k=Sv,j=Sw},Sx]"},
      {"---\na: 1\n", "D{a=F1}"},
      {"--- # comment\na: 1\n", "D{a=F1}"},
      {"--- [1, 2]\n", "L[F1,F2]"},
      {"a: 1\n...\nthis: is not read\n", "D{a=F1}"},
      {"a: 1\n...", "D{a=F1}"},
      {"a: 1 # last comment", "D{a=F1}"},
      {"# only a comment", ""},
      {"plain text\n", "Splain text"},
      {"- -5\n- --x\n", "L[F-5,S--x]"},
      {"key:\n  [1, 2]\n", "D{key=L[F1,F2]}"},
      {"a: &x {p: 1}\nb: *x\n", "D{a=D{p=F1},b=D{p=F1}}"},
      {"a: &s hello\nb: [*s, *s]\n", "D{a=Shello,b=L[Shello,Shello]}"},
      {"a: &n\n  p: [1]\nb: *n\n", "D{a=D{p=L[F1]},b=D{p=L[F1]}}"},
      {"a: @x\n", "D{a=Sx}"},
  };
  for (const auto& c : cases) {
    Doc doc;
    EXPECT_TRUE(doc.Load(c.text)) << c.text << " status " << doc.yaml.GetStatus();
    EXPECT_EQ(doc.Dump(), c.dump) << c.text;
  }
}

TEST(YamlReadTest, Typing) {
  const Case cases[] = {
      {"[a, TRUE, true, null, Null, 1.5, -2, +3, 0x1F]", "L[Sa,STRUE,Btrue,N,SNull,F1.5,F-2,S+3,S0x1F]"},
      {"a: TRUE\nb: False\nc: NULL\nd: 0x1F\ne: -2.5\nf: 0o17\ng: 1.2.3\nh: +7\nk: 1e\n",
       "D{a=Btrue,b=Bfalse,c=N,d=F0x1F,e=F-2.5,f=S0o17,g=S1.2.3,h=F+7,k=S1e}"},
      // Exponents make no number, in block or flow.
      {"a: 1e3\nb: 1E+3\nc: 2.5e-3\nd: -1.5E10\ne: 1e-05\nf: 1.7e+12\n",
       "D{a=S1e3,b=S1E+3,c=S2.5e-3,d=S-1.5E10,e=S1e-05,f=S1.7e+12}"},
      {"[1e3, 1E+3, 2.5e-3, -1.5E10]", "L[S1e3,S1E+3,S2.5e-3,S-1.5E10]"},
      {"a: \"true\"\nb: '42'\nc: ~\n", "D{a=Strue,b=S42,c=S~}"},
  };
  for (const auto& c : cases) {
    Doc doc;
    EXPECT_TRUE(doc.Load(c.text)) << c.text;
    EXPECT_EQ(doc.Dump(), c.dump) << c.text;
  }
}

// A U+FEFF after the byte-order mark is text, as PyYAML reads it.
TEST(YamlReadTest, ByteOrderMarkCharacter) {
  const Case cases[] = {
      {"\xEF\xBB\xBF\xEF\xBB\xBF", "S\xEF\xBB\xBF"},
      {"\xEF\xBB\xBF\xEF\xBB\xBFkey: 1", "D{\xEF\xBB\xBFkey=F1}"},
  };
  for (const auto& c : cases) {
    Doc doc;
    ASSERT_TRUE(doc.Load(c.text)) << c.text;
    EXPECT_EQ(doc.Dump(), c.dump);
    const std::string written = doc.Save();
    Doc back;
    ASSERT_TRUE(back.Load(written)) << written;
    EXPECT_EQ(back.Dump(), c.dump) << written;
  }
}

TEST(YamlReadTest, Failures) {
  struct Failure {
    const char* text;
    int status;
  };
  const Failure cases[] = {
      {"", 2},
      {"a: 'open", 3},
      {"a: \"open\n", 3},
      {"a: [1, 2", 3},
      {"a: [", 3},
      {"a: {b: 1,", 3},
      {"a: \"\\q\"\n", 5},
      {"a: \"\\u00zz\"\n", 5},
      {"a: \"\\ud800\"\n", 5},
      {"a: *missing\n", 8},
      {"a: 1\n---\nb: 2\n", 1},
      {"--x\n", 4},
      {"[a]: 1\n", 9},
      {"{a: 1}: 2\n", 9},
      {"m: {[a]: 1}\n", 9},
      {"a: &bad[ 1\n", 4},
      {"a: 'x' y\n", 4},
      {"a: 1\n  b: 2\n", 4},
      {"a: ]\n", 4},
      {"a: 1\n- x\n", 4},
      {"a: &x [1, *x]\n", 8},
  };
  for (const auto& c : cases) {
    Doc doc;
    EXPECT_FALSE(doc.Load(c.text)) << c.text;
    EXPECT_EQ(doc.yaml.GetStatus(), c.status) << c.text;
  }
}

TEST(YamlReadTest, StatusReachesTheStream) {
  void* root = Dictionary_Create();
  core::YAML yaml(root);
  std::string text = "a: *nothing\n";
  void* view = StreamView_Create();
  StreamView_SetPointer(view, text.data(), text.size(), text.size());
  EXPECT_FALSE(yaml.LoadStream(StreamView_GetStreamHandle(view)));
  EXPECT_EQ(Stream_GetLastError(StreamView_GetStreamHandle(view)), 8);
  StreamView_Delete(&view);

  // UTF-16 is refused.
  const char utf16[] = "\xFF\xFE" "a\0:\0 \0" "1\0";
  EXPECT_FALSE(yaml.Load(reinterpret_cast<const uint8_t*>(utf16), sizeof(utf16) - 1));
  EXPECT_EQ(yaml.GetStatus(), 4);
  Dictionary_Release(&root);
}

TEST(YamlReadTest, Limits) {
  // 32 nested collections load, a 33rd fails in flow and in block.
  std::string flow(32, '[');
  flow += std::string(32, ']');
  Doc ok;
  EXPECT_TRUE(ok.Load(flow));
  Doc deep;
  EXPECT_FALSE(deep.Load("[" + flow + "]"));
  EXPECT_EQ(deep.yaml.GetStatus(), 4);
  std::string block;
  for (int i = 0; i < 33; ++i) block += std::string(static_cast<size_t>(i) * 2, ' ') + "k:\n";
  Doc blocky;
  EXPECT_FALSE(blocky.Load(block));
  EXPECT_EQ(blocky.yaml.GetStatus(), 4);

  // Aliases that double at every level must stop early.
  std::string bomb = "a0: &a0 [x, x, x, x, x, x, x, x, x, x]\n";
  for (int i = 1; i < 12; ++i) {
    bomb += "a" + std::to_string(i) + ": &a" + std::to_string(i) + " [";
    for (int k = 0; k < 10; ++k) bomb += (k ? ", *a" : "*a") + std::to_string(i - 1);
    bomb += "]\n";
  }
  Doc laughs;
  EXPECT_FALSE(laughs.Load(bomb));
  EXPECT_EQ(laughs.yaml.GetStatus(), 8);
}

TEST(YamlReadTest, NullTargetParses) {
  core::YAML yaml(nullptr);
  const std::string text = "a: &x [1, {b: 2}]\nc: *x\n";
  EXPECT_TRUE(yaml.Load(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

TEST(YamlWriteTest, Quoting) {
  Doc doc;
  void* top = Dictionary_AddDictionary(doc.root, nullptr, nullptr);
  Dictionary_AddString(top, "name", "plain", nullptr);
  Dictionary_AddString(top, "hash", "#x", nullptr);
  Dictionary_AddString(top, "blank", "x ", nullptr);
  Dictionary_AddString(top, "empty", "", nullptr);
  void* list = nullptr;
  Dictionary_AddList(top, "list", &list, nullptr);
  Dictionary_AddInt(list, nullptr, 1, nullptr);
  Dictionary_AddInt(list, nullptr, 2, nullptr);
  EXPECT_EQ(doc.Save(),
            "name: plain\nhash: '#x'\nblank: \"x \"\nempty: \"\"\nlist:\n  - 1\n  - 2\n");

  std::ostringstream out;
  core::YAML::Save(out, "it's: here");
  EXPECT_EQ(out.str(), "'it''s: here'");

  // Strings that other readers take for numbers stay quoted.
  for (const char* text : {"1e3", "1E+3", "2.5e-3", "-1.5E10", "42", "0x1F"}) {
    std::ostringstream quoted;
    core::YAML::Save(quoted, text);
    EXPECT_EQ(quoted.str(), "\"" + std::string(text) + "\"");
  }
}

// A number stored with an exponent is written in a form read as a number.
TEST(YamlWriteTest, ExponentNumbers) {
  Doc doc;
  void* top = Dictionary_AddDictionary(doc.root, nullptr, nullptr);
  Dictionary_AddFloat(top, "small", 1e-5, nullptr);
  Dictionary_AddFloat(top, "big", 2.5e20, nullptr);
  void* item = nullptr;
  Dictionary_AddFloat(top, "neg", 0, &item);
  Dictionary_ItemSetString(top, item, "-1.5E3");
  EXPECT_EQ(doc.Save(), "small: 0.00001\nbig: 250000000000000000000\nneg: -1500\n");
  Doc back;
  ASSERT_TRUE(back.Load(doc.Save()));
  EXPECT_EQ(back.Dump(), "D{small=F0.00001,big=F250000000000000000000,neg=F-1500}");
}

// Everything the writer writes reads back as the same tree.
TEST(YamlWriteTest, RoundTrip) {
  Doc doc;
  void* top = Dictionary_AddDictionary(doc.root, nullptr, nullptr);
  const char* texts[] = {"true", "False", "null", "42", "-1.5", "1e5", "- x", "*a", "&b", "'q'", "\"dq\"", "a: b",
                         "x #y", "tab\there", "line\nbreak", "back\\slash", "", " lead", "trail ", "[x]", "{y}",
                         "...", "---", "%p", "@r", "ends:", "0x1F", "\xC3\xA9t\xC3\xA9", "~", "?", "a,b", "yes", "\xF0\x9F\x98\x80\xF3\xA0\x80\x81"};
  int n = 0;
  for (const char* t : texts) Dictionary_AddString(top, ("k" + std::to_string(n++)).c_str(), t, nullptr);
  Dictionary_AddBoolean(top, "yes", true, nullptr);
  Dictionary_AddBoolean(top, "no", false, nullptr);
  Dictionary_AddNull(top, "nothing", nullptr);
  Dictionary_AddFloat(top, "big", 1.7e12, nullptr);
  Dictionary_AddFloat(top, "small", 0.25, nullptr);
  Dictionary_AddString(top, "true", "key that reads as a Boolean", nullptr);
  Dictionary_AddString(top, "a: b", "key with a colon", nullptr);
  void* item = nullptr;
  Dictionary_AddString(top, ".secret", "private", &item);
  void* nested = nullptr;
  Dictionary_AddList(top, "nested", &nested, nullptr);
  void* inner = nullptr;
  Dictionary_AddList(nested, nullptr, &inner, nullptr);
  Dictionary_AddString(inner, nullptr, "deep", nullptr);
  void* map = nullptr;
  Dictionary_AddDictionary(inner, nullptr, &map, nullptr);
  Dictionary_AddString(map, "m", "v", nullptr);
  Dictionary_AddString(map, "n", "-", nullptr);
  void* emptyList = nullptr;
  Dictionary_AddList(nested, nullptr, &emptyList, nullptr);
  void* emptyMap = nullptr;
  Dictionary_AddDictionary(top, "none", &emptyMap, nullptr);

  const std::string expected = [&] {
    std::string s;
    DumpItems(doc.root, s);
    return s;
  }();
  const std::string written = doc.Save();
  Doc back;
  ASSERT_TRUE(back.Load(written)) << written << "status " << back.yaml.GetStatus();
  // Numbers read back as Float64 with the same text.
  std::string numbers = expected;
  for (size_t at = numbers.find("=I"); at != std::string::npos; at = numbers.find("=I", at)) numbers[at + 1] = 'F';
  for (size_t at = numbers.find("[I"); at != std::string::npos; at = numbers.find("[I", at)) numbers[at + 1] = 'F';
  EXPECT_EQ(back.Dump(), numbers) << written;
}

TEST(YamlWriteTest, TopListAndScalar) {
  Doc doc;
  void* list = nullptr;
  Dictionary_AddList(doc.root, nullptr, &list, nullptr);
  Dictionary_AddString(list, nullptr, "a", nullptr);
  void* map = nullptr;
  Dictionary_AddDictionary(list, nullptr, &map, nullptr);
  Dictionary_AddInt(map, "x", 1, nullptr);
  Dictionary_AddInt(map, "z", 2, nullptr);
  EXPECT_EQ(doc.Save(), "- a\n- x: 1\n  z: 2\n");
}

}  // namespace
