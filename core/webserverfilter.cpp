/*
 * Decides whether a client port is served, from sets holding one bit per port. Asking about a port
 * and recording an offence both take the lock, rotate the windows up to the given time, and only
 * then read or change bits. Rotation empties windows, and a later query for a blocked port lifts
 * the block.
 */
#include "core/webserverfilter.h"

#include <mutex>
#include <shared_mutex>

#include "core/authenticateflag.h"
#include "core/time.h"

namespace core {

namespace {

class RealMutex final : public WebServerFilter::Mutex {
 public:
  void lock() override { mutex_.lock(); }
  void unlock() override { mutex_.unlock(); }
  void lock_shared() override { mutex_.lock_shared(); }
  void unlock_shared() override { mutex_.unlock_shared(); }

 private:
  std::shared_mutex mutex_;
};

bool InRange(int port) { return port >= 1024 && port <= 65535; }

}  // namespace

WebServerFilter::WebServerFilter(bool locked)
    : next_rotation_(Time_GetCurrent() + 60),
      lock_(locked ? std::make_unique<RealMutex>() : std::make_unique<Mutex>()) {}

WebServerFilter::~WebServerFilter() = default;

WebServerFilter::ValidateResult WebServerFilter::ValidateConnection(const unsigned char (&)[4], int port,
                                                                    double time) {
  if (!Authenticate_Enabled()) return kAccepted;
  return ValidatePort(port, time) ? kAccepted : kRefused;
}

bool WebServerFilter::ValidatePath(const char*, ValidateResult) { return true; }

// The shift may use the port itself because 1024 is a multiple of 64: port 1100 is word 1, bit 12.
bool WebServerFilter::Test(const PortSet& set, int port) {
  const int bit = port - kFirstPort;
  return (set[bit / 64] >> (port % 64)) & 1;
}

void WebServerFilter::Set(PortSet& set, int port, bool on) {
  const int bit = port - kFirstPort;
  const uint64_t mask = uint64_t{1} << (port % 64);
  if (on)
    set[bit / 64] |= mask;
  else
    set[bit / 64] &= ~mask;
}

void WebServerFilter::RotateLocked(double time) {
  if (time < next_rotation_) return;
  const double old = next_rotation_;
  // From the given time, not from the old value: rotations stay at least a
  // window apart whatever the call pattern.
  next_rotation_ = time + window_length_;
  // One more step for each further full window missed, at most four in all, which clears
  // everything. With old at 100 and time at 225, three windows are cleared.
  int steps = 1;
  for (int k = 1; k < kWindows; ++k)
    if (time - k * window_length_ >= old) ++steps;
  for (int i = 0; i < steps; ++i) {
    current_ = (current_ + 1) % kWindows;
    windows_[current_].fill(0);
  }
}

bool WebServerFilter::ValidatePort(int port, double time) {
  // Exclusive even for a query, which may rotate windows and lift a block.
  std::lock_guard guard(*lock_);
  RotateLocked(time);
  if (!InRange(port)) return false;
  if (!Test(blocked_, port)) return true;
  if (Test(windows_[current_], port)) return false;
  // The window that carried the offence has rotated away.
  Set(blocked_, port, false);
  return true;
}

void WebServerFilter::BlockPort(int port, double time, bool all) {
  std::lock_guard guard(*lock_);
  RotateLocked(time);
  // A port below 1024 would index before the set.
  if (!InRange(port)) return;
  // The current window is tried last; blocked_ is reached only with all, or when no window was
  // left to mark.
  for (int k = kWindows - 1; k >= 0; --k) {
    PortSet& window = windows_[(current_ + k) % kWindows];
    if (Test(window, port)) continue;
    Set(window, port, true);
    if (!all) return;
  }
  Set(blocked_, port, true);
}

}  // namespace core
