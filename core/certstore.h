#pragma once
// Certificate stores: every trust decision asks one through the
// reference-counted callback table CertStoreInterface (is this certificate
// trusted, which trusted key verifies this JWS header, what is the store's
// raw key). The kinds here are Null (no opinion), Platform (the system's
// trust store, for TLS servers), Key (one raw key) and List (members asked
// newest first); CertStoreTable names stores for configuration.
//
// A store without an opinion answers false with distrusted false; distrusted
// true is an explicit refusal and ends a list walk. With security off
// (Authenticate_Enabled) the trust questions answer true without asking.

#include <cstddef>
#include <cstdint>
#include <optional>

#include "core/callback.h"

constexpr uint32_t kCertStoreInterfaceTag = 0x3c9e052b;
constexpr uint32_t kCertStoreNullClassId = 0xdd07624b;
constexpr uint32_t kCertStorePlatformClassId = 0xffb0c947;
constexpr uint32_t kCertStoreKeyClassId = 0x3f1c0a15;
constexpr uint32_t kCertStoreListClassId = 0x62acf23d;
constexpr uint32_t kCertStoreTableTag = 0x10c29036;

struct CertStoreInterface;

// Every slot's user context is the store object itself.
using CertStoreAddRefFunction = CertStoreInterface* (*)(CertStoreInterface* interface, void* user);
using CertStoreReleaseFunction = int32_t (*)(CertStoreInterface** interface, void* user);
using CertStoreGetKeyFunction = bool (*)(CertStoreInterface* interface, void* user, const uint8_t** key,
                                         int32_t* keyLength);
// certificate: an X509 handle.
using CertStoreX509IsTrustedFunction = bool (*)(CertStoreInterface* interface, void* user, void* certificate,
                                                bool* distrusted);
// header: a Dictionary; *key: an asymmetric-key handle with a reference for the caller.
using CertStoreX509IsTrustedJWSFunction = bool (*)(CertStoreInterface* interface, void* user, void* header,
                                                   void** key, bool* distrusted);

// Embedded in every store object; its address is the interface handle.
struct CertStoreInterface {
  uint32_t tag = kCertStoreInterfaceTag;
  CallbackBase add_ref{};
  CallbackBase release{};
  CallbackBase get_key{};
  CallbackBase x509_is_trusted{};
  CallbackBase x509_is_trusted_jws{};
};

CertStoreInterface* CertStoreInterface_AddRef(CertStoreInterface* interface);
int32_t CertStoreInterface_Release(CertStoreInterface** interface);
// The key bytes stay owned by the store.
bool CertStoreInterface_GetKey(CertStoreInterface* interface, const uint8_t** key, int32_t* keyLength);
bool CertStoreInterface_X509IsTrusted(CertStoreInterface* interface, void* certificate, bool* distrusted);
bool CertStoreInterface_X509IsTrustedJWS(CertStoreInterface* interface, void* header, void** key, bool* distrusted);

// Each slot is set once.
bool CertStoreInterface_SetAddRefCallback(CertStoreInterface* interface, void* user, CertStoreAddRefFunction f);
bool CertStoreInterface_SetReleaseCallback(CertStoreInterface* interface, void* user, CertStoreReleaseFunction f);
bool CertStoreInterface_SetGetKeyCallback(CertStoreInterface* interface, void* user, CertStoreGetKeyFunction f);
bool CertStoreInterface_SetX509IsTrustedCallback(CertStoreInterface* interface, void* user,
                                                 CertStoreX509IsTrustedFunction f);
bool CertStoreInterface_SetX509IsTrustedJWSCallback(CertStoreInterface* interface, void* user,
                                                    CertStoreX509IsTrustedJWSFunction f);

// Stores, each made with one reference. The interface getters add one.
void* CertStoreNull_Create();
void* CertStorePlatform_Create();
void* CertStoreKey_Create();
void* CertStoreList_Create();
CertStoreInterface* CertStoreNull_GetInterfaceHandle(void* store);
CertStoreInterface* CertStorePlatform_GetInterfaceHandle(void* store);
CertStoreInterface* CertStoreKey_GetInterfaceHandle(void* store);
CertStoreInterface* CertStoreList_GetInterfaceHandle(void* store);
int32_t CertStoreNull_Release(void** store);
int32_t CertStorePlatform_Release(void** store);
int32_t CertStoreList_Release(void** store);

// Base64, decoded leniently, becomes the key; true when it is not empty.
bool CertStoreKey_Decode(void* store, const char* text);

// Puts the member at the front (asked first). Refuses, with false, a list
// that would then contain itself, directly or through member lists.
bool CertStoreList_Add(void* list, CertStoreInterface* interface);
bool CertStoreList_Reset(void* list);

// Names (case-sensitive) to stores; owned by one owner and deleted explicitly.
struct CertStoreTable;
CertStoreTable* CertStoreTable_Create();
void CertStoreTable_Delete(CertStoreTable* table);
// False, changing nothing, when the name is taken. The flag is kept with
// the entry; nothing reads it.
bool CertStoreTable_Add(CertStoreTable* table, const char* name, bool flag, CertStoreInterface* interface);
// The named interface with a reference added, or null.
CertStoreInterface* CertStoreTable_GetInterfaceHandle(CertStoreTable* table, const char* name);

namespace core {
namespace internal {

struct ScopedCertStoreTraits {
  static void Free(CertStoreInterface* interface) { CertStoreInterface_Release(&interface); }
};

// While one is open on a thread, the Platform store trusts nothing there:
// the system store vouches for TLS servers, not for code signers. Scopes nest.
class CodeSignatureScope {
 public:
  CodeSignatureScope();
  ~CodeSignatureScope();
  CodeSignatureScope(const CodeSignatureScope&) = delete;
  CodeSignatureScope& operator=(const CodeSignatureScope&) = delete;
  static bool IsOpen();
};

// While one is open on a thread, the Platform store answers there with
// OpenSSL's verdict on the TLS server being checked, which judged the
// server's whole chain against the system store: it trusts that chain's
// leaf when the verdict was yes, and nothing else. Scopes nest.
class ServerVerdictScope {
 public:
  // leaf: an X509 handle that outlives the scope.
  ServerVerdictScope(void* leaf, bool verified);
  ~ServerVerdictScope();
  ServerVerdictScope(const ServerVerdictScope&) = delete;
  ServerVerdictScope& operator=(const ServerVerdictScope&) = delete;

  // The open scope's answer for the certificate; nullopt without a scope.
  static std::optional<bool> Answer(void* certificate);

 private:
  void* leaf_;
  bool verified_;
  ServerVerdictScope* outer_;
};

}  // namespace internal
}  // namespace core
