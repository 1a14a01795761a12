#include "core/certstore.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "core/authenticateflag.h"
#include "core/class.h"
#include "core/x509.h"
#include "core/x509chain.h"
#include "tests/core/test_util.h"
#include "tests/core/x509_fixture.h"

namespace {

using x509_fixture::Load;
using x509_fixture::PinStore;

int32_t RefCount(void* store) { return static_cast<ClassStruct*>(store)->ref_count; }

bool Trusted(CertStoreInterface* store, const std::string& name, bool* distrusted) {
  core::ScopedX509 x = Load(name);
  return CertStoreInterface_X509IsTrusted(store, x.get(), distrusted);
}

class CertStoreTest : public testing::Test {
 protected:
  void SetUp() override {
    Authenticate_SetEnabled(true);
    ASSERT_FALSE(x509_fixture::Dir().empty());
  }
};

TEST_F(CertStoreTest, ListsAskTheNewestMemberFirstAndStopAtAVerdict) {
  PinStore platformLike, pins;
  platformLike.Trust("leaf");
  pins.Distrust("leaf");
  pins.Trust("inter");
  void* list = CertStoreList_Create();
  EXPECT_TRUE(CertStoreList_Add(list, platformLike));
  EXPECT_TRUE(CertStoreList_Add(list, pins));
  CertStoreInterface* i = CertStoreList_GetInterfaceHandle(list);

  // The pin store was added last, is asked first, and its distrust ends the walk.
  bool distrusted = false;
  EXPECT_FALSE(Trusted(i, "leaf", &distrusted));
  EXPECT_TRUE(distrusted);
  EXPECT_EQ(platformLike.Asked("leaf"), 0);
  // Trust from the first member wins as well.
  EXPECT_TRUE(Trusted(i, "inter", &distrusted));
  EXPECT_FALSE(distrusted);
  EXPECT_EQ(platformLike.Asked("inter"), 0);
  // No opinion: the next member is asked.
  EXPECT_FALSE(Trusted(i, "root", &distrusted));
  EXPECT_EQ(platformLike.Asked("root"), 1);
  EXPECT_FALSE(distrusted);

  const uint8_t* key = nullptr;
  int32_t length = 0;
  EXPECT_FALSE(CertStoreInterface_GetKey(i, &key, &length));
  void* jwsKey = &length;
  EXPECT_FALSE(CertStoreInterface_X509IsTrustedJWS(i, nullptr, &jwsKey, &distrusted));
  EXPECT_EQ(jwsKey, nullptr);

  EXPECT_TRUE(CertStoreList_Reset(list));
  EXPECT_FALSE(Trusted(i, "inter", &distrusted));
  EXPECT_FALSE(distrusted);
  void* empty = CertStoreList_Create();
  CertStoreInterface* e = CertStoreList_GetInterfaceHandle(empty);
  EXPECT_FALSE(Trusted(e, "inter", &distrusted));
  CertStoreInterface_Release(&e);
  CertStoreList_Release(&empty);
  CertStoreInterface_Release(&i);
  EXPECT_EQ(i, nullptr);
  EXPECT_EQ(CertStoreList_Release(&list), 0);
}

TEST_F(CertStoreTest, AListCannotContainItself) {
  void* app = CertStoreList_Create();
  void* inner = CertStoreList_Create();
  void* outer = CertStoreList_Create();
  CertStoreInterface* a = CertStoreList_GetInterfaceHandle(app);
  CertStoreInterface* in = CertStoreList_GetInterfaceHandle(inner);
  CertStoreInterface* out = CertStoreList_GetInterfaceHandle(outer);
  EXPECT_FALSE(CertStoreList_Add(app, a));
  EXPECT_TRUE(CertStoreList_Add(inner, a));    // app inside inner
  EXPECT_TRUE(CertStoreList_Add(outer, in));   // inner inside outer
  EXPECT_FALSE(CertStoreList_Add(app, out));   // outer holds app through inner
  EXPECT_FALSE(CertStoreList_Add(app, in));
  // The same store twice is no cycle.
  PinStore pins;
  pins.Trust("leaf");
  EXPECT_TRUE(CertStoreList_Add(app, pins));
  EXPECT_TRUE(CertStoreList_Add(inner, pins));
  bool distrusted = false;
  EXPECT_TRUE(Trusted(out, "leaf", &distrusted));
  for (CertStoreInterface** i : {&a, &in, &out}) CertStoreInterface_Release(i);
  for (void** l : {&app, &inner, &outer}) CertStoreList_Release(l);
}

TEST_F(CertStoreTest, NullAndKeyStores) {
  void* null = CertStoreNull_Create();
  CertStoreInterface* n = CertStoreNull_GetInterfaceHandle(null);
  EXPECT_EQ(RefCount(null), 2);
  bool distrusted = true;
  EXPECT_FALSE(Trusted(n, "root", &distrusted));
  EXPECT_FALSE(distrusted);

  void* keyStore = CertStoreKey_Create();
  CertStoreInterface* k = CertStoreKey_GetInterfaceHandle(keyStore);
  const uint8_t* key = nullptr;
  int32_t length = 0;
  EXPECT_FALSE(CertStoreInterface_GetKey(k, &key, &length));
  EXPECT_TRUE(CertStoreKey_Decode(keyStore, "c2VjcmV0IGtleQ=="));
  ASSERT_TRUE(CertStoreInterface_GetKey(k, &key, &length));
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(key), static_cast<size_t>(length)), "secret key");
  EXPECT_FALSE(Trusted(k, "root", &distrusted));
  // Text that decodes to nothing leaves no key.
  EXPECT_FALSE(CertStoreKey_Decode(keyStore, "!!"));
  EXPECT_FALSE(CertStoreInterface_GetKey(k, &key, &length));

  // A list holds a reference per member and drops it on its last release.
  void* list = CertStoreList_Create();
  CertStoreList_Add(list, n);
  CertStoreList_Add(list, k);
  EXPECT_EQ(RefCount(null), 3);
  CertStoreList_Release(&list);
  EXPECT_EQ(RefCount(null), 2);

  CertStoreInterface_Release(&k);
  EXPECT_EQ(Class_Release(&keyStore), 0);
  CertStoreInterface_Release(&n);
  EXPECT_EQ(CertStoreNull_Release(&null), 0);
  EXPECT_EQ(null, nullptr);
}

TEST_F(CertStoreTest, WithSecurityOffTheInterfaceTrustsWithoutAsking) {
  void* null = CertStoreNull_Create();
  CertStoreInterface* n = CertStoreNull_GetInterfaceHandle(null);
  PinStore pins;
  pins.Distrust("root");
  Authenticate_SetEnabled(false);
  bool distrusted = true;
  EXPECT_TRUE(Trusted(n, "root", &distrusted));
  EXPECT_FALSE(distrusted);
  EXPECT_TRUE(Trusted(pins, "root", &distrusted));
  EXPECT_EQ(pins.AskedTotal(), 0u);
  void* key = &distrusted;
  EXPECT_TRUE(CertStoreInterface_X509IsTrustedJWS(n, nullptr, &key, &distrusted));
  EXPECT_EQ(key, nullptr);
  Authenticate_SetEnabled(true);
  CertStoreInterface_Release(&n);
  CertStoreNull_Release(&null);
}

TEST_F(CertStoreTest, TableNamesAreUniqueAndCaseSensitive) {
  CertStoreTable* table = CertStoreTable_Create();
  void* first = CertStoreNull_Create();
  void* second = CertStoreNull_Create();
  CertStoreInterface* f = CertStoreNull_GetInterfaceHandle(first);
  CertStoreInterface* s = CertStoreNull_GetInterfaceHandle(second);
  EXPECT_TRUE(CertStoreTable_Add(table, "app", false, f));
  EXPECT_FALSE(CertStoreTable_Add(table, "app", true, s));
  EXPECT_EQ(RefCount(second), 2);
  CertStoreInterface* got = CertStoreTable_GetInterfaceHandle(table, "app");
  EXPECT_EQ(got, f);
  EXPECT_EQ(RefCount(first), 4);
  CertStoreInterface_Release(&got);
  EXPECT_EQ(CertStoreTable_GetInterfaceHandle(table, "App"), nullptr);
  EXPECT_EQ(CertStoreTable_GetInterfaceHandle(table, "platform"), nullptr);
  CertStoreTable_Delete(table);
  EXPECT_EQ(RefCount(first), 2);
  for (CertStoreInterface** i : {&f, &s}) CertStoreInterface_Release(i);
  for (void** p : {&first, &second}) CertStoreNull_Release(p);
}

// The platform store with a test root as the system's only certificate.
TEST_F(CertStoreTest, PlatformStoreTrustsForServersOnly) {
  const std::string dir = x509_fixture::Dir();
  setenv("SSL_CERT_FILE", x509_fixture::Path("root.pem").c_str(), 1);
  setenv("SSL_CERT_DIR", (dir + "/no-such-folder").c_str(), 1);
  void* platform = CertStorePlatform_Create();
  CertStoreInterface* p = CertStorePlatform_GetInterfaceHandle(platform);
  bool distrusted = true;
  EXPECT_TRUE(Trusted(p, "inter", &distrusted));
  EXPECT_FALSE(distrusted);
  EXPECT_TRUE(Trusted(p, "root", &distrusted));
  EXPECT_FALSE(Trusted(p, "leaf", &distrusted));  // its issuer is not in the store
  EXPECT_FALSE(Trusted(p, "ecleaf", &distrusted));
  EXPECT_FALSE(distrusted);

  // Through a chain, the intermediate anchors the leaf.
  core::X509Chain* chain = X509Chain_Create();
  chain->Add(Load("inter"));
  core::ScopedX509 leaf = Load("leaf");
  EXPECT_TRUE(X509Chain_VerifyX509(chain, leaf.get(), p));
  {
    core::internal::CodeSignatureScope scope;
    {
      core::internal::CodeSignatureScope nested;
    }
    EXPECT_TRUE(core::internal::CodeSignatureScope::IsOpen());
    EXPECT_FALSE(Trusted(p, "inter", &distrusted));
    EXPECT_FALSE(Trusted(p, "root", &distrusted));
    EXPECT_FALSE(distrusted);
    EXPECT_FALSE(X509Chain_VerifyX509(chain, leaf.get(), p));
  }
  EXPECT_FALSE(core::internal::CodeSignatureScope::IsOpen());
  EXPECT_TRUE(Trusted(p, "inter", &distrusted));
  X509Chain_Delete(&chain);

  // Inside a server's check it answers with OpenSSL's verdict on that
  // server's chain: the leaf when verified and nothing else, or nothing.
  {
    core::ScopedX509 server = Load("selfsigned");  // not under the system's root
    core::internal::ServerVerdictScope verdict(server.get(), true);
    EXPECT_TRUE(Trusted(p, "selfsigned", &distrusted));  // the same certificate, another handle
    EXPECT_FALSE(Trusted(p, "inter", &distrusted));
    {
      core::internal::ServerVerdictScope refused(server.get(), false);
      EXPECT_FALSE(Trusted(p, "selfsigned", &distrusted));
    }
    EXPECT_TRUE(Trusted(p, "selfsigned", &distrusted));
    EXPECT_FALSE(distrusted);
  }
  EXPECT_FALSE(Trusted(p, "selfsigned", &distrusted));
  EXPECT_TRUE(Trusted(p, "inter", &distrusted));

  // It never vouches for a signed document, and has no key.
  void* key = &distrusted;
  EXPECT_FALSE(CertStoreInterface_X509IsTrustedJWS(p, nullptr, &key, &distrusted));
  EXPECT_EQ(key, nullptr);
  EXPECT_FALSE(distrusted);
  const uint8_t* bytes = nullptr;
  int32_t length = 0;
  EXPECT_FALSE(CertStoreInterface_GetKey(p, &bytes, &length));

  CertStoreInterface_Release(&p);
  CertStorePlatform_Release(&platform);
  unsetenv("SSL_CERT_FILE");
  unsetenv("SSL_CERT_DIR");
}

TEST(CertStoreDeathTest, ProgrammingErrorsAbort) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(CertStoreInterface_AddRef(nullptr), "Pointer is NULL");
  uint32_t wrong[32] = {1};
  EXPECT_DEATH(CertStoreInterface_AddRef(reinterpret_cast<CertStoreInterface*>(wrong)), "Class mismatch");
  void* null = CertStoreNull_Create();
  CertStoreInterface* n = CertStoreNull_GetInterfaceHandle(null);
  EXPECT_DEATH(CertStoreInterface_SetX509IsTrustedCallback(
                   n, null, [](CertStoreInterface*, void*, void*, bool*) { return true; }),
               "Callback already registered");
  bool distrusted = false;
  EXPECT_DEATH(CertStoreInterface_X509IsTrusted(n, nullptr, &distrusted), "Pointer is NULL");
  EXPECT_DEATH(CertStoreInterface_GetKey(n, nullptr, nullptr), "Pointer is NULL");
  EXPECT_DEATH(CertStoreList_Add(null, n), "Class mismatch");
  // A store without trust slots is a programming error when asked.
  CertStoreInterface bare;
  void* x = X509_Create();
  EXPECT_DEATH(CertStoreInterface_X509IsTrusted(&bare, x, &distrusted), "Pointer is NULL");
  EXPECT_DEATH(CertStoreTable_Add(reinterpret_cast<CertStoreTable*>(wrong), "a", false, n), "Class mismatch");
  X509_Delete(x);
  CertStoreInterface_Release(&n);
  CertStoreNull_Release(&null);
}

}  // namespace
