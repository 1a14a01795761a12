// Checks the property-list reader and writer against python3's plistlib:
// binary and XML files written by plistlib are loaded here and compared,
// item by item, with plistlib's own reading; what is saved here is read
// back by plistlib.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/dictionary.h"
#include "core/plist.h"
#include "tests/core/test_util.h"

namespace {

TEST(PlistDifferentialTest, AgreesWithPlistlibBothWays) {
  if (!test_util::HavePython()) GTEST_SKIP() << test_util::kPython << " is missing";
  const test_util::TempDir temp("plist_diff");
  ASSERT_FALSE(temp.path().empty());
  const std::string& dir = temp.path();
  std::string generated;
  ASSERT_EQ(test_util::RunPython("plist_oracle.py", "generate " + dir, &generated), 0) << generated;
  ASSERT_EQ(generated, "");

  std::vector<std::string> files = test_util::FilesEndingWith(dir, ".bin");
  for (const std::string& name : test_util::FilesEndingWith(dir, ".xml")) files.push_back(name);
  ASSERT_GT(files.size(), 40u);

  for (const auto& name : files) {
    const std::string path = temp.Path(name);
    void* root = Dictionary_Create();
    core::Plist plist(root);
    if (!plist.Load(path.c_str())) {
      test_util::WriteFile(path + ".failed", "refused\n");
    } else {
      // No private mark: property-list keys are plain.
      test_util::WriteFile(path + ".dump", test_util::Dump(root, ""));
      EXPECT_TRUE(plist.Save((path + ".out").c_str())) << name;
    }
    Dictionary_Release(&root);
  }
  std::string compared;
  const int status = test_util::RunPython("plist_oracle.py", "compare " + dir, &compared);
  EXPECT_NE(compared.find(" 0 problems"), std::string::npos) << compared << "\nexit status " << status;
}

}  // namespace
