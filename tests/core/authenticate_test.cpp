// ctest-labels: tsan
#include "core/authenticate.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "core/certstore.h"
#include "core/certstorethumbprint.h"
#include "core/class.h"
#include "core/dictionary.h"
#include "core/x509.h"
#include "tests/core/signed_pe_fixture.h"
#include "tests/core/test_util.h"
#include "tests/core/x509_fixture.h"

namespace {

using test_util::CaptureDebugLog;
using x509_fixture::PinStore;

const auto* const g_environment = ::testing::AddGlobalTestEnvironment(new test_util::CentreEnvironment);

// Read while a worker may release its reference.
int32_t RefCount(void* store) { return __atomic_load_n(&static_cast<ClassStruct*>(store)->ref_count, __ATOMIC_ACQUIRE); }

bool Trusts(CertStoreInterface* store, const std::string& name) {
  core::ScopedX509 x = x509_fixture::Load(name);
  bool distrusted = false;
  return CertStoreInterface_X509IsTrusted(store, x.get(), &distrusted);
}

// The system store reads the fixture's root for the scope.
class TestRootInSystemStore {
 public:
  TestRootInSystemStore() {
    if (const char* previous = std::getenv("SSL_CERT_FILE")) previous_ = previous;
    setenv("SSL_CERT_FILE", x509_fixture::Path("root.pem").c_str(), 1);
  }
  ~TestRootInSystemStore() {
    if (previous_.empty())
      unsetenv("SSL_CERT_FILE");
    else
      setenv("SSL_CERT_FILE", previous_.c_str(), 1);
  }

 private:
  std::string previous_;
};

// The outcome of a background check, for its completion callback.
struct Outcome {
  int calls = 0;
  bool success = false;
  void* delete_handle = nullptr;  // deleted by the completion when set
  static void Record(void* user, void* handle, bool success) {
    auto* self = static_cast<Outcome*>(user);
    ++self->calls;
    self->success = success;
    if (self->delete_handle == handle) AuthenticateAsync_Delete(&self->delete_handle);
  }
};

// Polls until the completion came (or about 60 s passed).
void RunToCompletion(void* handle, const Outcome& outcome) {
  for (int i = 0; i < 60000 && outcome.calls == 0; ++i) {
    AuthenticateAsync_Process(handle);
    if (outcome.calls == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

// A validator that blocks until released, so a check stays running.
std::atomic<bool> g_release{false};
std::atomic<int> g_validations{0};
bool BlockingValidator(CertStoreInterface*, const char*) {
  ++g_validations;
  while (!g_release.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return true;
}
bool CountingValidator(CertStoreInterface*, const char*) {
  ++g_validations;
  return true;
}

class AuthenticateTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(x509_fixture::Dir().empty());
    Authenticate_SetEnabled(true);
    g_release = false;
    g_validations = 0;
  }
  void TearDown() override {
    core::internal::SetAuthenticateValidator(nullptr);
    core::internal::SetAuthenticateJoinTimeout(-1);
    Authenticate_SetEnabled(true);
    // The next test starts from the start-up table.
    Authenticate_Remove();
  }

  // Whether the check of the file against the table's "app" store succeeds,
  // through Authenticate_Validate and through a background check.
  static bool ValidateWithApp(const std::string& path) {
    CertStoreInterface* app = core::Authenticate::Get()->GetTableCertStore("app");
    const bool direct = Authenticate_Validate(app, path.c_str());
    void* check = AuthenticateAsync_Create();
    AuthenticateAsync_SetCertStoreHandle(check, app);
    CertStoreInterface_Release(&app);
    AuthenticateAsync_SetSourcePath(check, path.c_str());
    Outcome outcome;
    AuthenticateAsync_SetCompleteCallback(check, &outcome, Outcome::Record);
    EXPECT_TRUE(AuthenticateAsync_Start(check));
    RunToCompletion(check, outcome);
    EXPECT_EQ(outcome.calls, 1);
    EXPECT_TRUE(AuthenticateAsync_Delete(&check));
    EXPECT_EQ(direct, outcome.success) << path;
    return direct && outcome.success;
  }

  // Pins the root in the "app" list, as the configuration does.
  static void PinRootInApp(PinStore& pins) {
    pins.Trust("root");
    void* app = core::Authenticate::Get()->GetAppCertStoreList();
    EXPECT_TRUE(CertStoreList_Add(app, pins));
    CertStoreList_Release(&app);
  }
};

TEST_F(AuthenticateTest, TheStartUpTable) {
  TestRootInSystemStore root;
  core::Authenticate* context = core::Authenticate::Get();
  EXPECT_EQ(context, core::Authenticate::Get());
  CertStoreInterface* app = context->GetTableCertStore("app");
  CertStoreInterface* platform = context->GetTableCertStore("platform");
  CertStoreInterface* null = context->GetTableCertStore("null");
  ASSERT_NE(app, nullptr);
  ASSERT_NE(platform, nullptr);
  ASSERT_NE(null, nullptr);
  EXPECT_NE(app, platform);
  EXPECT_NE(app, null);
  EXPECT_NE(platform, null);
  // "app" holds the platform store: both vouch for what the system store
  // holds; "null" trusts nothing.
  EXPECT_TRUE(Trusts(app, "root"));
  EXPECT_TRUE(Trusts(platform, "inter"));
  EXPECT_FALSE(Trusts(null, "root"));
  EXPECT_FALSE(Trusts(app, "selfsigned"));
  // The list handed out for the configuration is the table's "app".
  void* list = context->GetAppCertStoreList();
  CertStoreInterface* listInterface = CertStoreList_GetInterfaceHandle(list);
  EXPECT_EQ(listInterface, app);
  CertStoreInterface_Release(&listInterface);
  CertStoreList_Release(&list);

  // Names are case-sensitive; a missing one is logged and trusts nothing.
  CertStoreInterface* missing = nullptr;
  const std::string log = CaptureDebugLog([&] { missing = context->GetTableCertStore("App"); });
  EXPECT_NE(log.find("ERROR - Unable to find certificate store (App)"), std::string::npos) << log;
  EXPECT_EQ(missing, null);
  EXPECT_FALSE(Trusts(missing, "root"));
  for (CertStoreInterface* i : {app, platform, null, missing}) CertStoreInterface_Release(&i);

  // Other parts add their stores to the same table.
  PinStore pins;
  EXPECT_TRUE(CertStoreTable_Add(context->GetTable(), "pins", false, pins));
  CertStoreInterface* found = context->GetTableCertStore("pins");
  EXPECT_EQ(found, pins.get());
  CertStoreInterface_Release(&found);
  // After removal the next use builds the start-up table again.
  EXPECT_TRUE(Authenticate_Remove());
  const std::string again = CaptureDebugLog([&] { found = context->GetTableCertStore("pins"); });
  EXPECT_NE(again.find("Unable to find certificate store (pins)"), std::string::npos);
  CertStoreInterface_Release(&found);
  EXPECT_TRUE(Authenticate_Init());
}

// The platform store against `openssl verify` with the same root, on the
// fixture's DER files.
TEST_F(AuthenticateTest, CertificateFilesAgreeWithOpenssl) {
  TestRootInSystemStore root;
  CertStoreInterface* platform = core::Authenticate::Get()->GetTableCertStore("platform");
  for (const char* name : {"root", "inter", "leaf-direct", "leaf", "selfsigned", "ecleaf", "leaf-tls"}) {
    SCOPED_TRACE(name);
    const std::string der = x509_fixture::Path(std::string(name) + ".der");
    std::string out;
    const int status = test_util::RunCommand(
        "openssl verify -no_check_time -CAfile " + x509_fixture::Path("root.pem") + " " + der, &out);
    EXPECT_EQ(Authenticate_ValidateX509(platform, der.c_str()), status == 0) << out;
  }
  CertStoreInterface_Release(&platform);
}

TEST_F(AuthenticateTest, CertificateFilesThatAreNoDerCertificateFail) {
  TestRootInSystemStore root;
  CertStoreInterface* platform = core::Authenticate::Get()->GetTableCertStore("platform");
  test_util::TempDir dir("kl-authenticate");
  const std::string empty = dir.Path("empty"), pem = x509_fixture::Path("root.pem"), big = dir.Path("big"),
                    missing = dir.Path("missing"), fifo = dir.Path("fifo");
  test_util::WriteFile(empty, "");
  // The root's DER followed by filler beyond 1 MiB.
  test_util::WriteFile(big, x509_fixture::Der("root") + std::string(1 << 20, '\0'));
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const std::string log = CaptureDebugLog([&] {
    for (const std::string& path : {empty, pem, big, missing, fifo, dir.path()})
      EXPECT_FALSE(Authenticate_ValidateX509(platform, path.c_str())) << path;
  });
  EXPECT_NE(log.find("ERROR - Invalid size for file [" + empty + "] (0)"), std::string::npos) << log;
  EXPECT_NE(log.find("Invalid size for file [" + big + "] (" + std::to_string((1 << 20) + x509_fixture::Der("root").size()) + ")"),
            std::string::npos);
  for (const std::string& path : {empty, pem, big, missing, fifo})
    EXPECT_NE(log.find("Certificate file validation (" + path + ") failed"), std::string::npos) << path;
  CertStoreInterface_Release(&platform);
}

TEST_F(AuthenticateTest, TheInteropFormUsesATableStoreByName) {
  // A thumbprint store pinning the TLS leaf by its SHA-256 (openssl's).
  const std::string der = x509_fixture::Path("leaf-tls.der");
  std::string pin = test_util::Shell("openssl dgst -sha256 -binary " + der + " | base64 -w0");
  ASSERT_FALSE(pin.empty());
  core::CertStoreThumbprint* thumbprints = CertStoreThumbprint_Create();
  void* pins = Dictionary_Create();
  Dictionary_AddString(pins, nullptr, pin.c_str(), nullptr);
  ASSERT_TRUE(CertStoreThumbprint_TrustDictionary(thumbprints, pins));
  Dictionary_Release(&pins);
  CertStoreInterface* store = CertStoreThumbprint_GetInterfaceHandle(thumbprints);
  ASSERT_TRUE(CertStoreTable_Add(core::Authenticate::Get()->GetTable(), "thumbprints", false, store));
  CertStoreInterface_Release(&store);
  CertStoreThumbprint_Release(&thumbprints);

  EXPECT_TRUE(Authenticate_ValidateX509Interop("thumbprints", der.c_str()));
  EXPECT_FALSE(Authenticate_ValidateX509Interop("thumbprints", x509_fixture::Path("leaf.der").c_str()));
  bool answer = true;
  const std::string log =
      CaptureDebugLog([&] { answer = Authenticate_ValidateX509Interop("nowhere", der.c_str()); });
  EXPECT_FALSE(answer);
  EXPECT_NE(log.find("Unable to find key store (nowhere)"), std::string::npos) << log;
}

// Code is trusted only through stores the configuration names: the system
// store, even holding the signer's root, vouches for no code signer.
TEST_F(AuthenticateTest, CodeIsTrustedOnlyThroughConfiguredStores) {
  ASSERT_FALSE(signed_pe_fixture::Dir().empty());
  TestRootInSystemStore root;
  const std::string signedPe = signed_pe_fixture::Path("signed");
  std::string log = CaptureDebugLog([&] { EXPECT_FALSE(ValidateWithApp(signedPe)); });
  EXPECT_NE(log.find("Library validation failed (" + signedPe + ")"), std::string::npos) << log;

  PinStore pins;
  PinRootInApp(pins);
  EXPECT_TRUE(ValidateWithApp(signedPe));
  // A TLS server certificate signs no code, an unsigned file and an ELF
  // file carry no signature.
  for (const std::string& path : {signed_pe_fixture::Path("tls"), signed_pe_fixture::Path("unsigned"),
                                   std::string("/bin/true"), std::string("/nonexistent/file")})
    EXPECT_FALSE(ValidateWithApp(path)) << path;

  // With checks off everything passes, and no check runs on a thread.
  Authenticate_SetEnabled(false);
  core::internal::SetAuthenticateValidator(CountingValidator);
  CertStoreInterface* null = core::Authenticate::Get()->GetTableCertStore("null");
  log = CaptureDebugLog([&] {
    EXPECT_TRUE(Authenticate_Validate(null, "/bin/true"));
    EXPECT_TRUE(Authenticate_ValidateX509(null, "/nonexistent/file"));
  });
  EXPECT_NE(log.find("Skipping library authentication (/bin/true)"), std::string::npos) << log;
  EXPECT_NE(log.find("Skipping certificate authentication (/nonexistent/file)"), std::string::npos) << log;
  void* check = AuthenticateAsync_Create();
  AuthenticateAsync_SetCertStoreHandle(check, null);
  AuthenticateAsync_SetSourcePath(check, "/bin/true");
  Outcome outcome;
  AuthenticateAsync_SetCompleteCallback(check, &outcome, Outcome::Record);
  log = CaptureDebugLog([&] { EXPECT_TRUE(AuthenticateAsync_Start(check)); });
  EXPECT_NE(log.find("Skipping authentication (/bin/true)"), std::string::npos) << log;
  EXPECT_EQ(outcome.calls, 0);
  EXPECT_TRUE(AuthenticateAsync_Process(check));  // the very next pass delivers
  EXPECT_EQ(outcome.calls, 1);
  EXPECT_TRUE(outcome.success);
  EXPECT_EQ(g_validations.load(), 0);
  AuthenticateAsync_Process(check);
  EXPECT_EQ(outcome.calls, 1);
  AuthenticateAsync_Delete(&check);
  CertStoreInterface_Release(&null);
}

TEST_F(AuthenticateTest, BackgroundCheckLifecycle) {
  core::internal::SetAuthenticateValidator(BlockingValidator);
  void* store = CertStoreNull_Create();
  CertStoreInterface* null = CertStoreNull_GetInterfaceHandle(store);
  void* check = AuthenticateAsync_Create();
  EXPECT_TRUE(AuthenticateAsync_Process(check));  // not started: nothing
  AuthenticateAsync_SetCertStoreHandle(check, null);
  EXPECT_EQ(RefCount(store), 3);  // ours, the interface's and the check's
  AuthenticateAsync_SetSourcePath(check, "/some/library");
  EXPECT_STREQ(AuthenticateAsync_GetSourcePath(check), "/some/library");
  Outcome outcome;
  AuthenticateAsync_SetCompleteCallback(check, &outcome, Outcome::Record);

  ASSERT_TRUE(AuthenticateAsync_Start(check));
  bool again = true;
  const std::string log = CaptureDebugLog([&] { again = AuthenticateAsync_Start(check); });
  EXPECT_FALSE(again);
  EXPECT_NE(log.find("Already running"), std::string::npos) << log;
  for (int i = 0; i < 20; ++i) AuthenticateAsync_Process(check);
  EXPECT_EQ(outcome.calls, 0);
  g_release = true;
  RunToCompletion(check, outcome);
  EXPECT_EQ(outcome.calls, 1);
  EXPECT_TRUE(outcome.success);
  EXPECT_EQ(g_validations.load(), 1);

  // Idle again: it starts once more, and a completion may delete the handle.
  outcome = Outcome{};
  outcome.delete_handle = check;
  ASSERT_TRUE(AuthenticateAsync_Start(check));
  RunToCompletion(check, outcome);
  EXPECT_EQ(outcome.calls, 1);
  EXPECT_EQ(outcome.delete_handle, nullptr);
  // The store of the deleted check was released; setting none keeps none.
  EXPECT_EQ(RefCount(store), 2);
  CertStoreInterface_Release(&null);
  EXPECT_EQ(CertStoreNull_Release(&store), 0);
}

TEST_F(AuthenticateTest, DeletingARunningCheck) {
  core::internal::SetAuthenticateValidator(BlockingValidator);
  void* store = CertStoreNull_Create();
  const auto give = [store](void* check) {
    CertStoreInterface* null = CertStoreNull_GetInterfaceHandle(store);
    AuthenticateAsync_SetCertStoreHandle(check, null);
    CertStoreInterface_Release(&null);
  };

  // Within the time-out the deletion waits for the worker.
  void* check = AuthenticateAsync_Create();
  give(check);
  Outcome outcome;
  AuthenticateAsync_SetCompleteCallback(check, &outcome, Outcome::Record);
  ASSERT_TRUE(AuthenticateAsync_Start(check));
  std::thread releaser([] {
    while (g_validations.load() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    g_release = true;
  });
  EXPECT_TRUE(AuthenticateAsync_Delete(&check));
  EXPECT_EQ(check, nullptr);
  releaser.join();
  EXPECT_EQ(outcome.calls, 0);  // a deleted check reports nothing

  // Past the time-out it lets the worker finish with what it holds.
  g_release = false;
  g_validations = 0;
  core::internal::SetAuthenticateJoinTimeout(20);
  check = AuthenticateAsync_Create();
  give(check);
  ASSERT_TRUE(AuthenticateAsync_Start(check));
  while (g_validations.load() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  const std::string log = CaptureDebugLog([&] { EXPECT_TRUE(AuthenticateAsync_Delete(&check)); });
  EXPECT_NE(log.find("Timeout waiting on authenticate thread shutdown"), std::string::npos) << log;
  EXPECT_EQ(RefCount(store), 2);  // ours and the worker's
  g_release = true;
  for (int i = 0; i < 60000 && RefCount(store) != 1; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_EQ(RefCount(store), 1);
  EXPECT_EQ(CertStoreNull_Release(&store), 0);
}

TEST(AuthenticateDeathTest, MisuseAborts) {
  void* check = AuthenticateAsync_Create();
  AuthenticateAsync_SetCompleteCallback(check, nullptr, Outcome::Record);
  EXPECT_DEATH(AuthenticateAsync_SetCompleteCallback(check, nullptr, Outcome::Record), "Callback already registered");
  void* dictionary = Dictionary_Create();
  EXPECT_DEATH(AuthenticateAsync_Start(dictionary), "Class mismatch");
  EXPECT_DEATH(AuthenticateAsync_Process(nullptr), "Pointer is NULL");
  EXPECT_DEATH(Authenticate_Validate(nullptr, "/bin/true"), "Pointer is NULL");
  EXPECT_DEATH(Authenticate_ValidateX509Interop("app", nullptr), "Pointer is NULL");
  Dictionary_Release(&dictionary);
  AuthenticateAsync_Delete(&check);
}

}  // namespace
