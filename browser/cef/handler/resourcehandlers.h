/*
 * Bridges four engine callback structures to virtual methods. Each constructor installs
 * captureless lambdas as the structure's function pointers; a lambda gets back from the structure
 * pointer to its adapter, wraps the engine objects in ScopedRefPtr, turns C integers and out
 * pointers into bools and references, and calls the method of the same purpose. The reference
 * count stays abstract here, so a concrete handler takes it from a class such as Counted.
 */
#pragma once
// Adapters of resource handlers, tasks, URL request clients and native
// script functions.

#include <vector>

#include "browser/cef/handler/handler.h"

namespace browser::cef::handler {

class ResourceHandler : public Handler<cef_resource_handler_t> {
 public:
  using T = cef_resource_handler_t;
  ResourceHandler() {
    // Flag writes handleRequest back from its destructor, which runs after Open has returned, so
    // the handler's choice reaches the engine whether Open answers true or false. A null
    // handleRequest reads as false and is not written.
    cef_.open = [](T* s, cef_request_t* request, int* handleRequest, cef_callback_t* callback) {
      adapt::Flag handle(handleRequest);
      return S(s)->Open(adapt::Wrap(request), handle.value(), adapt::Wrap(callback)) ? 1 : 0;
    };
    cef_.get_response_headers = [](T* s, cef_response_t* response, int64_t* length, cef_string_t* redirectUrl) {
      // The local gives the method something to bind its reference to even when length is null. It
      // starts with the engine's value, so a handler that doesn't touch it changes nothing.
      int64_t value = length ? *length : 0;
      S(s)->GetResponseHeaders(adapt::Wrap(response), value, redirectUrl);
      if (length) *length = value;
    };
    cef_.skip = [](T* s, int64_t bytesToSkip, int64_t* bytesSkipped, cef_resource_skip_callback_t* callback) {
      int64_t value = bytesSkipped ? *bytesSkipped : 0;
      const bool ok = S(s)->Skip(bytesToSkip, value, adapt::Wrap(callback));
      // Written back before the result is looked at: a failing Skip reports its error code through
      // this value, so it must arrive together with the 0.
      if (bytesSkipped) *bytesSkipped = value;
      return ok ? 1 : 0;
    };
    cef_.read = [](T* s, void* data, int bytesToRead, int* bytesRead, cef_resource_read_callback_t* callback) {
      int value = bytesRead ? *bytesRead : 0;
      const bool ok = S(s)->Read(data, bytesToRead, value, adapt::Wrap(callback));
      // As in skip, the count goes back for a false answer too.
      if (bytesRead) *bytesRead = value;
      return ok ? 1 : 0;
    };
    cef_.cancel = [](T* s) { S(s)->Cancel(); };
  }
  // handleRequest true: answered now; false: callback continues it later.
  virtual bool Open(ScopedRefPtr<cef_request_t> request, bool& handleRequest,
                    ScopedRefPtr<cef_callback_t> callback) = 0;
  virtual void GetResponseHeaders(ScopedRefPtr<cef_response_t> response, int64_t& length,
                                  cef_string_t* redirectUrl) = 0;
  // bytesSkipped < 0 is the engine's error code.
  virtual bool Skip(int64_t bytesToSkip, int64_t& bytesSkipped,
                    ScopedRefPtr<cef_resource_skip_callback_t> callback) = 0;
  // data is the engine's raw buffer and bytesToRead its limit; the adapter passes both on
  // unchanged, so the implementation has to keep its writes within bytesToRead.
  virtual bool Read(void* data, int bytesToRead, int& bytesRead,
                    ScopedRefPtr<cef_resource_read_callback_t> callback) = 0;
  // Does nothing by default, for handlers with no work to stop.
  virtual void Cancel() {}

 private:
  // The downcast holds because these lambdas are installed only in the structure that a
  // ResourceHandler itself contains.
  static ResourceHandler* S(T* self) { return adapt::Self<ResourceHandler>(self); }
};

// Execute gets no arguments, so whatever the task works on has to live in the deriving object.
class TaskHandler : public Handler<cef_task_t> {
 public:
  TaskHandler() {
    cef_.execute = [](cef_task_t* s) { adapt::Self<TaskHandler>(s)->Execute(); };
  }
  virtual void Execute() = 0;
};

class UrlRequestClient : public Handler<cef_urlrequest_client_t> {
 public:
  using T = cef_urlrequest_client_t;
  UrlRequestClient() {
    cef_.on_request_complete = [](T* s, cef_urlrequest_t* request) { S(s)->OnRequestComplete(adapt::Wrap(request)); };
    cef_.on_upload_progress = [](T* s, cef_urlrequest_t* request, int64_t current, int64_t total) {
      S(s)->OnUploadProgress(adapt::Wrap(request), current, total);
    };
    cef_.on_download_progress = [](T* s, cef_urlrequest_t* request, int64_t current, int64_t total) {
      S(s)->OnDownloadProgress(adapt::Wrap(request), current, total);
    };
    cef_.on_download_data = [](T* s, cef_urlrequest_t* request, const void* data, size_t length) {
      S(s)->OnDownloadData(adapt::Wrap(request), data, length);
    };
    // The strings pass through as the engine's own pointers, not as copies, while the callback is
    // wrapped and can be kept by holding its ScopedRefPtr.
    cef_.get_auth_credentials = [](T* s, int isProxy, const cef_string_t* host, int port, const cef_string_t* realm,
                                   const cef_string_t* scheme, cef_auth_callback_t* callback) {
      return S(s)->GetAuthCredentials(isProxy != 0, host, port, realm, scheme, adapt::Wrap(callback)) ? 1 : 0;
    };
  }
  virtual void OnRequestComplete(ScopedRefPtr<cef_urlrequest_t> request) = 0;
  virtual void OnUploadProgress(ScopedRefPtr<cef_urlrequest_t> request, int64_t current, int64_t total) = 0;
  virtual void OnDownloadProgress(ScopedRefPtr<cef_urlrequest_t> request, int64_t current, int64_t total) = 0;
  virtual void OnDownloadData(ScopedRefPtr<cef_urlrequest_t> request, const void* data, size_t length) = 0;
  virtual bool GetAuthCredentials(bool isProxy, const cef_string_t* host, int port, const cef_string_t* realm,
                                  const cef_string_t* scheme, ScopedRefPtr<cef_auth_callback_t> callback) = 0;

 private:
  static UrlRequestClient* S(T* self) { return adapt::Self<UrlRequestClient>(self); }
};

using V8Values = std::vector<ScopedRefPtr<cef_v8value_t>>;

class V8Handler : public Handler<cef_v8handler_t> {
 public:
  using T = cef_v8handler_t;
  V8Handler() {
    cef_.execute = [](T* s, const cef_string_t* name, cef_v8value_t* object, size_t count,
                      cef_v8value_t* const* arguments, cef_v8value_t** retval, cef_string_t* exception) {
      // The vector has count entries in any case; if the engine passes no array, each entry is a
      // null pointer.
      const V8Values args = adapt::WrapArray(count, arguments);
      // Must outlive the Execute call: its destructor moves a newly set result, with its
      // reference, into retval after the return value is computed. If Execute leaves result alone,
      // retval keeps what it held.
      adapt::ObjectOut<cef_v8value_t> result(retval);
      return adapt::Self<V8Handler>(s)->Execute(name, adapt::Wrap(object), args, result.value(), exception) ? 1 : 0;
    };
  }
  // True when it handled name; then result or exception is set.
  virtual bool Execute(const cef_string_t* name, ScopedRefPtr<cef_v8value_t> object, const V8Values& arguments,
                       ScopedRefPtr<cef_v8value_t>& result, cef_string_t* exception) = 0;
};

}  // namespace browser::cef::handler
