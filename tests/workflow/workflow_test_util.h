#pragma once
// Helpers the workflow tests share: the core environment, a workflow handle
// for tasks to belong to, test task types, a recorder of "Task"
// notifications and the main-loop pass that delivers queued ones.

#include <gtest/gtest.h>

#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "core/class.h"
#include "core/dictionary.h"
#include "core/eventqueue.h"
#include "core/json.h"
#include "core/notification.h"
#include "core/str.h"
#include "tests/core/test_util.h"
#include "workflow/task.h"
#include "workflow/tasktype.h"
#include "workflow/workflow.h"

namespace workflow_test {

using test_util::Root;

// The main loop's pass: runs the main queue and the centre's due
// notifications until nothing is left.
inline void Pump() {
  for (int i = 0; i < 100; ++i) {
    const bool queueEmpty = EventQueue_Flush(nullptr);
    const bool centreBusy = NotificationCenter_Process();
    if (queueEmpty && !centreBusy) return;
  }
}

// A workflow handle for a task to belong to, until workflows can be made:
// the header is all the stand-in reads.
struct FakeWorkflow {
  FakeWorkflow() {
    header.Init(kWorkflowClassId, nullptr);
    String_Guid(header.instance_id, sizeof(header.instance_id));
  }
  Workflow* get() { return reinterpret_cast<Workflow*>(&header); }
  ClassStruct header;
};

// A type without a handler: the test drives the task.
inline const ITask kManualType{"Manual", nullptr, nullptr, nullptr};

// Parses JSON text (for readable fixtures).
inline void* FromJSON(std::string_view text) {
  void* d = Dictionary_Create();
  core::JSON json(d);
  EXPECT_TRUE(json.Load(text)) << text;
  void* root = Dictionary_SkipRoot(d);
  if (root == d) return d;
  void* copy = Dictionary_Create();
  Dictionary_Merge(copy, root, core::merge_flags::kOverwrite);
  Dictionary_Release(&d);
  return copy;
}

// A dictionary as one compact JSON object.
inline std::string ToJSON(void* dictionary) {
  if (!dictionary) return "null";
  core::JSON json(dictionary, true);
  std::ostringstream out;
  out << json;
  return "{" + out.str() + "}";
}

// A task loaded from a one-entry document {name: definition} and bound to
// the type (the manual type unless given); released at the end of scope.
class TestTask {
 public:
  TestTask(const char* name, std::string_view definition, const ITask* type = &kManualType,
           Workflow* workflow = nullptr, TaskStruct* parent = nullptr) {
    task_ = Task_Create();
    Task_SetWorkflowHandle(task_, workflow);
    Task_SetParentTaskHandle(task_, parent);
    void* document = Dictionary_Create();
    void* entry = FromJSON(definition);
    void* child = nullptr;
    Dictionary_AddDictionary(document, name, &child, nullptr);
    Dictionary_Merge(child, entry, core::merge_flags::kOverwrite);
    EXPECT_TRUE(Task_LoadFromDictionary(task_, document, name));
    Dictionary_Release(&entry);
    Dictionary_Release(&document);
    if (type) Task_SetInterface(task_, type);
  }
  ~TestTask() { Task_Release(&task_); }
  TestTask(const TestTask&) = delete;
  TestTask& operator=(const TestTask&) = delete;
  TaskStruct* get() const { return task_; }
  operator TaskStruct*() const { return task_; }
  const char* id() const { return Class_ConvertToInstanceId(task_); }

 private:
  TaskStruct* task_;
};

// Every "Task" notification, in delivery order: "Name" or "Name info-json".
class TaskEvents {
 public:
  explicit TaskEvents(bool withInfo = true) : with_info_(withInfo) {
    NotificationCenter_AddObserver(nullptr, nullptr, this, Record);
  }
  ~TaskEvents() { NotificationCenter_RemoveObserver(nullptr, nullptr, this, Record); }
  TaskEvents(const TaskEvents&) = delete;
  TaskEvents& operator=(const TaskEvents&) = delete;

  // Those of one sender.
  std::vector<std::string> Of(const char* sender) const {
    std::vector<std::string> out;
    for (const auto& [s, text] : seen_)
      if (s == sender) out.push_back(text);
    return out;
  }
  void Clear() { seen_.clear(); }

 private:
  static bool Record(void* user, const char* type, const char* notification, const char* sender, void* info) {
    auto* self = static_cast<TaskEvents*>(user);
    if (std::strcmp(type, "Task") != 0) return true;
    std::string text = notification;
    if (self->with_info_ && info) text += " " + ToJSON(info);
    self->seen_.emplace_back(sender, text);
    return true;
  }

  bool with_info_;
  std::vector<std::pair<std::string, std::string>> seen_;
};

}  // namespace workflow_test
