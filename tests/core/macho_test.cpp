#include "core/macho.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "core/authenticateflag.h"
#include "core/dictionary.h"
#include "core/executable.h"
#include "core/json.h"
#include "core/streamview.h"
#include "tests/core/test_util.h"
#include "tests/core/x509_fixture.h"

namespace {

using x509_fixture::PinStore;

constexpr uint32_t kPage = 4096;

class MachOTest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    const std::string certs = x509_fixture::Dir();
    ASSERT_FALSE(certs.empty());
    dir_ = certs + "/macho";
    std::filesystem::create_directories(dir_);
    std::string out;
    ASSERT_EQ(test_util::RunPython("macho_fixture.py", dir_ + " " + certs, &out), 0) << out;
    layout_ = Dictionary_Create();
    core::JSON json(layout_);
    ASSERT_TRUE(json.LoadFile((dir_ + "/layout.json").c_str()));
  }
  static void TearDownTestSuite() { Dictionary_Release(&layout_); }

  void SetUp() override {
    Authenticate_SetEnabled(true);
    store_ = std::make_unique<PinStore>();
    store_->Trust("root");
  }

  static std::string Path(const std::string& name) { return dir_ + "/" + name; }
  static std::string Bytes(const std::string& name) { return test_util::ReadFile(Path(name)); }
  static uint64_t Layout(const std::string& path) {
    int64_t value = 0;
    EXPECT_TRUE(Dictionary_GetInt64ByPath(Dictionary_SkipRoot(layout_), path.c_str(), &value)) << path;
    return static_cast<uint64_t>(value);
  }

  // The checks over bytes in memory; the log of the last one is kept.
  bool Verify(std::string bytes) {
    return Run(bytes, [&](Stream* s) { return MachOFile_VerifyData(store_->get(), s); });
  }
  bool Pages(std::string bytes) {
    return Run(bytes, [](Stream* s) { return core::internal::MachOCheckCodePages(s); });
  }
  template <typename F>
  bool Run(std::string& bytes, F check) {
    void* view = StreamView_Create();
    StreamView_SetPointer(view, bytes.data(), bytes.size(), bytes.size());
    bool result = false;
    log_ = test_util::CaptureDebugLog([&] { result = check(StreamView_GetStreamHandle(view)); });
    StreamView_Delete(&view);
    return result;
  }

  // Where the linker put its code directory: the first index entry's offset.
  static uint64_t AdhocDirectory(const std::string& adhoc) {
    const uint64_t super = Layout("x86_64.codeLimit");
    uint32_t offset = 0;
    for (int i = 0; i < 4; ++i) offset = offset << 8 | static_cast<uint8_t>(adhoc[super + 16 + i]);
    EXPECT_EQ(adhoc.compare(super + offset, 4, "\xfa\xde\x0c\x02"), 0);
    return super + offset;
  }

  static std::string Flipped(std::string bytes, uint64_t at) {
    bytes[at] = static_cast<char>(bytes[at] ^ 0x40);
    return bytes;
  }
  template <typename T>
  static std::string WithBE(std::string bytes, uint64_t at, T value) {
    for (size_t i = 0; i < sizeof(T); ++i)
      bytes[at + i] = static_cast<char>(static_cast<uint64_t>(value) >> (8 * (sizeof(T) - 1 - i)));
    return bytes;
  }
  template <typename T>
  static std::string WithLE(std::string bytes, uint64_t at, T value) {
    std::memcpy(bytes.data() + at, &value, sizeof(value));
    return bytes;
  }

  static inline std::string dir_;
  static inline void* layout_ = nullptr;
  std::unique_ptr<PinStore> store_;
  std::string log_;
};

TEST_F(MachOTest, TheLinkersFilesPassThePageCheckUnchanged) {
  for (const char* name : {"adhoc-x86_64", "adhoc-arm64"}) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(MachOFile_IsValid(Path(name).c_str()));
    EXPECT_TRUE(Pages(Bytes(name)));
    // Ad hoc: no CMS, so nothing vouches for the pages.
    EXPECT_FALSE(MachOFile_HasCertificate(Path(name).c_str()));
    EXPECT_FALSE(MachOFile_Verify(store_->get(), Path(name).c_str()));
  }
  EXPECT_TRUE(MachOFile_IsValid(Path("unsigned-arm64").c_str()));
  EXPECT_FALSE(Pages(Bytes("unsigned-arm64")));
}

TEST_F(MachOTest, ResignedFilesVerifyAsOpensslVerifiesTheirSignatures) {
  const std::string certs = x509_fixture::Dir();
  for (const char* arch : {"x86_64", "arm64"}) {
    SCOPED_TRACE(arch);
    const std::string name = std::string("signed-") + arch;
    std::string out;
    EXPECT_EQ(test_util::RunCommand("openssl cms -verify -binary -inform DER -in " + Path(name + ".cms") +
                                        " -content " + Path(name + ".cd") + " -CAfile " + certs +
                                        "/root.pem -purpose any -out /dev/null",
                                    &out),
              0)
        << out;
    EXPECT_TRUE(MachOFile_HasCertificate(Path(name).c_str()));
    EXPECT_TRUE(MachOFile_Verify(store_->get(), Path(name).c_str())) << log_;
    EXPECT_TRUE(Executable_Authenticate(store_->get(), Path(name).c_str()));
    EXPECT_TRUE(Executable_HasCertificate(Path(name).c_str()));
    EXPECT_TRUE(Executable_IsValid(Path(name).c_str()));
    // A bare Mach-O file keeps its information in its bundle.
    EXPECT_EQ(Executable_GetProductName(Path(name).c_str()), std::nullopt);
  }
  EXPECT_TRUE(MachOFile_Verify(store_->get(), Path("fat-signed").c_str()));
  EXPECT_TRUE(MachOFile_IsValid(Path("fat-signed").c_str()));
  // Only a store that trusts the signer's chain will do.
  PinStore other;
  other.Trust("ecroot");
  EXPECT_FALSE(MachOFile_Verify(other.get(), Path("signed-x86_64").c_str()));
  EXPECT_GT(other.AskedTotal(), 0u);
}

TEST_F(MachOTest, APageChangedInsideTheCodeLimitFailsWithItsIndex) {
  const uint64_t limit = Layout("x86_64.codeLimit");
  const std::string signed_ = Bytes("signed-x86_64"), adhoc = Bytes("adhoc-x86_64");
  ASSERT_TRUE(Verify(signed_)) << log_;
  for (const uint64_t at : {uint64_t{100}, uint64_t{kPage + 17}, limit / 2, limit - 1}) {
    SCOPED_TRACE(at);
    const std::string expected =
        "MachO verification failed, code page hash does not match " + std::to_string(at / kPage);
    EXPECT_FALSE(Verify(Flipped(signed_, at)));
    EXPECT_NE(log_.find(expected), std::string::npos) << log_;
    EXPECT_FALSE(Pages(Flipped(adhoc, at)));
    EXPECT_NE(log_.find(expected), std::string::npos) << log_;
  }
  // After the code limit: the signature's own room, and the linker's code
  // directory name, which no page covers.
  EXPECT_TRUE(Verify(Flipped(signed_, limit + Layout("x86_64.superBlobLength") + 10)));
  EXPECT_TRUE(Pages(Flipped(adhoc, AdhocDirectory(adhoc) + 90)));
  // Inside the signed code directory, its digest no longer matches.
  EXPECT_FALSE(Verify(Flipped(signed_, Layout("x86_64.codeDirectory") + 90)));
}

TEST_F(MachOTest, EverySliceMustVerify) {
  const std::string fat = Bytes("fat-signed");
  EXPECT_TRUE(Verify(fat));
  // A page of the second slice.
  uint32_t second = 0;
  for (int i = 0; i < 4; ++i) second = second << 8 | static_cast<uint8_t>(fat[8 + 20 + 8 + i]);
  EXPECT_FALSE(Verify(Flipped(fat, second + 2 * kPage + 5)));
  EXPECT_FALSE(MachOFile_Verify(store_->get(), Path("fat-unsigned-slice").c_str()));
  EXPECT_FALSE(MachOFile_Verify(store_->get(), Path("fat-adhoc-slice").c_str()));
  // The first slice alone does not decide what the file holds.
  EXPECT_TRUE(MachOFile_HasCertificate(Path("fat-unsigned-slice").c_str()));
  // Slices that overlap, or reach past the end of the file.
  EXPECT_FALSE(Verify(WithBE<uint32_t>(fat, 8 + 20 + 8, 0x4000)));
  EXPECT_FALSE(Verify(WithBE<uint32_t>(fat, 8 + 20 + 12, 0x7fffffff)));
  // No architectures.
  EXPECT_FALSE(Verify(WithBE<uint32_t>(fat, 4, 0)));
  EXPECT_FALSE(Verify(WithBE<uint32_t>(fat, 4, 0xffffffff)));
}

TEST_F(MachOTest, UnusableCodeDirectories) {
  // Hash type 4 is none this reader knows, and the signature has no other.
  EXPECT_FALSE(MachOFile_Verify(store_->get(), Path("hashtype4").c_str()));
  EXPECT_FALSE(Pages(Bytes("hashtype4")));
  const std::string adhoc = Bytes("adhoc-x86_64");
  ASSERT_TRUE(Pages(adhoc));
  const uint64_t cd = AdhocDirectory(adhoc);
  EXPECT_FALSE(Pages(WithBE<uint8_t>(adhoc, cd + 39, 30)));   // pages of 1 GiB
  EXPECT_FALSE(Pages(WithBE<uint8_t>(adhoc, cd + 39, 31)));
  EXPECT_FALSE(Pages(WithBE<uint8_t>(adhoc, cd + 39, 17)));   // 128 KiB
  EXPECT_TRUE(Pages(WithBE<uint8_t>(adhoc, cd + 39, 0x2c)));  // the low five bits: 12
  EXPECT_FALSE(Pages(WithBE<uint8_t>(adhoc, cd + 36, 20)));   // a hash size not the type's
  EXPECT_FALSE(Pages(WithBE<uint8_t>(adhoc, cd + 37, 4)));
  EXPECT_FALSE(Pages(WithBE<uint32_t>(adhoc, cd + 28, 0)));   // no code slots
  EXPECT_FALSE(Pages(WithBE<uint32_t>(adhoc, cd + 32, 0)));   // code limit 0
  EXPECT_FALSE(Pages(WithBE<uint32_t>(adhoc, cd + 28, 0xffffffff)));  // more slots than the blob holds
  EXPECT_FALSE(Pages(WithBE<uint32_t>(adhoc, cd + 16, 0xfffffff0)));  // hashes outside the blob
  EXPECT_FALSE(Pages(WithBE<uint32_t>(adhoc, cd + 4, 43)));           // shorter than a directory
  // A code limit past the end of the file cannot be read.
  EXPECT_FALSE(Pages(WithBE<uint32_t>(adhoc, cd + 32, 0x7fffffff)));
}

TEST_F(MachOTest, ClaimedCountsAndSizesAreCheckedFirst) {
  const std::string file = Bytes("signed-x86_64");
  const uint64_t super = Layout("x86_64.superBlob");
  const uint64_t commands = Layout("x86_64.loadCommands");
  ASSERT_TRUE(Verify(file));
  // 2^32 - 1 load commands, the first of size 0; sizes under 8 or beyond
  // the commands' total.
  EXPECT_FALSE(Verify(WithLE<uint32_t>(WithLE<uint32_t>(file, 16, 0xffffffff), commands + 4, 0)));
  EXPECT_FALSE(Verify(WithLE<uint32_t>(file, commands + 4, 7)));
  EXPECT_FALSE(Verify(WithLE<uint32_t>(file, commands + 4, 0xfffffff8)));
  EXPECT_FALSE(Verify(WithLE<uint32_t>(file, 20, 0xffffffff)));
  // A super blob counting 2^31 - 1 blobs, or a negative count, or claiming
  // more bytes than the file has.
  EXPECT_FALSE(Verify(WithBE<uint32_t>(file, super + 8, 0x7fffffff)));
  EXPECT_FALSE(Verify(WithBE<uint32_t>(file, super + 8, 0x80000000)));
  EXPECT_FALSE(Verify(WithBE<uint32_t>(file, super + 4, 0xffffffff)));
  // A blob offset outside the super blob.
  EXPECT_FALSE(Verify(WithBE<uint32_t>(file, super + 16, 0xfffffff0)));
  EXPECT_FALSE(Verify(WithBE<uint32_t>(file, super + 12 + 2 * 8 + 4, 0xfffffff0)));
  // A truncated file.
  EXPECT_FALSE(Verify(file.substr(0, super + 100)));
  EXPECT_FALSE(Verify(file.substr(0, 20)));
}

TEST_F(MachOTest, OtherFiles) {
  test_util::TempDir temp("kl-macho");
  test_util::WriteFile(temp.Path("text"), "\xcf\xfa\xed\xfe");
  test_util::WriteFile(temp.Path("swapped"), "\xfe\xed\xfa\xcf and more bytes than a header");
  for (const std::string& path : {temp.Path("text"), temp.Path("swapped"), temp.path(), temp.Path("missing")}) {
    EXPECT_FALSE(MachOFile_IsValid(path.c_str()));
    EXPECT_FALSE(MachOFile_HasCertificate(path.c_str()));
    EXPECT_FALSE(MachOFile_Verify(store_->get(), path.c_str()));
  }
}

}  // namespace
