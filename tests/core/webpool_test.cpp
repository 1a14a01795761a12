// ctest-labels: tsan
// The pool's poll thread and main-thread passes, driving queued requests.

#include "core/webpool.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <atomic>
#include <fstream>

#include "core/asyncfile.h"
#include "core/dictionary.h"
#include "core/har.h"
#include "core/meter.h"
#include "core/notification.h"
#include "core/time.h"
#include "core/webproxy.h"
#include "core/webrequest.h"
#include "tests/core/test_util.h"
#include "tests/core/web_rig.h"

namespace {

using web_rig::Fixture;
using web_rig::MakeRequest;
using web_rig::Watch;

const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new web_rig::Environment);

TEST(WebPoolTest, QueuedRequestsCompleteOnTheMainThread) {
  Fixture server;
  Watch watch;
  std::vector<std::unique_ptr<core::WebRequest>> requests;
  for (int i = 0; i < 15; ++i) {
    requests.push_back(MakeRequest(server.Url("/bytes/" + std::to_string(1000 + i)), &watch));
    ASSERT_TRUE(requests.back()->Enqueue());
  }
  EXPECT_FALSE(core::WebPool::Get().RequestAdd(requests[0].get()));  // already queued
  ASSERT_TRUE(web_rig::PumpUntil([&] { return watch.done == 15; }));
  for (int i = 0; i < 15; ++i) {
    EXPECT_TRUE(requests[i]->IsOk()) << i;
    EXPECT_EQ(requests[i]->GetBody().size(), 1000u + i);
  }
}

// Discovery held until released, counting the answers given.
std::atomic<bool> g_release{false};
std::atomic<int> g_answered{0};
std::string HeldDirect(const std::string&, int*) {
  while (!g_release.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ++g_answered;
  return "direct://";
}

TEST(WebPoolTest, FifteenWaitingRequestsGoTenThenFiveInOnePass) {
  Fixture server;
  core::internal::ProxyResolver_SetResolveFunction(HeldDirect);
  Watch watch;
  std::vector<std::unique_ptr<core::WebRequest>> requests;
  // Ten wait for discovery; the last five need none but stay behind them.
  for (int i = 0; i < 15; ++i) {
    requests.push_back(MakeRequest(server.Url("/bytes/10?delay=1&n=" + std::to_string(i)), &watch));
    requests.back()->allow_proxy_ = i < 10;
    ASSERT_TRUE(requests.back()->Enqueue());
  }
  size_t cache = 0, wait = 0, active = 0;
  ASSERT_TRUE(web_rig::PumpUntil([&] {
    core::internal::WebPool_QueueSizes(&cache, &wait, &active);
    return wait == 15;
  }));
  EXPECT_EQ(active, 0u);
  g_release = true;
  for (int i = 0; i < 5000 && g_answered.load() < 10; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_EQ(g_answered.load(), 10);
  core::WebPool::ProcessEvent(&core::WebPool::Get());  // one pass
  core::internal::WebPool_QueueSizes(&cache, &wait, &active);
  EXPECT_EQ(wait, 0u);
  EXPECT_EQ(active + watch.done, 15u);
  ASSERT_TRUE(web_rig::PumpUntil([&] { return watch.done == 15; }));
  core::internal::ProxyResolver_SetResolveFunction(nullptr);
}

TEST(WebPoolTest, RedirectsRunAgainAndRequestsMayBeReaddedOrDestroyedWhenDone) {
  Fixture server;
  Watch watch;
  auto request = MakeRequest(server.Url("/redirect?to=" + server.Url("/bytes/10")), &watch);
  int runs = 0;
  watch.then = [&](core::WebRequest* r) {
    // Run it once more from inside its completion; it must not be reset after.
    if (++runs == 1) {
      EXPECT_TRUE(r->Enqueue());
    }
  };
  ASSERT_TRUE(request->Enqueue());
  ASSERT_TRUE(web_rig::PumpUntil([&] { return watch.done == 2; }));
  EXPECT_EQ(request->GetBody().size(), 10u);
  EXPECT_EQ(request->GetUrl(), server.Url("/bytes/10"));

  Watch destroy;
  auto* owned = MakeRequest(server.Url("/bytes/5"), &destroy).release();
  destroy.then = [](core::WebRequest* r) { delete r; };
  ASSERT_TRUE(owned->Enqueue());
  ASSERT_TRUE(web_rig::PumpUntil([&] { return destroy.done == 1; }));
}

struct Events {
  static bool Observe(void* user, const char*, const char*, const char*, void* info) {
    auto* self = static_cast<Events*>(user);
    int64_t code = 0;
    Dictionary_GetInt64ByKey(info, "errorCode", &code);
    self->codes.push_back(static_cast<int>(code));
    const char* url = nullptr;
    if (Dictionary_GetStringPtrByKey(info, "url", &url)) self->urls.push_back(url);
    return true;
  }
  std::vector<int> codes;
  std::vector<std::string> urls;
};

TEST(WebPoolTest, FailuresRaiseOneErrorEventEachWithoutSecretsInTheUrl) {
  Fixture server;
  Events events;
  NotificationCenter_AddObserver("WebGetConnection", "Error", &events, Events::Observe);
  Watch watch;
  const std::string secretUrl =
      "http://user:pass@127.0.0.1:" + std::to_string(server.Port()) + "/status/404?token=secret#frag";
  auto missing = MakeRequest(secretUrl, &watch);
  auto empty = MakeRequest(server.Url("/status/204"), &watch);
  auto unchanged = MakeRequest(server.Url("/status/304"), &watch);
  auto refused = MakeRequest("http://127.0.0.1:" + std::to_string(web_rig::FreePort()) + "/", &watch);
  refused->report_error_ = false;
  for (auto* r : {missing.get(), empty.get(), unchanged.get(), refused.get()}) ASSERT_TRUE(r->Enqueue());
  ASSERT_TRUE(web_rig::PumpUntil([&] { return watch.done == 4 && events.codes.size() >= 2; }));
  for (int i = 0; i < 20; ++i) NotificationCenter_Process();
  std::sort(events.codes.begin(), events.codes.end());
  EXPECT_EQ(events.codes, (std::vector<int>{404, 994}));
  EXPECT_NE(std::find(events.urls.begin(), events.urls.end(), server.Url("/status/404")), events.urls.end());
  for (const std::string& url : events.urls) EXPECT_EQ(url.find("secret"), std::string::npos) << url;
  int code = 0, extended = 0;
  refused->GetErrorCode(code, extended);
  EXPECT_EQ(code, 994);
  EXPECT_EQ(extended, CURLE_COULDNT_CONNECT);
  NotificationCenter_RemoveObserver("WebGetConnection", "Error", &events, Events::Observe);
}

TEST(WebPoolTest, LimitsAreCheckedAndARemovedRequestNeverCompletes) {
  EXPECT_FALSE(core::WebPool::Get().SetMaxConnectionsPerHost(0));
  EXPECT_FALSE(core::WebPool::Get().SetMaxHosts(-1));
  EXPECT_TRUE(core::WebPool::Get().SetMaxHosts(2));
  Fixture server;
  Watch watch;
  auto request = MakeRequest(server.Url("/bytes/10"), &watch);
  ASSERT_TRUE(request->Enqueue());
  request->Dequeue();
  auto other = MakeRequest(server.Url("/bytes/20"), &watch);
  ASSERT_TRUE(other->Enqueue());
  ASSERT_TRUE(web_rig::PumpUntil([&] { return watch.done == 1; }));
  EXPECT_TRUE(other->IsDone());
  EXPECT_FALSE(request->IsDone());

  // One connection per host: three slow answers come one after another.
  ASSERT_TRUE(core::WebPool::Get().SetMaxConnectionsPerHost(1));
  std::vector<std::unique_ptr<core::WebRequest>> slow;
  const double start = Time_GetCurrent();
  for (int i = 0; i < 3; ++i) {
    slow.push_back(MakeRequest(server.Url("/bytes/1?delay=0.3&n=" + std::to_string(i)), &watch));
    ASSERT_TRUE(slow.back()->Enqueue());
  }
  ASSERT_TRUE(web_rig::PumpUntil([&] { return watch.done == 4; }));
  EXPECT_GE(Time_GetCurrent() - start, 0.85);
  ASSERT_TRUE(core::WebPool::Get().SetMaxConnectionsPerHost(6));
}

TEST(WebPoolTest, CountsSendingAndTransferringRequests) {
  Fixture server;
  CURLM* multi = curl_multi_init();
  auto get = MakeRequest(server.Url("/bytes/1?delay=0.5"), nullptr);
  auto post = MakeRequest(server.Url("/echo?delay=0.5"), nullptr);
  post->type_ = core::WebRequest::kPost;
  post->SetPostData(reinterpret_cast<const uint8_t*>("payload"), 7);
  int sending = -1, transferring = -1;
  ASSERT_EQ(curl_multi_count_connections(multi, &sending, &transferring), CURLM_OK);
  EXPECT_EQ(std::make_pair(sending, transferring), std::make_pair(0, 0));
  ASSERT_TRUE(get->AddToMulti(multi));
  ASSERT_TRUE(post->AddToMulti(multi));
  int running = 0;
  for (int i = 0; i < 100; ++i) {
    curl_multi_perform(multi, &running);
    curl_multi_count_connections(multi, &sending, &transferring);
    if (transferring == 2) break;
    curl_multi_poll(multi, nullptr, 0, 10, nullptr);
  }
  EXPECT_EQ(std::make_pair(sending, transferring), std::make_pair(1, 2));  // the POST waits for its answer
  get->RemoveFromMulti(multi);
  post->RemoveFromMulti(multi);
  curl_multi_count_connections(multi, &sending, &transferring);
  EXPECT_EQ(std::make_pair(sending, transferring), std::make_pair(0, 0));
  curl_multi_cleanup(multi);
}

TEST(WebPoolTest, NoStallOnDescriptorsAbove1024) {
  rlimit limit{};
  getrlimit(RLIMIT_NOFILE, &limit);
  if (limit.rlim_max < 2048) GTEST_SKIP() << "descriptor limit too low";
  const rlimit saved = limit;
  limit.rlim_cur = std::max<rlim_t>(limit.rlim_cur, 2048);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &limit), 0);
  Fixture server;
  std::vector<int> filler;
  for (int fd = open("/dev/null", O_RDONLY | O_CLOEXEC); fd >= 0 && fd < 1100; fd = open("/dev/null", O_RDONLY | O_CLOEXEC))
    filler.push_back(fd);
  // One after another, each waiting on its socket (a descriptor above 1100).
  Watch watch;
  auto request = MakeRequest(server.Url("/bytes/100?delay=0.05"), &watch);
  watch.then = [](core::WebRequest* r) {
    static int runs = 0;
    if (++runs < 8) r->Enqueue();
  };
  const double start = Time_GetCurrent();
  ASSERT_TRUE(request->Enqueue());
  ASSERT_TRUE(web_rig::PumpUntil([&] { return watch.done == 8; }));
  EXPECT_LT(Time_GetCurrent() - start, 4.0);  // a missed wake-up costs a second each
  EXPECT_TRUE(request->IsOk());
  for (int fd : filler) close(fd);
  setrlimit(RLIMIT_NOFILE, &saved);
}

TEST(WebPoolTest, APausedDownloadGoesOnAsSoonAsTheDiskCatchesUp) {
  if (!web_rig::HaveNginx()) GTEST_SKIP() << "nginx missing";
  web_rig::Nginx nginx;
  ASSERT_TRUE(nginx.Ready()) << nginx.ErrorLog();
  const size_t blocks = 200;
  {
    std::ofstream out(nginx.Www("big.bin"), std::ios::binary);
    const std::string block(131072, 'z');
    for (size_t i = 0; i < blocks; ++i) out << block;
  }
  test_util::TempDir dir;
  const double delay = 0.002;
  core::internal::AsyncFile_SetWriteDelay(delay);
  Watch watch;
  auto request = MakeRequest(nginx.HttpUrl("/big.bin"), &watch);
  request->SetOutputFileName(dir.Path("big.bin").c_str());
  const double start = Time_GetCurrent();
  ASSERT_TRUE(request->Enqueue());
  ASSERT_TRUE(web_rig::PumpUntil([&] { return watch.done == 1; }, 60));
  const double elapsed = Time_GetCurrent() - start;
  core::internal::AsyncFile_SetWriteDelay(0);
  EXPECT_TRUE(request->IsOk());
  EXPECT_EQ(test_util::ReadFile(dir.Path("big.bin")).size(), blocks * 131072);
  // The disk takes blocks × delay (about 0.4 s here, twice that when resumes
  // wait for the poll instead of the write that made room); a resume
  // waiting for the long idle wait would take minutes.
  EXPECT_LT(elapsed, blocks * delay * 5 + 1.0) << elapsed;
}

TEST(WebPoolTest, TheDownloadThrottleHoldsTheRateWithoutSpinning) {
  if (!web_rig::HaveNginx()) GTEST_SKIP() << "nginx missing";
  web_rig::Nginx nginx;
  ASSERT_TRUE(nginx.Ready()) << nginx.ErrorLog();
  test_util::WriteFile(nginx.Www("rated.bin"), std::string(4 << 20, 'r'));
  web_rig::ResolveTestNames(nginx.HttpPort());  // a.test is not localhost: its bytes are metered
  core::Meter::Init();
  core::Meter read, write;
  read.SetParent(core::Meter::Root());
  read.SetLimitBandwidth(1 << 20);
  core::WebPool::Get().SetReadMeter(&read);
  Watch watch;
  auto request = MakeRequest("http://a.test:" + std::to_string(nginx.HttpPort()) + "/rated.bin", &watch);
  request->network_meter_.SetParent(read, write);
  rusage before{}, after{};
  getrusage(RUSAGE_SELF, &before);
  const double start = Time_GetCurrent();
  ASSERT_TRUE(request->Enqueue());
  ASSERT_TRUE(web_rig::PumpUntil([&] {
    core::Meter::Process();
    return watch.done == 1;
  }));
  const double wall = Time_GetCurrent() - start;
  getrusage(RUSAGE_SELF, &after);
  const auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  const double cpu = seconds(after.ru_utime) + seconds(after.ru_stime) - seconds(before.ru_utime) -
                     seconds(before.ru_stime);
  EXPECT_TRUE(request->IsOk());
  EXPECT_EQ(request->GetBody().size(), 4u << 20);
  EXPECT_GE(wall, 1.5);  // 4 MiB at 1 MiB/s, the last piece unthrottled
  EXPECT_LT(cpu, wall * 0.5) << "cpu " << cpu << " s in " << wall << " s";
  core::WebPool::Get().SetReadMeter(nullptr);
  request.reset();
  core::Meter::Remove();
  core::internal::WebRequest_SetResolve({});
}

TEST(WebPoolTest, EveryAttemptHasItsOwnNetworkLogEntry) {
  Fixture server;
  test_util::TempDir dir;
  core::internal::NetworkLog_Configure(true, 2, dir.Path("net.har"), 0);
  Watch watch;
  const std::string target = server.Url("/redirect?to=" + server.Url("/redirect?to=/bytes/3"));
  auto request = MakeRequest(target, &watch);
  ASSERT_TRUE(request->Enqueue());
  ASSERT_TRUE(web_rig::PumpUntil([&] { return watch.done == 1; }));
  EXPECT_EQ(web_rig::NetworkLogEntries(dir.Path("net.har")), 3);
  const std::string har = test_util::ReadFile(dir.Path("net.har"));
  // Each entry shows its own URL and answer, not the retry's.
  const size_t first = har.find("\"url\":\"" + target + "\"");
  const size_t second = har.find("\"url\":\"" + server.Url("/redirect?to=/bytes/3") + "\"");
  const size_t third = har.find("\"url\":\"" + server.Url("/bytes/3") + "\"");
  EXPECT_TRUE(first < second && second < third) << har;
  EXPECT_NE(har.find("\"status\":302", first), std::string::npos);
  core::internal::NetworkLog_Configure(false, -1, "", 3);
}

}  // namespace
