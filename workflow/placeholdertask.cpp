// Placeholder handlers for the built-in types whose handlers this build does
// not have yet: a task of such a type fails at once with an error that
// "ignoreError" cannot hide, instead of never completing.

#include "core/class.h"
#include "core/notification.h"
#include "workflow/defaulttasks.h"
#include "workflow/task.h"

namespace {

struct Placeholder {
  TaskStruct* task;
};

bool OnStart(void* user, const char*, const char*, const char*, void*) {
  TaskStruct* task = static_cast<Placeholder*>(user)->task;
  Task_Log(task, "Task type %s is not available in this build", Task_GetType(task));
  Task_AddError(task, kTaskErrorInvalidArg);
  Task_Complete(task, nullptr);
  return true;
}

const char* Sender(TaskStruct* task) { return Class_ConvertToInstanceId(task); }

void* Create(TaskStruct* task) {
  auto* placeholder = new Placeholder{task};
  NotificationCenter_AddInstanceObserver("Task", "Start", Sender(task), placeholder, OnStart);
  return placeholder;
}

void Release(void** instance) {
  auto* placeholder = static_cast<Placeholder*>(*instance);
  if (!placeholder) return;
  NotificationCenter_RemoveInstanceObserver("Task", "Start", Sender(placeholder->task), placeholder, OnStart);
  delete placeholder;
  *instance = nullptr;
}

constexpr ITask Make(const char* name) { return ITask{name, Create, nullptr, Release}; }

}  // namespace

const ITask kRepositoryCheckTaskType = Make("RepositoryCheck");
const ITask kRepositoryFileCheckTaskType = Make("RepositoryFileCheck");
const ITask kRepositorySyncTaskType = Make("RepositorySync");
const ITask kRepositoryEraseTaskType = Make("RepositoryErase");
