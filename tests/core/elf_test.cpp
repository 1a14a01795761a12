/*
 * Checks the ELF section lookups and information reading by building small object files with
 * objcopy and comparing the results with what readelf and Python's json report for the same files.
 * The base fixture owns a temporary directory, makes the objects there and wraps the file and
 * stream handles around each lookup. A derived fixture loads one 64-bit little-endian object into
 * memory, notes where its section headers lie, and feeds copies with one field changed or the tail
 * cut off back through the same lookup. The tests need objcopy, readelf and Python on the host.
 */
#include "core/elf.h"

#include <gtest/gtest.h>

#include <cstring>
#include <sstream>
#include <string>

#include "core/dictionary.h"
#include "core/file.h"
#include "core/streamview.h"
#include "tests/core/test_util.h"

namespace {

// Target names as objcopy takes them for -I and -O, covering both ELF classes in both byte orders.
constexpr const char* kFormats[] = {"elf32-little", "elf32-big", "elf64-little", "elf64-big"};

// The information section of every fixture: text, numbers, a nested value
// (not text) and escapes.
constexpr const char* kInfo =
    R"({"productName": "Signed \"Thing\" \u00e9", "companyName": "Kethra Test", "fileVersion": "1.2.3.4",)"
    R"( "build": 42, "debug": false, "nested": {"a": [1, 2]}, "Environment": "stage"})";

// The same document through python's json, as "key=value" lines of its
// top-level text values (nested values left out).
std::string PythonInfo(const std::string& path) {
  // The script sits inside single quotes for the shell, so it may use only double quotes itself.
  // The path is appended unquoted and must hold no spaces. Values that are not strings go through
  // json.dumps to keep their JSON spelling: false prints as "debug=false", not Python's "False".
  return test_util::Shell(std::string(test_util::kPython) + " -c '" +
                          "import json,sys\n"
                          "d=json.load(open(sys.argv[1]))\n"
                          "for k,v in d.items():\n"
                          "  if isinstance(v,(dict,list)): continue\n"
                          "  print(\"%s=%s\" % (k, json.dumps(v) if not isinstance(v,str) else v))\n"
                          "' " +
                          path);
}

// Walks the dictionary in its own item order and skips an item that yields no key or no buffer.
// Comparing the result with PythonInfo therefore checks the order of the entries as well as their
// text.
std::string Lines(void* dictionary) {
  std::string out;
  void* item = nullptr;
  for (bool more = Dictionary_ItemGetFirst(dictionary, &item); more;
       more = Dictionary_ItemGetNext(dictionary, item, &item)) {
    const char* key = nullptr;
    const char* text = nullptr;
    int length = 0;
    if (!Dictionary_ItemGetKeyPtr(dictionary, item, &key) ||
        !Dictionary_ItemGetBufferPtr(dictionary, item, &text, &length))
      continue;
    out += std::string(key) + "=" + std::string(text, static_cast<size_t>(length)) + "\n";
  }
  return out;
}

struct Located {
  bool found = false;
  uint64_t offset = 0;
  uint32_t size = 0;
};

// readelf's offset and size of a section, in the same form.
Located Readelf(const std::string& path, const std::string& section) {
  std::istringstream table(test_util::Shell("readelf -S -W " + path));
  Located l;
  for (std::string line; std::getline(table, line);) {
    // Section rows look like "[ 1] .data PROGBITS ...". The index may contain a space, so fields
    // are split only after the bracket. The heading row and the nameless section 0 also get this
    // far, but their first field never equals the wanted name.
    const size_t bracket = line.find("] ");
    if (bracket == std::string::npos) continue;
    std::istringstream fields(line.substr(bracket + 2));
    std::string name, type, address, offset, size;
    if (!(fields >> name >> type >> address >> offset >> size) || name != section) continue;
    l.found = true;
    // readelf prints both columns in hexadecimal without a prefix, so a 300-byte section shows as
    // 00012c.
    l.offset = std::stoull(offset, nullptr, 16);
    l.size = static_cast<uint32_t>(std::stoul(size, nullptr, 16));
  }
  return l;
}

class ELFTest : public testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(dir_.path().empty()); }

  // An ELF object of the format with the given sections (name=file).
  std::string Make(const std::string& format, const std::string& sections, const std::string& name = "out.o") {
    const std::string base = dir_.Path(name + ".base"), out = dir_.Path(name);
    test_util::WriteFile(dir_.Path("blob"), "payload");
    std::string log;
    // The first objcopy wraps the raw blob in an object of the format, the second adds the
    // sections. Because of the cd, file names inside the sections argument are relative to the
    // temporary directory.
    EXPECT_EQ(test_util::RunCommand("cd " + dir_.path() + " && objcopy -I binary -O " + format + " blob " + base +
                                        " && objcopy -I " + format + " -O " + format + " " + sections + " " + base +
                                        " " + out,
                                    &log),
              0)
        << log;
    return out;
  }

  // The format is part of the output name, so objects of different formats can stand side by side
  // in one test.
  std::string MakeWithAll(const std::string& format) {
    test_util::WriteFile(dir_.Path("info.json"), kInfo);
    test_util::WriteFile(dir_.Path("ds.bin"), test_util::PseudoRandomBytes(300, 7));
    test_util::WriteFile(dir_.Path("skin.bin"), "PK skin");
    return Make(format,
                "--add-section .skinstore=skin.bin --add-section .datastore=ds.bin "
                "--add-section .version.json=info.json",
                format + ".o");
  }

  static Located Find(const std::string& path, bool skin) {
    void* file = File_Create();
    Located l;
    if (File_Open(file, path.c_str(), 1)) {
      Stream* s = File_GetStreamHandle(file);
      l.found = skin ? ELFFile_GetSkinStoreOffset(s, &l.offset, &l.size) : ELFFile_GetDataStoreOffset(s, &l.offset, &l.size);
      File_Close(file);
    }
    File_Delete(&file);
    return l;
  }

  // Whether the bytes, as a stream, hold a data store.
  static bool FindInBytes(std::string bytes) {
    // The bytes are taken by value, which gives the view a writable buffer that lives until the
    // view has been deleted.
    void* view = StreamView_Create();
    StreamView_SetPointer(view, bytes.data(), bytes.size(), bytes.size());
    // Both outputs start at 1, so a failed lookup that leaves them untouched is told apart from
    // one that resets them to zero.
    uint64_t offset = 1;
    uint32_t size = 1;
    const bool found = ELFFile_GetDataStoreOffset(StreamView_GetStreamHandle(view), &offset, &size);
    StreamView_Delete(&view);
    if (!found) {
      EXPECT_TRUE(offset == 0 && size == 0);
    }
    return found;
  }

  test_util::TempDir dir_{"kl-elf"};
};

TEST_F(ELFTest, SectionsMatchReadelfInEveryClassAndByteOrder) {
  for (const char* format : kFormats) {
    SCOPED_TRACE(format);
    const std::string path = MakeWithAll(format);
    EXPECT_TRUE(ELFFile_IsValid(path.c_str()));
    for (const bool skin : {false, true}) {
      const Located ours = Find(path, skin);
      const Located theirs = Readelf(path, skin ? ".skinstore" : ".datastore");
      ASSERT_TRUE(theirs.found);
      EXPECT_TRUE(ours.found);
      EXPECT_EQ(ours.offset, theirs.offset);
      EXPECT_EQ(ours.size, theirs.size);
    }
    test_util::Root info;
    ASSERT_TRUE(ELFFile_GetInfoDictionary(path.c_str(), info));
    EXPECT_EQ(Lines(info), PythonInfo(dir_.Path("info.json")));
    // Keys are looked up without case afterwards.
    const char* name = nullptr;
    EXPECT_TRUE(Dictionary_GetStringPtrByKey(info, "PRODUCTNAME", &name));
  }
}

TEST_F(ELFTest, TheBuiltProgramsInformationEqualsItsSection) {
  const std::string program = test_paths::BinaryDir() + "/host/kethralauncher";
  const std::string extracted = dir_.Path("program.json");
  // objcopy rewrites its input when no output is named; the extra "copy" argument keeps the built
  // program unchanged.
  ASSERT_EQ(std::system(("objcopy --dump-section .version.json=" + extracted + " " + program + " " + dir_.Path("copy")).c_str()), 0);
  test_util::Root info;
  ASSERT_TRUE(ELFFile_GetInfoDictionary(program.c_str(), info));
  const std::string expected = PythonInfo(extracted);
  // Two empty texts would also compare equal, so this makes sure that the section really held
  // something.
  EXPECT_NE(expected.find("productName="), std::string::npos);
  EXPECT_EQ(Lines(info), expected);
}

TEST_F(ELFTest, MissingEmptyAndForeignSections) {
  test_util::WriteFile(dir_.Path("empty"), "");
  test_util::WriteFile(dir_.Path("bad.json"), "{\"productName\": ");
  // Names match without case; an empty data store is none.
  const std::string upper = Make("elf64-little", "--add-section .DataStore=empty --add-section .SKINSTORE=blob", "a.o");
  EXPECT_FALSE(Find(upper, false).found);
  const Located skin = Find(upper, true);
  EXPECT_TRUE(skin.found);
  // The section was filled from blob, whose content "payload" is 7 bytes long.
  EXPECT_EQ(skin.size, 7u);
  test_util::Root info;
  EXPECT_FALSE(ELFFile_GetInfoDictionary(upper.c_str(), info));  // no section
  const std::string bad = Make("elf32-big", "--add-section .version.json=bad.json", "b.o");
  EXPECT_FALSE(ELFFile_GetInfoDictionary(bad.c_str(), info));
  // The failed parse must leave no entries behind in the caller's dictionary.
  EXPECT_EQ(Dictionary_ItemGetCount(info), 0);
  EXPECT_FALSE(ELFFile_GetInfoDictionary(dir_.Path("missing").c_str(), info));

  EXPECT_FALSE(ELFFile_IsValid(dir_.path().c_str()));
  EXPECT_FALSE(ELFFile_IsValid(dir_.Path("bad.json").c_str()));
  std::string elf = test_util::ReadFile(upper);
  // Byte 4 of the identification is 1 for 32-bit and 2 for 64-bit files; 3 is neither.
  elf[4] = 3;  // class
  test_util::WriteFile(dir_.Path("class3"), elf);
  EXPECT_FALSE(ELFFile_IsValid(dir_.Path("class3").c_str()));
  EXPECT_FALSE(ELFFile_IsValid(dir_.Path("missing").c_str()));
}

// Fields of a 64-bit little-endian file, changed in place.
class ELFHostileTest : public ELFTest {
 protected:
  void SetUp() override {
    ELFTest::SetUp();
    elf_ = test_util::ReadFile(MakeWithAll("elf64-little"));
    // The unchanged file has to be accepted first, otherwise the refusals in the tests would prove
    // nothing about the changed field.
    ASSERT_TRUE(FindInBytes(elf_));
    // In a 64-bit ELF header the section-header table's offset is at byte 40 and the index of the
    // name table's header at byte 62. Headers are 64 bytes each, so index 5 would put names_ 320
    // bytes after shoff_.
    std::memcpy(&shoff_, elf_.data() + 40, 8);
    uint16_t index = 0;
    std::memcpy(&index, elf_.data() + 62, 2);
    names_ = shoff_ + index * 64;
  }
  template <typename T>
  std::string With(size_t at, T value) const {
    // Each call patches a fresh copy, so changes never add up. The value is written in host byte
    // order, which matches the file on a little-endian host; at plus the value's size must stay
    // within the file.
    std::string copy = elf_;
    std::memcpy(copy.data() + at, &value, sizeof(value));
    return copy;
  }
  // The header of the section named ".datastore".
  size_t DataStoreHeader() const {
    for (size_t at = shoff_; at + 64 <= elf_.size(); at += 64) {
      uint32_t name = 0;
      uint64_t offset = 0;
      std::memcpy(&name, elf_.data() + at, 4);
      std::memcpy(&offset, elf_.data() + names_ + 24, 8);
      // Eleven characters are compared, the ten of the name and its terminating zero, so a longer
      // name with the same beginning does not match.
      if (elf_.compare(offset + name, 11, std::string(".datastore\0", 11)) == 0) return at;
    }
    ADD_FAILURE() << "no .datastore";
    return 0;
  }

  std::string elf_;
  uint64_t shoff_ = 0;
  size_t names_ = 0;
};

TEST_F(ELFHostileTest, ClaimsTheFileCannotHoldAreRefused) {
  // A name table of 0xFFFFFFFF bytes in a file of a few hundred.
  EXPECT_FALSE(FindInBytes(With<uint64_t>(names_ + 32, 0xFFFFFFFF)));
  EXPECT_FALSE(FindInBytes(With<uint64_t>(names_ + 32, uint64_t{1} << 63)));
  // Offset plus size wraps past 64 bits here, so a bounds check on the plain sum would see a small
  // number.
  EXPECT_FALSE(FindInBytes(With<uint64_t>(names_ + 24, UINT64_MAX - 4)));
  // Section-header sizes other than the class's, no sections, extended numbering.
  EXPECT_FALSE(FindInBytes(With<uint16_t>(58, 40)));
  EXPECT_FALSE(FindInBytes(With<uint16_t>(58, 0)));
  EXPECT_FALSE(FindInBytes(With<uint16_t>(60, 0)));
  EXPECT_FALSE(FindInBytes(With<uint16_t>(60, 0xffff)));
  EXPECT_FALSE(FindInBytes(With<uint16_t>(62, 0xffff)));
  // The end of the table wraps too: two headers of 64 bytes from this offset would end at 27.
  EXPECT_FALSE(FindInBytes(With<uint64_t>(40, UINT64_MAX - 100)));
  // A truncated section-header table.
  EXPECT_FALSE(FindInBytes(elf_.substr(0, elf_.size() - 10)));
  const size_t header = DataStoreHeader();
  // The section itself outside the file, or occupying no bytes in it.
  EXPECT_FALSE(FindInBytes(With<uint64_t>(header + 32, elf_.size())));
  // With the 300 bytes of this section the end wraps round to 299, which looks in range.
  EXPECT_FALSE(FindInBytes(With<uint64_t>(header + 24, UINT64_MAX)));
  // Type 8 is SHT_NOBITS, a section that has a size but no content in the file.
  EXPECT_FALSE(FindInBytes(With<uint32_t>(header + 4, 8)));
  // A name offset past the table is no name.
  EXPECT_FALSE(FindInBytes(With<uint32_t>(header, 0x7fffffff)));
  // 17 bytes hold the 16 of the identification and one more, so the header breaks off inside its
  // next field.
  EXPECT_FALSE(FindInBytes(elf_.substr(0, 17)));
}

}  // namespace
