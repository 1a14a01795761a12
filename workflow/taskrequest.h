#pragma once
// Documents that tasks fetch or are given inline, and whether they must be
// signed. A task owns at most one pending request: it drives the document
// loader over the web pool with the task's request settings and certificate
// stores, retries a failed attempt after 15, 30 and 60 seconds (never a
// file: URL), records each failure as task errors and hands the parsed
// document to the type handler's callback on a pass of the notification
// centre. The same signature decision serves inline JSON.
//
// A document from plain http outside the content URL must be signed unless
// the task says "authenticate" false; under the content URL only what lies
// below "datastore" must be. "store" always asks for a signature; with the
// process's signature checks off nothing does. Main thread only.

#include <cstdint>

#include "workflow/task.h"

namespace core {
class WebRequest;
}
struct CertStoreInterface;
struct TaskRequest;

inline constexpr uint32_t kTaskRequestClassWord = 0x6506bd2a;
// Retries after the first attempt.
inline constexpr int16_t kTaskRequestRetryLimit = 3;
// The largest document a task request takes, unless "limitBodySize" says.
inline constexpr int32_t kTaskDocumentLimitSize = 8 << 20;
// The longest default store name kept.
inline constexpr int kTaskDefaultCertStoreMax = 63;

// (task, user, the parsed document or an empty one, error, detail): error 0
// is success, else a web error code (956 when the request was dropped after
// its task had completed) with the parser's or platform's own detail.
using TaskRequestCallback = bool (*)(TaskStruct* task, void* user, void* document, int error, int detail);

// Each replaces the task's pending request; the first attempt starts on the
// next pass.
bool Task_RequestJSON(TaskStruct* task, const char* url, void* user, TaskRequestCallback callback);
bool Task_RequestXML(TaskStruct* task, const char* url, void* user, TaskRequestCallback callback);
// JSON, XML or YAML by the URL's extension, else the content type.
bool Task_RequestAuto(TaskStruct* task, const char* url, void* user, TaskRequestCallback callback);
// Applies "timeout", "allowProxy", "allowResume", "allowGzip",
// "limitBodySize", "headers" and "cookies".
bool Task_RequestConfig(TaskStruct* task, core::WebRequest* request);
bool Task_ShouldAuthenticate(TaskStruct* task, const char* url);

// The callback Task_Create installs.
bool Task_DefaultAuthenticate(TaskStruct* task, void* user, bool* mustAuthenticate);
// Decodes JSON text into the target, honouring the signature decision; a
// refusal or a parse failure adds a "Json_Error" id and answers false.
bool Task_DecodeJSON(TaskStruct* task, const char* text, int length, void* target);

// The task's store list (a CertStoreList, owned by the task), made on first
// use from "store" or the default store name.
void* Task_GetCertStoreListHandle(TaskStruct* task);
// The store that checks the task's signatures, with a reference for the
// caller: the store list, or its only member (a list never hands out a
// member's raw key).
CertStoreInterface* Task_GetSigningCertStore(TaskStruct* task);
// Empties the list, then adds the stores the argument names (a name or a
// list of names), or the default one when it names none. A name no table
// knows is logged and stands for a store that trusts nothing.
bool Task_GetCertStoreListArgument(TaskStruct* task, const char* argument, const char* defaultName, void* list);
// Keeps at most 63 characters.
bool Task_SetDefaultCertStore(TaskStruct* task, const char* name);

namespace workflow::internal {

// Drops the task's pending request (Task_Complete and the task's end); the
// callback hears 956 only when the task has completed already.
void DestroyTaskRequest(TaskStruct* task);
// Releases the task's store list.
void ReleaseTaskCertStores(TaskStruct* task);

}  // namespace workflow::internal
