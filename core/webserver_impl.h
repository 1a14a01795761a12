#pragma once
// The embedded web server's inside, shared by its files: the connection,
// the server's state and its output queue. webserver.cpp runs the phases
// on the owner thread; webserver_socket.cpp holds the socket engine's side
// and every hand-off from its threads to the owner.

#include <atomic>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/asyncsocket.h"
#include "core/class.h"
#include "core/debug.h"
#include "core/dictionary.h"
#include "core/duplexstream.h"
#include "core/eventqueue.h"
#include "core/time.h"
#include "core/webserver.h"
#include "core/webserver_internal.h"

namespace core {
namespace webserver_internal {

inline constexpr uint32_t kWebServerClassId = 0x7e3b51c9;
inline constexpr uint32_t kConnectionClassId = 0x2f94a6d3;
inline constexpr double kLingerSeconds = 5;
inline constexpr int kListenBacklog = 1000;
inline constexpr int kMaxVersionLength = 79;
// Head bytes the socket may buffer while no head is complete; past the
// header limit the connection fails anyway.
inline constexpr int kHeadReadLimit = 2 * kWebServerHeaderLimit;
// Streams of closed connections kept for new ones while any connection is
// open: a stream grown to a large answer is costly to map and unmap again,
// and clients that close after each answer replace connections in bursts.
inline constexpr size_t kSpareStreams = kWebServerMaxConnections / 2;
// How long a reader looks for the step that finds the last answer sent
// (a few microseconds) before it pauses until that step.
inline constexpr int kDrainSpins = 512;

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

// What the socket engine may read for a connection right now.
enum ReadMode : int {
  kReadPaused = 0,
  kReadHead = 1,     // until the buffered bytes hold a complete head
  kReadBody = 2,     // at most the rest of the announced body
  kReadDiscard = 3,  // lingering: everything, dropped
};

inline std::atomic<double (*)()> g_clock{nullptr};
inline std::atomic<void (*)()> g_head_look_hook{nullptr};

inline double Now() {
  double (*clock)() = g_clock.load();
  return clock ? clock() : Time_GetCurrent();
}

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

}  // namespace webserver_internal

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

  uint32_t class_id = webserver_internal::kConnectionClassId;
  Printable log;
  WebServer::Impl* server;
  int verbose = -1;
  AsyncSocketStruct* socket = nullptr;
  bool socketless = false;      // the test seam's connections
  std::string* sink = nullptr;  // where a socketless connection's output goes
  bool* gone = nullptr;         // set when a socketless connection is destroyed
  void* stream = nullptr;
  webserver_internal::Output output;  // after stream, over its write side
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
  uint8_t phase = webserver_internal::kOpen;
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
  std::atomic<int> read_mode{webserver_internal::kReadHead};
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
    CheckClassId(server, webserver_internal::kWebServerClassId, where);
    return static_cast<WebServer*>(server)->impl_.get();
  }
};

namespace webserver_internal {

using Impl = WebServer::Impl;

inline WebServerConnection& Conn(WebServerConnection& c) {
  CheckClassId(&c, kConnectionClassId);
  return c;
}

// The socket engine's side (webserver_socket.cpp).
bool OnAccept(AsyncSocketStruct*, void* user, AsyncSocketStruct* socket);
void RemoveCallbacks(AsyncSocketStruct* socket);

}  // namespace webserver_internal

template <typename F>
void WebServer::Impl::Guarded(F body) {
  std::lock_guard lock(list_mutex);
  ++depth;
  body();
  if (--depth == 0 && stop_requested) {
    stop_requested = false;
    StopNow();
  }
}

}  // namespace core
