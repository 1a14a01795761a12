#pragma once
// The certificates of tests/core/x509_fixture.py, made once per test program
// in a temporary folder, and a small pinning certificate store built with
// the store interface's setters.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "core/certstore.h"
#include "core/class.h"
#include "core/hash.h"
#include "core/memory.h"
#include "core/x509.h"
#include "tests/core/test_util.h"

namespace x509_fixture {

// The fixture folder, private to this process; empty when the script failed
// (the failure is reported). The certificates are made once per build folder
// and version of the script, and copied here.
inline const std::string& Dir() {
  static const std::string dir = [] {
    namespace fs = std::filesystem;
    const std::string script = test_util::ReadFile(test_util::TestFile("x509_fixture.py"));
    const fs::path cache =
        fs::path(test_paths::BinaryDir()) / ("x509-fixture-" + std::to_string(CRC_Update(0, script.data(), script.size())));
    std::error_code error;
    if (!fs::exists(cache / "done")) {
      test_util::TempDir fresh("kl-x509-make");
      std::string output;
      if (test_util::RunPython("x509_fixture.py", fresh.path(), &output) != 0) {
        ADD_FAILURE() << "x509_fixture.py failed: " << output;
        return std::string();
      }
      test_util::WriteFile(fresh.Path("done"), "");
      // Another test process may have made it meanwhile: either copy serves.
      fs::create_directories(cache.parent_path(), error);
      fs::path staging = cache;
      staging += "." + std::to_string(getpid());
      fs::copy(fresh.path(), staging, fs::copy_options::recursive, error);
      fs::rename(staging, cache, error);
      if (error) fs::remove_all(staging, error);
    }
    static test_util::TempDir temp("kl-x509");
    fs::copy(cache, temp.path(), fs::copy_options::recursive | fs::copy_options::overwrite_existing, error);
    if (error) {
      ADD_FAILURE() << "copying " << cache << ": " << error.message();
      return std::string();
    }
    return temp.path();
  }();
  return dir;
}

inline std::string Path(const std::string& name) { return Dir() + "/" + name; }

inline std::string Der(const std::string& name) { return test_util::ReadFile(Path(name + ".der")); }

inline core::ScopedX509 FromDer(const std::string& der) {
  core::ScopedX509 x(X509_Create());
  X509_BuildFromBuffer(x.get(), reinterpret_cast<const uint8_t*>(der.data()), der.size());
  return x;
}

// The fixture's certificate of that name.
inline core::ScopedX509 Load(const std::string& name) { return FromDer(Der(name)); }

inline std::string DerOf(void* certificate) {
  const uint8_t* bytes = nullptr;
  size_t length = 0;
  X509_GetASN1(certificate, &bytes, &length);
  return std::string(reinterpret_cast<const char*>(bytes), length);
}

// A store that trusts and distrusts the certificates pinned by their DER,
// and records what it was asked.
class PinStore {
 public:
  PinStore() {
    self_ = core::NewHandle<Object>();
    self_->header.Init(0x51a7e5e1, [](void** variable) {
      core::DeleteHandle(static_cast<Object*>(*variable));
      *variable = nullptr;
      return true;
    });
    self_->owner = this;
    CertStoreInterface* i = &self_->interface;
    CertStoreInterface_SetAddRefCallback(i, self_, [](CertStoreInterface* interface, void* user) {
      Class_AddRef(user);
      return interface;
    });
    CertStoreInterface_SetReleaseCallback(i, self_, [](CertStoreInterface** interface, void* user) {
      *interface = nullptr;
      return Class_Release(&user);
    });
    CertStoreInterface_SetX509IsTrustedCallback(
        i, self_, [](CertStoreInterface*, void* user, void* certificate, bool* distrusted) {
          auto* self = static_cast<Object*>(user);
          const std::string der = DerOf(certificate);
          self->asked.push_back(der);
          *distrusted = self->distrusted.contains(der);
          return !*distrusted && self->trusted.contains(der);
        });
    CertStoreInterface_SetX509IsTrustedJWSCallback(i, self_,
                                                   [](CertStoreInterface*, void*, void*, void** key, bool* distrusted) {
                                                     *key = nullptr;
                                                     *distrusted = false;
                                                     return false;
                                                   });
  }
  ~PinStore() {
    void* p = self_;
    Class_Release(&p);
  }
  PinStore(const PinStore&) = delete;
  PinStore& operator=(const PinStore&) = delete;

  CertStoreInterface* get() { return &self_->interface; }
  operator CertStoreInterface*() { return get(); }
  void Trust(const std::string& name) { self_->trusted.insert(Der(name)); }
  void Distrust(const std::string& name) { self_->distrusted.insert(Der(name)); }
  void TrustDer(const std::string& der) { self_->trusted.insert(der); }
  // How often the certificate of that name was asked about.
  int Asked(const std::string& name) const {
    const std::string der = Der(name);
    int n = 0;
    for (const std::string& a : self_->asked) n += a == der;
    return n;
  }
  size_t AskedTotal() const { return self_->asked.size(); }

 private:
  struct Object {
    ClassStruct header;
    CertStoreInterface interface;
    PinStore* owner;
    std::set<std::string> trusted;
    std::set<std::string> distrusted;
    std::vector<std::string> asked;
  };
  Object* self_;
};

}  // namespace x509_fixture
