#include "core/x509chain.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/asn1.h"
#include "core/authenticateflag.h"
#include "core/bigint.h"
#include "core/certstore.h"
#include "tests/core/test_util.h"
#include "tests/core/x509_fixture.h"

namespace {

using x509_fixture::Der;
using x509_fixture::Load;
using x509_fixture::Path;
using x509_fixture::PinStore;

core::X509Chain* Bag(const std::vector<std::string>& names) {
  core::X509Chain* chain = X509Chain_Create();
  for (const std::string& name : names) EXPECT_TRUE(chain->Add(Load(name)));
  return chain;
}

bool Verify(const std::vector<std::string>& bag, const std::string& leaf, CertStoreInterface* store) {
  core::X509Chain* chain = Bag(bag);
  core::ScopedX509 x = Load(leaf);
  const bool ok = X509Chain_VerifyX509(chain, x.get(), store);
  X509Chain_Delete(&chain);
  return ok;
}

// What `openssl verify` decides with the anchors as the only trusted
// certificates and the bag as untrusted ones.
bool OpensslVerifies(const std::vector<std::string>& anchors, const std::vector<std::string>& bag,
                     const std::string& leaf) {
  const std::string dir = x509_fixture::Dir();
  std::string cat = "cat";
  for (const std::string& a : anchors) cat += " " + Path(a + ".pem");
  std::string bagCat = "cat";
  for (const std::string& b : bag) bagCat += " " + Path(b + ".pem");
  const std::string untrusted = bag.empty() ? "" : " -untrusted " + dir + "/bag.pem";
  const std::string command = cat + " > " + dir + "/anchor.pem && " + bagCat + " > " + dir +
                              "/bag.pem && openssl verify -no_check_time -partial_chain -no-CApath -CAfile " + dir +
                              "/anchor.pem" + untrusted + " " + Path(leaf + ".pem") + " 2>&1";
  std::string out;
  return test_util::RunCommand(command, &out) == 0;
}

class X509ChainTest : public testing::Test {
 protected:
  void SetUp() override {
    Authenticate_SetEnabled(true);
    ASSERT_FALSE(x509_fixture::Dir().empty());
  }
};

TEST_F(X509ChainTest, AgreesWithOpensslVerify) {
  struct Case {
    std::vector<std::string> anchors;
    std::vector<std::string> bag;
    const char* leaf;
    bool trusted;
    // openssl reads constraints that the walk does not, and wants every
    // issuer but the leaf to be a certification authority.
    bool divergent = false;
  };
  const Case cases[] = {
      {{"root"}, {"inter", "root"}, "leaf", true},
      {{"root"}, {"root", "inter"}, "leaf", true},                 // reversed
      {{"root"}, {"inter-twin", "inter"}, "leaf", true},           // same-name intermediates
      {{"root"}, {}, "leaf", false},                               // no issuer
      {{"root"}, {"inter-twin"}, "leaf", false},                   // the name alone is not enough
      {{"root"}, {"cycle-a", "cycle-b"}, "leaf-cycle", false},     // a cycle of names
      {{"root"}, {"ee-issuer", "inter"}, "leaf-by-ee", false},     // cA FALSE
      {{"root"}, {"nobc-issuer", "inter"}, "leaf-by-nobc", false}, // no basicConstraints
      {{"ee-issuer"}, {}, "leaf-by-ee", false},                    // trusted by the store, still no CA
      {{"root"}, {"nokcs-issuer", "inter"}, "leaf-by-nokcs", false},  // a CA without keyCertSign
      {{"nokcs-issuer"}, {}, "leaf-by-nokcs", false},
      {{"leaf"}, {}, "leaf", true},                                // a trusted leaf alone
      {{"inter"}, {}, "leaf", true},                               // an intermediate anchors
      {{"root"}, {"root"}, "selfsigned", false},
      {{"root"}, {}, "leaf-direct", true},
      {{"ecroot"}, {}, "ecleaf", true},
      {{"ecroot"}, {"inter"}, "leaf", false},
      {{"root"}, {"inter-nc"}, "leaf-nc", true, true},             // name constraints are not read
      {{"root"}, {"inter-pl0", "inter-sub"}, "leaf-pl", true, true},  // nor path lengths
  };
  for (const Case& c : cases) {
    std::string label = c.leaf;
    for (const std::string& b : c.bag) label += " " + b;
    SCOPED_TRACE(label);
    // The walk climbs only within the bag: the anchors come with the message.
    PinStore store;
    std::vector<std::string> bag = c.bag;
    for (const std::string& a : c.anchors) {
      store.Trust(a);
      bag.push_back(a);
    }
    EXPECT_EQ(Verify(bag, c.leaf, store), c.trusted);
    EXPECT_EQ(OpensslVerifies(c.anchors, c.bag, c.leaf), c.divergent ? !c.trusted : c.trusted);
  }
}

TEST_F(X509ChainTest, ADistrustedIntermediateStopsThePath) {
  PinStore store;
  store.Trust("root");
  store.Distrust("inter");
  EXPECT_FALSE(Verify({"inter", "root"}, "leaf", store));
  EXPECT_EQ(store.Asked("root"), 0);
  // openssl: the intermediate marked rejected in the trusted file.
  const std::string dir = x509_fixture::Dir();
  std::string out;
  ASSERT_EQ(test_util::RunCommand("openssl x509 -in " + Path("inter.pem") +
                                      " -addreject anyExtendedKeyUsage -trustout -out " + dir + "/inter-rejected.pem",
                                  &out),
            0)
      << out;
  EXPECT_NE(test_util::RunCommand("cat " + Path("root.pem") + " " + dir + "/inter-rejected.pem > " + dir +
                                      "/anchors-rejected.pem && openssl verify -no_check_time -partial_chain "
                                      "-no-CApath -CAfile " +
                                      dir + "/anchors-rejected.pem " + Path("leaf.pem"),
                                  &out),
            0);
}

TEST_F(X509ChainTest, TheStoreIsAskedFirstAndEachCertificateOnce) {
  {
    // A self-signed leaf the store does not trust fails without the chain.
    PinStore store;
    store.Trust("root");
    EXPECT_FALSE(Verify({"root", "inter"}, "selfsigned", store));
    EXPECT_EQ(store.AskedTotal(), 1u);
  }
  {
    // Issuers are looked for in the bag only.
    PinStore store;
    store.Trust("root");
    EXPECT_FALSE(Verify({"inter"}, "leaf", store));
    EXPECT_EQ(store.Asked("root"), 0);
  }
  {
    // The walk stops at the first trusted certificate of the path.
    PinStore store;
    store.Trust("inter");
    store.Trust("root");
    EXPECT_TRUE(Verify({"root", "inter"}, "leaf", store));
    EXPECT_EQ(store.Asked("root"), 0);
  }
  {
    // Many same-name candidates: each is tried once, the one that signed leads on.
    PinStore store;
    store.Trust("root");
    std::vector<std::string> bag(30, "inter-twin");
    bag.push_back("inter");
    bag.push_back("root");
    EXPECT_TRUE(Verify(bag, "leaf", store));
    EXPECT_LE(store.AskedTotal(), 3u);
  }
}

TEST_F(X509ChainTest, AnEmptyBooleanIsNoCertificationAuthority) {
  PinStore store;
  store.Trust("root");
  EXPECT_FALSE(Verify({"bc-empty-bool"}, "leaf-by-empty-bool", store));
  // Trusted by the store, it is still no issuer: the store is not asked.
  store.Trust("bc-empty-bool");
  EXPECT_FALSE(Verify({"bc-empty-bool"}, "leaf-by-empty-bool", store));
  EXPECT_EQ(store.Asked("bc-empty-bool"), 0);
}

TEST_F(X509ChainTest, WithSecurityOffEveryCertificateIsTrusted) {
  void* null = CertStoreNull_Create();
  CertStoreInterface* store = CertStoreNull_GetInterfaceHandle(null);
  EXPECT_FALSE(Verify({}, "selfsigned", store));
  Authenticate_SetEnabled(false);
  EXPECT_TRUE(Verify({}, "selfsigned", store));
  Authenticate_SetEnabled(true);
  CertStoreInterface_Release(&store);
  CertStoreNull_Release(&null);
}

// A SET of the named certificates, each n times, as DER.
std::string SetOf(const std::vector<std::string>& ders) {
  std::string content;
  for (const std::string& d : ders) content += d;
  std::string out = "\x31";
  const size_t n = content.size();
  if (n < 0x80) {
    out += static_cast<char>(n);
  } else {
    std::string length;
    for (size_t v = n; v; v >>= 8) length.insert(length.begin(), static_cast<char>(v & 0xFF));
    out += static_cast<char>(0x80 | length.size());
    out += length;
  }
  return out + content;
}

bool BuildFrom(core::X509Chain* chain, const std::string& der) {
  ASN1* root = nullptr;
  ASN1_Create(&root);
  bool ok = ASN1_Decode(root, reinterpret_cast<const uint8_t*>(der.data()), der.size());
  ok = X509Chain_Build(chain, ok ? ASN1_GetElement(root, 0) : nullptr) && ok;
  ASN1_Delete(root);
  return ok;
}

TEST_F(X509ChainTest, BuildFromASetAndItsLimits) {
  core::X509Chain* chain = X509Chain_Create();
  void* first = nullptr;
  EXPECT_FALSE(X509Chain_GetFirst(chain, &first));
  EXPECT_EQ(first, nullptr);

  ASSERT_TRUE(BuildFrom(chain, SetOf({Der("leaf"), Der("inter"), Der("root")})));
  EXPECT_EQ(chain->Size(), 3u);
  ASSERT_TRUE(X509Chain_GetFirst(chain, &first));
  EXPECT_EQ(x509_fixture::DerOf(first), Der("leaf"));
  PinStore store;
  store.Trust("root");
  EXPECT_TRUE(X509Chain_VerifyX509(chain, first, store));

  // The certificates are found by issuer and serial number.
  core::X500 issuer;
  core::ScopedX509 inter = Load("inter");
  ASSERT_TRUE(core::internal::X509GetSubject(inter.get(), &issuer));
  BigInt serial;
  ASSERT_TRUE(BigInt_ImportHex(&serial, test_util::Shell("openssl x509 -noout -serial -in " + Path("leaf.pem") +
                                                         " | cut -d= -f2 | tr -d '\\n'")
                                            .c_str()));
  void* found = nullptr;
  EXPECT_TRUE(X509Chain_IssuerAndSerialNumberFind(chain, issuer, &serial, &found));
  EXPECT_EQ(found, first);
  BigInt_SetWord(&serial, 7);
  EXPECT_FALSE(X509Chain_IssuerAndSerialNumberFind(chain, issuer, &serial, &found));
  EXPECT_EQ(found, nullptr);

  // A second element that is no certificate empties the chain.
  EXPECT_FALSE(BuildFrom(chain, SetOf({Der("leaf"), std::string("\x30\x03\x02\x01\x01", 5)})));
  EXPECT_EQ(chain->Size(), 0u);
  // Building from nothing gives an empty chain.
  EXPECT_TRUE(X509Chain_Build(chain, nullptr));
  EXPECT_EQ(chain->Size(), 0u);

  // At most 32 certificates, from a SET or one by one.
  EXPECT_TRUE(BuildFrom(chain, SetOf(std::vector<std::string>(core::X509Chain::kMaxCertificates, Der("leaf")))));
  EXPECT_EQ(chain->Size(), core::X509Chain::kMaxCertificates);
  EXPECT_FALSE(chain->Add(Load("root")));
  EXPECT_FALSE(BuildFrom(chain, SetOf(std::vector<std::string>(1000, Der("leaf")))));
  EXPECT_EQ(chain->Size(), 0u);

  EXPECT_TRUE(X509Chain_Dump(chain));
  EXPECT_TRUE(X509Chain_Delete(&chain));
  EXPECT_EQ(chain, nullptr);
  EXPECT_TRUE(X509Chain_Delete(&chain));
}

TEST(X509ChainDeathTest, ProgrammingErrorsAbort) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(X509Chain_Delete(nullptr), "Pointer is NULL");
  core::X509Chain* chain = X509Chain_Create();
  EXPECT_DEATH(X509Chain_GetFirst(chain, nullptr), "Pointer is NULL");
  EXPECT_DEATH(X509Chain_IssuerAndSerialNumberFind(chain, core::X500{}, nullptr, nullptr), "Pointer is NULL");
  X509Chain_Delete(&chain);
}

}  // namespace
