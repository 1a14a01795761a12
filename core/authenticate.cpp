/*
 * Keeps the process-wide set of certificate stores and finds them by name. The first call to Get
 * fills a table with the "app", "platform" and "null" stores; lookups then read that table under a
 * shared lock, while filling it takes the exclusive one.
 */
#include "core/authenticate.h"

#include <cstring>
#include <mutex>

#include "core/certstore.h"
#include "core/debug.h"
#include "core/log.h"

bool Authenticate_Enabled() { return true; }

namespace core {

// Concurrent first callers wait in call_once until Startup has returned, so none of them sees a
// half-filled table.
Authenticate& Authenticate::Get() {
  static Authenticate context;
  static std::once_flag started;
  std::call_once(started, [] { context.Startup(); });
  return context;
}

Authenticate::~Authenticate() {
  if (table_) CertStoreTable_Delete(table_);
  if (app_list_) CertStoreList_Release(&app_list_);
}

void Authenticate::Startup() {
  std::unique_lock lock(mutex_);
  if (!app_list_) app_list_ = CertStoreList_Create();
  // A table that already exists means the stores are registered, so a repeated call adds no
  // duplicates.
  if (table_) return;
  table_ = CertStoreTable_Create();

  CertStoreInterface* app = CertStoreList_GetInterfaceHandle(app_list_);
  CertStoreTable_Add(table_, "app", false, app);
  CertStoreInterface_Release(&app);

  void* platform = CertStorePlatform_Create();
  CertStoreInterface* platformInterface = CertStorePlatform_GetInterfaceHandle(platform);
  CertStoreTable_Add(table_, "platform", false, platformInterface);
  // The platform store is reachable in two ways: by its own name in the table and as a member of
  // the app list.
  CertStoreList_Add(app_list_, platformInterface);
  CertStoreInterface_Release(&platformInterface);
  CertStorePlatform_Release(&platform);

  void* null = CertStoreNull_Create();
  CertStoreInterface* nullInterface = CertStoreNull_GetInterfaceHandle(null);
  CertStoreTable_Add(table_, "null", false, nullInterface);
  CertStoreInterface_Release(&nullInterface);
  CertStoreNull_Release(&null);
}

// An unknown name is logged as an error and answered with the "null" store, so a caller asking for
// "other" gets that store's interface instead of a failed lookup.
CertStoreInterface* Authenticate::GetTableCertStore(const char* name) {
  CheckPointer(name);
  std::shared_lock lock(mutex_);
  if (CertStoreInterface* store = CertStoreTable_GetInterfaceHandle(table_, name)) return store;
  Log_PrintInt(log_level::kError, __FILE__, __LINE__, 0, "Unable to find certificate store (%.*s)",
               static_cast<int>(std::strlen(name)), name);
  return CertStoreTable_GetInterfaceHandle(table_, "null");
}

}  // namespace core
