/*
 * Runs the ZIP layer against real archives in a fresh temporary folder per test. A Python script
 * builds the input archives and, for the tree tests, a listing of what extraction should give;
 * Extract unpacks them and Listing reads the result back for comparison. The other tests call the
 * path checks, the file stream and the archive opening directly. Two process-wide hooks, the
 * forced path walk and the retry sleep, are set before a test body runs and put back after it, so
 * tests don't affect one another.
 */
#include "tests/test_paths.h"
#include "core/ziplayer.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "core/file.h"
#include "tests/core/test_util.h"
#include "tests/core/zip_listing.h"

namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// Path of the Python script that Fixture and the read-back checks run; it is quoted wherever it
// enters a shell command.
const std::string& kFixture = zip_listing::Fixture();
using zip_listing::Expected;
using zip_listing::Hex;
using zip_listing::Listing;
using zip_listing::Quote;
using zip_listing::ReadAll;
using zip_listing::Shell;

// Waits that the file code asked for, in milliseconds. RecordSleep stores them without sleeping,
// so a test can tell whether a retry took place.
std::vector<int> g_sleeps;
void RecordSleep(int milliseconds) { g_sleeps.push_back(milliseconds); }

// The parameter goes straight to ZipLayer_ForceWalk: true forces the walk, false leaves it
// unforced. Bodies don't look at it, so both ways must give the same results.
class ZipLayerTest : public ::testing::TestWithParam<bool> {
 protected:
  // mkdtemp writes the chosen name into its argument, hence a local array and not a string
  // literal.
  void SetUp() override {
    char pattern[] = "/tmp/ziplayer_test.XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    core::internal::ZipLayer_ForceWalk(GetParam());
    g_sleeps.clear();
    core::internal::File_SetRetrySleep(RecordSleep);
  }
  // Both hooks outlive the fixture object, so they are reset here or later tests in the process
  // would inherit them.
  void TearDown() override {
    core::internal::ZipLayer_ForceWalk(false);
    core::internal::File_SetRetrySleep(nullptr);
    std::error_code ignored;
    // Extracted modes may keep even the owner out of a folder. The chmod comes before the iterator
    // steps into that folder, so its contents can then be listed and removed. Links are skipped
    // because chmod follows them and would change the target instead.
    for (auto it = fs::recursive_directory_iterator(dir_, ignored); it != fs::recursive_directory_iterator(); ++it)
      if (!it->is_symlink()) chmod(it->path().c_str(), 0700);
    fs::remove_all(dir_, ignored);
  }
  std::string P(const std::string& name) const { return (dir_ / name).string(); }

  // Standard error is merged into the output, so a Python traceback fails the check and shows in
  // the message. The ASSERT leaves only this helper; the calling test goes on.
  void Fixture(const std::string& arguments) {
    const std::string out = Shell("/usr/bin/python3 " + Quote(kFixture) + " " + arguments + " 2>&1");
    ASSERT_EQ(out, "") << arguments;
  }

  // Gives the open error if the archive can't be opened, otherwise the result of the extraction,
  // so an expected code may come from either step. The archive is only read, so zip_discard closes
  // it with nothing to write.
  int Extract(const std::string& archivePath, const std::string& base, const ZipExtractOptions& options = {}) {
    int error = 0, last = 0;
    zip_t* archive = ZipArchive_Open(archivePath.c_str(), core::zip_mode::kRead, &error, &last);
    if (!archive) return error;
    const int result = ZipArchive_ExtractAll(archive, base.c_str(), options);
    zip_discard(archive);
    return result;
  }

  fs::path dir_;
};

TEST_P(ZipLayerTest, PythonArchiveExtractsToTheSameTreeAndModes) {
  Fixture("tree " + Quote(P("tree.zip")) + " " + Quote(P("tree.txt")));
  // Reached through options.user, since the callbacks capture nothing.
  struct Seen {
    std::vector<std::string> entries, outputs;
    int64_t lastPosition = 0;
  } seen;
  ZipExtractOptions options;
  options.user = &seen;
  options.entry = [](void* user, const ZipEntryInfo& info, const char* output) {
    static_cast<Seen*>(user)->entries.push_back(info.name);
    static_cast<Seen*>(user)->outputs.push_back(output);
  };
  options.progress = [](void* user, const ZipEntryInfo& info, int64_t position) {
    // Each report overwrites the one before, so after extraction this holds the final position for
    // stored.bin, 256 * 40 = 10240.
    if (info.name == "stored.bin") static_cast<Seen*>(user)->lastPosition = position;
    return 0;
  };
  ASSERT_EQ(Extract(P("tree.zip"), P("out")), 0);
  ASSERT_EQ(Extract(P("tree.zip"), P("out2"), options), 0);

  const auto expected = Expected(P("tree.txt"));
  // Folders made only as parents carry the time of the extraction ("-").
  const auto check = [&](const std::string& root) {
    const auto actual = Listing(root);
    std::vector<std::string> expectedPaths, actualPaths;
    for (const auto& [path, fields] : expected) expectedPaths.push_back(path);
    for (const auto& [path, fields] : actual) actualPaths.push_back(path);
    // Paths are compared before fields: a missing path would make actual.at throw below. The
    // ASSERT returns from the lambda only, so the second root is still checked.
    ASSERT_EQ(actualPaths, expectedPaths) << root;
    for (const auto& [path, fields] : expected) {
      const auto& got = actual.at(path);
      for (size_t i = 0; i < fields.size(); ++i) {
        if (fields[i] == "-") continue;
        EXPECT_EQ(got[i], fields[i]) << root << ": " << path << " field " << i;
      }
    }
  };
  check(P("out"));
  check(P("out2"));
  EXPECT_THAT(seen.entries, ::testing::Contains("donn\u00e9es/\u00e9t\u00e9.txt"));
  // A folder entry is reported with a trailing slash on its output path.
  EXPECT_THAT(seen.outputs, ::testing::Contains(P("out2") + "/bin/"));
  EXPECT_EQ(seen.lastPosition, 256 * 40);

  // Again over the first result: read-only files and links are replaced.
  ASSERT_EQ(Extract(P("tree.zip"), P("out")), 0);
  check(P("out"));
}

// Names already in the output folder that are hard links to files outside
// it are replaced, and the files outside stay as they were.
TEST_P(ZipLayerTest, HardLinkedNamesKeepTheirOtherFiles) {
  // Each name in out shares an inode with a file in outside. Writing through the name would change
  // both, so extraction has to drop the name and make a new file.
  Fixture("tree " + Quote(P("tree.zip")) + " " + Quote(P("tree.txt")));
  fs::create_directories(P("outside"));
  fs::create_directories(P("out/bin"));
  // Two of the modes lack write permission and one has it, so replacement can't depend on the old
  // file being read-only.
  const std::pair<const char*, mode_t> names[] = {{"README.txt", 0444}, {"ro.txt", 0400}, {"bin/run.sh", 0640}};
  for (const auto& [name, mode] : names) {
    const std::string outside = P("outside/" + fs::path(name).filename().string());
    std::ofstream(outside) << "precious " << name;
    chmod(outside.c_str(), mode);
    ASSERT_EQ(link(outside.c_str(), P(std::string("out/") + name).c_str()), 0);
  }
  ASSERT_EQ(Extract(P("tree.zip"), P("out")), 0);
  const auto expected = Expected(P("tree.txt"));
  const auto actual = Listing(P("out"));
  for (const auto& [name, mode] : names) {
    const std::string outside = P("outside/" + fs::path(name).filename().string());
    struct stat st;
    ASSERT_EQ(stat(outside.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, mode) << name;
    // The count was 2 after link; 1 shows that the name in out no longer refers to this inode.
    EXPECT_EQ(st.st_nlink, 1u) << name;
    EXPECT_EQ(ReadAll(outside), std::string("precious ") + name);
    EXPECT_EQ(actual.at(name)[3], expected.at(name)[3]) << name;
  }

  // An immutable file with another name is not freed: the entry fails and
  // the file keeps its flag and its data.
  const std::string locked = P("outside/locked");
  std::ofstream(locked) << "locked";
  // link fails if the new name exists, and the extraction above has just created it.
  fs::remove(P("out/stored.bin"));
  ASSERT_EQ(link(locked.c_str(), P("out/stored.bin").c_str()), 0);
  if (!test_util::SetImmutable(locked, true)) GTEST_SKIP() << "cannot set the immutable flag here";
  // EXPECT, not ASSERT: the test must reach the line that clears the flag, or TearDown could not
  // delete the file.
  EXPECT_NE(Extract(P("tree.zip"), P("out")), 0);
  EXPECT_TRUE(test_util::IsImmutable(locked));
  test_util::SetImmutable(locked, false);
  EXPECT_EQ(ReadAll(locked), "locked");
}

TEST_P(ZipLayerTest, UnflaggedUtf8NamesStayUtf8) {
  Fixture("unflagged " + Quote(P("u.zip")) + " " + Quote(P("u.txt")));
  ASSERT_EQ(Extract(P("u.zip"), P("out")), 0);
  const auto actual = Listing(P("out"));
  // Only the presence of the paths is checked, not their modes or contents.
  for (const auto& [path, fields] : Expected(P("u.txt"))) EXPECT_TRUE(actual.count(path)) << path;
  EXPECT_TRUE(fs::exists(P("out") + "/plain/\u00e9l\u00e8ve.txt"));
}

TEST_P(ZipLayerTest, PatternsAndNoMatch) {
  Fixture("tree " + Quote(P("tree.zip")) + " " + Quote(P("tree.txt")));
  ZipExtractOptions options;
  // Upper case on purpose: it must still select bin/run.sh, so patterns in the options ignore
  // case.
  options.pattern = "BIN/*";
  ASSERT_EQ(Extract(P("tree.zip"), P("out"), options), 0);
  EXPECT_TRUE(fs::exists(P("out/bin/run.sh")));
  EXPECT_FALSE(fs::exists(P("out/README.txt")));
  options.pattern = "nothing*";
  // A pattern that selects nothing is reported as an error code, not as an empty success.
  EXPECT_EQ(Extract(P("tree.zip"), P("none"), options), core::zip_error::kEndOfList);
}

TEST_P(ZipLayerTest, EntriesAndLinksAimingOutsideAreRefused) {
  for (const char* kind : {"dotdot", "absolute", "chain", "relative", "kernel", "late"}) {
    SCOPED_TRACE(kind);
    const std::string outside = P(std::string("outside"));
    // Emptied for every kind, so a file that escaped in one round can't be blamed on the next.
    fs::remove_all(outside);
    fs::create_directories(outside);
    const std::string archive = P(std::string(kind) + ".zip");
    const std::string base = P(std::string("base-") + kind);
    Fixture("evil " + std::string(kind) + " " + Quote(archive) + " " + Quote(outside));
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(Extract(archive, base), core::zip_error::kExist);
    ::testing::internal::GetCapturedStderr();
    // The streamed path is evaluated only on failure, when the folder has an entry to name; on an
    // empty folder the iterator could not be dereferenced.
    EXPECT_TRUE(fs::is_empty(outside)) << fs::begin(fs::directory_iterator(outside))->path();
    // No link left behind leads out of the base.
    for (auto it = fs::recursive_directory_iterator(base); it != fs::recursive_directory_iterator(); ++it) {
      if (!it->is_symlink()) continue;
      // A result of 0 means the check found no link leading out of base.
      EXPECT_EQ(ZipPath_HasUnsafeSymLink(it->path().c_str(), base.c_str()), 0) << it->path();
    }
  }
}

TEST_P(ZipLayerTest, OpenBeneathStaysInsideTheFolder) {
  const std::string base = P("root");
  fs::create_directories(base + "/d");
  std::ofstream(base + "/d/file") << "inside";
  std::ofstream(P("outside")) << "outside";
  // Resolved from root/d, this goes up to root and down again to d/file, so it never leaves the
  // base although it contains "..".
  fs::create_symlink("../d/file", base + "/d/up-and-back");
  fs::create_symlink("../outside", base + "/out");
  fs::create_symlink(P("outside"), base + "/absolute");
  for (const char* name : {"d/file", "d/up-and-back", "./d//file", "d/../d/file"}) {
    const int fd = ZipPath_OpenBeneath(base.c_str(), name, O_RDONLY);
    EXPECT_GE(fd, 0) << name;
    char text[16] = {};
    // "inside" has 6 bytes and "outside" has 7, so the count also shows which file was opened.
    EXPECT_EQ(read(fd, text, sizeof(text)), 6) << name;
    close(fd);
  }
  // In "d/../../outside" the first ".." returns to the base and the second leaves it.
  for (const char* name : {"../outside", "out", "absolute", "d/../../outside", "/etc/passwd"}) {
    // Cleared so that an EXDEV left from the previous name can't satisfy the check.
    errno = 0;
    EXPECT_EQ(ZipPath_OpenBeneath(base.c_str(), name, O_RDONLY), -1) << name;
    EXPECT_EQ(errno, EXDEV) << name;
  }
  EXPECT_EQ(ZipPath_OpenBeneath(base.c_str(), "missing", O_RDONLY), -1);
  EXPECT_EQ(errno, ENOENT);
  EXPECT_EQ(ZipPath_OpenBeneath(P("nothing").c_str(), "d/file", O_RDONLY), -1);
}

// The suffix names the way paths are resolved, so a failing test shows which one broke.
INSTANTIATE_TEST_SUITE_P(Resolution, ZipLayerTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Walk" : "Openat2"; });

// A suite of its own reuses the temporary folder and helpers but is instantiated separately, with
// the walk not forced.
class ZipStreamTest : public ZipLayerTest {};

TEST_P(ZipStreamTest, FileStreamErrorsAndModes) {
  ZipFileStream stream;
  EXPECT_EQ(stream.Open(P("missing.zip").c_str(), core::zip_mode::kRead), core::zip_error::kOpen);
  // System errors are reported as errno plus 100000, which keeps them apart from the layer's own
  // codes.
  EXPECT_EQ(stream.Error(), ENOENT + 100000);
  // A missing file fails at once, without any retry wait.
  EXPECT_TRUE(g_sleeps.empty());
  // IsOpen returns 0 when open and an error code otherwise, so it must not be read as a boolean.
  EXPECT_EQ(stream.IsOpen(), core::zip_error::kOpen);
  EXPECT_EQ(stream.Read(nullptr, 1), core::zip_error::kOpen);
  // Writing needs kCreate or kAppend beside it; kWrite alone is a parameter error.
  EXPECT_EQ(stream.Open(P("x").c_str(), core::zip_mode::kWrite), core::zip_error::kParam);
  EXPECT_EQ(stream.Open(nullptr, core::zip_mode::kRead), core::zip_error::kParam);

  // Create over a read-only file makes it writable and empties it.
  std::ofstream(P("ro")) << "old contents";
  chmod(P("ro").c_str(), 0444);
  ASSERT_EQ(stream.Open(P("ro").c_str(), core::zip_mode::kWrite | core::zip_mode::kCreate), 0);
  EXPECT_EQ(stream.IsOpen(), 0);
  EXPECT_EQ(stream.Write("abc", 3), 3);
  EXPECT_EQ(stream.Tell(), 3);
  const int before = stream.Error();
  // 3 is not a valid origin here. The seek fails by its return value and leaves the stored error
  // as it was.
  EXPECT_EQ(stream.Seek(0, 3), core::zip_error::kSeek);
  EXPECT_EQ(stream.Error(), before);
  EXPECT_EQ(stream.Seek(1, 0), 0);
  char buffer[8] = {};
  // From offset 1 of "abc" two bytes remain. The stream can read although it was opened for
  // writing, and the zeroed buffer ends the string.
  EXPECT_EQ(stream.Read(buffer, sizeof(buffer)), 2);
  EXPECT_EQ(std::string(buffer), "bc");
  EXPECT_EQ(stream.Read(buffer, sizeof(buffer)), 0);
  EXPECT_EQ(stream.Close(), 0);
  EXPECT_EQ(ReadAll(P("ro")), "abc");

  // Append needs the file and writes at its end.
  ASSERT_EQ(stream.Open(P("ro").c_str(), core::zip_mode::kWrite | core::zip_mode::kAppend), 0);
  EXPECT_EQ(stream.Write("d", 1), 1);
  stream.Close();
  EXPECT_EQ(ReadAll(P("ro")), "abcd");
  EXPECT_EQ(stream.Open(P("absent").c_str(), core::zip_mode::kWrite | core::zip_mode::kAppend),
            core::zip_error::kOpen);
}

TEST_P(ZipStreamTest, ArchivesWrittenThroughTheFileHandle) {
  int error = 0, last = 0;
  EXPECT_EQ(ZipArchive_Open(P("missing.zip").c_str(), core::zip_mode::kRead, &error, &last), nullptr);
  EXPECT_EQ(error, core::zip_error::kOpen);
  EXPECT_EQ(last, ENOENT + 100000);
  std::ofstream(P("not.zip")) << "this is not an archive";
  EXPECT_EQ(ZipArchive_Open(P("not.zip").c_str(), core::zip_mode::kRead, &error, &last), nullptr);
  EXPECT_EQ(error, core::zip_error::kFormat);

  // Created in a folder that does not exist yet.
  const std::string path = P("made/new.zip");
  zip_t* archive = ZipArchive_Open(path.c_str(), core::zip_mode::kWrite | core::zip_mode::kCreate, &error);
  ASSERT_NE(archive, nullptr) << error;
  static const char kFirst[] = "first entry";
  // The final 0 tells libzip not to free the buffer. Its bytes are read as late as zip_close, so
  // they must live until then; the size leaves out the terminating zero.
  zip_source_t* data = zip_source_buffer(archive, kFirst, sizeof(kFirst) - 1, 0);
  ASSERT_GE(zip_file_add(archive, "one.txt", data, ZIP_FL_ENC_UTF_8), 0);
  // On success zip_close frees the archive, so the pointer is reassigned before its next use. On
  // failure the archive stays valid and zip_strerror can still read it.
  ASSERT_EQ(zip_close(archive), 0) << zip_strerror(archive);
  // Python reads the archive back, so the check doesn't rest on the library that wrote it. Each
  // entry prints as name, tab and contents in hex.
  EXPECT_EQ(Shell("/usr/bin/python3 " + Quote(kFixture) + " read " + Quote(path)), "one.txt\t" + Hex(kFirst) + "\n");

  // Appending keeps what is there; the archive is replaced even when read-only.
  chmod(path.c_str(), 0444);
  archive = ZipArchive_Open(path.c_str(), core::zip_mode::kWrite | core::zip_mode::kAppend, &error);
  ASSERT_NE(archive, nullptr) << error;
  static const char kSecond[] = "second";
  data = zip_source_buffer(archive, kSecond, sizeof(kSecond) - 1, 0);
  ASSERT_GE(zip_file_add(archive, "dir/two.txt", data, ZIP_FL_ENC_UTF_8), 0);
  ASSERT_EQ(zip_close(archive), 0) << zip_strerror(archive);
  EXPECT_EQ(Shell("/usr/bin/python3 " + Quote(kFixture) + " read " + Quote(path)),
            "one.txt\t" + Hex(kFirst) + "\ndir/two.txt\t" + Hex(kSecond) + "\n");
  // No temporary file is left beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(P("made")), fs::directory_iterator()), 1);

  EXPECT_EQ(ZipArchive_Open(path.c_str(), core::zip_mode::kWrite, &error), nullptr);
  EXPECT_EQ(error, core::zip_error::kParam);
}

TEST_P(ZipStreamTest, UnsafeSymLinkCheck) {
  const std::string base = P("a/b");
  fs::create_directories(base + "/d/e");
  // From a/b, "../../x" ends two levels up, outside the base.
  fs::create_symlink("../../x", base + "/up");
  fs::create_symlink("d/e", base + "/down");
  // Refused below even though its target lies inside the base: an absolute target is enough.
  fs::create_symlink(base + "/d", base + "/absolute");
  // The target doesn't exist but would lie inside, so the link passes.
  fs::create_symlink("missing/inside", base + "/dangling");
  EXPECT_EQ(ZipPath_HasUnsafeSymLink((base + "/up/file").c_str(), base.c_str()), core::zip_error::kExist);
  EXPECT_EQ(ZipPath_HasUnsafeSymLink((base + "/down/file").c_str(), base.c_str()), 0);
  EXPECT_EQ(ZipPath_HasUnsafeSymLink((base + "/absolute/file").c_str(), base.c_str()), core::zip_error::kExist);
  EXPECT_EQ(ZipPath_HasUnsafeSymLink((base + "/dangling").c_str(), base.c_str()), 0);
  // Neither a path that doesn't exist nor a trailing slash on the base counts as unsafe.
  EXPECT_EQ(ZipPath_HasUnsafeSymLink((base + "/plain/file").c_str(), (base + "/").c_str()), 0);
  EXPECT_EQ(ZipPath_HasUnsafeSymLink("", base.c_str()), core::zip_error::kParam);
  EXPECT_EQ(ZipPath_HasUnsafeSymLink(nullptr, base.c_str()), core::zip_error::kParam);
}

TEST_P(ZipStreamTest, Wildcards) {
  // A result of 0 is a match and -107 is none. The cases show that "*" crosses slashes ("a*c"
  // takes "a/b/c"), that a backslash in the pattern matches a slash, and that an empty pattern
  // doesn't match "abc".
  struct Case {
    const char* path;
    const char* wildcard;
    bool ignoreCase;
    int result;
  } cases[] = {
      {"dir/file.txt", "*", false, 0},           {"dir/file.txt", "dir\\*.txt", false, 0},
      {"dir/file.txt", "DIR/*.TXT", true, 0},    {"dir/file.txt", "DIR/*.TXT", false, -107},
      {"dir/file.txt", "*.bin", true, -107},     {"a/b/c", "a*c", false, 0},
      {"", "*", false, 0},                       {"abc", "", false, -107},
  };
  for (const Case& c : cases)
    EXPECT_EQ(ZipPath_CompareWildcard(c.path, c.wildcard, c.ignoreCase), c.result) << c.path << " " << c.wildcard;
}

// One value only, so these tests run once, with the walk not forced.
INSTANTIATE_TEST_SUITE_P(Stream, ZipStreamTest, ::testing::Values(false));

}  // namespace
