// The metafile: reading the document by the table, the stream layout and
// its arithmetic, hostile documents, and loading and saving through the
// document loader from file:// and from the content server.

#include "base/metafile.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "core/certstore.h"
#include "core/dictionary.h"
#include "core/encoding.h"
#include "core/hash.h"
#include "core/str.h"
#include "core/asyncfile.h"
#include "core/class.h"
#include "core/thread.h"
#include "core/time.h"
#include "core/webget.h"
#include "tests/base/content_rig.h"

namespace {

// Checks the metafile on two routes. Tests of the format build JSON with Doc and pass it straight
// to the parser through Read, which returns the code pair at once; tests of loading and saving
// start the work on a handle, pump events until it is no longer alive, and take the codes from its
// dump. On both routes a refused document must leave the file and piece lists empty. Some tests
// use the piece, padding and file list types without a handle, and the last one runs its loads on
// a second thread that ticks its own queue.
const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new web_rig::Environment);

// The length decides whether a digest fits: SHA1 has 20 bytes and SHA256 has 32. Different fill
// bytes keep digests in one table apart.
std::string Digest(int length, unsigned char fill) {
  const std::vector<unsigned char> bytes(static_cast<size_t>(length), fill);
  return core::Base64::Encode(bytes);
}

// A document from its parts; digests are given as Base64 texts.
std::string Doc(const std::string& files, const std::string& pad, const std::string& pieces) {
  std::string out = "{\"id\":\"v1\",\"files\":[" + files + "]";
  // An empty argument leaves the key out altogether instead of writing an empty list;
  // OwnPadsWithoutAPadList depends on a document that has no "pad" key.
  if (!pad.empty()) out += ",\"pad\":[" + pad + "]";
  if (!pieces.empty()) out += ",\"pieces\":{" + pieces + "}";
  return out + "}";
}

// With pieces of 16 bytes, a needs 6 bytes of padding after its 10, and c needs 11 after its 5.
// That makes a stream of 32 bytes, which is why the table below has two digests.
const std::string kAbcFiles = R"({"name":"a","size":10},{"name":"b","size":0},{"name":"c","size":5})";
const std::string kAbcPieces = "\"size\":16,\"digests\":[\"" + Digest(20, 1) + "\",\"" + Digest(20, 2) + "\"]";

// The destructor deletes the metafile even when a failed ASSERT returns early from the test.
struct Handle {
  Handle() : mf(MetaFile_Create()) {}
  ~Handle() { MetaFile_Delete(&mf); }
  void* mf;
};

// Both codes start at -1, so a code the parser left unset cannot pass for the 0 that means
// success.
std::pair<int, int> Read(void* mf, const std::string& doc) {
  int code = -1, codeEx = -1;
  base::internal::MetaFile_ReadDocument(mf, doc.data(), doc.size(), &code, &codeEx);
  return {code, codeEx};
}

// Reads values through the dump, such as errorCount. The start value -99 tells a missing key from
// a real 0 or -1.
int64_t DumpInt(void* mf, const char* key) {
  void* dump = Dictionary_Create();
  MetaFile_Dump(mf, dump);
  int64_t value = -99;
  Dictionary_GetInt64ByKey(dump, key, &value);
  Dictionary_Release(&dump);
  return value;
}

// The pair has the same order as the one from Read, so direct reads and loads compare with the
// same expected values.
std::pair<int, int> LastError(void* mf) {
  return {static_cast<int>(DumpInt(mf, "errorCode")), static_cast<int>(DumpInt(mf, "errorCodeEx"))};
}

// A true result means that the load was accepted and has ended, not that it succeeded; callers
// look at LastError for that. False covers a refused start as well as a failed wait.
bool LoadAndWait(void* mf, const std::string& url, bool requireSignature = false) {
  if (!MetaFile_Load(mf, url.c_str(), requireSignature)) return false;
  return web_rig::PumpUntil([&] { return !MetaFile_IsAlive(mf); });
}

TEST(MetaFileTest, TheAbcLayoutAndItsMissingRange) {
  Handle h;
  ASSERT_EQ(Read(h.mf, Doc(kAbcFiles, R"({"offset":10,"size":6},{"offset":21,"size":11})", kAbcPieces)),
            std::make_pair(0, 0));
  const base::FileList& files = MetaFile_GetFileList(h.mf);
  ASSERT_EQ(files.size(), 3u);
  // The start of a file is the end of the previous one with its padding: 0 + 10 + 6 = 16 for b,
  // and 16 + 0 + 0 = 16 for c, whose padding then runs from 21 to 31.
  const int64_t offsets[] = {0, 16, 16}, pads[] = {6, 0, 11};
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(files.Members()[i].offset, offsets[i]) << i;
    EXPECT_EQ(files.Members()[i].pad, pads[i]) << i;
  }
  EXPECT_EQ(files.TotalLength(), 15);
  EXPECT_EQ(files.TotalPadding(), 17);
  EXPECT_EQ(DumpInt(h.mf, "totalLength"), 15);
  // Piece 0 covers bytes 0 to 15 and loses 6 to padding; piece 1 covers 16 to 31 and loses 11.
  EXPECT_EQ(MetFile_GetUnpaddedPieceLength(h.mf, 0), 10);
  EXPECT_EQ(MetFile_GetUnpaddedPieceLength(h.mf, 1), 5);
  // Offsets: b is empty, so stream byte 16 is c's; padding belongs to its file.
  const std::pair<int64_t, const char*> spans[] = {{0, "a"}, {15, "a"}, {16, "c"}, {31, "c"}};
  for (const auto& [at, name] : spans) {
    ASSERT_NE(files.FindByOffset(at), files.end()) << at;
    EXPECT_EQ(files.FindByOffset(at)->name, name) << at;
  }
  // The stream has 15 + 17 = 32 bytes, so 31 is the last offset that belongs to a file.
  EXPECT_EQ(files.FindByOffset(32), files.end());
  EXPECT_EQ(files.FindByOffset(-1), files.end());
  EXPECT_EQ(files.FindByName("C")->name, "c");
  EXPECT_EQ(files.FindByName("d"), files.end());
  EXPECT_STREQ(MetaFile_GetId(h.mf), "v1");

  // c has no range after its start.
  EXPECT_EQ(Read(h.mf, Doc(kAbcFiles, R"({"offset":10,"size":6})", kAbcPieces)),
            std::make_pair(core::web_error::kInvalidContent, 0));
  // The handle held three files and two pieces from the first read, so this also shows that a
  // refused document clears the earlier contents.
  EXPECT_TRUE(MetaFile_GetFileList(h.mf).empty());
  EXPECT_EQ(MetaFile_GetPieceList(h.mf).count, 0);
}

TEST(MetaFileTest, ValuesAreReadByTheTable) {
  Handle h;
  // No pieces: the defaults. Keys in any case, numbers as strings, an id cut
  // to 133 characters, an index repeated after another.
  const std::string id(200, 'i');
  ASSERT_EQ(Read(h.mf, R"({"files":[]})"), std::make_pair(0, 0));
  // The reference is kept across the next read, and the later check of its count sees the values
  // of the new document.
  const base::PieceList& pieces = MetaFile_GetPieceList(h.mf);
  EXPECT_EQ(pieces.piece_size, 4194304);
  EXPECT_EQ(pieces.algorithm, "SHA1");
  EXPECT_TRUE(pieces.hash_padding);
  EXPECT_EQ(pieces.count, 0);
  EXPECT_EQ(MetaFile_GetId(h.mf), nullptr);
  // The sizes 4 + 2 + 1 fit in one piece of the default size, so one digest is enough. The lists
  // under "files2" and "unknown" must add no files, and the name inside "extra" must not replace
  // x.
  const std::string doc = "{\"ID\":\"" + id + R"(","Files":[{"NAME":"x","Size":"4","attr":"260abc","mtime":"12.5s",)" +
                          R"("pad":"junk","link":"t","extra":{"name":"no"}},{"name":"y","size":2},)" +
                          R"({"name":"z","size":1}],"files2":[{"name":"w"}],"unknown":{"files":[{"name":"v"}]},)" +
                          "\"pieces\":{\"digests\":[\"" + Digest(20, 3) + "\"]}}";
  ASSERT_EQ(Read(h.mf, doc), std::make_pair(0, 0));
  EXPECT_EQ(std::string(MetaFile_GetId(h.mf)), id.substr(0, 133));
  EXPECT_EQ(pieces.count, 1);
  const auto& m = MetaFile_GetFileList(h.mf).Members();
  ASSERT_EQ(m.size(), 3u);
  EXPECT_EQ(m[0].name, "x");
  EXPECT_EQ(m[0].size, 4);
  EXPECT_EQ(m[0].pad, 0);  // not a number: the field keeps its value
  // Reading stops at the first character that is not a digit, giving 260, of which the low eight
  // bits are kept: 260 - 256 = 4.
  EXPECT_EQ(m[0].attr, 260 & 0xFF);
  EXPECT_TRUE(m[0].has_attr);
  // The flag tells a file without an attribute from one whose attribute is 0.
  EXPECT_FALSE(m[1].has_attr);
  EXPECT_DOUBLE_EQ(m[0].mtime, 12.5);
  EXPECT_EQ(m[0].link, "t");

  // Object members gathered by index: 0, 1, 0 are three members.
  ASSERT_EQ(Read(h.mf, R"({"files":{"0":{"name":"p"},"1":{"name":"q"},"0 ":{"name":"skip"},"-1":{"name":"neg"}})"
                       R"(,"pieces":{"hashPadding":"TRUE","algorithm":"sha256","size":8}})"),
            std::make_pair(0, 0));
  // The keys "0 " and "-1" do not count as indexes, so their members are dropped and p and q
  // remain.
  ASSERT_EQ(MetaFile_GetFileList(h.mf).size(), 2u);
  EXPECT_EQ(MetaFile_GetPieceList(h.mf).piece_size, 8);
  EXPECT_TRUE(MetaFile_GetPieceList(h.mf).hash_padding);
  ASSERT_EQ(Read(h.mf, R"({"files":[{"name":"p"},{"name":"q"}],"pieces":{"hashPadding":"yes"}})"), std::make_pair(0, 0));
  // The default is true, so this shows that a string other than "true" sets the field to false and
  // does not leave it alone.
  EXPECT_FALSE(MetaFile_GetPieceList(h.mf).hash_padding);
  for (const bool literal : {false, true}) {
    ASSERT_EQ(Read(h.mf, std::string(R"({"pieces":{"hashPadding":)") + (literal ? "true" : "false") + "}}"),
              std::make_pair(0, 0));
    EXPECT_EQ(MetaFile_GetPieceList(h.mf).hash_padding, literal);
  }
  const std::string repeated = R"({"files":{"0":{"name":"p"},"1":{"name":"q"},"0":{"name":"r"}}})";
  ASSERT_EQ(Read(h.mf, repeated), std::make_pair(0, 0));
  // The second "0" comes after "1" and appends r as a third member; it does not overwrite p.
  ASSERT_EQ(MetaFile_GetFileList(h.mf).size(), 3u);
  EXPECT_EQ(MetaFile_GetFileList(h.mf).Members()[2].name, "r");
}

TEST(MetaFileTest, OwnPadsWithoutAPadList) {
  Handle h;
  const std::string pieces = "\"size\":16,\"digests\":[\"" + Digest(20, 1) + "\",\"" + Digest(20, 2) + "\"]";
  ASSERT_EQ(Read(h.mf, Doc(R"({"name":"a","size":10,"pad":6},{"name":"b","size":0,"pad":3},{"name":"c","size":5})", "",
                           pieces)),
            std::make_pair(0, 0));
  const auto& m = MetaFile_GetFileList(h.mf).Members();
  // Here a ends at 10 + 6 = 16. The empty b moves the stream on by its own 3 bytes of padding, so
  // c starts at 19 and ends at 24.
  EXPECT_EQ(m[1].offset, 16);
  EXPECT_EQ(m[1].pad, 3);  // kept as given without a list
  EXPECT_EQ(m[2].offset, 19);
  EXPECT_EQ(m[2].pad, 0);
  EXPECT_EQ(MetaFile_GetFileList(h.mf).TotalPadding(), 9);
  // No list: the files' own pads come off, and so does the stream's short end.
  EXPECT_EQ(MetFile_GetUnpaddedPieceLength(h.mf, 0), 10);
  // Piece 1 spans bytes 16 to 31: 16 less the 3 padding bytes of b and less the 8 bytes past the
  // end at 24 leaves 5.
  EXPECT_EQ(MetFile_GetUnpaddedPieceLength(h.mf, 1), 5);
}

TEST(MetaFileTest, DigestsOfTheWrongLengthStopTheRead) {
  Handle h;
  // No algorithm is named, so SHA1 applies. The first case has a good digest before the bad one,
  // and the count must still come out as 0.
  const std::string cases[] = {
      "\"digests\":[\"" + Digest(20, 1) + "\",\"" + Digest(32, 2) + "\"]",
      "\"digests\":[\"" + Digest(20, 1) + "\",\"\"]",
      "\"digests\":[\"\"]",
      "\"digests\":[\"!!!!\"]",
  };
  for (const std::string& pieces : cases) {
    // A bad digest gives kJSON with an extra code, which sets it apart from the kInvalidContent of
    // a layout that does not add up.
    EXPECT_EQ(Read(h.mf, Doc("", "", pieces)), std::make_pair(core::web_error::kJSON, kMetaFileErrorDigest)) << pieces;
    EXPECT_EQ(MetaFile_GetPieceList(h.mf).count, 0);
  }
}

TEST(MetaFileTest, HostileDocumentsGiveTheirCode) {
  const std::string d20 = Digest(20, 7);
  // One digest covers 16 bytes, so the cases below with a size of 1 fit the table and fail for the
  // reason they are meant to show.
  const std::string one = "\"size\":16,\"digests\":[\"" + d20 + "\"]";
  struct Case {
    std::string doc;
    int code;
  };
  const int bad = core::web_error::kInvalidContent;
  std::vector<Case> cases;
  for (const char* name : {"", "a//b", "/abs", "\\\\abs", "a/./b", "../x", "a/..", "a/", ".", "x\\u0000y", "a\\\\..\\\\b"})
    cases.push_back({Doc(std::string("{\"name\":\"") + name + "\",\"size\":1}", "", one), bad});
  // A name given twice, whatever the entries hold; also once with a
  // backslash, which the load turns into a slash.
  cases.push_back({Doc(R"({"name":"dup.txt","size":1},{"name":"dup.txt","size":1})", "", one), bad});
  cases.push_back({Doc(R"({"name":"d/dup.txt","size":1},{"name":"d\\dup.txt","size":0})", "", one), bad});
  cases.push_back({Doc(R"({"name":"a","size":-1})", "", one), bad});
  cases.push_back({Doc(R"({"name":"a","size":1,"pad":-1})", "", one), bad});
  // The number is above the int64 maximum of 9223372036854775807, so it cannot be held as a size.
  cases.push_back({Doc(R"({"name":"a","size":99999999999999999999})", "", one), bad});
  // Either size fits in 64 bits, but their sum does not; the running offset must not wrap to a
  // negative value.
  cases.push_back({Doc(R"({"name":"a","size":9223372036854775807},{"name":"b","size":9})", "", one), bad});
  cases.push_back({Doc(R"({"name":"a","size":1})", "", "\"size\":0,\"digests\":[\"" + d20 + "\"]"), bad});
  cases.push_back({Doc(R"({"name":"a","size":1})", "", "\"size\":2147483647,\"digests\":[\"" + d20 + "\"]"), bad});
  // 4294967312 is 2^32 + 16, so cutting it to 32 bits would give 16, a piece size this table would
  // accept.
  cases.push_back({Doc(R"({"name":"a","size":1})", "", "\"size\":4294967312,\"digests\":[\"" + d20 + "\"]"), bad});
  cases.push_back({Doc(R"({"name":"a","size":17})", "", one), bad});  // a short table
  // One digest of 20 bytes under SHA256 is refused as invalid content, not with the digest code
  // that empty or unequal digests give in the test above.
  cases.push_back({Doc(R"({"name":"a","size":1})", "", "\"size\":16,\"algorithm\":\"SHA256\",\"digests\":[\"" + d20 + "\"]"), bad});
  cases.push_back({Doc(R"({"name":"a","size":1})", "", "\"size\":16,\"algorithm\":\"ROT13\",\"digests\":[\"" + d20 + "\"]"), bad});
  // The ranges cover bytes 1 to 4 and 3 to 6, so they overlap at 3 and 4.
  cases.push_back({Doc(R"({"name":"a","size":1})", R"({"offset":1,"size":4},{"offset":3,"size":4})", one), bad});
  cases.push_back({Doc(R"({"name":"a","size":1})", R"({"offset":1,"size":-4})", one), bad});
  // The size is 2^32, which would turn into 0 if it were cut to 32 bits.
  cases.push_back({Doc(R"({"name":"a","size":1})", R"({"offset":1,"size":4294967296})", one), bad});
  const std::string whole = Doc(R"({"name":"a","size":1})", "", one);
  // The longest cut lacks just the closing brace. By then the files and pieces have been seen in
  // full, yet the lists must be empty.
  for (size_t cut : {size_t{1}, whole.size() / 2, whole.size() - 1})
    cases.push_back({whole.substr(0, cut), core::web_error::kJSON});
  // One handle takes the whole table of cases, and the good documents after the loop show that the
  // refusals leave it usable.
  Handle h;
  for (const Case& c : cases) {
    EXPECT_EQ(Read(h.mf, c.doc).first, c.code) << c.doc;
    EXPECT_TRUE(MetaFile_GetFileList(h.mf).empty()) << c.doc;
    EXPECT_EQ(MetaFile_GetPieceList(h.mf).count, 0) << c.doc;
  }
  // Names that differ in case only are two files.
  ASSERT_EQ(Read(h.mf, Doc(R"({"name":"Dup.txt","size":1},{"name":"dup.txt","size":0})", "", one)).first, 0);
  EXPECT_EQ(MetaFile_GetFileList(h.mf).size(), 2u);
  // Backslashes become slashes; the names below the root stay.
  ASSERT_EQ(Read(h.mf, Doc(R"({"name":"dir\\sub\\f.txt","size":1},{"name":"..x/y.","size":0})", "", one)).first, 0);
  // The JSON escapes give dir\sub\f.txt before the slashes are turned. The second name passes
  // because "..x" and "y." are ordinary parts; it is the exact parts "." and ".." that are
  // refused.
  EXPECT_EQ(MetaFile_GetFileList(h.mf).Members()[0].name, "dir/sub/f.txt");
  EXPECT_NE(MetaFile_GetFileList(h.mf).FindByName("DIR/sub/F.txt"), MetaFile_GetFileList(h.mf).end());
}

TEST(MetaFileTest, PieceArithmetic) {
  // Index arithmetic depends on the piece size and the count alone, so the count is set by hand
  // and no digests are added.
  base::PieceList pieces;
  pieces.count = 3;
  struct Case {
    int64_t offset, length;
    bool clamp;
    std::pair<int64_t, int64_t> range;
  };
  // Without the clamp an index may lie past the table: the offset 5 * 4194304 gives 5 although
  // there are three pieces. With it both ends are brought into 0 to count - 1, so 5 becomes 2 and
  // the negative start becomes 0.
  const Case cases[] = {
      {0, 4194304, false, {0, 1}},  // the end is offset + length
      {0, 4194303, false, {0, 0}},
      {4194304 * 5LL, 10, false, {5, 5}},
      {4194304 * 5LL, 10, true, {2, 2}},
      {-4194304, 10, true, {0, 0}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(pieces.GetIndexRangeByOffset(c.offset, c.length, c.clamp), c.range) << c.offset << "+" << c.length;
  EXPECT_EQ(pieces.GetStartOffset(2), 2 * 4194304LL);
  // The end offset is the last byte of the piece, not the first one after it.
  EXPECT_EQ(pieces.GetEndOffset(2), 3 * 4194304LL - 1);
  // A piece size of 0 gives index 0 instead of a division by zero; with 16 the result is 100 / 16
  // = 6.
  EXPECT_EQ(base::PieceList::GetIndexByOffset(100, 0), 0);
  EXPECT_EQ(base::PieceList::GetIndexByOffset(100, 16), 6);
  pieces.piece_size = 0;
  EXPECT_EQ(pieces.GetIndexRangeByOffset(50, 5, false), std::make_pair(int64_t{0}, int64_t{0}));
  EXPECT_EQ(pieces.GetIndexRangeByOffset(50, 5, true), std::make_pair(int64_t{0}, int64_t{0}));
  pieces.count = 0;
  // An empty table has no valid index to clamp to, so the range is -1 at both ends.
  EXPECT_EQ(pieces.GetIndexRangeByOffset(50, 5, true), std::make_pair(int64_t{-1}, int64_t{-1}));

  base::PieceList table;
  // The rest of each array is zero, so b prints as "02" and 38 zeros, 40 hex digits for 20 bytes.
  const unsigned char a[20] = {1}, b[20] = {2};
  ASSERT_TRUE(table.AddDigest(a, 20));
  ASSERT_TRUE(table.AddDigest(b, 20));
  ASSERT_TRUE(table.AddDigest(a, 20));
  // The table holds digests of 20 bytes by now, and one of another length is refused.
  EXPECT_FALSE(table.AddDigest(a, 19));
  // The digest a is stored at 0 and again at 2; the lookup returns the first.
  EXPECT_EQ(table.GetIndexByDigest(a), 0);
  EXPECT_EQ(table.GetIndexByDigest(b), 1);
  EXPECT_TRUE(table.CompareByIndex(2, a, 20));
  EXPECT_FALSE(table.CompareByIndex(2, a, 19));
  // An index past the table is a plain mismatch here, whereas GetDigestByIndex aborts on one, as
  // the death test below shows.
  EXPECT_FALSE(table.CompareByIndex(3, a, 20));
  EXPECT_EQ(table.GetDigestStringByIndex(1), "02" + std::string(38, '0'));
  unsigned char out[4] = {9, 9, 9, 9};
  // The size argument limits the copy to two bytes, so out[2] must still hold its 9.
  table.GetDigestByIndex(0, out, 2);
  EXPECT_EQ(out[0], 1);
  EXPECT_EQ(out[2], 9);
}

TEST(MetaFileTest, PaddingIntersectCollectsRangesReachingIntoTheWindow) {
  base::Padding padding;
  // [10, 39] reaches across the boundary at 16; [40, 43] lies beyond.
  padding.MemberAddByValue(0, "offset", "10");
  padding.MemberAddByValue(0, "size", "30");
  padding.MemberAddByValue(1, "offset", "40");
  padding.MemberAddByValue(1, "size", "4");
  padding.MemberFlush();
  padding.Finish();
  void* h = PaddingIntersect_Create();
  struct Case {
    int64_t first, last, total;
  };
  // Both ends of a window are inclusive. Window 32 to 47 takes 8 bytes of the first range (32 to
  // 39) and the 4 of the second, 12 in total; window 39 to 40 takes one byte of each.
  for (const Case& c : {Case{0, 15, 6}, Case{16, 31, 16}, Case{32, 47, 12}, Case{44, 60, 0}, Case{39, 40, 2}}) {
    // The reset comes before each build so that a total covers one window and not the ones before
    // it.
    PaddingIntersect_Reset(h);
    PaddingIntersect_Build(h, padding, c.first, c.last);
    EXPECT_EQ(PaddingIntersect_GetTotalSize(h), c.total) << c.first;
  }
  PaddingIntersect_Reset(h);
  PaddingIntersect_Build(h, padding, 32, 47);
  const auto& parts = PaddingIntersect_MembersGet(h);
  ASSERT_EQ(parts.size(), 2u);
  // The first range starts at 10 but its part is cut to the window at 32. The two parts touch at
  // 40 and still stay separate.
  EXPECT_EQ(parts[0].offset, 32);
  EXPECT_EQ(parts[0].size, 8);
  EXPECT_EQ(parts[1].offset, 40);
  PaddingIntersect_Delete(&h);
  EXPECT_EQ(h, nullptr);
}

TEST(MetaFileTest, PrefixLookupsVisitLogarithmicallyManyNames) {
  base::FileList files;
  constexpr int kCount = 100000;
  for (int i = 0; i < kCount; ++i)
    files.MemberAddByValue(i, "name", "Dir" + std::to_string(i % 100) + "/File" + std::to_string(i) + ".dat");
  files.MemberFlush();
  ASSERT_TRUE(files.Finish(base::Padding()));
  struct Case {
    const char* prefix;
    bool found;
  };
  // Folders run from Dir0 to Dir99, so "dir100/" is absent, and the slash in "dir7/" keeps Dir70
  // out. File99999 lies in Dir99 because 99999 % 100 is 99. An empty prefix matches the first name
  // looked at.
  for (const Case& c : {Case{"dir7/", true}, Case{"DIR99/file99999", true}, Case{"dir100/", false},
                        Case{"zzz", false}, Case{"", true}, Case{"Dir5/File5.dat", true}}) {
    // This is a reference to the counter itself, so setting it to 0 makes the next lookup count
    // from the start.
    uint64_t& probes = base::internal::FileList_PrefixProbes();
    probes = 0;
    const auto it = files.FindByNamePrefix(c.prefix);
    // The limit is 2 * 17 + 2 = 36 probes, while a scan of the list could need 100000.
    EXPECT_LE(probes, 2u * 17 + 2) << c.prefix;  // log2(100000) < 17
    ASSERT_EQ(it != files.end(), c.found) << c.prefix;
    if (c.found) {
      // The comparison stops at the length of the prefix; which of several matching names comes
      // back is left open.
      EXPECT_EQ(core::CharCaseTraits<char>::compare(it->name.c_str(), c.prefix, std::strlen(c.prefix)), 0)
          << it->name;
    }
  }
}

TEST(MetaFileDeathTest, IndexesOutsideTheTableAbort) {
  Handle h;
  // The table has two pieces, so 2 is the first index past the end. Each EXPECT_DEATH runs its
  // statement in a child process, and the handle stays intact for the next one.
  ASSERT_EQ(Read(h.mf, Doc(kAbcFiles, R"({"offset":10,"size":6},{"offset":21,"size":11})", kAbcPieces)).first, 0);
  EXPECT_DEATH(MetFile_GetUnpaddedPieceLength(h.mf, 2), "Index out of range \\(2\\)");
  EXPECT_DEATH(MetFile_GetUnpaddedPieceLength(h.mf, -1), "Index out of range");
  unsigned char out[20];
  EXPECT_DEATH(MetaFile_GetPieceList(h.mf).GetDigestByIndex(2, out, sizeof(out)), "index out of bounds");
  EXPECT_DEATH(MetaFile_GetPieceList(h.mf).GetDigestStringByIndex(-1), "index out of bounds");
  int notAMetaFile[32] = {};
  EXPECT_DEATH(MetaFile_IsAlive(notAMetaFile), "Class mismatch pointer");
}

// Loading and saving through the loader.

class MetaFileLoadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The text is kept beside the file so that tests can compute the digest and the size of
    // exactly the bytes they load.
    doc_ = Doc(kAbcFiles, R"({"offset":10,"size":6},{"offset":21,"size":11})", kAbcPieces);
    test_util::WriteFile(dir_.Path("metafile.json"), doc_);
  }
  std::string FileUrl(const std::string& name) { return "file://" + dir_.Path(name); }

  test_util::TempDir dir_{"kl_metafile"};
  std::string doc_;
};

// Records the calls made to the error callback and returns an answer the test can change between
// loads. The context pointer is the Policy itself, so it must live as long as loads or saves can
// fail on the handle.
struct Policy {
  static int Answer(void* handle, void* context, int count, int type, int code, int codeEx, double& resume) {
    auto* self = static_cast<Policy*>(context);
    self->calls.push_back({count, type, code, codeEx});
    self->handle = handle;
    // A time 100 seconds ahead is far enough for the test to tell it from the present with a
    // margin of 50.
    resume = Time_GetCurrent() + 100;
    return self->answer;
  }
  struct Call {
    int count, type, code, codeEx;
    bool operator==(const Call&) const = default;
  };
  std::vector<Call> calls;
  void* handle = nullptr;
  int answer = base::kResponseRetry;
};

TEST_F(MetaFileLoadTest, DigestsLimitsAndTheErrorCallback) {
  content_rig::Server server(dir_.path());
  const std::string sha256 = Hash_QuickString(&kSHA256Interface, doc_.data(), doc_.size());
  for (const std::string& url : {FileUrl("metafile.json"), server.Url("/metafile.json")}) {
    Handle h;
    ASSERT_TRUE(MetaFile_SetDigest(h.mf, sha256.c_str()));
    ASSERT_TRUE(LoadAndWait(h.mf, url));
    EXPECT_TRUE(MetaFile_IsLoadComplete(h.mf)) << url;
    EXPECT_EQ(LastError(h.mf), std::make_pair(0, 0)) << url;
    EXPECT_EQ(MetaFile_GetPieceList(h.mf).count, 2);
    EXPECT_EQ(MetFile_GetUnpaddedPieceLength(h.mf, 1), 5);

    // A mismatch, with no callback: complete, given up, the lists empty.
    std::string wrong = sha256;
    // One hex digit changes while the length and alphabet stay right, so SetDigest accepts the
    // text and the mismatch appears during the load.
    wrong[0] = wrong[0] == '0' ? '1' : '0';
    ASSERT_TRUE(MetaFile_SetDigest(h.mf, wrong.c_str()));
    ASSERT_TRUE(LoadAndWait(h.mf, url));
    EXPECT_TRUE(MetaFile_IsLoadComplete(h.mf));
    EXPECT_EQ(LastError(h.mf).first, core::web_error::kHashFailure) << url;
    EXPECT_EQ(MetaFile_GetPieceList(h.mf).count, 0);
    EXPECT_TRUE(MetaFile_GetFileList(h.mf).empty());
    EXPECT_EQ(MetaFile_GetId(h.mf), nullptr);

    // An empty digest turns the check off, so the wrong one set above cannot hide the size limit
    // tested next. A text of the wrong length is refused.
    EXPECT_TRUE(MetaFile_SetDigest(h.mf, ""));
    EXPECT_FALSE(MetaFile_SetDigest(h.mf, "abc"));
    // The limit is one byte below the size of the document, the smallest excess there can be.
    MetaFile_SetLimitSize(h.mf, static_cast<int32_t>(doc_.size()) - 1);
    ASSERT_TRUE(LoadAndWait(h.mf, url));
    EXPECT_EQ(LastError(h.mf).first, core::web_error::kSizeLimit) << url;
  }

  // The server flips a byte: the digest catches it. The callback answers
  // Retry twice (not complete, the count grows, the resume time moves), then
  // Ignore (complete, count left).
  // (Each phase asks with its own query: the "metafile" cache keeps answers.)
  server.SetRules(R"([{"path":"/metafile.json","flip":3}])");
  Handle h;
  Policy policy;
  MetaFile_SetErrorCallback(h.mf, &policy, Policy::Answer);
  ASSERT_TRUE(MetaFile_SetDigest(h.mf, sha256.c_str()));
  std::string url = server.Url("/metafile.json?flipped");
  // Retry does not start another load by itself: the test asks again, and the count passed to the
  // callback goes from 0 to 1.
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(LoadAndWait(h.mf, url));
    EXPECT_FALSE(MetaFile_IsLoadComplete(h.mf));
    EXPECT_GT(MetaFile_GetResumeTime(h.mf), Time_GetCurrent() + 50);
  }
  policy.answer = base::kResponseIgnore;
  ASSERT_TRUE(LoadAndWait(h.mf, url));
  EXPECT_TRUE(MetaFile_IsLoadComplete(h.mf));
  EXPECT_EQ(MetaFile_GetPieceList(h.mf).count, 0);
  const int kLoad = base::kRequestGet, kHash = core::web_error::kHashFailure;
  EXPECT_EQ(policy.calls, (std::vector<Policy::Call>{{0, kLoad, kHash, 0}, {1, kLoad, kHash, 0}, {2, kLoad, kHash, 0}}));
  EXPECT_EQ(policy.handle, h.mf);
  // The count stays at 2 because the load answered with Ignore added nothing to it.
  EXPECT_EQ(DumpInt(h.mf, "errorCount"), 2);
  // The rule gone, a success counts from zero again.
  server.SetRules("[]");
  url = server.Url("/metafile.json?plain");
  ASSERT_TRUE(LoadAndWait(h.mf, url));
  EXPECT_EQ(LastError(h.mf), std::make_pair(0, 0));
  EXPECT_EQ(DumpInt(h.mf, "errorCount"), 0);
  EXPECT_EQ(MetaFile_GetFileList(h.mf).size(), 3u);

  // A second load while one runs is refused.
  server.SetRules(R"([{"path":"/metafile.json","stall":0.5}])");
  // The stall keeps the load running for half a second, long enough for the second load and the
  // save to be tried while it is alive.
  url = server.Url("/metafile.json?stalled");
  ASSERT_TRUE(MetaFile_Load(h.mf, url.c_str(), false));
  EXPECT_TRUE(MetaFile_IsAlive(h.mf));
  EXPECT_FALSE(MetaFile_Load(h.mf, url.c_str(), false));
  EXPECT_FALSE(MetaFile_Save(h.mf, dir_.Path("x.json").c_str()));
  ASSERT_TRUE(web_rig::PumpUntil([&] { return !MetaFile_IsAlive(h.mf); }));
  // Hostile documents through the whole path give their code.
  server.SetRules("[]");
  test_util::WriteFile(dir_.Path("bad.json"), Doc(R"({"name":"../etc/passwd","size":1})", "", kAbcPieces));
  policy.calls.clear();
  // The digest of the good document is still set and would fail this one with kHashFailure before
  // its names were looked at.
  ASSERT_TRUE(MetaFile_SetDigest(h.mf, ""));
  ASSERT_TRUE(LoadAndWait(h.mf, server.Url("/bad.json")));
  EXPECT_EQ(LastError(h.mf), std::make_pair(core::web_error::kInvalidContent, 0));
  ASSERT_EQ(policy.calls.size(), 1u);
  EXPECT_EQ(policy.calls[0].code, core::web_error::kInvalidContent);
}

TEST_F(MetaFileLoadTest, ABadCopyIsFetchedAgainNotReadFromTheCache) {
  content_rig::Server server(dir_.path());
  // The rule applies once, so the second request gets good bytes.
  server.SetRules(R"([{"path":"/metafile.json","flip":3,"times":1}])");
  Handle h;
  ASSERT_TRUE(MetaFile_SetDigest(h.mf, Hash_QuickString(&kSHA256Interface, doc_.data(), doc_.size()).c_str()));
  // The three loads share one address without a query of its own, which lets the cache answer if
  // it kept a copy.
  const std::string url = server.Url("/metafile.json");
  ASSERT_TRUE(LoadAndWait(h.mf, url));
  EXPECT_EQ(LastError(h.mf).first, core::web_error::kHashFailure);
  ASSERT_TRUE(LoadAndWait(h.mf, url));
  EXPECT_EQ(LastError(h.mf), std::make_pair(0, 0));
  EXPECT_EQ(MetaFile_GetFileList(h.mf).size(), 3u);
  // A good copy is kept: the third load is answered without the server.
  ASSERT_TRUE(LoadAndWait(h.mf, url));
  EXPECT_EQ(LastError(h.mf), std::make_pair(0, 0));
  const std::string log = server.Log();
  // The log has one line per request: the flipped answer and the good one. A third line would mean
  // that the good copy was not kept.
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 2) << log;
}

TEST_F(MetaFileLoadTest, RequiredSignatures) {
  std::string output;
  ASSERT_EQ(content_rig::Produce("documents " + dir_.path() + " --base-url http://127.0.0.1:1 --alias game=v1 --sign",
                                 &output),
            0)
      << output;
  const std::string signedDoc = test_util::ReadFile(dir_.Path("signed/metafile.json"));
  std::string tampered = signedDoc;
  const size_t dot = tampered.find('.');
  // Swapping between A and B guarantees a change and keeps the character within the same alphabet,
  // so the text keeps its form and the signature no longer fits.
  tampered[dot + 5] = tampered[dot + 5] == 'A' ? 'B' : 'A';
  test_util::WriteFile(dir_.Path("tampered.json"), tampered);
  void* key = CertStoreKey_Create();
  ASSERT_TRUE(CertStoreKey_Decode(key, test_util::ReadFile(dir_.Path("signed/key.txt")).c_str()));
  CertStoreInterface* store = CertStoreKey_GetInterfaceHandle(key);
  // The key goes before the loads begin; the store handle taken from it stays in use until its own
  // release at the end.
  Class_Release(&key);
  struct Case {
    const char* file;
    bool require;
    int code;
  };
  // An unsigned document and a changed one give the same code when a signature is required. The
  // last case shows that the unsigned file is good in itself when none is asked for.
  for (const Case& c : {Case{"signed/metafile.json", true, 0}, Case{"metafile.json", true, core::web_error::kJSON},
                        Case{"tampered.json", true, core::web_error::kJSON}, Case{"metafile.json", false, 0}}) {
    Handle h;
    MetaFile_SetCertStoreHandle(h.mf, store);
    ASSERT_TRUE(LoadAndWait(h.mf, FileUrl(c.file), c.require));
    EXPECT_EQ(LastError(h.mf).first, c.code) << c.file;
    EXPECT_EQ(MetaFile_GetFileList(h.mf).size(), c.code == 0 ? 3u : 0u) << c.file;
  }
  CertStoreInterface_Release(&store);
}

TEST_F(MetaFileLoadTest, SavingReplacesTheFileWithTheFetchedBytes) {
  content_rig::Server server(dir_.path());
  Handle h;
  // The fetched bytes have to be kept from the load on, because the save below must reproduce them
  // exactly and not write the document anew from the lists.
  MetaFile_SetKeepOriginal(h.mf, true);
  ASSERT_TRUE(MetaFile_SetHashAlgorithm(h.mf, "SHA256"));
  EXPECT_FALSE(MetaFile_SetHashAlgorithm(h.mf, "SHA999"));
  // Set again after the refused name, so that the load works out a SHA256 digest for the dump.
  ASSERT_TRUE(MetaFile_SetHashAlgorithm(h.mf, "SHA256"));
  ASSERT_TRUE(LoadAndWait(h.mf, server.Url("/metafile.json")));
  // The target holds a longer, older document: it is replaced whole.
  const std::string target = dir_.Path("local/metafile.json");
  mkdir(dir_.Path("local").c_str(), 0755);
  test_util::WriteFile(target, std::string(4096, 'o'));
  // A slow disk: while the save runs, the old file stays whole.
  core::internal::AsyncFile_SetWriteDelay(0.3);
  ASSERT_TRUE(MetaFile_Save(h.mf, target.c_str()));
  EXPECT_TRUE(MetaFile_IsAlive(h.mf));
  // The new bytes do not go straight into the target, so a reader in the meantime finds the old
  // document and not half of each.
  EXPECT_EQ(test_util::ReadFile(target), std::string(4096, 'o'));
  ASSERT_TRUE(web_rig::PumpUntil([&] { return !MetaFile_IsAlive(h.mf); }));
  // The delay is global to the process and would slow the writes of later saves.
  core::internal::AsyncFile_SetWriteDelay(0);
  EXPECT_TRUE(MetaFile_IsSaveComplete(h.mf));
  std::string output;
  EXPECT_EQ(test_util::RunCommand("cmp " + dir_.Path("metafile.json") + " " + target, &output), 0) << output;
  // No ".saving" file may be left beside the target once the save has ended.
  EXPECT_EQ(test_util::FilesEndingWith(dir_.Path("local"), ".saving").size(), 0u);
  void* dump = Dictionary_Create();
  MetaFile_Dump(h.mf, dump);
  const char* text = nullptr;
  ASSERT_TRUE(Dictionary_GetStringPtrByKey(dump, "digest", &text));
  // The pointer refers to text held by the dump, so it is copied before the dump is released.
  const std::string digest = text;
  Dictionary_Release(&dump);
  const std::string python = test_util::Shell(std::string(test_util::kPython) +
                                              " -c 'import hashlib,sys; print(hashlib.sha256(open(sys.argv[1],\"rb\")"
                                              ".read()).hexdigest())' " + target);
  EXPECT_EQ(digest + "\n", python);

  // A save that cannot open its file: 964 through the callback (type 3);
  // Ignore completes it. An empty path completes at once.
  Policy policy;
  policy.answer = base::kResponseIgnore;
  MetaFile_SetErrorCallback(h.mf, &policy, Policy::Answer);
  // metafile.json is a regular file and not a folder, so a path below it cannot be opened.
  ASSERT_TRUE(MetaFile_Save(h.mf, dir_.Path("metafile.json/m.json").c_str()));
  ASSERT_TRUE(web_rig::PumpUntil([&] { return !MetaFile_IsAlive(h.mf); }));
  ASSERT_EQ(policy.calls.size(), 1u);
  EXPECT_EQ(policy.calls[0].type, base::kRequestPut);
  EXPECT_EQ(policy.calls[0].code, core::web_error::kOS);
  EXPECT_TRUE(MetaFile_IsSaveComplete(h.mf));
  EXPECT_EQ(MetaFile_GetFileList(h.mf).size(), 3u);  // a failed save leaves the lists
  ASSERT_TRUE(MetaFile_Save(h.mf, ""));
  EXPECT_TRUE(MetaFile_IsSaveComplete(h.mf));
}

// The repository thread: its own queue, on which the load completes, the
// lists are built and the error callback runs.
struct Worker {
  static void* Run(void* data) {
    auto* self = static_cast<Worker*>(data);
    // Giving the metafile this thread's own queue makes its completion and its error callback run
    // here and not on the main thread.
    EventQueue* queue = Thread_GetEventQueue(Thread_GetCurrentId());
    void* mf = MetaFile_Create();
    MetaFile_SetEventQueue(mf, queue);
    MetaFile_SetErrorCallback(mf, self, Failed);
    // The same handle takes the good document first, so the bad one must bring the piece count
    // from 2 back to 0.
    for (const std::string& url : {self->good, self->bad}) {
      MetaFile_Load(mf, url.c_str(), false);
      // The load completes on this thread's queue, so the loop has to keep ticking until the
      // handle is no longer alive.
      while (MetaFile_IsAlive(mf)) {
        Thread_Wait(5);
        Thread_Tick();
      }
      self->pieces.push_back(MetaFile_GetPieceList(mf).count);
    }
    MetaFile_Delete(&mf);
    EventQueue_Release(&queue);
    // Set last, after the results are stored and the metafile is deleted, because the test waits
    // on this flag.
    self->done = true;
    return nullptr;
  }
  static int Failed(void*, void* context, int, int, int code, int, double&) {
    auto* self = static_cast<Worker*>(context);
    self->failed_here = Thread_GetCurrentId() == self->thread_id.load();
    self->code = code;
    return base::kResponseIgnore;
  }
  std::string good, bad;
  // Atomic because the starting thread stores it while Run may already be under way and the
  // callback reads it.
  std::atomic<int32_t> thread_id{0};
  std::atomic<bool> done{false};
  // A plain vector is enough: the worker fills it, and the test reads it after the join.
  std::vector<int32_t> pieces;
  bool failed_here = false;
  int code = 0;
};

TEST_F(MetaFileLoadTest, ALoadOnTheRepositoryThreadCompletesThere) {
  // The two digests cover 2 * 16 = 32 bytes, while a file of 99 bytes needs seven pieces, so the
  // document is refused.
  test_util::WriteFile(dir_.Path("short.json"), Doc(R"({"name":"a","size":99})", "", kAbcPieces));
  Worker worker;
  worker.good = FileUrl("metafile.json");
  worker.bad = FileUrl("short.json");
  Thread* thread = nullptr;
  ASSERT_TRUE(Thread_Begin(&thread, &worker, Worker::Run));
  worker.thread_id = Thread_GetId(thread);
  // The main thread goes on pumping its own events while the worker runs, and joins once the flag
  // is set.
  ASSERT_TRUE(web_rig::PumpUntil([&] { return worker.done.load(); }));
  ASSERT_TRUE(Thread_Join(10000, &thread));
  EXPECT_EQ(worker.pieces, (std::vector<int32_t>{2, 0}));
  EXPECT_TRUE(worker.failed_here);
  EXPECT_EQ(worker.code, core::web_error::kInvalidContent);
  for (int i = 0; i < 5; ++i) EventQueue_Flush(nullptr);
}

}  // namespace
