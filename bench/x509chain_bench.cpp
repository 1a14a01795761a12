// Public-key speed: the launcher's own ECDSA, RSA and chain walk beside
// libcrypto on the same keys, messages and chains, in the same run.
//
//   ECDSA P-256 and P-384 verify and sign: ECDSA_Verify / ECDSA_Sign on a
//   loaded key record against EVP_PKEY_verify / EVP_PKEY_sign on a prepared
//   context; RSA-2048 and RSA-4096 (PKCS#1 v1.5, SHA-256) the same way.
//   Chains: RSA-2048 leaf, intermediate and root (SHA-256) and P-256 leaf and
//   root, made once by tests/core/x509_fixture.py. "parsed" builds the
//   certificates from DER every time (as a TLS transfer or a signed file
//   does), beside X509_verify_cert parsing its chain every time too (root as
//   the only trusted certificate, dates not checked); "parsed once" walks
//   certificates whose keys are already loaded.
//
// Each case is timed in interleaved rounds, ours then libcrypto's, in
// thread CPU time, and the best round counts, so a loaded machine slows both
// sides alike. "speed" is libcrypto's time over ours (1 = as fast). The run
// fails (exit 1) when a target below is missed or a result is wrong.
//
//   x509chain_bench [--rounds=N] [--budget-ms=M] [--only=TEXT]
// (--only runs the cases whose name holds TEXT, for profiling.)

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "core/ecc.h"
#include "core/rsa.h"
#include "core/x509.h"
#include "core/x509chain.h"
#include "tests/core/test_util.h"
#include "tests/core/x509_fixture.h"

namespace {

using Blob = std::vector<uint8_t>;

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "x509chain_bench: %s\n", what.c_str());
  std::exit(2);
}

double ThreadSeconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

int g_rounds = 5;
std::string g_only;  // run only the cases whose name holds this text
double g_budget = 0.06;  // seconds of CPU per side and round

// Seconds per call, from calls repeated for about the budget.
double PerCall(const std::function<void()>& call) {
  call();  // warm caches and lazy set-up
  const double start = ThreadSeconds();
  size_t calls = 0;
  double now = start;
  do {
    call();
    ++calls;
    now = ThreadSeconds();
  } while (now - start < g_budget);
  return (now - start) / static_cast<double>(calls);
}

struct Row {
  std::string name;
  double ours = 1e9, peer = 1e9;  // seconds per operation, best round
  std::string target;             // empty: reported only
  bool met = true;
};

std::vector<Row> g_rows;

Row& Measure(const std::string& name, const std::function<void()>& ours, const std::function<void()>& peer) {
  static Row skipped;
  Row row;
  row.name = name;
  if (name.find(g_only) == std::string::npos) return skipped = row;
  for (int round = 0; round < g_rounds; ++round) {
    row.ours = std::min(row.ours, PerCall(ours));
    row.peer = std::min(row.peer, PerCall(peer));
  }
  g_rows.push_back(row);
  return g_rows.back();
}

// Targets: a speed (peer time over ours) at least `speed`, and when
// maxMs > 0 our time at most maxMs.
void Target(Row& row, double speed, double maxMs) {
  const double ratio = row.peer / row.ours;
  row.met = ratio >= speed && (maxMs <= 0 || row.ours * 1e3 <= maxMs);
  char text[64];
  if (maxMs > 0) {
    std::snprintf(text, sizeof(text), "<= %.1f ms, >= %.1fx", maxMs, speed);
  } else {
    std::snprintf(text, sizeof(text), ">= %.1fx", speed);
  }
  row.target = text;
}

Blob Digest(const EVP_MD* md, const std::string& message) {
  Blob out(EVP_MAX_MD_SIZE);
  unsigned size = 0;
  EVP_Digest(message.data(), message.size(), out.data(), &size, md, nullptr);
  out.resize(size);
  return out;
}

// The private key's DER (PKCS#1 for RSA) or the public key's
// SubjectPublicKeyInfo.
Blob Der(EVP_PKEY* pkey, bool privateKey) {
  unsigned char* bytes = nullptr;
  const int size = privateKey ? i2d_PrivateKey(pkey, &bytes) : i2d_PUBKEY(pkey, &bytes);
  if (size <= 0) Die("key encoding");
  Blob out(bytes, bytes + size);
  OPENSSL_free(bytes);
  return out;
}

Blob EcPoint(EVP_PKEY* pkey) {
  Blob point(200);
  size_t size = 0;
  if (!EVP_PKEY_get_octet_string_param(pkey, OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size(), &size))
    Die("public point");
  point.resize(size);
  return point;
}

// An RFC 5915 ECPrivateKey of the private scalar (what ECDSA_SetPrivateKey reads).
Blob EcPrivateKey(EVP_PKEY* pkey, size_t orderBytes) {
  BIGNUM* d = nullptr;
  if (!EVP_PKEY_get_bn_param(pkey, OSSL_PKEY_PARAM_PRIV_KEY, &d)) Die("private scalar");
  Blob scalar(orderBytes);
  BN_bn2binpad(d, scalar.data(), static_cast<int>(scalar.size()));
  BN_free(d);
  Blob out = {0x30, static_cast<uint8_t>(5 + scalar.size()), 0x02, 0x01, 0x01, 0x04,
              static_cast<uint8_t>(scalar.size())};
  out.insert(out.end(), scalar.begin(), scalar.end());
  return out;
}

struct PeerContext {
  EVP_PKEY_CTX* ctx = nullptr;
  PeerContext(EVP_PKEY* pkey, bool sign, const EVP_MD* md) {
    ctx = EVP_PKEY_CTX_new(pkey, nullptr);
    if (!ctx || (sign ? EVP_PKEY_sign_init(ctx) : EVP_PKEY_verify_init(ctx)) != 1) Die("EVP_PKEY init");
    if (md && EVP_PKEY_CTX_set_signature_md(ctx, md) != 1) Die("signature md");
  }
  ~PeerContext() { EVP_PKEY_CTX_free(ctx); }
  PeerContext(const PeerContext&) = delete;
  PeerContext& operator=(const PeerContext&) = delete;
};

void Ecdsa(const char* label, const char* curve, const char* oid, const EVP_MD* md, double verifySpeed,
           double verifyMs) {
  EVP_PKEY* pkey = EVP_EC_gen(curve);
  if (!pkey) Die(std::string("EVP_EC_gen ") + curve);
  const Blob digest = Digest(md, std::string("public-key benchmark ") + label);
  const Blob point = EcPoint(pkey);

  PeerContext signer(pkey, true, nullptr);
  Blob signature(256);
  size_t size = signature.size();
  if (EVP_PKEY_sign(signer.ctx, signature.data(), &size, digest.data(), digest.size()) != 1) Die("EVP_PKEY_sign");
  signature.resize(size);

  void* key = ECDSA_Create();
  if (!ECDSA_InitParams(key, oid) || !ECDSA_SetPublicKey(key, point.data(), point.size())) Die("our EC key");
  PeerContext verifier(pkey, false, nullptr);
  Row& verify = Measure(
      std::string("ECDSA ") + label + " verify",
      [&] {
        if (!ECDSA_Verify(key, digest.data(), digest.size(), signature.data(), signature.size(), 2))
          Die("our ECDSA verify failed");
      },
      [&] {
        if (EVP_PKEY_verify(verifier.ctx, signature.data(), signature.size(), digest.data(), digest.size()) != 1)
          Die("EVP_PKEY_verify failed");
      });
  if (verifySpeed > 0) Target(verify, verifySpeed, verifyMs);

  const size_t orderBytes = (point.size() - 1) / 2;
  const Blob privateKey = EcPrivateKey(pkey, orderBytes);
  void* ours = ECDSA_Create();
  if (!ECDSA_InitParams(ours, oid) || !ECDSA_SetPrivateKey(ours, privateKey.data(), privateKey.size()))
    Die("our EC private key");
  Blob out(256), theirs(256);
  size_t written = 0;
  if (!ECDSA_Sign(ours, digest.data(), digest.size(), out.data(), out.size(), &written) ||
      !ECDSA_Verify(key, digest.data(), digest.size(), out.data(), written, 2))
    Die("our ECDSA signature does not verify");
  Measure(
      std::string("ECDSA ") + label + " sign",
      [&] {
        if (!ECDSA_Sign(ours, digest.data(), digest.size(), out.data(), out.size(), &written)) Die("ECDSA_Sign");
      },
      [&] {
        size_t n = theirs.size();
        if (EVP_PKEY_sign(signer.ctx, theirs.data(), &n, digest.data(), digest.size()) != 1) Die("EVP_PKEY_sign");
      });
  ECDSA_Delete(&ours);
  ECDSA_Delete(&key);
  EVP_PKEY_free(pkey);
}

// DER DigestInfo of a SHA-256 digest (what RSA_Sign takes).
Blob Sha256DigestInfo(const Blob& digest) {
  Blob out = {0x30, 0x31, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
              0x65, 0x03, 0x04, 0x02, 0x01, 0x05, 0x00, 0x04, 0x20};
  out.insert(out.end(), digest.begin(), digest.end());
  return out;
}

void Rsa(int bits, double verifySpeed) {
  EVP_PKEY* pkey = EVP_RSA_gen(static_cast<unsigned>(bits));
  if (!pkey) Die("EVP_RSA_gen");
  const std::string label = "RSA-" + std::to_string(bits);
  const Blob digest = Digest(EVP_sha256(), "public-key benchmark " + label);
  PeerContext signer(pkey, true, EVP_sha256());
  if (EVP_PKEY_CTX_set_rsa_padding(signer.ctx, RSA_PKCS1_PADDING) != 1) Die("padding");
  Blob signature(1024);
  size_t size = signature.size();
  if (EVP_PKEY_sign(signer.ctx, signature.data(), &size, digest.data(), digest.size()) != 1) Die("EVP_PKEY_sign");
  signature.resize(size);

  const Blob publicKey = Der(pkey, false);
  void* key = RSA_Create();
  if (!RSA_SetPublicKey(key, publicKey.data(), publicKey.size())) Die("our RSA key");
  PeerContext verifier(pkey, false, EVP_sha256());
  if (EVP_PKEY_CTX_set_rsa_padding(verifier.ctx, RSA_PKCS1_PADDING) != 1) Die("padding");
  Row& verify = Measure(
      label + " verify",
      [&] {
        if (!RSA_Verify(key, digest.data(), digest.size(), signature.data(), signature.size(), 2))
          Die("our RSA verify failed");
      },
      [&] {
        if (EVP_PKEY_verify(verifier.ctx, signature.data(), signature.size(), digest.data(), digest.size()) != 1)
          Die("EVP_PKEY_verify failed");
      });
  if (verifySpeed > 0) Target(verify, verifySpeed, 0);

  const Blob privateKey = Der(pkey, true);
  void* ours = RSA_Create();
  if (!RSA_SetPrivateKey(ours, privateKey.data(), privateKey.size())) Die("our RSA private key");
  const Blob info = Sha256DigestInfo(digest);
  Blob out(1025), theirs(1024);
  size_t written = 0;
  if (!RSA_Sign(ours, info.data(), info.size(), out.data(), out.size(), &written) || written != signature.size() ||
      std::memcmp(out.data(), signature.data(), written) != 0)
    Die("our RSA signature differs from libcrypto's");
  Measure(
      label + " sign",
      [&] {
        if (!RSA_Sign(ours, info.data(), info.size(), out.data(), out.size(), &written)) Die("RSA_Sign");
      },
      [&] {
        size_t n = theirs.size();
        if (EVP_PKEY_sign(signer.ctx, theirs.data(), &n, digest.data(), digest.size()) != 1) Die("EVP_PKEY_sign");
      });
  RSA_Delete(&ours);
  RSA_Delete(&key);
  EVP_PKEY_free(pkey);
}

struct Chain {
  std::string leaf;
  std::vector<std::string> bag;  // issuers, root last
};

::X509* Parse(const std::string& der) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
  return d2i_X509(nullptr, &p, static_cast<long>(der.size()));
}

void LibcryptoVerify(const Chain& c) {
  X509_STORE* trusted = X509_STORE_new();
  ::X509* root = Parse(c.bag.back());
  X509_STORE_add_cert(trusted, root);
  STACK_OF(X509)* untrusted = sk_X509_new_null();
  for (size_t i = 0; i + 1 < c.bag.size(); ++i) sk_X509_push(untrusted, Parse(c.bag[i]));
  ::X509* leaf = Parse(c.leaf);
  X509_STORE_CTX* ctx = X509_STORE_CTX_new();
  X509_STORE_CTX_init(ctx, trusted, leaf, untrusted);
  X509_STORE_CTX_set_flags(ctx, X509_V_FLAG_NO_CHECK_TIME);
  if (X509_verify_cert(ctx) != 1) Die("X509_verify_cert failed");
  X509_STORE_CTX_free(ctx);
  X509_free(leaf);
  sk_X509_pop_free(untrusted, X509_free);
  X509_free(root);
  X509_STORE_free(trusted);
}

void Chains(double rsaParsedSpeed) {
  test_util::TempDir dir("kl-x509bench");
  std::string output;
  if (test_util::RunPython("x509_fixture.py", dir.path(), &output) != 0) Die("x509_fixture.py failed: " + output);
  const auto der = [&](const char* name) { return test_util::ReadFile(dir.Path(std::string(name) + ".der")); };
  const Chain rsa = {der("leaf"), {der("inter"), der("root")}};
  const Chain ec = {der("ecleaf"), {der("ecroot")}};

  for (const auto& [label, c] : {std::pair<const char*, const Chain*>{"RSA-2048", &rsa}, {"P-256", &ec}}) {
    x509_fixture::PinStore store;
    store.TrustDer(c->bag.back());
    Row& parsed = Measure(
        std::string("chain ") + label + " parsed",
        [&] {
          core::X509Chain* chain = X509Chain_Create();
          for (const std::string& d : c->bag) chain->Add(x509_fixture::FromDer(d));
          core::ScopedX509 leaf = x509_fixture::FromDer(c->leaf);
          if (!X509Chain_VerifyX509(chain, leaf.get(), store)) Die("our chain did not verify");
          X509Chain_Delete(&chain);
        },
        [&] { LibcryptoVerify(*c); });
    if (rsaParsedSpeed > 0 && c == &rsa) Target(parsed, rsaParsedSpeed, 0);

    core::X509Chain* chain = X509Chain_Create();
    for (const std::string& d : c->bag) chain->Add(x509_fixture::FromDer(d));
    core::ScopedX509 leaf = x509_fixture::FromDer(c->leaf);
    Measure(
        std::string("chain ") + label + " parsed once",
        [&] {
          if (!X509Chain_VerifyX509(chain, leaf.get(), store)) Die("our chain did not verify");
        },
        [&] { LibcryptoVerify(*c); });
    X509Chain_Delete(&chain);
  }
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], "--rounds=", 9) == 0) {
      g_rounds = std::max(1, std::atoi(argv[i] + 9));
    } else if (std::strncmp(argv[i], "--only=", 7) == 0) {
      g_only = argv[i] + 7;
    } else if (std::strncmp(argv[i], "--budget-ms=", 12) == 0) {
      g_budget = std::max(1, std::atoi(argv[i] + 12)) / 1e3;
    } else {
      std::fprintf(stderr, "usage: x509chain_bench [--rounds=N] [--budget-ms=M] [--only=TEXT]\n");
      return 2;
    }
  }
  Ecdsa("P-256", "P-256", "1.2.840.10045.3.1.7", EVP_sha256(), 0.2, 0.3);
  Ecdsa("P-384", "P-384", "1.3.132.0.34", EVP_sha384(), 0, 0);
  Rsa(2048, 0.5);
  Rsa(4096, 0);
  Chains(0.5);

  std::printf("thread CPU time per operation, best of %d interleaved rounds; speed = libcrypto's time / ours\n",
              g_rounds);
  std::printf("%-26s %12s %12s %8s  %s\n", "operation", "ours us", "libcrypto us", "speed", "target");
  bool ok = true;
  for (const Row& row : g_rows) {
    std::printf("%-26s %12.1f %12.1f %7.3fx  %s%s\n", row.name.c_str(), row.ours * 1e6, row.peer * 1e6,
                row.peer / row.ours, row.target.c_str(), row.target.empty() ? "" : row.met ? " met" : " MISSED");
    ok = ok && row.met;
  }
  std::printf("%s\n", ok ? "all targets met" : "a target was missed");
  return ok ? 0 : 1;
}
