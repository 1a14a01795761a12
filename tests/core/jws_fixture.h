#pragma once
// The keys, certificates, JWK set and tokens of tests/core/jws_fixture.py,
// made once per build folder and version of the script and copied into a
// folder private to the test program; helpers to read them and to build the
// stores they go with.

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <initializer_list>
#include <string>

#include "core/certstore.h"
#include "core/certstorejwks.h"
#include "core/certstorethumbprint.h"
#include "core/class.h"
#include "core/dictionary.h"
#include "core/hash.h"
#include "core/json.h"
#include "core/x509.h"
#include "tests/core/test_util.h"

namespace jws_fixture {

// The wall clock the claim tokens were made against.
constexpr double kNow = 1700000000;

// Empty when the script failed (the failure is reported).
inline const std::string& Dir() {
  static const std::string dir = [] {
    namespace fs = std::filesystem;
    const std::string script = test_util::ReadFile(test_util::TestFile("jws_fixture.py"));
    const fs::path cache = fs::path(test_paths::BinaryDir()) /
                           ("jws-fixture-" + std::to_string(CRC_Update(0, script.data(), script.size())));
    std::error_code error;
    if (!fs::exists(cache / "done")) {
      test_util::TempDir fresh("kl-jws-make");
      std::string output;
      if (test_util::RunPython("jws_fixture.py", fresh.path(), &output) != 0) {
        ADD_FAILURE() << "jws_fixture.py failed: " << output;
        return std::string();
      }
      test_util::WriteFile(fresh.Path("done"), "");
      // Another test program may have made it meanwhile: either copy serves.
      fs::path staging = cache;
      staging += "." + std::to_string(getpid());
      fs::copy(fresh.path(), staging, fs::copy_options::recursive, error);
      fs::rename(staging, cache, error);
      if (error) fs::remove_all(staging, error);
    }
    static test_util::TempDir temp("kl-jws");
    fs::copy(cache, temp.path(), fs::copy_options::recursive | fs::copy_options::overwrite_existing, error);
    if (error) {
      ADD_FAILURE() << "copying " << cache << ": " << error.message();
      return std::string();
    }
    return temp.path();
  }();
  return dir;
}

inline std::string Read(const std::string& file) { return test_util::ReadFile(Dir() + "/" + file); }

inline std::string Token(const std::string& name) { return Read(name + ".jwt"); }

inline core::ScopedX509 Certificate(const std::string& name) {
  const std::string der = Read(name + ".der");
  core::ScopedX509 x(X509_Create());
  X509_BuildFromBuffer(x.get(), reinterpret_cast<const uint8_t*>(der.data()), der.size());
  return x;
}

// A document of the fixture (or any JSON text), parsed; released by Root.
inline void LoadJson(const std::string& text, test_util::Root& into) {
  core::JSON json(into);
  EXPECT_TRUE(json.Load(text)) << text.substr(0, 200);
}

// The fingerprint openssl printed for a certificate: "sha1", "sha256" in
// base64url, "sha1-b64", "sha256-b64" in padded base64.
inline std::string Fingerprint(const std::string& certificate, const std::string& form) {
  test_util::Root all;
  LoadJson(Read("thumbprints.json"), all);
  const auto& text = Dictionary_GetStringByPath(Dictionary_SkipRoot(all), (certificate + "." + form).c_str());
  EXPECT_TRUE(text.has_value()) << certificate << " " << form;
  return text.value_or("");
}

// An owned store interface.
struct Store {
  Store() = default;
  explicit Store(CertStoreInterface* i) : interface(i) {}
  ~Store() {
    if (interface) CertStoreInterface_Release(&interface);
  }
  Store(Store&& other) noexcept : interface(other.interface) { other.interface = nullptr; }
  Store& operator=(const Store&) = delete;
  operator CertStoreInterface*() const { return interface; }
  CertStoreInterface* interface = nullptr;
};

// A key store holding the text of key-NAME.b64.
inline Store KeyStore(const std::string& name) {
  void* key = CertStoreKey_Create();
  EXPECT_TRUE(CertStoreKey_Decode(key, Read("key-" + name + ".b64").c_str())) << name;
  Store store(CertStoreKey_GetInterfaceHandle(key));
  Class_Release(&key);
  return store;
}

// A JWK-set store holding a set given as JSON text (the fixture's by default).
inline Store JwksStore(const std::string& set = Read("jwks.json")) {
  void* jwks = CertStoreJWKS_Create();
  test_util::Root document;
  LoadJson(set, document);
  EXPECT_TRUE(CertStoreJWKS_SetJWKSHandle(jwks, document));
  Store store(CertStoreJWKS_GetInterfaceHandle(jwks));
  CertStoreJWKS_Release(&jwks);
  return store;
}

// A thumbprint store pinning the SHA-256 thumbprints of the named certificates.
inline Store ThumbprintStore(std::initializer_list<std::string> pinned) {
  core::CertStoreThumbprint* thumbprints = CertStoreThumbprint_Create();
  test_util::Root pins;
  for (const std::string& name : pinned)
    Dictionary_AddString(pins, nullptr, Fingerprint(name, "sha256-b64").c_str(), nullptr);
  EXPECT_TRUE(CertStoreThumbprint_TrustDictionary(thumbprints, pins));
  Store store(CertStoreThumbprint_GetInterfaceHandle(thumbprints));
  CertStoreThumbprint_Release(&thumbprints);
  return store;
}

}  // namespace jws_fixture
