#pragma once
// The host's main-thread driver on GLib's loop: a 15 ms tick that runs one
// pass of the host, and the wake-up that flushes the main event queue when
// another thread posts to it (the skin web server's socket work among it,
// so a request never waits for a tick). A tick never nests (one that fires
// inside a box another tick opened only answers the single-instance
// channel), and at most one wake-up is queued at a time; a post that comes
// while a tick runs is flushed when the tick ends.

// Stops the tick and the quit signals' watch; true.
bool Host_PlatformRemove();
// The thread layer's hook for signals to the main thread. True.
bool Host_PlatformMainThreadSignal(int threadId, bool eventPosted);

namespace host::internal {
// Starts the tick once (Host_PlatformInit does).
void StartHostTimer();
// SIGTERM and SIGINT ask the host to shut down (once; Host_PlatformRemove
// stops watching).
void WatchQuitSignals();
// Whether a tick found the host finished and quit the message loop.
bool HostTimerShutDown();
// Test seams: stop the 15 ms tick, so that only wake-ups run the queue;
// run one tick by hand; run process (null: Host_Process) inside each tick.
void StopHostTickForTesting();
void RunHostTickForTesting();
void SetHostProcessForTesting(bool (*process)());
}  // namespace host::internal
