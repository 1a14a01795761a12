/*
 * Runs the application around its skin windows: it loads the configuration, guards against a
 * second instance, starts the local web server, opens windows and ends once the last one is gone.
 * One App() object holds the state, and repeated calls of SkinApp_Process drive the server, the
 * windows and data from other instances. SkinApp_Init comes first, because it creates the server
 * whose ports SkinApp_LoadConfig sets. A window must be open before the first pass after
 * SkinApp_Start, or that pass ends the app. The content URL, the CEF flag and the overrides are
 * shared between threads under the app's mutex.
 */
#include "skin/skinapp.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>

#include "core/analytics.h"
#include "core/authenticate.h"
#include "core/authenticateflag.h"
#include "core/certstore.h"
#include "core/class.h"
#include "core/cmdline.h"
#include "core/datastore.h"
#include "core/debug.h"
#include "core/dictionary.h"
#include "core/encoding.h"
#include "core/eventqueue.h"
#include "core/expand.h"
#include "core/fileops.h"
#include "core/har.h"
#include "core/interop.h"
#include "core/json.h"
#include "core/log.h"
#include "core/mime.h"
#include "core/notification.h"
#include "core/path.h"
#include "core/platform_process.h"
#include "core/platform_path.h"
#include "core/singleinstance.h"
#include "core/str.h"
#include "core/sysinfo.h"
#include "core/thread.h"
#include "core/time.h"
#include "core/ui/nativeui.h"
#include "core/url.h"
#include "core/yaml.h"
#include "core/jws.h"
#include "skin/l10n.h"
#include "skin/skincontent.h"
#include "skin/skinfile.h"
#include "skin/skinwebserver.h"
#include "skin/skinwindow.h"
#include "workflow/workflowapp.h"

namespace {

// The order counts: SkinApp_StartWebServer compares states with > and <=, so a value below
// kServerRunning reads as still starting. kNone means not initialised, kDone that no window is
// left.
enum State : uint8_t { kNone = 0, kInit = 1, kServerStarting = 2, kServerRunning = 3, kStarted = 4, kDone = 5 };

// How long a waiting SkinApp_StartWebServer keeps pumping before it gives up and shows the error
// box.
constexpr double kWebServerWaitSeconds = 30;

bool OnShutdown(void* user, const char* type, const char* notification, const char* sender, void* info);

// The application's single record. It also receives what other instances send through the
// single-instance guard, and reads translation tables from the skin package for the localisation.
class SkinApp : public core::AppTrack::Observer, public skin::L10NDelegate {
 public:
  // The fields SkinApp_Remove puts back.
  void Reset() {
    if (server) SkinWebServer_Delete(&server);
    // Only the pointer is dropped: the dictionary given to SkinApp_LoadConfig is not released
    // here, so it stays with its owner, who must keep it alive until this point.
    config = nullptr;
    state = kNone;
    localStorage.clear();
    {
      std::lock_guard lock(mutex);
      contentUrl.clear();
      contentUrlSet = false;
      cefEnabled = false;
    }
    for (void*& window : windows) SkinWindow_Release(&window);
    windows.clear();
    windowLayerStarted = false;
    cefNativeFallback = false;
    edgeEnabled = false;
    processing = false;
    singleInstanceCheck = true;
    removeLocalStorage = false;
    shutdownRequested = false;
    configLoaded = nullptr;
    configLoadedUser = nullptr;
    guard.reset();
  }

  // A handed-over command line: delivered on the main thread's next pass.
  void OnData(std::string_view data) override {
    void* document = Dictionary_Create();
    bool loaded = false;
    {
      // The reader has its own scope, so it is gone before the document is walked and released.
      core::JSON json(document);
      loaded = json.Load(data);
    }
    if (!loaded) {
      core::LogError("Handed-over command line is not valid JSON (%zu bytes)", data.size());
    } else {
      // What another start asked for, secrets masked, one argument a line.
      const int count = Dictionary_EnumerateListString(Dictionary_SkipRoot(document), "args", [](const std::string&) {
        return true;
      });
      core::LogDebug("Handed-over command line (%zu bytes, %d arguments)", data.size(), count);
      int index = 0;
      Dictionary_EnumerateListString(Dictionary_SkipRoot(document), "args", [&index](const std::string& argument) {
        core::LogDebug("Handed-over argument %d: %s", index++, Debug_MaskSecrets(argument).c_str());
        return true;
      });
      NotificationCenter_FireAfterDelay("SkinApp", "NewCommandLine", record.GetInstanceId(), 0,
                                        Dictionary_SkipRoot(document));
    }
    Dictionary_Release(&document);
  }

  // Without an attached skin package there is nothing to read. Otherwise the file is streamed
  // through a reader that has no document to fill: the observer puts the values into the table as
  // they are parsed, and no dictionary is built.
  bool Load(const char* path, skin::L10NTable& table) override {
    if (!SkinFile_IsAttached()) return false;
    void* file = SkinFile_Create();
    bool ok = false;
    if (SkinFile_Open(file, path)) {
      Translations observer(table);
      core::JSON reader(nullptr);
      reader.observer = &observer;
      ok = reader.LoadStreamBuffered(SkinFile_GetStreamHandle(file));
    }
    SkinFile_Delete(&file);
    return ok;
  }

  // The app's identity towards the other layers: its id goes out with the notifications, and its
  // address is the key under which close events are queued and later withdrawn.
  core::Trackable record;
  void* server = nullptr;
  void* config = nullptr;
  uint8_t state = kNone;
  std::string localStorage;
  // Owned handles in the order of opening; the front one counts as the main window unless an
  // override is set.
  std::vector<void*> windows;
  // Set once SkinWindow_Init has run, so that SkinApp_Remove takes the window layer down only when
  // it was brought up.
  bool windowLayerStarted = false;
  bool cefNativeFallback = false;
  bool edgeEnabled = false;
  // True while a pass is under way; a SkinApp_Process call made from inside that pass then returns
  // early instead of walking the windows a second time.
  bool processing = false;
  bool singleInstanceCheck = true;
  bool removeLocalStorage = false;
  bool shutdownRequested = false;
  SkinAppConfigLoaded configLoaded = nullptr;
  void* configLoadedUser = nullptr;
  // Holds the single-instance lock and is also the channel for command lines handed over between
  // instances.
  std::unique_ptr<core::AppTrack> guard;

  // Read from other threads (web server, requests).
  std::mutex mutex;
  // Worked out once and then kept, because the fallback address has a random part: computing it
  // again would give the pages a different host.
  std::string contentUrl;
  bool contentUrlSet = false;
  bool cefEnabled = false;
  // An optional without a value means that the real source is used.
  std::optional<std::vector<uint8_t>> dataStoreOverride;
  std::optional<std::string> devServerOverride;
  void* mainWindowOverride = nullptr;

 private:
  class Translations : public core::JSON::Observer {
   public:
    explicit Translations(skin::L10NTable& table) : table_(table) {}
    bool OnValue(core::JSON&, const std::string& path, core::JSON::Type type, const std::string& value,
                 unsigned long, unsigned long, unsigned long, int&) override {
      skin::L10NDelegate::AddTranslation(table_, path, type, value);
      return true;
    }

   private:
    skin::L10NTable& table_;
  };
};

// Created on first use. SkinApp_Remove resets the fields but leaves the object in place, so
// SkinApp_Init can follow again.
SkinApp& App() {
  // Readers on other threads may still ask during exit.
  static SkinApp& app = *new SkinApp;
  return app;
}

void* Config() { return App().config; }

// Looks up a path such as "cef.enabled" or, with byPath false, a plain top-level key. The fallback
// is returned explicitly on a failed lookup rather than through value, which the getter may have
// overwritten.
bool ConfigBool(const char* path, bool fallback, bool byPath = true) {
  void* config = Config();
  bool value = fallback;
  if (!config) return fallback;
  if (byPath ? Dictionary_GetBooleanByPath(config, path, &value) : Dictionary_GetBooleanByKey(config, path, &value))
    return value;
  return fallback;
}

// An empty string stands for each kind of miss: no configuration, no such path or no text there.
// The result is a copy, so later changes to the dictionary do not touch it.
std::string ConfigString(const char* path) {
  const char* text = nullptr;
  void* config = Config();
  if (config && Dictionary_GetStringPtrByPath(config, path, &text) && text) return text;
  return {};
}

bool ConfigHas(const char* path) {
  void* config = Config();
  return config && Dictionary_ContainsPath(config, path);
}

// Reads a skin file as JSON or YAML into a new dictionary; null when it does
// not open (opened false) or does not parse.
void* ReadSkinDocument(const char* path, bool yaml, bool* opened) {
  // The outcomes must stay distinguishable: "not opened" lets SkinApp_LoadConfig try the next file
  // name, while "opened, but null" is a parse error that ends the start. A returned document
  // belongs to the caller.
  void* file = SkinFile_Create();
  *opened = SkinFile_Open(file, path);
  void* document = nullptr;
  if (*opened) {
    document = Dictionary_Create();
    // Both settings come before the reader runs, so that they apply to the keys it adds.
    Dictionary_SetCaseSensitive(document, false);
    Dictionary_SetAllowDuplicates(document, false);
    bool ok;
    if (yaml) {
      core::YAML reader(document);
      ok = reader.LoadStreamBuffered(SkinFile_GetStreamHandle(file));
    } else {
      core::JSON reader(document);
      ok = reader.LoadStreamBuffered(SkinFile_GetStreamHandle(file));
    }
    // The release also clears the handle, and that null is what tells the caller that parsing
    // failed.
    if (!ok) Dictionary_Release(&document);
  }
  SkinFile_Delete(&file);
  return document;
}

// Strips c from both ends: ".app.host." with '.' has its first other character at 1 and its last
// at 8, so 8 characters remain, "app.host". A text made of nothing but c gives an empty string.
std::string Trim(std::string text, char c) {
  const size_t first = text.find_first_not_of(c);
  if (first == std::string::npos) return {};
  return text.substr(first, text.find_last_not_of(c) - first + 1);
}

// The server's own address wins when it has one. Otherwise a host is made up from a random label
// under the configured content domain; CEF's setting comes before Edge's, and "skin" is used when
// neither gives a domain.
std::string ComputeContentUrl() {
  SkinApp& app = App();
  std::string url;
  if (app.server) url = SkinWebServer_GetAddressPath(app.server);
  if (!url.empty()) return url;
  std::string domain;
  bool cef;
  {
    // The flag is copied out so that the mutex is not held during the configuration lookups.
    std::lock_guard lock(app.mutex);
    cef = app.cefEnabled;
  }
  if (cef) {
    domain = Trim(ConfigString("cef.contentDomain"), '.');
  } else if (app.edgeEnabled) {
    domain = Trim(ConfigString("edge.contentDomain"), '.');
  }
  if (domain.empty()) domain = "skin";
  // Base32 turns five bytes into eight characters, so 20 bytes give a label of 32, with no padding
  // and within the 63 characters DNS allows for one label.
  const std::string random = String_Random(20);
  url = "https://" + core::Base32::Encode(reinterpret_cast<const unsigned char*>(random.data()), random.size(),
                                          "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567");
  // Browsers turn host names into lower case, so the address is kept in that form from the start.
  std::transform(url.begin(), url.end(), url.begin(), [](unsigned char c) { return std::tolower(c); });
  return url + "." + domain + "/";
}

// Runs from the event queue. The list is read now and not when the event was posted, so windows
// opened in between are closed too.
bool CloseAll(void*) {
  // A copy: closing may process the list.
  const std::vector<void*> windows = App().windows;
  for (void* window : windows) SkinWindow_Close(window);
  return true;
}

// Queued under the app's record, which lets SkinApp_Remove withdraw a close that has not run yet.
void PostCloseAll() { EventQueue_AddProcess(nullptr, &App().record, CloseAll); }

bool OnShutdown(void*, const char*, const char*, const char*, void* info) {
  // Only a shutdown marked "force" is acted on here; for any other the restart settings and the
  // windows stay as they are.
  if (!info || !Dictionary_GetBooleanByKey(info, "force").value_or(false)) return true;
  // An absent key counts as false, so a forced shutdown also replaces what
  // SkinApp_SetRemoveLocalStorage set earlier.
  App().removeLocalStorage = Dictionary_GetBooleanByKey(info, "removeLocalStorage").value_or(false);
  WorkflowApp_SetRestart(Dictionary_GetBooleanByKey(info, "restart").value_or(false));
  WorkflowApp_SetRestartElevated(Dictionary_GetBooleanByKey(info, "restartElevated").value_or(false));
  const char* text = nullptr;
  if (Dictionary_GetStringPtrByPath(info, "restartPath", &text) && text) WorkflowApp_SetRestartPath(text);
  text = nullptr;
  if (Dictionary_GetStringPtrByPath(info, "restartArguments", &text) && text) WorkflowApp_SetRestartArguments(text);
  if (Dictionary_GetBooleanByKey(info, "selfUpdate").value_or(false)) {
    // The restarted process gets a debug file id of its own: "a" becomes "a.selfupdate", and
    // without an id it is just "selfupdate".
    const std::string id = CommandLine_GetFieldByName(nullptr, "debugfileid").value_or("");
    const std::string arguments =
        "--debugfileid=" + id + (id.empty() ? "" : ".") + "selfupdate --wfselfupdate";
    WorkflowApp_AppendRestartArguments(arguments.c_str(), false);
  }
  PostCloseAll();
  return true;
}

// The data store checked against the store the configuration names; the
// decoded document goes into document. No check configured: true, nothing
// decoded.
bool CheckDataStore(const std::vector<uint8_t>& bytes, void* document, bool* decoded) {
  *decoded = false;
  // A public key named in the configuration is preferred to the certificate store.
  CertStoreInterface* store = nullptr;
  if (ConfigHas("dataStorePublicKey")) {
    store = core::Authenticate::Get()->GetTableCertStore(ConfigString("dataStorePublicKey"));
  } else if (ConfigHas("certificateStores.datastore")) {
    store = WorkflowApp_DataStoreGetCertStore();
  } else {
    return true;
  }
  // A check is configured but its store cannot be had. That is a failure, because true would pass
  // unchecked data off as checked.
  if (!store) return false;
  core::JWSClaims claims;
  // The expiry and not-before claims take part in the decoding, which is why the callers' messages
  // also speak of an expired data store.
  claims.Add(core::JWSClaim::Exp, true);
  claims.Add(core::JWSClaim::Nbf, true);
  bool ok;
  {
    core::JSON json(document);
    ok = JWS_Decode(&json, &claims, store, reinterpret_cast<const char*>(bytes.data()), bytes.size(), true);
  }
  CertStoreInterface_Release(&store);
  *decoded = ok;
  return ok;
}

// The start check and SkinApp_GetDataStore both read through here, so an override reaches both. It
// is copied while the lock is held.
std::vector<uint8_t> ReadDataStore(const char* path) {
  SkinApp& app = App();
  {
    std::lock_guard lock(app.mutex);
    if (app.dataStoreOverride) return *app.dataStoreOverride;
  }
  return core::DataStore::Get(path);
}

// Same user and same executable file: only our own copies count, never a
// program whose path merely contains ours.
bool IsOtherInstance(int pid, const std::string& ownExe) {
  const std::string proc = "/proc/" + std::to_string(pid);
  struct stat info {};
  // The owner of a process's directory in /proc is its effective user. A process that has ended in
  // the meantime fails the stat and is passed over.
  if (stat(proc.c_str(), &info) != 0 || info.st_uid != getuid()) return false;
  char target[4096];
  const ssize_t n = readlink((proc + "/exe").c_str(), target, sizeof target - 1);
  if (n <= 0) return false;
  // readlink writes no terminator, so the text is bounded by the returned length.
  return std::string_view(target, static_cast<size_t>(n)) == ownExe;
}

// The own path is read from the same kind of /proc link as the others, so symbolic links are
// resolved alike on both sides of the comparison.
void KillOtherInstances() {
  char self[4096];
  const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return;
  const std::string ownExe(self, static_cast<size_t>(n));
  const int ownPid = getpid();
  DIR* dir = opendir("/proc");
  if (!dir) return;
  while (dirent* entry = readdir(dir)) {
    char* end = nullptr;
    // Process directories have purely numeric names. For "self" or "12a" the conversion stops
    // before the terminator, *end is not zero and the entry is skipped.
    const long pid = std::strtol(entry->d_name, &end, 10);
    if (!end || *end || pid <= 0 || pid == ownPid) continue;
    if (!IsOtherInstance(static_cast<int>(pid), ownExe)) continue;
    core::LogDebug("Killing process (%d)", static_cast<int>(pid));
    Platform_ProcessForceTerminateById(static_cast<int>(pid), 0);
  }
  closedir(dir);
}

// The style takes the message box flags: 0 is a plain OK box, and 16 (0x10) marks it as an error.
int ShowBox(const char* text, int style) { return NativeWindow_MessageBox(nullptr, text, "Host", style); }

// The start ends here: the log and the terminal get the file's path.
void ReportUnparsedConfig(const char* name, const char* format) {
  const std::string detail = SkinFile_GetPackagePath() + name + ": not valid " + format;
  core::LogError("App config not loaded: %s", detail.c_str());
  Debug_PrintError("Unable to parse app config: " + detail);
}

}  // namespace

// Creates the server but does not start it; that is left to SkinApp_StartWebServer. A repeated
// call replaces the earlier server.
bool SkinApp_Init() {
  SkinApp& app = App();
  app.state = kInit;
  if (app.server) SkinWebServer_Delete(&app.server);
  app.server = SkinWebServer_Create();
  skin::L10N::Get().SetDelegate(&app);
  NotificationCenter_AddObserver("WorkflowApp", "shutdown", &app, OnShutdown);
  return true;
}

// Takes the window layer down first, then cuts the links that lead back to the app (delegate,
// configuration handle, queued events, observer) before Reset drops the data they could reach.
bool SkinApp_Remove() {
  SkinApp& app = App();
  if (app.windowLayerStarted) {
    SkinWindow_Remove();
    app.windowLayerStarted = false;
  }
  skin::L10N::Get().SetDelegate(nullptr);
  Interop_SetConfigHandle(nullptr);
  EventQueue_RemoveInstance(nullptr, &app.record);
  // At exit the notification centre may already be gone, and then there is no observer left to
  // remove.
  if (NotificationCenter_IsInitialized()) NotificationCenter_RemoveObserver("WorkflowApp", "shutdown", &app, OnShutdown);
  app.Reset();
  return true;
}

// The two queries differ only in kDone: once the last window has gone, the app is still
// initialised but no longer running.
bool SkinApp_IsInit() { return App().state != kNone; }
bool SkinApp_IsRunning() { return App().state != kNone && App().state != kDone; }

// The callback is called from within SkinApp_LoadConfig, so it has to be set before that call.
// Null turns it off.
bool SkinApp_SetConfigLoadedCallback(void* user, SkinAppConfigLoaded callback) {
  App().configLoaded = callback;
  App().configLoadedUser = user;
  return true;
}

// False without a server, which is the case before SkinApp_Init and after SkinApp_Remove.
bool SkinApp_WebServerSetListenChangedCallback(void* user,
                                               bool (*callback)(void*, void*, const unsigned char*, int)) {
  return App().server && SkinWebServer_SetListenChangedCallback(App().server, user, callback);
}

bool SkinApp_WebServerSetEnableChildAccess(int8_t depth) {
  return App().server && SkinWebServer_SetEnableChildAccess(App().server, depth);
}

// Keeps the caller's dictionary by pointer, fills in built-in values, reads the skin's own file
// and applies the result. False means the start should not go on: the file did not parse, a
// restart with elevated rights was arranged, or the data store did not pass.
bool SkinApp_LoadConfig(void* config) {
  SkinApp& app = App();
  core::CheckPointer(config);
  app.config = config;
  {
    // A cached address belongs to the previous configuration; the next SkinApp_GetContentUrl works
    // it out afresh.
    std::lock_guard lock(app.mutex);
    app.contentUrl.clear();
    app.contentUrlSet = false;
  }
  // These replace values the caller may have set under the same keys. They come before the
  // callback, so whatever it writes to the configuration has the last word.
  Dictionary_SetBooleanByKey(config, "allowMultipleInstances", false);
  Dictionary_SetStringByKey(config, "name", "Tallowmere Host");
  Dictionary_SetStringByKey(config, "startupWindowConfig", "main.json");
  Interop_SetConfigHandle(config);

  bool opened = false;
  // app.yaml is tried only when app.json does not open. An app.json that opens but does not parse
  // ends the start, so a typing error is not hidden by the other file.
  void* skinConfig = ReadSkinDocument("app.json", false, &opened);
  if (opened && !skinConfig) {
    core::LogError("Unable to %s app config (app.%s)", "parse", "json");
    ReportUnparsedConfig("app.json", "JSON");
    return false;
  }
  if (!opened) {
    skinConfig = ReadSkinDocument("app.yaml", true, &opened);
    if (opened && !skinConfig) {
      core::LogError("Unable to %s app config (app.%s)", "parse", "yaml");
      ReportUnparsedConfig("app.yaml", "YAML");
      return false;
    }
  }
  if (!opened) {
    core::LogWarning("Unable to %s app config", "open");
    // A missing file is no error: the empty document gives the callback something valid to look
    // at.
    skinConfig = Dictionary_Create();
  }
  // The skin's document lives only for the length of this call, so the callback has to carry over
  // the values it wants to keep.
  if (app.configLoaded) app.configLoaded(app.configLoadedUser, Dictionary_SkipRoot(skinConfig));
  Dictionary_Release(&skinConfig);

  // The command line switch can turn CEF on but not off: with "cef.enabled" true its absence
  // changes nothing.
  const bool cef = ConfigBool("cef.enabled", false) || CommandLine_IsFieldSet(nullptr, "cef");
  {
    std::lock_guard lock(app.mutex);
    app.cefEnabled = cef;
  }
  app.cefNativeFallback = ConfigBool("cef.nativeFallback", false);
  app.edgeEnabled = ConfigBool("edge.enabled", true);
  NativeUI_SetTextScaling(ConfigBool("textSizeScaling", true, false));

  // No failure as such: the restart flags are set first, and false then ends this run so that the
  // elevated one can take its place.
  if (ConfigBool("requiresElevated", false) && !Platform_IsElevated()) {
    WorkflowApp_SetRestartElevated(true);
    WorkflowApp_SetRestart(true);
    return false;
  }
  // Only the outcome counts here. The decoded document is thrown away, and SkinApp_GetDataStore
  // decodes again when asked. With no check configured, a data store that is not empty is enough.
  if (ConfigBool("requiresDataStore", false)) {
    void* document = Dictionary_Create();
    bool decoded = false;
    const std::vector<uint8_t> bytes = ReadDataStore(nullptr);
    const bool ok = !bytes.empty() && CheckDataStore(bytes, document, &decoded);
    Dictionary_Release(&document);
    if (!ok) {
      core::LogError("Failed to authenticate datastore (it is either not a JWS or has expired)");
      ShowBox("Failed to authenticate datastore (it is either not a JWS or has expired)", 16);
      return false;
    }
  }
  if (ConfigBool("requiresPhysicalMedia", false)) {
    // Installation media is not a thing on this platform.
    core::LogWarning("Physical media requirement ignored");
  }

  void* webServer = nullptr;
  if (Dictionary_GetDictionaryByPath(config, "webServer", &webServer) && webServer) {
    if (app.server) {
      // Done whenever there is a "webServer" section, even if no "listenPort" list follows, so
      // ports from an earlier load do not linger.
      SkinWebServer_ResetListenPort(app.server);
      void* ports = nullptr;
      if (Dictionary_GetListByKey(webServer, "listenPort", &ports) && ports) {
        void* item = nullptr;
        for (bool more = Dictionary_ItemGetFirst(ports, &item); more; more = Dictionary_ItemGetNext(ports, item, &item)) {
          if (Dictionary_ItemGetType(ports, item) != core::dictionary_kind::kInt64) continue;
          const char* text = nullptr;
          if (Dictionary_ItemGetStringPtr(ports, item, &text) && text)
            SkinWebServer_AddListenPort(app.server, std::atoi(text));
        }
        Dictionary_Release(&ports);
      }
    }
    skin::SkinHandler::SetSkinWebServerConfigHandle(webServer);
    Dictionary_Release(&webServer);
  }
  void* external = nullptr;
  // The section's own handle has been released by now, so this lookup starts again from the top of
  // the configuration.
  if (app.server && Dictionary_GetDictionaryByPath(config, "webServer.externalPaths", &external) && external) {
    SkinWebServer_SetExternallyAccessiblePaths(app.server, external);
    Dictionary_Release(&external);
  }
  return true;
}

bool SkinApp_GetCEFEnabled() {
  std::lock_guard lock(App().mutex);
  return App().cefEnabled;
}

bool SkinApp_GetCEFNativeFallback() { return App().cefNativeFallback; }

// Decides whether this process may go on: true when it gets the lock or when no check is wanted.
// inform is called only when the other instance is left alive; it can use
// SkinApp_SingletonSendData, because the guard exists by then.
bool SkinApp_CheckForSingleInstance(bool (*inform)()) {
  SkinApp& app = App();
  const std::string name = ConfigString("name");
  const bool allowMultiple = ConfigBool("allowMultipleInstances", false, false);
  // Placed before the early return, because windows are needed just as much when several instances
  // are allowed.
  SkinWindow_Init(name.c_str());
  app.windowLayerStarted = true;
  core::NetworkLog::Get().SetCreatorName(name);
  if (!app.singleInstanceCheck || allowMultiple) return true;

  // The getter clears its out-value when the key is missing.
  int32_t seconds = 1;
  if (int32_t configured = 0; Config() && Dictionary_GetInt32ByKey(Config(), "singleInstanceTimeout", &configured))
    seconds = configured;
  // Kept after the first check, so a later one works on the same lock. The lock's name comes from
  // the configured name, so programs with different names do not shut each other out.
  if (!app.guard) {
    app.guard = core::AppTrack::Create(name + "-EXCLUSIVE");
    app.guard->SetObserver(&app);
  }
  // Without a setting this waits 1 * 1000 milliseconds, which gives an instance that is just
  // closing the time to let go.
  if (app.guard->AcquireWithTimeout(seconds * 1000)) return true;
  core::LogInfo("Another instance of this application is open (%s)", name.c_str());
  if (ConfigBool("killOtherInstances", false, false)) {
    core::LogInfo("Killing other open instances of this application");
    KillOtherInstances();
    // Waits once more, since the killed processes may need a moment to disappear and free the
    // lock.
    if (app.guard->AcquireWithTimeout(seconds * 1000)) return true;
    core::LogInfo("Please close all instances of this application and rerun");
    ShowBox("Host_SingleInstance", 0);
    return false;
  }
  core::LogDebug("Locating window of opened instance of this application");
  // The guard knows which process holds the lock. When its window is found the user is taken
  // there; the box appears only when none is.
  if (SkinWindow_Locate(app.guard->GetHolderProcessId())) {
    core::LogInfo("Focus sent to window of opened instance");
  } else {
    core::LogInfo("Please close all instances of this application and rerun");
    ShowBox("Host_SingleInstance", 0);
  }
  if (inform && !inform()) core::LogError("Unable to inform another open instance");
  return false;
}

bool SkinApp_SetAllowMultipleInstances(bool allow) {
  App().singleInstanceCheck = allow;
  return true;
}

// Used by an instance that did not get the lock; the receiving side reads the data in
// SkinApp_ProcessSingleInstance and gets it in OnData. A negative length is refused because the
// cast to size_t would make it huge.
bool SkinApp_SingletonSendData(const void* bytes, int length) {
  SkinApp& app = App();
  if (!app.guard || !bytes || length < 0) return false;
  return app.guard->WriteData(std::string_view(static_cast<const char*>(bytes), static_cast<size_t>(length)));
}

// With wait set, SkinApp_Process is pumped until it has seen the server running; without it the
// call returns at once and later passes notice the change. With no server the state cannot
// advance, so a waiting call uses up the whole time limit.
bool SkinApp_StartWebServer(bool wait) {
  SkinApp& app = App();
  app.state = kServerStarting;
  if (app.server) SkinWebServer_Start(app.server);
  if (!wait) return true;
  const double start = Time_GetCurrent();
  while (SkinApp_Process()) {
    // Any state past kServerStarting ends the wait, including kStarted when SkinApp_Start was
    // called during a pass. Only kDone counts as a failure.
    if (app.state > kServerStarting) return app.state != kDone;
    if (Time_GetCurrent() - start > kWebServerWaitSeconds) break;
    Thread_Wait(1);
  }
  // Skipped when the loop ended because the app reached kDone, which is not a timeout.
  if (app.state <= kServerStarting) {
    core::LogError("Timeout waiting for webserver to start");
    ShowBox("Host_WebServerTimeout", 16);
  }
  return false;
}

bool SkinApp_ProcessWebServer() {
  if (App().server) SkinWebServer_Process(App().server);
  return true;
}

// Ends the server phase, whether or not the server was seen running, and hands over to the window
// phase. Once kDone is reached, SkinApp_Init must run again before this succeeds.
bool SkinApp_Start(const char* version) {
  SkinApp& app = App();
  if (app.state == kDone) return false;
  core::NetworkLog::Get().SetCreatorVersion(version ? version : "");
  app.state = kStarted;
  return true;
}

bool SkinApp_ProcessSingleInstance() {
  if (SkinApp& app = App(); app.guard) app.guard->ReadData();
  return true;
}

// One pass of the main loop; false only before SkinApp_Init and once the app is done. The pass
// that loses the last window still returns true, and the following one returns false.
bool SkinApp_Process() {
  SkinApp& app = App();
  if (app.state == kNone) return false;
  // Comes before the check for a nested call, so that command lines from other instances are read
  // even while an outer pass is busy.
  SkinApp_ProcessSingleInstance();
  if (app.processing) return true;
  app.processing = true;
  SkinApp_ProcessWebServer();
  switch (app.state) {
    case kServerStarting:
      if (app.server && SkinWebServer_IsRunning(app.server)) app.state = kServerRunning;
      break;
    case kServerRunning:
      break;
    case kStarted: {
      for (size_t i = 0; i < app.windows.size(); ++i) {
        // At most one window leaves the list per pass: erasing shifts the entries, so the walk
        // stops and the others get their turn next time. The handle is copied and erased before
        // the release, so nothing called from there finds a released window in the list.
        if (SkinWindow_Process(app.windows[i])) continue;
        void* window = app.windows[i];
        app.windows.erase(app.windows.begin() + static_cast<std::ptrdiff_t>(i));
        SkinWindow_Release(&window);
        break;
      }
      if (app.windows.empty()) {
        app.state = kDone;
      } else if (app.shutdownRequested) {
        // Cleared first, so one request leads to one close. The windows then drop out in later
        // passes, when their own processing returns false.
        app.shutdownRequested = false;
        PostCloseAll();
      }
      break;
    }
    case kDone:
      Analytics_Flush(false);
      // This return bypasses the reset at the end. With the flag left set, the next call would be
      // taken for a nested one and return true, and the main loop would not end.
      app.processing = false;
      return false;
    default:
      // kInit ends up here as well, when the loop runs before the web server or the app is
      // started.
      core::LogDebug("Unknown state in app (%d)", app.state);
      break;
  }
  app.processing = false;
  return true;
}

// Only records the request; SkinApp_Process acts on it in the kStarted state while windows are
// open. False withdraws a request not yet acted on.
bool SkinApp_SetShutdown(bool shutdown) {
  App().shutdownRequested = shutdown;
  return true;
}

bool SkinApp_CloseAllWindows() {
  PostCloseAll();
  return true;
}

// Closes the windows right here instead of through the event queue, so it does not depend on the
// queue still being processed.
bool SkinApp_EmergencyCloseAllWindows() {
  // The list may change under the closes (a window's last reference).
  const std::vector<void*> windows = App().windows;
  for (void* window : windows) SkinWindow_EmergencyClose(window);
  return true;
}

// The file is opened once just to tell a missing file from an unreadable one in the log;
// ReadSkinDocument then opens it again. A type other than JSON or YAML ends in the same message as
// a parse failure. The result is the new window's id, or empty on failure.
std::string SkinApp_OpenWindow(const char* path) {
  core::CheckPointer(path);
  void* file = SkinFile_Create();
  if (!SkinFile_Open(file, path)) {
    SkinFile_Delete(&file);
    core::LogError("Unable to %s window config (%s)", "open", path);
    return {};
  }
  SkinFile_Delete(&file);
  const std::string_view subtype = core::Mime::Find(path).subtype;
  void* document = nullptr;
  bool opened = false;
  if (subtype == "json" || subtype == "x-yaml") document = ReadSkinDocument(path, subtype == "x-yaml", &opened);
  if (!document) {
    core::LogError("Unable to %s window config (%s)", "parse", path);
    return {};
  }
  std::string id = SkinApp_OpenWindowWithConfig(document);
  Dictionary_Release(&document);
  return id;
}

std::string SkinApp_OpenWindowWithConfig(void* config) {
  core::CheckPointer(config);
  void* window = SkinWindow_Create();
  // Listed before its configuration is loaded, so the first window already counts as the main one
  // while it loads. From here on the list owns the handle; SkinApp_Process or Reset releases it.
  App().windows.push_back(window);
  SkinWindow_LoadConfig(window, Dictionary_SkipRoot(config));
  return SkinWindow_GetInstanceId(window);
}

// An override, once set, replaces the rule that the front window is the main one. Without it the
// next window moves up when the front one closes. Null is never the main window.
bool SkinApp_IsMainWindow(void* window) {
  SkinApp& app = App();
  {
    std::lock_guard lock(app.mutex);
    if (app.mainWindowOverride) return window && window == app.mainWindowOverride;
  }
  return window && !app.windows.empty() && app.windows.front() == window;
}

bool SkinApp_IsMainWindow(const char* instanceId) {
  core::CheckPointer(instanceId);
  SkinApp& app = App();
  return !app.windows.empty() && std::string_view(SkinWindow_GetInstanceId(app.windows.front())) == instanceId;
}

// Expands the configured address and adds the window's id to its query, so the page can tell which
// window it runs in.
std::string SkinApp_GetWindowUrl(const char* instanceId, void* config) {
  core::CheckPointer(instanceId);
  const char* url = nullptr;
  if (config) Dictionary_GetStringPtrByKey(config, "url", &url);
  const std::string expanded = SkinApp_ExpandString(url ? url : "");
  std::string joined = URL_JoinQuery(expanded.c_str(), std::string("window=") + instanceId);
  if (!Authenticate_Enabled()) {
    // Expanded with the workflow's keys and not with SkinApp_ExpandKey, which would put the dev
    // server in place of contentUrl. A page loaded from the dev server thus still learns the
    // address of the skin server.
    const std::string server =
        String_Expand("skinserver={urlQueryEncode:{contentUrl}}", nullptr, WorkflowApp_ExpandKey);
    joined = URL_JoinQuery(joined.c_str(), server);
  }
  return joined;
}

const char* SkinApp_GetContentUrl() {
  SkinApp& app = App();
  {
    std::lock_guard lock(app.mutex);
    // Without a configuration nothing is computed or marked as set, so a call made too early does
    // not fix the address for later ones.
    if (app.contentUrlSet || !app.config) return app.contentUrl.c_str();
  }
  // Computed without the lock, because ComputeContentUrl takes the same mutex. Two threads may
  // both get here; the first to store its result wins and the other returns that one, so both see
  // the same random host.
  std::string url = ComputeContentUrl();
  std::lock_guard lock(app.mutex);
  if (!app.contentUrlSet) {
    app.contentUrl = std::move(url);
    app.contentUrlSet = true;
  }
  return app.contentUrl.c_str();
}

bool SkinApp_IsContentUrl(const char* url) {
  if (!url) return false;
  const std::string content = SkinApp_GetContentUrl();
  // Without a content URL every host would compare equal to its empty host.
  return !content.empty() && !URL_ParseHost(content.c_str(), false).empty() &&
         URL_CompareHosts(url, content.c_str());
}

// The override comes first. The command line counts only while authentication is off, and it is
// read once: the static keeps the first answer for the rest of the process.
std::string SkinApp_GetDevServer() {
  SkinApp& app = App();
  {
    std::lock_guard lock(app.mutex);
    if (app.devServerOverride) return *app.devServerOverride;
  }
  static const std::string devServer = [] {
    if (Authenticate_Enabled()) return std::string();
    std::string url = CommandLine_GetFieldByName(nullptr, "devserver").value_or("");
    // One trailing slash is dropped here, and SkinApp_ExpandKey puts it back when it writes the
    // address.
    if (!url.empty() && url.back() == '/') url.pop_back();
    return url;
  }();
  return devServer;
}

bool SkinApp_IsDevServer(const char* url) {
  const std::string dev = SkinApp_GetDevServer();
  return url && !dev.empty() && URL_CompareHosts(dev.c_str(), url);
}

// Steps in for contentUrl only, in any letter case and only with a dev server; the other keys go
// on to the workflow. The slash at the end lets "{contentUrl}main.js" join into a proper path.
bool SkinApp_ExpandKey(void* context, const char* key, const char* args, std::ostream& out) {
  if (key && String_CompareWithoutCase(key, "contentUrl")) {
    const std::string dev = SkinApp_GetDevServer();
    if (!dev.empty()) {
      out << dev;
      if (dev.back() != '/') out << '/';
      return true;
    }
  }
  return WorkflowApp_ExpandKey(context, key, args, out);
}

std::string SkinApp_ExpandString(std::string_view text) {
  return String_Expand(text, &App(), SkinApp_ExpandKey);
}

const char* SkinApp_LocalizeString(const char* key) { return skin::L10N::Get().LocalizeString(key); }
std::string SkinApp_GetLanguage() { return skin::L10N::Get().GetLanguage(); }
bool SkinApp_SetLanguage(const char* language) {
  skin::L10N::Get().SetLanguage(language);
  return true;
}
std::string SkinApp_GetCountry() { return skin::L10N::Get().GetCountry(); }
bool SkinApp_SetCountry(const char* country) {
  skin::L10N::Get().SetCountry(country);
  return true;
}

// The folder comes from expanding the "localStorage" key and is remembered, because
// SkinApp_RemoveLocalStorage erases only what was recorded here. An empty expansion creates
// nothing.
bool SkinApp_CreateLocalStorage() {
  std::ostringstream out;
  SkinApp_ExpandKey(&App(), "localStorage", "", out);
  App().localStorage = out.str();
  if (!App().localStorage.empty()) Path_CreateDirectory(App().localStorage, false);
  return true;
}

bool SkinApp_SetRemoveLocalStorage(bool remove) {
  App().removeLocalStorage = remove;
  return true;
}

bool SkinApp_GetRemoveLocalStorage() { return App().removeLocalStorage; }

bool SkinApp_RemoveLocalStorage() {
  SkinApp& app = App();
  if (!app.removeLocalStorage || app.localStorage.empty()) return false;
  // The debug log may lie inside the folder about to be erased. Logging is switched off while the
  // file moves to the temporary directory, and comes back with the append flag so that the moved
  // log is continued.
  const uint32_t flags = Debug_Flags();
  if (flags & core::debug_flags::kDebug) {
    const std::string log = core::Log().GetFilename();
    if (String_CompareBeginningWithoutCase(log.c_str(), app.localStorage.c_str())) {
      Debug_SetFlags(flags & ~core::debug_flags::kDebug);
      std::string moved = Platform_GetTempDirectory();
      Path_FixSlash(moved, true);
      moved += std::string(Path_ParseFilename(log, false));
      Path_MoveFile(log.c_str(), moved.c_str(), true, 1, nullptr, nullptr, nullptr);
      core::Log().SetFilename(moved.c_str());
      Debug_SetFlags(flags | core::debug_flags::kAppend);
    }
  }
  return Path_EraseDirectory(app.localStorage.c_str(), 1, nullptr);
}

// Without a configured check the bytes are returned as they were read. With one, only content that
// passed is returned, written out again as JSON. Empty means that there was no data or that it
// failed the check.
std::vector<uint8_t> SkinApp_GetDataStore(const char* path) {
  std::vector<uint8_t> bytes = ReadDataStore(path);
  if (bytes.empty()) return {};
  if (!ConfigHas("dataStorePublicKey") && !ConfigHas("certificateStores.datastore")) return bytes;
  void* document = Dictionary_Create();
  bool decoded = false;
  if (!CheckDataStore(bytes, document, &decoded)) {
    Dictionary_Release(&document);
    core::LogError("Failed to authenticate datastore (it is either not a JWS or has expired)");
    return {};
  }
  void* root = Dictionary_SkipRoot(document);
  void* data = nullptr;
  void* item = nullptr;
  // The payload is what stands under "data" when that is an object or a list; otherwise it is the
  // whole document.
  void* container = root;
  bool isList = false;
  if (Dictionary_ItemFindByKey(root, "data", nullptr, &item) && Dictionary_ItemIsContainer(root, item) &&
      Dictionary_ItemGetDictionaryHandle(root, item, &data) && data) {
    container = data;
    isList = Dictionary_ItemGetType(root, item) == core::dictionary_kind::kList;
  } else {
    int kind = 0;
    void* parent = nullptr;
    void* rootItem = nullptr;
    // Whether the root is a list is recorded in the parent's item that holds it, so the question
    // goes to the parent.
    if (Dictionary_GetParent(root, &parent, &rootItem) && parent && rootItem)
      kind = Dictionary_ItemGetType(parent, rootItem);
    isList = kind == core::dictionary_kind::kList;
  }
  std::string text;
  {
    core::JSON writer(container);
    std::vector<unsigned char> buffer(static_cast<size_t>(writer.SaveBufferEstimate()) + 2);
    const int n = writer.SaveBuffer(buffer.data(), static_cast<int>(buffer.size()));
    // A negative result from the writer counts as nothing written, which leaves just the brackets
    // added below.
    text.assign(reinterpret_cast<const char*>(buffer.data()), static_cast<size_t>(std::max(n, 0)));
  }
  if (data) Dictionary_Release(&data);
  Dictionary_Release(&document);
  // The writer gives the content without its outer brackets: a list saved as 1,2 becomes [1,2]
  // here.
  text = (isList ? "[" : "{") + text + (isList ? "]" : "}");
  return std::vector<uint8_t>(text.begin(), text.end());
}

std::string SkinApp_GetDataStore() {
  const std::vector<uint8_t> bytes = SkinApp_GetDataStore(nullptr);
  return core::Base64::Encode(std::span<const unsigned char>(bytes.data(), bytes.size()));
}

bool SkinApp_ParseCreateInstance(std::string_view context, std::string& typeName, std::string& windowId,
                                 std::string& instanceId) {
  return App().server && SkinWebServer_ParseCreateInstance(App().server, context, typeName, windowId, instanceId);
}

const char* SkinApp_GetInstanceId() { return App().record.GetInstanceId(); }

void* SkinApp_GetScriptContext() { return &App().record; }

// An empty url does not become the address but clears the cached one, so the next
// SkinApp_GetContentUrl computes it again.
void skin::internal::SkinApp_SetContentUrl(std::string_view url) {
  SkinApp& app = App();
  std::lock_guard lock(app.mutex);
  app.contentUrl = std::string(url);
  app.contentUrlSet = !url.empty();
}

// Empty bytes remove the override, so an empty data store cannot be simulated this way.
void skin::internal::SkinApp_SetDataStore(std::vector<uint8_t> bytes) {
  SkinApp& app = App();
  std::lock_guard lock(app.mutex);
  if (bytes.empty()) {
    app.dataStoreOverride.reset();
  } else {
    app.dataStoreOverride = std::move(bytes);
  }
}

void skin::internal::SkinApp_SetDevServer(std::string_view url) {
  SkinApp& app = App();
  std::lock_guard lock(app.mutex);
  if (url.empty()) {
    app.devServerOverride.reset();
  } else {
    app.devServerOverride = std::string(url);
  }
}

void skin::internal::SkinApp_SetCEFEnabled(bool enabled) {
  SkinApp& app = App();
  std::lock_guard lock(app.mutex);
  app.cefEnabled = enabled;
}

// Null restores the rule that the front window is the main one.
void skin::internal::SkinApp_SetMainWindow(void* window) {
  SkinApp& app = App();
  std::lock_guard lock(app.mutex);
  app.mainWindowOverride = window;
}

int skin::internal::SkinApp_GetState() { return App().state; }
int skin::internal::SkinApp_GetWindowCount() { return static_cast<int>(App().windows.size()); }
