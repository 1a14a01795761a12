#include <algorithm>
#include <cstdarg>
#include <span>

#include "core/dictionary.h"
#include "core/str.h"
#include "core/webserver_impl.h"

namespace core {

using namespace webserver_internal;

namespace {

bool ConnectionEvent(void* instance);
bool AcceptEvent(void* instance);

// Socket engine callbacks (engine threads): they touch the stream, the read
// mode and the flags, and hand everything else to the owner.

// Looks for the write step that finds everything sent for a little while.
bool WaitDrained(WebServerConnection* c) {
  for (int i = 0; i < kDrainSpins; ++i) {
    if (c->drained.load()) return true;
    __builtin_ia32_pause();
  }
  return c->drained.load();
}

// The length of the body a POST's head announces, 0 for any other head or
// one the owner will refuse for its framing.
int64_t BodyAfterHead(std::string_view head) {
  const size_t blank = head.find(' ');
  if (blank == std::string_view::npos || !CaseEqual(head.substr(0, blank), "POST")) return 0;
  const HeadLines lines = ReadHeadLines(head);
  return lines.bad || lines.length < 0 ? 0 : lines.length;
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
    const size_t end = text.find("\r\n\r\n", static_cast<size_t>(std::max(0, before - 3)));
    if (end != std::string_view::npos) {
      // The body a POST announces is read on here, so that the owner finds
      // it with the head instead of asking for it on a pass of its own; no
      // byte past it, which could be the end of the stream.
      const int64_t rest = BodyAfterHead(text.substr(0, end + 4)) - static_cast<int64_t>(text.size() - end - 4);
      if (rest > 0) {
        c->read_budget.store(rest);
        c->read_mode.store(kReadBody);
      } else {
        c->read_mode.store(kReadPaused);
      }
    }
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
    // An owner streaming a body hears of the space; one that waits for the
    // answer to be out hears of it from the step that finds it so.
    if (c->wants_space.load()) c->server->Post(c);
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

}  // namespace

bool webserver_internal::OnAccept(AsyncSocketStruct*, void* user, AsyncSocketStruct* socket) {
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

void webserver_internal::RemoveCallbacks(AsyncSocketStruct* socket) {
  AsyncSocket_SetReadSizeCallback(socket, nullptr, nullptr);
  AsyncSocket_SetReadCallback(socket, nullptr, nullptr);
  AsyncSocket_SetWriteSizeCallback(socket, nullptr, nullptr);
  AsyncSocket_SetWriteInPlaceCallback(socket, nullptr, nullptr);
  AsyncSocket_SetCloseCallback(socket, nullptr, nullptr);
}

namespace {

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

}  // namespace

void Impl::Post(WebServerConnection* c) {
  if (c->socketless) return;
  if (!c->event_posted.exchange(true)) PostToOwner(c, ConnectionEvent);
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
  Dictionary_SetLogCallback(c->request_headers, &log, PrintableLog<log_level::kDebug>);
  Dictionary_SetLogCallback(c->response_headers, &log, PrintableLog<log_level::kDebug>);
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

}  // namespace core
