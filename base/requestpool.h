#pragma once
// The pool of piece requests that a repository's copy engines draw from,
// and the rule that picks a remote storage for the next piece. A request
// that failed more than once rests 15 to 29 seconds before it is lent
// again. Used on the repository thread.

#include <cstdint>
#include <deque>
#include <functional>

namespace base {

class Storage;

class RequestPool {
 public:
  RequestPool();
  ~RequestPool();
  RequestPool(const RequestPool&) = delete;
  RequestPool& operator=(const RequestPool&) = delete;

  // Entries leave from the front; every remaining one becomes inactive.
  void Resize(int32_t size);
  int32_t Size() const { return static_cast<int32_t>(entries_.size()); }
  // The first inactive entry whose rest has passed; null for none.
  void* Acquire();
  // Aborts for a request the pool does not hold; clears the reference and
  // wakes the thread (when set).
  void Release(void*& request);
  void FreeBuffers();
  // f(request, resumeTime, active) for every entry in pool order.
  template <typename F>
  void ForEach(F&& f) const {
    for (const Entry& entry : entries_) f(entry.request, entry.resume_time, entry.active);
  }

  void SetThreadId(int32_t threadId) { thread_id_ = threadId; }
  // Test seam: r of the rest after repeated failures (0 .. 14).
  void SetRandom(std::function<int()> random) { random_ = std::move(random); }

 private:
  struct Entry {
    void* request;
    double resume_time;
    bool active;
  };
  std::deque<Entry> entries_;
  int32_t thread_id_ = 0;
  std::function<int()> random_;
};

// The remote with the fewest pending requests, then the fewest errors,
// then the earliest; aborts without one.
Storage* RequestPool_SelectSource(const std::deque<Storage*>& remotes);

}  // namespace base
