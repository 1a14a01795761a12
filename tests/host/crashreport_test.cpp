/*
 * Drives a program that crashes on purpose through host::CrashReport and checks what the crash
 * leaves behind: the exit signal, the dump, the JSON report, the reporter's arguments and, with
 * lldb present, the backtraces. These tests fork and exec the program, because a crash would
 * otherwise end the test run itself. The remaining tests call the crash reporting functions in
 * this process, where a fixture sets up a fresh crash folder and puts a recorder in place of the
 * reporter launch. Crash handler, command line, log file name and analytics settings are state of
 * the whole process, so tests that change them put them back for the next one.
 */
#include "host/crashreport.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "core/analytics.h"
#include "core/cmdline.h"
#include "core/debug.h"
#include "core/dictionary.h"
#include "core/json.h"
#include "core/platform_path.h"
#include "host/breakpad.h"
#include "tests/core/test_util.h"
#include "tests/test_paths.h"

namespace {

namespace fs = std::filesystem;
using test_util::ReadFile;
using test_util::TempDir;
using test_util::WriteFile;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::Not;

// Path set by the build. It is also handed to the oracle script and the debugger, which must see
// the same binary that crashed.
const std::string kProgram = KL_CRASH_PROGRAM;

// Permission bits of a path. The struct starts zeroed, so a path that cannot be read gives 0 and
// fails a comparison with 0700 or 0600.
mode_t Mode(const std::string& path) {
  struct stat s {};
  stat(path.c_str(), &s);
  return s.st_mode & 07777;
}

struct ProgramRun {
  // Raw status from waitpid, to be taken apart with WIFSIGNALED and WTERMSIG.
  int status = 0;
  std::string stderrText;
};

// Runs the crash program with its crash folder and reporter output file.
ProgramRun RunCrashProgram(const std::vector<std::string>& arguments, const std::string& dir, const std::string& out) {
  // The error and log files lie beside the crash folder, not in it: the folder does not exist yet,
  // and the program under test has to create it with the right mode.
  const std::string errors = dir + ".stderr";
  const pid_t pid = fork();
  if (pid == 0) {
    // execv wants mutable pointers and a null at the end. No shell is involved, so an argument
    // with a blank arrives whole.
    std::vector<char*> argv = {const_cast<char*>(kProgram.c_str())};
    for (const auto& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    setenv("KL_CRASH_DIR", dir.c_str(), 1);
    setenv("KL_CRASH_REPORTER_OUT", out.c_str(), 1);
    setenv("KL_CRASH_LOG", (dir + ".log").c_str(), 1);
    // Sanitizer builds: the signals stay the program's own.
    setenv("ASAN_OPTIONS", "handle_segv=0:handle_sigbus=0:handle_sigfpe=0:handle_sigill=0:detect_leaks=0", 1);
    // Descriptor 2 stays redirected across execv, so the program's messages land in the file read
    // back below.
    if (FILE* f = freopen(errors.c_str(), "w", stderr)) (void)f;
    execv(kProgram.c_str(), argv.data());
    // Reached only if execv fails. _exit keeps the forked copy from running the test program's
    // exit handlers, and the parent sees a normal exit, not a signal.
    _exit(127);
  }
  ProgramRun run;
  // Waits for the crashing program alone; a reporter started on its behalf may still be running,
  // which is why its output is polled for separately.
  waitpid(pid, &run.status, 0);
  run.stderrText = ReadFile(errors);
  return run;
}

// Splits at newlines without adding an empty line for the final one: "a\nb\n" gives "a" and "b",
// while "a\n\nb" keeps the empty line in the middle.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  size_t at = 0;
  while (at < text.size()) {
    const size_t end = text.find('\n', at);
    // Without a closing newline end is npos and the length becomes huge; substr cuts it to what is
    // left, and the loop then stops.
    lines.push_back(text.substr(at, end - at));
    if (end == std::string::npos) break;
    at = end + 1;
  }
  return lines;
}

// The reporter is started by the writer and runs on its own.
std::string WaitForFile(const std::string& path) {
  // Up to 1200 waits of 50 ms, so about a minute. The file exists as soon as the reporter opens
  // it, hence the further pause to let the lines be written.
  for (int i = 0; i < 1200 && !fs::exists(path); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  return ReadFile(path);
}

// Takes the session from the last event of the report, which is the crash event, since queued
// events come before it. A file that does not load or has another shape gives an empty string,
// which the caller asserts against.
std::string SessionOf(const std::string& jsonPath) {
  void* root = Dictionary_Create();
  core::JSON reader(root);
  std::string session;
  void* list = nullptr;
  if (reader.LoadFile(jsonPath.c_str()) && Dictionary_GetListByIndex(root, 0, &list)) {
    void* last = nullptr;
    void* event = nullptr;
    if (Dictionary_ItemGetLast(list, &last) && Dictionary_ItemGetDictionaryHandle(list, last, &event))
      session = Dictionary_GetStringByKey(event, "session").value_or("");
  }
  Dictionary_Release(&root);
  return session;
}

struct CrashCase {
  const char* mode;
  int signal;
  const char* function;  // the frame the debugger must show
};

// Found by GoogleTest through its name, so that a failing case is shown by its mode instead of as
// raw bytes.
void PrintTo(const CrashCase& c, std::ostream* out) { *out << c.mode; }

class CrashTest : public ::testing::TestWithParam<CrashCase> {};

// Follows one crash from the signal to the debugger. The order matters: the dump's file name
// yields the id, the report yields the session, and both are needed to build the expected reporter
// arguments.
TEST_P(CrashTest, LeavesPrivateDumpAndReportAndStartsTheReporter) {
  const CrashCase& c = GetParam();
  TempDir temp("kl_crash");
  const std::string dir = temp.Path("dumps");
  const std::string out = temp.Path("reporter.txt");
  const ProgramRun run = RunCrashProgram(
      {c.mode, "--skin=my skin", "--verbose", "--wfworker", "--debugfileid=main", "--crashautosend"}, dir, out);

  // Ended by its own signal: not by the allocator check (status 99), and the
  // handler let the signal through.
  ASSERT_TRUE(WIFSIGNALED(run.status)) << "status " << run.status << "\n" << run.stderrText;
  EXPECT_EQ(WTERMSIG(run.status), c.signal);
  EXPECT_THAT(run.stderrText, Not(HasSubstr("allocation in the crash handler")));
  // Builds with a sanitizer leave the allocator unwrapped and print -1. Elsewhere the count must
  // start with a nonzero digit, which proves that the wrapper was in use and that its check for
  // the handler thread could have fired.
  if (run.stderrText.find("allocations=-1") == std::string::npos) {
    EXPECT_THAT(run.stderrText, ::testing::ContainsRegex("allocations=[1-9]"));
  }

  const std::vector<std::string> dumps = test_util::FilesEndingWith(dir, ".dmp");
  ASSERT_EQ(dumps.size(), 1u);
  // The stem is the id shared by the dump and its report: "<id>.dmp" and "<id>.json".
  const std::string id = fs::path(dumps[0]).stem();
  EXPECT_TRUE(host::Breakpad::IsMinidumpId(id)) << id;
  const std::string dmp = dir + "/" + id + ".dmp";
  const std::string json = dir + "/" + id + ".json";
  ASSERT_TRUE(fs::exists(json));
  EXPECT_EQ(Mode(dir), 0700u);
  EXPECT_EQ(Mode(dmp), 0600u);
  EXPECT_EQ(Mode(json), 0600u);

  // The reporter gets an argument vector: the value with a blank stays one
  // argument; --wfworker and the log-file id of the crashed run stay behind.
  const std::string session = SessionOf(json);
  ASSERT_FALSE(session.empty());
  // Compared element by element, so the order counts too: the reporter's own switches come first,
  // then those carried over from the crashed run.
  const std::vector<std::string> expected = {"--debugfileid=crash", "--crashreport", "--crashid=" + id,
                                             "--session=" + session, "--crashautosend", "--skin=my skin",
                                             "--verbose"};
  EXPECT_THAT(Lines(WaitForFile(out)), ElementsAreArray(expected));

  // The writer's messages join the crashed run's log.
  EXPECT_THAT(ReadFile(dir + ".log"),
              HasSubstr("Running crash dump reporting process (--debugfileid=crash --crashreport --crashid=" + id));

  // The events queued at the crash come first, then the crash event with
  // the dump: one queued after the handler started is there, one that left
  // the queue before the crash is not.
  const std::string report = ReadFile(json);
  EXPECT_NE(report.find("\"CrashTestLater\""), std::string::npos) << report.substr(0, 2000);
  EXPECT_LT(report.find("\"CrashTestLater\""), report.find("\"CrashDump\""));
  EXPECT_THAT(report, Not(HasSubstr("\"CrashTestQueued\"")));
  EXPECT_THAT(report, Not(HasSubstr("\"step\": \"before the crash\"")));

  // The script has to exit with 0 and print exactly "ok"; whatever else it prints is shown with
  // the failure.
  std::string oracle;
  ASSERT_EQ(test_util::RunCommand(std::string(test_util::kPython) + " " + test_paths::SourceDir() +
                                      "/tests/host/crashreport_oracle.py " + json + " " + dmp + " " + kProgram +
                                      " " + std::to_string(c.signal) + " 2",
                                  &oracle),
            0)
      << oracle;
  EXPECT_EQ(oracle, "ok\n");

  // Skipping leaves the function here, so it stays behind the checks that need no debugger;
  // failures already recorded still count.
  if (access("/usr/bin/lldb-16", X_OK) != 0) GTEST_SKIP() << "lldb-16 is not installed (scripts/setup)";
  std::string debugger;
  // The time limit ends a debugger that hangs. Its exit status is not looked at; the text it
  // printed decides.
  test_util::RunCommand("timeout 120 /usr/bin/lldb-16 -b --no-lldbinit -c " + dmp + " " + kProgram +
                            " -o 'thread list' -o 'bt all'",
                        &debugger);
  EXPECT_THAT(debugger, HasSubstr("thread #1:"));
  EXPECT_THAT(debugger, HasSubstr("thread #2:"));
  EXPECT_THAT(debugger, HasSubstr(c.function));
  // The second thread is in the dump as well, not just the crashing one. In mode "thread" the main
  // thread is the one waiting; in the other modes it is the extra thread.
  EXPECT_THAT(debugger, HasSubstr("KlCrashTestWaitForever"));
  const std::string stop = c.signal == SIGSEGV ? "SIGSEGV" : "SIGABRT";
  EXPECT_THAT(debugger, HasSubstr("stop reason = signal " + stop));
}

// The function is one sure to be on the crashing stack. For "thread" it is the caller of the
// faulting function, which proves that the walk gets past the top frame; for "abort" it is main,
// which calls abort directly. The last argument names each case after its mode.
INSTANTIATE_TEST_SUITE_P(Modes, CrashTest,
                         ::testing::Values(CrashCase{"main", SIGSEGV, "KlCrashTestWriteNull"},
                                           CrashCase{"thread", SIGSEGV, "KlCrashTestCrashingThread"},
                                           CrashCase{"abort", SIGABRT, "main"},
                                           CrashCase{"overflow", SIGSEGV, "KlCrashTestRecurse"}),
                         [](const auto& info) { return std::string(info.param.mode); });

TEST(CrashDebuggerTest, ADebuggerTurnsCrashReportingOff) {
  // The program runs traced by this test, as under a debugger: Init answers
  // true and installs nothing (the program then ends with status 5).
  TempDir temp("kl_crashdebugger");
  const std::string dir = temp.Path("dumps");
  const std::string log = temp.Path("run.log");
  const pid_t pid = fork();
  if (pid == 0) {
    // Makes this test the tracer. The exec that follows then stops the child with SIGTRAP, and it
    // stays stopped until the loop below continues it.
    ptrace(PTRACE_TRACEME, 0, nullptr, nullptr);
    setenv("KL_CRASH_DIR", dir.c_str(), 1);
    setenv("KL_CRASH_LOG", log.c_str(), 1);
    setenv("ASAN_OPTIONS", "detect_leaks=0", 1);  // the leak checker cannot run traced
    execl(kProgram.c_str(), kProgram.c_str(), "main", nullptr);
    _exit(127);
  }
  int status = 0;
  while (waitpid(pid, &status, 0) == pid && WIFSTOPPED(status)) {
    // The SIGTRAP of the exec is swallowed by passing 0; any other signal is handed on, so the
    // program reacts to it as it would untraced.
    const int signal = WSTOPSIG(status) == SIGTRAP ? 0 : WSTOPSIG(status);
    ptrace(PTRACE_CONT, pid, nullptr, reinterpret_cast<void*>(static_cast<intptr_t>(signal)));
  }
  ASSERT_TRUE(WIFEXITED(status)) << status;
  // The program returns 4 when Init fails and 5 when Init succeeded but no handler is installed,
  // so 5 proves both halves.
  EXPECT_EQ(WEXITSTATUS(status), 5);
  EXPECT_THAT(ReadFile(log), HasSubstr("Crash reporting disabled to attached debugger"));
  // Init has to give up before it creates the crash folder.
  EXPECT_FALSE(fs::exists(dir));
}

TEST(CrashWriterTest, RunsOnlyOnACrashMessageFromItsParent) {
  // Started by hand, the writer finds no message and dumps nothing.
  TempDir temp("kl_crashwriter");
  std::string out;
  const int status = test_util::RunCommand(kProgram + " --crashdumpwriter < /dev/null", &out);
  EXPECT_EQ(status, 2);
  EXPECT_THAT(out, HasSubstr("no crash message"));
  out.clear();
  // Random bytes in place of a message must be refused with the same status as no input. The
  // status of a pipeline is that of its last command, here the writer.
  EXPECT_EQ(test_util::RunCommand("head -c 5000 /dev/urandom | " + kProgram + " --crashdumpwriter", &out), 2);
}

// --- in-process parts: the writer's callback, sending and deleting ---------

class CrashReportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(temp_.path().empty());
    // Ends in a slash, because the tests append file names to it directly.
    dir_ = temp_.Path("crashes") + "/";
    fs::create_directories(dir_);
    // Set before Init, so that no test can start a real reporter process.
    host::CrashReport::internal::SetReporterLauncher(&Record);
    launches().clear();
    ASSERT_TRUE(host::CrashReport::Init(dir_.c_str(), true));
    // The directory stays set; the handler goes, so that a death test's
    // child does not start this test program as its dump writer.
    host::Breakpad::Remove();
  }
  void TearDown() override {
    host::CrashReport::Remove();
    host::CrashReport::internal::SetReporterLauncher(nullptr);
    // Switching analytics off drops the queued events and switching it on again lets the next test
    // queue its own.
    Analytics_SetEnabled(false);
    Analytics_SetEnabled(true);
  }

  // Lives as long as the process and is shared by the tests of this fixture, so SetUp has to empty
  // it. It is static because the launcher is a plain function pointer without access to the
  // fixture.
  static std::vector<std::vector<std::string>>& launches() {
    static std::vector<std::vector<std::string>> list;
    return list;
  }
  // Stores the program at index 0, so the first argument is at index 1. Returning true tells the
  // caller that the reporter was started.
  static bool Record(const std::string& program, const std::vector<std::string>& arguments, const std::string&) {
    std::vector<std::string> call = {program};
    call.insert(call.end(), arguments.begin(), arguments.end());
    launches().push_back(call);
    return true;
  }

  TempDir temp_{"kl_crashreport"};
  std::string dir_;
};

// A well-formed id: lower-case hexadecimal digits in groups of 8, 4, 4, 4 and 12 with hyphens
// between them.
constexpr char kId[] = "0f1e2d3c-4b5a-4968-8776-a5b4c3d2e1f0";

TEST_F(CrashReportTest, CallbackRefusesMissingAndUnreadableDumps) {
  std::string log = test_util::CaptureLog([&] {
    EXPECT_FALSE(host::CrashReport::internal::OnMinidump("", dir_.c_str(), kId));
  });
  EXPECT_THAT(log, HasSubstr("Unable to locate crash dump [" + dir_ + kId + ".dmp]"));

  // A socket exists but cannot be opened for reading, even by root.
  const std::string dmp = dir_ + kId + ".dmp";
  const int s = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // Strictly less, to leave room for the terminating zero that strcpy writes.
  ASSERT_LT(dmp.size(), sizeof(address.sun_path));
  std::strcpy(address.sun_path, dmp.c_str());
  // Binding creates the socket file under the dump's name. Taking away read permission would not
  // do, since root may read such a file anyway.
  ASSERT_EQ(bind(s, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  log = test_util::CaptureLog([&] {
    EXPECT_FALSE(host::CrashReport::internal::OnMinidump("", dir_.c_str(), kId));
  });
  close(s);
  EXPECT_THAT(log, HasSubstr("Unable to open crash dump [" + dmp + "]"));
  // Neither refusal may leave a report behind or start a reporter.
  EXPECT_FALSE(fs::exists(dir_ + kId + ".json"));
  EXPECT_TRUE(launches().empty());
}

TEST_F(CrashReportTest, CallbackWithoutIdAborts) {
  EXPECT_DEATH(host::CrashReport::internal::OnMinidump("", dir_.c_str(), nullptr), "Pointer is NULL");
}

TEST_F(CrashReportTest, SendWithEmptyIdSendsTheLastDumpAndDeletesIt) {
  // The length is given because the data holds a zero byte; without it the string would end after
  // "MDMP".
  WriteFile(dir_ + kId + ".dmp", std::string("MDMP\0\1\2\3", 8));
  Analytics_SetEnabled(false);  // empties the queue
  Analytics_SetEnabled(true);
  // The context is built from the queue emptied above, so the report holds nothing but the crash
  // event.
  ASSERT_TRUE(host::CrashReport::internal::OnMinidump(host::CrashReport::internal::BuildContext(), dir_.c_str(), kId));
  EXPECT_EQ(host::CrashReport::internal::GetLastDumpId(), kId);
  ASSERT_EQ(launches().size(), 1u);
  EXPECT_EQ(launches()[0][1], "--debugfileid=crash");
  EXPECT_EQ(launches()[0][2], "--crashreport");
  EXPECT_TRUE(host::CrashReport::HasUnsentDumps());

  // The empty id stands for the dump remembered by the callback. Sending means loading the
  // report's events into the analytics queue, which is inspected next.
  const std::string log = test_util::CaptureLog([] { EXPECT_TRUE(host::CrashReport::SendDump("")); });
  EXPECT_THAT(log, HasSubstr("Sending crash dump to server"));
  void* queued = Dictionary_Create();
  Analytics_Dump(queued);
  ASSERT_EQ(Dictionary_ItemGetCount(queued), 1);
  void* event = nullptr;
  Dictionary_GetDictionaryByIndex(queued, 0, &event);
  EXPECT_EQ(Dictionary_GetStringByKey(event, "event").value_or(""), "CrashDump");
  // Base64 of the eight bytes written above: 4D 44 4D gives "TURN", 50 00 01 gives "UAAB", and the
  // last two, 02 03, give "AgM=" with one padding sign.
  EXPECT_EQ(Dictionary_GetStringByKey(event, "minidump").value_or(""), "TURNUAABAgM=");
  Dictionary_Release(&queued);
  EXPECT_FALSE(fs::exists(dir_ + kId + ".dmp"));
  EXPECT_FALSE(fs::exists(dir_ + kId + ".json"));
  EXPECT_FALSE(host::CrashReport::HasUnsentDumps());
}

TEST_F(CrashReportTest, UnreadableReportIsNotSentButDeleted) {
  WriteFile(dir_ + kId + ".dmp", "x");
  // JSON cut off in the middle: the file can be opened but not parsed. Both files go all the same,
  // so a broken report is not tried again at each start.
  WriteFile(dir_ + kId + ".json", "[{\"event\": ");
  const std::string log = test_util::CaptureLog([] { EXPECT_FALSE(host::CrashReport::SendDump(kId)); });
  EXPECT_THAT(log, HasSubstr("Unable to open crash json [" + dir_ + kId + ".json]"));
  EXPECT_FALSE(fs::exists(dir_ + kId + ".dmp"));
  EXPECT_FALSE(fs::exists(dir_ + kId + ".json"));
  // Deleting again finds nothing to delete.
  EXPECT_FALSE(host::CrashReport::DeleteDump(kId));
}

TEST_F(CrashReportTest, IdsNameOnlyCrashFiles) {
  // Lies one level above the crash folder, exactly where "../victim" would lead if the id were
  // simply joined to the path.
  const std::string victim = temp_.Path("victim.dmp");
  WriteFile(victim, "keep");
  WriteFile(temp_.Path("victim.json"), "keep");
  // In turn: a way out of the folder, upper-case digits, one digit too few, an underscore for a
  // hyphen, and an absolute path.
  for (const char* id : {"../victim", "0F1E2D3C-4B5A-4968-8776-A5B4C3D2E1F0", "0f1e2d3c-4b5a-4968-8776-a5b4c3d2e1f",
                         "0f1e2d3c_4b5a-4968-8776-a5b4c3d2e1f0", "/tmp/x"}) {
    EXPECT_FALSE(host::CrashReport::DeleteDump(id)) << id;
    EXPECT_FALSE(host::CrashReport::SendDump(id)) << id;
  }
  EXPECT_TRUE(fs::exists(victim));
  // No dump in this process yet: an empty id names nothing.
  EXPECT_FALSE(host::CrashReport::DeleteDump(""));
}

// A dump counts as unsent only if a report with the same stem lies beside it. "a.dmp" with
// "b.json" is no pair, "x.dmp.txt" is no dump despite the ".dmp" inside its name, and a lone
// "b.dmp" must not end the search before the pair of "a" is found. The names need not be valid ids
// here.
TEST_F(CrashReportTest, UnsentMeansDumpWithItsReport) {
  struct Case {
    std::vector<std::string> files;
    bool unsent;
  };
  const std::vector<Case> cases = {
      {{}, false},
      {{"a.dmp"}, false},
      {{"a.json"}, false},
      {{"a.dmp", "b.json"}, false},
      {{"a.dmp", "a.json"}, true},
      {{"x.dmp.txt", "x.dmp.json"}, false},
      {{"b.dmp", "a.dmp", "a.json"}, true},
  };
  for (const Case& c : cases) {
    for (const auto& e : fs::directory_iterator(dir_)) fs::remove(e.path());
    for (const auto& f : c.files) WriteFile(dir_ + f, "");
    EXPECT_EQ(host::CrashReport::HasUnsentDumps(), c.unsent) << ::testing::PrintToString(c.files);
  }
  // A complete pair one level down, with the files of the last case cleared from the top level, so
  // that only a recursive walk could find something.
  fs::create_directories(dir_ + "sub");
  WriteFile(dir_ + "sub/a.dmp", "");
  WriteFile(dir_ + "sub/a.json", "");
  for (const auto& e : fs::directory_iterator(dir_))
    if (e.is_regular_file()) fs::remove(e.path());
  EXPECT_FALSE(host::CrashReport::HasUnsentDumps()) << "the walk does not recurse";
  fs::remove_all(dir_);
  EXPECT_FALSE(host::CrashReport::HasUnsentDumps()) << "missing folder";
}

TEST(CrashReportSetupTest, DirectoryIsConfiguredElseBesideTheLogNeverTemporary) {
  host::CrashReport::Remove();
  // No log file: the application's log folder, not the temporary folder.
  const std::string fallback = host::CrashReport::GetCrashDirectory();
  EXPECT_EQ(fallback, Platform_GetModuleLogDirectory(nullptr) + "crashdumps/");
  // rfind with position 0 looks for a prefix only: it returns 0 if the folder starts with the
  // temporary path and npos if not.
  EXPECT_NE(fallback.rfind(Platform_GetTempDirectory(), 0), 0u);

  TempDir temp("kl_crashdir");
  core::Log().SetFilename((temp.path() + "/logs/app.log").c_str());
  EXPECT_EQ(host::CrashReport::GetCrashDirectory(), temp.path() + "/logs/crashdumps/");
  // With no directory given, Init takes the one derived from the log file and creates it, here
  // along with the missing "logs" folder.
  ASSERT_TRUE(host::CrashReport::Init(nullptr, true));
  EXPECT_TRUE(host::Breakpad::IsInstalled());
  EXPECT_EQ(Mode(temp.path() + "/logs/crashdumps"), 0700u);
  host::CrashReport::Remove();
  core::Log().SetFilename("");

  // A folder of another user is not used.
  if (geteuid() == 0) {
    const std::string theirs = temp.Path("theirs");
    fs::create_directories(theirs);
    ASSERT_EQ(chown(theirs.c_str(), 65534, 65534), 0);
    const std::string log = test_util::CaptureLog([&] { EXPECT_FALSE(host::CrashReport::Init(theirs.c_str(), true)); });
    EXPECT_THAT(log, HasSubstr("Unable to prepare crash directory"));
    EXPECT_FALSE(host::Breakpad::IsInstalled());
  }

  ASSERT_TRUE(host::CrashReport::Init((temp.path() + "/mine").c_str(), true));
  EXPECT_EQ(host::CrashReport::GetCrashDirectory(), temp.path() + "/mine/");
  EXPECT_TRUE(host::CrashReport::Remove());
  // Removing a second time, with nothing installed, still succeeds.
  EXPECT_TRUE(host::CrashReport::Remove());
  EXPECT_FALSE(host::Breakpad::IsInstalled());
}

TEST(CrashReportSetupTest, FilteredOutCrashDumpsInstallNoHandler) {
  void* config = Dictionary_Create();
  core::JSON reader(config);
  ASSERT_TRUE(reader.Load(std::string_view(R"({"analytics": {"crashDump": false}})")));
  ASSERT_TRUE(Analytics_LoadConfigFromDictionary(Dictionary_SkipRoot(config)));
  TempDir temp("kl_crashfilter");
  const std::string dir = temp.Path("dumps");
  // Init answers true here: being switched off by configuration is not a failure, and the caller
  // may go on without a handler.
  const std::string log = test_util::CaptureLog([&] { EXPECT_TRUE(host::CrashReport::Init(dir.c_str(), false)); });
  EXPECT_THAT(log, HasSubstr("Crash reporting disabled due to configuration"));
  EXPECT_FALSE(host::Breakpad::IsInstalled());
  EXPECT_FALSE(fs::exists(dir));
  reader.Reset();
  // The configuration outlives this test, so one that excludes no events is loaded to let later
  // tests install the handler again.
  ASSERT_TRUE(reader.Load(std::string_view(R"({"analytics": {"excludeEvents": []}})")));
  Analytics_LoadConfigFromDictionary(Dictionary_SkipRoot(config));
  Dictionary_Release(&config);
}

TEST(CrashReportSetupTest, BreakpadNeedsDirectoryAndCallback) {
  // Never called; it only has to be a valid callback, so that the first two calls fail because of
  // the directory alone.
  auto callback = [](std::string_view, const char*, const char*) { return true; };
  EXPECT_FALSE(host::Breakpad::Init("", nullptr, callback));
  EXPECT_FALSE(host::Breakpad::Init("", "", callback));
  EXPECT_FALSE(host::Breakpad::Init("", "/tmp/", nullptr));
  EXPECT_FALSE(host::Breakpad::IsInstalled());
}

TEST(CrashReportSetupTest, ReportingMeansTheCrashReportSwitch) {
  // An id alone does not make a run a reporting one. The command line is removed before the second
  // half, so each half sees only its own switches.
  const char* plain[] = {"prog", "--crashid=x"};
  CommandLine_Init(2, plain);
  EXPECT_FALSE(host::CrashReport::IsReporting());
  CommandLine_Remove();
  const char* reporting[] = {"prog", "--crashreport", "--crashid=x"};
  CommandLine_Init(3, reporting);
  EXPECT_TRUE(host::CrashReport::IsReporting());
  CommandLine_Remove();
}

}  // namespace
