#pragma once
// QVX.HttpRequest: a page's HTTP request made by native code, to memory or
// to a file (written as name + ".partial" and moved into place when done,
// with the server's modification time; with "use cache" an existing file is
// revalidated with If-Modified-Since), with post data, headers, a byte
// range, limits, proxies and credential challenges for servers and proxies.
//
// The object wraps one web request made through the process creator. A
// request for the skin's content URL is answered in process by the skin
// request pool; any other runs on a libcurl multi handle of the object's
// own, pumped by HttpRequest_Process from the interop core's tick. The page
// hears "HttpRequest" "Start", "HeaderDone" {httpCode, responseHeaders} and,
// once per start, "Complete" {httpCode, httpStatus, errorCode, errorCodeEx},
// sent with the object's instance id. Main thread only.

#include <cstdint>
#include <string>

inline constexpr uint32_t kHttpRequestClassId = 0xc9baa715;

// A tracked object with one reference.
void* HttpRequest_Create();
// Drops one reference and clears *handle; the last one takes a running
// request back and, with cleanup on, erases the file and its partial file.
int HttpRequest_Release(void** handle);
const char* HttpRequest_GetInstanceId(void* handle);

bool HttpRequest_SetUrl(void* handle, const char* url);
std::string HttpRequest_GetUrl(void* handle);
// 1 GET, 2 POST, 3 PUT, 4 DELETE, 5 HEAD, 6 OPTIONS (0 none); others false.
bool HttpRequest_SetType(void* handle, int32_t type);
int32_t HttpRequest_GetType(void* handle);
bool HttpRequest_SetTimeout(void* handle, int32_t seconds);
int32_t HttpRequest_GetTimeout(void* handle);
bool HttpRequest_SetLimitBodySize(void* handle, int64_t limit);
int64_t HttpRequest_GetLimitBodySize(void* handle);
bool HttpRequest_SetLimitRedirects(void* handle, int32_t limit);
int32_t HttpRequest_GetLimitRedirects(void* handle);
bool HttpRequest_SetAllowProxy(void* handle, bool allow);
bool HttpRequest_GetAllowProxy(void* handle);
// Without it a 401 or 407 ends the request with 972 and raises no prompt.
bool HttpRequest_SetAllowAuthentication(void* handle, bool allow);
bool HttpRequest_GetAllowAuthentication(void* handle);
bool HttpRequest_SetUseCache(void* handle, bool use);
bool HttpRequest_GetUseCache(void* handle);
bool HttpRequest_SetLogging(void* handle, bool logging);
bool HttpRequest_SetCleanup(void* handle, bool cleanup);
bool HttpRequest_GetCleanup(void* handle);
// Macros expanded, separators fixed; empty keeps the body in memory.
bool HttpRequest_SetFileName(void* handle, const char* name);
std::string HttpRequest_GetFileName(void* handle);
std::string HttpRequest_GetPartialFileName(void* handle);
bool HttpRequest_SetByteRange(void* handle, int64_t start, int64_t end);
bool HttpRequest_SetHeaderValue(void* handle, const char* name, const char* value);
std::string HttpRequest_GetHeaderValue(void* handle, const char* name);
std::string HttpRequest_GetHeader(void* handle);
// Base64 once HttpRequest_GetResponseHeaderSize has been called.
std::string HttpRequest_GetResponseHeader(void* handle);
int64_t HttpRequest_GetResponseHeaderSize(void* handle);
std::string HttpRequest_GetResponseHeaderValue(void* handle, const char* name);
bool HttpRequest_HasResponseHeader(void* handle, const char* name);
bool HttpRequest_SetPostData(void* handle, const uint8_t* data, int size);
bool HttpRequest_ClearPostData(void* handle);
int64_t HttpRequest_GetBodySize(void* handle);
int64_t HttpRequest_GetContentLength(void* handle);
int64_t HttpRequest_GetFilePosition(void* handle);
int32_t HttpRequest_GetHttpCode(void* handle);
std::string HttpRequest_GetHttpStatus(void* handle);
// True also when refused (a start while running, no URL: "Complete" 400).
bool HttpRequest_Start(void* handle);
// Runs the request to its end on this thread (a pending challenge ends the
// wait).
bool HttpRequest_WaitForRequest(void* handle);
bool HttpRequest_Abort(void* handle);
bool HttpRequest_Reset(void* handle);
// One step of a network request; the per-tick process entry.
bool HttpRequest_Process(void* handle);

// The QVX.HttpRequest binding (generated into build/skin/_httprequest.cpp)
// and its hand-written methods.
bool HttpRequest_Invoke(void* context, void* args, void* result);
bool HttpRequest_AppendPostDataInterop(void* context, void* args, void* result);
bool HttpRequest_GetBodyInterop(void* context, void* args, void* result);
