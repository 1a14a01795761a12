#include "core/har.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <sstream>

#include "core/cmdline.h"
#include "core/debug.h"
#include "core/eventqueue.h"
#include "core/log.h"
#include "core/mime.h"
#include "core/platform_thread.h"
#include "core/str.h"
#include "core/switches.h"
#include "core/time.h"
#include "core/url.h"
#include "core/webget.h"
#include "core/webheader.h"

namespace core {

namespace {

constexpr const char kHeaderTemplate[] =
    "{\n  \"log\":{\n    \"version\":\"1.2\",\n    \"creator\":{\n      \"name\":\"%s\",\n      \"version\":\"%s\"\n"
    "    },\n    \"pages\":[],\n    \"entries\":[";
constexpr std::string_view kFooter = "\n    ]\n  }\n}\n";
static_assert(kFooter.size() == 13);

// The length of a valid UTF-8 sequence at the start of text, or 0.
size_t Utf8Sequence(std::string_view text) {
  const auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char first = byte(0);
  size_t length = 0;
  uint32_t minimum = 0;
  uint32_t code = 0;
  if (first < 0x80) return 1;
  if ((first & 0xe0) == 0xc0) {
    length = 2, minimum = 0x80, code = first & 0x1f;
  } else if ((first & 0xf0) == 0xe0) {
    length = 3, minimum = 0x800, code = first & 0x0f;
  } else if ((first & 0xf8) == 0xf0) {
    length = 4, minimum = 0x10000, code = first & 0x07;
  } else {
    return 0;
  }
  if (text.size() < length) return 0;
  for (size_t i = 1; i < length; ++i) {
    if ((byte(i) & 0xc0) != 0x80) return 0;
    code = (code << 6) | (byte(i) & 0x3f);
  }
  if (code < minimum || code > 0x10ffff || (code >= 0xd800 && code <= 0xdfff)) return 0;
  return length;
}

// A JSON string: quotes, backslashes and control characters escaped, and
// every byte that is not part of valid UTF-8 written as its code point.
void AppendString(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  while (!text.empty()) {
    const unsigned char c = static_cast<unsigned char>(text.front());
    const size_t sequence = Utf8Sequence(text);
    if (sequence > 1) {
      out.append(text.substr(0, sequence));
      text.remove_prefix(sequence);
      continue;
    }
    text.remove_prefix(1);
    switch (c) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      case '\b': out += "\\b"; continue;
      case '\f': out += "\\f"; continue;
      default: break;
    }
    if (c < 0x20 || sequence == 0) {
      out += "\\u00";
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  out += '"';
}

std::string Number(double value) {
  std::ostringstream text;
  text << value;
  return text.str();
}

std::string IsoTime(double encoded) {
  std::string text;
  if (encoded <= 0 || !Time_EncodedString(encoded, time_style::kIsoUtc, text)) return {};
  return text;
}

const char* VersionText(int version) {
  switch (version) {
    case 1: return "HTTP/1.0";
    case 2: return "HTTP/1.1";
    case 3: return "http/2";
    case 30: return "http/3";
    default: return "";
  }
}

int64_t HeadersSize(int version, const std::string& block) {
  return version == 3 || version == 30 ? -1 : static_cast<int64_t>(block.size());
}

// Members, array elements and closing brackets of an entry, each on a line
// of its own when an indentation width is set.
class Writer {
 public:
  Writer(std::string& out, int indent) : out_(out), indent_(indent) {}

  void Open(std::string_view key, char bracket) {
    Start(key);
    out_ += bracket;
    ++depth_;
    first_ = true;
  }
  void Close(char bracket) {
    --depth_;
    if (!first_) Line();
    out_ += bracket;
    first_ = false;
  }
  void String(std::string_view key, std::string_view value) {
    Start(key);
    AppendString(out_, value);
  }
  void Raw(std::string_view key, std::string_view value) {
    Start(key);
    out_ += value;
  }
  void Int(std::string_view key, int64_t value) { Raw(key, std::to_string(value)); }
  void Double(std::string_view key, double value) { Raw(key, Number(value)); }
  void NameValue(std::string_view name, std::string_view value) {
    Open({}, '{');
    String("name", name);
    String("value", value);
    Close('}');
  }
  // The entry's own brace is one element of the entries array.
  void SetDepth(int depth) { depth_ = depth; }

 private:
  void Line() {
    if (indent_ < 0) return;
    out_ += '\n';
    out_.append(static_cast<size_t>(indent_ * depth_), ' ');
  }
  void Start(std::string_view key) {
    if (!first_) out_ += ',';
    first_ = false;
    Line();
    if (!key.empty()) {
      AppendString(out_, key);
      out_ += ':';
    }
  }

  std::string& out_;
  int indent_;
  int depth_ = 0;
  bool first_ = true;
};

void WriteHit(Writer& w, std::string_view key, const std::optional<WebCacheHit>& hit, double fallbackTime) {
  if (!hit || hit->hit_count < 0) {
    w.Raw(key, "null");
    return;
  }
  w.Open(key, '{');
  if (const std::string expires = IsoTime(hit->expires); !expires.empty()) w.String("expires", expires);
  // An entry never read yet was last touched when it was committed.
  double access = hit->last_access > 0 ? hit->last_access : hit->commit_time;
  if (access <= 0) access = fallbackTime;
  w.String("lastAccess", IsoTime(access));
  w.String("eTag", hit->etag);
  w.Int("hitCount", hit->hit_count);
  w.Close('}');
}

// The headers of a block, credential values masked.
void WriteHeaders(Writer& w, const std::string& block) {
  w.Open("headers", '[');
  std::string_view rest = block;
  for (std::string_view line = WebGet_HeaderEnum(rest); !line.empty(); line = WebGet_HeaderEnum(rest)) {
    rest.remove_prefix(line.size());
    const webget::HeaderPair pair = webget::HeaderGet(line);
    if (pair.first.empty()) continue;
    w.NameValue(pair.first, webget::IsSecretHeader(pair.first) ? webget::kSecretMask : pair.second);
  }
  w.Close(']');
}

// Every header line of that name with a value, in order.
std::vector<std::string_view> HeaderValues(const std::string& block, std::string_view name) {
  std::vector<std::string_view> values;
  std::string_view rest = block;
  for (std::string_view line = WebGet_HeaderEnum(rest); !line.empty(); line = WebGet_HeaderEnum(rest)) {
    rest.remove_prefix(line.size());
    const webget::HeaderPair pair = webget::HeaderGet(line);
    if (StringCaseEqualTo()(pair.first, name) && !pair.second.empty()) values.push_back(pair.second);
  }
  return values;
}

bool SplitQuery(void* context, int, std::string_view name, std::string_view value) {
  static_cast<Writer*>(context)->NameValue(name, value);
  return true;
}

void WriteRequest(Writer& w, const NetworkLog::Entry& e) {
  w.Open("request", '{');
  w.String("method", WebGet_TranslateRequestType(e.method));
  w.String("url", e.url);
  w.String("httpVersion", VersionText(e.http_version));
  WriteHeaders(w, e.request_headers);
  w.Open("queryString", '[');
  const std::string_view query = URL_ParseQuery(e.url.c_str());
  if (!query.empty()) URL_SplitQuery(query, &w, SplitQuery);
  w.Close(']');
  w.Open("cookies", '[');
  for (std::string_view value : HeaderValues(e.request_headers, "Cookie")) {
    while (!value.empty()) {
      std::string_view rest;
      const webget::HeaderPair part = webget::HeaderParamGet(value, &rest, ';');
      if (!part.first.empty()) w.NameValue(part.first, webget::kSecretMask);
      value = rest;
    }
  }
  w.Close(']');
  w.Int("headersSize", HeadersSize(e.http_version, e.request_headers));
  const bool sendsBody = !e.request_body.empty() && (e.method == 2 || e.method == 3);
  if (!sendsBody) {
    w.Int("bodySize", 0);
    w.Close('}');
    return;
  }
  w.Int("bodySize", static_cast<int64_t>(e.request_body.size()));
  const std::string_view body(reinterpret_cast<const char*>(e.request_body.data()), e.request_body.size());
  const std::string type(webget::HeaderGetValue(e.request_headers, "Content-Type").value_or(""));
  w.Open("postData", '{');
  w.String("mimeType", type);
  if (!type.empty() && Mime::ContainsText(type)) w.String("text", body);
  if (StringCaseEqualTo()(type, "application/x-www-form-urlencoded")) {
    w.Open("params", '[');
    for (std::string_view part : StringSplit(body, '&')) {
      const size_t equals = part.find('=');
      w.NameValue(part.substr(0, equals), equals == std::string_view::npos ? std::string_view() : part.substr(equals + 1));
    }
    w.Close(']');
  }
  w.Close('}');
  w.Close('}');
}

// One object per Set-Cookie: the cookie's own name and value, then the
// attributes HAR has a member for; others are not HAR members and are left
// out, so no member appears twice.
void WriteResponseCookies(Writer& w, const std::string& block) {
  w.Open("cookies", '[');
  for (std::string_view value : HeaderValues(block, "Set-Cookie")) {
    w.Open({}, '{');
    bool named = false;
    while (!value.empty()) {
      std::string_view rest;
      const webget::HeaderPair part = webget::HeaderParamGet(value, &rest, ';');
      value = rest;
      const std::string_view name = StringTrim(part.first);
      if (name.empty()) continue;
      const StringCaseEqualTo eq;
      if (!named) {
        w.String("name", name);
        w.String("value", webget::kSecretMask);
        named = true;
      } else if (eq(name, "path")) {
        w.String("path", part.second);
      } else if (eq(name, "domain")) {
        w.String("domain", part.second);
      } else if (eq(name, "expires")) {
        const std::string when = IsoTime(Time_ParseStringEncoded(std::string(part.second).c_str()).value_or(0));
        if (!when.empty()) w.String("expires", when);
      } else if (eq(name, "httpOnly")) {
        w.Raw("httpOnly", "true");
      } else if (eq(name, "secure")) {
        w.Raw("secure", "true");
      }
    }
    if (!named) {
      w.String("name", "");
      w.String("value", "");
    }
    w.Close('}');
  }
  w.Close(']');
}

void WriteResponse(Writer& w, const NetworkLog::Entry& e) {
  w.Open("response", '{');
  w.Int("status", e.status);
  w.String("statusText", e.status_text);
  w.String("httpVersion", VersionText(e.http_version));
  WriteHeaders(w, e.response_headers);
  WriteResponseCookies(w, e.response_headers);
  w.Open("content", '{');
  w.Int("size", e.content_size);
  w.Int("compression", e.compression);
  w.String("mimeType", e.content_type);
  w.Close('}');
  w.String("redirectURL", e.redirect_url);
  w.Int("headersSize", HeadersSize(e.http_version, e.response_headers));
  w.Int("bodySize", e.body_size);
  w.Close('}');
}

}  // namespace

struct NetworkLogTestAccess {
  static void Configure(bool enabled, int indent, const std::string& path, double batchDelay) {
    NetworkLog& log = NetworkLog::Get();
    if (log.writer_.valid()) log.writer_.wait();
    log.enabled_ = enabled;
    log.indent_ = indent;
    log.path_ = path;
    log.batch_delay_ = batchDelay;
    log.has_entries_ = (Debug_Flags() & debug_flags::kAppend) != 0;
  }
  static bool WaitIdle() {
    NetworkLog& log = NetworkLog::Get();
    if (log.writer_.valid()) log.writer_.wait();
    return log.pending_.empty() && !log.write_scheduled_;
  }
};

NetworkLog& NetworkLog::Get() {
  static NetworkLog log;
  return log;
}

NetworkLog::NetworkLog() {
  enabled_ = CommandLine_IsFieldSet(nullptr, switches::kHar);
  if (const std::optional<std::string> value = CommandLine_GetFieldByName(nullptr, switches::kHar, 0);
      value && !value->empty() && value->front() >= '0' && value->front() <= '9')
    indent_ = static_cast<int>(std::strtol(value->c_str(), nullptr, 0));
  has_entries_ = (Debug_Flags() & debug_flags::kAppend) != 0;
  RebuildHeader();
}

NetworkLog::~NetworkLog() {
  if (writer_.valid()) writer_.wait();
}

void NetworkLog::RebuildHeader() {
  std::string name, version;
  AppendString(name, creator_name_);
  AppendString(version, creator_version_);
  // The template takes the contents of the JSON strings.
  header_ = String_Print(kHeaderTemplate, name.substr(1, name.size() - 2).c_str(),
                         version.substr(1, version.size() - 2).c_str());
}

void NetworkLog::SetCreatorName(std::string_view name) {
  creator_name_ = std::string(name);
  RebuildHeader();
}

void NetworkLog::SetCreatorVersion(std::string_view version) {
  creator_version_ = std::string(version);
  RebuildHeader();
}

NetworkLog::ScopedPush::ScopedPush(const WebRequest& request) {
  if (NetworkLog::Get().enabled_) entry_ = std::make_unique<Entry>(internal::NetworkLog_MakeEntry(request));
}

NetworkLog::ScopedPush::~ScopedPush() { PushNow(); }

NetworkLog::ScopedPush::ScopedPush(ScopedPush&& other) noexcept : entry_(std::move(other.entry_)) {}

void NetworkLog::ScopedPush::PushNow() {
  if (!entry_) return;
  std::unique_ptr<Entry> entry = std::move(entry_);
  NetworkLog::Get().PushEntry(std::move(*entry));
}

void NetworkLog::Push(const WebRequest& request) {
  if (!enabled_) return;
  PushEntry(internal::NetworkLog_MakeEntry(request));
}

void NetworkLog::PushEntry(Entry entry) {
  if (!enabled_) return;
  pending_.push_back(std::move(entry));
  if (write_scheduled_) return;
  write_scheduled_ = true;
  EventQueue_AddDelay(nullptr, this, batch_delay_, nullptr, 0, DumpEvent);
}

bool NetworkLog::DumpEvent(void* log, void*) {
  static_cast<NetworkLog*>(log)->Dump();
  return true;
}

void NetworkLog::Dump() {
  if (pending_.empty()) {
    write_scheduled_ = false;
    return;
  }
  if (writer_.valid() && writer_.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
    EventQueue_AddDelay(nullptr, this, batch_delay_, nullptr, 0, DumpEvent);
    return;
  }
  write_scheduled_ = false;
  std::vector<Entry> batch;
  batch.swap(pending_);
  const std::string path = path_.empty() ? Log().GetFilename("har") : path_;
  // The batch owns copies of everything it writes.
  writer_ = std::async(std::launch::async, [this, batch = std::move(batch), header = header_, path]() mutable {
    Write(std::move(batch), std::move(header), std::move(path));
  });
}

void NetworkLog::Write(std::vector<Entry> batch, std::string header, std::string path) {
  Platform_ThreadSelfSetDescription("NetworkLog");
  int fd = -1;
  int64_t position = 0;
  if (has_entries_) {
    fd = open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
    if (fd >= 0) {
      // Continue only a file that ends in our footer; anything else (a run
      // that stopped mid-write) starts a new file.
      char tail[kFooter.size()];
      const off_t size = lseek(fd, 0, SEEK_END);
      if (size >= static_cast<off_t>(kFooter.size()) &&
          pread(fd, tail, sizeof(tail), size - static_cast<off_t>(sizeof(tail))) == static_cast<ssize_t>(sizeof(tail)) &&
          std::string_view(tail, sizeof(tail)) == kFooter) {
        position = size - static_cast<off_t>(kFooter.size());
      } else {
        has_entries_ = false;
        if (ftruncate(fd, 0) != 0) {
          close(fd);
          fd = -1;
        }
      }
    } else {
      has_entries_ = false;
    }
  }
  if (fd < 0) fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    Log_PrintInt(log_level::kError, __FILE__, __LINE__, 0, "NetworkLog: cannot open file %s for writing", path.c_str());
    return;
  }
  fchmod(fd, 0600);
  std::string text;
  if (!has_entries_) text = header;
  for (const Entry& entry : batch) {
    if (has_entries_) text += ',';
    text += internal::NetworkLog_FormatEntry(entry, indent_);
    has_entries_ = true;
  }
  text += kFooter;
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = pwrite(fd, text.data() + done, text.size() - done, position + static_cast<off_t>(done));
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  if (done < text.size())
    Log_PrintInt(log_level::kError, __FILE__, __LINE__, 0, "NetworkLog: cannot open file %s for writing", path.c_str());
  close(fd);
}

namespace internal {

void NetworkLog_Configure(bool enabled, int indent, const std::string& path, double batchDelay) {
  NetworkLogTestAccess::Configure(enabled, indent, path, batchDelay);
}

std::string NetworkLog_FormatEntry(const NetworkLog::Entry& e, int indent) {
  std::string out;
  Writer w(out, indent);
  w.SetDepth(3);
  w.Open({}, '{');
  w.Open("_initiator", '{');
  w.String("type", e.initiator);
  w.Close('}');
  const double started = e.timings.start_time > 0 ? e.timings.start_time : Time_GetCurrentEncodedGMT();
  if (!e.has_cache) {
    w.Raw("cache", "{}");
  } else {
    w.Open("cache", '{');
    WriteHit(w, "beforeRequest", e.cache_before, started);
    WriteHit(w, "afterRequest", e.cache_after, started);
    w.Close('}');
  }
  if (e.connection) w.String("connection", std::to_string(*e.connection));
  WriteRequest(w, e);
  WriteResponse(w, e);
  if (!e.server_ip.empty()) w.String("serverIPAddress", e.server_ip);
  w.String("startedDateTime", IsoTime(started));
  w.Double("time", e.timings.total);
  // HAR allows -1 only for the optional phases; send, wait and receive are
  // never negative.
  const auto optional = [](double v) { return v < 0 ? -1.0 : v; };
  const auto required = [](double v) { return v < 0 ? 0.0 : v; };
  w.Open("timings", '{');
  w.Double("blocked", optional(e.timings.blocked));
  w.Double("dns", optional(e.timings.dns));
  w.Double("connect", optional(e.timings.connect));
  w.Double("ssl", optional(e.timings.ssl));
  w.Double("send", required(e.timings.send));
  w.Double("wait", required(e.timings.wait));
  w.Double("receive", required(e.timings.receive));
  w.Close('}');
  w.Close('}');
  return out;
}

NetworkLog::Entry NetworkLog_MakeEntry(const WebRequest& request) {
  NetworkLog::Entry e;
  e.initiator = request.GetName() ? request.GetName() : "";
  e.connection = request.GetConnId();
  e.method = request.GetType();
  e.url = request.GetUrl();
  e.http_version = request.GetHttpVersion();
  e.request_headers = *request.GetRequestHeaders();
  if (const auto body = request.GetPostData()) e.request_body = *body;
  e.status = request.GetHttpCode();
  e.status_text = std::string(WebGet_HeaderGetHTTPStatus(request.GetStatusLine()));
  e.response_headers = *request.GetResponseHeaders();
  e.content_size = request.GetBytesReceived();
  const int64_t transferred = request.GetTransferredSize();
  e.compression = transferred > 0 ? e.content_size - transferred : 0;
  e.content_type = request.GetContentType();
  e.body_size = e.status == 304 ? 0 : transferred;
  e.redirect_url = request.GetRedirectUrl();
  e.cache_before = request.GetCacheHit();
  e.has_cache = e.cache_before.has_value();
  e.server_ip = request.GetPrimaryIP();
  e.timings = request.GetTimings();
  return e;
}

bool NetworkLog_WaitIdle() { return NetworkLogTestAccess::WaitIdle(); }

}  // namespace internal

}  // namespace core
