#include "core/threadpool.h"

#include <algorithm>
#include <atomic>
#include <memory>

#include "core/debug.h"
#include "core/linux/dispatch.h"

constexpr int kMaxPoolThreads = 4;

struct ThreadPoolStruct {
  explicit ThreadPoolStruct(int threads) : queue("kethralauncher.pool", threads) {}
  core::dispatch::Queue queue;
  core::dispatch::Group group;
  std::atomic<bool> deleting{false};
};

namespace {

struct Job {
  ThreadPoolStruct* pool;
  ThreadPoolJob job;
  void* user;
};

void RunJob(void* context) {
  std::unique_ptr<Job> job(static_cast<Job*>(context));
  ThreadPoolStruct* pool = job->pool;
  job->job(job->user);
  job.reset();
  pool->group.Leave();
}

}  // namespace

ThreadPoolStruct* threadpool_create(int minThreads, int maxThreads) {
  const int threads = std::clamp(std::max(minThreads, maxThreads), 1, kMaxPoolThreads);
  return new ThreadPoolStruct(threads);
}

bool threadpool_enqueue(ThreadPoolStruct* pool, void* user, ThreadPoolJob job) {
  core::CheckPointer(pool);
  core::CheckPointer(reinterpret_cast<void*>(job));
  if (pool->deleting.load()) return false;
  pool->group.Enter();
  pool->queue.Async(RunJob, new Job{pool, job, user});
  return true;
}

bool threadpool_wait(ThreadPoolStruct* pool) {
  core::CheckPointer(pool);
  pool->group.Wait();
  return true;
}

int32_t threadpool_pending(ThreadPoolStruct* pool) {
  core::CheckPointer(pool);
  return pool->group.Count();
}

bool threadpool_delete(ThreadPoolStruct** pool) {
  core::CheckPointer(pool);
  if (!*pool) return true;
  (*pool)->deleting.store(true);
  (*pool)->group.Wait();
  delete *pool;
  *pool = nullptr;
  return true;
}
