/*
 * Lends piece requests to the copy engines and takes them back, holding back those that keep
 * failing. Resize fills the pool, Acquire lends the first entry that is free and rested, and
 * Release frees it and sets the time from which it may be lent again. The pool owns the requests
 * throughout, so borrowers return them and never delete them.
 */
#include "base/requestpool.h"

#include <random>

#include "base/storage.h"
#include "base/storagerequest.h"
#include "core/debug.h"
#include "core/thread.h"
#include "core/time.h"

namespace base {

RequestPool::RequestPool() {
  random_ = [generator = std::minstd_rand(std::random_device{}())]() mutable {
    return static_cast<int>(generator() % 15);
  };
}

RequestPool::~RequestPool() { Resize(0); }

void RequestPool::Resize(int32_t size) {
  if (size < 0) size = 0;
  while (static_cast<int32_t>(entries_.size()) > size) {
    void* request = entries_.front().request;
    StorageRequest_Delete(&request);
    entries_.pop_front();
  }
  // A request still out would be lent twice after this, so resize only while none is in use.
  for (Entry& entry : entries_) entry.active = false;
  const double now = Time_GetCurrent();
  while (static_cast<int32_t>(entries_.size()) < size) {
    void* request = StorageRequest_Create();
    StorageRequest_InitDeltaRequestHandle(request);
    entries_.push_back({request, now, false});
  }
}

void* RequestPool::Acquire() {
  const double now = Time_GetCurrent();
  for (Entry& entry : entries_) {
    if (entry.active || entry.resume_time > now) continue;
    entry.active = true;
    return entry.request;
  }
  return nullptr;
}

void RequestPool::Release(void*& request) {
  for (Entry& entry : entries_) {
    if (entry.request != request) continue;
    const double now = Time_GetCurrent();
    // A first failure brings no wait. From the second on, a random value of 20 gives 20 % 15 = 5
    // and a rest of 20 seconds.
    entry.resume_time = StorageRequest_GetErrorCount(request) > 1 ? now + 15 + random_() % 15 : now;
    entry.active = false;
    request = nullptr;
    if (thread_id_) Thread_Signal(thread_id_);
    return;
  }
  Debug_AbortInt(__FILE__, __LINE__, "Unable to release storage request");
}

void RequestPool::FreeBuffers() {
  for (Entry& entry : entries_) StorageRequest_Free(entry.request);
}

Storage* RequestPool_SelectSource(const std::deque<Storage*>& remotes) {
  Storage* best = nullptr;
  int32_t bestPending = 0, bestErrors = 0;
  for (Storage* storage : remotes) {
    const int32_t pending = Storage_GetPendingRequests(storage);
    const int32_t errors = Storage_GetErrorCount(storage);
    // Strict comparisons keep the earlier remote on a full tie.
    if (!best || pending < bestPending || (pending == bestPending && errors < bestErrors)) {
      best = storage;
      bestPending = pending;
      bestErrors = errors;
    }
  }
  core::Assert(best != nullptr, "storage", "Unable to find storage member");
  return best;
}

}  // namespace base
