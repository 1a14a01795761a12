/*
 * Implements a set of built-in workflow tasks, from ending and shutting down to logging, waiting,
 * firing notifications and setting status. A handler's Start reads its arguments from the task,
 * acts and then completes the task; errors are added to the task before that. Only Sleep spans
 * time: it schedules a delayed notification to itself and completes from the observer. The ITask
 * records at the end tie the type names to the handlers, and End, Error and Shutdown share one
 * handler that looks at the task's type.
 */
#include "workflow/basictasks.h"

#include <csignal>
#include <optional>
#include <string>

#include "core/debug.h"
#include "core/dictionary.h"
#include "core/notification.h"
#include "core/sysinfo.h"
#include "core/time.h"
#include "workflow/defaulttasks.h"
#include "workflow/task.h"
#include "workflow/taskargs.h"
#include "workflow/taskhandler.h"
#include "workflow/taskmacro.h"
#include "workflow/workflow.h"
#include "workflow/workflowapp.h"

namespace {

using workflow::handler::HandlerHead;
using workflow::handler::Record;
using workflow::handler::Sender;
using workflow::handler::Truncate32;
namespace path = workflow::path_kind;

std::string TimeText(double encoded) {
  std::string text;
  Time_EncodedString(encoded, core::time_style::kRfc822, text);
  return text;
}

void MissingArgument(TaskStruct* task, const char* name) {
  const std::string line = "\"" + std::string(name) + "\" argument not defined";
  workflow::handler::MissingArgument(task, line.c_str());
}

// ---------------------------------------------------------------------------
// End, Error, Shutdown

// A debugging stop that only a debugger sees: without one attached the
// process would die of the trap.
void Break(TaskStruct* task) {
  if (Platform_IsDebuggerPresent()) {
    std::raise(SIGTRAP);
    return;
  }
  Task_Log(task, "Break requested without a debugger attached; going on");
}

// The names of the task's ancestors, nearest parent first, cut to the
// longest chain logged.
std::string ErrorChain(TaskStruct* task) {
  std::string chain;
  // Climbs until there is no parent or the text has reached the limit, which also bounds the work
  // in deep nesting.
  for (TaskStruct* p = Task_GetParentTaskHandle(task); p && chain.size() < kErrorChainMax;
       p = Task_GetParentTaskHandle(p)) {
    const char* name = Task_GetName(p);
    // Unnamed ancestors are left out, so no empty link appears. A task inside "inner" inside
    // "outer" gives "inner -> outer".
    if (!*name) continue;
    if (!chain.empty()) chain += " -> ";
    chain += name;
  }
  // Names are appended whole, so the last one can run past the limit and is cut here.
  if (chain.size() > kErrorChainMax) chain.resize(kErrorChainMax);
  return chain;
}

void Shutdown(TaskStruct* task) {
  // The arguments are merged into a fresh dictionary, so the expansion and the canRemote mark
  // below are applied to the payload and not to the task's own dictionary.
  void* payload = Dictionary_Create();
  Dictionary_Merge(payload, Task_GetDictionaryHandle(task), core::merge_flags::kOverwrite);
  Task_ExpandDictionary(task, payload);
  const bool selfUpdate = Task_GetBooleanArgument(task, "selfUpdate", false);
  // The notification end point does not forward a self-update's shutdown.
  if (selfUpdate) Dictionary_SetBooleanByKey(payload, "canRemote", false);
  Task_Log(task, "Initiating %sshutdown", selfUpdate ? "self-update " : "");
  NotificationCenter_FireAfterDelay("WorkflowApp", "Shutdown", Sender(task), 0, payload);
  Dictionary_Release(&payload);
}

struct End : HandlerHead {
  static constexpr uint32_t kClassId = kEndTaskClassId;

  static void Start(End& h, void*) {
    TaskStruct* task = h.task;
    double code = 0;
    // Applies to all three task types. Without the argument the exit code set earlier, perhaps by
    // another task, is left as it is.
    if (Task_GetNumberArgument(task, "exitCode", &code)) Debug_SetExitCode(Truncate32(code));
    if (Task_GetBooleanArgument(task, "break", false)) Break(task);
    if (Task_IsType(task, "End")) {
      // The error is optional: an End task without one completes with no error added here.
      if (auto error = Task_GetStringArgument(task, "error")) Task_AddError(task, error->c_str());
    } else if (Task_IsType(task, "Shutdown")) {
      Shutdown(task);
    } else if (Task_IsType(task, "Error")) {
      // The chain is logged even when there is no message, so the log still shows where the error
      // arose.
      Task_Log(task, "Error Chain - %s", ErrorChain(task).c_str());
      if (auto message = Task_GetStringArgument(task, "message")) Task_AddError(task, message->c_str());
    } else {
      // Reached only if this handler is attached to a task of some other type.
      Task_AddError(task, kTaskErrorInvalidArg);
    }
    // Every branch comes through here, after any error has been added, so observers of the
    // completion find the error on the task.
    Task_Complete(task, nullptr);
  }
};

// ---------------------------------------------------------------------------
// Implode

struct Implode : HandlerHead {
  static constexpr uint32_t kClassId = kImplodeTaskClassId;

  static void Start(Implode& h, void*) {
    TaskStruct* task = h.task;
    Task_Log(task, "Imploding");
    // The two calls are alternatives: with a path the handler only passes that path on and does
    // not call for the implosion itself.
    if (auto path = Task_GetStringArgument(task, "path"))
      WorkflowApp_SetImplodePath(path->c_str());
    else
      WorkflowApp_Implode();
    Task_Complete(task, nullptr);
  }
};

// ---------------------------------------------------------------------------
// Sleep

struct Sleep : HandlerHead {
  static constexpr uint32_t kClassId = kSleepTaskClassId;
  double start_time = 0;
  double end_time = 0;
  double seconds = 0;
  // True from the scheduling of the wait until the first "Complete" of either kind. It makes the
  // shared observer act once only.
  bool waiting = false;

  static void StopObserving(Sleep& h) {
    // Both observers were registered with the handler's address, so they have to be gone before
    // the handler is. The "Sleep" one may already have been removed by OnComplete.
    NotificationCenter_RemoveInstanceObserver("Task", "Complete", Sender(h.task), &h, OnComplete);
    NotificationCenter_RemoveInstanceObserver("Sleep", "Complete", Sender(h.task), &h, OnComplete);
  }

  // The wait is over, or the task ended otherwise (a cancel).
  static bool OnComplete(void* handler, const char*, const char*, const char*, void*) {
    Sleep& h = workflow::handler::Check<Sleep>(handler);
    // The task's own "Complete" after a finished wait has nothing to add.
    if (!h.waiting) return true;
    // Cleared before Task_Complete below, because completing the task notifies this same observer
    // again; that second call must find nothing to do.
    h.waiting = false;
    TaskStruct* task = h.task;
    // After a cancel the delayed notification may still be pending. Without an observer it has no
    // effect here when it arrives.
    NotificationCenter_RemoveInstanceObserver("Sleep", "Complete", Sender(task), &h, OnComplete);
    h.end_time = Time_GetCurrentEncodedGMT();
    Task_Log(task, "Wait %s - %s", Task_IsCancelled(task) ? "cancelled" : "completed", TimeText(h.end_time).c_str());
    Task_Complete(task, nullptr);
    return true;
  }

  static void Start(Sleep& h, void*) {
    TaskStruct* task = h.task;
    if (!Task_GetNumberArgument(task, "seconds", &h.seconds)) {
      MissingArgument(task, "seconds");
      return;
    }
    // A wait of exactly kSleepMaxSeconds is still accepted.
    if (h.seconds > kSleepMaxSeconds) {
      Task_Log(task, "Sleep timeout %.02f seconds is too long", h.seconds);
      Task_AddError(task, kTaskErrorInvalidArg);
      Task_Complete(task, nullptr);
      return;
    }
    h.start_time = Time_GetCurrentEncodedGMT();
    Task_Log(task, "Waiting %.02f seconds - %s", h.seconds, TimeText(h.start_time).c_str());
    // The flag and the observer are both in place before the notification is scheduled, so even a
    // wait of 0 seconds is not missed.
    h.waiting = true;
    // The sender is this task, so several sleeping tasks do not wake each other.
    NotificationCenter_AddInstanceObserver("Sleep", "Complete", Sender(task), &h, OnComplete);
    // Whole seconds only: 2.9 seconds wait 2.
    NotificationCenter_FireAfterDelay("Sleep", "Complete", Sender(task), Truncate32(h.seconds) * 1000, nullptr);
  }
};

// Sleep needs its own create function because it watches the task's completion from the start;
// that is how a cancel during the wait reaches OnComplete. Before Start has run, waiting is false
// and the call is ignored.
void* SleepCreate(TaskStruct* task) {
  void* handler = workflow::handler::Create<Sleep>(task);
  NotificationCenter_AddInstanceObserver("Task", "Complete", Sender(task), handler, Sleep::OnComplete);
  return handler;
}

// ---------------------------------------------------------------------------
// Log

struct LogTask : HandlerHead {
  static constexpr uint32_t kClassId = kLogTaskClassId;

  static void Start(LogTask& h, void*) {
    TaskStruct* task = h.task;
    const int lines = Dictionary_EnumerateListString(Task_GetDictionaryHandle(task), "message",
                                                     [task](const std::string& message) {
                                                       const std::string text = Task_ExpandString(task, message);
                                                       // Each line replaces the status before it, so the
                                                       // last message is the one that stays.
                                                       Task_SetStatusString(task, "message", text.c_str());
                                                       // The text goes in as an argument, not as the
                                                       // format, so a percent sign in a message is printed
                                                       // as it is.
                                                       Task_Log(task, "%s", text.c_str());
                                                       return true;
                                                     });
    // No lines alone is not an error: if the argument exists but yields nothing, the task
    // completes without logging.
    if (lines == 0 && !Task_HasArgument(task, "message")) {
      MissingArgument(task, "message");
      return;
    }
    Task_Complete(task, nullptr);
  }
};

// ---------------------------------------------------------------------------
// Notification

struct NotificationTask : HandlerHead {
  static constexpr uint32_t kClassId = kNotificationTaskClassId;

  static void Start(NotificationTask& h, void*) {
    TaskStruct* task = h.task;
    const std::optional<std::string> event = Task_GetStringArgument(task, "event");
    if (!event) {
      MissingArgument(task, "event");
      return;
    }
    // Splits at the first dot: "Task.Done" gives type "Task" and name "Done", and "a.b.c" gives
    // "a" and "b.c". Without a dot the whole text serves as both, so "Ping" fires Ping.Ping.
    const size_t dot = event->find('.');
    const std::string type = event->substr(0, dot);
    const std::string name = dot == std::string::npos ? *event : event->substr(dot + 1);
    // Stays 0 when the argument is absent. It is in milliseconds and loses its fraction when
    // fired, so 1.5 is logged as 1.50 but waits 1.
    double delay = 0;
    Task_GetNumberArgument(task, "delay", &delay);
    Task_Log(task, "Firing event %s.%s after %.02fms", type.c_str(), name.c_str(), delay);
    void* content = Dictionary_Create();
    // Content is optional; without it the event is fired with an empty payload.
    Task_GetDictionaryArgument(task, "content", content);
    void* payload = Dictionary_Create();
    Dictionary_Merge(payload, Dictionary_SkipRoot(content), core::merge_flags::kOverwrite);
    // Released only now, because the merge above still reads from it.
    Dictionary_Release(&content);
    Task_ExpandDictionary(task, payload);
    NotificationCenter_FireAfterDelay(type.c_str(), name.c_str(), Sender(task), Truncate32(delay), payload);
    Dictionary_Release(&payload);
    Task_Complete(task, nullptr);
  }
};

// ---------------------------------------------------------------------------
// Status

struct Status : HandlerHead {
  static constexpr uint32_t kClassId = kStatusTaskClassId;

  static void Start(Status& h, void*) {
    TaskStruct* task = h.task;
    void* status = Dictionary_Create();
    Dictionary_Merge(status, Task_GetDictionaryHandle(task), core::merge_flags::kOverwrite);
    // These two steer the task itself and are not status values, so they are taken out of the copy
    // before it is applied.
    Dictionary_RemoveByKey(status, "type");
    Dictionary_RemoveByKey(status, "target");
    const char* target = nullptr;
    if (Task_GetArgumentPtr(task, "target", &target)) {
      int kind = path::kNone;
      void* object = nullptr;
      Task_EvaluatePathToObject(task, target, &kind, &object);
      // The object comes back as an untyped pointer, so the kind decides the cast, and both must
      // fit before it is used.
      if (kind == path::kWorkflow && object) {
        Workflow_SetStatusWithDictionary(static_cast<Workflow*>(object), status);
      } else if (kind == path::kTask && object) {
        Task_SetStatusWithDictionary(static_cast<TaskStruct*>(object), status);
      } else {
        // An unresolved target changes no status; the task gets an error and still completes
        // below.
        Task_Log(task, "Cannot locate target");
        Task_AddError(task, kTaskErrorInvalidArg);
      }
    } else {
      Task_SetStatusWithDictionary(task, status);
    }
    Dictionary_Release(&status);
    Task_Complete(task, nullptr);
  }
};

}  // namespace

// These three records differ in name only; End::Start tells them apart by the task's type, so a
// new name here also needs a branch there.
const ITask kEndTaskType = Record<End>("End");
const ITask kErrorTaskType = Record<End>("Error");
const ITask kShutdownTaskType = Record<End>("Shutdown");
const ITask kImplodeTaskType = Record<Implode>("Implode");
// Written out by hand because creation has to go through SleepCreate, which adds the observer.
const ITask kSleepTaskType{"Sleep", SleepCreate, workflow::handler::AddRef<Sleep>, workflow::handler::Release<Sleep>};
const ITask kLogTaskType = Record<LogTask>("Log");
const ITask kNotificationTaskType = Record<NotificationTask>("Notification");
const ITask kStatusTaskType = Record<Status>("Status");
