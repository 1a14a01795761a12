#include "core/elf.h"

#include <cstring>
#include <string_view>
#include <vector>

#include "core/binaryreader.h"
#include "core/class.h"
#include "core/dictionary.h"
#include "core/fileops.h"
#include "core/json.h"
#include "core/str.h"

namespace {

using core::ByteReader;

// Neither the name table nor the product information of a real program
// comes near this.
constexpr uint64_t kMaxNameTable = uint64_t{1} << 20;
constexpr uint64_t kMaxInfoSection = uint64_t{1} << 20;
constexpr uint32_t kSectionNoBits = 8;            // occupies no bytes in the file
constexpr uint16_t kSectionIndexEscape = 0xffff;  // the real index lives elsewhere

struct Header {
  int elf_class = 0;  // 1: 32-bit, 2: 64-bit
  bool big_endian = false;
  uint64_t section_offset = 0;
  uint16_t section_entry_size = 0;
  uint16_t section_count = 0;
  uint16_t name_index = 0;
};

struct Section {
  uint32_t name = 0;
  uint32_t type = 0;
  uint64_t offset = 0;
  uint64_t size = 0;
};

class Fields {
 public:
  explicit Fields(bool bigEndian) : big_(bigEndian) {}
  uint16_t U16(const uint8_t* p) const { return big_ ? core::LoadBE16(p) : core::LoadLE16(p); }
  uint32_t U32(const uint8_t* p) const { return big_ ? core::LoadBE32(p) : core::LoadLE32(p); }
  uint64_t U64(const uint8_t* p) const { return big_ ? core::LoadBE64(p) : core::LoadLE64(p); }

 private:
  bool big_;
};

// The class (1 or 2), or 0 when the bytes are no ELF header.
int GetHeaders(ByteReader& reader, Header* header) {
  uint8_t b[64];
  if (!reader.Read(0, b, 18) || std::memcmp(b, "\x7f" "ELF", 4) != 0) return 0;
  const int elfClass = b[4];
  if (elfClass != 1 && elfClass != 2) return 0;
  const size_t size = elfClass == 1 ? 52 : 64;
  if (!reader.Read(18, b + 18, size - 18)) return 0;
  header->elf_class = elfClass;
  header->big_endian = b[5] == 2;
  const Fields f(header->big_endian);
  if (elfClass == 1) {
    header->section_offset = f.U32(b + 32);
    header->section_entry_size = f.U16(b + 46);
    header->section_count = f.U16(b + 48);
    header->name_index = f.U16(b + 50);
  } else {
    header->section_offset = f.U64(b + 40);
    header->section_entry_size = f.U16(b + 58);
    header->section_count = f.U16(b + 60);
    header->name_index = f.U16(b + 62);
  }
  return elfClass;
}

Section ParseSection(const Header& header, const uint8_t* p) {
  const Fields f(header.big_endian);
  Section s;
  s.name = f.U32(p);
  s.type = f.U32(p + 4);
  if (header.elf_class == 1) {
    s.offset = f.U32(p + 16);
    s.size = f.U32(p + 20);
  } else {
    s.offset = f.U64(p + 24);
    s.size = f.U64(p + 32);
  }
  if (s.type == kSectionNoBits) s.size = 0;
  return s;
}

// The first section whose name equals name without case; its offset and
// size lie inside the file.
bool FindSection(ByteReader& reader, std::string_view name, Section* found) {
  Header header;
  if (GetHeaders(reader, &header) == 0) return false;
  const uint64_t entrySize = header.elf_class == 1 ? 40 : 64;
  // The walk reads records of the class's size, so no other size can be right.
  if (header.section_entry_size != entrySize) return false;
  // No sections, or more than the header can count (extended numbering).
  if (header.section_count == 0 || header.name_index == kSectionIndexEscape ||
      header.name_index >= header.section_count)
    return false;
  std::vector<uint8_t> table;
  if (!reader.ReadBytes(header.section_offset, header.section_count * entrySize, table)) return false;

  const Section names = ParseSection(header, table.data() + header.name_index * entrySize);
  std::vector<uint8_t> text;
  if (names.size == 0 || !reader.ReadBytes(names.offset, names.size, text, kMaxNameTable)) return false;

  const core::StringCaseEqualTo equal;
  for (uint16_t i = 0; i < header.section_count; ++i) {
    const Section s = ParseSection(header, table.data() + i * entrySize);
    if (s.name > text.size()) continue;
    const char* start = reinterpret_cast<const char*>(text.data()) + s.name;
    const std::string_view sectionName(start, strnlen(start, text.size() - s.name));
    if (!equal(sectionName, name)) continue;
    if (!reader.Contains(s.offset, s.size)) return false;
    *found = s;
    return true;
  }
  return false;
}

bool GetSectionOffset(Stream* stream, std::string_view name, uint64_t* offset, uint32_t* size) {
  core::CheckPointer(offset);
  core::CheckPointer(size);
  *offset = 0;
  *size = 0;
  ByteReader reader(stream);
  Section s;
  if (!FindSection(reader, name, &s) || s.size == 0 || s.size > UINT32_MAX) return false;
  *offset = s.offset;
  *size = static_cast<uint32_t>(s.size);
  return true;
}

}  // namespace

bool ELFFile_IsValid(const char* path) {
  core::CheckPointer(path);
  if (Path_IsDirectory(path)) return false;
  core::ReadOnlyFile file(path);
  return file.ok() && ELFFile_IsValidStream(file.stream());
}

bool ELFFile_IsValidStream(Stream* stream) {
  ByteReader reader(stream);
  Header header;
  return GetHeaders(reader, &header) != 0;
}

bool ELFFile_GetInfoDictionary(const char* path, void* dictionary) {
  core::CheckPointer(path);
  core::CheckHandle(dictionary, kDictionaryClassId);
  core::ReadOnlyFile file(path);
  if (!file.ok()) return false;
  ByteReader reader(file.stream());
  Section s;
  std::vector<uint8_t> bytes;
  if (!FindSection(reader, ".version.json", &s) || s.size == 0 ||
      !reader.ReadBytes(s.offset, s.size, bytes, kMaxInfoSection))
    return false;
  void* document = Dictionary_Create();
  bool ok = false;
  {
    core::JSON json(document);
    ok = json.Load(bytes.data(), bytes.size());
  }
  if (ok) {
    Dictionary_SetCaseSensitive(dictionary, false);
    Dictionary_Merge(dictionary, Dictionary_SkipRoot(document), core::merge_flags::kOverwrite);
  }
  Dictionary_Release(&document);
  return ok;
}

bool ELFFile_GetDataStoreOffset(Stream* stream, uint64_t* offset, uint32_t* size) {
  return GetSectionOffset(stream, ".datastore", offset, size);
}

bool ELFFile_GetSkinStoreOffset(Stream* stream, uint64_t* offset, uint32_t* size) {
  return GetSectionOffset(stream, ".skinstore", offset, size);
}
