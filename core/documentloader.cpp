#include "core/documentloader.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "core/asyncfile.h"
#include "core/callback.h"
#include "core/certstore.h"
#include "core/debug.h"
#include "core/dictionary.h"
#include "core/eventqueue.h"
#include "core/fileops.h"
#include "core/hash.h"
#include "core/json.h"
#include "core/jws.h"
#include "core/log.h"
#include "core/meter.h"
#include "core/path.h"
#include "core/str.h"
#include "core/thread.h"
#include "core/time.h"
#include "core/url.h"
#include "core/webcache.h"
#include "core/webget.h"
#include "core/webheader.h"
#include "core/webrequest.h"
#include "core/xml.h"
#include "core/yaml.h"

namespace core {

namespace {

constexpr int kRequestIncomplete = 990;

bool BeginsWithoutCase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && CharCaseTraits<char>::compare(text.data(), prefix.data(), prefix.size()) == 0;
}

bool OnMainThread() { return Thread_GetCurrentId() == Thread_GetMainId(); }

}  // namespace

struct AsyncHTTPStruct::Impl final : WebRequest::Observer {
  explicit Impl(AsyncHTTPStruct* owner) : self(owner) {}

  std::optional<bool> ResponseBodyFill(WebRequest*, const uint8_t*, int) override { return {}; }
  bool ResponseHeaderDone(WebRequest* request, int status) override;
  void RequestDone(WebRequest* request) override;

  // The reader of a kind over the result (none for kind 1).
  void SetParserObject(int kind);
  void ResetParser();
  void RecordError(int code, int extended);
  void StartRequest();
  void Build();
  void ProcessIncludes();
  void FinishIncludes();
  void RaiseLoadComplete(int code, int extended);
  void EventQueueLoadComplete();
  void ResetRequest();
  void Save(const char* path);
  void SaveComplete();
  void Finish(int kind, bool success);
  void Reset(bool full);
  bool OwnsQueue() const { return EventQueue_GetThreadId(self->event_queue) == Thread_GetCurrentId(); }
  void Post(EventCallback callback, const void* data = nullptr, int size = 0) {
    EventQueue_Add(self->event_queue, self, data, size, callback);
  }

  AsyncHTTPStruct* self;
  Printable log{"AsyncHTTP"};
  void* log_user = nullptr;
  bool (*log_function)(void*, const char*, ...) = nullptr;
  const HashInterface* hash = nullptr;
  void* result = Dictionary_Create();
  int parser_object = 0;  // the kind of the reader below, 0 for none
  std::unique_ptr<JSON> json;
  std::unique_ptr<XML> xml;
  std::unique_ptr<YAML> yaml;
  std::unique_ptr<WebRequest> request;
  AsyncFileStruct* file = AsyncFile_Create();
  MeterRW meter;
  CertStoreInterface* store = nullptr;
  std::string save_buffer;
  // A save writes beside its target and renames over it once complete, so
  // that a torn save leaves the previous file whole.
  std::string save_path;
  std::string save_temp;
  JSON::Observer* observer = nullptr;
  int limit = 0;
  std::atomic<int> code{kRequestIncomplete};
  std::atomic<int> code_ex{0};
  int error_count = 0;
  int kind = kAsyncHttpParserJSON;
  std::atomic<int> alive{0};
  std::atomic<int> generation{0};  // loads started; a stale request reset is skipped
  std::string url;
  std::mutex includes_mutex;
  std::vector<std::unique_ptr<AsyncHTTPStruct>> pending_includes;
  std::vector<std::unique_ptr<AsyncHTTPStruct>> finished_includes;
  std::string content_type;
  std::string digest;
  bool report_errors = true;
  bool keep_bytes = false;
  bool require_signature = false;
  CallbackBase error_callback{};
  CallbackBase build_callback{};
  CallbackBase request_build_callback{};
  // Includes: how deep, the URLs above, and the place in the parent's list.
  int depth = 0;
  std::vector<std::string> path;
  size_t order = 0;
};

namespace {

AsyncHTTPStruct* Self(void* handle, const std::source_location& where = std::source_location::current()) {
  CheckHandle(handle, kAsyncHTTPClassId, where);
  return static_cast<AsyncHTTPStruct*>(handle);
}

bool StartEvent(void* instance, void*) {
  static_cast<AsyncHTTPStruct*>(instance)->impl->StartRequest();
  return true;
}

bool BuildEvent(void* instance, void*) {
  static_cast<AsyncHTTPStruct*>(instance)->impl->Build();
  return true;
}

bool CompleteEvent(void* instance, void*) {
  static_cast<AsyncHTTPStruct*>(instance)->impl->EventQueueLoadComplete();
  return true;
}

bool IncludesEvent(void* instance, void*) {
  static_cast<AsyncHTTPStruct*>(instance)->impl->FinishIncludes();
  return true;
}

bool SaveCompleteEvent(void* instance, void*) {
  static_cast<AsyncHTTPStruct*>(instance)->impl->SaveComplete();
  return true;
}

bool ResetRequestEvent(void* instance, void* data) {
  auto& d = *static_cast<AsyncHTTPStruct*>(instance)->impl;
  int generation = 0;
  std::memcpy(&generation, data, sizeof(generation));
  if (generation == d.generation.load() && d.request && d.alive.load() == 0) d.request->Reset(true);
  return true;
}

bool DeleteRequestEvent(void* instance, void*) {
  delete static_cast<WebRequest*>(instance);
  return true;
}

bool WriteDone(AsyncFileStruct* file, void* user, int64_t, uint8_t*, int, int error) {
  auto* self = static_cast<AsyncHTTPStruct*>(user);
  if (error != 0) self->impl->RecordError(web_error::kOS, error);
  // Renamed from the write's own completion: only there is no operation
  // in flight on the file.
  if (error == 0 && !AsyncFile_Rename(file, self->impl->save_path.c_str()))
    self->impl->RecordError(web_error::kOS, AsyncFile_GetLastError(file));
  self->impl->Post(SaveCompleteEvent);
  return true;
}

// An include's success: merged once all have finished.
bool IncludeBuilt(void* handle, void* user, int&, int&);
// An include's failure; 3 tells the child that nobody gives up.
int IncludeFailed(void* handle, void* user, int, int, int, int, double&);

}  // namespace

// Parser objects.

void AsyncHTTPStruct::Impl::SetParserObject(int newKind) {
  if (newKind == parser_object) {
    ResetParser();
    return;
  }
  json.reset();
  xml.reset();
  yaml.reset();
  parser_object = 0;
  switch (newKind) {
    case kAsyncHttpParserJSON:
      // An observer takes the values as they are read: no tree is built.
      json = std::make_unique<JSON>(observer ? nullptr : result);
      json->observer = observer;
      break;
    case kAsyncHttpParserXML: xml = std::make_unique<XML>(result); break;
    case kAsyncHttpParserYAML: yaml = std::make_unique<YAML>(result); break;
    default: return;
  }
  parser_object = newKind;
}

void AsyncHTTPStruct::Impl::ResetParser() {
  if (json) json->Reset();
  if (xml) xml->Reset();
  if (yaml) yaml->Reset();
}

// The first error of a load wins, across threads.
void AsyncHTTPStruct::Impl::RecordError(int newCode, int extended) {
  if (newCode == 0) return;
  int none = 0;
  if (code.compare_exchange_strong(none, newCode)) code_ex = extended;
}

// The request (main thread).

void AsyncHTTPStruct::Impl::StartRequest() {
  CheckMainThread();
  if (request) {
    request->Dequeue();
    request->Reset(true);
  } else {
    request = WebRequest::GetCreator()("asyncHttp", this, &log);
  }
  request->limit_body_size_ = limit;
  request->SetUrl(url.c_str());
  request->cache_store_ = self->cache_store;
  request->report_error_ = report_errors;
  void* user = nullptr;
  void* function = nullptr;
  if (CallbackBase_GetReal(&request_build_callback, &user, &function))
    reinterpret_cast<AsyncHTTPRequestBuildCallback>(function)(self, user, request.get());
  if (request->Enqueue()) return;
  int failure = 0, extended = 0;
  request->GetErrorCode(failure, extended);
  if (failure == 0) {
    failure = web_error::kNetwork;
    extended = CURLE_FAILED_INIT;
  }
  RecordError(failure, extended);
  if (OwnsQueue())
    EventQueueLoadComplete();
  else
    Post(CompleteEvent);
}

bool AsyncHTTPStruct::Impl::ResponseHeaderDone(WebRequest* r, int status) {
  content_type = r->GetContentType();
  if (content_type.empty()) content_type = r->GetResponseHeader("Content-Type").value_or("");
  const bool goOn = (status >= 200 && status <= 399) || status == 401 || status == 407;
  if (!goOn) r->SetErrorCode(status, 0);
  return true;
}

void AsyncHTTPStruct::Impl::RequestDone(WebRequest* r) {
  int failure = 0, extended = 0;
  r->GetErrorCode(failure, extended);
  if (failure == 0 && r->GetHttpCode() != 200) {
    failure = r->GetHttpCode();
    extended = 0;
  }
  if (failure == 0) {
    Post(BuildEvent);
    return;
  }
  RecordError(failure, extended);
  if (OwnsQueue())
    EventQueueLoadComplete();
  else
    Post(CompleteEvent);
}

// Build step (the loader's queue).

void AsyncHTTPStruct::Impl::Build() {
  const std::string* body = request ? request->GetStream() : nullptr;
  if (!body) {
    RaiseLoadComplete(0, 0);
    return;
  }
  const bool digestSet = hash && !digest.empty();
  if (digestSet) {
    const std::string computed = Hash_QuickString(hash, body->data(), body->size());
    if (computed.size() != digest.size() || !StringCaseEqualTo()(computed, digest)) {
      RaiseLoadComplete(web_error::kHashFailure, 0);
      return;
    }
    if (log.GetVerboseLevel() >= 0) log.LogDebug("Digest verification successful");
  }
  if (kind == kAsyncHttpParserAuto) {
    if (BeginsWithoutCase(content_type, "text/x-yaml") || BeginsWithoutCase(content_type, "text/vnd.yaml"))
      SetParserObject(kAsyncHttpParserYAML);
    else if (BeginsWithoutCase(content_type, "application/json"))
      SetParserObject(kAsyncHttpParserJSON);
    else if (BeginsWithoutCase(content_type, "application/xml"))
      SetParserObject(kAsyncHttpParserXML);
  }
  // A matching digest stands in for the signature, unless it is a CRC-32,
  // which anybody can make match.
  const bool verify = require_signature && !(digestSet && hash != &kCRCInterface);
  const auto* bytes = reinterpret_cast<const unsigned char*>(body->data());
  switch (parser_object) {
    case kAsyncHttpParserJSON: {
      bool ok = false;
      if (store) {
        json->Reset();
        ok = JWS_Decode(json.get(), nullptr, store, body->data(), body->size(), verify);
      }
      if (!ok && !verify) {
        json->Reset();
        ok = json->Load(bytes, static_cast<unsigned long>(body->size()));
      }
      if (!ok) {
        RaiseLoadComplete(web_error::kJSON, json->error);
        return;
      }
      break;
    }
    case kAsyncHttpParserXML:
    case kAsyncHttpParserYAML: {
      // Only a signed JSON document can carry a required signature.
      if (verify) {
        log.LogError("Signature required: not a signed JSON document [{}]", url);
        RaiseLoadComplete(web_error::kJSON, JSON::kErrorDecodeSignature);
        return;
      }
      if (parser_object == kAsyncHttpParserXML && !xml->Load(body->data(), body->size())) {
        RaiseLoadComplete(web_error::kXML, xml->error);
        return;
      }
      if (parser_object == kAsyncHttpParserYAML && !yaml->Load(bytes, body->size())) {
        RaiseLoadComplete(web_error::kYAML, yaml->GetStatus());
        return;
      }
      break;
    }
    default:
      RaiseLoadComplete(0, 0);
      return;
  }
  ProcessIncludes();
}

// Includes.

namespace {

// Whether a document at parent may include one at child.
bool IncludeSchemeAllowed(const std::string& parent, const std::string& child) {
  if (URL_CompareProtocol(parent, "file")) return true;
  if (URL_CompareProtocol(parent, "https")) return URL_CompareProtocol(child, "https");
  return URL_CompareProtocol(child, "http") || URL_CompareProtocol(child, "https");
}

}  // namespace

void AsyncHTTPStruct::Impl::ProcessIncludes() {
  void* root = Dictionary_SkipRootContainer(result);
  std::vector<std::string> names;
  Dictionary_EnumerateListString(root, "include", [&names](const std::string& name) {
    names.push_back(name);
    return true;
  });
  Dictionary_RemoveByKey(root, "include");
  std::vector<std::string> above = path;
  above.push_back(WebCacheStore::Key(url));
  std::vector<std::pair<AsyncHTTPStruct*, std::string>> starts;
  {
    std::lock_guard lock(includes_mutex);
    for (const std::string& name : names) {
      const std::string joined = URL_Join(url.c_str(), name);
      const std::string key = WebCacheStore::Key(joined);
      if (depth + 1 > kAsyncHttpMaxIncludeDepth || std::find(above.begin(), above.end(), key) != above.end() ||
          !IncludeSchemeAllowed(url, joined)) {
        log.LogError("Include refused (too deep, a cycle or another scheme) [{}]", joined);
        RecordError(web_error::kInvalidContent, 0);
        continue;
      }
      auto child = std::make_unique<AsyncHTTPStruct>();
      Impl& c = *child->impl;
      c.kind = kind;
      child->cache_store = self->cache_store;
      child->event_queue = self->event_queue;
      c.limit = limit;
      c.report_errors = report_errors;
      c.depth = depth + 1;
      c.path = above;
      c.order = pending_includes.size() + finished_includes.size();
      CallbackBase_SetReal(&c.build_callback, false, self, reinterpret_cast<void*>(IncludeBuilt));
      CallbackBase_SetReal(&c.error_callback, false, self, reinterpret_cast<void*>(IncludeFailed));
      starts.emplace_back(child.get(), joined);
      pending_includes.push_back(std::move(child));
    }
  }
  if (starts.empty()) {
    RaiseLoadComplete(code.load(), code_ex.load());
    return;
  }
  for (auto& [child, joined] : starts) AsyncHTTP_Load(child, joined.c_str(), require_signature);
}

namespace {

// Moves a finished child over; true when it was the last one pending.
bool IncludeDone(AsyncHTTPStruct* parent, void* childHandle) {
  AsyncHTTPStruct::Impl& d = *parent->impl;
  std::lock_guard lock(d.includes_mutex);
  const auto it = std::find_if(d.pending_includes.begin(), d.pending_includes.end(),
                               [childHandle](const auto& c) { return c.get() == childHandle; });
  if (it == d.pending_includes.end()) return false;
  d.finished_includes.push_back(std::move(*it));
  d.pending_includes.erase(it);
  return d.pending_includes.empty();
}

// The child is still completing: the parent goes on in its own event.
bool IncludeBuilt(void* handle, void* user, int&, int&) {
  auto* parent = static_cast<AsyncHTTPStruct*>(user);
  if (IncludeDone(parent, handle)) parent->impl->Post(IncludesEvent);
  return true;
}

int IncludeFailed(void* handle, void* user, int, int, int, int, double&) {
  auto* parent = static_cast<AsyncHTTPStruct*>(user);
  if (IncludeDone(parent, handle)) parent->impl->Post(IncludesEvent);
  return 3;
}

}  // namespace

// Every include finished: merged in document order, later ones over
// earlier ones; the first failure in that order is the parent's error.
void AsyncHTTPStruct::Impl::FinishIncludes() {
  std::vector<AsyncHTTPStruct*> children;
  {
    std::lock_guard lock(includes_mutex);
    if (!pending_includes.empty()) return;
    for (const auto& c : finished_includes) children.push_back(c.get());
  }
  std::sort(children.begin(), children.end(),
            [](const AsyncHTTPStruct* a, const AsyncHTTPStruct* b) { return a->impl->order < b->impl->order; });
  void* root = Dictionary_SkipRoot(result);
  for (AsyncHTTPStruct* child : children) {
    const int childCode = child->impl->code.load();
    if (childCode == 0)
      Dictionary_Merge(root, Dictionary_SkipRoot(child->impl->result), merge_flags::kOverwrite);
    else
      RecordError(childCode, child->impl->code_ex.load());
  }
  RaiseLoadComplete(code.load(), code_ex.load());
}

// Completion.

void AsyncHTTPStruct::Impl::ResetRequest() {
  if (!request) return;
  if (OnMainThread()) {
    request->Reset(true);
    return;
  }
  // The pool may still touch the request on the main thread.
  const int current = generation.load();
  EventQueue_Add(nullptr, self, &current, sizeof(current), ResetRequestEvent);
}

void AsyncHTTPStruct::Impl::RaiseLoadComplete(int newCode, int extended) {
  if (newCode == 0) {
    void* user = nullptr;
    void* function = nullptr;
    if (CallbackBase_GetReal(&build_callback, &user, &function))
      reinterpret_cast<AsyncHTTPBuildCallback>(function)(self, user, newCode, extended);
  }
  // What was fetched is bad: a retry must fetch it again, not read the copy.
  if (newCode != 0 && self->cache_store) self->cache_store->Drop(url.c_str());
  if (!keep_bytes) ResetRequest();
  RecordError(newCode, extended);
  EventQueueLoadComplete();
}

void AsyncHTTPStruct::Impl::EventQueueLoadComplete() {
  const bool failed = code.load() != 0;
  if (failed) ResetParser();
  alive = 0;
  Finish(kAsyncHttpKindLoad, !failed);
}

// The error callback protocol of loads and saves.
void AsyncHTTPStruct::Impl::Finish(int activity, bool success) {
  void* user = nullptr;
  void* function = nullptr;
  if (!success && CallbackBase_GetReal(&error_callback, &user, &function)) {
    double resume = self->resume_time;
    const int answer = reinterpret_cast<AsyncHTTPErrorCallback>(function)(self, user, error_count, activity,
                                                                          code.load(), code_ex.load(), resume);
    if (answer == kAsyncHttpGiveUp) {
      self->load_complete = true;
      if (activity == kAsyncHttpKindSave) self->save_complete = true;
    } else {
      ++error_count;
      self->resume_time = resume;
    }
    return;
  }
  if (error_count > 0) {
    error_count = 0;
    self->resume_time = Time_GetCurrent();
  }
  self->load_complete = true;
}

// Saving.

void AsyncHTTPStruct::Impl::Save(const char* savePath) {
  const std::string* body = request ? request->GetStream() : nullptr;
  std::string_view data;
  if (body && !body->empty()) {
    if (limit > 0 && static_cast<size_t>(limit) < body->size()) {
      RecordError(web_error::kSizeLimit, 0);
      SaveComplete();
      return;
    }
    data = *body;
  } else {
    int estimate = 0;
    if (json) estimate = json->SaveBufferEstimate();
    if (xml) estimate = xml->SaveBufferEstimate();
    if (yaml) estimate = yaml->SaveBufferEstimate();
    if (limit > 0 && limit < estimate) {
      RecordError(web_error::kSizeLimit, 0);
      SaveComplete();
      return;
    }
    if (estimate < 1) {
      RecordError(web_error::kUnderflow, 0);
      SaveComplete();
      return;
    }
    save_buffer.resize(static_cast<size_t>(estimate));
    int written = 0;
    if (json) written = json->SaveBuffer(reinterpret_cast<unsigned char*>(save_buffer.data()), estimate);
    if (xml) written = xml->SaveBuffer(save_buffer.data(), estimate);
    if (yaml) written = yaml->SaveBuffer(reinterpret_cast<uint8_t*>(save_buffer.data()), estimate);
    if (written <= 0) {
      if (json) RecordError(web_error::kJSON, json->error);
      if (xml) RecordError(web_error::kXML, xml->error);
      if (yaml) RecordError(web_error::kYAML, yaml->GetStatus());
      SaveComplete();
      return;
    }
    save_buffer.resize(static_cast<size_t>(written));
    data = save_buffer;
  }
  save_path = savePath;
  save_temp = save_path + ".saving";
  if (!AsyncFile_Open(file, save_temp.c_str(), async_file_mode::kWrite | async_file_mode::kTruncate)) {
    RecordError(web_error::kOS, AsyncFile_GetLastError(file));
    SaveComplete();
    return;
  }
  code = 0;
  code_ex = 0;
  if (hash) digest = Hash_QuickString(hash, data.data(), data.size());
  if (!AsyncFile_Write(file, 0, reinterpret_cast<const uint8_t*>(data.data()), static_cast<int>(data.size()), self,
                       WriteDone)) {
    RecordError(web_error::kOS, AsyncFile_GetLastError(file));
    SaveComplete();
  }
}

void AsyncHTTPStruct::Impl::SaveComplete() {
  if (AsyncFile_IsOpen(file)) {
    AsyncFile_Close(file);
    if (code.load() != 0) Path_EraseFile(save_temp.c_str(), 1, nullptr);
  }
  save_path.clear();
  save_temp.clear();
  save_buffer.clear();
  save_buffer.shrink_to_fit();
  const bool success = code.load() == 0;
  if (success) self->save_complete = true;
  alive = 0;
  Finish(kAsyncHttpKindSave, success);
}

// Reset.

void AsyncHTTPStruct::Impl::Reset(bool full) {
  std::vector<std::unique_ptr<AsyncHTTPStruct>> finished;
  {
    std::lock_guard lock(includes_mutex);
    for (auto& c : pending_includes) finished_includes.push_back(std::move(c));
    pending_includes.clear();
    finished.swap(finished_includes);
  }
  EventQueue_RemoveInstance(nullptr, self);
  if (self->event_queue) EventQueue_RemoveInstance(self->event_queue, self);
  if (AsyncFile_IsOpen(file)) AsyncFile_Close(file);
  if (full && request) {
    request->observer_ = nullptr;
    if (OnMainThread()) {
      request.reset();
    } else {
      EventQueue_Add(nullptr, request.release(), nullptr, 0, DeleteRequestEvent);
    }
  }
  if (full) {
    ResetParser();
    hash = nullptr;
    digest.clear();
  }
  alive = 0;
  self->load_complete = false;
  self->save_complete = false;
  code = kRequestIncomplete;
  code_ex = 0;
  save_buffer.clear();
  save_buffer.shrink_to_fit();
  finished.clear();
}

// The struct.

AsyncHTTPStruct::AsyncHTTPStruct() : impl(std::make_unique<Impl>(this)) {
  header.Init(kAsyncHTTPClassId, nullptr);
  resume_time = Time_GetCurrent();
  AsyncFile_SetRetries(impl->file, 1);
  if (MeterRW* fileMeter = AsyncFile_GetMeterRW(impl->file)) fileMeter->SetParent(impl->meter);
}

AsyncHTTPStruct::~AsyncHTTPStruct() {
  impl->Reset(true);
  if (impl->store) CertStoreInterface_Release(&impl->store);
  impl->json.reset();
  impl->xml.reset();
  impl->yaml.reset();
  AsyncFile_Release(&impl->file);
  Dictionary_Release(&impl->result);
  header.class_id = 0;
}

JSON* AsyncHTTPStruct::GetParserHandle() { return impl->json.get(); }

void AsyncHTTPStruct::Dump(void* dictionary) const {
  CheckPointer(dictionary);
  Dictionary_SetIntByKey(dictionary, "errorCount", impl->error_count);
  Dictionary_SetIntByKey(dictionary, "errorCode", impl->code.load());
  Dictionary_SetIntByKey(dictionary, "errorCodeEx", impl->code_ex.load());
  Dictionary_SetFloatByKey(dictionary, "resumeTime", resume_time);
  if (!impl->digest.empty()) Dictionary_SetStringByKey(dictionary, "digest", std::string_view(impl->digest));
}

void AsyncHTTPStruct::Reset() { impl->Reset(false); }

}  // namespace core

using core::AsyncHTTPStruct;
using core::Self;

bool AsyncHTTP_SetParser(void* handle, int kind) {
  AsyncHTTPStruct::Impl& d = *Self(handle)->impl;
  if (kind != d.kind) {
    d.json.reset();
    d.xml.reset();
    d.yaml.reset();
    d.parser_object = 0;
  }
  d.kind = kind;
  if (kind != core::kAsyncHttpParserAuto) d.SetParserObject(kind);
  return true;
}

bool AsyncHTTP_SetCertStoreHandle(void* handle, CertStoreInterface* store) {
  AsyncHTTPStruct::Impl& d = *Self(handle)->impl;
  if (d.store) CertStoreInterface_Release(&d.store);
  d.store = store ? CertStoreInterface_AddRef(store) : nullptr;
  return true;
}

bool AsyncHTTP_SetHashAlgorithm(void* handle, const char* name) {
  AsyncHTTPStruct::Impl& d = *Self(handle)->impl;
  d.hash = name ? Hash_InterfaceFromName(name) : nullptr;
  return !name || d.hash;
}

bool AsyncHTTP_SetDigest(void* handle, const char* hexText) {
  AsyncHTTPStruct::Impl& d = *Self(handle)->impl;
  const std::string_view text = hexText ? hexText : "";
  if (text.empty()) {
    d.digest.clear();
    d.hash = nullptr;
    return true;
  }
  d.hash = text.size() % 2 == 0 ? Hash_InterfaceFromDigestSize(text.size() / 2) : nullptr;
  if (!d.hash) return false;
  d.digest = std::string(text);
  return true;
}

bool AsyncHTTP_SetLimitSize(void* handle, int bytes) {
  Self(handle)->impl->limit = bytes;
  return true;
}

bool AsyncHTTP_SetReportError(void* handle, bool report) {
  Self(handle)->impl->report_errors = report;
  return true;
}

bool AsyncHTTP_SetParserObserver(void* handle, core::JSON::Observer* observer) {
  AsyncHTTPStruct::Impl& d = *Self(handle)->impl;
  d.observer = observer;
  if (d.parser_object == core::kAsyncHttpParserJSON) {
    d.json.reset();
    d.parser_object = 0;
    d.SetParserObject(core::kAsyncHttpParserJSON);
  }
  return true;
}

bool AsyncHTTP_SetKeepOriginal(void* handle, bool keep) {
  Self(handle)->impl->keep_bytes = keep;
  return true;
}

bool AsyncHTTP_SetErrorCallback(void* handle, void* user, AsyncHTTPErrorCallback callback) {
  return CallbackBase_SetReal(&Self(handle)->impl->error_callback, false, user, reinterpret_cast<void*>(callback));
}

bool AsyncHTTP_SetBuildCallback(void* handle, void* user, AsyncHTTPBuildCallback callback) {
  return CallbackBase_SetReal(&Self(handle)->impl->build_callback, false, user, reinterpret_cast<void*>(callback));
}

bool AsyncHTTP_SetRequestBuildCallback(void* handle, void* user, AsyncHTTPRequestBuildCallback callback) {
  return CallbackBase_SetReal(&Self(handle)->impl->request_build_callback, false, user,
                              reinterpret_cast<void*>(callback));
}

bool AsyncHTTP_SetLogCallback(void* handle, void* user, bool (*callback)(void* user, const char* format, ...)) {
  AsyncHTTPStruct::Impl& d = *Self(handle)->impl;
  d.log_user = user;
  d.log_function = callback;
  return true;
}

bool AsyncHTTP_Load(void* handle, const char* url, bool requireSignature) {
  AsyncHTTPStruct* self = Self(handle);
  core::CheckPointer(url);
  AsyncHTTPStruct::Impl& d = *self->impl;
  int idle = 0;
  if (!d.alive.compare_exchange_strong(idle, 1)) return false;
  ++d.generation;
  Dictionary_Reset(d.result);
  int kind = d.kind;
  if (kind == core::kAsyncHttpParserAuto) {
    const std::string_view name = URL_ParseFilename(url);
    const std::string_view extension = Path_ParseExtension(name, false);
    const core::StringCaseEqualTo eq;
    if (eq(extension, "json"))
      kind = core::kAsyncHttpParserJSON;
    else if (eq(extension, "xml"))
      kind = core::kAsyncHttpParserXML;
    else if (eq(extension, "yaml") || eq(extension, "yml"))
      kind = core::kAsyncHttpParserYAML;
  }
  AsyncHTTP_SetParser(self, kind);
  d.code = 0;
  d.code_ex = 0;
  d.require_signature = requireSignature;
  d.url = url;
  d.content_type.clear();
  self->load_complete = false;
  if (core::OnMainThread())
    d.StartRequest();
  else
    EventQueue_Add(nullptr, self, nullptr, 0, core::StartEvent);
  return true;
}

bool AsyncHTTP_Save(void* handle, const char* path) {
  AsyncHTTPStruct* self = Self(handle);
  AsyncHTTPStruct::Impl& d = *self->impl;
  int idle = 0;
  if (!d.alive.compare_exchange_strong(idle, 1)) return false;
  if (!path || !*path) {
    if (AsyncFile_IsOpen(d.file)) AsyncFile_Close(d.file);
    d.save_buffer.clear();
    d.code = 0;
    d.code_ex = 0;
    self->save_complete = true;
    d.alive = 0;
    d.Finish(core::kAsyncHttpKindSave, true);
    return true;
  }
  d.code = 0;
  d.code_ex = 0;
  self->save_complete = false;
  d.Save(path);
  return true;
}

bool AsyncHTTP_IsAlive(void* handle) { return Self(handle)->impl->alive.load() != 0; }

bool AsyncHTTP_IsOk(void* handle) {
  const AsyncHTTPStruct::Impl& d = *Self(handle)->impl;
  return d.alive.load() == 0 && d.code.load() == 0 && d.code_ex.load() == 0;
}

bool AsyncHTTP_GetLastError(void* handle, int* code, int* codeEx) {
  const AsyncHTTPStruct::Impl& d = *Self(handle)->impl;
  if (code) *code = d.code.load();
  if (codeEx) *codeEx = d.code_ex.load();
  return true;
}

void* AsyncHTTP_GetDictionaryHandle(void* handle) { return Self(handle)->impl->result; }

const std::string* AsyncHTTP_GetOriginal(void* handle) {
  const AsyncHTTPStruct::Impl& d = *Self(handle)->impl;
  return d.request ? d.request->GetStream() : nullptr;
}

core::MeterRW* AsyncHTTP_GetMeterRW(void* handle) { return &Self(handle)->impl->meter; }
