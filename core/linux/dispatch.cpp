#include "core/linux/dispatch.h"

#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

#include "core/debug.h"
#include "core/log.h"
#include "core/platform_thread.h"

namespace core::dispatch {

namespace {
// Idle workers that spin for the next task before they park.
constexpr int kSpinners = 1;
}  // namespace

namespace {
// How long queued tasks may wait with none started before the pool takes
// its workers for blocked and adds one.
constexpr auto kStallWait = std::chrono::milliseconds(1);

// Workers started without waiting when tasks find none free: the engines'
// tasks are short, and a few threads take them up faster than many that
// fight over the queue.
constexpr int kEagerThreads = 4;

int EagerThreads(int eager, int maxThreads) { return std::clamp(eager > 0 ? eager : kEagerThreads, 1, maxThreads); }
}  // namespace

Queue::Queue(std::string label, int maxThreads, int idleMilliseconds, int eager)
    : label_(std::move(label)),
      max_threads_(maxThreads < 1 ? 1 : maxThreads),
      idle_ms_(idleMilliseconds),
      eager_(EagerThreads(eager, max_threads_)) {}

Queue::~Queue() {
  std::vector<std::thread> done;
  {
    std::unique_lock lock(mutex_);
    stopping_ = true;
    work_.notify_all();
    watch_.notify_all();
    // A stalled queue still needs the monitor to add workers while it drains.
    gone_.wait(lock, [this] { return live_ == 0 && tasks_.empty(); });
    for (auto& [id, thread] : threads_) done.push_back(std::move(thread));
    threads_.clear();
    finished_.clear();
    watching_ = false;
  }
  watch_.notify_all();
  for (std::thread& thread : done) thread.join();
  if (monitor_.joinable()) monitor_.join();
}

void Queue::SpawnLocked() {
  ++live_;
  std::thread thread([this] { Worker(); });
  threads_.emplace(thread.get_id(), std::move(thread));
}

void Queue::Monitor() {
  Platform_ThreadSelfSetDescription("dispatch.watch");
  std::unique_lock lock(mutex_);
  for (;;) {
    if (stopping_ && live_ == 0 && tasks_.empty()) return;
    if (!watching_) {
      watch_.wait(lock);
      continue;
    }
    const uint64_t before = started_;
    watch_.wait_for(lock, kStallWait);
    if (tasks_.empty()) {
      watching_ = false;
      continue;
    }
    // Tasks wait and none was taken meanwhile: every worker is held up.
    if (started_ == before && idle_ == 0 && live_ < max_threads_) SpawnLocked();
  }
}

void Queue::JoinFinishedLocked(std::vector<std::thread>& out) {
  for (const std::thread::id& id : finished_) {
    auto it = threads_.find(id);
    if (it == threads_.end()) continue;
    out.push_back(std::move(it->second));
    threads_.erase(it);
  }
  finished_.clear();
}

void Queue::Async(Function function, void* context) {
  std::vector<std::thread> done;
  {
    std::lock_guard lock(mutex_);
    tasks_.push_back({function, context});
    queued_.store(tasks_.size(), std::memory_order_relaxed);
    JoinFinishedLocked(done);
    const bool unserved = static_cast<int>(tasks_.size()) > idle_;
    if (unserved && live_ < eager_) {
      SpawnLocked();
    } else if (unserved && live_ < max_threads_) {
      // Tasks may block: past the eager workers the monitor adds one when
      // the queue stops moving.
      if (!watching_) {
        watching_ = true;
        if (!monitor_.joinable()) monitor_ = std::thread([this] { Monitor(); });
        watch_.notify_one();
      }
      if (spinning_.load() == 0) work_.notify_one();
    } else if (spinning_.load() == 0) {
      // A spinning worker takes the task without a wake-up; one that just
      // stopped spinning finds it under the lock. Notified under the lock:
      // the queue may go as soon as its last task has run.
      work_.notify_one();
    }
  }
  // Finished workers have left their loop; joining them is quick.
  for (std::thread& thread : done) thread.join();
}

int Queue::ThreadCount() const {
  std::lock_guard lock(mutex_);
  return live_;
}

void Queue::Worker() {
  const size_t dot = label_.rfind('.');
  Platform_ThreadSelfSetDescription(
      (dot == std::string::npos ? label_ : label_.substr(dot + 1)).c_str());
  std::unique_lock lock(mutex_);
  for (;;) {
    if (!tasks_.empty()) {
      const Task task = tasks_.front();
      tasks_.pop_front();
      ++started_;
      queued_.store(tasks_.size(), std::memory_order_relaxed);
      lock.unlock();
      task.function(task.context);
      lock.lock();
      continue;
    }
    if (stopping_) break;
    ++idle_;
    // A task often follows at once, and waking a parked thread costs far
    // more than a short spin; but one spinner catches it as well as many,
    // and every further one only takes processor time from the rest.
    if (spinning_.fetch_add(1) < kSpinners) {
      lock.unlock();
      const auto spin_end = std::chrono::steady_clock::now() + std::chrono::microseconds(50);
      for (int i = 1; queued_.load(std::memory_order_relaxed) == 0; ++i) {
        __builtin_ia32_pause();
        if (i % 64 == 0 && std::chrono::steady_clock::now() > spin_end) break;
      }
      spinning_.fetch_sub(1);
      lock.lock();
    } else {
      spinning_.fetch_sub(1);
    }
    const bool woken = work_.wait_for(lock, std::chrono::milliseconds(idle_ms_),
                                      [this] { return !tasks_.empty() || stopping_; });
    --idle_;
    if (!woken) break;
  }
  --live_;
  finished_.push_back(std::this_thread::get_id());
  // Notified under the lock: the queue cannot be destroyed before we let go.
  gone_.notify_all();
}

void Group::Enter() {
  std::lock_guard lock(mutex_);
  ++count_;
}

void Group::Leave() {
  std::lock_guard lock(mutex_);
  Assert(count_ > 0, "count_ > 0", "Group left more often than entered");
  --count_;
  done_.notify_all();
}

void Group::Wait() { WaitAtMost(0); }

void Group::WaitAtMost(int limit) {
  std::unique_lock lock(mutex_);
  done_.wait(lock, [this, limit] { return count_ <= limit; });
}

int Group::Count() const {
  std::lock_guard lock(mutex_);
  return count_;
}

ReadSource::ReadSource(Reactor& reactor, Queue& queue, int fd, uint64_t id, Function handler, Function cancel,
                       Function writeHandler, void* context)
    : reactor_(reactor), queue_(queue), fd_(fd), id_(id), handler_(handler), cancel_handler_(cancel),
      write_handler_(writeHandler), context_(context) {}

// One registration serves both kinds: one-shot, so every event disarms it
// and what is still wanted is armed again here.
void ReadSource::ArmLocked() {
  if (cancelled_) return;
  const bool read = resumed_ && !running_;
  const bool write = write_wanted_ && !write_running_;
  if (!read && !write) return;
  epoll_event event{};
  event.events = (read ? EPOLLIN : 0u) | (write ? EPOLLOUT : 0u) | EPOLLONESHOT;
  event.data.u64 = id_;
  const int op = registered_ ? EPOLL_CTL_MOD : EPOLL_CTL_ADD;
  if (epoll_ctl(reactor_.epoll_fd_, op, fd_, &event) != 0) {
    LogError("Unable to watch descriptor %d (%d)", fd_, errno);
    return;
  }
  registered_ = true;
  armed_ = read;
}

void ReadSource::Resume() {
  std::lock_guard lock(mutex_);
  if (resumed_) return;
  resumed_ = true;
  if (!cancelled_ && !running_ && !armed_) ArmLocked();
}

void ReadSource::Suspend() {
  std::lock_guard lock(mutex_);
  resumed_ = false;
}

void ReadSource::WaitWritable() {
  std::lock_guard lock(mutex_);
  if (!write_handler_ || cancelled_ || write_wanted_) return;
  write_wanted_ = true;
  if (!write_running_) ArmLocked();
}

void ReadSource::Cancel() {
  {
    std::lock_guard lock(mutex_);
    if (cancelled_) return;
    cancelled_ = true;
    // Unwatched before the cancel handler may close the descriptor.
    if (registered_) epoll_ctl(reactor_.epoll_fd_, EPOLL_CTL_DEL, fd_, nullptr);
    registered_ = armed_ = write_wanted_ = false;
    // A running handler posts the cancel handler when it ends.
    if (!IdleLocked()) return;
  }
  // Posted after letting go: the cancel task frees the source.
  queue_.Async(&ReadSource::RunCancel, this);
}

void ReadSource::OnReady(uint32_t events) {
  std::lock_guard lock(mutex_);
  if (cancelled_) return;
  const bool wasArmed = armed_;
  armed_ = false;
  if (write_wanted_ && !write_running_ && (events & (EPOLLOUT | EPOLLERR | EPOLLHUP))) {
    write_wanted_ = false;
    write_running_ = true;
    queue_.Async(&ReadSource::RunWriteHandler, this);
  }
  if (wasArmed && resumed_ && (events & (EPOLLIN | EPOLLERR | EPOLLHUP | EPOLLRDHUP))) {
    running_ = true;
    queue_.Async(&ReadSource::RunHandler, this);
  }
  ArmLocked();
}

namespace {
// The descriptor stays open while a handler runs: only the cancel handler,
// which waits for it, may close it.
bool Readable(int fd) {
  pollfd probe{fd, POLLIN, 0};
  return poll(&probe, 1, 0) > 0 && probe.revents != 0;
}
// Rounds a worker serves one busy source before it goes back to epoll.
constexpr int kRounds = 64;
}  // namespace

void ReadSource::RunHandler(void* self) {
  auto* source = static_cast<ReadSource*>(self);
  for (int round = 1;; ++round) {
    source->handler_(source->context_);
    // Still ready: serve it again here, without a trip through epoll and the
    // queue; still one handler at a time.
    const bool again = round < kRounds && Readable(source->fd_);
    std::lock_guard lock(source->mutex_);
    if (source->cancelled_) {
      source->running_ = false;
      if (!source->IdleLocked()) return;
      break;
    }
    if (source->resumed_ && again) continue;
    source->running_ = false;
    source->ArmLocked();
    return;
  }
  source->queue_.Async(&ReadSource::RunCancel, source);
}

void ReadSource::RunWriteHandler(void* self) {
  auto* source = static_cast<ReadSource*>(self);
  source->write_handler_(source->context_);
  {
    std::lock_guard lock(source->mutex_);
    source->write_running_ = false;
    if (!source->cancelled_) {
      // Asked again meanwhile.
      if (source->write_wanted_) source->ArmLocked();
      return;
    }
    if (!source->IdleLocked()) return;
  }
  source->queue_.Async(&ReadSource::RunCancel, source);
}

void ReadSource::RunCancel(void* self) {
  auto* source = static_cast<ReadSource*>(self);
  if (source->cancel_handler_) source->cancel_handler_(source->context_);
  source->reactor_.Erase(source->id_);
}

Reactor::Reactor() {
  epoll_fd_ = epoll_create1(EPOLL_CLOEXEC);
  wake_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  Assert(epoll_fd_ >= 0 && wake_fd_ >= 0, "epoll_fd_ >= 0 && wake_fd_ >= 0", "Unable to create the reactor");
  epoll_event event{};
  event.events = EPOLLIN;
  event.data.u64 = 0;  // source ids start at 1
  epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, wake_fd_, &event);
  thread_ = std::thread([this] { Run(); });
}

Reactor::~Reactor() {
  {
    // Cancel tasks still running unregister here.
    std::unique_lock lock(mutex_);
    erased_.wait(lock, [this] { return sources_.empty(); });
  }
  const uint64_t one = 1;
  [[maybe_unused]] ssize_t n = write(wake_fd_, &one, sizeof one);
  thread_.join();
  close(wake_fd_);
  close(epoll_fd_);
}

ReadSource* Reactor::CreateReadSource(int fd, Queue& queue, Function handler, Function cancel, void* context,
                                      Function writeHandler) {
  if (fd < 0 || !handler) return nullptr;
  std::lock_guard lock(mutex_);
  const uint64_t id = next_id_++;
  std::shared_ptr<ReadSource> source(new ReadSource(*this, queue, fd, id, handler, cancel, writeHandler, context));
  sources_.emplace(id, source);
  return source.get();
}

void Reactor::Erase(uint64_t id) {
  std::shared_ptr<ReadSource> source;
  {
    std::lock_guard lock(mutex_);
    auto it = sources_.find(id);
    if (it == sources_.end()) return;
    source = std::move(it->second);
    sources_.erase(it);
    if (sources_.empty()) erased_.notify_all();
  }
  // Freed here or by the reactor thread's copy, outside the lock.
}

void Reactor::Run() {
  Platform_ThreadSelfSetDescription("reactor");
  epoll_event events[64];
  for (;;) {
    const int count = epoll_wait(epoll_fd_, events, 64, -1);
    if (count < 0) {
      if (errno == EINTR) continue;
      LogError("epoll_wait failed (%d)", errno);
      return;
    }
    for (int i = 0; i < count; ++i) {
      const uint64_t id = events[i].data.u64;
      if (id == 0) return;
      std::shared_ptr<ReadSource> source;
      {
        std::lock_guard lock(mutex_);
        auto it = sources_.find(id);
        if (it != sources_.end()) source = it->second;
      }
      // A source cancelled since the wait began is gone or ignores this.
      if (source) source->OnReady(events[i].events);
    }
  }
}

namespace {
template <typename Buffer, typename Call>
int Transfer(Buffer buffer, size_t size, int64_t offset, size_t* done, Progress progress, void* context,
             bool stopAtEnd, Call call) {
  size_t total = 0;
  int error = 0;
  while (total < size) {
    const size_t want = std::min(size - total, kChunk);
    const ssize_t n = call(buffer + total, want, static_cast<off_t>(offset + static_cast<int64_t>(total)));
    if (n < 0) {
      if (errno == EINTR) continue;
      error = errno;
      break;
    }
    if (n == 0) {
      // A write that makes no progress would loop forever.
      if (!stopAtEnd) error = EIO;
      break;
    }
    total += static_cast<size_t>(n);
    if (progress) progress(context, static_cast<size_t>(n));
  }
  if (done) *done = total;
  return error;
}
}  // namespace

int ReadAt(int fd, uint8_t* buffer, size_t size, int64_t offset, size_t* done, Progress progress,
           void* context) {
  return Transfer(buffer, size, offset, done, progress, context, true,
                  [fd](uint8_t* p, size_t n, off_t at) { return pread(fd, p, n, at); });
}

int WriteAt(int fd, const uint8_t* data, size_t size, int64_t offset, size_t* done, Progress progress,
            void* context) {
  return Transfer(data, size, offset, done, progress, context, false,
                  [fd](const uint8_t* p, size_t n, off_t at) { return pwrite(fd, p, n, at); });
}

}  // namespace core::dispatch
