#pragma once
// The repository: the engine that makes an installed content tree match a
// remote content version. One handle owns the alias and catalog documents,
// the local and remote metafiles, the local, pending and remote storages,
// the delta source, the copy and apply engines, the cleanups, the request
// pool and the refresh, sync and erase machines. The caller configures it,
// sets action flags and calls Repository_Process on one thread again and
// again; each tick recomputes the state flags, detects stalls and runs one
// step of the active machine.

#include <cstdint>

#include "core/log.h"

struct CertStoreInterface;
struct EventQueue;

namespace core {
class MeterRW;
}

inline constexpr uint32_t kRepositoryClassId = 0x8e5b0194;

// Action flags.
namespace base::repository_action {
constexpr uint32_t kSync = 0x1;
constexpr uint32_t kRefresh = 0x2;
constexpr uint32_t kActive = 0x4;
constexpr uint32_t kShutdown = 0x8;
constexpr uint32_t kErase = 0x10;
}  // namespace base::repository_action

// State flags.
namespace base::repository_state {
constexpr uint32_t kInstallNeeded = 0x1;
constexpr uint32_t kUpdateNeeded = 0x2;
constexpr uint32_t kStalled = 0x4;
constexpr uint32_t kBusy = 0x8;
constexpr uint32_t kLocalReady = 0x10;
constexpr uint32_t kRemoteIdKnown = 0x20;
constexpr uint32_t kLocalReadyToo = 0x40;
constexpr uint32_t kRemoteLoaded = 0x80;
constexpr uint32_t kLocalLoading = 0x100;
constexpr uint32_t kRemoteLoading = 0x200;
constexpr uint32_t kCatalogLoaded = 0x400;
constexpr uint32_t kCatalogLoading = 0x800;
constexpr uint32_t kAliasLoaded = 0x1000;
constexpr uint32_t kAliasLoading = 0x2000;
constexpr uint32_t kCopyAlive = 0x4000;
constexpr uint32_t kCopyPending = 0x20000;
constexpr uint32_t kLocalCleanupAlive = 0x40000;
constexpr uint32_t kSync = 0x80000;
constexpr uint32_t kRefresh = 0x100000;
constexpr uint32_t kPaused = 0x200000;
constexpr uint32_t kErase = 0x400000;
constexpr uint32_t kApplyAlive = 0x800000;
constexpr uint32_t kPendingCleanupAlive = 0x1000000;
}  // namespace base::repository_state
inline constexpr uint32_t REPOSITORY_STATEFLAG_CATALOG = base::repository_state::kCatalogLoaded;

using RepositoryAuthenticateCallback = bool (*)(void* repository, void* context, const char* url);
using RepositoryStateFlagChangeCallback = bool (*)(void* repository, void* context, uint32_t oldFlags,
                                                   uint32_t newFlags);
using RepositoryCatalogBuildCallback = bool (*)(void* repository, void* context, void* dictionary);

void* Repository_Create();
void* Repository_AddRef(void* handle);
int32_t Repository_Release(void** handle);
bool Repository_ValidHandle(const void* pointer);
void* Repository_GetInstanceId(void* handle);
bool Repository_SetConfigHandle(void* handle, void* appConfig);
bool Repository_SetConfigDictionaryHandle(void* handle, void* config);
void Repository_SetEventQueue(void* handle, EventQueue* queue);
bool Repository_SetCertStoreHandle(void* handle, CertStoreInterface* store);
void Repository_SetThreadId(void* handle, int32_t threadId);
bool Repository_SetActive(void* handle, bool active);
bool Repository_SetSync(void* handle, bool on);
bool Repository_SetRefresh(void* handle, bool on);
bool Repository_SetErase(void* handle, bool on);
void Repository_SetUseCatalog(void* handle, bool on);
void Repository_SetUseDelta(void* handle, bool on);
void Repository_SetUseMask(void* handle, bool on);
void Repository_SetStallTime(void* handle, double seconds);
void Repository_SetAuthenticateCallback(void* handle, void* context, RepositoryAuthenticateCallback function);
void Repository_SetStateFlagChangeCallback(void* handle, void* context, RepositoryStateFlagChangeCallback function);
void Repository_SetCatalogBuildCallback(void* handle, void* context, RepositoryCatalogBuildCallback function);
// Null restores the core log (debug level, tag "Repository").
void Repository_SetLogCallback(void* handle, void* context, LogPrintFunction function);
bool Repository_Log(void* handle, const char* format, ...) __attribute__((format(printf, 2, 3)));
bool Repository_VerboseLog(void* handle, int level, const char* format, ...) __attribute__((format(printf, 3, 4)));

void Repository_Process(void* handle);
bool Repository_Reset(void* handle);
bool Repository_Shutdown(void* handle);
bool Repository_IsShutdown(void* handle);
uint32_t Repository_GetActionFlags(void* handle);
uint32_t Repository_GetStateFlags(void* handle);
// Whether the work was ended by a failure that waiting cannot mend (the
// last error tells which); cleared by Repository_Reset.
bool Repository_HasGivenUp(void* handle);
void Repository_GetLastError(void* handle, int* source, int* index, int* type, int* code, int* codeEx);
// Null when no remote id is known.
const char* Repository_GetRemoteId(void* handle);
int Repository_RemoteGetIdentifierCount(void* handle, const char* identifier);
int Repository_GetPendingRequests(void* handle);
bool Repository_IsCopyComplete(void* handle);
bool Repository_IsApplyComplete(void* handle);
bool Repository_IsCleanupComplete(void* handle);
bool Repository_GetApply(void* handle);
bool Repository_GetCleanup(void* handle);
core::MeterRW* Repository_LocalGetMeterRW(void* handle);
core::MeterRW* Repository_RemoteGetMeterRW(void* handle);
bool Repository_Dump(void* handle, void* dictionary);

namespace base::internal {
// Test seams: the request pool's and the error policy's random sources
// (0 .. 14); null restores the generators.
void Repository_SetRandom(void* handle, int (*random)());
}  // namespace base::internal
