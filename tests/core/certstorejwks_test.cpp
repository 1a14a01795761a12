// ctest-labels: tsan
#include "core/certstorejwks.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

#include "core/asymmetric.h"
#include "core/certstore.h"
#include "core/dictionary.h"
#include "core/encoding.h"
#include "core/json.h"
#include "core/jws.h"
#include "core/x509.h"
#include "tests/core/jws_fixture.h"
#include "tests/core/test_util.h"

namespace {

using jws_fixture::Fingerprint;
using jws_fixture::Store;

// Loads the named certificate for this one call and asks the store through its public interface.
// Besides the answer, it checks on each use that the store did not report distrust, so a plain
// "not listed" stays apart from an explicit refusal.
bool Trusted(CertStoreInterface* store, const std::string& certificate) {
  core::ScopedX509 x = jws_fixture::Certificate(certificate);
  // Starts as true so that the check below proves the call wrote the flag; a start value of false
  // would pass even if the store left it alone.
  bool distrusted = true;
  const bool answer = CertStoreInterface_X509IsTrusted(store, x.get(), &distrusted);
  EXPECT_FALSE(distrusted);
  return answer;
}

// The store's JWS answer for a header given as JSON; *key gets the key.
bool TrustedJWS(CertStoreInterface* store, const std::string& header, void** key = nullptr) {
  // The root owns the parsed header and must outlive the store call, which gets a handle into it
  // rather than a copy made here.
  test_util::Root document;
  jws_fixture::LoadJson(header, document);
  void* found = nullptr;
  bool distrusted = true;
  const bool answer = CertStoreInterface_X509IsTrustedJWS(store, Dictionary_SkipRoot(document), &found, &distrusted);
  EXPECT_FALSE(distrusted);
  // The answer and the key have to agree: a yes comes with a key, and a no leaves the pointer
  // null.
  EXPECT_EQ(answer, found != nullptr);
  // Ownership splits here. A caller that passes key takes the key over and must release it;
  // otherwise it is released at once, so tests that want just the answer leak nothing.
  if (key) *key = found;
  else if (found) CryptAsymmetric_Release(&found);
  return answer;
}

// A store holding the fixture's set with one member's text property replaced.
Store StoreWith(const std::string& kid, const std::string& property, const std::string& value) {
  // Edits a parsed copy of the fixture's set, not the file, so the other tests still see the
  // original values. A kid that matches no member leaves the set as it was.
  test_util::Root set;
  jws_fixture::LoadJson(jws_fixture::Read("jwks.json"), set);
  void* keys = nullptr;
  EXPECT_TRUE(Dictionary_GetListByKey(Dictionary_SkipRoot(set), "keys", &keys));
  void* item = nullptr;
  // The item is a cursor: the first call places it, the next calls move it on, and a false result
  // ends the walk, so an empty list skips the body.
  for (bool more = Dictionary_ItemGetFirst(keys, &item); more; more = Dictionary_ItemGetNext(keys, item, &item)) {
    void* member = nullptr;
    Dictionary_ItemGetDictionaryHandle(keys, item, &member);
    if (Dictionary_GetStringByKey(member, "kid") == kid) Dictionary_SetStringByKey(member, property.c_str(), value);
  }
  void* jwks = CertStoreJWKS_Create();
  CertStoreJWKS_SetJWKSHandle(jwks, set);
  // The interface is taken while the handle is still valid. It keeps the object alive, so the
  // handle can be released on the next line and the returned store still answers.
  Store store(CertStoreJWKS_GetInterfaceHandle(jwks));
  CertStoreJWKS_Release(&jwks);
  return store;
}

class CertStoreJwksTest : public testing::Test {
 protected:
  // A fatal failure in SetUp keeps the test body from running, so missing fixture files show up as
  // this one failure and not as many wrong answers.
  void SetUp() override { ASSERT_FALSE(jws_fixture::Dir().empty()); }
};

// A certificate is trusted when a member for the RS algorithm of its
// signature digest lists its thumbprint (the set holds the fingerprints
// openssl printed, so a match also checks our thumbprints against openssl's).
TEST_F(CertStoreJwksTest, CertificatesByThumbprint) {
  Store jwks = jws_fixture::JwksStore();
  EXPECT_TRUE(Trusted(jwks, "leaf-RS256"));  // "x5t#S256" under RS256
  EXPECT_TRUE(Trusted(jwks, "cert-b"));      // "x5t" only
  EXPECT_TRUE(Trusted(jwks, "cert-384"));    // SHA-384 signature, RS384 member
  EXPECT_FALSE(Trusted(jwks, "cert-sha1"));  // SHA-1 signature: never, though listed
  EXPECT_FALSE(Trusted(jwks, "root"));       // not listed
  EXPECT_FALSE(Trusted(jwks, "leaf-ES256"));  // its member is for ES256, not RS256

  // "alg" of a member is matched without case, its thumbprints exactly.
  Store lower = StoreWith("cert-b", "alg", "rs256");
  EXPECT_TRUE(Trusted(lower, "cert-b"));
  std::string upper = Fingerprint("cert-b", "sha1");
  // The cast to unsigned char is required because std::toupper is undefined for negative char
  // values. The result differs from the listed thumbprint by letter case alone.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  Store cased = StoreWith("cert-b", "x5t", upper);
  EXPECT_FALSE(Trusted(cased, "cert-b"));
  // The algorithm and thumbprint of this member still match, so the refusal can come only from its
  // "use".
  Store encrypting = StoreWith("cert-b", "use", "enc");
  EXPECT_FALSE(Trusted(encrypting, "cert-b"));
}

TEST_F(CertStoreJwksTest, HeadersFindTheSetsKeys) {
  Store jwks = jws_fixture::JwksStore();
  const std::string leafSha1 = Fingerprint("leaf-RS256", "sha1");
  const std::string leafX5C = jws_fixture::Read("leaf-RS256.der");
  // An "x5c" entry is the DER certificate in plain Base64, unlike the URL-safe form that JWS uses
  // elsewhere, hence Encode and not UrlEncode.
  const std::string x5c =
      core::Base64::Encode({reinterpret_cast<const unsigned char*>(leafX5C.data()), leafX5C.size()});
  // Each pair is a header and the expected answer, all asked of the same store. The "nope" case
  // shows that a kid without a match is no final refusal: the lookup goes on to "x5t". The ES256
  // case with RS256-key shows the reverse, since a matching kid does not help when the algorithm
  // differs.
  const std::pair<std::string, bool> cases[] = {
      {R"({"alg":"RS256","kid":"RS256-key"})", true},
      {R"({"alg":"rs256","kid":"RS256-key"})", true},  // the header's "alg" without case too
      {R"({"alg":"RS256","kid":"lower-key"})", true},  // the member's "alg" is "rs256"
      {R"({"alg":"RS256","kid":"enc-key"})", false},   // "use": "enc"
      {R"({"alg":"RS256","kid":"nope","x5t":")" + leafSha1 + R"("})", true},
      {R"({"alg":"RS256","x5c":[")" + x5c + R"("]})", true},  // by the first certificate's thumbprint
      {R"({"alg":"RS256","x5c":["AAAA"]})", false},
      {R"({"alg":"ES256","kid":"RS256-key"})", false},  // the member is for another algorithm
      {R"({"alg":"HS256","kid":"RS256-key"})", false},  // no HMAC keys here
      {R"({"alg":"none","kid":"RS256-key"})", false},
      {R"({"kid":"RS256-key"})", false},
      {R"({"alg":"RS256","kid":7})", false},  // not text
      {R"({"alg":"RS256"})", false},
      {R"({"alg":"ES512","kid":"ES512-key"})", true},
      {R"({"alg":"ES384","x5t#S256":")" + Fingerprint("leaf-ES384", "sha256") + R"("})", true},
  };
  for (const auto& [header, trusted] : cases) EXPECT_EQ(TrustedJWS(jwks, header), trusted) << header;

  // The keys handed out verify the tokens; the encryption key's does not exist.
  for (const char* token : {"jwks-lower", "jwks-kid-miss-x5t", "jwks-enc"}) {
    // A new document for each token keeps the claims decoded from one token out of the next
    // result.
    test_util::Root document;
    core::JSON json(document);
    const std::string t = jws_fixture::Token(token);
    // Here the decoder asks the store for the key itself, so this covers the whole way from header
    // to verified signature. The name is wrapped in std::string because comparing two char
    // pointers would compare addresses, not text.
    EXPECT_EQ(JWS_Decode(&json, nullptr, jwks, t.data(), t.size(), true), std::string(token) != "jwks-enc")
        << token;
  }
}

TEST_F(CertStoreJwksTest, EmptyRefilledAndCopiedSets) {
  void* jwks = CertStoreJWKS_Create();
  Store store(CertStoreJWKS_GetInterfaceHandle(jwks));
  const std::string header = R"({"alg":"RS256","kid":"RS256-key"})";
  // A store that was never given a set answers no to both kinds of query instead of failing.
  EXPECT_FALSE(TrustedJWS(store, header));
  EXPECT_FALSE(Trusted(store, "leaf-RS256"));

  {
    test_util::Root set;
    jws_fixture::LoadJson(jws_fixture::Read("jwks.json"), set);
    EXPECT_TRUE(CertStoreJWKS_SetJWKSHandle(jwks, set));
    // The store holds a copy.
    Dictionary_Reset(set);
  }
  EXPECT_TRUE(TrustedJWS(store, header));
  EXPECT_TRUE(Trusted(store, "leaf-RS256"));

  // Sets without a usable member are still accepted by the call and replace what was there. The
  // first one, {}, has to remove the full set loaded above; the others show that a wrong type for
  // "keys", for its entries or for the top level yields no key.
  for (const char* set : {R"({})", R"({"keys":[]})", R"({"keys":{"a":1}})", R"({"keys":[1,"x",[]]})", R"([])"}) {
    test_util::Root document;
    jws_fixture::LoadJson(set, document);
    EXPECT_TRUE(CertStoreJWKS_SetJWKSHandle(jwks, document));
    EXPECT_FALSE(TrustedJWS(store, header)) << set;
  }
  // The count left after the release is 1, the reference held by store, and the caller's handle is
  // set to null.
  EXPECT_EQ(CertStoreJWKS_Release(&jwks), 1);
  EXPECT_EQ(jwks, nullptr);
}

// Hostile key members are refused before any arithmetic, so the work stays
// bounded (checked under the sanitizers, with no time limit here).
TEST_F(CertStoreJwksTest, HostileMembersLoadNoKey) {
  // The good values of the fixture are collected first, so that each member built below can be
  // wrong in one respect and right in the others.
  test_util::Root fixture;
  jws_fixture::LoadJson(jws_fixture::Read("jwks.json"), fixture);
  std::string x, y, n;
  void* keys = nullptr;
  Dictionary_GetListByKey(Dictionary_SkipRoot(fixture), "keys", &keys);
  void* item = nullptr;
  for (bool more = Dictionary_ItemGetFirst(keys, &item); more; more = Dictionary_ItemGetNext(keys, item, &item)) {
    void* member = nullptr;
    Dictionary_ItemGetDictionaryHandle(keys, item, &member);
    if (Dictionary_GetStringByKey(member, "kid") == "ES256-key") {
      x = *Dictionary_GetStringByKey(member, "x");
      y = *Dictionary_GetStringByKey(member, "y");
    }
    if (Dictionary_GetStringByKey(member, "kid") == "RS256-key") n = *Dictionary_GetStringByKey(member, "n");
  }
  // An empty x means the walk did not meet ES256-key, and the curve cases below would be built
  // from nothing.
  ASSERT_FALSE(x.empty());
  std::string offCurve = y;
  // The swap picks a letter that differs from the present one: an 'A' becomes 'B', anything else
  // becomes 'A'. Length and alphabet stay valid, so the point itself has to be checked to refuse
  // it.
  offCurve[10] = offCurve[10] == 'A' ? 'B' : 'A';
  // 1 << 20 gives 1,048,576 characters, each a valid Base64 letter, so size is the one thing wrong
  // with the text.
  const std::string huge(1 << 20, 'z');
  const std::string outside = core::Base64::UrlEncode(std::vector<unsigned char>(32, 0xff));  // above p

  auto rsa = [](const std::string& kid, const std::string& n, const std::string& e) {
    return R"({"use":"sig","alg":"RS256","kid":")" + kid + R"(","n":")" + n + R"(","e":")" + e + R"("})";
  };
  auto ec = [](const std::string& kid, const std::string& x, const std::string& y) {
    return R"({"use":"sig","alg":"ES256","kid":")" + kid + R"(","x":")" + x + R"(","y":")" + y + R"("})";
  };
  // The good member stands last, behind eight bad ones, so finding it shows that a refused member
  // does not stop the rest of the set from being used.
  const std::string set = R"({"keys":[)" + rsa("tiny-n", "AA", "AQAB") + "," + rsa("huge-n", huge, "AQAB") + "," +
                          rsa("huge-e", n, huge) + "," + rsa("zero-e", n, "AA") + "," + rsa("bad-text", "!!!", "AQAB") +
                          "," + ec("off-curve", x, offCurve) + "," + ec("outside", outside, y) + "," +
                          ec("huge-x", huge, y) + "," + ec("good", x, y) + "]}";
  Store jwks = jws_fixture::JwksStore(set);
  // The header names the same algorithm as the member, which leaves the key material as the reason
  // for the refusal.
  for (const char* kid : {"tiny-n", "huge-n", "huge-e", "zero-e", "bad-text"})
    EXPECT_FALSE(TrustedJWS(jwks, std::string(R"({"alg":"RS256","kid":")") + kid + R"("})")) << kid;
  for (const char* kid : {"off-curve", "outside", "huge-x"})
    EXPECT_FALSE(TrustedJWS(jwks, std::string(R"({"alg":"ES256","kid":")") + kid + R"("})")) << kid;
  EXPECT_TRUE(TrustedJWS(jwks, R"({"alg":"ES256","kid":"good"})"));
}

// Queries share the set while another thread replaces it.
TEST_F(CertStoreJwksTest, RefillWhileQueried) {
  void* jwks = CertStoreJWKS_Create();
  Store store(CertStoreJWKS_GetInterfaceHandle(jwks));
  test_util::Root full, empty;
  jws_fixture::LoadJson(jws_fixture::Read("jwks.json"), full);
  jws_fixture::LoadJson(R"({"keys":[]})", empty);
  CertStoreJWKS_SetJWKSHandle(jwks, full);

  test_util::Root header;
  jws_fixture::LoadJson(R"({"alg":"RS256","kid":"RS256-key"})", header);
  core::ScopedX509 leaf = jws_fixture::Certificate("leaf-RS256");
  std::atomic<bool> done{false};
  std::atomic<int> found{0};
  // The reader shares store and header with the main thread but works with its own key and flag. A
  // key it gets is released by it, even if the set it came from has been replaced meanwhile.
  std::thread reader([&] {
    while (!done.load()) {
      void* key = nullptr;
      bool distrusted = false;
      if (CertStoreInterface_X509IsTrustedJWS(store, Dictionary_SkipRoot(header), &key, &distrusted)) {
        found.fetch_add(1);
        CryptAsymmetric_Release(&key);
      }
    }
  });
  // Even rounds load the full set and odd ones the empty set. The last round, 199, is odd and
  // leaves the store empty, which is why the full set is loaded once more before the final check.
  for (int i = 0; i < 200; ++i) CertStoreJWKS_SetJWKSHandle(jwks, i % 2 ? empty : full);
  CertStoreJWKS_SetJWKSHandle(jwks, full);
  done.store(true);
  // The thread captures locals by reference, so it must have ended before they go out of scope.
  reader.join();
  bool distrusted = false;
  EXPECT_TRUE(CertStoreInterface_X509IsTrusted(store, leaf.get(), &distrusted));
  CertStoreJWKS_Release(&jwks);
}

TEST_F(CertStoreJwksTest, WrongHandlesAbort) {
  // A real handle of another class, so the first check meets a valid pointer of the wrong kind and
  // the second a null one.
  void* notAStore = Dictionary_Create();
  EXPECT_DEATH(CertStoreJWKS_GetInterfaceHandle(notAStore), "Class mismatch");
  EXPECT_DEATH(CertStoreJWKS_SetJWKSHandle(nullptr, notAStore), "Pointer is NULL");
  // The death checks run their statements in a child process, so the dictionary of this process is
  // still there to be released.
  Dictionary_Release(&notAStore);
}

}  // namespace
