#pragma once
// The workflow record, shared by the workflow's modules (object and
// documents, task list and scheduling, plug-in table) and by nothing else.

#include <cstddef>
#include <functional>
#include <list>
#include <memory>
#include <string>
#include <unordered_map>

#include "core/callback.h"
#include "core/class.h"
#include "core/flattable.h"
#include "core/log.h"
#include "workflow/taskscheduler.h"
#include "workflow/tasktype.h"
#include "workflow/workflow.h"

// Handle header and plug-in table pointer: the layout a plug-in relies on.
struct WorkflowHead {
  ClassStruct header;
  const void* const* vtbl;
};
static_assert(offsetof(WorkflowHead, vtbl) == sizeof(ClassStruct));

namespace workflow::internal {

// One task the workflow created and has not removed yet.
struct TaskEntry {
  TaskStruct* task = nullptr;  // one reference
  TaskEntry* parent = nullptr;
  int children = 0;
  std::list<TaskEntry>::iterator self;
};

// A task started by the ready-task pass, until its "Task" "Complete".
struct StartedTask {
  Workflow* workflow = nullptr;
  std::string task_id;
  TaskSchedulerItem* item = nullptr;
  std::list<StartedTask>::iterator self;
};

// What a scheduled item hands back when it completes.
struct ScheduleContext {
  uint32_t class_word = kWorkflowScheduleClassWord;
  Workflow* workflow = nullptr;
  bool holds_reference = false;  // taken when the item starts
  bool completing = false;
  void* user = nullptr;
  WorkflowCompleteFunction function = nullptr;
  std::list<ScheduleContext>::iterator self;
};

// Told by the workflow's own type list when a type is removed.
class WorkflowHandler : public TaskTypeList::Delegate {
 public:
  explicit WorkflowHandler(Workflow* owner) : owner_(owner) {}
  void OnTaskTypeRemove(const ITask& record) override;

 private:
  Workflow* owner_;
};

}  // namespace workflow::internal

struct Workflow : WorkflowHead {
  Workflow();

  ClassPrintStruct log{};
  void* definitions = nullptr;
  workflow::internal::WorkflowHandler handler{this};
  workflow::TaskTypeList types{&handler};
  std::list<workflow::internal::TaskEntry> tasks;
  // Each entry by its task (a workflow may hold very many).
  core::FlatTable<TaskStruct*, workflow::internal::TaskEntry*, std::hash<TaskStruct*>, std::equal_to<>> entry_of;
  std::list<workflow::internal::StartedTask> started;
  std::list<workflow::internal::ScheduleContext> contexts;
  TaskScheduler* scheduler = nullptr;
  double next_pass = 0;
  bool observing_pass = false;
  void* status = nullptr;
  void* macros = nullptr;
  void* analytics = nullptr;
  TaskStruct* owner_task = nullptr;
  // Stores loaded by the workflow's tasks; made on first use.
  CertStoreTable* cert_stores = nullptr;
  bool use_app_types = true;
  bool global = false;
  CallbackBase resolver{};
};

namespace workflow::internal {

Workflow& Check(Workflow* workflow, const std::source_location& where = std::source_location::current());
void RequireMainThread(const std::source_location& where = std::source_location::current());
const char* Sender(const Workflow& w);

// The scheduler's callbacks, installed at creation.
bool OnActivate(TaskScheduler* scheduler, void* user);
bool OnDeactivate(TaskScheduler* scheduler, void* user);
// Stops following started tasks and frees schedule contexts without their
// callbacks; the workflow references the contexts held are given up by the
// caller (their count is returned).
int DropSchedule(Workflow& w);
// Stops the ready-task pass.
void StopPass(Workflow& w);
// Unlinks every task entry, logging each.
void RemoveAllEntries(Workflow& w);

}  // namespace workflow::internal
