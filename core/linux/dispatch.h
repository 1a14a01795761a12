#pragma once
// A small dispatch layer for the asynchronous engines: an elastic worker
// pool, groups, read sources driven by one epoll thread, and positioned
// file reads and writes.

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

namespace core::dispatch {

using Function = void (*)(void* context);

// Runs tasks concurrently on a pool that lets threads go after idling. A
// task that finds no free worker gets a new one while fewer than `eager`
// run; past that, the pool grows only while queued tasks wait and none has
// been started for a moment (the workers are blocked), up to the cap. More
// threads than processors for short tasks only fight over the queue.
class Queue {
 public:
  explicit Queue(std::string label, int maxThreads = 64, int idleMilliseconds = 5000, int eager = 0);
  // Runs what is queued, then joins every worker.
  ~Queue();
  Queue(const Queue&) = delete;
  Queue& operator=(const Queue&) = delete;

  void Async(Function function, void* context);
  int ThreadCount() const;

 private:
  struct Task {
    Function function;
    void* context;
  };
  void Worker();
  void Monitor();
  void SpawnLocked();
  void JoinFinishedLocked(std::vector<std::thread>& out);

  const std::string label_;
  const int max_threads_;
  const int idle_ms_;
  const int eager_;
  mutable std::mutex mutex_;
  std::condition_variable work_;
  std::condition_variable gone_;
  std::condition_variable watch_;
  std::deque<Task> tasks_;
  uint64_t started_ = 0;  // tasks taken by workers, for the monitor's look at progress
  std::thread monitor_;
  bool watching_ = false;  // the monitor looks at progress (else it is parked)
  std::atomic<size_t> queued_{0};
  std::atomic<int> spinning_{0};  // tasks_.size(), read without the lock by spinning workers
  std::unordered_map<std::thread::id, std::thread> threads_;
  std::vector<std::thread::id> finished_;
  int live_ = 0;
  int idle_ = 0;
  bool stopping_ = false;
};

// Counts work in flight: Wait returns once every Enter has been left.
class Group {
 public:
  void Enter();
  void Leave();
  void Wait();
  // Waits until at most `limit` members remain.
  void WaitAtMost(int limit);
  int Count() const;

 private:
  mutable std::mutex mutex_;
  std::condition_variable done_;
  int count_ = 0;
};

class Reactor;

// Readiness of one descriptor for reading (also a pending accept or the end
// of the stream), level-triggered. Created suspended. Its event handler never
// runs twice at once; after Cancel its cancel handler runs exactly once,
// after any running event handler, and then the source is freed: touch it no
// more after Cancel.
//
// A source made with a write handler also tells when the descriptor can take
// more bytes: after each WaitWritable its write handler runs once (on the
// queue, beside the event handler) when the descriptor is writable or has
// failed. The cancel handler runs after a running write handler too.
class ReadSource {
 public:
  void Resume();
  // Lazy: an event that arrives while suspended is dropped and comes again
  // after Resume, since readiness is level-triggered.
  void Suspend();
  void Cancel();
  void WaitWritable();

 private:
  friend class Reactor;
  ReadSource(Reactor& reactor, Queue& queue, int fd, uint64_t id, Function handler, Function cancel,
             Function writeHandler, void* context);
  void ArmLocked();
  void OnReady(uint32_t events);
  // Last of the handlers to end after Cancel: the cancel handler follows.
  bool IdleLocked() const { return !running_ && !write_running_; }
  static void RunHandler(void* self);
  static void RunWriteHandler(void* self);
  static void RunCancel(void* self);

  Reactor& reactor_;
  Queue& queue_;
  const int fd_;
  const uint64_t id_;
  const Function handler_;
  const Function cancel_handler_;
  const Function write_handler_;
  void* const context_;
  std::mutex mutex_;
  bool resumed_ = false;
  bool cancelled_ = false;
  bool running_ = false;
  bool registered_ = false;
  bool armed_ = false;          // watched for reading
  bool write_wanted_ = false;   // watched for writing
  bool write_running_ = false;
};

// One thread waiting on epoll for every read source made through it.
class Reactor {
 public:
  Reactor();
  // Waits until every source has been cancelled and its cancel handler run.
  ~Reactor();
  Reactor(const Reactor&) = delete;
  Reactor& operator=(const Reactor&) = delete;

  // Null when the descriptor cannot be watched.
  ReadSource* CreateReadSource(int fd, Queue& queue, Function handler, Function cancel, void* context,
                               Function writeHandler = nullptr);

 private:
  friend class ReadSource;
  void Run();
  void Erase(uint64_t id);

  int epoll_fd_ = -1;
  int wake_fd_ = -1;
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable erased_;
  std::unordered_map<uint64_t, std::shared_ptr<ReadSource>> sources_;
  uint64_t next_id_ = 1;
};

// Positioned transfers in pieces of at most kChunk bytes, resumed after
// EINTR and short counts; progress (when given) hears of every piece.
// The result is 0 or the errno that stopped the transfer; a read stops
// early at the end of the file with 0.
inline constexpr size_t kChunk = size_t{1} << 20;
using Progress = void (*)(void* context, size_t bytes);
int ReadAt(int fd, uint8_t* buffer, size_t size, int64_t offset, size_t* done, Progress progress,
           void* context);
int WriteAt(int fd, const uint8_t* data, size_t size, int64_t offset, size_t* done, Progress progress,
            void* context);

}  // namespace core::dispatch
