// The server-certificate check: chains judged inside the TLS handshake, so
// a refused server receives no request byte.

#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/x509_vfy.h>

#include "core/authenticate.h"
#include "core/authenticateflag.h"
#include "core/certstore.h"
#include "core/certstorethumbprint.h"
#include "core/dictionary.h"
#include "core/log.h"
#include "core/time.h"
#include "core/webget.h"
#include "core/webrequest.h"
#include "tests/core/test_util.h"
#include "tests/core/web_rig.h"

namespace {

using web_rig::Certs;
using web_rig::Fixture;

const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new web_rig::Environment);

class WebTlsTest : public ::testing::Test {
 protected:
  void SetUp() override { multi_ = curl_multi_init(); }
  void TearDown() override {
    core::internal::WebRequest_SetResolve({});
    curl_multi_cleanup(multi_);
  }
  // Without the share, on a multi handle of its own: a new connection with
  // a full handshake.
  std::unique_ptr<core::WebRequest> Fetch(const std::string& url, bool share = true) {
    auto request = core::WebRequest::GetCreator()("test", nullptr, nullptr);
    request->timeout_ = 20;
    request->use_share_ = share;
    request->SetUrl(url.c_str());
    request->SetHeaderValue("Authorization", "Bearer top-secret", true);
    CURLM* multi = share ? multi_ : curl_multi_init();
    web_rig::DriveToEnd(*request, multi);
    if (!share) curl_multi_cleanup(multi);
    return request;
  }
  static std::pair<int, int> Error(const core::WebRequest& request) {
    int code = 0, extended = 0;
    request.GetErrorCode(code, extended);
    return {code, extended};
  }
  // What openssl decides for the same chain and name.
  static bool OpensslAccepts(const std::string& chain, const std::string& host) {
    test_util::TempDir dir;
    const std::string text = web_rig::ReadAll(Certs::File(chain));
    const size_t second = text.find("-----BEGIN CERTIFICATE-----", 1);
    test_util::WriteFile(dir.Path("leaf.pem"), text.substr(0, second));
    test_util::WriteFile(dir.Path("rest.pem"), second == std::string::npos ? "" : text.substr(second));
    std::string output;
    const std::string untrusted = second == std::string::npos ? "" : " -untrusted " + dir.Path("rest.pem");
    const int rc = test_util::RunCommand("openssl verify -CAfile " + Certs::File("root.pem") + untrusted +
                                             " -verify_hostname " + host + " " + dir.Path("leaf.pem"),
                                         &output);
    return rc == 0;
  }

  CURLM* multi_ = nullptr;
};

TEST_F(WebTlsTest, OnlyATrustedChainForTheHostGetsTheRequest) {
  struct Case {
    const char* chain;
    const char* key;
    bool accepted;
  } cases[] = {
      // The a.test leaf alone first: once its chain passed, the leaf is
      // trusted for half an hour whatever comes with it.
      {"a-only.chain", "a.key", false},     // the intermediate missing
      {"evil.chain", "evil.key", false},    // another authority's leaf, the real chain appended
      {"self.chain", "self.key", false},    // self-signed
      {"b.chain", "b.key", false},          // a good chain for another host
      {"a.chain", "a.key", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.chain);
    Fixture server(c.chain, c.key);
    ASSERT_GT(server.Port(), 0) << server.Errors();
    web_rig::ResolveTestNames(server.Port());
    const auto request = Fetch(server.Url("/bytes/100", "a.test"));
    EXPECT_EQ(OpensslAccepts(c.chain, "a.test"), c.accepted);
    if (c.accepted) {
      EXPECT_EQ(Error(*request), std::make_pair(0, 0));
      EXPECT_EQ(request->GetHttpCode(), 200);
      EXPECT_NE(server.Received().find("GET /bytes/100 HTTP/1.1"), std::string::npos);
    } else {
      EXPECT_EQ(Error(*request), std::make_pair(950, 1));
      EXPECT_EQ(server.Received(), "");  // not one byte of the request
    }
  }
}

// openssl s_server on a port the kernel chose, presenting one row of the
// refusal table; it answers a GET with its status page and closes.
class SServer {
 public:
  SServer(const std::string& certs, const std::string& row) {
    std::vector<std::string> argv = {"/usr/bin/openssl", "s_server", "-accept", "127.0.0.1:0", "-www",
                                     "-cert", certs + "/" + row + ".pem", "-key", certs + "/" + row + ".key",
                                     // It presents weak certificates too: the clients judge them.
                                     "-cipher", "DEFAULT@SECLEVEL=0"};
    if (access((certs + "/" + row + ".chain").c_str(), R_OK) == 0)
      argv.insert(argv.end(), {"-cert_chain", certs + "/" + row + ".chain"});
    child_.Start(argv, dir_.Path("out"));
    web_rig::WaitAccepting(child_, [&] {
      const std::string out = child_.Output();
      const size_t at = out.find("ACCEPT 127.0.0.1:");
      if (at != std::string::npos && out.find('\n', at) != std::string::npos) port_ = std::atoi(out.c_str() + at + 17);
      return port_ > 0;
    });
  }
  int Port() const { return port_; }
  std::string Errors() const { return child_.Output() + child_.Errors(); }

 private:
  test_util::TempDir dir_{"kl_sserver"};
  web_rig::Child child_;
  int port_ = 0;
};

// Certificates that must not pass, each served by openssl and fetched by the
// client and by curl trusting the same root: the two agree on every row but
// the pinned one, which only the configured stores vouch for. Each row is
// fetched twice over the shared TLS sessions, so the second may resume what
// the first began: a refused handshake leaves nothing to resume.
TEST_F(WebTlsTest, RefusesWhatCurlRefusesButForAPin) {
  test_util::TempDir certs("kl_tlstable");
  std::string output;
  ASSERT_EQ(test_util::RunPython("web_cert_table.py", certs.path(), &output), 0) << output;
  test_util::TempDir noCertificates("kl_tlsnone");
  setenv("SSL_CERT_FILE", certs.Path("ca.pem").c_str(), 1);
  setenv("SSL_CERT_DIR", noCertificates.path().c_str(), 1);

  // The pins of the "app" store.
  core::CertStoreThumbprint* thumbprints = CertStoreThumbprint_Create();
  {
    test_util::Root pins;
    for (const char* row : {"pinned", "pinned-expired", "pinned-sha1"})
      Dictionary_AddString(pins, nullptr, web_rig::ReadAll(certs.Path(std::string(row) + ".pin")).c_str(), nullptr);
    ASSERT_TRUE(CertStoreThumbprint_TrustDictionary(thumbprints, pins));
  }
  void* app = core::Authenticate::Get()->GetAppCertStoreList();
  CertStoreInterface* pinStore = CertStoreThumbprint_GetInterfaceHandle(thumbprints);
  ASSERT_TRUE(CertStoreList_Add(app, pinStore));

  constexpr int kHost = -1;  // refused for its name
  struct Row {
    const char* name;
    const char* host;
    bool ours;
    bool curls;
    int reason = X509_V_OK;
  } rows[] = {
      {"good", "a.test", true, true},
      {"expired", "a.test", false, false, X509_V_ERR_CERT_HAS_EXPIRED},
      {"notyet", "a.test", false, false, X509_V_ERR_CERT_NOT_YET_VALID},
      {"sha1", "a.test", false, false, X509_V_ERR_CA_MD_TOO_WEAK},
      {"md5", "a.test", false, false, X509_V_ERR_CA_MD_TOO_WEAK},
      {"rsa1024", "a.test", false, false, X509_V_ERR_EE_KEY_TOO_SMALL},
      {"nonca", "a.test", false, false, X509_V_ERR_INVALID_CA},         // issued by a plain server certificate
      {"nokeycertsign", "a.test", false, false, X509_V_ERR_INVALID_CA}, // by a CA that may not sign certificates
      {"pathlen", "a.test", false, false, X509_V_ERR_PATH_LENGTH_EXCEEDED},
      {"wronghost", "a.test", false, false, kHost},
      {"selfsigned", "a.test", false, false, X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT},
      {"pinned", "a.test", true, false},
      {"pinned-expired", "a.test", false, false, X509_V_ERR_CERT_HAS_EXPIRED},  // a pin does not outlast the dates
      {"pinned-sha1", "a.test", false, false, X509_V_ERR_CA_MD_TOO_WEAK},       // nor make a weak signature strong
      {"emptysubject", "a.test", true, true},
      {"ipsan", "127.0.0.1", true, true},
      {"ipdns", "127.0.0.1", false, false, kHost},  // an address is no name
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    SServer server(certs.path(), row.name);
    ASSERT_GT(server.Port(), 0) << server.Errors();
    web_rig::ResolveTestNames(server.Port());
    const std::string url = std::string("https://") + row.host + ":" + std::to_string(server.Port()) + "/";
    for (int attempt = 0; attempt < 2; ++attempt) {
      std::unique_ptr<core::WebRequest> request;
      const std::string log = test_util::CaptureDebugLog([&] { request = Fetch(url); });
      if (row.ours) {
        EXPECT_EQ(Error(*request), std::make_pair(0, 0)) << "attempt " << attempt;
        EXPECT_EQ(request->GetHttpCode(), 200);
        // The status page says whether the server resumed a session.
        EXPECT_NE(request->GetBody().find(attempt == 0 ? "\nNew, " : "\nReused, "), std::string::npos);
        continue;
      }
      EXPECT_EQ(Error(*request), std::make_pair(950, 1)) << "attempt " << attempt;
      // The log says why, in OpenSSL's words.
      const std::string why = row.reason == kHost ? "Failed to validate host [" + std::string(row.host) + "]"
                                                  : std::string("Failed to verify certificate chain (") +
                                                        X509_verify_cert_error_string(row.reason) + ")";
      EXPECT_NE(log.find(why), std::string::npos) << log;
    }
    const int curl = test_util::RunCommand(
        "curl -q -s -o /dev/null --max-time 20 --noproxy '*' --cacert " + certs.Path("ca.pem") + " --capath " +
            noCertificates.path() + " --resolve a.test:" + std::to_string(server.Port()) + ":127.0.0.1 " + url,
        &output);
    EXPECT_EQ(curl, row.curls ? 0 : 60) << "curl: 60 is a refused certificate";
  }

  CertStoreList_Reset(app);
  CertStoreInterface* platform = core::Authenticate::Get()->GetTableCertStore("platform");
  CertStoreList_Add(app, platform);
  CertStoreInterface_Release(&platform);
  CertStoreList_Release(&app);
  CertStoreInterface_Release(&pinStore);
  CertStoreThumbprint_Release(&thumbprints);
  web_rig::UseTestTrust();
}

// With security off only the host and the format of the certificates are
// checked: OpenSSL's refusal of a self-signed server does not count.
TEST_F(WebTlsTest, WithSecurityOffOnlyTheHostCounts) {
  Authenticate_SetEnabled(false);
  {
    Fixture self("self.chain", "self.key");
    web_rig::ResolveTestNames(self.Port());
    EXPECT_EQ(Error(*Fetch(self.Url("/bytes/1", "a.test"), false)), std::make_pair(0, 0));
    EXPECT_EQ(Error(*Fetch(self.Url("/bytes/1", "b.test"), false)), std::make_pair(950, 1));
  }
  Authenticate_SetEnabled(true);
}

TEST_F(WebTlsTest, ARedirectToAnotherHostChecksThatHost) {
  Fixture target("a.chain", "a.key");  // the a.test chain, reached as b.test
  Fixture origin("a.chain", "a.key");
  core::internal::WebRequest_SetResolve({"a.test:" + std::to_string(origin.Port()) + ":127.0.0.1",
                                         "b.test:" + std::to_string(target.Port()) + ":127.0.0.1"});
  const std::string to = target.Url("/bytes/10", "b.test");
  const auto request = Fetch(origin.Url("/redirect?to=" + to, "a.test"));
  EXPECT_EQ(Error(*request), std::make_pair(950, 1));
  EXPECT_NE(origin.Received().find("GET /redirect"), std::string::npos);
  EXPECT_EQ(target.Received(), "");
}

TEST_F(WebTlsTest, HttpTwoConnectionsAreReusedAndSessionsResumed) {
  if (!web_rig::HaveNginx()) GTEST_SKIP() << "nginx is not installed (scripts/setup installs it)";
  web_rig::Nginx nginx;
  ASSERT_TRUE(nginx.Ready()) << nginx.ErrorLog();
  test_util::WriteFile(nginx.Www("small.bin"), std::string(5000, 'x'));
  web_rig::ResolveTestNames(nginx.HttpsPort());

  const auto first = Fetch(nginx.HttpsUrl("/small.bin"));
  ASSERT_EQ(Error(*first), std::make_pair(0, 0));
  EXPECT_EQ(first->GetHttpVersion(), CURL_HTTP_VERSION_2_0);
  EXPECT_EQ(first->GetBody().size(), 5000u);
  const auto second = Fetch(nginx.HttpsUrl("/small.bin"));
  EXPECT_EQ(Error(*second), std::make_pair(0, 0));
  ASSERT_TRUE(first->GetConnId() && second->GetConnId());
  EXPECT_EQ(*first->GetConnId(), *second->GetConnId());  // the same connection

  // A server that closes every connection: each request connects anew and
  // resumes the shared TLS session, where no certificate is sent; the check
  // made when the session began stands.
  web_rig::ResolveTestNames(nginx.ClosingPort());
  for (int i = 0; i < 3; ++i) EXPECT_EQ(Error(*Fetch(nginx.ClosingUrl("/small.bin"))), std::make_pair(0, 0));
  EXPECT_EQ(nginx.SessionLog(3), ".\nr\nr\n");
}

TEST_F(WebTlsTest, ATrustedServerSkipsTheStoreForHalfAnHour) {
  static double now = 1e9;  // past anything trusted earlier on the real clock
  Time_CurrentOverride([] { return now; });
  ASSERT_TRUE(WebGet_Init());
  Fixture server("a.chain", "a.key");
  web_rig::ResolveTestNames(server.Port());
  EXPECT_EQ(Error(*Fetch(server.Url("/bytes/1", "a.test"), false)), std::make_pair(0, 0));

  // The store now trusts nothing; the cache still vouches for the server.
  void* null = CertStoreNull_Create();
  CertStoreInterface* handle = CertStoreNull_GetInterfaceHandle(null);
  WebGet_CertStoreSetDefaultHandle(handle);
  CertStoreInterface_Release(&handle);
  now += 1799;
  EXPECT_EQ(Error(*Fetch(server.Url("/bytes/1", "a.test"), false)), std::make_pair(0, 0));
  now += 2;
  EXPECT_EQ(Error(*Fetch(server.Url("/bytes/1", "a.test"), false)), std::make_pair(950, 1));
  CertStoreNull_Release(&null);
  WebGet_Remove();
  Time_CurrentOverride(nullptr);
}

TEST_F(WebTlsTest, TheLogAtTopVerbosityShowsNoSecrets) {
  if (!web_rig::HaveNginx()) GTEST_SKIP() << "nginx is not installed (scripts/setup installs it)";
  web_rig::Nginx nginx;
  ASSERT_TRUE(nginx.Ready()) << nginx.ErrorLog();
  test_util::WriteFile(nginx.Www("page.txt"), "hello");
  web_rig::ResolveTestNames(nginx.HttpsPort());
  std::string log;
  {
    Debug_SetFlags(core::debug_flags::kWindow);
    core::Log().Init("prog --verbose=99WebRequest", "", core::log_level::kDebug);
    ::testing::internal::CaptureStdout();
    auto request = core::WebRequest::GetCreator()("test", nullptr, nullptr);
    request->SetUrl(nginx.HttpsUrl("/page.txt").c_str());
    request->SetHeaderValue("Authorization", "Bearer top-secret", true);
    request->CookieSet("session", "cookie-secret", "");
    web_rig::DriveToEnd(*request, multi_);
    log = ::testing::internal::GetCapturedStdout();
    Debug_SetFlags(0);
    EXPECT_EQ(request->GetHttpVersion(), CURL_HTTP_VERSION_2_0);
    EXPECT_NE(request->GetHeaderValue("Authorization"), "");  // the block as sent keeps it
  }
  EXPECT_NE(log.find("---- Header Request Begin --"), std::string::npos) << log;
  EXPECT_NE(log.find("authorization: ********"), std::string::npos) << log;  // HTTP/2 names are lower case
  EXPECT_EQ(log.find("h2h3 ["), std::string::npos) << log;
  EXPECT_EQ(log.find("top-secret"), std::string::npos) << log;
  EXPECT_EQ(log.find("cookie-secret"), std::string::npos) << log;
  EXPECT_NE(log.find("hello"), std::string::npos);  // the body at this level
}

}  // namespace
