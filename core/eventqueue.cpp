#include "core/eventqueue.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <iterator>
#include <list>
#include <mutex>
#include <shared_mutex>
#include <vector>

#include "core/class.h"
#include "core/debug.h"
#include "core/log.h"
#include "core/memory.h"
#include "core/platform_thread.h"
#include "core/thread.h"
#include "core/time.h"

namespace {

struct Event {
  // Cleared when the event has run or is cancelled.
  std::atomic<EventCallback> callback;
  void* instance;
  double due;
  const char* file;
  int line;
  // Process events posted one after another for the same function are kept
  // as one event that runs this many more times (the owner thread's own
  // posts only; touched on the owner thread).
  uint32_t repeats = 0;
  unsigned char user_data_[kEventQueueMaxData];
  bool by_owner;  // posted on the owner thread (by a callback, mostly)
};

}  // namespace

struct EventQueue {
  CompactClassStruct header;
  char name[32];
  std::atomic<int32_t> thread_id;
  int32_t growth_warnings;
  std::shared_mutex lock;
  std::list<Event> pending;
  std::list<Event> processing;
  // Counts every append, so a flush can tell whether anything was posted
  // while it ran.
  uint64_t added = 0;
  // The latest due time ever posted: while it is not after now, no pending
  // event can be pulled forward, and a process post need not look.
  double latest_due = 0;
  // Instances whose callbacks run on the owner right now (nested flushes
  // stack them); a remover on another thread waits for its instance.
  std::mutex running_mutex;
  std::vector<void*> running;
};

namespace {

std::atomic<EventQueue*> g_event_queue{nullptr};
std::atomic<EventQueueClock> g_clock{nullptr};

double Now() {
  EventQueueClock clock = g_clock.load();
  return clock ? clock() : Time_GetCurrent();
}

EventQueue* Resolve(EventQueue* queue, const std::source_location& where = std::source_location::current()) {
  if (!queue) queue = g_event_queue.load();
  core::CheckClassId(queue, kEventQueueClassId, where);
  return queue;
}

bool RunProcess(void* instance, void* data) {
  EventProcessFunction function;
  std::memcpy(&function, data, sizeof(function));
  return function(instance);
}

bool IsProcess(const Event& event, void* instance, EventProcessFunction function) {
  if (event.instance != instance || event.callback.load() != RunProcess) return false;
  EventProcessFunction stored;
  std::memcpy(&stored, event.user_data_, sizeof(stored));
  return stored == function;
}

bool Append(EventQueue* queue, void* instance, double due, const void* data, int size, EventCallback callback,
            const char* file, int line) {
  const int user_data_size = size < 0 ? 0 : size;
  core::Assert(user_data_size <= kEventQueueMaxData, "user_data_size <= countof(Event::user_data_)",
               "Event exceed max size");
  // Asked of the kernel once per thread.
  thread_local const int32_t self = Thread_GetCurrentId();
  int32_t owner;
  {
    std::unique_lock lock(queue->lock);
    Event& event = queue->pending.emplace_back();
    owner = queue->thread_id.load();
    event.by_owner = self == owner;
    event.callback = callback;
    event.instance = instance;
    event.due = due;
    queue->latest_due = std::max(queue->latest_due, due);
    event.file = file;
    event.line = line;
    if (data && user_data_size) std::memcpy(event.user_data_, data, user_data_size);
    ++queue->added;
  }
  // Woken outside the lock: the main thread's hook may post again.
  if (due <= Now()) Thread_SignalEvent(owner);
  return true;
}

// Runs one event of a pass when it is due; at most once, since the callback
// is taken with an exchange.
void RunEvent(EventQueue* queue, Event& event, double now) {
  if (event.due > now) return;
  for (;;) {
    EventCallback callback;
    bool last;
    {
      std::lock_guard lock(queue->running_mutex);
      // Each run of a repeated event is one of the events it stands for:
      // the last takes the callback, a cancel stops the rest.
      last = event.repeats == 0;
      if (last) {
        callback = event.callback.exchange(nullptr);
      } else {
        callback = event.callback.load();
        if (callback) --event.repeats;
      }
      if (callback) queue->running.push_back(event.instance);
    }
    if (!callback) return;
    callback(event.instance, event.user_data_);
    {
      std::lock_guard lock(queue->running_mutex);
      auto it = std::find(queue->running.rbegin(), queue->running.rend(), event.instance);
      queue->running.erase(std::next(it).base());
    }
    if (last) return;
  }
}

// One pass, entered and left with the lock held exclusively; false when
// there was nothing to do.
bool Pass(EventQueue* queue, std::unique_lock<std::shared_mutex>& lock, double now) {
  const bool hasBatch = !queue->pending.empty();
  auto batch = queue->pending.begin();
  queue->processing.splice(queue->processing.end(), queue->pending);
  if (queue->processing.empty()) return false;
  if (!hasBatch) batch = queue->processing.end();
  // Nested flushes append after this element and take their batch out
  // again, so it stays the end of what this pass walks.
  const auto last = std::prev(queue->processing.end());
  lock.unlock();
  for (auto it = queue->processing.begin();; ++it) {
    RunEvent(queue, *it, now);
    if (it == last) break;
  }
  lock.lock();
  const auto head = queue->pending.begin();
  while (batch != queue->processing.end()) {
    auto next = std::next(batch);
    if (batch->callback.load() == nullptr)
      queue->processing.erase(batch);
    else
      queue->pending.splice(head, queue->processing, batch);
    batch = next;
  }
  return true;
}

// The events due by now (only those the owner posted, when asked).
size_t DueCount(const std::list<Event>& events, double now, bool ownerOnly) {
  size_t n = 0;
  for (const Event& event : events)
    if (event.due <= now && (!ownerOnly || event.by_owner) && event.callback.load()) ++n;
  return n;
}

void ClearInstance(std::list<Event>& events, void* instance) {
  for (Event& event : events)
    if (event.instance == instance) event.callback.store(nullptr);
}

// The queue of a thread, or the global queue for the main thread's id; with
// a reference, null when there is none.
EventQueue* QueueOfThread(int32_t threadId) {
  if (EventQueue* queue = Thread_GetEventQueue(threadId)) return queue;
  if (threadId != Thread_GetMainId()) return nullptr;
  EventQueue* global = g_event_queue.load();
  return global ? EventQueue_AddRef(global) : nullptr;
}

}  // namespace

bool EventQueue_Init() {
  if (g_event_queue.load()) return true;
  EventQueue* queue = EventQueue_Create();
  EventQueue_SetName(queue, "Global");
  g_event_queue = queue;
  return true;
}

bool EventQueue_Remove() {
  EventQueue* queue = g_event_queue.exchange(nullptr);
  EventQueue_Release(&queue);
  return true;
}

EventQueue* EventQueue_Create() {
  EventQueue* queue = core::NewHandle<EventQueue>();
  queue->header = {kEventQueueClassId, 1};
  queue->thread_id = Thread_GetCurrentId();
  return queue;
}

EventQueue* EventQueue_AddRef(EventQueue* queue) {
  core::CheckClassId(queue, kEventQueueClassId);
  Platform_Increment(&queue->header.ref_count);
  return queue;
}

int32_t EventQueue_Release(EventQueue** variable) {
  core::CheckPointer(variable);
  EventQueue* queue = *variable;
  *variable = nullptr;
  if (!queue) return 0;
  core::CheckClassId(queue, kEventQueueClassId);
  const int32_t count = Platform_Decrement(&queue->header.ref_count);
  // The lists' destructors drop the remaining events without running them.
  if (count == 0) core::DeleteHandle(queue);
  return count;
}

bool EventQueue_SetName(EventQueue* queue, const char* name) {
  core::CheckClassId(queue, kEventQueueClassId);
  core::CheckPointer(name);
  std::unique_lock lock(queue->lock);
  std::strncpy(queue->name, name, sizeof(queue->name) - 1);
  queue->name[sizeof(queue->name) - 1] = 0;
  return true;
}

bool EventQueue_SetThreadId(EventQueue* queue, int32_t threadId) {
  core::CheckClassId(queue, kEventQueueClassId);
  queue->thread_id = threadId;
  return true;
}

int32_t EventQueue_GetThreadId(EventQueue* queue) { return Resolve(queue)->thread_id.load(); }

bool EventQueue_AddReal(EventQueue* queue, void* instance, const void* data, int size, EventCallback callback,
                        const char* file, int line) {
  queue = Resolve(queue);
  return Append(queue, instance, Now(), data, size, callback, file, line);
}

bool EventQueue_AddDelay(EventQueue* queue, void* instance, double seconds, const void* data, int size,
                         EventCallback callback) {
  queue = Resolve(queue);
  return Append(queue, instance, Now() + seconds, data, size, callback, nullptr, 0);
}

bool EventQueue_AddTime(EventQueue* queue, void* instance, double dueTime, const void* data, int size,
                        EventCallback callback) {
  queue = Resolve(queue);
  return Append(queue, instance, dueTime, data, size, callback, nullptr, 0);
}

bool EventQueue_AddProcess(EventQueue* queue, void* instance, EventProcessFunction function) {
  queue = Resolve(queue);
  const double now = Now();
  {
    std::unique_lock lock(queue->lock);
    if (queue->latest_due > now) {
      for (Event& event : queue->pending) {
        if (event.due > now && IsProcess(event, instance, function)) {
          event.due = now;
          lock.unlock();
          Thread_SignalEvent(queue->thread_id.load());
          return true;
        }
      }
    }
    // The same post right behind the last one, from the owner itself (whose
    // flushes cannot have begun meanwhile): counted on that event, which
    // then runs once more. Nothing else tells the two apart.
    const int32_t owner = queue->thread_id.load();
    if (!queue->pending.empty() && Thread_GetCurrentId() == owner) {
      Event& last = queue->pending.back();
      if (last.due <= now && IsProcess(last, instance, function)) {
        ++last.repeats;
        ++queue->added;
        lock.unlock();
        Thread_SignalEvent(owner);
        return true;
      }
    }
  }
  Append(queue, instance, now, &function, sizeof(function), RunProcess, nullptr, 0);
  return true;
}

bool EventQueue_AddProcessByThreadId(int32_t threadId, void* instance, EventProcessFunction function) {
  EventQueue* queue = QueueOfThread(threadId);
  if (!queue) return false;
  EventQueue_AddProcess(queue, instance, function);
  EventQueue_Release(&queue);
  return true;
}

bool EventQueue_RemoveInstance(EventQueue* queue, void* instance) {
  queue = Resolve(queue);
  {
    std::shared_lock lock(queue->lock);
    ClearInstance(queue->processing, instance);
    ClearInstance(queue->pending, instance);
  }
  if (Thread_GetCurrentId() == queue->thread_id.load()) return true;
  // Waiting for the whole flush could deadlock against an owner whose
  // callback blocks on this thread; a callback of this very instance must
  // finish, though, before the instance may go away.
  for (;;) {
    {
      std::lock_guard lock(queue->running_mutex);
      if (std::find(queue->running.begin(), queue->running.end(), instance) == queue->running.end()) break;
    }
    Platform_Yield();
  }
  return true;
}

bool EventQueue_RemoveInstanceByThreadId(int32_t threadId, void* instance) {
  EventQueue* queue = QueueOfThread(threadId);
  if (!queue) return false;
  EventQueue_RemoveInstance(queue, instance);
  EventQueue_Release(&queue);
  return true;
}

bool EventQueue_Flush(EventQueue* queue) {
  queue = Resolve(queue);
  const int32_t thread_id = queue->thread_id.load();
  core::Assert(Thread_GetCurrentId() == thread_id, "Thread_GetCurrentId() == thread_id",
               "Unable to flush event queue on invalid thread");
  const double now = Now();
  std::unique_lock lock(queue->lock);
  const uint64_t added = queue->added;
  const size_t noted = DueCount(queue->pending, now, false);
  if (!Pass(queue, lock, now)) return true;
  if (queue->added != added) {
    // What was posted meanwhile gets its pass now. The queue grew when,
    // after both passes, the work its own callbacks left due is more than
    // the flush found: a callback's follow-ups, a burst of other threads'
    // completions and timers for later are none of that.
    const double later = Now();
    Pass(queue, lock, later);
    if (DueCount(queue->pending, later, true) > noted && queue->growth_warnings++ == 0)
      Log_PrintInt(core::log_level::kWarning, __FILE__, __LINE__, 0,
                   "Detected the increase of event queue [%s] while flushing events. This may result in the "
                   "unresponsive application",
                   queue->name);
  }
  return queue->pending.empty();
}

bool EventQueue_SetClock(EventQueueClock clock) {
  g_clock = clock;
  return true;
}
