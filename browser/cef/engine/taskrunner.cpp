/*
 * Runs queued tasks on one thread, which sleeps in poll until the earliest task is due, its
 * eventfd is written or the optional watched descriptor has something to report. Post files a task
 * by due time under the mutex, then writes the eventfd so that a sleeping loop works out its
 * timeout anew. Stop raises a flag and wakes the loop in the same way.
 */
#include "browser/cef/engine/taskrunner.h"

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <utility>
#include <vector>

namespace browser::cef::engine {

TaskRunner::~TaskRunner() { Stop(); }

bool TaskRunner::Start(const char* name, int fd, ReadableFunction on_readable) {
  if (running_.load()) return false;
  wake_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake_fd_ < 0) return false;
  fd_ = fd;
  on_readable_ = std::move(on_readable);
  stopping_ = false;
  running_ = true;
  thread_ = std::thread([this] { Run(); });
  id_ = thread_.get_id();
  pthread_setname_np(thread_.native_handle(), name);
  return true;
}

void TaskRunner::Stop() {
  if (!thread_.joinable()) return;
  stopping_ = true;
  Wake();
  if (IsCurrent()) {
    thread_.detach();
  } else {
    thread_.join();
  }
  running_ = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    tasks_.clear();
  }
  if (wake_fd_ >= 0) close(wake_fd_);
  wake_fd_ = -1;
}

bool TaskRunner::Post(Task task, int64_t delay_ms) {
  if (!running_.load() || stopping_.load()) return false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // A multimap keeps equal keys in insertion order, so tasks due at the same instant run in the
    // order posted.
    tasks_.emplace(Clock::now() + std::chrono::milliseconds(delay_ms < 0 ? 0 : delay_ms), std::move(task));
  }
  Wake();
  return true;
}

bool TaskRunner::IsCurrent() const { return running_.load() && std::this_thread::get_id() == id_; }

void TaskRunner::Wake() {
  if (wake_fd_ < 0) return;
  uint64_t one = 1;
  ssize_t n = write(wake_fd_, &one, sizeof one);
  (void)n;
}

void TaskRunner::Run() {
  bool watching = fd_ >= 0;
  for (;;) {
    std::vector<Task> due;
    int timeout = -1;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      const auto now = Clock::now();
      while (!tasks_.empty() && tasks_.begin()->first <= now) {
        due.push_back(std::move(tasks_.begin()->second));
        tasks_.erase(tasks_.begin());
      }
      if (!tasks_.empty()) {
        auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(tasks_.begin()->first - now).count();
        // The cast above truncates: 0.4 ms left becomes 0, with which poll would return at once
        // and the loop would spin, so it waits at least 1 ms.
        timeout = static_cast<int>(wait < 1 ? 1 : wait);
      }
    }
    // The lock is already released, so a task may call Post itself.
    for (auto& task : due) task();
    // More tasks may have come due meanwhile, so the queue is read again; the stop flag counts
    // only once nothing is due.
    if (!due.empty()) continue;
    if (stopping_.load()) return;
    // poll ignores a negative descriptor, which keeps the array at two entries with or without a
    // watch.
    pollfd fds[2] = {{wake_fd_, POLLIN, 0}, {watching ? fd_ : -1, POLLIN, 0}};
    int n = poll(fds, 2, timeout);
    if (n < 0 && errno != EINTR) return;
    if (fds[0].revents & POLLIN) {
      uint64_t count;
      ssize_t r = read(wake_fd_, &count, sizeof count);
      (void)r;
    }
    if (watching && (fds[1].revents & (POLLIN | POLLHUP | POLLERR))) {
      if (!on_readable_()) watching = false;
    }
  }
}

}  // namespace browser::cef::engine
