#include "core/singleinstance.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstring>

#include "core/hash.h"
#include "core/log.h"
#include "core/platform_file.h"
#include "core/platform_thread.h"

namespace core {

namespace {

constexpr size_t kObjectSize = 4116;
constexpr size_t kStateOffset = 12;
constexpr size_t kLengthOffset = 16;
constexpr size_t kDataOffset = 20;
constexpr char kProbe = 'z';
constexpr int32_t kSlotFree = 0;
constexpr int32_t kSlotWriting = 1;
constexpr int32_t kSlotReady = 2;
constexpr int kSlotRetries = 40;
constexpr int kSlotRetryMs = 500;
constexpr int kProbeStepMs = 1000;

// The holder text ("pid\0") lives in the first 8 of its 12 bytes: Linux
// process ids have at most 7 digits, so every change of the holder is one
// 64-bit compare-and-swap of the whole text.
uint64_t HolderWord(int pid) {
  char text[8] = {};
  std::to_chars(text, text + 7, pid);
  uint64_t word = 0;
  std::memcpy(&word, text, sizeof(word));
  return word;
}

char FirstByte(uint64_t word) {
  char text[8];
  std::memcpy(text, &word, sizeof(text));
  return text[0];
}

uint64_t WithFirstByte(uint64_t word, char first) {
  char text[8];
  std::memcpy(text, &word, sizeof(text));
  text[0] = first;
  std::memcpy(&word, text, sizeof(word));
  return word;
}

class AppTrackImpl final : public AppTrack {
 public:
  explicit AppTrackImpl(std::string_view appName) : AppTrack(appName) {}
  ~AppTrackImpl() override;

  bool AcquireWithTimeout(int timeout) override;
  bool ReadData() override;
  bool WriteData(std::string_view data) override;

 private:
  std::atomic_ref<uint64_t> Holder() const { return std::atomic_ref<uint64_t>(*reinterpret_cast<uint64_t*>(map_)); }
  std::atomic_ref<int32_t> State() const {
    return std::atomic_ref<int32_t>(*reinterpret_cast<int32_t*>(map_ + kStateOffset));
  }
  int32_t* Length() const { return reinterpret_cast<int32_t*>(map_ + kLengthOffset); }
  uint8_t* Data() const { return map_ + kDataOffset; }
  void Flush() const { msync(map_, kObjectSize, MS_ASYNC); }
  bool Map(const std::string& name);
  void StartTracking(const std::string& name);

  std::string shm_name_;
  uint8_t* map_ = nullptr;
  bool holder_ = false;
  uint64_t own_ = 0;
};

AppTrackImpl::~AppTrackImpl() {
  if (!map_) return;
  bool released = false;
  if (holder_) {
    // Only our own text is cleared: after a take-over the object is the
    // new holder's and stays as it is.
    uint64_t expected = own_;
    released = Holder().compare_exchange_strong(expected, 0);
    if (!released) {
      expected = WithFirstByte(own_, kProbe);
      released = Holder().compare_exchange_strong(expected, 0);
    }
    if (released) Flush();
  }
  munmap(map_, kObjectSize);
  if (released && !shm_name_.empty()) shm_unlink(shm_name_.c_str());
}

bool AppTrackImpl::Map(const std::string& name) {
  int fd = -1;
  bool created = false;
  for (int attempt = 0; attempt < 3 && fd < 0; ++attempt) {
    fd = shm_open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, S_IRUSR | S_IWUSR);
    if (fd >= 0) {
      created = true;
      break;
    }
    if (errno != EEXIST) break;
    fd = shm_open(name.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW, 0);
    if (fd < 0 && errno != ENOENT) break;
  }
  if (fd < 0) {
    Log_PrintInt(log_level::kError, __FILE__, __LINE__, 0, "Unable to open shared memory object %s [LE: %d]",
                 name.c_str(), Platform_GetLastError());
    return false;
  }
  struct stat info {};
  if (created) {
    // The creation mode is subject to the umask.
    fchmod(fd, S_IRUSR | S_IWUSR);
  } else if (fstat(fd, &info) != 0 || info.st_uid != geteuid() || (info.st_mode & 07777) != (S_IRUSR | S_IWUSR)) {
    // Anyone may create objects in the shared namespace: one that is not
    // ours alone could inject messages or answer our probes.
    Log_PrintInt(log_level::kError, __FILE__, __LINE__, 0,
                 "Shared memory object %s is not private to this user (owner %d, mode %04o); ignored", name.c_str(),
                 static_cast<int>(info.st_uid), static_cast<unsigned>(info.st_mode & 07777));
    close(fd);
    return false;
  }
  if (ftruncate(fd, kObjectSize) != 0 && errno != EINVAL) {
    Log_PrintInt(log_level::kError, __FILE__, __LINE__, 0, "Unable to write file %s [LE: %d]", name.c_str(),
                 Platform_GetLastError());
    close(fd);
    if (created) shm_unlink(name.c_str());
    return false;
  }
  void* map = mmap(nullptr, kObjectSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  const int mapError = Platform_GetLastError();
  close(fd);
  if (map == MAP_FAILED) {
    Log_PrintInt(log_level::kError, __FILE__, __LINE__, 0, "Unable to map file %s [LE: %d]", name.c_str(), mapError);
    if (created) shm_unlink(name.c_str());
    return false;
  }
  map_ = static_cast<uint8_t*>(map);
  return true;
}

void AppTrackImpl::StartTracking(const std::string& name) {
  holder_ = true;
  std::memset(map_ + sizeof(uint64_t), 0, kStateOffset - sizeof(uint64_t));
  Flush();
  if (!name.empty()) shm_name_ = name;
}

bool AppTrackImpl::AcquireWithTimeout(int timeout) {
  if (map_) return true;
  if (app_name_.empty()) {
    Log_PrintInt(log_level::kError, __FILE__, __LINE__, 0, "App name is not specified");
    return true;
  }
  const std::string name = internal::AppTrack_ObjectName(app_name_);
  if (!Map(name)) return true;
  own_ = HolderWord(static_cast<int>(getpid()));

  auto holder = Holder();
  for (;;) {
    uint64_t word = holder.load();
    if (FirstByte(word) == 0) {
      if (holder.compare_exchange_strong(word, own_)) {
        StartTracking(name);
        return true;
      }
      continue;
    }
    if (timeout <= 0) return false;
    // Probe: mark the holder text; a live holder writes its text back on
    // its next poll. Several probers share one mark.
    uint64_t probe = word;
    if (FirstByte(word) != kProbe) {
      probe = WithFirstByte(word, kProbe);
      if (!holder.compare_exchange_strong(word, probe)) continue;
    }
    Flush();
    bool freed = false;
    for (int remaining = timeout;;) {
      Platform_SleepMS(kProbeStepMs);
      const uint64_t now = holder.load();
      if (now != probe) {
        if (FirstByte(now) != 0) return false;
        freed = true;
        break;
      }
      if (remaining <= kProbeStepMs) break;
      remaining -= kProbeStepMs;
    }
    if (freed) continue;
    // Nobody answered: the holder is gone. Only one prober wins the swap.
    if (holder.compare_exchange_strong(probe, own_)) {
      StartTracking(name);
      return true;
    }
    return false;
  }
}

bool AppTrackImpl::ReadData() {
  if (!map_) return false;
  auto holder = Holder();
  uint64_t probed = WithFirstByte(own_, kProbe);
  if (own_ != 0 && holder.compare_exchange_strong(probed, own_)) {
    holder_ = true;
    Flush();
  }
  // Messages are for the process the object names.
  if (own_ == 0 || holder.load() != own_) return true;
  auto state = State();
  if (state.load(std::memory_order_acquire) != kSlotReady) return true;
  const int32_t length = *Length();
  const size_t size = length < 0 ? 0 : std::min(static_cast<size_t>(length), kMaxMessage);
  const std::string message(reinterpret_cast<const char*>(Data()), size);
  // Length and data are cleared before the slot is marked free, so a
  // sender that claims it next never sees them cleared under its writes.
  *Length() = 0;
  std::memset(Data(), 0, kMaxMessage);
  state.store(kSlotFree, std::memory_order_release);
  Flush();
  if (observer_) observer_->OnData(message);
  return true;
}

bool AppTrackImpl::WriteData(std::string_view data) {
  if (!map_) return false;
  auto state = State();
  bool claimed = false;
  for (int attempt = 0; attempt <= kSlotRetries; ++attempt) {
    if (attempt > 0) Platform_SleepMS(kSlotRetryMs);
    int32_t expected = kSlotFree;
    if (state.compare_exchange_strong(expected, kSlotWriting, std::memory_order_acquire)) {
      claimed = true;
      break;
    }
  }
  if (!claimed) {
    Log_PrintInt(log_level::kError, __FILE__, __LINE__, 0, "Unable to send data to the first instance");
    return false;
  }
  const size_t size = std::min(data.size(), kMaxMessage);
  std::memcpy(Data(), data.data(), size);
  *Length() = static_cast<int32_t>(size);
  int32_t expected = kSlotWriting;
  const bool ready = state.compare_exchange_strong(expected, kSlotReady, std::memory_order_release);
  Flush();
  return ready;
}

}  // namespace

namespace internal {
std::string AppTrack_ObjectName(std::string_view appName) {
  return "/" + Hash_QuickString(&kMD5Interface, appName.data(), appName.size(), 29);
}
}  // namespace internal

std::unique_ptr<AppTrack> AppTrack::Create(std::string_view appName) {
  return std::make_unique<AppTrackImpl>(appName);
}

}  // namespace core
