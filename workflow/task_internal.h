#pragma once
// The task record, shared by the modules of the task (object, macros,
// arguments, plug-in table) and by nothing else.

#include <atomic>
#include <cstddef>
#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

#include "core/callback.h"
#include "core/class.h"
#include "core/log.h"
#include "workflow/task.h"

// Handle header and plug-in table pointer: the layout a plug-in relies on.
struct TaskHead {
  ClassStruct header;
  const void* const* vtbl;
};
static_assert(offsetof(TaskHead, vtbl) == sizeof(ClassStruct));

struct CertStoreInterface;
struct TaskRequest;

struct TaskStruct : TaskHead {
  ClassPrintStruct log{};
  std::string log_identifier;

  std::atomic<const ITask*> record{nullptr};
  // Keeps a registered record alive while the task is bound to it.
  std::shared_ptr<const void> record_hold;
  void* instance = nullptr;

  std::string name;
  // At most kTaskDefaultCertStoreMax characters.
  std::string default_store = "app";
  // The store list (a CertStoreList) and its members, made on first use.
  void* cert_list = nullptr;
  std::vector<CertStoreInterface*> cert_members;
  // The pending web request, owned.
  TaskRequest* request = nullptr;

  // Guards the status dictionary.
  mutable std::shared_mutex status_lock;
  // Error and warning lists that this task wrote into the status dictionary
  // itself and whose "Task" "Status" is still being delivered: the status
  // observer must not store those snapshots again (an older one would drop
  // ids added since). Guarded by status_lock.
  struct Applied {
    uint64_t serial;
    const char* key;
    std::vector<std::string> ids;
    bool seen;
  };
  std::vector<Applied> applied;
  uint64_t applied_serial = 0;

  std::atomic<double> start_time{0};
  std::atomic<double> end_time{0};

  void* arguments = nullptr;
  void* status = nullptr;
  void* macros = nullptr;  // made on first use (Task_GetMacroDictionaryHandle)
  void* result = nullptr;
  // The copy of result queued with "End", which "Complete" shares while
  // result stays as it was; null once "Complete" is queued.
  void* published = nullptr;

  TaskStruct* parent = nullptr;
  Workflow* workflow = nullptr;

  // Errors the task held when its outcome phase began: ids added later (a
  // refused subtask, a cancel) still fail its final result.
  int outcome_errors = 0;

  bool is_private = false;
  bool status_observed = false;  // guarded by status_lock
  std::atomic<bool> completing{false};
  std::atomic<bool> completed{false};
  std::atomic<bool> delayed_cancel{false};
  bool cancel_notified = false;

  CallbackBase expand_callback{};
  CallbackBase authenticate_callback{};
  CallbackBase completion_callback{};
};

namespace workflow::internal {

// The task's own resolver in the shape String_Expand calls.
bool ExpandKeyCallback(void* task, const char* key, const char* args, std::ostream& out);

// Whether a task's lines written through this identity go nowhere: it hands
// them to its workflow's log, which drops them (workflowtasks.cpp).
bool DropsTaskLines(const ClassPrintStruct& log);

}  // namespace workflow::internal
