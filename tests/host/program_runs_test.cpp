// The built program in the run kinds that need no display: crash-report
// runs against a scripted loopback collector, --elevated without rights, the
// exit code of a self-update run and its level in the log, and restarts,
// plain and through the elevation command.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>
#include <sstream>
#include <string>
#include <vector>

#include "tests/core/test_util.h"
#include "tests/core/web_rig.h"
#include "tests/host/program_run.h"

namespace {

namespace fs = std::filesystem;
using program_run::Contains;
using program_run::Home;
using program_run::LinesWith;
using program_run::ProgramRun;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr double kRunLimit = 60;

// The skin's localisation: message boxes and the progress window show these.
constexpr const char* kLocale = R"({
  "Host": "Fixture Launcher",
  "Host_ElevationFail": "Fixture needs administrator rights",
  "Host_SelfUpdating": "Fixture is updating",
  "Crash_Title": "Fixture crashed",
  "Crash_Message": "Send the fixture's crash report?"
})";

// A directory skin: app.json with a content domain and what the case adds.
void WriteSkin(const Home& home, const std::string& appExtra = "") {
  home.SkinFile("app.json", R"({"name": "Program Fixture", "edge": {"contentDomain": "fixture.invalid"})" +
                                (appExtra.empty() ? "" : ", " + appExtra) + "}");
  home.SkinFile("locale/en.json", kLocale);
}

program_run::Options AsNobody() {
  program_run::Options options;
  options.user = "nobody";
  options.group = "nogroup";
  return options;
}

std::string SkinSwitch(const Home& home) { return "--skin=" + home.Skin(); }

const std::string kCollector = test_paths::SourceDir() + "/tests/host/analytics_collector.py";

// Runs the collector script's reader; its output.
std::string CollectorSays(const std::string& command, const std::string& path) {
  std::string out;
  test_util::RunCommand(std::string(test_util::kPython) + " " + kCollector + " " + command + " '" + path + "'", &out);
  return out;
}

// The collector: a python3 loopback server that records what it is sent.
class Collector {
 public:
  Collector() {
    child_.Start({test_util::kPython, kCollector, "serve", dir_.Path("record")}, dir_.Path("out"));
    program_run::WaitFor([&] { return Contains(child_.Output(), "\n"); }, 30);
    port_ = std::atoi(child_.Output().c_str());
  }
  int port() const { return port_; }
  std::string Endpoint() const { return "http://127.0.0.1:" + std::to_string(port_) + "/track/"; }
  std::string Record() const { return test_util::ReadFile(dir_.Path("record")); }
  // The names of the events received, in order.
  std::vector<std::string> Events() const {
    std::vector<std::string> names;
    if (!fs::exists(dir_.Path("record"))) return names;
    std::istringstream in(CollectorSays("events", dir_.Path("record")));
    for (std::string name; std::getline(in, name);) names.push_back(name);
    return names;
  }
  std::string Minidumps() const { return CollectorSays("minidumps", dir_.Path("record")); }

 private:
  test_util::TempDir dir_{"kl_collector"};
  web_rig::Child child_;
  int port_ = 0;
};

// ---------------------------------------------------------------------------
// Crash-report runs

constexpr const char* kDumpId = "0f8e2c4a-7b1d-4e6f-9a3c-5d2b8e1f4a70";

class CrashReportRunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(home_.ok());
    ASSERT_GT(collector_.port(), 0);
    WriteSkin(home_, R"("analytics": {"enabled": true, "key": "crash-key", "endPoint": ")" + collector_.Endpoint() +
                         R"("})");
    WriteDump();
  }

  // A crash as the dump writer leaves it: a private folder, 0600 files.
  void WriteDump() {
    fs::create_directories(home_.CrashFolder());
    chmod(home_.CrashFolder().c_str(), 0700);
    dump_ = test_util::PseudoRandomBytes(3000, 44);
    test_util::WriteFile(Dump(".dmp"), dump_);
    const std::string base64 = CollectorSays("base64", Dump(".dmp"));
    test_util::WriteFile(Dump(".json"), R"([
  {"event": "QueuedBeforeCrash", "n": 1},
  {"event": "CrashDump", "format": "Native", "appVersion": "7.2.207", "minidump": ")" +
                                           base64 + R"("}
])");
    for (const char* ext : {".dmp", ".json"}) chmod(Dump(ext).c_str(), 0600);
  }

  std::string Dump(const char* ext) const { return home_.CrashFolder() + "/" + kDumpId + ext; }

  Home home_;
  Collector collector_;
  std::string dump_;
};

TEST_F(CrashReportRunTest, AutoSendPostsTheReportAndDeletesTheDump) {
  ProgramRun run(home_, {"--crashreport", std::string("--crashid=") + kDumpId, "--crashautosend", SkinSwitch(home_)});
  ASSERT_EQ(run.Wait(kRunLimit), 0) << run.Output() << home_.ReadLog();
  const std::string log = home_.ReadLog();
  EXPECT_THAT(log, HasSubstr("INFO - Sending crash dump to server")) << log;
  EXPECT_FALSE(fs::exists(Dump(".dmp")));
  EXPECT_FALSE(fs::exists(Dump(".json")));
  const std::vector<std::string> sent = collector_.Events();
  EXPECT_EQ(std::count(sent.begin(), sent.end(), "QueuedBeforeCrash"), 1) << collector_.Record();
  EXPECT_EQ(std::count(sent.begin(), sent.end(), "CrashDump"), 1) << collector_.Record();
  // The key went with it, and python decodes the minidump to the dump's bytes.
  const std::string record = collector_.Record();
  EXPECT_THAT(record, HasSubstr(R"("key": "crash-key")"));
  EXPECT_EQ(collector_.Minidumps(), test_util::Hex(dump_) + "\n");
}

// Without --crashautosend the user is asked; on the console (no display) the
// Yes/No box answers No, so the dump is deleted unsent. Without an id, or
// with an id outside the dump-id form, nothing is touched.
TEST_F(CrashReportRunTest, AskedDeclinedMissingAndRefusedIds) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::vector<std::string> logged;
    bool deleted;
  };
  const std::vector<Case> cases = {
      {"asked",
       {"--crashreport", std::string("--crashid=") + kDumpId, "--cmdline"},
       {"Fixture crashed: Send the fixture's crash report?", std::string(kDumpId) + ".dmp]",
        std::string(kDumpId) + ".json]"},
       true},
      // Without a display the boxes answer on the console even unasked.
      {"asked without --cmdline",
       {"--crashreport", std::string("--crashid=") + kDumpId},
       {"Fixture crashed: Send the fixture's crash report?", std::string(kDumpId) + ".dmp]"},
       true},
      {"no id", {"--crashreport", "--cmdline"}, {"ERROR - Crash report id not specified"}, false},
      {"outside the id form",
       {"--crashreport", "--crashid=../crashdumps/" + std::string(kDumpId), "--crashautosend", "--cmdline"},
       {"Crash dump id refused"},
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteDump();
    std::vector<std::string> args = c.args;
    args.push_back(SkinSwitch(home_));
    ProgramRun run(home_, args, {}, c.name);
    ASSERT_EQ(run.Wait(kRunLimit), 0) << run.Output() << home_.ReadLog();
    const std::string log = home_.ReadLog();
    for (const std::string& text : c.logged) EXPECT_THAT(log, HasSubstr(text)) << log;
    EXPECT_THAT(log, Not(HasSubstr("Sending crash dump to server")));
    EXPECT_EQ(fs::exists(Dump(".dmp")), !c.deleted);
    EXPECT_EQ(fs::exists(Dump(".json")), !c.deleted);
    EXPECT_TRUE(collector_.Events().empty()) << collector_.Record();
  }
}

// A run that crashes (SIGSEGV from outside) reports what its analytics
// queue held at the crash: a task's event queued long after the handler
// started reaches the collector through the crash reporter, once.
TEST(CrashRunTest, ACrashReportsTheEventsQueuedUpToTheCrash) {
  Home home;
  ASSERT_TRUE(home.ok());
  Collector collector;
  ASSERT_GT(collector.port(), 0);
  // Nothing is sent before the crash: the report alone carries the events.
  WriteSkin(home, R"("analytics": {"enabled": true, "key": "crash-key", "sendInterval": 3600, "endPoint": ")" +
                      collector.Endpoint() + R"("})");
  home.SkinFile("selfupdate.yaml", "apply: {type: Queue, actions: [marker, hold]}\n"
                                   "marker: {type: Log, message: 'queued after the handler started'}\n"
                                   "hold: {type: Launch, path: /bin/sh, waitForExit: true, arguments: ['-c', "
                                   "'sleep 120']}\n");
  // Under the address sanitizer the fault must reach the program's handler.
  home.SetEnv("ASAN_OPTIONS", "handle_segv=0:handle_sigbus=0:handle_sigfpe=0:handle_sigill=0:detect_leaks=0");
  ProgramRun run(home, {"--wfselfupdate", "--crashautosend", SkinSwitch(home)});
  ASSERT_TRUE(program_run::WaitFor([&] { return Contains(home.ReadLog(), "Running subtask hold"); }, kRunLimit))
      << run.Output() << home.ReadLog();
  // The report is brought up to date at most once a second.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  run.Signal(SIGSEGV);
  ASSERT_EQ(run.Wait(kRunLimit), -SIGSEGV) << run.Output() << home.ReadLog();
  std::vector<std::string> sent;
  ASSERT_TRUE(program_run::WaitFor([&] {
    sent = collector.Events();
    return std::count(sent.begin(), sent.end(), "CrashDump") > 0;
  }, kRunLimit)) << home.ReadLog();
  const std::string record = collector.Record();
  EXPECT_EQ(std::count(sent.begin(), sent.end(), "CrashDump"), 1) << record;
  EXPECT_EQ(std::count(sent.begin(), sent.end(), "Log"), 1) << record;
  EXPECT_THAT(record, HasSubstr("\"taskName\": \"marker\"")) << record;
}

// ---------------------------------------------------------------------------
// Starts that cannot go on: exit code 1, the log's lines with a detail line
// after them, and one line on standard error with the path and the reason.

// A skin store container whose tag does not verify: D 64 (2 bytes of key
// material), a 4-byte salt, a 12-byte nonce, 16 bytes of ciphertext.
std::string UndecipherableContainer() {
  const auto be32 = [](uint32_t v) {
    return std::string{static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
                       static_cast<char>(v)};
  };
  return "QVXSS1" + be32(64) + be32(4) + "salt" + be32(12) + std::string(12, 'n') + be32(16) + "km" +
         std::string(16, 'c') + std::string(16, 't');
}

TEST(FailedStartTest, ASkinThatDoesNotAttachOrAConfigThatDoesNotParse) {
  struct Case {
    const char* name;
    std::function<std::string(const Home&)> skin;  // the --skin value; "" for none
    std::string logged;                             // the Part's line
    std::string reason;                             // the detail, after the path
  };
  const Case cases[] = {
      {"no skin anywhere", [](const Home&) { return std::string(); }, "ERROR - Failed to load the embedded skin resources",
       ": not a directory and no skin store container in the file"},
      {"--skin missing", [](const Home& h) { return h.Path("nothing-here"); },
       "ERROR - Failed to load the embedded skin resources", "nothing-here: missing"},
      {"--skin a plain file", [](const Home& h) {
         test_util::WriteFile(h.Path("plain.zip"), "PK\x03\x04 not a container");
         return h.Path("plain.zip");
       }, "ERROR - Failed to load the embedded skin resources",
       "plain.zip: not a directory and no skin store container in the file"},
      {"--skin a container that does not decipher", [](const Home& h) {
         test_util::WriteFile(h.Path("skin.bin"), "header " + UndecipherableContainer());
         return h.Path("skin.bin");
       }, "ERROR - Failed to load the embedded skin resources", "skin.bin: the skin store container does not decipher"},
      {"app.json not JSON", [](const Home& h) {
         h.SkinFile("app.json", "{\"name\": \"Broken\",");
         return h.Skin();
       }, "ERROR - Unable to parse app config (app.json)", "/app.json: not valid JSON"},
      {"app.yaml not YAML", [](const Home& h) {
         h.SkinFile("app.yaml", "name: [unclosed\n");
         return h.Skin();
       }, "ERROR - Unable to parse app config (app.yaml)", "/app.yaml: not valid YAML"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Home home;
    ASSERT_TRUE(home.ok());
    const std::string skin = c.skin(home);
    ProgramRun run(home, skin.empty() ? std::vector<std::string>{} : std::vector<std::string>{"--skin=" + skin});
    ASSERT_EQ(run.Wait(kRunLimit), 1) << run.Output() << home.ReadLog();
    const std::string log = home.ReadLog();
    EXPECT_THAT(log, HasSubstr(c.logged)) << log;
    EXPECT_THAT(log, HasSubstr(c.reason)) << log;
    EXPECT_THAT(log, HasSubstr("ERROR - Exit Code - 1")) << log;
    // One line for the terminal: what failed, where, why, and the log.
    const std::vector<std::string> told = LinesWith(run.Output(), "kethralauncher: Unable to ");
    ASSERT_EQ(told.size(), 1u) << run.Output();
    EXPECT_THAT(told[0], HasSubstr(c.reason));
    EXPECT_THAT(told[0], HasSubstr("(log: " + home.Log() + ")"));
  }
}

// A skin beside the program comes first and --skin is not used: the log
// says so. Without a display that start then ends where the browser would
// start, and says that on the terminal too.
TEST(FailedStartTest, ABundledSkinWinsOverTheSwitchAndNoDisplayIsTold) {
  Home home;
  ASSERT_TRUE(home.ok());
  WriteSkin(home);
  test_util::TempDir install("kl_bundled");
  const std::string program = install.Path("kethralauncher");
  fs::copy_file(program_run::Program(), program);
  const std::string bundled = install.Path("resources/app.bundle");
  fs::create_directories(bundled);
  test_util::WriteFile(bundled + "/app.json",
                       R"({"name": "Bundled Fixture )" + std::to_string(getpid()) + R"(", "allowMultipleInstances": true})");
  program_run::Options options;
  options.program = program;
  ProgramRun run(home, {SkinSwitch(home)}, options);
  ASSERT_EQ(run.Wait(kRunLimit), 1) << run.Output() << home.ReadLog();
  const std::string log = home.ReadLog();
  EXPECT_THAT(log, HasSubstr("INFO - Switch " + SkinSwitch(home) + " not used: the skin beside the program comes "
                             "first (" + bundled + ")")) << log;
  EXPECT_THAT(log, HasSubstr("ERROR - WebBrowser - No display to show pages on")) << log;
  const std::vector<std::string> told = LinesWith(run.Output(), "kethralauncher: ");
  ASSERT_EQ(told.size(), 1u) << run.Output();
  EXPECT_THAT(told[0], HasSubstr("No display to show pages on"));
}

// ---------------------------------------------------------------------------
// --elevated without rights

TEST(ElevatedRunTest, UnelevatedFailsWithItsBox) {
  const passwd* nobody = getpwnam("nobody");
  if (geteuid() != 0 || !nobody) GTEST_SKIP() << "needs root to run the case as the user nobody";
  Home home(nobody->pw_uid, nobody->pw_gid);
  ASSERT_TRUE(home.ok());
  WriteSkin(home);
  ProgramRun run(home, {"--elevated", "--cmdline", SkinSwitch(home)}, AsNobody());
  ASSERT_TRUE(run.Wait(kRunLimit).has_value()) << run.Output();
  const std::string log = home.ReadLog();
  EXPECT_THAT(log, HasSubstr("ERROR - Failed to restart this application with elevated privileges")) << log;
  EXPECT_THAT(log, HasSubstr("Fixture Launcher: Fixture needs administrator rights")) << log;
  // It stopped there: no crash handler, no window, no second try.
  EXPECT_THAT(log, Not(HasSubstr("Crash reporting enabled")));
  EXPECT_THAT(log, Not(HasSubstr("Restart as")));
}

// ---------------------------------------------------------------------------
// Self-update runs without a display: the workflow's exit code, its level,
// and restarts.

// A self-update skin whose "selfupdate.yaml" runs the given tasks.
void WriteSelfUpdateSkin(const Home& home, const std::string& workflow) {
  WriteSkin(home);
  home.SkinFile("selfupdate.yaml", workflow);
}

TEST(SelfUpdateRunTest, ExitsWithTheWorkflowsCodeAtItsLevel) {
  struct Case {
    int code;
    const char* level;
  };
  for (const Case& c : {Case{0, "INFO"}, Case{5, "ERROR"}, Case{1, "ERROR"}}) {
    SCOPED_TRACE(c.code);
    Home home;
    ASSERT_TRUE(home.ok());
    WriteSelfUpdateSkin(home, "apply: {type: Queue, actions: [say, end]}\n"
                              "say: {type: Log, message: self-update from the skin}\n"
                              "end: {type: End, exitCode: " +
                                  std::to_string(c.code) + "}\n");
    ProgramRun run(home, {"--wfselfupdate", SkinSwitch(home)});
    ASSERT_EQ(run.Wait(kRunLimit), c.code) << run.Output() << home.ReadLog();
    const std::string log = home.ReadLog();
    EXPECT_THAT(log, HasSubstr("INFO - Applying self-update"));
    EXPECT_THAT(log, HasSubstr("self-update from the skin")) << log;
    const auto lines = LinesWith(log, "Exit Code - ");
    ASSERT_EQ(lines.size(), 1u) << log;
    EXPECT_THAT(lines[0], HasSubstr(std::string(c.level) + " - Exit Code - " + std::to_string(c.code)));
  }
}

// A workflow named by "selfUpdateWorkflow" is the one run; one the skin
// cannot serve is refused, and the run ends with a failure.
TEST(SelfUpdateRunTest, NamedWorkflowAndOneTheSkinCannotServe) {
  {
    Home home;
    ASSERT_TRUE(home.ok());
    WriteSkin(home, R"("selfUpdateWorkflow": "flows/other.yaml")");
    home.SkinFile("selfupdate.yaml", "apply: {type: End, exitCode: 9}\n");
    home.SkinFile("flows/other.yaml", "apply: {type: End, exitCode: 4}\n");
    ProgramRun run(home, {"--wfselfupdate", SkinSwitch(home)});
    EXPECT_EQ(run.Wait(kRunLimit), 4) << home.ReadLog();
  }
  {
    Home home;
    ASSERT_TRUE(home.ok());
    WriteSkin(home, R"("selfUpdateWorkflow": "missing.yaml")");
    ProgramRun run(home, {"--wfselfupdate", SkinSwitch(home)});
    // Nothing runs: the run must not wait for a workflow that never starts,
    // nor report success.
    EXPECT_EQ(run.Wait(kRunLimit), 1) << home.ReadLog();
    EXPECT_THAT(home.ReadLog(), HasSubstr("Cannot add workflow with url")) << home.ReadLog();
  }
}

// The workflow asks for a restart; the recorder stands for the program.
class RestartRunTest : public ::testing::Test {
 protected:
  // A restart program that writes its arguments, one a line, and exits.
  static std::string Recorder(const Home& home) {
    const std::string script = home.Path("home") + "/restart.sh";
    test_util::WriteFile(script, "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"$0.args\"\n");
    chmod(script.c_str(), 0755);
    return script;
  }
  static std::string ShutdownWorkflow(const std::string& recorder, bool elevated, const std::string& arguments) {
    return "apply: {type: Shutdown, force: true, restart: true, restartElevated: " +
           std::string(elevated ? "true" : "false") + ", restartPath: '" + recorder + "', restartArguments: '" +
           arguments + "', exitCode: 0}\n";
  }
  static std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
};

TEST_F(RestartRunTest, ElevatedRestartAddsElevatedOnce) {
  if (geteuid() != 0) GTEST_SKIP() << "as root an elevated restart needs no prompt";
  struct Case {
    const char* arguments;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {"--x=1", {"--x=1", "--elevated"}},
      {"--elevated --x=1", {"--elevated", "--x=1"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arguments);
    Home home;
    ASSERT_TRUE(home.ok());
    const std::string recorder = Recorder(home);
    WriteSelfUpdateSkin(home, ShutdownWorkflow(recorder, true, c.arguments));
    ProgramRun run(home, {"--wfselfupdate", SkinSwitch(home)});
    ASSERT_TRUE(run.Wait(kRunLimit).has_value()) << home.ReadLog();
    ASSERT_TRUE(program_run::WaitFor([&] { return fs::exists(recorder + ".args"); }, 30)) << home.ReadLog();
    const std::string log = home.ReadLog();
    EXPECT_THAT(log, HasSubstr("INFO - Restart as elevated")) << log;
    EXPECT_THAT(log, HasSubstr("Restart executable - " + recorder));
    EXPECT_EQ(Lines(test_util::ReadFile(recorder + ".args")), c.expected);
  }
}

// Not elevated, an elevated restart goes through the elevation command: a
// stand-in "pkexec" first on the path records what it is given.
TEST_F(RestartRunTest, UnelevatedRestartGoesThroughTheElevationCommand) {
  const passwd* nobody = getpwnam("nobody");
  if (geteuid() != 0 || !nobody) GTEST_SKIP() << "needs root to run the case as the user nobody";
  Home home(nobody->pw_uid, nobody->pw_gid);
  ASSERT_TRUE(home.ok());
  const std::string recorder = Recorder(home);
  const std::string bin = home.Path("home") + "/bin";
  fs::create_directories(bin);
  test_util::WriteFile(bin + "/pkexec", "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"" + home.Path("home") +
                                            "/pkexec.args\"\n");
  chmod(bin.c_str(), 0755);
  chmod((bin + "/pkexec").c_str(), 0755);
  for (const std::string& path : {recorder, bin, bin + "/pkexec"})
    ASSERT_EQ(chown(path.c_str(), nobody->pw_uid, nobody->pw_gid), 0);
  home.SetEnv("PATH", bin + ":/usr/bin:/bin");
  WriteSelfUpdateSkin(home, ShutdownWorkflow(recorder, true, "--x=1"));
  ProgramRun run(home, {"--wfselfupdate", SkinSwitch(home)}, AsNobody());
  ASSERT_TRUE(run.Wait(kRunLimit).has_value()) << home.ReadLog();
  const std::string args = home.Path("home") + "/pkexec.args";
  ASSERT_TRUE(program_run::WaitFor([&] { return fs::exists(args); }, 30)) << home.ReadLog();
  EXPECT_EQ(Lines(test_util::ReadFile(args)), (std::vector<std::string>{recorder, "--x=1", "--elevated"}));
  EXPECT_THAT(home.ReadLog(), HasSubstr("INFO - Restart as elevated"));
  // The program itself was never started without the elevation command.
  EXPECT_FALSE(fs::exists(recorder + ".args"));
}

TEST_F(RestartRunTest, PlainRestartRunsAsInvoker) {
  Home home;
  ASSERT_TRUE(home.ok());
  const std::string recorder = Recorder(home);
  WriteSelfUpdateSkin(home, ShutdownWorkflow(recorder, false, "--x=\"two words\""));
  ProgramRun run(home, {"--wfselfupdate", SkinSwitch(home)});
  ASSERT_TRUE(run.Wait(kRunLimit).has_value()) << home.ReadLog();
  ASSERT_TRUE(program_run::WaitFor([&] { return fs::exists(recorder + ".args"); }, 30)) << home.ReadLog();
  EXPECT_THAT(home.ReadLog(), HasSubstr("INFO - Restart as invoker"));
  // A quoted value stays one argument; the quotes are kept for the
  // program's own command-line reader, as on every relaunch.
  EXPECT_EQ(Lines(test_util::ReadFile(recorder + ".args")), (std::vector<std::string>{"--x=\"two words\""}));
}

// A run that Chromium started for one of its children becomes the engine's
// child: the engine program gets the arguments, and its exit code is the
// run's.
TEST(EngineChildRunTest, BecomesTheEngineProgram) {
  Home home;
  ASSERT_TRUE(home.ok());
  const std::string folder = home.Path("engine");
  std::filesystem::create_directories(folder);
  const std::string record = home.Path("out") + "/engine.args";
  test_util::WriteFile(folder + "/chromium", "#!/bin/sh\nfor a in \"$0\" \"$@\"; do echo \"$a\"; done > '" + record +
                                                 "'\nexit 5\n");
  std::filesystem::permissions(folder + "/chromium", std::filesystem::perms::owner_all);
  home.SetEnv("KL_ENGINE_FOLDER", folder);
  {
    ProgramRun run(home, {"--type=renderer", "--no-sandbox", "--renderer-client-id=7"}, {}, "child");
    ASSERT_EQ(run.Wait(kRunLimit), 5) << run.Output() << home.ReadLog();
    const std::string args = test_util::ReadFile(record);
    EXPECT_EQ(args.substr(0, args.find('\n')), folder + "/chromium");
    for (const char* a : {"\n--debug\n", "\n--type=renderer\n", "\n--no-sandbox\n", "\n--renderer-client-id=7\n"})
      EXPECT_THAT(args, HasSubstr(a));
  }
  // Without the engine the child fails.
  home.SetEnv("KL_ENGINE_FOLDER", home.Path("none"));
  ProgramRun run(home, {"--type=renderer", "--no-sandbox"}, {}, "missing");
  ASSERT_EQ(run.Wait(kRunLimit), 1) << run.Output() << home.ReadLog();
}

}  // namespace
