// ctest-labels: tsan
#include "core/analytics.h"

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <curl/curl.h>
#include <gtest/gtest.h>

#include "build/core/_analytics.h"
#include "core/cmdline.h"
#include "core/coreinterop.h"
#include "core/debug.h"
#include "core/dictionary.h"
#include "core/hash.h"
#include "core/json.h"
#include "core/sysinfo.h"
#include "core/time.h"
#include "tests/core/loopback_http_server.h"
#include "tests/core/test_util.h"

namespace {

using testing_http::LoopbackServer;
using testing_http::Reply;
using State = core::internal::AnalyticsState;

std::atomic<double> g_now{1000.0};
double FakeNow() { return g_now.load(); }

State Now() { return core::internal::Analytics_GetState(); }

// One main-loop pass, then the sender it started runs to its end.
bool Pass() {
  const bool busy = Analytics_Process();
  core::internal::Analytics_WaitForSender();
  return busy;
}

void* Parse(const std::string& json) {
  void* document = Dictionary_Create();
  core::JSON(document).Load(json);
  return document;
}

// The values of one field of every event of a posted batch.
std::vector<std::string> Field(const std::string& body, const char* path = "event") {
  void* document = Parse(body);
  std::vector<std::string> out;
  void* list = Dictionary_SkipRootContainer(document);
  void* item = nullptr;
  for (bool more = Dictionary_ItemGetFirst(list, &item); more && item; more = Dictionary_ItemGetNext(list, item, &item)) {
    void* event = nullptr;
    Dictionary_ItemGetDictionaryHandle(list, item, &event);
    out.push_back(event ? Dictionary_GetStringByPath(event, path).value_or("<none>") : "<not an object>");
  }
  Dictionary_Release(&document);
  return out;
}

bool Send(const char* name, const std::string& n = "") {
  void* info = Dictionary_Create();
  if (!n.empty()) Dictionary_SetStringByKey(info, "n", n.c_str());
  const bool queued = Analytics_SendEvent(name, info);
  Dictionary_Release(&info);
  return queued;
}

bool LoadConfig(const std::string& json) {
  void* document = Parse(json);
  const bool ok = Analytics_LoadConfigFromDictionary(Dictionary_SkipRoot(document));
  Dictionary_Release(&document);
  return ok;
}

using test_util::CaptureLog;

// A loopback port with nobody listening.
std::string DeadUrl() {
  LoopbackServer* probe = new LoopbackServer;
  const int port = probe->Port();
  delete probe;
  return "http://127.0.0.1:" + std::to_string(port) + "/track/";
}

class AnalyticsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* v : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) unsetenv(v);
    g_now = 1000.0;
    Time_CurrentOverride(FakeNow);
    core::internal::Analytics_SetRequestTimeout(1);
    ASSERT_TRUE(Analytics_Init());
    Analytics_SetEndpoint(server_.Url("/track/").c_str());
    Analytics_SetKey("test-key");
  }
  void TearDown() override {
    Analytics_Remove();
    Time_CurrentOverride(nullptr);
  }

  // Bodies the server accepted with a 2xx answer.
  std::vector<std::string> Accepted() const {
    std::vector<std::string> out;
    for (const auto& r : server_.Requests())
      if (r.status >= 200 && r.status <= 299) out.push_back(r.body);
    return out;
  }
  std::vector<std::string> AcceptedEvents(const char* path = "n") const {
    std::vector<std::string> out;
    for (const std::string& body : Accepted())
      for (const std::string& v : Field(body, path)) out.push_back(v);
    return out;
  }

  LoopbackServer server_;
};

TEST_F(AnalyticsTest, NothingIsSentWithoutKeyEndpointOrConsent) {
  Analytics_SetKey("");
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(Send("Start"));
  EXPECT_FALSE(Pass());
  EXPECT_FALSE(Analytics_Flush(true));
  EXPECT_EQ(Now().queued, 3);
  Analytics_SetKey("test-key");
  Analytics_SetEndpoint("");
  EXPECT_FALSE(Pass());
  Analytics_SetEndpoint(server_.Url("/track/").c_str());
  Analytics_SetEnabled(false);
  EXPECT_EQ(Now().queued, 0);
  EXPECT_FALSE(Send("Start"));
  EXPECT_FALSE(Pass());
  EXPECT_EQ(server_.Count(), 0u);
}

TEST_F(AnalyticsTest, BatchesArriveCompleteAndInOrder) {
  for (int i = 0; i < 250; ++i) ASSERT_TRUE(Send("Tick", std::to_string(i)));
  EXPECT_TRUE(Analytics_Process());
  core::internal::Analytics_WaitForSender();
  const auto requests = server_.Requests();
  ASSERT_EQ(requests.size(), 3u);
  std::vector<size_t> sizes;
  for (const auto& r : requests) {
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.path, "/track/");
    EXPECT_EQ(r.Header("X-Api-Key"), "test-key");
    EXPECT_EQ(r.Header("Content-Type"), "application/json");
    sizes.push_back(Field(r.body).size());
    for (const std::string& machine : Field(r.body, "machine")) EXPECT_EQ(machine, Analytics_GetMachineId());
    for (const std::string& session : Field(r.body, "session")) EXPECT_EQ(session, Analytics_GetSessionId());
  }
  EXPECT_EQ(sizes, (std::vector<size_t>{100, 100, 50}));
  std::vector<std::string> expected;
  for (int i = 0; i < 250; ++i) expected.push_back(std::to_string(i));
  EXPECT_EQ(AcceptedEvents(), expected);
  EXPECT_EQ(Now().queued, 0);
  EXPECT_FALSE(Analytics_Process());

  // The body is a plain JSON array of objects, as python reads it.
  const std::string path = testing::TempDir() + "analytics_body.json";
  std::ofstream(path) << requests[2].body;
  FILE* pipe = popen(("/usr/bin/python3 -c \"import json; d = json.load(open('" + path +
                      "')); print(type(d).__name__, len(d), d[0]['event'], d[-1]['n'])\"")
                         .c_str(),
                     "r");
  ASSERT_NE(pipe, nullptr);
  char line[128] = {};
  ASSERT_NE(fgets(line, sizeof(line), pipe), nullptr);
  pclose(pipe);
  EXPECT_STREQ(line, "list 50 Tick 249\n");
}

// Every failing answer keeps the batch; the retry re-posts the same batch
// and a success removes exactly what was sent.
TEST_F(AnalyticsTest, FailuresKeepTheBatchUntilASuccess) {
  struct Case {
    const char* label;
    Reply reply;
    int outcome;
    bool dead;
  };
  const Case cases[] = {
      {"404", Reply::Status(404), 404, false},
      {"500", Reply::Status(500), 500, false},
      {"dropped connection", Reply::Drop(), CURLE_GOT_NOTHING, false},
      {"stall", Reply::Stall(), CURLE_OPERATION_TIMEDOUT, false},
      {"302 without a target", Reply::Status(302), 302, false},
      {"connection refused", Reply::Status(200), CURLE_COULDNT_CONNECT, true},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    g_now = g_now + 1000;  // the interval since the last success has passed
    const size_t before = Accepted().size();
    const std::string first = std::to_string(n++), second = std::to_string(n++);
    Send("Item", first);
    Send("Item", second);
    if (c.dead)
      Analytics_SetEndpoint(DeadUrl().c_str());
    else
      server_.Script({c.reply});
    Pass();
    State s = Now();
    EXPECT_EQ(s.lastSendError, c.outcome);
    EXPECT_EQ(s.consecutiveFailures, 1);
    EXPECT_EQ(s.queued, 2);
    EXPECT_EQ(s.sending, 2);
    EXPECT_EQ(s.batchState, 1);
    EXPECT_EQ(s.retryTime, g_now.load());  // the first retry is at once
    // An event queued meanwhile waits for the next batch.
    Send("Item", "late" + first);
    Analytics_SetEndpoint(server_.Url("/track/").c_str());
    Pass();
    s = Now();
    EXPECT_EQ(s.consecutiveFailures, 0);
    EXPECT_EQ(s.lastSendError, 0);
    EXPECT_EQ(s.retryTime, 0);
    EXPECT_EQ(s.queued, 0);
    const auto accepted = Accepted();
    ASSERT_EQ(accepted.size(), before + 2);
    EXPECT_EQ(Field(accepted[before], "n"), (std::vector<std::string>{first, second}));
    EXPECT_EQ(Field(accepted[before + 1], "n"), (std::vector<std::string>{"late" + first}));
  }
}

TEST_F(AnalyticsTest, RedirectedBatchIsPostedAgainToItsTarget) {
  for (int status : {301, 302, 303, 307}) {
    SCOPED_TRACE(status);
    g_now = g_now + 1000;
    const size_t before = server_.Count();
    Send("Moved", std::to_string(status));
    server_.Script({Reply::Status(status, "/moved/"), Reply::Status(200)});
    Pass();
    const auto requests = server_.Requests();
    ASSERT_EQ(requests.size(), before + 2);
    EXPECT_EQ(requests[before + 1].method, "POST");
    EXPECT_EQ(requests[before + 1].path, "/moved/");
    EXPECT_EQ(requests[before + 1].body, requests[before].body);
    EXPECT_EQ(requests[before + 1].Header("X-Api-Key"), "test-key");
    EXPECT_EQ(Now().queued, 0);
  }
  // A redirect off https to another host is not followed.
  Send("Moved", "away");
  server_.Script({Reply::Status(302, "http://example.com/track/")});
  g_now = g_now + 1000;
  const size_t before = server_.Count();
  Pass();
  EXPECT_EQ(server_.Count(), before + 1);
  EXPECT_EQ(Now().lastSendError, 302);
  EXPECT_EQ(Now().queued, 1);
  // Endless redirects end as a failure.
  Analytics_SetEnabled(false);
  Analytics_SetEnabled(true);
  Send("Loop");
  g_now = g_now + 1000;
  server_.Script(std::vector<Reply>(10, Reply::Status(302, "/again/")));
  Pass();
  EXPECT_EQ(Now().lastSendError, 985);
}

TEST_F(AnalyticsTest, RetryScheduleBacksOffAndEndsOnSuccess) {
  const double expected300[] = {0, 15, 30, 60, 120, 240, 300, 300, 300, 300};
  const double expected0[] = {0, 15, 30, 60, 120, 240, 480, 960, 1920, 3840, 3840};
  for (int i = 0; i < 10; ++i) EXPECT_EQ(core::internal::Analytics_RetryDelay(i, 300), expected300[i]) << i;
  for (int i = 0; i < 11; ++i) EXPECT_EQ(core::internal::Analytics_RetryDelay(i, 0), expected0[i]) << i;

  server_.Script({Reply::Status(500), Reply::Status(500), Reply::Status(500)});
  Send("Retry");
  Pass();
  EXPECT_EQ(Now().retryTime, 1000.0);
  Pass();
  EXPECT_EQ(Now().retryTime, 1015.0);
  g_now = 1010.0;
  Pass();
  EXPECT_EQ(server_.Count(), 2u);  // not due yet
  g_now = 1015.0;
  Pass();
  EXPECT_EQ(Now().consecutiveFailures, 3);
  EXPECT_EQ(Now().retryTime, 1045.0);
  g_now = 1045.0;
  Pass();
  EXPECT_EQ(server_.Count(), 4u);
  EXPECT_EQ(Now().retryTime, 0);
  // After the success single events wait for the interval again.
  Send("Later");
  Pass();
  EXPECT_EQ(server_.Count(), 4u);
  g_now = 1045.0 + 300;
  Pass();
  EXPECT_EQ(server_.Count(), 5u);
}

TEST_F(AnalyticsTest, OptOutDropsTheBatchWaitingForItsRetry) {
  server_.Script({Reply::Status(500)});
  Send("Private", "old1");
  Send("Private", "old2");
  Pass();
  ASSERT_EQ(Now().batchState, 1);
  Analytics_SetEnabled(false);
  EXPECT_EQ(Now().queued, 0);
  EXPECT_EQ(Now().consecutiveFailures, 0);
  Analytics_SetEnabled(true);
  Send("Fresh", "new");
  g_now = 2000.0;
  Pass();
  EXPECT_EQ(AcceptedEvents(), std::vector<std::string>{"new"});
}

TEST_F(AnalyticsTest, QueueBoundsEvictTheSameNameFirst) {
  auto left = [] {
    void* dump = Dictionary_Create();
    Analytics_Dump(dump);
    std::vector<std::string> out;
    void* item = nullptr;
    for (bool more = Dictionary_ItemGetFirst(dump, &item); more && item;
         more = Dictionary_ItemGetNext(dump, item, &item)) {
      void* e = nullptr;
      Dictionary_ItemGetDictionaryHandle(dump, item, &e);
      out.push_back(Dictionary_GetStringByKey(e, "n").value_or("?"));
    }
    Dictionary_Release(&dump);
    return out;
  };
  ASSERT_TRUE(LoadConfig(R"({"analytics": {"maxEvents": 3}})"));
  const std::string log = CaptureLog([] {
    Send("Start", "s");
    Send("WebGetError", "e1");
    Send("Other", "o");
    Send("WebGetError", "e2");  // replaces e1
    Send("Done", "d");          // no other "Done": the oldest goes
  });
  size_t warnings = 0;
  for (size_t at = log.find("Analytics event count exceeds max size (3)"); at != std::string::npos;
       at = log.find("Analytics event count exceeds max size (3)", at + 1))
    ++warnings;
  EXPECT_EQ(warnings, 1u);
  EXPECT_EQ(left(), (std::vector<std::string>{"o", "e2", "d"}));

  // 0 keeps a queue of one: each event replaces the one before.
  LoadConfig(R"({"analytics": {"maxEvents": 0}})");
  Send("A", "1");
  Send("B", "2");
  EXPECT_EQ(left(), std::vector<std::string>{"2"});
}

TEST_F(AnalyticsTest, FiltersAndConfiguration) {
  ASSERT_TRUE(LoadConfig(R"({"analytics": {
      "excludeEvents": ["WebGet*"], "includeEvents": ["WebGetError"],
      "crashDump": false, "maxSendEvents": 0, "sendInterval": 60,
      "endPoint": "https://collector.example.org/track/", "key": "from-config"}})"));
  EXPECT_TRUE(Analytics_EventFilter("WebGetError"));
  EXPECT_TRUE(Analytics_EventFilter("webgeterror"));
  EXPECT_FALSE(Analytics_EventFilter("WebGetXCache"));
  EXPECT_FALSE(Analytics_EventFilter("CrashDump"));
  EXPECT_TRUE(Analytics_EventFilter("Launch"));
  EXPECT_FALSE(Send("WebGetXCache"));
  EXPECT_EQ(Now().nextSendTime, 1060.0);
  // A new exclude list replaces the old one.
  LoadConfig(R"({"analytics": {"excludeEvents": ["Launch"], "sendWebGetXCache": false}})");
  EXPECT_FALSE(Analytics_EventFilter("launch"));
  EXPECT_TRUE(Analytics_EventFilter("CrashDump"));
  EXPECT_FALSE(Analytics_EventFilter("WebGetXCache"));
  // maxSendEvents 0 means batches of one.
  Analytics_SetEndpoint(server_.Url("/track/").c_str());
  Send("One", "1");
  Send("Two", "2");
  Pass();
  EXPECT_EQ(server_.Count(), 2u);
  EXPECT_EQ(server_.Requests()[0].Header("X-Api-Key"), "from-config");
}

TEST_F(AnalyticsTest, ExtraValuesAndPrivateItems) {
  void* global = Parse(R"({"a": "global", "b": "{Lower:XY}"})");
  Analytics_Extend(global);
  Dictionary_Release(&global);
  void* info = Parse(R"({"arguments": {"analytics": {"a": "{Lower:OWN}"}, "other": "kept"}, "secret": "s"})");
  void* fields = Dictionary_SkipRoot(info);
  void* item = nullptr;
  Dictionary_ItemFindByKey(fields, "secret", nullptr, &item);
  Dictionary_ItemSetPrivate(fields, item, true);
  ASSERT_TRUE(Analytics_SendEvent("Extra", fields));
  Dictionary_Release(&info);

  // The crash dump's copy takes the global values over the event's own.
  void* dump = Dictionary_Create();
  Analytics_Dump(dump);
  void* dumped = nullptr;
  Dictionary_GetDictionaryByIndex(dump, 0, &dumped);
  ASSERT_NE(dumped, nullptr);
  EXPECT_EQ(Dictionary_GetStringByPath(dumped, "analytics.a").value_or(""), "global");
  Dictionary_Release(&dump);

  Pass();
  ASSERT_EQ(Accepted().size(), 1u);
  const std::string body = Accepted()[0];
  EXPECT_EQ(Field(body, "analytics.a"), std::vector<std::string>{"own"});
  EXPECT_EQ(Field(body, "analytics.b"), std::vector<std::string>{"xy"});
  EXPECT_EQ(Field(body, "arguments.other"), std::vector<std::string>{"kept"});
  EXPECT_EQ(Field(body, "arguments.analytics"), std::vector<std::string>{"<none>"});
  EXPECT_EQ(body.find("secret"), std::string::npos);
}

TEST_F(AnalyticsTest, EndpointMustBeHttpsUnlessLoopback) {
  const std::map<std::string, bool> cases = {
      {"https://collector.example.org/track/", true},
      {"HTTPS://collector.example.org/", true},
      {"http://127.0.0.1:8080/track/", true},
      {"http://127.1.2.3/", true},
      {"http://localhost/track/", true},
      {"http://[::1]:9/", true},
      {"http://collector.example.org/track/", false},
      {"http://127.0.0.1.example.org/", false},
      {"http://localhost@example.org/", false},
      {"ftp://127.0.0.1/", false},
      {"file:///tmp/x", false},
      {"", false},
  };
  for (const auto& [url, allowed] : cases) EXPECT_EQ(core::internal::Analytics_EndpointAllowed(url.c_str()), allowed) << url;

  Analytics_SetEndpoint("http://collector.example.org/track/");
  Send("Refused");
  const std::string log = CaptureLog([] { Pass(); });
  EXPECT_NE(log.find("Analytics endpoint refused"), std::string::npos);
  EXPECT_EQ(log.find("test-key"), std::string::npos);
  EXPECT_EQ(Now().lastSendError, CURLE_UNSUPPORTED_PROTOCOL);
  EXPECT_EQ(Now().queued, 1);
}

TEST_F(AnalyticsTest, RemoveSendsTheRestOrSaysWhatWasLost) {
  Send("Last", "1");
  EXPECT_TRUE(Analytics_Remove());
  EXPECT_EQ(AcceptedEvents(), std::vector<std::string>{"1"});

  Analytics_Init();
  Analytics_SetEndpoint(server_.Url("/track/").c_str());
  Analytics_SetKey("test-key");
  server_.Script({Reply::Status(500)});
  Send("Lost", "a");
  Send("Lost", "b");
  bool flushed = true;
  const std::string log = CaptureLog([&] { flushed = Analytics_Remove(); });
  EXPECT_FALSE(flushed);
  EXPECT_NE(log.find("Failed to send 2 analytics events (500)"), std::string::npos) << log;
  EXPECT_EQ(Now().queued, 0);
  Analytics_Init();
}

TEST_F(AnalyticsTest, ShutdownDoesNotHangOnAStalledCollector) {
  server_.Script({Reply::Stall()});
  Send("Stuck");
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(Analytics_Remove());
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  Analytics_Init();
}

TEST_F(AnalyticsTest, IdentitiesCrashEventAndSavedEvents) {
  const std::string platformId = Platform_GetMachineId();
  if (!platformId.empty()) {
    FILE* pipe = popen(("/usr/bin/python3 -c \"import hashlib; print(hashlib.sha1(b'" + platformId +
                        "').hexdigest(), end='')\"")
                           .c_str(),
                       "r");
    char digest[64] = {};
    ASSERT_NE(fgets(digest, sizeof(digest), pipe), nullptr);
    pclose(pipe);
    EXPECT_STREQ(Analytics_GetMachineId(), digest);
  }
  EXPECT_EQ(std::strlen(Analytics_GetMachineId()), 40u);
  EXPECT_EQ(std::strlen(Analytics_GetSessionId()), 32u);

  const char* argv[] = {"prog", "--session=my-session"};
  CommandLine_Init(2, argv);
  Analytics_Init();
  Analytics_SetEndpoint(server_.Url("/track/").c_str());
  Analytics_SetKey("test-key");
  EXPECT_STREQ(Analytics_GetSessionId(), "my-session");
  CommandLine_Remove();

  void* global = Parse(R"({"build": "7"})");
  Analytics_Extend(global);
  Dictionary_Release(&global);
  void* crash = Dictionary_Create();
  Analytics_FillCrashEvent("minidump", "1.2.3", crash);
  EXPECT_EQ(Dictionary_GetStringByKey(crash, "event").value_or(""), "CrashDump");
  EXPECT_EQ(Dictionary_GetStringByKey(crash, "format").value_or(""), "minidump");
  EXPECT_EQ(Dictionary_GetStringByKey(crash, "appVersion").value_or(""), "1.2.3");
  EXPECT_EQ(Dictionary_GetStringByKey(crash, "session").value_or(""), "my-session");
  EXPECT_EQ(Dictionary_GetStringByKey(crash, "os").value_or(""), Platform_GetName());
  EXPECT_EQ(Dictionary_GetStringByPath(crash, "analytics.build").value_or(""), "7");
  Dictionary_Release(&crash);

  // A crash-report run sends the saved list: objects with a String "event".
  void* saved = Parse(R"([{"event": "CrashDump", "n": "c"}, {"event": 5}, "text", {"n": "none"}, {"event": "X", "n": "x"}])");
  EXPECT_TRUE(Analytics_SendEventMultiple(Dictionary_SkipRootContainer(saved)));
  Dictionary_Release(&saved);
  Pass();
  EXPECT_EQ(AcceptedEvents(), (std::vector<std::string>{"c", "x"})) << (server_.Count() ? server_.Requests()[0].body : "");
}

TEST(AnalyticsDeathTest, NullNamesAbort) {
  EXPECT_DEATH(Analytics_EventFilter(nullptr), "Pointer is NULL");
  EXPECT_DEATH(Analytics_SendEvent(nullptr, nullptr), "Pointer is NULL");
}

// ---------------------------------------------------------------------------
// QVX.Analytics

struct Call : test_util::ScriptCall {
  using ScriptCall::ScriptCall;
  Call& With(const char* key, const char* value) {
    Dictionary_AddString(args, key, value, nullptr);
    return *this;
  }
  Call& With(const char* key, bool value) {
    Dictionary_AddBoolean(args, key, value, nullptr);
    return *this;
  }
  bool Run() { return Analytics_Invoke(nullptr, args, result); }
  bool Boolean() { return Dictionary_GetBooleanByKey(result, "returnValue").value_or(false); }
  std::string String() { return Dictionary_GetStringByKey(result, "returnValue").value_or("?"); }
};

TEST_F(AnalyticsTest, ScriptClassDrivesTheService) {
  {
    Call c("sendEvent");
    ASSERT_TRUE(c.With("eventName", "Page").With("info", R"({"n": "from-page"})").Run());
    EXPECT_TRUE(c.Boolean());
  }
  {
    Call c("sendEvent");
    std::string log = CaptureLog([&] { EXPECT_FALSE(c.With("eventName", "Page").Run()); });
    EXPECT_NE(log.find("Parameter missing"), std::string::npos);
    EXPECT_FALSE(c.HasAnswer());
  }
  EXPECT_EQ(Now().queued, 1);
  {
    Call c("extend");
    ASSERT_TRUE(c.With("info", R"({"page": "yes"})").Run());
    EXPECT_TRUE(c.Boolean());
  }
  {
    Call c("getSessionId");
    ASSERT_TRUE(c.Run());
    EXPECT_EQ(c.String(), Analytics_GetSessionId());
  }
  {
    Call c("getMachineId");
    ASSERT_TRUE(c.Run());
    EXPECT_EQ(c.String(), Analytics_GetMachineId());
  }
  {
    Call c("setKey");
    ASSERT_TRUE(c.With("key", "page-key").Run());
    Call e("setEndpoint");
    ASSERT_TRUE(e.With("endpoint", server_.Url("/page/").c_str()).Run());
  }
  Pass();
  ASSERT_EQ(server_.Count(), 1u);
  EXPECT_EQ(server_.Requests()[0].path, "/page/");
  EXPECT_EQ(server_.Requests()[0].Header("X-Api-Key"), "page-key");
  EXPECT_EQ(Field(server_.Requests()[0].body, "n"), std::vector<std::string>{"from-page"});
  EXPECT_EQ(Field(server_.Requests()[0].body, "analytics.page"), std::vector<std::string>{"yes"});

  Send("Queued");
  {
    Call c("setEnabled");
    ASSERT_TRUE(c.With("enabled", false).Run());
    EXPECT_TRUE(c.Boolean());
  }
  EXPECT_EQ(Now().queued, 0);
  {
    Call c("sendEvent");
    ASSERT_TRUE(c.With("eventName", "Page").With("info", "{}").Run());
    EXPECT_TRUE(c.HasAnswer());
    EXPECT_FALSE(c.Boolean());
  }
  Call unknown("track");
  EXPECT_FALSE(unknown.Run());

  // Every page gets the one shared instance.
  std::string ids[2];
  for (std::string& id : ids) {
    char buffer[36] = {};
    InteropInvokeFunction invoke = nullptr;
    InteropReleaseFunction release = nullptr;
    InteropProcessFunction process = nullptr;
    void* context = nullptr;
    ASSERT_TRUE(CoreInterop_CreateInstance("QVX.Analytics", buffer, sizeof(buffer), nullptr, nullptr, &invoke,
                                           &release, &process, &context));
    EXPECT_EQ(invoke, Analytics_Invoke);
    id = buffer;
  }
  EXPECT_EQ(ids[0], ids[1]);
  EXPECT_EQ(ids[0], Analytics_GetInstanceId());
  EXPECT_EQ(ids[0].size(), 32u);
}

}  // namespace
