#pragma once
// Event queues: deferred calls with up to 64 bytes of copied data, due at a
// moment of the monotonic clock, run only by the queue's owning thread. The
// main thread owns the global queue ("Global"); a null queue argument of the
// add, remove-instance, flush and get-thread-id operations means that one.

#include <cstdint>
#include <source_location>

struct EventQueue;

inline constexpr uint32_t kEventQueueClassId = 0xc97be418;
inline constexpr int kEventQueueMaxData = 64;

// The result of an event callback is ignored.
using EventCallback = bool (*)(void* instance, void* data);
using EventProcessFunction = bool (*)(void* instance);
// Monotonic seconds.
using EventQueueClock = double (*)();

bool EventQueue_Init();
bool EventQueue_Remove();

EventQueue* EventQueue_Create();
EventQueue* EventQueue_AddRef(EventQueue* queue);
// Clears *queue; the last release deletes pending events without running them.
int32_t EventQueue_Release(EventQueue** queue);
bool EventQueue_SetName(EventQueue* queue, const char* name);
bool EventQueue_SetThreadId(EventQueue* queue, int32_t threadId);
int32_t EventQueue_GetThreadId(EventQueue* queue);

// An event due now; data (size <= 64 bytes) is copied.
bool EventQueue_AddReal(EventQueue* queue, void* instance, const void* data, int size, EventCallback callback,
                        const char* file, int line);
bool EventQueue_AddDelay(EventQueue* queue, void* instance, double seconds, const void* data, int size,
                         EventCallback callback);
bool EventQueue_AddTime(EventQueue* queue, void* instance, double dueTime, const void* data, int size,
                        EventCallback callback);
// Runs function(instance) on the owner; a pending equal event due later is
// moved to now instead of adding another.
bool EventQueue_AddProcess(EventQueue* queue, void* instance, EventProcessFunction function);
// False when the thread has no queue: an ended thread, or the main thread
// once the global queue is gone (shutdown).
bool EventQueue_AddProcessByThreadId(int32_t threadId, void* instance, EventProcessFunction function);

// Cancels the instance's events. Called from a thread other than the owner it
// also waits while a callback of that instance is running on the owner, so
// the instance may be freed afterwards; it does not wait for the rest of a
// flush. So never remove an instance from the thread on which that
// instance's own running callback is blocked.
bool EventQueue_RemoveInstance(EventQueue* queue, void* instance);
bool EventQueue_RemoveInstanceByThreadId(int32_t threadId, void* instance);

// Owner thread only: runs the due events; true when nothing is left pending.
bool EventQueue_Flush(EventQueue* queue);

// Test seam: replaces the queues' clock; null restores Time_GetCurrent.
bool EventQueue_SetClock(EventQueueClock clock);

inline bool EventQueue_Add(EventQueue* queue, void* instance, const void* data, int size, EventCallback callback,
                           const std::source_location& where = std::source_location::current()) {
  return EventQueue_AddReal(queue, instance, data, size, callback, where.file_name(),
                            static_cast<int>(where.line()));
}
