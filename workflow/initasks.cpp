/*
 * Reads and writes INI files and defines macros for the workflow or the whole application. For the
 * INI tasks Start does the whole job in one call: it loads the file into a dictionary of its own,
 * looks up or sets the wanted keys, releases the dictionary and ends the task. The macro task
 * gathers its pairs from the arguments, or from a fetched document that a callback handles later.
 * Values that are looked up or added are also fired as status values of the task.
 */
#include "workflow/initasks.h"

#include <filesystem>
#include <string>

#include "core/dictionary.h"
#include "core/fileops.h"
#include "core/ini.h"
#include "core/stream.h"
#include "workflow/defaulttasks.h"
#include "workflow/subaction.h"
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

// Copies by length and not up to a terminator. An item whose buffer cannot be had gives an empty
// string.
std::string ItemText(void* container, void* item) {
  const char* text = nullptr;
  int length = 0;
  if (!Dictionary_ItemGetBufferPtr(container, item, &text, &length) || !text) return {};
  return std::string(text, static_cast<size_t>(length));
}

// Keeps dictionaries, lists and nulls from becoming macro values.
bool IsScalar(void* container, void* item) {
  const int type = Dictionary_ItemGetType(container, item);
  return type != kind::kDictionary && type != kind::kList && type != kind::kNull;
}

// ---------------------------------------------------------------------------
// IniRead

struct IniRead : HandlerHead {
  static constexpr uint32_t kClassId = kIniReadTaskClassId;

  // Fires the value (empty when absent) under the name as written; true
  // when the key was found.
  static bool ReadKey(TaskStruct* task, void* section, const std::string& name) {
    const std::string key = Task_ExpandString(task, name);
    const std::optional<std::string>& value = Dictionary_GetStringByKey(section, key.c_str());
    const std::string text = value.value_or("");
    Task_SetStatusString(task, name.c_str(), text.c_str());
    Task_Log(task, "Read value %s = %s", name.c_str(), text.c_str());
    // A key that is present with an empty value counts as found, although its status text is the
    // same as that of an absent key.
    return value.has_value();
  }

  static void Start(IniRead& h, void*) {
    TaskStruct* task = h.task;
    const std::optional<std::string> path = Task_GetStringArgument(task, "path");
    if (!path) {
      MissingArgument(task, "\"path\" argument not defined");
      return;
    }
    // Owned by this function: each return below has to release it first.
    void* document = Dictionary_Create();
    core::Ini ini(document, Task_GetBooleanArgument(task, "escape", true));
    if (!ini.LoadFile(path->c_str())) {
      Dictionary_Release(&document);
      Task_AddError(task, "Ini_Error_Open");
      Task_Complete(task, nullptr);
      return;
    }
    if (Task_IsVerbose(task)) Dictionary_Dump(document);
    // Without a section argument the keys are looked up at the top level. A section that is found
    // is a pointer into the document, not released on its own and not to be used after the
    // document is gone.
    void* section = document;
    if (auto name = Task_GetStringArgument(task, "section")) {
      // A missing section is no error: "notRead" runs, as for a missing key, but no status values
      // are fired for the keys.
      if (!Dictionary_GetDictionaryByKey(document, name->c_str(), &section)) {
        Dictionary_Release(&document);
        Task_RunSubAction(task, "notRead", nullptr, Task_SubAction_Complete);
        return;
      }
    }
    bool all = true;
    void* keys = nullptr;
    const char* key = nullptr;
    void* arguments = Task_GetDictionaryHandle(task);
    // A non-empty keys list wins over key; an absent or empty one falls back to it.
    if (Dictionary_GetListByKey(arguments, "keys", &keys) && Dictionary_ItemGetCount(keys) > 0) {
      void* item = nullptr;
      for (bool more = Dictionary_ItemGetFirst(keys, &item); more; more = Dictionary_ItemGetNext(keys, item, &item)) {
        // Entries that are not strings are passed over and do not affect all.
        if (Dictionary_ItemGetType(keys, item) != kind::kString) continue;
        // ReadKey stands to the left of && so that it runs even after an earlier key was missing.
        // The other way round, the remaining values would not be fired.
        all = ReadKey(task, section, ItemText(keys, item)) && all;
      }
    } else if (Dictionary_GetStringPtrByKey(arguments, "key", &key)) {
      all = ReadKey(task, section, key);
    } else {
      Task_Log(task, "keys/key argument not defined");
      Task_AddError(task, kTaskErrorMissingArg);
    }
    Dictionary_Release(&document);
    if (Task_HasError(task, nullptr)) {
      Task_Complete(task, nullptr);
      return;
    }
    Task_RunSubAction(task, all ? "read" : "notRead", nullptr, Task_SubAction_Complete);
  }
};

// ---------------------------------------------------------------------------
// IniWrite

// Writes the file beside its destination and renames it over, so that a
// save that fails part-way leaves the old file whole.
bool SaveReplacing(core::Ini& ini, const std::string& path) {
  // The lambda captures nothing, so it can serve as a plain function pointer; the Ini reaches it
  // through the user pointer.
  return Path_SaveBeside(
      path.c_str(), [](void* user, const char* temporary) { return static_cast<core::Ini*>(user)->SaveFile(temporary); },
      &ini);
}

struct IniWrite : HandlerHead {
  static constexpr uint32_t kClassId = kIniWriteTaskClassId;
  // Where WritePair stores its keys: the document or a section inside it. Set only while Start
  // enumerates the pairs, and null again before the document is released.
  void* target = nullptr;

  static bool WritePair(void* user, const char* key, void* container, void* item) {
    IniWrite& h = *static_cast<IniWrite*>(user);
    const std::string written = ItemText(container, item);
    const std::string value = Task_ExpandString(h.task, written);
    Dictionary_SetStringByKey(h.target, key, std::string_view(value));
    // Logs the text as written, before expansion, whereas the file gets the expanded value.
    Task_Log(h.task, "Write value %s = %s", key, written.c_str());
    return true;
  }

  static void Start(IniWrite& h, void*) {
    TaskStruct* task = h.task;
    const std::optional<std::string> path = Task_GetStringArgument(task, "path");
    if (!path) {
      MissingArgument(task, "\"path\" argument not defined");
      return;
    }
    void* document = Dictionary_Create();
    core::Ini ini(document, Task_GetBooleanArgument(task, "escape", true));
    std::error_code error;
    // With the error argument a failed check gives false instead of throwing, and the file is then
    // treated as new.
    if (std::filesystem::exists(*path, error)) {
      // The error keeps the save below from running. Otherwise the new pairs alone would replace
      // whatever the unreadable file holds.
      if (!ini.LoadFile(path->c_str())) Task_AddError(task, "Ini_Error_Open");
    } else if (Task_GetBooleanArgument(task, "unicode", false)) {
      ini.SetEncoding(core::bom::kUtf16LE);
    }
    if (!Task_HasError(task, nullptr)) {
      h.target = document;
      // With a section argument the pairs go into that dictionary, otherwise into the top level.
      if (auto section = Task_GetStringArgument(task, "section"))
        Dictionary_EnsureDictionary(document, section->c_str(), nullptr, &h.target);
      if (Task_HasKeyValuePairs(task)) {
        Task_EnumerateKeyValuePairs(task, &h, WritePair);
      } else {
        Task_Log(task, "keyValuePairs/key argument not defined");
        Task_AddError(task, kTaskErrorMissingArg);
      }
      h.target = nullptr;
    }
    // A failed load, missing pairs or an error already on the task all leave the file on disk
    // untouched.
    if (!Task_HasError(task, nullptr)) {
      if (Task_IsVerbose(task)) Dictionary_Dump(document);
      if (!SaveReplacing(ini, *path)) Task_AddError(task, "Ini_Error_Save");
    }
    Dictionary_Release(&document);
    Task_Complete(task, nullptr);
  }
};

// ---------------------------------------------------------------------------
// Macro

struct Macro : HandlerHead {
  static constexpr uint32_t kClassId = kMacroTaskClassId;
  bool global = false;

  static void Add(Macro& h, const std::string& key, const std::string& value) {
    if (h.global) {
      Task_Log(h.task, "Adding macro %s=%s (global)", key.c_str(), value.c_str());
      WorkflowApp_AddMacro(key.c_str(), value.c_str());
    } else if (Workflow* workflow = Task_GetWorkflowHandle(h.task)) {
      Workflow_AddMacro(workflow, key.c_str(), value.c_str());
    } else {
      // Not an error: without a workflow the macro is dropped with this log line and the task goes
      // on.
      Task_Log(h.task, "No workflow for macro %s", key.c_str());
    }
  }

  static void AddDictionary(Macro& h, void* dictionary) {
    if (!dictionary) return;
    // Expansion is done on a copy, so the task's own arguments keep their macros unexpanded.
    void* copy = Dictionary_Create();
    Dictionary_Merge(copy, dictionary, core::merge_flags::kOverwrite);
    Task_ExpandDictionary(h.task, copy);
    void* item = nullptr;
    bool any = false;
    for (bool more = Dictionary_ItemGetFirst(copy, &item); more; more = Dictionary_ItemGetNext(copy, item, &item)) {
      // Set before the filter below, so a dictionary holding nothing but containers is still fired
      // as status, though no macro comes of it.
      any = true;
      const char* key = nullptr;
      if (!Dictionary_ItemGetKeyPtr(copy, item, &key) || !key || !IsScalar(copy, item)) continue;
      Add(h, key, ItemText(copy, item));
    }
    if (any) Task_SetStatusWithDictionary(h.task, copy);
    Dictionary_Release(&copy);
  }

  // Finishes what Start began for a url. A nonzero error skips the macros, and the task is
  // completed either way. A null document root is caught by AddDictionary's own check.
  static bool OnDocument(TaskStruct* task, void* user, void* document, int error, int) {
    Macro& h = workflow::handler::Check<Macro>(user);
    if (error == 0) AddDictionary(h, Dictionary_SkipRoot(document));
    return Task_Complete(task, nullptr);
  }

  static void Start(Macro& h, void*) {
    TaskStruct* task = h.task;
    h.global = Task_GetBooleanArgument(task, "global", false);
    void* arguments = Task_GetDictionaryHandle(task);
    const char* url = nullptr;
    // A url takes precedence: key and keyValuePairs beside it are ignored, and completing the task
    // is left to OnDocument.
    if (Task_GetArgumentPtr(task, "url", &url)) {
      Task_RequestAuto(task, Task_ExpandString(task, url).c_str(), &h, OnDocument);
      return;
    }
    void* pairs = nullptr;
    const bool hasPairs = Dictionary_GetDictionaryByKey(arguments, "keyValuePairs", &pairs);
    const char* key = nullptr;
    void* value = nullptr;
    // A key whose value is absent, null or a container does not count, and the task falls back to
    // keyValuePairs.
    if (Dictionary_GetStringPtrByKey(arguments, "key", &key) &&
        Dictionary_ItemFindByKey(arguments, "value", nullptr, &value) && IsScalar(arguments, value)) {
      const std::string name = Task_ExpandString(task, key);
      const std::string text = Task_ExpandString(task, ItemText(arguments, value));
      Add(h, name, text);
      Task_SetStatusString(task, name.c_str(), text.c_str());
      // The pairs follow the single key, so a name given in both ends with the value from the
      // pairs.
      if (hasPairs) AddDictionary(h, pairs);
      Task_Complete(task, nullptr);
      return;
    }
    if (hasPairs) {
      AddDictionary(h, pairs);
      Task_Complete(task, nullptr);
      return;
    }
    MissingArgument(task, "key/keyValuePairs argument not defined");
  }
};

}  // namespace

const ITask kIniReadTaskType = Record<IniRead>("IniRead");
const ITask kIniWriteTaskType = Record<IniWrite>("IniWrite");
const ITask kMacroTaskType = Record<Macro>("Macro");
