#pragma once
// One HTTP, HTTPS or file transfer on one libcurl easy handle. The owner
// configures it (URL with macros and redirect rules, method, headers,
// cookies, body, byte range, output file, limits), queues it with Enqueue
// into the process pool (or drives it on a multi handle of its own) and
// hears back through a small observer. Requests are made through a
// replaceable creator, so that a host can answer some addresses in process.
//
// The server's certificate chain is judged during the TLS handshake against
// the web layer's default store, before any request byte is sent; requests
// speak http and https only (file only when the owner asked for a file URL);
// header and cookie text with line breaks is refused. A body kept in memory
// stops at 1 GiB unless a limit is set.
//
// A request belongs to the thread that drives it; only the file writer's
// error report comes from another thread.

#include <curl/curl.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/downloadfile.h"
#include "core/log.h"
#include "core/meter.h"
#include "core/webcache.h"

typedef struct x509_store_ctx_st X509_STORE_CTX;
typedef struct x509_st X509;
struct CertStoreInterface;

namespace core {

class ProxyResolution;
class WebAuthenticate;
class X509Chain;

// Timings of one transfer for the network log: the start time (encoded
// seconds) and milliseconds, -1 where a phase does not apply.
struct WebRequestTimings {
  double start_time = 0;
  double total = 0.001;
  double blocked = 0;
  double dns = -1;
  double connect = 0.001;
  double ssl = -1;
  double send = -1;
  double wait = -1;
  double receive = -1;
};

class WebRequest : public WebRequestAsyncFile::Observer {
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

  // Kept for the analytics client's names.
  static constexpr int kErrorRedirectLimit = 985;
  static constexpr int kErrorNetwork = 994;
  // The body limit of a memory body when none is set.
  static constexpr int64_t kDefaultMemoryLimit = int64_t{1} << 30;

  struct WebCookie {
    std::string name;  // compared without case
    std::string domain;
    std::string value;
  };

  using Creator = std::unique_ptr<WebRequest> (*)(const char* name, Observer* observer, Printable* parent);
  // The process-wide creator; by default it makes a plain request.
  static Creator& GetCreator();

  // name is a static label (not copied).
  WebRequest(const char* name, Observer* observer, Printable* parent);
  virtual ~WebRequest();
  WebRequest(const WebRequest&) = delete;
  WebRequest& operator=(const WebRequest&) = delete;

  void OnFileError(int code, int extendedCode) override;
  void OnFileWritten() override;
  virtual bool Enqueue();
  virtual void Dequeue();

  // Configuration, set before the request runs.
  const char* name_;
  Observer* observer_;
  int32_t type_ = kGet;
  int timeout_ = 0;            // whole transfer, seconds; 0 or less: none
  int64_t limit_body_size_ = 0;  // 0 or less: kDefaultMemoryLimit for memory bodies
  int limit_redirects_ = 4;
  int low_speed_time_ = 30;    // seconds below 1 byte/s before the transfer aborts
  bool allow_proxy_ = true;
  bool allow_compression_ = true;
  bool report_error_ = true;
  bool logging_ = false;       // always print the request headers
  bool use_share_ = true;      // cookies, sessions, connections and DNS of the process
  WebCacheStore* cache_store_ = nullptr;
  MeterRW body_meter_;
  MeterRW network_meter_;      // network bytes, never counted for localhost

  // The address after fixing, macros and the redirect rules; null aborts.
  void SetUrl(const char* url);
  std::string GetUrl() const;
  // libcurl's absolute redirect target of the last transfer, or "".
  std::string GetRedirectUrl() const;
  // False when a line of that name exists and replace is not set, and for a
  // name or value holding CR, LF or NUL.
  bool SetHeaderValue(std::string_view name, std::string_view value, bool replace);
  std::string GetAssignedHeaderValue(const char* name) const;
  // An empty value removes the cookie; names and values with line breaks
  // are refused.
  void CookieSet(const char* name, const char* value, const char* domain);
  std::string CookieGetOutput() const;
  // A size below 1 clears the body.
  void SetPostData(const uint8_t* data, int size);
  void AppendPostData(const uint8_t* data, int size);
  void SetByteRange(int64_t start, int64_t end);
  std::pair<int64_t, int64_t> GetByteRange() const { return {range_start_, range_end_}; }
  // A folder (ending in '/') takes the server's or the URL's file name;
  // null returns the body to memory.
  void SetOutputFileName(const char* path);
  const std::string& GetOutputFileName() const { return output_file_; }
  void SetAllowResume(bool allow);
  bool GetAllowResume() const;
  void SetSkipTimestamp(bool skip);
  void SetUserAgent(const char* agent) const;

  // Clears the per-transfer state; full also the done and initialised flags,
  // the error codes and the proxy state.
  void Reset(bool full);
  // Applies the options once per run; 0 or libcurl's error for the URL.
  int Init(const char* ifModifiedSince);
  bool AddToMulti(CURLM* multi);
  bool RemoveFromMulti(CURLM* multi) const;
  static WebRequest* FromEasyHandle(CURL* easy);
  void SetIsDone();
  bool IsDone() const { return done_; }
  bool IsOk() const;
  // Continues a transfer paused for the disk once the writer caught up.
  bool MaybeResume();
  // The pool's count of sending transfers, which share the upload limit.
  static void SetSiblingCount(int sending, int receiving, double now);

  // Redirects: true when the request now points at its redirect target and
  // must run again. Only http and https targets are followed, never from
  // https down to http; credentials and empty-domain cookies stay behind
  // when the scheme, host or port changes.
  bool RedirectMaybe();
  // Credentials: the server's (401) or proxy's (407) authentication object
  // that must obtain them, or null.
  WebAuthenticate* AuthenticateMaybe();
  // Proxies: true while discovery for the URL still runs; otherwise the
  // chosen proxy is applied.
  bool ShouldWaitForProxy();
  // After a network failure: true when the request switched to the next
  // proxy of its list (or to direct) and must run again.
  bool ProxyMaybeNext();
  // Hands credentials to libcurl for the last 401 or 407; false for any
  // other status.
  bool SetCredentials(const char* user, const char* password);
  std::pair<WebAuthenticate*, WebAuthenticate*> GetAuthenticate() const {
    return {server_auth_.get(), proxy_auth_.get()};
  }
  // The proxy in use (empty: direct or libcurl's own choice).
  const std::string& GetCurrentProxy() const { return current_proxy_; }
  // The response cache: {served, waiting}.
  std::pair<bool, bool> LoadFromCache();
  // Replays a cached response through the header and write paths.
  bool ReadFromCache(WebCacheItem* item);
  // Commits the response to (or invalidates) the pending cache item.
  void CacheResponse();

  // Answering in process: Begin clears what an attempt leaves behind
  // (status, headers, body, counts), as a network attempt starts; the status
  // and the body length are the answer's; RaiseHeaderDone gives the
  // observer's answer (false: abort).
  void BeginInProcessAnswer();
  void SetResponseStatus(int code, int64_t contentLength);
  void AddResponseHeader(const std::string& name, const std::string& value);
  bool RaiseHeaderDone();
  bool PushBody(const uint8_t* data, int size);
  bool SetErrorCode(int code, int extendedCode);

  // Results.
  int GetHttpCode() const;
  int GetConnectCode() const;
  int GetHttpVersion() const;
  int GetType() const;
  void GetErrorCode(int& code, int& extendedCode) const;
  bool HasResponseHeader(const char* name) const;
  std::optional<std::string> GetResponseHeader(std::string_view name) const;
  // A header of the request as it was sent.
  std::string GetHeaderValue(const char* name) const;
  std::string GetContentType() const;
  int64_t GetFileTime() const;
  std::string GetPrimaryIP() const;
  int GetPrimaryPort() const;
  // Connection serial × 65536 + local port, for network transfers.
  std::optional<int64_t> GetConnId() const;
  // The body, or null whenever the request has a file writer.
  const std::string* GetStream() const { return file_ ? nullptr : &body_; }
  const std::string& GetBody() const { return body_; }
  bool IsWritingFile() const { return file_ && file_->IsPendingWrite(); }
  std::optional<int64_t> GetFilePosition() const;
  std::string GetBodyPrintable(int maxChars) const;
  WebRequestTimings GetTimings() const;
  static bool CLog(void* request, const char* format, ...) __attribute__((format(printf, 2, 3)));

  // For the network log and the pool.
  const char* GetName() const { return name_; }
  const std::string& GetStatusLine() const { return status_line_; }
  std::shared_ptr<const std::string> GetRequestHeaders() const { return request_headers_; }
  std::shared_ptr<const std::string> GetResponseHeaders() const { return response_headers_; }
  std::shared_ptr<const std::vector<uint8_t>> GetPostData() const { return post_data_; }
  const std::optional<WebCacheHit>& GetCacheHit() const { return cache_hit_; }
  int64_t GetContentLength() const { return content_length_; }
  int64_t GetBytesReceived() const { return bytes_received_; }
  // Body bytes as they came over the network (before any decoding).
  int64_t GetTransferredSize() const;
  bool IsServedFromCache() const { return served_from_cache_; }
  bool IsFileUrl() const { return is_file_url_; }
  Printable& GetLog() { return log_; }
  // Prints the request or response header block with secrets masked.
  void PrintHeaders(bool request) const;

 private:
  friend class WebPool;
  friend struct WebRequestShareAccess;

  // Transfer callbacks.
  static size_t CurlHeaderCallback(char* data, size_t size, size_t count, void* user);
  static size_t CurlWriteCallback(char* data, size_t size, size_t count, void* user);
  static size_t CurlWriteFileCallback(char* data, size_t size, size_t count, void* user);
  static size_t CurlReadCallback(char* buffer, size_t size, size_t count, void* user);
  static int CurlProgressCallback(void* user, curl_off_t dltotal, curl_off_t dlnow, curl_off_t ultotal,
                                  curl_off_t ulnow);
  static int CurlDebugCallback(CURL* easy, curl_infotype type, char* data, size_t size, void* user);
  static int CurlResolverStartCallback(void* resolver, void* reserved, void* user);
  static CURLcode CurlSslContextCallback(CURL* easy, void* context, void* user);
  static int VerifyHandshakeCallback(X509_STORE_CTX* context, void* user);

  bool ProcessHeader(std::string_view data);
  bool ProcessHeaderLine(std::string_view line);
  bool HeaderFile(std::string_view line);
  bool CurlHeaderDone();
  size_t CurlWrite(const uint8_t* data, size_t length);
  size_t CurlWriteFile(const uint8_t* data, size_t length);
  size_t LimitBody(size_t length);
  int CurlProgress(curl_off_t dltotal, curl_off_t dlnow, curl_off_t ultotal, curl_off_t ulnow);
  void CurlInfo(curl_infotype type, std::string_view text);
  // The server's chain check, inside the handshake (core/webshare.cpp).
  struct ServerChain;
  bool VerifyHandshake(X509_STORE_CTX* context);
  void* AddServerCertificate(X509Chain& chain, X509* certificate) const;
  bool VerifyServerChain(X509Chain& chain, const ServerChain& sent, bool system, int reason) const;
  bool VerifyPinnedChain(const ServerChain& sent, CertStoreInterface* store, int* reason) const;
  static int CurlSeekCallback(void* user, curl_off_t offset, int origin);
  bool ResolveFileName();
  bool IsStatusOk() const;
  int StatusNow() const;
  long UploadLimit() const;
  void XCacheTrack() const;
  void FindConnection();
  void StoreUrl(std::string url);
  void ClearProxyState();
  void ClearResponse();
  bool GetProxy(const char** proxy, bool next, bool* pending);
  void SetCurlProxy(const char* proxy);
  // Cache steps of the pool and the header path.
  void CacheAbandon();
  void CacheDrop();
  void CacheClearConditional();
  void CacheSetValidators(const WebCacheItem& item);
  void CacheRecordHit(const WebCacheItem& item);
  bool SendsGet() const;
  void RemoveHeaderLines(bool (*match)(std::string_view line, std::string_view name), std::string_view name);
  static bool ExpandKey(void* context, const char* key, const char* args, std::ostream& out);
  void LogChunk(std::string_view data, int64_t offset, bool asText, bool post) const;

  struct SlistFree {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
  };

  Printable log_;
  CURL* easy_ = nullptr;
  curl_slist* headers_ = nullptr;
  std::unique_ptr<curl_slist, SlistFree> resolve_list_;  // libcurl reads it when a transfer starts
  std::string url_;
  std::vector<WebCookie> cookies_;
  std::shared_ptr<std::vector<uint8_t>> post_data_;
  int64_t range_start_ = 0;
  int64_t range_end_ = 0;
  std::string output_file_;
  std::unique_ptr<WebRequestAsyncFile> file_;
  bool allow_resume_ = false;

  // Per transfer.
  std::string status_line_;
  std::string header_text_;
  std::shared_ptr<const std::string> response_headers_;
  std::shared_ptr<const std::string> request_headers_;
  std::string body_;
  int http_status_ = 0;
  std::atomic<int> error_code_{0};
  std::atomic<int> extended_code_{0};
  int64_t content_length_ = -1;
  int64_t bytes_received_ = 0;
  int64_t file_body_counted_ = 0;
  int redirect_count_ = 0;
  double queued_at_ = 0;
  double start_time_ = 0;
  double queue_time_ = 0;
  size_t read_position_ = 0;
  std::atomic<bool> paused_{false};
  int pending_write_limit_ = 16;
  double drain_time_ = 0;
  int64_t connection_serial_ = 0;
  bool initialized_ = false;
  bool done_ = false;
  bool served_from_cache_ = false;
  bool body_is_text_ = false;
  bool certificate_verified_ = false;
  bool is_localhost_ = false;
  bool is_file_url_ = false;
  bool range_satisfied_ = false;  // a resume of a file that is already whole
  std::atomic<bool> pooled_{false};
  std::optional<WebCacheHit> cache_hit_;
  std::shared_ptr<WebCacheItem> cache_item_;        // waited on
  std::shared_ptr<WebCacheItem> cache_pending_;     // filled by this response
  std::shared_ptr<WebCacheItem> cache_revalidate_;  // replayed on a 304
  bool cache_if_none_match_ = false;
  bool replaying_ = false;
  bool body_consumed_ = false;
  bool connect_block_ = false;  // the next response block answers a CONNECT

  // Proxies and credentials.
  std::string proxy_list_;
  int proxy_index_ = -1;
  std::string current_proxy_;
  std::string applied_proxy_;
  std::shared_ptr<ProxyResolution> proxy_resolution_;
  std::unique_ptr<WebAuthenticate> server_auth_;
  std::unique_ptr<WebAuthenticate> proxy_auth_;
};

namespace internal {

// Test seam: "host:port:address" entries every request resolves with (as
// libcurl's CURLOPT_RESOLVE); an empty list restores normal resolution.
void WebRequest_SetResolve(const std::vector<std::string>& entries);

}  // namespace internal

}  // namespace core
