/*
 * Runs a base repository as a workflow task that syncs, checks or erases a folder, and separately
 * checks a folder's files against a JSON metafile. The repository lives on its own thread: the
 * main thread posts steps to the task's event queue, and the loop posts back through the null
 * queue. A run goes from start settings to configuration on the main thread, then a refresh, then
 * a sync if one is needed, and ends when the repository reports shutdown. Completion then turns
 * errors and the last published status into a task result or a named outcome. The file check is a
 * plain worker that stops at its first mismatch.
 */
#include "workflow/repositorytasks.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <ostream>
#include <string_view>
#include <vector>

#include "base/filelist.h"
#include "base/repository.h"
#include "base/repositoryerror.h"
#include "core/analytics.h"
#include "core/certstore.h"
#include "core/dictionary.h"
#include "core/eventqueue.h"
#include "core/expand.h"
#include "core/file.h"
#include "core/fileops.h"
#include "core/meter.h"
#include "core/notification.h"
#include "core/path.h"
#include "core/platform_file.h"
#include "core/signal.h"
#include "core/thread.h"
#include "core/time.h"
#include "core/webget.h"
#include "workflow/defaulttasks.h"
#include "workflow/task.h"
#include "workflow/taskargs.h"
#include "workflow/taskmacro.h"
#include "workflow/taskrequest.h"
#include "workflow/workertask.h"
#include "workflow/workertypes.h"
#include "workflow/workflow.h"
#include "workflow/workflowapp.h"

namespace workflow {

std::string RepositoryScrubUrl(const std::string& text) {
  const size_t scheme = text.find("://");
  if (scheme == std::string::npos || scheme == 0) return text;
  for (size_t i = 0; i < scheme; ++i) {
    const char c = text[i];
    const bool ok = std::isalpha(static_cast<unsigned char>(c)) ||
                    (i > 0 && (std::isdigit(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.'));
    if (!ok) return text;
  }
  const size_t start = scheme + 3;
  std::string out = text.substr(0, start);
  const size_t authorityEnd = text.find_first_of("/?#", start);
  const std::string_view authority =
      std::string_view(text).substr(start, authorityEnd == std::string::npos ? std::string::npos : authorityEnd - start);
  // The last '@' counts, so a password that itself holds one goes completely: u:p@q@h leaves h.
  const size_t at = authority.rfind('@');
  out += at == std::string_view::npos ? authority : authority.substr(at + 1);
  if (authorityEnd == std::string::npos) return out;
  std::string rest = text.substr(authorityEnd);
  const size_t query = rest.find('?');
  if (query != std::string::npos) {
    // The fragment is searched from the '?' on, so "?k=1#f" keeps "#f". Without a fragment,
    // everything from the '?' to the end is erased.
    const size_t fragment = rest.find('#', query);
    rest.erase(query, fragment == std::string::npos ? std::string::npos : fragment - query);
  }
  return out + rest;
}

// Works in place and calls itself for nested dictionaries, so a URL at any depth is reached.
void RepositoryScrubUrls(void* dictionary) {
  void* item = nullptr;
  for (bool more = Dictionary_ItemGetFirst(dictionary, &item); more;
       more = Dictionary_ItemGetNext(dictionary, item, &item)) {
    void* child = nullptr;
    if (Dictionary_ItemGetDictionaryHandle(dictionary, item, &child) && child) {
      RepositoryScrubUrls(child);
      continue;
    }
    const std::optional<std::string>& text = Dictionary_ItemGetString(dictionary, item);
    if (!text) continue;
    const std::string scrubbed = RepositoryScrubUrl(*text);
    // Writing back only a text that changed leaves the other items as they were.
    if (scrubbed != *text) Dictionary_ItemSetString(dictionary, item, scrubbed);
  }
}

}  // namespace workflow

namespace {

using namespace workflow::worker_types;
namespace state = base::repository_state;
namespace action = base::repository_action;

// Run compares the last error's source with this after the loop and then reports one configuration
// error instead of the translated list.
constexpr int kErrorSourceConfig = 9;

// The repository's last error, read on its own thread and handed to the
// main thread by value.
struct RepoError {
  // Plain integers only, because the struct crosses the event queue as raw bytes and ErrorOf
  // restores it with memcpy. A member that owns memory would break that.
  int source = 0, index = 0, type = 0, code = 0, codeEx = 0;
};

RepoError LastError(void* repository) {
  RepoError e;
  Repository_GetLastError(repository, &e.source, &e.index, &e.type, &e.code, &e.codeEx);
  return e;
}

// Source and type are added even when there is no web error code. codeEx is read only when the
// code is kOS, as it is translated as a platform error. The errors added here are what Complete
// counts as a failure.
void AddRepositoryError(TaskStruct* task, const RepoError& e) {
  Task_AddErrorFromTranslate(task, "Repository_ErrorSource", e.source, Repository_TranslateSource);
  Task_AddErrorFromTranslate(task, "Repository_ErrorType", e.type, WebGet_TranslateRequestType);
  if (e.code >= 1) Task_AddErrorFromTranslate(task, "WebGet_Error", e.code, WebGet_TranslateError);
  if (e.code == core::web_error::kOS)
    Task_AddErrorFromTranslate(task, "Platform_Error", e.codeEx, Platform_TranslateError);
}

// One stage of a run: the text shown while it is alive and its share of the total progress.
struct Phase {
  std::string status;
  double weight = 0;
};

// Indexes phases, and has to keep the order of the names array in Start.
enum PhaseIndex { kCopy = 0, kApply = 1, kClean = 2 };

// State of one run, used from two threads. The main thread fills it before the loop and reads it
// after; in between, the repository is driven from its own thread, and requests reach it as steps
// in the queue.
struct RepositoryTask : Head {
  static constexpr uint32_t kClassId = kRepositoryTaskClassId;

  // Holds steps for the repository thread. Steps for the main thread are posted with a null queue
  // instead.
  EventQueue* queue = nullptr;
  void* repository = nullptr;
  std::string sender;  // the repository's instance id
  // The merged configuration lent to the repository; Run takes it back before the thread ends, as
  // this object releases it.
  void* config = nullptr;
  // Each status pass builds its dump here, syncs it into status and then empties it.
  void* scratch = nullptr;
  // What was last published. Comparing a new dump with it decides whether observers are told, and
  // Complete reads the final state flags from it.
  void* status = nullptr;
  CertStoreInterface* certStore = nullptr;
  // Exists only while Run waits for ConfigStep.
  Signal* configured = nullptr;
  // Zero or less turns the limit off. A check does not use it.
  double stallTimeout = 0;
  // ConfigStep sets the first value before it signals Run; from then on only the status pass
  // writes it.
  double nextStatusTime = 0;
  Phase phases[3];
  // Set on the repository thread and read by Complete on the main thread, to tell a sync that had
  // work from one that found nothing to do.
  std::atomic<bool> outOfDate{false};
  std::atomic<bool> statusChanged{false};
  // Read once at start, before the thread runs.
  bool check = false;
  bool erase = false;
  bool repair = false;
  // When false, a cancel posts no shutdown to the repository.
  bool allowPartial = true;

  // The observers go first, since they post to the queue released next. Steps still in the queue
  // carry this object as their instance, so they are removed before the queue is let go.
  ~RepositoryTask() {
    if (task) {
      const char* id = Class_ConvertToInstanceId(task);
      NotificationCenter_RemoveInstanceObserver("Task", "Pause", id, this, OnTaskPause);
      NotificationCenter_RemoveInstanceObserver("Task", "Resume", id, this, OnTaskResume);
    }
    if (queue) {
      EventQueue_RemoveInstance(queue, this);
      EventQueue_Release(&queue);
    }
    if (repository) Repository_Release(&repository);
    if (certStore) CertStoreInterface_Release(&certStore);
    for (void** d : {&config, &scratch, &status})
      if (*d) Dictionary_Release(d);
  }

  // ---- creation (main thread)

  static void Created(RepositoryTask& r) {
    r.queue = EventQueue_Create();
    EventQueue_SetName(r.queue, "Repository");
    Task_SetDelayedCancel(r.task, true);
    r.config = Dictionary_Create();
    Dictionary_SetCaseSensitive(r.config, false);
    r.scratch = Dictionary_Create();
    r.status = Dictionary_Create();
    r.repository = Repository_Create();
    // Repository notifications are addressed by this id, so tasks that run at the same time hear
    // only their own repository.
    r.sender = Class_ConvertToInstanceId(Repository_GetInstanceId(r.repository));
    Repository_SetLogCallback(r.repository, r.task, Task_LogSink);
    Repository_SetCatalogBuildCallback(r.repository, &r, OnCatalogBuild);
    WorkerTask_SetCancelCallback(r.worker, &r, OnCancel);
    const char* id = Class_ConvertToInstanceId(r.task);
    NotificationCenter_AddInstanceObserver("Task", "Pause", id, &r, OnTaskPause);
    NotificationCenter_AddInstanceObserver("Task", "Resume", id, &r, OnTaskResume);
  }

  static bool ExpandInTask(void* context, const char* key, const char* args, std::ostream& out) {
    return Task_ExpandKey(static_cast<TaskStruct*>(context), key, args, out);
  }

  // Expands the strings of the dictionary the repository hands over, with the keys of this task.
  static bool OnCatalogBuild(void*, void* context, void* dictionary) {
    RepositoryTask& r = Check<RepositoryTask>(context);
    return String_ExpandDictionary(dictionary, r.task, ExpandInTask);
  }

  // ---- start (main thread)

  static double Weight(void* app, const char* path) {
    double value = 0;
    // A missing app configuration or path gives 0, and a phase of weight 0 adds nothing to the
    // progress.
    return app && Dictionary_GetFloatByPath(app, path, &value) ? value : 0;
  }

  // Copies the arguments into the object before the thread runs, so the loop does not have to read
  // them from the task.
  static bool Start(RepositoryTask& r) {
    r.erase = Task_IsType(r.task, "RepositoryErase");
    // Another type with "check" set to true runs as a check too: it stops after the refresh and
    // ends in an outcome.
    r.check = Task_IsType(r.task, "RepositoryCheck") || Task_GetBooleanArgument(r.task, "check", false);
    r.repair = Task_GetBooleanArgument(r.task, "repair", false);
    r.allowPartial = Task_GetBooleanArgument(r.task, "allowPartial", true);
    r.outOfDate = false;

    void* app = WorkflowApp_GetConfigHandle();
    r.phases[kCopy] = {"", Weight(app, "repository.copyWeight")};
    r.phases[kApply] = {"", Weight(app, "repository.applyWeight")};
    r.phases[kClean] = {"", Weight(app, "repository.cleanWeight")};
    void* phases = Dictionary_Create();
    // The argument overrides the app's values phase by phase. With only a copy weight of 3 given,
    // copy counts 3 while apply and clean keep the weights from the app configuration.
    if (Task_GetDictionaryArgument(r.task, "phases", phases)) {
      void* root = Dictionary_SkipRoot(phases);
      const char* names[3] = {"copy", "apply", "clean"};
      for (int i = 0; i < 3; ++i) {
        void* phase = nullptr;
        if (!Dictionary_GetDictionaryByKey(root, names[i], &phase) || !phase) continue;
        r.phases[i].status = Task_ExpandString(r.task, Dictionary_GetStringByKey(phase, "status").value_or(""));
        double weight = 0;
        // A phase that sets only a status text keeps the weight it already has.
        if (Dictionary_GetFloatByKey(phase, "weight", &weight)) r.phases[i].weight = weight;
      }
    }
    Dictionary_Release(&phases);

    double stallTime = 0;
    // The defaults apply only when the argument is missing, so an explicit 0 is passed on.
    if (!Task_GetNumberArgument(r.task, "stallTime", &stallTime)) stallTime = r.check ? 60 : 30;
    Repository_SetStallTime(r.repository, stallTime);
    if (!Task_GetNumberArgument(r.task, "stallTimeout", &r.stallTimeout)) r.stallTimeout = 0;

    Repository_SetAuthenticateCallback(r.repository, &r, OnAuthenticate);
    // The task's stores, as its own documents are checked: a list of one
    // store is that store, whose raw key a list would not hand out.
    if (r.certStore) CertStoreInterface_Release(&r.certStore);
    r.certStore = Task_GetSigningCertStore(r.task);
    Repository_SetCertStoreHandle(r.repository, r.certStore);
    return true;
  }

  static bool OnAuthenticate(void*, void* context, const char* url) {
    return Task_ShouldAuthenticate(Check<RepositoryTask>(context).task, url);
  }

  // ---- the loop (repository thread)

  static void Run(RepositoryTask& r) {
    // Queue and repository are bound to this thread before ConfigStep can post to the queue,
    // because the steps in it run inside the Flush call of the loop below.
    const int32_t thread = Thread_GetCurrentId();
    EventQueue_SetThreadId(r.queue, thread);
    Repository_SetThreadId(r.repository, thread);
    Repository_SetEventQueue(r.repository, r.queue);

    r.configured = Signal_Create();
    EventQueue_Add(nullptr, &r, nullptr, 0, ConfigStep);
    // Blocks until ConfigStep has run on the main thread, where the app configuration and the
    // task's dictionary are read. A main thread that waited for this one here would deadlock.
    Signal_Wait(r.configured, nullptr, -1);
    Signal_Delete(&r.configured);

    // The callbacks and observers are in place before the loop first flushes the queue, so the
    // state changes that StartStep sets off are seen.
    Repository_SetStateFlagChangeCallback(r.repository, &r, OnStateFlags);
    NotificationCenter_AddInstanceObserver("Repository", "Pause", r.sender.c_str(), &r, OnRepositoryPause);
    NotificationCenter_AddInstanceObserver("Repository", "Resume", r.sender.c_str(), &r, OnRepositoryResume);
    NotificationCenter_AddInstanceObserver("Repository", "Status", r.sender.c_str(), &r, OnRepositoryStatus);
    Dictionary_SetItemRemoveCallback(r.status, &r, OnStatusRemoved);
    Dictionary_SetItemKeyChangeCallback(r.status, &r, OnStatusKeyChanged);
    Dictionary_SetItemValueChangeCallback(r.status, &r, OnStatusValueChanged);

    for (;;) {
      Thread_Wait(1);
      Thread_Tick();
      Repository_Process(r.repository);
      EventQueue_Flush(r.queue);
      // Tested after the flush, which may have run a shutdown step. Leaving here skips the
      // ordinary status pass; the final one follows the loop.
      if (Repository_IsShutdown(r.repository)) break;
      StatusPass(r, false);
      // A requested shutdown may need more turns to finish. Skipping the tests below meanwhile
      // keeps the same error from being posted again on each turn.
      if (Repository_GetActionFlags(r.repository) & action::kShutdown) continue;
      if (r.check) {
        // One task error is enough to end a check, such as those StallStep adds once the
        // repository reports a stall. A sync or erase goes on and may recover.
        if (Task_GetErrorCount(r.task) >= 1) {
          Repository_Log(r.repository, "Maximum timeout reached for check");
          const RepoError e = LastError(r.repository);
          EventQueue_Add(nullptr, &r, &e, sizeof e, ErrorStep);
          Repository_Shutdown(r.repository);
        }
      } else if (r.stallTimeout > 0) {
        double stalled = 0;
        // stallTime comes from the last status pass. With a limit of 300, a value of 300 goes on
        // and 301 ends the run with an error.
        if (Dictionary_GetFloatByKey(r.status, "stallTime", &stalled) && stalled > 0 && stalled > r.stallTimeout) {
          WorkerTask_SetError(r.worker, "RepositorySync_Error_StallTimeout");
          Repository_Shutdown(r.repository);
        }
      }
    }

    // Has to come before the observers are removed below, or the last status would not reach the
    // task.
    StatusPass(r, true);
    // A configuration error is reported as one worker error. Only otherwise is a repository that
    // gave up described by its translated last error.
    if (LastError(r.repository).source == kErrorSourceConfig) {
      WorkerTask_SetError(r.worker, "Repository_ErrorSource_Config");
    } else if (Repository_HasGivenUp(r.repository)) {
      // Ahead of the completion, which the worker posts after this returns.
      const RepoError e = LastError(r.repository);
      EventQueue_Add(nullptr, &r, &e, sizeof e, ErrorStep);
    }
    NotificationCenter_Fire("Repository", "Shutdown", r.sender.c_str(), nullptr);
    NotificationCenter_RemoveInstanceObserver("Repository", "Pause", r.sender.c_str(), &r, OnRepositoryPause);
    NotificationCenter_RemoveInstanceObserver("Repository", "Resume", r.sender.c_str(), &r, OnRepositoryResume);
    NotificationCenter_RemoveInstanceObserver("Repository", "Status", r.sender.c_str(), &r, OnRepositoryStatus);
    // These callbacks point at this object and serve only the loop. The dictionary itself stays,
    // as Complete still reads it.
    Dictionary_SetItemRemoveCallback(r.status, nullptr, nullptr);
    Dictionary_SetItemKeyChangeCallback(r.status, nullptr, nullptr);
    Dictionary_SetItemValueChangeCallback(r.status, nullptr, nullptr);
    Repository_SetStateFlagChangeCallback(r.repository, nullptr, nullptr);
    Repository_SetConfigHandle(r.repository, nullptr);
    // Gives the queue up to 1000 tries to finish its remaining steps. The bound lets the thread
    // end even if Flush does not return true.
    for (int i = 0; i < 1000 && !EventQueue_Flush(r.queue); ++i) Thread_Wait(1);
  }

  // The three status callbacks only raise a flag, so one sync that touches many items still leads
  // to a single notification.
  static bool OnStatusRemoved(void*, void*, void* user, const char*) {
    static_cast<RepositoryTask*>(user)->statusChanged = true;
    return true;
  }
  static bool OnStatusKeyChanged(void*, void*, void* user, const char*, const char*) {
    static_cast<RepositoryTask*>(user)->statusChanged = true;
    return true;
  }
  static bool OnStatusValueChanged(void*, void*, void* user, const char*, const char*, int) {
    static_cast<RepositoryTask*>(user)->statusChanged = true;
    return true;
  }

  // The published status, rebuilt from the repository's dump.
  static void StatusPass(RepositoryTask& r, bool final) {
    // Ordinary passes are at least 1 apart on this clock, however often the loop turns. The final
    // pass ignores the limit.
    const double now = Time_GetCurrent();
    if (!final && now < r.nextStatusTime) return;
    void* repo = r.repository;
    if (final) {
      // Done before the dump, so that the dump is taken after the meters' last update.
      if (core::MeterRW* m = Repository_LocalGetMeterRW(repo)) m->UpdateFinal();
      if (core::MeterRW* m = Repository_RemoteGetMeterRW(repo)) m->UpdateFinal();
    }
    void* s = r.scratch;
    Dictionary_SetStringByKey(s, "task", Class_ConvertToInstanceId(r.task));
    Repository_Dump(repo, s);
    const uint32_t flags = Repository_GetStateFlags(repo);
    const uint32_t actions = Repository_GetActionFlags(repo);

    // Progress is the weighted share of the phases. With weights 6, 3 and 1, copy complete and
    // apply half way, done is 6 + 1.5 of 10, which gives 0.75.
    double total = 0, done = 0;
    int64_t totalBytes = 0, completeBytes = 0, remainingBytes = 0;
    // Stays -1 when no running phase supplies a time.
    double remainingTime = -1;
    const auto progressOf = [&](const char* part) {
      void* d = nullptr;
      double value = 0;
      if (Dictionary_GetDictionaryByKey(s, part, &d) && d) Dictionary_GetFloatByKey(d, "progress", &value);
      return value;
    };
    // Overwrites rather than adds up. When copy and apply are both alive, the values read for
    // apply replace those of copy, as does its status text.
    const auto readBytes = [&](const char* part) {
      void* d = nullptr;
      if (!Dictionary_GetDictionaryByKey(s, part, &d) || !d) return;
      Dictionary_GetInt64ByKey(d, "bytesTotal", &totalBytes);
      Dictionary_GetInt64ByKey(d, "bytesComplete", &completeBytes);
      Dictionary_GetInt64ByKey(d, "bytesRemaining", &remainingBytes);
      Dictionary_GetFloatByKey(d, "remainingTime", &remainingTime);
    };
    const auto setPhaseText = [&](int phase) {
      if (!r.phases[phase].status.empty()) Dictionary_SetStringByKey(s, "status", r.phases[phase].status.c_str());
    };
    if (r.erase) {
      total = r.phases[kClean].weight;
    } else {
      total = r.phases[kCopy].weight;
      // Apply and clean count towards the total only if the repository is set to do them;
      // otherwise a copy alone could not come near the end.
      if (Repository_GetApply(repo)) total += r.phases[kApply].weight;
      if (Repository_GetCleanup(repo)) total += r.phases[kClean].weight;
      if (Repository_IsCopyComplete(repo)) {
        done = r.phases[kCopy].weight;
      } else if (flags & state::kCopyAlive) {
        setPhaseText(kCopy);
        done = progressOf("copy") * r.phases[kCopy].weight;
        readBytes("copy");
      }
      if (Repository_IsApplyComplete(repo)) {
        done += r.phases[kApply].weight;
      } else if (flags & state::kApplyAlive) {
        setPhaseText(kApply);
        done += progressOf("apply") * r.phases[kApply].weight;
        readBytes("apply");
      }
    }
    // Shared by erase and sync. Cleanup supplies a remaining time but no byte counts, so those
    // keep what copy or apply gave.
    if (Repository_IsCleanupComplete(repo)) {
      done += r.phases[kClean].weight;
    } else if (flags & (state::kLocalCleanupAlive | state::kPendingCleanupAlive)) {
      setPhaseText(kClean);
      done += progressOf("cleanup") * r.phases[kClean].weight;
      void* d = nullptr;
      if (Dictionary_GetDictionaryByKey(s, "cleanup", &d) && d) Dictionary_GetFloatByKey(d, "remainingTime", &remainingTime);
    }

    double progress = 0;
    // Only the final pass of a task that was not cancelled reports 1. A cancelled one keeps the
    // share it had reached.
    if (final && !Task_IsCancelled(r.task)) {
      progress = 1;
    } else {
      // With no weight at all nothing can be told: 0.
      const double ratio = total > 0 ? done / total : 0;
      // The cap keeps 1 for the end: 10 of 10 in the middle of a run shows as 0.99. An infinite or
      // undefined ratio, possible with extreme weights, becomes 0.
      progress = std::isfinite(ratio) ? std::min(0.99, std::max(0.0, ratio)) : 0;
    }
    Dictionary_SetBooleanByKey(s, "paused", (flags & state::kPaused) != 0);
    Dictionary_SetBooleanByKey(s, "active", (actions & action::kActive) != 0);
    Dictionary_SetBooleanByKey(s, "canPauseResume", (flags & (state::kSync | state::kPaused)) != 0);
    Dictionary_SetFloatByKey(s, "progress", progress);
    Dictionary_SetIntByKey(s, "totalBytes", totalBytes);
    Dictionary_SetIntByKey(s, "completeBytes", completeBytes);
    Dictionary_SetIntByKey(s, "remainingBytes", remainingBytes);
    Dictionary_SetFloatByKey(s, "remainingTime", remainingTime);
    Dictionary_SetBooleanByKey(s, "supportResume", true);
    Dictionary_SetBooleanByKey(s, "supportPause", true);

    // The change callbacks set by Run fire inside this call and raise statusChanged, so a pass
    // that finds nothing new publishes nothing.
    Dictionary_Sync(r.status, s, nullptr, nullptr);
    // Reads and clears the flag in one step, so the next pass starts from false.
    if (r.statusChanged.exchange(false)) {
      // The last one is delivered before the loop drops its observers, and
      // after every earlier one.
      if (final)
        NotificationCenter_Fire("Repository", "Status", r.sender.c_str(), r.status);
      else
        NotificationCenter_FireAfterDelay("Repository", "Status", r.sender.c_str(), 0, r.status);
    }
    r.nextStatusTime = now + 1;
    // Empties the scratch so that values set only in some passes, such as a phase's status text,
    // do not carry over into the next.
    Dictionary_Reset(s);
  }

  // Moves the run forward on edges, comparing old and new flags, so a bit that merely stays on or
  // off triggers nothing.
  static bool OnStateFlags(void* repository, void* context, uint32_t oldFlags, uint32_t newFlags) {
    RepositoryTask& r = Check<RepositoryTask>(context);
    // Once shutdown is requested, flags that drop as the repository winds down start no further
    // steps.
    if (Repository_GetActionFlags(repository) & action::kShutdown) return true;
    const auto turnedOn = [&](uint32_t bit) { return !(oldFlags & bit) && (newFlags & bit); };
    const auto turnedOff = [&](uint32_t bit) { return (oldFlags & bit) && !(newFlags & bit); };
    // The refresh has ended. Without a loaded catalog there is nothing to compare with, so the run
    // stops; otherwise RefreshStep decides on the main thread whether a sync follows.
    if (turnedOff(state::kRefresh)) {
      if (!(newFlags & state::kCatalogLoaded))
        Repository_Shutdown(repository);
      else
        EventQueue_Add(nullptr, &r, nullptr, 0, RefreshStep);
    }
    for (uint32_t bit : {state::kInstallNeeded, state::kUpdateNeeded}) {
      if (!turnedOn(bit)) continue;
      r.outOfDate = true;
      void* info = Dictionary_Create();
      Dictionary_SetBooleanByKey(info, "check", r.check);
      NotificationCenter_Fire("Repository", "OutOfDate", r.sender.c_str(), info);
      Dictionary_Release(&info);
    }
    // The end of a sync or an erase is the end of the run.
    if (turnedOff(state::kSync)) Repository_Shutdown(repository);
    if (turnedOff(state::kErase)) Repository_Shutdown(repository);
    if (turnedOn(state::kStalled)) {
      // The error is read now, on this thread, and travels by value, since it may have changed by
      // the time the main thread handles the step.
      const RepoError e = LastError(repository);
      EventQueue_Add(nullptr, &r, &e, sizeof e, StallStep);
    } else if (turnedOff(state::kStalled)) {
      EventQueue_Add(nullptr, &r, nullptr, 0, UnstallStep);
    }
    return true;
  }

  // ---- steps on the repository thread

  static bool StartStep(void* instance, void* data) {
    RepositoryTask& r = Check<RepositoryTask>(instance);
    const bool repair = *static_cast<const unsigned char*>(data) != 0;
    void* repo = r.repository;
    // The reset comes ahead of the settings below, so that it cannot undo them.
    Repository_Reset(repo);
    Repository_SetUseCatalog(repo, !r.check);
    Repository_SetActive(repo, true);
    // An erase starts at once. Sync and check start with a refresh, whose end OnStateFlags waits
    // for.
    if (r.erase) {
      Repository_SetErase(repo, true);
    } else {
      // A repair works without delta and mask; SyncStartStep sets both the same way again for the
      // sync itself.
      Repository_SetUseDelta(repo, !repair);
      Repository_SetUseMask(repo, !repair);
      Repository_SetRefresh(repo, true);
    }
    return true;
  }

  // The second half of a sync, queued by RefreshStep. A repair goes ahead even when neither an
  // install nor an update is needed; an ordinary sync shuts down in that case.
  static bool SyncStartStep(void* instance, void* data) {
    RepositoryTask& r = Check<RepositoryTask>(instance);
    const bool repair = *static_cast<const unsigned char*>(data) != 0;
    void* repo = r.repository;
    if (repair) {
      Repository_SetUseDelta(repo, false);
    } else if (!(Repository_GetStateFlags(repo) & (state::kInstallNeeded | state::kUpdateNeeded))) {
      Repository_Shutdown(repo);  // nothing to do
      return true;
    } else {
      Repository_SetUseDelta(repo, true);
    }
    Repository_SetUseMask(repo, !repair);
    Repository_SetSync(repo, true);
    return true;
  }

  static bool ShutdownStep(void* instance, void*) {
    RepositoryTask& r = Check<RepositoryTask>(instance);
    if (r.repository) Repository_Shutdown(r.repository);
    return true;
  }

  static bool ActivateStep(void* instance, void* data) {
    RepositoryTask& r = Check<RepositoryTask>(instance);
    if (r.repository) Repository_SetActive(r.repository, *static_cast<const unsigned char*>(data) != 0);
    return true;
  }

  // ---- steps on the main thread

  static bool ConfigStep(void* instance, void*) {
    RepositoryTask& r = Check<RepositoryTask>(instance);
    // The repository gets a merged copy, so its thread does not read the dictionary the main
    // thread works with.
    Dictionary_Reset(r.config);
    if (void* app = WorkflowApp_GetConfigHandle()) Dictionary_Merge(r.config, app, core::merge_flags::kOverwrite);
    Repository_SetConfigHandle(r.repository, r.config);
    if (core::MeterRW* m = Repository_LocalGetMeterRW(r.repository)) m->SetParent(WorkflowApp_GetLocalMeterRW());
    if (core::MeterRW* m = Repository_RemoteGetMeterRW(r.repository)) m->SetParent(WorkflowApp_GetRemoteMeterRW());
    r.nextStatusTime = Time_GetCurrent();
    // Expansion runs on a copy, which leaves the task's own arguments unexpanded.
    void* arguments = Dictionary_Create();
    Dictionary_SetCaseSensitive(arguments, false);
    Dictionary_Merge(arguments, Task_GetDictionaryHandle(r.task), core::merge_flags::kOverwrite);
    Task_ExpandDictionary(r.task, arguments);
    const bool ok = Repository_SetConfigDictionaryHandle(r.repository, Dictionary_SkipRootContainer(arguments));
    Dictionary_Release(&arguments);
    // The outcome is queued before the signal, so the step is already waiting when the loop
    // starts. A refused configuration still goes through the loop, which then shuts down and
    // reports in the usual way.
    if (ok) {
      const unsigned char repair = r.repair ? 1 : 0;
      EventQueue_Add(r.queue, &r, &repair, 1, StartStep);
    } else {
      EventQueue_Add(r.queue, &r, nullptr, 0, ShutdownStep);
    }
    // Both branches have to reach this line, or Run would go on waiting.
    Signal_Set(r.configured);
    return true;
  }

  // Where check and sync part: a check has its answer in the state flags after the refresh and
  // shuts down, while a sync goes on with SyncStartStep.
  static bool RefreshStep(void* instance, void*) {
    RepositoryTask& r = Check<RepositoryTask>(instance);
    if (r.check) {
      EventQueue_Add(r.queue, &r, nullptr, 0, ShutdownStep);
    } else {
      const unsigned char repair = r.repair ? 1 : 0;
      EventQueue_Add(r.queue, &r, &repair, 1, SyncStartStep);
    }
    return true;
  }

  static RepoError ErrorOf(const void* data) {
    RepoError e;
    std::memcpy(&e, data, sizeof e);  // the queue's copy is not aligned
    return e;
  }

  static bool StallStep(void* instance, void* data) {
    RepositoryTask& r = Check<RepositoryTask>(instance);
    AddRepositoryError(r.task, ErrorOf(data));
    // Stalls of private tasks are not sent to analytics.
    if (!Task_IsPrivate(r.task)) SendStalled(r);
    return true;
  }

  // Clears the errors StallStep added, so a run that recovers from a stall is not counted as
  // failed in Complete.
  static bool UnstallStep(void* instance, void*) {
    Task_ClearErrors(Check<RepositoryTask>(instance).task);
    return true;
  }

  static bool ErrorStep(void* instance, void* data) {
    AddRepositoryError(Check<RepositoryTask>(instance).task, ErrorOf(data));
    return true;
  }

  // Builds one event with the task's arguments, its status and the workflow's analytics values.
  // The three parts are children of the event and go when it is released.
  static void SendStalled(RepositoryTask& r) {
    void* event = Dictionary_Create();
    void* expanded = Dictionary_Create();
    // This working copy still holds private items; the second merge, into the event, leaves them
    // out.
    Dictionary_Merge(expanded, Task_GetDictionaryHandle(r.task), core::merge_flags::kOverwrite);
    Task_ExpandDictionary(r.task, expanded);
    // Storage and document URLs may carry tokens.
    workflow::RepositoryScrubUrls(expanded);
    void* arguments = nullptr;
    Dictionary_EnsureDictionary(event, "arguments", nullptr, &arguments);
    Dictionary_Merge(arguments, expanded, core::merge_flags::kOverwrite | core::merge_flags::kSkipPrivate);
    Dictionary_Release(&expanded);
    void* status = nullptr;
    Dictionary_EnsureDictionary(event, "status", nullptr, &status);
    Dictionary_Merge(status, Task_GetStatusDictionaryHandle(r.task),
                     core::merge_flags::kOverwrite | core::merge_flags::kSkipPrivate);
    void* analytics = nullptr;
    Dictionary_EnsureDictionary(event, "analytics", nullptr, &analytics);
    // A task without a workflow sends an empty analytics part.
    if (Workflow* workflow = Task_GetWorkflowHandle(r.task)) {
      if (void* own = Workflow_GetAnalyticsDictionaryHandle(workflow))
        Dictionary_Merge(analytics, own, core::merge_flags::kOverwrite | core::merge_flags::kSkipPrivate);
    }
    Analytics_SendEvent("RepositorySyncStalled", event);
    Dictionary_Release(&event);
  }

  // ---- observers (main thread)

  static void PostActive(RepositoryTask& r, bool active) {
    // The flag goes to the queue as one byte, and ActivateStep applies it on the repository
    // thread, so the observers do not touch the repository themselves.
    const unsigned char on = active ? 1 : 0;
    EventQueue_Add(r.queue, &r, &on, 1, ActivateStep);
  }
  static bool OnTaskPause(void* user, const char*, const char*, const char*, void*) {
    PostActive(Check<RepositoryTask>(user), false);
    return true;
  }
  static bool OnTaskResume(void* user, const char*, const char*, const char*, void*) {
    PostActive(Check<RepositoryTask>(user), true);
    return true;
  }
  // This pair is addressed to the repository and registered only while the loop runs; the task's
  // own pair stays for the life of this object.
  static bool OnRepositoryPause(void* user, const char*, const char*, const char*, void*) {
    PostActive(Check<RepositoryTask>(user), false);
    return true;
  }
  static bool OnRepositoryResume(void* user, const char*, const char*, const char*, void*) {
    PostActive(Check<RepositoryTask>(user), true);
    return true;
  }
  static bool OnRepositoryStatus(void* user, const char*, const char*, const char*, void* info) {
    RepositoryTask& r = Check<RepositoryTask>(user);
    if (info) Task_SetStatusWithDictionary(r.task, info);
    return true;
  }

  // Marks the task as cancelled at once. The loop itself ends only after ShutdownStep has run on
  // its thread and the repository has finished.
  static bool OnCancel(WorkerTask*, void* user) {
    RepositoryTask& r = Check<RepositoryTask>(user);
    Task_AddError(r.task, kTaskErrorCancelled);
    if (r.allowPartial) EventQueue_Add(r.queue, &r, nullptr, 0, ShutdownStep);
    return true;
  }

  // ---- completion (main thread, the loop has ended)

  static void ReleaseRepository(RepositoryTask& r) {
    // Each path of Complete passes here before it ends the task or runs an outcome, so work that
    // follows does not start while this task still holds the repository.
    if (r.repository) Repository_Release(&r.repository);
  }

  static void Complete(RepositoryTask& r) {
    if (Task_IsCancelled(r.task)) {
      ReleaseRepository(r);
      Task_Complete(r.task, nullptr);
      return;
    }
    // Has to come before the count, as an error set on the worker is not yet among the task's
    // errors.
    AddWorkerError(r);
    const bool clean = Task_GetErrorCount(r.task) == 0;
    if (r.check) {
      if (!clean) {
        ReleaseRepository(r);
        Task_Complete(r.task, nullptr);
        return;
      }
      int64_t flags = 0;
      // Taken from the last published status, which the final pass brought up to date. A missing
      // value leaves 0 and so means "upToDate".
      Dictionary_GetInt64ByKey(r.status, "stateFlags", &flags);
      const char* outcome = "upToDate";
      // If both bits are set, install wins over update.
      if (flags & state::kInstallNeeded) {
        outcome = "install";
      } else if (flags & state::kUpdateNeeded) {
        outcome = "update";
      } else {
        FireUpToDate(r, true);
      }
      ReleaseRepository(r);
      RunOutcome(r, outcome);
      return;
    }
    // Fired only when the sync found the folder out of date and ended without errors, so a run
    // with nothing to do stays silent.
    if (clean && r.outOfDate) FireUpToDate(r, false);
    ReleaseRepository(r);
    Task_Complete(r.task, nullptr);
  }

  static void FireUpToDate(RepositoryTask& r, bool check) {
    void* info = Dictionary_Create();
    Dictionary_SetBooleanByKey(info, "check", check);
    NotificationCenter_Fire("Repository", "UpToDate", r.sender.c_str(), info);
    Dictionary_Release(&info);
  }
};

// ===========================================================================

struct FileCheck : Head {
  static constexpr uint32_t kClassId = kRepositoryFileCheckClassId;
  std::string metafile;
  std::string path;
  bool timestamp = true;
  // The verdict on the files, kept apart from errors. A missing or different file makes it false
  // and leads to the "notValid" outcome; an unusable metafile sets a worker error and the task
  // fails.
  bool valid = false;

  static bool Start(FileCheck& r) {
    if (!WorkerTask_RequireArgument(r.worker, "metafile") || !WorkerTask_RequireArgument(r.worker, "path"))
      return false;
    r.metafile = String(r.task, "metafile");
    r.path = String(r.task, "path");
    r.timestamp = Task_GetBooleanArgument(r.task, "timestamp", true);
    r.valid = false;
    Task_Log(r.task, "Checking repository files - %s", r.path.c_str());
    return true;
  }

  static bool ReadMetafile(FileCheck& r, std::vector<char>& text) {
    void* file = File_Create();
    bool ok = File_Open(file, r.metafile.c_str(), core::file_mode::kRead | core::file_mode::kSharedRead);
    int64_t length = 0;
    // The upper bound makes the cast to a 32-bit read length exact.
    ok = ok && File_Length(file, &length) && length >= 0 && length < INT32_MAX;
    if (ok) {
      // The one extra byte keeps the text zero-terminated; the caller passes size() - 1 to leave
      // it out of the JSON length.
      text.assign(static_cast<size_t>(length) + 1, '\0');
      int32_t count = 0;
      // A short read counts as a failure, so a partly read metafile is not decoded.
      ok = File_Read(file, text.data(), static_cast<int32_t>(length), &count) && count == length;
    }
    File_Delete(&file);
    return ok;
  }

  // For an entry that cannot be used: besides the false verdict it sets a worker error, so the
  // task fails instead of ending in "notValid".
  static bool Invalid(FileCheck& r, const char* what) {
    Task_Log(r.task, "Invalid metafile format (%s)", what);
    WorkerTask_SetError(r.worker, "RepositoryFileCheck_Error_MetaFile");
    r.valid = false;
    return false;
  }

  static void Run(FileCheck& r) {
    r.valid = false;
    std::vector<char> text;
    void* document = Dictionary_Create();
    void* files = nullptr;
    // Each test relies on the one before it, so their order matters. An unreadable file, bad JSON,
    // a missing list and an empty list all end in the same error.
    if (!ReadMetafile(r, text) ||
        !Task_DecodeJSON(r.task, text.data(), static_cast<int>(text.size() - 1), document) ||
        !Dictionary_GetListByKey(Dictionary_SkipRoot(document), "files", &files) || !files ||
        Dictionary_ItemGetCount(files) < 1) {
      WorkerTask_SetError(r.worker, "RepositoryFileCheck_Error_MetaFile");
      Dictionary_Release(&document);
      return;
    }
    // Counts entries that are skipped below too. With 4 entries, one of them not a dictionary,
    // progress stops at 0.75 and Complete raises it to 1.
    const int count = Dictionary_ItemGetCount(files);
    r.valid = true;
    // The names are appended without a separator, so the base has to end in one.
    const std::string base = Path_FixSlash(std::string_view(r.path), true);
    int passed = 0;
    void* item = nullptr;
    for (bool more = Dictionary_ItemGetFirst(files, &item); more; more = Dictionary_ItemGetNext(files, item, &item)) {
      void* entry = nullptr;
      if (Dictionary_ItemGetType(files, item) != core::dictionary_kind::kDictionary ||
          !Dictionary_ItemGetDictionaryHandle(files, item, &entry) || !entry)
        continue;
      const std::optional<std::string>& name = Dictionary_GetStringByKey(entry, "name");
      int64_t size = 0;
      if (!name || !Dictionary_GetInt64ByKey(entry, "size", &size)) {
        Invalid(r, "missing name or size");
        break;
      }
      // The names a sync would accept, and no other: none leads out of the
      // folder.
      std::string relative = *name;
      // Done before the name test, so that a\b and a/b are judged and opened as the same path.
      std::replace(relative.begin(), relative.end(), '\\', '/');
      if (!base::FileList_IsSafeName(relative)) {
        Invalid(r, "invalid name");
        break;
      }
      const std::string full = base + relative;
      if (!Path_Exists(full.c_str())) {
        Task_Log(r.task, "File does not exist - %s", full.c_str());
        r.valid = false;
        break;
      }
      const int64_t actual = Path_GetFileSize(full.c_str());
      if (actual != size) {
        Task_Log(r.task, "File size does not match - %s (%lli:%lli)", full.c_str(), static_cast<long long>(size),
                 static_cast<long long>(actual));
        r.valid = false;
        break;
      }
      if (r.timestamp) {
        double mtime = 0;
        if (!Dictionary_GetFloatByKey(entry, "mtime", &mtime)) {
          Invalid(r, "missing mtime");
          break;
        }
        // Both times lose their fraction before they are compared: 100.9 matches 100.2, but not
        // 101.1.
        const long long expected = static_cast<long long>(std::trunc(mtime));
        double modified = 0;
        int error = 0;
        const bool known = Path_GetModifiedTime(full.c_str(), &modified, &error);
        // A time that cannot be read counts as a mismatch.
        if (!known || static_cast<long long>(std::trunc(modified)) != expected) {
          Task_Log(r.task, "File modified time does not match - %s (%lli:%.0f)", full.c_str(), expected,
                   std::trunc(modified));
          r.valid = false;
          break;
        }
      }
      // Looked at once per file, so a cancel takes effect after the current entry.
      if (r.cancelled.load()) {
        r.valid = false;
        break;
      }
      ++passed;
      Task_SetProgress(r.task, static_cast<double>(passed) / static_cast<double>(count));
    }
    // Frees the list and entries used above as well, which belong to the document.
    Dictionary_Release(&document);
  }

  static void Complete(FileCheck& r) {
    if (Task_IsCancelled(r.task)) {
      Task_Complete(r.task, nullptr);
      return;
    }
    // Progress is set to 1 even for files that do not match, because the check itself ran to its
    // end.
    if (WorkerTask_HasError(r.worker))
      AddWorkerError(r);
    else
      Task_SetProgress(r.task, 1);
    if (Task_GetErrorCount(r.task) >= 1) {
      Task_Complete(r.task, nullptr);
      return;
    }
    // Both verdicts are regular outcomes of the workflow, not failures.
    RunOutcome(r, r.valid ? "valid" : "notValid");
  }
};

}  // namespace

void* RepositoryTask_Create(TaskStruct* task) { return Create<RepositoryTask>(task); }
void RepositoryTask_AddRef(void* handle) { AddRef<RepositoryTask>(handle); }
void RepositoryTask_Release(void** handle) { Release<RepositoryTask>(handle); }
void* RepositoryFileCheck_Create(TaskStruct* task) { return Create<FileCheck>(task); }
void RepositoryFileCheck_AddRef(void* handle) { AddRef<FileCheck>(handle); }
void RepositoryFileCheck_Release(void** handle) { Release<FileCheck>(handle); }

// Check, sync and erase share one implementation. Start tells them apart by the type name, so the
// "RepositoryCheck" and "RepositoryErase" strings here have to match the ones it tests; anything
// else runs as a sync.
const ITask kRepositoryCheckTaskType{"RepositoryCheck", RepositoryTask_Create, RepositoryTask_AddRef,
                                     RepositoryTask_Release};
const ITask kRepositorySyncTaskType{"RepositorySync", RepositoryTask_Create, RepositoryTask_AddRef,
                                    RepositoryTask_Release};
const ITask kRepositoryEraseTaskType{"RepositoryErase", RepositoryTask_Create, RepositoryTask_AddRef,
                                     RepositoryTask_Release};
const ITask kRepositoryFileCheckTaskType{"RepositoryFileCheck", RepositoryFileCheck_Create,
                                         RepositoryFileCheck_AddRef, RepositoryFileCheck_Release};
