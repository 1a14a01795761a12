/*
 * Runs one repository by polling its parts and turning what it finds into state flags. Callers
 * only set action flags; Repository_Process compares the new state with the previous one, starts
 * or stops the refresh, sync and erase machines on the changes, and then steps one of them. A
 * refresh has to load the catalog before a sync may begin. Errors from the documents, copy engines
 * and cleanups go to one shared policy, which answers how to go on and can end the work by
 * dropping the requests. Ending is gradual: the busy state lasts until the parts have stopped, so
 * Process must keep being called after a request is withdrawn or a shutdown is asked for.
 */
#include "base/repository.h"

#include <algorithm>
#include <cstdarg>
#include <cstring>
#include <string_view>

#include "base/alias.h"
#include "base/catalog.h"
#include "base/metafile.h"
#include "base/repositoryrecord.h"
#include "base/storagecleanup.h"
#include "base/storagecopy.h"
#include "base/storagedelta.h"
#include "base/storagetree.h"
#include "core/dictionary.h"
#include "core/eventqueue.h"
#include "core/notification.h"
#include "core/path.h"
#include "core/str.h"
#include "core/thread.h"
#include "core/time.h"

namespace base {

// The print function given to the parts, with the repository as user pointer. Since it reads the
// log member at call time, a later change of sink reaches the parts too.
bool RepositoryLogThrough(void* user, const char* format, ...) {
  auto* self = static_cast<RepositoryStruct*>(user);
  va_list args;
  va_start(args, format);
  ClassPrint_VLog(&self->log, 0, format, args);
  va_end(args);
  return true;
}

namespace {

namespace action = repository_action;
namespace state = repository_state;

bool DeleteRepository(void** handle);

// Documents have no piece or item, hence the index -1. The resume time is passed on by reference
// so that the policy can set when the part tries again.
int DocumentError(RepositoryStruct* self, int source, int errorCount, int type, int code, int codeEx,
                  double& resumeTime) {
  return self->policy.Report(source, -1, errorCount, type, code, codeEx, resumeTime);
}

int LocalMetaFileError(void*, void* context, int errorCount, int type, int code, int codeEx, double& resumeTime) {
  return DocumentError(static_cast<RepositoryStruct*>(context), kSourceMetaFileLocal, errorCount, type, code, codeEx,
                       resumeTime);
}
int RemoteMetaFileError(void*, void* context, int errorCount, int type, int code, int codeEx, double& resumeTime) {
  return DocumentError(static_cast<RepositoryStruct*>(context), kSourceMetaFileRemote, errorCount, type, code, codeEx,
                       resumeTime);
}
int AliasError(void*, void* context, int errorCount, int type, int code, int codeEx, double& resumeTime) {
  return DocumentError(static_cast<RepositoryStruct*>(context), kSourceAlias, errorCount, type, code, codeEx,
                       resumeTime);
}
int CatalogError(void* catalog, void* context, int errorCount, int type, int code, int codeEx, double& resumeTime) {
  auto* self = static_cast<RepositoryStruct*>(context);
  // The policy receives the update-path choice by reference and may change it while judging the
  // error. The value is written back before returning, so that the catalog has it when it acts on
  // the response.
  bool updatePath = Catalog_IsUpdatePath(catalog);
  const int response = self->policy.ReportCatalog(updatePath, errorCount, type, code, codeEx, resumeTime);
  Catalog_SetUpdatePath(catalog, updatePath);
  return response;
}

// Without a callback the build counts as successful.
bool CatalogBuild(void*, void* context, void* dictionary) {
  auto* self = static_cast<RepositoryStruct*>(context);
  return self->catalog_build ? self->catalog_build(self, self->catalog_context, dictionary) : true;
}

int CopyError(void*, void* context, void* request, int origin, int index, int errorCount, int type, int code,
              int codeEx, double& resumeTime) {
  auto* self = static_cast<RepositoryStruct*>(context);
  // The hooks let the policy lower a storage's error count or clear the delta cache without
  // knowing the storages itself. For a delta error the storage concerned is the one the request is
  // bound to, so without a request, or with an unbound one, nothing is lowered.
  RepositoryErrorPolicy::CopyHooks hooks;
  hooks.decrement_error_count = [self, request](int source) {
    if (source == kSourceStoragePending)
      Storage_DecrementErrorCount(&self->pending);
    else if (source == kSourceStorageLocal)
      Storage_DecrementErrorCount(&self->local);
    else if (source == kSourceStorageDelta && request)
      if (Storage* remote = StorageRequest_GetStorageHandle(request)) Storage_DecrementErrorCount(remote);
  };
  hooks.clear_delta_cache = [self] { StorageDelta_CacheClear(self->delta); };
  return self->policy.ReportCopy(request, origin, index, errorCount, type, code, codeEx, resumeTime, hooks);
}

bool OnInteropReference(void* user, const char*, const char*, const char*, void* info) {
  // The reference is dropped through a local copy of the pointer, as Repository_Release takes the
  // address of a handle.
  void* handle = user;
  bool addRef = false;
  // A reference is added only when addRef is present and true; a message without info or without
  // the key releases one.
  if (info && Dictionary_GetBooleanByKey(info, "addRef", &addRef) && addRef)
    Repository_AddRef(handle);
  else
    Repository_Release(&handle);
  return true;
}

const char* InstanceId(RepositoryStruct* self) { return Class_ConvertToInstanceId(self); }

// Every storage of the repository.
template <typename F>
void ForEachStorage(RepositoryStruct* self, F&& f) {
  f(&self->local);
  f(&self->pending);
  for (Storage* remote : self->remotes) f(remote);
}

// Anything counted here keeps the repository busy after its request has gone: documents still
// loading, engines and cleanups still closing, and storage requests not yet returned. A new part
// that works in the background belongs in this list, or the stop would be announced too early.
bool AnyAlive(RepositoryStruct* self) {
  if (MetaFile_IsAlive(self->local_metafile) || MetaFile_IsAlive(self->remote_metafile)) return true;
  if (Alias_IsAlive(self->alias) || Catalog_IsAlive(self->catalog)) return true;
  if (StorageCopy_IsAlive(self->copy) || StorageCopy_IsAlive(self->apply)) return true;
  if (StorageCleanup_IsAlive(self->local_cleanup) || StorageCleanup_IsAlive(self->pending_cleanup)) return true;
  return Repository_GetPendingRequests(self) > 0;
}

// Finds the timer slot by the position of the bit, so bit must be a single flag: 1 << 3 reads slot
// 3. Bit 31 has no slot and gives 0, as does a value that is not one flag.
double TimerValue(RepositoryStruct* self, uint32_t bit, double now) {
  int i = 0;
  while (i < 31 && (1u << i) != bit) ++i;
  if (i == 31) return 0;
  // The total holds the finished intervals, and a running one is added on top: a total of 4 s and
  // a start at 10 give 6.5 s when now is 12.5.
  double value = self->timer_total[i];
  // A pause shows its length once it has ended.
  if ((self->action_flags & action::kActive) && (self->state_flags & bit) && (self->timed_mask & bit))
    value += now - self->timer_start[i];
  return value;
}

// Engines and storages start from a clean state when a machine starts.
void ResetWork(RepositoryStruct* self) {
  for (void* engine : {self->copy, self->apply}) {
    // A live engine is shut down before its reset, so that it is not wiped in the middle of its
    // work.
    if (StorageCopy_IsAlive(engine)) StorageCopy_Shutdown(engine);
    StorageCopy_Reset(engine);
  }
  ForEachStorage(self, [](Storage* s) { Storage_Reset(s); });
  StorageDelta_Reset(self->delta);
  // Repository_IsCleanupComplete answers false while this is cleared, so the results of an earlier
  // run cannot pass for those of the new one.
  self->copy_configured = false;
}

// Kept apart from ResetWork because only a refresh may forget the documents: a sync starts from
// what the refresh before it loaded.
void ResetDocuments(RepositoryStruct* self) {
  Alias_Reset(self->alias);
  Catalog_Reset(self->catalog);
  MetaFile_Reset(self->local_metafile);
  MetaFile_Reset(self->remote_metafile);
}

// Zero means no I/O has been seen. With remotesOnly, reads and writes on the local and pending
// storages are left out, so disk activity cannot hide a remote source that has gone silent.
double LastStorageIO(RepositoryStruct* self, bool remotesOnly) {
  double latest = 0;
  if (!remotesOnly) {
    latest = std::max(latest, Storage_GetIOTime(&self->local));
    latest = std::max(latest, Storage_GetIOTime(&self->pending));
  }
  for (Storage* remote : self->remotes) latest = std::max(latest, Storage_GetIOTime(remote));
  return latest;
}

// Seconds without a byte read or written after which the time left is
// unknown (-1) until bytes move again.
constexpr double kQuietSeconds = 3;

int64_t MovedBytes(RepositoryStruct* self) {
  const auto local = self->local_meter.GetOverallUsage();
  const auto remote = self->remote_meter.GetOverallUsage();
  return local.first + local.second + remote.first + remote.second;
}

// Records when a change in the byte count was noticed, not when the bytes moved, so its precision
// is that of the calls from Process and Dump. The test is for inequality, so a count that falls
// after the meters are reset is noted as a change as well.
void NoteMovedBytes(RepositoryStruct* self, double now) {
  const int64_t moved = MovedBytes(self);
  if (moved == self->moved_bytes) return;
  self->moved_bytes = moved;
  self->moved_time = now;
}

// Writes the whole state of the repository to its log when a sync or erase ends. The caller has
// already stored the new state flags and closed the timer, so TimerValue returns the finished
// total.
void DumpStop(RepositoryStruct* self, const char* what, uint32_t bit, double now) {
  void* dump = Dictionary_Create();
  Repository_Dump(self, dump);
  Dictionary_SetLogCallback(dump, self, RepositoryLogThrough);
  Dictionary_Dump(dump);
  Dictionary_Release(&dump);
  // Comes after the dump, which still walks the requests of the pool.
  self->pool.FreeBuffers();
  RepositoryLog(self, "%s stopped (%s) (%.2fs)", what, self->name.c_str(), TimerValue(self, bit, now));
}

}  // namespace

RepositoryStruct::RepositoryStruct() { header.Init(kRepositoryClassId, DeleteRepository); }

RepositoryStruct::~RepositoryStruct() = default;

RepositoryStruct* RepositorySelf(void* handle) {
  core::CheckHandle(handle, kRepositoryClassId);
  return static_cast<RepositoryStruct*>(handle);
}

void RepositoryLog(RepositoryStruct* self, const char* format, ...) {
  va_list args;
  va_start(args, format);
  ClassPrint_VLog(&self->log, 0, format, args);
  va_end(args);
}

void RepositoryVerbose(RepositoryStruct* self, const char* format, ...) {
  // Checked before formatting, so suppressed messages cost no print call.
  if (!Log_IsVerboseLevel("Repository", 1)) return;
  va_list args;
  va_start(args, format);
  ClassPrint_VLog(&self->log, 0, format, args);
  va_end(args);
}

namespace {
// The requests are dropped and the machines stopped; what was recorded
// stays for the caller to read.
void EndWork(RepositoryStruct* self) {
  // The flags go first, because their fall shuts down the engines and cleanups the machines were
  // driving. The active bit is kept. The state flags are untouched here; a later Process lowers
  // them once nothing is alive.
  RepositorySetActionFlags(self, self->action_flags & ~(action::kSync | action::kRefresh | action::kErase));
  self->refresh_machine->SetState(FiniteStateMachine::kNoState);
  self->sync_machine->SetState(FiniteStateMachine::kNoState);
  self->erase_machine->SetState(FiniteStateMachine::kNoState);
}
}  // namespace

void RepositoryConfigError(RepositoryStruct* self, const char* message) {
  self->policy.ConfigError(message);
  EndWork(self);
}

// Raising a flag just records the request; Repository_Process starts the work. Lowering one acts
// at once: the end of a sync shuts down both engines and both cleanups, the end of an erase the
// cleanups alone.
bool RepositorySetActionFlags(RepositoryStruct* self, uint32_t flags) {
  const uint32_t old = self->action_flags;
  if (flags == old) return true;
  // Stored before the shutdown calls, so that code reached from them sees the new flags.
  self->action_flags = flags;
  if ((old & action::kSync) && !(flags & action::kSync)) {
    StorageCopy_Shutdown(self->copy);
    StorageCopy_Shutdown(self->apply);
    StorageCleanup_Shutdown(self->local_cleanup);
    StorageCleanup_Shutdown(self->pending_cleanup);
  }
  if ((old & action::kErase) && !(flags & action::kErase)) {
    StorageCleanup_Shutdown(self->local_cleanup);
    StorageCleanup_Shutdown(self->pending_cleanup);
  }
  return true;
}

// Gives null for a missing and for an empty id alike, so callers need one test for "nothing
// installed".
const char* RepositoryLocalId(RepositoryStruct* self) {
  const char* id = MetaFile_GetId(self->local_metafile);
  return id && id[0] ? id : nullptr;
}

bool RepositoryRequireSignature(RepositoryStruct* self, const char* url) {
  // With no callback set, the answer is true for any url.
  return self->authenticate ? self->authenticate(self, self->authenticate_context, url) : true;
}

int RepositoryCleanupError(void* cleanup, void* context, int errorCount, int itemIndex, int code, int codeEx,
                           double& resumeTime) {
  auto* self = static_cast<RepositoryStruct*>(context);
  // Both cleanups share this callback and are told apart by their handle; one that is not the
  // pending cleanup is reported as local.
  const int source = cleanup == self->pending_cleanup ? kSourceStoragePending : kSourceStorageLocal;
  return self->policy.Report(source, itemIndex, errorCount, kRequestDelete, code, codeEx, resumeTime);
}

namespace {

// Registered with the class header as the delete function. The order matters: first whatever could
// still call into the repository is cut off, then running work is ended, then the parts go, and
// the struct with its embedded storages goes last.
bool DeleteRepository(void** handle) {
  RepositoryStruct* self = RepositorySelf(*handle);
  // Removed first, so that no message can take or drop a reference while the repository is being
  // taken apart.
  NotificationCenter_RemoveInteropObserver(InstanceId(self), self, OnInteropReference);
  // Returns early if the owner has already asked for a shutdown, which is why the storages are
  // shut down again below in either case.
  Repository_Shutdown(self);
  if (self->event_queue) EventQueue_RemoveInstance(self->event_queue, self);
  // The callbacks carry a pointer to the repository, so they are cleared before the parts are
  // deleted and cannot report into a half-deleted one.
  MetaFile_SetErrorCallback(self->local_metafile, nullptr, nullptr);
  MetaFile_SetErrorCallback(self->remote_metafile, nullptr, nullptr);
  for (void* engine : {self->copy, self->apply}) {
    StorageCopy_SetErrorCallback(engine, nullptr, nullptr);
    StorageCopy_SetSourceCallback(engine, nullptr, nullptr);
    StorageCopy_SetRequestAcquireCallback(engine, nullptr, nullptr);
    StorageCopy_SetRequestReleaseCallback(engine, nullptr, nullptr);
  }
  StorageCleanup_SetErrorCallback(self->local_cleanup, nullptr, nullptr);
  StorageCleanup_SetErrorCallback(self->pending_cleanup, nullptr, nullptr);
  // Work handed to storage threads finishes before anything it points at goes.
  ForEachStorage(self, [](Storage* s) { Storage_Shutdown(s); });
  // The requests can go only now, after the storages have finished the work that uses them.
  self->pool.Resize(0);
  Class_UntrackInstance(self);
  MetaFile_Delete(&self->local_metafile);
  MetaFile_Delete(&self->remote_metafile);
  StorageCopy_Delete(&self->copy);
  StorageCopy_Delete(&self->apply);
  StorageDelta_Delete(&self->delta);
  RepositoryClearRemotes(self);
  StorageCleanup_Delete(&self->local_cleanup);
  StorageCleanup_Delete(&self->pending_cleanup);
  Class_Release(&self->catalog);
  Class_Release(&self->alias);
  Dictionary_Release(&self->sync_config);
  self->refresh_machine.reset();
  self->sync_machine.reset();
  self->erase_machine.reset();
  // Dropped last among the parts, since they were handed the same queue and may use it while being
  // deleted.
  if (self->event_queue) EventQueue_Release(&self->event_queue);
  delete self;
  *handle = nullptr;
  return true;
}

}  // namespace
}  // namespace base

using base::RepositorySelf;
using base::RepositoryStruct;
namespace action = base::repository_action;
namespace state = base::repository_state;

// Builds the parts, then wires them together. Parts must exist before the log call and the
// callbacks, which are handed their handles. The creating thread becomes the owning one until
// Repository_SetThreadId names another.
void* Repository_Create() {
  auto* self = new RepositoryStruct;
  Class_TrackInstance(self);
  core::InitDebugIdentity(self->log, self->header.instance_id, "Repository", self);
  self->thread_id = Thread_GetCurrentId();
  self->sync_config = Dictionary_Create();
  self->alias = Alias_Create();
  self->catalog = Catalog_Create();
  self->local_metafile = MetaFile_Create();
  self->remote_metafile = MetaFile_Create();
  self->copy = StorageCopy_Create();
  self->apply = StorageCopy_Create();
  self->delta = StorageDelta_Create();
  self->local_cleanup = StorageCleanup_Create();
  self->pending_cleanup = StorageCleanup_Create();
  // Both meters feed the process-wide root. The document meters are attached to them further down,
  // so a byte read by the catalog counts for the catalog, the remote meter and the root.
  self->local_meter.SetParent(*core::Meter::Root(), *core::Meter::Root());
  self->remote_meter.SetParent(*core::Meter::Root(), *core::Meter::Root());
  // A null callback selects the default sink, but the call is still needed: it also connects the
  // log of each part and of the policy to the repository.
  Repository_SetLogCallback(self, nullptr, nullptr);

  MetaFile_SetReportError(self->local_metafile, false);
  MetaFile_SetKeepOriginal(self->remote_metafile, true);
  MetaFile_SetErrorCallback(self->local_metafile, self, base::LocalMetaFileError);
  MetaFile_SetErrorCallback(self->remote_metafile, self, base::RemoteMetaFileError);
  Alias_SetErrorCallback(self->alias, self, base::AliasError);
  Catalog_SetErrorCallback(self->catalog, self, base::CatalogError);
  Catalog_SetBuildCallback(self->catalog, self, base::CatalogBuild);
  base::RepositoryWireEngine(self, self->copy);
  base::RepositoryWireEngine(self, self->apply);
  StorageCopy_SetErrorCallback(self->copy, self, base::CopyError);
  StorageCopy_SetErrorCallback(self->apply, self, base::CopyError);
  // The two shares of an engine add up to 1. File work weighs 0.4 in the apply engine against 0.2
  // in the copy engine.
  StorageCopy_SetPieceWeight(self->copy, 0.8);
  StorageCopy_SetFileWeight(self->copy, 0.2);
  StorageCopy_SetPieceWeight(self->apply, 0.6);
  StorageCopy_SetFileWeight(self->apply, 0.4);
  StorageCleanup_SetStorageHandle(self->local_cleanup, &self->local);
  StorageCleanup_SetStorageHandle(self->pending_cleanup, &self->pending);
  StorageCleanup_SetErrorCallback(self->local_cleanup, self, base::RepositoryCleanupError);
  StorageCleanup_SetErrorCallback(self->pending_cleanup, self, base::RepositoryCleanupError);
  // Delta source data is read from the local storage.
  StorageDelta_SetSourceHandle(self->delta, &self->local);
  Alias_GetMeterRW(self->alias)->SetParent(self->remote_meter);
  Catalog_GetMeterRW(self->catalog)->SetParent(self->remote_meter);
  MetaFile_GetMeterRW(self->remote_metafile)->SetParent(self->remote_meter);
  MetaFile_GetMeterRW(self->local_metafile)->SetParent(self->local_meter);
  self->pool.SetThreadId(self->thread_id);
  StorageCopy_SetThreadId(self->copy, self->thread_id);
  StorageCopy_SetThreadId(self->apply, self->thread_id);

  // Lets the policy end the work on its own decision. The lambda holds a plain pointer, which is
  // enough because the policy is a member of the repository.
  self->policy.SetGiveUpCallback([self] { base::EndWork(self); });
  self->refresh_machine = base::RepositoryRefreshMachine(self);
  self->sync_machine = base::RepositorySyncMachine(self);
  self->erase_machine = base::RepositoryEraseMachine(self);
  // Added last, so that a reference message finds a fully built repository.
  NotificationCenter_AddInteropObserver(base::InstanceId(self), self, base::OnInteropReference);
  return self;
}

void* Repository_AddRef(void* handle) { return Class_AddRef(RepositorySelf(handle)); }

int32_t Repository_Release(void** handle) {
  core::CheckPointer(handle);
  if (!*handle) return 0;
  // A null handle has returned 0 by now; any other must be a repository, or the check stops it
  // before the count is touched.
  RepositorySelf(*handle);
  return Class_Release(handle);
}

bool Repository_ValidHandle(const void* pointer) {
  // Reads the class id through the pointer, so a non-null pointer must lead to readable memory
  // that begins with a class header.
  return pointer && static_cast<const ClassStruct*>(pointer)->class_id == kRepositoryClassId;
}

void* Repository_GetInstanceId(void* handle) { return RepositorySelf(handle); }

bool Repository_SetConfigHandle(void* handle, void* appConfig) {
  RepositoryStruct* self = RepositorySelf(handle);
  // The pointer is kept as it is, without a reference, so the configuration must outlive its use
  // here. The limits below are read once, during this call; later edits to the configuration need
  // another call.
  self->app_config = appConfig;
  if (!appConfig) return true;
  const auto limit = [&](const char* path) {
    int32_t value = 0;
    // A missing path gives 0. After a null configuration the function has already returned, so the
    // earlier limits stay in force.
    return Dictionary_GetInt32ByPath(appConfig, path, &value) ? value : 0;
  };
  MetaFile_SetLimitSize(self->local_metafile, limit("metafile.limitSize"));
  MetaFile_SetLimitSize(self->remote_metafile, limit("metafile.limitSize"));
  Catalog_SetLimitSize(self->catalog, limit("catalog.limitSize"));
  Alias_SetLimitSize(self->alias, limit("alias.limitSize"));
  return true;
}

// Takes over the settings of one repository and checks them. Each refusal goes through
// RepositoryConfigError, which records the error and ends running work besides returning false.
// The name is stored before the later checks, so a refused configuration can still change it.
bool Repository_SetConfigDictionaryHandle(void* handle, void* config) {
  RepositoryStruct* self = RepositorySelf(handle);
  core::CheckPointer(config);
  // The checks below read the repository's own dictionary, not the caller's.
  Dictionary_Sync(self->sync_config, config, nullptr, nullptr);
  const std::optional<std::string>& name = Dictionary_GetStringByKey(self->sync_config, "repository");
  if (!name) {
    base::RepositoryConfigError(self, "Configuration dictionary missing repository");
    return false;
  }
  self->name = *name;
  // Refused before anything is opened: an empty path would mean the root of
  // the file system for a storage, and a save that always fails for the
  // metafile.
  const std::optional<std::string>& metafile = Dictionary_GetStringByKey(self->sync_config, "metafile");
  if (metafile && metafile->empty()) {
    base::RepositoryConfigError(self, "Configuration dictionary metafile is empty");
    return false;
  }
  for (const char* key : {"local", "pending"}) {
    void* storage = nullptr;
    // Both sections are optional, and so is the path in them; only a path that is present is
    // judged.
    if (!Dictionary_GetDictionaryByKey(self->sync_config, key, &storage) || !storage) continue;
    const std::optional<std::string>& path = Dictionary_GetStringByKey(storage, "path");
    // The resolved path is tested, while the message quotes the path as it was configured.
    if (path && base::Tree_IsRefusedRoot(Path_Resolve(*path))) {
      const std::string message = std::string("Configuration dictionary ") + key + " path (" + *path +
                                  ") refused: empty or the root of the file system";
      base::RepositoryConfigError(self, message.c_str());
      return false;
    }
  }
  // With no metafile configured, Process treats the local side as ready without loading anything,
  // and saving is turned off because there is no place to save to.
  self->local_metafile_configured = metafile.has_value();
  if (!self->local_metafile_configured) self->metafile_save = false;
  return true;
}

void Repository_SetEventQueue(void* handle, EventQueue* queue) {
  RepositoryStruct* self = RepositorySelf(handle);
  // The new queue gains its reference before the old one loses its own, so setting the same queue
  // again cannot free it in between. Null detaches the queue from the parts.
  if (queue) EventQueue_AddRef(queue);
  if (self->event_queue) EventQueue_Release(&self->event_queue);
  self->event_queue = queue;
  Alias_SetEventQueue(self->alias, queue);
  Catalog_SetEventQueue(self->catalog, queue);
  MetaFile_SetEventQueue(self->local_metafile, queue);
  MetaFile_SetEventQueue(self->remote_metafile, queue);
  Storage_SetEventQueue(&self->local, queue);
  Storage_SetEventQueue(&self->pending, queue);
  StorageCopy_SetEventQueue(self->copy, queue);
  StorageCopy_SetEventQueue(self->apply, queue);
  StorageCleanup_SetEventQueue(self->local_cleanup, queue);
  StorageCleanup_SetEventQueue(self->pending_cleanup, queue);
}

bool Repository_SetCertStoreHandle(void* handle, CertStoreInterface* store) {
  RepositoryStruct* self = RepositorySelf(handle);
  self->cert_store = store;
  Alias_SetCertStoreHandle(self->alias, store);
  Catalog_SetCertStoreHandle(self->catalog, store);
  MetaFile_SetCertStoreHandle(self->local_metafile, store);
  MetaFile_SetCertStoreHandle(self->remote_metafile, store);
  return true;
}

// Pool and engines hold their own copy of the id, so the change must reach them together.
void Repository_SetThreadId(void* handle, int32_t threadId) {
  RepositoryStruct* self = RepositorySelf(handle);
  self->thread_id = threadId;
  self->pool.SetThreadId(threadId);
  StorageCopy_SetThreadId(self->copy, threadId);
  StorageCopy_SetThreadId(self->apply, threadId);
}

bool Repository_SetActive(void* handle, bool active) {
  RepositoryStruct* self = RepositorySelf(handle);
  // Starts the stall clock. While inactive the time is NAN, and since comparisons with NAN are
  // false, the stall check cannot pass. Calling this again with true restarts the clock even
  // though the flags stay as they are.
  self->activation_time = active ? Time_GetCurrent() : NAN;
  return base::RepositorySetActionFlags(self, active ? self->action_flags | action::kActive
                                                     : self->action_flags & ~action::kActive);
}

namespace {
// Changes one request bit and leaves the rest alone. Work begins in the next Repository_Process
// that finds the bit, while clearing it shuts down the engines and cleanups at once.
bool SetAction(void* handle, uint32_t bit, bool on) {
  RepositoryStruct* self = RepositorySelf(handle);
  return base::RepositorySetActionFlags(self, on ? self->action_flags | bit : self->action_flags & ~bit);
}
}  // namespace

bool Repository_SetSync(void* handle, bool on) { return SetAction(handle, action::kSync, on); }
bool Repository_SetRefresh(void* handle, bool on) { return SetAction(handle, action::kRefresh, on); }
bool Repository_SetErase(void* handle, bool on) { return SetAction(handle, action::kErase, on); }
void Repository_SetUseCatalog(void* handle, bool on) { RepositorySelf(handle)->use_catalog = on; }
void Repository_SetUseDelta(void* handle, bool on) { RepositorySelf(handle)->use_delta = on; }
void Repository_SetUseMask(void* handle, bool on) { RepositorySelf(handle)->use_mask = on; }
void Repository_SetStallTime(void* handle, double seconds) { RepositorySelf(handle)->stall_time = seconds; }

void Repository_SetAuthenticateCallback(void* handle, void* context, RepositoryAuthenticateCallback function) {
  RepositoryStruct* self = RepositorySelf(handle);
  self->authenticate_context = context;
  self->authenticate = function;
}

void Repository_SetStateFlagChangeCallback(void* handle, void* context, RepositoryStateFlagChangeCallback function) {
  RepositoryStruct* self = RepositorySelf(handle);
  self->state_context = context;
  self->state_change = function;
}

void Repository_SetCatalogBuildCallback(void* handle, void* context, RepositoryCatalogBuildCallback function) {
  RepositoryStruct* self = RepositorySelf(handle);
  self->catalog_context = context;
  self->catalog_build = function;
}

// Starts from a fresh log identity, so a null function returns to the default sink. The parts keep
// pointing at RepositoryLogThrough whichever sink is chosen.
void Repository_SetLogCallback(void* handle, void* context, LogPrintFunction function) {
  RepositoryStruct* self = RepositorySelf(handle);
  self->log = ClassPrintStruct{};
  core::InitDebugIdentity(self->log, self->header.instance_id, "Repository", self);
  if (function) {
    self->log.user = context;
    self->log.print = function;
  }
  // The parts log through the repository's sink.
  Alias_SetLogCallback(self->alias, self, base::RepositoryLogThrough);
  Catalog_SetLogCallback(self->catalog, self, base::RepositoryLogThrough);
  MetaFile_SetLogCallback(self->local_metafile, self, base::RepositoryLogThrough);
  MetaFile_SetLogCallback(self->remote_metafile, self, base::RepositoryLogThrough);
  Storage_SetLogCallback(&self->local, self, base::RepositoryLogThrough);
  Storage_SetLogCallback(&self->pending, self, base::RepositoryLogThrough);
  for (base::Storage* remote : self->remotes) Storage_SetLogCallback(remote, self, base::RepositoryLogThrough);
  StorageCopy_SetLogCallback(self->copy, self, base::RepositoryLogThrough);
  StorageCopy_SetLogCallback(self->apply, self, base::RepositoryLogThrough);
  StorageCleanup_SetLogCallback(self->local_cleanup, self, base::RepositoryLogThrough);
  StorageCleanup_SetLogCallback(self->pending_cleanup, self, base::RepositoryLogThrough);
  StorageDelta_SetLogCallback(self->delta, self, base::RepositoryLogThrough);
  self->policy.SetLogSink([self](int level, const std::string& line) {
    // Level 0 lines appear in verbose mode only. Lines at the info level go to the repository's
    // sink and also, with the repository name, to the general log.
    if (level == 0 && !Log_IsVerboseLevel("Repository", 1)) return;
    base::RepositoryLog(self, "%s", line.c_str());
    if (level == base::RepositoryErrorPolicy::kLogInfo) core::LogInfo("Repository (%s) %s", self->name.c_str(), line.c_str());
  });
}

bool Repository_Log(void* handle, const char* format, ...) {
  RepositoryStruct* self = RepositorySelf(handle);
  va_list args;
  va_start(args, format);
  ClassPrint_VLog(&self->log, 0, format, args);
  va_end(args);
  return true;
}

bool Repository_VerboseLog(void* handle, int level, const char* format, ...) {
  RepositoryStruct* self = RepositorySelf(handle);
  // Returns true for a suppressed message too, so the result does not tell whether something was
  // printed.
  if (!Log_IsVerboseLevel("Repository", level)) return true;
  va_list args;
  va_start(args, format);
  ClassPrint_VLog(&self->log, 0, format, args);
  va_end(args);
  return true;
}

// One pass of the polling loop, to be called regularly. The new flags are built from nothing on
// each pass, the old ones serving for comparison and for keeping the work bits. The order counts:
// install, update and stall depend on bits computed above them, and the machines run after the
// changes have been handled.
void Repository_Process(void* handle) {
  RepositoryStruct* self = RepositorySelf(handle);
  const double now = Time_GetCurrent();
  base::NoteMovedBytes(self, now);
  // Both sets are copied, so the whole pass works from one picture. An action flag changed by a
  // callback during the pass takes effect in the next one.
  const uint32_t old = self->state_flags;
  const uint32_t actions = self->action_flags;
  const bool active = actions & action::kActive;
  const bool shutdown = actions & action::kShutdown;

  // 1. Busy bits.
  uint32_t flags = 0;
  const bool requested = actions & (action::kSync | action::kRefresh | action::kErase);
  // Work in flight keeps the repository busy until it has ended.
  const bool idle = (!requested || shutdown) && !base::AnyAlive(self);
  // If sync is withdrawn while the copy engine is still closing, the old sync bit is carried over
  // and "stopped" is logged only once nothing is alive. A shutdown overrides a remaining request
  // but waits for live work just the same.
  if (!idle) {
    flags = state::kBusy;
    if ((old & state::kSync) || (actions & action::kSync)) flags |= state::kSync;
    if ((old & state::kRefresh) || (actions & action::kRefresh)) flags |= state::kRefresh;
    if ((old & state::kErase) || (actions & action::kErase)) flags |= state::kErase;
    // Paused means that there is work but the repository is inactive; a shutdown is not a pause,
    // although it clears the active bit too.
    if ((flags & (state::kSync | state::kRefresh | state::kErase)) && !active && !shutdown) flags |= state::kPaused;
  }

  // 2. Completion bits.
  if (Alias_IsLoadComplete(self->alias)) flags |= state::kAliasLoaded;
  if (Catalog_IsLoadComplete(self->catalog)) flags |= state::kCatalogLoaded;
  // An absent local metafile counts as ready, since there is nothing to wait for; the bits for the
  // install check and the stall check are set together.
  if (!self->local_metafile_configured || MetaFile_IsLoadComplete(self->local_metafile))
    flags |= state::kLocalReady | state::kLocalReadyToo;
  const char* remoteId = Repository_GetRemoteId(self);
  // The id can be known from the catalog, the alias or the configuration before the remote
  // metafile is loaded, so the two facts have separate bits.
  if (remoteId) {
    flags |= state::kRemoteIdKnown;
    if (MetaFile_IsLoadComplete(self->remote_metafile)) flags |= state::kRemoteLoaded;
  }
  if (StorageCopy_IsAlive(self->copy)) flags |= state::kCopyAlive;
  if (StorageCopy_IsAlive(self->apply)) flags |= state::kApplyAlive;

  // 3. Stall.
  if (active && now >= self->activation_time + self->stall_time) {
    const base::RepositoryError& last = self->policy.GetLastError();
    double lastActivity = 0;
    bool check = true;
    if (last.source == base::kSourceConfig) {
      // Places the last activity exactly one stall period back, so the test below passes now:
      // waiting does not mend a configuration error.
      lastActivity = now - self->stall_time;
    } else if (StorageCopy_IsAlive(self->copy)) {
      // A running engine lives by finished pieces, finished files or remote I/O. With a stall time
      // of 60, a piece finished at 100 and a remote read at 130, the stall is flagged from 190 on.
      lastActivity = std::max({0.0, StorageCopy_GetLastPieceComplete(self->copy),
                               StorageCopy_GetLastFileComplete(self->copy), base::LastStorageIO(self, true)});
    } else if (StorageCopy_IsAlive(self->apply)) {
      lastActivity = std::max({0.0, StorageCopy_GetLastPieceComplete(self->apply),
                               StorageCopy_GetLastFileComplete(self->apply), base::LastStorageIO(self, true)});
    } else if (flags & (state::kSync | state::kRefresh | state::kErase)) {
      // Work is under way but neither engine is alive, for instance during an erase, so I/O on the
      // local and pending storages counts as well.
      lastActivity = base::LastStorageIO(self, false);
    } else if ((flags & state::kLocalReadyToo) || last.code == 0) {
      // Nothing is running and either the local side is ready or no error is recorded, so standing
      // still is normal.
      check = false;
    } else {
      // Nothing is running, the local side is not ready and an error is recorded: stalled without
      // further waiting.
      lastActivity = now - self->stall_time;
    }
    if (check && now >= lastActivity + self->stall_time) {
      // Not carried over from the old flags, so the mark disappears by itself in the first pass
      // that sees activity again.
      flags |= state::kStalled;
      self->policy.RecordStall();
    }
  }

  // 4. Activity of the parts.
  if (StorageCopy_GetFlags(self->copy) & (base::copy_flag::kPendingRead | base::copy_flag::kWritePending))
    flags |= state::kCopyPending;
  // These bits do not steer the machines here; through the timers below they give the load and
  // cleanup times shown in the dump.
  if (StorageCleanup_IsAlive(self->local_cleanup)) flags |= state::kLocalCleanupAlive;
  if (StorageCleanup_IsAlive(self->pending_cleanup)) flags |= state::kPendingCleanupAlive;
  if (Alias_IsAlive(self->alias)) flags |= state::kAliasLoading;
  if (Catalog_IsAlive(self->catalog)) flags |= state::kCatalogLoading;
  if (MetaFile_IsAlive(self->local_metafile)) flags |= state::kLocalLoading;
  if (MetaFile_IsAlive(self->remote_metafile)) flags |= state::kRemoteLoading;

  // 5. Install or update.
  if ((flags & state::kLocalReady) && (flags & state::kRemoteIdKnown)) {
    const char* localId = base::RepositoryLocalId(self);
    // No local id means install; a different one means update. Ids are compared without case, so
    // "AB12" and "ab12" need neither. While the remote id is unknown, neither bit is set.
    if (!localId)
      flags |= state::kInstallNeeded;
    else if (!String_CompareWithoutCase(localId, remoteId ? remoteId : ""))
      flags |= state::kUpdateNeeded;
  }

  // 6. Changes.
  if (flags != old) {
    const auto rose = [&](uint32_t bit) { return (flags & bit) && !(old & bit); };
    const auto fell = [&](uint32_t bit) { return !(flags & bit) && (old & bit); };
    if (rose(state::kRefresh)) {
      base::RepositoryLog(self, "Refresh started (%s)", self->name.c_str());
      // The old documents are forgotten before the machine enters its first state, so the refresh
      // loads them anew.
      base::ResetDocuments(self);
      base::ResetWork(self);
      self->refresh_machine->SetState(0);
    }
    if (rose(state::kSync)) {
      base::RepositoryLog(self, "Synchronize started (%s)", self->name.c_str());
      // Looks at the flags of the previous pass, so the catalog must have been seen as loaded
      // before the pass that starts the sync. Requesting a sync without a refresh trips this.
      core::Assert((old & state::kCatalogLoaded) != 0, self->name.c_str(),
                   "Repository refresh must be called before sync");
      // The documents are left alone, as the sync needs them.
      base::ResetWork(self);
      self->sync_machine->SetState(0);
    }
    if (rose(state::kErase)) {
      base::RepositoryLog(self, "Erase started (%s)", self->name.c_str());
      base::ResetWork(self);
      self->erase_machine->SetState(0);
    }
    // A pause works on the storages: the machines are not stepped and the storages are switched
    // off, but the engines keep their state and go on when the pause ends.
    if (rose(state::kPaused)) base::ForEachStorage(self, [](base::Storage* s) { Storage_SetActive(s, false); });
    if (fell(state::kPaused)) base::ForEachStorage(self, [](base::Storage* s) { Storage_SetActive(s, true); });
    // While inactive only the pause timer may run. A paused sync therefore closes its interval
    // here and opens a new one on resuming, which keeps the pause out of the sync time.
    const uint32_t timed = active ? flags : (flags & state::kPaused);
    for (int i = 0; i < 31; ++i) {
      const uint32_t bit = 1u << i;
      // A bit that rises notes its start; one that falls adds the interval to its total. Several
      // separate runs of the same work thus add up.
      if ((timed & bit) && !(self->timed_mask & bit)) self->timer_start[i] = now;
      if (!(timed & bit) && (self->timed_mask & bit)) self->timer_total[i] += now - self->timer_start[i];
    }
    // Both are stored before the stop messages, the dump and the callback, since TimerValue and
    // Repository_GetStateFlags read them.
    self->timed_mask = timed;
    self->state_flags = flags;
    // A refresh that ends logs its time only; the ends of a sync and an erase also dump the full
    // state and free the request buffers.
    if (fell(state::kRefresh)) {
      base::RepositoryLog(self, "Refresh stopped (%s) (%.2fs)", self->name.c_str(),
                          base::TimerValue(self, state::kRefresh, now));
      self->refresh_machine->SetState(base::FiniteStateMachine::kNoState);
    }
    if (fell(state::kSync)) {
      base::DumpStop(self, "Synchronize", state::kSync, now);
      self->sync_machine->SetState(base::FiniteStateMachine::kNoState);
    }
    if (fell(state::kErase)) {
      base::DumpStop(self, "Erase", state::kErase, now);
      self->erase_machine->SetState(base::FiniteStateMachine::kNoState);
    }
    // Called last, when the stored flags, timers and machines already agree with the new state. It
    // receives both sets of flags so that the owner can find the difference.
    if (self->state_change) self->state_change(self, self->state_context, old, flags);
  }

  // 7. One step of one machine.
  if (active && (flags & state::kBusy)) {
    if (flags & state::kRefresh)
      self->refresh_machine->Process();
    else if (flags & state::kSync)
      self->sync_machine->Process();
    else if (flags & state::kErase)
      self->erase_machine->Process();
  }

  // 8. The cleanups.
  StorageCleanup_Process(self->local_cleanup);
  StorageCleanup_Process(self->pending_cleanup);
}

// Clears the recorded errors, the traffic counters and the timer values. Documents, requests and
// state flags are not touched.
bool Repository_Reset(void* handle) {
  RepositoryStruct* self = RepositorySelf(handle);
  self->policy.Reset();
  self->local_meter.ResetCounters();
  self->remote_meter.ResetCounters();
  self->reset_time = Time_GetCurrent();
  // The byte sum is not negative, so -1 makes the next NoteMovedBytes see a change and start the
  // quiet period from there.
  self->moved_bytes = -1;
  self->moved_time = self->reset_time;
  std::fill(std::begin(self->timer_start), std::end(self->timer_start), 0.0);
  std::fill(std::begin(self->timer_total), std::end(self->timer_total), 0.0);
  return true;
}

// Begins a shutdown; Repository_Process has to go on running until Repository_IsShutdown is true.
// A second call does nothing.
bool Repository_Shutdown(void* handle) {
  RepositoryStruct* self = RepositorySelf(handle);
  if (self->action_flags & action::kShutdown) return true;
  self->activation_time = NAN;
  // Going through RepositorySetActionFlags matters: the fall of the sync or erase bit shuts down
  // the engines and cleanups, before the storages below them are closed.
  base::RepositorySetActionFlags(
      self, (self->action_flags | action::kShutdown) & ~(action::kActive | action::kSync | action::kRefresh |
                                                         action::kErase));
  base::ForEachStorage(self, [](base::Storage* s) { Storage_Shutdown(s); });
  return true;
}

bool Repository_IsShutdown(void* handle) {
  RepositoryStruct* self = RepositorySelf(handle);
  // Reads the state left by the last Process, so at least one pass must follow the shutdown of
  // busy work before this turns true.
  return (self->action_flags & action::kShutdown) &&
         !(self->state_flags & (state::kBusy | state::kSync | state::kRefresh));
}

uint32_t Repository_GetActionFlags(void* handle) { return RepositorySelf(handle)->action_flags; }
uint32_t Repository_GetStateFlags(void* handle) { return RepositorySelf(handle)->state_flags; }

bool Repository_HasGivenUp(void* handle) { return RepositorySelf(handle)->policy.HasGivenUp(); }

void Repository_GetLastError(void* handle, int* source, int* index, int* type, int* code, int* codeEx) {
  const base::RepositoryError& e = RepositorySelf(handle)->policy.GetLastError();
  // A null pointer skips that value, so callers ask just for what they need.
  if (source) *source = e.source;
  if (index) *index = e.index;
  if (type) *type = e.type;
  if (code) *code = e.code;
  if (codeEx) *codeEx = e.code_ex;
}

// Asks the sources in order of precedence: the remote metafile, the catalog, the alias, then the
// stored id. Empty ids are passed over. The result is borrowed, so copy it if it has to survive a
// reset or a new load.
const char* Repository_GetRemoteId(void* handle) {
  RepositoryStruct* self = RepositorySelf(handle);
  const char* id = MetaFile_GetId(self->remote_metafile);
  if (id && id[0]) return id;
  // A catalog whose load was skipped or failed does not supply an id; the alias is held to the
  // same rule.
  if (Catalog_IsLoadComplete(self->catalog) && Catalog_IsOk(self->catalog) && !Catalog_IsLoadSkipped(self->catalog)) {
    id = Catalog_GetId(self->catalog);
    if (id && id[0]) return id;
  }
  if (Alias_IsLoadComplete(self->alias) && Alias_IsOk(self->alias) && !Alias_IsLoadSkipped(self->alias)) {
    id = Alias_GetValue(self->alias);
    if (id && id[0]) return id;
  }
  if (!self->remote_id.empty()) return self->remote_id.c_str();
  return nullptr;
}

// Compares without case, so several remotes with the same identifier are counted together.
int Repository_RemoteGetIdentifierCount(void* handle, const char* identifier) {
  RepositoryStruct* self = RepositorySelf(handle);
  core::CheckPointer(identifier);
  int count = 0;
  for (base::Storage* remote : self->remotes)
    if (String_CompareWithoutCase(Storage_GetIdentifier(remote).c_str(), identifier)) ++count;
  return count;
}

int Repository_GetPendingRequests(void* handle) {
  RepositoryStruct* self = RepositorySelf(handle);
  int count = 0;
  base::ForEachStorage(self, [&](base::Storage* s) { count += Storage_GetPendingRequests(s); });
  return count;
}

bool Repository_IsCopyComplete(void* handle) { return StorageCopy_IsComplete(RepositorySelf(handle)->copy); }
bool Repository_IsApplyComplete(void* handle) { return StorageCopy_IsComplete(RepositorySelf(handle)->apply); }

bool Repository_IsCleanupComplete(void* handle) {
  RepositoryStruct* self = RepositorySelf(handle);
  // Needs a configured copy first. An install does not wait for the local cleanup, and the pending
  // cleanup matters only when a pending storage is set up. The install bit comes from the last
  // Process.
  return self->copy_configured &&
         ((self->state_flags & state::kInstallNeeded) || StorageCleanup_IsComplete(self->local_cleanup)) &&
         (!Storage_HasInterface(&self->pending) || StorageCleanup_IsComplete(self->pending_cleanup));
}

bool Repository_GetApply(void* handle) { return RepositorySelf(handle)->apply != nullptr; }
bool Repository_GetCleanup(void* handle) { return RepositorySelf(handle)->cleanup; }
core::MeterRW* Repository_LocalGetMeterRW(void* handle) { return &RepositorySelf(handle)->local_meter; }
core::MeterRW* Repository_RemoteGetMeterRW(void* handle) { return &RepositorySelf(handle)->remote_meter; }

namespace {

// The prefix forms the keys: "local" gives localReadBytes, localWriteBytes and so on. In each pair
// the first number is for reading, the second for writing.
void DumpMeter(void* dictionary, const char* prefix, const core::MeterRW& meter) {
  const auto usage = meter.GetOverallUsage();
  const auto speed = meter.GetCurrentBandwidth();
  const auto most = meter.GetMaxBandwidth();
  const std::string p(prefix);
  Dictionary_SetIntByKey(dictionary, (p + "ReadBytes").c_str(), usage.first);
  Dictionary_SetIntByKey(dictionary, (p + "WriteBytes").c_str(), usage.second);
  Dictionary_SetIntByKey(dictionary, (p + "ReadSpeed").c_str(), speed.first);
  Dictionary_SetIntByKey(dictionary, (p + "WriteSpeed").c_str(), speed.second);
  Dictionary_SetIntByKey(dictionary, (p + "MaxReadSpeed").c_str(), most.first);
  Dictionary_SetIntByKey(dictionary, (p + "MaxWriteSpeed").c_str(), most.second);
}

// Adds a nested dictionary and returns it for filling. Entries of a list are added with a null
// key.
void* Child(void* dictionary, const char* key) {
  void* child = nullptr;
  Dictionary_AddDictionary(dictionary, key, &child, nullptr);
  return child;
}

}  // namespace

// Describes the current state for the log and for callers. It can run in the middle of work, and
// the one clock value taken here serves all timers, so their times refer to the same moment.
bool Repository_Dump(void* handle, void* dictionary) {
  RepositoryStruct* self = RepositorySelf(handle);
  core::CheckPointer(dictionary);
  const double now = Time_GetCurrent();
  Dictionary_SetStringByKey(dictionary, "name", self->name.c_str());
  Dictionary_SetIntByKey(dictionary, "actionFlags", self->action_flags);
  Dictionary_SetIntByKey(dictionary, "stateFlags", self->state_flags);
  const char* localId = base::RepositoryLocalId(self);
  Dictionary_SetStringByKey(dictionary, "localId", localId ? localId : "");
  const char* remoteId = Repository_GetRemoteId(self);
  Dictionary_SetStringByKey(dictionary, "remoteId", remoteId ? remoteId : "");
  Dictionary_SetIntByKey(dictionary, "deltaFailures", self->policy.GetDeltaFailures());
  Dictionary_SetIntByKey(dictionary, "pendingRequests", Repository_GetPendingRequests(self));
  // Pairs each key with the state bit whose time it shows. A new entry works without further code
  // as long as Process sets its bit.
  static constexpr std::pair<const char*, uint32_t> kTimers[] = {
      {"localMetaFileLoadTime", state::kLocalLoading}, {"remoteMetaFileLoadTime", state::kRemoteLoading},
      {"aliasLoadTime", state::kAliasLoading},         {"catalogLoadTime", state::kCatalogLoading},
      {"localCleanTime", state::kLocalCleanupAlive},   {"pendingCleanTime", state::kPendingCleanupAlive},
      {"refreshTime", state::kRefresh},                {"syncTime", state::kSync},
      {"eraseTime", state::kErase},                    {"stallTime", state::kStalled},
      {"aliveTime", state::kBusy},                     {"pauseTime", state::kPaused},
  };
  for (const auto& [key, bit] : kTimers) Dictionary_SetFloatByKey(dictionary, key, base::TimerValue(self, bit, now));
  {
    void* phases = nullptr;
    Dictionary_AddList(dictionary, "phases", &phases, nullptr);
    Dictionary_AddString(phases, nullptr, "copy", nullptr);
    // Copy is listed in any case; the other phases appear only when they are switched on.
    if (self->apply_enabled) Dictionary_AddString(phases, nullptr, "apply", nullptr);
    if (self->cleanup) Dictionary_AddString(phases, nullptr, "clean", nullptr);
  }
  Dictionary_SetBooleanByKey(dictionary, "autoMask", (StorageCopy_GetFlags(self->copy) & base::copy_flag::kAutoMask) != 0);
  const base::RepositoryError& e = self->policy.GetLastError();
  Dictionary_SetIntByKey(dictionary, "errorCount", self->policy.GetErrorCount());
  Dictionary_SetIntByKey(dictionary, "lastErrorSource", e.source);
  Dictionary_SetIntByKey(dictionary, "lastErrorIndex", e.index);
  Dictionary_SetIntByKey(dictionary, "lastErrorType", e.type);
  Dictionary_SetIntByKey(dictionary, "lastErrorCode", e.code);
  Dictionary_SetIntByKey(dictionary, "lastErrorCodeEx", e.code_ex);
  DumpMeter(dictionary, "local", self->local_meter);
  DumpMeter(dictionary, "remote", self->remote_meter);
  // Adds the two engines, leaving out the apply engine when it is disabled: 100 pieces to copy and
  // 40 to apply are shown as 140.
  const auto count = [&](int32_t (*get)(void*)) {
    return static_cast<int64_t>(get(self->copy)) + (self->apply_enabled ? get(self->apply) : 0);
  };
  Dictionary_SetIntByKey(dictionary, "piecesTotal", count(StorageCopy_GetPiecesTotal));
  Dictionary_SetIntByKey(dictionary, "piecesSkipped", count(StorageCopy_GetPiecesSkipped));
  Dictionary_SetIntByKey(dictionary, "piecesWritten", count(StorageCopy_GetPiecesWritten));
  Dictionary_SetIntByKey(dictionary, "piecesMasked", count(StorageCopy_GetPiecesMasked));
  Dictionary_SetIntByKey(dictionary, "piecesComplete", count(StorageCopy_GetPiecesComplete));
  double average = StorageCopy_GetPieceAverageTime(self->copy);
  if (self->apply_enabled) {
    const double applyAverage = StorageCopy_GetPieceAverageTime(self->apply);
    // A negative average means that nothing was measured. Copy 2.0 and apply 1.0 give 1.5; copy -1
    // and apply 1.0 give 1.0; with neither measured, 0 is written.
    if (applyAverage >= 0) average = average >= 0 ? (average + applyAverage) / 2 : applyAverage;
  }
  Dictionary_SetFloatByKey(dictionary, "pieceAverageTime", std::max(0.0, average));
  MetaFile_Dump(self->local_metafile, Child(dictionary, "localMetaFile"));
  MetaFile_Dump(self->remote_metafile, Child(dictionary, "remoteMetaFile"));
  Alias_Dump(self->alias, Child(dictionary, "alias"));
  Catalog_Dump(self->catalog, Child(dictionary, "catalog"));
  StorageDelta_Dump(self->delta, Child(dictionary, "delta"));
  // Noted again here, because bytes may have moved since the last Process and the quiet test would
  // otherwise use an old time.
  base::NoteMovedBytes(self, now);
  const bool quiet = now - self->moved_time > base::kQuietSeconds;
  for (auto [engine, key] : {std::pair{self->copy, "copy"}, std::pair{self->apply, "apply"}}) {
    void* child = Child(dictionary, key);
    StorageCopy_Dump(engine, child);
    // Must follow StorageCopy_Dump, so that the unknown mark is what remains under this key.
    if (quiet) Dictionary_SetFloatByKey(child, "remainingTime", -1);
  }
  {
    const bool pending = Storage_HasInterface(&self->pending);
    void* cleanup = Child(dictionary, "cleanup");
    const double localTime = StorageCleanup_GetRemainingTime(self->local_cleanup);
    const double pendingTime = StorageCleanup_GetRemainingTime(self->pending_cleanup);
    // The cleanup that needs longer decides the time left.
    Dictionary_SetFloatByKey(cleanup, "remainingTime", pending ? std::max(localTime, pendingTime) : localTime);
    double progress = 0;
    // Progress is counted over both cleanups together: 30 of 40 local items and 10 of 60 pending
    // ones give 40 / 100 = 0.4. With no items at all the division is avoided and the progress is
    // 0.
    const int64_t total = StorageCleanup_GetItemsTotal(self->local_cleanup) +
                          (pending ? StorageCleanup_GetItemsTotal(self->pending_cleanup) : 0);
    const int64_t done = StorageCleanup_GetItemsComplete(self->local_cleanup) +
                         (pending ? StorageCleanup_GetItemsComplete(self->pending_cleanup) : 0);
    if (pending)
      progress = total > 0 ? static_cast<double>(done) / static_cast<double>(total) : 0;
    else
      progress = static_cast<double>(done) / static_cast<double>(std::max<int64_t>(1, total));
    Dictionary_SetFloatByKey(cleanup, "progress", progress);
  }
  StorageCleanup_Dump(self->local_cleanup, Child(dictionary, "cleanupLocal"));
  StorageCleanup_Dump(self->pending_cleanup, Child(dictionary, "cleanupPending"));
  Storage_Dump(&self->local, Child(dictionary, "local"));
  {
    void* list = nullptr;
    Dictionary_AddList(dictionary, "remote", &list, nullptr);
    for (base::Storage* remote : self->remotes) Storage_Dump(remote, Child(list, nullptr));
  }
  Storage_Dump(&self->pending, Child(dictionary, "pending"));
  {
    void* list = nullptr;
    Dictionary_AddList(dictionary, "requests", &list, nullptr);
    // Idle requests are listed along with lent ones; the active value tells them apart.
    self->pool.ForEach([&](void* request, double resumeTime, bool active) {
      void* entry = Child(list, nullptr);
      Dictionary_SetBooleanByKey(entry, "active", active);
      Dictionary_SetFloatByKey(entry, "resumeTime", resumeTime);
      Dictionary_SetIntByKey(entry, "index", StorageRequest_GetIndexStart(request));
      Dictionary_SetIntByKey(entry, "state", StorageRequest_GetState(request));
      Dictionary_SetBooleanByKey(entry, "allowVCDiff", StorageRequest_GetAllowVCDiff(request));
    });
  }
  return true;
}

void base::internal::Repository_SetRandom(void* handle, int (*random)()) {
  RepositoryStruct* self = RepositorySelf(handle);
  if (random) {
    self->pool.SetRandom(random);
    self->policy.SetRandomOverride(random);
  } else {
    // Null clears the override in the policy only; the pool keeps the function it was last given.
    self->policy.SetRandomOverride(nullptr);
  }
}
