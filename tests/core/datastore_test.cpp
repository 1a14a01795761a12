#include "core/datastore.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <iomanip>
#include <sstream>
#include <string>
#include <vector>

#include "build/core/_platform.h"
#include "core/executable.h"
#include "core/expand.h"
#include "core/pe.h"
#include "tests/core/signed_pe_fixture.h"
#include "tests/core/test_util.h"
#include "tests/core/x509_fixture.h"

namespace {

using test_util::CaptureDebugLog;

std::string Text(const std::vector<uint8_t>& bytes) { return std::string(bytes.begin(), bytes.end()); }

std::string FromArea(const std::string& area) {
  return Text(core::internal::DataStoreFromArea(reinterpret_cast<const uint8_t*>(area.data()), area.size()));
}

long MaxResidentKiB() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

// python's Base64 of a file.
std::string PythonBase64(const std::string& path) {
  return test_util::Shell(std::string(test_util::kPython) +
                          " -c 'import base64,sys; sys.stdout.write(base64.b64encode(open(sys.argv[1], \"rb\").read()).decode())' " +
                          path);
}

struct PlatformCall : test_util::ScriptCall {
  using ScriptCall::ScriptCall;
  std::string Run(const char* path = nullptr) {
    if (path) Dictionary_AddString(args, "path", path, nullptr);
    EXPECT_TRUE(Platform_Invoke(nullptr, args, result));
    return Dictionary_GetStringByKey(result, "returnValue").value_or("(none)");
  }
};

class DataStoreTest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new test_util::TempDir("kl-datastore");
    std::string out;
    ASSERT_EQ(test_util::RunPython("datastore_fixture.py", "blocks " + dir_->path(), &out), 0) << out;
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  void SetUp() override { module_ = Executable_GetCurrentModuleAppPath(); }
  void TearDown() override { Executable_SetCurrentModuleAppPath(module_.c_str()); }

  static std::string Area(const std::string& name) { return test_util::ReadFile(dir_->Path(name + ".area")); }
  static std::string Expected(const std::string& name) { return test_util::ReadFile(dir_->Path(name + ".expect")); }
  static std::string AreaPath(const std::string& name) { return dir_->Path(name + ".area"); }

  // An ELF program carrying the block as its ".datastore" section, which
  // readelf lists with the block's size.
  static std::string Elf(const std::string& name) {
    const std::string out = dir_->Path(name + ".elf");
    std::string log;
    EXPECT_EQ(test_util::RunCommand("objcopy --add-section .datastore=" + AreaPath(name) + " /bin/true " + out, &log),
              0)
        << log;
    std::ostringstream size;
    size << std::hex << std::setw(6) << std::setfill('0') << Area(name).size();
    const std::string sections = test_util::Shell("readelf -S -W " + out);
    const size_t at = sections.find(".datastore");
    EXPECT_NE(at, std::string::npos) << sections;
    if (at != std::string::npos) {
      EXPECT_NE(sections.substr(at, 80).find(" " + size.str() + " "), std::string::npos);
    }
    return out;
  }
  static std::string Dmg(const std::string& name) {
    const std::string out = dir_->Path(name + ".dmg"), partition = dir_->Path("partition");
    test_util::WriteFile(partition, std::string(2048, 'p'));
    std::string log;
    EXPECT_EQ(test_util::RunPython("dmg_fixture.py", out + " " + partition + " " + AreaPath(name) + " 0", &log), 0)
        << log;
    return out;
  }

  static inline test_util::TempDir* dir_ = nullptr;
  std::string module_;
};

TEST_F(DataStoreTest, BlocksOfEachVersion) {
  for (const char* name : {"v1", "v1-long", "v1-area-end", "v1-and-v2", "v1-digit", "v2-full", "v2-empty",
                           "v3-stored", "v3-zlib", "v3-gzip"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(FromArea(Area(name)), Expected(name));
  }
  EXPECT_EQ(Expected("v1-long").size(), 4096u);
  EXPECT_EQ(Expected("v2-full").size(), 1024u);
}

TEST_F(DataStoreTest, InvalidBlocksGiveNothing) {
  struct Case {
    const char* name;
    const char* line;  // the debug line it logs, or null for none
  };
  const Case cases[] = {
      {"v2-too-long", "Data store size greater than allowed (1025 > 1)"},
      {"v2-4gib", "Data store size greater than allowed (4294967295 > 65535)"},
      {"bad-crc", "Data store crc hash invalid ("},
      {"v3-truncated", "Data store uncompress error ("},
      {"v3-ends-early", "Data store uncompress error ("},
      {"v3-runs-over", "Data store uncompress error ("},
      {"v3-not-deflate", "Data store uncompress error (-3)"},
      {"v3-4gib", "Data store uncompressed size greater than allowed (4294967295 > 16777216)"},
      {"v2-past-end", nullptr},
      {"v2-huge-area", nullptr},
      {"version-4", nullptr},
      {"header-cut", nullptr},
      {"no-magic", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string payload = "(not called)";
    const std::string log = CaptureDebugLog([&] { payload = FromArea(Area(c.name)); });
    EXPECT_EQ(payload, "");
    if (c.line) {
      EXPECT_NE(log.find(c.line), std::string::npos) << log;
    } else {
      EXPECT_EQ(log.find("Data store"), std::string::npos) << log;
    }
  }
  // The stored and the computed CRC, as python's zlib.crc32 has them.
  const std::string log = CaptureDebugLog([] { FromArea(Area("bad-crc")); });
  EXPECT_NE(log.find("Data store crc hash invalid (" + test_util::ReadFile(dir_->Path("bad-crc.crc")) + ")"),
            std::string::npos)
      << log;
}

// Declared lengths of 4 GiB in a 2 KB area are refused before anything of
// that size is allocated.
TEST_F(DataStoreTest, HugeDeclaredLengthsAllocateNothing) {
  const long before = MaxResidentKiB();
  for (const char* name : {"v3-4gib", "v2-4gib", "v2-huge-area"}) {
    const std::string area = Area(name);
    EXPECT_LE(area.size(), 2100u);
    EXPECT_EQ(FromArea(area), "");
  }
  EXPECT_LT(MaxResidentKiB() - before, 64 * 1024);
}

TEST_F(DataStoreTest, EachCarrierHoldsItsBlock) {
  ASSERT_FALSE(signed_pe_fixture::Dir().empty());
  x509_fixture::PinStore pins;
  pins.Trust("root");
  for (const char* name : {"v1", "v2-full", "v3-zlib", "v3-gzip"}) {
    SCOPED_TRACE(name);
    const std::string expected = Expected(name);
    EXPECT_EQ(Text(core::DataStore::Get(Elf(name).c_str())), expected);
    EXPECT_EQ(Text(core::DataStore::Get(Dmg(name).c_str())), expected);

    // Inside the certificate table of a signed program, which still verifies.
    const std::string pe = dir_->Path(std::string(name) + ".exe");
    std::string log;
    ASSERT_EQ(test_util::RunPython("datastore_fixture.py",
                                   "pe " + signed_pe_fixture::Path("signed") + " " + pe + " " + AreaPath(name), &log),
              0)
        << log;
    EXPECT_EQ(Text(core::DataStore::Get(pe.c_str())), expected);
    EXPECT_TRUE(PEFile_Verify(pins, pe.c_str()));
    log.clear();
    EXPECT_EQ(test_util::RunCommand("osslsigncode verify -CAfile " + x509_fixture::Path("root.pem") + " -in " + pe, &log),
              0)
        << log;
  }
  // The same programs without a block.
  EXPECT_EQ(Text(core::DataStore::Get(signed_pe_fixture::Path("signed").c_str())), "");
  EXPECT_EQ(Text(core::DataStore::Get("/bin/true")), "");
}

TEST_F(DataStoreTest, FilesWithoutAnArea) {
  const std::string fifo = dir_->Path("fifo"), text = dir_->Path("text");
  mkfifo(fifo.c_str(), 0600);
  // A block outside any carrier's area is not looked for.
  test_util::WriteFile(text, Area("v2-full"));
  for (const std::string& path : {fifo, text, dir_->path(), dir_->Path("missing"), std::string("")})
    EXPECT_EQ(Text(core::DataStore::Get(path.c_str())), "") << path;
  // A Mach-O file has none either, whatever it holds.
  std::string macho("\xcf\xfa\xed\xfe", 4);
  macho += Area("v2-full");
  test_util::WriteFile(text, macho);
  EXPECT_EQ(Text(core::DataStore::Get(text.c_str())), "");
}

// The running application's block, and a named file's, through every way a
// caller reaches them.
TEST_F(DataStoreTest, TheRunningApplicationsBlock) {
  // With no block in this test program, every form answers nothing.
  EXPECT_EQ(Text(core::DataStore::Get(nullptr)), "");
  EXPECT_EQ(Executable_GetDataStore(), "");

  const std::string elf = Elf("v2-full");
  Executable_SetCurrentModuleAppPath(elf.c_str());
  const std::string payload = Expected("v2-full");
  EXPECT_EQ(Text(core::DataStore::Get(nullptr)), payload);
  EXPECT_EQ(Executable_GetDataStore(), PythonBase64(dir_->Path("v2-full.expect")));
  EXPECT_EQ(String_Expand("{dataStore}", nullptr, nullptr), payload);
  EXPECT_EQ(PlatformCall("getDataStore").Run(), Executable_GetDataStore());

  // A named file; its text is data, never expanded again.
  const std::string other = Elf("v3-zlib");
  const std::string document = Expected("v3-zlib");
  EXPECT_EQ(Executable_GetFileDataStore(other.c_str()), PythonBase64(dir_->Path("v3-zlib.expect")));
  EXPECT_EQ(PlatformCall("getFileDataStore").Run(other.c_str()), Executable_GetFileDataStore(other.c_str()));
  EXPECT_EQ(String_Expand("{fileDataStore:" + other + "}", nullptr, nullptr), document);
  EXPECT_EQ(String_Expand("{dataStore:" + other + "}", nullptr, nullptr), document);
  EXPECT_EQ(String_Expand("{fileDataStore:" + Elf("v1") + "}", nullptr, nullptr), Expected("v1"));
}

}  // namespace
