#pragma once
// The document loader (the AsyncHTTP handle): fetches one structured
// document (JSON, XML or YAML) through a pooled web request, checks an
// expected digest and, for JSON, a compact JWS signature against a
// certificate store, parses it into a Dictionary, loads the documents named
// by its "include" list and merges them in, and reports completion on an
// event queue, with a retry protocol through an error callback. It can also
// write the document back to a file.
//
// A required signature is never satisfied by an XML or YAML document, nor by
// a CRC-32 digest. Includes go at most 8 deep, never name a URL already on
// their path, keep the parent's size limit and scheme (a web document never
// includes a local file, nor an https one an http one), and are merged in
// document order. The request runs and is reset on the main thread; the
// build and completion steps run on the loader's event queue.
//
// Owners embed the loader by value (it is not reference counted); every
// AsyncHTTP_ function checks its handle.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "core/class.h"
#include "core/json.h"

struct CertStoreInterface;
struct EventQueue;

inline constexpr uint32_t kAsyncHTTPClassId = 0x2ddb4bab;

namespace core {

class MeterRW;
class WebCacheStore;
class WebRequest;

enum AsyncHttpParser : int {
  kAsyncHttpParserAuto = 1,  // by the URL's extension, else the content type
  kAsyncHttpParserJSON = 2,
  kAsyncHttpParserXML = 3,
  kAsyncHttpParserYAML = 4,
};

// Kinds of the error callback.
inline constexpr int kAsyncHttpKindLoad = 1;
inline constexpr int kAsyncHttpKindSave = 3;
// The error callback's answer that gives up.
inline constexpr int kAsyncHttpGiveUp = 5;
// Include nesting.
inline constexpr int kAsyncHttpMaxIncludeDepth = 8;

struct AsyncHTTPStruct {
  struct Impl;

  AsyncHTTPStruct();
  ~AsyncHTTPStruct();
  AsyncHTTPStruct(const AsyncHTTPStruct&) = delete;
  AsyncHTTPStruct& operator=(const AsyncHTTPStruct&) = delete;

  // The JSON reader when the parser is JSON (owners attach an observer).
  JSON* GetParserHandle();
  // "errorCount", "errorCode", "errorCodeEx", "resumeTime", "digest".
  void Dump(void* dictionary) const;
  // Leaves a request in flight untouched.
  void Reset();

  ClassStruct header;  // first: the handle is the struct
  // Set by the owner.
  WebCacheStore* cache_store = nullptr;
  EventQueue* event_queue = nullptr;  // null: the main queue
  // Read by the owner.
  double resume_time = 0;
  std::atomic<bool> load_complete{false};
  std::atomic<bool> save_complete{false};

  std::unique_ptr<Impl> impl;
};

}  // namespace core

// (handle, user, error count, kind, code, extended code, resume time in/out):
// 5 gives up; anything else means the owner loads again at the resume time.
using AsyncHTTPErrorCallback = int (*)(void* handle, void* user, int errorCount, int kind, int errorCode,
                                       int errorCodeEx, double& resumeTime);
// After a successful parse, before completion; a code set fails the load.
using AsyncHTTPBuildCallback = bool (*)(void* handle, void* user, int& errorCode, int& errorCodeEx);
// The configured request, just before it is queued.
using AsyncHTTPRequestBuildCallback = bool (*)(void* handle, void* user, core::WebRequest* request);

bool AsyncHTTP_SetParser(void* handle, int kind);
// Keeps a reference to the store; null for none.
bool AsyncHTTP_SetCertStoreHandle(void* handle, CertStoreInterface* store);
// By name; null clears (true); an unknown name clears and answers false.
bool AsyncHTTP_SetHashAlgorithm(void* handle, const char* name);
// Hexadecimal; the algorithm follows from the length. Empty clears.
bool AsyncHTTP_SetDigest(void* handle, const char* hexText);
bool AsyncHTTP_SetLimitSize(void* handle, int bytes);
bool AsyncHTTP_SetReportError(void* handle, bool report);
bool AsyncHTTP_SetKeepOriginal(void* handle, bool keep);
// JSON values go to the observer as they are read and no dictionary is
// built (the result stays empty, so there are no includes); null restores
// the dictionary.
bool AsyncHTTP_SetParserObserver(void* handle, core::JSON::Observer* observer);
bool AsyncHTTP_SetErrorCallback(void* handle, void* user, AsyncHTTPErrorCallback callback);
bool AsyncHTTP_SetBuildCallback(void* handle, void* user, AsyncHTTPBuildCallback callback);
bool AsyncHTTP_SetRequestBuildCallback(void* handle, void* user, AsyncHTTPRequestBuildCallback callback);
bool AsyncHTTP_SetLogCallback(void* handle, void* user, bool (*callback)(void* user, const char* format, ...));
// Any thread. False while a load or save is in flight.
bool AsyncHTTP_Load(void* handle, const char* url, bool requireSignature);
bool AsyncHTTP_Save(void* handle, const char* path);
bool AsyncHTTP_IsAlive(void* handle);
bool AsyncHTTP_IsOk(void* handle);
bool AsyncHTTP_GetLastError(void* handle, int* code, int* codeEx);
void* AsyncHTTP_GetDictionaryHandle(void* handle);
// The received bytes (kept with AsyncHTTP_SetKeepOriginal); null without.
const std::string* AsyncHTTP_GetOriginal(void* handle);
core::MeterRW* AsyncHTTP_GetMeterRW(void* handle);
