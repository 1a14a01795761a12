/*
 * Runs IPv4 sockets whose accepting, reading and writing are driven by events and handed to the
 * owner through callbacks. Listening, or being accepted, gives a socket a dispatcher record with a
 * read source; the source's events go to the accept or receive path once the owner resumes it.
 * Writing runs as queued steps that a small state flag keeps from overlapping while the socket is
 * open. The record and each queued step hold a reference to the socket, and closing cancels the
 * source, whose cancel handler closes the descriptor and drops the record. Init must come before
 * listening, and Remove waits until the cancel handler of each watched socket has run.
 */
#include "core/asyncsocket.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "core/callback.h"
#include "core/class.h"
#include "core/debug.h"
#include "core/linux/dispatch.h"
#include "core/log.h"
#include "core/memory.h"
#include "core/platform_thread.h"

namespace {

constexpr uint32_t kAsyncSocketClassId = 0x810f9a4f;
constexpr uint32_t kDispatcherClassId = 0xf6aa9018;
constexpr int kInvalidSocket = -1;
constexpr int kBufferCapacity = 32768;

// Bytes from sent up to filled still wait to go out, with 0 <= sent <= filled <= capacity. The
// receive side uses only data, since what arrives is handed on at once.
struct SocketBuffer {
  int32_t sent;
  int32_t filled;
  int32_t capacity;
  uint8_t data[kBufferCapacity];
};

struct Engine {
  // Null means not running. Write steps and read sources both use this queue.
  std::atomic<core::dispatch::Queue*> dispatch_queue{nullptr};
  // Counts the queued or running write steps, so that Remove can wait for them.
  core::dispatch::Group* group = nullptr;
  core::dispatch::Reactor* reactor = nullptr;
  // Records whose cancel handler has not finished yet.
  std::atomic<int32_t> sources{0};
};
Engine g_async_socket;

// Ties one read source to its socket. It outlives the socket's own pointer to it: Close clears
// that pointer, and the cancel handler deletes the record later.
struct DispatcherRecord {
  uint32_t class_id = kDispatcherClassId;
  AsyncSocketStruct* socket = nullptr;
  // A copy of its own, because Close sets the socket's handle to -1 while the cancel handler still
  // needs the number to close.
  int fd = kInvalidSocket;
  // Set under the socket's mutex; a send checks it under the same mutex before it uses fd.
  std::atomic<int32_t> closing{0};
  core::dispatch::ReadSource* read_source = nullptr;
  bool resumed = false;  // guarded by the socket's mutex
};

}  // namespace

struct AsyncSocketStruct {
  ClassStruct header;
  std::atomic<int32_t> handle{kInvalidSocket};
  uint8_t address[4] = {};
  int32_t port = 0;
  std::atomic<int32_t> last_error{0};
  std::atomic<int32_t> connected{0};
  // The flag that decides who closes: Close swaps it to 0, and whoever got the 1 does the work.
  std::atomic<int32_t> open{0};
  // Holds one of the kWrite states, not a plain yes or no.
  std::atomic<int32_t> writing{0};
  std::atomic<bool> listening{false};
  CallbackSync accept_callback;
  CallbackSync read_size_callback;
  CallbackSync read_callback;
  CallbackSync write_size_callback;
  CallbackSync write_callback;
  CallbackSync close_callback;
  CallbackSync write_in_place_callback;
  std::recursive_mutex mutex;
  // Changed under the mutex; read without it where only its presence counts.
  std::atomic<DispatcherRecord*> socket_context{nullptr};
  // The record's resumed flag, readable without the mutex, which a write
  // step holds for its whole send.
  std::atomic<bool> reading{false};
  SocketBuffer* receive = nullptr;
  SocketBuffer* send = nullptr;
};

namespace {

AsyncSocketStruct* Check(AsyncSocketStruct* socket) {
  core::CheckHandle(socket, kAsyncSocketClassId);
  return socket;
}

// Reads the slot, then again under its mutex, so that a concurrent clear
// waits for this call.
template <typename Function, typename Result, typename... Args>
Result CallSlot(CallbackSync& slot, Result fallback, AsyncSocketStruct* socket, Args... args) {
  void* user = nullptr;
  void* function = nullptr;
  // An empty slot yields the caller's fallback. For the size callbacks that is 0, so a socket
  // without a read size callback suspends its reading and one without a write size callback sends
  // nothing.
  if (!CallbackBase_GetReal(&slot.base, &user, &function)) return fallback;
  std::lock_guard lock(slot.mutex);
  if (!CallbackBase_GetReal(&slot.base, &user, &function)) return fallback;
  return reinterpret_cast<Function>(function)(socket, user, args...);
}

void SetBlocking(int fd, bool blocking) {
  int nonblocking = blocking ? 0 : 1;
  ioctl(fd, FIONBIO, &nonblocking);
}

// Errors that leave the socket open: nothing failed, the call should be tried later, or the
// descriptor was already gone because another thread closed it.
bool IsTransient(int error) {
  return error == 0 || error == EBADF || error == EAGAIN || error == EWOULDBLOCK || error == EINPROGRESS ||
         error == EINTR;
}

// A real error closes the socket and is kept when it is the first.
bool SetLastError(AsyncSocketStruct* socket, int error) {
  if (!socket->open.load() || socket->handle.load() == kInvalidSocket || IsTransient(error)) return false;
  // Kept before closing, so that whoever sees the socket closed sees why.
  int32_t expected = 0;
  // Succeeds only while the field is 0, so a later error does not replace the first: after
  // ECONNRESET, an EPIPE leaves ECONNRESET in place.
  socket->last_error.compare_exchange_strong(expected, error);
  AsyncSocket_Close(socket);
  return true;
}

// Runs a call with the descriptor in blocking mode.
template <typename Call>
int Blocking(AsyncSocketStruct* socket, Call call) {
  const int fd = socket->handle.load();
  SetBlocking(fd, true);
  const int result = call(fd);
  // Saved because the ioctl that restores the mode may change errno, which callers read after a
  // failure.
  const int error = errno;
  // Skipped when the socket was closed during the call, as the number may by then belong to
  // another descriptor.
  if (socket->handle.load() != kInvalidSocket) SetBlocking(fd, false);
  errno = error;
  return result;
}

void DispatcherRead(void* context);
void DispatcherReadCancel(void* context);
void DispatcherWritable(void* context);

// Makes the record and its source for a socket that has a descriptor but no record yet. The source
// starts out not resumed, so no read event is handled before StartReading or StartAccepting.
void DispatcherCreate(AsyncSocketStruct* socket) {
  core::Assert(socket->socket_context.load() == nullptr, "self->socket_context == nullptr", "Dispatcher already created");
  auto* record = core::NewHandle<DispatcherRecord>();
  // Socket and record now point at each other. The cycle ends when Close cancels the source and
  // the cancel handler releases this reference.
  record->socket = AsyncSocket_AddRef(socket);
  record->fd = socket->handle.load();
  core::dispatch::Queue* queue = g_async_socket.dispatch_queue.load();
  if (queue && g_async_socket.reactor)
    record->read_source = g_async_socket.reactor->CreateReadSource(record->fd, *queue, DispatcherRead,
                                                                   DispatcherReadCancel, record, DispatcherWritable);
  core::Assert(record->read_source != nullptr, "socket_context->read_source != nullptr",
               "Unable to create read source");
  std::lock_guard lock(socket->mutex);
  socket->socket_context = record;
  // Matched by the decrement at the end of the cancel handler.
  g_async_socket.sources.fetch_add(1);
}

void Resume(AsyncSocketStruct* socket) {
  // Already resumed: as if this call came just before a concurrent suspend.
  if (socket->reading.load()) return;
  std::lock_guard lock(socket->mutex);
  DispatcherRecord* record = socket->socket_context;
  if (record && !record->resumed) {
    record->resumed = true;
    socket->reading.store(true);
    record->read_source->Resume();
  }
}

// Undoes Resume, so that a later StartReading arms the source again. After a close the context is
// null and nothing happens.
void SuspendReading(AsyncSocketStruct* socket) {
  std::lock_guard lock(socket->mutex);
  DispatcherRecord* record = socket->socket_context;
  if (record && record->resumed) {
    record->resumed = false;
    socket->reading.store(false);
    if (!record->closing.load()) record->read_source->Suspend();
  }
}

bool IsOutOfResources(int error) {
  return error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM;
}

// Takes one pending connection for each event; others keep the listener ready and bring the next
// event.
void Accept(AsyncSocketStruct* listener, DispatcherRecord* record) {
  listener->last_error.store(0);
  if (!listener->open.load()) return;
  sockaddr_in peer{};
  socklen_t length = sizeof peer;
  // Both flags are set by the call itself: the new descriptor is nonblocking from the start, and
  // there is no moment in which a fork and exec could inherit it.
  const int fd = accept4(record->fd, reinterpret_cast<sockaddr*>(&peer), &length, SOCK_CLOEXEC | SOCK_NONBLOCK);
  if (fd < 0) {
    // The connection stays pending and the source ready: without a pause
    // the listener would spin until a descriptor is free again.
    if (IsOutOfResources(errno)) Platform_SleepMS(100);
    return;
  }
  AsyncSocketStruct* accepted = AsyncSocket_Create();
  accepted->handle.store(fd);
  std::memcpy(accepted->address, &peer.sin_addr, 4);
  accepted->port = ntohs(peer.sin_port);
  accepted->connected.store(1);
  accepted->open.store(1);
  // Done before the callback, so that the owner can call StartReading from inside it; without a
  // record that call would do nothing.
  DispatcherCreate(accepted);
  CallSlot<AsyncSocketAcceptCallback>(listener->accept_callback, false, listener, accepted);
  // Drops the reference from Create. The record still holds one, so the socket lives until it is
  // closed even if the owner took none, but an owner who uses it after that needs its own.
  AsyncSocket_Release(&accepted);
}

// Asks the owner how much it wants, then reads once and passes on what came. A wish of 100000 is
// cut to 32768, and fewer bytes than wanted may arrive, so the read callback must go by the size
// it is given.
void Receive(AsyncSocketStruct* socket, DispatcherRecord* record) {
  if (!socket->connected.load()) return;
  int wanted = CallSlot<AsyncSocketReadSizeCallback>(socket->read_size_callback, 0, socket);
  wanted = std::min(wanted, kBufferCapacity);
  if (wanted == 0) {
    // Zero means stop: no more events come until the owner calls StartReading.
    SuspendReading(socket);
    return;
  }
  if (wanted < 0) {
    // Asked again later: readiness is level-triggered, so returning at once
    // would run this handler in a loop.
    Platform_SleepMS(10);
    return;
  }
  ssize_t received;
  do {
    received = recv(record->fd, socket->receive->data, static_cast<size_t>(wanted), 0);
  } while (received < 0 && errno == EINTR);
  if (received > 0) {
    CallSlot<AsyncSocketReadCallback>(socket->read_callback, false, socket,
                                      static_cast<const uint8_t*>(socket->receive->data),
                                      static_cast<int>(received));
    return;
  }
  // The peer has finished sending. The socket is closed as a whole, so data still waiting to be
  // sent is not sent afterwards.
  if (received == 0) {
    AsyncSocket_Close(socket);
    SuspendReading(socket);
    return;
  }
  const int error = errno;
  // Nothing to read after all: stay armed, or the connection would stall.
  if (error == EAGAIN || error == EWOULDBLOCK) return;
  SetLastError(socket, error);
  SuspendReading(socket);
}

void DispatcherRead(void* context) {
  auto* record = static_cast<DispatcherRecord*>(context);
  core::CheckClassId(record, kDispatcherClassId);
  AsyncSocketStruct* socket = record->socket;
  // An event may already be under way when another thread closes the socket. Close sets the handle
  // to -1 first, so the comparison turns such an event away.
  if (socket->handle.load() != record->fd || record->closing.load()) return;
  if (socket->listening.load())
    Accept(socket, record);
  else
    Receive(socket, record);
}

void DispatcherReadCancel(void* context) {
  auto* record = static_cast<DispatcherRecord*>(context);
  core::CheckClassId(record, kDispatcherClassId);
  // Runs after the last event handler and after any send has seen the
  // closing flag, so the number cannot be reused under them.
  SetBlocking(record->fd, true);
  close(record->fd);
  AsyncSocketStruct* socket = record->socket;
  // This may be the last reference. Deleting the socket does not close the descriptor again, since
  // Close has already set the handle to -1.
  AsyncSocket_Release(&socket);
  core::DeleteHandle(record);
  // Comes last, so that Remove does not go on while this handler still uses the socket or the
  // record.
  g_async_socket.sources.fetch_sub(1);
}

// The socket has room again after a send it took only in part: the next
// step follows.
void DispatcherWritable(void* context) {
  auto* record = static_cast<DispatcherRecord*>(context);
  core::CheckClassId(record, kDispatcherClassId);
  if (record->closing.load()) return;
  AsyncSocket_StartWritingAfterStep(record->socket);
}

// Asks for the step after a short send.
void WaitWritable(AsyncSocketStruct* socket) {
  // Called while the write step is still running. If the socket turns writable before the step
  // ends, DispatcherWritable moves the flag to kWriteAgain, so the event is not lost.
  std::lock_guard lock(socket->mutex);
  DispatcherRecord* record = socket->socket_context;
  if (record && !record->closing.load()) record->read_source->WaitWritable();
}

// The writing flag: clear, a step queued or running, or a step running with
// one more asked for after it.
constexpr int32_t kWriteIdle = 0;
constexpr int32_t kWriteQueued = 1;
constexpr int32_t kWriteAgain = 2;
// Steps one worker runs in a row for one socket before it queues the next,
// so that a long answer does not hold the worker from other sockets.
constexpr int kStepsInARow = 64;

// The spans of one in-place step go out in one call.
constexpr int kMaxSpans = 8;

// Carries the outcome of the owner's in-place sends back to SendChunk, which acts on it after the
// callback has returned.
struct InPlaceSend {
  AsyncSocketStruct* socket;
  int error = 0;
  bool short_send = false;
};

// Handed to the in-place callback as its send function. It returns the bytes the socket took, and
// the owner must move on by just that many. With ten spans of 100 bytes, the first eight are
// offered, so at most 800 comes back.
int SendSpans(void* context, const AsyncSocketSpan* spans, int count) {
  auto* step = static_cast<InPlaceSend*>(context);
  iovec vectors[kMaxSpans];
  int used = 0;
  size_t total = 0;
  for (int i = 0; i < count && used < kMaxSpans; ++i) {
    if (spans[i].size <= 0) continue;
    // iovec has no const form; sendmsg only reads the data.
    vectors[used].iov_base = const_cast<uint8_t*>(spans[i].data);
    vectors[used].iov_len = static_cast<size_t>(spans[i].size);
    total += vectors[used].iov_len;
    ++used;
  }
  if (used == 0) return 0;
  msghdr message{};
  message.msg_iov = vectors;
  message.msg_iovlen = static_cast<size_t>(used);
  ssize_t sent = 0;
  {
    // Ordered against the close of the descriptor (see the cancel handler).
    std::lock_guard lock(step->socket->mutex);
    DispatcherRecord* record = step->socket->socket_context;
    if (!record || record->closing.load()) return 0;
    do {
      sent = ::sendmsg(record->fd, &message, MSG_NOSIGNAL);
    } while (sent < 0 && errno == EINTR);
  }
  if (sent < 0) {
    step->error = errno;
    // Set for a failure too, so that EAGAIN makes SendChunk wait for room. A real error is looked
    // at first there and closes the socket instead.
    step->short_send = true;
    return 0;
  }
  // Measured against the spans offered, not all that the owner passed: if the first eight go out
  // whole, no further step is requested here.
  if (static_cast<size_t>(sent) < total) step->short_send = true;
  return static_cast<int>(sent);
}

// One step: at most one chunk with one send, or what the owner holds in
// place with one call.
void SendChunk(AsyncSocketStruct* socket) {
  SocketBuffer& buffer = *socket->send;
  if (!socket->connected.load()) return;
  int n;
  // The rest of an earlier chunk goes first, before the owner is asked for more, which keeps the
  // bytes in order. With filled 1000 and sent 400, 600 bytes go out from offset 400.
  if (buffer.filled > buffer.sent) {
    n = buffer.filled - buffer.sent;
  } else {
    int size = CallSlot<AsyncSocketWriteSizeCallback>(socket->write_size_callback, 0, socket);
    // The in-place way wins when both callbacks are set, but the write size callback must still
    // report more than zero for it to run.
    if (size > 0 && CallbackBase_GetReal(&socket->write_in_place_callback.base, nullptr, nullptr)) {
      InPlaceSend step{socket};
      CallSlot<AsyncSocketWriteInPlaceCallback>(socket->write_in_place_callback, 0, socket,
                                                static_cast<AsyncSocketSendFunction>(SendSpans),
                                                static_cast<void*>(&step));
      if (step.error != 0 && !IsTransient(step.error))
        SetLastError(socket, step.error);
      else if (step.short_send)
        WaitWritable(socket);
      return;
    }
    size = std::min(size, kBufferCapacity);
    int placed = 0;
    if (size > 0)
      placed = CallSlot<AsyncSocketWriteCallback>(socket->write_callback, 0, socket,
                                                  static_cast<uint8_t*>(buffer.data), size);
    buffer.sent = 0;
    // Keeps a wrong count from the owner within the chunk: for a size of 500, a result of 700
    // becomes 500 and -1 becomes 0.
    buffer.filled = std::clamp(placed, 0, size > 0 ? size : 0);
    n = buffer.filled;
  }
  if (n <= 0) return;
  ssize_t sent = 0;
  int error = 0;
  {
    // Ordered against the close of the descriptor (see the cancel handler).
    std::lock_guard lock(socket->mutex);
    DispatcherRecord* record = socket->socket_context;
    if (record && !record->closing.load()) {
      do {
        sent = ::send(record->fd, buffer.data + buffer.sent, static_cast<size_t>(n), MSG_NOSIGNAL);
      } while (sent < 0 && errno == EINTR);
      error = sent < 0 ? errno : 0;
    }
  }
  if (sent > 0) buffer.sent += static_cast<int32_t>(sent);
  // EAGAIN leaves sent unchanged, so it takes the second branch and waits for room like a partial
  // send does.
  if (sent < 0 && !IsTransient(error))
    SetLastError(socket, error);
  else if (buffer.sent < buffer.filled)
    WaitWritable(socket);
}

// Runs steps until no further one is asked for. It owns one socket reference and one group entry,
// both taken in QueueWriteStep.
void WriteStep(void* context) {
  auto* socket = static_cast<AsyncSocketStruct*>(context);
  for (int steps = 1;; ++steps) {
    SendChunk(socket);
    // The step's end; a step asked for meanwhile runs right after it.
    int32_t state = kWriteQueued;
    // On 1 the flag goes to 0 and the loop ends. On 2 the exchange fails, state becomes 2 and
    // another step runs. On 0 a close has reset the flag, and the loop ends as well.
    if (socket->writing.compare_exchange_strong(state, kWriteIdle) || state != kWriteAgain) break;
    socket->writing.store(kWriteQueued);
    // After 64 steps the work goes to the back of the queue with the flag still at kWriteQueued,
    // so StartWriting does not queue a second one beside it.
    if (steps % kStepsInARow == 0) {
      if (core::dispatch::Queue* queue = g_async_socket.dispatch_queue.load()) {
        // The reference and the group membership go with the queued step.
        queue->Async(WriteStep, socket);
        return;
      }
    }
  }
  // Released before leaving the group, so that a socket deleted here is gone before Remove stops
  // waiting.
  AsyncSocket_Release(&socket);
  g_async_socket.group->Leave();
}

// Success clears the last error. A refused option counts as a real error and closes the socket,
// unless the error is a transient one.
bool SetSocketOption(AsyncSocketStruct* socket, int level, int option, const void* value, socklen_t length) {
  const int fd = socket->handle.load();
  if (!socket->open.load() || fd == kInvalidSocket) return false;
  if (setsockopt(fd, level, option, value, length) == 0) {
    socket->last_error.store(0);
    return true;
  }
  SetLastError(socket, errno);
  return false;
}

bool DeleteAsyncSocket(void** handleVariable) {
  auto* socket = static_cast<AsyncSocketStruct*>(*handleVariable);
  // An owner that never closed an unwatched socket would leak its descriptor.
  if (const int fd = socket->handle.exchange(kInvalidSocket); fd != kInvalidSocket) close(fd);
  // Clearing a slot waits for a callback still running in it, so the buffers below are freed after
  // such a call has ended.
  CallbackSync_SetReal(&socket->accept_callback, nullptr, nullptr);
  CallbackSync_SetReal(&socket->read_size_callback, nullptr, nullptr);
  CallbackSync_SetReal(&socket->read_callback, nullptr, nullptr);
  CallbackSync_SetReal(&socket->write_size_callback, nullptr, nullptr);
  CallbackSync_SetReal(&socket->write_callback, nullptr, nullptr);
  CallbackSync_SetReal(&socket->close_callback, nullptr, nullptr);
  CallbackSync_SetReal(&socket->write_in_place_callback, nullptr, nullptr);
  core::Free(socket->receive);
  core::Free(socket->send);
  core::DeleteHandle(socket);
  return true;
}

bool GetAddress(AsyncSocketStruct* socket, uint8_t address[4], int* port, bool local) {
  Check(socket);
  core::CheckPointer(address);
  core::CheckPointer(port);
  std::memset(address, 0, 4);
  *port = 0;
  socket->last_error.store(0);
  const int fd = socket->handle.load();
  if (!socket->open.load() || fd == kInvalidSocket) return false;
  sockaddr_in name{};
  socklen_t length = sizeof name;
  const int result = local ? getsockname(fd, reinterpret_cast<sockaddr*>(&name), &length)
                           : getpeername(fd, reinterpret_cast<sockaddr*>(&name), &length);
  if (result != 0) {
    SetLastError(socket, errno);
    return false;
  }
  std::memcpy(address, &name.sin_addr, 4);
  *port = ntohs(name.sin_port);
  return true;
}

}  // namespace

bool AsyncSocket_Init() {
  core::Assert(!g_async_socket.dispatch_queue.load(), "!g_async_socket.dispatch_queue",
               "AsyncSocket already initialized");
  g_async_socket.group = new core::dispatch::Group;
  g_async_socket.reactor = new core::dispatch::Reactor;
  // Stored last, because other code takes a non-null queue to mean that the group and the reactor
  // exist.
  g_async_socket.dispatch_queue.store(new core::dispatch::Queue("kethralauncher.asyncsocket"));
  return true;
}

// Watched sockets must be closed by their owners, or the first loop does not end. A second call
// finds no queue and does nothing.
bool AsyncSocket_Remove() {
  while (g_async_socket.sources.load() > 0) Platform_Yield();
  if (core::dispatch::Queue* queue = g_async_socket.dispatch_queue.load()) {
    // Write steps may still be queued for sockets that are already closed; they need the group and
    // the queue.
    g_async_socket.group->Wait();
    // The queue first: its last cancel tasks still unregister from the reactor.
    g_async_socket.dispatch_queue.store(nullptr);
    delete queue;
    delete g_async_socket.reactor;
    g_async_socket.reactor = nullptr;
    delete g_async_socket.group;
    g_async_socket.group = nullptr;
  }
  return true;
}

// Returns a socket without a descriptor, with one reference for the caller. Each of the two
// buffers takes 32780 bytes: three 4-byte counters and 32768 of data.
AsyncSocketStruct* AsyncSocket_Create() {
  auto* socket = core::NewHandle<AsyncSocketStruct>();
  socket->header.Init(kAsyncSocketClassId, DeleteAsyncSocket);
  socket->receive = static_cast<SocketBuffer*>(core::Alloc(sizeof(SocketBuffer)));
  socket->send = static_cast<SocketBuffer*>(core::Alloc(sizeof(SocketBuffer)));
  socket->receive->capacity = socket->send->capacity = kBufferCapacity;
  return socket;
}

AsyncSocketStruct* AsyncSocket_AddRef(AsyncSocketStruct* socket) {
  return static_cast<AsyncSocketStruct*>(Class_AddRef(Check(socket)));
}

int32_t AsyncSocket_Release(AsyncSocketStruct** socket) {
  core::CheckPointer(socket);
  if (*socket) Check(*socket);
  return Class_Release(reinterpret_cast<void**>(socket));
}

// The setters store the function as a plain pointer, and CallSlot casts it back. The type named at
// each CallSlot call must therefore match the one its setter takes.
bool AsyncSocket_SetAcceptCallback(AsyncSocketStruct* socket, void* user, AsyncSocketAcceptCallback function) {
  return CallbackSync_SetReal(&Check(socket)->accept_callback, user, reinterpret_cast<void*>(function));
}
bool AsyncSocket_SetReadSizeCallback(AsyncSocketStruct* socket, void* user,
                                     AsyncSocketReadSizeCallback function) {
  return CallbackSync_SetReal(&Check(socket)->read_size_callback, user, reinterpret_cast<void*>(function));
}
bool AsyncSocket_SetReadCallback(AsyncSocketStruct* socket, void* user, AsyncSocketReadCallback function) {
  return CallbackSync_SetReal(&Check(socket)->read_callback, user, reinterpret_cast<void*>(function));
}
bool AsyncSocket_SetWriteSizeCallback(AsyncSocketStruct* socket, void* user,
                                      AsyncSocketWriteSizeCallback function) {
  return CallbackSync_SetReal(&Check(socket)->write_size_callback, user, reinterpret_cast<void*>(function));
}
bool AsyncSocket_SetWriteCallback(AsyncSocketStruct* socket, void* user, AsyncSocketWriteCallback function) {
  return CallbackSync_SetReal(&Check(socket)->write_callback, user, reinterpret_cast<void*>(function));
}
bool AsyncSocket_SetCloseCallback(AsyncSocketStruct* socket, void* user, AsyncSocketCloseCallback function) {
  return CallbackSync_SetReal(&Check(socket)->close_callback, user, reinterpret_cast<void*>(function));
}
bool AsyncSocket_SetWriteInPlaceCallback(AsyncSocketStruct* socket, void* user,
                                         AsyncSocketWriteInPlaceCallback function) {
  return CallbackSync_SetReal(&Check(socket)->write_in_place_callback, user, reinterpret_cast<void*>(function));
}

bool AsyncSocket_Open(AsyncSocketStruct* socket, int protocol) {
  Check(socket);
  core::Assert(socket->handle.load() == kInvalidSocket, "self->handle == INVALID_SOCKET",
               "Attempted to open an in-use socket (%d, %d)", socket->handle.load(), kInvalidSocket);
  socket->last_error.store(0);
  int type;
  int ip_protocol = 0;
  switch (protocol) {
    case 1: type = SOCK_STREAM; ip_protocol = IPPROTO_TCP; break;
    case 2: type = SOCK_DGRAM; ip_protocol = IPPROTO_UDP; break;
    case 3: type = SOCK_DGRAM; ip_protocol = 3; break;
    case 4: type = SOCK_DGRAM; ip_protocol = IPPROTO_ICMP; break;
    case 5:
    case 6: type = SOCK_DGRAM; break;
    case 10: type = SOCK_RAW; break;
    default:
      Log_PrintInt(core::log_level::kDebug, __FILE__, __LINE__, 0, "Unknown socket protocol '%d'", protocol);
      // Stored directly rather than through SetLastError, which ignores a socket that is not open.
      socket->last_error.store(EINVAL);
      return false;
  }
  const int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, ip_protocol);
  if (fd < 0) return false;
  // No SIGPIPE: every send passes MSG_NOSIGNAL.
  socket->listening.store(false);
  // Set before the open flag, so that a thread that sees the socket open also finds its
  // descriptor. Close goes the other way and clears open first.
  socket->handle.store(fd);
  socket->writing.store(0);
  socket->open.store(1);
  SetBlocking(fd, false);
  return true;
}

bool AsyncSocket_Bind(AsyncSocketStruct* socket, const uint8_t address[4], int port) {
  Check(socket);
  core::CheckPointer(address);
  socket->last_error.store(0);
  if (!socket->open.load() || socket->handle.load() == kInvalidSocket) return false;
  sockaddr_in name{};
  name.sin_family = AF_INET;
  name.sin_port = htons(static_cast<uint16_t>(port));
  std::memcpy(&name.sin_addr, address, 4);
  if (Blocking(socket, [&](int fd) { return bind(fd, reinterpret_cast<sockaddr*>(&name), sizeof name); }) != 0) {
    SetLastError(socket, errno);
    return false;
  }
  std::memcpy(socket->address, address, 4);
  // Keeps the requested port. After a bind to port 0, GetIP reports 0, while GetLocalIP gives the
  // port the system chose.
  socket->port = port;
  return true;
}

bool AsyncSocket_Listen(AsyncSocketStruct* socket, int backlog) {
  Check(socket);
  socket->last_error.store(0);
  if (!socket->open.load() || socket->handle.load() == kInvalidSocket) return false;
  // Set before the source exists, so that its first event goes to Accept and not to Receive.
  socket->listening.store(true);
  if (Blocking(socket, [&](int fd) { return listen(fd, backlog); }) != 0) {
    SetLastError(socket, errno);
    return false;
  }
  DispatcherCreate(socket);
  return true;
}

bool AsyncSocket_StartAccepting(AsyncSocketStruct* socket) {
  Resume(Check(socket));
  return true;
}

// Returns true even when the socket is closed or not connected and nothing was resumed.
bool AsyncSocket_StartReading(AsyncSocketStruct* socket) {
  Check(socket);
  if (socket->open.load() && socket->connected.load()) Resume(socket);
  return true;
}

namespace {

bool QueueWriteStep(AsyncSocketStruct* socket) {
  core::dispatch::Queue* queue = g_async_socket.dispatch_queue.load();
  if (!queue) {
    // Back to idle, as no step will run to reset the flag and later requests would be dropped.
    socket->writing.store(0);
    return true;
  }
  // Reference and group entry are taken before queueing, since a worker may finish the step, and
  // give both back, before Async returns.
  AsyncSocket_AddRef(socket);
  g_async_socket.group->Enter();
  queue->Async(WriteStep, socket);
  return true;
}

}  // namespace

// Drops the request when a step is queued or running. Called from inside a write callback it
// therefore has no effect; StartWritingAfterStep is the call for that.
bool AsyncSocket_StartWriting(AsyncSocketStruct* socket) {
  Check(socket);
  if (!socket->open.load() || !socket->connected.load()) return true;
  int32_t expected = kWriteIdle;
  if (!socket->writing.compare_exchange_strong(expected, kWriteQueued)) return true;
  return QueueWriteStep(socket);
}

// Like StartWriting, but a request made during a step is remembered. Several such requests add up
// to one further step: the first moves the flag from 1 to 2 and the rest leave it there.
bool AsyncSocket_StartWritingAfterStep(AsyncSocketStruct* socket) {
  Check(socket);
  if (!socket->open.load() || !socket->connected.load()) return true;
  int32_t expected = kWriteIdle;
  if (socket->writing.compare_exchange_strong(expected, kWriteQueued)) return QueueWriteStep(socket);
  // A step is queued or running: one more follows it.
  if (expected == kWriteQueued) socket->writing.compare_exchange_strong(expected, kWriteAgain);
  return true;
}

bool AsyncSocket_IsOpen(AsyncSocketStruct* socket) {
  Check(socket);
  return socket->open.load() && socket->handle.load() != kInvalidSocket;
}

bool AsyncSocket_IsConnected(AsyncSocketStruct* socket) {
  Check(socket);
  return socket->connected.load() && socket->open.load() && socket->handle.load() != kInvalidSocket;
}

bool AsyncSocket_IsWriting(AsyncSocketStruct* socket) {
  Check(socket);
  return socket->socket_context.load() != nullptr && socket->writing.load();
}

bool AsyncSocket_SetLinger(AsyncSocketStruct* socket, bool on, int seconds) {
  Check(socket);
  const linger value{on ? 1 : 0, seconds % 65536};
  return SetSocketOption(socket, SOL_SOCKET, SO_LINGER, &value, sizeof value);
}

bool AsyncSocket_SetNagel(AsyncSocketStruct* socket, bool on) {
  Check(socket);
  // The option switches the algorithm off, so the value is inverted.
  const int no_delay = on ? 0 : 1;
  return SetSocketOption(socket, IPPROTO_TCP, TCP_NODELAY, &no_delay, sizeof no_delay);
}

// Gives the stored address without asking the system. When the socket is not open, the outputs
// stay untouched.
bool AsyncSocket_GetIP(AsyncSocketStruct* socket, uint8_t address[4], int* port) {
  Check(socket);
  core::CheckPointer(address);
  core::CheckPointer(port);
  if (!socket->open.load()) return false;
  std::memcpy(address, socket->address, 4);
  *port = socket->port;
  return true;
}

bool AsyncSocket_GetLocalIP(AsyncSocketStruct* socket, uint8_t address[4], int* port) {
  return GetAddress(socket, address, port, true);
}

bool AsyncSocket_GetRemoteIP(AsyncSocketStruct* socket, uint8_t address[4], int* port) {
  return GetAddress(socket, address, port, false);
}

bool AsyncSocket_Shutdown(AsyncSocketStruct* socket, int how) {
  Check(socket);
  if (socket->handle.load() == kInvalidSocket) return false;
  if (Blocking(socket, [how](int fd) { return shutdown(fd, how); }) != 0) {
    SetLastError(socket, errno);
    return false;
  }
  return true;
}

bool AsyncSocket_Close(AsyncSocketStruct* socket) {
  Check(socket);
  // Claimed once: a concurrent close (owner and error rule) returns at once,
  // so the descriptor is closed and the close callback called exactly once.
  if (socket->open.exchange(0) == 0) return true;
  const int fd = socket->handle.exchange(kInvalidSocket);
  socket->connected.store(0);
  socket->writing.store(0);
  if (fd == kInvalidSocket) return true;
  // The cancel handler may drop the record's reference before we are done.
  AsyncSocket_AddRef(socket);
  {
    std::lock_guard lock(socket->mutex);
    if (DispatcherRecord* record = socket->socket_context) {
      // Under the mutex, so a send in progress ends first and a later one sees the flag. Closing
      // the descriptor is left to the cancel handler, which runs after the last event.
      record->closing.store(1);
      record->read_source->Cancel();
      socket->socket_context = nullptr;
      socket->reading.store(false);
    } else {
      // No source watches this descriptor, so it can be closed right here.
      SetBlocking(fd, true);
      close(fd);
    }
  }
  // Called without the socket's mutex and with the reference from above still held, so the owner
  // may release the socket inside the callback. The last error is already stored by then.
  CallSlot<AsyncSocketCloseCallback>(socket->close_callback, false, socket);
  AsyncSocket_Release(&socket);
  return true;
}

// Reading does not clear the value, so it can still be fetched after the close that it caused.
int AsyncSocket_GetLastError(AsyncSocketStruct* socket) { return Check(socket)->last_error.load(); }
