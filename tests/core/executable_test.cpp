#include "core/executable.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <sstream>
#include <string>

#include "core/certstore.h"
#include "core/expand.h"
#include "core/modulepath.h"
#include "core/path.h"
#include "tests/core/test_util.h"

namespace {

namespace fs = std::filesystem;

// A folder below the user's home, so that the same path can be written with "~".
class HomeDir {
 public:
  HomeDir() {
    home_ = Path_Resolve(std::string_view("~/"));
    std::string pattern = home_ + "kl-executable-XXXXXX";
    if (mkdtemp(pattern.data())) path_ = pattern;
  }
  ~HomeDir() {
    std::error_code ignored;
    if (!path_.empty()) fs::remove_all(path_, ignored);
  }
  const std::string& path() const { return path_; }
  // The path of name here, written with "~".
  std::string Tilde(const std::string& name) const { return "~/" + path_.substr(home_.size()) + "/" + name; }

 private:
  std::string home_;
  std::string path_;
};

class ExecutableTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(temp_.path().empty());
    original_ = Executable_GetCurrentModuleAppPath();
  }
  void TearDown() override { Executable_SetCurrentModuleAppPath(original_.c_str()); }

  // A small ELF file carrying the information.
  std::string WithInfo(const std::string& dir, const std::string& name, const std::string& json) {
    const std::string info = dir + "/" + name + ".json", out = dir + "/" + name;
    test_util::WriteFile(info, json);
    std::string log;
    EXPECT_EQ(test_util::RunCommand("objcopy --add-section .version.json=" + info + " /bin/true " + out, &log), 0)
        << log;
    return out;
  }

  static std::string Expand(const std::string& text) { return String_Expand(text, nullptr, nullptr); }

  test_util::TempDir temp_{"kl-executable"};
  std::string original_;
};

TEST_F(ExecutableTest, TheBuiltProgramsInformation) {
  const std::string program = test_paths::BinaryDir() + "/host/kethralauncher";
  ASSERT_TRUE(fs::exists(program));
  EXPECT_EQ(Executable_GetProductName(program.c_str()), "Tallowmere Host");
  EXPECT_EQ(Executable_GetCompanyName(program.c_str()), "Kethra");
  EXPECT_EQ(Executable_GetProductVersion(program.c_str()), "0.1.0");
  EXPECT_EQ(Executable_GetFileVersion(program.c_str()), "0.1.0.0");
  EXPECT_EQ(Executable_GetCommandLine(program.c_str()), "");
  EXPECT_EQ(Expand("{copyright:" + program + "}"), "Copyright Kethra");
  EXPECT_TRUE(Executable_IsValid(program.c_str()));
  EXPECT_FALSE(Executable_HasCertificate(program.c_str()));
}

TEST_F(ExecutableTest, TheModuleIsTheRunningExecutableUntilChanged) {
  EXPECT_EQ(Executable_GetCurrentModuleAppPath(), core::internal::OwnExecutablePath());
  // This test program carries no information.
  EXPECT_EQ(Executable_GetProductName(), std::nullopt);
  EXPECT_EQ(Executable_GetInfoValue("productName"), std::nullopt);

  HomeDir home;
  ASSERT_FALSE(home.path().empty());
  const std::string module = WithInfo(home.path(), "module", R"J({"productVersion": "7.0", "legalCopyright": "(c)",
      "Environment": "stage", "CommandLine": "--verbose=net"})J");
  Executable_SetCurrentModuleAppPath(module.c_str());
  EXPECT_EQ(Executable_GetCurrentModuleAppPath(), module);
  EXPECT_EQ(Executable_GetInfoValue("environment"), "stage");
  EXPECT_EQ(Executable_GetCommandLine(), "--verbose=net");

  // The cache answers for the empty path, the module path and the same path
  // written with "~", even once the file has changed.
  WithInfo(home.path(), "module", R"({"productVersion": "8.0"})");
  EXPECT_EQ(Executable_GetProductVersion(), "7.0");
  EXPECT_EQ(Executable_GetProductVersion(module.c_str()), "7.0");
  EXPECT_EQ(Executable_GetProductVersion(home.Tilde("module").c_str()), "7.0");
  EXPECT_EQ(Executable_GetProductVersion((home.path() + "//module").c_str()), "7.0");
  // Setting the same path again keeps the cache; another path rebuilds it.
  Executable_SetCurrentModuleAppPath(module.c_str());
  EXPECT_EQ(Executable_GetProductVersion(), "7.0");
  const std::string other = WithInfo(home.path(), "other", R"({"productVersion": "9.0"})");
  EXPECT_EQ(Executable_GetProductVersion(other.c_str()), "9.0");
  EXPECT_EQ(Executable_GetProductVersion(home.Tilde("other").c_str()), "9.0");
  Executable_SetCurrentModuleAppPath(other.c_str());
  EXPECT_EQ(Executable_GetProductVersion(), "9.0");
  EXPECT_EQ(Executable_GetInfoValue("environment"), std::nullopt);
}

TEST_F(ExecutableTest, MacroKeys) {
  const std::string exe = WithInfo(temp_.path(), "exe",
                                   R"({"productVersion": "1.2.3", "fileVersion": "4.5", "companyName": "Maker",
                                       "productName": "{time}", "legalCopyright": "(c) Maker"})");
  EXPECT_EQ(Expand("{productVersion:" + exe + "}"), "1.2.3");
  EXPECT_EQ(Expand("{FILEVERSION:" + exe + "}"), "4.5");
  EXPECT_EQ(Expand("{CompanyName:" + exe + "}"), "Maker");
  EXPECT_EQ(Expand("{copyrightYear:" + exe + "}|{copyright:" + exe + "}"), "(c) Maker|(c) Maker");
  EXPECT_EQ(Expand("{copyrigh:" + exe + "}"), "{copyrigh:" + exe + "}");
  // A file's text is data: its braces are not expanded again.
  EXPECT_EQ(Expand("{productName:" + exe + "}"), "{time}");
  // The module (this program) has no such values.
  EXPECT_EQ(Expand("{productVersion}"), "{productVersion}");
  // Data-store keys are always answered; neither file embeds one.
  EXPECT_EQ(Expand("[{dataStore}][{dataStore:" + exe + "}][{fileDataStore:" + exe + "}]"), "[][][]");
  std::ostringstream out;
  EXPECT_FALSE(Executable_ExpandKey("unknown", "", out));
  EXPECT_EQ(Executable_GetDataStore(), "");
  EXPECT_EQ(Executable_GetFileDataStore(exe.c_str()), "");
}

TEST_F(ExecutableTest, OtherFilesAndFolders) {
  const std::string text = temp_.Path("text"), missing = temp_.Path("missing");
  test_util::WriteFile(text, "not an executable");
  for (const std::string& path : {text, missing, temp_.path()}) {
    SCOPED_TRACE(path);
    EXPECT_FALSE(Executable_IsValid(path.c_str()));
    EXPECT_FALSE(Executable_HasCertificate(path.c_str()));
    EXPECT_EQ(Executable_GetProductName(path.c_str()), std::nullopt);
  }
  // Neither a plain folder nor an ELF file has a signature to check.
  void* store = CertStoreNull_Create();
  CertStoreInterface* interface = CertStoreNull_GetInterfaceHandle(store);
  const std::string elf = WithInfo(temp_.path(), "elf", "{}");
  EXPECT_TRUE(Executable_IsValid(elf.c_str()));
  for (const std::string& path : {elf, text, missing, temp_.path()}) EXPECT_FALSE(Executable_Authenticate(interface, path.c_str()));
  CertStoreInterface_Release(&interface);
  CertStoreNull_Release(&store);
}

TEST(ExecutableDeathTest, NullPathsAbort) {
  EXPECT_DEATH(Executable_IsValid(nullptr), "Pointer is NULL");
  EXPECT_DEATH(Executable_GetProductName(nullptr), "Pointer is NULL");
  EXPECT_DEATH(Executable_SetCurrentModuleAppPath(nullptr), "Pointer is NULL");
}

}  // namespace
