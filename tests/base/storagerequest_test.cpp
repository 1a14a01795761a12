// The storage request: the segment map of pieces over files and padding
// (checked against the producer's layouts), the padded and unpadded
// layouts, the piece header, inflation, decryption of the producer's
// objects, and the limits that keep a request inside 32 bits.

#include "base/storagerequest.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <filesystem>
#include <fstream>

#include "base/metafile.h"
#include "tests/base/content_rig.h"
#include "tests/base/storage_rig.h"

namespace {

// The tests build small metafiles in memory, attach requests to them and check the request's
// member list, flags and buffer after each transformation. Fill puts bytes and flags into a
// request, and a transformation such as PadDeflate, HeaderRemove, GZipInflate or AESDecrypt then
// rewrites the buffer in place and updates the flags to describe its new form. The flags are
// therefore checked together with the bytes. The last two tests take their input from producer
// scripts, so the request code is compared with an independent implementation.
const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new web_rig::Environment);

using storage_rig::B64;
using storage_rig::MetaFile;
using storage_rig::Request;
namespace flag = base::storage_flag;

// Each digest is 20 bytes, the length of a SHA-1, all equal to the index plus one. They are
// distinct but match no data, which is enough for tests that look at layout and buffer forms.
std::string Digests(int count) {
  std::string out;
  for (int i = 0; i < count; ++i) out += std::string(i ? "," : "") + "\"" + B64(std::string(20, char(i + 1))) + "\"";
  return out;
}

// a (10 bytes), b (empty), c (5 bytes), pieces of 16: padding 10-15 and 21-31.
const std::string kAbcList = R"({"id":"v1","files":[{"name":"a","size":10},{"name":"b","size":0},)"
                             R"({"name":"c","size":5}],"pad":[{"offset":10,"size":6},{"offset":21,"size":11}],)"
                             R"("pieces":{"size":16,"digests":[)" + Digests(2) + "]}}";
// The same stream with each file carrying its own pad.
const std::string kAbcFiles = R"({"id":"v1","files":[{"name":"a","size":10,"pad":6},{"name":"b","size":0},)"
                              R"({"name":"c","size":5,"pad":11}],"pieces":{"size":16,"digests":[)" +
                              Digests(2) + "]}}";

// The padded and unpadded fields are where a member starts in the two buffer layouts, while
// file_offset counts from the start of its own file. For pieces 0 and 1 together, c starts at 16
// when padded and at 10 once a's 6 padding bytes are gone.
struct Expect {
  const char* name;
  int32_t length, pad, padded, unpadded;
  int64_t file_offset;
};

void ExpectMembers(void* request, const std::vector<Expect>& expected) {
  const auto& members = StorageRequest_MembersGet(request);
  // The size is asserted first so the loop cannot index past either list. A fatal failure here
  // leaves only this helper, and the calling test goes on.
  ASSERT_EQ(members.size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(members[i].file->name, expected[i].name);
    EXPECT_EQ(members[i].length, expected[i].length);
    EXPECT_EQ(members[i].pad, expected[i].pad);
    EXPECT_EQ(members[i].padded_position, expected[i].padded);
    EXPECT_EQ(members[i].unpadded_position, expected[i].unpadded);
    EXPECT_EQ(members[i].file_offset, expected[i].file_offset);
  }
}

TEST(StorageRequest, SegmentMapOfEitherPaddingForm) {
  for (const std::string* doc : {&kAbcList, &kAbcFiles}) {
    MetaFile mf(*doc);
    ASSERT_EQ(mf.code, 0);
    Request p0(mf.handle, {0}), p1(mf.handle, {1}), both(mf.handle, {0, 1});
    ExpectMembers(p0.handle, {{"a", 10, 6, 0, 0, 0}});
    // b lies at 16 but the piece starts in c's span: b gets no member.
    ExpectMembers(p1.handle, {{"c", 5, 11, 0, 0, 0}});
    // Positions run on across the pieces of a request: c is at 0 when piece 1 is asked for alone,
    // but at 16 behind piece 0.
    ExpectMembers(both.handle, {{"a", 10, 6, 0, 0, 0}, {"c", 5, 11, 16, 10, 0}});
    const auto& m = StorageRequest_MembersGet(both.handle);
    EXPECT_TRUE(m[0].first_of_piece && m[0].last_of_piece && m[0].last_of_file);
    EXPECT_TRUE(m[1].first_of_piece && m[1].last_of_piece && m[1].last_of_file);
    EXPECT_EQ(StorageRequest_GetPieceBytes(both.handle), 32);
    EXPECT_EQ(StorageRequest_GetIndexStart(both.handle), 0);
    // Adding a piece again changes nothing; one past the table adds nothing.
    EXPECT_TRUE(StorageRequest_IndexAdd(both.handle, 1));
    EXPECT_EQ(StorageRequest_MembersGet(both.handle).size(), 2u);
    // The metafile has pieces 0 and 1, so index 2 is the first one outside it.
    EXPECT_FALSE(StorageRequest_IndexAdd(both.handle, 2));
  }
}

TEST(StorageRequest, PadDeflateAndInflateRoundTrip) {
  MetaFile mf(kAbcList);
  Request r(mf.handle, {0, 1});
  std::string padded = "AAAAAAAAAA" + std::string(6, '\0') + "CCCCC" + std::string(11, '\0');
  // Stale bytes past the data must not survive the packing.
  r.Fill(padded + "zzzz", flag::kPad);
  // Fill was given 36 bytes, and the content length is cut back to the two pieces so that the four
  // z bytes count as leftovers.
  StorageRequest_SetContentLength(r.handle, 32);
  // Both padding ranges, 10-15 and 21-31, are dirtied, so the later checks cannot pass merely
  // because the buffer already held zeros there.
  std::memset(StorageRequest_Data(r.handle) + 10, 'x', 6);
  std::memset(StorageRequest_Data(r.handle) + 21, 'y', 11);
  EXPECT_EQ(StorageRequest_PadDeflate(r.handle), 0);
  EXPECT_FALSE(StorageRequest_HasFlag(r.handle, flag::kPad));
  EXPECT_EQ(r.Bytes(), "AAAAAAAAAACCCCC");
  // Packing moves c from 16 to 10 and ends the data at 15. The 17 bytes up to 32 must be cleared,
  // or old data would remain behind the shorter content.
  EXPECT_EQ(std::string(reinterpret_cast<char*>(StorageRequest_Data(r.handle)) + 15, 17), std::string(17, '\0'));
  EXPECT_EQ(StorageRequest_PadDeflate(r.handle), 0);  // already unpadded: nothing
  EXPECT_EQ(r.Bytes(), "AAAAAAAAAACCCCC");
  // Inflating moves c back to 16 and writes zeros as padding, so the x and y bytes from above must
  // not return.
  EXPECT_EQ(StorageRequest_PadInflate(r.handle), 0);
  EXPECT_TRUE(StorageRequest_HasFlag(r.handle, flag::kPad));
  EXPECT_EQ(r.Bytes(), padded);
}

TEST(StorageRequest, PieceHeaderForms) {
  MetaFile mf(kAbcList);
  struct Case {
    std::string bytes;
    bool found;
    int flags;
    int length;  // contentLength after
  } cases[] = {
      {std::string("\x6e\x2b\x3b\x61\x00\x02", 6) + "body", true, 2, 4},
      {std::string("\x6e\x2b\x3b\x61\x09\x06\x00\x00\x01\x02\x03", 11) + "delta", true, 6, 5},
      {std::string("\x6e\x2b\x3b\x62\x00\x02", 6) + "body", false, 1, 10},
      // Shorter than its header: taken as having none.
      {std::string("\x6e\x2b\x3b\x61\x00", 5), false, 1, 5},
      {std::string("\x6e\x2b\x3b\x61\x00\x04\x00\x00", 8), false, 1, 8},
  };
  // A header that is found is cut off the front: 10 bytes less a 6-byte header leave 4, and 16
  // less an 11-byte header leave 5. The sixth byte holds the flags, and it replaces the request's
  // flags instead of adding to them, so the first case ends with 2 and not 3. When no header is
  // recognised, the bytes, the length and the filled flag 1 all stay.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bytes.size());
    Request r(mf.handle, {0});
    r.Fill(c.bytes, flag::kPad);
    EXPECT_EQ(StorageRequest_HeaderRemove(r.handle), c.found);
    EXPECT_EQ(StorageRequest_GetFlags(r.handle), c.flags);
    EXPECT_EQ(StorageRequest_GetContentLength(r.handle), c.length);
    if (c.found) {
      EXPECT_EQ(r.Bytes(), c.bytes.substr(c.bytes.size() - static_cast<size_t>(c.length)));
    }
  }
}

// windowBits picks the wrapper: 15 gives a zlib stream, and 31, which is 15 + 16, gives a gzip
// stream. The 256 spare bytes leave room for the wrapper and for tiny inputs that grow, so one
// deflate call with Z_FINISH completes the stream.
std::string Compress(const std::string& plain, int windowBits) {
  z_stream z{};
  deflateInit2(&z, 9, Z_DEFLATED, windowBits, 8, Z_DEFAULT_STRATEGY);
  std::string out(plain.size() + 256, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(plain.data()));
  z.avail_in = static_cast<uInt>(plain.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

TEST(StorageRequest, InflatesZlibAndGzipAndReportsDamage) {
  MetaFile mf(kAbcList);
  const std::string plain = "AAAAAAAAAA" + std::string(6, '\0');
  // One flag stands for both wrappers, so the inflation has to recognise from the stream which of
  // them it was given.
  for (int bits : {15, 31}) {
    Request r(mf.handle, {0});
    r.Fill(Compress(plain, bits), flag::kPad | flag::kGzip);
    EXPECT_EQ(StorageRequest_GZipInflate(r.handle), 0) << bits;
    EXPECT_FALSE(StorageRequest_HasFlag(r.handle, flag::kGzip));
    EXPECT_EQ(r.Bytes(), plain);
  }
  Request bad(mf.handle, {0});
  std::string damaged = Compress(plain, 31);
  // Half a gzip stream has neither all its data nor its trailer, so inflation cannot reach the end
  // of the stream.
  damaged.resize(damaged.size() / 2);
  bad.Fill(damaged, flag::kGzip);
  EXPECT_NE(StorageRequest_GZipInflate(bad.handle), 0);
  // After a failure the flag stays set, so the request does not pass for one holding plain bytes.
  EXPECT_TRUE(StorageRequest_HasFlag(bad.handle, flag::kGzip));
  // A stream inflating past the room of the buffer is refused.
  Request big(mf.handle, {0});
  // Repeated bytes compress to very little, so the input itself is small and only the 100000 bytes
  // of output exceed what a 16-byte piece needs.
  big.Fill(Compress(std::string(100000, 'x'), 15), flag::kGzip);
  EXPECT_NE(StorageRequest_GZipInflate(big.handle), 0);
}

TEST(StorageRequest, CompareIsByteExactOnNames) {
  MetaFile a(kAbcList);
  std::string upper = kAbcList;
  // Only the case of one file name changes. Sizes, padding and digests stay equal, so nothing but
  // the name can make the comparison fail.
  upper.replace(upper.find("\"a\""), 3, "\"A\"");
  MetaFile b(upper);
  Request ra(a.handle, {0}), rb(b.handle, {0}), ra2(a.handle, {0}), r1(a.handle, {1});
  // Two separately built requests for the same piece are equal, so the comparison goes by content
  // and not by handle.
  EXPECT_TRUE(StorageRequest_Compare(ra.handle, ra2.handle));
  EXPECT_FALSE(StorageRequest_Compare(ra.handle, rb.handle));
  EXPECT_FALSE(StorageRequest_Compare(ra.handle, r1.handle));
}

TEST(StorageRequest, RequestsBeyondThirtyTwoBitsAreRefused) {
  // 40 pieces of 64 MiB: the 32nd would take the buffer past INT32_MAX.
  const std::string doc = R"({"id":"big","files":[{"name":"f","size":2684354560}],"pieces":{"size":67108864,"digests":[)" +
                          Digests(40) + "]}}";
  MetaFile mf(doc);
  ASSERT_EQ(mf.code, 0);
  void* r = StorageRequest_Create();
  StorageRequest_SetMetaFileHandle(r, mf.handle);
  int added = 0;
  while (added < 40 && StorageRequest_IndexAdd(r, added)) ++added;
  // 32 pieces of 67108864 bytes make 2147483648, one more than INT32_MAX, while 31 make 2080374784
  // and still leave room for the 8192 bytes added below.
  EXPECT_EQ(added, 31);
  // The size is widened before the addition so that the check itself cannot overflow.
  EXPECT_LE(int64_t{StorageRequest_GetPieceBytes(r)} + 8192, INT32_MAX);
  StorageRequest_Delete(&r);
}

TEST(StorageRequestDeathTest, HeldPointersAndNegativeIndexesAbort) {
  MetaFile mf(kAbcList);
  Request r(mf.handle, {0});
  // EXPECT_DEATH runs its statement in a child process, so the abort leaves this process and r
  // intact for the next steps.
  EXPECT_DEATH(StorageRequest_IndexAdd(r.handle, -1), "Invalid index -1");
  // While a pointer into the buffer is held, adding a piece or resetting the request aborts,
  // because either could leave the pointer stale. Releasing it also sets the caller's copy to
  // null.
  uint8_t* held = StorageRequest_GetPointerAt(r.handle, 0);
  EXPECT_DEATH(StorageRequest_IndexAdd(r.handle, 1), "Reference to buffer not released");
  EXPECT_DEATH(StorageRequest_Reset(r.handle), "Reference to buffer not released");
  StorageRequest_ReleasePointer(r.handle, &held);
  EXPECT_EQ(held, nullptr);
}

// The producer's seeded layouts: every piece's members are exactly the file
// bytes inside its window, at the right file offsets, with the padding
// between them, and fill the bytes of the stream the piece covers.
TEST(StorageRequest, SegmentMapsMatchTheProducersLayouts) {
  test_util::TempDir dir("kl_layouts");
  std::string out;
  ASSERT_EQ(content_rig::Produce("layouts " + dir.path() + " --count 80 --seed 35", &out), 0) << out;
  int checked = 0;
  for (int n = 0; n < 80; ++n) {
    const std::string folder = dir.Path(std::to_string(n));
    // A layout without a metafile is skipped, and the count at the end keeps the test from passing
    // when too many are.
    if (!std::filesystem::exists(folder + "/metafile.json")) continue;
    SCOPED_TRACE(folder);
    MetaFile mf(test_util::ReadFile(folder + "/metafile.json"));
    ASSERT_EQ(mf.code, 0);
    storage_rig::Json model(test_util::ReadFile(folder + "/model.json"));
    int64_t pieceSize = 0, count = 0;
    Dictionary_GetInt64ByKey(model.root, "pieceSize", &pieceSize);
    Dictionary_GetInt64ByKey(model.root, "count", &count);
    const base::FileList& files = MetaFile_GetFileList(mf.handle);
    // The end of the stream is the furthest end of any file including its pad, so it does not
    // depend on the order of the files.
    int64_t streamEnd = 0;
    for (const auto& f : files) streamEnd = std::max(streamEnd, f.offset + f.size + f.pad);
    // The data bytes of the stream, as the model lays them out.
    std::vector<int> owner(static_cast<size_t>(streamEnd), -1);
    void* list = nullptr;
    ASSERT_TRUE(Dictionary_GetListByKey(model.root, "files", &list));
    for (int i = 0; i < Dictionary_ItemGetCount(list); ++i) {
      void* f = nullptr;
      Dictionary_GetDictionaryByIndex(list, i, &f);
      int64_t offset = 0, size = 0;
      Dictionary_GetInt64ByKey(f, "offset", &offset);
      Dictionary_GetInt64ByKey(f, "size", &size);
      // The file index is the common key of both sides, so the metafile and the model must list
      // the files in the same order.
      ASSERT_EQ(files.Members()[static_cast<size_t>(i)].offset, offset);
      for (int64_t k = offset; k < offset + size; ++k) owner[static_cast<size_t>(k)] = i;
    }
    for (int32_t piece = 0; piece < count; ++piece) {
      Request r(mf.handle, {piece});
      ASSERT_TRUE(r.added) << piece;
      const int64_t first = piece * pieceSize;
      // The last piece may be shorter than pieceSize, so its window is cut at the end of the
      // stream.
      const int64_t last = std::min(first + pieceSize, streamEnd);
      // In these maps -1 means padding and -2 means that no member covered the byte. The owner map
      // never holds -2, so a gap always shows up as a mismatch.
      std::vector<int> seen(static_cast<size_t>(last - first), -2);
      int64_t covered = 0;
      for (const StorageRequestMember& m : StorageRequest_MembersGet(r.handle)) {
        // A member points into the metafile's own file list, so subtracting the start of that list
        // gives the file's index.
        const int index = static_cast<int>(m.file - files.Members().data());
        // The file offset is compared only for members that carry data, since one with padding
        // alone has no file byte to place.
        if (m.length > 0) {
          EXPECT_EQ(m.file->offset + m.file_offset, m.stream_offset);
        }
        for (int64_t k = 0; k < m.length; ++k) seen[static_cast<size_t>(m.stream_offset - first + k)] = index;
        for (int64_t k = 0; k < m.pad; ++k) seen[static_cast<size_t>(m.stream_offset + m.length - first + k)] = -1;
        covered += m.length + m.pad;
      }
      // The sum catches overlaps, which the map would hide because a later write covers an earlier
      // one. An exact sum with no gaps means each byte was covered once.
      EXPECT_EQ(covered, last - first) << piece;
      for (int64_t k = first; k < last; ++k) ASSERT_EQ(seen[static_cast<size_t>(k - first)], owner[static_cast<size_t>(k)]) << k;
    }
    ++checked;
  }
  EXPECT_GT(checked, 60);
}

TEST(StorageRequest, OpensTheProducersEncryptedObjects) {
  if (!test_util::HavePython()) GTEST_SKIP();
  MetaFile mf(kAbcList);
  test_util::TempDir dir("kl_aes");
  // 33 is not a multiple of the 16-byte AES block, so decryption has to restore the exact length
  // and not a rounded one.
  const std::string plain = "secret piece bytes: 16+ of them!!";  // 33 bytes
  test_util::WriteFile(dir.Path("plain"), plain);
  const auto make = [&](const std::string& name, const std::string& extra) {
    std::string out;
    const int rc = test_util::RunCommand(std::string(test_util::kPython) + " " + content_rig::Script("aes_object.py") +
                                             " hunter2 " + dir.Path("plain") + " " + dir.Path(name) + " " + extra,
                                         &out);
    // EXPECT is used because ASSERT returns without a value, which a lambda returning a string
    // does not allow.
    EXPECT_EQ(rc, 0) << out;
    return test_util::ReadFile(dir.Path(name));
  };
  const std::string object = make("o1", "");
  // This object names other hash algorithms and is opened by the same call as the first, so the
  // object itself must tell which ones it uses.
  const std::string sha512 = make("o2", "--check-hash SHA512 --hash SHA384");
  struct Case {
    std::string bytes;
    const char* password;
    int result;
  } cases[] = {
      {object, "hunter2", 0},
      {sha512, "hunter2", 0},
      {object, "hunter3", 8},
      {object, "", 8},
      {object.substr(0, object.size() - 1), "hunter2", 6},
      {object.substr(0, 7), "hunter2", 6},
  };
  std::string flipped = object;
  // One changed bit in an object of the right length gives 7, apart from 8 for a wrong or empty
  // password and 6 for a length that does not fit.
  flipped[40] ^= 1;
  std::string badLength = object;
  badLength[7] = 17;  // L not a multiple of 16
  for (const Case& c : {cases[0], cases[1], cases[2], cases[3], cases[4], cases[5], Case{flipped, "hunter2", 7},
                        Case{badLength, "hunter2", 6}}) {
    Request r(mf.handle, {0});
    r.Fill(c.bytes, flag::kAES256 | flag::kPad);
    EXPECT_EQ(StorageRequest_AESDecrypt(r.handle, 256, c.password, static_cast<int>(strlen(c.password))), c.result);
    // The flag is cleared only on success, so a request that failed to decrypt is still marked as
    // encrypted.
    EXPECT_EQ(StorageRequest_HasFlag(r.handle, flag::kAES256), c.result != 0);
    if (c.result == 0) {
      EXPECT_EQ(r.Bytes(), plain);
    }
  }
}

}  // namespace
