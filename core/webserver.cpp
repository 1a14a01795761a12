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
#include "core/webserver_internal.h"

namespace core {

using namespace webserver_internal;

namespace {

constexpr uint32_t kWebServerClassId = 0x7e3b51c9;
constexpr uint32_t kConnectionClassId = 0x2f94a6d3;
constexpr double kLingerSeconds = 5;
constexpr int kListenBacklog = 1000;
constexpr int kMaxVersionLength = 79;
// Head bytes the socket may buffer while no head is complete; past the
// header limit the connection fails anyway.
constexpr int kHeadReadLimit = 2 * kWebServerHeaderLimit;
// Streams of closed connections kept for new ones while any connection is
// open: a stream grown to a large answer is costly to map and unmap again,
// and clients that close after each answer replace connections in bursts.
constexpr size_t kSpareStreams = kWebServerMaxConnections / 2;
// How long a reader looks for the step that finds the last answer sent
// (a few microseconds) before it pauses until that step.
constexpr int kDrainSpins = 512;

enum Phase : uint8_t {
  kUnknown = 0,
  kOpen = 1,
  kRequestHeader = 2,
  kRequestBody = 3,
  kResponseHeader = 4,
  kResponseBody = 5,
  kResponseFinish = 6,
  kLinger = 7,
  kClose = 8,
  kDone = 9,
};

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

// What the socket engine may read for a connection right now.
enum ReadMode : int {
  kReadPaused = 0,
  kReadHead = 1,     // until the buffered bytes hold a complete head
  kReadBody = 2,     // at most the rest of the announced body
  kReadDiscard = 3,  // lingering: everything, dropped
};

std::atomic<double (*)()> g_clock{nullptr};

double Now() {
  double (*clock)() = g_clock.load();
  return clock ? clock() : Time_GetCurrent();
}

const char* PhaseName(int phase) { return String_FromTable(kConnectionPhases, phase); }

std::string IpText(const unsigned char* ip) { return fmt::format("{}.{}.{}.{}", ip[0], ip[1], ip[2], ip[3]); }

}  // namespace


bool WebServer::Observer::RequestBody(WebServerConnection&, int) { return false; }

namespace {

// A connection's output in order: runs of bytes copied into its stream, and
// bytes an observer shares, which are sent where they are. The owner puts,
// the engine's write step sends from the front and drops what went.
class Output {
 public:
  static constexpr int kMaxSpans = 8;

  explicit Output(void* stream) : stream_(stream) {}
  Output(const Output&) = delete;
  Output& operator=(const Output&) = delete;

  void set_stream(void* stream) { stream_ = stream; }

  bool Put(std::string_view bytes) {
    std::lock_guard lock(mutex_);
    if (!DuplexStream_WritePut(stream_, bytes.data(), static_cast<int32_t>(bytes.size()))) return false;
    if (segments_.empty() || segments_.back().owner)
      segments_.push_back({static_cast<int64_t>(bytes.size()), {}, nullptr});
    else
      segments_.back().size += static_cast<int64_t>(bytes.size());
    return true;
  }

  void Share(std::shared_ptr<const void> owner, const uint8_t* data, int64_t size) {
    std::lock_guard lock(mutex_);
    segments_.push_back({size, std::move(owner), data});
    shared_.fetch_add(size);
  }

  int64_t Waiting() const { return DuplexStream_WriteGetBufferUsed(stream_) + shared_.load(); }

  // The front of the output, at most kMaxSpans spans; their total.
  int64_t Peek(AsyncSocketSpan* spans, int* count) {
    std::lock_guard lock(mutex_);
    std::span<const uint8_t> ring[2];
    const int rings = DuplexStream_WritePeek(stream_, ring);
    int ringIndex = 0;
    size_t ringAt = 0;
    int64_t total = 0;
    *count = 0;
    for (const Segment& segment : segments_) {
      if (segment.owner) {
        if (*count == kMaxSpans) break;
        spans[(*count)++] = {segment.data, static_cast<int>(std::min<int64_t>(segment.size, kMaxSpanBytes))};
        total += spans[*count - 1].size;
        continue;
      }
      // The ring's bytes in the order of its runs.
      int64_t left = segment.size;
      while (left > 0 && ringIndex < rings && *count < kMaxSpans) {
        const size_t take = std::min<size_t>(static_cast<size_t>(left), ring[ringIndex].size() - ringAt);
        spans[(*count)++] = {ring[ringIndex].data() + ringAt, static_cast<int>(take)};
        total += static_cast<int64_t>(take);
        left -= static_cast<int64_t>(take);
        ringAt += take;
        if (ringAt == ring[ringIndex].size()) {
          ++ringIndex;
          ringAt = 0;
        }
      }
      if (left > 0) break;
    }
    return total;
  }

  // Drops the first n bytes, which were sent.
  void Consume(int64_t n) {
    std::vector<std::shared_ptr<const void>> released;
    std::lock_guard lock(mutex_);
    while (n > 0 && !segments_.empty()) {
      Segment& front = segments_.front();
      const int64_t take = std::min(n, front.size);
      if (front.owner) {
        front.data += take;
        shared_.fetch_sub(take);
      } else {
        DuplexStream_WriteDiscard(stream_, static_cast<int32_t>(take));
      }
      front.size -= take;
      n -= take;
      if (front.size == 0) {
        if (front.owner) released.push_back(std::move(front.owner));
        segments_.pop_front();
      }
    }
  }

 private:
  static constexpr int64_t kMaxSpanBytes = 1 << 22;
  struct Segment {
    int64_t size;
    std::shared_ptr<const void> owner;  // set for shared bytes
    const uint8_t* data;
  };
  void* stream_;
  std::mutex mutex_;
  std::deque<Segment> segments_;
  std::atomic<int64_t> shared_{0};
};

}  // namespace

class WebServerConnection {
 public:
  WebServerConnection(WebServer::Impl* owner, const Printable* parentLog, void* spareStream)
      : log("Connection", parentLog), server(owner), output(nullptr) {
    stream = spareStream ? spareStream : DuplexStream_Create();
    output.set_stream(stream);
  }
  ~WebServerConnection() {
    if (gone) *gone = true;
    if (stream) DuplexStream_Delete(&stream);
    if (request_headers) Dictionary_Release(&request_headers);
    if (response_headers) Dictionary_Release(&response_headers);
    if (socket) AsyncSocket_Release(&socket);
  }
  WebServerConnection(const WebServerConnection&) = delete;
  WebServerConnection& operator=(const WebServerConnection&) = delete;

  bool Verbose(int level) const { return verbose >= level; }

  uint32_t class_id = kConnectionClassId;
  Printable log;
  WebServer::Impl* server;
  int verbose = -1;
  AsyncSocketStruct* socket = nullptr;
  bool socketless = false;      // the test seam's connections
  std::string* sink = nullptr;  // where a socketless connection's output goes
  bool* gone = nullptr;         // set when a socketless connection is destroyed
  void* stream = nullptr;
  Output output;  // after stream, over its write side
  void* request_headers = nullptr;
  void* response_headers = nullptr;
  std::string method;
  std::string version;
  int response_code = 0;
  unsigned char remote_ip[4] = {};
  int remote_port = 0;
  unsigned char local_ip[4] = {};
  std::string url;
  std::string referer;
  std::string user_agent;
  std::string filename;
  int64_t request_length = -1;
  int64_t response_length = -1;
  int64_t body_read = 0;
  int64_t body_written = 0;
  uint8_t phase = kOpen;
  std::atomic<int32_t> socket_closed{0};
  void* user_handle = nullptr;
  double last_activity = 0;
  bool headers_sent = false;
  bool closed = false;
  bool persistent = false;
  bool processing = false;
  WebServerFilter::ValidateResult verdict = WebServerFilter::kRefused;

  // Per request, besides the Part's state.
  bool head_request = false;   // HEAD: the head without the body
  bool close_after = false;    // the request's framing rules out another on this socket
  bool body_refused = false;   // the observer refused the POST body
  bool body_overrun = false;   // the observer wrote past its length
  double head_started = 0;     // when the current head began, 0 when it has not
  bool answered = false;       // an earlier request of this connection got its answer
  bool linked = false;         // in the owner's list
  bool in_request_callback = false;  // RequestHeader or RequestBody runs
  int refusal = 0;             // the status the observer refused the request with

  // Shared with the socket engine's threads.
  std::atomic<int> read_mode{kReadHead};
  std::atomic<int64_t> read_budget{0};
  std::atomic<bool> drained{true};       // nothing of ours waits in the engine
  std::atomic<bool> event_posted{false};
  std::atomic<bool> wants_space{false};  // the owner streams a body: tell it when output moves
  std::atomic<bool> wants_drain{false};  // the owner waits for the output to be gone
  std::atomic<bool> read_waits{false};   // reading waits for the output to be gone
  std::atomic<bool> holds_place{false};  // counted among the server's admitted sockets
  // The sending side's shutdown after a last answer: 0 not yet asked for,
  // 1 for the write step that finds the answer all sent, 2 done (or taken
  // by the owner). The step's own shutdown keeps the owner thread free.
  std::atomic<int> shutdown_state{0};

  WebServerConnection* prev = nullptr;
  WebServerConnection* next = nullptr;
};

struct WebServer::Impl {
  Impl(WebServer* self, const Printable* parent, Observer* userObserver)
      : owner(self), log("WebServer", parent), observer(userObserver) {
    listener = AsyncSocket_Create();
    AsyncSocket_Close(listener);
  }

  // Processing.
  bool Process();
  void ProcessConnection(WebServerConnection* c);
  bool RunPhase(WebServerConnection* c);
  bool PhaseOpen(WebServerConnection* c);
  bool PhaseRequestHeader(WebServerConnection* c);
  bool PhaseRequestBody(WebServerConnection* c);
  bool PhaseResponseHeader(WebServerConnection* c);
  bool PhaseResponseBody(WebServerConnection* c);
  bool PhaseResponseFinish(WebServerConnection* c);
  bool PhaseLinger(WebServerConnection* c);
  bool FailHead(WebServerConnection* c, const char* message);
  void SetPhase(WebServerConnection* c, int phase);
  void ConnectionClose(WebServerConnection* c, bool force);
  void ResetRequest(WebServerConnection* c);
  bool ResponseBegin(WebServerConnection* c);
  bool PutOutput(WebServerConnection* c, std::string_view bytes);
  // A body write, copied (owner null) or shared; *written is what it took.
  bool WriteBody(WebServerConnection* c, const void* data, int64_t size, std::shared_ptr<const void>* owner,
                 int64_t* written);
  void Refuse(WebServerConnection* c, int code, bool keepHeaders = false);
  void SetStandardHeaders(WebServerConnection* c);
  bool HostAllowed(WebServerConnection* c, std::string_view host);

  // Sockets.
  bool TryListen();
  void TakeAccepted();
  // A connection is made where its socket is accepted, and reads from the
  // start; the owner links it into its list before anything else of it runs.
  WebServerConnection* NewConnection(AsyncSocketStruct* socket);
  void Link(WebServerConnection* c);
  void Destroy(WebServerConnection* c);
  bool OutputPending(WebServerConnection* c);
  void KickWriter(WebServerConnection* c, bool needDrain);
  void KickReader(WebServerConnection* c);
  void SetReadMode(WebServerConnection* c, int mode, int64_t budget = 0);
  void Post(WebServerConnection* c);
  // Every hand-off from the socket engine's threads to the owner thread.
  void PostToOwner(void* instance, EventProcessFunction function) {
    EventQueue_AddProcessByThreadId(owner_thread, instance, function);
  }

  // Running, stopping, and the guard around every entry from the owner's loop.
  template <typename F>
  void Guarded(F body);
  void StopNow();
  // Closes what was accepted but not yet taken; the observer never saw it.
  void DropAccepted() {
    std::vector<WebServerConnection*> taken;
    {
      std::lock_guard lock(accept_mutex);
      taken.swap(accepted);
    }
    for (WebServerConnection* c : taken) Discard(c);
  }
  void Discard(WebServerConnection* c);

  WebServer* owner;
  Printable log;
  int32_t owner_thread = 0;
  double start_time = 0;
  double stop_time = 0;
  std::atomic<double> pass_time{0};
  double linger_start = 0;

  std::recursive_mutex list_mutex;
  WebServerConnection* first = nullptr;
  WebServerConnection* last = nullptr;
  int count = 0;

  unsigned char active_ip[4] = {};
  int active_port = 0;
  unsigned char listen_ip[4] = {127, 0, 0, 1};
  std::shared_mutex ports_mutex;
  std::vector<int> ports{80};
  std::string date_text;
  double date_second = -1;
  int attempts = 0;
  int attempt_wait = 30;
  double last_attempt = 0;
  AsyncSocketStruct* listener = nullptr;
  int timeout = 60;
  bool running = false;
  bool persistent_connections = false;
  Observer* observer;
  std::unique_ptr<WebServerFilter> filter;

  // Accepted connections on their way to the owner, and the open sockets
  // admitted so far (those included). A connection's place is given back
  // as soon as its socket is closed: clients that close after each answer
  // would otherwise be refused while the owner has yet to see earlier
  // closes.
  std::mutex accept_mutex;
  std::vector<WebServerConnection*> accepted;
  std::atomic<int> admitted{0};
  void GiveBackPlace(WebServerConnection* c) {
    if (c->holds_place.exchange(false)) admitted.fetch_sub(1);
  }

  int depth = 0;
  bool stop_requested = false;

  // Empty streams of closed connections, for those accepted next.
  std::mutex spare_mutex;
  std::vector<void*> spare_streams;
  void DropSpareStreams() {
    std::lock_guard lock(spare_mutex);
    for (void*& stream : spare_streams) DuplexStream_Delete(&stream);
    spare_streams.clear();
  }
  ~Impl() { DropSpareStreams(); }
};

struct WebServerAccess {
  static WebServer::Impl* Get(void* server, const std::source_location& where = std::source_location::current()) {
    CheckClassId(server, kWebServerClassId, where);
    return static_cast<WebServer*>(server)->impl_.get();
  }
};

namespace {

using Impl = WebServer::Impl;

WebServerConnection& Conn(WebServerConnection& c) {
  CheckClassId(&c, kConnectionClassId);
  return c;
}

// Socket engine callbacks (engine threads): they touch the stream, the read
// mode and the flags, and hand everything else to the owner.

bool ConnectionEvent(void* instance);

// Looks for the write step that finds everything sent for a little while.
bool WaitDrained(WebServerConnection* c) {
  for (int i = 0; i < kDrainSpins; ++i) {
    if (c->drained.load()) return true;
    __builtin_ia32_pause();
  }
  return c->drained.load();
}

int OnReadSize(AsyncSocketStruct*, void* user) {
  auto* c = static_cast<WebServerConnection*>(user);
  const int space = DuplexStream_ReadGetBufferLeft(c->stream);
  switch (c->read_mode.load()) {
    case kReadHead:
      // An end of stream read now would close the socket under the answer
      // still in the engine: first a write step that finds it all sent.
      if (!c->drained.load() || c->output.Waiting() > 0) {
        AsyncSocket_StartWritingAfterStep(c->socket);
        // Only the last step of an answer that is all in the engine is
        // owed: waiting a moment for it here is cheaper than pausing the
        // reader and taking it up again.
        if (c->output.Waiting() > 0 || !WaitDrained(c)) {
          c->read_waits.store(true);
          AsyncSocket_StartWritingAfterStep(c->socket);
          // Whoever clears the flag takes reading up again: the step, or
          // this call when the step found everything sent meanwhile.
          if (!c->drained.load() || c->output.Waiting() > 0 || !c->read_waits.exchange(false))
            return 0;
        }
      }
      return std::clamp(kHeadReadLimit - DuplexStream_ReadGetBufferUsed(c->stream), 0, space);
    case kReadBody:
      return static_cast<int>(std::clamp<int64_t>(c->read_budget.load(), 0, space));
    case kReadDiscard:
      return 32768;
    default:
      // Paused: a close seen now could cut off an answer still in the engine.
      return 0;
  }
}

bool OnRead(AsyncSocketStruct*, void* user, const uint8_t* data, int length) {
  auto* c = static_cast<WebServerConnection*>(user);
  const int mode = c->read_mode.load();
  if (mode == kReadDiscard) return true;
  DuplexStream_ReadLock(c->stream);
  const int before = DuplexStream_ReadGetBufferUsed(c->stream);
  DuplexStream_ReadPut(c->stream, data, length);
  if (mode == kReadHead) {
    // Stop at a complete head so that a following end of stream stays
    // unread until the answer is out.
    const std::span<const uint8_t> all = DuplexStream_ReadGet(c->stream);
    const std::string_view text(reinterpret_cast<const char*>(all.data()), all.size());
    if (text.find("\r\n\r\n", static_cast<size_t>(std::max(0, before - 3))) != std::string_view::npos)
      c->read_mode.store(kReadPaused);
  } else if (mode == kReadBody) {
    if (c->read_budget.fetch_sub(length) - length <= 0) c->read_mode.store(kReadPaused);
  }
  DuplexStream_ReadUnlock(c->stream);
  c->server->Post(c);
  return true;
}

int OnWriteSize(AsyncSocketStruct*, void* user) {
  auto* c = static_cast<WebServerConnection*>(user);
  const int waiting = static_cast<int>(std::min<int64_t>(c->output.Waiting(), 1 << 30));
  // Asked only once the engine has sent all it held.
  if (waiting == 0) {
    // Before the owner may see the output gone and read on.
    int wanted = 1;
    const bool last = c->shutdown_state.compare_exchange_strong(wanted, 2);
    if (last) {
      AsyncSocket_Shutdown(c->socket, 1);
      // The last answer is out: what the client still sends is dropped,
      // and its close frees the connection's place at once and reaches the
      // owner as the close. A client that never closes is the owner's
      // lingering, on its passes.
      c->read_mode.store(kReadDiscard);
      AsyncSocket_StartReading(c->socket);
    }
    c->drained.store(true);
    if (c->read_waits.exchange(false)) {
      AsyncSocket_StartReading(c->socket);
      // The reader may pause only after this start; the owner starts it
      // again after its next look.
      c->server->Post(c);
    }
    if (!last && c->wants_drain.load()) c->server->Post(c);
  }
  return waiting;
}

// The output goes from the stream itself, all that waits in one send.
int OnWriteInPlace(AsyncSocketStruct*, void* user, AsyncSocketSendFunction send, void* context) {
  auto* c = static_cast<WebServerConnection*>(user);
  AsyncSocketSpan spans[Output::kMaxSpans];
  int count = 0;
  const int64_t total = c->output.Peek(spans, &count);
  if (total == 0) return 0;
  c->drained.store(false);
  const int sent = send(context, spans, count);
  if (sent > 0) {
    c->output.Consume(sent);
    // The owner hears of the space.
    c->server->Post(c);
  }
  // All sent: the next step, for what was put meanwhile or to find
  // everything sent, follows on this worker, so that the next request is
  // read without a trip to the owner. A short send continues once the
  // socket has room.
  if (sent == total) AsyncSocket_StartWritingAfterStep(c->socket);
  return sent;
}

bool OnClose(AsyncSocketStruct*, void* user) {
  auto* c = static_cast<WebServerConnection*>(user);
  int32_t expected = 0;
  c->socket_closed.compare_exchange_strong(expected, 1);
  c->server->GiveBackPlace(c);
  c->server->Post(c);
  return true;
}

bool AcceptEvent(void* instance);

bool OnAccept(AsyncSocketStruct*, void* user, AsyncSocketStruct* socket) {
  auto* server = static_cast<Impl*>(user);
  if (server->admitted.fetch_add(1) >= kWebServerMaxConnections) {
    server->admitted.fetch_sub(1);
    AsyncSocket_Close(socket);
    return false;
  }
  AsyncSocket_AddRef(socket);
  WebServerConnection* c = server->NewConnection(socket);
  bool first;
  {
    std::lock_guard lock(server->accept_mutex);
    first = server->accepted.empty();
    server->accepted.push_back(c);
  }
  // Posted before the connection reads: its own events come after.
  if (first) server->PostToOwner(server, AcceptEvent);
  // A request that is there already is read at once, before the owner
  // first looks at the connection.
  AsyncSocket_StartReading(socket);
  return true;
}

void RemoveCallbacks(AsyncSocketStruct* socket) {
  AsyncSocket_SetReadSizeCallback(socket, nullptr, nullptr);
  AsyncSocket_SetReadCallback(socket, nullptr, nullptr);
  AsyncSocket_SetWriteSizeCallback(socket, nullptr, nullptr);
  AsyncSocket_SetWriteInPlaceCallback(socket, nullptr, nullptr);
  AsyncSocket_SetCloseCallback(socket, nullptr, nullptr);
}

bool ConnectionEvent(void* instance) {
  auto* c = static_cast<WebServerConnection*>(instance);
  c->event_posted.store(false);
  Impl* server = c->server;
  server->Guarded([&] {
    server->pass_time.store(Now());
    // Not linked yet: taking the accepted ones processes it.
    if (!c->linked)
      server->TakeAccepted();
    else
      server->ProcessConnection(c);
  });
  return true;
}

bool AcceptEvent(void* instance) {
  auto* server = static_cast<Impl*>(instance);
  server->Guarded([&] {
    server->pass_time.store(Now());
    server->TakeAccepted();
  });
  return true;
}

// The dictionaries log through the server's log object.
bool LogThrough(void* user, const char* format, ...) {
  std::string text;
  va_list args;
  va_start(args, format);
  String_VPrintFormat(format, text, args);
  va_end(args);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  static_cast<const Printable*>(user)->LogDebug("{}", text);
  return true;
}

}  // namespace

template <typename F>
void Impl::Guarded(F body) {
  std::lock_guard lock(list_mutex);
  ++depth;
  body();
  if (--depth == 0 && stop_requested) {
    stop_requested = false;
    StopNow();
  }
}

void Impl::Post(WebServerConnection* c) {
  if (c->socketless) return;
  if (!c->event_posted.exchange(true)) PostToOwner(c, ConnectionEvent);
}

// Listening.

bool Impl::TryListen() {
  std::shared_lock lock(ports_mutex);
  const int n = static_cast<int>(ports.size());
  const int index = n > 0 ? attempts % n : 0;
  const double now = pass_time.load();
  if (index == 0 && attempts != 0 && now - last_attempt <= attempt_wait) return false;
  const int port = n > 0 ? ports[index] : 0;
  AsyncSocket_Close(listener);
  std::memset(active_ip, 0, sizeof active_ip);
  active_port = 0;
  bool listening = false;
  static const uint8_t kAny[4] = {0, 0, 0, 0};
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
    if (AsyncSocket_GetLocalIP(listener, ip, &bound)) {
      std::memcpy(active_ip, ip, 4);
      active_port = bound;
      listening = true;
      log.LogDebug("Listening for incoming connections ({}:{})", IpText(active_ip), active_port);
    } else {
      AsyncSocket_Close(listener);
    }
  }
  ++attempts;
  last_attempt = now;
  return listening;
}

bool Impl::Process() {
  if (!running) return true;
  Guarded([&] {
    pass_time.store(Now());
    bool opened = false;
    if (!AsyncSocket_IsOpen(listener)) opened = TryListen();
    if (AsyncSocket_IsOpen(listener)) AsyncSocket_StartAccepting(listener);
    if (opened) observer->ListenChanged(*owner, active_ip, active_port);
    TakeAccepted();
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

void Impl::TakeAccepted() {
  std::vector<WebServerConnection*> taken;
  {
    std::lock_guard lock(accept_mutex);
    taken.swap(accepted);
  }
  for (WebServerConnection* c : taken) {
    if (!running) {
      Discard(c);
      continue;
    }
    Link(c);
    ProcessConnection(c);
  }
}

void Impl::Discard(WebServerConnection* c) {
  if (c->socket) {
    RemoveCallbacks(c->socket);
    AsyncSocket_Close(c->socket);
  }
  Link(c);
  c->closed = true;
  Destroy(c);
}

// On the engine thread that accepted the socket (or the owner, for the test
// seam's connections): nothing here may touch the owner's state.
WebServerConnection* Impl::NewConnection(AsyncSocketStruct* socket) {
  void* spare = nullptr;
  {
    std::lock_guard lock(spare_mutex);
    if (!spare_streams.empty()) {
      spare = spare_streams.back();
      spare_streams.pop_back();
    }
  }
  auto* c = new WebServerConnection(this, &log, spare);
  c->verbose = log.GetVerboseLevel();
  c->socket = socket;
  c->socketless = socket == nullptr;
  c->holds_place.store(socket != nullptr);
  if (socket) {
    int port = 0;
    AsyncSocket_GetIP(socket, c->remote_ip, &c->remote_port);
    AsyncSocket_GetLocalIP(socket, c->local_ip, &port);
    // Nagle off; no SO_LINGER: a lingering close() would block an engine
    // thread, and the Linger phase lingers without it.
    AsyncSocket_SetNagel(socket, false);
    AsyncSocket_SetReadSizeCallback(socket, c, OnReadSize);
    AsyncSocket_SetReadCallback(socket, c, OnRead);
    AsyncSocket_SetWriteSizeCallback(socket, c, OnWriteSize);
    AsyncSocket_SetWriteInPlaceCallback(socket, c, OnWriteInPlace);
    AsyncSocket_SetCloseCallback(socket, c, OnClose);
    // A peer gone before the callbacks were in place.
    if (!AsyncSocket_IsConnected(socket)) c->socket_closed.store(1);
  } else {
    c->remote_ip[0] = c->local_ip[0] = 127;
    c->remote_ip[3] = c->local_ip[3] = 1;
    c->remote_port = 65535;
  }
  return c;
}

void Impl::Link(WebServerConnection* c) {
  c->request_headers = Dictionary_Create();
  c->response_headers = Dictionary_Create();
  Dictionary_SetCaseSensitive(c->request_headers, false);
  Dictionary_SetCaseSensitive(c->response_headers, false);
  Dictionary_SetLogCallback(c->request_headers, &log, LogThrough);
  Dictionary_SetLogCallback(c->response_headers, &log, LogThrough);
  ResetRequest(c);
  // A new connection owes its first head from the start: idle ones would
  // otherwise hold places under the cap while time-outs are off.
  c->head_started = c->last_activity;
  c->prev = last;
  (last ? last->next : first) = c;
  last = c;
  ++count;
  c->linked = true;
}

void Impl::Destroy(WebServerConnection* c) {
  (c->prev ? c->prev->next : first) = c->next;
  (c->next ? c->next->prev : last) = c->prev;
  --count;
  if (!c->socketless) {
    GiveBackPlace(c);
    EventQueue_RemoveInstanceByThreadId(owner_thread, c);
  }
  // The socket's callbacks are gone, so nothing else touches the stream.
  if (DuplexStream_ReadGetBufferUsed(c->stream) == 0 && c->output.Waiting() == 0) {
    std::lock_guard lock(spare_mutex);
    if (spare_streams.size() < kSpareStreams) {
      spare_streams.push_back(c->stream);
      c->stream = nullptr;
    }
  }
  delete c;
}

// Output and input.

bool Impl::OutputPending(WebServerConnection* c) {
  if (c->output.Waiting() > 0) return true;
  if (c->socketless) return false;
  return AsyncSocket_IsWriting(c->socket) || !c->drained.load();
}

void Impl::KickWriter(WebServerConnection* c, bool needDrain) {
  if (c->socketless || !AsyncSocket_IsConnected(c->socket)) return;
  if (c->output.Waiting() == 0 && !(needDrain && !c->drained.load())) return;
  // A step still running is followed by this one rather than swallowing it.
  // A socket without room continues by itself once it has some.
  AsyncSocket_StartWritingAfterStep(c->socket);
}

void Impl::KickReader(WebServerConnection* c) {
  if (c->socketless || c->read_mode.load() == kReadPaused) return;
  if (DuplexStream_ReadGetBufferLeft(c->stream) > 0) AsyncSocket_StartReading(c->socket);
}

void Impl::SetReadMode(WebServerConnection* c, int mode, int64_t budget) {
  c->read_budget.store(budget);
  c->read_mode.store(mode);
  KickReader(c);
}

bool Impl::PutOutput(WebServerConnection* c, std::string_view bytes) {
  if (bytes.empty()) return true;
  if (c->sink) {
    c->sink->append(bytes);
    return true;
  }
  if (!c->output.Put(bytes)) return false;
  c->drained.store(false);
  // While the owner runs the connection's phases it starts the writer
  // itself once they are done, so that a head and its body leave together.
  if (!c->socketless && !c->processing) AsyncSocket_StartWritingAfterStep(c->socket);
  return true;
}

bool Impl::WriteBody(WebServerConnection* c, const void* data, int64_t size, std::shared_ptr<const void>* owner,
                     int64_t* written) {
  *written = 0;
  if (!ResponseBegin(c)) return false;
  c->last_activity = pass_time.load();
  if (size <= 0) return true;
  CheckPointer(data);
  if (c->head_request) {
    // The length is announced; the body itself is not sent.
    c->body_written += size;
    *written = size;
    return true;
  }
  int64_t allowed = size;
  if (c->response_length >= 0 && c->body_written + size > c->response_length) {
    allowed = std::max<int64_t>(c->response_length - c->body_written, 0);
    c->body_overrun = true;
  }
  const auto* bytes = static_cast<const uint8_t*>(data);
  if (owner) {
    if (allowed > 0) {
      if (c->sink) {
        c->sink->append(reinterpret_cast<const char*>(bytes), static_cast<size_t>(allowed));
      } else {
        c->output.Share(std::move(*owner), bytes, allowed);
        c->drained.store(false);
        if (!c->processing) AsyncSocket_StartWritingAfterStep(c->socket);
      }
    }
  } else {
    allowed = std::min<int64_t>(allowed, DuplexStream_WriteGetBufferLeft(c->stream));
    if (allowed > 0 &&
        !PutOutput(c, std::string_view(reinterpret_cast<const char*>(bytes), static_cast<size_t>(allowed)))) {
      log.LogDebug("Failed writing to stream");
      return false;
    }
  }
  *written = allowed;
  c->body_written += allowed;
  if (!c->processing) Post(c);
  if (c->body_overrun) {
    log.LogDebug("Response body passes its length of {}", c->response_length);
    return false;
  }
  return true;
}

// Connection processing.

void Impl::SetPhase(WebServerConnection* c, int phase) {
  if (c->phase == phase || c->phase == kDone) return;
  if (c->Verbose(0)) c->log.LogDebug("Phase change - {} > {}", PhaseName(c->phase), PhaseName(phase));
  c->phase = static_cast<uint8_t>(phase);
  c->last_activity = pass_time.load();
  c->wants_space.store(phase == kResponseBody);
  c->wants_drain.store(phase >= kResponseFinish && phase <= kClose);
}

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

void Impl::ProcessConnection(WebServerConnection* c) {
  if (c->closed) {
    Destroy(c);
    return;
  }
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
  if (!failed && c->phase <= kLinger) {
    KickWriter(c, false);
    KickReader(c);
  }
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
  if (c->socket_closed.compare_exchange_strong(expected, 0)) {
    close = true;
  } else if (timeout > 0 && now - c->last_activity > timeout) {
    log.LogDebug("Timeout [{:.1f}]", now - c->last_activity);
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
  if (c->closed) Destroy(c);
}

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

bool Impl::PhaseOpen(WebServerConnection* c) {
  c->verdict = filter->ValidateConnection(c->remote_ip, c->remote_port, c->last_activity);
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

bool Impl::HostAllowed(WebServerConnection* c, std::string_view host) {
  std::string_view name = host;
  int port = 80;
  if (const size_t colon = host.rfind(':'); colon != std::string_view::npos && host.find(']') == std::string_view::npos) {
    name = host.substr(0, colon);
    const std::optional<int> parsed = URL_ParsePortNumber(host.substr(colon + 1));
    if (!parsed) return false;
    port = *parsed;
  }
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
  c->persistent = false;
  c->close_after = true;
  c->head_request = false;
  if (!keepHeaders) Dictionary_Reset(c->response_headers);
  SetStandardHeaders(c);
  c->response_code = code;
  c->response_length = 0;
  SetPhase(c, kResponseFinish);
}

bool Impl::PhaseRequestHeader(WebServerConnection* c) {
  char area[kWebServerHeaderLimit];
  int block_length = 0;
  int waiting = 0;
  {
    DuplexStream_ReadLock(c->stream);
    const std::span<const uint8_t> bytes = DuplexStream_ReadGet(c->stream);
    waiting = static_cast<int>(bytes.size());
    // Only a head that ends within the limit can be taken.
    const std::string_view text(reinterpret_cast<const char*>(bytes.data()),
                                std::min<size_t>(bytes.size(), kWebServerHeaderLimit - 1));
    const size_t end = text.find("\r\n\r\n");
    if (end != std::string_view::npos && end + 4 > 4) {
      block_length = static_cast<int>(end + 4);
      const int got = DuplexStream_ReadGet(c->stream, area, block_length);
      if (got != block_length) {
        DuplexStream_ReadUnlock(c->stream);
        log.LogDebug("Bad stream reading request headers");
        return false;
      }
    }
    DuplexStream_ReadUnlock(c->stream);
  }
  if (block_length == 0) {
    if (waiting >= kWebServerHeaderLimit) return FailHead(c, "Header too large");
    if (waiting > 0 && c->head_started == 0) c->head_started = pass_time.load();
    // Wait for more. Reading waits for the last answer to be out; should its
    // write step have been missed, a pass probes again.
    if (c->read_mode.load() == kReadPaused) SetReadMode(c, kReadHead);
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
    if (slash == std::string::npos)
      malformed = true;
    else
      c->version = words[2].substr(slash + 1, kMaxVersionLength);
    version_refusal = VersionRefusal(words[2]);
  }
  c->filename = std::string(URL_ParsePath(c->url.c_str(), false));
  if (c->filename.empty()) c->filename = "default.htm";
  c->head_request = CaseEqual(c->method, "HEAD");
  const bool is_post = CaseEqual(c->method, "POST");
  const bool http10 = c->version == "1.0";
  if (is_post && lines.length >= 0) c->request_length = lines.length;
  c->referer = WebServer_ConnectionGetRequestHeader(owner, *c, "Referer");
  c->user_agent = WebServer_ConnectionGetRequestHeader(owner, *c, "User-Agent");
  const std::string connection = WebServer_ConnectionGetRequestHeader(owner, *c, "connection");
  // A body that is not read must not be taken for the next request.
  c->close_after = !is_post && lines.length > 0;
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
  c->in_request_callback = true;
  observer->RequestHeader(*c);
  c->in_request_callback = false;
  // Refused on its head: no byte of its body is read, nor asked for.
  if (c->refusal != 0) {
    Refuse(c, c->refusal, true);
    return true;
  }
  if (c->request_length > 0 && !http10 &&
      CaseEqual(WebServer_ConnectionGetRequestHeader(owner, *c, "Expect"), "100-continue") &&
      !PutOutput(c, "HTTP/1.1 100 Continue\r\n\r\n")) {
    log.LogDebug("Failed writing to stream");
    return false;
  }
  if (c->request_length >= 1) {
    const int64_t buffered = DuplexStream_ReadGetBufferUsed(c->stream);
    SetReadMode(c, c->request_length > buffered ? kReadBody : kReadPaused, c->request_length - buffered);
    SetPhase(c, kRequestBody);
  } else {
    SetPhase(c, kResponseHeader);
  }
  return true;
}

bool Impl::PhaseRequestBody(WebServerConnection* c) {
  const int64_t left = c->request_length - c->body_read;
  const int available =
      static_cast<int>(std::min<int64_t>(DuplexStream_ReadGetBufferUsed(c->stream), std::max<int64_t>(left, 0)));
  bool taken = true;
  if (available >= 1) {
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
      SetStandardHeaders(c);
      WebServer_ConnectionSetResponse(owner, *c, 405, 0);
      SetPhase(c, kResponseFinish);
    }
  }
  return true;
}

void Impl::SetStandardHeaders(WebServerConnection* c) {
  Dictionary_SetStringByKey(c->response_headers, "Server", kWebServerCoreName);
  const double now = Time_GetCurrentEncodedGMT();
  if (static_cast<int64_t>(now) != static_cast<int64_t>(date_second)) {
    date_second = now;
    Time_EncodedString(now, time_style::kHttp, date_text);
  }
  Dictionary_SetStringByKey(c->response_headers, "Date", date_text);
  const Mime& mime = Mime::Find(c->filename);
  Dictionary_SetStringByKeyPrint(c->response_headers, "Content-Type", "%s/%s", mime.type, mime.subtype);
}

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
  if (!c->head_request &&
      (c->body_overrun || (c->response_length > 0 && c->body_written != c->response_length))) {
    log.LogDebug("Response body of {} bytes for a length of {}", c->body_written, c->response_length);
    return false;
  }
  if (!ResponseBegin(c)) return false;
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

void Impl::ConnectionClose(WebServerConnection* c, bool force) {
  if (c->phase == kDone) return;
  if (!force && !c->socketless && AsyncSocket_IsConnected(c->socket) && OutputPending(c)) {
    KickWriter(c, true);
    return;
  }
  if (c->Verbose(0))
    c->log.LogDebug("Close connection [Phase {} Elapsed {:.1f}s]", PhaseName(c->phase),
                    pass_time.load() - c->last_activity);
  SetPhase(c, kDone);
  c->closed = true;
  if (c->socket) RemoveCallbacks(c->socket);
  observer->ConnectionClose(*c);
  if (c->socket) AsyncSocket_Close(c->socket);
}

bool Impl::ResponseBegin(WebServerConnection* c) {
  if (c->headers_sent) return true;
  c->headers_sent = true;
  if (c->Verbose(0))
    c->log.LogDebug("Response code set [{}:{}:{}]", c->filename, c->response_code, c->response_length);
  std::string status;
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
  if (static_cast<int>(text.size()) > DuplexStream_WriteGetBufferLeft(c->stream) || !PutOutput(c, text)) {
    log.LogDebug("Unable to send the response header");
    return false;
  }
  return true;
}

// Running and stopping.

void Impl::StopNow() {
  AsyncSocket_SetAcceptCallback(listener, nullptr, nullptr);
  AsyncSocket_Close(listener);
  std::memset(active_ip, 0, sizeof active_ip);
  active_port = 0;
  {
    std::lock_guard lock(list_mutex);
    DropAccepted();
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
  EventQueue_RemoveInstanceByThreadId(impl_->owner_thread, impl_.get());
  AsyncSocket_Close(impl_->listener);
  AsyncSocket_Release(&impl_->listener);
  impl_->filter.reset();
  std::lock_guard lock(impl_->list_mutex);
  impl_->DropAccepted();
  while (impl_->first) {
    WebServerConnection* c = impl_->first;
    impl_->ConnectionClose(c, true);
    impl_->Destroy(c);
  }
  class_id_ = 0;
}

void WebServer::set_filter(std::unique_ptr<WebServerFilter>&& filter) { impl_->filter = std::move(filter); }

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
  AsyncSocket_SetAcceptCallback(s.listener, &s, OnAccept);
  return true;
}

bool WebServer::Process() { return impl_->Process(); }

}  // namespace core

using core::WebServerAccess;
using core::WebServerConnection;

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

bool WebServer_AddListenPort(void* server, int port) {
  auto* s = WebServerAccess::Get(server);
  std::unique_lock lock(s->ports_mutex);
  s->ports.push_back(port);
  return true;
}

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

bool WebServer_SetTimeout(void* server, int seconds) {
  WebServerAccess::Get(server)->timeout = seconds;
  return true;
}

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

bool WebServer_IsRunning(void* server) {
  auto* s = WebServerAccess::Get(server);
  return s->listener && s->running && s->active_port != 0;
}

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
  if (c.request_length >= 0) size = static_cast<int>(std::clamp<int64_t>(c.request_length - c.body_read, 0, size));
  if (size > 0) {
    core::CheckPointer(buffer);
    DuplexStream_ReadLock(c.stream);
    const int got = DuplexStream_ReadGet(c.stream, buffer, size);
    DuplexStream_ReadUnlock(c.stream);
    c.body_read += got;
    *read = got;
  }
  if (!c.processing) s->Post(&c);
  return true;
}

bool WebServer_ConnectionResponseWrite(void* server, WebServerConnection& conn, const void* data, int size,
                                       int* written) {
  auto* s = WebServerAccess::Get(server);
  core::CheckPointer(written);
  *written = 0;
  int64_t taken = 0;
  const bool ok = s->WriteBody(&core::Conn(conn), data, size, nullptr, &taken);
  *written = static_cast<int>(taken);
  return ok;
}

bool WebServer_ConnectionResponseWriteShared(void* server, WebServerConnection& conn, std::shared_ptr<const void> owner,
                                             const void* data, int64_t size) {
  auto* s = WebServerAccess::Get(server);
  core::CheckPointer(owner.get());
  int64_t taken = 0;
  return s->WriteBody(&core::Conn(conn), data, size, &owner, &taken);
}

namespace core::internal {

void WebServer_SetClock(double (*clock)()) { g_clock.store(clock); }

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
    s->ProcessConnection(c);
    for (int i = 0; i < count && !gone; ++i) {
      std::string_view piece = pieces[i];
      while (!piece.empty() && !gone) {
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
          if (gone || (out.size() == written && c->phase == phase)) break;
        }
      }
    }
    if (!gone) {
      s->ConnectionClose(c, true);
      s->Destroy(c);
    }
  });
  return out;
}

}  // namespace core::internal
