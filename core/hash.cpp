#include "core/hash.h"

#include <openssl/evp.h>
#include <zlib.h>

#include <sys/types.h>

#include <climits>
#include <ostream>

#include "core/class.h"
#include "core/debug.h"
#include "core/encoding.h"
#include "core/log.h"
#include "core/memory.h"
#include "core/str.h"

namespace {

constexpr uint32_t kCRCClassId = 0x6f0ac388;
constexpr uint32_t kMD5ClassId = 0x92a4c5a7;
constexpr uint32_t kSHATag = 0xb92ebd33;

// Algorithms are fetched once and kept for the life of the process.
const EVP_MD* FetchDigest(uint64_t digestSize) {
  static EVP_MD* const md5 = EVP_MD_fetch(nullptr, "MD5", nullptr);
  static EVP_MD* const sha1 = EVP_MD_fetch(nullptr, "SHA1", nullptr);
  static EVP_MD* const sha256 = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  static EVP_MD* const sha384 = EVP_MD_fetch(nullptr, "SHA384", nullptr);
  static EVP_MD* const sha512 = EVP_MD_fetch(nullptr, "SHA512", nullptr);
  switch (digestSize) {
    case 16: return md5;
    case 20: return sha1;
    case 32: return sha256;
    case 48: return sha384;
    case 64: return sha512;
    default: return nullptr;
  }
}

// ---- CRC-32 ----

struct CRCHandle {
  ClassStruct header;
  uint32_t crc;
};

bool CRC_DeleteInt(void** variable) {
  auto* self = static_cast<CRCHandle*>(*variable);
  core::CheckHandle(self, kCRCClassId);
  core::DeleteHandle(self);
  *variable = nullptr;
  return true;
}

void* CRC_Create() {
  auto* self = core::NewHandle<CRCHandle>();
  self->header.Init(kCRCClassId, CRC_DeleteInt);
  self->crc = 0;
  return self;
}

bool CRC_Delete(void** context) {
  core::CheckPointer(context);
  Class_Release(context);
  return true;
}

bool CRC_Reset(void* context) {
  core::CheckHandle(context, kCRCClassId);
  static_cast<CRCHandle*>(context)->crc = 0;
  return true;
}

bool CRC_Process(void* context, const void* data, uint64_t length) {
  core::CheckHandle(context, kCRCClassId);
  auto* self = static_cast<CRCHandle*>(context);
  self->crc = CRC_Update(self->crc, data, length);
  return true;
}

bool CRC_GetDigest(void* context, uint8_t* out, uint64_t outLength) {
  core::CheckHandle(context, kCRCClassId);
  core::CheckPointer(out);
  const uint32_t crc = static_cast<CRCHandle*>(context)->crc;
  for (uint64_t i = 0; i < 4 && i < outLength; ++i) out[i] = static_cast<uint8_t>(crc >> (24 - 8 * i));
  return true;
}

// ---- MD5 ----

struct MD5Handle {
  ClassStruct header;
  EVP_MD_CTX* ctx;  // none after GetDigest until Reset
};

EVP_MD_CTX* StartContext(uint64_t digestSize) {
  const EVP_MD* md = FetchDigest(digestSize);
  if (!md) return nullptr;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  if (ctx && EVP_DigestInit_ex2(ctx, md, nullptr) != 1) {
    EVP_MD_CTX_free(ctx);
    ctx = nullptr;
  }
  return ctx;
}

bool MD5_DeleteInt(void** variable) {
  auto* self = static_cast<MD5Handle*>(*variable);
  core::CheckHandle(self, kMD5ClassId);
  EVP_MD_CTX_free(self->ctx);
  core::DeleteHandle(self);
  *variable = nullptr;
  return true;
}

void* MD5_Create() {
  auto* self = core::NewHandle<MD5Handle>();
  self->header.Init(kMD5ClassId, MD5_DeleteInt);
  self->ctx = StartContext(16);
  return self;
}

bool MD5_Delete(void** context) {
  core::CheckPointer(context);
  Class_Release(context);
  return true;
}

bool MD5_Reset(void* context) {
  core::CheckHandle(context, kMD5ClassId);
  auto* self = static_cast<MD5Handle*>(context);
  EVP_MD_CTX_free(self->ctx);
  self->ctx = StartContext(16);
  return self->ctx != nullptr;
}

bool MD5_Process(void* context, const void* data, uint64_t length) {
  core::CheckHandle(context, kMD5ClassId);
  auto* self = static_cast<MD5Handle*>(context);
  if (!self->ctx) return false;
  if (length == 0) return true;
  core::CheckPointer(data);
  return EVP_DigestUpdate(self->ctx, data, length) == 1;
}

bool MD5_GetDigest(void* context, uint8_t* out, uint64_t outLength) {
  core::CheckHandle(context, kMD5ClassId);
  core::CheckPointer(out);
  auto* self = static_cast<MD5Handle*>(context);
  if (outLength < 16 || !self->ctx) return false;
  const bool ok = EVP_DigestFinal_ex(self->ctx, out, nullptr) == 1;
  EVP_MD_CTX_free(self->ctx);
  self->ctx = nullptr;
  return ok;
}

// ---- SHA family ----

struct SHAContext {
  uint32_t tag;
  EVP_MD_CTX* ctx;
  uint64_t digest_size;  // 0 until a variant is selected
  bool started;          // false after GetDigest until Reset
};

void* SHA_Create() {
  auto* self = core::NewHandle<SHAContext>();
  self->tag = kSHATag;
  self->ctx = EVP_MD_CTX_new();
  return self;
}

bool SHA_Delete(void** context) {
  core::CheckPointer(context);
  auto* self = static_cast<SHAContext*>(*context);
  core::CheckClassId(self, kSHATag);
  EVP_MD_CTX_free(self->ctx);
  core::DeleteHandle(self);
  *context = nullptr;
  return true;
}

bool SHA_Begin(SHAContext* self) {
  const EVP_MD* md = FetchDigest(self->digest_size);
  self->started = self->ctx && md && EVP_DigestInit_ex2(self->ctx, md, nullptr) == 1;
  return self->started;
}

bool SHA_SetHashSize(void* context, uint64_t digestSize) {
  core::CheckClassId(context, kSHATag);
  if (digestSize != 20 && digestSize != 32 && digestSize != 48 && digestSize != 64)
    Debug_AbortInt(__FILE__, __LINE__, "Invalid SHA hash size");
  auto* self = static_cast<SHAContext*>(context);
  self->digest_size = digestSize;
  return SHA_Begin(self);
}

bool SHA_Reset(void* context) {
  core::CheckClassId(context, kSHATag);
  auto* self = static_cast<SHAContext*>(context);
  if (self->digest_size == 0) return false;
  return SHA_Begin(self);
}

bool SHA_Process(void* context, const void* data, uint64_t length) {
  core::CheckClassId(context, kSHATag);
  auto* self = static_cast<SHAContext*>(context);
  if (length > INT32_MAX || !self->started) return false;
  if (length == 0) return true;
  core::CheckPointer(data);
  return EVP_DigestUpdate(self->ctx, data, length) == 1;
}

bool SHA_GetDigest(void* context, uint8_t* out, uint64_t outLength) {
  core::CheckClassId(context, kSHATag);
  core::CheckPointer(out);
  auto* self = static_cast<SHAContext*>(context);
  if (!self->started || outLength < self->digest_size) return false;
  self->started = false;
  return EVP_DigestFinal_ex(self->ctx, out, nullptr) == 1;
}

// ---- Hash handle ----

struct HashHandle {
  ClassStruct header;
  void* context;
  const HashInterface* hash_interface;
};

bool Hash_DeleteInt(void** variable) {
  auto* self = static_cast<HashHandle*>(*variable);
  core::CheckHandle(self, kHashClassId);
  if (self->context) self->hash_interface->Delete(&self->context);
  core::DeleteHandle(self);
  *variable = nullptr;
  return true;
}

HashHandle* CheckHash(void* hash, const std::source_location& where = std::source_location::current()) {
  core::CheckHandle(hash, kHashClassId, where);
  return static_cast<HashHandle*>(hash);
}

void CheckTable(const HashInterface* hash_interface) {
  core::CheckPointer(hash_interface->name);
  core::CheckPointer(reinterpret_cast<const void*>(hash_interface->Create));
  core::CheckPointer(reinterpret_cast<const void*>(hash_interface->Delete));
  core::CheckPointer(reinterpret_cast<const void*>(hash_interface->Reset));
  core::CheckPointer(reinterpret_cast<const void*>(hash_interface->Process));
  core::CheckPointer(reinterpret_cast<const void*>(hash_interface->GetDigest));
  core::Assert(hash_interface->kDigestSize != 0, "hash_interface->kDigestSize != 0",
               "%s: DigestSize must not be zero", "Hash_SetInterface");
}

void* CreateContext(const HashInterface* hash_interface) {
  void* context = hash_interface->Create();
  if (context && hash_interface->SetHashSize) hash_interface->SetHashSize(context, hash_interface->kDigestSize);
  return context;
}

const HashInterface* const kNamedInterfaces[] = {&kCRCInterface,    &kMD5Interface,    &kSHA1Interface,
                                                 &kSHA256Interface, &kSHA384Interface, &kSHA512Interface};

const HashInterface* FindByName(std::string_view name) {
  for (const HashInterface* table : kNamedInterfaces)
    if (core::StringCaseEqualTo{}(name, table->name)) return table;
  return nullptr;
}

}  // namespace

const HashInterface kCRCInterface = {"CRC",       4,           CRC_Create,     CRC_Delete, nullptr,
                                     CRC_Reset,   CRC_Process, CRC_GetDigest};
const HashInterface kMD5Interface = {"MD5",       16,          MD5_Create,     MD5_Delete, nullptr,
                                     MD5_Reset,   MD5_Process, MD5_GetDigest};
const HashInterface kSHA1Interface = {"SHA1",    20,          SHA_Create,    SHA_Delete, SHA_SetHashSize,
                                      SHA_Reset, SHA_Process, SHA_GetDigest};
const HashInterface kSHA256Interface = {"SHA256",  32,          SHA_Create,    SHA_Delete, SHA_SetHashSize,
                                        SHA_Reset, SHA_Process, SHA_GetDigest};
const HashInterface kSHA384Interface = {"SHA384",  48,          SHA_Create,    SHA_Delete, SHA_SetHashSize,
                                        SHA_Reset, SHA_Process, SHA_GetDigest};
const HashInterface kSHA512Interface = {"SHA512",  64,          SHA_Create,    SHA_Delete, SHA_SetHashSize,
                                        SHA_Reset, SHA_Process, SHA_GetDigest};

const HashInterface* const kKnownHashInterfaces[4] = {&kSHA1Interface, &kSHA256Interface, &kSHA384Interface,
                                                      &kSHA512Interface};

void* Hash_Create() {
  auto* self = core::NewHandle<HashHandle>();
  self->header.Init(kHashClassId, Hash_DeleteInt);
  return self;
}

bool Hash_SetInterface(void* hash, const HashInterface* hashInterface) {
  HashHandle* self = CheckHash(hash);
  if (hashInterface == self->hash_interface) {
    if (hashInterface && self->context) hashInterface->Reset(self->context);
    return true;
  }
  if (self->context) self->hash_interface->Delete(&self->context);
  self->context = nullptr;
  self->hash_interface = hashInterface;
  if (!hashInterface) return true;
  CheckTable(hashInterface);
  self->context = CreateContext(hashInterface);
  return true;
}

bool Hash_GetInterface(void* hash, const HashInterface** hashInterface) {
  HashHandle* self = CheckHash(hash);
  core::CheckPointer(hashInterface);
  *hashInterface = self->hash_interface;
  return true;
}

uint64_t Hash_GetDigestSize(void* hash) {
  HashHandle* self = CheckHash(hash);
  return self->hash_interface ? self->hash_interface->kDigestSize : 0;
}

bool Hash_Reset(void* hash) {
  HashHandle* self = CheckHash(hash);
  if (!self->hash_interface || !self->context) return false;
  return self->hash_interface->Reset(self->context);
}

bool Hash_Process(void* hash, const void* data, uint64_t length) {
  HashHandle* self = CheckHash(hash);
  if (length != 0) core::CheckPointer(data);
  if (!self->hash_interface || !self->context) return false;
  return self->hash_interface->Process(self->context, data ? data : "", length);
}

bool Hash_GetDigest(void* hash, uint8_t* out, uint64_t outLength) {
  HashHandle* self = CheckHash(hash);
  core::CheckPointer(out);
  if (!self->hash_interface || !self->context) return false;
  return self->hash_interface->GetDigest(self->context, out, outLength);
}

std::string Hash_GetString(void* hash) {
  HashHandle* self = CheckHash(hash);
  const HashInterface* hash_interface = self->hash_interface;
  if (!hash_interface || !self->context) return {};
  core::Assert(HASH_MAXSIZE >= hash_interface->kDigestSize, "HASH_MAXSIZE >= hash_interface->kDigestSize",
               "Max hash digest size is too small");
  uint8_t digest[HASH_MAXSIZE];
  if (!hash_interface->GetDigest(self->context, digest, sizeof(digest))) return {};
  return core::Hex::Encode({digest, static_cast<size_t>(hash_interface->kDigestSize)}, true);
}

bool Hash_Delete(void** hash) {
  core::CheckPointer(hash);
  CheckHash(*hash);
  return Class_Release(hash) == 0;
}

bool Hash_QuickDigest(const HashInterface* hashInterface, const void* data, uint64_t length, uint8_t* out,
                      uint64_t outLength) {
  core::CheckPointer(data);
  core::CheckPointer(out);
  core::CheckPointer(hashInterface);
  core::CheckPointer(reinterpret_cast<const void*>(hashInterface->Process));
  core::CheckPointer(reinterpret_cast<const void*>(hashInterface->GetDigest));
  void* context = CreateContext(hashInterface);
  if (!context) return false;
  const bool ok = hashInterface->Process(context, data, length) && hashInterface->GetDigest(context, out, outLength);
  hashInterface->Delete(&context);
  return ok;
}

std::string Hash_QuickString(const HashInterface* hashInterface, const void* data, uint64_t length,
                             size_t maxCharacters) {
  if (length != 0) core::CheckPointer(data);
  core::CheckPointer(hashInterface);
  core::CheckPointer(reinterpret_cast<const void*>(hashInterface->Create));
  core::CheckPointer(reinterpret_cast<const void*>(hashInterface->Delete));
  core::CheckPointer(reinterpret_cast<const void*>(hashInterface->GetDigest));
  core::CheckPointer(reinterpret_cast<const void*>(hashInterface->Process));
  void* context = CreateContext(hashInterface);
  if (!context) return {};
  std::string text;
  uint8_t digest[HASH_MAXSIZE];
  // The whole length reaches the table: a length it cannot take fails
  // instead of being cut to a digest of fewer bytes.
  if (hashInterface->Process(context, data ? data : "", length)) {
    core::Assert(HASH_MAXSIZE >= hashInterface->kDigestSize, "HASH_MAXSIZE >= hash_interface->kDigestSize",
                 "Max hash digest size is too small");
    if (hashInterface->GetDigest(context, digest, sizeof(digest)))
      text = core::Hex::Encode({digest, static_cast<size_t>(hashInterface->kDigestSize)}, true, maxCharacters);
  }
  hashInterface->Delete(&context);
  return text;
}

uint32_t CRC_Update(uint32_t crc, const void* data, size_t length) {
  core::CheckPointer(data);
  return static_cast<uint32_t>(crc32_z(crc, static_cast<const Bytef*>(data), length));
}

const HashInterface* Hash_InterfaceFromName(std::string_view name) {
  const HashInterface* table = FindByName(name);
  if (!table) core::LogError("Unsupported hash algorithm %.*s", static_cast<int>(name.size()), name.data());
  return table;
}

const HashInterface* Hash_InterfaceFromOid(std::string_view oid) {
  struct Row {
    const char* oid;
    const HashInterface* table;
  };
  static const Row kRows[] = {
      {"1.3.14.3.2.3", &kMD5Interface},
      {"1.2.840.113549.2.5", &kMD5Interface},
      {"1.2.840.113549.1.1.4", &kMD5Interface},
      {"1.3.14.3.2.26", &kSHA1Interface},
      {"1.3.14.3.2.29", &kSHA1Interface},
      {"1.2.840.10040.4.3", &kSHA1Interface},
      {"1.2.840.10045.4.1", &kSHA1Interface},
      {"1.2.840.113549.1.1.5", &kSHA1Interface},
      {"2.16.840.1.101.3.4.2.1", &kSHA256Interface},
      {"1.2.840.10045.4.3.2", &kSHA256Interface},
      {"1.2.840.113549.1.1.11", &kSHA256Interface},
      {"2.16.840.1.101.3.4.2.2", &kSHA384Interface},
      {"1.2.840.10045.4.3.3", &kSHA384Interface},
      {"1.2.840.113549.1.1.12", &kSHA384Interface},
      {"2.16.840.1.101.3.4.2.3", &kSHA512Interface},
      {"1.2.840.10045.4.3.4", &kSHA512Interface},
      {"1.2.840.113549.1.1.13", &kSHA512Interface},
      {"1.3.6.1.4.1.11591.14.1", &kCRCInterface},
  };
  for (const Row& row : kRows)
    if (oid == row.oid) return row.table;
  core::LogError("Unsupported hash algorithm %.*s", static_cast<int>(oid.size()), oid.data());
  return nullptr;
}

const HashInterface* Hash_InterfaceFromDigestSize(size_t size) {
  for (const HashInterface* table : kNamedInterfaces)
    if (table->kDigestSize == size) return table;
  core::LogError("Unsupported hash digest size %zd", static_cast<ssize_t>(size));
  return nullptr;
}

bool Hash_ExpandKey(const char* key, const char* args, std::ostream& out) {
  if (!key) return false;
  std::string_view text = args ? args : "";
  // Every macro key passes through here, so the key itself is matched
  // without the lookup's error line.
  const HashInterface* table = FindByName(key);
  if (!table) {
    if (!core::StringCaseEqualTo{}(key, "hash")) return false;
    const size_t comma = text.find(',');
    if (comma == std::string_view::npos) return false;
    table = Hash_InterfaceFromName(text.substr(0, comma));
    if (!table) return false;
    text.remove_prefix(comma + 1);
  }
  const std::string digest = Hash_QuickString(table, text.data(), text.size());
  out << digest;
  return !digest.empty();
}
