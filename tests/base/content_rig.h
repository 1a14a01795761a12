#pragma once
// The repository tests' rig: the content producer (content_producer.py), the
// tree checker (content_checker.py) and the content server
// (content_server.py, started per test on a free loopback port, with its
// request log and fault rules), beside the web rig's environment and pump.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/core/test_util.h"
#include "tests/core/web_rig.h"
#include "tests/test_paths.h"

namespace content_rig {

inline std::string Script(const std::string& name) { return test_paths::SourceDir() + "/tests/base/" + name; }

// Runs the producer with its arguments; what it printed goes to *output.
inline int Produce(const std::string& arguments, std::string* output = nullptr) {
  std::string ignored;
  return test_util::RunCommand(std::string(test_util::kPython) + " " + Script("content_producer.py") + " " +
                                   arguments,
                               output ? output : &ignored);
}

// Runs the producer, which must succeed; its exit code.
inline int ProduceOk(const std::string& arguments) {
  std::string out;
  const int rc = Produce(arguments, &out);
  EXPECT_EQ(rc, 0) << out;
  return rc;
}

// Runs the tree checker (content_checker.py) with its arguments; 0 when the
// tree matches. Its problems, one a line, go to *output.
inline int Check(const std::string& arguments, std::string* output = nullptr) {
  std::string ignored;
  return test_util::RunCommand(std::string(test_util::kPython) + " " + Script("content_checker.py") + " " +
                                   arguments,
                               output ? output : &ignored);
}

class Server {
 public:
  // root: the folder served.
  explicit Server(const std::string& root) {
    child_.Start({test_util::kPython, Script("content_server.py"), root, "--log", dir_.Path("log"), "--rules",
                  dir_.Path("rules.json")},
                 dir_.Path("out"));
    for (int i = 0; i < 1000 && port_ == 0; ++i) {
      const std::string out = child_.Output();
      if (out.find('\n') != std::string::npos)
        port_ = std::atoi(out.c_str());
      else
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  int Port() const { return port_; }
  std::string Url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  // A JSON list of fault rules (see content_server.py).
  void SetRules(const std::string& json) { test_util::WriteFile(dir_.Path("rules.json"), json); }
  // One JSON line per request.
  std::string Log() const { return web_rig::ReadAll(dir_.Path("log")); }

 private:
  test_util::TempDir dir_{"kl_content"};
  web_rig::Child child_;
  int port_ = 0;
};

}  // namespace content_rig
