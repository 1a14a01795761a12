#pragma once
// Task types. A task's "type" argument names an ITask record: a name and the
// three functions through which the engine attaches a type handler to a
// task. Records live in TaskTypeList registries (the application's list with
// the built-in types and the script types, and one list per workflow), keyed
// by the first 39 characters of the name without case.
//
// The contract of a type, as the engine uses it: Create(task) is called once
// when the task is bound and returns the handler's instance, which normally
// observes "Task" "Start" from that task; on "Start" the handler reads its
// arguments, does the work and completes the task exactly once, on the main
// thread; Release(&instance) is called when the task is unbound or destroyed.
//
// Lists are used on the main thread only.

#include <array>
#include <cstdint>
#include <map>
#include <memory>

#include "workflow/task.h"

// Plain layout: plug-ins hand such records to a workflow.
struct ITask {
  const char* name;
  void* (*Create)(TaskStruct* task);
  void (*AddRef)(void* instance);
  void (*Release)(void** instance);
};

inline constexpr uint32_t kTaskTypeListClassWord = 0x22f704cd;
inline constexpr uint32_t kScriptTaskClassId = 0xeaca5180;
inline constexpr int kTaskTypeKeySize = 40;

namespace workflow {

class TaskTypeList {
 public:
  class Delegate {
   public:
    // Told with the stored record just before its entry is erased.
    virtual void OnTaskTypeRemove(const ITask& record) = 0;

   protected:
    ~Delegate() = default;
  };

  explicit TaskTypeList(Delegate* delegate = nullptr);
  ~TaskTypeList();
  TaskTypeList(const TaskTypeList&) = delete;
  TaskTypeList& operator=(const TaskTypeList&) = delete;
  // Takes over the other's entries and delegate, leaving it empty.
  TaskTypeList& operator=(TaskTypeList&& other) noexcept;

  // Registers the record under its key; an existing entry of the key takes
  // the new functions and flag.
  bool Add(bool script, const ITask& record);
  // The stored record (its name is the 39-character key), or null.
  const ITask* Find(const char* name) const;
  // Removes the record's entry only when its functions are the record's.
  bool Remove(const ITask& record);
  // Removes the entry of the name, whatever its record.
  bool Remove(const char* name);
  // True also when there is no entry of the name.
  bool IsScriptTask(const char* name) const;
  // Removes every entry without telling the delegate.
  void Reset();

  // An entry's record with its key text (defined in tasktype.cpp).
  struct Stored;

 private:
  using Key = std::array<char, kTaskTypeKeySize>;
  struct KeyLess {
    bool operator()(const Key& a, const Key& b) const;
  };
  static Key MakeKey(const char* name);
  bool Erase(std::map<Key, std::shared_ptr<Stored>, KeyLess>::iterator it);

  // First: TaskTypeList_AddDefaultTasks checks it like a class id.
  uint32_t class_word_ = kTaskTypeListClassWord;
  std::map<Key, std::shared_ptr<Stored>, KeyLess> entries_;
  Delegate* delegate_ = nullptr;
};

namespace internal {
// What keeps a record stored in a list alive while a task is bound to it,
// even after its entry is removed or replaced; null for any other record.
std::shared_ptr<const void> HoldRecord(const ITask* record);
}  // namespace internal

}  // namespace workflow

// The built-in types, in table order.
inline constexpr int kDefaultTaskCount = 73;
extern const ITask* const kDefaultTaskInterfaces[kDefaultTaskCount];

bool TaskTypeList_AddDefaultTasks(workflow::TaskTypeList* list);
bool TaskTypeList_RemoveDefaultTasks(workflow::TaskTypeList* list);

// Script task types: the page drives such tasks through the script class.
bool ScriptTaskHandler_Register(const char* typeName);
bool ScriptTaskHandler_Unregister(const char* typeName);
void* ScriptTask_Create(TaskStruct* task);
void ScriptTask_Release(void** record);

// The Task plug-in function table stored in every task, so that a library
// holding only a task handle calls the Task API through it. The slot order
// is part of the plug-in interface: never move or reuse a slot.
//  0 Task_SubAction_Null          1 Task_SubAction_Complete
//  2 Task_IsCompleted             3 Task_IsCancelled
//  4 Task_GetType                 5 Task_GetTimeElapsed
//  6 Task_GetName                 7 Task_HasArgument
//  8 Task_GetArgumentPtr          9 Task_GetArgumentType
// 10 string argument into a buffer: bool(task, name, buffer, size)
// 11 multi-string argument into a buffer: bool(task, name, buffer, size)
// 12 Task_GetBooleanArgument(task, name, bool*)
// 13 Task_GetNumberArgument      14 Task_SetStatus
// 15 Task_SetStatusString        16 Task_SetStatusNumber
// 17 Task_SetStatusWithDictionary 18 Task_SetProgress
// 19 Task_RunSubAction           20 Task_RunSubTask
// 21 Task_Start                  22 Task_Complete
// 23 Task_Cancel                 24 Task_Dump
// 25 Task_Log                    26 Task_VerboseLog
// 27 expand in place: bool(task, buffer, size)
// 28 Task_LoadFromDictionary     29 Task_HasError
// 30 Task_HasWarning             31 Task_GetErrorCount
// 32 Task_GetWarningCount        33 Task_AddError
// 34 Task_AddErrorFromMap        35 Task_GetError
// 36 Task_AddWarning             37 Task_GetWarning
// 38 Task_ClearErrors            39 Task_ClearWarnings
// 40 Task_SetDelayedCancel       41 Task_GetDelayedCancel
// 42 Task_GetWorkflowHandle      43 Task_GetDictionaryHandle
// 44 Task_GetStatusDictionaryHandle
// 45 Task_SetExpandStringCallback 46 Task_GetExpandStringCallback
// 47 empty                       48 Task_RunSubActionNext
inline constexpr int kTaskVtblSlots = 49;
extern const void* const g_task_vtbl[kTaskVtblSlots];

// The buffer adapters of slots 10, 11 and 27: the text cut to size - 1
// characters and NUL-terminated.
bool Task_GetStringArgumentBuffer(TaskStruct* task, const char* name, char* buffer, int size);
bool Task_GetMultiStringArgumentBuffer(TaskStruct* task, const char* name, char* buffer, int size);
bool Task_ExpandBuffer(TaskStruct* task, char* buffer, int size);
