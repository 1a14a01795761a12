// ctest-labels: tsan
#include "core/certstorethumbprint.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdarg>
#include <string>
#include <thread>
#include <vector>

#include "core/asymmetric.h"
#include "core/certstore.h"
#include "core/dictionary.h"
#include "core/encoding.h"
#include "core/time.h"
#include "core/x509.h"
#include "tests/core/jws_fixture.h"
#include "tests/core/test_util.h"

namespace {

using jws_fixture::Fingerprint;

// Atomic because the last test moves the clock in one thread while the store reads it through
// FakeNow in another.
std::atomic<double> g_now{1000};
double FakeNow() { return g_now.load(); }

// Owns a store made with explicit values.
struct Thumbprints {
  // The new store starts with one reference, which belongs to this struct. The lifetime uses the
  // same unit as the fake clock.
  explicit Thumbprints(uint32_t capacity = 256, uint32_t lifetime = 1800)
      : store(new core::CertStoreThumbprint(capacity, lifetime)) {}
  // Gives back a reference instead of deleting, since an interface taken from the store may hold
  // another one.
  ~Thumbprints() { store->Release(); }
  core::CertStoreThumbprint* operator->() const { return store; }
  core::CertStoreThumbprint* store;
};

// Adds the texts as list entries without keys and passes on the store's verdict: true when it
// could use them, false for an empty list or one with nothing usable.
bool Pin(core::CertStoreThumbprint* store, const std::vector<std::string>& texts) {
  test_util::Root list;
  for (const std::string& text : texts) Dictionary_AddString(list, nullptr, text, nullptr);
  return store->TrustDictionary(list);
}

// Loads a new certificate object on each call, so a yes rests on the certificate's content and not
// on the object that was trusted before. With tryOtherDigests false, just the digest of the
// certificate's own signature is looked up.
bool IsTrusted(core::CertStoreThumbprint* store, const std::string& certificate, bool tryOtherDigests = true) {
  core::ScopedX509 x = jws_fixture::Certificate(certificate);
  bool distrusted = true;
  const bool answer = store->IsTrusted(x.get(), tryOtherDigests, &distrusted);
  EXPECT_FALSE(distrusted);
  return answer;
}

// Puts the certificate in the cache, where it can expire or be dropped, in contrast to Pin, whose
// entries outlast both.
void Trust(core::CertStoreThumbprint* store, const std::string& certificate) {
  core::ScopedX509 x = jws_fixture::Certificate(certificate);
  store->Trust(x.get());
}

class CertStoreThumbprintTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(jws_fixture::Dir().empty());
    // The clock is reset for each test because the tests move it forward, and their expiry times
    // are counted from 1000.
    g_now.store(1000);
    Time_CurrentOverride(FakeNow);
  }
  // Puts the real clock back, so that code run later in this process does not see the frozen time.
  void TearDown() override { Time_CurrentOverride(nullptr); }
};

TEST_F(CertStoreThumbprintTest, PinsMatchByOwnOrOtherDigests) {
  Thumbprints t;
  EXPECT_FALSE(IsTrusted(t.store, "cert-sha1"));
  EXPECT_TRUE(Pin(t.store, {Fingerprint("cert-sha1", "sha256-b64"), Fingerprint("cert-b", "sha1-b64"),
                            Fingerprint("leaf-RS512", "sha256-b64")}));
  // A SHA-256 pin trusts a SHA-1-signed certificate once other digests are tried.
  EXPECT_TRUE(IsTrusted(t.store, "cert-sha1"));
  // The one pin for this certificate is SHA-256 while its own digest is SHA-1, so without the
  // other digests there is nothing to match. The cert-b pair shows the same with a SHA-1 pin.
  EXPECT_FALSE(IsTrusted(t.store, "cert-sha1", false));
  EXPECT_TRUE(IsTrusted(t.store, "cert-b"));
  EXPECT_FALSE(IsTrusted(t.store, "cert-b", false));
  EXPECT_TRUE(IsTrusted(t.store, "leaf-RS512", false));  // signed with SHA-256: its own digest
  EXPECT_FALSE(IsTrusted(t.store, "root"));

  // The interface tries the other digests.
  CertStoreInterface* i = CertStoreThumbprint_GetInterfaceHandle(t.store);
  core::ScopedX509 x = jws_fixture::Certificate("cert-sha1");
  bool distrusted = true;
  EXPECT_TRUE(CertStoreInterface_X509IsTrusted(i, x.get(), &distrusted));
  EXPECT_FALSE(distrusted);
  const uint8_t* key = nullptr;
  int32_t length = 0;
  // A thumbprint store has no key to give through this call, and says so by returning false.
  EXPECT_FALSE(CertStoreInterface_GetKey(i, &key, &length));
  CertStoreInterface_Release(&i);

  // Values of a dictionary count as well; containers and duplicates add nothing.
  Thumbprints d;
  test_util::Root values;
  jws_fixture::LoadJson("{\"a\":\"" + Fingerprint("root", "sha256-b64") + "\",\"b\":[\"" +
                            Fingerprint("inter", "sha256-b64") + "\"],\"c\":\"" +
                            Fingerprint("root", "sha256-b64") + "\"}",
                        values);
  EXPECT_TRUE(d->TrustDictionary(Dictionary_SkipRoot(values)));
  EXPECT_TRUE(IsTrusted(d.store, "root", false));
  // This fingerprint stands only inside the nested list "b", which is not searched, so the
  // certificate stays unknown even with the other digests tried.
  EXPECT_FALSE(IsTrusted(d.store, "inter"));
}

struct Lines {
  std::vector<std::string> lines;
  // Static so that it fits a plain function pointer; the user pointer brings the object back.
  // Lines of 512 characters or more are cut by vsnprintf, which still ends the text with a zero.
  static bool Print(void* user, const char* format, ...) {
    va_list args;
    va_start(args, format);
    char text[512];
    vsnprintf(text, sizeof(text), format, args);
    va_end(args);
    static_cast<Lines*>(user)->lines.emplace_back(text);
    return true;
  }
};

TEST_F(CertStoreThumbprintTest, TrustDictionaryLogsWhatItCannotUse) {
  // Seven bytes decode without trouble but have the length of no known digest, such as 20 for
  // SHA-1 or 32 for SHA-256, so this entry gets past the first check and fails at the second.
  const std::string seven = core::Base64::Encode(std::vector<unsigned char>(7, 0x42));
  Thumbprints t;
  Lines sink;
  EXPECT_TRUE(CertStoreThumbprint_SetLogCallback(t.store, &sink, Lines::Print));
  // Each entry that cannot be used gives one line, in list order, and the first failure does not
  // end the loop over the rest.
  EXPECT_FALSE(Pin(t.store, {"!!!! not base64", seven}));
  EXPECT_EQ(sink.lines, (std::vector<std::string>{"Unable to decode certificate base64 thumbprint (!!!! not base64)",
                                                   "Unable to detect hash for base64 thumbprint (" + seven + ")"}));
  // An empty list is refused as well, but quietly: the count of lines stays at two.
  EXPECT_FALSE(Pin(t.store, {}));
  EXPECT_EQ(sink.lines.size(), 2u);

  // Without a callback the lines go to the log.
  Thumbprints quiet;
  const std::string log = test_util::CaptureLog([&] { EXPECT_FALSE(Pin(quiet.store, {"!!!!"})); });
  EXPECT_NE(log.find("Unable to decode certificate base64 thumbprint (!!!!)"), std::string::npos) << log;
}

TEST_F(CertStoreThumbprintTest, CacheExpiresAndPinsStillDecide) {
  // With a lifetime of 10 and the clock at 1000, both certificates trusted below expire at 1010.
  // One of them is pinned too, which shows the two sources of trust apart.
  Thumbprints t(256, 10);
  Pin(t.store, {Fingerprint("cert-b", "sha256-b64")});
  Trust(t.store, "leaf-RS384");
  Trust(t.store, "cert-b");
  g_now.store(1005);
  // Were the expiry renewed here, it would move to 1015 and the certificate would still be trusted
  // at 1010, where the test expects a no.
  Trust(t.store, "leaf-RS384");  // keeps its first expiry
  g_now.store(1009.5);
  EXPECT_TRUE(IsTrusted(t.store, "leaf-RS384", false));
  g_now.store(1010);  // expired at the expiry itself
  EXPECT_FALSE(IsTrusted(t.store, "leaf-RS384"));
  // Asked twice on purpose: the first query may meet the expired cache entry, the second comes
  // after it was dealt with, and the pin has to decide both.
  EXPECT_TRUE(IsTrusted(t.store, "cert-b", false));  // the pin still trusts it
  EXPECT_TRUE(IsTrusted(t.store, "cert-b", false));
  // The expired entry was dropped, so trusting it again caches it anew.
  Trust(t.store, "leaf-RS384");
  g_now.store(1019);
  EXPECT_TRUE(IsTrusted(t.store, "leaf-RS384"));
}

TEST_F(CertStoreThumbprintTest, CompactionMakesRoom) {
  // Full with two live entries: one is dropped before the third is added.
  Thumbprints two(2, 100);
  Trust(two.store, "leaf-RS256");
  Trust(two.store, "leaf-RS384");
  Trust(two.store, "leaf-RS512");
  // The two answers add up as 0 or 1, so this demands that exactly one survived without fixing
  // which, as neither has expired.
  EXPECT_EQ(IsTrusted(two.store, "leaf-RS256") + IsTrusted(two.store, "leaf-RS384"), 1);
  EXPECT_TRUE(IsTrusted(two.store, "leaf-RS512"));

  // Expired entries go first.
  Thumbprints aging(2, 10);
  Trust(aging.store, "leaf-RS256");
  g_now.store(1005);
  Trust(aging.store, "leaf-RS384");
  // The first entry ran out at 1010 and the second lasts until 1015, so at 1012 there is one
  // expired entry to drop, and the live one must be kept.
  g_now.store(1012);
  Trust(aging.store, "leaf-RS512");
  EXPECT_TRUE(IsTrusted(aging.store, "leaf-RS384"));
  EXPECT_TRUE(IsTrusted(aging.store, "leaf-RS512"));
  EXPECT_FALSE(IsTrusted(aging.store, "leaf-RS256"));

  // A capacity of 0 holds one entry.
  Thumbprints none(0, 100);
  Trust(none.store, "leaf-RS256");
  Trust(none.store, "leaf-RS384");
  EXPECT_FALSE(IsTrusted(none.store, "leaf-RS256"));
  EXPECT_TRUE(IsTrusted(none.store, "leaf-RS384"));
  // Compacting a full cache always frees a place.
  none->Compact();
  EXPECT_FALSE(IsTrusted(none.store, "leaf-RS384"));
}

// An "x5c" chain is trusted through the pins; the key is its first certificate's.
TEST_F(CertStoreThumbprintTest, JwsHeadersByTheirChain) {
  // Returns one quoted Base64 certificate, ready to be joined with commas into the JSON array.
  auto entry = [](const std::string& name) {
    const std::string der = jws_fixture::Read(name + ".der");
    return "\"" + core::Base64::Encode({reinterpret_cast<const unsigned char*>(der.data()), der.size()}) + "\"";
  };
  // The order matters: the leaf comes first, because its key is the one handed out, and the
  // issuers follow up to the root.
  const std::string chain = entry("leaf-ES384") + "," + entry("inter") + "," + entry("root");
  struct Case {
    std::vector<std::string> pins;
    std::string header;
    bool trusted;
  };
  // The first case passes with the pin on root and the full chain; the others each change one
  // thing. Leaving out the issuers cuts the leaf off from the pin, while pinning the leaf itself
  // needs no issuers. The chain with an extra entry equals the first case up to that entry, so one
  // bad certificate spoils the whole header.
  const Case cases[] = {
      {{"root"}, R"({"alg":"ES384","x5c":[)" + chain + "]}", true},
      {{"leaf-ES384"}, R"({"alg":"ES384","x5c":[)" + entry("leaf-ES384") + "]}", true},
      {{"root"}, R"({"alg":"ES384","x5c":[)" + entry("leaf-ES384") + "]}", false},  // no way up to root
      {{"cert-b"}, R"({"alg":"ES384","x5c":[)" + chain + "]}", false},
      {{"root"}, R"({"alg":"ES384","x5c":[)" + chain + R"(,"AAAA"]})", false},  // a bad entry
      {{"root"}, R"({"alg":"ES384","x5c":[]})", false},
      {{"root"}, R"({"alg":"ES384","kid":"x"})", false},
  };
  for (const Case& c : cases) {
    // The encoded chain makes headers very long, so just the last 30 characters are shown when a
    // case fails.
    SCOPED_TRACE(c.header.size() > 30 ? c.header.substr(c.header.size() - 30) : c.header);
    // A new store for each case keeps trust gained in one from deciding the next.
    Thumbprints t;
    std::vector<std::string> pins;
    for (const std::string& name : c.pins) pins.push_back(Fingerprint(name, "sha256-b64"));
    Pin(t.store, pins);
    CertStoreInterface* i = t->GetInterface();
    test_util::Root header;
    jws_fixture::LoadJson(c.header, header);
    void* key = nullptr;
    bool distrusted = false;
    EXPECT_EQ(CertStoreInterface_X509IsTrustedJWS(i, Dictionary_SkipRoot(header), &key, &distrusted), c.trusted);
    EXPECT_FALSE(distrusted);
    EXPECT_EQ(key != nullptr, c.trusted);
    if (key) {
      // The leaf's key: the P-384 curve.
      EXPECT_EQ(CryptAsymmetric_GetInterface(key), &kECDSAInterface);
      CryptAsymmetric_Release(&key);
    }
    CertStoreInterface_Release(&i);
  }
}

TEST_F(CertStoreThumbprintTest, ReferencesAndReleases) {
  core::CertStoreThumbprint* store = CertStoreThumbprint_Create();
  CertStoreInterface* i = CertStoreThumbprint_GetInterfaceHandle(store);
  CertStoreInterface* j = CertStoreInterface_AddRef(i);
  // Creation, the interface and AddRef make three references, so this release leaves 2, and the
  // two below leave 1 and 0.
  EXPECT_EQ(CertStoreThumbprint_Release(&store), 2);
  EXPECT_EQ(store, nullptr);
  EXPECT_EQ(CertStoreInterface_Release(&j), 1);
  EXPECT_EQ(CertStoreInterface_Release(&i), 0);
  // The earlier release set this variable to null, so a second one through it is caught instead of
  // touching freed memory.
  EXPECT_DEATH(CertStoreThumbprint_Release(&store), "Pointer is NULL");
}

// Queries, trusts and compactions from two threads at once, on a cache
// small enough to be compacted all the time and a clock that moves.
TEST_F(CertStoreThumbprintTest, ThreadsQueryAndTrustAtOnce) {
  // Six certificates compete for three places and live for two clock units, so full and expired
  // entries both come up constantly.
  Thumbprints t(3, 2);
  Pin(t.store, {Fingerprint("cert-b", "sha256-b64")});
  const char* const names[] = {"leaf-RS256", "leaf-RS384", "leaf-RS512", "leaf-ES256", "cert-b", "cert-384"};
  // Each thread has its own certificate objects: a certificate is used by
  // one thread at a time.
  std::vector<core::ScopedX509> mine, theirs;
  for (const char* name : names) {
    mine.push_back(jws_fixture::Certificate(name));
    theirs.push_back(jws_fixture::Certificate(name));
  }
  std::atomic<bool> stop{false};
  std::thread reader([&] {
    for (size_t n = 0; !stop.load(); ++n) {
      bool distrusted = false;
      // The answer is ignored because it depends on what the other thread has just cached or
      // dropped.
      t->IsTrusted(theirs[n % theirs.size()].get(), true, &distrusted);
      // Index 4 is cert-b, the pinned one, so it must be trusted at every moment, whatever happens
      // to its cache entry.
      EXPECT_TRUE(t->IsTrusted(theirs[4].get(), false, &distrusted));
    }
  });
  for (size_t n = 0; n < 3000; ++n) {
    t->Trust(mine[n % mine.size()].get());
    if (n % 7 == 0) t->Compact();
    // The separate load and store lose no step because this thread alone writes the clock. It
    // advances 600 times, from 1000 to 1600, while the other thread reads it.
    if (n % 5 == 0) g_now.store(g_now.load() + 1);
  }
  stop.store(true);
  // The thread uses the store and its certificates by reference, so it has to end before they are
  // destroyed.
  reader.join();
  EXPECT_TRUE(IsTrusted(t.store, "cert-b", false));
}

}  // namespace
