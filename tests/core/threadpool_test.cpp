// ctest-labels: tsan
#include "core/threadpool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace {

struct Counter {
  std::atomic<int> done{0};
  std::atomic<int> running{0};
  std::atomic<int> most{0};
};

void Work(void* user) {
  auto* c = static_cast<Counter*>(user);
  const int now = c->running.fetch_add(1) + 1;
  int seen = c->most.load();
  while (now > seen && !c->most.compare_exchange_weak(seen, now)) {
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(2));
  c->running.fetch_sub(1);
  c->done.fetch_add(1);
}

TEST(ThreadPool, RunsEveryJobOnAtMostTheBoundAndWaitsUntilIdle) {
  for (int asked : {0, 1, 4, 64}) {
    Counter c;
    ThreadPoolStruct* pool = threadpool_create(1, asked);
    for (int i = 0; i < 40; ++i) ASSERT_TRUE(threadpool_enqueue(pool, &c, Work));
    threadpool_wait(pool);
    EXPECT_EQ(c.done.load(), 40);
    EXPECT_EQ(threadpool_pending(pool), 0);
    EXPECT_LE(c.most.load(), std::max(1, std::min(asked, 4))) << asked;
    threadpool_delete(&pool);
    EXPECT_EQ(pool, nullptr);
  }
}

struct Chain {
  ThreadPoolStruct* pool;
  std::atomic<int> left{100};
};

void Hop(void* user) {
  auto* chain = static_cast<Chain*>(user);
  if (chain->left.fetch_sub(1) > 1) threadpool_enqueue(chain->pool, chain, Hop);
}

TEST(ThreadPool, WaitCoversJobsQueuedByJobsAndDeleteWaitsToo) {
  Chain chain;
  chain.pool = threadpool_create(1, 4);
  threadpool_enqueue(chain.pool, &chain, Hop);
  threadpool_wait(chain.pool);
  EXPECT_EQ(chain.left.load(), 0);
  Counter c;
  for (int i = 0; i < 10; ++i) threadpool_enqueue(chain.pool, &c, Work);
  threadpool_delete(&chain.pool);
  EXPECT_EQ(c.done.load(), 10);
}

}  // namespace
