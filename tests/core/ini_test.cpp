#include "core/ini.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "core/dictionary.h"
#include "core/memorystream.h"
#include "core/streamview.h"

namespace {

using namespace core::dictionary_kind;

// key=text items, sections as name{...}.
void DumpItems(void* c, std::string& out) {
  void* item = nullptr;
  bool first = true;
  for (bool ok = Dictionary_ItemGetFirst(c, &item); ok; ok = Dictionary_ItemGetNext(c, item, &item)) {
    if (!first) out += ',';
    first = false;
    const auto& key = Dictionary_ItemGetKey(c, item);
    if (Dictionary_ItemIsPrivate(c, item)) out += '.';
    out += key.value_or("-");
    void* child = nullptr;
    if (Dictionary_ItemGetDictionaryHandle(c, item, &child)) {
      out += '{';
      DumpItems(child, out);
      out += '}';
      continue;
    }
    const char* text = nullptr;
    int length = 0;
    out += '=';
    if (Dictionary_ItemGetBufferPtr(c, item, &text, &length)) out.append(text, length);
  }
}

struct Doc {
  explicit Doc(bool escapes = false) : root(Dictionary_Create()), ini(root, escapes) {}
  ~Doc() { Dictionary_Release(&root); }
  bool Load(std::string bytes) {
    void* view = StreamView_Create();
    StreamView_SetPointer(view, bytes.data(), bytes.size(), bytes.size());
    const bool ok = ini.LoadStream(StreamView_GetStreamHandle(view));
    StreamView_Delete(&view);
    return ok;
  }
  std::string Save() {
    void* memory = MemoryStream_Create();
    MemoryStream_SetAutoGrow(memory, true);
    EXPECT_TRUE(ini.SaveStream(MemoryStream_GetStreamHandle(memory)));
    const size_t used = MemoryStream_GetUsed(memory);
    uint8_t* p = MemoryStream_GetPointer(memory);
    std::string out(reinterpret_cast<const char*>(p), used);
    if (p) MemoryStream_ReleasePointer(memory, &p);
    MemoryStream_Delete(&memory);
    return out;
  }
  std::string Dump() {
    std::string out;
    DumpItems(root, out);
    return out;
  }
  void* root;
  core::Ini ini;
};

std::string Utf16(std::string_view ascii, bool big) {
  std::string out;
  for (const char c : ascii) {
    out.push_back(big ? '\0' : c);
    out.push_back(big ? c : '\0');
  }
  return out;
}

TEST(IniTest, Lines) {
  Doc doc;
  ASSERT_TRUE(doc.Load("top=1\r\n\r\n; comment\n a = b \nempty=\n=novalue\nsemi=;kept\n[s1]\nx=y\n[s2] tail\n"
                       "z=w\n[s1]\nx=again\n"));
  EXPECT_EQ(doc.Dump(), "top=1, a = b ,semi=;kept,s1{x=y,x=again},s2{z=w}");
  EXPECT_EQ(doc.ini.GetEncoding(), core::bom::kUtf8);

  // Loading again adds every key again and reuses the sections.
  ASSERT_TRUE(doc.Load("top=2\n[s2]\nz=v\n"));
  EXPECT_EQ(doc.Dump(), "top=1, a = b ,semi=;kept,s1{x=y,x=again},s2{z=w,z=v},top=2");
}

TEST(IniTest, MalformedLinesStopTheLoad) {
  const char* cases[] = {"a=1\n   \nb=2\n", "a=1\n[open\nb=2\n", "a=1\nno equals\nb=2\n"};
  for (const char* text : cases) {
    Doc doc;
    EXPECT_FALSE(doc.Load(text)) << text;
    EXPECT_EQ(doc.Dump(), "a=1") << text;
  }
  Doc longLine;
  EXPECT_FALSE(longLine.Load("k=" + std::string(8190, 'v') + "\n"));
  Doc fits;
  EXPECT_TRUE(fits.Load("k=" + std::string(8189, 'v') + "\n"));
}

TEST(IniTest, SectionBesideValueOfTheSameName) {
  Doc doc;
  ASSERT_TRUE(doc.Load("x=value\n[x]\ny=1\n"));
  EXPECT_EQ(doc.Dump(), "x=value,x{y=1}");
}

// Finding a section must not walk the root for every header: the root's
// items are looked at once per load, however many headers the file has.
TEST(IniTest, SectionLookupVisitsEachRootItemOnce) {
  constexpr int kSections = 3000;
  std::string text = "top=1\n";
  for (int i = 0; i < kSections; ++i) text += "[s" + std::to_string(i) + "]\nk=" + std::to_string(i) + "\n";
  Doc doc;
  ASSERT_TRUE(doc.Load(text));
  EXPECT_LE(doc.ini.SectionItemsVisited(), 1u);
  // Again into the same root: every header now names an existing section.
  std::string again;
  for (int i = kSections - 1; i >= 0; --i) again += "[s" + std::to_string(i) + "]\nk=x\n[s0]\nk=y\n";
  ASSERT_TRUE(doc.Load(again));
  EXPECT_LE(doc.ini.SectionItemsVisited(), static_cast<size_t>(kSections + 1));
  EXPECT_EQ(Dictionary_ItemGetCount(doc.root), kSections + 1);
  void* s0 = nullptr;
  ASSERT_TRUE(Dictionary_GetDictionaryByKey(doc.root, "s0", &s0));
  EXPECT_EQ(Dictionary_ItemGetCount(s0), 2 + kSections);
}

TEST(IniTest, Escapes) {
  Doc doc(true);
  ASSERT_TRUE(doc.Load("a=x\\\\ty\nb=1\\t2\\n3\\r4\\:\\;\\q\nc=end\\\n"));
  EXPECT_EQ(doc.Dump(), "a=x\\ty,b=1\t2\n3\r4:;\\q,c=end\\");

  // Values that hold the escape characters come back unchanged.
  Doc out(true);
  void* item = nullptr;
  Dictionary_AddString(out.root, "path", "C:\\temp\\new", &item);
  Dictionary_AddString(out.root, "text", "tab\there\nline\r\\", &item);
  Dictionary_AddString(out.root, "k\\t", "v", &item);
  const std::string written = out.Save();
  EXPECT_EQ(written, "path=C:\\\\temp\\\\new\ntext=tab\\there\\nline\\r\\\\\nk\\\\t=v\n\n");
  Doc back(true);
  ASSERT_TRUE(back.Load(written));
  EXPECT_EQ(back.Dump(), out.Dump());

  // Without escapes backslashes are plain text.
  Doc plain;
  ASSERT_TRUE(plain.Load("a=C:\\temp\n"));
  EXPECT_EQ(plain.Dump(), "a=C:\\temp");
}

TEST(IniTest, Layout) {
  Doc doc;
  Dictionary_AddString(doc.root, "r", "1", nullptr);
  Dictionary_AddInt(doc.root, "n", 5, nullptr);
  Dictionary_AddBoolean(doc.root, "b", true, nullptr);
  void* s = nullptr;
  Dictionary_AddDictionary(doc.root, "sec", &s, nullptr);
  Dictionary_AddString(s, "k", "v", nullptr);
  void* nested = nullptr;
  Dictionary_AddDictionary(s, "nested", &nested, nullptr);
  Dictionary_AddString(nested, "lost", "x", nullptr);
  void* t = nullptr;
  Dictionary_AddDictionary(doc.root, "empty", &t, nullptr);
  // Never loaded: no mark.
  EXPECT_EQ(doc.Save(), "r=1\nn=5\n\n[sec]\nk=v\n\n[empty]\n\n");

  Doc onlySections;
  Dictionary_AddDictionary(onlySections.root, "a", &t, nullptr);
  Dictionary_AddString(t, "k", "v", nullptr);
  EXPECT_EQ(onlySections.Save(), "[a]\nk=v\n\n");
}

TEST(IniTest, PrivateKeysKeepTheirMark) {
  Doc doc;
  ASSERT_TRUE(doc.Load(".hidden=1\n[.sec]\n.k=v\n"));
  EXPECT_EQ(doc.Dump(), ".hidden=1,.sec{.k=v}");
  EXPECT_EQ(doc.Save(), "\xEF\xBB\xBF.hidden=1\n\n[.sec]\n.k=v\n\n");
}

TEST(IniTest, Encodings) {
  const std::string head = "k=\xC3\xA9t\xC3\xA9 \xF0\x9F\x98\x80\n";
  const std::string text = head + "[s]\na=b\n";
  struct Case {
    std::string bytes;
    uint32_t encoding;
  };
  // The same text: UTF-8 with and without a mark, UTF-16 both ways with and
  // without marks (the non-ASCII characters given as units).
  const std::string leHead = Utf16("k=", false) + std::string("\xE9\x00t\x00\xE9\x00 \x00=\xD8\x00\xDE", 12) +
                             Utf16("\n", false);
  const std::string beHead = Utf16("k=", true) + std::string("\x00\xE9\x00t\x00\xE9\x00 \xD8=\xDE\x00", 12) +
                             Utf16("\n", true);
  const std::string le16 = leHead + Utf16("[s]\na=b\n", false);
  const std::string be16 = beHead + Utf16("[s]\na=b\n", true);
  const Case cases[] = {
      {text, core::bom::kUtf8},
      {"\xEF\xBB\xBF" + text, core::bom::kUtf8},
      {"\xFF\xFE" + le16, core::bom::kUtf16LE},
      {"\xFE\xFF" + be16, core::bom::kUtf16BE},
      {le16, core::bom::kLooksUtf16LE},
      {be16, core::bom::kLooksUtf16BE},
  };
  for (const auto& c : cases) {
    Doc doc;
    ASSERT_TRUE(doc.Load(c.bytes));
    EXPECT_EQ(doc.ini.GetEncoding(), c.encoding);
    EXPECT_EQ(doc.Dump(), "k=\xC3\xA9t\xC3\xA9 \xF0\x9F\x98\x80,s{a=b}");
    const std::string written = doc.Save();
    const bool big = c.encoding == core::bom::kUtf16BE || c.encoding == core::bom::kLooksUtf16BE;
    std::string expected = c.encoding == core::bom::kUtf8 ? head + "\n[s]\na=b\n\n"
                           : big ? beHead + Utf16("\n[s]\na=b\n\n", true)
                                 : leHead + Utf16("\n[s]\na=b\n\n", false);
    if (c.encoding == core::bom::kUtf8) expected = "\xEF\xBB\xBF" + expected;
    if (c.encoding == core::bom::kUtf16LE) expected = "\xFF\xFE" + expected;
    if (c.encoding == core::bom::kUtf16BE) expected = "\xFE\xFF" + expected;
    EXPECT_EQ(written, expected) << c.encoding;
    // And again: nothing drifts.
    Doc back;
    ASSERT_TRUE(back.Load(written));
    EXPECT_EQ(back.Dump(), doc.Dump());
    EXPECT_EQ(back.Save(), written);
  }

  // A lone surrogate becomes U+FFFD without taking the next character.
  Doc lone;
  ASSERT_TRUE(lone.Load("\xFF\xFE" + Utf16("k=", false) + std::string("\x00\xD8", 2) + Utf16("x\n", false)));
  EXPECT_EQ(lone.Dump(), "k=\xEF\xBF\xBDx");
}

TEST(IniTest, Files) {
  char dir[] = "/tmp/ini_testXXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string path = std::string(dir) + "/a.ini";
  {
    std::ofstream out(path, std::ios::binary);
    out << "key=" << std::string(10000, 'x').substr(0, 5000) << "\n; a long tail that the save drops\n";
  }
  Doc doc;
  ASSERT_TRUE(doc.ini.LoadFile(path.c_str()));
  Dictionary_Reset(doc.root);
  Dictionary_AddString(doc.root, "k", "v", nullptr);
  ASSERT_TRUE(doc.ini.SaveFile(path.c_str()));
  std::ifstream in(path, std::ios::binary);
  std::stringstream content;
  content << in.rdbuf();
  EXPECT_EQ(content.str(), "\xEF\xBB\xBFk=v\n\n");
  EXPECT_FALSE(doc.ini.LoadFile((std::string(dir) + "/missing.ini").c_str()));
  EXPECT_FALSE(doc.ini.SaveFile((std::string(dir) + "/no/such/dir.ini").c_str()));
  std::remove(path.c_str());
  rmdir(dir);
}

TEST(IniDeathTest, NullPointers) {
  Doc doc;
  EXPECT_DEATH(doc.ini.SaveFile(nullptr), "Pointer is NULL");
  void* view = StreamView_Create();
  EXPECT_DEATH(doc.ini.ReadChar(StreamView_GetStreamHandle(view), nullptr), "Pointer is NULL");
  StreamView_Delete(&view);
}

TEST(IniTest, NoTarget) {
  core::Ini ini(nullptr, false);
  void* view = StreamView_Create();
  EXPECT_FALSE(ini.LoadStream(StreamView_GetStreamHandle(view)));
  EXPECT_FALSE(ini.SaveStream(StreamView_GetStreamHandle(view)));
  StreamView_Delete(&view);
}

}  // namespace
