#pragma once
// Helpers the workflow tests share: a clock the test moves, the main-loop
// pass that delivers queued notifications, test task types, a recorder of
// "Task" notifications and fixtures of tasks and workflows.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdarg>
#include <cstring>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include "core/class.h"
#include "core/dictionary.h"
#include "core/eventqueue.h"
#include "core/interop.h"
#include "core/json.h"
#include "core/notification.h"
#include "core/str.h"
#include "core/time.h"
#include "tests/core/test_util.h"
#include "workflow/task.h"
#include "workflow/tasktype.h"
#include "workflow/workflow.h"

namespace workflow_test {

using test_util::Root;

// A monotonic clock the test moves: installed for the time functions, the
// notification centre and the event queue while it lives. Each idle pass of
// PumpUntil moves it on by its step (0: only the test moves it).
class FakeClock {
 public:
  explicit FakeClock(double step = 0.25, double start = 1000) {
    Now() = start;
    Step() = step;
    Time_CurrentOverride(Read);
    NotificationCenter_SetClock(Read);
    EventQueue_SetClock(Read);
  }
  ~FakeClock() {
    EventQueue_SetClock(nullptr);
    NotificationCenter_SetClock(nullptr);
    Time_CurrentOverride(nullptr);
    Step() = 0;
  }
  FakeClock(const FakeClock&) = delete;
  FakeClock& operator=(const FakeClock&) = delete;

  static void Advance(double seconds) { Now() = Now() + seconds; }
  static double Read() { return Now(); }
  static std::atomic<double>& Now() {
    static std::atomic<double> now{0};
    return now;
  }
  static std::atomic<double>& Step() {
    static std::atomic<double> step{0};
    return step;
  }
};

// The main thread's pass until the workflow application runs it: the main
// event queue, the notification centre and the interop callbacks. Passes run
// until the condition holds or limit seconds (real time) have gone by; a pass
// that delivered no notification is followed by a 1 ms wait and moves an
// installed FakeClock on by its step. True when the condition held.
template <typename Condition>
bool PumpUntil(Condition condition, double limit = 10) {
  struct Counter {
    static bool Count(void* user, const char*, const char*, const char*, void*) {
      ++*static_cast<long*>(user);
      return true;
    }
  };
  long delivered = 0;
  NotificationCenter_AddObserver(nullptr, nullptr, &delivered, Counter::Count);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(limit);
  bool held = false;
  for (;;) {
    const long before = delivered;
    EventQueue_Flush(nullptr);
    NotificationCenter_Process();
    Interop_Process();
    if (condition()) {
      held = true;
      break;
    }
    if (std::chrono::steady_clock::now() > deadline) break;
    if (delivered == before) {
      FakeClock::Advance(FakeClock::Step());
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  NotificationCenter_RemoveObserver(nullptr, nullptr, &delivered, Counter::Count);
  return held;
}

// Passes until the queue and the centre have nothing left.
inline void Pump() {
  for (int i = 0; i < 100; ++i) {
    const bool queueEmpty = EventQueue_Flush(nullptr);
    const bool centreBusy = NotificationCenter_Process();
    Interop_Process();
    if (queueEmpty && !centreBusy) return;
  }
}

// A log sink that keeps each line. Handlers log from their own threads too.
inline bool KeepLine(void* user, const char* format, ...) {
  std::string line;
  va_list args;
  va_start(args, format);
  String_VPrintFormat(format, line, args);
  va_end(args);
  static std::mutex lock;
  std::lock_guard hold(lock);
  static_cast<std::vector<std::string>*>(user)->push_back(line);
  return true;
}

inline bool HasLineEnding(const std::vector<std::string>& lines, std::string_view text) {
  for (const std::string& line : lines)
    if (line.ends_with(text)) return true;
  return false;
}

inline int CountLinesEnding(const std::vector<std::string>& lines, std::string_view text) {
  int n = 0;
  for (const std::string& line : lines)
    if (line.ends_with(text)) ++n;
  return n;
}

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

// A workflow made for the test, with its log lines (its tasks' too) kept;
// released at the end of scope.
class TestWorkflow {
 public:
  explicit TestWorkflow(std::string_view document = {}) {
    workflow_ = Workflow_Create();
    Workflow_SetLogCallback(workflow_, &lines, KeepLine);
    if (!document.empty()) {
      EXPECT_TRUE(Workflow_LoadBuffer(workflow_, document.data(), static_cast<int>(document.size()), false))
          << document;
    }
  }
  ~TestWorkflow() { Workflow_Release(&workflow_); }
  TestWorkflow(const TestWorkflow&) = delete;
  TestWorkflow& operator=(const TestWorkflow&) = delete;
  Workflow* get() const { return workflow_; }
  operator Workflow*() const { return workflow_; }
  const char* id() const { return Class_ConvertToInstanceId(workflow_); }
  bool Logged(std::string_view text) const { return HasLineEnding(lines, text); }

  std::vector<std::string> lines;

 private:
  Workflow* workflow_;
};

// Every notification of the given types, in delivery order.
class Notifications {
 public:
  struct Seen {
    std::string type, name, sender, info;  // info: compact JSON, "null" for none
  };

  explicit Notifications(std::vector<std::string> types) : types_(std::move(types)) {
    NotificationCenter_AddObserver(nullptr, nullptr, this, Record);
  }
  ~Notifications() { NotificationCenter_RemoveObserver(nullptr, nullptr, this, Record); }
  Notifications(const Notifications&) = delete;
  Notifications& operator=(const Notifications&) = delete;

  const std::vector<Seen>& all() const { return seen_; }
  // The infos of one notification, in order.
  std::vector<std::string> Infos(std::string_view type, std::string_view name) const {
    std::vector<std::string> out;
    for (const Seen& s : seen_)
      if (s.type == type && s.name == name) out.push_back(s.info);
    return out;
  }
  size_t Count(std::string_view type, std::string_view name) const { return Infos(type, name).size(); }
  void Clear() { seen_.clear(); }

 private:
  static bool Record(void* user, const char* type, const char* notification, const char* sender, void* info) {
    auto* self = static_cast<Notifications*>(user);
    for (const std::string& t : self->types_)
      if (t == type) {
        self->seen_.push_back(Seen{type, notification, sender, ToJSON(info)});
        break;
      }
    return true;
  }

  std::vector<std::string> types_;
  std::vector<Seen> seen_;
};

// A page host: receives the batches of script callback payloads (JSON
// arrays) that the interop pass hands to pages.
class TestPage {
 public:
  TestPage() { EXPECT_TRUE(Interop_AddExecuteCallback(&host_, this, Execute)); }
  ~TestPage() { Interop_RemoveExecuteCallback(reinterpret_cast<void**>(&host_)); }
  TestPage(const TestPage&) = delete;
  TestPage& operator=(const TestPage&) = delete;

  std::vector<std::string> batches;

 private:
  static bool Execute(void* requester, const char*, const char* json) {
    static_cast<TestPage*>(requester)->batches.emplace_back(json);
    return true;
  }
  InteropExecuteCallback* host_ = nullptr;
};

// Runs the workflow's task now and passes until it has completed; its
// "WorkflowEvent" "Complete" result as JSON. The task must end within the
// limit (a failed expectation otherwise).
inline std::string RunToEnd(Workflow* workflow, const char* name, double limit = 10) {
  struct Result {
    bool done = false;
    std::string json;
  };
  // Left behind when the task does not end, for its late completion.
  auto* result = new Result;
  Workflow_RunTask(workflow, name, nullptr, result, [](Workflow*, void* user, void* info) {
    auto* r = static_cast<Result*>(user);
    r->done = true;
    r->json = ToJSON(info);
    return true;
  });
  const bool done = PumpUntil([&] { return result->done; }, limit);
  EXPECT_TRUE(done) << name;
  if (!done) return {};
  std::string json = result->json;
  delete result;
  return json;
}

// Whether the result JSON holds the text.
inline bool Holds(const std::string& result, std::string_view text) {
  return result.find(text) != std::string::npos;
}

// The result JSON's "errors" list as written; the whole result when it has none.
inline std::string Errors(const std::string& result) {
  const size_t from = result.find("\"errors\":");
  if (from == std::string::npos) return result;
  return result.substr(from, result.find(']', from) - from + 1);
}

// Counts live tracked instances by wrapping the tracker's hooks.
struct TrackerCount {
  TrackerCount() {
    track = g_track_instance;
    untrack = g_untrack_instance;
    g_track_instance = [](void* h) {
      Live().insert(h);
      return track(h);
    };
    g_untrack_instance = [](void* h) {
      Live().erase(h);
      return untrack(h);
    };
  }
  ~TrackerCount() {
    g_track_instance = track;
    g_untrack_instance = untrack;
  }
  TrackerCount(const TrackerCount&) = delete;
  TrackerCount& operator=(const TrackerCount&) = delete;
  static std::unordered_set<void*>& Live() {
    static std::unordered_set<void*> live;
    return live;
  }
  static inline TrackInstanceHook track = nullptr;
  static inline UntrackInstanceHook untrack = nullptr;
};

}  // namespace workflow_test
