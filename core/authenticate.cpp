#include "core/authenticate.h"

#include <sys/stat.h>

#include <atomic>
#include <cstdarg>
#include <string>
#include <vector>

#include "core/callback.h"
#include "core/certstore.h"
#include "core/class.h"
#include "core/debug.h"
#include "core/executable.h"
#include "core/file.h"
#include "core/fileops.h"
#include "core/log.h"
#include "core/memory.h"
#include "core/platform_thread.h"
#include "core/str.h"
#include "core/thread.h"
#include "core/x509.h"
#include "core/x509chain.h"

namespace {

constexpr int kJoinTimeoutMs = 120000;
// Certificates are small; a page may name any file.
constexpr int64_t kMaxCertificateFile = int64_t{1} << 20;

std::atomic<core::internal::AuthenticateValidator> g_validator{nullptr};
std::atomic<int> g_join_timeout{kJoinTimeoutMs};

// A new Null store's interface, the only reference to it.
CertStoreInterface* NullStore() {
  void* null = CertStoreNull_Create();
  CertStoreInterface* interface = CertStoreNull_GetInterfaceHandle(null);
  CertStoreNull_Release(&null);
  return interface;
}

}  // namespace

// ---- the trust context ----

core::Authenticate* core::Authenticate::Get() {
  static Authenticate context;
  return &context;
}

core::Authenticate::~Authenticate() { Remove(); }

void core::Authenticate::StartupLocked() {
  if (!app_list_) app_list_ = CertStoreList_Create();
  if (table_) return;
  table_ = CertStoreTable_Create();

  CertStoreInterface* app = CertStoreList_GetInterfaceHandle(app_list_);
  CertStoreTable_Add(table_, "app", false, app);
  CertStoreInterface_Release(&app);

  void* platform = CertStorePlatform_Create();
  CertStoreInterface* platformInterface = CertStorePlatform_GetInterfaceHandle(platform);
  CertStoreTable_Add(table_, "platform", false, platformInterface);
  CertStoreList_Add(app_list_, platformInterface);
  CertStoreInterface_Release(&platformInterface);
  CertStorePlatform_Release(&platform);

  void* null = CertStoreNull_Create();
  CertStoreInterface* nullInterface = CertStoreNull_GetInterfaceHandle(null);
  CertStoreTable_Add(table_, "null", false, nullInterface);
  CertStoreInterface_Release(&nullInterface);
  CertStoreNull_Release(&null);
}

void core::Authenticate::Startup() {
  std::lock_guard lock(mutex_);
  StartupLocked();
}

CertStoreInterface* core::Authenticate::GetTableCertStore(std::string_view name) {
  std::lock_guard lock(mutex_);
  StartupLocked();
  if (CertStoreInterface* store = CertStoreTable_GetInterfaceHandle(table_, std::string(name).c_str())) return store;
  core::LogError("Unable to find certificate store (%.*s)", static_cast<int>(name.size()), name.data());
  return CertStoreTable_GetInterfaceHandle(table_, "null");
}

CertStoreTable* core::Authenticate::GetTable() {
  std::lock_guard lock(mutex_);
  StartupLocked();
  return table_;
}

void* core::Authenticate::GetAppCertStoreList() {
  std::lock_guard lock(mutex_);
  StartupLocked();
  return Class_AddRef(app_list_);
}

void core::Authenticate::Remove() {
  CertStoreTable* table = nullptr;
  void* list = nullptr;
  {
    std::lock_guard lock(mutex_);
    std::swap(table, table_);
    std::swap(list, app_list_);
  }
  // A store's last release may run any code: outside the lock.
  if (table) CertStoreTable_Delete(table);
  if (list) CertStoreList_Release(&list);
}

bool Authenticate_Init() {
  core::Authenticate::Get()->Startup();
  return true;
}

bool Authenticate_Remove() {
  core::Authenticate::Get()->Remove();
  return true;
}

// ---- checks ----

bool Authenticate_Validate(CertStoreInterface* store, const char* path) {
  core::CheckClassId(store, kCertStoreInterfaceTag);
  core::CheckPointer(path);
  if (!Authenticate_Enabled()) {
    core::LogDebug("Skipping library authentication (%s)", path);
    return true;
  }
  if (!Executable_Authenticate(store, path)) {
    core::LogDebug("Library validation failed (%s)", path);
    return false;
  }
  return true;
}

namespace {

// The whole file, when it is a regular file of 1 byte to 1 MiB.
bool ReadCertificateFile(const char* path, std::vector<uint8_t>& bytes) {
  // Only a regular file: opening a FIFO a page names would block.
  struct stat status {};
  if (!Path_Stat(path, true, &status) || !S_ISREG(status.st_mode)) return false;
  void* file = File_Create();
  // One attempt: the main thread must not wait on a file a page names.
  File_SetRetries(file, 1);
  bool whole = false;
  if (File_Open(file, path, core::file_mode::kRead | core::file_mode::kSharedRead | core::file_mode::kQuiet)) {
    const int64_t size = File_GetFileSize(file);
    if (size < 1 || size > kMaxCertificateFile) {
      core::LogError("Invalid size for file [%s] (%lli)", path, static_cast<long long>(size));
    } else {
      bytes.resize(static_cast<size_t>(size));
      size_t got = 0;
      int32_t count = 0;
      while (got < bytes.size() &&
             File_Read(file, bytes.data() + got, static_cast<int32_t>(bytes.size() - got), &count) && count > 0)
        got += static_cast<size_t>(count);
      whole = got == bytes.size();
    }
    File_Close(file);
  }
  File_Delete(&file);
  return whole;
}

}  // namespace

bool Authenticate_ValidateX509(CertStoreInterface* store, const char* path) {
  core::CheckClassId(store, kCertStoreInterfaceTag);
  core::CheckPointer(path);
  if (!Authenticate_Enabled()) {
    core::LogDebug("Skipping certificate authentication (%s)", path);
    return true;
  }
  std::vector<uint8_t> bytes;
  bool trusted = false;
  if (ReadCertificateFile(path, bytes)) {
    core::ScopedX509 certificate(X509_Create());
    if (X509_BuildFromBuffer(certificate.get(), bytes.data(), bytes.size())) {
      core::X509Chain chain;
      void* alone = certificate.get();
      if (chain.Add(std::move(certificate))) trusted = chain.VerifyX509(alone, store);
    }
  }
  if (!trusted) core::LogDebug("Certificate file validation (%s) failed", path);
  return trusted;
}

bool Authenticate_ValidateX509Interop(const char* storeName, const char* path) {
  core::CheckPointer(storeName);
  core::CheckPointer(path);
  CertStoreInterface* store = CertStoreTable_GetInterfaceHandle(core::Authenticate::Get()->GetTable(), storeName);
  if (!store) {
    core::LogDebug("Unable to find key store (%.*s)", static_cast<int>(std::string_view(storeName).size()),
                   storeName);
    store = NullStore();
  }
  void* list = CertStoreList_Create();
  CertStoreList_Add(list, store);
  CertStoreInterface_Release(&store);
  CertStoreInterface* listInterface = CertStoreList_GetInterfaceHandle(list);
  const bool trusted = Authenticate_ValidateX509(listInterface, path);
  CertStoreInterface_Release(&listInterface);
  CertStoreList_Release(&list);
  return trusted;
}

// ---- background checks ----

namespace {

// What one background check needs. The handle and its worker each hold a
// reference, so a worker that outlives the handle (a timed-out join at
// destruction) still has its store, path and result.
struct AsyncRun {
  std::atomic<int32_t> references{2};
  CertStoreInterface* store = nullptr;
  std::string path;
  std::string instance_id;
  ClassPrintStruct identity{};
  bool result = false;  // written by the worker, read after it was joined
};

void ReleaseRun(AsyncRun** variable) {
  AsyncRun* run = *variable;
  *variable = nullptr;
  if (!run || run->references.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  if (run->store) CertStoreInterface_Release(&run->store);
  core::DeleteHandle(run);
}

struct AuthenticateAsyncStruct {
  ClassStruct header;
  ClassPrintStruct identity{};
  Thread* thread = nullptr;
  CertStoreInterface* store = nullptr;
  bool running = false;
  std::string source_path;
  CallbackBase complete{};
  bool result = false;
  AsyncRun* run = nullptr;
};

AuthenticateAsyncStruct* Self(void* handle, const std::source_location& where = std::source_location::current()) {
  core::CheckHandle(handle, kAuthenticateAsyncClassId, where);
  return static_cast<AuthenticateAsyncStruct*>(handle);
}

void Log(ClassPrintStruct* identity, const char* format, ...) __attribute__((format(printf, 2, 3)));
void Log(ClassPrintStruct* identity, const char* format, ...) {
  va_list args;
  va_start(args, format);
  ClassPrint_VLog(identity, 0, format, args);
  va_end(args);
}

void Complete(AuthenticateAsyncStruct* self, bool success) {
  void* user = nullptr;
  void* function = nullptr;
  if (!CallbackBase_GetReal(&self->complete, &user, &function)) return;
  reinterpret_cast<AuthenticateAsyncCompleteFunction>(function)(user, self, success);
}

void* Worker(void* data) {
  auto* run = static_cast<AsyncRun*>(data);
  Platform_ThreadSelfSetDescription("AuthenticateAsync");
  if (Authenticate_Enabled()) {
    const core::internal::AuthenticateValidator validator = g_validator.load();
    run->result = validator ? validator(run->store, run->path.c_str()) : Authenticate_Validate(run->store, run->path.c_str());
  } else {
    Log(&run->identity, "Skipping authentication (%s)", run->path.c_str());
    run->result = true;
  }
  ReleaseRun(&run);
  return nullptr;
}

bool AuthenticateAsync_DeleteInt(void** variable) {
  AuthenticateAsyncStruct* self = Self(*variable);
  if (self->thread && !Thread_Join(g_join_timeout.load(), &self->thread)) {
    Log(&self->identity, "Timeout waiting on authenticate thread shutdown");
    // The worker keeps its own reference to what it uses.
    Thread_Detach(&self->thread);
  }
  ReleaseRun(&self->run);
  if (self->store) CertStoreInterface_Release(&self->store);
  core::DeleteHandle(self);
  *variable = nullptr;
  return true;
}

}  // namespace

void* AuthenticateAsync_Create() {
  auto* self = core::NewHandle<AuthenticateAsyncStruct>();
  self->header.Init(kAuthenticateAsyncClassId, AuthenticateAsync_DeleteInt);
  String_Guid(self->header.instance_id, sizeof(self->header.instance_id));
  core::InitDebugIdentity(self->identity, self->header.instance_id, "AuthenticateAsync", self);
  return self;
}

bool AuthenticateAsync_SetCertStoreHandle(void* handle, CertStoreInterface* store) {
  AuthenticateAsyncStruct* self = Self(handle);
  if (store) core::CheckClassId(store, kCertStoreInterfaceTag);
  if (self->store) CertStoreInterface_Release(&self->store);
  if (store) self->store = CertStoreInterface_AddRef(store);
  return true;
}

bool AuthenticateAsync_SetSourcePath(void* handle, const char* path) {
  AuthenticateAsyncStruct* self = Self(handle);
  core::CheckPointer(path);
  self->source_path = path;
  return true;
}

const char* AuthenticateAsync_GetSourcePath(void* handle) { return Self(handle)->source_path.c_str(); }

bool AuthenticateAsync_SetCompleteCallback(void* handle, void* user, AuthenticateAsyncCompleteFunction function) {
  AuthenticateAsyncStruct* self = Self(handle);
  void* u = nullptr;
  void* f = nullptr;
  if (CallbackBase_GetReal(&self->complete, &u, &f)) Debug_AbortInt(__FILE__, __LINE__, "Callback already registered");
  CallbackBase_SetReal(&self->complete, false, user, reinterpret_cast<void*>(function));
  return true;
}

bool AuthenticateAsync_Start(void* handle) {
  AuthenticateAsyncStruct* self = Self(handle);
  if (self->thread) {
    Log(&self->identity, "Already running");
    return false;
  }
  if (!Authenticate_Enabled()) {
    Log(&self->identity, "Skipping authentication (%s)", self->source_path.c_str());
    self->running = true;
    self->result = true;
    return true;
  }
  self->result = false;
  ReleaseRun(&self->run);
  auto* run = core::NewHandle<AsyncRun>();
  // Without a store the check trusts nothing.
  run->store = self->store ? CertStoreInterface_AddRef(self->store) : NullStore();
  run->path = self->source_path;
  run->instance_id = self->header.instance_id;
  core::InitDebugIdentity(run->identity, run->instance_id.c_str(), "AuthenticateAsync", run);
  if (Thread_Begin(&self->thread, run, Worker)) {
    self->run = run;
    self->running = true;
    return true;
  }
  run->references.store(1);
  ReleaseRun(&run);
  Log(&self->identity, "Unable to create authentication process thread");
  core::ScopedHandle hold(Class_AddRef(self));
  Complete(self, false);
  return false;
}

bool AuthenticateAsync_Process(void* handle) {
  AuthenticateAsyncStruct* self = Self(handle);
  if (!self->running) return true;
  if (self->thread) {
    if (!Thread_Join(0, &self->thread)) return true;
    self->result = self->run->result;
    ReleaseRun(&self->run);
  }
  // Cleared before the call, and the handle held across it: the completion
  // may start again or delete the handle.
  self->running = false;
  core::ScopedHandle hold(Class_AddRef(self));
  Complete(self, self->result);
  return true;
}

bool AuthenticateAsync_Delete(void** handle) {
  core::CheckPointer(handle);
  Self(*handle);
  return Class_Release(handle) == 0;
}

namespace core::internal {
void SetAuthenticateValidator(AuthenticateValidator validator) { g_validator.store(validator); }
void SetAuthenticateJoinTimeout(int milliseconds) {
  g_join_timeout.store(milliseconds < 0 ? kJoinTimeoutMs : milliseconds);
}
}  // namespace core::internal
