// The repository handle on the main thread: configuration errors, the
// state flags of a refresh, catalog URLs (the update path and its
// fallback), stall onset and pause time on a fake clock, shutdown, an
// erase with nothing installed, and the QVX.Repository script class.

#include "base/repository.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "base/baseinterop.h"
#include "build/base/_repository.h"
#include "core/class.h"
#include "core/dictionary.h"
#include "core/time.h"
#include "tests/base/content_rig.h"
#include "tests/base/storage_rig.h"

namespace {

const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new web_rig::Environment);

namespace fs = std::filesystem;
namespace st = base::repository_state;
using storage_rig::Json;

bool NoSignature(void*, void*, const char*) { return false; }

// A repository driven from the main queue with a JSON configuration.
struct Repo {
  // The log callback goes in first so that lines printed while the configuration is read are
  // caught too. The result of that step is kept in configured rather than asserted, because
  // several tests expect a refusal.
  explicit Repo(const std::string& config) : handle(Repository_Create()), json(config), app(storage_rig::kAppConfig) {
    Repository_SetLogCallback(handle, &lines, storage_rig::Lines::Print);
    Repository_SetConfigHandle(handle, app.root);
    Repository_SetAuthenticateCallback(handle, nullptr, NoSignature);
    Repository_Reset(handle);
    configured = Repository_SetConfigDictionaryHandle(handle, json.root);
    Repository_SetEventQueue(handle, nullptr);
  }
  // Shutdown only asks; the work ends over later Process calls, so the handle is ticked for up to
  // 60 seconds until it reports that it is done. Only then is it released, and the main queue
  // flushed of remaining events. The members outlive this body, so log lines printed meanwhile
  // still have a place to go.
  ~Repo() {
    Repository_Shutdown(handle);
    web_rig::PumpUntil([&] {
      Repository_Process(handle);
      return Repository_IsShutdown(handle);
    }, 60);
    Repository_Release(&handle);
    EventQueue_Flush(nullptr);
  }
  // Ticks until the refresh (or erase) request has run its course.
  bool RunUntilIdle(double seconds = 60) {
    // Process runs before each check, so a request made just before the call gets at least one
    // tick. Both the action bits and kBusy must be clear. A time-out gives false, which is why
    // callers wrap this in ASSERT_TRUE.
    return web_rig::PumpUntil(
        [&] {
          Repository_Process(handle);
          return (Repository_GetActionFlags(handle) & 0x13) == 0 && !(Repository_GetStateFlags(handle) & st::kBusy);
        },
        seconds);
  }
  uint32_t Flags() { return Repository_GetStateFlags(handle); }
  std::string Dump(const char* key) {
    void* d = Dictionary_Create();
    Repository_Dump(handle, d);
    // The "?" sets a missing key apart from a present but empty value, such as the localId of a
    // repository with no local metafile.
    std::string value = Dictionary_GetStringByKey(d, key).value_or("?");
    Dictionary_Release(&d);
    return value;
  }
  double DumpNumber(const char* key) {
    void* d = Dictionary_Create();
    Repository_Dump(handle, d);
    // Stays -1 when the key is missing, so a test that expects 0 also proves that the number was
    // dumped.
    double value = -1;
    Dictionary_GetFloatByKey(d, key, &value);
    Dictionary_Release(&d);
    return value;
  }
  void* handle;
  Json json, app;
  storage_rig::Lines lines;
  bool configured = false;
};

// Writes a small metafile that differs only in its id: one file of four bytes, which fits in a
// single piece of 16. A second call with the same directory overwrites the first file, so a Repo
// that uses it should be finished before then.
std::string LocalMetaFile(const test_util::TempDir& dir, const std::string& id) {
  const std::string path = dir.Path("local.json");
  test_util::WriteFile(path, "{\"id\":\"" + id + "\",\"files\":[{\"name\":\"a\",\"size\":4}],"
                             "\"pieces\":{\"size\":16,\"digests\":[\"" + storage_rig::B64(storage_rig::Sha1("aaaa")) +
                                 "\"]}}");
  return path;
}

TEST(Repository, ConfigurationWithoutRepositoryIsRefused) {
  Repo r(R"({"remoteId":"R1"})");
  EXPECT_FALSE(r.configured);
  // codeEx starts at -1 and the others at 0, so the expected values can't come from variables that
  // the call left untouched.
  int source = 0, index = 0, type = 0, code = 0, codeEx = -1;
  Repository_GetLastError(r.handle, &source, &index, &type, &code, &codeEx);
  EXPECT_EQ(std::vector<int>({source, index, type, code, codeEx}), std::vector<int>({9, -1, 5, 986, 0}));
  EXPECT_TRUE(r.lines.Has("Configuration dictionary missing repository"));
}

// An empty path means the root of the file system to a storage, and an
// empty metafile path a save that always fails: the configuration is
// refused at once, before any document or file is opened.
TEST(Repository, EmptyOrRootPathsAreRefused) {
  test_util::TempDir dir("kl_repo");
  const std::string ok = dir.Path("tree") + "/";
  // Fills in the three paths and keeps the rest fixed, so each case below spoils one path while
  // the other two stay good.
  const auto config = [&](const std::string& metafile, const std::string& local, const std::string& pending) {
    return "{\"repository\":\"game\",\"remoteId\":\"R1\",\"metafile\":\"" + metafile +
           "\",\"local\":{\"type\":\"file\",\"path\":\"" + local +
           "\"},\"pending\":{\"type\":\"filePiece\",\"path\":\"" + pending + "\"}}";
  };
  const std::string metafile = dir.Path("state.json");
  // The expected line quotes the path as it was configured. "/tmp/../" shows that the path is
  // resolved before the check: as text it isn't the root, but it leads there.
  struct Case {
    std::string config, line;
  } cases[] = {
      {config("", ok, ok), "metafile is empty"},
      {config(metafile, "", ok), "local path () refused"},
      {config(metafile, "/", ok), "local path (/) refused"},
      {config(metafile, "/tmp/../", ok), "local path (/tmp/../) refused"},
      {config(metafile, ok, ""), "pending path () refused"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.config);
    Repo r(c.config);
    EXPECT_FALSE(r.configured);
    int source = 0, code = 0;
    Repository_GetLastError(r.handle, &source, nullptr, nullptr, &code, nullptr);
    EXPECT_EQ(std::make_pair(source, code), std::make_pair(9, 986));
    EXPECT_TRUE(r.lines.Has(c.line)) << r.lines.text;
  }
  // The counterpart with three good paths. It proves that the refusals above come from the paths
  // and not from the rest of the document; neither the tree nor the metafile exists yet, and that
  // is no reason to refuse.
  EXPECT_TRUE(Repo(config(metafile, ok, ok)).configured);
}

TEST(Repository, RefreshStateFlagsFromTheIds) {
  test_util::TempDir dir("kl_repo");
  // One pair of ids and the flag it should lead to. No local metafile asks for an install, a
  // different id for an update, and equal ids for neither.
  struct Case {
    std::string local;  // empty: no "metafile" configured
    std::string remote;
    uint32_t want;      // of 0x1 | 0x2
  };
  const Case cases[] = {
      {"", "R1", st::kInstallNeeded},
      {"R1", "R1", 0},
      {"r1", "R1", 0},  // ids compare without regard to case
      {"R0", "R1", st::kUpdateNeeded},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.local + " -> " + c.remote);
    // For an empty local id the key is left out altogether, since a configured but empty metafile
    // path is refused.
    const std::string metafile = c.local.empty() ? "" : ",\"metafile\":\"" + LocalMetaFile(dir, c.local) + "\"";
    // "remoteId" and no catalog: nothing is downloaded.
    Repo r("{\"repository\":\"game\",\"remoteId\":\"" + c.remote + "\"" + metafile + "}");
    ASSERT_TRUE(r.configured);
    // The repository must be active and the refresh requested; the work itself happens in the
    // Process calls of RunUntilIdle.
    Repository_SetActive(r.handle, true);
    Repository_SetRefresh(r.handle, true);
    ASSERT_TRUE(r.RunUntilIdle());
    const uint32_t flags = r.Flags();
    // These four flags are expected in each case, even with nothing installed: they tell that the
    // refresh has settled the question, not that a version is there. kCatalogLoaded is set
    // although no catalog is configured.
    EXPECT_EQ(flags & (st::kLocalReady | st::kLocalReadyToo | st::kRemoteIdKnown | st::kCatalogLoaded),
              st::kLocalReady | st::kLocalReadyToo | st::kRemoteIdKnown | st::kCatalogLoaded);
    // Compares both bits at once, so a wrongly set second flag fails the case as well.
    EXPECT_EQ(flags & (st::kInstallNeeded | st::kUpdateNeeded), c.want);
    EXPECT_EQ(r.Dump("remoteId"), c.remote);
    EXPECT_EQ(r.Dump("localId"), c.local);
    EXPECT_TRUE(r.lines.Has("Refresh stopped (game)"));
  }
}

// With a local id R1 and a remote id R2 the catalog is first sought at /cat/R2/R1/catalog.json,
// the update path. Only /cat/R2/catalog.json exists on the server, so the refresh has to go on to
// that one.
TEST(Repository, CatalogUpdatePathFallsBackToThePlainPath) {
  test_util::TempDir dir("kl_repo");
  fs::create_directories(dir.Path("www/cat/R2"));
  content_rig::Server server(dir.Path("www"));
  test_util::WriteFile(dir.Path("www/cat/R2/catalog.json"),
                       R"({"id":"R2","metafile":"http://127.0.0.1/none.json","config":{}})");
  // Carries the id R3 instead of R2, so the remote id found at the end tells which of the two
  // documents was read.
  test_util::WriteFile(dir.Path("www/cat/R2/CATALOG.JSON"),
                       R"({"id":"R3","metafile":"http://127.0.0.1/none.json","config":{}})");
  {
    Repo r("{\"repository\":\"game\",\"remoteId\":\"R2\",\"metafile\":\"" + LocalMetaFile(dir, "R1") +
           "\",\"catalog\":\"" + server.Url("/cat") + "\"}");
    Repository_SetActive(r.handle, true);
    Repository_SetRefresh(r.handle, true);
    ASSERT_TRUE(r.RunUntilIdle());
    const std::string log = server.Log();
    // The order of the requests is read from the server's log. The quotes around each path make
    // the match exact, so a longer URL can't pass for it.
    const size_t update = log.find("\"/cat/R2/R1/catalog.json\"");
    const size_t plain = log.find("\"/cat/R2/catalog.json\"");
    ASSERT_NE(update, std::string::npos) << log;
    ASSERT_NE(plain, std::string::npos) << log;
    EXPECT_LT(update, plain);
    EXPECT_TRUE(r.Flags() & st::kCatalogLoaded);
    // The missing update path is no error.
    EXPECT_EQ(r.DumpNumber("errorCount"), 0);
  }
  {
    // A ".json" URL in capitals is used as it is, without any remote id.
    Repo r("{\"repository\":\"game\",\"catalog\":\"" + server.Url("/cat/R2/CATALOG.JSON") + "\"}");
    Repository_SetActive(r.handle, true);
    Repository_SetRefresh(r.handle, true);
    ASSERT_TRUE(r.RunUntilIdle());
    EXPECT_EQ(r.Dump("remoteId"), "R3");
  }
}

TEST(Repository, ConfigurationErrorsCancelTheWork) {
  test_util::TempDir dir("kl_repo");
  const std::string metafile = LocalMetaFile(dir, "R1");
  // A configuration that is accepted at first but lacks something needed later. With sync false
  // the refresh itself runs into the gap; with sync true the refresh succeeds and the copy fails.
  struct Case {
    std::string config;
    bool sync;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {R"({"repository":"game","catalog":"http://127.0.0.1:9/base"})", false, {"Remote id required"}},
      {R"({"repository":"game","remoteId":"R1"})", true, {"Missing remote metafile"}},
      {R"({"repository":"game","remoteId":"R1","remote.metafile":")" + metafile + "\"}",
       true,
       {"No remote sources defined", "Copy configuration failed"}},
      {R"({"repository":"game","remoteId":"R1","remote.metafile":")" + metafile +
           R"(","remote":{"type":"file","path":"/tmp/"}})",
       true,
       {"Configuration dictionary missing local", "Copy configuration failed"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.config);
    Repo r(c.config);
    ASSERT_TRUE(r.configured);
    Repository_SetActive(r.handle, true);
    Repository_SetRefresh(r.handle, true);
    ASSERT_TRUE(r.RunUntilIdle());
    if (c.sync) {
      // Syncing before a refresh has loaded the catalog state aborts the process, so this is
      // asserted before the sync is asked for.
      ASSERT_TRUE(r.Flags() & REPOSITORY_STATEFLAG_CATALOG);
      Repository_SetSync(r.handle, true);
      ASSERT_TRUE(r.RunUntilIdle());
    }
    for (const std::string& line : c.lines) EXPECT_TRUE(r.lines.Has(line)) << line << "\n" << r.lines.text;
    int source = 0, code = 0;
    Repository_GetLastError(r.handle, &source, nullptr, nullptr, &code, nullptr);
    EXPECT_EQ(source, 9);
    EXPECT_EQ(code, 986);
    // The requests are withdrawn, not left pending for a retry: a missing setting would fail the
    // same way on each attempt.
    EXPECT_EQ(Repository_GetActionFlags(r.handle) & 0x13, 0u);
  }
}

// The repository is built inside the death statement, so the handle and its unfinished work exist
// only in the child process that aborts.
TEST(RepositoryDeathTest, SyncBeforeRefreshIsAContractViolation) {
  EXPECT_DEATH(
      {
        Repo r(R"({"repository":"game","remoteId":"R1"})");
        Repository_SetActive(r.handle, true);
        Repository_SetSync(r.handle, true);
        Repository_Process(r.handle);
      },
      "Repository refresh must be called before sync");
}

// Seconds on a clock that the stall test moves by hand, so that 30 seconds of silence and a pause
// of ten take no real time.
double g_now = 0;
double FakeNow() { return g_now; }

TEST(Repository, StallOnsetPauseTimeAndShutdown) {
  test_util::TempDir dir("kl_repo");
  content_rig::Server server(dir.Path(""));
  test_util::WriteFile(dir.Path("alias.json"), R"({"game":"R1"})");
  // Holds back the alias document, so the refresh stays open without progress while the clock is
  // moved.
  server.SetRules(R"([{"path":"/alias.json","stall":2}])");
  g_now = 1000;
  // Set before the repository is built and taken off after the inner block has destroyed it, so
  // that one repository never sees two clocks.
  Time_CurrentOverride(FakeNow);
  {
    Repo r("{\"repository\":\"game\",\"alias\":\"" + server.Url("/alias.json") + "\"}");
    Repository_SetActive(r.handle, true);
    Repository_SetRefresh(r.handle, true);
    Repository_Process(r.handle);
    ASSERT_TRUE(r.Flags() & st::kRefresh);
    g_now = 1029;
    Repository_Process(r.handle);
    EXPECT_FALSE(r.Flags() & st::kStalled);  // never within stallTime of activation
    // Activated at 1000, so 1029 is 29 seconds in and 1030 is exactly 30: the limit itself already
    // counts as a stall.
    g_now = 1030;
    Repository_Process(r.handle);
    EXPECT_TRUE(r.Flags() & st::kStalled);
    int source = 0, index = 0, type = 0, code = 0;
    Repository_GetLastError(r.handle, &source, &index, &type, &code, nullptr);
    // A stall is recorded like a failure: source 6, no index (-1), type 1 and code 961, the code
    // that the policy's RecordStall also leaves.
    EXPECT_EQ(std::vector<int>({source, index, type, code}), std::vector<int>({6, -1, 1, 961}));

    // Paused: the pause time shows once the pause has ended.
    g_now = 1031;
    // SetActive only changes the request; the pause begins with the Process call after it, at
    // 1031.
    Repository_SetActive(r.handle, false);
    Repository_Process(r.handle);
    EXPECT_TRUE(r.Flags() & st::kPaused);
    g_now = 1041;
    Repository_Process(r.handle);
    // Ten seconds into the pause the dump still says 0. The time is added when the repository
    // resumes, 1041 - 1031 = 10.
    EXPECT_EQ(r.DumpNumber("pauseTime"), 0);
    Repository_SetActive(r.handle, true);
    Repository_Process(r.handle);
    EXPECT_FALSE(r.Flags() & st::kPaused);
    EXPECT_EQ(r.DumpNumber("pauseTime"), 10);

    EXPECT_TRUE(Repository_Shutdown(r.handle));
    // A second shutdown request is accepted as well, so callers need not remember whether they
    // have already asked.
    EXPECT_TRUE(Repository_Shutdown(r.handle));
    Repository_Process(r.handle);
    // The alias is still on its way: the refresh bit holds.
    EXPECT_FALSE(Repository_IsShutdown(r.handle));
    EXPECT_TRUE(web_rig::PumpUntil([&] {
      Repository_Process(r.handle);
      return Repository_IsShutdown(r.handle);
    }, 60));
  }
  Time_CurrentOverride(nullptr);
}

TEST(Repository, EraseWithNothingInstalledTouchesNoStorage) {
  test_util::TempDir dir("kl_repo");
  fs::create_directories(dir.Path("tree"));
  test_util::WriteFile(dir.Path("tree/keep.bin"), "keep");
  // The metafile path names a file that was never written, so there is no record of an installed
  // version, while the local tree does exist and holds a file.
  Repo r("{\"repository\":\"game\",\"metafile\":\"" + dir.Path("state/none.json") +
         "\",\"local\":{\"type\":\"file\",\"path\":\"" + dir.Path("tree") + "/\"}}");
  Repository_SetActive(r.handle, true);
  Repository_SetErase(r.handle, true);
  ASSERT_TRUE(r.RunUntilIdle());
  // An erase without a metafile has no list of files to remove, so what lies in the tree has to
  // survive.
  EXPECT_EQ(test_util::ReadFile(dir.Path("tree/keep.bin")), "keep");
  int source = -1;
  Repository_GetLastError(r.handle, &source, nullptr, nullptr, nullptr, nullptr);
  // The lack of a remote or a catalog is no configuration error (source 9) for an erase.
  EXPECT_NE(source, 9);
  EXPECT_TRUE(r.lines.Has("Erase stopped (game)"));
}

TEST(Repository, ScriptClassBindsOnlyTrackedRepositories) {
  InteropInvokeFunction invoke = nullptr;
  InteropReleaseFunction release = nullptr;
  InteropProcessFunction process = nullptr;
  void* context = nullptr;
  char id[64] = "0x12345678";  // a pointer in text is never dereferenced
  EXPECT_FALSE(BaseInterop_CreateInstance("QVX.Repository", id, sizeof(id), nullptr, nullptr, &invoke, &release,
                                          &process, &context));
  // A tracked instance of another class: its id is valid, but it must not be bound as a
  // repository.
  void* other = Dictionary_Create();
  Class_TrackInstance(other);
  std::snprintf(id, sizeof(id), "%s", Class_ConvertToInstanceId(other));
  EXPECT_FALSE(BaseInterop_CreateInstance("QVX.Repository", id, sizeof(id), nullptr, nullptr, &invoke, &release,
                                          &process, &context));
  // Untracked before the release, so the tracker never holds the id of a freed object.
  Class_UntrackInstance(other);
  Dictionary_Release(&other);

  Repo r(R"({"repository":"game"})");
  // The test doesn't track this handle itself, unlike the dictionary above; the repository is
  // already known to the tracker.
  std::snprintf(id, sizeof(id), "%s", Class_ConvertToInstanceId(r.handle));
  // The right instance under a class name that isn't served is refused too: both have to match.
  EXPECT_FALSE(BaseInterop_CreateInstance("QVX.Other", id, sizeof(id), nullptr, nullptr, &invoke, &release,
                                          &process, &context));
  ASSERT_TRUE(BaseInterop_CreateInstance("QVX.Repository", id, sizeof(id), nullptr, nullptr, &invoke, &release,
                                         &process, &context));
  EXPECT_EQ(context, r.handle);
  Json args(R"({"method":"setActive","methodHash":1383852494,"active":true})");
  void* result = Dictionary_Create();
  EXPECT_TRUE(invoke(context, args.root, result));
  // Two separate answers: invoke returns whether the call was handled, and returnValue holds what
  // the method itself gave back.
  EXPECT_EQ(Dictionary_GetBooleanByKey(result, "returnValue"), std::optional<bool>(true));
  EXPECT_TRUE(Repository_GetActionFlags(r.handle) & base::repository_action::kActive);
  Json unknown(R"({"method":"erase","methodHash":12345})");
  EXPECT_FALSE(invoke(context, unknown.root, result));
  Dictionary_Release(&result);
  // Binding added a reference and release takes it off again, returning what is left. The last one
  // is dropped by the destructor of Repo.
  EXPECT_EQ(release(&context), 1);  // the test's own reference remains
}

}  // namespace
