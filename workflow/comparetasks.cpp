/*
 * Carries out tasks that pick a named sub-action from a comparison, take a named lock, or read and
 * write environment variables. Start checks the arguments and fails the task when one is missing
 * or malformed; otherwise it works out an order or a yes/no answer. String, number and version
 * orders meet in RunOrderOutcomes, where a first sub-action's callback either completes the task
 * or starts a second one. Once a sub-action has been started, completion belongs to its callback,
 * so Start must not complete the task as well. Singleton also keeps its lock on the handler across
 * that gap.
 */
#include "workflow/comparetasks.h"

#include <algorithm>
#include <memory>
#include <optional>
#include <string>

#include "core/dictionary.h"
#include "core/shell.h"
#include "core/singleinstance.h"
#include "core/str.h"
#include "workflow/defaulttasks.h"
#include "workflow/subaction.h"
#include "workflow/task.h"
#include "workflow/taskargs.h"
#include "workflow/taskhandler.h"
#include "workflow/taskmacro.h"

namespace {

using workflow::handler::HandlerHead;
using workflow::handler::Record;

// Logs and fails a task whose required argument is missing; false then.
bool Require(TaskStruct* task, const char* name) {
  // Tests presence only: a "numberOne" holding text passes here and is turned down later by
  // NumberCompare.
  if (Task_HasArgument(task, name)) return true;
  Task_Log(task, "\"%s\" argument not defined", name);
  // The error is added before the completion, and false tells the caller to return without
  // touching the outcome sub-actions.
  Task_AddError(task, kTaskErrorMissingArg);
  Task_Complete(task, nullptr);
  return false;
}

// Fails a task whose argument is present but unusable. The message goes through "%s", so a percent
// sign in it is not read as a format.
bool Invalid(TaskStruct* task, const char* message) {
  Task_Log(task, "%s", message);
  Task_AddError(task, kTaskErrorInvalidArg);
  return Task_Complete(task, nullptr);
}

// "notEqualTo" has run: the direction runs next, then the task completes.
bool AfterGreater(TaskStruct* task, void*, void* result) {
  return Task_RunSubActionNext(task, "greaterThan", result, nullptr, Task_SubAction_Complete);
}

// Counterpart for a negative order: comparing 3 to 5 runs "notEqualTo", then "lessThan", handing
// the first result on to the second.
bool AfterLess(TaskStruct* task, void*, void* result) {
  return Task_RunSubActionNext(task, "lessThan", result, nullptr, Task_SubAction_Complete);
}

// Only the sign of the order counts, so -7 and -1 take the same path. The direction is carried by
// the choice of callback, which is why no user pointer is passed.
void RunOrderOutcomes(TaskStruct* task, int order) {
  if (order == 0)
    Task_RunSubAction(task, "equalTo", nullptr, Task_SubAction_Complete);
  else
    Task_RunSubAction(task, "notEqualTo", nullptr, order > 0 ? AfterGreater : AfterLess);
}

// The unsigned result keeps bytes above 127 positive: 0xE9 counts as 233, not -23, matching the
// case-sensitive branch.
unsigned char Lower(char c) { return static_cast<unsigned char>(core::AsciiLower(c)); }

// The difference of the first differing bytes of the common length, else
// the shorter text is less.
int CompareStrings(const std::string& one, const std::string& two, bool ignoreCase) {
  const size_t common = std::min(one.size(), two.size());
  for (size_t i = 0; i < common; ++i) {
    // With ignoreCase, "Zed" against "apple" gives 122 - 97 = 25; without it, 90 - 97 = -7, so the
    // flag can reverse the outcome.
    const int a = ignoreCase ? Lower(one[i]) : static_cast<unsigned char>(one[i]);
    const int b = ignoreCase ? Lower(two[i]) : static_cast<unsigned char>(two[i]);
    if (a != b) return a - b;
  }
  // Reached when the common part is equal: "ab" against "abc" gives -1, and two empty strings give
  // 0.
  if (one.size() == two.size()) return 0;
  return one.size() < two.size() ? -1 : 1;
}

// An empty part is found at position 0, so it counts as contained in any text, even an empty one.
bool Contains(const std::string& text, const std::string& part, bool ignoreCase) {
  if (!ignoreCase) return text.find(part) != std::string::npos;
  return StringLower(text).find(StringLower(part)) != std::string::npos;
}

// Both string arguments, or nullopt when the task has been failed.
std::optional<std::pair<std::string, std::string>> TwoStrings(TaskStruct* task, const char* one, const char* two) {
  // The short circuit stops at the first missing argument, so the task is failed and completed
  // once even when both are absent.
  if (!Require(task, one) || !Require(task, two)) return std::nullopt;
  return std::make_pair(Task_GetStringArgument(task, one).value_or(""), Task_GetStringArgument(task, two).value_or(""));
}

// ---------------------------------------------------------------------------
// Comparisons

struct StringContains : HandlerHead {
  static constexpr uint32_t kClassId = kStringContainsTaskClassId;

  static void Start(StringContains& h, void*) {
    TaskStruct* task = h.task;
    const auto strings = TwoStrings(task, "stringOne", "stringTwo");
    // The task has already been completed by Require, so nothing more may be done with it here.
    if (!strings) return;
    const auto& [one, two] = *strings;
    const bool found = Contains(one, two, Task_GetBooleanArgument(task, "ignoreCase", false));
    Task_Log(task, "String %s contains %s = %d", one.c_str(), two.c_str(), found ? 1 : 0);
    Task_RunSubAction(task, found ? "found" : "notFound", nullptr, Task_SubAction_Complete);
  }
};

struct StringCompare : HandlerHead {
  static constexpr uint32_t kClassId = kStringCompareTaskClassId;

  static void Start(StringCompare& h, void*) {
    TaskStruct* task = h.task;
    const auto strings = TwoStrings(task, "stringOne", "stringTwo");
    if (!strings) return;
    const auto& [one, two] = *strings;
    const int order = CompareStrings(one, two, Task_GetBooleanArgument(task, "ignoreCase", false));
    Task_Log(task, "Compare string %s to %s = %d", one.c_str(), two.c_str(), order);
    // The order may be any byte difference, not just -1, 0 or 1; the log line above shows it
    // unreduced.
    RunOrderOutcomes(task, order);
  }
};

struct NumberCompare : HandlerHead {
  static constexpr uint32_t kClassId = kNumberCompareTaskClassId;

  static void Start(NumberCompare& h, void*) {
    TaskStruct* task = h.task;
    if (!Require(task, "numberOne") || !Require(task, "numberTwo")) return;
    double one = 0;
    double two = 0;
    // The two conversions are tested separately so that the log names the argument at fault.
    if (!Task_GetNumberArgument(task, "numberOne", &one)) {
      Invalid(task, "numberOne argument is not numeric");
      return;
    }
    if (!Task_GetNumberArgument(task, "numberTwo", &two)) {
      Invalid(task, "numberTwo argument is not numeric");
      return;
    }
    Task_Log(task, "Compare number %f to %f", one, two);
    // A NaN on either side is neither equal nor greater.
    RunOrderOutcomes(task, one == two ? 0 : (one > two ? 1 : -1));
  }
};

struct VersionCompare : HandlerHead {
  static constexpr uint32_t kClassId = kVersionCompareTaskClassId;

  static void Start(VersionCompare& h, void*) {
    TaskStruct* task = h.task;
    const auto versions = TwoStrings(task, "versionOne", "versionTwo");
    if (!versions) return;
    const auto& [one, two] = *versions;
    int order = 0;
    // A false return means a version could not be parsed; the order is then not used, since its
    // initial 0 would read as "equalTo".
    if (!String_CompareVersion(one.c_str(), two.c_str(), &order)) {
      Invalid(task, "versionOne or versionTwo has incorrect format");
      return;
    }
    Task_Log(task, "Compare version %s to %s = %d", one.c_str(), two.c_str(), order);
    RunOrderOutcomes(task, order);
  }
};

// ---------------------------------------------------------------------------
// Singleton

struct Singleton : HandlerHead {
  static constexpr uint32_t kClassId = kSingletonTaskClassId;
  // Held by the handler rather than by Start, because the lock has to last until OnOutcome, beyond
  // the call that acquired it.
  std::unique_ptr<core::AppTrack> guard;

  // The outcome has run: the guard goes, the task completes.
  static bool OnOutcome(TaskStruct* task, void* user, void* result) {
    Singleton& h = workflow::handler::Check<Singleton>(user);
    // Released before the completion, so whatever follows the task can take the same name, and the
    // handler is not used after Task_Complete.
    h.guard.reset();
    return Task_Complete(task, result);
  }

  static void Start(Singleton& h, void*) {
    TaskStruct* task = h.task;
    const std::optional<std::string> name = Task_GetStringArgument(task, "name");
    if (!name) {
      Require(task, "name");
      return;
    }
    h.guard = core::AppTrack::Create(*name);
    // A timeout of 0 makes this a test rather than a wait: if another holder has the name,
    // "exists" runs at once.
    if (h.guard->AcquireWithTimeout(0)) {
      Task_Log(task, "Lock does not exist (%s)", name->c_str());
      Task_RunSubAction(task, "missing", &h, OnOutcome);
      return;
    }
    // This guard did not get the lock, so it is dropped before the outcome runs; the reset in
    // OnOutcome then finds it empty and does nothing.
    h.guard.reset();
    Task_Log(task, "Lock already exists (%s)", name->c_str());
    Task_RunSubAction(task, "exists", &h, OnOutcome);
  }
};

// ---------------------------------------------------------------------------
// Environment

void SetVariable(TaskStruct* task, const std::string& key, const std::string& value) {
  Task_Log(task, "Set environment variable %s = %s", key.c_str(), value.c_str());
  Platform_SetEnvironmentVariable(key.c_str(), value.c_str());
}

// One handler serves four type names. The arguments are looked at first, and the type name matters
// only for a key without a value.
struct Environment : HandlerHead {
  static constexpr uint32_t kClassId = kEnvironmentTaskClassId;

  static void Start(Environment& h, void*) {
    TaskStruct* task = h.task;
    const std::optional<std::string> key = Task_GetStringArgument(task, "key");
    const std::optional<std::string> value = Task_GetStringArgument(task, "value");
    // An empty value still counts as present, so it sets the variable to an empty string instead
    // of reading or unsetting it.
    if (key && value) {
      SetVariable(task, *key, *value);
    } else if (key && Task_IsType(task, "EnvironmentUnset")) {
      Task_Log(task, "Unset environment variable %s", key->c_str());
      Platform_UnsetEnvironmentVariable(key->c_str());
    } else if (key) {
      Task_Log(task, "Get environment variable %s", key->c_str());
      // The value read is published as a task status under the variable's own name.
      Task_SetStatusString(task, key->c_str(), Platform_GetEnvironmentVariable(key->c_str()).c_str());
    } else {
      void* pairs = nullptr;
      // Without a key, a missing dictionary and an empty one are treated alike: both are a missing
      // argument.
      if (!Dictionary_GetDictionaryByKey(Task_GetDictionaryHandle(task), "keyValuePairs", &pairs) ||
          Dictionary_ItemGetCount(pairs) == 0) {
        Task_Log(task, "key/keyValuePairs argument not defined");
        Task_AddError(task, kTaskErrorMissingArg);
      } else {
        void* item = nullptr;
        for (bool more = Dictionary_ItemGetFirst(pairs, &item); more; more = Dictionary_ItemGetNext(pairs, item, &item)) {
          const char* name = nullptr;
          const char* text = nullptr;
          if (!Dictionary_ItemGetKeyPtr(pairs, item, &name) || !name || !Dictionary_ItemGetStringPtr(pairs, item, &text))
            continue;
          // Names and values are both macro-expanded here, since they are read straight from the
          // dictionary. An item without text sets an empty value.
          SetVariable(task, Task_ExpandString(task, name), Task_ExpandString(task, text ? text : ""));
        }
      }
    }
    // The branches above meet here, the failing one with its error already added, so the task
    // completes exactly once.
    Task_Complete(task, nullptr);
  }
};

}  // namespace

const ITask kStringContainsTaskType = Record<StringContains>("StringContains");
const ITask kStringCompareTaskType = Record<StringCompare>("StringCompare");
const ITask kNumberCompareTaskType = Record<NumberCompare>("NumberCompare");
const ITask kVersionCompareTaskType = Record<VersionCompare>("VersionCompare");
const ITask kSingletonTaskType = Record<Singleton>("Singleton");
const ITask kEnvironmentTaskType = Record<Environment>("Environment");
const ITask kEnvironmentGetTaskType = Record<Environment>("EnvironmentGet");
const ITask kEnvironmentSetTaskType = Record<Environment>("EnvironmentSet");
// The one alias whose name is tested in Start; the other three behave alike for the same
// arguments.
const ITask kEnvironmentUnsetTaskType = Record<Environment>("EnvironmentUnset");
