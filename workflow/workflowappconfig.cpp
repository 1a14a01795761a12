// The application configuration: its defaults, applying a merged
// configuration to the engine and the web layer, reading values by dotted
// path, and handing later changes to the interop libraries.

#include <charconv>
#include <cstdint>
#include <string>

#include "core/analytics.h"
#include "core/authenticate.h"
#include "core/certstore.h"
#include "core/class.h"
#include "core/credentials.h"
#include "core/dictionary.h"
#include "core/interop.h"
#include "core/json.h"
#include "core/log.h"
#include "core/notification.h"
#include "core/path.h"
#include "core/socket.h"
#include "core/str.h"
#include "core/strw.h"
#include "core/webcache.h"
#include "core/webget.h"
#include "core/webpool.h"
#include "workflow/workflowapp_internal.h"

namespace workflow::app {
namespace {

namespace kind = core::dictionary_kind;

// Keeps the configuration in one tracked dictionary that starts with defaults, takes merged
// settings on top and is then read back to set up macros, stores, caches and the web layer. A
// changed value travels from the dictionary's callback to OnValueChanged, which fires a
// notification under the dictionary's instance id, and from there, while ObserveConfig has the
// observer registered, to OnOptionChanged and the interop libraries. PutConfigDefaults has to run
// first, and the observer has to be removed before ReleaseConfig, because its registration depends
// on that same instance id.
const char* ConfigSender(App& app) { return Class_ConvertToInstanceId(app.config); }

// Gives nothing for a null dictionary, a missing path or a value of another kind, so a number
// written as text, such as "12", counts as absent and the caller keeps its current setting.
std::optional<int64_t> IntAt(void* dictionary, const char* path) {
  void* container = nullptr;
  void* item = nullptr;
  if (!dictionary || !Dictionary_ItemFindByPath(dictionary, path, &container, &item)) return std::nullopt;
  if (!IsNumberKind(Dictionary_ItemGetType(container, item))) return std::nullopt;
  int64_t value = 0;
  if (!Dictionary_ItemGetInt64(container, item, &value)) return std::nullopt;
  return value;
}

// An empty text is returned as present, not as missing; callers for which empty means unset check
// for that themselves.
std::optional<std::string> TextAt(void* dictionary, const char* path) {
  void* container = nullptr;
  void* item = nullptr;
  if (!dictionary || !Dictionary_ItemFindByPath(dictionary, path, &container, &item)) return std::nullopt;
  return ItemText(container, item);
}

// The kind must match exactly, which lets a caller try the same path first as a dictionary and
// then as a list. Callers use the handle while the parent lives and do not release it.
void* ChildAt(void* dictionary, const char* path, int wanted) {
  void* container = nullptr;
  void* item = nullptr;
  if (!dictionary || !Dictionary_ItemFindByPath(dictionary, path, &container, &item)) return nullptr;
  if (Dictionary_ItemGetType(container, item) != wanted) return nullptr;
  void* child = nullptr;
  Dictionary_ItemGetDictionaryHandle(container, item, &child);
  return child;
}

// Told at the root for a change anywhere below, with the changed value's
// path (the item is the root's entry that holds it).
bool OnValueChanged(void*, void*, void* user, const char* path, const char*, int) {
  App& app = FromUser(user);
  void* container = nullptr;
  void* item = nullptr;
  if (!path || !Dictionary_ItemFindByPath(app.config, path, &container, &item)) return true;
  const auto text = ItemText(container, item);
  // A path that now leads to a container, or to nothing at all, is not announced.
  if (!text) return true;
  void* info = Dictionary_Create();
  Dictionary_SetStringByKey(info, "key", path ? path : "");
  Dictionary_SetStringByKey(info, "value", std::string_view(*text));
  NotificationCenter_Fire("Config", "OptionChanged", ConfigSender(app), info);
  Dictionary_Release(&info);
  if (app.verboseConfig) {
    // Escaping keeps a value with line breaks or control characters on one log line; the
    // notification above carries the unescaped text.
    std::string escaped;
    core::JsonEscapeAppend(escaped, *text);
    core::LogDebug("Config Changed - ['%s' = '%s']", path ? path : "", escaped.c_str());
  }
  return true;
}

bool OnOptionChanged(void* user, const char*, const char*, const char*, void* info) {
  // Called only for its check of the user pointer.
  FromUser(user);
  const auto& key = Dictionary_GetStringByKey(info, "key");
  const auto& value = Dictionary_GetStringByKey(info, "value");
  if (!key || !value) return true;
  Interop_DispatchSetOption(key->c_str(), const_cast<char*>(value->c_str()));
  return true;
}

// The members of a list of store names, in order.
void AddNamedStores(void* list, void* names) {
  void* item = nullptr;
  for (bool more = Dictionary_ItemGetFirst(names, &item); more; more = Dictionary_ItemGetNext(names, item, &item)) {
    const auto& name = Dictionary_ItemGetString(names, item);
    if (!name || Dictionary_ItemIsContainer(names, item)) continue;
    // The reference obtained here is released as soon as the store has been put into the list.
    CertStoreInterface* store = core::Authenticate::Get()->GetTableCertStore(*name);
    CertStoreList_Add(list, store);
    CertStoreInterface_Release(&store);
  }
}

// Creates the named cache only for a positive minimum age. With the default
// alias.webGetCacheMinAge of 60, "alias" gets a store with minimum age 60; with 0 or no number the
// field is left as it is, including a store set by an earlier load.
void ApplyCache(App& app, const char* name, core::WebCacheStore*& field) {
  const std::string minAge = std::string(name) + ".webGetCacheMinAge";
  const std::string maxSize = std::string(name) + ".webGetCacheMaxSize";
  const auto age = IntAt(app.config, minAge.c_str());
  if (!age || *age <= 0) return;
  field = core::WebCacheStore::Add(name);
  field->SetMinAge(*age);
  // Capped before the narrowing cast: 5000000000 becomes 4294967295, where the cast alone would
  // wrap it to 705032704. Without a positive size the store keeps its own limit.
  if (const auto size = IntAt(app.config, maxSize.c_str()); size && *size > 0)
    field->SetMaxSize(static_cast<uint32_t>(std::min<int64_t>(*size, UINT32_MAX)));
}

// A 32-bit weight widened to 64 bits, as readers of these weights expect,
// in the shortest text that reads back as that double.
void PutWeight(void* config, const char* path, float weight) {
  // Sets the number first so that the item exists, then replaces its text. For 0.8f the widened
  // value is not 0.8, and the text becomes 0.800000011920929.
  Dictionary_SetFloatByPath(config, path, static_cast<double>(weight));
  void* container = nullptr;
  void* item = nullptr;
  if (Dictionary_ItemFindByPath(config, path, &container, &item))
  {
    char text[32];
    // to_chars writes no terminator, so the length comes from the returned end pointer. The
    // shortest form of a double needs at most 24 characters, which fits the buffer.
    const auto end = std::to_chars(text, text + sizeof(text), static_cast<double>(weight)).ptr;
    Dictionary_ItemSetBuffer(container, item, std::string_view(text, static_cast<size_t>(end - text)));
  }
}

}  // namespace

// Expects no configuration to be held yet, since the handle in app is overwritten without a
// release. Texts with macros in braces are stored unexpanded.
void PutConfigDefaults(App& app) {
  void* c = app.config = Dictionary_Create();
  // Set before the first key goes in, so "Storage.Requests" and "storage.requests" name the same
  // entry from the start.
  Dictionary_SetCaseSensitive(c, false);
  // Undone by Class_UntrackInstance in ReleaseConfig.
  Class_TrackInstance(c);
  Dictionary_SetStringByPath(c, "localStorage", "{userAppData}Tallowmere{pathSlash}");
  Dictionary_SetStringByPath(c, "credentialStorage", "{localStorage}");
  Dictionary_SetBooleanByPath(c, "requiresElevated", false);
  Dictionary_SetIntByPath(c, "alias.limitSize", 0);
  Dictionary_SetIntByPath(c, "catalog.limitSize", 0);
  Dictionary_SetIntByPath(c, "metafile.limitSize", 0);
  Dictionary_SetIntByPath(c, "storage.requests", 12);
  Dictionary_SetStringByPath(c, "storage.deltaFormat",
                             "delta/{targetInfoHash}/{sourceInfoHash}/{targetDigest}.vemradelta");
  Dictionary_SetStringByPath(c, "storage.pieceFormat",
                             "pieces/{subString:0,2,{targetDigest}}/{targetDigest}.vemrapiece");
  Dictionary_SetStringByPath(c, "storage.partialExtension", ".vemrapartial");
  Dictionary_SetIntByPath(c, "storage.fileCompletes", 10);
  // Beside the local storage: the install directory is not writable.
  Dictionary_SetStringByPath(c, "storage.lockDirectory", "{localStorage}_lock{pathSlash}");
  Dictionary_SetIntByPath(c, "storage.deltaCacheSize", 0x2000000);
  Dictionary_SetBooleanByPath(c, "storage.skipTimestamp", false);
  Dictionary_SetBooleanByPath(c, "storage.skipAttributes", false);
  Dictionary_SetBooleanByPath(c, "storage.selfUpdate", false);
  // The three weights add up to 1 (0.8 + 0.12 + 0.08).
  PutWeight(c, "repository.copyWeight", 0.8f);
  PutWeight(c, "repository.applyWeight", 0.12f);
  PutWeight(c, "repository.cleanWeight", 0.08f);
  Dictionary_SetStringByPath(c, "tls1.versionMin", "1.0");
  Dictionary_SetIntByPath(c, "alias.webGetCacheMinAge", 60);
  Dictionary_SetIntByPath(c, "catalog.webGetCacheMinAge", 60);
  Dictionary_SetIntByPath(c, "metafile.webGetCacheMinAge", 60);
  Dictionary_SetIntByPath(c, "workflow.webGetCacheMinAge", 60);
  Dictionary_SetIntByPath(c, "webGetPool.maxHosts", 5);
  Dictionary_SetIntByPath(c, "webGetPool.maxHostConnections", 6);
  // Installed last, so filling in the defaults announces nothing. The dictionary keeps the address
  // of app from here until ReleaseConfig clears the callback.
  Dictionary_SetItemValueChangeCallback(c, &app, OnValueChanged);
}

void ObserveConfig(App& app, bool observe) {
  // The flag makes repeated calls harmless: the observer is registered at most once and removed
  // only if it was registered.
  if (!app.config || observe == app.configObserved) return;
  app.configObserved = observe;
  if (observe) {
    NotificationCenter_AddInstanceObserver("Config", "OptionChanged", ConfigSender(app), &app, OnOptionChanged);
  } else {
    NotificationCenter_RemoveInstanceObserver("Config", "OptionChanged", ConfigSender(app), &app, OnOptionChanged);
  }
}

void ReleaseConfig(App& app) {
  if (!app.config) return;
  // The callback goes first, so nothing that happens to the dictionary during its release can call
  // back into app.
  Dictionary_SetItemValueChangeCallback(app.config, nullptr, nullptr);
  Class_UntrackInstance(app.config);
  Dictionary_Release(&app.config);
}

}  // namespace workflow::app

using workflow::app::App;
using workflow::app::Get;

// May be called repeatedly. Each call applies the whole merged configuration again, not just the
// values passed in, and settings the caller leaves out keep their earlier values. Single entries
// of the wrong kind are skipped without failing the load; only an uninitialised application
// returns false.
bool WorkflowApp_LoadConfigFromDictionary(void* dictionary) {
  core::CheckHandle(dictionary, kDictionaryClassId);
  App& app = Get();
  if (!app.initialized) return false;
  void* c = app.config;
  namespace kind = core::dictionary_kind;

  // The merge's own changes are announced but not handed to the libraries.
  workflow::app::ObserveConfig(app, false);
  // The caller's values win: storage.requests starts as 12, becomes 20 if the caller passes 20,
  // and stays 12 if the caller does not mention it.
  Dictionary_Merge(c, dictionary, core::merge_flags::kOverwrite);
  workflow::app::ObserveConfig(app, true);

  if (void* macros = workflow::app::ChildAt(c, "macros", kind::kDictionary)) {
    void* item = nullptr;
    for (bool more = Dictionary_ItemGetFirst(macros, &item); more;
         more = Dictionary_ItemGetNext(macros, item, &item)) {
      const auto& key = Dictionary_ItemGetKey(macros, item);
      const auto value = workflow::app::ItemText(macros, item);
      if (!key || !value) continue;
      // Only the part after the last dot names the macro: "a.b.name" defines "name", and a key
      // without a dot is used whole.
      const size_t dot = key->rfind('.');
      const std::string name = dot == std::string::npos ? *key : key->substr(dot + 1);
      WorkflowApp_AddMacro(name.c_str(), StringUtf8_DecodeString(value->c_str()).c_str());
    }
  }

  std::string localStorage;
  if (auto text = workflow::app::TextAt(c, "localStorage"); text && !text->empty())
    localStorage = Path_FixSlash(WorkflowApp_ExpandString(*text), true);
  // Set even when the path is empty, so a value from an earlier load does not linger. It precedes
  // the expansion of credentialStorage, whose default text is "{localStorage}".
  WorkflowApp_AddMacro("#localStorage", localStorage.c_str());

  if (auto text = workflow::app::TextAt(c, "credentialStorage"))
    Platform_SetCredentialStorage(WorkflowApp_ExpandString(*text).c_str());

  Analytics_LoadConfigFromDictionary(c);

  // Unlike localStorage, this text is not expanded here; the macro's value still contains the
  // braces of "{localStorage}_lock{pathSlash}".
  std::string lockDirectory;
  if (auto text = workflow::app::TextAt(c, "storage.lockDirectory"); text && !text->empty())
    lockDirectory = Path_FixSlash(std::string_view(*text), true);
  WorkflowApp_AddMacro("#lockDirectory", lockDirectory.c_str());

  if (void* stores = workflow::app::ChildAt(c, "keyStores", kind::kDictionary)) {
    void* item = nullptr;
    for (bool more = Dictionary_ItemGetFirst(stores, &item); more;
         more = Dictionary_ItemGetNext(stores, item, &item)) {
      const auto& name = Dictionary_ItemGetKey(stores, item);
      if (!name) continue;
      if (auto key = Dictionary_GetListStringByKey(stores, name->c_str()))
        WorkflowApp_KeyStoreAdd(name->c_str(), key->c_str());
    }
  }

  if (void* stores = workflow::app::ChildAt(c, "thumbprintStores", kind::kDictionary)) {
    void* item = nullptr;
    for (bool more = Dictionary_ItemGetFirst(stores, &item); more;
         more = Dictionary_ItemGetNext(stores, item, &item)) {
      const auto& name = Dictionary_ItemGetKey(stores, item);
      void* child = nullptr;
      // Only entries that are dictionaries themselves describe a store; others are passed over.
      if (!name || Dictionary_ItemGetType(stores, item) != kind::kDictionary ||
          !Dictionary_ItemGetDictionaryHandle(stores, item, &child))
        continue;
      WorkflowApp_CertStoreAdd(name->c_str(), false, child);
    }
  }

  // Comes after the stores above have been added, so the lists here can name a store defined by
  // the same configuration. A list that is absent leaves the corresponding setting untouched.
  if (void* stores = workflow::app::ChildAt(c, "certificateStores", kind::kDictionary)) {
    if (void* names = workflow::app::ChildAt(stores, "app", kind::kList)) {
      void* list = core::Authenticate::Get()->GetAppCertStoreList();
      // Emptied first, so a repeated load replaces the members instead of adding them again. An
      // empty "app" list therefore leaves no members.
      CertStoreList_Reset(list);
      workflow::app::AddNamedStores(list, names);
      CertStoreList_Release(&list);
    }
    if (void* names = workflow::app::ChildAt(stores, "interop", kind::kList)) WorkflowApp_InteropSetCertStores(names);
    if (void* names = workflow::app::ChildAt(stores, "webGet", kind::kList)) WorkflowApp_WebGetSetCertStores(names);
    if (void* names = workflow::app::ChildAt(stores, "dataStore", kind::kList))
      WorkflowApp_DataStoreSetCertStores(names);
  }

  if (auto agent = workflow::app::TextAt(c, "webGet.userAgent")) WebGet_SetUserAgent(WorkflowApp_ExpandString(*agent));
  if (void* macros = workflow::app::ChildAt(c, "webGet.macros", kind::kDictionary))
    WebGet_RedirectAddMacrosFromDictionary(macros);
  // From the caller's dictionary, so that each call adds its rules once.
  if (void* redirect = workflow::app::ChildAt(dictionary, "webGet.redirect", kind::kDictionary))
    WebGet_RedirectAddFromDictionary(redirect);
  else if (void* rules = workflow::app::ChildAt(dictionary, "webGet.redirect", kind::kList))
    WebGet_RedirectAddFromDictionary(rules);

  if (auto hosts = workflow::app::IntAt(c, "webGetPool.maxHosts"))
    core::WebPool::Get().SetMaxHosts(static_cast<int>(*hosts));
  if (auto connections = workflow::app::IntAt(c, "webGetPool.maxHostConnections"))
    core::WebPool::Get().SetMaxConnectionsPerHost(static_cast<int>(*connections));

  if (auto version = workflow::app::TextAt(c, "tls1.versionMin")) {
    const int translated = TLS1_VersionTranslate(version->c_str());
    // A version text that does not translate to a positive number leaves the current minimum in
    // force.
    if (translated > 0) TLS_VersionSetMin(translated);
  }

  workflow::app::ApplyCache(app, "alias", app.aliasCache);
  workflow::app::ApplyCache(app, "catalog", app.catalogCache);
  workflow::app::ApplyCache(app, "metafile", app.metafileCache);
  // Unlike the three caches above, this one is created whatever the settings say, and a minimum
  // age of 0 is applied instead of meaning no cache.
  app.workflowCache = core::WebCacheStore::Add("workflow");
  if (auto age = workflow::app::IntAt(c, "workflow.webGetCacheMinAge"); age && *age >= 0)
    app.workflowCache->SetMinAge(*age);
  if (auto size = workflow::app::IntAt(c, "workflow.webGetCacheMaxSize"); size && *size > 0)
    app.workflowCache->SetMaxSize(static_cast<uint32_t>(std::min<int64_t>(*size, UINT32_MAX)));

  void* container = nullptr;
  void* item = nullptr;
  // Only a real boolean counts. A text such as "true" or a number leaves the flag as it was, so
  // once set it stays set until a configuration holds an explicit false.
  if (Dictionary_ItemFindByPath(c, "workflow.allowUnsecureWorkflows", &container, &item) &&
      Dictionary_ItemGetType(container, item) == kind::kBoolean) {
    bool allow = false;
    Dictionary_ItemGetBoolean(container, item, &allow);
    app.allowUnsecureWorkflows = allow;
  }
  return true;
}

// Hands out the application's own handle without adding a reference; null before initialisation.
void* WorkflowApp_GetConfigHandle() { return Get().initialized ? Get().config : nullptr; }

std::string WorkflowApp_GetConfig(const char* path, const char* defaultValue) {
  core::CheckPointer(path);
  App& app = Get();
  // Before initialisation the result is empty even if the caller gave a defaultValue.
  if (!app.initialized) return std::string();
  void* container = nullptr;
  void* item = nullptr;
  if (!Dictionary_ItemFindByPath(app.config, path, &container, &item))
    return defaultValue ? std::string(defaultValue) : std::string();
  if (Dictionary_ItemGetType(container, item) == core::dictionary_kind::kDictionary) {
    void* child = nullptr;
    Dictionary_ItemGetDictionaryHandle(container, item, &child);
    return Dictionary_ConvertToString(child, '=', ',');
  }
  const auto text = workflow::app::ItemText(container, item);
  // A container other than a dictionary, such as a list, has no text and reads as empty;
  // defaultValue applies only to a path that is not found.
  return text ? StringUtf8_DecodeString(text->c_str()) : std::string();
}

bool WorkflowApp_GetConfigBoolean(const char* path) {
  // A missing path and a text that does not decode as a boolean both read as false, so the caller
  // cannot tell them from an explicit false.
  return String_DecodeBoolean(WorkflowApp_GetConfig(path, nullptr)).value_or(false);
}

// False until a loaded configuration turns it on.
bool WorkflowApp_GetAllowUnsecureWorkflows() { return Get().allowUnsecureWorkflows; }
