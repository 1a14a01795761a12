/*
 * Answers a frame or XHR request itself by issuing it again as a URL request, so that the response
 * headers can pass through RegexHeaderFilter before the page sees them. Start creates one Loader
 * that has two roles: as the URL request's client it collects the response and body, and as the
 * resource handler it feeds them to the engine. Either side may be ahead, so an Open or Read that
 * finds nothing parks its callback, and the next data or the completion continues it. The mutex
 * guards the shared state, and callbacks are continued only after it is released.
 */
#include "browser/cef/resourceloader.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "browser/cef/clienthandler.h"
#include "browser/cef/handler/resourcehandlers.h"
#include "browser/cef/regexheaderfilter.h"
#include "browser/cef/scopedcefstring.h"
#include "browser/cef/scopedrefptr.h"
#include "core/debug.h"
#include "core/log.h"
#include "core/strw.h"

namespace browser::cef {
namespace {

// The multimap of one engine call, freed with the object.
class Multimap {
 public:
  Multimap() : map_(cef_string_multimap_alloc()) {}
  // Takes over the map, which may be null, as when the header filter replaced nothing.
  explicit Multimap(cef_string_multimap_t map) : map_(map) {}
  ~Multimap() {
    if (map_) cef_string_multimap_free(map_);
  }
  Multimap(const Multimap&) = delete;
  Multimap& operator=(const Multimap&) = delete;
  cef_string_multimap_t get() const { return map_; }

 private:
  cef_string_multimap_t map_;
};

class Loader final : public handler::Counted<handler::ResourceHandler, handler::UrlRequestClient> {
 public:
  // One reference for each face the engine holds: the resource handler and
  // the URL request's client.
  Loader() : Counted(2) {}


  cef_resource_handler_t* handler() { return ResourceHandler::cef(); }
  cef_urlrequest_client_t* client() { return UrlRequestClient::cef(); }

  void SetUrlRequest(ScopedRefPtr<cef_urlrequest_t> request) {
    std::lock_guard lock(mutex_);
    // The request can finish before Start gets to store it. Keeping it then would leave a
    // reference that no later completion drops.
    if (!complete_) url_request_ = std::move(request);
  }

  // UrlRequestClient
  void OnDownloadData(ScopedRefPtr<cef_urlrequest_t> request, const void* data, size_t length) override {
    ScopedRefPtr<cef_callback_t> open;
    ScopedRefPtr<cef_resource_read_callback_t> read;
    int count = 0;
    {
      std::lock_guard lock(mutex_);
      // Open's callback is continued below and the engine then asks for the headers, so the
      // response has to be in place by the first data.
      if (!response_ && request) response_.reset(request->get_response(request.get()));
      open = std::move(open_callback_);
      const auto* bytes = static_cast<const uint8_t*>(data);
      if (bytes && length) received_.insert(received_.end(), bytes, bytes + length);
      DropSkipped();
      const int64_t undelivered = static_cast<int64_t>(received_.size()) - read_offset_;
      if (read_callback_ && undelivered > 0) {
        // With 100 bytes wanted and 250 new ones, 100 go straight into the waiting buffer,
        // read_offset_ moves up by 100 and the other 150 wait for the next Read.
        count = static_cast<int>(std::min<int64_t>(undelivered, pending_size_));
        std::memcpy(pending_, received_.data() + read_offset_, static_cast<size_t>(count));
        read_offset_ += count;
        read = std::move(read_callback_);
        pending_ = nullptr;
        pending_size_ = 0;
      }
    }
    // Continued outside the lock: the engine may answer by calling Read or another method that
    // takes the same mutex, which is not recursive.
    if (open) open->cont(open.get());
    if (read) read->cont(read.get(), count);
  }

  void OnRequestComplete(ScopedRefPtr<cef_urlrequest_t> request) override {
    ScopedRefPtr<cef_callback_t> open;
    ScopedRefPtr<cef_resource_read_callback_t> read;
    ScopedRefPtr<cef_urlrequest_t> dropped;
    {
      std::lock_guard lock(mutex_);
      if (request) {
        ScopedRefPtr<cef_response_t> response(request->get_response(request.get()));
        if (response) response_ = std::move(response);
      }
      open = std::move(open_callback_);
      read = std::move(read_callback_);
      pending_ = nullptr;
      pending_size_ = 0;
      complete_ = true;
      // Moved to a local so that the reference is released after the lock, when the function
      // returns.
      dropped = std::move(url_request_);
    }
    if (open) open->cont(open.get());
    // Zero bytes tell the engine the body has ended. Nothing is lost, because a read stays parked
    // only while no undelivered byte exists.
    if (read) read->cont(read.get(), 0);
  }

  void OnUploadProgress(ScopedRefPtr<cef_urlrequest_t>, int64_t, int64_t) override {}
  void OnDownloadProgress(ScopedRefPtr<cef_urlrequest_t>, int64_t, int64_t) override {}

  bool GetAuthCredentials(bool isProxy, const cef_string_t* host, int port, const cef_string_t* realm,
                          const cef_string_t*, ScopedRefPtr<cef_auth_callback_t> callback) override {
    // The qualified name is needed: the member of the same name hides the namespace's function.
    return browser::cef::GetAuthCredentials(isProxy, host, port, realm, std::move(callback));
  }

  // ResourceHandler
  bool Open(ScopedRefPtr<cef_request_t>, bool& handleRequest, ScopedRefPtr<cef_callback_t> callback) override {
    std::lock_guard lock(mutex_);
    // Also at once after a completion without any byte: no callback would
    // come for it.
    if (received_.empty() && !complete_) {
      open_callback_ = std::move(callback);
      handleRequest = false;
    } else {
      handleRequest = true;
    }
    return true;
  }

  void GetResponseHeaders(ScopedRefPtr<cef_response_t> response, int64_t& length, cef_string_t*) override {
    ScopedRefPtr<cef_response_t> kept;
    {
      std::lock_guard lock(mutex_);
      // Open reports ready only after data or a completion has arrived, the points where response_
      // is filled. The engine calls below then run on the local reference without the lock.
      kept = std::move(response_);
    }
    core::CheckPointer(kept.get());
    core::CheckPointer(response.get());
    const int status = kept->get_status(kept.get());
    {
      std::lock_guard lock(mutex_);
      // Kept for Skip, which has to tell a whole body from a partial one.
      status_ = status;
    }
    response->set_status(response.get(), status);
    ScopedCefString mime(kept->get_mime_type(kept.get()));
    response->set_mime_type(response.get(), mime.get());
    Multimap headers;
    kept->get_header_map(kept.get(), headers.get());
    ScopedCefString url(kept->get_url(kept.get()));
    Multimap filtered(RegexHeaderFilter::Filter(url.get(), headers.get()));
    // When nothing was replaced the original map is used, to which the filter may have appended
    // missing headers.
    response->set_header_map(response.get(), filtered.get() ? filtered.get() : headers.get());
    // The length is given as unknown, so the engine reads until Read answers false.
    length = -1;
  }

  // The re-issued request carried the page's Range header. A server that
  // honoured it sent 206 from the wanted byte on, so nothing is dropped; one
  // that answered the whole body (200) has the skipped bytes dropped here.
  bool Skip(int64_t count, int64_t& skipped, ScopedRefPtr<cef_resource_skip_callback_t>) override {
    std::lock_guard lock(mutex_);
    skipped = count;
    if (count > 0 && status_ == 200) skip_ += count;
    return true;
  }

  bool Read(void* buffer, int size, int& read, ScopedRefPtr<cef_resource_read_callback_t> callback) override {
    std::lock_guard lock(mutex_);
    read = 0;
    DropSkipped();
    const int64_t undelivered = static_cast<int64_t>(received_.size()) - read_offset_;
    if (undelivered <= 0) {
      // False with zero bytes means the end of the body; true with zero bytes, as below, means the
      // callback will follow.
      if (complete_) return false;
      core::Assert(!read_callback_, "!read_callback_", "callback already assigned");
      read_callback_ = std::move(callback);
      // The engine's buffer is written later by OnDownloadData, so the pointer is kept only
      // together with the callback and cleared with it.
      pending_ = static_cast<uint8_t*>(buffer);
      pending_size_ = size;
      return true;
    }
    read = static_cast<int>(std::min<int64_t>(undelivered, size));
    std::memcpy(buffer, received_.data() + read_offset_, static_cast<size_t>(read));
    read_offset_ += read;
    return true;
  }

  // Puts the loader back to its empty state. Parked callbacks are released without being
  // continued, and clearing pending_ keeps late data from being written to a buffer the engine has
  // given up.
  void Cancel() override {
    ScopedRefPtr<cef_urlrequest_t> request;
    ScopedRefPtr<cef_callback_t> open;
    ScopedRefPtr<cef_resource_read_callback_t> read;
    ScopedRefPtr<cef_response_t> response;
    {
      std::lock_guard lock(mutex_);
      request = std::move(url_request_);
      open = std::move(open_callback_);
      read = std::move(read_callback_);
      response = std::move(response_);
      received_.clear();
      read_offset_ = 0;
      pending_ = nullptr;
      pending_size_ = 0;
      skip_ = 0;
      status_ = 0;
      complete_ = false;
    }
    // Called with the mutex free, since a completion delivered during the call would need it.
    if (request) request->cancel(request.get());
  }

 private:
  ~Loader() override = default;

  // Drops received bytes a skip asked to pass over.
  void DropSkipped() {
    // Limited to what has arrived: skipping 500 with 300 bytes at hand drops 300 and leaves 200
    // for the next data. Callers hold the mutex.
    const int64_t n = std::min<int64_t>(skip_, static_cast<int64_t>(received_.size()) - read_offset_);
    if (n <= 0) return;
    read_offset_ += n;
    skip_ -= n;
  }

  std::mutex mutex_;
  ScopedRefPtr<cef_urlrequest_t> url_request_;
  ScopedRefPtr<cef_callback_t> open_callback_;
  ScopedRefPtr<cef_resource_read_callback_t> read_callback_;
  ScopedRefPtr<cef_response_t> response_;
  std::vector<uint8_t> received_;
  uint8_t* pending_ = nullptr;
  int pending_size_ = 0;
  // Position of the next byte to deliver in received_, never beyond its end. Delivered bytes stay
  // in the vector, so only this offset moves.
  int64_t read_offset_ = 0;
  int64_t skip_ = 0;  // bytes still to pass over
  int status_ = 0;
  bool complete_ = false;
};

}  // namespace

// Null means the request is not taken over: its type is not one of the three, no rule matches its
// URL, or issuing it failed. Otherwise the caller receives the handler's reference.
cef_resource_handler_t* ResourceLoader::Start(std::string_view url, cef_frame_t* frame, cef_request_t* request) {
  if (!frame || !request || !frame->create_urlrequest) return nullptr;
  const cef_resource_type_t type = request->get_resource_type(request);
  if (type != RT_MAIN_FRAME && type != RT_SUB_FRAME && type != RT_XHR) return nullptr;
  if (!RegexHeaderFilter::ShouldFilter(core::ToUtf16(url))) return nullptr;

  ScopedRefPtr<cef_request_t> issued(cef_request_create());
  if (!issued) return nullptr;
  {
    ScopedCefString requestUrl(request->get_url(request));
    ScopedCefString method(request->get_method(request));
    Multimap headers;
    request->get_header_map(request, headers.get());
    issued->set(issued.get(), requestUrl.get(), method.get(), request->get_post_data(request), headers.get());
    // The request's own URL serves as the first party unless the original names one, which then
    // replaces it below.
    issued->set_first_party_for_cookies(issued.get(), requestUrl.get());
    ScopedCefString referrer(request->get_referrer_url(request));
    if (!referrer.empty()) issued->set_referrer(issued.get(), referrer.get(), request->get_referrer_policy(request));
    ScopedCefString firstParty(request->get_first_party_for_cookies(request));
    if (!firstParty.empty()) issued->set_first_party_for_cookies(issued.get(), firstParty.get());
    // Stored credentials are allowed so that cookies go along as in an ordinary load. Stopping on
    // a redirect hands the redirect response back instead of following it inside this request.
    issued->set_flags(issued.get(),
                      request->get_flags(request) | UR_FLAG_ALLOW_STORED_CREDENTIALS | UR_FLAG_STOP_ON_REDIRECT);
  }
  // Starts with two references: one goes to the URL request as its client, the other to the caller
  // as the resource handler.
  auto* loader = new Loader();
  // The engine takes over the client's reference with the call.
  ScopedRefPtr<cef_urlrequest_t> urlRequest(frame->create_urlrequest(frame, issued.detach(), loader->client()));
  if (!urlRequest) {
    // The client's reference went with the call; this one is the handler's.
    loader->handler()->base.release(&loader->handler()->base);
    return nullptr;
  }
  loader->SetUrlRequest(std::move(urlRequest));
  return loader->handler();
}

}  // namespace browser::cef
