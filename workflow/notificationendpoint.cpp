#include "workflow/notificationendpoint.h"

#include <curl/curl.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <list>
#include <memory>
#include <sstream>

#include "core/cipher.h"
#include "core/class.h"
#include "core/debug.h"
#include "core/dictionary.h"
#include "core/json.h"
#include "core/log.h"
#include "core/notification.h"
#include "core/str.h"
#include "core/sysinfo.h"
#include "core/time.h"
#include "core/url.h"
#include "core/webheader.h"
#include "core/webserver.h"
#include "workflow/workflowapp.h"

namespace {

constexpr uint32_t kNotificationEndPointClassId = 0x5e1d0a73;
constexpr uint32_t kConnectionClassId = 0x3ca4db9d;
constexpr uint32_t kRemoteClassId = 0xa36b0c1e;
// A key is 32 characters; a longer path is never one.
constexpr size_t kPathMax = 35;
// OnHeader and RequestHeader both cut a peer's id to this length. The limits must agree, because
// the two directions of a peer share one entry in clients under that id.
constexpr size_t kPeerIdMax = 35;
constexpr int kKeepAliveDelayMs = 8000;

// The events an elevated process accepts from a peer, as type and notification, compared without
// case. HandleEvent drops the others while restricted is set, so a new pair here widens what a
// peer can trigger with elevated rights.
const char* const kRestrictedAllowed[][2] = {
    {"Task", "Resume"},           {"Task", "Pause"},
    {"WebGet", "RedirectChanged"}, {"Workflow", "Cancel"},
    {"Challenge", "Response"},    {"Repository", "ChallengeResponse"},
    {"WorkflowRun", "Start"},     {"WorkflowApp", "LocalLimit"},
    {"WorkflowApp", "RemoteLimit"},
};

// Payloads that carry credentials: never dumped to the log.
bool CarriesCredentials(const char* type, const char* notification) {
  return (String_CompareWithoutCase(type, "Challenge") && String_CompareWithoutCase(notification, "Response")) ||
         (String_CompareWithoutCase(type, "Repository") &&
          String_CompareWithoutCase(notification, "ChallengeResponse"));
}

// "scheme://host:port" of a URL: what logs may show of an end point URL.
std::string WithoutKey(std::string_view url) {
  const size_t slash = url.rfind('/');
  const size_t scheme = url.find("://");
  if (slash == std::string_view::npos || (scheme != std::string_view::npos && slash < scheme + 3)) return std::string(url);
  return std::string(url.substr(0, slash));
}

workflow::internal::SocketOwnerFunction g_socket_owner = nullptr;

// A function set through SetSocketOwnerFunction replaces the platform's lookup; setting null
// brings the platform's lookup back.
bool SocketOwner(const unsigned char* ip, int port, int* pid) {
  if (g_socket_owner) return g_socket_owner(ip, port, pid);
  return Platform_GetSocketPID(ip, port, pid);
}

// The state of one peer, keyed by its id. Outgoing is the stream served to it, incoming the one
// fetched from it. wasConnected records that both were up together, so that "Disconnected" follows
// only a complete connection.
struct Client {
  bool outgoing = false;
  bool incoming = false;
  bool wasConnected = false;
};

struct Remote;

// One served stream.
struct Connection {
  uint32_t class_id = kConnectionClassId;
  NotificationEndPoint* owner = nullptr;
  core::WebServerConnection* conn = nullptr;
  std::string peerId;
  std::string endPointUrl;
  bool hasEndPointUrl = false;
  // Keyed once with the request's path when the stream is accepted. Its state advances with each
  // enciphered byte, so events must be enciphered in the order they are sent.
  void* rc4 = nullptr;
  // Bytes ready for the wire, already enciphered and framed as chunks. Dropping or reordering part
  // of it would leave the peer's key stream out of step.
  std::string output;
  size_t sent = 0;  // bytes at the front of output the server took
  // Scratch dictionary that AppendEvent resets and refills for each event.
  void* event = nullptr;
  uint32_t nextId = 0;
  bool streaming = false;
  // Set when the unsent output would pass the limit, and not cleared again: later notifications
  // are ignored and ResponseBody ends the stream.
  bool overflow = false;
};

}  // namespace

// Owns the server, the remotes and the keys handed out. A Connection, in contrast, belongs to its
// server connection: ConnectionOpen creates it and ConnectionClose deletes it.
struct NotificationEndPoint : core::Trackable, core::WebServer::Observer {
  uint32_t class_id = kNotificationEndPointClassId;
  core::Printable log{"NotificationEndPoint"};
  // Keys given out in URLs and not yet used. ResponseHeader removes a key when it accepts the
  // stream, so each one admits a single stream.
  void* pendingKeys = nullptr;
  bool restricted = false;
  // Only the streams that passed the key check. ConnectionClose uses membership to tell whether
  // there is an observer to remove.
  std::set<Connection*> connections;
  std::list<Remote*> remotes;
  std::map<std::string, Client> clients;
  std::unique_ptr<core::WebServer> server;
  bool workerMode = false;
  workflow::NotificationEndPointFilter* filter = nullptr;  // owned by the server
  bool keepAliveObserved = false;

  void RequestHeader(core::WebServerConnection& conn) override;
  bool ResponseHeader(core::WebServerConnection& conn) override;
  bool ResponseBody(core::WebServerConnection& conn, int space) override;
  bool ConnectionOpen(core::WebServerConnection& conn) override;
  void ConnectionClose(core::WebServerConnection& conn) override;
  void ListenChanged(core::WebServer& server, const unsigned char* ip, int port) override;

  void* Server() { return server.get(); }
  bool Verbose() const { return log.IsVerbose(1); }
};

namespace {

NotificationEndPoint* Check(NotificationEndPoint* endPoint) {
  core::CheckPointer(endPoint);
  core::CheckClassId(&endPoint->class_id, kNotificationEndPointClassId);
  return endPoint;
}

// The server and the notification center hand records back as void*, so the class id is checked
// before use. Records zero it before deletion, which gives a stale pointer a chance of being
// caught.
Connection& CheckConnection(void* user) {
  core::CheckPointer(user);
  auto* c = static_cast<Connection*>(user);
  core::CheckClassId(&c->class_id, kConnectionClassId);
  return *c;
}

const char* Id(NotificationEndPoint* e) { return e->GetInstanceId(); }

void Fire(NotificationEndPoint* e, const char* notification, int delayMs = 0) {
  NotificationCenter_FireAfterDelay("NotificationEndPoint", notification, Id(e), delayMs, nullptr);
}

bool OnKeepAlive(void* user, const char*, const char*, const char*, void*);

// One direction of a peer came or went.
void ConnectionChange(NotificationEndPoint* e, const std::string& peerId, bool incoming, bool connected) {
  if (peerId.empty()) return;
  // Has to be worked out before the entry is touched. Entries with both flags off don't count as
  // connected.
  bool noneBefore = true;
  for (const auto& [id, client] : e->clients)
    if (client.incoming || client.outgoing) noneBefore = false;
  Client& client = e->clients[peerId];
  (incoming ? client.incoming : client.outgoing) = connected;
  if (connected) {
    // With only one direction up this stays false. The second direction makes it true and
    // "Connected" is fired below.
    client.wasConnected = client.incoming && client.outgoing;
    if (noneBefore && !e->keepAliveObserved) {
      e->keepAliveObserved = true;
      NotificationCenter_AddInstanceObserver("NotificationEndPoint", "KeepAlive", Id(e), e, OnKeepAlive);
      Fire(e, "KeepAlive", kKeepAliveDelayMs);
    }
  } else if (!noneBefore && e->keepAliveObserved) {
    e->keepAliveObserved = false;
    NotificationCenter_RemoveInstanceObserver("NotificationEndPoint", "KeepAlive", Id(e), e, OnKeepAlive);
  }
  e->log.LogInfo("Connection Changed - {} - {} - {}", peerId, incoming ? "Incoming" : "Outgoing",
                 connected ? "Connected" : "Disconnected");
  if (client.incoming && client.outgoing) {
    Fire(e, "Connected");
  } else if (client.wasConnected) {
    // Suppose both directions are up and incoming drops: wasConnected is still true, so
    // "Disconnected" is fired and the entry erased. When outgoing drops later, a fresh entry with
    // wasConnected false is made and nothing more is fired, so losing both directions is announced
    // once.
    Fire(e, "Disconnected");
    e->clients.erase(peerId);
  }
}

// ---------------------------------------------------------------------------
// Received streams

size_t OnHeader(char* data, size_t size, size_t count, void* user);
size_t OnBody(char* data, size_t size, size_t count, void* user);

// One stream fetched from a peer. The object is the user pointer of the curl callbacks, so it must
// stay at its address until DestroyRemote has removed the transfer.
struct Remote {
  uint32_t class_id = kRemoteClassId;
  NotificationEndPoint* owner = nullptr;
  std::string url;
  std::string peerId;
  bool urlSent = false;
  int peerPid = 0;
  CURLM* multi = nullptr;
  CURL* easy = nullptr;
  curl_slist* headers = nullptr;
  void* rc4 = nullptr;
  // Filled by reader, which is built on it; DestroyRemote therefore lets go of the reader first.
  void* parsed = nullptr;
  std::unique_ptr<core::JSON> reader;
  void* arguments = nullptr;
  // Moved forward by each "KeepAlive" event from the peer; once it has passed, OnKeepAlive reports
  // the incoming direction as lost.
  double keepAliveDeadline = 0;
  std::string scratch;
};

Remote& CheckRemote(void* user) {
  core::CheckPointer(user);
  auto* r = static_cast<Remote*>(user);
  core::CheckClassId(&r->class_id, kRemoteClassId);
  return *r;
}

// Turns one parsed event into a local notification. An event without type, notification or sender
// is dropped.
void HandleEvent(Remote& r) {
  NotificationEndPoint* e = r.owner;
  void* root = Dictionary_SkipRoot(r.parsed);
  const auto type = root ? Dictionary_GetStringByKey(root, "type") : std::nullopt;
  const auto notification = root ? Dictionary_GetStringByKey(root, "notification") : std::nullopt;
  const auto sender = root ? Dictionary_GetStringByKey(root, "sender") : std::nullopt;
  if (!type || !notification || !sender) {
    if (e->Verbose())
      e->log.LogError("Invalid - {}.{} ({})", type.value_or(""), notification.value_or(""), sender.value_or(""));
    return;
  }
  if (String_CompareWithoutCase(type->c_str(), "NotificationEndPoint") &&
      String_CompareWithoutCase(notification->c_str(), "KeepAlive")) {
    // A peer's keep-alive only extends the deadline. It isn't fired here, where it could be taken
    // for this end point's own timer.
    r.keepAliveDeadline = Time_GetCurrent() + workflow::kEndPointKeepAliveTimeout;
    return;
  }
  if (e->restricted) {
    bool allowed = false;
    for (const auto& pair : kRestrictedAllowed)
      if (String_CompareWithoutCase(type->c_str(), pair[0]) && String_CompareWithoutCase(notification->c_str(), pair[1]))
        allowed = true;
    if (!allowed) {
      if (e->Verbose()) e->log.LogError("Not allowed - {}.{}", *type, *notification);
      return;
    }
  }
  // The dictionary is reused, so arguments of the previous event must go first; an event without
  // arguments then starts from an empty one.
  Dictionary_Reset(r.arguments);
  void* given = nullptr;
  if (Dictionary_GetDictionaryByKey(root, "arguments", &given) && given)
    Dictionary_Merge(r.arguments, given, core::merge_flags::kOverwrite);
  if (e->Verbose()) {
    e->log.LogInfo("Incoming event - {}.{}", *type, *notification);
    if (!CarriesCredentials(type->c_str(), notification->c_str())) Dictionary_Dump(r.arguments);
  }
  // Set after the merge so that it overrides whatever the peer sent under this key.
  // OnAnyNotification skips events that carry it, which keeps the two processes from sending an
  // event back and forth without end.
  Dictionary_SetBooleanByKey(r.arguments, "isRemote", true);
  NotificationCenter_FireAfterDelay(type->c_str(), notification->c_str(), sender->c_str(), 0, r.arguments);
}

// libcurl calls this for each header line. The result must equal the length given, as any other
// value makes libcurl abort the transfer.
size_t OnHeader(char* data, size_t size, size_t count, void* user) {
  Remote& r = CheckRemote(user);
  NotificationEndPoint* e = r.owner;
  const size_t length = size * count;
  const std::string_view line(data, length);
  if (e->workerMode) {
    if (auto value = core::webget::HeaderGetValue(line, "EndPoint-PID")) {
      const std::string text(*value);
      const long pid = std::strtol(text.c_str(), nullptr, 0);
      // Only the process that started this worker is taken at its word:
      // the elevation command replaces itself with the worker.
      if (pid > 0 && pid == static_cast<long>(getppid()))
        r.peerPid = static_cast<int>(pid);
      else
        e->log.LogWarning("Peer process {} is not the parent, not trusted", text);
    }
  }
  // The id marks the incoming direction as up. The process id is used here too, so "EndPoint-PID"
  // has to arrive before "EndPoint-ID"; ResponseHeader sets them in that order.
  if (auto value = core::webget::HeaderGetValue(line, "EndPoint-ID")) {
    r.peerId = std::string(value->substr(0, kPeerIdMax));
    if (r.peerPid != 0 && e->workerMode) NotificationEndPoint_TrustPid(e, r.peerPid);
    ConnectionChange(e, r.peerId, true, true);
    r.reader->Reset();
  }
  return length;
}

// libcurl removes the chunk framing and delivers pieces that need not match events. With one and a
// half events in a piece, the first is handled and the reader keeps the half until the next call.
size_t OnBody(char* data, size_t size, size_t count, void* user) {
  Remote& r = CheckRemote(user);
  const size_t length = size * count;
  r.scratch.assign(data, length);
  auto* bytes = reinterpret_cast<uint8_t*>(r.scratch.data());
  // One key stream for the whole body: every byte is deciphered once.
  RC4_Decrypt(r.rc4, nullptr, 0, bytes, static_cast<int32_t>(length));
  size_t at = 0;
  while (at < length) {
    const size_t used = r.reader->Scan(bytes + at, length - at);
    // Steps on by at least one byte, so a Scan that consumes nothing can't hold the loop forever.
    at += std::max<size_t>(used, 1);
    if (r.reader->Ended()) {
      if (r.reader->error == 0)
        HandleEvent(r);
      else if (r.owner->Verbose())
        r.owner->log.LogError("Incomplete event dropped ({})", r.reader->error);
      r.reader->Reset();
    }
  }
  return length;
}

// Doesn't take the record out of remotes; the caller does. It must not be reached from OnHeader or
// OnBody, since libcurl doesn't allow a handle to be removed inside its own callbacks.
void DestroyRemote(Remote* r) {
  NotificationEndPoint* e = r->owner;
  // libcurl wants the transfer detached from the multi handle before either is cleaned up. The
  // header list is freed after the transfer, which refers to it without copying.
  if (r->multi && r->easy) curl_multi_remove_handle(r->multi, r->easy);
  if (r->easy) curl_easy_cleanup(r->easy);
  if (r->multi) curl_multi_cleanup(r->multi);
  curl_slist_free_all(r->headers);
  curl_global_cleanup();
  RC4_Delete(&r->rc4);
  r->reader.reset();
  Dictionary_Release(&r->parsed);
  Dictionary_Release(&r->arguments);
  // The peer's entry goes without a notification; where "Disconnected" is wanted, ConnectionChange
  // has to run first, as in NotificationEndPoint_Process.
  if (!r->peerId.empty()) e->clients.erase(r->peerId);
  e->log.LogInfo("End point removed - {}", WithoutKey(r->url));
  r->class_id = 0;
  delete r;
}

// Prepares the transfer without moving any data: the request goes out once
// NotificationEndPoint_Process performs it. The cipher key is the last part of the URL, the same
// text that the peer reads from the request's path.
Remote* CreateRemote(NotificationEndPoint* e, const char* url) {
  auto* r = new Remote;
  r->owner = e;
  r->url = url;
  const std::string_view key = URL_ParseFilename(url);
  r->rc4 = RC4_Create();
  RC4_SetDecryptKey(r->rc4, reinterpret_cast<const uint8_t*>(key.data()), key.size(), nullptr, 0);
  r->parsed = Dictionary_Create();
  r->reader = std::make_unique<core::JSON>(r->parsed);
  r->arguments = Dictionary_Create();
  r->keepAliveDeadline = Time_GetCurrent() + workflow::kEndPointKeepAliveTimeout;
  // Counted by libcurl and paired with the curl_global_cleanup in DestroyRemote.
  curl_global_init(CURL_GLOBAL_ALL);
  r->multi = curl_multi_init();
  r->easy = curl_easy_init();
  curl_easy_setopt(r->easy, CURLOPT_PROXY, "");
  // Matches every host, so proxy settings in the environment don't divert a loopback stream.
  curl_easy_setopt(r->easy, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(r->easy, CURLOPT_URL, url);
  curl_easy_setopt(r->easy, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(r->easy, CURLOPT_HEADERDATA, r);
  curl_easy_setopt(r->easy, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(r->easy, CURLOPT_WRITEDATA, r);
  curl_easy_setopt(r->easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(r->easy, CURLOPT_PROTOCOLS_STR, "http");
  r->headers = curl_slist_append(r->headers, String_Print("EndPoint-ID: %s", Id(e)).c_str());
  if (!r->urlSent) {
    // Offers the peer a URL for connecting back. The call registers a new pending key each time,
    // so it is made once per remote; without a listening port it returns no URL and the header is
    // left out.
    const std::string own = NotificationEndPoint_GetWebServerURL(e);
    if (!own.empty()) r->headers = curl_slist_append(r->headers, ("EndPoint-URL: " + own).c_str());
    r->urlSent = true;
  }
  curl_easy_setopt(r->easy, CURLOPT_HTTPHEADER, r->headers);
  curl_multi_add_handle(r->multi, r->easy);
  e->log.LogInfo("End point added - {}", WithoutKey(url));
  return r;
}

// ---------------------------------------------------------------------------
// Served streams

void AppendEvent(Connection& c, const char* type, const char* notification, const char* sender, void* info) {
  // Builds the event as JSON, enciphers it and queues it as one HTTP chunk. Ids count from 0
  // separately on each connection.
  NotificationEndPoint* e = c.owner;
  void* event = c.event;
  Dictionary_Reset(event);
  void* root = Dictionary_AddDictionary(event, nullptr, nullptr);
  Dictionary_SetStringByKey(root, "id", std::to_string(c.nextId++));
  Dictionary_SetStringByKey(root, "type", type ? type : "");
  Dictionary_SetStringByKey(root, "notification", notification ? notification : "");
  Dictionary_SetStringByKey(root, "sender", sender ? sender : "");
  if (info) {
    void* arguments = nullptr;
    Dictionary_AddDictionary(root, "arguments", &arguments, nullptr);
    Dictionary_Merge(arguments, info, core::merge_flags::kOverwrite);
    // Removed from the arguments built for the peer, so this key isn't sent.
    Dictionary_RemoveByKey(arguments, "canLocal");
  }
  if (e->Verbose() && !CarriesCredentials(type ? type : "", notification ? notification : "")) Dictionary_Dump(event);
  std::ostringstream out;
  out << core::JSON(event, true);
  std::string text = out.str();
  // Only unsent bytes count, plus the new text without its framing. The test comes before
  // enciphering, so a refused event doesn't advance the key stream.
  if (c.output.size() - c.sent + text.size() > workflow::kEndPointOutputLimit) {
    // The peer stopped reading: its stream is closed, and it disconnects.
    if (!c.overflow) e->log.LogError("Peer {} stopped reading, closing its stream", c.peerId);
    c.overflow = true;
    c.output.clear();
    c.sent = 0;
    return;
  }
  // Drops the sent front once it makes up at least half the buffer. With 100 bytes of which 60 are
  // sent, 40 are moved; with 30 sent nothing is. A removal never moves more bytes than it frees,
  // so the cost stays in proportion to the traffic.
  if (c.sent > 0 && c.sent * 2 >= c.output.size()) {
    c.output.erase(0, c.sent);
    c.sent = 0;
  }
  // The hexadecimal length and the line ends stay in clear because they are HTTP framing, which
  // the receiver's libcurl strips before OnBody. Only the text passes through the cipher, so both
  // key streams advance by the same count. A text of 26 bytes gets the length line "1a".
  c.output += String_Print("%llx\r\n", static_cast<unsigned long long>(text.size()));
  RC4_Encrypt(c.rc4, nullptr, 0, reinterpret_cast<uint8_t*>(text.data()), static_cast<int32_t>(text.size()));
  c.output += text;
  c.output += "\r\n";
}

// Decides what goes to the peer. Events that came from a peer are skipped, and so are those with a
// "canRemote" that isn't true; an event without that key is sent.
bool OnAnyNotification(void* user, const char* type, const char* notification, const char* sender, void* info) {
  Connection& c = CheckConnection(user);
  if (c.overflow) return true;
  if (info) {
    bool value = false;
    if (Dictionary_GetBooleanByKey(info, "isRemote", &value) && value) return true;
    void* item = nullptr;
    if (Dictionary_ItemFindByKey(info, "canRemote", nullptr, &item) &&
        !Dictionary_GetBooleanByKey(info, "canRemote").value_or(false))
      return true;
  }
  AppendEvent(c, type, notification, sender, info);
  return true;
}

// Both the timer and the sign of life. The notification fired here is also seen by
// OnAnyNotification and so reaches the peers, where it extends their deadlines. Each call
// schedules the next 8 seconds ahead, until the server is found not running.
bool OnKeepAlive(void* user, const char*, const char*, const char*, void*) {
  auto* e = Check(static_cast<NotificationEndPoint*>(user));
  if (!e->server || !WebServer_IsRunning(e->Server())) return true;
  Fire(e, "KeepAlive", kKeepAliveDelayMs);
  const double now = Time_GetCurrent();
  for (Remote* r : std::vector<Remote*>(e->remotes.begin(), e->remotes.end())) {
    if (r->keepAliveDeadline >= now) continue;
    e->log.LogInfo("Connection Changed - {} - {} - {}", r->peerId, "Incoming", "Timeout");
    ConnectionChange(e, r->peerId, true, false);
  }
  return true;
}

}  // namespace

// ---------------------------------------------------------------------------
// The server's observer

bool NotificationEndPoint::ConnectionOpen(core::WebServerConnection& conn) {
  auto* c = new Connection;
  c->owner = this;
  c->conn = &conn;
  c->rc4 = RC4_Create();
  c->event = Dictionary_Create();
  // Dictionary dumps of the end point's events go to its log.
  Dictionary_SetLogCallback(c->event, &log, core::PrintableLog<core::log_level::kInfo>);
  WebServer_ConnectionSetUserHandle(Server(), conn, c);
  return true;
}

// Only notes what the peer says about itself. Nothing is acted on until ResponseHeader has
// accepted the key.
void NotificationEndPoint::RequestHeader(core::WebServerConnection& conn) {
  Connection& c = CheckConnection(WebServer_ConnectionGetUserHandle(Server(), conn));
  c.peerId = WebServer_ConnectionGetRequestHeader(Server(), conn, "EndPoint-ID").substr(0, kPeerIdMax);
  const char* url = nullptr;
  c.hasEndPointUrl = WebServer_ConnectionGetRequestHeaderPtr(Server(), conn, "EndPoint-URL", &url) && url;
  c.endPointUrl = c.hasEndPointUrl ? url : "";
}

// Admits a stream when the path is a pending key; otherwise it answers 403. A connection that
// already streams is refused a second request, as its cipher and observer are set up once.
bool NotificationEndPoint::ResponseHeader(core::WebServerConnection& conn) {
  Connection& c = CheckConnection(WebServer_ConnectionGetUserHandle(Server(), conn));
  std::string path = WebServer_ConnectionGetFilename(Server(), conn);
  if (!path.empty() && path[0] == '/') path.erase(0, 1);
  void* item = nullptr;
  if (c.streaming || path.empty() || path.size() > kPathMax ||
      !Dictionary_ItemFindByKey(pendingKeys, path.c_str(), nullptr, &item)) {
    WebServer_ConnectionSetResponse(Server(), conn, 403, 0);
    return false;
  }
  RC4_SetEncryptKey(c.rc4, reinterpret_cast<const uint8_t*>(path.data()), path.size(), nullptr, 0);
  Dictionary_RemoveByKey(pendingKeys, path.c_str());
  WebServer_ConnectionSetResponse(Server(), conn, 200, -1);
  WebServer_ConnectionSetResponseHeader(Server(), conn, "Content-Type", "%s", "application/octet-stream");
  // The length of the stream isn't known in advance. AppendEvent writes the chunk framing itself.
  WebServer_ConnectionSetResponseHeader(Server(), conn, "Transfer-Encoding", "%s", "chunked");
  if (!workerMode) WebServer_ConnectionSetResponseHeader(Server(), conn, "EndPoint-PID", "%d", getpid());
  WebServer_ConnectionSetResponseHeader(Server(), conn, "EndPoint-ID", "%s", Id(this));
  // Connects back to the peer. That request offers a URL of ours in turn, but the peer already has
  // a remote for this host and NotificationEndPoint_AddEndPoint keeps it, so the exchange ends
  // there.
  if (c.hasEndPointUrl) NotificationEndPoint_AddEndPoint(this, c.endPointUrl.c_str());
  c.streaming = true;
  NotificationCenter_AddObserver(nullptr, nullptr, &c, OnAnyNotification);
  connections.insert(&c);
  ConnectionChange(this, c.peerId, false, true);
  return true;
}

// Hands over as much as fits. With 5000 bytes waiting and space for 2048, at most 2048 are
// offered, and sent grows by what was really taken, so the rest follows on later calls. An empty
// queue returns true and keeps the stream open.
bool NotificationEndPoint::ResponseBody(core::WebServerConnection& conn, int space) {
  Connection& c = CheckConnection(WebServer_ConnectionGetUserHandle(Server(), conn));
  if (c.overflow) return false;
  const size_t waiting = c.output.size() - c.sent;
  if (waiting == 0 || space <= 0) return true;
  int written = 0;
  const int size = static_cast<int>(std::min<size_t>(waiting, static_cast<size_t>(space)));
  if (!WebServer_ConnectionResponseWrite(Server(), conn, c.output.data() + c.sent, size, &written)) return false;
  c.sent += static_cast<size_t>(std::max(written, 0));
  if (c.sent == c.output.size()) {
    c.output.clear();
    c.sent = 0;
  }
  return true;
}

void NotificationEndPoint::ConnectionClose(core::WebServerConnection& conn) {
  // A connection the filter refused was never opened.
  void* user = WebServer_ConnectionGetUserHandle(Server(), conn);
  if (!user) return;
  Connection& c = CheckConnection(user);
  WebServer_ConnectionSetUserHandle(Server(), conn, nullptr);
  // The observer has to go before the record is deleted, or the next notification would reach
  // freed memory. A connection refused with 403 has no observer and changes no peer state.
  const bool streamed = connections.erase(&c) > 0;
  if (streamed) {
    NotificationCenter_RemoveObserver(nullptr, nullptr, &c, OnAnyNotification);
    ConnectionChange(this, c.peerId, false, false);
  }
  RC4_Delete(&c.rc4);
  Dictionary_Release(&c.event);
  c.class_id = 0;
  delete &c;
}

void NotificationEndPoint::ListenChanged(core::WebServer&, const unsigned char*, int) { Fire(this, "Running"); }

// ---------------------------------------------------------------------------
// The worker's filter

namespace workflow {

core::WebServerFilter::ValidateResult NotificationEndPointFilter::ValidateConnection(const unsigned char (&ip)[4],
                                                                                     int port, double time) {
  if (!ValidatePort(port, time)) return kRefused;
  if (ip[0] != 127 || ip[1] != 0 || ip[2] != 0 || ip[3] != 1) return kRefused;
  int pid = 0;
  if (!SocketOwner(ip, port, &pid) || pid <= 0) return kRefused;
  if (trusted_.count(pid)) return kAccepted;
  // The hold belongs to the process, not the connection: emplace keeps an existing deadline, so a
  // second connection from the same process doesn't extend it. After a refusal the entry is
  // erased, and a later attempt starts a new hold.
  auto [it, first] = waiting_.emplace(pid, time + kEndPointHoldSeconds);
  if (first) return kUndecided;
  if (Time_GetCurrent() < it->second) return kUndecided;
  waiting_.erase(it);
  return kRefused;
}

void NotificationEndPointFilter::TrustPid(int pid) {
  trusted_.insert(pid);
  waiting_.erase(pid);
}

}  // namespace workflow

namespace workflow::internal {
void SetSocketOwnerFunction(SocketOwnerFunction function) { g_socket_owner = function; }
}  // namespace workflow::internal

// ---------------------------------------------------------------------------
// Interface

NotificationEndPoint* NotificationEndPoint_Create() {
  auto* e = new NotificationEndPoint;
  e->Track();
  e->pendingKeys = Dictionary_Create();
  e->restricted = Platform_IsElevated();
  e->workerMode = WorkflowApp_IsWorker();
  e->server = std::make_unique<core::WebServer>(&e->log, e);
  const unsigned char loopback[4] = {127, 0, 0, 1};
  WebServer_SetListenIP(e->Server(), loopback);
  WebServer_ResetListenPort(e->Server());
  WebServer_SetPersistentConnections(e->Server(), true);
  return e;
}

// Accepts a pointer to null and clears the caller's pointer.
bool NotificationEndPoint_Delete(NotificationEndPoint** endPoint) {
  core::CheckPointer(endPoint);
  if (!*endPoint) return true;
  NotificationEndPoint* e = Check(*endPoint);
  // Stopping comes before reset(): std::unique_ptr becomes null before it deletes its object, so a
  // ConnectionClose arriving during destruction would find Server() null.
  WebServer_Stop(e->Server());
  e->server.reset();
  for (Remote* r : e->remotes) DestroyRemote(r);
  e->remotes.clear();
  if (e->keepAliveObserved)
    NotificationCenter_RemoveInstanceObserver("NotificationEndPoint", "KeepAlive", Id(e), e, OnKeepAlive);
  Dictionary_Release(&e->pendingKeys);
  e->Untrack();
  e->class_id = 0;
  delete e;
  *endPoint = nullptr;
  return true;
}

const char* NotificationEndPoint_GetInstanceId(NotificationEndPoint* endPoint) { return Id(Check(endPoint)); }

bool NotificationEndPoint_Start(NotificationEndPoint* endPoint) {
  NotificationEndPoint* e = Check(endPoint);
  // Created on the first start and kept for later ones. It is installed before the server starts,
  // so no connection can come in unfiltered.
  if (e->workerMode && !e->filter) {
    auto filter = std::make_unique<workflow::NotificationEndPointFilter>();
    e->filter = filter.get();
    // The launcher is our parent (the elevation command replaces itself with
    // us), and "EndPoint-PID" is trusted only when it names the parent. Trust
    // it from the start, so its connect-back can't be refused while the hold
    // runs out before that header has been read.
    if (const pid_t parent = getppid(); parent > 1) filter->TrustPid(parent);
    e->server->set_filter(std::move(filter));
  }
  return e->server->Start();
}

bool NotificationEndPoint_Stop(NotificationEndPoint* endPoint) {
  WebServer_Stop(Check(endPoint)->Server());
  return true;
}

bool NotificationEndPoint_IsRunning(NotificationEndPoint* endPoint) {
  return WebServer_IsRunning(Check(endPoint)->Server());
}

// True with at least one served stream; the fetched ones aren't considered.
bool NotificationEndPoint_IsConnected(NotificationEndPoint* endPoint) {
  NotificationEndPoint* e = Check(endPoint);
  return WebServer_IsRunning(e->Server()) && !e->connections.empty();
}

// Each call makes a new key and leaves it pending until a stream uses it or
// NotificationEndPoint_RemoveWebServerURL withdraws it. Returns an empty string when there is no
// active port.
std::string NotificationEndPoint_GetWebServerURL(NotificationEndPoint* endPoint) {
  NotificationEndPoint* e = Check(endPoint);
  const int port = WebServer_GetActiveListenPort(e->Server());
  if (port <= 0) return {};
  const std::string key = String_Guid();
  Dictionary_SetBooleanByKey(e->pendingKeys, key.c_str(), true);
  return String_Print("http://127.0.0.1:%d/%s", port, key.c_str());
}

// Withdraws the key after the last slash. A stream already accepted with it goes on, since its key
// was removed at that time.
bool NotificationEndPoint_RemoveWebServerURL(NotificationEndPoint* endPoint, const char* url) {
  NotificationEndPoint* e = Check(endPoint);
  core::CheckPointer(url);
  const char* slash = std::strrchr(url, '/');
  if (!slash) return false;
  Dictionary_RemoveByKey(e->pendingKeys, slash + 1);
  return true;
}

// Has an effect only in a worker that has been started, because the filter is made then; it
// returns true either way.
bool NotificationEndPoint_TrustPid(NotificationEndPoint* endPoint, int pid) {
  NotificationEndPoint* e = Check(endPoint);
  if (e->workerMode && e->filter) e->filter->TrustPid(pid);
  return true;
}

// Takes localhost URLs that carry a key. Where a remote for the same host exists, that one is
// kept, the new URL is ignored and the result is still true.
bool NotificationEndPoint_AddEndPoint(NotificationEndPoint* endPoint, const char* url) {
  NotificationEndPoint* e = Check(endPoint);
  core::CheckPointer(url);
  if (!URL_IsLocalhost(url)) return false;
  // The key keys the stream: a URL without one cannot be read.
  if (URL_ParseFilename(url).empty()) {
    e->log.LogError("End point URL without a key refused - {}", WithoutKey(url));
    return false;
  }
  for (Remote* r : e->remotes)
    if (URL_CompareHosts(r->url.c_str(), url)) return true;
  e->remotes.push_back(CreateRemote(e, url));
  return true;
}

// Matches the whole URL without case, key included, unlike the comparison by host when adding.
// Returns true even if nothing matched.
bool NotificationEndPoint_RemoveEndPoint(NotificationEndPoint* endPoint, const char* url) {
  NotificationEndPoint* e = Check(endPoint);
  core::CheckPointer(url);
  for (auto it = e->remotes.begin(); it != e->remotes.end(); ++it) {
    if (!String_CompareWithoutCase((*it)->url.c_str(), url)) continue;
    Remote* r = *it;
    e->remotes.erase(it);
    DestroyRemote(r);
    break;
  }
  return true;
}

// Runs the server first, then each transfer, whose callbacks deliver the peers' events. Returns
// whether remotes are left, but true while the server isn't running.
bool NotificationEndPoint_Process(NotificationEndPoint* endPoint) {
  NotificationEndPoint* e = Check(endPoint);
  e->server->Process();
  if (!WebServer_IsRunning(e->Server())) return true;
  Remote* ended = nullptr;
  for (Remote* r : e->remotes) {
    int running = 0;
    curl_multi_perform(r->multi, &running);
    // No running transfer means the stream has ended. The loop stops at the first such remote and
    // removal waits until after it, because erasing from remotes would invalidate the iteration;
    // the remaining remotes get their turn on the next call.
    if (running == 0) {
      ended = r;
      break;
    }
  }
  if (ended) {
    int left = 0;
    while (CURLMsg* message = curl_multi_info_read(ended->multi, &left)) {
      if (message->msg != CURLMSG_DONE) continue;
      ConnectionChange(e, ended->peerId, true, false);
      // Copied because the removal deletes the record that owns the string.
      const std::string url = ended->url;
      NotificationEndPoint_RemoveEndPoint(e, url.c_str());
      break;
    }
  }
  return !e->remotes.empty();
}
