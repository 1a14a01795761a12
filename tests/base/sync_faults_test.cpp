// The sync driver against hostile configurations and trees, on the small
// seeded version of the sync scenarios: roots that are none or "/" (refused
// before anything is opened, run as an unprivileged user so that nothing
// can reach the real "/"), things planted where a file goes, a metafile
// naming a file twice, an unbounded request count, and what the status
// says of bytes read and of time left while nothing moves.

#include <sys/stat.h>
#include <unistd.h>

#include "tests/base/sync_scenarios.h"

namespace {

const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new web_rig::Environment);

GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(SyncTest);

constexpr uid_t kNobody = 65534;

class SyncFaultTest : public SyncTest {
 protected:
  // The driver as nobody when we are root: its files must be reachable.
  std::string AsUser(const std::string& config, const std::string& args) {
    if (geteuid() != 0) return "(timeout 180 " + Driver(config, args) + ")";
    chmod(dir.path().c_str(), 0755);
    return "(timeout 180 setpriv --reuid=" + std::to_string(kNobody) + " --regid=" + std::to_string(kNobody) +
           " --clear-groups " + Driver(config, args) + ")";
  }
  int RunAsUser(const std::string& config, const std::string& args = "") {
    std::string ignored;
    return test_util::RunCommand(AsUser(config, args), &ignored);
  }
  static void Replace(std::string& text, const std::string& from, const std::string& to) {
    const size_t at = text.find(from);
    ASSERT_NE(at, std::string::npos) << from;
    text.replace(at, from.size(), to);
  }
  // Regular files of the version with bytes, in list order.
  std::vector<std::string> RegularFiles(const std::string& id) {
    Json manifest(test_util::ReadFile(Srv(id + "/manifest.json")));
    std::vector<std::string> names;
    for (int i = 0; i < Dictionary_ItemGetCount(manifest.root); ++i) {
      void* f = nullptr;
      Dictionary_GetDictionaryByIndex(manifest.root, i, &f);
      const std::string name = Str(f, "name");
      if (Str(f, "link").empty() && fs::is_regular_file(fs::symlink_status(dir.Path("install/" + name))) &&
          fs::file_size(dir.Path("install/" + name)) > 2)
        names.push_back(name);
    }
    return names;
  }
  // The dumps the driver printed for an event.
  std::vector<std::unique_ptr<Json>> Dumps(const std::string& event) {
    std::vector<std::unique_ptr<Json>> out;
    std::ifstream in(dir.Path("out"));
    for (std::string line; std::getline(in, line);)
      if (line.find("{\"event\":\"" + event + "\"") == 0) out.push_back(std::make_unique<Json>(line));
    return out;
  }
};

// Nothing may be fetched or opened: the server sees no request at all. On
// old code the sync ran (into "/", which nobody cannot write, so it
// stalled).
TEST_P(SyncFaultTest, AnEmptyOrRootPathIsRefusedBeforeAnythingIsOpened) {
  const std::string install = "\"path\":\"" + dir.Path("install") + "/\"";
  const std::string pending = "\"path\":\"" + dir.Path("pending") + "/\"";
  const std::string metafile = "\"metafile\":\"" + dir.Path("state/metafile.json") + "\"";
  struct Case {
    std::string from, to, line;
  } cases[] = {
      {install, "\"path\":\"\"", "local path () refused"},
      {install, "\"path\":\"/\"", "local path (/) refused"},
      {install, "\"path\":\"/tmp/..\"", "local path (/tmp/..) refused"},
      {pending, "\"path\":\"\"", "pending path () refused"},
      {metafile, "\"metafile\":\"\"", "metafile is empty"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.to);
    std::string text = test_util::ReadFile(Config("R1"));
    Replace(text, c.from, c.to);
    const std::string config = dir.Path("refused.json");
    test_util::WriteFile(config, text);
    ClearLog();
    EXPECT_EQ(RunAsUser(config, "--stall 5"), 2) << Errors();
    EXPECT_NE(Errors().find(c.line), std::string::npos) << Errors();
    EXPECT_TRUE(NewHits().empty());
  }
}

// A FIFO, a link leading out, and (as root) a file of root's in the
// user's tree, each where a file goes: a repair replaces them all and ends
// exact, leaving the link's target alone. On old code the FIFO held a pool
// thread for ever, and the foreign file was retried every 5 s.
TEST_P(SyncFaultTest, WhatSitsInAFilesPlaceIsReplaced) {
  Install();
  const std::vector<std::string> names = RegularFiles("R1");
  ASSERT_GE(names.size(), 3u);
  const fs::path root = dir.Path("install");
  fs::remove(root / names[0]);
  ASSERT_EQ(mkfifo((root / names[0]).c_str(), 0644), 0);
  fs::remove(root / names[1]);
  fs::create_symlink(dir.Path("sentinel/a.txt"), root / names[1]);
  const bool root_user = geteuid() == 0;
  if (root_user) {
    // The tree is the user's; one file in it is root's, not theirs to write.
    for (const char* d : {"install", "state", "pending"}) {
      fs::create_directories(dir.Path(d));
      std::string output;
      ASSERT_EQ(test_util::RunCommand("chown -R " + std::to_string(kNobody) + ":" + std::to_string(kNobody) + " " +
                                          dir.Path(d),
                                      &output),
                0)
          << output;
    }
    fs::remove(root / names[2]);
    test_util::WriteFile((root / names[2]).string(), "root's own");
    chmod((root / names[2]).c_str(), 0644);
  }
  ASSERT_EQ(RunAsUser(Config("R1"), "--no-mask --stall 20"), 0) << Errors();
  const Verdict v = Check("R1");
  EXPECT_TRUE(v.problems.empty()) << ::testing::PrintToString(v.problems);
  for (size_t i = 0; i < (root_user ? 3u : 2u); ++i)
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(root / names[i]))) << names[i];
  if (root_user) {
    struct stat info {};
    ASSERT_EQ(lstat((root / names[2]).c_str(), &info), 0);
    EXPECT_EQ(info.st_uid, kNobody);
  }
}

// Two entries for one name: the metafile is refused (976) and nothing is
// installed; on old code a file matching neither entry was installed and
// the sync reported success.
TEST_P(SyncFaultTest, AMetafileNamingAFileTwiceIsRefused) {
  std::string text = test_util::ReadFile(Srv("R1/metafile.json"));
  Json doc(text);
  void* files = nullptr;
  ASSERT_TRUE(Dictionary_GetListByKey(doc.root, "files", &files) && files);
  std::vector<std::string> names;
  for (int i = 0; i < Dictionary_ItemGetCount(files); ++i) {
    void* f = nullptr;
    Dictionary_GetDictionaryByIndex(files, i, &f);
    if (Str(f, "link").empty() && !Str(f, "name").empty()) names.push_back(Str(f, "name"));
  }
  ASSERT_GE(names.size(), 2u);
  Replace(text, "\"" + names[1] + "\"", "\"" + names[0] + "\"");
  test_util::WriteFile(Srv("R1/metafile.json"), text);
  EXPECT_NE(Run(Config("R1"), "--stall 5"), 0);
  EXPECT_NE(Errors().find("File name given twice (" + names[0] + ")"), std::string::npos) << Errors();
  EXPECT_TRUE(Fetched(Hits(), "pieces").empty());
  EXPECT_FALSE(fs::exists(dir.Path("install/" + names[0])));
}

// The request count is capped (and the cap logged); it was allocated as
// given, and 2147483647 requests ended in "No memory available". Pieces
// smaller than the default's get more requests, within the same memory.
TEST_P(SyncFaultTest, TheRequestCountIsCappedAndGrowsForSmallPieces) {
  ASSERT_EQ(Run(Config("R1", ",\"requests\":2147483647")), 0) << Errors().substr(Errors().size() > 20000 ? Errors().size() - 20000 : 0);
  EXPECT_NE(Errors().find("Requests (2147483647) capped at 64"), std::string::npos);
  EXPECT_TRUE(Check("R1").problems.empty());
  fs::remove_all(dir.Path("install"));
  fs::create_directories(dir.Path("install"));
  ASSERT_EQ(Run(Config("R1", ",\"requests\":2")), 0) << Errors();
  EXPECT_NE(Errors().find("Requests (2) raised to 64 for pieces of 256 bytes"), std::string::npos) << Errors();
  const auto last = LastDump();
  void* dump = nullptr;
  void* requests = nullptr;
  ASSERT_TRUE(Dictionary_GetDictionaryByKey(last->root, "dump", &dump) && dump);
  ASSERT_TRUE(Dictionary_GetListByKey(dump, "requests", &requests) && requests);
  EXPECT_EQ(Dictionary_ItemGetCount(requests), 64);
  EXPECT_TRUE(Check("R1").problems.empty());
}

// The remote meter counts what the HTTP storage fetched (its read bytes and
// speed); while no byte moves the time left is unknown (-1), and once
// bytes move again it is told again.
TEST_P(SyncFaultTest, StatusCountsRemoteBytesAndKnowsNoTimeWhileNothingMoves) {
  ASSERT_GE(Digests("R1").size(), 70u);
  // 24 pieces at once (enough for an average), 6 that wait 5 s (one on
  // each of the web pool's 6 connections), then the rest slowly, for a
  // few seconds.
  server->SetRules(R"([{"pattern":"\\.vemrapiece$","times":24},{"pattern":"\\.vemrapiece$","stall":5,"times":6},)"
                   R"({"pattern":"\\.vemrapiece$","stall":0.5}])");
  ASSERT_EQ(Run(Config("R1"), "--status --app '{\"webGetPool\":{\"maxHostConnections\":6}}'"), 0) << Errors();
  int64_t fetched = 0;
  {
    std::istringstream in(server->Log());
    for (std::string line; std::getline(in, line);) {
      Json j(line);
      int64_t bytes = 0;
      if (Str(j.root, "path").find("/pieces/") != std::string::npos && Dictionary_GetInt64ByKey(j.root, "bytes", &bytes))
        fetched += bytes;
    }
  }
  auto last = LastDump();
  EXPECT_GE(IntAt(last->root, {"dump"}, "remoteReadBytes"), fetched);
  bool speed = false, known = false, unknownAfterKnown = false, knownAgain = false;
  for (const auto& d : Dumps("status")) {
    speed |= IntAt(d->root, {"dump"}, "remoteReadSpeed") > 0;
    double remaining = -2;
    void* copy = nullptr;
    void* dump = nullptr;
    if (!Dictionary_GetDictionaryByKey(d->root, "dump", &dump) || !Dictionary_GetDictionaryByKey(dump, "copy", &copy))
      continue;
    Dictionary_GetFloatByKey(copy, "remainingTime", &remaining);
    if (remaining >= 0 && unknownAfterKnown) knownAgain = true;
    if (remaining >= 0) known = true;
    if (remaining == -1 && known) unknownAfterKnown = true;
  }
  EXPECT_TRUE(speed);
  EXPECT_TRUE(known);
  EXPECT_TRUE(unknownAfterKnown);
  EXPECT_TRUE(knownAgain);
}

INSTANTIATE_TEST_SUITE_P(Small, SyncFaultTest, ::testing::Values("--seed 5 --files 60 --piece-size 256"),
                         [](const auto&) { return std::string("seeded"); });

}  // namespace
