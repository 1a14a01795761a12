#pragma once
// The repository's record, shared by the handle (repository.cpp), its
// machines' steps (repositorymachines.cpp) and the sync configuration
// (repositorysync.cpp). Callers use repository.h.

#include <cmath>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>

#include "base/repository.h"
#include "base/repositorypolicy.h"
#include "base/requestpool.h"
#include "base/statemachine.h"
#include "base/storage.h"
#include "core/bitfield.h"
#include "core/class.h"
#include "core/log.h"
#include "core/meter.h"

namespace base {

struct RepositoryStruct {
  RepositoryStruct();
  ~RepositoryStruct();

  ClassStruct header;
  ClassPrintStruct log{};
  std::deque<Storage*> remotes;
  RequestPool pool;
  std::unique_ptr<FiniteStateMachine> refresh_machine, sync_machine, erase_machine;
  EventQueue* event_queue = nullptr;
  void* app_config = nullptr;
  void* sync_config = nullptr;
  void* alias = nullptr;
  void* catalog = nullptr;
  void* local_cleanup = nullptr;
  void* pending_cleanup = nullptr;
  Storage local;
  Storage pending;
  void* delta = nullptr;
  core::MeterRW local_meter;
  core::MeterRW remote_meter;
  core::BitField mask;
  void* copy = nullptr;
  void* apply = nullptr;
  void* local_metafile = nullptr;
  void* remote_metafile = nullptr;
  int32_t thread_id = 0;
  uint32_t action_flags = 0;
  uint32_t state_flags = 0;
  uint32_t timed_mask = 0;
  RepositoryErrorPolicy policy;
  double activation_time = NAN;
  double reset_time = 0;
  double stall_time = 30;
  double timer_start[31] = {};
  double timer_total[31] = {};
  // Bytes through both meters, and when that sum last changed: while it
  // stands still no time left can be told.
  int64_t moved_bytes = -1;
  double moved_time = 0;
  std::string remote_id;
  std::string name;
  std::string alias_url;  // the alias step's URL
  bool metafile_save = true;
  bool local_metafile_configured = false;
  bool copy_configured = false;
  bool cleanup = true;
  bool use_catalog = true;
  bool use_delta = true;
  bool use_mask = false;
  bool apply_enabled = false;
  bool shut_storages = false;
  CertStoreInterface* cert_store = nullptr;
  void* authenticate_context = nullptr;
  RepositoryAuthenticateCallback authenticate = nullptr;
  void* state_context = nullptr;
  RepositoryStateFlagChangeCallback state_change = nullptr;
  void* catalog_context = nullptr;
  RepositoryCatalogBuildCallback catalog_build = nullptr;
};

RepositoryStruct* RepositorySelf(void* handle);
void RepositoryLog(RepositoryStruct* self, const char* format, ...) __attribute__((format(printf, 2, 3)));
void RepositoryVerbose(RepositoryStruct* self, const char* format, ...) __attribute__((format(printf, 2, 3)));
// Logs, records {9, -1, 5, 986, 0} and cancels refresh, sync and erase.
void RepositoryConfigError(RepositoryStruct* self, const char* message);
bool RepositorySetActionFlags(RepositoryStruct* self, uint32_t flags);
const char* RepositoryLocalId(RepositoryStruct* self);
bool RepositoryRequireSignature(RepositoryStruct* self, const char* url);
// The cleanup's error policy (source 5 or 8, a DELETE).
int RepositoryCleanupError(void* cleanup, void* context, int errorCount, int itemIndex, int code, int codeEx,
                           double& resumeTime);

// The machines, with their steps (repositorymachines.cpp).
std::unique_ptr<FiniteStateMachine> RepositoryRefreshMachine(RepositoryStruct* self);
std::unique_ptr<FiniteStateMachine> RepositorySyncMachine(RepositoryStruct* self);
std::unique_ptr<FiniteStateMachine> RepositoryEraseMachine(RepositoryStruct* self);

// The sync configuration (repositorysync.cpp).
bool RepositoryConfigureCopy(RepositoryStruct* self);
bool RepositoryConfigureErase(RepositoryStruct* self);
// Requests in the pool at most: each holds a piece's buffer, and more than
// the web pool's connections only wait.
inline constexpr int32_t kRepositoryMaxRequests = 64;
// The pool and both engines to size (the cap above, logged).
void RepositoryResizePool(RepositoryStruct* self, int32_t size);
void RepositoryClearRemotes(RepositoryStruct* self);
void RepositoryWireEngine(RepositoryStruct* self, void* engine);

// The log sink every part of a repository logs through (user: the record).
bool RepositoryLogThrough(void* user, const char* format, ...) __attribute__((format(printf, 2, 3)));

}  // namespace base
