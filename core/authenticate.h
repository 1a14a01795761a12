#pragma once
// The trust context and the checks built on it. core::Authenticate is the
// process-wide table of named certificate stores that configuration and
// workflows refer to: "app" (a store list that starts with the platform
// store as its only member), "platform" (the system store, which vouches
// for TLS servers only) and "null" (trusts nothing), plus what others add.
// Around it: the code-signature check of a program or library file, the
// trust check of a DER certificate file, and AuthenticateAsync, which runs
// a code-signature check on a thread of its own and reports on the owner's
// thread when polled.
//
// With the security switch off (core/authenticateflag.h) the checks report
// success without checking.

#include <cstdint>
#include <mutex>
#include <string_view>

#include "core/authenticateflag.h"

struct CertStoreInterface;
struct CertStoreTable;

constexpr uint32_t kAuthenticateAsyncClassId = 0x316d72f1;

namespace core {

// One per process, made on first use; its tables have their own locks and
// may be used from any thread.
class Authenticate {
 public:
  static Authenticate* Get();

  // Builds the start-up table; does nothing while it exists.
  void Startup();
  // The named store with a reference added. A name not in the table logs an
  // error and yields the "null" store: never null.
  CertStoreInterface* GetTableCertStore(std::string_view name);
  // The table, owned by the context, to which others add their stores.
  CertStoreTable* GetTable();
  // The "app" store list with a reference added (CertStoreList_Release),
  // for the configuration that refills it.
  void* GetAppCertStoreList();
  // Deletes the table and releases the "app" list; the next use builds
  // them again.
  void Remove();

  Authenticate(const Authenticate&) = delete;
  Authenticate& operator=(const Authenticate&) = delete;

 private:
  Authenticate() = default;
  ~Authenticate();
  void StartupLocked();

  std::mutex mutex_;  // guards the two pointers, not what they point to
  CertStoreTable* table_ = nullptr;
  void* app_list_ = nullptr;
};

}  // namespace core

bool Authenticate_Init();
bool Authenticate_Remove();

// The file's code signature is intact and its signer trusted by the store.
bool Authenticate_Validate(CertStoreInterface* store, const char* path);
// The file holds one DER certificate (at most 1 MiB) that the store trusts.
bool Authenticate_ValidateX509(CertStoreInterface* store, const char* path);
// The same with the store of that name in the table; a name not there
// trusts nothing. The script method "authenticateX509" of QVX.Platform.
bool Authenticate_ValidateX509Interop(const char* storeName, const char* path);

// Background code-signature checks. Every call runs on the owner's thread
// and checks the handle (a wrong one aborts).
using AuthenticateAsyncCompleteFunction = void (*)(void* user, void* handle, bool success);

void* AuthenticateAsync_Create();
// Releases the previous store and keeps a reference to this one (null: none).
bool AuthenticateAsync_SetCertStoreHandle(void* handle, CertStoreInterface* store);
bool AuthenticateAsync_SetSourcePath(void* handle, const char* path);
const char* AuthenticateAsync_GetSourcePath(void* handle);
// Set once; setting it again aborts.
bool AuthenticateAsync_SetCompleteCallback(void* handle, void* user, AuthenticateAsyncCompleteFunction function);
// Starts the check of the source path against the store on a new thread.
// False when one is still running ("Already running") or no thread could be
// started (the completion then gets false at once). With security off no
// thread starts and the next Process reports success.
bool AuthenticateAsync_Start(void* handle);
// Delivers the completion once the check has ended; always true. The
// completion may delete the handle.
bool AuthenticateAsync_Process(void* handle);
// Drops one reference and clears *handle; true when the handle was
// destroyed. Destruction waits up to 120 s for a running check, then lets
// it finish on its own.
bool AuthenticateAsync_Delete(void** handle);

namespace core::internal {
// Test seams. The check a worker runs (null: Authenticate_Validate), and
// how long destruction waits for a worker (negative: 120 s).
using AuthenticateValidator = bool (*)(CertStoreInterface* store, const char* path);
void SetAuthenticateValidator(AuthenticateValidator validator);
void SetAuthenticateJoinTimeout(int milliseconds);
}  // namespace core::internal
