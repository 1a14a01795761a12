#include "core/hashfile.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "core/class.h"
#include "core/debug.h"
#include "core/dictionary.h"
#include "core/eventqueue.h"
#include "core/hash.h"
#include "core/notification.h"
#include "core/thread.h"
#include "tests/core/test_util.h"

namespace {

namespace fs = std::filesystem;
using testing::HasSubstr;

const auto* const g_environment = ::testing::AddGlobalTestEnvironment(new test_util::CentreEnvironment);

using test_util::CaptureLog;

// The first word a command prints.
struct Oracle {
  explicit Oracle(const std::string& command) : pipe(popen(command.c_str(), "r")) {}
  std::string Answer() {
    std::string out;
    for (int c; pipe && (c = std::fgetc(pipe)) != EOF;) out.push_back(static_cast<char>(c));
    EXPECT_EQ(pipe ? pclose(pipe) : -1, 0);
    pipe = nullptr;
    return out.substr(0, out.find_first_of(" \n"));
  }
  FILE* pipe;
};

// Every algorithm with the tool that answers for it.
struct Algorithm {
  const HashInterface* table;
  const char* tool;
};
const Algorithm kAlgorithms[] = {
    {&kSHA256Interface, "sha256sum "},
    {&kSHA1Interface, "sha1sum "},
    {&kMD5Interface, "md5sum "},
    {&kCRCInterface,
     "/usr/bin/python3 -c \"import sys, zlib\nc = 0\nf = open(sys.argv[1], 'rb')\n"
     "for b in iter(lambda: f.read(1 << 20), b''): c = zlib.crc32(b, c)\nprint('%08x' % c)\" "},
};

struct Completion {
  int calls = 0;
  bool success = false;
  void* handle = nullptr;
  static void Call(void* handle, void* user, bool success) {
    auto* self = static_cast<Completion*>(user);
    ++self->calls;
    self->success = success;
    self->handle = handle;
  }
};

class HashFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(temp_.path().empty());
    dir_ = temp_.path();
  }

  std::string Write(const std::string& name, const std::string& bytes) {
    const std::string path = (dir_ / name).string();
    FILE* f = std::fopen(path.c_str(), "wb");
    std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
    return path;
  }

  void* Hasher(const std::string& path, const HashInterface* table, Completion* done) {
    void* hasher = HashFile_Create();
    EXPECT_TRUE(HashFile_SetInterface(hasher, table));
    EXPECT_TRUE(HashFile_SetPath(hasher, path.c_str()));
    EXPECT_TRUE(HashFile_SetCompleteCallback(hasher, done, Completion::Call));
    return hasher;
  }

  // Runs the hasher to its end; the number of Process calls that did work.
  static int Drive(void* hasher) {
    int passes = 0;
    while (HashFile_Process(hasher)) ++passes;
    return passes;
  }

  test_util::TempDir temp_{"kl-hashfile"};
  fs::path dir_;
};

std::string Pattern(size_t n) {
  std::string s(n, 0);
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + i / 256) & 255);
  return s;
}

TEST_F(HashFileTest, DigestsEqualTheSystemToolsForEmptyOddAndSparseMultiGigabyteFiles) {
  const std::string empty = Write("empty", "");
  const std::string odd = Write("odd", Pattern(65537));
  // Sparse, past 2 GiB, with data around the 2^31 boundary and at the end.
  const std::string big = (dir_ / "sparse").string();
  {
    const int fd = open(big.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    const int64_t size = (int64_t{1} << 31) + 3 * 65536 + 5;
    const std::string mark = Pattern(1000);
    ASSERT_EQ(pwrite(fd, mark.data(), mark.size(), 12345), 1000);
    ASSERT_EQ(pwrite(fd, mark.data(), mark.size(), (int64_t{1} << 31) - 500), 1000);
    ASSERT_EQ(ftruncate(fd, size), 0);
    ASSERT_EQ(pwrite(fd, "tail!", 5, size - 5), 5);
    close(fd);
  }
  for (const std::string& path : {empty, odd, big}) {
    std::vector<Oracle> oracles;
    oracles.reserve(std::size(kAlgorithms));
    for (const Algorithm& a : kAlgorithms) oracles.emplace_back(a.tool + path);
    for (size_t i = 0; i < std::size(kAlgorithms); ++i) {
      SCOPED_TRACE(std::string(kAlgorithms[i].table->name) + " of " + path);
      Completion done;
      void* hasher = Hasher(path, kAlgorithms[i].table, &done);
      ASSERT_TRUE(HashFile_Start(hasher));
      const int64_t size = static_cast<int64_t>(fs::file_size(path));
      EXPECT_EQ(HashFile_GetFileSize(hasher), size);
      EXPECT_EQ(HashFile_GetBytesLeft(hasher), size);
      EXPECT_EQ(Drive(hasher), std::max<int64_t>(1, (size + 65535) / 65536));
      EXPECT_EQ(done.calls, 1);
      EXPECT_TRUE(done.success);
      EXPECT_EQ(done.handle, hasher);
      EXPECT_EQ(HashFile_GetBytesRead(hasher), size);
      EXPECT_EQ(HashFile_GetBytesLeft(hasher), 0);
      EXPECT_EQ(HashFile_GetLastError(hasher), 0);
      EXPECT_EQ(HashFile_GetString(hasher), oracles[i].Answer());
      // The digest stays readable.
      EXPECT_EQ(HashFile_GetString(hasher), HashFile_GetString(hasher));
      EXPECT_EQ(HashFile_Release(&hasher), 0);
      EXPECT_EQ(hasher, nullptr);
    }
  }
}

TEST_F(HashFileTest, SlicesOfSixtyFourKilobytes) {
  const std::string bytes = Pattern(65537);
  Completion done;
  void* hasher = Hasher(Write("odd", bytes), &kSHA256Interface, &done);
  EXPECT_FALSE(HashFile_Process(hasher));  // nothing open yet
  ASSERT_TRUE(HashFile_Start(hasher));
  EXPECT_TRUE(HashFile_Process(hasher));
  EXPECT_EQ(HashFile_GetBytesRead(hasher), 65536);
  EXPECT_EQ(HashFile_GetBytesLeft(hasher), 1);
  EXPECT_EQ(done.calls, 0);
  EXPECT_EQ(HashFile_GetString(hasher), "");  // nothing until the end
  EXPECT_TRUE(HashFile_Process(hasher));
  EXPECT_EQ(HashFile_GetBytesRead(hasher), 65537);
  EXPECT_EQ(done.calls, 1);
  EXPECT_EQ(HashFile_GetString(hasher), Hash_QuickString(&kSHA256Interface, bytes.data(), bytes.size()));
  EXPECT_FALSE(HashFile_Process(hasher));
  EXPECT_EQ(done.calls, 1);

  // Reset empties the path and the digest; the same handle hashes again.
  EXPECT_TRUE(HashFile_Reset(hasher));
  EXPECT_EQ(HashFile_GetPath(hasher), "");
  EXPECT_EQ(HashFile_GetString(hasher), "");
  const std::string other = Pattern(10);
  HashFile_SetPath(hasher, Write("small", other).c_str());
  ASSERT_TRUE(HashFile_Start(hasher));
  Drive(hasher);
  EXPECT_EQ(HashFile_GetString(hasher), Hash_QuickString(&kSHA256Interface, other.data(), other.size()));
  HashFile_Release(&hasher);
}

TEST_F(HashFileTest, StartRules) {
  Completion done;
  void* hasher = Hasher("", &kMD5Interface, &done);
  std::string log = CaptureLog([&] { EXPECT_TRUE(HashFile_Start(hasher)); });
  EXPECT_THAT(log, HasSubstr("Path is empty."));
  EXPECT_EQ(done.calls, 1);
  EXPECT_FALSE(done.success);

  const std::string missing = (dir_ / "missing").string();
  HashFile_SetPath(hasher, missing.c_str());
  EXPECT_EQ(HashFile_GetPath(hasher), missing);
  log = CaptureLog([&] { EXPECT_FALSE(HashFile_Start(hasher)); });
  EXPECT_THAT(log, HasSubstr("Unable to open file (" + missing + ")."));
  EXPECT_EQ(done.calls, 2);
  EXPECT_FALSE(done.success);
  EXPECT_NE(HashFile_GetLastError(hasher), 0);
  EXPECT_EQ(HashFile_GetString(hasher), "");

  // A second start while running changes nothing.
  HashFile_SetPath(hasher, Write("f", Pattern(70000)).c_str());
  ASSERT_TRUE(HashFile_Start(hasher));
  EXPECT_EQ(HashFile_GetLastError(hasher), 0);
  EXPECT_TRUE(HashFile_Process(hasher));
  log = CaptureLog([&] { EXPECT_TRUE(HashFile_Start(hasher)); });
  EXPECT_THAT(log, HasSubstr("Already running."));
  EXPECT_EQ(HashFile_GetBytesRead(hasher), 65536);
  Drive(hasher);
  EXPECT_EQ(done.calls, 3);
  EXPECT_TRUE(done.success);
  EXPECT_EQ(HashFile_GetString(hasher), Hash_QuickString(&kMD5Interface, Pattern(70000).data(), 70000));
  HashFile_Release(&hasher);
}

TEST_F(HashFileTest, FileThatShrinksWhileHashedCompletesWithFailure) {
  const std::string path = Write("shrinks", Pattern(200000));
  Completion done;
  void* hasher = Hasher(path, &kSHA1Interface, &done);
  ASSERT_TRUE(HashFile_Start(hasher));
  EXPECT_TRUE(HashFile_Process(hasher));
  fs::resize_file(path, 70000);
  EXPECT_TRUE(HashFile_Process(hasher));  // the last 4464 bytes
  EXPECT_EQ(done.calls, 0);
  EXPECT_TRUE(HashFile_Process(hasher));  // nothing more comes
  EXPECT_EQ(done.calls, 1);
  EXPECT_FALSE(done.success);
  EXPECT_EQ(HashFile_GetBytesRead(hasher), 70000);
  EXPECT_EQ(HashFile_GetString(hasher), "");
  EXPECT_FALSE(HashFile_Process(hasher));  // closed: an owner's loop ends
  HashFile_Release(&hasher);
}

TEST_F(HashFileTest, AlgorithmsByNameAndReferences) {
  void* hasher = HashFile_Create();
  EXPECT_EQ(static_cast<ClassStruct*>(hasher)->class_id, kHashFileClassId);
  EXPECT_STREQ(HashFile_GetInstanceId(hasher), "");  // only script instances are tracked
  for (const char* name : {"CRC", "md5", "Sha1", "SHA256", "sha384", "SHA512"})
    EXPECT_TRUE(HashFile_SetInterfaceInterop(hasher, name)) << name;
  const std::string log = CaptureLog([&] { EXPECT_FALSE(HashFile_SetInterfaceInterop(hasher, "SHA-256")); });
  EXPECT_THAT(log, HasSubstr("Unsupported hash algorithm SHA-256"));

  // Without an algorithm the hash runs but has no digest.
  Completion done;
  void* plain = HashFile_Create();
  HashFile_SetPath(plain, Write("x", "abc").c_str());
  HashFile_SetCompleteCallback(plain, &done, Completion::Call);
  ASSERT_TRUE(HashFile_Start(plain));
  Drive(plain);
  EXPECT_EQ(done.calls, 1);
  EXPECT_EQ(HashFile_GetString(plain), "");

  Class_AddRef(plain);
  void* second = plain;
  EXPECT_EQ(HashFile_Release(&second), 1);
  EXPECT_EQ(HashFile_Release(&plain), 0);
  EXPECT_EQ(Class_Release(&hasher), 0);
}

TEST(HashFileDeathTest, WrongHandlesAbort) {
  EXPECT_DEATH(HashFile_Start(nullptr), "Pointer is NULL");
  void* hash = Hash_Create();
  EXPECT_DEATH(HashFile_Process(hash),
               "Class mismatch pointer \\(0x.*: expected 0xf8af52b7 but was 0xb3855d8f\\)");
  Hash_Delete(&hash);
}

// ---- Script instances ----

struct Notice {
  std::string notification, sender;
  bool hasInfo = false;
  std::string digest;
  bool successful = false;
};

bool Record(void* user, const char*, const char* notification, const char* sender, void* info) {
  Notice n{notification, sender, info != nullptr, {}, false};
  if (info) {
    if (const auto& d = Dictionary_GetStringByKey(info, "digest")) n.digest = *d;
    Dictionary_GetBooleanByKey(info, "successful", &n.successful);
  }
  static_cast<std::vector<Notice>*>(user)->push_back(n);
  return true;
}

// One call of the script class, as the interop core hands it over.
struct Call : test_util::ScriptCall {
  using ScriptCall::ScriptCall;
  Call& With(const char* key, const char* value) {
    Dictionary_AddString(args, key, value, nullptr);
    return *this;
  }
  bool Run(void* instance) { return HashFile_Invoke(instance, args, result); }
  bool Boolean() { return Dictionary_GetBooleanByKey(result, "returnValue").value_or(false); }
  std::string String() { return Dictionary_GetStringByKey(result, "returnValue").value_or("?"); }
  int64_t Int() {
    int64_t v = -1;
    Dictionary_GetInt64ByKey(result, "returnValue", &v);
    return v;
  }
};

void Deliver() {
  for (int i = 0; i < 3; ++i) {
    EventQueue_Flush(nullptr);
    NotificationCenter_Process();
  }
}

TEST_F(HashFileTest, ScriptInstanceHashesThroughItsMethodsAndNotifies) {
  void* instance = HashFile_CreateInterop();
  const std::string id = HashFile_GetInstanceId(instance);
  ASSERT_EQ(id.size(), 32u);
  EXPECT_EQ(Class_ConvertFromInstanceId(id.c_str()), instance);
  std::vector<Notice> seen;
  for (const char* name : {"Start", "Complete"})
    NotificationCenter_AddInstanceObserver("HashFile", name, id.c_str(), &seen, Record);

  const std::string bytes = Pattern(100000);
  const std::string path = Write("page", bytes);
  {
    Call c("setAlgorithm");
    ASSERT_TRUE(c.With("algorithm", "SHA256").Run(instance));
    EXPECT_TRUE(c.Boolean());
  }
  {
    Call c("setAlgorithm");
    ASSERT_TRUE(c.With("algorithm", "SHA-256").Run(instance));
    EXPECT_FALSE(c.Boolean());
  }
  {
    Call c("setPath");
    ASSERT_TRUE(c.With("path", path.c_str()).Run(instance));
    EXPECT_TRUE(c.Boolean());
  }
  {
    Call c("getPath");
    ASSERT_TRUE(c.Run(instance));
    EXPECT_EQ(c.String(), path);
  }
  {
    Call c("start");
    ASSERT_TRUE(c.Run(instance));
    EXPECT_TRUE(c.Boolean());
  }
  {
    Call c("getFileSize");
    ASSERT_TRUE(c.Run(instance));
    EXPECT_EQ(c.Int(), 100000);
  }
  Deliver();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].notification, "Start");
  EXPECT_EQ(seen[0].sender, id);
  EXPECT_FALSE(seen[0].hasInfo);

  // The interop core processes the instance once a pass.
  EXPECT_TRUE(HashFile_Process(instance));
  {
    Call c("getBytesLeft");
    ASSERT_TRUE(c.Run(instance));
    EXPECT_EQ(c.Int(), 100000 - 65536);
  }
  EXPECT_TRUE(HashFile_Process(instance));
  EXPECT_FALSE(HashFile_Process(instance));
  Deliver();
  const std::string expected = Hash_QuickString(&kSHA256Interface, bytes.data(), bytes.size());
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1].notification, "Complete");
  EXPECT_TRUE(seen[1].successful);
  EXPECT_EQ(seen[1].digest, expected);
  {
    Call c("getDigest");
    ASSERT_TRUE(c.Run(instance));
    EXPECT_EQ(c.String(), expected);
  }

  // A missing file completes unsuccessfully with an empty digest.
  {
    Call c("setPath");
    ASSERT_TRUE(c.With("path", (dir_ / "gone").c_str()).Run(instance));
  }
  {
    Call c("start");
    ASSERT_TRUE(c.Run(instance));
    EXPECT_FALSE(c.Boolean());
  }
  Deliver();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[2].notification, "Complete");
  EXPECT_FALSE(seen[2].successful);
  EXPECT_EQ(seen[2].digest, "");
  EXPECT_NE(HashFile_GetLastError(instance), 0);

  // A missing argument or an unknown method fails without an answer.
  {
    Call c("setPath");
    EXPECT_FALSE(c.Run(instance));
    EXPECT_FALSE(c.HasAnswer());
  }
  {
    Call c("hashEverything");
    EXPECT_FALSE(c.Run(instance));
    EXPECT_FALSE(c.HasAnswer());
  }

  NotificationCenter_RemoveObservers(&seen);
  EXPECT_EQ(HashFile_Release(&instance), 0);
  EXPECT_EQ(Class_ConvertFromInstanceId(id.c_str()), nullptr);
}

}  // namespace
