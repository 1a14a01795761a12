/*
 * Answers trust questions from a JSON Web Key set held as a dictionary. The interface slots turn a
 * certificate or a JWS header into texts to look up (key ids or base64url thumbprints), FindMember
 * searches the set for them, and LoadKey builds a key handle from the member found. Queries hold
 * the mutex shared for as long as they use a member, since members belong to the set; a refill
 * prepares its copy first and locks exclusively just for the swap. The interface is embedded in
 * the store, so a reference to either keeps both alive.
 */
#include "core/certstorejwks.h"

#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "core/asymmetric.h"
#include "core/bigint.h"
#include "core/certstore.h"
#include "core/class.h"
#include "core/dictionary.h"
#include "core/encoding.h"
#include "core/hash.h"
#include "core/jws.h"
#include "core/memory.h"
#include "core/x509.h"

namespace {

struct JWKSStore {
  ClassStruct header;
  CertStoreInterface interface;
  std::shared_mutex mutex;  // guards set: queries share it, a refill swaps the set
  void* set;
};

JWKSStore* Check(void* store, const std::source_location& where = std::source_location::current()) {
  core::CheckHandle(store, kCertStoreJWKSClassId, where);
  return static_cast<JWKSStore*>(store);
}

bool CertStoreJWKS_DeleteInt(void** variable) {
  auto* self = static_cast<JWKSStore*>(*variable);
  Dictionary_Release(&self->set);
  core::DeleteHandle(self);
  *variable = nullptr;
  return true;
}

// Base64url is the form "x5t" and "x5t#S256" have in a key set, so the results compare directly. A
// failed digest gives an empty string, which FindMember refuses to look up.
std::string Thumbprint(void* certificate, const HashInterface* hash) {
  uint8_t digest[HASH_MAXSIZE];
  if (!X509_Thumbprint(certificate, hash, digest, sizeof(digest))) return {};
  return core::Base64::UrlEncode(std::span<const unsigned char>(digest, hash->kDigestSize));
}

// The first signing key of the set for the algorithm whose text property
// equals value.
void* FindMember(void* set, int algorithm, const char* property, std::string_view value) {
  // Without this test a failed thumbprint or an empty "kid" would match a member whose property is
  // an empty string.
  if (value.empty()) return nullptr;
  void* keys = nullptr;
  if (!Dictionary_GetListByKey(Dictionary_SkipRoot(set), "keys", &keys)) return nullptr;
  void* item = nullptr;
  for (bool more = Dictionary_ItemGetFirst(keys, &item); more; more = Dictionary_ItemGetNext(keys, item, &item)) {
    void* member = nullptr;
    if (Dictionary_ItemGetType(keys, item) != core::dictionary_kind::kDictionary ||
        !Dictionary_ItemGetDictionaryHandle(keys, item, &member)) {
      continue;
    }
    const char* use = nullptr;
    const char* text = nullptr;
    int length = 0;
    int memberAlgorithm = 0;
    // Both tests keep a key to its declared purpose: a header that says ES256 cannot pick up an
    // RS256 member by quoting its "kid".
    if (!Dictionary_GetStringPtrByKey(member, "use", &use) || std::string_view(use) != "sig") continue;
    if (!JWS_HeaderGetAlgorithm(member, &memberAlgorithm) || memberAlgorithm != algorithm) continue;
    // Just a JSON string counts: a member with the number 7 as "kid" does not match the text "7".
    int kind = 0;
    if (!Dictionary_GetTypeByKey(member, property, &kind) || kind != core::dictionary_kind::kString ||
        !Dictionary_GetBufferPtrByKey(member, property, &text, &length)) {
      continue;
    }
    // The member is borrowed from the set, so callers may use it only while they hold the mutex.
    if (std::string_view(text, static_cast<size_t>(length)) == value) return member;
  }
  return nullptr;
}

bool ImportMember(void* member, const char* name, BigInt* value) {
  const char* text = nullptr;
  if (!Dictionary_GetStringPtrByKey(member, name, &text)) return false;
  const std::vector<unsigned char> bytes = core::Base64::UrlDecode(text);
  return !bytes.empty() && BigInt_ImportBinary(value, bytes.data(), bytes.size());
}

// A new key handle holding the member's public key; null when it does not
// load (the key layers refuse zero, oversized and off-curve values before
// any arithmetic).
void* LoadKey(void* member, int algorithm) {
  void* key = CryptAsymmetric_Create();
  bool ok = false;
  BigInt first, second;
  // The order of the pair depends on the kind: x then y for a curve point, e then n for RSA.
  if (JWS_IsES(algorithm)) {
    ok = CryptAsymmetric_ResetInterface(key, &kECDSAInterface) &&
         CryptAsymmetric_InitParams(key, JWS_TranslateAlgorithmOid(algorithm)) &&
         ImportMember(member, "x", &first) && ImportMember(member, "y", &second);
  } else {
    ok = CryptAsymmetric_ResetInterface(key, &kRSAInterface) && ImportMember(member, "e", &first) &&
         ImportMember(member, "n", &second);
  }
  if (!ok || !CryptAsymmetric_SetPublicKeyPair(key, &first, &second)) CryptAsymmetric_Release(&key);
  return key;
}

bool IsTrusted(CertStoreInterface*, void* user, void* certificate, bool* distrusted) {
  auto* self = static_cast<JWKSStore*>(user);
  *distrusted = false;
  const HashInterface* hash = nullptr;
  if (!X509_GetHashInterface(certificate, &hash)) return false;
  // The signature digest picks the algorithm a member must have: a certificate signed with SHA-256
  // is looked up among the RS256 members. A digest without an RS algorithm leaves the store
  // without an opinion.
  const int algorithm = JWS_GetAlgorithmRS(hash);
  if (algorithm == jws_algorithm::kUnknown) return false;
  // Hashed before locking, so a waiting refill is not held up by it.
  const std::string sha256 = Thumbprint(certificate, &kSHA256Interface);
  const std::string sha1 = Thumbprint(certificate, &kSHA1Interface);
  std::shared_lock lock(self->mutex);
  return FindMember(self->set, algorithm, "x5t#S256", sha256) || FindMember(self->set, algorithm, "x5t", sha1);
}

bool IsTrustedJWS(CertStoreInterface*, void* user, void* header, void** key, bool* distrusted) {
  auto* self = static_cast<JWKSStore*>(user);
  *distrusted = false;
  *key = nullptr;
  int algorithm = 0;
  if (!JWS_HeaderGetAlgorithm(header, &algorithm)) return false;
  // The HMAC algorithms have no public key.
  if (!JWS_IsRS(algorithm) && !JWS_IsES(algorithm)) return false;
  struct Lookup {
    const char* property;
    std::string value;
  };
  // Tried in this order: the texts the header gives, then the thumbprints computed from its "x5c".
  // The header just selects a member; the key itself comes from the set.
  std::vector<Lookup> lookups;
  for (const char* property : {"kid", "x5t#S256", "x5t"}) {
    const char* text = nullptr;
    if (Dictionary_GetStringPtrByKey(header, property, &text)) lookups.push_back({property, text});
  }
  if (Dictionary_ContainsKey(header, "x5c")) {
    lookups.push_back({"x5t#S256", JWS_HeaderBase64ThumbprintFromX5C(header, &kSHA256Interface)});
    lookups.push_back({"x5t", JWS_HeaderBase64ThumbprintFromX5C(header, &kSHA1Interface)});
  }
  std::shared_lock lock(self->mutex);
  for (const Lookup& lookup : lookups) {
    void* member = FindMember(self->set, algorithm, lookup.property, lookup.value);
    if (!member) continue;
    // Still under the lock, because LoadKey reads the member. One that does not load is passed
    // over, and the next lookup may find another.
    if (void* loaded = LoadKey(member, algorithm)) {
      *key = loaded;
      return true;
    }
  }
  return false;
}

}  // namespace

void* CertStoreJWKS_Create() {
  auto* self = core::NewHandle<JWKSStore>();
  self->header.Init(kCertStoreJWKSClassId, CertStoreJWKS_DeleteInt);
  self->set = Dictionary_Create();
  CertStoreInterface* i = &self->interface;
  CertStoreInterface_SetAddRefCallback(i, self, [](CertStoreInterface* interface, void* user) {
    Class_AddRef(user);
    return interface;
  });
  // user is a local copy of the store pointer, so Class_Release can be given its address without
  // touching the slot.
  CertStoreInterface_SetReleaseCallback(i, self, [](CertStoreInterface** interface, void* user) {
    *interface = nullptr;
    return Class_Release(&user);
  });
  CertStoreInterface_SetX509IsTrustedCallback(i, self, IsTrusted);
  CertStoreInterface_SetX509IsTrustedJWSCallback(i, self, IsTrustedJWS);
  return self;
}

bool CertStoreJWKS_SetJWKSHandle(void* store, void* dictionary) {
  JWKSStore* self = Check(store);
  void* copy = Dictionary_Create();
  Dictionary_Sync(copy, dictionary, nullptr, nullptr);
  {
    std::unique_lock lock(self->mutex);
    // copy now holds the old set. No query can still be reading it, since the exclusive lock
    // waited for them, and keys handed out earlier are separate handles, so it can be released
    // after unlocking.
    std::swap(self->set, copy);
  }
  Dictionary_Release(&copy);
  return true;
}

CertStoreInterface* CertStoreJWKS_GetInterfaceHandle(void* store) {
  JWKSStore* self = Check(store);
  // A caller that holds both the store and its interface owes one release for each.
  Class_AddRef(self);
  return &self->interface;
}

int32_t CertStoreJWKS_Release(void** store) {
  core::CheckPointer(store);
  Check(*store);
  return Class_Release(store);
}
