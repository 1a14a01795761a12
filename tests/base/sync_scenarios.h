#pragma once
// The end-to-end sync scenarios: the sync driver against the content server
// on 127.0.0.1, with versions from the content producer. After each run the
// tree is checked by content_checker.py (sha256 of every file against the
// manifest, modes, mtimes and links, every piece digest recomputed from the
// tree, no partial files) and a sibling sentinel tree must be unchanged. The
// request log tells which pieces travelled. A test file instantiates them
// for its product (the test's parameter).

#include "tests/base/sync_rig.h"

namespace {

// The parameter is the product: a "version" recipe of the producer, or
// "product ..." for its generated product; both give versions R1 and R2
// with the deltas from R1 to R2.
class SyncTest : public ::testing::TestWithParam<const char*>, public SyncRig {
 protected:
  using SyncRig::Run;

  void SetUp() override {
    if (!test_util::HavePython() || access("/usr/bin/xdelta3", X_OK) != 0) GTEST_SKIP() << "python3 and xdelta3";
    const std::string product = GetParam();
    const std::string forms = " --forms 'pad,gzip,header;gzip,header;header'";
    if (product.starts_with("product")) {
      ASSERT_EQ(content_rig::ProduceCached(product + " --ids R1,R2 --no-trees" + forms, Srv("")), 0);
    } else {
      ASSERT_EQ(Produce("version " + Srv("R1") + " --id R1 " + product + " --objects" + forms), 0);
      ASSERT_EQ(Produce("version " + Srv("R2") + " --id R2 --evolve " + Srv("R1") + " --seed 8 --objects" + forms), 0);
      ASSERT_EQ(Produce("delta " + Srv("R2") + " " + Srv("R1")), 0);
    }
    server = std::make_unique<content_rig::Server>(Srv(""));
    ASSERT_GT(server->Port(), 0);
    Publish("R1");
    ignore = Srv("R1/ignore");
    fs::create_directories(dir.Path("state"));
    fs::create_directories(dir.Path("install"));
    // A sibling tree nothing may touch.
    fs::create_directories(dir.Path("sentinel/deep"));
    test_util::WriteFile(dir.Path("sentinel/a.txt"), "keep");
    test_util::WriteFile(dir.Path("sentinel/deep/b.bin"), std::string(300, 'b'));
    sentinel = TreeDigest(dir.Path("sentinel"));
  }
  void TearDown() override {
    if (!sentinel.empty()) {
      EXPECT_EQ(TreeDigest(dir.Path("sentinel")), sentinel);
    }
  }

  void Publish(const std::string& id) {
    ASSERT_EQ(Produce("documents " + Srv("") + " --base-url " + server->Url("") + " --alias game=" + id +
                      " --catalog R1 --catalog R2:R1"),
              0);
  }
  void Install() {
    ASSERT_EQ(Run(Config("R1")), 0) << Errors();
    const Verdict v = Check("R1");
    ASSERT_TRUE(v.problems.empty()) << ::testing::PrintToString(v.problems) << Errors();
  }

  std::string sentinel;
};

TEST_P(SyncTest, InstallsIntoAnEmptyFolder) {
  Install();
  EXPECT_TRUE(Check("R1").extra.empty());
  // The saved local metafile is the served document, byte for byte.
  EXPECT_EQ(test_util::ReadFile(dir.Path("state/metafile.json")), test_util::ReadFile(Srv("R1/metafile.json")));
  // A first install neither auto-masks nor uses deltas.
  auto dump = LastDump();
  EXPECT_EQ(IntAt(dump->root, {"dump", "copy"}, "flags"), 0x0C);
  // The byte counts add up to the product's size, not to whole pieces.
  EXPECT_EQ(IntAt(dump->root, {"dump", "copy"}, "bytesComplete"), IntAt(dump->root, {"dump", "copy"}, "bytesTotal"));
  const std::vector<Hit> hits = Hits();
  EXPECT_TRUE(Fetched(hits, "delta").empty());
  // Every piece travelled, none twice (pieces with equal bytes may each
  // travel once).
  const std::vector<std::string> digests = Digests("R1");
  const std::multiset<std::string> all(digests.begin(), digests.end());
  const auto pieces = Fetched(hits, "pieces");
  EXPECT_EQ(std::set<std::string>(pieces.begin(), pieces.end()), std::set<std::string>(all.begin(), all.end()));
  for (const std::string& d : pieces) EXPECT_LE(pieces.count(d), all.count(d)) << d;

  // Refreshed again, the same version needs nothing.
  ASSERT_EQ(Run(Config("R1"), "--refresh-only"), 0) << Errors();
  dump = LastDump();
  EXPECT_EQ(IntAt(dump->root, {"dump"}, "stateFlags") & 0x3, 0);
}

TEST_P(SyncTest, UpdatesThroughDeltasFetchingOnlyChangedPieces) {
  Install();
  // The pieces of the new version that the installed tree lacks: the
  // new layout's pieces recomputed from the old tree.
  const std::vector<std::string> v2 = Digests("R2");
  std::set<std::string> changed;
  for (int i : Check("R2").bad_pieces) changed.insert(v2[static_cast<size_t>(i)]);
  ASSERT_FALSE(changed.empty());
  // One delta is missing on the server: that piece comes whole.
  const std::string planted = *changed.begin();
  server->SetRules("[{\"path\":\"/R2/delta/R2/R1/" + planted + "\",\"status\":404}]");
  Publish("R2");
  ClearLog();
  ASSERT_EQ(Run(Config("R2")), 0) << Errors();
  const std::vector<Hit> hits = NewHits();

  std::string catalog;
  for (const Hit& h : hits)
    if (catalog.empty() && h.path.find("catalog.json") != std::string::npos) catalog = h.path;
  EXPECT_EQ(catalog, "/R2/R1/catalog.json");
  // Every lacking piece travelled as a delta, the planted one whole, and
  // nothing else travelled.
  const auto deltas = Fetched(hits, "delta");
  const auto pieces = Fetched(hits, "pieces");
  EXPECT_EQ(std::set<std::string>(pieces.begin(), pieces.end()), std::set<std::string>{planted});
  std::set<std::string> travelled(deltas.begin(), deltas.end());
  travelled.insert(planted);
  EXPECT_EQ(travelled, changed);
  EXPECT_NE(Errors().find("isabling vcdiff"), std::string::npos);

  const Verdict v = Check("R2");
  EXPECT_TRUE(v.problems.empty()) << ::testing::PrintToString(v.problems);
  EXPECT_EQ(test_util::ReadFile(dir.Path("state/metafile.json")), test_util::ReadFile(Srv("R2/metafile.json")));
  auto dump = LastDump();
  EXPECT_EQ(IntAt(dump->root, {"dump", "copy"}, "flags"), 0x2D | 0x40 | 0x10);
  if (CleanupBuilt()) {
    EXPECT_TRUE(v.extra.empty()) << ::testing::PrintToString(v.extra);
    EXPECT_TRUE(EmptyFolders(dir.Path("install")).empty()) << ::testing::PrintToString(EmptyFolders(dir.Path("install")));
    // The pending pieces were applied and erased.
    for (const auto& e : fs::recursive_directory_iterator(dir.Path("pending")))
      EXPECT_FALSE(e.is_regular_file()) << e.path();
  } else {
    // The removed file stays until the storage cleanup is built.
    EXPECT_EQ(v.extra.size(), 1u);
  }
}

TEST_P(SyncTest, RepairFetchesOnlyTheDamagedPieces) {
  Install();
  Json manifest(test_util::ReadFile(Srv("R1/manifest.json")));
  // Regular files with bytes, in list order.
  std::vector<std::string> names;
  for (int i = 0; i < Dictionary_ItemGetCount(manifest.root); ++i) {
    void* f = nullptr;
    Dictionary_GetDictionaryByIndex(manifest.root, i, &f);
    const std::string name = Str(f, "name");
    if (Str(f, "link").empty() && fs::file_size(dir.Path("install/" + name)) > 2) names.push_back(name);
  }
  ASSERT_GE(names.size(), 4u);
  const fs::path root = dir.Path("install");
  {
    // A flipped byte with size and mtime kept.
    const fs::path p = root / names[0];
    const auto time = fs::last_write_time(p);
    fs::permissions(p, fs::perms::owner_write, fs::perm_options::add);
    std::fstream f(p, std::ios::in | std::ios::out | std::ios::binary);
    f.seekg(1);
    const char c = static_cast<char>(f.get() ^ 0x5a);
    f.seekp(1);
    f.put(c);
    f.close();
    fs::last_write_time(p, time);
  }
  fs::resize_file(root / names[1], 1);
  fs::remove(root / names[2]);
  // The executable bit of some executable file.
  std::string exec;
  for (const std::string& n : names)
    if ((fs::status(root / n).permissions() & fs::perms::owner_exec) != fs::perms::none) exec = n;
  if (!exec.empty()) fs::permissions(root / exec, fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec,
                                     fs::perm_options::remove);
  const Verdict damaged = Check("R1");
  ASSERT_FALSE(damaged.bad_pieces.empty());
  const std::vector<std::string> digests = Digests("R1");
  std::set<std::string> wanted;
  for (int i : damaged.bad_pieces) wanted.insert(digests[static_cast<size_t>(i)]);

  ClearLog();
  ASSERT_EQ(Run(Config("R1"), "--no-mask"), 0) << Errors();
  const auto pieces = Fetched(NewHits(), "pieces");
  EXPECT_EQ(std::set<std::string>(pieces.begin(), pieces.end()), wanted);
  const Verdict v = Check("R1");
  EXPECT_TRUE(v.problems.empty()) << ::testing::PrintToString(v.problems);
}

TEST_P(SyncTest, EraseLeavesOnlyIgnoredNames) {
  Install();
  ASSERT_EQ(Run(Config("R1"), "--erase"), 0) << Errors();
  EXPECT_FALSE(fs::exists(dir.Path("state/metafile.json")));
  if (!CleanupBuilt()) GTEST_SKIP() << "the storage cleanup is a stand-in: files stay";
  Json ignore(test_util::ReadFile(Srv("R1/ignore")));
  std::set<std::string> kept;
  for (int i = 0; i < Dictionary_ItemGetCount(ignore.root); ++i) {
    void* item = nullptr;
    Dictionary_ItemFindByIndex(ignore.root, i, nullptr, &item);
    kept.insert(Dictionary_ItemGetString(ignore.root, item).value_or(""));
  }
  const Verdict v = Check("R1");
  for (const std::string& e : v.extra) EXPECT_TRUE(kept.count(e)) << e;
  EXPECT_TRUE(EmptyFolders(dir.Path("install")).empty()) << ::testing::PrintToString(EmptyFolders(dir.Path("install")));
  for (const auto& entry : fs::recursive_directory_iterator(dir.Path("install")))
    if (entry.is_regular_file()) {
      EXPECT_TRUE(kept.count(fs::relative(entry.path(), dir.Path("install")).string())) << entry.path();
    }
}

// Installs under configuration variants, each into a fresh folder.
TEST_P(SyncTest, CopyConfigurationVariants) {
  const std::vector<std::string> digests = Digests("R1");
  const std::string remote = "{\"type\":\"httpPiece\",\"url\":\"" + server->Url("/R1/") + "\"}";
  // Only piece 0: bit 0 is 0x80 of byte 0.
  std::string maskBytes(digests.size() / 8 + 1, '\0');
  maskBytes[0] = '\x80';
  struct Case {
    std::string name, extra, remote, args;
    int rc;
    std::function<void()> check;
  };
  const Case cases[] = {
      {"a second remote with the same identifier is dropped", "", "[" + remote + "," + remote + "]", "", 0,
       [&] {
         EXPECT_NE(Errors().find("ignored: storage connection already exists"), std::string::npos);
         EXPECT_TRUE(Check("R1").problems.empty());
       }},
      {"the remote metafile as a plain path", ",\"remote.metafile\":\"" + Srv("R1/metafile.json") + "\"", "", "", 0,
       [&] {
         for (const Hit& h : NewHits()) EXPECT_EQ(h.path.find("metafile.json"), std::string::npos) << h.path;
         EXPECT_TRUE(Check("R1").problems.empty());
       }},
      {"metafileSave false leaves no metafile", ",\"metafileSave\":false", "", "", 0,
       [&] {
         EXPECT_FALSE(fs::exists(dir.Path("state/metafile.json")));
         EXPECT_TRUE(Check("R1").problems.empty());
       }},
      {"a mask asks for its set bits only", ",\"mask\":\"" + storage_rig::B64(maskBytes) + "\"", "", "", 0,
       [&] {
         const auto pieces = Fetched(NewHits(), "pieces");
         EXPECT_EQ(std::set<std::string>(pieces.begin(), pieces.end()), std::set<std::string>{digests[0]});
         EXPECT_EQ(IntAt(LastDump()->root, {"dump"}, "piecesMasked"), static_cast<int64_t>(digests.size()) - 1);
         EXPECT_EQ(Errors().find(storage_rig::B64(maskBytes)), std::string::npos) << "the mask is private";
       }},
      {"a mask is ignored without useMask", ",\"mask\":\"" + storage_rig::B64(maskBytes) + "\"", "", "--no-mask", 0,
       [&] { EXPECT_TRUE(Check("R1").problems.empty()); }},
      {"requests 0 requests nothing and stalls", ",\"requests\":0", "", "--stall 2", 3,
       [&] { EXPECT_TRUE(Fetched(NewHits(), "pieces").empty()); }},
      {"without a metafile nothing is saved and the sync ends well", "", "", "", 0,
       [&] {
         EXPECT_TRUE(Check("R1").problems.empty());
         EXPECT_TRUE(fs::is_empty(dir.Path("state")));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const char* d : {"install", "state", "pending"}) fs::remove_all(dir.Path(d));
    fs::create_directories(dir.Path("install"));
    fs::create_directories(dir.Path("state"));
    ClearLog();
    std::string config = Config("R1", c.extra, c.remote);
    if (c.name.starts_with("without a metafile")) {
      std::string text = test_util::ReadFile(config);
      const std::string item = "\"metafile\":\"" + dir.Path("state/metafile.json") + "\",";
      ASSERT_NE(text.find(item), std::string::npos);
      test_util::WriteFile(config, text.replace(text.find(item), item.size(), ""));
    }
    EXPECT_EQ(Run(config, c.args), c.rc) << Errors();
    c.check();
  }
}

// A driver run that is killed once enough piece GETs were logged.
pid_t Spawn(const std::string& command) {
  pid_t pid = -1;
  const char* argv[] = {"/bin/sh", "-c", command.c_str(), nullptr};
  posix_spawn(&pid, "/bin/sh", nullptr, nullptr, const_cast<char**>(argv), environ);
  return pid;
}

TEST_P(SyncTest, ResumesAfterAKillMidCopy) {
  const std::vector<std::string> digests = Digests("R1");
  const std::set<std::string> distinct(digests.begin(), digests.end());
  const uint32_t seed = std::random_device{}();
  std::mt19937 rng(seed);
  const size_t killAt = 3 + rng() % std::max<size_t>(1, distinct.size() / 2);
  SCOPED_TRACE("kill after " + std::to_string(killAt) + " piece GETs, seed " + std::to_string(seed));
  RecordProperty("seed", std::to_string(seed));
  std::printf("kill after %zu piece GETs (seed %u)\n", killAt, seed);
  // Slow pieces, so that the kill lands mid-copy.
  server->SetRules("[{\"path\":\"/R1/pieces/\",\"stall\":0.05}]");
  const std::string config = Config("R1");
  // exec: the shell becomes the driver, so the kill reaches it.
  const pid_t pid = Spawn("exec " + Driver(config, ""));
  ASSERT_GT(pid, 0);
  const bool reached = web_rig::PumpUntil([&] { return Fetched(Hits(), "pieces").size() >= killAt; }, 120);
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  ASSERT_TRUE(reached);
  ASSERT_FALSE(Check("R1").problems.empty()) << "the kill came after the end";
  const size_t inFlight = PoolSize();
  server->SetRules("[]");
  ASSERT_EQ(Run(config), 0) << Errors();
  const Verdict v = Check("R1");
  EXPECT_TRUE(v.problems.empty()) << ::testing::PrintToString(v.problems);
  // Pieces done before the kill were not fetched again, give or take what
  // was in flight (the pool's requests). A piece is fetched for each place
  // it has, also when another piece holds the same bytes.
  EXPECT_LE(Fetched(Hits(), "pieces").size(), digests.size() + inFlight);
}

TEST_P(SyncTest, ResumesAnUpdateKilledMidCopy) {
  Install();
  const size_t lacking = Check("R2").bad_pieces.size();
  Publish("R2");
  // Two deltas at once, the others slow: the kill lands mid-copy also when
  // every delta is asked for at the same time.
  server->SetRules("[{\"path\":\"/R2/delta/\",\"times\":2},{\"path\":\"/R2/delta/\",\"stall\":3}]");
  const std::string config = Config("R2");
  ClearLog();
  const pid_t pid = Spawn("exec " + Driver(config, ""));
  ASSERT_GT(pid, 0);
  const bool reached = web_rig::PumpUntil([&] { return Fetched(NewHits(), "delta").size() >= 2; }, 120);
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  ASSERT_TRUE(reached);
  ASSERT_FALSE(Check("R2").problems.empty()) << "the kill came after the end";
  const size_t inFlight = PoolSize();
  server->SetRules("[]");
  ASSERT_EQ(Run(config), 0) << Errors();
  const Verdict v = Check("R2");
  EXPECT_TRUE(v.problems.empty()) << ::testing::PrintToString(v.problems);
  // Deltas written to the pending storage before the kill are not fetched
  // again, give or take the pool's requests in flight.
  EXPECT_LE(Fetched(NewHits(), "delta").size(), lacking + inFlight);
}

TEST_P(SyncTest, ResumesAnUpdateKilledInItsApply) {
  Install();
  Publish("R2");
  const std::string config = Config("R2");
  // The driver kills itself once the apply engine has written two pieces.
  EXPECT_NE(Run(config, "--kill-in-apply 2"), 0);
  ASSERT_FALSE(Check("R2").problems.empty()) << "the kill came after the end";
  ClearLog();
  ASSERT_EQ(Run(config), 0) << Errors();
  // The rerun takes the new pieces from the pending storage.
  EXPECT_TRUE(Fetched(NewHits(), "delta").empty());
  EXPECT_TRUE(Fetched(NewHits(), "pieces").empty());
  EXPECT_NE(Errors().find("Piece Skipped (Pending)"), std::string::npos);
  const Verdict v = Check("R2");
  EXPECT_TRUE(v.problems.empty()) << ::testing::PrintToString(v.problems);
}

TEST_P(SyncTest, ALyingServerStillEndsExact) {
  const std::vector<std::string> digests = Digests("R1");
  ASSERT_GE(digests.size(), 6u);
  const auto path = [&](size_t i) { return "/R1/pieces/" + digests[i].substr(0, 2) + "/" + digests[i]; };
  // Each lie once: flipped bytes, a short body, a dropped connection, a
  // stall; the engine verifies every piece and starts it over.
  server->SetRules("[{\"path\":\"" + path(0) + "\",\"flip\":3,\"times\":1},"
                   "{\"path\":\"" + path(1) + "\",\"cut\":5,\"times\":1},"
                   "{\"path\":\"" + path(2) + "\",\"close\":true,\"times\":1},"
                   "{\"path\":\"" + path(3) + "\",\"stall\":1,\"times\":1},"
                   "{\"path\":\"" + path(4) + "\",\"extra\":7,\"times\":1},"
                   "{\"path\":\"" + path(5) + "\",\"status\":500,\"times\":1}]");
  ASSERT_EQ(Run(Config("R1")), 0) << Errors();
  const Verdict v = Check("R1");
  EXPECT_TRUE(v.problems.empty()) << ::testing::PrintToString(v.problems);
  // Each lie was told and the piece asked for again.
  const auto pieces = Fetched(Hits(), "pieces");
  for (size_t i : {0, 1, 2, 5}) EXPECT_GE(pieces.count(digests[i]), 2u) << i;
  EXPECT_NE(Errors().find("Source(StorageRemote:6)"), std::string::npos);
}

// As root, a local metafile that another user could have written is
// treated as missing: the file itself, or a folder above it that is not
// ours alone.
TEST_P(SyncTest, AsRootALocalMetafileOthersCanWriteIsTreatedAsMissing) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root judges its local metafile";
  Install();
  const std::string state = dir.Path("state"), metafile = dir.Path("state/metafile.json");
  struct Case {
    const char* name;
    mode_t folder, file;
    bool trusted;
  } cases[] = {
      {"ours alone", 0755, 0644, true},
      {"a file others can write", 0755, 0666, false},
      {"a folder the group can write", 0775, 0644, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ::chmod(state.c_str(), c.folder);
    ::chmod(metafile.c_str(), c.file);
    ASSERT_EQ(Run(Config("R1"), "--refresh-only"), 0) << Errors();
    EXPECT_EQ(Errors().find("is writable by others: treated as missing") == std::string::npos, c.trusted) << Errors();
  }
  ::chmod(state.c_str(), 0755);
  ::chmod(metafile.c_str(), 0644);
}

// The installed tree served as it lies on disk, synced through an "http"
// storage (one ranged GET per file segment) into a fresh folder; then again
// from a server that answers ranges with the whole file for a while (the
// web layer refuses such an answer and the piece is asked for again).
TEST_P(SyncTest, SyncsFromAServedTreeThroughRanges) {
  Install();
  fs::rename(dir.Path("install"), Srv("tree"));
  const std::string remote = "{\"type\":\"http\",\"url\":\"" + server->Url("/tree/") + "\"}";
  const std::string metafile = ",\"remote.metafile\":\"" + Srv("R1/metafile.json") + "\"";
  for (const bool ignoreRange : {false, true}) {
    SCOPED_TRACE(ignoreRange ? "ignored Range" : "ranges");
    fs::remove_all(dir.Path("install"));
    fs::create_directories(dir.Path("install"));
    fs::remove(dir.Path("state/metafile.json"));
    if (ignoreRange) server->SetRules("[{\"path\":\"/tree/\",\"ignoreRange\":true,\"times\":6}]");
    ClearLog();
    ASSERT_EQ(Run(Config("R1", metafile, remote)), 0) << Errors();
    const Verdict v = Check("R1");
    EXPECT_TRUE(v.problems.empty()) << ::testing::PrintToString(v.problems);
    std::map<int, int> statuses;
    for (const Hit& h : NewHits()) ++statuses[h.status];
    EXPECT_GT(statuses[206], 0);
    if (ignoreRange) {
      EXPECT_GT(statuses[200], 0);
      EXPECT_NE(Errors().find("Code(978)"), std::string::npos);
    } else {
      EXPECT_EQ(Errors().find("Error: Source("), std::string::npos) << Errors();
    }
  }
}

}  // namespace
