/*
 * Reads a task's arguments as text, numbers, booleans, dictionaries or key/value pairs. The scalar
 * readers build on Task_GetStringArgument, which fetches the stored text and expands its macros
 * before anything is decoded, so a macro can supply a number, a flag or a whole JSON document.
 * Values stored as numbers, dictionaries or lists are taken in that form first, and text is the
 * fallback. Failure is reported through the return value; JSON text goes through Task_DecodeJSON,
 * which also records its errors on the task.
 */
#include "workflow/taskargs.h"

#include <charconv>

#include "core/class.h"
#include "core/cmdline.h"
#include "core/dictionary.h"
#include "core/str.h"
#include "workflow/taskmacro.h"
#include "workflow/taskrequest.h"

namespace {

namespace kind = core::dictionary_kind;
using core::merge_flags::kOverwrite;

// Checks the name before the dictionary is fetched, so the readers that take a name need no check
// of their own.
void* Arguments(TaskStruct* task, const char* name) {
  core::CheckPointer(name);
  return Task_GetDictionaryHandle(task);
}

// Copies by length, not up to the first NUL, so embedded NULs survive. An item without text gives
// no value.
std::optional<std::string> RawText(void* container, void* item) {
  const char* text = nullptr;
  int length = 0;
  if (!Dictionary_ItemGetBufferPtr(container, item, &text, &length)) return std::nullopt;
  return std::string(text, static_cast<size_t>(length));
}

}  // namespace

bool Task_HasArgument(TaskStruct* task, const char* name) {
  return Dictionary_ContainsKey(Arguments(task, name), name);
}

int Task_GetArgumentType(TaskStruct* task, const char* name) {
  int type = kind::kUnknown;
  if (!Dictionary_GetTypeByKey(Arguments(task, name), name, &type)) return kind::kUnknown;
  return type;
}

bool Task_GetArgumentPtr(TaskStruct* task, const char* name, const char** text) {
  core::CheckPointer(text);
  int length = 0;
  return Dictionary_GetBufferPtrByKey(Arguments(task, name), name, text, &length);
}

std::optional<std::string> Task_GetStringArgument(TaskStruct* task, const char* name) {
  const char* text = nullptr;
  int length = 0;
  if (!Dictionary_GetBufferPtrByKey(Arguments(task, name), name, &text, &length)) return std::nullopt;
  return Task_ExpandString(task, std::string_view(text, static_cast<size_t>(length)));
}

std::optional<std::string> Task_GetMultiStringArgument(TaskStruct* task, const char* name) {
  void* arguments = Arguments(task, name);
  void* list = nullptr;
  // An empty list is not handled here: it falls through to Task_GetStringArgument, as a scalar or
  // an absent name does.
  if (Dictionary_GetListByKey(arguments, name, &list) && Dictionary_ItemGetCount(list) > 0) {
    std::string text;
    void* item = nullptr;
    for (bool more = Dictionary_ItemGetFirst(list, &item); more; more = Dictionary_ItemGetNext(list, item, &item)) {
      const int type = Dictionary_ItemGetType(list, item);
      // Nested containers are left out. A list holding nothing else therefore reads as an empty
      // string, not as an absent argument.
      if (type == kind::kList || type == kind::kDictionary) continue;
      const std::optional<std::string> entry = RawText(list, item);
      if (!entry) continue;
      // Quoted and escaped so that an entry holding quotes or backslashes
      // cannot move the boundaries of the others.
      text += CommandLine_Quote(Task_ExpandString(task, *entry));
      text += ' ';
    }
    return text;
  }
  return Task_GetStringArgument(task, name);
}

bool Task_GetBooleanArgument(TaskStruct* task, const char* name, bool* value) {
  core::CheckPointer(value);
  *value = false;
  // Absent and undecodable text both return false, so the overload with a default uses that
  // default for either.
  const std::optional<std::string> text = Task_GetStringArgument(task, name);
  if (!text) return false;
  const std::optional<bool> decoded = String_DecodeBoolean(*text);
  if (!decoded) return false;
  *value = *decoded;
  return true;
}

bool Task_GetBooleanArgument(TaskStruct* task, const char* name, bool defaultValue) {
  bool value = false;
  return Task_GetBooleanArgument(task, name, &value) ? value : defaultValue;
}

bool Task_GetNumberArgument(TaskStruct* task, const char* name, double* value) {
  core::CheckPointer(value);
  *value = 0;
  // A number of the document is its value, whatever form its text has (1e3).
  const int type = Task_GetArgumentType(task, name);
  // A stored number skips the text parser: 1e3 in the document is 1000, while the string 1e3 is
  // refused below, since the fixed format stops at the e.
  if (type == kind::kInt64 || type == kind::kFloat64)
    return Dictionary_GetFloatByKey(Arguments(task, name), name, value);
  const std::optional<std::string> text = Task_GetStringArgument(task, name);
  if (!text || !String_IsNumeric(text->c_str())) return false;
  // The whole text must be the number: "", "-", "." and "1.2.3" are none.
  double parsed = 0;
  const char* begin = text->data();
  const char* end = begin + text->size();
  const auto [stop, error] = std::from_chars(begin, end, parsed, std::chars_format::fixed);
  // from_chars also succeeds on a prefix: in 1.2.3 it reads 1.2 and stops at the second dot, so
  // the stop position has to be compared with the end.
  if (error != std::errc() || stop != end) return false;
  *value = parsed;
  return true;
}

bool Task_GetDictionaryArgument(TaskStruct* task, const char* name, void* target) {
  core::CheckPointer(target);
  void* arguments = Arguments(task, name);
  void* child = nullptr;
  if (Dictionary_GetDictionaryByKey(arguments, name, &child)) {
    Dictionary_Merge(target, child, kOverwrite);
    return true;
  }
  if (Dictionary_GetListByKey(arguments, name, &child)) {
    void* copy = nullptr;
    // The null key adds an unnamed list to the target; the entries are then merged into that new
    // list, not into the target itself.
    Dictionary_AddList(target, nullptr, &copy, nullptr);
    Dictionary_Merge(copy, child, kOverwrite);
    Dictionary_Dump(target);
    return true;
  }
  const std::optional<std::string> text = Task_GetStringArgument(task, name);
  if (!text) return false;
  // Decoded into a dictionary of its own, because the plain path of Task_DecodeJSON loads straight
  // into its target and can fail partway. The caller's target changes only on success.
  void* decoded = Dictionary_Create();
  const bool ok = Task_DecodeJSON(task, text->data(), static_cast<int>(text->size()), decoded);
  if (ok) Dictionary_Merge(target, Dictionary_SkipRoot(decoded), kOverwrite);
  Dictionary_Release(&decoded);
  return ok;
}

// Tests presence only: an empty keyValuePairs counts here, although Task_EnumerateKeyValuePairs
// makes no call for it.
bool Task_HasKeyValuePairs(TaskStruct* task) {
  void* arguments = Task_GetDictionaryHandle(task);
  return Dictionary_ContainsKey(arguments, "keyValuePairs") ||
         (Dictionary_ContainsKey(arguments, "key") && Dictionary_ContainsKey(arguments, "value"));
}

bool Task_EnumerateKeyValuePairs(TaskStruct* task, void* user, TaskKeyValueFunction function) {
  core::CheckPointer(reinterpret_cast<const void*>(function));
  void* arguments = Task_GetDictionaryHandle(task);
  void* pairs = nullptr;
  // A filled keyValuePairs wins, and key and value are then ignored; an empty one leaves the
  // choice to them.
  if (Dictionary_GetDictionaryByKey(arguments, "keyValuePairs", &pairs) && Dictionary_ItemGetCount(pairs) > 0) {
    bool any = false;
    void* item = nullptr;
    for (bool more = Dictionary_ItemGetFirst(pairs, &item); more; more = Dictionary_ItemGetNext(pairs, item, &item)) {
      const char* key = nullptr;
      if (!Dictionary_ItemGetKeyPtr(pairs, item, &key) || !key) break;
      const std::string expanded = Task_ExpandString(task, key);
      // A false answer stops the enumeration, but pairs accepted earlier still make the result
      // true.
      if (!function(user, expanded.c_str(), pairs, item)) break;
      any = true;
    }
    return any;
  }
  const char* key = nullptr;
  void* value = nullptr;
  if (Dictionary_GetStringPtrByKey(arguments, "key", &key) &&
      Dictionary_ItemFindByKey(arguments, "value", nullptr, &value)) {
    const std::string expanded = Task_ExpandString(task, key);
    return function(user, expanded.c_str(), arguments, value);
  }
  return false;
}
