// ctest-labels: tsan
#include "core/linux/dispatch.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using core::dispatch::Group;
using core::dispatch::Queue;
using core::dispatch::Reactor;
using core::dispatch::ReadSource;

template <typename F>
bool WaitFor(F condition, std::chrono::milliseconds limit = 5000ms) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

struct Barrier {
  std::mutex mutex;
  std::condition_variable cv;
  int arrived = 0;
  int expected;
  explicit Barrier(int n) : expected(n) {}
  void ArriveAndWait() {
    std::unique_lock lock(mutex);
    if (++arrived == expected) cv.notify_all();
    cv.wait(lock, [this] { return arrived >= expected; });
  }
};

TEST(DispatchQueueTest, GrowsWhileTasksBlockSoTheyCanMeet) {
  // Every task waits for all the others: a pool that did not grow would hang.
  constexpr int kTasks = 16;
  Barrier barrier(kTasks);
  Group group;
  struct Context {
    Barrier* barrier;
    Group* group;
  } context{&barrier, &group};
  Queue queue("test.grow");
  for (int i = 0; i < kTasks; ++i) {
    group.Enter();
    queue.Async(
        [](void* c) {
          auto* ctx = static_cast<Context*>(c);
          ctx->barrier->ArriveAndWait();
          ctx->group->Leave();
        },
        &context);
  }
  group.Wait();
  EXPECT_GE(queue.ThreadCount(), kTasks);
}

TEST(DispatchQueueTest, KeepsToItsCapAndRunsEveryTask) {
  std::atomic<int> running{0}, most{0}, done{0};
  struct Context {
    std::atomic<int>*running, *most, *done;
  } context{&running, &most, &done};
  {
    Queue queue("test.cap", 2, 50);
    for (int i = 0; i < 40; ++i)
      queue.Async(
          [](void* c) {
            auto* ctx = static_cast<Context*>(c);
            const int now = ++*ctx->running;
            int seen = ctx->most->load();
            while (now > seen && !ctx->most->compare_exchange_weak(seen, now)) {
            }
            std::this_thread::sleep_for(1ms);
            --*ctx->running;
            ++*ctx->done;
          },
          &context);
    EXPECT_LE(queue.ThreadCount(), 2);
    // Idle workers leave.
    ASSERT_TRUE(WaitFor([&] { return done == 40; }));
    EXPECT_TRUE(WaitFor([&] { return queue.ThreadCount() == 0; }));
    // And come back.
    queue.Async([](void* c) { ++*static_cast<Context*>(c)->done; }, &context);
  }  // the destructor runs what is queued
  EXPECT_EQ(done, 41);
  EXPECT_LE(most, 2);
}

TEST(DispatchQueueTest, ShortTasksStayOnTheEagerWorkers) {
  // A burst of short tasks: the old rule added a worker for every task
  // that found none free, up to the cap.
  std::atomic<int> done{0};
  Queue queue("test.eager", 64, 5000, 2);
  for (int round = 0; round < 20; ++round) {
    for (int i = 0; i < 200; ++i) queue.Async([](void* c) { ++*static_cast<std::atomic<int>*>(c); }, &done);
    ASSERT_TRUE(WaitFor([&] { return done == (round + 1) * 200; }));
  }
  // A worker preempted for a moment under load may still earn one more.
  EXPECT_LE(queue.ThreadCount(), 8);
}

struct SourceProbe {
  int fd = -1;
  ReadSource* source = nullptr;
  std::atomic<int> in_handler{0};
  std::atomic<bool> overlapped{false};
  std::atomic<int> bytes{0};
  std::atomic<int> handler_calls{0};
  std::atomic<int> cancels{0};
  std::atomic<bool> handler_after_cancel{false};
  std::atomic<int> delay_ms{0};
};

void ProbeRead(void* c) {
  auto* probe = static_cast<SourceProbe*>(c);
  if (probe->cancels) probe->handler_after_cancel = true;
  if (probe->in_handler.fetch_add(1) != 0) probe->overlapped = true;
  ++probe->handler_calls;
  if (probe->delay_ms) std::this_thread::sleep_for(std::chrono::milliseconds(probe->delay_ms.load()));
  char buffer[7];  // small reads: the same readiness comes back several times
  const ssize_t n = read(probe->fd, buffer, sizeof buffer);
  if (n > 0) probe->bytes += static_cast<int>(n);
  probe->in_handler.fetch_sub(1);
}

void ProbeCancel(void* c) {
  auto* probe = static_cast<SourceProbe*>(c);
  if (probe->in_handler) probe->overlapped = true;
  ++probe->cancels;
}

class ReadSourceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(pipe2(fds_, O_CLOEXEC | O_NONBLOCK), 0);
    probe_.fd = fds_[0];
    probe_.source = reactor_.CreateReadSource(fds_[0], queue_, ProbeRead, ProbeCancel, &probe_);
    ASSERT_NE(probe_.source, nullptr);
  }
  void TearDown() override {
    close(fds_[0]);
    close(fds_[1]);
  }
  void Send(int n) {
    std::string data(static_cast<size_t>(n), 'x');
    ASSERT_EQ(write(fds_[1], data.data(), data.size()), n);
  }
  Queue queue_{"test.source"};
  Reactor reactor_;
  int fds_[2] = {-1, -1};
  SourceProbe probe_;
};

TEST_F(ReadSourceTest, LevelTriggeredAndNeverConcurrent) {
  probe_.delay_ms = 1;
  probe_.source->Resume();
  Send(700);
  ASSERT_TRUE(WaitFor([&] { return probe_.bytes == 700; }));
  EXPECT_GE(probe_.handler_calls, 100);
  EXPECT_FALSE(probe_.overlapped);
  probe_.source->Cancel();
  ASSERT_TRUE(WaitFor([&] { return probe_.cancels == 1; }));
}

TEST_F(ReadSourceTest, SuspendedSourceKeepsItsDataUntilResumed) {
  Send(5);  // created suspended
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(probe_.handler_calls, 0);
  probe_.source->Resume();
  ASSERT_TRUE(WaitFor([&] { return probe_.bytes == 5; }));
  probe_.source->Suspend();
  const int calls = probe_.handler_calls;
  Send(5);
  std::this_thread::sleep_for(30ms);
  EXPECT_LE(probe_.handler_calls, calls + 1);  // at most one already armed
  probe_.source->Resume();
  ASSERT_TRUE(WaitFor([&] { return probe_.bytes == 10; }));
  probe_.source->Cancel();
  ASSERT_TRUE(WaitFor([&] { return probe_.cancels == 1; }));
}

TEST_F(ReadSourceTest, CancelRunsOnceAfterTheRunningHandler) {
  probe_.delay_ms = 50;
  probe_.source->Resume();
  Send(1);
  ASSERT_TRUE(WaitFor([&] { return probe_.in_handler == 1; }));
  probe_.source->Cancel();
  ASSERT_TRUE(WaitFor([&] { return probe_.cancels == 1; }));
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(probe_.cancels, 1);
  EXPECT_FALSE(probe_.overlapped);
  EXPECT_FALSE(probe_.handler_after_cancel);
}

TEST_F(ReadSourceTest, CancelWhileSuspendedStillRunsTheCancelHandler) {
  probe_.source->Cancel();
  ASSERT_TRUE(WaitFor([&] { return probe_.cancels == 1; }));
  EXPECT_EQ(probe_.handler_calls, 0);
}

// A socket pair whose sending end is full: its source says when it has room
// again, once per ask, beside reading, and the cancel handler waits for a
// running write handler.
struct WriteProbe {
  std::atomic<int> writable{0};
  std::atomic<int> reads{0};
  std::atomic<int> cancels{0};
  std::atomic<int> delay_ms{0};
  std::atomic<bool> overlapped{false};
  std::atomic<int> in_write{0};
  int fd = -1;
};

TEST(ReadSourceWriteTest, WritableOncePerAskBesideReadingAndBeforeTheCancel) {
  int pair[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, pair), 0);
  Queue queue{"test.writable"};
  Reactor reactor;
  WriteProbe probe;
  probe.fd = pair[0];
  auto onRead = [](void* c) {
    auto* p = static_cast<WriteProbe*>(c);
    char buffer[64];
    if (read(p->fd, buffer, sizeof buffer) > 0) ++p->reads;
  };
  auto onCancel = [](void* c) {
    auto* p = static_cast<WriteProbe*>(c);
    if (p->in_write) p->overlapped = true;
    ++p->cancels;
  };
  auto onWritable = [](void* c) {
    auto* p = static_cast<WriteProbe*>(c);
    ++p->in_write;
    if (p->delay_ms) std::this_thread::sleep_for(std::chrono::milliseconds(p->delay_ms.load()));
    ++p->writable;
    --p->in_write;
  };
  ReadSource* source = reactor.CreateReadSource(pair[0], queue, onRead, onCancel, &probe, onWritable);
  ASSERT_NE(source, nullptr);
  source->Resume();
  const std::string block(65536, 'w');
  while (write(pair[0], block.data(), block.size()) > 0) {
  }
  ASSERT_EQ(errno, EAGAIN);
  source->WaitWritable();
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(probe.writable, 0);  // still full
  // Reading goes on meanwhile.
  ASSERT_EQ(write(pair[1], "r", 1), 1);
  ASSERT_TRUE(WaitFor([&] { return probe.reads == 1; }));
  EXPECT_EQ(probe.writable, 0);
  std::string drain(1 << 20, '\0');
  while (read(pair[1], drain.data(), drain.size()) > 0) {
  }
  ASSERT_TRUE(WaitFor([&] { return probe.writable == 1; }));
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(probe.writable, 1);  // not again without another ask
  // An ask while it has room answers at once; the cancel waits for it.
  probe.delay_ms = 50;
  source->WaitWritable();
  ASSERT_TRUE(WaitFor([&] { return probe.in_write == 1; }));
  source->Cancel();
  ASSERT_TRUE(WaitFor([&] { return probe.cancels == 1; }));
  EXPECT_EQ(probe.writable, 2);
  EXPECT_FALSE(probe.overlapped);
  close(pair[0]);
  close(pair[1]);
}

TEST(DispatchFileTest, PositionedTransfersStopAtTheEnd) {
  char name[] = "/tmp/dispatch_testXXXXXX";
  const int fd = mkstemp(name);
  ASSERT_GE(fd, 0);
  unlink(name);
  std::vector<uint8_t> data(3 * core::dispatch::kChunk + 17);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7);
  size_t done = 0;
  int pieces = 0;
  auto count = [](void* c, size_t) { ++*static_cast<int*>(c); };
  EXPECT_EQ(core::dispatch::WriteAt(fd, data.data(), data.size(), 5, &done, count, &pieces), 0);
  EXPECT_EQ(done, data.size());
  EXPECT_EQ(pieces, 4);
  std::vector<uint8_t> back(data.size() + 100);
  EXPECT_EQ(core::dispatch::ReadAt(fd, back.data(), back.size(), 5, &done, nullptr, nullptr), 0);
  EXPECT_EQ(done, data.size());
  EXPECT_TRUE(std::equal(data.begin(), data.end(), back.begin()));
  EXPECT_EQ(core::dispatch::ReadAt(-1, back.data(), 1, 0, &done, nullptr, nullptr), EBADF);
  close(fd);
}

}  // namespace
