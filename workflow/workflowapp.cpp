// The workflow application's life, its pass, macros, meters, command line
// and log, crash events, log expiry, and the restart, exit-code, implode
// and shutdown state.

#include <charconv>
#include <cstddef>
#include <new>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <system_error>

#include "core/analytics.h"
#include "core/authenticate.h"
#include "core/authenticateflag.h"
#include "core/certstore.h"
#include "core/challenge.h"
#include "core/cmdline.h"
#include "core/debug.h"
#include "core/dictionary.h"
#include "core/dirlist.h"
#include "core/eventqueue.h"
#include "core/expand.h"
#include "core/fileops.h"
#include "core/interop.h"
#include "core/log.h"
#include "core/notification.h"
#include "core/path.h"
#include "core/platform_path.h"
#include "core/shell.h"
#include "core/str.h"
#include "core/strw.h"
#include "core/sysinfo.h"
#include "core/thread.h"
#include "core/time.h"
#include "core/webcache.h"
#include "core/webpool.h"
#include "core/webshare.h"
#include "core/xcachetracker.h"
#include "workflow/notificationendpoint.h"
#include "workflow/tasktype.h"
#include "workflow/workflowapp_internal.h"
#include "workflow/workflowrun.h"

#ifndef KL_APP_VERSION
// Only a fallback for builds that do not define the version themselves. Through kAppVersion the
// value reaches the appVersion macro and crash events.
#define KL_APP_VERSION "7.2.207"
#endif

namespace workflow::app {
namespace {

// The version analytics servers key on; a build setting.
constexpr const char* kAppVersion = KL_APP_VERSION;

// Every App is built in this one buffer, so the address given to observers as user data is the
// same before and after a rebuild. A plain byte array has no destructor, so nothing tears the App
// down at process exit; only WorkflowApp_RemoveMinimal does.
alignas(App) unsigned char g_storage[sizeof(App)];
// Null until the first Get, and again for the moment in WorkflowApp_RemoveMinimal between
// destroying one App and building the next.
App* g_app = nullptr;

// Outlives every application object: tasks hold records of it, and tasks
// work before the first initialisation.
workflow::TaskTypeList& TypeList() {
  // The static is a reference to a heap object that is never deleted, so no exit-time destructor
  // can run while a task still holds a record. The initialiser runs once, even when several
  // threads arrive together.
  static workflow::TaskTypeList& list = []() -> workflow::TaskTypeList& {
    auto* made = new workflow::TaskTypeList;
    TaskTypeList_AddDefaultTasks(made);
    return *made;
  }();
  return list;
}

// A fresh object in the static storage, as at start-up.
void Construct() {
  // Placement new does not end the life of an object already in the buffer.
  // WorkflowApp_RemoveMinimal therefore calls the destructor itself before it comes here.
  g_app = new (g_storage) App;
  // The observers check the class id where a class-id handle keeps it.
  core::Assert(reinterpret_cast<char*>(&g_app->class_id) - reinterpret_cast<char*>(g_app) ==
                   static_cast<std::ptrdiff_t>(offsetof(ClassStruct, class_id)),
               "class_id offset", "WorkflowApp header layout");
}

// Asking goes through Get, so the question alone builds the App when there is none yet.
bool Initialized() { return Get().initialized; }

// This callback and the two after it only mark the status as changed. RefreshStatus later turns
// however many changes there were into one notification.
bool StatusChanged(void*, void*, void* user, const char*) {
  FromUser(user).statusChanged = true;
  return true;
}

bool StatusKeyChanged(void*, void*, void* user, const char*, const char*) {
  FromUser(user).statusChanged = true;
  return true;
}

bool StatusValueChanged(void*, void*, void* user, const char*, const char*, int) {
  FromUser(user).statusChanged = true;
  return true;
}

// Each key is the prefix joined to the name, so "local" and "ReadBytes" give "localReadBytes". In
// every pair the meter returns, first is the read side and second the write side.
void FillMeterValues(void* values, const char* prefix, const core::MeterRW& meter) {
  const auto put = [&](const char* name, int64_t value) {
    Dictionary_SetIntByKey(values, (std::string(prefix) + name).c_str(), value);
  };
  const auto usage = meter.GetOverallUsage();
  const auto speed = meter.GetCurrentBandwidth();
  const auto max = meter.GetMaxBandwidth();
  const auto limit = meter.GetLimitBandwidth();
  put("ReadBytes", usage.first);
  put("WriteBytes", usage.second);
  put("ReadSpeed", speed.first);
  put("WriteSpeed", speed.second);
  put("MaxReadSpeed", max.first);
  put("MaxWriteSpeed", max.second);
  put("ReadBandwidth", limit.first);
  put("WriteBandwidth", limit.second);
}

void RefreshStatus(App& app) {
  const double now = Time_GetCurrent();
  // Limits the refresh to once a second: after one at 10.0, calls before 11.0 return here.
  if (now < app.nextStatusTime) return;
  FillMeterValues(app.meterValues, "local", app.localMeter);
  FillMeterValues(app.meterValues, "remote", app.remoteMeter);
  // The sync comes before the flag is tested, because the callbacks on status that it may trigger
  // are what set statusChanged. Testing first would hold fresh meter values back until the next
  // refresh.
  Dictionary_Sync(app.status, app.meterValues, nullptr, nullptr);
  if (app.statusChanged) {
    NotificationCenter_FireAfterDelay("WorkflowApp", "Status", app.GetInstanceId(), 0, app.status);
    app.statusChanged = false;
  }
  app.nextStatusTime = now + 1.0;
}

// Reads an optional integer limit of a limit notification.
void ApplyLimit(void* info, const char* key, bool (*setter)(int64_t)) {
  // The kind is checked before the value is read, so a missing or non-numeric entry leaves the
  // limit as it was. A notification that carries only "readBandwidth" thus does not touch the
  // write limit.
  int kind = 0;
  int64_t value = 0;
  if (info && Dictionary_GetTypeByKey(info, key, &kind) && IsNumberKind(kind) &&
      Dictionary_GetInt64ByKey(info, key, &value))
    setter(value);
}

bool OnLocalLimit(void* user, const char*, const char*, const char*, void* info) {
  // Called for its handle check alone; the setters reach the App through Get.
  FromUser(user);
  ApplyLimit(info, "readBandwidth", WorkflowApp_SetLocalReadBandwidth);
  ApplyLimit(info, "writeBandwidth", WorkflowApp_SetLocalWriteBandwidth);
  return true;
}

bool OnRemoteLimit(void* user, const char*, const char*, const char*, void* info) {
  FromUser(user);
  ApplyLimit(info, "readBandwidth", WorkflowApp_SetRemoteReadBandwidth);
  ApplyLimit(info, "writeBandwidth", WorkflowApp_SetRemoteWriteBandwidth);
  return true;
}

// Only records the loss. WorkflowApp_Process turns it into the disconnected state once no run is
// going.
bool OnEndPointDisconnected(void* user, const char*, const char*, const char*, void*) {
  FromUser(user).pendingDisconnect = true;
  return true;
}

// Kept outside the App so that the key can be set before WorkflowApp_InitMinimal and is not lost
// when the App is rebuilt.
std::string& EndPointKey() {
  static std::string& key = *new std::string;
  return key;
}

bool OnEndPointRunning(void* user, const char*, const char*, const char*, void*) {
  App& app = FromUser(user);
  // How a worker connects back to the process that started it: the URL
  // came on the command line, its key on standard input.
  if (auto url = CommandLine_GetFieldByName(CommandLineText(), "wfendpoint"); url && !url->empty()) {
    // The key becomes the last path segment: a field value of "base" with the key "k1" gives
    // "base/k1". Without a key the value is used unchanged.
    std::string full = *url;
    if (!EndPointKey().empty()) full += "/" + EndPointKey();
    NotificationEndPoint_AddEndPoint(app.endPoint, full.c_str());
  }
  return true;
}

// Once set, this switches off the connect timeout in WorkflowApp_Process for the rest of this
// App's life.
bool OnEndPointConnected(void* user, const char*, const char*, const char*, void*) {
  FromUser(user).everConnected = true;
  return true;
}

bool BooleanOf(void* info, const char* key, bool fallback) {
  bool value = false;
  if (!info || !Dictionary_GetBooleanByKey(info, key, &value)) return fallback;
  return value;
}

// Declared ahead because DropShutdownRequest has to name the same callback that OnShutdown
// registers, or the observer would not be the one removed.
bool OnShutdownPass(void* user, const char*, const char*, const char*, void*);

void DropShutdownRequest(App& app) {
  if (!app.shutdownRequest) return;
  // The sender string is part of the registration, so it is cleared only after the observer has
  // been removed with it.
  NotificationCenter_RemoveProcessObserver(app.shutdownSender.c_str(), &app, OnShutdownPass);
  Dictionary_Release(&app.shutdownRequest);
  app.shutdownSender.clear();
}

// Holds a deferred shutdown until no ordinary task runs, then repeats it as
// forced.
bool OnShutdownPass(void* user, const char*, const char*, const char*, void*) {
  App& app = FromUser(user);
  if (!app.shutdownRequest || WorkflowApp_IsBusy()) return true;
  // The request and sender move into locals and the observer goes before anything is fired. If the
  // notification below leads back here, there is no pending request and the call returns at the
  // top.
  void* request = app.shutdownRequest;
  app.shutdownRequest = nullptr;
  const std::string sender = std::move(app.shutdownSender);
  app.shutdownSender.clear();
  NotificationCenter_RemoveProcessObserver(sender.c_str(), &app, OnShutdownPass);
  // Should the repeat come back to OnShutdown, it stops there at the shuttingDown test. The force
  // flag is for the other observers, which can tell from it that waiting is over.
  Dictionary_SetBooleanByKey(request, "force", true);
  NotificationCenter_Fire("WorkflowApp", "Shutdown", sender.c_str(), request);
  Dictionary_Release(&request);
  return true;
}

bool OnShutdown(void* user, const char*, const char*, const char* sender, void* info) {
  App& app = FromUser(user);
  // Only the first shutdown that reaches the application is taken.
  if (app.shuttingDown) return true;
  app.shuttingDown = true;
  // With no info, isRemote reads as false and canRemote as true, so a worker returns at the second
  // test. It goes on to the exit code and the deferral only when canRemote is given as false and
  // isRemote is not true.
  if (app.worker) {
    if (BooleanOf(info, "isRemote", false)) {
      core::LogDebug("Ignoring shutdown notification from remote process");
      return true;
    }
    if (BooleanOf(info, "canRemote", true)) {
      core::LogDebug("Ignoring shutdown notification locally, forwarding to remote process");
      return true;
    }
  }
  // Read before the force test, so a forced shutdown sets the exit code too. An entry that is not
  // a number leaves the current code alone.
  int kind = 0;
  int64_t exitCode = 0;
  if (info && Dictionary_GetTypeByKey(info, "exitCode", &kind) && IsNumberKind(kind) &&
      Dictionary_GetInt64ByKey(info, "exitCode", &exitCode))
    Debug_SetExitCode(static_cast<int>(exitCode));
  if (BooleanOf(info, "force", false)) return true;
  // The request has to outlast this callback, so the info is merged into a dictionary the App
  // owns. OnShutdownPass or DropShutdownRequest releases it.
  app.shutdownRequest = Dictionary_Create();
  if (info) Dictionary_Merge(app.shutdownRequest, info, core::merge_flags::kOverwrite);
  // The same name selects whose process passes are observed and is later the sender of the
  // repeated notification, so a null sender is replaced once, here.
  app.shutdownSender = sender ? sender : "Global";
  NotificationCenter_AddProcessObserver(app.shutdownSender.c_str(), &app, OnShutdownPass);
  return true;
}

// Adding and removing share one list, so the two cannot drift apart. An observer left behind would
// be called with an App that has been destroyed.
void ObserveApplication(App& app, bool observe) {
  const auto toggle = [&](const char* type, const char* notification, NotificationCenterCallback callback) {
    if (observe) {
      NotificationCenter_AddObserver(type, notification, &app, callback);
    } else {
      NotificationCenter_RemoveObserver(type, notification, &app, callback);
    }
  };
  toggle("WorkflowApp", "Shutdown", OnShutdown);
  toggle("WorkflowApp", "LocalLimit", OnLocalLimit);
  toggle("WorkflowApp", "RemoteLimit", OnRemoteLimit);
  ObserveTracking(app, observe);
}

void ObserveEndPoint(App& app, bool observe) {
  // The observers are bound to this end point's instance id, so removing them needs the end point
  // alive. WorkflowApp_RemoveMinimal calls this before it deletes the end point.
  const char* id = NotificationEndPoint_GetInstanceId(app.endPoint);
  if (observe) {
    NotificationCenter_AddInstanceObserver("NotificationEndPoint", "Disconnected", id, &app, OnEndPointDisconnected);
    NotificationCenter_AddInstanceObserver("NotificationEndPoint", "Running", id, &app, OnEndPointRunning);
    NotificationCenter_AddInstanceObserver("NotificationEndPoint", "Connected", id, &app, OnEndPointConnected);
  } else {
    NotificationCenter_RemoveInstanceObserver("NotificationEndPoint", "Connected", id, &app, OnEndPointConnected);
    NotificationCenter_RemoveInstanceObserver("NotificationEndPoint", "Disconnected", id, &app,
                                              OnEndPointDisconnected);
    NotificationCenter_RemoveInstanceObserver("NotificationEndPoint", "Running", id, &app, OnEndPointRunning);
  }
}

void* NewTable(bool duplicates, bool caseSensitive) {
  void* d = Dictionary_Create();
  Dictionary_SetAllowDuplicates(d, duplicates);
  Dictionary_SetCaseSensitive(d, caseSensitive);
  return d;
}

// "maxdays" in days: decimal, hexadecimal after "0x"; nothing when it does
// not read.
std::optional<int64_t> ReadDays(std::string_view text) {
  // "14" gives 14 and "0x1F" gives 31. A bare "0x" is too short to count as hexadecimal and fails
  // as decimal, because parsing stops at the x. "7d", an empty text and negative numbers give
  // nothing as well.
  int base = 10;
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    text.remove_prefix(2);
    base = 16;
  }
  int64_t days = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), days, base);
  if (error != std::errc() || end != text.data() + text.size() || days < 0) return std::nullopt;
  return days;
}

struct ExpiryWalk {
  double cutoff;
};

// Returns true on every path, so one file that cannot be read or erased does not end the walk. A
// file whose creation time is unknown is kept; one created exactly at the cutoff is removed.
bool ExpireOne(void* list, void* user, int, const char* path) {
  auto* walk = static_cast<ExpiryWalk*>(user);
  if (DirectoryList_IsDirectory(static_cast<DirectoryList*>(list))) return true;
  double created = 0;
  if (!Path_GetCreationTime(path, &created, nullptr)) return true;
  if (created > walk->cutoff) return true;
  core::LogDebug("Removing expired log - %s", path);
  Path_EraseFile(path, 1, nullptr);
  return true;
}

// A size of zero or less leaves the buffer untouched and returns false; a null buffer is checked
// for even then.
bool CopyOut(std::string_view text, char* out, int size) {
  core::CheckPointer(out);
  if (size <= 0) return false;
  String_CopyLength(out, text, static_cast<size_t>(size));
  return true;
}

}  // namespace

App& Get() {
  // The first use may come from a task's worker thread (error ids are
  // expanded there); later replacements happen on the main thread.
  static const bool constructed = (Construct(), true);
  (void)constructed;
  // The static above guards only the first construction. WorkflowApp_RemoveMinimal calls Construct
  // directly, so the pointer is read afresh on each call.
  return *g_app;
}

// The user pointer must be the App address given at registration. The class id is checked before
// the cast, which relies on the header layout that Construct asserts.
App& FromUser(void* user) {
  core::CheckHandle(user, kWorkflowAppClassId);
  return *static_cast<App*>(user);
}

// Null means that no command line was given to WorkflowApp_InitMinimal, which is not the same as
// an empty one; hasCommandLine keeps the two apart. The pointer belongs to the App's string and
// must not be kept past a rebuild.
const char* CommandLineText() {
  const App& app = Get();
  return app.hasCommandLine ? app.commandLine.c_str() : nullptr;
}

}  // namespace workflow::app

using workflow::app::App;
using workflow::app::Get;

// ===========================================================================
// Lifecycle

bool WorkflowApp_InitMinimal(const char* commandLine) {
  // Each call must be matched by WorkflowApp_RemoveMinimal before the next, as the assertion below
  // enforces. The command line is stored first because the steps after it read their options from
  // the stored copy.
  App& app = Get();
  core::Assert(!app.initialized, "!initialized", "WorkflowApp already initialized");
  app.hasCommandLine = commandLine != nullptr;
  app.commandLine = commandLine ? commandLine : "";
  const char* text = workflow::app::CommandLineText();

  // libproxy has no log callbacks: there is nothing to route.
  app.Track();
  if (CommandLine_IsFieldSet(text, "debuginterop")) Interop_SetVerbose(true);

  app.verboseConfig = Log_IsVerboseLevel("Config", 1);
  app.verboseWorkflow = Log_IsVerboseLevel("Workflow", 2);
  app.startTime = Time_GetCurrent();
  app.worker = CommandLine_IsFieldSet(text, "wfworker");
  app.selfUpdate = CommandLine_IsFieldSet(text, "wfselfupdate");
  // Due at once, so the first WorkflowApp_Process refreshes the status without waiting a second.
  app.nextStatusTime = app.startTime;
  app.preventSystemShutdown = false;
  app.restartPath = Platform_GetModuleFilename(nullptr);

  workflow::app::PutConfigDefaults(app);
  if (app.worker) Platform_EnablePrivilege("1");

  CertStoreInterface* none = core::Authenticate::Get()->GetTableCertStore("null");
  app.interopCertStore = none;
  // Two fields hold the same store, so a second reference is taken for the second of them.
  app.dataStoreCertStore = CertStoreInterface_AddRef(none);

  app.status = Dictionary_Create();
  // The three callbacks carry the App's address, so they are cleared again before the dictionary
  // is released at teardown.
  Dictionary_SetItemRemoveCallback(app.status, &app, workflow::app::StatusChanged);
  Dictionary_SetItemKeyChangeCallback(app.status, &app, workflow::app::StatusKeyChanged);
  Dictionary_SetItemValueChangeCallback(app.status, &app, workflow::app::StatusValueChanged);
  app.meterValues = Dictionary_Create();
  app.macros = workflow::app::NewTable(false, false);
  workflow::app::CreateTrackingTables(app);

  // The type list outlives WorkflowApp_RemoveMinimal, which takes the default tasks out, and the
  // initialiser in TypeList runs only once. Without this call a second initialisation would start
  // with those tasks missing.
  TaskTypeList_AddDefaultTasks(&workflow::app::TypeList());

  app.localMeter.SetParent(*core::Meter::Root(), *core::Meter::Root());
  app.remoteMeter.SetParent(*core::Meter::Root(), *core::Meter::Root());
  // The pool now points at a meter inside the App. WorkflowApp_RemoveMinimal sets it to null
  // before that meter is reset.
  core::WebPool::Get().SetReadMeter(&app.remoteMeter.Read());
  core::XCacheTracker::Get();
  Analytics_Init();
  // Hangs the analytics meter below the application's remote meter. It has to be moved back to the
  // root before the App is destroyed, or it would be left with a parent that no longer exists.
  Analytics_GetRemoteMeterRW().SetParent(app.remoteMeter);
  Challenge_Init(app.worker);

  // The end point is created in every case, because WorkflowRun is given it below; it is started
  // and observed only when the command line names one to connect to.
  if (!app.endPoint) app.endPoint = NotificationEndPoint_Create();
  if (CommandLine_IsFieldSet(text, "wfendpoint")) {
    NotificationEndPoint_Start(app.endPoint);
    workflow::app::ObserveEndPoint(app, true);
  }
  workflow::app::ObserveApplication(app, true);
  WorkflowRun_Init();
  WorkflowRun_SetNotificationEndPointHandle(app.endPoint);
  // Set last, so that WorkflowApp_Process and the state queries do not use the tables before all
  // of them exist.
  app.initialized = true;
  return true;
}

// One pass of the application, to be called repeatedly; before initialisation it does nothing and
// still returns true. The status is refreshed before the notification centre is processed, so a
// status notification queued with no delay can go out in the same pass.
bool WorkflowApp_Process() {
  App& app = Get();
  if (!app.initialized) return true;
  workflow::app::RefreshStatus(app);
  workflow::app::ProcessInteropChecks(app);
  EventQueue_Flush(nullptr);
  core::Meter::Process();
  core::WebCacheStore::ExpireAll(false);
  NotificationCenter_Process();
  Interop_Process();
  NotificationEndPoint_Process(app.endPoint);
  Analytics_Process();
  // A worker that never connects must not idle elevated for ever.
  if (app.worker && !app.everConnected && !app.disconnected &&
      Time_GetCurrent() - app.startTime > kWorkflowAppConnectTimeout) {
    core::LogError("Workflow worker not connected after %.0f s", kWorkflowAppConnectTimeout);
    // A timeout takes the same path as a lost connection, so a run that is still going is allowed
    // to finish first.
    app.pendingDisconnect = true;
  }
  // The flag stays set from pass to pass until the running count is zero. Only then does
  // WorkflowApp_IsDisconnected start to answer true.
  if (app.pendingDisconnect) {
    int32_t running = 0;
    WorkflowRun_GetRunningCount(&running);
    if (running == 0) {
      app.pendingDisconnect = false;
      app.disconnected = true;
    }
  }
  return true;
}

// Has to be called before the end point reports that it is running, since OnEndPointRunning reads
// the key at that moment. Null clears it.
bool WorkflowApp_SetEndPointKey(const char* key) {
  workflow::app::EndPointKey() = key ? key : "";
  return true;
}

bool WorkflowApp_Wait(int milliseconds) { return Thread_Wait(milliseconds); }

// Takes apart what WorkflowApp_InitMinimal built: first queued work is drained, then the network
// side and the runs end, then the observers, tables and meters they used are let go. At the end a
// new App stands in place of the old one, so Get keeps working and initialisation can be done
// again.
bool WorkflowApp_RemoveMinimal() {
  App& app = Get();
  core::Assert(app.initialized, "initialized", "WorkflowApp already uninitialized");
  // Repeats until the queue reports that it is flushed, but at most 1000 times, so that events
  // which keep queuing others cannot hold up the exit for ever.
  for (int i = 0; i < 1000 && !EventQueue_Flush(nullptr); ++i) {
  }
  NotificationCenter_Process();
  Interop_Process();

  // Sent while analytics is still running; both the tracker and analytics are removed further
  // down.
  core::XCacheTracker::Get().SendAnalyticsEvent();
  core::XCacheTracker::Get().Dump();

  workflow::app::ReleaseStores(app);

  core::WebPool::Get().Shutdown();
  core::WebPool::Get().SetReadMeter(nullptr);
  core::XCacheTracker::Remove();
  core::WebRequestShare::Remove();
  core::WebCacheStore::Shutdown();
  // Cleared straight after the cache shutdown, so that nothing run later in the teardown, such as
  // the notifications processed next, can reach a cache through these fields.
  app.aliasCache = app.catalogCache = app.metafileCache = app.workflowCache = nullptr;
  NotificationCenter_Process();

  // Runs still going end while the end point they may wait on is there.
  WorkflowRun_Remove();
  NotificationEndPoint_Stop(app.endPoint);
  // All observers that carry the App's address go before the end point is deleted and the App
  // destroyed. A shutdown still waiting for its pass has an observer of its own, which
  // DropShutdownRequest removes.
  workflow::app::ObserveApplication(app, false);
  workflow::app::ObserveEndPoint(app, false);
  workflow::app::DropShutdownRequest(app);
  NotificationEndPoint_Delete(&app.endPoint);

  Analytics_Remove();
  Analytics_GetRemoteMeterRW().SetParent(*core::Meter::Root(), *core::Meter::Root());
  workflow::app::FreeInteropChecks(app);

  TaskTypeList_RemoveDefaultTasks(&workflow::app::TypeList());
  workflow::app::ReleaseTrackingTables(app);
  Dictionary_Release(&app.meterValues);
  // Releasing the dictionary with the callbacks still in place could call StatusChanged for the
  // items being dropped.
  Dictionary_SetItemRemoveCallback(app.status, nullptr, nullptr);
  Dictionary_SetItemKeyChangeCallback(app.status, nullptr, nullptr);
  Dictionary_SetItemValueChangeCallback(app.status, nullptr, nullptr);
  Dictionary_Release(&app.status);
  Dictionary_Release(&app.macros);
  app.localMeter.Reset();
  app.remoteMeter.Reset();

  workflow::app::ObserveConfig(app, false);
  Challenge_Remove();
  workflow::app::ReleaseConfig(app);

  app.Untrack();
  // Restart, implode and command line state goes with the old App, so a caller that needs those
  // values must read them before this function runs.
  app.~App();
  workflow::app::g_app = nullptr;
  workflow::app::Construct();
  return true;
}

// ===========================================================================
// State

bool WorkflowApp_IsActive() {
  if (!workflow::app::Initialized()) return false;
  int32_t running = 0;
  WorkflowRun_GetRunningCount(&running);
  return running > 0;
}

bool WorkflowApp_IsWorker() {
  // The worker field is not filled in before initialisation, so the option is looked up directly.
  if (!workflow::app::Initialized()) return CommandLine_IsFieldSet(nullptr, "wfworker");
  return Get().worker;
}

bool WorkflowApp_IsSelfUpdate() { return workflow::app::Initialized() && Get().selfUpdate; }
// Unlike the queries next to it, this one answers true without initialisation, so a loop that runs
// until disconnected does not wait on an application that was never started.
bool WorkflowApp_IsDisconnected() { return !workflow::app::Initialized() || Get().disconnected; }
bool WorkflowApp_IsShuttingDown() { return workflow::app::Initialized() && Get().shuttingDown; }

bool WorkflowApp_IsVerbose() {
  if (workflow::app::Initialized()) return Get().verboseWorkflow;
  return Log_IsVerboseLevel("Workflow", 2);
}

bool WorkflowApp_IsElevated() { return Platform_IsElevated(); }
workflow::TaskTypeList& WorkflowApp_GetTaskTypeList() { return workflow::app::TypeList(); }
const char* WorkflowApp_GetInstanceId() { return Get().GetInstanceId(); }
double WorkflowApp_GetStartTime() { return Get().startTime; }
double WorkflowApp_GetCurrentTime() { return Time_GetCurrent(); }
double WorkflowApp_GetRunningTime() { return WorkflowApp_GetCurrentTime() - WorkflowApp_GetStartTime(); }

// ===========================================================================
// Macros

bool WorkflowApp_AddMacro(const char* key, const char* value) {
  core::CheckPointer(key);
  core::CheckPointer(value);
  App& app = Get();
  // The table exists only between initialisation and removal; outside that time the macro is
  // refused and not remembered.
  if (!app.macros) return false;
  return Dictionary_SetStringByKey(app.macros, key, value);
}

// The table stays owned by the App, which releases it in WorkflowApp_RemoveMinimal, so callers
// must not keep the handle beyond that.
void* WorkflowApp_GetMacroDictionaryHandle() { return workflow::app::Initialized() ? Get().macros : nullptr; }

// The first parameter is there to fit the callback that String_Expand takes. restartArguments and
// appVersion are answered before the table is looked at, so they expand without one and a macro of
// the same name cannot replace them.
bool WorkflowApp_ExpandKey(void*, const char* key, const char* args, std::ostream& out) {
  core::CheckPointer(key);
  App& app = Get();
  const core::CaseStringView name(key);
  if (name == core::CaseStringView("restartArguments")) {
    out << app.restartArguments;
    return out.good();
  }
  if (name == core::CaseStringView("appVersion")) {
    out << workflow::app::kAppVersion;
    return out.good();
  }
  if (!app.macros) return false;
  if (name == core::CaseStringView("macroCoalesce")) {
    // Takes the first listed macro that has a value: for "a,b,c" with only b and c defined, b is
    // written. Names are not trimmed, so "a, b" looks up " b" with its space. Missing arguments
    // act as one empty name.
    std::string_view list = args ? args : "";
    while (true) {
      const size_t comma = list.find(',');
      const std::string member(list.substr(0, comma));
      if (const auto& value = Dictionary_GetStringByKey(app.macros, member.c_str())) {
        out << *value;
        return out.good();
      }
      // No comma is left, so that was the last name; false tells the caller that nothing was
      // written.
      if (comma == std::string_view::npos) return false;
      list.remove_prefix(comma + 1);
    }
  }
  const auto& value = Dictionary_GetStringByKey(app.macros, key);
  if (!value) return false;
  out << *value;
  return out.good();
}

std::string WorkflowApp_ExpandString(std::string_view text) {
  return String_Expand(text, nullptr, WorkflowApp_ExpandKey);
}

// ===========================================================================
// Meters

core::MeterRW& WorkflowApp_GetLocalMeterRW() { return Get().localMeter; }
core::MeterRW& WorkflowApp_GetRemoteMeterRW() { return Get().remoteMeter; }

// A meter takes both limits together, so this setter and the three after it read the other half
// back and pass it on unchanged. With limits of 100 and 50, setting read to 200 gives 200 and 50.
bool WorkflowApp_SetLocalReadBandwidth(int64_t limit) {
  core::MeterRW& m = Get().localMeter;
  m.SetLimitBandwidth(limit, m.GetLimitBandwidth().second);
  return true;
}

bool WorkflowApp_SetLocalWriteBandwidth(int64_t limit) {
  core::MeterRW& m = Get().localMeter;
  m.SetLimitBandwidth(m.GetLimitBandwidth().first, limit);
  return true;
}

bool WorkflowApp_SetRemoteReadBandwidth(int64_t limit) {
  core::MeterRW& m = Get().remoteMeter;
  m.SetLimitBandwidth(limit, m.GetLimitBandwidth().second);
  return true;
}

bool WorkflowApp_SetRemoteWriteBandwidth(int64_t limit) {
  core::MeterRW& m = Get().remoteMeter;
  m.SetLimitBandwidth(m.GetLimitBandwidth().first, limit);
  return true;
}

// ===========================================================================
// Command line and log

int WorkflowApp_GetCommandFieldCount() { return CommandLine_GetFieldCount(workflow::app::CommandLineText()); }

std::string WorkflowApp_GetCommandLine() {
  const char* text = workflow::app::CommandLineText();
  // Falls back to the process's command line only when none was given at initialisation; an empty
  // one is returned as empty.
  return text ? std::string(text) : CommandLine_Get();
}

bool WorkflowApp_IsCommandFieldSet(const char* name) {
  core::CheckPointer(name);
  return CommandLine_IsFieldSet(workflow::app::CommandLineText(), name);
}

bool WorkflowApp_GetCommandFieldByName(const char* name, char* out, int size) {
  core::CheckPointer(name);
  const auto value = CommandLine_GetFieldByName(workflow::app::CommandLineText(), name);
  // A missing field writes an empty string, so the buffer does not keep old text. The result alone
  // tells a missing field from one that is set but empty, and it does not say whether the value
  // fitted.
  workflow::app::CopyOut(value ? *value : std::string(), out, size);
  return value.has_value();
}

bool WorkflowApp_GetCommandField(int index, char* out, int size) {
  const auto value = CommandLine_GetField(workflow::app::CommandLineText(), index);
  workflow::app::CopyOut(value ? *value : std::string(), out, size);
  return value.has_value();
}

std::string WorkflowApp_GetDebugFilename() { return core::Log().GetFilename(); }
uint32_t WorkflowApp_GetDebugFlags() { return Debug_Flags(); }

bool WorkflowApp_Log(const char* text) {
  core::CheckPointer(text);
  Log_PrintString(text);
  return true;
}

bool WorkflowApp_DebugPrint(const char* text) {
  core::CheckPointer(text);
  std::string_view line(text);
  // Takes off one line break at most, so "x" followed by two keeps one of them.
  if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
  Log_PrintString(std::string(line).c_str());
  return true;
}

bool WorkflowApp_ConvertToEntitizedString(const char* text, char* out, int size) {
  core::CheckPointer(text);
  const std::string encoded = StringUtf8_EncodeString(text);
  // When the encoding yields nothing, the function returns false and the buffer is not written.
  if (encoded.empty() || !workflow::app::CopyOut(encoded, out, size)) return false;
  return true;
}

std::string WorkflowApp_ConvertFromEntitizedString(const char* text) {
  core::CheckPointer(text);
  return StringUtf8_DecodeString(text);
}

// Applies only to per-day logs with a "maxdays" option. Every path returns true, so a missing or
// unreadable option is no failure and simply removes nothing.
bool WorkflowApp_ExpireLogs() {
  if (!(Debug_Flags() & core::debug_flags::kPerDay)) return true;
  const auto text = CommandLine_GetFieldByName(workflow::app::CommandLineText(), "maxdays");
  if (!text || text->empty()) return true;
  const auto days = workflow::app::ReadDays(*text);
  if (!days) {
    core::LogWarning("Ignoring maxdays (%s): not a number of days", text->c_str());
    return true;
  }
  // The configured name, which every per-day file of this log begins with.
  const std::string logPath = core::Log().GetPath();
  if (logPath.empty()) return true;
  const size_t slash = logPath.rfind('/');
  const std::string directory = slash == std::string::npos ? std::string("./") : logPath.substr(0, slash + 1);
  // Without a slash, rfind gives npos, and npos + 1 wraps to 0, so the whole path is taken as the
  // name. A log at "logs/app.log" gives the directory "logs/", the base "app" and the pattern
  // "app*.log;app*.har".
  const std::string base(Path_RemoveExtension(std::string_view(logPath).substr(slash + 1)));
  const std::string pattern = base + "*.log;" + base + "*.har";
  // With maxdays at 7 the cutoff lies 7 * 86400 + 1 = 604801 seconds back. The extra second means
  // that even a maxdays of 0 keeps a log created at this very moment.
  workflow::app::ExpiryWalk walk{Time_GetCurrentEncodedGMT() - (static_cast<double>(*days) * 86400 + 1)};
  DirectoryList list;
  DirectoryList_SetMaxDepth(&list, 0);
  DirectoryList_SetWalkFlags(&list, core::walk::kFiles);
  DirectoryList_SetWalkCallback(&list, &walk, workflow::app::ExpireOne);
  DirectoryList_Walk(&list, directory.c_str(), pattern.c_str());
  return true;
}

// ===========================================================================
// Security and crash reports

bool WorkflowApp_SetSecurityEnabled(bool enabled) {
  Authenticate_SetEnabled(enabled);
  return true;
}

bool WorkflowApp_GetSecurityEnabled() { return Authenticate_Enabled(); }

bool WorkflowApp_FillCrashEvent(const char* format, void* event) {
  core::CheckPointer(event);
  App& app = Get();
  if (app.initialized) {
    // Macros are expanded in a scratch copy, so the live table keeps its unexpanded text. Private
    // entries are skipped in both merges, and a macro replaces an event entry with the same key.
    void* copy = Dictionary_Create();
    Dictionary_Merge(copy, app.macros, core::merge_flags::kOverwrite | core::merge_flags::kSkipPrivate);
    String_ExpandDictionary(copy, nullptr, nullptr);
    Dictionary_Merge(event, copy, core::merge_flags::kOverwrite | core::merge_flags::kSkipPrivate);
    Dictionary_Release(&copy);
  }
  return Analytics_FillCrashEvent(format, workflow::app::kAppVersion, event);
}

bool WorkflowApp_SendCrashEvent(const char* format, void* event) {
  core::CheckPointer(format);
  // The result is not looked at: the event is sent even if it could not be filled completely.
  WorkflowApp_FillCrashEvent(format, event);
  return Analytics_SendEvent("CrashDump", event);
}

void WorkflowApp_Crash() { Debug_AbortInt(__FILE__, __LINE__, "Crashing"); }

// ===========================================================================
// Restart, exit code and implode

bool WorkflowApp_SetRestart(bool flag) {
  Get().restart = flag;
  return true;
}
bool WorkflowApp_GetRestart() { return Get().restart; }

bool WorkflowApp_SetRestartElevated(bool flag) {
  Get().restartElevated = flag;
  return true;
}
bool WorkflowApp_GetRestartElevated() { return Get().restartElevated; }

bool WorkflowApp_SetRestartPath(const char* path) {
  core::CheckPointer(path);
  // WorkflowApp_InitMinimal sets this to the program's own file, so a path set before it is
  // overwritten.
  Get().restartPath = path;
  return true;
}
std::string WorkflowApp_GetRestartPath() { return Get().restartPath; }

bool WorkflowApp_SetRestartArguments(const char* text) {
  core::CheckPointer(text);
  Get().restartArguments = text;
  return true;
}
std::string WorkflowApp_GetRestartArguments() { return Get().restartArguments; }

bool WorkflowApp_AppendRestartArguments(const char* text, bool addDashes) {
  core::CheckPointer(text);
  std::string& arguments = Get().restartArguments;
  // The space goes only between arguments: "--a" followed by "b" with dashes gives "--a --b". The
  // text is added without quoting, so a value with spaces must arrive already quoted.
  if (!arguments.empty()) arguments += ' ';
  if (addDashes) arguments += "--";
  arguments += text;
  return true;
}

bool WorkflowApp_SetImplodePath(const char* path) {
  core::CheckPointer(path);
  Get().implodePath = path;
  return true;
}
std::string WorkflowApp_GetImplodePath() { return Get().implodePath; }

bool WorkflowApp_Implode() {
  // Nothing is deleted here; the program's own path is only recorded for
  // WorkflowApp_GetImplodePath. If the file cannot be found, any path set earlier is kept.
  const std::string self = Platform_GetModuleFilename(nullptr);
  if (self.empty() || !Path_Exists(self.c_str())) return false;
  Get().implodePath = self;
  return true;
}

bool WorkflowApp_SetExitCode(int code) {
  // The code is held by the debug module and not by the App, so rebuilding the App does not reset
  // it. OnShutdown writes to the same place, and the last writer wins.
  Debug_SetExitCode(code);
  return true;
}
int WorkflowApp_GetExitCode() { return Debug_ExitCode(); }

bool WorkflowApp_SetPreventSystemShutdown(bool flag) {
  // WorkflowApp_InitMinimal resets this to false, so it has to be set after initialisation.
  Get().preventSystemShutdown = flag;
  return true;
}
bool WorkflowApp_GetPreventSystemShutdown() { return Get().preventSystemShutdown; }
