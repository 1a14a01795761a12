/*
 * Runs a task's single pending web request and decides how the documents a task reads are
 * authenticated. Start only prepares the request and registers OnPass, which on later process
 * notifications launches the load, waits out retries and finally delivers the result. During an
 * attempt the loader calls OnBuild to apply the task's arguments and OnError to choose between
 * retrying and giving up. Destroy ends a request, whether delivered, replaced or dropped with its
 * task. Requests and Task_DecodeJSON take their signing store from the same certificate store
 * list, built once per task.
 */
#include "workflow/taskrequest.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>

#include "core/authenticate.h"
#include "core/certstore.h"
#include "core/class.h"
#include "core/dictionary.h"
#include "core/documentloader.h"
#include "core/jws.h"
#include "core/json.h"
#include "core/notification.h"
#include "core/str.h"
#include "core/time.h"
#include "core/url.h"
#include "core/webcache.h"
#include "core/webget.h"
#include "core/webrequest.h"
#include "workflow/task_internal.h"
#include "workflow/taskargs.h"
#include "workflow/taskmacro.h"
#include "workflow/workflow.h"
#include "workflow/workflowapp.h"

// Created by Start and freed by Destroy. Its address is the user pointer of the loader's build and
// error callbacks and of the process observer, so the record must stay where it was allocated.
struct TaskRequest {
  uint32_t class_word = kTaskRequestClassWord;
  TaskStruct* task = nullptr;  // not owned: the task owns the request
  core::AsyncHTTPStruct loader;
  CertStoreInterface* store = nullptr;  // one reference
  core::WebCacheStore* cache = nullptr;
  // A negative limit means retrying without end.
  int16_t retry_limit = kTaskRequestRetryLimit;
  std::string url;
  void* user = nullptr;
  TaskRequestCallback callback = nullptr;
  // Zero until the first failure, so the first pass may load at once.
  double next_attempt = 0;
  bool observing = false;
};

namespace {

namespace kind = core::dictionary_kind;

const char* Sender(TaskStruct* task) { return Class_ConvertToInstanceId(task); }

// The callbacks receive an untyped pointer; the class word catches one that is not a live request
// before its fields are used.
TaskRequest& Check(void* request) {
  core::CheckPointer(request);
  auto* r = static_cast<TaskRequest*>(request);
  core::Assert(r->class_word == kTaskRequestClassWord, "class_word == kTaskRequestClassWord",
               "Class mismatch (TaskRequest)");
  return *r;
}

// ---------------------------------------------------------------------------
// Certificate stores

// The named store of the process-wide table, else of the workflow's; null
// when neither holds it.
CertStoreInterface* FindStore(TaskStruct* task, const std::string& name) {
  // The process-wide table goes first, so a workflow store of the same name does not replace it.
  if (CertStoreInterface* store = CertStoreTable_GetInterfaceHandle(core::Authenticate::Get()->GetTable(), name.c_str()))
    return store;
  if (Workflow* workflow = Task_GetWorkflowHandle(task))
    return CertStoreTable_GetInterfaceHandle(Workflow_GetCertStoreTableHandle(workflow), name.c_str());
  return nullptr;
}

// Fills the list; the stores added, each with a reference, go to members.
void FillList(TaskStruct* task, const char* argument, const char* defaultName, void* list,
              std::vector<CertStoreInterface*>& members) {
  CertStoreList_Reset(list);
  std::vector<std::string> names;
  // A list is sent to the enumeration below even if it can be read as text, so its entries stay
  // separate names.
  if (auto one = Task_GetStringArgument(task, argument); one && Task_GetArgumentType(task, argument) != kind::kList) {
    names.push_back(*one);
  } else {
    Dictionary_EnumerateListString(Task_GetDictionaryHandle(task), argument, [&](const std::string& name) {
      names.push_back(Task_ExpandString(task, name));
      return true;
    });
  }
  // The default stands in only when the argument gave no name at all, not when a named store is
  // missing.
  if (names.empty() && defaultName) names.emplace_back(defaultName);
  for (const std::string& name : names) {
    CertStoreInterface* store = FindStore(task, name);
    if (!store) {
      Task_Log(task, "Unable to find certificate store (%s)", name.c_str());
      // A missing store is replaced by a null store instead of being skipped, so there is one
      // member per name. SigningStore depends on that count: two names with one missing still act
      // as a list, not as the single store that was found.
      void* null = CertStoreNull_Create();
      store = CertStoreNull_GetInterfaceHandle(null);
      CertStoreNull_Release(&null);
    }
    CertStoreList_Add(list, store);
    members.push_back(store);
  }
}

void ReleaseMembers(TaskStruct& t) {
  for (CertStoreInterface*& store : t.cert_members) CertStoreInterface_Release(&store);
  t.cert_members.clear();
}

// Builds the list on the first call and keeps it. A default store set afterwards has no effect on
// this task's list.
void EnsureList(TaskStruct& t) {
  if (t.cert_list) return;
  t.cert_list = CertStoreList_Create();
  FillList(&t, "store", t.default_store.c_str(), t.cert_list, t.cert_members);
}

// The store that checks the task's signatures, with a reference. A list
// answers for certificates only, never with a member's raw key, so a list
// of one store is that store itself.
CertStoreInterface* SigningStore(TaskStruct& t) {
  EnsureList(t);
  // Both ways hand out a reference that the caller must release.
  if (t.cert_members.size() == 1) return CertStoreInterface_AddRef(t.cert_members.front());
  return CertStoreList_GetInterfaceHandle(t.cert_list);
}

// ---------------------------------------------------------------------------
// The request's life

void Destroy(TaskRequest* request, bool mayCallBack);

// Runs on each process notification and does one of three things: delivers a finished load, keeps
// waiting while the loader is busy or a retry is not yet due, or starts loading.
bool OnPass(void* user, const char*, const char*, const char*, void*) {
  TaskRequest& r = Check(user);
  TaskStruct* task = r.task;
  if (r.loader.load_complete) {
    int error = 0;
    int detail = 0;
    AsyncHTTP_GetLastError(&r.loader, &error, &detail);
    // Detached first: the callback may make the task's next request.
    if (task->request == &r) task->request = nullptr;
    // The callback may drop the last other reference to the task, which Destroy still needs, so
    // one is held until the request is gone.
    TaskStruct* hold = Task_AddRef(task);
    if (r.callback) r.callback(task, r.user, AsyncHTTP_GetDictionaryHandle(&r.loader), error, detail);
    // False because the callback has just run; it must not be called a second time with an abort.
    Destroy(&r, false);
    Task_Release(&hold);
    return true;
  }
  if (AsyncHTTP_IsAlive(&r.loader) || Time_GetCurrent() < r.next_attempt) return true;
  void* authUser = nullptr;
  TaskAuthenticateCallback authenticate = nullptr;
  // Without an authenticate callback nothing is loaded; the request stays pending and asks again
  // on the next pass.
  if (!Task_GetAuthenticateCallback(task, &authUser, &authenticate) || !authenticate) return true;
  bool mustAuthenticate = true;
  if (!authenticate(task, authUser, &mustAuthenticate)) {
    // Completing the task destroys this request.
    Task_Complete(task, nullptr);
    return true;
  }
  AsyncHTTP_Load(&r.loader, r.url.c_str(), mustAuthenticate);
  return true;
}

bool OnBuild(void*, void* user, core::WebRequest* request) {
  TaskRequest& r = Check(user);
  // Drops what OnError recorded for an earlier attempt, so a retry that succeeds does not leave
  // the task with the errors of the failed one.
  Task_ClearErrors(r.task);
  return Task_RequestConfig(r.task, request);
}

int OnError(void*, void* user, int retries, int, int error, int detail, double& resumeTime) {
  TaskRequest& r = Check(user);
  TaskStruct* task = r.task;
  // Recorded before the decision to retry, so the error is visible on the task while it waits.
  Task_AddErrorFromCode(task, error, detail);
  if (String_CompareWithoutCase(std::string(URL_ParseProtocol(r.url)).c_str(), "file")) return core::kAsyncHttpGiveUp;
  // retries counts from zero: with a limit of 3, the values 0, 1 and 2 are retried and 3 gives up.
  if (r.retry_limit >= 0 && retries >= r.retry_limit) return core::kAsyncHttpGiveUp;
  // Doubles from 15 seconds: 15, 30, 60 and so on up to 3840 at the ninth retry, where the capped
  // shift holds it.
  const double wait = static_cast<double>(15 << std::min(retries, 8));
  Task_Log(task, "Waiting for retry %.02fs (%d/%d)", wait, retries + 1, static_cast<int>(r.retry_limit));
  r.next_attempt = Time_GetCurrent() + wait;
  // The loader and OnPass are given the same time, so neither resumes before the other.
  resumeTime = r.next_attempt;
  return 0;
}

void Destroy(TaskRequest* request, bool mayCallBack) {
  TaskRequest& r = Check(request);
  // The observer goes first, so that no pass can reach the request while it is being taken down.
  if (r.observing) NotificationCenter_RemoveProcessObserver(Sender(r.task), &r, OnPass);
  r.observing = false;
  // Start has already put the new request in place when it replaces an old one; the test keeps
  // that pointer from being cleared.
  if (r.task->request == &r) r.task->request = nullptr;
  // Reports an abort only for a load cut short by the end of its task. A request replaced while
  // the task still runs goes without a callback.
  if (mayCallBack && !r.loader.load_complete && Task_IsCompleted(r.task) && r.callback) {
    void* empty = Dictionary_Create();
    r.callback(r.task, r.user, empty, core::web_error::kUserAbort, 0);
    Dictionary_Release(&empty);
  }
  if (r.store) CertStoreInterface_Release(&r.store);
  r.class_word = 0;
  delete &r;
}

// Prepares the request but sends nothing; the load begins in OnPass. It returns true in either
// case, so failures reach the caller through the callback or the task's errors.
bool Start(TaskStruct* task, const char* url, int parser, void* user, TaskRequestCallback callback) {
  core::CheckHandle(task, kTaskClassId);
  core::CheckPointer(url);
  TaskStruct& t = *task;
  auto* r = new TaskRequest;
  r->task = task;
  r->url = URL_FixPath(url, false);
  // Only a string names a cache; an argument of another type leaves the request without one.
  if (Task_GetArgumentType(task, "cache") == kind::kString) {
    if (auto name = Task_GetStringArgument(task, "cache")) r->cache = core::WebCacheStore::Add(name->c_str());
  }
  r->loader.cache_store = r->cache;
  // A document (workflow, data, configuration), counted after content
  // decoding; "limitBodySize" may set another.
  AsyncHTTP_SetLimitSize(&r->loader, kTaskDocumentLimitSize);
  // This reference belongs to the request and is released in Destroy.
  r->store = SigningStore(t);
  AsyncHTTP_SetCertStoreHandle(&r->loader, r->store);
  AsyncHTTP_SetErrorCallback(&r->loader, r, OnError);
  AsyncHTTP_SetRequestBuildCallback(&r->loader, r, OnBuild);
  // The log sink gets the task as its user pointer, unlike the two callbacks above, which get the
  // request.
  AsyncHTTP_SetLogCallback(&r->loader, task, Task_LogSink);
  r->user = user;
  r->callback = callback;
  AsyncHTTP_SetParser(&r->loader, parser);
  NotificationCenter_AddProcessObserver(Sender(task), r, OnPass);
  r->observing = true;
  // The new request is in place before the old one's callback runs: a
  // callback that asks again replaces it in turn.
  TaskRequest* previous = t.request;
  t.request = r;
  if (previous) Destroy(previous, true);
  return true;
}

// The characters that can follow a complete host or path segment in a URL, used to tell a real
// prefix from a longer name.
bool IsBoundary(char c) { return c == '/' || c == '?' || c == '#'; }

}  // namespace

// ===========================================================================

bool Task_RequestJSON(TaskStruct* task, const char* url, void* user, TaskRequestCallback callback) {
  // This and the next two differ only in the parser that turns the response into a dictionary.
  return Start(task, url, core::kAsyncHttpParserJSON, user, callback);
}

bool Task_RequestXML(TaskStruct* task, const char* url, void* user, TaskRequestCallback callback) {
  return Start(task, url, core::kAsyncHttpParserXML, user, callback);
}

bool Task_RequestAuto(TaskStruct* task, const char* url, void* user, TaskRequestCallback callback) {
  return Start(task, url, core::kAsyncHttpParserAuto, user, callback);
}

// Changes only what the arguments give; an absent or unreadable one leaves the request's own
// setting alone.
bool Task_RequestConfig(TaskStruct* task, core::WebRequest* request) {
  core::CheckHandle(task, kTaskClassId);
  core::CheckPointer(request);
  double number = 0;
  bool flag = false;
  // Clamped before the cast, because converting a double outside the range of int is undefined:
  // 2.9 becomes 2 and 1e12 becomes 2147483647. Infinity and NaN are ignored.
  if (Task_GetNumberArgument(task, "timeout", &number) && std::isfinite(number))
    request->timeout_ = static_cast<int>(std::clamp(std::trunc(number), -2147483648.0, 2147483647.0));
  if (Task_GetBooleanArgument(task, "allowProxy", &flag)) request->allow_proxy_ = flag;
  if (Task_GetBooleanArgument(task, "allowResume", &flag)) request->SetAllowResume(flag);
  if (Task_GetBooleanArgument(task, "allowGzip", &flag)) request->allow_compression_ = flag;
  // The bound lies just inside the 64-bit range, since the largest int64_t has no exact double and
  // would round up out of range.
  if (Task_GetNumberArgument(task, "limitBodySize", &number) && std::isfinite(number))
    request->limit_body_size_ = static_cast<int64_t>(std::clamp(std::trunc(number), -9.2e18, 9.2e18));
  void* arguments = Task_GetDictionaryHandle(task);
  for (const char* key : {"headers", "cookies"}) {
    void* map = nullptr;
    if (!Dictionary_GetDictionaryByKey(arguments, key, &map)) continue;
    // Told apart by first letter, so another key in this list has to be given its own test.
    const bool headers = key[0] == 'h';
    void* item = nullptr;
    for (bool more = Dictionary_ItemGetFirst(map, &item); more; more = Dictionary_ItemGetNext(map, item, &item)) {
      const char* name = nullptr;
      const char* text = nullptr;
      int length = 0;
      // Entries without a key or without text, such as nested dictionaries, are skipped and the
      // others still apply.
      if (!Dictionary_ItemGetKeyPtr(map, item, &name) || !name ||
          !Dictionary_ItemGetBufferPtr(map, item, &text, &length))
        continue;
      // Only the value is expanded; the header or cookie name is used as written.
      const std::string value = Task_ExpandString(task, std::string_view(text, static_cast<size_t>(length)));
      if (headers)
        request->SetHeaderValue(name, value, true);
      else
        request->CookieSet(name, value.c_str(), "");
    }
  }
  // The request has no verbose level of its own: a verbose task shows its
  // request lines.
  request->logging_ = Task_IsVerbose(task);
  return true;
}

// Decides whether a document from this URL must be signed. An explicit authenticate argument
// replaces the judgement by URL, but a store argument still forces true afterwards, and disabled
// authentication overrides both.
bool Task_ShouldAuthenticate(TaskStruct* task, const char* url) {
  core::CheckHandle(task, kTaskClassId);
  core::CheckPointer(url);
  bool flag = false;
  const bool given = Task_GetBooleanArgument(task, "authenticate", &flag);
  if (!given) flag = false;
  const std::string_view target(url);
  if (!given && !target.empty()) {
    const std::string content = WorkflowApp_ExpandString("{contentUrl}");
    // An undefined content URL (empty, or left unexpanded) contains nothing.
    const bool defined = !content.empty() && content != "{contentUrl}";
    // Inside only at a boundary: "http://cdn.example" does not contain
    // "http://cdn.example.evil/...".
    bool inside = defined && target.size() >= content.size() &&
                  core::StringCaseEqualTo{}(target.substr(0, content.size()), content) &&
                  (content.back() == '/' || target.size() == content.size() || IsBoundary(target[content.size()]));
    if (!inside) {
      // Outside the content URL the transport decides: https needs no signature, other protocols
      // do.
      flag = !core::StringCaseEqualTo{}(URL_ParseProtocol(target), "https");
    } else {
      std::string_view rest = target.substr(content.size());
      if (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
      flag = rest.size() >= 9 && core::StringCaseEqualTo{}(rest.substr(0, 9), "datastore");
    }
  }
  if (!Authenticate_Enabled()) return false;
  if (Task_HasArgument(task, "store")) return true;
  return flag;
}

bool Task_DefaultAuthenticate(TaskStruct* task, void*, bool* mustAuthenticate) {
  core::CheckPointer(mustAuthenticate);
  std::string url;
  // Fixed in the same way as in Start, so the URL judged has the form of the one loaded. Without a
  // url argument it stays empty.
  if (auto text = Task_GetStringArgument(task, "url")) url = URL_FixPath(*text, false);
  *mustAuthenticate = Task_ShouldAuthenticate(task, url.c_str());
  // Succeeds whatever the decision, so OnPass does not complete the task on account of this
  // callback.
  return true;
}

// Tries the text as a signed document first, and as plain JSON only if no signature is required.
// The task's authenticate callback makes that choice; without one the text is refused.
bool Task_DecodeJSON(TaskStruct* task, const char* text, int length, void* target) {
  core::CheckHandle(task, kTaskClassId);
  core::CheckPointer(text);
  core::CheckPointer(target);
  // A zero or negative length is read as empty text.
  const std::string_view bytes(text, length > 0 ? static_cast<size_t>(length) : 0);
  void* user = nullptr;
  TaskAuthenticateCallback callback = nullptr;
  if (!Task_GetAuthenticateCallback(task, &user, &callback) || !callback) {
    Task_AddErrorFromTranslate(task, "Json_Error", core::JSON::kErrorUnknown, core::JSON::TranslateError);
    return false;
  }
  // Starts as required, so a callback that leaves the flag alone does not open the plain path.
  bool mustAuthenticate = true;
  int error = core::JSON::kErrorUnknown;
  if (callback(task, user, &mustAuthenticate)) {
    // Decoded beside the target: a refused document leaves nothing there.
    void* scratch = Dictionary_Create();
    CertStoreInterface* store = SigningStore(*task);
    bool ok = false;
    {
      core::JSON json(scratch);
      ok = JWS_Decode(&json, nullptr, store, bytes.data(), bytes.size(), mustAuthenticate);
      error = json.error;
    }
    CertStoreInterface_Release(&store);
    if (ok) Dictionary_Merge(target, scratch, core::merge_flags::kOverwrite);
    Dictionary_Release(&scratch);
    if (ok) return true;
  }
  // Plain JSON is allowed only when no signature is required and the failure was not one of
  // authentication: a document refused for its signature is not read again as unsigned.
  if (mustAuthenticate || error == core::JSON::kErrorAuthenticate) {
    Task_AddErrorFromTranslate(task, "Json_Error", error, core::JSON::TranslateError);
    return false;
  }
  // Unlike the signed path, this loads straight into the target, so a parse error can leave items
  // behind. Callers that mind pass a dictionary of their own, as Task_GetDictionaryArgument does.
  core::JSON json(target);
  if (!json.Load(bytes)) {
    Task_AddErrorFromTranslate(task, "Json_Error", json.error, core::JSON::TranslateError);
    return false;
  }
  return true;
}

// The list stays the task's own and is given out without a new reference; ReleaseTaskCertStores
// ends it.
void* Task_GetCertStoreListHandle(TaskStruct* task) {
  core::CheckHandle(task, kTaskClassId);
  EnsureList(*task);
  return task->cert_list;
}

bool Task_GetCertStoreListArgument(TaskStruct* task, const char* argument, const char* defaultName, void* list) {
  core::CheckHandle(task, kTaskClassId);
  core::CheckPointer(argument);
  core::CheckPointer(list);
  std::vector<CertStoreInterface*> members;
  FillList(task, argument, defaultName, list, members);
  // The list is the caller's and nothing is cached on the task, so the references FillList
  // collected are given back here.
  for (CertStoreInterface*& store : members) CertStoreInterface_Release(&store);
  return true;
}

// Has to be called before the list is first needed, since EnsureList reads the name just once.
// Longer names are cut to the limit.
bool Task_SetDefaultCertStore(TaskStruct* task, const char* name) {
  core::CheckHandle(task, kTaskClassId);
  core::CheckPointer(name);
  const size_t n = std::min(std::strlen(name), static_cast<size_t>(kTaskDefaultCertStoreMax));
  task->default_store.assign(name, n);
  return true;
}

CertStoreInterface* Task_GetSigningCertStore(TaskStruct* task) {
  core::CheckHandle(task, kTaskClassId);
  return SigningStore(*task);
}

namespace workflow::internal {

void DestroyTaskRequest(TaskStruct* task) {
  // Lets a callback still waiting learn of the abort, provided the task has already completed.
  if (task->request) Destroy(task->request, true);
}

void ReleaseTaskCertStores(TaskStruct* task) {
  // The members carry references of their own beside the list, so both have to be released.
  ReleaseMembers(*task);
  if (task->cert_list) CertStoreList_Release(&task->cert_list);
}

}  // namespace workflow::internal
