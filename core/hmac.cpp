#include "core/hmac.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <climits>
#include <ostream>
#include <string_view>

#include "core/class.h"
#include "core/debug.h"
#include "core/encoding.h"
#include "core/hash.h"
#include "core/memory.h"

namespace {

struct HMACHandle {
  ClassStruct header;
  EVP_MAC_CTX* ctx;  // none before a successful start and after finishing
  size_t result_length;
};

bool HMAC_DeleteInt(void** variable) {
  auto* self = static_cast<HMACHandle*>(*variable);
  core::CheckHandle(self, kHMACClassId);
  EVP_MAC_CTX_free(self->ctx);
  core::DeleteHandle(self);
  *variable = nullptr;
  return true;
}

// The digest behind a table, by table address; CRC has none.
const char* DigestName(const HashInterface* table) {
  if (table == &kMD5Interface) return "MD5";
  if (table == &kSHA256Interface) return "SHA256";
  if (table == &kSHA512Interface) return "SHA512";
  if (table == &kSHA384Interface) return "SHA384";
  if (table == &kSHA1Interface) return "SHA1";
  return nullptr;
}

EVP_MAC* FetchHMAC() {
  static EVP_MAC* const mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  return mac;
}

// A handle whose HMAC has taken the data; null on any failure.
void* StartHMAC(const HashInterface* table, const void* data, size_t dataLength, const void* key,
                size_t keyLength) {
  const char* digest = DigestName(table);
  if (!digest || !FetchHMAC()) return nullptr;
  if (dataLength != 0) core::CheckPointer(data);
  if (keyLength != 0) core::CheckPointer(key);
  auto* self = core::NewHandle<HMACHandle>();
  self->header.Init(kHMACClassId, HMAC_DeleteInt);
  void* handle = self;
  self->ctx = EVP_MAC_CTX_new(FetchHMAC());
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, const_cast<char*>(digest), 0),
      OSSL_PARAM_construct_end(),
  };
  static const unsigned char kEmpty = 0;
  if (!self->ctx ||
      EVP_MAC_init(self->ctx, keyLength ? static_cast<const unsigned char*>(key) : &kEmpty, keyLength, params) != 1 ||
      (dataLength && EVP_MAC_update(self->ctx, static_cast<const unsigned char*>(data), dataLength) != 1)) {
    Class_Release(&handle);
    return nullptr;
  }
  self->result_length = EVP_MAC_CTX_get_mac_size(self->ctx);
  return handle;
}

bool StartsWithNoCase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c >= 'A' && c <= 'Z') c = static_cast<unsigned char>(c - 'A' + 'a');
    if (c != static_cast<unsigned char>(prefix[i])) return false;
  }
  return true;
}

}  // namespace

bool HMAC_QuickDigest(const HashInterface* hashInterface, const void* data, size_t dataLength, const void* key,
                      size_t keyLength, uint8_t* out, size_t outLength) {
  core::CheckPointer(out);
  void* handle = StartHMAC(hashInterface, data, dataLength, key, keyLength);
  if (!handle) return false;
  auto* self = static_cast<HMACHandle*>(handle);
  bool ok = false;
  if (outLength >= self->result_length) {
    size_t written = 0;
    ok = EVP_MAC_final(self->ctx, out, &written, outLength) == 1 && written == self->result_length;
  }
  Class_Release(&handle);
  return ok;
}

std::string HMAC_QuickString(const HashInterface* hashInterface, const void* data, size_t dataLength,
                             const void* key, size_t keyLength) {
  void* handle = StartHMAC(hashInterface, data, dataLength, key, keyLength);
  if (!handle) return {};
  std::string text = HMAC_GetString(handle, SIZE_MAX);
  Class_Release(&handle);
  return text;
}

std::string HMAC_GetString(void* hmac, size_t maxCharacters) {
  core::CheckHandle(hmac, kHMACClassId);
  auto* self = static_cast<HMACHandle*>(hmac);
  if (!self->ctx || self->result_length > HASH_MAXSIZE) return {};
  uint8_t result[HASH_MAXSIZE];
  size_t written = 0;
  const bool ok = EVP_MAC_final(self->ctx, result, &written, sizeof(result)) == 1;
  EVP_MAC_CTX_free(self->ctx);
  self->ctx = nullptr;
  if (!ok) return {};
  return core::Hex::Encode({result, written}, true, maxCharacters);
}

bool HMAC_ExpandKey(const char* key, const char* args, std::ostream& out) {
  if (!key || !args || !*args) return false;
  const std::string_view k = key;
  if (!StartsWithNoCase(k, "hmac")) return false;
  std::string_view rest = args;
  std::string_view algorithm;
  if (k.size() >= 6) {
    algorithm = k.substr(4);
  } else {
    const size_t comma = rest.find(',');
    if (comma == std::string_view::npos) return true;
    algorithm = rest.substr(0, comma < 31 ? comma : 31);
    rest.remove_prefix(comma + 1);
  }
  const HashInterface* table = Hash_InterfaceFromName(algorithm);
  if (!table) return true;
  const size_t comma = rest.find(',');
  if (comma == std::string_view::npos) return true;
  const std::string_view secret = rest.substr(0, comma), data = rest.substr(comma + 1);
  out << HMAC_QuickString(table, data.data(), data.size(), secret.data(), secret.size());
  return true;
}

bool HMACSHA1_DeriveKey(const void* password, size_t passwordLength, const void* salt, size_t saltLength,
                        int iterations, uint8_t* keyOut, uint16_t keyLength) {
  if (!password || !salt || !keyOut) return false;
  if (passwordLength > INT_MAX || saltLength > INT_MAX || iterations < 1 || keyLength == 0) return false;
  return PKCS5_PBKDF2_HMAC(static_cast<const char*>(password), static_cast<int>(passwordLength),
                           static_cast<const unsigned char*>(salt), static_cast<int>(saltLength), iterations,
                           EVP_sha1(), keyLength, keyOut) == 1;
}
