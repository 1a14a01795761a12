#include "core/dmg.h"

#include <gtest/gtest.h>

#include <string>

#include "core/streamview.h"
#include "tests/core/test_util.h"

namespace {

struct Found {
  bool valid = false;
  bool found = false;
  uint64_t offset = 0;
  uint32_t size = 0;
};

Found Read(std::string bytes) {
  void* view = StreamView_Create();
  StreamView_SetPointer(view, bytes.data(), bytes.size(), bytes.size());
  Stream* stream = StreamView_GetStreamHandle(view);
  Found f;
  f.valid = DMGFile_IsValidStream(stream);
  Stream_Seek(stream, 0, SEEK_SET);
  f.found = DMGFile_GetDataStoreOffset(stream, &f.offset, &f.size);
  StreamView_Delete(&view);
  return f;
}

class DMGTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir_.path().empty());
    partition_ = test_util::PseudoRandomBytes(70000, 3);
    store_ = "QVXDS3" + test_util::PseudoRandomBytes(4000, 4);
    test_util::WriteFile(dir_.Path("partition"), partition_);
    test_util::WriteFile(dir_.Path("store"), store_);
  }

  std::string Make(const std::string& name, const std::string& store, int shift = 0) {
    test_util::WriteFile(dir_.Path(name + ".store"), store);
    std::string out;
    EXPECT_EQ(test_util::RunPython("dmg_fixture.py",
                                   dir_.Path(name + ".dmg") + " " + dir_.Path("partition") + " " +
                                       dir_.Path(name + ".store") + " " + std::to_string(shift),
                                   &out),
              0)
        << out;
    return test_util::ReadFile(dir_.Path(name + ".dmg"));
  }

  test_util::TempDir dir_{"kl-dmg"};
  std::string partition_;
  std::string store_;
};

TEST_F(DMGTest, TheTrailerNamesTheDataStore) {
  const std::string image = Make("image", store_);
  // 7-Zip reads the image's partition back.
  std::string out;
  ASSERT_EQ(test_util::RunCommand("cd " + dir_.path() + " && mkdir x && cd x && 7zz e -tdmg ../image.dmg", &out), 0)
      << out;
  EXPECT_EQ(out.find("Warning"), std::string::npos) << out;
  const std::string extracted = test_util::ReadFile(dir_.Path("x/0.raw"));
  EXPECT_EQ(extracted.substr(0, partition_.size()), partition_);

  const Found f = Read(image);
  EXPECT_TRUE(f.valid);
  ASSERT_TRUE(f.found);
  EXPECT_EQ(f.offset, 1000u);
  EXPECT_EQ(f.size, store_.size());
  EXPECT_EQ(image.substr(f.offset, f.size), store_);
}

TEST_F(DMGTest, NoStoreOrNoTrailer) {
  // Zero fields: a trailer without a data store.
  const Found empty = Read(Make("empty", ""));
  EXPECT_TRUE(empty.valid);
  EXPECT_TRUE(empty.found);
  EXPECT_EQ(empty.size, 0u);
  // A range the file does not hold.
  const Found past = Read(Make("past", store_, 1 << 30));
  EXPECT_TRUE(past.valid);
  EXPECT_FALSE(past.found);
  EXPECT_EQ(past.offset, 0u);
  std::string image = Make("image", store_);
  image[image.size() - 512 + 304] = '\x01';  // a length of 2^56 and more
  EXPECT_FALSE(Read(image).found);
  // Files shorter than a trailer, or whose last 512 bytes are no trailer.
  for (const std::string& bytes : {std::string(511, 'k'), "koly" + std::string(507, '\0'), partition_}) {
    const Found f = Read(bytes);
    EXPECT_FALSE(f.valid);
    EXPECT_FALSE(f.found);
    EXPECT_EQ(f.size, 0u);
  }
  EXPECT_TRUE(Read("koly" + std::string(508, '\0')).valid);
}

}  // namespace
