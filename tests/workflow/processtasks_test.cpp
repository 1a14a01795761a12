// The process task types run from workflow documents against children of
// the test: closing one that quits and one that ignores the request,
// finding them by id and by path, listing them against ps, and opening a
// document through a stand-in for the desktop's opener.

#include "workflow/processtasks.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "core/platform_process.h"
#include "core/shell.h"
#include "core/str.h"
#include "tests/test_paths.h"
#include "tests/workflow/workflow_test_util.h"

namespace {

using workflow_test::Errors;
using workflow_test::Holds;
using workflow_test::Notifications;
using workflow_test::RunToEnd;
using workflow_test::TestWorkflow;

// Starts helper processes as children of the test, runs process tasks on them from small workflow
// documents, and judges the tasks by their logged outcomes, statuses and errors. Doc builds the
// documents, and Child owns a process until its wait status has been read. Because the children
// belong to this test, their wait status tells which signal ended them. The opener test replaces
// PATH for the whole process and has to put it back.
const auto* const g_environment = ::testing::AddGlobalTestEnvironment(new test_util::CentreEnvironment);
namespace fs = std::filesystem;

// Task "t" and a task per outcome name, logging "ran <name>" ("each" is
// named by the body itself).
std::string Doc(const std::string& body, const std::vector<std::string>& outcomes) {
  // The body brings its own two-space indentation and no final newline. Doc("  type: X",
  // {"closed"}) gives task t with the members "type: X" and "closed: closed", then a task closed
  // that logs "ran closed".
  std::string doc = "t:\n" + body + "\n";
  // These members belong to t, so they must be written before the next top-level name starts.
  for (const std::string& name : outcomes)
    if (name != "each") doc += "  " + name + ": " + name + "\n";
  // "each" does get its task here; just the reference to it was left out above, since the body's
  // forEach names it.
  for (const std::string& name : outcomes) doc += name + ":\n  type: Log\n  message: ran " + name + "\n";
  return doc;
}

// A child of this test running the helper (or a copy of it) in a mode.
class Child {
 public:
  // With waitReady the constructor returns after the child has written to its stdout. A child
  // meant to ignore the close request needs this, as the request could otherwise arrive before it
  // is ready to ignore it.
  Child(const std::string& program, std::vector<std::string> args, bool waitReady = false) {
    args.insert(args.begin(), program);
    int ready[2] = {-1, -1};
    PlatformSpawnOptions options;
    if (waitReady) {
      // Close-on-exec keeps the pipe's own descriptors out of the started program, so that it
      // holds no stray copy of either end.
      EXPECT_EQ(pipe2(ready, O_CLOEXEC), 0);
      options.stdoutFd = ready[1];
    }
    EXPECT_TRUE(Platform_Spawn(args, options, &pid_));
    if (waitReady) {
      // Must come before the read: while this process holds a write end, a child that died early
      // would leave the read waiting forever instead of giving end of file.
      close(ready[1]);
      char line[6] = {};
      EXPECT_EQ(read(ready[0], line, 6), 6);
      close(ready[0]);
    }
  }
  // Kills and reaps a child that a test has not reaped, so neither a process nor a zombie stays
  // behind. After Reap the id may belong to another process, so no signal is sent then; an id of 0
  // would signal the test's whole process group.
  ~Child() {
    if (pid_ > 0 && !reaped_) {
      kill(pid_, SIGKILL);
      Reap();
    }
  }
  // Two copies would both kill and reap the same process.
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  int pid() const { return pid_; }
  // The wait status once it has ended.
  int Reap() {
    int status = 0;
    // A signal handled by the test can interrupt the wait, which is then repeated. Call Reap once
    // per child: a second call finds nothing to wait for and returns 0, which reads as a normal
    // exit.
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    reaped_ = true;
    return status;
  }

 private:
  int pid_ = 0;
  bool reaped_ = false;
};

std::string Helper() { return KL_TASK_CHILD; }

// An id no process has now: a child that has ended and been reaped.
int GonePid() {
  Child gone(Helper(), {"exit"});
  // Reaping is what frees the id; until then the ended child is a zombie and its id still exists.
  gone.Reap();
  return gone.pid();
}

TEST(ProcessTaskTest, CloseAsksThenKillsAtTheDeadline) {
  const std::vector<std::string> outcomes = {"closed", "notClosed"};
  {
    // Ignores the request: killed once the wait (0.2 becomes 1 s) is over.
    Child stubborn(Helper(), {"ignoreterm"}, true);
    // The wait of 0.2 is raised to one second, as the logged "1.00" and the lower bound on the
    // measured time both confirm.
    TestWorkflow w(Doc("  type: ProcessClose\n  processId: " + std::to_string(stubborn.pid()) +
                           "\n  waitForClose: 0.2\n  exitCode: 3",
                       outcomes));
    const auto start = std::chrono::steady_clock::now();
    const std::string result = RunToEnd(w, "t", 30);
    const double waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_TRUE(Holds(result, "\"successful\":true")) << result;
    EXPECT_TRUE(w.Logged("ran closed"));
    EXPECT_GE(waited, 1.0);
    EXPECT_TRUE(w.Logged("Waiting 1.00 seconds for PID closed - " + std::to_string(stubborn.pid())));
    EXPECT_TRUE(w.Logged("Terminating process - " + std::to_string(stubborn.pid())));
    EXPECT_TRUE(w.Logged("Exit code 3 cannot be given to a killed process here; ignored"));
    // The killed child stays a zombie until this call, so its status is still there to read.
    // SIGKILL shows that the request alone did not end it.
    const int status = stubborn.Reap();
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
  }
  {
    // Quits when asked: closed without a kill. "processId" wins over "id".
    Child willing(Helper(), {"sleep"});
    // The gone id under "id" shows which member is used: had it won, the outcome would be
    // notClosed.
    TestWorkflow w(Doc("  type: ProgramClose\n  processId: " + std::to_string(willing.pid()) + "\n  id: " +
                           std::to_string(GonePid()) + "\n  waitForClose: 20",
                       outcomes));
    EXPECT_TRUE(Holds(RunToEnd(w, "t", 30), "\"successful\":true"));
    EXPECT_TRUE(w.Logged("ran closed"));
    EXPECT_FALSE(w.Logged("Terminating process - " + std::to_string(willing.pid())));
    // The task has already ended by now with the child still unreaped, so it must count a zombie
    // as closed. SIGTERM in the status shows how the task asks, and that no kill was needed.
    const int status = willing.Reap();
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM);
  }
  {
    // No wait: killed at once.
    Child child(Helper(), {"sleep"});
    // Without waitForClose no request is sent first: a child in this mode would have ended by
    // SIGTERM, as the one above did.
    TestWorkflow w(Doc("  type: ProcessClose\n  id: " + std::to_string(child.pid()), outcomes));
    RunToEnd(w, "t");
    EXPECT_TRUE(w.Logged("ran closed"));
    const int status = child.Reap();
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
  }
  // Nothing to close: "notClosed", not an error, with and without a wait.
  for (const char* wait : {"0", "2"}) {
    TestWorkflow w(Doc("  type: ProcessClose\n  id: " + std::to_string(GonePid()) + "\n  waitForClose: " + wait,
                       outcomes));
    EXPECT_EQ(Errors(RunToEnd(w, "t")), R"("errors":[])");
    EXPECT_TRUE(w.Logged("ran notClosed"));
  }
}

// A missing id and one that is no number are different errors, and in both cases the task fails
// without running either outcome, since it learned nothing about a process.
TEST(ProcessTaskTest, CloseRefusesWhatIsNoId) {
  struct Case {
    const char* body;
    const char* errors;
    const char* line;
  } cases[] = {
      {"  type: ProcessClose\n  waitForClose: 1", R"("errors":["Task_Error_MissingArg"])",
       "\"processId\" argument not defined"},
      {"  type: ProcessClose\n  processId: abc\n  waitForClose: 1", R"("errors":["Task_Error_InvalidArg"])",
       "Unable to evaluate process id"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    TestWorkflow w(Doc(c.body, {"closed", "notClosed"}));
    EXPECT_EQ(Errors(RunToEnd(w, "t")), c.errors);
    EXPECT_TRUE(w.Logged(c.line));
    EXPECT_FALSE(w.Logged("ran closed") || w.Logged("ran notClosed"));
  }
}

TEST(ProcessTaskTest, IsOpenByIdAndByPath) {
  test_util::TempDir dir;
  // The random part keeps the search by name from matching other processes. The leading letter
  // makes sure the upper-case variant really differs from the file's name.
  const std::string name = "c" + StringLower(String_Guid()).substr(0, 10);
  const std::string copy = dir.path() + "/" + name;
  fs::copy_file(Helper(), copy);
  fs::permissions(copy, fs::perms::owner_all);
  Child child(copy, {"sleep"});
  const std::string pid = std::to_string(child.pid());
  // The bare name in capitals must match in spite of its case. An id or a path that matches
  // nothing is an outcome, notRunning, and not an error.
  struct Case {
    std::string body;
    const char* ran;
  } cases[] = {
      {"  type: ProcessIsOpen\n  id: " + pid, "running"},
      {"  type: ProgramIsOpen\n  path: " + copy, "running"},
      {"  type: ProcessIsOpen\n  path: " + StringUpper(std::string(name)), "running"},
      {"  type: ProcessIsOpen\n  id: " + std::to_string(GonePid()), "notRunning"},
      {"  type: ProcessIsOpen\n  path: " + dir.path() + "/none", "notRunning"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    Notifications n({"Task"});
    TestWorkflow w(Doc(c.body, {"running", "notRunning"}));
    EXPECT_EQ(Errors(RunToEnd(w, "t")), R"("errors":[])");
    EXPECT_TRUE(w.Logged(std::string("ran ") + c.ran));
    const bool running = std::string(c.ran) == "running";
    std::string statuses;
    for (const std::string& info : n.Infos("Task", "Status")) statuses += info;
    // A process that was found is reported with the same number under both names; when none is
    // found this status must be absent.
    EXPECT_EQ(Holds(statuses, "{\"processId\":" + pid + ",\"id\":" + pid + "}"), running) << statuses;
  }
  TestWorkflow missing(Doc("  type: ProcessIsOpen", {"running", "notRunning"}));
  EXPECT_EQ(Errors(RunToEnd(missing, "t")), R"("errors":["Task_Error_MissingArg"])");
  EXPECT_TRUE(missing.Logged("path/id argument not defined"));
}

// ps's view: pid, parent pid and command name of every process.
struct PsEntry {
  int pid;
  int ppid;
  std::string comm;
};

std::vector<PsEntry> Ps() {
  std::vector<PsEntry> entries;
  // The "=" after each column name gives it an empty heading, so ps prints no header line.
  FILE* out = popen("ps -e -o pid=,ppid=,comm=", "r");
  // An empty list is not told apart from a failure here; the caller's retry loop and its assertion
  // deal with both.
  if (!out) return entries;
  char line[512];
  while (std::fgets(line, sizeof(line), out)) {
    std::istringstream in(line);
    PsEntry e;
    // The name is read up to its first space, which is enough for the names compared here. A line
    // without two leading numbers and a name is dropped.
    if (in >> e.pid >> e.ppid >> e.comm) entries.push_back(e);
  }
  pclose(out);
  return entries;
}

// The ids each "forEach" of the list was run for, from the task's statuses.
std::set<int> Listed(const Notifications& n, std::string* sample = nullptr) {
  std::set<int> ids;
  for (const std::string& info : n.Infos("Task", "Status")) {
    // Other statuses of the task carry no parent id and do not stand for a listed process.
    if (!Holds(info, "\"processParentId\"")) continue;
    // The opening quote is part of the search, so "processId" and "parentId" cannot match. The
    // text found is five characters long, and atoi stops after the digits: "id":42, gives 42.
    const size_t at = info.find("\"id\":");
    ids.insert(std::atoi(info.c_str() + at + 5));
    // Ends up holding the last listed status.
    if (sample) *sample = info;
  }
  return ids;
}

TEST(ProcessTaskTest, ListAgreesWithPs) {
  if (access("/usr/bin/ps", X_OK) != 0 && access("/bin/ps", X_OK) != 0) GTEST_SKIP() << "ps is not installed";
  test_util::TempDir dir;
  // A name of its own (ps shows 15 characters of it), so that other tests'
  // children never match.
  const std::string name = "c" + StringLower(String_Guid()).substr(0, 12);
  const std::string copy = dir.path() + "/" + name;
  fs::copy_file(Helper(), copy);
  fs::permissions(copy, fs::perms::owner_all);
  Child one(copy, {"sleep"});
  Child two(copy, {"sleep"});
  // Each child has execed the copy once ps names it.
  std::set<int> byName;
  std::set<int> ourChildren;
  // Tries for about five seconds, 500 times 10 ms, plus the time ps itself takes.
  for (int attempt = 0; attempt < 500; ++attempt) {
    // Both sets come from the same pass of ps; leftovers from an earlier pass could name children
    // that have ended since.
    byName.clear();
    ourChildren.clear();
    for (const PsEntry& e : Ps()) {
      if (e.comm == name) byName.insert(e.pid);
      // The shell and ps that popen runs are children only while ps looks.
      if (e.ppid == getpid() && e.comm != "sh" && e.comm != "ps") ourChildren.insert(e.pid);
    }
    if (byName.size() == 2) break;
    usleep(10000);
  }
  // The cases below take these sets as the expected result, so there is no point in going on
  // without both children.
  ASSERT_EQ(byName, (std::set<int>{one.pid(), two.pid()}));

  struct Case {
    std::string filter;
    std::set<int> expected;
  } cases[] = {
      {"  parentId: " + std::to_string(getpid()), ourChildren},
      {"  path: " + dir.path() + "/", byName},
      {"  path: " + StringUpper(std::string(name)), byName},
      {"  path: " + dir.path(), {}},  // a folder without its separator names a file
      {"  path: " + dir.path() + "/none", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.filter);
    Notifications n({"Task"});
    TestWorkflow w(Doc("  type: ProcessList\n  forEach: each\n" + c.filter, {"each"}));
    std::string sample;
    EXPECT_EQ(Errors(RunToEnd(w, "t")), R"("errors":[])");
    EXPECT_EQ(Listed(n, &sample), c.expected);
    // Listed returns a set, which would hide a process listed twice; counting the log lines
    // catches that.
    EXPECT_EQ(workflow_test::CountLinesEnding(w.lines, "ran each"), static_cast<int>(c.expected.size()));
    EXPECT_TRUE(w.Logged("End of list"));
    // Also true for the parentId case when the two copies are the test's only children. Either
    // copy will do as the sample, since both have the same path and parent.
    if (c.expected == byName) {
      // The directory keeps its final separator, and the name is the part after it.
      EXPECT_TRUE(Holds(sample, "\"path\":\"" + copy + "\",\"name\":\"" + name + "\",\"directory\":\"" +
                                    dir.path() + "/\"")) << sample;
      EXPECT_TRUE(Holds(sample, "\"parentId\":" + std::to_string(getpid())));
    }
  }

  // parentId 0 is no filter: this process and its children are among all.
  Notifications n({"Task"});
  TestWorkflow all(Doc("  type: ProcessList\n  forEach: each\n  parentId: 0", {"each"}));
  RunToEnd(all, "t", 60);
  const std::set<int> listed = Listed(n);
  // Asks for these three ids alone, because other processes come and go while the list is made.
  for (const int pid : {static_cast<int>(getpid()), one.pid(), two.pid()}) EXPECT_TRUE(listed.count(pid)) << pid;
  EXPECT_TRUE(all.Logged("Listing all child processes - 0"));

  TestWorkflow missing(Doc("  type: ProcessList\n  parentId: 1", {}));
  EXPECT_EQ(Errors(RunToEnd(missing, "t")), R"("errors":["Task_Error_MissingArg"])");
  EXPECT_TRUE(missing.Logged("\"forEach\" argument not defined"));
}

TEST(ProcessTaskTest, OpenGoesThroughTheDesktopOpener) {
  test_util::TempDir dir;
  const std::string bin = dir.path() + "/bin";
  fs::create_directories(bin);
  const std::string record = dir.path() + "/opened";
  {
    std::ofstream script(bin + "/xdg-open");
    // The opener writes under another name and then renames, so once the record exists it is
    // complete. The test waits for just that.
    script << "#!/bin/sh\nprintf '%s\\0' \"$@\" > " << record << ".part && mv " << record << ".part " << record
           << "\n";
  }
  fs::permissions(bin + "/xdg-open", fs::perms::owner_all);
  // A space, a semicolon and $(x) would split or change the name if it reached a shell unquoted;
  // the recorded argument must equal it exactly.
  const std::string document = dir.path() + "/my doc;$(x).txt";
  std::ofstream(document) << "text";
  const std::string path = Platform_GetEnvironmentVariable("PATH");
  Platform_SetEnvironmentVariable("PATH", (bin + ":" + path).c_str());
  for (const char* type : {"ProcessOpen", "Open", "ProgramOpen"}) {
    SCOPED_TRACE(type);
    // Otherwise the record of the previous type would end the wait below at once.
    fs::remove(record);
    Notifications n({"Task"});
    TestWorkflow w(Doc(std::string("  type: ") + type + "\n  path: '" + document + "'", {}));
    EXPECT_EQ(Errors(RunToEnd(w, "t")), R"("errors":[])");
    // The task may finish before the opener has written its record, so the record is waited for
    // separately.
    EXPECT_TRUE(workflow_test::PumpUntil([&] { return fs::exists(record); }, 30));
    std::ifstream in(record, std::ios::binary);
    // One argument and one NUL: the document is passed unchanged and nothing else with it.
    EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), {}), document + std::string(1, '\0'));
    EXPECT_TRUE(w.Logged("Opening - " + document + " "));
  }
  // No opener to run.
  Platform_SetEnvironmentVariable("PATH", dir.path().c_str());
  TestWorkflow failing(Doc("  type: ProcessOpen\n  path: '" + document + "'", {}));
  const std::string result = RunToEnd(failing, "t");
  // Restored before the check, so the rest of the process has its PATH back whatever the result.
  Platform_SetEnvironmentVariable("PATH", path.c_str());
  EXPECT_EQ(Errors(result), R"("errors":["ProcessOpen_Error_Shell"])");

  TestWorkflow missing(Doc("  type: Open", {}));
  EXPECT_EQ(Errors(RunToEnd(missing, "t")), R"("errors":["Task_Error_MissingArg"])");
}

}  // namespace
