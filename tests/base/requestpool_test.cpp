// The request pool: lending order, the rest after repeated failures,
// resizing from the front, an empty pool, releasing a stranger; and the
// choice of a remote by pending requests, then errors, then order.

#include "base/requestpool.h"

#include <gtest/gtest.h>

#include "base/storage.h"
#include "base/storagerequest.h"
#include "core/time.h"
#include "tests/base/storage_rig.h"

namespace {

const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new web_rig::Environment);

double g_now = 50;
double FakeNow() { return g_now; }

struct Clock {
  Clock() { Time_CurrentOverride(FakeNow); }
  ~Clock() { Time_CurrentOverride(nullptr); }
};

TEST(RequestPool, LendsInOrderAndRestsARequestThatFailedTwice) {
  Clock clock;
  base::RequestPool pool;
  pool.SetRandom([] { return 4; });
  pool.Resize(3);
  void* a = pool.Acquire();
  void* b = pool.Acquire();
  void* c = pool.Acquire();
  ASSERT_TRUE(a && b && c);
  EXPECT_EQ(pool.Acquire(), nullptr);

  void* first = a;
  StorageRequest_SetErrorCount(a, 2);
  pool.Release(a);
  EXPECT_EQ(a, nullptr);
  StorageRequest_SetErrorCount(b, 1);  // once is not enough to rest
  void* second = b;
  pool.Release(b);
  EXPECT_EQ(pool.Acquire(), second);
  EXPECT_EQ(pool.Acquire(), nullptr);  // the first rests 19 s
  g_now += 18.9;
  EXPECT_EQ(pool.Acquire(), nullptr);
  g_now += 0.2;
  EXPECT_EQ(pool.Acquire(), first);
  pool.Release(c);
}

TEST(RequestPool, ResizeDropsFromTheFrontAndFreesEveryone) {
  base::RequestPool pool;
  pool.Resize(3);
  void* a = pool.Acquire();
  void* b = pool.Acquire();
  pool.Resize(2);  // a goes; b stays and is inactive again
  EXPECT_EQ(pool.Size(), 2);
  EXPECT_EQ(pool.Acquire(), b);
  pool.Resize(0);
  EXPECT_EQ(pool.Acquire(), nullptr);
  (void)a;
}

TEST(RequestPoolDeathTest, ReleasingAStrangerAborts) {
  base::RequestPool pool;
  pool.Resize(1);
  void* stranger = StorageRequest_Create();
  EXPECT_DEATH(pool.Release(stranger), "Unable to release storage request");
  StorageRequest_Delete(&stranger);
}

TEST(RequestPool, SourceByPendingThenErrorsThenOrder) {
  base::Storage one, two, three;
  const std::deque<base::Storage*> remotes{&one, &two, &three};
  EXPECT_EQ(base::RequestPool_SelectSource(remotes), &one);
  one.pending_requests_ = 2;
  two.pending_requests_ = 1;
  three.pending_requests_ = 1;
  two.error_count_ = 3;
  EXPECT_EQ(base::RequestPool_SelectSource(remotes), &three);
  three.error_count_ = 3;
  EXPECT_EQ(base::RequestPool_SelectSource(remotes), &two);
  EXPECT_DEATH(base::RequestPool_SelectSource({}), "Unable to find storage member");
}

}  // namespace
