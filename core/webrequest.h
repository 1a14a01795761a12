#pragma once
// One HTTP or HTTPS transfer on a libcurl easy handle, driven by its owner
// through a multi handle of the owner's choice. Requests are made through a
// replaceable creator so that hosts can answer some addresses in process.
//
// This build carries the transfer only: redirects are prepared for the
// owner to re-run, proxies come from libcurl's own environment handling and
// the server certificate is checked by libcurl.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <curl/curl.h>

#include "core/log.h"
#include "core/meter.h"

namespace core {

class WebRequest {
 public:
  // Receiver of a request's events; every slot has a default.
  class Observer {
   public:
    // Empty: the bytes go to the request's body; true: consumed; false aborts.
    virtual std::optional<bool> ResponseBodyFill(WebRequest* request, const uint8_t* data, int size);
    // False aborts the transfer.
    virtual bool ResponseHeaderDone(WebRequest* request, int httpStatus);
    // Once, when the request becomes done; may destroy the request.
    virtual void RequestDone(WebRequest* request);
  };

  enum RequestType : int32_t {
    kUnknown = 0,
    kGet = 1,
    kPost = 2,
    kPut = 3,
    kDelete = 4,
    kHead = 5,
    kOptions = 6,
  };

  // Web layer error codes used here.
  static constexpr int kErrorRedirectLimit = 985;
  static constexpr int kErrorNetwork = 994;

  using Creator = std::unique_ptr<WebRequest> (*)(const char* name, Observer* observer, Printable* parent);
  // The process-wide creator; by default it makes a plain request.
  static Creator& GetCreator();

  // name is a static label (not copied).
  WebRequest(const char* name, Observer* observer, Printable* parent);
  virtual ~WebRequest();
  WebRequest(const WebRequest&) = delete;
  WebRequest& operator=(const WebRequest&) = delete;

  // Configuration, set before AddToMulti.
  const char* name_;
  Observer* observer_;
  int32_t type_ = kGet;
  int timeout_ = 0;           // whole transfer, seconds; 0 or less: none
  int limit_redirects_ = 4;
  int low_speed_time_ = 30;   // seconds below 1 byte/s before the transfer aborts
  bool allow_proxy_ = true;
  bool use_share_ = true;     // no process share in this build
  MeterRW body_meter_;
  MeterRW network_meter_;     // network bytes, never counted for localhost

  // The address after fixing and macro expansion; a null url aborts.
  void SetUrl(const char* url);
  // The address the next transfer goes to.
  std::string GetUrl() const;
  // libcurl's absolute redirect target of the last transfer, or "".
  std::string GetRedirectUrl() const;
  // A size below 1 clears the body.
  void SetPostData(const uint8_t* data, int size);
  // Replaces lines of the same name (without case) only with replace.
  bool SetHeaderValue(std::string_view name, std::string_view value, bool replace);
  // The value of the first configured header of that name; "" when absent.
  std::string GetAssignedHeaderValue(const char* name) const;

  // Clears the per-transfer state; full also the done, started and
  // initialised flags and the error codes. The body is kept.
  void Reset(bool full);
  // Applies the transfer options once per run; 0 or libcurl's error.
  int Init(const char* ifModifiedSince);
  bool AddToMulti(CURLM* multi);
  bool RemoveFromMulti(CURLM* multi) const;
  static WebRequest* FromEasyHandle(CURL* easy);

  // No proxy discovery in this build: always false.
  bool ShouldWaitForProxy();
  // For a finished 301, 302, 303 or 307: prepares the request for its
  // target (GET except on 307; credentials and API keys dropped when the
  // domain changes) and answers true. Past limit_redirects_ sets 985.
  bool RedirectMaybe();
  void SetIsDone();
  bool IsDone() const { return done_; }
  bool IsOk() const;

  void GetErrorCode(int& code, int& extendedCode) const;
  bool SetErrorCode(int code, int extendedCode);
  int GetHttpCode() const;
  const std::string& GetBody() const { return body_; }

 private:
  static size_t WriteCallback(char* data, size_t size, size_t count, void* user);
  void StoreUrl(std::string url);
  void RemoveHeaders(std::string_view name);

  Printable log_;
  CURL* easy_ = nullptr;
  curl_slist* headers_ = nullptr;
  std::string url_;
  std::string post_data_;
  bool has_post_data_ = false;
  std::string body_;
  int http_status_ = 0;
  int error_code_ = 0;
  int extended_code_ = 0;
  int redirect_count_ = 0;
  bool initialized_ = false;
  bool done_ = false;
  bool started_ = false;
  bool is_localhost_ = false;
};

}  // namespace core
