/*
 * Resolves macro keys in the context of a task. Task_ExpandString hands the text to String_Expand,
 * which calls back into Task_ExpandKey for its keys. That function lets WalkPath follow the
 * leading object steps, looks up what remains in the dictionary or task reached, and falls back to
 * the macros of the task and its ancestors, then to the workflow or the application. Values found
 * in a dictionary are expanded again in the context of their owner, so expansion can re-enter this
 * code; for that reason no status lock may be held while expanding.
 */
#include "workflow/taskmacro.h"

#include <mutex>
#include <optional>

#include "core/callback.h"
#include "core/class.h"
#include "core/dictionary.h"
#include "core/expand.h"
#include "core/str.h"
#include "workflow/task_internal.h"
#include "workflow/workflow.h"
#include "workflow/workflowapp.h"

namespace {

using namespace workflow::path_kind;

// Longest rest of a key that is looked up after the object path.
constexpr size_t kMaxRest = 511;

// The default argument is evaluated at the call site, so a failed handle check names the calling
// function's position, not this one.
TaskStruct& Check(TaskStruct* task, const std::source_location& where = std::source_location::current()) {
  core::CheckHandle(task, kTaskClassId, where);
  return *task;
}

// What one path segment means. kOther ends the walk and starts the part that is looked up by name.
enum class Step { kThis, kWorkflow, kParent, kNamedParent, kArgs, kStatus, kOther };

Step Classify(std::string_view segment, std::string_view* name) {
  const core::StringCaseEqualTo eq;
  if (eq(segment, "this")) return Step::kThis;
  if (eq(segment, "workflow")) return Step::kWorkflow;
  if (eq(segment, "parent")) return Step::kParent;
  if (eq(segment, "args")) return Step::kArgs;
  if (eq(segment, "status")) return Step::kStatus;
  // The prefix has seven characters, so parent: with nothing after it is no step. For
  // parent:install the name is install, a view into the caller's text; name is written in this
  // case only.
  if (segment.size() > 7 && eq(segment.substr(0, 7), "parent:")) {
    *name = segment.substr(7);
    return Step::kNamedParent;
  }
  return Step::kOther;
}

// A kind other than kNone with a null object means that the path was understood but a step led
// nowhere. The owner is the task or workflow a dictionary belongs to; it decides which lock guards
// a lookup and in which context the value is expanded.
struct Walk {
  int kind = kNone;
  void* object = nullptr;
  int owner_kind = kNone;
  void* owner = nullptr;
  size_t rest = 0;        // where the first segment that is no object step begins
  bool consumed = false;  // no such segment: the whole text named objects
};

// Follows the object steps of the text from the task.
Walk WalkPath(TaskStruct* task, std::string_view text) {
  // For this.parent.status.progress, this selects the task, parent its parent, and status the
  // parent's dictionary with the parent as owner. The segment progress is no step, so the walk
  // ends with rest at 19, where that word begins.
  Walk w;
  bool failed = false;
  // A step that yields nothing logs once and leaves the object null.
  const auto reach = [&](void* object) {
    w.object = object;
    if (!object && !failed) {
      failed = true;
      Task_Log(task, "Path could not be evaluated to an object (%.*s)", static_cast<int>(text.size()), text.data());
    }
  };
  size_t pos = 0;
  while (pos < text.size() && text[pos] == '{') ++pos;
  for (;;) {
    if (pos >= text.size()) {
      w.rest = pos;
      w.consumed = true;
      return w;
    }
    // A colon does not end a segment, so parent:install stays whole. A dot does, so a parent whose
    // name contains a dot cannot be named this way.
    size_t end = text.find_first_of(".}", pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view name;
    const Step step = Classify(text.substr(pos, end - pos), &name);
    const bool needsObject = step == Step::kParent || step == Step::kNamedParent || step == Step::kArgs ||
                             step == Step::kStatus;
    // A path has to begin with this or workflow. A key such as args.url stops here with kind kNone
    // and rest 0, and is left to the later resolvers.
    if (step == Step::kOther || (w.kind == kNone && needsObject)) {
      w.rest = pos;
      return w;
    }
    // Null once a step has failed. The walk still goes on, so that kind and rest describe the
    // whole path, and the steps below test for it.
    auto* current = w.kind == kTask ? static_cast<TaskStruct*>(w.object) : nullptr;
    // A step that does not apply to the kind reached changes nothing and is passed over.
    switch (step) {
      case Step::kThis:
        if (w.kind == kNone) {
          w.kind = kTask;
          reach(task);
        }
        break;
      case Step::kWorkflow:
        if (w.kind == kNone) {
          w.kind = kWorkflow;
          reach(task->workflow);
        } else if (w.kind == kTask) {
          w.owner_kind = kTask;
          w.owner = current;
          w.kind = kWorkflow;
          reach(current ? current->workflow : nullptr);
        }
        break;
      case Step::kParent:
        if (w.kind == kTask) {
          w.owner_kind = kTask;
          w.owner = current;
          reach(current ? current->parent : nullptr);
        }
        break;
      case Step::kNamedParent:
        if (w.kind == kTask) {
          const std::string wanted(name);
          // The owner is not updated here; a following args or status step sets it before it is
          // used.
          reach(current && current->workflow
                    ? Workflow_GetParentTaskHandleByName(current->workflow, current, wanted.c_str())
                    : nullptr);
        }
        break;
      case Step::kArgs:
        if (w.kind == kTask) {
          w.owner_kind = kTask;
          w.owner = current;
          w.kind = kDictionary;
          reach(current ? current->arguments : nullptr);
        }
        break;
      case Step::kStatus:
        if (w.kind == kTask) {
          w.owner_kind = kTask;
          w.owner = current;
          w.kind = kDictionary;
          reach(current ? current->status : nullptr);
        } else if (w.kind == kWorkflow) {
          auto* workflow = static_cast<Workflow*>(w.object);
          w.owner_kind = kWorkflow;
          w.owner = workflow;
          w.kind = kDictionary;
          reach(workflow ? Workflow_GetStatusDictionaryHandle(workflow) : nullptr);
        }
        break;
      case Step::kOther:
        break;
    }
    // Steps over the delimiter. At the end of the text pos stays there, and the next round marks
    // the path as consumed.
    pos = end < text.size() ? end + 1 : end;
  }
}

// Returns a copy, so the text stays valid after LookUp has let go of the lock.
std::optional<std::string> FindText(void* dictionary, const std::string& path) {
  const char* text = nullptr;
  int length = 0;
  if (!Dictionary_GetBufferPtrByPath(dictionary, path.c_str(), &text, &length)) return std::nullopt;
  return std::string(text, static_cast<size_t>(length));
}

// Looks the rest up in the dictionary reached; a task's status dictionary is
// read under that task's lock, since its observer and workers write it.
std::optional<std::string> LookUp(const Walk& w, const std::string& rest) {
  if (w.owner_kind == kTask) {
    auto* owner = static_cast<TaskStruct*>(w.owner);
    // Only the status dictionary needs the lock; the arguments share the same owner kind but do
    // not change while the task runs.
    if (owner && w.object == owner->status) {
      std::shared_lock lock(owner->status_lock);
      return FindText(w.object, rest);
    }
  }
  return FindText(w.object, rest);
}

}  // namespace

namespace workflow::internal {

bool ExpandKeyCallback(void* task, const char* key, const char* args, std::ostream& out) {
  return Task_ExpandKey(static_cast<TaskStruct*>(task), key, args, out);
}

}  // namespace workflow::internal

std::string Task_ExpandString(TaskStruct* task, std::string_view text) {
  Check(task);
  return String_Expand(text, task, workflow::internal::ExpandKeyCallback);
}

bool Task_ExpandDictionary(TaskStruct* task, void* dictionary) {
  Check(task);
  core::CheckPointer(dictionary);
  return String_ExpandDictionary(dictionary, task, workflow::internal::ExpandKeyCallback);
}

// Tries the object path first, then macros, then the outer resolvers. A path whose lookup finds
// nothing goes on to the macros under its full key.
bool Task_ExpandKey(TaskStruct* task, const char* key, const char* args, std::ostream& out) {
  TaskStruct& t = Check(task);
  core::CheckPointer(key);
  // The macro engine splits "parent:install" at its colon; the path walks the
  // text as written.
  std::string path = key;
  if (args && *args) {
    path += ':';
    path += args;
  }
  const Walk w = WalkPath(task, path);
  // Text that names only objects, such as this.parent, has no value to write, and neither has an
  // empty key. Neither reaches the later resolvers.
  if (w.consumed) return false;

  std::string rest = path.substr(w.rest);
  while (!rest.empty() && rest.back() == '}') rest.pop_back();
  if (rest.size() > kMaxRest) rest.resize(kMaxRest);

  if (w.kind == kDictionary && w.object) {
    std::optional<std::string> value = LookUp(w, rest);
    // The exact spelling goes first; only then is the first letter lowered, so this.args.Url finds
    // Url before url.
    if (!value && !rest.empty()) {
      rest[0] = core::AsciiLower(rest[0]);
      value = LookUp(w, rest);
    }
    if (value) {
      // A macro inside the value refers to the owner: {this.name} in a parent's argument gives the
      // parent's name, not that of the task asking. The status lock is already released, as the
      // value may itself read the same status.
      const std::string expanded =
          w.owner_kind == kWorkflow
              ? Workflow_ExpandString(static_cast<Workflow*>(w.owner), *value)
              : String_Expand(*value, w.owner, workflow::internal::ExpandKeyCallback);
      out << expanded;
      return out.good();
    }
  } else if (w.kind == kTask && w.object) {
    auto* target = static_cast<TaskStruct*>(w.object);
    if (core::StringCaseEqualTo{}(rest, "name")) {
      out << target->name;
      return out.good();
    }
    void* user = nullptr;
    void* function = nullptr;
    if (CallbackBase_GetReal(&target->expand_callback, &user, &function)) {
      // Zero-filled, and the last byte is reset after the call, so a resolver that fills the
      // buffer still leaves a terminated text of at most 8191 bytes.
      std::string buffer(kTaskExpandBufferSize, '\0');
      if (reinterpret_cast<TaskExpandStringCallback>(function)(target, user, rest.c_str(), buffer.data(),
                                                               kTaskExpandBufferSize)) {
        buffer.back() = '\0';
        out << buffer.c_str();
        return out.good();
      }
    }
  }

  // Task macros, the task's own before its ancestors'.
  for (TaskStruct* owner = task; owner; owner = owner->parent) {
    const char* text = nullptr;
    int length = 0;
    // The dictionary is made on first use, possibly while another thread expands; the acquire load
    // keeps its contents from being read before the pointer.
    void* macros = __atomic_load_n(&owner->macros, __ATOMIC_ACQUIRE);
    // Looked up by key alone, without args, and written as stored.
    if (macros && Dictionary_GetBufferPtrByKey(macros, key, &text, &length)) {
      out.write(text, length);
      return true;
    }
  }
  if (t.workflow) return Workflow_ExpandKey(t.workflow, key, args ? args : "", out);
  return WorkflowApp_ExpandKey(nullptr, key, args ? args : "", out);
}

// Returns true even when the path leads nowhere, so callers must test kind and object. Trailing
// segments that are no steps are ignored: this.status.x gives the status dictionary.
bool Task_EvaluatePathToObject(TaskStruct* task, const char* path, int* kind, void** object) {
  Check(task);
  core::CheckPointer(path);
  core::CheckPointer(kind);
  core::CheckPointer(object);
  const Walk w = WalkPath(task, path);
  *kind = w.kind;
  *object = w.object;
  return true;
}

bool Task_SetExpandStringCallback(TaskStruct* task, void* user, TaskExpandStringCallback function) {
  TaskStruct& t = Check(task);
  // Stored untyped; Task_ExpandKey casts it back to the same function type before calling it, so
  // both casts have to change together.
  return CallbackBase_SetReal(&t.expand_callback, false, user, reinterpret_cast<void*>(function));
}

bool Task_GetExpandStringCallback(TaskStruct* task, void** user, TaskExpandStringCallback* function) {
  TaskStruct& t = Check(task);
  core::CheckPointer(user);
  core::CheckPointer(function);
  void* raw = nullptr;
  const bool set = CallbackBase_GetReal(&t.expand_callback, user, &raw);
  *function = reinterpret_cast<TaskExpandStringCallback>(raw);
  return set;
}
