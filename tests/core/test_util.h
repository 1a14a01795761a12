#pragma once
// Helpers the tests share: temporary folders, whole files, shell commands and
// the python oracles, log capture, the notification-centre environment, the
// item dump the format oracles read, and one raw loopback exchange.

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "core/debug.h"
#include "core/dictionary.h"
#include "core/eventqueue.h"
#include "core/hash.h"
#include "core/log.h"
#include "core/notification.h"
#include "core/thread.h"
#include "tests/test_paths.h"

namespace test_util {

inline constexpr const char* kPython = "/usr/bin/python3";

inline bool HavePython() { return access(kPython, X_OK) == 0; }

// A file of this tree's tests/core folder.
inline std::string TestFile(std::string_view name) {
  return test_paths::SourceDir() + "/tests/core/" + std::string(name);
}

// A fresh folder below /tmp, removed with its content at the end of scope.
class TempDir {
 public:
  explicit TempDir(std::string_view prefix = "kl_test") {
    std::string pattern = "/tmp/" + std::string(prefix) + "_XXXXXX";
    if (mkdtemp(pattern.data())) path_ = pattern;
  }
  ~TempDir() {
    std::error_code ignored;
    if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  // Empty when the folder could not be made.
  const std::string& path() const { return path_; }
  std::string Path(std::string_view name) const { return path_ + "/" + std::string(name); }

 private:
  std::string path_;
};

// Sets or clears the immutable flag of a file or folder; false where this
// process or the file system cannot (it takes root and a file system with
// flags).
inline bool SetImmutable(const std::string& path, bool on) {
  const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  int flags = 0;
  bool ok = ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
  flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
  ok = ok && ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
  close(fd);
  return ok;
}

inline bool IsImmutable(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  int flags = 0;
  const bool got = ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
  close(fd);
  return got && (flags & FS_IMMUTABLE_FL);
}

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Sends request to 127.0.0.1:port and reads until the peer closes; empty
// when the connection fails.
inline std::string LoopbackExchange(int port, std::string_view request) {
  std::string answer;
  const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(s, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0) {
    (void)!write(s, request.data(), request.size());
    char buffer[4096];
    ssize_t n = 0;
    while ((n = read(s, buffer, sizeof(buffer))) > 0) answer.append(buffer, static_cast<size_t>(n));
  }
  close(s);
  return answer;
}

inline void WriteFile(const std::string& path, std::string_view bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

// Runs a shell command with stderr joined to stdout; what it printed is
// appended to *output. The exit status, or -1 when it did not exit.
inline int RunCommand(const std::string& command, std::string* output) {
  FILE* pipe = popen((command + " 2>&1").c_str(), "r");
  if (!pipe) return -1;
  char buffer[4096];
  for (size_t n; (n = fread(buffer, 1, sizeof(buffer), pipe)) > 0;) output->append(buffer, n);
  const int status = pclose(pipe);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// What a shell command prints on stdout, whatever its status.
inline std::string Shell(const std::string& command) {
  std::string out;
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return out;
  char buffer[4096];
  for (size_t n; (n = fread(buffer, 1, sizeof(buffer), pipe)) > 0;) out.append(buffer, n);
  pclose(pipe);
  return out;
}

// Runs a python script of tests/core with its arguments, as RunCommand.
inline int RunPython(std::string_view script, const std::string& arguments, std::string* output) {
  return RunCommand(std::string(kPython) + " " + TestFile(script) + " " + arguments, output);
}

// Runs a python oracle of tests/core that reads one command a line on stdin
// and answers each with one line ("-" for an empty answer).
inline std::vector<std::string> RunOracleBatch(std::string_view script, const std::vector<std::string>& commands) {
  TempDir dir("kl-oracle");
  const std::string input = dir.Path("commands");
  {
    std::ofstream out(input, std::ios::binary);
    for (const std::string& c : commands) out << c << '\n';
  }
  const std::string command = std::string(kPython) + " " + TestFile(script) + " < " + input;
  FILE* p = popen(command.c_str(), "r");
  std::vector<std::string> answers;
  std::string line;
  for (int c; p && (c = std::fgetc(p)) != EOF;) {
    if (c == '\n') {
      answers.push_back(line == "-" ? std::string() : line);
      line.clear();
    } else {
      line.push_back(static_cast<char>(c));
    }
  }
  const int status = p ? pclose(p) : -1;
  EXPECT_EQ(status, 0) << "oracle failed: " << command;
  EXPECT_EQ(answers.size(), commands.size());
  answers.resize(commands.size());
  return answers;
}

// The names in a folder that end with suffix, sorted.
inline std::vector<std::string> FilesEndingWith(const std::string& folder, std::string_view suffix) {
  std::vector<std::string> names;
  DIR* dir = opendir(folder.c_str());
  if (!dir) return names;
  while (dirent* entry = readdir(dir)) {
    const std::string_view name = entry->d_name;
    if (name.size() > suffix.size() && name.ends_with(suffix)) names.emplace_back(name);
  }
  closedir(dir);
  std::sort(names.begin(), names.end());
  return names;
}

// The same bytes for the same seed on every run (a linear congruential
// generator's high bits).
inline std::string PseudoRandomBytes(size_t n, uint32_t seed) {
  std::string out(n, 0);
  for (char& c : out) {
    seed = seed * 1103515245u + 12345u;
    c = static_cast<char>(seed >> 16);
  }
  return out;
}

// Lower-case hex; "-" for no bytes.
inline std::string Hex(std::string_view bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : bytes) {
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  return out.empty() ? "-" : out;
}

// One line an item, depth first: "depth kind key text" with key and text in
// hex ("-" for none, "=" for the empty key). A private item's key carries
// privateMark in front (nothing when the mark is empty).
inline void DumpItems(void* container, int depth, std::string_view privateMark, std::string& out) {
  using namespace core::dictionary_kind;
  void* item = nullptr;
  for (bool more = Dictionary_ItemGetFirst(container, &item); more;
       more = Dictionary_ItemGetNext(container, item, &item)) {
    const int kind = Dictionary_ItemGetType(container, item);
    const auto& key = Dictionary_ItemGetKey(container, item);
    std::string keyHex = "-";
    if (key) {
      const std::string marked =
          (Dictionary_ItemIsPrivate(container, item) ? std::string(privateMark) : std::string()) + *key;
      keyHex = marked.empty() ? "=" : Hex(marked);
    }
    std::string textHex = "-";
    const char* text = nullptr;
    int length = 0;
    if (kind != kList && kind != kDictionary && Dictionary_ItemGetBufferPtr(container, item, &text, &length) && text)
      textHex = Hex(std::string_view(text, static_cast<size_t>(length)));
    out += std::to_string(depth) + " " + std::to_string(kind) + " " + keyHex + " " + textHex + "\n";
    void* child = nullptr;
    if (Dictionary_ItemGetDictionaryHandle(container, item, &child)) DumpItems(child, depth + 1, privateMark, out);
  }
}

inline std::string Dump(void* root, std::string_view privateMark) {
  std::string out;
  DumpItems(root, 0, privateMark, out);
  return out;
}

// A dictionary that releases itself; converts to its handle.
struct Root {
  Root() : d(Dictionary_Create()) {}
  ~Root() { Dictionary_Release(&d); }
  Root(const Root&) = delete;
  Root& operator=(const Root&) = delete;
  operator void*() const { return d; }
  void* d;
};

// The arguments and the answer of one call of a script class, as the interop
// core hands them over: the method's name with its hash as a private item.
// Tests derive their Call from it with the setters and getters they need.
struct ScriptCall {
  explicit ScriptCall(const char* method) : args(Dictionary_Create()), result(Dictionary_Create()) {
    Dictionary_AddString(args, "method", method, nullptr);
    void* item = nullptr;
    Dictionary_AddInt(args, "methodHash", CRC_Update(0, method, std::strlen(method)), &item);
    Dictionary_ItemSetPrivate(args, item, true);
  }
  ~ScriptCall() {
    Dictionary_Release(&args);
    Dictionary_Release(&result);
  }
  ScriptCall(const ScriptCall&) = delete;
  ScriptCall& operator=(const ScriptCall&) = delete;
  bool HasAnswer() { return Dictionary_ContainsKey(result, "returnValue"); }
  void* args;
  void* result;
};

// Runs fn with the log on the console and returns what it printed.
template <typename F>
std::string CaptureLog(F fn) {
  const uint32_t flags = Debug_Flags();
  Debug_SetFlags(flags | core::debug_flags::kWindow);
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  fn();
  std::string text = testing::internal::GetCapturedStdout();
  text += testing::internal::GetCapturedStderr();
  Debug_SetFlags(flags);
  return text;
}

// Runs body with the log on standard output at debug level and returns what
// it printed there; the debug flags are cleared afterwards.
template <typename Body>
std::string CaptureDebugLog(Body body) {
  Debug_SetFlags(core::debug_flags::kWindow);
  core::Log().Init("prog", "", core::log_level::kDebug);
  ::testing::internal::CaptureStdout();
  body();
  std::string out = ::testing::internal::GetCapturedStdout();
  Debug_SetFlags(0);
  return out;
}

// Threads, the event queue and the notification centre for a whole test
// program; register with ::testing::AddGlobalTestEnvironment.
class CentreEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    Thread_Init();
    EventQueue_Init();
    NotificationCenter_Init();
  }
  void TearDown() override {
    EventQueue_Remove();
    NotificationCenter_Remove();
    Thread_Remove();
  }
};

}  // namespace test_util
