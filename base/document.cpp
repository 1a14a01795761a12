/*
 * Runs the loading shared by alias and catalog handles. The constructor sets the loader to JSON
 * and routes its errors through ErrorAdapter to the owner's callback; Load starts a transfer, and
 * Root gives the parsed object once it is over, or earlier to the build step. The skipped flag
 * stands in for a successful load until the next accepted Load clears it.
 */
#include "base/document.h"

#include <cstdarg>

#include "core/dictionary.h"
#include "core/eventqueue.h"
#include "core/webcache.h"

namespace base {

namespace {

int ErrorAdapter(void*, void* user, int errorCount, int requestType, int code, int codeEx, double& resumeTime) {
  // The callback receives this pointer as the owning handle. That works because Document is the
  // first member of the owner, so both have the same address.
  auto* self = static_cast<Document*>(user);
  void* context = nullptr;
  void* function = nullptr;
  if (!CallbackBase_GetReal(&self->error_callback, &context, &function)) return kResponseIgnore;
  return reinterpret_cast<RepositoryDocumentErrorCallback>(function)(self, context, errorCount, requestType, code,
                                                                     codeEx, resumeTime);
}

}  // namespace

Document::Document(const char* className, const char* cacheStore) : class_name(className) {
  AsyncHTTP_SetParser(&loader, core::kAsyncHttpParserJSON);
  AsyncHTTP_SetErrorCallback(&loader, this, ErrorAdapter);
  loader.cache_store = core::WebCacheStore::Add(cacheStore);
}

// Reset runs in the body, while error_callback, url and the queue reference still exist for a
// loader that is stopping.
Document::~Document() { loader.Reset(); }

EventQueueRef::~EventQueueRef() {
  if (queue) EventQueue_Release(&queue);
}

void EventQueueRef::Set(EventQueue* newQueue) {
  // The new reference is taken before the old one is dropped; otherwise setting the same queue
  // again could free it in between.
  if (newQueue) EventQueue_AddRef(newQueue);
  if (queue) EventQueue_Release(&queue);
  queue = newQueue;
}

void Document::Log(const char* format, ...) {
  // Filled here and not in the constructor, which runs before the owner calls header.Init.
  core::InitDebugIdentity(identity, header.instance_id, class_name, this);
  va_list args;
  va_start(args, format);
  ClassPrint_VLog(&identity, 0, format, args);
  va_end(args);
}

void Document::SetLogCallback(void* context, LogPrintFunction function) {
  // Starting from an empty struct drops the earlier function and context, so a null function
  // restores the default output.
  identity = ClassPrintStruct{};
  core::InitDebugIdentity(identity, header.instance_id, class_name, this);
  if (function) {
    identity.user = context;
    identity.print = function;
  }
}

void Document::SetEventQueue(EventQueue* queue) {
  event_queue.Set(queue);
  loader.event_queue = queue;
}

void Document::SetErrorCallback(void* context, RepositoryDocumentErrorCallback callback) {
  CallbackBase_Clear(&error_callback);
  if (callback) CallbackBase_SetReal(&error_callback, false, context, reinterpret_cast<void*>(callback));
}

bool Document::Load(const char* loadUrl, bool requireSignature) {
  core::CheckPointer(loadUrl);
  if (AsyncHTTP_IsAlive(&loader)) return false;
  skipped = false;
  // Stored before the transfer starts, because a failing build step logs it.
  url = loadUrl;
  return AsyncHTTP_Load(&loader, loadUrl, requireSignature);
}

bool Document::IsOk() { return skipped || AsyncHTTP_IsOk(&loader); }

void* Document::Root(bool building) {
  if (!building && AsyncHTTP_IsAlive(&loader)) return nullptr;
  return Dictionary_SkipRoot(AsyncHTTP_GetDictionaryHandle(&loader));
}

bool Document::Dump(void* dictionary) {
  core::CheckPointer(dictionary);
  loader.Dump(dictionary);
  return true;
}

}  // namespace base
