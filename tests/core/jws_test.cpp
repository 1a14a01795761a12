/*
 * Checks how a signed token is split, verified against a store and loaded as JSON, and how the
 * helpers behind that read its header. The decode tests take a token's text and call Decode, which
 * runs JWS_Decode into a fresh document and returns verdict, error code and loaded subject
 * together. The key comes from real stores or from AnswerStore, whose reply the test dictates.
 * JwsTest fixes the clock and the authentication switch, which outlive a single test, so it resets
 * them afterwards. The header, x5c and claim tests call their functions directly, without a store.
 */
#include "core/jws.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "core/asymmetric.h"
#include "core/authenticateflag.h"
#include "core/certstore.h"
#include "core/class.h"
#include "core/dictionary.h"
#include "core/encoding.h"
#include "core/hash.h"
#include "core/json.h"
#include "core/memory.h"
#include "core/time.h"
#include "core/x509chain.h"
#include "tests/core/jws_fixture.h"
#include "tests/core/test_util.h"

namespace {

using jws_fixture::Store;
using jws_fixture::Token;

// These names are also parts of fixture file names: "RS256" leads to the key store text
// key-RS256.b64 and to tokens such as kid-RS256.jwt. The HMAC tokens are named without such a
// prefix, so they are listed separately.
const char* const kPublicKeyAlgorithms[] = {"RS256", "RS384", "RS512", "ES256", "ES384", "ES512"};

// Time_CurrentEncodedGMTOverride takes a plain function, so the constant is wrapped in one. With
// it "exp-now" and "nbf-now" sit exactly on the limit, whatever the real date.
double FixtureNow() { return jws_fixture::kNow; }

std::string Base64Url(std::string_view text) {
  return core::Base64::UrlEncode({reinterpret_cast<const unsigned char*>(text.data()), text.size()});
}

// Built from the iterator range, so zero bytes inside a signature are kept and the length stays
// that of the decoded part.
std::string FromBase64Url(const std::string& text) {
  const std::vector<unsigned char> bytes = core::Base64::UrlDecode(text);
  return std::string(bytes.begin(), bytes.end());
}

// The token with one bit flipped inside the decoded part (0 header, 1
// payload, 2 signature): in the byte after needle's first character, or in
// the middle of the signature. The result still splits and parses.
std::string Flip(const std::string& token, int part, std::string_view needle = {}) {
  // For "aa.bb.cc" the loop takes 0 to 2, 3 to 5 and 6 to 8. The last part runs to the end of the
  // token instead of looking for another dot.
  std::vector<std::string> parts(3);
  size_t start = 0;
  for (int i = 0; i < 3; ++i) {
    const size_t end = i < 2 ? token.find('.', start) : token.size();
    parts[i] = token.substr(start, end - start);
    start = end + 1;
  }
  // The change is made on decoded bytes, not on the base64url text: a changed character there
  // could fall outside the alphabet or touch unused bits at the end, and the token would fail for
  // its spelling instead of its content.
  std::string bytes = FromBase64Url(parts[part]);
  // One past the needle's start skips the opening quote of "JWT", so the quote survives and the
  // header stays valid JSON. Without a needle the middle byte is taken, for example index 16 of a
  // 32-byte signature.
  const size_t at = needle.empty() ? bytes.size() / 2 : bytes.find(needle) + 1;
  EXPECT_LT(at, bytes.size()) << needle;
  // The lowest bit turns one letter into its neighbour: the J of "JWT" becomes K and the first e
  // of "tester" becomes d. The byte is sure to differ, and the JSON around it still parses.
  bytes[at] ^= 1;
  parts[part] = Base64Url(bytes);
  return parts[0] + "." + parts[1] + "." + parts[2];
}

// The outcome of one Decode call as plain values, so it outlives the document it was read from. An
// empty sub means that no subject was loaded.
struct Result {
  bool ok;
  int error;
  std::string sub;  // the payload's "sub" after the call
};

// Each call gets its own document, so nothing loaded by an earlier token can show up in sub. The
// text is copied into the result before the document is released on return. Null claims mean that
// no claim is checked.
Result Decode(const std::string& token, CertStoreInterface* store, bool verify = true,
              const core::JWSClaims* claims = nullptr) {
  test_util::Root document;
  core::JSON json(document);
  const bool ok = JWS_Decode(&json, claims, store, token.data(), token.size(), verify);
  const auto& sub = Dictionary_GetStringByKey(Dictionary_SkipRoot(document), "sub");
  return {ok, json.error, sub.value_or("")};
}

// A store whose JWS answer is set by the test.
class AnswerStore {
 public:
  // The key is borrowed: no reference is taken here and none is dropped in the destructor. The
  // caller must keep its own reference for as long as tokens are decoded through this store.
  AnswerStore(bool answer, bool distrusted, void* key) : answer_(answer), distrusted_(distrusted), key_(key) {
    self_ = core::NewHandle<Object>();
    // This runs when the last reference goes. It deletes the counted object but not the
    // AnswerStore around it, which belongs to the test.
    self_->header.Init(0x5eed0001, [](void** variable) {
      core::DeleteHandle(static_cast<Object*>(*variable));
      *variable = nullptr;
      return true;
    });
    // The callbacks capture nothing, so that they can serve as plain function pointers; they find
    // the test's settings through the user pointer and this back pointer.
    self_->owner = this;
    CertStoreInterface* i = &self_->interface;
    CertStoreInterface_SetAddRefCallback(i, self_, [](CertStoreInterface* interface, void* user) {
      Class_AddRef(user);
      return interface;
    });
    // The caller's interface pointer is cleared first. Class_Release then works on the local copy
    // of user, so nulling that copy changes nothing for later calls.
    CertStoreInterface_SetReleaseCallback(i, self_, [](CertStoreInterface** interface, void* user) {
      *interface = nullptr;
      return Class_Release(&user);
    });
    // The plain certificate question gets a no without distrust, so an accepted token in these
    // tests owes nothing to this callback.
    CertStoreInterface_SetX509IsTrustedCallback(i, self_, [](CertStoreInterface*, void*, void*, bool* distrusted) {
      *distrusted = false;
      return false;
    });
    // Answer, distrust and key are set independently, which allows contradictory replies such as
    // trusted and distrusted at once. The key is handed out with a reference of its own, since the
    // asker releases what it receives.
    CertStoreInterface_SetX509IsTrustedJWSCallback(
        i, self_, [](CertStoreInterface*, void* user, void*, void** key, bool* distrusted) {
          const AnswerStore* owner = static_cast<Object*>(user)->owner;
          ++static_cast<Object*>(user)->asked;
          *key = owner->key_ ? CryptAsymmetric_AddRef(owner->key_) : nullptr;
          *distrusted = owner->distrusted_;
          return owner->answer_;
        });
  }
  // Gives up the reference held since construction. It goes through a copy because Class_Release
  // wants a void* variable to clear.
  ~AnswerStore() {
    void* p = self_;
    Class_Release(&p);
  }
  // A copy would share self_ and release it a second time, while owner would still point at the
  // first AnswerStore.
  AnswerStore(const AnswerStore&) = delete;
  AnswerStore& operator=(const AnswerStore&) = delete;
  // Lends the interface without adding a reference, so the AnswerStore must outlive the call it is
  // passed to.
  operator CertStoreInterface*() { return &self_->interface; }
  int asked() const { return self_->asked; }

 private:
  // The counted object behind the interface. The header has to stay the first member: Class_AddRef
  // and Class_Release are given the address of the whole object and use it as that of the header.
  struct Object {
    ClassStruct header;
    CertStoreInterface interface;
    AnswerStore* owner;
    int asked;
  };
  bool answer_, distrusted_;
  void* key_;
  Object* self_;
};

// Supplies the state the decoder depends on: checks switched on, fixture files present and the
// clock fixed. A fatal failure in SetUp skips the test body, but TearDown still runs and undoes
// the settings.
class JwsTest : public testing::Test {
 protected:
  void SetUp() override {
    Authenticate_SetEnabled(true);
    ASSERT_FALSE(jws_fixture::Dir().empty());
    Time_CurrentEncodedGMTOverride(FixtureNow);
  }
  // One test switches authentication off and does not switch it back itself, so this must set it
  // again even when that test ends early.
  void TearDown() override {
    Time_CurrentEncodedGMTOverride(nullptr);
    Authenticate_SetEnabled(true);
  }
};

// Every token jwcrypto minted verifies through the store it was made for, and
// one flipped bit of its header, payload or signature is not verified.
TEST_F(JwsTest, MintedTokensVerifyAndFlippedBitsDoNot) {
  // The map owns the stores, while the case list below holds bare interface pointers into them;
  // the map therefore has to live until the loop is done.
  std::map<std::string, Store> keys;
  for (const char* name : {"hs256", "hs384", "hs512", "RS256", "RS384", "RS512", "ES256", "ES384", "ES512"})
    keys.emplace(name, jws_fixture::KeyStore(name));
  Store jwks = jws_fixture::JwksStore();
  // Only the root is pinned, so an x5c token is accepted here for where its chain leads, not
  // because its own leaf is known.
  Store pins = jws_fixture::ThumbprintStore({"root"});

  // Three HMAC cases and six for each of the six public key algorithms make 39 pairs of token and
  // store. Each is decoded once intact and three times with a flipped bit.
  std::vector<std::pair<std::string, CertStoreInterface*>> cases = {
      {"hs256", keys.at("hs256")}, {"hs384", keys.at("hs384")}, {"hs512", keys.at("hs512")}};
  for (const std::string alg : kPublicKeyAlgorithms) {
    cases.emplace_back("key-" + alg, keys.at(alg));
    cases.emplace_back("kid-" + alg, jwks);
    cases.emplace_back("x5t-" + alg, jwks);
    cases.emplace_back("x5tS256-" + alg, jwks);
    cases.emplace_back("x5c-" + alg, jwks);
    cases.emplace_back("x5c-" + alg, pins);
  }
  for (const auto& [name, store] : cases) {
    SCOPED_TRACE(name);
    const std::string token = Token(name);
    const Result good = Decode(token, store);
    EXPECT_TRUE(good.ok);
    EXPECT_EQ(good.error, 0);
    EXPECT_EQ(good.sub, "tester");
    for (const std::string& bad : {Flip(token, 0, "\"JWT\""), Flip(token, 1, "tester"), Flip(token, 2)}) {
      const Result r = Decode(bad, store);
      EXPECT_FALSE(r.ok);
      // The code tells a failed check from a token that could not be read. A decode or parser
      // error here would mean that the flip broke the format and proved nothing about the
      // signature.
      EXPECT_EQ(r.error, core::JSON::kErrorAuthenticate);
    }
  }
}

// The refused and the accepted edge cases, each with the store it is tried on.
TEST_F(JwsTest, EdgeCases) {
  Store hs256 = jws_fixture::KeyStore("hs256");
  Store rs256 = jws_fixture::KeyStore("RS256");
  Store es256 = jws_fixture::KeyStore("ES256");
  Store es384 = jws_fixture::KeyStore("ES384");
  Store jwks = jws_fixture::JwksStore();
  Store pins = jws_fixture::ThumbprintStore({"root"});

  core::JWSClaims optional;  // both claims may be missing
  optional.Add(core::JWSClaim::Exp, true);
  optional.Add(core::JWSClaim::Nbf, true);
  core::JWSClaims required;  // "exp" must be there
  required.Add(core::JWSClaim::Exp, false);
  required.Add(core::JWSClaim::Nbf, "optional");
  core::JWSClaims texts;  // a text argument: may be missing
  texts.Add(core::JWSClaim::Exp, "optional");

  // One row of the table. The store and claims pointers are borrowed from the locals above, so the
  // table cannot outlive them.
  struct Case {
    const char* token;
    CertStoreInterface* store;
    bool verify;
    const core::JWSClaims* claims;
    bool ok;
    int error;
  };
  // In the table k10 marks a token that was readable but not accepted, and k9 one that was not
  // taken as a signed token at all.
  constexpr int k10 = core::JSON::kErrorAuthenticate;
  constexpr int k9 = core::JSON::kErrorDecodeSignature;
  const Case cases[] = {
      {"alg-none", hs256, true, nullptr, false, k10},  // not in the table: never verified
      {"alg-none", hs256, false, nullptr, true, 0},    // but loads unverified
      {"alg-unknown", hs256, true, nullptr, false, k10},
      {"hs256-lower", hs256, true, nullptr, true, 0},  // "hs256" is HS256
      {"hs256-short", hs256, true, nullptr, false, k10},
      {"hs256-kid", hs256, true, nullptr, false, k10},  // "kid": the key store's JWS answer, not its key
      {"hs256-kid", jwks, true, nullptr, false, k10},   // and no set hands out an HMAC key
      {"confusion", rs256, true, nullptr, false, k10},  // a published key is no HMAC secret
      {"key-RS256", hs256, true, nullptr, false, k10},  // nor a secret a public key
      {"key-RS256", es256, true, nullptr, false, k10},  // RS with an EC key
      {"key-ES256", rs256, true, nullptr, false, k10},  // ES with an RSA key
      {"es256-zero-r", es256, true, nullptr, true, 0},  // R's leading zero byte is kept in its half
      {"es256-sig63", es256, true, nullptr, false, k10},
      {"es256-sig65", es256, true, nullptr, false, k10},  // the extra byte is not ignored
      {"es256-p384", es384, true, nullptr, false, k10},   // ES256 names P-256
      {"key-ES384", es384, true, nullptr, true, 0},
      {"jwe", hs256, true, nullptr, false, k9},
      {"jwe", hs256, false, nullptr, false, k9},
      {"x5c-33", pins, true, nullptr, false, k10},
      {"x5c-33", jwks, true, nullptr, false, k10},
      {"x5c-RS256", hs256, true, nullptr, false, k10},  // a key store trusts no chain
      {"crit-unknown", hs256, true, nullptr, false, k10},  // an extension not understood
      {"crit-unknown", hs256, false, nullptr, true, 0},
      {"crit-empty", hs256, true, nullptr, false, k10},
      {"crit-text", hs256, true, nullptr, false, k10},
      {"crit-number", hs256, true, nullptr, false, k10},
      {"crit-known", hs256, true, nullptr, true, 0},
      {"exp-now", hs256, true, &optional, false, k10},  // expired at exp itself
      {"exp-later", hs256, true, &optional, true, 0},
      {"exp-past", hs256, false, &optional, true, 0},  // claims are not run unverified
      {"exp-past", hs256, true, nullptr, true, 0},     // nor without a set
      {"exp-text", hs256, true, &optional, false, k10},  // present but not a number
      {"nbf-ahead", hs256, true, &optional, false, k10},
      {"nbf-now", hs256, true, &optional, true, 0},
      {"nbf-null", hs256, true, &optional, false, k10},
      {"no-claims", hs256, true, &optional, true, 0},
      {"no-claims", hs256, true, &required, false, k10},
      {"no-claims", hs256, true, &texts, true, 0},
      {"exp-nbf-float", hs256, true, &required, true, 0},
  };
  for (const Case& c : cases) {
    // Several tokens appear twice with only the verify flag changed, so the trace has to name that
    // flag too.
    SCOPED_TRACE(std::string(c.token) + (c.verify ? "" : " unverified"));
    const Result r = Decode(Token(c.token), c.store, c.verify, c.claims);
    EXPECT_EQ(r.ok, c.ok);
    EXPECT_EQ(r.error, c.error);
    // Loaded exactly when accepted: a failed claim empties the document.
    EXPECT_EQ(r.sub, c.ok ? "tester" : "");
  }
}

// These tokens fail on their shape, before any key matters. That is why the same error is expected
// with verification on and off.
TEST_F(JwsTest, MalformedTokens) {
  Store hs256 = jws_fixture::KeyStore("hs256");
  // Header and payload are sound on their own, so a row that uses them fails for the one thing it
  // changes.
  const std::string header = Base64Url(R"({"alg":"HS256"})");
  const std::string payload = Base64Url(R"({"sub":"tester"})");
  const std::string cases[] = {
      "",
      "no dots at all",
      ".e30.c2ln",                                  // empty header
      "!!!!." + payload + ".c2ln",                  // header not base64url
      Base64Url("not json") + "." + payload + ".c2ln",
      header + "." + payload,                       // one dot
      header + "..c2ln",                            // empty payload
      header + "." + payload + ".",                 // empty signature
      header + "." + payload + ".c2ln.c2ln",        // payload holds a dot
      Base64Url(R"({"alg":"HS256","enc":"A128GCM"})") + "." + payload + ".c2ln",
  };
  for (const std::string& token : cases) {
    SCOPED_TRACE(token);
    for (bool verify : {true, false}) {
      const Result r = Decode(token, hs256, verify);
      EXPECT_FALSE(r.ok);
      EXPECT_EQ(r.error, core::JSON::kErrorDecodeSignature);
    }
  }

  // A payload that is not JSON keeps the parser's error.
  test_util::Root plain;
  // The expected code is taken from the parser itself by giving it the same text, instead of
  // writing the number down here. The token is then decoded unverified so that its signature
  // cannot decide the result.
  core::JSON parser(plain);
  EXPECT_FALSE(parser.Load(std::string_view("not json")));
  const Result r = Decode(header + "." + Base64Url("not json") + ".c2ln", hs256, false);
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.error, parser.error);
  // Keeps the comparison above meaningful: if the parser's code equalled one of the two JWS codes,
  // the match would not show where the error came from.
  EXPECT_NE(r.error, core::JSON::kErrorDecodeSignature);
  EXPECT_NE(r.error, core::JSON::kErrorAuthenticate);
}

// The certificate path: a store's verdict, and a key only its security-off
// answer may leave out.
TEST_F(JwsTest, StoreAnswersOnTheCertificatePath) {
  const std::string token = Token("kid-RS256");
  const std::string hs = Token("hs256");

  // The store says yes but supplies no key. The single recorded question shows that the refusal
  // came after the store was asked, not before.
  AnswerStore trustedNoKey(true, false, nullptr);
  EXPECT_EQ(Decode(token, trustedNoKey).error, core::JSON::kErrorAuthenticate);
  EXPECT_EQ(trustedNoKey.asked(), 1);

  // The right key, handed out with distrust: refused.
  void* key = nullptr;
  {
    // Borrows the real key from the JWK set with a handmade header. The block ends the store and
    // the header, but the key lives on through its own reference until it is released below.
    bool distrusted = false;
    test_util::Root header;
    jws_fixture::LoadJson(R"({"alg":"RS256","kid":"RS256-key"})", header);
    Store jwks = jws_fixture::JwksStore();
    ASSERT_TRUE(CertStoreInterface_X509IsTrustedJWS(jwks, Dictionary_SkipRoot(header), &key, &distrusted));
    ASSERT_NE(key, nullptr);
  }
  // All three lend the same key. withKey and distrusting differ only in the distrust flag;
  // wrongKey is set up like withKey, but is tried on a token signed with the RS384 key.
  AnswerStore withKey(true, false, key), distrusting(true, true, key), wrongKey(true, false, key);
  EXPECT_TRUE(Decode(token, withKey).ok);
  EXPECT_EQ(Decode(token, distrusting).error, core::JSON::kErrorAuthenticate);
  EXPECT_EQ(Decode(Token("kid-RS384"), wrongKey).error, core::JSON::kErrorAuthenticate);
  // From here on no token goes through the three stores above, and their destructors leave the key
  // alone, so the borrowed pointer is not used again.
  CryptAsymmetric_Release(&key);

  // With checks off every JWS answer is true without a key: verified
  // unchecked. The HMAC path still needs a key.
  Authenticate_SetEnabled(false);
  // The creator's handle can go at once because the interface taken from it holds its own
  // reference, which none releases at the end.
  void* null = CertStoreNull_Create();
  Store none(CertStoreNull_GetInterfaceHandle(null));
  CertStoreNull_Release(&null);
  EXPECT_TRUE(Decode(Flip(token, 2), none).ok);
  EXPECT_TRUE(Decode(Flip(token, 2), trustedNoKey).ok);
  EXPECT_EQ(Decode(hs, none).error, core::JSON::kErrorAuthenticate);
}

// Verification is off, yet the store must still be given. EXPECT_DEATH runs the call in a child
// process, so the abort leaves this one running.
TEST_F(JwsTest, NullStoreAborts) {
  test_util::Root document;
  core::JSON json(document);
  const std::string token = Token("hs256");
  EXPECT_DEATH(JWS_Decode(&json, nullptr, nullptr, token.data(), token.size(), false), "Pointer is NULL");
}

// The numbers run in blocks of three: 1 to 3 for HS, 4 to 6 for RS and 7 to 9 for ES, with 0 for
// whatever is not in the table. Names match in either case, and a value that is not a text counts
// as unknown.
TEST(JwsHeaderTest, AlgorithmTable) {
  const std::pair<const char*, int> names[] = {
      {R"({"alg":"HS256"})", 1}, {R"({"alg":"hs384"})", 2}, {R"({"alg":"Hs512"})", 3}, {R"({"alg":"RS256"})", 4},
      {R"({"alg":"rs384"})", 5}, {R"({"alg":"RS512"})", 6}, {R"({"alg":"ES256"})", 7}, {R"({"alg":"es384"})", 8},
      {R"({"alg":"ES512"})", 9}, {R"({"alg":"none"})", 0},  {R"({"alg":"Unknown"})", 0}, {R"({"alg":"PS256"})", 0},
      {R"({"alg":7})", 0},       {R"({})", 0},
  };
  for (const auto& [json, value] : names) {
    SCOPED_TRACE(json);
    test_util::Root header;
    jws_fixture::LoadJson(json, header);
    // Starting at -1 shows that the call writes 0 on failure instead of leaving the variable
    // alone.
    int algorithm = -1;
    EXPECT_EQ(JWS_HeaderGetAlgorithm(Dictionary_SkipRoot(header), &algorithm), value != 0);
    EXPECT_EQ(algorithm, value);
    EXPECT_EQ(JWS_IsRS(value), value >= 4 && value <= 6);
    EXPECT_EQ(JWS_IsES(value), value >= 7 && value <= 9);
  }
  EXPECT_EQ(JWS_GetAlgorithmRS(&kSHA256Interface), 4);
  EXPECT_EQ(JWS_GetAlgorithmRS(&kSHA384Interface), 5);
  EXPECT_EQ(JWS_GetAlgorithmRS(&kSHA512Interface), 6);
  EXPECT_EQ(JWS_GetAlgorithmRS(&kSHA1Interface), 0);
  EXPECT_EQ(JWS_GetAlgorithmRS(&kMD5Interface), 0);
  // These are the curves P-256, P-384 and P-521. The number in ES512 is that of the hash, not of
  // the curve.
  EXPECT_STREQ(JWS_TranslateAlgorithmOid(7), "1.2.840.10045.3.1.7");
  EXPECT_STREQ(JWS_TranslateAlgorithmOid(8), "1.3.132.0.34");
  EXPECT_STREQ(JWS_TranslateAlgorithmOid(9), "1.3.132.0.35");
  for (int none : {0, 1, 4, 6, 10}) EXPECT_EQ(JWS_TranslateAlgorithmOid(none), nullptr);
}

// These tests read headers and certificates but verify nothing, so the fixture files are all they
// need: no clock, no store, no switch.
class JwsX5CTest : public testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(jws_fixture::Dir().empty()); }

  // A header holding "x5c": the given entries as texts.
  static void Header(const std::vector<std::string>& entries, test_util::Root& into) {
    // The list stays part of the document and is not released here. With no entries the header
    // still has an "x5c", which is not the same as having none.
    void* list = nullptr;
    Dictionary_AddList(into, "x5c", &list, nullptr);
    for (const std::string& entry : entries) Dictionary_AddString(list, nullptr, entry, nullptr);
  }
  static std::string Entry(const std::string& certificate) {
    const std::string der = jws_fixture::Read(certificate + ".der");
    // x5c entries are ordinary padded base64, unlike the base64url used for the token's own parts.
    return core::Base64::Encode({reinterpret_cast<const unsigned char*>(der.data()), der.size()});
  }
};

TEST_F(JwsX5CTest, ThumbprintsMatchOpenssl) {
  test_util::Root header;
  // The second certificate is there to show that the thumbprint is taken from the first entry
  // alone.
  Header({Entry("leaf-RS256"), Entry("inter")}, header);
  EXPECT_EQ(JWS_HeaderBase64ThumbprintFromX5C(header, &kSHA256Interface),
            jws_fixture::Fingerprint("leaf-RS256", "sha256"));
  EXPECT_EQ(JWS_HeaderBase64ThumbprintFromX5C(header, &kSHA1Interface),
            jws_fixture::Fingerprint("leaf-RS256", "sha1"));

  // Four headers that yield no thumbprint: no x5c, an empty list, an entry that is not a text, and
  // one entry more than the limit of 32. The parsed one needs Dictionary_SkipRoot, while the built
  // ones hold x5c directly on their root.
  test_util::Root none, empty, number, tooMany;
  jws_fixture::LoadJson(R"({"x5c":[12]})", number);
  Header({}, empty);
  Header(std::vector<std::string>(33, Entry("root")), tooMany);
  for (void* h : {none.d, empty.d, Dictionary_SkipRoot(number), tooMany.d})
    EXPECT_EQ(JWS_HeaderBase64ThumbprintFromX5C(h, &kSHA256Interface), "");
}

TEST_F(JwsX5CTest, ChainsKeepOrderAndStopAtABadEntry) {
  core::X509Chain chain;
  test_util::Root good;
  Header({Entry("leaf-ES256"), Entry("inter"), Entry("root")}, good);
  EXPECT_TRUE(JWS_HeaderX509ChainHandleFromX5C(good, &chain));
  ASSERT_EQ(chain.Size(), 3u);
  const uint8_t* der = nullptr;
  size_t length = 0;
  ASSERT_TRUE(X509_GetASN1(chain.First(), &der, &length));
  EXPECT_EQ(jws_fixture::Read("leaf-ES256.der"), std::string(reinterpret_cast<const char*>(der), length));

  // Entries are added to the chain passed in, so it is emptied between runs to let each size count
  // one call.
  chain.Clear();
  test_util::Root empty, missing;
  Header({}, empty);
  EXPECT_TRUE(JWS_HeaderX509ChainHandleFromX5C(empty, &chain));
  EXPECT_EQ(chain.Size(), 0u);
  EXPECT_FALSE(JWS_HeaderX509ChainHandleFromX5C(missing, &chain));

  // Strict base64: a line break fails the entry; those before it stay.
  std::string broken = Entry("inter");
  // Position 64 is where PEM text wraps its lines, so this is a break that a copied certificate
  // could easily bring along.
  broken.insert(64, "\n");
  test_util::Root bad;
  Header({Entry("leaf-ES256"), broken, Entry("root")}, bad);
  EXPECT_FALSE(JWS_HeaderX509ChainHandleFromX5C(bad, &chain));
  EXPECT_EQ(chain.Size(), 1u);
  // DER that is no certificate.
  chain.Clear();
  // Both odd texts are valid base64, so it is reading the certificate that fails. The leaf before
  // them is already in the chain and stays there.
  test_util::Root junk;
  Header({Entry("leaf-ES256"), "AAAA", "MAA="}, junk);
  EXPECT_FALSE(JWS_HeaderX509ChainHandleFromX5C(junk, &chain));
  EXPECT_EQ(chain.Size(), 1u);

  // Limits: 33 entries add nothing; an entry over 64 KiB is refused.
  chain.Clear();
  test_util::Root many, huge;
  Header(std::vector<std::string>(33, Entry("root")), many);
  EXPECT_FALSE(JWS_HeaderX509ChainHandleFromX5C(many, &chain));
  EXPECT_EQ(chain.Size(), 0u);
  // 65536 + 4 characters is just over the limit and still a multiple of four, so the length alone
  // does not make it bad base64.
  Header({std::string(64 * 1024 + 4, 'A')}, huge);
  EXPECT_FALSE(JWS_HeaderX509ChainHandleFromX5C(huge, &chain));
  test_util::Root full;
  Header(std::vector<std::string>(32, Entry("root")), full);
  EXPECT_TRUE(JWS_HeaderX509ChainHandleFromX5C(full, &chain));
  // The chain was not cleared after the oversized entry, so exactly 32 also shows that the refused
  // header had added nothing.
  EXPECT_EQ(chain.Size(), 32u);
}

TEST(JwsClaimsTest, ChecksRunInOrderAndStopAtTheFirstFailure) {
  // Static, so the lambdas can record their calls without capturing anything. It survives a
  // repeated run of the test, hence the clear.
  static std::vector<int> calls;
  calls.clear();
  core::JWSClaims claims;
  // A set without claims accepts, even with no document to look at.
  EXPECT_TRUE(claims.Validate(nullptr));
  claims.Add([](void*, const core::JWSClaims::Argument&) { return calls.push_back(1), true; }, true);
  // Returns its own argument, so the false given to Add is what makes this check fail. The third
  // check would record a 3 if it were still run.
  claims.Add([](void*, const core::JWSClaims::Argument& a) { return calls.push_back(2), std::get<bool>(a); }, false);
  claims.Add([](void*, const core::JWSClaims::Argument&) { return calls.push_back(3), true; }, true);
  EXPECT_FALSE(claims.Validate(nullptr));
  EXPECT_EQ(calls, (std::vector<int>{1, 2}));
}

}  // namespace
