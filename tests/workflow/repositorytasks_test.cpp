// The repository task types run from YAML workflows against the content
// server on loopback, with versions from the content producer; installed
// trees are checked by content_checker.py (every file's digest against the
// version's manifest, every piece recomputed). RepositoryFileCheck runs on
// small trees of its own.

#include "workflow/repositorytasks.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "core/dictionary.h"
#include "core/time.h"
#include "core/webcache.h"
#include "tests/base/content_rig.h"
#include "tests/workflow/doc_server.h"
#include "tests/workflow/workflow_test_util.h"
#include "workflow/task.h"
#include "workflow/workflow.h"
#include "workflow/workflowapp.h"

namespace {

using namespace workflow_test;
namespace fs = std::filesystem;

const auto* const g_environment = ::testing::AddGlobalTestEnvironment(new workflow_test::WebEnvironment);

// The task's own "progress" values of a list of status infos (JSON), in
// order; the phases' progress inside them is not the task's.
std::vector<double> Progress(const std::vector<std::string>& infos) {
  std::vector<double> out;
  for (const std::string& info : infos) {
    void* d = FromJSON(info);
    double progress = 0;
    if (Dictionary_GetFloatByKey(d, "progress", &progress)) out.push_back(progress);
    Dictionary_Release(&d);
  }
  return out;
}

class RepositoryTaskTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!test_util::HavePython() || access("/usr/bin/xdelta3", X_OK) != 0) GTEST_SKIP() << "python3 and xdelta3";
    const std::string forms = " --objects --forms 'pad,gzip,header;gzip,header;header'";
    const std::string product = " --seed 5 --files 40 --piece-size 256";
    ASSERT_EQ(Produce("version " + Srv("R1") + " --id R1" + product + forms), 0);
    ASSERT_EQ(Produce("version " + Srv("R2") + " --id R2 --evolve " + Srv("R1") + " --seed 8" + forms), 0);
    ASSERT_EQ(Produce("delta " + Srv("R2") + " " + Srv("R1")), 0);
    server = std::make_unique<content_rig::Server>(Srv(""));
    ASSERT_GT(server->Port(), 0);
    Publish("R1");
    fs::create_directories(dir.Path("state"));
    fs::create_directories(dir.Path("install"));
    ASSERT_TRUE(WorkflowApp_InitMinimal("prog"));
    app = true;
    Dictionary_SetStringByPath(WorkflowApp_GetConfigHandle(), "storage.lockDirectory",
                               (dir.Path("lock") + "/").c_str());
    // Every run reads the documents afresh: the tests publish new ones.
    for (const char* name : {"alias", "catalog", "metafile"})
      if (core::WebCacheStore* store = core::WebCacheStore::Get(name)) store->SetMinAge(0);
  }
  void TearDown() override {
    if (app) WorkflowApp_RemoveMinimal();
  }

  std::string Srv(const std::string& rel) { return dir.Path("srv") + (rel.empty() ? "" : "/" + rel); }
  int Produce(const std::string& args) { return content_rig::ProduceOk(args); }
  void Publish(const std::string& id, const std::string& extra = "") {
    ASSERT_EQ(Produce("documents " + Srv("") + " --base-url " + server->Url(extra.empty() ? "" : "/signed") +
                      " --alias game=" + id + " --catalog R1 --catalog R2:R1" + extra),
              0);
  }

  // One repository task "t" of the type, configured for the version's
  // objects, with outcome tasks that log "ran <outcome>".
  // signedDocs: the task asks for signatures as it would over plain http,
  // and the documents are those below docs.
  std::string Doc(const std::string& type, const std::string& id, const std::string& extra = "",
                  bool signedDocs = false, const std::string& docs = "") {
    std::string d = "t:\n  type: " + type + "\n";
    if (!signedDocs) d += "  authenticate: false\n";
    d += "  repository: game\n  metafile: " + dir.Path("state/metafile.json") + "\n";
    d += "  alias: " + server->Url(docs + "/" + alias) + "\n  catalog: " + server->Url(docs + "/") + "\n";
    d += "  local:\n    type: file\n    path: " + dir.Path("install") + "/\n    ignore: " + Srv("R1/ignore") + "\n";
    d += "  pending:\n    type: filePiece\n    path: " + dir.Path("pending") + "/\n";
    d += "  remote:\n    type: httpPiece\n    url: " + server->Url("/" + id + "/") + "\n    flags: vcdiff\n";
    d += "  install: oInstall\n  update: oUpdate\n  upToDate: oUpToDate\n";
    d += extra;
    for (const char* o : {"Install", "Update", "UpToDate"})
      d += std::string("o") + o + ":\n  type: Log\n  message: ran " + o + "\n";
    return d;
  }

  // The tree checker's problems with the install folder against a version
  // (empty: the tree is exact).
  std::string TreeProblems(const std::string& id) {
    std::string out;
    content_rig::Check("verdict " + dir.Path("install") + " --version " + Srv(id) + " --pending " + dir.Path("pending") +
                           " 2>&1",
                       &out);
    if (out.find("\"problems\": []") != std::string::npos && out.find("\"extra\": []") != std::string::npos)
      return "";
    return out.empty() ? "no verdict" : out;
  }

  // GET paths of the server's log with that part, from line `from` on.
  std::vector<std::string> Fetched(const std::string& part, size_t from = 0) {
    std::vector<std::string> out;
    std::istringstream in(server->Log());
    size_t n = 0;
    for (std::string line; std::getline(in, line); ++n) {
      if (n < from || line.find("\"GET\"") == std::string::npos) continue;
      const size_t p = line.find("\"path\": \"");
      if (p == std::string::npos) continue;
      const std::string path = line.substr(p + 9, line.find('"', p + 9) - p - 9);
      if (path.find(part) != std::string::npos) out.push_back(path);
    }
    return out;
  }
  size_t LogLines() {
    const std::string log = server->Log();
    return static_cast<size_t>(std::count(log.begin(), log.end(), '\n'));
  }

  // Runs "t" of the document to its end.
  std::string Run(const std::string& doc, TestWorkflow** keep = nullptr, double limit = 120) {
    auto* w = new TestWorkflow(doc);
    const std::string result = RunToEnd(*w, "t", limit);
    last_lines = w->lines;
    if (keep)
      *keep = w;
    else
      delete w;
    return result;
  }
  bool Ran(const std::string& outcome) const { return HasLineEnding(last_lines, "ran " + outcome); }

  // A regular file of the install with more than a few bytes.
  std::string SomeInstalledFile() {
    for (const auto& e : fs::recursive_directory_iterator(dir.Path("install")))
      if (e.is_regular_file() && !e.is_symlink() && e.file_size() > 10) return e.path().string();
    return "";
  }

  void Install() {
    const std::string result = Run(Doc("RepositorySync", "R1"));
    ASSERT_EQ(Errors(result), R"("errors":[])") << result;
    ASSERT_EQ(TreeProblems("R1"), "");
  }

  test_util::TempDir dir{"kl_repotask"};
  std::unique_ptr<content_rig::Server> server;
  std::vector<std::string> last_lines;
  bool app = false;
  // The alias document's name: a newly published one goes under a new
  // name, past the alias cache.
  std::string alias = "alias.json";
};

TEST_F(RepositoryTaskTest, CheckInstallAndCheckAgain) {
  Notifications seen({"Repository", "Task"});
  // An empty folder: "install", and a check never syncs.
  std::string result = Run(Doc("RepositoryCheck", "R1"));
  EXPECT_EQ(Errors(result), R"("errors":[])") << result;
  EXPECT_TRUE(Ran("Install"));
  EXPECT_EQ(seen.Infos("Repository", "OutOfDate"), std::vector<std::string>{R"({"check":true})"});
  EXPECT_TRUE(Fetched("/pieces/").empty());
  EXPECT_FALSE(fs::exists(dir.Path("state/metafile.json")));

  seen.Clear();
  Install();
  EXPECT_EQ(seen.Infos("Repository", "OutOfDate"), std::vector<std::string>{R"({"check":false})"});
  EXPECT_EQ(seen.Infos("Repository", "UpToDate"), std::vector<std::string>{R"({"check":false})"});
  EXPECT_EQ(seen.Count("Repository", "Shutdown"), 1u);
  // Progress stays below 1 until the final report, which is exactly 1.
  const std::vector<double> progress = Progress(seen.Infos("Task", "Status"));
  ASSERT_GE(progress.size(), 2u);
  for (size_t i = 0; i + 1 < progress.size(); ++i) EXPECT_LE(progress[i], 0.99) << i;
  EXPECT_EQ(progress.back(), 1.0);

  seen.Clear();
  result = Run(Doc("RepositoryCheck", "R1"));
  EXPECT_EQ(Errors(result), R"("errors":[])") << result;
  EXPECT_TRUE(Ran("UpToDate"));
  EXPECT_EQ(seen.Infos("Repository", "UpToDate"), std::vector<std::string>{R"({"check":true})"});

  // A sync with "check" true is a check; a sync of up-to-date content
  // fetches nothing and tells nobody it is up to date.
  seen.Clear();
  const size_t mark = LogLines();
  result = Run(Doc("RepositorySync", "R1", "  check: true\n"));
  EXPECT_TRUE(Ran("UpToDate"));
  result = Run(Doc("RepositorySync", "R1"));
  EXPECT_EQ(Errors(result), R"("errors":[])") << result;
  EXPECT_EQ(seen.Infos("Repository", "UpToDate"), std::vector<std::string>{R"({"check":true})"});
  EXPECT_TRUE(Fetched("/pieces/", mark).empty());
}

TEST_F(RepositoryTaskTest, UpdateGoesThroughDeltas) {
  Install();
  Publish("R2");
  fs::copy_file(Srv("alias.json"), Srv("alias2.json"));
  alias = "alias2.json";
  std::string result = Run(Doc("RepositoryCheck", "R2"));
  EXPECT_EQ(Errors(result), R"("errors":[])") << result;
  EXPECT_TRUE(Ran("Update"));
  const size_t mark = LogLines();
  result = Run(Doc("RepositorySync", "R2"));
  EXPECT_EQ(Errors(result), R"("errors":[])") << result;
  EXPECT_EQ(TreeProblems("R2"), "");
  EXPECT_FALSE(Fetched("/delta/", mark).empty());
  EXPECT_EQ(test_util::ReadFile(dir.Path("state/metafile.json")), test_util::ReadFile(Srv("R2/metafile.json")));
}

TEST_F(RepositoryTaskTest, RepairMendsAndEraseRemoves) {
  Install();
  // A damaged file: the plain sync sees nothing to do, the repair mends it.
  const std::string victim = SomeInstalledFile();
  ASSERT_FALSE(victim.empty());
  fs::resize_file(victim, 3);
  ASSERT_NE(TreeProblems("R1"), "");
  std::string result = Run(Doc("RepositorySync", "R1"));
  EXPECT_EQ(Errors(result), R"("errors":[])") << result;
  EXPECT_NE(TreeProblems("R1"), "");
  result = Run(Doc("RepositorySync", "R1", "  repair: true\n"));
  EXPECT_EQ(Errors(result), R"("errors":[])") << result;
  EXPECT_EQ(TreeProblems("R1"), "");

  result = Run(Doc("RepositoryErase", "R1"));
  EXPECT_EQ(Errors(result), R"("errors":[])") << result;
  EXPECT_FALSE(fs::exists(victim));
  EXPECT_FALSE(fs::exists(dir.Path("state/metafile.json")));
  // Only the ignored names stay.
  const std::string ignored = test_util::ReadFile(Srv("R1/ignore"));
  for (const auto& e : fs::recursive_directory_iterator(dir.Path("install")))
    if (e.is_regular_file()) {
      const std::string name = fs::relative(e.path(), dir.Path("install")).string();
      EXPECT_NE(ignored.find("\"" + name + "\""), std::string::npos) << name;
    }
}

TEST_F(RepositoryTaskTest, ConfigurationRefused) {
  // No "repository" key: the repository refuses its configuration.
  std::string doc = Doc("RepositorySync", "R1");
  doc.replace(doc.find("  repository: game\n"), 19, "");
  const std::string result = Run(doc);
  EXPECT_EQ(Errors(result), R"("errors":["Repository_ErrorSource_Config"])") << result;
}

TEST_F(RepositoryTaskTest, CancelWithAndWithoutPartial) {
  for (bool partial : {true, false}) {
    SCOPED_TRACE(partial);
    // One piece at once, the others slow: the cancel lands mid-copy also
    // when every piece is asked for at the same time.
    server->SetRules(R"([{"pattern": "\\.vemrapiece$", "times": 1}, {"pattern": "\\.vemrapiece$", "stall": 3}])");
    fs::remove_all(dir.Path("install"));
    fs::remove_all(dir.Path("state"));
    fs::create_directories(dir.Path("install"));
    fs::create_directories(dir.Path("state"));
    const size_t mark = LogLines();
    TestWorkflow w(Doc("RepositorySync", "R1", partial ? "" : "  allowPartial: false\n"));
    struct Result {
      bool done = false;
      std::string json;
    } result;
    ASSERT_TRUE(Workflow_RunTask(w, "t", nullptr, &result, [](Workflow*, void* user, void* info) {
      auto* r = static_cast<Result*>(user);
      r->done = true;
      r->json = ToJSON(info);
      return true;
    }));
    ASSERT_TRUE(PumpUntil([&] { return !Fetched("/pieces/", mark).empty(); }, 60));
    TaskStruct* task = nullptr;
    ASSERT_TRUE(Workflow_FindTaskByName(w, "t", &task));
    Task_AddRef(task);
    Task_Cancel(task);
    PumpUntil([] { return false; }, 0.05);
    EXPECT_TRUE(Task_HasError(task, kTaskErrorCancelled));
    if (!partial) {
      EXPECT_FALSE(result.done);
    }
    EXPECT_TRUE(PumpUntil([&] { return result.done; }, 120));
    Task_Release(&task);
    EXPECT_TRUE(Holds(result.json, "Task_Error_Cancelled")) << result.json;
    EXPECT_TRUE(Holds(result.json, R"("successful":false)")) << result.json;
    // Without a partial stop the repository ran to its end.
    if (partial) {
      EXPECT_NE(TreeProblems("R1"), "");
    } else {
      EXPECT_EQ(TreeProblems("R1"), "");
    }
  }
}

TEST_F(RepositoryTaskTest, PauseAndResumeReachTheRepository) {
  // One piece at once, the others slow: the pause lands mid-copy.
  server->SetRules(R"([{"pattern": "\\.vemrapiece$", "times": 1}, {"pattern": "\\.vemrapiece$", "stall": 3}])");
  TestWorkflow w(Doc("RepositorySync", "R1"));
  bool done = false;
  ASSERT_TRUE(Workflow_RunTask(w, "t", nullptr, &done, [](Workflow*, void* user, void*) {
    *static_cast<bool*>(user) = true;
    return true;
  }));
  ASSERT_TRUE(PumpUntil([&] { return !Fetched("/pieces/").empty(); }, 60));
  TaskStruct* task = nullptr;
  ASSERT_TRUE(Workflow_FindTaskByName(w, "t", &task));
  const std::string id = Class_ConvertToInstanceId(task);
  const auto status = [&](const char* key) {
    bool value = false;
    Dictionary_GetBooleanByKey(Task_GetStatusDictionaryHandle(task), key, &value);
    return value;
  };
  NotificationCenter_Fire("Task", "Pause", id.c_str(), nullptr);
  EXPECT_TRUE(PumpUntil([&] { return done || (status("paused") && !status("active")); }, 30));
  EXPECT_FALSE(done);
  NotificationCenter_Fire("Task", "Resume", id.c_str(), nullptr);
  EXPECT_TRUE(PumpUntil([&] { return done; }, 120));
  EXPECT_EQ(TreeProblems("R1"), "");
}

TEST_F(RepositoryTaskTest, StallTimeoutEndsTheSync) {
  server->SetRules(R"([{"pattern": "\\.vemrapiece$", "status": 500}])");
  const std::string result =
      Run(Doc("RepositorySync", "R1", "  stallTime: 1\n  stallTimeout: 2\n"), nullptr, 120);
  EXPECT_TRUE(Holds(result, "RepositorySync_Error_StallTimeout")) << result;
  EXPECT_TRUE(Holds(result, "Repository_ErrorSource_")) << result;
}

// A folder where a file goes cannot mend by waiting: after five attempts
// (some 25 s) the sync ends, and the task with the failure in its errors.
TEST_F(RepositoryTaskTest, AFailureThatCannotMendEndsTheSyncWithIt) {
  Install();
  const std::string victim = SomeInstalledFile();
  ASSERT_FALSE(victim.empty());
  fs::remove(victim);
  fs::create_directories(victim + "/inner");
  const double start = Time_GetCurrent();
  const std::string result = Run(Doc("RepositorySync", "R1", "  repair: true\n"), nullptr, 90);
  EXPECT_LT(Time_GetCurrent() - start, 60);
  EXPECT_TRUE(Holds(result, "Repository_ErrorSource_StorageLocal")) << result;
  EXPECT_TRUE(Holds(result, "Platform_Error_")) << result;
  EXPECT_TRUE(Holds(result, R"("successful":false)")) << result;
  EXPECT_TRUE(fs::is_directory(victim + "/inner"));
}

TEST_F(RepositoryTaskTest, SignedDocumentsWhenRequired) {
  Publish("R1", " --sign");
  // Plain http: the documents must be signed. Unsigned ones are refused and
  // the check ends at its stall time without an outcome.
  std::string result = Run(Doc("RepositoryCheck", "R1", "  stallTime: 1\n", true));
  EXPECT_NE(Errors(result), R"("errors":[])") << result;
  EXPECT_FALSE(Ran("Install"));
  EXPECT_TRUE(HasLineEnding(last_lines, "Maximum timeout reached for check"));

  ASSERT_TRUE(WorkflowApp_KeyStoreAdd("content", test_util::ReadFile(Srv("signed/key.txt")).c_str()));
  result = Run(Doc("RepositoryCheck", "R1", "  stallTime: 5\n  store: content\n", true, "/signed"));
  EXPECT_EQ(Errors(result), R"("errors":[])") << result;
  EXPECT_TRUE(Ran("Install"));
}

// ===========================================================================

class FileCheckTest : public ::testing::Test {
 protected:
  // The application's type table, as every run has it (an earlier test's
  // application may have been removed in this process).
  void SetUp() override {
    ASSERT_TRUE(WorkflowApp_InitMinimal("prog"));
    app = true;
    fs::create_directories(dir.Path("tree/sub"));
    Put("a.bin", "hello", 1600000000);
    Put("sub/b.txt", std::string(300, 'b'), 1600000100);
  }
  void Put(const std::string& name, const std::string& bytes, time_t when) {
    const std::string path = dir.Path("tree/" + name);
    test_util::WriteFile(path, bytes);
    utimbuf times{when, when};
    utime(path.c_str(), &times);
  }
  std::string Meta(const std::string& files) {
    const std::string path = dir.Path("meta" + std::to_string(++metas) + ".json");
    test_util::WriteFile(path, "{\"files\": [" + files + "]}");
    return path;
  }
  static constexpr const char* kGood =
      R"({"name": "a.bin", "size": 5, "mtime": 1600000000.7}, {"name": "sub/b.txt", "size": 300, "mtime": 1600000100})";
  std::string Run(const std::string& args) {
    TestWorkflow w("t:\n  type: RepositoryFileCheck\n  authenticate: false\n" + args +
                   "  valid: ok\n  notValid: bad\nok:\n  type: Log\n  message: ran valid\nbad:\n  type: Log\n"
                   "  message: ran notValid\n");
    const std::string result = RunToEnd(w, "t");
    lines = w.lines;
    if (HasLineEnding(lines, "ran valid")) return "valid";
    if (HasLineEnding(lines, "ran notValid")) return "notValid";
    return Errors(result);
  }
  std::string Args(const std::string& meta, const std::string& extra = "") {
    return "  metafile: " + meta + "\n  path: " + dir.Path("tree") + "\n" + extra;
  }

  void TearDown() override {
    if (app) WorkflowApp_RemoveMinimal();
  }

  test_util::TempDir dir{"kl_filecheck"};
  std::vector<std::string> lines;
  int metas = 0;
  bool app = false;
};

TEST_F(FileCheckTest, Outcomes) {
  const std::string meta = Meta(kGood);
  EXPECT_EQ(Run(Args(meta)), "valid");
  // A string entry is skipped; a fractional mtime is cut.
  EXPECT_EQ(Run(Args(Meta(std::string("\"junk\", ") + kGood))), "valid");

  // A flipped byte with the same size and time is not seen (a known limit).
  Put("a.bin", "jello", 1600000000);
  EXPECT_EQ(Run(Args(meta)), "valid");

  // Another time: not valid, unless times are not compared.
  Put("a.bin", "hello", 1600000050);
  EXPECT_EQ(Run(Args(meta)), "notValid");
  EXPECT_TRUE(HasLineEnding(lines, "(1600000000:1600000050)"));
  EXPECT_EQ(Run(Args(meta, "  timestamp: false\n")), "valid");

  Put("a.bin", "hell", 1600000000);
  EXPECT_EQ(Run(Args(meta)), "notValid");
  EXPECT_TRUE(HasLineEnding(lines, "(5:4)"));
  fs::remove(dir.Path("tree/a.bin"));
  EXPECT_EQ(Run(Args(meta)), "notValid");
  EXPECT_TRUE(HasLineEnding(lines, "File does not exist - " + dir.Path("tree/a.bin")));
}

TEST_F(FileCheckTest, Errors) {
  struct Case {
    std::string args, errors;
  } cases[] = {
      {Args(Meta("")), R"("errors":["RepositoryFileCheck_Error_MetaFile"])"},
      {Args(dir.Path("missing.json")), R"("errors":["RepositoryFileCheck_Error_MetaFile"])"},
      {Args(Meta(R"({"name": "a.bin"})")), R"("errors":["RepositoryFileCheck_Error_MetaFile"])"},
      {Args(Meta(R"({"name": "a.bin", "size": 5})")), R"("errors":["RepositoryFileCheck_Error_MetaFile"])"},
      {"  path: " + dir.Path("tree") + "\n", R"("errors":["Task_Error_MissingArg"])"},
      {"  metafile: " + Meta(kGood) + "\n", R"("errors":["Task_Error_MissingArg"])"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    EXPECT_EQ(Run(c.args), c.errors);
  }
  // Without mtime but with times off: only sizes count.
  EXPECT_EQ(Run(Args(Meta(R"({"name": "a.bin", "size": 5})"), "  timestamp: false\n")), "valid");
  test_util::WriteFile(dir.Path("bad.json"), "{not json");
  EXPECT_EQ(Run(Args(dir.Path("bad.json"))).find("RepositoryFileCheck_Error_MetaFile") != std::string::npos, true);
}

// Names a sync would refuse are refused here too: none may check a file
// outside the folder (each of these names one that would pass).
TEST_F(FileCheckTest, NamesLeadingOutOfTheFolderAreRefused) {
  test_util::WriteFile(dir.Path("outside.txt"), "outside");
  utimbuf times{1600000000, 1600000000};
  utime(dir.Path("outside.txt").c_str(), &times);
  for (const std::string& name : {std::string("../outside.txt"), dir.Path("outside.txt"),
                                  std::string("sub/../../outside.txt"), std::string("sub\\\\..\\\\..\\\\outside.txt")}) {
    SCOPED_TRACE(name);
    const std::string meta = Meta("{\"name\": \"" + name + "\", \"size\": 7, \"mtime\": 1600000000}");
    EXPECT_EQ(Run(Args(meta)), R"("errors":["RepositoryFileCheck_Error_MetaFile"])");
    EXPECT_TRUE(HasLineEnding(lines, "Invalid metafile format (invalid name)"));
  }
}

TEST(RepositoryScrubTest, UrlsLoseUserinfoAndQuery) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"https://user:secret@cdn.example/a/b?token=1#frag", "https://cdn.example/a/b#frag"},
      {"http://cdn.example:8080/x?sig=abc", "http://cdn.example:8080/x"},
      {"http://tok@cdn.example", "http://cdn.example"},
      {"http://cdn.example?x=1", "http://cdn.example"},
      {"plain text ?a=b", "plain text ?a=b"},
      {"/local/path?x", "/local/path?x"},
      {"game", "game"},
  };
  for (const Case& c : cases) EXPECT_EQ(workflow::RepositoryScrubUrl(c.in), c.out) << c.in;
  void* d = FromJSON(R"({"remote": {"url": "https://u:p@h/x?k=v"}, "list": ["http://a@b/c?d"], "n": 1})");
  workflow::RepositoryScrubUrls(d);
  EXPECT_EQ(ToJSON(d), R"({"remote":{"url":"https://h/x"},"list":["http://b/c"],"n":1})");
  Dictionary_Release(&d);
}

}  // namespace
