/*
 * Runs the host from its main loop to its end. Each pass serves the workflow side first and lets
 * the skin application's answer decide whether to go on. The loop is the browser's message pump,
 * or a polling loop when the command line holds wfworker or wfselfupdate. The teardown first
 * flushes the main queue, then takes down the applications, and after them the core services they
 * use. Restart and implode requests are read out of the workflow application before it is removed
 * and carried out afterwards.
 */
#include "host/hostloop.h"

#include "core/analytics.h"
#include "core/asyncfile.h"
#include "core/asyncsocket.h"
#include "core/authenticate.h"
#include "core/cmdline.h"
#include "core/debug.h"
#include "core/eventqueue.h"
#include "core/interop.h"
#include "core/log.h"
#include "core/meter.h"
#include "core/notification.h"
#include "core/platform_process.h"
#include "core/platform_thread.h"
#include "core/process.h"
#include "core/socket.h"
#include "core/sysinfo.h"
#include "core/thread.h"
#include "core/time.h"
#include "core/ui/nativeui.h"
#include "core/webget.h"
#include "core/webpool.h"
#include "host/crashreport.h"
#include "host/linux/hosttimer.h"
#include "skin/l10n.h"
#include "skin/skinapp.h"
#include "skin/skinfile.h"
#include "skin/webbrowser.h"
#include "workflow/workflowapp.h"
#include "workflow/workflowmanager.h"

// Only the skin application's result ends the loop; the three calls before it still run on the
// pass that turns out to be the last.
bool Host_Process() {
  WorkflowApp_Process();
  WorkflowManager_Process();
  host::CrashReport::Process();
  return SkinApp_Process();
}

bool Host_IsRunning() { return SkinApp_IsRunning(); }

bool Host_Shutdown() {
  SkinApp_SetShutdown(true);
  return true;
}

int Host_GetExitCode() { return WorkflowApp_GetExitCode(); }

namespace {

// Both the choice of loop and the teardown ask this, so a run that polled also skips removing the
// browser and the platform part.
bool WindowlessRun() {
  return CommandLine_IsFieldSet(nullptr, "wfworker") || CommandLine_IsFieldSet(nullptr, "wfselfupdate");
}

// Events may post more events; a delayed one keeps the queue from being
// empty until it is due, so the wait has an end.
void FlushMainQueue() {
  constexpr double kLimit = 5;
  const double end = Time_GetCurrent() + kLimit;
  // The queue is tried before the clock is read, so a queue that is already empty costs no sleep.
  // On giving up, the remaining events stay queued.
  while (!EventQueue_Flush(nullptr)) {
    if (Time_GetCurrent() >= end) {
      core::LogWarning("Main event queue not empty at shutdown");
      return;
    }
    Platform_SleepMS(1);
  }
}

}  // namespace

bool Host_RunMessagePump() {
  if (!WindowlessRun()) return WebBrowser_RunMessagePump();
  return Host_RunPollingLoop(CommandLine_IsFieldSet(nullptr, "wfselfupdate"));
}

int Host_Remove() {
  FlushMainQueue();
  // A missing field and an empty one count the same. A set "type" takes the short branch, which
  // touches neither the skin nor the workflow application.
  if (CommandLine_GetFieldByName(nullptr, "type").value_or("") != "") {
    Interop_RemoveInstancesActiveInRequester(nullptr);
    WebBrowser_Remove();
    host::CrashReport::Remove();
    Analytics_Remove();
  } else {
    if (!host::CrashReport::IsReporting() && !WindowlessRun()) {
      Interop_RemoveInstancesActiveInRequester(nullptr);
      WebBrowser_Remove();
      // The tick and the signal watch go before AppRemove, so no tick can start a pass on a skin
      // application that is being taken apart.
      Host_PlatformRemove();
    }
    AppRemove();
    SkinFile_Remove();
    skin::L10N::Get().Reset();
    AsyncSocket_Remove();
    AsyncFile_Remove();
  }
  Thread_SetUnhandledSignal(nullptr);
  WebGet_Remove();
  // The pool's transfer threads end with the web engine.
  core::WebPool::Get().Shutdown();
  Interop_Remove();
  NotificationCenter_Remove();
  Socket_Remove();
  core::Meter::Remove();
  Thread_Remove();
  Authenticate_Remove();
  EventQueue_Remove();
  Platform_Remove();
  host::CrashReport::Remove();
  NativeUI_Remove();
  return Debug_Remove();
}

bool Host_RunPollingLoop(bool selfUpdate) {
  // Remembers that a run was seen, because inactive also describes the time before the first one.
  // Passes that see inactive, active, active, inactive return at the fourth; without a run the
  // loop goes on.
  bool wasActive = false;
  for (;;) {
    if (selfUpdate) {
      const bool active = WorkflowApp_IsActive();
      if (wasActive && !active) return true;
      wasActive = wasActive || active;
    } else if (WorkflowApp_IsDisconnected()) {
      return true;
    }
    SkinApp_ProcessWebServer();
    WorkflowApp_Process();
    host::CrashReport::Process();
    WorkflowApp_Wait(1);
  }
}

void AppRemove() {
  // With this early return a pending restart or implode request is not looked at either.
  if (!SkinApp_IsInit()) return;
  SkinApp_RemoveLocalStorage();
  SkinApp_Remove();
  const bool restart = WorkflowApp_GetRestart();
  const bool elevated = WorkflowApp_GetRestartElevated();
  // Old logs are expired only at a final end, not when the program is about to start again.
  if (!restart && !elevated) WorkflowApp_ExpireLogs();
  WorkflowManager_Remove();
  // The switch is added only when the arguments lack it, so a chain of restarts does not pile up
  // copies.
  if (elevated && !CommandLine_IsFieldSet(WorkflowApp_GetRestartArguments().c_str(), "elevated"))
    WorkflowApp_AppendRestartArguments("elevated", true);
  // Copied now because WorkflowApp_RemoveMinimal comes before their use.
  const std::string implode = WorkflowApp_GetImplodePath();
  const std::string path = WorkflowApp_GetRestartPath();
  const std::string arguments = WorkflowApp_GetRestartArguments();
  const int code = WorkflowApp_GetExitCode();
  WorkflowApp_RemoveMinimal();
  if (code == 0) {
    core::LogInfo("Exit Code - %d", code);
  } else {
    core::LogError("Exit Code - %d", code);
  }
  if (!implode.empty()) {
    core::LogInfo("Imploding %s", implode.c_str());
    Host_PlatformImplode(implode.c_str());
  }
  // When both requests are set, elevated wins.
  if (restart || elevated) {
    core::LogInfo("Restart as %s", elevated ? "elevated" : "invoker");
    core::LogDebug("Restart executable - %s", path.c_str());
    core::LogDebug("Restart arguments - %s", arguments.c_str());
    Host_PlatformRestart(path, arguments, elevated ? core::process_rights::kElevated : core::process_rights::kAsInvoker);
  }
}

bool Host_PlatformRestart(const std::string& path, const std::string& arguments, int elevation) {
  // A process that is already elevated can start an elevated one directly. Only the step from not
  // elevated to elevated needs Platform_Execute below.
  if (elevation == core::process_rights::kAsInvoker || Platform_IsElevated()) {
    void* process = Process_Create();
    Process_SetApplicationName(process, path.c_str());
    Process_SetArguments(process, arguments.c_str());
    Process_SetShowWindow(process, true);
    Process_SetElevationRights(process, elevation);
    const bool launched = Process_Launch(process);
    Process_Release(&process);
    return launched;
  }
  void* record = nullptr;
  const bool ok = Platform_Execute(path.c_str(), arguments.c_str(), "", core::launch_flags::kElevated, nullptr,
                                   nullptr, nullptr, &record);
  if (record) Platform_ProcessDelete(&record);
  return ok;
}

bool Host_PlatformImplode(const char*) { return true; }

bool Host_PlatformCheckForLegacyUpdates() { return true; }
