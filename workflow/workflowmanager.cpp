/*
 * Decides when the tasks of workflows run: it queues them, limits how many are active, makes them
 * wait for dependencies and reports the outcome as notifications. QueueTask starts a task or puts
 * it in one of two queues, and WorkflowManager_Process, which has to be called repeatedly, takes
 * waiting entries out through TakeFrom. Notification observers close the loop: they drop finished
 * tasks from the active list and work out which tasks are available next. The state sits in the
 * single Manager behind M(), where Changed marks that a new status is due. WorkflowManager_Init
 * comes first; a worker process gets only the load, start and unload flow.
 */
#include "workflow/workflowmanager.h"

#include <cmath>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/class.h"
#include "core/dictionary.h"
#include "core/json.h"
#include "core/log.h"
#include "core/notification.h"
#include "core/shell.h"
#include "core/str.h"
#include "core/sysinfo.h"
#include "core/time.h"
#include "workflow/dependencychain.h"
#include "workflow/workflow.h"
#include "workflow/workflowapp.h"

namespace {

using core::log_level::kDebug;
using core::log_level::kError;

#define WM_LOG(level, ...) Log_PrintInt(level, __FILE__, __LINE__, 0, __VA_ARGS__)

// Folds only the ASCII letters A to Z, so the result does not depend on the locale. "State" equals
// "state", while other bytes must match exactly.
bool SameText(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Splits at commas and trims blanks and tabs, so "install, update" gives "install" and "update".
// An empty text gives no members and a trailing comma adds none, but "a,,b" does hold an empty
// member in the middle.
std::vector<std::string> Members(std::string_view list) {
  std::vector<std::string> out;
  while (!list.empty()) {
    const size_t comma = list.find(',');
    out.emplace_back(Trim(list.substr(0, comma)));
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return out;
}

// Compares with exact case, unlike SameText. A task name has to be spelt just as in the configured
// list to be found here.
bool IsMember(const std::string& list, std::string_view name) {
  for (const auto& m : Members(list))
    if (m == name) return true;
  return false;
}

bool IsState(std::string_view name) { return SameText(name, "state"); }

// A workflow that is still live, with a reference for as long as it is held.
class LiveWorkflow {
 public:
  explicit LiveWorkflow(const std::string& id)
      : workflow_(static_cast<Workflow*>(Class_AcquireFromInstanceId(id.c_str(), kWorkflowClassId))) {}
  ~LiveWorkflow() {
    if (workflow_) Workflow_Release(&workflow_);
  }
  // A copy would release the same reference a second time in its destructor.
  LiveWorkflow(const LiveWorkflow&) = delete;
  LiveWorkflow& operator=(const LiveWorkflow&) = delete;
  Workflow* get() const { return workflow_; }
  explicit operator bool() const { return workflow_ != nullptr; }

 private:
  Workflow* workflow_;
};

// The entry has no destructor of its own for macros. Whoever removes an entry from a queue has to
// call Dictionary_Release on it, as TakeFrom, FailDependants and WorkflowManager_Remove do.
struct QueueEntry {
  std::string workflow;
  std::string name;
  void* macros = nullptr;  // owned copy, or null
};

using Availability = std::optional<std::vector<std::string>>;

// One pending add whose run has not started yet.
struct PendingAdd {
  InteropCallback* callback = nullptr;
  std::string callbackId;
};

// The lists of pairs are small tables searched from the front by Find. Unless noted otherwise
// their key is the instance id of a workflow, not the run id that the dependency chain works with.
struct Manager : core::Trackable {
  uint32_t class_id = kWorkflowManagerClassId;
  // Keyed by task id. Each value is a dictionary owned by this table, from the first event of the
  // task until its Complete event or WorkflowManager_Remove.
  std::vector<std::pair<std::string, void*>> taskRecords;
  std::string unloadCallbackId;
  // A limit of 0 or below means no limit. State checks are counted apart from all other tasks, so
  // they do not use up each other's places.
  int32_t maximumActiveTasks = 0;
  int32_t maximumActiveStateTasks = 0;
  std::vector<std::pair<std::string, Workflow*>> workflows;  // one reference each
  std::vector<QueueEntry> queue;
  std::string queueTaskNames;
  // Workflow and name of each started task that is in queueTaskNames. An entry is added in
  // QueueTask before the task is handed over and removed in OnSchedulerComplete; the limits and
  // the activation logic count these entries.
  std::vector<std::pair<std::string, std::string>> active;
  std::vector<std::pair<std::string, double>> progress;
  std::string progressTaskNames;
  int32_t stateInterval = 0;
  double lastStateTime = 0;
  // Three cases have to be kept apart: no entry (nothing known of the workflow), an entry without
  // a list (cleared, sent as null in the status) and a list, which may be empty.
  std::vector<std::pair<std::string, Availability>> available;
  std::vector<std::pair<std::string, std::vector<std::string>>> previousAvailable;
  double lastProcessTime = 0;
  int32_t lastOverallProgress = 0;
  std::vector<std::pair<std::string, std::string>> failed;
  // Maps the instance id of a workflow to its run id, the "id" argument it was added with. The
  // dependency chain knows only run ids, so each use of it translates through this table.
  std::vector<std::pair<std::string, std::string>> workflowIds;
  // Tasks that were queued on behalf of another workflow. They are kept out of the main queue
  // because WorkflowManager_Process takes them first and without the dependency gate.
  std::vector<QueueEntry> queuedDependencies;
  std::string dependencyTaskNames;
  DependencyChain* chain = nullptr;
  void* willLoadUser = nullptr;
  WorkflowManagerWillLoadFunction willLoad = nullptr;
  std::vector<PendingAdd*> pendingAdds;
  bool verbose = false;
  bool statusChanged = false;
  bool flowControl = false;
  bool observingFlow = false;
  bool autoStart = false;
  bool autoPreventSystemSleep = false;
  bool unloading = false;
  bool activated = false;
  bool initialized = false;
  bool worker = false;
};

Manager& M() {
  static Manager m;
  return m;
}

// Returns a pointer into the vector, or null. It is valid only until the list next grows or loses
// an entry, so copy the value before calling anything that may change the list.
template <typename V>
V* Find(std::vector<std::pair<std::string, V>>& list, const std::string& key) {
  for (auto& [k, v] : list)
    if (k == key) return &v;
  return nullptr;
}

template <typename V>
bool RemoveFirst(std::vector<std::pair<std::string, V>>& list, const std::string& key) {
  for (auto it = list.begin(); it != list.end(); ++it)
    if (it->first == key) {
      list.erase(it);
      return true;
    }
  return false;
}

const char* Id(const void* handle) { return Class_ConvertToInstanceId(handle); }

// Counts either the state checks or everything else, never both together, because the two kinds
// have separate limits.
int CountActive(bool state) {
  int n = 0;
  for (const auto& [w, name] : M().active)
    if (IsState(name) == state) ++n;
  return n;
}

const std::string* CurrentTask(const std::string& workflow) { return Find(M().active, workflow); }

bool InQueue(const std::vector<QueueEntry>& queue, const std::string& workflow) {
  for (const auto& e : queue)
    if (e.workflow == workflow) return true;
  return false;
}

void Changed() { M().statusChanged = true; }

// Availability.

std::vector<std::string>& EnsureList(const std::string& workflow) {
  // Turns a missing or cleared entry into an empty list. The reference returned points into the
  // table and must not be kept across a call that can add a workflow to it.
  Availability* a = Find(M().available, workflow);
  if (!a) {
    M().available.emplace_back(workflow, std::vector<std::string>{});
    a = &M().available.back().second;
    Changed();
  } else if (!*a) {
    *a = std::vector<std::string>{};
    Changed();
  }
  return **a;
}

// Switching a name off also goes through EnsureList, so for a cleared workflow it changes the
// reported value from null to an empty list. Changed is called only on a real change, which keeps
// repeated calls from causing more status messages.
void SetAvailable(const std::string& workflow, const std::string& name, bool on) {
  auto& list = EnsureList(workflow);
  for (auto it = list.begin(); it != list.end(); ++it)
    if (*it == name) {
      if (!on) {
        list.erase(it);
        Changed();
      }
      return;
    }
  if (on) {
    list.push_back(name);
    Changed();
  }
}

// Keeps the entry but drops its list, so the status shows null for the workflow. That tells "not
// known at present" apart from "no task is available".
void ClearAvailable(const std::string& workflow) {
  Availability* a = Find(M().available, workflow);
  if (!a) {
    M().available.emplace_back(workflow, std::nullopt);
  } else {
    if (!*a) return;
    a->reset();
  }
  Changed();
}

bool HasAvailable(const std::string& workflow, const std::string& name) {
  Availability* a = Find(M().available, workflow);
  if (!a || !*a) return false;
  for (const auto& n : **a)
    if (n == name) return true;
  return false;
}

// False without info or without an "errors" list, so a missing list counts as the code not being
// there.
bool ErrorsHold(void* info, const char* code) {
  void* errors = nullptr;
  if (!info || !Dictionary_GetListByKey(info, "errors", &errors)) return false;
  return Dictionary_ContainsString(errors, code);
}

// The availability table of how a lifecycle task ended.
void UpdateAvailability(Workflow* workflow, const std::string& completed, void* info, bool successful) {
  const std::string id = Id(workflow);
  // The cells follow the order of names. kOff and kOn are fixed, kDefined asks the workflow
  // whether it can create the task, kKeep leaves the name alone, and kPrevious switches it on only
  // if the previousAvailable snapshot holds it. A row left unset changes nothing at all.
  enum Cell { kOff, kDefined, kOn, kKeep, kPrevious };
  const char* const names[] = {"install", "uninstall", "update", "repair", "launch", "state"};
  std::optional<std::vector<Cell>> row;
  int kind = 0;
  const bool hasErrors =
      info && Dictionary_GetTypeByKey(info, "errors", &kind) && kind == core::dictionary_kind::kList;
  // A failed state check is read through its error codes. With Application_UpdateRequired,
  // uninstall, update and repair are offered where the workflow defines them, and install, launch
  // and state go off. With some other error only state is switched on, so the check can be
  // repeated, and without an "errors" list the availability stays as it is.
  if (SameText(completed, "state")) {
    if (successful)
      row = {{kOff, kDefined, kOff, kDefined, kDefined, kOff}};
    else if (!hasErrors)
      row.reset();
    else if (ErrorsHold(info, "Application_NotInstalled"))
      row = {{kDefined, kOff, kOff, kOff, kOff, kOff}};
    else if (ErrorsHold(info, "Application_RepairRequired"))
      row = {{kOff, kDefined, kOff, kDefined, kOff, kOff}};
    else if (ErrorsHold(info, "Application_UpdateRequired"))
      row = {{kOff, kDefined, kDefined, kDefined, kOff, kOff}};
    else
      row = {{kKeep, kKeep, kKeep, kKeep, kKeep, kOn}};
  } else if (SameText(completed, "uninstall")) {
    // After a successful uninstall only install can be offered. After a failed one the application
    // is taken to be still there, so uninstall and repair are offered if the workflow defines
    // them.
    row = successful ? std::vector<Cell>{kDefined, kOff, kOff, kOff, kOff, kOff}
                     : std::vector<Cell>{kOff, kDefined, kOff, kDefined, kOff, kOff};
  } else if (SameText(completed, "install")) {
    row = successful ? std::vector<Cell>{kOff, kDefined, kOff, kDefined, kDefined, kOff}
                     : std::vector<Cell>{kDefined, kOff, kOff, kOff, kOff, kOff};
  } else if (SameText(completed, "update")) {
    row = successful ? std::vector<Cell>{kOff, kDefined, kOff, kDefined, kDefined, kOff}
                     : std::vector<Cell>{kOff, kDefined, kDefined, kOff, kOff, kOff};
  } else if (SameText(completed, "repair")) {
    row = successful ? std::vector<Cell>{kOff, kDefined, kPrevious, kDefined, kDefined, kOff}
                     : std::vector<Cell>{kOff, kDefined, kPrevious, kDefined, kOff, kOff};
  } else if (SameText(completed, "start")) {
    row = successful ? std::vector<Cell>{kOff, kOff, kOff, kDefined, kDefined, kOff}
                     : std::vector<Cell>{kOff, kOff, kOff, kDefined, kOff, kOff};
  } else if (SameText(completed, "launch")) {
    row = {{kOff, kDefined, kOff, kDefined, kDefined, kOff}};
  } else if (SameText(completed, "unload")) {
    row = {{kOff, kOff, kOff, kOff, kOff, kOff}};
  }
  if (!row) return;
  // SetAvailable is called even for names that go off, so applying a row also replaces a cleared
  // entry with a real list.
  for (size_t i = 0; i < 6; ++i) {
    const Cell cell = (*row)[i];
    if (cell == kKeep) continue;
    bool on = false;
    if (cell == kOn) on = true;
    if (cell == kDefined) on = Workflow_CanCreateTask(workflow, names[i]);
    if (cell == kPrevious) {
      const auto* previous = Find(M().previousAvailable, id);
      if (previous)
        for (const auto& n : *previous)
          if (n == names[i]) on = true;
    }
    SetAvailable(id, names[i], on);
  }
}

// Dependencies.

const std::string* RunIdOf(const std::string& workflow) { return Find(M().workflowIds, workflow); }

// The reverse of RunIdOf: searches by value and gives the first match. An unknown run id gives an
// empty string, which callers treat as no such workflow here.
std::string WorkflowOfRunId(const std::string& runId) {
  for (const auto& [w, id] : M().workflowIds)
    if (id == runId) return w;
  return {};
}

// Goes from instance id to run id, asks the chain for the dependency, and turns that run id back
// into an instance id. If any of the three steps finds nothing the result is empty, and the
// workflow counts as having no dependency to wait for.
std::string DependencyWorkflow(const std::string& workflow) {
  const std::string* runId = RunIdOf(workflow);
  std::string dependency;
  if (!runId || !M().chain || !DependencyChain_GetDependency(M().chain, runId->c_str(), &dependency)) return {};
  return WorkflowOfRunId(dependency);
}

void Push(const std::string& workflow, const std::string& name, void* macros, std::vector<QueueEntry>& queue);

// Called for the run ids that a chain walk reaches, with the task name as user data. The task is
// queued only if it is available there, and Push switches that availability off, so a second walk
// does not queue it again.
bool QueueInDependency(void* user, const char* dependencyId) {
  const std::string& task = *static_cast<const std::string*>(user);
  const std::string workflow = WorkflowOfRunId(dependencyId);
  if (workflow.empty() || !HasAvailable(workflow, task)) return false;
  WM_LOG(kDebug, "WorkflowManager - Dependency - Queue - %s -  %s (%s)", dependencyId, workflow.c_str(), task.c_str());
  Push(workflow, task, nullptr, M().queuedDependencies);
  return true;
}

// Queues work in the dependencies before a task runs, and tells whether the task has to wait for
// it. With "install,!uninstall,update,~repair", an install walks the dependencies for install and
// update and skips "~repair". A repair takes part through its "~" member and walks for install,
// update and repair. An uninstall does not take part and gives false.
bool PreWalk(const std::string& workflow, const std::string& name) {
  const auto members = Members(M().dependencyTaskNames);
  bool takesPart = false;
  for (const auto& m : members)
    if (m == name || m == "~" + name) takesPart = true;
  const std::string* runId = RunIdOf(workflow);
  if (!takesPart || !runId || !M().chain) return false;
  // Copied because runId points into workflowIds, and the walk must not depend on that table
  // staying where it is.
  const std::string from = *runId;
  bool waits = false;
  for (const auto& m : members) {
    std::string used = m;
    if (!m.empty() && m[0] == '~') {
      if (!SameText(m.substr(1), name)) continue;
      used = m.substr(1);
    }
    if (DependencyChain_Walk(M().chain, from.c_str(), kDependencyWalkDependencies, 2, &used, QueueInDependency) > 0)
      waits = true;
  }
  return waits;
}

// The counterpart for names marked with "!": the same task is queued in the dependencies after the
// workflow's own task has been started or queued. With "!uninstall", a workflow goes first and the
// workflows it depends on follow.
void PostWalk(const std::string& workflow, const std::string& name) {
  const std::string* runId = RunIdOf(workflow);
  if (!runId || !M().chain || !IsMember(M().dependencyTaskNames, "!" + name.substr(0, 119))) return;
  const std::string from = *runId;
  std::string task = name;
  DependencyChain_Walk(M().chain, from.c_str(), kDependencyWalkDependencies, 1, &task, QueueInDependency);
}

// Passes a failure on to the workflows that depend on this one. Each loses its first entry in the
// main queue, is listed as failed, and gets an error and the availability of a failed task of the
// same name. Names that are in dependencyTaskNames in none of the three forms have no such effect.
void FailDependants(const std::string& workflow, const std::string& name) {
  const std::string cut = name.substr(0, 119);
  const std::string& list = M().dependencyTaskNames;
  if (!IsMember(list, name) && !IsMember(list, "!" + cut) && !IsMember(list, "~" + cut)) return;
  const std::string* runId = RunIdOf(workflow);
  if (!runId || !M().chain) return;
  const std::string from = *runId;
  struct Walk {
    std::string name;
  } walk{name};
  DependencyChain_Walk(M().chain, from.c_str(), kDependencyWalkDependants, 2, &walk, [](void* user, const char* id) {
    const std::string& task = static_cast<Walk*>(user)->name;
    const std::string dependant = WorkflowOfRunId(id);
    if (dependant.empty()) return false;
    WM_LOG(kDebug, "WorkflowManager - Failed Dependent - Queue - %s -  %s (%s)", id, dependant.c_str(), task.c_str());
    for (auto it = M().queue.begin(); it != M().queue.end(); ++it)
      if (it->workflow == dependant) {
        // The macros go before the entry, which would otherwise take the only pointer to them with
        // it. The loop has to end after the erase, since the iterator is no longer valid.
        Dictionary_Release(&it->macros);
        M().queue.erase(it);
        Changed();
        break;
      }
    M().failed.emplace_back(dependant, task);
    LiveWorkflow live(dependant);
    if (live) {
      Workflow_AddError(live.get(), "Task_Error_DependencyFailure");
      UpdateAvailability(live.get(), task, nullptr, false);
    }
    return true;
  });
}

// The queue.

void Push(const std::string& workflow, const std::string& name, void* macros, std::vector<QueueEntry>& queue) {
  for (const auto& e : queue)
    if (e.workflow == workflow) {
      if (e.name == name) return;
      break;
    }
  SetAvailable(workflow, name, false);
  WM_LOG(kDebug, "WorkflowManager - Task Queue - %s - Wait - %s", workflow.c_str(), name.c_str());
  const std::string dependency = DependencyWorkflow(workflow);
  // True when the workflow's own dependency already has queued work. QueueTask runs PreWalk before
  // it calls Push, so dependencies queued for this very task are seen here.
  const bool dependencyQueued = !dependency.empty() && InQueue(M().queuedDependencies, dependency);
  void* info = Dictionary_Create();
  Dictionary_SetBooleanByKey(info, "queued", true);
  Dictionary_SetBooleanByKey(info, "queuedDependencies", dependencyQueued);
  NotificationCenter_FireAfterDelay("Workflow", "Status", workflow.c_str(), 0, info);
  Dictionary_Release(&info);
  QueueEntry entry{workflow, name, nullptr};
  // The entry gets its own copy, because the caller may release its macros long before the task is
  // taken out of the queue.
  if (macros) {
    entry.macros = Dictionary_Create();
    Dictionary_Merge(entry.macros, macros, core::merge_flags::kOverwrite);
  }
  queue.push_back(std::move(entry));
  Changed();
}

bool QueueTask(Workflow* workflow, const char* text, void* macros, bool allowStart, bool withDependencies);

// Starts at most one entry of the wanted kind, the first that is allowed to go, and returns
// whether it did. Entries that are held back keep their place, so a later one can overtake them.
bool TakeFrom(std::vector<QueueEntry>& queue, bool gate, bool wantState) {
  for (size_t i = 0; i < queue.size(); ++i) {
    if (IsState(queue[i].name) != wantState) continue;
    // The gate holds an entry back while its dependency is queued or active. A dependency listed
    // as failed no longer blocks, otherwise its dependants could wait without end.
    if (gate) {
      const std::string dependency = DependencyWorkflow(queue[i].workflow);
      if (!dependency.empty() && (InQueue(M().queue, dependency) || CurrentTask(dependency)) &&
          !Find(M().failed, dependency))
        continue;
    }
    LiveWorkflow live(queue[i].workflow);
    if (!live) {
      // The workflow is gone: its entry would wait for ever.
      Dictionary_Release(&queue[i].macros);
      queue.erase(queue.begin() + static_cast<long>(i));
      // For index 0 this wraps round to the largest size_t value and the loop's ++i brings it back
      // to 0. That is well defined for an unsigned type, and the entry that moved up is looked at
      // next.
      --i;
      Changed();
      continue;
    }
    // The entry is moved out and erased before QueueTask runs, because QueueTask may push onto a
    // queue and so move its elements. The dependency walks are switched off in that call, since
    // they were done when the task was first requested.
    QueueEntry entry = std::move(queue[i]);
    queue.erase(queue.begin() + static_cast<long>(i));
    Changed();
    QueueTask(live.get(), entry.name.c_str(), entry.macros, true, false);
    Dictionary_Release(&entry.macros);
    return true;
  }
  return false;
}

void PreventSleep(bool prevent) {
  if (M().autoPreventSystemSleep) Platform_PreventSystemSleep(prevent);
}

// Picks the first task of text that the workflow can create, then either starts it or queues it.
// It returns false if nothing can be created, if that same task is already active for the
// workflow, or while everything is being unloaded; true means started or queued.
bool QueueTask(Workflow* workflow, const char* text, void* macros, bool allowStart, bool withDependencies) {
  Manager& m = M();
  if (m.unloading) return false;
  // "unload" is passed on as it is, without asking the workflow whether it can create it.
  std::string name = SameText(text, "unload") ? std::string(text) : Workflow_GetFirstCreatableTask(workflow, text);
  if (name.empty()) return false;
  const std::string id = Id(workflow);
  if (const std::string* current = CurrentTask(id); current && SameText(*current, name)) return false;
  const bool inQueueNames = IsMember(m.queueTaskNames, name);
  const bool waits = withDependencies && PreWalk(id, name);
  const bool stateText = IsState(text);
  const int count = CountActive(stateText);
  const int limit = stateText ? m.maximumActiveStateTasks : m.maximumActiveTasks;
  const bool room = limit <= 0 || count < limit;
  // Names outside queueTaskNames start at once, whatever the limits say. The others need a free
  // place and no dependency to wait for. With a limit of 2 and two active installs, a third is
  // pushed and stays in the queue until WorkflowManager_Process finds room. Without allowStart the
  // task is queued in every case.
  if (!allowStart || (inQueueNames && !(room && !waits))) {
    Push(id, name, macros, m.queue);
    // The task itself has to wait, so the free place goes to one of the dependencies right away
    // instead of at the next pass.
    if (waits && count < limit) TakeFrom(m.queuedDependencies, false, false);
  } else {
    const int before = CountActive(false);
    // A new attempt wipes out an earlier failure, so dependants are held back again while this
    // task is active.
    RemoveFirst(m.failed, id);
    int nonState = before;
    if (inQueueNames) {
      // Recorded before the task is handed to the workflow, because OnSchedulerComplete recognises
      // the task by this entry.
      m.active.emplace_back(id, name);
      Changed();
      if (IsState(name)) {
        WM_LOG(kDebug, "WorkflowManager - Task Queue - %s - Ready - %s (%d/%d)", id.c_str(), name.c_str(),
               CountActive(true), m.maximumActiveStateTasks);
      } else {
        nonState = before + 1;
        WM_LOG(kDebug, "WorkflowManager - Task Queue - %s - Ready - %s (%d/%d)", id.c_str(), name.c_str(), nonState,
               m.maximumActiveTasks);
      }
      ClearAvailable(id);
    } else {
      if (IsState(name) || SameText(name, "unload")) ClearAvailable(id);
      WM_LOG(kDebug, "WorkflowManager - Task Queue - %s - Ready - %s", id.c_str(), name.c_str());
    }
    // Activation happens when the number of active tasks other than state checks goes from 0 to 1.
    // A state check leaves nonState equal to before, so on its own it neither activates the
    // manager nor keeps the system awake.
    if (nonState > 0 && before == 0 && !m.activated) {
      WM_LOG(kDebug, "WorkflowManager - Activate - %d->%d", 0, nonState);
      PreventSleep(true);
      m.activated = true;
      NotificationCenter_Fire("WorkflowManager", "Activate", m.GetInstanceId(), nullptr);
    }
    // Restarts the progress of the workflow at 0. Only workflows with an entry here take part in
    // the overall figure, and OnTaskEvent updates existing entries without adding new ones.
    if (IsMember(m.progressTaskNames, name) && CurrentTask(id)) {
      if (double* p = Find(m.progress, id))
        *p = 0;
      else
        m.progress.emplace_back(id, 0.0);
    }
    Workflow_QueueTaskWithMacros(workflow, name.c_str(), macros, nullptr, nullptr, nullptr);
  }
  if (withDependencies) PostWalk(id, name);
  return true;
}

// Status.

void AddList(void* parent, const char* key, const std::vector<std::string>& names) {
  void* list = nullptr;
  Dictionary_AddList(parent, key, &list, nullptr);
  for (const auto& n : names) Dictionary_AddString(list, nullptr, n.c_str(), nullptr);
}

// Groups the entries by workflow, creating the list at the first one. Two entries for one
// workflow, install and then update, become one list in that order.
void AddQueued(void* queued, const std::vector<QueueEntry>& queue) {
  for (const auto& e : queue) {
    void* list = nullptr;
    if (!Dictionary_GetListByKey(queued, e.workflow.c_str(), &list)) Dictionary_AddList(queued, e.workflow.c_str(), &list, nullptr);
    Dictionary_AddString(list, nullptr, e.name.c_str(), nullptr);
  }
}

// Sends a full picture each time, not a difference. "queued" holds the entries of both queues,
// while "queuedDependencies" repeats those of the second one alone.
void SendStatus() {
  Manager& m = M();
  void* info = Dictionary_Create();
  Dictionary_SetIntByKey(info, "progress", m.lastOverallProgress);
  void* child = nullptr;
  Dictionary_AddDictionary(info, "active", &child, nullptr);
  Dictionary_SetAllowDuplicates(child, true);
  for (const auto& [w, n] : m.active) Dictionary_AddString(child, w.c_str(), n.c_str(), nullptr);
  Dictionary_AddDictionary(info, "available", &child, nullptr);
  for (const auto& [w, a] : m.available) {
    if (a)
      AddList(child, w.c_str(), *a);
    else
      Dictionary_AddNull(child, w.c_str(), nullptr);
  }
  Dictionary_AddDictionary(info, "dependencies", &child, nullptr);
  Dictionary_SetAllowDuplicates(child, true);
  if (m.chain) Dictionary_Merge(child, DependencyChain_GetLookupDictionaryHandle(m.chain), core::merge_flags::kKeepOrder);
  Dictionary_AddDictionary(info, "queued", &child, nullptr);
  AddQueued(child, m.queue);
  AddQueued(child, m.queuedDependencies);
  Dictionary_AddDictionary(info, "queuedDependencies", &child, nullptr);
  AddQueued(child, m.queuedDependencies);
  Dictionary_AddDictionary(info, "workflowId", &child, nullptr);
  for (const auto& [w, id] : m.workflowIds) Dictionary_SetStringByKey(child, w.c_str(), id.c_str());
  NotificationCenter_UpdateOrFireAfterDelay("WorkflowManager", "Status", m.GetInstanceId(), 0, info);
  Dictionary_Release(&info);
}

// Averages the progress of the tracked workflows: 0.5 and 0.25 give 0.375 and are reported as 37.
// A single negative value makes the whole figure unknown, and the first one found is reported.
// With nothing tracked the result is -2.
void UpdateProgress() {
  Manager& m = M();
  double value = -2;
  if (!m.progress.empty()) {
    double sum = 0;
    std::optional<double> negative;
    for (const auto& [w, p] : m.progress) {
      if (p < 0 && !negative) negative = p;
      sum += p;
    }
    value = negative ? *negative : sum / static_cast<double>(m.progress.size());
  }
  const int32_t percent = value < 0 ? static_cast<int32_t>(value) : static_cast<int32_t>(value * 100);
  if (percent == m.lastOverallProgress) return;
  const int entries = static_cast<int>(m.progress.size());
  if (value < 0)
    WM_LOG(kDebug, "WorkflowManager - Overall Progress - Unknown - %.02f (%d)", value, entries);
  else
    WM_LOG(kDebug, "WorkflowManager - Overall Progress - %.02f (%d)", value, entries);
  m.lastOverallProgress = percent;
  Changed();
}

// Unload all.

void RaiseUnloadCallback() {
  Manager& m = M();
  void* payload = Dictionary_Create();
  Dictionary_SetStringByKey(payload, "callbackId", m.unloadCallbackId.c_str());
  Dictionary_SetStringByKey(payload, "type", "WorkflowManager");
  Dictionary_SetStringByKey(payload, "sender", m.GetInstanceId());
  Dictionary_AddDictionary(payload, "info", nullptr, nullptr);
  if (InteropCallback* callback = Interop_GetCallbackById(m.unloadCallbackId.c_str())) {
    Interop_RaiseCallback(callback, payload);
    Interop_ReleaseCallback(&callback);
  }
  Dictionary_Release(&payload);
  m.unloadCallbackId.clear();
  m.unloading = false;
}

// Observers.

bool IsRemoteInfo(void* info) { return info && Dictionary_GetBooleanByKey(info, "isRemote").value_or(false); }

void ReleasePending(PendingAdd* pending);

// Every pending add listens to the same notification and finds its own run by callback id. The
// "called" mark is set in the shared info, so a run that has been answered is passed over by the
// others.
bool OnAddRunStart(void* user, const char*, const char*, const char*, void* info) {
  auto* pending = static_cast<PendingAdd*>(user);
  if (!info || Dictionary_ContainsKey(info, "called")) return true;
  if (Dictionary_GetStringByPath(info, "arguments.callbackId").value_or("") != pending->callbackId) return true;
  Dictionary_SetBooleanByKey(info, "called", true);
  const std::string workflow = Dictionary_GetStringByKey(info, "workflow").value_or("");
  void* arguments = nullptr;
  Dictionary_GetDictionaryByKey(info, "arguments", &arguments);
  void* payload = Dictionary_Create();
  Dictionary_SetStringByKey(payload, "callbackId", pending->callbackId.c_str());
  Dictionary_SetStringByKey(payload, "type", "Workflow");
  Dictionary_SetStringByKey(payload, "sender", workflow.c_str());
  void* out = nullptr;
  Dictionary_AddDictionary(payload, "info", &out, nullptr);
  Dictionary_SetStringByKey(out, "workflow", workflow.c_str());
  if (auto task = Dictionary_GetStringByKey(info, "task")) Dictionary_SetStringByKey(out, "task", task->c_str());
  if (arguments) Dictionary_Merge(out, arguments, 0);
  void* errors = nullptr;
  if (Dictionary_GetListByKey(info, "errors", &errors)) {
    void* list = nullptr;
    Dictionary_AddList(out, "errors", &list, nullptr);
    Dictionary_Merge(list, errors, 0);
    Changed();
  }
  Manager& m = M();
  if (arguments) {
    // This is where an instance id is first linked to its run id. Before that, dependency lookups
    // for the workflow find nothing.
    if (auto id = Dictionary_GetStringByKey(arguments, "id"); id && !id->empty() && !workflow.empty()) {
      if (std::string* known = Find(m.workflowIds, workflow))
        *known = *id;
      else
        m.workflowIds.emplace_back(workflow, *id);
      Changed();
      // The dependencies listed in the arguments are run ids, and they go into the chain under the
      // run id of this workflow.
      Dictionary_EnumerateListString(arguments, "dependencies", [&](const std::string& member) {
        if (m.chain) DependencyChain_Add(m.chain, id->c_str(), member.c_str());
        return true;
      });
    }
  }
  if (m.verbose) WM_LOG(kDebug, "WorkflowManager - Trigger add callback - %s [0x%p]", pending->callbackId.c_str(), static_cast<void*>(pending->callback));
  InteropCallback* callback = pending->callback;
  Interop_RaiseCallback(callback, payload);
  Dictionary_Release(&payload);
  // Deletes pending and releases the callback, so neither may be touched after this call.
  ReleasePending(pending);
  return true;
}

// The observer is removed first, so that no notification can arrive with a pointer to deleted
// memory. The entry is also taken out of pendingAdds, which is what lets the loop in
// WorkflowManager_Remove come to an end.
void ReleasePending(PendingAdd* pending) {
  NotificationCenter_RemoveObserver("WorkflowRun", "RunStart", pending, OnAddRunStart);
  if (pending->callback) Interop_ReleaseCallback(&pending->callback);
  auto& list = M().pendingAdds;
  for (auto it = list.begin(); it != list.end(); ++it)
    if (*it == pending) {
      list.erase(it);
      break;
    }
  delete pending;
}

bool OnRunStart(void*, const char*, const char*, const char*, void* info) {
  if (!info) return true;
  bool elevated = false;
  // A run that asks for a certain elevation is taken up only by a process that has it. Without the
  // argument the run is accepted in either case.
  if (Dictionary_GetBooleanByPath(info, "arguments.elevated", &elevated) && elevated != Platform_IsElevated())
    return true;
  const std::string id = Dictionary_GetStringByKey(info, "workflow").value_or("");
  if (id.empty() || Find(M().workflows, id)) return true;
  // The reference acquired here is kept in workflows. It is given back when the workflow's unload
  // completes or in WorkflowManager_Remove.
  auto* workflow = static_cast<Workflow*>(Class_AcquireFromInstanceId(id.c_str(), kWorkflowClassId));
  if (!workflow) return true;
  M().workflows.emplace_back(id, workflow);
  EnsureList(id);
  return true;
}

bool OnRun(void*, const char*, const char*, const char*, void*) {
  // A run restarts the interval, so the periodic state check is put off rather than following
  // straight after it.
  if (M().stateInterval > 0) M().lastStateTime = Time_GetCurrent();
  return true;
}

bool OnSchedulerStart(void*, const char*, const char*, const char*, void* info) {
  if (!info) return true;
  const std::string name = Dictionary_GetStringByKey(info, "name").value_or("");
  const std::string workflow = Dictionary_GetStringByKey(info, "workflow").value_or("");
  if (workflow.empty()) return true;
  if (const std::string* current = CurrentTask(workflow); current && SameText(*current, name)) {
    void* status = Dictionary_Create();
    Dictionary_SetBooleanByKey(status, "queued", false);
    NotificationCenter_FireAfterDelay("Workflow", "Status", workflow.c_str(), 0, status);
    Dictionary_Release(&status);
  }
  Manager& m = M();
  // The snapshot has to be taken before ClearAvailable, which drops the list being copied. Without
  // a list an empty snapshot is stored.
  std::vector<std::string> copy;
  if (Availability* a = Find(m.available, workflow); a && *a) copy = **a;
  if (auto* previous = Find(m.previousAvailable, workflow))
    *previous = std::move(copy);
  else
    m.previousAvailable.emplace_back(workflow, std::move(copy));
  ClearAvailable(workflow);
  return true;
}

// Entries whose workflow no longer exists are not counted, so they cannot keep the manager
// activated.
int LiveQueueEntries() {
  int n = 0;
  for (const auto& e : M().queue)
    if (LiveWorkflow(e.workflow)) ++n;
  return n;
}

bool OnSchedulerComplete(void*, const char*, const char*, const char*, void* info) {
  if (!info) return true;
  Manager& m = M();
  const std::string name = Dictionary_GetStringByKey(info, "name").value_or("");
  const std::string workflow = Dictionary_GetStringByKey(info, "workflow").value_or("");
  const bool successful = Dictionary_GetBooleanByKey(info, "successful").value_or(false);
  if (workflow.empty()) return true;
  if (const std::string* current = CurrentTask(workflow)) {
    // Counted before the entry is removed, so that the step from some active tasks to none can be
    // seen below. The pointer current leads into m.active and must not be read after RemoveFirst.
    const int before = CountActive(false);
    if (SameText(*current, name)) {
      RemoveFirst(m.active, workflow);
      Changed();
      if (IsMember(m.progressTaskNames, name)) RemoveFirst(m.progress, workflow);
      WM_LOG(kDebug, "WorkflowManager - Task Queue - %s - Complete - %s (%d/%d)", workflow.c_str(), name.c_str(),
             before, m.maximumActiveTasks);
    }
    const int after = CountActive(false);
    // Deactivates only when the last task other than a state check has ended and no live workflow
    // is left in the main queue. Between two queued tasks the system therefore stays awake.
    if (before > 0 && after == 0 && LiveQueueEntries() == 0) {
      NotificationCenter_FireAfterDelay("WorkflowManager", "Deactivate", m.GetInstanceId(), 0, nullptr);
      WM_LOG(kDebug, "WorkflowManager - Deactivate - %d->%d (queued %d)", before, 0, 0);
      m.activated = false;
      PreventSleep(false);
    }
    WM_LOG(kDebug, "WorkflowManager - Task Queue - %s - Ready - %s (%d/%d)", workflow.c_str(), name.c_str(), after,
           m.maximumActiveTasks);
  }
  {
    LiveWorkflow live(workflow);
    if (live) UpdateAvailability(live.get(), name, info, successful);
  }
  // Only tasks that go through the queue leave a failure behind. The entry lets dependants pass
  // the gate in TakeFrom, while FailDependants removes those that were waiting for the same kind
  // of task.
  if (IsMember(m.queueTaskNames, name)) {
    if (successful) {
      RemoveFirst(m.failed, workflow);
    } else {
      m.failed.emplace_back(workflow, name);
      FailDependants(workflow, name);
    }
  }
  return true;
}

bool UnloadQueued(Workflow* workflow) { return Workflow_IsTaskQueued(workflow, "unload"); }

// Moves a workflow through its life: load, then start (apply for a self-update), then unload. A
// global workflow in a plain process stops after load or start and stays loaded until an unload is
// requested. Events marked as remote are ignored.
bool OnFlowComplete(void*, const char*, const char*, const char*, void* info) {
  if (!info || IsRemoteInfo(info)) return true;
  Manager& m = M();
  const auto name = Dictionary_GetStringByKey(info, "name");
  const auto id = Dictionary_GetStringByKey(info, "workflow");
  const auto successful = Dictionary_GetBooleanByKey(info, "successful");
  if (!name || !id || !successful) return true;
  LiveWorkflow live(*id);
  if (!live) return true;
  Workflow* workflow = live.get();
  const bool plainProcess = !WorkflowApp_IsWorker() && !WorkflowApp_IsSelfUpdate();
  if (SameText(*name, "load")) {
    if (*successful && !m.unloading) {
      if (Workflow_IsGlobal(workflow) && plainProcess) {
        // Both are queued without being started here, so they begin in WorkflowManager_Process
        // under its limits. A state check is preferred; start is the fallback, and only when
        // autoStart is on.
        if (Workflow_CanCreateTask(workflow, "state"))
          QueueTask(workflow, "state", nullptr, false, true);
        else if (Workflow_CanCreateTask(workflow, "start") && m.autoStart)
          QueueTask(workflow, "start", nullptr, false, true);
      } else {
        Workflow_QueueTask(workflow, WorkflowApp_IsSelfUpdate() ? "apply" : "start", nullptr, nullptr, nullptr);
      }
    } else if (!UnloadQueued(workflow)) {
      // Reached when the load failed or when it finished while everything is being unloaded. The
      // check before it keeps a second unload from being queued.
      Workflow_QueueTask(workflow, "unload", nullptr, nullptr, nullptr);
    }
  } else if (SameText(*name, "start") || SameText(*name, "apply")) {
    if (!(Workflow_IsGlobal(workflow) && plainProcess) && !UnloadQueued(workflow))
      Workflow_QueueTask(workflow, "unload", nullptr, nullptr, nullptr);
  } else if (SameText(*name, "unload")) {
    Workflow_Complete(workflow, nullptr);
    if (m.worker) return true;
    for (auto it = m.workflows.begin(); it != m.workflows.end(); ++it)
      if (it->first == *id) {
        // The pointer is taken out and the entry erased before the release, so the table never
        // holds a released workflow. The last one to go answers the unload request.
        Workflow* held = it->second;
        m.workflows.erase(it);
        Workflow_Release(&held);
        if (m.workflows.empty() && !m.unloadCallbackId.empty()) RaiseUnloadCallback();
        break;
      }
  }
  return true;
}

// Task events.

const char* const kApplicationCodes[] = {"Application_NotInstalled", "Application_RepairRequired",
                                          "Application_UpdateRequired"};

bool IsApplicationCode(std::string_view text) {
  for (const char* code : kApplicationCodes)
    if (text == code) return true;
  return false;
}

// Creates the record at the first event of a task. The reference points into taskRecords, so use
// it before another record can be added.
void*& RecordOf(const std::string& task) {
  if (void** r = Find(M().taskRecords, task)) return *r;
  M().taskRecords.emplace_back(task, Dictionary_Create());
  return M().taskRecords.back().second;
}

// Merges an event into the record of its task, so observers get everything known so far and not
// just the latest change. Start and Complete are merged at the top level, the other events under
// "status". The record stays owned by taskRecords.
void* Normalise(const char* event, const std::string& task, void* info, bool atRoot) {
  void* record = RecordOf(task);
  void* place = record;
  if (!atRoot) Dictionary_EnsureDictionary(record, "status", nullptr, &place);
  if (info) Dictionary_Merge(place, info, core::merge_flags::kOverwrite);
  void* errors = nullptr;
  // The three application codes describe the state of the application rather than a failure, so
  // they are taken out of the reported errors. The loop repeats because a code can be in the list
  // more than once.
  if (Dictionary_GetListByKey(place, "errors", &errors))
    for (const char* code : kApplicationCodes)
      while (Dictionary_RemoveByString(errors, code)) {
      }
  if (info && Dictionary_ContainsKey(info, "workflow")) {
    const std::string named = Dictionary_GetStringByKey(info, "workflow").value_or("");
    char owner[64] = {};
    // The workflow that owns the task here takes precedence over the one named in the event. If
    // the event names W2 and the lookup gives W1, the record gets W1 as "workflow" and W2 as
    // "remoteWorkflow".
    if (WorkflowApp_GetWorkflowByTaskId(task.c_str(), true, owner, sizeof(owner)) && owner[0]) {
      Dictionary_SetStringByKey(record, "workflow", owner);
      if (named != owner) Dictionary_SetStringByKey(record, "remoteWorkflow", named.c_str());
    } else {
      Dictionary_SetStringByKey(record, "workflow", named.c_str());
    }
    Dictionary_SetStringByKey(record, "task", task.c_str());
  }
  if (info) Dictionary_RemoveByKey(info, "isRemote");
  Dictionary_RemoveByKey(place, "isRemote");
  if (M().verbose) {
    WM_LOG(kDebug, "WorkflowManager - Task %s - %s", event, task.c_str());
    Dictionary_Dump(record);
  }
  return record;
}

void FireTask(const char* name, void* record) {
  NotificationCenter_Fire("WorkflowManager", name, M().GetInstanceId(), record);
}

bool OnTaskEvent(void*, const char*, const char* notification, const char* sender, void* info) {
  if (!sender) return true;
  const std::string task = sender;
  const std::string event = notification;
  if (event == "Start" || event == "Complete") {
    // Observers receive the record itself, so on Complete it is released only after the
    // notification has been fired.
    void* record = Normalise(notification, task, info, true);
    FireTask(event == "Start" ? "TaskStart" : "TaskComplete", record);
    if (event == "Complete") {
      auto& records = M().taskRecords;
      for (auto it = records.begin(); it != records.end(); ++it)
        if (it->first == task) {
          Dictionary_Release(&it->second);
          records.erase(it);
          break;
        }
    }
  } else if (event == "Status") {
    void* record = Normalise(notification, task, info, false);
    FireTask("TaskStatus", record);
    // Read from the record and not from info, because Normalise may have replaced the id with that
    // of the owning workflow, and progress is keyed by that one.
    const std::string workflow = Dictionary_GetStringByKey(record, "workflow").value_or("");
    if (double* p = Find(M().progress, workflow)) {
      double value = 0;
      // The aggregate value wins if there is one; the overall value is read only when it is
      // missing.
      if (info && (Dictionary_GetFloatByKey(info, "aggregateProgress", &value) ||
                   Dictionary_GetFloatByKey(info, "overallProgress", &value)))
        *p = value;
    }
  } else if (event == "Error" || event == "Warning") {
    if (event == "Error") {
      // An error is passed on only once the task's record holds a workflow and a name, so
      // observers can tell what it belongs to.
      void** record = Find(M().taskRecords, task);
      if (!record || !Dictionary_ContainsKey(*record, "workflow") || !Dictionary_ContainsKey(*record, "name"))
        return true;
      if (info && IsApplicationCode(Dictionary_GetStringByKey(info, "message").value_or(""))) return true;
    }
    // Works on a copy because "message" is removed, and the sender's info should keep it.
    void* copy = Dictionary_Create();
    if (info) Dictionary_Merge(copy, info, core::merge_flags::kOverwrite);
    Dictionary_RemoveByKey(copy, "message");
    void* record = Normalise(notification, task, copy, false);
    Dictionary_Release(&copy);
    FireTask(event == "Error" ? "TaskError" : "TaskWarning", record);
  }
  return true;
}

const char* const kTaskEvents[] = {"Start", "Status", "Complete", "Error", "Warning"};

// One table serves both directions, so what is added is also what is removed. A new observer
// belongs here and not in WorkflowManager_Init.
void Observe(bool on) {
  auto change = on ? NotificationCenter_AddObserver : NotificationCenter_RemoveObserver;
  Manager* m = &M();
  for (const char* e : kTaskEvents) change("Task", e, m, OnTaskEvent);
  change("WorkflowEvent", "Start", m, OnSchedulerStart);
  change("WorkflowEvent", "Complete", m, OnSchedulerComplete);
  change("WorkflowRun", "Run", m, OnRun);
  change("WorkflowRun", "RunStart", m, OnRunStart);
}

void ObserveFlow(bool on) {
  Manager& m = M();
  // Prevents a second registration, which would run the flow steps twice for one event. The
  // address of flowControl serves as the user pointer, and removal has to pass the same address
  // and function.
  if (on == m.observingFlow) return;
  if (on)
    NotificationCenter_AddObserver("WorkflowEvent", "Complete", &m.flowControl, OnFlowComplete);
  else
    NotificationCenter_RemoveObserver("WorkflowEvent", "Complete", &m.flowControl, OnFlowComplete);
  m.observingFlow = on;
}

// Takes over the callback: each failing path releases it, and on success it belongs to the
// PendingAdd. The arguments stay with the caller, since the run gets its own copy.
bool Add(void* arguments, InteropCallback* callback) {
  Manager& m = M();
  const bool inline_document = Dictionary_ContainsKey(arguments, "content");
  if (inline_document && !WorkflowApp_GetAllowUnsecureWorkflows()) {
    WM_LOG(kError, "WorkflowManager - Cannot add insecure workflows");
    if (callback) Interop_ReleaseCallback(&callback);
    return false;
  }
  if (!inline_document && !Dictionary_ContainsKey(arguments, "url")) {
    WM_LOG(kError, "WorkflowManager - Cannot add workflow without url");
    if (callback) Interop_ReleaseCallback(&callback);
    return false;
  }
  void* run = Dictionary_Create();
  Dictionary_Merge(run, arguments, core::merge_flags::kOverwrite);
  // Set in any case, even if the caller passed another value, whereas an id is only made up when
  // there is none.
  Dictionary_SetStringByKey(run, "cache", "workflow");
  if (Dictionary_GetStringByKey(run, "id").value_or("").empty()) Dictionary_SetStringByKey(run, "id", String_Guid());
  const auto url = Dictionary_GetStringByKey(run, "url");
  WM_LOG(kDebug, "WorkflowManager - Add - %s - %s", Dictionary_GetStringByKey(run, "id")->c_str(),
         url ? url->c_str() : "null");
  // A callback id from the caller is kept. Otherwise the id of the callback is used, or a fresh
  // one, so the run carries an id in each case.
  if (!Dictionary_ContainsKey(run, "callbackId"))
    Dictionary_SetStringByKey(run, "callbackId", callback ? Interop_GetCallbackId(callback) : String_Guid().c_str());
  Dictionary_Dump(run);
  // An inline document has no URL to put to the host.
  if (!inline_document && m.willLoad && !m.willLoad(url->c_str(), m.willLoadUser)) {
    WM_LOG(kError, "WorkflowManager - Cannot add workflow with url %s", url->c_str());
    Dictionary_Release(&run);
    if (callback) Interop_ReleaseCallback(&callback);
    return false;
  }
  if (callback) {
    // Reads the id back from run, because that is the value OnAddRunStart will find in the
    // arguments of the run. The observer has to be in place before the Start notification goes
    // out.
    auto* pending = new PendingAdd{callback, Dictionary_GetStringByKey(run, "callbackId").value_or("")};
    m.pendingAdds.push_back(pending);
    NotificationCenter_AddObserver("WorkflowRun", "RunStart", pending, OnAddRunStart);
  }
  NotificationCenter_FireAfterDelay("WorkflowRun", "Start", nullptr, 0, run);
  Dictionary_Release(&run);
  return true;
}

}  // namespace

// A second call does nothing. The first one sets the defaults, so limits, task name lists and
// switches set earlier by the host are overwritten, while the will-load callback is left alone.
bool WorkflowManager_Init() {
  Manager& m = M();
  if (m.initialized) return true;
  m.Track();
  m.flowControl = true;
  ObserveFlow(true);
  m.verbose = Log_IsVerboseLevel("WorkflowManager", 2);
  m.autoPreventSystemSleep = true;
  m.initialized = true;
  m.worker = WorkflowApp_IsWorker();
  // A worker keeps only the flow observer. It has no queue, no dependency chain and no task
  // records, so WorkflowManager_Process returns at once there and queueing through the public
  // functions is refused.
  if (m.worker) return true;
  m.maximumActiveTasks = -1;
  m.maximumActiveStateTasks = 4;
  m.autoStart = true;
  m.lastOverallProgress = 0;
  m.chain = DependencyChain_Create();
  Observe(true);
  m.queueTaskNames = "state,start,install,uninstall,update,repair";
  m.progressTaskNames = "start,install,uninstall,update,repair";
  m.dependencyTaskNames = "install,!uninstall,update,~repair";
  return true;
}

bool WorkflowManager_Process() {
  Manager& m = M();
  if (!m.initialized || m.worker) return true;
  const double now = Time_GetCurrent();
  // Does its work about once a second, or at once if something has changed since the last status.
  if (now - m.lastProcessTime < 1 && !m.statusChanged) return true;
  m.lastProcessTime = now;
  // A limit of 0 or below counts as no limit, as in the queue decision.
  if (m.maximumActiveStateTasks <= 0 || CountActive(true) < m.maximumActiveStateTasks)
    if (TakeFrom(m.queue, false, true)) Changed();
  if (m.maximumActiveTasks <= 0 || CountActive(false) < m.maximumActiveTasks) {
    // Dependency work goes first, because entries in the main queue may be waiting for it. At most
    // one state check and one other task are started in a pass; further ones follow in later
    // passes.
    bool taken = TakeFrom(m.queuedDependencies, false, false);
    if (!taken) taken = TakeFrom(m.queue, true, false);
    if (taken) Changed();
  }
  // Has to run before the status check below, since a changed percentage marks the status as due
  // and should go out in this same pass.
  UpdateProgress();
  if (m.stateInterval > 0 && now - m.lastStateTime > m.stateInterval) {
    // The ids are copied and each workflow is acquired again, so the loop does not depend on the
    // table staying unchanged while tasks are queued.
    std::vector<std::string> ids;
    for (const auto& [id, w] : m.workflows) ids.push_back(id);
    for (const auto& id : ids) {
      LiveWorkflow live(id);
      if (live) QueueTask(live.get(), "state,update", nullptr, true, true);
    }
    m.lastStateTime = now;
  }
  if (m.statusChanged) {
    SendStatus();
    m.statusChanged = false;
  }
  return true;
}

// Takes the observers away first, then frees what the tables own. A later WorkflowManager_Init
// starts from scratch, so the host has to set its own settings and the will-load callback again.
bool WorkflowManager_Remove() {
  Manager& m = M();
  if (!m.initialized) return true;
  if (!m.worker) {
    Observe(false);
    DependencyChain_Delete(&m.chain);
    while (!m.pendingAdds.empty()) ReleasePending(m.pendingAdds.back());
    for (auto& [id, record] : m.taskRecords) Dictionary_Release(&record);
    for (auto& e : m.queue) Dictionary_Release(&e.macros);
    for (auto& e : m.queuedDependencies) Dictionary_Release(&e.macros);
    // Registered workflows are given up too, so that a later start is clean.
    for (auto& [id, w] : m.workflows) Workflow_Release(&w);
  }
  ObserveFlow(false);
  // Must come before the Manager is rebuilt, as it depends on activated and
  // autoPreventSystemSleep.
  if (m.activated) PreventSleep(false);
  m.Untrack();
  // Destroys the static object and builds a fresh one at the same address, so the reference from
  // M() stays good and each field is back at its default. Pointers still held by the tables are
  // not freed by this, which is why they are released above.
  m.~Manager();
  new (&m) Manager();
  return true;
}

bool WorkflowManager_SetWillLoadCallback(void* user, WorkflowManagerWillLoadFunction function) {
  M().willLoadUser = user;
  M().willLoad = function;
  return true;
}

bool WorkflowManager_Add(const char* url, void* user, InteropCallbackFunction function) {
  core::CheckPointer(url);
  void* arguments = Dictionary_Create();
  Dictionary_SetStringByKey(arguments, "url", url);
  InteropCallback* callback = function ? Interop_AddCallback(nullptr, user, function) : nullptr;
  const bool added = Add(arguments, callback);
  // Add works on a copy, so the arguments can go whether or not it succeeded. The callback is no
  // longer ours at this point.
  Dictionary_Release(&arguments);
  return added;
}

const char* WorkflowManager_GetInstanceId() { return M().GetInstanceId(); }

bool WorkflowManager_AddInterop(void* arguments, const char* callbackId) {
  core::CheckPointer(arguments);
  InteropCallback* callback = nullptr;
  if (callbackId && callbackId[0])
    callback = Interop_AddCallback(callbackId, nullptr, [](void* user, void* payload) { Interop_Execute(user, payload); });
  return Add(Dictionary_SkipRootContainer(arguments), callback);
}

bool WorkflowManager_UnloadInterop(const char* callbackId) {
  Manager& m = M();
  // A call during an unload returns at once and leaves the first request and its callback id in
  // place.
  if (m.unloading) return true;
  m.unloading = true;
  m.unloadCallbackId = callbackId ? callbackId : "";
  if (m.workflows.empty()) {
    RaiseUnloadCallback();
    return true;
  }
  std::vector<std::string> ids;
  for (const auto& [id, w] : m.workflows) ids.push_back(id);
  for (const auto& id : ids) {
    // Unload is queued directly with the workflow, since QueueTask refuses work while unloading is
    // set. The callback is raised later, when OnFlowComplete removes the last workflow.
    LiveWorkflow live(id);
    if (live && Workflow_IsGlobal(live.get()) && !UnloadQueued(live.get()))
      Workflow_QueueTask(live.get(), "unload", nullptr, nullptr, nullptr);
  }
  return true;
}

// Goes straight to the workflow, past the queue, the limits and the dependency walks.
// WorkflowManager_QueueTask is the way in that respects them.
bool WorkflowManager_RunTask(Workflow* workflow, const char* name) {
  return Workflow_RunTask(workflow, name, nullptr, nullptr, nullptr);
}

bool WorkflowManager_RunTaskWithMacros(Workflow* workflow, const char* name, void* macros) {
  return Workflow_RunTaskWithMacros(workflow, name, macros, nullptr, nullptr, nullptr);
}

bool WorkflowManager_QueueTask(Workflow* workflow, const char* text) {
  return WorkflowManager_QueueTaskWithMacros(workflow, text, nullptr);
}

bool WorkflowManager_QueueTaskWithMacros(Workflow* workflow, const char* text, void* macros) {
  core::CheckHandle(workflow, kWorkflowClassId);
  core::CheckPointer(text);
  if (!M().initialized || M().worker) return false;
  return QueueTask(workflow, text, macros, true, true);
}

bool WorkflowManager_SetTaskAvailability(Workflow* workflow, const char* name, bool available) {
  return WorkflowManager_SetTaskAvailabilityInterop(workflow, name, available);
}

bool WorkflowManager_SetTaskAvailabilityInterop(Workflow* workflow, const char* name, bool available) {
  core::CheckHandle(workflow, kWorkflowClassId);
  core::CheckPointer(name);
  SetAvailable(Id(workflow), name, available);
  return true;
}

bool WorkflowManager_ClearTaskAvailability(Workflow* workflow) {
  core::CheckHandle(workflow, kWorkflowClassId);
  ClearAvailable(Id(workflow));
  return true;
}

bool WorkflowManager_QueueAvailableTasks(const char* name) {
  // The ids are copied first because queueing a task changes the availability table.
  std::vector<std::string> ids;
  for (const auto& [id, a] : M().available) ids.push_back(id);
  for (const auto& id : ids) WorkflowManager_QueueAvailableTasksByWorkflow(name, id.c_str());
  return true;
}

bool WorkflowManager_QueueAvailableTasksByWorkflow(const char* name, const char* workflowId) {
  core::CheckPointer(name);
  core::CheckPointer(workflowId);
  const Availability* a = Find(M().available, workflowId);
  if (!a || !*a) return false;
  // Copied because QueueTask clears or edits this very list while the loop runs.
  const std::vector<std::string> copy = **a;
  for (const auto& n : copy) {
    if (!SameText(n, name)) continue;
    LiveWorkflow live(workflowId);
    if (live) QueueTask(live.get(), n.c_str(), nullptr, true, true);
  }
  return true;
}

// Writes nothing but the terminator for an unknown workflow, "null" for a cleared one, and
// otherwise a list such as ["install","repair"]. It returns false if the text did not fit: "null"
// needs a size of at least 5, because the terminator takes a place too.
bool WorkflowManager_GetTaskAvailabilityJSON(const char* workflowId, char* out, int size) {
  core::CheckPointer(workflowId);
  core::CheckPointer(out);
  std::string text;
  if (const Availability* a = Find(M().available, workflowId)) {
    if (!*a) {
      text = "null";
    } else {
      text = "[";
      for (size_t i = 0; i < (*a)->size(); ++i) text += (i ? ",\"" : "\"") + (**a)[i] + "\"";
      text += "]";
    }
  }
  String_CopyLength(out, text.c_str(), static_cast<size_t>(size));
  return static_cast<int>(text.size()) < size;
}

// Both arguments are run ids, not instance ids. Without a chain, that is before
// WorkflowManager_Init or in a worker, the result is false.
bool WorkflowManager_AddDependency(const char* id, const char* dependencyId) {
  if (!M().chain) return false;
  const bool added = DependencyChain_Add(M().chain, id, dependencyId);
  if (added) Changed();
  return added;
}

// The chain still belongs to the manager. The pointer is null without one and must not be used
// after WorkflowManager_Remove.
DependencyChain* WorkflowManager_GetDependencyChain() { return M().chain; }

// Takes effect when the next task is considered. Lowering the value does not stop tasks that are
// already active.
bool WorkflowManager_SetMaximumActiveTasks(int32_t value) {
  WM_LOG(kDebug, "WorkflowManager - Maximum Active Tasks - %d", value);
  M().maximumActiveTasks = value;
  return true;
}
int32_t WorkflowManager_GetMaximumActiveTasks() { return M().maximumActiveTasks; }
bool WorkflowManager_SetMaximumActiveStateTasks(int32_t value) {
  WM_LOG(kDebug, "WorkflowManager - Maximum Active State Tasks - %d", value);
  M().maximumActiveStateTasks = value;
  return true;
}
int32_t WorkflowManager_GetMaximumActiveStateTasks() { return M().maximumActiveStateTasks; }
// Null empties the list. Tasks that are not named here are never recorded as active, so they
// neither count towards the limits nor activate the manager.
bool WorkflowManager_SetQueueTaskNames(const char* names) {
  M().queueTaskNames = names ? names : "";
  return true;
}
bool WorkflowManager_SetProgressTaskNames(const char* names) {
  M().progressTaskNames = names ? names : "";
  return true;
}
// A plain name is handled before the task and "!" after it, while "~" makes a name take part
// before the task only when that very task is requested.
bool WorkflowManager_SetDependencyTaskNames(const char* names) {
  M().dependencyTaskNames = names ? names : "";
  return true;
}
bool WorkflowManager_SetStateInterval(int32_t seconds) {
  // -1 switches the periodic check off; every other value up to 30 becomes 30, so 0 and 10 both
  // give 30, while 60 is kept.
  if (seconds <= 30 && seconds != -1) seconds = 30;
  M().stateInterval = seconds;
  M().lastStateTime = Time_GetCurrent();
  WM_LOG(kDebug, "WorkflowManager - State Interval - %d", seconds);
  return true;
}
int32_t WorkflowManager_GetStateInterval() { return M().stateInterval; }
bool WorkflowManager_SetFlowControl(bool on) {
  M().flowControl = on;
  ObserveFlow(on);
  return true;
}
bool WorkflowManager_GetFlowControl() { return M().flowControl; }
bool WorkflowManager_SetAutoStart(bool on) {
  M().autoStart = on;
  return true;
}
bool WorkflowManager_GetAutoStart() { return M().autoStart; }
bool WorkflowManager_SetAutoPreventSystemSleep(bool on) {
  M().autoPreventSystemSleep = on;
  return true;
}
bool WorkflowManager_GetAutoPreventSystemSleep() { return M().autoPreventSystemSleep; }
bool WorkflowManager_IsActivated() { return M().activated; }
