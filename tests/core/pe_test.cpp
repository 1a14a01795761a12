/*
 * Checks the PE reader against independent tools on executables that are really linked and signed.
 * A shell script run once for the suite builds the files, after which tests take two routes: by
 * path through the PEFile_ and Executable_ functions, or by loading a file into a string, editing
 * a copy and presenting it as a memory stream. Expected values come from osslsigncode for image
 * digests and from a Python script for header and version facts. The damaged and synthetic images
 * at the end probe the bounds checks. The generated files are shared by the tests, so edits go
 * into copies.
 */
#include "core/pe.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <memory>
#include <sstream>
#include <string>

#include "core/authenticateflag.h"
#include "core/dictionary.h"
#include "core/executable.h"
#include "core/hash.h"
#include "core/streamview.h"
#include "tests/core/test_util.h"
#include "tests/core/x509_fixture.h"

namespace {

using x509_fixture::PinStore;

// These names are both the prefix of the cross tools and part of the generated file names. The
// x86_64 files are PE32+ and the i686 files PE32, so a loop over both covers the two optional
// header layouts.
constexpr const char* kArches[] = {"x86_64", "i686"};
// Must stay in step with the digest loop in the script: a name added here without a signed file
// there has nothing to read.
constexpr const char* kDigests[] = {"sha1", "sha256", "sha384", "sha512"};

// Real PE32+ and PE32 files from binutils-mingw-w64 with version resources
// of one string table, of two (the second repeating a key) and of the fixed
// information alone; the first kind signed by osslsigncode with each digest.
// The bare files have a section table short enough that the linker's
// header size leaves room after it.
constexpr const char* kMake = R"SH(set -e
cat ../leaf.pem ../inter.pem ../root.pem > chain.pem
printf '.text\n.globl _start\n_start:\n  ret\n.data\nvalue: .long 42\n' > start.s
cat > single.rc <<'RC'
1 VERSIONINFO
FILEVERSION 1,2,3,4
PRODUCTVERSION 5,6,7,8
BEGIN
  BLOCK "StringFileInfo"
  BEGIN
    BLOCK "040904b0"
    BEGIN
      VALUE "CompanyName", "Kethra Test"
      VALUE "ProductName", "Signed Thing \xe9"
      VALUE "FileVersion", "1.2.3.4 (text)"
      VALUE "LegalCopyright", "(c) Kethra"
      VALUE "Empty", ""
    END
  END
  BLOCK "VarFileInfo"
  BEGIN
    VALUE "Translation", 0x409, 1200
  END
END
RC
cat > multi.rc <<'RC'
1 VERSIONINFO
FILEVERSION 1,2,3,4
PRODUCTVERSION 5,6,7,8
BEGIN
  BLOCK "StringFileInfo"
  BEGIN
    BLOCK "040904b0"
    BEGIN
      VALUE "CompanyName", "Kethra Test"
      VALUE "ProductName", "First"
    END
    BLOCK "040704b0"
    BEGIN
      VALUE "CompanyName", "Kethra Zwei"
    END
  END
END
RC
cat > fixed.rc <<'RC'
1 VERSIONINFO
FILEVERSION 1,2,65535,4
PRODUCTVERSION 5,6,7,8
BEGIN
  BLOCK "VarFileInfo"
  BEGIN
    VALUE "Translation", 0x409, 1200
  END
END
RC
for arch in x86_64 i686; do
  $arch-w64-mingw32-as start.s -o start-$arch.o
  for rc in single multi fixed; do
    $arch-w64-mingw32-windres --preprocessor=cpp -c 1252 $rc.rc -O coff -o $rc-$arch.res
    $arch-w64-mingw32-ld -e _start --subsystem console -o $rc-$arch.exe start-$arch.o $rc-$arch.res
  done
  $arch-w64-mingw32-ld -e _start --subsystem console -o bare-$arch.exe start-$arch.o
  for md in sha1 sha256 sha384 sha512; do
    osslsigncode sign -certs chain.pem -key ../leaf.key -h $md -in single-$arch.exe -out signed-$arch-$md.exe >/dev/null
  done
  osslsigncode sign -certs chain.pem -key ../leaf.key -in bare-$arch.exe -out signed-bare-$arch.exe >/dev/null
done
)SH";

// The directory belongs to the suite and is filled once, because linking and signing are slow; the
// certificate store is made anew for each test, so trust added in one does not reach the next.
class PETest : public testing::Test {
 protected:
  // The script refers to ../leaf.pem and its neighbours, so it has to run in a folder directly
  // below the certificate directory. With set -e in the script, a missing tool or a failed
  // signature ends it with a non-zero status, and the assertion then prints its output.
  static void SetUpTestSuite() {
    const std::string certs = x509_fixture::Dir();
    ASSERT_FALSE(certs.empty());
    dir_ = certs + "/pe";
    std::filesystem::create_directories(dir_);
    test_util::WriteFile(dir_ + "/make.sh", kMake);
    std::string out;
    ASSERT_EQ(test_util::RunCommand("cd " + dir_ + " && sh make.sh", &out), 0) << out;
  }

  // The authentication switch takes no handle, so its state is shared by the whole process and is
  // set again before each test.
  void SetUp() override {
    Authenticate_SetEnabled(true);
    store_ = std::make_unique<PinStore>();
    store_->Trust("root");
  }

  static std::string Path(const std::string& name) { return dir_ + "/" + name + ".exe"; }
  static std::string Bytes(const std::string& name) { return test_util::ReadFile(Path(name)); }
  // Gives the base name used by the script: "x86_64" and "sha1" become "signed-x86_64-sha1", to
  // which Path adds the folder and ".exe".
  static std::string Signed(const char* arch, const char* digest) {
    return std::string("signed-") + arch + "-" + digest;
  }

  // pe_oracle.py's facts about the file, by their first word.
  static std::multimap<std::string, std::string> Oracle(const std::string& path) {
    std::string out;
    EXPECT_EQ(test_util::RunPython("pe_oracle.py", path, &out), 0) << out;
    std::multimap<std::string, std::string> facts;
    std::istringstream lines(out);
    // Splits at the first space, so a value may itself contain spaces. Equal keys keep their order
    // of insertion in a multimap, which the version test needs when it joins the repeated "string"
    // facts.
    for (std::string line; std::getline(lines, line);) {
      const size_t space = line.find(' ');
      facts.emplace(line.substr(0, space), line.substr(space + 1));
    }
    return facts;
  }

  // osslsigncode's "Calculated message digest", in lower case.
  static std::string Osslsigncode(const std::string& path) {
    std::string out;
    // The exit status is ignored on purpose of the check: what counts is whether the digest line
    // was printed, and the next statements test exactly that.
    test_util::RunCommand("osslsigncode verify -CAfile " + x509_fixture::Path("root.pem") + " -in " + path, &out);
    const size_t label = out.find("Calculated message digest");
    const size_t colon = out.find(':', label);
    std::string hex;
    // The order of the conditions matters: the text after the colon is cut out only once both
    // positions are known to exist. The extraction skips blanks and stops at the next one, leaving
    // the hexadecimal word alone.
    if (label == std::string::npos || colon == std::string::npos || !(std::istringstream(out.substr(colon + 1)) >> hex)) {
      ADD_FAILURE() << out;
      return {};
    }
    // tolower is undefined for negative values, hence the step through unsigned char.
    for (char& c : hex) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return hex;
  }

  // Runs f on a stream over the string's own memory and returns its result. The string must stay
  // alive and unresized during the call, and the result must not refer to the stream, which is
  // deleted before the return. The non-const reference keeps temporaries out, so callers name
  // their copy first.
  template <typename F>
  static auto OnBytes(std::string& bytes, F f) {
    void* view = StreamView_Create();
    StreamView_SetPointer(view, bytes.data(), bytes.size(), bytes.size());
    auto result = f(StreamView_GetStreamHandle(view));
    StreamView_Delete(&view);
    return result;
  }
  // Takes the bytes by value because OnBytes needs a modifiable string. A refusal gives
  // "(failed)", which no hexadecimal digest can equal, so one string comparison covers both
  // success and failure.
  static std::string Digest(std::string bytes, const HashInterface* table) {
    uint8_t digest[HASH_MAXSIZE];
    if (!OnBytes(bytes, [&](Stream* s) { return core::internal::PEImageDigest(s, table, digest, sizeof(digest)); }))
      return "(failed)";
    return test_util::Hex(std::string_view(reinterpret_cast<char*>(digest), table->kDigestSize));
  }
  // Runs the full signature check on bytes in memory with this test's store, so an edited image
  // need not be written to disk.
  bool Verify(std::string bytes) {
    return OnBytes(bytes, [&](Stream* s) { return PEFile_VerifyData(store_->get(), s); });
  }

  // Reads the 32-bit value at offset 60 of the DOS header, which locates the "PE" signature. The
  // string must hold at least 64 bytes.
  static uint32_t NtOffset(const std::string& pe) {
    uint32_t nt = 0;
    std::memcpy(&nt, pe.data() + 60, 4);
    return nt;
  }
  // Returns a changed copy and leaves the caller's bytes alone. The template argument sets how
  // many bytes are overwritten, so it is spelled out at the calls: With<uint16_t> replaces two
  // bytes, With<uint32_t> four. The position plus that width must lie inside the string; memcpy
  // permits unaligned positions.
  template <typename T>
  static std::string With(std::string bytes, uint64_t at, T value) {
    std::memcpy(bytes.data() + at, &value, sizeof(value));
    return bytes;
  }
  // The reading counterpart of With, under the same condition on the position.
  template <typename T>
  static T Field(const std::string& bytes, uint64_t at) {
    T value{};
    std::memcpy(&value, bytes.data() + at, sizeof(value));
    return value;
  }
  // Offsets in the optional header of PE32+ or PE32 (by the magic).
  static uint64_t DirectoryCountAt(const std::string& pe) {
    // The optional header starts 24 bytes after the NT offset: 4 for the signature and 20 for the
    // file header. Its magic 0x20b means PE32+, where wider address fields move the directory
    // count from 92 to 108.
    return NtOffset(pe) + 24 + (Field<uint16_t>(pe, NtOffset(pe) + 24) == 0x20b ? 108 : 92);
  }
  static uint64_t CertificateEntryAt(const std::string& pe) {
    // The fifth directory entry, at 8 bytes an entry: 24 + 112 + 4 * 8 = 168 for PE32+ and 24 + 96
    // + 4 * 8 = 152 for PE32. The entry holds an offset, then a size.
    return NtOffset(pe) + (Field<uint16_t>(pe, NtOffset(pe) + 24) == 0x20b ? 168 : 152);
  }

  static inline std::string dir_;
  std::unique_ptr<PinStore> store_;
};

// Compares two independent computations of the digest before asking for a verdict, so a hashing
// error shows up apart from a trust error. The Executable_ calls must give the same answers as the
// PEFile_ ones.
TEST_F(PETest, TheImageDigestIsOsslsigncodesAndSignedFilesVerify) {
  for (const char* arch : kArches) {
    for (const char* digest : kDigests) {
      const std::string name = Signed(arch, digest);
      SCOPED_TRACE(name);
      EXPECT_EQ(Digest(Bytes(name), Hash_InterfaceFromName(digest)), Osslsigncode(Path(name)));
      EXPECT_TRUE(PEFile_Verify(store_->get(), Path(name).c_str()));
      EXPECT_TRUE(PEFile_HasCertificate(Path(name).c_str()));
      EXPECT_TRUE(Executable_Authenticate(store_->get(), Path(name).c_str()));
      EXPECT_TRUE(Executable_HasCertificate(Path(name).c_str()));
    }
  }
  // These were signed without a digest option, and the comparison expects SHA-256. Their short
  // section table exercises hashing of the header bytes between the table and the declared header
  // size.
  for (const char* arch : kArches) {
    const std::string name = std::string("signed-bare-") + arch;
    EXPECT_EQ(Digest(Bytes(name), &kSHA256Interface), Osslsigncode(Path(name)));
    EXPECT_TRUE(PEFile_Verify(store_->get(), Path(name).c_str()));
  }
  // A store that does not trust the publisher's root.
  PinStore other;
  other.Trust("ecroot");
  EXPECT_FALSE(PEFile_Verify(other.get(), Path(Signed("x86_64", "sha256")).c_str()));
}

// Edits single fields of a signed file to draw the line between hashed and skipped bytes. Skipped
// ones must leave the digest equal, hashed ones must change it and fail verification.
TEST_F(PETest, WhatTheImageHashLeavesOut) {
  for (const char* arch : kArches) {
    SCOPED_TRACE(arch);
    const std::string file = Bytes(Signed(arch, "sha256"));
    const std::string digest = Digest(file, &kSHA256Interface);
    // Unlike other directories, the certificate entry stores a file offset and not a memory
    // address, so the value indexes the string directly.
    const uint32_t table = Field<uint32_t>(file, CertificateEntryAt(file));
    // The checksum, and any byte of the certificate table.
    const std::string checksum = With<uint32_t>(file, NtOffset(file) + 88, 0x12345678);
    // The checksum lies 64 bytes into the optional header in both formats, which makes it 24 + 64
    // = 88 from the NT offset.
    EXPECT_EQ(Digest(checksum, &kSHA256Interface), digest);
    EXPECT_TRUE(Verify(checksum));
    // Offset 4 is still in the certificate entry's own header, 100 is in the signature data, and
    // the last byte ends the file. The digest alone is compared, since such edits can damage the
    // signature itself.
    for (const uint64_t at : {uint64_t{table} + 4, uint64_t{table} + 100, file.size() - 1}) {
      std::string edited = file;
      edited[at] = static_cast<char>(edited[at] ^ 0x20);
      EXPECT_EQ(Digest(edited, &kSHA256Interface), digest);
    }
    // A byte of a section, of the headers, of the data after the sections.
    for (const uint64_t at : {uint64_t{0x400 + 1}, uint64_t{NtOffset(file) + 4}, uint64_t{table} - 5}) {
      // Toggling a bit changes the byte whatever it held, whereas writing a fixed value might
      // leave it as it was.
      std::string edited = file;
      edited[at] = static_cast<char>(edited[at] ^ 0x20);
      EXPECT_NE(Digest(edited, &kSHA256Interface), digest);
      EXPECT_FALSE(Verify(edited));
    }
    // Bytes appended after the certificate table are digested too.
    EXPECT_FALSE(Verify(file + std::string(16, 'x')));
  }
}

// An unsigned executable is a valid PE file and yet has to fail every authentication call.
TEST_F(PETest, UnsignedFiles) {
  for (const char* arch : kArches) {
    const std::string path = Path(std::string("single-") + arch);
    EXPECT_TRUE(PEFile_IsValid(path.c_str()));
    EXPECT_TRUE(Executable_IsValid(path.c_str()));
    EXPECT_FALSE(PEFile_HasCertificate(path.c_str()));
    EXPECT_FALSE(PEFile_Verify(store_->get(), path.c_str()));
    EXPECT_FALSE(Executable_Authenticate(store_->get(), path.c_str()));
    std::string bytes = Bytes(std::string("single-") + arch);
    // Starting from 1 shows that the failing call writes both outputs: the sum below is 0 only if
    // offset and size were cleared.
    uint64_t offset = 1;
    uint32_t size = 1;
    EXPECT_FALSE(OnBytes(bytes, [&](Stream* s) { return PEFile_GetDataStoreOffset(s, &offset, &size); }));
    EXPECT_EQ(offset + size, 0u);
  }
}

TEST_F(PETest, HeadersAgreeWithPefile) {
  for (const char* arch : kArches) {
    for (const std::string& name : {std::string("single-") + arch, Signed(arch, "sha512")}) {
      SCOPED_TRACE(name);
      const auto facts = Oracle(Path(name));
      // The "entry" fact carries two numbers, the relative address of the entry point and the
      // image base.
      std::istringstream entry(facts.find("entry")->second);
      uint64_t relative = 0, base = 0;
      entry >> relative >> base;
      uint64_t address = 0;
      // With true the call gives the address relative to the image, with false the address after
      // adding the preferred base.
      ASSERT_TRUE(PEFile_GetEntryPoint(Path(name).c_str(), true, &address));
      EXPECT_EQ(address, relative);
      ASSERT_TRUE(PEFile_GetEntryPoint(Path(name).c_str(), false, &address));
      EXPECT_EQ(address, relative + base);
      std::string bytes = Bytes(name);
      uint64_t image = 0;
      EXPECT_TRUE(OnBytes(bytes, [&](Stream* s) { return PEFile_GetImageSize(s, &image); }));
      EXPECT_EQ(std::to_string(image), facts.find("image")->second);
      uint64_t offset = 0;
      uint32_t size = 0;
      // For the unsigned file the call fails and both outputs are 0, so the text compared with the
      // directory entry is "0 0".
      const bool found = OnBytes(bytes, [&](Stream* s) { return PEFile_GetDataStoreOffset(s, &offset, &size); });
      EXPECT_EQ(found, name.starts_with("signed"));
      EXPECT_EQ(std::to_string(offset) + " " + std::to_string(size), facts.find("security")->second);
    }
  }
}

TEST_F(PETest, VersionInformationAgreesWithPefile) {
  for (const char* arch : kArches) {
    const std::string name = std::string("single-") + arch;
    SCOPED_TRACE(name);
    const auto facts = Oracle(Path(name));
    test_util::Root info;
    ASSERT_TRUE(PEFile_GetInfoDictionary(Path(name).c_str(), info));
    std::string expected, ours;
    // Both sides are flattened to "key=value" lines, so a missing, extra, reordered or wrongly
    // decoded string shows up in one comparison. The empty value counts too, as the line "Empty=".
    for (auto [it, end] = facts.equal_range("string"); it != end; ++it) expected += it->second + "\n";
    void* item = nullptr;
    for (bool more = Dictionary_ItemGetFirst(info, &item); more; more = Dictionary_ItemGetNext(info, item, &item)) {
      const char* key = nullptr;
      const char* text = nullptr;
      Dictionary_ItemGetKeyPtr(info, item, &key);
      Dictionary_ItemGetStringPtr(info, item, &text);
      if (std::string(key) != "ProductVersion") ours += std::string(key) + "=" + text + "\n";
    }
    EXPECT_EQ(ours, expected);
    // The strings lack "ProductVersion": the fixed information supplies it.
    EXPECT_EQ(facts.find("fixed")->second, "1.2.3.4 5.6.7.8");
    const char* text = nullptr;
    ASSERT_TRUE(Dictionary_GetStringPtrByKey(info, "ProductVersion", &text));
    EXPECT_STREQ(text, "5.6.7.8");
    EXPECT_EQ(Executable_GetFileVersion(Path(name).c_str()), "1.2.3.4 (text)");
    // The script compiles resources with code page 1252, where byte e9 is an accented e; the
    // resource holds it as UTF-16 and the dictionary returns it as UTF-8, c3 a9.
    EXPECT_EQ(Executable_GetProductName(Path(name).c_str()), "Signed Thing \xc3\xa9");
    // Read from a signed file, to show that the appended certificate does not disturb the version
    // lookup.
    EXPECT_EQ(Executable_GetCompanyName(Path(Signed(arch, "sha1")).c_str()), "Kethra Test");
  }
}

TEST_F(PETest, SeveralTablesAndFixedInformationAlone) {
  for (const char* arch : kArches) {
    SCOPED_TRACE(arch);
    const std::string multi = Path(std::string("multi-") + arch);
    // The second table repeats CompanyName and its value replaces the first, while ProductName
    // occurs in the first table alone and survives. With no FileVersion string in either, the
    // fixed information answers.
    EXPECT_EQ(Executable_GetCompanyName(multi.c_str()), "Kethra Zwei");
    EXPECT_EQ(Executable_GetProductName(multi.c_str()), "First");
    EXPECT_EQ(Executable_GetFileVersion(multi.c_str()), "1.2.3.4");
    const std::string fixed = Path(std::string("fixed-") + arch);
    test_util::Root info;
    ASSERT_TRUE(PEFile_GetInfoDictionary(fixed.c_str(), info));
    // The two entries are the file and product versions made from the fixed information. The part
    // 65535 is the largest 16-bit value and would print as -1 if it were read as signed.
    EXPECT_EQ(Dictionary_ItemGetCount(info), 2);
    EXPECT_EQ(Executable_GetFileVersion(fixed.c_str()), "1.2.65535.4");
    EXPECT_EQ(Executable_GetProductVersion(fixed.c_str()), "5.6.7.8");
    // The bare files were linked without a resource object, so there is no version information to
    // return at all.
    test_util::Root none;
    EXPECT_FALSE(PEFile_GetInfoDictionary(Path(std::string("bare-") + arch).c_str(), none));
  }
}

// Damages the fields that lead to the signature, one at a time, from a file first shown to verify,
// so a refusal below can be put down to that single change.
TEST_F(PETest, CertificateDirectoryCoverage) {
  for (const char* arch : kArches) {
    SCOPED_TRACE(arch);
    const std::string file = Bytes(Signed(arch, "sha256"));
    ASSERT_TRUE(Verify(file));
    const uint64_t nt = NtOffset(file);
    // The fifth directory ends at byte 152 of a PE32+ optional header and at byte 136 of a PE32
    // one; the sizes 151 and 135 used below therefore fall short by a single byte.
    const bool plus = Field<uint16_t>(file, nt + 24) == 0x20b;
    // Four directories: the certificate table is the fifth.
    const std::string four = With<uint32_t>(file, DirectoryCountAt(file), 4);
    EXPECT_FALSE(Verify(four));
    EXPECT_EQ(Digest(four, &kSHA256Interface), "(failed)");
    uint64_t offset = 0;
    uint32_t size = 0;
    std::string copy = four;
    EXPECT_FALSE(OnBytes(copy, [&](Stream* s) { return PEFile_GetDataStoreOffset(s, &offset, &size); }));
    // An optional header declared too short to hold the fifth directory.
    EXPECT_FALSE(Verify(With<uint16_t>(file, nt + 20, plus ? 151 : 135)));
    // A file alignment of 0; a certificate entry longer than its table, or of 2^31.
    EXPECT_FALSE(Verify(With<uint32_t>(file, nt + 24 + 36, 0)));
    // The table begins with a 32-bit length of its first entry. The edits make it one more than
    // the directory's size, then 2^31, then 8, which is the entry's header with no signature
    // behind it. The last edit moves the table's offset far past the end of the file.
    const uint32_t table = Field<uint32_t>(file, CertificateEntryAt(file));
    EXPECT_FALSE(Verify(With<uint32_t>(file, table, Field<uint32_t>(file, CertificateEntryAt(file) + 4) + 1)));
    EXPECT_FALSE(Verify(With<uint32_t>(file, table, 0x80000000)));
    EXPECT_FALSE(Verify(With<uint32_t>(file, table, 8)));
    EXPECT_FALSE(Verify(With<uint32_t>(file, CertificateEntryAt(file), 0xfffffff0)));
  }
}

// A PE32+ file of headers only, with the given section table.
std::string Synthetic(uint16_t sections, uint32_t pointer, uint32_t size) {
  // The 64-byte DOS header stores 64 at offset 60, so the NT headers follow without a gap and the
  // section count sits at 64 + 6.
  std::string pe(64, '\0');
  pe[0] = 'M';
  pe[1] = 'Z';
  pe[60] = 64;
  // The lengths are given explicitly because the signature ends in two zero bytes, which would cut
  // short a string built from the literal alone.
  std::string nt = std::string("PE\0\0", 4) + std::string(20, '\0');
  std::memcpy(nt.data() + 4 + 2, &sections, 2);
  // 112 bytes of fixed fields and 16 directories of 8 bytes make the 240 of a full PE32+ optional
  // header.
  const uint16_t optionalSize = 240;
  std::memcpy(nt.data() + 4 + 16, &optionalSize, 2);
  std::string optional(240, '\0');
  optional[0] = 0x0b;
  optional[1] = 0x02;
  const uint32_t alignment = 512, directories = 16;
  std::memcpy(optional.data() + 36, &alignment, 4);
  std::memcpy(optional.data() + 108, &directories, 4);
  std::string table;
  for (uint32_t i = 0; i < sections; ++i) {
    std::string section(40, '\0');
    // Offset 16 of a section entry is the size of its raw data and 20 the file position. The
    // sections are identical, so with non-zero values they overlap completely.
    std::memcpy(section.data() + 16, &size, 4);
    std::memcpy(section.data() + 20, &pointer, 4);
    table += section;
  }
  // Rounds up to the alignment of 512. One section gives 64 + 24 + 240 + 40 = 368, so 512; 65,535
  // sections give 2,621,728, so 2,621,952.
  const uint32_t headers = static_cast<uint32_t>((pe.size() + nt.size() + optional.size() + table.size() + 511) / 512 * 512);
  std::memcpy(optional.data() + 60, &headers, 4);
  pe += nt + optional + table;
  pe.resize(headers + 4096, 'd');
  return pe;
}

TEST_F(PETest, ClaimedCountsAreBoundedByTheFile) {
  // 65,535 sections: sorted at once; overlapping ones that would hash the
  // file many times over are refused before hashing.
  EXPECT_NE(Digest(Synthetic(65535, 0, 0), &kSHA256Interface), "(failed)");
  // Hashing these would read 65,535 * 4096 bytes, about 268 million, from a file of 2,626,048.
  EXPECT_EQ(Digest(Synthetic(65535, 0x200, 4096), &kSHA256Interface), "(failed)");
  EXPECT_NE(Digest(Synthetic(1, 0x200, 100), &kSHA256Interface), "(failed)");
  // A section table the file cannot hold.
  std::string bytes = Synthetic(1, 0x200, 100);
  // The file is 512 + 4096 = 4608 bytes long, while the claimed table alone would take 65,535 * 40
  // = 2,621,400.
  EXPECT_EQ(Digest(With<uint16_t>(bytes, 64 + 6, 65535), &kSHA256Interface), "(failed)");
  uint64_t image = 0;
  EXPECT_FALSE(OnBytes(bytes = With<uint16_t>(bytes, 64 + 6, 65535), [&](Stream* s) { return PEFile_GetImageSize(s, &image); }));
  // No sections, or none with raw data: no image size.
  bytes = Synthetic(0, 0, 0);
  EXPECT_FALSE(OnBytes(bytes, [&](Stream* s) { return PEFile_GetImageSize(s, &image); }));
  // A raw data position of 0 marks a section as having none in the file, even though its size says
  // 100.
  bytes = Synthetic(3, 0, 100);
  EXPECT_FALSE(OnBytes(bytes, [&](Stream* s) { return PEFile_GetImageSize(s, &image); }));
}

TEST_F(PETest, ImageSizeAndTheLastSectionWithoutRawData) {
  std::string file = Bytes("single-x86_64");
  const uint64_t nt = NtOffset(file);
  const uint16_t sections = Field<uint16_t>(file, nt + 6);
  // The section table follows the optional header, whose size the file header declares; that size
  // is read instead of assumed.
  const uint64_t table = nt + 24 + Field<uint16_t>(file, nt + 20);
  uint64_t last = 0;
  for (uint16_t i = 0; i < sections; ++i)
    if (Field<uint32_t>(file, table + 40 * i + 20) > Field<uint32_t>(file, table + 40 * last + 20)) last = i;
  // The loop above picks the section placed furthest into the file, which need not be the last in
  // the table. With its raw size set to 0, the image ends where that section would begin.
  const uint32_t pointer = Field<uint32_t>(file, table + 40 * last + 20);
  std::string emptied = With<uint32_t>(file, table + 40 * last + 16, 0);
  uint64_t image = 0;
  EXPECT_TRUE(OnBytes(emptied, [&](Stream* s) { return PEFile_GetImageSize(s, &image); }));
  EXPECT_EQ(image, pointer);
}

TEST_F(PETest, VersionResourcesWithBadLengths) {
  test_util::TempDir temp("kl-pe");
  for (const char* name : {"single-x86_64", "multi-i686"}) {
    SCOPED_TRACE(name);
    const std::string file = Bytes(name);
    // "StringFileInfo" in UTF-16, 14 characters in 28 bytes. The length is explicit because every
    // second byte is zero.
    const std::string key("S\0t\0r\0i\0n\0g\0F\0i\0l\0e\0I\0n\0f\0o\0", 28);
    // Three 16-bit words stand before the key of a version block, the first being the block's
    // length. The positions computed here point at that word.
    const size_t info = file.find(key) - 6;
    ASSERT_NE(file.find(key), std::string::npos);
    // 6 bytes of header, 28 of key and 2 of terminator make 36, already a multiple of 4. A table's
    // key has 8 characters, so its first string begins 6 + 16 + 2 = 24 bytes into it.
    const size_t table = info + 36;  // the first string table
    const size_t string = table + 24;  // its first string
    // A length of 0 would keep a naive walk in place, 3 and 7 are too small for the block they
    // describe, and 0xffff claims more than its parent holds.
    for (const auto& [at, value] : {std::pair<size_t, uint16_t>{info, 0}, {table, 0}, {string, 0}, {string, 3},
                                    {table, 0xffff}, {string, 0xffff}, {info, 7}}) {
      SCOPED_TRACE(at);
      const std::string path = temp.Path("bad-version.exe");
      test_util::WriteFile(path, With<uint16_t>(file, at, value));
      test_util::Root dictionary;
      // The fixed information still answers; nothing loops.
      EXPECT_TRUE(PEFile_GetInfoDictionary(path.c_str(), dictionary));
      const char* text = nullptr;
      EXPECT_TRUE(Dictionary_GetStringPtrByKey(dictionary, "ProductVersion", &text));
    }
  }
}

TEST_F(PETest, OtherFiles) {
  test_util::TempDir temp("kl-pe");
  // The zeros put the NT offset at 0, so the place where "PE" should stand holds "MZ". The other
  // two paths are a folder and a name that does not exist.
  test_util::WriteFile(temp.Path("mz"), "MZ" + std::string(100, '\0'));
  for (const std::string& path : {temp.Path("mz"), temp.path(), temp.Path("missing")}) {
    EXPECT_FALSE(PEFile_IsValid(path.c_str()));
    EXPECT_FALSE(PEFile_HasCertificate(path.c_str()));
    EXPECT_FALSE(PEFile_Verify(store_->get(), path.c_str()));
    test_util::Root info;
    EXPECT_FALSE(PEFile_GetInfoDictionary(path.c_str(), info));
  }
}

}  // namespace
