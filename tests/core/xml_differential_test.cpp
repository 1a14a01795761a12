// Checks the XML reader and writer against python3's xml.etree on
// well-formed documents: what ElementTree reads is compared item by item
// with what is read here, and what is written here (compact and indented)
// is read back by ElementTree.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/dictionary.h"
#include "core/xml.h"
#include "tests/core/test_util.h"

namespace {

TEST(XmlDifferentialTest, AgreesWithElementTreeBothWays) {
  if (!test_util::HavePython()) GTEST_SKIP() << test_util::kPython << " is missing";
  const test_util::TempDir temp("xml_diff");
  ASSERT_FALSE(temp.path().empty());
  const std::string& dir = temp.path();
  std::string generated;
  ASSERT_EQ(test_util::RunPython("xml_oracle.py", "generate " + dir, &generated), 0) << generated;
  ASSERT_EQ(generated, "");

  const std::vector<std::string> files = test_util::FilesEndingWith(dir, ".xml");
  ASSERT_GT(files.size(), 60u);

  for (const auto& name : files) {
    const std::string path = temp.Path(name);
    void* root = Dictionary_Create();
    core::XML xml(root);
    EXPECT_TRUE(xml.LoadFile(path.c_str())) << name;
    // Private keys as the reader's "#" names.
    test_util::WriteFile(path + ".dump", test_util::Dump(root, "#"));
    EXPECT_TRUE(xml.SaveFile((path + ".out").c_str())) << name;
    xml.compact = false;
    EXPECT_TRUE(xml.SaveFile((path + ".indented").c_str())) << name;
    Dictionary_Release(&root);
  }
  std::string compared;
  const int status = test_util::RunPython("xml_oracle.py", "compare " + dir, &compared);
  EXPECT_NE(compared.find(" 0 problems"), std::string::npos) << compared << "\nexit status " << status;
}

}  // namespace
