// ctest-labels: heavy
// The full-size product of the end-to-end sync scenarios: over 2,000 files
// with three of 50 MB or more, both versions as their own installed trees,
// both metafiles accepted by our reader.

#include <gtest/gtest.h>

#include <string>

#include "base/metafile.h"
#include "tests/base/content_rig.h"
#include "tests/base/storage_rig.h"

namespace {

const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new web_rig::Environment);

TEST(ContentProduct, FullSizeProductIsWhatTheScenariosAskFor) {
  test_util::TempDir dir("kl_product_full");
  ASSERT_FALSE(dir.path().empty());
  std::string out;
  ASSERT_EQ(content_rig::Produce("product " + dir.Path("root") + " --seed 11", &out), 0) << out;
  for (const char* id : {"v1", "v2"}) {
    const std::string version = dir.Path("root/") + id;
    out.clear();
    EXPECT_EQ(content_rig::Check("tree " + version + "/tree --version " + version, &out), 0) << out;
    storage_rig::MetaFile mf(web_rig::ReadAll(version + "/metafile.json"));
    ASSERT_EQ(mf.code, 0) << id;
    const auto& files = MetaFile_GetFileList(mf.handle).Members();
    EXPECT_GE(files.size(), 2000u) << id;
    int big = 0;
    for (const auto& f : files) big += f.size >= 50 * 1000 * 1000;
    EXPECT_EQ(big, 3) << id;
  }
}

}  // namespace
