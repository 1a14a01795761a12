#pragma once
// The workflow tests' document server (doc_server.py over a temporary
// folder on loopback), and tokens minted with python3-jwcrypto.

#include <chrono>
#include <string>
#include <thread>

#include "core/asyncsocket.h"
#include "core/webget.h"
#include "tests/core/test_util.h"
#include "tests/core/web_rig.h"
#include "tests/test_paths.h"

namespace workflow_test {

// The web rig's environment, with the web layer's globals up as well.
class WebEnvironment : public web_rig::Environment {
 public:
  void SetUp() override {
    web_rig::Environment::SetUp();
    WebGet_Init();
  }
  void TearDown() override {
    WebGet_Remove();
    web_rig::Environment::TearDown();
  }
};

// The web layer's environment with the socket engine up as well (for end points).
class SocketWebEnvironment : public WebEnvironment {
 public:
  void SetUp() override {
    WebEnvironment::SetUp();
    AsyncSocket_Init();
  }
  void TearDown() override {
    AsyncSocket_Remove();
    WebEnvironment::TearDown();
  }
};

class DocServer {
 public:
  DocServer() {
    child_.Start({test_util::kPython, test_paths::SourceDir() + "/tests/workflow/doc_server.py", dir_.path()},
                 out_.Path("out"));
    for (int i = 0; i < 1000 && port_ == 0; ++i) {
      const std::string out = child_.Output();
      if (out.find('\n') != std::string::npos)
        port_ = std::atoi(out.c_str());
      else
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  int Port() const { return port_; }
  std::string Url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + "/" + path; }
  void Write(const std::string& name, const std::string& text) const { test_util::WriteFile(dir_.Path(name), text); }
  std::string Path(const std::string& name) const { return dir_.Path(name); }

 private:
  test_util::TempDir dir_{"kl_docs"};
  test_util::TempDir out_{"kl_docs_out"};
  web_rig::Child child_;
  int port_ = 0;
};

// A compact HS256 token of the JSON payload, signed with the base64 secret.
inline std::string MintHS256(const std::string& payload, const std::string& secret) {
  test_util::TempDir dir("kl_mint");
  test_util::WriteFile(dir.Path("payload.json"), payload);
  test_util::WriteFile(dir.Path("mint.py"), R"(
import base64, sys
from jwcrypto import jwk, jws
key = jwk.JWK(kty="oct", k=base64.urlsafe_b64encode(base64.b64decode(sys.argv[1])).rstrip(b"=").decode())
token = jws.JWS(open(sys.argv[2], "rb").read())
token.add_signature(key, alg="HS256", protected='{"alg":"HS256"}')
print(token.serialize(compact=True))
)");
  std::string out;
  test_util::RunCommand(std::string(test_util::kPython) + " " + dir.Path("mint.py") + " " + secret + " " +
                            dir.Path("payload.json"),
                        &out);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

}  // namespace workflow_test
