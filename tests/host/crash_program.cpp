// A program that crashes on purpose with the crash handler installed, for
// the crash report tests. It is also its own dump writer and, when started
// with --crashreport, a stand-in reporter that writes its arguments to the
// file named by KL_CRASH_REPORTER_OUT.
//
//   crash_program <mode> [switches...]   mode: main | thread | abort | overflow
// The crash directory is KL_CRASH_DIR; KL_CRASH_LOG names a log file.

#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>

#include "core/analytics.h"
#include "core/cmdline.h"
#include "core/debug.h"
#include "core/log.h"
#include "core/dictionary.h"
#include "host/breakpad.h"
#include "host/crashreport.h"

#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
// The allocator is wrapped: any allocation on the thread running the crash
// handler ends the program with status 99 instead of the signal.
extern "C" void* __libc_malloc(size_t);
extern "C" void* __libc_calloc(size_t, size_t);
extern "C" void* __libc_realloc(void*, size_t);
std::atomic<long> g_allocations{0};

static void CheckAllocation() {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  const pid_t handler = host::Breakpad::internal::HandlerThread();
  if (handler != 0 && handler == static_cast<pid_t>(syscall(SYS_gettid))) {
    static const char text[] = "allocation in the crash handler\n";
    (void)!write(2, text, sizeof(text) - 1);
    _exit(99);
  }
}
extern "C" void* malloc(size_t size) {
  CheckAllocation();
  return __libc_malloc(size);
}
extern "C" void* calloc(size_t count, size_t size) {
  CheckAllocation();
  return __libc_calloc(count, size);
}
extern "C" void* realloc(void* p, size_t size) {
  CheckAllocation();
  return __libc_realloc(p, size);
}
static long Allocations() { return g_allocations.load(); }
#else
static long Allocations() { return -1; }
#endif

std::mutex g_mutex;
std::condition_variable g_wake;
bool g_ready = false;

// Left alone by the sanitizers: the fault must reach the crash handler.
extern "C" __attribute__((noinline, no_sanitize_address, no_sanitize_undefined)) void KlCrashTestWriteNull(
    int* target) {
  *target = 42;
  asm volatile("" ::: "memory");
}

extern "C" __attribute__((noinline)) void KlCrashTestWaitForever() {
  std::unique_lock lock(g_mutex);
  g_ready = true;
  g_wake.notify_all();
  g_wake.wait(lock, [] { return false; });
}

// Runs out of stack: the handler has to run on its own stack.
volatile bool g_deeper = true;
extern "C" __attribute__((noinline, no_sanitize_address)) int KlCrashTestRecurse(int depth) {
  volatile char frame[512];
  frame[0] = static_cast<char>(depth);
  return (g_deeper ? KlCrashTestRecurse(depth + 1) : 0) + frame[0];
}

extern "C" __attribute__((noinline)) void KlCrashTestCrashingThread() {
  KlCrashTestWriteNull(nullptr);
}

int main(int argc, char** argv) {
  if (const auto writer = host::CrashReport::RunWriterIfAsked(argc, argv)) return *writer;
  CommandLine_Init(argc, argv);
  if (CommandLine_IsFieldSet(nullptr, "crashreport")) {
    const char* out = getenv("KL_CRASH_REPORTER_OUT");
    if (!out) return 3;
    std::ofstream file(out);
    for (int i = 1; i < argc; ++i) file << argv[i] << '\n';
    return 0;
  }
  const std::string mode = argc > 1 ? argv[1] : "main";
  if (const char* log = getenv("KL_CRASH_LOG")) {
    Debug_SetFlags(core::debug_flags::kDebug);
    core::Log().Init("", log, core::log_level::kDebug);
  }
  Analytics_Init();
  void* info = Dictionary_Create();
  Dictionary_SetStringByKey(info, "step", "before the crash");
  Analytics_SendEvent("CrashTestQueued", info);
  Dictionary_Release(&info);
  const char* dir = getenv("KL_CRASH_DIR");
  if (!host::CrashReport::Init(dir ? dir : "", false)) return 4;
  if (!host::Breakpad::IsInstalled()) return 5;
  // The queue changes after Init: the event queued before leaves it (as a
  // sent one does) and another comes. The main loop's step hands the handler
  // the new report, within a second.
  Analytics_SetEnabled(false);
  Analytics_SetEnabled(true);
  Analytics_SendEvent("CrashTestLater", nullptr);
  for (int tick = 0; tick < 200 && !host::CrashReport::Process(); ++tick) usleep(15000);
  std::fprintf(stderr, "allocations=%ld\n", Allocations());

  if (mode == "thread") {
    std::thread crashing(KlCrashTestCrashingThread);
    KlCrashTestWaitForever();
    crashing.join();
  } else {
    std::thread waiting(KlCrashTestWaitForever);
    {
      std::unique_lock lock(g_mutex);
      g_wake.wait(lock, [] { return g_ready; });
    }
    if (mode == "abort") abort();
    if (mode == "overflow") std::printf("%d\n", KlCrashTestRecurse(0));
    KlCrashTestWriteNull(nullptr);
    waiting.join();
  }
  return 0;
}
