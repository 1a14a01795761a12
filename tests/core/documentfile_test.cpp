#include "core/documentfile.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "core/file.h"
#include "tests/core/test_util.h"

namespace {

using namespace core::file_mode;
using test_util::ReadFile;
using test_util::WriteFile;

class DocumentFileTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(temp_.path().empty()); }
  bool Exists(const std::string& path) const {
    struct stat status;
    return lstat(path.c_str(), &status) == 0;
  }
  test_util::TempDir temp_{"documentfile_test"};
};

TEST_F(DocumentFileTest, SaveRewritesInPlaceAndCutsTheOldTail) {
  const std::string path = temp_.Path("doc.txt");
  WriteFile(path, "old content that is longer");
  core::DocumentFile file;
  ASSERT_TRUE(file.Open(path.c_str(), kWrite));
  EXPECT_TRUE(file.Write("new"));
  EXPECT_TRUE(file.Truncate());
  EXPECT_TRUE(file.Close());
  EXPECT_EQ(ReadFile(path), "new");
}

TEST_F(DocumentFileTest, SaveMakesNoMissingFolder) {
  const std::string path = temp_.Path("no/such/doc.txt");
  core::DocumentFile file;
  EXPECT_FALSE(file.Open(path.c_str(), kWrite | kSharedRead));
  EXPECT_FALSE(Exists(temp_.Path("no")));
  // A new file in a folder that is there is made.
  EXPECT_TRUE(file.Open(temp_.Path("fresh.txt").c_str(), kWrite));
}

TEST_F(DocumentFileTest, TrailingSlashNamesOnlyAFolder) {
  WriteFile(temp_.Path("doc.txt"), "x");
  core::DocumentFile file;
  EXPECT_FALSE(file.Open((temp_.Path("doc.txt") + "/").c_str(), kRead));
  EXPECT_FALSE(file.Open((temp_.Path("new.txt") + "/").c_str(), kWrite));
  EXPECT_FALSE(Exists(temp_.Path("new.txt")));
}

TEST_F(DocumentFileTest, ReadAllTakesTheWholeFileOrFails) {
  const std::string bytes = test_util::PseudoRandomBytes(100000, 7);
  WriteFile(temp_.Path("big"), bytes);
  std::string got;
  ASSERT_TRUE(core::DocumentFile::ReadAll(temp_.Path("big").c_str(), got));
  EXPECT_EQ(got, bytes);
  std::string none;
  EXPECT_FALSE(core::DocumentFile::ReadAll(temp_.Path("missing").c_str(), none));
  // A folder opens but cannot be read.
  EXPECT_FALSE(core::DocumentFile::ReadAll(temp_.path().c_str(), none));
  EXPECT_TRUE(none.empty());
}

}  // namespace
