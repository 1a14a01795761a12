#include "core/signal.h"

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "core/debug.h"
#include "core/memory.h"

// steady_clock waits go through pthread_cond_clockwait on CLOCK_MONOTONIC,
// so a change of the wall clock neither stretches nor cuts a timed wait.
struct Signal {
  int32_t state = 0;
  std::mutex mutex;
  std::condition_variable condition;
  bool auto_reset = false;
};

namespace {

void CheckSignal(const Signal* signal, const char* file, int line) {
  if (!signal) [[unlikely]]
    Debug_AbortInt(file, line, "Pointer is NULL");
}

}  // namespace

Signal* Signal_Create() { return core::NewHandle<Signal>(); }

bool Signal_Delete(Signal** signal) {
  core::CheckPointer(signal);
  core::CheckPointer(*signal);
  core::DeleteHandle(*signal);
  *signal = nullptr;
  return true;
}

bool Signal_SetAutoReset(Signal* signal, bool autoReset) {
  core::CheckPointer(signal);
  std::lock_guard lock(signal->mutex);
  signal->auto_reset = autoReset;
  return true;
}

bool Signal_SetInt(Signal* signal, bool set, const char* file, int line) {
  CheckSignal(signal, file, line);
  std::lock_guard lock(signal->mutex);
  if (!set) {
    signal->state = 0;
    return true;
  }
  if (signal->state == 0) {
    signal->state = 1;
    if (signal->auto_reset)
      signal->condition.notify_one();
    else
      signal->condition.notify_all();
  }
  return true;
}

bool Signal_WaitInt(Signal* signal, bool* signalled, int milliseconds, const char* file, int line) {
  CheckSignal(signal, file, line);
  std::unique_lock lock(signal->mutex);
  auto isSet = [signal] { return signal->state != 0; };
  bool got = isSet();
  if (!got && milliseconds < 0) {
    signal->condition.wait(lock, isSet);
    got = true;
  } else if (!got && milliseconds > 0) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
    got = signal->condition.wait_until(lock, deadline, isSet);
  }
  if (got && signal->auto_reset) signal->state = 0;
  if (signalled) *signalled = got;
  return true;
}
