#pragma once
// The skin store container: a block starting with the magic "QVXSS1" that
// carries an enciphered zip archive, found inside a file (after the image of
// a PE file, in the section ".skinstore" of an ELF file, anywhere in any
// other file). Its key material travels inside the block: the key is derived
// from it with PBKDF2-HMAC-SHA1, and the archive is deciphered with
// AES-256-GCM, whose tag must verify.
//
// Layout after the magic, integers unsigned 32-bit big-endian: D (iteration
// count; D / 32 is the length of the key material, D >= 32), S, salt (S
// bytes), L (1 to 12), nonce (L bytes), N, key material, ciphertext (N
// bytes), tag (16 bytes). Every length is checked against the region.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace skin {

inline constexpr char kSkinStoreV1Signature[] = "QVXSS1";

// What a look for the container found.
enum class SkinStoreStatus {
  kFound,
  kNotAFile,     // missing, or no regular file
  kUnreadable,
  kNoContainer,  // no magic in the region, or no region
  kDamaged,      // a length runs past the region
  kNoDecipher,   // the tag does not verify
};

class SkinStore {
 public:
  // The deciphered payload of the container in the file; empty when there
  // is none or it does not decipher, with the reason in status.
  static std::vector<uint8_t> Get(const char* path, SkinStoreStatus* status = nullptr);
};

namespace internal {
// The same for a region already in memory (the first magic in it counts).
std::vector<uint8_t> SkinStoreFromRegion(const uint8_t* region, size_t size, SkinStoreStatus* status = nullptr);
}  // namespace internal

}  // namespace skin
