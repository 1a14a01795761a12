/*
 * Carries out tasks that change state outliving them: analytics values, certificate stores, loaded
 * libraries, URL redirects and shortcuts. Start reads the arguments, ends the task with an error
 * when a required one is absent, and mostly finishes the work in the same call. Two types go on
 * later with the handler as user pointer: CertStoreLoad in OnDocument once its document has
 * arrived, InteropLoad in OnPass and OnChecked while a library file is authenticated. InteropLoad
 * opens the file before the check and keeps the descriptor until the load, so its observer, check
 * and descriptor must be torn down in order.
 */
#include "workflow/configtasks.h"

// Must come before pcre2.h, which uses it to map the generic PCRE2 names to the 8-bit library.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <fcntl.h>
#include <pcre2.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "core/analytics.h"
#include "core/authenticate.h"
#include "core/certstore.h"
#include "core/certstorejwks.h"
#include "core/certstorethumbprint.h"
#include "core/dictionary.h"
#include "core/executable.h"
#include "core/hash.h"
#include "core/interop.h"
#include "core/notification.h"
#include "core/platform_path.h"
#include "core/shell.h"
#include "core/str.h"
#include "core/webget.h"
#include "workflow/defaulttasks.h"
#include "workflow/task.h"
#include "workflow/taskargs.h"
#include "workflow/taskhandler.h"
#include "workflow/taskmacro.h"
#include "workflow/taskrequest.h"
#include "workflow/workflow.h"
#include "workflow/workflowapp.h"

namespace {

using workflow::handler::HandlerHead;
using workflow::handler::MissingArgument;
using workflow::handler::Record;
namespace kind = core::dictionary_kind;

// The item's text, or nothing for containers and items without one.
std::optional<std::string> ItemText(void* container, void* item) {
  // Containers are ruled out first, so callers can skip nested arguments by testing for nullopt.
  if (Dictionary_ItemIsContainer(container, item)) return std::nullopt;
  const char* text = nullptr;
  int length = 0;
  if (!Dictionary_ItemGetBufferPtr(container, item, &text, &length) || !text || length < 0) return std::nullopt;
  // Built from the stored length, so a zero byte inside the text does not cut it short.
  return std::string(text, static_cast<size_t>(length));
}

std::string SpecialDesktop() { return Platform_GetSpecialPath(core::special_path::kUserDesktop); }

// ---------------------------------------------------------------------------
// Analytics

struct Analytics : HandlerHead {
  static constexpr uint32_t kClassId = kAnalyticsTaskClassId;

  static void Start(Analytics& h, void*) {
    TaskStruct* task = h.task;
    Workflow* workflow = Task_GetWorkflowHandle(task);
    // Without "global" and without a workflow there is no target: the arguments are still checked,
    // but nothing is stored and the task completes normally.
    void* target = Task_GetBooleanArgument(task, "global", false)
                       ? Analytics_GetGlobalDictionaryHandle()
                       : (workflow ? Workflow_GetAnalyticsDictionaryHandle(workflow) : nullptr);
    void* arguments = Task_GetDictionaryHandle(task);
    bool any = false;
    const char* key = nullptr;
    void* value = nullptr;
    // The single key/value form and "keyValuePairs" are independent. A task may give both, and the
    // pairs are merged second, so they win for a key named in both.
    if (Dictionary_GetStringPtrByKey(arguments, "key", &key) &&
        Dictionary_ItemFindByKey(arguments, "value", nullptr, &value)) {
      any = true;
      // The value's kind and text as written: no macro expansion.
      const char* text = nullptr;
      int length = 0;
      // An item without readable text is stored with its own kind and empty text rather than being
      // skipped.
      if (!Dictionary_ItemGetBufferPtr(arguments, value, &text, &length) || !text || length < 0) length = 0;
      if (target)
        Dictionary_AppendParsed(target, key, std::string_view(key).size(), Dictionary_ItemGetType(arguments, value),
                                std::string_view(text ? text : "", static_cast<size_t>(length)), nullptr);
    }
    void* pairs = nullptr;
    if (Dictionary_GetDictionaryByKey(arguments, "keyValuePairs", &pairs)) {
      any = true;
      // Works on a copy, because the expansion rewrites the dictionary in place and the task's own
      // arguments should keep their macros.
      void* copy = Dictionary_Create();
      Dictionary_Merge(copy, pairs, core::merge_flags::kOverwrite);
      Task_ExpandDictionary(task, copy);
      if (target) Dictionary_Merge(target, copy, core::merge_flags::kOverwrite);
      Dictionary_Release(&copy);
    }
    // Tracks whether arguments were given, not whether anything was stored, so a missing target is
    // not reported as a missing argument.
    if (!any) {
      MissingArgument(task, "key/keyValuePairs argument not defined");
      return;
    }
    Task_Complete(task, nullptr);
  }
};

// ---------------------------------------------------------------------------
// CertStoreLoad

struct CertStoreLoad : HandlerHead {
  static constexpr uint32_t kClassId = kCertStoreLoadTaskClassId;
  std::string name;

  // Returns false only when the task has no workflow, and so no table to add to; the caller turns
  // that into a load error.
  static bool Add(TaskStruct* task, const std::string& name, CertStoreInterface* store) {
    Workflow* workflow = Task_GetWorkflowHandle(task);
    if (!workflow) return false;
    // A name already in the table keeps its old store.
    CertStoreTable_Add(Workflow_GetCertStoreTableHandle(workflow), name.c_str(), false, store);
    return true;
  }

  static bool OnDocument(TaskStruct* task, void* user, void* document, int error, int) {
    CertStoreLoad& h = workflow::handler::Check<CertStoreLoad>(user);
    // A failed request ends the task here without adding an error of its own.
    if (error != 0) return Task_Complete(task, nullptr);
    void* root = Dictionary_SkipRoot(document);
    void* keys = nullptr;
    // The document's shape picks the store type: a "keys" list means a JWKS document, anything
    // else is tried as a thumbprint dictionary.
    if (Dictionary_GetListByKey(root, "keys", &keys)) {
      Task_Log(task, "Add JWKS certificate store (%s)", h.name.c_str());
      void* store = CertStoreJWKS_Create();
      CertStoreJWKS_SetJWKSHandle(store, root);
      CertStoreInterface* handle = CertStoreJWKS_GetInterfaceHandle(store);
      if (!Add(task, h.name, handle)) Task_AddError(task, "CertStore_Error_Load");
      // The interface handle and the store are separate references taken above. Both are released
      // whether or not Add succeeded, or the store would leak.
      CertStoreInterface_Release(&handle);
      CertStoreJWKS_Release(&store);
    } else {
      Task_Log(task, "Add thumbprint certificate store (%s)", h.name.c_str());
      core::CertStoreThumbprint* store = CertStoreThumbprint_Create();
      CertStoreThumbprint_SetLogCallback(store, task, Task_LogSink);
      // Adding happens only after the dictionary was accepted, so a rejected document leaves the
      // table unchanged. Either failure ends in the same error.
      bool loaded = CertStoreThumbprint_TrustDictionary(store, root);
      if (loaded) {
        CertStoreInterface* handle = CertStoreThumbprint_GetInterfaceHandle(store);
        loaded = Add(task, h.name, handle);
        CertStoreInterface_Release(&handle);
      }
      if (!loaded) Task_AddError(task, "CertStore_Error_Load");
      // The callback holds a bare task pointer. It is cleared before the release because a store
      // kept by the table can outlive the task.
      CertStoreThumbprint_SetLogCallback(store, nullptr, nullptr);
      CertStoreThumbprint_Release(&store);
    }
    return Task_Complete(task, nullptr);
  }

  static void Start(CertStoreLoad& h, void*) {
    TaskStruct* task = h.task;
    if (!Task_HasArgument(task, "url")) return MissingArgument(task, "\"url\" argument not defined");
    if (!Task_HasArgument(task, "name")) return MissingArgument(task, "\"name\" argument not defined");
    const char* url = nullptr;
    // Fetches the unexpanded text; the macros are expanded only when the request is made.
    if (!Task_GetArgumentPtr(task, "url", &url)) {
      Task_Log(task, "url argument is invalid");
      Task_AddError(task, kTaskErrorInvalidArg);
      Task_Complete(task, nullptr);
      return;
    }
    // Stored on the handler before the request starts, since OnDocument reads it after Start's
    // locals are gone.
    h.name = Task_GetStringArgument(task, "name").value_or("");
    Task_RequestAuto(task, Task_ExpandString(task, url).c_str(), &h, OnDocument);
  }
};

// ---------------------------------------------------------------------------
// InteropLoad and InteropUnload

void FireInterop(void* sender, const char* notification, bool successful, const std::string& name,
                 const std::string& path) {
  // The info dictionary is owned here and released after the notification has fired. The sender is
  // the handler's instance id, so observers can tell tasks apart.
  void* info = Dictionary_Create();
  Dictionary_SetBooleanByKey(info, "successful", successful);
  Dictionary_SetStringByKey(info, "name", name.c_str());
  Dictionary_SetStringByKey(info, "path", path.c_str());
  NotificationCenter_Fire("Interop", notification, Class_ConvertToInstanceId(sender), info);
  Dictionary_Release(&info);
}

void FireTaskHandlers(TaskStruct* task, const char* notification, const std::string& name) {
  Workflow* workflow = Task_GetWorkflowHandle(task);
  // The notification is sent in the workflow's name, so a task without one has no sender and
  // nothing is fired.
  if (!workflow) return;
  void* info = Dictionary_Create();
  Dictionary_SetStringByKey(info, "interop", name.c_str());
  Dictionary_SetBooleanByKey(info, "canRemote", false);
  NotificationCenter_Fire("Workflow", notification, Class_ConvertToInstanceId(workflow), info);
  Dictionary_Release(&info);
}

// The library's "name" and "path" arguments into h; false, the task ended,
// when either is missing.
template <typename H>
bool ReadNameAndPath(H& h) {
  // Both arguments are read before h is written, so a failed call leaves the handler's name and
  // path as they were.
  const std::optional<std::string> name = Task_GetStringArgument(h.task, "name");
  if (!name) {
    MissingArgument(h.task, "\"name\" argument not defined");
    return false;
  }
  const std::optional<std::string> path = Task_GetStringArgument(h.task, "path");
  if (!path) {
    MissingArgument(h.task, "\"path\" argument not defined");
    return false;
  }
  h.name = *name;
  h.path = *path;
  return true;
}

struct InteropLoad : HandlerHead {
  static constexpr uint32_t kClassId = kInteropLoadTaskClassId;
  std::string name, path;
  void* authenticate = nullptr;
  int descriptor = -1;  // the file that is checked, and then loaded
  // True while OnPass is registered as a process observer; StopPolling relies on it to make
  // repeated calls harmless.
  bool polling = false;

  static void Created(InteropLoad& h) { Task_SetDefaultCertStore(h.task, "null"); }

  static void StopPolling(InteropLoad& h) {
    if (h.polling) NotificationCenter_RemoveProcessObserver(workflow::handler::Sender(h.task), &h, OnPass);
    h.polling = false;
  }

  static void CloseDescriptor(InteropLoad& h) {
    if (h.descriptor >= 0) ::close(h.descriptor);
    h.descriptor = -1;
  }

  // The observer goes first, so no further pass reaches the check being deleted. The descriptor
  // goes last, because the check's source path refers to it.
  static void StopObserving(InteropLoad& h) {
    StopPolling(h);
    if (h.authenticate) AuthenticateAsync_Delete(&h.authenticate);
    CloseDescriptor(h);
  }

  // Descriptor 7 gives "/proc/self/fd/7", which Linux resolves to the open file even if the name
  // on disk now points elsewhere. The path is valid only while the descriptor is open.
  std::string LoadPath() const {
    return descriptor >= 0 ? "/proc/self/fd/" + std::to_string(descriptor) : path;
  }

  // Hands the task's remaining arguments to the library as options. The three keys that describe
  // the task itself are left out, whatever their letter case.
  static void PassOptions(InteropLoad& h, InteropLibrary* library) {
    void* arguments = Task_GetDictionaryHandle(h.task);
    void* item = nullptr;
    for (bool more = Dictionary_ItemGetFirst(arguments, &item); more;
         more = Dictionary_ItemGetNext(arguments, item, &item)) {
      const char* key = nullptr;
      if (!Dictionary_ItemGetKeyPtr(arguments, item, &key) || !key) continue;
      const core::CaseStringView k(key);
      if (k == core::CaseStringView("name") || k == core::CaseStringView("type") || k == core::CaseStringView("path"))
        continue;
      const std::optional<std::string> text = ItemText(arguments, item);
      if (!text) continue;
      // The library's name is the prefix: name "abc" with the key "mode" becomes the option
      // "abc.mode".
      const std::string option = h.name + "." + key;
      // A local, non-const string, because the option call takes a writable buffer.
      std::string value = Task_ExpandString(h.task, *text);
      Interop_SetLibraryOption(library, option.c_str(), value.data());
    }
  }

  // Receives the verdict of the authentication, from within AuthenticateAsync_Process when OnPass
  // drives it.
  static void OnChecked(void* user, void*, bool trusted) {
    InteropLoad& h = workflow::handler::Check<InteropLoad>(user);
    TaskStruct* task = h.task;
    StopPolling(h);
    // The task may have ended while the check was running; then nothing is loaded and no
    // notification is fired.
    if (Task_IsCompleted(task)) return;
    bool loaded = false;
    if (trusted) {
      // The descriptor that was checked is the file that is loaded.
      InteropLibrary* library = Interop_LoadLibraryAs(h.LoadPath().c_str(), h.path.c_str());
      loaded = library != nullptr;
      if (library)
        PassOptions(h, library);
      else
        Task_AddError(task, "Interop_Error_Load");
    } else {
      Task_AddError(task, "Interop_Error_Authenticate");
    }
    // Must follow the load, which reads the file through this descriptor.
    CloseDescriptor(h);
    // Notifications come before the completion, because completing may drop the handler whose name
    // and path they use.
    FireInterop(&h, "Load", loaded, h.name, h.path);
    FireTaskHandlers(task, "RegisterTaskHandlers", h.name);
    Task_Complete(task, nullptr);
  }

  static bool OnPass(void* user, const char*, const char*, const char*, void*) {
    InteropLoad& h = workflow::handler::Check<InteropLoad>(user);
    // A pass can still arrive after the task has ended or the check has been deleted; it then only
    // unregisters itself.
    if (Task_IsCompleted(h.task) || !h.authenticate) {
      StopPolling(h);
      return true;
    }
    // The completion may complete the task, which may drop this handler.
    void* hold = &h;
    // This extra reference keeps h valid until AuthenticateAsync_Process has returned; it is
    // released through a separate pointer.
    Class_AddRef(hold);
    AuthenticateAsync_Process(h.authenticate);
    Class_Release(&hold);
    return true;
  }

  static void Start(InteropLoad& h, void*) {
    TaskStruct* task = h.task;
    if (!ReadNameAndPath(h)) return;
    // A "store" argument selects the task's own certificate store list; otherwise the
    // application's store for interop libraries is used.
    CertStoreInterface* store = Task_HasArgument(task, "store")
                                    ? CertStoreList_GetInterfaceHandle(Task_GetCertStoreListHandle(task))
                                    : WorkflowApp_InteropGetCertStore();
    // Read for the log line only: an unreadable version shows as empty and does not stop the load.
    const std::string version = Executable_GetFileVersion(h.path.c_str()).value_or("");
    Task_Log(task, "Loading interop library (%s) (v%s)", h.path.c_str(), version.c_str());
    CloseDescriptor(h);
    // Opened before the source path is set below, since LoadPath depends on the descriptor.
    // O_CLOEXEC keeps it out of programs this process starts.
    h.descriptor = ::open(h.path.c_str(), O_RDONLY | O_CLOEXEC);
    if (h.authenticate) AuthenticateAsync_Delete(&h.authenticate);
    h.authenticate = AuthenticateAsync_Create();
    AuthenticateAsync_SetSourcePath(h.authenticate, h.LoadPath().c_str());
    AuthenticateAsync_SetCertStoreHandle(h.authenticate, store);
    // The reference obtained above is given back once the check has been handed the store.
    if (store) CertStoreInterface_Release(&store);
    AuthenticateAsync_SetCompleteCallback(h.authenticate, &h, OnChecked);
    NotificationCenter_AddProcessObserver(workflow::handler::Sender(task), &h, OnPass);
    // Observer and flag are in place before the check starts, so a completion during the start
    // already finds polling to stop.
    h.polling = true;
    AuthenticateAsync_Start(h.authenticate);
  }
};

struct InteropUnload : HandlerHead {
  static constexpr uint32_t kClassId = kInteropUnloadTaskClassId;
  std::string name, path;

  static void Start(InteropUnload& h, void*) {
    TaskStruct* task = h.task;
    if (!ReadNameAndPath(h)) return;
    // Fired before the library is freed, so observers can drop their handlers while its code is
    // still loaded.
    FireTaskHandlers(task, "UnregisterTaskHandlers", h.name);
    // Unloaded once none of its instances is left.
    const bool freed = Interop_FreeLibraryByName(h.path.c_str());
    if (!freed) Task_AddError(task, "Interop_Error_Unload");
    // Sent for a failed unload too, with "successful" false, so observers hear of both outcomes.
    FireInterop(&h, "Unload", freed, h.name, h.path);
    Task_Complete(task, nullptr);
  }
};

// ---------------------------------------------------------------------------
// URLRedirect and URLRedirectMacro

struct URLRedirect : HandlerHead {
  static constexpr uint32_t kClassId = kURLRedirectTaskClassId;

  static void Start(URLRedirect& h, void*) {
    TaskStruct* task = h.task;
    void* arguments = Task_GetDictionaryHandle(task);
    void* item = nullptr;
    // Looks up the item itself rather than its text, because "beginsWith" may be a single string
    // or a list.
    if (!Dictionary_ItemFindByKey(arguments, "beginsWith", nullptr, &item))
      return MissingArgument(task, "beginsWith argument not defined");
    // As written: no macro expansion.
    std::vector<std::string> entries;
    void* list = nullptr;
    if (Dictionary_ItemGetType(arguments, item) == kind::kString) {
      if (auto text = ItemText(arguments, item)) entries.push_back(*text);
    } else if (Dictionary_GetListByKey(arguments, "beginsWith", &list)) {
      void* entry = nullptr;
      // List entries that are not strings are passed over without an error.
      for (bool more = Dictionary_ItemGetFirst(list, &entry); more; more = Dictionary_ItemGetNext(list, entry, &entry))
        if (Dictionary_ItemGetType(list, entry) == kind::kString)
          if (auto text = ItemText(list, entry)) entries.push_back(*text);
    }
    const char* append = nullptr;
    const char* replace = nullptr;
    const bool appends = Task_GetArgumentPtr(task, "append", &append);
    // "append" wins when both are given; "replace" is then not even read.
    const bool replaces = !appends && Task_GetArgumentPtr(task, "replace", &replace);
    int added = 0;
    for (const std::string& entry : entries) {
      if (!appends && !replaces) break;
      // The name is derived from the entry's hash, so the same prefix yields the same redirect
      // name in any task.
      const std::string name =
          "URLRedirectTask_" + Hash_QuickString(&kSHA1Interface, entry.data(), entry.size());
      const std::string replacement = URLRedirect_Replacement(appends ? append : replace, appends);
      // Stops at the first redirect refused. Those added before it stay, and the task gets an
      // error only if none was added.
      if (!WebGet_RedirectAdd(name, 0, true, URLRedirect_Pattern(entry), replacement, PCRE2_CASELESS, 0)) break;
      ++added;
    }
    // Also covers a "beginsWith" that held no usable text, not just a missing "append" or
    // "replace".
    if (added == 0) {
      Task_Log(task, "append/replace argument invalid or not defined");
      Task_AddError(task, kTaskErrorInvalidArg);
    }
    Task_Complete(task, nullptr);
  }
};

struct URLRedirectMacro : HandlerHead {
  static constexpr uint32_t kClassId = kURLRedirectMacroTaskClassId;

  // The user pointer is the task here, not the handler, since only macro expansion and logging
  // need it. An item without text defines an empty macro.
  static bool AddMacro(void* user, const char* key, void* container, void* item) {
    TaskStruct* task = static_cast<TaskStruct*>(user);
    const std::string value = Task_ExpandString(task, ItemText(container, item).value_or(""));
    WebGet_RedirectAddMacro(key, value);
    Task_Log(task, "Adding url redirect macro %s = %s", key, value.c_str());
    return true;
  }

  static void Start(URLRedirectMacro& h, void*) {
    TaskStruct* task = h.task;
    if (!Task_HasKeyValuePairs(task)) return MissingArgument(task, "keyValuePairs/key argument not defined");
    Task_EnumerateKeyValuePairs(task, task, AddMacro);
    Task_Complete(task, nullptr);
  }
};

// ---------------------------------------------------------------------------
// ShortcutCreate and ShortcutDelete

struct ShortcutCreate : HandlerHead {
  static constexpr uint32_t kClassId = kShortcutCreateTaskClassId;

  static void Start(ShortcutCreate& h, void*) {
    TaskStruct* task = h.task;
    const std::optional<std::string> path = Task_GetStringArgument(task, "path");
    if (!path) return MissingArgument(task, "\"path\" argument not defined");
    const std::optional<std::string> name = Task_GetStringArgument(task, "name");
    if (!name) return MissingArgument(task, "\"name\" argument not defined");
    // May be given as several strings, unlike the other arguments; absent, it becomes an empty
    // command line.
    const std::string arguments = Task_GetMultiStringArgument(task, "arguments").value_or("");
    const std::string location = Task_GetStringArgument(task, "location").value_or(SpecialDesktop());
    double iconIndex = 0;
    // The result is ignored on purpose of the default: an absent index leaves 0. The later cast
    // drops fractions, so 2.9 becomes 2.
    Task_GetNumberArgument(task, "iconIndex", &iconIndex);
    const std::string iconLocation = Task_GetStringArgument(task, "iconLocation").value_or("");
    const bool runAsAdmin = Task_GetBooleanArgument(task, "runAsAdmin", false);
    Task_Log(task, "Creating shortcut - %s - %s%s", name->c_str(), location.c_str(), runAsAdmin ? " (admin)" : "");
    if (!Platform_CreateShortcut(path->c_str(), arguments.c_str(), static_cast<int>(iconIndex), location.c_str(),
                                 name->c_str(), iconLocation.c_str(), runAsAdmin ? 1 : 0))
      Task_AddError(task, "Shortcut_Error_Create");
    Task_Complete(task, nullptr);
  }
};

struct ShortcutDelete : HandlerHead {
  static constexpr uint32_t kClassId = kShortcutDeleteTaskClassId;

  static void Start(ShortcutDelete& h, void*) {
    TaskStruct* task = h.task;
    const std::optional<std::string> name = Task_GetStringArgument(task, "name");
    if (!name) return MissingArgument(task, "\"name\" argument not defined");
    // Falls back to the desktop as ShortcutCreate does, so a shortcut made without "location" is
    // found again by name alone.
    const std::string location = Task_GetStringArgument(task, "location").value_or(SpecialDesktop());
    Task_Log(task, "Deleting shortcut - %s - %s", name->c_str(), location.c_str());
    if (!Platform_RemoveShortcut(location.c_str(), name->c_str())) Task_AddError(task, "Shortcut_Error_Delete");
    Task_Complete(task, nullptr);
  }
};

}  // namespace

std::string URLRedirect_Pattern(std::string_view beginsWith) {
  std::string pattern = "^(";
  for (const char c : beginsWith) {
    if (std::string_view(" #$()*+./?[\\^{|").find(c) != std::string_view::npos) pattern += '\\';
    pattern += c;
  }
  return pattern + ".*)";
}

// Appending starts with group 1, the whole address, and adds the text; replacing uses the text
// alone. The braces in "${1}" keep a digit at the start of the text from being read as part of the
// group number.
std::string URLRedirect_Replacement(std::string_view text, bool append) {
  std::string replacement = append ? "${1}" : "";
  for (const char c : text) {
    // PCRE2 reads "$$" as a literal dollar sign, so appending "?a=$5" gives "${1}?a=$$5" and the
    // text cannot refer to a group.
    if (c == '$') replacement += '$';
    replacement += c;
  }
  return replacement;
}

// These records tie the type names to their handlers. The structs are local to this unit, so the
// records are how the rest of the program reaches them.
const ITask kAnalyticsTaskType = Record<Analytics>("Analytics");
const ITask kCertStoreLoadTaskType = Record<CertStoreLoad>("CertStoreLoad");
const ITask kInteropLoadTaskType = Record<InteropLoad>("InteropLoad");
const ITask kInteropUnloadTaskType = Record<InteropUnload>("InteropUnload");
const ITask kURLRedirectTaskType = Record<URLRedirect>("URLRedirect");
const ITask kURLRedirectMacroTaskType = Record<URLRedirectMacro>("URLRedirectMacro");
const ITask kShortcutCreateTaskType = Record<ShortcutCreate>("ShortcutCreate");
const ITask kShortcutDeleteTaskType = Record<ShortcutDelete>("ShortcutDelete");
