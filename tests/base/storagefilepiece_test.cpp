// A folder of piece objects: puts in the storage's form, gets that honour
// a piece header, erases that collapse the two-letter folder, and the
// slots this kind does not serve.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <zlib.h>

#include <filesystem>

#include "tests/base/storage_rig.h"

namespace {

// Each test makes its own temporary folder, parses kDoc and drives a filePiece storage rooted in
// that folder through Put, Get and Erase. Requests name piece 0, so ObjectPath gives the one file
// where the storage must keep its object, and the tests plant, measure or look for that file
// behind the storage's back. A request is filled before a put, while a get starts from a new
// request whose bytes are then compared with kPadded. The environment is registered during static
// initialisation, before the tests run, and GoogleTest owns it.
const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new web_rig::Environment);

namespace fs = std::filesystem;
using storage_rig::B64;
using storage_rig::MetaFile;
using storage_rig::Request;
using storage_rig::Sha1;
namespace flag = base::storage_flag;

// a (10 bytes, pad 6) and c (5 bytes, pad 11) in one piece of 32.
const std::string kPadded = "AAAAAAAAAA" + std::string(6, '\0') + "CCCCC" + std::string(11, '\0');
// The digest is taken over the padded 32 bytes (10 + 6 + 5 + 11), so kPadded and the sizes here
// must change together.
const std::string kDoc = R"({"id":"v","files":[{"name":"a","size":10,"pad":6},{"name":"c","size":5,"pad":11}],)"
                         R"("pieces":{"size":32,"digests":[")" + B64(Sha1(kPadded)) + "\"]}}";

std::string ObjectPath(const std::string& root, void* metafile) {
  // The folder is the first two hex digits of the digest, which the file name then repeats in
  // full.
  const std::string hex = MetaFile_GetPieceList(metafile).GetDigestStringByIndex(0);
  return root + "/pieces/" + hex.substr(0, 2) + "/" + hex + ".vemrapiece";
}

struct Pieces : storage_rig::Storage {
  explicit Pieces(const std::string& root, const std::string& flags = "pad")
      : storage_rig::Storage("{\"type\":\"filePiece\",\"flags\":\"" + flags + "\",\"path\":\"" + root + "\"}") {
    // The base class has already configured the storage by now, so lines holds only what is logged
    // after configuration.
    Storage_SetLogCallback(&storage, &lines, storage_rig::Lines::Print);
  }
  storage_rig::Lines lines;
};

TEST(StorageFilePiece, PutsWriteTheStoragesFormAndGetsReadItBack) {
  test_util::TempDir dir("kl_spiece");
  MetaFile mf(kDoc);
  // Both rounds use one folder, so the second put meets the 32-byte object of the first. Without
  // the pad flag the 6 + 11 padding bytes are dropped, leaving 15, yet the get must still return
  // the padded form.
  for (const auto& [flags, size] : {std::pair{"pad", 32}, std::pair{"", 15}}) {
    SCOPED_TRACE(flags);
    Pieces pieces(dir.path(), flags);
    ASSERT_TRUE(pieces.configured);
    Request r(mf.handle, {0});
    ASSERT_EQ(StorageRequest_MembersGet(r.handle).size(), 2u);
    r.Fill(kPadded, flag::kPad);
    EXPECT_EQ(pieces.Put(r.handle).code, 0);
    const std::string path = ObjectPath(dir.path(), mf.handle);
    EXPECT_EQ(fs::file_size(path), static_cast<uintmax_t>(size));
    Request back(mf.handle, {0});
    EXPECT_EQ(pieces.Get(back.handle).code, 0);
    EXPECT_EQ(back.Bytes(), kPadded);
  }
}

// A FIFO in an object's place is never opened (it would wait for a
// writer): a get fails at once, a put replaces it.
TEST(StorageFilePiece, AFifoInAnObjectsPlaceIsReplaced) {
  test_util::TempDir dir("kl_spiece");
  MetaFile mf(kDoc);
  const std::string path = ObjectPath(dir.path(), mf.handle);
  fs::create_directories(fs::path(path).parent_path());
  ASSERT_EQ(mkfifo(path.c_str(), 0644), 0);
  Pieces pieces(dir.path());
  Request back(mf.handle, {0});
  EXPECT_EQ(pieces.Get(back.handle).code, 964);
  Request r(mf.handle, {0});
  r.Fill(kPadded, flag::kPad);
  EXPECT_EQ(pieces.Put(r.handle).code, 0);
  // symlink_status does not follow links, so a link to a regular file would not pass here.
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(path)));
  Request again(mf.handle, {0});
  EXPECT_EQ(pieces.Get(again.handle).code, 0);
  EXPECT_EQ(again.Bytes(), kPadded);
}

TEST(StorageFilePiece, AMissingObjectIs964WithoutALogLine) {
  test_util::TempDir dir("kl_spiece");
  MetaFile mf(kDoc);
  Pieces pieces(dir.path());
  Request r(mf.handle, {0});
  const storage_rig::Result result = pieces.Get(r.handle);
  EXPECT_EQ(result.code, 964);
  // The second code carries errno on top of 100000, which lets a caller tell an absent object from
  // other open failures.
  EXPECT_EQ(result.code_ex, 100000 + ENOENT);
  EXPECT_FALSE(pieces.lines.Has("Unable to open")) << pieces.lines.text;
}

TEST(StorageFilePiece, AHeaderAnnouncingGzipIsHonoured) {
  test_util::TempDir dir("kl_spiece");
  MetaFile mf(kDoc);
  uLongf size = compressBound(kPadded.size());
  std::string packed(size, '\0');
  // compress2 reads size as the room available and overwrites it with the length written, so
  // packed has to be cut to it afterwards.
  compress2(reinterpret_cast<Bytef*>(packed.data()), &size, reinterpret_cast<const Bytef*>(kPadded.data()),
            kPadded.size(), 9);
  packed.resize(size);
  const std::string path = ObjectPath(dir.path(), mf.handle);
  fs::create_directories(fs::path(path).parent_path());
  // A longer stale object first: the put truncates it.
  test_util::WriteFile(path, std::string("\x6e\x2b\x3b\x61\x00\x03", 6) + packed);
  // With no flags configured, only the header can tell the storage that this object is compressed
  // and padded.
  Pieces pieces(dir.path(), "");
  Request r(mf.handle, {0});
  EXPECT_EQ(pieces.Get(r.handle).code, 0);
  EXPECT_EQ(r.Bytes(), kPadded);
  test_util::WriteFile(path, std::string(100, 'z'));
  Request p(mf.handle, {0});
  p.Fill(kPadded, flag::kPad);
  EXPECT_EQ(pieces.Put(p.handle).code, 0);
  EXPECT_EQ(fs::file_size(path), 15u);
}

TEST(StorageFilePiece, ErasesCollapseTheFolderAndOtherSlots) {
  test_util::TempDir dir("kl_spiece");
  MetaFile mf(kDoc);
  Pieces pieces(dir.path());
  Request r(mf.handle, {0});
  r.Fill(kPadded, flag::kPad);
  ASSERT_EQ(pieces.Put(r.handle).code, 0);
  const std::string path = ObjectPath(dir.path(), mf.handle);
  EXPECT_EQ(pieces.Erase(mf.handle, 0).code, 0);
  EXPECT_FALSE(fs::exists(path));
  EXPECT_FALSE(fs::exists(fs::path(path).parent_path()));
  EXPECT_TRUE(fs::exists(dir.path()));
  // Erasing an object that is already gone succeeds, so an erase can be repeated.
  EXPECT_EQ(pieces.Erase(mf.handle, 0).code, 0);
  const base::FileListMember& file = MetaFile_GetFileList(mf.handle).Members()[0];
  EXPECT_EQ(pieces.FileComplete(file).code, 0);
  EXPECT_EQ(pieces.FileErase(file).code, 501);
}

}  // namespace
