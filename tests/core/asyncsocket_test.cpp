// ctest-labels: tsan
#include "core/asyncsocket.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
// The first octet comes first, the order Bind takes and GetIP fills in, so the echo test can
// compare the two with memcmp.
const uint8_t kLoopback[4] = {127, 0, 0, 1};

// Polls about once a millisecond on the steady clock. The condition is evaluated before the
// deadline is checked, so it runs at least once. It runs on the calling thread and may have side
// effects: some tests start a write step inside it.
template <typename F>
bool WaitFor(F condition, std::chrono::milliseconds limit = 10000ms) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// Counts directory entries, so ".", ".." and the descriptor opendir itself holds are included. The
// result suits comparing two calls, not use as an exact number. It is 0 if the directory can't be
// opened.
int CountOpenDescriptors() {
  int count = 0;
  if (DIR* dir = opendir("/proc/self/fd")) {
    while (readdir(dir)) ++count;
    closedir(dir);
  }
  return count;
}

// One accepted connection and what its callbacks saw.
struct Conn {
  // A reference taken in OnAccept and given back in TearDown, so tests may still query the socket
  // after it has closed.
  AsyncSocketStruct* socket = nullptr;
  // Guards received, outgoing and out_pos, which the test thread shares with the callbacks.
  std::mutex mutex;
  std::string received;
  std::string outgoing;
  // How much of outgoing has been copied into the engine's buffer, which can be ahead of what the
  // peer has received.
  size_t out_pos = 0;
  // The answer ReadSize gives. It is atomic because tests change it while the connection is live.
  std::atomic<int> read_size{1 << 20};
  std::atomic<int> read_size_calls{0};
  std::atomic<int> write_size_calls{0};
  std::atomic<int> max_asked{0};
  std::atomic<int> close_calls{0};
  std::atomic<bool> follow_on{false};       // each write asks for the step after it
  std::promise<void>* write_gate = nullptr;  // holds the first write-size call
  // Set just before the first write-size call blocks, so a test can wait until the step is really
  // in progress.
  std::promise<void>* write_entered = nullptr;

  size_t ReceivedSize() {
    std::lock_guard lock(mutex);
    return received.size();
  }
};

int ReadSize(AsyncSocketStruct*, void* user) {
  auto* conn = static_cast<Conn*>(user);
  ++conn->read_size_calls;
  return conn->read_size;
}
bool Read(AsyncSocketStruct*, void* user, const uint8_t* data, int length) {
  auto* conn = static_cast<Conn*>(user);
  std::lock_guard lock(conn->mutex);
  conn->received.append(reinterpret_cast<const char*>(data), static_cast<size_t>(length));
  return true;
}
int WriteSize(AsyncSocketStruct*, void* user) {
  auto* conn = static_cast<Conn*>(user);
  // The post-increment lets just the first call through. A second set_value or get_future on the
  // same promise would throw.
  if (conn->write_size_calls++ == 0 && conn->write_gate) {
    conn->write_entered->set_value();
    conn->write_gate->get_future().wait();
  }
  // Locked after the gate wait, so a held step doesn't block a test that needs the same mutex.
  std::lock_guard lock(conn->mutex);
  return static_cast<int>(conn->outgoing.size() - conn->out_pos);
}
int Write(AsyncSocketStruct*, void* user, uint8_t* buffer, int maximum) {
  auto* conn = static_cast<Conn*>(user);
  int seen = conn->max_asked.load();
  // Keeps the largest maximum without a lock. A failed exchange reloads seen, so the loop ends
  // once this value is stored or another thread has stored one at least as large.
  while (maximum > seen && !conn->max_asked.compare_exchange_weak(seen, maximum)) {
  }
  std::lock_guard lock(conn->mutex);
  // At most the unsent rest is copied. With nothing left n is 0, which also ends the follow-on
  // chain below.
  const size_t n = std::min(static_cast<size_t>(maximum), conn->outgoing.size() - conn->out_pos);
  std::memcpy(buffer, conn->outgoing.data() + conn->out_pos, n);
  conn->out_pos += n;
  // Called with conn->mutex held, and that mutex isn't recursive, so this relies on the engine not
  // running WriteSize or Write inside the call.
  if (n > 0 && conn->follow_on) AsyncSocket_StartWritingAfterStep(conn->socket);
  return static_cast<int>(n);
}
bool Closed(AsyncSocketStruct*, void* user) {
  ++static_cast<Conn*>(user)->close_calls;
  return true;
}

// Gives each test a loopback listener and wraps every accepted connection in a Conn whose address
// is the callbacks' user pointer. SetUp listens but doesn't start accepting, so a test can first
// set initial_read_size_ or let a client connect early.
class AsyncSocketTest : public ::testing::Test {
 protected:
  void SetUp() override {
    AsyncSocket_Init();
    listener_ = AsyncSocket_Create();
    ASSERT_TRUE(AsyncSocket_Open(listener_, 1));
    // Port 0 lets the kernel pick a free port, which is read back into port_ below for the
    // clients.
    ASSERT_TRUE(AsyncSocket_Bind(listener_, kLoopback, 0));
    AsyncSocket_SetAcceptCallback(listener_, this, OnAccept);
    ASSERT_TRUE(AsyncSocket_Listen(listener_, 1000));
    uint8_t address[4];
    ASSERT_TRUE(AsyncSocket_GetLocalIP(listener_, address, &port_));
    ASSERT_GT(port_, 0);
  }
  void TearDown() override {
    // The listener has to be closed before AsyncSocket_Remove, which waits as long as the listener
    // has its source. The Conn objects outlive this method, so their user pointers stay valid
    // while Remove waits.
    AsyncSocket_Close(listener_);
    {
      std::lock_guard lock(mutex_);
      for (auto& conn : conns_) {
        AsyncSocket_Close(conn->socket);
        AsyncSocket_Release(&conn->socket);
      }
    }
    // A test that closes a client itself must clear clients_, or the same number would be closed
    // twice here and might by then belong to another descriptor.
    for (int fd : clients_) close(fd);
    AsyncSocket_Remove();
    AsyncSocket_Release(&listener_);
  }

  static bool OnAccept(AsyncSocketStruct*, void* user, AsyncSocketStruct* accepted) {
    auto* self = static_cast<AsyncSocketTest*>(user);
    auto conn = std::make_unique<Conn>();
    // The Conn's own reference, released in TearDown.
    conn->socket = AsyncSocket_AddRef(accepted);
    conn->read_size = self->initial_read_size_;
    AsyncSocket_SetReadSizeCallback(accepted, conn.get(), ReadSize);
    AsyncSocket_SetReadCallback(accepted, conn.get(), Read);
    AsyncSocket_SetWriteSizeCallback(accepted, conn.get(), WriteSize);
    AsyncSocket_SetWriteCallback(accepted, conn.get(), Write);
    AsyncSocket_SetCloseCallback(accepted, conn.get(), Closed);
    // Started after all callbacks are set, so the first read finds them in place.
    AsyncSocket_StartReading(accepted);
    std::lock_guard lock(self->mutex_);
    // Listed last, so WaitConn hands out a Conn that is fully set up. Moving the unique_ptr leaves
    // the Conn at the address the callbacks were given.
    self->conns_.push_back(std::move(conn));
    return true;
  }

  // The kernel completes the connection from the listen backlog, so this returns even while the
  // listener isn't accepting. The descriptor goes into clients_ for TearDown to close.
  int Connect() {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port_));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
    clients_.push_back(fd);
    return fd;
  }
  // The index counts accepted connections in order of arrival in conns_. Returns null after the
  // time limit. Entries aren't removed during a test, so the pointer stays good after the lock is
  // dropped.
  Conn* WaitConn(size_t index) {
    EXPECT_TRUE(WaitFor([&] {
      std::lock_guard lock(mutex_);
      return conns_.size() > index;
    }));
    std::lock_guard lock(mutex_);
    return conns_.size() > index ? conns_[index].get() : nullptr;
  }
  // The first accepted connection with "data" to send; its first write step
  // sets entered and then holds until gate is set.
  Conn* GatedConnection(int* client, std::promise<void>* gate, std::promise<void>* entered) {
    AsyncSocket_StartAccepting(listener_);
    *client = Connect();
    Conn* conn = WaitConn(0);
    if (!conn) return nullptr;
    // WriteSize reads these plain pointers on another thread, so they must be set before the test
    // starts the first write step.
    conn->write_gate = gate;
    conn->write_entered = entered;
    std::lock_guard lock(conn->mutex);
    conn->outgoing = "data";
    return conn;
  }
  // Blocks until size bytes came, the peer closed or an error occurred. A recv isn't capped to the
  // missing bytes, so the result can be longer than size and an exact comparison then fails.
  std::string ReceiveAll(int fd, size_t size) {
    std::string data;
    char buffer[65536];
    while (data.size() < size) {
      const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      data.append(buffer, static_cast<size_t>(n));
    }
    return data;
  }

  AsyncSocketStruct* listener_ = nullptr;
  int port_ = 0;
  // Copied into each Conn at accept, so a test must change it before StartAccepting.
  int initial_read_size_ = 1 << 20;
  std::mutex mutex_;
  std::vector<std::unique_ptr<Conn>> conns_;
  std::vector<int> clients_;
};

TEST(AsyncSocketOpenTest, UnknownProtocolsAreRefused) {
  AsyncSocketStruct* socket = AsyncSocket_Create();
  // A refused open leaves the socket closed, which is why the same handle can be tried again and
  // finally opened below.
  for (int protocol : {0, 7, 8, 9, 11}) {
    EXPECT_FALSE(AsyncSocket_Open(socket, protocol)) << protocol;
    EXPECT_EQ(AsyncSocket_GetLastError(socket), EINVAL);
    EXPECT_FALSE(AsyncSocket_IsOpen(socket));
  }
  ASSERT_TRUE(AsyncSocket_Open(socket, 2));
  EXPECT_TRUE(AsyncSocket_IsOpen(socket));
  EXPECT_FALSE(AsyncSocket_IsConnected(socket));
  // The death test runs in a child process, so the socket here is still open and needs the Close
  // that follows.
  EXPECT_DEATH(AsyncSocket_Open(socket, 1), "Attempted to open an in-use socket");
  AsyncSocket_Close(socket);
  AsyncSocket_Release(&socket);
}

TEST_F(AsyncSocketTest, BindingABusyPortFailsAndCloses) {
  AsyncSocketStruct* other = AsyncSocket_Create();
  Conn probe;
  AsyncSocket_SetCloseCallback(other, &probe, Closed);
  ASSERT_TRUE(AsyncSocket_Open(other, 1));
  // listener_ still holds this port. The close callback is expected to have run by the time Bind
  // returns, so the count below is checked without waiting.
  EXPECT_FALSE(AsyncSocket_Bind(other, kLoopback, port_));
  EXPECT_EQ(AsyncSocket_GetLastError(other), EADDRINUSE);
  EXPECT_FALSE(AsyncSocket_IsOpen(other));
  EXPECT_EQ(probe.close_calls, 1);
  AsyncSocket_Release(&other);
}

TEST_F(AsyncSocketTest, EchoBothWaysWithBoundedWriteSteps) {
  AsyncSocket_StartAccepting(listener_);
  const int client = Connect();
  Conn* conn = WaitConn(0);
  ASSERT_NE(conn, nullptr);
  EXPECT_TRUE(AsyncSocket_IsConnected(conn->socket));
  uint8_t address[4];
  int port = 0;
  ASSERT_TRUE(AsyncSocket_GetIP(conn->socket, address, &port));
  EXPECT_EQ(std::memcmp(address, kLoopback, 4), 0);
  sockaddr_in local{};
  socklen_t length = sizeof local;
  getsockname(client, reinterpret_cast<sockaddr*>(&local), &length);
  // The peer port the server sees must be the client's own local port.
  EXPECT_EQ(port, ntohs(local.sin_port));
  EXPECT_TRUE(AsyncSocket_SetNagel(conn->socket, false));
  EXPECT_TRUE(AsyncSocket_SetLinger(conn->socket, true, 5));

  std::string upload(300000, 0);
  // 13 is odd, so the pattern runs through all 256 byte values before it repeats: 0, 13, 26 up to
  // 247, then 260 wraps to 4.
  for (size_t i = 0; i < upload.size(); ++i) upload[i] = static_cast<char>(i * 13);
  ASSERT_EQ(send(client, upload.data(), upload.size(), 0), static_cast<ssize_t>(upload.size()));
  ASSERT_TRUE(WaitFor([&] { return conn->ReceivedSize() == upload.size(); }));
  {
    std::lock_guard lock(conn->mutex);
    EXPECT_EQ(conn->received, upload);
  }

  {
    std::lock_guard lock(conn->mutex);
    conn->outgoing.assign(100000, 'z');
  }
  // The owner starts each step until its output is gone.
  std::thread pump([&] {
    // Runs beside ReceiveAll and restarts the writing on every poll. With at most 32768 bytes a
    // step, 100000 bytes take at least four steps, as three carry just 98304.
    WaitFor([&] {
      AsyncSocket_StartWriting(conn->socket);
      std::lock_guard lock(conn->mutex);
      // out_pos reaches the end when the last bytes are copied, not when they are sent, so the
      // step must be over as well.
      return conn->out_pos == conn->outgoing.size() && !AsyncSocket_IsWriting(conn->socket);
    });
  });
  EXPECT_EQ(ReceiveAll(client, 100000), std::string(100000, 'z'));
  pump.join();
  EXPECT_LE(conn->max_asked, 32768);
  EXPECT_GT(conn->max_asked, 0);
}

TEST_F(AsyncSocketTest, ReadSizeZeroPausesUntilStartReading) {
  initial_read_size_ = 0;
  AsyncSocket_StartAccepting(listener_);
  const int client = Connect();
  Conn* conn = WaitConn(0);
  ASSERT_NE(conn, nullptr);
  ASSERT_EQ(send(client, "hello", 5, 0), 5);
  ASSERT_TRUE(WaitFor([&] { return conn->read_size_calls >= 1; }));
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(conn->read_size_calls, 1);  // suspended, not polling
  EXPECT_EQ(conn->ReceivedSize(), 0u);
  // Stored before StartReading, because the engine then asks for the size again and a 0 would
  // suspend it once more.
  conn->read_size = 100;
  AsyncSocket_StartReading(conn->socket);
  ASSERT_TRUE(WaitFor([&] { return conn->ReceivedSize() == 5; }));
}

TEST_F(AsyncSocketTest, NegativeReadSizeStaysArmedWithoutSpinning) {
  initial_read_size_ = -1;
  AsyncSocket_StartAccepting(listener_);
  const int client = Connect();
  Conn* conn = WaitConn(0);
  ASSERT_NE(conn, nullptr);
  ASSERT_EQ(send(client, "abc", 3, 0), 3);
  std::this_thread::sleep_for(200ms);
  const int calls = conn->read_size_calls;
  EXPECT_GE(calls, 2);   // asked again
  EXPECT_LE(calls, 60);  // but not in a busy loop
  // No StartReading is needed: a negative size leaves reading armed, so the next ask picks up the
  // new value.
  conn->read_size = 10;
  ASSERT_TRUE(WaitFor([&] { return conn->ReceivedSize() == 3; }));
}

TEST_F(AsyncSocketTest, PeerCloseCallsCloseOnce) {
  AsyncSocket_StartAccepting(listener_);
  const int client = Connect();
  Conn* conn = WaitConn(0);
  ASSERT_NE(conn, nullptr);
  close(client);
  clients_.clear();
  ASSERT_TRUE(WaitFor([&] { return conn->close_calls == 1; }));
  EXPECT_FALSE(AsyncSocket_IsConnected(conn->socket));
  // Closing a socket that the peer's close already shut must not bring a second callback.
  AsyncSocket_Close(conn->socket);
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(conn->close_calls, 1);
}

TEST_F(AsyncSocketTest, ConcurrentClosesCallBackOnce) {
  AsyncSocket_StartAccepting(listener_);
  for (int i = 0; i < 20; ++i) Connect();
  for (int i = 0; i < 20; ++i) {
    Conn* conn = WaitConn(static_cast<size_t>(i));
    ASSERT_NE(conn, nullptr);
    // Both threads race to close the same socket. The callback must have run once by the time both
    // calls have returned.
    std::thread a([&] { AsyncSocket_Close(conn->socket); });
    std::thread b([&] { AsyncSocket_Close(conn->socket); });
    a.join();
    b.join();
    EXPECT_EQ(conn->close_calls, 1);
  }
}

TEST_F(AsyncSocketTest, ResetBeforeAcceptIsIgnored) {
  {
    const int early = Connect();
    // Lingering with a zero time-out makes close send a reset instead of an orderly end of stream.
    const linger abort_close{1, 0};
    setsockopt(early, SOL_SOCKET, SO_LINGER, &abort_close, sizeof abort_close);
    close(early);
    clients_.clear();
  }
  std::this_thread::sleep_for(20ms);
  AsyncSocket_StartAccepting(listener_);
  const int client = Connect();
  ASSERT_EQ(send(client, "x", 1, 0), 1);
  // The reset connection may still turn up as a Conn that receives nothing, so the index of the
  // live one isn't known and all are searched.
  ASSERT_TRUE(WaitFor([&] {
    std::lock_guard lock(mutex_);
    for (auto& conn : conns_)
      if (conn->ReceivedSize() == 1) return true;
    return false;
  }));
  EXPECT_TRUE(AsyncSocket_IsOpen(listener_));
}

TEST_F(AsyncSocketTest, StartWritingTwiceQueuesOneStep) {
  std::promise<void> gate, entered;
  int client = -1;
  Conn* conn = GatedConnection(&client, &gate, &entered);
  ASSERT_NE(conn, nullptr);
  AsyncSocket_StartWriting(conn->socket);
  entered.get_future().wait();
  EXPECT_TRUE(AsyncSocket_IsWriting(conn->socket));
  // The first step is held at the gate, so this request meets a running step and must add none.
  // The count of 1 below shows it.
  AsyncSocket_StartWriting(conn->socket);
  gate.set_value();
  EXPECT_EQ(ReceiveAll(client, 4), "data");
  ASSERT_TRUE(WaitFor([&] { return !AsyncSocket_IsWriting(conn->socket); }));
  EXPECT_EQ(conn->write_size_calls, 1);
}

TEST_F(AsyncSocketTest, AStartAfterTheStepIsKeptWhileAStepRuns) {
  std::promise<void> gate, entered;
  int client = -1;
  Conn* conn = GatedConnection(&client, &gate, &entered);
  ASSERT_NE(conn, nullptr);
  AsyncSocket_StartWritingAfterStep(conn->socket);  // idle: starts a step like StartWriting
  entered.get_future().wait();
  // Asked for while the step runs: put after it, not dropped.
  AsyncSocket_StartWritingAfterStep(conn->socket);
  AsyncSocket_StartWritingAfterStep(conn->socket);
  gate.set_value();
  EXPECT_EQ(ReceiveAll(client, 4), "data");
  ASSERT_TRUE(WaitFor([&] { return !AsyncSocket_IsWriting(conn->socket); }));
  // The first step, plus one for both requests made while it ran. A count of 3 would mean they
  // weren't merged.
  EXPECT_EQ(conn->write_size_calls, 2);
}

TEST_F(AsyncSocketTest, WriteCallbacksThatAskForTheNextStepStreamInChunks) {
  AsyncSocket_StartAccepting(listener_);
  const int client = Connect();
  Conn* conn = WaitConn(0);
  ASSERT_NE(conn, nullptr);
  // Past the steps one worker runs in a row: the rest goes through the queue.
  std::string payload(3 << 20, 0);
  // The second term shifts the pattern by one for each 64 KiB block, so swapped blocks show: byte
  // 0 is 0 and byte 65536 is 1.
  for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(i * 7 + i / 65536);
  {
    std::lock_guard lock(conn->mutex);
    conn->outgoing = payload;
  }
  conn->follow_on = true;
  AsyncSocket_StartWriting(conn->socket);  // once; the steps carry on by themselves
  EXPECT_EQ(ReceiveAll(client, payload.size()), payload);
  ASSERT_TRUE(WaitFor([&] { return !AsyncSocket_IsWriting(conn->socket); }));
  EXPECT_LE(conn->max_asked, 32768);
  // 3 MiB in steps of at most 32768 bytes needs at least 96 of them. Smaller steps may raise the
  // count.
  EXPECT_GE(conn->write_size_calls, static_cast<int>(payload.size() / 32768));
}

TEST_F(AsyncSocketTest, ShutdownOfTheSendingSideKeepsTheConnection) {
  AsyncSocket_StartAccepting(listener_);
  const int client = Connect();
  Conn* conn = WaitConn(0);
  ASSERT_NE(conn, nullptr);
  EXPECT_TRUE(AsyncSocket_Shutdown(conn->socket, SHUT_WR));
  char byte;
  // Blocks until the server's end of stream arrives.
  EXPECT_EQ(recv(client, &byte, 1, 0), 0);  // end of stream at the peer
  EXPECT_TRUE(AsyncSocket_IsConnected(conn->socket));
  close(client);
  clients_.clear();
  ASSERT_TRUE(WaitFor([&] { return !AsyncSocket_IsConnected(conn->socket); }));
}

TEST_F(AsyncSocketTest, WritingToAGoneRstPeerClosesWithItsError) {
  AsyncSocket_StartAccepting(listener_);
  const int client = Connect();
  Conn* conn = WaitConn(0);
  ASSERT_NE(conn, nullptr);
  conn->read_size = 0;  // keep the read side out of it
  const linger abort_close{1, 0};
  setsockopt(client, SOL_SOCKET, SO_LINGER, &abort_close, sizeof abort_close);
  close(client);
  clients_.clear();
  std::this_thread::sleep_for(20ms);
  {
    std::lock_guard lock(conn->mutex);
    conn->outgoing.assign(1 << 20, 'q');
  }
  ASSERT_TRUE(WaitFor([&] {
    AsyncSocket_StartWriting(conn->socket);
    return !AsyncSocket_IsOpen(conn->socket);
  }));
  const int error = AsyncSocket_GetLastError(conn->socket);
  // Which error is seen depends on timing: a reset still pending on the socket gives ECONNRESET, a
  // write after that gives EPIPE.
  EXPECT_TRUE(error == ECONNRESET || error == EPIPE) << error;
  // The close callback runs on the engine's queue, just after the close.
  EXPECT_TRUE(WaitFor([&] { return conn->close_calls == 1; }));
}

// User and system time of all threads in the process, so work done on the engine's threads counts
// too.
double ProcessCpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// Out of descriptors, a pending connection keeps the listener ready: it
// pauses instead of spinning, the other sockets are read meanwhile, and the
// connection is taken once a descriptor is free.
TEST_F(AsyncSocketTest, OutOfDescriptorsPausesAcceptingAndReadingGoesOn) {
  AsyncSocket_StartAccepting(listener_);
  const int client = Connect();
  Conn* conn = WaitConn(0);
  ASSERT_NE(conn, nullptr);
  // Created while descriptors are still available. Connecting it later needs no new one on the
  // client side.
  const int waiting = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(waiting, 0);
  clients_.push_back(waiting);
  // A step on the queue first: a worker made without descriptors to spare
  // would be the sanitizers' first look at its type, which needs some.
  AsyncSocket_StartWriting(conn->socket);
  ASSERT_TRUE(WaitFor([&] { return !AsyncSocket_IsWriting(conn->socket); }));
  // No descriptor free below the limit.
  const int lowest = dup(0);
  ASSERT_GE(lowest, 0);
  // dup returns the lowest free number, so every number below it is in use. With the limit set to
  // it, new descriptors fail while the open ones keep working.
  close(lowest);
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit lowered = saved;
  lowered.rlim_cur = static_cast<rlim_t>(lowest);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lowered), 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(port_));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(connect(waiting, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
  const double cpuBefore = ProcessCpuSeconds();
  const auto start = std::chrono::steady_clock::now();
  for (int i = 1; i <= 20; ++i) {
    ASSERT_EQ(send(client, "x", 1, 0), 1);
    ASSERT_TRUE(WaitFor([&] { return conn->ReceivedSize() == static_cast<size_t>(i); }));
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  std::this_thread::sleep_for(300ms);
  // A thread spinning through the 300 ms sleep would use about 0.3 s, twice this bound.
  EXPECT_LT(ProcessCpuSeconds() - cpuBefore, 0.15);
  {
    std::lock_guard lock(mutex_);
    EXPECT_EQ(conns_.size(), 1u);
  }
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
  // Accepting isn't started again here: the paused listener has to resume by itself once the limit
  // is restored.
  EXPECT_NE(WaitConn(1), nullptr);
}

TEST_F(AsyncSocketTest, DescriptorsAreClosedOnceAndRemoveWaits) {
  AsyncSocket_StartAccepting(listener_);
  // Taken after accepting has started, so the baseline includes whatever descriptors the engine
  // and the listener already hold.
  const int before = CountOpenDescriptors();
  for (int i = 0; i < 10; ++i) Connect();
  for (int i = 0; i < 10; ++i) ASSERT_NE(WaitConn(static_cast<size_t>(i)), nullptr);
  {
    std::lock_guard lock(mutex_);
    for (auto& conn : conns_) AsyncSocket_Close(conn->socket);
  }
  for (int fd : clients_) close(fd);
  clients_.clear();
  // Ten connections take twenty descriptors, both ends being in this process. The Conns still hold
  // their references, so Close alone must free the server's ten.
  EXPECT_TRUE(WaitFor([&] { return CountOpenDescriptors() == before; }));

  std::atomic<bool> removed{false};
  std::thread remover([&] {
    AsyncSocket_Remove();
    removed = true;
  });
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(removed);  // the listener still has its source
  AsyncSocket_Close(listener_);
  remover.join();
  EXPECT_TRUE(removed);
  // Remove has already run, and TearDown calls it again.
  AsyncSocket_Init();  // for TearDown
}

}  // namespace
