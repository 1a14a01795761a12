// ctest-labels: tsan
#include "core/process.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "core/authenticate.h"
#include "core/certstore.h"
#include "core/dictionary.h"
#include "core/encoding.h"
#include "core/eventqueue.h"
#include "core/notification.h"
#include "core/pipe.h"
#include "core/platform_path.h"
#include "core/thread.h"
#include "tests/core/signed_pe_fixture.h"
#include "tests/core/test_util.h"
#include "tests/core/x509_fixture.h"

namespace {

const char* const kHelper = KL_PROCESS_HELPER;

const auto* const g_environment = ::testing::AddGlobalTestEnvironment(new test_util::CentreEnvironment);

std::string Sha256Of(const std::string& path) {
  std::string digest;
  FILE* pipe = popen(("/usr/bin/sha256sum '" + path + "'").c_str(), "r");
  if (!pipe) return digest;
  char buffer[128] = {};
  if (std::fgets(buffer, sizeof(buffer), pipe)) digest.assign(buffer, 64);
  pclose(pipe);
  return digest;
}

struct Event {
  std::string name;
  bool successful = false;
  int exitCode = -1;
  int id = 0;
  bool exitCodeInside = false;
  int exitCodeSeen = -1;
};

struct Recorder {
  void* process = nullptr;
  std::vector<Event> events;
  std::string out;  // what the stdout pipe announced
  std::vector<int> pids;
};

bool OnProcess(void* user, const char*, const char* notification, const char*, void* info) {
  auto* r = static_cast<Recorder*>(user);
  Event e;
  e.name = notification;
  if (info) {
    Dictionary_GetBooleanByKey(info, "successful", &e.successful);
    Dictionary_GetInt32ByKey(info, "exitCode", &e.exitCode);
    Dictionary_GetInt32ByKey(info, "id", &e.id);
  }
  if (e.name == "Complete") e.exitCodeInside = Process_GetExitCode(r->process, &e.exitCodeSeen);
  if (e.name == "Ready") r->pids.push_back(e.id);
  r->events.push_back(e);
  return true;
}

bool OnPipe(void* user, const char*, const char*, const char*, void* info) {
  auto* r = static_cast<Recorder*>(user);
  const auto bytes = core::Base64::Decode(Dictionary_GetStringByKey(info, "buffer").value_or(""), false);
  r->out.append(bytes.begin(), bytes.end());
  return true;
}

std::vector<std::string> Names(const Recorder& r) {
  std::vector<std::string> names;
  for (const Event& e : r.events) names.push_back(e.name);
  return names;
}

bool CollectLine(void* user, const char* format, ...) {
  va_list args;
  va_start(args, format);
  char buffer[512];
  std::vsnprintf(buffer, sizeof(buffer), format, args);
  va_end(args);
  static_cast<std::vector<std::string>*>(user)->push_back(buffer);
  return true;
}

double g_now = 1000.0;
double FakeNow() { return g_now; }

class ProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    core::internal::SetConsoleUserProvider([] { return std::optional<uid_t>(geteuid()); });
    process_ = Process_Create();
    rec_.process = process_;
    for (const char* name : {"Start", "Ready", "Complete"})
      NotificationCenter_AddInstanceObserver("Process", name, Process_GetInstanceId(process_), &rec_, OnProcess);
  }
  void TearDown() override {
    NotificationCenter_RemoveObservers(&rec_);
    if (process_) Process_Release(&process_);
    for (void*& pipe : pipes_) Pipe_Release(&pipe);
    core::internal::SetConsoleUserProvider(nullptr);
    core::internal::SetProcessClock(nullptr);
  }
  void* NewPipe() {
    void* pipe = Pipe_Create();
    pipes_.push_back(pipe);
    NotificationCenter_AddInstanceObserver("Pipe", "Read", Pipe_GetInstanceId(pipe), &rec_, OnPipe);
    return pipe;
  }
  static void* IdOf(void* pipe) {
    void* d = Dictionary_Create();
    Dictionary_AddString(d, "instanceId", Pipe_GetInstanceId(pipe), nullptr);
    return d;
  }
  // Steps the handle (and its pipes) until "Complete", then drains the pipes.
  void RunToCompletion() {
    for (int i = 0; i < 5000 && (rec_.events.empty() || rec_.events.back().name != "Complete"); ++i) {
      Process_Process(process_);
      for (void* pipe : pipes_) Pipe_Process(pipe);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    for (int i = 0; i < 5; ++i)
      for (void* pipe : pipes_) Pipe_Process(pipe);
  }
  void* process_ = nullptr;
  Recorder rec_;
  std::vector<void*> pipes_;
};

TEST_F(ProcessTest, OutputAndExitCodeReachTheNotifications) {
  void* out = NewPipe();
  void* id = IdOf(out);
  ASSERT_TRUE(Process_SetStdout(process_, id));
  ASSERT_TRUE(Process_SetStdout(process_, id));  // the same pipe twice stays connected once
  Dictionary_Release(&id);
  Process_SetApplicationName(process_, kHelper);
  Process_SetArguments(process_, "echo hello world");
  Process_SetElevationRights(process_, core::process_rights::kAsInvoker);
  ASSERT_TRUE(Process_Launch(process_));
  RunToCompletion();
  EXPECT_EQ(Names(rec_), (std::vector<std::string>{"Start", "Ready", "Complete"}));
  EXPECT_EQ(rec_.out, "hello\nworld\n");
  EXPECT_TRUE(rec_.events.back().successful);
  EXPECT_EQ(rec_.events.back().exitCode, 0);
  ASSERT_EQ(rec_.pids.size(), 1u);
  EXPECT_GT(rec_.pids[0], 0);
  // No zombie is left once "Complete" was told.
  EXPECT_NE(access(("/proc/" + std::to_string(rec_.pids[0])).c_str(), F_OK), 0);
  EXPECT_EQ(Process_GetId(process_), 0);
  EXPECT_GE(Process_GetRunningTime(process_), 0.0);
}

TEST_F(ProcessTest, ExitCodeIsReadableInsideCompleteOnly) {
  Process_SetApplicationName(process_, kHelper);
  Process_SetArguments(process_, "exit 7");
  ASSERT_TRUE(Process_Launch(process_));  // rights "User": as the console user, here this one
  RunToCompletion();
  ASSERT_EQ(Names(rec_), (std::vector<std::string>{"Start", "Ready", "Complete"}));
  const Event& done = rec_.events.back();
  EXPECT_TRUE(done.successful);
  EXPECT_EQ(done.exitCode, 7);
  EXPECT_TRUE(done.exitCodeInside);
  EXPECT_EQ(done.exitCodeSeen, 7);
  int code = -1;
  EXPECT_FALSE(Process_GetExitCode(process_, &code));
  EXPECT_EQ(code, 0);
}

TEST_F(ProcessTest, LaunchFailuresCompleteUnsuccessfully) {
  // A program that does not exist is a failed launch, not a run ending in 2.
  Process_SetApplicationName(process_, "/nonexistent/game");
  EXPECT_FALSE(Process_Launch(process_));
  ASSERT_EQ(Names(rec_), (std::vector<std::string>{"Start", "Complete"}));
  EXPECT_FALSE(rec_.events.back().successful);
  EXPECT_EQ(rec_.events.back().exitCode, 0);
  rec_.events.clear();
  Process_SetApplicationName(process_, "");
  EXPECT_FALSE(Process_Launch(process_));
  ASSERT_EQ(Names(rec_), (std::vector<std::string>{"Start", "Complete"}));
  EXPECT_FALSE(rec_.events.back().successful);
}

TEST_F(ProcessTest, DigestDecidesWhetherTheProgramRuns) {
  char pattern[] = "/tmp/kl-digest-XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  const std::string marker = std::string(pattern) + "/ran";
  Process_SetApplicationName(process_, kHelper);
  Process_SetArguments(process_, ("touch " + marker).c_str());
  EXPECT_FALSE(Process_SetDigest(process_, "NoSuchHash", "00"));
  EXPECT_STREQ(Process_GetDigest(process_), "");
  ASSERT_TRUE(Process_SetDigest(process_, "SHA256", std::string(64, 'A').c_str()));
  EXPECT_EQ(Process_GetDigest(process_), std::string(64, 'a'));
  EXPECT_TRUE(Process_Launch(process_));  // the check runs from the processing steps
  RunToCompletion();
  ASSERT_EQ(Names(rec_), (std::vector<std::string>{"Start", "Complete"}));
  EXPECT_FALSE(rec_.events.back().successful);
  EXPECT_FALSE(std::filesystem::exists(marker));

  // Idle again; with the right digest (sha256sum's) it runs.
  rec_.events.clear();
  std::string digest = Sha256Of(kHelper);
  ASSERT_EQ(digest.size(), 64u);
  for (char& c : digest) c = static_cast<char>(std::toupper(c));
  ASSERT_TRUE(Process_SetDigest(process_, "sha256", digest.c_str()));
  EXPECT_TRUE(Process_Launch(process_));
  RunToCompletion();
  EXPECT_EQ(Names(rec_), (std::vector<std::string>{"Start", "Ready", "Complete"}));
  EXPECT_TRUE(rec_.events.back().successful);
  EXPECT_TRUE(std::filesystem::exists(marker));

  // A digest target that cannot be read fails the launch.
  rec_.events.clear();
  Process_SetDigestTarget(process_, "/nonexistent/file");
  EXPECT_TRUE(Process_Launch(process_));
  RunToCompletion();
  ASSERT_EQ(Names(rec_), (std::vector<std::string>{"Start", "Complete"}));
  EXPECT_FALSE(rec_.events.back().successful);
  std::filesystem::remove_all(pattern);
}

// The authenticate target is an osslsigncode-signed program whose root the
// "app" store pins; the program started is the helper.
TEST_F(ProcessTest, SignatureCheckDecidesWhetherTheProgramRuns) {
  ASSERT_FALSE(signed_pe_fixture::Dir().empty());
  x509_fixture::PinStore pins;
  pins.Trust("root");
  void* app = core::Authenticate::Get()->GetAppCertStoreList();
  ASSERT_TRUE(CertStoreList_Add(app, pins));
  CertStoreList_Release(&app);

  char pattern[] = "/tmp/kl-signature-XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  const std::string marker = std::string(pattern) + "/ran";
  std::vector<std::string> lines;
  Process_SetLogCallback(process_, &lines, CollectLine);
  Process_SetApplicationName(process_, kHelper);
  Process_SetArguments(process_, ("touch " + marker).c_str());
  Process_SetAuthenticateTarget(process_, signed_pe_fixture::Path("signed").c_str());
  EXPECT_TRUE(Process_Launch(process_));
  RunToCompletion();
  EXPECT_EQ(Names(rec_), (std::vector<std::string>{"Start", "Ready", "Complete"}));
  EXPECT_TRUE(rec_.events.back().successful);
  EXPECT_TRUE(std::filesystem::exists(marker));

  // An unsigned target: the program never runs.
  std::filesystem::remove(marker);
  rec_.events.clear();
  const std::string unsignedPe = signed_pe_fixture::Path("unsigned");
  Process_SetAuthenticateTarget(process_, unsignedPe.c_str());
  EXPECT_TRUE(Process_Launch(process_));
  RunToCompletion();
  ASSERT_EQ(Names(rec_), (std::vector<std::string>{"Start", "Complete"}));
  EXPECT_FALSE(rec_.events.back().successful);
  EXPECT_EQ(rec_.events.back().exitCode, 0);
  EXPECT_FALSE(std::filesystem::exists(marker));
  ASSERT_FALSE(lines.empty());
  EXPECT_NE(lines.back().find("Authentication failed (" + unsignedPe + ")"), std::string::npos) << lines.back();

  // Stores are named from the table; an unknown name changes nothing, and
  // "null" trusts not even the signed program.
  EXPECT_FALSE(Process_SetAuthenticateCertStore(process_, "nowhere"));
  EXPECT_TRUE(Process_SetAuthenticateCertStore(process_, "null"));
  rec_.events.clear();
  Process_SetAuthenticateTarget(process_, signed_pe_fixture::Path("signed").c_str());
  EXPECT_TRUE(Process_Launch(process_));
  RunToCompletion();
  ASSERT_EQ(Names(rec_), (std::vector<std::string>{"Start", "Complete"}));
  EXPECT_FALSE(std::filesystem::exists(marker));
  std::filesystem::remove_all(pattern);
  // The next test starts from the start-up table.
  Authenticate_Remove();
}

TEST_F(ProcessTest, SecondLaunchWhileRunningIsRefusedSilently) {
  Process_SetApplicationName(process_, kHelper);
  Process_SetArguments(process_, "sleep 300");
  ASSERT_TRUE(Process_Launch(process_));
  EXPECT_FALSE(Process_Launch(process_));
  // Observers of the running program hear nothing from the refusal.
  EXPECT_EQ(Names(rec_), (std::vector<std::string>{"Start"}));
  RunToCompletion();
  EXPECT_EQ(Names(rec_), (std::vector<std::string>{"Start", "Ready", "Complete"}));
  EXPECT_TRUE(rec_.events.back().successful);
}

TEST_F(ProcessTest, ReadyComesAfterAQuarterSecondOfRunning) {
  core::internal::SetProcessClock(FakeNow);
  Process_SetApplicationName(process_, kHelper);
  Process_SetArguments(process_, "sleep 2000");
  ASSERT_TRUE(Process_Launch(process_));
  g_now += 0.2;
  Process_Process(process_);
  EXPECT_EQ(Names(rec_), (std::vector<std::string>{"Start"}));
  g_now += 0.05;
  Process_Process(process_);
  ASSERT_EQ(Names(rec_), (std::vector<std::string>{"Start", "Ready"}));
  const int pid = rec_.events.back().id;
  EXPECT_EQ(Process_GetId(process_), pid);
  EXPECT_DOUBLE_EQ(Process_GetRunningTime(process_), 0.25);
  Process_Process(process_);
  EXPECT_EQ(rec_.events.size(), 2u);
  // Released while running: the program goes on and is reaped at its end.
  Process_Release(&process_);
  EXPECT_EQ(access(("/proc/" + std::to_string(pid)).c_str(), F_OK), 0);
  kill(pid, SIGKILL);
  bool gone = false;
  for (int i = 0; i < 300 && !gone; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    gone = access(("/proc/" + std::to_string(pid)).c_str(), F_OK) != 0;
  }
  EXPECT_TRUE(gone);
}

TEST_F(ProcessTest, StdinPipeFeedsTheProgram) {
  void* in = NewPipe();
  void* out = NewPipe();
  void* d = IdOf(in);
  ASSERT_TRUE(Process_SetStdin(process_, d));
  Dictionary_Release(&d);
  d = IdOf(out);
  ASSERT_TRUE(Process_SetStdout(process_, d));
  Dictionary_Release(&d);
  Process_SetApplicationName(process_, kHelper);
  Process_SetArguments(process_, "cat");
  Process_SetElevationRights(process_, core::process_rights::kAsInvoker);
  ASSERT_TRUE(Process_Launch(process_));
  EXPECT_EQ(Pipe_Write(in, "fed", 3), 3);
  // Disconnected and released, the last reference closes this side: the
  // program's input ends.
  void* none = Dictionary_Create();
  Process_SetStdin(process_, none);
  Dictionary_Release(&none);
  Pipe_Release(&pipes_[0]);
  pipes_.erase(pipes_.begin());
  RunToCompletion();
  EXPECT_EQ(rec_.out, "fed");
  ASSERT_FALSE(rec_.events.empty());
  EXPECT_TRUE(rec_.events.back().successful);
}

TEST_F(ProcessTest, StreamsConnectOnlyPipes) {
  void* d = Dictionary_Create();
  EXPECT_TRUE(Process_GetStdout(process_, d));
  EXPECT_FALSE(Dictionary_ContainsKey(d, "instanceId"));
  Dictionary_AddString(d, "instanceId", Process_GetInstanceId(process_), nullptr);
  EXPECT_FALSE(Process_SetStdout(process_, d));  // a process is not a pipe
  Dictionary_Release(&d);
  void* pipe = NewPipe();
  d = IdOf(pipe);
  EXPECT_TRUE(Process_SetStderr(process_, d));
  Dictionary_Release(&d);
  d = Dictionary_Create();
  EXPECT_TRUE(Process_GetStderr(process_, d));
  EXPECT_EQ(Dictionary_GetStringByKey(d, "instanceId").value_or(""), Pipe_GetInstanceId(pipe));
  Dictionary_Release(&d);
  d = Dictionary_Create();
  Dictionary_AddString(d, "instanceId", "", nullptr);
  EXPECT_TRUE(Process_SetStderr(process_, d));  // empty: disconnected
  Dictionary_Release(&d);
  d = Dictionary_Create();
  Process_GetStderr(process_, d);
  EXPECT_FALSE(Dictionary_ContainsKey(d, "instanceId"));
  Dictionary_Release(&d);
}

TEST_F(ProcessTest, RightsNamesAndSettings) {
  EXPECT_EQ(Process_TranslateRightsString("invoker"), 2);
  EXPECT_EQ(Process_TranslateRightsString("ASINVOKER"), 2);
  EXPECT_EQ(Process_TranslateRightsString("elevated"), 1);
  EXPECT_EQ(Process_TranslateRightsString("root"), 0);
  EXPECT_TRUE(Process_GetShowWindow(process_));
  EXPECT_TRUE(Process_SetShowWindow(process_, false));
  EXPECT_FALSE(Process_GetShowWindow(process_));
  EXPECT_EQ(Process_GetElevationRights(process_), 0);
  EXPECT_TRUE(Process_SetWorkingDirectory(process_, "/tmp/"));
  EXPECT_STREQ(Process_GetWorkingDirectory(process_), "/tmp/");
  std::vector<std::string> lines;
  Process_SetLogCallback(process_, &lines, CollectLine);
  Process_SetApplicationName(process_, "game");
  Process_SetElevationRights(process_, 7);
  Process_Dump(process_);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_NE(lines[0].find("Application name - game"), std::string::npos);
  EXPECT_NE(lines[1].find("Working directory - /tmp/"), std::string::npos);
  EXPECT_NE(lines[2].find("Elevation rights - User"), std::string::npos);
}

TEST(ProcessDeathTest, WrongHandlesAbort) {
  void* pipe = Pipe_Create();
  EXPECT_DEATH(Process_Launch(pipe), "Class mismatch pointer .*expected 0xd2245880");
  Pipe_Release(&pipe);
  EXPECT_DEATH(Process_Launch(nullptr), "Pointer is NULL");
}

}  // namespace
