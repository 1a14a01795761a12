/*
 * Looks up values in JSON, XML and property-list documents and sets values in such files,
 * reporting through the task's status, errors and sub-actions. A reader's Start obtains a
 * document, directly or through a request callback, and FinishRead then looks up the paths and
 * ends in "read" or "notRead". The writers share RunWriter, which loads an existing file, lets a
 * per-format pair function change the document in memory, and saves only if the task has no error.
 * The task's error count is what ties the steps together, so a step must add its errors before the
 * next one tests the count.
 */
#include "workflow/datafiletasks.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "core/cmdline.h"
#include "core/dictionary.h"
#include "core/fileops.h"
#include "core/json.h"
#include "core/path.h"
#include "core/plist.h"
#include "core/xml.h"
#include "workflow/defaulttasks.h"
#include "workflow/subaction.h"
#include "workflow/taskargs.h"
#include "workflow/taskhandler.h"
#include "workflow/taskmacro.h"
#include "workflow/taskrequest.h"

using namespace core::dictionary_kind;

namespace {

using workflow::handler::HandlerHead;
using workflow::handler::Record;

// Counts the errors of the whole task, not of one step, so an error added earlier also steers
// later branches and blocks a writer's save.
bool Failed(TaskStruct* task) { return Task_GetErrorCount(task) > 0; }

// The line goes through "%s" so that a percent sign in it is not read as a format. Callers still
// have to end the task, directly or through FinishRead.
void MissingArg(TaskStruct* task, const char* line) {
  Task_Log(task, "%s", line);
  Task_AddError(task, kTaskErrorMissingArg);
}

// A missing argument and an empty one both give "", so callers that must tell them apart ask
// Task_HasArgument first.
std::string Expanded(TaskStruct* task, const char* name) { return Task_GetStringArgument(task, name).value_or(""); }

// ---------------------------------------------------------------------------
// Readers

using Lookup = bool (*)(TaskStruct* task, void* root, const char* path);

// The item at the path, with its own key and all below it, as one status.
bool LookupItem(TaskStruct* task, void* root, const char* path) {
  void* container = nullptr;
  void* item = nullptr;
  // A null root is reported as a missing key and does not reach the path search.
  if (!root || !Dictionary_ItemFindByPath(root, path, &container, &item)) {
    Task_Log(task, "Key not found - %s", path);
    return false;
  }
  Task_Log(task, "Key found - %s", path);
  // The status is built in a dictionary of its own, so the document stays as it was. The log
  // callback must be set before the dump, since it sends the dump's lines to this task's log.
  void* copy = Dictionary_Create();
  Dictionary_MergeItem(copy, nullptr, container, item, core::merge_flags::kOverwrite);
  Dictionary_SetLogCallback(copy, task, Task_LogSink);
  Dictionary_Dump(copy);
  Task_SetStatusWithDictionary(task, copy);
  Dictionary_Release(&copy);
  return true;
}

// Plain values only, under the whole path text.
bool LookupPlistValue(TaskStruct* task, void* root, const char* path) {
  void* container = nullptr;
  void* item = nullptr;
  if (!root || !Dictionary_ItemFindByPath(root, path, &container, &item)) {
    Task_Log(task, "Key not found - %s", path);
    return false;
  }
  switch (Dictionary_ItemGetType(container, item)) {
    case kBoolean: {
      bool value = false;
      Dictionary_ItemGetBoolean(container, item, &value);
      Task_Log(task, "Key found - %s (%s)", path, value ? "true" : "false");
      // The boolean goes through a one-entry dictionary and so keeps its type; the number and
      // string cases set the status directly.
      void* status = Dictionary_Create();
      Dictionary_SetBooleanByKey(status, path, value);
      Task_SetStatusWithDictionary(task, status);
      Dictionary_Release(&status);
      return true;
    }
    case kInt64: {
      int64_t value = 0;
      Dictionary_ItemGetInt64(container, item, &value);
      Task_Log(task, "Key found - %s=%lli", path, static_cast<long long>(value));
      // The log prints the whole int64, while the status takes a double, which holds integers
      // exactly up to 2^53 (9007199254740992).
      Task_SetStatusNumber(task, path, static_cast<double>(value));
      return true;
    }
    case kFloat64: {
      double value = 0;
      Dictionary_ItemGetFloat(container, item, &value);
      Task_Log(task, "Key found - %s=%f", path, value);
      Task_SetStatusNumber(task, path, value);
      return true;
    }
    case kString: {
      const std::string value = Dictionary_ItemGetString(container, item).value_or("");
      Task_Log(task, "Key found - %s=%s", path, value.c_str());
      Task_SetStatusString(task, path, value.c_str());
      return true;
    }
    // A container at the path counts as not read even though the key exists.
    default:
      return false;
  }
}

// What every reader does once the document is there (or is not).
void FinishRead(TaskStruct* task, void* document, void* root, bool loaded, const char* openError, bool openOnlyFirst,
                bool dump, Lookup lookup) {
  // A reader whose source argument was missing already failed; only the
  // JSON reader then still evaluates its keys.
  if (!loaded && !(openOnlyFirst && Failed(task))) {
    // The count is tested again after the error is added: above zero the task just completes, at
    // zero the "notRead" sub-action runs and completes it.
    Task_AddError(task, openError);
    if (Failed(task))
      Task_Complete(task, nullptr);
    else
      Task_RunSubAction(task, "notRead", nullptr, Task_SubAction_Complete);
    return;
  }
  if (dump && document && Task_IsVerbose(task)) Dictionary_Dump(document);
  bool found = false;
  // "key" takes precedence. "keys" is read only without it and must be a list with at least one
  // field, or the task gets the missing-argument error.
  if (Task_HasArgument(task, "key")) {
    found = lookup(task, root, Expanded(task, "key").c_str());
  } else {
    const std::optional<std::string> list = Task_GetMultiStringArgument(task, "keys");
    const int count = list && Task_GetArgumentType(task, "keys") == kList ? CommandLine_GetFieldCount(list->c_str()) : 0;
    if (count > 0) {
      found = true;
      for (int i = 0; i < count; ++i) {
        const std::string path = Task_ExpandString(task, CommandLine_GetField(list->c_str(), i).value_or(""));
        // The lookup stands left of && so that it runs for every path, even after a miss. With
        // paths a, b, c and only b missing, found goes true, false, false, yet c still sets its
        // status.
        found = lookup(task, root, path.c_str()) && found;
      }
    } else {
      MissingArg(task, "key/keys argument not defined");
    }
  }
  // Errors win over found: a failed task completes without running either sub-action.
  if (Failed(task)) {
    Task_Complete(task, nullptr);
    return;
  }
  Task_RunSubAction(task, found ? "read" : "notRead", nullptr, Task_SubAction_Complete);
}

// The document is a member because a fetch fills it in a callback, outside Start. It is released
// with the handler.
struct JSONRead : HandlerHead {
  static constexpr uint32_t kClassId = kJSONReadTaskClassId;
  void* document = Dictionary_Create();
  ~JSONRead() { Dictionary_Release(&document); }

  void Finish(bool loaded) {
    FinishRead(task, document, Dictionary_SkipRoot(document), loaded, "Json_Error_Open", true, true, LookupItem);
  }

  static bool Fetched(TaskStruct*, void* user, void* fetched, int error, int) {
    JSONRead& r = workflow::handler::Check<JSONRead>(user);
    // Error 0 with a null result still counts as loaded: the document stays empty, so the paths
    // are not found and no open error is added.
    if (error == 0 && fetched) Dictionary_Merge(r.document, fetched, core::merge_flags::kOverwrite);
    r.Finish(error == 0);
    // Finish can complete the task, so the reference taken in Start is given up only after it. r
    // must not be used past the release.
    void* self = &r;
    Class_Release(&self);
    return true;
  }

  static void Start(JSONRead& r, void*) {
    TaskStruct* task = r.task;
    // A fresh document each run, so keys of an earlier run are not found.
    Dictionary_Release(&r.document);
    r.document = Dictionary_Create();
    // The sources are tried in the order url, path, content, and the first argument present is the
    // only one used.
    if (Task_HasArgument(task, "url")) {
      // The reference keeps the handler alive until Fetched gives it up. It is taken before the
      // request, so it already counts if the callback comes at once; when the request returns
      // false it is given up here instead.
      Class_AddRef(&r);
      if (!Task_RequestJSON(task, Expanded(task, "url").c_str(), &r, Fetched)) {
        void* self = &r;
        Class_Release(&self);
      }
      return;
    }
    if (Task_HasArgument(task, "path")) {
      core::JSON json(r.document);
      r.Finish(json.LoadFile(Expanded(task, "path").c_str()));
      return;
    }
    if (!Task_HasArgument(task, "content")) {
      MissingArg(task, "path/content argument not defined");
      r.Finish(false);
      return;
    }
    r.Finish(Task_GetDictionaryArgument(task, "content", r.document));
  }
};

struct XMLRead : HandlerHead {
  static constexpr uint32_t kClassId = kXMLReadTaskClassId;

  static bool Fetched(TaskStruct* task, void* user, void* document, int error, int) {
    XMLRead* r = &workflow::handler::Check<XMLRead>(user);
    // Unlike in JSONRead, a null document is a failed load here, even with error 0.
    const bool loaded = error == 0 && document;
    // The document itself is the root, so a path starts at its top level.
    FinishRead(task, document, document, loaded, "Xml_Error_Open", false, true, LookupItem);
    void* self = r;
    Class_Release(&self);
    return true;
  }

  static void Start(XMLRead& r, void*) {
    TaskStruct* task = r.task;
    std::string url;
    // A path is turned into a URL so that both sources share one request and one callback. A url
    // argument that is present wins even when its text is empty, and then ends as a missing
    // argument.
    if (Task_HasArgument(task, "url"))
      url = Expanded(task, "url");
    else if (Task_HasArgument(task, "path"))
      url = Path_ConvertToURL(Expanded(task, "path"));
    if (url.empty()) {
      MissingArg(task, "path/url argument not defined");
      // With openOnlyFirst false this adds the open error to the missing-argument error and ends
      // the task without evaluating any key.
      FinishRead(task, nullptr, nullptr, false, "Xml_Error_Open", false, true, LookupItem);
      return;
    }
    Class_AddRef(&r);
    if (!Task_RequestXML(task, url.c_str(), &r, Fetched)) {
      void* self = &r;
      Class_Release(&self);
    }
  }
};

struct PlistRead : HandlerHead {
  static constexpr uint32_t kClassId = kPlistReadTaskClassId;

  static void Start(PlistRead& r, void*) {
    TaskStruct* task = r.task;
    if (!Task_HasArgument(task, "path")) {
      MissingArg(task, "\"path\" argument not defined");
      Task_Complete(task, nullptr);
      return;
    }
    // The document can be local because loading and lookups are over before Start returns; both
    // ways out from here release it.
    void* document = Dictionary_Create();
    core::Plist plist(document);
    if (!plist.Load(Expanded(task, "path").c_str())) {
      Task_AddError(task, "Plist_Error_Open");
      Dictionary_Release(&document);
      if (Failed(task))
        Task_Complete(task, nullptr);
      else
        Task_RunSubAction(task, "notRead", nullptr, Task_SubAction_Complete);
      return;
    }
    FinishRead(task, document, Dictionary_SkipRoot(document), true, "Plist_Error_Open", false, false,
               LookupPlistValue);
    Dictionary_Release(&document);
  }
};

// ---------------------------------------------------------------------------
// Writers

struct WriteRun {
  // A run is the user pointer of the pair functions and lives on RunWriter's stack, so they must
  // not keep it.
  TaskStruct* task;
  void* document;
  void* root;  // where the pairs go
  // Used by WritePlistPair alone; the JSON and XML functions write through root.
  core::Plist* plist;
  const char* writeError;
  bool failed = false;
};

// Adds the write error only while the task has none, so several failed pairs do not pile up errors
// and an earlier error stands alone.
void WriteFailed(WriteRun& w) {
  if (!Failed(w.task)) Task_AddError(w.task, w.writeError);
  w.failed = true;
}

// Splits the key path into parent and last key, creates missing parents and sets the value with
// its own type. A key without a parent goes straight into root. Parents are made before the type
// is looked at, so even a skipped pair can leave a new parent dictionary.
bool WriteJSONPair(void* user, const char* key, void* container, void* item) {
  WriteRun& w = *static_cast<WriteRun*>(user);
  void* parent = w.root;
  const std::string parentPath = Dictionary_PathGetParent(key);
  if (!parentPath.empty() && !Dictionary_EnsureDictionaryByPath(w.root, parentPath.c_str(), &parent)) {
    WriteFailed(w);
    return false;
  }
  const std::string name = Dictionary_PathGetKey(key);
  bool ok = true;
  switch (Dictionary_ItemGetType(container, item)) {
    case kBoolean: {
      bool value = false;
      Dictionary_ItemGetBoolean(container, item, &value);
      ok = Dictionary_SetBooleanByKey(parent, name.c_str(), value);
      break;
    }
    case kInt64: {
      int64_t value = 0;
      Dictionary_ItemGetInt64(container, item, &value);
      ok = Dictionary_SetIntByKey(parent, name.c_str(), value);
      break;
    }
    case kFloat64: {
      double value = 0;
      Dictionary_ItemGetFloat(container, item, &value);
      ok = Dictionary_SetFloatByKey(parent, name.c_str(), value);
      break;
    }
    case kString: {
      const std::string value = Task_ExpandString(w.task, Dictionary_ItemGetString(container, item).value_or(""));
      ok = Dictionary_SetStringByKey(parent, name.c_str(), value);
      break;
    }
    default:
      return true;  // containers and nulls are not written
  }
  if (!ok) WriteFailed(w);
  return ok;
}

// Gives the text WriteXMLPair stores: true becomes "true", 42 becomes "42". A container or null
// gives an empty text, so the XML writer sets an empty value where the JSON writer skips the pair.
std::string ValueText(TaskStruct* task, void* container, void* item) {
  switch (Dictionary_ItemGetType(container, item)) {
    case kBoolean: {
      bool value = false;
      Dictionary_ItemGetBoolean(container, item, &value);
      return value ? "true" : "false";
    }
    case kInt64: {
      int64_t value = 0;
      Dictionary_ItemGetInt64(container, item, &value);
      return std::to_string(value);
    }
    case kFloat64: {
      double value = 0;
      Dictionary_ItemGetFloat(container, item, &value);
      char buffer[64];
      // to_chars writes the shortest digits that read back as the same double, whatever the
      // locale: 0.1 gives "0.1". The longest such text has 24 characters, so the buffer suffices.
      // No terminator is written, hence the end pointer.
      const auto end = std::to_chars(buffer, buffer + sizeof buffer, value).ptr;
      return std::string(buffer, end);
    }
    case kString:
      return Task_ExpandString(task, Dictionary_ItemGetString(container, item).value_or(""));
    default:
      return {};
  }
}

bool WriteXMLPair(void* user, const char* key, void* container, void* item) {
  WriteRun& w = *static_cast<WriteRun*>(user);
  const std::string text = ValueText(w.task, container, item);
  const std::string parentPath = Dictionary_PathGetParent(key);
  void* parent = w.root;
  if (!parentPath.empty() && !Dictionary_EnsureDictionaryByPath(w.root, parentPath.c_str(), &parent)) {
    Task_Log(w.task, "Unable to create key xml [%s]", key);
    WriteFailed(w);
    return false;
  }
  const std::string name = Dictionary_PathGetKey(key);
  // A last key starting with '-' becomes a plain string in the parent, with no "#text" below it:
  // "-id" with the number 7 sets "-id" to "7".
  if (!name.empty() && name[0] == '-') {
    if (!Dictionary_SetStringByKey(parent, name.c_str(), text)) {
      WriteFailed(w);
      return false;
    }
    return true;
  }
  void* element = nullptr;
  void* child = nullptr;
  if (Dictionary_ItemFindByKey(parent, name.c_str(), nullptr, &element) &&
      Dictionary_ItemGetType(parent, element) != kDictionary) {
    // An element holding only text becomes one that can hold "#text".
    Dictionary_ItemSetType(parent, element, kDictionary);
    Dictionary_ItemGetDictionaryHandle(parent, element, &child);
  } else {
    // Taken when the key is missing or already a dictionary. child stays null if no dictionary is
    // handed back, which the next test turns into a write error.
    Dictionary_AddDictionary(parent, name.c_str(), &child, nullptr);
  }
  if (!child || !Dictionary_SetStringByKey(child, "#text", text)) {
    WriteFailed(w);
    return false;
  }
  return true;
}

// The type of each local variable picks the SetValue overload, so the value arrives with its own
// type. The key is passed whole, without splitting off a parent. A container or null leaves ok
// false and is a write error here, while WriteJSONPair skips it.
bool WritePlistPair(void* user, const char* key, void* container, void* item) {
  WriteRun& w = *static_cast<WriteRun*>(user);
  bool ok = false;
  switch (Dictionary_ItemGetType(container, item)) {
    case kBoolean: {
      bool value = false;
      Dictionary_ItemGetBoolean(container, item, &value);
      ok = w.plist->SetValue(key, value);
      break;
    }
    case kInt64: {
      int64_t value = 0;
      Dictionary_ItemGetInt64(container, item, &value);
      ok = w.plist->SetValue(key, value);
      break;
    }
    case kFloat64: {
      double value = 0;
      Dictionary_ItemGetFloat(container, item, &value);
      ok = w.plist->SetValue(key, value);
      break;
    }
    case kString:
      ok = w.plist->SetValue(key, Task_ExpandString(w.task, Dictionary_ItemGetString(container, item).value_or("")));
      break;
    default:
      break;
  }
  if (!ok) WriteFailed(w);
  return ok;
}

// The values index the table in Info, so their order and the order of its rows must stay the same:
// kXML is 1 and takes the second row.
enum class Format { kJSON, kXML, kPlist };

struct FormatInfo {
  // The three errors follow the steps of RunWriter: an existing file that does not load, a pair
  // that cannot be set, a save that fails.
  const char* open;
  const char* write;
  const char* save;
  TaskKeyValueFunction pair;
};

const FormatInfo& Info(Format f) {
  static const FormatInfo infos[] = {
      {"Json_Error_Open", "Json_Error_Write", "Json_Error_Save", WriteJSONPair},
      {"Xml_Error_Open", "Xml_Error_Write", "Xml_Error_Save", WriteXMLPair},
      {"Plist_Error_Open", "Plist_Error_Write", "Plist_Error_Save", WritePlistPair},
  };
  return infos[static_cast<int>(f)];
}

struct SaveJob {
  Format format;
  void* document;
};

// Callback for Path_SaveBeside: it writes the document under the name it is given, not to the
// target path. The job is on RunWriter's stack and is valid only during that call.
bool SaveTo(void* user, const char* temporary) {
  SaveJob& job = *static_cast<SaveJob*>(user);
  switch (job.format) {
    case Format::kJSON:
      return core::JSON(job.document).SaveFile(temporary);
    case Format::kXML:
      return core::XML(job.document).SaveFile(temporary);
    case Format::kPlist:
      return core::Plist(job.document).Save(temporary);
  }
  return false;
}

// Fills the caller's document. A false result makes RunWriter add the format's open error.
bool LoadFrom(Format format, void* document, const char* path) {
  switch (format) {
    case Format::kJSON:
      return core::JSON(document).LoadFile(path);
    case Format::kXML:
      return core::XML(document).LoadFile(path);
    case Format::kPlist:
      return core::Plist(document).Load(path);
  }
  return false;
}

// Pairs change only the document in memory, so a write error leaves the file untouched, even by
// the pairs set before it. Both ways out complete the task, so the handlers must not.
void RunWriter(TaskStruct* task, Format format) {
  const FormatInfo& info = Info(format);
  if (!Task_HasArgument(task, "path")) {
    MissingArg(task, "\"path\" argument not defined");
    Task_Complete(task, nullptr);
    return;
  }
  const std::string path = Expanded(task, "path");
  void* document = Dictionary_Create();
  // A missing file is no error: the pairs then go into an empty document. An existing one has to
  // load, or the save would replace its content with the new pairs alone.
  if (Path_Exists(path.c_str()) && !LoadFrom(format, document, path.c_str())) Task_AddError(task, info.open);
  if (!Failed(task)) {
    if (Task_HasKeyValuePairs(task)) {
      void* root = document;
      if (format == Format::kJSON) {
        root = Dictionary_SkipRoot(document);
        // SkipRoot gives back the document itself when there is no root item, as with a new file.
        // A dictionary without a key is then added to hold the pairs.
        if (root == document) root = Dictionary_AddDictionary(document, nullptr, nullptr);
      }
      core::Plist plist(document);
      WriteRun run{task, document, root, &plist, info.write};
      Task_EnumerateKeyValuePairs(task, &run, info.pair);
    } else {
      MissingArg(task, "key/keyValuePairs argument not defined");
    }
  }
  if (!Failed(task)) {
    if (Task_IsVerbose(task)) Dictionary_Dump(document);
    SaveJob job{format, document};
    if (!Path_SaveBeside(path.c_str(), SaveTo, &job)) Task_AddError(task, info.save);
  }
  Dictionary_Release(&document);
  Task_Complete(task, nullptr);
}

// The write handlers only choose the format; RunWriter finishes all the work before Start returns.
struct JSONWrite : HandlerHead {
  static constexpr uint32_t kClassId = kJSONWriteTaskClassId;
  static void Start(JSONWrite& r, void*) { RunWriter(r.task, Format::kJSON); }
};
struct XMLWrite : HandlerHead {
  static constexpr uint32_t kClassId = kXMLWriteTaskClassId;
  static void Start(XMLWrite& r, void*) { RunWriter(r.task, Format::kXML); }
};
struct PlistWrite : HandlerHead {
  static constexpr uint32_t kClassId = kPlistWriteTaskClassId;
  static void Start(PlistWrite& r, void*) { RunWriter(r.task, Format::kPlist); }
};

}  // namespace

// The include of workflow/defaulttasks.h must stay, because its extern declarations give these
// constants external linkage.
const ITask kJSONReadTaskType = Record<JSONRead>("JSONRead");
const ITask kJSONWriteTaskType = Record<JSONWrite>("JSONWrite");
const ITask kXMLReadTaskType = Record<XMLRead>("XMLRead");
const ITask kXMLWriteTaskType = Record<XMLWrite>("XMLWrite");
const ITask kPlistReadTaskType = Record<PlistRead>("PlistRead");
const ITask kPlistWriteTaskType = Record<PlistWrite>("PlistWrite");
