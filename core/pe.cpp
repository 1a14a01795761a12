#include "core/pe.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/binaryreader.h"
#include "core/certstore.h"
#include "core/class.h"
#include "core/dictionary.h"
#include "core/fileops.h"
#include "core/hash.h"
#include "core/pkcs7.h"
#include "core/str.h"
#include "core/strw.h"

namespace {

using core::ByteReader;
using core::CheckedAdd;
using core::LoadLE16;
using core::LoadLE32;
using core::LoadLE64;

constexpr uint16_t kMagicPE32 = 0x10b;
constexpr uint16_t kMagicPE32Plus = 0x20b;
constexpr uint64_t kSectionHeaderSize = 40;
constexpr uint64_t kCertificateDirectory = 4;
constexpr uint32_t kFixedInfoSignature = 0xfeef04bd;
constexpr uint64_t kMaxCertificate = uint64_t{1} << 31;

struct Headers {
  int form = 0;  // 1 PE32, 2 PE32+
  uint64_t nt = 0;
  uint16_t sections = 0;
  uint16_t optional_size = 0;
  uint8_t optional[240] = {};

  // Fields of the optional header.
  uint32_t EntryPoint() const { return LoadLE32(optional + 16); }
  uint64_t ImageBase() const { return form == 1 ? LoadLE32(optional + 28) : LoadLE64(optional + 24); }
  uint32_t FileAlignment() const { return LoadLE32(optional + 36); }
  uint32_t SizeOfHeaders() const { return LoadLE32(optional + 60); }
  uint32_t Directories() const { return LoadLE32(optional + (form == 1 ? 92 : 108)); }
  // Of the data directories, within the optional header.
  uint64_t DirectoryOffset(uint64_t index) const { return (form == 1 ? 96 : 112) + 8 * index; }
  uint64_t SectionTable() const { return nt + 24 + optional_size; }
  uint64_t HeadersEnd() const { return SectionTable() + kSectionHeaderSize * sections; }
  uint64_t ChecksumAt() const { return nt + 88; }
  uint64_t CertificateDirectoryAt() const { return nt + 24 + DirectoryOffset(kCertificateDirectory); }

  // The certificate-table directory entry: the fifth directory, which both
  // the count and the optional header's declared size must cover, or the
  // bytes read there would belong to something else (and go unhashed).
  bool CertificateTable(uint32_t* offset, uint32_t* size) const {
    const uint64_t end = DirectoryOffset(kCertificateDirectory) + 8;
    if (Directories() < kCertificateDirectory + 1 || optional_size < end) return false;
    *offset = LoadLE32(optional + end - 8);
    *size = LoadLE32(optional + end - 4);
    return true;
  }
};

// 1 (PE32), 2 (PE32+) or 0.
int GetHeaders(ByteReader& reader, Headers* h) {
  uint8_t dos[64];
  uint8_t nt[26];
  if (!reader.Read(0, dos, sizeof(dos)) || dos[0] != 'M' || dos[1] != 'Z') return 0;
  h->nt = LoadLE32(dos + 60);
  if (!reader.Read(h->nt, nt, sizeof(nt)) || std::memcmp(nt, "PE\0\0", 4) != 0) return 0;
  h->sections = LoadLE16(nt + 4 + 2);
  h->optional_size = LoadLE16(nt + 4 + 16);
  const uint16_t magic = LoadLE16(nt + 24);
  const size_t size = magic == kMagicPE32 ? 224 : magic == kMagicPE32Plus ? 240 : 0;
  if (size == 0 || !reader.Read(h->nt + 24, h->optional, size)) return 0;
  h->form = magic == kMagicPE32 ? 1 : 2;
  return h->form;
}

// The section table, where the optional header's declared size puts it.
bool ReadSections(ByteReader& reader, const Headers& h, std::vector<uint8_t>& table) {
  return reader.ReadBytes(h.SectionTable(), kSectionHeaderSize * h.sections, table);
}

uint32_t RawSize(const uint8_t* section) { return LoadLE32(section + 16); }
uint32_t RawPointer(const uint8_t* section) { return LoadLE32(section + 20); }

// The first entry of the certificate table: its offset and its length,
// which lies inside the table and the file.
bool GetCertificateOffset(ByteReader& reader, const Headers& h, uint64_t* at, uint32_t* length) {
  uint32_t offset = 0;
  uint32_t size = 0;
  uint8_t b[4];
  if (!h.CertificateTable(&offset, &size) || !reader.Contains(offset, size) || !reader.Read(offset, b, sizeof(b)))
    return false;
  *at = offset;
  *length = LoadLE32(b);
  return *length > 3 && *length <= size && *length < kMaxCertificate;
}

bool GetCertificateLength(ByteReader& reader, const Headers& h, uint64_t* at, uint32_t* length) {
  return GetCertificateOffset(reader, h, at, length) && *length > 10;
}

// The Authenticode image hash into hash.
bool DigestImage(ByteReader& reader, const Headers& h, void* hash) {
  uint32_t tableOffset = 0;
  uint32_t tableSize = 0;
  const uint64_t alignment = h.FileAlignment();
  if (!h.CertificateTable(&tableOffset, &tableSize) || alignment == 0) return false;
  std::vector<uint8_t> table;
  if (!ReadSections(reader, h, table)) return false;
  // The headers are hashed as far as they are declared to reach, which is
  // where signing tools stop too: linkers leave room after a short section
  // table. They must take in the whole table, whose entries say which bytes
  // the rest of the hash covers.
  const uint64_t headersEnd = h.SizeOfHeaders();
  if (headersEnd < h.HeadersEnd()) return false;

  // Sections in file order; equal pointers keep their table order.
  std::vector<const uint8_t*> sections;
  for (size_t i = 0; i < h.sections; ++i) sections.push_back(table.data() + i * kSectionHeaderSize);
  std::stable_sort(sections.begin(), sections.end(),
                   [](const uint8_t* a, const uint8_t* b) { return RawPointer(a) < RawPointer(b); });
  // What is hashed must fit in the file once, so that overlapping sections
  // cannot make the work grow beyond the file's size.
  uint64_t sum = headersEnd;
  for (const uint8_t* s : sections)
    if (RawSize(s) != 0 && RawPointer(s) != 0) sum += RawSize(s);
  if (sum > reader.size()) return false;

  const uint64_t checksum = h.ChecksumAt();
  const uint64_t directory = h.CertificateDirectoryAt();
  if (!reader.Digest(0, checksum, hash) || !reader.Digest(checksum + 4, directory - checksum - 4, hash) ||
      !reader.Digest(directory + 8, headersEnd - directory - 8, hash))
    return false;
  for (const uint8_t* s : sections) {
    if (RawSize(s) == 0 || RawPointer(s) == 0) continue;
    if (!reader.Digest(RawPointer(s), RawSize(s), hash)) return false;
  }
  // Trailing data before the certificate table, which is taken to end the file.
  if (reader.size() > sum + tableSize && !reader.Digest(sum, reader.size() - tableSize - sum, hash)) return false;
  return true;
}

bool ImageDigest(ByteReader& reader, const HashInterface* table, uint8_t* digest, size_t size) {
  Headers h;
  if (GetHeaders(reader, &h) == 0 || size < table->kDigestSize) return false;
  void* hash = Hash_Create();
  Hash_SetInterface(hash, table);
  const bool ok = DigestImage(reader, h, hash) && Hash_GetDigest(hash, digest, table->kDigestSize);
  Hash_Delete(&hash);
  return ok;
}

// The signed data is one DER element; what follows it in the entry (the
// alignment padding, or data that packaging puts there, such as the data
// store) is no part of it. Without a readable element header, all of it.
size_t SignedDataLength(const uint8_t* data, size_t size) {
  if (size < 2) return size;
  uint64_t length = data[1];
  size_t header = 2;
  if (length & 0x80) {
    const size_t count = length & 0x7f;
    if (count == 0 || count > 4 || size < 2 + count) return size;
    length = 0;
    for (size_t i = 0; i < count; ++i) length = length << 8 | data[2 + i];
    header += count;
  }
  return header + length <= size ? static_cast<size_t>(header + length) : size;
}

struct Pkcs7Deleter {
  void operator()(void* p) const { PKCS7_Delete(p); }
};

// ---- version resource ----

using Bytes = std::span<const uint8_t>;
constexpr size_t kNotFound = SIZE_MAX;

size_t Align4(size_t n) { return (n + 3) & ~size_t{3}; }

// The first occurrence of the UTF-16LE text, or kNotFound.
size_t FindKey(Bytes data, std::string_view key) {
  std::vector<uint8_t> pattern;
  for (char c : key) {
    pattern.push_back(static_cast<uint8_t>(c));
    pattern.push_back(0);
  }
  const auto at = std::search(data.begin(), data.end(), pattern.begin(), pattern.end());
  return at == data.end() ? kNotFound : static_cast<size_t>(at - data.begin());
}

// A node of the version tree: length, value length, type, key (UTF-16,
// zero-terminated), padding, value, padding, children.
struct Node {
  size_t start = 0;
  size_t end = 0;  // start + length
  size_t value = 0;  // where the value starts
  uint16_t value_length = 0;
  std::u16string key;
};

// The node at start, which must lie within [start, limit) and cover its
// own header; false otherwise.
bool ReadNode(Bytes data, size_t start, size_t limit, Node* node) {
  if (start > limit || limit - start < 6) return false;
  const size_t length = LoadLE16(data.data() + start);
  if (length < 6 || length > limit - start) return false;
  node->start = start;
  node->end = start + length;
  node->value_length = LoadLE16(data.data() + start + 2);
  node->key.clear();
  size_t at = start + 6;
  for (;; at += 2) {
    if (node->end - at < 2) return false;
    const char16_t unit = static_cast<char16_t>(LoadLE16(data.data() + at));
    if (unit == 0) break;
    node->key.push_back(unit);
  }
  node->value = start + Align4(at + 2 - start);
  return node->value <= node->end;
}

// Calls f for each child of the node (children start at first).
template <typename F>
void ForEachChild(Bytes data, const Node& parent, size_t first, F f) {
  Node child;
  for (size_t at = first; at < parent.end && ReadNode(data, at, parent.end, &child);
       at = child.start + Align4(child.end - child.start))
    f(child);
}

std::string Utf8(const std::u16string& text) { return core::FromUtf16(text); }

// The strings of every table of the first "StringFileInfo"; true when a
// table was read.
bool ReadStrings(Bytes data, void* dictionary) {
  const size_t key = FindKey(data, "StringFileInfo");
  Node info;
  if (key == kNotFound || key < 6 || !ReadNode(data, key - 6, data.size(), &info)) return false;
  bool tables = false;
  ForEachChild(data, info, info.value, [&](const Node& table) {
    tables = true;
    ForEachChild(data, table, table.value, [&](const Node& entry) {
      const size_t room = (entry.end - entry.value) / 2;
      std::u16string value;
      for (size_t i = 0; i < std::min<size_t>(entry.value_length, room); ++i) {
        const char16_t unit = static_cast<char16_t>(LoadLE16(data.data() + entry.value + 2 * i));
        if (unit == 0) break;
        value.push_back(unit);
      }
      Dictionary_SetStringByKey(dictionary, Utf8(entry.key).c_str(), Utf8(value));
    });
  });
  return tables;
}

// "FileVersion" and "ProductVersion" from the fixed file information when
// the strings lacked them; true when one was supplied.
bool ReadFixedInfo(Bytes data, void* dictionary) {
  const size_t key = FindKey(data, "VS_VERSION_INFO");
  if (key == kNotFound || data.size() - key < 58) return false;
  const uint8_t* p = data.data() + key;
  if (LoadLE32(p + 34) != kFixedInfoSignature) return false;
  bool supplied = false;
  const auto version = [&](const char* name, size_t at) {
    if (Dictionary_ContainsKey(dictionary, name)) return;
    const uint32_t high = LoadLE32(p + at);
    const uint32_t low = LoadLE32(p + at + 4);
    Dictionary_SetStringByKey(dictionary, name,
                              String_EncodeVersion(static_cast<int>(high >> 16), static_cast<int>(high & 0xffff),
                                                   static_cast<int>(low >> 16), static_cast<int>(low & 0xffff)));
    supplied = true;
  };
  version("FileVersion", 42);
  version("ProductVersion", 50);
  return supplied;
}

bool IsResourceSection(const uint8_t* section) {
  const auto* name = reinterpret_cast<const char*>(section);
  return core::StringCaseEqualTo{}(std::string_view(name, strnlen(name, 8)), ".rsrc");
}

}  // namespace

bool PEFile_IsValid(const char* path) {
  core::CheckPointer(path);
  if (Path_IsDirectory(path)) return false;
  uint64_t address = 0;
  return PEFile_GetEntryPoint(path, true, &address);
}

bool PEFile_IsValidStream(Stream* stream) {
  ByteReader reader(stream);
  Headers h;
  return GetHeaders(reader, &h) != 0;
}

bool PEFile_GetEntryPoint(const char* path, bool relative, uint64_t* address) {
  core::CheckPointer(path);
  core::CheckPointer(address);
  *address = 0;
  core::ReadOnlyFile file(path);
  if (!file.ok()) return false;
  ByteReader reader(file.stream());
  Headers h;
  if (GetHeaders(reader, &h) == 0) return false;
  *address = h.EntryPoint() + (relative ? 0 : h.ImageBase());
  return true;
}

bool PEFile_HasCertificate(const char* path) {
  core::CheckPointer(path);
  if (Path_IsDirectory(path)) return false;
  core::ReadOnlyFile file(path);
  if (!file.ok()) return false;
  ByteReader reader(file.stream());
  Headers h;
  uint64_t at = 0;
  uint32_t length = 0;
  return GetHeaders(reader, &h) != 0 && GetCertificateLength(reader, h, &at, &length);
}

bool PEFile_Verify(CertStoreInterface* store, const char* path) {
  core::CheckClassId(store, kCertStoreInterfaceTag);
  core::CheckPointer(path);
  if (Path_IsDirectory(path)) return false;
  core::ReadOnlyFile file(path);
  return file.ok() && PEFile_VerifyData(store, file.stream());
}

bool PEFile_VerifyData(CertStoreInterface* store, Stream* stream) {
  core::CheckClassId(store, kCertStoreInterfaceTag);
  ByteReader reader(stream);
  Headers h;
  uint64_t at = 0;
  uint32_t length = 0;
  std::vector<uint8_t> entry;
  if (GetHeaders(reader, &h) == 0 || !GetCertificateOffset(reader, h, &at, &length) || length <= 8 ||
      !reader.ReadBytes(at, length, entry))
    return false;
  std::unique_ptr<void, Pkcs7Deleter> pkcs(PKCS7_Create());
  if (!PKCS7_BuildFromBuffer(pkcs.get(), entry.data() + 8, SignedDataLength(entry.data() + 8, entry.size() - 8)))
    return false;
  const HashInterface* table = PKCS7_GetSignerInfoHashInterface(pkcs.get());
  uint8_t digest[HASH_MAXSIZE];
  if (!table || !ImageDigest(reader, table, digest, sizeof(digest))) return false;
  return PKCS7_VerifyDigest(pkcs.get(), store, digest, static_cast<size_t>(table->kDigestSize));
}

bool PEFile_GetInfoDictionary(const char* path, void* dictionary) {
  core::CheckPointer(path);
  core::CheckHandle(dictionary, kDictionaryClassId);
  core::ReadOnlyFile file(path);
  if (!file.ok()) return false;
  ByteReader reader(file.stream());
  Headers h;
  std::vector<uint8_t> table;
  if (GetHeaders(reader, &h) == 0 || !ReadSections(reader, h, table)) return false;
  const uint8_t* resources = nullptr;
  for (size_t i = 0; i < h.sections && !resources; ++i)
    if (IsResourceSection(table.data() + i * kSectionHeaderSize)) resources = table.data() + i * kSectionHeaderSize;
  std::vector<uint8_t> data;
  if (!resources || RawSize(resources) == 0 || !reader.ReadBytes(RawPointer(resources), RawSize(resources), data))
    return false;
  const Bytes bytes(data.data(), data.size());
  const bool strings = ReadStrings(bytes, dictionary);
  const bool fixed = ReadFixedInfo(bytes, dictionary);
  return strings || fixed;
}

bool PEFile_GetDataStoreOffset(Stream* stream, uint64_t* offset, uint32_t* size) {
  core::CheckPointer(offset);
  core::CheckPointer(size);
  *offset = 0;
  *size = 0;
  ByteReader reader(stream);
  Headers h;
  uint32_t at = 0;
  uint32_t length = 0;
  if (GetHeaders(reader, &h) == 0 || !h.CertificateTable(&at, &length) || length == 0 ||
      !reader.Contains(at, length))
    return false;
  *offset = at;
  *size = length;
  return true;
}

bool PEFile_GetImageSize(Stream* stream, uint64_t* size) {
  core::CheckPointer(size);
  *size = 0;
  ByteReader reader(stream);
  Headers h;
  std::vector<uint8_t> table;
  if (GetHeaders(reader, &h) == 0 || h.sections == 0 || !ReadSections(reader, h, table)) return false;
  const uint8_t* last = nullptr;
  for (size_t i = 0; i < h.sections; ++i) {
    const uint8_t* s = table.data() + i * kSectionHeaderSize;
    if (!last || RawPointer(s) > RawPointer(last)) last = s;
  }
  if (RawPointer(last) == 0) return false;
  *size = uint64_t{RawPointer(last)} + RawSize(last);
  return true;
}

bool core::internal::PEImageDigest(Stream* stream, const HashInterface* hashInterface, uint8_t* digest,
                                   size_t size) {
  core::CheckPointer(hashInterface);
  core::CheckPointer(digest);
  ByteReader reader(stream);
  return ImageDigest(reader, hashInterface, digest, size);
}
