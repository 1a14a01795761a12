// scripts/make-content as a publisher runs it: two versions of a small build
// folder, the second against the first, served by the content server; the
// sync driver installs the first and updates to the second through the
// deltas alone, and the installed tree is the build folder byte for byte.
// Then what it refuses, leaving the served folder as it was.

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "tests/base/sync_rig.h"

namespace {

const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new web_rig::Environment);

constexpr int kPieceSize = 4096;

void Put(const fs::path& path, const std::string& bytes, fs::perms mode = fs::perms(0644)) {
  fs::create_directories(path.parent_path());
  test_util::WriteFile(path.string(), bytes);
  fs::permissions(path, mode);
}

std::string Bytes(size_t size, char seed) {
  std::string out(size, '\0');
  uint32_t x = static_cast<unsigned char>(seed) * 2654435761u + 1;
  for (char& c : out) {
    x = x * 1103515245u + 12345u;
    c = static_cast<char>(x >> 24);
  }
  return out;
}

class MakeContentTest : public ::testing::Test, public SyncRig {
 protected:
  using SyncRig::Run;

  void SetUp() override {
    if (!test_util::HavePython() || access("/usr/bin/xdelta3", X_OK) != 0) GTEST_SKIP() << "python3 and xdelta3";
    fs::create_directories(Srv(""));
    for (const char* d : {"state", "install"}) fs::create_directories(dir.Path(d));
    server = std::make_unique<content_rig::Server>(Srv(""));
    ASSERT_GT(server->Port(), 0);
  }

  // A game: a big file of several pieces, small files that share pieces, an
  // empty one, a program, a read-only file and a link, in nested folders.
  fs::path Build(const std::string& name) {
    const fs::path root = dir.Path(name);
    Put(root / "data/levels.pak", Bytes(5 * kPieceSize + 123, 'a'));
    for (int i = 0; i < 12; ++i) Put(root / ("data/sound/s" + std::to_string(i) + ".ogg"), Bytes(700 + 37 * i, 'b' + i));
    Put(root / "data/empty.cfg", "");
    Put(root / "bin/game", "#!/bin/sh\necho 'game 1'\n", fs::perms(0755));
    Put(root / "licence.txt", "Read-only licence text\n", fs::perms(0444));
    fs::create_symlink("licence.txt", root / "LICENCE");
    return root;
  }

  // Runs the command; its exit code, what it printed in *output.
  int MakeContent(const std::string& args, std::string* output = nullptr) {
    std::string ignored;
    return test_util::RunCommand(std::string(test_util::kPython) + " " + test_paths::SourceDir() +
                                     "/scripts/make-content " + args,
                                 output ? output : &ignored);
  }
  std::string Publish(const fs::path& build, const std::string& id, const std::string& more = "") {
    std::string out;
    EXPECT_EQ(MakeContent(build.string() + " " + Srv("") + " --base-url " + server->Url("/") + " --id " + id + more,
                          &out),
              0)
        << out;
    return out;
  }
  // The metafile's piece digests, as it writes them.
  std::vector<std::string> PieceDigests(const std::string& id) {
    Json metafile(test_util::ReadFile(Srv(id + "/metafile.json")));
    void* list = nullptr;
    std::vector<std::string> out;
    if (Dictionary_GetListByPath(metafile.root, "pieces.digests", &list))
      Dictionary_EnumerateString(list, [&](const std::string& digest) {
        out.push_back(digest);
        return true;
      });
    return out;
  }
  // Delta files the server holds for the update, by digest.
  std::set<std::string> DeltasOnDisk() {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(Srv("R2/delta/R2/R1"))) out.insert(e.path().stem().string());
    return out;
  }
};

TEST_F(MakeContentTest, InstallsTheFirstVersionAndUpdatesThroughDeltasByteForByte) {
  const fs::path one = Build("build1");
  Publish(one, "R1", " --piece-size " + std::to_string(kPieceSize));
  // The catalog names the version's piece storage: the configuration has none.
  ASSERT_EQ(Run(Config("R1", "", kRemoteFromCatalog)), 0) << Errors();
  Verdict v = Check("R1", " --build " + one.string());
  EXPECT_TRUE(v.problems.empty()) << ::testing::PrintToString(v.problems) << Errors();
  EXPECT_TRUE(v.extra.empty()) << ::testing::PrintToString(v.extra);
  EXPECT_TRUE(Fetched(Hits(), "delta").empty());

  // The next build: a patched big file, a changed and a grown sound, one
  // removed, one added, the program no longer executable, the link moved.
  const fs::path two = dir.Path("build2");
  fs::copy(one, two, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
  std::string big = test_util::ReadFile((two / "data/levels.pak").string());
  big.replace(2 * kPieceSize + 10, 50, std::string(50, 'x'));
  Put(two / "data/levels.pak", big);
  Put(two / "data/sound/s3.ogg", Bytes(700 + 37 * 3, 'z'));
  Put(two / "data/sound/s7.ogg", Bytes(1500, 'y'));
  fs::remove(two / "data/sound/s5.ogg");
  Put(two / "data/sound/s99.ogg", Bytes(900, 'w'));
  Put(two / "bin/game", "#!/bin/sh\necho 'game 2'\n", fs::perms(0644));
  fs::remove(two / "LICENCE");
  fs::create_symlink("data/empty.cfg", two / "LICENCE");
  const std::string said = Publish(two, "R2", " --previous " + Srv(""));
  EXPECT_NE(said.find("deltas from R1"), std::string::npos) << said;
  EXPECT_EQ(test_util::ReadFile(Srv("alias.json")), "{\n \"game\": \"R2\"\n}");

  ClearLog();
  ASSERT_EQ(Run(Config("R2", "", kRemoteFromCatalog)), 0) << Errors();
  const std::vector<Hit> hits = NewHits();
  std::string catalog;
  for (const Hit& h : hits)
    if (catalog.empty() && h.path.find("catalog.json") != std::string::npos) catalog = h.path;
  EXPECT_EQ(catalog, "/R2/R1/catalog.json");
  // Only the changed pieces travelled, every one as its delta: the files
  // kept their places, so most pieces stayed.
  const std::set<std::string> deltas = DeltasOnDisk();
  EXPECT_TRUE(Fetched(hits, "pieces").empty());
  const auto fetched = Fetched(hits, "delta");
  EXPECT_EQ(std::set<std::string>(fetched.begin(), fetched.end()), deltas);
  // A delta for each piece that differs from the old one at its place.
  const std::vector<std::string> before = PieceDigests("R1"), after = PieceDigests("R2");
  size_t changed = 0;
  for (size_t i = 0; i < after.size(); ++i) changed += i >= before.size() || before[i] != after[i];
  EXPECT_EQ(deltas.size(), changed);
  EXPECT_GE(changed, 3u);
  EXPECT_LT(changed, after.size());

  v = Check("R2", " --build " + two.string());
  EXPECT_TRUE(v.problems.empty()) << ::testing::PrintToString(v.problems) << Errors();
  EXPECT_TRUE(v.extra.empty()) << ::testing::PrintToString(v.extra);
  EXPECT_EQ(test_util::ReadFile(dir.Path("state/metafile.json")), test_util::ReadFile(Srv("R2/metafile.json")));
}

TEST_F(MakeContentTest, RefusesWhatItCannotMakeAndLeavesTheServedFolderAlone) {
  const fs::path one = Build("build1");
  Publish(one, "R1", " --piece-size " + std::to_string(kPieceSize));
  const std::string alias = test_util::ReadFile(Srv("alias.json"));
  const std::string base = " " + Srv("") + " --base-url " + server->Url("/");
  // A piece object of the published version, damaged in a copy of it.
  fs::copy(Srv(""), dir.Path("damaged"), fs::copy_options::recursive);
  for (const auto& e : fs::recursive_directory_iterator(dir.Path("damaged/R1/pieces")))
    if (e.is_regular_file()) {
      std::string bytes = test_util::ReadFile(e.path().string());
      bytes.back() ^= 1;
      test_util::WriteFile(e.path().string(), bytes);
      break;
    }
  test_util::WriteFile(dir.Path("bad.pem"), "-----BEGIN PRIVATE KEY-----\nnot a key\n-----END PRIVATE KEY-----\n");
  // A build with a named pipe in it.
  const fs::path piped = dir.Path("piped");
  Put(piped / "game.txt", "game");
  ASSERT_EQ(mkfifo((piped / "pipe").c_str(), 0600), 0);
  struct Case {
    const char* name;
    std::string args, said;
  } cases[] = {
      {"a build folder that is missing", dir.Path("none") + base + " --id R2", "not a folder"},
      {"a special file in the build", piped.string() + base + " --id R2", "neither a file, a folder nor a link"},
      {"a served folder inside the build", dir.Path("build1") + " " + dir.Path("build1/content") + " --base-url " +
                                               server->Url("/") + " --id R2",
       "is inside the build folder"},
      {"an id that is published already", dir.Path("build1") + base + " --id R1", "is never written over"},
      {"an id that is no path name", dir.Path("build1") + base + " --id ../up", "a version id is"},
      {"a base URL that is no web address", dir.Path("build1") + " " + Srv("") + " --base-url /srv --id R2",
       "must be an http"},
      {"a previous version with a damaged piece", dir.Path("build1") + base + " --id R2 --previous " +
                                                      dir.Path("damaged"),
       "does not hash to its digest"},
      {"a previous folder without the repository", dir.Path("build1") + base + " --id R2 --name other --previous " +
                                                       Srv(""),
       "names no version of 'other'"},
      {"another piece size for an update", dir.Path("build1") + base + " --id R2 --piece-size 8192 --previous " +
                                               Srv(""),
       "keeps the previous version's piece size"},
      {"a key file that holds no key", dir.Path("build1") + base + " --id R2 --sign-key " + dir.Path("bad.pem"),
       "not a PEM private key"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string out;
    EXPECT_EQ(MakeContent(c.args, &out), 1) << out;
    EXPECT_NE(out.find(c.said), std::string::npos) << out;
    EXPECT_EQ(test_util::ReadFile(Srv("alias.json")), alias);
    EXPECT_FALSE(fs::exists(Srv("R2")));
    EXPECT_FALSE(fs::exists(dir.Path("up")));
    EXPECT_FALSE(fs::exists(dir.Path("build1/content")));
  }
}

}  // namespace
