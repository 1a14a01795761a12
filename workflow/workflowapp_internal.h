#pragma once
// The workflow application's object, shared by the files that implement it
// (workflowapp.cpp: life, passes, macros, meters, log, restart and
// shutdown; workflowappconfig.cpp: the configuration; workflowappinterop.cpp:
// interop libraries, certificate stores and JWS checks;
// workflowapptracking.cpp: task tracking and task analytics).

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/class.h"
#include "core/dictionary.h"
#include "core/flattable.h"
#include "core/meter.h"
#include "core/notification.h"
#include "core/str.h"
#include "workflow/workflowapp.h"

struct CertStoreInterface;
struct NotificationEndPoint;

namespace core {
class WebCacheStore;
}

namespace workflow::app {

// A library's signature check in flight.
struct InteropCheck {
  static constexpr uint32_t kClassId = 0x7ed64f45;
  uint32_t class_id = kClassId;
  void* authenticate = nullptr;
  char name[120] = {};
  std::string path;
  int descriptor = -1;  // the file checked and then loaded
  bool done = false;
};

// A task's instance id as a notification names its sender (at most
// kNotificationNameMax bytes), held in place: the tracking tables keep one
// for every task a long workflow started.
class TaskId {
 public:
  TaskId() = default;  // empty
  explicit TaskId(std::string_view text) : size_(static_cast<uint8_t>(std::min(text.size(), sizeof(text_)))) {
    std::memcpy(text_, text.data(), size_);
  }
  std::string_view view() const { return {text_, size_}; }
  operator std::string_view() const { return view(); }  // NOLINT: an id is its text

 private:
  char text_[kNotificationNameMax] = {};
  uint8_t size_ = 0;
};

// One record for every task started until its workflow's event ends: the
// tables grow with the tasks of a long workflow, so they hold plain texts,
// each workflow's id once.
struct TaskTracking {
  template <typename K, typename T>
  using CaseMap = std::unordered_map<K, T, core::StringCaseWordHash, core::StringCaseWordEqualTo>;
  template <typename T>
  using IdTable = core::FlatTable<TaskId, T, core::StringCaseWordHash, core::StringCaseWordEqualTo>;
  using Text = std::shared_ptr<const std::string>;

  std::mutex lock;
  // Running tasks: id -> name.
  IdTable<std::string> active;
  // Started tasks: id -> the workflow they ran in.
  IdTable<Text> workflows;
  // Each workflow's started tasks, in start order, and its id as shared.
  struct Tasks {
    Text id;
    std::vector<TaskId> tasks;
  };
  CaseMap<std::string, Tasks> tasks;

  std::optional<std::string> WorkflowOf(std::string_view task) {
    std::lock_guard guard(lock);
    const Text* workflow = workflows.Find(task);
    if (!workflow) return std::nullopt;
    return **workflow;
  }
};

// Begins like a class-id handle: the instance id, then the class id.
struct App : core::Trackable {
  uint32_t class_id = kWorkflowAppClassId;

  NotificationEndPoint* endPoint = nullptr;
  core::MeterRW localMeter;
  core::MeterRW remoteMeter;
  void* meterValues = nullptr;
  void* status = nullptr;
  double nextStatusTime = 0;
  void* config = nullptr;
  void* macros = nullptr;
  void* shutdownRequest = nullptr;
  std::string shutdownSender;
  // Which task runs in which workflow (workflowapptracking.cpp).
  std::unique_ptr<TaskTracking> tracking;
  void* workflowRunners = nullptr;
  double startTime = 0;
  bool everConnected = false;
  std::string restartPath;
  std::string restartArguments;
  std::string implodePath;
  std::vector<std::unique_ptr<InteropCheck>> pendingInteropChecks;
  CertStoreInterface* interopCertStore = nullptr;
  CertStoreInterface* dataStoreCertStore = nullptr;
  core::WebCacheStore* aliasCache = nullptr;
  core::WebCacheStore* catalogCache = nullptr;
  core::WebCacheStore* metafileCache = nullptr;
  core::WebCacheStore* workflowCache = nullptr;
  std::string commandLine;  // the text switches are read from; empty: the process's
  bool hasCommandLine = false;
  bool verboseConfig = false;
  bool verboseWorkflow = false;
  bool statusChanged = false;
  bool pendingDisconnect = false;
  bool disconnected = false;
  bool worker = false;
  bool selfUpdate = false;
  bool shuttingDown = false;
  bool restart = false;
  bool restartElevated = false;
  bool preventSystemShutdown = false;
  bool initialized = false;
  bool allowUnsecureWorkflows = false;
  bool configObserved = false;
};

// Whether a Dictionary kind holds a number (JSON numbers come as floats).
inline bool IsNumberKind(int kind) {
  return kind == core::dictionary_kind::kInt64 || kind == core::dictionary_kind::kFloat64;
}

// The text of a value that is not a container (numbers and booleans too).
inline std::optional<std::string> ItemText(void* container, void* item) {
  if (Dictionary_ItemIsContainer(container, item)) return std::nullopt;
  const char* text = nullptr;
  int length = 0;
  if (!Dictionary_ItemGetBufferPtr(container, item, &text, &length)) return std::nullopt;
  return std::string(text ? text : "", static_cast<size_t>(length > 0 ? length : 0));
}

App& Get();
// The observers' user check: a null user or one of another class aborts.
App& FromUser(void* user);
// The command line the switches are read from (null: the process's).
const char* CommandLineText();

// Configuration (workflowappconfig.cpp).
void PutConfigDefaults(App& app);
void ObserveConfig(App& app, bool observe);
void ReleaseConfig(App& app);

// Interop and stores (workflowappinterop.cpp).
void ProcessInteropChecks(App& app);
void ReleaseStores(App& app);
void FreeInteropChecks(App& app);

// Tracking (workflowapptracking.cpp).
void CreateTrackingTables(App& app);
void ReleaseTrackingTables(App& app);
void ObserveTracking(App& app, bool observe);

}  // namespace workflow::app
