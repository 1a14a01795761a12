#pragma once
// Native threads, sleeping and full-barrier atomics.

#include <cstdint>

using PlatformThreadFunction = void* (*)(void* argument);

// Starts a detached-capable native thread; *threadId gets the kernel thread
// id (gettid) of the new thread, *thread its joinable handle.
bool Platform_ThreadBegin(PlatformThreadFunction function, void* argument, int* threadId, void** thread);
bool Platform_ThreadJoin(void* thread);
// The thread is never joined: it frees its resources when it ends.
bool Platform_ThreadDetach(void* thread);
int Platform_ThreadGetCurrentId();
// Names the calling thread; names longer than 15 bytes are cut.
bool Platform_ThreadSelfSetDescription(const char* name);
int Platform_ThreadContainerStart(bool lowPriority);
bool Platform_ThreadTick();
bool Platform_ThreadContainerEnd(int priority);
// The priority a low-priority thread gets for a policy range [minimum, maximum].
int Platform_ThreadLowPriority(int minimum, int maximum);

void Platform_SleepMS(int milliseconds);
void Platform_Yield();

int32_t Platform_Increment(int32_t* counter);
int32_t Platform_Decrement(int32_t* counter);
int32_t Platform_CAS(int32_t* address, int32_t newValue, int32_t expected);
void* Platform_CASPointer(void** address, void* newValue, void* expected);
