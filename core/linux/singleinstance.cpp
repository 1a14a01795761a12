#include "core/singleinstance.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>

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
// How often a start waiting for a live holder to leave looks again.
constexpr int kLeaveStepMs = 20;

// Off only in tests: as on a kernel without open-file-description locks.
std::atomic<bool> g_live_locks{true};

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

// shm_open keeps its objects here; a new object is made here unnamed and
// linked to its name only once it is complete.
constexpr char kShmFolder[] = "/dev/shm";
// Hand-over steps are short; a lock held longer than this belongs to a
// stopped process, and the steps go on without it.
constexpr int kLockWaitMs = 2000;
// Opening again after the object was replaced under us, at most.
constexpr int kOpenPasses = 10;
// The holder keeps an open-file-description lock on this byte (past the
// object's data) while it holds the object: the kernel drops it when the
// holder dies, so a dead holder is told from a live one whatever became of
// its process id.
constexpr off_t kLiveByte = kObjectSize;

// The live lock's byte, as fcntl takes it.
struct flock LiveByte(short type) {
  struct flock lock {};
  lock.l_type = type;
  lock.l_whence = SEEK_SET;
  lock.l_start = kLiveByte;
  lock.l_len = 1;
  return lock;
}

std::string ShmPath(const std::string& name) { return kShmFolder + name; }

bool SameObject(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// Removes the name only while it still names the object of fd.
void UnlinkIfSame(const std::string& name, int fd) {
  struct stat opened {};
  struct stat named {};
  if (fstat(fd, &opened) == 0 && stat(ShmPath(name).c_str(), &named) == 0 && SameObject(opened, named))
    shm_unlink(name.c_str());
}

// Makes the object private and full size before anyone can open it by
// name, whatever the umask: a start that met it half made (mode cut by the
// umask) would judge it foreign and run beside the first. -1 with EEXIST
// when another start published one first.
int Publish(const std::string& name) {
  const int fd = open(kShmFolder, O_TMPFILE | O_RDWR | O_CLOEXEC, S_IRUSR | S_IWUSR);
  if (fd >= 0) {
    if (fchmod(fd, S_IRUSR | S_IWUSR) != 0 || ftruncate(fd, kObjectSize) != 0) {
      const int error = errno;
      close(fd);
      errno = error;
      return -1;
    }
    const std::string self = "/proc/self/fd/" + std::to_string(fd);
    if (linkat(AT_FDCWD, self.c_str(), AT_FDCWD, ShmPath(name).c_str(), AT_SYMLINK_FOLLOW) == 0) return fd;
    const int error = errno;
    close(fd);
    errno = error;
    if (error == EEXIST) return -1;
  }
  // No unnamed files here (or no /proc): create in place, as shm_open does.
  const int made = shm_open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, S_IRUSR | S_IWUSR);
  if (made < 0) return -1;
  if (fchmod(made, S_IRUSR | S_IWUSR) != 0 || ftruncate(made, kObjectSize) != 0) {
    const int error = errno;
    UnlinkIfSame(name, made);
    close(made);
    errno = error;
    return -1;
  }
  return made;
}

// The exclusive lock of one object (not of its name) over a hand-over
// step: taking the object and checking that its name still leads to it,
// or giving it up and removing its name, never interleave.
class ObjectLock {
 public:
  explicit ObjectLock(int fd) : fd_(fd) {
    for (int waited = 0; waited < kLockWaitMs; ++waited) {
      if (flock(fd_, LOCK_EX | LOCK_NB) == 0) {
        held_ = true;
        return;
      }
      if (errno != EWOULDBLOCK && errno != EINTR) break;
      Platform_SleepMS(1);
    }
    // The order of the steps alone still keeps a single holder, unless a
    // process stalls between them.
    Log_PrintInt(log_level::kDebug, __FILE__, __LINE__, 0, "Shared memory object lock not taken [LE: %d]",
                 Platform_GetLastError());
  }
  ~ObjectLock() {
    if (held_) flock(fd_, LOCK_UN);
  }
  ObjectLock(const ObjectLock&) = delete;
  ObjectLock& operator=(const ObjectLock&) = delete;

 private:
  int fd_;
  bool held_ = false;
};

class AppTrackImpl final : public AppTrack {
 public:
  explicit AppTrackImpl(std::string_view appName) : AppTrack(appName) {}
  ~AppTrackImpl() override;

  bool AcquireWithTimeout(int timeout) override;
  bool ReadData() override;
  bool WriteData(std::string_view data) override;
  int GetHolderProcessId() const override;

 private:
  enum class Outcome { kHeld, kBusy, kStale, kAgain };
  enum class Take { kTaken, kLost, kStale };

  std::atomic_ref<uint64_t> Holder() const { return std::atomic_ref<uint64_t>(*reinterpret_cast<uint64_t*>(map_)); }
  std::atomic_ref<int32_t> State() const {
    return std::atomic_ref<int32_t>(*reinterpret_cast<int32_t*>(map_ + kStateOffset));
  }
  int32_t* Length() const { return reinterpret_cast<int32_t*>(map_ + kLengthOffset); }
  uint8_t* Data() const { return map_ + kDataOffset; }
  void Flush() const { msync(map_, kObjectSize, MS_ASYNC); }
  bool Map(const std::string& name);
  void Unmap();
  bool StillNamed() const;
  Outcome Busy() const { return StillNamed() ? Outcome::kBusy : Outcome::kStale; }
  Take TryTake(uint64_t expected);
  Outcome Contend(int timeout);
  Outcome AwaitLeaving(uint64_t word, std::chrono::steady_clock::time_point deadline) const;
  void Release();
  void StartTracking(const std::string& name);
  bool TakeLiveLock();
  void DropLiveLock();
  enum class Liveness { kDead, kAlive, kUnknown };
  Liveness HolderLiveness() const;

  std::string shm_name_;
  std::string object_name_;  // the name the mapped object was opened by
  uint8_t* map_ = nullptr;
  // Kept open while mapped: the object's lock, and its identity to compare
  // with what its name leads to.
  int fd_ = -1;
  struct stat identity_ {};
  bool holder_ = false;
  bool live_lock_ = false;
  uint64_t own_ = 0;
};

bool AppTrackImpl::TakeLiveLock() {
  if (live_lock_) return true;
  struct flock lock = LiveByte(F_WRLCK);
  live_lock_ = fcntl(fd_, F_OFD_SETLK, &lock) == 0;
  return live_lock_;
}

void AppTrackImpl::DropLiveLock() {
  if (!live_lock_) return;
  struct flock lock = LiveByte(F_UNLCK);
  fcntl(fd_, F_OFD_SETLK, &lock);
  live_lock_ = false;
}

// Whether a process that holds the object still runs, as far as the live
// lock tells.
AppTrackImpl::Liveness AppTrackImpl::HolderLiveness() const {
  if (!g_live_locks) return Liveness::kUnknown;
  struct flock lock = LiveByte(F_WRLCK);
  if (fcntl(fd_, F_OFD_GETLK, &lock) != 0) return Liveness::kUnknown;
  return lock.l_type != F_UNLCK ? Liveness::kAlive : Liveness::kDead;
}

AppTrackImpl::~AppTrackImpl() {
  if (!map_) return;
  if (holder_) Release();
  Unmap();
}

void AppTrackImpl::Release() {
  ObjectLock lock(fd_);
  auto holder = Holder();
  // A pending probe is answered first, so nobody takes over while we leave.
  uint64_t probed = WithFirstByte(own_, kProbe);
  holder.compare_exchange_strong(probed, own_);
  // After a take-over the object is the new holder's and stays as it is.
  if (holder.load() != own_) {
    DropLiveLock();
    return;
  }
  // The name goes while the object is still ours: from now on a start makes
  // a new object, and one that has this object open finds it nameless once
  // free.
  if (!shm_name_.empty() && StillNamed()) shm_unlink(shm_name_.c_str());
  DropLiveLock();
  uint64_t expected = own_;
  if (!holder.compare_exchange_strong(expected, 0)) {
    expected = WithFirstByte(own_, kProbe);
    holder.compare_exchange_strong(expected, 0);
  }
  Flush();
}

bool AppTrackImpl::StillNamed() const {
  struct stat named {};
  return stat(ShmPath(object_name_).c_str(), &named) == 0 && SameObject(named, identity_);
}

bool AppTrackImpl::Map(const std::string& name) {
  int fd = -1;
  for (int attempt = 0; attempt < 3 && fd < 0; ++attempt) {
    fd = shm_open(name.c_str(), O_RDWR | O_CLOEXEC, 0);
    if (fd >= 0 || errno != ENOENT) break;
    fd = Publish(name);
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0) {
    Log_PrintInt(log_level::kError, __FILE__, __LINE__, 0, "Unable to open shared memory object %s [LE: %d]",
                 name.c_str(), Platform_GetLastError());
    return false;
  }
  struct stat info {};
  if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || info.st_uid != geteuid() || (info.st_mode & 077) != 0) {
    // Anyone may create objects in the shared namespace: one that is not
    // ours alone could inject messages or answer our probes.
    Log_PrintInt(log_level::kError, __FILE__, __LINE__, 0,
                 "Shared memory object %s is not private to this user (owner %d, mode %04o); ignored", name.c_str(),
                 static_cast<int>(info.st_uid), static_cast<unsigned>(info.st_mode & 07777));
    close(fd);
    return false;
  }
  // Objects made elsewhere may not have their size yet.
  if (info.st_size < static_cast<off_t>(kObjectSize) && ftruncate(fd, kObjectSize) != 0 && errno != EINVAL) {
    Log_PrintInt(log_level::kError, __FILE__, __LINE__, 0, "Unable to write file %s [LE: %d]", name.c_str(),
                 Platform_GetLastError());
    close(fd);
    return false;
  }
  void* map = mmap(nullptr, kObjectSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (map == MAP_FAILED) {
    Log_PrintInt(log_level::kError, __FILE__, __LINE__, 0, "Unable to map file %s [LE: %d]", name.c_str(),
                 Platform_GetLastError());
    close(fd);
    return false;
  }
  map_ = static_cast<uint8_t*>(map);
  fd_ = fd;
  identity_ = info;
  object_name_ = name;
  return true;
}

void AppTrackImpl::Unmap() {
  if (map_) munmap(map_, kObjectSize);
  // Closing the only descriptor of the opening drops its live lock.
  if (fd_ >= 0) close(fd_);
  map_ = nullptr;
  fd_ = -1;
  live_lock_ = false;
}

void AppTrackImpl::StartTracking(const std::string& name) {
  holder_ = true;
  std::memset(map_ + sizeof(uint64_t), 0, kStateOffset - sizeof(uint64_t));
  Flush();
  if (!name.empty()) shm_name_ = name;
}

// Swaps our text in for expected. An object whose name was removed since
// we opened it (its holder left) guards nothing: it is let go again.
// The live lock is taken first when it can be had; a holder that is alive
// but stopped answering may still keep it, and then the new holder takes it
// on a later poll.
AppTrackImpl::Take AppTrackImpl::TryTake(uint64_t expected) {
  ObjectLock lock(fd_);
  auto holder = Holder();
  TakeLiveLock();
  if (!holder.compare_exchange_strong(expected, own_)) {
    DropLiveLock();
    return Take::kLost;
  }
  if (StillNamed()) return Take::kTaken;
  uint64_t mine = own_;
  holder.compare_exchange_strong(mine, 0);
  DropLiveLock();
  return Take::kStale;
}

// Waits a step for a live holder to leave or die: kAgain when the object
// changed hands or its holder died, kBusy once the deadline has passed.
AppTrackImpl::Outcome AppTrackImpl::AwaitLeaving(uint64_t word, std::chrono::steady_clock::time_point deadline) const {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  if (left.count() <= 0) return Busy();
  Platform_SleepMS(static_cast<int>(std::min<int64_t>(left.count(), kLeaveStepMs)));
  if (Holder().load() != word || HolderLiveness() != Liveness::kAlive) return Outcome::kAgain;
  // Gone by name: its holder left (the name goes first).
  return StillNamed() ? Outcome::kAgain : Outcome::kStale;
}

AppTrackImpl::Outcome AppTrackImpl::Contend(int timeout) {
  auto holder = Holder();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(std::max(timeout, 0));
  for (;;) {
    uint64_t word = holder.load();
    const Liveness lives = HolderLiveness();
    // Free, or named by a process that died: the kernel has dropped a dead
    // holder's lock, whatever the timeout.
    if (FirstByte(word) == 0 || lives == Liveness::kDead) {
      const Take take = TryTake(word);
      if (take == Take::kTaken) return Outcome::kHeld;
      if (take == Take::kStale) return Outcome::kStale;
      continue;
    }
    if (timeout <= 0) return Busy();
    if (lives == Liveness::kAlive) {
      // A live holder is the running instance whether it answers or not: it
      // may not poll yet while it starts up. Only its leaving (or dying)
      // within the timeout lets this start in.
      const Outcome waited = AwaitLeaving(word, deadline);
      if (waited == Outcome::kAgain) continue;
      return waited;
    }
    // Liveness unknown: probe. Mark the holder text; a live holder writes
    // its text back on its next poll. Several probers share one mark.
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
        if (FirstByte(now) != 0) return Busy();
        freed = true;
        break;
      }
      if (remaining <= kProbeStepMs) break;
      remaining -= kProbeStepMs;
    }
    if (freed) continue;
    // Nobody answered: the holder is gone. Only one prober wins the swap.
    const Take take = TryTake(probe);
    if (take == Take::kTaken) return Outcome::kHeld;
    if (take == Take::kStale) return Outcome::kStale;
    if (FirstByte(holder.load()) == 0) continue;
    return Busy();
  }
}

bool AppTrackImpl::AcquireWithTimeout(int timeout) {
  if (holder_) return true;
  // Refused before (the object stayed open for the hand-over): contend
  // afresh, the holder may be gone by now.
  Unmap();
  if (app_name_.empty()) {
    Log_PrintInt(log_level::kError, __FILE__, __LINE__, 0, "App name is not specified");
    return true;
  }
  const std::string name = internal::AppTrack_ObjectName(app_name_);
  own_ = HolderWord(static_cast<int>(getpid()));
  for (int pass = 0; pass < kOpenPasses; ++pass) {
    if (!Map(name)) return true;
    switch (Contend(timeout)) {
      case Outcome::kHeld:
        StartTracking(name);
        return true;
      case Outcome::kBusy:
      case Outcome::kAgain:
        return false;
      case Outcome::kStale:
        // Its holder left and removed it: the name leads to a new one.
        Unmap();
        break;
    }
  }
  Log_PrintInt(log_level::kError, __FILE__, __LINE__, 0, "Unable to open shared memory object %s [LE: %d]",
               name.c_str(), Platform_GetLastError());
  return true;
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
  // Taken over from a holder that stopped answering: its lock is ours once
  // it is gone.
  if (holder_ && !live_lock_) TakeLiveLock();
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

int AppTrackImpl::GetHolderProcessId() const {
  if (!map_) return 0;
  char text[sizeof(uint64_t)];
  const uint64_t word = Holder().load();
  std::memcpy(text, &word, sizeof(text));
  int pid = 0;
  const char* end = static_cast<const char*>(std::memchr(text, 0, sizeof(text)));
  const auto [at, error] = std::from_chars(text, end ? end : text + sizeof(text), pid);
  return error == std::errc() && at != text ? pid : 0;
}

}  // namespace

namespace internal {
void SetAppTrackLiveLocks(bool use) { g_live_locks = use; }

std::string AppTrack_ObjectName(std::string_view appName) {
  return "/" + Hash_QuickString(&kMD5Interface, appName.data(), appName.size(), 29);
}
}  // namespace internal

std::unique_ptr<AppTrack> AppTrack::Create(std::string_view appName) {
  return std::make_unique<AppTrackImpl>(appName);
}

}  // namespace core
