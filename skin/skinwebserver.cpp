/*
 * Runs a loopback HTTP server by turning the callbacks of a core web server into answers from skin
 * content or from script instances. An accepted peer gets a connection object that the core server
 * carries as a user handle. The request head fixes its path and body limit and can refuse it, the
 * body is collected, the response head chooses a file or bytes, and the response body is then sent
 * piece by piece. The filter judges a peer before its connection opens, and its last verdict and
 * peer are copied there. Starting the server installs a new filter, so depth and path settings
 * must be made before it.
 */
#include "skin/skinwebserver.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <map>
#include <sstream>
#include <vector>

#include "core/class.h"
#include "core/debug.h"
#include "core/dictionary.h"
#include "core/json.h"
#include "core/log.h"
#include "core/str.h"
#include "core/sysinfo.h"
#include "core/url.h"
#include "core/webserver.h"
#include "skin/scriptinvoker.h"
#include "skin/skinapp.h"
#include "skin/skincontent.h"
#include "skin/skinfile.h"

namespace {

// Largest piece that one ResponseBody call sends; it also sizes that method's stack buffer, so a
// chunk can never overrun the buffer.
constexpr int kBodyChunk = 15360;
constexpr int kRequestReadPiece = 8192;
constexpr const char* kInstances = "instances/";

bool CaseEqual(std::string_view a, std::string_view b) { return core::StringCaseEqualTo()(a, b); }

bool EndsWithoutCase(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && CaseEqual(text.substr(text.size() - suffix.size()), suffix);
}

// The cast to unsigned char is needed because std::tolower is undefined for negative values, which
// bytes above 127 have where char is signed.
std::string Lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// "scheme://host[:port]" with the scheme's default port left out, as a
// browser writes an Origin; empty for a URL without scheme or host.
std::string OriginOf(const std::string& url) {
  std::string_view scheme = URL_ParseProtocol(url);
  scheme = scheme.substr(0, scheme.find(':'));
  const std::string_view host = URL_ParseHost(url.c_str(), true);
  if (scheme.empty() || host.empty()) return {};
  const std::string s = Lower(scheme);
  std::string origin = s + "://" + Lower(host);
  const int port = URL_ParsePort(url.c_str());
  // Schemes other than http and https have the standard port 0, so a positive port in their URLs
  // is always written out.
  const int standard = s == "http" ? 80 : s == "https" ? 443 : 0;
  if (port > 0 && port != standard) origin += ":" + std::to_string(port);
  return origin;
}

constexpr const char* kServedMethods = "GET, HEAD, POST, DELETE, OPTIONS";

bool IsServedMethod(std::string_view method) {
  for (const char* m : {"GET", "HEAD", "POST", "DELETE", "OPTIONS"})
    if (CaseEqual(method, m)) return true;
  return false;
}

// "instances" and what is below it.
bool IsScriptPath(const std::optional<std::string>& path) {
  // Dropping the first character relies on SkinWebServer_RequestPath, whose result starts with "/"
  // and so is never empty. A name such as "instancesfoo" is no script path; ResponseHeader makes
  // the same split, and the two must agree or a script call would miss the access check made on
  // the head.
  if (!path) return false;
  const std::string_view p = std::string_view(*path).substr(1);
  return p == "instances" || p.starts_with(kInstances);
}

// The skin's own pages: the content URL's origin, and the development
// server's while there is one.
bool IsSkinOrigin(const std::string& origin) {
  // OriginOf gives an empty string for a URL it cannot split, so an empty origin has to be turned
  // away before the comparisons or it would equal such a content URL. The origin "null" matches
  // nothing, as a result of OriginOf is either empty or contains "://".
  if (origin.empty()) return false;
  const char* content = SkinApp_GetContentUrl();
  if (content && *content && OriginOf(content) == origin) return true;
  const std::string dev = SkinApp_GetDevServer();
  return !dev.empty() && OriginOf(dev) == origin;
}

}  // namespace

// The per-connection state, the carrier of the content handler.
class SkinWebServerConnection final : public skin::SkinHandler {
 public:
  // The verdict is stored by value because the filter remembers only its latest one, which the
  // next connection overwrites.
  SkinWebServerConnection(void* server, core::WebServerConnection& conn, uint8_t verdict)
      : verdict(verdict), server_(server), conn_(conn) {}
  ~SkinWebServerConnection() { CloseFile(); }

  std::string GetRequestHeader(const char* name) override {
    return WebServer_ConnectionGetRequestHeader(server_, conn_, name);
  }
  // Records the range that ResponseBody will send. The end is inclusive: offset 100 with length 50
  // ends at 149, and an empty response ends one before its offset. The result is true only for a
  // 2xx code.
  bool SetResponse(const char*, int code, int64_t offset, int64_t length) override {
    WebServer_ConnectionSetResponse(server_, conn_, code, length);
    response_offset = offset;
    response_length = length;
    response_end = offset + length - 1;
    return code >= 200 && code <= 299;
  }
  // The value goes through "%s" so that a percent sign in it is not read as a format directive.
  void SetResponseHeader(const char* name, const std::string& value) override {
    WebServer_ConnectionSetResponseHeader(server_, conn_, name, "%s", value.c_str());
  }
  void MoveDataStore(std::vector<uint8_t>&& bytes) override {
    body_bytes = std::move(bytes);
    has_body_bytes = true;
  }

  // Runs at the end of a body, before the next response and on destruction, so it may be called
  // repeatedly; it counts on SkinFile_Delete clearing the handle it is given.
  void CloseFile() {
    if (file) SkinFile_Delete(&file);
  }
  // An answer without a file: a status, and bytes as its body.
  bool AnswerBytes(int code, std::string_view bytes) {
    // The result says whether a body follows, not whether the request succeeded: a 200 without
    // bytes gives false, a 201 with an instance id gives true.
    body_bytes.assign(bytes.begin(), bytes.end());
    has_body_bytes = !bytes.empty();
    SetResponse("", code, 0, static_cast<int64_t>(bytes.size()));
    return has_body_bytes;
  }

  // Grows in RequestBody and is emptied by the next request head, since a persistent connection
  // reuses this object.
  std::string request_body;
  std::optional<std::string> request_path;  // nothing: refused
  int64_t body_limit = 0;                   // of the request being read
  int64_t peer = 0;                         // counted under this peer
  // Owned here: opened through GetResponseForPath and released by CloseFile.
  void* file = nullptr;
  int64_t response_length = 0;
  int64_t response_offset = 0;
  int64_t response_end = -1;
  // Body bytes written so far, counted from response_offset and not from the start of the file.
  int64_t sent = 0;
  std::vector<uint8_t> body_bytes;
  bool has_body_bytes = false;
  const uint8_t verdict;

 private:
  void* server_;
  core::WebServerConnection& conn_;
};

namespace {

// Declared ahead so that SkinWebServer can hold a unique_ptr to it; the constructor and destructor
// of SkinWebServer are defined only after the class is complete, which unique_ptr needs to delete
// it.
class Observer;

}  // namespace

// Member order matters: log and observer stand before web because the constructor hands their
// addresses to the core server.
struct SkinWebServer {
  SkinWebServer();
  ~SkinWebServer();

  uint32_t class_id = kSkinWebServerClassId;
  core::Printable log{"SkinWebServer"};
  void* listen_user = nullptr;
  SkinWebServerListenChanged listen_function = nullptr;
  std::unique_ptr<Observer> observer;
  std::unique_ptr<core::WebServer> web;
  void* external_paths = nullptr;
  skin::ScriptInvoker invoker{""};
  // Cache filled by SkinWebServer_GetAddressPath and emptied whenever the listener changes.
  std::string address_path;
  int8_t child_access_depth = 0;
  skin::SkinWebServerFilter* filter = nullptr;  // owned by the core server
  // This and the next two strings carry the parsed fields of a creation request from
  // SkinWebServer_ParseCreateInstance to the invoker; they are shared by all connections, which
  // works because requests are handled on one thread.
  std::string type_name;
  std::string window_id;
  std::string instance_id;
  // The address last reported by ListenChanged, kept here so that SkinWebServer_Start can pass it
  // to a filter that did not yet exist when the report came.
  unsigned char listen_ip[4] = {127, 0, 0, 1};
  int listen_port = 0;
  std::map<int64_t, int> peer_connections;  // open connections by peer
};

namespace {

// Checks the class id before the untyped handle is used as a server. The default argument is
// evaluated at the call, so the location passed on is that of the entry point and not of this
// helper.
SkinWebServer* Self(void* handle, const std::source_location& where = std::source_location::current()) {
  core::CheckClassId(handle, kSkinWebServerClassId, where);
  return static_cast<SkinWebServer*>(handle);
}

class Observer final : public core::WebServer::Observer {
 public:
  explicit Observer(SkinWebServer& owner) : owner_(owner) {}

  void RequestHeader(core::WebServerConnection& conn) override;

  // Enforces the limit on the bytes that really arrive, which covers a length that was missing,
  // unreadable or too small on the head. With a limit of 65536, 60000 bytes held and 6000
  // available, the sum of 66000 is refused with 413 before anything is read.
  bool RequestBody(core::WebServerConnection& conn, int available) override {
    SkinWebServerConnection* c = Get(conn);
    if (!c) return false;
    if (static_cast<int64_t>(c->request_body.size()) + available > c->body_limit) {
      WebServer_ConnectionRefuse(Web(), conn, 413);
      return false;
    }
    char piece[kRequestReadPiece];
    while (available > 0) {
      int read = 0;
      if (!WebServer_ConnectionRequestRead(Web(), conn, piece, std::min(available, kRequestReadPiece), &read) ||
          read <= 0)
        break;
      c->request_body.append(piece, static_cast<size_t>(read));
      available -= read;
    }
    return true;
  }

  bool ResponseHeader(core::WebServerConnection& conn) override;
  bool ResponseBody(core::WebServerConnection& conn, int space) override;

  // Relies on the filter having judged this very peer just before. Without a filter the connection
  // counts as accepted and falls under peer 0.
  bool ConnectionOpen(core::WebServerConnection& conn) override {
    const uint8_t verdict = owner_.filter ? owner_.filter->GetLastVerdict() : core::WebServerFilter::kAccepted;
    const int64_t peer = owner_.filter ? owner_.filter->GetLastPeer() : 0;
    // One local process cannot take every place of the server.
    int& held = owner_.peer_connections[peer];
    // The map lookup creates a missing entry as 0, so a new peer passes. With the limit at 32, the
    // 32nd connection is accepted and the 33rd refused; a refused one is not counted and gets no
    // state object.
    if (held >= kSkinWebServerPeerConnections) {
      owner_.log.LogWarning("Connection refused: its peer holds {} already", held);
      return false;
    }
    ++held;
    // The core server only carries the pointer; ConnectionClose deletes the object.
    auto* c = new SkinWebServerConnection(Web(), conn, verdict);
    c->peer = peer;
    WebServer_ConnectionSetUserHandle(Web(), conn, c);
    return true;
  }

  // Undoes ConnectionOpen under the peer stored in the connection, as the filter's last peer may
  // be another by now. Entries that reach zero are erased so the map does not grow with every
  // process id seen.
  void ConnectionClose(core::WebServerConnection& conn) override {
    if (SkinWebServerConnection* c = Get(conn)) {
      const auto it = owner_.peer_connections.find(c->peer);
      if (it != owner_.peer_connections.end() && --it->second <= 0) owner_.peer_connections.erase(it);
      delete c;
    }
    WebServer_ConnectionSetUserHandle(Web(), conn, nullptr);
  }

  // The cached address is dropped and the filter updated before the callback runs, so a listener
  // that asks for the address path there does not get the old one.
  void ListenChanged(core::WebServer&, const unsigned char* ip, int port) override {
    owner_.address_path.clear();
    std::memcpy(owner_.listen_ip, ip, 4);
    owner_.listen_port = port;
    if (owner_.filter) owner_.filter->SetListenAddress(ip, port);
    if (owner_.listen_function) owner_.listen_function(owner_.listen_user, &owner_, ip, port);
  }

 private:
  void* Web() { return owner_.web.get(); }
  SkinWebServerConnection* Get(core::WebServerConnection& conn) {
    return static_cast<SkinWebServerConnection*>(WebServer_ConnectionGetUserHandle(Web(), conn));
  }
  bool Instances(core::WebServerConnection& conn, SkinWebServerConnection* c, std::string_view rest);
  bool PageMayCall(core::WebServerConnection& conn);

  SkinWebServer& owner_;
};

// Everything that refuses a request does so on its head, before any byte of
// its body is kept.
void Observer::RequestHeader(core::WebServerConnection& conn) {
  SkinWebServerConnection* c = Get(conn);
  if (!c) return;
  c->request_path = skin::SkinWebServer_RequestPath(WebServer_ConnectionGetFilename(Web(), conn));
  // A persistent connection may still hold the body of its previous request, which ResponseHeader
  // would otherwise take for a posted form.
  c->request_body.clear();
  const std::string method = WebServer_ConnectionGetMethod(Web(), conn);
  if (!IsServedMethod(method)) {
    WebServer_ConnectionSetResponseHeader(Web(), conn, "Allow", "%s", kServedMethods);
    WebServer_ConnectionRefuse(Web(), conn, 501);
    return;
  }
  const bool script = IsScriptPath(c->request_path);
  c->body_limit = script ? kSkinWebServerScriptBodyLimit : kSkinWebServerFormBodyLimit;
  int64_t length = 0;
  // Only the announced length of a POST is examined here; bodies of other methods meet the limit
  // in RequestBody. If the header has no leading number or one too large for 64 bits, from_chars
  // leaves length at 0 and the running check decides.
  if (CaseEqual(method, "POST")) {
    const std::string value = WebServer_ConnectionGetRequestHeader(Web(), conn, "Content-Length");
    std::from_chars(value.data(), value.data() + value.size(), length);
  }
  // A preflight calls nothing; the development server's is answered with
  // the content.
  if (script && !CaseEqual(method, "OPTIONS")) {
    // Availability is tested before origin, so a disabled script interface answers 404 to every
    // caller, including the skin's own pages.
    int refusal = 0;
    if (!skin::SkinHandler::HasAccess(skin::kSkinContentAccessInterop) || SkinApp_GetCEFEnabled()) {
      refusal = 404;
    } else if (WebServer_ConnectionGetRequestHeader(Web(), conn, kSkinWebServerBridgeHeader).empty() ||
               !PageMayCall(conn)) {
      owner_.log.LogWarning("Script request refused: not from the skin's pages [{}]",
                            WebServer_ConnectionGetRequestHeader(Web(), conn, "Origin"));
      refusal = 403;
    }
    if (refusal != 0) {
      WebServer_ConnectionRefuse(Web(), conn, refusal);
      return;
    }
  }
  if (length > c->body_limit) WebServer_ConnectionRefuse(Web(), conn, 413);
}

// The script interface answers the skin's own pages only.
bool Observer::PageMayCall(core::WebServerConnection& conn) {
  // An Origin header, when present, decides alone, and a matching Referer cannot make up for a
  // wrong one. Without it only GET and HEAD may fall back on the Referer, which is a full URL and
  // has to be cut down to its origin first.
  const char* origin = nullptr;
  if (WebServer_ConnectionGetRequestHeaderPtr(Web(), conn, "Origin", &origin) && origin)
    return IsSkinOrigin(std::string(origin));
  const std::string method = WebServer_ConnectionGetMethod(Web(), conn);
  if (!CaseEqual(method, "GET") && !CaseEqual(method, "HEAD")) return false;
  const std::string referer = WebServer_ConnectionGetRequestHeader(Web(), conn, "Referer");
  return !referer.empty() && IsSkinOrigin(OriginOf(referer));
}

// Its access was decided on the head.
bool Observer::Instances(core::WebServerConnection& conn, SkinWebServerConnection* c, std::string_view rest) {
  // While a development server is configured, ResponseHeader answers OPTIONS before coming here,
  // so this 405 is what a preflight gets in the other case.
  if (CaseEqual(WebServer_ConnectionGetMethod(Web(), conn), "OPTIONS")) {
    WebServer_ConnectionSetResponseHeader(Web(), conn, "Allow", "%s", "DELETE, HEAD, POST");
    return c->AnswerBytes(405, {});
  }
  // Both "instances" and "instances/" arrive with an empty rest and mean creation. An id that is
  // still empty after CreateInstance counts as failure, so a 201 always carries an id in its body.
  if (rest.empty()) {
    owner_.instance_id.clear();
    if (!SkinWebServer_ParseCreateInstance(&owner_, c->request_body, owner_.type_name, owner_.window_id,
                                           owner_.instance_id))
      return c->AnswerBytes(400, {});
    if (!owner_.invoker.CreateInstance(owner_.window_id.c_str(), owner_.type_name.c_str(), owner_.instance_id) ||
        owner_.instance_id.empty())
      return c->AnswerBytes(400, {});
    return c->AnswerBytes(201, owner_.instance_id);
  }
  // The invoker takes C strings, and the view need not end in a NUL, hence the copy. Existence is
  // checked first, so an unknown id is 404 whatever the method, and a later 400 means that the
  // call itself failed.
  const std::string id(rest);
  if (!owner_.invoker.HasInstance(id.c_str())) return c->AnswerBytes(404, {});
  const std::string method = WebServer_ConnectionGetMethod(Web(), conn);
  if (CaseEqual(method, "DELETE")) return c->AnswerBytes(owner_.invoker.ReleaseInstance(id.c_str()) ? 200 : 400, {});
  if (CaseEqual(method, "HEAD")) return c->AnswerBytes(200, {});
  if (CaseEqual(method, "POST")) {
    // Output is collected in full before a status is chosen, so a failing call sends none of its
    // partial output.
    std::ostringstream out;
    if (!owner_.invoker.Invoke(id.c_str(), c->request_body.c_str(), out)) return c->AnswerBytes(400, {});
    return c->AnswerBytes(200, out.str());
  }
  // Of the methods that RequestHeader lets through, only GET gets this far.
  WebServer_ConnectionSetResponseHeader(Web(), conn, "Allow", "%s", "DELETE, HEAD, POST");
  return c->AnswerBytes(405, {});
}

// Chooses the answer in a fixed order: refused path, bare root, development server headers, script
// interface, posted form, then content by query. The resets come first because the previous
// response on a persistent connection may have left an open file or unsent bytes.
bool Observer::ResponseHeader(core::WebServerConnection& conn) {
  SkinWebServerConnection* c = Get(conn);
  if (!c) return false;
  c->body_bytes.clear();
  c->has_body_bytes = false;
  c->sent = 0;
  c->response_offset = 0;
  c->response_length = 0;
  c->CloseFile();
  // A path that climbs above the root (after decoding or expansion).
  if (!c->request_path) return c->AnswerBytes(403, {});
  const std::string& path = *c->request_path;
  if (path.size() <= 1) return c->AnswerBytes(404, {});

  // These headers are set before any content or script answer is made, so error answers from those
  // branches carry them too and the development pages can read the status.
  const std::string dev = SkinApp_GetDevServer();
  if (!dev.empty()) {
    WebServer_ConnectionSetResponseHeader(Web(), conn, "Access-Control-Allow-Origin", "%s", dev.c_str());
    WebServer_ConnectionSetResponseHeader(Web(), conn, "Access-Control-Allow-Methods", "%s", kServedMethods);
    // Its pages send the bridge header to the script interface.
    WebServer_ConnectionSetResponseHeader(Web(), conn, "Access-Control-Allow-Headers", "%s",
                                          kSkinWebServerBridgeHeader);
    if (CaseEqual(WebServer_ConnectionGetMethod(Web(), conn), "OPTIONS")) return c->AnswerBytes(200, {});
  }

  const std::string_view p = std::string_view(path).substr(1);
  if (p == "instances") return Instances(conn, c, {});
  if (p.starts_with(kInstances)) return Instances(conn, c, p.substr(std::string_view(kInstances).size()));

  if (!c->request_body.empty()) {
    // A posted form (the OAuth answer) is the query.
    return c->GetResponseForPath(path, c->request_body, true, &c->file);
  }
  const char* url = WebServer_ConnectionGetURL(Web(), conn);
  if (c->GetResponseForPath(path, URL_ParseQuery(url), true, &c->file)) return true;
  // A false result does not by itself mean an error, so the status that was set is read back and
  // only 400 or more goes on to the blocking below.
  const int code = WebServer_ConnectionGetResponseCode(Web(), conn);
  if (code < 400) return false;
  // For example a 404 for "/js/app.js.map" is forgiven, but a 403 for the same path is not.
  const bool harmless = code == 404 && (CaseEqual(path, "/favicon.ico") || EndsWithoutCase(path, ".map"));
  // Only callers limited to external paths are held to their misses: the
  // skin's own browser shares kept-alive connections across its requests.
  if (!harmless && c->verdict == core::WebServerFilter::kRestricted && owner_.filter)
    owner_.filter->BlockPort(WebServer_ConnectionGetPort(Web(), conn), WebServer_ConnectionGetLastTouch(Web(), conn),
                             false);
  return false;
}

// Sends one piece per call and returns true while more is to come. With enough space, a body of
// 40000 bytes goes out as 15360, 15360 and 9280, and the third call returns false.
bool Observer::ResponseBody(core::WebServerConnection& conn, int space) {
  SkinWebServerConnection* c = Get(conn);
  if (!c || c->response_length <= 0) return false;
  const int64_t left = c->response_length - c->sent;
  const int chunk = static_cast<int>(std::min<int64_t>({space, kBodyChunk, left}));
  if (chunk <= 0) {
    c->CloseFile();
    return false;
  }
  if (c->file) {
    // The seek happens only before the first piece; later reads carry on from the file's own
    // position.
    if (c->sent == 0 && c->response_offset > 0 && !SkinFile_Seek(c->file, c->response_offset, 0)) {
      c->CloseFile();
      return false;
    }
    char buffer[kBodyChunk];
    int32_t read = 0;
    const bool more = SkinFile_Read(c->file, buffer, chunk, &read);
    // Bytes from a last read are still written even when SkinFile_Read reports no more. A short
    // write ends the body, because the file position has already moved past the bytes that were
    // not taken.
    int written = 0;
    if (read > 0 && (!WebServer_ConnectionResponseWrite(Web(), conn, buffer, read, &written) || written != read)) {
      c->CloseFile();
      return false;
    }
    c->sent += written;
    if (!more || read <= 0 || c->sent >= c->response_length) {
      c->CloseFile();
      return false;
    }
    return true;
  }
  if (c->has_body_bytes) {
    // The piece is bounded twice, by the announced length through chunk and by the bytes really
    // stored, so a length larger than the store cannot read beyond it.
    const size_t at = static_cast<size_t>(c->sent);
    const int n = static_cast<int>(std::min<size_t>(static_cast<size_t>(chunk), c->body_bytes.size() - at));
    int written = 0;
    if (n <= 0 || !WebServer_ConnectionResponseWrite(Web(), conn, c->body_bytes.data() + at, n, &written) ||
        written != n)
      return false;
    c->sent += written;
    return static_cast<size_t>(c->sent) < c->body_bytes.size();
  }
  return false;
}

}  // namespace

// Only configures the core server; listening begins with SkinWebServer_Start. The loopback address
// agrees with the filter, which refuses a peer with any other address than 127.0.0.1.
SkinWebServer::SkinWebServer()
    : observer(std::make_unique<Observer>(*this)), web(std::make_unique<core::WebServer>(&log, observer.get())) {
  static constexpr unsigned char kLoopback[4] = {127, 0, 0, 1};
  WebServer_SetListenIP(web.get(), kLoopback);
  WebServer_ResetListenPort(web.get());
  WebServer_SetListenAttemptWait(web.get(), 2);
  WebServer_SetTimeout(web.get(), 0);
  WebServer_SetPersistentConnections(web.get(), true);
}

// The core server has to go while the rest is alive: peer_connections is declared after web and
// would be destroyed before it, yet ConnectionClose uses it. Stop comes before reset because
// Observer::Web() returns null once reset has begun. The filter pointer is cleared first since its
// target belongs to the core server.
SkinWebServer::~SkinWebServer() {
  address_path.clear();
  WebServer_Stop(web.get());
  filter = nullptr;
  web.reset();
}

void* SkinWebServer_Create() { return new SkinWebServer; }

bool SkinWebServer_Delete(void** server) {
  core::CheckPointer(server);
  if (!*server) return false;
  delete Self(*server);
  *server = nullptr;
  return true;
}

// A failed start leaves the present filter in place. The raw pointer is taken before ownership
// moves to the core server, and the listen address is set before installation because the filter
// needs both ends of a connection to find its owner.
bool SkinWebServer_Start(void* server) {
  SkinWebServer* self = Self(server);
  if (!WebServer_Start(self->web.get())) return false;
  auto filter = std::make_unique<skin::SkinWebServerFilter>(false, self->child_access_depth, self->external_paths);
  filter->SetListenAddress(self->listen_ip, self->listen_port);
  self->filter = filter.get();
  self->web->set_filter(std::move(filter));
  return true;
}

bool SkinWebServer_Process(void* server) { return Self(server)->web->Process(); }

bool SkinWebServer_IsRunning(void* server) { return WebServer_IsRunning(Self(server)->web.get()); }

bool SkinWebServer_AddListenPort(void* server, int port) { return WebServer_AddListenPort(Self(server)->web.get(), port); }

bool SkinWebServer_ResetListenPort(void* server) { return WebServer_ResetListenPort(Self(server)->web.get()); }

std::string SkinWebServer_GetAddressPath(void* server) {
  SkinWebServer* self = Self(server);
  unsigned char ip[4] = {};
  if (self->address_path.empty() && WebServer_GetActiveListenIP(self->web.get(), ip)) {
    const int port = WebServer_GetActiveListenPort(self->web.get());
    if (port > 0) {
      char text[48];
      std::snprintf(text, sizeof(text), "http://%u.%u.%u.%u:%d/", ip[0], ip[1], ip[2], ip[3], port);
      self->address_path = text;
    }
  }
  return self->address_path;
}

bool SkinWebServer_SetListenChangedCallback(void* server, void* user, SkinWebServerListenChanged function) {
  SkinWebServer* self = Self(server);
  self->listen_user = user;
  self->listen_function = function;
  return true;
}

// The filter made by a start keeps this pointer and walks the list on path checks, so the list
// must outlive that filter, even after another list is set here.
bool SkinWebServer_SetExternallyAccessiblePaths(void* server, void* list) {
  Self(server)->external_paths = list;
  return true;
}

bool SkinWebServer_SetEnableChildAccess(void* server, int depth) {
  // Clamped to what int8_t can hold, so 200 becomes 127 instead of wrapping to a negative depth.
  // With 0 or less, the walk up the parents in Decide takes no step.
  Self(server)->child_access_depth = static_cast<int8_t>(std::clamp(depth, -128, 127));
  return true;
}

// The outputs are written only on success, and as copies, because the dictionary they come from is
// released before returning. The inner scope ends the JSON parser before its document is read and
// freed.
bool SkinWebServer_ParseCreateInstance(void* server, std::string_view body, std::string& typeName,
                                       std::string& window, std::string& instanceId) {
  Self(server);
  void* document = Dictionary_Create();
  bool loaded = false;
  {
    core::JSON json(document);
    loaded = json.Load(body);
  }
  bool ok = false;
  if (loaded) {
    void* root = Dictionary_SkipRoot(document);
    const std::optional<std::string>& type = Dictionary_GetStringByKey(root, "typename");
    const std::optional<std::string>& win = Dictionary_GetStringByKey(root, "window");
    if (type && win) {
      typeName = *type;
      window = *win;
      instanceId = Dictionary_GetStringByKey(root, "instanceId").value_or("");
      ok = true;
    }
  }
  Dictionary_Release(&document);
  return ok;
}

namespace skin {

std::optional<std::string> SkinWebServer_RequestPath(std::string_view filename) {
  // An empty result from a non-empty name is taken as a failed decoding. Cleaning comes last so
  // that it also sees what decoding and macros produce: "%2e%2e/x" becomes "../x" and is rejected.
  const std::string decoded = URL_DecodeString(filename);
  if (decoded.empty() && !filename.empty()) return std::nullopt;
  const std::optional<std::string> clean = SkinFile_CleanName(SkinApp_ExpandString(decoded));
  if (!clean) return std::nullopt;
  return "/" + *clean;
}

SkinWebServerFilter::SkinWebServerFilter(bool locked, int childAccessDepth, void* externalPaths)
    : core::WebServerFilter(locked), child_access_depth_(childAccessDepth), external_paths_(externalPaths) {}

core::WebServerFilter::ValidateResult SkinWebServerFilter::ValidateConnection(const unsigned char (&ip)[4], int port,
                                                                             double time) {
  last_verdict_ = Decide(ip, port, time);
  return last_verdict_;
}

void SkinWebServerFilter::SetListenAddress(const unsigned char* ip, int port) {
  std::memcpy(listen_ip_, ip, 4);
  listen_port_ = port;
}

core::WebServerFilter::ValidateResult SkinWebServerFilter::Decide(const unsigned char (&ip)[4], int port,
                                                                 double time) {
  // Cleared first so that a refused peer is not reported under the identity of the one before it.
  last_peer_ = 0;
  if (core::WebServerFilter::ValidateConnection(ip, port, time) != kAccepted) return kRefused;
  if (ip[0] != 127 || ip[1] != 0 || ip[2] != 0 || ip[3] != 1) return kRefused;
  // What a local stranger gets: access limited by patterns if a list was configured, otherwise
  // none.
  const ValidateResult fallback = external_paths_ ? kRestricted : kRefused;
  uint32_t uid = 0;
  uint64_t inode = 0;
  if (!Platform_GetSocketOwner(ip, port, listen_ip_, listen_port_, &uid, &inode)) return fallback;
  // User ids map to negative numbers, which cannot meet a process id or the 0 for unknown: user 0
  // becomes -1 and user 1000 becomes -1001. Strangers of one user therefore share one connection
  // allowance.
  last_peer_ = -static_cast<int64_t>(uid) - 1;
  // Another user's process is a stranger, whoever its parents are.
  if (uid != ::getuid()) return fallback;
  // The responsible process is this one on Linux: the peer is this process
  // or a descendant within the depth.
  const int self = Platform_GetCurrentProcessId();
  // Narrows the peer from user to process and remembers a descendant for the next call. This
  // process itself is not remembered, since the shortcut below looks for it among the parents of
  // the holder.
  const auto accept = [&](int pid) {
    last_peer_ = pid;
    if (pid != self) last_holder_ = pid;
    return kAccepted;
  };
  // The browser's one network process makes most connections: it is asked
  // first.
  if (last_holder_ > 0 && Platform_ProcessHoldsSocket(last_holder_, inode)) {
    // Holding the socket is not enough, because the remembered id may meanwhile belong to an
    // unrelated process; its line of parents must still lead here. With depth 1 only a direct
    // child passes, with depth 2 also a grandchild.
    int pid = last_holder_;
    for (int step = 0; step < child_access_depth_ && pid > 0; ++step) {
      pid = Platform_GetParentProcessId(pid);
      if (pid == self) return accept(last_holder_);
    }
  }
  // The full search runs only when the remembered process does not fit.
  int holder = 0;
  if (Platform_FindSocketInDescendants(inode, child_access_depth_, &holder)) return accept(holder);
  return fallback;
}

bool SkinWebServerFilter::ValidatePath(const char* path, ValidateResult verdict) {
  if (verdict == kAccepted) return true;
  if (!external_paths_ || !path) return false;
  // Matched as it will be served: decoded, expanded and cleaned.
  const std::optional<std::string> served = SkinWebServer_RequestPath(path);
  if (!served) return false;
  void* item = nullptr;
  for (bool more = Dictionary_ItemGetFirst(external_paths_, &item); more;
       more = Dictionary_ItemGetNext(external_paths_, item, &item)) {
    // An entry that is not a string ends the check with a refusal; patterns after it are not
    // tried.
    const char* text = nullptr;
    if (Dictionary_ItemGetType(external_paths_, item) != core::dictionary_kind::kString ||
        !Dictionary_ItemGetStringPtr(external_paths_, item, &text) || !text)
      return false;
    const std::string pattern = SkinApp_ExpandString(text);
    std::string_view candidate = *served;
    if (!pattern.starts_with('/')) candidate.remove_prefix(1);
    if (String_CompareWildcard(candidate, pattern.c_str())) return true;
    if (pattern.size() >= 2 && pattern.ends_with("/*") &&
        String_CompareWildcard(candidate, pattern.substr(0, pattern.size() - 2).c_str()))
      return true;
  }
  return false;
}

}  // namespace skin
