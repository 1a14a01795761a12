#pragma once
// Which client connections the embedded web server serves. The base filter
// keeps a short-lived block list of client (remote) ports: a port that
// misbehaves is marked in one of four one-minute windows, a port marked in
// all four is blocked, and a block lifts by itself once the windows rotate
// past its marks. Users derive from it to add checks of their own (the
// skin's content server, the worker's notification end point); the server
// installs a plain one when its user sets none.
//
// Every time argument is monotonic seconds on the Time_GetCurrent scale and
// is the only clock the filter reads after construction, so tests drive the
// windows by the times they pass.

#include <array>
#include <cstdint>
#include <memory>

namespace core {

class WebServerFilter {
 public:
  // The verdict of ValidateConnection, kept on the connection and handed to
  // ValidatePath for each of its requests.
  enum ValidateResult : uint8_t {
    kRefused = 0,     // closed at once, its port blocked in all windows
    kAccepted = 1,
    kRestricted = 2,  // accepted; the subclass's ValidatePath applies its limits
    kUndecided = 3,   // asked again on the server's next pass
  };

  // The lock of the bit sets; the base class locks nothing.
  class Mutex {
   public:
    virtual ~Mutex() = default;
    virtual void lock() {}
    virtual void unlock() {}
    virtual void lock_shared() {}
    virtual void unlock_shared() {}
  };

  // locked: guard the sets with a real mutex (the web server and its users
  // pass false and use the filter from the server's owner thread only).
  explicit WebServerFilter(bool locked);
  virtual ~WebServerFilter();
  WebServerFilter(const WebServerFilter&) = delete;
  WebServerFilter& operator=(const WebServerFilter&) = delete;

  // The base class: accepted when ValidatePort is true, else refused; while
  // security checks are off (Authenticate_Enabled) every connection is
  // accepted. The address is not looked at here.
  virtual ValidateResult ValidateConnection(const unsigned char (&ip)[4], int port, double time);
  // The base class allows every path.
  virtual bool ValidatePath(const char* path, ValidateResult verdict);

  // True when the port may be served: 1024..65535 and not blocked in the
  // current window. It applies whatever the security switch says.
  bool ValidatePort(int port, double time);
  // Records one offence of the port; all blocks it at once.
  void BlockPort(int port, double time, bool all);

 private:
  static constexpr int kFirstPort = 1024;
  static constexpr int kWords = (65536 - kFirstPort) / 64;
  static constexpr int kWindows = 4;
  using PortSet = std::array<uint64_t, kWords>;

  void RotateLocked(double time);
  static bool Test(const PortSet& set, int port);
  static void Set(PortSet& set, int port, bool on);

  PortSet blocked_{};
  std::array<PortSet, kWindows> windows_{};
  int current_ = 0;
  int window_length_ = 60;
  double next_rotation_ = 0;
  std::unique_ptr<Mutex> lock_;
};

}  // namespace core
