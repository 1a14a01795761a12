#pragma once
// A thread of the engine layer with a queue of tasks (now or after a delay)
// and, optionally, a descriptor it watches: the pipe's reader runs on one,
// the page side and the file side on others.

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

namespace browser::cef::engine {

class TaskRunner {
 public:
  using Task = std::function<void()>;
  // Called when the watched descriptor is readable; answer false to stop
  // watching it (end of file or an error).
  using ReadableFunction = std::function<bool()>;

  TaskRunner() = default;
  ~TaskRunner();
  TaskRunner(const TaskRunner&) = delete;
  TaskRunner& operator=(const TaskRunner&) = delete;

  // fd < 0: no descriptor. False when the thread could not start.
  bool Start(const char* name, int fd = -1, ReadableFunction on_readable = {});
  // Runs the tasks due and ends the thread; queued later tasks are dropped.
  void Stop();
  // False when the thread does not run (the task is dropped).
  bool Post(Task task, int64_t delay_ms = 0);
  bool IsCurrent() const;
  bool Running() const { return running_.load(); }

 private:
  void Run();
  void Wake();

  using Clock = std::chrono::steady_clock;
  std::thread thread_;
  std::atomic<bool> running_{false};
  std::atomic<bool> stopping_{false};
  std::thread::id id_;
  int wake_fd_ = -1;
  int fd_ = -1;
  ReadableFunction on_readable_;
  std::mutex mutex_;
  std::multimap<Clock::time_point, Task> tasks_;
};

}  // namespace browser::cef::engine
