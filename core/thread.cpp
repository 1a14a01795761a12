#include "core/thread.h"

#include <atomic>
#include <cstdio>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>

#include "core/class.h"
#include "core/debug.h"
#include "core/eventqueue.h"
#include "core/memory.h"
#include "core/platform_thread.h"
#include "core/signal.h"
#include "core/time.h"

struct Thread {
  CompactClassStruct header;
  int32_t id;
  Signal* wake;
  Signal* exit;
  Signal* done;
  std::atomic<double> tick_time;
  void* platform_thread;
  EventQueue* queue;
  void* data;
  ThreadEntryFunction entry;
  bool low_priority;
};

namespace {

struct Registry {
  std::atomic<int32_t> main_id{0};
  Signal* main_wake = nullptr;
  Signal* main_exit = nullptr;
  std::shared_mutex lock;
  std::unordered_map<int32_t, Thread*> threads;  // one reference each
  std::atomic<ThreadUnhandledSignalHook> hook{nullptr};
  std::atomic<bool> initialized{false};
};

Registry& g_thread() {
  static Registry* registry = new Registry;
  return *registry;
}

thread_local Thread* t_self = nullptr;

void AddRef(Thread* thread) { Platform_Increment(&thread->header.ref_count); }

void Release(Thread** variable) {
  Thread* thread = *variable;
  *variable = nullptr;
  if (!thread || Platform_Decrement(&thread->header.ref_count) != 0) return;
  Signal_Delete(&thread->wake);
  Signal_Delete(&thread->exit);
  Signal_Delete(&thread->done);
  EventQueue_Release(&thread->queue);
  core::DeleteHandle(thread);
}

// The thread with the id, with a reference; null when none is registered.
Thread* Find(int32_t id) {
  if (t_self && t_self->id == id) {
    AddRef(t_self);
    return t_self;
  }
  Registry& r = g_thread();
  std::shared_lock lock(r.lock);
  auto it = r.threads.find(id);
  if (it == r.threads.end()) return nullptr;
  AddRef(it->second);
  return it->second;
}

void* ThreadContainer(void* argument) {
  Thread* self = static_cast<Thread*>(argument);
  t_self = self;
  Registry& r = g_thread();
  // Starts only once Thread_BeginEx has registered the thread.
  { std::shared_lock lock(r.lock); }

  char name[32];
  std::snprintf(name, sizeof(name), "Thread-%d", self->id);
  EventQueue_SetThreadId(self->queue, self->id);
  EventQueue_SetName(self->queue, name);
  Platform_ThreadSelfSetDescription(name);
  const int priority = Platform_ThreadContainerStart(self->low_priority);

  void* result = self->entry(self->data);

  Thread* held = self;
  AddRef(held);
  {
    std::unique_lock lock(r.lock);
    auto it = r.threads.find(self->id);
    if (it != r.threads.end() && it->second == self) {
      Thread* registered = it->second;
      r.threads.erase(it);
      Release(&registered);
    }
  }
  // Events posted to the thread until now still run here.
  while (!EventQueue_Flush(self->queue)) Platform_Yield();

  Platform_ThreadContainerEnd(priority);
  Signal_Set(self->done);
  t_self = nullptr;
  Release(&held);
  return result;
}

// Sets the wake signal of the thread with the id, or the main thread's; the
// hook is called (outside every lock) only for the main thread.
bool SignalThread(int32_t id, bool event) {
  if (Thread* thread = Find(id)) {
    Signal_Set(thread->wake);
    Release(&thread);
    return true;
  }
  Registry& r = g_thread();
  {
    std::shared_lock lock(r.lock);
    if (!r.main_wake) return false;
    Signal_Set(r.main_wake);
  }
  if (ThreadUnhandledSignalHook hook = r.hook.load()) return hook(id, event);
  return true;
}

bool WaitOn(Signal* Thread::*member, Signal* Registry::*mainMember, int milliseconds) {
  Registry& r = g_thread();
  Signal* signal = t_self ? t_self->*member : nullptr;
  if (!signal) {
    std::shared_lock lock(r.lock);
    signal = r.*mainMember;
  }
  if (!signal) {
    Platform_SleepMS(milliseconds);
    return false;
  }
  bool signalled = false;
  Signal_Wait(signal, &signalled, milliseconds);
  return signalled;
}

}  // namespace

bool Thread_Init() {
  Registry& r = g_thread();
  core::Assert(!r.initialized.load(), "!g_thread.initialized", "Thread already initialized");
  std::unique_lock lock(r.lock);
  r.main_id = Platform_ThreadGetCurrentId();
  r.main_wake = Signal_Create();
  Signal_SetAutoReset(r.main_wake, true);
  r.main_exit = Signal_Create();
  r.initialized = true;
  return true;
}

bool Thread_Remove() {
  Registry& r = g_thread();
  core::Assert(r.initialized.load(), "g_thread.initialized", "Thread not initialized");
  std::unique_lock lock(r.lock);
  Signal_Delete(&r.main_wake);
  Signal_Delete(&r.main_exit);
  r.initialized = false;
  return true;
}

bool Thread_BeginEx(Thread** out, bool lowPriority, void* data, ThreadEntryFunction entry) {
  core::CheckPointer(out);
  core::CheckPointer(reinterpret_cast<const void*>(entry));
  Thread* thread = core::NewHandle<Thread>();
  thread->header = {kThreadClassId, 1};
  thread->wake = Signal_Create();
  Signal_SetAutoReset(thread->wake, true);
  thread->exit = Signal_Create();
  thread->done = Signal_Create();
  thread->tick_time = Time_GetCurrent();
  thread->queue = EventQueue_Create();
  thread->data = data;
  thread->entry = entry;
  thread->low_priority = lowPriority;

  Registry& r = g_thread();
  std::unique_lock lock(r.lock);
  int id = 0;
  void* platform = nullptr;
  if (!Platform_ThreadBegin(ThreadContainer, thread, &id, &platform)) {
    *out = nullptr;
    lock.unlock();
    Release(&thread);
    return false;
  }
  thread->id = id;
  thread->platform_thread = platform;
  AddRef(thread);
  if (!r.threads.emplace(id, thread).second) {
    Thread* duplicate = thread;
    Platform_Decrement(&duplicate->header.ref_count);
  }
  *out = thread;
  return true;
}

bool Thread_Begin(Thread** out, void* data, ThreadEntryFunction entry) {
  return Thread_BeginEx(out, false, data, entry);
}

bool Thread_Join(int milliseconds, Thread** variable) {
  core::CheckPointer(variable);
  Thread* thread = *variable;
  if (!thread) return true;
  core::CheckClassId(thread, kThreadClassId);
  bool signalled = false;
  Signal_Wait(thread->done, &signalled, milliseconds);
  if (!signalled || !Platform_ThreadJoin(thread->platform_thread)) return false;
  Release(variable);
  return true;
}

bool Thread_Detach(Thread** variable) {
  core::CheckPointer(variable);
  Thread* thread = *variable;
  if (!thread) return true;
  core::CheckClassId(thread, kThreadClassId);
  Platform_ThreadDetach(thread->platform_thread);
  Release(variable);
  return true;
}

int32_t Thread_GetId(const Thread* thread) {
  if (!thread) return 0;
  core::CheckClassId(thread, kThreadClassId);
  return thread->id;
}

int32_t Thread_GetCurrentId() { return Platform_ThreadGetCurrentId(); }

int32_t Thread_GetMainId() { return g_thread().main_id.load(); }

bool Thread_Signal(int32_t id) { return SignalThread(id, false); }

bool Thread_SignalEvent(int32_t id) { return SignalThread(id, true); }

bool Thread_SignalExit(int32_t id) {
  Thread* thread = Find(id);
  if (!thread) return false;
  Signal_Set(thread->exit);
  Release(&thread);
  return Thread_Signal(id);
}

bool Thread_Wait(int milliseconds) { return WaitOn(&Thread::wake, &Registry::main_wake, milliseconds); }

bool Thread_WaitForExit(int milliseconds) { return WaitOn(&Thread::exit, &Registry::main_exit, milliseconds); }

bool Thread_Tick() {
  Platform_ThreadTick();
  if (Thread* self = t_self) {
    self->tick_time = Time_GetCurrent();
    EventQueue_Flush(self->queue);
  }
  return true;
}

EventQueue* Thread_GetEventQueue(int32_t id) {
  Thread* thread = Find(id);
  if (!thread) return nullptr;
  EventQueue* queue = EventQueue_AddRef(thread->queue);
  Release(&thread);
  return queue;
}

bool Thread_SetUnhandledSignal(ThreadUnhandledSignalHook hook) {
  g_thread().hook = hook;
  return true;
}
