/*
 * Finds the encrypted container in a file, deciphers it and returns its content. SkinStore::Get
 * accepts only a regular file, has Locate pick the byte range by file kind and reads that range
 * into memory; SkinStoreFromRegion searches it for the signature, parses the fields, derives the
 * AES key and decrypts. A failure gives an empty vector, and the status tells which kind it was.
 * The status is set to the next possible failure before each stage is tried, so an early return
 * already carries the right one; keep that order when adding checks.
 */
#include "skin/skinstore.h"

#include <sys/stat.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <string_view>
#include <utility>

#include "core/binaryreader.h"
#include "core/cipher.h"
#include "core/debug.h"
#include "core/elf.h"
#include "core/fileops.h"
#include "core/hmac.h"
#include "core/log.h"
#include "core/pe.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Without the terminating zero, which sizeof counts but the container does not hold.
constexpr size_t kMagicLength = sizeof(skin::kSkinStoreV1Signature) - 1;
// The material has one byte for each 32 iterations, so this minimum guarantees at least one byte.
constexpr uint32_t kMinIterations = 32;
constexpr uint32_t kMaxNonce = 12;
constexpr size_t kTagLength = 16;
constexpr size_t kKeyLength = 32;
constexpr int32_t kModeGCM = 2;
// The ciphertext goes to the cipher in one call, whose length is 32-bit.
constexpr uint64_t kMaxRegion = INT32_MAX;

// The region [*start, *end) that may hold the container, by the file's kind.
bool Locate(Stream* stream, uint64_t* start, uint64_t* end) {
  // The readers below move the stream, so it is put back to the start before each of them.
  const auto rewound = [stream] { return Stream_Seek(stream, 0, SEEK_SET); };
  uint64_t offset = 0;
  uint32_t size = 0;
  if (rewound() && PEFile_IsValidStream(stream)) {
    // From the end of the image to the certificate table, or to the end.
    if (!rewound() || !PEFile_GetImageSize(stream, start)) return false;
    if (!rewound()) return false;
    if (PEFile_GetDataStoreOffset(stream, &offset, &size)) {
      *end = offset;
      return true;
    }
    if (!rewound()) return false;
    *end = core::ByteReader(stream).size();
    return true;
  }
  if (rewound() && ELFFile_IsValidStream(stream)) {
    if (!rewound() || !ELFFile_GetSkinStoreOffset(stream, &offset, &size)) return false;
    *start = offset;
    // Fails when offset and size add up past the 64-bit range.
    return core::CheckedAdd(offset, size, end);
  }
  // Any other kind of file is searched from its first byte to its last.
  if (!rewound()) return false;
  *start = 0;
  *end = core::ByteReader(stream).size();
  return true;
}

// The key material's neighbouring bytes trade places, pair by pair, except
// that the last pair stays when the length is even.
void Unscramble(Bytes& material) {
  const size_t k = material.size();
  if (k < 2) return;
  std::swap(material[0], material[1]);
  // Six bytes 0 1 2 3 4 5 become 1 0 3 2 4 5, and five bytes 0 1 2 3 4 become 1 0 3 2 4. The first
  // pair is swapped above in any case, even when it is also the last.
  for (size_t i = 2; i + 2 < k; i += 2) std::swap(material[i], material[i + 1]);
}

}  // namespace

namespace skin {

std::vector<uint8_t> internal::SkinStoreFromRegion(const uint8_t* region, size_t size, SkinStoreStatus* status) {
  SkinStoreStatus ignored;
  SkinStoreStatus& result = status ? *status : ignored;
  result = SkinStoreStatus::kNoContainer;
  if (!region || size <= kMagicLength) return {};
  const uint8_t* end = region + size;
  const auto* magic = reinterpret_cast<const uint8_t*>(kSkinStoreV1Signature);
  // Only the first occurrence of the signature is tried.
  const uint8_t* p = std::search(region, end, magic, magic + kMagicLength);
  if (p == end) return {};
  result = SkinStoreStatus::kDamaged;
  const uint64_t available = static_cast<uint64_t>(end - p);
  // Written with a subtraction so that a huge length cannot overflow: with 100 bytes available,
  // offset 90 allows a length of 10 but not 11.
  const auto fits = [available](uint64_t offset, uint64_t length) {
    return offset <= available && length <= available - offset;
  };

  // The layout after the signature is iterations, salt length, salt, nonce length, nonce,
  // ciphertext length, key material, ciphertext and tag. Numbers are 32-bit big-endian, and each
  // field is checked to fit before it is read. Bytes after the tag are ignored.
  uint64_t at = kMagicLength;
  if (!fits(at, 8)) return {};
  const uint32_t iterations = core::LoadBE32(p + at);
  const uint32_t saltLength = core::LoadBE32(p + at + 4);
  at += 8;
  // The upper limit is there because the key derivation takes the count as an int.
  if (iterations < kMinIterations || iterations > INT_MAX) return {};
  // For example, 1000 iterations go with 31 bytes of material.
  const uint64_t materialLength = iterations / 32;
  if (!fits(at, saltLength)) return {};
  const uint8_t* salt = p + at;
  at += saltLength;
  if (!fits(at, 4)) return {};
  const uint32_t nonceLength = core::LoadBE32(p + at);
  at += 4;
  if (nonceLength < 1 || nonceLength > kMaxNonce || !fits(at, nonceLength)) return {};
  const uint8_t* nonce = p + at;
  at += nonceLength;
  if (!fits(at, 4)) return {};
  const uint32_t cipherLength = core::LoadBE32(p + at);
  at += 4;
  if (!fits(at, materialLength)) return {};
  Bytes material(p + at, p + at + materialLength);
  at += materialLength;
  if (cipherLength > kMaxRegion || !fits(at, cipherLength)) return {};
  // A copy, because it is decrypted in place and then returned.
  Bytes data(p + at, p + at + cipherLength);
  at += cipherLength;
  if (!fits(at, kTagLength)) return {};
  const uint8_t* tag = p + at;

  // From 96 iterations on there are at least three bytes of material; shorter material is used as
  // it stands.
  if (iterations >= 96) Unscramble(material);
  result = SkinStoreStatus::kNoDecipher;
  uint8_t key[kKeyLength];
  if (!HMACSHA1_DeriveKey(material.data(), material.size(), salt, saltLength, static_cast<int>(iterations), key,
                          kKeyLength))
    return {};
  void* aes = AES_Create();
  // The && keeps the order of mode, key and decryption, and a failure in any of them discards the
  // data, which may be partly decrypted by then.
  const bool ok = AES_SetMode(aes, kModeGCM) &&
                  AES_SetDecryptKey(aes, key, kKeyLength, nonce, static_cast<int32_t>(nonceLength)) &&
                  AES_DecryptFinal(aes, data.data(), static_cast<int32_t>(data.size()), tag, kTagLength);
  AES_Delete(&aes);
  std::memset(key, 0, sizeof(key));
  if (!ok) {
    core::LogDebug("Skin store does not decipher");
    return {};
  }
  result = SkinStoreStatus::kFound;
  return data;
}

std::vector<uint8_t> SkinStore::Get(const char* path, SkinStoreStatus* status) {
  core::CheckPointer(path);
  SkinStoreStatus ignored;
  SkinStoreStatus& result = status ? *status : ignored;
  // Only a regular file: opening a FIFO that a caller names would block.
  struct stat info {};
  result = SkinStoreStatus::kNotAFile;
  if (!Path_Stat(path, true, &info) || !S_ISREG(info.st_mode)) return {};
  result = SkinStoreStatus::kUnreadable;
  core::ReadOnlyFile file(path);
  if (!file.ok()) return {};
  Stream* stream = file.stream();
  uint64_t start = 0;
  uint64_t end = 0;
  result = SkinStoreStatus::kNoContainer;
  // Locate leaves the stream wherever its last reader stopped.
  if (!Locate(stream, &start, &end) || !Stream_Seek(stream, 0, SEEK_SET)) return {};
  core::ByteReader reader(stream);
  // The bounds can come from fields inside the file, so they are checked against its real size
  // before anything is read.
  if (end < start || end > reader.size() || end - start <= 5) return {};
  result = SkinStoreStatus::kDamaged;
  if (end - start > kMaxRegion) return {};
  Bytes region;
  result = SkinStoreStatus::kUnreadable;
  if (!reader.ReadBytes(start, end - start, region)) return {};
  // The caller's pointer is passed on as it is, null included, and the status set above is
  // replaced by the parser's.
  return internal::SkinStoreFromRegion(region.data(), region.size(), status);
}

}  // namespace skin
