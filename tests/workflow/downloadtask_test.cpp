// The "Download" task type against nginx on loopback with a request log:
// whole downloads, resumes compared with `curl -C -`, a server without byte
// ranges, complete and too large local files, Last-Modified, retry waits on
// the fake clock, pause and resume mid-transfer, skip, and hostile names.

#include "workflow/downloadtask.h"

#include <sys/stat.h>
#include <utime.h>

#include <algorithm>
#include <fstream>
#include <random>

#include "core/dictionary.h"
#include "core/fileops.h"
#include "core/webget.h"
#include "tests/core/web_rig.h"
#include "tests/workflow/doc_server.h"
#include "tests/workflow/workflow_test_util.h"
#include "workflow/defaulttasks.h"
#include "workflow/workflowapp.h"

namespace {

using namespace workflow_test;

// Registered before main runs, as static initialisation comes first. gtest owns and deletes the
// environment.
const auto* const g_environment = ::testing::AddGlobalTestEnvironment(new workflow_test::WebEnvironment);

// A fixed server time for the files it serves (2020-09-13).
constexpr time_t kServerTime = 1600000000;

// The generator's sequence is fixed by the C++ standard, so a seed gives the same bytes on every
// run and platform. Irregular content makes a resume at a wrong offset show up in the comparison.
std::string RandomBytes(size_t size, unsigned seed) {
  std::mt19937 generator(seed);
  std::string bytes(size, '\0');
  for (char& c : bytes) c = static_cast<char>(generator() & 0xff);
  return bytes;
}

void SetTime(const std::string& path, time_t when) {
  utimbuf times{when, when};
  utime(path.c_str(), &times);
}

// The struct is zeroed first, so a file that cannot be read gives time 0. The result has whole
// seconds, the same resolution as Last-Modified.
double FileTime(const std::string& path) {
  struct stat s {};
  stat(path.c_str(), &s);
  return static_cast<double>(s.st_mtime);
}

// nginx on a free port with a log line per request:
// "METHOD URI RANGE STATUS". /norange/ ignores byte ranges, /slow/ sends
// 256 KiB a second, /fail/ answers 503, /auth/ answers HEAD but not GET.
class Server {
 public:
  // The folders must exist before nginx starts, since it serves from www and puts its temporary
  // files under tmp. Another process can take the port between FreePort and nginx binding it, so
  // up to five ports are tried, each with a config written anew. /fail/ needs no folder because it
  // never reads a file.
  Server() {
    mkdir(dir_.Path("www").c_str(), 0755);
    mkdir(dir_.Path("tmp").c_str(), 0755);
    for (const char* sub : {"norange", "slow", "dir", "auth"}) mkdir(dir_.Path(std::string("www/") + sub).c_str(), 0755);
    for (int attempt = 0; attempt < 5 && !ready_; ++attempt) {
      port_ = web_rig::FreePort();
      WriteConfig();
      web_rig::StartNginx(child_, dir_);
      ready_ = web_rig::WaitAccepting(child_, [&] { return web_rig::Accepts(port_); });
    }
  }
  // A constructor cannot report a failed start, so the fixture asks here before it runs a test.
  bool Ready() const { return ready_; }
  // The path must begin with a slash and be percent-encoded already. It is passed on as it is,
  // which lets the tests send odd escapes.
  std::string Url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  // Writes a served file with the server's fixed modification time.
  std::string Put(const std::string& name, const std::string& bytes) const {
    const std::string path = dir_.Path("www/" + name);
    test_util::WriteFile(path, bytes);
    // The time is set after the write, as writing would move it to now. It is what the server
    // sends as Last-Modified.
    SetTime(path, kServerTime);
    return path;
  }
  // nginx writes a line once a request has ended: waits for that many
  // (10 s at most).
  std::vector<std::string> Log(size_t lines) const {
    // The whole file is read again on each of up to 1000 tries, 10 ms apart. If the lines do not
    // come, the shorter list is returned and the caller's comparison fails. More lines than asked
    // for are returned too, which exposes extra requests. With 0 there is no wait at all.
    std::vector<std::string> out;
    for (int i = 0; i < 1000; ++i) {
      out.clear();
      std::ifstream in(dir_.Path("access.log"));
      for (std::string line; std::getline(in, line);) out.push_back(line);
      if (out.size() >= lines) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return out;
  }

 private:
  void WriteConfig() const {
    const std::string d = dir_.path();
    std::string conf;
    // When started as root, nginx switches its workers to an unprivileged user, which may not be
    // able to read the test's private temporary folder.
    if (geteuid() == 0) conf += "user root;\n";
    conf += "worker_processes 1;\nerror_log " + d + "/error.log;\npid " + d + "/nginx.pid;\n";
    conf += "events { worker_connections 64; }\nhttp {\n";
    // $uri is the decoded path, so a request for a%20b.bin is logged with a blank. A request
    // without a Range header is logged with "-" in its place.
    conf += "  log_format req '$request_method $uri \"$http_range\" $status';\n";
    conf += "  access_log " + d + "/access.log req;\n";
    // By default these paths lie in system folders that an ordinary user may not be able to write.
    for (const char* t : {"client_body", "proxy", "fastcgi", "uwsgi", "scgi"})
      conf += std::string("  ") + t + "_temp_path " + d + "/tmp/" + t + ";\n";
    conf += "  default_type application/octet-stream;\n";
    conf += "  server {\n    listen 127.0.0.1:" + std::to_string(port_) + ";\n    root " + d + "/www;\n";
    // With no ranges allowed, nginx ignores the Range header and answers 200 with the whole file.
    conf += "    location /norange/ { max_ranges 0; }\n";
    conf += "    location /slow/ { limit_rate 256k; }\n";
    conf += "    location /fail/ { return 503; }\n";
    conf += "    location /auth/ { if ($request_method = GET) { return 401; } }\n  }\n}\n";
    // The temporary stream is closed at the end of the statement, so the config is complete on
    // disk before nginx is started.
    std::ofstream(dir_.Path("nginx.conf")) << conf;
  }

  // Declared before child_ and so destroyed after it: the folder with the config and the log
  // outlasts the object for the server process.
  test_util::TempDir dir_{"kl_dlserver"};
  web_rig::Child child_;
  int port_ = 0;
  bool ready_ = false;
};

// One Download task; its log lines are kept with the (fake or real)
// monotonic time they were written at.
class DownloadRun {
 public:
  // The type is handed over directly, without the workflow's lookup by name. The log callback
  // keeps a pointer to this object, so it has to stay at its address while the task lives.
  explicit DownloadRun(const std::string& definition) : task_("download", definition, &kDownloadTaskType) {
    Task_SetLogCallback(task_, this, Keep);
  }
  TaskStruct* task() const { return task_; }
  const char* id() const { return task_.id(); }
  // Starts the task and waits for its end.
  bool Go(double limit = 60) {
    Task_Start(task_);
    return PumpUntil([&] { return Task_IsCompleted(task_); }, limit);
  }
  bool Has(std::string_view text) const { return Count(text) > 0; }
  // Counts lines, not occurrences: a line holding the text twice counts once.
  int Count(std::string_view text) const {
    return static_cast<int>(std::count_if(lines_.begin(), lines_.end(),
                                          [&](const std::string& line) { return line.find(text) != std::string::npos; }));
  }
  // The time of the first line holding text at or after index from.
  std::optional<std::pair<double, size_t>> When(std::string_view text, size_t from = 0) const {
    for (size_t i = from; i < lines_.size(); ++i)
      if (lines_[i].find(text) != std::string::npos) return std::make_pair(times_[i], i);
    return std::nullopt;
  }
  std::string Lines() const {
    std::string all;
    for (const std::string& line : lines_) all += line + "\n";
    return all;
  }
  // An absent key gives nullopt, which compares unequal to any string, so the tests can compare
  // the result directly.
  std::optional<std::string> Status(const char* key) const {
    return Dictionary_GetStringByKey(Task_GetStatusDictionaryHandle(task_), key);
  }
  // The odd start value is returned if the getter writes nothing, so a key that is not there
  // cannot pass for an expected 0 or -1.
  int64_t StatusInt(const char* key) const {
    int64_t value = -12345;
    Dictionary_GetInt64ByKey(Task_GetStatusDictionaryHandle(task_), key, &value);
    return value;
  }
  std::string FirstError() const { return Task_GetErrorCount(task_) ? *Task_GetError(task_, 0) : ""; }

 private:
  // Formats the message here because the arguments are only valid during the call. Line and time
  // are pushed together, which keeps one index good for both vectors.
  static bool Keep(void* user, const char* format, ...) {
    auto* self = static_cast<DownloadRun*>(user);
    std::string line;
    va_list args;
    va_start(args, format);
    String_VPrintFormat(format, line, args);
    va_end(args);
    self->lines_.push_back(line);
    // Under a FakeClock this is the fake time, which is what lets the retry waits be measured
    // without sitting through them.
    self->times_.push_back(Time_GetCurrent());
    return true;
  }

  TestTask task_;
  std::vector<std::string> lines_;
  std::vector<double> times_;
};

// Escapes quotes and backslashes only, which is enough for the URLs and paths used here. Control
// characters would pass through unescaped.
std::string Json(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

// extra is raw JSON members without a leading comma, such as "allowResume": true. When it is empty
// no comma is written, which would otherwise break the document.
std::string Definition(const std::string& url, const std::string& output, const std::string& extra = {}) {
  return "{\"url\": " + Json(url) + ", \"outputPath\": " + Json(output) + (extra.empty() ? "" : ", " + extra) + "}";
}

// Each test gets its own server and output folder, so every access log starts empty and can be
// compared line by line.
class DownloadTaskTest : public testing::Test {
 protected:
  void SetUp() override {
    if (!web_rig::HaveNginx()) GTEST_SKIP() << "nginx is not installed";
    ASSERT_TRUE(server_.Ready());
    ASSERT_TRUE(WorkflowApp_InitMinimal("prog"));
    // gtest calls TearDown even after SetUp was skipped or failed. The flag makes sure that only
    // an application that was really set up is removed.
    app_ = true;
  }
  void TearDown() override {
    if (app_) WorkflowApp_RemoveMinimal();
  }

  // `curl -C -` on a copy of the partial file: what it makes of the same
  // start (its exit status in *status).
  std::string CurlResume(const std::string& url, const std::string& partial, int* status) {
    // curl works on a copy, so the partial file is still untouched for the task's own run. With
    // "-C -" it derives the offset from the copy's size, as the task does from its file.
    const std::string copy = out_.Path("curl.copy");
    std::filesystem::copy_file(partial, copy, std::filesystem::copy_options::overwrite_existing);
    std::string output;
    *status = test_util::RunCommand("curl -s --noproxy '*' -C - -o " + copy + " " + url, &output);
    return test_util::ReadFile(copy);
  }

  Server server_;
  test_util::TempDir out_{"kl_dlout"};
  bool app_ = false;
};

TEST_F(DownloadTaskTest, AWholeFileIntoAFolderTakesTheDecodedNameAndTheServersTime) {
  const std::string body = RandomBytes(300000, 1);
  server_.Put("dir/a b.bin", body);
  struct Case {
    bool skipTimestamp;
  } cases[] = {{false}, {true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.skipTimestamp);
    // Each run has its own folder. In a shared one the second run would find the first one's file
    // and inspect it.
    const std::string folder = out_.Path(c.skipTimestamp ? "skip" : "keep");
    // The folder has to exist already so that the output path is taken as a folder and the name
    // comes from the URL.
    mkdir(folder.c_str(), 0755);
    DownloadRun run(Definition(server_.Url("/dir/a%20b.bin"), folder, c.skipTimestamp ? "\"skipTimestamp\": true" : ""));
    ASSERT_TRUE(run.Go()) << run.Lines();
    EXPECT_EQ(Task_GetErrorCount(run.task()), 0) << run.FirstError();
    const std::string saved = folder + "/a b.bin";
    EXPECT_EQ(test_util::ReadFile(saved), body);
    if (c.skipTimestamp) {
      EXPECT_TRUE(run.Has("Server timestamps sync disabled"));
      // More than a day past the server's time means that the file kept the time of its writing.
      // The margin is small beside the years between the two dates.
      EXPECT_GT(FileTime(saved), static_cast<double>(kServerTime) + 86400);
    } else {
      EXPECT_EQ(FileTime(saved), static_cast<double>(kServerTime));
    }
    // Nothing on disk yet: no inspection.
    EXPECT_FALSE(run.Has("Checking content length"));
    // The status gives the resolved path, not the folder that was passed in. The directory part
    // ends with a slash.
    EXPECT_EQ(run.Status("outputPath"), saved);
    EXPECT_EQ(run.Status("outputFilename"), "a b.bin");
    EXPECT_EQ(run.Status("outputDirectory"), folder + "/");
    EXPECT_EQ(run.StatusInt("totalBytes"), 300000);
    EXPECT_EQ(run.StatusInt("completeBytes"), 300000);
    EXPECT_EQ(run.StatusInt("remainingBytes"), 0);
    EXPECT_EQ(run.StatusInt("responseCode"), 200);
    EXPECT_EQ(run.Status("responseMessage"), "OK");
    EXPECT_EQ(run.Status("name"), "a b.bin");
    EXPECT_EQ(run.Status("task"), std::string(run.id()));
    void* headers = nullptr;
    ASSERT_TRUE(Dictionary_GetDictionaryByKey(Task_GetStatusDictionaryHandle(run.task()), "responseHeaders", &headers));
    EXPECT_EQ(Dictionary_GetStringByKey(headers, "Content-Length"), "300000");
  }
  // Two plain GETs and no HEAD: with nothing on disk there is nothing to compare.
  const std::vector<std::string> log = server_.Log(2);
  EXPECT_EQ(log, (std::vector<std::string>{"GET /dir/a b.bin \"-\" 200", "GET /dir/a b.bin \"-\" 200"}));
}

TEST_F(DownloadTaskTest, AWorkflowRunsItThroughTheTypeTable) {
  const std::string body = RandomBytes(70000, 8);
  server_.Put("w.bin", body);
  const std::string path = out_.Path("w.bin");
  // 7000 of the 70000 bytes are on disk, so the request has to begin at byte 7000.
  test_util::WriteFile(path, body.substr(0, 7000));
  // The workflow releases the task as it completes.
  const std::string doc = "get:\n  type: Download\n  url: " + server_.Url("/w.bin") + "\n  outputPath: " + path +
                          "\n  allowResume: true\n";
  // The workflow lives only inside the lambda, so it is gone before the file and the log are
  // looked at. The result text is all that is carried out.
  const std::string result = [&] {
    TestWorkflow workflow(doc);
    return RunToEnd(workflow, "get", 60);
  }();
  EXPECT_TRUE(Holds(result, "\"errors\":[]")) << result;
  EXPECT_EQ(test_util::ReadFile(path), body);
  EXPECT_EQ(server_.Log(2).back(), "GET /w.bin \"bytes=7000-\" 206");
}

// One log serves all the cases. Each case works out how many lines it must add: one for the
// inspection if the local file has content, and one for the GET if bytes are needed.
TEST_F(DownloadTaskTest, TheInspectionDecidesBetweenResumeRestartAndDone) {
  const std::string body = RandomBytes(400000, 2);
  const std::string url = server_.Url("/file.bin");
  server_.Put("file.bin", body);
  struct Case {
    const char* name;
    std::string local;  // the file on disk before the run
    const char* extra;
    const char* line;    // a log line of the run
    const char* range;   // the GET's Range header ("" when no GET at all)
    // The default lets every entry but the one that forbids HEAD leave this out.
    const char* inspection = "HEAD";
  } cases[] = {
      {"partial, inspected with GET", body.substr(0, 150000), "\"allowResume\": true, \"allowHeadRequest\": false",
       "Resuming download from 150000", "bytes=150000-", "GET"},
      {"partial, resume allowed", body.substr(0, 150000), "\"allowResume\": true", "Resuming download from 150000",
       "bytes=150000-"},
      {"partial, resume not allowed", body.substr(0, 150000), "", "Content length detected 400000B", "-"},
      {"complete", body, "\"allowResume\": true", "File already exists at ", ""},
      {"complete, resume not allowed", body, "", "File already exists at ", ""},
      {"too large", body + "tail", "\"allowResume\": true", "Output file too large (400004 > 400000)", "-"},
      {"empty", "", "\"allowResume\": true", "Saving to ", "-"},
  };
  size_t seen = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = out_.Path("file.bin");
    test_util::WriteFile(path, c.local);
    // The local file gets the server's time, so only its size can make the difference here.
    SetTime(path, kServerTime);
    DownloadRun run(Definition(url, path, c.extra));
    ASSERT_TRUE(run.Go()) << run.Lines();
    EXPECT_EQ(Task_GetErrorCount(run.task()), 0) << run.FirstError();
    EXPECT_TRUE(run.Has(c.line)) << run.Lines();
    EXPECT_EQ(test_util::ReadFile(path), body);
    const bool get = *c.range != 0;
    // An empty file is not inspected.
    const bool head = !c.local.empty();
    // The flags add as 0 or 1: a partial file waits for two more lines, a complete or an empty one
    // for one.
    const std::vector<std::string> log = server_.Log(seen + head + get);
    // Checked before indexing, and as an equality, so an unexpected extra request fails too.
    ASSERT_EQ(log.size(), seen + head + get);
    if (head) {
      EXPECT_EQ(log[seen], std::string(c.inspection) + " /file.bin \"-\" 200");
    }
    if (get) {
      // A GET without a range brings the whole file with 200. One with a range must be answered
      // 206, or the resume did not really happen.
      EXPECT_EQ(log.back(), std::string("GET /file.bin \"") + c.range + "\" " +
                                (std::string(c.range) == "-" ? "200" : "206"));
    }
    seen = log.size();
    if (std::string(c.name) == "partial, resume allowed") {
      // curl resumes the same partial file to the same bytes.
      test_util::WriteFile(path, c.local);
      int status = -1;
      EXPECT_EQ(CurlResume(url, path, &status), body);
      EXPECT_EQ(status, 0);
      // curl's request is in the same log, so it is counted before the next case starts from seen.
      seen = server_.Log(seen + 1).size();
    }
  }
}

TEST_F(DownloadTaskTest, AServerWithoutRangesGives978ThenOneWholeDownload) {
  const std::string body = RandomBytes(200000, 3);
  const std::string url = server_.Url("/norange/n.bin");
  server_.Put("norange/n.bin", body);
  const std::string path = out_.Path("n.bin");
  test_util::WriteFile(path, body.substr(0, 50000));
  // curl refuses to resume there.
  int status = -1;
  CurlResume(url, path, &status);
  // 33 is curl's exit status for a range that the server did not honour.
  EXPECT_EQ(status, 33);

  DownloadRun run(Definition(url, path, "\"allowResume\": true"));
  ASSERT_TRUE(run.Go()) << run.Lines();
  EXPECT_EQ(Task_GetErrorCount(run.task()), 0) << run.FirstError();
  // Exactly once: after the refused resume the task must drop the partial file's offset instead of
  // trying the same range again.
  EXPECT_EQ(run.Count("Partial resume not supported due to no range request support"), 1);
  EXPECT_TRUE(run.Has("Resume not supported"));
  EXPECT_EQ(test_util::ReadFile(path), body);
  // Entry 0 is curl's own request. The task's three follow: the inspection, the range that was
  // answered 200, and the whole download.
  const std::vector<std::string> log = server_.Log(4);
  ASSERT_EQ(log.size(), 4u);
  EXPECT_EQ(log[1], "HEAD /norange/n.bin \"-\" 200");
  EXPECT_EQ(log[2], "GET /norange/n.bin \"bytes=50000-\" 200");
  EXPECT_EQ(log[3], "GET /norange/n.bin \"-\" 200");
}

// The files have equal sizes, so by size alone each would count as complete. The comparison of
// times is strict: with equal times neither option restarts, even when both are set.
TEST_F(DownloadTaskTest, LastModifiedDecidesWithOverwriteIfNewerOrOlder) {
  const std::string body = RandomBytes(10000, 4);
  server_.Put("m.bin", body);
  struct Case {
    const char* extra;
    time_t local;
    bool restarts;
    const char* line;
  } cases[] = {
      {"\"overwriteIfNewer\": true", kServerTime - 100, true, "Remote is newer than local (1600000000 > 1599999900)"},
      {"\"overwriteIfNewer\": true", kServerTime + 100, false, "File already exists at "},
      {"\"overwriteIfOlder\": true", kServerTime + 100, true, "Remote is older than local (1600000000 < 1600000100)"},
      {"\"overwriteIfOlder\": true", kServerTime - 100, false, "File already exists at "},
      {"\"overwriteIfOlder\": true, \"overwriteIfNewer\": true", kServerTime, false, "File already exists at "},
  };
  size_t seen = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.extra);
    const std::string path = out_.Path("m.bin");
    // Same size, other bytes: only a restart makes it the server's.
    std::string local = body;
    // Flipping one bit keeps the size and changes the content, so the final comparison shows
    // whether the file was fetched again.
    local[0] = static_cast<char>(local[0] ^ 1);
    test_util::WriteFile(path, local);
    SetTime(path, c.local);
    DownloadRun run(Definition(server_.Url("/m.bin"), path, std::string("\"allowResume\": true, ") + c.extra));
    ASSERT_TRUE(run.Go()) << run.Lines();
    EXPECT_TRUE(run.Has(c.line)) << run.Lines();
    EXPECT_EQ(test_util::ReadFile(path) == body, c.restarts);
    // The inspection always leaves a line, and a restart adds its GET. Waiting for both keeps late
    // lines out of the next case's count.
    seen = server_.Log(seen + 1 + c.restarts).size();
  }
}

TEST_F(DownloadTaskTest, FailuresAreRetriedAfterZeroFifteenAndThirtySeconds) {
  FakeClock clock(0.25);
  DownloadRun run(Definition(server_.Url("/fail/f.bin"), out_.Path("f.bin")));
  ASSERT_TRUE(run.Go(120)) << run.Lines();
  ASSERT_EQ(Task_GetErrorCount(run.task()), 1) << run.Lines();
  EXPECT_TRUE(run.FirstError().starts_with("WebGet_Error_")) << run.FirstError();
  const char* waits[] = {"Waiting for retry 0.00s (0/3)", "Waiting for retry 15.00s (1/3)",
                         "Waiting for retry 30.00s (2/3)"};
  const double seconds[] = {0, 15, 30};
  // The search moves forward with each attempt. "Saving to " is logged by the first attempt too,
  // so a search from the beginning would find a line before the wait.
  size_t from = 0;
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(waits[i]);
    const auto waited = run.When(waits[i], from);
    ASSERT_TRUE(waited) << run.Lines();
    const auto next = run.When("Saving to ", waited->second);
    ASSERT_TRUE(next) << run.Lines();
    // The next attempt starts once the wait is over, not before.
    EXPECT_GE(next->first - waited->first, seconds[i]);
    // The two seconds leave room for time that passes between the two log lines.
    EXPECT_LT(next->first - waited->first, seconds[i] + 2);
    from = next->second;
  }
  // After the third retry fails, the task ends and announces no further wait. That makes four
  // requests in all, the first attempt and three retries.
  EXPECT_EQ(run.Count("(3/3)"), 0);
  EXPECT_FALSE(Path_Exists(out_.Path("f.bin").c_str()));
  const std::vector<std::string> log = server_.Log(4);
  EXPECT_EQ(log, std::vector<std::string>(4, "GET /fail/f.bin \"-\" 503"));
}

TEST_F(DownloadTaskTest, AFullDiskIsNotRetried) {
  // Every write to /dev/full fails with ENOSPC.
  server_.Put("full.bin", RandomBytes(300000, 7));
  // (Its time stays untouched.)
  DownloadRun run(Definition(server_.Url("/full.bin"), "/dev/full", "\"skipTimestamp\": true"));
  ASSERT_TRUE(run.Go()) << run.Lines();
  EXPECT_TRUE(run.Has("Not enough disk space to retry")) << run.Lines();
  EXPECT_FALSE(run.Has("Waiting for retry"));
  // The error comes from the failed write and not from the transfer, which is why another request
  // could not help.
  EXPECT_TRUE(run.FirstError().starts_with("Platform_Error_")) << run.FirstError();
  EXPECT_EQ(server_.Log(1).size(), 1u);
}

TEST_F(DownloadTaskTest, AllowSkipRetriesWithoutLimitUntilSkipped) {
  // Long waits pass quickly on this clock.
  FakeClock clock(500);
  // allowSkip overrides maxRetries: the limit becomes -1, meaning none, and the 2 given here has
  // no effect.
  DownloadRun run(Definition(server_.Url("/fail/s.bin"), out_.Path("s.bin"), "\"allowSkip\": true, \"maxRetries\": 2"));
  Task_Start(run.task());
  // The wait doubles from 15 seconds at retry 1, so retry 8 waits 15 * 128 = 1920 and retry 9
  // waits 3840. Retries 10 and 11 stay at 3840, which shows the upper bound.
  ASSERT_TRUE(PumpUntil([&] { return run.Has("Waiting for retry 3840.00s (11/-1)"); }, 120)) << run.Lines();
  EXPECT_TRUE(run.Has("Re-configuring for ability to skip download"));
  EXPECT_TRUE(run.Has("Waiting for retry 1920.00s (8/-1)"));
  EXPECT_TRUE(run.Has("Waiting for retry 3840.00s (9/-1)"));
  EXPECT_TRUE(run.Has("Waiting for retry 3840.00s (10/-1)"));
  EXPECT_FALSE(Task_IsCompleted(run.task()));
  // Skipping through the download's own sender, as pages do: the sender
  // of its "Download" "Status".
  struct Sender {
    static bool Keep(void* user, const char*, const char*, const char* sender, void*) {
      *static_cast<std::string*>(user) = sender;
      return true;
    }
  };
  std::string sender;
  NotificationCenter_AddObserver("Download", "Status", &sender, Sender::Keep);
  ASSERT_TRUE(PumpUntil([&] { return !sender.empty(); }));
  // The observer holds the address of a local variable, so it is removed as soon as the sender is
  // known.
  NotificationCenter_RemoveObserver("Download", "Status", &sender, Sender::Keep);
  NotificationCenter_Fire("Download", "Skip", sender.c_str(), nullptr);
  ASSERT_TRUE(PumpUntil([&] { return Task_IsCompleted(run.task()); }));
  // A skip counts as a success. Only the "skipped" entry tells it from a finished download.
  EXPECT_EQ(Task_GetErrorCount(run.task()), 0);
  bool skipped = false;
  EXPECT_TRUE(Dictionary_GetBooleanByKey(Task_GetStatusDictionaryHandle(run.task()), "skipped", &skipped));
  EXPECT_TRUE(skipped);
  EXPECT_EQ(run.StatusInt("retryMax"), -1);
}

TEST_F(DownloadTaskTest, AGetRefusedAfterAHeadIsInspectedAgainWithGet) {
  const std::string body = RandomBytes(5000, 6);
  server_.Put("auth/a.bin", body);
  const std::string path = out_.Path("a.bin");
  test_util::WriteFile(path, body.substr(0, 1000));
  // With no retries allowed, the third request in the log cannot be a retry: it is the second
  // inspection, made with GET and without a range.
  DownloadRun run(Definition(server_.Url("/auth/a.bin"), path, "\"allowResume\": true, \"maxRetries\": 0"));
  ASSERT_TRUE(run.Go()) << run.Lines();
  EXPECT_EQ(run.FirstError(), "WebGet_Error_401") << run.Lines();
  EXPECT_EQ(run.StatusInt("responseCode"), 401);
  // The partial file stays as it was.
  EXPECT_EQ(test_util::ReadFile(path), body.substr(0, 1000));
  const std::vector<std::string> log = server_.Log(3);
  EXPECT_EQ(log, (std::vector<std::string>{"HEAD /auth/a.bin \"-\" 200", "GET /auth/a.bin \"bytes=1000-\" 401",
                                           "GET /auth/a.bin \"-\" 401"}));
}

// The local file has content, so an inspection comes first. When it fails, no GET follows and the
// file on disk is left alone.
TEST_F(DownloadTaskTest, AFailedInspectionIsTheTasksError) {
  const std::string path = out_.Path("i.bin");
  test_util::WriteFile(path, "partial");
  DownloadRun run(Definition(server_.Url("/fail/i.bin"), path, "\"allowResume\": true, \"maxRetries\": 0"));
  ASSERT_TRUE(run.Go()) << run.Lines();
  EXPECT_EQ(run.FirstError(), "WebGet_Error_503") << run.Lines();
  EXPECT_EQ(run.StatusInt("responseCode"), 503);
  EXPECT_EQ(test_util::ReadFile(path), "partial");
  EXPECT_EQ(server_.Log(1), std::vector<std::string>{"HEAD /fail/i.bin \"-\" 503"});
}

TEST_F(DownloadTaskTest, PauseThenResumeInspectsAgainAndResumesWithARange) {
  const std::string body = RandomBytes(1200000, 5);
  const std::string url = server_.Url("/slow/p.bin");
  server_.Put("slow/p.bin", body);
  const std::string path = out_.Path("p.bin");
  // Too large: the first transfer starts the file anew, and the resume
  // after the pause still resumes.
  test_util::WriteFile(path, body + "tail");
  FakeClock clock(0.01);
  DownloadRun run(Definition(url, path, "\"allowResume\": true"));
  Task_Start(run.task());
  const auto size = static_cast<int64_t>(body.size());
  // The file starts out 4 bytes larger than the served one, so a size between 0 and the full size
  // proves that it was emptied and that new data has arrived.
  ASSERT_TRUE(PumpUntil([&] {
    const int64_t now = Path_GetFileSize(path.c_str());
    return now > 0 && now < size;
  }, 30)) << run.Lines();
  NotificationCenter_Fire("Task", "Pause", run.id(), nullptr);
  Pump();
  bool paused = false;
  ASSERT_TRUE(PumpUntil([&] {
    return Dictionary_GetBooleanByKey(Task_GetStatusDictionaryHandle(run.task()), "paused", &paused) && paused;
  }));
  // The rate limit stretches the transfer over several seconds of real time to leave room for the
  // pause. If it finished all the same, the checks below would mean nothing.
  ASSERT_FALSE(Task_IsCompleted(run.task())) << "the transfer ended before the pause";
  void* status = Task_GetStatusDictionaryHandle(run.task());
  EXPECT_EQ(Dictionary_GetBooleanByKey(status, "active"), false);
  EXPECT_EQ(Dictionary_GetBooleanByKey(status, "canPauseResume"), true);
  double average = 0;
  EXPECT_TRUE(Dictionary_GetFloatByKey(status, "remoteAvgReadSpeed", &average));
  // A paused transfer has no speed, and -1 marks that.
  EXPECT_EQ(average, -1);
  // These 100 seconds pass on the fake clock while the task is paused, and pauseTime must account
  // for them at the end.
  FakeClock::Advance(100);
  // nginx logs a request when it ends, so the GET's line shows that the pause closed the
  // connection and did not merely stop reading.
  const std::vector<std::string> first = server_.Log(2);
  ASSERT_EQ(first.size(), 2u);
  EXPECT_EQ(first[0], "HEAD /slow/p.bin \"-\" 200");
  EXPECT_EQ(first[1], "GET /slow/p.bin \"-\" 200");

  NotificationCenter_Fire("Task", "Resume", run.id(), nullptr);
  ASSERT_TRUE(PumpUntil([&] { return Task_IsCompleted(run.task()); }, 60)) << run.Lines();
  EXPECT_EQ(Task_GetErrorCount(run.task()), 0) << run.FirstError();
  EXPECT_EQ(test_util::ReadFile(path), body);
  // The pause counts as pause time, not as active time.
  double pauseTime = 0, activeTime = 0;
  EXPECT_TRUE(Dictionary_GetFloatByKey(status, "pauseTime", &pauseTime));
  EXPECT_TRUE(Dictionary_GetFloatByKey(status, "activeTime", &activeTime));
  EXPECT_GE(pauseTime, 100);
  EXPECT_GT(activeTime, 0);
  const auto resumed = run.When("Resuming download from ");
  ASSERT_TRUE(resumed) << run.Lines();
  const std::string line = run.Lines();
  // 23 is the length of the searched text including its last blank, so the number starts right
  // there. atoll stops at the first character that is not a digit.
  const size_t at = line.find("Resuming download from ") + 23;
  const int64_t offset = std::atoll(line.c_str() + at);
  // The offset depends on how much arrived before the pause. It is only bounded here, and then
  // used to build the exact Range header expected in the log.
  EXPECT_GT(offset, 0);
  EXPECT_LT(offset, static_cast<int64_t>(body.size()));
  EXPECT_TRUE(run.Has("Output file too large (1200004 > 1200000)"));
  const std::vector<std::string> log = server_.Log(4);
  ASSERT_EQ(log.size(), 4u);
  EXPECT_EQ(log[2], "HEAD /slow/p.bin \"-\" 200");
  EXPECT_EQ(log[3], "GET /slow/p.bin \"bytes=" + std::to_string(offset) + "-\" 206");

  // curl, resuming from the same bytes, ends with the same file.
  test_util::WriteFile(out_.Path("partial"), body.substr(0, static_cast<size_t>(offset)));
  int curlStatus = -1;
  EXPECT_EQ(CurlResume(url, out_.Path("partial"), &curlStatus), test_util::ReadFile(path));
  EXPECT_EQ(curlStatus, 0);
}

// The last part of the URL is decoded before it is judged: "..%2F..%2Fescaped" becomes
// "../../escaped". Names with a slash, a backslash or a zero byte, the name ".." and an empty name
// are all turned down, so the folder stays the only place written to.
TEST_F(DownloadTaskTest, ArgumentsAndHostileNamesAreRefusedBeforeAnyRequest) {
  const std::string folder = out_.Path("inside");
  mkdir(folder.c_str(), 0755);
  struct Case {
    std::string definition;
    const char* error;
    const char* line;
  } cases[] = {
      {"{\"outputPath\": " + Json(folder) + "}", kTaskErrorMissingArg, "\"url\" argument not defined"},
      {"{\"url\": " + Json(server_.Url("/x")) + "}", kTaskErrorMissingArg, "\"outputPath\" argument not defined"},
      {Definition(server_.Url("/dir/..%2F..%2Fescaped"), folder), kTaskErrorInvalidArg,
       "Filename not specified in output path or url"},
      {Definition(server_.Url("/dir/..%5Cescaped"), folder), kTaskErrorInvalidArg,
       "Filename not specified in output path or url"},
      {Definition(server_.Url("/dir/%2E%2E"), folder), kTaskErrorInvalidArg,
       "Filename not specified in output path or url"},
      {Definition(server_.Url("/dir/a%00b"), folder), kTaskErrorInvalidArg,
       "Filename not specified in output path or url"},
      {Definition(server_.Url("/dir/"), folder), kTaskErrorInvalidArg, "Filename not specified in output path or url"},
      {Definition(server_.Url("/dir/%2Fetc%2Fx"), folder + "/"), kTaskErrorInvalidArg,
       "Filename not specified in output path or url"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.definition);
    DownloadRun run(c.definition);
    ASSERT_TRUE(run.Go());
    EXPECT_TRUE(Task_HasError(run.task(), c.error)) << run.FirstError();
    EXPECT_TRUE(run.Has(c.line)) << run.Lines();
  }
  EXPECT_TRUE(Path_IsDirectoryEmpty(folder.c_str(), false));
  // A name that climbed one folder up from "inside" would have landed here.
  EXPECT_FALSE(Path_Exists(out_.Path("escaped").c_str()));
  // Not one request reached the server.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  // The absence of a request cannot be waited for, so the short sleep gives a stray one time to
  // reach the log. Log(0) then reads the file just once.
  EXPECT_TRUE(server_.Log(0).empty());
}

}  // namespace

namespace {

// The struct is zero except for its class id, so the check has to happen before any other field is
// used. Each pattern is matched against what the dying process writes to stderr.
TEST(DownloadDeathTest, HandlesOfAnotherClassAbort) {
  // This style runs the test binary again for each death check instead of only forking, which is
  // dependable when threads are running.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  ClassStruct other{};
  other.class_id = 0x11111111;
  // Release takes the address of the handle, so the pointer needs a variable of its own.
  void* handle = &other;
  EXPECT_DEATH(Download_Release(&handle), "Class mismatch pointer .* expected 0x7c3e5a11 but was 0x11111111");
  EXPECT_DEATH(Download_AddRef(&other), "expected 0x7c3e5a11");
  EXPECT_DEATH(Download_Create(nullptr), "Pointer is NULL");
}

}  // namespace
