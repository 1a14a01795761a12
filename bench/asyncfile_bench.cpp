// Throughput of the asynchronous file and socket engines beside dd and a
// plain blocking loop over the same sizes. Set BENCH_DIR for the big file
// (default /tmp); it is deleted afterwards.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "core/asyncfile.h"
#include "core/asyncsocket.h"

namespace {

constexpr int64_t kTotal = int64_t{1} << 30;
constexpr int kPiece = 1 << 20;
constexpr int kIssuers = 4;
constexpr int kChunk = 32768;

std::string BigFile() {
  const char* dir = std::getenv("BENCH_DIR");
  return std::string(dir ? dir : "/tmp") + "/asyncfile_bench.bin";
}

struct Done {
  std::atomic<int64_t> bytes{0};
  std::atomic<int> errors{0};
  std::atomic<int64_t> calls{0};
};
bool Completed(AsyncFileStruct*, void* user, int64_t, uint8_t*, int bytes, int error) {
  auto* done = static_cast<Done*>(user);
  if (error) ++done->errors;
  done->bytes.fetch_add(bytes, std::memory_order_release);
  done->calls.fetch_add(1, std::memory_order_release);
  return true;
}

// Several threads issue 1 MB pieces at their own offsets; the file is closed
// (every completion in) before the clock stops.
void EngineTransfer(benchmark::State& state, bool write) {
  AsyncFile_Init();
  std::vector<uint8_t> source(kPiece, 0x5A);
  for (auto _ : state) {
    AsyncFileStruct* file = AsyncFile_Create();
    const int mode = write ? core::async_file_mode::kWrite : core::async_file_mode::kRead;
    if (!AsyncFile_Open(file, BigFile().c_str(), mode)) {
      state.SkipWithError("open failed");
      break;
    }
    Done done;
    std::vector<std::vector<uint8_t>> targets(kIssuers * 8, std::vector<uint8_t>(kPiece));
    std::vector<std::thread> issuers;
    for (int t = 0; t < kIssuers; ++t)
      issuers.emplace_back([&, t] {
        for (int64_t piece = t; piece * kPiece < kTotal; piece += kIssuers) {
          // Keep at most eight pieces of this issuer in flight.
          while ((piece - t) / kIssuers >= 8 &&
                 done.bytes.load(std::memory_order_acquire) < (piece - 8 * kIssuers) * kPiece)
            std::this_thread::yield();
          if (write)
            AsyncFile_Write(file, piece * kPiece, source.data(), kPiece, &done, Completed);
          else
            AsyncFile_Read(file, piece * kPiece, targets[t * 8 + (piece / kIssuers) % 8].data(), kPiece, &done,
                           Completed);
        }
      });
    for (auto& issuer : issuers) issuer.join();
    AsyncFile_Close(file);
    // Close waits for the transfers; their callbacks may still be finishing.
    while (done.calls.load(std::memory_order_acquire) < kTotal / kPiece) std::this_thread::yield();
    AsyncFile_Release(&file);
    if (done.errors || done.bytes != kTotal) state.SkipWithError("transfer incomplete");
  }
  state.SetBytesProcessed(state.iterations() * kTotal);
  AsyncFile_Remove();
}

void BM_AsyncFileWrite(benchmark::State& state) { EngineTransfer(state, true); }
void BM_AsyncFileRead(benchmark::State& state) { EngineTransfer(state, false); }

void RunDd(benchmark::State& state, const std::string& command) {
  for (auto _ : state) {
    if (std::system(command.c_str()) != 0) state.SkipWithError("dd failed");
  }
  state.SetBytesProcessed(state.iterations() * kTotal);
}
void BM_DdWrite(benchmark::State& state) {
  RunDd(state, "dd if=/dev/zero of=" + BigFile() + " bs=1M count=1024 status=none");
}
void BM_DdRead(benchmark::State& state) {
  RunDd(state, "dd if=" + BigFile() + " of=/dev/null bs=1M status=none");
}

void BM_RemoveBigFile(benchmark::State& state) {
  for (auto _ : state) unlink(BigFile().c_str());
}

// Sockets: a listener on loopback and a plain client.
int ConnectTo(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(port));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

struct Peer {
  std::atomic<AsyncSocketStruct*> socket{nullptr};
  std::atomic<int64_t> received{0};
  std::atomic<int64_t> to_send{0};
};
int WantAll(AsyncSocketStruct*, void*) { return kChunk; }
bool Take(AsyncSocketStruct*, void* user, const uint8_t*, int length) {
  static_cast<Peer*>(user)->received.fetch_add(length, std::memory_order_relaxed);
  return true;
}
int Pending(AsyncSocketStruct*, void* user) {
  return static_cast<int>(std::min<int64_t>(static_cast<Peer*>(user)->to_send.load(), kChunk));
}
int Fill(AsyncSocketStruct*, void* user, uint8_t* buffer, int maximum) {
  auto* peer = static_cast<Peer*>(user);
  const int n = static_cast<int>(std::min<int64_t>(peer->to_send.load(), maximum));
  std::memset(buffer, 0x33, static_cast<size_t>(n));
  peer->to_send.fetch_sub(n);
  return n;
}
bool Accepted(AsyncSocketStruct*, void* user, AsyncSocketStruct* accepted) {
  auto* peer = static_cast<Peer*>(user);
  AsyncSocket_AddRef(accepted);
  AsyncSocket_SetReadSizeCallback(accepted, peer, WantAll);
  AsyncSocket_SetReadCallback(accepted, peer, Take);
  AsyncSocket_SetWriteSizeCallback(accepted, peer, Pending);
  AsyncSocket_SetWriteCallback(accepted, peer, Fill);
  AsyncSocket_StartReading(accepted);
  peer->socket.store(accepted);
  return true;
}

void EngineSocket(benchmark::State& state, bool engineSends) {
  AsyncSocket_Init();
  AsyncSocketStruct* listener = AsyncSocket_Create();
  const uint8_t loopback[4] = {127, 0, 0, 1};
  Peer peer;
  AsyncSocket_SetAcceptCallback(listener, &peer, Accepted);
  AsyncSocket_Open(listener, 1);
  AsyncSocket_Bind(listener, loopback, 0);
  AsyncSocket_Listen(listener, 16);
  uint8_t address[4];
  int port = 0;
  AsyncSocket_GetLocalIP(listener, address, &port);
  AsyncSocket_StartAccepting(listener);
  for (auto _ : state) {
    peer.received = 0;
    const int client = ConnectTo(port);
    while (!peer.socket.load()) std::this_thread::yield();
    std::vector<char> buffer(kChunk, 0x11);
    if (engineSends) {
      peer.to_send = kTotal;
      AsyncSocketStruct* socket = peer.socket.load();
      std::atomic<int64_t> got{0};
      std::thread pump([&] {
        // The owner starts a step whenever it has output, as the web server
        // does; a step cut short by a full send buffer needs one more.
        while (got.load(std::memory_order_relaxed) < kTotal) {
          AsyncSocket_StartWriting(socket);
          std::this_thread::yield();
        }
      });
      while (got.load(std::memory_order_relaxed) < kTotal) {
        const ssize_t n = recv(client, buffer.data(), buffer.size(), 0);
        if (n <= 0) break;
        got.fetch_add(n, std::memory_order_relaxed);
      }
      pump.join();
    } else {
      for (int64_t sent = 0; sent < kTotal;) {
        const ssize_t n = send(client, buffer.data(), buffer.size(), MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += n;
      }
      while (peer.received.load() < kTotal) std::this_thread::yield();
    }
    AsyncSocketStruct* socket = peer.socket.exchange(nullptr);
    AsyncSocket_Close(socket);
    AsyncSocket_Release(&socket);
    close(client);
  }
  state.SetBytesProcessed(state.iterations() * kTotal);
  AsyncSocket_Close(listener);
  AsyncSocket_Remove();
  AsyncSocket_Release(&listener);
}

void BM_AsyncSocketReceive(benchmark::State& state) { EngineSocket(state, false); }
void BM_AsyncSocketSend(benchmark::State& state) { EngineSocket(state, true); }

// The same bytes through a plain blocking loop on both ends.
void BM_BlockingSocketLoop(benchmark::State& state) {
  const int server = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in name{};
  name.sin_family = AF_INET;
  name.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(server, reinterpret_cast<sockaddr*>(&name), sizeof name);
  listen(server, 4);
  socklen_t length = sizeof name;
  getsockname(server, reinterpret_cast<sockaddr*>(&name), &length);
  for (auto _ : state) {
    std::thread receiver([&] {
      const int fd = accept(server, nullptr, nullptr);
      std::vector<char> buffer(kChunk);
      for (int64_t got = 0; got < kTotal;) {
        const ssize_t n = recv(fd, buffer.data(), buffer.size(), 0);
        if (n <= 0) break;
        got += n;
      }
      close(fd);
    });
    const int client = ConnectTo(ntohs(name.sin_port));
    std::vector<char> buffer(kChunk, 0x22);
    for (int64_t sent = 0; sent < kTotal;) {
      const ssize_t n = send(client, buffer.data(), buffer.size(), MSG_NOSIGNAL);
      if (n <= 0) break;
      sent += n;
    }
    receiver.join();
    close(client);
  }
  state.SetBytesProcessed(state.iterations() * kTotal);
  close(server);
}

}  // namespace

BENCHMARK(BM_DdWrite)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_AsyncFileWrite)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_DdRead)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_AsyncFileRead)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_RemoveBigFile)->Iterations(1);
BENCHMARK(BM_BlockingSocketLoop)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_AsyncSocketReceive)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_AsyncSocketSend)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK_MAIN();
