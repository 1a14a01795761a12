// The guides' workflow and signed content run as they stand: the key is made
// with docs/shipping-content.md's openssl command, two versions of a small
// game are made with scripts/make-content and signed with it, the skin's
// app.json block names the key and the server, and docs/workflows.md's
// game.yaml checks, installs and launches the game, then updates it through
// deltas and launches it, then finds it up to date and launches it. (That
// unsigned documents are refused is the repository task tests' case.)

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <regex>

#include "core/dictionary.h"
#include "core/json.h"
#include "core/webcache.h"
#include "tests/base/content_rig.h"
#include "tests/docs_blocks.h"
#include "tests/workflow/doc_server.h"
#include "tests/workflow/workflow_test_util.h"
#include "workflow/workflow.h"
#include "workflow/workflowapp.h"

namespace {

using namespace workflow_test;
namespace fs = std::filesystem;

const auto* const g_environment = ::testing::AddGlobalTestEnvironment(new workflow_test::WebEnvironment);

// The line of a guide that begins with the text (a command it shows).
std::string LineOf(const std::string& page, const std::string& start) {
  std::istringstream in(test_util::ReadFile(test_paths::SourceDir() + "/docs/" + page));
  for (std::string line; std::getline(in, line);) {
    const size_t at = line.find_first_not_of(' ');
    if (at != std::string::npos && line.compare(at, start.size(), start) == 0) return line.substr(at);
  }
  return {};
}

class DocsWorkflowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!test_util::HavePython() || access("/usr/bin/xdelta3", X_OK) != 0 || access("/usr/bin/openssl", X_OK) != 0)
      GTEST_SKIP() << "python3, xdelta3 and openssl";
    fs::create_directories(dir.Path("srv"));
    server = std::make_unique<content_rig::Server>(dir.Path("srv"));
    ASSERT_GT(server->Port(), 0);

    // The publisher's key, made as the guide makes it.
    const std::string make = LineOf("shipping-content.md", "openssl genpkey");
    ASSERT_FALSE(make.empty());
    ASSERT_EQ(test_util::RunCommand("cd " + dir.path() + " && " + make, &output), 0) << output;
    const std::string show = LineOf("shipping-content.md", "openssl pkey");
    ASSERT_EQ(test_util::RunCommand("cd " + dir.path() + " && " + show, &key), 0) << key;
    while (!key.empty() && (key.back() == '\n' || key.back() == ' ')) key.pop_back();

    ASSERT_TRUE(WorkflowApp_InitMinimal("prog"));
    app = true;
    // The skin's configuration as the guide writes it, with this test's
    // key, server and data folder.
    std::string config = docs_blocks::FilesOfPage("shipping-content.md")["app.json"];
    ASSERT_FALSE(config.empty());
    config = std::regex_replace(config, std::regex("\"content\": \"[^\"]*\""), "\"content\": \"" + key + "\"");
    config = std::regex_replace(config, std::regex("https://cdn.example.com/game/"), server->Url("/"));
    config.insert(config.find('{') + 1, "\"localStorage\": \"" + dir.Path("data") + "/\",\n");
    void* document = Dictionary_Create();
    {
      core::JSON json(document);
      ASSERT_TRUE(json.Load(config)) << config;
    }
    ASSERT_TRUE(WorkflowApp_LoadConfigFromDictionary(Dictionary_SkipRoot(document)));
    Dictionary_Release(&document);
    Dictionary_SetStringByPath(WorkflowApp_GetConfigHandle(), "storage.lockDirectory",
                               (dir.Path("lock") + "/").c_str());
    // Every run reads the documents afresh: the test publishes new ones.
    for (const char* name : {"alias", "catalog", "metafile"})
      if (core::WebCacheStore* store = core::WebCacheStore::Get(name)) store->SetMinAge(0);
    workflow = docs_blocks::FilesOfPage("workflows.md")["game.yaml"];
    ASSERT_FALSE(workflow.empty());
  }
  void TearDown() override {
    if (app) WorkflowApp_RemoveMinimal();
  }

  // A build of the game at a version: its program writes the version beside
  // the install folder when it runs.
  fs::path Build(const std::string& version) {
    const fs::path root = dir.Path("build-" + version);
    fs::create_directories(root / "bin");
    fs::create_directories(root / "data");
    test_util::WriteFile((root / "bin/game").string(),
                         "#!/bin/sh\necho " + version + " > \"$(dirname \"$0\")/../../ran.txt\"\n");
    fs::permissions(root / "bin/game", fs::perms(0755));
    std::string level(20000, '\0');
    for (size_t i = 0; i < level.size(); ++i) level[i] = static_cast<char>((i * 7919) % 251);
    if (version != "1.0") level.replace(15000, 5, version);
    test_util::WriteFile((root / "data/level.dat").string(), level);
    test_util::WriteFile((root / "readme.txt").string(), "The game, version " + version + "\n");
    return root;
  }
  void Publish(const fs::path& build, const std::string& version, const std::string& more = "") {
    ASSERT_EQ(test_util::RunCommand(std::string(test_util::kPython) + " " + test_paths::SourceDir() +
                                        "/scripts/make-content " + build.string() + " " + dir.Path("srv") +
                                        " --base-url " + server->Url("/") + " --id " + version + " --piece-size 4096" +
                                        " --sign-key " + dir.Path("publisher.pem") + more,
                                    &output),
              0)
        << output;
    EXPECT_NE(output.find(key), std::string::npos) << "the command names the public key\n" << output;
  }
  // Runs the workflow's start task to its end; the version the game wrote.
  std::string Start() {
    fs::remove(dir.Path("data/ran.txt"));
    // A running launcher keeps the alias it read for a while; this one reads
    // the new one.
    if (core::WebCacheStore* store = core::WebCacheStore::Get("alias")) store->Drop(server->Url("/alias.json").c_str());
    TestWorkflow w(workflow);
    result = RunToEnd(w, "start", 120);
    lines = w.lines;
    PumpUntil([&] { return fs::exists(dir.Path("data/ran.txt")) && fs::file_size(dir.Path("data/ran.txt")) > 0; }, 20);
    std::string ran = fs::exists(dir.Path("data/ran.txt")) ? test_util::ReadFile(dir.Path("data/ran.txt")) : "";
    while (!ran.empty() && ran.back() == '\n') ran.pop_back();
    return ran;
  }
  std::string TreeProblems(const fs::path& build, const std::string& version) {
    std::string out;
    content_rig::Check("verdict " + dir.Path("data/game") + " --version " + dir.Path("srv/" + version) + " --build " +
                           build.string() + " 2>&1",
                       &out);
    if (out.find("\"problems\": []") != std::string::npos && out.find("\"extra\": []") != std::string::npos) return "";
    return out.empty() ? "no verdict" : out;
  }
  size_t Requests(const std::string& part) {
    const std::string log = server->Log();
    size_t n = 0;
    for (size_t at = log.find(part); at != std::string::npos; at = log.find(part, at + 1)) ++n;
    return n;
  }

  test_util::TempDir dir{"kl_docs_workflow"};
  std::unique_ptr<content_rig::Server> server;
  std::string output, key, workflow, result;
  std::vector<std::string> lines;
  bool app = false;
};

TEST_F(DocsWorkflowTest, ChecksInstallsUpdatesAndLaunchesSignedContent) {
  const fs::path one = Build("1.0");
  Publish(one, "1.0");
  // The server holds signed documents only.
  EXPECT_EQ(test_util::ReadFile(dir.Path("srv/alias.json")).rfind("eyJ", 0), 0u);

  EXPECT_EQ(Start(), "1.0") << result << "\n" << ::testing::PrintToString(lines);
  EXPECT_EQ(Errors(result), R"("errors":[])") << result;
  EXPECT_EQ(TreeProblems(one, "1.0"), "");

  const fs::path two = Build("1.1");
  Publish(two, "1.1", " --previous " + dir.Path("srv"));
  const size_t deltas = Requests("/1.1/delta/1.1/1.0/");
  EXPECT_EQ(Start(), "1.1") << result << "\n" << ::testing::PrintToString(lines);
  EXPECT_EQ(Errors(result), R"("errors":[])") << result;
  EXPECT_EQ(TreeProblems(two, "1.1"), "");
  EXPECT_GT(Requests("/1.1/delta/1.1/1.0/"), deltas);
  EXPECT_EQ(Requests("/1.1/pieces/"), 0u);

  // Up to date: nothing is fetched but the documents, and the game runs.
  const size_t pieces = Requests("/pieces/") + Requests("/delta/");
  EXPECT_EQ(Start(), "1.1") << result;
  EXPECT_EQ(Requests("/pieces/") + Requests("/delta/"), pieces);
}

}  // namespace
