// The workflow object: its handle and life, its documents, its own task
// types, its status and errors, and its macros. The task list and the
// scheduling live in workflowtasks.cpp.

#include "workflow/workflow.h"

#include <cstring>
#include <sstream>

#include "core/certstore.h"
#include "core/class.h"
#include "core/debug.h"
#include "core/dictionary.h"
#include "core/expand.h"
#include "core/json.h"
#include "core/notification.h"
#include "core/path.h"
#include "core/str.h"
#include "core/thread.h"
#include "core/yaml.h"
#include "workflow/task.h"
#include "workflow/workflow_internal.h"
#include "workflow/workflowapp.h"

namespace workflow::internal {

// Handle checks in this module pass through here, so a wrong handle stops at the API entry. The
// location passed in goes on to the check, so that a failure is reported against the caller and
// not against this helper.
Workflow& Check(Workflow* workflow, const std::source_location& where) {
  core::CheckHandle(workflow, kWorkflowClassId, where);
  return *workflow;
}

// Asserts by comparing thread ids. Creation and the status reports call it; a worker thread has to
// post to the main thread first.
void RequireMainThread(const std::source_location& where) {
  core::Assert(Thread_GetMainId() == Thread_GetCurrentId(), "Thread_GetMainId() == Thread_GetCurrentId()",
               "Function not on main thread", where);
}

// The instance id is both the sender of what the workflow fires and the filter of its observers,
// so one workflow does not react to another's notifications.
const char* Sender(const Workflow& w) { return w.header.instance_id; }

}  // namespace workflow::internal

using workflow::internal::Check;
using workflow::internal::Sender;

namespace {

using core::merge_flags::kOverwrite;

bool Fire(const Workflow& w, const char* notification, void* info) {
  return NotificationCenter_Fire("Workflow", notification, Sender(w), info);
}

// Dictionaries of the workflow log through it.
bool DictionaryLogSink(void* user, const char* format, ...) {
  va_list args;
  va_start(args, format);
  const bool ok = Workflow_VLog(static_cast<Workflow*>(user), format, args);
  va_end(args);
  return ok;
}

// The dictionary gets the plain workflow pointer as its log context, and no reference is taken
// here. The caller owns the result and releases it.
void* MakeDictionary(Workflow* w) {
  void* d = Dictionary_Create();
  Dictionary_SetLogCallback(d, w, DictionaryLogSink);
  return d;
}

// The resolver installed at creation: the application's macros.
bool ApplicationResolver(void*, const char* key, const char* args, char* buffer, int size) {
  std::ostringstream out;
  if (!WorkflowApp_ExpandKey(nullptr, key, args, out)) return false;
  const std::string text = out.str();
  // The text must leave room for the terminating NUL: with a size of 8192, 8191 bytes fit and 8192
  // are refused. A refusal leaves the buffer untouched.
  if (size <= 0 || text.size() >= static_cast<size_t>(size)) return false;
  String_CopyLength(buffer, std::string_view(text), static_cast<size_t>(size));
  return true;
}

// Adapts Workflow_ExpandKey to the callback shape String_Expand takes; the context is the workflow
// itself.
bool ExpandCallback(void* workflow, const char* key, const char* args, std::ostream& out) {
  return Workflow_ExpandKey(static_cast<Workflow*>(workflow), key, args, out);
}

// Merges each reported key over the status, lists replaced.
bool OnStatus(void* user, const char*, const char*, const char*, void* info) {
  Workflow& w = Check(static_cast<Workflow*>(user));
  if (!info) return true;
  void* item = nullptr;
  // Only keys present in the report change, and keys it lacks keep their value. A key can
  // therefore not be removed by a report, and the report must not be the status dictionary itself,
  // which would be changed while it is walked.
  for (bool more = Dictionary_ItemGetFirst(info, &item); more; more = Dictionary_ItemGetNext(info, item, &item))
    Dictionary_MergeItem(w.status, nullptr, info, item, kOverwrite);
  return true;
}

bool OnCancel(void* user, const char*, const char*, const char*, void*) {
  Workflow_CancelTasks(static_cast<Workflow*>(user));
  return true;
}

// Cancels the workflow's own tasks, then asks the owning task to retry. The retry is queued with
// delay 0 instead of being fired from inside this callback.
bool OnRetry(void* user, const char*, const char*, const char*, void*) {
  auto* workflow = static_cast<Workflow*>(user);
  Workflow& w = Check(workflow);
  Workflow_CancelTasks(workflow);
  // A workflow without an owner task has nobody to retry it, so only the cancel takes effect.
  if (w.owner_task)
    NotificationCenter_FireAfterDelay("Task", "Retry", Class_ConvertToInstanceId(w.owner_task), 0, nullptr);
  return true;
}

bool OnInteropReference(void* user, const char*, const char*, const char*, void* info) {
  auto* workflow = static_cast<Workflow*>(user);
  Check(workflow);
  bool addRef = false;
  // Only an explicit true "addRef" adds a reference. Missing info, a missing key or a false value
  // all release one, and that may be the last, so nothing after this touches the workflow.
  if (info && Dictionary_GetBooleanByKey(info, "addRef", &addRef) && addRef)
    Workflow_AddRef(workflow);
  else
    Workflow_Release(&workflow);
  return true;
}

// Each registration here needs its counterpart in StopObserving with the same sender, user pointer
// and function. Add or change them in pairs, or a notification can reach a deleted workflow.
void Observe(Workflow& w) {
  NotificationCenter_AddInteropObserver(Sender(w), &w, OnInteropReference);
  NotificationCenter_AddInstanceObserver("Workflow", "Status", Sender(w), &w, OnStatus);
  NotificationCenter_AddInstanceObserver("Workflow", "Cancel", Sender(w), &w, OnCancel);
  NotificationCenter_AddInstanceObserver("Workflow", "Retry", Sender(w), &w, OnRetry);
}

void StopObserving(Workflow& w) {
  NotificationCenter_RemoveInstanceObserver("Workflow", "Retry", Sender(w), &w, OnRetry);
  NotificationCenter_RemoveInstanceObserver("Workflow", "Cancel", Sender(w), &w, OnCancel);
  NotificationCenter_RemoveInstanceObserver("Workflow", "Status", Sender(w), &w, OnStatus);
  NotificationCenter_RemoveInteropObserver(Sender(w), &w, OnInteropReference);
}

// Runs on the last release. Observers go first, so that no notification enters a half-destroyed
// workflow, then the pending pass, then the contents, and the memory itself last.
bool DeleteWorkflow(void** handle) {
  auto* workflow = static_cast<Workflow*>(*handle);
  Workflow& w = Check(workflow);
  StopObserving(w);
  workflow::internal::StopPass(w);
  // Reset still uses the definitions, the macros, the scheduler and the types, and checks the
  // handle, so it has to run before any of them is released.
  Workflow_Reset(workflow);
  Class_UntrackInstance(workflow);
  Dictionary_Release(&w.analytics);
  Dictionary_Release(&w.macros);
  Dictionary_Release(&w.status);
  TaskScheduler_Release(&w.scheduler);
  w.types.Reset();
  Dictionary_Release(&w.definitions);
  CallbackBase_Clear(&w.resolver);
  // The table exists only if Workflow_GetCertStoreTableHandle was called at least once.
  if (w.cert_stores) CertStoreTable_Delete(w.cert_stores);
  delete workflow;
  *handle = nullptr;
  return true;
}

// Parses into a new dictionary, so that a failure changes nothing.
void* ParseFile(const char* path) {
  void* document = Dictionary_Create();
  // The extension alone decides, whatever the content: "flow.JSON" is read as JSON, while
  // "flow.txt" or a name without extension is read as YAML.
  const bool json = core::StringCaseEqualTo{}(Path_ParseExtension(path, false), "json");
  const bool ok = json ? core::JSON(document).LoadFile(path) : core::YAML(document).LoadFile(path);
  // The release is relied on to null the pointer, since a null result is how callers recognise a
  // failed parse.
  if (!ok) Dictionary_Release(&document);
  return document;
}

void* ParseBuffer(const char* text, int length) {
  // The length is converted to an unsigned size, so it must not be negative; Workflow_LoadBuffer
  // turns negative lengths into 0 before calling.
  const std::string_view bytes(text, static_cast<size_t>(length));
  // The trimmed view serves only to find the first visible character: "  {..." counts as JSON, "a:
  // 1" as YAML, and blank or empty text goes to the YAML reader.
  const std::string_view rest = StringTrimLeft(bytes);
  void* document = Dictionary_Create();
  // Both readers get the whole text: leading blanks are JSON's white space
  // and YAML's indentation.
  const bool ok = !rest.empty() && rest.front() == '{'
                      ? core::JSON(document).Load(bytes)
                      : core::YAML(document).Load(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  if (!ok) Dictionary_Release(&document);
  return document;
}

// On equal keys the document merged last wins, which is what lets appended documents override
// earlier definitions.
bool Merge(Workflow& w, void* document) { return Dictionary_Merge(w.definitions, document, kOverwrite); }

// The status setters do not write the status themselves. They fire a report, and OnStatus,
// observing this same workflow, merges it into the status dictionary. Without that observer the
// stored status would stay unchanged.
bool FireStatus(Workflow* workflow, void* info) {
  Workflow& w = Check(workflow);
  workflow::internal::RequireMainThread();
  return Fire(w, "Status", info);
}

}  // namespace

// Registers DeleteWorkflow as the function that the last Class_Release runs, and stores the
// function table plug-ins call through.
Workflow::Workflow() {
  header.Init(kWorkflowClassId, DeleteWorkflow);
  vtbl = kGWorkflowVtbl;
}

// ===========================================================================
// Handle and properties

Workflow* Workflow_Create() {
  // A function-local static, so the keys are shared once per process, at the first creation,
  // before that workflow's dictionaries are made.
  static const bool shared = (Dictionary_ShareKeys({"exists", "global", "shutdown", "canRemote"}), true);
  (void)shared;
  workflow::internal::RequireMainThread();
  auto* workflow = new Workflow;
  Workflow& w = *workflow;
  w.definitions = MakeDictionary(workflow);
  w.scheduler = TaskScheduler_Create();
  w.status = MakeDictionary(workflow);
  w.macros = MakeDictionary(workflow);
  // Makes macro lookup ignore case, so adding "Path" and then "path" leaves one macro with the
  // second value.
  Dictionary_SetCaseSensitive(w.macros, false);
  w.analytics = MakeDictionary(workflow);
  Class_TrackInstance(workflow);
  core::InitDebugIdentity(w.log, w.header.instance_id, "Workflow", workflow);
  // One active item at a time is what makes queued tasks run one after another.
  TaskScheduler_SetMaxActive(w.scheduler, 1);
  TaskScheduler_SetActivateCallback(w.scheduler, workflow, workflow::internal::OnActivate);
  TaskScheduler_SetDeactivateCallback(w.scheduler, workflow, workflow::internal::OnDeactivate);
  // Comes after the dictionaries and the scheduler are made, because a status or cancel
  // notification uses them at once.
  Observe(w);
  // The default resolver needs no context, hence the null user. It answers for keys the workflow's
  // own macros lack until Workflow_SetExpandStringCallback replaces it.
  CallbackBase_SetReal(&w.resolver, false, nullptr, reinterpret_cast<void*>(ApplicationResolver));
  // A level of -1 means undecided: Workflow_VerboseLog then looks up the global level on each
  // call, so verbosity can still be turned on later.
  w.log.verbose_level = Log_IsVerboseLevel("Workflow", 1) ? kTaskVerboseAll : -1;
  // Fired last, so that observers receive a workflow that is fully set up.
  Fire(w, "Create", nullptr);
  return workflow;
}

Workflow* Workflow_AddRef(Workflow* workflow) {
  Check(workflow);
  return static_cast<Workflow*>(Class_AddRef(workflow));
}

// A handle that is already null is accepted and gives 0, so releasing the same variable twice does
// no harm; a null address is not accepted.
int32_t Workflow_Release(Workflow** workflow) {
  core::CheckPointer(workflow);
  if (!*workflow) return 0;
  Check(*workflow);
  return Class_Release(reinterpret_cast<void**>(workflow));
}

// Compares the class id directly where Check would abort, so null or another class gives false. A
// non-null pointer must still point at a readable class header.
bool Workflow_ValidHandle(const void* pointer) {
  return pointer && static_cast<const ClassStruct*>(pointer)->class_id == kWorkflowClassId;
}

bool Workflow_IsGlobal(Workflow* workflow) { return Check(workflow).global; }

CertStoreTable* Workflow_GetCertStoreTableHandle(Workflow* workflow) {
  Workflow& w = Check(workflow);
  if (!w.cert_stores) w.cert_stores = CertStoreTable_Create();
  return w.cert_stores;
}

bool Workflow_SetGlobal(Workflow* workflow, bool global) {
  Check(workflow).global = global;
  return true;
}

// OnRetry sends its retry to this task. No reference is taken here, so set it back to null before
// the task goes away.
bool Workflow_SetTaskHandle(Workflow* workflow, TaskStruct* task) {
  Check(workflow).owner_task = task;
  return true;
}

void* Workflow_GetDictionaryHandle(Workflow* workflow) { return Check(workflow).definitions; }
void* Workflow_GetMacroDictionaryHandle(Workflow* workflow) { return Check(workflow).macros; }
void* Workflow_GetStatusDictionaryHandle(Workflow* workflow) { return Check(workflow).status; }
void* Workflow_GetAnalyticsDictionaryHandle(Workflow* workflow) { return Check(workflow).analytics; }

bool Workflow_VLog(Workflow* workflow, const char* format, va_list args) {
  Workflow& w = Check(workflow);
  return ClassPrint_VLog(&w.log, 0, format, args);
}

bool Workflow_Log(Workflow* workflow, const char* format, ...) {
  va_list args;
  va_start(args, format);
  const bool ok = Workflow_VLog(workflow, format, args);
  va_end(args);
  return ok;
}

bool Workflow_VerboseLog(Workflow* workflow, int level, const char* format, ...) {
  Workflow& w = Check(workflow);
  const int32_t own = w.log.verbose_level;
  // With no own level the global one applies, and -2 stands for no global level, which the next
  // test rejects. With an own level of -1 and a global level of 1, a message of level 1 is written
  // and one of level 2 is dropped.
  const int32_t effective = own == -1 ? core::Log().GetVerboseLevel("Workflow").value_or(-2) : own;
  if (effective < 0 || effective < level) return false;
  va_list args;
  va_start(args, format);
  const bool ok = Workflow_VLog(workflow, format, args);
  va_end(args);
  return ok;
}

bool Workflow_SetLogCallback(Workflow* workflow, void* user, LogPrintFunction function) {
  Workflow& w = Check(workflow);
  w.log.user = user;
  w.log.print = function;
  return true;
}

// Clears the work and its sources but keeps the workflow usable: the status, the analytics, the
// resolver and the observers are not touched here. The schedule is dropped before the task list,
// and the types go after the tasks bound to them.
bool Workflow_Reset(Workflow* workflow) {
  Workflow& w = Check(workflow);
  Dictionary_Reset(w.definitions);
  Dictionary_Reset(w.macros);
  // Items are freed without their callbacks: their contexts and the started
  // tasks that would complete them go with them.
  const int held = workflow::internal::DropSchedule(w);
  TaskScheduler_Reset(w.scheduler);
  workflow::internal::RemoveAllEntries(w);
  w.types.Reset();
  // The references the started items held; the last may end the workflow.
  for (int i = 0; i < held; ++i) {
    // Release clears the pointer it is given, so each turn needs a fresh copy. The loop stands
    // last because the workflow may be gone after it; use neither the handle nor its fields beyond
    // this point.
    Workflow* reference = workflow;
    Workflow_Release(&reference);
  }
  return true;
}

// ===========================================================================
// Documents

bool Workflow_LoadFile(Workflow* workflow, const char* path) {
  Workflow& w = Check(workflow);
  core::CheckPointer(path);
  void* document = ParseFile(path);
  if (!document) return false;
  Merge(w, Dictionary_SkipRoot(document));
  Dictionary_Release(&document);
  // Set only after a successful parse, and each load overwrites them, so after several loads they
  // describe the file loaded last.
  Workflow_AddMacro(workflow, "workflowPath", path);
  Workflow_AddMacro(workflow, "workflowDirectory", std::string(Path_RemoveFilename(path)).c_str());
  return true;
}

bool Workflow_LoadBuffer(Workflow* workflow, const char* text, int length, bool append) {
  Workflow& w = Check(workflow);
  core::CheckPointer(text);
  void* document = ParseBuffer(text, length < 0 ? 0 : length);
  if (!document) return false;
  // Emptied only now that the text has parsed, so a bad document leaves the current definitions in
  // place.
  if (!append) Dictionary_Reset(w.definitions);
  const bool ok = Merge(w, Dictionary_SkipRoot(document));
  Dictionary_Release(&document);
  return ok;
}

bool Workflow_LoadDictionary(Workflow* workflow, void* dictionary, bool append) {
  Workflow& w = Check(workflow);
  core::CheckPointer(dictionary);
  // Without append the definitions are emptied before the merge, so the dictionary must not be the
  // workflow's own one from Workflow_GetDictionaryHandle.
  if (!append) Dictionary_Reset(w.definitions);
  return Merge(w, dictionary);
}

// ===========================================================================
// Task types

bool Workflow_FindTaskHandler(Workflow* workflow, const char* typeName, const ITask** record) {
  // Searches only this workflow's own types. On a miss the record is set to null as well, so a
  // caller never keeps a stale one.
  Workflow& w = Check(workflow);
  core::CheckPointer(typeName);
  core::CheckPointer(record);
  *record = w.types.Find(typeName);
  return *record != nullptr;
}

bool Workflow_RegisterTaskHandler(Workflow* workflow, const ITask* record) {
  Workflow& w = Check(workflow);
  core::CheckPointer(record);
  return w.types.Add(false, *record);
}

bool Workflow_UnregisterTaskHandler(Workflow* workflow, const ITask* record) {
  Workflow& w = Check(workflow);
  core::CheckPointer(record);
  return w.types.Remove(*record);
}

bool Workflow_RegisterDefaultTasks(Workflow* workflow) { return TaskTypeList_AddDefaultTasks(&Check(workflow).types); }

bool Workflow_UnregisterDefaultTasks(Workflow* workflow) {
  return TaskTypeList_RemoveDefaultTasks(&Check(workflow).types);
}

bool Workflow_RegisterCustomTasks(Workflow* workflow, TaskStruct*) {
  Workflow& w = Check(workflow);
  void* info = Dictionary_Create();
  Dictionary_SetBooleanByKey(info, "canRemote", false);
  Fire(w, "RegisterTaskHandlers", info);
  Dictionary_Release(&info);
  return true;
}

bool Workflow_UnregisterCustomTasks(Workflow* workflow) {
  Workflow& w = Check(workflow);
  void* info = Dictionary_Create();
  Dictionary_SetBooleanByKey(info, "canRemote", false);
  Fire(w, "UnregisterTaskHandlers", info);
  Dictionary_Release(&info);
  return true;
}

// ===========================================================================
// Status, errors and completion

bool Workflow_SetStatus(Workflow* workflow, const char* text) { return Workflow_SetStatusString(workflow, "status", text); }

// Builds a report with just this key, so OnStatus changes one entry and leaves the others: key
// "status" with "Loading" does not disturb "errors".
bool Workflow_SetStatusString(Workflow* workflow, const char* key, const char* text) {
  core::CheckPointer(key);
  core::CheckPointer(text);
  void* info = Dictionary_Create();
  Dictionary_SetStringByKey(info, key, text);
  FireStatus(workflow, info);
  Dictionary_Release(&info);
  return true;
}

bool Workflow_SetStatusNumber(Workflow* workflow, const char* key, double value) {
  core::CheckPointer(key);
  void* info = Dictionary_Create();
  Dictionary_SetFloatByKey(info, key, value);
  FireStatus(workflow, info);
  Dictionary_Release(&info);
  return true;
}

// The caller's dictionary is fired as it is, without a copy. Do not pass the workflow's own status
// dictionary, because OnStatus would merge it into itself while walking it; Workflow_ClearErrors
// makes a copy for that reason.
bool Workflow_SetStatusWithDictionary(Workflow* workflow, void* status) {
  core::CheckPointer(status);
  return FireStatus(workflow, status);
}

bool Workflow_AddError(Workflow* workflow, const char* id) {
  Workflow& w = Check(workflow);
  core::CheckPointer(id);
  // Expanded before anything else, so the log, the duplicate test and the notifications all use
  // the final text.
  const std::string expanded = Workflow_ExpandString(workflow, id);
  Workflow_Log(workflow, "Error - %s", expanded.c_str());
  void* info = Dictionary_Create();
  void* errors = nullptr;
  Dictionary_AddList(info, "errors", &errors, nullptr);
  void* current = nullptr;
  // OnStatus replaces lists, so the report must carry the earlier errors too or they would be
  // lost. With "A" stored, adding "B" reports "A" and "B"; adding "A" again keeps one "A" but
  // still notifies.
  if (Dictionary_GetListByKey(w.status, "errors", &current)) Dictionary_Merge(errors, current, kOverwrite);
  if (!Dictionary_ContainsString(errors, expanded.c_str()))
    Dictionary_AddString(errors, nullptr, std::string_view(expanded), nullptr);
  FireStatus(workflow, info);
  // Added after the status report has been fired, so the message goes out with the "Error"
  // notification alone and does not become a status key.
  Dictionary_SetStringByKey(info, "message", std::string_view(expanded));
  Fire(w, "Error", info);
  Dictionary_Release(&info);
  return true;
}

bool Workflow_ClearErrors(Workflow* workflow) {
  Workflow& w = Check(workflow);
  // Removed directly, because a report can only add or replace keys; merging one without "errors"
  // would leave the old list standing.
  Dictionary_RemoveByKey(w.status, "errors");
  // A copy: the status observer merges the report into the status itself.
  void* info = Dictionary_Create();
  Dictionary_Merge(info, w.status, kOverwrite);
  FireStatus(workflow, info);
  Dictionary_Release(&info);
  // Null info sets this apart from Workflow_AddError, which passes the error list and the message.
  Fire(w, "Error", nullptr);
  return true;
}

// Only announces completion: it neither cancels tasks nor clears anything. The notification is
// queued, so it carries a copy that the caller's later changes to its own dictionary do not
// replace.
bool Workflow_Complete(Workflow* workflow, void* info) {
  Workflow& w = Check(workflow);
  Workflow_Log(workflow, "Complete");
  void* copy = MakeDictionary(workflow);
  if (info) {
    Dictionary_Merge(copy, info, kOverwrite);
    Dictionary_Dump(copy);
  }
  // Set after the merge, so it overrides a "canRemote" that came with the caller's info.
  Dictionary_SetBooleanByKey(copy, "canRemote", false);
  NotificationCenter_FireAfterDelay("Workflow", "Complete", Sender(w), 0, copy);
  Dictionary_Release(&copy);
  return true;
}

// ===========================================================================
// Macros

bool Workflow_AddMacro(Workflow* workflow, const char* key, const char* value) {
  Workflow& w = Check(workflow);
  core::CheckPointer(key);
  core::CheckPointer(value);
  // The value is stored as given, without being expanded here, and replaces an earlier macro of
  // the same key.
  Dictionary_SetStringByKey(w.macros, key, value);
  if (WorkflowApp_IsVerbose())
    Workflow_Log(workflow, "Added macro %s=%.*s", key, static_cast<int>(std::strlen(value)), value);
  return true;
}

bool Workflow_AddMacroJSON(Workflow* workflow, const char* json) {
  Check(workflow);
  core::CheckPointer(json);
  void* document = Dictionary_Create();
  bool added = false;
  // A parse failure, an empty object and an object without text values all end in false, and the
  // document is released on every path.
  if (core::JSON(document).Load(std::string_view(json))) {
    void* root = Dictionary_SkipRoot(document);
    void* item = nullptr;
    for (bool more = Dictionary_ItemGetFirst(root, &item); more; more = Dictionary_ItemGetNext(root, item, &item)) {
      const char* key = nullptr;
      const char* text = nullptr;
      // Items without a key or without a text value are passed over, not treated as errors:
      // {"a":"x","b":{}} adds only "a".
      if (!Dictionary_ItemGetKeyPtr(root, item, &key) || !key || !Dictionary_ItemGetStringPtr(root, item, &text))
        continue;
      // Workflow_AddMacro requires a non-null value, so a null text becomes an empty macro. The
      // key and text pointers come from the document, which is why it is released only after the
      // loop.
      Workflow_AddMacro(workflow, key, text ? text : "");
      added = true;
    }
  }
  Dictionary_Release(&document);
  return added;
}

// The workflow's own macros win over the resolver, and for them the arguments play no part. False
// means neither source knew the key, and nothing has been written to the stream.
bool Workflow_ExpandKey(Workflow* workflow, const char* key, const char* args, std::ostream& out) {
  Workflow& w = Check(workflow);
  core::CheckPointer(key);
  const char* text = nullptr;
  int length = 0;
  if (Dictionary_GetBufferPtrByKey(w.macros, key, &text, &length)) {
    out.write(text, length);
    return true;
  }
  void* user = nullptr;
  void* function = nullptr;
  if (!CallbackBase_GetReal(&w.resolver, &user, &function)) return false;
  std::string buffer(kWorkflowExpandBufferSize, '\0');
  if (!reinterpret_cast<WorkflowExpandStringFunction>(function)(user, key, args ? args : "", buffer.data(),
                                                              kWorkflowExpandBufferSize))
    return false;
  // Forces an end even if the resolver filled the whole buffer, so at most 8191 bytes come out.
  // Writing through c_str then stops at the first NUL and leaves out the zero padding.
  buffer.back() = '\0';
  out << buffer.c_str();
  return true;
}

std::string Workflow_ExpandString(Workflow* workflow, std::string_view text) {
  Check(workflow);
  return String_Expand(text, workflow, ExpandCallback);
}

bool Workflow_ExpandBuffer(Workflow* workflow, char* buffer, int size) {
  core::CheckPointer(buffer);
  if (size <= 0) return false;
  // Expansion goes to a separate string and the length read is bounded by the size, so a buffer
  // without a terminator is not overrun.
  const std::string expanded =
      Workflow_ExpandString(workflow, std::string_view(buffer, strnlen(buffer, static_cast<size_t>(size))));
  // The NUL needs a place too: for a size of 8, a result of 7 characters fits and one of 8 is
  // refused, with the original text left as it was.
  if (expanded.size() >= static_cast<size_t>(size)) return false;
  String_CopyLength(buffer, std::string_view(expanded), static_cast<size_t>(size));
  return true;
}

// Replaces the current resolver, at first the application's macros. A function that wants to keep
// those must fetch the previous resolver with Workflow_GetExpandStringCallback beforehand and pass
// unknown keys on to it.
bool Workflow_SetExpandStringCallback(Workflow* workflow, void* user, WorkflowExpandStringFunction function) {
  Workflow& w = Check(workflow);
  return CallbackBase_SetReal(&w.resolver, false, user, reinterpret_cast<void*>(function));
}

bool Workflow_GetExpandStringCallback(Workflow* workflow, void** user, WorkflowExpandStringFunction* function) {
  Workflow& w = Check(workflow);
  core::CheckPointer(user);
  core::CheckPointer(function);
  // Starts as null, so the caller gets a null function along with false when no resolver is set.
  void* raw = nullptr;
  const bool set = CallbackBase_GetReal(&w.resolver, user, &raw);
  *function = reinterpret_cast<WorkflowExpandStringFunction>(raw);
  return set;
}
