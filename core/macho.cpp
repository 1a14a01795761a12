/*
 * Checks the embedded code signatures of thin and universal Mach-O files. Control runs from the
 * outside in: the slices are listed, the load commands of a slice lead to its super blob, and the
 * blob's index leads to the code directories and the CMS signature. Page hashes tie the code to a
 * directory, and the signature ties that directory to a signer judged with the caller's store; a
 * null store leaves only the page check. Verification demands that every slice passes, while the
 * validity and certificate queries look at the first slice only. No state is kept between calls.
 */
#include "core/macho.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "core/binaryreader.h"
#include "core/certstore.h"
#include "core/class.h"
#include "core/fileops.h"
#include "core/hash.h"
#include "core/log.h"
#include "core/pkcs7.h"

namespace {

using core::ByteReader;
using core::CheckedAdd;
using core::LoadBE32;
using core::LoadLE32;

// Thin headers and load commands are read as little-endian, the universal header and everything
// inside the signature as big-endian.
constexpr uint32_t kMagic32 = 0xfeedface;
constexpr uint32_t kMagic64 = 0xfeedfacf;
constexpr uint32_t kFatMagic = 0xcafebabe;
constexpr uint32_t kCommandCodeSignature = 29;
constexpr uint32_t kSuperBlobMagic = 0xfade0cc0;
constexpr uint32_t kCodeDirectoryMagic = 0xfade0c02;
constexpr uint32_t kBlobWrapperMagic = 0xfade0b01;
constexpr uint32_t kSlotCodeDirectory = 0;
constexpr uint32_t kSlotAlternateCodeDirectory = 0x1000;
constexpr uint32_t kSlotSignature = 0x10000;
// CheckCodeDirectory reads fixed fields up to byte 39 without a size test of its own and relies on
// this minimum.
constexpr size_t kMinCodeDirectory = 44;
constexpr uint32_t kMaxPageShift = 16;  // real pages are 4 or 16 KiB
constexpr uint64_t kFatEntrySize = 20;

// A range of the file holding one thin image. Offsets in its load commands count from start, not
// from the beginning of the file.
struct Slice {
  uint64_t start = 0;
  uint64_t size = 0;
};

// The container of the signature's parts. Offsets in its index count from at. Type and Offset do
// not check their argument, which must be below Count().
struct SuperBlob {
  uint64_t at = 0;  // in the window
  uint32_t length = 0;
  std::vector<uint8_t> index;  // 8 bytes an entry: slot type, blob offset

  size_t Count() const { return index.size() / 8; }
  uint32_t Type(size_t i) const { return LoadBE32(index.data() + 8 * i); }
  uint32_t Offset(size_t i) const { return LoadBE32(index.data() + 8 * i + 4); }
};

// Size of the thin header at, or 0.
size_t ThinHeaderSize(ByteReader& reader, uint64_t at) {
  uint8_t b[4];
  if (!reader.Read(at, b, sizeof(b))) return 0;
  const uint32_t magic = LoadLE32(b);
  if (magic == kMagic32) return 28;
  // The 64-bit header has one more 4-byte field at its end, so the load commands start at 32
  // instead of 28.
  if (magic == kMagic64) return 32;
  return 0;
}

// The slices of a thin or universal file; with all false only the first.
// A universal file's slices must lie inside the file without overlapping,
// so that checking all of them costs no more than reading the file once.
bool GetSlices(ByteReader& reader, bool all, std::vector<Slice>& slices) {
  slices.clear();
  uint8_t b[8];
  if (!reader.Read(0, b, sizeof(b))) return false;
  if (ThinHeaderSize(reader, 0) != 0) {
    slices.push_back({0, reader.size()});
    return true;
  }
  if (LoadBE32(b) != kFatMagic && LoadLE32(b) != kFatMagic) return false;
  // Widened to 64 bits, so that multiplying by the entry size cannot wrap.
  const uint64_t count = LoadBE32(b + 4);
  // The whole table must fit in the file even when only its first entry is wanted.
  if (count == 0 || !reader.Contains(8, count * kFatEntrySize)) return false;
  const uint64_t wanted = all ? count : 1;
  std::vector<uint8_t> table;
  if (!reader.ReadBytes(8, wanted * kFatEntrySize, table)) return false;
  for (uint64_t i = 0; i < wanted; ++i) {
    const uint8_t* entry = table.data() + i * kFatEntrySize;
    const Slice slice{LoadBE32(entry + 8), LoadBE32(entry + 12)};
    // A fat header inside a slice is not accepted.
    if (ThinHeaderSize(reader, slice.start) == 0) return false;
    if (all && !reader.Contains(slice.start, slice.size)) return false;
    slices.push_back(slice);
  }
  if (all) {
    // Sorted as a copy, so the result keeps the file's order. Once sorted by start, comparing
    // neighbours is enough: after a slice at 4096 of 100 bytes the next may start at 4196 at the
    // earliest.
    std::vector<Slice> sorted = slices;
    std::sort(sorted.begin(), sorted.end(), [](const Slice& a, const Slice& b) { return a.start < b.start; });
    for (size_t i = 1; i < sorted.size(); ++i)
      if (sorted[i].start < sorted[i - 1].start + sorted[i - 1].size) return false;
  }
  return true;
}

// Walks the load commands to the first LC_CODE_SIGNATURE; the signature's
// offset in the window.
bool FindCodeSignature(ByteReader& reader, const Slice& slice, uint64_t* at) {
  const size_t headerSize = ThinHeaderSize(reader, slice.start);
  uint8_t header[32];
  if (headerSize == 0 || !reader.Read(slice.start, header, headerSize)) return false;
  // The command count at 16 and the commands' size at 20 lie at the same place in both header
  // sizes.
  const uint32_t count = LoadLE32(header + 16);
  const uint32_t commandBytes = LoadLE32(header + 20);
  std::vector<uint8_t> commands;
  if (!reader.ReadBytes(slice.start + headerSize, commandBytes, commands)) return false;
  // Every command is at least 8 bytes and stays inside the commands' size,
  // so the walk ends after at most commandBytes / 8 steps.
  uint64_t position = 0;
  for (uint32_t i = 0; i < count; ++i) {
    // The position never passes the end of the commands, so this unsigned subtraction cannot wrap.
    if (commands.size() - position < 8) return false;
    const uint8_t* command = commands.data() + position;
    const uint32_t size = LoadLE32(command + 4);
    if (size < 8 || size > commands.size() - position) return false;
    if (LoadLE32(command) == kCommandCodeSignature) {
      if (size < 16) return false;
      // The data offset is relative to the slice. Only the position is checked here; ReadSuperBlob
      // checks the length once it has read it.
      return CheckedAdd(slice.start, LoadLE32(command + 8), at) && reader.Contains(*at, 0);
    }
    position += size;
  }
  return false;
}

// Finds the slice's signature and loads its index. Afterwards the blob's stated length lies inside
// the file and the index inside that length, which ReadBlobHeader builds on.
bool ReadSuperBlob(ByteReader& reader, const Slice& slice, SuperBlob* blob) {
  uint8_t b[12];
  if (!FindCodeSignature(reader, slice, &blob->at) || !reader.Read(blob->at, b, sizeof(b))) return false;
  if (LoadBE32(b) != kSuperBlobMagic) return false;
  blob->length = LoadBE32(b + 4);
  // Read as signed, so a count with the top bit set turns negative and is refused.
  const int32_t count = static_cast<int32_t>(LoadBE32(b + 8));
  if (count <= 0 || blob->length < 12 || !reader.Contains(blob->at, blob->length)) return false;
  // Three entries, for example, need 12 + 24 = 36 bytes. The sum is made in 64 bits and cannot
  // wrap.
  if (12 + 8 * static_cast<uint64_t>(count) > blob->length) return false;
  return reader.ReadBytes(blob->at + 12, 8 * static_cast<uint64_t>(count), blob->index);
}

// Magic and length of the blob at offset in the super blob, which must
// hold all of it.
bool ReadBlobHeader(ByteReader& reader, const SuperBlob& super, uint32_t offset, uint32_t* magic, uint32_t* length) {
  uint8_t b[8];
  // The offset is compared first, because the subtraction after it would wrap for an offset beyond
  // the end.
  if (offset > super.length || super.length - offset < 8 || !reader.Read(super.at + offset, b, sizeof(b)))
    return false;
  *magic = LoadBE32(b);
  *length = LoadBE32(b + 4);
  return *length <= super.length - offset;
}

// The CMS signature of the slice; false when there is none. An empty
// signature (a wrapper of 8 bytes) is found but empty.
bool GetCertificate(ByteReader& reader, const Slice& slice, std::vector<uint8_t>& signature) {
  SuperBlob super;
  if (!ReadSuperBlob(reader, slice, &super)) return false;
  for (size_t i = 0; i < super.Count(); ++i) {
    if (super.Type(i) != kSlotSignature) continue;
    uint32_t magic = 0;
    uint32_t length = 0;
    // A signature entry with a broken header ends the search, while one of another kind is passed
    // over for the next.
    if (!ReadBlobHeader(reader, super, super.Offset(i), &magic, &length)) return false;
    if (magic != kBlobWrapperMagic || length < 8) continue;
    // The wrapper's length includes its 8-byte header, which is left out of the result.
    return reader.ReadBytes(super.at + super.Offset(i) + 8, length - 8, signature);
  }
  return false;
}

// The hash for a code directory's type byte; null for other types, which makes CheckCodeDirectory
// refuse the directory.
const HashInterface* PageHash(uint8_t type) {
  if (type == 1) return &kSHA1Interface;
  if (type == 2) return &kSHA256Interface;
  return nullptr;
}

// The code directory's page hashes against the slice's bytes.
bool CheckCodeDirectory(ByteReader& reader, const Slice& slice, const std::vector<uint8_t>& directory) {
  const uint8_t* cd = directory.data();
  const HashInterface* hash = PageHash(cd[37]);
  const uint32_t shift = cd[39] & 31;
  if (!hash || cd[39] == 31 || shift > kMaxPageShift) return false;
  const uint64_t hashSize = cd[36];
  // The comparison below reads hashSize bytes of the digest, so the stated size must be the real
  // one.
  if (hashSize != hash->kDigestSize) return false;
  const uint32_t slots = LoadBE32(cd + 28);
  const uint64_t hashOffset = LoadBE32(cd + 16);
  const uint64_t codeLimit = LoadBE32(cd + 32);
  // A shift of 12 means pages of 4096 bytes; the largest shift allowed, 16, keeps the buffer at 64
  // KiB.
  const uint64_t pageSize = uint64_t{1} << shift;
  if (slots == 0 || codeLimit == 0 || hashOffset + hashSize > directory.size()) return false;

  std::vector<uint8_t> page(pageSize);
  uint8_t digest[HASH_MAXSIZE];
  for (uint32_t i = 0;; ++i) {
    const uint64_t position = i * pageSize;
    // The last page is hashed at its real length, without padding. With 4096-byte pages and a code
    // limit of 10000 the pages are 4096, 4096 and 1808 bytes. The subtraction stays positive
    // because the loop returns once a page reaches the limit.
    const size_t n = static_cast<size_t>(std::min(pageSize, codeLimit - position));
    uint64_t at = 0;
    if (!CheckedAdd(slice.start, position, &at) || !reader.Read(at, page.data(), n)) return false;
    if (!Hash_QuickDigest(hash, page.data(), n, digest, sizeof(digest))) return false;
    if (std::memcmp(digest, cd + hashOffset + i * hashSize, hashSize) != 0) {
      Log_PrintInt(core::log_level::kWarning, __FILE__, __LINE__, 0,
                   "MachO verification failed, code page hash does not match %d", static_cast<int>(i));
      return false;
    }
    if (i + 1 == slots) return true;
    // Makes sure the next page's hash lies in the directory before the next round reads it. With
    // hashes of 32 bytes from offset 100, going on to page 1 needs 164 bytes.
    if (hashOffset + (i + 2) * hashSize > directory.size()) return false;
    if (position + pageSize >= codeLimit) return true;
  }
}

// Lets a unique_ptr own the untyped PKCS7 handle, so each early return releases it.
struct Pkcs7Deleter {
  void operator()(void* p) const { PKCS7_Delete(p); }
};

// One slice: the first code directory whose pages match decides, through
// the CMS signature over it. Without a signer only the pages are checked.
bool VerifySlice(ByteReader& reader, const Slice& slice, CertStoreInterface* store) {
  std::unique_ptr<void, Pkcs7Deleter> pkcs;
  if (store) {
    std::vector<uint8_t> signature;
    // With a store, a missing or empty signature fails the slice before a page is read.
    if (!GetCertificate(reader, slice, signature) || signature.empty()) return false;
    pkcs.reset(PKCS7_Create());
    if (!PKCS7_BuildFromBuffer(pkcs.get(), signature.data(), signature.size())) return false;
  }
  SuperBlob super;
  if (!ReadSuperBlob(reader, slice, &super)) return false;
  for (size_t i = 0; i < super.Count(); ++i) {
    const uint32_t type = super.Type(i);
    // A slice may carry several code directories, for instance with different hashes; each is a
    // candidate.
    if (type != kSlotCodeDirectory && type != kSlotAlternateCodeDirectory) continue;
    uint32_t magic = 0;
    uint32_t length = 0;
    std::vector<uint8_t> directory;
    // An unreadable or too short directory is passed over, so that a later one can still be tried.
    if (!ReadBlobHeader(reader, super, super.Offset(i), &magic, &length) || magic != kCodeDirectoryMagic ||
        length < kMinCodeDirectory || !reader.ReadBytes(super.at + super.Offset(i), length, directory))
      continue;
    uint8_t digest[HASH_MAXSIZE];
    // The directory is hashed with the signer's algorithm, which need not be the one used for its
    // pages.
    const HashInterface* signer = pkcs ? PKCS7_GetSignerInfoHashInterface(pkcs.get()) : nullptr;
    if (pkcs && (!signer || !Hash_QuickDigest(signer, directory.data(), directory.size(), digest, sizeof(digest)))) {
      Log_PrintInt(core::log_level::kWarning, __FILE__, __LINE__, 0,
                   "MachO verification failed, code directory hash failure");
      continue;
    }
    if (!CheckCodeDirectory(reader, slice, directory)) continue;
    if (!pkcs) return true;
    // The digest covers the whole directory, page hashes included, so a signature over it also
    // covers the pages just checked.
    return PKCS7_VerifyDigest(pkcs.get(), store, digest, static_cast<size_t>(signer->kDigestSize));
  }
  return false;
}

// Success from GetSlices means at least one slice, so a file without any cannot pass through an
// empty loop.
bool VerifyAll(Stream* stream, CertStoreInterface* store) {
  ByteReader reader(stream);
  std::vector<Slice> slices;
  if (!GetSlices(reader, true, slices)) return false;
  for (const Slice& slice : slices)
    if (!VerifySlice(reader, slice, store)) return false;
  return true;
}

}  // namespace

// Looks at the headers only: true says nothing about a signature or about the other slices of a
// universal file.
bool MachOFile_IsValid(const char* path) {
  core::CheckPointer(path);
  if (Path_IsDirectory(path)) return false;
  core::ReadOnlyFile file(path);
  if (!file.ok()) return false;
  ByteReader reader(file.stream());
  std::vector<Slice> slices;
  return GetSlices(reader, false, slices);
}

// Tells whether the first slice carries a signature that is not empty. The signature is not
// verified here.
bool MachOFile_HasCertificate(const char* path) {
  core::CheckPointer(path);
  if (Path_IsDirectory(path)) return false;
  core::ReadOnlyFile file(path);
  if (!file.ok()) return false;
  ByteReader reader(file.stream());
  std::vector<Slice> slices;
  std::vector<uint8_t> signature;
  return GetSlices(reader, false, slices) && GetCertificate(reader, slices.front(), signature) &&
         !signature.empty();
}

bool MachOFile_Verify(CertStoreInterface* store, const char* path) {
  core::CheckClassId(store, kCertStoreInterfaceTag);
  core::CheckPointer(path);
  if (Path_IsDirectory(path)) return false;
  core::ReadOnlyFile file(path);
  return file.ok() && MachOFile_VerifyData(store, file.stream());
}

// VerifyAll takes a null store to mean pages only, so a check of the signer needs a real store
// here.
bool MachOFile_VerifyData(CertStoreInterface* store, Stream* stream) {
  core::CheckClassId(store, kCertStoreInterfaceTag);
  return VerifyAll(stream, store);
}

// Confirms that the code matches its own page hashes, without saying who signed it; an unsigned
// slice still needs a code directory to pass.
bool core::internal::MachOCheckCodePages(Stream* stream) { return VerifyAll(stream, nullptr); }
