// ctest-labels: tsan
// The response cache: stores, items and their accounting on their own, and
// requests through the pool against the fixture server, whose own count of
// requests is the oracle.

#include "core/webcache.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include "core/time.h"
#include "core/webrequest.h"
#include "tests/core/web_rig.h"

namespace {

using web_rig::Fixture;
using web_rig::Watch;

// Nothing reads this constant. It exists so that the call runs while globals are initialized,
// before googletest starts the tests. Googletest takes ownership of the environment and calls its
// SetUp before the first test and its TearDown after the last, so it is not deleted here.
const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new web_rig::Environment);

// The time FakeNow reports, in seconds. Tests move it by hand instead of sleeping. It keeps its
// value from one test to the next, so each test that uses the clock sets it before filling a
// store.
double g_now = 1.7e9;
double FakeNow() { return g_now; }

// Scope guard for the fake clock: the destructor passes nullptr so that the override does not
// outlive the test. Declare it before the first Fill, so that items are committed at g_now rather
// than at real time.
struct FakeClock {
  FakeClock() { Time_CurrentEncodedGMTOverride(FakeNow); }
  ~FakeClock() { Time_CurrentEncodedGMTOverride(nullptr); }
};

// Fills and commits an item as a request would.
std::shared_ptr<core::WebCacheItem> Fill(core::WebCacheStore& store, const char* url, std::string_view headers,
                                         std::string_view body) {
  // WaitOne returns whether the caller must wait, and the item. False also comes back for an entry
  // already committed, so the expectation does not prove the item is new: call Fill just for a URL
  // with no live entry.
  auto [wait, item] = store.WaitOne(url);
  EXPECT_FALSE(wait);
  // Each line in headers must bring its own CRLF, since just the blank line that ends the block is
  // added here. With no headers the block is 17 + 2 = 19 bytes, which the size budget test relies
  // on.
  item->WriteHeaders("HTTP/1.1 200 OK\r\n" + std::string(headers) + "\r\n");
  item->Write(reinterpret_cast<const uint8_t*>(body.data()), body.size());
  item->Commit(url);
  return item;
}

TEST(WebCacheItemTest, CacheControlDecidesDirectiveAndMaxAge) {
  struct Case {
    const char* headers;
    core::WebCacheItem::Directive directive;
    int64_t max_age;
    bool kept;
  };
  const Case cases[] = {
      {"Cache-Control: max-age=60\r\n", core::WebCacheItem::kCache, 60, true},
      {"Cache-Control: public, max-age=3600\r\n", core::WebCacheItem::kCache, 3600, true},
      {"Cache-Control: no-cache, max-age=5\r\n", core::WebCacheItem::kRevalidate, 5, true},
      {"Cache-Control: private, NO-STORE\r\n", core::WebCacheItem::kNoStore, 10, false},
      {"Pragma: no-cache\r\n", core::WebCacheItem::kRevalidate, 10, true},
      {"Cache-Control: \r\nPragma: no-cache\r\n", core::WebCacheItem::kRevalidate, 10, true},
      {"Content-Type: text/plain\r\n", core::WebCacheItem::kCache, 10, true},
      {"Cache-Control: max-age=oops\r\n", core::WebCacheItem::kCache, 10, true},
  };
  for (const Case& c : cases) {
    // Made with a null store, so that header parsing is tested without keys, accounting or
    // eviction. The item is never committed; the directive and the age are known as soon as the
    // headers are written.
    core::WebCacheItem item(nullptr, core::WebCacheItem::kCache, "http://h/x");
    const std::string block = std::string("HTTP/1.1 200 OK\r\n") + c.headers + "\r\n";
    item.WriteHeaders(block);
    item.Write(reinterpret_cast<const uint8_t*>("body"), 4);
    EXPECT_EQ(item.GetDirective(), c.directive) << c.headers;
    EXPECT_EQ(item.GetMaxAge(), c.max_age) << c.headers;
    // Headers and body are kept as one run of bytes. With no-store both are dropped, so Data() is
    // empty even though the same writes were made.
    EXPECT_EQ(item.Data(), c.kept ? block + "body" : "") << c.headers;
  }
}

TEST(WebCacheStoreTest, OneFillerTheOthersWaitThenRead) {
  core::WebCacheStore store("single");
  auto [firstWaits, filled] = store.WaitOne("http://h/doc");
  EXPECT_FALSE(firstWaits);
  auto [secondWaits, same] = store.WaitOne("http://h/doc");
  EXPECT_TRUE(secondWaits);
  // The waiter holds the very item being filled, so it can see the commit without asking the store
  // for another one.
  EXPECT_EQ(same, filled);
  filled->WriteHeaders("HTTP/1.1 200 OK\r\nETag: \"v1\"\r\n\r\n");
  filled->Write(reinterpret_cast<const uint8_t*>("abc"), 3);
  filled->Commit("http://h/doc");
  EXPECT_EQ(filled->GetETag(), "\"v1\"");
  auto [thirdWaits, committed] = store.WaitOne("http://h/doc");
  EXPECT_FALSE(thirdWaits);
  EXPECT_TRUE(committed->IsCommitted());
  EXPECT_EQ(committed->Data(true), "HTTP/1.1 200 OK\r\nETag: \"v1\"\r\n\r\nabc");
  // The entry has by now been handed out once by WaitOne and read once with Data(true). Together
  // these count as one hit, not two.
  EXPECT_EQ(committed->GetHits(), 1);
  // The headers count towards the size too: 17 for the status line, 12 for the ETag line, 2 for
  // the blank line and 3 for the body make 34 bytes.
  EXPECT_EQ(store.GetTotalSize(), committed->Data().size());
  // An invalidated entry is replaced: the next asker fills a new item.
  committed->Invalidate();
  auto [fourthWaits, fresh] = store.WaitOne("http://h/doc");
  EXPECT_FALSE(fourthWaits);
  // The test still holds the old item, so a new one cannot reuse its address and comparing the
  // pointers is meaningful.
  EXPECT_NE(fresh, committed);
  EXPECT_FALSE(fresh->IsCommitted());
  // The invalidated entry is no longer counted, and its replacement adds nothing before it is
  // committed.
  EXPECT_EQ(store.GetTotalSize(), 0u);
}

TEST(WebCacheStoreTest, SchemeAndHostIgnoreCasePathAndQueryDoNot) {
  EXPECT_EQ(core::WebCacheStore::Key("HTTP://Host.Test:80/A?Q=1"), "http://host.test:80/A?Q=1");
  // User name and password keep their case; lowering starts after the "@".
  EXPECT_EQ(core::WebCacheStore::Key("https://User:PW@HOST/x"), "https://User:PW@host/x");
  core::WebCacheStore store("keys");
  Fill(store, "http://h/Doc?T=Abc", "", "one");
  EXPECT_NE(store.Find("HTTP://H/Doc?T=Abc"), nullptr);
  EXPECT_EQ(store.Find("http://h/doc?T=Abc"), nullptr);
  EXPECT_EQ(store.Find("http://h/Doc?t=abc"), nullptr);
}

TEST(WebCacheStoreTest, ARefillTakesTheEntrysPlaceAtItsCommitOnly) {
  core::WebCacheStore store("refill");
  auto old = Fill(store, "http://h/r", "Cache-Control: no-cache\r\n", "old-body");
  const size_t oldSize = old->Data().size();
  // Unlike WaitOne, Refill hands out a second item for a URL whose committed entry stays in the
  // store, so the two exist side by side until the commit.
  auto refill = store.Refill("http://h/r");
  refill->WriteHeaders("HTTP/1.1 200 OK\r\n\r\n");
  refill->Write(reinterpret_cast<const uint8_t*>("new"), 3);
  // Half written: readers still get the whole old response.
  EXPECT_EQ(store.Find("http://h/r"), old);
  EXPECT_EQ(store.GetTotalSize(), oldSize);
  refill->Write(reinterpret_cast<const uint8_t*>("-body!"), 6);
  refill->Commit("http://h/r");
  EXPECT_EQ(store.Find("http://h/r"), refill);
  EXPECT_EQ(store.GetTotalSize(), refill->Data().size());  // counted once, the old one gone
  EXPECT_EQ(store.GetEntryCount(), 1u);
}

TEST(WebCacheStoreTest, BudgetDropsTheOversizedAndEvictsTheLeastRecentlyUsed) {
  core::WebCacheStore store("budget");
  // Each entry below takes 19 + 60 = 79 bytes. Three make 237 and fit; the fourth would make 316,
  // so one must go, and dropping one brings the total back to 237.
  store.SetMaxSize(300);
  const std::string body(60, 'x');
  Fill(store, "http://h/a", "", body);
  Fill(store, "http://h/b", "", body);
  Fill(store, "http://h/c", "", body);
  ASSERT_NE(store.Find("http://h/a"), nullptr);  // a is now the most recently used
  Fill(store, "http://h/d", "", body);            // over budget: b, the least recently used, goes
  EXPECT_NE(store.Find("http://h/a"), nullptr);
  EXPECT_EQ(store.Find("http://h/b"), nullptr);
  EXPECT_NE(store.Find("http://h/c"), nullptr);
  EXPECT_NE(store.Find("http://h/d"), nullptr);
  EXPECT_LE(store.GetTotalSize(), 300u);
  // At 19 + 400 = 419 bytes this exceeds the whole budget by itself, so no eviction could make
  // room for it.
  Fill(store, "http://h/huge", "", std::string(400, 'y'));
  EXPECT_EQ(store.Find("http://h/huge"), nullptr);
  EXPECT_LE(store.GetTotalSize(), 300u);
}

TEST(WebCacheStoreTest, EntriesLiveForMaxAgeOrTheMinimumAgeWhicheverIsLonger) {
  FakeClock clock;
  g_now = 1.7e9;
  core::WebCacheStore store("ages");
  Fill(store, "http://h/sixty", "Cache-Control: max-age=60\r\n", "s");
  Fill(store, "http://h/default", "", "d");
  // Both entries are now 11 s old: past the default of 10, well short of 60.
  g_now += 11;
  store.Expire(g_now);
  EXPECT_EQ(store.Find("http://h/default"), nullptr);  // 10 s without max-age
  EXPECT_NE(store.Find("http://h/sixty"), nullptr);
  // The entry is now 61 s old, one second past its max-age.
  g_now += 50;
  store.Expire(g_now);
  EXPECT_EQ(store.Find("http://h/sixty"), nullptr);

  // The refilled entry has its age counted from this point. At 100 s it is past its max-age of 60
  // but within the minimum of 120; the further 21 s bring it to 121, past both.
  store.SetMinAge(120);
  Fill(store, "http://h/sixty", "Cache-Control: max-age=60\r\n", "s");
  g_now += 100;
  store.Expire(g_now);
  EXPECT_NE(store.Find("http://h/sixty"), nullptr);  // the minimum age holds it
  g_now += 21;
  store.Expire(g_now);
  EXPECT_EQ(store.Find("http://h/sixty"), nullptr);
}

TEST(WebCacheStoreTest, ExpireAllRespectsEachStoresNextExpiry) {
  FakeClock clock;
  const double t0 = 1.8e9;
  // Set before the store is made and filled, so that the store's next expiry and the entry's age
  // both count from t0.
  g_now = t0;
  core::WebCacheStore* store = core::WebCacheStore::Add("expireall");
  Fill(*store, "http://h/e", "Cache-Control: max-age=30\r\n", "e");
  EXPECT_EQ(store->GetNextExpiry(), t0 + 10);
  store->Expire(t0 + 25);  // nothing due yet; the next run is at t0 + 35
  EXPECT_NE(store->Find("http://h/e"), nullptr);
  g_now = t0 + 32;  // due, but not this store's time
  core::WebCacheStore::ExpireAll(false);
  // The entry is 32 s old with a max-age of 30, yet Find still returns it: a lookup does not check
  // the age, and removal is left to an expiry run.
  EXPECT_NE(store->Find("http://h/e"), nullptr);
  // True overrides the schedule: the store is swept at t0 + 32 although its next run is due at t0
  // + 35.
  core::WebCacheStore::ExpireAll(true);
  EXPECT_EQ(store->Find("http://h/e"), nullptr);
  core::WebCacheStore::Shutdown();
  EXPECT_EQ(core::WebCacheStore::Get("expireall"), nullptr);
}

TEST(WebCacheStoreDeathTest, CommittingUnderAnotherUrlEndsTheProcess) {
  // EXPECT_DEATH runs this in a child process, so the store and the abort leave the test program
  // itself untouched. The lambda keeps the several statements out of the macro's argument.
  const auto commitElsewhere = [] {
    core::WebCacheStore store("death");
    auto waited = store.WaitOne("http://h/one");
    waited.second->WriteHeaders("HTTP/1.1 200 OK\r\n\r\n");
    waited.second->Commit("http://h/two");
  };
  EXPECT_DEATH(commitElsewhere(), "Commit URL changed after one passed to wait");
}

// Through the pool.

class WebCachePoolTest : public ::testing::Test {
 protected:
  // Stores are registered by name for the whole process, so without this the next test's
  // Add("pool") could meet entries left by this one. Requests are locals of the test bodies and
  // are gone by the time this runs, while server_ is still up.
  void TearDown() override { core::WebCacheStore::Shutdown(); }

  std::unique_ptr<core::WebRequest> Make(const std::string& path, Watch* watch) {
    auto request = web_rig::MakeRequest(server_.Url(path), watch);
    // Ties the request to the test's store. It is set before Enqueue, as the pool may start on the
    // request from then on.
    request->cache_store_ = store_;
    return request;
  }
  // One request to its end.
  std::string Fetch(const std::string& path, int type = core::WebRequest::kGet, bool* served = nullptr) {
    // Declared before the request so that it is destroyed after it: the request keeps a pointer to
    // its observer.
    Watch watch;
    auto request = Make(path, &watch);
    request->type_ = type;
    EXPECT_TRUE(request->Enqueue());
    EXPECT_TRUE(web_rig::PumpUntil([&] { return watch.done == 1; }));
    if (served) *served = request->IsServedFromCache();
    // Fetch suits answers that count as a success. Tests of error statuses drive their requests
    // themselves.
    EXPECT_TRUE(request->IsOk()) << path;
    return request->GetBody();
  }

  // A new server for each test, so its hit counts start from zero and a path can be reused between
  // tests.
  Fixture server_;
  // The registry owns the store; the pointer is good until TearDown.
  core::WebCacheStore* store_ = core::WebCacheStore::Add("pool");
};

TEST_F(WebCachePoolTest, TwoRequestsAtOnceMakeOneFetch) {
  Watch watch;
  // The delay keeps the first request in flight while the second is enqueued, so the second finds
  // an uncommitted item and has to wait. "%3D" is an encoded "=", so cc carries max-age=60.
  auto first = Make("/cache/two?delay=0.3&cc=max-age%3D60", &watch);
  auto second = Make("/cache/two?delay=0.3&cc=max-age%3D60", &watch);
  ASSERT_TRUE(first->Enqueue());
  ASSERT_TRUE(second->Enqueue());
  ASSERT_TRUE(web_rig::PumpUntil([&] { return watch.done == 2; }));
  // The fixture answers with the name and its request count, so "two#1" in both bodies means both
  // came from the same fetch.
  EXPECT_EQ(first->GetBody(), "two#1");
  EXPECT_EQ(second->GetBody(), "two#1");
  EXPECT_EQ(server_.Hits("/cache/two"), 1);
  EXPECT_FALSE(first->IsServedFromCache());
  EXPECT_TRUE(second->IsServedFromCache());
  ASSERT_TRUE(second->GetCacheHit().has_value());
  // No earlier request had been served from this entry, so the waiter's record shows zero hits.
  EXPECT_EQ(second->GetCacheHit()->hit_count, 0);
}

TEST_F(WebCachePoolTest, WaitersDoNotSpinWhileTheFillerWaits) {
  Watch watch;
  auto first = Make("/cache/slow?delay=1&cc=max-age%3D60", &watch);
  auto second = Make("/cache/slow?delay=1&cc=max-age%3D60", &watch);
  rusage before{}, after{};
  getrusage(RUSAGE_SELF, &before);
  const double start = Time_GetCurrent();
  ASSERT_TRUE(first->Enqueue());
  ASSERT_TRUE(second->Enqueue());
  ASSERT_TRUE(web_rig::PumpUntil([&] { return watch.done == 2; }));
  const double wall = Time_GetCurrent() - start;
  getrusage(RUSAGE_SELF, &after);
  const auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  // User plus system time of all threads in this process; the fixture server is a child process
  // and is not included. A thread spinning through the one-second delay would use about 1 s, twice
  // what the limit below allows.
  const double cpu = seconds(after.ru_utime) + seconds(after.ru_stime) - seconds(before.ru_utime) -
                     seconds(before.ru_stime);
  // Shows that the delay really took place; without a long wait the CPU limit would prove nothing.
  EXPECT_GE(wall, 0.9);
  EXPECT_LT(cpu, wall * 0.5) << "cpu " << cpu << " s in " << wall << " s";
  EXPECT_EQ(server_.Hits("/cache/slow"), 1);
  EXPECT_EQ(second->GetBody(), "slow#1");
}

TEST_F(WebCachePoolTest, NoStoreIsNeverServed) {
  EXPECT_EQ(Fetch("/cache/ns?cc=no-store"), "ns#1");
  // Starts as true so that the false expected below must have been written by Fetch.
  bool served = true;
  EXPECT_EQ(Fetch("/cache/ns?cc=no-store", core::WebRequest::kGet, &served), "ns#2");
  EXPECT_FALSE(served);
  EXPECT_EQ(server_.Hits("/cache/ns"), 2);
}

TEST_F(WebCachePoolTest, NoCacheRevalidatesWithTheCachedValidatorsAndA304Replays) {
  struct Case {
    const char* path;
    const char* sent;
  };
  const Case cases[] = {
      {"/cache/etag?cc=no-cache&etag=%22v7%22", "If-None-Match: \"v7\""},
      {"/cache/date?cc=no-cache&lm=1", "If-Modified-Since: Wed, 21 Oct 2015 07:28:00 GMT"},
  };
  for (const Case& c : cases) {
    // "/cache/" is 7 characters long and the name is cut to 4, so a new case needs a four-letter
    // name.
    const std::string name = std::string(c.path).substr(7, 4);
    EXPECT_EQ(Fetch(c.path), name + "#1");
    bool served = false;
    // The body still ends in "#1" although this is the server's second request: the 304 brought no
    // body and the cached one was replayed. A full answer would have ended in "#2".
    EXPECT_EQ(Fetch(c.path, core::WebRequest::kGet, &served), name + "#1") << c.path;
    EXPECT_TRUE(served);
    EXPECT_EQ(server_.Hits("/cache/" + name), 2);  // asked twice, answered in full once
    // The log covers both requests, but the first had no entry to take a validator from, so a
    // match comes from the second.
    EXPECT_NE(server_.Received().find(c.sent), std::string::npos) << c.sent;
  }
  // The validator headers were for that transfer only.
  Watch watch;
  auto plain = web_rig::MakeRequest(server_.Url("/echo"), &watch);
  EXPECT_TRUE(plain->GetAssignedHeaderValue("If-None-Match").empty());
}

TEST_F(WebCachePoolTest, ARevalidationAnsweredInFullNeverShowsAPartialEntry) {
  const std::string path = "/cache/big?cc=no-cache&size=200000&drip=0.5";
  const std::string url = server_.Url(path);
  const std::string first = Fetch(path);
  ASSERT_EQ(first.size(), 200000u);
  const std::shared_ptr<core::WebCacheItem> old = store_->Find(url.c_str());
  ASSERT_NE(old, nullptr);
  // A copy of the bytes, not just the pointer, so that a change made to the old item in place
  // would show as well.
  const std::string oldData = old->Data();
  const size_t oldTotal = store_->GetTotalSize();

  Watch watch;
  auto again = Make(path, &watch);
  ASSERT_TRUE(again->Enqueue());
  // While the new body drips in, readers see the old entry whole.
  bool sawMiddle = false;
  ASSERT_TRUE(web_rig::PumpUntil([&] {
    // Checked on each turn of the pump, but just between the first bytes received and completion,
    // the span in which a half-written entry could be seen.
    if (watch.done == 0 && again->GetBytesReceived() > 0) {
      sawMiddle = true;
      const auto now = store_->Find(url.c_str());
      EXPECT_EQ(now, old);
      EXPECT_EQ(now->Data(), oldData);
      EXPECT_EQ(store_->GetTotalSize(), oldTotal);
    }
    return watch.done == 1;
  }));
  // Without this the test would pass even if the answer arrived in one go and the checks above
  // never ran.
  EXPECT_TRUE(sawMiddle);
  EXPECT_EQ(again->GetBody().substr(0, 5), "big#2");
  const auto fresh = store_->Find(url.c_str());
  ASSERT_NE(fresh, nullptr);
  EXPECT_NE(fresh, old);
  EXPECT_EQ(store_->GetTotalSize(), fresh->Data().size());
}

TEST_F(WebCachePoolTest, A407InvalidatesTheItemAndTheWaiterFetchesItself) {
  Watch watch;
  auto first = Make("/cache/px?status=407&delay=0.2", &watch);
  auto second = Make("/cache/px?status=407&delay=0.2", &watch);
  first->allow_proxy_ = false;
  second->allow_proxy_ = false;
  ASSERT_TRUE(first->Enqueue());
  ASSERT_TRUE(second->Enqueue());
  ASSERT_TRUE(web_rig::PumpUntil([&] { return watch.done == 2; }));
  // The waiter is released by an invalidation instead of a commit, has nothing to read and makes a
  // fetch of its own, hence two hits.
  EXPECT_EQ(server_.Hits("/cache/px"), 2);
  EXPECT_FALSE(second->IsServedFromCache());
  EXPECT_EQ(store_->Find(server_.Url("/cache/px?status=407&delay=0.2").c_str()), nullptr);
}

TEST_F(WebCachePoolTest, HeadNeverFeedsAGetButReadsACommittedEntry) {
  // This is hit 1. It has no body, so keeping it as an entry would give the next GET an empty
  // answer.
  Fetch("/cache/h?cc=max-age%3D60", core::WebRequest::kHead);
  EXPECT_EQ(Fetch("/cache/h?cc=max-age%3D60"), "h#2");  // the HEAD left no entry behind
  bool served = false;
  Fetch("/cache/h?cc=max-age%3D60", core::WebRequest::kHead, &served);
  EXPECT_TRUE(served);
  EXPECT_EQ(server_.Hits("/cache/h"), 2);
  // Other methods and ranges go to the network and leave the entry alone.
  Watch watch;
  auto ranged = Make("/cache/h?cc=max-age%3D60", &watch);
  ranged->SetByteRange(0, 1);
  ASSERT_TRUE(ranged->Enqueue());
  ASSERT_TRUE(web_rig::PumpUntil([&] { return watch.done == 1; }));
  EXPECT_EQ(server_.Hits("/cache/h"), 3);
  // Still "h#2" and whole: had the ranged answer been stored, this would be a part of the third
  // one, and had the entry been dropped, it would be "h#4".
  EXPECT_EQ(Fetch("/cache/h?cc=max-age%3D60"), "h#2");
}

TEST_F(WebCachePoolTest, OnlySuccessAndRedirectAnswersAreKept) {
  struct Case {
    int status;
    bool kept;
  };
  // 301 without a Location is the answer itself.
  const Case cases[] = {{200, true}, {203, true}, {301, true}, {404, false}, {410, false}, {500, false}};
  for (const Case& c : cases) {
    const std::string name = "s" + std::to_string(c.status);
    const std::string path = "/cache/" + name + "?cc=max-age%3D60&status=" + std::to_string(c.status);
    // The first pass gives the answer a chance to be stored and the second shows whether it was.
    // Requests are driven directly because Fetch expects IsOk.
    for (int i = 0; i < 2; ++i) {
      Watch watch;
      auto request = Make(path, &watch);
      ASSERT_TRUE(request->Enqueue());
      ASSERT_TRUE(web_rig::PumpUntil([&] { return watch.done == 1; }));
      EXPECT_EQ(request->GetHttpCode(), c.status);
      // With 200 both passes read "s200#1", the second from the cache. With 404 they read "s404#1"
      // and then "s404#2", as each went to the server.
      EXPECT_EQ(request->GetBody(), name + (c.kept || i == 0 ? "#1" : "#2")) << c.status;
    }
    EXPECT_EQ(store_->Find(server_.Url(path).c_str()) != nullptr, c.kept) << c.status;
    EXPECT_EQ(server_.Hits("/cache/" + name), c.kept ? 1 : 2) << c.status;
  }
}

}  // namespace
