#include "core/platform_thread.h"

#include <pthread.h>
#include <sched.h>
#include <unistd.h>
#include <sys/syscall.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>

#include "core/debug.h"
#include "core/log.h"

namespace {

struct StartBlock {
  PlatformThreadFunction function;
  void* argument;
  std::atomic<int> tid{0};
};

void* ThreadStart(void* p) {
  auto* block = static_cast<StartBlock*>(p);
  PlatformThreadFunction function = block->function;
  void* argument = block->argument;
  // The creator waits for the id, then frees the block.
  block->tid.store(static_cast<int>(::gettid()), std::memory_order_release);
  block->tid.notify_one();
  return function(argument);
}

void CheckAligned32(const void* value) {
  core::Assert((reinterpret_cast<unsigned long>(value) & 3) == 0,
               "(reinterpret_cast<unsigned long>(value) & 3) == 0", "Unaligned value");
}

void CheckAlignedPointer(const void* pointer) {
  core::Assert((reinterpret_cast<intptr_t>(pointer) & (sizeof(void*) - 1)) == 0,
               "(reinterpret_cast<intptr_t>(pointer) & (sizeof(void *) - 1)) == 0", "Unaligned value");
}

}  // namespace

bool Platform_ThreadBegin(PlatformThreadFunction function, void* argument, int* threadId, void** thread) {
  core::CheckPointer(threadId);
  core::CheckPointer(thread);
  *threadId = 0;
  *thread = nullptr;
  StartBlock block{function, argument};
  pthread_t handle;
  if (pthread_create(&handle, nullptr, ThreadStart, &block) != 0) return false;
  int tid;
  while ((tid = block.tid.load(std::memory_order_acquire)) == 0) block.tid.wait(0);
  *threadId = tid;
  static_assert(sizeof(pthread_t) <= sizeof(void*));
  *thread = reinterpret_cast<void*>(handle);
  return true;
}

bool Platform_ThreadJoin(void* thread) {
  pthread_join(reinterpret_cast<pthread_t>(thread), nullptr);
  return true;
}

bool Platform_ThreadDetach(void* thread) { return pthread_detach(reinterpret_cast<pthread_t>(thread)) == 0; }

namespace {

// The id asked of the kernel once per thread; a forked child is a new
// thread with a new id, so every cached id is stale after a fork.
std::atomic<unsigned> g_fork_generation{0};
const int g_fork_handler = pthread_atfork(nullptr, nullptr, [] { g_fork_generation.fetch_add(1); });

struct CachedId {
  int id = 0;
  unsigned generation = ~0u;
};
thread_local CachedId t_id;

}  // namespace

int Platform_ThreadGetCurrentId() {
  const unsigned generation = g_fork_generation.load(std::memory_order_relaxed);
  if (t_id.generation != generation) [[unlikely]] {
    t_id.id = static_cast<int>(::gettid());
    t_id.generation = generation;
  }
  return t_id.id;
}

bool Platform_ThreadSelfSetDescription(const char* name) {
  core::CheckPointer(name);
  char cut[16];
  std::strncpy(cut, name, sizeof(cut) - 1);
  cut[sizeof(cut) - 1] = 0;
  return pthread_setname_np(pthread_self(), cut) == 0;
}

int Platform_ThreadLowPriority(int minimum, int maximum) {
  return minimum + static_cast<int>(0.2 * (maximum - minimum));
}

int Platform_ThreadContainerStart(bool lowPriority) {
  int policy = 0;
  sched_param param{};
  pthread_getschedparam(pthread_self(), &policy, &param);
  const int previous = param.sched_priority;
  if (lowPriority) {
    sched_param lowered{};
    lowered.sched_priority =
        Platform_ThreadLowPriority(sched_get_priority_min(policy), sched_get_priority_max(policy));
    if (pthread_setschedparam(pthread_self(), policy, &lowered) != 0)
      Log_PrintInt(3, __FILE__, __LINE__, 0, "Unable to set thread priority");
  }
  return previous;
}

// There is no autorelease pool on this platform; a tick has nothing to drain.
bool Platform_ThreadTick() { return true; }

bool Platform_ThreadContainerEnd(int priority) {
  int policy = 0;
  sched_param param{};
  pthread_getschedparam(pthread_self(), &policy, &param);
  param.sched_priority = priority;
  return pthread_setschedparam(pthread_self(), policy, &param) == 0;
}

void Platform_SleepMS(int milliseconds) {
  if (milliseconds < 0) milliseconds = 0;
  timespec ts{milliseconds / 1000, static_cast<long>(milliseconds % 1000) * 1000000L};
  while (nanosleep(&ts, &ts) == -1 && errno == EINTR) {
  }
}

void Platform_Yield() { Platform_SleepMS(1); }

int32_t Platform_Increment(int32_t* counter) {
  CheckAligned32(counter);
  return __atomic_add_fetch(counter, 1, __ATOMIC_SEQ_CST);
}

int32_t Platform_Decrement(int32_t* counter) {
  CheckAligned32(counter);
  return __atomic_sub_fetch(counter, 1, __ATOMIC_SEQ_CST);
}

int32_t Platform_CAS(int32_t* address, int32_t newValue, int32_t expected) {
  CheckAligned32(address);
  __atomic_compare_exchange_n(address, &expected, newValue, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
  return expected;
}

void* Platform_CASPointer(void** address, void* newValue, void* expected) {
  CheckAlignedPointer(address);
  __atomic_compare_exchange_n(address, &expected, newValue, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
  return expected;
}
