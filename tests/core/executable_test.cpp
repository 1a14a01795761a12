#include "core/executable.h"
#include "tests/core/test_util.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

namespace fs = std::filesystem;

class ExecutableTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(temp_.path().empty());
    dir_ = temp_.path();
  }

  // A copy of this test program carrying the given information section.
  std::string WithInfo(const std::string& json) {
    const fs::path info = dir_ / "info.json";
    std::ofstream(info, std::ios::binary) << json;
    const fs::path copy = dir_ / "copy";
    fs::copy_file(core::internal::OwnExecutablePath(), copy);
    const std::string command = "objcopy --add-section .version.json=" + info.string() +
                                " --set-section-flags .version.json=noload,readonly " + copy.string();
    EXPECT_EQ(std::system(command.c_str()), 0);
    return copy.string();
  }

  test_util::TempDir temp_{"executable_test"};
  fs::path dir_;
};

TEST_F(ExecutableTest, ReadsTheBuiltProgramsInformation) {
  const std::string program = test_paths::BinaryDir() + "/host/kethralauncher";
  ASSERT_TRUE(fs::exists(program));
  EXPECT_EQ(Executable_GetProductName(program), "Tallowmere Host");
  EXPECT_EQ(Executable_GetCompanyName(program), "Kethra");
  EXPECT_EQ(Executable_GetProductVersion(program), "0.1.0");
  EXPECT_EQ(Executable_GetFileVersion(program), "0.1.0.0");
  EXPECT_EQ(Executable_GetInfoValue(program, "legalCopyright"), "Copyright Kethra");
  EXPECT_EQ(Executable_GetInfoValue(program, "missing"), std::nullopt);
}

TEST_F(ExecutableTest, OwnProgramWithoutSectionHasNoValues) {
  EXPECT_TRUE(fs::exists(core::internal::OwnExecutablePath()));
  EXPECT_EQ(Executable_GetProductName(), std::nullopt);
}

TEST_F(ExecutableTest, StringEscapesAndOtherValues) {
  const std::string copy = WithInfo(
      R"({ "productName": "A \"q\" \\ \u00e9\ud83d\ude00", "n": 12, "nested": {"x": ["}"]}, "companyName": "C" })");
  EXPECT_EQ(Executable_GetProductName(copy), "A \"q\" \\ \xc3\xa9\xf0\x9f\x98\x80");
  EXPECT_EQ(Executable_GetInfoValue(copy, "n"), "12");
  EXPECT_EQ(Executable_GetInfoValue(copy, "nested"), std::nullopt);
  EXPECT_EQ(Executable_GetCompanyName(copy), "C");
}

TEST_F(ExecutableTest, BadInputGivesNoValues) {
  EXPECT_EQ(Executable_GetProductName(WithInfo(R"({"productName": "x")")), std::nullopt);
  const fs::path text = dir_ / "text";
  std::ofstream(text) << "not an executable";
  EXPECT_EQ(Executable_GetProductName(text.string()), std::nullopt);
  EXPECT_EQ(Executable_GetProductName((dir_ / "missing").string()), std::nullopt);
}

}  // namespace
