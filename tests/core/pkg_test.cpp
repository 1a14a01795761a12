#include "core/pkg.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>
#include <memory>
#include <string>

#include "core/authenticateflag.h"
#include "core/dictionary.h"
#include "core/encoding.h"
#include "core/executable.h"
#include "core/json.h"
#include "core/streamview.h"
#include "tests/core/test_util.h"
#include "tests/core/x509_fixture.h"

namespace {

using x509_fixture::PinStore;

class PKGTest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    const std::string certs = x509_fixture::Dir();
    ASSERT_FALSE(certs.empty());
    dir_ = certs + "/pkg";
    std::filesystem::create_directories(dir_);
    std::string out;
    ASSERT_EQ(test_util::RunPython("pkg_fixture.py", dir_ + " " + certs, &out), 0) << out;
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

  static std::string Path(const std::string& name) { return dir_ + "/" + name + ".pkg"; }
  static std::string Bytes(const std::string& name) { return test_util::ReadFile(Path(name)); }
  static uint64_t Layout(const std::string& path) {
    void* item = nullptr;
    void* container = nullptr;
    int64_t value = 0;
    // File paths hold dots and slashes: walk the last step by key.
    const size_t split = path.find(".files.");
    if (split == std::string::npos) {
      EXPECT_TRUE(Dictionary_GetInt64ByPath(Dictionary_SkipRoot(layout_), path.c_str(), &value)) << path;
    } else {
      void* files = nullptr;
      EXPECT_TRUE(Dictionary_GetDictionaryByPath(Dictionary_SkipRoot(layout_), path.substr(0, split + 6).c_str(), &files));
      EXPECT_TRUE(Dictionary_ItemFindByKey(files, path.substr(split + 7).c_str(), nullptr, &item));
      container = files;
      Dictionary_ItemGetInt64(container, item, &value);
    }
    return static_cast<uint64_t>(value);
  }

  // The check over bytes in memory; its log is kept.
  bool Verify(std::string bytes, CertStoreInterface* store = nullptr) {
    void* view = StreamView_Create();
    StreamView_SetPointer(view, bytes.data(), bytes.size(), bytes.size());
    bool result = false;
    log_ = test_util::CaptureDebugLog([&] {
      result = core::internal::PKGVerifyStream(store ? store : store_->get(), StreamView_GetStreamHandle(view));
    });
    StreamView_Delete(&view);
    return result;
  }
  bool VerifyFile(const std::string& name) { return Verify(Bytes(name)); }

  template <typename T>
  static std::string WithBE(std::string bytes, uint64_t at, T value) {
    for (size_t i = 0; i < sizeof(T); ++i)
      bytes[at + i] = static_cast<char>(static_cast<uint64_t>(value) >> (8 * (sizeof(T) - 1 - i)));
    return bytes;
  }
  bool Logged(const std::string& text) const { return log_.find(text) != std::string::npos; }

  static inline std::string dir_;
  static inline void* layout_ = nullptr;
  std::unique_ptr<PinStore> store_;
  std::string log_;
};

TEST_F(PKGTest, SevenZipAcceptsTheFixtures) {
  for (const char* name : {"cms", "rsa", "cms-only", "sha256-files", "leading-zero"}) {
    std::string out;
    EXPECT_EQ(test_util::RunCommand("7zz t " + Path(name), &out), 0) << out;
    EXPECT_NE(out.find("Everything is Ok"), std::string::npos) << out;
  }
}

TEST_F(PKGTest, BothSignatureFormsVerify) {
  for (const char* name : {"cms", "rsa", "cms-only", "sha256-files", "leading-zero"}) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(PKGFile_IsValid(Path(name).c_str()));
    EXPECT_TRUE(VerifyFile(name)) << log_;
    EXPECT_TRUE(PKGFile_Verify(store_->get(), Path(name).c_str()));
    EXPECT_TRUE(Executable_Authenticate(store_->get(), Path(name).c_str()));
    EXPECT_TRUE(Executable_IsValid(Path(name).c_str()));
    // Packages report no certificate of their own.
    EXPECT_FALSE(Executable_HasCertificate(Path(name).c_str()));
  }
  // With both, the CMS signature decides: the raw one is not read.
  std::string both = Bytes("cms");
  const uint64_t rsa = Layout("cms.heap") + 20 + 10;
  both[rsa] = static_cast<char>(both[rsa] ^ 1);
  EXPECT_TRUE(Verify(both));
  std::string raw = Bytes("rsa");
  raw[rsa - Layout("cms.heap") + Layout("rsa.heap")] ^= 1;
  EXPECT_FALSE(Verify(raw));
}

TEST_F(PKGTest, SignersTheStoreDoesNotTrustFail) {
  PinStore other;
  other.Trust("ecroot");
  for (const char* name : {"cms", "rsa"}) {
    EXPECT_FALSE(Verify(Bytes(name), other.get()));
    EXPECT_GT(other.AskedTotal(), 0u);
  }
  // A raw RSA signature by a server's certificate, or one without any
  // extended key usage, even with the chain trusted.
  EXPECT_FALSE(VerifyFile("rsa-tls"));
  EXPECT_FALSE(VerifyFile("rsa-noeku"));
  Authenticate_SetEnabled(false);
  EXPECT_TRUE(VerifyFile("rsa-tls"));
}

TEST_F(PKGTest, AnAlteredFileFailsNamingIt) {
  struct Case {
    const char* file;
    const char* logged;
  };
  for (const Case& c : {Case{"Distribution", "./Distribution"},
                        Case{"Payload/Contents/readme.txt", "./Payload/Contents/readme.txt"},
                        Case{"Payload/Contents/Deep/tool.bin", "./Payload/Contents/Deep/tool.bin"}}) {
    SCOPED_TRACE(c.file);
    for (const char* name : {"cms", "rsa"}) {
      std::string bytes = Bytes(name);
      const uint64_t at = Layout(std::string(name) + ".heap") + Layout(std::string(name) + ".files." + c.file);
      bytes[at + 3] = static_cast<char>(bytes[at + 3] ^ 1);
      EXPECT_FALSE(Verify(bytes));
      EXPECT_TRUE(Logged(std::string("PKG file does not match expected hash [") + c.logged + "] (")) << log_;
    }
  }
}

TEST_F(PKGTest, ChecksumsThatVouchForNothingFail) {
  EXPECT_FALSE(VerifyFile("type-mismatch"));
  EXPECT_TRUE(Logged("PKG file checksum type mismatch")) << log_;
  // MD5 carries no signature, for the table of contents or for a file.
  EXPECT_FALSE(VerifyFile("md5"));
  EXPECT_TRUE(Logged("PKG file checksum type mismatch")) << log_;
  EXPECT_FALSE(VerifyFile("md5-files"));
  // File entries whose data cannot be checked.
  EXPECT_FALSE(VerifyFile("no-archived-checksum"));
  EXPECT_FALSE(VerifyFile("no-length"));

  const std::string good = Bytes("cms");
  const uint64_t heap = Layout("cms.heap");
  // The stored checksum, a byte of the compressed TOC, the header's algorithm.
  std::string bytes = good;
  bytes[heap + 5] = static_cast<char>(bytes[heap + 5] ^ 1);
  EXPECT_FALSE(Verify(bytes));
  EXPECT_TRUE(Logged("PKG file checksum verification failed")) << log_;
  EXPECT_FALSE(Verify(WithBE<uint32_t>(good, 24, 3)));
  // The CMS signature itself.
  bytes = good;
  bytes[heap + 20 + 256 + 100] = static_cast<char>(bytes[heap + 20 + 256 + 100] ^ 1);
  EXPECT_FALSE(Verify(bytes));
}

TEST_F(PKGTest, TheTableOfContentsMustInflateToItsDeclaredLength) {
  const std::string good = Bytes("cms");
  ASSERT_TRUE(Verify(good));
  const uint64_t declared = static_cast<uint8_t>(good[22]) << 8 | static_cast<uint8_t>(good[23]);
  // A lowered length would parse a prefix of the signed TOC.
  EXPECT_FALSE(Verify(WithBE<uint64_t>(good, 16, declared - 200)));
  EXPECT_FALSE(Verify(WithBE<uint64_t>(good, 16, declared - 1)));
  EXPECT_FALSE(Verify(WithBE<uint64_t>(good, 16, declared + 1)));
  // Lengths of 0, 2^31 - 1 and beyond, and more than the file holds.
  for (const uint64_t length : {uint64_t{0}, uint64_t{0x7fffffff}, uint64_t{0x80000000}, ~uint64_t{0}}) {
    EXPECT_FALSE(Verify(WithBE<uint64_t>(good, 8, length)));
    EXPECT_FALSE(Verify(WithBE<uint64_t>(good, 16, length)));
  }
  EXPECT_FALSE(Verify(WithBE<uint64_t>(good, 16, (uint64_t{16} << 20) + 1)));
  // Header sizes under 28, version 0, a truncated file.
  EXPECT_FALSE(Verify(WithBE<uint16_t>(good, 4, 16)));
  EXPECT_FALSE(Verify(WithBE<uint16_t>(good, 6, 0)));
  EXPECT_FALSE(Verify(good.substr(0, good.size() - 10)));
  EXPECT_FALSE(Verify(good.substr(0, 27)));
}

// Tables of contents written here: what the reader makes of odd documents.
class PKGDocumentTest : public PKGTest {
 protected:
  // A package around the TOC, with a zero checksum: only the steps before
  // the checksum comparison can pass.
  static std::string Package(const std::string& toc) {
    uLongf size = compressBound(toc.size());
    std::string compressed(size, '\0');
    compress(reinterpret_cast<Bytef*>(compressed.data()), &size, reinterpret_cast<const Bytef*>(toc.data()), toc.size());
    compressed.resize(size);
    std::string header = "xar!";
    header += WithBE<uint16_t>(std::string(2, '\0'), 0, 28);
    header += WithBE<uint16_t>(std::string(2, '\0'), 0, 1);
    header += WithBE<uint64_t>(std::string(8, '\0'), 0, compressed.size());
    header += WithBE<uint64_t>(std::string(8, '\0'), 0, toc.size());
    header += WithBE<uint32_t>(std::string(4, '\0'), 0, 1);
    return header + compressed + std::string(64, '\0');
  }
  static std::string Base64Der(const std::string& name) {
    const std::string der = x509_fixture::Der(name);
    return core::Base64::Encode({reinterpret_cast<const unsigned char*>(der.data()), der.size()});
  }
};

TEST_F(PKGDocumentTest, NumbersAreDecimalAndFieldsRequired) {
  const std::string head = "<xar><toc><checksum style=\"sha1\"><offset>";
  const std::string tail =
      "</offset><size>20</size></checksum><signature><offset>20</offset><size>8</size>"
      "<KeyInfo><X509Data><X509Certificate>AAAA</X509Certificate></X509Data></KeyInfo></signature></toc></xar>";
  // Each is refused before the checksum is compared (which would log).
  for (const char* offset : {"0x0", "-0", "+0", " ", "", "1e3", "99999999999999999999"}) {
    SCOPED_TRACE(offset);
    EXPECT_FALSE(Verify(Package(head + offset + tail)));
    EXPECT_FALSE(Logged("checksum verification failed")) << log_;
  }
  // Text that is no Base64 fails before the checksum too; with a real
  // certificate the zero checksum is what fails.
  std::string bad = head + "0" + tail;
  bad.replace(bad.find("AAAA"), 4, "A*A=");
  EXPECT_FALSE(Verify(Package(bad)));
  EXPECT_FALSE(Logged("checksum verification failed")) << log_;
  const std::string leaf = Base64Der("leaf");
  std::string toc = head + "00" + tail;
  toc.replace(toc.find("AAAA"), 4, leaf);
  EXPECT_FALSE(Verify(Package(toc)));
  EXPECT_TRUE(Logged("PKG file checksum verification failed")) << log_;
  // Neither signature entry.
  EXPECT_FALSE(Verify(Package("<xar><toc><checksum style=\"sha1\"><offset>0</offset><size>20</size></checksum>"
                              "</toc></xar>")));
  EXPECT_FALSE(Verify(Package("<xar><toc></toc></xar>")));
  EXPECT_TRUE(Logged("PKG file checksum type mismatch"));
  EXPECT_FALSE(Verify(Package("<nothing/>")));
}

}  // namespace
