// ctest-labels: tsan
// The Unzip task type run from workflow documents: archives written by
// python's zipfile and by 7-Zip (AES), the pattern, errors, a cancel, and
// how often it reports.

#include "workflow/unziptask.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "core/meter.h"
#include "core/notification.h"
#include "core/time.h"
#include "tests/core/zip_listing.h"
#include "tests/workflow/workflow_test_util.h"
#include "workflow/task.h"
#include "workflow/workflow.h"
#include "workflow/workflowapp.h"

namespace {

namespace fs = std::filesystem;
using workflow_test::Errors;
using workflow_test::Holds;
using workflow_test::Notifications;
using workflow_test::RunToEnd;
using workflow_test::TestWorkflow;
using zip_listing::Quote;
using zip_listing::Shell;

const auto* const g_environment = ::testing::AddGlobalTestEnvironment(new test_util::CentreEnvironment);

void Fixture(const std::string& arguments) {
  ASSERT_EQ(Shell("/usr/bin/python3 " + Quote(zip_listing::Fixture()) + " " + arguments + " 2>&1"), "") << arguments;
}

// A folder whose extracted read-only folders are opened up before removal.
class Dir : public test_util::TempDir {
 public:
  ~Dir() {
    std::error_code ignored;
    for (auto it = fs::recursive_directory_iterator(path(), ignored); it != fs::recursive_directory_iterator(); ++it)
      if (!it->is_symlink()) chmod(it->path().c_str(), 0700);
  }
};

std::string UnzipDoc(const std::string& archive, const std::string& output, const std::string& extra = "") {
  return "t:\n  type: Unzip\n  path: " + archive + "\n  outputDirectory: " + output + "\n" + extra;
}

std::vector<std::string> Files(const std::string& root) {
  std::vector<std::string> out;
  std::error_code ignored;
  for (auto it = fs::recursive_directory_iterator(root, ignored); it != fs::recursive_directory_iterator(); ++it)
    if (!it->is_directory()) out.push_back(fs::path(it->path()).lexically_relative(root).string());
  std::sort(out.begin(), out.end());
  return out;
}

TEST(UnzipTaskTest, PythonArchiveExtractsToTheSameTree) {
  Dir dir;
  const std::string archive = dir.Path("tree.zip"), out = dir.Path("out");
  Fixture("tree " + Quote(archive) + " " + Quote(dir.Path("tree.txt")));
  Notifications n({"Task"});
  TestWorkflow w(UnzipDoc(archive, out));
  const auto before = WorkflowApp_GetLocalMeterRW().GetOverallUsage();
  const std::string result = RunToEnd(w, "t", 60);
  EXPECT_TRUE(Holds(result, "\"successful\":true")) << result;
  EXPECT_TRUE(w.Logged("Start - " + archive + " -> " + out));
  // The application's local meters counted each entry's compressed bytes
  // read and its bytes written, once.
  const auto after = WorkflowApp_GetLocalMeterRW().GetOverallUsage();
  const std::string sizes = Shell("/usr/bin/python3 -c 'import sys, zipfile; z = zipfile.ZipFile(sys.argv[1]); "
                                  "print(sum(i.compress_size for i in z.infolist()), sum(i.file_size for i in z.infolist()))' " +
                                  Quote(archive));
  EXPECT_EQ(std::to_string(after.first - before.first) + " " + std::to_string(after.second - before.second) + "\n",
            sizes);

  const auto expected = zip_listing::Expected(dir.Path("tree.txt"));
  const auto actual = zip_listing::Listing(out);
  std::vector<std::string> expectedPaths, actualPaths;
  for (const auto& [path, fields] : expected) expectedPaths.push_back(path);
  for (const auto& [path, fields] : actual) actualPaths.push_back(path);
  ASSERT_EQ(actualPaths, expectedPaths);
  for (const auto& [path, fields] : expected)
    for (size_t i = 0; i < fields.size(); ++i) {
      if (fields[i] == "-") continue;
      EXPECT_EQ(actual.at(path)[i], fields[i]) << path << " field " << i;
    }

  // Indeterminate first, whole at the end; the first entry report names the
  // first entry and where it went.
  const auto statuses = n.Infos("Task", "Status");
  ASSERT_GE(statuses.size(), 3u);
  EXPECT_EQ(statuses.front(), R"({"progress":-1})");
  EXPECT_EQ(statuses.back(), R"({"progress":1})");
  bool sawEntry = false;
  for (const std::string& s : statuses)
    if (Holds(s, "\"pathInZip\"")) {
      EXPECT_EQ(s, R"({"pathInZip":"README.txt","outputPath":")" + out + "/README.txt\"}");
      sawEntry = true;
      break;
    }
  EXPECT_TRUE(sawEntry);
}

TEST(UnzipTaskTest, PatternsAndErrors) {
  Dir dir;
  const std::string archive = dir.Path("tree.zip");
  Fixture("tree " + Quote(archive) + " " + Quote(dir.Path("tree.txt")));
  std::ofstream(dir.Path("not.zip")) << "this is not a zip archive";
  struct Case {
    std::string doc;
    const char* errors;
    std::vector<std::string> files;  // regular files and links in the output
  } cases[] = {
      // Capitals match lower-case names.
      {UnzipDoc(archive, "@out", "  pathInZip: BIN/*"), R"("errors":[])", {"bin/readme-link", "bin/run.sh"}},
      {UnzipDoc(archive, "@out", "  pathInZip: '*.TXT'"), R"("errors":[])",
       {"README.txt", "deep/er/file.txt", "donn\u00e9es/\u00e9t\u00e9.txt", "locked/inner.txt", "ro.txt"}},
      {UnzipDoc(archive, "@out", "  pathInZip: nothing*"), R"("errors":["Unzip_Error_Extract"])", {}},
      {UnzipDoc(dir.Path("not.zip"), "@out"), R"("errors":["Unzip_Error_Open"])", {}},
      {UnzipDoc(dir.Path("missing.zip"), "@out"), R"("errors":["Unzip_Error_Open"])", {}},
      {"t:\n  type: Unzip\n  outputDirectory: @out\n", R"("errors":["Task_Error_MissingArg"])", {}},
      {"t:\n  type: Unzip\n  path: " + archive + "\n", R"("errors":["Task_Error_MissingArg"])", {}},
  };
  int run = 0;
  for (Case& c : cases) {
    const std::string out = dir.Path("out" + std::to_string(run++));
    for (size_t at; (at = c.doc.find("@out")) != std::string::npos;) c.doc.replace(at, 4, out);
    SCOPED_TRACE(c.doc);
    TestWorkflow w(c.doc);
    EXPECT_EQ(Errors(RunToEnd(w, "t", 60)), c.errors);
    EXPECT_EQ(Files(out), c.files);
  }
}

// 7-Zip writes the AES and the traditional encryption; a wrong or missing
// password extracts nothing.
TEST(UnzipTaskTest, EncryptedArchivesNeedTheirPassword) {
  Dir dir;
  fs::create_directories(dir.Path("src"));
  std::ofstream(dir.Path("src/secret.txt")) << "the secret words\n";
  for (const char* method : {"AES256", "ZipCrypto"}) {
    const std::string archive = dir.Path(std::string(method) + ".zip");
    ASSERT_EQ(Shell("cd " + Quote(dir.Path("src")) + " && 7zz a -tzip -bso0 -bsp0 -mem=" + method + " -pright " +
                    Quote(archive) + " secret.txt"),
              "");
    struct Case {
      const char* extra;
      const char* errors;
    } cases[] = {
        {"  password: right\n", R"("errors":[])"},
        {"  password: wrong\n", R"("errors":["Unzip_Error_Extract"])"},
        {"", R"("errors":["Unzip_Error_Extract"])"},
        {"  password: ''\n", R"("errors":["Unzip_Error_Extract"])"},
    };
    int run = 0;
    for (const Case& c : cases) {
      const std::string out = dir.Path(std::string(method) + std::to_string(run++));
      SCOPED_TRACE(std::string(method) + " " + c.extra);
      TestWorkflow w(UnzipDoc(archive, out, c.extra));
      EXPECT_EQ(Errors(RunToEnd(w, "t", 60)), c.errors);
      if (std::string(c.errors) == R"("errors":[])")
        EXPECT_EQ(zip_listing::ReadAll(out + "/secret.txt"), "the secret words\n");
      else
        EXPECT_EQ(Files(out), std::vector<std::string>{});
    }
  }
}

TEST(UnzipTaskTest, EntriesLeadingOutsideWriteNothingThere) {
  for (const char* kind : {"dotdot", "absolute", "chain", "relative", "kernel", "late"}) {
    SCOPED_TRACE(kind);
    Dir dir;
    const std::string outside = dir.Path("outside"), archive = dir.Path("evil.zip");
    fs::create_directories(outside);
    Fixture(std::string("evil ") + kind + " " + Quote(archive) + " " + Quote(outside));
    TestWorkflow w(UnzipDoc(archive, dir.Path("out")));
    EXPECT_EQ(Errors(RunToEnd(w, "t", 60)), R"("errors":["Unzip_Error_Extract"])");
    EXPECT_EQ(Files(outside), std::vector<std::string>{});
  }
}

TEST(UnzipTaskTest, OneEmptyEntryEndsAtOne) {
  Dir dir;
  const std::string archive = dir.Path("empty.zip");
  Fixture("empty " + Quote(archive));
  Notifications n({"Task"});
  TestWorkflow w(UnzipDoc(archive, dir.Path("out")));
  EXPECT_TRUE(Holds(RunToEnd(w, "t", 60), "\"successful\":true"));
  EXPECT_TRUE(fs::exists(dir.Path("out/empty.txt")));
  std::vector<std::string> progress;
  for (const std::string& s : n.Infos("Task", "Status"))
    if (Holds(s, "progress")) progress.push_back(s);
  ASSERT_EQ(progress.size(), 3u);
  EXPECT_EQ(progress[0], R"({"progress":-1})");
  // Overall is 0 while it runs: there are no bytes to count.
  EXPECT_TRUE(Holds(progress[1], R"("localWriteSpeed":0,"progress":0})")) << progress[1];
  EXPECT_EQ(progress[2], R"({"progress":1})");
}

// Cancelled from the first progress report, while the worker waits for it:
// the extraction stops there, the only error is the cancel and no file is
// left.
TEST(UnzipTaskTest, CancelLeavesOnlyTheCancelError) {
  Dir dir;
  const std::string archive = dir.Path("many.zip"), out = dir.Path("out");
  Fixture("many " + Quote(archive) + " 20 300000");
  TestWorkflow w(UnzipDoc(archive, out));
  TaskStruct* task = nullptr;
  ASSERT_TRUE(Workflow_CreateTask(w, "t", nullptr, nullptr, &task));
  struct Canceller {
    TaskStruct* task;
    bool done = false;
    static bool OnStatus(void* user, const char*, const char*, const char*, void* info) {
      auto* self = static_cast<Canceller*>(user);
      if (!self->done && Dictionary_ContainsKey(info, "localReadSpeed")) {
        self->done = true;
        Task_Cancel(self->task);
      }
      return true;
    }
  } canceller{task};
  NotificationCenter_AddInstanceObserver("Task", "Status", Class_ConvertToInstanceId(task), &canceller,
                                         Canceller::OnStatus);
  Task_Start(task);
  ASSERT_TRUE(workflow_test::PumpUntil([&] { return Task_IsCompleted(task); }, 60));
  NotificationCenter_RemoveInstanceObserver("Task", "Status", Class_ConvertToInstanceId(task), &canceller,
                                            Canceller::OnStatus);
  EXPECT_TRUE(canceller.done);
  ASSERT_EQ(Task_GetErrorCount(task), 1);
  EXPECT_EQ(Task_GetError(task, 0).value_or(""), "Task_Error_Cancelled");
  EXPECT_EQ(Files(out), std::vector<std::string>{});
}

// With a clock that moves a tenth of a second at every reading, progress
// and entry reports come at most once a (clock) second each, in entry
// order. (The centre's copy of a worker's info keeps the last of repeated
// keys, so each entry report shows the newest entry.)
TEST(UnzipTaskTest, ReportsAtMostOnceASecond) {
  Dir dir;
  const std::string archive = dir.Path("many.zip"), out = dir.Path("out");
  Fixture("many " + Quote(archive) + " 40 200000");
  workflow_test::FakeClock clock(0);
  // Only the worker's readings move the clock, so its elapsed time is known.
  // Reports are timed where they are made, not where the main thread hears
  // them: delivery lag would make spacings measured here meaningless.
  static std::atomic<std::thread::id> mainThread;
  static std::atomic<int> workerReads;
  mainThread = std::this_thread::get_id();
  workerReads = 0;
  Time_CurrentOverride([] {
    if (std::this_thread::get_id() != mainThread.load()) {
      ++workerReads;
      workflow_test::FakeClock::Advance(0.1);
    }
    return workflow_test::FakeClock::Read();
  });
  struct Seen {
    size_t progress = 0;
    std::vector<std::string> entries;
    static bool OnStatus(void* user, const char*, const char*, const char*, void* info) {
      auto* self = static_cast<Seen*>(user);
      if (Dictionary_ContainsKey(info, "localReadSpeed")) ++self->progress;
      if (Dictionary_ContainsKey(info, "pathInZip")) self->entries.push_back(workflow_test::ToJSON(info));
      return true;
    }
  } seen;
  NotificationCenter_AddObserver("Task", "Status", &seen, Seen::OnStatus);
  TestWorkflow w(UnzipDoc(archive, out));
  EXPECT_TRUE(Holds(RunToEnd(w, "t", 120), "\"successful\":true"));
  NotificationCenter_RemoveObserver("Task", "Status", &seen, Seen::OnStatus);
  Time_CurrentOverride(workflow_test::FakeClock::Read);
  EXPECT_EQ(Files(out).size(), 40u);
  // 40 entries of 200,000 bytes make over a hundred block callbacks; once a
  // second of worker time lets through only about one in ten.
  const double elapsed = 0.1 * workerReads.load();
  EXPECT_GE(elapsed, 12.0);
  EXPECT_GE(seen.progress, 5u);
  EXPECT_GE(seen.entries.size(), 5u);
  // Each stream may add its first and last report to the once-a-second ones.
  EXPECT_LE(static_cast<double>(seen.progress), elapsed + 2);
  EXPECT_LE(static_cast<double>(seen.entries.size()), elapsed + 2);
  for (size_t i = 1; i < seen.entries.size(); ++i) EXPECT_LT(seen.entries[i - 1], seen.entries[i]);
  EXPECT_TRUE(Holds(seen.entries.front(), R"("pathInZip":"part000/file000.bin")")) << seen.entries.front();
}

}  // namespace
