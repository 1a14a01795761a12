// The end-to-end fixtures themselves: a small product is made, served and
// checked; the checker finds each kind of damage the sync scenarios look
// for; each lying mode of the server is seen from curl, and the request log
// records it.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "base/metafile.h"
#include "core/json.h"
#include "tests/base/content_rig.h"
#include "tests/base/storage_rig.h"

namespace {

const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new web_rig::Environment);

namespace fs = std::filesystem;

// One small product for the whole program: making it takes seconds.
class Product : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new test_util::TempDir("kl_product");
    server_ = new content_rig::Server(dir_->Path("root"));
    std::string out;
    rc_ = content_rig::Produce("product " + dir_->Path("root") + " --small --seed 3 --base-url " + server_->Url("/"),
                               &out);
    output_ = new std::string(out);
  }
  static void TearDownTestSuite() {
    delete server_;
    delete dir_;
    delete output_;
  }
  void SetUp() override { ASSERT_EQ(rc_, 0) << *output_; }

  static std::string Root(const std::string& name = "") { return dir_->Path("root") + (name.empty() ? "" : "/" + name); }
  static std::string Work(const std::string& name) { return dir_->Path(name); }
  static std::string Curl(const std::string& arguments) {
    return test_util::Shell("curl -s -o /dev/null -w '%{http_code} %{size_download} %{exitcode}' " + arguments +
                            " 2>/dev/null; true");
  }

  static test_util::TempDir* dir_;
  static content_rig::Server* server_;
  static int rc_;
  static std::string* output_;
};

test_util::TempDir* Product::dir_ = nullptr;
content_rig::Server* Product::server_ = nullptr;
int Product::rc_ = -1;
std::string* Product::output_ = nullptr;

TEST_F(Product, IsWhatTheScenariosNeedAndReadsBack) {
  storage_rig::Json summary(web_rig::ReadAll(Root("product.json")));
  std::string out;
  // Each version checks against its own installed form, not the other's.
  EXPECT_EQ(content_rig::Check("tree " + Root("v1/tree") + " --version " + Root("v1"), &out), 0) << out;
  out.clear();
  EXPECT_EQ(content_rig::Check("tree " + Root("v2/tree") + " --version " + Root("v2"), &out), 0) << out;
  out.clear();
  EXPECT_EQ(content_rig::Check("tree " + Root("v1/tree") + " --version " + Root("v2"), &out), 1);
  // Objects and deltas decode to their pieces.
  out.clear();
  EXPECT_EQ(content_rig::Produce("check " + Root("v2"), &out), 0) << out;

  // Both metafiles are accepted by our reader, as served.
  for (const char* id : {"v1", "v2"}) {
    storage_rig::MetaFile mf(web_rig::ReadAll(Root(std::string(id) + "/metafile.json")));
    EXPECT_EQ(mf.code, 0) << id;
  }
  storage_rig::MetaFile v1(web_rig::ReadAll(Root("v1/metafile.json")));
  const auto& files = MetaFile_GetFileList(v1.handle).Members();
  size_t empty = 0, links = 0, executable = 0, readOnly = 0, deep = 0;
  int64_t big = 0;
  for (const auto& f : files) {
    empty += f.size == 0 && f.link.empty();
    links += !f.link.empty();
    executable += f.has_attr && (f.attr & 4) && f.link.empty();
    readOnly += f.has_attr && (f.attr & 1) && f.link.empty();
    deep += std::count(f.name.begin(), f.name.end(), '/') >= 10;
    big += f.size >= 2 * 1024 * 1024;
  }
  EXPECT_GE(files.size(), 300u);
  EXPECT_GT(empty, 0u);
  EXPECT_GT(links, 0u);
  EXPECT_GT(executable, 0u);
  EXPECT_GT(readOnly, 0u);
  EXPECT_GT(deep, 0u);
  EXPECT_EQ(big, 3);

  // The update path and the deltas are there to be served.
  EXPECT_EQ(Curl(server_->Url("/v2/v1/catalog.json")).substr(0, 3), "200");
  void* deltas = nullptr;
  ASSERT_TRUE(Dictionary_GetListByKey(summary.root, "deltas", &deltas));
  void* first = nullptr;
  ASSERT_TRUE(Dictionary_GetDictionaryByIndex(deltas, 0, &first));
  const std::string path = Dictionary_GetStringByKey(first, "path").value_or("");
  EXPECT_EQ(Curl(server_->Url("/" + path)).substr(0, 3), "200") << path;
}

TEST_F(Product, IsTheSameForTheSameSeed) {
  std::string out;
  ASSERT_EQ(content_rig::Produce("product " + Work("again") + " --small --seed 3", &out), 0) << out;
  for (const char* name : {"v1/metafile.json", "v2/metafile.json", "v2/manifest.json"})
    EXPECT_EQ(web_rig::ReadAll(Work("again/") + name), web_rig::ReadAll(Root(name))) << name;
  fs::remove_all(Work("again"));
}

TEST_F(Product, CheckerFindsEachDamage) {
  const std::string install = Work("install"), sentinel = Work("sentinel"), state = Work("state.json");
  fs::remove_all(install);
  fs::remove_all(sentinel);
  ASSERT_EQ(std::system(("cp -a " + Root("v2/tree") + " " + install).c_str()), 0);
  std::string out;
  ASSERT_EQ(content_rig::Check("sentinel " + sentinel, &out), 0) << out;
  ASSERT_EQ(content_rig::Check("snapshot " + sentinel + " --state " + state, &out), 0) << out;
  const std::string args = "tree " + install + " --version " + Root("v2") + " --sentinel " + sentinel + " --state " +
                           state + " --metafile-copy " + Root("v2/metafile.json");
  out.clear();
  ASSERT_EQ(content_rig::Check(args, &out), 0) << out;

  // Pick the victims from the manifest: the first plain file with bytes, an
  // executable one, and two more.
  storage_rig::Json manifest(web_rig::ReadAll(Root("v2/manifest.json")));
  std::vector<std::string> plain;
  std::string executable;
  for (int i = 0;; ++i) {
    void* entry = nullptr;
    if (!Dictionary_GetDictionaryByIndex(manifest.root, i, &entry)) break;
    const std::string name = Dictionary_GetStringByKey(entry, "name").value_or("");
    int64_t mode = 0;
    Dictionary_GetInt64ByKey(entry, "mode", &mode);
    if (!Dictionary_GetStringByKey(entry, "link").value_or("").empty() || fs::file_size(install + "/" + name) < 100)
      continue;
    if ((mode & 0100) && executable.empty())
      executable = name;
    else if ((mode & 0222) && plain.size() < 3)
      plain.push_back(name);
  }
  ASSERT_EQ(plain.size(), 3u);
  ASSERT_FALSE(executable.empty());
  // A byte flipped with size and mtime kept.
  {
    const std::string path = install + "/" + plain[0];
    struct stat before {};
    ::stat(path.c_str(), &before);
    std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
    f.seekg(10);
    const char c = static_cast<char>(f.get() ^ 0x01);
    f.seekp(10);
    f.put(c);
    f.close();
    const struct timespec times[2] = {before.st_atim, before.st_mtim};
    ::utimensat(AT_FDCWD, path.c_str(), times, 0);
  }
  fs::resize_file(install + "/" + plain[1], 5);
  fs::remove(install + "/" + plain[2]);
  fs::permissions(install + "/" + executable, fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec,
                  fs::perm_options::remove);
  test_util::WriteFile(install + "/stray.bin", "x");
  test_util::WriteFile(install + "/" + plain[2] + ".vemrapartial", "x");
  fs::create_directories(install + "/left/empty");
  test_util::WriteFile(sentinel + "/bin/new.txt", "touched");
  test_util::WriteFile(Work("saved.json"), "{}");

  out.clear();
  const std::string damaged = "tree " + install + " --version " + Root("v2") + " --sentinel " + sentinel +
                              " --state " + state + " --metafile-copy " + Work("saved.json");
  EXPECT_EQ(content_rig::Check(damaged, &out), 1);
  for (const std::string& expected :
       {"bytes differ: " + plain[0], "bytes differ: " + plain[1], "missing: " + plain[2],
        "execute bit differs: " + executable, std::string("does not match its digest"),
        "short for its pieces: " + plain[1], std::string("not in the version: stray.bin"),
        std::string("partial left: "), std::string("empty folder: left/empty"),
        std::string("sentinel changed: bin/new.txt"), std::string("the saved metafile differs")})
    EXPECT_NE(out.find(expected), std::string::npos) << expected << "\n" << out;
}

// The repair scenario's damage names the pieces it changed; the checker,
// recomputing every digest, finds exactly those.
TEST_F(Product, DamageNamesThePiecesTheCheckerFinds) {
  const std::string install = Work("damaged");
  fs::remove_all(install);
  ASSERT_EQ(std::system(("cp -a " + Root("v2/tree") + " " + install).c_str()), 0);
  std::string out;
  ASSERT_EQ(content_rig::Check("damage " + install + " --version " + Root("v2") + " --seed 5", &out), 0) << out;
  storage_rig::Json report(out);
  void* list = nullptr;
  ASSERT_TRUE(Dictionary_GetListByKey(report.root, "pieces", &list)) << out;
  std::set<int64_t> named;
  for (int i = 0;; ++i) {
    void* item = nullptr;
    int64_t index = 0;
    if (!Dictionary_ItemFindByIndex(list, i, nullptr, &item) || !item) break;
    Dictionary_ItemGetInt64(list, item, &index);
    named.insert(index);
  }
  EXPECT_GE(named.size(), 3u);
  out.clear();
  EXPECT_EQ(content_rig::Check("tree " + install + " --version " + Root("v2"), &out), 1);
  std::set<int64_t> found;
  std::stringstream in(out);
  for (std::string line; std::getline(in, line);) {
    int64_t index = 0;
    if (std::sscanf(line.c_str(), "piece %ld does not match", &index) == 1) found.insert(index);
  }
  EXPECT_EQ(found, named) << out;
  const std::string executable = Dictionary_GetStringByKey(report.root, "executable").value_or("");
  EXPECT_NE(out.find("execute bit differs: " + executable), std::string::npos) << out;
}

TEST_F(Product, ErasedLeavesOnlyIgnoredNames) {
  const std::string install = Work("erased");
  fs::remove_all(install);
  storage_rig::Json ignore(web_rig::ReadAll(Root("v1/ignore")));
  void* item = nullptr;
  const char* kept = nullptr;
  ASSERT_TRUE(Dictionary_ItemFindByIndex(ignore.root, 0, nullptr, &item) && item);
  ASSERT_TRUE(Dictionary_ItemGetStringPtr(ignore.root, item, &kept));
  fs::create_directories(fs::path(install + "/" + kept).parent_path());
  test_util::WriteFile(install + "/" + kept, "user data");
  std::string out;
  EXPECT_EQ(content_rig::Check("erased " + install + " --version " + Root("v1"), &out), 0) << out;
  test_util::WriteFile(install + "/other.txt", "x");
  out.clear();
  EXPECT_EQ(content_rig::Check("erased " + install + " --version " + Root("v1"), &out), 1);
  EXPECT_NE(out.find("left after erase: other.txt"), std::string::npos) << out;
}

// The checker lays the stream out from the metafile alone, for every form of
// padding and with or without pads in the digests.
TEST_F(Product, CheckerReadsEveryPaddingForm) {
  const char* forms[][2] = {{"list", "false"}, {"list", "true"}, {"files", "false"}, {"none", "true"}};
  int seed = 10;
  for (const auto& form : forms) {
    const std::string at = Work(std::string("form_") + form[0] + form[1]);
    std::string out;
    ASSERT_EQ(content_rig::Produce("version " + at + "/v --id v --seed " + std::to_string(++seed) +
                                       " --files 30 --piece-size 100 --padding " + form[0] + " --hash-padding " +
                                       form[1] + " --install " + at + "/t",
                                   &out),
              0)
        << out;
    EXPECT_EQ(content_rig::Check("tree " + at + "/t --version " + at + "/v", &out), 0) << form[0] << form[1] << out;
  }
}

// Each lying mode as curl sees it: "code bytes exit".
TEST_F(Product, LyingModesAsCurlSeesThem) {
  storage_rig::Json summary(web_rig::ReadAll(Root("product.json")));
  void* deltas = nullptr;
  void* first = nullptr;
  ASSERT_TRUE(Dictionary_GetListByKey(summary.root, "deltas", &deltas));
  ASSERT_TRUE(Dictionary_GetDictionaryByIndex(deltas, 0, &first));
  const std::string delta = "/" + Dictionary_GetStringByKey(first, "path").value_or("");
  const std::string file = "/v1/stream.bin";
  const std::string whole = std::to_string(fs::file_size(Root("v1/stream.bin")));
  const std::string sum = test_util::Shell("sha256sum < " + Root("v1/stream.bin"));
  auto fetchedSum = [&](const std::string& rules) {
    server_->SetRules(rules);
    return test_util::Shell("curl -s " + server_->Url(file) + " | sha256sum");
  };
  struct Case {
    std::string rules, curl, expected;
  } cases[] = {
      {R"([{"path":"/v1/stream","status":500}])", server_->Url(file), "500 0 22"},
      {R"([{"path":"/v1/stream","cut":1000}])", server_->Url(file), "200 1000 18"},
      {R"([{"path":"/v1/stream","ignoreRange":true}])", "-r 0-9 " + server_->Url(file), "200 " + whole + " 0"},
      {"[]", "-r 0-9 " + server_->Url(file), "206 10 0"},
      {R"([{"pattern":"\\.vemradelta$","times":1,"status":404}])", server_->Url(delta), "404 0 22"},
      {"[]", server_->Url(delta), "200"},  // the planted 404 retired
      {R"([{"path":"/v1/stream","stall":30}])", "-m 1 " + server_->Url(file), "000 0 28"},
      {R"([{"path":"/v1/stream","stallBody":30}])", "-m 1 " + server_->Url(file), "200"},
  };
  for (const Case& c : cases) {
    server_->SetRules(c.rules);
    const std::string seen = Curl("-f " + c.curl);
    EXPECT_EQ(seen.substr(0, c.expected.size()), c.expected) << c.rules << " " << c.curl;
  }
  // Flipped bytes: the length is right, the digest is not.
  EXPECT_NE(fetchedSum(R"([{"path":"/v1/stream","flip":12345}])"), sum);
  EXPECT_EQ(fetchedSum("[]"), sum);

  // One request in three lies; the log says which. A line is written after
  // its answer went out, and the stalled request above may still log late,
  // so wait for the six and look only at them.
  server_->SetRules(R"([{"path":"/v1/ignore","every":3,"status":503}])");
  std::string codes;
  for (int i = 0; i < 6; ++i) codes += Curl(server_->Url("/v1/ignore")).substr(0, 3) + " ";
  EXPECT_EQ(codes, "503 200 200 503 200 200 ");
  std::vector<std::string> lines;
  for (int wait = 0; wait < 100 && lines.size() < 6; ++wait) {
    if (wait) usleep(100 * 1000);
    lines.clear();
    std::stringstream in(server_->Log());
    for (std::string line; std::getline(in, line);)
      if (line.find(R"("path": "/v1/ignore")") != std::string::npos) lines.push_back(line);
  }
  ASSERT_EQ(lines.size(), 6u);
  EXPECT_NE(lines[0].find(R"("fault": {"status": 503})"), std::string::npos) << lines[0];
  EXPECT_EQ(lines[1].find("fault"), std::string::npos) << lines[1];
  server_->SetRules("[]");
}

}  // namespace
