// Single-certificate trust through OpenSSL's chain verification against the
// default certificate locations, and those locations' store for TLS.

#include "core/trust.h"

#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <climits>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>

#include "core/debug.h"

namespace {

struct StoreFree {
  void operator()(X509_STORE* store) const { X509_STORE_free(store); }
};
struct CertFree {
  void operator()(X509* cert) const { X509_free(cert); }
};
struct ContextFree {
  void operator()(X509_STORE_CTX* ctx) const { X509_STORE_CTX_free(ctx); }
};

enum class Outcome { kProceed, kDeny, kFail };

// What the verification result means. Only a verified chain is trusted: an
// unfinished or empty chain never is. Expired and not yet valid
// certificates and an expired root are accepted by the verification flags,
// not by this table.
struct ResultRow {
  int error;
  Outcome outcome;
};
constexpr ResultRow kResults[] = {
    {X509_V_OK, Outcome::kProceed},
    {X509_V_ERR_CERT_REJECTED, Outcome::kDeny},
};

Outcome OutcomeOf(int error) {
  for (const ResultRow& row : kResults)
    if (row.error == error) return row.outcome;
  return Outcome::kFail;
}

// No SHA-1 or MD5 signatures, no RSA keys under 2048 bits.
constexpr int kSecurityLevel = 2;

std::mutex g_mutex;
std::unique_ptr<X509_STORE, StoreFree> g_store;
std::string g_store_key;

std::string Env(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

// The default store, loaded again when the locations it came from change.
X509_STORE* Store() {
  const std::string key = Env(X509_get_default_cert_file_env()) + '\n' + Env(X509_get_default_cert_dir_env());
  if (!g_store || key != g_store_key) {
    std::unique_ptr<X509_STORE, StoreFree> store(X509_STORE_new());
    if (!store || X509_STORE_set_default_paths(store.get()) != 1) return nullptr;
    g_store = std::move(store);
    g_store_key = key;
  }
  return g_store.get();
}

}  // namespace

bool Platform_AuthenticateCertificate(const uint8_t* der, size_t length, bool allowNetwork, bool* distrusted) {
  core::CheckPointer(distrusted);
  *distrusted = false;
  // Issuers are not fetched over the network: the chain must end in the store.
  (void)allowNetwork;
  if (!der || length == 0 || length > static_cast<size_t>(LONG_MAX)) return false;
  const unsigned char* cursor = der;
  std::unique_ptr<X509, CertFree> cert(d2i_X509(nullptr, &cursor, static_cast<long>(length)));
  if (!cert || cursor != der + length) return false;

  std::lock_guard lock(g_mutex);
  X509_STORE* store = Store();
  if (!store) return false;
  std::unique_ptr<X509_STORE_CTX, ContextFree> ctx(X509_STORE_CTX_new());
  if (!ctx || X509_STORE_CTX_init(ctx.get(), store, cert.get(), nullptr) != 1) return false;
  // Signed content is judged by what its signer was when it signed, so
  // dates do not count; only the store's roots anchor a chain.
  X509_STORE_CTX_set_flags(ctx.get(), X509_V_FLAG_NO_CHECK_TIME);
  X509_STORE_CTX_set_purpose(ctx.get(), X509_PURPOSE_ANY);
  X509_VERIFY_PARAM_set_auth_level(X509_STORE_CTX_get0_param(ctx.get()), kSecurityLevel);
  const int verified = X509_verify_cert(ctx.get());
  const Outcome outcome = OutcomeOf(X509_STORE_CTX_get_error(ctx.get()));
  if (outcome == Outcome::kDeny) *distrusted = true;
  return verified == 1 && outcome == Outcome::kProceed;
}

X509_STORE* Platform_TrustStore() {
  std::lock_guard lock(g_mutex);
  X509_STORE* store = Store();
  if (store && X509_STORE_up_ref(store) != 1) return nullptr;
  return store;
}
