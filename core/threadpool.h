#pragma once
// A small fixed-bound thread pool: jobs run on at most a few threads of the
// dispatch layer's elastic queue, and the owner can wait until no job is
// queued or running. Storages run their operation chains on one each.

#include <cstdint>

struct ThreadPoolStruct;

using ThreadPoolJob = void (*)(void* user);

// Threads are kept within [1, 4]; threads start on demand.
ThreadPoolStruct* threadpool_create(int minThreads, int maxThreads);
// False only for a pool being deleted.
bool threadpool_enqueue(ThreadPoolStruct* pool, void* user, ThreadPoolJob job);
// Waits until every job queued so far (and any they queue) has run.
bool threadpool_wait(ThreadPoolStruct* pool);
// Waits, then frees the pool and clears *pool.
bool threadpool_delete(ThreadPoolStruct** pool);
// Jobs queued or running.
int32_t threadpool_pending(ThreadPoolStruct* pool);
