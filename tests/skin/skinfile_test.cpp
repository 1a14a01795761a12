/*
 * Exercises the SkinFile functions, which attach one package for the whole process and read its
 * entries through opaque handles. One fixture serves a zip archive wrapped in a container file,
 * the other a plain folder, and both go through the same calls. A test creates a handle, opens an
 * entry by name, reads or seeks, then closes or deletes the handle, and TearDown detaches the
 * package so that the next test can attach its own. What is read is compared with bytes and facts
 * that the helpers take from the same archive. The last tests cover refused packages and name
 * cleaning by itself.
 */
#include "skin/skinfile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include "core/dictionary.h"
#include "core/json.h"
#include "tests/skin/skin_test_util.h"

namespace {

using skin_test::Attached;
using skin_test::EntryFacts;
using skin_test::ReadAll;
using skin_test::ReadEntry;

// The test archive and a container of it, made once for the program.
class ZipPackageTest : public ::testing::Test {
 protected:
  // The order matters: the facts and the container are both made from the archive, so it has to
  // exist first. The tests only read these files, which is why one copy can serve the whole suite.
  static void SetUpTestSuite() {
    dir_ = new test_util::TempDir("kl_skinfile");
    archive_ = dir_->Path("skin.zip");
    facts_ = new std::map<std::string, EntryFacts>(skin_test::MakeArchive(archive_));
    container_ = dir_->Path("skin.bin");
    skin_test::MakeContainer(container_, archive_);
  }
  static void TearDownTestSuite() {
    delete facts_;
    delete dir_;
  }
  // The attached package is process-wide state, not part of the fixture object. A failed assertion
  // here keeps the test body from running, and TearDown still detaches.
  void SetUp() override { ASSERT_TRUE(SkinFile_Attach(container_.c_str())); }
  void TearDown() override { SkinFile_Remove(); }

  // Uses at(), so a misspelt entry name throws instead of quietly adding an entry of zeros to the
  // shared map.
  static const EntryFacts& Facts(const std::string& name) { return facts_->at(name); }
  static std::string Bytes(const std::string& name) { return skin_test::EntryBytes(archive_, name); }

  static test_util::TempDir* dir_;
  static std::string archive_;
  static std::string container_;
  static std::map<std::string, EntryFacts>* facts_;
};
test_util::TempDir* ZipPackageTest::dir_ = nullptr;
std::string ZipPackageTest::archive_;
std::string ZipPackageTest::container_;
std::map<std::string, EntryFacts>* ZipPackageTest::facts_ = nullptr;

TEST_F(ZipPackageTest, AttachesOnceAndKeepsTheFirstPackage) {
  EXPECT_TRUE(SkinFile_IsAttached());
  test_util::TempDir other("kl_skinfile_other");
  // A folder is a valid package by itself, as DirectoryPackageTest shows, so this refusal comes
  // from the package that is already attached. The path check below confirms that the failed call
  // did not replace it.
  EXPECT_FALSE(SkinFile_Attach(other.path().c_str()));
  EXPECT_EQ(SkinFile_GetPackagePath(), container_);
  EXPECT_TRUE(SkinFile_ContentExists("index.html"));
  // The archive spells this entry "Images/Logo.PNG", so the lookup has to drop the leading slash
  // and ignore case.
  EXPECT_TRUE(SkinFile_ContentExists("/images/logo.png"));
  EXPECT_FALSE(SkinFile_ContentExists("missing.html"));
  // A name that climbs above the root is refused; it is not clamped to the root, where
  // "index.html" would be found.
  EXPECT_FALSE(SkinFile_ContentExists("../index.html"));
  SkinFile_Remove();
  EXPECT_FALSE(SkinFile_IsAttached());
  EXPECT_FALSE(SkinFile_ContentExists("index.html"));
  // Attaching works again after a removal, and it leaves TearDown the same state as in the other
  // tests.
  ASSERT_TRUE(SkinFile_Attach(container_.c_str()));
}

TEST_F(ZipPackageTest, EntriesReadAsPythonWroteThem) {
  for (const char* name : {"index.html", "Images/Logo.PNG", "data/big.txt", "thousand.bin"}) {
    SCOPED_TRACE(name);
    // The sizes run from one byte a call to 1 MiB. 4093 is odd, so its read boundaries drift
    // against any power-of-two block inside the reader.
    for (int32_t buffer : {1, 4093, 15360, 1 << 20}) {
      // Reading a large entry byte by byte would take one call per byte, so entries above 20000
      // bytes skip that size only.
      if (buffer == 1 && Facts(name).size > 20000) continue;
      EXPECT_EQ(ReadEntry(name, false, buffer), Bytes(name));
    }
  }
}

TEST_F(ZipPackageTest, NamesDifferingInCaseOrSpellingFindTheEntry) {
  void* file = SkinFile_Create();
  ASSERT_TRUE(SkinFile_Open(file, "mixedcase.TXT"));
  // The handle reports the spelling stored in the archive, not the one asked for.
  EXPECT_STREQ(SkinFile_GetName(file), "MixedCase.Txt");
  EXPECT_EQ(SkinFile_GetFilesize(file), Facts("MixedCase.Txt").size);
  EXPECT_DOUBLE_EQ(SkinFile_GetModifiedDate(file), static_cast<double>(Facts("MixedCase.Txt").mtime));
  EXPECT_EQ(ReadAll(file, 100), Bytes("MixedCase.Txt"));
  SkinFile_Close(file);
  EXPECT_FALSE(SkinFile_IsOpen(file));
  // A closed handle gives an empty string and not null; EXPECT_STREQ would fail on a null pointer.
  EXPECT_STREQ(SkinFile_GetName(file), "");
  // Cleaned the same way as request paths; nothing above the root.
  for (const char* name : {"/index.html", "./x/../index.html", "Images\\logo.png", "//data//big.txt"}) {
    // One handle serves all the names, but it must be closed between them: opening an open handle
    // ends the process, as MisuseEndsTheProcess shows.
    EXPECT_TRUE(SkinFile_Open(file, name)) << name;
    SkinFile_Close(file);
  }
  // A refused open leaves the handle closed, so the loop can try the next name without a Close.
  // "folder" is refused here just as a missing name is.
  for (const char* name : {"../index.html", "", "/", "folder", "missing"})
    EXPECT_FALSE(SkinFile_Open(file, name)) << name;
  SkinFile_Delete(&file);
  EXPECT_EQ(file, nullptr);
}

TEST_F(ZipPackageTest, RawReadOfAStoredEntryIsPlain) {
  void* file = SkinFile_Create();
  // Raw reading is a request made before Open; SkinFile_IsOpenedRaw tells whether the entry really
  // is read that way. A stored entry has no deflate data to wrap, so its sizes stay 3000 with no
  // gzip bytes added.
  SkinFile_SetReadRaw(file, true);
  ASSERT_TRUE(SkinFile_Open(file, "Images/Logo.PNG"));
  EXPECT_FALSE(SkinFile_IsOpenedRaw(file));
  EXPECT_EQ(SkinFile_GetFilesize(file), 3000);
  int64_t compressed = 0;
  int64_t uncompressed = 0;
  EXPECT_TRUE(SkinFile_GetCompressedSize(file, &compressed));
  EXPECT_TRUE(SkinFile_GetUncompressedSize(file, &uncompressed));
  EXPECT_EQ(compressed, 3000);
  EXPECT_EQ(uncompressed, 3000);
  EXPECT_EQ(ReadAll(file, 4096), Bytes("Images/Logo.PNG"));
  SkinFile_Delete(&file);
}

// The raw form is one whole gzip member: python's gzip inflates it, its
// deflate data is the stored data and its trailer is zlib.crc32 and size.
TEST_F(ZipPackageTest, RawReadOfADeflatedEntryIsAGzipMember) {
  for (const char* name : {"index.html", "data/big.txt", "app.json"}) {
    for (int32_t buffer : {4, 7, 15360, 1 << 20}) {
      SCOPED_TRACE(std::string(name) + " in reads of " + std::to_string(buffer));
      // Keeps the number of tiny reads bounded, here by the compressed size because that is what
      // raw reading delivers.
      if (buffer < 10 && Facts(name).compressedSize > 20000) continue;
      void* file = SkinFile_Create();
      SkinFile_SetReadRaw(file, true);
      ASSERT_TRUE(SkinFile_Open(file, name));
      EXPECT_TRUE(SkinFile_IsOpenedRaw(file));
      // A gzip member adds a 10-byte header and an 8-byte trailer to the deflate data, so 500
      // compressed bytes would make a member of 518. In raw mode both the compressed size and the
      // file size must report this total, not the inflated size.
      const int64_t member = Facts(name).compressedSize + 18;
      int64_t compressed = 0;
      EXPECT_TRUE(SkinFile_GetCompressedSize(file, &compressed));
      EXPECT_EQ(compressed, member);
      EXPECT_EQ(SkinFile_GetFilesize(file), member);
      const std::string raw = ReadAll(file, buffer);
      EXPECT_EQ(static_cast<int64_t>(raw.size()), member);
      const std::string path = dir_->Path("raw.gz");
      test_util::WriteFile(path, raw);
      EXPECT_EQ(skin_test::Fixture("gzcheck " + path + " " + archive_ + " " + name), "ok\n");
      SkinFile_Delete(&file);
    }
  }
}

TEST_F(ZipPackageTest, SmallBuffersGetTheHeaderOverSeveralCalls) {
  void* file = SkinFile_Create();
  SkinFile_SetReadRaw(file, true);
  ASSERT_TRUE(SkinFile_Open(file, "index.html"));
  std::string got;
  char buffer[4];
  int32_t count = 0;
  // Three reads of 4 bytes give 12, two more than the header holds. The third call must therefore
  // join the last two header bytes with the first two of deflate data and still return a full 4.
  for (int call = 0; call < 3; ++call) {
    ASSERT_TRUE(SkinFile_Read(file, buffer, sizeof(buffer), &count));
    EXPECT_EQ(count, 4);
    got.append(buffer, static_cast<size_t>(count));
  }
  const uint32_t mtime = static_cast<uint32_t>(Facts("index.html").mtime);
  // The explicit lengths are needed because the header contains zero bytes, at which a plain
  // literal would be cut. The modification time follows the four fixed bytes, lowest byte first,
  // as gzip defines it.
  const std::string header = std::string("\x1f\x8b\x08\x00", 4) +
                             std::string{static_cast<char>(mtime), static_cast<char>(mtime >> 8),
                                         static_cast<char>(mtime >> 16), static_cast<char>(mtime >> 24)} +
                             std::string(2, '\0');
  EXPECT_EQ(got.substr(0, 10), header);
  SkinFile_Delete(&file);
}

TEST_F(ZipPackageTest, SeeksOnlyForwardFromTheStart) {
  const std::string all = Bytes("data/big.txt");
  void* file = SkinFile_Create();
  ASSERT_TRUE(SkinFile_Open(file, "data/big.txt"));
  // Inside an archive only origin 0, the start, is accepted. Both refusals are logged as offset
  // and origin, and the seek to 100000 below still lands correctly after them.
  const std::string log = test_util::CaptureDebugLog([&] {
    EXPECT_FALSE(SkinFile_Seek(file, 5, 1));
    EXPECT_FALSE(SkinFile_Seek(file, -5, 2));
  });
  EXPECT_NE(log.find("Cannot seek from origin (5:1)"), std::string::npos) << log;
  EXPECT_NE(log.find("Cannot seek from origin (-5:2)"), std::string::npos) << log;
  ASSERT_TRUE(SkinFile_Seek(file, 100000, 0));
  char buffer[50];
  int32_t count = 0;
  ASSERT_TRUE(SkinFile_Read(file, buffer, sizeof(buffer), &count));
  EXPECT_EQ(std::string(buffer, 50), all.substr(100000, 50));
  // Forward from where it is now, not from the start again.
  ASSERT_TRUE(SkinFile_Seek(file, 200000, 0));
  // Reads 50 bytes at 200000, which leaves the position at 200050 for the refused seek that
  // follows.
  ASSERT_TRUE(SkinFile_Read(file, buffer, sizeof(buffer), &count));
  EXPECT_EQ(std::string(buffer, 50), all.substr(200000, 50));
  // Below the position: refused, and the position stays.
  EXPECT_FALSE(SkinFile_Seek(file, 10, 0));
  ASSERT_TRUE(SkinFile_Read(file, buffer, sizeof(buffer), &count));
  EXPECT_EQ(std::string(buffer, 50), all.substr(200050, 50));
  // The last read ended at 200050 + 50 = 200100, so this seeks to the current position. Moving by
  // zero bytes counts as forward and is allowed.
  EXPECT_TRUE(SkinFile_Seek(file, 200100, 0));
  // To the very end, and past it.
  EXPECT_TRUE(SkinFile_Seek(file, static_cast<int64_t>(all.size()), 0));
  // Standing exactly at the end is a valid position, but a read there returns false with a count
  // of 0. That is how a caller recognizes the end.
  EXPECT_FALSE(SkinFile_Read(file, buffer, sizeof(buffer), &count));
  EXPECT_EQ(count, 0);
  SkinFile_Close(file);
  // Reopening puts the position back at the start, so the refusal below is due to the target lying
  // one byte past the end and not to a backward move.
  ASSERT_TRUE(SkinFile_Open(file, "data/big.txt"));
  EXPECT_FALSE(SkinFile_Seek(file, static_cast<int64_t>(all.size()) + 1, 0));
  SkinFile_Delete(&file);
}

TEST_F(ZipPackageTest, EmptyEntryAndStreamHandle) {
  void* file = SkinFile_Create();
  ASSERT_TRUE(SkinFile_Open(file, "empty.txt"));
  EXPECT_EQ(SkinFile_GetFilesize(file), 0);
  char buffer[8];
  // Starts at 7 so that the check below proves Read writes the count even when it returns false.
  int32_t count = 7;
  EXPECT_FALSE(SkinFile_Read(file, buffer, sizeof(buffer), &count));
  EXPECT_EQ(count, 0);
  SkinFile_Close(file);

  // A reader of the core parses an entry through the stream.
  ASSERT_TRUE(SkinFile_Open(file, "app.json"));
  // The stream is a view of the open file and not a separate object to free: closing it below also
  // closes the file, while the handle itself still has to be deleted.
  Stream* stream = SkinFile_GetStreamHandle(file);
  int64_t length = 0;
  EXPECT_TRUE(Stream_Length(stream, &length));
  EXPECT_EQ(length, 16);
  EXPECT_FALSE(Stream_CanWrite(stream));
  EXPECT_FALSE(Stream_CanTell(stream));
  void* document = Dictionary_Create();
  {
    // The scope ends the reader before the document it was given is queried and released.
    core::JSON reader(document);
    EXPECT_TRUE(reader.LoadStreamBuffered(stream));
  }
  EXPECT_EQ(Dictionary_GetStringByPath(Dictionary_SkipRoot(document), "name").value_or(""), "skin");
  Dictionary_Release(&document);
  // The reader leaves the stream open, so closing it stays the caller's job.
  EXPECT_TRUE(Stream_IsOpen(stream));
  EXPECT_TRUE(Stream_Close(stream));
  EXPECT_FALSE(SkinFile_IsOpen(file));
  SkinFile_Delete(&file);
}

TEST_F(ZipPackageTest, EachHandleReadsOnItsOwn) {
  void* a = SkinFile_Create();
  void* b = SkinFile_Create();
  ASSERT_TRUE(SkinFile_Open(a, "thousand.bin"));
  ASSERT_TRUE(SkinFile_Open(b, "thousand.bin"));
  char one[10];
  char two[10];
  int32_t count = 0;
  // Handle a reads twice and b once. With a shared position b would get bytes 20 to 29; instead it
  // gets 0 to 9, while a's second read holds 10 to 19.
  ASSERT_TRUE(SkinFile_Read(a, one, 10, &count));
  ASSERT_TRUE(SkinFile_Read(a, one, 10, &count));
  ASSERT_TRUE(SkinFile_Read(b, two, 10, &count));
  EXPECT_EQ(std::string(two, 10), Bytes("thousand.bin").substr(0, 10));
  EXPECT_EQ(std::string(one, 10), Bytes("thousand.bin").substr(10, 10));
  SkinFile_Delete(&a);
  SkinFile_Delete(&b);
}

TEST_F(ZipPackageTest, MisuseEndsTheProcess) {
  void* file = SkinFile_Create();
  ASSERT_TRUE(SkinFile_Open(file, "index.html"));
  // EXPECT_DEATH runs its statement in a child process, so in this process the file is still open
  // and has to be deleted normally.
  EXPECT_DEATH(SkinFile_Open(file, "app.json"), "Already open");
  SkinFile_Delete(&file);
  void* dictionary = Dictionary_Create();
  // The handle's type has to be checked before the other arguments, since these are null and zero.
  EXPECT_DEATH(SkinFile_Read(dictionary, nullptr, 0, nullptr), "expected 0xe5e0fcce");
  EXPECT_DEATH(SkinFile_IsOpen(nullptr), "Pointer is NULL");
  Dictionary_Release(&dictionary);
}

// A directory package: files beneath the folder only.
class DirectoryPackageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = dir_.Path("pkg");
    std::filesystem::create_directories(root_ + "/sub");
    test_util::WriteFile(root_ + "/index.html", "<html>index</html>");
    test_util::WriteFile(root_ + "/sub/page.html", "page");
    test_util::WriteFile(dir_.Path("secret.txt"), "secret");
    // The name starts with the folder's own name, so a containment check by bare string prefix,
    // without the separator, would let "../pkg-beside.txt" through.
    test_util::WriteFile(dir_.Path("pkg-beside.txt"), "beside");
    // Three links: a relative one that leaves the folder, an absolute one that leaves it, and one
    // that stays inside. Only the last may be followed.
    ASSERT_EQ(symlink("../secret.txt", (root_ + "/out").c_str()), 0);
    ASSERT_EQ(symlink(dir_.Path("secret.txt").c_str(), (root_ + "/absolute").c_str()), 0);
    ASSERT_EQ(symlink("sub/page.html", (root_ + "/in").c_str()), 0);
    // Opening a FIFO for reading normally blocks until a writer appears, so a careless open would
    // hang the test rather than fail it.
    ASSERT_EQ(mkfifo((root_ + "/fifo").c_str(), 0600), 0);
    struct utimbuf times {1600000000, 1600000000};
    ASSERT_EQ(utime((root_ + "/index.html").c_str(), &times), 0);
  }
  void TearDown() override { SkinFile_Remove(); }

  test_util::TempDir dir_{"kl_skindir"};
  std::string root_;
};

TEST_F(DirectoryPackageTest, ServesFilesBeneathTheFolderOnly) {
  ASSERT_TRUE(SkinFile_Attach(root_.c_str()));
  EXPECT_EQ(SkinFile_GetPackagePath(), root_ + "/");
  EXPECT_EQ(ReadEntry("index.html"), "<html>index</html>");
  EXPECT_EQ(ReadEntry("/sub/../index.html"), "<html>index</html>");
  EXPECT_EQ(ReadEntry("in"), "page");
  for (const char* name : {"../secret.txt", "../pkg-beside.txt", "sub/../../secret.txt", "out", "absolute", "fifo",
                           "sub", "", "missing"}) {
    EXPECT_EQ(ReadEntry(name), "<missing>") << name;
    // Existence and readability differ here: the FIFO and the subfolder exist beneath the root but
    // cannot be opened as files. For the other names both answers are negative.
    EXPECT_EQ(SkinFile_ContentExists(name), std::string_view(name) == "fifo" || std::string_view(name) == "sub")
        << name;
  }
  void* file = SkinFile_Create();
  SkinFile_SetReadRaw(file, true);
  ASSERT_TRUE(SkinFile_Open(file, "index.html"));
  // Files on disk are not compressed, so the raw request has no effect and there is no compressed
  // size to report.
  EXPECT_FALSE(SkinFile_IsOpenedRaw(file));
  // In a folder package the name is the full path on disk, whereas an archive gives the entry's
  // own name.
  EXPECT_EQ(SkinFile_GetName(file), root_ + "/index.html");
  EXPECT_DOUBLE_EQ(SkinFile_GetModifiedDate(file), 1600000000.0);
  EXPECT_EQ(SkinFile_GetFilesize(file), 18);
  int64_t size = 0;
  EXPECT_FALSE(SkinFile_GetCompressedSize(file, &size));
  // Any origin seeks on disk.
  EXPECT_TRUE(SkinFile_Seek(file, -5, 2));
  EXPECT_EQ(ReadAll(file, 64), "html>");
  EXPECT_TRUE(SkinFile_Seek(file, 1, 0));
  // Offset 1 plus 1 from the current position is 2, so the text resumes at the "t" of the opening
  // tag.
  EXPECT_TRUE(SkinFile_Seek(file, 1, 1));
  EXPECT_EQ(ReadAll(file, 3), "tml>index</html>");
  SkinFile_Delete(&file);
}

TEST_F(DirectoryPackageTest, ALinkToTheFolderAttachesTheFolder) {
  const std::string link = dir_.Path("link");
  ASSERT_EQ(symlink(root_.c_str(), link.c_str()), 0);
  ASSERT_TRUE(SkinFile_Attach(link.c_str()));
  // The package path is the link's target, not the link, and it ends in a slash.
  EXPECT_EQ(SkinFile_GetPackagePath(), root_ + "/");
  EXPECT_EQ(ReadEntry("sub/page.html"), "page");
}

TEST(SkinFileAttachTest, RefusesWhatIsNoPackage) {
  test_util::TempDir dir("kl_skinattach");
  const std::string archive = dir.Path("plain.zip");
  skin_test::MakeArchive(archive);
  test_util::WriteFile(dir.Path("text"), std::string(1000, 'x'));
  // A bare zip archive is refused too: it has to be wrapped in a container. Checking after each
  // path shows that a failed attach leaves nothing behind.
  for (const std::string& path : {archive, dir.Path("text"), dir.Path("missing"), std::string()}) {
    EXPECT_FALSE(SkinFile_Attach(path.c_str())) << path;
    EXPECT_FALSE(SkinFile_IsAttached());
  }
  // A container whose payload is no zip archive.
  skin_test::MakeContainer(dir.Path("text.bin"), dir.Path("text"));
  EXPECT_FALSE(SkinFile_Attach(dir.Path("text.bin").c_str()));
  EXPECT_FALSE(SkinFile_IsAttached());
}

TEST(SkinFileCleanNameTest, FoldsSegments) {
  // An empty result means the root itself, while nullopt means the name climbed above it. For
  // "a\b\..\c" the backslashes act as separators and ".." drops "b", giving "a/c". For "a/../.."
  // the first ".." drops "a" and the second has nothing left to drop, so the name is refused.
  // "..." is an ordinary name.
  const std::map<std::string, std::optional<std::string>> cases = {
      {"a/b", "a/b"},          {"/a//b/", "a/b"}, {"./a/./b", "a/b"},  {"a/../b", "b"},
      {"a\\b\\..\\c", "a/c"},  {"", ""},          {"/", ""},           {"a/..", ""},
      {"..", std::nullopt},    {"a/../..", std::nullopt},            {"/../a", std::nullopt},
      {"..\\a", std::nullopt}, {"...", "..."},    {"a..b/.c", "a..b/.c"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(SkinFile_CleanName(in), out) << in;
  // The length of 3 keeps the embedded zero byte in the view. Such a name is refused, since code
  // working with C strings would see only "a".
  EXPECT_EQ(SkinFile_CleanName(std::string_view("a\0b", 3)), std::nullopt);
}

}  // namespace
