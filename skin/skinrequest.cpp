/*
 * Answers requests for the content URL's host inside the process and leaves others to the network
 * base class. SkinRequest::Enqueue makes that choice; the pool's Process then asks the request for
 * its response, which raises the header event, and pushes the body from a file one chunk per pass
 * until Finish. The pool holds plain pointers and in_pool_ is the request's side of that link, so
 * both are cleared together. Observers called during a pass may dequeue, destroy or queue
 * requests, so items are emptied rather than erased and are looked at again after such calls.
 */
#include "skin/skinrequest.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>

#include "core/debug.h"
#include "core/eventqueue.h"
#include "core/mime.h"
#include "core/str.h"
#include "core/thread.h"
#include "core/url.h"
#include "skin/skinapp.h"
#include "skin/skinfile.h"

namespace {

void RequireMainThread(const std::source_location& where = std::source_location::current()) {
  core::Assert(Thread_GetMainId() == Thread_GetCurrentId(), "Thread_GetMainId() == Thread_GetCurrentId()",
               "Function not on main thread", where);
}

std::unique_ptr<core::WebRequest> MakeSkinRequest(const char* name, core::WebRequest::Observer* observer,
                                                  core::Printable* parent) {
  return std::make_unique<skin::SkinRequest>(name, observer, parent);
}

std::string Decimal(int64_t value) {
  // The longest value, -9223372036854775808, takes 20 characters and a terminator.
  char text[24];
  std::snprintf(text, sizeof(text), "%" PRId64, value);
  return text;
}

}  // namespace

namespace skin {

// The value itself is of no interest: initialising it is what runs InitCreator.
const bool SkinRequest::kInit = SkinRequest::InitCreator();

bool SkinRequest::InitCreator() {
  core::WebRequest::GetCreator() = MakeSkinRequest;
  return true;
}

SkinRequest::SkinRequest(const char* name, Observer* observer, core::Printable* parent)
    : core::WebRequest(name, observer, parent) {}

SkinRequest::~SkinRequest() {
  // The pool would otherwise go on using a destroyed request. Its Delete insists on the main
  // thread, so a queued request has to be destroyed there.
  if (in_pool_) SkinRequestPool::Get().Delete(this);
}

bool SkinRequest::Enqueue() {
  const char* content = SkinApp_GetContentUrl();
  const std::string url = GetUrl();
  // Without a content URL every host would compare equal to its empty host
  // (file URLs have none): such requests are the network's.
  if (!content || !*content || URL_ParseHost(content, false).empty() || !URL_CompareHosts(url.c_str(), content))
    return core::WebRequest::Enqueue();
  // A request queued twice leaves the pool first, so that it does not stand in the list two times.
  // Its state is reset before Add, because the pool acts on answered_.
  if (in_pool_) SkinRequestPool::Get().Delete(this);
  Reset(true);
  BeginInProcessAnswer();
  answered_ = false;
  SkinRequestPool::Get().Add(this);
  return true;
}

void SkinRequest::Dequeue() {
  if (in_pool_)
    SkinRequestPool::Get().Delete(this);
  else
    core::WebRequest::Dequeue();
}

// A header value that is set wins. Otherwise "Range" is built from the byte range, and other names
// fall back to their assigned value.
std::string SkinRequest::GetRequestHeader(const char* name) {
  std::string value = GetHeaderValue(name);
  if (!value.empty()) return value;
  if (!String_CompareWithoutCase(name, "Range")) return GetAssignedHeaderValue(name);
  // The pair 0 and 0 means no range; 500 and 0 give "bytes=500-", 0 and 499 give "bytes=0-499".
  const auto [start, end] = GetByteRange();
  if (start == 0 && end == 0) return {};
  if (end == 0 && start >= 1) return "bytes=" + Decimal(start) + "-";
  return "bytes=" + Decimal(start) + "-" + Decimal(end);
}

// Codes 100 to 399 count as having a body and get a content type from the path, unless it begins
// with "datastore". A 404 gets only its length and is marked answered, so the pool finishes it
// without a body. The result is true even when an observer refuses; answered_ carries that to the
// pool.
bool SkinRequest::SetResponse(const char* path, int code, int64_t, int64_t length) {
  const bool informational = code >= 100 && code <= 399;
  if (informational && !String_CompareBeginningWithoutCase(path, "datastore")) {
    const core::Mime& mime = core::Mime::Find(path);
    AddResponseHeader("Content-Type", std::string(mime.type) + "/" + mime.subtype);
  }
  AddResponseHeader("Content-Length", Decimal(length));
  SetResponseStatus(code, length);
  if (!informational || GetType() == kHead) answered_ = true;
  // An observer that refuses the header ends the request, as it aborts a
  // network transfer.
  if (!RaiseHeaderDone()) answered_ = true;
  return true;
}

void SkinRequest::SetResponseHeader(const char* name, const std::string& value) { AddResponseHeader(name, value); }

void SkinRequest::MoveDataStore(std::vector<uint8_t>&& bytes) {
  // PushBody takes an int, hence the limit on the size. With no stream to receive them the bytes
  // are dropped and an error is set instead.
  if (GetStream())
    PushBody(bytes.data(), static_cast<int>(std::min<size_t>(bytes.size(), INT32_MAX)));
  else
    SetErrorCode(501, 0);
  answered_ = true;
}

// The pool.

SkinRequestPool& SkinRequestPool::Get() {
  static SkinRequestPool pool;
  return pool;
}

SkinRequestPool::~SkinRequestPool() {
  // Requests may outlive the pool. Clearing in_pool_ keeps their destructors from calling a pool
  // that is gone.
  for (Item& item : items_) {
    if (item.file) SkinFile_Delete(&item.file);
    if (item.request) item.request->in_pool_ = false;
  }
}

void SkinRequestPool::Add(SkinRequest* request) {
  RequireMainThread();
  core::CheckPointer(request);
  items_.push_back({request, nullptr});
  request->in_pool_ = true;
  // Drops a pump event that is still waiting and posts a new one, so at most one is pending.
  EventQueue_RemoveInstance(nullptr, this);
  posted_ = false;
  Post();
}

bool SkinRequestPool::Delete(SkinRequest* request) {
  RequireMainThread();
  for (Item& item : items_) {
    if (item.request != request) continue;
    if (item.file) SkinFile_Delete(&item.file);
    // Emptied, not erased: this may be called by an observer while Process is walking the list by
    // index, and erasing would shift the items behind it.
    item.request = nullptr;
    request->in_pool_ = false;
    dirty_ = true;
    return true;
  }
  return false;
}

// Moves items to new positions, so it must not run inside the loop of Process, which calls it
// before taking any index.
void SkinRequestPool::Clear() {
  if (!dirty_) return;
  std::erase_if(items_, [](const Item& item) { return item.request == nullptr; });
  dirty_ = false;
}

void SkinRequestPool::Post() {
  if (posted_) return;
  posted_ = true;
  EventQueue_AddProcess(nullptr, this, PumpEvent);
}

bool SkinRequestPool::PumpEvent(void* instance) {
  auto* pool = static_cast<SkinRequestPool*>(instance);
  // Cleared before the pass, as this event is used up. If an observer adds a request during the
  // pass, Add posts the next event and the Post below does nothing.
  pool->posted_ = false;
  if (pool->Process()) pool->Post();
  return true;
}

void SkinRequestPool::Finish(size_t index) {
  SkinRequest* request = items_[index].request;
  if (items_[index].file) SkinFile_Delete(&items_[index].file);
  // The link is undone on both sides before the done event, so an observer that queues the request
  // again gets a new item.
  items_[index].request = nullptr;
  dirty_ = true;
  request->in_pool_ = false;
  request->Reset(false);
  // Last: the observer may destroy or queue the request again.
  request->SetIsDone();
}

bool SkinRequestPool::Process() {
  RequireMainThread();
  Clear();
  if (items_.empty()) return false;
  // Items added by observers during this pass wait for the next one.
  const size_t count = std::min<size_t>(items_.size(), kRequestsPerPass);
  std::vector<char> buffer(kChunkSize);
  for (size_t i = 0; i < count; ++i) {
    // Items are reached by index throughout, because an observer that adds a request can make the
    // vector reallocate.
    SkinRequest* request = items_[i].request;
    if (!request) continue;
    // True on the request's first pass only; the header and the first chunk can go out in the same
    // pass.
    if (!items_[i].file && !request->answered_) {
      void* file = nullptr;
      const std::string url = request->GetUrl();
      const bool answered = request->GetResponse(url.c_str(), nullptr, true, &file);
      // The header observers may have dequeued or destroyed the request.
      if (items_[i].request != request) {
        if (file) SkinFile_Delete(&file);
        continue;
      }
      items_[i].file = file;
      // Nothing to feed: a refusal, or a body that was handed over whole.
      if (!answered || !file) request->answered_ = true;
    }
    if (request->answered_) {
      Finish(i);
      continue;
    }
    // A body of 20000 bytes goes out as 15360 and 4640; the next pass finds nothing left and
    // finishes. A negative length sets no limit, and the body then ends when a read gives nothing.
    int64_t chunk = kChunkSize;
    if (const int64_t length = request->GetContentLength(); length >= 0)
      chunk = std::min(chunk, length - request->GetBytesReceived());
    if (chunk <= 0) {
      Finish(i);
      continue;
    }
    int32_t read = 0;
    if (SkinFile_Read(items_[i].file, buffer.data(), static_cast<int32_t>(chunk), &read) && read > 0) {
      const bool pushed = request->PushBody(reinterpret_cast<const uint8_t*>(buffer.data()), read);
      // Checked before the result is used, since the request may no longer exist.
      if (items_[i].request != request) continue;  // dequeued by a body observer
      if (pushed) continue;
    }
    // Reached on a failed or empty read and when the body is refused.
    Finish(i);
  }
  // Items emptied in this pass still count, so one more pass may run just to clear them.
  return !items_.empty();
}

}  // namespace skin
