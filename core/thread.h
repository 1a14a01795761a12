#pragma once
// Core threads: counted handles with their own event queue ("Thread-%d"),
// wake, exit and done signals, and a registry from thread id to thread.
// The main thread is not a core thread; it has wake and exit signals of its
// own, and waking it also calls the shell's unhandled-signal hook.

#include <cstdint>

struct Thread;
struct EventQueue;

inline constexpr uint32_t kThreadClassId = 0x25b3fa47;

using ThreadEntryFunction = void* (*)(void* data);
// Called when the main thread is woken; event tells that an event was posted.
using ThreadUnhandledSignalHook = bool (*)(int threadId, bool event);

// Once, on the main thread, before any other thread operation.
bool Thread_Init();
bool Thread_Remove();

// Starts a core thread running entry(data). The caller owns one reference,
// given up by Thread_Join.
bool Thread_BeginEx(Thread** thread, bool lowPriority, void* data, ThreadEntryFunction entry);
bool Thread_Begin(Thread** thread, void* data, ThreadEntryFunction entry);
// Waits up to milliseconds (< 0: no limit) for the thread to end; then joins
// it, clears *thread and returns true. False while it still runs.
bool Thread_Join(int milliseconds, Thread** thread);
// Lets the thread run on unjoined (after a join timed out): its resources
// go when it ends. Clears *thread.
bool Thread_Detach(Thread** thread);

int32_t Thread_GetId(const Thread* thread);
int32_t Thread_GetCurrentId();
int32_t Thread_GetMainId();

// Wakes a core thread, or the main thread when no core thread has the id.
bool Thread_Signal(int32_t id);
bool Thread_SignalEvent(int32_t id);
// Sets a core thread's exit signal and wakes it; false for an unknown id.
bool Thread_SignalExit(int32_t id);
// Wait on the calling thread's wake or exit signal (the main thread's when
// the caller is not a core thread); true when it was set.
bool Thread_Wait(int milliseconds);
bool Thread_WaitForExit(int milliseconds);
// On a core thread: records the tick and flushes the thread's queue.
bool Thread_Tick();
// The thread's queue with a new reference; null for an unknown id.
EventQueue* Thread_GetEventQueue(int32_t id);
bool Thread_SetUnhandledSignal(ThreadUnhandledSignalHook hook);
