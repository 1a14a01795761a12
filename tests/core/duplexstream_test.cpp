// ctest-labels: tsan
#include "core/duplexstream.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace {

// Owns one stream handle for a test. Copying it would make two destructors delete the same handle,
// so pass it by reference.
class Duplex {
 public:
  Duplex() : handle_(DuplexStream_Create()) {}
  ~Duplex() {
    if (handle_) DuplexStream_Delete(&handle_);
  }
  void* h() { return handle_; }
  // Returns the handle by reference so that a test can give its address to DuplexStream_Delete.
  // That call nulls the variable, and the destructor then skips its own delete.
  void*& variable() { return handle_; }

 private:
  void* handle_;
};

TEST(DuplexStreamTest, QueueHoldsExactlyTheLimit) {
  Duplex d;
  const std::vector<uint8_t> block(kDuplexStreamQueueLimit, 7);
  // The literal pins the limit itself; the other checks use the constant and would follow it if it
  // changed.
  EXPECT_EQ(DuplexStream_ReadGetBufferLeft(d.h()), 1048576);
  EXPECT_TRUE(DuplexStream_ReadPut(d.h(), block.data(), kDuplexStreamQueueLimit));
  EXPECT_FALSE(DuplexStream_ReadPut(d.h(), "x", 1));
  EXPECT_EQ(DuplexStream_ReadGetBufferLeft(d.h()), 0);
  EXPECT_EQ(DuplexStream_ReadGetBufferUsed(d.h()), kDuplexStreamQueueLimit);
  // The sides are separate.
  EXPECT_TRUE(DuplexStream_WritePut(d.h(), "x", 1));
  EXPECT_EQ(DuplexStream_WriteGetBufferLeft(d.h()), kDuplexStreamQueueLimit - 1);

  Duplex e;
  EXPECT_TRUE(DuplexStream_WritePut(e.h(), "abc", 3));
  // Three bytes are queued, so limit - 2 more would make limit + 1. The put is all or nothing: it
  // is refused whole, and the count stays at 3.
  EXPECT_FALSE(DuplexStream_WritePut(e.h(), block.data(), kDuplexStreamQueueLimit - 2));
  EXPECT_EQ(DuplexStream_WriteGetBufferUsed(e.h()), 3);  // unchanged
}

TEST(DuplexStreamTest, TakesKeepTheOrder) {
  Duplex d;
  char buffer[10] = {};
  EXPECT_EQ(DuplexStream_ReadGet(d.h(), buffer, 10), 0);
  ASSERT_TRUE(DuplexStream_ReadPut(d.h(), "abc", 3));
  ASSERT_TRUE(DuplexStream_ReadPut(d.h(), "def", 3));
  EXPECT_EQ(DuplexStream_ReadGet(d.h(), buffer, 2), 2);
  EXPECT_EQ(std::string(buffer, 2), "ab");
  // The form without a buffer shows what is queued and removes nothing, which is why the copying
  // take after it still gets all four bytes, though it asks for ten.
  auto queued = DuplexStream_ReadGet(d.h());
  EXPECT_EQ(std::string(queued.begin(), queued.end()), "cdef");
  EXPECT_EQ(DuplexStream_ReadGet(d.h(), buffer, 10), 4);
  EXPECT_EQ(DuplexStream_ReadGetBufferUsed(d.h()), 0);

  ASSERT_TRUE(DuplexStream_WritePut(d.h(), "wxyz", 4));
  EXPECT_EQ(DuplexStream_WriteGet(d.h(), buffer, 10), 4);
  EXPECT_EQ(std::string(buffer, 4), "wxyz");
  EXPECT_EQ(DuplexStream_WriteGet(d.h(), buffer, 10), 0);
}

TEST(DuplexStreamTest, InPlaceLookAndDiscard) {
  Duplex d;
  ASSERT_TRUE(DuplexStream_ReadPut(d.h(), "GET / HTTP/1.1\r\n", 16));
  DuplexStream_ReadLock(d.h());
  DuplexStream_ReadLock(d.h());  // recursive
  auto view = DuplexStream_ReadGet(d.h());
  ASSERT_EQ(view.size(), 16u);
  EXPECT_EQ(view[0], 'G');
  DuplexStream_ReadDiscard(d.h(), 0);
  EXPECT_EQ(DuplexStream_ReadGetBufferUsed(d.h()), 16);
  // Drops "GET " so that the next byte is the slash. Of 16 bytes, 4 are discarded and 1 is taken,
  // which leaves the 11 checked at the end.
  DuplexStream_ReadDiscard(d.h(), 4);
  char buffer[3] = {};
  EXPECT_EQ(DuplexStream_ReadGet(d.h(), buffer, 1), 1);  // copying take under the held lock
  EXPECT_EQ(buffer[0], '/');
  DuplexStream_ReadUnlock(d.h());
  DuplexStream_ReadUnlock(d.h());
  EXPECT_EQ(DuplexStream_ReadGetBufferUsed(d.h()), 11);
}

TEST(DuplexStreamTest, TheWriteSideWrapsAndStartsAgainWhenEmpty) {
  Duplex d;
  std::span<const uint8_t> spans[2];
  EXPECT_EQ(DuplexStream_WritePeek(d.h(), spans), 0);
  const std::string first(kDuplexStreamQueueLimit - 10, 'a');
  ASSERT_TRUE(DuplexStream_WritePut(d.h(), first.data(), static_cast<int32_t>(first.size())));
  const uint8_t* start = nullptr;
  ASSERT_EQ(DuplexStream_WritePeek(d.h(), spans), 1);
  start = spans[0].data();
  // Leaves five bytes just before the last ten places of the ring. The 16 bytes put next fill
  // those ten and wrap with six, so the spans hold 15 and 6 bytes, 21 together.
  DuplexStream_WriteDiscard(d.h(), static_cast<int32_t>(first.size()) - 5);
  // Past the end of the ring: the rest comes from its front.
  ASSERT_TRUE(DuplexStream_WritePut(d.h(), "0123456789abcdef", 16));
  ASSERT_EQ(DuplexStream_WritePeek(d.h(), spans), 2);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(spans[0].data()), spans[0].size()), "aaaaa0123456789");
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(spans[1].data()), spans[1].size()), "abcdef");
  EXPECT_EQ(spans[1].data(), start);
  char out[32] = {};
  EXPECT_EQ(DuplexStream_WriteGet(d.h(), out, sizeof out), 21);
  EXPECT_EQ(std::string(out, 21), "aaaaa0123456789abcdef");
  // Empty, it starts at its front again.
  ASSERT_TRUE(DuplexStream_WritePut(d.h(), "x", 1));
  ASSERT_EQ(DuplexStream_WritePeek(d.h(), spans), 1);
  EXPECT_EQ(spans[0].data(), start);
}

// A discard must lie between 0 and the number of queued bytes. EXPECT_DEATH runs each call in a
// child process, so the abort leaves this process's stream intact for its destructor.
TEST(DuplexStreamTest, DiscardBeyondTheQueueAborts) {
  Duplex d;
  ASSERT_TRUE(DuplexStream_ReadPut(d.h(), "abc", 3));
  EXPECT_DEATH(DuplexStream_ReadDiscard(d.h(), 4), "Assertion failed \\(0 <= n && n <= queued\\)");
  EXPECT_DEATH(DuplexStream_ReadDiscard(d.h(), -1), "Assertion failed");
}

TEST(DuplexStreamTest, HandlesAreChecked) {
  // The first word of an object is its class tag. A wrong tag or a null pointer must abort with a
  // message before the rest of the memory is used as a stream.
  uint32_t wrong[4] = {0x12345678, 0, 0, 0};
  EXPECT_DEATH(DuplexStream_ReadPut(wrong, "a", 1),
               "Class mismatch pointer \\(0x.*: expected 0x6d8a9d1f but was 0x12345678\\)");
  EXPECT_DEATH(DuplexStream_WriteGetBufferUsed(nullptr), "Pointer is NULL");
  Duplex d;
  DuplexStream_Delete(&d.variable());
  EXPECT_EQ(d.variable(), nullptr);
}

// One producer and one consumer per side; every byte arrives once, in order,
// although the queue limit makes the producers wait now and then.
TEST(DuplexStreamTest, ProducerAndConsumerKeepTheByteOrder) {
  Duplex d;
  constexpr int kTotal = 3 * kDuplexStreamQueueLimit;
  // The i / 251 term breaks the pattern's period. With i * 31 alone the bytes would repeat every
  // 256, and data shifted by 256 would still look right.
  auto byteAt = [](int i) { return static_cast<uint8_t>((i * 31 + i / 251) & 0xff); };

  auto produce = [&](bool readSide) {
    std::vector<uint8_t> chunk;
    int sent = 0;
    while (sent < kTotal) {
      // Chunk sizes run from 1 to 7919 and start 1, 2, 4, 8, so puts meet the end of the ring at
      // varying offsets. A refused put leaves sent alone, and the same bytes are built and tried
      // again.
      const int n = std::min(1 + (sent % 7919), kTotal - sent);
      chunk.resize(static_cast<size_t>(n));
      for (int k = 0; k < n; ++k) chunk[k] = byteAt(sent + k);
      const bool ok = readSide ? DuplexStream_ReadPut(d.h(), chunk.data(), n)
                               : DuplexStream_WritePut(d.h(), chunk.data(), n);
      if (ok)
        sent += n;
      else
        std::this_thread::yield();
    }
  };
  auto consume = [&](bool readSide, bool* inOrder) {
    std::vector<uint8_t> buffer(6007);
    int got = 0;
    *inOrder = true;
    while (got < kTotal) {
      int n = 0;
      // The parity of the bytes received so far picks the way of reading, so each consumer can mix
      // in-place reads with copying takes on one stream.
      if (readSide && got % 2) {
        // The server's way: look in place under the lock, then discard.
        DuplexStream_ReadLock(d.h());
        auto view = DuplexStream_ReadGet(d.h());
        // Capped at 4000, so a longer view is used only in part and the discard must keep the rest
        // queued.
        n = static_cast<int>(std::min<size_t>(view.size(), 4000));
        for (int k = 0; k < n; ++k)
          if (view[static_cast<size_t>(k)] != byteAt(got + k)) *inOrder = false;
        DuplexStream_ReadDiscard(d.h(), n);
        DuplexStream_ReadUnlock(d.h());
      } else if (!readSide && got % 2) {
        // The engine's way: the bytes in place, read without any lock while
        // the producer puts more behind them, then dropped.
        std::span<const uint8_t> spans[2];
        const int count = DuplexStream_WritePeek(d.h(), spans);
        for (int i = 0; i < count; ++i) {
          for (size_t k = 0; k < spans[i].size(); ++k)
            if (spans[i][k] != byteAt(got + n + static_cast<int>(k))) *inOrder = false;
          n += static_cast<int>(spans[i].size());
        }
        // Drops exactly what was peeked. Bytes the producer has added since then are not in n and
        // stay queued for the next round.
        DuplexStream_WriteDiscard(d.h(), n);
      } else {
        n = readSide ? DuplexStream_ReadGet(d.h(), buffer.data(), static_cast<int32_t>(buffer.size()))
                     : DuplexStream_WriteGet(d.h(), buffer.data(), static_cast<int32_t>(buffer.size()));
        for (int k = 0; k < n; ++k)
          if (buffer[static_cast<size_t>(k)] != byteAt(got + k)) *inOrder = false;
      }
      if (n == 0) std::this_thread::yield();
      got += n;
    }
  };

  // Each flag is written by one consumer thread and read only after that thread is joined, so
  // neither needs to be atomic.
  bool readOrder = false, writeOrder = false;
  std::thread p1(produce, true), p2(produce, false);
  std::thread c1(consume, true, &readOrder), c2(consume, false, &writeOrder);
  p1.join();
  p2.join();
  c1.join();
  c2.join();
  EXPECT_TRUE(readOrder);
  EXPECT_TRUE(writeOrder);
  EXPECT_EQ(DuplexStream_ReadGetBufferUsed(d.h()), 0);
  EXPECT_EQ(DuplexStream_WriteGetBufferUsed(d.h()), 0);
}

}  // namespace
