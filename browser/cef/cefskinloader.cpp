/*
 * Answers one skin request in stages. Open only keeps the request; GetResponseHeaders then runs
 * the inherited GetResponse, which reports back through the SkinHandler overrides and may hand out
 * an open package entry. After that, Read and Skip deliver the body from the entry, or from the
 * moved bytes when there is none. Both advance delivered_, which is measured against the length
 * announced in SetResponse.
 */
#include "browser/cef/cefskinloader.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "browser/cef/engine/object.h"
#include "browser/cef/engine/request.h"
#include "browser/cef/handler/resourcehandlers.h"
#include "browser/cef/scopedcefstring.h"
#include "core/debug.h"
#include "core/mime.h"
#include "core/str.h"
#include "skin/skinapp.h"
#include "skin/skincontent.h"
#include "skin/skinfile.h"

namespace browser::cef {
namespace {

using engine::CefString;

// Skip reports failure by returning false with this negative value in place of a byte count.
constexpr int64_t kRangeNotSatisfiable = -328;  // ERR_REQUEST_RANGE_NOT_SATISFIABLE

void SetHeader(cef_response_t* response, std::string_view name, std::string_view value) {
  CefString n(name), v(value);
  response->set_header_by_name(response, n.get(), v.get(), 1);
}

class CEFSkinLoader final : public handler::Counted<handler::ResourceHandler, skin::SkinHandler> {
 public:
  CEFSkinLoader() = default;
  ~CEFSkinLoader() override {
    if (file_) {
      SkinFile_Close(file_);
      SkinFile_Delete(&file_);
    }
  }


  // Setting handleRequest and answering true tells the engine to go on to the headers at once, so
  // the callback is not needed.
  bool Open(ScopedRefPtr<cef_request_t> request, bool& handleRequest, ScopedRefPtr<cef_callback_t>) override {
    request_ = std::move(request);
    handleRequest = true;
    return true;
  }

  void GetResponseHeaders(ScopedRefPtr<cef_response_t> response, int64_t& length, cef_string_t*) override {
    core::CheckPointer(response.get());
    if (const std::string devServer = SkinApp_GetDevServer(); !devServer.empty())
      SetHeader(response.get(), "Access-Control-Allow-Origin", devServer);
    // The overrides below write straight to response_, so it must be set before GetResponse runs;
    // it and request_ are dropped right after.
    response_ = std::move(response);
    const std::string url = request_ ? ScopedCefString(request_->get_url(request_.get())).ToUtf8() : std::string();
    void* file = nullptr;
    failed_ = !GetResponse(url.c_str(), nullptr, false, &file);
    if (file) {
      // Were both the same entry, the close below would leave file_ pointing at a deleted one.
      core::Assert(file != file_, "file != file_", "Self-reset is not allowed");
      if (file_) {
        SkinFile_Close(file_);
        SkinFile_Delete(&file_);
      }
      file_ = file;
    }
    response_.reset();
    request_.reset();
    length = length_;
  }

  // The engine's skip counts from the bytes delivered so far; the package
  // entry is moved to that absolute place, since zip entries only seek from
  // their start.
  bool Skip(int64_t count, int64_t& skipped, ScopedRefPtr<cef_resource_skip_callback_t>) override {
    skipped = kRangeNotSatisfiable;
    if (count <= 0 || count > length_ - delivered_) return false;
    if (file_) {
      // With offset_ 100, delivered_ 20 and count 30, the entry moves to 150 and delivered_
      // becomes 50. A failed seek leaves both the position and the error value as they were.
      if (SkinFile_Seek(file_, offset_ + delivered_ + count, 0)) {
        delivered_ += count;
        skipped = count;
      }
    } else if (count <= static_cast<int64_t>(body_.size()) - delivered_) {
      delivered_ += count;
      skipped = count;
    }
    return skipped > 0;
  }

  bool Read(void* buffer, int size, int& read, ScopedRefPtr<cef_resource_read_callback_t>) override {
    read = 0;
    if (failed_ || size <= 0) return false;
    // Never past the announced length: a range's entry goes on after it.
    const int64_t left = length_ - delivered_;
    // With length_ 10 and delivered_ 4, a 4096-byte buffer gets at most 6 bytes; at 10 nothing is
    // wanted and the body ends.
    const int32_t wanted = static_cast<int32_t>(std::min<int64_t>(size, std::max<int64_t>(left, 0)));
    if (wanted <= 0) return false;
    if (file_) {
      int32_t count = 0;
      // A failed read counts as zero bytes, which makes Read answer false and ends the body.
      if (!SkinFile_Read(file_, buffer, wanted, &count)) count = 0;
      read = count;
    } else if (delivered_ < static_cast<int64_t>(body_.size())) {
      read = static_cast<int>(std::min<int64_t>(wanted, static_cast<int64_t>(body_.size()) - delivered_));
      std::memcpy(buffer, body_.data() + delivered_, static_cast<size_t>(read));
    }
    delivered_ += read;
    return read > 0;
  }

  // skin::SkinHandler
  std::string GetRequestHeader(const char* name) override {
    if (!request_) return {};
    CefString n(name ? name : "");
    return ScopedCefString(request_->get_header_by_name(request_.get(), n.get())).ToUtf8();
  }

  bool SetResponse(const char* path, int status, int64_t offset, int64_t length) override {
    response_->set_status(response_.get(), status);
    offset_ = offset;
    length_ = length;
    SetHeader(response_.get(), "Server", SkinLoaderServerName());
    // The type is guessed from the path only when none is set yet, so an earlier Content-Type
    // stays. Statuses from 400 up get no guess.
    if (status >= 100 && status <= 399 && ScopedCefString(response_->get_mime_type(response_.get())).empty()) {
      const core::Mime& mime = core::Mime::Find(path ? path : "");
      CefString type(fmt::format("{}/{}", mime.type, mime.subtype));
      response_->set_mime_type(response_.get(), type.get());
    }
    // Only a 2xx counts as success: a 304 gets its status and type here, yet answers false.
    return status >= 200 && status <= 299;
  }

  void SetResponseHeader(const char* name, const std::string& value) override {
    if (String_CompareBeginningWithoutCase(name, "Content-Type")) {
      CefString type(value);
      response_->set_mime_type(response_.get(), type.get());
      return;
    }
    SetHeader(response_.get(), name, value);
  }

  // Takes over the bytes without copying and restarts the count; length_ still comes from
  // SetResponse.
  void MoveDataStore(std::vector<uint8_t>&& bytes) override {
    body_ = std::move(bytes);
    delivered_ = 0;
  }

 private:
  ScopedRefPtr<cef_request_t> request_;
  ScopedRefPtr<cef_response_t> response_;
  int64_t length_ = 0;
  int64_t offset_ = 0;     // where the body starts in the package entry
  int64_t delivered_ = 0;  // body bytes read or skipped
  void* file_ = nullptr;
  std::vector<uint8_t> body_;
  bool failed_ = false;
};

}  // namespace

std::string_view SkinLoaderServerName() {
  static const std::string name = fmt::format("{} ({})", "Vodu-Zed", "0.84");
  return name;
}

cef_resource_handler_t* SkinLoaderStart(std::string_view, cef_request_t* request) {
  if (!request) return nullptr;
  const std::string method = ScopedCefString(request->get_method(request)).ToUtf8();
  if (method != "POST" && method != "GET" && method != "HEAD") return nullptr;
  return (new CEFSkinLoader())->cef();
}

}  // namespace browser::cef
