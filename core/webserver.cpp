/*
 * Serves HTTP in passes: each pass of Process opens the listener if it is closed, takes in
 * accepted sockets and moves the listed connections through ordered phases, from open through the
 * request and the response to finish, linger, close and done. Bytes go through a duplex stream per
 * connection, which reader and writer steps fill and empty while the phases run, so both sides
 * share atomics such as read_mode, read_budget, shutdown_state and socket_closed. The filter
 * decides who is let in and the observer supplies the answers. A persistent connection returns
 * from finish to the request header. Process does nothing until Start has been called.
 */
#include "core/webserver.h"

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstdarg>
#include <cstring>
#include <deque>
#include <mutex>
#include <shared_mutex>
#include <vector>

#include "core/asyncsocket.h"
#include "core/class.h"
#include "core/debug.h"
#include "core/dictionary.h"
#include "core/duplexstream.h"
#include "core/eventqueue.h"
#include "core/mime.h"
#include "core/str.h"
#include "core/thread.h"
#include "core/time.h"
#include "core/url.h"
#include "core/webheader.h"
#include "core/webserver_impl.h"

namespace core {

using namespace webserver_internal;

namespace {

// These names serve the log. The phase values themselves are compared as ranges further down, such
// as phase <= kLinger for connections whose stream is still kicked, so a new phase has to be
// placed by value and not just named here.
const StringTableItem kConnectionPhases[] = {
    {kUnknown, "Unknown"},
    {kOpen, "Open"},
    {kRequestHeader, "RequestHeader"},
    {kRequestBody, "RequestBody"},
    {kResponseHeader, "ResponseHeader"},
    {kResponseBody, "ResponseBody"},
    {kResponseFinish, "ResponseFinish"},
    {kLinger, "Linger"},
    {kClose, "Close"},
    {kDone, "Done"},
};

// Shared by the status line and WebServer_TranslateResponseCode. When the lookup gives empty text,
// ResponseBegin sends the number alone.
const StringTableItem kResponseCodes[] = {
    {0, ""},
    {200, "OK"},
    {201, "Created"},
    {202, "Accepted"},
    {204, "No Content"},
    {206, "Partial Content"},
    {301, "Moved Permanently"},
    {302, "Moved Temporarily"},
    {304, "Not Modified"},
    {400, "Bad Request"},
    {401, "Authorization Required"},
    {403, "Forbidden"},
    {404, "Object Not Found"},
    {413, "Payload Too Large"},
    {416, "Requested Range Not Satisfiable"},
    {429, "Too Many Requests"},
    {500, "Internal Server Error"},
    {501, "Not Implemented"},
    {502, "Bad Gateway"},
    {503, "Service Unavailable"},
    {505, "HTTP Version Not Supported"},
    {509, "Bandwidth Limit Exceeded"},
};

const char* PhaseName(int phase) { return String_FromTable(kConnectionPhases, phase); }

std::string IpText(const unsigned char* ip) { return fmt::format("{}.{}.{}.{}", ip[0], ip[1], ip[2], ip[3]); }

}  // namespace

// An observer that does not override this takes no request bodies: PhaseRequestBody then throws
// the bytes away and answers 405 once the whole body has come in.
bool WebServer::Observer::RequestBody(WebServerConnection&, int) { return false; }

// Listening.

bool Impl::TryListen() {
  // One port is tried per call, in turn: with three ports, attempts 0, 1 and 2 use entries 0, 1
  // and 2, and attempt 3 starts over at the first. The lock keeps the list steady while an entry
  // is picked.
  std::shared_lock lock(ports_mutex);
  const int n = static_cast<int>(ports.size());
  const int index = n > 0 ? attempts % n : 0;
  const double now = pass_time.load();
  // The wait falls between rounds, so the other ports of a round follow on the next passes without
  // delay. With no port or a single one, each retry starts a round and has to wait. Zero attempts,
  // as set by Start or a port change, means an immediate try.
  if (index == 0 && attempts != 0 && now - last_attempt <= attempt_wait) return false;
  // Port 0 leaves the choice to the system, which is why the bound port is read back from the
  // socket below.
  const int port = n > 0 ? ports[index] : 0;
  AsyncSocket_Close(listener);
  std::memset(active_ip, 0, sizeof active_ip);
  active_port = 0;
  bool listening = false;
  static const uint8_t kAny[4] = {0, 0, 0, 0};
  // A first octet of 0 counts as no address given, and the listener then binds to all interfaces.
  const uint8_t* address = listen_ip[0] == 0 ? kAny : listen_ip;
  if (!AsyncSocket_Open(listener, 1)) {
    log.LogDebug("Unable to open a socket for listen");
  } else if (!AsyncSocket_Bind(listener, address, port < 1 ? 0 : port)) {
    log.LogDebug("Unable to bind for listen ({}:{}) [{}]", IpText(address), port, AsyncSocket_GetLastError(listener));
    AsyncSocket_Close(listener);
  } else if (!AsyncSocket_Listen(listener, kListenBacklog)) {
    log.LogDebug("Unable to listen ({}:{}) [{}]", IpText(address), port, AsyncSocket_GetLastError(listener));
    AsyncSocket_Close(listener);
  } else {
    uint8_t ip[4];
    int bound = 0;
    // active_port is what the rest of the server goes by: zero means not listening, and
    // HostAllowed compares against it. A listener whose address cannot be read back is therefore
    // closed again.
    if (AsyncSocket_GetLocalIP(listener, ip, &bound)) {
      std::memcpy(active_ip, ip, 4);
      active_port = bound;
      listening = true;
      log.LogDebug("Listening for incoming connections ({}:{})", IpText(active_ip), active_port);
    } else {
      AsyncSocket_Close(listener);
    }
  }
  // Successes count too. If the listener is closed later, the next try goes on with the following
  // port, or waits when a new round begins.
  ++attempts;
  last_attempt = now;
  return listening;
}

bool Impl::Process() {
  if (!running) return true;
  Guarded([&] {
    // One clock reading serves the whole pass, so that phase changes and time-outs of all
    // connections are measured against the same moment.
    pass_time.store(Now());
    bool opened = false;
    if (!AsyncSocket_IsOpen(listener)) opened = TryListen();
    if (AsyncSocket_IsOpen(listener)) AsyncSocket_StartAccepting(listener);
    if (opened) observer->ListenChanged(*owner, active_ip, active_port);
    TakeAccepted();
    // The successor is read first because ProcessConnection may destroy c.
    for (WebServerConnection* c = first; c && running;) {
      WebServerConnection* next = c->next;
      ProcessConnection(c);
      c = next;
    }
    // Nothing held for later while idle.
    if (count == 0) DropSpareStreams();
  });
  return true;
}
// Connection processing.

void Impl::SetPhase(WebServerConnection* c, int phase) {
  // kDone is final, and setting the current phase again changes nothing, not even last_activity. A
  // real change counts as activity and so restarts the idle time-out.
  if (c->phase == phase || c->phase == kDone) return;
  if (c->Verbose(0)) c->log.LogDebug("Phase change - {} > {}", PhaseName(c->phase), PhaseName(phase));
  c->phase = static_cast<uint8_t>(phase);
  c->last_activity = pass_time.load();
  // Both flags are derived from the phase: wants_space holds in kResponseBody alone, wants_drain
  // from kResponseFinish through kClose. Changing the phase without SetPhase would leave them
  // stale.
  c->wants_space.store(phase == kResponseBody);
  c->wants_drain.store(phase >= kResponseFinish && phase <= kClose);
}

// Clears what belongs to one request. The verdict, the user handle and the stream stay, so bytes
// of a following request that are already buffered are still found. A length of -1 means none was
// given, which is different from a body of 0 bytes.
void Impl::ResetRequest(WebServerConnection* c) {
  c->method.clear();
  c->version.clear();
  c->url.clear();
  c->referer.clear();
  c->user_agent.clear();
  Dictionary_Reset(c->request_headers);
  Dictionary_Reset(c->response_headers);
  c->request_length = -1;
  c->response_length = -1;
  c->body_read = 0;
  c->body_written = 0;
  c->response_code = 0;
  c->persistent = false;
  c->headers_sent = false;
  c->last_activity = pass_time.load();
  c->head_request = false;
  c->close_after = false;
  c->body_refused = false;
  c->body_overrun = false;
  c->head_started = 0;
  c->refusal = 0;
}

// Runs phases until one leaves the phase as it was, then looks at closing and time-outs. A fully
// buffered request can thus be answered in one call, and so can the next one behind it on a
// persistent connection. The connection may be destroyed on return, so a caller must not touch it
// without knowing that it still exists.
void Impl::ProcessConnection(WebServerConnection* c) {
  if (c->closed) {
    Destroy(c);
    return;
  }
  // Keeps a call made from inside an observer callback from running the phases a second time.
  // WebServer_ConnectionRequestRead reads the same flag to decide whether the connection needs
  // another pass.
  if (c->processing) return;
  c->processing = true;
  bool failed = false;
  for (;;) {
    if (c->phase <= kLinger) {
      // Output put since the last step, or a step still owed to learn that
      // the last answer is out.
      KickWriter(c, true);
      KickReader(c);
    }
    const uint8_t before = c->phase;
    if (!RunPhase(c)) {
      failed = true;
      break;
    }
    if (c->phase == before) break;
  }
  // The last phase step may have put output or changed the read mode after the kicks at the top of
  // the loop.
  if (!failed && c->phase <= kLinger) {
    KickWriter(c, false);
    KickReader(c);
  }
  // A phase that returns false has given the connection up, so the close is forced and does not
  // wait for pending output.
  if (failed) {
    c->processing = false;
    ConnectionClose(c, true);
    Destroy(c);
    return;
  }
  const double now = pass_time.load();
  bool close = false;
  bool expired = false;
  int32_t expected = 1;
  // Taking the flag back to 0 consumes the signal, so one closed socket is acted on once even if
  // the connection then stays in kClose for several passes.
  if (c->socket_closed.compare_exchange_strong(expected, 0)) {
    close = true;
  } else if (timeout > 0 && now - c->last_activity > timeout) {
    log.LogDebug("Timeout [{:.1f}]", now - c->last_activity);
    // head_started is set at the first bytes of a head and not moved by later ones, so a head that
    // trickles in is still bounded. This limit holds even when the idle time-out is switched off.
    close = expired = true;
  } else if (c->phase <= kRequestHeader && c->head_started > 0 && now - c->head_started > kWebServerHeadTimeout) {
    log.LogDebug("Request header timeout [{:.1f}]", now - c->head_started);
    close = expired = true;
  }
  if (close && c->phase < kClose) SetPhase(c, kClose);
  // Output that made no progress for the whole time-out never will: a
  // peer that stopped reading would otherwise hold the connection forever.
  if (c->phase == kClose) ConnectionClose(c, expired);
  c->processing = false;
  // ConnectionClose may have returned early because output is still pending. In that case closed
  // is false, the connection stays in the list and a later pass tries again.
  if (c->closed) Destroy(c);
}

// True means the connection is sound, whether or not it moved on; ProcessConnection learns of
// progress by comparing phases. False makes it force the connection closed.
bool Impl::RunPhase(WebServerConnection* c) {
  switch (c->phase) {
    case kOpen:
      return PhaseOpen(c);
    case kRequestHeader:
      return PhaseRequestHeader(c);
    case kRequestBody:
      return PhaseRequestBody(c);
    case kResponseHeader:
      return PhaseResponseHeader(c);
    case kResponseBody:
      return PhaseResponseBody(c);
    case kResponseFinish:
      return PhaseResponseFinish(c);
    case kLinger:
      return PhaseLinger(c);
    case kClose:
      ConnectionClose(c, false);
      return true;
    case kDone:
      return true;
    default:
      log.LogDebug("Unknown state ({})", static_cast<int>(c->phase));
      return false;
  }
}

// The verdict is kept on the connection because PhaseResponseHeader hands it to the filter again
// with the path.
bool Impl::PhaseOpen(WebServerConnection* c) {
  c->verdict = filter->ValidateConnection(c->remote_ip, c->remote_port, c->last_activity);
  // Undecided leaves the phase at kOpen, so the filter is asked again on the next pass.
  // last_activity is not touched, and the idle time-out keeps running meanwhile.
  if (c->verdict == WebServerFilter::kUndecided) return true;
  if (c->Verbose(0)) c->log.LogDebug("Open connection [{}:{}]", IpText(c->remote_ip), c->remote_port);
  if (c->verdict == WebServerFilter::kRefused) {
    filter->BlockPort(c->remote_port, c->last_activity, true);
    SetPhase(c, kClose);
    c->log.LogDebug("Remote TCP connection has been blocked ({}:{})", IpText(c->remote_ip), c->remote_port);
    return true;
  }
  SetPhase(c, observer->ConnectionOpen(*c) ? kRequestHeader : kClose);
  return true;
}

// Accepts a Host value that names this machine: the loopback names, the configured address or the
// address the connection came in on. Without a port, 80 is assumed. With active_port 8080,
// "localhost:8080" passes, "localhost" fails on the port and "example.com:8080" fails on the name,
// even if that name resolves to this machine.
bool Impl::HostAllowed(WebServerConnection* c, std::string_view host) {
  std::string_view name = host;
  int port = 80;
  // A bracketed IPv6 address contains colons of its own and is not split. It stays whole and
  // matches none of the names below.
  if (const size_t colon = host.rfind(':'); colon != std::string_view::npos && host.find(']') == std::string_view::npos) {
    name = host.substr(0, colon);
    const std::optional<int> parsed = URL_ParsePortNumber(host.substr(colon + 1));
    if (!parsed) return false;
    port = *parsed;
  }
  // A socketless connection did not come through the listener, so its port has nothing to agree
  // with.
  if (port != active_port && !c->socketless) return false;
  if (name == "127.0.0.1" || CaseEqual(name, "localhost")) return true;
  if (listen_ip[0] != 0 && name == IpText(listen_ip)) return true;
  return c->local_ip[0] != 0 && name == IpText(c->local_ip);
}

// A head that cannot be read closes the connection at once, unless an
// earlier answer on it may still be on its way: a reset would destroy that
// answer too, so the connection ends as after a last answer.
bool Impl::FailHead(WebServerConnection* c, const char* message) {
  log.LogDebug("{}", message);
  if (!c->answered || c->socketless) return false;
  // With headers_sent set, ResponseBegin adds nothing in the finish phase, so the unreadable head
  // gets no answer of its own. Clearing persistent makes that phase drain the earlier output and
  // shut down instead of waiting for another request.
  SetReadMode(c, kReadPaused);
  c->persistent = false;
  c->headers_sent = true;
  SetPhase(c, kResponseFinish);
  return true;
}

// Answers a request without a body, and closes afterwards: one the observer
// never sees, or one it refused (keepHeaders: with the headers it set).
void Impl::Refuse(WebServerConnection* c, int code, bool keepHeaders) {
  c->log.LogDebug("Request refused [{}]", code);
  // A body the engine went on to read with the head stays unread from here.
  int body = kReadBody;
  // The exchange succeeds only while the mode is kReadBody, so a mode set for another purpose is
  // left alone.
  c->read_mode.compare_exchange_strong(body, kReadPaused);
  c->persistent = false;
  c->close_after = true;
  c->head_request = false;
  if (!keepHeaders) Dictionary_Reset(c->response_headers);
  // This has to follow the reset above, which would otherwise wipe these headers with the rest.
  SetStandardHeaders(c);
  c->response_code = code;
  // Zero rather than -1 makes the answer carry "Content-Length: 0", so the client knows at once
  // that it is complete.
  c->response_length = 0;
  SetPhase(c, kResponseFinish);
}

// Waits for a complete head, parses it, refuses what is not acceptable, asks the observer, and
// then picks the body phase or the response phase. Returning true without a phase change means
// more bytes are needed.
bool Impl::PhaseRequestHeader(WebServerConnection* c) {
  char area[kWebServerHeaderLimit];
  int block_length = 0;
  int waiting = 0;
  bool resume = false;
  {
    DuplexStream_ReadLock(c->stream);
    // This call just looks at the buffered bytes. They are taken out by the second form below once
    // the blank line has been found, so a partial head stays in the stream and is searched again
    // next time.
    const std::span<const uint8_t> bytes = DuplexStream_ReadGet(c->stream);
    waiting = static_cast<int>(bytes.size());
    // Only a head that ends within the limit can be taken.
    const std::string_view text(reinterpret_cast<const char*>(bytes.data()),
                                std::min<size_t>(bytes.size(), kWebServerHeaderLimit - 1));
    // For "GET / HTTP/1.1", "Host: x" and the blank line, end is 23 and 27 bytes are taken.
    // Whatever follows, a body or another request, stays in the stream.
    const size_t end = text.find("\r\n\r\n");
    if (end != std::string_view::npos && end + 4 > 4) {
      block_length = static_cast<int>(end + 4);
      const int got = DuplexStream_ReadGet(c->stream, area, block_length);
      if (got != block_length) {
        DuplexStream_ReadUnlock(c->stream);
        log.LogDebug("Bad stream reading request headers");
        return false;
      }
    } else if (waiting < kWebServerHeaderLimit) {
      // Reading is taken up again under the lock the engine's read holds
      // when it pauses at a complete head. Decided after the lock, the pause
      // for a head that came meanwhile would be undone, and the end of
      // stream behind that head read and the socket closed before the head
      // is answered.
      int paused = kReadPaused;
      resume = c->read_mode.compare_exchange_strong(paused, kReadHead);
    }
    DuplexStream_ReadUnlock(c->stream);
  }
  if (block_length == 0) {
    if (void (*hook)() = g_head_look_hook.load()) hook();
    if (waiting >= kWebServerHeaderLimit) return FailHead(c, "Header too large");
    // The clock starts with the first byte and not with the phase, so a persistent connection that
    // idles between requests is not held to the head limit.
    if (waiting > 0 && c->head_started == 0) c->head_started = pass_time.load();
    // Wait for more. Reading waits for the last answer to be out; should its
    // write step have been missed, a pass probes again.
    if (resume) KickReader(c);
    if (c->read_waits.load()) KickWriter(c, true);
    return true;
  }
  const std::string_view block(area, static_cast<size_t>(block_length));
  const HeadLines lines = ReadHeadLines(block);

  Dictionary_Reset(c->request_headers);
  WebGet_HeaderToDictionary(block, c->request_headers, true);
  std::vector<std::string> words;
  void* first_item = nullptr;
  void* list = nullptr;
  // The request line is looked for as the first item, split into a list. If the item has another
  // form, words stays empty and the head counts as malformed.
  if (Dictionary_ItemGetFirst(c->request_headers, &first_item) &&
      Dictionary_ItemGetType(c->request_headers, first_item) == dictionary_kind::kList &&
      Dictionary_ItemGetDictionaryHandle(c->request_headers, first_item, &list)) {
    void* word = nullptr;
    for (bool more = Dictionary_ItemGetFirst(list, &word); more; more = Dictionary_ItemGetNext(list, word, &word)) {
      const char* text = nullptr;
      int length = 0;
      if (Dictionary_ItemGetBufferPtr(list, word, &text, &length))
        words.emplace_back(text, static_cast<size_t>(length));
    }
  }
  bool malformed = words.size() != 3;
  c->method = words.size() > 0 ? words[0] : std::string();
  c->url = words.size() > 1 ? words[1] : std::string();
  c->version.clear();
  int version_refusal = 0;
  if (words.size() > 2) {
    const size_t slash = words[2].find('/');
    // "HTTP/1.1" gives the version "1.1". The full word goes to VersionRefusal separately, because
    // the stored text is cut to kMaxVersionLength.
    if (slash == std::string::npos)
      malformed = true;
    else
      c->version = words[2].substr(slash + 1, kMaxVersionLength);
    version_refusal = VersionRefusal(words[2]);
  }
  c->filename = std::string(URL_ParsePath(c->url.c_str(), false));
  // The filename is more than a label: SetStandardHeaders derives the content type from it and the
  // filter checks it as the path.
  if (c->filename.empty()) c->filename = "default.htm";
  c->head_request = CaseEqual(c->method, "HEAD");
  const bool is_post = CaseEqual(c->method, "POST");
  const bool http10 = c->version == "1.0";
  // Other methods keep -1 here, so their bodies are never awaited. Such a request is answered
  // straight away and the connection is closed after it.
  if (is_post && lines.length >= 0) c->request_length = lines.length;
  c->referer = WebServer_ConnectionGetRequestHeader(owner, *c, "Referer");
  c->user_agent = WebServer_ConnectionGetRequestHeader(owner, *c, "User-Agent");
  const std::string connection = WebServer_ConnectionGetRequestHeader(owner, *c, "connection");
  // A body that is not read must not be taken for the next request.
  c->close_after = !is_post && lines.length > 0;
  // HTTP/1.0 has to ask for persistence with "keep-alive", while other versions have it unless the
  // value starts with "close". A GET that declares 5 bytes of body is not persistent under either
  // rule.
  c->persistent = persistent_connections && !c->close_after &&
                  (http10 ? HasToken(connection, "keep-alive") : !CaseStartsWith(connection, "close"));

  if (c->Verbose(8)) {
    c->log.LogDebug("Method [{}]", c->method);
    c->log.LogDebug("URL [{}] [{}]", c->url, c->filename);
    c->log.LogDebug("User Agent [{}]", c->user_agent);
    c->log.LogDebug("Version [{}]", c->version);
    c->log.LogDebug("Persistent [{}]", c->persistent ? "true" : "false");
    c->log.LogDebug("---- Header In Begin ----");
    Dictionary_Dump(c->request_headers);
    c->log.LogDebug("---- Header In End ----");
  }
  // A head without a proper request line gets no status at all; the checks after this one answer
  // with a code. head_started is cleared in between, since the head is complete and the next one
  // gets its own time.
  if (malformed) return FailHead(c, "Malformed request headers");
  c->head_started = 0;
  if (lines.bad || c->method.size() > kMaxMethodLength || !IsToken(c->method) || version_refusal == 400) {
    Refuse(c, 400);
    return true;
  }
  if (version_refusal != 0) {
    Refuse(c, version_refusal);
    return true;
  }
  // HTTP/1.1 requires a Host header. An HTTP/1.0 request may come without one, and then the host
  // check below is skipped.
  if (IsUnsafePath(c->filename) || (!http10 && lines.hosts == 0)) {
    Refuse(c, 400);
    return true;
  }
  if (lines.hosts == 1 && !HostAllowed(c, lines.host)) {
    Refuse(c, 403);
    return true;
  }
  Dictionary_Reset(c->response_headers);
  c->refusal = 0;
  // WebServer_ConnectionRefuse is accepted only while this flag is set. It records the code, which
  // is acted on after the callback has returned, so the observer never has the phase changed under
  // it.
  c->in_request_callback = true;
  observer->RequestHeader(*c);
  c->in_request_callback = false;
  // Refused on its head: no byte of its body is read, nor asked for.
  if (c->refusal != 0) {
    Refuse(c, c->refusal, true);
    return true;
  }
  // A client that sent this header holds its body back until it gets the interim answer. It is
  // sent after the observer has had its chance to refuse, and not to HTTP/1.0, which has no
  // interim answers.
  if (c->request_length > 0 && !http10 &&
      CaseEqual(WebServer_ConnectionGetRequestHeader(owner, *c, "Expect"), "100-continue") &&
      !PutOutput(c, "HTTP/1.1 100 Continue\r\n\r\n")) {
    log.LogDebug("Failed writing to stream");
    return false;
  }
  if (c->request_length >= 1) {
    // Under the reading lock: the engine may be reading the body already,
    // and a budget counted before its last bytes would read past the body.
    DuplexStream_ReadLock(c->stream);
    const int64_t buffered = DuplexStream_ReadGetBufferUsed(c->stream);
    // The budget is what still has to come from the socket: for a length of 1000 with 300 bytes
    // buffered it is 700. If the buffer already holds the whole body, reading pauses, and any
    // bytes beyond it belong to the next request.
    c->read_budget.store(c->request_length - buffered);
    c->read_mode.store(c->request_length > buffered ? kReadBody : kReadPaused);
    DuplexStream_ReadUnlock(c->stream);
    KickReader(c);
    SetPhase(c, kRequestBody);
  } else {
    SetPhase(c, kResponseHeader);
  }
  return true;
}

// body_read is advanced by the observer's calls to WebServer_ConnectionRequestRead, or by the
// discard below. The cap keeps the next request out of reach: with length 10, 8 bytes read and 30
// buffered, the observer is offered 2.
bool Impl::PhaseRequestBody(WebServerConnection* c) {
  const int64_t left = c->request_length - c->body_read;
  const int available =
      static_cast<int>(std::min<int64_t>(DuplexStream_ReadGetBufferUsed(c->stream), std::max<int64_t>(left, 0)));
  bool taken = true;
  if (available >= 1) {
    // One false answer settles it for the whole body. The observer is not asked again and the rest
    // is discarded as it arrives.
    if (!c->body_refused) {
      c->in_request_callback = true;
      c->body_refused = !observer->RequestBody(*c, available);
      c->in_request_callback = false;
      if (c->refusal != 0) {
        // The rest of the body is never read.
        SetReadMode(c, kReadPaused);
        Refuse(c, c->refusal, true);
        return true;
      }
    }
    taken = !c->body_refused;
    if (c->body_refused) {
      DuplexStream_ReadLock(c->stream);
      DuplexStream_ReadDiscard(c->stream, available);
      DuplexStream_ReadUnlock(c->stream);
      c->body_read += available;
    }
  }
  if (c->body_read >= c->request_length) {
    if (taken) {
      SetPhase(c, kResponseHeader);
    } else {
      // The 405 waits until the body has been consumed, so a persistent connection continues
      // exactly at the next request's head.
      SetStandardHeaders(c);
      WebServer_ConnectionSetResponse(owner, *c, 405, 0);
      SetPhase(c, kResponseFinish);
    }
  }
  return true;
}

// The phase that calls this before the observer's ResponseHeader lets the observer replace these
// values. Those the observer set earlier, in RequestHeader, are set anew here.
void Impl::SetStandardHeaders(WebServerConnection* c) {
  Dictionary_SetStringByKey(c->response_headers, "Server", kWebServerCoreName);
  const double now = Time_GetCurrentEncodedGMT();
  // The date text is shared by all connections and formatted again only when the whole part of the
  // time has changed.
  if (static_cast<int64_t>(now) != static_cast<int64_t>(date_second)) {
    date_second = now;
    Time_EncodedString(now, time_style::kHttp, date_text);
  }
  Dictionary_SetStringByKey(c->response_headers, "Date", date_text);
  const Mime& mime = Mime::Find(c->filename);
  Dictionary_SetStringByKeyPrint(c->response_headers, "Content-Type", "%s/%s", mime.type, mime.subtype);
}

// The path is checked before the port, and a failed path check skips the port check. If the
// observer returns false, the answer skips the body phase; its header is still sent, by
// ResponseBegin in the finish phase.
bool Impl::PhaseResponseHeader(WebServerConnection* c) {
  SetStandardHeaders(c);
  if (filter->ValidatePath(c->filename.c_str(), c->verdict) &&
      filter->ValidatePort(c->remote_port, c->last_activity)) {
    SetPhase(c, observer->ResponseHeader(*c) ? kResponseBody : kResponseFinish);
    return true;
  }
  if (c->Verbose(1)) c->log.LogDebug("Request blocked ({}:{})", IpText(c->remote_ip), c->remote_port);
  WebServer_ConnectionSetResponse(owner, *c, 403, 0);
  SetPhase(c, kResponseFinish);
  return true;
}

// Each run sends the header if that is still to be done and asks the observer for one more
// portion, at most as large as the free output space. A false return from the observer ends the
// body. A HEAD request never reaches the observer's ResponseBody.
bool Impl::PhaseResponseBody(WebServerConnection* c) {
  if (!ResponseBegin(c)) return false;
  if (c->head_request) {
    SetPhase(c, kResponseFinish);
    return true;
  }
  const int space = DuplexStream_WriteGetBufferLeft(c->stream);
  if (space > 0 && !observer->ResponseBody(*c, space)) SetPhase(c, kResponseFinish);
  // The step that told us of free space may still be sending: the next one
  // starts after it.
  KickWriter(c, false);
  // Past its length the body can only be cut off.
  return !c->body_overrun;
}

bool Impl::PhaseResponseFinish(WebServerConnection* c) {
  // A client counts bytes, so with 60 written for a length of 100 it would take the next answer
  // for the missing 40. Cutting the connection is the only way left to show the error. A length of
  // -1 is not checked, as the end of the connection marks the end of that body.
  if (!c->head_request &&
      (c->body_overrun || (c->response_length > 0 && c->body_written != c->response_length))) {
    log.LogDebug("Response body of {} bytes for a length of {}", c->body_written, c->response_length);
    return false;
  }
  // This comes before the test of persistent, because ResponseBegin clears that flag when the
  // answer has no length.
  if (!ResponseBegin(c)) return false;
  // The connection does not wait for its output to drain. answered, set after the reset, records
  // that such output may still be under way, and FailHead depends on it.
  if (c->persistent) {
    ResetRequest(c);
    c->answered = true;
    SetPhase(c, kRequestHeader);
    return true;
  }
  if (OutputPending(c)) {
    // The step that finds it all sent shuts the sending side down.
    if (!c->socketless) {
      int none = 0;
      // 0 means no shutdown was asked for, 1 that the writer should do it when all is sent, 2 that
      // it is done. Exchanging only from 0 keeps a finished shutdown from being requested again.
      c->shutdown_state.compare_exchange_strong(none, 1);
    }
    KickWriter(c, true);
    return true;
  }
  if (c->socketless) {
    c->socket_closed.store(1);
    SetPhase(c, kClose);
    return true;
  }
  // Unless a step did so already.
  if (c->shutdown_state.exchange(2) != 2) AsyncSocket_Shutdown(c->socket, 1);
  if (!AsyncSocket_IsConnected(c->socket)) return false;
  linger_start = pass_time.load();
  SetPhase(c, kLinger);
  // Input is read and dropped until the peer closes. Closing a TCP socket with unread input can
  // cause a reset, which may destroy the answer before the peer has read it.
  SetReadMode(c, kReadDiscard);
  return true;
}

bool Impl::PhaseLinger(WebServerConnection* c) {
  if (pass_time.load() - linger_start >= kLingerSeconds) {
    if (c->Verbose(0)) c->log.LogDebug("Forcing connection close");
    AsyncSocket_Close(c->socket);
  }
  return true;
}

// Without force this may return with the connection still open: pending output is kicked and the
// phase stays kClose for a later pass. It does not free anything, so the caller follows up with
// Destroy once closed is set.
void Impl::ConnectionClose(WebServerConnection* c, bool force) {
  if (c->phase == kDone) return;
  if (!force && !c->socketless && AsyncSocket_IsConnected(c->socket) && OutputPending(c)) {
    KickWriter(c, true);
    return;
  }
  if (c->Verbose(0))
    c->log.LogDebug("Close connection [Phase {} Elapsed {:.1f}s]", PhaseName(c->phase),
                    pass_time.load() - c->last_activity);
  // The phase becomes kDone before the observer is told, so a nested call returns at the top and
  // the observer hears of the close once. The callbacks come off the socket before it is closed,
  // and the observer still finds the connection intact.
  SetPhase(c, kDone);
  c->closed = true;
  if (c->socket) RemoveCallbacks(c->socket);
  observer->ConnectionClose(*c);
  if (c->socket) AsyncSocket_Close(c->socket);
}

// Sends status line and headers at most once per request. The flag is set before the attempt
// because a failure ends the connection and is not tried again.
bool Impl::ResponseBegin(WebServerConnection* c) {
  if (c->headers_sent) return true;
  c->headers_sent = true;
  if (c->Verbose(0))
    c->log.LogDebug("Response code set [{}:{}:{}]", c->filename, c->response_code, c->response_length);
  std::string status;
  // An observer that never called WebServer_ConnectionSetResponse ends up here, and the client
  // gets a 500.
  if (c->response_code == 0) {
    log.LogDebug("Bad status message ({})", c->response_code);
    c->response_code = 500;
    status = "HTTP/1.1 500 Response code not set";
  } else {
    const char* reason = String_FromTable(kResponseCodes, c->response_code);
    status = fmt::format("HTTP/1.1 {}", c->response_code);
    if (*reason) status += fmt::format(" {}", reason);
  }
  void* headers = c->response_headers;
  // Without a length the client can find the end of the body only by the connection closing, so
  // persistence is given up whatever the request asked for.
  if (c->response_length < 0) {
    c->persistent = false;
    Dictionary_SetStringByKey(headers, "connection", "close");
  } else {
    Dictionary_SetStringByKey(headers, "Content-Length", std::to_string(c->response_length));
    Dictionary_SetStringByKey(headers, "Accept-Ranges", "bytes");
    Dictionary_SetStringByKey(headers, "connection", c->persistent ? "keep-alive" : "close");
  }
  if (c->Verbose(8)) {
    c->log.LogDebug("---- Header Out Begin ----");
    c->log.LogDebug("{}", status);
    Dictionary_Dump(headers);
    c->log.LogDebug("---- Header Out End ----");
  }
  const std::string text = status + "\r\n" + WebGet_HeaderFromDictionary(headers);
  // The header has to fit into the free output space as a whole. A part of it is never sent, and
  // lack of room ends the connection.
  if (static_cast<int>(text.size()) > DuplexStream_WriteGetBufferLeft(c->stream) || !PutOutput(c, text)) {
    log.LogDebug("Unable to send the response header");
    return false;
  }
  return true;
}

// Running and stopping.

void Impl::StopNow() {
  // The accept callback goes first so that no new connection is handed over while the existing
  // ones are being closed.
  AsyncSocket_SetAcceptCallback(listener, nullptr, nullptr);
  AsyncSocket_Close(listener);
  std::memset(active_ip, 0, sizeof active_ip);
  active_port = 0;
  {
    std::lock_guard lock(list_mutex);
    DropAccepted();
    // The loop ends only because Destroy takes c out of the list. The observer's ConnectionClose
    // runs here with list_mutex held.
    while (first) {
      WebServerConnection* c = first;
      ConnectionClose(c, true);
      Destroy(c);
    }
  }
  DropSpareStreams();
  stop_time = Now();
  running = false;
  log.LogDebug("Uptime - {}",
               Time_DurationString(stop_time - start_time, duration_flags::kHours | duration_flags::kMinutes |
                                                               duration_flags::kSeconds |
                                                               duration_flags::kShortLabels));
}

WebServer::WebServer(const Printable* parent, Observer* observer)
    : class_id_(kWebServerClassId), impl_(std::make_unique<Impl>(this, parent, observer)) {}

WebServer::~WebServer() {
  Assert(impl_->depth == 0, "depth == 0", "WebServer destroyed inside its own callback");
  if (impl_->running) impl_->StopNow();
  // Posted events refer to the Impl, so those still queued for the owner thread are removed before
  // it is freed.
  EventQueue_RemoveInstanceByThreadId(impl_->owner_thread, impl_.get());
  AsyncSocket_Close(impl_->listener);
  AsyncSocket_Release(&impl_->listener);
  impl_->filter.reset();
  std::lock_guard lock(impl_->list_mutex);
  impl_->DropAccepted();
  // If the server was running, StopNow has emptied the list already. This covers connections of a
  // server that was not.
  while (impl_->first) {
    WebServerConnection* c = impl_->first;
    impl_->ConnectionClose(c, true);
    impl_->Destroy(c);
  }
  class_id_ = 0;
}

// Takes ownership and destroys the previous filter. The phases use the filter without a null
// check, so null may be passed only before Start, which then puts in a default one.
void WebServer::set_filter(std::unique_ptr<WebServerFilter>&& filter) { impl_->filter = std::move(filter); }

// Makes the calling thread the owner and resets the attempt counter, but opens no socket: that is
// left to the first Process. True therefore means started, not listening, and WebServer_IsRunning
// tells the two apart.
bool WebServer::Start() {
  Impl& s = *impl_;
  if (s.running) return true;
  if (!s.filter) s.filter = std::make_unique<WebServerFilter>(false);
  s.owner_thread = Thread_GetCurrentId();
  s.start_time = Now();
  s.stop_time = 0;
  s.attempts = 0;
  s.last_attempt = 0;
  s.stop_requested = false;
  s.running = true;
  s.log.LogInfo("Running [{}]", s.owner_thread);
  // StopNow removes this callback, so each start has to set it again.
  AsyncSocket_SetAcceptCallback(s.listener, &s, OnAccept);
  return true;
}

bool WebServer::Process() { return impl_->Process(); }

}  // namespace core

using core::WebServerAccess;
using core::WebServerConnection;

// Replaces the whole list. Closing the listener makes the next pass open a new one, and with
// attempts at 0 it does so without waiting.
bool WebServer_SetListenPort(void* server, int port) {
  auto* s = WebServerAccess::Get(server);
  {
    std::unique_lock lock(s->ports_mutex);
    s->attempts = 0;
    s->ports.assign(1, port);
  }
  AsyncSocket_Close(s->listener);
  return true;
}

// An open listener is left as it is. The added port gets its turn when the server next has to open
// one.
bool WebServer_AddListenPort(void* server, int port) {
  auto* s = WebServerAccess::Get(server);
  std::unique_lock lock(s->ports_mutex);
  s->ports.push_back(port);
  return true;
}

// An empty list makes TryListen ask the system for a free port, which
// WebServer_GetActiveListenPort then reports.
bool WebServer_ResetListenPort(void* server) {
  auto* s = WebServerAccess::Get(server);
  {
    std::unique_lock lock(s->ports_mutex);
    s->ports.clear();
    s->attempts = 0;
  }
  AsyncSocket_Close(s->listener);
  return true;
}

// The attempt counter is kept here, so unlike after a port change, reopening on the new address
// can be held back by attempt_wait.
bool WebServer_SetListenIP(void* server, const unsigned char* ip) {
  auto* s = WebServerAccess::Get(server);
  core::CheckPointer(ip);
  std::memcpy(s->listen_ip, ip, 4);
  AsyncSocket_Close(s->listener);
  return true;
}

bool WebServer_SetListenAttemptWait(void* server, int seconds) {
  WebServerAccess::Get(server)->attempt_wait = seconds;
  return true;
}

// Zero or less switches the idle time-out off. The limit for an unfinished request head stays in
// force.
bool WebServer_SetTimeout(void* server, int seconds) {
  WebServerAccess::Get(server)->timeout = seconds;
  return true;
}

// Read when a request head is parsed, so a request already past that point keeps the choice made
// for it.
bool WebServer_SetPersistentConnections(void* server, bool persistent) {
  WebServerAccess::Get(server)->persistent_connections = persistent;
  return true;
}

bool WebServer_Start(void* server) { return WebServerAccess::Get(server)->owner->Start(); }

bool WebServer_Stop(void* server) {
  auto* s = WebServerAccess::Get(server);
  if (!s->running) return true;
  // Inside a pass the connection being processed must outlive the callback.
  if (s->depth > 0)
    s->stop_requested = true;
  else
    s->StopNow();
  return true;
}

// Stays false between Start and the pass that binds a port, and also while the listener is being
// reopened after a failed attempt.
bool WebServer_IsRunning(void* server) {
  auto* s = WebServerAccess::Get(server);
  return s->listener && s->running && s->active_port != 0;
}

// On false the output buffer is left untouched.
bool WebServer_GetActiveListenIP(void* server, unsigned char* out) {
  auto* s = WebServerAccess::Get(server);
  core::CheckPointer(out);
  if (!s->running || s->active_port == 0) return false;
  std::memcpy(out, s->active_ip, 4);
  return true;
}

int WebServer_GetActiveListenPort(void* server) {
  auto* s = WebServerAccess::Get(server);
  return s->running ? s->active_port : 0;
}

const char* WebServer_TranslateResponseCode(int code) { return String_FromTable(core::kResponseCodes, code); }

// A missing header and an empty one both give an empty string. The pointer form below tells them
// apart by its result.
std::string WebServer_ConnectionGetRequestHeader(void* server, WebServerConnection& conn, const char* name) {
  const char* value = nullptr;
  return WebServer_ConnectionGetRequestHeaderPtr(server, conn, name, &value) ? std::string(value) : std::string();
}

bool WebServer_ConnectionGetRequestHeaderPtr(void* server, WebServerConnection& conn, const char* name,
                                             const char** value) {
  WebServerAccess::Get(server);
  core::CheckPointer(name);
  core::CheckPointer(value);
  *value = nullptr;
  return Dictionary_GetStringPtrByKey(core::Conn(conn).request_headers, name, value) && *value;
}

// The pointer leads into the connection's own string and is good only until the next request
// replaces it, so a caller that needs it longer has to copy. The same holds for the URL and the
// filename.
const char* WebServer_ConnectionGetMethod(void* server, WebServerConnection& conn) {
  WebServerAccess::Get(server);
  return core::Conn(conn).method.c_str();
}

const char* WebServer_ConnectionGetURL(void* server, WebServerConnection& conn) {
  WebServerAccess::Get(server);
  return core::Conn(conn).url.c_str();
}

const char* WebServer_ConnectionGetFilename(void* server, WebServerConnection& conn) {
  WebServerAccess::Get(server);
  return core::Conn(conn).filename.c_str();
}

int WebServer_ConnectionGetPort(void* server, WebServerConnection& conn) {
  WebServerAccess::Get(server);
  return core::Conn(conn).remote_port;
}

double WebServer_ConnectionGetLastTouch(void* server, WebServerConnection& conn) {
  WebServerAccess::Get(server);
  return core::Conn(conn).last_activity;
}

// The pointer is stored and not freed here. ResetRequest leaves it alone, so it spans all requests
// of a persistent connection.
bool WebServer_ConnectionSetUserHandle(void* server, WebServerConnection& conn, void* user) {
  WebServerAccess::Get(server);
  core::Conn(conn).user_handle = user;
  return true;
}

void* WebServer_ConnectionGetUserHandle(void* server, WebServerConnection& conn) {
  WebServerAccess::Get(server);
  return core::Conn(conn).user_handle;
}

int WebServer_ConnectionGetResponseCode(void* server, WebServerConnection& conn) {
  WebServerAccess::Get(server);
  return core::Conn(conn).response_code;
}

// The check is made on the formatted text, since the arguments may bring in what the format does
// not show. A value such as "a", a line break and "Set-Cookie: x" is refused and the headers stay
// as they were.
bool WebServer_ConnectionSetResponseHeader(void* server, WebServerConnection& conn, const char* name,
                                           const char* format, ...) {
  auto* s = WebServerAccess::Get(server);
  core::CheckPointer(name);
  core::CheckPointer(format);
  std::string text;
  va_list args;
  va_start(args, format);
  String_VPrintFormat(format, text, args);
  va_end(args);
  WebServerConnection& c = core::Conn(conn);
  // An answer split by a line break in a value taken from a request.
  if (!core::IsToken(name) || !core::webget::HeaderTextIsSafe(text)) {
    s->log.LogWarning("Response header refused, it would break the header block ({})",
                      core::webget::HeaderTextIsSafe(name) ? name : "?");
    return false;
  }
  Dictionary_SetStringByKey(c.response_headers, name, text);
  return true;
}

// Merely records the values, which ResponseBegin turns into the header, so a call after the header
// has gone out does not change what the client was told. A length of -1 means unknown and costs
// the connection its persistence.
bool WebServer_ConnectionSetResponse(void* server, WebServerConnection& conn, int code, int64_t length) {
  WebServerAccess::Get(server);
  WebServerConnection& c = core::Conn(conn);
  c.response_code = code;
  c.response_length = length;
  return true;
}

bool WebServer_ConnectionRefuse(void* server, WebServerConnection& conn, int code) {
  WebServerAccess::Get(server);
  WebServerConnection& c = core::Conn(conn);
  // 0 stands for no refusal in the phase code, so it cannot be used as a code here.
  if (!c.in_request_callback || code <= 0) return false;
  c.refusal = code;
  return true;
}

bool WebServer_ConnectionRequestRead(void* server, WebServerConnection& conn, void* buffer, int size, int* read) {
  auto* s = WebServerAccess::Get(server);
  core::CheckPointer(read);
  *read = 0;
  WebServerConnection& c = core::Conn(conn);
  c.last_activity = s->pass_time.load();
  // Keeps a read inside the current body: with length 10 and 7 bytes read, a size of 100 becomes
  // 3. size must not be negative, since std::clamp needs ordered bounds. Having nothing to read
  // still returns true with *read at 0.
  if (c.request_length >= 0) size = static_cast<int>(std::clamp<int64_t>(c.request_length - c.body_read, 0, size));
  if (size > 0) {
    core::CheckPointer(buffer);
    DuplexStream_ReadLock(c.stream);
    const int got = DuplexStream_ReadGet(c.stream, buffer, size);
    DuplexStream_ReadUnlock(c.stream);
    c.body_read += got;
    *read = got;
  }
  // A read outside the phases may have completed the body, and posting the connection lets it move
  // on. Inside them, the running phase checks body_read itself.
  if (!c.processing) s->Post(&c);
  return true;
}

bool WebServer_ConnectionResponseWrite(void* server, WebServerConnection& conn, const void* data, int size,
                                       int* written) {
  auto* s = WebServerAccess::Get(server);
  core::CheckPointer(written);
  *written = 0;
  int64_t taken = 0;
  // The count is passed on even when the call fails, so the caller must look at both.
  const bool ok = s->WriteBody(&core::Conn(conn), data, size, nullptr, &taken);
  *written = static_cast<int>(taken);
  return ok;
}

// owner must not be null and has to keep data alive, as it is handed on together with the pointer.
// No count is returned, so the result is all the caller learns.
bool WebServer_ConnectionResponseWriteShared(void* server, WebServerConnection& conn, std::shared_ptr<const void> owner,
                                             const void* data, int64_t size) {
  auto* s = WebServerAccess::Get(server);
  core::CheckPointer(owner.get());
  int64_t taken = 0;
  return s->WriteBody(&core::Conn(conn), data, size, &owner, &taken);
}

namespace core::internal {

void WebServer_SetClock(double (*clock)()) { g_clock.store(clock); }

// PhaseRequestHeader calls the hook right after it has found no complete head and released the
// reading lock, which lets a caller make something happen in exactly that gap. Null switches it
// off.
void WebServer_SetHeadLookHook(void (*hook)()) { g_head_look_hook.store(hook); }

// Drives one connection without a socket: the pieces are put into its stream as if received, and
// the output is collected through sink. gone tells that the connection has been destroyed, so it
// is checked before each further use of c.
std::string WebServer_RunConnection(void* server, const std::string_view* pieces, int count) {
  auto* s = WebServerAccess::Get(server);
  std::string out;
  bool gone = false;
  s->Guarded([&] {
    s->pass_time.store(Now());
    WebServerConnection* c = s->NewConnection(nullptr);
    s->Link(c);
    c->sink = &out;
    c->gone = &gone;
    // Run once before any input, so that the filter and the observer have dealt with the opening
    // when the first bytes arrive.
    s->ProcessConnection(c);
    for (int i = 0; i < count && !gone; ++i) {
      std::string_view piece = pieces[i];
      while (!piece.empty() && !gone) {
        // A piece larger than the free room goes in by parts, with the phases run in between to
        // make space. If no room was made, the rest of that piece is dropped.
        const int room = DuplexStream_ReadGetBufferLeft(c->stream);
        const int n = static_cast<int>(std::min<size_t>(piece.size(), static_cast<size_t>(room)));
        if (n == 0) break;
        DuplexStream_ReadPut(c->stream, piece.data(), n);
        piece.remove_prefix(static_cast<size_t>(n));
        // Observers stream their bodies a call at a time.
        for (int round = 0; round < 64 && !gone; ++round) {
          const size_t written = out.size();
          const uint8_t phase = c->phase;
          s->ProcessConnection(c);
          // A round with neither new output nor a new phase means the connection waits for input.
          // The bound of 64 ends the loop for an observer that keeps producing.
          if (gone || (out.size() == written && c->phase == phase)) break;
        }
      }
    }
    // A connection that is still alive, such as a persistent one waiting for another request, is
    // closed by force. What it has written so far is already in out.
    if (!gone) {
      s->ConnectionClose(c, true);
      s->Destroy(c);
    }
  });
  return out;
}

}  // namespace core::internal
