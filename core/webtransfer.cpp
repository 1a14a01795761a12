// What a web request does inside libcurl's callbacks: header lines and the
// synthetic answer of file:// URLs, the checks once a header block is
// complete, body bytes to the observer, memory or the file writer under the
// body limit, uploads, flow control against the disk, metering, logging and
// the network log's timings.

#include <algorithm>
#include <atomic>
#include <charconv>

#include "core/log.h"
#include "core/mime.h"
#include "core/path.h"
#include "core/str.h"
#include "core/time.h"
#include "core/url.h"
#include "core/webget.h"
#include "core/webheader.h"
#include "core/webrequest.h"
#include "core/xcachetracker.h"

namespace core {

namespace {

// Number of transfers that share the upload bandwidth, kept by SetSiblingCount and used as the
// divisor in UploadLimit. It starts at 1 so that a lone transfer gets the whole limit.
std::atomic<int> g_sending_sibling_count{1};
// A lower sibling count is not accepted before this time has passed.
std::atomic<double> g_sibling_count_expire{0};

// The size test comes first because compare reads prefix.size() characters from text and would run
// past the end of a shorter one.
bool StartsWithoutCase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && CharCaseTraits<char>::compare(text.data(), prefix.data(), prefix.size()) == 0;
}

// Reads the leading number and ignores what follows it, so "12abc" gives 12 and "-5" gives -5.
// Text without a leading number, or a number beyond 64 bits, gives nullopt. ContentLength below is
// the strict counterpart.
std::optional<int64_t> Decimal(std::string_view text) {
  text = StringTrim(text);
  int64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end == text.data()) return std::nullopt;
  return value;
}

// A Content-Length value: digits only, within 63 bits.
std::optional<int64_t> ContentLength(std::string_view text) {
  // The trim allows for the blank after the colon. The digit test is needed because from_chars
  // accepts a minus sign and stops quietly at the first odd character: "-5", "12a" and "12, 12"
  // are all refused here. A run of digits too large for int64_t passes that test and fails in
  // from_chars instead.
  text = StringTrim(text);
  if (text.empty() || text.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  int64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace


// Callbacks.

size_t WebRequest::CurlHeaderCallback(char* data, size_t size, size_t count, void* user) {
  auto* self = static_cast<WebRequest*>(user);
  const size_t length = size * count;
  // libcurl takes a count other than the one it passed as an error and ends the transfer, so a
  // false from ProcessHeader stops the request here.
  return self->ProcessHeader(std::string_view(data, length)) ? length : 0;
}

// The count CurlWrite returns goes straight back to libcurl. Anything less than size * count
// aborts the transfer, which is how the body limit and a refusing observer take effect.
size_t WebRequest::CurlWriteCallback(char* data, size_t size, size_t count, void* user) {
  return static_cast<WebRequest*>(user)->CurlWrite(reinterpret_cast<const uint8_t*>(data), size * count);
}

size_t WebRequest::CurlWriteFileCallback(char* data, size_t size, size_t count, void* user) {
  return static_cast<WebRequest*>(user)->CurlWriteFile(reinterpret_cast<const uint8_t*>(data), size * count);
}

size_t WebRequest::CurlReadCallback(char* buffer, size_t size, size_t count, void* user) {
  auto* self = static_cast<WebRequest*>(user);
  // A return of 0 tells libcurl that the upload has ended.
  if (!self->post_data_) return 0;
  // Clamping the position to the size keeps the unsigned subtraction from wrapping round. With
  // 1000 bytes to post and 900 already read, a buffer of 400 receives the last 100 and the next
  // call returns 0.
  const size_t left = self->post_data_->size() - std::min(self->read_position_, self->post_data_->size());
  const size_t n = std::min(left, size * count);
  std::copy_n(self->post_data_->data() + self->read_position_, n, buffer);
  self->read_position_ += n;
  return n;
}

// libcurl calls this to send the body again, for example after a redirect or an authentication
// round. Only absolute offsets within the data are accepted. The end itself is valid and makes the
// next read return 0.
int WebRequest::CurlSeekCallback(void* user, curl_off_t offset, int origin) {
  auto* self = static_cast<WebRequest*>(user);
  const curl_off_t size = self->post_data_ ? static_cast<curl_off_t>(self->post_data_->size()) : 0;
  if (origin != SEEK_SET || offset < 0 || offset > size) return CURL_SEEKFUNC_CANTSEEK;
  self->read_position_ = static_cast<size_t>(offset);
  return CURL_SEEKFUNC_OK;
}

int WebRequest::CurlProgressCallback(void* user, curl_off_t dltotal, curl_off_t dlnow, curl_off_t ultotal,
                                     curl_off_t ulnow) {
  return static_cast<WebRequest*>(user)->CurlProgress(dltotal, dlnow, ultotal, ulnow);
}

int WebRequest::CurlDebugCallback(CURL*, curl_infotype type, char* data, size_t size, void* user) {
  static_cast<WebRequest*>(user)->CurlInfo(type, std::string_view(data, size));
  return 0;
}

// The queue time and the meter resets live in AddToMulti: libcurl calls
// this only when the name is not in its DNS cache.
int WebRequest::CurlResolverStartCallback(void*, void*, void* user) {
  auto* self = static_cast<WebRequest*>(user);
  char* effective = nullptr;
  // A non-zero return makes libcurl fail the transfer before it resolves the name.
  if (curl_easy_getinfo(self->easy_, CURLINFO_EFFECTIVE_URL, &effective) != CURLE_OK || !effective) return 1;
  return 0;
}

// Header lines.

int WebRequest::StatusNow() const {
  if (http_status_ != 0) return http_status_;
  long code = 0;
  if (easy_ && curl_easy_getinfo(easy_, CURLINFO_RESPONSE_CODE, &code) == CURLE_OK) return static_cast<int>(code);
  return 0;
}

bool WebRequest::IsStatusOk() const {
  const int status = StatusNow();
  return status >= 200 && status <= 299;
}

// libcurl may hand several lines in one call (file:// ends its block that
// way): each is taken on its own.
bool WebRequest::ProcessHeader(std::string_view data) {
  while (!data.empty()) {
    size_t end = data.find('\n');
    // The newline stays with its line, because ProcessHeaderLine recognises the end of a block by
    // a line that is nothing but a line break. A last piece without a newline is passed on as it
    // is.
    end = end == std::string_view::npos ? data.size() : end + 1;
    if (!ProcessHeaderLine(data.substr(0, end))) return false;
    data.remove_prefix(end);
  }
  return true;
}

// Collects one header block in header_text_ and acts on it when the blank line arrives. An empty
// header_text_ marks the start of a block, so each way of finishing one has to clear it. A false
// return aborts the transfer.
bool WebRequest::ProcessHeaderLine(std::string_view line) {
  if (header_text_.empty()) {
    if (!is_file_url_) {
      if (line.starts_with("HTTP/")) {
        status_line_ = std::string(line.substr(0, line.find_first_of("\r\n")));
      } else {
        // The first line is not a status line, so one is made up from the protocol version alone,
        // without a code.
        switch (GetHttpVersion()) {
          case CURL_HTTP_VERSION_1_0: status_line_ = "HTTP/1.0"; break;
          case CURL_HTTP_VERSION_1_1: status_line_ = "HTTP/1.1"; break;
          case CURL_HTTP_VERSION_2_0: status_line_ = "HTTP/2"; break;
          case CURL_HTTP_VERSION_3: status_line_ = "HTTP/3"; break;
          default: break;
        }
      }
      body_.clear();
    } else {
      if (file_ && !ResolveFileName()) return false;
      // HeaderFile starts the block itself and puts this line, or its replacement for a range,
      // into header_text_. Returning its result directly keeps the line from being appended a
      // second time; the lines that follow are appended as usual.
      if (StartsWithoutCase(line, "Content-Length:")) return HeaderFile(line);
      body_.clear();
    }
  } else if (!body_.empty()) {
    return true;  // trailers
  }
  header_text_ += line;
  if (line != "\r\n" && line != "\n") return true;
  // The code stays 0 when the status line yields none, which is neither an interim answer nor an
  // opened tunnel.
  int code = 0;
  WebGet_HeaderGetHTTPCode(status_line_, code);
  if (code >= 100 && code <= 199) {
    // An interim answer ("100 Continue"): the real response follows.
    header_text_.clear();
    status_line_.clear();
    return true;
  }
  // CurlInfo sets this flag when it sees the CONNECT request go out. It is cleared once the
  // proxy's final answer is in, so the next block is handled as the real response.
  if (connect_block_) {
    // The proxy's answer to CONNECT is not the response: a tunnel that opened
    // leaves no trace; a refusal keeps its block for Proxy-Authenticate.
    connect_block_ = false;
    if (code < 200 || code > 299) {
      response_headers_ = std::make_shared<const std::string>(std::move(header_text_));
      if (code == 407 && cache_pending_) cache_pending_->Invalidate();
    }
    header_text_.clear();
    status_line_.clear();
    return true;
  }
  response_headers_ = std::make_shared<const std::string>(std::move(header_text_));
  // A moved-from string has no guaranteed content, and the next line relies on header_text_ being
  // empty to recognise a new block.
  header_text_.clear();
  return CurlHeaderDone();
}

bool WebRequest::HeaderFile(std::string_view line) {
  http_status_ = 200;
  const char* pathStart = nullptr;
  std::string path;
  if (URL_ParsePathPtr(url_.c_str(), &pathStart) && pathStart)
    path = Path_FixSlash(URL_DecodeString(URL_ParsePath(url_.c_str(), false)), false);
  // An empty path or a lone slash names no file.
  if (path.size() <= 1) {
    log_.LogError("Invalid file URL ({})", url_);
    return false;
  }
  const std::string_view value = webget::HeaderGet(line).second;
  // An unreadable size counts as 0, so a range that starts beyond the first byte then ends in 416.
  const int64_t length = Decimal(value).value_or(0);
  const bool ranged = range_start_ > 0 || range_end_ > 0;
  if (ranged) http_status_ = length < range_start_ ? 416 : 206;
  status_line_ = fmt::format("HTTP/1.1 {} {}", http_status_, WebGet_TranslateHTTPCode(http_status_));
  const Mime& mime = Mime::Find(path);
  header_text_ = status_line_ + "\r\nServer: FileSystem\r\nConnection: Close\r\nContent-Type: " + mime.type + "/" +
                 mime.subtype + "\r\n";
  if (http_status_ == 206) {
    // An end below 1 means "to the end of the file", and an end past the file is cut to its last
    // byte. For a file of 1000 bytes, a start of 200 without an end gives last 999 and size 800;
    // 200 to 499 gives last 499 and size 300; 200 to 5000 gives 999 and 800 again.
    const int64_t last = (range_end_ < 1 || range_end_ > length - 1) ? length - 1 : range_end_;
    const int64_t size =
        range_end_ < 1 ? length - range_start_ : std::min(length - 1, range_end_) - range_start_ + 1;
    header_text_ += fmt::format("Content-Range: bytes {}-{}/{}\r\nContent-Length: {}\r\n", range_start_, last,
                                length, size);
  } else {
    // Without a satisfied range, libcurl's own line with the full size is kept. The 206 case
    // replaces it, since the length has to be that of the part.
    header_text_ += std::string(line.substr(0, line.find_first_of("\r\n"))) + "\r\n";
  }
  return true;
}

// Runs once per complete response block, before its body. The order matters: the cache is settled
// first because it can exchange the headers, then the length, then the 416 correction, so that the
// observer, the range checks and the file writer all work from the corrected status. A false
// return ends the transfer.
bool WebRequest::CurlHeaderDone() {
  PrintHeaders(false);
  int status = StatusNow();
  // The block stays alive here even when a replay puts another in its place.
  std::shared_ptr<const std::string> block = response_headers_;

  if (status != 0 && cache_pending_ && !replaying_) {
    if (status == 407) {
      cache_pending_->Invalidate();
    } else if (status == 304) {
      // The revalidated entry is still good: replay it, freshened.
      std::shared_ptr<WebCacheItem> item = std::move(cache_revalidate_);
      // A 304 brings no new content to store, so the pending entry is dropped before the old one
      // is replayed.
      cache_pending_.reset();
      served_from_cache_ = item && ReadFromCache(item.get());
      if (!served_from_cache_) return true;
      item->Freshen();
      block = response_headers_;
    } else {
      cache_pending_->Discard();
      cache_pending_->WriteHeaders(*block);
    }
  } else if (status == 0 && !current_proxy_.empty()) {
    // The response has no status of its own; with a proxy in use, the code of its answer to
    // CONNECT is used for the checks below.
    status = GetConnectCode();
  }
  const std::string& headers = *block;

  if (!served_from_cache_) {
    curl_off_t length = -1;
    // During a replay libcurl is not asked, and the length comes from the replayed headers.
    if (replaying_ || curl_easy_getinfo(easy_, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) != CURLE_OK) length = -1;
    content_length_ = length;
    if (content_length_ == -1) {
      const std::optional<std::string_view> value = webget::HeaderGetValue(headers, "Content-Length");
      // Here -1 stands for "no length given", which is allowed, and -2 for "given but unreadable".
      // "Content-Length: 12a" gives -2 and fails the transfer; a missing header gives -1 and the
      // transfer goes on.
      content_length_ = value ? ContentLength(*value).value_or(-2) : -1;
      if (content_length_ == -2) {
        // A length given but not readable: where the body ends cannot be
        // told, and a cut-off body would pass as complete.
        content_length_ = -1;
        log_.LogError("Invalid Content-Length ({})", *value);
        SetErrorCode(web_error::kNetwork, CURLE_WEIRD_SERVER_REPLY);
        return false;
      }
    }
  }
  if (!served_from_cache_ && !replaying_ && !is_file_url_ && !is_localhost_) XCacheTrack();
  if (!replaying_) FindConnection();

  // A resume of a file that is already whole: the server says there is
  // nothing from that offset on. That is a complete, empty answer.
  if (status == 416 && range_start_ > 0 && range_end_ == 0) {
    int64_t start = 0, end = 0, total = 0;
    const std::optional<std::string_view> range = webget::HeaderGetValue(headers, "Content-Range");
    // With 1000 bytes already on disk the request starts at 1000, and only a total of exactly 1000
    // proves the file whole. A total of 900 leaves the 416 in place, and the range check further
    // down refuses it.
    if (range && WebGet_HeaderValueDecodeContentRange(*range, start, end, total) && end == -1 &&
        total == range_start_) {
      log_.LogInfo("Range already complete [{}]", total);
      range_satisfied_ = true;
      // Both copies are changed: the local one for the checks below, the member because StatusNow
      // reads it first and the body callbacks ask there. CurlWrite and CurlWriteFile then drop the
      // body of the 416 answer.
      http_status_ = status = 206;
      content_length_ = 0;
    }
  }

  if (observer_ && !observer_->ResponseHeaderDone(this, status)) return false;

  if ((range_start_ != 0 || range_end_ != 0) && !range_satisfied_) {
    if (status == 200) {
      // Only a range from the first byte can be answered by the whole body.
      if (range_start_ != 0 || range_end_ - range_start_ + 1 != content_length_) {
        error_code_ = web_error::kRangeNotSupported;
        return false;
      }
    } else if (status == 206) {
      int64_t start = 0, end = -1;
      // The start has to match exactly, since the bytes are stored from there on. The end is
      // compared only when one was requested; a range_end_ of 0 leaves it open.
      if (!WebGet_HeaderDecodeContentRange(headers, start, end) || start != range_start_ ||
          (range_end_ != 0 && range_end_ != end)) {
        error_code_ = web_error::kBadByteRange;
        return false;
      }
    } else if (status == 416) {
      error_code_ = web_error::kBadByteRange;
      return false;
    }
  }

  // A 206 shows that ranges work, but an Accept-Ranges header has the last word: "bytes" says yes
  // even on a 200, and "none" says no even on a 206.
  bool rangeSupported = status == 206;
  if (const std::optional<std::string_view> accept = webget::HeaderGetValue(headers, "Accept-Ranges"))
    rangeSupported = accept->size() >= 5 && StartsWithoutCase(*accept, "bytes");

  if (file_ && (status == 200 || status == 206)) {
    file_->range_supported_ = rangeSupported || range_satisfied_;
    file_->InspectHeaders(headers);
    if (!ResolveFileName()) return false;
    // With an announced length of 0 there are no body bytes for CurlWriteFile to push, so the
    // writer gets one empty push here.
    if (content_length_ == 0 && !file_->Push({})) return false;
  }
  return true;
}

void WebRequest::XCacheTrack() const {
  char* effective = nullptr;
  // The effective URL names the host that actually answered, which after redirects can differ from
  // the one in url_.
  if (curl_easy_getinfo(easy_, CURLINFO_EFFECTIVE_URL, &effective) != CURLE_OK || !effective) return;
  const std::string host(URL_ParseHost(effective, false));
  XCacheTracker::Get().ReadHeaders(host.c_str(), *response_headers_);
}

// Body bytes.

size_t WebRequest::LimitBody(size_t length) {
  // A room of -1 means no limit, which applies only to a file transfer without a configured limit.
  // Bodies kept in memory fall back to kDefaultMemoryLimit.
  int64_t room = -1;
  if (limit_body_size_ >= 1)
    room = limit_body_size_ - (file_ ? file_body_counted_ : static_cast<int64_t>(body_.size()));
  else if (!file_)
    room = kDefaultMemoryLimit - static_cast<int64_t>(body_.size());
  // With a limit of 1000 and 900 bytes counted, a chunk of 300 is cut to 100. The callers store
  // those and return 100 instead of 300, which makes libcurl stop, while error_code_ already holds
  // the real reason.
  if (room >= 0 && static_cast<int64_t>(length) > room) {
    error_code_.exchange(web_error::kSizeLimit);
    length = static_cast<size_t>(std::max<int64_t>(room, 0));
  }
  if (file_) file_body_counted_ += static_cast<int64_t>(length);
  return length;
}

size_t WebRequest::CurlWrite(const uint8_t* data, size_t length) {
  // The full length is reported as taken, because a smaller count would fail a transfer that is
  // already complete.
  if (range_satisfied_) return length;
  length = LimitBody(length);
  bytes_received_ += static_cast<int64_t>(length);
  if (IsStatusOk() && observer_) {
    // No value means that the observer does not want the bytes, and they go to memory below. True
    // means it took them, and false stops the transfer.
    const std::optional<bool> taken = observer_->ResponseBodyFill(this, data, static_cast<int>(length));
    if (taken) {
      body_consumed_ = true;
      return *taken ? length : 0;
    }
  }
  body_.append(reinterpret_cast<const char*>(data), length);
  body_meter_.ReportWrite(static_cast<int>(length));
  return length;
}

size_t WebRequest::CurlWriteFile(const uint8_t* data, size_t length) {
  if (range_satisfied_) return length;
  length = LimitBody(length);
  if (!IsStatusOk()) {
    // Error bodies stay in memory, readable; counted against the limit once.
    bytes_received_ += static_cast<int64_t>(length);
    body_.append(reinterpret_cast<const char*>(data), length);
    body_meter_.ReportWrite(static_cast<int>(length));
    return length;
  }
  // Bytes are counted only after the writer has accepted them, so a failed push does not raise
  // bytes_received_.
  if (!file_->Push(std::span<const uint8_t>(data, length))) return 0;
  bytes_received_ += static_cast<int64_t>(length);
  return length;
}

// Progress, uploads and flow control.

long WebRequest::UploadLimit() const {
  // libcurl reads a send speed of 0 as unlimited, so a negative setting is raised to 0. A limit of
  // 100000 with four transfers sending gives each 25000.
  const int limit = std::max(network_meter_.GetLimitBandwidth().second, 0);
  return limit / std::max(g_sending_sibling_count.load(), 1);
}

int WebRequest::CurlProgress(curl_off_t, curl_off_t dlnow, curl_off_t, curl_off_t ulnow) {
  if (is_file_url_) return 0;
  // The limit is set again on each call because the sibling count and the configured bandwidth can
  // change while the transfer runs.
  if (!is_localhost_ && (dlnow > 0 || ulnow > 0))
    curl_easy_setopt(easy_, CURLOPT_MAX_SEND_SPEED_LARGE, static_cast<curl_off_t>(UploadLimit()));
  if (file_) {
    const int pending = file_->GetPendingWrites();
    // Stops receiving when the disk falls behind; sending is not paused. With a limit of 40, 41
    // pending writes pause, 39 resume, and exactly 40 changes nothing.
    if (dlnow >= 1 && pending > pending_write_limit_ && !paused_) {
      curl_easy_pause(easy_, CURLPAUSE_RECV);
      paused_ = true;
    } else if (pending < pending_write_limit_ && paused_) {
      // The flag is cleared before the call because libcurl may deliver held-back data from inside
      // curl_easy_pause, and the callbacks must not find the transfer still marked as paused.
      paused_ = false;
      curl_easy_pause(easy_, CURLPAUSE_CONT);
    }
  }
  return 0;
}

// Returns false only while the transfer has to stay paused. True covers a transfer that was
// resumed here as well as one that was not paused or has no file writer.
bool WebRequest::MaybeResume() {
  if (!file_ || !paused_) return true;
  const int pending = file_->GetPendingWrites();
  if (pending >= pending_write_limit_) return false;
  // An empty queue means the disk caught up before the network was let go again, so the limit is
  // too tight. The first such case only starts the clock; once that time has passed, each one adds
  // 8. A limit of 40 becomes 48, and since the base is capped at 120 the result never exceeds 128.
  if (pending == 0) {
    const double now = Time_GetCurrent();
    if (drain_time_ == 0)
      drain_time_ = now + 1;
    else if (now > drain_time_)
      pending_write_limit_ = std::min(pending_write_limit_, 120) + 8;
  }
  paused_ = false;
  curl_easy_pause(easy_, CURLPAUSE_CONT);
  return true;
}

// More senders take effect at once, so that together they don't exceed the bandwidth. Fewer are
// followed one step at a time: going from 4 to 1, the count first becomes 3. Values below 1 are
// treated as 1.
void WebRequest::SetSiblingCount(int sending, int, double now) {
  const int s = std::max(sending, 1);
  const int current = g_sending_sibling_count.load();
  if (s > current)
    g_sending_sibling_count = s;
  else if (s < current && now > g_sibling_count_expire.load())
    g_sending_sibling_count = current - 1;
  g_sibling_count_expire = now + 1;
}

// The debug channel.

void WebRequest::CurlInfo(curl_infotype type, std::string_view text) {
  switch (type) {
    case CURLINFO_TEXT: {
      // libcurl prints HTTP/2 request headers here with their values,
      // credentials included; the request block comes from HEADER_OUT.
      if (text.starts_with("h2h3 [") || text.starts_with("h2 [")) return;
      // TLS prints a line per record: skip the formatting unless it is kept.
      if (!Log().IsEnabled() || Log().GetLevel() < log_level::kDebug) return;
      const std::string_view line = StringTrim(text);
      if (!line.empty()) log_.LogDebug("{}", line);
      return;
    }
    case CURLINFO_HEADER_IN:
      if (!is_localhost_) network_meter_.ReportRead(static_cast<int>(text.size()));
      return;
    case CURLINFO_HEADER_OUT:
      if (!is_localhost_) network_meter_.ReportWrite(static_cast<int>(text.size()));
      // A tunnel through a proxy: its request carries the proxy's
      // credentials and is not the request of this transfer.
      if (text.starts_with("CONNECT ")) {
        connect_block_ = true;
        return;
      }
      // The first request block is kept; a later one in the same transfer, such as after a
      // redirect, does not replace it.
      if (request_headers_->empty()) request_headers_ = std::make_shared<const std::string>(text);
      PrintHeaders(true);
      return;
    case CURLINFO_DATA_IN: {
      if (!is_localhost_) network_meter_.ReportRead(static_cast<int>(text.size()));
      const int verbose = log_.GetVerboseLevel();
      // The status is looked up only from level 9 on, so below that a failed answer does not cause
      // its body to be logged.
      const int status = verbose >= 9 ? StatusNow() : 0;
      const bool failed = status != 0 && (status < 200 || status > 299);
      bool show = false;
      // The first chunk decides whether the body is logged as text, and body_is_text_ carries that
      // to the later ones. An encoded body counts as binary whatever its Content-Type. The first
      // chunk is shown from level 10 and the rest from level 11, but a failed answer is shown in
      // full from level 9.
      if (bytes_received_ == 0) {
        show = verbose >= 10 || failed;
        const bool encoded = webget::HeaderGetValue(*response_headers_, "Content-Encoding").has_value();
        const std::optional<std::string_view> contentType = webget::HeaderGetValue(*response_headers_, "Content-Type");
        body_is_text_ = !encoded && contentType && Mime::ContainsText(*contentType);
      } else {
        show = verbose >= 11 || failed;
      }
      if (show) LogChunk(text, bytes_received_, body_is_text_, false);
      return;
    }
    case CURLINFO_DATA_OUT: {
      if (!is_localhost_) network_meter_.ReportWrite(static_cast<int>(text.size()));
      if (log_.GetVerboseLevel() < 8) return;
      const bool encoded = webget::HeaderGetValue(*request_headers_, "Content-Encoding").has_value();
      // A request without a Content-Type is treated as a form, the type libcurl itself gives a
      // plain POST.
      const std::string contentType = std::string(
          webget::HeaderGetValue(*request_headers_, "Content-Type").value_or("application/x-www-form-urlencoded"));
      LogChunk(text, 0, !encoded && Mime::ContainsText(contentType), true);
      return;
    }
    default:
      return;
  }
}

void WebRequest::LogChunk(std::string_view data, int64_t offset, bool asText, bool post) const {
  // For an upload the size shown is that of the whole post data, not of this chunk.
  if (post)
    log_.LogInfo("---- POST Data Size ({}) ----", post_data_ ? post_data_->size() : 0);
  else
    log_.LogInfo("---- Response Body Chunk Size ({}) ----", data.size());
  if (asText) {
    log_.LogInfo("{}", data);
    if (post)
      log_.LogInfo("---- POST Data End ----");
    else
      log_.LogInfo("---- Response Body Chunk End ----");
  } else {
    Log_PrintBinaryInt(const_cast<WebRequest*>(this), CLog, true, static_cast<int32_t>(offset), data.data(),
                       static_cast<int32_t>(data.size()));
  }
}

void WebRequest::PrintHeaders(bool request) const {
  const int verbose = log_.GetVerboseLevel();
  // Requests are logged when logging_ is set or from level 8, responses from level 7.
  if (request ? !(logging_ || verbose >= 8) : verbose < 7) return;
  const char* which = request ? "Request" : "Response";
  log_.LogInfo("---- Header {} Begin --", which);
  // Both blocks can carry credentials or cookies, so they pass through MaskSecrets before reaching
  // the log.
  log_.LogInfo("{}", webget::MaskSecrets(request ? *request_headers_ : *response_headers_));
  log_.LogInfo("---- Header {} End --", which);
}

// Timings.

WebRequestTimings WebRequest::GetTimings() const {
  // All durations are in milliseconds. libcurl reports each time in microseconds, counted from the
  // start of the transfer, so the single phases come from subtracting one mark from the next.
  WebRequestTimings t;
  t.start_time = start_time_;
  t.blocked = queue_time_ * 1000;
  curl_off_t total = 0;
  // Until libcurl has a total time, only the start and the time spent queued are filled in.
  if (!easy_ || curl_easy_getinfo(easy_, CURLINFO_TOTAL_TIME_T, &total) != CURLE_OK || total == 0) return t;
  const auto ms = [this](CURLINFO info) {
    curl_off_t us = 0;
    curl_easy_getinfo(easy_, info, &us);
    return static_cast<double>(us) / 1000.0;
  };
  t.total = static_cast<double>(total) / 1000.0;
  t.dns = ms(CURLINFO_NAMELOOKUP_TIME_T);
  if (!is_file_url_) t.connect = ms(CURLINFO_CONNECT_TIME_T);
  char* scheme = nullptr;
  if (curl_easy_getinfo(easy_, CURLINFO_SCHEME, &scheme) == CURLE_OK && scheme && StartsWithoutCase(scheme, "https"))
    t.ssl = ms(CURLINFO_APPCONNECT_TIME_T);
  const double pre = ms(CURLINFO_PRETRANSFER_TIME_T);
  const double first = ms(CURLINFO_STARTTRANSFER_TIME_T);
  if (!is_file_url_) {
    // With marks at dns 20, connect 50, ssl 120, pre 121, first 200 and total 300, this gives
    // receive 100, wait 79 and send 1. Send needs the marks still counted from the start, so it
    // has to be worked out before the name lookup is subtracted below.
    t.receive = t.total - first;
    t.wait = first - pre;
    t.send = pre - (t.ssl > 0 ? t.ssl : t.connect);
  } else {
    t.connect = first;
    t.receive = t.total - pre;
    t.wait = pre - first;
    t.send = 0;
  }
  // Takes the name lookup out of both values: in the example above ssl becomes 100 and connect 30.
  // The comparisons keep a value smaller than the lookup time from turning negative.
  if (t.dns <= t.ssl) t.ssl -= t.dns;
  if (t.connect >= t.dns) t.connect -= t.dns;
  return t;
}

}  // namespace core
