// The steps of a repository's refresh, sync and erase machines. Steps keep
// no state of their own (besides the alias step's URL): everything lives in
// the repository and its parts, and the tick resets those when a machine
// starts. Document steps wait for their loader and its resume time, then
// load (again).

#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <string>

#include "base/alias.h"
#include "base/catalog.h"
#include "base/localtrust.h"
#include "base/metafile.h"
#include "base/repositoryrecord.h"
#include "base/storagecleanup.h"
#include "base/storagecopy.h"
#include "core/dictionary.h"
#include "core/fileops.h"
#include "core/path.h"
#include "core/str.h"
#include "core/url.h"

namespace base {
namespace {

namespace action = repository_action;
namespace state = repository_state;

class Step : public StateStep {
 public:
  explicit Step(RepositoryStruct* repository) : self(repository) {}

 protected:
  // Borrowed, not owned: the steps live inside machines built for this repository, so it has to
  // outlive them.
  RepositoryStruct* self;
};

// The result points into the dictionary's own string, so use or copy it before the configuration
// changes. A value that is present but empty comes back as "", not as null, and callers that test
// only for null accept it.
const char* ConfigString(RepositoryStruct* self, const char* path) {
  const std::optional<std::string>& value = Dictionary_GetStringByPath(self->sync_config, path);
  return value ? value->c_str() : nullptr;
}

// As root, the unsigned local metafile decides what cleanup and erase
// delete: one that another user can write, or one below a folder they can
// write or own, would let them choose. The same judgement as the cleanup's.
bool TrustedLocalFile(RepositoryStruct* self, const std::string& path) {
  if (::geteuid() != 0) return true;
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return true;  // missing: an install
  std::string why;
  if (!base::LocalTrust_IsWritableByOthers(path, &why)) return true;
  RepositoryLog(self, "Local metafile (%s) is writable by others: treated as missing (%s)", path.c_str(), why.c_str());
  return false;
}

class LocalMetaFileLoadStep : public Step {
 public:
  using Step::Step;
  void Enter(FiniteStateMachine& m) override {
    if (!self->local_metafile_configured) m.NextState();
  }
  void Process(FiniteStateMachine& m) override {
    void* mf = self->local_metafile;
    // Completion is tested first, then a running load or a resume time still ahead ends the tick.
    // A load that failed at 100 with a 5 second delay is therefore started again by the first tick
    // at or after 105.
    if (MetaFile_IsLoadComplete(mf)) return m.NextState();
    if (MetaFile_IsAlive(mf) || m.GetCurrentTime() < MetaFile_GetResumeTime(mf)) return;
    const char* path = ConfigString(self, "metafile");
    if (!path) return RepositoryConfigError(self, "Missing local metafile");
    RepositoryVerbose(self, "Loading local metafile (%s)", path);
    std::string file = path;
    // A path that cannot exist: the load ends as for a missing file.
    if (!TrustedLocalFile(self, file)) file = "/dev/null/metafile";
    // The last argument is where the remote load passes RepositoryRequireSignature; the local
    // metafile is loaded without requiring a signature.
    MetaFile_Load(mf, Path_ConvertToURL(file).c_str(), false);
  }
};

class AliasStep : public Step {
 public:
  using Step::Step;
  // Finds the remote id anew for each run: a configured one wins and makes the alias needless,
  // otherwise the old id is dropped and the alias has to supply it. An empty "alias" in the sync
  // configuration still counts as set, so it turns the alias off even when the app configuration
  // has an "alias.url".
  void Enter(FiniteStateMachine&) override {
    self->alias_url.clear();
    const char* id = ConfigString(self, "remote.id");
    if (!id) id = ConfigString(self, "remoteId");
    self->remote_id = id ? id : "";
    if (!self->remote_id.empty()) return Alias_SkipLoad(self->alias);
    const char* url = ConfigString(self, "alias");
    if (!url && self->app_config) {
      const std::optional<std::string>& app = Dictionary_GetStringByPath(self->app_config, "alias.url");
      if (app) self->alias_url = *app;
    } else if (url) {
      self->alias_url = url;
    }
    if (self->alias_url.empty()) {
      RepositoryVerbose(self, "Alias not configured");
      return Alias_SkipLoad(self->alias);
    }
    Alias_SetKey(self->alias, self->name.c_str());
  }
  void Process(FiniteStateMachine& m) override {
    // Enter skips the load without leaving the step, so this test is what moves a skipped alias
    // on; if it failed, the code below would load an empty URL.
    if (Alias_IsOk(self->alias)) return m.NextState();
    if (Alias_IsAlive(self->alias) || m.GetCurrentTime() < Alias_GetResumeTime(self->alias)) return;
    Alias_Load(self->alias, self->alias_url.c_str(), RepositoryRequireSignature(self, self->alias_url.c_str()));
  }
};

class CatalogStep : public Step {
 public:
  using Step::Step;
  void Process(FiniteStateMachine& m) override {
    void* catalog = self->catalog;
    if (Catalog_IsOk(catalog)) return m.NextState();
    if (Catalog_IsAlive(catalog) || m.GetCurrentTime() < Catalog_GetResumeTime(catalog)) return;
    const char* remoteId = Repository_GetRemoteId(self);
    // The catalog can be left out only when the id is already known from the configuration or the
    // alias; without an id it is consulted even with use_catalog off.
    if (remoteId && !self->use_catalog) return Catalog_SkipLoad(catalog);
    std::string base;
    void* item = nullptr;
    // The mere presence of the key shuts out the app configuration. An entry that yields no string
    // leaves the base empty, and the catalog is then skipped.
    const bool present = Dictionary_ItemFindByKey(self->sync_config, "catalog", nullptr, &item) && item;
    if (present) {
      if (const char* text = ConfigString(self, "catalog")) base = text;
    } else if (self->app_config) {
      base = Dictionary_GetStringByPath(self->app_config, "catalog.url").value_or("");
    }
    if (base.empty()) {
      if (self->use_catalog) RepositoryVerbose(self, "Catalog not configured");
      Catalog_SetUpdatePath(catalog, false);
      return Catalog_SkipLoad(catalog);
    }
    Catalog_SetReportError(catalog, true);
    // The flag is read from the catalog, and the choice made below is written back to it. Once a
    // pass has settled on the plain path, a repeated load stays there unless the flag is set again
    // elsewhere.
    const bool wantUpdatePath = Catalog_IsUpdatePath(catalog) && (self->use_mask || self->use_delta);
    bool updatePath = false;
    std::string url;
    // A base that names a .json file is taken as the whole URL and needs no remote id here. The
    // next step still insists on one before the refresh may end.
    if (base.size() > 4 && String_CompareEndingWithoutCase(base.c_str(), ".json")) {
      url = base;
    } else {
      if (!remoteId) return RepositoryConfigError(self, "Remote id required");
      if (base.back() != '/') base += '/';
      const char* localId = RepositoryLocalId(self);
      // With base "cat", local id v1 and remote id v2 this asks for cat/v2/v1/catalog.json;
      // without a local id, or with equal ids, for cat/v2/catalog.json. The first may well not
      // exist, so error reporting is off for it and the error policy falls back to the plain path.
      if (localId && wantUpdatePath && !String_CompareWithoutCase(localId, remoteId)) {
        url = base + remoteId + "/" + localId + "/catalog.json";
        Catalog_SetReportError(catalog, false);
        updatePath = true;
      } else {
        url = base + remoteId + "/catalog.json";
      }
    }
    Catalog_SetUpdatePath(catalog, updatePath);
    Catalog_Load(catalog, url.c_str(), RepositoryRequireSignature(self, url.c_str()));
  }
};

class RefreshCompleteStep : public Step {
 public:
  using Step::Step;
  // Ends a refresh by clearing its action flag, but only once both sides are known. An
  // unconfigured local metafile counts as ready, matching the load step, which passes over it.
  void Enter(FiniteStateMachine&) override {
    // The flags of this tick are not computed yet; ask the parts directly.
    const bool localReady = !self->local_metafile_configured || MetaFile_IsLoadComplete(self->local_metafile);
    if (!localReady) return RepositoryConfigError(self, "Local metafile not loaded");
    if (!Repository_GetRemoteId(self)) return RepositoryConfigError(self, "Remote metafile not loaded");
    RepositorySetActionFlags(self, self->action_flags & ~action::kRefresh);
  }
};

class RemoteMetaFileLoadStep : public Step {
 public:
  using Step::Step;
  // The digest has to be in place before Process starts the load it applies to.
  void Enter(FiniteStateMachine&) override {
    if (const char* digest = ConfigString(self, "metafileDigest")) MetaFile_SetDigest(self->remote_metafile, digest);
  }
  void Process(FiniteStateMachine& m) override {
    void* mf = self->remote_metafile;
    if (MetaFile_IsLoadComplete(mf)) return m.NextState();
    if (MetaFile_IsAlive(mf) || m.GetCurrentTime() < MetaFile_GetResumeTime(mf)) return;
    std::string url;
    // An address in the sync configuration overrides the one from the catalog. Anything that does
    // not use file, http or https is taken for a path and converted first, so that the signature
    // decision below sees the final URL.
    if (const char* configured = ConfigString(self, "remote.metafile"))
      url = configured;
    else if (const char* fromCatalog = Catalog_GetMetaFile(self->catalog))
      url = fromCatalog;
    if (url.empty()) return RepositoryConfigError(self, "Missing remote metafile");
    if (!URL_CompareProtocol(url, "file") && !URL_CompareProtocol(url, "http") && !URL_CompareProtocol(url, "https"))
      url = Path_ConvertToURL(url);
    MetaFile_Load(mf, url.c_str(), RepositoryRequireSignature(self, url.c_str()));
  }
};

class CopyStep : public Step {
 public:
  using Step::Step;
  // Configured on entry rather than when the machine is built, because the remote metafile is
  // loaded only by the step before.
  void Enter(FiniteStateMachine&) override {
    if (!RepositoryConfigureCopy(self)) RepositoryConfigError(self, "Copy configuration failed");
  }
  void Process(FiniteStateMachine& m) override {
    StorageCopy_Process(self->copy);
    if (StorageCopy_IsComplete(self->copy)) m.NextState();
  }
};

class ApplyStep : public Step {
 public:
  using Step::Step;
  void Enter(FiniteStateMachine& m) override {
    if (!self->apply_enabled) return m.NextState();
    StorageCopy_Start(self->apply);
    self->copy_configured = true;
  }
  void Process(FiniteStateMachine& m) override {
    StorageCopy_Process(self->apply);
    if (StorageCopy_IsComplete(self->apply)) m.NextState();
  }
};

// Shared body of the four cleanups: it removes from one storage what the source metafile lists and
// the destination metafile does not. Subclasses choose the storage and the two metafiles. It
// passes over the work when cleanup is off, when the storage has no interface, or when a local id
// is needed and there is none.
class CleanupStep : public Step {
 public:
  CleanupStep(RepositoryStruct* repository, const char* name, bool local, bool needsLocalId)
      : Step(repository), name_(name), local_(local), needs_local_id_(needsLocalId) {}
  virtual Storage* GetStorage() { return local_ ? &self->local : &self->pending; }
  virtual void* GetCleanup() { return local_ ? self->local_cleanup : self->pending_cleanup; }
  virtual void* GetSourceMetafile() = 0;
  virtual void* GetDestMetafile() = 0;  // null: everything of the source goes
  void Enter(FiniteStateMachine& m) override {
    if (needs_local_id_ && !RepositoryLocalId(self)) return m.NextState();
    if (!self->cleanup || !Storage_HasInterface(GetStorage())) return m.NextState();
    RepositoryLog(self, "Cleaning %s", name_);
    void* cleanup = GetCleanup();
    StorageCleanup_SetStorageHandle(cleanup, GetStorage());
    StorageCleanup_SetSourceMetaFileHandle(cleanup, GetSourceMetafile());
    // Sync and erase use the same cleanup objects, so the destination must be set on every run.
    // Without the blank one, an erase after a sync could still hold the remote metafile and spare
    // the files listed there.
    if (void* dest = GetDestMetafile())
      StorageCleanup_SetDestMetaFileHandle(cleanup, dest);
    else
      StorageCleanup_SetBlankDestMetaFileHandle(cleanup);
    StorageCleanup_Start(cleanup);
  }
  void Process(FiniteStateMachine& m) override {
    void* cleanup = GetCleanup();
    StorageCleanup_Process(cleanup);
    if (StorageCleanup_IsComplete(cleanup)) m.NextState();
  }

 private:
  const char* name_;
  bool local_;
  bool needs_local_id_;
};

// Removes what only the old version has: if the local metafile lists a and b and the remote one b
// and c, a goes. It needs a local id, so a first install skips it.
class CleanupLocalSyncStep : public CleanupStep {
 public:
  explicit CleanupLocalSyncStep(RepositoryStruct* r) : CleanupStep(r, "local", true, true) {}
  void* GetSourceMetafile() override { return self->local_metafile; }
  void* GetDestMetafile() override { return self->remote_metafile; }
};

// The pending storage served the version just installed, so the remote metafile says what to clear
// and nothing is kept. No local id is needed, as a first install leaves pending data too.
class CleanupPendingSyncStep : public CleanupStep {
 public:
  explicit CleanupPendingSyncStep(RepositoryStruct* r) : CleanupStep(r, "pending", false, false) {}
  void* GetSourceMetafile() override { return self->remote_metafile; }
  void* GetDestMetafile() override { return nullptr; }
};

class EraseLocalStep : public CleanupStep {
 public:
  explicit EraseLocalStep(RepositoryStruct* r) : CleanupStep(r, "local", true, true) {}
  void* GetSourceMetafile() override { return self->local_metafile; }
  void* GetDestMetafile() override { return nullptr; }
};

class ErasePendingStep : public CleanupStep {
 public:
  explicit ErasePendingStep(RepositoryStruct* r) : CleanupStep(r, "pending", false, false) {}
  // The erase machine never loads the remote metafile, so the local one has to describe the
  // pending storage too.
  void* GetSourceMetafile() override { return self->local_metafile; }
  void* GetDestMetafile() override { return nullptr; }
};

class MetaFileSaveStep : public Step {
 public:
  using Step::Step;
  void Enter(FiniteStateMachine& m) override {
    if (!self->metafile_save) return m.NextState();
    MetaFile_SetHashAlgorithm(self->remote_metafile, "SHA256");
    RepositoryLog(self, "Saving metafile");
    // The step object can be entered again by a later sync, and the metafile may still report an
    // earlier save as complete. Without this reset the new version would never be written.
    started_ = false;
  }
  void Process(FiniteStateMachine& m) override {
    void* mf = self->remote_metafile;
    if (started_ && MetaFile_IsSaveComplete(mf)) return m.NextState();
    if (MetaFile_IsAlive(mf) || m.GetCurrentTime() < MetaFile_GetResumeTime(mf)) return;
    const char* path = ConfigString(self, "metafile");
    if (!path) return RepositoryConfigError(self, "Missing local metafile");
    // If the save does not start, the flag stays false and a later tick tries again. The path is
    // the one the local metafile is loaded from, so after this the new version counts as the
    // installed one.
    started_ = MetaFile_Save(mf, path);
  }

 private:
  bool started_ = false;  // a save of this run was started
};

class SyncCompleteStep : public Step {
 public:
  using Step::Step;
  void Enter(FiniteStateMachine&) override {
    RepositorySetActionFlags(self, self->action_flags & ~action::kSync);
  }
};

class EraseStartStep : public Step {
 public:
  using Step::Step;
  void Enter(FiniteStateMachine& m) override {
    // Without a local id there is nothing to erase: the flag is cleared and the machine stays
    // here, so the later steps neither delete content nor touch the metafile.
    if (!RepositoryLocalId(self)) {
      RepositorySetActionFlags(self, self->action_flags & ~action::kErase);
      return;
    }
    if (!RepositoryConfigureErase(self)) return RepositoryConfigError(self, "Erase configuration failed");
    m.NextState();
  }
};

class EraseMetaFileStep : public Step {
 public:
  using Step::Step;
  void Enter(FiniteStateMachine& m) override {
    if (self->metafile_save)
      RepositoryLog(self, "Erasing metafile");
    else
      m.NextState();
  }
  // Deletes the metafile, then its folder if that is left empty. A file already gone counts as
  // done, which also covers an erase that was interrupted after this point.
  void Process(FiniteStateMachine& m) override {
    const char* path = ConfigString(self, "metafile");
    if (!path || !Path_Exists(path)) return m.NextState();
    if (self->reset_time > m.GetCurrentTime()) return;
    int error = 0;
    if (!Path_EraseFile(path, 1, &error)) {
      double resume = 0;
      // The policy answers a failed delete of the local metafile with a retry 5 seconds later, so
      // a failure at 100 sets reset_time to 105. This source is never counted as permanent, so the
      // attempts go on for as long as the delete fails.
      self->policy.Report(kSourceMetaFileLocal, -1, self->policy.GetErrorCount(), kRequestDelete, 964, error, resume);
      self->reset_time = resume;
      return;
    }
    const std::string folder(Path_RemoveFilename(path));
    if (!folder.empty() && Path_DirectoryExists(folder.c_str())) {
      Path_EnsureWritable(folder.c_str());
      // The folder may hold files that are not part of the content, so it goes only when empty.
      // The result is ignored because a leftover folder does not make the erase fail.
      if (Path_IsDirectoryEmpty(folder.c_str(), false)) {
        RepositoryVerbose(self, "Collapse directory (%s)", folder.c_str());
        int ignored = 0;
        Path_EraseDirectory(folder.c_str(), 1, &ignored);
      }
    }
    m.NextState();
  }
};

class EraseCompleteStep : public Step {
 public:
  using Step::Step;
  void Enter(FiniteStateMachine&) override {
    RepositorySetActionFlags(self, self->action_flags & ~action::kErase);
  }
};

template <typename... Steps>
std::unique_ptr<FiniteStateMachine> Machine(RepositoryStruct* self) {
  std::vector<std::unique_ptr<StateStep>> steps;
  (steps.push_back(std::make_unique<Steps>(self)), ...);
  return std::make_unique<FiniteStateMachine>(std::move(steps));
}

}  // namespace

std::unique_ptr<FiniteStateMachine> RepositoryRefreshMachine(RepositoryStruct* self) {
  // The order matters: the catalog step needs the local id for its update path and the remote id,
  // which the alias may supply, for its URL.
  return Machine<LocalMetaFileLoadStep, AliasStep, CatalogStep, RefreshCompleteStep>(self);
}

std::unique_ptr<FiniteStateMachine> RepositorySyncMachine(RepositoryStruct* self) {
  // The metafile is saved after the cleanups because it replaces the list of the old version.
  // Saved earlier, a sync interrupted in between would find the new list next time and no longer
  // know which old files to remove.
  return Machine<RemoteMetaFileLoadStep, CopyStep, ApplyStep, CleanupLocalSyncStep, CleanupPendingSyncStep,
                 MetaFileSaveStep, SyncCompleteStep>(self);
}

std::unique_ptr<FiniteStateMachine> RepositoryEraseMachine(RepositoryStruct* self) {
  // Content goes before the metafile, since the metafile is the only list of what to delete; an
  // interrupted erase can load it again and carry on.
  return Machine<LocalMetaFileLoadStep, EraseStartStep, EraseLocalStep, ErasePendingStep, EraseMetaFileStep,
                 EraseCompleteStep>(self);
}

}  // namespace base
