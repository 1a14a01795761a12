#include "core/certstore.h"

#include <cstring>
#include <deque>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/authenticateflag.h"
#include "core/class.h"
#include "core/debug.h"
#include "core/encoding.h"
#include "core/log.h"
#include "core/memory.h"
#include "core/trust.h"
#include "core/x509.h"

namespace {

thread_local int t_code_signature_depth = 0;
thread_local core::internal::ServerVerdictScope* t_server_verdict = nullptr;

CertStoreInterface* Check(CertStoreInterface* interface,
                          const std::source_location& where = std::source_location::current()) {
  core::CheckClassId(interface, kCertStoreInterfaceTag, where);
  return interface;
}

template <typename F>
F Slot(const CallbackBase& slot, void** user) {
  void* function = nullptr;
  if (!CallbackBase_GetReal(&slot, user, &function)) return nullptr;
  return reinterpret_cast<F>(function);
}

// A slot that must be set: a missing one is a programming error.
template <typename F>
F Required(const CallbackBase& slot, void** user, const std::source_location& where = std::source_location::current()) {
  F f = Slot<F>(slot, user);
  core::CheckPointer(reinterpret_cast<const void*>(f), where);
  return f;
}

void SetOnce(CertStoreInterface* interface, CallbackBase* slot, void* user, void* function,
             const std::source_location& where) {
  Check(interface, where);
  core::CheckPointer(function, where);
  void* u = nullptr;
  void* f = nullptr;
  if (CallbackBase_GetReal(slot, &u, &f))
    Debug_AbortInt(where.file_name(), static_cast<int>(where.line()), "Callback already registered");
  CallbackBase_SetReal(slot, false, user, function);
}

// ---- the store objects ----

// Every store kind here: a class-id header, then the interface.
struct StoreBase {
  ClassStruct header;
  CertStoreInterface interface;
};

CertStoreInterface* StoreAddRef(CertStoreInterface* interface, void* user) {
  Class_AddRef(user);
  return interface;
}

int32_t StoreRelease(CertStoreInterface** interface, void* user) {
  *interface = nullptr;
  return Class_Release(&user);
}

bool NoOpinion(CertStoreInterface*, void*, void*, bool* distrusted) {
  *distrusted = false;
  return false;
}

bool NoOpinionJWS(CertStoreInterface*, void*, void*, void** key, bool* distrusted) {
  *key = nullptr;
  *distrusted = false;
  return false;
}

template <typename T>
T* NewStore(uint32_t classId, ClassDeleteCallback deleter) {
  T* self = core::NewHandle<T>();
  self->header.Init(classId, deleter);
  CertStoreInterface* i = &self->interface;
  CertStoreInterface_SetAddRefCallback(i, self, StoreAddRef);
  CertStoreInterface_SetReleaseCallback(i, self, StoreRelease);
  return self;
}

template <typename T>
bool DeleteStore(void** variable) {
  core::DeleteHandle(static_cast<T*>(*variable));
  *variable = nullptr;
  return true;
}

template <typename T>
T* Store(void* store, uint32_t classId, const std::source_location& where = std::source_location::current()) {
  core::CheckHandle(store, classId, where);
  return static_cast<T*>(store);
}

template <typename T>
CertStoreInterface* InterfaceOf(void* store, uint32_t classId,
                                const std::source_location& where = std::source_location::current()) {
  T* self = Store<T>(store, classId, where);
  Class_AddRef(self);
  return &self->interface;
}

int32_t ReleaseStore(void** store, uint32_t classId,
                     const std::source_location& where = std::source_location::current()) {
  core::CheckPointer(store, where);
  core::CheckHandle(*store, classId, where);
  return Class_Release(store);
}

struct NullStore : StoreBase {};
struct PlatformStore : StoreBase {};

struct KeyStore : StoreBase {
  std::vector<uint8_t> key;
};

struct ListStore : StoreBase {
  std::deque<CertStoreInterface*> members;
  std::shared_mutex mutex;
};

bool PlatformIsTrusted(CertStoreInterface*, void*, void* certificate, bool* distrusted) {
  *distrusted = false;
  if (core::internal::CodeSignatureScope::IsOpen()) return false;
  if (const std::optional<bool> answer = core::internal::ServerVerdictScope::Answer(certificate)) return *answer;
  const uint8_t* der = nullptr;
  size_t length = 0;
  X509_GetASN1(certificate, &der, &length);
  return Platform_AuthenticateCertificate(der, length, true, distrusted);
}

bool KeyGetKey(CertStoreInterface*, void* user, const uint8_t** key, int32_t* keyLength) {
  auto* self = static_cast<KeyStore*>(user);
  if (self->key.empty()) return false;
  *key = self->key.data();
  *keyLength = static_cast<int32_t>(self->key.size());
  return true;
}

bool ListIsTrusted(CertStoreInterface*, void* user, void* certificate, bool* distrusted) {
  auto* self = static_cast<ListStore*>(user);
  std::shared_lock lock(self->mutex);
  *distrusted = false;
  bool answer = false;
  for (CertStoreInterface* member : self->members) {
    answer = CertStoreInterface_X509IsTrusted(member, certificate, distrusted);
    if (answer || *distrusted) break;
  }
  return answer;
}

bool ListIsTrustedJWS(CertStoreInterface*, void* user, void* header, void** key, bool* distrusted) {
  auto* self = static_cast<ListStore*>(user);
  std::shared_lock lock(self->mutex);
  *distrusted = false;
  *key = nullptr;
  bool answer = false;
  for (CertStoreInterface* member : self->members) {
    answer = CertStoreInterface_X509IsTrustedJWS(member, header, key, distrusted);
    if (answer || *distrusted) break;
  }
  return answer;
}

bool DeleteList(void** variable) {
  auto* self = static_cast<ListStore*>(*variable);
  for (CertStoreInterface* member : self->members) CertStoreInterface_Release(&member);
  self->members.clear();
  return DeleteStore<ListStore>(variable);
}

// The list behind an interface, when it is one of ours.
ListStore* AsList(CertStoreInterface* interface) {
  void* user = nullptr;
  const auto f = Slot<CertStoreX509IsTrustedFunction>(interface->x509_is_trusted, &user);
  return f == ListIsTrusted ? static_cast<ListStore*>(user) : nullptr;
}

// Whether the store behind interface is target or holds it at any depth.
// Additions are serialised, so the member graph has no cycle while it is walked.
bool Reaches(CertStoreInterface* interface, const ListStore* target) {
  ListStore* list = AsList(interface);
  if (!list) return false;
  if (list == target) return true;
  std::shared_lock lock(list->mutex);
  for (CertStoreInterface* member : list->members)
    if (Reaches(member, target)) return true;
  return false;
}

std::mutex g_list_add_mutex;

}  // namespace

namespace core::internal {

CodeSignatureScope::CodeSignatureScope() { ++t_code_signature_depth; }
CodeSignatureScope::~CodeSignatureScope() { --t_code_signature_depth; }
bool CodeSignatureScope::IsOpen() { return t_code_signature_depth > 0; }

ServerVerdictScope::ServerVerdictScope(void* leaf, bool verified)
    : leaf_(leaf), verified_(verified), outer_(t_server_verdict) {
  core::CheckPointer(leaf);
  t_server_verdict = this;
}

ServerVerdictScope::~ServerVerdictScope() { t_server_verdict = outer_; }

std::optional<bool> ServerVerdictScope::Answer(void* certificate) {
  const ServerVerdictScope* scope = t_server_verdict;
  if (!scope) return std::nullopt;
  if (!scope->verified_) return false;
  // The same certificate, whichever handle holds it.
  const uint8_t* leaf = nullptr;
  const uint8_t* other = nullptr;
  size_t leafLength = 0, otherLength = 0;
  X509_GetASN1(scope->leaf_, &leaf, &leafLength);
  X509_GetASN1(certificate, &other, &otherLength);
  return leafLength > 0 && leafLength == otherLength && std::memcmp(leaf, other, leafLength) == 0;
}

}  // namespace core::internal

// ---- the interface ----

CertStoreInterface* CertStoreInterface_AddRef(CertStoreInterface* interface) {
  Check(interface);
  void* user = nullptr;
  return Required<CertStoreAddRefFunction>(interface->add_ref, &user)(interface, user);
}

int32_t CertStoreInterface_Release(CertStoreInterface** interface) {
  core::CheckPointer(interface);
  CertStoreInterface* self = Check(*interface);
  void* user = nullptr;
  const auto release = Required<CertStoreReleaseFunction>(self->release, &user);
  const int32_t count = release(interface, user);
  *interface = nullptr;
  return count;
}

bool CertStoreInterface_GetKey(CertStoreInterface* interface, const uint8_t** key, int32_t* keyLength) {
  Check(interface);
  core::CheckPointer(key);
  core::CheckPointer(keyLength);
  void* user = nullptr;
  const auto f = Slot<CertStoreGetKeyFunction>(interface->get_key, &user);
  return f ? f(interface, user, key, keyLength) : false;
}

bool CertStoreInterface_X509IsTrusted(CertStoreInterface* interface, void* certificate, bool* distrusted) {
  Check(interface);
  core::CheckPointer(certificate);
  core::CheckPointer(distrusted);
  void* user = nullptr;
  const auto f = Required<CertStoreX509IsTrustedFunction>(interface->x509_is_trusted, &user);
  if (!Authenticate_Enabled()) {
    *distrusted = false;
    return true;
  }
  return f(interface, user, certificate, distrusted);
}

bool CertStoreInterface_X509IsTrustedJWS(CertStoreInterface* interface, void* header, void** key, bool* distrusted) {
  Check(interface);
  core::CheckPointer(key);
  core::CheckPointer(distrusted);
  void* user = nullptr;
  const auto f = Required<CertStoreX509IsTrustedJWSFunction>(interface->x509_is_trusted_jws, &user);
  if (!Authenticate_Enabled()) {
    *distrusted = false;
    *key = nullptr;
    return true;
  }
  return f(interface, user, header, key, distrusted);
}

bool CertStoreInterface_SetAddRefCallback(CertStoreInterface* interface, void* user, CertStoreAddRefFunction f) {
  SetOnce(interface, &interface->add_ref, user, reinterpret_cast<void*>(f), std::source_location::current());
  return true;
}

bool CertStoreInterface_SetReleaseCallback(CertStoreInterface* interface, void* user, CertStoreReleaseFunction f) {
  SetOnce(interface, &interface->release, user, reinterpret_cast<void*>(f), std::source_location::current());
  return true;
}

bool CertStoreInterface_SetGetKeyCallback(CertStoreInterface* interface, void* user, CertStoreGetKeyFunction f) {
  SetOnce(interface, &interface->get_key, user, reinterpret_cast<void*>(f), std::source_location::current());
  return true;
}

bool CertStoreInterface_SetX509IsTrustedCallback(CertStoreInterface* interface, void* user,
                                                 CertStoreX509IsTrustedFunction f) {
  SetOnce(interface, &interface->x509_is_trusted, user, reinterpret_cast<void*>(f), std::source_location::current());
  return true;
}

bool CertStoreInterface_SetX509IsTrustedJWSCallback(CertStoreInterface* interface, void* user,
                                                    CertStoreX509IsTrustedJWSFunction f) {
  SetOnce(interface, &interface->x509_is_trusted_jws, user, reinterpret_cast<void*>(f),
          std::source_location::current());
  return true;
}

// ---- the stores ----

void* CertStoreNull_Create() {
  auto* self = NewStore<NullStore>(kCertStoreNullClassId, DeleteStore<NullStore>);
  CertStoreInterface_SetX509IsTrustedCallback(&self->interface, self, NoOpinion);
  CertStoreInterface_SetX509IsTrustedJWSCallback(&self->interface, self, NoOpinionJWS);
  return self;
}

void* CertStorePlatform_Create() {
  auto* self = NewStore<PlatformStore>(kCertStorePlatformClassId, DeleteStore<PlatformStore>);
  CertStoreInterface_SetX509IsTrustedCallback(&self->interface, self, PlatformIsTrusted);
  // The system store vouches for TLS servers, not for the signers of documents.
  CertStoreInterface_SetX509IsTrustedJWSCallback(&self->interface, self, NoOpinionJWS);
  return self;
}

void* CertStoreKey_Create() {
  auto* self = NewStore<KeyStore>(kCertStoreKeyClassId, DeleteStore<KeyStore>);
  CertStoreInterface_SetGetKeyCallback(&self->interface, self, KeyGetKey);
  CertStoreInterface_SetX509IsTrustedCallback(&self->interface, self, NoOpinion);
  CertStoreInterface_SetX509IsTrustedJWSCallback(&self->interface, self, NoOpinionJWS);
  return self;
}

void* CertStoreList_Create() {
  auto* self = NewStore<ListStore>(kCertStoreListClassId, DeleteList);
  CertStoreInterface_SetX509IsTrustedCallback(&self->interface, self, ListIsTrusted);
  CertStoreInterface_SetX509IsTrustedJWSCallback(&self->interface, self, ListIsTrustedJWS);
  return self;
}

CertStoreInterface* CertStoreNull_GetInterfaceHandle(void* store) {
  return InterfaceOf<NullStore>(store, kCertStoreNullClassId);
}
CertStoreInterface* CertStorePlatform_GetInterfaceHandle(void* store) {
  return InterfaceOf<PlatformStore>(store, kCertStorePlatformClassId);
}
CertStoreInterface* CertStoreKey_GetInterfaceHandle(void* store) {
  return InterfaceOf<KeyStore>(store, kCertStoreKeyClassId);
}
CertStoreInterface* CertStoreList_GetInterfaceHandle(void* store) {
  return InterfaceOf<ListStore>(store, kCertStoreListClassId);
}

int32_t CertStoreNull_Release(void** store) { return ReleaseStore(store, kCertStoreNullClassId); }
int32_t CertStorePlatform_Release(void** store) { return ReleaseStore(store, kCertStorePlatformClassId); }
int32_t CertStoreList_Release(void** store) { return ReleaseStore(store, kCertStoreListClassId); }

bool CertStoreKey_Decode(void* store, const char* text) {
  auto* self = Store<KeyStore>(store, kCertStoreKeyClassId);
  core::CheckPointer(text);
  const std::vector<unsigned char> bytes = core::Base64::Decode(text, true);
  self->key.assign(bytes.begin(), bytes.end());
  return !self->key.empty();
}

bool CertStoreList_Add(void* list, CertStoreInterface* interface) {
  auto* self = Store<ListStore>(list, kCertStoreListClassId);
  Check(interface);
  std::lock_guard serial(g_list_add_mutex);
  if (Reaches(interface, self)) {
    core::LogError("Certificate store list can not contain itself");
    return false;
  }
  CertStoreInterface_AddRef(interface);
  std::unique_lock lock(self->mutex);
  self->members.push_front(interface);
  return true;
}

bool CertStoreList_Reset(void* list) {
  auto* self = Store<ListStore>(list, kCertStoreListClassId);
  std::deque<CertStoreInterface*> members;
  {
    std::unique_lock lock(self->mutex);
    members.swap(self->members);
  }
  // Released outside the lock: a member's last release may run any code.
  for (CertStoreInterface* member : members) CertStoreInterface_Release(&member);
  return true;
}

// ---- the table ----

struct CertStoreTable {
  uint32_t tag = kCertStoreTableTag;
  struct Entry {
    CertStoreInterface* interface;
    bool flag;
  };
  std::shared_mutex mutex;
  std::unordered_map<std::string, Entry> entries{8};

  CertStoreTable() { entries.max_load_factor(1.0f); }
};

namespace {
CertStoreTable* CheckTable(CertStoreTable* table, const std::source_location& where = std::source_location::current()) {
  core::CheckClassId(table, kCertStoreTableTag, where);
  return table;
}
}  // namespace

CertStoreTable* CertStoreTable_Create() { return core::NewHandle<CertStoreTable>(); }

void CertStoreTable_Delete(CertStoreTable* table) {
  CheckTable(table);
  for (auto& [name, entry] : table->entries) CertStoreInterface_Release(&entry.interface);
  core::DeleteHandle(table);
}

bool CertStoreTable_Add(CertStoreTable* table, const char* name, bool flag, CertStoreInterface* interface) {
  CheckTable(table);
  core::CheckPointer(name);
  Check(interface);
  std::unique_lock lock(table->mutex);
  if (table->entries.contains(name)) return false;
  table->entries.emplace(name, CertStoreTable::Entry{CertStoreInterface_AddRef(interface), flag});
  return true;
}

CertStoreInterface* CertStoreTable_GetInterfaceHandle(CertStoreTable* table, const char* name) {
  CheckTable(table);
  core::CheckPointer(name);
  std::shared_lock lock(table->mutex);
  const auto it = table->entries.find(name);
  return it == table->entries.end() ? nullptr : CertStoreInterface_AddRef(it->second.interface);
}
