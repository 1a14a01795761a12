// The XML scanner's mapping and leniencies, the writer (escaping,
// indentation, Lists), the Ensure helpers, limits and files.

#include "core/xml.h"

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

// A one-line picture of a tree: key, then "=text", "~" (Null), {members}.
std::string Show(void* c) {
  std::string out;
  void* item = nullptr;
  for (bool more = Dictionary_ItemGetFirst(c, &item); more; more = Dictionary_ItemGetNext(c, item, &item)) {
    if (!out.empty()) out += ',';
    const auto& key = Dictionary_ItemGetKey(c, item);
    if (key) out += (Dictionary_ItemIsPrivate(c, item) ? "#" : "") + *key;
    const int kind = Dictionary_ItemGetType(c, item);
    void* child = nullptr;
    if (kind == kDictionary || kind == kList) {
      Dictionary_ItemGetDictionaryHandle(c, item, &child);
      out += (kind == kList ? "[" : "{") + Show(child) + (kind == kList ? "]" : "}");
    } else if (kind == kNull) {
      out += "~";
    } else {
      const auto& text = Dictionary_ItemGetString(c, item);
      out += "=" + (text ? *text : std::string());
    }
  }
  return out;
}

class XmlTest : public ::testing::Test {
 protected:
  void SetUp() override { root_ = Dictionary_Create(); }
  void TearDown() override { Dictionary_Release(&root_); }

  std::string Read(const std::string& text) {
    core::XML xml(root_);
    EXPECT_TRUE(xml.Load(text.data(), text.size())) << text;
    return Show(root_);
  }

  std::string Write(bool compact = true) {
    core::XML xml(root_);
    xml.compact = compact;
    std::string out(static_cast<size_t>(xml.SaveBufferEstimate()), '\0');
    EXPECT_EQ(xml.SaveBuffer(out.data(), static_cast<int>(out.size())), static_cast<int>(out.size()));
    return out;
  }

  void* root_ = nullptr;
};

TEST_F(XmlTest, ReadsTheMapping) {
  const struct {
    const char* xml;
    const char* tree;
  } cases[] = {
      {"<a>t</a>", "a=t"},
      {"<a x=\"1\">t</a>", "a{-x=1,#text=t}"},
      {"<a><b>1</b><b>2</b></a>", "a{b=1,b=2}"},
      {"<a/>", "a{}"},
      {"<a x=\"1\"/>", "a{-x=1}"},
      {"<?xml version=\"1.0\" encoding=\"UTF-8\"?><r/>", "?xml{-version=1.0,-encoding=UTF-8,-?~},r{}"},
      {"<a>x &amp; y &lt; z</a>", "a=x & y < z"},
      {"<a v=\"&quot;q&quot; &amp;\"/>", "a{-v=\"q\" &}"},
      {"<a>  spaced  text \n</a>", "a=spaced  text"},
      {"<a><!-- note --></a>", "a{!--=note }"},
      // Comments need no white space after the opener, and dashes inside
      // are kept as the rules say.
      {"<a><!--x--></a>", "a{!--=x}"},
      {"<a><!-- a-b--c --></a>", "a{!--=a-b-c }"},
      {"<a><![CDATA[x < y & z]]></a>", "a=x < y & z"},
      // Bare attributes: only one just before ">" survives.
      {"<a b c>t</a>", "a{-c~,#text=t}"},
      {"<a b c=\"1\"/>", "a{-c=1}"},
      // An unquoted value directly before ">" drops the text after it.
      {"<a x=1>t</a>", "a{-x=1}"},
      // A bare name directly before "/>" stays, and the element stays open.
      {"<r><a b/><c/></r>", "r{a{-b/~,c{}}}"},
      {"<r><a b /><c/></r>", "r{a{},c{}}"},
      // A mismatched end tag turns the element into an unnamed String.
      {"<r><a>t</b></r>", "r{=t}"},
      // An element named text is not character data.
      {"<a><text>x</text></a>", "a{text=x}"},
      {"<a><text>x</text><b/></a>", "a{text=x,b{}}"},
      // Tabs and line breaks end names like spaces.
      {"<a\n\tx=\"1\"\r\n>t</a\n>", "a{-x=1,#text=t}"},
      {"<a x = \"1\" y='2'/>", "a{-x=1,-y=2}"},
      {"<a>line1\nline2 &amp;\r\nline3</a>", "a=line1\nline2 &\r\nline3"},
      {"<!DOCTYPE plist PUBLIC \"-//X//EN\" \"http://x/y.dtd\"><p/>",
       "!DOCTYPE{-plist~,-PUBLIC~,-\"-//X//EN\"~,-\"http://x/y.dtd\"~},p{}"},
  };
  for (const auto& c : cases) EXPECT_EQ(Read(c.xml), c.tree) << c.xml;
}

TEST_F(XmlTest, LoadingEmptiesTheTargetAndRefusesEmptyInput) {
  Dictionary_AddString(root_, "old", "x", nullptr);
  EXPECT_EQ(Read("<a>1</a>"), "a=1");

  core::XML xml(root_);
  void* view = StreamView_Create();
  StreamView_SetPointer(view, nullptr, 0, 0);
  Stream* stream = StreamView_GetStreamHandle(view);
  EXPECT_FALSE(xml.LoadStream(stream));
  EXPECT_EQ(xml.error, core::XML::kErrorZeroLength);
  EXPECT_EQ(Stream_GetLastError(stream), core::XML::kErrorZeroLength);
  EXPECT_STREQ(core::XML::TranslateError(Stream_GetLastError(stream)), "ZeroLength");
  EXPECT_STREQ(core::XML::TranslateError(0), "Unknown");
  EXPECT_EQ(Dictionary_ItemGetCount(root_), 0);
  StreamView_Delete(&view);
}

TEST_F(XmlTest, NestingBeyondTheLimitFails) {
  std::string ok;
  for (int i = 0; i < core::XML::kMaxLevels; ++i) ok += "<a>";
  core::XML xml(root_);
  EXPECT_TRUE(xml.Load(ok.data(), ok.size()));
  const std::string deep = ok + "<a>";
  EXPECT_FALSE(xml.Load(deep.data(), deep.size()));
  EXPECT_EQ(xml.error, core::XML::kErrorDepth);
  // Hostile nesting in bulk ends the same way, without running out of stack.
  std::string bulk;
  for (int i = 0; i < 100000; ++i) bulk += "<a>";
  EXPECT_FALSE(xml.Load(bulk.data(), bulk.size()));
}

TEST_F(XmlTest, WritesEscapedTextAndAttributes) {
  void* a = Dictionary_AddDictionary(root_, "a", nullptr);
  Dictionary_AddString(a, "-v", "q\"<&\n", nullptr);
  Dictionary_AddString(a, "b", "x & y < z", nullptr);
  Dictionary_AddString(a, "#text", "1 < 2 & 3", nullptr);
  Dictionary_AddString(a, "!--", " keep & <as is> ", nullptr);
  void* only = Dictionary_AddDictionary(root_, "c", nullptr);
  Dictionary_AddString(only, "#text", "R&D", nullptr);
  EXPECT_EQ(Write(),
            "<a v=\"q&quot;&lt;&amp;&#10;\"><b>x &amp; y &lt; z</b>1 &lt; 2 &amp; 3<!--  keep & <as is> -->"
            "</a><c>R&amp;D</c>");
  // And it reads back as it was.
  const std::string text = Write();
  void* again = Dictionary_Create();
  core::XML xml(again);
  ASSERT_TRUE(xml.Load(text.data(), text.size()));
  EXPECT_EQ(Show(again), "a{-v=q\"<&\n,b=x & y < z,#text=1 < 2 & 3,!--= keep & <as is> },c=R&D");
  Dictionary_Release(&again);
}

TEST_F(XmlTest, WritesListsNumbersAndUnnamedItems) {
  void* a = Dictionary_AddDictionary(root_, "a", nullptr);
  void* list = nullptr;
  Dictionary_AddList(a, "b", &list, nullptr);
  Dictionary_AddString(list, nullptr, "1", nullptr);
  void* entry = Dictionary_AddDictionary(list, nullptr, nullptr);
  Dictionary_AddString(entry, "-k", "v", nullptr);
  Dictionary_AddInt(a, "n", 5, nullptr);
  Dictionary_AddBoolean(a, "t", true, nullptr);
  Dictionary_AddNull(a, "z", nullptr);
  void* unnamed = Dictionary_AddDictionary(root_, nullptr, nullptr);
  Dictionary_AddString(unnamed, "c", "2", nullptr);
  EXPECT_EQ(Write(), "<a><b>1</b><b k=\"v\"/></a><c>2</c>");
}

TEST_F(XmlTest, WritesIndentedWhenNotCompact) {
  void* r = Dictionary_AddDictionary(root_, "root", nullptr);
  Dictionary_AddString(r, "a", "1", nullptr);
  EXPECT_EQ(Write(false), "<root>\n    <a>1</a>\n</root>\n");

  Dictionary_Reset(root_);
  ASSERT_EQ(Read("<?xml version=\"1.0\" encoding=\"UTF-8\"?><r x=\"1\"><e/><!-- c --></r>"),
            "?xml{-version=1.0,-encoding=UTF-8,-?~},r{-x=1,e{},!--=c }");
  EXPECT_EQ(Write(false), "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<r x=\"1\">\n    <e/>\n    <!-- c -->\n</r>\n");
}

TEST_F(XmlTest, RoundTripsDeclarations) {
  const std::string text =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>"
      "<!DOCTYPE plist PUBLIC \"-//X//EN\" \"http://x/y.dtd\"><p a=\"1\"><q>2</q></p>";
  Read(text);
  EXPECT_EQ(Write(), text);
}

TEST_F(XmlTest, KeepsWhiteSpaceWhenAsked) {
  core::XML xml(root_);
  xml.trimText = false;
  const std::string text = "<r>\n  <a> x </a>\n  <b> </b>\n  <c></c>\n  <d>\n  <e/> </d></r>";
  ASSERT_TRUE(xml.Load(text.data(), text.size()));
  EXPECT_EQ(Show(root_), "r{a= x ,b= ,c{},d{e{}}}");
}

TEST_F(XmlTest, EnsureHelpersBuildADocument) {
  void* item = nullptr;
  void* element = nullptr;
  ASSERT_TRUE(core::XML::EnsureElement(root_, "plist", &item, &element));
  EXPECT_TRUE(core::XML::EnsureAttribute(element, "version", "1.0"));
  ASSERT_TRUE(core::XML::EnsureRoot(root_, "1.0", "UTF-8", &item));
  core::XML::EnsureDocType(root_, "plist", "PUBLIC", "\"-//X//EN\"", "\"http://x/y.dtd\"", &item);
  core::XML::EnsureDocType(root_, "plist", "PUBLIC", "\"-//X//EN\"", "\"http://x/y.dtd\"", &item);
  ASSERT_TRUE(core::XML::EnsureRoot(root_, "1.0", nullptr, &item));
  EXPECT_EQ(Write(),
            "<?xml version=\"1.0\"?><!DOCTYPE plist PUBLIC \"-//X//EN\" \"http://x/y.dtd\"><plist version=\"1.0\"/>");
  EXPECT_DEATH(core::XML::EnsureRoot(nullptr, "1.0", nullptr, &item), "Pointer is NULL");
  EXPECT_DEATH(core::XML::EnsureDocType(root_, "a", nullptr, "c", "d", &item), "Pointer is NULL");
}

TEST_F(XmlTest, SaveBufferCutsAtTheSize) {
  Read("<a>hello</a>");
  core::XML xml(root_);
  EXPECT_EQ(xml.SaveBufferEstimate(), 12);
  char buffer[5] = {};
  EXPECT_EQ(xml.SaveBuffer(buffer, sizeof(buffer)), 5);
  EXPECT_EQ(std::string(buffer, 5), "<a>he");
}

TEST_F(XmlTest, SavesAndLoadsFiles) {
  char path[] = "/tmp/xml_test_XXXXXX";
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, "0123456789012345678901234567890123456789", 40), 40);
  close(fd);
  Read("<a><b>1</b></a>");
  core::XML xml(root_);
  ASSERT_TRUE(xml.SaveFile(path));
  std::ifstream in(path);
  std::stringstream saved;
  saved << in.rdbuf();
  EXPECT_EQ(saved.str(), "<a><b>1</b></a>");  // the old longer content is cut
  void* again = Dictionary_Create();
  core::XML reader(again);
  EXPECT_TRUE(reader.LoadFile(path));
  EXPECT_EQ(Show(again), "a{b=1}");
  unlink(path);
  EXPECT_FALSE(reader.LoadFile(path));
  EXPECT_FALSE(xml.SaveFile("/nonexistent-dir/x.xml"));
  EXPECT_DEATH(reader.LoadFile(nullptr), "Pointer is NULL");
  Dictionary_Release(&again);
}

TEST_F(XmlTest, ReadsFromAStream) {
  void* memory = MemoryStream_Create();
  MemoryStream_SetAutoGrow(memory, true);
  Stream* stream = MemoryStream_GetStreamHandle(memory);
  std::string text = "<r>";
  for (int i = 0; i < 2000; ++i) text += "<i>" + std::to_string(i) + "</i>";
  text += "</r>";
  int32_t count = 0;
  ASSERT_TRUE(Stream_Write(stream, text.data(), static_cast<int32_t>(text.size()), &count));
  Stream_Seek(stream, 0, SEEK_SET);
  core::XML xml(root_);
  ASSERT_TRUE(xml.LoadStream(stream));
  void* r = nullptr;
  ASSERT_TRUE(Dictionary_GetDictionaryByKey(root_, "r", &r));
  EXPECT_EQ(Dictionary_ItemGetCount(r), 2000);
  void* out = MemoryStream_Create();
  MemoryStream_SetAutoGrow(out, true);
  EXPECT_TRUE(xml.SaveStream(MemoryStream_GetStreamHandle(out)));
  EXPECT_EQ(MemoryStream_GetUsed(out), text.size());
  MemoryStream_Delete(&out);
  MemoryStream_Delete(&memory);
}

}  // namespace
