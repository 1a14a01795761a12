// The workflow application: its life, status, macros, log, restart and
// shutdown state, log expiry, task tracking and task analytics.

#include "workflow/workflowapp.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <unordered_set>

#include "core/analytics.h"
#include "core/asyncsocket.h"
#include "core/class.h"
#include "core/debug.h"
#include "core/memory.h"
#include "core/meter.h"
#include "core/platform_path.h"
#include "core/time.h"
#include "core/webget.h"
#include "tests/core/loopback_http_server.h"
#include "tests/core/test_util.h"
#include "tests/workflow/workflow_test_util.h"
#include "workflow/tasktype.h"

namespace {

using workflow_test::FakeClock;
using workflow_test::Notifications;
using workflow_test::Pump;
using workflow_test::TestTask;
using workflow_test::TestWorkflow;

// A worker's end point listens: the socket engine is up as well.
class Environment : public test_util::CentreEnvironment {
 public:
  // The socket engine goes up after the base environment and comes down before it, so its lifetime
  // lies wholly inside the base's.
  void SetUp() override {
    test_util::CentreEnvironment::SetUp();
    AsyncSocket_Init();
  }
  void TearDown() override {
    AsyncSocket_Remove();
    test_util::CentreEnvironment::TearDown();
  }
};

// GoogleTest takes ownership of the environment and deletes it. The pointer is kept only so that
// the registration runs as the initialiser of a namespace-scope variable, before the tests are
// started.
const auto* const g_environment = ::testing::AddGlobalTestEnvironment(new Environment);

// The application for one test; removed at the end unless the test did.
class App {
 public:
  // A constructor cannot use the ASSERT macros, so a failed initialisation is recorded here and
  // the test body still runs.
  explicit App(const char* commandLine = "prog") { EXPECT_TRUE(WorkflowApp_InitMinimal(commandLine)); }
  ~App() {
    // The configuration handle is null before initialisation and after removal, so it shows
    // whether the application is live. Without this check a test that removes the application
    // itself would end in the "already uninitialized" assertion.
    if (WorkflowApp_GetConfigHandle()) WorkflowApp_RemoveMinimal();
  }
  // The application is one per process, so a copy going out of scope would remove it while the
  // first object still stood for it.
  App(const App&) = delete;
  App& operator=(const App&) = delete;
};

// Fires a notification whose info is parsed from JSON; empty text sends a null info instead. The
// dictionary still belongs to this function afterwards and is released here. Tests read the
// application's state straight after the call, with no pass between, so they count on the
// observers having run by then.
void Fire(const char* type, const char* name, const char* sender, std::string_view json) {
  void* info = json.empty() ? nullptr : workflow_test::FromJSON(json);
  NotificationCenter_Fire(type, name, sender, info);
  if (info) Dictionary_Release(&info);
}

bool Has(const std::string& text, std::string_view part) { return text.find(part) != std::string::npos; }

// ===========================================================================
// Life

TEST(WorkflowAppTest, InitPassesRemoveAndInitAgainLeaveNothingBehind) {
  EXPECT_EQ(WorkflowApp_GetConfigHandle(), nullptr);
  EXPECT_EQ(WorkflowApp_GetMacroDictionaryHandle(), nullptr);
  EXPECT_TRUE(WorkflowApp_IsDisconnected());
  EXPECT_FALSE(WorkflowApp_IsShuttingDown());
  EXPECT_FALSE(WorkflowApp_IsSelfUpdate());
  // With no configuration the result is empty, and the second argument "x" does not come back in
  // its place.
  EXPECT_EQ(WorkflowApp_GetConfig("storage.requests", "x"), "");
  // Before the first initialisation tasks already find the built-in types.
  EXPECT_NE(WorkflowApp_GetTaskTypeList().Find("Sleep"), nullptr);

  // A first cycle makes the process-wide services that outlive it.
  { App warm; }

  // Tracking and accounting start only after the warm cycle, so the services made there are part
  // of the baseline and are not taken for leaks.
  workflow_test::TrackerCount tracker;
  Memory_SetAccounting(true);
  const int32_t blocks = Memory_GetBlockCount();
  {
    App app("prog --wfselfupdate");
    const char* id = WorkflowApp_GetInstanceId();
    EXPECT_GT(std::strlen(id), 0u);
    // An instance id and its handle share one address. The worker test below relies on this to
    // read ids out of tracked handles.
    EXPECT_EQ(Class_ConvertFromInstanceId(id), static_cast<const void*>(id));
    EXPECT_TRUE(WorkflowApp_IsSelfUpdate());
    EXPECT_FALSE(WorkflowApp_IsWorker());
    EXPECT_FALSE(WorkflowApp_IsDisconnected());
    EXPECT_FALSE(WorkflowApp_IsActive());
    EXPECT_EQ(WorkflowApp_GetRestartPath(), Platform_GetModuleFilename(nullptr));
    // From here the application is left dirty on purpose: a macro, restart arguments, an implode
    // path and a started task that never completes. Nothing is undone by hand, so the checks after
    // the block show that removal cleared it all.
    WorkflowApp_AddMacro("m", "1");
    WorkflowApp_SetRestartArguments("--a");
    WorkflowApp_SetImplodePath("/tmp/gone");
    EXPECT_NE(WorkflowApp_GetTaskTypeList().Find("WorkflowRun"), nullptr);
    Fire("Task", "Start", "t1", R"({"name": "n", "workflow": "W"})");
    for (int i = 0; i < 3; ++i) WorkflowApp_Process();
    // Removal is called here to check its result; the destructor of the guard then finds no
    // configuration handle and does nothing.
    EXPECT_TRUE(WorkflowApp_RemoveMinimal());
  }
  EXPECT_TRUE(workflow_test::TrackerCount::Live().empty());
  // The comparison is "at most" because blocks counted in the baseline may also have been freed
  // during the cycle.
  EXPECT_LE(Memory_GetBlockCount(), blocks);
  Memory_SetAccounting(false);

  // Everything starts again from empty.
  EXPECT_TRUE(WorkflowApp_GetRestartArguments().empty());
  EXPECT_TRUE(WorkflowApp_GetImplodePath().empty());
  EXPECT_TRUE(WorkflowApp_GetRestartPath().empty());
  App again;
  // An unknown macro is left as written, so getting "{m}" back shows that the macro of the first
  // cycle is gone.
  EXPECT_EQ(WorkflowApp_ExpandString("{m}"), "{m}");
  EXPECT_FALSE(WorkflowApp_IsTaskInWorkflow("t1", "W", false));
  EXPECT_FALSE(WorkflowApp_IsSelfUpdate());
  EXPECT_EQ(WorkflowApp_GetConfig("storage.requests", nullptr), "12");
}

TEST(WorkflowAppDeathTest, BrokenInvariantsAbort) {
  // Each death statement runs in a child process, so the application initialised in this one never
  // exists in the parent. That is why the removal checked next finds nothing to remove.
  EXPECT_DEATH(
      {
        WorkflowApp_InitMinimal("prog");
        WorkflowApp_InitMinimal("prog");
      },
      "Assertion failed \\(.*\\) WorkflowApp already initialized");
  EXPECT_DEATH(WorkflowApp_RemoveMinimal(), "Assertion failed \\(.*\\) WorkflowApp already uninitialized");
  EXPECT_DEATH(WorkflowApp_Crash(), "Crashing");
  EXPECT_DEATH(WorkflowApp_SendCrashEvent(nullptr, nullptr), "Pointer is NULL");
}

// The worker's end point observers: a disconnect ends the worker loop once
// no hidden run is left (none ever is in this build).
TEST(WorkflowAppTest, AWorkerDisconnectsAfterItsEndPointDoes) {
  // The handles are copied out while the tracker is alive. The application is initialised
  // directly, since a guard object in the inner scope would remove it, and the end point with it,
  // at the closing brace.
  std::unordered_set<void*> tracked;
  {
    workflow_test::TrackerCount tracker;
    EXPECT_TRUE(WorkflowApp_InitMinimal("prog --wfworker --wfendpoint=http://127.0.0.1:1/key"));
    tracked = workflow_test::TrackerCount::Live();
  }
  // The end point is the instance made beside the application and its
  // configuration.
  std::string endPoint;
  // Finds the end point by elimination: of the tracked handles, the one that is neither the
  // application nor its configuration. This holds only while initialising a worker makes no
  // further tracked instance; with more, the last one visited would be taken.
  for (void* handle : tracked) {
    const char* id = static_cast<const char*>(handle);
    if (handle != Class_ConvertFromInstanceId(WorkflowApp_GetInstanceId()) &&
        handle != WorkflowApp_GetConfigHandle())
      endPoint = id;
  }
  ASSERT_FALSE(endPoint.empty());
  EXPECT_TRUE(WorkflowApp_IsWorker());
  EXPECT_FALSE(WorkflowApp_IsDisconnected());
  // The sender must match: a disconnect from another end point is ignored. The pass after it gives
  // a wrongly accepted one the chance to show.
  Fire("NotificationEndPoint", "Disconnected", "someone-else", "");
  WorkflowApp_Process();
  EXPECT_FALSE(WorkflowApp_IsDisconnected());
  Fire("NotificationEndPoint", "Disconnected", endPoint.c_str(), "");
  EXPECT_FALSE(WorkflowApp_IsDisconnected());  // until a pass finds no hidden run
  WorkflowApp_Process();
  EXPECT_TRUE(WorkflowApp_IsDisconnected());
  WorkflowApp_RemoveMinimal();
}

// ===========================================================================
// Status

TEST(WorkflowAppTest, StatusIsAnnouncedAtMostOnceASecondAndOnlyOnChange) {
  // The clock is declared before the application so that the application lives entirely on fake
  // time, which moves only through Advance.
  FakeClock clock(0);
  App app;
  Notifications seen({"WorkflowApp"});
  WorkflowApp_Process();
  // Whether the very first pass announces a status is left open, so later counts are taken
  // relative to this one.
  const size_t first = seen.Count("WorkflowApp", "Status");
  EXPECT_LE(first, 1u);

  // The meters have changed, yet the next pass falls in the second already served, so the change
  // has to wait until the clock moves.
  WorkflowApp_GetLocalMeterRW().ReportRead(5000);
  WorkflowApp_GetRemoteMeterRW().ReportWrite(700);
  WorkflowApp_Process();  // the same second
  EXPECT_EQ(seen.Count("WorkflowApp", "Status"), first);

  FakeClock::Advance(1.0);
  WorkflowApp_Process();
  // This one is an ASSERT because the next line takes the last element of the list, which must not
  // be empty.
  ASSERT_EQ(seen.Count("WorkflowApp", "Status"), first + 1);
  const std::string status = seen.Infos("WorkflowApp", "Status").back();
  EXPECT_TRUE(Has(status, R"("localReadBytes":5000)")) << status;
  EXPECT_TRUE(Has(status, R"("remoteWriteBytes":700)")) << status;
  EXPECT_EQ(seen.all().back().sender, WorkflowApp_GetInstanceId());
  for (const char* side : {"local", "remote"})
    for (const char* key : {"ReadBytes", "WriteBytes", "ReadSpeed", "WriteSpeed", "MaxReadSpeed", "MaxWriteSpeed",
                            "ReadBandwidth", "WriteBandwidth"})
      EXPECT_TRUE(Has(status, "\"" + std::string(side) + key + "\":")) << side << key;
  // Two sides times eight keys make 16 pairs. Each pair has one colon and the values have none, so
  // the count shows that no further key is present.
  EXPECT_EQ(std::count(status.begin(), status.end(), ':'), 16);

  // Idle seconds announce nothing.
  for (int i = 0; i < 3; ++i) {
    FakeClock::Advance(1.0);
    WorkflowApp_Process();
  }
  EXPECT_EQ(seen.Count("WorkflowApp", "Status"), first + 1);

  // A limit notification changes one limit and keeps the other.
  Fire("WorkflowApp", "RemoteLimit", "Global", R"({"readBandwidth": 65536})");
  // The write limit is set after the notification that carried only a read limit. The next one
  // carries text instead of a number, which leaves 32768 standing, so the pair ends as 65536 and
  // 32768.
  WorkflowApp_SetRemoteWriteBandwidth(32768);
  Fire("WorkflowApp", "RemoteLimit", "Global", R"({"writeBandwidth": "fast"})");
  EXPECT_EQ(WorkflowApp_GetRemoteMeterRW().GetLimitBandwidth(), std::make_pair(65536, 32768));
  FakeClock::Advance(1.0);
  WorkflowApp_Process();
  // A changed limit counts as a change of status even though no bytes have moved.
  EXPECT_TRUE(Has(seen.Infos("WorkflowApp", "Status").back(), R"("remoteReadBandwidth":65536)"));
}

// ===========================================================================
// Macros, command line and log

TEST(WorkflowAppTest, TheMacroResolver) {
  App app("prog --flag --name=value");
  // A user macro with the name of a built-in one does not win: the cases below expect the built-in
  // version and not "mine". Names are matched without regard to case.
  WorkflowApp_AddMacro("appVersion", "mine");
  WorkflowApp_AddMacro("b", "bee");
  WorkflowApp_AddMacro("Greeting", "hello");
  WorkflowApp_AppendRestartArguments("x", true);
  struct Case {
    const char* text;
    const char* expanded;
  } cases[] = {
      {"{appVersion}", "7.2.207"},
      {"{APPVERSION}", "7.2.207"},
      {"{macroCoalesce:a,b}", "bee"},
      {"{macroCoalesce:a, b}", "{macroCoalesce:a, b}"},  // members are not trimmed
      {"{macroCoalesce:a,c}", "{macroCoalesce:a,c}"},
      {"{greeting} {GREETING}", "hello hello"},
      {"{restartArguments}", "--x"},
      {"{nothing}", "{nothing}"},
  };
  // The coalesce form yields the first listed macro that is defined: "a" is not, "b" is, so "a,b"
  // gives "bee". With a space the second name is " b", which does not exist, and when no name is
  // found the whole text stays as written.
  for (const Case& c : cases) EXPECT_EQ(WorkflowApp_ExpandString(c.text), c.expanded) << c.text;

  char out[8];
  EXPECT_TRUE(WorkflowApp_GetCommandFieldByName("name", out, sizeof(out)));
  EXPECT_STREQ(out, "value");
  EXPECT_FALSE(WorkflowApp_GetCommandFieldByName("other", out, sizeof(out)));
  // A failed lookup clears the buffer, so the "value" of the earlier call does not linger. The
  // workflow queries further down behave differently and leave it untouched.
  EXPECT_STREQ(out, "");
  EXPECT_TRUE(WorkflowApp_IsCommandFieldSet("flag"));
  // The program name counts as a field: "prog", "--flag" and "--name=value" are fields 0 to 2.
  EXPECT_EQ(WorkflowApp_GetCommandFieldCount(), 3);
  // The size of 4 leaves room for three characters and the terminator, so "--flag" becomes "--f".
  // Truncation still counts as success.
  EXPECT_TRUE(WorkflowApp_GetCommandField(1, out, 4));
  EXPECT_STREQ(out, "--f");
  EXPECT_FALSE(WorkflowApp_GetCommandField(9, out, sizeof(out)));
  EXPECT_STREQ(out, "");

  // Only the round trip is checked, not the form of the entity. The encoded text has to fit the
  // eight bytes of the buffer, terminator included.
  EXPECT_TRUE(WorkflowApp_ConvertToEntitizedString("a<b", out, sizeof(out)));
  EXPECT_EQ(WorkflowApp_ConvertFromEntitizedString(out), "a<b");
}

TEST(WorkflowAppTest, DebugPrintDropsOneTrailingNewline) {
  // The log ends an entry with its own newline. Debug printing drops the one in the text, so one
  // remains; plain logging keeps it, so "second line" is followed by two.
  const std::string printed = test_util::CaptureLog([] { WorkflowApp_DebugPrint("first line\n"); });
  const std::string logged = test_util::CaptureLog([] { WorkflowApp_Log("second line\n"); });
  EXPECT_TRUE(Has(printed, "first line\n")) << printed;
  EXPECT_FALSE(Has(printed, "first line\n\n")) << printed;
  EXPECT_TRUE(Has(logged, "second line\n\n")) << logged;
}

// The crash event carries the expanded macros but no private one.
TEST(WorkflowAppTest, CrashEventsCarryTheMacros) {
  App app;
  WorkflowApp_AddMacro("build", "{pathSlash}b");
  WorkflowApp_AddMacro("token", "secret");
  void* item = nullptr;
  // Privacy is a property of the dictionary item, so the macro is added first, then looked up and
  // marked in the application's own macro dictionary.
  Dictionary_ItemFindByKey(WorkflowApp_GetMacroDictionaryHandle(), "token", nullptr, &item);
  Dictionary_ItemSetPrivate(WorkflowApp_GetMacroDictionaryHandle(), item, true);
  test_util::Root event;
  WorkflowApp_FillCrashEvent("Native", event);
  EXPECT_EQ(Dictionary_GetStringByKey(event, "build").value_or(""), "/b");
  // A private macro is left out with its key; it is not sent with an empty value.
  EXPECT_FALSE(Dictionary_ContainsKey(event, "token"));
  EXPECT_EQ(Dictionary_GetStringByKey(event, "appVersion").value_or(""), "7.2.207");
  EXPECT_EQ(Dictionary_GetStringByKey(event, "event").value_or(""), "CrashDump");
  EXPECT_EQ(Dictionary_GetStringByKey(event, "format").value_or(""), "Native");
}

// ===========================================================================
// Restart, exit code, implode

TEST(WorkflowAppTest, RestartExitCodeAndImplodeReadBackAsSet) {
  App app;
  struct Append {
    const char* text;
    bool dashes;
    const char* result;
  } appends[] = {{"x", true, "--x"}, {"y", false, "--x y"}, {"elevated", true, "--x y --elevated"}};
  // The cases build on each other, so their order matters: the arguments grow from "--x" to "--x
  // y" to "--x y --elevated". The flag puts two dashes before the text, and one space separates
  // the parts.
  for (const Append& a : appends) {
    WorkflowApp_AppendRestartArguments(a.text, a.dashes);
    EXPECT_EQ(WorkflowApp_GetRestartArguments(), a.result);
  }
  // Setting replaces the whole string, so the appended arguments above are gone and the next
  // append starts from "a".
  WorkflowApp_SetRestartArguments("a");
  WorkflowApp_AppendRestartArguments("x", true);
  EXPECT_EQ(WorkflowApp_GetRestartArguments(), "a --x");

  WorkflowApp_SetRestart(true);
  WorkflowApp_SetRestartElevated(true);
  WorkflowApp_SetRestartPath("/opt/prog");
  WorkflowApp_SetPreventSystemShutdown(true);
  WorkflowApp_SetExitCode(7);
  EXPECT_TRUE(WorkflowApp_GetRestart());
  EXPECT_TRUE(WorkflowApp_GetRestartElevated());
  EXPECT_EQ(WorkflowApp_GetRestartPath(), "/opt/prog");
  EXPECT_TRUE(WorkflowApp_GetPreventSystemShutdown());
  EXPECT_EQ(WorkflowApp_GetExitCode(), 7);
  // The exit code is put back by hand so that the value used here does not reach the tests that
  // follow.
  WorkflowApp_SetExitCode(0);

  EXPECT_TRUE(WorkflowApp_Implode());
  // Imploding without a path set beforehand records the running module's own file; a path set
  // afterwards replaces it.
  EXPECT_EQ(WorkflowApp_GetImplodePath(), Platform_GetModuleFilename(nullptr));
  WorkflowApp_SetImplodePath("/tmp/other");
  EXPECT_EQ(WorkflowApp_GetImplodePath(), "/tmp/other");
}

// ===========================================================================
// Shutdown

// The first shutdown is taken and held while a Sleep task runs; its forced
// repeat follows the task's end with the first one's exit code.
TEST(WorkflowAppShutdownTest, IsHeldWhileATaskRunsAndRepeatedForced) {
  FakeClock clock(0);
  App app;
  TestWorkflow w(R"({"nap": {"type": "Sleep", "seconds": 2}})");
  Notifications seen({"WorkflowApp"});
  Workflow_RunTask(w, "nap", nullptr, nullptr, nullptr);
  Pump();
  // The test means something only while the task runs, since an idle application has no reason to
  // hold the shutdown.
  ASSERT_TRUE(WorkflowApp_IsBusy());

  Fire("WorkflowApp", "Shutdown", "sender-1", R"({"exitCode": 3, "extra": "kept"})");
  Fire("WorkflowApp", "Shutdown", "sender-2", R"({"exitCode": 5})");
  EXPECT_TRUE(WorkflowApp_IsShuttingDown());
  // Only the first shutdown counts: the 5 of the second does not replace the 3.
  EXPECT_EQ(WorkflowApp_GetExitCode(), 3);
  for (int i = 0; i < 3; ++i) WorkflowApp_Process();
  EXPECT_EQ(seen.Count("WorkflowApp", "Shutdown"), 2u);  // only the two fired here

  // The task sleeps for 2 seconds of fake time, so this advance is just enough to end it, and the
  // passes after it can send the held shutdown.
  FakeClock::Advance(2.0);
  ASSERT_TRUE(workflow_test::PumpUntil([] { return !WorkflowApp_IsBusy(); }));
  for (int i = 0; i < 3; ++i) WorkflowApp_Process();
  const auto infos = seen.Infos("WorkflowApp", "Shutdown");
  ASSERT_EQ(infos.size(), 3u);
  // The repeat is built from the first notification: its exit code, extra field and sender are
  // kept and "force" is added.
  EXPECT_TRUE(Has(infos[2], R"("exitCode":3)")) << infos[2];
  EXPECT_TRUE(Has(infos[2], R"("force":true)")) << infos[2];
  EXPECT_TRUE(Has(infos[2], R"("extra":"kept")")) << infos[2];
  EXPECT_EQ(seen.all().back().sender, "sender-1");
  EXPECT_EQ(WorkflowApp_GetExitCode(), 3);
  WorkflowApp_SetExitCode(0);
}

TEST(WorkflowAppShutdownTest, AForcedShutdownIsNotRepeated) {
  App app;
  Notifications seen({"WorkflowApp"});
  Fire("WorkflowApp", "Shutdown", "s", R"({"exitCode": 4, "force": true})");
  for (int i = 0; i < 3; ++i) WorkflowApp_Process();
  // The count stays at the one fired above: a shutdown that is already forced has nothing left to
  // follow it.
  EXPECT_EQ(seen.Count("WorkflowApp", "Shutdown"), 1u);
  EXPECT_EQ(WorkflowApp_GetExitCode(), 4);
  WorkflowApp_SetExitCode(0);
}

// A worker takes only its own shutdown that may not go to the other
// process; whatever it ignores still ends its taking of shutdowns.
TEST(WorkflowAppShutdownTest, TheWorkersRules) {
  struct Case {
    const char* first;
    int exitCode;  // after the first
  } cases[] = {
      {R"({"exitCode": 9})", 0},                                         // forwarded
      {R"({"exitCode": 9, "canRemote": true})", 0},                      // forwarded
      {R"({"exitCode": 9, "canRemote": false, "isRemote": true})", 0},  // from the peer
      {R"({"exitCode": 9, "canRemote": false, "force": true})", 9},     // its own
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.first);
    // The exit code is reset before each application is made, so a code seen afterwards comes from
    // this case and not from an earlier one.
    WorkflowApp_SetExitCode(0);
    // Each case needs a fresh application, because once a shutdown has been seen no later one is
    // taken.
    App app("prog --wfworker");
    Fire("WorkflowApp", "Shutdown", "s", c.first);
    EXPECT_TRUE(WorkflowApp_IsShuttingDown());
    EXPECT_EQ(WorkflowApp_GetExitCode(), c.exitCode);
    // This second shutdown would be accepted if it came first, being forced and not for the other
    // process. That its 8 is not taken shows that the first ended the taking, even where it was
    // ignored.
    Fire("WorkflowApp", "Shutdown", "s", R"({"exitCode": 8, "canRemote": false, "force": true})");
    EXPECT_EQ(WorkflowApp_GetExitCode(), c.exitCode);
  }
  WorkflowApp_SetExitCode(0);
}

// ===========================================================================
// Log expiry

class LogExpiryTest : public testing::Test {
 protected:
  void SetUp() override {
    // The log's filename decides which files in its directory count as logs of this application,
    // so it must be set before expiry runs.
    core::Log().SetFilename(dir_.Path("app.log").c_str());
    for (const char* name : kExpiring) test_util::WriteFile(dir_.Path(name), "x");
    for (const char* name : kKept) test_util::WriteFile(dir_.Path(name), "x");
    // A directory named like a log stands among the files to show that expiry leaves directories
    // alone.
    std::filesystem::create_directory(dir_.Path("app.dir.log"));
    // The files carry real modification times, so the fake clock starts at the real time and the
    // tests move it on from there.
    Now() = Time_GetCurrentEncodedGMT();
    // The override takes a plain function, and a lambda that captured the fixture could not be
    // passed as one. That is why the time lives in a static.
    Time_CurrentEncodedGMTOverride([] { return Now(); });
  }
  void TearDown() override {
    // The clock override, debug flags and log filename are process-wide and would otherwise leak
    // into later tests.
    Time_CurrentEncodedGMTOverride(nullptr);
    Debug_SetFlags(0);
    core::Log().SetFilename("");
  }
  static double& Now() {
    static double now = 0;
    return now;
  }
  // Names go into a set because the order in which a directory is listed is not specified.
  std::set<std::string> Left() const {
    std::set<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir_.path()))
      names.insert(entry.path().filename().string());
    return names;
  }
  std::set<std::string> All() const {
    std::set<std::string> names(std::begin(kKept), std::end(kKept));
    names.insert(std::begin(kExpiring), std::end(kExpiring));
    names.insert("app.dir.log");
    return names;
  }
  std::set<std::string> Kept() const {
    std::set<std::string> names(std::begin(kKept), std::end(kKept));
    names.insert("app.dir.log");
    return names;
  }

  // The current log itself is in this list: it expires like the dated ones, and so does a dated
  // file with another extension.
  static constexpr const char* kExpiring[] = {"app.log", "app.26.12.2026.log", "app.27.12.2026.P12.har"};
  // Near misses: another name, the right name with a wrong extension, and a name that merely ends
  // in "app.log".
  static constexpr const char* kKept[] = {"other.log", "app.txt", "xapp.log"};
  test_util::TempDir dir_{"kl-log-expiry"};
};

TEST_F(LogExpiryTest, MaxDaysZeroRemovesMatchingFilesOlderThanASecond) {
  Debug_SetFlags(core::debug_flags::kPerDay);
  App app("prog --maxdays=0");
  WorkflowApp_ExpireLogs();
  EXPECT_EQ(Left(), All());  // made just now
  // Two seconds on, the files are older than the one second of grace that protected them in the
  // first call.
  Now() += 2;
  WorkflowApp_ExpireLogs();
  EXPECT_EQ(Left(), Kept());
}

// "08" is eight days (not an octal misreading that would mean 0).
TEST_F(LogExpiryTest, MaxDaysIsReadInDecimal) {
  Debug_SetFlags(core::debug_flags::kPerDay);
  App app("prog --maxdays=08");
  // At seven days the files are within the limit of eight. Had "08" been read as 0, they would be
  // gone already. The later step brings the age to eight days and two seconds, just past it.
  Now() += 7 * 86400;
  WorkflowApp_ExpireLogs();
  EXPECT_EQ(Left(), All());
  Now() += 86400 + 2;
  WorkflowApp_ExpireLogs();
  EXPECT_EQ(Left(), Kept());
}

TEST_F(LogExpiryTest, NothingGoesWithoutPerDayLogsOrAReadableValue) {
  // The files are made 100 days old so that their age cannot be what saves them in the cases
  // below.
  Now() += 100 * 86400;
  {
    App app("prog --maxdays=0");
    WorkflowApp_ExpireLogs();
  }
  Debug_SetFlags(core::debug_flags::kPerDay);
  // A missing, empty, non-numeric or negative limit turns expiry off; none of them is treated as
  // zero.
  for (const char* line : {"prog", "prog --maxdays=", "prog --maxdays=soon", "prog --maxdays=-1"}) {
    App app(line);
    WorkflowApp_ExpireLogs();
  }
  EXPECT_EQ(Left(), All());
  App hex("prog --maxdays=0x10");
  // Going back 90 of the 100 days leaves an age of 10. The value 0x10 is 16, so the files stay;
  // read only as far as the "x" it would be 0 and they would go.
  Now() -= 90 * 86400;  // 10 days on: within 16
  WorkflowApp_ExpireLogs();
  EXPECT_EQ(Left(), All());
}

// ===========================================================================
// Task tracking

// R0 (in "Global") runs V; R (in V) runs W; T runs in W.
class TrackingTest : public testing::Test {
 protected:
  void SetUp() override {
    // Two kinds of notification build the chain: a task's start records the workflow it runs in,
    // and a run records the workflow that a task loaded. From T the way out is W, R, V, R0,
    // "Global". No real task is run.
    Fire("Task", "Start", "R0", R"({"name": "global", "workflow": "Global"})");
    Fire("WorkflowRun", "Run", "R0", R"({"task": "R0", "workflow": "V"})");
    Fire("Task", "Start", "R", R"({"name": "run", "workflow": "V"})");
    Fire("WorkflowRun", "Run", "R", R"({"task": "R", "workflow": "W"})");
    Fire("Task", "Start", "T", R"({"name": "t", "workflow": "W"})");
  }
  static std::string WorkflowOf(const char* task, bool traverse) {
    // The buffer is filled beforehand and a failure is marked with "false:", so one comparison
    // checks both the result and that a failed query wrote nothing.
    char out[64] = "untouched";
    if (!WorkflowApp_GetWorkflowByTaskId(task, traverse, out, sizeof(out))) return std::string("false:") + out;
    return out;
  }
  // As a member, the application exists before SetUp fires its notifications and lives until the
  // test has ended.
  App app_;
};

TEST_F(TrackingTest, QueriesFollowNestedRuns) {
  struct Case {
    const char* task;
    const char* workflow;
    bool traverse, in;
  } tasks[] = {
      {"T", "W", false, true}, {"T", "w", false, true}, {"T", "V", false, false}, {"T", "V", true, true},
      {"T", "Global", true, true}, {"R", "W", true, false}, {"X", "W", true, false},
  };
  // Names match without regard to case, and the walk goes only outwards: R loaded W but runs in V,
  // so R is not in W even when traversing. An unknown task is in no workflow.
  for (const Case& c : tasks)
    EXPECT_EQ(WorkflowApp_IsTaskInWorkflow(c.task, c.workflow, c.traverse), c.in) << c.task << " " << c.workflow;
  EXPECT_TRUE(WorkflowApp_IsWorkflowInWorkflow("W", "V"));
  EXPECT_TRUE(WorkflowApp_IsWorkflowInWorkflow("W", "W"));
  EXPECT_FALSE(WorkflowApp_IsWorkflowInWorkflow("V", "W"));
  EXPECT_FALSE(WorkflowApp_IsWorkflowInWorkflow("Q", "V"));

  // The outermost workflow other than "Global".
  EXPECT_EQ(WorkflowOf("T", true), "V");
  EXPECT_EQ(WorkflowOf("T", false), "W");
  EXPECT_EQ(WorkflowOf("X", true), "false:untouched");
  Fire("Task", "Start", "R2", R"({"name": "run", "workflow": "Global"})");
  Fire("WorkflowRun", "Run", "R2", R"({"task": "R2", "workflow": "W2"})");
  Fire("Task", "Start", "T2", R"({"name": "t", "workflow": "W2"})");
  // R2 runs directly in "Global", so the walk from T2 ends at W2 itself.
  EXPECT_EQ(WorkflowOf("T2", true), "W2");

  // The workflow that the last task started in V loaded.
  char out[8];
  EXPECT_TRUE(WorkflowApp_GetRemoteWorkflow("V", out, sizeof(out)));
  EXPECT_STREQ(out, "W");
  // T is the last task started in W and has loaded nothing, so there is no workflow to report.
  EXPECT_FALSE(WorkflowApp_GetRemoteWorkflow("W", out, sizeof(out)));

  // A hidden run reports the run task that handed it over as its workflow.
  Fire("Task", "Start", "H", R"({"name": "hidden", "workflow": "R", "isRemote": true})");
  // The workflow given is the task id "R". It is resolved to V, where R runs, even without
  // traversal.
  EXPECT_TRUE(WorkflowApp_IsTaskInWorkflow("H", "V", false));
}

TEST_F(TrackingTest, AWorkflowsEndForgetsItsTasks) {
  Fire("WorkflowEvent", "Complete", "W", R"({"name": "start", "workflow": "W"})");
  // The end of the workflow drops its tasks but not the link to the run that loaded it; that link
  // goes only with the "unload" completion below.
  EXPECT_FALSE(WorkflowApp_IsTaskInWorkflow("T", "W", false));
  EXPECT_TRUE(WorkflowApp_IsWorkflowInWorkflow("W", "V"));  // still loaded
  Fire("WorkflowEvent", "Complete", "W", R"({"name": "unload", "workflow": "W"})");
  EXPECT_FALSE(WorkflowApp_IsWorkflowInWorkflow("W", "V"));
  // A remote completion also forgets the workflow's own entry.
  Fire("WorkflowEvent", "Complete", "V", R"({"name": "start", "workflow": "R", "isRemote": true})");
  EXPECT_FALSE(WorkflowApp_IsTaskInWorkflow("R", "V", false));
}

TEST_F(TrackingTest, GlobalRunTasksDoNotMakeTheApplicationBusy) {
  // R and T have ordinary names and would keep the application busy, so both are completed first,
  // leaving R0 alone.
  Fire("Task", "Complete", "R", "");
  Fire("Task", "Complete", "T", "");
  EXPECT_FALSE(WorkflowApp_IsBusy());  // R0 is a "global" run task
  Fire("Task", "Start", "G", R"({"name": "GLOBAL", "workflow": "Global"})");
  EXPECT_FALSE(WorkflowApp_IsBusy());
  // This task is in the "Global" workflow too, yet it makes the application busy: the exemption
  // hangs on the task's name, not on its workflow. A task in the other process counts as well.
  Fire("Task", "Start", "Y", R"({"name": "y", "workflow": "Global", "isRemote": true})");
  EXPECT_TRUE(WorkflowApp_IsBusy());
  Fire("Task", "Complete", "Y", R"({"isRemote": true})");
  EXPECT_FALSE(WorkflowApp_IsBusy());
}

// ===========================================================================
// Task analytics

TEST(WorkflowAppAnalyticsTest, CompletedTasksReachTheEndpointWithoutSecrets) {
  // Declared before the application, the server is destroyed after it and can still receive while
  // the application is being removed.
  testing_http::LoopbackServer server;
  App app;
  test_util::Root config;
  Dictionary_SetBooleanByPath(config, "analytics.enabled", true);
  Dictionary_SetStringByPath(config, "analytics.key", "k");
  Dictionary_SetStringByPath(config, "analytics.endPoint", server.Url("/collect").c_str());
  ASSERT_TRUE(WorkflowApp_LoadConfigFromDictionary(config));
  WorkflowApp_AddMacro("who", "world");

  // Three kinds of secret go in: an authorization header, cookies, and an item that is marked
  // private below. The macro in the address must arrive expanded.
  TestTask shown("fetch", R"({"url": "http://h/{who}", "headers": {"Authorization": "Bearer t0ken"},
                             "Cookies": "session=c00kie", "secret": "hidden"})");
  void* item = nullptr;
  Dictionary_ItemFindByKey(Task_GetDictionaryHandle(shown), "secret", nullptr, &item);
  Dictionary_ItemSetPrivate(Task_GetDictionaryHandle(shown), item, true);
  TestTask hidden("quiet", R"({"url": "x"})");
  // Here the task as a whole is private, so no event at all is expected for it, unlike the single
  // private item above.
  Task_SetPrivate(hidden, true);
  TestTask remote("far", R"({"url": "y"})");
  for (TaskStruct* task : {shown.get(), hidden.get(), remote.get()}) Task_Start(task);
  Pump();
  // The status is set before completion so that it is part of what the event reports.
  Task_SetStatusString(shown, "phase", "done");
  Task_Complete(shown, nullptr);
  Task_Complete(hidden, nullptr);
  Pump();
  // The same task reported complete by the other process.
  Fire("Task", "Complete", remote.id(), R"({"isRemote": true})");
  Pump();
  EXPECT_FALSE(WorkflowApp_IsBusy());
  // Connection errors: one report per address and port, none from the
  // other process or when the pool says not to.
  WebGet_Init();
  // The second error repeats the address and port of the first. The other two have addresses of
  // their own, so they cannot be dropped as repeats, only for "reportError" or "isRemote". The "n"
  // values tell the reports apart in the body.
  for (const char* error : {R"({"remoteIp": "10.1.2.3", "remotePort": 443, "reportError": true, "n": "first"})",
                            R"({"remoteIp": "10.1.2.3", "remotePort": 443, "reportError": true, "n": "again"})",
                            R"({"remoteIp": "10.1.2.4", "remotePort": 443, "reportError": false, "n": "quiet"})",
                            R"({"remoteIp": "10.1.2.5", "remotePort": 443, "reportError": true, "isRemote": true})"})
    Fire("WebGetConnection", "Error", "Global", error);
  WebGet_Remove();

  Analytics_Flush(true);
  // The body is read from the first request, so the test must stop here if none has arrived.
  ASSERT_TRUE(server.WaitForCount(1, std::chrono::seconds(20)));
  const std::string body = server.Requests()[0].body;
  EXPECT_EQ(std::count(body.begin(), body.end(), '{') > 0, true);
  EXPECT_TRUE(Has(body, R"("event":"Manual")")) << body;
  EXPECT_TRUE(Has(body, R"("taskName":"fetch")")) << body;
  EXPECT_TRUE(Has(body, R"("url":"http://h/world")")) << body;
  EXPECT_TRUE(Has(body, R"("phase":"done")")) << body;
  EXPECT_TRUE(Has(body, R"("successful":true)")) << body;
  EXPECT_TRUE(Has(body, R"("event":"WebGetError")")) << body;
  EXPECT_TRUE(Has(body, R"("n":"first")")) << body;
  // Each word marks one thing that must not get out. "quiet" stands for two: the private task and
  // the error not to be reported.
  for (const char* absent : {"t0ken", "c00kie", "hidden", "quiet", "far", "again", "10.1.2.5"})
    EXPECT_FALSE(Has(body, absent)) << absent;
  size_t events = 0;
  for (size_t at = body.find("\"taskName\""); at != std::string::npos; at = body.find("\"taskName\"", at + 1)) ++events;
  // Three tasks were started, but only one task event may exist, which the search for absent words
  // alone would not prove.
  EXPECT_EQ(events, 1u);
}

}  // namespace
