#include "core/har.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "core/debug.h"
#include "core/webrequest.h"
#include "tests/test_paths.h"
#include "tests/core/test_util.h"
#include "tests/core/web_rig.h"

namespace {

using web_rig::Fixture;

const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new web_rig::Environment);

// har-validator (the HAR 1.2 schema) on a file; "" when it is valid.
std::string HarValidator(const std::string& path) {
  const std::string module = test_paths::SourceDir() + "/.node/node_modules/har-validator";
  const std::string script = "const v=require('" + module +
                             "');const f=require('fs');v.har(JSON.parse(f.readFileSync('" + path +
                             "','utf8'))).then(()=>console.log('valid')).catch(e=>{console.log(JSON.stringify("
                             "e.errors||String(e)));process.exit(1)})";
  std::string output;
  test_util::RunCommand("node -e \"" + script + "\"", &output);
  return output == "valid\n" ? "" : output;
}

class NetworkLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (access("/usr/bin/npm", X_OK) != 0 && test_util::Shell("command -v npm").empty())
      GTEST_SKIP() << "npm is not installed: the HAR schema check needs node and har-validator";
    ASSERT_TRUE(std::filesystem::exists(test_paths::SourceDir() + "/.node/node_modules/har-validator"))
        << "har-validator is missing: run scripts/setup";
    core::internal::NetworkLog_Configure(true, -1, dir_.Path("net.har"), 0.05);
  }
  void TearDown() override { core::internal::NetworkLog_Configure(false, -1, "", 3); }

  // Runs the requests through the pool and waits for their batch on disk.
  void RunBatch(const std::vector<core::WebRequest*>& requests) {
    struct Count : core::WebRequest::Observer {
      void RequestDone(core::WebRequest*) override { ++done; }
      size_t done = 0;
    } count;
    for (core::WebRequest* r : requests) {
      r->observer_ = &count;
      ASSERT_TRUE(r->Enqueue());
    }
    ASSERT_TRUE(web_rig::PumpUntil([&] { return count.done == requests.size(); }));
    ASSERT_TRUE(web_rig::PumpUntil([] { return core::internal::NetworkLog_WaitIdle(); }));
    for (core::WebRequest* r : requests) r->observer_ = nullptr;
  }
  static std::unique_ptr<core::WebRequest> Make(const std::string& url) {
    auto r = core::WebRequest::GetCreator()("httpRequest", nullptr, nullptr);
    r->SetUrl(url.c_str());
    return r;
  }

  test_util::TempDir dir_;
};

TEST_F(NetworkLogTest, TwoBatchesMakeOneValidDocumentWithoutSecrets) {
  Fixture server;
  auto cookies = Make(server.Url("/cookies?x=1&y=two"));
  cookies->SetHeaderValue("Authorization", "Bearer request-secret", true);
  cookies->CookieSet("session", "cookie-secret", "");
  auto form = Make(server.Url("/echo"));
  form->type_ = core::WebRequest::kPost;
  form->SetPostData(reinterpret_cast<const uint8_t*>("a=1&b"), 5);
  RunBatch({cookies.get(), form.get()});

  auto bad = Make(server.Url("/badutf8"));
  auto missing = Make(server.Url("/status/404"));
  auto head = Make(server.Url("/bytes/10"));
  head->type_ = core::WebRequest::kHead;
  RunBatch({bad.get(), missing.get(), head.get()});

  const std::string path = dir_.Path("net.har");
  const std::string text = test_util::ReadFile(path);
  EXPECT_EQ(HarValidator(path), "");
  std::string checked;
  EXPECT_EQ(test_util::RunPython("har_check.py", path, &checked), 0) << checked;
  EXPECT_EQ(checked, "5\n");
  struct stat info {};
  ASSERT_EQ(stat(path.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);

  EXPECT_EQ(text.find("request-secret"), std::string::npos);
  EXPECT_EQ(text.find("cookie-secret"), std::string::npos);
  EXPECT_NE(text.find(R"({"name":"Authorization","value":"********"})"), std::string::npos) << text;
  EXPECT_NE(text.find(R"({"name":"x","value":"1"},{"name":"y","value":"two"})"), std::string::npos);
  // One name and value per cookie; attributes HAR has no member for are left out.
  EXPECT_NE(text.find(R"({"name":"id","value":"********","path":"/","httpOnly":true})"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("secure":true,"expires":"2037-10-21T07:28:00.000Z")"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("postData":{"mimeType":"application/x-www-form-urlencoded","text":"a=1&b","params":)"
                      R"([{"name":"a","value":"1"},{"name":"b","value":""}]})"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find(R"("X-Bad","value":"caf\u00e9 \u00ff")"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("_initiator":{"type":"httpRequest"})"), std::string::npos);
  EXPECT_NE(text.find(R"("method":"HEAD")"), std::string::npos);
  EXPECT_NE(text.find(R"("status":404,"statusText":"Status")"), std::string::npos);
  EXPECT_TRUE(text.ends_with("\n    ]\n  }\n}\n"));
}

TEST_F(NetworkLogTest, EntriesIndentAndKeepTheirTimingsInRange) {
  core::NetworkLog::Entry entry;
  entry.initiator = "download";
  entry.method = 1;
  entry.url = "http://h/x";
  entry.http_version = 2;
  entry.timings.start_time = 1445412480;
  entry.timings.wait = -1;
  entry.timings.send = -3;
  entry.timings.connect = -0.5;
  const std::string text = core::internal::NetworkLog_FormatEntry(entry, 2);
  EXPECT_TRUE(text.starts_with("\n      {\n        \"_initiator\":{\n          \"type\":\"download\"\n        },"))
      << text;
  EXPECT_TRUE(text.ends_with("\n        }\n      }")) << text;
  EXPECT_NE(text.find("\"startedDateTime\":\"2015-10-21T07:28:00.000Z\""), std::string::npos);
  EXPECT_NE(text.find("\"send\":0,"), std::string::npos);
  EXPECT_NE(text.find("\"wait\":0,"), std::string::npos);
  EXPECT_NE(text.find("\"connect\":-1,"), std::string::npos);
  EXPECT_NE(text.find("\"bodySize\":0\n        },"), std::string::npos);
  EXPECT_EQ(text.find("postData"), std::string::npos);

  // A cache hit never read yet gives its commit time as the last access.
  entry.has_cache = true;
  entry.cache_before = core::WebCacheHit{0, -1, -1, 1445412000, "\"tag\"", nullptr};
  const std::string cached = core::internal::NetworkLog_FormatEntry(entry, -1);
  EXPECT_NE(cached.find(R"("cache":{"beforeRequest":{"lastAccess":"2015-10-21T07:20:00.000Z","eTag":"\"tag\"","hitCount":0},"afterRequest":null})"),
            std::string::npos)
      << cached;
}

TEST_F(NetworkLogTest, AppendModeContinuesOnlyACompleteFile) {
  Fixture server;
  const std::string path = dir_.Path("net.har");
  Debug_SetFlags(Debug_Flags() | core::debug_flags::kAppend);
  for (const bool complete : {false, true}) {
    SCOPED_TRACE(complete);
    core::internal::NetworkLog_Configure(true, -1, path, 0.05);
    if (!complete) test_util::WriteFile(path, "{\"log\":{\"entries\":[{\"cut short");  // a run that died mid-write
    auto request = Make(server.Url("/bytes/1"));
    RunBatch({request.get()});
    EXPECT_EQ(HarValidator(path), "");
    std::string checked;
    test_util::RunPython("har_check.py", path, &checked);
    EXPECT_EQ(checked, complete ? "2\n" : "1\n");
  }
  Debug_SetFlags(Debug_Flags() & ~core::debug_flags::kAppend);
}

TEST(NetworkLogOffTest, WithoutTheSwitchNothingIsWritten) {
  test_util::TempDir dir;
  core::internal::NetworkLog_Configure(false, -1, dir.Path("net.har"), 0.01);
  Fixture server;
  auto request = core::WebRequest::GetCreator()("test", nullptr, nullptr);
  request->SetUrl(server.Url("/bytes/1").c_str());
  struct Done : core::WebRequest::Observer {
    void RequestDone(core::WebRequest*) override { done = true; }
    bool done = false;
  } done;
  request->observer_ = &done;
  ASSERT_TRUE(request->Enqueue());
  ASSERT_TRUE(web_rig::PumpUntil([&] { return done.done; }));
  web_rig::PumpUntil([] { return false; }, 0.1);
  EXPECT_FALSE(std::filesystem::exists(dir.Path("net.har")));
}

}  // namespace
