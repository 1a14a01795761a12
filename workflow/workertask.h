#pragma once
// Worker tasks: bind one workflow task to one worker thread. A task type
// that does slow or blocking work hands its task and four callbacks to a
// WorkerTask; when the task starts, the start callback runs on the main
// thread, the run callback on a new thread, and the complete callback back
// on the main thread, where it reports and completes the task. A cancel of
// the task reaches the cancel callback. The worker also carries one error
// id, set while the work runs and turned into a task error at the end.

#include <cstdint>
#include <string>

struct TaskStruct;
struct WorkerTask;

inline constexpr uint32_t kWorkerTaskClassId = 0x5d0c9a31;

// (the worker, the user pointer given with the function).
using WorkerTaskCallback = bool (*)(WorkerTask* worker, void* user);
using WorkerTaskTranslate = const char* (*)(int code);

WorkerTask* WorkerTask_Create();
// Drops the caller's reference and clears *worker. The last release aborts
// while a started thread has not been joined.
bool WorkerTask_Delete(WorkerTask** worker);
// Detaches from the previous task; a non-null task is marked for delayed
// cancel and observed for "Task" "Start" and "Task" "Cancel".
bool WorkerTask_SetTaskHandle(WorkerTask* worker, TaskStruct* task);
TaskStruct* WorkerTask_GetTaskHandle(WorkerTask* worker);
// A class-id handle (the type's record) that a run keeps alive until its
// completion step is over, so the engine may drop it at any time.
bool WorkerTask_SetOwner(WorkerTask* worker, void* owner);
bool WorkerTask_SetStartCallback(WorkerTask* worker, void* user, WorkerTaskCallback function);
bool WorkerTask_SetRunCallback(WorkerTask* worker, void* user, WorkerTaskCallback function);
bool WorkerTask_SetCancelCallback(WorkerTask* worker, void* user, WorkerTaskCallback function);
bool WorkerTask_SetCompleteCallback(WorkerTask* worker, void* user, WorkerTaskCallback function);

bool WorkerTask_SetError(WorkerTask* worker, const char* format, ...) __attribute__((format(printf, 2, 3)));
// domain + "_" + translate(code); the decimal code instead when a non-zero
// code translates to "Unknown" or "None".
bool WorkerTask_SetErrorFromTranslate(WorkerTask* worker, const char* domain, int code,
                                      WorkerTaskTranslate translate);
bool WorkerTask_HasError(WorkerTask* worker);
std::string WorkerTask_GetError(WorkerTask* worker);
// False, with "%s argument not defined" logged and the error
// "Task_Error_MissingArg", when the task lacks the argument.
bool WorkerTask_RequireArgument(WorkerTask* worker, const char* name);
