#include "workflow/tasktype.h"

#include <mutex>
#include <unordered_map>

#include "core/class.h"
#include "core/str.h"
#include "workflow/workflowapp.h"

namespace workflow {

// One entry's record. It is shared: a task bound to it keeps it alive after
// the entry is removed or replaced, so that its instance is released by the
// functions that created it.
struct TaskTypeList::Stored {
  Key key{};
  ITask record{};
  bool script = false;

  Stored(const Key& k, const ITask& r, bool s);
  ~Stored();
  Stored(const Stored&) = delete;
  Stored& operator=(const Stored&) = delete;
};

namespace {

// Every stored record by address, for tasks that bind to one.
struct Registry {
  std::mutex mutex;
  std::unordered_map<const ITask*, std::weak_ptr<const void>> records;
};

Registry& GetRegistry() {
  static Registry& registry = *new Registry;  // tasks may outlive static destructors
  return registry;
}

void Register(const std::shared_ptr<TaskTypeList::Stored>& stored, const ITask* record) {
  Registry& r = GetRegistry();
  std::lock_guard lock(r.mutex);
  r.records[record] = std::shared_ptr<const void>(stored, record);
}

}  // namespace

TaskTypeList::Stored::Stored(const Key& k, const ITask& r, bool s) : key(k), record(r), script(s) {
  record.name = key.data();
}

TaskTypeList::Stored::~Stored() {
  Registry& r = GetRegistry();
  std::lock_guard lock(r.mutex);
  r.records.erase(&record);
}

bool TaskTypeList::KeyLess::operator()(const Key& a, const Key& b) const {
  // Keys are filled with NUL after the name: the order ends where both do.
  for (size_t i = 0; i < a.size(); ++i) {
    const int ca = static_cast<unsigned char>(core::AsciiUpper(a[i]));
    const int cb = static_cast<unsigned char>(core::AsciiUpper(b[i]));
    if (ca != cb) return ca < cb;
    if (ca == 0) return false;
  }
  return false;
}

TaskTypeList::Key TaskTypeList::MakeKey(const char* name) {
  core::CheckPointer(name);
  Key key{};
  String_CopyLength(key.data(), name, key.size());
  return key;
}

TaskTypeList::TaskTypeList(Delegate* delegate) : delegate_(delegate) {}

TaskTypeList::~TaskTypeList() = default;

TaskTypeList& TaskTypeList::operator=(TaskTypeList&& other) noexcept {
  if (this != &other) {
    entries_ = std::move(other.entries_);
    other.entries_.clear();
    delegate_ = other.delegate_;
    other.delegate_ = nullptr;
    class_word_ = other.class_word_;
  }
  return *this;
}

bool TaskTypeList::Add(bool script, const ITask& record) {
  const Key key = MakeKey(record.name);
  auto it = entries_.find(key);
  // An existing entry keeps its name and takes the new functions and flag;
  // the record it had stays with the tasks already bound to it.
  auto stored = std::make_shared<Stored>(it == entries_.end() ? key : it->first, record, script);
  Register(stored, &stored->record);
  if (it == entries_.end())
    entries_.emplace(key, std::move(stored));
  else
    it->second = std::move(stored);
  return true;
}

const ITask* TaskTypeList::Find(const char* name) const {
  auto it = entries_.find(MakeKey(name));
  return it == entries_.end() ? nullptr : &it->second->record;
}

bool TaskTypeList::Erase(std::map<Key, std::shared_ptr<Stored>, KeyLess>::iterator it) {
  // Held until the delegate has been told and the entry is gone.
  std::shared_ptr<Stored> stored = it->second;
  if (delegate_) delegate_->OnTaskTypeRemove(stored->record);
  entries_.erase(it);
  return true;
}

bool TaskTypeList::Remove(const ITask& record) {
  auto it = entries_.find(MakeKey(record.name));
  if (it == entries_.end()) return false;
  const ITask& stored = it->second->record;
  if (stored.Create != record.Create || stored.AddRef != record.AddRef || stored.Release != record.Release)
    return false;
  return Erase(it);
}

bool TaskTypeList::Remove(const char* name) {
  auto it = entries_.find(MakeKey(name));
  if (it == entries_.end()) return false;
  return Erase(it);
}

bool TaskTypeList::IsScriptTask(const char* name) const {
  auto it = entries_.find(MakeKey(name));
  return it == entries_.end() || it->second->script;
}

void TaskTypeList::Reset() { entries_.clear(); }

namespace internal {

std::shared_ptr<const void> HoldRecord(const ITask* record) {
  if (!record) return nullptr;
  Registry& r = GetRegistry();
  std::lock_guard lock(r.mutex);
  auto it = r.records.find(record);
  return it == r.records.end() ? nullptr : it->second.lock();
}

}  // namespace internal

}  // namespace workflow

bool TaskTypeList_AddDefaultTasks(workflow::TaskTypeList* list) {
  core::CheckClassId(list, kTaskTypeListClassWord);
  for (const ITask* record : kDefaultTaskInterfaces) list->Add(false, *record);
  return true;
}

bool TaskTypeList_RemoveDefaultTasks(workflow::TaskTypeList* list) {
  core::CheckClassId(list, kTaskTypeListClassWord);
  for (const ITask* record : kDefaultTaskInterfaces) list->Remove(*record);
  return true;
}

// ===========================================================================
// Script task types

namespace {

// The instance of a script-typed task: the page does the work.
struct ScriptTask {
  ClassStruct header;
  TaskStruct* task;
};

bool DeleteScriptTask(void** handle) {
  auto* record = static_cast<ScriptTask*>(*handle);
  Class_UntrackInstance(record);
  delete record;
  *handle = nullptr;
  return true;
}

}  // namespace

void* ScriptTask_Create(TaskStruct* task) {
  core::CheckPointer(task);
  auto* record = new ScriptTask{};
  record->header.Init(kScriptTaskClassId, DeleteScriptTask);
  record->task = task;
  Class_TrackInstance(record);
  return record;
}

void ScriptTask_Release(void** record) {
  core::CheckPointer(record);
  if (!*record) return;
  core::CheckHandle(*record, kScriptTaskClassId);
  Class_Release(record);
}

bool ScriptTaskHandler_Register(const char* typeName) {
  core::CheckPointer(typeName);
  return WorkflowApp_GetTaskTypeList().Add(true, ITask{typeName, ScriptTask_Create, nullptr, ScriptTask_Release});
}

bool ScriptTaskHandler_Unregister(const char* typeName) {
  core::CheckPointer(typeName);
  return WorkflowApp_GetTaskTypeList().Remove(typeName);
}
