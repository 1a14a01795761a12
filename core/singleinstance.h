#pragma once
// Single-instance guard: decides whether this process is the first running
// instance of a named application and carries one message (at most 4096
// bytes) from a later instance to the first, through a shared memory object
// named after a digest of the application name.

#include <memory>
#include <string>
#include <string_view>

namespace core {

class AppTrack {
 public:
  class Observer {
   public:
    // Called by ReadData on the polling thread with each message.
    virtual void OnData(std::string_view data) = 0;

   protected:
    ~Observer() = default;
  };

  static constexpr size_t kMaxMessage = 4096;

  static std::unique_ptr<AppTrack> Create(std::string_view appName);

  // Releases the guard when this process still holds it.
  virtual ~AppTrack() = default;
  AppTrack(const AppTrack&) = delete;
  AppTrack& operator=(const AppTrack&) = delete;

  // True when this process may run as the single instance (also when the
  // shared memory cannot be used); false when another live process holds
  // it, whether or not it answers yet. A positive timeout (ms) is how long
  // to wait for that holder to leave; where the system cannot tell whether
  // the holder lives, it probes whether the holder still answers.
  virtual bool AcquireWithTimeout(int timeout) = 0;
  // By the holder, regularly: answers probes and delivers a waiting message.
  virtual bool ReadData() = 0;
  // By a later instance: hands a message (cut to 4096 bytes) to the holder.
  virtual bool WriteData(std::string_view data) = 0;
  // The process the object names as its holder; 0 when none (or not
  // mapped, or a probe is pending).
  virtual int GetHolderProcessId() const = 0;

  void SetObserver(Observer* observer) { observer_ = observer; }
  const std::string& GetAppName() const { return app_name_; }

 protected:
  explicit AppTrack(std::string_view appName) : app_name_(appName) {}

  std::string app_name_;
  Observer* observer_ = nullptr;
};

namespace internal {
// Off: judge holders as on a system without open-file-description locks
// (by their answers to probes alone).
void SetAppTrackLiveLocks(bool use);
// The shared memory object's name for an application name.
std::string AppTrack_ObjectName(std::string_view appName);
}  // namespace internal

}  // namespace core
