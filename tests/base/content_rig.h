#pragma once
// The repository tests' rig: the content producer (content_producer.py), the
// tree checker (content_checker.py) and the content server
// (content_server.py, started per test on a free loopback port, with its
// request log and fault rules), beside the web rig's environment and pump.

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/hash.h"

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

// Runs the producer (which must succeed) with its arguments and out as its
// output folder, through a cache in the build folder: the first test that
// needs a product makes it, under a file lock, into a temporary name that
// is renamed once complete (a producer that died leaves nothing later tests
// trust); the key is the arguments and the producer's scripts, and making
// one key removes the others. out gets a real copy: tests write into their
// served folder, and the producer rewrites files in place.
inline int ProduceCached(const std::string& arguments, const std::string& out) {
  namespace fs = std::filesystem;
  std::string keyed = arguments;
  for (const std::string& script : {Script("content_producer.py"), test_paths::SourceDir() + "/scripts/makecontent.py",
                                    test_paths::SourceDir() + "/scripts/vcdiff.py"})
    keyed += '\0' + test_util::ReadFile(script);
  const std::string key = Hash_QuickString(&kSHA256Interface, keyed.data(), keyed.size(), 32);
  const fs::path cache = fs::path(test_paths::BinaryDir()) / "tests" / "product-cache";
  const fs::path made = cache / key;
  std::error_code error;
  fs::create_directories(cache, error);
  const int lock = open((cache / "lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (lock < 0) {
    ADD_FAILURE() << "cannot open the product cache's lock in " << cache;
    return -1;
  }
  const struct Closer {
    int fd;
    ~Closer() { close(fd); }
  } closer{lock};
  // Made under the exclusive lock, copied under a shared one: nobody removes
  // a key while another test copies it.
  for (int round = 0; round < 3; ++round) {
    flock(lock, LOCK_SH);
    if (fs::is_directory(made)) {
      fs::create_directories(out, error);
      std::string output;
      const int rc = test_util::RunCommand("cp -a '" + made.string() + "/.' '" + out + "'", &output);
      EXPECT_EQ(rc, 0) << output;
      return rc;
    }
    flock(lock, LOCK_EX);
    if (!fs::is_directory(made)) {
      // Anything else here is another key or what a producer that died left.
      for (const fs::directory_entry& entry : fs::directory_iterator(cache, error))
        if (entry.path().filename() != "lock") fs::remove_all(entry.path(), error);
      // Its own name: a producer left running by a test that died writes on
      // into its own folder only.
      const fs::path partial = cache / (key + ".partial-" + std::to_string(getpid()));
      const int rc = ProduceOk(arguments + " '" + partial.string() + "'");
      if (rc != 0) {
        fs::remove_all(partial, error);
        return rc;
      }
      fs::rename(partial, made, error);
      if (error) {
        ADD_FAILURE() << "cannot name the product " << made << ": " << error.message();
        return -1;
      }
    }
    flock(lock, LOCK_UN);
  }
  ADD_FAILURE() << "the product in " << made << " went away while it was being copied";
  return -1;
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
