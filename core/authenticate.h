#pragma once
// The trust context: the process-wide table of named certificate stores
// that configuration and workflows refer to ("app", "platform", "null" and
// the stores added later), the "app" store list, and the switch for
// signature and certificate checks.
//
// "app" is a list that starts with the platform store; members added later
// are asked first. A name that is not in the table answers the "null"
// store, which trusts nothing, so a misconfigured name never widens trust.

#include <shared_mutex>

struct CertStoreInterface;
struct CertStoreTable;

// Whether trust checks are on. Until the switch is wired to the workflow
// application this answers true: every check stays on.
bool Authenticate_Enabled();

namespace core {

class Authenticate {
 public:
  // Made and started on first use; lives until the process ends.
  static Authenticate& Get();
  Authenticate(const Authenticate&) = delete;
  Authenticate& operator=(const Authenticate&) = delete;

  // Builds the table and the "app" list; runs once.
  void Startup();
  // The named store with a reference for the caller; never null.
  CertStoreInterface* GetTableCertStore(const char* name);

 private:
  Authenticate() = default;
  ~Authenticate();

  CertStoreTable* table_ = nullptr;
  void* app_list_ = nullptr;
  std::shared_mutex mutex_;
};

}  // namespace core
