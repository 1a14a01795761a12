/*
 * Checks that a skin archive packed into a container comes back byte for byte, and that a damaged
 * or misplaced container is turned down. The suite builds one archive and shares it between its
 * tests. Each table row wraps that archive in a new container file with its own options, then puts
 * the path through both the store lookup and attaching, which have to agree. Regions too short to
 * hold a container are tried separately, as files and as bytes in memory.
 */
#include "skin/skinstore.h"

#include <string>
#include <vector>

#include "skin/skinfile.h"
#include "tests/skin/skin_test_util.h"

namespace {

class SkinStoreTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new test_util::TempDir("kl_skinstore");
    archive_ = dir_->Path("skin.zip");
    skin_test::MakeArchive(archive_);
  }
  static void TearDownTestSuite() { delete dir_; }

  static std::string Payload(const std::string& path) {
    const std::vector<uint8_t> bytes = skin::SkinStore::Get(path.c_str());
    return std::string(bytes.begin(), bytes.end());
  }

  // Owned by the suite: created before the first test and deleted after the last, so paths under
  // it are usable only in between.
  static test_util::TempDir* dir_;
  static std::string archive_;
};
test_util::TempDir* SkinStoreTest::dir_ = nullptr;
std::string SkinStoreTest::archive_;

struct Case {
  const char* name;
  const char* options;
  bool attaches;
};

// Containers python builds with hashlib.pbkdf2_hmac and AESGCM, found in a
// plain file, an ELF section added by objcopy and after a PE image.
TEST_F(SkinStoreTest, ContainersAttachOrNot) {
  const Case cases[] = {
      {"plain, D 64: two bytes of key material, none swapped", "--iterations 64", true},
      {"plain, D 96: bytes 0 and 1 swapped", "--iterations 96", true},
      {"plain, D 128: 0-1 swapped, 2-3 not", "--iterations 128", true},
      {"plain, D 160: 0-1 and 2-3 swapped", "--iterations 160", true},
      {"plain, D 1000, an 8-byte nonce, no salt", "--iterations 1000 --nonce 8 --salt 0", true},
      {"elf section", "--wrap elf --iterations 160", true},
      {"pe, before its certificate table", "--wrap pe --iterations 128", true},
      {"pe, after its certificate table", "--wrap pe-after-table", false},
      {"elf, outside the section", "--wrap elf-outside", false},
      {"flipped tag byte", "--flip tag", false},
      {"flipped ciphertext byte", "--flip cipher", false},
      {"flipped salt byte", "--flip salt --iterations 160", false},
      {"nonce of 13", "--nonce 13", false},
      {"ciphertext length past the region", "--extra-length 1", false},
      {"ciphertext length past the elf section", "--wrap elf --extra-length 1", false},
      {"D 31", "--iterations 31", false},
  };
  const std::string zip = test_util::ReadFile(archive_);
  int index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The index gives each row its own file, so no row can read a container left by an earlier
    // one.
    const std::string path = dir_->Path("container" + std::to_string(index++));
    skin_test::MakeContainer(path, archive_, c.options);
    // Compares with the whole archive: a refused container must not yield it, but the result need
    // not be empty here.
    EXPECT_EQ(Payload(path) == zip, c.attaches);
    EXPECT_EQ(SkinFile_Attach(path.c_str()), c.attaches);
    if (c.attaches) {
      EXPECT_EQ(skin_test::ReadEntry("app.json"), R"({"name": "skin"})");
    }
    SkinFile_Remove();
  }
}

TEST_F(SkinStoreTest, ShortRegionsHoldNothing) {
  // The explicit length of 11 keeps the embedded zero bytes, where a plain C string would end. The
  // leading x moves the magic one byte off the start.
  for (const std::string& bytes : {std::string("QVXSS"), std::string("QVXSS1"), std::string("xQVXSS1\0\0\0\x40", 11),
                                   std::string()}) {
    const std::string path = dir_->Path("short");
    test_util::WriteFile(path, bytes);
    EXPECT_TRUE(Payload(path).empty()) << bytes.size();
  }
  EXPECT_TRUE(skin::SkinStore::Get(dir_->path().c_str()).empty());
  // The magic alone, with lengths running off the end of the region.
  const uint8_t header[] = {'Q', 'V', 'X', 'S', 'S', '1', 0, 0, 0, 64, 0xff, 0xff, 0xff, 0xff, 1, 2, 3};
  EXPECT_TRUE(skin::internal::SkinStoreFromRegion(header, sizeof(header)).empty());
}

}  // namespace
