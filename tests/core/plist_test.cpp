// Property lists: binary kinds and the limits against hostile files, the XML
// reader's conversions, the saved layout, SetValue and what a load does to
// the target.

#include "core/plist.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "core/dictionary.h"
#include "core/streamview.h"
#include "tests/core/test_util.h"

namespace {

using namespace core::dictionary_kind;

std::string Show(void* c) {
  std::string out;
  void* item = nullptr;
  for (bool more = Dictionary_ItemGetFirst(c, &item); more; more = Dictionary_ItemGetNext(c, item, &item)) {
    if (!out.empty()) out += ',';
    const auto& key = Dictionary_ItemGetKey(c, item);
    if (key) out += *key;
    const int kind = Dictionary_ItemGetType(c, item);
    void* child = nullptr;
    if (kind == kDictionary || kind == kList) {
      Dictionary_ItemGetDictionaryHandle(c, item, &child);
      out += (kind == kList ? "[" : "{") + Show(child) + (kind == kList ? "]" : "}");
    } else if (kind == kBoolean) {
      bool value = false;
      Dictionary_ItemGetBoolean(c, item, &value);
      out += value ? "=true" : "=false";
    } else if (kind == kNull) {
      out += "~";
    } else {
      const char* text = nullptr;
      int length = 0;
      Dictionary_ItemGetBufferPtr(c, item, &text, &length);
      out += std::string(kind == kInt64 ? "=i:" : kind == kFloat64 ? "=f:" : kind == kUnknown ? "=u:" : "=") +
             std::string(text ? text : "", text ? static_cast<size_t>(length) : 0);
    }
  }
  return out;
}

std::string Big(uint64_t value, int bytes) {
  std::string out;
  for (int i = bytes - 1; i >= 0; --i) out += static_cast<char>((value >> (8 * i)) & 0xFF);
  return out;
}

// A binary property list of the given objects (references are refSize
// bytes, which the objects must use themselves).
std::string Bplist(const std::vector<std::string>& objects, uint64_t top = 0, int refSize = 1, int offsetSize = 4) {
  std::string data = "bplist00";
  std::vector<uint64_t> offsets;
  for (const auto& object : objects) {
    offsets.push_back(data.size());
    data += object;
  }
  const uint64_t table = data.size();
  for (uint64_t offset : offsets) data += Big(offset, offsetSize);
  data += std::string(6, '\0');
  data += static_cast<char>(offsetSize);
  data += static_cast<char>(refSize);
  data += Big(objects.size(), 8) + Big(top, 8) + Big(table, 8);
  return data;
}

std::string Ascii(const std::string& text) { return static_cast<char>(0x50 | text.size()) + text; }

class PlistTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = Dictionary_Create();
    ASSERT_FALSE(temp_.path().empty());
    dir_ = temp_.path();
  }
  void TearDown() override {
    Dictionary_Release(&root_);
  }

  std::string Path(const std::string& name) const { return dir_ + "/" + name; }

  bool LoadBytes(const std::string& bytes) {
    const std::string path = Path("in.plist");
    std::ofstream(path, std::ios::binary) << bytes;
    core::Plist plist(root_);
    return plist.Load(path.c_str());
  }

  std::string Saved() {
    const std::string path = Path("out.plist");
    core::Plist plist(root_);
    if (!plist.Save(path.c_str())) return "(failed)";
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  std::string Xml(const std::string& body) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">" + body + "</plist>\n";
  }

  void* root_ = nullptr;
  test_util::TempDir temp_{"plist_test"};
  std::string dir_;
};

TEST_F(PlistTest, ReadsBinaryKinds) {
  // dict { "s": "x", "b": true, "i": -2, "n": 200, "r": 1.5, "u": "é😀",
  //        "d": date 0, "x": data 00 ff, "a": [null, false] }, keys unsorted.
  const std::string utf16("\x00\xe9\xd8\x3d\xde\x00", 6);
  const std::vector<std::string> objects = {
      "\xD9" + std::string("\x01\x02\x03\x04\x05\x06\x07\x08\x09") + "\x0A\x0B\x0C\x0D\x0E\x0F\x10\x11\x12",
      Ascii("s"), Ascii("b"), Ascii("i"), Ascii("n"), Ascii("r"), Ascii("u"), Ascii("d"), Ascii("x"), Ascii("a"),
      Ascii("x"), "\x09", "\x13" + Big(static_cast<uint64_t>(-2), 8), "\x10\xC8",
      "\x23" + Big(0x3FF8000000000000ull, 8), "\x63" + utf16, "\x33" + Big(0, 8), std::string("\x42\x00\xff", 3),
      "\xA2\x13\x14", std::string("\x00", 1), "\x08"};
  ASSERT_TRUE(LoadBytes(Bplist(objects)));
  EXPECT_EQ(Show(root_),
            "{a[~,=false],b=true,d=2001-01-01T00:00:00.000Z,i=i:-2,n=i:200,r=f:1.5,s=x,u=\xC3\xA9\xF0\x9F\x98\x80,"
            "x=u:" +
                std::string("\x00\xff", 2) + "}");
}

TEST_F(PlistTest, BinaryDictionariesSortAndKeepTheFirstOfRepeatedKeys) {
  ASSERT_TRUE(LoadBytes(Bplist({"\xD3\x01\x02\x01\x03\x04\x05", Ascii("b"), Ascii("a"), "\x10\x01", "\x10\x02",
                                "\x10\x03"})));
  EXPECT_EQ(Show(root_), "{a=i:2,b=i:1}");
}

TEST_F(PlistTest, SharedObjectsAreCopiedWhereverTheyAreUsed) {
  // [A, A, A] with A = ["s", "s"]: writers store equal values once.
  ASSERT_TRUE(LoadBytes(Bplist({"\xA3\x01\x01\x01", "\xA2\x02\x02", Ascii("s")})));
  EXPECT_EQ(Show(root_), "[[=s,=s],[=s,=s],[=s,=s]]");
}

TEST_F(PlistTest, BinaryDatesBefore1970AndWithMilliseconds) {
  double when = -1293904069.0;  // 1960-01-01T06:12:11Z
  uint64_t bits;
  std::memcpy(&bits, &when, 8);
  ASSERT_TRUE(LoadBytes(Bplist({"\x33" + Big(bits, 8)})));
  EXPECT_EQ(Show(root_), "=1960-01-01T06:12:11.000Z");
  when = 0.1234;
  std::memcpy(&bits, &when, 8);
  ASSERT_TRUE(LoadBytes(Bplist({"\x33" + Big(bits, 8)})));
  EXPECT_EQ(Show(root_), "=2001-01-01T00:00:00.123Z");
}

TEST_F(PlistTest, RefusesBrokenAndHostileBinaryFiles) {
  std::vector<std::string> deep;
  for (int i = 0; i < 600; ++i) deep.push_back("\xA1" + Big(static_cast<uint64_t>(i + 1), 2));
  deep.push_back("\x09");
  // Each array holds the next one twice: 2^40 items if expanded.
  std::vector<std::string> bomb;
  for (int i = 0; i < 40; ++i) bomb.push_back("\xA2" + Big(static_cast<uint64_t>(i + 1), 1) + Big(i + 1, 1));
  bomb.push_back(Ascii("leaf"));
  std::string badOffsetSize = Bplist({"\x09"});
  badOffsetSize[badOffsetSize.size() - 26] = 0;
  std::string offsetOutside = Bplist({"\x09"}, 0, 1, 1);
  offsetOutside[offsetOutside.size() - 33] = 0x7F;
  const struct {
    const char* what;
    std::string bytes;
  } cases[] = {
      {"4-byte real", Bplist({"\x22" + Big(0, 4)})},
      {"UID", Bplist({"\x80\x01"})},
      {"set", Bplist({"\xC1\x01", "\x09"})},
      {"16-byte integer", Bplist({"\x14" + std::string(16, '\1')})},
      {"unknown static", Bplist({"\x0F"})},
      {"marker 0xF0", Bplist({"\xF0"})},
      {"self reference", Bplist({"\xA1\x00"})},
      {"reference loop", Bplist({"\xA1\x01", "\xA1\x00"})},
      {"reference beyond the objects", Bplist({"\xA1\x05"})},
      {"top beyond the objects", Bplist({"\x09"}, 3)},
      {"key that is no string", Bplist({"\xD1\x01\x02", "\x10\x01", "\x09"})},
      {"huge length", Bplist({"\x5F\x13" + Big(0x80000000ull, 8)})},
      {"length past the end", Bplist({"\x5F\x10\x7F" + std::string("abc")})},
      {"array past the end", Bplist({"\xAF\x10\x7F\x00"})},
      {"bad magic", "bplist01" + Bplist({"\x09"}).substr(8)},
      {"too short", std::string("bplist00\x09", 9)},
      {"offset size 0", badOffsetSize},
      {"offset outside", offsetOutside},
      {"deep nesting", Bplist(deep, 0, 2, 4)},
      {"expansion", Bplist(bomb)},
  };
  for (const auto& c : cases) {
    Dictionary_Reset(root_);
    Dictionary_AddString(root_, "kept", "yes", nullptr);
    EXPECT_FALSE(LoadBytes(c.bytes)) << c.what;
    EXPECT_EQ(Show(root_), "kept=yes") << c.what;  // a failed load leaves the target alone
  }
}

TEST_F(PlistTest, ALoadReplacesWhatTheTargetHeld) {
  ASSERT_TRUE(LoadBytes(Xml("<dict><key>a</key><integer>1</integer></dict>")));
  ASSERT_TRUE(LoadBytes(Bplist({"\xA1\x01", "\x10\x07"})));
  EXPECT_EQ(Show(root_), "[=i:7]");
  EXPECT_EQ(Dictionary_SkipRootContainer(root_) != root_, true);
}

TEST_F(PlistTest, ReadsXmlValues) {
  ASSERT_TRUE(LoadBytes(Xml("<dict>"
                            "<key>oct</key><integer>010</integer>"
                            "<key>hex</key><integer>0x10</integer>"
                            "<key>neg</key><integer> -5 </integer>"
                            "<key>u64</key><integer>18446744073709551615</integer>"
                            "<key>r</key><real>1.50</real>"
                            "<key>inf</key><real>+infinity</real>"
                            "<key>t</key><true/><key>f</key><false></false>"
                            "<key>s</key><string> a &amp; b\n</string>"
                            "<key>e</key><string></string>"
                            "<key>d</key><date>2001-01-01T00:00:00Z</date>"
                            "<key>x</key><data>\n\tAAEC\n\tAw==\n</data>"
                            "<key>l</key><array>\n</array>"
                            "<key>.k</key><string>kept</string>"
                            "<key>c</key><!-- comment --><string>unnamed</string>"
                            "</dict>")));
  EXPECT_EQ(Show(root_),
            "{oct=i:10,hex=i:16,neg=i:-5,u64=i:18446744073709551615,r=f:1.50,inf=f:1e+310,t=true,f=false,"
            "s= a & b\n,e=,d=2001-01-01T00:00:00.000Z,x=u:" +
                std::string("\x00\x01\x02\x03", 4) + ",l[],.k=kept,=unnamed}");
}

TEST_F(PlistTest, RefusesBadXml) {
  const struct {
    const char* what;
    std::string text;
  } cases[] = {
      {"no plist element", "<?xml version=\"1.0\"?><dict/>"},
      {"integer without text", Xml("<integer></integer>")},
      {"integer that is no number", Xml("<integer>12abc</integer>")},
      {"real that is no number", Xml("<real>x</real>")},
      {"unknown element", Xml("<dict><key>a</key><blob>1</blob></dict>")},
      {"key without value", Xml("<dict><key>a</key></dict>")},
      {"bad base64", Xml("<data>!!!!</data>")},
      {"UTF-16", std::string("\xFF\xFE<\0?\0x\0m\0l\0 \0", 14)},
      {"too short", "<?x"},
  };
  for (const auto& c : cases) {
    Dictionary_Reset(root_);
    Dictionary_AddString(root_, "kept", "yes", nullptr);
    EXPECT_FALSE(LoadBytes(c.text)) << c.what;
    EXPECT_EQ(Show(root_), "kept=yes") << c.what;
  }
}

TEST_F(PlistTest, SavesTheStandardLayout) {
  void* top = Dictionary_AddDictionary(root_, nullptr, nullptr);
  Dictionary_AddString(top, "a", "b", nullptr);
  EXPECT_EQ(Saved(),
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
            "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
            "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
            "<plist version=\"1.0\">\n"
            "    <dict>\n"
            "        <key>a</key>\n"
            "        <string>b</string>\n"
            "    </dict>\n"
            "</plist>\n");
}

TEST_F(PlistTest, SavesEveryKindSoThatItReadsBack) {
  void* top = Dictionary_AddDictionary(root_, nullptr, nullptr);
  Dictionary_AddFloat(top, "pi", 3.14159265, nullptr);
  void* item = nullptr;
  Dictionary_AddFloat(top, "precise", 0, &item);
  Dictionary_ItemSetBuffer(top, item, std::string_view("0.30000000000000004"));
  Dictionary_AddInt(top, "n", -42, nullptr);
  Dictionary_AddBoolean(top, "yes", true, nullptr);
  Dictionary_AddString(top, "amp", "a & b < c > d", nullptr);
  Dictionary_AddString(top, "spaces", "  two  ", nullptr);
  Dictionary_AddString(top, "when", "2020-02-29T12:00:00.000Z", nullptr);
  Dictionary_Add(top, "blob", &item);
  Dictionary_ItemSetBuffer(top, item, std::string_view("\x00\x01\x02", 3));
  void* list = nullptr;
  Dictionary_AddList(top, "empty", &list, nullptr);
  const std::string text = Saved();
  EXPECT_NE(text.find("<real>3.14159265</real>"), std::string::npos);
  EXPECT_NE(text.find("<string>a &amp; b &lt; c &gt; d</string>"), std::string::npos);
  EXPECT_NE(text.find("<date>2020-02-29T12:00:00Z</date>"), std::string::npos);
  EXPECT_NE(text.find("<data>AAEC</data>"), std::string::npos);
  EXPECT_NE(text.find("<array/>"), std::string::npos);
  const std::string before = Show(root_);
  core::Plist plist(root_);
  ASSERT_TRUE(plist.Load(Path("out.plist").c_str()));
  EXPECT_EQ(Show(root_), before);
}

TEST_F(PlistTest, SavingANullFailsAndWritesNothing) {
  void* top = Dictionary_AddDictionary(root_, nullptr, nullptr);
  Dictionary_AddNull(top, "z", nullptr);
  EXPECT_EQ(Saved(), "(failed)");
  struct stat info;
  EXPECT_NE(stat(Path("out.plist").c_str(), &info), 0);
}

TEST_F(PlistTest, SetValueReplacesOrCreates) {
  ASSERT_TRUE(LoadBytes(Xml("<dict><key>a</key><dict><key>b</key><string>x</string></dict></dict>")));
  core::Plist plist(root_);
  EXPECT_TRUE(plist.SetValue("a.b", int64_t{5}));
  EXPECT_TRUE(plist.SetValue("a.c.d", true));
  EXPECT_TRUE(plist.SetValue("e", 0.1 + 0.2));
  EXPECT_TRUE(plist.SetValue("a", "text"));
  EXPECT_EQ(Show(root_), "{a=text,e=f:0.30000000000000004}");
  EXPECT_TRUE(plist.SetValue("f.g", 7));
  EXPECT_EQ(Show(root_), "{a=text,e=f:0.30000000000000004,f{g=i:7}}");
  EXPECT_DEATH(plist.SetValue(nullptr, true), "Pointer is NULL");
  EXPECT_DEATH(plist.Load(nullptr), "Pointer is NULL");
}

TEST_F(PlistTest, MissingFilesAndTargets) {
  core::Plist plist(root_);
  EXPECT_FALSE(plist.Load(Path("missing.plist").c_str()));
  core::Plist none(nullptr);
  EXPECT_FALSE(none.Load(Path("missing.plist").c_str()));
  EXPECT_FALSE(none.Save(Path("x.plist").c_str()));
  EXPECT_FALSE(none.SetValue("a", true));
}

TEST_F(PlistTest, HalvesReadStreams) {
  const std::string bytes = Bplist({"\x10\x2A"});
  void* view = StreamView_Create();
  StreamView_SetPointer(view, const_cast<char*>(bytes.data()), bytes.size(), bytes.size());
  core::PlistBinary binary(root_);
  EXPECT_TRUE(binary.LoadStream(StreamView_GetStreamHandle(view)));
  EXPECT_EQ(Show(root_), "=i:42");
  const std::string xml = Xml("<string>s</string>");
  StreamView_SetPointer(view, const_cast<char*>(xml.data()), xml.size(), xml.size());
  core::PlistXML half(root_);
  EXPECT_TRUE(half.LoadStream(StreamView_GetStreamHandle(view)));
  EXPECT_EQ(Show(root_), "=s");
  StreamView_Delete(&view);
}

}  // namespace
