/*
 * Tests signed-message parsing and verification with openssl as the reference. Messages are signed
 * once for the suite over a small payload, and Python scripts derive altered copies and
 * Authenticode messages from them. Most tests go through Check, which builds an object from the
 * bytes, verifies it only if that succeeded, and returns both outcomes with the debug log. Log
 * lines matter as much as the verdict, since they show which stage refused a message. Trust comes
 * from a pinned store renewed for each test, while the switch that turns authentication off is
 * shared by the process.
 */
#include "core/pkcs7.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "core/authenticateflag.h"
#include "core/certstore.h"
#include "core/hash.h"
#include "tests/core/test_util.h"
#include "tests/core/x509_fixture.h"

namespace {

using x509_fixture::PinStore;

// Signed messages made by openssl: NAME.p7 over "payload".
constexpr const char* kMake = R"(set -e
printf 'the content of a signed file\n' > payload
cat inter.pem root.pem > rsa-chain.pem
cp ecroot.pem ec-chain.pem
sign() {  # name signer chain options...
  n=$1 s=$2 c=$3; shift 3
  openssl cms -sign -binary -in payload -signer $s.pem -inkey $s.key -certfile $c -outform DER -out $n.p7 "$@"
}
for md in sha1 sha256 sha512; do
  sign rsa-$md leaf rsa-chain.pem -md $md
  sign ec-$md ecleaf ec-chain.pem -md $md
  sign rsa-$md-nodetach leaf rsa-chain.pem -md $md -nodetach
done
sign ec-sha256-nodetach ecleaf ec-chain.pem -nodetach
sign rsa-noattr leaf rsa-chain.pem -noattr
sign ec-noattr ecleaf ec-chain.pem -noattr
sign rsa-noattr-nodetach leaf rsa-chain.pem -noattr -nodetach
sign rsa-stream leaf rsa-chain.pem -stream
sign rsa-stream-nodetach leaf rsa-chain.pem -stream -nodetach
sign ec-stream-nodetach ecleaf ec-chain.pem -stream -nodetach
sign rsa-md5 leaf rsa-chain.pem -md md5
sign rsa-nocerts leaf rsa-chain.pem -nocerts
sign tls leaf-tls rsa-chain.pem
sign noeku leaf-noeku rsa-chain.pem
cat inter.pem root.pem ecroot.pem > both-chains.pem
openssl cms -sign -binary -in payload -signer leaf.pem -inkey leaf.key -signer ecleaf.pem -inkey ecleaf.key \
  -certfile both-chains.pem -outform DER -out two.p7
openssl smime -sign -binary -in payload -signer leaf.pem -inkey leaf.key -certfile rsa-chain.pem -outform DER \
  -out smime.p7
cat root.pem ecroot.pem > anchors.pem
)";

// The messages lie beside the certificates in the fixture directory, so names passed to Message
// are resolved there.
class PKCS7Test : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    const std::string dir = x509_fixture::Dir();
    ASSERT_FALSE(dir.empty());
    test_util::WriteFile(dir + "/make-cms.sh", kMake);
    std::string out;
    ASSERT_EQ(test_util::RunCommand("cd " + dir + " && sh make-cms.sh", &out), 0) << out;
    // Read back from the file that openssl signed, so the tests compare against exactly those
    // bytes, including the final newline.
    payload_ = test_util::ReadFile(dir + "/payload");
  }
  // Both roots are needed because the RSA and EC signers have separate chains. The switch is set
  // again in case an earlier test left it off.
  void SetUp() override {
    Authenticate_SetEnabled(true);
    store_ = std::make_unique<PinStore>();
    store_->Trust("root");
    store_->Trust("ecroot");
  }

  static std::string Message(const std::string& name) { return test_util::ReadFile(x509_fixture::Path(name + ".p7")); }

  // A changed copy of a message (cms_tamper.py).
  static std::string Tampered(const std::string& name, const std::string& mode, const std::string& arguments = "") {
    // The output name is made of message and mode without the arguments, so two calls with the
    // same mode write the same file. The content is returned as a string before the next call can
    // replace it.
    const std::string out = x509_fixture::Path(name + "-" + mode + ".p7");
    std::string log;
    EXPECT_EQ(test_util::RunPython("cms_tamper.py", mode + " " + x509_fixture::Path(name + ".p7") + " " + out + " " +
                                                        arguments,
                                   &log),
              0)
        << log;
    return test_util::ReadFile(out);
  }

  // What `openssl cms -verify` decides with the test roots as the only anchors.
  static bool OpensslAccepts(const std::string& message, const std::string& data) {
    // The fixed file names are rewritten on each call. The purpose "any" lifts openssl's check of
    // key usages, and -no-CApath with the given file keeps the machine's own certificates out of
    // the decision.
    const std::string dir = x509_fixture::Dir();
    test_util::WriteFile(dir + "/check.p7", message);
    test_util::WriteFile(dir + "/check.data", data);
    std::string out;
    return test_util::RunCommand("cd " + dir +
                                     " && openssl cms -verify -binary -inform DER -in check.p7 -content check.data "
                                     "-purpose any -no-CApath -CAfile anchors.pem -out /dev/null",
                                 &out) == 0;
  }

  // The two flags separate a message refused while parsing from one that parsed but did not
  // verify.
  struct Result {
    bool built = false;
    bool verified = false;
    std::string log;
  };
  // Builds the message and verifies it over data, keeping the object's log.
  Result Check(const std::string& message, const std::string& data, CertStoreInterface* store = nullptr) {
    // A null store means the fixture's own. The object is created and deleted inside the capture,
    // so its whole life is logged, and deletion happens whether or not the build succeeded.
    Result r;
    r.log = test_util::CaptureDebugLog([&] {
      void* p7 = PKCS7_Create();
      r.built = PKCS7_BuildFromBuffer(p7, reinterpret_cast<const uint8_t*>(message.data()), message.size());
      if (r.built)
        r.verified = PKCS7_Verify(p7, store ? store : store_->get(), reinterpret_cast<const uint8_t*>(data.data()),
                                  data.size());
      PKCS7_Delete(p7);
    });
    return r;
  }

  static std::string payload_;
  std::unique_ptr<PinStore> store_;
};
std::string PKCS7Test::payload_;

// Runs openssl on each message first; if the reference itself refuses one, the fault lies in the
// generated file and not in the parser. The names cover detached and embedded content, messages
// with and without attributes, streamed encoding, two signers and the older smime command.
TEST_F(PKCS7Test, AcceptsWhatOpensslAccepts) {
  for (const char* name : {"rsa-sha1", "rsa-sha256", "rsa-sha512", "ec-sha1", "ec-sha256", "ec-sha512",
                           "rsa-sha1-nodetach", "rsa-sha256-nodetach", "rsa-sha512-nodetach", "ec-sha256-nodetach",
                           "rsa-noattr", "ec-noattr", "rsa-stream", "rsa-stream-nodetach", "ec-stream-nodetach", "two", "smime"}) {
    SCOPED_TRACE(name);
    const std::string message = Message(name);
    ASSERT_FALSE(message.empty());
    EXPECT_TRUE(OpensslAccepts(message, payload_));
    const Result r = Check(message, payload_);
    EXPECT_TRUE(r.built) << r.log;
    EXPECT_TRUE(r.verified) << r.log;
  }
}

// Covers the entry point for callers that hash the content themselves: they ask the object for the
// algorithm, compute the digest and hand it over.
TEST_F(PKCS7Test, TheDigestAlgorithmAndVerifyDigest) {
  struct Case {
    const char* name;
    const HashInterface* digest;
  };
  for (const Case& c : {Case{"rsa-sha1", &kSHA1Interface}, Case{"ec-sha256", &kSHA256Interface},
                        Case{"rsa-sha512-nodetach", &kSHA512Interface}}) {
    SCOPED_TRACE(c.name);
    const std::string message = Message(c.name);
    void* p7 = PKCS7_Create();
    // Before a message is built there is no signer and so no algorithm.
    EXPECT_EQ(PKCS7_GetSignerInfoHashInterface(p7), nullptr);
    ASSERT_TRUE(PKCS7_BuildFromBuffer(p7, reinterpret_cast<const uint8_t*>(message.data()), message.size()));
    // Compares addresses, since each algorithm is represented by one shared table.
    ASSERT_EQ(PKCS7_GetSignerInfoHashInterface(p7), c.digest);
    uint8_t digest[HASH_MAXSIZE];
    const size_t size = c.digest->kDigestSize;
    ASSERT_TRUE(Hash_QuickDigest(c.digest, payload_.data(), payload_.size(), digest, size));
    EXPECT_TRUE(PKCS7_VerifyDigest(p7, *store_, digest, size));
    // The caller's length must be the digest's.
    std::string log = test_util::CaptureDebugLog([&] { EXPECT_FALSE(PKCS7_VerifyDigest(p7, *store_, digest, 16)); });
    // The line gives the expected length and then the given one, so for SHA-256 it reads (32:16).
    EXPECT_NE(log.find("Digest size doesn't match hash type (" + std::to_string(size) + ":16)"), std::string::npos);
    // A digest of the right size over other data.
    digest[3] ^= 1;
    log = test_util::CaptureDebugLog([&] { EXPECT_FALSE(PKCS7_VerifyDigest(p7, *store_, digest, size)); });
    EXPECT_NE(log.find("Verification failed"), std::string::npos) << log;
    // No mention of size shows that the contents were compared and the length check was passed.
    EXPECT_EQ(log.find("size"), std::string::npos) << log;
    PKCS7_Delete(p7);
  }
  // Without attributes there is no signed digest to compare with.
  const std::string message = Message("rsa-noattr");
  void* p7 = PKCS7_Create();
  ASSERT_TRUE(PKCS7_BuildFromBuffer(p7, reinterpret_cast<const uint8_t*>(message.data()), message.size()));
  // The length is right for SHA-256, so a wrong size cannot be the cause of the failure.
  uint8_t digest[32] = {};
  const std::string log =
      test_util::CaptureDebugLog([&] { EXPECT_FALSE(PKCS7_VerifyDigest(p7, *store_, digest, sizeof(digest))); });
  EXPECT_NE(log.find("Missing content info"), std::string::npos) << log;
  PKCS7_Delete(p7);
}

// Pairs each change with the log line of the stage that must catch it. Checking the verdict alone
// would let a message fail for an unrelated reason and still pass the test.
TEST_F(PKCS7Test, ChangesFailWithTheirLine) {
  std::string changedData = payload_;
  changedData[4] ^= 1;
  const std::string other = x509_fixture::Dir() + "/";
  // The last member defaults to true because most changes are found during verification; rows
  // ending in false are those the parser must already refuse.
  struct Case {
    const char* what;
    std::string message;
    std::string data;
    const char* line;
    bool built = true;
  };
  // With attributes, the signature covers the attributes and these hold the content's digest, so
  // changed data fails the digest comparison. Without them the signature covers the content
  // directly, and the same change fails at the signature. A changed messageDigest also breaks the
  // signature over the attributes, with a different line for RSA and EC keys.
  const Case cases[] = {
      {"a data byte", Message("rsa-sha256"), changedData, "Verification failed"},
      {"a data byte, content inside", Message("rsa-sha256-nodetach"), changedData, "Verification failed"},
      {"a data byte, no attributes", Message("rsa-noattr"), changedData, "Encrypted digest verification failed"},
      {"the messageDigest", Tampered("rsa-sha256", "digest"), payload_, "Encrypted digest verification failed"},
      {"the messageDigest, EC", Tampered("ec-sha256", "digest"), payload_, "Failed to verify signature"},
      {"no certificates", Message("rsa-nocerts"), payload_, "Signer info certificate not found in chain"},
      {"an empty certificate set", Tampered("rsa-sha256", "certs"), payload_,
       "Signer info certificate not found in chain"},
      {"another root", Tampered("rsa-sha256", "certs", other + "leaf.der " + other + "inter.der " + other + "selfsigned.der"),
       payload_, "Unable to verify certificate chain"},
      {"a TLS-only signer", Message("tls"), payload_, "Signer certificate is not for code signing"},
      {"a signer without usages", Message("noeku"), payload_, "Signer certificate is not for code signing"},
      {"content without attributes", Message("rsa-noattr-nodetach"), payload_, "Missing authenticated attributes"},
      {"two messageDigest attributes", Tampered("rsa-sha256", "dup-digest"), payload_,
       "Invalid message digest attribute", false},
      {"two messageDigest values", Tampered("rsa-sha256", "two-values"), payload_, "Invalid message digest attribute",
       false},
      {"an MD5 signer digest", Message("rsa-md5"), payload_, "Unsupported signer info hash type 1.2.840.113549.2.5",
       false},
      {"a CRC signer digest", Tampered("rsa-sha256", "digest-oid", "1.3.6.1.4.1.11591.14.1"), payload_,
       "Unsupported signer info hash type", false},
      {"an unknown signer digest", Tampered("rsa-sha256", "digest-oid", "1.2.3.4"), payload_,
       "Unsupported hash algorithm 1.2.3.4", false},
      {"1,000 certificates", Tampered("rsa-sha256", "many", "1000 " + other + "leaf.der"), payload_,
       "Invalid certificate chain", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_FALSE(c.message.empty());
    const Result r = Check(c.message, c.data);
    EXPECT_EQ(r.built, c.built) << r.log;
    EXPECT_FALSE(r.verified) << r.log;
    // Matched as a part of the log, so a row may give just the start of a line that goes on with
    // an identifier.
    EXPECT_NE(r.log.find(c.line), std::string::npos) << r.log;
  }
  // The standard verifier: the changed messages fail, the EKU and the
  // content without attributes are what only this verifier refuses.
  EXPECT_FALSE(OpensslAccepts(Message("rsa-sha256"), changedData));
  EXPECT_FALSE(OpensslAccepts(Tampered("rsa-sha256", "digest"), payload_));
  EXPECT_TRUE(OpensslAccepts(Message("tls"), payload_));
  EXPECT_TRUE(OpensslAccepts(Message("rsa-noattr-nodetach"), payload_));
}

TEST_F(PKCS7Test, TheFirstSignerDecides) {
  // An RSA and an EC signer, in both orders (DER sorts the set, so which
  // comes first is found out here): with one root trusted, exactly the
  // message whose first signer chains to it verifies.
  const std::string two = Message("two");
  const std::string swapped = Tampered("two", "swap");
  // Each store trusts one root, so a signer of the other kind cannot be vouched for.
  PinStore ecOnly, rsaOnly;
  ecOnly.Trust("ecroot");
  rsaOnly.Trust("root");
  // Suppose the EC signer comes first: the original passes with ecOnly and fails with rsaOnly, and
  // the swapped copy does the reverse. If the RSA signer comes first, all four results flip. A
  // message that failed with both stores would break the next line, so the test cannot pass by
  // refusing everything.
  const bool ecFirst = Check(two, payload_, ecOnly).verified;
  EXPECT_NE(Check(two, payload_, rsaOnly).verified, ecFirst);
  EXPECT_NE(Check(swapped, payload_, ecOnly).verified, ecFirst);
  EXPECT_EQ(Check(swapped, payload_, rsaOnly).verified, ecFirst);
  // Openssl checks both signers against both roots, which shows that swapping them left the
  // signatures intact.
  EXPECT_TRUE(OpensslAccepts(swapped, payload_));
}

// Authenticode: the signed digest is the image digest inside the indirect
// data, which the messageDigest attribute in turn covers.
TEST_F(PKCS7Test, AuthenticodeIndirectData) {
  const std::string dir = x509_fixture::Dir() + "/";
  std::string image = "an executable image";
  uint8_t digest[32];
  ASSERT_TRUE(Hash_QuickDigest(&kSHA256Interface, image.data(), image.size(), digest, sizeof(digest)));
  // The script receives the digest as text on its command line and places it in the indirect data.
  // The image itself is never passed on.
  const std::string hex = test_util::Hex(std::string(reinterpret_cast<char*>(digest), sizeof(digest)));
  // The flags are appended directly to the last path, so a non-empty value has to begin with a
  // space.
  const auto make = [&](const std::string& name, const std::string& flags) {
    std::string log;
    EXPECT_EQ(test_util::RunPython("authenticode_fixture.py", dir + name + " " + hex + " " + dir + "leaf.der " + dir +
                                                                  "leaf.key " + dir + "inter.der " + dir + "root.der" +
                                                                  flags,
                                   &log),
              0)
        << log;
    return test_util::ReadFile(dir + name);
  };
  // The length comes from the outer 32-byte array; d is a pointer here, and its sizeof would give
  // the size of an address.
  const auto verify = [&](const std::string& message, const uint8_t* d, std::string* log) {
    bool ok = false;
    *log = test_util::CaptureDebugLog([&] {
      void* p7 = PKCS7_Create();
      if (PKCS7_BuildFromBuffer(p7, reinterpret_cast<const uint8_t*>(message.data()), message.size()))
        ok = PKCS7_VerifyDigest(p7, *store_, d, sizeof(digest));
      PKCS7_Delete(p7);
    });
    return ok;
  };
  std::string log;
  const std::string good = make("authenticode.p7", "");
  EXPECT_TRUE(verify(good, digest, &log)) << log;
  // Another image.
  uint8_t other[32];
  memcpy(other, digest, sizeof(other));
  other[0] ^= 1;
  // The message is untouched and its signature still holds, so the comparison with the digest
  // inside the indirect data is what must fail.
  EXPECT_FALSE(verify(good, other, &log));
  EXPECT_NE(log.find("Verification failed"), std::string::npos) << log;
  // The indirect data changed after signing: the messageDigest no longer covers it.
  std::string altered = make("authenticode-altered.p7", " --alter");
  EXPECT_FALSE(verify(altered, digest, &log));
  EXPECT_NE(log.find("Verification failed"), std::string::npos) << log;
  // Absence of this line shows that the refusal came from comparing digests and not from the
  // signature over the attributes, which the alteration leaves valid.
  EXPECT_EQ(log.find("Encrypted digest"), std::string::npos) << log;
}

TEST_F(PKCS7Test, TheSystemStoreVouchesForNoSigner) {
  // OpenSSL takes its default trust locations from these two variables. They are set before the
  // store is created, and the folder is one that does not exist, so the test root is the sole
  // anchor.
  setenv("SSL_CERT_FILE", x509_fixture::Path("root.pem").c_str(), 1);
  setenv("SSL_CERT_DIR", x509_fixture::Path("no-such-folder").c_str(), 1);
  void* platform = CertStorePlatform_Create();
  CertStoreInterface* p = CertStorePlatform_GetInterfaceHandle(platform);
  const Result r = Check(Message("rsa-sha256"), payload_, p);
  EXPECT_TRUE(r.built);
  // The chain does lead to a root this store knows, and the message is still refused: for signers,
  // trust from the system is not enough.
  EXPECT_FALSE(r.verified);
  EXPECT_NE(r.log.find("Unable to verify certificate chain"), std::string::npos) << r.log;
  EXPECT_NE(r.log.find("Common Name - leaf.example.com"), std::string::npos) << r.log;  // the chain is dumped
  // Outside a signature check the same store trusts the intermediate.
  core::ScopedX509 inter = x509_fixture::Load("inter");
  bool distrusted = false;
  EXPECT_TRUE(CertStoreInterface_X509IsTrusted(p, inter.get(), &distrusted));
  // The interface handle and the store object are separate references, and each is released.
  CertStoreInterface_Release(&p);
  CertStorePlatform_Release(&platform);
  unsetenv("SSL_CERT_FILE");
  unsetenv("SSL_CERT_DIR");
}

TEST_F(PKCS7Test, WithSecurityOffAnyStoreAndSignerPass) {
  void* null = CertStoreNull_Create();
  CertStoreInterface* n = CertStoreNull_GetInterfaceHandle(null);
  // First the refusal with the switch on, by an empty store and for a signer meant for TLS, so the
  // acceptance below can be credited to the switch alone.
  EXPECT_FALSE(Check(Message("tls"), payload_, n).verified);
  Authenticate_SetEnabled(false);
  EXPECT_TRUE(Check(Message("tls"), payload_, n).verified);
  // The signed digest is still compared.
  std::string changed = payload_;
  changed[0] ^= 1;
  // Turning authentication off waives trust and usage but not integrity: changed content is
  // refused even now.
  EXPECT_FALSE(Check(Message("rsa-sha256"), changed, n).verified);
  Authenticate_SetEnabled(true);
  CertStoreInterface_Release(&n);
  CertStoreNull_Release(&null);
}

TEST_F(PKCS7Test, MalformedInputIsRefusedCleanly) {
  const std::string good = Message("rsa-sha256-nodetach");
  EXPECT_FALSE(Check("", payload_).built);
  // A correctly encoded sequence of 3 bytes holding a one-byte object identifier. The encoding is
  // sound, but it is not a signed message.
  EXPECT_FALSE(Check(std::string("\x30\x03\x06\x01\x01", 5), payload_).built);
  // Every seventh prefix and a byte changed at every tenth position: no
  // abort. (Tags and fields outside what is signed or checked, such as the
  // digest algorithm list or the content type, may change unnoticed.)
  for (size_t n = 1; n < good.size(); n += 7) Check(good.substr(0, n), payload_);
  // The results are dropped because some changed bytes lie outside what is checked. Surviving the
  // call is the requirement.
  for (size_t i = 0; i < good.size(); i += 10) {
    std::string bad = good;
    bad[i] = static_cast<char>(bad[i] ^ 0x41);
    Check(bad, payload_);
  }
  // The signature value is the message's last element.
  for (size_t back : {1, 100, 200}) {
    // Distances count from the end, so 1 is the final byte of the signature.
    std::string bad = good;
    bad[bad.size() - back] ^= 1;
    EXPECT_FALSE(Check(bad, payload_).verified) << back;
  }
  // 10,000-deep nesting.
  std::string deep;
  // Two bytes open a sequence of indefinite length, and two zero bytes close one; 10,000 levels
  // therefore need the 20,000 zeros added below. A parser that recursed without a limit could
  // exhaust its stack here.
  for (int i = 0; i < 10000; ++i) deep += "\x30\x80";
  deep += std::string(20000, '\0');
  EXPECT_FALSE(Check(deep, payload_).built);
}

TEST(PKCS7DeathTest, ProgrammingErrorsAbort) {
  // In this style the child process runs the test binary afresh instead of continuing from a fork,
  // which matters when other threads may exist.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(PKCS7_Delete(nullptr), "Pointer is NULL");
  void* p7 = PKCS7_Create();
  void* null = CertStoreNull_Create();
  CertStoreInterface* n = CertStoreNull_GetInterfaceHandle(null);
  // The null pointer is refused even with a length of 0. The abort happens in a child process, so
  // p7 and the store remain usable here and are released below.
  EXPECT_DEATH(PKCS7_Verify(p7, n, nullptr, 0), "Pointer is NULL");
  // Readable memory that is no object of this class, so the check can look for its class mark
  // without touching an invalid address.
  uint32_t wrong[16] = {};
  EXPECT_DEATH(PKCS7_GetSignerInfoHashInterface(wrong), "Class mismatch");
  CertStoreInterface_Release(&n);
  CertStoreNull_Release(&null);
  PKCS7_Delete(p7);
}

}  // namespace
