// Interop libraries loaded after their signature check, the application's
// certificate-store choices, and the JWS checks offered to scripts.

#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <string_view>
#include <vector>

#include "core/authenticate.h"
#include "core/certstore.h"
#include "core/certstorethumbprint.h"
#include "core/dictionary.h"
#include "core/executable.h"
#include "core/interop.h"
#include "core/json.h"
#include "core/jws.h"
#include "core/log.h"
#include "core/notification.h"
#include "core/str.h"
#include "core/webget.h"
#include "workflow/workflowapp_internal.h"

namespace workflow::app {
namespace {

// Both the load and the unload report end here; `successful` tells the observers which way it
// went. The dictionary belongs to this call and is given up once the notification has fired.
void FireInterop(App& app, const char* notification, bool successful, const char* name, const char* path) {
  void* info = Dictionary_Create();
  Dictionary_SetBooleanByKey(info, "successful", successful);
  Dictionary_SetStringByKey(info, "name", name);
  Dictionary_SetStringByKey(info, "path", path);
  NotificationCenter_Fire("Interop", notification, app.GetInstanceId(), info);
  Dictionary_Release(&info);
}

// Runs twice for a check that completes: once in OnCheckComplete and again in FreeCheck. Setting
// -1 makes the second call do nothing; without it, the same number could by then belong to another
// open file and that one would be closed.
void CloseDescriptor(InteropCheck& check) {
  if (check.descriptor >= 0) close(check.descriptor);
  check.descriptor = -1;
}

// Descriptor 7 becomes "/proc/self/fd/7", which on Linux leads to the file already open, even if
// its old path has since been renamed or replaced. The text is of use only in this process and
// only while the descriptor stays open.
std::string DescriptorPath(int descriptor) { return "/proc/self/fd/" + std::to_string(descriptor); }

// Runs when the signature check ends. An untrusted library is not loaded but is still reported, as
// a "Load" with successful false, so each completed check gives one notification. The check is
// only marked done here: its authenticate object is still running this callback, so
// ProcessInteropChecks frees it on a later pass.
void OnCheckComplete(void* user, void*, bool trusted) {
  core::CheckClassId(user, InteropCheck::kClassId);
  auto& check = *static_cast<InteropCheck*>(user);
  bool loaded = false;
  if (trusted) {
    // The descriptor that was checked is the file that is loaded.
    const std::string from = check.descriptor >= 0 ? DescriptorPath(check.descriptor) : check.path;
    // The second argument gives the library its real path in place of the /proc one;
    // WorkflowApp_UnloadInterop later frees by path.
    loaded = Interop_LoadLibraryAs(from.c_str(), check.path.c_str()) != nullptr;
  }
  // The descriptor has to stay open until the load above is over, since the /proc path depends on
  // it.
  CloseDescriptor(check);
  FireInterop(Get(), "Load", loaded, check.name, check.path.c_str());
  check.done = true;
}

void FreeCheck(InteropCheck& check) {
  AuthenticateAsync_Delete(&check.authenticate);
  CloseDescriptor(check);
}

// A new list of the named stores of the trust table, in order.
CertStoreInterface* StoreListOf(void* names) {
  // Containers and items without a string are skipped, so an empty or unsuitable dictionary gives
  // a list with no members, not null. The caller owns the returned handle and must release it.
  void* list = CertStoreList_Create();
  void* item = nullptr;
  for (bool more = Dictionary_ItemGetFirst(names, &item); more; more = Dictionary_ItemGetNext(names, item, &item)) {
    if (Dictionary_ItemIsContainer(names, item)) continue;
    const auto& name = Dictionary_ItemGetString(names, item);
    if (!name) continue;
    CertStoreInterface* store = core::Authenticate::Get()->GetTableCertStore(*name);
    CertStoreList_Add(list, store);
    // The lookup handed over a reference of its own, which is given back once the list has the
    // store.
    CertStoreInterface_Release(&store);
  }
  CertStoreInterface* handle = CertStoreList_GetInterfaceHandle(list);
  CertStoreList_Release(&list);
  return handle;
}

void Release(CertStoreInterface*& store) {
  if (store) CertStoreInterface_Release(&store);
}

// The field takes over the caller's reference to `store`, which may be null to leave the field
// empty. The old store is released first, so the caller must not pass the field's own pointer
// without an extra reference.
void Replace(CertStoreInterface*& field, CertStoreInterface* store) {
  Release(field);
  field = store;
}

// Only the verdict is wanted: the decoded content goes into a scratch dictionary that is dropped.
// The inner block ends the JSON object before the dictionary it writes to is released.
bool Verify(const char* signature, CertStoreInterface* store) {
  void* scratch = Dictionary_Create();
  bool verified = false;
  {
    core::JSON json(scratch);
    verified = JWS_Decode(&json, nullptr, store, signature, std::string_view(signature).size(), true);
  }
  Dictionary_Release(&scratch);
  return verified;
}

// The named stores of the trust table; an empty text names "app".
std::vector<CertStoreInterface*> NamedStores(const char* stores) {
  std::vector<CertStoreInterface*> found;
  std::string_view names(stores);
  if (StringTrim(names).empty()) {
    found.push_back(core::Authenticate::Get()->GetTableCertStore("app"));
    return found;
  }
  // Each round takes the text up to the next comma, trimmed: "app, keys" looks up "app", then
  // "keys". The last part has no comma, so substr takes the rest and the loop returns. Empty parts
  // are looked up as well: "a,,b" gives three entries.
  while (true) {
    const size_t comma = names.find(',');
    found.push_back(core::Authenticate::Get()->GetTableCertStore(StringTrim(names.substr(0, comma))));
    if (comma == std::string_view::npos) return found;
    names.remove_prefix(comma + 1);
  }
}

// True as soon as one named store vouches for the signature. The stores are first asked together
// as one list, then one by one if they hold a raw key. NamedStores hands over a reference for each
// member, and the loop below gives them back.
bool VerifyNamed(const char* signature, const char* stores) {
  core::CheckPointer(signature);
  core::CheckPointer(stores);
  std::vector<CertStoreInterface*> members = NamedStores(stores);
  void* list = CertStoreList_Create();
  for (CertStoreInterface* member : members) CertStoreList_Add(list, member);
  CertStoreInterface* handle = CertStoreList_GetInterfaceHandle(list);
  CertStoreList_Release(&list);
  bool verified = Verify(signature, handle);
  Release(handle);
  // A list answers for certificates only; a key store's raw key is asked
  // on its own.
  for (CertStoreInterface* member : members) {
    const uint8_t* key = nullptr;
    int32_t length = 0;
    // Once verified, the key lookup and the second check are skipped, but the loop still runs to
    // its end because each member has to be released.
    if (!verified && CertStoreInterface_GetKey(member, &key, &length) && length > 0)
      verified = Verify(signature, member);
    Release(member);
  }
  return verified;
}

}  // namespace

// Drives the pending checks and must be called repeatedly for them to progress. Finished checks
// are freed first, so one that completes in the second loop stays in the list until the next call,
// after its callback has returned.
void ProcessInteropChecks(App& app) {
  auto& checks = app.pendingInteropChecks;
  for (auto it = checks.begin(); it != checks.end();) {
    if ((*it)->done) {
      FreeCheck(**it);
      it = checks.erase(it);
    } else {
      ++it;
    }
  }
  // A completion may start another load, which appends.
  for (size_t i = 0; i < checks.size(); ++i) {
    InteropCheck& check = *checks[i];
    if (!check.done && check.authenticate) AuthenticateAsync_Process(check.authenticate);
  }
}

// Checks still under way are dropped along with finished ones, and no "Load" notification is fired
// for them from here.
void FreeInteropChecks(App& app) {
  for (auto& check : app.pendingInteropChecks) FreeCheck(*check);
  app.pendingInteropChecks.clear();
}

void ReleaseStores(App& app) {
  Release(app.interopCertStore);
  Release(app.dataStoreCertStore);
}

}  // namespace workflow::app

using workflow::app::App;
using workflow::app::Get;

// True means that the check was queued, not that the library was loaded; the outcome comes later
// as the "Load" notification.
bool WorkflowApp_LoadInterop(const char* name, const char* path) {
  core::CheckPointer(name);
  core::CheckPointer(path);
  App& app = Get();
  // The version serves the log line alone; a file without one is logged as "(v)" and goes on.
  const std::string version = Executable_GetFileVersion(path).value_or("");
  core::LogInfo("Loading interop library (%s) (v%s)", path, version.c_str());

  auto check = std::make_unique<workflow::app::InteropCheck>();
  String_CopyLength(check->name, name, sizeof(check->name));
  check->path = path;
  // The file is opened before the check so that check and load can use the same descriptor;
  // O_CLOEXEC keeps it out of programs started meanwhile. If the open fails, the descriptor is
  // negative and the path itself is used.
  check->descriptor = open(path, O_RDONLY | O_CLOEXEC);
  const std::string source =
      check->descriptor >= 0 ? workflow::app::DescriptorPath(check->descriptor) : std::string(path);
  check->authenticate = AuthenticateAsync_Create();
  AuthenticateAsync_SetSourcePath(check->authenticate, source.c_str());
  AuthenticateAsync_SetCertStoreHandle(check->authenticate, app.interopCertStore);
  AuthenticateAsync_SetCompleteCallback(check->authenticate, check.get(), workflow::app::OnCheckComplete);
  // The raw pointer is kept because `check` is empty after the move. The callback's user pointer
  // stays valid, as moving a unique_ptr does not move its object. Queueing comes before the start,
  // so the check already has its owner when work begins.
  void* authenticate = check->authenticate;
  app.pendingInteropChecks.push_back(std::move(check));
  AuthenticateAsync_Start(authenticate);
  return true;
}

// Answers true even if nothing was freed; the real outcome is the `successful` field of the
// "Unload" notification.
bool WorkflowApp_UnloadInterop(const char* name, const char* path) {
  core::CheckPointer(name);
  core::CheckPointer(path);
  const bool freed = Interop_FreeLibraryByName(path);
  workflow::app::FireInterop(Get(), "Unload", freed, name, path);
  return true;
}

// False if the text does not decode as a key or the table does not take the entry. The local
// references to key and handle are given back either way.
bool WorkflowApp_KeyStoreAdd(const char* name, const char* keyText) {
  core::CheckPointer(name);
  core::CheckPointer(keyText);
  void* key = CertStoreKey_Create();
  bool added = false;
  if (CertStoreKey_Decode(key, keyText)) {
    CertStoreInterface* handle = CertStoreKey_GetInterfaceHandle(key);
    added = CertStoreTable_Add(core::Authenticate::Get()->GetTable(), name, false, handle);
    CertStoreInterface_Release(&handle);
  }
  Class_Release(&key);
  return added;
}

// The store enters the table only after the whole dictionary was accepted as trust data; otherwise
// the table is not touched.
bool WorkflowApp_CertStoreAdd(const char* name, bool flag, void* dictionary) {
  core::CheckPointer(name);
  core::CertStoreThumbprint* store = CertStoreThumbprint_Create();
  bool added = CertStoreThumbprint_TrustDictionary(store, dictionary);
  if (added) {
    CertStoreInterface* handle = CertStoreThumbprint_GetInterfaceHandle(store);
    added = CertStoreTable_Add(core::Authenticate::Get()->GetTable(), name, flag, handle);
    CertStoreInterface_Release(&handle);
  }
  CertStoreThumbprint_Release(&store);
  return added;
}

// Null names clear the choice. Checks already queued were given their store in
// WorkflowApp_LoadInterop; the new one applies to later loads.
bool WorkflowApp_InteropSetCertStores(void* names) {
  App& app = Get();
  workflow::app::Replace(app.interopCertStore, names ? workflow::app::StoreListOf(names) : nullptr);
  return true;
}

bool WorkflowApp_DataStoreSetCertStores(void* names) {
  App& app = Get();
  workflow::app::Replace(app.dataStoreCertStore, names ? workflow::app::StoreListOf(names) : nullptr);
  return true;
}

// Unlike the two setters above, null names do not clear anything here: the table's store called
// "null" becomes the default. No field keeps the store, so the local reference is released at
// once.
bool WorkflowApp_WebGetSetCertStores(void* names) {
  CertStoreInterface* store =
      names ? workflow::app::StoreListOf(names) : core::Authenticate::Get()->GetTableCertStore("null");
  WebGet_CertStoreSetDefaultHandle(store);
  CertStoreInterface_Release(&store);
  return true;
}

// The caller receives a reference of its own and must release it; null means that no stores were
// chosen.
CertStoreInterface* WorkflowApp_InteropGetCertStore() {
  App& app = Get();
  return app.interopCertStore ? CertStoreInterface_AddRef(app.interopCertStore) : nullptr;
}

CertStoreInterface* WorkflowApp_DataStoreGetCertStore() {
  App& app = Get();
  return app.dataStoreCertStore ? CertStoreInterface_AddRef(app.dataStoreCertStore) : nullptr;
}

bool WorkflowApp_JwsVerifyCertStore(const char* signature, const char* stores) {
  return workflow::app::VerifyNamed(signature, stores);
}

// Same path as the certificate form, so either call accepts names of both kinds of store, mixed if
// need be.
bool WorkflowApp_JwsVerifyKeyStore(const char* signature, const char* stores) {
  return workflow::app::VerifyNamed(signature, stores);
}

// Checks against the one key given as text, without the trust table. Text that does not decode
// answers false before any signature is looked at.
bool WorkflowApp_JwsVerifyKey(const char* signature, const char* keyText) {
  core::CheckPointer(signature);
  core::CheckPointer(keyText);
  void* key = CertStoreKey_Create();
  bool verified = false;
  if (CertStoreKey_Decode(key, keyText)) {
    CertStoreInterface* handle = CertStoreKey_GetInterfaceHandle(key);
    verified = workflow::app::Verify(signature, handle);
    CertStoreInterface_Release(&handle);
  }
  Class_Release(&key);
  return verified;
}
