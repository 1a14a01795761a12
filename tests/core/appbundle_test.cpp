#include "core/appbundle.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "core/dictionary.h"
#include "core/executable.h"
#include "tests/core/test_util.h"

namespace {

namespace fs = std::filesystem;

class AppBundleTest : public testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(dir_.path().empty()); }

  // A bundle whose property list is the python literal, written by plistlib.
  std::string Make(const std::string& name, const std::string& folder, const std::string& literal, bool binary) {
    const std::string bundle = dir_.Path(name);
    fs::create_directories(bundle + "/" + folder);
    const std::string script = "import plistlib,sys\n"
                               "open(sys.argv[1],'wb').write(plistlib.dumps(" +
                               literal + ", fmt=plistlib." + (binary ? "FMT_BINARY" : "FMT_XML") + "))\n";
    test_util::WriteFile(dir_.Path("make.py"), script);
    std::string out;
    EXPECT_EQ(test_util::RunCommand(std::string(test_util::kPython) + " " + dir_.Path("make.py") + " " + bundle + "/" +
                                        folder + "/Info.plist",
                                    &out),
              0)
        << out;
    return bundle;
  }

  static std::string Value(void* dictionary, const char* key) {
    const char* text = nullptr;
    int length = 0;
    if (!Dictionary_GetBufferPtrByKey(dictionary, key, &text, &length)) return "<none>";
    return std::string(text, static_cast<size_t>(length));
  }

  test_util::TempDir dir_{"kl-bundle"};
};

TEST_F(AppBundleTest, InformationFromTheBundlesPropertyList) {
  const std::string full =
      "{'CFBundleVersion': '1234', 'CFBundleShortVersionString': '1.2', 'CFBundleName': 'Kethra',"
      " 'CFBundleExecutable': 'kethra', 'NSHumanReadableCopyright': '(c) K', 'CFBundleGetInfoString': 'info',"
      " 'CFBundleCompanyName': 'Kethra Ltd', 'LSMinimumSystemVersion': '10.13', 'Count': 3}";
  const std::string fallbacks = "{'CFBundleVersion': '77', 'CFBundleExecutable': 'tool', 'CFBundleGetInfoString': 'g'}";
  for (const bool binary : {false, true}) {
    SCOPED_TRACE(binary);
    const std::string app = Make(binary ? "Full.app" : "Full.APP", "Contents", full, binary);
    ASSERT_TRUE(AppBundle_IsValid(app.c_str()));
    test_util::Root info;
    ASSERT_TRUE(AppBundle_GetInfoDictionary(app.c_str(), info));
    EXPECT_EQ(Value(info, "FileVersion"), "1234");
    EXPECT_EQ(Value(info, "ProductVersion"), "1.2");
    EXPECT_EQ(Value(info, "ProductName"), "Kethra");
    EXPECT_EQ(Value(info, "LegalCopyright"), "(c) K");
    EXPECT_EQ(Value(info, "CompanyName"), "Kethra Ltd");
    EXPECT_EQ(Value(info, "LSMinimumSystemVersion"), "10.13");
    EXPECT_EQ(Value(info, "Count"), "3");
    // The facade reads it without case, from the bundle path with a slash.
    EXPECT_EQ(Executable_GetProductVersion((app + "/").c_str()), "1.2");
    EXPECT_EQ(Executable_GetCompanyName(app.c_str()), "Kethra Ltd");

    const std::string framework = Make(binary ? "Lib.framework" : "Lib2.framework", "Resources", fallbacks, binary);
    test_util::Root fallback;
    ASSERT_TRUE(AppBundle_GetInfoDictionary(framework.c_str(), fallback));
    EXPECT_EQ(Value(fallback, "ProductVersion"), "77");
    EXPECT_EQ(Value(fallback, "ProductName"), "tool");
    EXPECT_EQ(Value(fallback, "LegalCopyright"), "g");
    EXPECT_EQ(Value(fallback, "CompanyName"), "<none>");
    EXPECT_EQ(Executable_GetFileVersion(framework.c_str()), "77");
  }
}

TEST_F(AppBundleTest, NotABundle) {
  fs::create_directories(dir_.Path("Empty.app/Contents"));
  fs::create_directories(dir_.Path("Wrong.app/Resources"));
  test_util::WriteFile(dir_.Path("Wrong.app/Resources/Info.plist"), "<plist/>");
  fs::create_directories(dir_.Path("Plain/Contents"));
  test_util::WriteFile(dir_.Path("Plain/Contents/Info.plist"), "<plist/>");
  const std::string broken = Make("Broken.app", "Contents", "{}", false);
  test_util::WriteFile(broken + "/Contents/Info.plist", "not a property list");
  test_util::Root info;
  for (const char* name : {"Empty.app", "Wrong.app", "Plain", "missing.app"}) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(AppBundle_IsValid(dir_.Path(name).c_str()));
    EXPECT_FALSE(AppBundle_GetInfoDictionary(dir_.Path(name).c_str(), info));
    EXPECT_EQ(Executable_GetProductName(dir_.Path(name).c_str()), std::nullopt);
  }
  EXPECT_TRUE(AppBundle_IsValid(broken.c_str()));
  EXPECT_FALSE(AppBundle_GetInfoDictionary(broken.c_str(), info));
  EXPECT_EQ(Dictionary_ItemGetCount(info), 0);
}

}  // namespace
