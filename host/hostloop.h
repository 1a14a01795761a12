#pragma once
// The host's pass of the main loop, the polling loop of worker and
// self-update runs, and the orderly end of the application: the workflow
// application's restart and implode requests carried out as it goes.

#include <string>

// One pass: the workflow application, the workflow manager, then the skin
// application; false once the application is finished.
bool Host_Process();
bool Host_IsRunning();
// Asks the skin application to close its windows; true.
bool Host_Shutdown();
int Host_GetExitCode();

// The run's loop: the browser's message pump, or in a worker or self-update
// run the polling loop. True when it ended normally.
bool Host_RunMessagePump();

// The orderly end of the process, after the loop (or a failed start):
// flushes the main queue, removes the browser, the skin and workflow
// applications and the process's services in their order; the result of
// Debug_Remove.
int Host_Remove();

// The loop of a run without skin windows. A worker ends once disconnected;
// a self-update run once a workflow run has started and all have ended.
bool Host_RunPollingLoop(bool selfUpdate);

// Ends the skin application and the workflow application (nothing unless
// the skin application is initialised), logs the exit code, then implodes
// or restarts as the workflow application asked.
void AppRemove();

// elevation: 1 elevated, 2 as invoker. Whether the new process started.
bool Host_PlatformRestart(const std::string& path, const std::string& arguments, int elevation);
// Nothing to do on this platform; true.
bool Host_PlatformImplode(const char* path);
bool Host_PlatformCheckForLegacyUpdates();
