/*
 * Brings the process up and settles which run it is: a browser engine child, a workflow worker, a
 * self-update, a crash report or the normal program. Host_Init starts the shared services,
 * attaches the skin and loads the configuration; the normal program then checks for a running
 * instance and starts content and the browser host before its window opens. Callbacks registered
 * on the way pass the loaded configuration to the workflow application, keep the contentUrl macro
 * current and put the skin's workflow documents into a web cache. False from Host_Init is not
 * always a failure, since a finished crash report returns it too; FailStart marks the real ones.
 */
#include "host/hostinit.h"

#include <climits>
#include <cstdlib>
#include <cstdint>
#include <limits>
#include <vector>

#include "base/baseinterop.h"
#include "browser/cef/cefwebbrowser.h"
#include "browser/cef/engine/cef.h"
#include "browser/cef/switchpolicy.h"
#include "core/analytics.h"
#include "core/asyncfile.h"
#include "core/asyncsocket.h"
#include "core/authenticate.h"
#include "core/cmdline.h"
#include "core/coreinterop.h"
#include "core/debug.h"
#include "core/developerbuild.h"
#include "core/dictionary.h"
#include "core/elf.h"
#include "core/eventqueue.h"
#include "core/executable.h"
#include "core/fileops.h"
#include "core/interop.h"
#include "core/log.h"
#include "core/meter.h"
#include "core/mime.h"
#include "core/notification.h"
#include "core/path.h"
#include "core/platform_path.h"
#include "core/socket.h"
#include "core/str.h"
#include "core/sysinfo.h"
#include "core/thread.h"
#include "core/ui/nativeui.h"
#include "core/url.h"
#include "core/webcache.h"
#include "core/webget.h"
#include "core/webproxy.h"
#include "core/webserver.h"
#include "host/crashreport.h"
#include "host/handover.h"
#include "host/hostloop.h"
#include "host/linux/hostplatform.h"
#include "host/linux/hosttimer.h"
#include "host/oscheck.h"
#include "host/progressdialog.h"
#include "skin/skinapp.h"
#include "skin/skinfile.h"
#include "skin/skininterop.h"
#include "skin/webbrowser.h"
#include "workflow/workflowapp.h"
#include "workflow/workflowinterop.h"
#include "workflow/workflowmanager.h"
#include "workflow/workflowworker.h"

namespace {

constexpr const char* kLogName = "host.developer.log";
constexpr int kErrorBox = 16;           // OK button, error icon
// The sum of 0x1000 (system modal), 0x30 (warning icon) and 0x04 (Yes/No).
constexpr int kCrashQuestionBox = 0x1034;  // Yes/No, warning icon, system modal
constexpr int kAnswerYes = 6;
// The exit code of a self-update whose workflow could not be added.
constexpr int kSelfUpdateFailed = 1;

// The product version: what the banner and the skin application report.
std::string Version() { return Executable_GetProductVersion().value_or(""); }

// Every kind of console event has the same effect, as the argument is ignored: the skin
// application is asked to shut down.
bool ConsoleControlOverride(int) {
  SkinApp_SetShutdown(true);
  return true;
}

// The arguments after the program path.
std::vector<std::string> OwnArguments() {
  const auto [count, array] = core::Arguments::Get();
  std::vector<std::string> args;
  // Starts at 1 because entry 0 is the program path. Null entries are skipped, so positions in the
  // result need not match those of the source array.
  for (int i = 1; i < count; ++i)
    if (array[i]) args.emplace_back(array[i]);
  return args;
}

void ShowError(const char* text) { NativeWindow_MessageBox(nullptr, text, "Host", kErrorBox); }

// Carries over the switches that the policy allows for a restart, in the order of the command
// line.
void AppendRestartArguments() {
  for (const std::string& argument : OwnArguments()) {
    if (!host::ShouldPassSwitchToChild(CommandLine_GetFieldName(argument), host::ChildType::kRestart)) continue;
    // Quoted when it would not scan back as one argument (a value with
    // blanks), so the restart gets it whole.
    const char* one[] = {argument.c_str()};
    WorkflowApp_AppendRestartArguments(CommandLine_Build(1, one).c_str(), false);
  }
}

// The skin of the path, else the one --skin names. Each path that fails
// is added to failures with its reason.
bool AttachSkin(const std::string& skinPath, std::vector<std::string>* failures) {
  const std::string named = CommandLine_GetFieldByName(nullptr, "skin").value_or("");
  if (SkinFile_Attach(skinPath.c_str())) {
    // The order is fixed: a skin shipped with the program is the program's.
    if (!named.empty())
      core::LogInfo("Switch --skin=%s not used: the skin beside the program comes first (%s)", named.c_str(),
                    skinPath.c_str());
    return true;
  }
  // The reason is taken before the second attach is tried, so that each path keeps its own.
  failures->push_back(skinPath + ": " + SkinFile_GetAttachError());
  if (named.empty()) return false;
  const std::string resolved = Path_FixSlash(Path_Resolve(std::string_view(named)), false);
  if (resolved.empty()) {
    failures->push_back(named + ": missing");
    return false;
  }
  // When --skin names an executable, that file becomes the module path before the attach.
  // UrlSchemes later reads its scheme list through the same path.
  if (!Path_IsDirectory(resolved.c_str()) && Executable_IsValid(resolved.c_str()))
    Executable_SetCurrentModuleAppPath(resolved.c_str());
  if (SkinFile_Attach(resolved.c_str())) return true;
  failures->push_back(resolved + ": " + SkinFile_GetAttachError());
  return false;
}

// A start that ends on a failure of its own ends with a failure code.
void FailStart() {
  // A code already set by the workflow application is kept; only 0 is turned into 1.
  if (WorkflowApp_GetExitCode() == 0) Debug_SetExitCode(1);
}

// All four providers are registered under the skin path as their name. The chain stops at the
// first one that fails, so those after it are not added.
bool RegisterScriptProviders(const std::string& skinPath) {
  const char* name = skinPath.c_str();
  return Interop_Add(name, nullptr, nullptr, CoreInterop_CreateInstance, nullptr, nullptr) &&
         Interop_Add(name, nullptr, nullptr, BaseInterop_CreateInstance, nullptr, nullptr) &&
         Interop_Add(name, nullptr, nullptr, WorkflowInterop_CreateInstance, nullptr, nullptr) &&
         Interop_Add(name, SkinInterop_Init, SkinInterop_Remove, SkinInterop_CreateInstance, nullptr, nullptr);
}

// Sends or deletes the dump the command line names; the run ends here.
void RunCrashReport() {
  const std::string id = CommandLine_GetFieldByName(nullptr, "crashid").value_or("");
  // An empty id must stop here: SendDump and DeleteDump would take it as the last dump of this
  // process, which is not the one the reporter was started for.
  if (id.empty()) {
    core::LogError("Crash report id not specified");
    return;
  }
  // With --crashautosend the dump is sent without a question. Otherwise Yes sends it and any other
  // answer deletes it.
  if (CommandLine_IsFieldSet(nullptr, "crashautosend")) {
    host::CrashReport::SendDump(id.c_str());
  } else if (NativeWindow_MessageBox(nullptr, "Crash_Message", "Crash_Title", kCrashQuestionBox) == kAnswerYes) {
    host::CrashReport::SendDump(id.c_str());
  } else {
    host::CrashReport::DeleteDump(id.c_str());
  }
}

// A URL given through one of the program's schemes goes the way an opened
// URL goes.
void OpenSchemeUrls() {
  const std::vector<std::string> schemes = host::internal::UrlSchemes();
  if (schemes.empty()) return;
  // The scheme is matched on the raw argument, but OpenUrl gets the decoded text. Its control
  // character check therefore sees what an escape stood for: "app:a%0Ab" holds a line feed by then
  // and is refused.
  for (const std::string& argument : OwnArguments())
    if (host::internal::IsSchemeUrl(argument, schemes)) host::OpenUrl(URL_DecodeString(argument));
}

// Children found by key are borrowed, not retained.
bool HasExternalPaths(void* config) {
  void* server = nullptr;
  void* paths = nullptr;
  // The order matters, as the second lookup searches the dictionary the first one found. A null
  // config or a missing level gives false.
  return config && Dictionary_GetDictionaryByKey(config, "webServer", &server) &&
         Dictionary_GetDictionaryByKey(server, "externalPaths", &paths);
}

// Steps 1 and 2: the log and the process's services.
void StartServices(uint32_t extraDebugFlags, bool engineChild) {
  uint32_t flags = Debug_BuildInitFlags(nullptr) | extraDebugFlags;
  // The flags are changed after extraDebugFlags has been joined in, so a sandboxed engine child
  // runs without kDebug even when the caller asked for it.
  if (engineChild && !CommandLine_IsFieldSet(nullptr, "no-sandbox")) {
    flags &= ~core::debug_flags::kDebug;
    flags |= core::debug_flags::kCmdline;
  }
  const std::string version = Version();
  Debug_Init(kLogName, version.c_str(), flags);
  NativeUI_Init();
  Platform_Init();
  Authenticate_Init();
  Thread_Init();
  core::Meter::Init();
  NotificationCenter_Init();
  Interop_Init();
  Socket_Init();
  WebGet_Init();
  EventQueue_Init();
  Thread_SetUnhandledSignal(Host_PlatformMainThreadSignal);
}

}  // namespace

bool Host_Init(const char* skinPathArgument, uint32_t extraDebugFlags) {
  // A non-empty --type marks an engine child; "--type=" without a value counts as absent.
  const bool engineChild = CommandLine_GetFieldByName(nullptr, "type").value_or("") != "";
  StartServices(extraDebugFlags, engineChild);

  const std::string own = Platform_GetModuleFilename(nullptr);
  // A null or empty argument falls back to this module's own file, which is then the first place
  // searched for a skin.
  const std::string skinPath = skinPathArgument && *skinPathArgument ? skinPathArgument : own;
  // No ELF file carries a code signature, so these are always honoured.
  bool forceChromium = false;
  bool developerTools = false;
  if (Path_Exists(own.c_str()) && !Executable_HasCertificate(own.c_str())) {
    // This wins over the configuration: useChromium below is this flag or SkinApp_GetCEFEnabled.
    forceChromium = CommandLine_IsFieldSet(nullptr, "cef");
    // A debugging channel into the browser: developer builds only.
    developerTools = DeveloperBuild_Enabled() && CommandLine_IsFieldSet(nullptr, "devtools");
  }

  // An engine child leaves here, before any skin or configuration is loaded. It passes no native
  // table and no fallback, so WebBrowserInit either starts Chromium or fails.
  if (engineChild) {
    const std::string kind = CommandLine_GetFieldByName(nullptr, "type").value_or("");
    // A renderer gets the crash handler in any case, the other kinds only while no unsent dump is
    // waiting.
    if (kind == "renderer" || !host::CrashReport::HasUnsentDumps()) {
      // The crash report is built from the queued analytics events, so analytics is set up before
      // the handler and then switched off for the child.
      Analytics_Init();
      Analytics_SetEnabled(false);
      host::CrashReport::Init(nullptr, false);
    }
    // A child that cannot become the engine's fails as a child.
    const bool started = WebBrowserInit(true, false, nullptr);
    if (!started) FailStart();
    return started;
  }

  const bool worker = CommandLine_IsFieldSet(nullptr, "wfworker");
  const bool selfUpdate = CommandLine_IsFieldSet(nullptr, "wfselfupdate");
  AsyncFile_Init();
  AsyncSocket_Init();

  SkinFile_Init();
  Host_PlatformCheckForLegacyUpdates();
  Debug_ConsoleControlOverride(ConsoleControlOverride);
  if (worker) {
    // The key comes on standard input before anything connects back.
    if (const int code = WorkflowWorker_TakeKey(nullptr); code != 0) {
      WorkflowApp_SetExitCode(code);
      return false;
    }
  }
  WorkflowApp_InitMinimal(nullptr);
  // This one handle serves the whole start: SkinApp_LoadConfig receives it below, and the later
  // lookups of settings read from it.
  void* config = WorkflowApp_GetConfigHandle();

  host::internal::SetEnvironmentMacros(Executable_GetInfoValue("Environment"));

  WorkflowManager_Init();
  WorkflowManager_SetWillLoadCallback(nullptr, WorkflowManagerWillLoadCallback);
  SkinApp_Init();
  // Has to be registered before SkinApp_LoadConfig runs, or the workflow application would miss
  // the loaded configuration.
  SkinApp_SetConfigLoadedCallback(nullptr, ConfigLoadedCallback);
  SkinApp_WebServerSetListenChangedCallback(nullptr, WebServerListenChangedCallback);
  if (worker) SkinApp_SetAllowMultipleInstances(false);

  AppendRestartArguments();

  if (std::vector<std::string> failures; !AttachSkin(skinPath, &failures)) {
    core::LogError("Failed to load the embedded skin resources");
    std::string detail;
    for (const std::string& failure : failures) {
      core::LogError("Skin not attached: %s", failure.c_str());
      // Joins the reasons into one line, for example "a: x; b: y" for two failed paths. The
      // message box shows just the short text.
      detail += (detail.empty() ? "" : "; ") + failure;
    }
    Debug_PrintError("Unable to load skin: " + detail);
    ShowError("Unable to load skin");
    FailStart();
    AppRemove();
    return false;
  }
  if (!host::CheckOsMinVersion()) {
    core::LogError("This system does not meet the minimum OS version requirements");
    ShowError("Host_UnsupportedOsVersion");
    FailStart();
    AppRemove();
    return false;
  }
  if (!SkinApp_LoadConfig(config)) {
    // A configuration that asks for an elevated run restarts; any other
    // refusal is a failed start.
    if (!WorkflowApp_GetRestart() && !WorkflowApp_GetRestartElevated()) FailStart();
    AppRemove();
    return false;
  }
  // The switch says that an elevated restart has already been tried, so a process still without
  // the rights ends here instead of going on without them.
  if (CommandLine_IsFieldSet(nullptr, "elevated") && !Platform_IsElevated()) {
    core::LogError("Failed to restart this application with elevated privileges");
    ShowError("Host_ElevationFail");
    FailStart();
    AppRemove();
    return false;
  }

  RegisterScriptProviders(skinPath);

  // An empty "--proxy=" sets no override.
  if (const auto proxy = CommandLine_GetFieldByName(nullptr, "proxy"); proxy && !proxy->empty())
    core::ProxyResolver::SetOverride(*proxy);
  if (CommandLine_IsFieldSet(nullptr, "proxy-wpad"))
    core::LogWarning("A proxy auto-configuration URL cannot be set here; the system's configuration is used");

  // Placed ahead of the single-instance check, so a report can be handled while the program is
  // running again, and ahead of the crash handler's Init, which this run does not reach.
  if (CommandLine_IsFieldSet(nullptr, "crashreport")) {
    RunCrashReport();
    return false;
  }

  // Workers and self-updates skip all of this: they have no single-instance check and no browser
  // host.
  if (!worker && !selfUpdate) {
    // Comes before the single-instance check because OpenUrl may add --open to the command line,
    // which PostCommandLineParams hands to the running instance.
    OpenSchemeUrls();
    if (!SkinApp_CheckForSingleInstance(host::PostCommandLineParams)) return false;
    const WebBrowserInterface* nativeTable = nullptr;
    if (!Host_PlatformInit(&nativeTable)) return false;
    const bool useChromium = forceChromium || SkinApp_GetCEFEnabled();
    if (!InitContent(useChromium, HasExternalPaths(config))) return false;
    if (developerTools) host::internal::ShowDeveloperTools(config);
    if (!WebBrowserInit(useChromium, SkinApp_GetCEFNativeFallback(), nativeTable)) {
      // No browser host, no user interface: a failed start.
      FailStart();
      return false;
    }
  }

  // Serves the worker, the self-update and the normal run alike; engine children have made their
  // own call above.
  host::CrashReport::Init(nullptr, false);
  std::string windowId;
  if (const auto& startup = Dictionary_GetStringByKey(config, "startupWindowConfig"))
    windowId = SkinApp_OpenWindow(WorkflowApp_ExpandString(*startup).c_str());

  const std::string version = Version();
  if (worker || selfUpdate) {
    // These runs did not pass through InitContent, so the macro is set here. The self-update below
    // needs it to expand "{contentUrl}".
    WorkflowApp_AddMacro("contentUrl", SkinApp_GetContentUrl());
    if (worker && selfUpdate) {
      core::LogError("Misconfigured self-update process");
      return false;
    }
    if (selfUpdate) {
      host::ProgressDialog::Start("Host", "Host_SelfUpdating");
      core::LogInfo("Applying self-update");
      // Without a configured name the workflow is "{contentUrl}selfupdate.yaml", expanded just
      // below.
      const std::string name =
          Dictionary_GetStringByKey(config, "selfUpdateWorkflow").value_or("selfupdate.yaml");
      // A workflow that cannot be added never runs: the loop would wait for
      // it for ever.
      if (!WorkflowManager_Add(WorkflowApp_ExpandString("{contentUrl}" + name).c_str(), nullptr, nullptr)) {
        // An exit code that is already set says more than the general one, so it is kept.
        if (WorkflowApp_GetExitCode() == 0) WorkflowApp_SetExitCode(kSelfUpdateFailed);
        AppRemove();
        return false;
      }
    }
    return SkinApp_Start(version.c_str());
  }

  SkinApp_CreateLocalStorage();
  void* info = Dictionary_Create();
  // The id is empty when no startup window is configured; the notification goes out all the same.
  Dictionary_SetStringByKey(info, "skinWindow", std::string_view(windowId));
  NotificationCenter_FireAfterDelay("SkinApp", "OpenWindow", SkinApp_GetInstanceId(), 0, info);
  Dictionary_Release(&info);
  return SkinApp_Start(version.c_str());
}

std::string host::internal::EngineFolder() {
  const char* folder = std::getenv(kEngineFolderVariable);
  // An empty variable counts as unset, so the result is not an empty folder name.
  return folder && *folder ? folder : kDefaultEngineFolder;
}

// Tries Chromium when asked to, and the native webview when Chromium is not wanted or when it is
// unusable and a fallback is allowed. Callers without a native table may pass null; the native
// path then logs an error and gives false.
bool WebBrowserInit(bool useChromium, bool nativeFallback, const WebBrowserInterface* nativeTable) {
  auto native = [nativeTable](const char* enginePath) {
    if (!nativeTable) {
      core::LogError("Native webview failed to load");
      return false;
    }
    return WebBrowser_Init(nativeTable, enginePath);
  };
  if (!useChromium) return native("");
  const std::string program = host::internal::EngineFolder() + "/chromium";
  const bool present = Path_Exists(program.c_str());
  // Chromium's version stands for the framework's. An engine child does not
  // ask (a process start per child): its parent already did.
  int version[3] = {0, 0, 0};
  if (present && !CommandLine_IsFieldSet(nullptr, "type") && cef_load_library(program.c_str()))
    for (int i = 0; i < 3; ++i) version[i] = cef_version_info(i);
  // A major version of 0 means that none was read, as in an engine child, and is not a reason to
  // refuse. If the minimum were 120, then 119 would be refused while 0 and 120 would pass.
  const bool refused = version[0] != 0 && version[0] < browser::cef::kMinimumEngineMajor;
  const WebBrowserInterface* chromium = refused ? nullptr : browser::cef::GetInterface();
  if (chromium && present) return WebBrowser_Init(chromium, program.c_str());
  if (nativeFallback) return native(program.c_str());
  // Also reached when the program file is missing; the found version then prints as 0.0.0.
  core::LogError("Wrong CEF version (%d.%d.%d / %d.%d.%d)", version[0], version[1], version[2],
                 browser::cef::kMinimumEngineMajor, 0, 0);
  return false;
}

bool InitContent(bool useChromium, bool hasExternalPaths) {
  // External paths need the web server even under Chromium.
  if (!useChromium || hasExternalPaths) {
    // Set before the server starts, so that it never answers under another level. Chromium with
    // external paths gets the content level, the native webview gets access to all.
    skin::SkinHandler::access_level_ = useChromium ? skin::kSkinContentAccessContent : skin::kSkinContentAccessAll;
    // The contentUrl macro is not set on this path; WebServerListenChangedCallback does that.
    return SkinApp_StartWebServer(true);
  }
  // The Chromium host answers skin content in process.
  WorkflowApp_AddMacro("contentUrl", SkinApp_GetContentUrl());
  return true;
}

bool ConfigLoadedCallback(void*, void* config) {
  WorkflowApp_LoadConfigFromDictionary(config);
  return true;
}

bool WebServerListenChangedCallback(void*, void*, const unsigned char*, int) {
  WorkflowApp_AddMacro("contentUrl", SkinApp_GetContentUrl());
  return true;
}

// Puts a skin document into the "workflow" cache under its URL before the workflow manager loads
// it. True means that the entry is filled or being filled by someone else; false means that
// nothing was supplied here.
bool WorkflowManagerWillLoadCallback(const char* url, void*) {
  const char* contentUrl = SkinApp_GetContentUrl();
  // Without a content URL nothing is the skin's.
  if (!url || !contentUrl || !*contentUrl || !String_CompareBeginning(url, contentUrl)) return false;
  host::WorkflowSkinHandler handler;
  void* file = nullptr;
  if (!handler.GetResponse(url, nullptr, false, &file)) {
    // A failed response can still have opened a file, and this function owns it, so it is deleted
    // on every way out.
    if (file) SkinFile_Delete(&file);
    return false;
  }
  std::string body;
  // A successful response without a file leaves the body empty and is cached like that.
  if (file) {
    const int64_t size = SkinFile_GetFilesize(file);
    if (size > INT32_MAX) {
      SkinFile_Delete(&file);
      return false;
    }
    // The size merely reserves room, and a negative one reserves none. The length of the body
    // comes from what the loop reads.
    body.reserve(static_cast<size_t>(size > 0 ? size : 0));
    char buffer[16384];
    int32_t count = 0;
    while (SkinFile_Read(file, buffer, sizeof buffer, &count)) body.append(buffer, static_cast<size_t>(count));
    SkinFile_Delete(&file);
  }
  core::WebCacheStore* store = core::WebCacheStore::Get("workflow");
  if (!store) return false;
  auto [wait, item] = store->WaitOne(url);
  // Being filled elsewhere: the run waits for that filler.
  if (wait) return true;
  // A document added again is read again: the package may have changed.
  if (item && item->IsCommitted()) item = store->Refill(url);
  if (!item) return false;
  // Header() ends each line with CR LF; the extra pair adds the blank line that closes an HTTP
  // header block.
  item->WriteHeaders(handler.Header() + "\r\n");
  // The header block has no cache directives: the entry stays for the run.
  item->SetMaxAge(std::numeric_limits<int64_t>::max());
  item->Write(reinterpret_cast<const uint8_t*>(body.data()), body.size());
  // Comes last, so that the entry is not marked complete before its headers, age and body are in.
  item->Commit(url);
  return true;
}

namespace host {

// No client request stands behind this load, so each header reads as absent.
std::string WorkflowSkinHandler::GetRequestHeader(const char*) { return {}; }

bool WorkflowSkinHandler::SetResponse(const char* path, int code, int64_t, int64_t length) {
  const core::Mime& mime = core::Mime::Find(path ? path : "");
  const char* reason = WebServer_TranslateResponseCode(code);
  // Assigns header_ afresh, so it has to run before SetResponseHeader, whose lines are appended to
  // it. With code 200 and length 12 the block starts "HTTP/1.1 200" and has "Content-Length: 12".
  header_ = String_Print("HTTP/1.1 %d %s\r\nContent-Length: %lld\r\nContent-type: %s/%s\r\n", code,
                         reason ? reason : "", static_cast<long long>(length), mime.type, mime.subtype);
  // Codes from 400 up count as failure: 304 gives true, 404 gives false.
  return code < 400;
}

void WorkflowSkinHandler::SetResponseHeader(const char* name, const std::string& value) {
  const std::string_view n = name ? name : "";
  // Cache directives are left out because the entry has to stay for the whole run, whatever the
  // skin's server would tell a browser.
  if (n == "Pragma" || n == "Cache-Control" || n == "Expires") return;
  header_ += String_Print("%s: %s\r\n", std::string(n).c_str(), value.c_str());
}

void WorkflowSkinHandler::MoveDataStore(std::vector<uint8_t>&&) {}

namespace internal {

void ShowDeveloperTools(void* config) {
  bool shown = false;
  // Only the presence of the key counts: a configuration that says false keeps it, and the value
  // read is not used.
  if (!Dictionary_GetBooleanByKey(config, "showDeveloperTools", &shown))
    Dictionary_SetBooleanByKey(config, "showDeveloperTools", true);
}

void SetEnvironmentMacros(const std::optional<std::string>& environment) {
  if (!environment) return;
  WorkflowApp_AddMacro("BuildEnv", environment->c_str());
  const char* e = environment->c_str();
  // Production names leave StageEnv empty while BuildEnv keeps the text as given. "Prod" gives
  // BuildEnv "Prod" and StageEnv ""; "staging" gives "staging" for both.
  const bool production = String_CompareWithoutCase(e, "production") || String_CompareWithoutCase(e, "prod") ||
                          String_CompareWithoutCase(e, "live");
  WorkflowApp_AddMacro("StageEnv", production ? "" : e);
}

std::vector<std::string> UrlSchemes() {
  std::vector<std::string> schemes;
  void* info = Dictionary_Create();
  const std::string path = Executable_GetCurrentModuleAppPath();
  void* types = nullptr;
  // An empty path, a file without the information or a missing type list each lead to an empty
  // result, not an error.
  if (!path.empty() && ELFFile_GetInfoDictionary(path.c_str(), info) &&
      Dictionary_GetListByKey(info, "CFBundleURLTypes", &types)) {
    void* entry = nullptr;
    // Ends at the first index that yields no dictionary. An entry without a scheme list is passed
    // over.
    for (int i = 0; Dictionary_GetDictionaryByIndex(types, i, &entry); ++i) {
      void* list = nullptr;
      if (Dictionary_GetListByKey(entry, "CFBundleURLSchemes", &list)) {
        void* item = nullptr;
        for (bool more = Dictionary_ItemGetFirst(list, &item); more; more = Dictionary_ItemGetNext(list, item, &item))
          if (const auto& scheme = Dictionary_ItemGetString(list, item); scheme && !scheme->empty())
            schemes.push_back(*scheme);
      }
    }
  }
  // The lists and entries found above are borrowed from info, so this is the one release; the
  // scheme texts were copied into the vector before it.
  Dictionary_Release(&info);
  return schemes;
}

bool IsSchemeUrl(const std::string& argument, const std::vector<std::string>& schemes) {
  // The text before the first colon is the scheme, compared without case. With the scheme "app",
  // "App:x" matches; "x" and ":x" do not, nor does "--skin=c:y", whose text before the colon is
  // "--skin=c".
  const size_t colon = argument.find(':');
  if (colon == std::string::npos || colon == 0) return false;
  const std::string scheme = argument.substr(0, colon);
  for (const std::string& s : schemes)
    if (String_CompareWithoutCase(scheme.c_str(), s.c_str())) return true;
  return false;
}

}  // namespace internal

}  // namespace host
