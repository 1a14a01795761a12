// Chain verification speed: the launcher's walk (certificates parsed from
// DER, signatures checked with the own RSA and ECDSA code, the root pinned
// in a store) beside libcrypto's X509_verify_cert on the same chains (also
// parsed from DER each time, the root as the only trusted certificate,
// dates not checked), in the same run.
//
// Chains: RSA-2048 leaf, intermediate and root (SHA-256); P-256 leaf and
// root (ECDSA with SHA-256). Made once by tests/core/x509_fixture.py.

#include <benchmark/benchmark.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <cstdio>
#include <string>
#include <vector>

#include "core/x509.h"
#include "core/x509chain.h"
#include "tests/core/test_util.h"
#include "tests/core/x509_fixture.h"

namespace {

struct Chain {
  std::string leaf;
  std::vector<std::string> bag;  // issuers, root last
};

struct Fixture {
  test_util::TempDir dir{"kl-x509bench"};
  Chain rsa, ec;
  std::string error;

  Fixture() {
    std::string out;
    if (test_util::RunPython("x509_fixture.py", dir.path(), &out) != 0) {
      error = "x509_fixture.py failed: " + out;
      return;
    }
    const auto der = [&](const char* name) { return test_util::ReadFile(dir.Path(std::string(name) + ".der")); };
    rsa = {der("leaf"), {der("inter"), der("root")}};
    ec = {der("ecleaf"), {der("ecroot")}};
  }
};

Fixture& Get() {
  static Fixture fixture;
  return fixture;
}

void Ours(benchmark::State& state, Chain Fixture::*which) {
  Fixture& f = Get();
  if (!f.error.empty()) {
    state.SkipWithError(f.error.c_str());
    return;
  }
  const Chain& c = f.*which;
  x509_fixture::PinStore store;
  store.TrustDer(c.bag.back());
  for (auto _ : state) {
    core::X509Chain* chain = X509Chain_Create();
    for (const std::string& d : c.bag) chain->Add(x509_fixture::FromDer(d));
    core::ScopedX509 leaf = x509_fixture::FromDer(c.leaf);
    if (!X509Chain_VerifyX509(chain, leaf.get(), store)) state.SkipWithError("not verified");
    X509Chain_Delete(&chain);
  }
}

// The same walk over certificates parsed once: keys and signatures are kept
// in the certificates, so this is the cost of the signature checks alone.
void OursParsedOnce(benchmark::State& state, Chain Fixture::*which) {
  Fixture& f = Get();
  if (!f.error.empty()) {
    state.SkipWithError(f.error.c_str());
    return;
  }
  const Chain& c = f.*which;
  x509_fixture::PinStore store;
  store.TrustDer(c.bag.back());
  core::X509Chain* chain = X509Chain_Create();
  for (const std::string& d : c.bag) chain->Add(x509_fixture::FromDer(d));
  core::ScopedX509 leaf = x509_fixture::FromDer(c.leaf);
  for (auto _ : state)
    if (!X509Chain_VerifyX509(chain, leaf.get(), store)) state.SkipWithError("not verified");
  X509Chain_Delete(&chain);
}

::X509* Parse(const std::string& der) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
  return d2i_X509(nullptr, &p, static_cast<long>(der.size()));
}

void Libcrypto(benchmark::State& state, Chain Fixture::*which) {
  Fixture& f = Get();
  if (!f.error.empty()) {
    state.SkipWithError(f.error.c_str());
    return;
  }
  const Chain& c = f.*which;
  for (auto _ : state) {
    X509_STORE* trusted = X509_STORE_new();
    ::X509* root = Parse(c.bag.back());
    X509_STORE_add_cert(trusted, root);
    STACK_OF(X509)* untrusted = sk_X509_new_null();
    for (size_t i = 0; i + 1 < c.bag.size(); ++i) sk_X509_push(untrusted, Parse(c.bag[i]));
    ::X509* leaf = Parse(c.leaf);
    X509_STORE_CTX* ctx = X509_STORE_CTX_new();
    X509_STORE_CTX_init(ctx, trusted, leaf, untrusted);
    X509_STORE_CTX_set_flags(ctx, X509_V_FLAG_NO_CHECK_TIME);
    if (X509_verify_cert(ctx) != 1) state.SkipWithError("not verified");
    X509_STORE_CTX_free(ctx);
    X509_free(leaf);
    sk_X509_pop_free(untrusted, X509_free);
    X509_free(root);
    X509_STORE_free(trusted);
  }
}

BENCHMARK_CAPTURE(Ours, rsa2048, &Fixture::rsa)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(OursParsedOnce, rsa2048, &Fixture::rsa)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(Libcrypto, rsa2048, &Fixture::rsa)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(Ours, p256, &Fixture::ec)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(OursParsedOnce, p256, &Fixture::ec)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(Libcrypto, p256, &Fixture::ec)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
