#pragma once
// Tasks: one named entry of a workflow document brought to life. A task is a
// counted handle that carries the entry's merged arguments, a status
// dictionary that observers read, error and warning lists, and a life of
// start, completion (with outcome subactions) and cancellation. Every change
// is told as a "Task" notification whose sender is the task's instance id,
// so pages, workflows and parent tasks follow a task without holding it.
//
// The workflow creates and binds a task; the task type's handler attaches in
// Task_SetInterface, observes "Task" "Start", does the work and completes the
// task. Start, complete and cancel run on the main thread; status, error,
// warning and log operations may also come from a handler's worker thread:
// their notifications are delivered on the main thread while it waits.

#include <cstdarg>
#include <cstdint>
#include <optional>
#include <string>

#include "core/log.h"
#include "core/notification.h"

struct TaskStruct;
struct Workflow;
struct ITask;

inline constexpr uint32_t kTaskClassId = 0xbfff2674;

// An error id of this domain is never ignored.
inline constexpr const char* kTaskErrorPrefix = "Task_Error_";
inline constexpr const char* kTaskErrorCancelled = "Task_Error_Cancelled";
inline constexpr const char* kTaskErrorInvalidArg = "Task_Error_InvalidArg";
inline constexpr const char* kTaskErrorMissingArg = "Task_Error_MissingArg";
inline constexpr const char* kTaskErrorMissingSubTask = "Task_Error_MissingSubTask";

// Verbose level of a task whose definition sets "verbose" true.
inline constexpr int32_t kTaskVerboseAll = 2147483647;

// Called when a subtask or an outcome subaction has finished: (the task that
// ran it, user, the result Dictionary or null when nothing ran).
using TaskCompleteCallback = bool (*)(TaskStruct* parent, void* user, void* result);
// Decides whether a fetched document must be signed; *mustAuthenticate comes
// in true. False refuses the document.
using TaskAuthenticateCallback = bool (*)(TaskStruct* task, void* user, bool* mustAuthenticate);
// Translates a numeric code into its name ("Unknown" or "None" when it has
// no name).
using TaskTranslateFunction = const char* (*)(int code);

// Creation, identity and binding.
TaskStruct* Task_Create();
TaskStruct* Task_AddRef(TaskStruct* task);
// Clears *task; the last release destroys it.
int32_t Task_Release(TaskStruct** task);
// Never aborts.
bool Task_ValidHandle(const void* pointer);
bool Task_SetName(TaskStruct* task, const char* name);
const char* Task_GetName(TaskStruct* task);
// Releases the previous type instance, then binds the record (null unbinds)
// and keeps what its Create returns.
bool Task_SetInterface(TaskStruct* task, const ITask* record);
const ITask* Task_GetInterface(TaskStruct* task);
// Abort when no type is bound.
const char* Task_GetType(TaskStruct* task);
bool Task_IsType(TaskStruct* task, const char* typeName);
bool Task_SetWorkflowHandle(TaskStruct* task, Workflow* workflow);
Workflow* Task_GetWorkflowHandle(TaskStruct* task);
bool Task_SetParentTaskHandle(TaskStruct* task, TaskStruct* parent);
TaskStruct* Task_GetParentTaskHandle(TaskStruct* task);
bool Task_SetPrivate(TaskStruct* task, bool isPrivate);
bool Task_IsPrivate(TaskStruct* task);
// Loads the entry of that name of a workflow document (templates first);
// false when the entry is missing or not a dictionary.
bool Task_LoadFromDictionary(TaskStruct* task, void* document, const char* name);
// The task keeps ownership of these.
void* Task_GetDictionaryHandle(TaskStruct* task);
void* Task_GetStatusDictionaryHandle(TaskStruct* task);
void* Task_GetMacroDictionaryHandle(TaskStruct* task);

// Life (main thread).
bool Task_Start(TaskStruct* task);
// Ends the task once; later calls do nothing. info may be null.
bool Task_Complete(TaskStruct* task, void* info);
// False when the task has completed or is cancelled already.
bool Task_Cancel(TaskStruct* task);
bool Task_IsCompleted(TaskStruct* task);
bool Task_IsCancelled(TaskStruct* task);
bool Task_SetDelayedCancel(TaskStruct* task, bool delayed);
bool Task_GetDelayedCancel(TaskStruct* task);
double Task_GetTimeElapsed(TaskStruct* task);
// Called once when the task has completed, with (parent task, user, result).
bool Task_SetCompletionCallback(TaskStruct* task, void* user, TaskCompleteCallback callback);

// Status (any thread): each fires "Task" "Status".
bool Task_SetStatusString(TaskStruct* task, const char* name, const char* text);
bool Task_SetStatusNumber(TaskStruct* task, const char* name, double value);
bool Task_SetStatus(TaskStruct* task, const char* text);
bool Task_SetProgress(TaskStruct* task, double progress);
bool Task_SetStatusWithDictionary(TaskStruct* task, void* status);
// Writes into the status dictionary without a notification.
bool Task_StoreStatusNumber(TaskStruct* task, const char* name, double value);

// Errors and warnings (any thread). Ids are macro-expanded first.
bool Task_AddError(TaskStruct* task, const char* id);
bool Task_AddErrorFromMap(TaskStruct* task, int number, const char* fallback);
bool Task_AddErrorFromTranslate(TaskStruct* task, const char* domain, int number, TaskTranslateFunction translate);
// Web layer codes: 992 XML, 987 JSON, 964 platform, else the web error.
bool Task_AddErrorFromCode(TaskStruct* task, int code, int detail);
bool Task_AddErrorFromDictionary(TaskStruct* task, void* dictionary);
bool Task_AddWarningFromDictionary(TaskStruct* task, void* dictionary);
// With a null id: whether the list is not empty.
bool Task_HasError(TaskStruct* task, const char* id);
bool Task_HasWarning(TaskStruct* task, const char* id);
int Task_GetErrorCount(TaskStruct* task);
int Task_GetWarningCount(TaskStruct* task);
std::optional<std::string> Task_GetError(TaskStruct* task, int index);
std::optional<std::string> Task_GetWarning(TaskStruct* task, int index);
bool Task_ClearErrors(TaskStruct* task);
bool Task_ClearWarnings(TaskStruct* task);
bool Task_AddWarning(TaskStruct* task, const char* id);
// Copies the source's list (null: the task's own) into the target; the
// target's list is emptied first only when the source's is not empty.
bool Task_CopyErrors(TaskStruct* task, void* source, void* target);
bool Task_CopyWarnings(TaskStruct* task, void* source, void* target);

// Logging (any thread).
bool Task_Log(TaskStruct* task, const char* format, ...) __attribute__((format(printf, 2, 3)));
bool Task_VLog(TaskStruct* task, const char* format, va_list args) __attribute__((format(printf, 2, 0)));
// A log callback whose user is the task, for the dictionaries and loaders a
// task owns.
bool Task_LogSink(void* task, const char* format, ...) __attribute__((format(printf, 2, 3)));
bool Task_VerboseLog(TaskStruct* task, int level, const char* format, ...) __attribute__((format(printf, 3, 4)));
bool Task_LogInterop(TaskStruct* task, const char* message);
// A null function silences the task; the default writes debug lines.
bool Task_SetLogCallback(TaskStruct* task, void* user, LogPrintFunction function);
bool Task_SetLogIdentifier(TaskStruct* task, const char* text);
bool Task_IsVerbose(TaskStruct* task);
bool Task_Dump(TaskStruct* task);

// The signature decision for fetched documents (installed by Task_Create).
bool Task_SetAuthenticateCallback(TaskStruct* task, void* user, TaskAuthenticateCallback callback);
bool Task_GetAuthenticateCallback(TaskStruct* task, void** user, TaskAuthenticateCallback* callback);

namespace workflow::internal {

// NotificationCenter_FireAfterDelay with no delay, for a completion callback
// queueing the result it was handed, unchanged: the notification shares the
// copy the task queued with "Complete" instead of making another.
bool QueueCompletionResult(const char* type, const char* notification, const char* sender, void* result);

// Whom a "Task" "Status" report of the task would reach now. When it is the
// task's own status alone (kOnly), the Store functions keep what the report
// would have left there, without the report being made; kNobody: a report
// would change nothing. Names begin with neither '.' nor '#'.
core::internal::FireReach TaskStatusReach(TaskStruct* task);
void StoreStatusInt(TaskStruct* task, const char* name, int64_t value);
void StoreStatusFloat(TaskStruct* task, const char* name, double value);
// Each item of info, in order, as a report holding it.
void StoreStatusReport(TaskStruct* task, void* info);

}  // namespace workflow::internal
