#include "core/authenticateflag.h"

#include <atomic>

namespace {
// Read from worker threads (background checks, store lists).
std::atomic<bool> g_enabled{true};
}  // namespace

bool Authenticate_Enabled() { return g_enabled.load(std::memory_order_acquire); }

bool Authenticate_SetEnabled(bool enabled) {
  g_enabled.store(enabled, std::memory_order_release);
  return true;
}
