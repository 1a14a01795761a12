// Decryption of encrypted piece objects. An object holds, from its start:
// six bytes not used here; a 16-bit big-endian length L and L bytes of a
// password check block; a named hash and its digest of the decrypted check
// block; the count of trailing bytes to drop; a 32-bit big-endian length m
// and m bytes of payload, which continue the check block's AES-256-CBC
// stream; a named hash and its digest of every byte before that name. The
// key and IV come from the password (see storage_aes).

#include <openssl/evp.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string_view>
#include <vector>

#include "base/storagerequest.h"
#include "core/hash.h"

namespace {

namespace aes = base::storage_aes;

struct Reader {
  const uint8_t* data;
  size_t size;
  size_t pos = 0;
  bool ok = true;

  const uint8_t* Take(size_t n) {
    if (!ok || n > size - pos) {
      ok = false;
      return nullptr;
    }
    const uint8_t* at = data + pos;
    pos += n;
    return at;
  }
  uint32_t Number(int bytes) {
    const uint8_t* p = Take(static_cast<size_t>(bytes));
    uint32_t value = 0;
    for (int i = 0; p && i < bytes; ++i) value = (value << 8) | p[i];
    return value;
  }
  // A length byte, a hash name and that hash's digest.
  bool NamedDigest(const HashInterface** hash, const uint8_t** digest) {
    const uint32_t length = Number(1);
    const uint8_t* name = Take(length);
    if (!ok) return false;
    *hash = Hash_InterfaceFromName(std::string_view(reinterpret_cast<const char*>(name), length));
    if (!*hash || (*hash)->kDigestSize == 0 || (*hash)->kDigestSize > HASH_MAXSIZE) return ok = false;
    *digest = Take((*hash)->kDigestSize);
    return ok;
  }
};

bool DigestEquals(const HashInterface* hash, const uint8_t* data, size_t length, const uint8_t* expected) {
  uint8_t digest[HASH_MAXSIZE];
  return Hash_QuickDigest(hash, data, length, digest, hash->kDigestSize) &&
         std::memcmp(digest, expected, hash->kDigestSize) == 0;
}

struct CipherFree {
  void operator()(EVP_CIPHER_CTX* context) const { EVP_CIPHER_CTX_free(context); }
};

}  // namespace

int StorageRequest_AESDecrypt(void* handle, int bits, const char* password, int length) {
  if (!StorageRequest_HasFlag(handle, base::storage_flag::kAES256)) return 0;
  uint8_t* data = StorageRequest_Data(handle);
  const int32_t size = std::clamp(StorageRequest_GetContentLength(handle), 0, StorageRequest_AllocSize(handle));
  if (bits != 256 || !data || length < 0 || (length > 0 && !password)) return aes::kMalformed;

  Reader r{data, static_cast<size_t>(size)};
  r.Take(6);
  const uint32_t checkLength = r.Number(2);
  if (!r.ok || checkLength == 0 || checkLength > aes::kMaxCheckLength || checkLength % 16) return aes::kMalformed;
  const uint8_t* check = r.Take(checkLength);
  const HashInterface* checkHash = nullptr;
  const uint8_t* checkDigest = nullptr;
  if (!r.NamedDigest(&checkHash, &checkDigest)) return aes::kMalformed;
  const uint32_t trailing = r.Number(1);
  const uint32_t payloadLength = r.Number(4);
  if (!r.ok || payloadLength % 16 || trailing > payloadLength) return aes::kMalformed;
  const uint8_t* payload = r.Take(payloadLength);
  const size_t covered = r.pos;
  const HashInterface* wholeHash = nullptr;
  const uint8_t* wholeDigest = nullptr;
  if (!r.NamedDigest(&wholeHash, &wholeDigest)) return aes::kMalformed;
  if (!DigestEquals(wholeHash, data, covered, wholeDigest)) return aes::kTampered;

  uint8_t material[48];
  if (PKCS5_PBKDF2_HMAC_SHA1(password ? password : "", length, nullptr, 0, aes::kIterations, sizeof(material),
                             material) != 1)
    return aes::kMalformed;
  std::unique_ptr<EVP_CIPHER_CTX, CipherFree> context(EVP_CIPHER_CTX_new());
  if (!context || EVP_DecryptInit_ex(context.get(), EVP_aes_256_cbc(), nullptr, material, material + 32) != 1)
    return aes::kMalformed;
  EVP_CIPHER_CTX_set_padding(context.get(), 0);
  std::vector<uint8_t> plain(checkLength + payloadLength + 16);
  int produced = 0;
  if (EVP_DecryptUpdate(context.get(), plain.data(), &produced, check, static_cast<int>(checkLength)) != 1 ||
      produced != static_cast<int>(checkLength))
    return aes::kMalformed;
  if (!DigestEquals(checkHash, plain.data(), checkLength, checkDigest)) return aes::kWrongPassword;
  if (EVP_DecryptUpdate(context.get(), plain.data(), &produced, payload, static_cast<int>(payloadLength)) != 1 ||
      produced != static_cast<int>(payloadLength))
    return aes::kMalformed;
  std::memcpy(data, plain.data(), payloadLength);
  StorageRequest_SetContentLength(handle, static_cast<int32_t>(payloadLength - trailing));
  StorageRequest_SetFlags(handle, StorageRequest_GetFlags(handle) & ~base::storage_flag::kAES256);
  return 0;
}
